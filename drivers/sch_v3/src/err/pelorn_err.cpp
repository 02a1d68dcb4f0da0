#include "err/pelorn_err.h"

#include <cstdarg>
#include <cstdio>

#include "ndm/ndm_api3.h"
#include "sb/sb_cmd.h"
#include "sb/sb_mgmt.h"
#include "sb/superbuf.h"
#include "sch3_assert.h"
#include "sch3_freeze.h"

#define UNIT "pelorn_err"

const char *const blk_status_str[BLK_STATUS_COUNT] = {
    "SUCCESS (0)",         "CE (1)",            "DPP (2)",           "DIF_CRC_ERR (3)",   "DIF_APPTAG_ERR (4)",
    "DIF_REFTAG_ERR (5)",  "SUB_BI_RD_INVALID (6)", "ERASEDB (7)",   "RETRY (8)",         "PART_ERASEDB (9)",
    "STATUS_UE (10)",      "EWT_BLOCKED (11)",  "BB (12)",           "EWT_ALT1_USED (13)", "EWT_ALT2_USED (14)",
    "EWT_WRITE_FAIL (15)", "IO (16)",           "INVALID (17)",      "UNEXPECTED (18)",
};

int blk_to_sio_status[BLK_STATUS_COUNT];
u8 be_status_to_blk_status[SB_KINDS][BE_STATUS_BITS];

void init_blk_to_sio_statuses(u32 burnin)
{
    static const int sio[BLK_STATUS_COUNT] = {
        0, 0, 0, 0, 0, 0, -EINVAL, -ENODATA, -EBUSY, -EIO, -EIO, -EACCES, -ETIMEDOUT, 0, 0, -EIO, -EIO, -EINVAL, -EIO,
    };
    for (u32 i = 0; i < BLK_STATUS_COUNT; i++)
        blk_to_sio_status[i] = sio[i];
    if (burnin)
        blk_to_sio_status[BLK_CE] = -EIO;
}

int blk_status_to_sio_status(u32 status)
{
    return blk_to_sio_status[status < BLK_STATUS_COUNT ? status : (u32)BLK_UNEXPECTED];
}

void init_be_to_blk_statuses(void)
{
    struct cell {
        u8 kind, bit, status;
    };
    /* Rows by superbuffer kind: 0 Read, 1 DW-Start, 2 DW-Commit, 3 DW-Write,
     * 4 Erase, 5 non-EWT write, 7 Alt-Set; 6 and 8 have no cells. */
    static const cell cells[] = {
        {0, 0, BLK_IO}, {0, 1, BLK_SUCCESS}, {0, 2, BLK_STATUS_UE}, {0, 5, BLK_CE}, {0, 7, BLK_STATUS_UE},
        {0, 10, BLK_ERASEDB},
        {1, 1, BLK_SUCCESS},
        {2, 0, BLK_BB}, {2, 1, BLK_SUCCESS}, {2, 7, BLK_BB}, {2, 9, BLK_EWT_WRITE_FAIL}, {2, 11, BLK_EWT_ALT1_USED},
        {2, 12, BLK_EWT_ALT2_USED}, {2, 13, BLK_EWT_WRITE_FAIL},
        {3, 1, BLK_SUCCESS},
        {4, 0, BLK_BB}, {4, 1, BLK_SUCCESS}, {4, 7, BLK_BB}, {4, 9, BLK_BB},
        {5, 0, BLK_BB}, {5, 1, BLK_SUCCESS}, {5, 2, BLK_STATUS_UE}, {5, 7, BLK_BB}, {5, 9, BLK_BB},
        {7, 0, BLK_IO}, {7, 1, BLK_SUCCESS},
    };
    for (u32 k = 0; k < SB_KINDS; k++)
        for (u32 b = 0; b < BE_STATUS_BITS; b++)
            be_status_to_blk_status[k][b] = BLK_UNEXPECTED;
    for (const cell &c : cells)
        be_status_to_blk_status[c.kind][c.bit] = c.status;
}

void ndm_be_to_blk_status(const struct superbuf *sb, u32 be_status, u32 *blk_status)
{
    u32 kind = sb->sb_type - SB_TYPE_READ;
    SCH3_ASSERT(kind < SB_KINDS, UNIT);
    *blk_status = be_status_to_blk_status[kind][be_status ? __builtin_ctz(be_status) : 0];
}

struct sb_eqe *sb_err_list(struct superbuf *sb)
{
    return (struct sb_eqe *)sb->err_area;
}

void dump_eqe(struct ndm_dev *dev, const struct sb_eqe *e)
{
    for (u32 i = 0; i < 8; i += 2)
        printk(KERN_ERR "SN %s: CRITICAL. eqe word %u-%u: 0x%08x 0x%08x\n", ndm_sn(dev), i + 1, i + 2,
               sb_eqe_word(e, i), sb_eqe_word(e, i + 1));
}

namespace {

/* The column of the zone's DUs that holds the absolute subchannel. */
int eqe_col(const struct ndm_zone *z, u32 abs_sch)
{
    for (u32 d = 0; d < z->num_du; d++)
        for (u32 c = 0; c < z->cols; c++)
            if (z->du[d].col[c].abs_sch == abs_sch)
                return (int)c;
    return -1;
}

u32 eqe_index(const struct sb_eqe *e)
{
    return superbuf_cnt_reg_cmd_starting_offset[sb_eqe_group(e)] + sb_eqe_cmd_idx(e);
}

bool host_side_transfer(const struct superbuf_cmd *c)
{
    u32 t = sbc_top16(c);
    return t == 0x3428 || t == 0xB400 || t == 0x3420 || t == 0x3400;
}

/* The device's entry does not fit the host's superbuffer: it is dumped, the
 * line says why, and the entry is taken unusable. An entry the device could
 * not have written for this work freezes the card; the caller gets -EINVAL
 * either way and goes on, so device data never stops the host. */
__attribute__((format(printf, 5, 6))) int eqe_refuse(struct superbuf *sb, struct sb_eqe *e, s64 *off, bool freeze,
                                                     const char *fmt, ...)
{
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    dump_eqe(sb->zone->dev, e);
    if (freeze)
        sch3_freeze_card(sb->zone->dev, "%s", text);
    else
        printk(KERN_ERR "SN %s: CRITICAL. %s\n", ndm_sn(sb->zone->dev), text);
    *off = -2;
    sb_eqe_clear_valid(e);
    return -EINVAL;
}

} // namespace

u32 get_block_status(struct superbuf *sb, u32 kind, const struct sb_eqe *e, u32 *plane_mask)
{
    /* Submission records the zone; an entry names only submitted work. */
    SCH3_ASSERT(sb->zone, UNIT);
    switch (kind) {
    case SB_EQE_KIND_DIF0:
    case SB_EQE_KIND_DIF: {
        u32 dif = sb_eqe_dif(e);
        return dif & 4 ? BLK_DIF_CRC_ERR : dif & 2 ? BLK_DIF_APPTAG_ERR : dif & 1 ? BLK_DIF_REFTAG_ERR : BLK_STATUS_UE;
    }
    case SB_EQE_KIND_SUBCHN: {
        u32 pm = plane_mask ? *plane_mask : 0;
        u32 flag = nemi_nand_parse_subchn_status(e, &pm);
        if (flag == 2 && sb->sb_type == SB_TYPE_READ)
            printk(KERN_DEBUG "HW Read retry succeeded-sb %d, abs_sch %d, subchn status 0x%x \n", (int)sb->sb_no,
                   (int)sb_eqe_abs_sch(e), sb_eqe_status(e));
        int col = eqe_col(sb->zone, sb_eqe_abs_sch(e));
        u32 plan = col >= 0 ? sb->hctx->col_wr[col].nplanes : 0;
        if (plan == 1)
            pm = 1;
        if (flag == 128 && plan == 2)
            pm = 3;
        if (flag == 128 && sb->sb_type == SB_TYPE_READ && !pm)
            pm = 1;
        if (plane_mask)
            *plane_mask = pm;
        u32 st;
        ndm_be_to_blk_status(sb, flag, &st);
        return st;
    }
    case SB_EQE_KIND_ERS_RD: {
        u32 s = sb_eqe_status(e);
        return s & (1u << 29) ? BLK_IO : s & (1u << 24) ? BLK_ERASEDB : BLK_STATUS_UE;
    }
    default:
        printk(KERN_ERR "SN %s: CRITICAL. %s: Pelorn Err %x INVALID\n", ndm_sn(sb->zone->dev), __func__, kind);
        dump_superbuf(sb->zone->dev, sb);
        dump_eqe(sb->zone->dev, e);
        /* The freeze logs the backtrace; its caller stops on the status. */
        sch3_freeze_card(sb->zone->dev, "invalid EQE");
        return BLK_INVALID;
    }
}

u32 check_read_be_status(struct superbuf *sb, u32 e, u32 cmd_idx, u32 addr, u32 *plane_mask)
{
    /* The run is the command's own, or the nearest one before it. */
    int end = (int)cmd_idx;
    while (end >= 0 && !sbc_is_flash_op(&sb->cmd[end]))
        end--;
    if (end < 0)
        return 0;
    int start = end;
    while (start > 0 && sbc_is_flash_op(&sb->cmd[start - 1]))
        start--;
    struct sb_eqe *list = sb_err_list(sb);
    for (int i = (int)e; i >= 0; i--) {
        u32 idx = eqe_index(&list[i]);
        if (idx < (u32)start || idx > (u32)end)
            continue;
        /* A run spans columns: an entry of another one does not cover it. */
        if (sb_eqe_abs_sch(&list[i]) != addr)
            continue;
        return get_block_status(sb, sb_eqe_kind(&list[i]), &list[i], plane_mask);
    }
    return 0;
}

int sb_eqe_parse(struct superbuf *sb, u32 e, s64 *off, u32 *bytes_before, u32 *addr, u32 *slice, u32 *plane_mask,
                 u32 *blk_status, u32 *cmd_idx, u32 *col_mask)
{
    SCH3_ASSERT(e < sb->hctx->nerr, UNIT);
    struct sb_eqe *ent = &sb_err_list(sb)[e];
    u32 pm = 1;
    u32 st = get_block_status(sb, sb_eqe_kind(ent), ent, &pm);
    if (plane_mask)
        *plane_mask = pm;
    *blk_status = st;
    *addr = sb_eqe_abs_sch(ent);
    *slice = sb_eqe_slice(ent);
    u32 g = sb_eqe_group(ent), idx = eqe_index(ent);
    *cmd_idx = idx;
    if (bytes_before)
        *bytes_before = 0;
    if (st == BLK_INVALID) {
        /* Logged and frozen by the status's look-up. */
        *off = -2;
        sb_eqe_clear_valid(ent);
        return -EINVAL;
    }
    /* The index is the device's: past its group's count it names no command. */
    if (sb_eqe_cmd_idx(ent) >= sb->cmd_cnt[g] || *addr != sbc_abs_sch(&sb->cmd[idx]))
        return eqe_refuse(sb, ent, off, false, "sb %d, type %d cgrp %d err_cmd_idx %u/%u cg_cmd_cnt %u", (int)sb->sb_no,
                          (int)(sb->sb_type - SB_TYPE_READ), (int)g, sb_eqe_cmd_idx(ent), idx, sb->cmd_cnt[g]);
    if (pm == 3 && st != BLK_BB && st != BLK_EWT_WRITE_FAIL)
        return eqe_refuse(sb, ent, off, true, "EQE plane mask 3 with blk_status %d", (int)st);
    if (host_side_transfer(&sb->cmd[idx])) {
        u32 dummy = 0;
        u32 cover = check_read_be_status(sb, e, idx, *addr, &dummy);
        if (cover == BLK_ERASEDB || cover == BLK_STATUS_UE) {
            sb_eqe_clear_valid(ent);
            return -EAGAIN;
        }
    }
    if (st == BLK_DIF_CRC_ERR || st == BLK_DIF_APPTAG_ERR || st == BLK_DIF_REFTAG_ERR) {
        if (!idx)
            return eqe_refuse(sb, ent, off, true, "DIF EQE at cmd idx 0 of sb %d", (int)sb->sb_no);
        u32 before = 0;
        idx--;
        if (sbc_is_flash_op(&sb->cmd[idx]))
            for (; idx > 0 && sbc_is_flash_op(&sb->cmd[idx - 1]); idx--)
                before += 512;
        if (bytes_before)
            *bytes_before = before;
        *cmd_idx = idx;
    }
    *off = (s64)pelorn_cmd_to_off(sb, idx, col_mask, sb->zone);
    sb_eqe_clear_valid(ent);
    return 0;
}

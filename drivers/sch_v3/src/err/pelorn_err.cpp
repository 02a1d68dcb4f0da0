/*
 * Turns the card's error entries into block statuses and, from those, into bad-block marks.
 * process_pelorn_errs takes entries off the ring, counts them and appends copies to the error list
 * of the superbuffer they belong to; later do_b2mu_processing walks that list, sb_eqe_parse gives
 * each entry an offset and column mask, and the marking uses both. The two stages share the list
 * and its count nerr, and both decode through get_block_status. The status tables have to be
 * filled before either stage runs. Device values that do not fit the host's records lead to a
 * refused entry or a frozen card.
 */
#include "err/pelorn_err.h"

#include <cstdarg>
#include <cstdio>

#include "gen/gen_common.h"
#include "ndm/ndm_api3.h"
#include "ndm/ndm_svc3.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "sb/sb_cmd.h"
#include "sb/sb_mgmt.h"
#include "sb/superbuf.h"
#include "sch3_assert.h"
#include "sch3_freeze.h"

#define UNIT "pelorn_err"

// Same order as enum blk_status; eqe_log indexes it by status without a range test.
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
    // Positions follow enum blk_status, so a status added or moved there needs the same change
    // here: index 7, BLK_ERASEDB, gives -ENODATA and index 12, BLK_BB, gives -ETIMEDOUT.
    static const int sio[BLK_STATUS_COUNT] = {
        0, 0, 0, 0, 0, 0, -EINVAL, -ENODATA, -EBUSY, -EIO, -EIO, -EACCES, -ETIMEDOUT, 0, 0, -EIO, -EIO, -EINVAL, -EIO,
    };
    // The whole table is rewritten on each call, so the burn-in override of an earlier call does
    // not outlast a later one with burnin 0. The table is shared by the cards: the last call
    // decides for them all.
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
    // BLK_SUCCESS is 0, so a bit without a cell would read as success if the table were left
    // zeroed. The fill has to come before the cells are written over it.
    for (u32 k = 0; k < SB_KINDS; k++)
        for (u32 b = 0; b < BE_STATUS_BITS; b++)
            be_status_to_blk_status[k][b] = BLK_UNEXPECTED;
    for (const cell &c : cells)
        be_status_to_blk_status[c.kind][c.bit] = c.status;
}

void ndm_be_to_blk_status(const struct superbuf *sb, u32 be_status, u32 *blk_status)
{
    // Unsigned, so a type below SB_TYPE_READ wraps to a large number and fails the same test as
    // one past the last kind. The count of trailing zeros is undefined for 0, hence the separate
    // case. With several bits set the lowest decides: 0x480 on a read has bits 7 and 10 and gives
    // BLK_STATUS_UE, not BLK_ERASEDB.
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
    // The log counts words from 1 and sb_eqe_word from 0: i of 4 prints as word 5-6.
    for (u32 i = 0; i < 8; i += 2)
        printk(KERN_ERR "SN %s: CRITICAL. eqe word %u-%u: 0x%08x 0x%08x\n", ndm_sn(dev), i + 1, i + 2,
               sb_eqe_word(e, i), sb_eqe_word(e, i + 1));
}

namespace {

/* The column of the zone's DUs that holds the absolute subchannel, and the
 * first DU's record of it. */
int eqe_col(const struct ndm_zone *z, u32 abs_sch, const struct ndm_scb_col **rec = nullptr)
{
    for (u32 d = 0; d < z->num_du; d++)
        for (u32 c = 0; c < z->cols; c++)
            if (z->du[d].col[c].abs_sch == abs_sch) {
                if (rec)
                    *rec = &z->du[d].col[c];
                return (int)c;
            }
    // *rec keeps its old value here, so a caller tests the result before it uses the record.
    return -1;
}

u32 eqe_index(const struct sb_eqe *e)
{
    // The device counts commands within their group, while cmd[] holds the groups one after
    // another: index 3 in a group that starts at slot 64 is slot 67. Nothing here bounds the sum,
    // so callers check it before they index cmd[].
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
    // The text is already formatted and goes on through "%s", so a percent sign in it is not taken
    // as a format again.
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
        // Several bits may be set at once; the highest decides. A value of 6 gives the CRC error
        // although the application tag bit is set too, and 0 gives BLK_STATUS_UE.
        return dif & 4 ? BLK_DIF_CRC_ERR : dif & 2 ? BLK_DIF_APPTAG_ERR : dif & 1 ? BLK_DIF_REFTAG_ERR : BLK_STATUS_UE;
    }
    case SB_EQE_KIND_SUBCHN: {
        // The caller's mask is the decoder's starting value, and a local stands in when the caller
        // gave none.
        u32 pm = plane_mask ? *plane_mask : 0;
        u32 flag = nemi_nand_parse_subchn_status(e, &pm);
        if (flag == 2 && sb->sb_type == SB_TYPE_READ)
            printk(KERN_DEBUG "HW Read retry succeeded-sb %d, abs_sch %d, subchn status 0x%x \n", (int)sb->sb_no,
                   (int)sb_eqe_abs_sch(e), sb_eqe_status(e));
        int col = eqe_col(sb->zone, sb_eqe_abs_sch(e));
        // An unknown subchannel gives 0 planes, so neither of the tests for one or two planned
        // planes applies.
        u32 plan = col >= 0 ? sb->hctx->col_wr[col].nplanes : 0;
        // A column planned with a single plane can only have failed on that one, whatever mask the
        // decoder gave.
        if (plan == 1)
            pm = 1;
        // Flag 128 on a two-plane column is charged to both planes; the marking step then takes
        // two blocks.
        if (flag == 128 && plan == 2)
            pm = 3;
        // Reached with an empty mask only when the column's plan is neither one nor two planes.
        // The read is then charged to the first plane.
        if (flag == 128 && sb->sb_type == SB_TYPE_READ && !pm)
            pm = 1;
        if (plane_mask)
            *plane_mask = pm;
        u32 st;
        // The flag's meaning depends on the kind: 128 is bit 7, which is BLK_STATUS_UE on a read
        // but BLK_BB on a commit, an erase or a non-EWT write.
        ndm_be_to_blk_status(sb, flag, &st);
        return st;
    }
    case SB_EQE_KIND_ERS_RD: {
        u32 s = sb_eqe_status(e);
        // Bit 29 outranks bit 24: an entry with both gives BLK_IO, not BLK_ERASEDB.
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
    // With flash commands in slots 2 to 4 and cmd_idx 6, end stops at 4 and start then walks back
    // to 2, so entries for slots 2, 3 and 4 are considered.
    while (end >= 0 && !sbc_is_flash_op(&sb->cmd[end]))
        end--;
    // No flash command at or before cmd_idx. 0 is also BLK_SUCCESS; sb_eqe_parse treats both alike
    // and goes on with the entry.
    if (end < 0)
        return 0;
    int start = end;
    while (start > 0 && sbc_is_flash_op(&sb->cmd[start - 1]))
        start--;
    struct sb_eqe *list = sb_err_list(sb);
    // Backwards, so the entry nearest to e wins. The valid mark is not tested: entries that were
    // parsed before still count as cover.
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
    // Kinds without plane information leave the mask alone, so their entries count as one plane.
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
    // do_b2mu_processing relies on this: past this test a mask of 3 comes only with the two
    // statuses for which it marks a second block.
    if (pm == 3 && st != BLK_BB && st != BLK_EWT_WRITE_FAIL)
        return eqe_refuse(sb, ent, off, true, "EQE plane mask 3 with blk_status %d", (int)st);
    // A host transfer behind a failed flash run fails as a consequence. Its entry is dropped with
    // -EAGAIN and *off is left unwritten, so a caller must not use the offset on that return.
    if (host_side_transfer(&sb->cmd[idx])) {
        // The look-up writes its plane mask here, so that the mask of the entry being parsed stays
        // as it is.
        u32 dummy = 0;
        u32 cover = check_read_be_status(sb, e, idx, *addr, &dummy);
        if (cover == BLK_ERASEDB || cover == BLK_STATUS_UE) {
            sb_eqe_clear_valid(ent);
            return -EAGAIN;
        }
    }
    if (st == BLK_DIF_CRC_ERR || st == BLK_DIF_APPTAG_ERR || st == BLK_DIF_REFTAG_ERR) {
        // The step back below needs a command before this one; at 0 the unsigned index would wrap.
        if (!idx)
            return eqe_refuse(sb, ent, off, true, "DIF EQE at cmd idx 0 of sb %d", (int)sb->sb_no);
        u32 before = 0;
        idx--;
        // A DIF error is reported on the command after the flash run, so the offset is taken from
        // the run's first command and the distance goes to bytes_before. With the entry at slot 5
        // and flash commands in 2, 3 and 4, idx goes 4, 3, 2 and before ends at 1024.
        if (sbc_is_flash_op(&sb->cmd[idx]))
            for (; idx > 0 && sbc_is_flash_op(&sb->cmd[idx - 1]); idx--)
                before += 512;
        if (bytes_before)
            *bytes_before = before;
        *cmd_idx = idx;
    }
    *off = (s64)pelorn_cmd_to_off(sb, idx, col_mask, sb->zone);
    // Each way out of the parse clears the entry's valid mark, whether the entry was used, covered
    // or refused.
    sb_eqe_clear_valid(ent);
    return 0;
}

u32 supbuf_prev_cmd_grps_cmd_cnt(const struct superbuf *sb, u32 g)
{
    return g == SB_CG1 ? sb->cmd_cnt[SB_CG0] : 0;
}

void update_eul_err_stats(struct ndm_zone *z, struct superbuf *sb, const struct sb_eqe *e, u32 ctr)
{
    // Brings the flash block down to a write-buffer number within its erase block. With 8 rows per
    // write buffer and 256 write buffers per erase block, block 2060 is write buffer 257, which is
    // number 1 of its erase block.
    u64 rows_per_wb = z->wb_row / z->sector_row, wbs_per_eb = z->eb_row / z->wb_row;
    u32 idx = eqe_index(e);
    SCH3_ASSERT(idx < SB_SLOTS, UNIT);
    u32 blk = get_flash_block_from_pelorn_cmd(sb->cmd[idx].q2, z->dev);
    if (wb_is_eul_page((u32)(blk / rows_per_wb % wbs_per_eb)))
        mp_ctr_add(card_ctr(z->dev, ctr), 1);
}

namespace {

/* next 1: the block after the offset's on the same columns, the second
 * plane of a two-plane program. It is named by its number, not by the
 * offset one erase-block row on, which is another DU's when the offset's
 * block is its DU's last. */
int mark_tobe_bad(struct ndm_zone *z, struct superbuf *sb, s64 off, u32 blk_status, u32 col_mask, u32 next)
{
    u32 reason;
    switch (sb->sb_type) {
    case SB_TYPE_READ:
        // For reads the status picks the reason, and 0 means that nothing is marked. Commits,
        // non-EWT writes and erases have a fixed reason and do not look at the status.
        reason = blk_status == BLK_CE ? 12 : blk_status == BLK_STATUS_UE ? 3 : 0;
        break;
    case SB_TYPE_DWCOMMIT:
    case SB_TYPE_NOEWT:
        reason = 9;
        break;
    case SB_TYPE_ERASE:
        reason = 10;
        break;
    default:
        printk(KERN_ERR "SN %s: CRITICAL. encountered unknown error type %d \n", ndm_sn(z->dev),
               (int)(sb->sb_type - SB_TYPE_READ));
        return -EINVAL;
    }
    if (!reason)
        return 0;
    /* The offset came from a command of this zone; its DU exists. */
    u64 blk = (u64)off - (u64)off % z->eb_row;
    struct gen_split s = gen_split_off(z, blk);
    SCH3_ASSERT(off >= 0 && s.du < z->num_du, UNIT);
    const struct ndm_scb *du = &z->du[s.du];
    // Counted from the start of the flash, not of the DU: a DU that begins at erase block 100 with
    // the offset in its block 7 gives 107, and next 1 gives 108.
    u32 eb = du->base_row / z->rows_per_eb + s.eb + next;
    for (u32 c = 0; c < z->cols; c++) {
        if (!(col_mask & (1u << c)))
            continue;
        const struct ndm_scb_col *k = &du->col[c];
        int rc = b2mu_mark_tobe_bad(z->dev->bbm, k->slice, k->channel, k->subchannel, eb, reason, z->inst_shift);
        if (rc) {
            printk(KERN_ERR "SN %s: CRITICAL. off %llu (slice=%u/channel=%u/subchannel=%u/dp_eb_index=%u) "
                            "mark-tobe-bad failed, err %d\n",
                   ndm_sn(z->dev), (unsigned long long)blk, k->slice, k->channel, k->subchannel, eb, rc);
            // Stops at the first failure; columns marked before it stay marked.
            return rc;
        }
    }
    return 0;
}

} // namespace

int ndm_block_mark_tobe_bad(struct ndm_zone *z, struct superbuf *sb, s64 off, u32 blk_status, u32 col_mask)
{
    return mark_tobe_bad(z, sb, off, blk_status, col_mask, 0);
}

int do_b2mu_processing(struct ndm_zone *z, struct superbuf *sb)
{
    int rc = 0;
    for (u32 e = 0; e < sb->hctx->nerr; e++) {
        s64 off;
        u32 addr, slice, pm = 1, st, idx, mask = 0;
        rc = sb_eqe_parse(sb, e, &off, nullptr, &addr, &slice, &pm, &st, &idx, &mask);
        // A parse that fails does not end the walk, since the entries after it may name other
        // blocks.
        if (rc)
            continue;
        rc = ndm_block_mark_tobe_bad(z, sb, off, st, mask);
        // The second plane's block is tried only once the first has been marked.
        if (rc || pm != 3)
            continue;
        /* The parse refused both planes with any other status. */
        SCH3_ASSERT(st == BLK_BB || st == BLK_EWT_WRITE_FAIL, UNIT);
        rc = mark_tobe_bad(z, sb, off, st, mask, 1);
    }
    return rc;
}

int sb_check_early_entry(struct ndm_dev *dev, struct superbuf *sb)
{
    struct superbuf_host_ctx *h = sb->hctx;
    bool early_kind = sb->sb_type == SB_TYPE_DWCOMMIT || (sb->sb_type == SB_TYPE_NOEWT && h->noewt);
    /* An early entry frees the write's columns: for anything else it would
     * free another write's, so the card is not trusted further. */
    if (!(__atomic_load_n(&sb->sb_state, __ATOMIC_ACQUIRE) & SB_STATE_SUBMITTED) || !early_kind || h->early_seen) {
        sch3_freeze_card(dev, "Early completion of invalid SBUF %p %d", (void *)sb, (int)sb->sb_no);
        return -EIO;
    }
    // Set only after the checks, so a second early entry for the same superbuffer ends in the
    // freeze above.
    h->early_seen = 1;
    return 0;
}

int pelorn_err_handling_init(void)
{
    return 0;
}

void pelorn_err_handling_deinit(void) {}

int pelorn_err_simulate(void)
{
    return 0;
}

namespace {

// The ring's length follows from its size in bytes; the head index wraps at this count.
#define EQ_ENTRIES (DBH_EQ_BYTES / sizeof(struct sb_eqe))

/* Bit 22 of the submission flags: an expected failure (a probe), neither
 * logged nor kept but for erased pages; bit 6: logged without the prefix. */
#define SUBMIT_QUIET (1u << 22)
#define SUBMIT_NO_PREFIX (1u << 6)

/* Submission keeps the flags on the chain's head. */
u32 submit_flags_of(const struct superbuf *sb)
{
    // Without a head the superbuffer stands alone and carries the flags itself.
    const struct superbuf *head = sb->hctx->head ? sb->hctx->head : sb;
    return head->hctx->submit_flags;
}

struct superbuf *eqe_sb(struct superbuf_ctl *ctl, const struct sb_eqe *e)
{
    // Superbuffers lie in chunks of SB_PER_CHUNK: number 2 * SB_PER_CHUNK + 5 is at place 5 of
    // chunk 2.
    u32 n = sb_eqe_sb_no(e);
    return (struct superbuf *)((u8 *)ctl->chunk[n / SB_PER_CHUNK] + (n % SB_PER_CHUNK) * SB_BYTES);
}

/* The subchannel counter of the entry: kind 3 by its decoded flag, any
 * other kind (no subchannel status) in its own. */
u32 eqe_ctr(u32 kind, u32 flag)
{
    if (kind != SB_EQE_KIND_SUBCHN)
        return 1946;
    // Each result is the base of a row with one counter per superbuffer kind, to which the caller
    // adds the kind: flag 4 on an erase, kind 4, counts in 1986 + 4 = 1990. The bases lie at least
    // ten apart, so the nine kinds do not run into the next row.
    switch (flag) {
    case 1: return 1966;
    case 128: return 1976;
    case 4: return 1986;
    case 32: return 2006;
    case 1024: return 2016;
    case 8: return 2026;
    default: return 2056;
    }
}

void eqe_log(struct ndm_dev *dev, struct superbuf *sb, const struct sb_eqe *e, const struct ndm_scb_col *k,
             const struct ndm_last_err *rec, u32 st, u32 flag)
{
    u32 kind = sb_eqe_kind(e);
    u32 flags = submit_flags_of(sb);
    u32 hw = kind == SB_EQE_KIND_DIF ? sb_eqe_word(e, 5) : kind == SB_EQE_KIND_SUBCHN ? sb_eqe_status(e) : 0;
    // Widened before the multiplication: from block 8388608 on, times 512 no longer fits 32 bits.
    // A zero write-buffer size gives 0 instead of a division by zero.
    u32 eb_off = dev->wb_bytes_col ? (u32)(((u64)rec->flash_blk * 512 % dev->eb_bytes_col) / dev->wb_bytes_col) : 0;
    u32 page = dev->wb_bytes_col ? rec->flash_blk / dev->wb_bytes_col : 0;
    char pre[64] = "";
    if (!(flags & SUBMIT_NO_PREFIX))
        snprintf(pre, sizeof(pre), "SN %s: CRITICAL. ", ndm_sn(dev));
    printk(KERN_DEBUG "%sDrive '%s' SB blk_status=%s sb_no=%d sb_gen=%lld sb_type=%d, sb_state=0x%x slice=%d "
                      "channel=%d sub-channel=%d offset=%llu flash_blk=%u EB offset=%d page_no=%d err_lvl=0x%x "
                      "hw_status=0x%x ndm_scratch_flag=0x%x euc_type=0x%hx\n",
           pre, dev->port->name, blk_status_str[st],
           (int)sb->sb_no, (long long)sb->sb_gen, (int)(sb->sb_type - SB_TYPE_READ), sb->sb_state, k->slice,
           k->channel, k->subchannel, (unsigned long long)rec->off, rec->flash_blk, (int)eb_off, (int)page, flag, hw,
           flags, (unsigned short)sb->hctx->eu_ctx_type);
}

} // namespace

int process_pelorn_errs(struct ndm_dev *dev, struct superbuf_ctl *ctl, u32 q, struct superbuf *attn)
{
    /* The card has one error queue. */
    SCH3_ASSERT(q == 0, UNIT);
    struct sb_eqe *ring = (struct sb_eqe *)ctl->errq;
    for (;;) {
        // Tested for each entry, so a freeze from elsewhere also ends the drain.
        if (sch3_card_frozen(dev))
            return -EIO;
        smp_mb();
        struct sb_eqe *slot = &ring[ctl->eq_head];
        if (sb_eqe_valid(slot) != SB_EQE_VALID)
            return 0;
        // Keeps the entry's other words from being read ahead of the valid mark, which could pair
        // a new mark with old contents.
        smp_rmb();
        // Copied because the slot goes back to the device with the head write below and may be
        // filled again.
        struct sb_eqe e = *slot;
        u32 abs = sb_eqe_abs_sch(&e);
        struct ndm_last_err *rec = &dev->last_err[abs];
        rec->flag = 1;
        for (u32 i = 0; i < 8; i++)
            rec->w[i] = sb_eqe_word(&e, i);

        // Cleared before the head moves on; otherwise the old entry would look like a new one when
        // the ring comes round to this slot.
        sb_eqe_clear_valid(slot);
        ctl->eq_head = (ctl->eq_head + 1) % EQ_ENTRIES;
        dbh_write_eq_head(dev->port, q, ctl->eq_head);

        /* Every value below is the device's: checked before it is used. */
        struct superbuf *sb = eqe_sb(ctl, &e);
        if (sb != attn && !(__atomic_load_n(&sb->sb_state, __ATOMIC_ACQUIRE) & SB_STATE_SUBMITTED)) {
            dump_eqe(dev, &e);
            sch3_freeze_card(dev, "EQE for sb %d not submitted", (int)sb->sb_no);
            return -EIO;
        }
        u32 kind_sb = sb->sb_type - SB_TYPE_READ;
        SCH3_ASSERT(kind_sb < SB_KINDS && sb->zone, UNIT);
        struct ndm_zone *z = sb->zone;
        u32 g = sb_eqe_group(&e), idx = eqe_index(&e);
        if (sb_eqe_cmd_idx(&e) >= sb->cmd_cnt[g]) {
            dump_eqe(dev, &e);
            sch3_freeze_card(dev, "EQE cmd idx %u beyond group %u count %u of sb %d", idx, g, sb->cmd_cnt[g],
                             (int)sb->sb_no);
            return -EIO;
        }
        const struct ndm_scb_col *k = nullptr;
        if (eqe_col(z, abs, &k) < 0) {
            dump_eqe(dev, &e);
            sch3_freeze_card(dev, "EQE for unknown abs_sch %u", abs);
            return -EIO;
        }
        u32 kind = sb_eqe_kind(&e), pm = 0;
        u32 st = get_block_status(sb, kind, &e, &pm);
        if (st == BLK_INVALID)
            return -EIO;            /* frozen by the look-up */
        // Decoded again because get_block_status returns only the status, while the counters need
        // the flag.
        u32 flag = kind == SB_EQE_KIND_SUBCHN ? nemi_nand_parse_subchn_status(&e, &pm) : 0;
        // For these statuses the record and the log should name the flash command, so idx steps
        // back to the nearest one, or to 0. The entry keeps the device's own index, and
        // sb_eqe_parse makes its own step back later.
        if (st == BLK_DIF_CRC_ERR || st == BLK_DIF_APPTAG_ERR || st == BLK_DIF_REFTAG_ERR || st == BLK_RETRY)
            while (idx > 0 && !sbc_is_flash_op(&sb->cmd[idx]))
                idx--;

        struct superbuf_host_ctx *h = sb->hctx;
        u32 block = sch_ctr_block(dev, k->slice, k->channel, k->subchannel, k->die);
        mp_ctr_add(subchannel_ctr(dev, block, eqe_ctr(kind, flag) + kind_sb), 1);
        // Quiet submissions count in 38, so expected failures stay apart from the others in 36.
        if (kind == SB_EQE_KIND_SUBCHN && flag == 4)
            update_eul_err_stats(z, sb, &e, submit_flags_of(sb) & SUBMIT_QUIET ? 38 : 36);
        if (kind == SB_EQE_KIND_SUBCHN && flag == 32)
            update_eul_err_stats(z, sb, &e, 37);

        // One record per subchannel: a later error on the same one overwrites it.
        rec->off = pelorn_cmd_to_off(sb, idx, nullptr, z);
        rec->flash_blk = get_flash_block_from_pelorn_cmd(sb->cmd[idx].q2, dev);

        /* A split copy's errors belong to the write it was split from. */
        struct superbuf *t = sb->sb_type == SB_TYPE_DWWRITE && h->parent ? h->parent : sb;
        u32 tflags = submit_flags_of(t);
        if (st != BLK_SUCCESS && st != BLK_ERASEDB && kind != SB_EQE_KIND_DIF0 && !(tflags & SUBMIT_QUIET))
            eqe_log(dev, t, &e, k, rec, st, flag);
        // These entries were counted and recorded above but do not join the error list, so the
        // completion side does not see them.
        if (st == BLK_SUCCESS || kind == SB_EQE_KIND_DIF0)
            continue;
        if (t->sb_type == SB_TYPE_READ && (tflags & SUBMIT_QUIET) && st != BLK_ERASEDB)
            continue;
        /* The area holds one entry per command slot: more cannot be real. */
        if (t->hctx->nerr >= SB_SLOTS) {
            sch3_freeze_card(dev, "EQE overflow on sb %d", (int)t->sb_no);
            return -EIO;
        }
        // The copy was taken before the slot's valid mark was cleared, so the kept entry is still
        // marked valid until sb_eqe_parse has handled it.
        sb_err_list(t)[t->hctx->nerr++] = e;
    }
}

/* Bad blocks, alternates and the geometry queries the FTL makes of a zone. */
#include <algorithm>
#include <cstring>

#include "gen/gen_erase.h"
#include "kplat/printk.h"
#include "nio/nio.h"
#include "sch3_assert.h"
#include "ndm/ndm_api3.h"
#include "ndm/ndm_svc3.h"
#include "port_v3/src/port_sched.h"
#include "support/sch_support.h"

#define UNIT "sch_support"

namespace {

/* A range of whole erase-block rows inside the zone. */
bool range_ok(const struct ndm_zone *z, s64 off, s64 len)
{
    if (off < 0 || len <= 0 || (u64)off % z->eb_row || (u64)len % z->eb_row)
        return false;
    /* Past the last DU there is no column to ask about. */
    return ((u64)off + (u64)len - 1) >> z->du_shift < z->num_du;
}

/* The DU of a zone offset and its erase block there. */
struct ndm_scb *du_and_eb(struct ndm_zone *z, u64 off, u32 *eb)
{
    struct ndm_scb *du = &z->du[off >> z->du_shift];
    *eb = du->first_eb + (u32)((off - ((u64)du->du_no << z->du_shift)) / z->eb_row);
    return du;
}

/* fn(offset, erase block, column, its record) for every column of every
 * erase-block row of the range. */
template <typename F> void each_block_col(struct ndm_zone *z, s64 off, s64 len, F fn)
{
    for (u64 o = (u64)off; o < (u64)off + (u64)len; o += z->eb_row) {
        u32 eb = 0;
        struct ndm_scb *du = du_and_eb(z, o, &eb);
        for (u32 c = 0; c < z->cols; c++)
            fn(o, eb, c, du->col[c]);
    }
}

} // namespace

int ndm_block_is_bad(struct ndm_zone *z, s64 off, s64 len, struct ndm_blk_state *st)
{
    if (!range_ok(z, off, len))
        return -EINVAL;
    memset(st, 0, sizeof(*st));
    int bad = 0;
    each_block_col(z, off, len, [&](u64, u32 eb, u32 c, const struct ndm_scb_col &k) {
        u8 mark = 0;
        if (!b2mu_isbad(z->dev->bbm, k.slice, k.channel, k.subchannel, eb, z->inst_shift, &mark))
            return;
        st->slice_mask |= (u16)(1u << k.slice);
        st->col_mask |= (u16)(1u << c);
        st->reason[c] = mark;
        bad = 1;
    });
    return bad;
}

int ndm_block_mark_bad_common(struct ndm_zone *z, s64 off, s64 len, u32 col_mask, int tobe, u32 reason)
{
    if (!range_ok(z, off, len)) {
        printk(KERN_ERR "invalid args, len %lu off %llu\n", (unsigned long)len, (unsigned long long)off);
        return -EINVAL;
    }
    int first_err = 0;
    each_block_col(z, off, len, [&](u64 o, u32 eb, u32 c, const struct ndm_scb_col &k) {
        if (!(col_mask & (1u << c)) ||
            b2mu_isbad(z->dev->bbm, k.slice, k.channel, k.subchannel, eb, z->inst_shift, nullptr))
            return;
        if (tobe) {
            int rc = b2mu_mark_tobe_bad(z->dev->bbm, k.slice, k.channel, k.subchannel, eb, reason, z->inst_shift);
            if (rc) {
                printk(KERN_ERR "off %llu (%u/%u/%u/%u) mark-tobe-bad failed, err %d\n", (unsigned long long)o,
                       k.slice, k.channel, k.subchannel, eb, rc);
                /* The others are still marked; the caller hears of the first. */
                if (!first_err)
                    first_err = rc;
                return;
            }
        }
        b2mu_mark_bad(z->dev->bbm, k.slice, k.channel, k.subchannel, eb, z->inst_shift);
    });
    return first_err;
}

int ndm_block_mark_bad(struct ndm_zone *z, s64 off, s64 len, u32 col_mask, u32 tobe)
{
    return ndm_block_mark_bad_common(z, off, len, col_mask, (int)tobe, 0);
}

int ndm_block_mark_bad_noerr_check(struct ndm_zone *z, s64 off, s64 len, u32 col_mask)
{
    return ndm_block_mark_bad_common(z, off, len, col_mask & 0xFFFF, 1, 6);
}

int ndm_set_alternate_write_locations(struct ndm_zone *z, s64 alt1, s64 alt2, u32)
{
    SCH3_ASSERT(z, UNIT);
    if (!(z->caps & 1)) {
        printk(KERN_ERR "Set alternate not supported\n");
        return -ENOSYS;
    }
    if (validate_alt_locations(z, alt1, alt2)) {
        printk(KERN_ERR "Invalid alternate locations specified\n");
        return -EINVAL;
    }
    struct iorp rp = {};
    rp.op = NIO_OP_ALT_SET;
    rp.io_sz = 2 * z->wb_row;
    rp.num_iounits = 2;
    rp.sect_sz = z->sector_size;
    struct nio *n = nullptr;
    if (ndm_get_early_io(z, &rp, &n)) {
        printk(KERN_ERR "Failed to allocate NIO for Alt set\n");
        return -ENOMEM;
    }
    n->iou[0].offset = (u64)alt1;
    n->iou[0].len = (u32)z->wb_row;
    n->iou[1].offset = (u64)alt2;
    n->iou[1].len = (u32)z->wb_row;
    int rc = ndm_submit_io(n, 0);
    ndm_put_early_io(n);
    return rc;
}

int ndm_scan_alternate_write_locations(struct ndm_zone *z, s64, u64 *out)
{
    for (u64 i = 0; i < z->sector_row / z->sector_size; i++)
        out[i] = ~0ull;
    return 0;
}

u32 ndm_get_ec_count(struct ndm_zone *z, s64 off)
{
    if (!z->cols)
        return 0;
    u32 eb = 0;
    struct ndm_scb *du = du_and_eb(z, (u64)off, &eb);
    u32 ec = 0;
    for (u32 c = 0; c < z->cols; c++) {
        const struct ndm_scb_col &k = du->col[c];
        ec = std::max(ec, pemu_get_pe_count(z->dev->pemu, k.slice, k.channel, k.subchannel, eb, z->inst_shift));
    }
    return ec;
}

void ndm_get_offset_info(struct ndm_zone *z, u64 off, u32 du, u32 *slice, u32 *channel, u32 *subchannel,
                         u64 *col_addr)
{
    u64 r = off - (u64)du * z->du_size;
    u64 wb = r / z->wb_row, w = r % z->wb_row;
    u64 row = w / z->sector_row;
    u32 col = (u32)((w % z->sector_row) / z->sector_size);
    *col_addr = row * z->sector_size + wb * z->dev->wb_bytes_col;
    const struct ndm_scb_col &k = z->du[du].col[col];
    *slice = k.slice;
    *channel = k.channel;
    *subchannel = k.subchannel;
}

int ndm_get_hw_status(struct ndm_zone *z, int kind, s32 du, struct ndm_hw_status *out)
{
    if (kind < 0 || kind > 2 || du < 0 || (u32)du >= z->num_du)
        return -EINVAL;
    for (u32 c = 0; c < z->cols; c++) {
        const struct ndm_scb_col &k = z->du[du].col[c];
        const struct ndm_last_err &rec = z->dev->last_err[k.subchannel + 4 * (k.channel + 4 * k.slice)];
        struct sb_eqe e{};
        for (u32 i = 0; i < 8; i++)
            sb_eqe_set_word(&e, i, rec.w[i]);
        struct ndm_hw_status &h = out[c];
        h.channel = k.channel;
        h.subchannel = k.subchannel;
        h.slice = k.slice;
        h.be_status = nemi_nand_parse_subchn_status(&e, nullptr);
        h.flash_blk = rec.flash_blk;
        h.off = rec.off;
        h.valid = 1;
    }
    return 0;
}

/*
 * Builds group 1 commands that act on the columns of one DU: an erase, the setting of an alternate
 * write location, and a scan of the alternate state into host memory. Each builder splits the zone
 * offset, checks that the DU belongs to the zone, marks it in the superbuffer's bitmap, emits per
 * column and then turns the final slot index back into a command count. They fill the superbuffer
 * they are given and do not pick another chain member. The pair check at the end touches no
 * superbuffer and only logs and returns.
 */
#include "gen/gen_erase.h"

#include "gen/gen_common.h"
#include "gen/gen_read.h"
#include "kplat/printk.h"
#include "kplat/time.h"
#include "ndm/ndm_svc3.h"
#include "sch3_assert.h"

#define UNIT "sch_v3/src/gen_erase"

void ndm_gen_cmd_for_erase(struct ndm_zone *z, struct superbuf *sb, u64 off, u32 flags)
{
    struct superbuf_host_ctx *h = sb->hctx;
    struct gen_split s = gen_split_off(z, off);
    SCH3_ASSERT(s.du < z->num_du && z->du[s.du].zone == z, UNIT);
    h->bytes_total = z->eb_row;
    if (flags & NDM_RQ_MULTI_ERASE) {
        if (!h->er_count)
            h->er_first = off;
        /* The erases of one superbuffer are adjacent erase blocks. */
        SCH3_ASSERT(off == h->er_first + h->er_count * z->eb_row, UNIT);
        SCH3_ASSERT(++h->er_count <= 2, UNIT);
    }
    // Bits are column numbers, not layout positions, so the loop looks up the layout first and
    // tests the mask after.
    h->skip_mask = flags & (NDM_RQ_SKIP_BB | NDM_RQ_SKIP_MARK5) ? get_skip_bb_mask(z, off, flags) : 0;
    if (!sb->t_build_first)
        sb->t_build_first = get_cycles();
    sb->sb_type = SB_TYPE_ERASE;
    const struct ndm_scb *du = &z->du[s.du];
    gen_set_bit64(h->du_bitmap, du->du_no);
    h->du_no = du->du_no;
    wbcache_eb_wbobjs_purge(z, off, flags, h->eu_ctx_type);

    // Continuing behind the commands already counted lets the second erase of a superbuffer append
    // to the first.
    u32 slot = SB_CG1_FIRST + sb->cmd_cnt[SB_CG1];
    const struct ndm_dev *d = z->dev;
    for (u32 i = 0; i < z->cols; i++) {
        SCH3_ASSERT(s.li + i < z->layout_entries, UNIT);
        u32 c = z->layout[s.li + i].col;
        if (h->skip_mask & (1u << c))
            continue;
        const struct ndm_scb_col *k = &du->col[c];
        gen_put(sb, &slot,
                sbe_flash_erase(k->abs_sch, k->channel, d->er_credit,
                                sb_row_word(d->row_bits, k->subchannel, du->base_row + s.wb_row_idx), d->nand_er),
                SB_NO_HOST);
    }
    // With 16 columns and two skipped, an empty group goes from slot 32 to 46 and the count
    // becomes 14.
    sb->cmd_cnt[SB_CG1] = (u16)(slot - SB_CG1_FIRST);
    sb->t_build_last = get_cycles();
}

int ndm_gen_cmd_for_alt_set(struct ndm_zone *z, struct superbuf *sb, u64 off, u32 which)
{
    SCH3_ASSERT(which == 1 || which == 2, UNIT);
    struct gen_split s = gen_split_off(z, off);
    SCH3_ASSERT(s.du < z->num_du && z->du[s.du].zone == z, UNIT);
    const struct ndm_scb *du = &z->du[s.du];
    sb->sb_type = SB_TYPE_ALT_SET;
    gen_set_bit64(sb->hctx->du_bitmap, du->du_no);
    u32 row = du->base_row + s.wb_row_idx;
    u32 slot = SB_CG1_FIRST + sb->cmd_cnt[SB_CG1];
    // The loop writes the slots directly, so the room is checked once for all columns beforehand.
    SCH3_ASSERT(slot + z->cols <= SB_CG1_FIRST + SB_CG1_MAX, UNIT);
    for (u32 c = 0; c < z->cols; c++, slot++) {
        const struct ndm_scb_col *k = &du->col[c];
        struct superbuf_cmd w = sbe_alt_set(k->abs_sch, k->channel, k->subchannel, which,
                                            sb_row_word(z->dev->row_bits, k->subchannel, row));
        // The words are ORed in without the zeroing gen_put does, so these slots must be zero on
        // entry.
        sb->cmd[slot].q1 |= w.q1;
        sb->cmd[slot].q2 |= w.q2;
    }
    sb->cmd_cnt[SB_CG1] = (u16)(slot - SB_CG1_FIRST);
    return 0;
}

void ndm_gen_cmd_scan_alt(struct ndm_zone *z, dma_addr_t dma, void *host, struct superbuf *sb, u64 off)
{
    struct gen_split s = gen_split_off(z, off);
    SCH3_ASSERT(s.du < z->num_du && z->du[s.du].zone == z, UNIT);
    const struct ndm_scb *du = &z->du[s.du];
    const struct ndm_dev *d = z->dev;
    sb->sb_type = SB_TYPE_ALT_SCAN;
    gen_set_bit64(sb->hctx->du_bitmap, du->du_no);
    u32 row = du->base_row + s.wb_row_idx;
    // Starts at the group's first slot whatever the count says, so the group must be empty; it
    // ends with two commands per column.
    u32 slot = SB_CG1_FIRST;
    for (u32 c = 0; c < z->cols; c++) {
        const struct ndm_scb_col *k = &du->col[c];
        gen_put(sb, &slot,
                sbe_flash_scan(k->abs_sch, k->channel, d->rd_credit, sb_row_word(d->row_bits, k->subchannel, row),
                               d->nand_scan | k->cmd_word),
                SB_NO_HOST);
        // Column 3 lands at byte 36 of both addresses; the buffer needs 12 bytes for each column.
        gen_put(sb, &slot, sbe_rd_data(k->abs_sch, sb_sram_data(k->rd_sram, k->channel), 0, 12, (u64)(dma + 12 * c)),
                (u64)(uintptr_t)((u8 *)host + 12 * c));
    }
    sb->cmd_cnt[SB_CG1] = (u16)(slot - SB_CG1_FIRST);
}

int validate_alt_locations(struct ndm_zone *z, s64 alt1, s64 alt2)
{
    const char *sn = ndm_sn(z->dev);
    // Negative values go first, because the checks below cast to unsigned.
    if (alt1 < 0 || alt2 < 0 || alt1 == alt2) {
        printk(KERN_ERR "SN %s: CRITICAL. %s: Invalid alternates set\n", sn, __func__);
        return -EINVAL;
    }
    if ((u64)alt1 % z->wb_row || (u64)alt2 % z->wb_row) {
        printk(KERN_ERR "SN %s: CRITICAL. %s: alt1 or alt2 not aligned to WB\n", sn, __func__);
        return -EINVAL;
    }
    struct gen_split a = gen_split_off(z, (u64)alt1), b = gen_split_off(z, (u64)alt2);
    // A pair in two different DUs is refused here too.
    if (a.du != b.du || (a.eb == b.eb && a.wb == b.wb)) {
        printk(KERN_ERR "SN %s: CRITICAL. %s: alt1 and alt2 are same write blocks\n", sn, __func__);
        return -EINVAL;
    }
    return 0;
}

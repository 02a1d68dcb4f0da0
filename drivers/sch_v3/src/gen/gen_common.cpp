/*
 * Helpers for building a superbuffer's commands: they split zone offsets, choose the chain member
 * that has room, write command slots and find write-buffer entries. gen_choose_sb reserves
 * nothing; it compares an estimate with the member's command count and moves the head's
 * last_member on when the sum is too large. gen_put_in fills slots and advances the caller's index
 * but leaves that count alone. The write-buffer accessors share gen_wrsram, so they agree on which
 * entry a slot means.
 */
#include "gen/gen_common.h"

#include "kplat/printk.h"
#include "sch3_assert.h"

#define UNIT "sch_v3/src/gen"

struct gen_split gen_split_off(const struct ndm_zone *z, u64 off)
{
    // The masks need power-of-two sizes. With 512-byte sectors, 4 KiB sector rows, 64 KiB
    // write-buffer rows and 1 MiB erase-block rows, offset 0x12345 gives eb 0, wb 1, li 17, byte
    // 325 and wb_row_idx 16.
    struct gen_split s;
    s.du = (u32)(off >> z->du_shift);
    s.eb = (u32)((off & (z->du_size - 1)) >> z->eb_row_shift);
    s.wb = (u32)((off & (z->eb_row - 1)) >> z->wb_row_shift);
    s.li = (u32)((off & (z->wb_row - 1)) >> z->sector_shift);
    s.byte = (u32)(off & (z->sector_size - 1));
    s.wb_row_idx = (u32)(((off & ~(z->wb_row - 1)) & (z->du_size - 1)) >> z->sector_row_shift);
    return s;
}

struct superbuf *gen_choose_sb(struct ndm_zone *z, struct superbuf *sb, u64 off, u32 len, u32 flags,
                               enum gen_estimate kind)
{
    struct superbuf *head = sb->hctx->head;
    SCH3_ASSERT(head, UNIT);
    struct superbuf_host_ctx *hh = head->hctx;
    u32 byte = (u32)(off & (z->sector_size - 1));
    u32 n = gen_sectors(z, byte, len);
    // 4 KiB units, rounded up: byte 100 with length 8000 makes 2.
    u32 m = (byte + len + 4095) / 4096;
    u32 est;
    if (kind == GEN_EST_WRITE) {
        if (!head->pool && !(flags & NDM_RQ_EST_4K))
            est = n * ((flags & NDM_RQ_MIRROR ? 3 : 1) + (flags & NDM_RQ_PI ? 1 : 0));
        else
            est = m * (flags & NDM_RQ_MIRROR ? 7 : flags & NDM_RQ_PI ? 6 : 3);
    } else if (head->pool) {
        est = m * (kind == GEN_EST_DATA && (flags & NDM_RQ_PI) ? 17 : 13);
    } else {
        est = n * (kind == GEN_EST_DATA && (flags & NDM_RQ_PI) ? 3 : 2);
    }
    // An estimate within a whole group fits any empty member, so the search below can end there.
    SCH3_ASSERT(est <= SB_CG1_MAX, UNIT);
    struct superbuf *cur = hh->member[hh->last_member];
    SCH3_ASSERT(cur, UNIT);
    if (!cur->zone)
        cur->zone = z;
    // last_member only moves forward, so later requests start at this member and do not go back to
    // fill earlier ones.
    while (cur->cmd_cnt[SB_CG1] + est > SB_CG1_MAX) {
        if ((u32)hh->last_member + 1 >= hh->chain_len || !hh->member[hh->last_member + 1]) {
            printk(KERN_INFO "SN %s: INFO. start_sb %p cg1_cmd_count %d num_cmds %d panic\n", ndm_sn(z->dev),
                   (void *)head, cur->cmd_cnt[SB_CG1], est);
            SCH3_ASSERT(0, UNIT);
        }
        cur = hh->member[++hh->last_member];
        cur->zone = z;
    }
    hh->bytes_total += kind == GEN_EST_MDATA ? 128 : len;
    cur->hctx->req_flags |= flags;
    cur->hctx->two_plane = flags & NDM_RQ_TWO_PLANE ? 1 : 0;
    return cur;
}

void gen_put_in(struct superbuf *sb, u32 g, u32 *slot, struct superbuf_cmd c, u64 host)
{
    // The slot must lie in its own group's range, or the command would land among another group's.
    SCH3_ASSERT(g < SB_GROUPS && *slot >= superbuf_cnt_reg_cmd_starting_offset[g] &&
                    *slot < superbuf_cnt_reg_cmd_starting_offset[g] + superbuf_cnt_reg_max_cmds[g],
                UNIT);
    sb->cmd[*slot] = {0, 0};
    sb->cmd[*slot] = c;
    sb->hctx->slot[*slot].host = host;
    sb->hctx->slot[*slot].plane = 0;
    (*slot)++;
}

struct superbuf_cmd gen_flash_read(const struct ndm_zone *z, const struct ndm_scb_col *k, u32 row, u32 lo, int bit7)
{
    const struct ndm_dev *d = z->dev;
    return sbe_flash_read(k->abs_sch, k->channel, d->rd_credit, sb_row_word(d->row_bits, k->subchannel, row), lo,
                          bit7);
}

struct ndm_wrsram *gen_wrsram(const struct ndm_zone *z, const struct ndm_scb *du, u32 col, u32 slot)
{
    const struct ndm_scb_col *k = &du->col[col];
    // Slots are rotated by the column's wr_slot, modulo 256: slot 254 with wr_slot 5 becomes 3.
    // The enabled metadata slot is exempt and keeps its number on each column.
    u32 idx = z->meta_slot_en && slot == z->meta_slot ? z->meta_slot : (slot + k->wr_slot) % 256;
    /* A slot outside its channel's twelve would name another channel's. */
    SCH3_ASSERT(idx < NDM3_WRSRAM_SLOTS, UNIT);
    // Entries are laid out by slice, then channel, at four channels a slice: slice 1, channel 2 is
    // the seventh group.
    u32 e = idx + (k->slice * 4u + k->channel) * NDM3_WRSRAM_SLOTS;
    SCH3_ASSERT(e < z->dev->wrsram_entries, UNIT);
    return &z->dev->wrsram[e];
}

void set_scb_col_wrsram_state(struct ndm_scb *du, u32 col, u32 slot, u32 state)
{
    gen_wrsram(du->zone, du, col, slot)->state = state;
}

u32 get_scb_col_fe_wrsram_offset(const struct ndm_scb *du, u32 col, u32 slot)
{
    return gen_wrsram(du->zone, du, col, slot)->fe_word;
}

u32 get_scb_col_be_wrsram_blk(const struct ndm_scb *du, u32 col, u32 slot)
{
    return gen_wrsram(du->zone, du, col, slot)->be_blk;
}

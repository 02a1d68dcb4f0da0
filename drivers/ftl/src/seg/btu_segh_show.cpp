/*
 * Prints the segment records and the header area's counters as text for register files. The two
 * per-segment tables emit one line per call, with the position as segment number, and put the
 * column titles before segment 0. They expect the device in r->value and the record array in
 * r->priv, whereas the statistics page takes the device from r->priv, so the registration has to
 * match the function. No locks are taken, so a line can mix values from before and after a
 * concurrent update.
 */
#include "ftl/src/seg/btu_segh_io.h"
#include "kplat/seq.h"

int show_headers(struct seq_file *s, struct vreg *r, s64 *pos)
{
    const struct btu_device *dev = (const struct btu_device *)(uintptr_t)r->value;
    // A position outside the records prints nothing and still returns 0. The test comes before the
    // array is indexed.
    if (*pos < 0 || (u64)*pos >= dev->total_segs)
        return 0;
    const struct btu_segh *h = &((const struct btu_segh *)r->priv)[*pos];
    if (*pos == 0)
        seq_printf(s, "SEG#NO\tTYPE\t\tSEQ#\tERS_CNT\tGC_CNT\tNUM_BAD\tER_TIME\tINVAL_CNT\tRD_CNT\tBB_CNT\tREF_CNT\tPFLAG\t"
                      "PDATA\t\tASEQ\n");
    // The pair in brackets after the invalid count is pln_valid; right after a mount scan a
    // 2048-block data segment reads 2048[0,0].
    seq_printf(s, "%u\t0x%08x\t%u\t%u\t%u\t%u\t%u\t%u[%u,%u]\t%u\t%u\t%d\t0x%x\t%x %x %x %x %x\t%d\n", h->sf_no,
               h->sf_seg_type, h->sf_seq_no, h->sf_erase_count, h->gc_count, h->bad_eb_count, h->sf_erase_time,
               (u32)h->inval_cnt, h->pln_valid[0], h->pln_valid[1], h->rd_cnt, h->bb_ref, h->alloc_ref, h->aflag,
               h->uf_data0, h->uf_data1, h->uf_data2, h->uf_data3, h->state, (int)h->aseq);
    return 0;
}

int show_qcache_headers(struct seq_file *s, struct vreg *r, s64 *pos)
{
    const struct btu_device *dev = (const struct btu_device *)(uintptr_t)r->value;
    if (*pos < 0 || (u64)*pos >= dev->total_segs)
        return 0;
    // Same layout as show_headers: one record per position, taken from the array in r->priv.
    const struct btu_segh *h = &((const struct btu_segh *)r->priv)[*pos];
    if (*pos == 0)
        seq_printf(s, "SEG#NO\tTYPE\t\tINVAL\t\tIGNORE\tDIRTY\tREC_L\tREC_M\tREC_H\tREAD\n");
    seq_printf(s, "%u\t0x%08x\t%u\t\t%u\t%u\t%u\t%u\t%u\t%u\n", h->sf_no, h->sf_seg_type, (u32)h->inval_cnt, h->qc[0],
               h->qc[1], h->qc[2], h->qc[3], h->qc[4], h->qc[5]);
    return 0;
}

// Prints the whole page in one call, so the position is not used.
int show_header_stats(struct seq_file *s, struct vreg *r, s64 *pos)
{
    (void)pos;
    const struct btu_device *dev = (const struct btu_device *)r->priv;
    const struct segh_ctx *c = &dev->segh;
    // Segment 0 stands for the area: a full write raises the switch count of each segment. The
    // pointer is null while no records exist, and the fields taken from it then print as 0.
    const struct btu_segh *s0 = c->segs;
    seq_printf(s, "        SB offset (start, end)  : [0x%08llx 0x%08llx] \n", (unsigned long long)dev->sb_first,
               (unsigned long long)dev->sb_last);
    seq_printf(s, "    BLOCK0 offsets (start, end) : [0x%08llx 0x%08llx] \n", (unsigned long long)dev->segh0_start,
               (unsigned long long)dev->segh0_end);
    seq_printf(s, "    BLOCK1 offsets (start, end) : [0x%08llx 0x%08llx] \n", (unsigned long long)dev->segh1_start,
               (unsigned long long)dev->segh1_end);
    // The flags are raw bits, such as erasing, erased and unusable, one word per half.
    seq_printf(s, "                   BLOCK0 flags : [0x%04x] \n", c->blk_flags[0]);
    seq_printf(s, "                   BLOCK1 flags : [0x%04x] \n", c->blk_flags[1]);
    /* The erase path's delayed counters, paired as the labels name them:
     * writes already on flash / forced syncs, segments flushed with them /
     * by forced syncs, header writes after erase / none counted bogus. */
    seq_printf(s,
               "                   active block : %u \n                  Write Offset  : %llu \n                 "
               " total headers : %u \n    headers written (syn, asyn) : %u %u \n                header paddings : %u "
               "\n      current Switch Copy count : %u\n        total Switch copy count : %u\n  Segment header "
               "blocks written : %u\n          Minimum EBs per Block : %u\n              Generation number : %u\n   "
               "       Total cache hit count : %u\n               Total wait count : %u\n        Delayed EC syncs: "
               "im/ex : %u/%u\n         Delayed EC segs: im/ex : %u/%u\n    Delayed EC segs total/bogus : %u/%u\n",
               c->active_blk, (unsigned long long)c->woff, dev->total_segs, c->sync_reqs, c->queued_reqs, c->paddings,
               c->switch_copies, s0 ? s0->switch_count : 0, c->wb_writes, c->min_ebs_per_blk, s0 ? s0->gen_num : 0,
               c->cache_hits, c->waits, dev->delayed_ec[1], dev->delayed_ec[3], dev->delayed_ec[2], dev->delayed_ec[4],
               dev->delayed_ec[0], 0u);
    seq_printf(s, "          BBR writes (sb, segh) : %u %u\n", dev->sb_bbr_writes, dev->segh_bbr_writes);
    // The first count comes from the mount scan, which raises it once per unit with a bad pad, so
    // a unit read in two passes counts twice.
    seq_printf(s, "      Invalid pads at init-time : %u \n        Invalid pads at runtime : %u \n", c->inval_pads_init,
               c->inval_pads_run);
    return 0;
}

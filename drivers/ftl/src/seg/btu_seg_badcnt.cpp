#include "ftl/src/seg/btu_segh_io.h"

/* The second generation's counts: a bad erase block with one bad column is
 * still written, more than one makes it fully bad. */
void btu_seg_count_bad_ebs(struct btu_device *dev, struct btu_segh *s)
{
    if (seg_type_kind(s->sf_seg_type) == SEG_TYPE_BAD) {
        s->bad_eb_count = dev->ebs_per_seg;
        dev->full_bad_ebs += dev->ebs_per_seg;
        return;
    }
    s->bad_eb_count = 0;
    const u64 start = (u64)s->wb_start * dev->wb_size;
    for (u64 off = start; off < start + dev->seg_size; off += dev->eb_size) {
        struct ndm_bb_result res = {};
        if (ndm_block_is_bad(dev->zone, (s64)off, dev->eb_size, &res) <= 0)
            continue;
        s->bad_eb_count++;
        if (seg_type_kind(s->sf_seg_type) == SEG_TYPE_RESERVED)
            dev->rsvd_bad_ebs++;
        const u32 bits = (u32)__builtin_popcount(btu_pair_mask(res.lane_mask));
        if (bits == 2)
            dev->one_col_ebs++;
        else if (bits > 2)
            dev->full_bad_ebs++;
    }
}

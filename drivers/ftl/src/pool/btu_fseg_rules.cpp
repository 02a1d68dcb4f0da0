/* What the second generation still erases and what a bad DU passes over:
 * kept apart so that another generation can put its own rules here. */
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/core/btu_params.h"

/* One bad slice, or two of one column on an eight-slice row. */
bool fseg_eb_erasable(struct btu_device *dev, u16 bad)
{
    const int n = __builtin_popcount(bad);
    return n <= 1 || (n == 2 && dev->slices == 8 && !btu_is_unusable_eb(bad));
}

/* An erased segment of a pool in the MB mask goes to the bad-DU handling
 * unless each erase block is too damaged to matter (more than two slices
 * once pairs are widened): a good one, or one whose widened mask misses a
 * slice the whole pool lost, means the DU's dead slices are still to be
 * marked in it. */
bool fseg_mb_seg_to_bad_du(struct btu_device *dev, struct btu_pool *p, struct btu_segh *seg)
{
    const u32 e = dev->seg_size / dev->eb_size;
    for (u32 i = 0; i < e; i++) {
        const u64 off = (u64)seg->sf_no * dev->seg_size + (u64)i * dev->eb_size;
        struct ndm_bb_result res = {};
        const int r = ndm_block_is_bad(dev->zone, (s64)off, dev->eb_size, &res);
        PXM_ASSERT(r >= 0);
        const u16 m = r ? res.lane_mask : 0, w = btu_pair_mask(m);
        if (__builtin_popcount(w) > 2)
            continue;
        if (!m || (w & p->all_bad_mask) != p->all_bad_mask)
            return true;
    }
    return false;
}

u32 fseg_eb_nibble(struct btu_device *dev, u16 bad) { return !bad ? 1 : fseg_eb_erasable(dev, bad) ? 2 : 3; }

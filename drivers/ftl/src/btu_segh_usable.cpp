#include "btu_seg.h"
#include "btu_super.h"
#include "diagnostic/pxmdebug.h"

/* Records before this version treat any bad slice as a bad erase block. */
#define SEGH_PAIRED_VERSION 138

int segh_eb_usable(struct btu_device *dev, u64 offset, int mark, u16 *out_mask)
{
    if (out_mask)
        *out_mask = 0;
    const u16 d = dev->du[offset / dev->du_size].missing_mask;
    const u16 pd = btu_pair_mask(d);
    if (__builtin_popcount(pd) > 2) {
        if (out_mask)
            *out_mask = pd;
        return 0;
    }
    struct ndm_bb_result res = {};
    int r = ndm_block_is_bad(dev->zone, (s64)offset, dev->eb_size, &res);
    PXM_ASSERT(r >= 0);
    const u16 b = r ? res.lane_mask : 0;
    u32 sparse = 0, version = 0;
    btu_super_get_cur_version(dev, &sparse, &version);
    u16 mask = pd;
    int usable = 1;
    if (r > 0) {
        if (version >= SEGH_PAIRED_VERSION) {
            mask = (u16)(pd | btu_pair_mask(b));
            usable = __builtin_popcount(mask) <= 2;
        } else {
            usable = 0;
        }
    }
    if (mark && d && !(b & d) && version >= SEGH_PAIRED_VERSION) {
        int mr = ndm_block_mark_bad(dev->zone, (s64)offset, dev->eb_size, d, 1);
        PXM_INFO(dev->ctrl, "segh mark bad off %llu %x %x %d\n", (unsigned long long)offset, d, b, mr);
    }
    if (out_mask)
        *out_mask = mask;
    return usable;
}

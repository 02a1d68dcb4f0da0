/*
 * Decides whether an erase block for segment headers can be written and which slices to skip
 * there, from the two masks btu_eb_slice_masks fills in and the version btu_super_get_cur_version
 * reports.
 */
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/super/btu_super.h"
#include "diagnostic/pxmdebug.h"

/* Records before this version treat any bad slice as a bad erase block. */
#define SEGH_PAIRED_VERSION 138

int segh_eb_usable(struct btu_device *dev, u64 offset, int mark, u16 *out_mask)
{
    u16 d = 0, b = 0;
    const bool asked = btu_eb_slice_masks(dev, offset, &d, &b);
    const u16 pd = btu_pair_mask(d);
    if (out_mask)
        *out_mask = pd;
    if (!asked)
        return 0;
    u32 sparse = 0, version = 0;
    btu_super_get_cur_version(dev, &sparse, &version);
    const bool paired = version >= SEGH_PAIRED_VERSION;
    u16 mask = pd;
    int usable = 1;
    if (b) {
        usable = 0;
        if (paired) {
            mask = (u16)(pd | btu_pair_mask(b));
            // One pair may be lost: 0x03 joined with 0x03 stays 0x03 and passes, while 0x03 joined
            // with 0x0C gives 0x0F, four bits, and fails.
            usable = __builtin_popcount(mask) <= 2;
        }
    }
    if (mark && d && !(b & d) && paired) {
        int mr = ndm_block_mark_bad(dev->zone, (s64)offset, dev->eb_size, d, 1);
        PXM_INFO(dev->ctrl, "segh mark bad off %llu %x %x %d\n", (unsigned long long)offset, d, b, mr);
    }
    if (out_mask)
        *out_mask = mask;
    return usable;
}

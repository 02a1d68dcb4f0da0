/*
 * Places the two header halves behind the superblock by counting usable erase blocks, and answers
 * size and pool questions from the resulting offsets. An offset stays at ~0 until its block is
 * found.
 */
#include "ftl/src/seg/btu_seg.h"

int btu_seg_init_segh_locations(struct btu_device *dev)
{
    dev->segh0_start = dev->segh0_end = dev->segh1_start = dev->segh1_end = ~0ull;
    const u64 u = dev->eb_size - (u64)dev->wbs_per_eb * dev->meta_size;
    const u32 t = (u32)(dev->zone_size / dev->seg_size);
    const u64 inner = (u64)(u32)(dev->segh_locs * t * 64) + (u64)(u32)(5 * dev->wb_size);
    const u64 n = (inner * 16 + u) / u;
    const u64 k = dev->seg_size / dev->eb_size;
    u64 a = 2 * n + 8 > 32 ? 2 * n + 8 : 32;
    // k has to be a power of two for this mask. With n = 13 and k = 8, 34 rounds up to 40 and each
    // half gets 20.
    a = (a + k - 1) & ~(k - 1);
    const u64 h = a / 2;
    u64 found = 0;
    for (u64 off = dev->sb_last + dev->eb_size;; off += dev->eb_size) {
        if (off >= dev->zone_size)
            return -ENOSPC;
        if (!segh_eb_usable(dev, off, 1, nullptr))
            continue;
        ++found;
        if (found == 1)
            dev->segh0_start = off;
        if (found == h)
            dev->segh0_end = off + dev->eb_size - dev->wb_size;
        if (found == h + 1)
            dev->segh1_start = off;
        if (found == a) {
            // The area ends at the last WB of the segment that holds the final erase block, not of
            // that block itself.
            dev->segh1_end = ((off + dev->seg_size) & ~((u64)dev->seg_size - 1)) - dev->wb_size;
            return 0;
        }
    }
}

u32 btu_segh_reserved_sz(struct btu_device *dev)
{
    const u64 s = dev->seg_size;
    return (u32)(1 - dev->sb_first / s + ((dev->segh1_end + s - 1) & ~(s - 1)) / s);
}

int btu_pool_is_segh_area(struct btu_device *dev, u32 pool)
{
    const u64 last = dev->segh1_end / dev->du_size;
    for (u64 i = 0; i <= last && i < BTU_MAX_POOLS; i++)
        if (dev->wg_mask[i][pool / 64] & (1ull << (pool % 64)))
            return 1;
    return 0;
}

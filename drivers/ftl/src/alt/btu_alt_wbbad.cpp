/* Whether an alternate location's erase block lost a column the DU still
 * has (kept apart: the third generation counts unpaired slices). */
#include "ftl/src/alt/btu_alt.h"
#include "diagnostic/pxmdebug.h"

int is_wb_bad(struct btu_device *dev, u32 pool, u32 pwbn)
{
    const u64 off = (u64)pwbn * dev->wb_size / dev->eb_size * dev->eb_size;
    struct ndm_bb_result res = {};
    const int r = ndm_block_is_bad(dev->zone, (s64)off, dev->eb_size, &res);
    PXM_ASSERT(r >= 0);
    if (r <= 0)
        return 0;
    const u16 have = btu_pair_mask(dev->du[pool].missing_mask);
    return (btu_pair_mask(res.lane_mask) & ~have) ? 1 : 0;
}

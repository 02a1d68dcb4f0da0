/* The zone-diagnostics record: spare erase blocks and pending relocations. */
#include "ftl/src/core/btu_files.h"

u32 qftl_btu_get_stats(struct btu_device *dev, struct qftl_zone_diags *d)
{
    const u64 limit = dev->bb_min_limit, lost = btu_bad_space_lost(dev);
    d->total_spare_blocks = (u32)(limit / dev->eb_size);
    d->remaining_spare_blocks = limit > lost ? (u32)((limit - lost) / dev->eb_size) : 0;
    d->pending_relocate_count = dev->pending_reloc.load();
    return d->pending_relocate_count;
}

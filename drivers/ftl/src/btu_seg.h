/* The segment-header area's placement: two halves right behind the
 * superblock region, and the erase blocks that may hold headers. */
#pragma once

#include "btu_dev.h"

int segh_eb_usable(struct btu_device *dev, u64 offset, int mark, u16 *out_mask);
int btu_seg_init_segh_locations(struct btu_device *dev);
u32 btu_segh_reserved_sz(struct btu_device *dev);
int btu_pool_is_segh_area(struct btu_device *dev, u32 pool);

/* The device geometry the scheduler's I/O pools are sized by; apart from
 * the FTL's headers, which see the scheduler's submission side. */
#pragma once

#include "kplat/types.h"

struct ndm_zone;

struct bdev_pool_geom {
    s64 max_io_bytes;
    u64 ftl_block, ftl_sector, read_block_size, write_block_size, erase_block_size, rps;
    u32 ecc_reserved_bytes, wb_bytes, raid, block_sector_shift;
    s32 wb_data_blocks;
};

int bdev_init_io_structures(struct ndm_zone *zone, const struct bdev_pool_geom *g);
void bdev_cleanup_io_structures(struct ndm_zone *zone);

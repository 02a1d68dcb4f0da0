/* Marking blocks bad behind alternates, and the small queries the write
 * and read paths ask about pools and write blocks. */
#pragma once

#include "ftl/src/core/btu_dev.h"

struct rmap_lookup_ctx;

int qftl_block_mark_bad(struct btu_device *dev, u64 offset);
/* Kinds 11 (behind ALT1) and 12 (behind both) of a unit's status byte;
 * index is the unit's bit position. 0 or the marking's error. */
int qftl_btu_mark_bad_on_alternates(struct btu_device *dev, u32 pool, u32 index, u32 status);

/* The RAID type of the write block holding pbn, from the reverse map of its
 * last data block; the asynchronous form reads for a resubmit context. */
int qftl_btu_wb_raid_type(struct btu_device *dev, u32 pbn, u32 *type);
struct qftl_rmap_read_ctx {
    struct rmap_lookup_ctx *lctx;
    u32 pbn;
    u32 ns;
    u64 lbn;
    u32 attr;
};
int qftl_btu_async_rmap_read(struct btu_device *dev, struct qftl_rmap_read_ctx *ctx);

u32 qftl_btu_dus_busy(struct btu_device *dev);
u32 qftl_btu_is_pool_meta(struct btu_device *dev, u32 pool);
u32 qftl_btu_pool_is_blocked(struct btu_device *dev, u32 pool);
u32 qftl_is_pool_inuse(struct btu_device *dev, u32 pool);

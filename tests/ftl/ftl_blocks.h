/* Blocks written and read on a mounted instance as a block device's data
 * path would: blocks from the allocator, a write buffer at a time with each
 * block's pieces where the layout puts them, and reads piece by piece. The
 * stand-in's data words and the least block path share it. */
#pragma once

#include "kplat/types.h"

struct btu_device;

/* Blocks of one allocation: a write buffer per plane, two planes at most. */
#define FTL_BLOCKS_MAX_RUN 64u

/* Fills block i of a run (blk_size bytes). */
typedef void (*ftl_blocks_fill_fn)(void *arg, u32 i, u8 *blk);

/* One synchronous request of one unit over buf. */
int ftl_blocks_sync_io(struct btu_device *dev, u32 op, u64 off, void *buf, u32 len);
/* One allocation, again while the allocator has no slot ready; up to want
 * of its blocks filled and written (pbn[] and *got), the rest given back.
 * *nrec: the log records the allocation took. On failure nothing is kept. */
int ftl_blocks_write_run(struct btu_device *dev, u32 want, ftl_blocks_fill_fn fill, void *arg, u32 *pbn, u32 *got,
                         u32 *nrec);
/* The block at pbn into blk; rb is a read block's scratch buffer. */
int ftl_blocks_read(struct btu_device *dev, u32 pbn, u8 *blk, u8 *rb);

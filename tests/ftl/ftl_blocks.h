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
/* One allocation of kind and write type, again while the allocator has no
 * slot ready; up to want of its blocks filled and written (pbn[] and *got),
 * the rest given back. *nrec: the log records the allocation took. On
 * failure nothing is kept. On flash type 5 the write buffers go out in DPP
 * buffers of the pool ftl_blocks_dpp_up made. */
int ftl_blocks_write_run(struct btu_device *dev, u32 kind, u32 wtype, u32 want, ftl_blocks_fill_fn fill, void *arg,
                         u32 *pbn, u32 *got, u32 *nrec);
/* Flash type 5: the writers' DPP pool, made once the full stage is up and
 * freed once its shutdown released what the word-line cache held; writers
 * is how many may write at once. Nothing on other types. */
int ftl_blocks_dpp_up(struct btu_device *dev, u32 writers);
void ftl_blocks_dpp_down(struct btu_device *dev);
/* The block at pbn into blk; rb is a read block's scratch buffer. */
int ftl_blocks_read(struct btu_device *dev, u32 pbn, u8 *blk, u8 *rb);

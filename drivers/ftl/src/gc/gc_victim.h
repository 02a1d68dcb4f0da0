/* Victims of a GC cycle, one per pool, with their reverse-map entries read
 * ahead; fully invalid segments are freed without a move. */
#pragma once

#include "ftl/src/gc/btu_gc.h"

void select_victim_segments_and_fire_rmap(struct gc_state *g, u32 set);
/* The best victim of pool p, or null. Segments with no valid block are
 * freed on the way; *pending is set when their erase waits for the log's
 * barrier. */
struct btu_segh *gc_pool_victim(struct gc_state *g, u32 p, bool *pending);
int gc_fire_rmap_read(struct btu_device *dev, u32 set);
void rmap_read_done(struct btu_device *dev, int status, void *ctx);
int gc_wait_rmap_read(struct gc_state *g, u32 set);
void get_badeb_inval_count(struct btu_device *dev, struct btu_segh *seg, u32 *bad, u32 *half);
void scan_for_free_usb_segments(struct btu_device *dev);
/* Data blocks of one erase block. */
u32 gc_data_blocks_per_eb(struct btu_device *dev);

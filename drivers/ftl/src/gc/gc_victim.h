/* Victims of a GC cycle, one per pool, with their reverse-map entries read
 * ahead; fully invalid segments are freed without a move. */
#pragma once

#include "ftl/src/gc/btu_gc.h"

void select_victim_segments_and_fire_rmap(struct gc_state *g, u32 set);
/* The best victim of pool p under the set's drop flags df, or null.
 * Segments with no valid block are freed on the way; *pending is set when
 * their erase waits for the log's barrier. */
struct btu_segh *gc_pool_victim(struct gc_state *g, u32 p, u32 df, bool *pending);
/* The cache classes a cycle may drop (GC_DROP_); 0 in dense mode. */
u32 gc_drop_flags(struct btu_device *dev);
/* The cached blocks of s that a cycle under df may drop instead of moving,
 * added to its score; up is the seconds since the FTL started, ftl_time
 * the FTL's time. */
u32 gc_extra_credit(struct btu_device *dev, const struct btu_segh *s, u32 df, s64 up, u32 ftl_time);
int gc_fire_rmap_read(struct btu_device *dev, u32 set);
void rmap_read_done(struct btu_device *dev, int status, void *ctx);
int gc_wait_rmap_read(struct gc_state *g, u32 set);
void get_badeb_inval_count(struct btu_device *dev, struct btu_segh *seg, u32 *bad, u32 *half);
void scan_for_free_usb_segments(struct btu_device *dev);
/* Data blocks of one erase block. */
u32 gc_data_blocks_per_eb(struct btu_device *dev);

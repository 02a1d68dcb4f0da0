/* Helpers the chain shares with the collapse and the start-up. */
#pragma once

#include "ftl/src/mtlog/btu_mtseg.h"

/* The chain sequence of a log segment: user words 0 (low) and 1. */
u64 mt_seg_seq(const struct btu_segh *seg);
/* Sets the collapse request and wakes the collapse thread. */
void mt_request_collapse(struct btu_mtlog_ctx *c);

/* The reverse map's sync and map-segment GC as the collapse reaches them
 * (tests put failures in their place). */
struct mt_collapse_rmap_ops {
    int (*sync)(struct btu_device *dev);
    int (*gc)(struct btu_device *dev);
};
extern struct mt_collapse_rmap_ops mt_collapse_rmap;
/* A test's hook at the moment a collapse releases a segment, just before
 * its zombie header goes out: a non-zero answer stands for that write's
 * failure. */
extern int (*mt_release_hook)(struct btu_device *dev, struct btu_segh *seg);

/* The shutdown's end markers: computed from what no collapse released when
 * write_markers is set (and the replay is done, the instance writable),
 * else the ones the start-up read; stored for the end-marker record. */
void mt_persist_end_markers(struct btu_mtlog_ctx *c, int write_markers);

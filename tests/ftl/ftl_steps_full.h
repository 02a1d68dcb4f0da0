/* The FTL's full stage and write side as far as they exist, in the
 * start-up's order, until the FTL's own start-up takes them over: shared
 * by the stand-in FTL and the in-process tests. The read-disturb counters
 * go after the header area at shutdown (btu_rdwl_deinit). */
#pragma once

#include "ftl/src/core/btu_dev.h"

/* Over a mounted object whose segment records exist: pools, passive
 * counts, read-disturb counters with their thresholds and the counts the
 * headers carry. 0, or the first error with what it built undone. */
int ftl_steps_full(struct btu_device *dev, const struct ndm_zone_params *zp);
/* The erase thread; the GC triggers once GC has started. */
int ftl_steps_write_side(struct btu_device *dev);
/* The thread stopped first, then the passive counts and the pools. */
void ftl_steps_full_down(struct btu_device *dev);

/* The word-line fix-up of a dirty start on flash type 5: the last written
 * write blocks of the open data and GC segments are read again through the
 * scheduler's word-line cache, which completes the word lines the cut left
 * open. */
#pragma once

#include "ftl/src/core/btu_dev.h"

/* 0, -12, -22 for a segment the target record cannot hold, or the first
 * reverse-map or submission error (a reverse-map error also leaves the
 * instance read-only). */
int btu_wl_fixup(struct btu_device *dev);

/* One line of the write-target table: the first four erase blocks'
 * last written write blocks with their column masks. kind 0 data, 1 GC. */
void dump_target_wbs_for_seg_type(struct btu_device *dev, u32 du, u32 plane, u32 kind, const char *label);

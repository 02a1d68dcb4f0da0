/* The segment-header area's placement: two halves right behind the
 * superblock region, and the erase blocks that may hold headers. */
#pragma once

#include "ftl/src/core/btu_dev.h"

int segh_eb_usable(struct btu_device *dev, u64 offset, int mark, u16 *out_mask);
int btu_seg_init_segh_locations(struct btu_device *dev);
u32 btu_segh_reserved_sz(struct btu_device *dev);
int btu_pool_is_segh_area(struct btu_device *dev, u32 pool);

/* The template unit of the word-line stabilisation and its test. */
void segh_template_unit(struct btu_device *dev, struct btu_segh_unit *u);
void wl_ctx_fill_template_segh(struct btu_device *dev, void *buf, u32 length);
int is_wl_template_record_segh(struct btu_device *dev, const void *unit);

/* End positions stored for the marker at shutdown, and those a mount read
 * (0 until a marker was read). */
void meta_write_end_marker(struct btu_device *dev, u64 start, u64 end);
void rmap_write_end_marker(struct btu_device *dev, u64 start, u64 end);
void meta_read_end_marker(struct btu_device *dev, u64 *start, u64 *end);
void rmap_read_end_marker(struct btu_device *dev, u64 *start, u64 *end);

void print_segh(struct btu_device *dev, const struct btu_segh *s);
void print_seg_end_marker(struct btu_device *dev, const struct seg_end_marker *m);

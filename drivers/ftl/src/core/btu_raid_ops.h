/* The parity and data-attribute routines the write-buffer layouts call.
 * They belong to the parity library; until it is in the tree the tests and
 * the stand-in link recording versions. */
#pragma once

#include "ndm/ndm_api.h"

/* What the parity routines need of the write buffer. */
struct raid_geom {
    u32 slice_row_size;
    u32 slices;
    u32 slice_size;             /* WB size / S */
    u32 rsvd_fb;                /* R */
    u32 unusable_fb;
};

/* dma: the units' iodesc addresses are device addresses. */
void raid_15_gen_parity_from_iou(const struct raid_geom *g, struct iounit *iou, void *stacks, void *dest, int dma);
void raid_55_gen_parity_from_iou(const struct raid_geom *g, struct iounit *iou, void *stacks, void *dest, int dma);
void raid_15_gen_parity_bb(const struct raid_geom *g, struct iounit *ious, u32 count, void *stacks, void *dest,
                           int dma);
void generic_raw_compute_data_attr_8_8(u32 nbufs, void *const *bufs, const u32 *lens, u32 *out, u32 nattr,
                                       u32 secs_per_attr);
void generic_raw_compute_data_attr_16_16(u32 nbufs, void *const *bufs, const u32 *lens, u32 *out, u32 nattr,
                                         u32 secs_per_attr);

struct btu_device;
/* The per-CPU work buffers of the parity routines. */
void *qftl_get_raid_stacks(struct btu_device *dev);

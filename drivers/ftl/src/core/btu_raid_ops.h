/* The parity and data-attribute routines the write-buffer layouts call.
 * The block front end carries them (bdev/attr); the FTL's own tests and the
 * stand-in link recording versions. */
#pragma once

#include "ndm/ndm_api.h"

/* What the parity routines need of the write buffer. */
struct raid_geom {
    u32 slice_bytes;            /* U: one block's bytes on one slice */
    u32 num_slices;             /* S */
    u32 slice_wb_bytes;         /* WB size / S */
    u32 aux_blocks;             /* R */
    u32 parity_blocks;          /* blocks at the write buffer's end that hold parity */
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

/* 1 when the controller's checksum disagrees with the value the unit's
 * verification tag gave (the read's DPP check). */
int check_iounit_for_dpp_errors(const struct iounit *iou, u32 type, u32 expected, u32 csum);

struct btu_device;
/* The per-CPU work buffers of the parity routines. */
void *qftl_get_raid_stacks(struct btu_device *dev);

/* Mirrored metadata I/O: every unit of an area stored in `copies` copies on
 * disjoint slice groups of the same write buffer. Row r of a write buffer
 * is cut into `copies` stripes of raid_stripe_sz bytes, stripe c on slices
 * c x (S / copies) .. (c + 1) x (S / copies) - 1, all holding the same
 * payload bytes; the metadata rows at a write buffer's end carry none. */
#pragma once

#include "ftl/src/core/btu_dev.h"

typedef void (*raid1_read_done_fn)(struct nio *nio, void *buf, u32 status, void *priv);
typedef void (*raid1_write_done_fn)(struct nio *nio, int error, void *priv);

#define RAID1_NO_DMA_POOL 0xFFFFFFFFu

struct raid1_cfg {
    struct btu_device *dev;
    raid1_read_done_fn read_done;
    raid1_write_done_fn write_done;
    u32 unit_size;
    u32 num_units;
    u32 copies;
    u32 copy_set_size;
    u32 total_size;
    u32 raid_stripe_sz;
    u32 dma_pool_id;
};

/* At the start of the request's private area; the caller's own bytes
 * follow it. */
struct raid1_priv {
    struct raid1_cfg *cfg;
    u8 *buffer;
    u64 buf_size;
    u32 rebuild_check;
    u32 tolerant;
    u32 hold;                       /* bit 0: an asynchronous read is prepared, not submitted */
    u32 pad;
};
static_assert(sizeof(struct raid1_priv) == 40);

static inline void *raid1_caller_area(struct nio *nio) { return (u8 *)nio->priv + sizeof(struct raid1_priv); }

/* 0, -12 or -22 (geometry refused); *out is null unless 0. */
int raid1_config(struct btu_device *dev, struct raid1_cfg **out, u32 unit_size, u32 num_units, u32 copies,
                 raid1_read_done_fn read_done, raid1_write_done_fn write_done, u32 dma_pool_id);
void raid1_free_config(struct raid1_cfg *cfg);

int raid1_get_read_nio(struct nio **out, struct raid1_cfg *cfg, struct btu_device *dev, u32 extra);
void raid1_put_read_nio(struct nio *nio);
int raid1_get_write_nio(struct nio **out, struct raid1_cfg *cfg, struct btu_device *dev, u32 extra);
void raid1_put_write_nio(struct nio *nio);

/* A synchronous read leaves the read buffer in *out_buf and the highest
 * status code found in *out_status; -5 from the submission comes back as 0
 * with the status set. An asynchronous one reports through read_done. */
int raid1_read(struct raid1_cfg *cfg, struct btu_device *dev, struct nio *nio, u64 offset, u32 unit, int sync,
               u8 **out_buf, u32 *out_status, u32 rebuild_check, u32 tolerant, u32 skip_read);
/* skip_mask: one bit per slice (paired by the caller), 0 for none. */
int raid1_write(struct raid1_cfg *cfg, struct btu_device *dev, struct nio *nio, u64 offset, const void *payload,
                u32 length, int sync, u32 *out_status, u16 skip_mask);

void raid1_read_done(struct nio *nio, int error);
void raid1_write_done(struct nio *nio, int error);
u32 raid1_process_read(struct raid1_cfg *cfg, struct nio *nio, int error, u32 tolerant);
int raid1_is_multi_slice_error(struct nio *nio);

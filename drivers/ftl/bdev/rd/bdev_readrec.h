/* Read-error recovery: a host read that came back with failed units, that
 * touches a segment under RAID rebuild or whose data failed their
 * attribute check is read again on the bad-block handler's thread, whole
 * write buffers with their parity, a failed slice is rebuilt from parity,
 * attribute mismatches are repaired slice by slice, the better copy of a
 * sector-granular sector is chosen, and the request ends with 0 or -5.
 * The buffers are the device's, made at attach with RAID on, so that
 * recovery never allocates. */
#pragma once

#include <atomic>

#include "ftl/src/core/btu_bad_query.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "kplat/lock.h"
#include "kplat/types.h"

struct pxm_bdev;
struct nio;
struct ioctx;
struct iounit;
struct bd_rd_blk;
struct bbh_work_item;
struct rr_stripe;

/* Recovery modes: unit errors or a segment under rebuild; a DPP mismatch. */
#define RR_MODE_RAID 0u
#define RR_MODE_DPP 1u

struct rr_rmap_entry {
    struct pxm_bdev *bd;
    struct qftl_rmap_read_ctx q;
    struct rmap_lookup_ctx lctx;
    s32 status;
    struct raid_state *owner;
};

struct raid_state {
    struct nio *r;                  /* the request rebuilt */
    struct nio *w;                  /* whole stripes with their parity */
    u8 *stripe_buf;
    u64 stripe_bytes;
    u8 *image_buf;                  /* one write buffer, for trial rebuilds */
    u64 image_bytes;
    u32 w_units;
    u32 r_units;
    struct bd_rd_blk *blks;
    u16 *unit_map;
    struct rr_rmap_entry *rmap;
    u32 rmap_entries;
    u32 rmap_used;
    struct rr_stripe *stripes;     /* one per stripe of W */
    u32 nstripes;
    std::atomic<s32> rmap_outstanding;
    wait_queue_head_t rmap_wq;
    u8 *scratch_a;                  /* 1560 bytes, with attributes on */
    u8 *scratch_b;                  /* 1024 bytes */
};

/* Attach's RAID state: 0 or -ENOMEM (nothing left made). */
int raid_init_state(struct pxm_bdev *bd);
void raid_free_state(struct pxm_bdev *bd, struct raid_state *st);

/* The status the request was ended with; nio is freed here. */
int resubmit_read_nio(struct nio *nio, struct ioctx *ctx, u32 mode);
/* 1 when the stripe whose first unit is u could not be repaired. */
int raid5_fixup_iounit(struct pxm_bdev *bd, struct iounit *u, int status, int rmap_status, u32 type, u32 forced,
                       u32 mode, struct nio *failed);
int exists_usb(struct pxm_bdev *bd, struct nio *nio, const struct iounit *u);
bool is_usb_iou(struct pxm_bdev *bd, const struct iounit *u);
void resubmit_rmap_read_done(struct btu_device *dev, int status, void *entry);

/* The handler's callbacks of the block device. */
int ioctx_resubmit_read(void *nio, void *ioc, u32 dpp);
/* A resubmission the handler drops at its stop: the request ends with
 * -19, its nio and credit go back. */
void bdev_drop_resubmission(const struct bbh_work_item *w);

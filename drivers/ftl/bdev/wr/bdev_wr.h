/* What the block device's write paths share: the completions that end a
 * write (map update, freeing, resubmission), the map-update iterators,
 * giving blocks back, failure bookkeeping, and the entry points each path
 * offers the others. Write-through, delayed writes and sector writes each
 * live in their own folder; this is where they meet. */
#pragma once

#include "ftl/bdev/io/bd_nio.h"
#include "kplat/types.h"

struct pxm_bdev;
struct bdev_stats;
struct ioctx;
struct nio;

/* The offset of an I/O unit not yet placed on flash. */
#define IOU_UNPLACED 0xdeadbeefull

/* Map-update iterator state (one per map update). */
struct mapit_state {
    s32 req;                        /* request index, -1 before the first */
    u32 left;                       /* blocks left in the current request */
    u64 lbn;
    u32 blk;                        /* next block within the nio */
    u32 iou;                        /* next I/O unit (delayed writes) */
    struct pxm_bdev *bd;
    struct nio *nio;
};


/* Metalog caller kinds of the block device's writes. */
#define BD_MT_KIND_USB 4u
#define BD_MT_KIND_WTHRU 5u
#define BD_MT_KIND_DW 6u

/* ---- Shared completions (bdev_wcommon.cpp) ------------------------------- */
/* Drops a user reference; the last returns the nio and counts it freed. */
void put_nio_user_ref(struct nio *nio);
/* Counts the request written or failed and ends its context. */
void free_bio(struct pxm_bdev *bd, struct bdev_stats *stats, struct nio *nio, int status);
void usb_write_done(struct nio *nio, int status);
void map_update_done(struct nio *nio, int status);
/* delayed: 0 write-through iterator, 1 delayed-write iterator; kind: a
 * BD_MT_KIND_*. */
void do_map_update(struct pxm_bdev *bd, struct bdev_stats *stats, struct nio *nio, u32 delayed, u32 kind);
int mapit_should_update(void *state, u32 ns, u64 lbn);
/* The write-through nio's iterator over its laid-out blocks, in the FTL's
 * batch-iterator form (qftl_map_next_fn); the position goes out as the
 * metalog grouping attribute: 2 a request's first block, 4 its last, 6
 * both, 1 between. */
int mapit_next(void *state, u32 *ns, u64 *lbn, u32 *pbn, u32 *attr, u32 *cond, u16 *pos);
void put_blocks_for_data_rows(struct nio *nio, u32 delayed);
/* Failure statistics and blocked pools of a completed write. Returns 1
 * when a unit reported an invalid command (14): the caller fails the
 * request and the partition has gone read-only. */
int nio_mark_pools_blocked_and_update_stats(struct nio *nio);
int bdev_add_blocks_for_realign(struct pxm_bdev *bd, struct nio *nio, u32 arg);
/* 1 when a placed unit's plane status is 8 or 9. */
int nio_check_for_resubmission(struct nio *nio);
int nio_contains_ftl_internal_ios(struct nio *nio);
int nio_contains_ftl_internal_bios(struct nio *nio);
/* kind 0 write-through, 1 delayed write, 2 sector write. While the
 * bad-block handler takes no work the request ends with its refusal,
 * unless it was already ended. */
void bdev_send_bios_for_resubmission_and_free_nio(struct nio *nio, u32 kind);

/* ---- Write-through (wr/bdev_wthru.cpp) ----------------------------------- */
/* 0 submitted; nonzero with *ended 0: no blocks at once, request untouched;
 * nonzero with *ended 1: the request was ended with that error. */
int do_write(struct pxm_bdev *bd, u32 ns, struct bdev_stats *stats, struct ioctx *ctx, u64 arrival, u32 credit_held,
             u32 attr, int *ended);
void early_write_done(struct nio *nio);
void final_write_done(struct nio *nio, int status);

#define BD_WTHRU_MAX_IOUS 8

/* A write-through nio while it is built: the active row (-1 before the
 * first block), the blocks laid out and each unit's next free descriptor. */
struct nio_writer {
    struct nio *nio;
    s16 row;
    u16 nblocks;
    u32 desc_limit;                 /* descriptors the nio has */
    u16 next_desc[BD_WTHRU_MAX_IOUS];
};

/* Appends each plane's parity slot (padding descriptors) to every unit of
 * the writer whose last plane holds its data and no slot yet; nothing
 * without RAID. */
void nio_writer_pad_raid_iobs(struct pxm_bdev *bd, struct nio_writer *w);
/* The conditional attribute update, the lbn locked across it: the FTL's
 * answer (-22 unmapped, 0 not met, 1 updated, 2 not updated). */
s32 do_cond_update_attr(struct pxm_bdev *bd, u32 ns, u64 lbn, u32 e1, u32 e2, u32 e3, u32 attr);

/* ---- Delayed writes (dw/) ------------------------------------------------ */
int mapit_next_dw(void *state, u32 *ns, u64 *lbn, u32 *pbn, u32 *attr, u32 *cond, u16 *pos);
int dw_aggr_force_commit(struct pxm_bdev *bd, u32 pool, u32 all, u32 force, u32 wait);

/* ---- Sector writes (usb/) ------------------------------------------------ */
int usb_force_commit(struct pxm_bdev *bd, u32 pool, u32 all, u32 force);

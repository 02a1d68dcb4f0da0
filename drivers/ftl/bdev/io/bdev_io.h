/* The request entry, its split of unaligned writes, and the three data
 * paths it routes to. */
#pragma once

#include <atomic>

#include "ftl/bdev/blk/bdev_blk.h"
#include "ftl/bdev/io/bdev_ioctx.h"
#include "kplat/lock.h"

#define BDEV_SPLIT_CTXS 64
#define BDEV_SPLIT_PIECES 3

/* Head (0), middle (1), tail (2), and a cursor over the parent's data. */
struct split_ctx {
    struct bio *parent;
    struct bio piece[BDEV_SPLIT_PIECES + 1];
    std::atomic<s32> err[BDEV_SPLIT_PIECES];
    std::atomic<u32> outstanding;
    u32 index;
    struct pxm_bdev *bd;
};

struct split_pool {
    std::atomic<u64> in_use;
    std::atomic<s32> free_cnt;
    wait_queue_head_t wq;
    spinlock_t lock;
    struct bio_vec *split_buf;      /* 2 x S elements per context */
    u32 split_buf_bytes;
    struct split_ctx ctx[BDEV_SPLIT_CTXS];
};

/* ---- Data paths ------------------------------------------------------------ */
/* Every request handed to a path is ended through its context. */
void do_read(struct pxm_bdev *bd, u32 ns, struct bdev_stats *stats, struct ioctx *ctx, u64 start, int count,
             u64 arrival, u32 attr);
void dw_aggr_write(struct pxm_bdev *bd, u32 ns, struct bdev_stats *stats, struct ioctx *ctx, u64 arrival,
                   u32 credit_held, u32 attr);
/* Whole-block writes through the device's write entry; a device whose
 * write path was never set up ends them with -EIO. */
void bdev_write_entry(struct pxm_bdev *bd, u32 ns, struct bdev_stats *stats, struct ioctx *ctx, u64 arrival,
                      u32 credit_held, u32 attr);
void do_usb_write(struct pxm_bdev *bd, u32 ns, struct bdev_stats *stats, struct ioctx *ctx, u64 start, int count,
                  u64 arrival, u32 resubmit, u32 attr);

/* ---- Entry ------------------------------------------------------------------ */
void pxm_bdev_make_request_internal(struct pxm_bdev *bd, struct ioctx *ctx, u32 ns, u32 attr);
void nemi_bio_endio_wrapper(struct pxm_bdev *bd, struct bio *bio, u32 bytes, int err);
int os_issue_bio(struct pxm_bdev *bd, struct bio *bio);

/* ---- Split ------------------------------------------------------------------ */
/* The pool and its vector space; 0 or -ENOMEM. Needs max_io_bytes. */
int bdev_split_init(struct pxm_bdev *bd);
void bdev_split_deinit(struct pxm_bdev *bd);
void init_split_bio(struct pxm_bdev *bd, struct split_ctx *sc, u32 index);
void bdev_split_bio_endio(struct bio *piece, u32 bytes, int err);
/* 0, or -EINVAL when the destination has no room for the elements. */
int do_copy_bio(struct bio *src, struct bio *dst, u64 sector, u32 bytes);

/* The block device's request entry for FTL-internal callers, and what those
 * callers read of the block device. The front end implements these; the map
 * dump's block side is their first user. */
#pragma once

#include <atomic>

#include "kplat/mem.h"
#include "kplat/types.h"

struct btu_device;
struct pg_io_state;
struct pxm_bdev;
struct request_queue;

#define ZTC_BIO_READ 0u
#define ZTC_BIO_WRITE 1u
#define ZTC_BIO_SEG 4096u            /* bytes of one page segment */

struct ztc_bio_vec {
    u64 bv_ma;                      /* machine address of the segment */
    u32 bv_len;
    u32 bv_offset;
};
static_assert(sizeof(struct ztc_bio_vec) == 16);

/* A scatter record: 24 bytes, then one element per segment. */
struct ztc_sg_elem {
    u64 addr;
    u32 length;
    u32 rsvd;
};
struct ztc_sg_array {
    u32 max_elems;
    u32 num_elems;
    u64 length;
    u64 rsvd;
    struct ztc_sg_elem elem[];
};
static_assert(sizeof(struct ztc_sg_array) == 24);
static_assert(sizeof(struct ztc_sg_elem) == 16);

struct ztc_bio;
typedef void (*ztc_bio_end_fn)(struct ztc_bio *bio, int status);

struct ztc_bio {
    u64 bi_sector;                  /* 512-byte units */
    u32 bi_rw;                      /* ZTC_BIO_READ or ZTC_BIO_WRITE */
    u32 bi_size;                    /* bytes */
    u16 bi_vcnt;
    u16 bi_max_vecs;
    int bi_status;
    ztc_bio_end_fn bi_end_io;       /* called once, from completion context */
    void *bi_private;
    struct ztc_sg_array *bi_sg;     /* the caller's, may be null */
    struct ztc_bio_vec bi_io_vec[];
};

/* The block device's fields that the basic start-up fills and its
 * FTL-internal users read; the front end's block device holds one. */
struct pxm_bdev_ftl {
    struct btu_device *dev;
    struct request_queue *queue;
    u64 map_offset;                 /* first byte of the map region: the dense capacity */
    u32 data_attr;                  /* non-zero: a data node takes two blocks */
    u32 blk_size;
    struct pg_io_state *pg;         /* the map dump's I/O, while attached */
    std::atomic<u64> dw_submitted;  /* delayed-write commits */
    std::atomic<u64> dw_completed;
};
struct pxm_bdev_ftl *pxm_bdev_ftl_of(struct pxm_bdev *bd);

/* A request with room for vcnt page segments, or null. */
struct ztc_bio *ztc_bio_alloc(gfp_t flags, u32 vcnt);
void ztc_bio_put(struct ztc_bio *bio);
/* Counted in flight until its completion; a refused request is ended with
 * -19 through its completion. */
void pxm_bdev_make_request(struct request_queue *q, struct ztc_bio *bio);
/* The delayed writes' forced commit, the dump's check of their state and
 * the wait for nios in flight: ftl/bdev/dw/dw_aggr.h. */

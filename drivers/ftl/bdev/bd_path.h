/* What the FTL's own users of the block device (the map dump's block side)
 * read of it, and the calls they make besides the request entry (bio.h).
 * The front end implements these; the FTL's tests have a least form. */
#pragma once

#include <atomic>

#include "ftl/bdev/blk/bio.h"
#include "kplat/types.h"

struct btu_device;
struct pg_io_state;
struct pxm_bdev;
struct request_queue;

#define ZTC_BIO_SEG 4096u            /* bytes of one page segment */

/* The block device's fields that the basic start-up fills and its
 * FTL-internal users read. */
struct pxm_bdev_ftl {
    struct btu_device *dev;
    struct request_queue *queue;
    u64 map_offset;                 /* first byte of the map region: the dense capacity */
    u32 data_attr;                  /* non-zero: a data node takes two blocks */
    u32 blk_size;
    struct pg_io_state *pg;         /* the map dump's I/O, while attached */
};
struct pxm_bdev_ftl *pxm_bdev_ftl_of(struct pxm_bdev *bd);

/* Commits every open delayed-write context (all pools with all set),
 * waiting for the commits when wait is set: 0 or -11. */
int dw_aggr_force_commit(struct pxm_bdev *bd, u32 pool, u32 all, u32 force, u32 wait);
/* 0 when no delayed-write context is in use, -22 otherwise. */
int validate_dw_state_for_dump(struct pxm_bdev *bd);
/* Returns once every request the device took has ended. */
void wait_for_pending(struct pxm_bdev *bd);

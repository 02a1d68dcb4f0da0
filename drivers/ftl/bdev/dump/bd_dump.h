/* The block device's side of the map dump: the dense tree's data nodes
 * written as ordinary blocks into the map region at a clean stop and read
 * back at the next attach, through the block device's own request entry;
 * and the loader that reads one data node on demand. */
#pragma once

#include "ftl/bdev/bd_path.h"
#include "kplat/lock.h"

#define PG_IO_NBUF 192u
#define PG_IO_WAIT_TICKS 10000

/* map-dump states this side reads or sets */
#define PG_ST_LOADED 0x1u
#define PG_ST_DUMPED 0x2u
#define PG_ST_SKIP 0x4u
#define PG_ST_DATA_READ 0x8u
#define PG_ST_DUMPING 0x20u

/* One request of the dump: a data node, or its two blocks with attributes. */
struct pg_io {
    struct bio bio;
    struct bio_vec vec[2];
    struct pg_io_state *st;
};

struct pg_io_state {
    void *bufs[PG_IO_NBUF];
    u32 buf_size;
    u32 nbufs;
    wait_queue_head_t wq;
    spinlock_t lock;
    s32 free_idx;                   /* top of the free stack, -1 when empty */
    struct pg_io *free[PG_IO_NBUF];
    struct pg_io ios[PG_IO_NBUF];
    std::atomic<u32> io_err;        /* first failed completion's status */
    std::atomic<u32> commit_err;
    struct semaphore sem;           /* one on-demand load at a time */
};

/* Dump requests sent since the module came up. */
extern std::atomic<u32> pg_io_sent;

int bdev_dump_init(struct pxm_bdev *bd, u32 buf_size);
void bdev_dump_deinit(struct pxm_bdev *bd);
void bdev_dump_data_nodes(struct pxm_bdev *bd);
int bdev_read_data_nodes(struct pxm_bdev *bd, u32 arg);
/* Reads data node idx into the caller's buffers (*values, and *attrs with
 * attribute words) while the loads are serialised; both null on failure. */
void get_node(struct pxm_bdev *bd, u32 **values, u32 **attrs, u32 idx, u32 size);
void pg_notify_commit_error(struct pxm_bdev *bd, u32 err);
void pg_endio(struct bio *bio, u32 done, int status);
int l0_node_send_io(struct pxm_bdev *bd, void **bufs, u32 count, u32 size, u64 off, u32 write);
void l0_nodes_io_done(struct pg_io_state *st);

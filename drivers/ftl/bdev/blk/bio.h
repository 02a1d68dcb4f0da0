/* The block request record: what the host's requests and the FTL's own
 * (map dump, application data) carry into the request entry. Apart from
 * the rest of the block layer, so that the FTL-side users need nothing
 * else of the front end. */
#pragma once

#include <atomic>
#include <cstring>

#include "kplat/mem.h"
#include "kplat/types.h"

struct block_device;
struct request_queue;

struct bio_vec {
    u64 addr;
    u32 len;
    u32 spare;
};

#define BIO_UPTODATE 0x1ull
#define BIO_FTL_INTERNAL (1ull << 16)
#define BIO_VMAPPED (1ull << 17)
#define BIO_RW_WRITE 0x1ull
#define BIO_RW_BARRIER 0x4ull

struct bio {
    u64 bi_sector;
    struct bio *bi_next;
    struct block_device *bi_bdev;
    u64 bi_flags;
    u64 bi_rw;
    u16 bi_vcnt;
    u16 bi_max_vecs;
    u32 bi_size;
    struct bio_vec *bi_io_vec;
    struct bio_vec *bi_cur_vec;
    struct bio_vec *bi_ma_vec;
    struct bio_vec *bi_ma_cur_vec;
    u32 bi_sg;
    void *bi_sg_arr[2];
    void (*bi_end_io)(struct bio *bio, u32 done, int err);
    std::atomic<u32> bi_cnt;
    void *bi_private;
    void (*bi_destructor)(struct bio *bio);
};

static inline void bio_init(struct bio *bio)
{
    memset((void *)bio, 0, sizeof(*bio));
    bio->bi_flags = BIO_UPTODATE;
    bio->bi_cnt.store(1);
}

/* A request record with room for nvecs elements the caller provides. */
struct bio *bio_alloc(gfp_t flags, u32 nvecs);
void bio_put(struct bio *bio);

static inline void bio_endio(struct bio *bio, u32 done, int err)
{
    if (err)
        bio->bi_flags &= ~BIO_UPTODATE;
    if (bio->bi_end_io)
        bio->bi_end_io(bio, done, err);
}

/* The entry of the FTL's own requests: counted in flight until their end;
 * always 0, a refusal ends the request through its completion. */
int pxm_bdev_make_request(struct request_queue *q, struct bio *bio);

/* Checks the submission runs on what the FTL put into a request, where a
 * zone offset lives physically, and the FTL's DPP buffer pools. */
#pragma once

#include <atomic>

#include "ndm/ndm_api.h"
#include "lib/sch_queue.h"

#define DPP_POOL_NAME_LEN 10

/* A DPP buffer; the FTL holds it by its dmadesc. */
struct dppbuf_desc {
    struct dmadesc d;
    std::atomic<u32> refcnt;
    u32 index;
    u32 pool_id;
};

struct ndm_dpp_pool {
    char name[DPP_POOL_NAME_LEN + 1];
    struct dppbuf_desc *bufs;
    struct spscq freeq;             /* a buffer is free exactly while queued here */
    s32 count;
    u32 allocated;
    u32 wait;
    spinlock_t lock;
    wait_queue_head_t wq;
    u64 allocs;
    u64 frees;
    u64 alloc_fails;
    u64 waited_allocs;
};

int validate_iounit_skip_slice_mask(struct ndm_zone *zone, struct iounit *iou);
/* Counts the unit's iodescs into *iodescs_used, freezing the card before it
 * reads one beyond the request's max_iodescs or a buffer outside its
 * mapping. */
void validate_iodescs(struct zio *zio, struct iounit *iou, u32 *iodescs_used);

/* Where a zone offset of DU du lives: per plane its slice and channel, and
 * the column's slot and two further numbers from its column record. */
void ndm_get_offset_info(struct ndm_zone *zone, u64 offset, u32 du, u32 slice[2], u32 chan[2], u32 *slot,
                         u32 *col_a, u32 *col_b);

int ndm_allocate_dppbuf_pool(struct ndm_zone *zone, const char *name, s32 count, s32 pool_id, u32 wait);
void ndm_free_dppbuf_pool(struct ndm_zone *zone, s32 pool_id);
/* 0 or -ENOMEM (a pool that does not wait). A waiting pool sleeps until n
 * are free and refuses n outside 1..count with -EINVAL. */
int ndm_get_multiple_dma_buffer(struct ndm_zone *zone, struct dppbuf_desc **out, s32 pool_id, s32 n);
int ndm_get_dma_buffer(struct ndm_zone *zone, struct dppbuf_desc **out, s32 pool_id);
void ndm_free_multiple_dma_buffer(struct ndm_zone *zone, struct dppbuf_desc **bufs, s32 pool_id, s32 n);
void ndm_free_dma_buffer(struct ndm_zone *zone, struct dppbuf_desc *buf, s32 pool_id);

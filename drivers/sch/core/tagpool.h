/* Tag pools: a run of at most 56 consecutive mtags, with a byte per mtag
 * (1 = free) so that the command-issue code finds a free one eight at a time by
 * testing 64-bit words. */
#pragma once

#include "kplat/kernel.h"
#include "lib/mp_ctr.h"

#define TAGPOOL_MAX_MTAGS 56
#define TAGPOOL_MAP_WORDS (TAGPOOL_MAX_MTAGS / 8)
#define TAGPOOL_BITMAP_WORDS ((TAGPOOL_MAX_MTAGS + 63) / 64)

struct tagpool_stat_ctrs {
    struct mp_ctr frees;
    u64 allocs;
    u64 alloc_fails;
};

struct tagpool {
    u16 first_mtag;
    u16 count;
    u32 words;                              /* (count + 7) / 8 */
    /* Byte i (little-endian within the words) is mtag first_mtag + i; bytes
     * from count on stay 0 so a word scan never finds them. */
    u64 free_map[TAGPOOL_MAP_WORDS];
    struct tagpool_stat_ctrs *stat;
};

struct tagpool_stat {
    u64 allocs;
    u64 frees;
    u64 alloc_fails;
    u64 free_bitmap[TAGPOOL_BITMAP_WORDS];
    u32 bitmap_words;
    u16 first_mtag;
    u16 count;
};

/* 0, -EINVAL above TAGPOOL_MAX_MTAGS, or -ENOMEM. */
int tagpool_init(struct tagpool *pool, u16 first_mtag, u32 count);
void tagpool_cleanup(struct tagpool *pool);
u16 tagpool_get_mtag(struct tagpool *pool);

int tagpool_init_stat(struct tagpool *pool);
void tagpool_reset_stat(struct tagpool *pool);
void tagpool_cleanup_stat(struct tagpool *pool);
void tagpool_get_stat(struct tagpool *pool, struct tagpool_stat *st);

/* The controller hardware abstraction's state, a third-generation block of
 * the card record. */
#pragma once

#include "kplat/kernel.h"
#include "kplat/lock.h"

#define DBH_CHUNKS 64
#define DBH_POOL_BLOCKS 3
#define DBH_POOL_WORDS 2

/* How far an aligned region was moved: pad extra bytes allocated, the
 * addresses moved forward by shift. */
struct dbh_align {
    u32 pad;
    u32 shift;
};

struct dbh_mempool {
    void *host[DBH_POOL_BLOCKS];
    dma_addr_t dma[DBH_POOL_BLOCKS];
    u64 free_map[DBH_POOL_WORDS];       /* 1 = free */
    spinlock_t lock;
};

struct dbh_hal {
    struct dbh_mempool pool;
    dma_addr_t chunk_dma[DBH_CHUNKS];
    void *chunk_host[DBH_CHUNKS];
    void *aq_alloc, *aq_host;
    dma_addr_t aq_dma;
    void *eq_host;
    dma_addr_t eq_dma;
    struct dbh_align chunk_align[DBH_CHUNKS], eq_align, aq_align, pool_align[DBH_POOL_BLOCKS];
    /* Streaming mappings made and undone through dbh_get/put_dma_addr. */
    atomic64_t maps, unmaps;
};

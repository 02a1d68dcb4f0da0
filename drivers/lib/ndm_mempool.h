/* Pools of fixed-size objects over the base module's reserve pools: a
 * minimum kept in reserve, an optional maximum out at once, takes of one
 * object or of a batch, and a rule that keeps batch takers from starving
 * each other. Each pool is shown as a register file named after it. */
#pragma once

#include "kplat/kernel.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/vreg.h"

#define NDM_MEMPOOL_NO_MAX 0xffffffffu
#define NDM_MEMPOOL_PRIV_SIZE 56
/* Pool flags: set while a batch taker that failed retries. */
#define NDM_MEMPOOL_SERIALISE 0

struct pxmdebug_ctrl;

struct ndm_mempool {
    struct nemi_cache *cache;
    struct nemi_mempool *rsv;
    wait_queue_head_t wq;           /* takers waiting under a maximum */
    u32 obj_size;
    u32 min;
    u32 max;                        /* NDM_MEMPOOL_NO_MAX: none */
    atomic_t out;                   /* counted only under a maximum */
    atomic_t waiters;
    unsigned long flags;
    struct semaphore batch_lock;
    struct vreg reg;
    int *freeze;
    struct pxmdebug_ctrl *ctrl;
};

ZTC_EXPORT int ndm_mempool_create(struct pxmdebug_ctrl *ctrl, const char *name, u32 obj_size, u32 align, int min,
                                  u32 max, struct ndm_mempool **out, int *freeze);
ZTC_EXPORT void ndm_mempool_destroy(struct ndm_mempool *pool);
/* nowait: bit 0 set, wait neither for admission nor for an object (the
 * batch lock of a retrying batch taker is still waited for). */
ZTC_EXPORT void *ndm_mempool_alloc(struct ndm_mempool *pool, int nowait);
ZTC_EXPORT void ndm_mempool_free(struct ndm_mempool *pool, void *obj);
/* All n or none. */
ZTC_EXPORT int ndm_mempool_multi_alloc(struct ndm_mempool *pool, u32 n, int nowait, void **objs);
ZTC_EXPORT void ndm_mempool_multi_free(struct ndm_mempool *pool, u32 n, void **objs);

int ndm_mem_pool_seq_show(struct seq_file *s, struct vreg *r, s64 *pos);
int ndm_mem_pool_seq_write(struct vreg *r, u64 val, const char *buf, size_t len);

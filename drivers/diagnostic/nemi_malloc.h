/* Memory beyond the module heaps: zeroed page runs from the base module's
 * pool, object caches over the host slab, and reserve pools whose
 * allocations can wait for a free object. */
#pragma once

#include "kplat/kernel.h"

#define NEMI_CACHE_MAGIC 0x121cac3e
#define NEMI_CACHE_ALIGN 64
#define NEMI_SHARED_CACHE_FACTOR 48

struct nemi_cache;
typedef void (*nemi_cache_ctor_t)(void *obj, struct nemi_cache *cache, unsigned long flags);
typedef void (*nemi_cache_dtor_t)(void *obj, struct nemi_cache *cache, unsigned long flags);

struct nemi_cache {
    u32 magic;
    vmk_SlabID slab;
    vmk_Name name;
    int min_obj;
    int max_obj;                    /* -1: unbounded */
    nemi_cache_ctor_t constructor;
    nemi_cache_dtor_t destructor;
    vmk_ModuleID module;
    struct list_head link;
    int refcount;
    u32 obj_size;
};

struct nemi_mempool {
    int min_nr;
    /* Objects still to be had under the cache's maximum, minus one: -1 means
     * none is left (or the cache is unbounded). */
    atomic_t cu_nr;
    struct nemi_cache *cache;
    wait_queue_head_t wq;
    vmk_ModuleID module;
};

ZTC_EXPORT void *nemi_alloc_vmkp(size_t size);
ZTC_EXPORT void nemi_free_vmkp(void *buf, size_t size);

ZTC_EXPORT struct nemi_cache *nemi_cache_create_vmkslab(const char *name, u32 size, u32 align,
                                                        nemi_cache_ctor_t ctor, nemi_cache_dtor_t dtor,
                                                        int min_obj, int max_obj, int shared);
ZTC_EXPORT int nemi_cache_destroy_vmkslab(struct nemi_cache *cache, int shared);
ZTC_EXPORT void *nemi_cache_alloc_vmkslab(struct nemi_cache *cache, gfp_t flags);
ZTC_EXPORT void nemi_cache_free_vmkslab(struct nemi_cache *cache, void *obj);

ZTC_EXPORT struct nemi_mempool *nemi_mempool_create_vmkslab_pool(int min_nr, struct nemi_cache *cache);
ZTC_EXPORT void *nemi_mempool_alloc(struct nemi_mempool *pool, gfp_t flags);
ZTC_EXPORT void nemi_mempool_free(void *obj, struct nemi_mempool *pool);
ZTC_EXPORT void nemi_mempool_destroy(struct nemi_mempool *pool);

/* Inside the base module only: set up and torn down by "ztcdebug". */
int nemi_malloc_setup(void);
void nemi_malloc_teardown(void);
int nemi_malloc_setup_vmkp(void);
void nemi_malloc_teardown_vmkp(void);
extern vmk_MemPool nemi_pool;
extern int nemi_pool_created;

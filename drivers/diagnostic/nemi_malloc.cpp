/* The base module's memory services: the page pool, object caches and
 * reserve pools. */
#include "diagnostic/nemi_malloc.h"

#include "diagnostic/pxmdebug.h"

vmk_MemPool nemi_pool;
int nemi_pool_created;

static LIST_HEAD(nemi_vmk_slab_list);
static DEFINE_SEMAPHORE(nemi_vmk_slab_list_sem);
static unsigned long cleanup;

/* ---- Page pool ------------------------------------------------------------- */

int nemi_malloc_setup_vmkp(void)
{
    VMK_ReturnStatus st = vmk_MemPoolCreate("ztcMemPool", &nemi_pool);
    if (st != VMK_OK) {
        PXM_ERR(nullptr, "nemi_malloc: Failed to create ztc Mem Pool ret %d msg %s\n", st, vmk_StatusToString(st));
        return -ENOMEM;
    }
    nemi_pool_created = 1;
    return 0;
}

void nemi_malloc_teardown_vmkp(void)
{
    VMK_ReturnStatus st = vmk_MemPoolDestroy(nemi_pool);
    if (st != VMK_OK)
        PXM_ERR(nullptr, "nemi_malloc: Failed to destroy the name of ztc Mem Pool ret %d msg %s\n", st,
                vmk_StatusToString(st));
    nemi_pool = nullptr;
    nemi_pool_created = 0;
}

int nemi_malloc_setup(void)
{
    int rc = nemi_malloc_setup_vmkp();
    if (rc)
        return rc;
    INIT_LIST_HEAD(&nemi_vmk_slab_list);
    sema_init(&nemi_vmk_slab_list_sem, 1);
    set_bit(0, &cleanup);
    return 0;
}

void nemi_malloc_teardown(void)
{
    if (!list_empty(&nemi_vmk_slab_list))
        PXM_ERR(nullptr, "nemi_vmk_slab_list is not empty, clean didnt happen\n");
    if (test_bit(0, &cleanup))
        nemi_malloc_teardown_vmkp();
    cleanup = 0;
}

/* Zero bytes still take a page, so that the free (which returns at least
 * one) gives back exactly what was taken. */
static u64 nemi_vmkp_pages(size_t size)
{
    u64 pages = ((u64)size + PAGE_SIZE - 1) / PAGE_SIZE;
    return pages ? pages : 1;
}

void *nemi_alloc_vmkp(size_t size)
{
    u64 pages = nemi_vmkp_pages(size);
    vmk_MA ma;
    vmk_VA va;

    if (pages > UINT32_MAX)
        return nullptr;
    if (vmk_MemPoolAlloc(nemi_pool, (u32)pages, &ma) != VMK_OK)
        return nullptr;
    VMK_ReturnStatus st = vmk_MA2VA(ma, pages * PAGE_SIZE, &va);
    if (st != VMK_OK) {
        PXM_ERR(nullptr, "nemi_malloc: Can't convert allocated addr to virtual (vmk_MA2VA failed), ret %d, msg %s\n",
                st, vmk_StatusToString(st));
        vmk_MemPoolFree(nemi_pool, ma, (u32)pages);
        return nullptr;
    }
    /* The pool hands out every run zero-filled from fresh pages: clearing it
     * again would make each page resident, and the large tables (map nodes,
     * bitmaps, caches) must cost nothing until they are used. */
    return (void *)va;
}

void nemi_free_vmkp(void *buf, size_t size)
{
    u64 pages = nemi_vmkp_pages(size);
    vmk_MA ma;

    VMK_ReturnStatus st = vmk_VA2MA((vmk_VA)buf, pages * PAGE_SIZE, &ma);
    if (st != VMK_OK) {
        PXM_ERR(nullptr, "nemi_malloc: Can't convert VA to MA ret %d, msg %s\n", st, vmk_StatusToString(st));
        return;
    }
    st = vmk_MemPoolFree(nemi_pool, ma, (u32)pages);
    if (st != VMK_OK)
        PXM_ERR(nullptr, "nemi_malloc: Can't free from mempool (vmk_MemPoolFree failed), ret %d, msg %s\n", st,
                vmk_StatusToString(st));
}

/* ---- Object caches --------------------------------------------------------- */

/* The user's functions run as the module that made the cache. */
static VMK_ReturnStatus nemi_cache_ctor_wrap(void *obj, u32 size, void *arg, int flags)
{
    struct nemi_cache *c = (struct nemi_cache *)arg;
    vmk_ModuleID prev = vmk_ModuleGetCurrentID();

    (void)size;
    (void)flags;
    vmk_ModuleSetCurrentID(c->module);
    c->constructor(obj, c, 0);
    vmk_ModuleSetCurrentID(prev);
    return VMK_OK;
}

static void nemi_cache_dtor_wrap(void *obj, u32 size, void *arg)
{
    struct nemi_cache *c = (struct nemi_cache *)arg;
    vmk_ModuleID prev = vmk_ModuleGetCurrentID();

    (void)size;
    vmk_ModuleSetCurrentID(c->module);
    c->destructor(obj, c, 0);
    vmk_ModuleSetCurrentID(prev);
}

static struct nemi_cache *nemi_cache_make(const char *name, u32 size, nemi_cache_ctor_t ctor,
                                          nemi_cache_dtor_t dtor, int min_obj, int max_obj, int shared)
{
    struct nemi_cache *c = (struct nemi_cache *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return nullptr;
    c->constructor = ctor;
    c->destructor = dtor;
    c->module = vmk_ModuleGetCurrentID();
    if (vmk_NameInitialize(&c->name, name) != VMK_OK) {
        kfree(c);
        return nullptr;
    }

    struct vmk_SlabProps props = {};
    props.name = name;
    props.objSize = size;
    props.alignment = NEMI_CACHE_ALIGN;
    props.minObj = shared ? min_obj * NEMI_SHARED_CACHE_FACTOR : min_obj;
    props.maxObj = shared && max_obj != VMK_SLAB_UNLIMITED ? max_obj * NEMI_SHARED_CACHE_FACTOR : max_obj;
    props.memPool = nemi_pool;
    props.ctor = ctor ? nemi_cache_ctor_wrap : nullptr;
    props.dtor = dtor ? nemi_cache_dtor_wrap : nullptr;
    props.ctorArg = c;
    if (vmk_SlabCreate(&props, &c->slab) != VMK_OK) {
        kfree(c);
        return nullptr;
    }

    c->magic = NEMI_CACHE_MAGIC;
    c->min_obj = min_obj;
    c->max_obj = max_obj;
    c->obj_size = size;
    c->refcount = 1;
    INIT_LIST_HEAD(&c->link);
    return c;
}

struct nemi_cache *nemi_cache_create_vmkslab(const char *name, u32 size, u32 align, nemi_cache_ctor_t ctor,
                                             nemi_cache_dtor_t dtor, int min_obj, int max_obj, int shared)
{
    struct nemi_cache *c;

    (void)align;
    if (!shared)
        return nemi_cache_make(name, size, ctor, dtor, min_obj, max_obj, 0);

    /* Held across the creation, so two users of one size get one cache. */
    down(&nemi_vmk_slab_list_sem);
    list_for_each_entry(c, &nemi_vmk_slab_list, link) {
        if (c->obj_size == size) {
            PXM_ASSERT(c->refcount != 0);
            c->refcount++;
            up(&nemi_vmk_slab_list_sem);
            return c;
        }
    }
    c = nemi_cache_make(name, size, ctor, dtor, min_obj, max_obj, 1);
    if (c)
        list_add_tail(&c->link, &nemi_vmk_slab_list);
    up(&nemi_vmk_slab_list_sem);
    return c;
}

static void nemi_cache_free_record(struct nemi_cache *c)
{
    c->magic = 0;
    vmk_SlabDestroy(c->slab);
    kfree(c);
}

int nemi_cache_destroy_vmkslab(struct nemi_cache *cache, int shared)
{
    PXM_ASSERT(cache->refcount != 0);
    if (!shared) {
        PXM_ASSERT(cache->refcount == 1);
        nemi_cache_free_record(cache);
        return 0;
    }
    down(&nemi_vmk_slab_list_sem);
    if (cache->refcount-- == 1) {
        list_del(&cache->link);
        nemi_cache_free_record(cache);
    }
    up(&nemi_vmk_slab_list_sem);
    return 0;
}

void *nemi_cache_alloc_vmkslab(struct nemi_cache *cache, gfp_t flags)
{
    if (flags & __GFP_WAIT)
        return vmk_SlabAllocWithTimeout(cache->slab, VMK_TIMEOUT_UNLIMITED_MS);
    return vmk_SlabAlloc(cache->slab);
}

void nemi_cache_free_vmkslab(struct nemi_cache *cache, void *obj)
{
    vmk_SlabFree(cache->slab, obj);
}

/* ---- Reserve pools --------------------------------------------------------- */

#define NEMI_MEMPOOL_SLEEP 300          /* jiffies: 3 s */
#define NEMI_MEMPOOL_SLEEPS_PER_REPORT 10
#define NEMI_MEMPOOL_REPORTS 6          /* 3 minutes in all */
#define NEMI_MEMPOOL_RETRY_SECS 10

struct nemi_mempool *nemi_mempool_create_vmkslab_pool(int min_nr, struct nemi_cache *cache)
{
    struct nemi_mempool *pool = (struct nemi_mempool *)kzalloc(sizeof(*pool), GFP_KERNEL);
    if (!pool)
        return nullptr;
    pool->min_nr = min_nr;
    atomic_set(&pool->cu_nr, cache->max_obj - 1);
    pool->cache = cache;
    init_waitqueue_head(&pool->wq);
    pool->module = vmk_ModuleGetCurrentID();
    return pool;
}

void *nemi_mempool_alloc(struct nemi_mempool *pool, gfp_t flags)
{
    struct nemi_cache *c = pool->cache;
    bool bounded = c->max_obj != VMK_SLAB_UNLIMITED;
    unsigned long start = jiffies;
    int sleeps = 0, reports = 0;

    for (;;) {
        void *obj = nemi_cache_alloc_vmkslab(c, flags & ~(__GFP_WAIT | __GFP_IO));
        if (obj) {
            if (bounded)
                atomic_dec(&pool->cu_nr);
            return obj;
        }
        if (!(flags & __GFP_WAIT))
            return nullptr;
        if (!bounded)
            atomic_set(&pool->cu_nr, -1);

        if (atomic_read(&pool->cu_nr) == -1) {
            /* The condition catches a free between the failed try and the
             * sleep; frees wake one sleeper at a time. */
            wait_event_exclusive_timeout(pool->wq, atomic_read(&pool->cu_nr) != -1, NEMI_MEMPOOL_SLEEP);
            if (++sleeps % NEMI_MEMPOOL_SLEEPS_PER_REPORT == 0) {
                PXM_ERR(nullptr, "nemi_malloc : nemi_mempool_alloc failed slept for %d sec for slab %s\n",
                        NEMI_MEMPOOL_SLEEP * NEMI_MEMPOOL_SLEEPS_PER_REPORT / HZ, vmk_NameToString(&c->name));
                if (++reports == NEMI_MEMPOOL_REPORTS)
                    return nullptr;
            }
        } else {
            if (time_after_eq(jiffies, start + NEMI_MEMPOOL_RETRY_SECS * HZ)) {
                PXM_ERR(nullptr, "nemi_malloc : nemi_mempool_alloc failed tried for %d sec for slab %s\n",
                        NEMI_MEMPOOL_RETRY_SECS, vmk_NameToString(&c->name));
                return nullptr;
            }
            yield();
        }
    }
}

void nemi_mempool_free(void *obj, struct nemi_mempool *pool)
{
    if (atomic_inc_return(&pool->cu_nr) == 0 || pool->cache->min_obj == 0)
        wake_up(&pool->wq);
    nemi_cache_free_vmkslab(pool->cache, obj);
}

void nemi_mempool_destroy(struct nemi_mempool *pool)
{
    struct nemi_cache *c = pool->cache;
    int cu_nr = atomic_read(&pool->cu_nr);

    if (c->max_obj != VMK_SLAB_UNLIMITED && cu_nr + 1 != c->max_obj)
        PXM_ERR(nullptr,
                "nemi_malloc: Unrelease objects at destruction of pool(%p) cu_nr(%d) min_nr(%d) slab(%s) "
                "s_min_obj(%d) s_max_obj(%d)\n",
                (void *)pool, cu_nr, pool->min_nr, vmk_NameToString(&c->name), c->min_obj, c->max_obj);
    kfree(pool);
}

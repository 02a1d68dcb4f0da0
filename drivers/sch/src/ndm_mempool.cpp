/* The scheduler's object pools, also carried by the base module for the
 * pools of its command-I/O registry. Only pools without a maximum exist so
 * far: they count nothing and never wait for admission. */
#include "sch/src/ndm_mempool.h"

#include "diagnostic/pxmdebug.h"

/* The reserve pool's take flags. */
#define NDM_MEMPOOL_GFP_WAIT __GFP_WAIT
#define NDM_MEMPOOL_GFP_NOWAIT 0x200u

int ndm_mempool_create(struct pxmdebug_ctrl *ctrl, const char *name, u32 obj_size, u32 align, int min, u32 max,
                       struct ndm_mempool **out, int *freeze)
{
    *out = nullptr;
    if (min < 1)
        return -EINVAL;
    if (max != NDM_MEMPOOL_NO_MAX) {
        if (max < 1 || (u32)min > max)
            return -EINVAL;
        /* Admission, waiters and the over-return freeze are not here yet. */
        return -EINVAL;
    }

    struct ndm_mempool *pool = (struct ndm_mempool *)kzalloc(sizeof(*pool), GFP_KERNEL);
    if (!pool)
        return -ENOMEM;
    pool->cache = nemi_cache_create_vmkslab(name, obj_size, align, nullptr, nullptr, min, VMK_SLAB_UNLIMITED, 0);
    if (!pool->cache) {
        kfree(pool);
        return -ENOMEM;
    }
    pool->rsv = nemi_mempool_create_vmkslab_pool(min, pool->cache);
    if (!pool->rsv) {
        nemi_cache_destroy_vmkslab(pool->cache, 0);
        kfree(pool);
        return -ENOMEM;
    }
    int rc = init_reg_single2(NDM_MEMPOOL_PRIV_SIZE, &pool->reg, name, 0,
                              VREG_MULTIPART | VREG_OWNER | VREG_PRIVBUF | VREG_WRITABLE | VREG_READABLE, ctrl,
                              pool);
    if (rc) {
        nemi_mempool_destroy(pool->rsv);
        nemi_cache_destroy_vmkslab(pool->cache, 0);
        kfree(pool);
        return rc;
    }
    pool->reg.seq_show = ndm_mem_pool_seq_show;
    pool->reg.write = ndm_mem_pool_seq_write;

    init_waitqueue_head(&pool->wq);
    pool->obj_size = obj_size;
    pool->min = (u32)min;
    pool->max = max;
    atomic_set(&pool->out, 0);
    atomic_set(&pool->waiters, 0);
    pool->flags = 0;
    sema_init(&pool->batch_lock, 1);
    pool->freeze = freeze;
    pool->ctrl = ctrl;
    *out = pool;
    return 0;
}

void ndm_mempool_destroy(struct ndm_mempool *pool)
{
    if (!pool)
        return;
    cleanup_some_registers2(&pool->reg, 1);
    nemi_mempool_destroy(pool->rsv);
    nemi_cache_destroy_vmkslab(pool->cache, 0);
    kfree(pool);
}

void *ndm_mempool_alloc(struct ndm_mempool *pool, int nowait)
{
    bool locked = false;

    /* Behind a batch taker that is retrying, so it gets its whole batch. */
    if (test_bit(NDM_MEMPOOL_SERIALISE, &pool->flags)) {
        down(&pool->batch_lock);
        locked = true;
    }
    void *obj = nemi_mempool_alloc(pool->rsv, (nowait & 1) ? NDM_MEMPOOL_GFP_NOWAIT : NDM_MEMPOOL_GFP_WAIT);
    if (locked)
        up(&pool->batch_lock);
    return obj;
}

void ndm_mempool_free(struct ndm_mempool *pool, void *obj)
{
    nemi_mempool_free(obj, pool->rsv);
}

int ndm_mempool_multi_alloc(struct ndm_mempool *pool, u32 n, int nowait, void **objs)
{
    bool locked = false, set_here = false;
    int rc;

    /* More than the reserve guarantees could wait for good. */
    if (n > pool->min)
        return -EINVAL;

    for (;;) {
        gfp_t gfp = NDM_MEMPOOL_GFP_NOWAIT;
        if (test_bit(NDM_MEMPOOL_SERIALISE, &pool->flags)) {
            if (!locked) {
                down(&pool->batch_lock);
                locked = true;
            }
            if (!(nowait & 1))
                gfp = NDM_MEMPOOL_GFP_WAIT;
        }
        u32 got = 0;
        while (got < n && (objs[got] = nemi_mempool_alloc(pool->rsv, gfp)))
            got++;
        if (got == n) {
            rc = 0;
            break;
        }
        /* None kept: two takers each holding part of a batch would starve
         * each other. */
        while (got--) {
            nemi_mempool_free(objs[got], pool->rsv);
            objs[got] = nullptr;
        }
        if (locked || (nowait & 1)) {
            rc = -ENOMEM;
            break;
        }
        if (!test_and_set_bit(NDM_MEMPOOL_SERIALISE, &pool->flags))
            set_here = true;
    }
    if (set_here)
        clear_bit(NDM_MEMPOOL_SERIALISE, &pool->flags);
    if (locked)
        up(&pool->batch_lock);
    return rc;
}

void ndm_mempool_multi_free(struct ndm_mempool *pool, u32 n, void **objs)
{
    for (u32 i = 0; i < n; i++)
        nemi_mempool_free(objs[i], pool->rsv);
}

int ndm_mem_pool_seq_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    (void)s;
    (void)r;
    *pos = -1;
    return 0;
}

int ndm_mem_pool_seq_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)val;
    (void)buf;
    memset((void *)(uintptr_t)r->value, 0, NDM_MEMPOOL_PRIV_SIZE);
    return (int)len;
}

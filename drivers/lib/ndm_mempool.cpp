/* The scheduler's object pools, also carried by the base module for the
 * pools of its command-I/O registry. A pool with a maximum admits takers
 * lock-free on `out`; a pool without one counts nothing and never waits. */
#include "lib/ndm_mempool.h"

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
    }

    struct ndm_mempool *pool = (struct ndm_mempool *)kzalloc(sizeof(*pool), GFP_KERNEL);
    if (!pool)
        return -ENOMEM;
    pool->cache = nemi_cache_create_vmkslab(name, obj_size, align, nullptr, nullptr, min,
                                            max == NDM_MEMPOOL_NO_MAX ? VMK_SLAB_UNLIMITED : (int)max, 0);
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

static bool ndm_mempool_bounded(const struct ndm_mempool *pool)
{
    return pool->max != NDM_MEMPOOL_NO_MAX;
}

static void ndm_mempool_wake(struct ndm_mempool *pool, u32 n)
{
    if (atomic_read(&pool->waiters) > 0)
        wake_up_nr(&pool->wq, (int)n);
}

static bool ndm_mempool_fits(struct ndm_mempool *pool, u32 n)
{
    return (u64)(u32)atomic_read(&pool->out) + n <= pool->max;
}

/* Only for a pool with a maximum. No lock: a taker that overshoots backs its
 * count out again, and a sleeper rechecks `out` after queueing, so a return
 * that saw no waiter cannot leave it asleep. */
static int ndm_mempool_admit(struct ndm_mempool *pool, u32 n, int nowait)
{
    for (;;) {
        if ((u64)(u32)atomic_add_return((int)n, &pool->out) <= pool->max)
            return 0;
        atomic_sub((int)n, &pool->out);
        /* A waiter for fewer objects may fit where this taker did not. */
        ndm_mempool_wake(pool, n);
        if (nowait & 1)
            return -ENOMEM;
        atomic_inc(&pool->waiters);
        wait_event_exclusive_timeout(pool->wq, ndm_mempool_fits(pool, n), MAX_SCHEDULE_TIMEOUT);
        atomic_dec(&pool->waiters);
    }
}

/* Returns objects nobody took out: counting cannot go on, so the pool
 * freezes instead. */
static void ndm_mempool_put(struct ndm_mempool *pool, u32 n, void **objs, bool single)
{
    bool bounded = ndm_mempool_bounded(pool);

    if (bounded) {
        u32 out = (u32)atomic_read(&pool->out);
        if (out < n) {
            if (pool->freeze)
                __atomic_store_n(pool->freeze, 1, __ATOMIC_RELEASE);
            if (single)
                pxmdebug_freeze(pool->ctrl, 0, " No objs in mempool");
            pxmdebug_freeze(pool->ctrl, 0, "cannot free %d objs,only %d objs available", (int)n, (int)out);
        }
    }
    for (u32 i = 0; i < n; i++)
        nemi_mempool_free(objs[i], pool->rsv);
    if (bounded) {
        atomic_sub((int)n, &pool->out);
        ndm_mempool_wake(pool, n);
    }
}

void *ndm_mempool_alloc(struct ndm_mempool *pool, int nowait)
{
    bool bounded = ndm_mempool_bounded(pool);
    bool locked = false;

    if (bounded && ndm_mempool_admit(pool, 1, nowait))
        return nullptr;
    /* Behind a batch taker that is retrying, so it gets its whole batch. */
    if (test_bit(NDM_MEMPOOL_SERIALISE, &pool->flags)) {
        down(&pool->batch_lock);
        locked = true;
    }
    void *obj = nemi_mempool_alloc(pool->rsv, (nowait & 1) ? NDM_MEMPOOL_GFP_NOWAIT : NDM_MEMPOOL_GFP_WAIT);
    if (locked)
        up(&pool->batch_lock);
    if (!obj && bounded) {
        atomic_dec(&pool->out);
        ndm_mempool_wake(pool, 1);
    }
    return obj;
}

void ndm_mempool_free(struct ndm_mempool *pool, void *obj)
{
    ndm_mempool_put(pool, 1, &obj, true);
}

int ndm_mempool_multi_alloc(struct ndm_mempool *pool, u32 n, int nowait, void **objs)
{
    bool bounded = ndm_mempool_bounded(pool);
    bool locked = false, set_here = false;
    int rc;

    /* More than the reserve guarantees could wait for good. */
    if (n > pool->min)
        return -EINVAL;
    if (bounded && ndm_mempool_admit(pool, n, nowait))
        return -ENOMEM;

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
    if (rc && bounded) {
        atomic_sub((int)n, &pool->out);
        ndm_mempool_wake(pool, n);
    }
    return rc;
}

void ndm_mempool_multi_free(struct ndm_mempool *pool, u32 n, void **objs)
{
    ndm_mempool_put(pool, n, objs, false);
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

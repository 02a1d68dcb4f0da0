/* Object pools without a maximum, and the request pools of the registry
 * built on them. */
#include "cio/ztc_cio.h"
#include "diag_test.h"
#include "lib/ndm_mempool.h"

namespace {

class Mempool : public DebugServices {
protected:
    // A test that destroys its pool itself must set pool back to nullptr, or this teardown would
    // destroy it a second time. The pool goes before the base class ends the debug service,
    // because the pool's register is still on that service's list.
    void TearDown() override
    {
        ndm_mempool_destroy(pool);
        DebugServices::TearDown();
    }

    // True when a register of exactly this name is on the debug service's list. The walk holds
    // reg_sem, and a match does not return early, so the one up() below is reached on every path.
    bool listed(const char *name)
    {
        struct vreg *r;
        bool found = false;
        down(&pxm_st.debug->reg_sem);
        list_for_each_entry(r, &pxm_st.debug->reg_list, link)
            found |= !strcmp(r->name, name);
        up(&pxm_st.debug->reg_sem);
        return found;
    }

    /* The nth take from the pool's slab from now fails, once. */
    void fail_slab_take(unsigned long nth)
    {
        // The rule names the slab "objs", so it only bites for a pool created under that name.
        plat_fail_add({PLAT_FAIL_SLAB_ALLOC, nth, 0, "objs", 1});
    }

    /* Polls in real time until a taker sleeps on the batch lock. */
    bool waits_on_batch_lock()
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // The batch lock is a semaphore whose own spinlock guards wait_list, so the look at
            // the list takes that spinlock and never the semaphore itself, which the test is
            // holding at that time.
            spin_lock(&pool->batch_lock.lock);
            bool waiting = !list_empty(&pool->batch_lock.wait_list);
            spin_unlock(&pool->batch_lock.lock);
            if (waiting)
                return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::yield();
        }
    }

    struct ndm_mempool *pool = nullptr;
    int freeze = 0;
};

TEST_F(Mempool, CreateChecksItsLimits)
{
    struct bad_case {
        const char *what;
        int min;
        u32 max;
    };
    const bad_case cases[] = {
        {"no minimum", 0, NDM_MEMPOOL_NO_MAX},
        {"negative minimum", -1, NDM_MEMPOOL_NO_MAX},
        {"maximum below the minimum", 4, 2},
        {"zero maximum", 1, 0},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The pointer starts out non-null, so the nullptr check after the call shows that a
        // refused create clears it rather than leaving it alone.
        struct ndm_mempool *p = (struct ndm_mempool *)this;
        EXPECT_EQ(ndm_mempool_create(pxm_st.debug, "objs", 64, 8, c.min, c.max, &p, &freeze), -EINVAL);
        EXPECT_EQ(p, nullptr);
        EXPECT_FALSE(listed("objs"));
    }

    // With valid limits the slab itself cannot be made: the error is then -ENOMEM instead of
    // -EINVAL, and no register may stay behind.
    plat_fail_add({PLAT_FAIL_SLAB_CREATE, 1, 0, "objs", 1});
    struct ndm_mempool *p = (struct ndm_mempool *)this;
    EXPECT_EQ(ndm_mempool_create(pxm_st.debug, "objs", 64, 8, 1, NDM_MEMPOOL_NO_MAX, &p, &freeze), -ENOMEM);
    EXPECT_EQ(p, nullptr);
    EXPECT_FALSE(listed("objs"));
}

TEST_F(Mempool, IsARegisterFileThatAWriteClears)
{
    ASSERT_EQ(ndm_mempool_create(pxm_st.debug, "objs", 64, 8, 1, NDM_MEMPOOL_NO_MAX, &pool, &freeze), 0);
    EXPECT_TRUE(listed("objs"));
    EXPECT_EQ(pool->reg.flags, 0x1a3u);
    // The register's value carries the address of the pool's private area.
    u8 *priv = (u8 *)(uintptr_t)pool->reg.value;
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(plat_ksize(priv), 56u);
    // Filled with a non-zero byte first, so the zeroes found afterwards can only come from the
    // register write.
    memset(priv, 0x77, 56);
    EXPECT_EQ(pool->reg.write(&pool->reg, 0, "x\n", 2), 2);
    for (int i = 0; i < 56; i++)
        EXPECT_EQ(priv[i], 0) << i;

    ndm_mempool_destroy(pool);
    pool = nullptr;
    EXPECT_FALSE(listed("objs"));
}

TEST_F(Mempool, TakesAndReturnsObjects)
{
    ASSERT_EQ(ndm_mempool_create(pxm_st.debug, "objs", 100, 8, 2, NDM_MEMPOOL_NO_MAX, &pool, &freeze), 0);
    /* No maximum: more than the minimum can be out. */
    void *objs[5];
    // Five objects come out of a pool with a minimum of 2, and each is written over its full 100
    // bytes.
    for (void *&o : objs) {
        o = ndm_mempool_alloc(pool, 1);
        ASSERT_NE(o, nullptr);
        memset(o, 0x5c, 100);
    }
    // With five objects out the count still reads 0: a pool without a maximum does not count what
    // it hands out.
    EXPECT_EQ(atomic_read(&pool->out), 0);
    for (int i = 0; i < 5; i++)
        for (int j = i + 1; j < 5; j++)
            EXPECT_NE(objs[i], objs[j]);
    for (void *o : objs)
        ndm_mempool_free(pool, o);
    EXPECT_EQ(freeze, 0);
}

TEST_F(Mempool, BatchIsAllOrNone)
{
    ASSERT_EQ(ndm_mempool_create(pxm_st.debug, "objs", 64, 8, 4, NDM_MEMPOOL_NO_MAX, &pool, &freeze), 0);
    void *objs[5] = {};
    // A batch may not exceed the pool's minimum: 5 against 4 is refused both for a taker that may
    // not wait (1) and for one that may (0).
    EXPECT_EQ(ndm_mempool_multi_alloc(pool, 5, 1, objs), -EINVAL);
    EXPECT_EQ(ndm_mempool_multi_alloc(pool, 5, 0, objs), -EINVAL);

    /* The third take fails: a taker that may not wait gets nothing and
     * keeps nothing (destroying the pool would catch a kept object). */
    fail_slab_take(3);
    EXPECT_EQ(ndm_mempool_multi_alloc(pool, 4, 1, objs), -ENOMEM);
    for (void *o : objs)
        EXPECT_EQ(o, nullptr);
    EXPECT_EQ(pool->flags, 0u);

    /* A taker that may wait retries alone and gets the whole batch. */
    fail_slab_take(3);
    // The injected failure fires once, so the first attempt breaks at the third object and the
    // retry finds all four.
    ASSERT_EQ(ndm_mempool_multi_alloc(pool, 4, 0, objs), 0);
    for (int i = 0; i < 4; i++)
        EXPECT_NE(objs[i], nullptr);
    EXPECT_EQ(pool->flags, 0u) << "serialise bit left set";
    // down_trylock returns 0 when it got the semaphore, so the test now holds the lock and has to
    // give it back.
    EXPECT_EQ(down_trylock(&pool->batch_lock), 0) << "batch lock left held";
    up(&pool->batch_lock);
    ndm_mempool_multi_free(pool, 4, objs);
}

TEST_F(Mempool, SingleTakesQueueBehindARetryingBatch)
{
    ASSERT_EQ(ndm_mempool_create(pxm_st.debug, "objs", 64, 8, 2, NDM_MEMPOOL_NO_MAX, &pool, &freeze), 0);
    // The test plays the retrying batch by setting the bit and holding the lock. Both are in place
    // before the thread starts, so its very first take meets them.
    set_bit(NDM_MEMPOOL_SERIALISE, &pool->flags);
    down(&pool->batch_lock);
    std::atomic<void *> got{nullptr};
    std::thread t([&] { got = ndm_mempool_alloc(pool, 1); });
    ASSERT_TRUE(waits_on_batch_lock()) << "took an object past a retrying batch";
    // The thread is known to sleep on the lock here, so a null result means that it has no object
    // yet; got is atomic because the thread may write it while the test reads.
    EXPECT_EQ(got.load(), nullptr);
    clear_bit(NDM_MEMPOOL_SERIALISE, &pool->flags);
    up(&pool->batch_lock);
    t.join();
    ASSERT_NE(got.load(), nullptr);
    ndm_mempool_free(pool, got.load());
}

TEST_F(Mempool, RequestPoolsOfTheRegistry)
{
    struct ndm_mempool *p = (struct ndm_mempool *)this;
    // A minimum of 0 is refused here as it is by the plain pool, and the caller's pointer is
    // cleared too.
    EXPECT_EQ(ztc_cio_create_pool(pxm_st.debug, &p, "cioreqs", sizeof(struct ztc_cio_io) + 64, 8, 0, &freeze),
              -EINVAL);
    EXPECT_EQ(p, nullptr);

    ASSERT_EQ(ztc_cio_create_pool(pxm_st.debug, &pool, "cioreqs", sizeof(struct ztc_cio_io) + 64, 8, 2, &freeze),
              0);
    EXPECT_TRUE(listed("cioreqs"));
    struct ztc_cio_io *io = ztc_cio_get_io(pool, 0);
    ASSERT_NE(io, nullptr);
    ztc_cio_init(io, 1, 2);
    ztc_cio_put_io(pool, io);

    struct ztc_cio_io *ios[3] = {};
    // The minimum of 2 caps a batch here as well, so 3 is refused. The array comes before the flag
    // in this call, the other way round from ndm_mempool_multi_alloc.
    EXPECT_EQ(ztc_cio_get_multi_io(pool, 3, ios, 1), -EINVAL);
    ASSERT_EQ(ztc_cio_get_multi_io(pool, 2, ios, 1), 0);
    EXPECT_NE(ios[0], ios[1]);
    ztc_cio_put_multi_io(pool, 2, ios);
    ztc_cio_destroy_pool(pool);
    pool = nullptr;
    EXPECT_FALSE(listed("cioreqs"));
}

}  // namespace

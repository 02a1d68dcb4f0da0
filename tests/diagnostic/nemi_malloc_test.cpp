/* The base module's page pool, object caches and reserve pools. */
#include "diag_test.h"

#include <atomic>
#include <cstdio>

namespace {

// Filled by count_ctor and count_dtor through the one global object calls. It outlives a test, so
// a test that reads it first resets it with calls = {}.
struct ctor_log {
    int made = 0;
    int gone = 0;
    // Starts invalid, so a function that never ran cannot pass for one that ran under the expected
    // module ID.
    vmk_ModuleID made_as = VMK_INVALID_MODULE_ID;
    vmk_ModuleID gone_as = VMK_INVALID_MODULE_ID;
    struct nemi_cache *cache = nullptr;
} calls;

// Notes the module ID that is current during the call, which shows on whose behalf the cache runs
// its functions.
void count_ctor(void *obj, struct nemi_cache *cache, unsigned long flags)
{
    (void)obj;
    EXPECT_EQ(flags, 0u);
    calls.made++;
    calls.made_as = vmk_ModuleGetCurrentID();
    calls.cache = cache;
}

void count_dtor(void *obj, struct nemi_cache *cache, unsigned long flags)
{
    (void)obj;
    (void)cache;
    EXPECT_EQ(flags, 0u);
    calls.gone++;
    calls.gone_as = vmk_ModuleGetCurrentID();
}

/* A bounded cache with a reserve pool over it, on a manual clock. */
class ReservePool : public DebugServices {
protected:
    void SetUp() override
    {
        DebugServices::SetUp();
        plat_clock_set_manual();
        // At most 4 objects, and private to this fixture, so the four in held use it up.
        cache = nemi_cache_create_vmkslab("rsv", 256, 8, nullptr, nullptr, 0, 4, 0);
        ASSERT_NE(cache, nullptr);
        pool = nemi_mempool_create_vmkslab_pool(1, cache);
        ASSERT_NE(pool, nullptr);
        // cu_nr starts at the cache maximum less the reserve, 4 - 1 = 3, and drops by one for each
        // object out: four allocations bring it to -1.
        EXPECT_EQ(atomic_read(&pool->cu_nr), 3);
        for (void *&o : held) {
            o = nemi_mempool_alloc(pool, GFP_KERNEL);
            ASSERT_NE(o, nullptr);
        }
        EXPECT_EQ(atomic_read(&pool->cu_nr), -1);
    }
    // Takes things down in reverse: objects go back to the pool, then the pool goes, then the
    // cache under it. A test that gives back an object or destroys the pool itself must null the
    // field, or it is released twice.
    void TearDown() override
    {
        for (void *o : held)
            if (o)
                nemi_mempool_free(o, pool);
        if (pool)
            nemi_mempool_destroy(pool);
        if (cache)
            nemi_cache_destroy_vmkslab(cache, 0);
        DebugServices::TearDown();
    }
    /* A fifth allocation that may sleep, on a thread of its own. */
    void start_waiter()
    {
        // got is stored before done, so once done is true the result is final. The test must let
        // the allocation end, by a free or by moving the clock, and join the thread before the
        // fixture goes.
        waiter = std::thread([this] {
            got = nemi_mempool_alloc(pool, GFP_KERNEL);
            done = true;
        });
        // The thread has to be asleep before the test frees an object or moves the clock, or the
        // test would not exercise the wait.
        ASSERT_TRUE(wait_timed_waiters(1));
    }
    struct nemi_cache *cache = nullptr;
    struct nemi_mempool *pool = nullptr;
    void *held[4] = {};
    std::thread waiter;
    std::atomic<void *> got{nullptr};
    std::atomic<bool> done{false};
};

}  // namespace

TEST_F(DebugServices, PageRunsCoverTheSize)
{
    struct page_case {
        size_t size;
        u64 pages;
    };
    // Size 0 still takes a page, and one byte past a page boundary takes another: 3 * 4096 + 1 =
    // 12289 bytes need 4 pages.
    const page_case cases[] = {{0, 1}, {1, 1}, {4096, 1}, {4097, 2}, {3 * 4096 + 1, 4}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.size);
        u64 before = vmk_MemPoolPagesInUse(nemi_pool);
        char *p = (char *)nemi_alloc_vmkp(k.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool) - before, k.pages);
        for (size_t i = 0; i < k.size; i++)
            ASSERT_EQ(p[i], 0) << i;
        // Writes the whole rounded run, 8192 bytes for a size of 4097, so the tail must be usable
        // too. It also leaves the pages dirty, so a later case that gets them again reads zeros
        // only if they were cleared.
        memset(p, 0xa5, k.pages * PAGE_SIZE);

        /* The run is one machine range: MA -> VA -> MA over its whole length. */
        vmk_MA ma = 0;
        vmk_VA va = 0;
        ASSERT_EQ(vmk_VA2MA((vmk_VA)p, k.pages * PAGE_SIZE, &ma), VMK_OK);
        // Machine and virtual addresses must differ, or the round trip would prove nothing.
        EXPECT_NE(ma, (vmk_MA)(uintptr_t)p);
        ASSERT_EQ(vmk_MA2VA(ma, k.pages * PAGE_SIZE, &va), VMK_OK);
        EXPECT_EQ(va, (vmk_VA)p);

        nemi_free_vmkp(p, k.size);
        EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), before);
    }

    /* Out of pages: none, and nothing logged. */
    plat_dmesg_clear();
    plat_fail_add({PLAT_FAIL_MEMPOOL, 1, 0, "", 1});
    EXPECT_EQ(nemi_alloc_vmkp(100), nullptr);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(DebugServices, LargeRunsAreZeroWithoutBeingTouched)
{
    // 64 MiB, of which the allocation itself may make less than 4 MiB resident. Clearing the run
    // by writing to it would exceed that.
    constexpr size_t big = 64ull << 20;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        unsigned long long before = ztc_resident_bytes();
        char *p = (char *)nemi_alloc_vmkp(big);
        ASSERT_NE(p, nullptr);
        EXPECT_LT(ztc_resident_bytes() - before, big / 16);
        /* Zero where a run of the same size was written before it went back. */
        for (size_t at : {(size_t)0, big / 2 + 3, big - 1})
            EXPECT_EQ(p[at], 0) << at;
        // Dirties the first 1 MiB and the last byte. The second round probes offset 0 and big - 1
        // again, and both must read zero.
        memset(p, 0xa5, big / 64);
        p[big - 1] = 1;
        nemi_free_vmkp(p, big);
    }
}

TEST_F(DebugServices, SharedCachesOfOneSizeAreOne)
{
    struct nemi_cache *a = nemi_cache_create_vmkslab("sh_a", 512, 8, nullptr, nullptr, 0, 4, 1);
    // Asks for another name and alignment than a, but the same object size, and still gets a. A
    // different size, or a private cache, stays separate.
    struct nemi_cache *b = nemi_cache_create_vmkslab("sh_b", 512, 128, nullptr, nullptr, 0, 4, 1);
    struct nemi_cache *other = nemi_cache_create_vmkslab("sh_c", 256, 8, nullptr, nullptr, 0, 4, 1);
    struct nemi_cache *priv = nemi_cache_create_vmkslab("pr", 512, 8, nullptr, nullptr, 0, 4, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(b, a);
    EXPECT_EQ(a->refcount, 2);
    EXPECT_NE(other, a);
    EXPECT_NE(priv, a);
    EXPECT_EQ(a->magic, (u32)NEMI_CACHE_MAGIC);

    /* A shared cache holds 48 times the asked maximum; a private one the
     * maximum itself. Objects are 64-byte aligned. */
    void *objs[5];
    // Five objects are one more than the maximum of 4 asked for, which tells the shared limit from
    // the private one below.
    for (void *&o : objs) {
        o = nemi_cache_alloc_vmkslab(a, 0);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ((uintptr_t)o % 64, 0u);
    }
    for (void *o : objs)
        nemi_cache_free_vmkslab(a, o);
    for (void *&o : objs)
        o = nemi_cache_alloc_vmkslab(priv, 0);
    EXPECT_EQ(objs[4], nullptr);
    for (int i = 0; i < 4; i++)
        nemi_cache_free_vmkslab(priv, objs[i]);

    // Drops one of the two references. The cache stays valid through b, which is why a can still
    // be read and allocated from.
    EXPECT_EQ(nemi_cache_destroy_vmkslab(a, 1), 0);
    EXPECT_EQ(a->refcount, 1);
    void *o = nemi_cache_alloc_vmkslab(b, GFP_KERNEL);
    EXPECT_NE(o, nullptr);
    nemi_cache_free_vmkslab(b, o);
    EXPECT_EQ(nemi_cache_destroy_vmkslab(b, 1), 0);
    EXPECT_EQ(nemi_cache_destroy_vmkslab(other, 1), 0);
    EXPECT_EQ(nemi_cache_destroy_vmkslab(priv, 0), 0);

    /* The last user took it away: the next one gets a cache of its own. */
    struct nemi_cache *fresh = nemi_cache_create_vmkslab("sh_d", 512, 8, nullptr, nullptr, 0, 4, 1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->refcount, 1);
    EXPECT_EQ(nemi_cache_destroy_vmkslab(fresh, 1), 0);
    plat_dmesg_clear();
    // Exit logs this line when shared caches are left over, so none may appear here. The init
    // after it leaves the services running again.
    pxmdebug_exit();
    EXPECT_EQ(count_lines_with("nemi_vmk_slab_list is not empty"), 0);
    ASSERT_EQ(pxmdebug_init(), 0);
}

TEST_F(DebugServices, CacheFunctionsRunAsTheCreator)
{
    calls = {};
    vmk_ModuleID prev = vmk_ModuleGetCurrentID();
    vmk_ModuleSetCurrentID(41);
    // Created as module 41 with a minimum of 2 objects, so the constructor has already run twice
    // when create returns.
    struct nemi_cache *c = nemi_cache_create_vmkslab("ctor", 128, 8, count_ctor, count_dtor, 2, -1, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(calls.made, 2);
    EXPECT_EQ(calls.cache, c);

    vmk_ModuleSetCurrentID(7);
    void *objs[3];
    for (void *&o : objs)
        o = nemi_cache_alloc_vmkslab(c, GFP_KERNEL);
    // Two of the three objects existed already, so only one more is constructed: 2 + 1 = 3. It
    // runs as 41 although 7 allocates, and 7 is current again afterwards.
    EXPECT_EQ(calls.made, 3);
    EXPECT_EQ(calls.made_as, 41);
    EXPECT_EQ(vmk_ModuleGetCurrentID(), 7);
    for (void *o : objs)
        nemi_cache_free_vmkslab(c, o);
    EXPECT_EQ(nemi_cache_destroy_vmkslab(c, 0), 0);
    // One destructor call for each object constructed, again under the creator's ID.
    EXPECT_EQ(calls.gone, 3);
    EXPECT_EQ(calls.gone_as, 41);
    EXPECT_EQ(vmk_ModuleGetCurrentID(), 7);
    vmk_ModuleSetCurrentID(prev);

    /* Without functions of the user the cache runs none. */
    calls = {};
    c = nemi_cache_create_vmkslab("plain", 128, 8, nullptr, nullptr, 2, -1, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(nemi_cache_destroy_vmkslab(c, 0), 0);
    EXPECT_EQ(calls.made + calls.gone, 0);
}

TEST_F(DebugServices, CacheMisuseIsAnAssertion)
{
    struct nemi_cache *c = nemi_cache_create_vmkslab("twice", 64, 8, nullptr, nullptr, 0, -1, 1);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(nemi_cache_create_vmkslab("twice", 64, 8, nullptr, nullptr, 0, -1, 1), c);
    /* A shared cache with two users is not a private one. */
    EXPECT_DEATH(nemi_cache_destroy_vmkslab(c, 0), "BUG: failure at .*nemi_malloc\\.cpp");
    // The death test ran in a child process, so both references still exist here and each call
    // drops one.
    EXPECT_EQ(nemi_cache_destroy_vmkslab(c, 1), 0);
    EXPECT_EQ(nemi_cache_destroy_vmkslab(c, 1), 0);
}

TEST_F(ReservePool, AllocationWaitsForAFree)
{
    /* Unable to sleep: none at once. */
    EXPECT_EQ(nemi_mempool_alloc(pool, GFP_ATOMIC), nullptr);

    start_waiter();
    EXPECT_FALSE(done);
    // The free lifts cu_nr from -1 to 0, and the woken waiter takes it back to -1.
    nemi_mempool_free(held[3], pool);
    held[3] = nullptr;
    waiter.join();
    EXPECT_NE(got.load(), nullptr);
    EXPECT_EQ(atomic_read(&pool->cu_nr), -1);
    // The waiter's object takes the empty place, so TearDown returns it.
    held[3] = got;
    EXPECT_EQ(count_lines_with("nemi_mempool_alloc failed"), 0);
}

TEST_F(ReservePool, SleepingAllocationGivesUpAfterThreeMinutes)
{
    const std::string slept = "E] nemi_malloc : nemi_mempool_alloc failed slept for 30 sec for slab rsv";
    start_waiter();
    plat_clock_advance_ms(29000);
    EXPECT_EQ(count_lines_with(slept), 0);
    plat_clock_advance_ms(1000);
    EXPECT_EQ(count_lines_with(slept), 1);

    // 30 + 149 = 179 seconds: lines at 30, 60, 90, 120 and 150 make five. The last second brings
    // the sixth, and the allocation returns null.
    plat_clock_advance_ms(149000);
    EXPECT_EQ(count_lines_with(slept), 5);
    // The waiter must be asleep again before the clock moves, or it could miss the last step.
    ASSERT_TRUE(wait_timed_waiters(1));
    EXPECT_FALSE(done);
    plat_clock_advance_ms(1000);
    waiter.join();
    EXPECT_EQ(got.load(), nullptr);
    EXPECT_EQ(count_lines_with(slept), 6);
}

TEST_F(ReservePool, AllocationRetriesWhileTheSlabFailsBelowItsMaximum)
{
    // Brings cu_nr to 0, so an object is available and only the injected failure stands in the
    // way.
    nemi_mempool_free(held[3], pool);
    held[3] = nullptr;
    plat_fail_add({PLAT_FAIL_SLAB_ALLOC, 0, 0, "rsv", 3});
    // Runs on the test's own thread, with nobody to free an object or move the clock. A retry that
    // depended on either would hang here.
    held[3] = nemi_mempool_alloc(pool, GFP_KERNEL);
    EXPECT_NE(held[3], nullptr);
    EXPECT_EQ(atomic_read(&pool->cu_nr), -1);
    EXPECT_EQ(count_lines_with("nemi_mempool_alloc failed"), 0);
}

TEST_F(ReservePool, DestroyReportsObjectsStillOut)
{
    for (int i = 0; i < 3; i++) {
        nemi_mempool_free(held[i], pool);
        held[i] = nullptr;
    }
    char want[256];
    // Three frees bring cu_nr from -1 to 2, one short of the 3 of a pool with nothing out. The
    // text is built first because it holds the pool's address.
    snprintf(want, sizeof(want),
             "E] nemi_malloc: Unrelease objects at destruction of pool(%p) cu_nr(2) min_nr(1) slab(rsv) "
             "s_min_obj(0) s_max_obj(4)",
             (void *)pool);
    nemi_mempool_destroy(pool);
    pool = nullptr;
    EXPECT_EQ(count_lines_with(want), 1);
    // With the pool gone, the last object goes straight back to the cache it came from.
    nemi_cache_free_vmkslab(cache, held[3]);
    held[3] = nullptr;

    /* All objects back: nothing to report. */
    plat_dmesg_clear();
    pool = nemi_mempool_create_vmkslab_pool(1, cache);
    ASSERT_NE(pool, nullptr);
    void *o = nemi_mempool_alloc(pool, GFP_KERNEL);
    nemi_mempool_free(o, pool);
    nemi_mempool_destroy(pool);
    pool = nullptr;
    EXPECT_EQ(count_lines_with("Unrelease objects"), 0);
}

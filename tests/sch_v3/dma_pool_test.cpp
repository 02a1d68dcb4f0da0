/* The pool of DMA-mapped objects: the order objects are handed out in, the
 * failures of its creation, realigned buffers, misuse and the stats text. */
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kplat/host.h"
#include "kplat/seq.h"
#include "lib/ztc_dma_pool.h"
#include "sch3_fixture.h"

namespace {

// The tests create a pool of DMA-mapped objects, take and return them, and compare indices,
// addresses, leftover resources and printed text with fixed expectations. The fixture holds one
// pool: make() fills it, stats() prints it, and TearDown() destroys it if it is still set.
// Destroying a pool with an object still out stops the host, so a test has to return what it took
// before it ends. A test that destroys the pool itself must also clear the pointer.
class DmaPool : public Sch3Test {
protected:
    void TearDown() override
    {
        if (pool)
            ztc_dma_pool_destroy(st, pool);
        Sch3Test::TearDown();
    }
    void make(u32 count, u32 size = 4096, u32 align = 4096, const char *name = "zone0-sch-4K")
    {
        // An ASSERT macro returns from the function it stands in, so this helper has to stay void.
        ASSERT_EQ(ztc_dma_pool_create(st, size, align, count, name, &pool), 0);
        ASSERT_NE(pool, nullptr);
    }
    std::string stats()
    {
        char buf[512];
        seq_file m;
        plat_seq_init(&m, buf, sizeof(buf));
        // The string is built from the count the printer leaves in m, not from a terminating zero.
        ztc_dma_pool_get_stats(pool, &m);
        return std::string(buf, m.count);
    }
    ztc_dma_pool *pool = nullptr;
};

TEST_F(DmaPool, HandsOutTheLowestFreeIndexUntilNoneIsLeft)
{
    // A hundred objects need two 64-bit bitmap words, so the search must pass from index 63 in the
    // first word to 64 in the second.
    make(100);
    std::vector<ztc_dma_pool_obj *> taken;
    for (u32 i = 0; i < 100; i++) {
        ztc_dma_pool_obj *o = ztc_dma_pool_get_obj(pool);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->index, i);
        taken.push_back(o);
    }
    EXPECT_EQ(ztc_dma_pool_get_obj(pool), nullptr);
    // The higher index goes back first, yet 1 comes out before 70: the order follows the index,
    // not the time of return.
    ztc_dma_pool_put_obj(pool, taken[70]);
    ztc_dma_pool_put_obj(pool, taken[1]);
    EXPECT_EQ(ztc_dma_pool_get_obj(pool), taken[1]);
    EXPECT_EQ(ztc_dma_pool_get_obj(pool), taken[70]);
    EXPECT_EQ(ztc_dma_pool_get_obj(pool), nullptr);
    for (ztc_dma_pool_obj *o : taken)
        ztc_dma_pool_put_obj(pool, o);
}

TEST_F(DmaPool, EveryObjectIsItsOwnAlignedMappingOfItsBuffer)
{
    /* The first two mappings land off the boundary: object 0 is realigned
     * inside a larger buffer, object 1's larger mapping is aligned as made. */
    mark_resources();
    // Object 0 uses two of the three offsets, for its first mapping and its larger one; object 1's
    // first mapping uses the third. Its larger mapping is therefore already aligned, and object 2
    // needs no padding.
    plat_dma_offset_next(512, 3);
    make(3, 4096, 4096);
    // Object 0's larger mapping starts 512 bytes past a boundary, so a shift of 3584 reaches the
    // next one.
    const struct { u32 pad, shift; } want[] = {{4096, 4096 - 512}, {4096, 0}, {0, 0}};
    for (u32 i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ztc_dma_pool_obj *o = &pool->objs[i];
        EXPECT_EQ(o->dma % 4096, 0u);
        EXPECT_EQ(o->align.pad, want[i].pad);
        EXPECT_EQ(o->align.shift, want[i].shift);
        plat_dma_mapping m;
        ASSERT_TRUE(plat_pci_dma_find(0, o->dma, &m));
        // The host address must lie as far into the buffer as the DMA address lies into the
        // mapping, or CPU and card would use different bytes.
        EXPECT_EQ((u64)(uintptr_t)m.host + (o->dma - m.bus), o->host);
        EXPECT_EQ(m.dir, DMA_BIDIRECTIONAL);
        // The shifted object must still fit: 3584 + 4096 = 7680 of 8192 bytes.
        EXPECT_GE(m.bus + m.len, o->dma + 4096);
        memset((void *)(uintptr_t)o->host, 0xA5, 4096);
    }
    ztc_dma_pool_destroy(st, pool);
    pool = nullptr;
    expect_nothing_left();
}

TEST_F(DmaPool, AFailedCreationReleasesEverythingAndClearsThePool)
{
    struct Case {
        const char *what;
        plat_fail_rule rule;
    };
    // In each rule the second value picks which matching call fails, and the size tells the three
    // kmallocs apart. The sizes and the 100 depend on the object count passed below, so they must
    // change together; 100 bits take two u64 words.
    const Case cases[] = {
        {"the record", {PLAT_FAIL_KMALLOC, 1, sizeof(ztc_dma_pool), "", 1}},
        {"the object array", {PLAT_FAIL_KMALLOC, 1, 100 * sizeof(ztc_dma_pool_obj), "", 1}},
        {"the bitmap", {PLAT_FAIL_KMALLOC, 1, 2 * sizeof(u64), "", 1}},
        {"the first object's pages", {PLAT_FAIL_MEMPOOL, 1, 0, "", 1}},
        {"the last object's pages", {PLAT_FAIL_MEMPOOL, 100, 0, "", 1}},
        {"the first mapping", {PLAT_FAIL_DMA_MAP, 1, 0, "", 1}},
        {"the fiftieth mapping", {PLAT_FAIL_DMA_MAP, 50, 0, "", 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mark_resources();
        // The output starts as a non-null pointer, so finding null afterwards proves that the
        // failed creation wrote it.
        int sentinel;
        ztc_dma_pool *p = (ztc_dma_pool *)&sentinel;
        plat_fail_add(c.rule);
        EXPECT_EQ(ztc_dma_pool_create(st, 4096, 4096, 100, "z", &p), -ENOMEM);
        plat_fail_clear();
        EXPECT_EQ(p, nullptr);
        expect_nothing_left();
    }
    /* The realigning path's own allocation and mapping. */
    const Case realigned[] = {
        {"the larger pages", {PLAT_FAIL_MEMPOOL, 2, 0, "", 1}},
        {"the larger mapping", {PLAT_FAIL_DMA_MAP, 2, 0, "", 1}},
    };
    for (const Case &c : realigned) {
        SCOPED_TRACE(c.what);
        mark_resources();
        ztc_dma_pool *p = nullptr;
        // Only the first mapping is off the boundary, which sends object 0 down the realigning
        // path and makes the second allocation and second mapping the larger ones.
        plat_dma_offset_next(512, 1);
        plat_fail_add(c.rule);
        EXPECT_EQ(ztc_dma_pool_create(st, 4096, 4096, 4, "z", &p), -ENOMEM);
        plat_fail_clear();
        plat_dma_offset_next(0, 0);
        EXPECT_EQ(p, nullptr);
        expect_nothing_left();
    }
}

TEST_F(DmaPool, MissingArgumentsAreRefused)
{
    ztc_dma_pool *p = nullptr;
    EXPECT_EQ(ztc_dma_pool_create(st, 4096, 4096, 4, "z", nullptr), -EINVAL);
    EXPECT_EQ(ztc_dma_pool_create(nullptr, 4096, 4096, 4, "z", &p), -EINVAL);
    EXPECT_EQ(ztc_dma_pool_create(st, 4096, 4096, 4, nullptr, &p), -EINVAL);
    EXPECT_EQ(p, nullptr);
}

TEST_F(DmaPool, MisuseStopsTheHost)
{
    make(4);
    ztc_dma_pool_obj *o = ztc_dma_pool_get_obj(pool);
    ztc_dma_pool_obj stray = *o;
    // Valid indices are 0 to 3, so 4 is the first one out of range. The change is made to a copy,
    // leaving the real object intact.
    stray.index = 4;
    // Each death statement runs in a child process, so the parent's pool is unchanged and o is
    // still out further down.
    EXPECT_DEATH(ztc_dma_pool_get_obj(nullptr), "BUG: failure at .*\\(lib/ztc_dma_pool\\)");
    EXPECT_DEATH(ztc_dma_pool_put_obj(pool, nullptr), "BUG: failure at .*\\(lib/ztc_dma_pool\\)");
    EXPECT_DEATH(ztc_dma_pool_put_obj(pool, &stray), "BUG: failure at .*\\(lib/ztc_dma_pool\\)");
    EXPECT_DEATH(ztc_dma_pool_destroy(st, pool), "BUG: failure at .*ztc_dma_pool_destroy");
    EXPECT_DEATH(ztc_dma_pool_destroy(nullptr, pool), "BUG: failure at .*ztc_dma_pool_destroy");
    ztc_dma_pool_put_obj(pool, o);
    // The object was returned just above, so this second return finds it already free.
    EXPECT_DEATH(ztc_dma_pool_put_obj(pool, o), "BUG: failure at .*ztc_dma_pool_put_obj");
}

TEST_F(DmaPool, StatsShowTheNameCutAndTheBitmapHighestWordFirst)
{
    make(100, 4096, 4096, "zone-with-a-long-name-sch-4K");
    // The name keeps 15 characters. A set bit is a free object: the high word holds the remaining
    // 36 bits, printed as nine f digits.
    EXPECT_EQ(stats(), "Pool Name      : zone-with-a-lon\n"
                       "   Object Size : 4096\n"
                       "   Num Objects : 100\n"
                       "   Bitmap      : fffffffff ffffffffffffffff\n");
    ztc_dma_pool_obj *a = ztc_dma_pool_get_obj(pool);
    ztc_dma_pool_obj *b = ztc_dma_pool_get_obj(pool);
    // Taking objects 0 and 1 clears the two lowest bits, turning the last digit from f to c.
    EXPECT_NE(stats().find("   Bitmap      : fffffffff fffffffffffffffc\n"), std::string::npos);
    ztc_dma_pool_put_obj(pool, a);
    ztc_dma_pool_put_obj(pool, b);
    /* Nothing is printed without a pool or an output. */
    char buf[64];
    seq_file m;
    plat_seq_init(&m, buf, sizeof(buf));
    ztc_dma_pool_get_stats(nullptr, &m);
    EXPECT_EQ(m.count, 0u);
    ztc_dma_pool_get_stats(pool, nullptr);
}

TEST_F(DmaPool, ConcurrentTakersNeverShareAnObject)
{
    make(8);
    for (u32 i = 0; i < 8; i++)
        memset((void *)(uintptr_t)pool->objs[i].host, 0, sizeof(int));
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    // Thread numbers start at 1 because 0 in an object's first word means that nobody holds it.
    for (int t = 1; t <= 4; t++) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < 2000; n++) {
                ztc_dma_pool_obj *o = ztc_dma_pool_get_obj(pool);
                if (!o)
                    continue;
                volatile int *owner = (volatile int *)(uintptr_t)o->host;
                if (*owner != 0)
                    clashes++;
                *owner = t;
                // Yielding while holding the object gives another thread a chance to overwrite the
                // mark if both were handed the same one.
                std::this_thread::yield();
                if (*owner != t)
                    clashes++;
                *owner = 0;
                // The mark is zeroed before the return; the other way round, the next taker could
                // see it and count a false clash.
                ztc_dma_pool_put_obj(pool, o);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(clashes.load(), 0);
    // Getting 0 to 7 in order shows that no object was lost or left marked as taken by the
    // threads.
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(ztc_dma_pool_get_obj(pool)->index, i);
    for (u32 i = 0; i < 8; i++)
        ztc_dma_pool_put_obj(pool, &pool->objs[i]);
}

} // namespace

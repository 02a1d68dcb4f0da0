/* Kernel heaps and injected allocation failures. */
#include "plat_test.h"

#include <set>
#include <vector>

namespace {

/* A module record of its own heap, as the loader makes one. */
struct heap_module {
    struct module m{};
    // max is the heap's limit in bytes. The heap is not destroyed here; the test that makes the
    // module destroys it.
    explicit heap_module(size_t max)
    {
        snprintf(m.name, sizeof(m.name), "heapmod");
        m.heap = plat_heap_create("heapmod", 0, max);
    }
};

// The limit is inclusive and shared by both allocators: 60 bytes are held, 41 more would make 101
// and are refused, and 40 from plat_vmalloc fill the 100 exactly.
TEST(Heap, RefusesAllocationsAboveItsMaxAndOutlivesDestroyWhileHeld)
{
    heap_module hm(100);
    struct plat_heap *h = hm.m.heap;
    void *a = plat_kmalloc(&hm.m, 60, GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(plat_kmalloc(&hm.m, 41, GFP_KERNEL), nullptr);
    void *b = plat_vmalloc(&hm.m, 40, false);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(plat_heap_in_use(h), 100u);
    EXPECT_EQ(plat_kmalloc(&hm.m, 1, GFP_ATOMIC), nullptr);
    EXPECT_EQ(plat_ksize(a), 60u);
    EXPECT_EQ(plat_heap_allocs(h), 2u) << "refusals are not allocations";

    kfree(a);
    EXPECT_EQ(plat_heap_in_use(h), 40u);
    EXPECT_EQ(plat_heap_allocs(h), 2u) << "a free leaves the count";
    kfree(plat_kmalloc(&hm.m, 8, GFP_KERNEL));
    EXPECT_EQ(plat_heap_in_use(h), 40u);
    EXPECT_EQ(plat_heap_allocs(h), 3u) << "an allocation made and freed counts";
    /* The leftover bytes are reported; the record goes with the last block. */
    EXPECT_EQ(plat_heap_destroy(h), 40u);
    // b is freed after its heap was destroyed, which must still work. h may not be used from here
    // on.
    vfree(b);
}

TEST(Heap, ModulesWithoutAHeapUseTheDefaultOne)
{
    void *p = kmalloc(1 << 20, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plat_ksize(p), 1u << 20);
    kfree(p);
    struct plat_heap *empty = plat_heap_create("empty", 0, 10);
    EXPECT_EQ(plat_heap_destroy(empty), 0u);
    kfree(nullptr);
}

TEST(Heap, ZeroSizedAllocationsAreUniqueAndZeroedOnesAreZero)
{
    // The blocks are all kept until the loop ends. If each were freed at once, the allocator could
    // rightly hand out the same address again.
    std::set<void *> seen;
    std::vector<void *> blocks;
    for (int i = 0; i < 8; i++) {
        void *p = kmalloc(0, GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(seen.insert(p).second);
        blocks.push_back(p);
    }
    for (void *p : blocks)
        kfree(p);

    // One byte, a middling size, and 4097, which is one byte more than a 4096-byte page.
    for (size_t size : {1u, 100u, 4097u}) {
        auto *z = static_cast<unsigned char *>(kzalloc(size, GFP_KERNEL));
        ASSERT_NE(z, nullptr);
        for (size_t i = 0; i < size; i++)
            ASSERT_EQ(z[i], 0) << "byte " << i << " of " << size;
        EXPECT_EQ((uintptr_t)z % 16, 0u);
        kfree(z);
        auto *v = static_cast<unsigned char *>(vzalloc(size));
        ASSERT_NE(v, nullptr);
        for (size_t i = 0; i < size; i++)
            ASSERT_EQ(v[i], 0);
        vfree(v);
    }
    // The product is more than size_t can hold, so kcalloc must return null instead of allocating
    // a wrapped size.
    EXPECT_EQ(kcalloc((size_t)-1 / 2, 4, GFP_KERNEL), nullptr);
}

struct fail_case {
    const char *what;
    plat_fail_rule rule;
    std::vector<size_t> sizes;      /* the calls made, in order */
    std::vector<bool> fails;        /* which of them fail */
};

// The turn counts only calls that match the rest of the rule. For the second of 128 bytes, with
// calls of 128, 64, 128 and 128, the 64 is passed over and the third call fails.
TEST(FailInjection, RulesPickCallsByTurnSizeAndName)
{
    const fail_case cases[] = {
        {"second call", {PLAT_FAIL_KMALLOC, 2, 0, "", 0}, {8, 8, 8, 8}, {false, true, false, false}},
        {"every call, twice", {PLAT_FAIL_KMALLOC, 0, 0, "", 2}, {8, 8, 8}, {true, true, false}},
        {"only 128 bytes", {PLAT_FAIL_KMALLOC, 0, 128, "", 0}, {64, 128, 256, 128}, {false, true, false, true}},
        {"second of 128 bytes", {PLAT_FAIL_KMALLOC, 2, 128, "", 0}, {128, 64, 128, 128}, {false, false, true, false}},
        {"this module's name", {PLAT_FAIL_KMALLOC, 0, 0, "test", 1}, {8, 8}, {true, false}},
        {"another module's name", {PLAT_FAIL_KMALLOC, 0, 0, "ztcv2", 0}, {8, 8}, {false, false}},
        {"another site", {PLAT_FAIL_VMALLOC, 0, 0, "", 0}, {8, 8}, {false, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the rule of the case before, so that it cannot fail calls in this one.
        plat_fail_clear();
        plat_fail_add(c.rule);
        for (size_t i = 0; i < c.sizes.size(); i++) {
            void *p = kmalloc(c.sizes[i], GFP_KERNEL);
            EXPECT_EQ(p == nullptr, (bool)c.fails[i]) << "call " << i + 1;
            // p is null where the failure was injected; kfree accepts that.
            kfree(p);
        }
    }
    plat_fail_clear();
    void *p = vmalloc(8);
    EXPECT_NE(p, nullptr);
    vfree(p);
}

TEST(FailInjection, IsSafeFromManyThreads)
{
    // Four threads make 4000 matching calls against a limit of 1000. Exactly 1000 must fail, so a
    // count that is not kept atomically would show as more or fewer.
    plat_fail_add({PLAT_FAIL_KMALLOC, 0, 24, "", 1000});
    struct counts {
        std::atomic<int> failed{0};
    } n;
    auto fn = [](void *arg) -> int {
        auto *c = static_cast<counts *>(arg);
        for (int i = 0; i < 1000; i++) {
            void *p = kmalloc(24, GFP_KERNEL);
            if (!p)
                c->failed++;
            kfree(p);
        }
        return 0;
    };
    std::vector<struct task_struct *> threads;
    for (int i = 0; i < 4; i++)
        threads.push_back(kthread_run(fn, &n, "fail-%d", i));
    // Stopping waits for each thread to return, so the count is final when it is read and n
    // outlives its users.
    for (auto *t : threads)
        kthread_stop(t);
    EXPECT_EQ(n.failed.load(), 1000);
    plat_fail_clear();
}

} // namespace

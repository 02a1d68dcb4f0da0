/* The host's interfaces: statuses, machine addresses, pools, slab caches,
 * names and module ids. */
#include "plat_test.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <set>
#include <vector>

namespace {

// Checks status texts, address translation, page pools, slab caches, bounded names and the
// per-thread module id through their calls. The MemPool fixture gives a test one pool and expects
// it to be empty again at teardown. The Slab tests count constructor and destructor calls in the
// fixture and move time by hand, so an allocation that has to wait runs on a helper thread while
// the test advances the clock. Failures are injected by rules that pick a call by kind, size or
// name.
TEST(Status, Names)
{
    const struct {
        VMK_ReturnStatus status;
        const char *text;
    } cases[] = {
        {VMK_OK, "Success"},
        {VMK_NO_MEMORY, "Out of memory"},
        {VMK_BAD_PARAM, "Bad parameter"},
        {VMK_BUSY, "Busy"},
        {VMK_TIMEOUT, "Timeout"},
        {VMK_NAME_TOO_LONG, "Name too long"},
        {0x12345, "Failure"},
    };
    // The raw 0x12345 in the last row shows that a status without a text of its own still yields a
    // printable string.
    for (const auto &c : cases)
        EXPECT_STREQ(vmk_StatusToString(c.status), c.text);
}

class MemPool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vmk_MemPoolCreate("ztc-pool", &pool), VMK_OK); }
    void TearDown() override
    {
        // Rules a test left behind are dropped before the next test creates its pool.
        plat_fail_clear();
        // Destroy answers VMK_BUSY while a run is out, so this doubles as a leak check on the test
        // body.
        EXPECT_EQ(vmk_MemPoolDestroy(pool), VMK_OK);
    }
    vmk_MemPool pool = nullptr;
};

TEST_F(MemPool, RunTranslatesBothWaysOverItsWholeLength)
{
    vmk_MA ma;
    ASSERT_EQ(vmk_MemPoolAlloc(pool, 3, &ma), VMK_OK);
    EXPECT_EQ(ma % VMK_PAGE_SIZE, 0u);
    vmk_VA va;
    ASSERT_EQ(vmk_MA2VA(ma, 3 * VMK_PAGE_SIZE, &va), VMK_OK);
    // The two address spaces must differ, or code that mixed them up would pass; the last refused
    // row relies on this too.
    EXPECT_NE((u64)va, ma);
    const u8 *bytes = reinterpret_cast<const u8 *>(va);
    for (size_t i = 0; i < 3 * VMK_PAGE_SIZE; i++)
        ASSERT_EQ(bytes[i], 0);

    // The offsets are the first two bytes, both sides of a page boundary and the last byte of the
    // run, 12287.
    for (u64 off : {0ul, 1ul, 4095ul, 4096ul, 3ul * 4096 - 1}) {
        SCOPED_TRACE(off);
        vmk_VA v;
        vmk_MA m;
        ASSERT_EQ(vmk_MA2VA(ma + off, 1, &v), VMK_OK);
        EXPECT_EQ(v, va + off);
        // The length is what remains of the run from this offset, for example 12288 - 12287 = 1 at
        // the last byte, so the largest range that fits is accepted.
        ASSERT_EQ(vmk_VA2MA(v, 3 * VMK_PAGE_SIZE - off, &m), VMK_OK);
        EXPECT_EQ(m, ma + off);
    }
    // A start outside the run is an invalid address, while a start inside it with too great a
    // length is a bad parameter: from the second page 8192 bytes remain and 8193 are asked for.
    const struct {
        const char *what;
        vmk_MA ma;
        u64 len;
        VMK_ReturnStatus status;
    } refused[] = {
        {"just before the run", ma - 1, 1, VMK_INVALID_ADDRESS},
        {"just after the run", ma + 3 * VMK_PAGE_SIZE, 1, VMK_INVALID_ADDRESS},
        {"running past its end", ma + 4096, 2 * VMK_PAGE_SIZE + 1, VMK_BAD_PARAM},
        {"the run's own VA", (vmk_MA)va, 1, VMK_INVALID_ADDRESS},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        vmk_VA v;
        EXPECT_EQ(vmk_MA2VA(r.ma, r.len, &v), r.status);
    }
    vmk_MA m;
    EXPECT_EQ(vmk_VA2MA(va + 3 * VMK_PAGE_SIZE, 1, &m), VMK_INVALID_ADDRESS);
    EXPECT_EQ(vmk_VA2MA(va, 3 * VMK_PAGE_SIZE + 1, &m), VMK_BAD_PARAM);
    EXPECT_EQ(vmk_MemPoolFree(pool, ma, 3), VMK_OK);
    EXPECT_EQ(vmk_MA2VA(ma, 1, &va), VMK_INVALID_ADDRESS);
}

TEST_F(MemPool, FreeMustNameTheWholeRunAndDestroyWaitsForIt)
{
    vmk_MA ma;
    ASSERT_EQ(vmk_MemPoolAlloc(pool, 2, &ma), VMK_OK);
    EXPECT_EQ(vmk_MemPoolPagesInUse(pool), 2u);
    // Allocations are counted in runs and pages in use in pages, so one run of two pages gives 1
    // and 2.
    EXPECT_EQ(plat_mempool_allocs(pool), 1u) << "one run";
    EXPECT_EQ(vmk_MemPoolFree(pool, ma, 1), VMK_BAD_PARAM);
    EXPECT_EQ(vmk_MemPoolFree(pool, ma, 3), VMK_BAD_PARAM);
    EXPECT_EQ(vmk_MemPoolFree(pool, ma + VMK_PAGE_SIZE, 1), VMK_BAD_PARAM);
    // The refused call must leave ma untouched, since the frees below still pass it.
    EXPECT_EQ(vmk_MemPoolAlloc(pool, 0, &ma), VMK_BAD_PARAM);
    // The refused destroy leaves the pool working; the run can still be freed afterwards.
    EXPECT_EQ(vmk_MemPoolDestroy(pool), VMK_BUSY);
    EXPECT_EQ(vmk_MemPoolFree(pool, ma, 2), VMK_OK);
    EXPECT_EQ(vmk_MemPoolFree(pool, ma, 2), VMK_BAD_PARAM);
    EXPECT_EQ(vmk_MemPoolPagesInUse(pool), 0u);
    EXPECT_EQ(plat_mempool_allocs(pool), 1u) << "refusals and frees leave the count";
}

/* Small runs are served again once freed and large ones are mapped anew:
 * either way a run comes zeroed, at a machine address of its own, and the
 * freed run's address no longer translates. */
TEST_F(MemPool, AFreedRunComesBackZeroedAtANewAddress)
{
    for (u32 pages : {1u, 16u, 17u}) {
        SCOPED_TRACE(pages);
        const size_t len = (size_t)pages * VMK_PAGE_SIZE;
        // Four runs are out together and all are freed before the first new one is taken, so a new
        // address is compared with the whole freed set and not just with the latest.
        std::vector<vmk_MA> old(4);
        for (vmk_MA &ma : old) {
            ASSERT_EQ(vmk_MemPoolAlloc(pool, pages, &ma), VMK_OK);
            vmk_VA va;
            ASSERT_EQ(vmk_MA2VA(ma, len, &va), VMK_OK);
            // Dirties the whole run, so memory served again without clearing would fail the zero
            // check below.
            memset((void *)va, 0xAB, len);
        }
        for (vmk_MA ma : old)
            ASSERT_EQ(vmk_MemPoolFree(pool, ma, pages), VMK_OK);
        for (vmk_MA ma : old) {
            vmk_VA va;
            EXPECT_EQ(vmk_MA2VA(ma, 1, &va), VMK_INVALID_ADDRESS);
        }
        std::vector<vmk_MA> again(4);
        for (vmk_MA &ma : again) {
            ASSERT_EQ(vmk_MemPoolAlloc(pool, pages, &ma), VMK_OK);
            EXPECT_EQ(std::find(old.begin(), old.end(), ma), old.end()) << "a new machine address";
            vmk_VA va;
            ASSERT_EQ(vmk_MA2VA(ma, len, &va), VMK_OK);
            const u8 *b = (const u8 *)va;
            EXPECT_TRUE(std::all_of(b, b + len, [](u8 x) { return x == 0; }));
            vmk_MA back;
            // Translating the last byte back shows that the new address covers the run to its end.
            ASSERT_EQ(vmk_VA2MA(va + len - 1, 1, &back), VMK_OK);
            EXPECT_EQ(back, ma + len - 1);
        }
        for (vmk_MA ma : again)
            ASSERT_EQ(vmk_MemPoolFree(pool, ma, pages), VMK_OK);
        EXPECT_EQ(vmk_MemPoolPagesInUse(pool), 0u);
    }
}

TEST_F(MemPool, FailuresAreInjectableBySizeAndName)
{
    vmk_MA ma;
    // This rule matches on size: the two-page request fails while a one-page request from the same
    // pool passes.
    plat_fail_add({PLAT_FAIL_MEMPOOL, 0, 2 * VMK_PAGE_SIZE, "", 0});
    EXPECT_EQ(vmk_MemPoolAlloc(pool, 2, &ma), VMK_NO_MEMORY);
    ASSERT_EQ(vmk_MemPoolAlloc(pool, 1, &ma), VMK_OK);
    EXPECT_EQ(vmk_MemPoolFree(pool, ma, 1), VMK_OK);
    plat_fail_clear();
    plat_fail_add({PLAT_FAIL_MEMPOOL, 0, 0, "ztc-pool", 1});
    EXPECT_EQ(vmk_MemPoolAlloc(pool, 1, &ma), VMK_NO_MEMORY);
    // The rule says "other" and the pool is called "other-pool", so part of the name is enough to
    // match. The create fails, which leaves p2 with nothing to destroy.
    plat_fail_add({PLAT_FAIL_MEMPOOL_CREATE, 0, 0, "other", 1});
    vmk_MemPool p2;
    EXPECT_EQ(vmk_MemPoolCreate("other-pool", &p2), VMK_NO_MEMORY);
}

/* ---- slab caches ---- */

struct slab_counts {
    std::atomic<int> ctor{0};
    std::atomic<int> dtor{0};
};

// Fills the object over the size it is given; a test that finds 0xa5 in byte 199 of a 200-byte
// object knows the constructor ran over its full length.
VMK_ReturnStatus count_ctor(void *obj, u32 size, void *arg, int)
{
    memset(obj, 0xa5, size);
    static_cast<slab_counts *>(arg)->ctor++;
    return VMK_OK;
}

void count_dtor(void *, u32, void *arg)
{
    static_cast<slab_counts *>(arg)->dtor++;
}

class Slab : public ManualClock {
protected:
    // The size of 200 is no multiple of the alignment of 64, so objects laid end to end would be
    // misaligned; the alignment check in the tests depends on that.
    vmk_SlabProps props(const char *name, s32 min, s32 max)
    {
        vmk_SlabProps p{};
        p.name = name;
        p.objSize = 200;
        p.alignment = 64;
        p.minObj = min;
        p.maxObj = max;
        p.ctor = count_ctor;
        p.dtor = count_dtor;
        p.ctorArg = &counts;
        return p;
    }
    slab_counts counts;
};

TEST_F(Slab, MakesMinInAdvanceStopsAtMaxAndReusesFreedObjects)
{
    vmk_SlabProps p = props("ztc-slab", 2, 3);
    vmk_SlabID slab;
    ASSERT_EQ(vmk_SlabCreate(&p, &slab), VMK_OK);
    EXPECT_STREQ(vmk_SlabName(slab), "ztc-slab");
    // The minimum of 2 is constructed at creation. The third allocation constructs one more, and
    // the maximum of 3 then stops the fourth.
    EXPECT_EQ(counts.ctor.load(), 2);
    void *obj[3];
    for (auto &o : obj) {
        o = vmk_SlabAlloc(slab);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ((uintptr_t)o % 64, 0u);
        EXPECT_EQ(static_cast<u8 *>(o)[199], 0xa5);
    }
    EXPECT_EQ(counts.ctor.load(), 3);
    EXPECT_EQ(vmk_SlabAlloc(slab), nullptr);
    EXPECT_EQ(vmk_SlabAllocWithTimeout(slab, 0), nullptr);
    vmk_SlabFree(slab, obj[1]);
    // The freed object itself comes back and is not constructed again: the counts stay at 3 and 0
    // until destroy runs the three destructors.
    EXPECT_EQ(vmk_SlabAlloc(slab), obj[1]);
    EXPECT_EQ(counts.ctor.load(), 3);
    EXPECT_EQ(counts.dtor.load(), 0);
    for (auto &o : obj)
        vmk_SlabFree(slab, o);
    EXPECT_EQ(vmk_SlabDestroy(slab), VMK_OK);
    EXPECT_EQ(counts.dtor.load(), 3);
}

TEST_F(Slab, ALargeReserveCostsNothingUntilTakenAndStopsAtOnceWhenFull)
{
    constexpr s32 n = 65536;            /* 32 MiB of 512-byte objects */
    vmk_SlabProps p = props("ztc-fixed", n, n);
    p.objSize = 512;
    // A constructor would write to the reserved memory and make it resident, which is what this
    // test measures.
    p.ctor = nullptr;
    p.dtor = nullptr;
    vmk_SlabID slab;
    unsigned long long before = ztc_resident_bytes();
    ASSERT_EQ(vmk_SlabCreate(&p, &slab), VMK_OK);
    // The bound is a sixteenth of the reserve: 65536 * 512 / 16 = 2 MiB out of 32 MiB.
    EXPECT_LT(ztc_resident_bytes() - before, (unsigned long long)n * 512 / 16);
    std::vector<void *> objs;
    for (s32 i = 0; i < n; i++)
        objs.push_back(vmk_SlabAlloc(slab));
    for (size_t i : {(size_t)0, (size_t)n / 2, (size_t)n - 1}) {
        ASSERT_NE(objs[i], nullptr);
        EXPECT_EQ((uintptr_t)objs[i] % 64, 0u);
        const u8 *b = static_cast<const u8 *>(objs[i]);
        EXPECT_EQ(std::count(b, b + 512, 0), 512);
    }
    // As many distinct addresses as allocations means no object was handed out twice.
    EXPECT_EQ(std::set<void *>(objs.begin(), objs.end()).size(), (size_t)n);

    /* Full: a take that may not wait gets none at once, even on a clock
     * that never moves. */
    EXPECT_EQ(vmk_SlabAlloc(slab), nullptr);
    EXPECT_EQ(vmk_SlabAllocWithTimeout(slab, 0), nullptr);
    memset(objs[7], 0x5a, 512);
    vmk_SlabFree(slab, objs[7]);
    EXPECT_EQ(vmk_SlabAlloc(slab), objs[7]);
    for (void *o : objs)
        vmk_SlabFree(slab, o);
    EXPECT_EQ(vmk_SlabDestroy(slab), VMK_OK);
}

// Shared between a test and its waiting thread. obj and at are plain fields, so the test reads
// them after kthread_stop has seen the thread end; done is atomic because it is polled while the
// thread runs.
struct slab_waiter {
    vmk_SlabID slab;
    u32 timeout_ms;
    std::atomic<bool> done{false};
    void *obj = nullptr;
    u64 at = 0;
};

int slab_wait_fn(void *arg)
{
    auto *w = static_cast<slab_waiter *>(arg);
    w->obj = vmk_SlabAllocWithTimeout(w->slab, w->timeout_ms);
    w->at = plat_clock_now_ns();
    w->done = true;
    return 0;
}

TEST_F(Slab, AllocationAtMaxWaitsForAFreeOrItsTimeout)
{
    vmk_SlabProps p = props("ztc-wait", 0, 1);
    vmk_SlabID slab;
    // With a maximum of 1 and that object held, a further allocation has to wait.
    ASSERT_EQ(vmk_SlabCreate(&p, &slab), VMK_OK);
    void *held = vmk_SlabAlloc(slab);
    ASSERT_NE(held, nullptr);

    for (u32 timeout : {10000u, VMK_TIMEOUT_UNLIMITED_MS}) {
        SCOPED_TRACE(timeout);
        slab_waiter w{slab, timeout};
        struct task_struct *t = kthread_run(slab_wait_fn, &w, "slab-waiter");
        // The waiter must be blocked before the clock moves, or its deadline would be counted from
        // the later time. An unlimited wait has no deadline to show up among the timed waiters, so
        // that round sleeps for a moment of real time instead.
        if (timeout != VMK_TIMEOUT_UNLIMITED_MS)
            ASSERT_TRUE(wait_timed_waiters(1));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // 5000 ms is short of the 10000 ms timeout, so neither round may have returned yet.
        plat_clock_advance_ms(5000);
        EXPECT_FALSE(w.done.load());
        vmk_SlabFree(slab, held);
        // Waits for the thread to finish, after which w can be read and may go out of scope.
        kthread_stop(t);
        EXPECT_EQ(w.obj, held);
        held = w.obj;
    }

    slab_waiter w{slab, 100};
    struct task_struct *t = kthread_run(slab_wait_fn, &w, "slab-waiter");
    ASSERT_TRUE(wait_timed_waiters(1));
    u64 start = plat_clock_now_ns();
    plat_clock_advance_ms(100);
    kthread_stop(t);
    EXPECT_EQ(w.obj, nullptr);
    // The clock stands still apart from the advance, so the wait ends at exactly its 100 ms
    // deadline.
    EXPECT_EQ(w.at - start, 100 * MS);

    vmk_SlabFree(slab, held);
    EXPECT_EQ(vmk_SlabDestroy(slab), VMK_OK);
}

TEST_F(Slab, BadPropertiesAndInjectedFailures)
{
    vmk_SlabID slab;
    const struct {
        const char *what;
        void (*spoil)(vmk_SlabProps *);
    } bad[] = {
        {"no name", [](vmk_SlabProps *p) { p->name = nullptr; }},
        {"size 0", [](vmk_SlabProps *p) { p->objSize = 0; }},
        {"max below min", [](vmk_SlabProps *p) { p->maxObj = 1; }},
        {"negative min", [](vmk_SlabProps *p) { p->minObj = -2; }},
        {"alignment not a power of two", [](vmk_SlabProps *p) { p->alignment = 48; }},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.what);
        // Good properties with a minimum of 2 and a maximum of 4, of which each row spoils one; a
        // maximum of 1, for example, falls below the minimum.
        vmk_SlabProps p = props("ztc-bad", 2, 4);
        b.spoil(&p);
        EXPECT_EQ(vmk_SlabCreate(&p, &slab), VMK_BAD_PARAM);
    }
    // Bad properties are refused before any object is constructed.
    EXPECT_EQ(counts.ctor.load(), 0);

    vmk_SlabProps p = props("ztc-inject", 1, VMK_SLAB_UNLIMITED);
    plat_fail_add({PLAT_FAIL_SLAB_CREATE, 0, 0, "ztc-inject", 1});
    EXPECT_EQ(vmk_SlabCreate(&p, &slab), VMK_NO_MEMORY);
    // The rule was good for one failure, so the same create now succeeds.
    ASSERT_EQ(vmk_SlabCreate(&p, &slab), VMK_OK);
    plat_fail_add({PLAT_FAIL_SLAB_ALLOC, 0, 0, "ztc-inject", 1});
    // An injected failure returns null at once even though the caller would wait without limit.
    EXPECT_EQ(vmk_SlabAllocWithTimeout(slab, VMK_TIMEOUT_UNLIMITED_MS), nullptr);
    std::vector<void *> objs;
    for (int i = 0; i < 10; i++)      /* unlimited */
        objs.push_back(vmk_SlabAlloc(slab));
    for (void *o : objs) {
        EXPECT_NE(o, nullptr);
        vmk_SlabFree(slab, o);
    }
    EXPECT_EQ(vmk_SlabDestroy(slab), VMK_OK);
    EXPECT_EQ(counts.ctor.load(), counts.dtor.load());
}

TEST_F(Slab, DestroyWithObjectsOutIsABug)
{
    vmk_SlabProps p = props("ztc-leaky", 1, 4);
    // The block runs in a child process whose stderr is matched against the pattern, so the log
    // has to be sent there first.
    EXPECT_DEATH(
        {
            vmk_SlabID slab;
            log_to_stderr();
            vmk_SlabCreate(&p, &slab);
            vmk_SlabAlloc(slab);
            vmk_SlabDestroy(slab);
        },
        "slab ztc-leaky has 1 objects still allocated.*BUG: failure at");
}

TEST(Name, FitsOrIsTooLong)
{
    vmk_Name n;
    ASSERT_EQ(vmk_NameInitialize(&n, "ztc-heap"), VMK_OK);
    EXPECT_STREQ(vmk_NameToString(&n), "ztc-heap");
    // The longest name that fits has 31 characters; one of 32 is refused and not cut short.
    EXPECT_EQ(vmk_NameInitialize(&n, std::string(31, 'x').c_str()), VMK_OK);
    EXPECT_EQ(vmk_NameInitialize(&n, std::string(32, 'x').c_str()), VMK_NAME_TOO_LONG);
}

TEST(ModuleId, IsPerThreadAndSettable)
{
    EXPECT_EQ(vmk_ModuleGetCurrentID(), 0);
    vmk_ModuleSetCurrentID(5);
    EXPECT_EQ(vmk_ModuleGetCurrentID(), 5);
    int other = -1;
    // A new thread starts at 0 although this one has set 5.
    std::thread([&] { other = vmk_ModuleGetCurrentID(); }).join();
    EXPECT_EQ(other, 0);
    // Later tests on this thread may expect the initial id, as the first check here does.
    vmk_ModuleSetCurrentID(0);
}

} // namespace

/* The ticketed pointer queue behind the superbuffer pools, and this
 * generation's queue clean-up rules. */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "kplat/mem.h"
#include "kplat/module.h"
#include "lib/mpmcq.h"

namespace {

// Checks a bounded queue of 64-bit values: how its ring is sized, how it fails to build, when a
// get is refused, and where a put goes when its slot is still taken. Each Mpmcq test runs on a
// heap swapped in for the module's, and Q ties a queue to a scope so that it is cleaned up before
// that heap is destroyed. The values put in stay clear of the empty value given here.
constexpr u64 kEmpty = 0xdeadbeef;

/* A heap of the test's own, so what a queue leaves behind shows. */
class Mpmcq : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = THIS_MODULE->heap;
        THIS_MODULE->heap = plat_heap_create("mpmcq_test", 1 << 20, 1ull << 32);
    }
    void TearDown() override
    {
        // Failure rules are dropped first, so one left by a test that ended early cannot affect
        // later work.
        plat_fail_clear();
        // The result must be 0, which makes each test a leak check as well. The module's own heap
        // returns only after this one is gone.
        EXPECT_EQ(plat_heap_destroy(THIS_MODULE->heap), 0u);
        THIS_MODULE->heap = saved;
    }
    plat_heap *saved = nullptr;
};

struct Q {
    mpmcq *q = nullptr;
    explicit Q(u32 entries)
    {
        mpmcq_param p{kEmpty, entries};
        EXPECT_EQ(mpmcq_init(&p, &q), 0);
    }
    ~Q() { mpmcq_cleanup(q); }
    // Reads a fresh snapshot of the statistics, so tests can compare a counter between steps.
    u64 ev(mpmcq_ev e)
    {
        mpmcq_stats s;
        mpmcq_get_stats(q, &s);
        return s.ev[e];
    }
};

TEST_F(Mpmcq, EntriesMustBeAPowerOfTwoAndSizeTheSlotRing)
{
    // The sizes fit sixteen slots per entry with a floor of 2048: 128 entries still give 2048, and
    // 256 give 4096. Zero is refused like 100.
    struct Case {
        u32 entries;
        int rc;
        u32 slots;
    } cases[] = {{100, -EINVAL, 0}, {0, -EINVAL, 0}, {1, 0, 2048}, {64, 0, 2048}, {128, 0, 2048}, {256, 0, 4096}};
    for (const Case &c : cases) {
        mpmcq_param p{kEmpty, c.entries};
        mpmcq *q = nullptr;
        EXPECT_EQ(mpmcq_init(&p, &q), c.rc) << c.entries;
        if (c.rc) {
            EXPECT_EQ(q, nullptr);
            continue;
        }
        EXPECT_EQ(q->nslots, c.slots);
        EXPECT_EQ(q->slot_bytes, (u64)c.slots * 128);
        mpmcq_cleanup(q);
    }
}

TEST_F(Mpmcq, EveryFailedAllocationFailsTheBuildAndReleasesAll)
{
    size_t mark = plat_heap_in_use(THIS_MODULE->heap);
    // Fails the first allocation, then the second and so on, until a build succeeds because it
    // makes fewer than nth. Ending above 3 shows that at least three allocations were tried.
    for (unsigned nth = 1;; nth++) {
        plat_fail_add({PLAT_FAIL_KMALLOC, nth, 0, "", 1});
        mpmcq_param p{kEmpty, 16};
        mpmcq *q = nullptr;
        int rc = mpmcq_init(&p, &q);
        plat_fail_clear();
        if (rc == 0) {
            EXPECT_GT(nth, 3u);
            mpmcq_cleanup(q);
            break;
        }
        EXPECT_EQ(rc, -ENOMEM) << nth;
        EXPECT_EQ(q, nullptr);
        EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), mark) << nth;
    }
    EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), mark);
}

TEST_F(Mpmcq, ANonWaitingGetNeedsMoreThanItAsksFor)
{
    Q q(16);
    mpmcq_put(q.q, 11);
    mpmcq_put(q.q, 12);
    u64 out[3] = {};
    EXPECT_EQ(mpmcq_get(q.q, out, 3, 0), -ENOMEM);
    // The counter went up by the three values asked for, not by one call.
    EXPECT_EQ(q.ev(MPMCQ_GET_NA), 3u);
    // Two values are there and two are asked for, yet a get that does not wait is refused; it
    // needs at least one to remain. The last value therefore comes out only with the wait argument
    // set.
    EXPECT_EQ(mpmcq_get(q.q, out, 2, 0), -ENOMEM);
    ASSERT_EQ(mpmcq_get(q.q, out, 1, 0), 0);
    EXPECT_EQ(out[0], 11u);
    ASSERT_EQ(mpmcq_get(q.q, out, 1, 1), 0);
    EXPECT_EQ(out[0], 12u);
    EXPECT_EQ(mpmcq_get(q.q, out, 0, 0), 0);
}

TEST_F(Mpmcq, APutOnAnOccupiedSlotParksOnAnEarlyRecord)
{
    Q q(1);
    // The ring has 2048 slots, so the 2049th put comes round to the first slot, where 1000 still
    // sits, and parks. The gets must still return it last.
    for (u64 v = 0; v <= 2048; v++)
        mpmcq_put(q.q, 1000 + v);
    EXPECT_EQ(q.ev(MPMCQ_PUT_EARLY), 1u);
    std::vector<u64> out(2049);
    ASSERT_EQ(mpmcq_get(q.q, out.data(), 2049, 1), 0);
    for (u64 v = 0; v <= 2048; v++)
        ASSERT_EQ(out[v], 1000 + v);
    EXPECT_EQ(q.ev(MPMCQ_GET_EARLY), 1u);
    /* The record is back: the same lap again parks once more. */
    for (u64 v = 0; v <= 2048; v++)
        mpmcq_put(q.q, v);
    EXPECT_EQ(q.ev(MPMCQ_PUT_EARLY), 2u);
}

TEST_F(Mpmcq, CleanupTakesBackRecordsStillParked)
{
    size_t mark = plat_heap_in_use(THIS_MODULE->heap);
    {
        Q q(1);
        for (u64 v = 0; v <= 2048; v++)
            mpmcq_put(q.q, v);
    }
    EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), mark);
}

TEST_F(Mpmcq, APutWithNoEarlyRecordLeftStopsTheHost)
{
    Q q(1);
    for (u64 v = 0; v <= 2048; v++)
        mpmcq_put(q.q, v);
    // The single early record is already parked, and this put meets another occupied slot.
    EXPECT_DEATH(mpmcq_put(q.q, 1), "BUG: failure at .*mpmcq_put.*\\(sch_v3/src/mpmcq\\)");
}

/* As the pools use it: never more values than entries, each taken and
 * given back by many threads at once; none is lost or doubled. */
TEST_F(Mpmcq, ValuesCirculatingBetweenThreadsStayExactlyOnce)
{
    constexpr u32 kEntries = 64;
    constexpr int kThreads = 6, kRounds = 20000;
    Q q(kEntries);
    for (u64 v = 1; v <= kEntries; v++)
        mpmcq_put(q.q, v);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                u64 v[2] = {};
                // Takes one or two values in turn. Six threads hold at most 12 of the 64, so a
                // waiting get cannot be starved for good.
                u32 n = 1 + (u32)((t + i) & 1);
                int rc = mpmcq_get(q.q, v, n, t & 1);
                // Even-numbered threads do not wait and may be refused; they then hold nothing to
                // give back.
                if (rc) {
                    EXPECT_EQ(rc, -ENOMEM);
                    continue;
                }
                for (u32 k = 0; k < n; k++) {
                    EXPECT_TRUE(v[k] >= 1 && v[k] <= kEntries) << v[k];
                    mpmcq_put(q.q, v[k]);
                }
            }
        });
    for (auto &t : ts)
        t.join();
    std::vector<u64> out(kEntries);
    // Has to wait: taking all 64 without waiting would be refused, as none would remain.
    ASSERT_EQ(mpmcq_get(q.q, out.data(), kEntries, 1), 0);
    std::set<u64> all(out.begin(), out.end());
    // 64 distinct values with lowest 1 and highest 64 can only be 1 to 64, each once.
    EXPECT_EQ(all.size(), (size_t)kEntries);
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), (u64)kEntries);
}

TEST(Sch3Queues, ATailQueueLeftWithAnElementStopsTheHost)
{
    stq q;
    stq_init(&q);
    stq_cleanup(&q);
    stq_node n;
    stq_push(&q, &n);
    EXPECT_DEATH(stq_cleanup(&q), "BUG: failure at .*stq_cleanup.*\\(sch_v3/src/stq\\)");
    // The death check ran in a child process, so the node is still queued here.
    stq_pop(&q);
    mpscq m;
    ASSERT_EQ(mpscq_init(&m, nullptr, nullptr), 0);
    mpscq_node mn;
    mpscq_push(&m, &mn);
    mpscq_cleanup(&m);      /* nothing to do in this generation */
    EXPECT_EQ(mpscq_pop(&m), &mn);
}

} // namespace

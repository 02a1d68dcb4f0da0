/* The scheduler's queues, byte maps and per-CPU counters. */
#include "../diagnostic/diag_test.h"
#include "lib/mp_ctr.h"
#include "lib/sch_queue.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Adds nothing to DebugServices but a suite name. SchCtr below extends it with a fixed CPU count.
class SchLib : public DebugServices {};

// The link is embedded, so the consumer gets from a popped node back to its element with
// container_of. producer and seq are plain fields written before the push and read after the pop,
// so only the queue's own ordering makes them visible to the consumer.
struct elem {
    struct mpscq_node link;
    u32 producer;
    u32 seq;
};

TEST_F(SchLib, MpscqKeepsEveryElementOnceInEachProducersOrder)
{
    constexpr int producers = 4, per = 100000;
    struct mpscq q;
    int freeze = 0;
    ASSERT_EQ(mpscq_init(&q, &freeze, nullptr), 0);

    std::vector<elem> elems(producers * per);
    std::atomic<bool> go{false};
    std::vector<std::thread> th;
    for (int p = 0; p < producers; p++)
        th.emplace_back([&, p] {
            // Holding the producers at this gate until all have been created makes their pushes
            // overlap instead of running one thread after another.
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < per; i++) {
                // Each producer owns a separate slice of per elements, so no node is shared or
                // pushed twice: element 5 of producer 2 is elems[200005].
                elem *e = &elems[p * per + i];
                e->producer = p;
                e->seq = i;
                mpscq_push(&q, &e->link);
            }
        });

    // next[p] is the sequence number that the consumer expects from producer p.
    std::vector<u32> next(producers, 0);
    int got = 0, misorder = 0;
    go = true;
    while (got < producers * per) {
        struct mpscq_node *n = mpscq_pop(&q);
        // A null pop only means that nothing is there at the moment. The loop ends on the count,
        // so a lost element would show as a test that never finishes.
        if (!n)
            continue;
        elem *e = container_of(n, elem, link);
        misorder += e->seq != next[e->producer];
        // Set from the element, not incremented, so one gap counts once: for 0, 2, 3 only the 2 is
        // a mismatch, and 3 is expected again afterwards.
        next[e->producer] = e->seq + 1;
        got++;
    }
    for (auto &t : th)
        t.join();

    EXPECT_EQ(misorder, 0);
    for (int p = 0; p < producers; p++)
        EXPECT_EQ(next[p], (u32)per);
    EXPECT_EQ(mpscq_pop(&q), nullptr);
    // Once drained, the queue must have both ends back on its built-in stub, with no pointer left
    // into elems.
    EXPECT_EQ(q.prod.load(), &q.stub);
    EXPECT_EQ(q.cons, &q.stub);
    mpscq_cleanup(&q);
    EXPECT_EQ(freeze, 0);
}

/* The consumer takes every element of producer 0 from behind the head and
 * puts them in front of it, in their order, while the producers append:
 * the newest element is taken too. Every element comes out once and each
 * producer's elements keep their order. */
TEST_F(SchLib, MpscqElementsMovedAheadOfTheHeadKeepTheirOrder)
{
    constexpr int producers = 3, per = 20000, walk = 256;
    struct mpscq q;
    ASSERT_EQ(mpscq_init(&q, nullptr, nullptr), 0);
    std::vector<elem> elems(producers * per);
    std::atomic<bool> go{false};
    std::atomic<int> pushed{0};
    std::vector<std::thread> th;
    for (int p = 0; p < producers; p++)
        th.emplace_back([&, p] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < per; i++) {
                elem *e = &elems[p * per + i];
                e->producer = p;
                e->seq = i;
                mpscq_push(&q, &e->link);
                // Counted after the push has returned, so pushed never includes an element that is
                // still being linked.
                pushed.fetch_add(1);
                /* short queues: the walks reach the newest element */
                if (i % 8 == 0)
                    std::this_thread::yield();
            }
        });

    std::vector<u32> next(producers, 0);
    int got = 0, misorder = 0, moved = 0;
    go = true;
    while (got < producers * per) {
        /* A consumer faster than its producers (a loaded machine) would
         * never find anything behind the head: now and then let a backlog
         * build. */
        if (got % 1024 == 0)
            while (pushed.load() - got < std::min(32, producers * per - got))
                std::this_thread::yield();
        struct mpscq_node *h = mpscq_pop(&q);
        if (!h)
            continue;
        elem *he = container_of(h, elem, link);
        // A return of 0 means that h is back at the head, where it serves as a fixed predecessor
        // for the walk. If the push is refused, h is consumed as popped, and so is an element of
        // producer 0.
        if (he->producer != 0 && !mpscq_push_head(&q, h)) {
            struct mpscq_node *prev = h, *first = nullptr, *last = nullptr;
            int steps = 0;
            // prev trails the walk and is the last element that stays. After an unlink prev is
            // unchanged and its next is read again; after a kept element prev moves on to it. walk
            // bounds the steps, as producers keep appending meanwhile.
            for (struct mpscq_node *n = mpscq_next(&q, prev); n && steps++ < walk; n = mpscq_next(&q, prev)) {
                if (container_of(n, elem, link)->producer != 0) {
                    prev = n;
                    continue;
                }
                mpscq_unlink(&q, prev, n);
                // n is off the queue here, so its link can be used to append it to a private
                // chain. Appending in walk order is what preserves producer 0's sequence.
                if (last)
                    last->next.store(n);
                else
                    first = n;
                last = n;
                moved++;
            }
            if (first) {
                // The whole chain goes in front of h in one call. With A from producer 0 and B
                // from another, B1 A1 B2 A2 becomes A1 A2 B1 B2.
                ASSERT_EQ(mpscq_push_head_chain(&q, first, last), 0);
            }
            // This yields the first moved element, or h itself if none was found. It can't be
            // null, because h was put back above and this thread is the only consumer.
            h = mpscq_pop(&q);
            ASSERT_NE(h, nullptr);
            he = container_of(h, elem, link);
        }
        misorder += he->seq != next[he->producer];
        next[he->producer] = he->seq + 1;
        got++;
    }
    for (auto &t : th)
        t.join();

    EXPECT_EQ(misorder, 0);
    // Without a single move the order checks would pass and prove nothing about unlinking, so at
    // least one is required.
    EXPECT_GT(moved, 0);
    for (int p = 0; p < producers; p++)
        EXPECT_EQ(next[p], (u32)per);
    EXPECT_EQ(mpscq_pop(&q), nullptr);
    EXPECT_EQ(q.prod.load(), &q.stub);
}

/* Taking the newest element: with no producer behind it the one before
 * becomes the newest and takes the next push; a producer that swapped the
 * producer end past it but has not linked yet is waited for, and what it
 * pushed follows the one before. */
TEST_F(SchLib, MpscqUnlinkOfTheNewestElement)
{
    for (bool half_done : {false, true}) {
        SCOPED_TRACE(half_done ? "a push behind it half done" : "no producer behind it");
        struct mpscq q;
        elem a{}, b{}, c{};
        ASSERT_EQ(mpscq_init(&q, nullptr, nullptr), 0);
        mpscq_push(&q, &a.link);
        mpscq_push(&q, &b.link);
        // Popping a and pushing it back gives the state that the walk in the test above starts
        // from: a real element at the head as predecessor, and b behind it as the newest.
        ASSERT_EQ(mpscq_pop(&q), &a.link);
        ASSERT_EQ(mpscq_push_head(&q, &a.link), 0);
        ASSERT_EQ(mpscq_next(&q, &a.link), &b.link);
        ASSERT_EQ(mpscq_next(&q, &b.link), nullptr);
        if (!half_done) {
            mpscq_unlink(&q, &a.link, &b.link);
            // The producer end has to step back from b to a. If it stayed on b, the push of c
            // would link behind an element that is no longer in the queue.
            EXPECT_EQ(q.prod.load(), &a.link);
            mpscq_push(&q, &c.link);
        } else {
            // These two steps are a push of c done by hand up to its middle: the producer end
            // already names c, but b's next is still null.
            c.link.next.store(nullptr);
            ASSERT_EQ(q.prod.exchange(&c.link), &b.link);
            std::atomic<bool> done{false};
            // The unlink needs a thread of its own, because it is expected to block until this
            // thread stores the missing link.
            std::thread consumer([&] {
                mpscq_unlink(&q, &a.link, &b.link);
                done = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(done.load());
            // Completes the push. The unlink can now see c behind b and join it to a.
            b.link.next.store(&c.link, std::memory_order_release);
            consumer.join();
        }
        // Both variants must end alike: a, then c, with b gone and the queue back on its stub.
        EXPECT_EQ(mpscq_pop(&q), &a.link);
        EXPECT_EQ(mpscq_pop(&q), &c.link);
        EXPECT_EQ(mpscq_pop(&q), nullptr);
        EXPECT_EQ(q.prod.load(), &q.stub);
    }
}

TEST_F(SchLib, MpscqSingleElementEmptiesBackToTheStub)
{
    struct mpscq q;
    elem a{};
    ASSERT_EQ(mpscq_init(&q, nullptr, nullptr), 0);
    EXPECT_EQ(mpscq_pop(&q), nullptr);
    // The second round pushes the same element again, which works only if the first one left
    // neither the stub nor the element half linked.
    for (int round = 0; round < 2; round++) {
        mpscq_push(&q, &a.link);
        EXPECT_EQ(mpscq_pop(&q), &a.link);
        EXPECT_EQ(mpscq_pop(&q), nullptr);
        EXPECT_EQ(q.prod.load(), &q.stub);
        EXPECT_EQ(q.cons, &q.stub);
        // A stale pointer to a in the stub would make the empty queue look as if it still held an
        // element.
        EXPECT_EQ(q.stub.next.load(), nullptr);
    }
}

/* A producer that has swapped the producer end but not yet linked leaves a
 * gap in the chain: the consumer must wait for the link, not lose or reorder
 * what follows. */
TEST_F(SchLib, MpscqPopWaitsForAHalfDonePush)
{
    struct mpscq q;
    elem a{}, b{};
    ASSERT_EQ(mpscq_init(&q, nullptr, nullptr), 0);
    mpscq_push(&q, &a.link);

    // A push of b by hand without its last step. prev is the node whose next is still to be
    // written.
    b.link.next.store(nullptr);
    struct mpscq_node *prev = q.prod.exchange(&b.link);
    ASSERT_EQ(prev, &a.link);

    std::atomic<struct mpscq_node *> popped{nullptr};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        // a is the last linked element but no longer the producer end, so the pop can neither hand
        // the queue back to the stub nor find a successor yet.
        popped = mpscq_pop(&q);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A consumer that is slow to start also leaves done false, so a loaded machine can't make this
    // check fail.
    EXPECT_FALSE(done.load());
    prev->next.store(&b.link, std::memory_order_release);
    consumer.join();

    EXPECT_EQ(popped.load(), &a.link);
    EXPECT_EQ(mpscq_pop(&q), &b.link);
    EXPECT_EQ(mpscq_pop(&q), nullptr);
}

TEST_F(SchLib, MpscqCleanupOfANonEmptyQueueFreezes)
{
    /* The frozen thread never returns: what it uses must outlive the test. */
    static struct mpscq q;
    static elem a;
    static int freeze;
    ASSERT_EQ(mpscq_init(&q, &freeze, nullptr), 0);
    mpscq_push(&q, &a.link);

    // Detached because the cleanup is not expected to return and a join would hang. The lambda
    // needs no capture, as q is static.
    std::thread([] { mpscq_cleanup(&q); }).detach();
    ASSERT_TRUE(plat_dmesg_wait("frozen state", 10000));
    EXPECT_EQ(count_lines_with("CRITICAL. The card is in frozen state (detail:"), 1);
    EXPECT_EQ(count_lines_with("replace this card. mpscq is not empty"), 1);
    EXPECT_EQ(freeze, 1);
}

TEST_F(SchLib, MpscqCleanupOnAFrozenCardLeavesTheQueue)
{
    struct mpscq q;
    elem a;
    // With the flag already set, cleanup of a non-empty queue must return without a new freeze
    // message and leave the element in place to be popped.
    int freeze = 1;
    ASSERT_EQ(mpscq_init(&q, &freeze, nullptr), 0);
    mpscq_push(&q, &a.link);
    mpscq_cleanup(&q);
    EXPECT_EQ(count_lines_with("frozen state"), 0);
    EXPECT_EQ(mpscq_pop(&q), &a.link);
}

TEST_F(SchLib, StqMoveTakesAllIntoAnEmptyDestinationOrNothing)
{
    struct move_case {
        const char *what;
        int ndst, nsrc, rc;
    };
    // The code is a sum: 1 for a destination that is not empty plus 2 for an empty source, hence 3
    // for both. Any code but 0 means that nothing was moved.
    const move_case cases[] = {
        {"empty destination", 0, 3, 0},
        {"destination not empty", 1, 2, 1},
        {"source empty", 0, 0, 2},
        {"both", 2, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct stq dst, src;
        stq_init(&dst);
        stq_init(&src);
        // The vectors get their full size before the pushes, because the queues keep pointers to
        // the nodes and a later reallocation would leave them dangling.
        std::vector<stq_node> d(c.ndst), s(c.nsrc);
        for (auto &n : d)
            stq_push(&dst, &n);
        for (auto &n : s)
            stq_push(&src, &n);

        EXPECT_EQ(stq_move(&dst, &src), c.rc);

        std::vector<stq_node *> want_dst, want_src, got_dst, got_src;
        for (auto &n : d)
            want_dst.push_back(&n);
        // Source nodes are expected in the destination only after a move that returned 0;
        // otherwise they must still be in the source, in order.
        for (auto &n : s)
            (c.rc ? want_src : want_dst).push_back(&n);
        while (stq_node *n = stq_pop(&dst))
            got_dst.push_back(n);
        while (stq_node *n = stq_pop(&src))
            got_src.push_back(n);
        EXPECT_EQ(got_dst, want_dst);
        EXPECT_EQ(got_src, want_src);
        // Popping the last node must also clear the tail, or the next push would append to a node
        // that has left the queue.
        EXPECT_EQ(dst.tail, nullptr);
        EXPECT_EQ(src.tail, nullptr);
    }
}

TEST_F(SchLib, SpscqIsBoundedAndKeepsOrderAcrossTheWrap)
{
    struct spscq q;
    int v[8];
    ASSERT_EQ(spscq_init(&q, 4), 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(spscq_put(&q, &v[i]), 0);
    // All four slots are usable, so the fifth put is the first to be refused.
    EXPECT_EQ(spscq_put(&q, &v[4]), -ENOSPC);

    EXPECT_EQ(spscq_get(&q), &v[0]);
    EXPECT_EQ(spscq_get(&q), &v[1]);
    // The two gets freed two slots, so v[4] and v[5] go in past the wrap and v[6] is refused
    // again. The reads below must then give v[2] to v[5].
    EXPECT_EQ(spscq_put(&q, &v[4]), 0);
    EXPECT_EQ(spscq_put(&q, &v[5]), 0);
    EXPECT_EQ(spscq_put(&q, &v[6]), -ENOSPC);
    for (int i = 2; i < 6; i++)
        EXPECT_EQ(spscq_get(&q), &v[i]);
    EXPECT_EQ(spscq_get(&q), nullptr);
    spscq_cleanup(&q);
    EXPECT_EQ(q.slots, nullptr);

    plat_fail_add({PLAT_FAIL_KMALLOC, 1, 0, "", 1});
    EXPECT_EQ(spscq_init(&q, 4), -ENOMEM);
    // A failed set-up must leave slots null, as cleanup does.
    EXPECT_EQ(q.slots, nullptr);
}

TEST_F(SchLib, BytemapToBitmap)
{
    struct bmap_case {
        const char *what;
        std::vector<int> set;           /* non-zero bytes */
        int bmap_bytes, bitmap_words;
        std::vector<u64> want;
    };
    // Byte n maps to bit n % 64 of word n / 64. Bytes 1 to 8 give 0x1FE; bytes 64 and 71 give bits
    // 0 and 7 of word 1, which is 0x81. In the third case byte 64 would need a second word, so
    // only bit 3 remains.
    const bmap_case cases[] = {
        {"10 mtags, 0 and 9 held", {1, 2, 3, 4, 5, 6, 7, 8}, 10, 1, {0x1FE}},
        {"second bitmap word", {0, 63, 64, 71}, 72, 2, {0x8000000000000001ull, 0x81}},
        {"bits beyond the bitmap dropped", {3, 64}, 72, 1, {0x8}},
        {"all free", {}, 16, 1, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u64> bytemap((c.bmap_bytes + 7) / 8, 0);
        // The values run from 1 to 7, so they are non-zero but differ: byte 1 gets 2, whose lowest
        // bit is clear. A conversion that looked only at bit 0 would fail.
        for (int b : c.set)
            reinterpret_cast<u8 *>(bytemap.data())[b] = (u8)(b % 7 + 1);
        // Filled with ones so that a bit which must be clear has to be written, not merely left
        // alone.
        std::vector<u64> bitmap(c.bitmap_words, ~0ull);
        bmap_bytemap2bitmap(bitmap.data(), c.bitmap_words, bytemap.data(), (int)bytemap.size());
        EXPECT_EQ(bitmap, c.want);
    }
}

TEST_F(SchLib, BytemapDumpIsOneLineWithoutSeverity)
{
    const u64 words[] = {0x0101, 0xff00000000000000ull};
    bmap_dump_bytemap("mtags0", words, 2);
    // Words are padded to 16 digits, and the space after the last one is part of the line.
    EXPECT_TRUE(has_line("mtags0: 0x0000000000000101 0xff00000000000000 "));
}

/* Several threads share each CPU id: a slot add that is not atomic would
 * lose counts when one of them is preempted mid-add. */
class SchCtr : public SchLib {
protected:
    void SetUp() override
    {
        SchLib::SetUp();
        saved_cpus = num_possible_cpus();
        // Two CPU ids for the six threads of the tests below mean that slots are shared. The old
        // count is put back in TearDown.
        plat_set_cpu_count(2);
    }
    void TearDown() override
    {
        plat_set_cpu_count(saved_cpus);
        SchLib::TearDown();
    }

    // Returns only after all threads have been joined, so totals read afterwards are final. That
    // also lets the threads hold fn by reference, while i is copied because it changes with the
    // loop.
    template <typename Fn> static void on_threads(int n, Fn fn)
    {
        std::vector<std::thread> th;
        for (int i = 0; i < n; i++)
            th.emplace_back([&fn, i] { fn(i); });
        for (auto &t : th)
            t.join();
    }

    int saved_cpus = 0;
};

TEST_F(SchCtr, CounterSumsEveryCpusSlot)
{
    struct mp_ctr c;
    ASSERT_EQ(mp_ctr_init_ctrs(&c), 0);
    EXPECT_EQ(mp_ctr_get_val(&c), 0u);
    on_threads(6, [&](int) {
        for (int i = 0; i < 50000; i++)
            mp_ctr_add(&c, 1);
    });
    // Six threads add 50000 each. The next two checks show that the sum really came from both
    // slots.
    EXPECT_EQ(mp_ctr_get_val(&c), 300000u);
    EXPECT_NE(c.ctrs[0].load(), 0u);
    EXPECT_NE(c.ctrs[1].load(), 0u);
    mp_ctr_reset_ctrs(&c);
    EXPECT_EQ(mp_ctr_get_val(&c), 0u);
    mp_ctr_cleanup_ctrs(&c);
    EXPECT_EQ(c.ctrs, nullptr);

    plat_fail_add({PLAT_FAIL_KMALLOC, 1, 0, "", 1});
    EXPECT_EQ(mp_ctr_init_ctrs(&c), -ENOMEM);
    EXPECT_EQ(c.ctrs, nullptr);
    EXPECT_TRUE(plat_dmesg_has("Memory Allocation failure during initialization."));
}

TEST_F(SchCtr, GroupCountsPerIndexAndResets)
{
    struct mp_ctr_grp g;
    // MP_CTR_GRP_MAX itself is an accepted size; one more is refused.
    EXPECT_EQ(mp_ctr_grp_init_ctrs(&g, MP_CTR_GRP_MAX + 1), -EINVAL);
    ASSERT_EQ(mp_ctr_grp_init_ctrs(&g, MP_CTR_GRP_MAX), 0);
    for (int cpu = 0; cpu < num_possible_cpus(); cpu++)
        EXPECT_EQ((uintptr_t)g.cpus[cpu]->ctrs % 64, 0u) << "cpu " << cpu;

    on_threads(6, [&](int t) {
        for (int i = 0; i < 20000; i++) {
            mp_ctr_grp_add(&g, 3, 1);
            mp_ctr_grp_add(&g, MP_CTR_GRP_MAX - 1, (u64)t);
        }
    });
    EXPECT_EQ(mp_ctr_grp_get_val(&g, 3), 120000u);
    // The amount added is the thread number, and 0+1+2+3+4+5 is 15 per round, over 20000 rounds.
    EXPECT_EQ(mp_ctr_grp_get_val(&g, MP_CTR_GRP_MAX - 1), 20000u * 15);
    // An index that nobody added to must stay 0, so adds don't spill into other counters.
    EXPECT_EQ(mp_ctr_grp_get_val(&g, 0), 0u);

    mp_ctr_grp_reset_ctrs(&g, 3);
    EXPECT_EQ(mp_ctr_grp_get_val(&g, 3), 0u);
    EXPECT_EQ(mp_ctr_grp_get_val(&g, MP_CTR_GRP_MAX - 1), 20000u * 15);
    mp_ctr_grp_reset_ctrs(&g, MP_CTR_GRP_ALL);
    EXPECT_EQ(mp_ctr_grp_get_val(&g, MP_CTR_GRP_MAX - 1), 0u);

    // Valid indexes end at MP_CTR_GRP_MAX - 1. A death test runs its statement in a child process,
    // so g is intact here for the cleanup below.
    EXPECT_DEATH(mp_ctr_grp_get_val(&g, MP_CTR_GRP_MAX), "BUG: failure at .*mp_ctr.cpp");
    EXPECT_DEATH(mp_ctr_grp_reset_ctrs(&g, MP_CTR_GRP_MAX), "BUG: failure at .*mp_ctr.cpp");
    mp_ctr_grp_cleanup_ctrs(&g);
    EXPECT_EQ(g.cpus, nullptr);
}

/* Every allocation of a group's set-up can fail; each failure leaves
 * nothing behind (the sanitizer build checks the frees). */
TEST_F(SchCtr, GroupInitFailureAtAnyAllocation)
{
    // nth selects which allocation fails, from the first to the ninth. The bound may exceed what
    // the set-up needs; it then succeeds and is cleaned up.
    for (unsigned long nth = 1; nth <= 1 + 2 * 2 * 2; nth++) {
        SCOPED_TRACE(nth);
        struct mp_ctr_grp g = {};
        plat_fail_clear();
        plat_fail_add({PLAT_FAIL_KMALLOC, nth, 0, "", 1});
        int rc = mp_ctr_grp_init_ctrs(&g, 5);
        // The rule is removed at once, so that an allocation outside the set-up can't hit it.
        plat_fail_clear();
        if (rc == 0) {
            /* nth went past the allocations this heap needed */
            mp_ctr_grp_cleanup_ctrs(&g);
            continue;
        }
        EXPECT_EQ(rc, -ENOMEM);
        EXPECT_EQ(g.cpus, nullptr);
    }
}

}  // namespace

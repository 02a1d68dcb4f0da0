/* Object pools with a maximum: admission, its waiters, the over-return
 * freeze, and batch takers that must retry one at a time. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../diagnostic/diag_test.h"
#include "lib/ndm_mempool.h"

namespace {

// The fixture keeps at most one pool at a time in `pool`, with `freeze` as the int that pool
// raises when it freezes. TearDown destroys whatever `pool` still points to, so a test that
// destroys the pool itself sets the pointer to null afterwards.
class BoundedPool : public DebugServices {
protected:
    // The pool is destroyed before the log is searched, so a leak line written by the destroy is
    // counted. Each test therefore has to return every object it took.
    void TearDown() override
    {
        ndm_mempool_destroy(pool);
        EXPECT_EQ(count_lines_with("Unrelease objects"), 0);
        DebugServices::TearDown();
    }

    // The name "objs" is also the one the injected slab failures below are aimed at, so the two
    // must stay the same.
    void create(int min, u32 max)
    {
        ASSERT_EQ(ndm_mempool_create(pxm_st.debug, "objs", 64, 8, min, max, &pool, &freeze), 0);
    }

    int out() { return atomic_read(&pool->out); }
    int waiters() { return atomic_read(&pool->waiters); }

    // The list is walked under the semaphore's own spinlock, because sleepers link and unlink
    // themselves under it.
    int batch_lock_sleepers()
    {
        int n = 0;
        struct list_head *e;
        spin_lock(&pool->batch_lock.lock);
        list_for_each(e, &pool->batch_lock.wait_list)
            n++;
        spin_unlock(&pool->batch_lock.lock);
        return n;
    }

    /* A taker left asleep would keep the pool it sleeps in: end the program
     * rather than tear the pool down under it. */
    static void join_or_die(std::thread &t, const std::atomic<bool> &done, const char *what)
    {
        // The flag is set as the thread's last step, so once it is seen the join returns promptly.
        // `_Exit` runs no destructors and no TearDown.
        if (!ztc_wait_for([&] { return done.load(); }, 5000)) {
            fprintf(stderr, "%s: still asleep\n", what);
            std::_Exit(1);
        }
        t.join();
    }

    struct ndm_mempool *pool = nullptr;
    int freeze = 0;
};

// A minimum must be at least 1 and not above the maximum: 4 with 2 is refused, 2 with 2 passes.
// Without a maximum only the lower limit is left to check.
TEST_F(BoundedPool, CreateChecksItsLimits)
{
    struct create_case {
        const char *what;
        int min;
        u32 max;
        int rc;
    };
    const create_case cases[] = {
        {"no minimum, with a maximum", 0, 3, -EINVAL},
        {"no minimum, without a maximum", 0, NDM_MEMPOOL_NO_MAX, -EINVAL},
        {"minimum above the maximum", 4, 2, -EINVAL},
        {"zero maximum", 1, 0, -EINVAL},
        {"minimum equal to the maximum", 2, 2, 0},
        {"no maximum, minimum 1", 1, NDM_MEMPOOL_NO_MAX, 0},
        {"no maximum, large minimum", 64, NDM_MEMPOOL_NO_MAX, 0},
    };
    for (const create_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The pointer starts as a non-null address that is no pool, so finding null after a
        // refusal proves that create wrote it.
        struct ndm_mempool *p = (struct ndm_mempool *)this;
        EXPECT_EQ(ndm_mempool_create(pxm_st.debug, "objs", 64, 8, c.min, c.max, &p, &freeze), c.rc);
        if (c.rc) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->max, c.max);
        ndm_mempool_destroy(p);
    }
}

// With a maximum of 3, calls passing 1 fail at once when the pool is full, and calls passing 0
// sleep until there is room.
TEST_F(BoundedPool, TakersBeyondTheMaximumWaitForAReturn)
{
    create(2, 3);
    void *objs[3];
    for (void *&o : objs) {
        o = ndm_mempool_alloc(pool, 1);
        ASSERT_NE(o, nullptr);
    }
    EXPECT_EQ(out(), 3);
    EXPECT_EQ(ndm_mempool_alloc(pool, 1), nullptr);
    void *batch[2] = {};
    EXPECT_EQ(ndm_mempool_multi_alloc(pool, 2, 1, batch), -ENOMEM);
    EXPECT_EQ(out(), 3) << "a refused taker left its count behind";
    EXPECT_EQ(waiters(), 0);

    std::atomic<void *> got{nullptr};
    std::atomic<bool> done{false};
    std::thread t([&] {
        got = ndm_mempool_alloc(pool, 0);
        done = true;
    });
    // The return must not happen before the taker sleeps; otherwise it would simply find room and
    // the wake-up would go untested.
    ASSERT_TRUE(ztc_wait_for([&] { return waiters() == 1; }, 5000));
    EXPECT_FALSE(done.load());
    ndm_mempool_free(pool, objs[0]);
    join_or_die(t, done, "single taker");
    ASSERT_NE(got.load(), nullptr);
    // The object goes back into slot 0 so that the batch return below hands in two objects that
    // are really out.
    objs[0] = got.load();
    EXPECT_EQ(waiters(), 0);
    EXPECT_EQ(out(), 3);

    /* A batch return wakes as many sleepers as it returned objects. */
    std::atomic<void *> g[2] = {nullptr, nullptr};
    std::atomic<bool> g_done[2] = {false, false};
    std::thread gt[2];
    for (int k = 0; k < 2; k++)
        gt[k] = std::thread([&, k] {
            g[k] = ndm_mempool_alloc(pool, 0);
            g_done[k] = true;
        });
    ASSERT_TRUE(ztc_wait_for([&] { return waiters() == 2; }, 5000));
    // This takes the count from 3 to 1, and both sleepers bring it back to 3. Were only one woken,
    // the other would stay asleep and join_or_die would end the program.
    ndm_mempool_multi_free(pool, 2, objs);
    join_or_die(gt[0], g_done[0], "first single taker");
    join_or_die(gt[1], g_done[1], "second single taker");
    ASSERT_NE(g[0].load(), nullptr);
    ASSERT_NE(g[1].load(), nullptr);
    EXPECT_EQ(out(), 3);

    /* A batch sleeper goes on sleeping until its whole batch fits. */
    int rc = 1;
    // The flag is still true from the first taker and has to be cleared before the new thread
    // starts.
    done = false;
    std::thread b([&] {
        rc = ndm_mempool_multi_alloc(pool, 2, 0, batch);
        done = true;
    });
    ASSERT_TRUE(ztc_wait_for([&] { return waiters() == 1; }, 5000));
    // Now 2 of 3 are out. A batch of 2 needs the count at 1 or less, so this return is not enough;
    // the next one is, as 1 + 2 = 3.
    ndm_mempool_free(pool, g[0].load());
    // Nothing signals that a thread stayed asleep, so the test allows it some time in which it
    // could wrongly finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load()) << "a batch of 2 taken with 2 of 3 out";
    ndm_mempool_free(pool, g[1].load());
    join_or_die(b, done, "batch taker");
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(out(), 3);

    ndm_mempool_multi_free(pool, 2, batch);
    ndm_mempool_free(pool, objs[2]);
    EXPECT_EQ(out(), 0);
    EXPECT_EQ(waiters(), 0);
    EXPECT_EQ(freeze, 0);
}

// The batch limit is the minimum, not the maximum: 5 is refused although 8 may be out, and 4 is
// served. The refusal must also come at once for a call that may sleep, since this thread is the
// only one and nobody would wake it.
TEST_F(BoundedPool, BatchAboveTheMinimumIsRefused)
{
    create(4, 8);
    void *objs[5] = {};
    EXPECT_EQ(ndm_mempool_multi_alloc(pool, 5, 1, objs), -EINVAL);
    EXPECT_EQ(ndm_mempool_multi_alloc(pool, 5, 0, objs), -EINVAL);
    EXPECT_EQ(out(), 0);
    ASSERT_EQ(ndm_mempool_multi_alloc(pool, 4, 1, objs), 0);
    EXPECT_EQ(out(), 4);
    ndm_mempool_multi_free(pool, 4, objs);
    EXPECT_EQ(out(), 0);
}

/* A take the reserve cannot serve gives its admission back. */
TEST_F(BoundedPool, FailedTakesGiveTheirCountBack)
{
    create(2, 3);
    plat_fail_add({PLAT_FAIL_SLAB_ALLOC, 1, 0, "objs", 1});
    EXPECT_EQ(ndm_mempool_alloc(pool, 1), nullptr);
    EXPECT_EQ(out(), 0);
    void *objs[2] = {};
    // The second allocation fails, when the batch already has one object in hand. Both admissions
    // must be given back, and TearDown looks for the leak line in case that object was not.
    plat_fail_add({PLAT_FAIL_SLAB_ALLOC, 2, 0, "objs", 1});
    EXPECT_EQ(ndm_mempool_multi_alloc(pool, 2, 1, objs), -ENOMEM);
    EXPECT_EQ(out(), 0);
}

/* The returning thread freezes: each case runs it on a thread of its own,
 * left parked. */
TEST_F(BoundedPool, OverReturnFreezesThePool)
{
    struct over_case {
        const char *what;
        int held;       /* objects out before the return */
        u32 returned;
        const char *detail;
    };
    const over_case cases[] = {
        {"one object with nothing out", 0, 1, " No objs in mempool"},
        {"a batch above what is out", 1, 2, "cannot free 2 objs,only 1 objs available"},
    };
    for (const over_case &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        // The previous case left this at 1, so it is cleared before the next pool is made.
        freeze = 0;
        create(2, 3);
        void *held = c.held ? ndm_mempool_alloc(pool, 1) : nullptr;
        /* Never touched: the check comes before any object goes back. */
        static void *dummy[2] = {&dummy[0], &dummy[1]};
        std::atomic<int> pid{0};
        // The detached thread outlives this iteration, so it gets the pool and the count by value.
        // `pid` is taken by reference, but is written only before the call that parks the thread.
        struct ndm_mempool *p = pool;
        u32 n = c.returned;
        std::thread([p, n, &pid] {
            pid = current->pid;
            if (n == 1)
                ndm_mempool_free(p, dummy[0]);
            else
                ndm_mempool_multi_free(p, n, dummy);
        }).detach();
        ASSERT_TRUE(plat_dmesg_wait("frozen state", 5000));
        std::string want = "CRITICAL. The card is in frozen state (detail:" + std::to_string(pid.load()) +
                           "). Capture diagnostic information using ztc-diags utility. Then, replace this card." +
                           c.detail;
        bool found = false;
        // A line must start with the error prefix and end with the wanted text; what lies between
        // is ignored. The size test comes first because the subtraction would wrap on a shorter
        // line.
        for (const std::string &l : log_lines())
            found |= l.rfind("<3>ZTC: [", 0) == 0 && l.size() >= want.size() &&
                     l.compare(l.size() - want.size(), want.size(), want) == 0;
        EXPECT_TRUE(found) << "missing: " << want;
        EXPECT_EQ(freeze, 1);
        // The refused return leaves the count as it was: 0 in the first case, 1 in the second.
        EXPECT_EQ(out(), c.held);
        if (held)
            ndm_mempool_free(pool, held);
        ndm_mempool_destroy(pool);
        // Without this, TearDown would destroy the last case's pool a second time.
        pool = nullptr;
    }
}

/* A batch taker that failed retries alone under the batch lock; another
 * batch taker and a single taker queue behind it instead of taking part of
 * what it waits for. */
TEST_F(BoundedPool, FailedBatchTakersRetryOneAtATime)
{
    ASSERT_EQ(ndm_mempool_create(pxm_st.debug, "objs", 64, 8, 4, NDM_MEMPOOL_NO_MAX, &pool, &freeze), 0);
    void *spare = ndm_mempool_alloc(pool, 1);
    ASSERT_NE(spare, nullptr);
    // This failure stays in force until plat_fail_clear below, which keeps the first batch taker
    // from completing.
    plat_fail_add({PLAT_FAIL_SLAB_ALLOC, 0, 0, "objs", 0});

    void *a[3] = {}, *b[2] = {};
    std::atomic<int> rc_a{1}, rc_b{1};
    std::atomic<void *> single{nullptr};
    std::atomic<bool> done_a{false}, done_b{false}, done_s{false};
    std::thread ta([&] {
        rc_a = ndm_mempool_multi_alloc(pool, 3, 0, a);
        done_a = true;
    });
    /* It holds the lock with the serialise bit set, asleep in the reserve. */
    ASSERT_TRUE(ztc_wait_for(
        [&] {
            return test_bit(NDM_MEMPOOL_SERIALISE, &pool->flags) && pool->batch_lock.count == 0 &&
                   waitqueue_active(&pool->rsv->wq);
        },
        5000));
    std::thread tb([&] {
        rc_b = ndm_mempool_multi_alloc(pool, 2, 0, b);
        done_b = true;
    });
    std::thread ts([&] {
        single = ndm_mempool_alloc(pool, 1);
        done_s = true;
    });
    // The single taker passed 1 and still sleeps here: that argument does not spare it the wait
    // for the batch lock.
    ASSERT_TRUE(ztc_wait_for([&] { return batch_lock_sleepers() == 2; }, 5000));
    EXPECT_FALSE(done_a || done_b || done_s);

    // Failures end before the object goes back, so takers that run again find a working allocator.
    // In the other order a retry could fail and sleep again.
    plat_fail_clear();
    ndm_mempool_free(pool, spare);
    join_or_die(ta, done_a, "retrying batch taker");
    join_or_die(tb, done_b, "second batch taker");
    join_or_die(ts, done_s, "single taker");
    ASSERT_EQ(rc_a.load(), 0);
    ASSERT_EQ(rc_b.load(), 0);
    ASSERT_NE(single.load(), nullptr);
    // A set drops duplicates, so 3 + 2 + 1 = 6 entries mean no object was handed out twice.
    std::set<void *> all(a, a + 3);
    all.insert(b, b + 2);
    all.insert(single.load());
    EXPECT_EQ(all.size(), 6u);
    EXPECT_EQ(pool->flags, 0u) << "serialise bit left set";
    // A return of 0 means the semaphore was free and is now held here, hence the `up` that
    // follows.
    EXPECT_EQ(down_trylock(&pool->batch_lock), 0) << "batch lock left held";
    up(&pool->batch_lock);

    ndm_mempool_multi_free(pool, 3, a);
    ndm_mempool_multi_free(pool, 2, b);
    ndm_mempool_free(pool, single.load());
    EXPECT_EQ(freeze, 0);
}

/* Single and batch takers racing on a small maximum: never more out than
 * the maximum, and no sleeper is left behind by a missed wake-up. */
TEST_F(BoundedPool, RacingTakersStayUnderTheMaximum)
{
    create(2, 3);
    constexpr int threads = 6, rounds = 3000;
    std::atomic<int> held{0}, peak{0}, done{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; i++)
        ts.emplace_back([&, i] {
            for (int r = 0; r < rounds; r++) {
                // Every third round of a thread takes a batch: thread 0 takes 2, 1, 1, 2 and so
                // on. Batches stay within the minimum of 2, so none is refused for its size.
                u32 n = (i + r) % 3 == 0 ? 2 : 1;
                void *objs[2] = {};
                if (n == 1) {
                    objs[0] = ndm_mempool_alloc(pool, 0);
                    if (!objs[0])
                        continue;
                } else if (ndm_mempool_multi_alloc(pool, n, 0, objs)) {
                    continue;
                }
                int now = held.fetch_add((int)n) + (int)n;
                // The peak is only ever raised. A failed exchange reloads `p`, and the loop ends
                // once another thread has stored a value at least as high.
                for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);)
                    ;
                // The count drops before the objects go back. Otherwise another thread could take
                // them first and push `held` above 3 while the pool kept its limit.
                held.fetch_sub((int)n);
                if (n == 1)
                    ndm_mempool_free(pool, objs[0]);
                else
                    ndm_mempool_multi_free(pool, n, objs);
            }
            done++;
        });
    // Joining a taker that sleeps for good would hang the test, so it reports the counts and ends
    // the program.
    if (!ztc_wait_for([&] { return done.load() == threads; }, 8000)) {
        fprintf(stderr, "takers left asleep: %d waiting, %d out\n", waiters(), out());
        std::_Exit(1);
    }
    for (std::thread &t : ts)
        t.join();
    EXPECT_LE(peak.load(), 3);
    EXPECT_EQ(out(), 0);
    EXPECT_EQ(waiters(), 0);
    EXPECT_EQ(count_lines_with("nemi_mempool_alloc failed"), 0);
}

}  // namespace

/* The kernel clock: manual advances serve sleepers in deadline order, a
 * fast clock shortens real sleeps, busy waits move a manual clock. */
#include "plat_test.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

enum sleep_kind { K_MSLEEP, K_SSLEEP, K_SCHEDULE_TIMEOUT, K_SCHEDULE_TIMEOUT_INTR, K_WAIT_EVENT_TIMEOUT };

// Nothing in this file sets it, so a wait on this condition can end only by its timeout.
bool never;
DECLARE_WAIT_QUEUE_HEAD(never_wq);

/* One sleep of the given kind and length; returns what the call returned. */
long sleep_once(sleep_kind kind, unsigned ms)
{
    switch (kind) {
    case K_MSLEEP:
        msleep(ms);
        return 0;
    case K_SSLEEP:
        // Integer division drops any part of a second: 3000 gives ssleep(3), while anything below
        // 1000 would give ssleep(0).
        ssleep(ms / 1000);
        return 0;
    case K_SCHEDULE_TIMEOUT:
        // schedule_timeout() sleeps in whatever state the caller has set; left in the running
        // state, the thread would not be put to sleep. The _interruptible form below sets its
        // state itself.
        set_current_state(TASK_UNINTERRUPTIBLE);
        return schedule_timeout(msecs_to_jiffies(ms));
    case K_SCHEDULE_TIMEOUT_INTR:
        return schedule_timeout_interruptible(msecs_to_jiffies(ms));
    case K_WAIT_EVENT_TIMEOUT:
        return wait_event_timeout(never_wq, never, msecs_to_jiffies(ms));
    }
    // Reached only with a kind outside the enum, as each case above returns.
    return -1;
}

struct wake_log {
    std::mutex mu;
    // Appended under mu by each sleeper as it wakes, so the index gives the order of waking.
    std::vector<std::pair<std::string, u64>> wakes;     /* who, clock time */
};

struct sleeper {
    const char *what;
    sleep_kind kind;
    unsigned ms;
    // The cases start it at -1, so a 0 found later must have come from a sleep that returned.
    long ret;
    wake_log *log;
};

int sleeper_fn(void *arg)
{
    auto *s = static_cast<sleeper *>(arg);
    // The result is stored before the log entry is added, so a wake in the log means that ret is
    // already set.
    s->ret = sleep_once(s->kind, s->ms);
    std::lock_guard<std::mutex> lk(s->log->mu);
    s->log->wakes.emplace_back(s->what, plat_clock_now_ns());
    return 0;
}

TEST_F(ManualClock, AdvanceWakesSleepersInDeadlineOrder)
{
    wake_log log;
    sleeper cases[] = {
        {"msleep 50 ms", K_MSLEEP, 50, -1, &log},
        {"schedule_timeout 3 ticks", K_SCHEDULE_TIMEOUT, 30, -1, &log},
        {"wait_event_timeout 7 ticks", K_WAIT_EVENT_TIMEOUT, 70, -1, &log},
        {"msleep 20 ms", K_MSLEEP, 20, -1, &log},
        {"wait_event_timeout 1 tick", K_WAIT_EVENT_TIMEOUT, 10, -1, &log},
        {"schedule_timeout 6 ticks", K_SCHEDULE_TIMEOUT, 60, -1, &log},
    };
    std::vector<struct task_struct *> threads;
    for (auto &c : cases)
        threads.push_back(kthread_run(sleeper_fn, &c, "sleeper"));
    // All six must be asleep before the clock moves. A thread that started late would count its
    // sleep from a later time, and its wake would no longer be t0 plus its length.
    ASSERT_TRUE(wait_timed_waiters((int)ARRAY_SIZE(cases)));

    /* A part advance serves only the deadlines it reaches. */
    plat_clock_advance_ms(25);
    {
        std::lock_guard<std::mutex> lk(log.mu);
        // At 25 ms the 10 ms and 20 ms sleeps are over; those of 30, 50, 60 and 70 ms are the four
        // still counted as waiting below.
        ASSERT_EQ(log.wakes.size(), 2u);
    }
    EXPECT_EQ(plat_clock_timed_waiters(), 4);
    plat_clock_advance_ms(100);
    EXPECT_EQ(since(t0), 125 * MS);

    std::vector<const sleeper *> expect;
    for (const auto &c : cases)
        expect.push_back(&c);
    // The lengths all differ, so the sort has one possible result: 10, 20, 30, 50, 60, 70 ms. It
    // sorts pointers, leaving in place the cases that the threads point to.
    std::sort(expect.begin(), expect.end(), [](const sleeper *a, const sleeper *b) { return a->ms < b->ms; });
    ASSERT_EQ(log.wakes.size(), expect.size());
    for (size_t i = 0; i < expect.size(); i++) {
        SCOPED_TRACE(expect[i]->what);
        EXPECT_EQ(log.wakes[i].first, expect[i]->what);
        // Each sleeper must see its own deadline, not the end of the advance: the 30 ms sleep logs
        // t0 + 30 ms although that advance runs on to 125 ms.
        EXPECT_EQ(log.wakes[i].second - t0, expect[i]->ms * MS);
        EXPECT_EQ(expect[i]->ret, 0);       /* every form ran out its time */
    }
    for (auto *t : threads)
        EXPECT_EQ(kthread_stop(t), 0);
}

struct looper {
    const char *what;
    sleep_kind kind;
    std::mutex mu;
    std::vector<u64> loops;     /* clock time after each sleep */
};

int looper_fn(void *arg)
{
    auto *l = static_cast<looper *>(arg);
    // The stop flag is looked at only between sleeps, so a stop asked for during an
    // uninterruptible sleep takes effect once that sleep is over.
    while (!kthread_should_stop()) {
        sleep_once(l->kind, 3000);
        // Taken after the sleep and released at the end of each pass, so the lock is not held
        // while the thread sleeps and the test can read loops.
        std::lock_guard<std::mutex> lk(l->mu);
        l->loops.push_back(plat_clock_now_ns());
    }
    return 0;
}

TEST_F(ManualClock, ThreadSleepingThreeSecondsLoopsTenTimesInOneAdvance)
{
    looper cases[] = {
        {"ssleep(3)", K_SSLEEP, {}, {}},
        {"msleep(3000)", K_MSLEEP, {}, {}},
        {"schedule_timeout_interruptible(3 * HZ)", K_SCHEDULE_TIMEOUT_INTR, {}, {}},
    };
    std::vector<struct task_struct *> threads;
    for (auto &c : cases)
        threads.push_back(kthread_run(looper_fn, &c, "looper"));
    ASSERT_TRUE(wait_timed_waiters((int)ARRAY_SIZE(cases)));

    // 30000 / 3000 gives ten sleeps, the last due exactly at the end of the advance. Each thread
    // has to run and start its next sleep before the clock passes the following deadline, or there
    // would be fewer loops at later times.
    plat_clock_advance_ms(30000);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::lock_guard<std::mutex> lk(c.mu);
        ASSERT_EQ(c.loops.size(), 10u);
        for (size_t i = 0; i < c.loops.size(); i++)
            EXPECT_EQ(c.loops[i] - t0, (i + 1) * 3 * SEC);
    }
    /* Uninterruptible sleeps end only with time: let it run to stop them. */
    plat_clock_set_speed(1000000);
    for (auto *t : threads)
        EXPECT_EQ(kthread_stop(t), 0);
}

/* A wait that polls its condition with 1 ms sleeps and a yield between
 * them: each sleep lasts 1 ms of the clock, not a tick, and one advance
 * serves them all. */
struct ms_poller {
    int sleeps = 0;
    std::atomic<bool> done{false};
    u64 at = 0;
};

int ms_poll_fn(void *arg)
{
    auto *p = static_cast<ms_poller *>(arg);
    // The loop does not look at the stop flag, so the thread always makes its 2002 sleeps and
    // kthread_stop() has to wait for them.
    for (; p->sleeps < 2002; p->sleeps++) {
        msleep(1);
        yield();
    }
    // Stored before done is set, so whoever sees done as true also sees the final time.
    p->at = plat_clock_now_ns();
    p->done = true;
    return 0;
}

TEST_F(ManualClock, MillisecondSleepsLastAMillisecondEach)
{
    ms_poller p;
    struct task_struct *t = kthread_run(ms_poll_fn, &p, "ms-poller");
    ASSERT_TRUE(wait_timed_waiters(1));
    // One millisecond short of the total: 2001 sleeps are over and the last is still running.
    // Sleeps rounded up to ticks would need far more than 2002 ms in all.
    plat_clock_advance_ms(2001);
    EXPECT_FALSE(p.done.load());
    plat_clock_advance_ms(1);
    // Returns only after the thread function has ended, so done and at are final when they are
    // read below.
    kthread_stop(t);
    EXPECT_TRUE(p.done.load());
    EXPECT_EQ(p.at - t0, 2002 * MS);
}

/* A timer thread ticks every 5 s and hands each tick to a worker. */
struct tick_chain {
    wait_queue_head_t wq;
    std::atomic<int> pending{0};
    std::mutex mu;
    std::vector<u64> seen;      /* clock time when the worker took a tick */
};

int ticker_fn(void *arg)
{
    auto *c = static_cast<tick_chain *>(arg);
    while (!kthread_should_stop()) {
        // Zero means that the full 5 s ran out. A sleep cut short by kthread_stop() returns the
        // time left and must not count as a tick.
        if (schedule_timeout_interruptible(5 * HZ) == 0) {
            // Raised before the wake, so that the worker finds its condition true when it tests it
            // again.
            c->pending++;
            wake_up(&c->wq);
        }
    }
    return 0;
}

int tick_worker_fn(void *arg)
{
    auto *c = static_cast<tick_chain *>(arg);
    while (!kthread_should_stop()) {
        /* Timed only so that the test can see it asleep. */
        wait_event_interruptible_timeout(c->wq, c->pending > 0 || kthread_should_stop(), 100000 * HZ);
        // The wait also ends for a stop or a timeout, with no tick to take. One tick is taken per
        // pass; if more are pending, the next wait returns at once.
        if (c->pending > 0) {
            c->pending--;
            std::lock_guard<std::mutex> lk(c->mu);
            c->seen.push_back(plat_clock_now_ns());
        }
    }
    return 0;
}

TEST_F(ManualClock, ThreadWokenByAWokenThreadRunsBeforeTheClockMovesOn)
{
    tick_chain c;
    // Must come before the worker starts, since the worker sleeps on this queue.
    init_waitqueue_head(&c.wq);
    struct task_struct *worker = kthread_run(tick_worker_fn, &c, "tick-worker");
    struct task_struct *ticker = kthread_run(ticker_fn, &c, "ticker");
    ASSERT_TRUE(wait_timed_waiters(2));
    // Ticks fall at 5, 10, 15 and 20 s. The worker has no deadline of its own there, so its times
    // match only if the clock stands still until it has run after the ticker's wake.
    plat_clock_advance_ms(20000);
    {
        std::lock_guard<std::mutex> lk(c.mu);
        ASSERT_EQ(c.seen.size(), 4u);
        for (size_t i = 0; i < c.seen.size(); i++)
            EXPECT_EQ(c.seen[i] - t0, (i + 1) * 5 * SEC);
    }
    EXPECT_EQ(kthread_stop(ticker), 0);
    EXPECT_EQ(kthread_stop(worker), 0);
}

struct stop_chain {
    struct task_struct *victim;
    u64 stopped_at;
};

int sleep_until_stopped_fn(void *)
{
    while (!kthread_should_stop())
        msleep(3000);
    // A value other than zero, so that it can be followed: the stopper gets it from kthread_stop()
    // and returns it, and the test's own kthread_stop() expects 3.
    return 3;
}

int stop_later_fn(void *arg)
{
    auto *c = static_cast<stop_chain *>(arg);
    msleep(10000);
    int rc = kthread_stop(c->victim);
    c->stopped_at = plat_clock_now_ns();
    return rc;
}

TEST_F(ManualClock, KthreadStopSleepsOnTheClockUntilTheThreadEnds)
{
    // The victim is started while c is being filled in, so its pointer is in place before the
    // stopper runs.
    stop_chain c{kthread_run(sleep_until_stopped_fn, nullptr, "victim"), 0};
    struct task_struct *stopper = kthread_run(stop_later_fn, &c, "stopper");
    ASSERT_TRUE(wait_timed_waiters(2));
    // Read before the advance because only a change in the count matters, not what it already
    // held.
    const int gave_up = plat_clock_quiet_gave_up();
    plat_clock_advance_ms(20000);
    /* The victim's sleep of 9..12 s ends it; the stopper goes on at once. */
    EXPECT_EQ(c.stopped_at - t0, 12 * SEC);
    EXPECT_EQ(plat_clock_quiet_gave_up(), gave_up) << "the advance waited out the stopper";
    EXPECT_EQ(kthread_stop(stopper), 3);
}

/* A thousand times faster: the upper bound, half of what real time would
 * take, holds however long a loaded machine keeps the thread from running. */
TEST(FastClock, SleepOfFiftySecondsTakesAboutFiftyMilliseconds)
{
    plat_clock_set_speed(1000);
    u64 c0 = plat_clock_now_ns();
    auto r0 = std::chrono::steady_clock::now();
    msleep(50000);
    auto real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - r0).count();
    u64 clock = plat_clock_now_ns() - c0;
    // The speed is set back before the checks, so that it does not carry over into later tests.
    plat_clock_set_speed(1);
    EXPECT_GE(clock, 50 * SEC);
    EXPECT_GE(real_ms, 40);
    EXPECT_LT(real_ms, 25000);
}

struct poll_case {
    const char *what;
    void (*spin)(void);
    // Both bounds are in nanoseconds. They are equal for the delay calls, which must move the
    // clock by exactly their length, while the polls get 10000 ns for overshoot.
    u64 at_least;
    u64 at_most;
};

TEST_F(ManualClock, BusyWaitsAdvanceTheClockByTheirDelay)
{
    const poll_case cases[] = {
        {"jiffies poll of 800 ticks", [] {
             // jiffies counts whole ticks, so a start part-way through one reaches the 800th up to
             // a tick early: 7990 ms instead of 8000.
             unsigned long end = jiffies + 800;
             // No other thread advances the manual clock here, so the loop ends only because
             // polling itself moves it.
             while (time_before(jiffies, end))
                 cpu_relax();
         }, 7990 * MS, 8000 * MS + 10000},
        {"cycle counter poll of 10 s", [] {
             u64 end = get_cycles() + 10 * plat_cycles_per_sec();
             while (get_cycles() < end)
                 cpu_relax();
         }, 10 * SEC, 10 * SEC + 10000},
        {"udelay(800)", [] { udelay(800); }, 800000, 800000},
        {"ndelay(1500)", [] { ndelay(1500); }, 1500, 1500},
        {"mdelay(8000)", [] { mdelay(8000); }, 8 * SEC, 8 * SEC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Read afresh for each case, as the clock keeps the time added by the cases before.
        u64 start = plat_clock_now_ns();
        c.spin();
        u64 took = plat_clock_now_ns() - start;
        EXPECT_GE(took, c.at_least);
        EXPECT_LE(took, c.at_most);
    }
}

struct woken_sleeper {
    struct completion done;
    u64 woke_at;
};

int short_sleeper_fn(void *arg)
{
    auto *s = static_cast<woken_sleeper *>(arg);
    msleep(5);
    // Recorded before complete(), so the test reads it only after it has been written.
    s->woke_at = plat_clock_now_ns();
    complete(&s->done);
    return 0;
}

TEST_F(ManualClock, BusyWaitWakesSleepersDue)
{
    woken_sleeper s;
    init_completion(&s.done);
    struct task_struct *t = kthread_run(short_sleeper_fn, &s, "short-sleeper");
    ASSERT_TRUE(wait_timed_waiters(1));
    // Stops 1 ms before the sleeper's deadline, so it must still be waiting; the next delay takes
    // the clock to 10 ms, past it.
    mdelay(4);
    EXPECT_EQ(plat_clock_timed_waiters(), 1);
    mdelay(6);
    wait_for_completion(&s.done);
    // Only waking early fails: a sleeper that gets to run late may read a time after 5 ms.
    EXPECT_GE(s.woke_at - t0, 5 * MS);
    EXPECT_EQ(kthread_stop(t), 0);
}

TEST_F(ManualClock, ReadingsFollowTheClock)
{
    struct timespec64 ts0, ts1;
    struct plat_timeval tv0, tv1;
    ktime_get_ts64(&ts0);
    do_gettimeofday(&tv0);
    unsigned long j0 = jiffies;
    u64 c0 = get_cycles();

    // Not a whole number of microseconds or ticks, so the coarser clocks have to round.
    const u64 step = 12 * SEC + 345678901;
    plat_clock_advance_ns(step);

    ktime_get_ts64(&ts1);
    do_gettimeofday(&tv1);
    EXPECT_EQ(since(t0), step);
    // The nanosecond part may go down when a second is crossed, so the sum is signed: from
    // 900000000 to 245678901 with 13 s more gives 13000000000 - 654321099 = 12345678901.
    EXPECT_EQ((u64)((ts1.tv_sec - ts0.tv_sec) * (s64)SEC + (ts1.tv_nsec - ts0.tv_nsec)), step);
    s64 tv_us = (tv1.tv_sec - tv0.tv_sec) * 1000000 + (tv1.tv_usec - tv0.tv_usec);
    // Both readings are cut to whole microseconds, so their difference can be one off from the
    // step; the same holds for jiffies and ticks below.
    EXPECT_NEAR((double)tv_us, (double)(step / 1000), 1.0);
    EXPECT_NEAR((double)(jiffies - j0), (double)(step / TICK), 1.0);
    // The division gives whole cycles per nanosecond, so the equality needs a cycle rate that is a
    // multiple of 1 GHz.
    EXPECT_EQ(get_cycles() - c0, step * (plat_cycles_per_sec() / SEC));
    /* Time of day is the epoch's, kernel time the host's own. */
    EXPECT_GT(tv1.tv_sec, 1600000000);
    EXPECT_LT(ts1.tv_sec, 1600000000);
}

} // namespace

/* An event's waiter is forgotten once its wait ends: a kick after the
 * waiting thread is gone stays pending for the next waiter. */
TEST_F(ManualClock, EventKickAfterTheWaiterLeftReachesTheNextWait)
{
    struct plat_clock_event *e = plat_clock_event_create();
    // The thread kicks the event before waiting on it, so its own wait finds a kick pending and
    // can end without help from another thread.
    std::thread t([e] { plat_clock_event_kick(e), plat_clock_event_wait(e, ~0ULL); });
    t.join();
    plat_clock_event_kick(e);
    // Starts as true, so the check passes only if the second wait returned false.
    bool late = true;
    std::thread u([e, &late] { late = plat_clock_event_wait(e, ~0ULL); });
    // Joined before late is read and the event destroyed, so no thread is still using either.
    u.join();
    EXPECT_FALSE(late);
    plat_clock_event_destroy(e);
}

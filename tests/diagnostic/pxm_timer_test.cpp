/* The timer service on a manual clock: one tick is 5 seconds. */
#include "diag_test.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

/* What ran, at which tick, and what each callback writes back. */
struct timer_log {
    std::mutex mu;
    std::vector<std::pair<std::string, int>> runs;
    int tick = 0;
};
timer_log tlog;

struct probe {
    const char *name;
    s64 write_period;           /* -1: leave the period */
    bool block;                 /* wait for release before returning */
    std::atomic<bool> started{false};
    struct completion release = {0, __WAIT_QUEUE_HEAD_INITIALIZER(release.wait)};
    std::string thread = {};
};

int probe_cb(void *arg, u32 *period)
{
    probe *p = (probe *)arg;
    {
        std::lock_guard<std::mutex> g(tlog.mu);
        tlog.runs.push_back({p->name, tlog.tick});
        p->thread = current->name;
    }
    p->started = true;
    /* Asleep, not spinning: a manual advance waits for woken threads to
     * sleep again. */
    if (p->block)
        wait_for_completion(&p->release);
    if (p->write_period >= 0)
        *period = (u32)p->write_period;
    return 0;
}

struct pxm_timer *start_timer(probe *p, u32 period, u32 flags = 0)
{
    struct pxm_timer_desc d = {probe_cb, p, "t", period, flags};
    return pxm_timer_register(&d);
}

/* Deltas of the pending list and the sum up to each: its expiry from now. */
std::vector<s32> deltas()
{
    std::vector<s32> out;
    struct pxm_timer *t;
    down(&global.sem);
    list_for_each_entry(t, &global.pending, link)
        out.push_back(t->delta);
    up(&global.sem);
    return out;
}

s32 expiry(struct pxm_timer *which)
{
    s32 sum = 0;
    struct pxm_timer *t;
    down(&global.sem);
    list_for_each_entry(t, &global.pending, link) {
        sum += t->delta;
        if (t == which)
            break;
    }
    up(&global.sem);
    return sum;
}

std::vector<std::pair<std::string, int>> runs()
{
    std::lock_guard<std::mutex> g(tlog.mu);
    return tlog.runs;
}

}  // namespace

class TimerService : public DebugServices {
protected:
    void SetUp() override
    {
        /* Manual before the thread starts, so its first sleep is on it. */
        plat_clock_set_manual();
        DebugServices::SetUp();
        std::lock_guard<std::mutex> g(tlog.mu);
        tlog.runs.clear();
        tlog.tick = 0;
    }
    /* One sleep of the timer thread runs out. */
    void tick()
    {
        ASSERT_TRUE(wait_timed_waiters(0));
        {
            std::lock_guard<std::mutex> g(tlog.mu);
            tlog.tick++;
        }
        plat_clock_advance_ms(5000);
        ASSERT_TRUE(wait_timed_waiters(0));
    }
};

TEST_F(TimerService, TimersRunInExpiryOrder)
{
    probe a{"a", -1, false}, b{"b", -1, false}, c{"c", -1, false};
    struct pxm_timer *ta = start_timer(&a, 5), *tb = start_timer(&b, 10), *tc = start_timer(&c, 10);
    ASSERT_TRUE(ta && tb && tc);
    EXPECT_EQ(deltas(), (std::vector<s32>{5, 5, 0}));

    tick();
    EXPECT_EQ(runs(), (std::vector<std::pair<std::string, int>>{{"a", 1}}));
    EXPECT_EQ(a.thread, "main_thread");
    tick();
    EXPECT_EQ(runs(), (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"c", 2}, {"a", 2}}));

    for (struct pxm_timer *t : {ta, tb, tc})
        EXPECT_EQ(pxm_timer_unregister(t), 0);
    EXPECT_EQ(pxm_timer_unregister(ta), -ENOENT);
    EXPECT_EQ(count_lines_with("Error: pxm-timer: Callback is not registered to unregister"), 1);
}

TEST_F(TimerService, PeriodsAreServedInTicks)
{
    /* A period written by the callback applies from its next run; 3 s fire
     * at the first tick and the 2 s past are charged to the next timer. */
    probe w{"w", 30, false}, p3{"p3", -1, false}, q{"q", -1, false};
    struct pxm_timer *tw = start_timer(&w, 5), *tp = start_timer(&p3, 3), *tq = start_timer(&q, 10);
    EXPECT_EQ(expiry(tq), 10);
    tick();
    EXPECT_EQ(expiry(tq), 5);
    EXPECT_EQ(expiry(tw), 30);
    for (int i = 0; i < 6; i++)
        tick();
    int w_runs = 0, q_runs = 0;
    for (const auto &r : runs()) {
        if (r.first == "w") {
            EXPECT_EQ(r.second, 1 + 6 * w_runs++);
        } else if (r.first == "q") {
            EXPECT_EQ(r.second, 2 + 2 * q_runs++);
        }
    }
    EXPECT_EQ(w_runs, 2);   /* ticks 1 and 7 */
    EXPECT_EQ(q_runs, 3);   /* ticks 2, 4 and 6 */
    for (struct pxm_timer *t : {tw, tp, tq})
        EXPECT_EQ(pxm_timer_unregister(t), 0);
}

TEST_F(TimerService, PeriodZeroFiresOncePerTick)
{
    /* Given, or written back by the callback. */
    probe z{"z", -1, false}, back{"back", 0, false};
    struct pxm_timer *tz = start_timer(&z, 0), *tb = start_timer(&back, 5);
    tick();
    tick();
    tick();
    int zr = 0, br = 0;
    for (const auto &r : runs())
        (r.first == "z" ? zr : br)++;
    EXPECT_EQ(zr, 3);
    EXPECT_EQ(br, 3);
    for (struct pxm_timer *t : {tz, tb})
        EXPECT_EQ(pxm_timer_unregister(t), 0);
}

TEST_F(TimerService, UnregisteringKeepsTheOthersExpiry)
{
    probe a{"a", -1, false}, b{"b", -1, false}, c{"c", -1, false};
    struct pxm_timer *ta = start_timer(&a, 5), *tb = start_timer(&b, 10), *tc = start_timer(&c, 15);
    EXPECT_EQ(deltas(), (std::vector<s32>{5, 5, 5}));
    EXPECT_EQ(pxm_timer_unregister(tb), 0);
    EXPECT_EQ(deltas(), (std::vector<s32>{5, 10}));
    EXPECT_EQ(expiry(tc), 15);
    EXPECT_EQ(pxm_timer_unregister(tc), 0);
    EXPECT_EQ(pxm_timer_unregister(ta), 0);
    EXPECT_TRUE(deltas().empty());
}

TEST_F(TimerService, UnregisterWaitsForARunningCallback)
{
    probe slow{"slow", -1, true};
    struct pxm_timer *t = start_timer(&slow, 5, PXM_TIMER_LONG_RUNNING);
    tick();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!slow.started && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_TRUE(slow.started);
    EXPECT_EQ(slow.thread, "long_running_task_thread");

    std::atomic<int> rc{1};
    std::thread u([&] { rc = pxm_timer_unregister(t); });
    while (!READ_ONCE(t->unreg_waiting) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(READ_ONCE(t->unreg_waiting), 1);
    EXPECT_EQ(rc, 1);
    /* The timer thread goes on meanwhile. */
    tick();
    EXPECT_EQ(rc, 1);
    complete(&slow.release);
    u.join();
    EXPECT_EQ(rc, 0);
    tick();
    EXPECT_EQ(runs().size(), 1u);

    /* Without a thread of its own the callback runs on the timer thread. */
    probe inl{"inline", -1, false};
    plat_fail_add({PLAT_FAIL_KTHREAD, 0, 0, "long_running_task_thread", 1});
    t = start_timer(&inl, 5, PXM_TIMER_LONG_RUNNING);
    tick();
    EXPECT_EQ(inl.thread, "main_thread");
    EXPECT_EQ(pxm_timer_unregister(t), 0);
}

namespace {

/* Runs in a death-test child: exit with a timer left freezes the caller. */
[[noreturn]] void exit_with_timer_left()
{
    probe left{"left", -1, false};
    start_timer(&left, 60);
    std::atomic<bool> returned{false};
    std::thread([&] {
        pxm_timer_module_exit();
        returned = true;
    }).detach();
    bool ok = plat_dmesg_wait("Then, replace this card\\.ztc-timer lists are not empty on module exit\\.", 10000);
    /* Parked: its sleeps of 500 ticks go on as the clock moves. */
    for (int i = 0; ok && i < 4; i++) {
        ok = wait_timed_waiters(1);
        plat_clock_advance_ms(5000);
    }
    ok = ok && !returned;
    fflush(stderr);
    _exit(ok ? 0 : 1);
}

}  // namespace

TEST_F(TimerService, ExitWithATimerLeftFreezes)
{
    EXPECT_EXIT(exit_with_timer_left(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DebugServices, InitUndoesTheDeviceWhenTheTimerThreadFails)
{
    pxmdebug_exit();
    plat_dmesg_clear();
    plat_fail_add({PLAT_FAIL_KTHREAD, 0, 0, "main_thread", 1});
    EXPECT_EQ(pxmdebug_init(), -ENOMEM);
    EXPECT_EQ(count_lines_with("Error: pxm-timer: kthread_create failed with err: -12"), 1);
    std::vector<std::string> nodes = plat_dev_names();
    EXPECT_EQ(std::find(nodes.begin(), nodes.end(), "ztc-pxm"), nodes.end());
    EXPECT_EQ(pxm_st.debug, nullptr);
    plat_fail_clear();
    ASSERT_EQ(pxmdebug_init(), 0);
    nodes = plat_dev_names();
    EXPECT_NE(std::find(nodes.begin(), nodes.end(), "ztc-pxm"), nodes.end());
}

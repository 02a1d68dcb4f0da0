/* The kernel clock and the one timed wait every sleep goes through.
 *
 * The clock counts nanoseconds from the first use of the services, so
 * jiffies start at 0 there. It runs in real time, N times faster, or (tests)
 * only when advanced. On a manual
 * clock every timed waiter registers its deadline; an advance serves the
 * deadlines one by one in order and lets each woken thread run until it
 * sleeps again before the clock moves on, so that a thread that sleeps 3 s
 * at a time loops ten times in one advance of 30 s. */
#include "internal.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <vector>

#include "kplat/host.h"
#include "kplat/time.h"

std::mutex plat_sched_mu;

namespace {

using steady = std::chrono::steady_clock;

/* A woken thread that does not sleep again within this long no longer holds
 * an advance up: it is stuck outside the services. */
constexpr auto QUIET_CAP = std::chrono::seconds(1);
constexpr u64 CYCLES_PER_SEC = 2000000000ULL;
constexpr u64 CPU_RELAX_NS = 10000;

struct clock_state {
    /* Taken after plat_sched_mu when both are needed. */
    std::mutex mu;
    bool manual = false;
    u64 speed = 1;
    u64 base_ns = 0;            /* clock time at real_base */
    steady::time_point real_base;
    u64 manual_now = 0;
    s64 wall_start_ns = 0;      /* time of day at clock time 0 */
};

clock_state &clk()
{
    static clock_state *c = [] {
        auto *s = new clock_state;
        s->real_base = steady::now();
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        s->wall_start_ns = (s64)ts.tv_sec * 1000000000LL + ts.tv_nsec;
        return s;
    }();
    return *c;
}

/* Fast path of busy waits: they only take the scheduler lock on a manual
 * clock. Written under both locks. */
std::atomic<bool> g_manual_hint{false};

/* Guarded by plat_sched_mu. */
std::multimap<u64, plat_task_impl *> &waiters()
{
    static auto *w = new std::multimap<u64, plat_task_impl *>;
    return *w;
}
std::vector<plat_task_impl *> &woken()
{
    static auto *v = new std::vector<plat_task_impl *>;
    return *v;
}
/* Never destroyed: threads may still sleep while the process exits. */
std::condition_variable &quiet_cv()
{
    static auto *cv = new std::condition_variable;
    return *cv;
}
std::mutex g_advance_mu;        /* one test advance at a time */

u64 sat_add(u64 a, u64 b)
{
    return a > ~0ULL - b ? ~0ULL : a + b;
}

u64 now_locked(clock_state &c)
{
    if (c.manual)
        return c.manual_now;
    auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - c.real_base).count();
    return c.base_ns + (u64)real * c.speed;
}

steady::time_point real_deadline_locked(clock_state &c, u64 deadline_ns)
{
    if (deadline_ns <= c.base_ns)
        return c.real_base;
    u64 real = (deadline_ns - c.base_ns) / c.speed;
    /* Beyond a few centuries: treat as never. */
    if (real > (u64)1 << 62)
        return steady::time_point::max();
    return c.real_base + std::chrono::nanoseconds(real);
}

/* A change of mode or base: every timed waiter works out its wait anew. */
void notify_timed_waiters_locked(void)
{
    for (auto &w : waiters())
        w.second->cv.notify_one();
}

void unregister_locked(plat_task_impl *ti)
{
    if (!ti->deadline_registered)
        return;
    auto range = waiters().equal_range(ti->deadline);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == ti) {
            waiters().erase(it);
            break;
        }
    }
    ti->deadline_registered = false;
}

void mark_woken_locked(plat_task_impl *ti)
{
    if (ti->clock_woken)
        return;
    ti->clock_woken = true;
    woken().push_back(ti);
}

/* Wakes every waiter due by limit, earliest first, and marks it so that an
 * advance waits for it to sleep again. */
void wake_due_locked(u64 limit)
{
    auto &w = waiters();
    while (!w.empty() && w.begin()->first <= limit) {
        plat_task_impl *ti = w.begin()->second;
        w.erase(w.begin());
        ti->deadline_registered = false;
        mark_woken_locked(ti);
        ti->cv.notify_one();
    }
}

std::atomic<int> g_quiet_gave_up{0};

void wait_quiet_locked(std::unique_lock<std::mutex> &lk)
{
    auto until = steady::now() + QUIET_CAP;
    if (quiet_cv().wait_until(lk, until, [] { return woken().empty(); }))
        return;
    g_quiet_gave_up.fetch_add(1, std::memory_order_relaxed);
    for (plat_task_impl *ti : woken())
        ti->clock_woken = false;
    woken().clear();
}

} // namespace

void plat_clock_task_quiet(struct plat_task_impl *ti)
{
    if (!ti->clock_woken)
        return;
    ti->clock_woken = false;
    auto &v = woken();
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (*it == ti) {
            v.erase(it);
            break;
        }
    }
    /* Only the one advance under g_advance_mu waits for this. */
    if (v.empty())
        quiet_cv().notify_one();
}

void plat_clock_wake_passes_on(struct plat_task_impl *waker, struct plat_task_impl *wakee)
{
    if (waker && waker->clock_woken)
        mark_woken_locked(wakee);
}

void plat_clock_wait(std::unique_lock<std::mutex> &lk, struct task_struct *t, u64 deadline_ns)
{
    plat_task_impl *ti = t->impl;
    clock_state &c = clk();
    bool timed = deadline_ns != PLAT_NO_DEADLINE;
    if (timed) {
        ti->deadline = deadline_ns;
        ti->deadline_registered = true;
        waiters().emplace(deadline_ns, ti);
    }
    for (;;) {
        if (ti->state == TASK_RUNNING)
            break;
        if (ti->state == TASK_INTERRUPTIBLE && ti->signal)
            break;
        if (ti->stop_wake_pending) {
            ti->stop_wake_pending = false;
            break;
        }
        bool manual;
        steady::time_point until;
        {
            std::lock_guard<std::mutex> g(c.mu);
            if (timed && now_locked(c) >= deadline_ns)
                break;
            manual = c.manual;
            until = timed ? real_deadline_locked(c, deadline_ns) : steady::time_point::max();
        }
        /* Asleep now: an advance that woke this task may go on. */
        plat_clock_task_quiet(ti);
        if (manual || !timed)
            ti->cv.wait(lk);
        else
            ti->cv.wait_until(lk, until);
    }
    unregister_locked(ti);
}

u64 plat_clock_deadline_after(u64 delta_ns)
{
    return sat_add(plat_clock_now_ns(), delta_ns);
}

bool plat_clock_busy_advance(u64 ns)
{
    if (!g_manual_hint.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> lk(plat_sched_mu);
    clock_state &c = clk();
    u64 now;
    {
        std::lock_guard<std::mutex> g(c.mu);
        if (!c.manual)
            return false;
        c.manual_now = sat_add(c.manual_now, ns);
        now = c.manual_now;
    }
    wake_due_locked(now);
    return true;
}

void plat_clock_set_speed(unsigned speed)
{
    std::lock_guard<std::mutex> lk(plat_sched_mu);
    clock_state &c = clk();
    {
        std::lock_guard<std::mutex> g(c.mu);
        u64 now = now_locked(c);
        c.base_ns = now;
        c.real_base = steady::now();
        c.speed = speed ? speed : 1;
        c.manual = false;
        g_manual_hint = false;
    }
    notify_timed_waiters_locked();
}

void plat_clock_set_manual(void)
{
    std::lock_guard<std::mutex> lk(plat_sched_mu);
    clock_state &c = clk();
    {
        std::lock_guard<std::mutex> g(c.mu);
        c.manual_now = now_locked(c);
        c.manual = true;
        g_manual_hint = true;
    }
    notify_timed_waiters_locked();
}

bool plat_clock_is_manual(void)
{
    clock_state &c = clk();
    std::lock_guard<std::mutex> g(c.mu);
    return c.manual;
}

void plat_clock_advance_ns(u64 ns)
{
    std::lock_guard<std::mutex> serial(g_advance_mu);
    std::unique_lock<std::mutex> lk(plat_sched_mu);
    clock_state &c = clk();
    /* A woken thread that advances the clock itself holds nobody up. */
    if (struct task_struct *self = plat_current_if_any())
        plat_clock_task_quiet(self->impl);
    u64 target;
    {
        std::lock_guard<std::mutex> g(c.mu);
        if (!c.manual) {
            /* A running clock jumps ahead. */
            c.base_ns = sat_add(c.base_ns, ns);
            notify_timed_waiters_locked();
            return;
        }
        target = sat_add(c.manual_now, ns);
    }
    for (;;) {
        auto &w = waiters();
        if (w.empty() || w.begin()->first > target)
            break;
        u64 due = w.begin()->first;
        {
            std::lock_guard<std::mutex> g(c.mu);
            if (c.manual_now < due)
                c.manual_now = due;
        }
        wake_due_locked(due);
        wait_quiet_locked(lk);
    }
    std::lock_guard<std::mutex> g(c.mu);
    if (c.manual_now < target)
        c.manual_now = target;
}

int plat_clock_quiet_gave_up(void) { return g_quiet_gave_up.load(std::memory_order_relaxed); }

u64 plat_clock_now_ns(void)
{
    clock_state &c = clk();
    std::lock_guard<std::mutex> g(c.mu);
    return now_locked(c);
}

unsigned long plat_jiffies(void)
{
    return (unsigned long)(plat_clock_now_ns() / PLAT_TICK_NS);
}

void ktime_get_ts64(struct timespec64 *ts)
{
    u64 now = plat_clock_now_ns();
    ts->tv_sec = (s64)(now / 1000000000ULL);
    ts->tv_nsec = (long)(now % 1000000000ULL);
}

void do_gettimeofday(struct plat_timeval *tv)
{
    s64 wall = clk().wall_start_ns + (s64)plat_clock_now_ns();
    tv->tv_sec = wall / 1000000000LL;
    tv->tv_usec = (long)(wall % 1000000000LL) / 1000;
}

u64 get_cycles(void)
{
    u64 now = plat_clock_now_ns();
    return now * (CYCLES_PER_SEC / 1000000000ULL) + now * (CYCLES_PER_SEC % 1000000000ULL) / 1000000000ULL;
}

u64 plat_cycles_per_sec(void)
{
    return CYCLES_PER_SEC;
}

void ndelay(unsigned long nsecs)
{
    if (plat_clock_busy_advance(nsecs))
        return;
    u64 speed;
    {
        clock_state &c = clk();
        std::lock_guard<std::mutex> g(c.mu);
        speed = c.speed;
    }
    auto until = steady::now() + std::chrono::nanoseconds(nsecs / speed);
    while (steady::now() < until)
        plat_cpu_pause();
}

void udelay(unsigned long usecs)
{
    ndelay(usecs * 1000UL);
}

void mdelay(unsigned long msecs)
{
    ndelay(msecs * 1000000UL);
}

void cpu_relax(void)
{
    plat_cpu_pause();
    plat_clock_busy_advance(CPU_RELAX_NS);
}

int plat_clock_timed_waiters(void)
{
    std::lock_guard<std::mutex> lk(plat_sched_mu);
    return (int)waiters().size();
}

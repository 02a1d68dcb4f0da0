/* The credit rate limiters: takes that queue and are served in order,
 * covered parts that pay those queued first, turn-off, refusals, the
 * producers' pacing and the producer that a reset overtook, and a
 * concurrent mix of takes and adds that must serve everybody. */
#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ftl/src/rl/rl_tables.h"
#include "kplat/host.h"
#include "kplat/module.h"
#include "kplat/printk.h"
#include "kplat/seq.h"

namespace {

constexpr s64 ONE = RATE_LIMIT_ONE;

struct rl_bug {
    std::string func;
};

[[noreturn]] void throw_rl_bug(const char *, int, const char *func, const char *) { throw rl_bug{func}; }

/* The function that asserted, or "". */
std::string bug_in(const std::function<void()> &f)
{
    try {
        f();
    } catch (const rl_bug &b) {
        return b.func;
    }
    return "";
}

/* Polls a condition another thread makes true; false after 10 s. */
bool eventually(const std::function<bool()> &f)
{
    for (int i = 0; i < 10000; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

/* A consumer on a thread of its own. */
struct taker {
    std::thread t;
    std::atomic<bool> done{false};
    std::atomic<int> rc{1};
    void start(int id, u64 units, bool signalled = false)
    {
        t = std::thread([this, id, units, signalled] {
            if (signalled)
                plat_task_set_signal(current, true);
            rc = rate_limit_get_credit(id, units);
            done = true;
            if (signalled)
                plat_task_set_signal(current, false);
        });
    }
    ~taker()
    {
        if (t.joinable())
            t.join();
    }
};

class RateLimit : public ::testing::Test {
protected:
    void SetUp() override
    {
        rate_limit_module_init();
        plat_bug_set_trap(throw_rl_bug);
    }
    void TearDown() override
    {
        plat_bug_set_trap(nullptr);
        rate_limit_module_exit();
    }
    /* A limiter that is on, at ratio 1.0, holding balance units. */
    static int make(int can_wait, s64 balance = 0)
    {
        const int id = init_rate_limit(can_wait);
        EXPECT_GT(id, 0);
        turn_on_rate_limit(id);
        rate_limit_set_ratio(id, calc_add_ratio(1, 1));
        if (balance)
            rate_limit_return_credit(id, balance);
        return id;
    }
    static s64 balance(int id) { return (s64)rate_limit_stats(id, 6); }
    static s64 waiters(int id) { return (s64)rate_limit_stats(id, 5); }
    /* What each queued waiter still owes, head first, in units. */
    static std::vector<s64> owed(int id)
    {
        std::vector<s64> v;
        spin_lock(&rl_ctl[id].lock);
        for (const struct rl_waiter *w = rl_ctl[id].head; w; w = w->next)
            v.push_back(rl_ld(w->remaining) / ONE);
        spin_unlock(&rl_ctl[id].lock);
        return v;
    }
    static std::string stats(int id)
    {
        std::vector<char> b(4096);
        struct seq_file m;
        plat_seq_init(&m, b.data(), b.size());
        rate_limit_show_stats_seq(id, &m, "REG");
        return std::string(b.data(), m.count);
    }
};

/* Scripted cases: each step acts on the limiter; the queue and balance are
 * checked after the set-up steps and again after the rest. */
TEST_F(RateLimit, EdgeCases)
{
    enum kind { TAKE, ADD, RAW, OFF };
    struct step {
        kind k;
        s64 n;
    };
    struct tcase {
        const char *name;
        s64 start;
        std::vector<step> setup;
        s64 mid_balance;
        std::vector<s64> mid_owed;
        std::vector<step> rest;
        s64 end_balance;
    } cases[] = {
        /* Balance 5, take 8: it owes 3; 3 units at ratio 1.0 serve it. */
        {"shortfall queued", 5, {{TAKE, 8}}, -3, {3}, {{ADD, 3}}, 0},
        /* A producer's 4 are in the balance but not yet handed on (RAW):
         * the newcomer's covered unit pays the head first and the newcomer
         * owes its shortfall of 4 plus that unit. */
        {"covered part pays the queued first", 0, {{TAKE, 3}, {RAW, 4}, {TAKE, 5}}, -4, {2, 5}, {{OFF, 0}}, 0},
        /* Turning off releases every sleeper at once and zeroes the balance. */
        {"turn-off releases all", 0, {{TAKE, 2}, {TAKE, 3}}, -5, {2, 3}, {{OFF, 0}}, 0},
        /* Adds beyond the debt stay in the balance; a debt larger than an add
         * stays with the head. */
        {"partial adds", 0, {{TAKE, 4}, {TAKE, 1}}, -5, {4, 1}, {{ADD, 3}, {ADD, 4}}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int id = make(1, c.start);
        std::vector<std::unique_ptr<taker>> takers;
        auto run = [&](const std::vector<step> &steps) {
            for (const auto &s : steps) {
                switch (s.k) {
                case TAKE: {
                    const s64 queued = waiters(id);
                    takers.emplace_back(new taker);
                    takers.back()->start(id, (u64)s.n);
                    /* Either served at once or queued behind the others. */
                    ASSERT_TRUE(eventually([&] { return takers.back()->done || waiters(id) == queued + 1; }));
                    break;
                }
                case ADD: rate_limit_add_credit(id, s.n); break;
                case RAW: rl_add(rl_cnt[id].credits, s.n * ONE); break;
                case OFF: turn_off_rate_limit(id); break;
                }
            }
        };
        run(c.setup);
        EXPECT_EQ(balance(id), c.mid_balance * ONE);
        EXPECT_EQ(owed(id), c.mid_owed);
        run(c.rest);
        for (auto &t : takers) {
            t->t.join();
            EXPECT_EQ(t->rc, 0);
        }
        EXPECT_EQ(balance(id), c.end_balance * ONE);
        EXPECT_EQ(waiters(id), 0);
        EXPECT_TRUE(owed(id).empty());
        deinit_rate_limit(id);
    }
}

/* Waiters are served strictly in arrival order; a pending signal does not
 * end a wait before it is served. */
TEST_F(RateLimit, BlockingWaitersAreServedInOrderAndASignalDoesNotEndTheWait)
{
    const int id = make(1);
    taker t[3];
    for (int k = 0; k < 3; k++) {
        t[k].start(id, 2, k == 1);
        ASSERT_TRUE(eventually([&] { return waiters(id) == k + 1; }));
    }
    EXPECT_EQ(owed(id), (std::vector<s64>{2, 2, 2}));
    /* The signalled one would be out by now if the signal ended its wait. */
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(t[k].done);
        rate_limit_add_credit(id, 1);
        EXPECT_FALSE(t[k].done);
        rate_limit_add_credit(id, 1);
        ASSERT_TRUE(eventually([&] { return t[k].done.load(); }));
        for (int j = k + 1; j < 3; j++)
            EXPECT_FALSE(t[j].done);
        EXPECT_EQ(t[k].rc, 0);
    }
    EXPECT_EQ(rate_limit_stats(id, 3), 3u); /* wait count */
    EXPECT_EQ(rate_limit_stats(id, 2), 3u); /* got count */
    EXPECT_EQ(rate_limit_stats(id, 1), 6u); /* got units */
    EXPECT_EQ(balance(id), 0);
}

/* A producer whose waiter's debt a reset forgave returns once the reset is
 * seen, leaves nothing queued and nothing paid ahead for a later consumer. */
TEST_F(RateLimit, ProducerOvertakenByATurnOffAndOnReturns)
{
    const int id = make(1);
    /* A consumer took 5 and has not queued yet. */
    rl_add(rl_cnt[id].credits, -5 * ONE);
    std::atomic<bool> back{false};
    std::thread p([&] {
        rate_limit_add_credit(id, 3);
        back = true;
    });
    ASSERT_TRUE(eventually([&] { return balance(id) == -2 * ONE; }));
    /* It waits for the consumer to queue. */
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(back);
    turn_off_rate_limit(id);
    turn_on_rate_limit(id);
    rate_limit_set_ratio(id, ONE);
    p.join();
    EXPECT_EQ(waiters(id), 0);
    EXPECT_EQ(balance(id), 0);
    /* Nothing was left paid: the next short take waits. */
    taker t;
    t.start(id, 1);
    ASSERT_TRUE(eventually([&] { return waiters(id) == 1; }));
    EXPECT_FALSE(t.done);
    rate_limit_add_credit(id, 1);
    t.t.join();
    EXPECT_EQ(balance(id), 0);
}

/* A consumer whose take a turn-off wiped, with the limiter on again before
 * it reached the queue, returns instead of waiting for a debt nobody owes
 * it. The lock held here lines the consumer up behind the reset; which of
 * them gets it first varies, so the race is run many times. */
TEST_F(RateLimit, ConsumerOvertakenByATurnOffAndOnReturns)
{
    const int id = make(1);
    for (int k = 0; k < 200; k++) {
        SCOPED_TRACE(k);
        spin_lock(&rl_ctl[id].lock);
        taker t;
        t.start(id, 2);
        const bool took = eventually([&] { return balance(id) == -2 * ONE; });
        std::thread r([&] {
            turn_off_rate_limit(id);
            turn_on_rate_limit(id);
            rate_limit_set_ratio(id, ONE);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        spin_unlock(&rl_ctl[id].lock);
        r.join();
        ASSERT_TRUE(took);
        const bool back = eventually([&] { return t.done.load(); });
        if (!back)
            turn_off_rate_limit(id);
        t.t.join();
        ASSERT_TRUE(back) << "left waiting";
        EXPECT_EQ(waiters(id), 0);
        EXPECT_EQ(balance(id), 0);
    }
}

/* Refusals and assertions. */
TEST_F(RateLimit, RefusalsAndAssertions)
{
    const int nb = make(0);
    const std::string before = stats(nb);
    EXPECT_EQ(rate_limit_get_credit(nb, 1), -EAGAIN);
    EXPECT_EQ(balance(nb), 0);
    EXPECT_NE(stats(nb).find("REG RL nowait exit     : 1\n"), std::string::npos) << stats(nb);
    EXPECT_NE(before.find("REG RL nowait exit     : 0\n"), std::string::npos);

    const int id = make(1);
    rate_limit_set_max_credits(id, 10);
    const int off = init_rate_limit(1);
    struct {
        const char *what;
        std::function<void()> f;
        const char *asserts; /* "" when accepted */
    } cases[] = {
        {"up to the ceiling", [&] { rate_limit_add_credit(id, 10); }, ""},
        {"one unit above", [&] { rate_limit_add_credit(id, 1); }, "add_credit"},
        {"returned above the ceiling", [&] { rate_limit_return_credit(id, 1); }, ""},
        {"dropped above the ceiling", [&] { rate_limit_add_credit_dropped(id, 1); }, ""},
        {"negative units", [&] { rate_limit_add_credit(id, -1); }, "add_credit"},
        {"ratio of an off limiter", [&] { rate_limit_set_ratio(off, ONE); }, "rate_limit_set_ratio"},
        {"zero divisor", [] { calc_add_ratio(0, 1); }, "calc_add_ratio"},
        {"id 0", [] { rate_limit_get_credit(0, 1); }, "rl_check_range"},
        {"id 256", [] { rate_limit_stats(256, 0); }, "rl_check_range"},
        {"unallocated id", [&] { turn_on_rate_limit(off + 1); }, "rl_check"},
    };
    plat_clock_set_speed(100); /* the ceiling's 3 s pause */
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int lines = (int)plat_dmesg_lines().size();
        EXPECT_EQ(bug_in(c.f), c.asserts);
        if (!strcmp(c.what, "one unit above")) {
            const auto l = plat_dmesg_lines();
            ASSERT_GT((int)l.size(), lines);
            const std::string want = "BUG: rate_limit_add_credit: id: " + std::to_string(id) +
                                     ", curr_credits: 720896 (old: 655360, added: 65536), max_credits: 655360";
            bool seen = false;
            for (size_t k = (size_t)lines; k < l.size(); k++)
                seen |= l[k].find(want) != std::string::npos;
            EXPECT_TRUE(seen) << want;
        }
    }
    plat_clock_set_speed(1);
    /* Off: takes pass at once and producers still add. */
    EXPECT_EQ(rate_limit_get_credit(off, 100), 0);
    EXPECT_EQ(balance(off), 0);
    rate_limit_return_credit(off, 2);
    EXPECT_EQ(balance(off), 2 * ONE);
}

/* The slots run out after 255; the counters and the twelve lines. */
TEST_F(RateLimit, SlotsStatisticsAndLines)
{
    std::vector<int> ids;
    for (int k = 0; k < 255; k++)
        ids.push_back(init_rate_limit(1));
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 255);
    EXPECT_EQ(init_rate_limit(1), -1);
    deinit_rate_limit(7);
    EXPECT_EQ(init_rate_limit(0), 7);
    for (int id : ids)
        deinit_rate_limit(id);

    const int id = make(1, 3);
    rate_limit_set_ratio(id, calc_add_ratio(2, 3)); /* 1.5 */
    EXPECT_EQ(rate_limit_get_credit(id, 2), 0);
    rate_limit_add_credit(id, 2);
    rate_limit_add_credit_dropped(id, 2);
    const u64 want[] = {3 + 2 + 2, 2, 1, 0, 0, 0, (u64)(ONE + 3 * ONE + 5 * ONE), (u64)(3 * ONE / 2), ~0ull};
    for (int k = 0; k < 9; k++)
        EXPECT_EQ(rate_limit_stats(id, k), want[k]) << k;
    EXPECT_EQ(stats(id), "REG RL added units     : 7\n"
                         "REG RL got units       : 2\n"
                         "REG RL got count       : 1\n"
                         "REG RL wait count      : 0\n"
                         "REG RL rwait count     : 0\n"
                         "REG RL cur waiters     : 0\n"
                         "REG RL Cur credits     : 589824\n"
                         "REG RL Cur ratio       : 98304\n"
                         "REG RL wt credits      : 0\n"
                         "REG RL rel wt credits  : 0\n"
                         "REG RL nowait exit     : 0\n"
                         "REG RL dispatch exit   : 0\n");
    turn_off_rate_limit(id);
    EXPECT_EQ(rate_limit_stats(id, 6), 0u);
    EXPECT_EQ(rate_limit_stats(id, 7), 0u);
}

/* Pacing: the producer sleeps only while both limiters are well above
 * their level; low takes wake it every eighth time, on the remote when set;
 * a signal ends the sleep with -512, a stop at once. */
TEST_F(RateLimit, ProducerPacing)
{
    const int a = make(1), b = make(1);
    rate_limit_set_producer_wait(a, 900);
    rate_limit_set_producer_wait(b, 900);
    auto set = [](int id, s64 units) {
        const s64 cur = balance(id) / ONE;
        if (cur < units) {
            rate_limit_return_credit(id, units - cur);
        } else if (cur > units) {
            EXPECT_EQ(rate_limit_get_credit(id, (u64)(cur - units)), 0);
        }
    };
    /* Low is 100 units below the level; the flags tell who is at or below
     * the level itself. */
    struct {
        const char *what;
        s64 a, b;
        u32 flags;
    } at_once[] = {
        {"a low", 800, 1000, RATE_LIMIT_PW_A_LOW},
        {"b low", 1000, 750, RATE_LIMIT_PW_B_LOW},
        {"b low, a below its level only", 850, 800, RATE_LIMIT_PW_A_LOW | RATE_LIMIT_PW_B_LOW},
        {"both low", 700, 700, RATE_LIMIT_PW_A_LOW | RATE_LIMIT_PW_B_LOW},
    };
    for (const auto &c : at_once) {
        SCOPED_TRACE(c.what);
        set(a, c.a);
        set(b, c.b);
        u32 flags = 0;
        EXPECT_EQ(rate_limit_producer_wait(a, b, nullptr, &flags), 1);
        EXPECT_EQ(flags, c.flags);
    }
    EXPECT_EQ(rate_limit_stats(a, 4), 0u); /* no sleep yet */
    set(a, 1000);
    set(b, 1000);

    /* b's low takes wake the producer sleeping on a's queue, a being b's
     * remote: not before the eighth. */
    rate_limit_set_remote(b, a);
    std::atomic<long> rc{7};
    std::thread p([&] { rc = rate_limit_producer_wait(a, b, nullptr, nullptr); });
    ASSERT_TRUE(eventually([&] { return waitqueue_active(&rl_ctl[a].producer_wq); }));
    EXPECT_EQ(rate_limit_stats(a, 4), 1u);
    EXPECT_EQ(rate_limit_stats(b, 4), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rate_limit_get_credit(b, 301), 0); /* 699: below 700 */
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(rate_limit_get_credit(b, 1), 0);
    /* Seven low takes: it sleeps on, as it sees b low only when woken. */
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(rate_limit_get_credit(b, 1), 0);
    p.join();
    EXPECT_GT(rc, 0); /* woken, not timed out */

    /* Both high again: a signal ends the sleep. */
    set(b, 1000);
    std::thread s([&] {
        plat_task_set_signal(current, true);
        rc = rate_limit_producer_wait(a, b, nullptr, nullptr);
        plat_task_set_signal(current, false);
    });
    s.join();
    EXPECT_EQ(rc, -512);

    /* A thread being stopped gets 1 and both flags. */
    struct stop_arg {
        int a, b;
        long rc;
        u32 flags;
    } sa{a, b, 0, 0};
    struct task_struct *k = kthread_run(
        [](void *v) -> int {
            auto *x = static_cast<stop_arg *>(v);
            while (!kthread_should_stop())
                schedule_timeout_interruptible(1);
            x->rc = rate_limit_producer_wait(x->a, x->b, nullptr, &x->flags);
            return 0;
        },
        &sa, "rl_pw");
    ASSERT_FALSE(IS_ERR(k));
    kthread_stop(k);
    EXPECT_EQ(sa.rc, 1);
    EXPECT_EQ(sa.flags, 3u);
}

/* Consumers and producers at once: every consumer is served and the
 * balance ends at what was added less what was taken. */
TEST_F(RateLimit, ConcurrentTakesAndAddsServeEveryConsumer)
{
    const int id = make(1);
    constexpr int CONSUMERS = 4, PRODUCERS = 3, TAKES = 3000;
    std::vector<std::vector<u64>> plan(CONSUMERS);
    s64 total = 0;
    std::mt19937 rng(34);
    for (auto &p : plan)
        for (int k = 0; k < TAKES; k++) {
            p.push_back(1 + rng() % 5);
            total += (s64)p.back();
        }
    const s64 extra = 17;
    std::vector<std::thread> th;
    for (int c = 0; c < CONSUMERS; c++)
        th.emplace_back([&, c] {
            for (u64 u : plan[c])
                EXPECT_EQ(rate_limit_get_credit(id, u), 0);
        });
    std::atomic<s64> left{total + extra};
    for (int p = 0; p < PRODUCERS; p++)
        th.emplace_back([&, p] {
            for (s64 k = 0;; k++) {
                const s64 n = 1 + (k + p) % 7;
                s64 l = left.load();
                while (l > 0 && !left.compare_exchange_weak(l, l - std::min(l, n))) {
                }
                if (l <= 0)
                    return;
                if ((k + p) % 3)
                    rate_limit_add_credit(id, std::min(l, n));
                else
                    rate_limit_return_credit(id, std::min(l, n));
            }
        });
    for (auto &t : th)
        t.join();
    EXPECT_EQ(balance(id), extra * ONE);
    EXPECT_EQ(waiters(id), 0);
    EXPECT_EQ(rate_limit_stats(id, 2), (u64)(CONSUMERS * TAKES));
}

} // namespace

/* Semaphores, mutexes, read-write semaphores, wait queues and completions,
 * all sleeping on the kernel clock. */
#include "plat_test.h"

#include "kplat/atomic.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

/* Runs op on a kernel thread and keeps what it returned and when. */
struct async_op {
    std::function<long(void)> op;
    // Set last by fn, after result and at. Whoever has seen done true may therefore read those two
    // plain fields without a lock.
    std::atomic<bool> done{false};
    long result = 0;
    u64 at = 0;
    struct task_struct *t = nullptr;

    static int fn(void *arg)
    {
        auto *a = static_cast<async_op *>(arg);
        a->result = a->op();
        a->at = plat_clock_now_ns();
        a->done = true;
        return 0;
    }
    explicit async_op(std::function<long(void)> f) : op(std::move(f))
    {
        // Members are initialised before the constructor body runs, so the new thread finds op
        // ready. The thread keeps this pointer, so the object must stay where it is; tests that
        // need several hold them through unique_ptr.
        t = kthread_run(fn, this, "async-op");
    }
    bool wait_done()
    {
        // The deadline is on the real clock, because the kernel clock may stand still for the
        // whole test. done is read once more at the end, so an op that finishes right at the
        // deadline still counts.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done;
    }
    // Stopping waits for the thread to return. Whatever op captures by reference must therefore be
    // declared before the async_op, and op must be able to finish, or the destructor blocks.
    ~async_op() { kthread_stop(t); }
};

// The count goes 2, 1 after the trylock, 0 after down, then the next trylock fails with 1. up
// brings it back to 1 and the last trylock takes it to 0, so both waiters below really have to
// sleep.
TEST_F(ManualClock, SemaphoreTrylockTimeoutAndUp)
{
    struct semaphore sem;
    sema_init(&sem, 2);
    EXPECT_EQ(down_trylock(&sem), 0);
    down(&sem);
    EXPECT_EQ(down_trylock(&sem), 1);      /* taken: the kernel's 1 */
    up(&sem);
    EXPECT_EQ(down_trylock(&sem), 0);

    {
        async_op waiter([&] { return (long)down_timeout(&sem, 5); });
        // The clock may move only once the waiter is asleep. Otherwise it would start its timeout
        // from a later time and the 50 ms check would fail.
        ASSERT_TRUE(wait_timed_waiters(1));
        // Five ticks last 50 ms here, so a tick is 10 ms. At 49 ms the waiter must still sleep;
        // the last millisecond ends it.
        plat_clock_advance_ms(49);
        EXPECT_FALSE(waiter.done.load());
        plat_clock_advance_ms(1);
        ASSERT_TRUE(waiter.wait_done());
        EXPECT_EQ(waiter.result, -ETIME);
        EXPECT_EQ(waiter.at - t0, 50 * MS);
    }
    {
        async_op waiter([&] { return (long)down_timeout(&sem, 100); });
        ASSERT_TRUE(wait_timed_waiters(1));
        up(&sem);
        ASSERT_TRUE(waiter.wait_done());
        EXPECT_EQ(waiter.result, 0);
        EXPECT_EQ(waiter.at - t0, 50 * MS);    /* no time passed */
    }
    // The unit given by up went to the waiter, so the count is 0 again and nothing is left to
    // take.
    EXPECT_EQ(down_trylock(&sem), 1);
}

// mutex_trylock answers 1 for taken and 0 for busy, the reverse of down_trylock. It also answers 0
// to the thread that already owns the mutex, and owner is null whenever nobody holds it.
TEST(Mutex, TrylockAndOwner)
{
    DEFINE_MUTEX(m);
    EXPECT_FALSE(mutex_is_locked(&m));
    EXPECT_EQ(mutex_trylock(&m), 1);
    EXPECT_TRUE(mutex_is_locked(&m));
    EXPECT_EQ(m.owner, current);
    EXPECT_EQ(mutex_trylock(&m), 0);
    mutex_unlock(&m);
    EXPECT_EQ(m.owner, nullptr);
    mutex_lock(&m);
    mutex_unlock(&m);
    EXPECT_FALSE(mutex_is_locked(&m));
}

// Polls until exactly n waiters are on the semaphore's list, for up to five real seconds. These
// sleeps have no timeout, so the tests look at the list itself rather than at the clock's count of
// timed waiters.
bool queued(struct rw_semaphore *s, size_t n)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        size_t k = 0;
        // Waiters add and remove themselves on other threads, so the list may be walked only under
        // the semaphore's own lock.
        spin_lock(&s->lock);
        struct list_head *p;
        list_for_each(p, &s->wait_list) k++;
        spin_unlock(&s->lock);
        if (k == n)
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A read hold is kept while a writer and then a second reader queue up. Releasing it must let the
// writer in first, so the notes read 1, 2.
TEST(RwSemaphore, NewReaderWaitsBehindAQueuedWriter)
{
    DECLARE_RWSEM(s);
    std::vector<int> order;
    std::mutex order_mu;
    auto note = [&](int who) {
        std::lock_guard<std::mutex> lk(order_mu);
        order.push_back(who);
    };
    down_read(&s);
    EXPECT_EQ(down_read_trylock(&s), 1);    /* readers share */
    up_read(&s);
    EXPECT_EQ(down_write_trylock(&s), 0);
    {
        async_op writer([&] { down_write(&s); note(1); up_write(&s); return 0L; });
        // Without this wait the trylock below could run before the writer has queued, and would
        // then succeed.
        ASSERT_TRUE(queued(&s, 1));
        // Only a reader holds the lock, yet a new reader is refused: the queued writer goes first,
        // or a steady flow of readers could keep it out for good.
        EXPECT_EQ(down_read_trylock(&s), 0);
        async_op reader([&] { down_read(&s); note(2); up_read(&s); return 0L; });
        ASSERT_TRUE(queued(&s, 2));
        up_read(&s);
        ASSERT_TRUE(writer.wait_done());
        ASSERT_TRUE(reader.wait_done());
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    /* A downgrade lets the queued readers in at once. */
    down_write(&s);
    {
        async_op reader([&] { down_read(&s); up_read(&s); return 0L; });
        ASSERT_TRUE(queued(&s, 1));
        // The write hold turns into a read hold without a gap, so the waiting reader shares the
        // lock with this thread. What is left to release is a read hold, hence up_read below.
        downgrade_write(&s);
        ASSERT_TRUE(reader.wait_done());
        up_read(&s);
    }
    // The write lock can be had only if the read holds from the downgrade and from the reader are
    // both gone.
    EXPECT_EQ(down_write_trylock(&s), 1);
    up_write(&s);
}

// Five waiters sleep, two plain and three exclusive. wake_up ends both plain ones and one
// exclusive, leaving two; wake_up_nr with 1 leaves one; wake_up_all ends the last.
TEST_F(ManualClock, WakeUpWakesEveryNonExclusiveWaiterAndOneExclusive)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    std::atomic<bool> go{false};
    std::vector<std::unique_ptr<async_op>> plain, excl;
    for (int i = 0; i < 2; i++)
        plain.push_back(std::make_unique<async_op>([&] { return wait_event_timeout(wq, go.load(), 100000); }));
    for (int i = 0; i < 3; i++)
        excl.push_back(std::make_unique<async_op>([&] { return wait_event_exclusive_timeout(wq, go.load(), 100000); }));
    ASSERT_TRUE(wait_timed_waiters(5));
    EXPECT_TRUE(waitqueue_active(&wq));

    /* Waits (real time) until n of them have returned. */
    auto wait_done = [](const std::vector<std::unique_ptr<async_op>> &v, int n) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            int k = 0;
            for (const auto &a : v)
                k += a->done;
            // Returns the number found, not just whether n was reached, so a waiter too many that
            // has already returned shows up as a mismatch too.
            if (k >= n || std::chrono::steady_clock::now() > until)
                return k;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    // The condition has to be true before the wake. A woken waiter tests it again and would go
    // back to sleep on false.
    go = true;
    wake_up(&wq);
    EXPECT_EQ(wait_done(plain, 2), 2);
    EXPECT_EQ(wait_done(excl, 1), 1);
    EXPECT_EQ(plat_clock_timed_waiters(), 2);  /* the other two still asleep */

    wake_up_nr(&wq, 1);
    EXPECT_EQ(wait_done(excl, 2), 2);
    EXPECT_EQ(plat_clock_timed_waiters(), 1);
    wake_up_all(&wq);
    for (auto &a : excl) {
        EXPECT_TRUE(a->wait_done());
        EXPECT_EQ(a->result, 100000);      /* woken with all its time left */
    }
    EXPECT_FALSE(waitqueue_active(&wq));
}

// The waiter has 10 ticks and 40 ms use up four of them, so the wait must report 6.
TEST_F(ManualClock, WaitEventTimeoutSeesALateCondition)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    std::atomic<bool> ready{false};
    async_op waiter([&] { return wait_event_timeout(wq, ready.load(), 10); });
    ASSERT_TRUE(wait_timed_waiters(1));
    plat_clock_advance_ms(40);
    ready = true;
    wake_up(&wq);
    ASSERT_TRUE(waiter.wait_done());
    EXPECT_EQ(waiter.result, 6);            /* ticks left */
}

// Two calls to complete leave two units. The timed wait takes the first without sleeping and
// reports its full 5 ticks, the plain wait takes the second, and after that the completion is no
// longer done.
TEST_F(ManualClock, CompletionsCountAndTimeOut)
{
    DECLARE_COMPLETION(c);
    EXPECT_FALSE(completion_done(&c));
    complete(&c);
    complete(&c);
    EXPECT_TRUE(completion_done(&c));
    EXPECT_EQ(wait_for_completion_timeout(&c, 5), 5u);   /* done: no sleep */
    wait_for_completion(&c);
    EXPECT_FALSE(completion_done(&c));
    {
        async_op waiter([&] { return (long)wait_for_completion_timeout(&c, 20); });
        ASSERT_TRUE(wait_timed_waiters(1));
        plat_clock_advance_ms(200);
        ASSERT_TRUE(waiter.wait_done());
        // A timeout is reported as 0 ticks left, not as a negative error as down_timeout does.
        EXPECT_EQ(waiter.result, 0);
        EXPECT_EQ(waiter.at - t0, 200 * MS);
    }
    {
        async_op a([&] { return (long)wait_for_completion_timeout(&c, 1000); });
        async_op b([&] { return (long)wait_for_completion_timeout(&c, 1000); });
        ASSERT_TRUE(wait_timed_waiters(2));
        complete_all(&c);
        ASSERT_TRUE(a.wait_done());
        ASSERT_TRUE(b.wait_done());
        EXPECT_EQ(a.result, 1000);
        EXPECT_EQ(b.result, 1000);
    }
    // After complete_all a wait uses nothing up: two waiters have gone through and this one passes
    // as well. Only reinit_completion makes the completion block again.
    wait_for_completion(&c);                /* all: stays done */
    reinit_completion(&c);
    EXPECT_FALSE(completion_done(&c));
}

/* A wake that comes after the waiter made ready to sleep but before it
 * sleeps: the sleep ends at once with all its time left, on a manual clock
 * that never moves. */
struct early_wake_ctx {
    DECLARE_WAIT_QUEUE_HEAD(wq);
    wait_queue_t w;
    DECLARE_COMPLETION(c);
    struct plat_clock_event *ev = plat_clock_event_create();
    ~early_wake_ctx() { plat_clock_event_destroy(ev); }
};

// A case is played across two threads in a fixed order: before on the waiter, wake on the test's
// thread, sleep on the waiter. result is what sleep must return if the wake was kept.
struct early_wake_case {
    const char *what;
    void (*before)(early_wake_ctx &);   /* on the waiter */
    void (*wake)(early_wake_ctx &);     /* between, on the test's thread */
    long (*sleep)(early_wake_ctx &);    /* on the waiter: what it returned */
    long result;
};

// The early wake has already made the task runnable, so schedule_timeout returns at once with all
// 100 ticks. finish_wait then takes the entry off the queue, which the test checks at the end.
long schedule_then_finish(early_wake_ctx &x)
{
    long left = schedule_timeout(100);
    finish_wait(&x.wq, &x.w);
    return left;
}

const early_wake_case early_wake_cases[] = {
    {"wake_up after prepare_to_wait",
     [](early_wake_ctx &x) { init_waitqueue_entry(&x.w, current); prepare_to_wait(&x.wq, &x.w, TASK_UNINTERRUPTIBLE); },
     [](early_wake_ctx &x) { wake_up(&x.wq); }, schedule_then_finish, 100},
    {"wake_up after prepare_to_wait_exclusive",
     [](early_wake_ctx &x) {
         // current must be read on the waiter's own thread, since the entry names the task that
         // the wake is to reach.
         init_waitqueue_entry(&x.w, current);
         prepare_to_wait_exclusive(&x.wq, &x.w, TASK_INTERRUPTIBLE);
     },
     [](early_wake_ctx &x) { wake_up(&x.wq); }, schedule_then_finish, 100},
    {"complete before the wait", [](early_wake_ctx &) {}, [](early_wake_ctx &x) { complete(&x.c); },
     [](early_wake_ctx &x) { return (long)wait_for_completion_timeout(&x.c, 100); }, 100},
    {"kick before the event wait", [](early_wake_ctx &) {}, [](early_wake_ctx &x) { plat_clock_event_kick(x.ev); },
     [](early_wake_ctx &x) { return (long)plat_clock_event_wait(x.ev, plat_clock_now_ns() + SEC); }, 0},
};

// Shared by the waiter and the test's thread. result starts at -1 so that a sleep that has not
// returned cannot pass for one that returned 0.
struct early_wake_probe {
    const early_wake_case *c;
    early_wake_ctx *x;
    std::atomic<bool> ready{false}, woken{false}, returned{false};
    long result = -1;
};

int early_wake_fn(void *arg)
{
    auto *p = static_cast<early_wake_probe *>(arg);
    p->c->before(*p->x);
    p->ready = true;
    // Spins instead of sleeping through the kernel calls, because such a sleep would disturb the
    // task state that prepare_to_wait has just set.
    while (!p->woken)
        std::this_thread::yield();
    p->result = p->c->sleep(*p->x);
    p->returned = true;
    return 0;
}

TEST_F(ManualClock, AWakeBeforeTheSleepIsKept)
{
    for (const early_wake_case &c : early_wake_cases) {
        SCOPED_TRACE(c.what);
        early_wake_ctx x;
        early_wake_probe p;
        p.c = &c;
        p.x = &x;
        struct task_struct *t = kthread_run(early_wake_fn, &p, "early-wake");
        ASSERT_TRUE(ztc_wait_for([&] { return p.ready.load(); }, 5000));
        c.wake(x);
        p.woken = true;
        EXPECT_TRUE(ztc_wait_for([&] { return p.returned.load(); }, 5000));
        if (!p.returned)
            plat_clock_advance_ms(10000);   /* a lost wake: end the sleep for the stop */
        EXPECT_EQ(kthread_stop(t), 0);
        EXPECT_EQ(p.result, c.result);
        // All cases are measured from the same t0, so this holds only while no case has had to
        // advance the clock.
        EXPECT_EQ(since(t0), 0u);
        EXPECT_FALSE(waitqueue_active(&x.wq));
    }
}

/* Two wakes in a row reach two of three exclusive waiters, though the first
 * woken has not run yet when the second comes; the third sleeps on to its
 * timeout. */
DECLARE_WAIT_QUEUE_HEAD(excl_wq);
// The cases below are plain function pointers that can capture nothing, so the objects they share
// live at namespace scope and are reset for each case.
DECLARE_COMPLETION(excl_c);
std::atomic<int> excl_tokens;

// Takes one token if there is one. With one token and two callers, one swaps 1 to 0; the other's
// swap fails, loads 0 into n, ends the loop and returns false.
bool take_token()
{
    int n = excl_tokens.load();
    while (n > 0 && !excl_tokens.compare_exchange_weak(n, n - 1))
        ;
    return n > 0;
}

const struct exclusive_case {
    const char *what;
    long (*wait)(void);
    void (*wake)(void);
} exclusive_cases[] = {
    {"completion", [] { return (long)wait_for_completion_timeout(&excl_c, 1000); }, [] { complete(&excl_c); }},
    {"exclusive wait queue", [] { return wait_event_exclusive_timeout(excl_wq, take_token(), 1000); },
     [] {
         // The token is there before the wake, so the woken waiter's call to take_token finds it.
         // Waiters that look before any wake find none and go to sleep.
         excl_tokens++;
         wake_up(&excl_wq);
     }},
};

TEST_F(ManualClock, BackToBackWakesReachOneExclusiveWaiterEach)
{
    for (const exclusive_case &c : exclusive_cases) {
        SCOPED_TRACE(c.what);
        init_completion(&excl_c);
        excl_tokens = 0;
        // Each case moves the clock on by ten seconds, so times are taken from the start of the
        // case and not from t0.
        const u64 start = plat_clock_now_ns();
        std::vector<std::unique_ptr<async_op>> ws;
        for (int i = 0; i < 3; i++)
            ws.push_back(std::make_unique<async_op>([&c] { return c.wait(); }));
        ASSERT_TRUE(wait_timed_waiters(3));
        c.wake();
        c.wake();
        auto done = [&ws] {
            int n = 0;
            for (const auto &w : ws)
                n += w->done;
            return n;
        };
        /* The advance below ends whoever still sleeps, also on a failure. */
        EXPECT_TRUE(ztc_wait_for([&] { return done() == 2; }, 5000));
        EXPECT_TRUE(wait_timed_waiters(1));
        for (const auto &w : ws) {
            if (w->done) {
                EXPECT_EQ(w->result, 1000);     /* woken with all its time left */
            }
        }
        // 1000 ticks are 10 s, so the advance lands exactly on the timeout of the waiter nobody
        // woke: it reports 0 ticks left at start plus 10 s.
        plat_clock_advance_ms(10000);
        ASSERT_TRUE(ztc_wait_for([&] { return done() == 3; }, 5000));
        int timed_out = 0;
        for (const auto &w : ws)
            timed_out += w->result == 0 && w->at - start == 10 * SEC;
        EXPECT_EQ(timed_out, 1);
    }
}

TEST(RwSema, NamedCreationStatuses)
{
    vmk_RWSemaphore s = nullptr;
    EXPECT_EQ(vmk_RWSemaCreate(&s, "0123456789012345678901234567890123"), VMK_NAME_TOO_LONG);
    // The rule names ztc-rw while the lock is called ztc-rw-lock, and it still applies. It fails
    // one allocation, so the same create succeeds on the second try.
    plat_fail_add({PLAT_FAIL_KMALLOC, 0, 0, "ztc-rw", 1});
    EXPECT_EQ(vmk_RWSemaCreate(&s, "ztc-rw-lock"), VMK_NO_MEMORY);
    ASSERT_EQ(vmk_RWSemaCreate(&s, "ztc-rw-lock"), VMK_OK);
    vmk_RWSemaBeginRead(s);
    vmk_RWSemaBeginRead(s);
    vmk_RWSemaEndRead(s);
    vmk_RWSemaEndRead(s);
    vmk_RWSemaBeginWrite(s);
    vmk_RWSemaEndWrite(s);
    vmk_RWSemaDestroy(s);
    plat_fail_clear();
}

} // namespace

/* 64-bit counters keep their high half, and compare-and-swap answers with the
 * value it found, taking effect only on a match, also under contention. */
TEST(Atomic64, ValuesAboveThirtyTwoBitsAndCompareAndSwap)
{
    atomic64_t v;
    // The value needs bit 32, so a store or read that kept only 32 bits would show 0 here.
    atomic64_set(&v, 0x100000000LL);
    atomic64_add(5, &v);
    EXPECT_EQ(atomic64_read(&v), 0x100000005LL);
    EXPECT_EQ(atomic64_cmpxchg(&v, 7, 9), 0x100000005LL) << "no match: the found value, unchanged";
    EXPECT_EQ(atomic64_read(&v), 0x100000005LL);
    EXPECT_EQ(atomic64_cmpxchg(&v, 0x100000005LL, -1), 0x100000005LL);
    EXPECT_EQ(atomic64_read(&v), -1);

    // Each step adds 2^33, which lies wholly in the high half. Four threads of 20000 steps must
    // end at 80000 shifted left by 33, still well inside a signed 64-bit value.
    atomic64_set(&v, 0);
    constexpr int threads = 4, per = 20000;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&v] {
            for (int i = 0; i < per; i++) {
                long long old = atomic64_read(&v);
                while (atomic64_cmpxchg(&v, old, old + (1LL << 33)) != old)
                    old = atomic64_read(&v);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(atomic64_read(&v), (long long)threads * per << 33) << "no increment lost";
}

/* Byte exchanges on the bytes of one 64-bit word, each byte its own thread's,
 * never lose a neighbour's store: flags kept as bytes and read as a word. */
TEST(AtomicByte, ExchangeOnNeighbouringBytesOfOneWord)
{
    union {
        u8 b[8];
        u64 w;
    } word{};
    EXPECT_EQ(xchg(&word.b[3], (u8)1), 0);
    EXPECT_EQ(xchg(&word.b[3], (u8)0), 1);
    EXPECT_EQ(cmpxchg(&word.b[5], (u8)1, (u8)2), 0) << "no match: the found value, unchanged";
    EXPECT_EQ(word.w, 0u);

    constexpr int per = 20000;
    std::vector<std::thread> ts;
    // Thread t touches byte t alone, storing t + 1 on even passes and 0 on odd ones. A byte
    // exchange done as a plain rewrite of the whole word could bring back a neighbour's old value.
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&word, t] {
            for (int i = 0; i < per; i++)
                xchg(&word.b[t], (u8)(i & 1 ? 0 : t + 1));
        });
    for (auto &t : ts)
        t.join();
    /* Each thread's last store (i = per - 1, odd) cleared its byte. */
    EXPECT_EQ(std::atomic_ref<u64>(word.w).load(), 0u);
    for (int t = 0; t < 8; t++)
        xchg(&word.b[t], (u8)(t + 1));
    // On a little-endian machine byte 0 is the lowest, so the bytes 1 to 8 read as a word with 08
    // at the top.
    EXPECT_EQ(word.w, 0x0807060504030201ull);
}

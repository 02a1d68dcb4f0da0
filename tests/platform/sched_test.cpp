/* Kernel threads, sleeping and waking, signals, CPUs and atomic context. */
#include "plat_test.h"

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

struct name_seen {
    struct task_struct *self;
    char os_name[TASK_COMM_LEN];
    std::string name, comm;
};

int record_names_fn(void *arg)
{
    auto *n = static_cast<name_seen *>(arg);
    n->self = current;
    pthread_getname_np(pthread_self(), n->os_name, sizeof(n->os_name));
    n->name = current->name;
    n->comm = current->comm;
    return 17;
}

TEST(Kthread, KeepsFullNameAndCutsOsNameTo15)
{
    name_seen n{};
    struct task_struct *t = kthread_create(record_names_fn, &n, "ztc-%s-%d", "worker-thread", 7);
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_STREQ(t->name, "ztc-worker-thread-7");
    EXPECT_STREQ(t->comm, "ztc-worker-thre");
    EXPECT_GT(t->pid, 0);
    wake_up_process(t);
    EXPECT_EQ(kthread_stop(t), 17);
    EXPECT_EQ(n.self, t);
    EXPECT_EQ(n.name, "ztc-worker-thread-7");
    EXPECT_EQ(n.comm, "ztc-worker-thre");
    EXPECT_STREQ(n.os_name, "ztc-worker-thre");
}

struct stop_probe {
    std::atomic<bool> ran{false};
    struct completion returning;
};

int return_at_once_fn(void *arg)
{
    auto *p = static_cast<stop_probe *>(arg);
    p->ran = true;
    complete(&p->returning);
    return 42;
}

/* The common loop, with its window between the check and the sleep. */
int loop_until_stopped_fn(void *arg)
{
    auto *p = static_cast<stop_probe *>(arg);
    p->ran = true;
    complete(&p->returning);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
    return 7;
}

/* Parks for good a few frames down, as a frozen thread does: a stop ends
 * the thread from there, and the frames between never return. */
[[noreturn]] void park_for_good()
{
    for (;;) {
        if (kthread_should_stop())
            kthread_exit(9);
        schedule_timeout_uninterruptible(500);
    }
}

int park_deep_fn(void *arg)
{
    auto *p = static_cast<stop_probe *>(arg);
    p->ran = true;
    complete(&p->returning);
    park_for_good();
}

struct stop_case {
    const char *what;
    int (*fn)(void *);
    bool wake;
    int result;
    bool ran;
};

TEST(Kthread, StopReturnsTheFunctionsResult)
{
    const stop_case cases[] = {
        {"returned before the stop", return_at_once_fn, true, 42, true},
        {"running until stopped", loop_until_stopped_fn, true, 7, true},
        {"never woken: never runs", return_at_once_fn, false, -EINTR, false},
        {"parked for good, ends through kthread_exit", park_deep_fn, true, 9, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        stop_probe p;
        init_completion(&p.returning);
        struct task_struct *t = kthread_create(c.fn, &p, "stop-probe");
        ASSERT_FALSE(IS_ERR(t));
        if (c.wake) {
            wake_up_process(t);
            wait_for_completion(&p.returning);
        }
        EXPECT_EQ(kthread_stop(t), c.result);
        EXPECT_EQ(p.ran.load(), c.ran);
    }
}

TEST(Kthread, CreationFailureIsInjectable)
{
    plat_fail_add({PLAT_FAIL_KTHREAD, 0, 0, "doomed", 1});
    struct task_struct *t = kthread_run(return_at_once_fn, nullptr, "doomed-%d", 1);
    ASSERT_TRUE(IS_ERR(t));
    EXPECT_EQ(PTR_ERR(t), -ENOMEM);

    stop_probe p;
    init_completion(&p.returning);
    t = kthread_run(return_at_once_fn, &p, "doomed-%d", 2);      /* the rule is spent */
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_EQ(kthread_stop(t), 42);
    plat_fail_clear();
}

int park_fn(void *)
{
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        set_current_state(TASK_RUNNING);
    }
    return 0;
}

TEST(Kthread, ModuleThreadsAliveCountsRunningAndReapsEnded)
{
    stop_probe p;
    init_completion(&p.returning);
    /* Ends on its own and is never stopped: reaped, not counted. */
    ASSERT_FALSE(IS_ERR(kthread_run(return_at_once_fn, &p, "ends-alone")));
    wait_for_completion(&p.returning);
    EXPECT_EQ(plat_module_threads_alive(THIS_MODULE), 0);

    struct task_struct *parked = kthread_run(park_fn, nullptr, "parked");
    ASSERT_FALSE(IS_ERR(parked));
    EXPECT_EQ(plat_module_threads_alive(THIS_MODULE), 1);
    EXPECT_EQ(kthread_stop(parked), 0);
    EXPECT_EQ(plat_module_threads_alive(THIS_MODULE), 0);
}

struct lost_wake_probe {
    struct completion ready;
    std::atomic<bool> woken{false};
    std::atomic<bool> returned{false};
    long left = -1;
};

int state_then_schedule_fn(void *arg)
{
    auto *p = static_cast<lost_wake_probe *>(arg);
    set_current_state(TASK_UNINTERRUPTIBLE);
    complete(&p->ready);
    while (!p->woken)
        std::this_thread::yield();
    /* The wake came between setting the state and the sleep. */
    p->left = schedule_timeout(100);
    p->returned = true;
    return 0;
}

TEST_F(ManualClock, WakeBetweenSetStateAndScheduleIsNotLost)
{
    lost_wake_probe p;
    init_completion(&p.ready);
    struct task_struct *t = kthread_run(state_then_schedule_fn, &p, "lost-wake");
    wait_for_completion(&p.ready);
    EXPECT_EQ(wake_up_process(t), 1);
    EXPECT_EQ(wake_up_process(t), 0);       /* already running */
    p.woken = true;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!p.returned && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(p.returned.load());
    EXPECT_EQ(p.left, 100);
    EXPECT_EQ(kthread_stop(t), 0);
}

/* ---- signals ---- */

DEFINE_SEMAPHORE(sig_sem);
DEFINE_MUTEX(sig_mutex);
DECLARE_WAIT_QUEUE_HEAD(sig_wq);
DECLARE_COMPLETION(sig_done);
bool sig_never;

struct signal_case {
    const char *what;
    long (*op)(void);
    long result;
    bool timed;             /* the signal comes while it sleeps on the clock */
};

struct signal_probe {
    const signal_case *c;
    std::atomic<bool> returned{false};
    long result = 0;
};

int signal_fn(void *arg)
{
    auto *p = static_cast<signal_probe *>(arg);
    if (!p->c->timed)
        plat_task_set_signal(current, true);
    p->result = p->c->op();
    p->returned = true;
    return 0;
}

TEST_F(ManualClock, SignalEndsInterruptibleSleeps)
{
    sema_init(&sig_sem, 0);
    mutex_lock(&sig_mutex);
    const signal_case cases[] = {
        {"msleep_interruptible gives the ms left", [] { return (long)msleep_interruptible(10000); }, 10000, true},
        {"schedule_timeout_interruptible gives the ticks left",
         [] { return schedule_timeout_interruptible(500); }, 500, true},
        {"wait_event_interruptible_timeout", [] { return wait_event_interruptible_timeout(sig_wq, sig_never, 500); },
         -ERESTARTSYS, true},
        {"down_interruptible", [] { return (long)down_interruptible(&sig_sem); }, -EINTR, false},
        {"mutex_lock_interruptible", [] { return (long)mutex_lock_interruptible(&sig_mutex); }, -EINTR, false},
        {"wait_event_interruptible", [] { return (long)wait_event_interruptible(sig_wq, sig_never); }, -ERESTARTSYS,
         false},
        {"wait_for_completion_interruptible", [] { return (long)wait_for_completion_interruptible(&sig_done); },
         -ERESTARTSYS, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        signal_probe p;
        p.c = &c;
        struct task_struct *t = kthread_run(signal_fn, &p, "signalled");
        if (c.timed) {
            ASSERT_TRUE(wait_timed_waiters(1));
            plat_task_set_signal(t, true);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!p.returned && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(p.returned.load());
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(kthread_stop(t), 0);
    }
    mutex_unlock(&sig_mutex);
    EXPECT_FALSE(signal_pending(current));
}

TEST(Task, IdentityCanStandForACaller)
{
    struct task_struct *me = current;
    EXPECT_EQ(me, current);
    EXPECT_EQ(me->pid, (pid_t)gettid());
    std::string comm = me->comm;
    plat_task_set_identity(me, 4242, "ztc-monitor-long-name");
    EXPECT_EQ(current->pid, 4242);
    EXPECT_STREQ(current->comm, "ztc-monitor-lon");
    plat_task_set_identity(me, (pid_t)gettid(), comm.c_str());
}

/* ---- CPUs and atomic context ---- */

struct cpu_probe {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> wrong_id{0};
};

int cpu_section_fn(void *arg)
{
    auto *p = static_cast<cpu_probe *>(arg);
    for (int i = 0; i < 20000; i++) {
        int cpu = get_cpu();
        if (cpu != smp_processor_id() || plat_atomic_depth() != 1)
            p->wrong_id++;
        if (p->inside.fetch_add(1) != 0)
            p->overlaps++;
        for (int k = 0; k < 10; k++)
            barrier();
        p->inside.fetch_sub(1);
        put_cpu();
    }
    return 0;
}

TEST(PerCpu, ThreadsOfOneCpuNeverShareGetCpu)
{
    int saved = num_online_cpus();
    plat_set_cpu_count(1);
    cpu_probe p;
    std::vector<struct task_struct *> threads;
    for (int i = 0; i < 4; i++)
        threads.push_back(kthread_run(cpu_section_fn, &p, "cpu-probe-%d", i));
    for (auto *t : threads)
        EXPECT_EQ(kthread_stop(t), 0);
    plat_set_cpu_count(saved);
    EXPECT_EQ(p.overlaps.load(), 0);
    EXPECT_EQ(p.wrong_id.load(), 0);
}

int record_cpu_fn(void *arg)
{
    *static_cast<int *>(arg) = smp_processor_id();
    return 0;
}

TEST(PerCpu, NewThreadsTakeCpusInTurn)
{
    int saved = num_online_cpus();
    plat_set_cpu_count(4);
    EXPECT_EQ(num_online_cpus(), 4);
    int cpu[8];
    std::vector<struct task_struct *> threads;
    for (int &c : cpu)
        threads.push_back(kthread_run(record_cpu_fn, &c, "cpu-turn"));
    for (auto *t : threads)
        kthread_stop(t);
    int seen[4] = {};
    for (int c : cpu) {
        ASSERT_GE(c, 0);
        ASSERT_LT(c, 4);
        seen[c]++;
    }
    for (int n : seen)
        EXPECT_EQ(n, 2);
    plat_set_cpu_count(1000);
    EXPECT_EQ(num_online_cpus(), NR_CPUS);
    plat_set_cpu_count(saved);
}

TEST(PerCpu, DynamicAreasHaveOneZeroedCopyPerCpu)
{
    struct counter {
        long hits;
        char pad[40];
    };
    counter *c = alloc_percpu(counter);
    ASSERT_NE(c, nullptr);
    int cpu;
    for_each_possible_cpu(cpu) {
        counter *mine = per_cpu_ptr(c, cpu);
        EXPECT_EQ(mine->hits, 0);
        EXPECT_EQ((uintptr_t)mine % alignof(counter), 0u);
        mine->hits = cpu + 1;
    }
    for_each_possible_cpu(cpu) {
        EXPECT_EQ(per_cpu_ptr(c, cpu)->hits, cpu + 1);
        if (cpu) {
            EXPECT_GE((char *)per_cpu_ptr(c, cpu) - (char *)per_cpu_ptr(c, cpu - 1), (long)sizeof(counter));
        }
    }
    free_percpu(c);
}

TEST(AtomicContext, SpinLocksAndGetCpuCountAndUnwind)
{
    DEFINE_SPINLOCK(a);
    DEFINE_SPINLOCK(b);
    unsigned long flags;
    EXPECT_EQ(plat_atomic_depth(), 0);
    spin_lock(&a);
    spin_lock_irqsave(&b, flags);
    get_cpu();
    EXPECT_EQ(plat_atomic_depth(), 3);
    EXPECT_EQ(spin_trylock(&a), 0);
    put_cpu();
    spin_unlock_irqrestore(&b, flags);
    spin_unlock(&a);
    EXPECT_EQ(plat_atomic_depth(), 0);
    EXPECT_EQ(spin_trylock(&a), 1);
    EXPECT_TRUE(spin_is_locked(&a));
    spin_unlock(&a);
    EXPECT_FALSE(spin_is_locked(&a));
}

/* Each case sleeps in atomic context; the log goes to stderr so that the
 * death test sees the report before the BUG. */
struct atomic_sleep_case {
    const char *what;
    void (*run)(void);
};

DEFINE_SPINLOCK(held_lock);
DEFINE_MUTEX(free_mutex);
DEFINE_SEMAPHORE(free_sem);

TEST(AtomicContextDeathTest, SleepingThereIsABug)
{
    const atomic_sleep_case cases[] = {
        {"msleep under a spin lock", [] { spin_lock(&held_lock); msleep(1); }},
        {"down under spin_lock_irqsave", [] {
             unsigned long f;
             spin_lock_irqsave(&held_lock, f);
             (void)f;
             down(&free_sem);
         }},
        {"mutex_lock between get_cpu and put_cpu", [] { get_cpu(); mutex_lock(&free_mutex); }},
        {"schedule_timeout under a spin lock", [] { spin_lock(&held_lock); schedule_timeout_uninterruptible(1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                log_to_stderr();
                c.run();
            },
            "BUG: sleeping function called from invalid context at .*BUG: failure at");
    }
}

TEST(KthreadDeathTest, ExitOnAThreadNotMadeByKthreadCreateIsABug)
{
    EXPECT_DEATH(
        {
            log_to_stderr();
            kthread_exit(0);
        },
        "BUG: failure at .*kthread_exit");
}

} // namespace

/* Tasks, kernel threads and sleeping in the kernel's way.
 *
 * A task's state, wake-ups and timed waits live under the one scheduler lock;
 * every sleep ends in plat_clock_wait so that it follows the kernel clock. */
#include "internal.h"

#include <pthread.h>
#include <setjmp.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <list>
#include <vector>

#include "kplat/host.h"
#include "kplat/printk.h"

thread_local int plat_spin_depth;
// Nesting depth of get_cpu on this thread. Together with plat_spin_depth it decides whether the
// thread may sleep.
thread_local int plat_cpu_depth;

namespace {

// Null until the thread enters kthread_main or first calls plat_current.
thread_local struct task_struct *t_current;

/* Kernel threads that ended, for those who wait until a module's are gone.
 * Never destroyed: threads may outlive the process's static objects. */
std::condition_variable &life_cv()
{
    static auto *cv = new std::condition_variable;
    return *cv;
}

/* Kernel threads not yet stopped or reaped. Guarded by plat_sched_mu. */
std::list<struct task_struct *> &kthreads()
{
    static auto *l = new std::list<struct task_struct *>;
    return *l;
}

struct task_struct *task_alloc(const char *name)
{
    auto *t = new task_struct{};
    t->impl = new plat_task_impl;
    snprintf(t->name, sizeof(t->name), "%s", name);
    snprintf(t->comm, sizeof(t->comm), "%s", name);
    t->cpu = plat_next_cpu_id();
    return t;
}

void task_free(struct task_struct *t)
{
    delete t->impl;
    delete t;
}

/* A thread the services did not start gets its task on first use; it goes
 * with the thread. */
struct lazy_task {
    struct task_struct *t = nullptr;
    ~lazy_task()
    {
        if (!t)
            return;
        {
            // The clock is told under the scheduler lock before the record is freed, and t_current
            // is reset so that nothing later on this thread uses it.
            std::lock_guard<std::mutex> lk(plat_sched_mu);
            plat_clock_task_quiet(t->impl);
        }
        t_current = nullptr;
        task_free(t);
    }
};

// The caller holds plat_sched_mu. Returns 1 only if the task was not already TASK_RUNNING, so a
// second wake in a row returns 0 and notifies nobody.
int wake_locked(struct task_struct *t)
{
    plat_task_impl *ti = t->impl;
    if (ti->state == TASK_RUNNING)
        return 0;
    ti->state = TASK_RUNNING;
    // The waker may be a plain host thread that has no task yet.
    if (t_current)
        plat_clock_wake_passes_on(t_current->impl, ti);
    ti->cv.notify_one();
    return 1;
}

void kthread_main(struct task_struct *t)
{
    plat_task_impl *ti = t->impl;
    t_current = t;
    pthread_setname_np(pthread_self(), t->comm);
    bool run;
    {
        std::unique_lock<std::mutex> lk(plat_sched_mu);
        t->pid = gettid();
        // Set after the pid and under the lock, so plat_kthread_create returns a task whose pid is
        // already valid.
        ti->started = true;
        ti->start_cv.notify_one();
        /* Created stopped, as in the kernel: runs once woken. */
        plat_clock_wait(lk, t, PLAT_NO_DEADLINE);
        ti->state = TASK_RUNNING;
        /* A thread woken before its stop runs its function even if the stop
         * comes before it got the CPU; only one never woken does not. */
        run = ti->run_requested;
    }
    // The result of a thread that was stopped before anyone woke it; its function does not run.
    int rc = -EINTR;
    if (run) {
        // setjmp gives 0 on the direct pass and runs the function. kthread_exit jumps back here
        // with 1, and its stored result is used instead.
        if (!setjmp(ti->exit_jb))
            rc = ti->fn(ti->data);
        else
            rc = ti->exit_result;
    }
    // Result, exit flag and wake-up go out under one lock, so neither a stopper nor a module
    // waiter can see exited without the result. The record outlives this block because those who
    // free it join the thread first.
    std::lock_guard<std::mutex> lk(plat_sched_mu);
    ti->result = rc;
    ti->exited = true;
    if (ti->stopper)
        wake_locked(ti->stopper);
    plat_clock_task_quiet(ti);
    life_cv().notify_all();
}

int count_running_locked(struct module *m)
{
    int n = 0;
    for (struct task_struct *t : kthreads())
        if (t->impl->owner == m && !t->impl->exited)
            n++;
    return n;
}

/* Task records of threads that ended but were never stopped go at exit, so
 * that a leak check sees only real leaks. */
struct kthread_reaper {
    ~kthread_reaper()
    {
        std::vector<struct task_struct *> gone;
        {
            std::lock_guard<std::mutex> lk(plat_sched_mu);
            auto &l = kthreads();
            for (auto it = l.begin(); it != l.end();) {
                // A stopped thread is left alone, since kthread_stop joins and frees that one
                // itself.
                if ((*it)->impl->exited && !(*it)->impl->stopped) {
                    gone.push_back(*it);
                    it = l.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (struct task_struct *t : gone) {
            // exited is set while the thread is still inside kthread_main, so it must be joined
            // before its record goes.
            t->impl->thread.join();
            task_free(t);
        }
    }
} g_reaper;

} // namespace

struct task_struct *plat_current_if_any(void)
{
    return t_current;
}

// Returns the calling thread's task, making one on first use. A thread-local holder owns that task
// and frees it when the thread ends.
struct task_struct *plat_current(void)
{
    if (t_current)
        return t_current;
    static thread_local lazy_task holder;
    char comm[TASK_COMM_LEN] = "";
    pthread_getname_np(pthread_self(), comm, sizeof(comm));
    struct task_struct *t = task_alloc(comm);
    t->pid = gettid();
    holder.t = t;
    t_current = t;
    return t;
}

// Returns a task that stays asleep until wake_up_process, or an ERR_PTR of -ENOMEM, not null, on
// failure.
struct task_struct *plat_kthread_create(struct module *owner, int (*fn)(void *), void *data,
                                        const char *namefmt, ...)
{
    char name[sizeof(((struct task_struct *)nullptr)->name)];
    va_list ap;
    va_start(ap, namefmt);
    vsnprintf(name, sizeof(name), namefmt, ap);
    va_end(ap);
    if (plat_fail_check(PLAT_FAIL_KTHREAD, 0, name))
        return (struct task_struct *)ERR_PTR(-ENOMEM);

    struct task_struct *t = task_alloc(name);
    plat_task_impl *ti = t->impl;
    ti->kthread = true;
    // Set before the thread exists, so the first wake finds a sleeping task and wake_locked does
    // not dismiss it as already running.
    ti->state = TASK_UNINTERRUPTIBLE;
    ti->fn = fn;
    ti->data = data;
    ti->owner = owner;
    try {
        ti->thread = std::thread(kthread_main, t);
    } catch (...) {
        task_free(t);
        return (struct task_struct *)ERR_PTR(-ENOMEM);
    }
    std::unique_lock<std::mutex> lk(plat_sched_mu);
    // The predicate covers a thread that got the lock first and signalled before this wait began.
    ti->start_cv.wait(lk, [ti] { return ti->started; });
    kthreads().push_back(t);
    return t;
}

// Asks the thread to end, waits until it has, and returns its result, or -EINTR if it never ran.
// The record is freed here, so the caller must not use k afterwards, nor stop it twice.
int kthread_stop(struct task_struct *k)
{
    // A thread stopping itself would wait for its own exit forever.
    if (k == t_current)
        BUG();
    might_sleep();
    plat_task_impl *ti = k->impl;
    struct task_struct *self = current;
    {
        std::unique_lock<std::mutex> lk(plat_sched_mu);
        ti->should_stop = true;
        // Claims the record: the reaper and plat_module_threads_alive skip stopped threads, so it
        // is freed only once.
        ti->stopped = true;
        /* A thread between its kthread_should_stop() and its sleep would
         * miss this wake and sleep for good; its next sleep ends at once. */
        if (!wake_locked(k))
            ti->stop_wake_pending = true;
        /* A sleep of the services, as in a kernel: a manual advance need not
         * wait for a thread that waits for another to end. */
        ti->stopper = self;
        while (!ti->exited) {
            // Set anew on each round, because a wake puts the state back to TASK_RUNNING and may
            // come from something other than the exit.
            self->impl->state = TASK_UNINTERRUPTIBLE;
            plat_clock_wait(lk, self, PLAT_NO_DEADLINE);
        }
        self->impl->state = TASK_RUNNING;
        ti->stopper = nullptr;
    }
    ti->thread.join();
    int rc;
    {
        std::lock_guard<std::mutex> lk(plat_sched_mu);
        kthreads().remove(k);
        rc = ti->result;
    }
    task_free(k);
    return rc;
}

// Ends the calling kernel thread from any call depth. Spin locks and a held CPU must be released
// first, because the jump skips the code that would do it.
void kthread_exit(int result)
{
    struct task_struct *t = t_current;
    if (!t || !t->impl->kthread || plat_spin_depth || plat_cpu_depth)
        BUG();
    t->impl->exit_result = result;
    // Frames between here and kthread_main are dropped without unwinding, so they must not hold
    // objects whose destructors matter.
    longjmp(t->impl->exit_jb, 1);
}

bool kthread_should_stop(void)
{
    struct task_struct *t = t_current;
    // A thread without a task cannot have been asked to stop, so none is created for it.
    if (!t)
        return false;
    std::lock_guard<std::mutex> lk(plat_sched_mu);
    return t->impl->should_stop;
}

// Gives the module's threads up to two seconds of host time to end, reaps those that did, and
// returns how many still run.
int plat_module_threads_alive(struct module *m)
{
    std::vector<struct task_struct *> gone;
    int n;
    {
        std::unique_lock<std::mutex> lk(plat_sched_mu);
        life_cv().wait_for(lk, std::chrono::seconds(2), [m] { return count_running_locked(m) == 0; });
        auto &l = kthreads();
        for (auto it = l.begin(); it != l.end();) {
            plat_task_impl *ti = (*it)->impl;
            if (ti->owner == m && ti->exited && !ti->stopped) {
                gone.push_back(*it);
                it = l.erase(it);
            } else {
                ++it;
            }
        }
        // Counted again, since the wait may have ended by timeout with threads still running.
        n = count_running_locked(m);
    }
    for (struct task_struct *t : gone) {
        t->impl->thread.join();
        task_free(t);
    }
    return n;
}

// Callers set the sleeping state before they test their condition. A wake that comes in between
// then finds a sleeper and resets the state under the same lock.
void set_current_state(int state)
{
    struct task_struct *t = current;
    std::lock_guard<std::mutex> lk(plat_sched_mu);
    t->impl->state = state;
}

int wake_up_process(struct task_struct *t)
{
    std::lock_guard<std::mutex> lk(plat_sched_mu);
    // Once a stop has been requested, a wake no longer counts as a start, so a thread never woken
    // before its stop still ends without running.
    if (t->impl->kthread && !t->impl->should_stop)
        t->impl->run_requested = true;
    return wake_locked(t);
}

// Sleeps in the state the caller has set. True means a finite deadline has passed; false means an
// earlier wake, or no deadline at all.
bool plat_schedule_until(u64 deadline_ns)
{
    struct task_struct *t = current;
    std::unique_lock<std::mutex> lk(plat_sched_mu);
    plat_clock_wait(lk, t, deadline_ns);
    t->impl->state = TASK_RUNNING;
    return deadline_ns != PLAT_NO_DEADLINE && plat_clock_now_ns() >= deadline_ns;
}

bool plat_sleep_until(u64 deadline_ns, int state)
{
    set_current_state(state);
    return plat_schedule_until(deadline_ns);
}

// Sleeps for a number of ticks in the state set beforehand, and returns the ticks left, or 0 once
// the time is up.
long schedule_timeout(long timeout)
{
    might_sleep();
    if (timeout < 0) {
        printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", timeout);
        set_current_state(TASK_RUNNING);
        return 0;
    }
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        plat_schedule_until(PLAT_NO_DEADLINE);
        return MAX_SCHEDULE_TIMEOUT;
    }
    // A tick count whose product would overflow is capped just under the largest u64 instead of
    // wrapping to a short sleep.
    u64 delta = (u64)timeout > ~0ULL / PLAT_TICK_NS ? ~0ULL - 1 : (u64)timeout * PLAT_TICK_NS;
    u64 deadline = plat_clock_deadline_after(delta);
    // A finite timeout must not land on the value that means no deadline, so it moves one
    // nanosecond down.
    if (deadline == PLAT_NO_DEADLINE)
        deadline--;
    plat_schedule_until(deadline);
    u64 now = plat_clock_now_ns();
    if (now >= deadline)
        return 0;
    // Rounded up, so a wake with a single nanosecond left reports 1 tick; 0 would read as a
    // timeout.
    return (long)((deadline - now + PLAT_TICK_NS - 1) / PLAT_TICK_NS);
}

long schedule_timeout_interruptible(long timeout)
{
    set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
    set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

void schedule(void)
{
    schedule_timeout(MAX_SCHEDULE_TIMEOUT);
}

static void sleep_ns(u64 ns)
{
    might_sleep();
    u64 deadline = plat_clock_deadline_after(ns);
    // A wake can end one sleep early. The deadline was fixed before the loop, so repeating neither
    // shortens nor stretches the total.
    while (!plat_sleep_until(deadline, TASK_UNINTERRUPTIBLE))
        ;
}

void msleep(unsigned int msecs)
{
    sleep_ns((u64)msecs * 1000000ULL);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
    might_sleep();
    u64 deadline = plat_clock_deadline_after((u64)msecs * 1000000ULL);
    struct task_struct *t = current;
    // Only a pending signal ends the sleep early; after any other wake the loop sleeps on towards
    // the same deadline.
    while (!signal_pending(t)) {
        if (plat_sleep_until(deadline, TASK_INTERRUPTIBLE))
            return 0;
    }
    u64 now = plat_clock_now_ns();
    // Rounded up to whole milliseconds: 1,500,000 ns left gives 2.
    return now >= deadline ? 0 : (unsigned long)((deadline - now + 999999ULL) / 1000000ULL);
}

void ssleep(unsigned int secs)
{
    sleep_ns((u64)secs * 1000000000ULL);
}

void cond_resched(void)
{
    might_sleep();
    sched_yield();
}

void yield(void)
{
    sched_yield();
}

bool signal_pending(struct task_struct *t)
{
    std::lock_guard<std::mutex> lk(plat_sched_mu);
    return t->impl->signal;
}

void plat_task_set_signal(struct task_struct *t, bool pending)
{
    std::lock_guard<std::mutex> lk(plat_sched_mu);
    t->impl->signal = pending;
    // An uninterruptible sleeper is not woken, but the flag stays set for its next signal_pending
    // check. Clearing the flag wakes nobody.
    if (pending && t->impl->state == TASK_INTERRUPTIBLE)
        wake_locked(t);
}

void plat_task_set_identity(struct task_struct *t, pid_t pid, const char *comm)
{
    std::lock_guard<std::mutex> lk(plat_sched_mu);
    t->pid = pid;
    snprintf(t->comm, sizeof(t->comm), "%s", comm);
    snprintf(t->name, sizeof(t->name), "%s", comm);
}

int plat_atomic_depth(void)
{
    return plat_spin_depth + plat_cpu_depth;
}

// Does nothing unless the thread holds a spin lock or a CPU; then it logs the caller's position
// and raises a bug.
void plat_might_sleep(const char *file, int line, const char *func)
{
    if (likely(plat_atomic_depth() == 0))
        return;
    plat_dmesg_end_line();
    printk("BUG: sleeping function called from invalid context at %s:%d\n", file, line);
    plat_bug(file, line, func);
}

// Holds one waiter at a time, and kicks do not add up: several before a wait release just that one
// wait.
struct plat_clock_event {
    /* Guarded by plat_sched_mu. */
    struct task_struct *waiter = nullptr;
    bool kicked = false;
};

struct plat_clock_event *plat_clock_event_create(void)
{
    return new plat_clock_event;
}

void plat_clock_event_destroy(struct plat_clock_event *e)
{
    delete e;
}

bool plat_clock_event_wait(struct plat_clock_event *e, u64 deadline_ns)
{
    struct task_struct *t = plat_current();
    std::unique_lock<std::mutex> lk(plat_sched_mu);
    e->waiter = t;
    // A kick that came before the wait is used up here without sleeping.
    if (!e->kicked) {
        t->impl->state = TASK_UNINTERRUPTIBLE;
        plat_clock_wait(lk, t, deadline_ns);
        t->impl->state = TASK_RUNNING;
    }
    e->kicked = false;
    /* A kick after the wait must not reach a thread that may be gone. */
    e->waiter = nullptr;
    // The result speaks only of time: a kicked wait also returns true if the deadline has passed
    // by now.
    return deadline_ns != PLAT_NO_DEADLINE && plat_clock_now_ns() >= deadline_ns;
}

void plat_clock_event_kick(struct plat_clock_event *e)
{
    std::lock_guard<std::mutex> lk(plat_sched_mu);
    // Recorded even when nobody waits, so a kick just ahead of the wait is not lost.
    e->kicked = true;
    if (e->waiter)
        wake_locked(e->waiter);
}

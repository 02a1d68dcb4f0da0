/* State shared between the kernel services' own files. Driver code never
 * sees this. */
#pragma once

#include <setjmp.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kplat/lock.h"
#include "kplat/module.h"
#include "kplat/sched.h"

constexpr u64 PLAT_NO_DEADLINE = ~0ULL;
constexpr u64 PLAT_TICK_NS = 1000000000ULL / HZ;

/* Private flag of a wait entry queued by prepare_to_wait: a successful wake
 * takes it off the queue, as the kernel's autoremove entries do. */
#define PLAT_WQ_FLAG_AUTOREMOVE 0x100

struct plat_task_impl {
    /* Everything below is guarded by plat_sched_mu. */
    std::condition_variable cv;     /* the task's own sleep */
    int state = TASK_RUNNING;
    bool signal = false;
    bool should_stop = false;
    bool clock_woken = false;       /* woken by a clock advance, not yet asleep again */
    bool deadline_registered = false;
    u64 deadline = PLAT_NO_DEADLINE;

    /* Kernel threads only. */
    bool kthread = false;
    bool started = false;           /* the thread has published its pid */
    std::condition_variable start_cv;   /* its creator waits there for started, alone */
    bool run_requested = false;     /* woken by wake_up_process before any stop */
    bool exited = false;
    bool stopped = false;           /* kthread_stop owns the record now */
    struct task_struct *stopper = nullptr;  /* sleeps in kthread_stop until the end */
    bool stop_wake_pending = false; /* the stop's wake found the thread running */
    int result = 0;
    int (*fn)(void *) = nullptr;
    jmp_buf exit_jb;                /* kthread_exit returns here, on the thread itself */
    int exit_result = 0;
    void *data = nullptr;
    struct module *owner = nullptr;
    std::thread thread;
};

/* The scheduler lock: guards every task's sleep state, the clock's waiter
 * registry and the quiescence count of a manual advance. */
extern std::mutex plat_sched_mu;

/* ---- clock.cpp ---- */
/* The one timed wait every sleep goes through. Called with plat_sched_mu held
 * by the task itself after it set its state; returns once the state is
 * TASK_RUNNING again (a wake), the deadline on the kernel clock has passed,
 * or the state is TASK_INTERRUPTIBLE and a signal is pending. The state is
 * left as it was found; the caller sets TASK_RUNNING. */
void plat_clock_wait(std::unique_lock<std::mutex> &lk, struct task_struct *t, u64 deadline_ns);
/* A busy wait's share of time: on a manual clock moves it on by ns and wakes
 * the waits due; otherwise nothing. */
bool plat_clock_busy_advance(u64 ns);
/* Clears the task's clock-woken mark (it sleeps again or is gone) and lets a
 * manual advance go on. plat_sched_mu held. */
void plat_clock_task_quiet(struct plat_task_impl *ti);
/* A task woken by another while that one runs on behalf of a clock advance is
 * waited for as well. plat_sched_mu held. */
void plat_clock_wake_passes_on(struct plat_task_impl *waker, struct plat_task_impl *wakee);
/* now + delta on the kernel clock, saturating. */
u64 plat_clock_deadline_after(u64 delta_ns);

/* ---- sched.cpp ---- */
/* The calling thread's task if it already has one (no lazy creation). */
struct task_struct *plat_current_if_any(void);
/* Sleeps the calling task, whose state the caller has set, until the kernel
 * clock reaches deadline_ns (PLAT_NO_DEADLINE: never) or a wake; leaves it
 * TASK_RUNNING. True when the deadline has passed. */
bool plat_schedule_until(u64 deadline_ns);
/* The same after setting the state. */
bool plat_sleep_until(u64 deadline_ns, int state);
/* Per-thread atomic context: spin locks held and get_cpu depth. */
extern thread_local int plat_spin_depth;
extern thread_local int plat_cpu_depth;

/* ---- percpu.cpp ---- */
/* The CPU id of a new task: round robin over the CPUs. */
int plat_next_cpu_id(void);

/* One turn of a spin. */
static inline void plat_cpu_pause(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

/* ---- lock.cpp ---- */
/* Spin lock without the atomic-context count: for the services' own queues,
 * which release it before they sleep. */
void plat_raw_spin_lock(spinlock_t *l);
void plat_raw_spin_unlock(spinlock_t *l);

/* ---- printk.cpp ---- */
/* Ends an unfinished line so a message of the services starts a line of
 * its own. */
void plat_dmesg_end_line(void);

/* Tasks, kernel threads, sleeping and per-CPU state. */
#pragma once

#include "kplat/types.h"
#include "kplat/time.h"

struct module;
struct plat_task_impl;

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2

#define TASK_COMM_LEN 16

struct task_struct {
    pid_t pid;
    char comm[TASK_COMM_LEN];      /* the name as the OS shows it: 15 characters */
    char name[64];                 /* the full name given at creation */
    int cpu;                       /* fixed CPU id of this thread */
    struct plat_task_impl *impl;   /* the platform's own state */
};

/* The calling thread's task; threads not made by kthread_create get one on
 * first use. */
struct task_struct *plat_current(void);
#define current (plat_current())

/* Kernel threads: real threads with the driver's names, owned by the module
 * that creates them. A thread still running when its module's cleanup ends is
 * a BUG. Creation failures return ERR_PTR(-ENOMEM). */
struct task_struct *plat_kthread_create(struct module *owner, int (*fn)(void *), void *data,
                                        const char *namefmt, ...) __printf(4, 5);
#define kthread_create(fn, data, ...) plat_kthread_create(THIS_MODULE, fn, data, __VA_ARGS__)
#define kthread_run(fn, data, ...) ({                                              \
    struct task_struct *__k = kthread_create(fn, data, __VA_ARGS__);               \
    if (!IS_ERR(__k)) wake_up_process(__k);                                       \
    __k; })
/* Sets the thread's stop flag, wakes it and waits for it to end; returns its
 * function's result. */
int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
/* Ends the calling kernel thread at once with result, as if its function had
 * returned it: the frames between are left, not unwound (no destructor runs),
 * so only a thread that will never run on uses it, e.g. a parked one told to
 * stop. Called on any other thread it is a BUG. */
[[noreturn]] void kthread_exit(int result);

/* Sleeping in the kernel's way: set the state, then schedule; a wake-up in
 * between is never lost. */
void set_current_state(int state);
#define __set_current_state(s) set_current_state(s)
int wake_up_process(struct task_struct *t);
/* Returns 0 when the timeout ran out, else the jiffies left. */
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void schedule(void);

void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void ssleep(unsigned int secs);
void cond_resched(void);
void yield(void);

/* A pending signal of the task, set by tests or by the caller it stands for. */
bool signal_pending(struct task_struct *t);
void plat_task_set_signal(struct task_struct *t, bool pending);
void plat_task_set_identity(struct task_struct *t, pid_t pid, const char *comm);

/* Per-CPU state. Each thread has one fixed CPU id; two threads of one id are
 * never between get_cpu and put_cpu at once. Sleeping there is a BUG. */
#define NR_CPUS 64
int num_online_cpus(void);
int num_possible_cpus(void);
void plat_set_cpu_count(int n);
int smp_processor_id(void);
int get_cpu(void);
void put_cpu(void);
#define for_each_online_cpu(cpu) for ((cpu) = 0; (cpu) < num_online_cpus(); (cpu)++)
#define for_each_possible_cpu(cpu) for_each_online_cpu(cpu)

#define DEFINE_PER_CPU(type, name) __typeof__(type) name##__percpu[NR_CPUS]
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name##__percpu[NR_CPUS]
#define per_cpu(name, cpu) (name##__percpu[(cpu)])
#define get_cpu_var(name) (name##__percpu[get_cpu()])
#define put_cpu_var(name) put_cpu()
#define __get_cpu_var(name) (name##__percpu[smp_processor_id()])

/* Dynamic per-CPU areas: one copy per possible CPU. */
void *plat_alloc_percpu(size_t size, size_t align);
void free_percpu(void *p);
void *plat_per_cpu_ptr(void *p, int cpu);
#define alloc_percpu(type) ((__typeof__(type) *)plat_alloc_percpu(sizeof(type), alignof(type)))
#define per_cpu_ptr(p, cpu) ((__typeof__(p))plat_per_cpu_ptr((void *)(p), (cpu)))

/* Atomic context of the calling thread: spin locks held and get_cpu depth.
 * Any sleep while it is nonzero is a BUG. */
int plat_atomic_depth(void);
void plat_might_sleep(const char *file, int line, const char *func);
#define might_sleep() plat_might_sleep(__FILE__, __LINE__, __func__)

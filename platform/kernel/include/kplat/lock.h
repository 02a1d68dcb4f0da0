/* Spin locks, semaphores, mutexes, read-write semaphores, wait queues and
 * completions. Zeroed memory is not a valid lock: call the init function (or
 * use the DEFINE_ form) first, as in a kernel. */
#pragma once

#include <atomic>
#include "kplat/types.h"
#include "kplat/list.h"
#include "kplat/sched.h"

/* Spin locks never sleep; sleeping while one is held is a BUG. The irqsave
 * forms take the same lock (interrupt handlers run on threads here). */
typedef struct spinlock {
    std::atomic<int> locked;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(name) { 0 }
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

void spin_lock_init(spinlock_t *l);
void spin_lock(spinlock_t *l);
void spin_unlock(spinlock_t *l);
int spin_trylock(spinlock_t *l);
#define spin_lock_irqsave(l, flags) do { (flags) = 0; spin_lock(l); } while (0)
#define spin_unlock_irqrestore(l, flags) do { (void)(flags); spin_unlock(l); } while (0)
#define spin_lock_irq(l) spin_lock(l)
#define spin_unlock_irq(l) spin_unlock(l)
#define spin_lock_bh(l) spin_lock(l)
#define spin_unlock_bh(l) spin_unlock(l)
bool spin_is_locked(spinlock_t *l);

/* Counting semaphores. */
struct semaphore {
    spinlock_t lock;
    unsigned int count;
    struct list_head wait_list;
};
#define __SEMAPHORE_INITIALIZER(name, n) { __SPIN_LOCK_UNLOCKED(name.lock), (n), LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
/* 0, or -EINTR when a signal is pending for the caller. */
int down_interruptible(struct semaphore *sem);
/* 0 when taken, 1 when it was not free (the kernel's convention). */
int down_trylock(struct semaphore *sem);
/* 0, or -ETIME after the timeout in jiffies. */
int down_timeout(struct semaphore *sem, long timeout);
void up(struct semaphore *sem);

/* Mutexes: a binary semaphore with an owner. */
struct mutex {
    struct semaphore sem;
    struct task_struct *owner;
};
#define __MUTEX_INITIALIZER(name) { __SEMAPHORE_INITIALIZER(name.sem, 1), nullptr }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)
void mutex_init(struct mutex *m);
void mutex_lock(struct mutex *m);
int mutex_lock_interruptible(struct mutex *m);
/* 1 when taken, 0 when not (the kernel's convention). */
int mutex_trylock(struct mutex *m);
void mutex_unlock(struct mutex *m);
bool mutex_is_locked(struct mutex *m);

/* Read-write semaphores: many readers or one writer; waiters are served in
 * arrival order so that a writer is not starved. */
struct rw_semaphore {
    spinlock_t lock;
    long count;                 /* readers inside, or -1 for a writer */
    struct list_head wait_list;
};
#define __RWSEM_INITIALIZER(name) { __SPIN_LOCK_UNLOCKED(name.lock), 0, LIST_HEAD_INIT((name).wait_list) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)
void init_rwsem(struct rw_semaphore *s);
void down_read(struct rw_semaphore *s);
int down_read_trylock(struct rw_semaphore *s);   /* 1 when taken */
void up_read(struct rw_semaphore *s);
void down_write(struct rw_semaphore *s);
int down_write_trylock(struct rw_semaphore *s);  /* 1 when taken */
void up_write(struct rw_semaphore *s);
void downgrade_write(struct rw_semaphore *s);

/* Wait queues. wake_up wakes every non-exclusive waiter and one exclusive
 * waiter; wake_up_all wakes them all. */
struct wait_queue_entry {
    struct task_struct *task;
    unsigned int flags;         /* WQ_FLAG_EXCLUSIVE */
    struct list_head entry;
};
typedef struct wait_queue_entry wait_queue_t;
#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_head {
    spinlock_t lock;
    struct list_head head;
};
typedef struct wait_queue_head wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { __SPIN_LOCK_UNLOCKED(name.lock), LIST_HEAD_INIT((name).head) }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
#define DEFINE_WAIT(name) wait_queue_t name = { current, 0, LIST_HEAD_INIT((name).entry) }

void init_waitqueue_head(wait_queue_head_t *q);
void init_waitqueue_entry(wait_queue_t *w, struct task_struct *t);
void add_wait_queue(wait_queue_head_t *q, wait_queue_t *w);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *w);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *w);
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *w, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *w, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *w);
void wake_up(wait_queue_head_t *q);
void wake_up_all(wait_queue_head_t *q);
void wake_up_nr(wait_queue_head_t *q, int nr);
#define wake_up_interruptible(q) wake_up(q)
#define wake_up_interruptible_all(q) wake_up_all(q)
bool waitqueue_active(wait_queue_head_t *q);

/* The loop behind every wait_event form. The result is the jiffies left (at
 * least 1 when the condition came true), 0 on timeout, or -ERESTARTSYS when
 * an interruptible wait saw a signal. */
#define ___wait_event(wq, condition, state, exclusive, timeout) ({              \
    long __ret = (timeout);                                                      \
    DEFINE_WAIT(__wait);                                                         \
    for (;;) {                                                                   \
        if (exclusive)                                                           \
            prepare_to_wait_exclusive(&(wq), &__wait, state);                    \
        else                                                                     \
            prepare_to_wait(&(wq), &__wait, state);                              \
        if (condition) {                                                         \
            if (!__ret) __ret = 1;                                               \
            break;                                                               \
        }                                                                        \
        if ((state) == TASK_INTERRUPTIBLE && signal_pending(current)) {          \
            __ret = -ERESTARTSYS;                                                \
            break;                                                               \
        }                                                                        \
        if (!__ret) break;                                                       \
        __ret = schedule_timeout(__ret);                                         \
        if (!__ret) {                                                            \
            if (condition) __ret = 1;                                            \
            break;                                                               \
        }                                                                        \
    }                                                                            \
    finish_wait(&(wq), &__wait);                                                 \
    __ret; })

#define wait_event(wq, condition) \
    do { (void)___wait_event(wq, condition, TASK_UNINTERRUPTIBLE, 0, MAX_SCHEDULE_TIMEOUT); } while (0)
#define wait_event_timeout(wq, condition, timeout) \
    ___wait_event(wq, condition, TASK_UNINTERRUPTIBLE, 0, (long)(timeout))
#define wait_event_interruptible(wq, condition) \
    ((int)(___wait_event(wq, condition, TASK_INTERRUPTIBLE, 0, MAX_SCHEDULE_TIMEOUT) < 0 ? -ERESTARTSYS : 0))
#define wait_event_interruptible_timeout(wq, condition, timeout) \
    ___wait_event(wq, condition, TASK_INTERRUPTIBLE, 0, (long)(timeout))
#define wait_event_interruptible_exclusive(wq, condition) \
    ((int)(___wait_event(wq, condition, TASK_INTERRUPTIBLE, 1, MAX_SCHEDULE_TIMEOUT) < 0 ? -ERESTARTSYS : 0))
#define wait_event_exclusive_timeout(wq, condition, timeout) \
    ___wait_event(wq, condition, TASK_UNINTERRUPTIBLE, 1, (long)(timeout))

/* Completions. */
struct completion {
    unsigned int done;
    wait_queue_head_t wait;
};
#define DECLARE_COMPLETION(name) struct completion name = { 0, __WAIT_QUEUE_HEAD_INITIALIZER(name.wait) }
void init_completion(struct completion *c);
void reinit_completion(struct completion *c);
void complete(struct completion *c);
void complete_all(struct completion *c);
void wait_for_completion(struct completion *c);
/* 0 on timeout, else the jiffies left (at least 1). */
unsigned long wait_for_completion_timeout(struct completion *c, unsigned long timeout);
int wait_for_completion_interruptible(struct completion *c);
bool completion_done(struct completion *c);

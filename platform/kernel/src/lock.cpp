/* Spin locks, semaphores, mutexes, read-write semaphores, wait queues and
 * completions. Each queue is guarded by its own spin lock, which a waiter
 * drops only after setting its state, so a wake-up in between is not lost;
 * the sleep itself is the task's, on the kernel clock. */
#include "internal.h"

#include <sched.h>

#include <climits>

#include "kplat/printk.h"

// The exchange takes the lock; between tries the inner loop only reads, so waiters do not keep
// pulling the cache line away from the holder. plat_spin_depth is left alone, which lets the
// sleeping primitives below hold their queue locks without counting as atomic context.
void plat_raw_spin_lock(spinlock_t *l)
{
    unsigned spins = 0;
    while (l->locked.exchange(1, std::memory_order_acquire)) {
        do {
            /* The holder may be off the CPU: give way after a while. */
            if (++spins < 128)
                plat_cpu_pause();
            else
                sched_yield();
        } while (l->locked.load(std::memory_order_relaxed));
    }
}

// The release store pairs with the acquire exchange, so the next holder sees what was written
// under the lock.
void plat_raw_spin_unlock(spinlock_t *l)
{
    l->locked.store(0, std::memory_order_release);
}

/* ---- spin locks ---- */

void spin_lock_init(spinlock_t *l)
{
    l->locked.store(0);
}

void spin_lock(spinlock_t *l)
{
    plat_raw_spin_lock(l);
    // Raised once the lock is held, on the same counter the interrupt code raises around handlers,
    // so both count as atomic context.
    plat_spin_depth++;
}

void spin_unlock(spinlock_t *l)
{
    plat_raw_spin_unlock(l);
    if (plat_spin_depth > 0)
        plat_spin_depth--;
}

// Returns 1 when the lock was taken, 0 when it was busy; the depth goes up only in the first case,
// so only then may spin_unlock follow.
int spin_trylock(spinlock_t *l)
{
    if (l->locked.exchange(1, std::memory_order_acquire))
        return 0;
    plat_spin_depth++;
    return 1;
}

bool spin_is_locked(spinlock_t *l)
{
    return l->locked.load() != 0;
}

/* ---- semaphores ---- */

namespace {

// Lives on the sleeping task's stack, linked into sem->wait_list; its fields change only under
// sem->lock.
struct sem_waiter {
    struct list_head list;
    struct task_struct *task;
    // Set by up() when it hands the semaphore to this waiter.
    bool up;
};

/* Called with sem->lock held; returns with it held. */
int down_common(struct semaphore *sem, int state, long timeout)
{
    struct task_struct *t = current;
    sem_waiter w;
    w.task = t;
    w.up = false;
    // At the tail, while up() takes from the head, so waiters are served in order of arrival.
    list_add_tail(&w.list, &sem->wait_list);
    for (;;) {
        // Signals and the time left are looked at only while not granted, so a waiter that up()
        // has already chosen cannot fail and lose the semaphore.
        if (state == TASK_INTERRUPTIBLE && signal_pending(t)) {
            list_del(&w.list);
            return -EINTR;
        }
        // With a timeout of 0, a busy semaphore gives -ETIME without sleeping.
        if (timeout <= 0) {
            list_del(&w.list);
            return -ETIME;
        }
        set_current_state(state);
        plat_raw_spin_unlock(&sem->lock);
        timeout = schedule_timeout(timeout);
        plat_raw_spin_lock(&sem->lock);
        // A grant comes with the entry already unlinked, so nothing is left to remove. Any other
        // wake-up goes round again with the time that remains.
        if (w.up)
            return 0;
    }
}

int down_state(struct semaphore *sem, int state, long timeout)
{
    // Checked even when the semaphore is free, so a call from atomic context shows up without
    // contention.
    might_sleep();
    int rc = 0;
    plat_raw_spin_lock(&sem->lock);
    // A positive count means nobody is queued: up() raises it only when the list is empty, and
    // tasks queue only when it is 0.
    if (sem->count > 0)
        sem->count--;
    else
        rc = down_common(sem, state, timeout);
    plat_raw_spin_unlock(&sem->lock);
    return rc;
}

} // namespace

void sema_init(struct semaphore *sem, int val)
{
    spin_lock_init(&sem->lock);
    sem->count = (unsigned)val;
    INIT_LIST_HEAD(&sem->wait_list);
}

void down(struct semaphore *sem)
{
    down_state(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_interruptible(struct semaphore *sem)
{
    return down_state(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

// Returns 0 when it took the semaphore and 1 when busy, the reverse of spin_trylock and
// mutex_trylock.
int down_trylock(struct semaphore *sem)
{
    int busy = 1;
    plat_raw_spin_lock(&sem->lock);
    if (sem->count > 0) {
        sem->count--;
        busy = 0;
    }
    plat_raw_spin_unlock(&sem->lock);
    return busy;
}

int down_timeout(struct semaphore *sem, long timeout)
{
    return down_state(sem, TASK_UNINTERRUPTIBLE, timeout);
}

// With waiters queued, the semaphore passes straight to the first one and count stays 0, so a
// newcomer cannot grab it before the woken task runs. With A and B waiting, one up() grants A and
// leaves B queued.
void up(struct semaphore *sem)
{
    plat_raw_spin_lock(&sem->lock);
    if (list_empty(&sem->wait_list)) {
        sem->count++;
    } else {
        sem_waiter *w = list_first_entry(&sem->wait_list, sem_waiter, list);
        list_del(&w->list);
        w->up = true;
        // Still under sem->lock: w is on the waiter's stack, and the waiter cannot return and drop
        // it until the lock is released.
        wake_up_process(w->task);
    }
    plat_raw_spin_unlock(&sem->lock);
}

/* ---- mutexes ---- */

void mutex_init(struct mutex *m)
{
    sema_init(&m->sem, 1);
    m->owner = nullptr;
}

// Built on a semaphore of count 1. The owner is recorded only after the semaphore is held, so the
// field is written by the holder alone.
void mutex_lock(struct mutex *m)
{
    down(&m->sem);
    m->owner = current;
}

int mutex_lock_interruptible(struct mutex *m)
{
    if (down_interruptible(&m->sem))
        return -EINTR;
    m->owner = current;
    return 0;
}

int mutex_trylock(struct mutex *m)
{
    // down_trylock reports busy as nonzero, so the sense is turned round here.
    if (down_trylock(&m->sem))
        return 0;
    m->owner = current;
    return 1;
}

void mutex_unlock(struct mutex *m)
{
    // Cleared before up(): afterwards another task may already hold the mutex, and a late store
    // would wipe out its owner.
    m->owner = nullptr;
    up(&m->sem);
}

bool mutex_is_locked(struct mutex *m)
{
    plat_raw_spin_lock(&m->sem.lock);
    // Also 0 while the mutex is on its way to a woken waiter, so it reads as locked across a
    // hand-over.
    bool locked = m->sem.count == 0;
    plat_raw_spin_unlock(&m->sem.lock);
    return locked;
}

/* ---- read-write semaphores ---- */

namespace {

// On the waiter's stack, like sem_waiter; rwsem_grant_locked unlinks it and sets granted.
struct rwsem_waiter {
    struct list_head list;
    struct task_struct *task;
    bool write;
    bool granted;
};

/* Hands the semaphore to the waiters at the head of the queue that can have
 * it now: one writer, or every reader up to the next writer. */
void rwsem_grant_locked(struct rw_semaphore *s)
{
    // Called with s->lock held. count is -1 for a writer, 0 when free, and otherwise the number of
    // readers. With count 0 and reader, reader, writer, reader queued, the first two readers get
    // it and count becomes 2; the writer stops the loop, and the last reader stays behind it.
    while (!list_empty(&s->wait_list)) {
        rwsem_waiter *w = list_first_entry(&s->wait_list, rwsem_waiter, list);
        if (w->write) {
            if (s->count != 0)
                break;
            s->count = -1;
        } else {
            if (s->count < 0)
                break;
            s->count++;
        }
        list_del(&w->list);
        w->granted = true;
        wake_up_process(w->task);
        // w is still valid after the wake-up because its task needs s->lock to leave rwsem_wait.
        if (w->write)
            break;
    }
}

/* Called with s->lock held; drops it. */
void rwsem_wait(struct rw_semaphore *s, bool write)
{
    rwsem_waiter w;
    w.task = current;
    w.write = write;
    w.granted = false;
    list_add_tail(&w.list, &s->wait_list);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        plat_raw_spin_unlock(&s->lock);
        schedule();
        plat_raw_spin_lock(&s->lock);
        // The granter has already set count and unlinked w, so the woken task owns the semaphore
        // and must not touch count again.
        if (w.granted)
            break;
    }
    plat_raw_spin_unlock(&s->lock);
}

} // namespace

void init_rwsem(struct rw_semaphore *s)
{
    spin_lock_init(&s->lock);
    s->count = 0;
    INIT_LIST_HEAD(&s->wait_list);
}

void down_read(struct rw_semaphore *s)
{
    might_sleep();
    plat_raw_spin_lock(&s->lock);
    /* A reader queues behind anyone waiting, so a writer is not starved. */
    if (s->count >= 0 && list_empty(&s->wait_list)) {
        s->count++;
        plat_raw_spin_unlock(&s->lock);
        return;
    }
    rwsem_wait(s, false);
}

int down_read_trylock(struct rw_semaphore *s)
{
    int ok = 0;
    plat_raw_spin_lock(&s->lock);
    // Fails while a writer is merely queued, even if readers hold the semaphore, for the same
    // fairness as down_read.
    if (s->count >= 0 && list_empty(&s->wait_list)) {
        s->count++;
        ok = 1;
    }
    plat_raw_spin_unlock(&s->lock);
    return ok;
}

void up_read(struct rw_semaphore *s)
{
    plat_raw_spin_lock(&s->lock);
    if (s->count <= 0)
        BUG();
    // Only the last reader leaving can let somebody in: readers queue behind a waiting writer,
    // which needs count 0.
    if (--s->count == 0)
        rwsem_grant_locked(s);
    plat_raw_spin_unlock(&s->lock);
}

void down_write(struct rw_semaphore *s)
{
    might_sleep();
    plat_raw_spin_lock(&s->lock);
    // A free semaphore with waiters queued is not taken out of turn.
    if (s->count == 0 && list_empty(&s->wait_list)) {
        s->count = -1;
        plat_raw_spin_unlock(&s->lock);
        return;
    }
    rwsem_wait(s, true);
}

int down_write_trylock(struct rw_semaphore *s)
{
    int ok = 0;
    plat_raw_spin_lock(&s->lock);
    if (s->count == 0 && list_empty(&s->wait_list)) {
        s->count = -1;
        ok = 1;
    }
    plat_raw_spin_unlock(&s->lock);
    return ok;
}

void up_write(struct rw_semaphore *s)
{
    plat_raw_spin_lock(&s->lock);
    if (s->count != -1)
        BUG();
    s->count = 0;
    // Lets in the next writer, or the whole run of readers at the head of the queue.
    rwsem_grant_locked(s);
    plat_raw_spin_unlock(&s->lock);
}

void downgrade_write(struct rw_semaphore *s)
{
    plat_raw_spin_lock(&s->lock);
    if (s->count != -1)
        BUG();
    // Goes from -1 straight to 1 and never through 0, so no writer gets in between and what the
    // caller wrote stays in force. Readers at the head join; a writer there keeps waiting, as
    // count is not 0.
    s->count = 1;
    rwsem_grant_locked(s);
    plat_raw_spin_unlock(&s->lock);
}

/* ---- wait queues ---- */

namespace {

/* Wakes every non-exclusive waiter and nr exclusive ones (0: all); q->lock
 * held. A waiter already running does not count. */
void wake_common_locked(wait_queue_head_t *q, int nr_exclusive)
{
    struct list_head *pos, *n;
    // The safe iterator is needed because the body may unlink the current entry.
    list_for_each_safe(pos, n, &q->head) {
        wait_queue_t *w = list_entry(pos, wait_queue_t, entry);
        unsigned flags = w->flags;
        // Zero for a task that was not asleep; such a waiter stays linked and does not use up an
        // exclusive wake-up.
        int woke = wake_up_process(w->task);
        if (woke && (flags & PLAT_WQ_FLAG_AUTOREMOVE))
            list_del_init(&w->entry);
        // Tested after the decrement: 1 stops at the first exclusive waiter woken, while 0 becomes
        // -1 and does not stop the walk.
        if (woke && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
    }
}

void wake_common(wait_queue_head_t *q, int nr_exclusive)
{
    plat_raw_spin_lock(&q->lock);
    wake_common_locked(q, nr_exclusive);
    plat_raw_spin_unlock(&q->lock);
}

} // namespace

void init_waitqueue_head(wait_queue_head_t *q)
{
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->head);
}

void init_waitqueue_entry(wait_queue_t *w, struct task_struct *t)
{
    w->task = t;
    w->flags = 0;
    INIT_LIST_HEAD(&w->entry);
}

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *w)
{
    plat_raw_spin_lock(&q->lock);
    w->flags &= ~WQ_FLAG_EXCLUSIVE;
    // At the head, while exclusive waiters go to the tail, so a walk reaches the non-exclusive
    // ones before it stops at an exclusive one.
    list_add(&w->entry, &q->head);
    plat_raw_spin_unlock(&q->lock);
}

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *w)
{
    plat_raw_spin_lock(&q->lock);
    w->flags |= WQ_FLAG_EXCLUSIVE;
    list_add_tail(&w->entry, &q->head);
    plat_raw_spin_unlock(&q->lock);
}

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *w)
{
    plat_raw_spin_lock(&q->lock);
    // Leaves the entry empty rather than dangling, so it can be queued again.
    list_del_init(&w->entry);
    plat_raw_spin_unlock(&q->lock);
}

// Call it before each test of the condition, then sleep only if the condition is still false: a
// wake-up after the call makes the task runnable again, so the sleep returns.
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *w, int state)
{
    plat_raw_spin_lock(&q->lock);
    w->flags = (w->flags & ~WQ_FLAG_EXCLUSIVE) | PLAT_WQ_FLAG_AUTOREMOVE;
    // A wait loop comes here repeatedly; the entry is linked again only if a wake-up had taken it
    // off, since linking it twice would corrupt the list.
    if (list_empty(&w->entry))
        list_add(&w->entry, &q->head);
    set_current_state(state);
    plat_raw_spin_unlock(&q->lock);
}

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *w, int state)
{
    plat_raw_spin_lock(&q->lock);
    // The entry counts against the number passed to wake_up or wake_up_nr, and a successful
    // wake-up unlinks it.
    w->flags |= WQ_FLAG_EXCLUSIVE | PLAT_WQ_FLAG_AUTOREMOVE;
    if (list_empty(&w->entry))
        list_add_tail(&w->entry, &q->head);
    set_current_state(state);
    plat_raw_spin_unlock(&q->lock);
}

// Ends a prepare_to_wait loop, whether a wake-up unlinked the entry or the condition came true
// without one. The lock is taken in both cases, so a waker is done with w before the caller's
// stack frame goes.
void finish_wait(wait_queue_head_t *q, wait_queue_t *w)
{
    set_current_state(TASK_RUNNING);
    plat_raw_spin_lock(&q->lock);
    if (!list_empty(&w->entry))
        list_del_init(&w->entry);
    plat_raw_spin_unlock(&q->lock);
}

void wake_up(wait_queue_head_t *q)
{
    wake_common(q, 1);
}

void wake_up_all(wait_queue_head_t *q)
{
    wake_common(q, 0);
}

// An nr of 0 wakes everyone, as wake_up_all does.
void wake_up_nr(wait_queue_head_t *q, int nr)
{
    wake_common(q, nr);
}

/* Under the queue's lock: a peek at a list another thread links into is a
 * data race, and the answer is stale at once either way. */
bool waitqueue_active(wait_queue_head_t *q)
{
    plat_raw_spin_lock(&q->lock);
    bool active = !list_empty(&q->head);
    plat_raw_spin_unlock(&q->lock);
    return active;
}

/* ---- completions ---- */

namespace {

/* The jiffies left (at least 1) once done, 0 on timeout, -ERESTARTSYS on a
 * signal of an interruptible wait. */
long wait_for_common(struct completion *c, int state, long timeout)
{
    might_sleep();
    struct task_struct *t = current;
    plat_raw_spin_lock(&c->wait.lock);
    // done counts completions not yet consumed, so a complete() that ran before the wait is not
    // lost and the wait returns without sleeping.
    if (!c->done) {
        wait_queue_t w;
        init_waitqueue_entry(&w, t);
        // Exclusive, so one complete() wakes one waiter; without the autoremove flag, the waiter
        // unlinks itself below.
        w.flags = WQ_FLAG_EXCLUSIVE;
        list_add_tail(&w.entry, &c->wait.head);
        do {
            if (state == TASK_INTERRUPTIBLE && signal_pending(t)) {
                // Carried out through timeout: done is still 0 and the lock is held, so the code
                // after the loop returns this value.
                timeout = -ERESTARTSYS;
                break;
            }
            set_current_state(state);
            plat_raw_spin_unlock(&c->wait.lock);
            timeout = schedule_timeout(timeout);
            plat_raw_spin_lock(&c->wait.lock);
        } while (!c->done && timeout);
        list_del(&w.entry);
        // done is looked at before the time left, so a completion that arrives just as the time
        // runs out still counts as success.
        if (!c->done) {
            plat_raw_spin_unlock(&c->wait.lock);
            return timeout;
        }
    }
    // UINT_MAX, set by complete_all, is not consumed, so later waits pass as well until
    // reinit_completion.
    if (c->done != UINT_MAX)
        c->done--;
    plat_raw_spin_unlock(&c->wait.lock);
    // When the completion came with 0 jiffies left, 1 is returned, because 0 means timeout to the
    // callers.
    return timeout > 0 ? timeout : 1;
}

} // namespace

void init_completion(struct completion *c)
{
    c->done = 0;
    init_waitqueue_head(&c->wait);
}

void reinit_completion(struct completion *c)
{
    // Written without the lock and with the queue left alone, so no complete() or wait may run
    // alongside.
    c->done = 0;
}

void complete(struct completion *c)
{
    plat_raw_spin_lock(&c->wait.lock);
    // Stops at UINT_MAX: one more would wrap to 0 and undo a complete_all.
    if (c->done != UINT_MAX)
        c->done++;
    wake_common_locked(&c->wait, 1);
    plat_raw_spin_unlock(&c->wait.lock);
}

void complete_all(struct completion *c)
{
    plat_raw_spin_lock(&c->wait.lock);
    c->done = UINT_MAX;
    wake_common_locked(&c->wait, 0);
    plat_raw_spin_unlock(&c->wait.lock);
}

void wait_for_completion(struct completion *c)
{
    wait_for_common(c, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

unsigned long wait_for_completion_timeout(struct completion *c, unsigned long timeout)
{
    // The clamp comes before the cast: a larger unsigned value could turn negative as a long.
    long left = wait_for_common(c, TASK_UNINTERRUPTIBLE,
                                timeout > (unsigned long)MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT : (long)timeout);
    return left > 0 ? (unsigned long)left : 0;
}

int wait_for_completion_interruptible(struct completion *c)
{
    return wait_for_common(c, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT) < 0 ? -ERESTARTSYS : 0;
}

bool completion_done(struct completion *c)
{
    // Taking the lock also means that a complete() whose result is seen here has finished its
    // wake-ups.
    plat_raw_spin_lock(&c->wait.lock);
    bool done = c->done != 0;
    plat_raw_spin_unlock(&c->wait.lock);
    return done;
}

/* The timer service: periodic callbacks on the thread "main_thread", or on a
 * thread of their own for callbacks that block or run long. */
#include "diagnostic/pxm_timer.h"

#include "diagnostic/pxmdebug.h"

struct pxm_timer_global global;

/* Periods are served in whole ticks. A period of 0 would be armed at the head
 * with nothing left and run again in the same tick for ever: it fires at the
 * next tick instead. */
static s64 pxm_timer_remaining(u32 period)
{
    if (!period)
        return 1;
    return period > (u32)INT32_MAX ? INT32_MAX : (s64)period;
}

/* Under global.sem. A timer expiring together with others goes after them. */
static void pxm_timer_insert(struct pxm_timer *t)
{
    s64 remaining = pxm_timer_remaining(t->desc.period);
    struct pxm_timer *cur;

    list_for_each_entry(cur, &global.pending, link) {
        if (cur->delta > remaining) {
            cur->delta -= (s32)remaining;
            t->delta = (s32)remaining;
            list_add_tail(&t->link, &cur->link);
            return;
        }
        remaining -= cur->delta;
    }
    t->delta = remaining > INT32_MAX ? INT32_MAX : (s32)remaining;
    list_add_tail(&t->link, &global.pending);
}

static bool pxm_timer_listed(struct list_head *list, struct pxm_timer *t)
{
    struct pxm_timer *cur;
    list_for_each_entry(cur, list, link)
        if (cur == t)
            return true;
    return false;
}

struct pxm_timer *pxm_timer_register(const struct pxm_timer_desc *desc)
{
    struct pxm_timer *t = (struct pxm_timer *)kzalloc(sizeof(*t), GFP_KERNEL);
    if (!t) {
        PXM_ERR(pxm_st.debug, "Error: pxm-timer: Could not allocate the memory requested %zu bytes\n", sizeof(*t));
        return nullptr;
    }
    t->desc = *desc;
    t->unreg_waiting = 0;
    atomic_set(&t->running, 0);
    init_waitqueue_head(&t->wq);
    down(&global.sem);
    pxm_timer_insert(t);
    up(&global.sem);
    return t;
}

int pxm_timer_unregister(struct pxm_timer *t)
{
    down(&global.sem);
    if (pxm_timer_listed(&global.pending, t)) {
        if (t->link.next != &global.pending)
            list_entry(t->link.next, struct pxm_timer, link)->delta += t->delta;
        list_del(&t->link);
        up(&global.sem);
        kfree(t);
        return 0;
    }
    if (pxm_timer_listed(&global.running, t)) {
        if (atomic_read(&t->running)) {
            t->unreg_waiting = 1;
            up(&global.sem);
            wait_event(t->wq, atomic_read(&t->running) == 0);
            down(&global.sem);
        }
        list_del(&t->link);
        up(&global.sem);
        kfree(t);
        return 0;
    }
    up(&global.sem);
    PXM_ERR(pxm_st.debug, "Error: pxm-timer: Callback is not registered to unregister\n");
    return -ENOENT;
}

void move_from_cb_list_to_expire_list(struct pxm_timer *t)
{
    down(&global.sem);
    atomic_dec(&t->running);
    if (t->unreg_waiting) {
        /* Woken before the semaphore goes: the unregistration frees the
         * timer only once it has the semaphore again. */
        wake_up(&t->wq);
        up(&global.sem);
        return;
    }
    list_del(&t->link);
    pxm_timer_insert(t);
    up(&global.sem);
}

int long_running_task_thread(void *data)
{
    struct pxm_timer *t = (struct pxm_timer *)data;
    t->desc.callback(t->desc.arg, &t->desc.period);
    move_from_cb_list_to_expire_list(t);
    return 0;
}

static void pxm_timer_run(struct pxm_timer *t)
{
    if (t->desc.flags & PXM_TIMER_LONG_RUNNING) {
        struct task_struct *k = kthread_run(long_running_task_thread, t, "long_running_task_thread");
        if (!IS_ERR(k))
            return;
    }
    t->desc.callback(t->desc.arg, &t->desc.period);
    move_from_cb_list_to_expire_list(t);
}

/* One tick: time moves by 5 seconds at the head, and every timer whose
 * expiry has come runs, the earliest first. */
static void pxm_timer_tick(void)
{
    down(&global.sem);
    if (!list_empty(&global.pending))
        list_first_entry(&global.pending, struct pxm_timer, link)->delta -= PXM_TIMER_TICK_SECS;
    while (!list_empty(&global.pending)) {
        struct pxm_timer *t = list_first_entry(&global.pending, struct pxm_timer, link);
        if (t->delta > 0)
            break;
        list_del(&t->link);
        if (!list_empty(&global.pending))
            list_first_entry(&global.pending, struct pxm_timer, link)->delta += t->delta;
        atomic_inc(&t->running);
        list_add_tail(&t->link, &global.running);
        up(&global.sem);
        pxm_timer_run(t);
        down(&global.sem);
    }
    up(&global.sem);
}

int main_thread(void *data)
{
    (void)data;
    for (;;) {
        /* Woken early by anything but a stop, the wait goes on for the
         * time left. */
        long left = wait_event_interruptible_timeout(global.wq, kthread_should_stop(), PXM_TIMER_TICK_JIFFIES);
        if (left < 0)
            return -EINTR;
        if (left > 0)
            return 0;
        pxm_timer_tick();
        if (kthread_should_stop())
            return 0;
    }
}

int pxm_timer_module_init(void)
{
    init_waitqueue_head(&global.wq);
    INIT_LIST_HEAD(&global.pending);
    INIT_LIST_HEAD(&global.running);
    sema_init(&global.sem, 1);
    struct task_struct *k = kthread_run(main_thread, nullptr, "main_thread");
    if (IS_ERR(k)) {
        int err = (int)PTR_ERR(k);
        PXM_ERR(pxm_st.debug, "Error: pxm-timer: kthread_create failed with err: %d\n", err);
        global.thread = nullptr;
        return err;
    }
    global.thread = k;
    return 0;
}

void pxm_timer_module_exit(void)
{
    down(&global.sem);
    bool empty = list_empty(&global.pending) && list_empty(&global.running);
    up(&global.sem);
    if (!empty)
        pxmdebug_freeze(nullptr, 0, "ztc-timer lists are not empty on module exit.");
    kthread_stop(global.thread);
    global.thread = nullptr;
}

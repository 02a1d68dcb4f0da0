/* Kernel timers: a list of pending timers by expiry, served by one host
 * thread that sleeps on the kernel clock until the first is due. */
#include "internal.h"

#include "kplat/printk.h"
#include "kplat/timer.h"

namespace {

struct timer_state {
    std::mutex mu;
    struct list_head pending;               /* by expires, earliest first */
    struct timer_list *running = nullptr;
    std::condition_variable idle;           /* running went back to null */
    struct task_struct *task = nullptr;     /* the serving thread, once started */
    std::thread::id thread_id;
    bool started = false;
};

/* Never destroyed: the serving thread outlives static destruction. */
timer_state &tstate()
{
    static timer_state *s = [] {
        auto *x = new timer_state;
        INIT_LIST_HEAD(&x->pending);
        return x;
    }();
    return *s;
}

void timer_loop(timer_state *s)
{
    {
        std::lock_guard<std::mutex> g(s->mu);
        s->task = current;
    }
    for (;;) {
        /* Set before looking, so an add in between makes the sleep return. */
        set_current_state(TASK_INTERRUPTIBLE);
        std::unique_lock<std::mutex> g(s->mu);
        u64 deadline = PLAT_NO_DEADLINE;
        if (!list_empty(&s->pending)) {
            struct timer_list *t = list_first_entry(&s->pending, struct timer_list, entry);
            if (time_after_eq(jiffies, t->expires)) {
                list_del_init(&t->entry);
                s->running = t;
                void (*fn)(unsigned long) = t->function;
                unsigned long data = t->data;
                g.unlock();
                set_current_state(TASK_RUNNING);
                /* The record may be freed by its own callback: only the
                 * copies are used from here. */
                fn(data);
                g.lock();
                s->running = nullptr;
                s->idle.notify_all();
                continue;
            }
            deadline = (u64)t->expires * PLAT_TICK_NS;
        }
        g.unlock();
        plat_schedule_until(deadline);
    }
}

/* Links t by expiry; s->mu held. Wakes the thread when t is now first. */
void link_locked(timer_state *s, struct timer_list *t)
{
    struct list_head *pos;
    list_for_each(pos, &s->pending) {
        struct timer_list *o = list_entry(pos, struct timer_list, entry);
        if (time_before(t->expires, o->expires))
            break;
    }
    __list_add(&t->entry, pos->prev, pos);
    if (!s->started) {
        s->started = true;
        std::thread th(timer_loop, s);
        s->thread_id = th.get_id();
        th.detach();
    } else if (s->pending.next == &t->entry && s->task) {
        wake_up_process(s->task);
    }
}

} // namespace

void init_timer(struct timer_list *t)
{
    INIT_LIST_HEAD(&t->entry);
    t->expires = 0;
    t->function = nullptr;
    t->data = 0;
}

void add_timer(struct timer_list *t)
{
    timer_state &s = tstate();
    std::lock_guard<std::mutex> g(s.mu);
    if (!list_empty(&t->entry) || !t->function) {
        plat_dmesg_end_line();
        printk(KERN_ERR "add_timer: timer %p is pending or has no function\n", (void *)t);
        BUG();
    }
    link_locked(&s, t);
}

int mod_timer(struct timer_list *t, unsigned long expires)
{
    timer_state &s = tstate();
    std::lock_guard<std::mutex> g(s.mu);
    int was = !list_empty(&t->entry);
    if (was)
        list_del_init(&t->entry);
    t->expires = expires;
    link_locked(&s, t);
    return was;
}

int del_timer(struct timer_list *t)
{
    timer_state &s = tstate();
    std::lock_guard<std::mutex> g(s.mu);
    int was = !list_empty(&t->entry);
    if (was)
        list_del_init(&t->entry);
    return was;
}

int del_timer_sync(struct timer_list *t)
{
    timer_state &s = tstate();
    std::unique_lock<std::mutex> g(s.mu);
    if (s.started && std::this_thread::get_id() == s.thread_id && s.running == t) {
        plat_dmesg_end_line();
        printk(KERN_ERR "del_timer_sync: called from the timer's own callback\n");
        BUG();
    }
    int was = !list_empty(&t->entry);
    if (was)
        list_del_init(&t->entry);
    s.idle.wait(g, [&] { return s.running != t; });
    return was;
}

int timer_pending(const struct timer_list *t)
{
    timer_state &s = tstate();
    std::lock_guard<std::mutex> g(s.mu);
    return !list_empty(&t->entry);
}

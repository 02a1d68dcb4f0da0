/* The timer service: one kernel thread calling registered callbacks
 * periodically, from a list sorted by expiry in which each timer holds only
 * its distance to the one before it. */
#pragma once

#include "kplat/kernel.h"

#define PXM_TIMER_NAME_LEN 12
#define PXM_TIMER_LONG_RUNNING 0x1u  /* the callback runs on a thread of its own */
#define PXM_TIMER_TICK_JIFFIES 500
#define PXM_TIMER_TICK_SECS 5

/* May store a new period in seconds through period; the result is ignored. */
typedef int (*pxm_timer_fn_t)(void *arg, u32 *period);

struct pxm_timer_desc {
    pxm_timer_fn_t callback;
    void *arg;
    char name[PXM_TIMER_NAME_LEN];  /* the caller's label, not used here */
    u32 period;                     /* seconds */
    u32 flags;
};

struct pxm_timer {
    struct pxm_timer_desc desc;
    struct list_head link;
    s32 delta;                      /* seconds after the previous pending timer */
    wait_queue_head_t wq;
    int unreg_waiting;
    atomic_t running;
};

ZTC_EXPORT struct pxm_timer *pxm_timer_register(const struct pxm_timer_desc *desc);
ZTC_EXPORT int pxm_timer_unregister(struct pxm_timer *timer);

/* Inside the base module only. */
struct pxm_timer_global {
    wait_queue_head_t wq;
    struct list_head pending;
    struct list_head running;
    struct semaphore sem;           /* both lists and every delta */
    struct task_struct *thread;
};
extern struct pxm_timer_global global;

int pxm_timer_module_init(void);
void pxm_timer_module_exit(void);
int main_thread(void *data);
int long_running_task_thread(void *data);
void move_from_cb_list_to_expire_list(struct pxm_timer *timer);

/* The event bus between the processes that hold the management device open:
 * every put is copied into the queue of every registered open file. */
#pragma once

#include "kplat/kernel.h"
#include "kplat/fs.h"
#include "kplat/uaccess.h"

struct async_event;

/* One per registered open file, kept in its private data. */
struct ae_queue {
    wait_queue_head_t wq;
    atomic_t count;
    struct list_head events;        /* oldest first, under sem */
    struct semaphore sem;
    int users;                      /* gets in progress, under reg_mutex */
    int unreg_pending;
};

struct ae_event {
    u32 type;
    u32 subtype;
    u64 length;
    void *data;                     /* none when length is 0 */
    struct list_head link;
};

struct ae_notify_entry {
    void (*notify)(const struct async_event *ev, struct ae_queue *q);
    struct ae_queue *arg;
    struct list_head link;
};

int async_init(void);
int async_event_register(struct file *file);
void async_event_unregister(struct file *file);
int async_event_put_user(const struct async_event __user *uev);
/* The event's data is in kernel memory. */
int async_event_put_kernel(const struct async_event *ev);
int async_event_get(struct file *file, struct async_event __user *uev);
void async_event_notify(const struct async_event *ev, struct ae_queue *q);
void async_event_unregister_nolock(struct file *file, struct ae_queue *q);
void ae_user_put(struct file *file);

/* Inside the base module only: one entry per registered file, under
 * reg_mutex. */
extern struct list_head process_list;

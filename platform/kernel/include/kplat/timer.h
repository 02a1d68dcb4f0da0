/* One-shot kernel timers on the kernel clock (jiffies). Callbacks run on the
 * host's timer thread, one at a time, and must not sleep; a timer due now or
 * earlier fires as soon as that thread gets to it, never inside add_timer. */
#pragma once

#include "kplat/list.h"
#include "kplat/types.h"

struct timer_list {
    struct list_head entry;         /* the host's; pending while linked */
    unsigned long expires;          /* jiffies */
    void (*function)(unsigned long data);
    unsigned long data;
};

void init_timer(struct timer_list *t);
static inline void setup_timer(struct timer_list *t, void (*fn)(unsigned long), unsigned long data)
{
    init_timer(t);
    t->function = fn;
    t->data = data;
}
/* Arms an initialised timer that is not pending (a pending one is a BUG). */
void add_timer(struct timer_list *t);
/* Re-arms at expires; 1 when it was pending. */
int mod_timer(struct timer_list *t, unsigned long expires);
/* Disarms; 1 when it was pending. The callback may still be running. */
int del_timer(struct timer_list *t);
/* Disarms and waits for a running callback to end (not from the callback). */
int del_timer_sync(struct timer_list *t);
int timer_pending(const struct timer_list *t);

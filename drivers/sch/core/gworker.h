/* Generic workers: a kernel thread that sleeps until its wait condition says
 * there is work, runs one round of its work function and sleeps again. The
 * running flag lets a producer skip the wake-up while the worker is bound to
 * re-test the condition anyway. */
#pragma once

#include <atomic>

#include "kplat/kernel.h"
#include "lib/mp_ctr.h"

#define GWORKER_NAME_LEN 16
/* Time-out of a worker that sleeps until woken. */
#define GWORKER_NO_TIMEOUT MAX_SCHEDULE_TIMEOUT
#define GWORKER_NR_STATS 3

struct pxmdebug_ctrl;
struct task_struct;

typedef int (*gworker_wait_cond_fn_t)(void *arg);
/* timeout: ticks left of the sleep (the full time-out when it did not sleep,
 * 0 when the sleep timed out, -ERESTARTSYS when a signal ended it). */
typedef int (*gworker_work_fn_t)(void *arg, long timeout);
typedef void (*gworker_start_fn_t)(void *arg);

struct gworker_stat_ctrs {
    struct mp_ctr ctrs[GWORKER_NR_STATS];
};

struct gworker_stat {
    u64 vals[GWORKER_NR_STATS];
};

struct gworker {
    struct task_struct *thread;
    void *arg;
    wait_queue_head_t wq;
    /* 1 from the decision to work until the next condition test. */
    std::atomic<u32> running;
    gworker_wait_cond_fn_t wait_cond;
    gworker_work_fn_t work_fn;
    gworker_start_fn_t start_fn;    /* optional */
    char name[GWORKER_NAME_LEN];
    struct pxmdebug_ctrl *dbg;
    long timeout;                   /* ticks; GWORKER_NO_TIMEOUT: none */
    struct gworker_stat_ctrs stat;
};

/* 0 with the thread running, or a negative errno with nothing left. */
int gworker_init(struct gworker *gw, void *arg, gworker_wait_cond_fn_t wait_cond, gworker_work_fn_t work_fn,
                 gworker_start_fn_t start_fn, const char *name, struct pxmdebug_ctrl *dbg, long timeout);
/* Stops the thread, waiting for it to leave its loop, and frees the counters. */
void gworker_cleanup(struct gworker *gw);
void gworker_reset_stat(struct gworker *gw);
void gworker_get_stat(struct gworker *gw, struct gworker_stat *st);
void reset_stat_counters(struct gworker_stat_ctrs *s);
void cleanup_stat_counters(struct gworker_stat_ctrs *s);
int gworker_run_fn(void *data);

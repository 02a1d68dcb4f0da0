/* Generic worker threads: the scheduler worker and the completion workers. */
#include "sch/core/gworker.h"

#include "diagnostic/pxmdebug.h"
#include "kplat/sched.h"

void reset_stat_counters(struct gworker_stat_ctrs *s)
{
    for (struct mp_ctr &c : s->ctrs)
        mp_ctr_reset_ctrs(&c);
}

void cleanup_stat_counters(struct gworker_stat_ctrs *s)
{
    for (struct mp_ctr &c : s->ctrs)
        mp_ctr_cleanup_ctrs(&c);
}

static int init_stat_counters(struct gworker_stat_ctrs *s)
{
    for (int i = 0; i < GWORKER_NR_STATS; i++) {
        int rc = mp_ctr_init_ctrs(&s->ctrs[i]);
        if (rc) {
            while (i--)
                mp_ctr_cleanup_ctrs(&s->ctrs[i]);
            return rc;
        }
    }
    reset_stat_counters(s);
    return 0;
}

void gworker_reset_stat(struct gworker *gw)
{
    reset_stat_counters(&gw->stat);
}

/* Nothing counts into the counters yet. */
void gworker_get_stat(struct gworker *gw, struct gworker_stat *st)
{
    (void)gw;
    memset(st, 0, sizeof(*st));
}

int gworker_run_fn(void *data)
{
    struct gworker *gw = (struct gworker *)data;

    if (gw->start_fn)
        gw->start_fn(gw->arg);
    for (;;) {
        /* The exchange is the full fence of the handshake: a producer sets
         * its event before it reads running, the worker clears running
         * before it tests the event, so one of them sees the other. */
        gw->running.exchange(0);
        long t = gw->timeout;
        if (!gw->wait_cond(gw->arg) && !kthread_should_stop()) {
            DEFINE_WAIT(wait);
            for (;;) {
                /* Queued before the re-test, so a wake-up after it is kept. */
                prepare_to_wait(&gw->wq, &wait, TASK_INTERRUPTIBLE);
                if (gw->wait_cond(gw->arg) || kthread_should_stop())
                    break;
                if (signal_pending(current)) {
                    t = -ERESTARTSYS;
                    break;
                }
                t = schedule_timeout(t);
                if (!t)
                    break;
            }
            finish_wait(&gw->wq, &wait);
        }
        gw->running.store(1);
        if (kthread_should_stop())
            return 0;
        gw->work_fn(gw->arg, t);
    }
}

int gworker_init(struct gworker *gw, void *arg, gworker_wait_cond_fn_t wait_cond, gworker_work_fn_t work_fn,
                 gworker_start_fn_t start_fn, const char *name, struct pxmdebug_ctrl *dbg, long timeout)
{
    gw->thread = nullptr;
    gw->arg = arg;
    gw->wait_cond = wait_cond;
    gw->work_fn = work_fn;
    gw->start_fn = start_fn;
    gw->dbg = dbg;
    gw->timeout = timeout;
    snprintf(gw->name, sizeof(gw->name), "%s", name ? name : "");
    init_waitqueue_head(&gw->wq);
    gw->running.store(0);

    int rc = init_stat_counters(&gw->stat);
    if (rc) {
        PXM_ERR(dbg, "SCH Init fail(init sequence=gworker_stat_init, err=%d).", rc);
        return rc;
    }
    /* Stored before it runs: a pass checks that it is on this thread. */
    struct task_struct *t = kthread_create(gworker_run_fn, gw, "%s", gw->name[0] ? gw->name : "gworker_run_fn");
    if (IS_ERR(t)) {
        cleanup_stat_counters(&gw->stat);
        return (int)PTR_ERR(t);
    }
    gw->thread = t;
    wake_up_process(t);
    return 0;
}

void gworker_cleanup(struct gworker *gw)
{
    if (gw->thread) {
        kthread_stop(gw->thread);
        gw->thread = nullptr;
    }
    cleanup_stat_counters(&gw->stat);
}

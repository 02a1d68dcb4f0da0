/* The writer's stop: its timed wake-up may not fire into a thread that is
 * gone, so the timer is drained first. */
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ndm/zone_svc.h"

void btu_mtlog_deinit_thread(struct btu_mtlog_ctx *c)
{
    struct mt_thread_rec *r = &c->wr_thread;
    if (!r->task)
        return;
    if (c->timer_id >= 0)
        ndm_wait_for_wake_after(c->dev->zone, c->timer_id);
    __atomic_store_n(&r->stop, 1, __ATOMIC_RELEASE);
    wake_up(&r->wq);
    kthread_stop(r->task);
    __atomic_store_n(&r->task, nullptr, __ATOMIC_RELEASE);
    /* Waiters the writer did not serve before it ended go free. */
    c->ack_bits.fetch_or(c->req_bits.fetch_and(~MT_REQ_MASK) & (MT_REQ_KIND(3) | MT_REQ_KIND(4) | MT_REQ_KIND(5)));
    wake_up_all(&c->ack_wq);
}

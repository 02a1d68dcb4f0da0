/* The writer's exit: every open stripe committed, a failed commit repaired
 * before the ring drains (or the instance read-only when no segment can
 * take the rewrite), then every unwritten record completed with -19. */
#include "ftl/src/mtlog/stripe/mt_stripe.h"

#include "ftl/src/core/btu_dev.h"
#include "kplat/sched.h"

void btu_mtlog_end_delayed_writes(struct btu_device *dev)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    int err = 0;
    for (u32 j = 0; j < mc->nstripes; j++) {
        struct mt_metastripe *s = &mc->stripe[j];
        if (s->state.load() != MT_STRIPE_OPEN)
            continue;
        if ((s32)j == mc->cur_stripe) {
            int rc = mt_flush_current_stripe(dev);
            if (rc) {
                s->state.store(MT_STRIPE_FAILED);
                err = rc;
                continue;
            }
        }
        int rc = mt_commit_open_async(dev, (s32)j);
        if (rc)
            err = rc;
    }
    bool failed = false;
    for (u32 j = 0; j < mc->nstripes; j++) {
        struct mt_metastripe *s = &mc->stripe[j];
        wait_event(mc->wr_thread.wq, s->state.load() != MT_STRIPE_ISSUED);
        const u32 st = s->state.load();
        if (st == MT_STRIPE_OPEN) {
            PXM_ERR(dev->ctrl, "%s: metastripe index %d was found to be OPEN. Offset = %llu, State = %x\n", __func__,
                    (int)j, (unsigned long long)s->start, st);
            PXM_ASSERT(0);
        }
        if (st == MT_STRIPE_COMMITTED)
            continue;
        /* Whatever the status, the card did not confirm this stripe: it
         * stays FAILED and is rewritten below. */
        const u32 nib = s->req->iou[0].p0_status & 0xF;
        if (nib >= 10 && nib <= 12)
            PXM_ERR(dev->ctrl, "SN %s: CRITICAL. ndm_delayed_write_end failed at offset %llu with scb_status 0x%x\n",
                    dev->serial, (unsigned long long)s->start, nib);
        failed = true;
    }
    if (!failed && mc->stripe[0].dram) {
        int rc = mt_force_commit_partial_stripes(dev, mc->cur_stripe);
        if (rc)
            err = rc;
        for (u32 j = 0; j < mc->nstripes; j++)
            failed |= mc->stripe[j].state.load() == MT_STRIPE_FAILED;
    }
    if (err)
        PXM_ERR(dev->ctrl, "Pending metalog delayed-write flush failed with err %d\n", err);
    if (failed && !qftl_is_ro(dev)) {
        /* No collapse runs any more to free a segment: the rewrite takes
         * one from the free list or the log stays as it is, read-only. */
        mc->final_commits = 1;
        (void)mt_commit_pending_and_handle_failure(dev, 0);
        mc->final_commits = 0;
    }
}

void btu_finish_mt_update(struct btu_device *dev)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    btu_mtlog_end_delayed_writes(dev);
    u32 first = 0, count = 0;
    while (!get_write_buffer(dev, &first, &count)) {
        mt_do_cb_write_buffer(dev, first, count, -ENODEV, 1);
        put_write_buffer(dev, first, count, -ENODEV);
    }
    if (!mt_writer_should_stop(mc))
        wait_event_interruptible(mc->wr_thread.wq, mt_writer_should_stop(mc));
}

static bool free_list_empty(struct btu_mtlog_ctx *mc)
{
    spin_lock(&mc->free_lock);
    const bool e = list_empty(&mc->free_list);
    spin_unlock(&mc->free_lock);
    return e;
}

/* A segment for the rewrite; at the writer's exit none is waited for. */
int mt_next_seg_for_repair(struct btu_device *dev)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    if (mc->final_commits && free_list_empty(mc)) {
        btu_set_ro(dev, "Metalog final commit failed at offset %llu: no free segment for the rewrite\n",
                   (unsigned long long)mc->mt_rw_offset);
        return -ENOSPC;
    }
    return mt_set_next_wr_seg(dev);
}

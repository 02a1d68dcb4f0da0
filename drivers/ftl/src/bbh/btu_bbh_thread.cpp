/* The handler's thread: one item at a time, urgent first; a failed item
 * makes the partition read-only. At stop the queues are drained unrun. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/init/btu_init.h"
#include "ftl/src/map/btu_trans.h"
#include "kplat/time.h"

#define BBH_THREAD_NAME_LEN 16

static bool admin_offline(const struct btu_device *dev)
{
    return __atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED) & BTU_ST_ADMIN_OFFLINE;
}

static void drain(struct bbh_state *bbh)
{
    struct btu_device *dev = bbh->dev;
    struct bbh_work_item w;
    u32 q;
    while (get_work(bbh, &q, &w) == 0) {
        const u32 n = bbh_item_refs(&w), pbn = bbh_item_ref_pbn(dev, &w);
        if (w.kind == BBH_KIND_RELOC)
            bbh_clear_queued(bbh, w.u.rl.pbn);
        // The count is read first, and references go back only while the segment still has some.
        if (n && btu_read_seg_bb_reference(dev, pbn))
            btu_put_seg_bb_reference(dev, pbn, n);
        /* A resubmission holds a host request that must still end. */
        if (w.kind == BBH_KIND_RD_RESUBMIT || w.kind == BBH_KIND_WR_RESUBMIT) {
            down(&bbh->cb_sem);
            if (bbh->drop_cb)
                bbh->drop_cb(&w);
            up(&bbh->cb_sem);
        }
    }
}

// An installed server replaces do_work, and its outcome is not seen here: the item is settled as
// done, so it is neither retried nor makes the partition read-only.
static int run(struct bbh_state *bbh, u32 q, struct bbh_work_item *w)
{
    const bbh_serve_fn fn = bbh->serve.load();
    if (!fn)
        return do_work(bbh, q, w);
    fn(bbh->dev, w);
    bbh_work_done(bbh, w);
    return 0;
}

static int badblock_handler_thread_function(void *arg)
{
    struct bbh_state *bbh = (struct bbh_state *)arg;
    struct btu_device *dev = bbh->dev;
    for (;;) {
        if (kthread_should_stop()) {
            drain(bbh);
            return 0;
        }
        // While the partition is offline, items stay queued and the thread sleeps even with work
        // waiting; a stop is still served.
        if (admin_offline(dev) || !bbh->outstanding.load())
            wait_event_interruptible(bbh->wq, kthread_should_stop() || signal_pending(current) ||
                                                  (!admin_offline(dev) && bbh->outstanding.load()));
        if (kthread_should_stop() || admin_offline(dev))
            continue;
        bbh->active.store(1);
        struct bbh_work_item w;
        u32 q;
        // A signal can end the wait with nothing queued, so an empty take is normal.
        if (get_work(bbh, &q, &w) == 0) {
            const int r = run(bbh, q, &w);
            // An item refused because the partition is already read-only must not set that state
            // again.
            if (r && !qftl_is_ro(dev))
                btu_set_ro(dev, "Badblock handler encountered error: %d\n", r);
        }
        bbh->active.store(0);
    }
}

int badblock_handler_init_thread(struct btu_device *dev)
{
    struct bbh_state *bbh = (struct bbh_state *)dev->bbh_ctx;
    PXM_ASSERT(bbh && !dev->bbh_thread);
    char name[BBH_THREAD_NAME_LEN];
    // Seven characters of prefix, at most 8 of the device name and the terminating zero fill the
    // 16 bytes exactly.
    snprintf(name, sizeof(name), "ztc_bbh%.8s", dev->name);
    struct task_struct *t = kthread_create(badblock_handler_thread_function, bbh, "%s", name);
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    // kthread_create leaves the thread asleep until this call.
    wake_up_process(t);
    dev->bbh_thread = bbh->thread = t;
    PXM_INFO(dev->ctrl, "starting bbh thread %llu\n", (unsigned long long)get_cycles());
    return 0;
}

// Has to come before badblock_handler_deinit_ds: kthread_stop returns only once the thread has
// ended, and from then on it no longer touches the state.
void badblock_handler_deinit_thread(struct btu_device *dev)
{
    if (dev->bbh_thread)
        kthread_stop(dev->bbh_thread);
    dev->bbh_thread = nullptr;
    if (dev->bbh_ctx)
        ((struct bbh_state *)dev->bbh_ctx)->thread = nullptr;
}

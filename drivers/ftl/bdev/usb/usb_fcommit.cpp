/* Forced commits of the sector-write contexts, and the "dw_usb" register
 * file that shows them. */
#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/bdev/usb/usb_write.h"
#include "ftl/bdev/wr/bdev_wr.h"
#include "ftl/src/core/btu_bad_query.h"
#include "ftl/src/core/qftl_btu.h"
#include "kplat/sched.h"
#include "kplat/seq.h"

// Bounds the polite attempts. Each failed one sleeps a tick, so a busy context holds an unforced
// caller for about ten ticks before usb_force_commit returns -EAGAIN.
#define USB_FC_TRIES 10

/* The context's semaphore: waited for when forced or while the data units
 * are idle, else tried, so a busy writer does not hold up the caller. */
static bool usb_fc_lock(struct pxm_bdev *bd, struct usb_ctx *c, u32 force)
{
    for (u32 t = 0; t < USB_FC_TRIES; t++) {
        // Tested again on every round, so the caller turns to a plain wait as soon as the data
        // units fall idle.
        if (force || !qftl_btu_dus_busy(bd->ftl)) {
            down(&c->sem);
            return true;
        }
        // down_trylock returns 0 when it got the semaphore, the reverse of mutex_trylock.
        if (!down_trylock(&c->sem))
            return true;
        bd->usbw->forced_commit_retries.fetch_add(1);
        schedule_timeout_uninterruptible(1);
    }
    return false;
}

// Walks the contexts in order and commits the open ones, either all or those whose plane 0 lies in
// the pool. On -EAGAIN the contexts before the busy one stay committed and those after it are
// untouched. Without a sector-write set-up there is nothing to do and it returns 0.
int usb_force_commit(struct pxm_bdev *bd, u32 pool, u32 all, u32 force)
{
    struct usb_dev *uw = bd->usbw;
    if (!uw || !bd->ftl)
        return 0;
    for (u32 i = 0; i < uw->nctx; i++) {
        struct usb_ctx *c = &uw->ctx[i];
        if (!usb_fc_lock(bd, c, force))
            return -EAGAIN;
        if (c->state == USB_CTX_OPEN) {
            const u32 pbn = (u32)(c->open_off[0] >> bd->block_shift);
            const u32 p = qftl_btu_pbn_to_pool(bd->ftl, pbn);
            if (all || p == pool) {
                PXM_DBG(bd->dbg, "Doing forced commit on pbn=%u pool=%u ctx=%d\n", pbn, p, (int)c->index);
                // The room given up: with 48 sectors a plane, 2 planes and 70 allocated, 26
                // sectors or 13312 bytes are padding.
                const u64 pad = ((u64)bd->usbs_per_wb * c->planes - c->sectors_allocated) * 512;
                // The semaphore stays held across the commit, so no writer can reserve a place
                // while the commit waits for those already reserved.
                usb_commit_ctx(bd, c, 1);
                uw->forced_commit_padding.fetch_add(pad);
                uw->forced_commits.fetch_add(1);
            }
        }
        up(&c->sem);
    }
    return 0;
}

void usb_force_commit_and_drain(struct pxm_bdev *bd)
{
    struct usb_dev *uw = bd->usbw;
    if (!uw)
        return;
    // Being forced, this waits for each semaphore and cannot return -EAGAIN. The waits below then
    // cover the service nios, all 64 bits set meaning all free, and the sector writes, which end
    // after their commit. New writes are not held off here, so callers must have stopped them for
    // the drain to last.
    usb_force_commit(bd, 0, 1, 1);
    wait_event(bd->service_nio_wq, bd->service_nio_free.load() == ~0ull);
    wait_event(uw->inflight_wq, uw->inflight.load() == 0);
}

int bdev_dw_usb_show(struct seq_file *s, struct vreg *r, s64 *)
{
    struct pxm_bdev *bd = (struct pxm_bdev *)r->priv;
    struct usb_dev *uw = bd->usbw;
    seq_printf(s, "Current USB aggregation information\n");
    for (u32 i = 0; i < uw->nctx; i++) {
        // Read without the semaphore, so the values shown for a busy context may not belong to the
        // same moment.
        const struct usb_ctx *c = &uw->ctx[i];
        seq_printf(s, "Delayed write context no\t:  %d \n", (int)c->index);
        for (u32 p = 0; p < bd->num_planes && p < USB_MAX_PLANES; p++) {
            seq_printf(s, "PLANE[%d]\topen offset\t:  %llu\n", (int)p, (unsigned long long)c->open_off[p]);
            seq_printf(s, "PLANE[%d]\tCurrent offset\t:  %llu\n", (int)p, (unsigned long long)c->cur_off[p]);
        }
        seq_printf(s, "\tSectors allocated\t:  %u\n", (u32)c->sectors_allocated);
        seq_printf(s, "\tSectors submitted\t:  %u\n", c->sectors_submitted.load());
        seq_printf(s, "\tCTX state\t\t:  0x%x\n", c->state);
    }
    seq_printf(s, "Current USB DBUF Context information\n");
    seq_printf(s, "Max Sectors Allocation Count    : %d \n", (int)(2 * bd->usbs_per_wb));
    seq_printf(s, "Total sectors allocated\t\t: %ld\n", (long)uw->sectors_allocated.load());
    seq_printf(s, "Total sectors written\t\t: %ld\n", (long)uw->sectors_written.load());
    seq_printf(s, "Total forced commits\t\t: %ld\n", (long)uw->forced_commits.load());
    seq_printf(s, "Total forced commit retries\t: %llu\n", (unsigned long long)uw->forced_commit_retries.load());
    seq_printf(s, "Total forced commit padding\t: %llu\n", (unsigned long long)uw->forced_commit_padding.load());
    seq_printf(s, "Total no-fit padding\t\t: %llu\n", (unsigned long long)uw->nofit_padding.load());
    // A mask rather than a count: a set bit is a free service nio, and all ones means none is in
    // use.
    seq_printf(s, "Total service nio\t\t: 0x%llx \n", (unsigned long long)bd->service_nio_free.load());
    return 0;
}

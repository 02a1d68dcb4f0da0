/*
 * Builds I/O requests straight from the kernel allocators instead of from a pool, and puts
 * submitters of synchronous requests to sleep until completion. The caller gets the nio inside a
 * zio, and the sizes stored in that zio later drive the free. For a synchronous request, arming
 * installs a default callback and picks one of the device's shared wait queues before submission.
 * The end_io pointer doubles as the completion flag: the callback clears it and wakes the queue,
 * and the waiter sleeps until it reads null or the card is frozen.
 */
#include "ndm/early_io.h"

#include <atomic>
#include <bit>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/sched.h"
#include "sch/core/sch_freeze.h"

// Number of msc_req records for the whole request. For NIO_OP_DW it is one per stage bit set in
// the low three bits, and an empty mask counts as all three: 4 units with mask 5 need 8 records,
// with mask 0 they need 12.
static u32 early_msc_count(const struct early_iorp *rp)
{
    u32 per_unit = 1;
    if (rp->op == NIO_OP_DW) {
        per_unit = (u32)std::popcount(rp->dw_stage_mask & 7u);
        if (!per_unit)
            per_unit = 3;
    } else if (rp->op == NIO_OP_SUB_BI_READ) {
        per_unit = 2;
    }
    return (u32)rp->num_iounits * per_unit;
}

/* The page pool hands out whole, zeroed pages. */
static size_t iou_bytes(u32 n) { return (size_t)n * sizeof(struct iounit); }

/* Frees what was allocated, in reverse order; absent pieces are null. */
static void early_free_pieces(struct zio *z, u32 nunits, u32 nmsc)
{
    // The pointer array is allocated zeroed, so one filled only in part ends in nulls, which kfree
    // accepts. The count comes in as a parameter because a.cnt is not yet set when allocation
    // fails.
    struct msc_req **reqs = (struct msc_req **)z->msc_storage.a.arr;
    if (reqs) {
        for (u32 i = nmsc; i-- > 0;)
            kfree(reqs[i]);
        kfree(reqs);
    }
    kfree(z->nio.priv);
    kfree(z->nio.iodesc);
    if (z->nio.iou)
        nemi_free_vmkp(z->nio.iou, iou_bytes(nunits));
    kfree(z);
}

// On failure *out stays null, all pieces are freed and NDM_IOCTR_EARLY_FAIL goes up by one.
int ndm_get_early_io(struct ndm_zone *zone, struct early_iorp *rp, struct nio **out)
{
    *out = nullptr;
    if (rp->op >= NIO_OP_MAX) {
        PXM_ERR(zone->ctrl, "The Early-IO allocation request has invalid optype: %d.", (int)rp->op);
        mp_ctr_grp_add(zone->io_ctrs, NDM_IOCTR_EARLY_FAIL, 1);
        return -EINVAL;
    }
    // Negative sizes must be stopped before the casts below turn them into huge unsigned ones.
    // Zero buffers or zero private bytes are allowed and leave iodesc or priv null.
    if (rp->num_iounits < 1 || rp->num_bufs < 0 || rp->priv_sz < 0) {
        PXM_ERR(zone->ctrl, "Invalid Early-IO alloc req. IO units/IO buffers req(%d/%d), Private buffer size=%d.",
                rp->num_iounits, rp->num_bufs, rp->priv_sz);
        mp_ctr_grp_add(zone->io_ctrs, NDM_IOCTR_EARLY_FAIL, 1);
        return -EINVAL;
    }

    u32 nunits = (u32)rp->num_iounits;
    u32 nmsc = early_msc_count(rp);
    // Zeroed memory matters here: the undo path tells allocated pieces from absent ones by null
    // pointers.
    struct zio *z = (struct zio *)kzalloc(sizeof(*z), GFP_KERNEL);
    if (!z)
        goto nomem;
    z->nio.iou = (struct iounit *)nemi_alloc_vmkp(iou_bytes(nunits));
    if (!z->nio.iou)
        goto undo;
    if (rp->num_bufs > 0) {
        z->nio.iodesc = (struct iodesc *)kcalloc((size_t)rp->num_bufs, sizeof(struct iodesc), GFP_KERNEL);
        if (!z->nio.iodesc)
            goto undo;
    }
    if (rp->priv_sz > 0) {
        z->nio.priv = kzalloc((size_t)rp->priv_sz, GFP_KERNEL);
        if (!z->nio.priv)
            goto undo;
    }
    {
        struct msc_req **reqs = (struct msc_req **)kcalloc(nmsc, sizeof(*reqs), GFP_KERNEL);
        if (!reqs)
            goto undo;
        z->msc_storage.a.arr = reqs;
        for (u32 i = 0; i < nmsc; i++) {
            reqs[i] = (struct msc_req *)kzalloc(sizeof(struct msc_req), GFP_KERNEL);
            if (!reqs[i])
                goto undo;
        }
    }

    z->zone = zone;
    // A null pool marks the request as an early one, which ndm_put_early_io checks before it
    // frees.
    z->pool = nullptr;
    z->in_use = 0;
    // The operation in rp only sizes the request. The nio starts with a value outside the valid
    // range, so the submitter has to set op itself.
    z->nio.op = NIO_OP_MAX;
    z->nio.end_io_data = 0;
    z->nio.flags = 0;
    z->nio.cnt = 0;
    z->nio.end_io = nullptr;
    z->nio.status = 0;
    z->nio.wlc_type = -1;
    z->msc_storage.a.cnt = nmsc;
    z->msc_used = 0;
    // One past the last queue, so default_end_io can tell a request that was not armed.
    z->sync_io_waitq_idx = NDM_SYNC_WAITQS;
    z->sync_status = 0;
    z->priv_word = 0;
    z->max_iounits = nunits;
    z->max_iodescs = (u32)rp->num_bufs;
    z->max_msc_reqs = nmsc;
    mp_ctr_grp_add(zone->io_ctrs, NDM_IOCTR_EARLY_ALLOC, 1);
    *out = &z->nio;
    return 0;

undo:
    early_free_pieces(z, nunits, nmsc);
nomem:
    PXM_ERR(zone->ctrl, "The Early-IO allocation request failed with memory allocation failure.");
    mp_ctr_grp_add(zone->io_ctrs, NDM_IOCTR_EARLY_FAIL, 1);
    return -ENOMEM;
}

void ndm_put_early_io(struct nio *io)
{
    struct zio *z = nio_to_zio(io);
    if (z->pool)
        sch_freeze_card(z->zone, " the IO request freed through ndm_put_early_io() did not come from a IO pool");
    // Read now because z is gone by the time the counter is updated.
    struct ndm_zone *zone = z->zone;
    early_free_pieces(z, z->max_iounits, z->msc_storage.a.cnt);
    mp_ctr_grp_add(zone->io_ctrs, NDM_IOCTR_EARLY_FREE, 1);
}

// The int argument is ignored. The waiter returns sync_status, which must therefore be set before
// this callback runs.
void default_end_io(struct nio *io, int)
{
    struct zio *z = nio_to_zio(io);
    u32 idx = z->sync_io_waitq_idx;
    if (idx >= NDM_SYNC_WAITQS)
        sch_freeze_card(z->zone, "sync_io_waitq_idx %u invalid. zio=0x%p, op=%d, wlc_type=%d", idx, (void *)z,
                        (int)io->op, io->wlc_type);
    /* Once end_io reads null the submitter may return and free the request:
     * nothing of it is touched after the exchange. */
    wait_queue_head_t *wq = &z->zone->dev->sync_waitq[idx];
    std::atomic_ref<nio_end_io_t>(io->end_io).exchange(nullptr);
    wake_up(wq);
}

// Returns false when the caller brought its own end_io; that request is not to be waited for here.
// Call it before submission, or completion could find no callback.
bool sch_sync_io_arm(struct ndm_dev *dev, struct zio *z)
{
    if (z->nio.end_io)
        return false;
    z->nio.end_io = default_end_io;
    /* Not atomic: submitters that share a queue each recheck their own end_io. */
    z->sync_io_waitq_idx = dev->sync_waitq_ctr % NDM_SYNC_WAITQS;
    dev->sync_waitq_ctr++;
    return true;
}

// Removes just the callback that arming installed. A caller's own end_io, or one already cleared
// by completion, is left as it is.
void sch_sync_io_disarm(struct zio *z)
{
    if (z->nio.end_io == default_end_io)
        z->nio.end_io = nullptr;
}

static bool sync_io_done(struct zio *z)
{
    // The acquire load pairs with the exchange in default_end_io, so a waiter that sees null also
    // sees the sync_status written before it.
    return !std::atomic_ref<nio_end_io_t>(z->nio.end_io).load(std::memory_order_acquire);
}

// Returns sync_status once the request has ended, or -EIO if the card froze first, in which case
// end_io may still be set.
int sch_sync_io_wait(struct ndm_dev *dev, struct zio *z)
{
    wait_queue_head_t *wq = &dev->sync_waitq[z->sync_io_waitq_idx];
    /* Non-exclusive: one wake-up reaches every submitter of a shared queue.
     * A frozen card's parked threads never end the request, and a freeze
     * may only set the flag, so the wait looks at it now and then; a
     * signal does not end it. */
    while (!sync_io_done(z)) {
        if (ndm_dev_frozen(dev))
            return -EIO;
        wait_event_timeout(*wq, sync_io_done(z) || ndm_dev_frozen(dev), HZ / 10);
    }
    return z->sync_status;
}

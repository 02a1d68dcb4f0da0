/*
 * Checks the units of an I/O request, translates a byte offset into its place on the card, and
 * runs the per-zone pools of DPP buffers mapped for PCI. Bad skip masks are reported to the caller
 * as errors, while descriptor overruns and misuse of a pool freeze the card. Each pool keeps its
 * free buffers in a queue guarded by the pool's lock. A take removes buffers and raises their
 * reference counts, and a return queues a buffer again when its last reference is dropped. A pool
 * must have all its buffers back before it is freed.
 */
#include "ndm/iocheck.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/printk.h"
#include "kplat/sched.h"
#include "ndm/pci_map.h"
#include "sch/core/sch_freeze.h"

/* ---- unit checks ---------------------------------------------------------- */

static bool skip_mask_valid(const struct ndm_zone *zone, u8 m)
{
    // Slices are skipped in pairs: bits 0 and 1, 2 and 3 and so on must be equal, and fewer than 1
    // << du_slice_shift bits may be set. With a shift of 2, 0x0c passes, 0x06 fails because it
    // splits two pairs, and 0x0f fails because it has four bits.
    u8 limit = (u8)(1u << zone->du_slice_shift);
    return m && ((m >> 1) & 0x55) == (m & 0x55) && __builtin_popcount(m) < limit;
}

// A single-plane unit is judged by mask 0 alone, and only while ndm_zone_esr_on holds. A
// double-plane unit may leave one of its masks zero, but not both.
int validate_iounit_skip_slice_mask(struct ndm_zone *zone, struct iounit *iou)
{
    u8 m0 = iou->skip_slice_mask[0], m1 = iou->skip_slice_mask[1];
    bool single = !(iou->flags & IOU_FLAG_DOUBLE_PLANE);

    if (single || m0) {
        if (ndm_zone_esr_on(zone) && !skip_mask_valid(zone, m0)) {
            PXM_ERR(zone->ctrl, "IOUnit skip slice mask is not even(iou_skip_slice_mask=0x%x) for plane %d.", m0, 0);
            return -EINVAL;
        }
        if (single)
            return 0;
    }
    if (!m1) {
        if (m0)
            return 0;
        PXM_ERR(zone->ctrl, "IOUnit skip slice masks of boththe planes are zero which is invalid. ");
        return -EINVAL;
    }
    if (!skip_mask_valid(zone, m1)) {
        PXM_ERR(zone->ctrl, "IOUnit skip slice mask is not even(iou_skip_slice_mask=0x%x) for plane %d.", m1, 1);
        return -EINVAL;
    }
    return 0;
}

// Walks the iodescs until their lengths cover the unit: a length of 10000 with pieces of 4096,
// 4096 and 1808 uses three. The counter is compared with the limit of the whole request, so the
// caller carries it from unit to unit. It also bounds the walk if iodescs have length zero.
void validate_iodescs(struct zio *zio, struct iounit *iou, u32 *iodescs_used)
{
    struct nio *nio = &zio->nio;
    struct iodesc *iod = iou->iodesc;
    s64 left = iou->len;

    for (; left > 0; iod++) {
        /* Counted before the iodesc is read: one past the request's own
         * array may not be there at all. */
        if (++*iodescs_used > zio->max_iodescs) {
            printk("num_iodescs used is more than what was allocated in ZIO. allocated %d used %d early_io %d op %d, "
                   "pool %s\n",
                   (int)zio->max_iodescs, (int)*iodescs_used, zio->pool ? 0 : 1, (int)nio->op,
                   zio->pool ? zio->pool->name : "early-io");
            // This path sleeps for three seconds, so the function needs a context that may sleep.
            ssleep(3);
            sch_freeze_card(zio->zone, "iodescs overflow in zio");
        }
        if (iou->flags & IOU_FLAG_PCI_MAPPED) {
            const struct dmadesc *d;
            // The unit's own mapping wins if both flags are set. With neither flag, the first
            // mapping of the request covers all its iodescs.
            if (nio->flags & NIO_FLAG_IOU_DMABUF)
                d = iou->dmadesc;
            else if (nio->flags & NIO_FLAG_IODESC_DMADESC)
                d = nio->dmadesc[iod->dmadesc_id];
            else
                d = nio->dmadesc[0];
            // The end is exclusive: for a mapping at 0x1000 of length 0x1000, a piece at 0x1800
            // may be 0x800 long but not 0x801.
            u64 start = iod->addr, end = iod->addr + (s64)iod->len;
            if (start < d->dmaaddr || end > d->dmaaddr + d->len)
                sch_freeze_card(zio->zone,
                                "Invalid dma_address for pci mapped buffer in iounit.iou-flags 0x%x, "
                                "mapped-pci-start-addr 0x%llx,mapped-pci-end-addr 0x%llx, "
                                "iodesc-buf-addr 0x%llx,iodesc-buf-end-addr 0x%llx",
                                iou->flags, (unsigned long long)d->dmaaddr,
                                (unsigned long long)(d->dmaaddr + d->len), (unsigned long long)start,
                                (unsigned long long)end);
        }
        left -= iod->len;
    }
}

void ndm_get_offset_info(struct ndm_zone *zone, u64 offset, u32 du, u32 slice[2], u32 chan[2], u32 *slot,
                         u32 *col_a, u32 *col_b)
{
    u64 r = zone->rd_blk_sz;
    // With rd_blk_sz 16384 and 4 columns a column is 4096 bytes, so offset 20480 leaves 4096
    // within its block and falls in column 1. rd_blk_sz must be at least ncols, or the divisor
    // becomes zero.
    u32 col = (u32)((offset % r) / (r / zone->ncols));
    const struct ndm_col_map *cm = &zone->dus[du].cols[col];
    const struct ndm_dev *dev = zone->dev;

    *slot = cm->mslice;
    *col_a = cm->slice;
    *col_b = cm->chan;
    for (int p = 0; p < 2; p++) {
        chan[p] = dev->slot_chans[cm->mslice][p];
        // Channels are numbered across slices: with 4 channels per slice, channel 9 is on slice 2.
        slice[p] = chan[p] / dev->chans_per_slice;
    }
}

/* ---- DPP buffer pools ------------------------------------------------------ */

static s64 dpp_queued(const struct ndm_dpp_pool *p)
{
    return (s64)(p->freeq.prod - p->freeq.cons);
}

// The result is null for a valid id whose pool is not allocated; the callers decide whether that
// is an error.
static struct ndm_dpp_pool *dpp_pool_of(struct ndm_zone *zone, s32 pool_id)
{
    if ((u32)pool_id >= NDM_DPP_POOLS)
        sch_freeze_card(zone, "Invalid DPP buffer pool Id %d", pool_id);
    return zone->dpp_pools[pool_id];
}

// Releases entries n - 1 down to 0, so passing the index of a failed mapping undoes just the ones
// before it.
static void dpp_unmap_all(struct ndm_zone *zone, struct dppbuf_desc *bufs, s32 n)
{
    while (n--)
        ndm_free_pci_unmap(zone, zone->wr_data_sz, &bufs[n].d);
}

// The pool is built in full before it is stored in the zone, so a failure leaves the slot null and
// the call can be repeated. A non-zero wait makes takers sleep for buffers instead of failing.
int ndm_allocate_dppbuf_pool(struct ndm_zone *zone, const char *name, s32 count, s32 pool_id, u32 wait)
{
    if (dpp_pool_of(zone, pool_id))
        sch_freeze_card(zone, "DPP buffer allocation repeated(pool_id=%d)", pool_id);

    struct ndm_dpp_pool *p = (struct ndm_dpp_pool *)kzalloc(sizeof(*p), GFP_KERNEL);
    // A failed pool allocation also leaves bufs null, so one test covers both, and kfree accepts a
    // null p.
    struct dppbuf_desc *bufs = p ? (struct dppbuf_desc *)kcalloc((size_t)count, sizeof(*bufs), GFP_KERNEL) : nullptr;
    if (!bufs) {
        PXM_ERR(zone->ctrl, "Failed to allocate DPP buffer pool for pool id %d", pool_id);
        kfree(p);
        return -ENOMEM;
    }
    int rc = spscq_init(&p->freeq, count);
    if (rc) {
        PXM_ERR(zone->ctrl, "Failed to initialize DPP buf queue for pool id %d", pool_id);
        kfree(bufs);
        kfree(p);
        return rc;
    }
    for (s32 i = 0; i < count; i++) {
        rc = ndm_alloc_pci_map(zone, zone->wr_data_sz, &bufs[i].d);
        if (rc) {
            dpp_unmap_all(zone, bufs, i);
            PXM_ERR(zone->ctrl, "Failed to allocate DPP buffer DMADESC pool for pool id %d", pool_id);
            spscq_cleanup(&p->freeq);
            kfree(bufs);
            kfree(p);
            return rc;
        }
    }
    for (s32 i = 0; i < count; i++) {
        bufs[i].refcnt.store(0);
        bufs[i].index = (u32)i;
        bufs[i].pool_id = (u32)pool_id;
        rc = spscq_put(&p->freeq, &bufs[i]);
        if (rc) {
            PXM_ERR(zone->ctrl, "Failed to enqueue entry into DPP buf queue for pool id %d(err=%d)", pool_id, rc);
            // All buffers are mapped by this point, so the undo covers count of them, not just
            // those queued so far.
            dpp_unmap_all(zone, bufs, count);
            spscq_cleanup(&p->freeq);
            kfree(bufs);
            kfree(p);
            return -ENOMEM;
        }
    }
    strncpy(p->name, name, DPP_POOL_NAME_LEN);
    p->bufs = bufs;
    p->count = count;
    p->allocated = 1;
    p->wait = wait;
    spin_lock_init(&p->lock);
    init_waitqueue_head(&p->wq);
    zone->dpp_pools[pool_id] = p;
    return 0;
}

// Takes no lock, so takers and returners must have finished. One buffer still out, say 63 queued
// of 64, freezes the card.
void ndm_free_dppbuf_pool(struct ndm_zone *zone, s32 pool_id)
{
    struct ndm_dpp_pool *p = dpp_pool_of(zone, pool_id);
    if (!p)
        sch_freeze_card(zone, "DPP buffer free repeated(pool_id=%d)", pool_id);
    s64 avail = dpp_queued(p);
    if (avail != p->count)
        sch_freeze_card(zone, "All DPP buffers not freed for pool %s, DPP buf exp=%d, avail=%d", p->name, p->count,
                        (int)avail);
    dpp_unmap_all(zone, p->bufs, p->count);
    kfree(p->bufs);
    p->allocated = 0;
    spscq_cleanup(&p->freeq);
    zone->dpp_pools[pool_id] = nullptr;
    kfree(p);
}

// Takes the lock itself because the wait macros evaluate it without the lock. The answer may be
// stale once it returns, so the taker counts again under the lock.
static bool dpp_has(struct ndm_dpp_pool *p, s32 n)
{
    spin_lock(&p->lock);
    bool ok = dpp_queued(p) >= n;
    spin_unlock(&p->lock);
    return ok;
}

// All or nothing: no buffer is taken until n are queued at once. A pool that does not wait returns
// -ENOMEM and counts one failure however many were asked for.
int ndm_get_multiple_dma_buffer(struct ndm_zone *zone, struct dppbuf_desc **out, s32 pool_id, s32 n)
{
    struct ndm_dpp_pool *p = dpp_pool_of(zone, pool_id);
    if (!p)
        return -EINVAL;
    /* A waiting take of more than the pool holds would sleep for ever. */
    if (p->wait && (n < 1 || n > p->count))
        return -EINVAL;

    bool waited = false;
    spin_lock(&p->lock);
    while (dpp_queued(p) < n) {
        if (!p->wait) {
            PXM_ERR(zone->ctrl, "DMA buffer pool out of memory(pool_id=%d, num_bufs=%d)", pool_id, n);
            p->alloc_fails++;
            spin_unlock(&p->lock);
            return -ENOMEM;
        }
        // Returning a buffer needs this lock, so sleeping with it held would block the very return
        // being waited for.
        spin_unlock(&p->lock);
        // A pending signal would end each interruptible wait at once and turn the loop into a
        // spin, so after a signal the wait continues in a form that signals do not end.
        if (wait_event_interruptible_exclusive(p->wq, dpp_has(p, n)))
            wait_event_exclusive_timeout(p->wq, dpp_has(p, n), MAX_SCHEDULE_TIMEOUT);
        spin_lock(&p->lock);
        waited = true;
    }
    for (s32 i = 0; i < n; i++) {
        struct dppbuf_desc *b = (struct dppbuf_desc *)spscq_get(&p->freeq);
        // The count was checked under the same lock, so a null here means the queue contradicts
        // its own count.
        if (!b) {
            spin_unlock(&p->lock);
            sch_freeze_card(zone, "Unexpected NULL from dequeue from dmabuf queue(pool_id=%d, num_bufs=%d)\n",
                            pool_id, n);
        }
        b->refcnt.fetch_add(1);
        out[i] = b;
        p->allocs++;
        // Counts buffers, not calls: a take of 3 that had to sleep adds 3.
        if (waited)
            p->waited_allocs++;
    }
    spin_unlock(&p->lock);
    return 0;
}

int ndm_get_dma_buffer(struct ndm_zone *zone, struct dppbuf_desc **out, s32 pool_id)
{
    return ndm_get_multiple_dma_buffer(zone, out, pool_id, 1);
}

// Drops one reference per entry. A buffer with count 2 goes to 1 and stays out; the next return
// takes it to 0 and queues it.
void ndm_free_multiple_dma_buffer(struct ndm_zone *zone, struct dppbuf_desc **bufs, s32 pool_id, s32 n)
{
    struct ndm_dpp_pool *p = dpp_pool_of(zone, pool_id);
    if (!p)
        return;
    int back = 0;
    spin_lock(&p->lock);
    for (s32 i = 0; i < n; i++) {
        struct dppbuf_desc *b = bufs[i];
        u32 c = b->refcnt.load();
        /* A count already at zero is a repeated return: nothing to undo. */
        while (c && !b->refcnt.compare_exchange_weak(c, c - 1))
            ;
        // A failed exchange reloads c, so after the loop c is the count just before this drop, and
        // 1 marks the last holder.
        if (c == 1 && !spscq_put(&p->freeq, b))
            back++;
    }
    // Only buffers that went back to the queue count as frees, not dropped references.
    p->frees += back;
    spin_unlock(&p->lock);
    /* Every waiter rechecks: one waking for more than came back would go
     * back to sleep and strand a smaller taker behind it. */
    if (p->wait && back)
        wake_up_all(&p->wq);
}

void ndm_free_dma_buffer(struct ndm_zone *zone, struct dppbuf_desc *buf, s32 pool_id)
{
    ndm_free_multiple_dma_buffer(zone, &buf, pool_id, 1);
}

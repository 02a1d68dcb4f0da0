/* The recovery of a DU column that went bad: the second generation's form,
 * kept apart so that another can take its place. */
#include "ftl/src/badsch/btu_badsch.h"

#include <atomic>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/core/btu_wg.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "kplat/sched.h"
#include "kplat/time.h"

// Takes a pool out of service when one of its columns goes bad, moves the data off and later puts
// the pool back or retires it. btu_process_bad_sch checks the report and picks the path by the
// column's bit in lmask: new_column records it, stops writes and makes the first walk over the
// segments, while repeated walks again or closes the recovery. The pool's bit in badsc_du stays
// set while data is being moved, and done_mask ends the handling of a column.
#define INUSE_SPIN_US 200

static int bits(u32 m) { return __builtin_popcount(m); }

static bool in_mask(struct btu_device *dev, const u64 *m, u32 du)
{
    spin_lock(&dev->aseg_lock);
    const bool r = btu_m128_test(m, du);
    spin_unlock(&dev->aseg_lock);
    return r;
}

static void mask_set(struct btu_device *dev, u64 *m, u32 du, bool on)
{
    // The masks are arrays of 64-bit words changed under aseg_lock; DU 70 is bit 6 of word 1.
    spin_lock(&dev->aseg_lock);
    if (on)
        btu_m128_set(m, du);
    else
        m[du >> 6] &= ~(1ull << (du & 63));
    spin_unlock(&dev->aseg_lock);
}

/* Delayed writes still open on the pool must land before its active
 * segments close; the commits were forced, so the bit clears soon. */
static void wait_inuse_clear(struct btu_device *dev, u32 du, u32 mask)
{
    struct btu_badsch_pool *bp = &dev->badsch->pool[du];
    bp->wait_cnt.store(0);
    // Polls for up to 200 rounds of 1 us first, so a short wait costs no sleep; wait_cnt counts
    // the 1 ms sleeps alone. The second loop has no time limit.
    for (u32 us = 0; us < INUSE_SPIN_US && in_mask(dev, dev->du_mask[BTU_DUM_INUSE], du); us++) {
        cpu_relax();
        udelay(1);
    }
    while (in_mask(dev, dev->du_mask[BTU_DUM_INUSE], du)) {
        msleep(1);
        bp->wait_cnt.fetch_add(1);
    }
    if (const u64 n = bp->wait_cnt.load())
        PXM_INFO(dev->ctrl, "Waited for %llu iterations for inuse-bit to clear on DU %u, mask %x\n",
                 (unsigned long long)n, du, mask);
}

/* Segments that still hold data in a column of the pool's lmask. */
static int seg_walk(struct btu_device *dev, u32 du, bool fresh)
{
    const struct btu_pool *p = fseg_pool(dev, du);
    const u32 lmask = dev->badsch->pool[du].lmask, ebs = dev->seg_size / dev->eb_size;
    bool meta = false;
    for (u32 s = p->first_seg; s <= p->last_seg; s++) {
        struct btu_segh *seg = fseg_seg(dev, s);
        bool cand = false;
        for (u32 e = 0; e < ebs && !cand; e++) {
            const u16 m = btu_badsch_eb_mask(dev, (u64)s * dev->seg_size + (u64)e * dev->eb_size);
            // One such erase block makes the segment a candidate. With lmask 0x4, a block with m 0
            // qualifies, while one with m 0x4 is marked already; a block with more than two lanes
            // bad after pairing is passed over.
            cand = bits(btu_pair_mask(m)) <= 2 && (m & lmask) != lmask;
        }
        if (!cand)
            continue;
        spin_lock(&seg->lock);
        const u32 t = seg->sf_seg_type;
        spin_unlock(&seg->lock);
        // Metadata is handled on the first walk alone; the flag gathers it so that one collapse
        // after the loop serves the whole pool.
        if (fresh) {
            if (t & SEG_TYPE_META) {
                meta = true;
            } else if (t & SEG_TYPE_RMAPL0) {
                btu_rmap_l0_retention_reloc(dev, seg);
                meta = true;
            } else if (t & SEG_TYPE_RMAPL1) {
                btu_rmap_l1_retention_reloc(dev, seg);
                meta = true;
            }
        }
        const u32 k = seg_type_kind(t);
        if (k != SEG_TYPE_PASSIVE && k != SEG_TYPE_USB_PASSIVE)
            continue;
        spin_lock(&seg->lock);
        // Tested and set under one hold of the lock, so that a segment is not queued twice; one
        // with allocation references is left for a later walk.
        const bool take = !seg->alloc_ref && !(seg->aflag & SEG_AFLAG_RELOC_QUEUED);
        if (take)
            seg->aflag |= SEG_AFLAG_RELOC_QUEUED;
        spin_unlock(&seg->lock);
        if (!take)
            continue;
        if (!btu_relocate_seg(dev, seg)) {
            dev->badsch->reloc_segs.fetch_add(1);
        } else {
            /* A later report walks it again. */
            spin_lock(&seg->lock);
            seg->aflag &= ~SEG_AFLAG_RELOC_QUEUED;
            spin_unlock(&seg->lock);
        }
    }
    if (meta)
        btu_initiate_metalog_collapse(dev, 1, 2);
    return 0;
}

static int new_column(struct btu_device *dev, u32 du, u32 mask, u32 process)
{
    struct btu_badsch *b = dev->badsch;
    struct btu_badsch_pool *bp = &b->pool[du];
    // While read-only nothing is recorded, so the next report of this column comes here again.
    if (qftl_is_ro(dev))
        return 0;
    const int nrc = ndm_notify_du_bad(dev->zone, du, mask);
    PXM_ASSERT(!nrc);
    dev->du[du].flags |= NDM_DU_DEGRADED;
    /* The pair is treated as bad already; the lanes marked bad from the
     * missing mask stay those of its first column. */
    if (bp->lmask & btu_pair_mask(mask) & ~mask)
        return 0;
    dev->du[du].missing_mask |= (u16)mask;

    spin_lock(&dev->aseg_lock);
    // The old mask tells a first failure from a further one, so the pool enters num_bad_pools once
    // however many columns follow.
    const u32 before = bp->lmask;
    bp->lmask |= mask;
    spin_unlock(&dev->aseg_lock);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!before)
        b->num_bad_pools.fetch_add(1);
    u64 *unusable = dev->aseg->badsc_du;

    // Nothing left to move: the column is done at once, and repeated returns early for it. The
    // pool is barred here only if the bad lanes, taken in pairs, number more than 2.
    if (all_segs_marked_bad(dev, du, mask, nullptr, nullptr)) {
        bp->done_mask |= mask;
        if (bits(btu_pair_mask(bp->lmask)) > 2)
            mask_set(dev, unusable, du, true);
        return 0;
    }
    PXM_INFO(dev->ctrl, "SN %s: INFO. Flash die (DU %u, lmask 0x%x) marked bad. Starting recovery\n", dev->serial, du,
             bp->lmask);
    if (before)
        PXM_ERR(dev->ctrl, "SN %s: CRITICAL. Device %s (DU %u) encountered multi die failure\n", dev->serial,
                dev->name, du);
    mask_set(dev, unusable, du, true);
    // Set just while free segments are marked and active ones closed. It is cleared before r is
    // looked at, so a failure does not leave it behind.
    mask_set(dev, dev->du_mask[BTU_DUM_MB], du, true);
    const int r = btu_mark_dirty_free_segs_from_pool(dev, du);
    if (process) {
        btu_wg_force_commit(dev, du, dev->wg_mask[du]);
        wait_inuse_clear(dev, du, mask);
        pool_deactivate_and_mark_passive(dev, du, 3);
    }
    mask_set(dev, dev->du_mask[BTU_DUM_MB], du, false);
    if (r)
        return r;
    return seg_walk(dev, du, true);
}

static int repeated(struct btu_device *dev, u32 du, u32 mask)
{
    struct btu_badsch_pool *bp = &dev->badsch->pool[du];
    struct btu_pool *p = fseg_pool(dev, du);
    u64 *unusable = dev->aseg->badsc_du;
    if ((bp->done_mask & mask) || !in_mask(dev, unusable, du) || p->unusable)
        return 0;
    u32 rec = 0, unrec = 0;
    // Data is still to be moved: this walk takes just segments without the queued flag, such as
    // those whose queuing failed before.
    if (!all_segs_marked_bad(dev, du, mask, &rec, &unrec))
        return seg_walk(dev, du, false);
    const u32 w = btu_pair_mask(bp->lmask);
    PXM_ASSERT(w);
    if (bits(w) > 2) {
        PXM_INFO(dev->ctrl, "DU %u marked unusable\n", du);
        p->unusable = 1;
    } else {
        // Two bad lanes at most after pairing, so the pool may serve again. The flags are cleared
        // so that a further bad column can queue these segments anew.
        for (u32 s = p->first_seg; s <= p->last_seg; s++) {
            struct btu_segh *seg = fseg_seg(dev, s);
            spin_lock(&seg->lock);
            seg->aflag &= ~SEG_AFLAG_RELOC_QUEUED;
            spin_unlock(&seg->lock);
        }
        mask_set(dev, unusable, du, false);
    }
    bp->done_mask |= mask;
    PXM_INFO(dev->ctrl,
             "SN %s: INFO. Recovery from bad flash die (DU %u, lmask 0x%x) completed (recov=%u, unrecov=%u)\n",
             dev->serial, du, bp->lmask, rec, unrec);
    return 0;
}

int btu_process_bad_sch(struct btu_device *dev, u32 du, u32 mask, u32 process)
{
    if (bits(mask) > 1) {
        PXM_ERR(dev->ctrl, "bad mask %u %x\n", du, mask);
        PXM_ASSERT(0);
    }
    /* Outside input (the scheduler's callback, a test word): a report that
     * names no column or no pool of this instance changes nothing. */
    if (!mask || !dev->badsch || !dev->aseg || !dev->acct || du >= dev->acct->npools)
        return -EINVAL;
    // With lmask 0, a report of mask 0x4 goes to new_column, which sets the bit; the next report
    // of 0x4 goes to repeated.
    if (dev->badsch->pool[du].lmask & mask)
        return repeated(dev, du, mask);
    return new_column(dev, du, mask, process);
}

/* The erase thread: the one place where pool segments are erased. It picks
 * a pool with dirty segments, erases the lowest-erase-count one, and hands
 * it back to a free tree once its new header is on flash. */
#include <cstdio>

#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/pool/btu_rdwl.h"
#include "ftl/src/super/btu_super.h"
#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_wg.h"
#include "kplat/sched.h"
#include "kplat/time.h"

#define FSEG_ETH_NAME_LEN 16

// Gives the number of free segments at which a stopping erase thread may leave dirty ones behind.
// It is the room for the map nodes and the L4 part in whole segments, plus the reserved ones, but
// at least 32 per pool, which makes 2048 with 64 pools.
u32 btu_fseg_shutdown_min(struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    u32 na = 0, nb = 0;
    btu_trans_max_nodes(dev, &na, &nb);
    u64 s = ((u64)na + nb) * btu_trans_node_size(dev);
    if (dev->feature_word & 0xc0)
        s *= 2;
    s += btu_trans_get_l4size(dev);
    u32 sparse = 0, version = 0;
    btu_super_get_cur_version(dev, &sparse, &version);
    // This doubling takes in the L4 size as well, the one above only the nodes: nodes of 100 and
    // an L4 of 10 give 210 and then 420 when both apply.
    if (version >= 139)
        s *= 2;
    const u64 m = (u64)dev->map_rsrvd + dev->l1_rsrvd + s / dev->seg_size, floor = 32ull * a->npools;
    return (u32)(m > floor ? m : floor);
}

void btu_fseg_rdwl_update_thr(struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    for (u32 p = 0; p < a->npools; p++)
        btu_rdwl_update_thr(dev, p, a->pools[p].max_ec);
    // Set after the loop, so that the erase path starts calling the btu_rdwl functions only when
    // each pool has its threshold.
    a->rdwl_ready = 1;
}

void fseg_delayed_add(struct btu_device *dev, u32 segno)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    // A zero slot marks the end of the list for delayed_seg_flush, so segment 0 must not be added,
    // and the slot to be filled must have been cleared.
    PXM_ASSERT(a->delayed_cnt < a->npools * FSEG_DELAYED_PER_POOL && !a->delayed[a->delayed_cnt]);
    a->delayed[a->delayed_cnt++] = segno;
}

/* The write wear-levelling check of a pool that just got a free segment:
 * a passive data segment far below the pool's erase count, not written
 * recently, is moved so that its erase blocks come back into use. */
static void fseg_wrwl_check(struct btu_device *dev, struct btu_pool *p)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    btu_wl_lock_pool(p);
    u64 sum = 0;
    u32 cnt = 0;
    struct btu_segh *cand = nullptr;
    // The walk runs upward from the lowest erase count and stops at the first segment within the
    // window: with max_ec 1000 and ec_window 200, only counts below 800 are looked at.
    for (struct btu_segh *g = btu_wl_next_used_seg(p, nullptr); g && p->max_ec - g->sf_erase_count > a->ec_window;
         g = btu_wl_next_used_seg(p, g)) {
        if (g->sf_seg_type != SEG_TYPE_PASSIVE)
            continue;
        sum += g->sf_erase_count;
        cnt++;
        // A segment whose sequence lies within seq_window of the pool's counts as a miss and is
        // passed over. The first one that is older, or has no sequence, becomes the candidate, and
        // so the least erased of those.
        if (g->aseq && p->alloc_seq && p->alloc_seq - g->aseq <= a->seq_window)
            p->wl_misses++;
        else if (!cand)
            cand = g;
    }
    // The average covers the misses too, and a candidate has already been counted, so cnt is not
    // zero here. With ec_window 200 and a candidate at 500 the average must reach 526.
    if (cand && !(dev->feature_word & 0x2) && sum / cnt > (u64)cand->sf_erase_count + a->ec_window / 8) {
        const u32 eb = (u32)((u64)cand->sf_no * dev->seg_size / dev->eb_size);
        if (!add_wl_work(dev->bbh_ctx, eb, 2)) {
            p->wl_hits++;
            p->wl_last = cand->sf_no;
        }
    }
    btu_wl_unlock_pool(p);
}

// Moves the delayed segments into the free trees, where allocators can take them. Call it only
// when their headers have left the pending list; an earlier hand-out could leave old headers on
// flash for segments already in use.
void delayed_seg_flush(struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    for (u32 i = 0; i < a->delayed_cnt && a->delayed[i]; i++) {
        struct btu_segh *seg = fseg_seg(dev, a->delayed[i]);
        struct btu_pool *p = fseg_pool(dev, seg->sf_no / a->segs_per_pool);
        spin_lock(&seg->lock);
        seg->state &= ~SEG_ST_CLR_FREE1;
        spin_unlock(&seg->lock);
        spin_lock(&seg->lock);
        seg->state &= ~SEG_ST_CLR_FREE2;
        spin_unlock(&seg->lock);
        // The pool may have entered the MB mask since the erase; a segment that still needs
        // marking goes back to the dirty side and does not raise the free count.
        if (btu_m128_test(dev->du_mask[BTU_DUM_MB], p->number) && fseg_mb_seg_to_bad_du(dev, p, seg)) {
            process_bad_du_seg(dev, seg);
            a->bad_du_erased++;
            continue;
        }
        PXM_ASSERT(seg->sf_seg_type == SEG_TYPE_FREE);
        const int rc = btu_wl_mark_free(dev, p, seg);
        if (rc) {
            PXM_ERR(dev->ctrl, "Could not add segment %d to free list %d", (int)seg->sf_no, rc);
            PXM_ASSERT(0);
        }
        // Raised only after the tree insert, so a woken waiter finds the segment that the count
        // promises.
        a->free.fetch_add(1);
        wake_up_all(&a->free_wq);
        if (btu_alt_alloc_failed(dev, p->number) && !mt_repair_owns_pool(dev, p->number))
            btu_allocate_alt_wb(dev, p->number, 1, 1);
        fseg_wrwl_check(dev, p);
    }
    for (u32 i = 0; i < a->delayed_cnt; i++)
        a->delayed[i] = 0;
    a->delayed_cnt = 0;
}

// Completion of an erase, kept to listing the request and waking the thread. The results are
// judged later in seg_erase_complete_one from each unit's own status, which is why status goes
// unread.
void seg_erase_callback(struct nio *rq, int status)
{
    (void)status;
    struct fseg_erq *q = (struct fseg_erq *)rq->priv;
    struct btu_device *dev = q->dev;
    struct btu_seg_acct *a = fseg_acct(dev);
    /* Once listed the request is the erase thread's, which may take it
     * back at once; and once the in-flight count reaches zero the thread
     * may end and the accounting go: the count drops last. */
    const bool unstable = q->unstable != 0;
    const u32 pool = q->pool;
    spin_lock(&a->lock);
    q->next = a->comp_list;
    a->comp_list = rq;
    spin_unlock(&a->lock);
    if (unstable) {
        const u64 *g = dev->wrg_mask[pool][0];
        spin_lock(&dev->aseg_lock);
        if (g[0] | g[1]) {
            a->erase_pending[0] &= ~g[0];
            a->erase_pending[1] &= ~g[1];
        } else {
            a->erase_pending[pool >> 6] &= ~(1ull << (pool & 63));
        }
        spin_unlock(&dev->aseg_lock);
    }
    // Raised after the request is listed, because er_pop asserts a non-empty list for each count
    // it is given.
    a->comp_cnt.fetch_add(1);
    wake_up(&a->eth_wq);
    PXM_ASSERT(a->inflight.fetch_sub(1) > 0);
}

static void erase_bit(struct btu_device *dev, u32 pool, bool set)
{
    spin_lock(&dev->aseg_lock);
    if (set)
        btu_m128_set(dev->du_mask[BTU_DUM_ERASE], pool);
    else
        dev->du_mask[BTU_DUM_ERASE][pool >> 6] &= ~(1ull << (pool & 63));
    spin_unlock(&dev->aseg_lock);
}

/* The pool's first write group; a pool alone until the groups are built. */
static void group_of(struct btu_device *dev, u32 pool, u64 g[2])
{
    g[0] = dev->wrg_mask[pool][0][0];
    g[1] = dev->wrg_mask[pool][0][1];
    // Pool 70 without a group becomes bit 6 of g[1].
    if (!(g[0] | g[1]))
        btu_m128_set(g, pool);
}

static bool group_has(struct btu_device *dev, const u64 g[2], u32 which)
{
    return (g[0] & dev->du_mask[which][0]) || (g[1] & dev->du_mask[which][1]);
}

/* Step 15: the slot and the pool are free again. */
static void fseg_release(struct btu_device *dev, struct btu_pool *p)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    a->free_slots++;
    spin_lock(&a->lock);
    p->erasing = 0;
    if (p->dirty)
        a->ee_pools++;
    const bool none = !a->ee_pools;
    spin_unlock(&a->lock);
    if (none)
        a->rr = (a->rr + 1) % a->npools;
}

// Gives a segment up without an erase: it leaves the total dirty count and is not put back in a
// tree. submit_seg_erase uses it for segments found wholly bad and for failures other than
// -EAGAIN.
static void fseg_abandon(struct btu_device *dev, struct btu_pool *p)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    erase_bit(dev, p->number, false);
    spin_lock(&a->lock);
    a->total_dirty--;
    spin_unlock(&a->lock);
    fseg_release(dev, p);
}

/* Commits of the open write buffers of the pools that share the erase's
 * write group, before a block whose last word line is not yet stable is
 * erased. 0, or the hook's error. */
static int fseg_force_commits(struct btu_device *dev, u32 pool, const u64 g1[2])
{
    const int rc = btu_wg_force_commit(dev, pool, g1);
    if (rc)
        PXM_INFO(dev->ctrl, "fseg: Force Commit for Pool %u failed with ret %d", pool, rc);
    return rc;
}

btu_fseg_unstable_fn btu_fseg_unstable_hook;

/* On flash type 5 the scheduler says whether the erase waits for a word
 * line to be stabilised (it flags the units itself). */
static int fseg_eb_unstable(struct btu_device *dev, struct nio *rq)
{
    if (btu_fseg_unstable_hook)
        return btu_fseg_unstable_hook(dev, rq);
    if (dev->flash_type != BTU_FLASH_TYPE_WLC)
        return 0;
    return ndm_is_eb_stable(dev->zone, rq, (dev->btu_state_flags & BTU_ST_DIRTY) ? 1 : 0) > 0;
}

/* Builds and submits the erase of seg; false when the loop must restart
 * without counting a submit. */
static bool submit_seg_erase(struct btu_device *dev, struct btu_pool *p, struct btu_segh *seg)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    // The pool has a single request, reused for each erase; p->erasing keeps a second erase of the
    // pool from starting while it is out.
    struct nio *rq = p->erase_rq;
    struct fseg_erq *q = (struct fseg_erq *)rq->priv;
    q->seg = seg;
    rq->cnt = 0;
    const u32 e = dev->seg_size / dev->eb_size;
    const u16 du_mask = dev->du[p->number].missing_mask;
    u32 bad = 0, unusable[2] = {}, marked = 0;
    bool whole = false, any_bad = false;
    for (u32 i = 0; i < e; i++) {
        const u64 off = (u64)seg->sf_no * dev->seg_size + (u64)i * dev->eb_size;
        struct ndm_bb_result res = {};
        const int r = ndm_block_is_bad(dev->zone, (s64)off, dev->eb_size, &res);
        PXM_ASSERT(r >= 0);
        const u16 m = r ? res.lane_mask : 0;
        bool is_bad = m != 0;
        // When the block's record shows none of the slices the whole pool lost, they are marked
        // now, with the DU's own mask if it has one.
        if (p->all_bad_mask && !(m & p->all_bad_mask)) {
            const int mr = ftl_mark_bad(dev, off, du_mask ? du_mask : p->all_bad_mask, 1);
            if (mr) {
                PXM_ERR(dev->ctrl, "Markbad failed at %llu ret %d", (unsigned long long)off, mr);
            } else {
                marked = 1;
                is_bad = true;
            }
        }
        /* Usability and the operation's mask are those found before a
         * marking. */
        const bool erase = !m || fseg_eb_erasable(dev, m);
        if (is_bad) {
            bad++;
            any_bad = true;
            // Counted per even and odd blocks as in scan_mark_bad: with e = 8, four unusable
            // blocks of one parity condemn the segment.
            if (!erase && ++unusable[i & 1] >= e / 2)
                whole = true;
        }
        // Units are packed, so after a skipped block unit i is no longer erase block i; the offset
        // tells which block it is.
        if (erase) {
            struct iounit *u = &rq->iou[rq->cnt++];
            u->offset = off;
            u->len = (s32)dev->eb_size;
            u->flags = 0;
            u->skip_slice_mask[0] = (u8)(m & 0xFF);
            u->skip_slice_mask[1] = 0;
            u->p0_status = u->p1_status = 0;
        }
    }
    spin_lock(&seg->lock);
    seg->bad_eb_count = bad;
    spin_unlock(&seg->lock);
    // No erase is issued for such a segment. It becomes bad here, leaves the pool's total and
    // gives back the slot and the pool through fseg_abandon.
    if (whole) {
        spin_lock(&seg->lock);
        seg->sf_seg_type = SEG_TYPE_BAD;
        seg->bad_eb_count = e;
        for (u32 i = 0; i < e; i++)
            fseg_set_nibble(seg, i, 3);
        seg->state &= ~SEG_ST_ERASING;
        spin_unlock(&seg->lock);
        if (btu_fseg_write_header(dev, seg, SEGH_W_QUEUE)) {
            PXM_ERR(dev->ctrl, "Failed to mark the segment %d as BAD", (int)seg->sf_no);
            btu_set_ro(dev, "Failed to write seg header %d\n", (int)seg->sf_no);
            wake_up_all(&a->free_wq);
        }
        p->total.fetch_sub(1);
        a->bad.fetch_add(1);
        a->bad_du_erased += marked;
        if (a->gc_started.load())
            check_gc_triggers(dev);
        fseg_abandon(dev, p);
        return false;
    }
    // Set or cleared each time, since the reused request keeps its flags from the pool's previous
    // erase.
    if (any_bad)
        rq->flags |= NIO_FLAG_RD_CONSOLIDATE;
    else
        rq->flags &= ~NIO_FLAG_RD_CONSOLIDATE;
    const int unstable = fseg_eb_unstable(dev, rq);
    // Raised before the submit, since the completion may run before ndm_submit_io returns and
    // asserts that the count was above zero.
    a->inflight.fetch_add(1);
    int rc = 0;
    q->unstable = (u32)unstable;
    if (unstable) {
        u64 g1[2];
        group_of(dev, p->number, g1);
        spin_lock(&dev->aseg_lock);
        a->erase_pending[0] |= g1[0];
        a->erase_pending[1] |= g1[1];
        spin_unlock(&dev->aseg_lock);
        if (!dev->cap6 && group_has(dev, g1, BTU_DUM_META))
            btu_initiate_metalog_collapse(dev, 1, 4);
        rc = fseg_force_commits(dev, p->number, g1);
        if (rc) {
            spin_lock(&dev->aseg_lock);
            a->erase_pending[0] &= ~g1[0];
            a->erase_pending[1] &= ~g1[1];
            spin_unlock(&dev->aseg_lock);
        }
    }
    if (!rc)
        rc = ndm_submit_io(rq, 0);
    if (!rc)
        return true;
    a->inflight.fetch_sub(1);
    spin_lock(&seg->lock);
    seg->state &= ~SEG_ST_ERASING;
    spin_unlock(&seg->lock);
    if (rc == -EAGAIN) {
        /* A context stayed busy through the commit's retries: the segment
         * goes back with its counts and a later pass tries again. */
        erase_bit(dev, p->number, false);
        PXM_ASSERT(!btu_wl_populate_tree(dev, p, seg));
        spin_lock(&a->lock);
        p->dirty++;
        spin_unlock(&a->lock);
        fseg_release(dev, p);
        return false;
    }
    if (rc != -EBADMSG)
        PXM_ERR(dev->ctrl, "fseg: erase of segment %u abandoned, ret %d", seg->sf_no, rc);
    fseg_abandon(dev, p);
    return false;
}

/* Step 8: a pool with dirty segments and no erase in flight, those the
 * writers use last. Under the accounting lock. */
static int fseg_pick_pool(struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    static const u32 busy[] = {BTU_DUM_INUSE, BTU_DUM_META, BTU_DUM_SEGH, BTU_DUM_SB};
    // Each pass searches round from the pool after rr: with 8 pools and rr at 3 the order is 4 to
    // 7, then 0 to 3. The first pass skips pools in a busy mask and the second takes them, so a
    // busy pool is erased only when no other is ready.
    for (int pass = 0; pass < 2; pass++)
        for (u32 i = 1; i <= a->npools; i++) {
            const u32 n = (a->rr + i) % a->npools;
            const struct btu_pool *p = &a->pools[n];
            if (p->erasing || !p->dirty)
                continue;
            bool skip = false;
            for (u32 m : busy)
                skip = skip || (pass == 0 && btu_m128_test(dev->du_mask[m], n));
            if (!skip)
                return (int)n;
        }
    return -1;
}

/* A pool waiting for an alternate segment gets one with every erase block
 * good first. */
static int fseg_take_dirty(struct btu_device *dev, struct btu_pool *p, struct btu_segh **seg)
{
    if (btu_alt_alloc_failed(dev, p->number) && !btu_wl_get_dirty_seg(dev, p, 1, seg))
        return 0;
    return btu_wl_get_dirty_seg(dev, p, 0, seg);
}

/* Step 9: the dirty segment to erase, passing over one the bad-sub-channel
 * handling holds. Null when the pool had only that one. */
static struct btu_segh *erase_seg_from_pool(struct btu_device *dev, struct btu_pool *p)
{
    struct btu_segh *seg = nullptr;
    PXM_ASSERT(!fseg_take_dirty(dev, p, &seg) && seg);
    spin_lock(&seg->lock);
    const bool held = seg->state & SEG_ST_SUBCH_HELD;
    if (!held)
        seg->state |= SEG_ST_ERASING;
    spin_unlock(&seg->lock);
    if (!held)
        return seg;
    struct btu_segh *next = nullptr;
    // Taken before the held segment goes back; in the other order the tree could offer the same
    // one again.
    fseg_take_dirty(dev, p, &next);
    PXM_ASSERT(!btu_wl_populate_tree(dev, p, seg));
    if (next) {
        spin_lock(&next->lock);
        next->state |= SEG_ST_ERASING;
        spin_unlock(&next->lock);
    }
    return next;
}

static void er_pop(struct btu_device *dev, struct nio **out)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    spin_lock(&a->lock);
    struct nio *rq = a->comp_list;
    PXM_ASSERT(rq);
    a->comp_list = ((struct fseg_erq *)rq->priv)->next;
    spin_unlock(&a->lock);
    *out = rq;
}

static bool eth_should_wake(struct btu_seg_acct *a)
{
    return (__atomic_load_n(&a->free_slots, __ATOMIC_RELAXED) > 0 && __atomic_load_n(&a->ee_pools, __ATOMIC_RELAXED) > 0) ||
           a->comp_cnt.load() > 0;
}

// Body of the erase thread. Each pass syncs the headers if work has run out, sleeps until there is
// some, finishes completed erases and then submits at most one new erase. It leaves the loop when
// the device is read-only, on a fatal error, or on a stop request once the slots are back.
int btu_erase_pools(struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    a->shutdown_min = btu_fseg_shutdown_min(dev);
    int fatal = 0;
    for (;;) {
        if (qftl_is_ro(dev))
            break;
        // With no erase left to push the queued headers out, the delayed segments could wait
        // without end, so the last one's header is written synchronously to release them all.
        if (!a->ee_pools && !a->comp_cnt.load() && a->delayed_cnt) {
            dev->delayed_ec[4] += a->delayed_cnt;
            dev->delayed_ec[3]++;
            struct btu_segh *last = fseg_seg(dev, a->delayed[a->delayed_cnt - 1]);
            const int rc = btu_fseg_write_header(dev, last, SEGH_W_SYNC);
            if (rc) {
                btu_set_ro(dev, "Couldn't sync segment headers: Fatal error %d\n", rc);
                wake_up_all(&a->free_wq);
            } else {
                PXM_ASSERT(!(last->state & SEG_ST_QUEUED));
                delayed_seg_flush(dev);
            }
        }
        yield();
        if (!eth_should_wake(a) && !kthread_should_stop())
            wait_event_interruptible(a->eth_wq, eth_should_wake(a) || kthread_should_stop());
        while (a->comp_cnt.load() > 0) {
            a->comp_cnt.fetch_sub(1);
            struct nio *rq = nullptr;
            er_pop(dev, &rq);
            fatal = seg_erase_complete_one(rq);
            a->free_slots++;
            if (fatal)
                goto out;
        }
        if (kthread_should_stop()) {
            // A stop first waits for the slots of erases still out, looking again after 10 ms;
            // their completions are handled earlier in the pass.
            if (a->free_slots < a->max_slots) {
                msleep(10);
                continue;
            }
            // The stop then takes effect when nothing is dirty, or sooner once the free segments
            // reach shutdown_min.
            if ((!a->ee_pools && !a->comp_cnt.load()) || a->free.load() >= a->shutdown_min)
                break;
        }
        if (!a->ee_pools || !a->free_slots) {
            a->rr = (a->rr + 1) % a->npools;
            continue;
        }
        spin_lock(&a->lock);
        const int pn = fseg_pick_pool(dev);
        if (pn < 0) {
            PXM_ERR(dev->ctrl, "Erase thread found ee_pools set to %d but no suitable pool", (int)a->ee_pools);
            PXM_ERR(dev->ctrl, "Erase skip pools is set to %llx ", (unsigned long long)a->erase_skip[0]);
            for (u32 i = 0; i < a->npools; i++)
                PXM_ERR(dev->ctrl, "pool[%d]: erasing %d num dirty %u", (int)i, (int)a->pools[i].erasing,
                        a->pools[i].dirty);
            spin_unlock(&a->lock);
            PXM_ASSERT(0);
        }
        struct btu_pool *p = &a->pools[pn];
        a->rr = (u32)pn;
        // Done under the same lock hold as the search, so fseg_count_dirty sees the pool either
        // ready or erasing. total_dirty stays up until the erase is finished.
        a->ee_pools--;
        p->dirty--;
        p->erasing = 1;
        spin_unlock(&a->lock);
        a->free_slots--;
        struct btu_segh *seg = erase_seg_from_pool(dev, p);
        if (!seg) {
            fseg_release(dev, p);
            continue;
        }
        erase_bit(dev, p->number, true);
        if (submit_seg_erase(dev, p, seg))
            a->rr = (a->rr + 1) % a->npools;
    }
out:
    if (fatal) {
        // Waiters on free_wq are woken after the device is read-only, since this thread will free
        // no more segments for them.
        btu_set_ro(dev, "Erase thread is exiting: Fatal error %d\n", fatal);
        wake_up_all(&a->free_wq);
    }
    // Callbacks still use the accounting, so the thread must outlive the erases in flight.
    while (a->inflight.load() > 0)
        msleep(10);
    // A kthread that returned by itself could be gone when kthread_stop is called on it, so the
    // thread waits here for the stop.
    while (!kthread_should_stop())
        wait_event_interruptible_timeout(a->eth_wq, kthread_should_stop(), HZ);
    return 0;
}

int erase_thread_fn(void *arg) { return btu_erase_pools((struct btu_device *)arg); }

int btu_fseg_init_thread(struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    char name[FSEG_ETH_NAME_LEN];
    // Seven letters, up to eight of the device name and the final zero fill the 16 bytes exactly.
    snprintf(name, sizeof(name), "ztc_eth%.8s", dev->name);
    struct task_struct *t = kthread_create(erase_thread_fn, dev, "%s", name);
    if (IS_ERR(t)) {
        a->eth_err = (int)PTR_ERR(t);
        PXM_ERR(dev->ctrl, "Failed to start erase thread");
        return a->eth_err;
    }
    // kthread_create leaves the thread asleep until this call.
    wake_up_process(t);
    a->eth = t;
    PXM_INFO(dev->ctrl, "Starting erase thread %llu", (unsigned long long)get_cycles());
    return 0;
}

// kthread_stop returns only after the thread function has ended, so no erase is in flight when the
// pointer is cleared. The thread must have been started, as the assertion demands.
void btu_fseg_deinit_thread(struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    PXM_ASSERT(a->eth);
    kthread_stop(a->eth);
    a->eth = nullptr;
}

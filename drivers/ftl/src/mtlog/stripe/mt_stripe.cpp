/* Stripe states, the delayed-write requests of a stripe and their
 * completions, bad erase blocks, and the commit-and-repair path. */
#include "ftl/src/mtlog/stripe/mt_stripe.h"

#include <cstring>

#include "ftl/src/core/btu_dev.h"
#include "kplat/lock.h"
#include "kplat/mem.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "ndm/early_io.h"
#include "ndm/ndm_bb.h"
#include "ndm/submit.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/rmap/qtree_flash.h"

// Takes each stripe of a write block from OPEN through ISSUED to COMMITTED or FAILED, and has the
// data rewritten elsewhere on flash when a commit fails. A stripe owns one request, used for its
// start and again for its commit, so the two must follow each other. Asynchronous completions only
// record the outcome and wake the writer's queue; mt_commit_pending_and_handle_failure waits
// there, judges the failures, and then carries on, closes the segment or calls repair. The
// pending_commit masks, one for each DRAM image with a bit per stripe, tell repair which image to
// begin from.
int (*mt_commit_submit_hook)(struct btu_device *dev, int stripe);

static inline u32 st_get(const struct mt_metastripe *s) { return s->state.load(); }
static inline void st_set(struct mt_metastripe *s, u32 v) { s->state.store(v); }

// Takes no lock: each state is loaded on its own, so the answer is not a snapshot of all the
// stripes together.
static bool any_stripe(const struct btu_mtlog_ctx *mc, u32 state)
{
    for (u32 j = 0; j < mc->nstripes; j++)
        if (st_get(&mc->stripe[j]) == state)
            return true;
    return false;
}

/* ---- Requests and their completions ------------------------------------- */

static void one_unit(struct nio *io, u32 opw, u64 offset, u32 len)
{
    io->cnt = 1;
    io->bytes = len;
    io->end_io = nullptr;
    io->end_io_data = 0;
    io->status = 0;
    struct iounit *u = &io->iou[0];
    u->flags = opw;
    u->offset = offset;
    u->len = (s32)len;
    // The request is reused, so an old status left here would later be read as the outcome of the
    // new command.
    u->p0_status = u->p1_status = 0;
    u->iodesc = &io->iodesc[0];
    io->iodesc[0].addr = 0;
    io->iodesc[0].len = (s32)len;
}

void setup_nio_for_start(struct btu_device *dev, u64 offset, int j)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    one_unit(mc->stripe[j].req, MT_OPW_DW_START, offset, mc->stripe_bytes);
}

// The commit goes to the offset where the stripe was opened, not to the current write offset,
// which has moved on with the data.
void setup_nio_for_commit(struct btu_device *dev, int j)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    one_unit(mc->stripe[j].req, MT_OPW_DW_COMMIT, mc->stripe[j].start, mc->stripe_bytes);
}

static inline u32 nio_nibble(const struct nio *io) { return io->iou[0].p0_status & 0xF; }

// Runs as the completion of commit_async. It gets the stripe back from the request's offset and
// judges the commit by the unit's status nibble, not by the status argument.
void mt_commit_callback(struct nio *io, int status)
{
    (void)status;
    struct btu_mtlog_ctx *mc = (struct btu_mtlog_ctx *)(uintptr_t)io->end_io_data;
    struct btu_device *dev = mc->dev;
    const u64 off = io->iou[0].offset;
    // With a write block of 64K and pieces of 8K, offset 88K leaves 24K within its block, which is
    // stripe 3.
    const s32 j = (s32)((off % mc->wb_size) / mt_piece(mc));
    struct mt_metastripe *s = &mc->stripe[j];
    const u32 st = st_get(s);
    if (st != MT_STRIPE_ISSUED) {
        PXM_ERR(dev->ctrl, "BUG: mt_commit_callback: ISSUED state expected! Offset: %llu, index: %d, state: %x\n",
                (unsigned long long)off, (int)j, st);
        PXM_ASSERT(0);
    }
    s->status = nio_nibble(io);
    if (s->status) {
        struct mt_chain_node *n = mc->cur_node;
        if (n && n->seg) {
            // Rounds the stripe's start down to its erase block and counts from the start of the
            // segment. With 16M erase blocks, a start 40M into the segment rounds to 32M and sets
            // bit 2.
            const u64 eb = ((s->start - s->start % dev->eb_size) - (u64)n->seg->sf_no * dev->seg_size) / dev->eb_size;
            n->bad_eb.fetch_or(1ull << (eb & 63));
        }
        mc->commit_failures.fetch_add(1);
        // The state is stored last, after the status and the bad-block bit, since a waiter acts as
        // soon as the stripe is no longer ISSUED. The pending bit stays set, so repair knows the
        // image is still needed.
        st_set(s, MT_STRIPE_FAILED);
    } else {
        // A stripe remembers only the image's address, so the mask to update is found by comparing
        // pointers.
        const int k = s->dram == mc->dram_wb[0] ? 0 : 1;
        mc->pending_commit[k].fetch_and(~(1u << j));
        st_set(s, MT_STRIPE_COMMITTED);
    }
    // The wake must follow the state change; a waiter woken earlier would still see ISSUED and go
    // back to sleep.
    wake_up(&mc->wr_thread.wq);
}

void mt_dw_write_callback(struct nio *io, int status)
{
    struct btu_mtlog_ctx *mc = (struct btu_mtlog_ctx *)(uintptr_t)io->end_io_data;
    __atomic_store_n(&mc->data_status, (s32)status, __ATOMIC_RELAXED);
    // Cleared after the status is stored, so that whoever sees no data in flight finds the result
    // in place.
    mc->data_in_flight.store(0u);
    wake_up(&mc->wr_thread.wq);
}

void mt_spin_wait_handler(struct nio *io, int status)
{
    struct mt_spin_pair *p = (struct mt_spin_pair *)(uintptr_t)io->end_io_data;
    __atomic_store_n(&p->status, (s32)status, __ATOMIC_RELAXED);
    // The release store pairs with the acquire load in do_spin_wait and makes the status visible
    // first. The pair lives on the submitter's stack and may be gone once done is set, so nothing
    // may touch it afterwards.
    __atomic_store_n(&p->done, 1u, __ATOMIC_RELEASE);
}

static u64 now_us()
{
    const u64 cps = plat_cycles_per_sec();
    // At 2.5 GHz the divisor is 2500, so 5000 cycles give 2 microseconds. The inner test keeps a
    // rate below 1 MHz from dividing by zero.
    return cps ? get_cycles() / (cps / 1000000 ? cps / 1000000 : 1) : 0;
}

// Polls for up to 16 microseconds at a stretch, then gives up the processor once and starts a new
// stretch, so a slow request does not hold the core throughout.
int do_spin_wait(struct btu_mtlog_ctx *mc, struct mt_spin_pair *p)
{
    u64 since = now_us();
    while (!__atomic_load_n(&p->done, __ATOMIC_ACQUIRE)) {
        const u64 t = now_us();
        if (t - since >= 16) {
            mc->spin_yields++;
            yield();
            since = now_us();
        } else {
            cpu_relax();
        }
    }
    return __atomic_load_n(&p->status, __ATOMIC_RELAXED);
}

// The request is busy-waited on a local pair, so this may not return after a successful submission
// until the handler has run. A refused submission is not waited for.
int mt_submit_spin(struct btu_device *dev, struct nio *io)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    struct mt_spin_pair p = {};
    io->flags |= MT_NIO_FLAG_SPIN;
    io->end_io = mt_spin_wait_handler;
    io->end_io_data = (u64)(uintptr_t)&p;
    int rc = ndm_submit_io(io, 0);
    if (!rc)
        rc = do_spin_wait(mc, &p);
    // The flag and the handler are taken off again because the stripe's next command uses the same
    // request, and the handler's data points into this stack frame.
    io->flags &= ~MT_NIO_FLAG_SPIN;
    io->end_io = nullptr;
    return rc;
}

/* A synchronous request, or a busy-waited one while a host write asked for
 * low latency. */
static int submit_wait(struct btu_device *dev, struct nio *io, bool spin)
{
    return spin ? mt_submit_spin(dev, io) : ndm_submit_io(io, 1);
}

// Fills one unit only; the request's unit count and total bytes are left to the caller. The source
// is passed by address, so it must stay unchanged until the request completes.
void mt_data_unit(struct nio *io, u32 n, u64 off, u32 len, const void *src)
{
    struct iounit *u = &io->iou[n];
    u->flags = MT_OPW_DW_WRITE;
    u->offset = off;
    u->len = (s32)len;
    u->p0_status = u->p1_status = 0;
    u->iodesc = &io->iodesc[n];
    io->iodesc[n].addr = (u64)(uintptr_t)src;
    io->iodesc[n].len = (s32)len;
}

/* ---- Commits ------------------------------------------------------------ */

/* The first entry's sequence in a write-block image (stripe 0, row 0). */
static u64 image_first_seq(const u8 *img)
{
    u64 q;
    // The sequence lies 8 bytes into the image; memcpy reads it without asking for alignment.
    memcpy(&q, img + 8, sizeof(q));
    return q;
}

/* A stripe open or issued when the segment is closed: its data would be
 * lost silently, so the card is stopped for diagnosis. */
static void freeze(struct btu_device *dev, u32 st, u64 start, const u8 *img)
{
    __atomic_store_n(&dev->zone->dev->frozen, 1, __ATOMIC_RELEASE);
    PXM_ERR(dev->ctrl,
            "CRITICAL. The card is in frozen state (detail:%d). Capture diagnostic information using ztc-diags "
            "utility. Then, replace this card.Entering FREEZE, !! %s:%d \t\t\t\tState 0x%X, Meta Column offset "
            "%llu, DRAM Buffer pointer %p\n",
            (int)current->pid, __func__, __LINE__, st, (unsigned long long)start, (const void *)img);
}

/* Submits stripe j's commit without waiting; on failure the stripe counts
 * as FAILED and the instance goes read-only. */
static int commit_async(struct btu_device *dev, s32 j)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    struct mt_metastripe *s = &mc->stripe[j];
    setup_nio_for_commit(dev, j);
    s->req->end_io = mt_commit_callback;
    s->req->end_io_data = (u64)(uintptr_t)mc;
    // ISSUED must be set before submission, because the completion can run before ndm_submit_io
    // returns and insists on that state.
    st_set(s, MT_STRIPE_ISSUED);
    // A non-zero answer from the hook skips the real submission, so no completion will come and
    // the failure is handled here.
    int rc = mt_commit_submit_hook ? mt_commit_submit_hook(dev, j) : 0;
    if (!rc)
        rc = ndm_submit_io(s->req, 0);
    if (rc) {
        st_set(s, MT_STRIPE_FAILED);
        btu_set_ro(dev, "Asynchronous delayed-write commit failed in ndm_submit_io() on offset %llu, returning %d\n",
                   (unsigned long long)s->start, rc);
    }
    return rc;
}

int mt_commit_open_async(struct btu_device *dev, int j) { return commit_async(dev, j); }

/* The next stripe after s, as a write that does not fit moves on. */
static void advance_stripe(struct btu_mtlog_ctx *mc, s32 s)
{
    const u64 start = mc->stripe[s].start;
    if ((u32)s == mc->nstripes - 1) {
        mc->cur_stripe = 0;
        // Gives the first byte of the next write block. With 64K blocks and a last stripe starting
        // at 12K, 76K minus its remainder of 12K is 64K.
        mc->mt_rw_offset = start + mc->wb_size - (start + mc->wb_size) % mc->wb_size;
    } else {
        mc->cur_stripe = s + 1;
        mc->mt_rw_offset = start + mt_piece(mc);
    }
}

void mt_advance_stripe(struct btu_mtlog_ctx *mc, int s) { advance_stripe(mc, s); }

// Skips bad erase blocks from the current offset, which must be aligned to one. If none is good
// the offset ends at seg_end or beyond, so the caller has to check it before writing.
void mt_set_next_good_eb(struct btu_device *dev)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    PXM_ASSERT(mc->mt_rw_offset % dev->eb_size == 0);
    while (mc->mt_rw_offset < mc->seg_end) {
        struct ndm_bb_result res = {};
        const int r = ndm_block_is_bad(dev->zone, (s64)mc->mt_rw_offset, dev->eb_size, &res);
        PXM_ASSERT(r == 0 || r == 1);
        if (!r)
            return;
        mc->mt_rw_offset += dev->eb_size;
    }
}

// Forgets all stripes, so it may run only when no commit is in flight and no image is still
// needed. A null dram marks a stripe as not opened since; the commit path tests for it.
static void stripes_reset(struct btu_mtlog_ctx *mc)
{
    mc->cur_stripe = 0;
    for (u32 j = 0; j < mc->nstripes; j++) {
        st_set(&mc->stripe[j], MT_STRIPE_COMMITTED);
        mc->stripe[j].start = ~0ull;
        mc->stripe[j].dram = nullptr;
    }
    mc->pending_commit[0].store(0u);
    mc->pending_commit[1].store(0u);
    mc->dram_sel = 1;
}

/* Opens stripe j at the write offset with a synchronous DW start. */
static int open_stripe(struct btu_device *dev, s32 j, bool spin)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    struct mt_metastripe *s = &mc->stripe[j];
    const int k = (int)mc->dram_sel;
    s->start = mc->mt_rw_offset;
    s->dram = mc->dram_wb[k];
    // The bit is set before the start goes out and outlives it: from here on the stripe's part of
    // image k counts as not yet confirmed on flash.
    mc->pending_commit[k].fetch_or(1u << j);
    st_set(s, MT_STRIPE_OPEN);
    setup_nio_for_start(dev, s->start, j);
    /* The scheduler's result already maps each unit's status (a corrected
     * or retried unit is no failure); only commits are judged by their
     * status nibble. */
    int rc = submit_wait(dev, s->req, spin);
    if (rc) {
        // A failed start leaves no data behind, so the stripe returns to COMMITTED and
        // judge_failed will not count it. Acting on the error is left to the caller.
        mc->pending_commit[k].fetch_and(~(1u << j));
        st_set(s, MT_STRIPE_COMMITTED);
    }
    return rc;
}

int mt_open_stripe(struct btu_device *dev, int j, bool spin) { return open_stripe(dev, j, spin); }

/* A synchronous commit of stripe j; FAILED on any failure. */
static int commit_sync(struct btu_device *dev, s32 j)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    struct mt_metastripe *s = &mc->stripe[j];
    setup_nio_for_commit(dev, j);
    int rc = ndm_submit_io(s->req, 1);
    const u32 nib = nio_nibble(s->req);
    // Success needs all three to be zero: the submission's result, the request's status and the
    // unit's nibble.
    if (!rc && !s->req->status && !nib) {
        st_set(s, MT_STRIPE_COMMITTED);
        return 0;
    }
    if (nib >= 10 && nib <= 12)
        PXM_ERR(dev->ctrl, "SN %s: CRITICAL. ndm_delayed_write_end failed at offset %llu with scb_status 0x%x\n",
                dev->serial, (unsigned long long)s->start, nib);
    if (nib)
        mc->commit_failures.fetch_add(1);
    st_set(s, MT_STRIPE_FAILED);
    // A commit that was submitted but reported bad has no error code of its own, so it becomes
    // -EIO.
    return rc ? rc : -EIO;
}

// Opens, flushes and commits each stripe after index, one at a time, so that the write block is
// completed. Stripe index itself must already be dealt with; if it is the last one, nothing is
// done and 0 is returned.
int mt_force_commit_partial_stripes(struct btu_device *dev, int index)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    PXM_ASSERT(index == mc->cur_stripe);
    // Checks that the write offset still lies in the column of this stripe, in whatever row. With
    // 16K read blocks and 4K pieces, offset 20K leaves 4K, which is stripe 1.
    PXM_ASSERT((u32)((mc->mt_rw_offset % mc->rb_size) / mt_piece(mc)) == (u32)index ||
               mc->mt_rw_offset == mc->stripe[index].start + (u64)mc->rows * mc->rb_size);
    int result = 0;
    for (u32 j = (u32)index + 1; j < mc->nstripes; j++) {
        advance_stripe(mc, (s32)j - 1);
        struct mt_metastripe *s = &mc->stripe[j];
        const u32 st = st_get(s);
        if (st != MT_STRIPE_COMMITTED) {
            PXM_ERR(dev->ctrl, "%s: metastripe index %d was found to be OPEN/UNCOMMITTED. Offset = %llu, State = %x\n",
                    __func__, (int)j, (unsigned long long)s->start, st);
            PXM_ASSERT(0);
        }
        // mt_flush_current_stripe takes no index, so the current stripe must already be j.
        PXM_ASSERT(mc->cur_stripe == (s32)j);
        int rc = open_stripe(dev, (s32)j, false);
        if (rc) {
            btu_set_ro(dev, "Delayed-write start failed in ndm_submit_io() on offset %llu, returning %d\n",
                       (unsigned long long)mc->mt_rw_offset, rc);
            return rc;
        }
        rc = mt_flush_current_stripe(dev);
        if (!rc)
            rc = commit_sync(dev, (s32)j);
        else
            st_set(s, MT_STRIPE_FAILED);
        // The loop goes on past a failed flush or commit, and the last error is returned. The
        // stripe stays FAILED for judge_failed to find.
        if (rc)
            result = rc;
    }
    return result;
}

/* The worst status of the FAILED stripes, each logged and counted. */
static u32 judge_failed(struct btu_device *dev)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    u32 worst = 0;
    bool any = false;
    for (u32 j = 0; j < mc->nstripes; j++) {
        struct mt_metastripe *s = &mc->stripe[j];
        const u32 st = st_get(s);
        // The caller must first have waited for the issued commits, or a failure could still
        // arrive after the judgement.
        PXM_ASSERT(st != MT_STRIPE_OPEN && st != MT_STRIPE_ISSUED);
        if (st != MT_STRIPE_FAILED)
            continue;
        // Read from the stripe's request, which still holds the outcome of its last command.
        const u32 nib = nio_nibble(s->req);
        struct btu_segh *seg = mc->cur_node ? mc->cur_node->seg : nullptr;
        PXM_WARN(dev->ctrl, "DW Commit failure on the offset %llu pool %u seg %d status 0x%x\n",
                 (unsigned long long)s->start, seg ? seg->pool : 0u, seg ? (int)seg->sf_no : -1, nib);
        btu_update_err_stats(dev, nib, 1);
        any = true;
        // Worst means numerically highest: statuses 4 and 11 give 11.
        worst = nib > worst ? nib : worst;
    }
    /* A failure the card reported with no status (a failed submission)
     * still needs its repair. */
    return any && !worst ? 0xF : worst;
}

/* Step 7 of the repair: the pool is taken out of the writers' way while
 * its alternates are renewed. */
static void block_failed_pool(struct btu_device *dev, u32 pool, u32 status)
{
    if (!dev->cap_alt || !dev->alt)
        return;
    btu_alt_block_pool(dev, pool);
    if (status == 11 || status == 12)
        btu_alt_set_alloc_failed(dev, pool);
}

// True from the moment repair names its failed pool until it clears the name again; -1 stands for
// no repair.
bool mt_repair_owns_pool(struct btu_device *dev, u32 pool)
{
    return dev->mtlog && __atomic_load_n(&dev->mtlog->last_failed_pool, __ATOMIC_SEQ_CST) == (s32)pool;
}

/* Rewrites the uncommitted images on the next good erase block of this or a
 * fresh segment; 0 or the failure of taking a segment. */
static int repair(struct btu_device *dev, u32 status)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    struct btu_segh *seg = mc->cur_node->seg;
    // Makes the loop below leave the failed segment at once: its first pass goes straight to
    // taking a new one.
    mc->mt_rw_offset = mc->seg_end;
    if (mc->last_failed_pool != -1) {
        PXM_ERR(dev->ctrl, "last_failed_pool (%d) != -1\n", (int)mc->last_failed_pool);
        PXM_ASSERT(0);
    }
    // Copied before the loop, which moves on to other segments, because the pool that failed is
    // still needed after the rewrite.
    const u32 pool = seg->pool;
    __atomic_store_n(&mc->last_failed_pool, (s32)pool, __ATOMIC_SEQ_CST);
    mc->fail_status = status & 0xF;
    block_failed_pool(dev, pool, status);
    /* The older image first: its uncommitted stripes hold older entries. */
    const int older = 1 - (int)mc->dram_sel;
    // With stripes pending in both images, the older one supplies the sequence number, since the
    // rewritten data then starts with its entries.
    const u8 *first_img = mc->pending_commit[older] ? mc->dram_wb[older] : mc->dram_wb[mc->dram_sel];
    const u64 first_seq = image_first_seq(first_img);
    for (;;) {
        if (mc->mt_rw_offset < mc->seg_end) {
            mt_set_next_good_eb(dev);
            if (mc->mt_rw_offset < mc->seg_end) {
                // A failed write goes round again: at another good erase block if the offset is
                // still inside the segment, otherwise in a further segment.
                if (!mt_sync_write(dev))
                    break;
                continue;
            }
        }
        int rc = mt_next_seg_for_repair(dev);
        if (rc) {
            btu_set_ro(dev, "metalog : get next segment failed");
            return rc;
        }
        // Each new segment tried gets the sequence of the oldest image to be rewritten, not that
        // of the entries that would have come next.
        mc->cur_node->first_seq = first_seq;
    }
    // Only now may the pending bits go, as the images have been written again.
    stripes_reset(mc);
    btu_meta_collapse(dev);
    PXM_ASSERT(mc->fail_status && mc->last_failed_pool != -1);
    if (dev->cap_alt && dev->alt) {
        /* A renewal that worked cleared the flag; one that failed leaves it
         * set, so the erase path tries again. */
        if (set_pool_alt_loc(dev, pool, mc->fail_status)) {
            btu_alt_set_alloc_failed(dev, pool);
            // Dividing by the bytes per pool gives the pool being written. With 4G per pool,
            // offset 9G is pool 2. If that is the pool whose renewal failed, the segment is given
            // up here.
            if (mc->mt_rw_offset / (dev->zone_size / dev->num_dus) == pool)
                mc->mt_rw_offset = mc->seg_end;
        }
    }
    mc->fail_status = 0;
    // Cleared last, so mt_repair_owns_pool holds until the alternates have been dealt with.
    __atomic_store_n(&mc->last_failed_pool, -1, __ATOMIC_SEQ_CST);
    return 0;
}

static void wait_none_issued(struct btu_mtlog_ctx *mc)
{
    wait_event(mc->wr_thread.wq, !any_stripe(mc, MT_STRIPE_ISSUED));
}

// Sends the current stripe's commit, waits for all of them and acts on the result. Without force
// and without failures the segment stays in use; with force it is closed and the next one taken.
// Any failure leads to repair instead, whatever force says.
int mt_commit_pending_and_handle_failure(struct btu_device *dev, int force)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    const s32 cur = mc->cur_stripe;
    if (st_get(&mc->stripe[cur]) == MT_STRIPE_OPEN) {
        int rc = mt_flush_current_stripe(dev);
        if (rc) {
            // There is no point in committing a stripe whose data did not get out; marked FAILED,
            // it reaches repair through judge_failed.
            st_set(&mc->stripe[cur], MT_STRIPE_FAILED);
        } else {
            rc = commit_async(dev, cur);
            if (rc)
                return rc;
        }
    }
    wait_none_issued(mc);
    // The rest of the write block is filled only if nothing has failed, since repair rewrites the
    // images anyway, and only if a stripe was opened since the last reset.
    if (force && !any_stripe(mc, MT_STRIPE_FAILED) && mc->stripe[mc->cur_stripe].dram) {
        PXM_ASSERT(mc->stripe[mc->cur_stripe].start != ~0ull);
        (void)mt_force_commit_partial_stripes(dev, mc->cur_stripe);
    }
    // Also catches failed commits from the forced stripes above, whose return value is dropped.
    const u32 worst = judge_failed(dev);
    if (!worst && !force)
        return 0;
    if (!worst) {
        mc->mt_rw_offset = mc->seg_end;
        for (u32 j = 0; j < mc->nstripes; j++) {
            const u32 st = st_get(&mc->stripe[j]);
            if (st == MT_STRIPE_OPEN || st == MT_STRIPE_ISSUED)
            {
                freeze(dev, st, mc->stripe[j].start, mc->stripe[j].dram);
                btu_set_ro(dev, "metalog : stripe %u still in flight when the segment closed\n", j);
                return -EIO;
            }
        }
        stripes_reset(mc);
        int rc = mt_set_next_wr_seg(dev);
        if (rc)
            btu_set_ro(dev, "metalog : get next segment failed");
        return rc;
    }
    return repair(dev, worst);
}

/* ---- Counters ----------------------------------------------------------- */

void mt_count_dw_skipped(struct btu_mtlog_ctx *mc)
{
    spin_lock(&mc->dws_skipped_lock);
    mc->dws_skipped++;
    spin_unlock(&mc->dws_skipped_lock);
}

// Returns 0 for a device without a log.
int btu_mt_dw_skipped(struct btu_device *dev)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    if (!mc)
        return 0;
    spin_lock(&mc->dws_skipped_lock);
    const u32 n = mc->dws_skipped;
    spin_unlock(&mc->dws_skipped_lock);
    return (int)n;
}

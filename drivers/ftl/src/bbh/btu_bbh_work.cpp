/* What the handler's thread does with one item: resubmit a failed host
 * read or write through the block device, relocate a failing erase block
 * (marking it bad unless the data only failed their attribute), realign a
 * delayed-write stripe, or relocate for wear levelling; then count the
 * item done, put it back for a retry, or report it failed. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/core/btu_wg.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/pool/btu_rdwl.h"
#include "kplat/time.h"
#include "ndm/zone_svc.h"

#define REALIGN_SPIN_POLLS 2000000u
/* Feature bits 1 and 12: wear levelling moves its erase block at once. */
#define WL_DIRECT_FEATURES 0x1002ull

// Indexes dev->bb_retries, which counts how often work was put off, by the kind of error behind
// it.
enum { RETRY_CE, RETRY_UE, RETRY_WE, RETRY_DPP };

// Errors that put an item back in its queue. Any other makes do_work fail the item, after which
// the thread makes the partition read-only.
static bool retryable(int r) { return r == -EIO || r == -EAGAIN || r == -ETIMEDOUT; }

static struct btu_segh *seg_of(struct btu_device *dev, u32 pbn) { return btu_seg_of_pbn(dev, pbn); }

// Takes aseg_lock itself, so a caller must not hold it.
static bool inuse(struct btu_device *dev, u32 pool)
{
    spin_lock(&dev->aseg_lock);
    const bool b = btu_m128_test(dev->du_mask[BTU_DUM_INUSE], pool);
    spin_unlock(&dev->aseg_lock);
    return b;
}

// Asks for a commit of the pool and of each member btu_wg_members lists for it, skipping those not
// in use. With none in use it returns 0 without touching the semaphore. The first error ends the
// round and is returned; with no force_commit hook installed the result is 0.
int bbh_wg_force_commit(struct btu_device *dev, u32 pool, u32 wait)
{
    u32 mem[BTU_WG_MAX];
    const u32 n = pool < BTU_MAX_POOLS ? btu_wg_members(dev, pool, dev->wg_mask[pool], mem) : 0;
    bool busy = inuse(dev, pool);
    for (u32 i = 0; i < n && !busy; i++)
        busy = inuse(dev, mem[i]);
    if (!busy)
        return 0;
    int rc = 0;
    down(&dev->force_commit_sem);
    // Tested again under the semaphore, since the pool may have gone out of use while this call
    // waited for it.
    if (dev->force_commit && inuse(dev, pool))
        rc = dev->force_commit(dev->force_commit_arg, pool, 3, wait);
    for (u32 i = 0; i < n && !rc && dev->force_commit; i++)
        if (inuse(dev, mem[i]))
            rc = dev->force_commit(dev->force_commit_arg, mem[i], 3, wait);
    up(&dev->force_commit_sem);
    return rc;
}

// Tells whether a relocation's errors are beyond retrying, and makes the partition read-only if
// so. Reads allow fewer codes than writes: -ETIMEDOUT as wr_err is tolerated and gives 0, as
// rd_err it gives 1. The result is 1 even when the partition was read-only before.
int mark_ro_if_fatal(struct btu_device *dev, u32 pbn, int rd_err, int wr_err, int result)
{
    int fatal = 0;
    if (rd_err && rd_err != -EIO && rd_err != -EAGAIN) {
        if (!qftl_is_ro(dev))
            btu_set_ro(dev, "relocate failed at pbn=%u with unexpected read error=%d\n", pbn, result);
        fatal = 1;
    }
    if (wr_err && !retryable(wr_err)) {
        if (!qftl_is_ro(dev))
            btu_set_ro(dev, "relocate failed at pbn=%u with unexpected write error=%d\n", pbn, result);
        fatal = 1;
    }
    return fatal;
}

/* Writers still hold blocks of the segment: they commit first, the item
 * comes back. */
static int wait_for_writers(struct btu_device *dev, struct btu_segh *seg, u32 retry)
{
    // The commit's own result is not needed: the item comes back with -EAGAIN either way, and the
    // writers are looked at again then.
    bbh_wg_force_commit(dev, seg->pool, 1);
    yield();
    dev->bb_retries[retry].fetch_add(1);
    return -EAGAIN;
}

static bool has_writers(struct btu_segh *seg) { return __atomic_load_n(&seg->alloc_ref, __ATOMIC_ACQUIRE) != 0; }

// Relocates the erase block of a failed read. Reason 8 takes mode 0, the others mode 3 with the
// flag and 1 without: reason 3 with flag 1 gives 3, reason 2 with flag 0 gives 1. While the
// segment has writers the move is put off and counted under the matching retry slot.
int bbh_handle_re(struct btu_device *dev, u32 pbn, u32 reason, u32 flag)
{
    const u32 mode = reason == 8 ? 0 : flag ? 3 : 1;
    struct btu_segh *seg = seg_of(dev, pbn);
    if (seg->sf_seg_type & SEG_TYPE_ACTIVE)
        seg_set_deactivated(seg);
    if (!has_writers(seg))
        return btu_relocate_eb_and_markbad(dev, nullptr, bbh_eb_of(dev, pbn), reason, mode);
    return wait_for_writers(dev, seg, reason == 2 ? RETRY_CE : reason == 3 ? RETRY_UE : RETRY_DPP);
}

// The counterpart of bbh_handle_re for a failed write: the reason is 1, and forced, set for
// BBH_KIND_RELOC_EB, picks mode 2 over 1.
int bbh_handle_we(struct btu_device *dev, u32 pbn, u32 forced)
{
    struct btu_segh *seg = seg_of(dev, pbn);
    if (!seg_check_deactivated(seg))
        seg_set_deactivated(seg);
    if (has_writers(seg))
        return wait_for_writers(dev, seg, RETRY_WE);
    const int r = btu_relocate_eb_and_markbad(dev, nullptr, bbh_eb_of(dev, pbn), 1, forced ? 2 : 1);
    // Only the move's own -EAGAIN is counted here; wait_for_writers has already counted the other
    // case.
    if (r == -EAGAIN)
        dev->bb_retries[RETRY_WE].fetch_add(1);
    return r;
}

static void set_wrwl_reserve(struct btu_device *dev, u32 v)
{
    spin_lock(&dev->aseg_lock);
    dev->aseg->rsv_wrwl = v;
    spin_unlock(&dev->aseg_lock);
}

// Mode 0 comes from RDWL items and gives reason 4, mode 1 from WRWL items and gives reason 5. A
// segment that is neither active nor passive is left alone, and the 0 lets the item go on as done.
int bbh_handle_wl(struct btu_device *dev, u32 eb, u32 mode)
{
    struct btu_segh *seg = fseg_seg(dev, eb / dev->d.ebs_per_seg);
    if (!(seg->sf_seg_type & (SEG_TYPE_ACTIVE | SEG_TYPE_PASSIVE)))
        return 0;
    if (seg->sf_seg_type & SEG_TYPE_ACTIVE)
        seg_set_deactivated(seg);
    if (has_writers(seg)) {
        PXM_INFO(dev->ctrl, "Requesting force commit on du %u for eb %u \n", seg->pool, eb);
        bbh_wg_force_commit(dev, seg->pool, 1);
        yield();
        return -EAGAIN;
    }
    const u32 reason = mode ? 5 : 4;
    if ((dev->feature_word & WL_DIRECT_FEATURES) || mode == 0)
        return btu_relocate_eb_and_markbad(dev, nullptr, eb, reason, 0);
    /* The WRWL reserve keeps ordinary writes off the wear-level pools while
     * they commit; it is dropped on every way out. */
    set_wrwl_reserve(dev, 1);
    int r = 0;
    for (u32 u = 0; u < dev->num_dus && u < BTU_MAX_POOLS; u++) {
        spin_lock(&dev->aseg_lock);
        const bool wl = btu_m128_test(dev->du_mask[BTU_DUM_WRWL], u);
        spin_unlock(&dev->aseg_lock);
        if (!wl)
            continue;
        r = bbh_wg_force_commit(dev, u, 0);
        if (r == -EAGAIN)
            break;
    }
    if (!r)
        r = btu_relocate_eb_and_markbad(dev, nullptr, eb, 5, 0);
    set_wrwl_reserve(dev, 0);
    return r;
}

/* The pool's active slot: both words 0 while it is being prepared. */
static bool slot_idle(struct btu_device *dev, u32 pool)
{
    const struct du_alloc_state *st = &dev->aseg->st[pool];
    return !__atomic_load_n(&st->atype, __ATOMIC_ACQUIRE) && !__atomic_load_n(&st->wtype, __ATOMIC_ACQUIRE);
}

// Spins, then sleeps a millisecond at a time, until the slot is prepared or the pool is no longer
// in use; there is no time limit. The range check comes before slot_idle because that indexes st
// by pool.
static void wait_active_slot(struct btu_device *dev, u32 pool)
{
    if (!dev->aseg || pool >= BTU_MAX_POOLS || !slot_idle(dev, pool))
        return;
    for (u64 n = 0; inuse(dev, pool) && slot_idle(dev, pool); n++) {
        if (n < REALIGN_SPIN_POLLS)
            cpu_relax();
        else
            msleep(1);
    }
}

// Relocates the write buffer of each plane in the mask, tells the block device through realign_cb,
// then queues each plane's erase block for relocation. cb_sem is held throughout, so the callback
// cannot be replaced midway and a caller registering one waits. An -EAGAIN before the callback
// puts the item back with its full mask, and the next run starts from the first plane again.
static int realign(struct btu_device *dev, struct bbh_state *bbh, const struct bbh_work_item *w)
{
    const struct bbh_realign_args *a = &w->u.ra;
    const u32 bpe = dev->d.blks_per_eb;
    int r = 0;
    down(&bbh->cb_sem);
    for (u32 p = 0; p < 32; p++) {
        if (!(a->mask & (1u << p)))
            continue;
        // Planes lie one erase block apart: with pbn 4096, 1024 blocks per erase block and mask
        // 0x5, b is 4096 and then 6144.
        const u32 b = a->pbn + p * bpe;
        struct btu_segh *seg = seg_of(dev, b);
        const u32 pool = seg->pool;
        r = bbh_wg_force_commit(dev, pool, 0);
        if (r) {
            PXM_INFO(dev->ctrl, "Realign failed due to force commit failure: pbn %u, ret %d\n", a->pbn, r);
            goto out;
        }
        wait_active_slot(dev, pool);
        /* A write into the buffer whose map update has not run yet is not
         * in the map the move reads: once the alternates move on, nothing
         * would hold its data. Its writers finish first. */
        if (has_writers(seg)) {
            r = wait_for_writers(dev, seg, RETRY_WE);
            goto out;
        }
        yield();
        r = btu_relocate_wb(dev, nullptr, b, 6);
        if (r) {
            PXM_INFO(dev->ctrl, "Realign failed due to relocation of wb : pbn %u, ret %d\n", a->pbn, r);
            if (r == -EAGAIN)
                dev->bb_retries[RETRY_WE].fetch_add(1);
            goto out;
        }
    }
    PXM_ASSERT(a->atype == 0 || a->atype == 2);
    // Gives back all the references bbh_item_refs counts; do_work releases nothing more for an
    // item that succeeds.
    btu_put_seg_bb_reference(dev, a->pbn, (u32)__builtin_popcount(a->mask));
    if (bbh->realign_cb)
        bbh->realign_cb((void *)(uintptr_t)a->dw_ctx, a->mask, a->pbn, a->status);
    // Stops at BBH_MAX_PLANES, the number of planes a status is kept for when the item is queued.
    for (u32 p = 0; p < BBH_MAX_PLANES; p++) {
        if (!(a->mask & (1u << p)))
            continue;
        r = qftl_add_badblock_work_relocate(dev, a->pbn + p * bpe, w->opcode, a->status[p], 0, 0);
        if (r) {
            PXM_INFO(dev->ctrl, "Realign failed due to relocation of EB : pbn %u, ret %d\n", a->pbn, r);
            break;
        }
    }
out:
    up(&bbh->cb_sem);
    return r;
}

// Runs the items with opcode 1 or 2. On success a relocation's reference goes back here; on an
// error it stays with the item, and do_work either requeues the item or releases it.
int handle_we(struct btu_device *dev, struct bbh_state *bbh, const struct bbh_work_item *w)
{
    const int e = qftl_is_ro(dev) ? -EROFS : 0;
    if (w->kind == BBH_KIND_WR_RESUBMIT) {
        const struct bbh_wr_resubmit_args *a = &w->u.wr;
        // The callback is made even on a read-only partition, so the host's request is still
        // handed over; the -EROFS returned afterwards goes to the log and the failure count.
        down(&bbh->cb_sem);
        if (bbh->write_resubmit_cb)
            bbh->write_resubmit_cb((void *)(uintptr_t)a->bdev, a->ctx_word, (void *)(uintptr_t)a->cbdata, a->cbtype,
                                   a->ext_start, a->start, a->count);
        up(&bbh->cb_sem);
        return e;
    }
    if (e)
        return e;
    if (w->kind == BBH_KIND_RELOC || w->kind == BBH_KIND_RELOC_EB) {
        const int r = bbh_handle_we(dev, w->u.rl.pbn, w->kind == BBH_KIND_RELOC_EB);
        if (!r)
            btu_put_seg_bb_reference(dev, w->u.rl.pbn, 1);
        return r;
    }
    PXM_ASSERT(w->kind == BBH_KIND_REALIGN);
    return realign(dev, bbh, w);
}

// Only logs. ns and lbn start at zero so that a failed reverse-map read still prints defined
// values.
static void log_dpp_block(struct btu_device *dev, u32 pbn)
{
    u32 ns = 0;
    u64 lbn = 0;
    const int rc = btu_rmap_read(dev, pbn, 1, &ns, &lbn, nullptr, nullptr);
    if (rc)
        PXM_ERR(dev->ctrl, "Error reading reverse map. PBN %u RET %d\n", pbn, rc);
    PXM_INFO(dev->ctrl, "DPP err seen, ns 0x%x lbn 0x%llx block 0x%x. Starting recovery.\n", ns,
             (unsigned long long)lbn, pbn);
    const struct btu_segh *g = seg_of(dev, pbn);
    PXM_INFO(dev->ctrl,
             "SEGH info: No %u, Type 0x%08x, Seqno %u,ErsCnt %u, GcCnt %u, BadEBCnt %u,ErsTime %u, InvalCnt %u, "
             "RDCnt %u,BBRef %u, AllocRef %u, aflag %x,ufdata %x %x %x %x, state %x\n",
             g->sf_no, g->sf_seg_type, g->sf_seq_no, g->sf_erase_count, g->gc_count, g->bad_eb_count,
             g->sf_erase_time, (u32)g->inval_cnt, g->rd_cnt, g->bb_ref, (u32)g->alloc_ref, g->aflag, g->uf_data0,
             g->uf_data1, g->uf_data2, g->uf_data3, g->state);
}

static int read_item(struct btu_device *dev, struct bbh_state *bbh, const struct bbh_work_item *w)
{
    if (w->kind == BBH_KIND_RD_RESUBMIT) {
        PXM_ASSERT(dev->raid5);
        const bbh_read_resubmit_fn cb = bbh->read_resubmit_cb;
        if (!cb)
            return 0;
        const struct bbh_rd_resubmit_args *a = &w->u.rr;
        // The item ends with 0 whether or not the callback recovered the data: the outcome goes to
        // the statistics, and an unrecovered read does not make the partition read-only.
        if (cb((void *)(uintptr_t)a->nio, (void *)(uintptr_t)a->ioc, a->dpp) == 0) {
            ndm_inc_rd_error_stats(dev->zone, a->dpp == 1 ? NDM_RD_ERR_RECOV_DPP : NDM_RD_ERR_RECOV_RAID);
        } else {
            dev->data_unrecoverable.fetch_add(1);
            ndm_inc_rd_error_stats(dev->zone, a->dpp == 1 ? NDM_RD_ERR_UNRECOV_DPP : NDM_RD_ERR_UNRECOV_RAID);
        }
        return 0;
    }
    const struct bbh_reloc_args *a = &w->u.rl;
    // The low four bits are the error code: status 0x25 gives 5 and is handled with reason 3.
    const u32 code = a->status & 0xF;
    if (a->try_mark_bad)
        PXM_INFO(dev->ctrl, "Relocate work with try_mark_bad(%d) block_num(0x%x) err_status(0x%x)\n",
                 (int)a->try_mark_bad, a->pbn, code);
    int r;
    switch (code) {
    case 1:
        PXM_WARN(dev->ctrl, "Ztcdrive: CE seen, block %d. Corrected (non-fatal).\n", (int)a->pbn);
        r = bbh_handle_re(dev, a->pbn, 2, a->try_mark_bad);
        break;
    case 5:
    case 6:
    case 13:
        r = bbh_handle_re(dev, a->pbn, 3, a->try_mark_bad);
        break;
    case 2:
        log_dpp_block(dev, a->pbn);
        r = bbh_handle_re(dev, a->pbn, 8, a->try_mark_bad);
        break;
    default:
        PXM_ERR(dev->ctrl, "SN %s: CRITICAL. BB:unknown read error %d for block %u\n", dev->serial, (int)code, a->pbn);
        if (!qftl_is_ro(dev))
            btu_set_ro(dev, "ndm returned unknown status : %d block : %d\n", (int)code, (int)a->pbn);
        r = -EINVAL;
    }
    if (!r)
        btu_put_seg_bb_reference(dev, a->pbn, 1);
    return r;
}

static int wl_item(struct btu_device *dev, const struct bbh_work_item *w)
{
    if (qftl_is_ro(dev))
        return -EROFS;
    const u32 eb = w->u.wl.eb;
    PXM_INFO(dev->ctrl, "wear level reloc type %d; eb %u; rd cnt %u; segment type 0x%x\n", (int)w->kind, eb,
             dev->rdwl ? btu_rdwl_get_cnt(dev, eb, 1) : 0u,
             fseg_seg(dev, eb / dev->d.ebs_per_seg)->sf_seg_type);
    int r = 0;
    if (w->kind == BBH_KIND_RDWL) {
        r = bbh_handle_wl(dev, eb, 0);
    } else {
        // A WRWL item covers ebs_per_seg erase blocks from eb up: with 4 to a segment, eb 8 moves
        // 8 to 11. If 10 answers -EAGAIN the whole item goes back, and the retry starts at 8
        // again. One reference covers the lot.
        for (u32 i = 0; i < dev->d.ebs_per_seg && !r; i++)
            r = bbh_handle_wl(dev, eb + i, 1);
    }
    if (!r)
        btu_put_seg_bb_reference(dev, eb * dev->d.blks_per_eb, 1);
    return r;
}

/* The references the item still holds go back. */
static void release(struct btu_device *dev, const struct bbh_work_item *w)
{
    const u32 n = bbh_item_refs(w);
    if (n)
        btu_put_seg_bb_reference(dev, bbh_item_ref_pbn(dev, w), n);
}

// Puts a retried item at the end of its queue, so that others get their turn. Wear-level items are
// copied raw, because bbh_add_wl_work would take a second reference. Relocations go through their
// adder, which reads try_mark_bad from the segment anew.
static int requeue(struct bbh_state *bbh, u32 q, const struct bbh_work_item *w)
{
    if (w->opcode == BBH_WL_OPCODE)
        return add_work_to_queue(bbh, q, w->kind, w->opcode, w->u.raw);
    // Resubmissions cannot get here: their handlers return 0 or -EROFS, and neither is retried.
    PXM_ASSERT(w->kind != BBH_KIND_RD_RESUBMIT && w->kind != BBH_KIND_WR_RESUBMIT);
    const u32 urgent = q == BBH_Q_URGENT;
    if (w->kind == BBH_KIND_REALIGN) {
        const struct bbh_realign_args *a = &w->u.ra;
        return add_badblock_work_realign(bbh, (void *)(uintptr_t)a->dw_ctx, a->pbn, a->mask, w->opcode, a->status,
                                         a->atype, urgent);
    }
    const struct bbh_reloc_args *a = &w->u.rl;
    return add_badblock_work_relocate(bbh, a->pbn, w->kind == BBH_KIND_RELOC_EB ? BBH_KIND_RELOC_EB : BBH_KIND_RELOC,
                                      w->opcode, a->status, urgent, a->reserved);
}

static void log_failed(struct bbh_state *bbh, const struct bbh_work_item *w, int r)
{
    struct btu_device *dev = bbh->dev;
    char line[BBH_RING_LINE * 2];
    const struct bbh_reloc_args *rl = &w->u.rl;
    const struct bbh_realign_args *ra = &w->u.ra;
    switch (w->kind) {
    case BBH_KIND_RELOC:
    case BBH_KIND_RELOC_EB:
        // The status byte is printed in three parts, bits 0-3, 4-6 and 7: 0xA6 shows as (6,2,1).
        snprintf(line, sizeof(line),
                 "BBHTH : failed id %d, opcode %d, ret %d, block %u, try-mark-bad %d, blk-status (%u,%u,%u)\n",
                 (int)w->kind, (int)w->opcode, r, rl->pbn, (int)rl->try_mark_bad, rl->status & 0xFu,
                 (rl->status >> 4) & 7u, rl->status >> 7);
        break;
    case BBH_KIND_REALIGN:
        snprintf(line, sizeof(line),
                 "BBHTH : failed id %d, opcode %d, ret %d, block %u, atype %d, blk-status (%u,%u,%u) (%u,%u,%u)\n",
                 (int)w->kind, (int)w->opcode, r, ra->pbn, (int)ra->atype, ra->status[0] & 0xFu,
                 (ra->status[0] >> 4) & 7u, ra->status[0] >> 7, ra->status[1] & 0xFu, (ra->status[1] >> 4) & 7u,
                 ra->status[1] >> 7);
        break;
    case BBH_KIND_RDWL:
    case BBH_KIND_WRWL:
        snprintf(line, sizeof(line), "BBHTH : failed id %d, opcode %d, ret %d, eb-num %u\n", (int)w->kind,
                 (int)w->opcode, r, w->u.wl.eb);
        break;
    default:
        snprintf(line, sizeof(line), "BBHTH : failed id %d, opcode %d, ret %d\n", (int)w->kind, (int)w->opcode, r);
    }
    PXM_ERR(dev->ctrl, "%s", line);
    if (bbh->ring >= 0)
        pxmdebug_dbuf_printf(bbh->ctrl, bbh->ring, "%s", line);
}

// Picks the handler by opcode, not kind: 1 and 2 go to handle_we, 0 to read_item, the rest to
// wl_item. Only an error that is not retried is returned, since the thread answers a non-zero
// result by making the partition read-only.
int do_work(struct bbh_state *bbh, u32 q, struct bbh_work_item *w)
{
    struct btu_device *dev = bbh->dev;
    int r;
    if (w->opcode == 1 || w->opcode == 2)
        r = handle_we(dev, bbh, w);
    else if (w->opcode == 0)
        r = read_item(dev, bbh, w);
    else
        r = wl_item(dev, w);

    // Cleared before any requeue: with the bit still set, add_badblock_work_relocate would refuse
    // the retry with -EEXIST.
    if (w->kind == BBH_KIND_RELOC)
        bbh_clear_queued(bbh, w->u.rl.pbn);
    struct bbh_work_queue *wq = &bbh->q[q];
    if (!r) {
        __atomic_add_fetch(&wq->done, 1, __ATOMIC_RELAXED);
        return 0;
    }
    // An item the queue does not take back has no later run to return its references, so they go
    // now. The readd count covers both outcomes.
    if (retryable(r)) {
        /* A retried item keeps its references. */
        if (requeue(bbh, q, w))
            release(dev, w);
        __atomic_add_fetch(&wq->readd, 1, __ATOMIC_RELAXED);
        return 0;
    }
    log_failed(bbh, w, r);
    release(dev, w);
    __atomic_add_fetch(&wq->fail, 1, __ATOMIC_RELAXED);
    return r;
}

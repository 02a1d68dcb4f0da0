/* A pool's rebuilder: it moves the pool's flagged segments off the failing
 * slice, best first, one erase block at a time, and the last rebuilder to
 * end closes the rebuild. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/rebuild/btu_rebuild_int.h"
#include "ftl/src/seg/btu_segh_ctx.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "kplat/time.h"

/* Types no rebuild moves: header-area segments and every kind that is not
 * user data (active data among them); their owners move them. */
#define REBUILD_SKIP_TYPE_BITS 0x9eu

static bool flagged(struct btu_segh *s)
{
    spin_lock(&s->lock);
    const bool f = s->state & SEG_ST_REBUILD;
    spin_unlock(&s->lock);
    return f;
}

static bool unexpected_type(u32 t)
{
    return t == SEG_TYPE_RESERVED || (t & REBUILD_SKIP_TYPE_BITS);
}

static bool holds_nothing(u32 t)
{
    t = seg_type_kind(t);
    return t == SEG_TYPE_FREE || t == SEG_TYPE_DIRTY || t == SEG_TYPE_BAD;
}

static bool should_end(struct btu_device *dev) { return qftl_is_ro(dev) || kthread_should_stop(); }

/* The flagged segment of the pool with the most invalid blocks beyond
 * those of its bad erase blocks. The score is signed and any flagged
 * segment qualifies: a fully valid one (score 0 or below) must be moved
 * too, or it would stay on the failing slice. Ties keep the first. */
struct btu_segh *rebuild_select_seg(struct btu_device *dev, struct rb_worker *w, u32 first, u32 n, u32 *skipped_left)
{
    struct btu_segh *best = nullptr;
    s64 best_score = 0;
    *skipped_left = 0;
    for (u32 i = 0; i < n; i++) {
        struct btu_segh *s = &dev->segh.segs[first + i];
        spin_lock(&s->lock);
        const bool f = s->state & SEG_ST_REBUILD;
        const s64 score = (s64)s->inval_cnt - (s64)dev->d.blks_per_eb * (s64)s->bad_eb_count;
        spin_unlock(&s->lock);
        if (!f)
            continue;
        if (w->skipped[i]) {
            (*skipped_left)++;
            continue;
        }
        if (!best || score > best_score) {
            best = s;
            best_score = score;
        }
    }
    return best;
}

int relocate_eb_retry(struct btu_device *dev, struct bbh_reloc_ctx *ctx, struct btu_segh *seg, u32 eb,
                      struct rb_worker *w)
{
    u32 attempt = 0;
    bool failed_before = false;
    for (;;) {
        const int rc = btu_relocate_eb_and_markbad(dev, ctx, eb, RELOC_REASON_REBUILD, RELOC_MB_NONE);
        if (!rc) {
            if (failed_before)
                w->repeats.fetch_add(1);
            return 0;
        }
        if (rc == -EROFS && qftl_is_ro(dev))
            return rc;
        failed_before = true;
        PXM_WARN(dev->ctrl, "Rebuild: EB (%X.%X.%X) returned %d from relocate. Retrying.\n", (u32)w->pool,
                 seg->sf_no, attempt, rc);
        w->eb_failures.fetch_add(1);
        if (rc == -EAGAIN) {
            /* Waits on another thread's progress: not an attempt, but a
             * stop must not wait for it. */
            if (kthread_should_stop())
                return rc;
            msleep(1);
            continue;
        }
        if (++attempt < REBUILD_EB_ATTEMPTS)
            continue;
        w->repeats.fetch_add(1);
        btu_set_ro(dev, "Rebuild on %d persistently failed with %d\n", (int)eb, rc);
        return -EROFS;
    }
}

/* Moves every erase block of seg; true when all of them moved. */
static bool rebuild_seg(struct btu_device *dev, struct rb_worker *w, struct btu_segh *seg)
{
    const u32 first_pbn = seg->wb_start * dev->d.fb_per_wb;
    const u32 first_eb = (u32)((u64)first_pbn * dev->blk_size / dev->eb_size);
    const u32 E = dev->seg_size / dev->eb_size;
    qftl_btu_get_seg_bb_reference(dev, first_pbn, 1);
    int rc = 0;
    for (u32 e = 0; e < E && !rc; e++)
        rc = relocate_eb_retry(dev, &w->ctx, seg, first_eb + e, w);
    qftl_btu_put_seg_bb_reference(dev, first_pbn, 1);
    return rc == 0;
}

static void rebuilder_exit(struct rb_worker *w, bool stopped)
{
    struct btu_rebuild *rb = w->rb;
    if (stopped)
        rb->stopped_workers.fetch_add(1);
    if (w->ctx_up)
        btu_bbh_reloc_dealloc(w->dev, &w->ctx);
    w->ctx_up = false;
    if (rb->workers.fetch_sub(1) == 1) {
        rebuild_done(w->dev);
        wake_up_all(&rb->wq);
    }
}

int rebuilder(void *arg)
{
    struct rb_worker *w = (struct rb_worker *)arg;
    struct btu_device *dev = w->dev;
    const u32 p = (u32)w->pool;
    const u32 n = (u32)(dev->du_size / dev->seg_size), first = p * n;
    PXM_INFO(dev->ctrl, "Rebuild: thread starting for pool %d\n", (int)p);
    for (u32 i = 0; i < n; i++) {
        struct btu_segh *s = &dev->segh.segs[first + i];
        PXM_ASSERT(s->pool == p);
        w->total += flagged(s);
    }
    for (;;) {
        if (should_end(dev))
            break;
        u32 skipped_left = 0;
        struct btu_segh *seg = rebuild_select_seg(dev, w, first, n, &skipped_left);
        if (!seg) {
            if (skipped_left)
                PXM_WARN(dev->ctrl, "Rebuild: pool %d ends with %u segments it cannot rebuild\n", (int)p,
                         skipped_left);
            break;
        }
        if (!flagged(seg))
            continue;
        PXM_ASSERT(__atomic_load_n(&dev->btu_state_flags, __ATOMIC_ACQUIRE) & BTU_ST_REBUILD);
        if (qftl_btu_wait_for_erase(dev))
            continue;
        spin_lock(&seg->lock);
        const u32 type = seg->sf_seg_type, state = seg->state;
        spin_unlock(&seg->lock);
        if (holds_nothing(type)) {
            /* Collected since the mount (or never written): nothing on the
             * slice to move, as the mount's recount finds for these. Left
             * flagged until its erase, it could end the rebuild read-only. */
            btu_rebuild_seg_done(dev, seg->sf_no);
            w->rebuilt.fetch_add(1);
            continue;
        }
        if (unexpected_type(type)) {
            /* Picking it again at once would spin: it waits for the erase
             * path or the end of the thread. */
            w->unexpected.fetch_add(1);
            w->skipped[seg->sf_no - first] = 1;
            continue;
        }
        if (!(type & SEG_TYPE_PASSIVE)) {
            PXM_ERR(dev->ctrl, "Rebuild: Invalid segment (%X.%X) marked for rebuild. Type %X, state %X\n", p,
                    seg->sf_no, type, state);
            w->unexpected.fetch_add(1);
            PXM_ASSERT(type & SEG_TYPE_PASSIVE);
        }
        if (rebuild_seg(dev, w, seg)) {
            btu_rebuild_seg_done(dev, seg->sf_no);
            w->rebuilt.fetch_add(1);
        }
    }
    const bool stopped = kthread_should_stop();
    PXM_INFO(dev->ctrl, "Rebuild: thread done for pool %d\n", (int)p);
    rebuilder_exit(w, stopped);
    return 0;
}

void rebuild_done(struct btu_device *dev)
{
    struct btu_rebuild *rb = rebuild_of(dev);
    u32 one = 1;
    PXM_ASSERT(rb->init_count.compare_exchange_strong(one, 0));
    const u32 left = dev->rebuild_pending_segs.load();
    if (!left) {
        const int rc = btu_seg_write(dev, &dev->segh.segs[0], SEGH_W_SYNC);
        if (!rc && !ndm_notify_reconstruct_done(rb->zone))
            PXM_IMP(dev->ctrl, "RAID rebuild ended for for device ztc%s\n", dev->name);
        spin_lock(&dev->state_lock);
        __atomic_and_fetch(&dev->btu_state_flags, ~BTU_ST_REBUILD, __ATOMIC_RELEASE);
        spin_unlock(&dev->state_lock);
        return;
    }
    if (!rb->stopped_workers.load() && !qftl_is_ro(dev))
        btu_set_ro(dev, "Unable to Rebuild (segments remaining %d).", (int)left);
}

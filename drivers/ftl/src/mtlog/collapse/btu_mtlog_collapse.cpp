/* The collapse: once the reverse map is synced, the log entries written
 * before the sync rebuild nothing any more, so the passive log segments that
 * existed before it are released. One thread per instance does it whenever
 * asked; the same file holds the call through which other threads ask the
 * writer for a commit (and sync) and wait for it. */
#define BTU_SRC "btu_mtlog_collapse.cpp"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/core/btu_wg.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/mtlog/chain/btu_mtseg_chain.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/rmap/qtree_flash.h"
#include "diagnostic/pxmdebug.h"

#define MT_PREALLOC_SEGS 16u
#define MT_REFILL_NONE 8u

struct mt_collapse_rmap_ops mt_collapse_rmap = {btu_rmap_sync, btu_rmap_gc};
int (*mt_release_hook)(struct btu_device *dev, struct btu_segh *seg);

int btu_initiate_metalog_collapse(struct btu_device *dev, u32 sync, u32 kind)
{
    struct btu_mtlog_ctx *c = mt_ctx(dev);
    /* The namespace code's waiting kind 1 is the commit-and-sync bit
     * itself, which nothing acknowledges: it waits on kind 5's bit. */
    if (kind == 1)
        kind = 5;
    if (kind < 2 || kind > 5)
        return -EINVAL;
    if (!c)
        return 0;
    c->req_bits.fetch_or(sync ? MT_REQ_COMMIT_SYNC : MT_REQ_COMMIT);
    if (kind == 2) {
        wake_up(&c->wr_thread.wq);
        return 0;
    }
    const u32 bit = MT_REQ_KIND(kind);
    BTU_ASSERT(!(c->req_bits.load() & bit) && !(c->ack_bits.load() & bit));
    c->req_bits.fetch_or(bit);
    wake_up(&c->wr_thread.wq);
    /* Without a writer nothing is queued that a commit could cover, and
     * nothing would ever acknowledge: the stop of the writer releases
     * whoever still waits (btu_mtlog_deinit_thread). */
    if (!__atomic_load_n(&c->wr_thread.task, __ATOMIC_ACQUIRE)) {
        c->req_bits.fetch_and(~bit);
        c->ack_bits.fetch_and(~bit);
        return 0;
    }
    wait_event(c->ack_wq, c->ack_bits.load() & bit);
    c->ack_bits.fetch_and(~bit);
    return 0;
}

void btu_meta_collapse(struct btu_device *dev)
{
    dev->meta_collapse_reqs.fetch_add(1);
    struct btu_mtlog_ctx *c = mt_ctx(dev);
    if (c && c->collapse_running.load())
        mt_request_collapse(c);
}

u32 btu_meta_collapse_requests(struct btu_device *dev) { return dev->meta_collapse_reqs.load(); }

static void mt_l0_reserve(struct btu_device *dev, u32 on)
{
    if (!dev->aseg)
        return;
    if (on) {
        spin_lock(&dev->aseg_lock);
        dev->aseg->rsv_rmapl0 = 1;
        spin_unlock(&dev->aseg_lock);
    } else {
        __atomic_store_n(&dev->aseg->rsv_rmapl0, 0, __ATOMIC_RELEASE);
    }
}

/* The L0 map pools' open delayed writes go out before the map writes into
 * them; nothing waits for them to finish. */
static void mt_force_l0_pools(struct btu_device *dev)
{
    for (u32 p = 0; p < BTU_MAX_POOLS && p < 128; p++) {
        spin_lock(&dev->aseg_lock);
        const bool l0 = btu_m128_test(dev->du_mask[BTU_DUM_RMAPL0], p);
        spin_unlock(&dev->aseg_lock);
        if (l0)
            btu_wg_force_commit(dev, p, dev->wg_mask[p]);
    }
}

static int mt_rmap_gc(struct btu_device *dev)
{
    mt_l0_reserve(dev, 1);
    mt_force_l0_pools(dev);
    const int rc = mt_collapse_rmap.gc(dev);
    mt_l0_reserve(dev, 0);
    return rc;
}

static bool mt_dev_stopped(struct btu_device *dev)
{
    return dev->btu_state_flags & (BTU_ST_RO | BTU_ST_ADMIN_OFFLINE);
}

/* The collapse thread's stop: its own flag (a stop from the shutdown, or a
 * collapse run in the caller's context), or kthread_stop on the thread. */
static bool mt_gc_should_stop(struct btu_device *dev)
{
    struct mt_thread_rec *r = &mt_ctx(dev)->gc_thread;
    return __atomic_load_n(&r->stop, __ATOMIC_ACQUIRE) || (r->task && r->task == current && kthread_should_stop());
}

/* Releases one marked node's segment: zombie, its failing erase blocks bad,
 * then dirty for the erase thread. */
static int mt_release_node(struct btu_device *dev, struct mt_chain_node *node)
{
    struct btu_mtlog_ctx *c = mt_ctx(dev);
    struct btu_segh *seg = node->seg;
    spin_lock(&c->spare_lock);
    list_add_tail(&node->link, &c->spare_list);
    spin_unlock(&c->spare_lock);
    int rc = mt_release_hook ? mt_release_hook(dev, seg) : 0;
    if (!rc)
        rc = btu_mark_zombie(dev, seg);
    if (rc) {
        btu_set_ro(dev, "mark zombie failed on the segment %u\n", seg->sf_no);
        return rc;
    }
    const u64 seg_off = (u64)seg->sf_no * dev->seg_size;
    for (u32 i = 0; i < MT_MAX_EBS_PER_SEG; i++) {
        if (!(node->bad_eb.load() & (1ull << i)))
            continue;
        ftl_mark_bad(dev, seg_off + (u64)i * dev->eb_size, 0xff, 0);
        node->bad_eb.fetch_and(~(1ull << i));
    }
    rc = btu_mark_dirty(dev, seg);
    if (rc) {
        btu_set_ro(dev, "mark dirty failed on the segment %u\n", seg->sf_no);
        return rc;
    }
    node->collapse_mark = 0;
    node->first_seq = MT_SEQ_NONE;
    node->seg = nullptr;
    BTU_ASSERT(node->bad_eb.load() == 0);
    return 0;
}

int mt_commit_collapsed_data(struct btu_device *dev)
{
    struct btu_mtlog_ctx *c = mt_ctx(dev);
    struct mt_update_map_desc *d = c->desc;
    c->collapse_in_progress.store(1);
    u32 stops = 0;
    bool repeat = false;
    int rc = 0;
    for (;;) {
        rc = 0;
        u32 n = 0;
        spin_lock(&c->seg_lock);
        struct mt_chain_node *node;
        list_for_each_entry(node, &c->seg_list, link) {
            BTU_ASSERT(node->seg);
            node->collapse_mark = 1;
            n++;
        }
        spin_unlock(&c->seg_lock);

        if (d) {
            const u64 a = d->rmap_added + d->rmap_skipped;
            if (c->synced_mark != MT_SEQ_NONE)
                d->last_synced = a - c->synced_mark;
            c->synced_mark = a;
            d->sunk_total += n;
            d->sunk_cnt++;
        }
        c->collapses++;

        mt_l0_reserve(dev, 1);
        mt_force_l0_pools(dev);
        rc = mt_collapse_rmap.sync(dev);
        if (rc)
            PXM_ERR(dev->ctrl, "RMAP Sync failed with ret = %d\n", rc);
        mt_l0_reserve(dev, 0);

        if (!rc && c->cur_node && c->cur_node->seg && ++c->sync_cnt == c->sync_limit) {
            /* The writer keeps one segment current for too long: ask it to
             * close it, at its own pace. */
            c->force_passive_cnt++;
            c->req_bits.fetch_or(MT_REQ_COMMIT_SYNC);
        }

        /* Nothing is released without a successful sync. */
        for (u32 k = 0; k < n && !rc; k++) {
            if (mt_dev_stopped(dev)) {
                rc = -EROFS;
                break;
            }
            struct mt_chain_node *rel = nullptr;
            spin_lock(&c->seg_lock);
            list_for_each_entry(node, &c->seg_list, link) {
                if (node->collapse_mark) {
                    rel = node;
                    break;
                }
            }
            if (rel) {
                list_del_init(&rel->link);
                c->seg_cnt--;
            }
            spin_unlock(&c->seg_lock);
            BTU_ASSERT(rel && rel->seg && rel->collapse_mark);
            rc = mt_release_node(dev, rel);
        }

        if (!rc) {
            rc = qftl_btu_wait_for_erase(dev);
            if (!rc && !stops) {
                populate_mtlog_dirty_list(dev, n ? n : MT_REFILL_NONE);
                rc = mt_rmap_gc(dev);
                if (rc == -EAGAIN) {
                    rc = 0;
                    repeat = true;
                } else if (rc && rc != -ESHUTDOWN) {
                    PXM_ERR(dev->ctrl, "RMAP GC failed with ret = %d\n", rc);
                }
            }
        }

        if (mt_gc_should_stop(dev))
            stops++;
        if (stops == 1)
            continue;               /* one last pass releases what accumulated */
        if (stops == 0 && repeat && !rc) {
            repeat = false;
            continue;
        }
        break;
    }
    c->collapse_in_progress.store(0);
    return rc;
}

int mt_collapse_thread_fn(void *arg)
{
    struct mt_thread_rec *r = (struct mt_thread_rec *)arg;
    BTU_ASSERT(r->dev);
    struct btu_device *dev = r->dev;
    struct btu_mtlog_ctx *c = mt_ctx(dev);
    c->collapse_running.store(1);
    int err = 0;
    if (!mt_dev_stopped(dev)) {
        err = mt_rmap_gc(dev);
        if (err && err != -ESHUTDOWN)
            PXM_ERR(dev->ctrl, "RMAP GC failed with ret = %d\n", err);
        while (!err && !mt_dev_stopped(dev)) {
            err = mt_commit_collapsed_data(dev);
            if (err) {
                PXM_ERR(dev->ctrl, "SN %s: CRITICAL. Error encountered: ret %d \n", dev->serial, err);
                break;
            }
            if (mt_gc_should_stop(dev))
                break;
            if (r->req.exchange(0))
                continue;
            wait_event_interruptible(r->wq, r->req.load() || mt_gc_should_stop(dev) ||
                                                signal_pending(current));
            r->req.store(0);
        }
    }
    if (err && !mt_dev_stopped(dev))
        btu_set_ro(dev, "Collapse thread exiting: fatal error %d\n", err);
    while (!mt_gc_should_stop(dev))
        wait_event_interruptible(r->wq, mt_gc_should_stop(dev));
    return 0;
}

void mt_do_sync_collapse(struct btu_device *dev)
{
    struct mt_thread_rec *r = &mt_ctx(dev)->gc_thread;
    /* In the caller's context the stop is asked for at once: the loop runs
     * one collapse and its last pass, then returns. */
    __atomic_store_n(&r->stop, 1, __ATOMIC_RELEASE);
    mt_collapse_thread_fn(r);
    __atomic_store_n(&r->stop, 0, __ATOMIC_RELEASE);
}

int btu_mtlog_gc_init_thread(struct btu_device *dev)
{
    struct btu_mtlog_ctx *c = mt_ctx(dev);
    populate_mtlog_dirty_list(dev, MT_PREALLOC_SEGS);
    const int rc = mt_create_worker_thread(dev, &c->gc_thread, mt_collapse_thread_fn, "ztc_mtc%s");
    if (!rc && !c->collapse_in_progress.load() && c->seg_cnt >= c->collapse_trigger && c->collapse_running.load())
        mt_request_collapse(c);
    return rc;
}

void btu_mtlog_gc_deinit_thread(struct btu_mtlog_ctx *c)
{
    struct mt_thread_rec *r = &c->gc_thread;
    if (!r->task)
        return;
    __atomic_store_n(&r->stop, 1, __ATOMIC_RELEASE);
    wake_up(&r->wq);
    kthread_stop(r->task);
    r->task = nullptr;
}

/* Choosing one victim per pool and reading its reverse map ahead. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/gc/gc_victim.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/rmap/qtree_flash.h"
#include "ftl/src/seg/btu_segh.h"
#include "kplat/time.h"
#include "ndm/ndm_bb.h"

#define FEAT_DEL_LOG (0x4ull | 0x10000ull)

u32 gc_data_blocks_per_eb(struct btu_device *dev) { return dev->d.data_fb_per_wb * dev->wbs_per_eb; }

void get_badeb_inval_count(struct btu_device *dev, struct btu_segh *seg, u32 *bad, u32 *half)
{
    *bad = *half = 0;
    const bool bbr = btu_layout_bbr_supported(dev);
    const u32 eb_data = gc_data_blocks_per_eb(dev);
    const u32 half_loss = (dev->d.data_fb_per_wb - dev->d.bbr_fb_per_wb) * dev->wbs_per_eb;
    for (u32 e = 0; e < dev->ebs_per_seg; e++) {
        if (!(seg->sf_seg_type & 0x10003u)) {
            PXM_ERR(dev->ctrl, "Something invalid seg_no=%d seg_type=0x%x eb_index=%d\n", (int)seg->sf_no,
                    seg->sf_seg_type, (int)e);
            continue;
        }
        spin_lock(&seg->lock);
        const u32 nib = fseg_get_nibble(seg, e);
        spin_unlock(&seg->lock);
        if (bbr && nib) {
            if (nib == 2)
                *half += half_loss;
            else if (nib == 3)
                *bad += eb_data;
            continue;
        }
        struct ndm_bb_result res = {};
        const u64 off = (u64)seg->sf_no * dev->seg_size + (u64)e * dev->eb_size;
        const int r = ndm_block_is_bad(dev->zone, (s64)off, dev->eb_size, &res);
        PXM_ASSERT(r >= 0);
        if (r > 0)
            *bad += eb_data;
    }
}

static bool fully_invalid(struct btu_device *dev, const struct btu_segh *s)
{
    return (u32)s->inval_cnt == dev->d.blks_per_seg;
}

static bool idle_seg(const struct btu_segh *s) { return !s->rd_cnt && !s->bb_ref && !s->alloc_ref; }

/* Frees a segment with no valid block; true when its deletion was logged
 * and its erase waits for the barrier. */
static bool free_direct(struct gc_state *g, struct btu_segh *s, bool usb)
{
    struct btu_device *dev = g->dev;
    if (dev->feature_word & FEAT_DEL_LOG) {
        const int rc = btu_write_del_seg_log(dev, s->sf_no * dev->d.blks_per_seg, 0);
        PXM_ASSERT(!rc);
        g->ctr[GCC_DELETE_SEGS]++;
        spin_lock(&s->lock);
        s->state |= GC_SEG_DEL_PENDING;
        spin_unlock(&s->lock);
        return true;
    }
    const int rc = btu_mark_dirty(dev, s);
    PXM_ASSERT(!rc);
    if (usb) {
        g->ctr[GCC_USB_ERASE]++;
    } else {
        dev->inval_blks.fetch_sub(dev->d.blks_per_seg);
        g->ctr[GCC_REG_ERASE]++;
    }
    return false;
}

/* After the log's barrier, every segment whose deletion was logged. */
static void free_pending(struct gc_state *g, enum gc_ctr ctr)
{
    struct btu_device *dev = g->dev;
    const int rc = qftl_btu_mtlog_barrier(dev);
    PXM_ASSERT(!rc);
    for (u32 i = 0; i < dev->acct->nsegs; i++) {
        struct btu_segh *s = fseg_seg(dev, i);
        if (!(s->state & GC_SEG_DEL_PENDING))
            continue;
        spin_lock(&s->lock);
        s->state &= ~GC_SEG_DEL_PENDING;
        spin_unlock(&s->lock);
        const int r = btu_mark_dirty(dev, s);
        PXM_ASSERT(!r);
        g->ctr[ctr]++;
    }
}

static bool usb_empty(struct btu_device *dev, const struct btu_segh *s)
{
    return s->sf_seg_type == SEG_TYPE_USB_PASSIVE && (u32)s->inval_cnt == btu_seg_usb_cap(dev) && idle_seg(s);
}

u32 gc_drop_flags(struct btu_device *dev)
{
    if (!(dev->feature_word & BTU_FEAT_SPARSE))
        return 0;
    u64 c[5];
    for (u32 i = 0; i < 5; i++)
        c[i] = dev->attr_valid[i].load(std::memory_order_relaxed);
    /* A class gives way once it and the classes kept longer fill their
     * threshold: REC_L after class 0 and dirty data, REC_M after REC_L. */
    const u64 upto_l = c[0] + c[1] + c[2];
    u32 df = GC_DROP_REC_H;
    if (upto_l > dev->d.lblks_110)
        df |= GC_DROP_REC_L;
    if (upto_l + c[3] > dev->d.rec_thr_lo)
        df |= GC_DROP_REC_M;
    return df;
}

u32 gc_extra_credit(struct btu_device *dev, const struct btu_segh *s, u32 df, s64 up, u32 ftl_time)
{
    const u64 l = __atomic_load_n(&s->qc[SEGH_QC_REC_L], __ATOMIC_RELAXED);
    const u64 m = __atomic_load_n(&s->qc[SEGH_QC_REC_M], __ATOMIC_RELAXED);
    const u64 h = __atomic_load_n(&s->qc[SEGH_QC_REC_H], __ATOMIC_RELAXED);
    const u64 e_h = (df & GC_DROP_REC_H) ? h : 0, e_l = (df & GC_DROP_REC_L) ? l : 0;
    /* The erase time may lie ahead of a clock that was set back. */
    const s64 since_erase = (s64)ftl_time - (s64)s->sf_erase_time;
    const s64 age = since_erase < up ? since_erase : up;
    /* Too young for its reads to tell whether it is hot. */
    if (age <= 299)
        return (u32)e_h;
    const u64 segs_up = (u64)up * dev->total_segs;
    if (!segs_up)
        return (u32)(e_h + e_l);
    const u64 heat = ((u64)__atomic_load_n(&s->qc[SEGH_QC_READ], __ATOMIC_RELAXED) << 16) / (u64)age;
    const u64 dev_heat = (dev->read_count.load(std::memory_order_relaxed) << 16) / segs_up;
    u64 e_m = 0;
    if (df & GC_DROP_REC_M)
        /* Read at more than a quarter of the average rate: the hotness
         * test of the gathering will keep part of its REC_M data. */
        e_m = (!heat || dev_heat >= 4 * heat) ? m : m * dev_heat / (4 * heat);
    return (u32)(e_h + e_m + e_l);
}

struct btu_segh *gc_pool_victim(struct gc_state *g, u32 p, u32 df, bool *pending)
{
    struct btu_device *dev = g->dev;
    struct btu_seg_acct *a = dev->acct;
    /* drop_flags is 0 in dense mode, so its segments get no credit. */
    const s64 up = (s64)(jiffies / 100) - dev->up_start;
    const u32 ftl_time = btu_instance_time(dev);
    const u32 free_all = a->free.load(), pool_free = __atomic_load_n(&fseg_pool(dev, p)->free, __ATOMIC_RELAXED);
    const bool skipped = pool_free > free_all / g->pools + 4;
    if (skipped)
        g->ctr[GCC_DU_SKIPPED]++;
    struct btu_segh *best = nullptr;
    s64 best_score = 0;
    for (u32 i = p * a->segs_per_pool; i < (p + 1) * a->segs_per_pool && i < a->nsegs; i++) {
        struct btu_segh *s = fseg_seg(dev, i);
        spin_lock(&s->lock);
        const u32 st = s->state;
        if (st & GC_SEG_COOL) {
            s->state = (st & ~GC_SEG_COOL) | ((st & 0x20u) ? 0x10u : 0);
            spin_unlock(&s->lock);
            continue;
        }
        spin_unlock(&s->lock);
        if ((st & 0x800u) && !fully_invalid(dev, s))
            continue;
        if (s->sf_seg_type == SEG_TYPE_PASSIVE && !s->alloc_ref) {
            u32 bad, half;
            get_badeb_inval_count(dev, s, &bad, &half);
            if (fully_invalid(dev, s) || skipped || (st & 0x40u)) {
                if (fully_invalid(dev, s) && idle_seg(s))
                    *pending |= free_direct(g, s, false);
                continue;
            }
            const s64 score = (s64)s->inval_cnt - bad - half + (df ? gc_extra_credit(dev, s, df, up, ftl_time) : 0);
            if (!best || score > best_score ||
                (score == best_score && best->sf_erase_count > s->sf_erase_count)) {
                best = s;
                best_score = score;
            }
        } else if (usb_empty(dev, s)) {
            *pending |= free_direct(g, s, true);
        }
    }
    return best;
}

void select_victim_segments_and_fire_rmap(struct gc_state *g, u32 si)
{
    struct btu_device *dev = g->dev;
    struct gc_victim_set *S = &g->set[si];
    S->drop_flags = gc_drop_flags(dev);
    gc_wait_rmap_read(g, si);
    /* Drops leave no copy behind: their deletions must be durable before
     * the blocks they freed count towards a victim that will be erased. */
    if (dev->feature_word & BTU_FEAT_SPARSE)
        qftl_btu_mtlog_barrier(dev);
    down(&g->victim_sem);
    u32 n = 0;
    bool pending = false;
    for (u32 p = 0; p < g->pools; p++) {
        S->victim[p] = nullptr;
        __atomic_or_fetch(&S->pools[p / 64], 1ul << (p % 64), __ATOMIC_RELAXED);
    }
    for (u32 p = 0; p < g->pools; p++) {
        struct btu_segh *v = gc_pool_victim(g, p, S->drop_flags, &pending);
        if (v && btu_m128_test(dev->du_mask[BTU_DUM_MB], p) && fseg_mb_seg_to_bad_du(dev, fseg_pool(dev, p), v)) {
            btu_relocate_seg(dev, v);
            v = nullptr;
        }
        if (!v) {
            __atomic_and_fetch(&S->pools[p / 64], ~(1ul << (p % 64)), __ATOMIC_RELAXED);
            continue;
        }
        if (v->aflag & 0x2)
            g->ctr[GCC_VICTIM_DATA]++;
        if (v->aflag & 0x4)
            g->ctr[GCC_VICTIM_GC]++;
        S->victim[p] = v;
        S->victim_ec[p] = v->sf_erase_count;
        spin_lock(&v->lock);
        v->state |= GC_SEG_COOL;
        v->gc_count++;
        spin_unlock(&v->lock);
        n++;
    }
    if (pending)
        free_pending(g, GCC_REG_ERASE);
    up(&g->victim_sem);
    S->victim_count = n;
    gc_fire_rmap_read(dev, si);
}

void rmap_read_done(struct btu_device *dev, int status, void *ctx)
{
    struct gc_state *g = gc_of(dev);
    const u32 c = (u32)(uintptr_t)ctx, si = c / g->pools;
    PXM_ASSERT(si < GC_SETS);
    struct gc_victim_set *S = &g->set[si];
    S->rmap_status[c % g->pools] = status;
    if (S->rmap_done.fetch_add(1) + 1 == S->victim_count.load())
        wake_up(&S->wq);
}

static int read_pool(struct btu_device *dev, struct gc_victim_set *S, u32 p, struct rmap_lookup_ctx *lctx)
{
    const u32 bps = dev->d.blks_per_seg;
    const size_t o = (size_t)p * bps;
    return btu_rmap_read(dev, S->victim[p]->sf_no * bps, bps, S->rmap_ns + o, S->rmap_lbn + o, S->rmap_attr + o,
                         lctx);
}

int gc_fire_rmap_read(struct btu_device *dev, u32 si)
{
    struct gc_state *g = gc_of(dev);
    struct gc_victim_set *S = &g->set[si];
    S->rmap_done = 0;
    for (u32 p = 0; p < g->pools; p++)
        S->rmap_status[p] = 0;
    int last = 0;
    for (u32 p = 0; p < g->pools; p++) {
        if (!S->victim[p])
            continue;
        const size_t o = (size_t)p * dev->d.blks_per_seg;
        struct rmap_lookup_ctx *l = &S->lctx[p];
        l->done = rmap_read_done;
        l->arg = (void *)(uintptr_t)(si * g->pools + p);
        l->ns = S->rmap_ns + o;
        l->values = S->rmap_lbn + o;
        l->attrs = S->rmap_attr + o;
        const int rc = read_pool(dev, S, p, l);
        PXM_ASSERT(rc != -EINVAL);
        if (rc) {
            PXM_ERR(dev->ctrl, "Error reading map for segment %u, ret %d\n", S->victim[p]->sf_no, rc);
            rmap_read_done(dev, rc, l->arg);
        }
        last = rc;
    }
    return last;
}

int gc_wait_rmap_read(struct gc_state *g, u32 si)
{
    struct btu_device *dev = g->dev;
    struct gc_victim_set *S = &g->set[si];
    const u32 want = S->victim_count.load(), done = S->rmap_done.load();
    if (done < want) {
        const u64 t0 = get_cycles();
        wait_event(S->wq, S->rmap_done.load() == S->victim_count.load());
        g->rmap_wait += get_cycles() - t0;
        g->ctr[GCC_RMAP_OUTLIERS] += want - done;
    }
    PXM_ASSERT(S->rmap_done.load() == S->victim_count.load());
    for (u32 p = 0; p < g->pools; p++) {
        if (!S->rmap_status[p] || !S->victim[p])
            continue;
        const u32 first = S->victim[p]->sf_no * dev->d.blks_per_seg;
        const int node = (int)(first / qtf_entries_per_node(dev->mseg->tree));
        PXM_INFO(dev->ctrl, "Error async-reading map for segment %u, node-num %d, ret %d\n", S->victim[p]->sf_no, node,
                 S->rmap_status[p]);
        g->ctr[GCC_RMAP_SYNC]++;
        const int rc = read_pool(dev, S, p, nullptr);
        if (rc) {
            PXM_ERR(dev->ctrl, "Error reading map for segment %u, ret %d\n", S->victim[p]->sf_no, rc);
            return rc;
        }
        S->rmap_status[p] = 0;
    }
    return 0;
}

void scan_for_free_usb_segments(struct btu_device *dev)
{
    struct gc_state *g = gc_of(dev);
    bool pending = false;
    for (u32 i = 0; i < dev->acct->nsegs; i++) {
        struct btu_segh *s = fseg_seg(dev, i);
        if (usb_empty(dev, s))
            pending |= free_direct(g, s, true);
    }
    if (pending)
        free_pending(g, GCC_USB_ERASE);
}

/* The mount-time recount: the counters the running FTL keeps by increments
 * are derived once from the rebuilt forward map, the map is proven sound on
 * the way (user segments only, known namespaces, no block mapped twice),
 * and a sweep settles every user segment's type from its counts. */
#define BTU_SRC "drivers/ftl/btu_trans"
#include <atomic>

#include "ftl/src/core/btu_assert.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/pool/btu_rdwl.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/sched.h"
#include "kplat/lock.h"

/* Types that never hold user blocks. */
#define RECOUNT_BAD_TYPES 0x4DCu
#define RECOUNT_CHUNK_SHIFT 29u

struct recount_ctx {
    struct btu_device *dev;
    u64 first, last;
    std::atomic<int> *running;
    wait_queue_head_t *wq;
    struct task_struct *task;
    u32 chunk_shift;
    u8 **pbn_bitmap;
    u32 count;
    u32 atomic_inval;
    int err;                                /* the sparse walk's stop */
};

static bool test_and_set_pbn(struct recount_ctx *x, u32 p)
{
    u8 *chunk = x->pbn_bitmap[p >> x->chunk_shift];
    const u64 b = p & ((1ull << x->chunk_shift) - 1);
    const u8 bit = (u8)(1u << (b & 7));
    return std::atomic_ref<u8>(chunk[b >> 3]).fetch_or(bit) & bit;
}

static void bad_map(struct btu_device *dev, u32 ns, u64 lbn, u32 p, const struct btu_segh *s, const char *why)
{
    PXM_ERR(dev->ctrl, "Bad map: ns %d lbn %llu pbn %d seg %d type 0x%x", ns, (unsigned long long)lbn, p,
            s ? s->sf_no : 0, s ? s->sf_seg_type : 0);
    btu_set_ro(dev, "%s", why);
}

/* One mapped entry. -22 stops the walk (a negative invalid count). */
static int count_entry(struct recount_ctx *x, u32 ns, u64 lbn, u32 p, u32 c)
{
    struct btu_device *dev = x->dev;
    /* A value past the table would index outside the segment records. */
    if (p < 2 || p > dev->trans->max_pbn) {
        bad_map(dev, ns, lbn, p, nullptr, "map pointing to invalid pbn");
        return 0;
    }
    if (ns >= FMAP_NS_MODES) {
        bad_map(dev, ns, lbn, p, nullptr, "map pointing to invalid ns");
        return 0;
    }
    struct btu_segh *s = btu_seg_of_pbn(dev, p);
    const u32 type = __atomic_load_n(&s->sf_seg_type, __ATOMIC_RELAXED);
    if ((type & SEG_TYPE_RESERVED) || (type & RECOUNT_BAD_TYPES)) {
        bad_map(dev, ns, lbn, p, s, "map pointing to invalid segment");
        return 0;
    }
    s32 inval;
    if (x->atomic_inval)
        inval = std::atomic_ref<s32>(s->inval_cnt).fetch_sub(1) - 1;
    else
        inval = --s->inval_cnt;
    if (qftl_wl_caching_enabled(dev) && (dev->btu_state_flags & BTU_ST_DIRTY))
        std::atomic_ref<u32>(s->pln_valid[(p >> dev->d.blks_per_eb_log2) & 1]).fetch_add(1);
    if (c < FMAP_CLASSES)
        std::atomic_ref<u32>(s->qc[c]).fetch_add(1);
    if (inval < 0) {
        PXM_ERR(dev->ctrl, "seg %d has negative inval count \n", s->sf_no);
        return -EINVAL;
    }
    if (!dev->trans->ns_mode[ns].hash)
        bad_map(dev, ns, lbn, p, s, "map pointing to invalid ns");
    if (c < FMAP_CLASSES)
        dev->attr_valid[c].fetch_add(1);
    btu_ns_valid_fb_inc(dev, ns);
    btu_ns_attr_fb_inc(dev, ns, c);
    if (test_and_set_pbn(x, p)) {
        PXM_ERR(dev->ctrl, "map corrupted ns %d lbn %llu pbn %u seg %u sed-type %x icnt %d \n", ns,
                (unsigned long long)lbn, p, s->sf_no, type, s->inval_cnt);
        btu_set_ro(dev, "map corrupted");
    }
    x->count++;
    return 0;
}

static void handle_update_inval_count(u16 ns, u64 lbn, u32 target, u8 cls, u32, u8, u8, void *arg)
{
    struct recount_ctx *x = (struct recount_ctx *)arg;
    if (x->err)
        return;
    u32 p = target;
    if (fmap_is_l4(target))
        p = trans_l4(x->dev, target)->orig_pbn;
    if (!p)
        return;
    x->err = count_entry(x, ns, lbn, p, cls);
}

static int process_lbn_fn(void *arg)
{
    struct recount_ctx *x = (struct recount_ctx *)arg;
    struct btu_device *dev = x->dev;
    if (btu_trans_sparse(dev)) {
        struct qtree_sparse_iter it;
        btu_trans_lbn_iterator_init(dev, &it, 0, nullptr);
        struct qtree_sparse_filter f = {};
        f.mode = QTS_MATCH_ALL;
        const struct qtree_sparse_op op = {QTS_OP_VISIT, 0};
        while (!x->err &&
               btu_trans_lbn_next_range_operation(dev, &it, &f, handle_update_inval_count, x, &op) != -ENODATA)
            ;
        btu_trans_lbn_iterator_fini(dev, &it);
        x->count = 0;
    } else {
        /* A large zone's map is mostly empty: step from one mapped entry to
         * the next (absent nodes still lookup by lbn, which loads them). */
        struct qtree *t = trans_dense(dev);
        const u32 end = (u32)(x->last + 1);
        for (u64 lbn = x->first; lbn <= x->last && !x->err;) {
            u32 p = 0, c = 0;
            btu_trans_read_map_pbn(dev, 0, lbn, &p, nullptr, nullptr, nullptr, &c, nullptr, 0, 0);
            if (p && p != FMAP_UNLOADABLE)
                x->err = count_entry(x, 0, lbn, p, c);
            const u64 next = qtree_next_mapped(t, (u32)lbn, end, false);
            /* Once per L0 node: a yield per lbn costs more than the walk. */
            if ((next ^ lbn) >> QTREE_L0_SHIFT)
                cond_resched();
            lbn = next > lbn ? next : x->last + 1;
        }
    }
    x->running->fetch_sub(1);
    wake_up_all(x->wq);
    return 0;
}

/* A user segment's new type from its counts, and its header queued. */
static int settle_segment(struct btu_device *dev, const struct ndm_zone_params *zp, struct btu_segh *s)
{
    const u32 bps = dev->d.blks_per_seg;
    if (s->inval_cnt < 0) {
        PXM_ERR(dev->ctrl, "seg %d has negative inval count \n", s->sf_no);
        return -EINVAL;
    }
    u32 type;
    bool pending = false;
    if ((u32)s->inval_cnt == bps) {
        BTU_ASSERT(!(s->sf_seg_type & SEG_TYPE_UE));
        if (s->sf_seg_type == SEG_TYPE_FREE && !(dev->btu_state_flags & BTU_ST_DIRTY))
            type = SEG_TYPE_FREE;
        else if (btu_trans_sparse(dev) && !btu_rmap_is_node_deleted(dev, s->sf_no * bps))
            type = SEG_TYPE_PASSIVE;
        else
            type = SEG_TYPE_DIRTY;
        for (u32 plane = 0; dev->cap_alt && plane < 2; plane++) {
            if (btu_compare_alt_orig_seg(dev, s->pool, plane, s)) {
                PXM_INFO(dev->ctrl, "Found an invalid Alt Orig seg %u of type %x in plane %u for pool %u",
                         s->sf_no, s->sf_seg_type, plane, s->pool);
                type = SEG_TYPE_PASSIVE;
            }
        }
    } else {
        if (s->sf_seg_type & SEG_TYPE_DIRTY) {
            PXM_ERR(dev->ctrl, "seg_no(%d) seg_tye(0x%x) has unexpected inval count(%d) expected val(%d)",
                    s->sf_no, s->sf_seg_type, s->inval_cnt, bps);
            btu_set_ro(dev, "seg_no(%d) seg_tye(0x%x) has unexpected inval count(%d) expected val(%d)", s->sf_no,
                       s->sf_seg_type, s->inval_cnt, bps);
        }
        if (s->sf_seg_type == SEG_TYPE_ACTIVE) {
            const u32 t = btu_rdwl_get_thr(dev, zp, s->sf_erase_count);
            if (s->sf_rd_cnt < t)
                s->sf_rd_cnt += (t - s->sf_rd_cnt) / 2;
        }
        dev->inval_blks.fetch_add((u64)s->inval_cnt);
        type = SEG_TYPE_PASSIVE;
        pending = (dev->feature_word & BTU_FEAT_NEWMAGIC_ONLY) && (s->sf_seg_type & SEG_TYPE_UE);
    }
    spin_lock(&s->lock);
    s->sf_seg_type = type | (pending ? SEG_TYPE_UE : 0);
    spin_unlock(&s->lock);
    /* Relocations recorded before the restart are queued again; the
     * header written below no longer holds them. */
    if (pending)
        btu_bb_do_pending_reloc(dev, s);
    /* An instance the walk made read-only writes no header, and still
     * mounts: its segments keep their types in memory only. */
    int rc = btu_fseg_write_header(dev, s, SEGH_W_QUEUE);
    if (rc && rc != -EROFS)
        return rc;
    cond_resched();
    return 0;
}

static void rebuilt_check(struct btu_device *dev, struct btu_segh *s)
{
    if (s->sf_seg_type != SEG_TYPE_DIRTY && s->sf_seg_type != SEG_TYPE_FREE && s->sf_seg_type != SEG_TYPE_BAD)
        return;
    if (!(dev->btu_state_flags & BTU_ST_REBUILD))
        return;
    spin_lock(&s->lock);
    const bool done = s->state & SEG_ST_REBUILD;
    spin_unlock(&s->lock);
    if (!done)
        return;
    btu_rebuild_seg_done(dev, s->sf_no);
    spin_lock(&s->lock);
    s->sf_seg_type = SEG_TYPE_DIRTY;
    spin_unlock(&s->lock);
    btu_fseg_write_header(dev, s, SEGH_W_QUEUE);
}

int update_inval_counts(struct btu_device *dev, const struct ndm_zone_params *zp)
{
    const bool sparse = btu_trans_sparse(dev);
    const u32 W = sparse ? 1 : (u32)(num_init_thrs > 1 ? num_init_thrs : 1);
    u32 total = dev->valid_blks.load();

    const u64 map_bytes = ((dev->raw_cap / dev->blk_size + 7) / 8);
    u8 *bitmap[FMAP_BITMAP_CHUNKS] = {};
    /* alloc_map's chunks are 2^26 bytes: 2^29 bits, the walk's chunk. */
    static_assert(FMAP_BITMAP_CHUNK * 8 == 1ull << RECOUNT_CHUNK_SHIFT);
    if (alloc_map(dev, bitmap, map_bytes))
        return -ENOMEM;
    struct recount_ctx *ctx = (struct recount_ctx *)kcalloc(W, sizeof(*ctx), GFP_KERNEL);
    if (!ctx) {
        free_map(bitmap, map_bytes);
        return -ENOMEM;
    }
    std::atomic<int> running{(int)W};
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    for (u32 i = 0; i < W; i++) {
        ctx[i].dev = dev;
        ctx[i].running = &running;
        ctx[i].wq = &wq;
        ctx[i].chunk_shift = RECOUNT_CHUNK_SHIFT;
        ctx[i].pbn_bitmap = bitmap;
    }

    u32 started = 0;
    if (!sparse) {
        const u64 N = dev->dense_cap / dev->blk_size;
        const u64 share = N / W;
        for (u32 i = 0; i + 1 < W && share; i++) {
            ctx[i].first = i * share;
            ctx[i].last = i * share + share - 1;
            ctx[i].atomic_inval = 1;
            struct task_struct *k = kthread_run(process_lbn_fn, &ctx[i], "ztc%s_ithr%u", dev->name, i);
            if (IS_ERR(k))
                break;
            ctx[i].task = k;
            started++;
        }
        struct recount_ctx *own = &ctx[W - 1];
        own->first = started * share;
        own->last = N ? N - 1 : 0;
        own->atomic_inval = started ? 1 : 0;
        if (N)
            process_lbn_fn(own);
        else
            running.fetch_sub(1);
    } else {
        process_lbn_fn(&ctx[0]);
    }
    const int rest = (int)(W - 1 - started);
    wait_event(wq, running.load() == rest);
    int err = 0;
    for (u32 i = 0; i < W; i++) {
        if (ctx[i].task)
            kthread_stop(ctx[i].task);
        total += ctx[i].count;
        if (ctx[i].err && !err)
            err = ctx[i].err;
    }
    if (!sparse)
        dev->valid_blks.store(total);
    kfree(ctx);
    free_map(bitmap, map_bytes);
    if (err)
        return err;

    struct btu_segh *last = nullptr;
    for (u32 i = 0; i < dev->total_segs; i++) {
        struct btu_segh *s = &dev->segh.segs[i];
        const u32 k = seg_type_kind(s->sf_seg_type);
        if (k == SEG_TYPE_PASSIVE || k == SEG_TYPE_ACTIVE || s->sf_seg_type == SEG_TYPE_FREE ||
            s->sf_seg_type == SEG_TYPE_DIRTY) {
            const int rc = settle_segment(dev, zp, s);
            if (rc)
                return rc;
        }
        rebuilt_check(dev, s);
        last = s;
    }
    if (last) {
        const int rc = btu_fseg_write_header(dev, last, SEGH_W_SYNC);
        return rc == -EROFS ? 0 : rc;
    }
    return 0;
}

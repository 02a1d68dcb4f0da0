/* The metadata-log writer "ztc_mtw%s": takes the published ring slots,
 * packs them into entries in the staging buffer (atomic groups kept whole
 * when they are small), hands each buffer to the stripe layer, then lets the
 * application and the completions follow. It also serves commit requests
 * and polls briefly after a host write asked for low latency. */
#define BTU_SRC "btu_mtlog_writer.cpp"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/mtlog/wr/btu_mtlog_wr.h"
#include "ftl/src/seg/btu_segh.h"
#include "kplat/sched.h"
#include "kplat/time.h"

bool mt_writer_should_stop(struct btu_mtlog_ctx *ctx)
{
    if (__atomic_load_n(&ctx->wr_thread.stop, __ATOMIC_ACQUIRE))
        return true;
    return ctx->wr_thread.task && ctx->wr_thread.task == current && kthread_should_stop();
}

void btu_wakeup_metalog_thread(struct btu_device *dev) { wake_up(&mt_ctx(dev)->wr_thread.wq); }

void btu_mtlog_wake_mtw_thread_unconditional(struct btu_device *dev)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    ctx->fw_pending.fetch_add(1);
    wake_up(&ctx->wr_thread.wq);
}

int mtlog_count_history_prediction_small(struct btu_device *dev)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    return ctx->hist[0] + ctx->hist[1] + ctx->hist[2] + ctx->hist[3] < 17 ? 1 : 0;
}

/* ---- Packing ------------------------------------------------------------- */

static struct mt_map_buf_entry *mt_rec(struct btu_device *dev, u32 idx) { return get_map_buf_from_index(dev, idx); }

static bool mt_has_start(u16 a) { return a & MTLOG_ATTR_BIO_START; }
static bool mt_has_end(u16 a) { return a & MTLOG_ATTR_BIO_END; }

/* The group that starts at ring index idx, with left records of the batch
 * after it (idx included). */
static u32 mt_next_group(struct btu_device *dev, u32 idx, u32 left, bool *atomic)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    *atomic = false;
    if (ctx->grp_remainder) {
        BTU_ASSERT(ctx->grp_remainder <= left);
        return ctx->grp_remainder;
    }
    if (!ctx->atomic_support)
        return left;
    const u16 a0 = mt_rec(dev, idx)->mattr;
    if (mt_has_start(a0)) {
        *atomic = true;
        if (mt_has_end(a0))
            return 1;
        for (u32 i = 1; i < left; i++) {
            const u16 a = mt_rec(dev, idx + i)->mattr;
            if (mt_has_end(a)) {
                BTU_ASSERT(a == MTLOG_ATTR_BIO_END);
                return i + 1;
            }
            BTU_ASSERT(a == MTLOG_ATTR_DEFAULT);
        }
        /* The group's end must have been published with its start. */
        const bool end_published = false;
        BTU_ASSERT(end_published);
        return left;
    }
    BTU_ASSERT(a0 != MTLOG_ATTR_BIO_END);
    BTU_ASSERT(a0 != 0);
    u32 n = 1;
    for (; n < left; n++) {
        const u16 a = mt_rec(dev, idx + n)->mattr;
        if (mt_has_start(a))
            break;
        BTU_ASSERT(!mt_has_end(a) && a != 0);
    }
    return n;
}

static void mt_fill_entry(struct btu_device *dev, u8 *e, u32 idx, u32 k)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    memset(e, 0, ctx->entry_size);
    struct mtlog_entry_hdr *h = (struct mtlog_entry_hdr *)e;
    u16 last_attr = 0;
    for (u32 i = 0; i < k; i++) {
        const struct mt_map_buf_entry *m = mt_rec(dev, idx + i);
        last_attr = m->mattr;
        switch (ctx->layout) {
        case MT_LAYOUT_BASE_PLAIN: {
            struct mtlog_base_entry *b = (struct mtlog_base_entry *)e;
            b->r[i].lbn = (u32)m->lbn;
            b->r[i].pbn = m->pbn;
            break;
        }
        case MT_LAYOUT_BASE_ATTR: {
            BTU_ASSERT(m->mattr != 0);
            struct mtlog_base_entry *b = (struct mtlog_base_entry *)e;
            b->a[i].lbn = (u32)m->lbn;
            b->a[i].pbn = m->pbn;
            b->a[i].dattr = m->dattr;
            break;
        }
        case MT_LAYOUT_SPARSE_PLAIN: {
            struct mtlog_sparse_entry *s = (struct mtlog_sparse_entry *)e;
            s->r[i].lbn = m->lbn;
            s->r[i].ns = m->ns;
            s->r[i].cls = m->cls;
            s->r[i].pbn = m->pbn;
            break;
        }
        case MT_LAYOUT_SPARSE_ATTR: {
            BTU_ASSERT(m->mattr != 0);
            struct mtlog_sparse_entry *s = (struct mtlog_sparse_entry *)e;
            s->a[i].lbn = m->lbn;
            s->a[i].ns = m->ns;
            s->a[i].cls = m->cls;
            s->a[i].pbn = m->pbn;
            s->a[i].dattr = m->dattr;
            break;
        }
        }
    }
    if (ctx->layout == MT_LAYOUT_BASE_ATTR || ctx->layout == MT_LAYOUT_SPARSE_ATTR) {
        h->count = (u16)k;
        h->flags = ctx->atomic_support ? (u16)(MT_FLAG_ATTR | last_attr) : 0;
    } else {
        memcpy(e + 4, &k, 4);
    }
}

static void mt_append_entry(struct btu_device *dev, u8 *e)
{
    if (mt_ctx(dev)->entry_size == MT_SPARSE_ENTRY_SZ)
        mt_mtlog_write_sparse_crc(dev, (struct mtlog_sparse_entry *)e);
    else
        mt_mtlog_write_base_crc(dev, (struct mtlog_base_entry *)e);
}

/* Packs k records from ring index idx into as few entries as the layout
 * allows; returns the record count of the last entry. */
static u32 mt_pack(struct btu_device *dev, u32 idx, u32 k)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    const u32 per = mt_maps_per_entry(ctx->layout);
    u8 e[MT_SPARSE_ENTRY_SZ];
    u32 last = 0;
    while (k) {
        const u32 n = k < per ? k : per;
        mt_fill_entry(dev, e, idx, n);
        mt_append_entry(dev, e);
        idx += n;
        k -= n;
        last = n;
    }
    return last;
}

static void mt_pack_fillers(struct btu_device *dev, u32 f)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    u8 e[MT_SPARSE_ENTRY_SZ];
    for (u32 i = 0; i < f; i++) {
        memset(e, 0, ctx->entry_size);
        struct mtlog_entry_hdr *h = (struct mtlog_entry_hdr *)e;
        h->count = 1;
        h->flags = MT_FLAG_FILLER;
        mt_append_entry(dev, e);
    }
}

static u32 mt_free_entries(const struct btu_mtlog_ctx *ctx)
{
    return (u32)((ctx->stg_end - ctx->stg_wpos) / ctx->entry_size);
}

static void mt_stg_reset(struct btu_mtlog_ctx *ctx) { ctx->stg_unissued = ctx->stg_wpos = ctx->stg_base; }

/* One batch of published records on its way into entries. */
struct mt_batch {
    u32 f, c;
    u32 packed;             /* records of the batch packed so far */
    u32 since_issue;        /* of them, not yet issued */
    u32 last_count;         /* records in the last entry built */
    int result;
};

/* The unissued entries to the stripes; false when the loop must end (shutdown,
 * the batch then retired with it). */
static bool mt_issue(struct btu_device *dev, struct mt_batch *b)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    ctx->hist[ctx->hist_cnt % 4] = b->last_count;
    ctx->hist_cnt++;
    const int rc = mt_issue_dw_request(dev, ctx->stg_unissued, (u32)(ctx->stg_wpos - ctx->stg_unissued),
                                       ctx->stg_first);
    b->result = rc;
    const u32 n = b->since_issue;
    b->since_issue = 0;
    if (rc == -ESHUTDOWN) {
        /* The batch is retired, but its producers are still owed their
         * completions: the records issued and the rest of the batch end
         * with the shutdown status, in ring order, before the loop ends. */
        for (u32 i = b->packed; i < b->c; i++)
            get_cb_buf_from_index(dev, b->f + i)->status = rc;
        ctx->pending_upcalls.fetch_add(n + (b->c - b->packed));
        /* The entries went out: a later pass must not issue them again. */
        if (ctx->stg_wpos == ctx->stg_end)
            ctx->stg_wpos = ctx->stg_base;
        ctx->stg_unissued = ctx->stg_wpos;
        put_write_buffer(dev, b->f, b->c, rc);
        while (ctx->pending_upcalls.load())
            btu_do_upcalls_if_needed(dev, 2, 1);
        mt_recycle_done(dev);
        return false;
    }
    if (n) {
        const s32 fw = ctx->fw_pending.load();
        if (fw < 0)
            PXM_ERR(dev->ctrl, "Force wake pending counter is negative(val=%d)", fw);
        else if (fw > 0)
            ctx->fw_pending.fetch_sub((s32)n < fw ? (s32)n : fw);
        ctx->pending_upcalls.fetch_add(n);
    }
    if (rc != 0 && rc != -EROFS && !qftl_is_ro(dev))
        btu_set_ro(dev, "Mtlog fatal error %d", rc);
    mt_recycle_done(dev);
    return true;
}

/* Loop steps 7 to 9 for one batch; false when the loop must end. */
static bool mt_write_batch(struct btu_device *dev, u32 f, u32 c)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    struct mt_batch b = {f, c, 0, 0, 0, 0};
    ctx->stg_first = f;
    while (b.packed < c) {
        u32 room = mt_free_entries(ctx);
        if (!room) {
            if (!mt_issue(dev, &b))
                return false;
            mt_stg_reset(ctx);
            ctx->stg_first = f + b.packed;
            continue;
        }
        bool atomic;
        const u32 idx = f + b.packed;
        const u32 g = mt_next_group(dev, idx, c - b.packed, &atomic);
        u32 k;
        if (room >= g) {
            k = g;
            ctx->grp_remainder = 0;
        } else if (!atomic || g > MT_MAX_ATOMIC_MAPS) {
            if (atomic) {
                /* Too large to keep whole: logged as ordinary records. */
                struct mt_map_buf_entry *s = mt_rec(dev, idx), *e = mt_rec(dev, idx + g - 1);
                BTU_ASSERT(s->mattr == MTLOG_ATTR_BIO_START && e->mattr == MTLOG_ATTR_BIO_END);
                s->mattr = MTLOG_ATTR_DEFAULT;
                e->mattr = MTLOG_ATTR_DEFAULT;
            }
            k = room;
            ctx->grp_remainder = g - room;
        } else {
            mt_pack_fillers(dev, room);
            BTU_ASSERT(ctx->stg_wpos == ctx->stg_end);
            b.last_count = 1;
            ctx->grp_remainder = g;
            continue;
        }
        b.last_count = mt_pack(dev, idx, k);
        b.packed += k;
        b.since_issue += k;
        if (b.packed == c || ctx->stg_wpos == ctx->stg_end) {
            if (!mt_issue(dev, &b))
                return false;
            if (b.packed < c) {
                mt_stg_reset(ctx);
                ctx->stg_first = f + b.packed;
            }
        }
    }
    if (ctx->stg_wpos == ctx->stg_end)
        ctx->stg_wpos = ctx->stg_base;
    ctx->stg_unissued = ctx->stg_wpos;
    put_write_buffer(dev, f, c, b.result);
    return b.result == 0 || b.result == -EROFS;
}

/* ---- Requests -------------------------------------------------------------- */

static bool mt_segment_aged(struct btu_device *dev, struct btu_segh *seg)
{
    const u32 age = btu_instance_time(dev) - seg->sf_erase_time;
    return get_age_threshold(dev, seg->sf_erase_count) < age;
}

static void mt_serve_requests(struct btu_device *dev)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    const u32 bits = ctx->req_bits.fetch_and(~MT_REQ_MASK) & MT_REQ_MASK;
    if (!qftl_is_ro(dev)) {
        bool ok = true;
        if (ctx->cur_node && ctx->cur_node->seg) {
            const bool commit = (bits & MT_REQ_COMMIT_SYNC) ||
                                ((bits & MT_REQ_COMMIT) && mt_segment_aged(dev, ctx->cur_node->seg));
            if (commit) {
                if (mt_commit_pending_and_handle_failure(dev, 1) == 0)
                    mt_stg_reset(ctx);
                else
                    ok = false;
            }
        }
        if (ok && ctx->collapse_enabled) {
            ctx->gc_thread.req.store(1);
            wake_up(&ctx->gc_thread.wq);
        }
    }
    for (u32 k = 3; k <= 5; k++) {
        if (!(bits & MT_REQ_KIND(k)))
            continue;
        const u32 old = ctx->ack_bits.fetch_or(MT_REQ_KIND(k));
        BTU_ASSERT(!(old & MT_REQ_KIND(k)));
    }
    wake_up_all(&ctx->ack_wq);
}

/* ---- The loop ----------------------------------------------------------------- */

static bool mt_published(struct btu_mtlog_ctx *ctx) { return ctx->wr_thread.published.load() != 0; }

static bool mt_wake_cond(struct btu_mtlog_ctx *ctx)
{
    return mt_published(ctx) || ctx->cb_done.load() || mt_writer_should_stop(ctx) ||
           (ctx->req_bits.load() & MT_REQ_MASK) || ctx->fw_pending.load() > 0;
}

/* thread false: the caller's own context, which leaves instead of sleeping. */
static void mt_writer_loop(struct btu_device *dev, bool thread)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    for (;;) {
        if (!mt_published(ctx)) {
            while (ctx->pending_upcalls.load() && !mt_published(ctx))
                btu_do_upcalls_if_needed(dev, 2, 1);
        }
        if (!mt_published(ctx)) {
            mt_recycle_done(dev);
            const s32 fw = ctx->fw_pending.load();
            if (fw > 0) {
                const u64 us = mt_now_us() - ctx->fw_time;
                if (us > 74) {
                    ctx->fw_cleared++;
                    ctx->fw_pending.store(0);
                } else if (us > 49) {
                    ctx->fw_yield++;
                    yield();
                }
            }
            if (ctx->fw_pending.load() <= 0) {
                if (!thread) {
                    if (!(ctx->req_bits.load() & MT_REQ_MASK))
                        return;
                } else {
                    (void)wait_event_interruptible(ctx->wr_thread.wq, mt_wake_cond(ctx));
                }
            }
        }
        if (ctx->req_bits.load() & MT_REQ_MASK) {
            mt_serve_requests(dev);
            continue;
        }
        if (thread && mt_writer_should_stop(ctx) && !mt_published(ctx) && !ctx->cb_done.load() &&
            !ctx->pending_upcalls.load())
            return;
        u32 f, c;
        if (get_write_buffer(dev, &f, &c) == -ENOENT) {
            /* A signal or a force wake with nothing published: poll again,
             * but not as a busy loop. */
            if (!thread)
                return;
            continue;
        }
        if (!mt_write_batch(dev, f, c))
            return;
    }
}

int mt_update_map_thread_fn(void *arg)
{
    struct mt_thread_rec *rec = (struct mt_thread_rec *)arg;
    struct btu_device *dev = rec->dev;
    mt_writer_loop(dev, true);
    btu_finish_mt_update(dev);
    return 0;
}

int btu_do_metalog_update(struct btu_device *dev)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    if (__atomic_load_n(&ctx->collapse_commit_busy, __ATOMIC_ACQUIRE)) {
        ctx->deferred_update = 1;
        return 0;
    }
    /* One packer only: the staging buffer and the stripes have no lock, so
     * with the thread running the caller only wakes it. */
    if (ctx->wr_thread.task && ctx->wr_thread.task != current) {
        wake_up(&ctx->wr_thread.wq);
        return 0;
    }
    mt_writer_loop(dev, false);
    return 0;
}

int qftl_do_metalog_update(struct btu_device *dev) { return btu_do_metalog_update(dev); }

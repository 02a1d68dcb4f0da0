/* What follows a written log entry: its records reach the reverse map and
 * the lbn bits, the producers' completions run in ring order, and done slots
 * are recycled with their credits, also in ring order. */
#define BTU_SRC "btu_mtlog_apply.cpp"

#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/rmap/qtree_flash.h"
#include "kplat/sched.h"

static bool mt_rec_void(const struct mt_map_buf_entry *m) { return m->lbn == 0 && m->ns == 0 && m->pbn == MT_PBN_VOID; }

static bool mt_rec_special(const struct mt_map_buf_entry *m)
{
    const s64 l = (s64)m->lbn;
    return m->ns == 0 && l >= MT_LBN_SPECIAL_MIN && l <= MT_LBN_SPECIAL_MAX;
}

int (*mt_rmap_add_fn)(struct btu_device *dev, u32 key, u32 ns, u64 lbn, u8 attr, u32 dattr, u32 rebuild,
                      u32 old) = btu_rmap_add;

/* The reverse map refuses with -11 while it has no free virtual node; its
 * collection frees them, so ask for it and try again rather than completing
 * a change that the reverse map never saw. */
static int mt_rmap_add_retry(struct btu_device *dev, const struct mt_map_buf_entry *m, u32 old)
{
    for (;;) {
        const int rc = mt_rmap_add_fn(dev, m->pbn, m->ns, m->lbn, m->cls, m->dattr, 0, old);
        if (rc != -EAGAIN || qftl_is_ro(dev))
            return rc;
        msleep(1);
        btu_meta_collapse(dev);
    }
}

static void mt_clear_lbn_bit(struct btu_device *dev, u32 ns, u64 lbn, u32 pbn)
{
    btu_trans_lock_lbn(dev, ns, lbn, nullptr);
    btu_trans_test_and_unset_lbn_bit(dev, ns, lbn, pbn);
    btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
}

static int mt_apply_one(struct btu_device *dev, const struct mt_map_buf_entry *m, u32 old)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    if (mt_rec_void(m)) {
        ctx->desc->rmap_skipped++;
        return 0;
    }
    ctx->maps_applied++;
    if (m->pbn == MT_PBN_DELETE) {
        btu_trans_delete_one_lbn(dev, m->ns, m->lbn, old, FMAP_UPD_ACCOUNT);
        if (old)
            btu_ns_valid_fb_dec(dev, m->ns);
        mt_clear_lbn_bit(dev, m->ns, m->lbn, 0);
        return 0;
    }
    if (m->pbn == MT_PBN_VOID)
        return 0;
    if (m->ns == 0 && (s64)m->lbn == MT_LBN_SEG_DELETE) {
        const int rc = btu_rmap_del_node(dev, m->pbn);
        if (rc) {
            PXM_ERR(dev->ctrl, "Error updating reverse map %u %u %llu ret %d\n", m->pbn, m->ns,
                    (unsigned long long)m->lbn, rc);
            return rc;
        }
        ctx->segdel_applied++;
        return 0;
    }
    const int rc = mt_rmap_add_retry(dev, m, old);
    if (rc) {
        PXM_ERR(dev->ctrl, "Error updating reverse map %u %u %llu ret %d\n", m->pbn, m->ns,
                (unsigned long long)m->lbn, rc);
        return rc;
    }
    ctx->desc->rmap_added++;
    if (mt_rec_special(m))
        return 0;
    mt_clear_lbn_bit(dev, m->ns, m->lbn, m->pbn);
    qftl_btu_put_blocks(dev, 1, m->pbn);
    return 0;
}

int mt_post_write_update(struct btu_device *dev, const void *entry, u32 first, u32 count)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    for (u32 i = 0; i < count; i++) {
        struct mt_map_buf_entry m;
        mt_entry_record(ctx, entry, i, &m);
        const int rc = mt_apply_one(dev, &m, *get_old_parr_buf_from_index(dev, first + i));
        if (!rc)
            continue;
        /* The entry is on flash but the reverse map lacks the change: a
         * later collapse would release the segment and lose it. Stop
         * releasing anything instead. */
        if (rc != -ESHUTDOWN)
            btu_set_ro(dev, "Mtlog fatal error %d\n", rc);
        return rc;
    }
    return 0;
}

void mt_do_cb_write_buffer(struct btu_device *dev, u64 first, u32 count, int status, int nowake)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    struct mt_update_map_desc *d = ctx->desc;
    for (u32 i = 0; i < count; i++) {
        struct mt_cb_buf_entry *cb = &d->cbs[(first + i) % d->ring_size];
        if (cb->fn)
            cb->fn(cb->arg, status > 0 ? cb->status : status, (u32)((first + i) % d->ring_size), d);
        __atomic_store_n(&cb->done, 1, __ATOMIC_RELEASE);
    }
    ctx->cb_done.fetch_add(count);
    if (nowake != 1)
        wake_up(&ctx->wr_thread.wq);
}

void btu_do_upcalls_if_needed(struct btu_device *dev, int max, int nowake)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    struct mt_update_map_desc *d = ctx->desc;
    if (!ctx->pending_upcalls.load() || max < 1)
        return;
    spin_lock(&ctx->upcall_lock);
    const u64 s = ctx->upcall_idx;
    const u32 pending = ctx->pending_upcalls.load();
    u32 taken = 0;
    int with_fn = 0;
    while (taken < pending && with_fn < max) {
        if (d->cbs[(s + taken) % d->ring_size].fn)
            with_fn++;
        taken++;
    }
    ctx->upcall_idx = s + taken;
    ctx->pending_upcalls.fetch_sub(taken);
    /* Under the lock: a second caller's later slots must not complete
     * before these, so producers see their completions in ring order. */
    if (taken)
        mt_do_cb_write_buffer(dev, s, taken, 1, nowake);
    spin_unlock(&ctx->upcall_lock);
}

void qftl_do_upcalls_if_needed(struct btu_device *dev, int max) { btu_do_upcalls_if_needed(dev, max, 0); }

void mt_recycle_done(struct btu_device *dev)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    struct mt_update_map_desc *d = ctx->desc;
    const u32 done = ctx->cb_done.load();
    u32 recycled = 0, uncredited = 0;
    while (recycled < done) {
        struct mt_cb_buf_entry *cb = &d->cbs[ctx->recycle_idx % d->ring_size];
        if (!__atomic_load_n(&cb->done, __ATOMIC_ACQUIRE))
            break;
        cb->done = 0;
        uncredited += cb->uncredited ? 1 : 0;
        recycled++;
        ctx->recycle_idx++;
    }
    if (!recycled)
        return;
    ctx->cb_done.fetch_sub(recycled);
    btu_mtlog_return_entries(dev, recycled - uncredited);
}

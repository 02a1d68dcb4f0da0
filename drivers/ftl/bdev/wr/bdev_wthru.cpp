/* The write-through write: one row of a RAID device in one nio, each
 * plane's data copied into a DMA buffer with its parity behind it, the
 * blocks taken by a try that never sleeps, and the map updated once the
 * submitter has the data attributes and the program has ended. What it
 * cannot write whole goes back to the caller untouched, to be written as a
 * delayed write. Beside it, two small helpers of the accounting: the RAID
 * padding of write units and the locked conditional attribute update. */
#define BTU_SRC "bdev_wthru.cpp"
#include "ftl/bdev/wr/bdev_wr.h"

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/attr/data_attr.h"
#include "ftl/bdev/attr/raid_parity.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/lock.h"
#include "ndm/iocheck.h"
#include "ndm/ndm_dmaaddr.h"
#include "ndm/sch_helper.h"
#include "ndm/submit.h"

#define WTHRU_NIO_FLAGS 0xa40u          /* user I/O, per-descriptor buffers, scattered */
#define WTHRU_IOU_FLAGS 0xb8u           /* all three stages, data in its own buffers */

/* What one do_write holds, to be undone when it does not submit. */
enum wthru_held {
    WT_DMA = 1 << 0,
    WT_BLOCKS = 1 << 1,
    WT_SUBMITTED = 1 << 2,
    WT_NO_BLOCKS = 1 << 3,
    WT_ENTRIES = 1 << 4,
};

static u32 spb(const struct pxm_bdev *bd) { return 1u << bd->block_sector_shift; }
/* A plane's share of a write buffer: data and parity. */
static u32 plane_bytes(const struct pxm_bdev *bd) { return bd->wb_bytes - bd->ecc_reserved_bytes; }
static u32 row_blocks(const struct pxm_bdev *bd) { return bd->num_planes * (u32)bd->wb_data_blocks * bd->dw_planes; }
static u32 iou_planes(const struct pxm_bdev *bd, const struct iounit *u)
{
    return (u->flags & IOU_FLAG_DOUBLE_PLANE) ? bd->num_planes : 1;
}

/* Unit 0 must hold the whole request, its parity included: one row at
 * most, one write buffer side by side, and on two planes a full row (a
 * short one would leave plane 1 no room for its parity slot). */
static bool wthru_fits(struct pxm_bdev *bd, const struct ioctx *ctx)
{
    const u32 count = ioctx_get_io_kcount(ctx), blocks = count / spb(bd), row = row_blocks(bd);
    if (!bd->raid || bd->dw_planes != 1 || !count || count < bd->max_io_sectors)
        return false;
    if (qftl_btu_num_bad_pools(bd->ftl))
        return false;
    return blocks <= row && (bd->num_planes == 1 || blocks == row);
}

static void ndm_tracker_allocate_io_write_through(struct pxm_bdev *bd, u64 start, u32 count, struct iorp *rp)
{
    const u32 s = spb(bd), D = (u32)bd->wb_data_blocks;
    BTU_ASSERT(start % s == 0);
    const u64 parity = (u64)bd->raid * s * ((count + D * s - 1) / (D * s));
    const u64 unit = (u64)bd->num_planes * plane_bytes(bd) / 512;
    const u64 row = (u64)bd->num_planes * bd->wb_bytes * bd->dw_planes / 512;
    u64 total = (parity + count + row - 1) / row * row;
    if (total < bd->max_io_sectors)
        total = bd->max_io_sectors;
    rp->op = NIO_OP_DW;
    rp->num_iounits = (s32)(total / unit);
    rp->io_sz = (u64)rp->num_iounits * unit * 512;
    rp->num_bufs = (s32)(rp->io_sz / bd->ftl_sector);
}

/* Unit u's first descriptor: each unit has room for its planes' data and
 * parity one sector per descriptor. */
static u32 iou_first_desc(const struct pxm_bdev *bd, u32 u)
{
    return u * bd->num_planes * plane_bytes(bd) / (u32)bd->ftl_sector;
}

static struct iodesc *writer_next_desc(struct nio_writer *w, u32 u)
{
    BTU_ASSERT(u < BD_WTHRU_MAX_IOUS && w->next_desc[u] < w->desc_limit);
    return &w->nio->iodesc[w->next_desc[u]++];
}

/* The unit block k goes to; a new row opens its W units empty. */
static struct iounit *nio_writer_get_active_iou(struct pxm_bdev *bd, struct nio_writer *w, u32 k)
{
    const u32 W = bd->dw_planes, per_row = row_blocks(bd);
    const u32 row = k / per_row, r = k % per_row, u = row * W + r % W;
    struct nio *nio = w->nio;
    if ((s32)row != w->row) {
        BTU_ASSERT((row * W) % W == 0 && (u32)nio->cnt == row * W && row * W + W <= BD_WTHRU_MAX_IOUS);
        w->row = (s16)row;
        for (u32 j = row * W; j < row * W + W; j++) {
            struct iounit *iou = &nio->iou[j];
            iou->offset = IOU_UNPLACED;
            iou->len = 0;
            iou->flags = 0;
            iou->dmadesc = nullptr;
            iou->skip_slice_mask[0] = iou->skip_slice_mask[1] = 0;
            iou->p0_status = iou->p1_status = 0;
            iou->p0_det_status = iou->p1_det_status = 0;
            w->next_desc[j] = (u16)iou_first_desc(bd, j);
            iou->iodesc = &nio->iodesc[w->next_desc[j]];
        }
        nio->cnt += (s32)W;
    }
    return &nio->iou[u];
}

/* One block's sectors onto the unit, a descriptor per piece of the
 * request's data. */
static int nio_writer_layout_some_ksect(struct nio_writer *w, struct iounit *iou, struct ioctx *ctx, u32 want)
{
    const u32 u = (u32)(iou - w->nio->iou);
    while (want) {
        void *addr = nullptr;
        u32 got = 0;
        const int rc = ioctx_get_current_data(ctx, want, &addr, &got);
        if (rc)
            return rc;
        BTU_ASSERT(got > 0 && got <= want);
        struct iodesc *d = writer_next_desc(w, u);
        d->addr = (u64)(uintptr_t)addr;
        d->len = (s32)(got * 512);
        d->dmadesc_id = 0;
        iou->len += (s32)(got * 512);
        want -= got;
    }
    return 0;
}

static int layout_one_io(struct pxm_bdev *bd, struct nio_writer *w, struct ioctx *ctx)
{
    const u64 start = ioctx_get_start_sector(ctx);
    const u32 count = ioctx_get_io_kcount(ctx), s = spb(bd);
    BTU_ASSERT(start % s == 0 && count % s == 0);
    int rc = 0;
    ioctx_begin_parse(ctx);
    for (u32 k = 0; k < count / s && !rc; k++) {
        struct iounit *iou = nio_writer_get_active_iou(bd, w, k);
        rc = nio_writer_layout_some_ksect(w, iou, ctx, s);
        /* Plane 0's parity goes between the planes' data. */
        if (!rc && bd->num_planes > 1 && (u32)iou->len == bd->wb_data_bytes)
            nio_writer_pad_raid_iobs(bd, w);
        w->nblocks = (u16)(k + 1);
    }
    ioctx_end_parse(ctx);
    return rc;
}

void nio_writer_pad_raid_iobs(struct pxm_bdev *bd, struct nio_writer *w)
{
    const u32 L = plane_bytes(bd), D = bd->wb_data_bytes;
    if (L <= D)
        return;
    struct nio *nio = w->nio;
    for (s32 i = 0; i < nio->cnt; i++) {
        struct iounit *iou = &nio->iou[i];
        const u32 n = (u32)iou->len;
        /* A unit whose planes all have their slot already is left alone. */
        if (!n || n % L != D)
            continue;
        for (u32 added = 0; D + added < L; added += (u32)bd->ftl_block) {
            struct iodesc *d = writer_next_desc(w, (u32)i);
            d->addr = 0;
            d->len = (s32)bd->ftl_block;
            d->dmadesc_id = 0;
            iou->len += (s32)bd->ftl_block;
        }
    }
}

/* The last row short of a full one: empty units dropped, the others padded
 * to a full row's data; then every unit's parity slots. */
static void nio_writer_pad_and_trim(struct pxm_bdev *bd, struct nio_writer *w, struct bdev_stats *stats)
{
    struct nio *nio = w->nio;
    const u32 W = bd->dw_planes, full = bd->num_planes * bd->wb_data_bytes;
    if (w->nblocks % row_blocks(bd)) {
        const s32 first = nio->cnt - (s32)W;
        for (s32 i = nio->cnt - 1; i >= first; i--) {
            struct iounit *iou = &nio->iou[i];
            if (!iou->len) {
                BTU_ASSERT(i == nio->cnt - 1);
                nio->cnt--;
                continue;
            }
            BTU_ASSERT((u32)iou->len <= full);
            while ((u32)iou->len < full) {
                struct iodesc *d = writer_next_desc(w, (u32)i);
                d->addr = 0;
                d->len = (s32)bd->ftl_block;
                d->dmadesc_id = 0;
                iou->len += (s32)bd->ftl_block;
                stats->w[BST_BYTES_PADDED].fetch_add(bd->ftl_block, std::memory_order_relaxed);
            }
        }
    }
    nio_writer_pad_raid_iobs(bd, w);
}

static void wthru_put_dma_bufs(struct pxm_bdev *bd, struct nio *nio)
{
    struct bd_nio_area *a = BD_NIO(nio);
    ndm_free_multiple_dma_buffer(bd->zone, (struct dppbuf_desc **)a->req.wthru_dma, bd->wthru_dppbuf_pool,
                                 (s32)bd->num_planes);
    for (u32 i = 0; i < 2; i++) {
        a->req.wthru_dma[i] = nullptr;
        nio->dmadesc[i] = nullptr;
    }
}

static void wthru_drop_dma_ref(struct pxm_bdev *bd, struct nio *nio)
{
    if (BD_NIO(nio)->dma_ref.fetch_sub(1, std::memory_order_acq_rel) == 1)
        wthru_put_dma_bufs(bd, nio);
}

/* Each plane's data of unit 0 in a DMA buffer with its RAID-55 parity
 * behind it; the unit then points at the buffers, one descriptor a plane. */
static int dw_wthru_ctx_alloc(struct pxm_bdev *bd, struct nio *nio)
{
    struct bd_nio_area *a = BD_NIO(nio);
    const u32 P = bd->num_planes, L = plane_bytes(bd), D = bd->wb_data_bytes;
    struct dppbuf_desc *bufs[2] = {nullptr, nullptr};
    const int rc = ndm_get_multiple_dma_buffer(bd->zone, bufs, bd->wthru_dppbuf_pool, (s32)P);
    if (rc) {
        PXM_ERR(bd->dbg, "Could not allocate DMABUF for pool id 0x%x\n", bd->wthru_dppbuf_pool);
        return rc;
    }
    a->dma_ref.store(2, std::memory_order_relaxed);
    for (u32 i = 0; i < P; i++) {
        a->req.wthru_dma[i] = bufs[i];
        nio->dmadesc[i] = &bufs[i]->d;
    }
    struct iounit *u0 = &nio->iou[0];
    BTU_ASSERT(D + bd->raid * bd->ftl_block == L);
    BTU_ASSERT((u32)u0->len == P * L);
    for (u32 i = 0; i < P; i++) {
        BTU_ASSERT(bufs[i]->d.len >= L);
        move_iou_to_dpp_buf(u0, bufs[i]->d.cpuaddr, D, i * L);
    }
    struct iodesc *d = nio->iodesc;
    u0->iodesc = d;
    for (u32 i = 0; i < P; i++) {
        u8 *cpu = (u8 *)bufs[i]->d.cpuaddr;
        d[i].addr = (u64)(uintptr_t)cpu;
        d[i].len = (s32)D;
        d[i].dmadesc_id = (u8)i;
        struct iounit one = {};
        one.iodesc = &d[i];
        one.len = (s32)D;
        raid_55_iodesc_gen_parity(qftl_get_gp_precomputes(bd->ftl), &one, qftl_get_raid_stacks(bd->ftl), cpu + D);
        d[i].len += (s32)(bd->raid * bd->ftl_block);
        d[i].addr = ndm_cpu_to_dmaaddr(&bufs[i]->d, cpu);
    }
    return 0;
}

/* Attributes of each plane's data blocks, from the buffers the controller
 * was given. */
static void wthru_compute_attrs(struct pxm_bdev *bd, struct nio *nio)
{
    struct bd_nio_area *a = BD_NIO(nio);
    const u32 P = bd->num_planes, D = (u32)bd->wb_data_blocks;
    BTU_ASSERT(P * D <= BD_NIO_ATTRS);
    for (u32 i = 0; i < P; i++) {
        struct dppbuf_desc *b = (struct dppbuf_desc *)a->req.wthru_dma[i];
        void *buf = ndm_dma_to_cpuaddr(&b->d, nio->iodesc[i].addr);
        const u32 len = bd->wb_data_bytes;
        const u32 secs = (u32)bd->ftl_block / 512;
        if (bd->data_attr_type == DATTR_TYPE_8_8)
            generic_raw_compute_data_attr_8_8(1, &buf, &len, &a->req.attr[i * D], D, secs);
        else
            generic_raw_compute_data_attr_16_16(1, &buf, &len, &a->req.attr[i * D], D, secs);
    }
}

/* Metalog entries a write-through nio's map update would use. */
static u32 wthru_map_entries(const struct pxm_bdev *bd, const struct nio *nio)
{
    return BD_NIO(nio)->nblocks + (bd->raid ? bd->num_planes * (u32)nio->cnt : 0);
}

int do_write(struct pxm_bdev *bd, u32 ns, struct bdev_stats *stats, struct ioctx *ctx, u64 arrival, u32 credit_held,
             u32, int *ended)
{
    BTU_ASSERT(*ended == 0);
    if (!wthru_fits(bd, ctx))
        return -EAGAIN;
    struct btu_device *ftl = bd->ftl;
    const u32 P = bd->num_planes, D = (u32)bd->wb_data_blocks;
    const u64 start = ioctx_get_start_sector(ctx);
    const u32 count = ioctx_get_io_kcount(ctx);

    struct iorp rp = {};
    ndm_tracker_allocate_io_write_through(bd, start, count, &rp);
    struct nio *nio = nullptr;
    int rc = ndm_get_io(bd->zone, &rp, &nio, 0);
    if (rc) {
        stats->w[BST_BYTES_WR_FAILED].fetch_add((u64)count * 512, std::memory_order_relaxed);
        stats->w[BST_WR_FAILED].fetch_add(1, std::memory_order_relaxed);
        ioctx_endio(bd, ctx, rc);
        *ended = 1;
        return rc;
    }

    struct bd_nio_area *a = BD_NIO(nio);
    a->bdev = bd;
    a->ns = ns;
    a->rebuild = 0;
    a->nblocks = 0;
    a->user_ref.store(1, std::memory_order_relaxed);
    a->map_ref.store(0, std::memory_order_relaxed);
    a->dma_ref.store(0, std::memory_order_relaxed);
    a->ended.store(0, std::memory_order_relaxed);
    stats->w[BST_NIO_ALLOC].fetch_add(1, std::memory_order_relaxed);
    a->req.arrival = arrival;
    a->req.start = start;
    a->req.count = count;
    a->req.wthru_dma[0] = a->req.wthru_dma[1] = nullptr;
    a->ioc = *ctx;
    nio->dmadesc[0] = nio->dmadesc[1] = nullptr;
    BTU_ASSERT(nio->cnt == 0);

    struct nio_writer w = {};
    w.nio = nio;
    w.row = -1;
    w.desc_limit = (u32)rp.num_bufs;
    rc = layout_one_io(bd, &w, &a->ioc);
    a->nblocks = w.nblocks;

    if (!rc)
        rc = qftl_btu_wait_for_erase(ftl);
    if (!rc && !credit_held) {
        rc = qftl_btu_wait_for_blocked_du(ftl);
        if (!rc)
            rc = qftl_get_badblock_credit(ftl, 1);
    }
    if (rc) {
        free_bio(bd, stats, nio, rc);
        put_nio_user_ref(nio);
        *ended = 1;
        return rc;
    }

    nio_writer_pad_and_trim(bd, &w, stats);

    nio->op = NIO_OP_DW;
    a->user_ref.store(3, std::memory_order_relaxed);
    a->map_ref.store(2, std::memory_order_relaxed);
    nio->flags |= WTHRU_NIO_FLAGS;
    /* A Non-DW write gets no early completion from the lower stack: the
     * final one stands in for it, after it has ruled out a resubmission. */
    nio->early_end_io = nullptr;
    nio->end_io = final_write_done;
    nio->bytes = count * 512;
    const s32 cnt = nio->cnt;

    u32 held = 0, gc_used = 0, forced = 0, deact = 0, pbn = 0;
    const u32 gc_maps = qftl_data_gc_map_enabled(ftl) ? 1 : 0;
    const u32 entries = a->nblocks + (bd->raid ? P * (u32)cnt : 0) + (gc_maps ? (u32)cnt : 0);
    rc = rate_limit_get_credit((int)bd->full_out[0], (u64)P * (u64)cnt * D * (bd->ftl_block / bd->ftl_sector));
    if (!rc) {
        rc = btu_mtlog_reserve_entries(ftl, entries, BD_MT_KIND_WTHRU);
        if (!rc)
            held |= WT_ENTRIES;
    }
    if (!rc) {
        rc = dw_wthru_ctx_alloc(bd, nio);
        /* Never without parity: the delayed path writes it instead. */
        if (rc)
            held |= WT_NO_BLOCKS;
        else
            held |= WT_DMA;
    }

    down(&bd->wthru_sem);
    if (!rc) {
        struct iounit *u0 = &nio->iou[0];
        BTU_ASSERT((u32)u0->len == P * plane_bytes(bd));
        struct btu_used_dus used = {};
        const u32 blocks = P << bd->blocks_per_wb_shift;
        rc = qftl_btu_try_alloc_blocks(ftl, blocks, &pbn, &used, ASEG_KIND_DATA, ALLOC_WTYPE_WRITE, 0, &forced, &deact,
                                       gc_maps ? &gc_used : nullptr, BD_MT_KIND_WTHRU);
        BTU_ASSERT(!gc_maps || gc_used <= (u32)cnt);
        if (rc) {
            qftl_btu_commit_alloc(ftl, &used);
            held |= WT_NO_BLOCKS;
            stats->w[BST_TRY_ALLOC_FAILED].fetch_add(1, std::memory_order_relaxed);
        } else {
            u0->flags = WTHRU_IOU_FLAGS | (P == 2 ? IOU_FLAG_DOUBLE_PLANE : 0);
            u0->offset = (u64)pbn << bd->block_shift;
            /* Parity and reserved blocks are never mapped. */
            qftl_btu_put_blocks(ftl, blocks - P * D, pbn);
            held |= WT_BLOCKS;
            if (qftl_wl_caching_enabled(ftl))
                nio->wlc_type = 0;
            rc = ndm_submit_io(nio, 1);
            if (!rc)
                held |= WT_SUBMITTED;
            qftl_btu_commit_alloc(ftl, &used);
        }
    }
    up(&bd->wthru_sem);

    if (held & WT_SUBMITTED) {
        if (bd->data_attr_type)
            wthru_compute_attrs(bd, nio);
        early_write_done(nio);
        wthru_drop_dma_ref(bd, nio);
        if (gc_maps && (u32)cnt > gc_used)
            btu_mtlog_return_entries(ftl, (u32)cnt - gc_used);
        if (a->user_ref.load(std::memory_order_acquire) == 1)
            stats->w[BST_WTHRU_NIO_FREE].fetch_add(1, std::memory_order_relaxed);
        put_nio_user_ref(nio);
    } else {
        if (held & WT_DMA)
            wthru_put_dma_bufs(bd, nio);
        if (held & WT_ENTRIES)
            btu_mtlog_return_entries(ftl, entries - gc_used);
        if (held & WT_BLOCKS)
            put_blocks_for_data_rows(nio, 0);
        if (!(held & WT_NO_BLOCKS)) {
            free_bio(bd, stats, nio, rc);
            *ended = 1;
        }
        if (!credit_held)
            qftl_put_badblock_credit(ftl, 1);
        for (int i = 0; i < 3; i++)
            put_nio_user_ref(nio);
    }

    if (forced) {
        dw_aggr_force_commit(bd, 0, 1, 1, 0);
        usb_force_commit(bd, 0, 1, 1);
    }
    if (deact)
        qftl_btu_get_gc_credits_for_deactivated_seg(ftl, deact);
    qftl_do_upcalls_if_needed(ftl, 5);
    bd->params.dfc_fn(bd->zone, cnt);
    return rc;
}

void early_write_done(struct nio *nio)
{
    struct bd_nio_area *a = BD_NIO(nio);
    if (a->map_ref.fetch_sub(1, std::memory_order_acq_rel) == 1)
        do_map_update(a->bdev, &a->bdev->stats, nio, 0, BD_MT_KIND_WTHRU);
}

/* The data are on flash, at their place or an alternate the realign moves
 * them from: every placed plane reported 0, 10, 11 or 12. */
static bool wthru_programmed(struct pxm_bdev *bd, const struct nio *nio)
{
    for (s32 i = 0; i < nio->cnt; i++) {
        const struct iounit *u = &nio->iou[i];
        if (u->offset == IOU_UNPLACED)
            continue;
        for (u32 p = 0; p < iou_planes(bd, u); p++) {
            const u32 s = (p ? u->p1_status : u->p0_status) & 0xF;
            if (s != 0 && (s < 10 || s > 12))
                return false;
        }
    }
    return true;
}

void final_write_done(struct nio *nio, int)
{
    struct bd_nio_area *a = BD_NIO(nio);
    struct pxm_bdev *bd = a->bdev;
    struct btu_device *ftl = bd->ftl;
    if (bd->raid)
        wthru_drop_dma_ref(bd, nio);
    if (nio->status & NIO_STATUS_NEED_ESTATUS_SCAN) {
        const int invalid = nio_mark_pools_blocked_and_update_stats(nio);
        if (!invalid && nio_check_for_resubmission(nio)) {
            btu_mtlog_return_entries(ftl, wthru_map_entries(bd, nio));
            put_blocks_for_data_rows(nio, 0);
            bdev_send_bios_for_resubmission_and_free_nio(nio, 0);
            return;
        }
        const int rc = bdev_add_blocks_for_realign(bd, nio, 0);
        if (rc)
            PXM_ERR(bd->dbg, "add work to realign failed, ret %d\n", rc);
        if (invalid || !wthru_programmed(bd, nio)) {
            /* Nothing of the map was touched: what the map update would
             * have used and dropped goes back here, and the request fails. */
            btu_mtlog_return_entries(ftl, wthru_map_entries(bd, nio));
            put_blocks_for_data_rows(nio, 0);
            qftl_put_badblock_credit(ftl, 1);
            free_bio(bd, &bd->stats, nio, -EIO);
            put_nio_user_ref(nio);
            put_nio_user_ref(nio);
            return;
        }
    }
    qftl_put_badblock_credit(ftl, 1);
    early_write_done(nio);
    put_nio_user_ref(nio);
}

/* The FTL's conditional update holds the lbn lock across its lookup and
 * the change itself; taking it here as well would deadlock on it. */
s32 do_cond_update_attr(struct pxm_bdev *bd, u32 ns, u64 lbn, u32 e1, u32 e2, u32 e3, u32 attr)
{
    return qftl_btu_cond_update(bd->ftl, ns, lbn, e1, e3, e2, attr);
}

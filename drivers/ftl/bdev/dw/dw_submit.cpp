/* Delayed writes from their blocks to flash and back: DW-Write units that
 * point into the contexts' write-buffer images, the commit of full
 * contexts, the completions, the forced commit and the drains. */
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/attr/data_attr.h"
#include "ftl/bdev/attr/raid_parity.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/bdev/dw/dw_aggr.h"
#include "ftl/bdev/io/bdev_io.h"
#include "ftl/bdev/wr/bdev_wr.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/core/btu_bad_query.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "kplat/time.h"
#include "ndm/ndm_dmaaddr.h"
#include "ndm/submit.h"

#define DW_DUMP_RUNNING 0x20u
#define DW_FC_TRIES 10
#define DW_FC_SPIN_US 100

// Relaxed ordering is enough because each counter stands alone: no reader may infer from it that
// other memory has been updated.
static void stat_add(struct pxm_bdev *bd, u32 w, u64 n) { bd->stats.w[w].fetch_add(n, std::memory_order_relaxed); }

static bool dump_running(const struct pxm_bdev *bd) { return qftl_get_dump_state(bd->ftl) & DW_DUMP_RUNNING; }

/* Without early write termination a commit failure comes back as a
 * resubmittable status after the early completion: the map waits for the
 * final completion then. */
static bool dw_no_ewt(const struct pxm_bdev *bd) { return bd->zone->dev->cap_byte & DEV_CAP_NONEWT; }

/* A write buffer's bytes less its reserved read blocks: what a DW-Start
 * opens and a DW-Commit closes on each plane. */
static u32 dw_wb_data_len(const struct pxm_bdev *bd)
{
    // With a 1 MiB write block, 16 KiB read blocks and 2 of them reserved, the result is 1048576 -
    // 32768 = 1015808 bytes. Open and commit both multiply it by the plane count, so the two units
    // cover the same range.
    return (u32)(bd->params.write_block_size - bd->params.read_block_size * bd->params.reserved_read_blocks);
}

// Entry j of a delayed-write nio names its context by group and index; j must be below dn->set,
// the number of entries filled so far.
static struct dw_aggr_ctx *entry_ctx(struct pxm_bdev *bd, const struct bd_dw_nio *dn, u32 j)
{
    return dw_ctx_of(bd, dn->grp[j], dn->ctx[j]);
}

/* ---- DW-Write units ----------------------------------------------------------- */

void setup_iounits_for_fb_write(struct pxm_bdev *bd, struct ioctx *ctx, struct dppbuf_desc *buf, dw_writer *w,
                                const struct layout_offsets *pieces)
{
    // One unit is built per piece, and the three cursors in w (iou, iod, fresh) carry on from the
    // previous block. Blocks must therefore be set up in the order in which the request supplies
    // its data.
    struct nio *nio = w->nio;
    const u64 wbs = bd->params.write_block_size;
    for (u32 k = 0; k < pieces->count; k++) {
        struct iounit *u = w->iou;
        // A unit is reset only when w->fresh says the cursor has moved on to a new one; the flag
        // is raised again after each finished piece.
        if (w->fresh) {
            btu_layout_reset_iou(u, w->iod);
            w->fresh = 0;
        }
        u->offset = pieces->offset[k];
        u->flags = IOU_FLAG_DW_WRITE;
        u->len = 0;
        // Lengths are counted in 512-byte sectors here: a 4096-byte piece gives want = 8, which
        // the request may supply as, say, 3 and then 5 sectors in two descriptors.
        u32 want = pieces->len[k] / 512;
        while (want) {
            void *addr = nullptr;
            u32 n = 0;
            // A result of zero sectors is treated like an error, since it would never lower want
            // and the loop would not end.
            if (ioctx_get_current_data(ctx, want, &addr, &n) || !n) {
                PXM_ERR(bd->dbg, "dw_aggr_add_iodescs\n");
                BUG();
            }
            w->iod->addr = (u64)(uintptr_t)addr;
            w->iod->len = (s32)(n * 512);
            w->iod->dmadesc_id = 0;
            u->len += (s32)(n * 512);
            w->iod++;
            want -= n;
        }
        // The image mirrors one write block, so the place in it is the device offset modulo the
        // write block size. With 1 MiB write blocks, offset 3 MiB + 8192 lands at byte 8192 of the
        // image.
        u8 *dst = static_cast<u8 *>(buf->d.cpuaddr) + u->offset % wbs;
        move_iou_to_dpp_buf(u, dst, (u32)u->len, 0);
        const u8 *lo = static_cast<const u8 *>(buf->d.cpuaddr);
        if (dst < lo || dst + u->len > lo + buf->d.len) {
            PXM_ERR(bd->dbg, "FREEZE:  cpu addr %p dma_desc cpu_addr %p len %lu\n", (void *)dst, buf->d.cpuaddr,
                    (unsigned long)buf->d.len);
            BUG();
        }
        // From here on the unit is described by the image and no longer by the request's memory.
        // Descriptor 0 takes the whole length, even if several descriptors were filled above.
        u->iodesc[0].addr = ndm_cpu_to_dmaaddr(&buf->d, dst);
        u->iodesc[0].len = u->len;
        u->dmadesc = &buf->d;
        u->flags |= IOU_FLAG_PCI_MAPPED;
        // nio->cnt is also the end of the range that the submit functions hand over, so it must
        // grow with every unit built.
        nio->cnt++;
        w->iou++;
        w->fresh = 1;
    }
    nio->flags |= NIO_FLAG_IOU_DMABUF;
}

/* The nio holds a reference on every context whose image its data
 * attributes are computed from. */
static void dw_take_ctx_refs(struct pxm_bdev *bd, struct bd_dw_nio *dn)
{
    // Without data attributes nothing reads the image after submission, so no context needs
    // holding and ctx_refs stays as it is.
    if (!bd->data_attr_type)
        return;
    // Must run before dw_drop_ctx_refs covers the same entries: that call may commit the context,
    // and its completion could then free the image before the attributes are computed.
    for (u32 j = dn->submitted; j < dn->set; j++) {
        u64 *word = &dn->ctx_refs[dn->grp[j]][dn->ctx[j] / 64];
        const u64 bit = 1ull << (dn->ctx[j] % 64);
        // The bitmap keeps it to one reference per context however many blocks lie there: entries
        // in contexts 5, 5, 5 and 9 of one group take two references, not four.
        if (*word & bit)
            continue;
        *word |= bit;
        entry_ctx(bd, dn, j)->free_refs.fetch_add(1);
    }
}

static void dw_count_bbr(struct pxm_bdev *bd, const struct bd_dw_nio *dn, u32 j, const struct btu_layout_object *o)
{
    // Counts blocks, not units: a block split into several pieces adds one.
    if (o->type == BTU_LAYOUT_BBR)
        bd->dwa->dw_grps[dn->grp[j]].bbr_writes.fetch_add(1, std::memory_order_relaxed);
}

// Submits entries dn->submitted up to dn->set as one part of the nio. It may run several times as
// more blocks are reserved; the part that brings dn->set to nblocks closes the nio.
int dw_submit_partial_nio_noraid(struct pxm_bdev *bd, dw_writer *w, struct ioctx *ctx, u32 nblocks)
{
    struct nio *nio = w->nio;
    struct bd_dw_nio *dn = &BD_NIO(nio)->dw;
    // Units below start went out with earlier parts. A start of zero therefore marks the first
    // part in the submission below.
    const u32 start = (u32)nio->cnt;
    BUG_ON(dn->set <= dn->submitted);
    for (u32 j = dn->submitted; j < dn->set; j++) {
        struct dw_ctx_plane *pl = &entry_ctx(bd, dn, j)->pl[dn->plane[j]];
        struct layout_offsets pieces;
        pl->layout->get_offsets(bd->ftl, dn->pbn[j], &pieces, nullptr, nullptr);
        dw_count_bbr(bd, dn, j, pl->layout);
        BUG_ON(!pl->dbuf);
        setup_iounits_for_fb_write(bd, ctx, pl->dbuf, w, &pieces);
    }
    if (dn->set == nblocks)
        ioctx_end_parse(ctx);
    dw_take_ctx_refs(bd, dn);
    const int rc = ndm_submit_partial_io(nio, 1, start, (u32)nio->cnt - start, start == 0, dn->set == nblocks);
    // The blocks are given back as submitted even when the scheduler refused them, because a
    // context commits by itself only when its submitted count reaches its total.
    dw_drop_ctx_refs(bd, dn);
    if (rc)
        return rc;
    // Advanced last, since the calls above walk the range from dn->submitted to dn->set. After a
    // refusal it stays put, so no attributes are computed for that range.
    dn->submitted = dn->set;
    return 0;
}

// Same contract as the variant without parity, but each block's data units are followed directly
// by whatever units its layout generates for parity. mapit_next_dw relies on that order when it
// steps over them.
int dw_submit_partial_nio_raid(struct pxm_bdev *bd, dw_writer *w, struct ioctx *ctx, u32 nblocks)
{
    struct nio *nio = w->nio;
    struct bd_dw_nio *dn = &BD_NIO(nio)->dw;
    u32 start = (u32)nio->cnt, left = dn->set - dn->submitted;
    BUG_ON(!left);
    for (u32 j = dn->submitted; j < dn->set; j++) {
        struct dw_ctx_plane *pl = &entry_ctx(bd, dn, j)->pl[dn->plane[j]];
        struct layout_offsets pieces, parity;
        u32 pflags = 0;
        pl->layout->get_offsets(bd->ftl, dn->pbn[j], &pieces, &parity, &pflags);
        dw_count_bbr(bd, dn, j, pl->layout);
        BUG_ON(!pl->dbuf);
        setup_iounits_for_fb_write(bd, ctx, pl->dbuf, w, &pieces);
        left--;
        // True only for the final entry of the final part: with nblocks = 8 and parts of 5 and 3
        // blocks, it holds just at the third entry of the second part.
        const bool last = !left && dn->set == nblocks;
        if (last)
            ioctx_end_parse(ctx);
        pl->layout->generate_parity(bd->ftl, w, &parity, bd->dwa->raid_ctx);
        // left reaches zero only at the last entry, so all units of this call go out in one
        // submission, after the last block's parity has been generated.
        if (!left && (u32)nio->cnt > start) {
            if (last)
                dw_take_ctx_refs(bd, dn);
            const int rc = ndm_submit_partial_io(nio, 1, start, (u32)nio->cnt - start, start == 0, last);
            start = (u32)nio->cnt;
            if (rc) {
                dw_drop_ctx_refs(bd, dn);
                return rc;
            }
        }
    }
    // After the final part these references are already held; the bitmap then makes this call add
    // nothing. For earlier parts this is where they are taken, still ahead of the drop.
    dw_take_ctx_refs(bd, dn);
    dw_drop_ctx_refs(bd, dn);
    dn->submitted = dn->set;
    return 0;
}

void dw_drop_ctx_refs(struct pxm_bdev *bd, struct bd_dw_nio *dn)
{
    // Runs once for each reserved entry, after its write was handed over or refused. It is one of
    // the two places that can start a context's commit; the other is the forced pass.
    for (u32 j = dn->submitted; j < dn->set; j++) {
        struct dw_aggr_ctx *ctx = entry_ctx(bd, dn, j);
        /* Read while this block still holds the context: once it counts as
         * submitted (and, for a forced commit, once inflight drops), the
         * context may commit, complete and be opened again with another
         * total before this loop looks at it. */
        const u32 total = ctx->total, idx = ctx->idx;
        const u32 s = ctx->submitted.fetch_add(1) + 1;
        // Exactly one caller sees its own increment reach total. The state exchange then settles
        // the race with a forced commit: if that pass has already claimed the context, the
        // exchange fails and the commit is left to it.
        if (s == total) {
            u32 st = DW_CTX_ACTIVE;
            if (ctx->state.compare_exchange_strong(st, DW_CTX_NEEDS_COMMIT))
                ctx_submit_commit_common(bd, ctx);
        }
        const s32 inf = ctx->inflight.fetch_sub(1) - 1;
        if (inf < 0 || s > total) {
            PXM_ERR(bd->dbg, "ctx pbn counts inconsistent(pos=%d, submitted=%u, inflight=%d, total=%u)\n", (int)idx,
                    s, (int)inf, total);
            msleep(1000);
            BUG();
        }
    }
}

/* ---- Open and commit ------------------------------------------------------------- */

int ctx_submit_open(struct pxm_bdev *bd, struct dw_aggr_ctx *ctx)
{
    // Takes one image buffer per plane and opens the write buffer with a single unit. The offset
    // is that of plane 0, and the length spans both planes when there are two.
    struct nio *open = ctx->open_nio;
    const u32 wb_len = dw_wb_data_len(bd);
    const bool two = ctx->nplanes == 2;
    bool bad = false;
    struct iounit *u = &open->iou[0];
    memset(u, 0, sizeof(*u));
    u->offset = (u64)ctx->pl[0].base << bd->block_shift;
    u->len = (s32)(wb_len * ctx->nplanes);
    u->iodesc = open->iodesc;
    for (u32 i = 0; i < ctx->nplanes; i++) {
        u->skip_slice_mask[i] = (u8)ctx->pl[i].bad_mask;
        bad = bad || ctx->pl[i].bad_mask;
    }
    /* A host write is acknowledged at its DW-Write's early completion,
     * before its program: only an early-terminated (EWT) buffer survives a
     * power cut, at its alternate. The card must not turn it into a
     * no-EWT write. */
    u->flags = IOU_FLAG_NO_NONEWT | IOU_FLAG_DW_START | (two ? IOU_FLAG_DOUBLE_PLANE : 0) |
               (bad ? IOU_FLAG_SKIP_SLICE : 0);
    ctx->commit_nio->iou[0].flags = IOU_FLAG_DW_COMMIT | (two ? IOU_FLAG_DOUBLE_PLANE : 0);

    struct dppbuf_desc *bufs[DW_MAX_PLANES] = {};
    BUG_ON(ndm_get_multiple_dma_buffer(bd->zone, bufs, bd->dw_dppbuf_pool, (s32)ctx->nplanes));
    open->dmadesc[0] = open->dmadesc[1] = nullptr;
    for (u32 i = 0; i < ctx->nplanes; i++) {
        // A plane still holding an image would mean the context was opened again before
        // dw_free_ctx returned its buffers.
        BUG_ON(ctx->pl[i].dbuf);
        ctx->pl[i].dbuf = bufs[i];
        open->dmadesc[i] = &bufs[i]->d;
    }
    open->cnt = 1;
    open->status = 0;
    open->end_io = dw_open_end_io;
    // Both commit paths claim a context by exchanging DW_CTX_ACTIVE, so without this store a full
    // context would never commit.
    ctx->state.store(DW_CTX_ACTIVE);
    // A refusal is passed on as it is: the context is then already active and holds its images,
    // and nothing is undone here.
    return ndm_submit_io(open, 1);
}

void ctx_submit_commit_common(struct pxm_bdev *bd, struct dw_aggr_ctx *ctx)
{
    // The caller must have moved the context to DW_CTX_NEEDS_COMMIT itself, which makes it the
    // sole committer, and the data must already be in the images, since parity is computed from
    // them here.
    struct nio *nio = ctx->commit_nio;
    const u64 wbs = bd->params.write_block_size;
    const u64 base0 = (u64)ctx->pl[0].base << bd->block_shift;
    u32 n = 0;
    if (bd->raid55_dw) {
        const struct gp_precomputes *gp = qftl_get_gp_precomputes(bd->ftl);
        for (u32 i = 0; i < ctx->nplanes; i++) {
            struct dw_ctx_plane *pl = &ctx->pl[i];
            // Only default-layout planes get their parity here, from the finished image; for other
            // layouts this step adds no units.
            if (pl->layout->type != BTU_LAYOUT_DEFAULT)
                continue;
            u8 *img = static_cast<u8 *>(pl->dbuf->d.cpuaddr);
            raid_55_gen_parity(gp, bd->dwa->raid_ctx, img, 1);
            // The last gp->groups entries of gp->blk are the parity blocks. With 64 blocks and 4
            // groups, entries 60 to 63 are written, each as one read block.
            for (u32 k = 0; k < gp->groups; k++) {
                struct iounit *u = &nio->iou[n];
                memset(u, 0, sizeof(*u));
                // Plane 1 lies one erase block after plane 0, so its parity goes to base0 +
                // erase_block_size + row_base, while the image position is again the offset modulo
                // the write block size.
                u->offset = (u64)i * bd->params.erase_block_size + base0 +
                            gp->blk[gp->blocks - gp->groups + k].row_base;
                u->len = (s32)bd->params.read_block_size;
                u->iodesc = &nio->iodesc[n];
                u->iodesc->addr = ndm_cpu_to_dmaaddr(&pl->dbuf->d, img + u->offset % wbs);
                u->iodesc->len = u->len;
                u->iodesc->dmadesc_id = 0;
                u->dmadesc = &pl->dbuf->d;
                u->flags = IOU_FLAG_DW_WRITE | IOU_FLAG_PCI_MAPPED;
                n++;
            }
        }
    }
    // The commit unit follows the parity writes in the same nio, at index n, which is zero when no
    // parity was added.
    struct iounit *u = &nio->iou[n];
    memset(u, 0, sizeof(*u));
    u->offset = base0;
    u->len = (s32)(dw_wb_data_len(bd) * ctx->nplanes);
    u->flags = IOU_FLAG_DW_COMMIT | (ctx->nplanes == 2 ? IOU_FLAG_DOUBLE_PLANE : 0);
    u->iodesc = nio->iodesc ? &nio->iodesc[n] : nullptr;
    for (u32 i = 0; i < ctx->nplanes; i++) {
        u->skip_slice_mask[i] = (u8)ctx->pl[i].bad_mask;
        if (ctx->pl[i].bad_mask)
            u->flags |= IOU_FLAG_SKIP_SLICE;
    }
    nio->cnt = (s32)n + 1;
    nio->status = 0;
    /* The context may be free and reused as soon as its commit completes:
     * what follows the submission uses copies. */
    struct btu_used_dus alloc = ctx->alloc;
    // The state moves on before the submission: this releases a forced pass waiting for
    // DW_CTX_NEEDS_COMMIT, and after the submission the completion may already have stored
    // DW_CTX_FREE.
    u32 st = DW_CTX_NEEDS_COMMIT;
    ctx->state.compare_exchange_strong(st, DW_CTX_COMMIT_PENDING);
    const int rc = ndm_submit_io(nio, 1);
    // The function returns nothing, so a refused commit could not be reported and the context
    // would never be freed.
    BUG_ON(rc);
    qftl_btu_commit_alloc(bd->ftl, &alloc);
}

/* ---- Attributes, references and completions --------------------------------------- */

static void dw_finish_failed(struct pxm_bdev *bd, struct nio *nio);

/* A map reference: the last one starts the map update, or ends a
 * request whose write failed. */
static void dw_put_map_ref(struct pxm_bdev *bd, struct nio *nio)
{
    // The count brings together the write's completion and the finished attributes, in whichever
    // order they come. BD_DW_FAILED must be set before the drop, because the last holder reads it
    // to choose between map update and failure.
    struct bd_nio_area *a = BD_NIO(nio);
    if (a->map_ref.fetch_sub(1) != 1)
        return;
    if (a->dw.flags & BD_DW_FAILED)
        dw_finish_failed(bd, nio);
    else
        do_map_update(bd, &bd->stats, nio, 1, BD_MT_KIND_DW);
}

static u32 dw_block_attr(struct pxm_bdev *bd, dw_writer *w, const struct bd_dw_nio *dn, u32 j)
{
    // Works through the cursors in w, so it must be called once for each entry, in order; skipping
    // one would pair every later block with the wrong units.
    struct btu_layout_object *o = entry_ctx(bd, dn, j)->pl[dn->plane[j]].layout;
    u32 attr = DATTR_NONE;
    if (bd->raid) {
        o->generate_data_attr(bd->ftl, w, &attr);
        return attr;
    }
    /* Without parity a block's units are its pieces alone. */
    struct layout_offsets pieces;
    o->get_offsets(bd->ftl, dn->pbn[j], &pieces, nullptr, nullptr);
    btu_layout_data_attr(bd->ftl, w->attr_iou, pieces.count, &attr);
    w->attr_iou += pieces.count;
    return attr;
}

int dw_chk_compute_dpp_and_free_ref(struct pxm_bdev *bd, struct nio *nio, dw_writer *w, u32 nblocks)
{
    struct bd_nio_area *a = BD_NIO(nio);
    struct bd_dw_nio *dn = &a->dw;
    // Without attributes there is nothing to wait for, and each call drops a map and a user
    // reference whatever has been submitted. It may therefore be called only once per nio in that
    // mode.
    if (!bd->data_attr_type) {
        dw_put_map_ref(bd, nio);
        put_nio_user_ref(nio);
        return 0;
    }
    // Nothing new was submitted since the last call, so the references are left for the call that
    // completes the nio.
    if (dn->dpp_done == dn->submitted)
        return 0;
    for (u32 j = dn->dpp_done; j < dn->submitted; j++)
        a->req.attr[j] = dw_block_attr(bd, w, dn, j);
    dn->dpp_done = dn->submitted;
    const bool all = dn->dpp_done == nblocks;
    // Attributes are computed part by part, but the map reference goes only when all nblocks are
    // done, since dropping it may start the map update.
    if (all) {
        dw_put_map_ref(bd, nio);
        // A count of one means that the reference dropped below is the last.
        if (a->user_ref.load() == 1)
            stat_add(bd, BST_DW_NIO_FREE, 1);
    }
    // The images may return to their pool here, so this follows the attribute loop. It also
    // precedes the put of the user reference, because the bitmap it walks lies inside the nio.
    dw_release_ctx_free_ref(bd, dn);
    if (all)
        put_nio_user_ref(nio);
    return 0;
}

void dw_release_ctx_free_ref(struct pxm_bdev *bd, struct bd_dw_nio *dn)
{
    for (u32 g = 0; g < BD_DW_GRPS; g++)
        for (u32 w = 0; w < 2; w++)
            while (dn->ctx_refs[g][w]) {
                // Bit b of word w stands for context w * 64 + b: the lowest set bit 5 in word 1
                // gives context 69. Clearing it lets a later part take a new reference on the same
                // context.
                const u32 b = (u32)__builtin_ctzll(dn->ctx_refs[g][w]);
                const u32 idx = w * 64 + b;
                if (dw_ctx_of(bd, g, idx)->free_refs.fetch_sub(1) == 1)
                    dw_free_ctx(bd, g, idx);
                dn->ctx_refs[g][w] &= ~(1ull << b);
            }
}

void dw_early_write_done(struct nio *nio)
{
    struct bd_nio_area *a = BD_NIO(nio);
    // Tells dw_final_write_done that this completion came, so that the map reference is dropped by
    // one of the two and not by both.
    a->dw.flags |= BD_DW_EARLY_DONE;
    if (dw_no_ewt(a->bdev))
        return;
    dw_put_map_ref(a->bdev, nio);
}

/* The worst unit status of a completed write (plane codes, low nibble). */
static u32 dw_unit_status(const struct nio *nio, bool *alt_only)
{
    u32 worst = 0;
    *alt_only = true;
    for (s32 i = 0; i < nio->cnt; i++) {
        const u8 s[2] = {(u8)(nio->iou[i].p0_status & 0xF), (u8)(nio->iou[i].p1_status & 0xF)};
        for (u8 v : s) {
            if (!v)
                continue;
            // Codes 10 to 12 are the ones the final completion accepts as data at an alternate
            // location; a single other code in either plane clears alt_only for the whole nio.
            if (v < 10 || v > 12)
                *alt_only = false;
            if (!worst)
                worst = v;
        }
    }
    return worst;
}

/* A failed write whose map update will not run: what it took goes back,
 * and the request ends with -EIO. */
static void dw_finish_failed(struct pxm_bdev *bd, struct nio *nio)
{
    struct bd_nio_area *a = BD_NIO(nio);
    // Internal requests are left out of the log entries and the bad-block credit here, as they are
    // of the credit on the success path.
    const bool internal = is_ftl_internal_io(&a->ioc);
    if (!internal)
        btu_mtlog_return_entries(bd->ftl, a->nblocks);
    put_blocks_for_data_rows(nio, 1);
    if (!internal)
        qftl_put_badblock_credit(bd->ftl, 1);
    const int r = bdev_add_blocks_for_realign(bd, nio, 0);
    if (r)
        PXM_ERR(bd->dbg, "add work to realign failed, ret %d\n", r);
    free_bio(bd, &bd->stats, nio, -EIO);
    /* The reference the map update would have dropped. */
    put_nio_user_ref(nio);
}

void dw_final_write_done(struct nio *nio, int status)
{
    struct bd_nio_area *a = BD_NIO(nio);
    struct pxm_bdev *bd = a->bdev;
    const bool early = a->dw.flags & BD_DW_EARLY_DONE;
    /* The map reference the early completion would have dropped, or the
     * one held back for the final completion. */
    const bool owe_map = dw_no_ewt(bd) || !early;
    // On success the bad-block credit goes back, then the map reference if it is still owed, then
    // the user reference last, as that may end the life of the nio.
    if (!status) {
        if (!nio_contains_ftl_internal_bios(nio))
            qftl_put_badblock_credit(bd->ftl, 1);
        if (owe_map)
            dw_put_map_ref(bd, nio);
        put_nio_user_ref(nio);
        return;
    }
    const int invalid = nio_mark_pools_blocked_and_update_stats(nio);
    bool alt_only = false;
    const u32 ust = dw_unit_status(nio, &alt_only);
    // The request counts as ended once its map reference was dropped by the early completion. It
    // may have been acknowledged by then, so it can no longer be sent again or failed.
    const bool ended = !owe_map || a->map_ref.load() == 0;
    if (nio_contains_ftl_internal_ios(nio)) {
        BUG_ON(!dump_running(bd));
        a->dw.flags |= BD_DW_FAILED;
        if (owe_map)
            dw_put_map_ref(bd, nio);
        put_nio_user_ref(nio);
        return;
    }
    // Resubmission starts over with a new nio's worth of resources, so log entries and blocks go
    // back first. It returns without dropping references, since the call itself disposes of the
    // nio.
    if (!invalid && !ended && nio_check_for_resubmission(nio)) {
        btu_mtlog_return_entries(bd->ftl, a->nblocks);
        put_blocks_for_data_rows(nio, 1);
        bdev_send_bios_for_resubmission_and_free_nio(nio, 1);
        return;
    }
    if (!invalid && alt_only) {
        /* The data sit at an alternate location: the map update finds
         * them there, and the realign moves them home. */
        if (owe_map)
            dw_put_map_ref(bd, nio);
        put_nio_user_ref(nio);
        return;
    }
    PXM_ERR(bd->dbg, "Got error %d from NDM for off %llu\n", ust ? (int)ust : status,
            (unsigned long long)nio->iou[0].offset);
    // The map update owns the request's outcome now; what remains is to queue the blocks for
    // realignment.
    if (ended) {
        const int r = bdev_add_blocks_for_realign(bd, nio, 0);
        if (r)
            PXM_ERR(bd->dbg, "add work to realign failed, ret %d\n", r);
        put_nio_user_ref(nio);
        return;
    }
    // The failure is only recorded here. dw_finish_failed runs when the last map reference goes,
    // which may be later, after the attributes are computed.
    a->dw.flags |= BD_DW_FAILED;
    dw_put_map_ref(bd, nio);
    put_nio_user_ref(nio);
}

int mapit_next_dw(void *state, u32 *ns, u64 *lbn, u32 *pbn, u32 *attr, u32 *cond, u16 *pos)
{
    struct mapit_state *s = (struct mapit_state *)state;
    struct nio *nio = s->nio;
    struct bd_nio_area *a = BD_NIO(nio);
    struct pxm_bdev *bd = s->bd;
    *ns = a->ns;
    // Iterator for the map update: each call yields one block and advances the cursors in the
    // state, and -1 ends the walk when the units are used up.
    if ((s32)s->iou >= nio->cnt)
        return -1;
    // Sectors to blocks: a count of 24 sectors with a shift of 3 gives 3 blocks.
    const u32 total = a->req.count >> bd->block_sector_shift;
    if (!s->left) {
        s->req++;
        // A delayed-write nio carries a single request, so the request index may be stepped just
        // once, to 0.
        BUG_ON(s->req > 0);
        s->left = total;
        s->lbn = a->req.start >> bd->block_sector_shift;
    }
    *lbn = s->lbn++;
    const u64 off = nio->iou[s->iou].offset;
    struct btu_layout_object *o = btu_layout_get_object(bd->ftl, (u32)(off >> bd->block_shift));
    u64 sum = 0;
    // One block may span several units; their lengths are summed until a full block is covered.
    // The address comes from the first of them, read before the cursor moves.
    while (sum < bd->ftl_block && (s32)s->iou < nio->cnt)
        sum += (u32)nio->iou[s->iou++].len;
    // Steps over the parity units behind the block's data: two for a BBR layout, none under
    // raid55_dw, where ctx_submit_commit_common writes the parity, and one otherwise.
    if (bd->raid)
        s->iou += o->type == BTU_LAYOUT_BBR ? 2 : bd->raid55_dw ? 0 : 1;
    *pbn = o->offset_to_pbn(bd->ftl, off);
    *attr = ioctx_get_io_attr(&a->ioc);
    *cond = ioctx_get_io_cond(&a->ioc);
    // The position brackets the request in the log: three blocks get start, default and end, while
    // a single block is both first and last and gets the one-block mark.
    const bool first = s->blk == 0, last = s->blk + 1 == total;
    *pos = (u16)(first && last ? MTLOG_ATTR_BIO_ONE
                 : first       ? MTLOG_ATTR_BIO_START
                 : last        ? MTLOG_ATTR_BIO_END
                               : MTLOG_ATTR_DEFAULT);
    s->blk++;
    s->left--;
    return 0;
}

void dw_open_done(struct nio *nio)
{
    struct pxm_bdev *bd = BD_NIO(nio)->bdev;
    // The completion word packs group and context index: 0x20005 means group 2, context 5.
    const u32 group = (u32)(nio->end_io_data >> 16), idx = (u32)(nio->end_io_data & 0xFFFF);
    if (nio->status)
        nio_mark_pools_blocked_and_update_stats(nio);
    // The open holds its own reference, so a commit that completes first cannot free the context
    // under it. The drop happens on error too, or the context would never become free.
    if (dw_ctx_of(bd, group, idx)->free_refs.fetch_sub(1) == 1)
        dw_free_ctx(bd, group, idx);
}

void dw_open_end_io(struct nio *nio, int status)
{
    nio->status = (u32)status;
    dw_open_done(nio);
}

void dw_commit_done(struct nio *nio)
{
    struct pxm_bdev *bd = BD_NIO(nio)->bdev;
    const u32 group = (u32)(nio->end_io_data >> 16), idx = (u32)(nio->end_io_data & 0xFFFF);
    struct dw_aggr_ctx *ctx = dw_ctx_of(bd, group, idx);
    // Both ctx->flags and the nio's statuses are read before the reference is dropped, because
    // dw_free_ctx clears the flags and the context may then be reused.
    if (nio->status) {
        nio_mark_pools_blocked_and_update_stats(nio);
        if (!(ctx->flags & 1)) {
            BUG_ON(dump_running(bd));
            const int r = bdev_add_blocks_for_realign(bd, nio, 0);
            if (r)
                PXM_ERR(bd->dbg, "add work to realign failed, ret %d\n", r);
        } else {
            /* The dump's block side is not in this module: its own
             * completions see the failed writes. */
            BUG_ON(!dump_running(bd));
        }
    }
    if (ctx->free_refs.fetch_sub(1) == 1)
        dw_free_ctx(bd, group, idx);
}

void dw_commit_end_io(struct nio *nio, int status)
{
    /* A commit ended at an alternate completes with 0: the raised unit
     * statuses must still be seen. */
    if (status)
        nio->status = (u32)status;
    dw_commit_done(nio);
}

void free_ndm_dbuf(struct pxm_bdev *bd, u32 group, u32 idx)
{
    struct dw_aggr_ctx *ctx = dw_ctx_of(bd, group, idx);
    for (u32 i = 0; i < ctx->nplanes; i++) {
        // Clearing the pointer after the free is what lets the next ctx_submit_open pass its check
        // for a leftover image.
        BUG_ON(!ctx->pl[i].dbuf);
        ndm_free_dma_buffer(bd->zone, ctx->pl[i].dbuf, bd->dw_dppbuf_pool);
        ctx->pl[i].dbuf = nullptr;
    }
}

void dw_free_ctx(struct pxm_bdev *bd, u32 group, u32 idx)
{
    struct dw_aggr_ctx_grp *g = &bd->dwa->dw_grps[group];
    struct dw_aggr_ctx *ctx = &g->ctxs[idx];
    // Runs when the last free reference goes. Image, state and flags are settled before the in_use
    // bit is cleared, since the context can be taken again from then on.
    free_ndm_dbuf(bd, group, idx);
    ctx->state.store(DW_CTX_FREE);
    ctx->flags = 0;
    // Context 70 is bit 6 of word 1.
    g->in_use[idx / 64].fetch_and(~(1ull << (idx % 64)));
    // Raised before the wake-up so that a waiter in wait_for_pending_fc sees the new count when it
    // checks again.
    g->free_count.fetch_add(1);
    wake_up(&g->free_waitq);
}

/* ---- Forced commit and drains -------------------------------------------------------- */

/* Spins up to 100 us, then sleeps in 1-ms steps counted in *waits. */
template <typename Done> static void dw_wait(Done done, std::atomic<u64> *waits)
{
    // There is no timeout: the condition must be sure to come true, and the caller must be allowed
    // to sleep. Each sleep adds one to *waits, so the counter measures sleeps and not calls.
    for (u32 us = 0; us < DW_FC_SPIN_US && !done(); us++)
        udelay(1);
    while (!done()) {
        waits->fetch_add(1, std::memory_order_relaxed);
        msleep(1);
    }
}

int dw_aggr_force_commit(struct pxm_bdev *bd, u32 pool, u32 all, u32 force, u32 wait)
{
    struct dw_aggr_dev *d = bd->dwa;
    if (!d)
        return 0;
    for (u32 gi = 0; gi < d->dw_num_grps; gi++) {
        struct dw_aggr_ctx_grp *g = &d->dw_grps[gi];
        for (u32 tries = 0;;) {
            // A forced pass, or one while the DUs are not busy, may block on the semaphore.
            // Otherwise the pass only tries, and the busy state is looked at again before each
            // try.
            if (force || !qftl_btu_dus_busy(bd->ftl)) {
                down(&g->sem);
                break;
            }
            if (!down_trylock(&g->sem))
                break;
            // The tenth failed try gives up after nine one-tick sleeps. No semaphore is held then,
            // but groups handled earlier stay committed.
            if (++tries == DW_FC_TRIES)
                return -EAGAIN;
            schedule_timeout_uninterruptible(1);
        }
        g->fc_passes.fetch_add(1, std::memory_order_relaxed);
        for (u32 i = 0; i < DW_CTXS_PER_GRP; i++) {
            struct dw_aggr_ctx *ctx = &g->ctxs[i];
            if (!all && qftl_btu_pbn_to_pool(bd->ftl, ctx->pl[0].base) != pool)
                continue;
            u32 st = DW_CTX_ACTIVE;
            // Claiming the state first keeps dw_drop_ctx_refs from committing as well. Only then
            // are the unreserved blocks taken away and the writers waited for, so that no reserved
            // block misses the commit.
            if (ctx->state.compare_exchange_strong(st, DW_CTX_NEEDS_COMMIT)) {
                const s32 left = ctx->avail.exchange(0);
                // With 5 blocks unreserved, u is 5 and they count as padding; zero or a negative
                // count means nothing is left to pad.
                const u32 u = left > 0 ? (u32)left : 0;
                ctx->fresh = u;
                dw_wait([ctx] { return ctx->inflight.load() == 0; }, &g->pbn_submit);
                // Copied before the commit, because the context may be reused with another base by
                // the time the blocks are put back.
                const u32 base = ctx->pl[0].base;
                ctx_submit_commit_common(bd, ctx);
                if (u) {
                    stat_add(bd, BST_BYTES_PADDED, (u64)u * bd->ftl_block);
                    qftl_btu_put_blocks(bd->ftl, u, base);
                }
            } else if (st == DW_CTX_NEEDS_COMMIT) {
                // The failed exchange left the current state in st. Here a writer has claimed the
                // commit but not yet reached its submission, so the pass waits for it; free and
                // commit-pending contexts need nothing.
                dw_wait([ctx] { return ctx->state.load() != DW_CTX_NEEDS_COMMIT; }, &g->commit_submit);
            }
        }
        up(&g->sem);
    }
    if (wait)
        wait_for_pending_fc(bd);
    return 0;
}

void wait_for_pending_fc(struct pxm_bdev *bd)
{
    struct dw_aggr_dev *d = bd->dwa;
    for (u32 gi = 0; d && gi < d->dw_num_grps; gi++) {
        struct dw_aggr_ctx_grp *g = &d->dw_grps[gi];
        // Waits for all 128 contexts of the group, in every pool, so an active context that nobody
        // commits keeps it waiting. Groups are taken in turn, and an earlier one is not checked
        // again.
        wait_event(g->free_waitq, g->free_count.load() == DW_CTXS_PER_GRP);
    }
}

int bdev_force_commit(void *arg, u32 pool, u32 what, u32 force)
{
    struct pxm_bdev *bd = (struct pxm_bdev *)arg;
    // what is a bit mask: 2 selects the delayed-write contexts and 1 the usb_force_commit step, so
    // 3 runs both in that order. An error in the first leaves the second undone.
    if (what & 2) {
        const int rc = dw_aggr_force_commit(bd, pool, 0, force, 0);
        if (rc)
            return rc;
    }
    if (what & 1)
        return usb_force_commit(bd, pool, 0, force);
    return 0;
}

int validate_dw_state_for_dump(struct pxm_bdev *bd)
{
    struct dw_aggr_dev *d = bd->dwa;
    // Only looks, without waiting: a single context not yet free in any group gives -EINVAL. A
    // device without a delayed-write record passes.
    for (u32 gi = 0; d && gi < d->dw_num_grps; gi++)
        if (d->dw_grps[gi].free_count.load() != DW_CTXS_PER_GRP)
            return -EINVAL;
    return 0;
}

void raid5_merge_buf(struct iounit *iou, const void *buf, u32 len)
{
    // The loop below ends on the byte count and not on a descriptor count, so the descriptors must
    // add up to at least len.
    BUG_ON((u32)iou->len != len);
    const u8 *src = static_cast<const u8 *>(buf);
    u32 left = len;
    for (struct iodesc *dsc = iou->iodesc; left; dsc++) {
        BUG_ON(dsc->len <= 0);
        const u32 n = (u32)dsc->len < left ? (u32)dsc->len : left;
        /* A padding piece takes no data. */
        if (dsc->addr) {
            u8 *dst = iou->flags & IOU_FLAG_PCI_MAPPED
                          ? static_cast<u8 *>(ndm_dma_to_cpuaddr(iou->dmadesc, dsc->addr))
                          : reinterpret_cast<u8 *>((uintptr_t)dsc->addr);
            memcpy(dst, src, n);
        }
        // The source advances over padding pieces too: with descriptors of 4096 bytes, 512 of
        // padding and 3584, source bytes 4096 to 4607 are skipped and the third piece starts at
        // 4608.
        src += n;
        left -= n;
    }
}

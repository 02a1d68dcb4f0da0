/* Caching on write issue and release. Around each write's issue the cache
 * records, per DU, context type and plane, the last page written; for the
 * caching types it holds a reference on the DPP buffer of every page not yet
 * stable and lets it go once later pages make the page stable.
 *
 * Slots change only in the MSCB's issue context (write, commit and erase
 * issue), where the read path also looks them up and copies from them, so a
 * read never meets a buffer released under it. The save runs earlier, under
 * the write group's drain token: it touches its own plane record and only
 * reads the slots. */
#include <atomic>

#include "sch/comp/comp_int.h"
#include "diagnostic/pxmdebug.h"
#include "ndm/iocheck.h"
#include "lib/mp_ctr.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_issue.h"
#include "ndm/wlc.h"

namespace {

inline u32 rq_eb_of(const struct msc_req *rq) { return rq->pa.blk >> rq->zone->eb_shift; }
inline bool rq_is_dp(const struct msc_req *rq) { return (rq->uflags & WLC_RQF_DP) != 0; }
inline bool rq_is_stab(const struct msc_req *rq) { return (rq->rflags & MSC_REQ_SI_FLAG_WLC_STAB) != 0; }

/* The request's context, or null when the zone has none of its type. */
struct wl_ctx *rq_ctx(const struct msc_req *rq)
{
    const s32 t = rq->zio->nio.wlc_type;
    struct mdb_sch *md = rq->du->sch;
    if (t < 0 || t >= WLC_NUM_CTX_TYPES || (u32)t >= rq->zone->nwl_ctx_types || !md->wl_ctx)
        return nullptr;
    return &md->wl_ctx[t];
}

struct wl_ctx *rq_ctx_or_freeze(const struct msc_req *rq)
{
    struct wl_ctx *ctx = rq_ctx(rq);
    if (!ctx)
        wlc_freeze_notail(rq->zone, "Invalid cache ctx type %d\n", (int)rq->zio->nio.wlc_type);
    return ctx;
}

/* The DPP buffer a descriptor is, or null: only a pool's buffer carries the
 * reference count a slot holds, so no other descriptor is ever cached. */
struct dppbuf_desc *dpp_of(struct ndm_zone *zone, struct dmadesc *d)
{
    if (!d)
        return nullptr;
    const uintptr_t a = reinterpret_cast<uintptr_t>(d);
    for (u32 i = 0; i < NDM_DPP_POOLS; i++) {
        const struct ndm_dpp_pool *p = zone->dpp_pools[i];
        if (!p || !p->allocated || !p->bufs || p->count <= 0)
            continue;
        const uintptr_t lo = reinterpret_cast<uintptr_t>(p->bufs);
        const uintptr_t hi = reinterpret_cast<uintptr_t>(p->bufs + p->count);
        if (a >= lo && a < hi && (a - lo) % sizeof(struct dppbuf_desc) == 0)
            return reinterpret_cast<struct dppbuf_desc *>(d);
    }
    return nullptr;
}

/* Descriptor of plane p's data: the IOUnit's own, else the nio's of p. */
struct dmadesc *rq_plane_desc(const struct msc_req *rq, u32 p)
{
    const struct nio *io = &rq->zio->nio;
    if (io->flags & NIO_FLAG_IOU_DMABUF)
        return rq->iou ? rq->iou->dmadesc : nullptr;
    return io->dmadesc[p];
}

void reset_plane(struct wl_plane_ctx *pc)
{
    pc->wb = WLC_NONE;
    pc->eb = WLC_NONE;
    pc->skip_mask = 0;
    pc->partial_mask = 0;
    pc->rq_flags = 0;
}

/* A context that moves on to eb must find no slot of the DU still holding
 * a page of it. */
void check_stale(struct msc_req *rq, struct wl_ctx *ctx, u32 plane, u32 page, u32 eb)
{
    struct ndm_zone *zone = rq->zone;
    struct mdb_sch *md = rq->du->sch;
    const struct wl_plane_ctx *cur = &ctx->planes[plane];
    for (u32 t = 0; t < zone->nwl_ctx_types && t < WLC_NUM_CTX_TYPES; t++)
        for (u32 p = 0; p < 2; p++) {
            const struct wl_plane_ctx *pc = &md->wl_ctx[t].planes[p];
            for (u32 s = 0; s < WLC_NUM_PG_TYPES; s++) {
                const struct wl_pgctx *sl = &pc->pgctx[s];
                if (sl->ceb != eb)
                    continue;
                sch_freeze_card(zone,
                                "DU %d: Potential Stale entry found in CtxType %d Plane %d EB %d WB %d pgctx-CEB %d "
                                "pgctx-CWB %d PT %d. Current CtxId %d EB %d WB %d (new: %d %d %d)\n",
                                (int)rq->du->du_no, (int)t, (int)p, (int)pc->eb, (int)pc->wb, (int)sl->ceb,
                                (int)sl->cwb, (int)s, (int)ctx->cache_id, (int)cur->eb, (int)cur->wb, (int)plane,
                                (int)page, (int)eb);
            }
        }
}

} // namespace

void wlc_leave_batch_planes(struct ndm_zone *zone, struct wl_ctx *ctx)
{
    for (u32 p = 0; p < 2; p++) {
        if (!(ctx->last_stab_planemask & (1u << p)))
            continue;
        struct wl_plane_ctx *pc = &ctx->planes[p];
        if (pc->eb != WLC_NONE)
            wlc_release_eb_slots(zone, pc, pc->eb);
        reset_plane(pc);
    }
}

bool wlc_rq_takes_part(const struct msc_req *rq)
{
    if (!rq->zone || !rq->zone->wl_ctx_alloced || !rq->zio || !rq->du || !rq->du->sch || !rq->du->sch->wl_ctx)
        return false;
    if (rq->iou && (rq->iou->flags & IOU_FLAG_WL_STAB))
        return false;
    return !(rq->zio->nio.flags & NIO_FLAG_NO_WLC_STATE);
}

u32 wlc_rq_plane(const struct msc_req *rq, const struct wl_ctx *ctx)
{
    if (!rq->iou)
        return 0;
    return wlc_offset_plane(rq->zone, rq->du->sch, ctx->type, rq->iou->offset);
}

/* A commit can be issued from the MSCB's issue queue, after its write
 * queue stopped at the next DW-Start that waited for this context: that
 * queue must be drained again. */
static void wlc_wake_waiting_start(struct msc_req *rq)
{
    if (rq->du && rq->du->sch && rq->du->sch->wg)
        sch_mark_wrq_pending(rq->du->sch->wg);
}

int wlc_chk_if_ctx_busy(struct msc_req *rq)
{
    if (!wlc_rq_takes_part(rq))
        return 0;
    struct wl_ctx *ctx = rq_ctx(rq);
    /* An unknown type is the save's to report. */
    if (!ctx)
        return 0;
    return ctx->caching_in_progress.load(std::memory_order_acquire) ? 1 : 0;
}

void save_wlc_state_for_cur_wb(struct msc_req *rq)
{
    if (!wlc_rq_takes_part(rq))
        return;
    struct wl_ctx *ctx = rq_ctx_or_freeze(rq);
    if (ctx->caching_in_progress.load(std::memory_order_acquire))
        sch_freeze_card(rq->zone, "Caching_in_progress set when not expected(DU=%d, wl_ctx_id=%d)\n",
                        (int)rq->du->du_no, (int)rq->zio->nio.wlc_type);
    ctx->caching_in_progress.store(1, std::memory_order_release);

    const u32 page = get_wb_in_eb(rq);
    const u32 eb = rq_eb_of(rq);
    if (!rq_is_dp(rq)) {
        save_per_plane_wlc_state_cur_wb(rq, ctx, wlc_rq_plane(rq, ctx), page, eb, rq_plane_desc(rq, 0));
        return;
    }
    for (u32 p = 0; p < wlc_du_planes(rq->du->sch); p++)
        save_per_plane_wlc_state_cur_wb(rq, ctx, p, page, eb + p, rq_plane_desc(rq, p));
}

void save_per_plane_wlc_state_cur_wb(struct msc_req *rq, struct wl_ctx *ctx, u32 plane, u32 page, u32 eb,
                                     struct dmadesc *desc)
{
    struct ndm_zone *zone = rq->zone;
    struct wl_plane_ctx *pc = &ctx->planes[plane];
    const bool stab = rq_is_stab(rq);

    if (!stab) {
        if (pc->eb != eb)
            check_stale(rq, ctx, plane, page, eb);
        pc->wb = page;
        pc->eb = eb;
        pc->dma_desc = desc;
        pc->page_tobe_cached.store(0, std::memory_order_relaxed);
        pc->offset = rq->iou ? rq->iou->offset : WLC_OFF_NONE;
        if (rq->iou && rq_is_dp(rq) && plane == 1)
            pc->offset += zone->er_blk_sz;
        pc->skip_mask = 0;
        if ((rq->uflags & WLC_RQF_SKIP) && rq->iou)
            pc->skip_mask = rq->iou->skip_slice_mask[rq_is_dp(rq) ? plane : 0];
    }
    pc->rq_flags = rq->uflags;
    /* A delayed write has filled its WB by its commit: bit 0 of its unit's
     * flags is the one-scheduler mark, not a WB left partial. */
    if (rq->uflags & IOU_FLAG_DW_STAGES)
        pc->rq_flags &= ~(u32)WLC_RQF_PARTIAL_WB;

    if (stab || !ctx->type->cache_rt || pc->wb == WLC_LAST_PAGE || wlc_page_type(pc->wb) < 0)
        return;
    if (!desc)
        sch_freeze_card(zone, "WL cache state update requested with NULL DMA desc(DU=%d, wl_ctx_id=%d, plane=%d)",
                        (int)rq->du->du_no, (int)ctx->cache_id, (int)plane);
    /* Data that is no pool's buffer cannot be held: the page is read from
     * flash like any other. */
    if (!dpp_of(zone, desc))
        return;
    pc->cache_counter++;
    pc->page_tobe_cached.store(1, std::memory_order_release);
}

void update_wl_cache_state_on_flash_wr_issue(struct msc_req *rq)
{
    if (!wlc_rq_takes_part(rq))
        return;
    struct ndm_zone *zone = rq->zone;
    struct wl_ctx *ctx = rq_ctx_or_freeze(rq);

    if (!rq_is_stab(rq)) {
        int cached = 0;
        if (rq_is_dp(rq)) {
            for (u32 p = 0; p < wlc_du_planes(rq->du->sch); p++)
                cached |= update_wl_cached_wb_for_plane(rq, ctx, p);
        } else {
            cached = update_wl_cached_wb_for_plane(rq, ctx, wlc_rq_plane(rq, ctx));
        }
        if (cached && zone->dev->usage_ctrs.n > NDM_USAGE_WLC_CACHED_WR)
            mp_ctr_grp_add(&zone->dev->usage_ctrs, NDM_USAGE_WLC_CACHED_WR, 1);
    } else if (rq->rflags & MSC_REQ_SI_FLAG_WLC_STAB_LAST) {
        /* The batch is complete: the EB it left behind is stable. */
        wlc_leave_batch_planes(zone, ctx);
    }

    if (!ctx->caching_in_progress.exchange(0, std::memory_order_acq_rel))
        sch_freeze_card(zone, "Caching_in_progress cleared when not expected(DU=%d, wl_ctx_id=%d)\n",
                        (int)rq->du->du_no, (int)rq->zio->nio.wlc_type);
    wlc_wake_waiting_start(rq);
}

int update_wl_cached_wb_for_plane(struct msc_req *rq, struct wl_ctx *ctx, u32 plane)
{
    struct ndm_zone *zone = rq->zone;
    struct wl_plane_ctx *pc = &ctx->planes[plane];
    const u32 q = pc->wb;

    if (ctx->type->cache_rt && q != WLC_NONE) {
        if (q == WLC_LAST_PAGE) {
            wlc_release_eb_slots(zone, pc, pc->eb);
        } else if ((q & 3) == 3 && q >= 11 && q <= 507) {
            release_cached_page(rq, pc, q - 11);
            release_cached_page(rq, pc, q - 10);
            release_cached_page(rq, pc, q - 5);
            release_cached_page(rq, pc, q - 4);
        }
    }

    if (!pc->page_tobe_cached.load(std::memory_order_acquire))
        return 0;
    if (pc->wb == WLC_NONE || pc->eb == WLC_NONE || !pc->dma_desc)
        sch_freeze_card(zone,
                        "WL CTX type %u has invalid cached information(du=%d eb=%d, wb_in_eb=%d, dma_desc=%p, plane=%d)",
                        (u32)ctx->cache_id, (int)rq->du->du_no, (int)pc->eb, (int)pc->wb, (void *)pc->dma_desc,
                        (int)plane);

    const int t = wlc_page_type(q);
    if (t < 0)
        wlc_freeze_notail(zone, "Page %d not tobe cached\n", (int)q);
    struct wl_pgctx *s = &pc->pgctx[t];
    if (s->dma_desc)
        free_cached_dma_desc(zone, pc, (u32)t);
    /* The reference comes first: a slot never names a buffer it does not
     * hold. */
    reinterpret_cast<struct dppbuf_desc *>(pc->dma_desc)->refcnt.fetch_add(1, std::memory_order_acq_rel);
    s->dma_desc = pc->dma_desc;
    s->cwb = q;
    s->ceb = pc->eb;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    pc->page_tobe_cached.store(0, std::memory_order_relaxed);
    return 1;
}

void release_cached_page(struct msc_req *rq, struct wl_plane_ctx *pc, u32 page)
{
    const int t = wlc_page_type(page);
    if (t < 0)
        wlc_freeze_notail(rq->zone, "Page %d not tobe cached\n", (int)page);
    free_cached_dma_desc(rq->zone, pc, (u32)t);
}

void free_cached_dma_desc(struct ndm_zone *zone, struct wl_plane_ctx *pc, u32 slot)
{
    struct wl_pgctx *s = &pc->pgctx[slot];
    struct dmadesc *d = s->dma_desc;
    s->dma_desc = nullptr;
    s->cwb = WLC_NONE;
    s->ceb = WLC_NONE;
    if (d) {
        struct dppbuf_desc *b = reinterpret_cast<struct dppbuf_desc *>(d);
        ndm_free_dma_buffer(zone, b, (s32)b->pool_id);
    }
}

void wlc_release_eb_slots(struct ndm_zone *zone, struct wl_plane_ctx *pc, u32 eb)
{
    for (u32 s = 0; s < WLC_NUM_PG_TYPES; s++)
        if (pc->pgctx[s].ceb == eb)
            free_cached_dma_desc(zone, pc, s);
}

void reset_wlctx_on_erase(u32 eb, u64 offset, struct mdb_sch *md, struct ndm_zone *zone)
{
    if (!zone->wl_ctx_alloced || !md || !md->wl_ctx)
        return;
    for (u32 t = 0; t < zone->nwl_ctx_types && t < WLC_NUM_CTX_TYPES; t++)
        for (u32 p = 0; p < 2; p++) {
            struct wl_plane_ctx *pc = &md->wl_ctx[t].planes[p];
            if (pc->eb != eb)
                continue;
            WLC_INFO(zone, "Reset WL context on erase(DU=%d, ctx_type=%d, off=%lld, EB=%u\n", (int)md->du->du_no,
                     (int)t, (long long)offset, eb);
            wlc_release_eb_slots(zone, pc, eb);
            reset_plane(pc);
        }
}

void wlc_lookup_cached_rd(struct msc_req *rq)
{
    struct mdb_sch *md = rq->du->sch;
    if (!md->wl_ctx)
        return;
    const u32 page = get_wb_in_eb(rq);
    const int t = wlc_page_type(page);
    if (t < 0)
        return;
    const u32 eb = rq_eb_of(rq);
    for (u32 k = 0; k < rq->zone->nwl_ctx_types && k < WLC_NUM_CTX_TYPES; k++) {
        struct wl_ctx *ctx = &md->wl_ctx[k];
        if (!ctx->type || !ctx->type->cache_rt)
            continue;
        for (u32 p = 0; p < wlc_du_planes(md); p++) {
            const struct wl_pgctx *s = &ctx->planes[p].pgctx[t];
            if (s->ceb != eb || s->cwb != page)
                continue;
            u8 mask = 0;
            for (u32 i = 0; i < rq->ncols; i++)
                mask |= (u8)(1u << rq->cols[i]);
            rq->wlc_mask = mask;
            if (p == 1)
                rq->sp_mask = mask;
            rq->wlc_ctx = ctx;
            return;
        }
    }
}

struct dmadesc *wlc_cached_desc(struct msc_req *rq, int second_plane)
{
    struct wl_ctx *ctx = static_cast<struct wl_ctx *>(rq->wlc_ctx);
    if (!ctx)
        return nullptr;
    const int t = wlc_page_type(get_wb_in_eb(rq));
    if (t < 0)
        return nullptr;
    return ctx->planes[second_plane ? 1 : 0].pgctx[t].dma_desc;
}

namespace {

/* Per-column last-written page of eb, or -1. */
s32 col_last_wr(const struct mscb_sch *ic, u32 col, u32 eb)
{
    const struct mscb_col_state *cs = &ic->cols[col];
    if (!cs->eb_last_wr || eb >= ic->dev->params->eb_per_subchannel)
        return -1;
    return cs->eb_last_wr[eb];
}

/* The plane's record back to what reached the flash. The save replaced
 * the record of the last page written with one of a page that never was;
 * left so, the need test would stabilise from the page after it, leaving
 * it a hole the write order refuses, and the next write of the page would
 * look like a second one. The order table, updated only at issue, still
 * knows the last page each column programmed in the EB: the record takes
 * that page (partial when later columns stopped one page short), or none
 * when the EB has nothing, which is also what a record that moved to a
 * new EB left behind (its old EB was stable or stabilised). Its skip mask
 * stays the failed write's, the best known for the EB. No slot holds the
 * failed page: nothing was cached. */
void restore_plane_from_order_table(struct ndm_zone *zone, const struct mscb_sch *ic, struct wl_plane_ctx *pc)
{
    pc->dma_desc = nullptr;
    if (pc->eb == WLC_NONE || pc->wb == WLC_NONE || pc->offset == WLC_OFF_NONE || !ic) {
        reset_plane(pc);
        pc->offset = WLC_OFF_NONE;
        return;
    }
    s32 last = -1;
    for (u32 c = 0; c < zone->ncols; c++) {
        const s32 l = col_last_wr(ic, c, pc->eb);
        if (l > last)
            last = l;
    }
    if (last < 0) {
        reset_plane(pc);
        pc->offset = WLC_OFF_NONE;
        return;
    }
    u32 hi = 0;
    for (u32 c = 0; c < zone->ncols; c++)
        if (col_last_wr(ic, c, pc->eb) == last)
            hi = c;
    /* Columns are written in order: one after hi the write left out (not
     * skipped) ended the WB at hi. */
    bool partial = false;
    for (u32 c = hi + 1; c < zone->ncols; c++) {
        const u8 both = (u8)(3u << (2 * c));
        if ((pc->skip_mask & both) != both)
            partial = true;
    }
    const u64 base = pc->offset & ~zone->wr_blk_mask;
    pc->offset = base + ((s64)last - (s64)pc->wb) * (s64)zone->wr_blk_sz;
    if (partial)
        pc->offset += (u64)hi << zone->col_shift;
    pc->wb = (u32)last;
    pc->rq_flags = (pc->rq_flags & ~(u32)WLC_RQF_PARTIAL_WB) | (partial ? WLC_RQF_PARTIAL_WB : 0);
}

} // namespace

void wlc_plane_follow_order(struct ndm_zone *zone, const struct mscb_sch *ic, struct wl_plane_ctx *pc)
{
    if (!ic || pc->eb == WLC_NONE || pc->wb == WLC_NONE || pc->offset == WLC_OFF_NONE ||
        pc->eb >= ic->dev->params->eb_per_subchannel)
        return;
    s32 last = -1;
    for (u32 c = 0; c < zone->ncols; c++) {
        if (!ic->cols[c].eb_last_wr)
            return;
        const s32 l = col_last_wr(ic, c, pc->eb);
        if (l > last)
            last = l;
    }
    if (last >= (s32)pc->wb)
        return;
    const u32 eb = pc->eb;
    WLC_INFO(zone, "WL context follows the write order(EB=%d, WB=%d, last written=%d)\n", (int)eb, (int)pc->wb,
             (int)last);
    /* A slot of a page past the last written holds data the EB does not. */
    for (u32 s = 0; s < WLC_NUM_PG_TYPES; s++)
        if (pc->pgctx[s].ceb == eb && (s32)pc->pgctx[s].cwb > last)
            free_cached_dma_desc(zone, pc, s);
    restore_plane_from_order_table(zone, ic, pc);
}

void wlc_dwcommit_end_noissue(struct msc_req *rq)
{
    if (rq->op != MSC_OP_DW_COMMIT || !wlc_rq_takes_part(rq))
        return;
    struct wl_ctx *ctx = rq_ctx(rq);
    if (!ctx || !ctx->type)
        return;
    /* The context's busy flag keeps every other saving write of it back
     * until this commit's issue: set now, it is its DW-Start's save. */
    if (!ctx->caching_in_progress.load(std::memory_order_acquire))
        return;
    const u32 page = get_wb_in_eb(rq);
    if (!rq_is_dp(rq)) {
        struct wl_plane_ctx *pc = &ctx->planes[wlc_rq_plane(rq, ctx)];
        pc->page_tobe_cached.store(0, std::memory_order_release);
        restore_plane_from_order_table(rq->zone, rq->du->sch->mscb, pc);
    } else {
        for (u32 p = 0; p < wlc_du_planes(rq->du->sch); p++) {
            struct wl_plane_ctx *pc = &ctx->planes[p];
            pc->page_tobe_cached.store(0, std::memory_order_release);
            restore_plane_from_order_table(rq->zone, rq->du->sch->mscb, pc);
        }
    }
    WLC_INFO(rq->zone, "WL cache state dropped for DW-Commit not issued(DU=%d, ctx=%d, EB=%d, WB=%d)\n",
             (int)rq->du->du_no, (int)ctx->cache_id, (int)rq_eb_of(rq), (int)page);
    ctx->caching_in_progress.exchange(0, std::memory_order_acq_rel);
    wlc_wake_waiting_start(rq);
}

/* Stabilisation writes, dummy reads and the stable-EB query.
 *
 * A context that leaves an EB, and an erase of an EB whose first word lines
 * are not all written, make the EB's last pages stable by writing the
 * context type's template into the rest of their word lines. The writes are
 * the context's 26 prepared Non-DW-WR requests over its one DMA buffer; an
 * EB switch puts them at the head of the DU's write queue, ahead of the
 * write that moved on, an erase appends them and waits for the batch. */
#include "ndm/wlc.h"

#include <atomic>
#include <cstring>

#include "sch/comp/comp_int.h"
#include "diagnostic/pxmdebug.h"
#include "ndm/early_io.h"
#include "kplat/dma.h"
#include "kplat/pci.h"
#include "ndm/lbn2pbn.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_rules.h"
#include "ndm/submit.h"

// Signed, because the probe works in s32 and callers test for a negative page. A scan that finds
// page 0 fully erased gives 0 - 1, which is this same value.
#define WLC_LWB_NONE (-1)
// Highest page an erase fills. get_stab_start_end_wb() clamps the range to it, and
// ndm_is_eb_stable() leaves an EB alone when its last written page lies above it.
#define WLC_ERASE_STAB_LAST 11
#define WLC_BLK_ERASED 3            /* block status "EraseDB" */
#define WLC_BLK_PART_ERASED 5       /* "Part_EraseDB" */
#define WLC_DUMMY_RD_IOU_FLAGS (IOU_FLAG_WL_STAB | IOU_FLAG_PCI_MAPPED)

namespace {

inline u32 rq_eb(const struct msc_req *rq) { return rq->pa.blk >> rq->zone->eb_shift; }
inline bool rq_dp(const struct msc_req *rq) { return (rq->uflags & IOU_FLAG_DOUBLE_PLANE) != 0; }
// Two slices per column: column c owns slices 2c and 2c + 1. The skip masks and the erased and
// written masks below all use this numbering.
inline u32 slices_of(const struct ndm_zone *zone) { return 2 * zone->ncols; }
// With 4 columns there are 8 slices and the mask is 0xFF.
inline u32 all_slices(const struct ndm_zone *zone) { return (1u << slices_of(zone)) - 1; }

/* Zone offset of page `page` of the EB that holds `off` (plane bit kept). */
inline u64 page_off(const struct ndm_zone *zone, u64 off, u32 page)
{
    return (off & ~(zone->er_blk_sz - 1)) + (u64)page * zone->wr_blk_sz;
}

inline u64 wb_base(const struct ndm_zone *zone, u64 off) { return off & ~zone->wr_blk_mask; }

/* The last write of the plane ended inside its WB below the last column. */
bool plane_wb_partial(struct ndm_zone *zone, const struct wl_plane_ctx *pc)
{
    // The offset is tested against WLC_OFF_NONE before a column is taken from it. With 4 columns,
    // a last write in column 0 to 2 leaves the WB partial, while one in column 3 has filled it.
    return (pc->rq_flags & WLC_RQF_PARTIAL_WB) && pc->offset != WLC_OFF_NONE &&
           get_col_from_last_wr_offset(zone, pc->offset) < zone->ncols - 1;
}

struct wl_ctx *ctx_or_freeze(struct msc_req *rq, struct mdb_sch *md)
{
    const u32 type = (u32)rq->zio->nio.wlc_type;
    // Both limits count: the first is the compile-time number of context types, the second what
    // this zone was set up with. A negative wlc_type turns into a large u32 and is caught here
    // too. The lookup below relies on the type having passed.
    if (type >= WLC_NUM_CTX_TYPES || type >= rq->zone->nwl_ctx_types)
        sch_freeze_card(rq->zone, "Invalid cache ctx type %d\n", (int)rq->zio->nio.wlc_type);
    return wlc_ctx_of(md, type);
}

/* The MSCB's spin lock guards only the decision to start a batch. */
void mscb_lock(struct mscb_sch *ic)
{
    spin_lock(&ic->cg_lock);
    // Set with the lock held, so the pair describes the present holder to anyone looking at a
    // stuck lock.
    ic->cg_cpu = (u32)smp_processor_id();
    ic->cg_caller = __builtin_return_address(0);
}

void mscb_unlock(struct mscb_sch *ic)
{
    // Cleared before the unlock. Afterwards the next holder may have filled in its own CPU and
    // caller, and clearing then would wipe them.
    ic->cg_cpu = 0xbadc0ded;
    ic->cg_caller = nullptr;
    spin_unlock(&ic->cg_lock);
}

/* A batch is queued or running on the MSCB: its erases wait for it. */
void batch_started(struct mscb_sch *ic) { __atomic_add_fetch(&ic->stab_inflight, (u8)1, __ATOMIC_SEQ_CST); }

void wake_for_batch(struct mdb_sch *md)
{
    if (md->wg)
        sch_mark_wrq_pending(md->wg);
}

// Adds one page of one plane to the batch list, or joins it to the other plane's entry for the
// same page, so that one dual-plane write covers both. EB 6 on plane 0 and EB 7 on plane 1, both
// at page 9, share one entry with pmask 3 and eb 6, the EB added first.
void add_wb_for_stabilization(struct ndm_zone *zone, struct wlc_stab_entry *list, u32 *n, u32 plane, u32 eb,
                              u32 page)
{
    for (u32 i = 0; i < *n; i++) {
        struct wlc_stab_entry *e = &list[i];
        // The two EBs of a pair differ in bit 0 alone, so they match once it is shifted out.
        if (e->page != (s32)page || (e->eb >> 1) != (eb >> 1))
            continue;
        // A plane adds each page of its range once. Meeting its bit again means the plane records
        // contradict each other.
        if (e->pmask & (1u << plane))
            sch_freeze_card(zone, "%s(): plane %d already set in pmask\n", "add_wb_for_stabilization", (int)plane);
        e->pmask = (u8)(e->pmask | (1u << plane));
        return;
    }
    // The list lives on the caller's stack and its index also picks the prepared request, so both
    // are bounded by WLC_STAB_RQS.
    PXM_ASSERT(*n < WLC_STAB_RQS);
    list[(*n)++] = {eb, (s32)page, (u8)(1u << plane), 0};
}

// Returns 0 when the erase may go on, or -EBUSY once a batch is queued that it has to wait for.
// What was last written comes from a writing context of this DU or, failing that, from the record
// ndm_is_eb_stable() left after probing. Either is moved into the erase context's plane record,
// from which the batch is built.
int check_and_prep_for_stab_wrs_er_path(struct msc_req *rq, struct mdb_sch *md, struct wl_ctx *ctx,
                                        struct msc_req_queue *q)
{
    static const char fn[] = "check_and_prep_for_stab_wrs_er_path";
    struct ndm_zone *zone = rq->zone;
    struct mscb_sch *ic = md->mscb;
    const u32 type = (u32)rq->zio->nio.wlc_type;
    const u64 off = rq->iou ? rq->iou->offset : 0;
    const u32 plane = wlc_offset_plane(zone, md, ctx->type, off);
    const u32 e = rq_eb(rq);
    struct wl_plane_ctx *ep = &ctx->planes[plane];

    if (!is_eb_unstable_for_erase(ic, rq, e))
        return 0;

    if (has_last_written_wb_and_unstable(ic, zone, e)) {
        struct wl_plane_ctx *fp = nullptr;
        u32 t, lp = 0;
        // Looks for the writing context that still has the EB open. Erase contexts are passed
        // over, as they merely borrow such records. A context without dual-plane support keeps its
        // state in plane 0, whatever plane the erase addresses.
        for (t = 0; t < zone->nwl_ctx_types && t < WLC_NUM_CTX_TYPES; t++) {
            struct wl_ctx *c = wlc_ctx_of(md, t);
            if (!c->type || c->type->erase)
                continue;
            lp = c->type->dp ? plane : 0;
            if (c->planes[lp].eb == e) {
                fp = &c->planes[lp];
                break;
            }
        }
        if (!fp)
            sch_freeze_card(zone, "%s(): Bad ER stabilization request for off %llu EB num %d WB num %d Plane %d \n", fn,
                            (unsigned long long)off, (int)ep->eb, (int)ep->wb, (int)plane);
        WLC_INFO(zone, "EB_FIXUP: %s DU=%d Plane=%d: EB %d found in ctx %d, WB in ctx %d, lookup plane %d\n", fn,
                 (int)md->du->du_no, (int)plane, (int)e, (int)t, (int)fp->wb, (int)lp);
        // Copy first, clear after: the erase context needs the EB, WB, offset, skip mask and
        // request flags that the lines below take away from the writer.
        set_erase_ctx(zone, md, plane, fp->offset, fp->wb, fp->eb, md->du->du_no, fp, type, 0, 0);
        // Called while the record still names the EB.
        wlc_release_eb_slots(zone, fp, e);
        // With no EB on record, is_stab_wr_needed_on_plane() says no for this plane, so the
        // writer's next write to another EB does not stabilise this one a second time.
        fp->wb = WLC_NONE;
        fp->eb = WLC_NONE;
        fp->partial_mask = 0;
    } else {
        struct wl_seg_eb_info *s = nullptr;
        // Searched by EB, not by index: the query filled the records by IOUnit position, which
        // this request does not know.
        for (u32 i = 0; i < WLC_SEG_EB_INFOS; i++) {
            if (ctx->seg_eb_info[i].eb == e) {
                s = &ctx->seg_eb_info[i];
                break;
            }
        }
        if (!s)
            sch_freeze_card(zone, "%s(): Bad ER stabilization request(dirty mode) for off %llu EB num %d Plane %d \n",
                            fn, (unsigned long long)off, (int)e, (int)plane);
        set_erase_ctx(zone, md, plane, s->offset, s->wb, s->eb, md->du->du_no, nullptr, type, s->partial_mask,
                      s->skip_mask);
        *s = {WLC_NONE, WLC_NONE, WLC_OFF_NONE, 0, 0};
    }

    // The context has one set of prepared requests and one DMA buffer, so a second batch would
    // overwrite requests still in flight.
    if (ctx->eb_switch_stab_inprogress)
        sch_freeze_card(zone,
                        "%s() NOT EXPECTED : EB stabilization already in progress for %llu EB num %d WB num %d "
                        "Plane %d \n",
                        fn, (unsigned long long)off, (int)ep->eb, (int)ep->wb, (int)plane);
    // Pairs with the acquire load in stabilize_mdb(). The end of the batch's last write clears it.
    __atomic_store_n(&ctx->eb_switch_stab_inprogress, 1u, __ATOMIC_RELEASE);
    ctx->last_stab_planemask = 1u << plane;
    ctx->eb_stabs++;
    // Counted before anything is queued, so that the end of the batch finds a count to take down.
    batch_started(ic);
    u32 n = 0;
    prep_and_enqueue_wlc_stabilization_rqs(rq, ctx, 1u << plane, q, type, &n, 1);
    wake_for_batch(md);
    return -EBUSY;
}

/* The dummy-read probe of an EB nobody knows the last page of: 0 and the
 * last written page (or -1) with its written slices, or an error when a
 * read could not be submitted. */
int probe_last_written(struct ndm_zone *zone, u32 type, u64 off, u32 p, u8 skip, s32 *last, u8 *partial)
{
    u32 st;
    u8 wm;
    u32 em;
    *last = WLC_LWB_NONE;
    *partial = 0;

    // First read, at the page the caller asked about. It yields the slices of that page that are
    // still erased.
    int rc = submit_wlc_dummy_read(zone, page_off(zone, off, p), skip, &st, p, type, &wm, &em, 1);
    if (rc)
        return rc;
    if (wm == skip)
        return 0;                   /* nothing outside the skipped slices holds data */

    // Second read, at the page that must be written for p to be stable. Slices already erased at p
    // are skipped here, since they are known to hold nothing.
    const u32 end = wlc_stab_end(p);
    u32 em_end;
    rc = submit_wlc_dummy_read(zone, page_off(zone, off, end), (u8)(skip | em), &st, end, type, &wm, &em_end, 1);
    if (rc)
        return rc;
    if (!em_end)
        return 0;                   /* written through its stabilisation end: stable */

    // Walks up from page 0 to the first page with an erased slice. If page 5 is erased throughout,
    // the last written page is 4 and partial stays 0. If page 5 reads written mask 0x0F with no
    // skips, the result is page 5 with partial 0x0F.
    for (u32 j = 0; j <= end; j++) {
        rc = submit_wlc_dummy_read(zone, page_off(zone, off, j), skip, &st, j, type, &wm, &em, 1);
        if (rc)
            return rc;
        if (!em)
            continue;
        // Skipped slices and bits above the zone's slice count say nothing about data, so they are
        // masked out before deciding that the page was begun.
        if (wm & ~skip & all_slices(zone)) {
            *last = (s32)j;
            *partial = wm;
        } else {
            *last = (s32)j - 1;
        }
        return 0;
    }
    *last = (s32)end;
    // No page up to the end had an erased slice, so the end itself counts as the last written
    // page.
    return 0;
}

} // namespace

/* ---- need test and range ---- */

int is_stab_wr_needed_on_plane(struct wl_ctx *ctx, struct msc_req *rq, u32 plane)
{
    struct ndm_zone *zone = rq->zone;
    // A dual-plane request carries plane 0's EB; plane 1 writes the next one. For a request at EB
    // 6, plane 1 is compared with EB 7.
    const u32 e = rq_eb(rq) + (rq_dp(rq) ? plane : 0);
    const struct wl_plane_ctx *pc = &ctx->planes[plane];
    // Once the last page is written in full there is nothing left to fill. If it is partial, its
    // remaining columns still need the template, so the last page itself is let through.
    const u32 hi = plane_wb_partial(zone, pc) ? WLC_LAST_PAGE : WLC_LAST_PAGE - 1;
    return pc->wb <= hi && pc->eb != WLC_NONE && pc->eb != e;
}

// Returns a mask of the planes whose open EB this request leaves. A dual-plane write that changes
// EB on plane 1 alone gives 0x2.
u32 is_stab_wr_needed(struct wl_ctx *ctx, struct msc_req *rq)
{
    if (!rq_dp(rq)) {
        const u32 p = wlc_rq_plane(rq, ctx);
        return is_stab_wr_needed_on_plane(ctx, rq, p) ? 1u << p : 0;
    }
    u32 mask = 0;
    for (u32 p = 0; p < wlc_du_planes(rq->du->sch); p++)
        if (is_stab_wr_needed_on_plane(ctx, rq, p))
            mask |= 1u << p;
    return mask;
}

// Works out the pages to fill from a plane's last write. A full WB 5 starts the range at page 6,
// one WB further on; a partial WB 5 starts it at page 5 itself. An inverted range freezes the
// card, so a record with nothing left to fill must be ruled out before the call.
void get_stab_start_end_wb(struct ndm_zone *zone, struct wl_ctx *ctx, struct wl_plane_ctx *pc, u32 *first,
                           u32 *last, u64 *offset, int limit)
{
    const u32 w = pc->wb;
    u32 f = w + 1;
    u64 off = pc->offset + zone->wr_blk_sz;
    if (plane_wb_partial(zone, pc)) {
        f = w;
        off = pc->offset;
    }
    u32 l = wlc_ctx_stab_end(ctx, w);
    if (limit) {
        // A mask left by the probe also means a half-written page, though no request flag says so,
        // so filling starts on that page again.
        if (pc->partial_mask) {
            f = w;
            off = pc->offset;
        }
        if (l > WLC_ERASE_STAB_LAST)
            l = WLC_ERASE_STAB_LAST;
    }
    // Under the erase limit, a full WB 11 would give first 12 and last 11 and end here.
    if (!(f <= l && f <= WLC_LAST_PAGE && l <= WLC_LAST_PAGE))
        sch_freeze_card(zone, "CRITICAL: Invalid stabilization pages(ctx=%d, st=%d, end=%d, wb=%d, off=%lld)\n",
                        (int)ctx->cache_id, (int)f, (int)l, (int)w, (long long)pc->offset);
    *first = f;
    *last = l;
    *offset = wb_base(zone, off);
}

/* ---- the check of the issue path ---- */

int stabilize_mdb(struct msc_req *rq, struct mdb_sch *md, struct msc_req_queue *q)
{
    // Returns 0 when the request may go on and -EBUSY when it must wait, either for the batch just
    // queued or for one already running. The check flag in rflags is cleared as soon as the
    // question is settled, so a retried request does not ask again.
    struct ndm_zone *zone = rq->zone;

    if (!zone->wl_ctx_alloced || !md || !md->wl_ctx || !rq->zio) {
        rq->rflags &= ~(u32)(MSC_REQ_SI_FLAG_WLC_CHECK | MSC_REQ_SI_FLAG_ER_STAB_CHECK);
        return 0;
    }
    // The batch is put into the caller's queue, so there must be one.
    if (!q)
        sch_freeze_card(zone, "curq==NULL unexpected during stabilization(DU=%d)", (int)md->du->du_no);
    struct wl_ctx *ctx = ctx_or_freeze(rq, md);
    if (rq_dp(rq) && !ctx->type->dp)
        sch_freeze_card(zone, "DP request received on unsupported ctx(DU %d, ctx %d)\n", (int)md->du->du_no,
                        (int)rq->zio->nio.wlc_type);
    if (rq->op == MSC_OP_ERASE)
        return check_and_prep_for_stab_wrs_er_path(rq, md, ctx, q);

    // A first look without the lock keeps writes that stay in their EB off the MSCB's spin lock. A
    // positive answer is provisional and is taken again under the lock.
    u32 mask = is_stab_wr_needed(ctx, rq);
    if (!mask) {
        rq->rflags &= ~(u32)MSC_REQ_SI_FLAG_WLC_CHECK;
        return 0;
    }

    struct mscb_sch *ic = md->mscb;
    mscb_lock(ic);
    mask = is_stab_wr_needed(ctx, rq);
    if (!mask) {
        // The need went away between the two looks; the counter records how often that happens.
        ctx->stab_chk_er_race++;
        mscb_unlock(ic);
        rq->rflags &= ~(u32)MSC_REQ_SI_FLAG_WLC_CHECK;
        return 0;
    }
    // WLC_CHECK stays set on this exit, unlike the others, so the write comes through here again
    // after the batch.
    if (__atomic_load_n(&ctx->eb_switch_stab_inprogress, __ATOMIC_ACQUIRE)) {
        /* checked again once the running batch has ended */
        mscb_unlock(ic);
        return -EBUSY;
    }
    /* No batch of the context reads the record now. */
    for (u32 p = 0; p < 2; p++)
        if (mask & (1u << p))
            wlc_plane_follow_order(zone, ic, &ctx->planes[p]);
    // The call above was handed the plane records and may have changed them, so the earlier mask
    // no longer counts.
    mask = is_stab_wr_needed(ctx, rq);
    if (!mask) {
        mscb_unlock(ic);
        rq->rflags &= ~(u32)MSC_REQ_SI_FLAG_WLC_CHECK;
        return 0;
    }
    ctx->last_stab_planemask = mask;
    // Set before the lock is dropped, so that another request reaching the check sees the batch
    // and backs off.
    __atomic_store_n(&ctx->eb_switch_stab_inprogress, 1u, __ATOMIC_RELEASE);
    mscb_unlock(ic);

    // The write now stands behind its batch in the queue and needs no further check.
    rq->rflags &= ~(u32)MSC_REQ_SI_FLAG_WLC_CHECK;
    batch_started(ic);
    u32 n = 0;
    prep_and_enqueue_wlc_stabilization_rqs(rq, ctx, mask, q, (u32)rq->zio->nio.wlc_type, &n, 0);
    wake_for_batch(md);
    return -EBUSY;
}

/* ---- building the batch ---- */

int prep_and_enqueue_wlc_stabilization_rqs(struct msc_req *rq, struct wl_ctx *ctx, u32 pmask,
                                           struct msc_req_queue *q, u32 type, u32 *nents, int erase)
{
    struct ndm_zone *zone = rq->zone;
    struct mdb_sch *md = rq->du->sch;
    struct mscb_sch *ic = md->mscb;
    struct wlc_stab_entry list[WLC_STAB_RQS];
    u32 n = 0;

    // Each plane adds its own page range and equal pages merge. If both planes of a pair run from
    // 6 to 8, three dual-plane writes result instead of six single ones.
    for (u32 p = 0; p < 2; p++) {
        if (!(pmask & (1u << p)))
            continue;
        struct wl_plane_ctx *pc = &ctx->planes[p];
        u32 first, last;
        u64 off;
        get_stab_start_end_wb(zone, ctx, pc, &first, &last, &off, erase);
        for (u32 w = first; w <= last; w++)
            add_wb_for_stabilization(zone, list, &n, p, pc->eb, w);
        // The table is optional and holds one entry per EB of the subchannel, hence both tests
        // before the store.
        if (ic->eb_last_blk && pc->eb < zone->dev->params->eb_per_subchannel)
            ic->eb_last_blk[pc->eb] = (u16)first;
        WLC_INFO(zone,
                 "EB-switch stabilization Cache %d: LWB %d LEB %d CWB %d CEB %d Loff %llu DU %d p %d stabst %d stabend "
                 "%d rqf 0x%x\n",
                 (int)type, (int)pc->wb, (int)pc->eb, (int)get_wb_in_eb(rq), (int)(rq_eb(rq) + (rq_dp(rq) ? p : 0)),
                 (unsigned long long)pc->offset, (int)md->du->du_no, (int)p, (int)first, (int)last, pc->rq_flags);
        for (u32 s = 0; s < WLC_NUM_PG_TYPES; s++)
            dump_wlc_state_for_pgtype(md, type, p, s);
    }
    *nents = n;
    if (!n)
        sch_freeze_card(zone, "Zero stabilization requests unexpected(DU=%d)\n", (int)md->du->du_no);

    // List index i and prepared request i belong together for the whole batch, whatever order they
    // are queued in.
    struct zio *z = nio_to_zio(ctx->stab_rq_io);
    if (!erase) {
        /* Highest page first, each in front of the last: the queue then
         * holds the batch in rising page order before the triggering write. */
        for (u32 k = 0; k < n; k++) {
            // For pages 6, 7 and 8 the pushes go 8, 7, 6 and the queue reads 6, 7, 8, then the
            // waiting write. The first one pushed ends up last, which is why k == 0 carries the
            // end-of-batch mark.
            int pick = -1;
            for (u32 i = 0; i < n; i++)
                if (!list[i].issued && (pick < 0 || list[i].page > list[pick].page))
                    pick = (int)i;
            if (pick < 0)
                sch_freeze_card(zone, "Could not find a stabilization request to enqueue(DU=%d)\n",
                                (int)md->du->du_no);
            struct msc_req *r = zio_msc_req(z, (u32)pick);
            prep_wlc_stabilization_rq(zone, ctx, r, list, (u32)pick, k == 0);
            dump_wlc_stabilization_rq(r, (u32)pick);
            msc_req_queue_push_head(zone, q, r);
            list[pick].issued = 1;
        }
    } else {
        // An erase batch covers a single plane, so the list is already in rising page order and
        // can be appended as it stands. The end mark goes on the final entry.
        for (u32 i = 0; i < n; i++) {
            struct msc_req *r = zio_msc_req(z, i);
            prep_wlc_stabilization_rq(zone, ctx, r, list, i, i == n - 1);
            dump_wlc_stabilization_rq(r, i);
            msc_req_queue_push(q, r);
            list[i].issued = 1;
        }
    }
    return 0;
}

// Turns one list entry into a ready write on the prepared request: address, skip masks, flags and
// template data. The request is reused from batch to batch, so each field that depends on the
// batch is set again here.
void prep_wlc_stabilization_rq(struct ndm_zone *zone, struct wl_ctx *ctx, struct msc_req *r,
                               struct wlc_stab_entry *list, u32 idx, int last)
{
    const struct wlc_stab_entry *e = &list[idx];
    // A dual-plane write takes its address from plane 0's record; plane 1's is used when it is
    // alone.
    const struct wl_plane_ctx *pc = &ctx->planes[(e->pmask & 1) ? 0 : 1];
    // The unsigned subtraction below needs a page at or after the last written one.
    if (e->page < 0 || (u32)e->page < pc->wb)
        sch_freeze_card(zone, "%s(): Unexpected WB requested for stabilization(wb=%d, last_written_wb=%d)\n",
                        "prep_wlc_stabilization_rq", (int)e->page, (int)pc->wb);

    // Counts whole WBs on from the last write: with wb 5 and page 8 that is 3 WBs past its offset.
    // Rounding down then drops the column part that a partial write leaves in the offset.
    const u64 off = wb_base(zone, (u64)((u32)e->page - pc->wb) * zone->wr_blk_sz + pc->offset);
    if (lbn2pbn(zone, (s64)off, &r->pa))
        sch_freeze_card(zone, "%s(): lbn2pbn failed for offset %llu\n", "prep_wlc_stabilization_rq",
                        (unsigned long long)off);

    u8 skip[2] = {0, 0};
    for (u32 p = 0; p < 2; p++) {
        if (!(e->pmask & (1u << p)))
            continue;
        const struct wl_plane_ctx *pp = &ctx->planes[p];
        if ((pp->rq_flags & WLC_RQF_PARTIAL_WB) && pp->wb == (u32)e->page) {
            // If the last write ended in column 1, the mask is (1 << 4) - 1 = 0x0F: slices 0 to 3
            // are skipped and filling begins at column 2.
            const u32 c = get_col_from_last_wr_offset(zone, pp->offset);
            skip[p] = (u8)((1u << (2 * c + 2)) - 1);      /* the slices written already */
        } else if (pp->partial_mask && pp->wb == (u32)e->page) {
            skip[p] = pp->partial_mask;
        } else {
            // Other pages were not begun, so just the plane's standing skip mask applies.
            skip[p] = pp->skip_mask;
        }
    }
    const bool dual = (e->pmask & 3) == 3;
    const bool anyskip = skip[0] || skip[1];
    const u64 len = dual ? zone->wr_data_sz2 : zone->wr_data_sz;
    const u32 type = ctx->cache_id;

    r->uflags = (u16)((anyskip ? IOU_FLAG_SKIP_SLICE : 0) | (dual ? IOU_FLAG_DOUBLE_PLANE : 0));
    r->zio->nio.wlc_type = (s32)type;
    r->len = (u32)len;
    struct iounit *iou = r->iou;
    iou->offset = off;
    iou->len = (s32)len;
    iou->flags = (ctx->type->erase ? IOU_FLAG_NO_WR_ORDER_CHECK : 0) | (anyskip ? IOU_FLAG_SKIP_SLICE : 0) |
                 (dual ? IOU_FLAG_DOUBLE_PLANE : 0);
    iou->skip_slice_mask[0] = skip[0];
    iou->skip_slice_mask[1] = skip[1];
    iou->p0_status = iou->p1_status = 0;
    iou->p0_det_status = iou->p1_det_status = 0;

    /* a fresh request each time: nothing of the last batch's issue stays */
    r->nmtags = 0;
    r->nwrbufs = 0;
    memset(r->wrbufs, 0, sizeof(r->wrbufs));
    r->paired = nullptr;
    r->plane_modes = 0;
    msc_req_init_si_fields(r, 0);
    r->rflags |= MSC_REQ_SI_FLAG_DIRECT;

    struct wl_stab_dma_buf *b = &ctx->stab_dma_buf;
    r->dmadesc = b->desc;
    // The requests of a batch share this buffer and write the same template, so filling it again
    // for each one does not change what an earlier one sends. The copy is cut to one plane's data
    // size, and a dual-plane write gets a second copy behind it.
    const u64 tl = ctx->type->template_size < zone->wr_data_sz ? ctx->type->template_size : zone->wr_data_sz;
    memcpy(b->vaddr, ctx->type->template_buf, tl);
    if (dual)
        memcpy(static_cast<char *>(b->vaddr) + zone->wr_data_sz, ctx->type->template_buf, tl);
    // Must follow the copies: it hands the CPU's writes over to the device, which would otherwise
    // be free to read stale data.
    dma_sync_single_for_device(&zone->dev->pdev->dev, b->busaddr, (size_t)len, DMA_TO_DEVICE);

    /* exempt from credits and from the write order counts of the DU */
    r->rflags &= ~(u32)MSC_REQ_SI_FLAG_WLC_CHECK;
    r->rflags |= MSC_REQ_SI_FLAG_WLC_STAB | RQF_NO_CREDITS;
    // One request per batch carries the mark, and its end releases the context and the erases held
    // on the MSCB.
    if (last)
        r->rflags |= MSC_REQ_SI_FLAG_WLC_STAB_LAST;

    u8 m0, m1;
    if (dual) {
        m0 = skip[0];
        m1 = skip[1];
    } else {
        // A single-plane write passes its own plane's mask first, whichever plane that is, and the
        // full lane mask in the place of the absent second plane.
        const u32 p = wlc_offset_plane(zone, r->du->sch, ctx->type, off);
        m0 = skip[p];
        m1 = (u8)zone->lane_mask;
    }
    prep_nolock_for_nonewt_wr_common(r, anyskip ? 1 : 0, m0, m1, 1);
}

void dump_wlc_stabilization_rq(struct msc_req *r, u32 idx)
{
    struct ndm_zone *zone = r->zone;
    const u32 du = r->du ? r->du->du_no : 0;
    WLC_INFO(zone, "EB Switch rq info: DU=%d, rqidx=%d, EB=%d, WB=%d, rqf=0x%x, sif=0x%x\n", (int)du, (int)idx,
             (int)rq_eb(r), (int)get_wb_in_eb(r), (u32)r->uflags, r->rflags);
    for (u32 i = 0; i < r->ncols; i++) {
        const u32 c = r->cols[i];
        // plane_modes packs two bits per column; column 3 sits in bits 6 and 7.
        WLC_INFO(zone, "   EB Switch rq col info: DU=%d, col=%d, plane_type=%u\n", (int)du, (int)c,
                 (u32)((r->plane_modes >> (2 * c)) & 3));
    }
}

// Loads a plane record of the context given by type. A zero mask argument leaves the stored mask
// as it was. With src given, its skip mask and request flags win over the arguments, and the flags
// tell the range code whether the last WB was partial.
void set_erase_ctx(struct ndm_zone *zone, struct mdb_sch *md, u32 plane, u64 offset, u32 wb, u32 eb, u32 du_no,
                   struct wl_plane_ctx *src, u32 type, u8 partial_mask, u8 skip_mask)
{
    struct wl_plane_ctx *pc = &wlc_ctx_of(md, type)->planes[plane];
    pc->eb = eb;
    pc->wb = wb;
    pc->offset = offset;
    if (skip_mask)
        pc->skip_mask = skip_mask;
    if (partial_mask)
        pc->partial_mask = partial_mask;
    if (src) {
        pc->skip_mask = src->skip_mask;
        pc->rq_flags = src->rq_flags;
    }
    WLC_INFO(zone, "EB-FIXUP: DU %d Plane  %d EB %d WB %d \n", (int)du_no, (int)plane, (int)eb, (int)wb);
}

/* ---- end of a batch ---- */

void chk_do_updates_for_last_eb_switch_stab_rq_comp(struct msc_req *rq)
{
    // Called for a request of the batch that has ended; those without the end mark change nothing,
    // so the batch is closed once.
    if (!(__atomic_load_n(&rq->rflags, __ATOMIC_ACQUIRE) & MSC_REQ_SI_FLAG_WLC_STAB_LAST))
        return;
    if (!(rq->rflags & MSC_REQ_SI_FLAG_WLC_STAB) || !rq->du || !rq->du->sch || !rq->zio)
        return;
    struct mdb_sch *md = rq->du->sch;
    struct ndm_zone *zone = rq->zone;
    const u32 type = (u32)rq->zio->nio.wlc_type;
    // The context is released before the count drops and the queues are woken, so a write that
    // runs at once finds it free.
    if (md->wl_ctx && type < zone->nwl_ctx_types && type < WLC_NUM_CTX_TYPES)
        __atomic_store_n(&wlc_ctx_of(md, type)->eb_switch_stab_inprogress, 0u, __ATOMIC_RELEASE);

    struct mscb_sch *ic = rq->mscb->sch;
    u8 left = __atomic_load_n(&ic->stab_inflight, __ATOMIC_ACQUIRE);
    // A plain decrement could wrap the u8 from 0 to 255 and hold erases back. The loop stops at 0,
    // and a failed exchange reloads left. On success left keeps the old count, so 1 below means
    // that this was the MSCB's last batch.
    while (left && !__atomic_compare_exchange_n(&ic->stab_inflight, &left, (u8)(left - 1), false, __ATOMIC_SEQ_CST,
                                                __ATOMIC_ACQUIRE)) {
    }
    sch_mark_rdq_pending(ic);
    if (md->wg)
        sch_mark_wrq_pending(md->wg);
    /* the erase held for this batch goes now */
    if (left == 1)
        sch_mark_erq_pending(ic);
}

/* A stabilisation write ended without issue (every column skipped, say)
 * is no caller's request: it ends here, its counts already squared by the
 * exit. Its save ran only if its front end was under way. The batch's last
 * one does for the planes what its issue would have done, under the issue
 * lock as the issue does (the read path copies from the slots there): the
 * EB is given up unstable, its slots emptied, the planes free; then what
 * its completion does, so the context's writes and the MSCB's erases go
 * on. */
void wlc_stab_rq_end_noissue(struct msc_req *rq)
{
    struct ndm_zone *zone = rq->zone;
    struct mdb_sch *md = rq->du ? rq->du->sch : nullptr;
    const u32 type = rq->zio ? (u32)rq->zio->nio.wlc_type : WLC_NONE;
    struct wl_ctx *ctx = zone->wl_ctx_alloced && md && md->wl_ctx && type < zone->nwl_ctx_types &&
                                 type < WLC_NUM_CTX_TYPES
                             ? wlc_ctx_of(md, type)
                             : nullptr;
    const u32 f = __atomic_load_n(&rq->rflags, __ATOMIC_ACQUIRE);
    // The front-end stage flags show that the save got as far as claiming caching_in_progress.
    // Without them the mark may belong to another request and is left alone.
    if (ctx && wlc_rq_takes_part(rq) && (f & (MSC_REQ_SI_FLAG_FIRST_STAGE | MSC_REQ_SI_FLAG_SECOND_STAGE)))
        ctx->caching_in_progress.exchange(0, std::memory_order_acq_rel);
    if (!(f & MSC_REQ_SI_FLAG_WLC_STAB_LAST))
        return;

    if (ctx) {
        WLC_ERR(zone, "EB stabilization write not issued(DU=%d, ctx=%d, pmask 0x%x, EB=%d, WB=%d): EB left unstable\n",
                (int)rq->du->du_no, (int)type, ctx->last_stab_planemask, (int)rq_eb(rq), (int)get_wb_in_eb(rq));
        struct mscb_sch *ic = rq->mscb->sch;
        // Spins until the issue lock is free, as the plane records and their slots must not change
        // under a running issue.
        while (!mscb_issue_trylock(ic))
            cpu_relax();
        wlc_leave_batch_planes(zone, ctx);
        drain_nonrd_beq(ic);
        mscb_issue_unlock(ic);
    }
    // Comes after the planes are given up and the lock is dropped, so whatever it wakes sees the
    // final state. It runs without a context too, because the MSCB's batch count still has to come
    // down.
    chk_do_updates_for_last_eb_switch_stab_rq_comp(rq);
}

/* ---- the stable-EB query and dummy reads ---- */

int ndm_is_eb_stable(struct ndm_zone *zone, struct nio *erase_io, int check)
{
    // Despite its name this returns a count: how many of the erase's IOUnits need stabilising,
    // each marked with IOU_FLAG_STABILIZE_FIRST. 0 means none was found, which is also the answer
    // when there is no caching or no request.
    if (!zone || !zone->wl_ctx_alloced || !erase_io)
        return 0;
    const u32 type = (u32)erase_io->wlc_type;
    if (type >= WLC_NUM_CTX_TYPES || type >= zone->nwl_ctx_types)
        sch_freeze_card(zone, "Invalid cache ctx type %d\n", (int)erase_io->wlc_type);

    int count = 0;
    u64 last_off = 0;
    u32 dp = 0;
    for (s32 i = 0; i < erase_io->cnt; i++) {
        struct iounit *iou = &erase_io->iou[i];
        const u64 off = iou->offset;
        struct ndm_pbn pa;
        last_off = off;
        if (lbn2pbn(zone, (s64)off, &pa))
            sch_freeze_card(zone, "%s(): lbn2pbn failed for offset %llu\n", "ndm_is_eb_stable",
                            (unsigned long long)off);
        struct ndm_du *du = &zone->dus[pa.du];
        struct mdb_sch *md = du->sch;
        struct wl_ctx *ctx = wlc_ctx_of(md, type);
        dp = ctx->type ? ctx->type->dp : 0;
        const u32 e = pa.blk >> zone->eb_shift;

        // The MSCB already knows this EB's last write. The erase path will find it in the writing
        // context, so neither a probe nor a record is needed.
        if (has_last_written_wb_and_unstable(md->mscb, zone, e)) {
            iou->flags |= IOU_FLAG_STABILIZE_FIRST;
            count++;
            continue;
        }
        // Without check the answer rests on the records in memory and no flash is read.
        if (!check)
            continue;

        const u8 s = (iou->flags & IOU_FLAG_SKIP_SLICE) ? iou->skip_slice_mask[0] : 0;
        const u32 p = sch_page_in_eb(zone, pa.blk);
        s32 j;
        u8 partial;
        if (probe_last_written(zone, type, off, p, s, &j, &partial))
            continue;               /* no answer: nothing known to stabilise */
        // Either nothing was found that needs filling, or the last written page is beyond what an
        // erase fills.
        if (j < 0 || j > WLC_ERASE_STAB_LAST)
            continue;

        /* set_unstable_eb_info */
        iou->flags |= IOU_FLAG_STABILIZE_FIRST;
        const u64 joff = page_off(zone, off, (u32)j);
        if (i >= WLC_SEG_EB_INFOS) {
            /* one record per IOUnit index: there is none for this one */
            WLC_ERR(zone, "set_unstable_eb_info(): no seg_eb_info for IOUnit index %d (EB %d)\n", (int)i,
                    (int)e);
            wlc_freeze_notail(zone, "%s() : Bad state of seg_eb_info for index %d ofset %llu\n",
                              "set_unstable_eb_info", (int)e, (unsigned long long)joff);
        }
        struct wl_seg_eb_info *si = &ctx->seg_eb_info[i];
        // A record is emptied when the erase path uses it, so one still in use belongs to an erase
        // that has not been through there.
        if (si->eb != WLC_NONE)
            wlc_freeze_notail(zone, "%s() : Bad state of seg_eb_info for index %d ofset %llu\n",
                              "set_unstable_eb_info", (int)e, (unsigned long long)joff);
        *si = {e, (u32)j, joff, s, partial};
        count++;
    }
    if (count >= 5)
        wlc_freeze_notail(zone, "EB's which need stabilization %d plane mode %d Offset %llu is unexpected", count,
                          (int)dp, (unsigned long long)last_off);
    return count;
}

// Reads one page to learn which slices are erased; the data itself is not looked at. A return of 0
// means that status and masks hold an answer, even if the read ended with a block status. The
// request is the context's standing one or, without use_ctx_io, one taken for this call and put
// back on each exit that follows.
int submit_wlc_dummy_read(struct ndm_zone *zone, u64 offset, u8 skip_mask, u32 *status, u32 page, u32 type,
                          u8 *written_mask, u32 *erased_mask, int use_ctx_io)
{
    struct nio *io = nullptr;
    const bool own = !use_ctx_io;

    // Cleared up front so that an early error return leaves no stale bits with the caller.
    if (written_mask)
        *written_mask = 0;
    if (erased_mask)
        *erased_mask = 0;
    if (use_ctx_io) {
        struct ndm_pbn pa;
        if (!zone->wl_ctx_alloced || type >= zone->nwl_ctx_types || lbn2pbn(zone, (s64)offset, &pa))
            return -EINVAL;
        struct mdb_sch *md = zone->dus[pa.du].sch;
        if (!md || !md->wl_ctx)
            return -EINVAL;
        io = wlc_ctx_of(md, type)->dummy_rd_io;
    } else {
        struct early_iorp rp = {NIO_OP_READ, 1, 1, 0, 0};
        int rc = ndm_get_early_io(zone, &rp, &io);
        if (rc || !io) {
            WLC_ERR(zone, "Failed to get NIO for WL dummy read at offset 0x%llx: errtype %d.\n",
                    (unsigned long long)offset, rc);
            return rc ? rc : -ENOMEM;
        }
    }
    if (!io || !zone->wl_rd_buf.cpuaddr) {
        if (own && io)
            ndm_put_early_io(io);
        return -EINVAL;
    }

    const u32 all = all_slices(zone);
    // A read with every slice skipped would have no length, so it is refused before the request is
    // filled in.
    if ((skip_mask & all) == all) {
        WLC_INFO(zone,
                 "WL stabilization read: Zero length iounit. Ctx %u, offset 0x%llx, skip slice mask 0x%08x, wp_num "
                 "%d.\n",
                 type, (unsigned long long)offset, (u32)skip_mask, (int)page);
        if (own)
            ndm_put_early_io(io);
        return -EINVAL;
    }

    struct iounit *iou = &io->iou[0];
    io->op = NIO_OP_READ;
    io->cnt = 1;
    // No completion callback is set: the status is read straight after ndm_submit_io(), which
    // relies on the read having ended by then.
    io->end_io = nullptr;
    io->early_end_io = nullptr;
    io->status = 0;
    io->wlc_type = (s32)type;
    io->flags = NIO_FLAG_IOU_DMABUF;
    io->dmadesc[0] = &zone->wl_rd_buf;
    io->dmadesc[1] = nullptr;
    iou->offset = offset;
    iou->len = (s32)zone->rd_blk_sz;
    iou->flags = WLC_DUMMY_RD_IOU_FLAGS | (skip_mask ? IOU_FLAG_SKIP_SLICE : 0);
    iou->skip_slice_mask[0] = skip_mask;
    iou->skip_slice_mask[1] = 0;
    iou->p0_status = iou->p1_status = 0;
    iou->p0_det_status = iou->p1_det_status = 0;
    iou->dmadesc = &zone->wl_rd_buf;
    iou->iodesc = &io->iodesc[0];
    io->iodesc[0].addr = zone->wl_rd_buf.dmaaddr;
    io->iodesc[0].len = (s32)zone->rd_blk_sz;
    io->iodesc[0].dmadesc_id = 0;

    int rc = ndm_submit_io(io, 0);
    const u32 st = iou->p0_status & 0xF;
    const u64 det = iou->p0_det_status;
    // Erased and partly erased are ordinary answers to a probe and are not logged as failures.
    if ((rc || st) && st != WLC_BLK_ERASED && st != WLC_BLK_PART_ERASED)
        WLC_INFO(zone,
                 "WL stabilization read failed : Ctx %u, plane %u, page %u, offset 0x%llx, write-mask 0x%08x, %u %u %u "
                 "%u %u %u %u %u\n",
                 type, 0u, page, (unsigned long long)offset, (u32)skip_mask, (u32)(det & 0xFF),
                 (u32)((det >> 8) & 0xFF), (u32)((det >> 16) & 0xFF), (u32)((det >> 24) & 0xFF),
                 (u32)((det >> 32) & 0xFF), (u32)((det >> 40) & 0xFF), (u32)((det >> 48) & 0xFF),
                 (u32)((det >> 56) & 0xFF));
    if (written_mask && erased_mask) {
        // The detail status holds one byte per slice, so a u64 has room for 8. With 8 slices, a
        // value of 0x0303030300000000 gives erased mask 0xF0 and written mask 0x0F. Any byte other
        // than the erased code counts as written.
        const u32 n = slices_of(zone) < 8 ? slices_of(zone) : 8;
        for (u32 s = 0; s < n; s++) {
            if (((det >> (8 * s)) & 0xFF) == WLC_BLK_ERASED)
                *erased_mask |= 1u << s;
            else
                *written_mask = (u8)(*written_mask | (1u << s));
        }
    }
    if (status)
        *status = st;
    if (own)
        ndm_put_early_io(io);
    /* a failed read is told by its status and masks */
    return st ? 0 : rc;
}

/* ---- consumer-side head insert ---- */

void msc_req_queue_push_head(struct ndm_zone *zone, struct msc_req_queue *q, struct msc_req *rq)
{
    // A nonzero result means the queue was in no state to take a head insert. For use on the
    // queue's consumer side, where the issue path already holds the request it is about to put the
    // batch in front of.
    if (mpscq_push_head(&q->q, msc_req_node(rq))) {
        // The queue's own freeze flag, if it has one, is raised before the card is frozen.
        if (q->q.freeze)
            *q->q.freeze = 1;
        sch_freeze_card(zone, "Enqueue to head of queue in invalid state. head=0x%p, q=0x%p\n", (void *)nullptr,
                        (void *)q);
    }
}

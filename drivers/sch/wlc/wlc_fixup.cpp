/* Template writes outside the write path: at FTL shutdown every context
 * with an open EB gets its last pages made stable, and after a restart the
 * fix-up reads complete the word lines a stop left half programmed, writing
 * only the slices that read back erased. Both wait for each write. */
#include "ndm/wlc.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_bb.h"
#include "sch/issue/sch_rules.h"
#include "ndm/submit.h"

namespace {

/* Slices of a DU: two per column. */
inline u32 nslices(const struct ndm_zone *zone) { return 2 * zone->ncols; }

// Limited to 8 bits, the width of an iounit's skip_slice_mask, which covers four columns of two
// slices.
inline u32 slices_mask(const struct ndm_zone *zone) { return zone->lane_mask & 0xFF; }

// Start of the WB that holds off; the offset within the WB is cleared.
inline u64 wb_base(const struct ndm_zone *zone, u64 off) { return off & ~zone->wr_blk_mask; }

inline u32 pa_eb(const struct ndm_zone *zone, const struct ndm_pbn *pa) { return pa->blk >> zone->eb_shift; }

/* Every slice of a column with either slice in m. */
u32 whole_cols(const struct ndm_zone *zone, u32 m)
{
    // Widens a mask to full columns: with three columns, 0x04 touches column 1 only and becomes
    // 0x0C. Bits above the last column are dropped.
    u32 out = 0;
    for (u32 c = 0; c < zone->ncols; c++)
        if (m & (3u << (2 * c)))
            out |= 3u << (2 * c);
    return out;
}

/* The highest page a plane may still have unstable: 511 when its last write
 * ended inside the WB below the last column. */
u32 highest_unstable(struct ndm_zone *zone, const struct wl_plane_ctx *pc)
{
    if ((pc->rq_flags & WLC_RQF_PARTIAL_WB) && get_col_from_last_wr_offset(zone, pc->offset) < zone->ncols - 1)
        return WLC_LAST_PAGE;
    // An EB whose last page was written in full has nothing left to stabilize, so that page lies
    // above the limit and the caller skips the plane.
    return WLC_LAST_PAGE - 1;
}

} // namespace

// Writes the template of t over one WB, leaving out the slices in skip. The DU comes from the
// offset, and type selects that DU's context and its single sync_wr_io. That I/O is refilled on
// each call, so calls for the same DU and type must not overlap.
int submit_wlc_dummy_write(struct ndm_zone *zone, struct wl_ctx_type *t, u64 offset, u8 skip_mask, int skip_given,
                           int out_of_order, u32 type)
{
    struct ndm_pbn pa;
    int rc = lbn2pbn(zone, (s64)offset, &pa);
    if (rc) {
        WLC_ERR(zone, "lbn2pbn failed on zone: %s offset: %lld rc: %d.\n", zone->name, (long long)offset, rc);
        return rc;
    }
    struct mdb_sch *md = zone->dus[pa.du].sch;
    if (!zone->wl_ctx_alloced || type >= zone->nwl_ctx_types || !md || !md->wl_ctx)
        return -EINVAL;
    struct nio *io = wlc_ctx_of(md, type)->sync_wr_io;

    u32 skip = skip_mask;
    // Without a mask from the caller, the bad columns of the whole EB decide what is skipped.
    if (!skip_given) {
        struct ndm_bb_result res;
        // Rounds down to the EB, which needs er_blk_sz to be a power of two: with 0x400000, offset
        // 0x523000 gives 0x400000.
        const u64 eb_off = offset & ~(zone->er_blk_sz - 1);
        rc = ndm_block_is_bad(zone, (s64)eb_off, (s64)zone->er_blk_sz, &res);
        if (rc < 0) {
            WLC_ERR(zone, "Failed to get bad col mask for offset 0x%llx, the EB size is 0x%lx.\n",
                    (unsigned long long)offset, (unsigned long)zone->er_blk_sz);
            return rc;
        }
        // A positive result means something in the EB is bad. One bad slice takes out its whole
        // column, hence the widening.
        skip = rc ? whole_cols(zone, res.lane_mask) : 0;
    }
    // Bits for slices the DU does not have are dropped, otherwise the comparison below could miss
    // a mask that covers everything.
    skip &= slices_mask(zone);
    if (skip == slices_mask(zone)) {
        WLC_INFO(zone,
                 "WL stabilization write: Zero length iounit. Ctx %u, offset 0x%llx, skip slice mask 0x%08x, "
                 "parent_rq_skip_mask 0x%08x, skip_mask_passed %d.\n",
                 type, (unsigned long long)offset, skip, (u32)skip_mask, skip_given);
        return -EINVAL;
    }

    // Only the slices written count: with four slices, a 64 KiB WB and skip 0x3, two slices of 16
    // KiB remain, so len is 32 KiB.
    const u32 len = (u32)((u32)__builtin_popcount(slices_mask(zone) & ~skip) * (zone->wr_data_sz / nslices(zone)));
    // The I/O still carries the values of its previous use, so the fields that matter are all set
    // again.
    io->op = NIO_OP_WRITE;
    io->flags = 0;
    io->cnt = 1;
    io->early_end_io = nullptr;
    io->end_io = nullptr;
    io->end_io_data = 0;
    io->status = 0;
    io->bytes = len;
    io->wlc_type = (s32)type;
    io->dmadesc[0] = io->dmadesc[1] = nullptr;
    struct iounit *iou = &io->iou[0];
    // Also clears the status fields, so what is tested after the submit belongs to this write.
    memset(iou, 0, sizeof(*iou));
    iou->offset = offset;
    iou->len = (s32)len;
    // out_of_order is set by the fix-up, which fills pages that were left behind, and not by the
    // shutdown path, which continues in page order.
    iou->flags = IOU_FLAG_WL_STAB | (out_of_order ? IOU_FLAG_NO_WR_ORDER_CHECK : 0) | (skip ? IOU_FLAG_SKIP_SLICE : 0);
    iou->skip_slice_mask[0] = (u8)skip;
    iou->comp_word = 0xFFFF;
    /* An early write takes its data from the iodesc's CPU address: copied
     * into a DMA write buffer, or mapped where the card reads directly. */
    io->iodesc[0].addr = (u64)(uintptr_t)t->template_buf;
    // The whole template is described even when skipped slices make len smaller.
    io->iodesc[0].len = (s32)t->template_size;
    io->iodesc[0].dmadesc_id = 0;
    iou->iodesc = &io->iodesc[0];

    rc = ndm_submit_io(io, 0);
    if (rc || (iou->p0_status & 0xF)) {
        const u8 *st = reinterpret_cast<const u8 *>(&iou->p0_det_status);
        WLC_ERR(zone,
                "WL stabilization write FAILED : Ctx %u, plane %u, page %u, offset 0x%llx, write-mask 0x%08x, %u %u "
                "%u %u %u %u %u %u\n",
                type, 0u, 0u, (unsigned long long)offset, skip, st[0], st[1], st[2], st[3], st[4], st[5], st[6], st[7]);
    }
    return 0;
}

// For each plane with an open EB, writes template pages from the first to the last page
// get_stab_start_end_wb reports. Without contexts it does nothing.
void ndm_stabilize_wl_ctx(struct ndm_zone *zone)
{
    if (!zone || !zone->wl_ctx_alloced)
        return;
    for (u32 d = 0; d < zone->num_dus; d++) {
        struct mdb_sch *md = zone->dus[d].sch;
        if (!md || !md->wl_ctx)
            continue;
        const u32 du_no = zone->dus[d].du_no;
        // A context has two plane slots, so a larger plane_mult is held to 2.
        const u32 nplanes = md->plane_mult > 1 ? 2 : 1;
        for (u32 type = 0; type < zone->nwl_ctx_types; type++) {
            struct wl_ctx *ctx = wlc_ctx_of(md, type);
            for (u32 p = 0; p < nplanes; p++) {
                struct wl_plane_ctx *pc = &ctx->planes[p];
                // Called before pc->wb is read, since it may update the plane's last position.
                wlc_plane_follow_order(zone, md->mscb, pc);
                const u32 w = pc->wb;
                // Skips a plane with nothing written and one whose EB is full. A last page of 510
                // is still handled; 511 is handled only when it was written in part.
                if (w == WLC_NONE || w > highest_unstable(zone, pc))
                    continue;
                u32 first = 0, last = 0;
                u64 off = 0;
                get_stab_start_end_wb(zone, ctx, pc, &first, &last, &off, 0);
                if (off % zone->wr_blk_sz)
                    wlc_freeze_notail(zone, "CTX %d: WB unaligned stabilization offset unexpected(DU %d, off=%llu)\n",
                                      (int)type, (int)du_no, (unsigned long long)off);
                WLC_INFO(zone,
                         "Shutdown stabilization Cache %d: LWB %d LEB %d Loff %llu DU %d p %d stabst %d stabend %d "
                         "rqf 0x%x\n",
                         (int)type, (int)w, (int)pc->eb, (unsigned long long)pc->offset, (int)du_no, (int)p,
                         (int)first, (int)last, pc->rq_flags);
                for (u32 pg = 0; pg < WLC_NUM_PG_TYPES; pg++)
                    dump_wlc_state_for_pgtype(md, type, p, pg);

                // off belongs to page first, so page and off have to advance together, one WB per
                // page.
                for (u32 page = first; page <= last; page++, off += zone->wr_blk_sz) {
                    u8 mask = 0;
                    int given = 0;
                    // The last written WB already has data in columns 0 to c, so their slices are
                    // masked and only the rest is filled: c = 1 gives (1 << 4) - 1 = 0x0F. Other
                    // pages pass no mask and get the bad-column lookup.
                    if (page == w && (pc->rq_flags & WLC_RQF_PARTIAL_WB)) {
                        const u32 c = get_col_from_last_wr_offset(zone, pc->offset);
                        mask = (u8)((1u << (2 * c + 2)) - 1);
                        given = 1;
                    }
                    int rc = submit_wlc_dummy_write(zone, ctx->type, off, mask, given, 0, type);
                    // A refused page is logged and the loop goes on, so the remaining pages and
                    // planes still get their writes.
                    if (rc)
                        WLC_ERR(zone,
                                "FAILED : DU %2d : Ctx %d, plane %d : Unstable, Write offset 0x%016llx  WB %3d LWB %3d "
                                ": User dma desc %p\n",
                                (int)du_no, (int)type, (int)p, (unsigned long long)off, (int)page, (int)w,
                                (void *)pc->dma_desc);
                }
            }
        }
    }
}

// For each WB the I/O touches, checks the pages needed to make it stable and writes the template
// where slices are still erased. The context type comes from the I/O itself.
int do_wlc_fixup(struct nio *io)
{
    struct zio *z = nio_to_zio(io);
    struct ndm_zone *zone = z->zone;
    /* No contexts: nothing was cached or can be completed with a template. */
    if (!zone->wl_ctx_alloced)
        return 0;
    const s32 t = io->wlc_type;
    // The sign is tested before the cast; a negative type would otherwise become a large index.
    if (t < 0 || (u32)t >= zone->nwl_ctx_types) {
        WLC_ERR(zone, "WL-FIXUP : invalid cache ctx type %d at offset %llu\n", (int)t,
                io->cnt > 0 ? (unsigned long long)io->iou[0].offset : 0ull);
        return -EINVAL;
    }
    struct wl_ctx_type *D = &zone->wl_ctx_types[t];
    const u32 all = slices_mask(zone);
    u64 prev = WLC_OFF_NONE;

    for (s32 i = 0; i < io->cnt; i++) {
        const struct iounit *iou = &io->iou[i];
        const u64 base = wb_base(zone, iou->offset);
        // Neighbouring iounits in the same WB are handled once, with the skip mask of the first.
        // Only consecutive repeats are caught.
        if (base == prev)
            continue;
        prev = base;

        struct ndm_pbn bpa;
        int rc = lbn2pbn(zone, (s64)base, &bpa);
        if (rc) {
            WLC_ERR(zone, "lbn2pbn failed on zone: %s offset: %lld rc: %d.\n", zone->name, (long long)base,
                    rc);
            return rc;
        }
        const u32 p = sch_page_in_eb(zone, bpa.blk);
        const u32 base_eb = pa_eb(zone, &bpa);
        const int pgtype = wlc_page_type(p);
        // Pages p to the stabilize end, both included: page 5 ends at 15, so n is 11. Pages 2 and
        // 3 have no type and take a fixed 10, so page 2 covers 2 to 11.
        u32 n = pgtype < 0 ? 10 : wlc_stab_end(p) - p + 1;
        if (p + n - 1 > WLC_LAST_PAGE)
            n = WLC_PAGES_PER_EB - p;

        // The mask in the iounit counts only when its flag is set.
        const u8 S = (iou->flags & IOU_FLAG_SKIP_SLICE) ? iou->skip_slice_mask[0] : 0;
        if ((S & all) == all) {
            WLC_INFO(zone,
                     "WL stabilization: request with all columns to be skipped. Ctx %u, offset 0x%llx, skip slice "
                     "mask 0x%08x\n",
                     (u32)t, (unsigned long long)iou->offset, (u32)S);
            continue;
        }

        u32 status = 0;
        const u64 last_off = base + (u64)(n - 1) * zone->wr_blk_sz;
        // Probes the last page first. Status 0 there ends the unit after a single read. The loop
        // below works upwards, so a fix-up that was stopped midway has not reached this page and
        // is taken up again.
        rc = submit_wlc_dummy_read(zone, last_off, S, &status, p + n - 1, (u32)t, nullptr, nullptr, 0);
        if (rc)
            return rc;
        if (!status)
            continue;

        for (u32 j = 0; j < n; j++) {
            const u64 off = base + (u64)j * zone->wr_blk_sz;
            struct ndm_pbn pa;
            rc = lbn2pbn(zone, (s64)off, &pa);
            const u32 cur_eb = rc ? WLC_NONE : pa_eb(zone, &pa);
            // All pages must lie in the EB and DU of the first one. A failed lookup counts as a
            // crossing, and pa is not looked at in that case.
            if (rc || cur_eb != base_eb || pa.du != bpa.du)
                wlc_freeze_notail(zone,
                                  "WL-Fixup crossing EB boundary, base eb %llu cur eb %llu wb num %d ctx %d offset %llu",
                                  (unsigned long long)base_eb, (unsigned long long)cur_eb, (int)(p + j), (int)t,
                                  (unsigned long long)off);
            u8 W = 0;
            u32 E = 0;
            rc = submit_wlc_dummy_read(zone, off, S, &status, p + j, (u32)t, &W, &E, 0);
            if (rc)
                return rc;
            // No slice of this page is erased, so there is nothing to fill.
            if (!E)
                continue;
            // Counted before the write, so the "num wlfixup writes" line of the dump shows
            // attempts.
            wlc_ctx_of(zone->dus[pa.du].sch, (u32)t)->num_wlfixup_writes++;
            // W goes in as the skip mask and is marked as given, so the bad-column lookup is not
            // done.
            rc = submit_wlc_dummy_write(zone, D, off, W, 1, 1, (u32)t);
            WLC_INFO(zone,
                     "WL-FIXUP : cid %u, base-off %llu, base-eb %llu, num-pgs %d, wb-num %u, wb-num-in-eb %u, pg-type "
                     "%d, offset %llu, wm %08x, sm %08x rc %d.\n",
                     (u32)t, (unsigned long long)base, (unsigned long long)base_eb, (int)n, p, p + j, pgtype,
                     (unsigned long long)off, (u32)W, (u32)S, rc);
            if (rc)
                return rc;
        }
    }
    return 0;
}

// Hooks the fix-up into the scheduler's entry table, through which it is then called.
void wlc_install(void) { sch_entry.do_wlc_fixup = do_wlc_fixup; }

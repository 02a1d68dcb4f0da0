/* Early responses of a tag, the per-slice status consolidation with its
 * bad-block recording, and the completion updates of slow reads. */
#include "sch/comp/comp_int.h"

#include "diagnostic/pxmdebug.h"
#include "ndm/ndm_alt.h"
#include "ndm/ndm_bb.h"
#include "port/src/io/nand.h"
#include "sch/svc/b2mu_main.h"
#include "port/src/io/misc_intr.h"
#include "sch/comp/sch_err.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_issue.h"
#include "lib/sch_queue.h"
#include "sch/issue/sch_rules.h"
#include "ndm/sch_tables.h"

namespace {

/* Hardware tags per meta-tag of a second-generation card, as a shift. */
constexpr u32 RESP_TAG_SHIFT = 3;
constexpr u32 SLICES_PER_COL_SHIFT = 1;

/* Per column: byte 0 the issue's, bytes 1-2 the slice codes of the
 * column's two slices, bytes 3-4 their plane failure masks. */
constexpr u32 SS_CODE = 1;
constexpr u32 SS_FAIL = 3;

constexpr u32 BLK_ERASED = 3;
constexpr u32 BLK_RETRY = 4;
constexpr u32 BLK_PART_ERASED = 5;
constexpr u32 BLK_UE = 6;

constexpr u8 PB_CODE = 0x0F;
constexpr u32 PB_IDX_SHIFT = 4;
constexpr u8 PB_IDX = 0x70;
constexpr u8 PB_MULTI = 0x80;

constexpr u8 BB_REASON_NONE = 15;
constexpr u32 SLOT_HANDED_OVER = 2;        /* freed by the last reader's completion */

struct mtag_rec *rec_of(struct sch_dev_state *sds, u32 ctrl, u16 tag)
{
    const u32 mt = (u32)tag >> RESP_TAG_SHIFT;
    PXM_ASSERT(ctrl < sds->num_ctrls && mt < sds->ctrls[ctrl].nmtags);
    return &sds->ctrls[ctrl].mtags[mt];
}

u8 *det_of(struct iounit *iou, u32 plane)
{
    return reinterpret_cast<u8 *>(plane ? &iou->p1_det_status : &iou->p0_det_status);
}

/* The issue side marks the requests whose ops ask for an early response
 * with the same bit the completion reads. */
static_assert(MSC_RQF_NONEWT_COMMIT == MSC_REQ_SI_FLAG_EARLY_DONE);

} // namespace

void process_early_completion_resp(struct comp_state *cs, u32 ctrl, u16 tag, u16 w1)
{
    (void)w1; /* an early response carries no check value */
    struct mtag_rec *e = rec_of(cs->sds, ctrl, tag);
    struct msc_req *rq = READ_ONCE(e->rq);

    /* A response that names no request: nothing ties it to a zone. */
    if (!rq)
        sch_freeze_dev(cs->sds->dev, "Completion Resp Received on ctrlr %d, tag 0x%x when not expected.",
                       (int)ctrl, (unsigned)tag);
    if (rq->op != MSC_OP_DW_COMMIT && rq->op != MSC_OP_NONDW_WR) {
        /* any other operation answers once: this is its completion */
        comp_complete_tag_steps(cs, ctrl, tag);
        return;
    }
    /* The data left the write SRAM: its slots may take the next write. The
     * issue side already marked the request for this (bit 52 ops); setting
     * the mark again keeps the final completion from freeing the slots a
     * second time whatever the issue side chose. A delayed write whose
     * error report named an alternate location keeps them: its recovery
     * reads take the data back out of them, and the commit's completion
     * or the last of those reads gives them back. */
    if (!dwcommit_recovers_from_sram(rq)) {
        do_sch_updates_on_early_comp_for_wr(rq);
        /* By the final completion the slots may be another write's. */
        __atomic_or_fetch(&rq->cflags, MSC_REQ_CF_SRAM_FREED, __ATOMIC_RELEASE);
    }
    if (rq->op == MSC_OP_NONDW_WR)
        __atomic_or_fetch(&rq->rflags, MSC_REQ_SI_FLAG_EARLY_DONE, __ATOMIC_RELEASE);
    struct mdb_sch *md = rq->du->sch;
    const bool commit = rq->op == MSC_OP_DW_COMMIT;
    comp_issue_pass(rq, MTAG_OPQ_WRGRP);
    if (commit)
        __atomic_store_n(&md->saved_wow_tag, tag, __ATOMIC_RELEASE);
}

namespace {

bool is_bad_on_du(struct msc_req *rq, const struct ndm_pbn *pa)
{
    struct ndm_dev *dev = rq->zone->dev;
    if (!dev->b2mu || !rq->du)
        return false;
    struct eb_col_list list;
    ndm_build_lane_list(rq->du, 0xFFFF, &list);
    return b2mu_isbad(dev->b2mu, &list, pa, nullptr, nullptr, nullptr, rq->zone->eb_shift) > 0;
}

struct ndm_pbn plane_pa(const struct msc_req *rq, u32 plane)
{
    struct ndm_pbn pa = rq->pa;
    if (plane)
        pa.blk += 1u << rq->zone->eb_shift;
    return pa;
}

u32 lane_slice(const struct msc_req *rq, u32 c, u32 s)
{
    const struct ndm_col_map *cm = &rq->du->cols[c];
    const struct nand_st *port = rq->zone->dev->port;
    return s ? port->ms_map[cm->mslice].second : port->ms_map[cm->mslice].first;
}

u32 stat_kind_of(const struct msc_req *rq)
{
    return rq->stat_kind < SDS_DU_OP_STATS ? rq->stat_kind : rq->op % SDS_DU_OP_STATS;
}

} // namespace

void consolidate_per_slice_status_slow_for_plane(struct msc_req *rq, u32 plane)
{
    const u8 pb = rq->plane_bytes[plane];
    u32 worst = pb & PB_CODE, idx = (pb & PB_IDX) >> PB_IDX_SHIFT;
    u32 issued = 0, erased = 0, suppressed = 0, ue = 0, high = 0, issued_mask = 0, er_mask = 0;
    bool both_ue = false;
    u8 *det = rq->iou ? det_of(rq->iou, plane) : nullptr;
    u8 codes[NDM_MAX_COLUMNS][2] = {};
    const u32 ncols = rq->ncols < NDM_MAX_COLUMNS ? rq->ncols : NDM_MAX_COLUMNS;
    /* The two requests of a sub-block read share their unit, whose data
     * take the first slice of each column from the first and the second
     * from the second: each reports the slice it gave. */
    const bool subbi = rq->op == MSC_OP_SUB_BI_READ;
    const u32 own_slice = (rq->uflags & MSC_UFLAG_SUBBI_SECOND) ? 1 : 0;

    for (u32 i = 0; i < ncols; i++) {
        const u32 c = rq->cols[i];
        u32 col_ue = 0;
        for (u32 s = 0; s < 2; s++) {
            const u8 code = get_status_in_plane(rq, c, (int)plane, rq->slice_status[c][SS_CODE + s],
                                                rq->slice_status[c][SS_FAIL + s]);
            codes[i][s] = code;
            const u32 pos = (i << SLICES_PER_COL_SHIFT) + s;
            if (det && pos < 8 && (!subbi || s == own_slice))
                det[pos] = code;
            if (code > worst) {
                worst = code;
                idx = ((c << SLICES_PER_COL_SHIFT) + s) & 7;
            }
            if (rq->skip_mask[c] & (1u << s))
                continue;
            issued++;
            issued_mask |= 1u << pos;
            if (code == BLK_ERASED) {
                er_mask |= 1u << pos;
                erased++;
                if (rq->du) {
                    const struct ndm_col_map *cm = &rq->du->cols[c];
                    suppressed += need_err_log_suppress(rq, lane_slice(rq, c, s), cm->chan, cm->schan, c, s) != 0;
                }
            }
            ue += code == BLK_UE;
            col_ue += code == BLK_UE;
            high += code >= BLK_RETRY;
        }
        both_ue |= col_ue == 2;
    }

    const struct ndm_pbn pa = plane_pa(rq, plane);
    const u32 nflags = rq->zio ? rq->zio->nio.flags : 0;
    u32 decided = worst;
    bool multi = high >= 2;
    bool partial = false, record = true;
    if (issued && erased == issued) {
        decided = BLK_ERASED;
    } else if (erased && worst <= BLK_RETRY) {
        const struct ndm_zone *z = rq->zone;
        const u32 rbn = rq->pa.blk;
        const bool sev_e = erased > suppressed && !(nflags & NIO_FLAG_NO_BB_CHECK) && !is_bad_on_du(rq, &pa);
        PXM_LOG(z->ctrl, sev_e ? 3 : 6, sev_e ? 'E' : 'I', 0x80, "",
                "%sPartial Erased Block Error: Op=%d(%s) iof=0x%x iouf=0x%x rqf=0x%x sif=0x%x RBN=%d WBN=%d EBN=%d "
                "DU=%d rboff=%d loff=%llu reconst_mask=0x%llx issued_mask=0x%x er_mask=0x%x wlc=%d.\n",
                sev_e ? "" : "s ", (int)rq->op, msc_req_stats_opstr[rq->stat_kind % SCH_NUM_STATS_KINDS], nflags,
                rq->iou ? rq->iou->flags : 0u, (unsigned)rq->uflags, rq->rflags, (int)rbn, (int)(rbn >> z->wr_rd_shift),
                (int)(rbn >> z->eb_shift), rq->du ? (int)rq->du->du_no : -1, (int)rq->pa.off,
                rq->iou ? (unsigned long long)rq->iou->offset : ~0ull,
                (unsigned long long)((1ull << (z->ncols << SLICES_PER_COL_SHIFT)) - 1), issued_mask, er_mask,
                rq->zio ? (int)rq->zio->nio.wlc_type : 0);
        decided = BLK_PART_ERASED;
        partial = true;
        multi = multi || erased > 1;
    } else if (rq->op == MSC_OP_READ && (nflags & NIO_FLAG_RD_CONSOLIDATE) &&
               !(rq->cflags & MSC_REQ_CF_NO_MIXED_RULE) && !both_ue && ue && erased && ue + erased == issued) {
        decided = erased > ue ? BLK_ERASED : BLK_UE;
        /* read as erased: a slice's UE is the page never written there */
        if (decided == BLK_ERASED && !(rq->iou && (rq->iou->flags & IOU_FLAG_WL_STAB)))
            record = false;
    }

    if (record && rq->du) {
        for (u32 i = 0; i < ncols; i++) {
            const u32 c = rq->cols[i];
            const struct ndm_col_map *cm = &rq->du->cols[c];
            for (u32 s = 0; s < 2; s++) {
                if (rq->report_mask[c] & (1u << s))
                    continue;
                u8 code = codes[i][s];
                if (partial && code == BLK_ERASED && !(nflags & NIO_FLAG_NO_BB_CHECK))
                    code = BLK_PART_ERASED;
                do_b2mu_processing_on_blkb_in_plane(rq, plane, lane_slice(rq, c, s), cm->chan, cm->schan, code,
                                                    &rq->pa);
            }
        }
    }

    multi = multi || (pb & PB_MULTI);
    rq->plane_bytes[plane] = (u8)((decided & PB_CODE) | (idx << PB_IDX_SHIFT) | (multi ? PB_MULTI : 0));

    if (rq->iou && rq->zio) {
        u8 *ist = plane ? &rq->iou->p1_status : &rq->iou->p0_status;
        if (decided > (u32)(*ist & PB_CODE)) {
            *ist = rq->plane_bytes[plane];
            __atomic_or_fetch(&rq->zio->nio.status, (u32)NIO_STATUS_IOU_RAISED, __ATOMIC_RELAXED);
        }
        if (!rq->zio->sync_status)
            rq->zio->sync_status = blk_status_to_zio_status[*ist & PB_CODE];
    }
    if (rq->du && rq->du->sch)
        rq->du->sch->kind_status[stat_kind_of(rq)][decided & PB_CODE].fetch_add(1, std::memory_order_relaxed);
}

void do_b2mu_processing_on_blkb_in_plane(struct msc_req *rq, u32 plane, u32 slice, u32 chan, u32 subch, u8 code,
                                         const struct ndm_pbn *pa)
{
    const u8 reason = get_bb_reason(rq->op, code);
    struct ndm_dev *dev = rq->zone->dev;
    if (reason == BB_REASON_NONE || !dev->b2mu)
        return;
    struct ndm_pbn at = *pa;
    if (plane)
        at.blk += 1u << rq->zone->eb_shift;
    const int rc = b2mu_mark_tobe_bad(dev->b2mu, slice, chan, subch, &at, reason, rq->zone->eb_shift);
    if (rc)
        PXM_LOG(rq->zone->ctrl, 3, 'E', 0x20, "",
                "Attempt to record bad block information with reason code %d on Slice: %d Channel: %d subchannel: %d "
                "ReadBlock within subchannel: %d failed with error: %d.\n",
                (int)reason, (int)slice, (int)chan, (int)subch, (int)at.blk, rc);
}

void do_sch_updates_on_comp_for_rd_slow(struct msc_req *rq)
{
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du->sch;
    struct ndm_dev *dev = rq->zone->dev;
    bool freed = false;

    spin_lock(&du->lock);
    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        if (!(rq->sram_mask & (1u << c)))
            continue;
        struct rdb_dw_info *ws = &md->rdb_dw_info[c];
        /* the copy the read used, from the write's first slot */
        const u32 copy = rq->sram_slot[c] & 1;
        if (WARN_ON(!ws->sram_ref[copy]))
            continue;
        if (--ws->sram_ref[copy] || !rq->sram_nslots[c])
            continue;
        const struct ndm_col_map *cm = &du->cols[c];
        for (u32 j = 0; j < rq->sram_nslots[c]; j++) {
            const u32 s = du->wr_sram_blk[c] + rq->sram_slot[c] + j;
            if (WARN_ON(cm->mslice >= NDM_WR_SRAM_MSLS || cm->chan >= NDM_WR_SRAM_CHANS || s >= NDM_WR_SRAM_BLKS))
                continue;
            struct ndm_dev::wr_sram_blk *b = &dev->wr_sram_tbl[cm->mslice][cm->chan][s];
            if (b->state == SLOT_HANDED_OVER) {
                b->state = 0;
                freed = true;
            }
        }
    }
    rq->sram_mask = 0;
    spin_unlock(&du->lock);
    if (freed)
        sch_mark_sram_waiters_pending(dev->sds);
}


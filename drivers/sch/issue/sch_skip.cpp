/* Per-column skip fields of an MSC request: which slice of each column the
 * request leaves out and what completion reports for it. */
#include "port/src/io/nand.h"
#include "sch/svc/b2mu_main.h"
#include "sch/comp/comp_int.h"
#include "ndm/ndm_alt.h"
#include "sch/issue/sch_rules.h"

#include <cstring>

namespace {

/* What the per-column pass found, counted once per request. */
struct skip_marks {
    bool bb, factory_bb, degraded, recon;
};

inline void skip_slice(struct msc_req *rq, u32 c, u32 half, u8 status, bool report)
{
    rq->skip_mask[c] |= (u8)(1u << half);
    if (report)
        rq->report_mask[c] |= (u8)(1u << half);
    rq->slice_status[c][1 + half] = status;
}

bool needs_col_work(const struct msc_req *rq, u32 nflags, u32 missing)
{
    return (nflags & (NIO_FLAG_RD_CONSOLIDATE | NIO_FLAG_RECON_PENDING | NIO_FLAG_SKIP_FACTORY_BB)) || missing ||
           rq->op == MSC_OP_SUB_BI_READ || (rq->iou->flags & IOU_FLAG_SKIP_SLICE);
}

void col_bad_blocks(struct msc_req *rq, u32 c, const u32 slice[2], u32 nflags, struct skip_marks *m)
{
    struct ndm_dev *dev = rq->zone->dev;
    const struct ndm_col_map *cm = &rq->du->cols[c];
    if (!dev->b2mu)
        return;
    for (u32 h = 0; h < 2; h++) {
        u8 code = 15;
        if (!b2mu_isbad_in_slice(dev->b2mu, slice[h], cm->chan, cm->schan, &rq->pa, rq->zone->eb_shift, &code))
            continue;
        if (nflags & NIO_FLAG_RD_CONSOLIDATE) {
            skip_slice(rq, c, h, get_skip_bb_status(rq), true);
            rq->rflags |= RQF_SKIP_BB;
            m->bb = true;
        } else if (code == SCH_BB_REASON_FACTORY) {
            skip_slice(rq, c, h, get_skip_bb_status(rq), true);
            m->factory_bb = true;
        }
    }
}

/* The two halves of a sub-block read each read one slice of the column. */
void col_sub_bi(struct msc_req *rq, u32 c, u32 missing)
{
    const struct mscb_sch_state *ms = rq->mscb;
    if (rq->uflags & MSC_UFLAG_SUBBI_FIRST) {
        rq->skip_mask[c] = 2;
        rq->slice_status[c][2] = 0;
        if (ms->alt_scan[2 * c].alt_state == ALT_ST_SKIPPED) {
            rq->skip_mask[c] = 3;
            if (!(missing & (1u << (2 * c))))
                rq->report_mask[c] |= 1;
            rq->slice_status[c][1] = get_skip_bb_status(rq);
        }
    } else if (rq->uflags & MSC_UFLAG_SUBBI_SECOND) {
        rq->skip_mask[c] = 1;
        rq->slice_status[c][1] = 0;
        if (ms->alt_scan[2 * c + 1].alt_state == ALT_ST_SKIPPED) {
            rq->skip_mask[c] = 3;
            if (!(missing & (1u << (2 * c + 1))))
                rq->report_mask[c] |= 2;
            rq->slice_status[c][2] = get_skip_bb_status(rq);
        }
    }
}

void count_marks(struct msc_req *rq, const struct skip_marks *m)
{
    struct mdb_sch *md = rq->du ? rq->du->sch : nullptr;
    if (!md)
        return;
    if (m->recon)
        md->skip_recon_rds.fetch_add(1);
    if (rq->stat_kind >= SDS_DU_OP_STATS)
        return;
    std::atomic<s64> *k = md->kind_skip[rq->stat_kind];
    if (m->bb)
        k[SCH_SKIP_BB].fetch_add(1);
    if (m->factory_bb)
        k[SCH_SKIP_FACTORY_BB].fetch_add(1);
    if (m->degraded)
        k[SCH_SKIP_DEGRADED].fetch_add(1);
}

void init_cols(struct msc_req *rq, u32 nflags)
{
    struct ndm_zone *zone = rq->zone;
    const struct nand_st *port = zone->dev->port;
    const u32 missing = rq->mscb->missing_lmask;
    const u64 recon = zone->dev->recon_pending_smask;
    const u32 ncols = zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS;
    const u32 iouf = rq->iou->flags;
    struct skip_marks m = {};

    for (u32 c = 0; c < NDM_MAX_COLUMNS; c++)
        memset(&rq->slice_status[c][1], 0, 4);
    rq->cflags = 0;
    rq->rflags |= RQF_SI_DONE;

    for (u32 c = 0; c < ncols; c++) {
        const u32 ms_idx = rq->du->cols[c].mslice;
        const u32 slice[2] = {port->ms_map[ms_idx].first, port->ms_map[ms_idx].second};

        if ((iouf & IOU_FLAG_SKIP_SLICE) && (rq->op == MSC_OP_ERASE || (iouf & IOU_FLAG_WL_STAB))) {
            const u8 sm = rq->iou->skip_slice_mask[0];
            for (u32 h = 0; h < 2; h++)
                if (sm & (1u << (2 * c + h)))
                    skip_slice(rq, c, h, 0, true);
        }
        if (nflags & NIO_FLAG_RECON_PENDING) {
            for (u32 h = 0; h < 2; h++) {
                if (slice[h] < 64 && (recon & (1ull << slice[h]))) {
                    skip_slice(rq, c, h, 0, true);
                    m.recon = true;
                }
            }
        }
        if (nflags & (NIO_FLAG_RD_CONSOLIDATE | NIO_FLAG_SKIP_FACTORY_BB))
            col_bad_blocks(rq, c, slice, nflags, &m);
        if (rq->op == MSC_OP_SUB_BI_READ) {
            col_sub_bi(rq, c, missing);
        } else if (missing) {
            for (u32 h = 0; h < 2; h++) {
                if (missing & (1u << (2 * c + h))) {
                    skip_slice(rq, c, h, get_skip_missing_schan_status(rq), false);
                    m.degraded = true;
                }
            }
        }
    }
    if (m.recon)
        rq->rflags |= RQF_SKIP_RECON;
    count_marks(rq, &m);
}

} // namespace

void msc_req_init_si_fields(struct msc_req *rq, u8 rearm)
{
    if (rearm) {
        rq->attempts++;
        /* the next attempt's error responses start from clean slices */
        rq->rflags &= ~(u32)(RQF_SI_DONE | RQF_CREDITS | MSC_REQ_SI_FLAG_SLOW_STATUS);
        rq->cflags = 0;
        return;
    }

    rq->rflags = 0;
    /* A pooled request keeps its last use's completion flags: a stale
     * "SRAM freed" keeps a commit from giving its write SRAM back. */
    rq->cflags = 0;
    rq->nplanes = (rq->uflags & IOU_FLAG_DOUBLE_PLANE) ? 2 : 1;
    memset(rq->plane_bytes, 0, sizeof(rq->plane_bytes));
    memset(rq->skip_mask, 0, sizeof(rq->skip_mask));
    memset(rq->report_mask, 0, sizeof(rq->report_mask));
    memset(rq->col_byte, 0, sizeof(rq->col_byte));
    rq->wrap_mask = 0;
    rq->wlc_mask = 0;
    rq->attempts = 0xFF;

    if (rq->zio && rq->iou) {
        const u32 nflags = rq->zio->nio.flags;
        const u32 iouf = rq->iou->flags;
        if (needs_col_work(rq, nflags, rq->mscb->missing_lmask))
            init_cols(rq, nflags);
        if ((rq->op == MSC_OP_DW_START || rq->op == MSC_OP_NONDW_WR) && !(iouf & IOU_FLAG_WL_STAB) &&
            !(nflags & NIO_FLAG_NO_WLC_STATE) && rq->zone->wl_ctx_alloced)
            rq->rflags |= RQF_WL_STAB;
        if (rq->op == MSC_OP_ERASE && (iouf & IOU_FLAG_STABILIZE_FIRST))
            rq->rflags |= RQF_STAB_FIRST;
    }
    memset(rq->credit_grp, 0, sizeof(rq->credit_grp));
}

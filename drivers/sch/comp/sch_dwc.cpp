/* Completion of a DW-Commit: the DW-Writes parked on it end with its status,
 * the delayed write's SRAM and host copies are given up or kept for
 * recovery, and the columns get their next delayed-write state. */
#include "sch/comp/comp_int.h"

#include "diagnostic/pxmdebug.h"
#include "ndm/ndm_alt.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_issue.h"
#include "lib/sch_queue.h"
#include "sch/issue/sch_rules.h"
#include "sch/core/sch_stats.h"

namespace {

constexpr u32 SLOT_HANDED_OVER = 2;        /* freed by the last reader's completion */
constexpr u8 PB_CODE = 0x0F;

/* rdb_dw_info.dw_col_flags */
constexpr u32 COLF_RB_INFO = 0x1;
constexpr u32 COLF_RECOV = 0x2;
constexpr u32 COLF_WR_PENDING = 0x4;

u8 nplanes_of(const struct msc_req *rq) { return (rq->uflags & MSC_RQ_DOUBLE_PLANE) ? 2 : 1; }

u32 col_type(const struct ndm_du *du, u32 c) { return (du->plane_type >> (2 * c)) & 3; }

/* The write-SRAM blocks the column's delayed write occupies go to state. */
void set_dw_sram_state(struct ndm_du *du, struct mdb_sch *md, u32 c, u32 state)
{
    const struct ndm_col_map *cm = &du->cols[c];
    struct ndm_dev *dev = md->zone->dev;
    for (u32 j = 0; j < md->ws_nslots[c]; j++) {
        const u32 s = du->wr_sram_blk[c] + md->ws_slot[c] + j;
        if (WARN_ON(cm->mslice >= NDM_WR_SRAM_MSLS || cm->chan >= NDM_WR_SRAM_CHANS || s >= NDM_WR_SRAM_BLKS))
            continue;
        dev->wr_sram_tbl[cm->mslice][cm->chan][s].state = state;
    }
}

void count_code(struct mdb_sch *md, const struct msc_req *rq, u8 code)
{
    const u32 k = rq->stat_kind < SDS_DU_OP_STATS ? rq->stat_kind : rq->op % SDS_DU_OP_STATS;
    md->kind_status[k][code & PB_CODE].fetch_add(1, std::memory_order_relaxed);
}

/* The parked DW-Writes take the commit's plane bytes and end. */
void release_parked_writes(struct msc_req *rq, struct mdb_sch *md)
{
    sch_status_merge(rq);
    const u8 cb[2] = {rq->iou ? rq->iou->p0_status : rq->plane_bytes[0],
                      rq->iou ? rq->iou->p1_status : rq->plane_bytes[1]};
    const u32 cnp = nplanes_of(rq);

    while (struct msc_req *w = msc_req_of_hold_node(stq_pop(&md->dwc_wait[0]))) {
        w->nplanes = nplanes_of(w);
        for (u32 p = 0; p < (u32)w->nplanes; p++)
            w->plane_bytes[p] = cb[p];
        /* a one-plane write programmed by a two-plane commit */
        if (cnp > (u32)w->nplanes) {
            u8 *last = &w->plane_bytes[w->nplanes - 1];
            if ((cb[cnp - 1] & PB_CODE) > (*last & PB_CODE))
                *last = cb[cnp - 1];
        }
        for (u32 p = 0; p < (u32)w->nplanes; p++)
            if (w->plane_bytes[p] & PB_CODE)
                count_code(md, w, w->plane_bytes[p]);
        move_rq_for_dcq_processing(w);
    }
}

} // namespace

bool dwcommit_recovers_from_sram(const struct msc_req *rq)
{
    if (rq->op != MSC_OP_DW_COMMIT || !(__atomic_load_n(&rq->cflags, __ATOMIC_ACQUIRE) & MSC_REQ_CF_ALT_USED))
        return false;
    return !(rq->rflags & MSC_REQ_SI_FLAG_WAIT_COMMIT) && !rq->du->sch->dw_tbl[0].non_ewt;
}

void do_sch_updates_on_comp_for_dwcommit(struct msc_req *rq)
{
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du->sch;
    const bool noewt = md->dw_tbl[0].non_ewt != 0;
    const bool alt_used = (rq->cflags & MSC_REQ_CF_ALT_USED) != 0;
    const bool sram_freed = (__atomic_load_n(&rq->cflags, __ATOMIC_ACQUIRE) & MSC_REQ_CF_SRAM_FREED) != 0;
    bool gave_back = false;         /* slots freed here, not through the early-completion update (which wakes) */
    u32 st;

    /* Only an early response that came gave the write SRAM back: the mark
     * the issue side set says one was asked for, not that it arrived. */
    if (rq->rflags & MSC_REQ_SI_FLAG_WAIT_COMMIT) {
        release_parked_writes(rq, md);
        if (!sram_freed)
            do_sch_updates_on_early_comp_for_wr(rq);
        smp_wmb();
        st = MSCB_DW_IDLE;
    } else if (noewt) {
        if (!sram_freed)
            do_sch_updates_on_early_comp_for_wr(rq);
        if (alt_used) {
            struct sch_du_xstats *x = sch_du_xstats_of(rq->zone->dev->sds, md->dev_idx);
            if (x)
                x->noewt_dw_fail.fetch_add(1, std::memory_order_relaxed);
            /* the host copy is all that is left of the data: keep it */
            copy_from_user_dma_buf_to_dw_recov_buf(du, md);
        }
        spin_lock(&du->lock);
        for (u32 i = 0; i < rq->ncols; i++) {
            struct rdb_dw_info *ws = &md->rdb_dw_info[rq->cols[i]];
            if (alt_used)
                ws->dw_col_flags |= COLF_RB_INFO;
            else
                ws->dw_open_blk = ~0u;
            ws->dw_col_flags &= ~COLF_WR_PENDING;
        }
        spin_unlock(&du->lock);
        /* Sleeps: the only holder is a read being issued, which lets go
         * within its own issue. */
        wait_for_zero_user_dram_ref_cnt(md, &md->rdb_ref_waits);
        st = alt_used ? MSCB_DW_NOT_READY : MSCB_DW_IDLE;
    } else if (dwcommit_recovers_from_sram(rq)) {
        u16 recov = 0;
        spin_lock(&du->lock);
        for (u32 i = 0; i < rq->ncols; i++) {
            const u32 c = rq->cols[i];
            if (col_type(du, c)) {
                recov |= (u16)(1u << c);
                md->rdb_dw_info[c].dw_col_flags |= COLF_RECOV;
            } else if (!sram_freed) {
                set_dw_sram_state(du, md, c, 0);
                gave_back = true;
            }
        }
        spin_unlock(&du->lock);
        check_submit_dw_recovery_rd_rqs(md->mscb, md, recov);
        st = MSCB_DW_NOT_READY;
    } else {
        spin_lock(&du->lock);
        for (u32 i = 0; i < rq->ncols; i++) {
            const u32 c = rq->cols[i];
            struct rdb_dw_info *ws = &md->rdb_dw_info[c];
            /* After an early response the slots went back then, and may
             * already hold the next delayed write. */
            if (!sram_freed) {
                const bool handed = ws->sram_ref[md->ws_slot[c] & 1] != 0;
                set_dw_sram_state(du, md, c, handed ? SLOT_HANDED_OVER : 0);
                gave_back |= !handed;
            }
            ws->dw_open_blk = ~0u;
        }
        spin_unlock(&du->lock);
        st = MSCB_DW_IDLE;
    }

    set_mscb_dw_state_on_all_cols(rq, st);
    md->saved_wow_tag = 0xFFFF;
    if (gave_back)
        sch_mark_sram_waiters_pending(rq->zone->dev->sds);

    /* DW-Starts held behind this delayed write never reach the card: they
     * end with it. */
    while (struct msc_req *h = msc_req_of_hold_node(stq_pop(&md->stq[0])))
        move_rq_for_dcq_processing(h);
}

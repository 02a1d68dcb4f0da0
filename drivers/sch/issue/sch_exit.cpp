/* Exits of a request that never reaches the card, the hand-over to
 * completion, and the request queues with their credit blocking. */
#include "ndm/sch_issue.h"

#include <atomic>

#include "sch/comp/comp.h"
#include "sch/comp/comp_int.h"
#include "kplat/list.h"
#include "sch/core/sch_freeze.h"
#include "ndm/wlc.h"

#define RQF_FAILED_NOISSUE 0x10
/* Two slices per column. */
#define SLICES_PER_COL_SHIFT 1

/* ---- request queues ---- */

void msc_req_queue_push(struct msc_req_queue *q, struct msc_req *rq)
{
    std::atomic_thread_fence(std::memory_order_release);
    mpscq_push(&q->q, msc_req_node(rq));
}

/* A producer between its tail swap and its link leaves the chain open for
 * a moment: wait for the link rather than call the queue empty. */
static struct mpscq_node *wait_link(struct mpscq_node *n)
{
    struct mpscq_node *next;
    while (!(next = n->next.load(std::memory_order_acquire)))
        cpu_relax();
    return next;
}

struct msc_req *msc_req_queue_peek(struct msc_req_queue *q)
{
    struct mpscq *m = &q->q;
    if (m->prod.load(std::memory_order_acquire) == &m->stub)
        return nullptr;
    struct mpscq_node *n = m->cons;
    if (n == &m->stub) {
        /* Step past the stub as the pop would. */
        n = wait_link(&m->stub);
        m->cons = n;
        m->stub.next.store(nullptr, std::memory_order_relaxed);
    }
    return msc_req_of_node(n);
}

struct msc_req *msc_req_queue_pop(struct msc_req_queue *q)
{
    return msc_req_of_node(mpscq_pop(&q->q));
}

static struct sch_dev_state *queue_sds(struct msc_req_queue *q)
{
    if (q->kind == MSCQ_OWNER_WRGRP)
        return q->owner ? ((struct wrgrp *)q->owner)->sds : nullptr;
    return q->owner ? ((struct mscb_sch *)q->owner)->sds : nullptr;
}

static void wake_sch_worker(struct sch_dev_state *sds)
{
    if (sch_in_uefi_mode || !sds->worker_started || sds->worker.running.load())
        return;
    wake_up(&sds->worker.wq);
}

static void set_byte(u64 *map, u32 idx)
{
    __atomic_exchange_n((u8 *)map + idx, (u8)1, __ATOMIC_SEQ_CST);
}

static void set_event(struct sch_dev_state *sds, u32 ev)
{
    __atomic_exchange_n(&sds->ev.b[ev], (u8)1, __ATOMIC_SEQ_CST);
}

void msc_req_queue_block(struct msc_req_queue *q, u32 count)
{
    struct sch_dev_state *sds = queue_sds(q);
    q->ctr[0] = q->ctr[1] = count;
    __atomic_store_n(&q->blocked, (u8)1, __ATOMIC_RELEASE);
    q->wait_link.next.store(nullptr, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    mpscq_push(&sds->rl_waitq, &q->wait_link);
}

void msc_req_queue_unblock(struct msc_req_queue *q)
{
    struct sch_dev_state *sds = queue_sds(q);
    q->ctr[0] = q->ctr[1] = 0;
    __atomic_store_n(&q->blocked, (u8)0, __ATOMIC_RELEASE);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    switch (q->kind) {
    case MSCQ_OWNER_MSCB_RD:
        set_byte(sds->mscb_rd_pend, ((struct mscb_sch *)q->owner)->dev_idx);
        set_event(sds, SCH_EV_MSCB_ISSUE);
        break;
    case MSCQ_OWNER_MSCB_ER:
        set_byte(sds->mscb_er_pend, ((struct mscb_sch *)q->owner)->dev_idx);
        set_event(sds, SCH_EV_MSCB_ERASE);
        break;
    case MSCQ_OWNER_WRGRP:
        set_byte(sds->wrgrp_pend, ((struct wrgrp *)q->owner)->dev_idx);
        set_event(sds, SCH_EV_WRGRP_ISSUE);
        break;
    default:
        return;
    }
    wake_sch_worker(sds);
}

/* ---- exits ---- */

static int is_dp(const struct msc_req *rq) { return (rq->uflags & IOU_FLAG_DOUBLE_PLANE) != 0; }

void sch_count_wr_issued(struct sch_dev_state *sds, struct mdb_sch *md, u32 op)
{
    struct mscb_sch *ic = md->mscb;
    bool release = false;
    spin_lock(&md->lock);
    /* The commit issue counts under the MSCB's issue lock, not this one. */
    if (op == MSC_OP_DW_COMMIT)
        __atomic_add_fetch(&md->dwc_issued, 1, __ATOMIC_RELAXED);
    else if (op == MSC_OP_NONDW_WR)
        __atomic_add_fetch(&md->nonewt_issued, 1, __ATOMIC_RELAXED);
    u64 issued = __atomic_load_n(&md->dwc_issued, __ATOMIC_RELAXED) +
                 __atomic_load_n(&md->nonewt_issued, __ATOMIC_RELAXED);
    u64 prepared = __atomic_load_n(&md->dwc_prepared, __ATOMIC_RELAXED) +
                   __atomic_load_n(&md->nonewt_prepared, __ATOMIC_RELAXED);
    if (ic && ic->er_blocked_wr && (issued == prepared || issued >= ic->wr_cnt_er_unblock)) {
        ic->er_blocked_wr = 0;
        release = true;
    }
    spin_unlock(&md->lock);
    if (release) {
        set_byte(sds->mscb_er_pend, ic->dev_idx);
        set_event(sds, SCH_EV_MSCB_ERASE);
        wake_sch_worker(sds);
    }
}

/* Issued-side counters of the write kinds, so prepared and issued totals
 * still meet; an erase waiting on them may go once they do. */
static void count_write_exit(struct sch_dev_state *sds, struct msc_req *rq)
{
    struct mdb_sch *md = rq->du ? rq->du->sch : nullptr;
    if (!md)
        return;
    int dp = is_dp(rq);

    if (rq->op == MSC_OP_DW_START && rq->zone && rq->ncols == rq->zone->ncols) {
        if (dp && md->wg)
            md->wg->fw_dp_dwst_issued++;
        else
            md->fw_dwst_issued++;
    }
    if (rq->op == MSC_OP_DW_START || rq->op == MSC_OP_NONDW_WR) {
        md->wr_issued++;
        if (dp)
            md->dp_wr_issued++;
        /* Its turn in the write order is over: a sibling's DW-Start that
         * took it into its snapshot would otherwise wait for it forever. */
        if (!(rq->rflags & RQF_NO_CREDITS)) {
            md->ordered_issued++;
            if (dp)
                md->ordered_dp_issued++;
        }
    }
    if (rq->op >= MSC_OP_DW_START && rq->op <= MSC_OP_NONDW_WR)
        sch_count_wr_issued(sds, md, rq->op);
    if (rq->op == MSC_OP_DW_COMMIT)
        md->prep_pending[0][dp].fetch_sub(1);
    else if (rq->op == MSC_OP_NONDW_WR)
        md->prep_pending[1][dp].fetch_sub(1);
    else if (rq->op == MSC_OP_ERASE)
        md->er_pending.fetch_sub(1);
}

static void exit_common(struct sch_dev_state *sds, struct msc_req *rq, struct msc_req_queue *q)
{
    rq->rflags |= RQF_FAILED_NOISSUE;
    count_write_exit(sds, rq);
    /* Never issued: its copy of the data goes back to the pool now. */
    if (rq->op == MSC_OP_DW_WRITE || rq->op == MSC_OP_NONDW_WR)
        dmawr_put_buf(rq);
    if (q) {
        struct msc_req *cur = msc_req_queue_pop(q);
        if (cur != rq)
            sch_freeze_card(rq->zone, "rq != currq");
    }
}

/* The word-line cache's part of an exit: a commit whose DW-Start saved
 * frees its context; a stabilisation write is no caller's request and ends
 * here. True when the request has ended. */
static bool wlc_exit(struct msc_req *rq)
{
    if (rq->op == MSC_OP_DW_COMMIT)
        wlc_dwcommit_end_noissue(rq);
    if (!(rq->rflags & MSC_REQ_SI_FLAG_WLC_STAB))
        return false;
    wlc_stab_rq_end_noissue(rq);
    return true;
}

static u32 stat_kind_of(const struct msc_req *rq)
{
    return rq->stat_kind < SDS_DU_OP_STATS ? rq->stat_kind : rq->op % SDS_DU_OP_STATS;
}

void fail_op_noissue(struct sch_dev_state *sds, struct msc_req *rq, struct msc_req_queue *q)
{
    exit_common(sds, rq, q);
    struct mdb_sch *md = rq->du ? rq->du->sch : nullptr;
    if (md)
        md->kind_not_issued[stat_kind_of(rq)].fetch_add(1);
    rq->rflags |= RQF_NO_ISSUE;
    if (wlc_exit(rq))
        return;
    move_rq_to_compq(rq);
}

void set_status_and_fail_op_noissue(struct sch_dev_state *sds, struct msc_req *rq, struct msc_req_queue *q,
                                    u8 status, u8 sub_status)
{
    exit_common(sds, rq, q);
    struct mdb_sch *md = rq->du ? rq->du->sch : nullptr;
    rq->nplanes = is_dp(rq) ? 2 : 1;
    u8 b = (u8)((status & 15) | ((sub_status & 7) << 4));
    for (u32 p = 0; p < rq->nplanes; p++) {
        rq->plane_bytes[p] = b;
        if (md)
            md->kind_status[stat_kind_of(rq)][status & 15].fetch_add(1, std::memory_order_relaxed);
    }
    if (rq->iou) {
        u32 n = (u32)rq->ncols << SLICES_PER_COL_SHIFT;
        if (n > 8)
            n = 8;
        memset(&rq->iou->p0_det_status, status, n);
        memset(&rq->iou->p1_det_status, status, n);
    }
    rq->rflags |= RQF_NO_ISSUE;
    if (wlc_exit(rq))
        return;
    move_rq_to_compq(rq);
}

/* ---- completion hand-over ---- */

/* A request ended here had no response: it is handed off without being
 * counted in its queue's backlog, or in polled mode finished at once as the
 * worker's inline path does. Either way it counts as completed, so the
 * card's submitted/completed pair meets again when idle. */
void move_rq_to_compq(struct msc_req *rq)
{
    rq->rflags |= MSC_REQ_SI_FLAG_NO_RESP;
    ndm_dev_ctr_add(rq->zio->zone->dev, NDM_STAT_MSC_COMPLETED, 1);
    if (sch_in_uefi_mode) {
        comp_run_hook(rq, 1);
        return;
    }
    comp_handoff(rq);
}

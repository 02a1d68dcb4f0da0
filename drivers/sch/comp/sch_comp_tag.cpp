/* One tagged request's completion in the completion worker: the response
 * count of its meta-tag, credits and tags back, the per-operation updates,
 * then the request finished (inline or through its completion queue) and
 * the queues its tags serve given a chance to issue. */
#include <atomic>

#include "sch/comp/comp.h"
#include "sch/comp/comp_int.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/atomic.h"
#include "kplat/sched.h"
#include "ndm/ndm_alt.h"
#include "sch/issue/sch_entry.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_rules.h"
#include "sch/core/sch_stats.h"

/* The card's tag shift: a tag is meta-tag << 3 | sub-tag. */
#define COMP_MTAG_SHIFT 3
// With a shift of 3 the mask is 7, so tag 0x2B splits into meta-tag 5 and sub-tag 3.
#define COMP_STAG_MASK ((1u << COMP_MTAG_SHIFT) - 1)

#define UNEXPECTED_RESP_FMT "Unexpected %s response on tag=0x%x(mtag=0x%x stag=0x%x)(stats exp=0x%llx Got=0x%llx)."

/* A freeze where no request can be trusted for its zone: flag the card here,
 * the line then goes out without a zone. */
#define freeze_dev(sds, ...)                                                                                         \
    do {                                                                                                             \
        __atomic_store_n(&(sds)->dev->frozen, 1, __ATOMIC_RELEASE);                                                  \
        sch_freeze_card(nullptr, __VA_ARGS__);                                                                       \
    } while (0)

static struct mtag_rec *mtag_rec_of_tag(struct sch_ctrl *sc, u16 tag)
{
    // The largest 12-bit tag, 0xFFF, gives meta-tag 511. The sub-tag bits are dropped, so all
    // eight tags of a meta-tag share one record and its counters.
    u32 mtag = (u32)tag >> COMP_MTAG_SHIFT;
    /* Tags are 12 bits: the array always covers them. */
    PXM_ASSERT(mtag < sc->nmtags);
    return &sc->mtags[mtag];
}

// The acquire load pairs with the release store in count_resp, so a reader that sees a new count
// also sees what was written before it.
static u64 ld_u64(const u64 *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

/* A response of e must be expected, else the "CTR0" freeze. The request
 * bound to e is not looked at first: it may be long finished. */
static void check_resp(struct sch_dev_state *sds, struct mtag_rec *e, u16 tag)
{
    // Equal counters mean nothing is outstanding: with allocs 5 and frees 5 a further response
    // freezes the card, while allocs 6 and frees 5 lets exactly one through. Callers run this
    // before count_resp, which would otherwise make the last expected response look surplus.
    u64 exp = ld_u64(&e->allocs), got = ld_u64(&e->frees);
    if (exp <= got)
        freeze_dev(sds, UNEXPECTED_RESP_FMT, "CTR0", (u32)tag, (u32)tag >> COMP_MTAG_SHIFT, tag & COMP_STAG_MASK,
                   (unsigned long long)exp, (unsigned long long)got);
}

/* Only the completion side counts responses. */
static void count_resp(struct mtag_rec *e)
{
    // A separate load and store instead of an atomic add, which holds only while a single thread
    // writes frees. A second writer could lose a count, and the record would then seem to await a
    // response for good.
    __atomic_store_n(&e->frees, ld_u64(&e->frees) + 1, __ATOMIC_RELEASE);
}

/* What the issue pass needs once rq may already belong to someone else. */
struct issue_ctx {
    struct sch_dev_state *sds;
    struct ndm_zone *zone;
    struct mscb_sch *ic;
    struct wrgrp *wg;
    u32 op;
};

static void issue_pass(const struct issue_ctx *x, u32 opq);

// Reduced to 0 or 1 because the result is used as the second index of prep_pending; the raw flag
// is 0x2000.
static int is_dp(const struct msc_req *rq) { return (rq->uflags & MSC_RQ_DOUBLE_PLANE) != 0; }

static void clear_pend(u64 *map, u32 idx)
{
    // Callers clear the byte while holding the drain lock and before they look at the queues. The
    // full barrier keeps that order: a request queued after the look sets the byte again and it
    // stays set. Clearing after the drain could wipe out such a mark and strand the request.
    std::atomic_ref<u8>(*sch_pend_byte(map, idx)).store(0, std::memory_order_relaxed);
    smp_mb();
}

/* The delayed-write context a DW-Write of table B counts in. */
static struct dw_col_info *dw_table_of(struct msc_req *rq)
{
    struct mdb_sch *md = rq->du->sch;
    // Both conditions are needed for table B: a request flagged as overlapping that completes when
    // table_b_active is zero is counted in dw_info.
    return (rq->rflags & MSC_REQ_SI_FLAG_OVERLAP) && READ_ONCE(md->table_b_active) ? md->overlap_dw_info
                                                                                    : md->dw_info;
}

static void dw_write_updates(struct sch_dev_state *sds, struct mscb_sch *ic, struct msc_req *rq)
{
    struct mdb_sch *md = rq->du->sch;
    if (rq->rflags & MSC_REQ_SI_FLAG_HIPRIO)
        __atomic_sub_fetch(&sds->issue[ic->ctrl_idx % SDS_MAX_CTRLS].word, 1u, __ATOMIC_SEQ_CST);
    if (rq->rflags & MSC_REQ_SI_FLAG_WAIT_COMMIT) {
        /* Its commit's completion ends it; both run on this worker. */
        rq->next = nullptr;
        // The request is parked before any wrsdone count is raised, and the write barrier keeps
        // that order visible. Whoever sees the count reach its goal must also find the write on
        // the wait queue, or the commit could complete without ending it. Queue 1 holds the writes
        // flagged as overlapping, queue 0 the others.
        stq_push(&md->dwc_wait[(rq->rflags & MSC_REQ_SI_FLAG_OVERLAP) ? 1 : 0], msc_req_hold_node(rq));
        smp_wmb();
    }
    struct dw_col_info *tbl = dw_table_of(rq);
    if (rq->rflags & MSC_REQ_SI_FLAG_AGGR) {
        const u8 *cnt = rq->zio ? rq->zio->aggr_cnt : nullptr;
        // ARRAY_SIZE takes only the type's size, so a null zio is not read here; the loop below
        // then stops at its cnt test and adds nothing. The bound is the smaller of the zone's
        // columns and the array's length.
        u32 n = rq->zone->ncols < ARRAY_SIZE(rq->zio->aggr_cnt) ? rq->zone->ncols : ARRAY_SIZE(rq->zio->aggr_cnt);
        // Here the index is the column number itself, unlike the other branch, which goes through
        // rq->cols. Counts of 2, 0 and 1 add 2 to column 0, nothing to column 1 and 1 to column 2.
        for (u32 c = 0; cnt && c < n; c++)
            __atomic_add_fetch(&tbl[c].wrsdone, (u32)cnt[c], __ATOMIC_RELEASE);
    } else {
        for (u32 i = 0; i < rq->ncols; i++)
            __atomic_add_fetch(&tbl[rq->cols[i]].wrsdone, 1u, __ATOMIC_RELEASE);
    }
}

static void alt_set_updates(struct msc_req *rq)
{
    // The columns become idle only with the last alternate location the card uses. Without
    // HW_CAP_ALT2 that is the first one; with it, the first completion just records alt1 and the
    // state waits for the request that carries MSC_RQ_ALT2.
    struct mscb_sch_state *ms = rq->mscb;
    if (rq->uflags & MSC_RQ_ALT1) {
        ms->alt1 = rq->pa;
        if (!(rq->zone->dev->hw_cap_mask & HW_CAP_ALT2))
            set_mscb_dw_state_on_all_cols(rq, MSCB_DW_IDLE);
    }
    if (rq->uflags & MSC_RQ_ALT2) {
        ms->alt2 = rq->pa;
        set_mscb_dw_state_on_all_cols(rq, MSCB_DW_IDLE);
    }
}

static void op_updates(struct sch_dev_state *sds, struct mscb_sch *ic, struct msc_req *rq)
{
    switch (rq->op) {
    case MSC_OP_READ:
        // A non-zero mask means the read still holds references on write SRAM copies. They must be
        // dropped here, since the last reader's completion is what frees slots already handed
        // over.
        if (rq->sram_mask)
            do_sch_updates_on_comp_for_rd_slow(rq);
        break;
    case MSC_OP_DW_START:
        set_mscb_dw_state_on_all_cols(rq, MSCB_DW_OPEN);
        break;
    case MSC_OP_DW_WRITE:
        dw_write_updates(sds, ic, rq);
        break;
    case MSC_OP_DW_COMMIT:
        do_sch_updates_on_comp_for_dwcommit(rq);
        break;
    case MSC_OP_NONDW_WR: {
        u32 f = __atomic_load_n(&rq->rflags, __ATOMIC_ACQUIRE);
        // The first completion of a Non-DW-WR updates nothing here. At the second,
        // MSC_REQ_SI_FLAG_EARLY_DONE says that the early response has the write SRAM update in
        // hand; repeating it could free slots that another write owns by now.
        if (f & MSC_REQ_SI_FLAG_SECOND_STAGE) {
            if (!(f & MSC_REQ_SI_FLAG_EARLY_DONE))
                do_sch_updates_on_early_comp_for_wr(rq);
            chk_do_updates_for_last_eb_switch_stab_rq_comp(rq);
        }
        break;
    }
    case MSC_OP_ALT_SET:
        alt_set_updates(rq);
        break;
    case MSC_OP_DW_RECOV_READ:
        do_sch_updates_on_comp_for_dw_recovery_rd(rq);
        break;
    default:
        break;
    }
}

/* Steps from the forced-wake count on, for rq bound to record e whose
 * response was counted: credits, tags, updates, how it ends, issue pass. */
static void complete_rq(struct comp_state *cs, u32 ctrl, struct msc_req *rq, struct mtag_rec *e)
{
    struct sch_dev_state *sds = cs->sds;
    struct sch_ctrl *sc = &sds->ctrls[ctrl];
    struct mscb_sch *ic = rq->mscb->sch;
    // op and opq are copied now because the record can be bound to another request once its tags
    // are back, and rq itself may be gone before the issue pass at the end.
    const u32 op = rq->op;
    const u32 opq = e->opq;

    if (rq->zio && (rq->zio->nio.flags & NIO_FLAG_FORCE_COMP_WAKE))
        cs->pass_forced++;
    release_rate_limit_credits_on_rq(rq, 1);

    if (op != MSC_OP_READ && op != MSC_OP_SUB_BI_READ) {
        /* A write whose data sat in this tag's own buffer loses it with the tag. */
        if ((op == MSC_OP_DW_WRITE ||
             (op == MSC_OP_NONDW_WR && (__atomic_load_n(&rq->rflags, __ATOMIC_ACQUIRE) & MSC_REQ_SI_FLAG_FIRST_STAGE))) &&
            (rq->rflags & RQF_DMAWR_MTAG_BUF) && e->buf && rq->dmadesc.cpuaddr == e->buf) {
            // This has to precede sch_comp_put_mtags: the tag's next user may fill the buffer, and
            // rq must not point into it by then. A descriptor whose address is not e->buf is left
            // alone.
            rq->rflags &= ~RQF_DMAWR_MTAG_BUF;
            rq->dmadesc.cpuaddr = nullptr;
            rq->dmadesc.dmaaddr = 0;
            rq->dmadesc.len = 0;
        }
        // Reads and sub-block reads skip both this step and the issue pass at the end, so their
        // tags are not given back by this function.
        sch_comp_put_mtags(sc, rq);
    }

    op_updates(sds, ic, rq);

    // Gathered while rq is still valid, for use after it may have been ended. A request without a
    // DU takes the write group from its mscb_sch.
    const struct issue_ctx x = {sds, rq->zone, ic, rq->du ? rq->du->wg : ic->wg, op};
    u32 f = __atomic_load_n(&rq->rflags, __ATOMIC_ACQUIRE);
    if (op == MSC_OP_NONDW_WR && (f & MSC_REQ_SI_FLAG_FIRST_STAGE)) {
        // The second-stage bit is set before the first-stage bit is cleared, with a full fence
        // between, so a concurrent reader finds at least one of them. With neither set, the next
        // completion would take the freeze branch below. The request is not finished here; it
        // waits for its second response.
        __atomic_or_fetch(&rq->rflags, MSC_REQ_SI_FLAG_SECOND_STAGE, __ATOMIC_RELAXED);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        __atomic_and_fetch(&rq->rflags, ~(u32)MSC_REQ_SI_FLAG_FIRST_STAGE, __ATOMIC_RELEASE);
    } else if (op == MSC_OP_NONDW_WR && !(f & MSC_REQ_SI_FLAG_SECOND_STAGE)) {
        sch_freeze_card(rq->zone, "si->flags does not have first or second stage(si_flag=0x%x)", f);
    } else if (op == MSC_OP_NONDW_WR && (f & MSC_REQ_SI_FLAG_WLC_STAB)) {
        /* Finished at its early response: only its count remains. */
        rq->du->sch->prep_pending[1][is_dp(rq)].fetch_sub(1);
    } else if (op == MSC_OP_DW_RECOV_READ) {
        // A recovery read ends without the completion queue: op_updates has done its work and only
        // the statistic is left. A stat_kind out of range falls back to the op number modulo
        // SCH_STAT_KINDS, which keeps the index inside the array.
        struct mdb_sch *md = rq->du ? rq->du->sch : nullptr;
        struct sch_du_xstats *x2 = md ? sch_du_xstats_of(sds, md->dev_idx) : nullptr;
        u32 k = rq->stat_kind < SCH_STAT_KINDS ? rq->stat_kind : rq->op % SCH_STAT_KINDS;
        if (x2)
            x2->complete[k].fetch_add(1, std::memory_order_relaxed);
    } else if (op == MSC_OP_DW_WRITE && (f & MSC_REQ_SI_FLAG_WAIT_COMMIT)) {
        /* parked until its commit completes */
    } else {
        move_rq_for_dcq_processing(rq);
    }
    /* rq may be gone from here on. */

    if (op != MSC_OP_READ && op != MSC_OP_SUB_BI_READ)
        issue_pass(&x, opq);
}

/* Write-on-write: the controller answered a DW-Commit for both DUs of the
 * MSCB; the sibling's commit, whose tag the early response saved, ends too. */
static void wow_combined(struct comp_state *cs, u32 ctrl, struct msc_req *rq)
{
    struct sch_dev_state *sds = cs->sds;
    struct mscb_sch_state *ms = rq->mscb;
    // Position 0 pairs with 1, and any other position with 0. If the MSCB has one DU, slot 1 fails
    // the ndus test and there is no sibling. 0xFFFF stands for no saved tag and cannot clash with
    // a real one, as tags end at 0xFFF.
    const u32 slot = rq->pa.du_in_mscb == 0 ? 1 : 0;
    struct ndm_du *sib = slot < ms->ndus ? ms->dus[slot] : nullptr;
    u16 st = sib && sib->sch ? READ_ONCE(sib->sch->saved_wow_tag) : 0xFFFF;

    if (st != 0xFFFF) {
        struct mtag_rec *oe = mtag_rec_of_tag(&sds->ctrls[ctrl], st);
        struct msc_req *orq = READ_ONCE(oe->rq);
        if (!orq || orq->op != MSC_OP_DW_COMMIT)
            sch_freeze_card(rq->zone, "Extracting combined wow resp on ctrlr %d, tag 0x%x when not expected.",
                            (int)ctrl, (u32)st);
        // The sibling's commit gets no completion response of its own, so its record is checked
        // and counted here just as if one had arrived. Without this its frees would lag behind its
        // allocs.
        check_resp(sds, oe, st);
        count_resp(oe);
        complete_rq(cs, ctrl, orq, oe);
    }
    // With no tag saved for this commit, the early mark the issue side may have set is taken back.
    // The mark is what keeps the final completion from freeing the write SRAM slots, so leaving it
    // would hold them.
    if (READ_ONCE(rq->du->sch->saved_wow_tag) == 0xFFFF)
        __atomic_and_fetch(&rq->rflags, ~(u32)MSC_REQ_SI_FLAG_EARLY_DONE, __ATOMIC_RELAXED);
}

void comp_complete_tag(struct comp_state *cs, u32 ctrl, u16 tag, u16 w1)
{
    struct sch_dev_state *sds = cs->sds;
    struct mtag_rec *e = mtag_rec_of_tag(&sds->ctrls[ctrl], tag);

    check_resp(sds, e, tag);
    struct msc_req *rq = READ_ONCE(e->rq);
    if (!rq)
        freeze_dev(sds, "Completion Resp Received on ctrlr %d, tag 0x%x when not expected.", (int)ctrl, (u32)tag);
    // Counted before complete_rq returns the tags, so that a reused record does not still carry
    // this response as outstanding.
    count_resp(e);

    // This must come before rq's own completion: it may clear a flag which that completion reads,
    // and rq may no longer exist afterwards.
    if (rq->op == MSC_OP_DW_COMMIT && rq->du && READ_ONCE(rq->du->sch->wow_cand))
        wow_combined(cs, ctrl, rq);

    if (rq->iou) {
        // The word holds the inverted sum, so both values are inverted, added and inverted back.
        // Starting from 0xFFFF (sum 0), a response of 0xFFF0 adds 0xF and stores 0xFFF0; a
        // following 0xFFFE adds 1 and stores 0xFFEF. A carry out of 16 bits is dropped.
        if (rq->rflags & MSC_REQ_SI_FLAG_CSUM_ACCUM) {
            u32 sum = (u32)(u16)~rq->iou->comp_word + (u32)(u16)~w1;
            rq->iou->comp_word = (u16)~sum;
        } else {
            rq->iou->comp_word = w1;
        }
    }
    complete_rq(cs, ctrl, rq, e);
}

void comp_complete_tag_steps(struct comp_state *cs, u32 ctrl, u16 tag)
{
    struct sch_dev_state *sds = cs->sds;
    struct mtag_rec *e = mtag_rec_of_tag(&sds->ctrls[ctrl], tag);

    check_resp(sds, e, tag);
    struct msc_req *rq = READ_ONCE(e->rq);
    if (!rq)
        freeze_dev(sds, "Completion Resp Received on ctrlr %d, tag 0x%x when not expected.", (int)ctrl, (u32)tag);
    count_resp(e);
    complete_rq(cs, ctrl, rq, e);
}

void comp_forced_err_zero(struct comp_state *cs, u32 ctrl, u16 tag)
{
    struct sch_dev_state *sds = cs->sds;
    struct mtag_rec *e = mtag_rec_of_tag(&sds->ctrls[ctrl], tag);
    const u32 mtag = (u32)tag >> COMP_MTAG_SHIFT;

    struct msc_req *rq = READ_ONCE(e->rq);
    if (!rq)
        freeze_dev(sds, "Forced Err Resp Recieved on ctrlr %d, tag 0x%x when not expected.", (int)ctrl, (u32)tag);
    if (!(rq->rflags & MSC_REQ_SI_FLAG_FORCED_ERR_PKT))
        sch_freeze_card(rq->zone,
                        "Received RESP_QUEUE_FORCED_ERROR_COUNTER_ZERO on ctrlr %d, tag 0x%x, w/o "
                        "MSC_REQ_SI_FLAG_FORCED_ERR_PKT",
                        (int)ctrl, (u32)tag);

    struct nand_fc *fc = sds->dev->params->controllers[ctrl].ctrl;
    // Pending sub-tags are taken lowest first, and the mask is reloaded each round because
    // process_err_resp may change it. For meta-tag 5 with mask 0b1010 the tags are 0x29 and then
    // 0x2B. frees is not raised here: the completion that follows does that.
    for (u32 m; (m = __atomic_load_n(&e->fep_pend_stag_mask, __ATOMIC_ACQUIRE)) != 0;) {
        const u32 b = (u32)__builtin_ctz(m);
        const u16 t = (u16)((mtag << COMP_MTAG_SHIFT) + b);
        u64 exp = ld_u64(&e->allocs), got = ld_u64(&e->frees);
        if (exp <= got)
            sch_freeze_card(rq->zone, UNEXPECTED_RESP_FMT, "ERR", (u32)t, mtag, t & COMP_STAG_MASK,
                            (unsigned long long)exp, (unsigned long long)got);
        e->forced_err_resp_per_stag[b & 7]++;
        sch_stats_count_mtag_resp(sds, ctrl, mtag, b & 7, 1);
        process_err_resp(sds, fc, ctrl, t, RESP_CODE_FORCED_ZERO);
        /* The error response clears the bit; never loop on one it kept. */
        __atomic_and_fetch(&e->fep_pend_stag_mask, ~(1u << b), __ATOMIC_RELEASE);
    }
}

void move_rq_for_dcq_processing(struct msc_req *rq)
{
    struct sch_dev_state *sds = rq->mscb->sch->sds;
    struct comp_state *cs = &sds->comp;

    if (!sch_in_uefi_mode && current != cs->worker.thread)
        sch_freeze_card(rq->zone, "%s() is not called from comp thread", "move_rq_for_dcq_processing");

    // The pending counts are lowered while rq and its DU can still be read, since both ways of
    // ending it below may free it. A double-plane commit lowers prep_pending[0][1]. The
    // MSC_REQ_SI_FLAG_WLC_STAB branch of complete_rq lowers its counter itself and does not come
    // here, so one completion does not count twice.
    struct mdb_sch *md = rq->du ? rq->du->sch : nullptr;
    if (md) {
        if (rq->op == MSC_OP_DW_COMMIT)
            md->prep_pending[0][is_dp(rq)].fetch_sub(1);
        else if (rq->op == MSC_OP_NONDW_WR)
            md->prep_pending[1][is_dp(rq)].fetch_sub(1);
        else if (rq->op == MSC_OP_ERASE)
            md->er_pending.fetch_sub(1);
    }
    ndm_dev_ctr_add(sds->dev, NDM_STAT_MSC_COMPLETED, 1);
    // A request without a zio has no flags to ask for the inline path and goes through its
    // completion queue.
    if (rq->zio && (rq->zio->nio.flags & (NIO_FLAG_HIGH_PRIO | NIO_FLAG_FORCE_COMP_WAKE))) {
        cs->inline_dcq++;
        comp_run_hook(rq, 1);
    } else {
        comp_handoff(rq);
    }
}

/* ---- issue pass ---- */

static void mscb_pass(struct sch_dev_state *sds, struct mscb_sch *ic)
{
    // The lock's holder may already be past its look at the queues, so the reads are marked
    // pending instead of being left to it. In UEFI mode no mark is made.
    if (!mscb_issue_trylock(ic)) {
        if (!sch_in_uefi_mode)
            sch_mark_rdq_pending(ic);
        return;
    }
    clear_pend(sds->mscb_rd_pend, ic->dev_idx);
    drain_nonrd_beq(ic);
    struct rdq_drain_res res;
    drain_rdq(ic, &res);
    // Erases are reconsidered only when the read drain finished in time, without an error, with
    // neither queue blocked and no read left at the head.
    if (!res.deadline && !res.rc && !res.rdq_blocked && !res.urdq_blocked && !res.rdq_head)
        er_unblock_check(ic, 1);
    // The lock is dropped before the mark below, so a worker acting on that mark does not fail its
    // trylock against this pass.
    mscb_issue_unlock(ic);
    /* Out of time with reads left: the scheduler worker goes on with them. */
    if (res.deadline)
        sch_mark_rdq_pending(ic);
}

static void wrgrp_pass(struct sch_dev_state *sds, struct wrgrp *wg)
{
    // Unlike mscb_pass, this marks the queue pending in UEFI mode too.
    if (!wrgrp_drain_trylock(wg)) {
        sch_mark_wrq_pending(wg);
        return;
    }
    clear_pend(sds->wrgrp_pend, wg->dev_idx);
    drain_wrq(wg);
    wrgrp_drain_unlock(wg);
}

static void erase_pass(struct sch_dev_state *sds, struct mscb_sch *ic)
{
    // Erases take the same lock as mscb_pass, so the two passes exclude each other on one
    // mscb_sch, but they have a pending map of their own.
    if (!mscb_issue_trylock(ic)) {
        sch_mark_erq_pending(ic);
        return;
    }
    clear_pend(sds->mscb_er_pend, ic->dev_idx);
    sch_drain_erq(ic);
    mscb_issue_unlock(ic);
}

static void issue_pass(const struct issue_ctx *x, u32 opq)
{
    // The kind recorded with the meta-tag names the queue to drain, which is the one its returned
    // tags can serve.
    switch (opq) {
    case MTAG_OPQ_MSCB:
        mscb_pass(x->sds, x->ic);
        break;
    case MTAG_OPQ_WRGRP:
        if (x->wg)
            wrgrp_pass(x->sds, x->wg);
        break;
    case MTAG_OPQ_MSCB_ER:
        erase_pass(x->sds, x->ic);
        break;
    default:
        sch_freeze_card(x->zone, "Invalid opq type %d", (int)opq);
    }
}

void comp_issue_pass(struct msc_req *rq, u32 opq)
{
    struct mscb_sch *ic = rq->mscb->sch;
    // Early responses come through here with the request still awaiting its final completion; what
    // may have come free by then is write SRAM, which a waiting write can use.
    const struct issue_ctx x = {ic->sds, rq->zone, ic, rq->du ? rq->du->wg : ic->wg, rq->op};
    issue_pass(&x, opq);
}

/* Write queues: every write-side request of a DU (DW-Start, DW-Write,
 * DW-Commit, Non-DW-WR, Alt-Set) is issued in the order it was submitted for
 * that DU. The DU's queues of one write group are drained together by the
 * holder of the group's drain token; a request that cannot go yet stays at
 * its queue's head and holds back only its own DU.
 *
 * Producers never wait for the consumer: an append is one exchange, and a
 * thread that finds the token taken leaves the drain to the holder or the
 * worker through the group's pending byte. In-order appends also take the
 * enqueue lock, so that the order counts a DW-Start snapshots match the
 * order the requests sit in their queues. */
#include "sch/issue/sch_entry.h"
#include "sch/issue/sch_wrq_op.h"

#include <atomic>
#include <iterator>

#include "kplat/atomic.h"
#include "kplat/sched.h"

#define DRAIN_FREE_CPU 0xbadc0ded

/* ---- drain token and enqueue lock ---- */

int wrgrp_drain_trylock(struct wrgrp *wg)
{
    if (wg->drain_token.exchange(0, std::memory_order_acquire) < 1)
        return 0;
    wg->drain_cpu = (u32)smp_processor_id();
    wg->drain_caller = __builtin_return_address(0);
    return 1;
}

void wrgrp_drain_unlock(struct wrgrp *wg)
{
    wg->drain_cpu = DRAIN_FREE_CPU;
    wg->drain_token.store(1, std::memory_order_release);
}

static void enq_lock(struct wrgrp *wg, void *caller)
{
    spin_lock(&wg->lock);
    wg->enq_cpu = (u32)smp_processor_id();
    wg->enq_caller = caller;
}

static void enq_unlock(struct wrgrp *wg)
{
    wg->enq_cpu = DRAIN_FREE_CPU;
    spin_unlock(&wg->lock);
}

static void clear_wrq_pend(struct wrgrp *wg)
{
    std::atomic_ref<u8>(*sch_pend_byte(wg->sds->wrgrp_pend, wg->dev_idx)).store(0, std::memory_order_relaxed);
    smp_mb();
}

/* ---- queue ends ---- */

static struct msc_req_queue *wrq_of(struct msc_req *rq) { return &rq->du->sch->wrq; }
static struct wrgrp *wg_of(struct msc_req *rq) { return rq->du->sch->wg; }

/* first .. last, already linked through their queue links, in one exchange:
 * the consumer sees the whole chain or waits for its link. */
static void append_chain(struct msc_req_queue *q, struct msc_req *first, struct msc_req *last)
{
    struct mpscq_node *f = msc_req_node(first), *l = msc_req_node(last);
    l->next.store(nullptr, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    struct mpscq_node *prev = q->q.prod.exchange(l, std::memory_order_acq_rel);
    prev->next.store(f, std::memory_order_release);
}

static struct msc_req *chain_next(struct msc_req *rq)
{
    return msc_req_of_node(msc_req_node(rq)->next.load(std::memory_order_relaxed));
}

/* ---- write order (enqueue lock held) ---- */

static bool is_dp(const struct msc_req *rq) { return (rq->uflags & IOU_FLAG_DOUBLE_PLANE) != 0; }

/* What the DU's siblings had been given in order when this DW-Start was
 * queued; its issue waits until they issued as much. */
static void take_snapshot(struct wrgrp *wg, struct msc_req *rq)
{
    bool all = is_dp(rq) || !wg->sds->dev->plane_grp_shift;
    u32 n = wg->num_dus < std::size(rq->wr_order) ? wg->num_dus : (u32)std::size(rq->wr_order);
    for (u32 i = 0; i < n; i++) {
        struct ndm_du *d = wg->dus[i];
        if (d == rq->du || !d->sch)
            continue;
        rq->wr_order[i] = all ? d->sch->ordered_submitted : d->sch->ordered_dp_submitted;
    }
}

static void count_ordered(struct mdb_sch *md, struct msc_req *rq)
{
    md->ordered_submitted++;
    if (is_dp(rq))
        md->ordered_dp_submitted++;
}

/* ---- drains ---- */

static bool is_ordered_kind(const struct msc_req *rq)
{
    return rq->op == MSC_OP_DW_START || rq->op == MSC_OP_NONDW_WR;
}

/* The head is an ordered request that cannot go yet, and may be waiting
 * for the delayed write the DU has open (its SRAM slots, its end). That
 * write's own DW-Writes and DW-Commit, submitted without order, may sit
 * behind it: they move in front of the head, in their order. They pass
 * ordered requests only; any other request stops the walk, as those
 * behind it must follow it. The number moved. */
static u32 move_open_dw_ahead(struct msc_req_queue *q, struct msc_req *head)
{
    struct mpscq *m = &q->q;
    struct mpscq_node *prev = msc_req_node(head), *first = nullptr, *last = nullptr;
    u32 moved = 0;
    for (struct mpscq_node *n = mpscq_next(m, prev); n;) {
        struct msc_req *rq = msc_req_of_node(n);
        struct mpscq_node *next = mpscq_next(m, n);
        if (wrq_op_of_open_dw(rq)) {
            mpscq_unlink(m, prev, n);
            if (last)
                last->next.store(n, std::memory_order_relaxed);
            else
                first = n;
            last = n;
            moved++;
            /* prev's link was redone, n's may be stale */
            next = mpscq_next(m, prev);
        } else if (is_ordered_kind(rq)) {
            prev = n;
        } else {
            break;
        }
        n = next;
    }
    if (moved)
        mpscq_push_head_chain(m, first, last);
    return moved;
}

int drain_mdb_wrq(struct ndm_du *du, u32 *progressed)
{
    struct mdb_sch *md = du->sch;
    struct msc_req_queue *q = &md->wrq;
    struct mscb_sch *ic = du->mscb->sch;
    if (progressed)
        *progressed = 0;
    for (;;) {
        if (__atomic_load_n(&q->blocked, __ATOMIC_ACQUIRE))
            return -EAGAIN;
        struct msc_req *rq = msc_req_queue_peek(q);
        if (!rq)
            return 0;
        int rc = sch_entry_calls.issue_wrq_op(ic, rq, q);
        if (rc) {
            if (rc == -EAGAIN || __atomic_load_n(&q->blocked, __ATOMIC_ACQUIRE))
                return rc;
            /* The head may have put stabilisation writes in front of itself. */
            struct msc_req *h = msc_req_queue_peek(q);
            if (!h || !is_ordered_kind(h) || !move_open_dw_ahead(q, h))
                return rc;
            continue;
        }
        if (progressed)
            *progressed = 1;
    }
}

int drain_wrq(struct wrgrp *wg)
{
    for (;;) {
        u32 n = READ_ONCE(wg->num_dus);
        if ((s32)n <= 0)
            return 0;
        u32 s = READ_ONCE(wg->rr_start);
        u32 drained = 0, pb = 0, moved = 0, start_waits = 0;
        int pass_rc = 0;
        for (u32 i = 0; i < n; i++) {
            u32 p = (s + i) % n;
            u32 prog = 0;
            int r = drain_mdb_wrq(wg->dus[p], &prog);
            moved |= prog;
            n = READ_ONCE(wg->num_dus);
            if (!n)
                return pass_rc;
            if (!r) {
                drained++;
                continue;
            }
            if (!pass_rc)
                pass_rc = r;
            const struct msc_req *head = msc_req_queue_peek(&wg->dus[p]->sch->wrq);
            start_waits |= head && head->op == MSC_OP_DW_START;
            if (prog) {
                pb++;
                /* Its neighbour starts the next drain. */
                if (wg->rr_start == p)
                    wg->rr_start = p + 1 >= n ? 0 : p + 1;
            }
        }
        /* A DW-Start that stopped may wait for what a sibling issued later
         * in the pass (its write order), and nothing else would drain it
         * again. */
        if (drained == n || !(pb || (moved && start_waits)))
            return pass_rc;
    }
}

/* ---- submission ---- */

/* After an append: drain now, or leave it to whoever holds the token. */
static int drain_attempt(struct wrgrp *wg)
{
    if (!wrgrp_drain_trylock(wg)) {
        sch_mark_wrq_pending(wg);
        return 0;
    }
    clear_wrq_pend(wg);
    int rc = drain_wrq(wg);
    wrgrp_drain_unlock(wg);
    return rc;
}

static int submit_single(struct msc_req *rq, u32 in_order, void *caller)
{
    struct wrgrp *wg = wg_of(rq);
    struct msc_req_queue *q = wrq_of(rq);

    if (in_order) {
        enq_lock(wg, caller);
        if (rq->op == MSC_OP_DW_START)
            take_snapshot(wg, rq);
        count_ordered(rq->du->sch, rq);
        append_chain(q, rq, rq);
        enq_unlock(wg);
        return drain_attempt(wg);
    }
    if (rq->op == MSC_OP_NONDW_WR) {
        append_chain(q, rq, rq);
        return drain_attempt(wg);
    }

    /* An idle group issues it without touching the queue. */
    if (!wrgrp_drain_trylock(wg)) {
        append_chain(q, rq, rq);
        sch_mark_wrq_pending(wg);
        return 0;
    }
    clear_wrq_pend(wg);
    int rc = drain_wrq(wg);
    if (!rc) {
        rc = sch_entry_calls.issue_wrq_op(rq->mscb->sch, rq, nullptr);
        if (!rc) {
            wrgrp_drain_unlock(wg);
            return 0;
        }
    }
    append_chain(q, rq, rq);
    rc = drain_wrq(wg);
    wrgrp_drain_unlock(wg);
    return rc;
}

void submit_wrq_single_rq(struct msc_req *rq, u32 in_order)
{
    submit_single(rq, in_order, __builtin_return_address(0));
}

void submit_wrq(struct msc_req *first, struct msc_req *last, u32 more, u32 in_order)
{
    if (!more) {
        submit_single(first, in_order, __builtin_return_address(0));
        return;
    }
    struct wrgrp *wg = wg_of(first);
    struct mdb_sch *md = first->du->sch;
    enq_lock(wg, __builtin_return_address(0));
    for (struct msc_req *r = first; r; r = r == last ? nullptr : chain_next(r)) {
        if (r->op == MSC_OP_DW_START)
            take_snapshot(wg, r);
        if (r->op == MSC_OP_DW_START || r->op == MSC_OP_NONDW_WR)
            count_ordered(md, r);
    }
    append_chain(&md->wrq, first, last);
    enq_unlock(wg);
    drain_attempt(wg);
}

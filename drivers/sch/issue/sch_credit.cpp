/* Rate-limit credits: what a request costs on the columns it touches, the
 * card-wide count of credits in use against the limit, the deferred credits
 * issue paths hand back, and the wait list of request queues that the
 * completion worker alone serves. */
#include "port/src/module/port_api.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_issue.h"

namespace {

// Decides whether a request may run under the card-wide credit limit and keeps the books until it
// ends. Each column has a current credit group, and a request pays for just those op kinds that
// are not already active in the groups it joins. Admission records the group on the request, and
// release counts the same group down and frees a kind's credits when its last holder leaves. Group
// state is guarded by cg_lock, while the in-use count is a lock-free atomic. Freed credits go
// either straight to the waiting queues, on the completion worker, or into a deferred counter that
// the worker drains later.
u32 rq_nio_op(const struct msc_req *rq) { return rq->zio ? rq->zio->nio.op : NIO_OP_MAX; }

struct sch_dev_state *rq_sds(const struct msc_req *rq) { return rq->mscb->sch->sds; }

// kinds is how many leading kinds the op activates in a group, and per_col is the undiscounted
// price of one column.
struct rq_cost {
    u32 op;
    u32 kinds;
    u32 per_col;
};

rq_cost cost_of(const struct sch_dev_state *sds, const struct msc_req *rq)
{
    const u32 op = rq_nio_op(rq);
    if (op >= SDS_NUM_CLASSES)
        return {op, 0, 0};
    // Capped at the three kind counters a group is checked for on release. Rank 2 activates kinds
    // 0 and 1.
    const u32 kinds = sds->classes[op].rank < 3 ? sds->classes[op].rank : 3;
    return {op, kinds, sds->classes[op].cost};
}

u64 in_use_load(const struct sch_dev_state *sds) { return __atomic_load_n(&sds->credit_words[0], __ATOMIC_ACQUIRE); }

u64 limit_load(const struct sch_dev_state *sds) { return __atomic_load_n(&sds->threshold, __ATOMIC_RELAXED); }

bool in_use_cas(struct sch_dev_state *sds, u64 *old, u64 val)
{
    return __atomic_compare_exchange_n(&sds->credit_words[0], old, val, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

/* Takes n when in use + n stays within the limit. */
bool take(struct sch_dev_state *sds, u64 n)
{
    u64 cur = in_use_load(sds);
    for (;;) {
        if (cur + n > limit_load(sds))
            return false;
        // A failed exchange reloads cur, and the limit is read again on each round, so a limit
        // lowered meanwhile is respected.
        if (in_use_cas(sds, &cur, cur + n))
            return true;
    }
}

void give_back(struct sch_dev_state *sds, u64 n)
{
    u64 cur = in_use_load(sds);
    // Clamped at zero, so returning more than is in use cannot wrap the unsigned count.
    while (!in_use_cas(sds, &cur, cur > n ? cur - n : 0)) {
    }
}

void cg_lock(struct mscb_sch *ms)
{
    spin_lock(&ms->cg_lock);
    ms->cg_cpu = (u32)smp_processor_id();
    ms->cg_caller = __builtin_return_address(0);
}

void cg_unlock(struct mscb_sch *ms)
{
    // The owner marks are cleared while the lock is still held; done later, this would overwrite
    // those of the next holder.
    ms->cg_cpu = 0xbadc0ded;
    ms->cg_caller = nullptr;
    spin_unlock(&ms->cg_lock);
}

inline struct credit_grp *cur_group(struct mscb_sch *ms, u32 c) { return &ms->cols[c].cgs[ms->cols[c].cur_cg]; }

/* Credits the kinds below `kinds` already active in g cover. */
u32 cover_of(const struct sch_dev_state *sds, const struct credit_grp *g, u32 kinds)
{
    // With cost steps {4, 2, 1}, kinds = 2 and only kind 0 active, the group covers 4.
    u32 cover = 0;
    for (u32 k = 0; k < kinds; k++)
        if (g->kind_ctr[k])
            cover += sds->cost_steps[k];
    return cover;
}

u32 covers(struct mscb_sch *ms, const struct msc_req *rq, u32 kinds)
{
    u32 sum = 0;
    for (u32 i = 0; i < rq->ncols; i++)
        sum += cover_of(ms->sds, cur_group(ms, rq->cols[i]), kinds);
    return sum;
}

bool group_full(const struct sch_dev_state *sds, const struct credit_grp *g, u32 op)
{
    // Both write ops share one budget: with a pct of 8, five of one and three of the other fill
    // the group.
    if (op == NIO_OP_DW || op == NIO_OP_WRITE)
        return g->admitted[NIO_OP_DW] + g->admitted[NIO_OP_WRITE] >= sds->classes[NIO_OP_WRITE].pct;
    return g->admitted[op] >= sds->classes[op].pct;
}

/* Admits the request to every listed column's current group; a full group
 * hands the column over to its lowest idle group. Called locked. */
void admit(struct mscb_sch *ms, struct msc_req *rq, const rq_cost &rc)
{
    rq->rflags |= RQF_CREDITS;
    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        struct mscb_col_state *col = &ms->cols[c];
        struct credit_grp *g = cur_group(ms, c);
        // Remembered because cur_cg may move on before this request is released.
        rq->credit_grp[c] = g->idx;
        if (rc.op < NIO_OP_MAX)
            g->admitted[rc.op]++;
        for (u32 k = 0; k < rc.kinds; k++)
            g->kind_ctr[k]++;
        col->cg_free &= ~(1ull << g->idx);
        if (rc.op >= SDS_NUM_CLASSES || !group_full(ms->sds, g, rc.op))
            continue;
        // Shifting by 64 is undefined, hence the separate case. With four groups the mask is 0xF,
        // and a cg_free of 0b1010 selects group 1.
        const u64 avail = ms->max_cgs_on_col >= 64 ? col->cg_free : col->cg_free & ((1ull << ms->max_cgs_on_col) - 1);
        if (!avail) {
            cg_unlock(ms);
            sch_freeze_card(rq->zone, "Unexpected - no free cgs available on du %d, col %d\n",
                            rq->du ? (int)rq->du->du_no : -1, (int)c);
        }
        col->cur_cg = (u32)__builtin_ctzll(avail);
    }
}

/* The oldest waiting queue, left on the list; consumer side only. */
struct msc_req_queue *waitq_head(struct sch_dev_state *sds)
{
    struct mpscq *q = &sds->rl_waitq;
    if (q->prod.load(std::memory_order_acquire) == &q->stub)
        return nullptr;
    struct mpscq_node *n = q->cons;
    if (n == &q->stub) {
        /* a producer swung the tail but has not linked yet */
        while (!(n = q->stub.next.load(std::memory_order_acquire)))
            cpu_relax();
        q->cons = n;
        q->stub.next.store(nullptr, std::memory_order_relaxed);
    }
    return container_of(n, struct msc_req_queue, wait_link);
}

/* Takes the head off the wait list and releases it to its owner. */
void waitq_release_head(struct sch_dev_state *sds, struct msc_req_queue *q)
{
    // Popped before the unblock: once released, the owner may block again and reuse wait_link.
    struct mpscq_node *n = mpscq_pop(&sds->rl_waitq);
    WARN_ON(n != &q->wait_link);
    msc_req_queue_unblock(q);
}

} // namespace

int sch_rq_needs_credits(struct msc_req *rq)
{
    const struct sch_dev_state *sds = rq_sds(rq);
    if (!enable_rate_limit || !sds->params || !nemi_nand_is_v2(sds->params))
        return 0;
    // At or above max_credits the limit does not restrict anything, so the accounting is bypassed.
    if (limit_load(sds) >= sds->max_credits)
        return 0;
    if (rq->zio && (rq->zio->nio.flags & NIO_FLAG_HIGH_PRIO))
        return 0;
    return !(rq->rflags & RQF_NO_CREDITS);
}

int msc_req_has_rl_credits(struct msc_req *rq) { return (rq->rflags & RQF_CREDITS) != 0; }

int get_rate_limit_credits_for_rq(struct msc_req *rq, struct msc_req_queue *q, u8 nowait)
{
    struct mscb_sch *ms = rq->mscb->sch;
    struct sch_dev_state *sds = ms->sds;
    const rq_cost rc = cost_of(sds, rq);
    const u32 full = rc.per_col * rq->ncols;

    cg_lock(ms);
    const u32 cover = covers(ms, rq, rc.kinds);
    // If the full cost is 8 and active kinds cover 3, the request needs 5 more. When everything is
    // covered it is admitted without touching the card-wide count.
    const u32 d = full > cover ? full - cover : 0;
    if (d && rl_get_credits(sds, q, d, 1)) {
        if (nowait || !q) {
            cg_unlock(ms);
            return -EAGAIN;
        }
        // A waiter asks for the full cost because today's cover may be gone by the time it is
        // granted.
        if (rl_get_credits(sds, q, full, 0)) {
            /* the queue now waits for the full cost; the grant admits it */
            rq->rflags |= RQF_CREDITS;
            cg_unlock(ms);
            return -EAGAIN;
        }
        // The second attempt succeeded at the full price, so the covered part is handed back and
        // the net charge is d again.
        aggr_free_credits_and_wakeup_comp(sds, cover);
    }
    admit(ms, rq, rc);
    cg_unlock(ms);
    return 0;
}

u32 update_cg_and_get_extra_credits_on_rq(struct msc_req *rq)
{
    struct mscb_sch *ms = rq->mscb->sch;
    const rq_cost rc = cost_of(ms->sds, rq);
    cg_lock(ms);
    // Must be read before admit, which raises the kind counters and would make the request appear
    // to cover itself. The result is what a full-cost grant paid too much.
    const u32 extra = covers(ms, rq, rc.kinds);
    admit(ms, rq, rc);
    cg_unlock(ms);
    return extra;
}

void release_rate_limit_credits_on_rq(struct msc_req *rq, int direct)
{
    if (!(rq->rflags & RQF_CREDITS))
        return;
    struct mscb_sch *ms = rq->mscb->sch;
    struct sch_dev_state *sds = ms->sds;
    const rq_cost rc = cost_of(sds, rq);
    u32 freed = 0;

    cg_lock(ms);
    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        struct mscb_col_state *col = &ms->cols[c];
        if (WARN_ON(rq->credit_grp[c] >= ms->max_cgs_on_col))
            continue;
        struct credit_grp *g = &col->cgs[rq->credit_grp[c]];
        for (u32 k = 0; k < rc.kinds; k++) {
            if (WARN_ON(!g->kind_ctr[k]))
                continue;
            // Only the last holder of a kind frees its step. Of two requests sharing a group, the
            // first release frees nothing for that kind.
            if (!--g->kind_ctr[k])
                freed += sds->cost_steps[k];
        }
        // admitted counts admissions since the group was last idle, not requests in flight, so it
        // is cleared here and not per release.
        if (!g->kind_ctr[0] && !g->kind_ctr[1] && !g->kind_ctr[2]) {
            col->cg_free |= 1ull << g->idx;
            memset(g->admitted, 0, sizeof(g->admitted));
        }
    }
    /* given back once: a second release must not take the groups down again */
    rq->rflags &= ~(u32)RQF_CREDITS;
    cg_unlock(ms);

    if (!freed)
        return;
    // The direct path consumes the wait list, which is allowed on the completion worker alone;
    // other contexts must defer.
    if (direct)
        rl_release_credits(sds, freed);
    else
        aggr_free_credits_and_wakeup_comp(sds, freed);
}

int rl_get_credits_nowait(struct sch_dev_state *sds, u32 want, u32 min)
{
    u64 cur = in_use_load(sds);
    for (;;) {
        const u64 lim = limit_load(sds);
        u64 n;
        if (cur + want <= lim)
            n = want;
        else if (min && cur + min <= lim)
            n = min;
        else
            return -EAGAIN;
        if (in_use_cas(sds, &cur, cur + n))
            return (int)n;
    }
}

int rl_get_credits(struct sch_dev_state *sds, struct msc_req_queue *q, u32 n, u8 nowait)
{
    if (take(sds, n))
        return 0;
    if (!nowait && q) {
        // The queue is blocked before the worker is notified, so that the drain finds it. The
        // return is -EAGAIN whether or not it was queued.
        msc_req_queue_block(q, n);
        notify_comp_rate_limitq_drain_needed(sds);
    }
    return -EAGAIN;
}

void rl_release_credits(struct sch_dev_state *sds, u32 n)
{
    /* pay down what a lowered limit left in excess first */
    u64 cur = in_use_load(sds);
    u64 r;
    for (;;) {
        const u64 lim = limit_load(sds);
        if (cur <= lim) {
            r = n;
            break;
        }
        // With 120 in use, a limit of 100 and 30 returned, 20 lower the count and 10 go on to the
        // waiters.
        const u64 pay = cur - lim < n ? cur - lim : n;
        if (in_use_cas(sds, &cur, cur - pay)) {
            r = n - pay;
            break;
        }
    }
    /* credits handed to a waiter stay in use: they are its head request's now */
    struct msc_req_queue *q;
    while (r && (q = waitq_head(sds))) {
        // ctr[1] holds what the queue still needs. If 10 credits meet needs of 4 and 9, the first
        // queue is released and the second is left needing 3.
        if (q->ctr[1] > r) {
            q->ctr[1] -= (u32)r;
            r = 0;
            break;
        }
        r -= q->ctr[1];
        waitq_release_head(sds, q);
    }
    if (r)
        give_back(sds, r);
}

void aggr_free_credits_and_wakeup_comp(struct sch_dev_state *sds, u32 n)
{
    if (n) {
        s32 cur = sds->deferred_credits.load();
        while (!sds->deferred_credits.compare_exchange_weak(cur, cur + (s32)n)) {
        }
    }
    notify_comp_rate_limitq_drain_needed(sds);
}

void sub_aggr_free_credits(struct sch_dev_state *sds, u32 n)
{
    s32 cur = sds->deferred_credits.load();
    while (!sds->deferred_credits.compare_exchange_weak(cur, cur - (s32)n)) {
    }
}

void notify_comp_rate_limitq_drain_needed(struct sch_dev_state *sds)
{
    struct comp_state *cs = &sds->comp;
    cs->rl_drain_needed.exchange(1);
    if (cs->worker_started && !cs->worker.running.load())
        wake_up(&cs->worker.wq);
}

void process_rate_limit_waitq_drain_needed(struct comp_state *cs)
{
    struct sch_dev_state *sds = cs->sds;
    u64 total = 0;
    for (;;) {
        // A negative balance, possible after sub_aggr_free_credits, is left in place to offset
        // later additions.
        s32 v = sds->deferred_credits.load();
        if (v <= 0)
            break;
        if (sds->deferred_credits.compare_exchange_strong(v, 0))
            total += (u64)v;
    }
    if (total)
        rl_release_credits(sds, (u32)total);

    // Cleared before the wait list is examined, so a notice raised during the scan stays set for
    // the next pass.
    cs->rl_drain_needed.store(0);
    std::atomic_thread_fence(std::memory_order_seq_cst);

    struct msc_req_queue *q;
    while ((q = waitq_head(sds))) {
        const u32 need = q->ctr[1];
        if (!need) {
            waitq_release_head(sds, q);
            continue;
        }
        // A head whose need does not fit takes one credit at a time until the limit is reached. It
        // thus keeps what it has gathered, and later queues cannot overtake it.
        const int got = rl_get_credits_nowait(sds, need, 1);
        if (got < 0)
            break;
        if ((u32)got == need)
            waitq_release_head(sds, q);
        else
            q->ctr[1] -= (u32)got;
    }
}

int is_rate_limit_under_control(struct sch_dev_state *sds) { return in_use_load(sds) <= limit_load(sds); }

int is_inst_pwr_throttling_cleared(struct comp_state *cs) { return cs->pwr_throttle_state.load(std::memory_order_acquire) == 0; }

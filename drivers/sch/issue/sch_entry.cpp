/* Scheduler entry of MSC requests: routing by op kind, the MSCB issue lock,
 * the drains of an MSCB's queues run by whoever holds that lock, and the
 * pending and event marks that leave work to the scheduler worker.
 *
 * Every lock here is tried, never waited for: a thread that loses an MSCB
 * pushes its request, then marks the MSCB pending and raises the event, so
 * that the holder (which clears the pending byte with a full fence before it
 * drains) or the worker finds it. */
#include "sch/issue/sch_entry.h"

#include <atomic>

#include "sch/comp/comp.h"
#include "sch/comp/comp_int.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/atomic.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "port/src/regs/chipregs.h"
#include "port/src/io/nand.h"
#include "port/src/module/port_api.h"
#include "sch/core/sch_freeze.h"
#include "sch/core/sch_stats.h"
#include "ndm/submit.h"

// Each request of a zio is prepared and then sent on by op. Reads and erases try the MSCB's issue
// lock and go straight to the card when the queues ahead of them permit it, while write-side
// requests are handed to submit_wrq. A read that wins the lock first drains the issue queue and
// then the read queues, within a time slice. In polled mode the submitting thread also runs
// completion work, under the device's poll lock. The last submitter to leave turns flags raised
// meanwhile into wake-ups. Issue and completion routines are reached through the sch_entry_calls
// table.
#define ISSUE_FREE_CPU 0xbadc0ded
#define POLL_EVERY 20
#define SKIP_COL_STATUS 3

// The initialisers are positional, so their order must match the fields of struct sch_entry_calls.
// The null second entry is prep_nolock, which makes prep_one fall back to the hook in
// op_static_info.
static const struct sch_entry_calls real_calls = {
    msc_req_init_si_fields,
    nullptr,
    prep_and_issue_rd,
    prep_and_issue_alt_scan,
    prep_and_issue_sub_bi_rd,
    prep_and_issue_dw_recovery_rd,
    prep_and_issue_er,
    fail_op_noissue,
    set_status_and_fail_op_noissue,
    do_submitter_comp_work,
    do_sch_comp_work,
    poll_on_respq,
    nemi_nand_force_issue_ops,
    prep_and_issue_wrq_op,
    issue_dwstart,
    issue_dwcommit,
    issue_sync_be_wr,
    issue_alt_set,
};

struct sch_entry_calls sch_entry_calls = real_calls;

void sch_entry_calls_reset(void) { sch_entry_calls = real_calls; }

// At 3,000,000,000 cycles per second this gives 450,000 cycles for the 150 microsecond slice. The
// multiplication comes first so that the integer division loses no more than a fraction of a
// cycle.
u64 sch_drain_cycles(void) { return plat_cycles_per_sec() * SCH_DRAIN_USECS / 1000000; }

/* ---- issue lock ---- */

int mscb_issue_trylock(struct mscb_sch *ic)
{
    // The lock word is 1 when free and 0 when held, so the exchange takes it only if it reads back
    // 1; a loser writes 0 over 0 and changes nothing. Acquire pairs with the release store in
    // mscb_issue_unlock.
    if (ic->issue_lock.exchange(0, std::memory_order_acquire) != 1)
        return 0;
    ic->issue_cpu = (u32)smp_processor_id();
    ic->issue_caller = __builtin_return_address(0);
    return 1;
}

void mscb_issue_unlock(struct mscb_sch *ic)
{
    // The owner mark is reset while the lock is still held. After the release store another CPU
    // may already have written its own number here, and a late reset would wipe it out.
    ic->issue_cpu = ISSUE_FREE_CPU;
    ic->issue_lock.store(1, std::memory_order_release);
}

/* ---- events and pending bytes ---- */

void sch_wake_worker(struct sch_dev_state *sds)
{
    // Skipping the wake loses nothing by itself: the event byte set by the caller stays set for a
    // worker that is already running or starts later.
    if (sch_in_uefi_mode || !sds->worker_started || sds->worker.running.load())
        return;
    wake_up(&sds->worker.wq);
}

void sch_set_event_and_wake(struct sch_dev_state *sds, u32 ev)
{
    // The pending byte is stored before this in the mark functions, so whoever sees the event can
    // find which MSCB or write group it concerns. The exchange is also a full barrier between the
    // event byte and the test of worker.running.
    xchg(&sds->ev.b[ev], (u8)1);
    sch_wake_worker(sds);
}

static void set_pend(u64 *map, u32 idx)
{
    std::atomic_ref<u8>(*sch_pend_byte(map, idx)).store(1, std::memory_order_release);
}

static void clear_pend(u64 *map, u32 idx)
{
    // The full fence keeps the queue reads that follow from moving ahead of the clear. A request
    // pushed too late for the drain then leaves its pending byte set, instead of having it wiped
    // by a delayed clear.
    std::atomic_ref<u8>(*sch_pend_byte(map, idx)).store(0, std::memory_order_relaxed);
    smp_mb();
}

void sch_mark_rdq_pending(struct mscb_sch *ic)
{
    set_pend(ic->sds->mscb_rd_pend, ic->dev_idx);
    sch_set_event_and_wake(ic->sds, SCH_EV_MSCB_ISSUE);
}

void sch_mark_erq_pending(struct mscb_sch *ic)
{
    set_pend(ic->sds->mscb_er_pend, ic->dev_idx);
    sch_set_event_and_wake(ic->sds, SCH_EV_MSCB_ERASE);
}

void sch_mark_wrq_pending(struct wrgrp *wg)
{
    set_pend(wg->sds->wrgrp_pend, wg->dev_idx);
    sch_set_event_and_wake(wg->sds, SCH_EV_WRGRP_ISSUE);
}

/* Write SRAM is the card's, shared by DUs of several write groups: a DW-Start
 * of any of them may be waiting for the slots just given back. */
void sch_mark_sram_waiters_pending(struct sch_dev_state *sds)
{
    // Slots of the array may be null and are passed over. The bytes are all set before the one
    // event is raised, so a single wake covers every group marked.
    for (u32 i = 0; i < sds->num_wrgrps; i++)
        if (sds->wrgrps[i])
            set_pend(sds->wrgrp_pend, sds->wrgrps[i]->dev_idx);
    sch_set_event_and_wake(sds, SCH_EV_WRGRP_ISSUE);
}

void er_unblock_check(struct mscb_sch *ic, int wake)
{
    // Acts only when an erase gave way to reads. It clears that state and leaves the erase queue
    // to the worker; with wake at 0 the pending byte and event are still set, but the worker is
    // not woken from here.
    if (!ic->er_blocked_rd)
        return;
    ic->er_blocked_rd = 0;
    set_pend(ic->sds->mscb_er_pend, ic->dev_idx);
    xchg(&ic->sds->ev.b[SCH_EV_MSCB_ERASE], (u8)1);
    if (wake)
        sch_wake_worker(ic->sds);
}

/* ---- drains ---- */

/* Non-zero status bytes, every one of them "skipped". */
static bool all_cols_skipped(const struct msc_req *rq)
{
    // With four columns, statuses 3,3,3,3 give true, while 3,3,3,1 count three skipped and give
    // false. The test of any makes a request with no columns, or with all statuses zero, count as
    // not skipped.
    u32 any = 0, skipped = 0;
    for (u32 i = 0; i < rq->ncols; i++) {
        u8 st = rq->skip_mask[rq->cols[i]];
        any |= st;
        skipped += st == SKIP_COL_STATUS;
    }
    return any && skipped == rq->ncols;
}

void drain_nonrd_beq(struct mscb_sch *ic)
{
    struct mpscq_node *n;
    // A request leaves the queue before its handler runs and the handlers return nothing, so from
    // here on the request is theirs to issue or to queue elsewhere.
    while ((n = mpscq_pop(&ic->q))) {
        struct msc_req *rq = msc_req_of_node(n);
        switch (rq->op) {
        case MSC_OP_DW_START:
            sch_entry_calls.issue_dwstart(ic, rq);
            break;
        case MSC_OP_DW_COMMIT:
            sch_entry_calls.issue_dwcommit(ic, rq);
            break;
        case MSC_OP_NONDW_WR:
            sch_entry_calls.issue_sync_be_wr(ic, rq);
            break;
        case MSC_OP_ALT_SET:
            sch_entry_calls.issue_alt_set(ic, rq);
            break;
        default:
            sch_freeze_card(ic->zone, "Invalid MSC_REQ_OP %d in drain non-rdq", (int)rq->op);
        }
    }
}

static int issue_rd_kind(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q, u32 borrow)
{
    switch (rq->op) {
    case MSC_OP_READ:
        return sch_entry_calls.issue_rd(ic, rq, q, borrow);
    case MSC_OP_ALT_SCAN:
        return sch_entry_calls.issue_alt_scan(ic, rq, q);
    case MSC_OP_SUB_BI_READ:
        return sch_entry_calls.issue_sub_bi_rd(ic, rq, q);
    case MSC_OP_DW_RECOV_READ:
        return sch_entry_calls.issue_dw_recov_rd(ic, rq, q);
    default:
        sch_freeze_card(ic->zone, "Invalid MSC_REQ_OP %d in rdq issue", (int)rq->op);
    }
}

/* A blocked queue waits for credits: it counts as empty. */
static struct msc_req *peek_rdq(struct msc_req_queue *q, u8 *blocked)
{
    *blocked = __atomic_load_n(&q->blocked, __ATOMIC_ACQUIRE) != 0;
    return *blocked ? nullptr : msc_req_queue_peek(q);
}

// Merges the two read queues by rd_seq, so reads go out roughly in arrival order. Once the read
// queue's head cannot issue and enable_rd_qos is set, only the user queue continues, with borrow
// set for plain reads. rc reports the failure that ended the drain; a read queue that merely
// stalled shows up as rdq_head instead. The lock must be held.
void drain_rdq(struct mscb_sch *ic, struct rdq_drain_res *res)
{
    struct msc_req_queue *rdq = &ic->rdq, *urdq = &ic->hp_rdq;
    *res = {};
    struct msc_req *r = peek_rdq(rdq, &res->rdq_blocked);
    struct msc_req *u = peek_rdq(urdq, &res->urdq_blocked);
    u64 deadline = get_cycles() + sch_drain_cycles();
    bool stalled = false;

    while (r || u) {
        struct msc_req *rq;
        struct msc_req_queue *q;
        if (stalled || !r) {
            if (!u)
                break;
            rq = u;
            q = urdq;
        } else if (u && u->rd_seq <= r->rd_seq) {
            // With heads numbered 7 in the user queue and 9 in the read queue, the user read goes
            // first; equal numbers favour it too.
            rq = u;
            q = urdq;
        } else {
            rq = r;
            q = rdq;
        }

        if (all_cols_skipped(rq)) {
            sch_entry_calls.fail_noissue(ic->sds, rq, q);
        } else {
            int rc = issue_rd_kind(ic, rq, q, stalled);
            if (rc) {
                if (stalled || !enable_rd_qos) {
                    res->rc = rc;
                    break;
                }
                /* The read queue's head waits; the user queue goes on. */
                stalled = true;
                u = peek_rdq(urdq, &res->urdq_blocked);
                continue;
            }
        }
        if (q == rdq)
            r = peek_rdq(rdq, &res->rdq_blocked);
        else
            u = peek_rdq(urdq, &res->urdq_blocked);
        // The clock is tested only after a request was dealt with, so a drain that can issue makes
        // progress even if its slice is already over. The signed difference stays right when the
        // cycle counter wraps.
        if ((r || u) && (s64)(get_cycles() - deadline) >= 0) {
            res->deadline = 1;
            break;
        }
    }
    res->rdq_head = r != nullptr;
}

/* ---- entry ---- */

static void queue_rd(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q)
{
    // Both queues draw from one counter per MSCB, which is what lets drain_rdq compare their
    // heads.
    rq->rd_seq = __atomic_fetch_add(&ic->rd_seq_ctr, 1, __ATOMIC_RELAXED);
    msc_req_queue_push(q, rq);
}

// Takes the request in one of three ways: queued for the lock holder, queued behind reads that
// still wait, or issued directly with a null queue. After a direct attempt fails, or when a queue
// is blocked, the request is pushed and the queues are drained once more before the lock is
// dropped.
static void entry_read(struct sch_dev_state *sds, struct mscb_sch *ic, struct msc_req *rq)
{
    bool user = rq->zio->nio.flags & NIO_FLAG_USER_IO;
    struct msc_req_queue *q = user ? &ic->hp_rdq : &ic->rdq;
    struct rdq_drain_res res;
    bool deadline = false;

    if (!mscb_issue_trylock(ic)) {
        queue_rd(ic, rq, q);
        sch_mark_rdq_pending(ic);
        return;
    }
    clear_pend(sds->mscb_rd_pend, ic->dev_idx);
    drain_nonrd_beq(ic);
    drain_rdq(ic, &res);

    if (res.deadline) {
        queue_rd(ic, rq, q);
        deadline = true;
        goto out;
    }
    if (res.rc || res.rdq_blocked || res.urdq_blocked) {
        queue_rd(ic, rq, q);
        goto redrain;
    }
    // No read is left at the head of the read queue, so an erase that gave way to reads need not
    // wait for its byte threshold.
    if (!res.rdq_head)
        er_unblock_check(ic, 1);

    /* Both queues served: the new request goes straight to the card. */
    if (all_cols_skipped(rq)) {
        sch_entry_calls.fail_noissue(sds, rq, nullptr);
        goto out;
    }
    if (!issue_rd_kind(ic, rq, nullptr, user))
        goto out;
    queue_rd(ic, rq, q);

redrain:
    drain_rdq(ic, &res);
    if (res.deadline)
        deadline = true;
    else if (!res.rc && !res.rdq_blocked && !res.urdq_blocked && !res.rdq_head)
        er_unblock_check(ic, 1);
out:
    mscb_issue_unlock(ic);
    // The mark comes after the unlock, so a worker woken by it does not lose the trylock to this
    // thread. Yielding with the lock held would also keep other submitters out of the MSCB.
    if (deadline) {
        sch_mark_rdq_pending(ic);
        sds->rdq_yields.fetch_add(1, std::memory_order_relaxed);
        yield();
    }
}

/* A read that failed at the front end, issued again from its completion. */
void sch_reissue_rd(struct msc_req *rq)
{
    // Goes past prep_one, so the SI fields are not set up again and the submit is not counted
    // twice. If the lock is taken, the read is queued and marked pending like a new one.
    struct mscb_sch *ic = rq->mscb->sch;
    entry_read(ic->sds, ic, rq);
}

int sch_drain_erq(struct mscb_sch *ic)
{
    struct msc_req *h;
    while (!__atomic_load_n(&ic->erq.blocked, __ATOMIC_ACQUIRE) && (h = msc_req_queue_peek(&ic->erq)))
        if (sch_entry_calls.issue_er(ic, h, &ic->erq))
            return 1;
    return 0;
}

// A direct issue is tried only when the drain emptied the queue and it is not blocked. In the
// other cases the new erase is pushed to the tail, and unless the queue is blocked a second drain
// gives it another try before the unlock.
static void entry_erase(struct sch_dev_state *sds, struct mscb_sch *ic, struct msc_req *rq)
{
    if (!mscb_issue_trylock(ic)) {
        msc_req_queue_push(&ic->erq, rq);
        sch_mark_erq_pending(ic);
        return;
    }
    clear_pend(sds->mscb_er_pend, ic->dev_idx);

    /* Erases keep their order: the new one goes after the queued ones. */
    if (sch_drain_erq(ic)) {
        msc_req_queue_push(&ic->erq, rq);
    } else if (__atomic_load_n(&ic->erq.blocked, __ATOMIC_ACQUIRE)) {
        msc_req_queue_push(&ic->erq, rq);
        goto out;
    } else if (sch_entry_calls.issue_er(ic, rq, nullptr)) {
        msc_req_queue_push(&ic->erq, rq);
    }
    sch_drain_erq(ic);
out:
    mscb_issue_unlock(ic);
}

static void count_submit(struct sch_dev_state *sds, struct msc_req *rq)
{
    struct mdb_sch *md = rq->du ? rq->du->sch : nullptr;
    if (!md || rq->stat_kind >= SDS_DU_OP_STATS)
        return;
    // The counters form one flat array with SDS_DU_OP_STATS entries per DU. Requests without a DU,
    // with a larger kind or with an index past the end are not counted.
    u64 i = (u64)md->dev_idx * SDS_DU_OP_STATS + rq->stat_kind;
    if (i < sds->num_du_op_stats)
        std::atomic_ref<u64>(sds->du_op_stats[i].count).fetch_add(1, std::memory_order_relaxed);
}

static void prep_one(struct sch_dev_state *sds, struct msc_req *rq)
{
    // Runs without the issue lock. A replacement in the call table wins over the op's own hook,
    // and an op with neither is left as init_si set it up.
    sch_entry_calls.init_si(rq, 0);
    if (sch_entry_calls.prep_nolock)
        sch_entry_calls.prep_nolock(rq);
    else if (op_static_info[rq->op].prep_nolock)
        op_static_info[rq->op].prep_nolock(rq);
    count_submit(sds, rq);
}

static void poll_locked(struct sch_dev_state *sds, int count)
{
    struct ndm_dev *dev = sds->dev;
    spin_lock(&dev->poll_lock);
    sds->poll_cpu = (u32)smp_processor_id();
    sds->poll_caller = __builtin_return_address(0);
    sch_entry_calls.poll(&sds->comp, count);
    sds->poll_cpu = ISSUE_FREE_CPU;
    spin_unlock(&dev->poll_lock);
}

void sch_choose_comp_queue(struct sch_dev_state *sds, struct zio *z)
{
    struct comp_state *cs = &sds->comp;
    u32 n = 0;
    bool have0 = false;
    // Node id 0 is preferred; without it the zios are spread over the nodes in turn. Within the
    // node the queues rotate: counter 5 with 4 queues picks queue 1. Taking nq as 1 for a missing
    // or empty node avoids a modulo by zero.
    for (u32 i = 0; i < cs->num_nodes; i++)
        if (cs->node_ids[i] == 0) {
            n = i;
            have0 = true;
            break;
        }
    if (!have0 && cs->num_nodes)
        n = cs->next_rr_node.fetch_add(1, std::memory_order_relaxed) % cs->num_nodes;
    struct comp_node *node = cs->nodes[n];
    u32 nq = node && node->nqueues ? node->nqueues : 1;
    z->comp_node = (u8)n;
    z->comp_q = (u8)(__atomic_fetch_add(&sds->cq_rr[n], 1, __ATOMIC_RELAXED) % nq);
}

void sch_submit_zio(struct zio *z, u32 first, u32 nreqs, u16 count2, u8 is_first_submit, u8 is_last_submit,
                    u8 do_comp_work)
{
    struct ndm_zone *zone = z->zone;
    struct sch_dev_state *sds = zone->dev->sds;
    bool polled = sch_in_uefi_mode;
    u32 last_op = NIO_OP_MAX;

    sds->submitters.fetch_add(1);
    if (is_first_submit)
        sch_choose_comp_queue(sds, z);
    zio_count_part(z, nreqs, count2, is_first_submit);
    // The zio joins the polled list before the requests of its last part are issued, so completion
    // run by the polls below can already find it there.
    if (is_last_submit && polled) {
        spin_lock(&zone->polled_lock);
        list_add_tail(&z->poll_link, &zone->polled);
        __atomic_fetch_add(&zone->polled_pending, 1, __ATOMIC_RELEASE);
        spin_unlock(&zone->polled_lock);
    }
    // Orders the part counts written above before last_part, so a reader that sees last_part set
    // and uses the matching barrier also sees the final counts.
    smp_wmb();
    WRITE_ONCE(z->last_part, is_last_submit);

    for (u32 i = 0; i < nreqs;) {
        struct msc_req *rq = zio_msc_req(z, first + i);
        if (rq->op > MSC_OP_SUB_BI_READ)
            sch_freeze_card(rq->zone ? rq->zone : zone, "Invalid MSC_REQ_OP in submit zio");
        prep_one(sds, rq);
        // Set before the dispatch on purpose: entry_read looks at the user flag, so in polled mode
        // reads take the user queue.
        if (polled)
            z->nio.flags |= NIO_FLAG_USER_IO | NIO_FLAG_FORCE_COMP_WAKE;
        struct mscb_sch *ic = rq->mscb->sch;
        last_op = rq->op;

        switch (rq->op) {
        case MSC_OP_READ:
        case MSC_OP_ALT_SCAN:
        case MSC_OP_SUB_BI_READ:
            entry_read(sds, ic, rq);
            i++;
            break;
        case MSC_OP_ERASE:
            entry_erase(sds, ic, rq);
            i++;
            break;
        case MSC_OP_DW_START:
        case MSC_OP_DW_WRITE:
        case MSC_OP_DW_COMMIT: {
            // grp_cnt is the number of requests that follow the first one. With grp_cnt 3, four
            // requests are prepared, chained and submitted together, and i moves on by 4. The
            // relaxed stores suffice here because the chain is still private to this thread until
            // submit_wrq.
            u32 more = rq->grp_cnt;
            u32 in_order = rq->op == MSC_OP_DW_START;
            if (rq->op == MSC_OP_DW_WRITE && rq->iou && (rq->iou->flags & IOU_FLAG_DEPENDENT) &&
                !(rq->rflags & 0x20000) && rq->paired)
                sch_entry_calls.init_si(rq->paired, 0);
            struct msc_req *last = rq;
            for (u32 j = 0; j < more; j++) {
                struct msc_req *r = zio_msc_req(z, first + i + 1 + j);
                prep_one(sds, r);
                if (r->op == MSC_OP_DW_START || r->op == MSC_OP_NONDW_WR)
                    in_order = 1;
                /* The group enters the write queue as one chain. */
                msc_req_node(last)->next.store(msc_req_node(r), std::memory_order_relaxed);
                last = r;
            }
            submit_wrq(rq, last, more, in_order);
            i += more + 1;
            break;
        }
        case MSC_OP_NONDW_WR:
            submit_wrq(rq, rq, 0, 1);
            i++;
            break;
        default:                    /* 6 Alt-Set */
            submit_wrq(rq, rq, 0, 0);
            i++;
            break;
        }

        // Reads are polled in batches, other ops after each step. For 45 reads the polls come
        // after the 20th, the 40th and the last.
        if (polled && !(last_op == MSC_OP_READ && i != nreqs && i % POLL_EVERY))
            poll_locked(sds, 1);
    }

    if (do_comp_work && !polled)
        sch_entry_calls.submitter_comp_work(&sds->comp, nreqs);
    if (polled && last_op == MSC_OP_NONDW_WR)
        poll_locked(sds, (int)nreqs);

    // Only the submitter that brings the count to zero looks at the deferred flags. Each is
    // cleared, with a fence, before its wake-up, so a flag raised again afterwards is kept for a
    // later pass.
    if (sds->submitters.fetch_sub(1) == 1) {
        if (sds->force_issue_pending.load()) {
            sds->force_issue_pending.store(0);
            smp_mb();
            sch_set_event_and_wake(sds, SCH_EV_FORCE_ISSUE);
        }
        struct comp_state *cs = &sds->comp;
        if (cs->dcq_pending.load(std::memory_order_acquire)) {
            cs->dcq_pending.store(0, std::memory_order_relaxed);
            smp_mb();
            if (cs->worker_started && !cs->worker.running.load())
                wake_up(&cs->worker.wq);
        }
    }
}

/* ---- polled completion ---- */

void poll_on_respq(struct comp_state *cs, int count)
{
    (void)count;
    struct sch_dev_state *sds = cs->sds;
    struct ndm_dev *dev = sds->dev;
    for (u32 c = 0; c < sds->num_ctrls; c++) {
        struct nand_fc *fc = dev->params->controllers[c].ctrl;
        if (!fc || !fc->resp_ring)
            continue;
        for (;;) {
            // The removal pointer is remembered to tell progress from none. If completion work
            // leaves it where it was, the loop goes to the next controller instead of spinning on
            // the same entry.
            const u64 removal = fc_reg_read(fc, FCR_responsequeueremovalpointer);
            if (fc_reg_read(fc, FCR_responsequeueinsertionptr) == removal)
                break;
            cs->intr_pending.exchange(1);
            if (sds->cstats && sds->cstats->grp.n)
                mp_ctr_grp_add(&sds->cstats->grp, SCH_CARD_CTR_POLLS, 1);
            comp_work_fn(cs, 1);
            /* Nothing consumed: the entry has not landed yet. */
            if (fc_reg_read(fc, FCR_responsequeueremovalpointer) == removal)
                break;
        }
    }
}

static void poll_adapter(struct ndm_dev *dev, int count)
{
    if (dev->sds)
        sch_entry_calls.poll(&dev->sds->comp, count);
}

static void force_wake_setup_adapter(struct ndm_zone *zone, u32 n)
{
    sch_setup_force_wake_comp_thread(zone, (s32)n);
}

// Fills the sch_entry slots through which the scheduler is called. Polling goes in by way of an
// adapter, since that slot takes a device, which may have no scheduler state, rather than a
// comp_state.
void sch_issue_install(void)
{
    sch_entry.sch_submit_zio = sch_submit_zio;
    sch_entry.sch_aggr_submit_zio = sch_aggr_submit_zio;
    sch_entry.poll_on_respq = poll_adapter;
    sch_entry.sch_setup_force_wake_comp_thread = force_wake_setup_adapter;
    sch_entry.sch_force_wake_comp_thread = sch_force_wake_comp_thread;
}

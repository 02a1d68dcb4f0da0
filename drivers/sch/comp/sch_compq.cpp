/* Completion queues: the hand-off of finished requests, the drains that run
 * their completion hooks and the caller's callbacks, and the three kinds of
 * thread that drain (the FTL's, the scheduler worker, the completion
 * worker's mop-up). */
#include "sch/comp/comp_int.h"
#include "sch/comp/comp.h"
#include "ndm/sch_issue.h"

#include <atomic>
#include <climits>

#include "kplat/list.h"
#include "kplat/mm.h"
#include "kplat/time.h"
#include "sch/core/sch_freeze.h"
#include "sch/core/sch_stats.h"
#include "ndm/sch_tables.h"

// Stored in lock_cpu by cq_unlock, so the CPU number of an earlier holder does not linger once the
// queue is free.
#define CQ_LOCK_OWNER_FREE 0xbadc0ded
#define CQ_OVERLOAD_BACKLOG 4

// The pending field is used as an array of bytes, one per queue, so marking one queue cannot
// disturb its neighbour's mark.
static inline u8 *pend_byte(struct comp_node *node, u32 q) { return (u8 *)node->pending + q; }

static inline void set_pend(struct comp_node *node, u32 q)
{
    __atomic_store_n(pend_byte(node, q), (u8)1, __ATOMIC_RELEASE);
}

static inline bool cq_empty(struct comp_queue *cq)
{
    return cq->q.prod.load(std::memory_order_acquire) == &cq->q.stub;
}

// The counters are read one after the other, so a drain in between can put deq ahead. The signed
// compare copes: 10 in and 12 out gives -2, not overloaded, where an unsigned difference would
// look huge.
static inline bool cq_overloaded(struct comp_queue *cq)
{
    u64 e = cq->enq.load(std::memory_order_acquire);
    u64 d = cq->deq.load(std::memory_order_acquire);
    return (s64)(e - d) >= CQ_OVERLOAD_BACKLOG;
}

// Bit of this queue in overloaded_map. do_sch_comp_work goes back from bit to node and queue
// through gidx_inv, so the two tables must agree.
static inline u64 gbit(struct comp_state *cs, struct comp_node *node, u32 q)
{
    return 1ull << cs->gidx[node->id * COMP_QUEUES + q];
}

/* ---- producer ---- */

void (*comp_handoff_pushed_hook)(struct comp_node *node, u32 q);

void comp_handoff(struct msc_req *rq)
{
    struct zio *z = rq->zio;
    struct sch_dev_state *sds = z->zone->dev->sds;
    struct comp_state *cs = &sds->comp;
    // An unknown completion node or queue falls back to index 0 instead of running off the arrays.
    struct comp_node *node = cs->nodes[z->comp_node < cs->num_nodes ? z->comp_node : 0];
    u32 q = z->comp_q < node->nqueues ? z->comp_q : 0;
    struct comp_queue *cq = &node->queues[q];

    /* Requests ended without a response are not counted on either side.
     * Counted before the push, so a drain never sees more out than in. */
    if (!(rq->rflags & MSC_REQ_SI_FLAG_NO_RESP))
        cq->enq.fetch_add(1, std::memory_order_acq_rel);
    // The request must be complete before the push: once it is linked, another thread may run its
    // hook and finish its zio. Nothing after the push reads rq or its zio.
    rq->comp_next = nullptr;
    std::atomic_thread_fence(std::memory_order_release);
    mpscq_push(&cq->q, msc_req_node(rq));
    if (comp_handoff_pushed_hook)
        comp_handoff_pushed_hook(node, q);
    // Marked after the push. The other way round, a drain could clear the byte, find the queue
    // still empty and leave, and the request would then sit there unmarked.
    set_pend(node, q);
    if (cq_overloaded(cq))
        cs->overloaded_map.fetch_or(gbit(cs, node, q), std::memory_order_acq_rel);
    else
        cs->overloaded_map.fetch_and(~gbit(cs, node, q), std::memory_order_acq_rel);
    /* The worker sees the pending byte in its wait condition; a hand-off
     * from any other thread has to wake it. */
    if (!sch_in_uefi_mode && cs->worker_started && !cs->worker.running.load())
        wake_up(&cs->worker.wq);
}

/* ---- one request ---- */

/* The hook and the completion statistics; the hook's end code. */
static int run_dcq(struct msc_req *rq)
{
    int (*hook)(struct msc_req *) = rq->op < SCH_NUM_OP_KINDS ? op_static_info[rq->op].dcq : nullptr;
    if (!hook)
        sch_freeze_card(rq->zone, "No completion hook for MSC Req op %u", rq->op);
    // Decided once, before the hook, because a hook may change rflags; both clock readings then
    // follow the same decision.
    const bool sampled = rq->rflags & RQF_SAMPLED;
    const u64 t0 = sampled ? get_cycles() : 0;
    int r = hook(rq);
    const u64 hook_cycles = sampled ? get_cycles() - t0 : 0;

    struct sch_dev_state *sds = rq->zone ? rq->zone->dev->sds : nullptr;
    // An out-of-range kind is folded into the table by the operation number, so k is a valid index
    // for every counter below.
    u32 k = rq->stat_kind < SCH_STAT_KINDS ? rq->stat_kind : rq->op % SCH_STAT_KINDS;
    struct mdb_sch *md = rq->du ? rq->du->sch : nullptr;
    struct sch_du_xstats *x = md ? sch_du_xstats_of(sds, md->dev_idx) : nullptr;
    if (x)
        x->complete[k].fetch_add(1, std::memory_order_relaxed);
    /* Of the stages only the hook's own time is measured at completion. */
    if (x && sampled) {
        x->lat[k][SCH_LAT_DCQ_FN].fetch_add(hook_cycles, std::memory_order_relaxed);
        x->lat[k][SCH_LAT_SAMPLES].fetch_add(1, std::memory_order_relaxed);
    }
    struct mscb_sch *ic = rq->mscb ? rq->mscb->sch : nullptr;
    if (sds && sds->cstats && ic && ic->ctrl_idx < SCH_MAX_STAT_CTRLS && sds->cstats->bytes_done[ic->ctrl_idx].n) {
        u64 bytes = (rq->rflags & MSC_REQ_SI_FLAG_AGGR) ? rq->zio->aggr_len : rq->len;
        mp_ctr_grp_add(&sds->cstats->bytes_done[ic->ctrl_idx], k, bytes);
    }
    return r;
}

static void early_cb(struct zio *z)
{
    if (z->nio.early_end_io)
        z->nio.early_end_io(&z->nio);
}

/* The callbacks an end code asks for; the handshake word is already 1 for
 * a drained code 2. */
static void act_on_endio(struct zio *z, struct ndm_zone *zone, int r)
{
    // Codes 2 and "done after early" can run on two threads at once, as the queue lock is already
    // dropped. Both try to move the handshake word away from 1. If the final side wins, the early
    // side finds ZIO_HS_FINAL_WAITING after its callback and finishes the zio; if the early side
    // wins, the final side finishes it. So exactly one of them does.
    u32 seen;
    switch (r) {
    case SCH_ENDIO_EARLY_DONE:
        early_cb(z);
        comp_finish_zio(z);
        return;
    case SCH_ENDIO_EARLY:
        early_cb(z);
        seen = ZIO_HS_EARLY_RUNNING;
        if (!__atomic_compare_exchange_n(&z->comp_state, &seen, (u32)ZIO_HS_EARLY_RETURNED, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE) &&
            seen == ZIO_HS_FINAL_WAITING)
            comp_finish_zio(z);
        return;
    case SCH_ENDIO_DONE_AFTER_EARLY:
        seen = ZIO_HS_EARLY_RUNNING;
        /* Still 1: the thread in the early callback finishes the zio. */
        if (__atomic_compare_exchange_n(&z->comp_state, &seen, (u32)ZIO_HS_FINAL_WAITING, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return;
        comp_finish_zio(z);
        return;
    case SCH_ENDIO_DONE:
        comp_finish_zio(z);
        return;
    // SCH_ENDIO_NONE would land here too; both callers filter it out first.
    default:
        sch_freeze_card(zone, "Invalid EndIO type %d", r);
    }
}

// Runs the hook on the calling thread, without the queue lock and without touching enq or deq.
// With inline_path set the handshake word is left alone, so act_on_endio relies on the value it
// already holds.
void comp_run_hook(struct msc_req *rq, int inline_path)
{
    struct zio *z = rq->zio;
    struct ndm_zone *zone = z->zone;
    int r = run_dcq(rq);
    if (r == SCH_ENDIO_NONE)
        return;
    if (r == SCH_ENDIO_EARLY && !inline_path)
        __atomic_store_n(&z->comp_state, (u32)ZIO_HS_EARLY_RUNNING, __ATOMIC_RELEASE);
    act_on_endio(z, zone, r);
}

void comp_finish_zio(struct zio *z)
{
    // Zone, pool and device are fetched up front because they are still needed after end_io, when
    // z can no longer be read.
    struct ndm_zone *zone = z->zone;
    struct iopool *pool = z->pool;
    struct ndm_dev *dev = zone->dev;
    int status = z->sync_status;

    __atomic_store_n(&z->in_use, 0u, __ATOMIC_RELEASE);
    mp_ctr_grp_add(&dev->usage_ctrs, NDM_USAGE_IO_CALLEDBACK, 1);
    // Done before the failure counter below, so an ignored error is neither reported to the caller
    // nor counted.
    if (check_ign_err(z))
        status = 0;
    struct sch_card_stats *st = dev->sds ? dev->sds->cstats : nullptr;
    if (st && status && (z->nio.flags & NIO_FLAG_HIGH_PRIO) && zone->ctrl_idx < SCH_MAX_STAT_CTRLS &&
        st->failed_hp[zone->ctrl_idx].ctrs)
        mp_ctr_add(&st->failed_hp[zone->ctrl_idx], 1);
    bool polled = sch_in_uefi_mode;
    if (polled) {
        bool was_listed = false;
        spin_lock(&zone->polled_lock);
        // A null link was never queued and a self-pointing one is already off the list.
        // Re-initialising after list_del keeps that test valid for a later pass.
        if (z->poll_link.next && z->poll_link.next != &z->poll_link) {
            list_del(&z->poll_link);
            INIT_LIST_HEAD(&z->poll_link);
            if (zone->polled_cnt)
                zone->polled_cnt--;
            was_listed = true;
        }
        spin_unlock(&zone->polled_lock);
        if (was_listed && st && st->grp.n)
            mp_ctr_grp_add(&st->grp, SCH_CARD_CTR_POLL_RQ, 1);
    }
    // The read hooks copy into user memory through this mm, so it is released only after they have
    // run, yet before end_io, which may free z.
    if (z->user_mm) {
        mmput(z->user_mm);
        z->user_mm = nullptr;
    }
    nio_end_io_t end_io = z->nio.end_io;
    if (end_io)
        end_io(&z->nio, status);
    /* z may be gone from here on. */
    if (polled && __atomic_load_n(&zone->polled_pending, __ATOMIC_ACQUIRE) > 0)
        __atomic_fetch_sub(&zone->polled_pending, 1, __ATOMIC_ACQ_REL);
    if (!pool)
        mp_ctr_add(&zone->early_completed, 1);
}

/* ---- draining ---- */

static void cq_unlock(struct comp_node *node, u32 q)
{
    struct comp_queue *cq = &node->queues[q];
    // The owner fields are reset before the releasing store; written later, they could wipe out
    // those of the next holder.
    cq->lock_cpu = CQ_LOCK_OWNER_FREE;
    cq->lock_caller = nullptr;
    cq->lock.store(1, std::memory_order_release);
    // A thread that found the lock taken has given up, and the holder may have cleared the byte
    // for a request pushed meanwhile. Marking the queue again lets a later mop-up find it.
    if (!cq_empty(cq))
        set_pend(node, q);
}

// Runs up to budget hooks and returns how many ran. Hooks run under the queue lock, which keeps
// the requests of a zio serialised; callbacks run after it is dropped, and the loop then takes it
// again.
u32 drain_one_compq(struct comp_node *node, u32 q, int budget)
{
    if (budget < 1 || q >= node->nqueues)
        return 0;
    struct comp_queue *cq = &node->queues[q];
    int c = budget;
    bool held = false;

    while (c > 0) {
        if (!held) {
            // 1 means free and 0 held. A busy queue is not waited for; its holder checks for
            // leftovers when it unlocks.
            if ((s32)cq->lock.exchange(0, std::memory_order_acq_rel) < 1)
                break;
            held = true;
            cq->lock_cpu = (u32)smp_processor_id();
            cq->lock_caller = __builtin_return_address(0);
        }
        // Cleared before the emptiness test, with a full fence between. A push that the test
        // misses sets the byte afterwards, so its mark survives.
        __atomic_store_n(pend_byte(node, q), (u8)0, __ATOMIC_RELAXED);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (cq_empty(cq)) {
            held = false;
            cq_unlock(node, q);
            break;
        }
        // The queue can look non-empty and still yield nothing. That round costs no budget and
        // keeps the lock.
        struct msc_req *rq = msc_req_of_node(mpscq_pop(&cq->q));
        if (!rq)
            continue;
        if (!(rq->rflags & MSC_REQ_SI_FLAG_NO_RESP))
            cq->deq.fetch_add(1, std::memory_order_acq_rel);
        // Taken before the hook, so nothing after it needs rq.
        struct zio *z = rq->zio;
        struct ndm_zone *zone = z->zone;
        int r = run_dcq(rq);
        c--;
        if (r == SCH_ENDIO_NONE)
            continue;
        // Set while the lock is still held: the zio's last request comes through this same queue,
        // so whoever drains it next already sees the early callback as running.
        if (r == SCH_ENDIO_EARLY)
            __atomic_store_n(&z->comp_state, (u32)ZIO_HS_EARLY_RUNNING, __ATOMIC_RELEASE);
        held = false;
        cq_unlock(node, q);
        act_on_endio(z, zone, r);
    }
    // Still held only when the budget ran out on a request that asked for no callback.
    if (held)
        cq_unlock(node, q);
    return (u32)(budget - c);
}

// Visits marked queues round-robin and the start queue last: with 4 queues and start 1 the order
// is 2, 3, 0, 1. All of them share one budget.
u32 do_mopup_comp_work_on_node(struct comp_node *node, int budget, u32 start)
{
    u32 done = 0;
    for (u32 q = start + 1; q < node->nqueues && (s64)done < budget; q++)
        if (__atomic_load_n(pend_byte(node, q), __ATOMIC_ACQUIRE))
            done += drain_one_compq(node, q, budget - (int)done);
    for (u32 q = 0; q <= start && q < node->nqueues && (s64)done < budget; q++)
        if (__atomic_load_n(pend_byte(node, q), __ATOMIC_ACQUIRE))
            done += drain_one_compq(node, q, budget - (int)done);
    return done;
}

// Lets a submitter pay for its own load: 3 requests allow up to 12 hooks on node 0, then at most
// one across all other nodes. The cycle counter varies the starting point, so no queue is favoured
// for long.
int do_submitter_comp_work(struct comp_state *cs, u32 nreqs)
{
    u64 t = get_cycles();
    u64 b4 = 4ull * nreqs;
    int done = 0;
    struct comp_node *first = cs->nodes[0];
    if (first && first->nqueues)
        done += (int)do_mopup_comp_work_on_node(first, b4 > INT_MAX ? INT_MAX : (int)b4, (u32)(t % first->nqueues));
    if (cs->num_nodes > 1) {
        int b = 1;
        u32 start = (u32)(t % cs->num_nodes);
        for (u32 i = 0; i < cs->num_nodes && b > 0; i++) {
            u32 n = (start + i) % cs->num_nodes;
            struct comp_node *node = cs->nodes[n];
            if (n == 0 || !node || !node->nqueues)
                continue;
            u32 got = do_mopup_comp_work_on_node(node, b, (u32)(t % node->nqueues));
            b -= (int)got;
            done += (int)got;
        }
    }
    return done;
}

// The budget is handed on as a request count, so 16 allows up to 64 hooks on node 0 and one
// elsewhere.
int sch_dfc_fn(struct ndm_zone *zone, int budget)
{
    struct sch_dev_state *sds = zone && zone->dev ? zone->dev->sds : nullptr;
    if (!sds)
        return 0;
    sds->submitters.fetch_add(1);
    int done = do_submitter_comp_work(&sds->comp, budget > 0 ? (u32)budget : 0);
    // fetch_sub returns the old value, so 1 means the last submitter is leaving; it raises the
    // forced issue that was put off meanwhile.
    if (sds->submitters.fetch_sub(1) == 1 && sds->force_issue_pending.load()) {
        // Cleared before the event is raised, so a request arriving after this point sets the flag
        // anew.
        sds->force_issue_pending.store(0);
        smp_mb();
        sch_set_event_and_wake(sds, SCH_EV_FORCE_ISSUE);
    }
    return done;
}

int do_sch_comp_work(struct comp_state *cs, int budget)
{
    u64 first = cs->overloaded_map.load(std::memory_order_acquire);
    u64 left = first;
    int done = 0;
    while (budget - done > 0 && left) {
        u32 b = (u32)__builtin_ctzll(left);
        // Drops the lowest set bit: 1010 is handled as bit 1, leaving 1000 for bit 3.
        left &= left - 1;
        if (b >= COMP_QUEUES)
            continue;
        struct comp_node *node = cs->nodes[cs->gidx_inv[b].node];
        if (node)
            done += (int)drain_one_compq(node, cs->gidx_inv[b].queue, budget - done);
    }
    // Goes over the whole snapshot again, including queues the budget did not reach. A bit stays
    // only while its queue is still overloaded; one that maps to no node is cleared as well.
    for (u64 m = first; m; m &= m - 1) {
        u32 b = (u32)__builtin_ctzll(m);
        struct comp_node *node = b < COMP_QUEUES ? cs->nodes[cs->gidx_inv[b].node] : nullptr;
        if (!node || !cq_overloaded(&node->queues[cs->gidx_inv[b].queue]))
            cs->overloaded_map.fetch_and(~(1ull << b), std::memory_order_acq_rel);
    }
    return done;
}

/*
 * Consumes the card's attention ring, completes each superbuffer by its type and passes the
 * finished chain's callback on. drain_ring reads the entries and gives each to
 * ndm_free_sb_resource, which updates the zone's state, tries further submissions and then calls
 * the callback or queues it. One consumer flag in superbuf_ctl keeps compq_thread and the callers
 * of ndm_poll_for_pending_ios from reading the ring at the same time. Queued callbacks run in
 * mop-up passes made by that thread, by pollers and by submitters through sch_dfc_fn.
 * start_compq_thread sets up the wait queue that the interrupt handler wakes, so it must run
 * before the first interrupt.
 */
#include "comp/sb_comp.h"

#include <cstring>

#include "comp/sb_compq.h"
#include "gen/gen_common.h"
#include "err/pelorn_err.h"
#include "kplat/printk.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "lib/mp_ctr3.h"
#include "ndm/ndm_svc3.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "sb/sb_mgmt.h"
#include "sch3_assert.h"
#include "sch3_freeze.h"
#include "submit/sb_common.h"
#include "submit/sb_submit.h"

#define UNIT "ztc_sch"
#define COMP_SLEEP_TICKS 50
#define COMP_BUDGET_US 150
// Counted in passes of imm_accounting, not in time.
#define COMP_IMM_GIVEUP 2000000ull
#define COMP_OVERLOAD_EVERY 16

// Zero makes sch_dfc_fn skip the queues; its wake-up of the completion thread still happens.
u32 hijack_submitter_for_comp = 1;

namespace {

u64 budget_cycles()
{
    // Multiplying before dividing keeps the precision: 2,500,000,000 cycles per second give
    // 375,000 cycles.
    return plat_cycles_per_sec() * COMP_BUDGET_US / 1000000;
}

/* Yields once the budget from *t0 is spent, and starts a new one. */
void yield_on_budget(u64 *t0)
{
    if (get_cycles() - *t0 < budget_cycles())
        return;
    yield();
    *t0 = get_cycles();
}

bool consumer_take(struct superbuf_ctl *ctl)
{
    // The old value 0 means the ring was free and now belongs to the caller; on 1 the caller goes
    // on without it. Acquire pairs with the release in consumer_release, so the new owner sees the
    // head and phase the last one left.
    return ctl->consumer.exchange(1, std::memory_order_acquire) == 0;
}

void consumer_release(struct superbuf_ctl *ctl)
{
    ctl->consumer.store(0, std::memory_order_release);
}

bool is_dwc_like(const struct superbuf *sb)
{
    // These kinds can complete in two steps, an early entry and a final one; drain_ring uses this
    // to pick the mode of the final entry.
    return sb->sb_type == SB_TYPE_DWCOMMIT || (sb->sb_type == SB_TYPE_NOEWT && sb->hctx->noewt);
}

/* Drains the ring while entries are new; -EIO once the card froze. */
int drain_ring(struct ndm_dev *d, u32 *done)
{
    struct superbuf_ctl *ctl = d->sb_ctl;
    u64 t0 = get_cycles();
    u32 n = 0;
    int rc = 0;
    while (!sch3_card_frozen(d)) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        u32 e = __atomic_load_n(&ctl->attn[ctl->attn_head], __ATOMIC_ACQUIRE);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // Bit 0 of an entry is its lap mark. The expected phase flips at each wrap, so an entry
        // left from the previous lap carries the other value and ends the loop. After slot 2047
        // the head returns to 0 and a phase of 1 becomes 0.
        if ((e & 1) != ctl->phase)
            break;
        ctl->attn_head = (ctl->attn_head + 1) % SB_ATTN_ENTRIES;
        if (!ctl->attn_head)
            ctl->phase ^= 1;
        // The entry is already copied into e, so its slot can be given back before the superbuffer
        // is processed.
        dbh_write_db_aq_head(d->port, 0, ctl->attn_head);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // Bits 4 to 13 hold the superbuffer number. For e = 0xA31 it is 0xA3 = 163, which is bit
        // 35 of pending word 2.
        u32 no = (e >> 4) & 0x3FF;
        __atomic_fetch_and(&ctl->pending[no / 64], ~(1ull << (no % 64)), __ATOMIC_ACQ_REL);
        struct superbuf *sb = sb_of(ctl->chunk, no);
        struct superbuf_host_ctx *h = sb->hctx;
        u32 mode;
        if (e & SB_ATTN_EARLY) {
            // The early mark is dropped here so that it does not end up in comp_word below.
            e &= ~SB_ATTN_EARLY;
            /* Early entries come from the device: only a submitted write
             * that programs may have one, and once. */
            if (sb_check_early_entry(d, sb)) {
                rc = -EIO;
                break;
            }
            mode = SB_COMP_EARLY;
        } else {
            // If no early entry was seen, the final one has to do the early work too.
            mode = is_dwc_like(sb) && !h->early_seen ? SB_COMP_EARLY_FINAL : SB_COMP_FINAL;
            // The bit is cleared just below, so a second final entry for the same submission also
            // ends here and freezes the card.
            if (!(__atomic_load_n(&sb->sb_state, __ATOMIC_ACQUIRE) & SB_STATE_SUBMITTED)) {
                sch3_freeze_card(d, "Completion of Invalid SBUF %p %d", (void *)sb, (int)no);
                rc = -EIO;
                break;
            }
            __atomic_fetch_and(&sb->sb_state, ~SB_STATE_SUBMITTED, __ATOMIC_ACQ_REL);
            // Only final entries count down; a superbuffer that reports early and then finally
            // must leave the count once.
            ctl->outstanding.fetch_sub(1, std::memory_order_acq_rel);
        }
        SCH3_ASSERT(sb->use_cnt.load(std::memory_order_acquire), "process_pelornq");
        if (e & SB_ATTN_ERRORS) {
            ctl->err_comps.fetch_add(1, std::memory_order_relaxed);
            mp_ctr_add(card_ctr(d, CARD_CTR_ERR_COMPS), 1);
            __atomic_fetch_or(&sb->sb_state, SB_STATE_ERROR, __ATOMIC_ACQ_REL);
            // Errors are recorded before the superbuffer is completed, because completion may run
            // the callback, which is given the error count. A failure here stops the drain and
            // leaves this superbuffer uncompleted.
            if (process_pelorn_errs(d, ctl, 0, sb)) {
                rc = -EIO;
                break;
            }
            if (sb->sb_type == SB_TYPE_DWWRITE) {
                // A split copy returns to its pool on completion, so its error has to be kept in
                // the parent. The word is ORed because the parent's own write may report an error
                // as well.
                struct superbuf *p = h->parent ? h->parent : sb;
                __atomic_fetch_or(&p->sb_state, SB_STATE_ERROR, __ATOMIC_ACQ_REL);
                p->comp_word |= e;
                p->comp_word |= sb->sb_no << 4;
            } else {
                sb->comp_word = e;
            }
        }
        // The callback may run inside this call, so sb is not used after it.
        ndm_free_sb_resource(d, sb, mode);
        if (!(++n % COMP_OVERLOAD_EVERY))
            check_for_overloaded_comp(d);
        yield_on_budget(&t0);
    }
    // Adds to the caller's count; an entry that ended the loop with an error is not included.
    if (done)
        *done += n;
    return rc ? rc : sch3_card_frozen(d) ? -EIO : 0;
}

/* Mop-up passes of one completion each until one finds nothing. */
int mopup(struct ndm_dev *d)
{
    u64 t0 = get_cycles();
    int total = 0, n;
    // A budget of one lets the time check run after every callback instead of after a long batch.
    while ((n = do_mopup_comp_work(d, 1)) > 0) {
        total += n;
        yield_on_budget(&t0);
    }
    return total;
}

/* The chains awaiting an immediate poll that completed since the last pass. */
void imm_accounting(struct ndm_dev *d, int mopped)
{
    struct ndm_comp *c = &d->comp;
    u32 wait = c->imm_wait.load(std::memory_order_acquire);
    u32 done = c->imm_done.exchange(0, std::memory_order_acq_rel);
    // Taking the smaller value keeps the unsigned imm_wait from wrapping below zero: with 3
    // waiting and 5 done, 3 are subtracted.
    u32 take = wait < done ? wait : done;
    if (take)
        c->imm_wait.fetch_sub(take, std::memory_order_acq_rel);
    // A non-zero imm_wait keeps compq_thread from sleeping. Passes that mop up nothing while
    // chains are still awaited are counted, and at COMP_IMM_GIVEUP the wait is dropped so that the
    // thread can sleep again.
    if (!mopped && c->imm_wait.load(std::memory_order_acquire)) {
        if (++c->idle >= COMP_IMM_GIVEUP) {
            c->imm_wait.store(0, std::memory_order_release);
            c->idle = 0;
            mp_ctr_add(card_ctr(d, CARD_CTR_IMM_GIVEUPS), 1);
        }
    }
}

/* A frozen card's thread waits only to be stopped. */
void park_until_stopped(wait_queue_head_t *wq)
{
    // The thread must not return by itself, since stop_compq_thread still holds its task pointer
    // and will call kthread_stop on it.
    while (!kthread_should_stop())
        wait_event_interruptible_timeout(*wq, kthread_should_stop(), COMP_SLEEP_TICKS);
}

/* A DW-Write's plans are done; the callback is due once the chain is. */
bool dwwrite_done(struct ndm_dev *d, struct ndm_zone *z, struct superbuf *sb)
{
    // sb is either the parent or a split copy of it. The plan states and the done count live in
    // the parent, the chain's totals in the head, and taken_plans in sb's own context, so each of
    // the two finishes only the plans it took.
    struct superbuf_host_ctx *h = sb->hctx;
    struct superbuf *parent = h->parent ? h->parent : sb;
    struct superbuf_host_ctx *ph = parent->hctx;
    struct superbuf *head = sb_head_of(parent);
    for (u32 i = 0; i < ph->plan_cnt; i++) {
        if (!(h->taken_plans & (1ull << i)))
            continue;
        // A taken plan must be in state 2; moving it to 3 makes a second completion of the same
        // plan trip the assertion.
        SCH3_ASSERT(ph->plan_state[i] == 2, UNIT);
        ph->plan_state[i] = 3;
        __atomic_fetch_add(&ph->plans_done, 1u, __ATOMIC_ACQ_REL);
        __atomic_fetch_add(&head->hctx->head_plans_done, 1u, __ATOMIC_ACQ_REL);
        struct sb_plan *p = &h->plans[i];
        SCH3_ASSERT(p->du < z->num_du, UNIT);
        struct ndm_scb *du = &z->du[p->du];
        // m &= m - 1 removes the lowest set bit, so a mask of 0b1010 visits column 1 and then
        // column 3.
        for (u32 m = p->cols; m; m &= m - 1)
            du->colst[__builtin_ctz(m)].dw_done.fetch_add(1, std::memory_order_acq_rel);
    }
    // Cleared before the claim or the copy is released, since either may be taken again at once.
    h->taken_plans = 0;
    if (sb == parent) {
        __atomic_store_n(&ph->claim, 0u, __ATOMIC_RELEASE);
    } else {
        h->parent = nullptr;
        // The parent link is cut before the copy enters the pool, and the parent's split flag is
        // released last, when the copy is no longer in use here.
        put_early_sb(d->sb_ctl, sb);
        __atomic_store_n(&ph->split, 0u, __ATOMIC_RELEASE);
    }
    struct superbuf_host_ctx *hh = head->hctx;
    // Equal counts alone are not enough: 4 plans submitted and 4 done can also occur while the
    // chain is still growing. chain_complete rules that out.
    return hh->chain_complete && __atomic_load_n(&hh->head_plans_submitted, __ATOMIC_ACQUIRE) ==
                                     __atomic_load_n(&hh->head_plans_done, __ATOMIC_ACQUIRE);
}

void release_noewt(struct ndm_zone *z, struct superbuf *sb, u32 dn)
{
    struct ndm_scb *du = &z->du[dn];
    struct ndm_wrgrp *wg = du->wg;
    // The slots are reset and the group is marked free under one hold of the group's lock, so
    // another holder never sees a free group with slots still recorded.
    wg_lock(wg);
    for (u32 m = sb_col_mask(sb->hctx, dn); m; m &= m - 1) {
        u32 c = (u32)__builtin_ctz(m);
        struct ndm_scb_colst *cs = &du->colst[c];
        for (u32 i = 0; i < cs->nslots; i++)
            set_scb_col_wrsram_state(du, c, cs->slot + i, 0);
        cs->nslots = 0;
    }
    wg->free.store(1, std::memory_order_release);
    wg_unlock(wg);
}

} // namespace

void sb_intr_handler(struct ndm_dev *d)
{
    struct superbuf_ctl *ctl = d->sb_ctl;
    ctl->intr_cnt.fetch_add(1, std::memory_order_relaxed);
    // A flag still set means the thread has not yet taken the previous interrupt.
    if (ctl->intr_pending.load(std::memory_order_acquire))
        ctl->multi_intr.fetch_add(1, std::memory_order_relaxed);
    // Set before the wake-up, because the thread's wait condition reads it; the other way round
    // the thread could check, find nothing and go back to sleep.
    ctl->intr_pending.exchange(1, std::memory_order_acq_rel);
    wake_up(&ctl->compq_wq);
}

void sb_intr_entry(void *arg)
{
    sb_intr_handler((struct ndm_dev *)arg);
}

int compq_thread(void *arg)
{
    struct ndm_dev *d = (struct ndm_dev *)arg;
    struct superbuf_ctl *ctl = d->sb_ctl;
    struct ndm_comp *c = &d->comp;
    dbh_write_eoi(d->port, 1);
    u64 t0 = get_cycles();
    while (!kthread_should_stop()) {
        // Cleared before the wait condition is evaluated. Producers skip the wake-up while the
        // flag is 1, so work queued before this store is found by the condition and work queued
        // after it brings a wake-up.
        ctl->compq_running.store(0, std::memory_order_release);
        long r = wait_event_interruptible_timeout(
            ctl->compq_wq,
            ctl->intr_pending.load(std::memory_order_acquire) || c->imm_wait.load(std::memory_order_acquire) ||
                comp_is_work_present(d) || kthread_should_stop(),
            COMP_SLEEP_TICKS);
        // Zero means the wait timed out. The pass below runs all the same, so ring entries are
        // picked up even if no interrupt announced them.
        if (!r)
            mp_ctr_add(card_ctr(d, CARD_CTR_COMP_TIMEOUTS), 1);
        ctl->compq_running.store(1, std::memory_order_release);
        if (kthread_should_stop())
            break;
        int rc = 0;
        // If a poller owns the ring, the thread leaves it alone and still mops up the queues.
        if (consumer_take(ctl)) {
            rc = drain_ring(d, nullptr);
            consumer_release(ctl);
        }
        if (rc || sch3_card_frozen(d)) {
            /* The scheduler thread sleeps without a time limit: it must
             * see the freeze to stop its work. */
            wake_up(&ctl->sch_wq);
            ctl->compq_running.store(0, std::memory_order_release);
            park_until_stopped(&ctl->compq_wq);
            break;
        }
        // The mopped count decides whether this pass counts as idle.
        imm_accounting(d, mopup(d));
        __atomic_fetch_add(&ctl->comp_passes, 1ull, __ATOMIC_RELEASE);
        yield_on_budget(&t0);
        // The flag is cleared before the EOI is written, so an interrupt raised after the EOI sets
        // it again and the next wait returns at once.
        if (ctl->intr_pending.exchange(0, std::memory_order_acq_rel))
            dbh_write_eoi(d->port, 1);
    }
    ctl->compq_running.store(0, std::memory_order_release);
    return 0;
}

int start_compq_thread(struct ndm_dev *d, void *)
{
    struct superbuf_ctl *ctl = d->sb_ctl;
    // Everything the thread and the handler read is reset before kthread_run, as the thread may
    // start running before that call returns.
    ctl->compq_running.store(0, std::memory_order_relaxed);
    init_waitqueue_head(&ctl->compq_wq);
    ctl->intr_cnt.store(0, std::memory_order_relaxed);
    ctl->intr_pending.store(0, std::memory_order_relaxed);
    ctl->multi_intr.store(0, std::memory_order_relaxed);
    struct task_struct *t = kthread_run(compq_thread, d, "compq_thread");
    // The task pointer is stored only on success, so it never holds an error value that
    // stop_compq_thread would pass on.
    if (!t || IS_ERR(t))
        return -1;
    ctl->compq_thread = t;
    return 0;
}

void stop_compq_thread(struct ndm_dev *d)
{
    struct superbuf_ctl *ctl = d->sb_ctl;
    // Makes a call without a running thread, or a second call, do nothing.
    if (!ctl || !ctl->compq_thread)
        return;
    // Returns only once the thread function has ended, so the pointer can be cleared afterwards.
    kthread_stop(ctl->compq_thread);
    ctl->compq_thread = nullptr;
}

void ndm_free_sb_resource(struct ndm_dev *d, struct superbuf *sb, u32 mode)
{
    struct ndm_zone *z = sb->zone;
    SCH3_ASSERT(z, UNIT);
    struct superbuf_host_ctx *h = sb->hctx;
    // due says whether the chain's callback may be delivered now. Types whose chain can have
    // several superbuffers clear it until the last one is in.
    bool due = true;
    SCH3_ASSERT(mode <= SB_COMP_EARLY_FINAL, UNIT);
    switch (sb->sb_type) {
    case SB_TYPE_READ: {
        sb_du_rdq(z, sb->rd_du)->outstanding.fetch_sub(1, std::memory_order_acq_rel);
        // read_comp_processing sets the flag to 0 while other reads of the chain are still out.
        int flag = 1;
        read_comp_processing(sb, z, &flag);
        due = flag;
        break;
    }
    case SB_TYPE_DWSTART: {
        u32 dn = sb_one_du(h);
        u32 mask = sb_col_mask(h, dn);
        struct ndm_scb *du = &z->du[dn];
        // The column states change under the write group's lock, so another holder sees all of the
        // columns started or none.
        wg_lock(du->wg);
        for (u32 m = mask; m; m &= m - 1)
            du->colst[__builtin_ctz(m)].state.store(SCB_COL_STARTED, std::memory_order_release);
        wg_unlock(du->wg);
        break;
    }
    case SB_TYPE_DWCOMMIT: {
        u32 dn = sb_one_du(h);
        // Early half: the columns' write state is released as soon as the early entry arrives,
        // ahead of the final one. SB_COMP_EARLY_FINAL passes both this test and the next.
        if (mode != SB_COMP_FINAL) {
            wrgrp_state_free(z, dn, sb_col_mask(h, dn));
            z->du[dn].wg->free.store(1, std::memory_order_release);
        }
        // Final half: eviction and statistics run once, whether or not an early entry came first.
        if (mode != SB_COMP_EARLY) {
            wbcache_check_evict(z, sb);
            update_schannel_stats(sb, z, 2);
        }
        break;
    }
    case SB_TYPE_DWWRITE: {
        /* A split copy goes back to its pool here; its parent carries on. */
        struct superbuf *parent = h->parent ? h->parent : sb;
        due = dwwrite_done(d, z, sb);
        // After dwwrite_done a copy may already be in use again, so the rest of the function works
        // on the parent.
        sb = parent;
        break;
    }
    case SB_TYPE_ERASE:
        update_schannel_stats(sb, z, 5);
        pemu_update_pe_count(z, sb);
        break;
    case SB_TYPE_NOEWT: {
        struct superbuf *head = sb_head_of(sb);
        struct superbuf_host_ctx *hh = head->hctx;
        if (!hh->noewt) {
            /* A front-end member: the back end waits for all of them. */
            SCH3_ASSERT(mode == SB_COMP_FINAL, UNIT);
            // Front-end members only count themselves. The chain's callback comes from the
            // back-end superbuffer, which asserts below that all of them are done.
            hh->members_done.fetch_add(1, std::memory_order_acq_rel);
            due = false;
            break;
        }
        u32 dn = sb_one_du(h);
        if (mode != SB_COMP_FINAL) {
            SCH3_ASSERT(hh->members_done.load(std::memory_order_acquire) == hh->members_submitted, UNIT);
            release_noewt(z, sb, dn);
        }
        if (mode != SB_COMP_EARLY) {
            update_schannel_stats(sb, z, 4);
            wbcache_check_evict(z, sb);
        }
        break;
    }
    case SB_TYPE_SRAM_CLEAR:
    case SB_TYPE_ALT_SET:
        break;
    default:
        printk(KERN_CRIT "SN %s: CRITICAL. sb %p, unknown completion type %d\n", ndm_sn(d), (void *)sb,
               (int)sb->sb_type);
        SCH3_ASSERT(0, UNIT);
    }
    // Reloaded because a split DW-Write has replaced sb with its parent.
    h = sb->hctx;
    if (!(h->req_flags & NDM_RQ_NO_B2MU))
        do_b2mu_processing(z, sb);
    // The completion may have freed what a waiting submission needs, so each DU of this
    // superbuffer is tried again, also for early entries and for chains that are not due yet.
    sb_for_each_du(h, z->num_du, [&](u32 du) { ndm_submit_next_trylock(z, du); });
    if (mode == SB_COMP_EARLY || !due)
        return;
    struct superbuf *head = sb_head_of(sb);
    // Without a callback nothing is queued; the head is only dumped to the log.
    if (!head->cb) {
        printk(KERN_INFO "SN %s: INFO. superbuf callback is not there %d\n", ndm_sn(d), (int)head->sb_type);
        dump_superbuf(d, head);
        return;
    }
    head->hctx->sb = head;
    if (head->hctx->submit_flags & SB_SUBMIT_IMMEDIATE) {
        // Runs in the context of the caller. When that is drain_ring, the consumer flag is held,
        // so a poll made from inside the callback could not drain the ring.
        head->cb(head, (int)ndm_get_num_errors(head));
        mp_ctr_add(card_ctr(d, CARD_CTR_IMM_COMPS), 1);
        d->comp.imm_done.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    // All other chains go to a completion queue, and their callbacks run in a later mop-up.
    free_sb_resource_without_submit(z, head);
}

int ndm_poll_for_pending_ios(struct ndm_zone *z)
{
    struct ndm_dev *d = z->dev;
    struct superbuf_ctl *ctl = d->sb_ctl;
    for (;;) {
        // The loop ends when the zone's count of command contexts reaches zero, yet the ring and
        // queues it works on belong to the whole card, so callbacks of other zones can run here
        // too.
        s32 n = __atomic_load_n(&z->cmd_ctx_count, __ATOMIC_ACQUIRE);
        SCH3_ASSERT(n >= 0, UNIT);
        if (!n)
            return 0;
        if (sch3_card_frozen(d))
            return -EIO;
        u32 got = 0;
        // When the completion thread owns the ring, the poller relies on it for new entries and
        // only mops up.
        if (consumer_take(ctl)) {
            int rc = drain_ring(d, &got);
            consumer_release(ctl);
            if (rc) {
                wake_up(&ctl->sch_wq);
                return -EIO;
            }
        }
        int m = mopup(d);
        imm_accounting(d, m);
        mp_ctr_add(card_ctr(d, CARD_CTR_POLL_COMPS), got);
        // Nothing moved in this round, so the CPU is given to whoever can make progress.
        if (!got && !m)
            yield();
    }
}

int do_mopup_comp_work(struct ndm_dev *d, int budget)
{
    struct ndm_comp *c = &d->comp;
    // Also keeps the modulo operations below from dividing by zero.
    if (!c->nnodes)
        return 0;
    int done = 0;
    u32 start = c->rr, i = 0;
    for (; i < c->nnodes && done < budget; i++) {
        u32 pos = (start + i) % c->nnodes;
        struct compq_node *n = c->node[c->service[pos]];
        if (!n || !n->nq)
            continue;
        // The cycle counter picks the starting queue, which spreads concurrent drainers over the
        // node's queues.
        done += do_mopup_comp_work_on_node(d, n, budget - done, COMPQ_MOPUP, (u32)(get_cycles() % n->nq));
    }
    // The next call resumes after the last node visited. With 4 nodes, rr = 3 and a budget of 1,
    // if position 3 is empty and position 0 gives one, i ends at 2 and rr becomes 1.
    c->rr = (start + i) % c->nnodes;
    return done;
}

void sch_dfc_fn(struct ndm_zone *z, int budget)
{
    struct ndm_dev *d = z->dev;
    struct sch_state *s = d->sch;
    struct ndm_comp *c = &d->comp;
    // Counts the callers inside, so that only the last one to leave considers the wake-up at the
    // end.
    __atomic_fetch_add(s->active, 1u, __ATOMIC_ACQ_REL);
    if (hijack_submitter_for_comp) {
        u64 t = get_cycles();
        // Node 0 gets most of the work: a budget of 8 allows 32 completions here, against a single
        // one from the other nodes together.
        if (struct compq_node *n0 = c->node[0])
            do_mopup_comp_work_on_node(d, n0, 4 * budget, COMPQ_SUBMITTER, (u32)(t % n0->nq));
        for (u32 i = 0; i < c->nnodes; i++) {
            u32 pos = (u32)((t + i) % c->nnodes);
            struct compq_node *n = c->node[pos];
            // Node 0 was served above.
            if (!pos || !n || !n->nq)
                continue;
            if (do_mopup_comp_work_on_node(d, n, 1, COMPQ_SUBMITTER, (u32)(t % n->nq)))
                break;
        }
    }
    // The wake-up needs three things: no other caller inside, a request in wake_comp, and a
    // completion thread that is not running. The request is cleared before the wake-up, so a newer
    // one is kept.
    if (!__atomic_sub_fetch(s->active, 1u, __ATOMIC_ACQ_REL) && c->wake_comp.load(std::memory_order_acquire) &&
        !d->sb_ctl->compq_running.load(std::memory_order_acquire)) {
        c->wake_comp.store(0, std::memory_order_release);
        wake_up(&d->sb_ctl->compq_wq);
    }
}

int sp_ndm_get_zone_params(struct ndm_zone *z, struct ndm_zone_params *p)
{
    if (!z || !p)
        return -EINVAL;
    const struct ndm_dev *d = z->dev;
    // DU entries past the zone's last one stay zero, so their present bit reads as absent.
    memset(p, 0, sizeof(*p));
    p->zone = z;
    snprintf(p->name, sizeof(p->name), "%s", z->name);
    p->device = d->device;
    p->index = z->instance;
    p->wb_row = (u32)z->wb_row;
    // The cast makes the product 64 bits wide.
    p->size = (u64)z->num_du * z->du_size;
    p->eb_row = z->eb_row;
    p->sector_row = z->sector_row;
    p->du_size = z->du_size;
    p->cols = (u8)z->cols;
    p->wb_bytes_col = d->wb_bytes_col;
    p->eb_bytes_col = d->eb_bytes_col;
    p->caps = z->caps;
    p->num_du = z->num_du;
    p->rows_per_eb = z->rows_per_eb;
    p->dfc = sch_dfc_fn;
    for (u32 i = 0; i < z->num_du && i < SB_SCBS; i++) {
        const struct ndm_scb *du = &z->du[i];
        u16 slices = 0;
        // Each column sets the bit of its slice: slices 0 and 3 give 0x0009. The & 15 keeps the
        // shift within the 16-bit mask.
        for (u32 c = 0; c < z->cols; c++)
            slices |= (u16)(1u << (du->col[c].slice & 15));
        // In field order: present flag, write group, read queue (0 without a group), slice mask,
        // reserved byte and the constant 1.
        p->du[i] = {1, (u16)du->wg_idx, (u16)(du->wg ? du->wg->rdq : 0), slices, 0, 1};
    }
    snprintf(p->serial, sizeof(p->serial), "%s", ndm_sn(d));
    return 0;
}

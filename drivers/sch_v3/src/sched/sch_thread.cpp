/*
 * Runs a device's scheduler thread and the passes it makes. Submitters set a byte per DU and a bit
 * in a shared work word; the thread sleeps on sch_wq until there is work, an overload, a freeze or
 * a stop. sch_work_fn then clears the bits, drains the marked DUs through
 * ndm_submit_next_trylock_sch and takes over entries of overloaded completion queues.
 * sch_state_init must have run before a pass, and a frozen card parks the thread until it is told
 * to stop.
 */
#include "sched/sch_thread.h"

#include <cstring>

#include "comp/sb_comp.h"
#include "comp/sb_compq.h"
#include "kplat/mem.h"
#include "kplat/printk.h"
#include "kplat/sched.h"
#include "kplat/seq.h"
#include "kplat/time.h"
#include "sb/superbuf.h"
#include "sch3_assert.h"
#include "sch3_freeze.h"
#include "submit/sb_submit.h"

#define UNIT "ztc_sch"
#define SCH_BUDGET_US 150

namespace {

u64 budget_cycles()
{
    // Multiplying before dividing keeps the precision: at 2,400,000,000 cycles per second the
    // budget is 360,000 cycles.
    return plat_cycles_per_sec() * SCH_BUDGET_US / 1000000;
}

bool overloaded(struct ndm_dev *d)
{
    // It takes two overloaded queues to wake the thread: a mask of 0x10 is not enough, 0x11 is.
    return __builtin_popcountll(d->comp.overloaded.load(std::memory_order_acquire)) > 1;
}

void frozen_line(struct ndm_dev *d)
{
    dump_stack();
    printk("<3>%s: [%016llx:%s] CRITICAL. The card is in frozen state (detail:%d). Capture diagnostic information "
           "using ztc-diags utility. Then, replace this card.Freezing Scheduler thread for device %d\n",
           "ZTC", 0ull, "E", (int)current->pid, (int)d->card_no);
}

/* The queue behind bit b of the overloaded mask. */
bool queue_of_bit(struct ndm_comp *c, u32 b, struct compq_node **node, u32 *qi)
{
    for (u32 n = 0; n < COMPQ_NODES; n++) {
        if (!c->node[n])
            continue;
        for (u32 q = 0; q < c->node[n]->nq; q++)
            if (c->qbit[n][q] == b) {
                *node = c->node[n];
                *qi = q;
                return true;
            }
    }
    return false;
}

} // namespace

int sch_state_init(struct sch_state *s, struct ndm_dev *d)
{
    s->work.store(0, std::memory_order_relaxed);
    memset(s->pending_w, 0, sizeof(s->pending_w));
    s->rsvd = 0;
    s->comp_wake.store(0, std::memory_order_relaxed);
    s->dev = d;
    struct ndm_zone *z = d->zone;
    if (z) {
        for (struct ndm_rdq &q : z->rdq) {
            spin_lock_init(&q.lock);
            q.owner = NDM_LOCK_FREE;
            q.owner_ra = nullptr;
            q.rsvd = 0;
            INIT_LIST_HEAD(&q.list);
        }
        for (u32 i = 0; i < z->num_du; i++) {
            struct ndm_scb *du = &z->du[i];
            u32 qi = du->wg ? du->wg->rdq : 0;
            SCH3_ASSERT(qi < NDM_RDQ_ENTRIES, UNIT);
            for (u32 c = 0; c < z->cols; c++) {
                u32 sch = du->col[c].abs_sch;
                // An abs_sch of 70 sets bit 6 of word 1. DUs that share a read-queue entry merge
                // their bits in it.
                z->rdq[qi].sch_mask[sch / 64] |= 1ull << (sch % 64);
            }
        }
    }
    s->active = (u32 *)kmalloc(sizeof(u32), GFP_KERNEL);
    if (!s->active)
        return -ENOMEM;
    *s->active = 0;
    return 0;
}

void sch_state_cleanup(struct ndm_dev *d)
{
    if (!d->sch)
        return;
    kfree(d->sch->active);
    d->sch->active = nullptr;
}

int sch_do_wr_mop_up(struct ndm_dev *d)
{
    struct sch_state *s = d->sch;
    int n = 0;
    for (u32 du = 0; du < SCH_PENDING_DUS;) {
        u32 w = du / 8;
        while (w < SCH_PENDING_DUS / 8 && !__atomic_load_n(&s->pending_w[w], __ATOMIC_ACQUIRE))
            w++;
        if (w == SCH_PENDING_DUS / 8)
            break;
        // Each pending_w word covers eight pending bytes, so idle stretches cost one load per
        // word. The scan resumes at the later of du and the word's first byte: with du 13, w is 1
        // and at starts at 13, not at 8.
        u32 at = w * 8 > du ? w * 8 : du;
        for (; at < (w + 1) * 8 && !__atomic_load_n(&s->pending[at], __ATOMIC_ACQUIRE); at++) {
        }
        if (at == (w + 1) * 8) {
            du = at;
            continue;
        }
        // The mark is cleared before the drain, so one set while the drain runs survives for a
        // later pass. When another thread holds the write group, the drain sets the mark again
        // itself.
        __atomic_store_n(&s->pending[at], (u8)0, __ATOMIC_RELEASE);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // A mark at or past num_du is dropped here, because the drain would assert on such a DU.
        if (at < d->zone->num_du)
            n += ndm_submit_next_trylock_sch(d, at);
        du = at + 1;
    }
    return n;
}

void do_sch_comp_work(struct ndm_dev *d, struct ndm_comp *c, int budget)
{
    // Both loops work from this snapshot, so a queue that becomes overloaded meanwhile waits for
    // the next call. The queues share one budget, lowest bit first, and the last ones may get none
    // of it.
    u64 start = c->overloaded.load(std::memory_order_acquire);
    for (u64 m = start; m && budget > 0; m &= m - 1) {
        struct compq_node *n;
        u32 qi;
        if (queue_of_bit(c, (u32)__builtin_ctzll(m), &n, &qi))
            budget -= drain_one_compq(d, n, qi, budget, COMPQ_SCH);
    }
    for (u64 m = start; m; m &= m - 1) {
        u32 b = (u32)__builtin_ctzll(m);
        struct compq_node *n;
        u32 qi;
        if (!queue_of_bit(c, b, &n, &qi))
            continue;
        u64 enq = n->q[qi].enq.load(std::memory_order_acquire), deq = n->q[qi].deq.load(std::memory_order_acquire);
        // The bit is dropped once fewer than 4 entries wait: enq 10 and deq 7 clear it, enq 11 and
        // deq 7 keep it. deq is loaded after enq and may have passed it, so enq <= deq is tested
        // first to keep the unsigned difference from wrapping.
        if (enq <= deq || enq - deq < 4)
            c->overloaded.fetch_and(~(1ull << b), std::memory_order_acq_rel);
    }
}

int sch_work_fn(struct ndm_dev *d)
{
    struct sch_state *s = d->sch;
    struct superbuf_ctl *ctl = d->sb_ctl;
    u64 t0 = get_cycles();
    int total = 0;
    while (!sch3_card_frozen(d)) {
        int n = 0;
        if (s->work.load(std::memory_order_acquire) & SCH_WORK_PENDING) {
            // The bit is cleared before the bytes are scanned, while sch_mark_du_pending sets the
            // byte first and the bit second. A mark that comes too late for the scan therefore
            // leaves the bit set for another pass.
            s->work.fetch_and(~SCH_WORK_PENDING, std::memory_order_acq_rel);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            n = sch_do_wr_mop_up(d);
        }
        if (s->work.load(std::memory_order_acquire) & SCH_WORK_COMP) {
            s->work.fetch_and(~SCH_WORK_COMP, std::memory_order_acq_rel);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            do_sch_comp_work(d, &d->comp, SCH_COMP_BUDGET);
        } else if (is_comp_thread_overloaded(d)) {
            do_sch_comp_work(d, &d->comp, SCH_COMP_BUDGET);
        }
        if (get_cycles() - t0 >= budget_cycles()) {
            yield();
            t0 = get_cycles();
        }
        total += n;
        // n counts submitted plans alone, so a pass that did nothing but completion work ends the
        // loop too. Before returning, a requested wake-up is handed to the completion thread if
        // that is not running.
        if (!n) {
            if (s->comp_wake.load(std::memory_order_acquire) && !ctl->compq_running.load(std::memory_order_acquire)) {
                s->comp_wake.store(0, std::memory_order_release);
                wake_up(&ctl->compq_wq);
            }
            return total;
        }
    }
    return total;
}

int sch_thread(void *arg)
{
    struct ndm_dev *d = (struct ndm_dev *)arg;
    struct superbuf_ctl *ctl = d->sb_ctl;
    u64 t0 = get_cycles();
    while (!kthread_should_stop()) {
        // sch_mark_du_pending wakes the thread only while sch_running is 0. The flag is lowered
        // before the wait condition is tested, or a mark made between the two would bring no
        // wake-up.
        ctl->sch_running.store(0, std::memory_order_release);
        wait_event_interruptible(ctl->sch_wq, sch_is_work_present(d) || overloaded(d) || sch3_card_frozen(d) ||
                                                  kthread_should_stop());
        ctl->sch_running.store(1, std::memory_order_release);
        if (kthread_should_stop())
            break;
        if (!sch3_card_frozen(d))
            sch_work_fn(d);
        if (sch3_card_frozen(d)) {
            frozen_line(d);
            ctl->sch_running.store(0, std::memory_order_release);
            // The parked thread stays alive so that a later kthread_stop still finds it, and it
            // does no more work.
            while (!kthread_should_stop())
                wait_event_interruptible(ctl->sch_wq, kthread_should_stop());
            break;
        }
        if (get_cycles() - t0 >= budget_cycles()) {
            yield();
            t0 = get_cycles();
        }
    }
    ctl->sch_running.store(0, std::memory_order_release);
    return 0;
}

int start_sch_thread(struct ndm_dev *d, void *)
{
    struct superbuf_ctl *ctl = d->sb_ctl;
    ctl->sch_running.store(0, std::memory_order_relaxed);
    // The new thread may sleep on sch_wq at once, so the wait queue is set up before it starts.
    init_waitqueue_head(&ctl->sch_wq);
    struct task_struct *t = kthread_run(sch_thread, d, "sch_thread");
    if (!t || IS_ERR(t))
        return -1;
    ctl->sch_thread = t;
    return 0;
}

void stop_sch_thread(struct ndm_dev *d)
{
    struct superbuf_ctl *ctl = d->sb_ctl;
    if (!ctl || !ctl->sch_thread)
        return;
    kthread_stop(ctl->sch_thread);
    ctl->sch_thread = nullptr;
}

void dump_rd_q(struct ndm_zone *z, struct seq_file *m, u32 i)
{
    if (i >= NDM_RDQ_ENTRIES)
        return;
    // Entry 0 zeroes the accumulators that each line prints, so a dump has to begin with i 0.
    if (!i)
        z->rdq_acc[0] = z->rdq_acc[1] = 0;
    const struct ndm_rdq *q = &z->rdq[i];
    seq_printf(m, "RDQ %d %d %d %d : 0x%016lx 0x%016lx : ", (int)i, (int)q->outstanding.load(), (int)q->shown[0],
               (int)q->shown[1], (unsigned long)q->sch_mask[0], (unsigned long)q->sch_mask[1]);
    seq_printf(m, " 0x%016llx 0x%016llx : %d %d : 0x%016llx 0x%016llx\n", 0ull, 0ull, 0, 0,
               (unsigned long long)z->rdq_acc[0], (unsigned long long)z->rdq_acc[1]);
}

struct ndm_wrgrp_hold *ndm_wrgrp_state_block(struct ndm_zone *, struct superbuf *sb)
{
    // The lowest DU of the bitmap is the one recorded: bit 3 of word 1 gives DU 67. An empty
    // bitmap stops the host.
    struct superbuf_host_ctx *h = sb->hctx;
    s32 du = -1;
    for (u32 w = 0; w < 4 && du < 0; w++)
        if (h->du_bitmap[w])
            du = (s32)(w * 64 + (u32)__builtin_ctzll(h->du_bitmap[w]));
    SCH3_ASSERT(du >= 0, UNIT);
    auto *rec = (struct ndm_wrgrp_hold *)kzalloc(sizeof(struct ndm_wrgrp_hold), GFP_ATOMIC);
    // Nothing in the superbuffer has changed up to here, so a failed allocation leaves its state
    // whole.
    if (!rec)
        return nullptr;
    rec->du = (u32)du;
    rec->cols = h->scb[du].col_mask;
    memset(sb->cmd_cnt, 0, sizeof(sb->cmd_cnt));
    sb->sb_type = 0;
    // The DU and column mask are already in the record; of the context itself, just the back
    // pointer has to outlive the wipe.
    struct superbuf *back = h->sb;
    memset((void *)h, 0, sizeof(*h));
    h->sb = back;
    return rec;
}

// A null record is accepted and ignored. Otherwise the recorded columns go idle and give up their
// slots, and the record is freed, so the caller must not use it again.
void ndm_wrgrp_state_unblock(struct ndm_zone *z, struct ndm_wrgrp_hold *rec)
{
    if (!rec)
        return;
    wrgrp_state_free(z, rec->du, (u32)rec->cols);
    kfree(rec);
}

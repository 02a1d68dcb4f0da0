/*
 * Turns built superbuffers into doorbell writes, keeping the plans of a write group in order.
 * ndm_submit_sb picks a completion queue, then submits reads, SRAM clears and inline writes
 * directly and appends other plans to their write group's queue. Whoever wins the group's trylock
 * drains that queue from the head through ndm_submit until it is empty or a plan reports -EBUSY,
 * which leaves the plan at the head for a later drain. A column goes from idle to starting at a
 * DW-Start and to committing at a DW-Commit, and wrgrp_state_free makes it idle again.
 */
#include "submit/sb_submit.h"

#include <cstring>

#include "comp/sb_compq.h"
#include "gen/gen_common.h"
#include "kplat/printk.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "lib/mp_ctr3.h"
#include "ndm/ndm_svc3.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "port_v3/src/flash_codes.h"
#include "sb/sb_mgmt.h"
#include "sch3_assert.h"
#include "submit/sb_common.h"

#define UNIT "ztc_sch"

// Adds the ESR bits to the doorbells of DW-Commits and NOEWT programs.
u32 enable_esr = 1;
// When 0, a parent that is already claimed gets no split copy, and its remaining plans stay queued
// with -EBUSY.
u32 do_submit_split = 1;
// When set, split_copy no longer waits for the chain to be complete.
u32 submit_force_split = 0;

namespace {

/* ---- A write group's plan queue ---- */

std::atomic<struct list_head *> *link_next(struct list_head *l)
{
    // The queue reuses the next pointer of a plain list_head as an atomic; the cast depends on
    // both having the same size.
    static_assert(sizeof(std::atomic<struct list_head *>) == sizeof(l->next));
    return reinterpret_cast<std::atomic<struct list_head *> *>(&l->next);
}

// Many producers may push at once without a lock. The exchange fixes the order, and the store into
// the previous entry then makes l reachable. Between the two steps the chain has a gap, which the
// drainer bridges with wgq_wait_next. l's own next must be null before the exchange, as a later
// producer may link to it right after.
void wgq_push(struct ndm_wrgrp *wg, struct list_head *l)
{
    link_next(l)->store(nullptr, std::memory_order_relaxed);
    struct list_head *prev = wg->tail.exchange(l, std::memory_order_acq_rel);
    link_next(prev)->store(l, std::memory_order_release);
}

/* A producer between its tail exchange and its link store. */
struct list_head *wgq_wait_next(struct list_head *l)
{
    struct list_head *n;
    while (!(n = link_next(l)->load(std::memory_order_acquire)))
        cpu_relax();
    return n;
}

/* The head plan, the drainer's only; NULL when empty. */
struct sb_plan *wgq_peek(struct ndm_wrgrp *wg)
{
    if (wg->head == &wg->stub) {
        struct list_head *n = link_next(&wg->stub)->load(std::memory_order_acquire);
        if (!n) {
            // A null link alone does not mean empty: if the tail has left the stub, a producer is
            // in the middle of a push and its entry has to be waited for.
            if (wg->tail.load(std::memory_order_acquire) == &wg->stub)
                return nullptr;
            n = wgq_wait_next(&wg->stub);
        }
        wg->head = n;
    }
    return container_of(wg->head, struct sb_plan, link);
}

/* Takes p off the queue; it must be the head. */
void wgq_remove(struct ndm_wrgrp *wg, struct sb_plan *p)
{
    SCH3_ASSERT(wgq_peek(wg) == p, UNIT);
    struct list_head *l = &p->link;
    struct list_head *n = link_next(l)->load(std::memory_order_acquire);
    // p looks like the last entry, so the stub takes its place as the tail. The stub's link is
    // nulled first, because a producer can append behind it as soon as the exchange succeeds. If
    // the exchange fails, a producer already took l as its predecessor, and its link store must
    // land before l is given up.
    if (!n) {
        struct list_head *t = l;
        link_next(&wg->stub)->store(nullptr, std::memory_order_relaxed);
        if (wg->tail.compare_exchange_strong(t, &wg->stub, std::memory_order_acq_rel))
            n = &wg->stub;
        else
            n = wgq_wait_next(l);
    }
    wg->head = n;
    // By now no producer can still write l's link, so the plan may be reset and later queued
    // again.
    INIT_LIST_HEAD(l);
    wg->count.fetch_sub(1, std::memory_order_acq_rel);
}

void wgq_append(struct ndm_wrgrp *wg, struct sb_plan *p)
{
    // Counting before the push keeps the count from dropping below zero when a drainer removes the
    // plan at once.
    wg->count.fetch_add(1, std::memory_order_acq_rel);
    wgq_push(wg, &p->link);
}

/* ---- Locks ---- */

bool trylock_take(struct ndm_wrgrp *wg, const void *ra)
{
    // 1 means free and 0 held. A losing exchange writes 0 over 0 and so changes nothing for the
    // holder.
    if (wg->trylock.exchange(0, std::memory_order_acquire) < 1)
        return false;
    wg->owner_cpu = smp_processor_id();
    wg->owner_ra.store((uintptr_t)ra, std::memory_order_relaxed);
    return true;
}

void trylock_release(struct ndm_wrgrp *wg)
{
    // The owner record is reset while the lock is still held; done afterwards, it could overwrite
    // the next owner's entry.
    wg->owner_ra.store(NDM_LOCK_FREE, std::memory_order_relaxed);
    wg->trylock.store(1, std::memory_order_release);
}

/* ---- Records ---- */

struct ndm_scb *du_of(struct ndm_zone *z, u32 du)
{
    SCH3_ASSERT(du < z->num_du, UNIT);
    return &z->du[du];
}

// Without a chain the head is its own single member. Otherwise last_member is an index, so 3 means
// four members.
u32 members_of(const struct superbuf *head)
{
    return head->hctx->chain_len ? (u32)head->hctx->last_member + 1 : 1;
}

struct superbuf *member(struct superbuf *head, u32 i)
{
    return head->hctx->chain_len ? head->hctx->member[i] : head;
}

/* Slot numbers count from the column's base slot; the table entry comes
 * through the slot rule, which takes the zone's fixed slot as itself. */
bool slot_free(struct ndm_zone *z, struct ndm_scb *du, u32 c, u32 slot)
{
    return !gen_wrsram(z, du, c, slot)->state;
}

/* One column's slots, under the write-group lock: one, or a pair with two
 * planes. false when none is free. */
bool reserve_slots(struct ndm_zone *z, struct ndm_scb *du, u32 c, bool two)
{
    const struct ndm_scb_col *k = &du->col[c];
    // When the zone sets no slot count, the column may use what lies between its base slot and the
    // end of write SRAM.
    u32 nslots = z->wr_slots ? z->wr_slots : NDM3_WRSRAM_SLOTS - k->wr_slot;
    int found = -1;
    if (!two) {
        for (u32 cand = 0; cand < nslots && found < 0; cand++)
            if (slot_free(z, du, c, cand))
                found = (int)cand;
    } else {
        // Pairs are tried at slots 0, 2 and 4 when a low bit of pairing is set, else at 0 alone.
        // With nslots 4, the pair at 4 fails because slot 5 is out of range.
        u32 pairs = z->dev->pairing & 3 ? 3 : 1;
        for (u32 p = 0; p < pairs && found < 0; p++)
            if (2 * p + 1 < nslots && slot_free(z, du, c, 2 * p) && slot_free(z, du, c, 2 * p + 1))
                found = (int)(2 * p);
    }
    if (found < 0)
        return false;
    u32 n = two ? 2 : 1;
    for (u32 i = 0; i < n; i++)
        set_scb_col_wrsram_state(du, c, (u32)found + i, 1);
    du->colst[c].slot = (u8)found;
    du->colst[c].nslots = (u8)n;
    return true;
}

// nslots tells how many slots to give back, and zeroing it makes a second call do nothing.
void release_slots(struct ndm_scb *du, u32 c)
{
    struct ndm_scb_colst *cs = &du->colst[c];
    for (u32 i = 0; i < cs->nslots; i++)
        set_scb_col_wrsram_state(du, c, cs->slot + i, 0);
    cs->nslots = 0;
}

/* Slots of every column of mask, or none at all. */
bool reserve_mask(struct ndm_zone *z, struct ndm_scb *du, u32 mask, bool two)
{
    for (u32 m = mask; m; m &= m - 1) {
        u32 c = (u32)__builtin_ctz(m);
        if (!reserve_slots(z, du, c, two)) {
            // Columns are taken in rising order, so those below c are the ones to undo. For mask
            // 0b1101 failing at column 3, columns 0 and 2 are released.
            for (u32 r = mask & ((1u << c) - 1); r; r &= r - 1)
                release_slots(du, (u32)__builtin_ctz(r));
            return false;
        }
    }
    return true;
}

int invalid_state(struct ndm_zone *z, struct ndm_scb *du, u32 c, u32 st)
{
    printk(KERN_ERR "SN %s: CRITICAL. SCB %d, Col %d: Invalid state %d\n", ndm_sn(z->dev), du->scb_no, c, st);
    return -EINVAL;
}

/* A DU of the write group whose SCB differs: its columns must be idle too
 * before a DW-Start. */
struct ndm_scb *get_related_scb_state(struct ndm_zone *z, struct ndm_scb *du)
{
    struct ndm_scb *first = nullptr;
    u32 members = 0;
    for (u32 i = 0; i < z->num_du; i++) {
        struct ndm_scb *o = &z->du[i];
        if (o->wg != du->wg)
            continue;
        members++;
        if (!first && o->scb_no != du->scb_no)
            first = o;
    }
    // A write group with one DU is its own relative. With several, at least one has to carry a
    // different SCB number, or the host stops.
    SCH3_ASSERT(members, UNIT);
    if (members == 1)
        return du;
    SCH3_ASSERT(first, UNIT);
    return first;
}

/* A command's write-SRAM address moved to the column's slot. */
u64 rebase_word(u64 q, const struct ndm_scb *du, u32 abs_sch)
{
    s32 col = -1;
    for (u32 c = 0; c < NDM3_MAX_COLS; c++)
        if (du->col[c].abs_sch == abs_sch) {
            col = (s32)c;
            break;
        }
    /* Only a column that holds its slots can be written. */
    SCH3_ASSERT(col >= 0 && col < 8 && du->colst[col].nslots, UNIT);
    u32 slot = du->colst[col].slot;
    // Commands are built for slot 0, so a column in slot 0 needs no change.
    if (!slot)
        return q;
    // The address sits in bits 24 to 47, and slot 2 moves it up by twice SB_WRSRAM_SLOT_WORDS. The
    // shift adds to what is there, so each command must pass through here once; a second pass
    // would move it again.
    u32 sram = (u32)(q >> 24) & 0xFFFFFF;
    sram += slot * SB_WRSRAM_SLOT_WORDS;
    return (q & ~(0xFFFFFFull << 24)) | (u64)(sram & 0xFFFFFF) << 24;
}

void rebase_cmds(struct superbuf *sb, const struct ndm_scb *du, u32 first, u32 last)
{
    for (u32 i = first; i <= last; i++) {
        struct superbuf_cmd *c = &sb->cmd[i];
        u32 op = sbc_op(c);
        if (op == SB_OP_MVI_S || op == SB_OP_DMA_H_S)
            c->q1 = rebase_word(c->q1, du, sbc_abs_sch(c));
        else if (op == SB_OP_DMA_S_S) {
            // A transfer within SRAM carries two addresses, and each is moved by the slot of its
            // own column.
            c->q1 = rebase_word(c->q1, du, sbc_abs_sch(c));
            c->q2 = rebase_word(c->q2, du, sbc_dst_abs_sch(c));
        }
    }
}

/* The DU with the most flash reads; the first on ties, 0 when none. */
u32 busiest_du(const struct superbuf_host_ctx *h)
{
    u32 best = 0, n = 0;
    for (u32 i = 0; i < 96; i++)
        if (h->du_rd_cnt[i] > n) {
            n = h->du_rd_cnt[i];
            best = i;
        }
    return best;
}

/* ---- Per kind ---- */

int submit_read(struct ndm_zone *z, struct superbuf *sb)
{
    // Submits each member of a read chain on its own. The result is 0 in all cases, which
    // ndm_submit_sb asserts, since a read is not queued and could not be retried.
    struct superbuf *head = sb_head_of(sb);
    struct superbuf_host_ctx *hh = head->hctx;
    struct ndm_dev *d = z->dev;
    u32 n = members_of(head), sent = 0;
    // The whole chain is counted before the first doorbell, so that members_done cannot catch up
    // while members are still being sent.
    hh->members_submitted += n;
    for (u32 i = 0; i < n; i++) {
        struct superbuf *m = member(head, i);
        struct superbuf_host_ctx *h = m->hctx;
        m->zone = z;
        SCH3_ASSERT(h->du_bitmap[0] | h->du_bitmap[1] | h->du_bitmap[2] | h->du_bitmap[3], UNIT);
        // A member with nothing to fetch from flash gets no doorbell and hence no completion, so
        // it is counted done here.
        if (!(h->cache_res & 2) || !m->cmd_cnt[SB_CG1]) {
            hh->members_done.fetch_add(1, std::memory_order_acq_rel);
            continue;
        }
        // commit_busy is up while submit_dwcommit hands a commit to the card. Waiting for it keeps
        // this read from ringing its doorbell before that commit; the wait sleeps, so the caller
        // must be able to sleep.
        if (!h->slow_rd) {
            sb_for_each_du(h, z->num_du, [&](u32 du) {
                struct ndm_scb *s = &z->du[du];
                for (u32 cm = (u32)h->scb[du].col_mask; cm; cm &= cm - 1)
                    while (s->colst[__builtin_ctz(cm)].commit_busy.load(std::memory_order_acquire))
                        msleep(1);
            });
        }
        SCH3_ASSERT(m->cmd_cnt[SB_CG1] <= SB_CG1_MAX, UNIT);
        u32 rd = busiest_du(h);
        // The doorbell carries the CG1 count from bit 40, the CG2 count from bit 49 and the DU
        // from bit 20. Four CG1 commands, none in CG2 and DU 3 give 0x40000300000.
        u64 db = (u64)m->cmd_cnt[SB_CG1] << 40 | (u64)m->cmd_cnt[SB_CG2] << 49 | (u64)rd << 20;
        m->last_db = db;
        m->rd_du = (u8)rd;
        sb_du_rdq(z, rd)->outstanding.fetch_add(1, std::memory_order_acq_rel);
        submit_superbuf(d->sb_ctl, m, db);
        sent++;
        // The pending-read counts held DW-Commits of these columns back. They drop once the
        // doorbell is rung, under the SCB lock that submit_dwcommit holds while it tests them.
        if (h->slow_rd) {
            sb_for_each_du(h, z->num_du, [&](u32 du) {
                struct ndm_scb *s = &z->du[du];
                scb_lock(s);
                for (u32 cm = h->scb[du].wsram_mask; cm; cm &= cm - 1)
                    s->col[__builtin_ctz(cm)].wr_rd.pend_rd.fetch_sub(1, std::memory_order_acq_rel);
                scb_unlock(s);
            });
        }
    }
    // With no doorbell rung no completion will release the chain, so its resources are freed here.
    if (!sent) {
        update_schannel_stats(head, z, 0);
        free_sb_resource_without_submit(z, head);
    }
    return 0;
}

// The caller must hold the group's trylock, and plan 0 must be the queue's head, or wgq_remove
// asserts. The plan is part of the superbuffer's context, so it leaves the queue before the
// doorbell hands the superbuffer to the card.
void remove_plan0(struct ndm_zone *z, struct superbuf *sb)
{
    struct sb_plan *p = &sb->hctx->plans[0];
    wgq_remove(du_of(z, p->du)->wg, p);
}

u32 prog_code(const struct ndm_dev *d, const struct sb_col_wr *w)
{
    // Two planes select the two-plane program code, another nonzero count the single-plane one.
    SCH3_ASSERT(w->nplanes, UNIT);
    return d->flash_cmd[w->nplanes == 2 ? NAND3_FC_PROG2 : NAND3_FC_PROG1];
}

int submit_dwstart(struct ndm_zone *z, struct superbuf *sb)
{
    struct superbuf_host_ctx *h = sb->hctx;
    struct ndm_dev *d = z->dev;
    u32 dn = sb_one_du(h);
    struct ndm_scb *du = du_of(z, dn), *rel = get_related_scb_state(z, du);
    u32 mask = sb_col_mask(h, dn);
    struct ndm_wrgrp *wg = du->wg;
    bool two = h->two_plane;
    // The tests and the slot reservation share one hold of the lock. A return before the command
    // loop leaves columns, slots and queue as they were, so the plan can be retried.
    wg_lock(wg);
    // A zero free flag means that a commit or NOEWT program has claimed the group, and a new start
    // has to wait.
    if (!wg->free.load(std::memory_order_acquire)) {
        wg_unlock(wg);
        return -EBUSY;
    }
    for (u32 m = mask; m; m &= m - 1) {
        u32 c = (u32)__builtin_ctz(m);
        u32 st = du->colst[c].state.load(std::memory_order_acquire);
        int rc = 0;
        // A committing column will become idle, so it asks for a retry. Starting or started means
        // a second start on an open column, which returns -EINVAL and makes drain stop the host.
        // The related DU's column must be idle as well.
        if (st == SCB_COL_COMMITTING)
            rc = -EBUSY;
        else if (st != SCB_COL_IDLE)
            rc = invalid_state(z, du, c, st);
        else if (rel->colst[c].state.load(std::memory_order_acquire) != SCB_COL_IDLE)
            rc = -EBUSY;
        if (rc) {
            wg_unlock(wg);
            return rc;
        }
    }
    if (!reserve_mask(z, du, mask, two)) {
        wg_unlock(wg);
        return -EBUSY;
    }
    u32 slot = 0;
    for (u32 m = mask; m; m &= m - 1) {
        u32 c = (u32)__builtin_ctz(m);
        struct ndm_scb_col *k = &du->col[c];
        struct ndm_scb_colst *cs = &du->colst[c];
        struct sb_col_wr *w = &h->col_wr[c];
        u32 be = get_scb_col_be_wrsram_blk(du, c, cs->slot + w->first_plane);
        u32 lo = be | 0x40000000u | prog_code(d, w);
        gen_put_in(sb, SB_CG0, &slot, sbe_dw_start(k->abs_sch, k->channel, sb_row_word(d->row_bits, k->subchannel, w->row), lo),
                   SB_NO_HOST);
        w->slot = cs->slot;
        cs->wb_idx = w->wb_idx;
        cs->eb_idx = w->eb_idx;
        k->wr_rd.wb_idx = w->wb_idx;
        // first_eb is the block of plane 0: eb_idx 101 with first_plane 1 gives 100.
        k->wr_rd.first_eb = w->eb_idx - w->first_plane;
        k->wr_rd.slot = cs->slot;
        k->wr_rd.nplanes = w->nplanes;
        k->wr_rd.valid = 1;
        // The state is stored last with release order, so whoever sees the column starting also
        // sees its slot and block indices.
        cs->state.store(SCB_COL_STARTING, std::memory_order_release);
    }
    wg_unlock(wg);
    wbcache_setup_cacheable(z, du, sb);
    // gen_put_in moved slot on from 0, so its end value is the CG0 count that the doorbell carries
    // from bit 32.
    sb->cmd_cnt[SB_CG0] = (u16)slot;
    remove_plan0(z, sb);
    return submit_superbuf(d->sb_ctl, sb, (u64)slot << 32);
}

int submit_dwcommit(struct ndm_zone *z, struct superbuf *sb)
{
    struct superbuf_host_ctx *h = sb->hctx;
    struct ndm_dev *d = z->dev;
    u32 dn = sb_one_du(h);
    struct ndm_scb *du = du_of(z, dn);
    u32 mask = sb_col_mask(h, dn);
    struct ndm_wrgrp *wg = du->wg;
    // The SCB lock is taken before the write-group lock and released after it; code that needs
    // both must keep this order.
    scb_lock(du);
    wg_lock(wg);
    int rc = 0;
    for (u32 m = mask; m && !rc; m &= m - 1) {
        u32 c = (u32)__builtin_ctz(m);
        struct ndm_scb_colst *cs = &du->colst[c];
        // The commit must name the same write buffer and erase block that the start recorded in
        // the column.
        SCH3_ASSERT(cs->wb_idx == h->col_wr[c].wb_idx && cs->eb_idx == h->col_wr[c].eb_idx, UNIT);
        u32 st = cs->state.load(std::memory_order_acquire);
        if (st == SCB_COL_STARTING)
            rc = -EBUSY;
        else if (st == SCB_COL_STARTED) {
            // A started column may commit once no read from its write SRAM is pending and its
            // issued data writes are done. With dw_issued 3 and dw_done 2 the plan stays queued.
            if (du->col[c].wr_rd.pend_rd.load(std::memory_order_acquire) ||
                cs->dw_done.load(std::memory_order_acquire) != cs->dw_issued.load(std::memory_order_acquire))
                rc = -EBUSY;
        } else
            rc = invalid_state(z, du, c, st);
    }
    if (!rc) {
        u32 one = 1;
        // Claiming the group is the last test because it changes state. Done earlier, a busy
        // column would leave the group claimed with no commit under way.
        if (!wg->free.compare_exchange_strong(one, 0, std::memory_order_acq_rel))
            rc = -EBUSY;
    }
    if (rc) {
        wg_unlock(wg);
        scb_unlock(du);
        return rc;
    }
    for (u32 m = mask; m; m &= m - 1) {
        u32 c = (u32)__builtin_ctz(m);
        du->colst[c].state.store(SCB_COL_COMMITTING, std::memory_order_release);
        // Raised before the doorbell and dropped after it, so that submit_read waits out the
        // handover.
        du->colst[c].commit_busy.store(1, std::memory_order_release);
        struct ndm_scb_col *k = &du->col[c];
        // From here on the column no longer offers its write-SRAM copy to readers.
        k->wr_rd.valid = 0;
        k->wr_rd.nplanes = 0;
        k->wr_rd.wb_idx = SCB_COL_NONE;
    }
    wg_unlock(wg);
    scb_unlock(du);
    u64 db = (u64)sb->cmd_cnt[SB_CG0] << 32 | (enable_esr ? SB_DB_ESR_DWC : 0);
    remove_plan0(z, sb);
    rc = submit_superbuf(d->sb_ctl, sb, db);
    for (u32 m = mask; m; m &= m - 1) {
        u32 one = 1;
        // The exchange lowers the flag if it is still 1; wrgrp_state_free may have cleared it
        // already.
        du->colst[__builtin_ctz(m)].commit_busy.compare_exchange_strong(one, 0, std::memory_order_acq_rel);
    }
    return rc;
}

/* A split: a superbuffer of its own for the plans this submitter reaches
 * while the parent is with the card. */
struct superbuf *split_copy(struct ndm_zone *z, struct superbuf *parent)
{
    struct superbuf_host_ctx *ph = parent->hctx;
    u32 zero = 0;
    // split admits one copy at a time for a parent. Each failure below lowers it again, while
    // success leaves it raised.
    if (!__atomic_compare_exchange_n(&ph->split, &zero, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return nullptr;
    // Unless splitting is forced, a copy is made only once the chain is complete; until then the
    // plan stays queued for a retry.
    if (!submit_force_split && !sb_head_of(parent)->hctx->chain_complete) {
        __atomic_store_n(&ph->split, 0, __ATOMIC_RELEASE);
        return nullptr;
    }
    struct superbuf *c = nullptr;
    if (get_early_sb(z->dev->sb_ctl, 1, 1, &c, 0, 1)) {
        __atomic_store_n(&ph->split, 0, __ATOMIC_RELEASE);
        return nullptr;
    }
    struct superbuf_host_ctx *ch = c->hctx;
    memcpy(c->cmd, parent->cmd, sizeof(c->cmd));
    c->sb_type = SB_TYPE_DWWRITE;
    c->zone = z;
    ch->parent = parent;
    ch->head = nullptr;
    ch->chain_len = 0;
    ch->plan_cnt = ph->plan_cnt;
    ch->two_plane = ph->two_plane;
    ch->req_flags = ph->req_flags;
    memcpy(ch->wrdesc, ph->wrdesc, sizeof(ch->wrdesc));
    memcpy(c->cmd_cnt, parent->cmd_cnt, sizeof(c->cmd_cnt));
    memcpy(ch->du_bitmap, ph->du_bitmap, sizeof(ch->du_bitmap));
    for (u32 i = 0; i < ph->plan_cnt; i++) {
        ch->plans[i] = ph->plans[i];
        // A copied link would still point into the parent's queue, so the copy gets a fresh one,
        // and its plan names the copy as its superbuffer.
        INIT_LIST_HEAD(&ch->plans[i].link);
        ch->plans[i].sb = c;
        ch->plan_state[i] = ph->plan_state[i];
    }
    for (u32 du = 0; du < SB_SCBS; du++)
        ch->scb[du].col_mask = ph->scb[du].col_mask;
    ch->sb = c;
    return c;
}

void set_skip(struct superbuf *sb, const struct sb_plan *p, bool skip)
{
    for (u32 g = SB_CG1; g <= SB_CG2; g++) {
        // last is inclusive, and a last of 0 or below first means that the plan has no commands in
        // this group.
        if (!p->last[g] || p->last[g] < p->first[g])
            continue;
        for (u32 i = p->first[g]; i <= p->last[g]; i++) {
            // Bit 57 of q1 marks a command as skipped. It leaves the command in its place, so the
            // positions of the others hold.
            if (skip)
                sb->cmd[i].q1 |= 1ull << 57;
            else
                sb->cmd[i].q1 &= ~(1ull << 57);
        }
    }
}

u32 range(const struct sb_plan *p, u32 g)
{
    // Both ends count: first 5 and last 8 give 4 commands, and a last of 0 gives none.
    return p->last[g] >= p->first[g] && p->last[g] ? p->last[g] - p->first[g] + 1u : 0;
}

int submit_dwwrite(struct ndm_zone *z, struct sb_plan *cur)
{
    struct superbuf *parent = cur->sb;
    struct superbuf_host_ctx *ph = parent->hctx;
    struct ndm_dev *d = z->dev;
    struct superbuf *tgt = parent;
    bool inline_sub = sb_head_of(parent)->hctx->dw_inline;
    u32 zero = 0;
    // The first submitter wins the claim and sends the parent itself. Later ones send a split copy
    // with the plans still left. Both busy returns come before a plan is dequeued, so the current
    // plan stays at the head.
    if (__atomic_compare_exchange_n(&ph->claim, &zero, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        ph->parent = parent;
    } else {
        if (!do_submit_split)
            return -EBUSY;
        tgt = split_copy(z, parent);
        if (!tgt)
            return -EBUSY;
        mp_ctr_add(card_ctr(d, CARD_CTR_SPLITS), 1);
    }
    struct superbuf_host_ctx *th = tgt->hctx;
    th->taken_plans = 0;
    th->gathered_wg = 0;
    struct ndm_scb *cdu = du_of(z, cur->du);
    // An inline plan was not put on the queue, so there is nothing to remove.
    if (!inline_sub)
        wgq_remove(cdu->wg, cur);
    th->taken_plans |= 1ull << cur->rec;
    // drain already holds the current group's trylock. It therefore counts as gathered but not as
    // locked, and is not released at the end of this function.
    u64 gathered = 1ull << cdu->wg->index;
    u64 locked = 0;
    for (u32 i = 0; i < ph->plan_cnt; i++) {
        struct sb_plan *p = &ph->plans[i];
        // State 1 marks a plan that is ready and not yet taken; taking it sets 2, which keeps a
        // later split from sending it again.
        if (ph->plan_state[i] != 1 || (th->taken_plans & (1ull << i)))
            continue;
        if (inline_sub) {
            th->taken_plans |= 1ull << i;
            continue;
        }
        struct ndm_wrgrp *wg = du_of(z, p->du)->wg;
        if (!(gathered & (1ull << wg->index))) {
            // Other groups are tried and not waited for, since two submitters gathering each
            // other's groups could otherwise block for good. The plans of a contested group stay
            // queued.
            if (!trylock_take(wg, __builtin_return_address(0)))
                continue;
            gathered |= 1ull << wg->index;
            locked |= 1ull << wg->index;
        }
        struct sb_plan *q;
        // Plans leave while the head belongs to this parent. The first foreign plan ends the run,
        // so no plan overtakes one queued before it.
        while ((q = wgq_peek(wg)) && q->sb == parent && ph->plan_state[q->rec] == 1) {
            wgq_remove(wg, q);
            th->taken_plans |= 1ull << q->rec;
        }
    }
    /* The current group's later plans of this parent. */
    if (!inline_sub) {
        struct sb_plan *q;
        while ((q = wgq_peek(cdu->wg)) && q->sb == parent && ph->plan_state[q->rec] == 1) {
            wgq_remove(cdu->wg, q);
            th->taken_plans |= 1ull << q->rec;
        }
    }
    SCH3_ASSERT(th->taken_plans, UNIT);
    u32 g1 = 0, g2 = 0;
    for (u32 i = 0; i < ph->plan_cnt; i++) {
        struct sb_plan *p = &th->plans[i];
        // Skipped plans count too, because their commands keep their places. Three taken and two
        // skipped CG1 commands make g1 5.
        g1 += range(p, SB_CG1);
        g2 += range(p, SB_CG2);
        if (!(th->taken_plans & (1ull << i))) {
            set_skip(tgt, p, true);
            continue;
        }
        SCH3_ASSERT(ph->plan_state[i] == 1, UNIT);
        struct ndm_scb *du = du_of(z, p->du);
        for (u32 m = p->cols; m; m &= m - 1) {
            u32 c = (u32)__builtin_ctz(m);
            struct ndm_scb_colst *cs = &du->colst[c];
            u32 st = cs->state.load(std::memory_order_acquire);
            SCH3_ASSERT(cs->wb_idx == p->wb[c], UNIT);
            SCH3_ASSERT(st == SCB_COL_STARTING || st == SCB_COL_STARTED, UNIT);
            th->col_wr[c].slot = cs->slot;
            // Raised before the doorbell, so a commit that looks at the column sees this write as
            // outstanding.
            cs->dw_issued.fetch_add(1, std::memory_order_acq_rel);
        }
        ph->plan_state[i] = 2;
        th->plan_state[i] = 2;
        // A split copy inherits the skip bits that its parent set for plans it did not take, so
        // they are cleared for the plans taken here.
        set_skip(tgt, p, false);
        for (u32 g = SB_CG1; g <= SB_CG2; g++)
            if (range(p, g))
                rebase_cmds(tgt, du, p->first[g], p->last[g]);
        wbcache_cache_data(z, tgt, p, 0, nullptr);
    }
    ph->gathered_wg = gathered;
    u64 db = (u64)g1 << 40 | (g2 ? (u64)g2 << 49 : 0);
    tgt->zone = z;
    int rc = submit_superbuf(d->sb_ctl, tgt, db);
    // The gathered groups stay locked until the doorbell is rung, so no other drainer can send a
    // later plan of theirs first.
    for (u32 w = 0; w < 64; w++)
        if (locked & (1ull << w))
            trylock_release(&z->wg[w]);
    return rc;
}

int submit_erase_like(struct ndm_zone *z, struct superbuf *sb)
{
    struct superbuf_host_ctx *h = sb->hctx;
    // An erase checks each of its blocks, one eb_row apart, and stops the host if the write-buffer
    // cache reports one unstable.
    if (sb->sb_type == SB_TYPE_ERASE)
        for (u32 i = 0; i < h->er_count; i++) {
            u64 off = h->er_first + (u64)i * z->eb_row;
            struct gen_split s = gen_split_off(z, off);
            SCH3_ASSERT(!wbcache_check_erase_unstable(z, du_of(z, s.du), s.eb, h->skip_mask), UNIT);
        }
    remove_plan0(z, sb);
    // With no commands there will be no completion, so the resources are released here and the
    // plan counts as submitted.
    if (!sb->cmd_cnt[SB_CG1]) {
        free_sb_resource_without_submit(z, sb);
        return 0;
    }
    return submit_superbuf(z->dev->sb_ctl, sb, (u64)sb->cmd_cnt[SB_CG1] << 40);
}

int submit_noewt(struct ndm_zone *z, struct superbuf *sb)
{
    struct superbuf_host_ctx *h = sb->hctx;
    struct ndm_dev *d = z->dev;
    u32 dn = sb_one_du(h);
    struct ndm_scb *du = du_of(z, dn);
    struct ndm_wrgrp *wg = du->wg;
    u32 mask = sb_col_mask(h, dn);
    // Runs in two stages for one queued plan. The first sends the data members and leaves the plan
    // at the head, so later plans of the group wait. The second follows once the members are done
    // and sends the program commands.
    if (!h->noewt_stage) {
        wg_lock(wg);
        bool ok = reserve_mask(z, du, mask, h->two_plane);
        wg_unlock(wg);
        if (!ok)
            return -EBUSY;
        u32 n = members_of(sb);
        for (u32 i = 0; i < n; i++) {
            struct superbuf *m = member(sb, i);
            SCH3_ASSERT(m->cmd_cnt[SB_CG1] <= SB_CG1_MAX, UNIT);
            // CG1 commands occupy an inclusive range, so a count of 3 covers SB_CG1_FIRST to
            // SB_CG1_FIRST + 2.
            if (m->cmd_cnt[SB_CG1])
                rebase_cmds(m, du, SB_CG1_FIRST, SB_CG1_FIRST + m->cmd_cnt[SB_CG1] - 1u);
        }
        h->noewt = 0;
        // The stage and the member count are set before the first doorbell. A retry then goes to
        // the second stage and does not reserve slots or move addresses twice.
        h->noewt_stage = 1;
        wbcache_setup_cacheable(z, du, sb);
        h->members_submitted += n;
        for (u32 i = 0; i < n; i++) {
            struct superbuf *m = member(sb, i);
            wbcache_cache_data(z, m, &m->hctx->scb[dn], 0, nullptr);
            m->zone = z;
            submit_superbuf(d->sb_ctl, m, (u64)m->cmd_cnt[SB_CG1] << 40);
        }
        return 0;
    }
    // With 4 members submitted and 3 done the plan stays at the head and the drain stops.
    if (h->members_done.load(std::memory_order_acquire) < h->members_submitted)
        return -EBUSY;
    u32 one = 1;
    if (!wg->free.compare_exchange_strong(one, 0, std::memory_order_acq_rel))
        return -EBUSY;
    SCH3_ASSERT(h->noewt_be, UNIT);
    u32 slot = superbuf_cnt_reg_cmd_starting_offset[SB_CG2];
    for (u32 m = mask; m; m &= m - 1) {
        u32 c = (u32)__builtin_ctz(m);
        struct ndm_scb_col *k = &du->col[c];
        struct sb_col_wr *w = &h->col_wr[c];
        u32 be = get_scb_col_be_wrsram_blk(du, c, du->colst[c].slot + w->first_plane);
        gen_put_in(sb, SB_CG2, &slot,
                   sbe_noewt_prog(k->abs_sch, k->channel, d->wr_credit, sb_row_word(d->row_bits, k->subchannel, w->row),
                                  be | prog_code(d, w)),
                   SB_NO_HOST);
        w->slot = du->colst[c].slot;
    }
    // slot started at CG2's first index, so the difference is the number of commands. CG1 is
    // zeroed because its data was already sent in the first stage.
    sb->cmd_cnt[SB_CG2] = (u16)(slot - superbuf_cnt_reg_cmd_starting_offset[SB_CG2]);
    sb->cmd_cnt[SB_CG1] = 0;
    h->noewt_be = 0;
    h->noewt = 1;
    remove_plan0(z, sb);
    return submit_superbuf(d->sb_ctl, sb, (u64)sb->cmd_cnt[SB_CG2] << 49 | (enable_esr ? SB_DB_ESR_NOEWT : 0));
}

int drain(struct ndm_zone *z, u32 dn, bool sch, const void *ra)
{
    struct ndm_dev *d = z->dev;
    struct ndm_scb *du = du_of(z, dn);
    struct ndm_wrgrp *wg = du->wg;
    bool from_compq = d->sb_ctl && current == d->sb_ctl->compq_thread;
    // When another thread holds the group, the DU is marked for the scheduler. This also covers a
    // plan appended after the holder last looked at the queue but before it released the lock,
    // which would otherwise stay behind.
    if (!trylock_take(wg, ra)) {
        sch_mark_du_pending(d, dn, !sch);
        mp_ctr_add(card_ctr(d, sch ? CARD_CTR_WG_BUSY_SCH : from_compq ? CARD_CTR_WG_BUSY_COMPQ : CARD_CTR_WG_BUSY), 1);
        return 0;
    }
    int n = 0;
    bool ask = false;
    struct sb_plan *p;
    while ((p = wgq_peek(wg))) {
        int rc = ndm_submit(z, p);
        // -EINVAL means broken column state, which a retry cannot cure. Another nonzero result
        // ends the drain with the plan still at the head.
        SCH3_ASSERT(rc != -EINVAL, UNIT);
        if (rc) {
            // The flag is read while the lock is held, as another drainer could submit the plan
            // once it is released.
            ask = sb_head_of(p->sb)->hctx->req_flags & NDM_RQ_SCH_ON_BLOCK;
            break;
        }
        n++;
    }
    trylock_release(wg);
    if (ask && !sch)
        sch_mark_du_pending(d, dn, 1);
    mp_ctr_add(card_ctr(d, sch ? CARD_CTR_SUBMITTED_SCH : CARD_CTR_SUBMITTED), (u64)n);
    return n;
}

} // namespace

void ndm_wrgrp_init(struct ndm_wrgrp *wg, u32 index, u32 rdq)
{
    // A null stub link with head and tail both on the stub is the empty queue that wgq_peek looks
    // for.
    link_next(&wg->stub)->store(nullptr, std::memory_order_relaxed);
    wg->tail.store(&wg->stub, std::memory_order_relaxed);
    wg->head = &wg->stub;
    wg->count.store(0, std::memory_order_relaxed);
    wg->trylock.store(1, std::memory_order_relaxed);
    wg->owner_cpu = 0;
    wg->owner_ra.store(NDM_LOCK_FREE, std::memory_order_relaxed);
    spin_lock_init(&wg->lock);
    wg->lock_caller = (const void *)(uintptr_t)NDM_LOCK_FREE;
    wg->free.store(1, std::memory_order_release);
    wg->rdq = rdq;
    wg->index = index;
}

void ndm_scb_colst_init(struct ndm_scb *du)
{
    for (struct ndm_scb_colst &cs : du->colst) {
        cs.slot = 0xFF;
        // nslots 0 says that the column holds no slots; slot has no meaning until reserve_slots
        // sets both.
        cs.nslots = 0;
        cs.state.store(SCB_COL_IDLE, std::memory_order_relaxed);
        cs.dw_issued.store(0, std::memory_order_relaxed);
        cs.dw_done.store(0, std::memory_order_relaxed);
        cs.wb_idx = SCB_COL_NONE;
        cs.eb_idx = 0;
        cs.commit_busy.store(0, std::memory_order_relaxed);
    }
}

u32 ndm_wrgrp_queued(const struct ndm_wrgrp *wg)
{
    // The count can include a plan whose push has not finished, so nonzero does not promise that
    // the drainer can reach it yet.
    return wg->count.load(std::memory_order_acquire);
}

void sch_mark_du_pending(struct ndm_dev *d, u32 du, int wake)
{
    struct sch_state *s = d->sch;
    if (!s)
        return;
    SCH3_ASSERT(du < SCH_PENDING_DUS, UNIT);
    // The byte is set before the work bit, because sch_work_fn clears the bit before it scans the
    // bytes. In the other order a pass could consume the bit, miss the byte and leave the DU
    // unserved.
    __atomic_exchange_n(&s->pending[du], (u8)1, __ATOMIC_ACQ_REL);
    s->work.fetch_or(SCH_WORK_PENDING, std::memory_order_acq_rel);
    // A running scheduler will test the work word again before it sleeps, so it needs no wake-up.
    if (wake && !d->sb_ctl->sch_running.load(std::memory_order_acquire))
        wake_up(&d->sb_ctl->sch_wq);
}

int submit_superbuf(struct superbuf_ctl *ctl, struct superbuf *sb, u64 db)
{
    // Number 1023 shifted left by 4 is 0x3FF0, which still fits the low 16 bits of the doorbell.
    if (sb->sb_no > 1023)
        return -EINVAL;
    struct ndm_dev *d = sb->zone ? sb->zone->dev : nullptr;
    if ((sb->sb_state & 7) != SB_STATE_TAKEN) {
        printk(KERN_CRIT "SN %s: CRITICAL. SUBMIT superbuf %p in invalid state %x \n", d ? ndm_sn(d) : "",
               (void *)sb, sb->sb_state);
        SCH3_ASSERT(0, "sb_mgmt");
    }
    // The submitted state and the pending bit are both set before the doorbell, because the card
    // may complete the superbuffer as soon as it is rung.
    __atomic_fetch_or(&sb->sb_state, SB_STATE_SUBMITTED, __ATOMIC_SEQ_CST);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    add_sbuf_to_sb_log(d, sb);
    __atomic_fetch_or(&ctl->pending[sb->sb_no / 64], 1ull << (sb->sb_no % 64), __ATOMIC_ACQ_REL);
    // The number goes in from bit 4 and is merged with the low flag bits the caller passed:
    // superbuffer 5 adds 0x50. The group counts above stay as they are.
    db = (db & ~0xFFFFull) | (((u64)sb->sb_no << 4) | (db & 0xFFFF));
    SCH3_ASSERT(d, "sb_mgmt");
    dbh_write_pelorn_db(d->port, 0, db);
    ctl->outstanding.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

int ndm_submit(struct ndm_zone *z, struct sb_plan *p)
{
    struct superbuf *sb = p->sb;
    // Returns 0 when the work went out, or a negative code with the plan left where it was.
    // DW-Writes act on the single plan p, as their plans may sit in several groups; the other
    // kinds submit the whole superbuffer.
    switch (sb->sb_type) {
    case SB_TYPE_READ:
        return submit_read(z, sb);
    case SB_TYPE_DWSTART:
        return submit_dwstart(z, sb);
    case SB_TYPE_DWCOMMIT:
        return submit_dwcommit(z, sb);
    case SB_TYPE_DWWRITE:
        return submit_dwwrite(z, p);
    case SB_TYPE_ERASE:
    case SB_TYPE_ALT_SET:
    case SB_TYPE_ALT_SCAN:
        return submit_erase_like(z, sb);
    case SB_TYPE_NOEWT:
        return submit_noewt(z, sb);
    case SB_TYPE_SRAM_CLEAR:
        SCH3_ASSERT(sb->cmd_cnt[SB_CG1] <= SB_CG1_MAX, UNIT);
        return submit_superbuf(z->dev->sb_ctl, sb, (u64)sb->cmd_cnt[SB_CG1] << 40);
    default:
        return 0;
    }
}

int ndm_submit_next_trylock(struct ndm_zone *z, u32 du)
{
    // The return address is taken here and not inside drain, so the group's owner record names the
    // outside caller.
    return drain(z, du, false, __builtin_return_address(0));
}

int ndm_submit_next_trylock_sch(struct ndm_dev *d, u32 du)
{
    return drain(d->zone, du, true, __builtin_return_address(0));
}

int ndm_submit_sb(struct superbuf *head, struct ndm_zone *z, u32 flags)
{
    struct superbuf_host_ctx *hh = head->hctx;
    struct ndm_dev *d = z->dev;
    /* A build the write builders refused would program what no read finds. */
    if (hh->refused)
        return -EINVAL;
    hh->submit_flags = flags;
    head->zone = z;
    /* Every member names its zone: the error side reads it. */
    for (u32 i = 0, n = members_of(head); i < n; i++)
        member(head, i)->zone = z;
    struct ndm_comp *c = &d->comp;
    if (flags & SB_SUBMIT_IMMEDIATE) {
        c->imm_wait.fetch_add(1, std::memory_order_acq_rel);
        mp_ctr_add(card_ctr(d, CARD_CTR_IMM_SUBMITS), 1);
        wake_up(&d->sb_ctl->compq_wq);
    }
    u32 ni = 0;
    // Node 0 serves when it exists; otherwise the nodes of the service list take turns. Queues
    // within a node rotate too: a counter of 7 with 4 queues gives queue 3.
    if (!c->node[0]) {
        SCH3_ASSERT(c->nnodes, UNIT);
        u32 r = __atomic_fetch_add(&c->rr_submit, 1u, __ATOMIC_RELAXED);
        ni = c->service[r % c->nnodes];
    }
    struct compq_node *node = c->node[ni];
    SCH3_ASSERT(node && node->nq, UNIT);
    // The queue is recorded before the submission below, since a completion may follow at once.
    hh->comp_node = (u8)ni;
    hh->comp_q = (u8)(__atomic_fetch_add(&node->rr_submit, 1u, __ATOMIC_RELAXED) % node->nq);
    struct sb_plan *p0 = &hh->plans[0];
    if (!p0->sb)
        p0->sb = head;
    if (!hh->plan_cnt)
        p0->du = hh->du_no;
    switch (head->sb_type) {
    case SB_TYPE_READ:
        // Reads bypass the queue, so there is no later drain to retry them, and a failure stops
        // the host.
        SCH3_ASSERT(ndm_submit(z, p0) == 0, UNIT);
        /* A read from write SRAM held back the DW-Commits of its DUs. */
        sb_for_each_du(hh, z->num_du, [&](u32 du) { ndm_submit_next_trylock(z, du); });
        return 0;
    case SB_TYPE_SRAM_CLEAR:
        SCH3_ASSERT(ndm_submit(z, p0) == 0, UNIT);
        ndm_submit_next_trylock(z, p0->du < z->num_du ? p0->du : 0);
        return 0;
    case SB_TYPE_DWWRITE: {
        SCH3_ASSERT(!hh->head || hh->head == head, "ndm_submit_dw");
        bool inl = z->meta_slot_en && (hh->req_flags & NDM_RQ_DW_INLINE);
        hh->dw_inline = inl;
        u32 n = members_of(head);
        // next_submit and next_plan remember how far earlier calls got, so a chain submitted in
        // parts goes on with its new plans.
        for (u32 i = hh->next_submit; i < n; i++) {
            hh->next_submit = (u8)i;
            struct superbuf *m = member(head, i);
            struct superbuf_host_ctx *mh = m->hctx;
            m->zone = z;
            for (u32 k = mh->next_plan; k < mh->plan_cnt; k++) {
                // A plan may already have been gathered into an earlier submission of this loop,
                // in which case its state is no longer 1.
                if (mh->plan_state[k] != 1)
                    continue;
                struct sb_plan *p = &mh->plans[k];
                mh->plans_submitted++;
                hh->head_plans_submitted++;
                mh->next_plan = (u8)(k + 1);
                SCH3_ASSERT(p->du < z->num_du, UNIT);
                // The chain is declared complete before its last plan goes out, because split_copy
                // refuses to split an incomplete chain.
                if (i == n - 1 && k == mh->plan_cnt - 1u && (flags & SB_SUBMIT_LAST))
                    hh->chain_complete = 1;
                if (inl)
                    SCH3_ASSERT(ndm_submit(z, p) == 0, UNIT);
                else
                    wgq_append(z->du[p->du].wg, p);
                ndm_submit_next_trylock(z, p->du);
            }
        }
        // The loop misses the flag when the last plan was already taken and so skipped, or when a
        // call adds no new plan; this sets it in those cases.
        if ((flags & SB_SUBMIT_LAST) && hh->next_submit + 1u >= n)
            hh->chain_complete = 1;
        return 0;
    }
    default:
        SCH3_ASSERT(p0->du < z->num_du, UNIT);
        wgq_append(z->du[p0->du].wg, p0);
        ndm_submit_next_trylock(z, p0->du);
        return 0;
    }
}

void wrgrp_state_free(struct ndm_zone *z, u32 dn, u32 mask)
{
    SCH3_ASSERT(mask, UNIT);
    struct ndm_scb *du = du_of(z, dn);
    struct ndm_wrgrp *wg = du->wg;
    // The write-group lock hides the steps in between from submit_dwstart and submit_dwcommit. The
    // group's free flag is not touched here.
    wg_lock(wg);
    for (u32 m = mask; m; m &= m - 1) {
        u32 c = (u32)__builtin_ctz(m);
        struct ndm_scb_colst *cs = &du->colst[c];
        cs->state.store(SCB_COL_IDLE, std::memory_order_release);
        cs->wb_idx = SCB_COL_NONE;
        cs->commit_busy.store(0, std::memory_order_release);
        // The slots are released before nslots is zeroed, since nslots says how many there are.
        for (u32 i = 0; i < cs->nslots; i++)
            set_scb_col_wrsram_state(du, c, cs->slot + i, 0);
        cs->dw_issued.store(0, std::memory_order_release);
        cs->nslots = 0;
        cs->dw_done.store(0, std::memory_order_release);
    }
    wg_unlock(wg);
}

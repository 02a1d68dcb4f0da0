/* The scheduler worker: issues what submitters and completion processing
 * left queued because an MSCB's issue lock was taken or the card refused
 * it, commits ops left uncommitted in a controller's ring, and helps
 * completion when its queues are overloaded. It runs only on an event. */
#include <atomic>
#include <bit>

#include "sch/comp/comp.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/atomic.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "port/src/module/port_api.h"
#include "sch/issue/sch_entry.h"

// Each pass takes its event byte, walks a map with one pending byte per MSCB or write group, and
// for each marked entry tries the lock, clears the byte and drains the queues. The order matters:
// the event is cleared before the map is scanned, and a pending byte before its queue is drained,
// so work added meanwhile is marked again instead of lost. An entry whose lock is taken keeps its
// byte and raises the event again. sch_work_fn repeats the passes until a whole round reports no
// work.
#define SCH_COMP_BUDGET 32

/* Index of the lowest non-zero byte at or after `from`, or -1. */
static s64 next_pending(u64 *map, u32 words, u32 limit, u32 from)
{
    for (u32 w = from / 8; w < words; w++) {
        u64 v = std::atomic_ref<u64>(map[w]).load(std::memory_order_acquire);
        // Only the first word is masked: with from = 11 the scan starts in word 1 and the shift by
        // 24 bits drops bytes 8 to 10.
        if (w == from / 8 && from % 8)
            v &= ~0ull << (8 * (from % 8));
        if (!v)
            continue;
        // With w = 1 and v = 0x10000 there are 16 trailing zero bits, so byte 2 of the word and
        // index 10.
        u32 idx = w * 8 + (u32)std::countr_zero(v) / 8;
        // The last word may have bytes past the last entry; indexes only rise, so none below the
        // limit can follow.
        return idx < limit ? (s64)idx : -1;
    }
    return -1;
}

/* Takes an event byte for this pass; the fence makes a pending byte set
 * after the clear raise the event again. */
static bool take_event(struct sch_dev_state *sds, u32 ev)
{
    // Loading first spares an idle event the store and the full fence.
    if (!std::atomic_ref<u8>(sds->ev.b[ev]).load(std::memory_order_acquire))
        return false;
    std::atomic_ref<u8>(sds->ev.b[ev]).store(0, std::memory_order_relaxed);
    smp_mb();
    return true;
}

static void raise_event(struct sch_dev_state *sds, u32 ev)
{
    std::atomic_ref<u8>(sds->ev.b[ev]).store(1, std::memory_order_release);
}

// The clear has to be visible before the queue is read, and a release store would not order it
// against later loads.
static void clear_pend_fenced(u64 *map, u32 idx)
{
    std::atomic_ref<u8>(*sch_pend_byte(map, idx)).store(0, std::memory_order_relaxed);
    smp_mb();
}

// Returns the MSCBs drained; those with a taken lock are not counted, so they alone do not keep
// the worker looping.
static int reads_pass(struct sch_dev_state *sds)
{
    int work = 0;
    if (!take_event(sds, SCH_EV_MSCB_ISSUE))
        return 0;
    for (s64 i = next_pending(sds->mscb_rd_pend, sds->mscb_pend_words, sds->num_mscbs, 0); i >= 0;
         i = next_pending(sds->mscb_rd_pend, sds->mscb_pend_words, sds->num_mscbs, (u32)i + 1)) {
        struct mscb_sch *ic = sds->mscbs[i];
        // The byte of an empty slot is dropped, or every later scan would stop at it again.
        if (!ic) {
            clear_pend_fenced(sds->mscb_rd_pend, (u32)i);
            continue;
        }
        if (!mscb_issue_trylock(ic)) {
            raise_event(sds, SCH_EV_MSCB_ISSUE);
            continue;
        }
        // Cleared only once the lock is held: had the trylock failed after a clear, the mark would
        // be gone.
        clear_pend_fenced(sds->mscb_rd_pend, (u32)i);
        drain_nonrd_beq(ic);
        struct rdq_drain_res res;
        drain_rdq(ic, &res);
        // Erases are looked at only when the read drain ended with no error, no deadline, nothing
        // blocked and no head left.
        if (!res.deadline && !res.rc && !res.rdq_blocked && !res.urdq_blocked && !res.rdq_head)
            er_unblock_check(ic, 0);
        mscb_issue_unlock(ic);
        work++;
        // The drain ran out of time and its byte is already cleared, so it is set again, before
        // the event that leads a pass to it. The yield comes after the unlock, so the issue lock
        // is not held across it.
        if (res.deadline) {
            std::atomic_ref<u8>(*sch_pend_byte(sds->mscb_rd_pend, (u32)i)).store(1, std::memory_order_release);
            raise_event(sds, SCH_EV_MSCB_ISSUE);
            sds->sch_yields_after_rdq++;
            yield();
        }
    }
    return work;
}

static int erases_pass(struct sch_dev_state *sds)
{
    int work = 0;
    if (!take_event(sds, SCH_EV_MSCB_ERASE))
        return 0;
    for (s64 i = next_pending(sds->mscb_er_pend, sds->mscb_pend_words, sds->num_mscbs, 0); i >= 0;
         i = next_pending(sds->mscb_er_pend, sds->mscb_pend_words, sds->num_mscbs, (u32)i + 1)) {
        struct mscb_sch *ic = sds->mscbs[i];
        if (!ic) {
            clear_pend_fenced(sds->mscb_er_pend, (u32)i);
            continue;
        }
        if (!mscb_issue_trylock(ic)) {
            raise_event(sds, SCH_EV_MSCB_ERASE);
            continue;
        }
        clear_pend_fenced(sds->mscb_er_pend, (u32)i);
        sch_drain_erq(ic);
        mscb_issue_unlock(ic);
        work++;
    }
    return work;
}

static int writes_pass(struct sch_dev_state *sds)
{
    int work = 0;
    if (!take_event(sds, SCH_EV_WRGRP_ISSUE))
        return 0;
    u32 n = sds->num_wrgrps;
    for (s64 i = next_pending(sds->wrgrp_pend, sds->wrgrp_pend_words, n, 0); i >= 0;
         i = next_pending(sds->wrgrp_pend, sds->wrgrp_pend_words, n, (u32)i + 1)) {
        struct wrgrp *wg = sds->wrgrps[i];
        if (!wg) {
            clear_pend_fenced(sds->wrgrp_pend, (u32)i);
            continue;
        }
        /* The holder drains it, or leaves the byte set for the next pass. */
        if (!wrgrp_drain_trylock(wg)) {
            raise_event(sds, SCH_EV_WRGRP_ISSUE);
            continue;
        }
        work++;
        clear_pend_fenced(sds->wrgrp_pend, (u32)i);
        drain_wrq(wg);
        wrgrp_drain_unlock(wg);
    }
    return work;
}

// Returns 1 whenever the event was taken, which gives the worker another round; a controller
// answering non-zero raises the event for it.
static int force_issue_pass(struct sch_dev_state *sds)
{
    if (!take_event(sds, SCH_EV_FORCE_ISSUE))
        return 0;
    const struct nemi_nand_params *prm = sds->dev->params;
    for (u32 c = 0; c < sds->num_ctrls; c++) {
        struct nand_fc *fc = prm->controllers[c].ctrl;
        if (fc && sch_entry_calls.force_issue(fc))
            raise_event(sds, SCH_EV_FORCE_ISSUE);
    }
    return 1;
}

static void comp_help(struct sch_dev_state *sds)
{
    // A map of 0b0101 has two overloaded queues and gets help without an event; 0b0100 has one and
    // waits for the event.
    if (take_event(sds, SCH_EV_COMP_WORK) || std::popcount(sds->comp.overloaded_map.load()) > 1)
        sch_entry_calls.sch_comp_work(&sds->comp, SCH_COMP_BUDGET);
}

int sch_work_fn(void *arg, long timeout)
{
    (void)timeout;
    struct sch_dev_state *sds = (struct sch_dev_state *)arg;
    struct ndm_dev *dev = sds->dev;
    u64 slice = sch_drain_cycles();
    u64 end = get_cycles() + slice;
    int total = 0;

    for (;;) {
        if (ndm_dev_frozen(dev)) {
            __atomic_store_n(&dev->frozen, 1, __ATOMIC_RELEASE);
            pxmdebug_freeze(dev->ctrl, 0, "Freezing Scheduler thread for device\t%d", (int)dev->card_no);
        }
        int work = reads_pass(sds);
        work += erases_pass(sds);
        work += writes_pass(sds);
        work += force_issue_pass(sds);
        comp_help(sds);
        // The signed difference survives a wrap of the counter: with end = 5 and now = 2^64 - 3 it
        // is -8, not yet expired.
        if ((s64)(get_cycles() - end) >= 0) {
            yield();
            end = get_cycles() + slice;
        }
        total += work;
        if (!work)
            return total;
    }
}

/* One GC pass: cycles of one victim set each, the next set chosen and its
 * reverse map read while the current one moves, and the user-write rate
 * set on the REG limiter every cycle. Sector-mapped blocks (usb) move in
 * the same cycles, through their own slots; an idle pass runs without
 * credit waits on fewer slots. Runs on the GC thread only. */
#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/src/gc/gc_gather.h"
#include "ftl/src/gc/gc_idle.h"
#include "ftl/src/gc/gc_move.h"
#include "ftl/src/gc/gc_pass.h"
#include "ftl/src/gc/gc_usb.h"
#include "ftl/src/gc/gc_victim.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "ftl/src/seg/btu_segh.h"
#include "kplat/sched.h"
#include "kplat/time.h"

#define GC_YIELD_US 150
/* Kinds of a set's scheduling loop. */
#define K_REG (1u << GC_KIND_REG)
#define K_USB (1u << GC_KIND_USB)
#define K_BOTH (K_REG | K_USB)

static void sample_user(struct gc_state *g, u64 *wr)
{
    u64 rd = 0, w = 0;
    if (g->bdev)
        bdev_get_usr_stats(g->bdev, &rd, &w);
    g->gc_last_usr_read_bytes = (s64)rd;
    g->gc_last_usr_write_bytes = (s64)w;
    if (wr)
        *wr = w;
}

static void reg_off(struct gc_state *g)
{
    g->gc_request.fetch_and(~GC_RQ_REGULAR);
    turn_off_rate_limit(g->reg_rl_id);
}

static bool stopping() { return kthread_should_stop(); }

/* Waits until user writes have drained a limiter to its producer level,
 * or until waiting makes no sense any more: the kinds taken (bit 0 REG,
 * bit 1 USB). */
static u32 credit_wait(struct gc_state *g)
{
    for (;;) {
        if (!g->gc_user_io.load())
            return K_BOTH;
        u32 flags = 0;
        const long r = rate_limit_producer_wait(g->reg_rl_id, g->usb_rl_id, g->gc_thread, &flags);
        if (r == 0 && (g->gc_request.load() & (GC_RQ_USB_FORCED | GC_RQ_SOS)))
            g->gc_user_io = 0;
        if (r == 0 && (g->dev->dyn_feature_word & 1 || idle_gc_enable))
            g->gc_user_io = 0;
        if (gc_usb_due(g))
            scan_for_free_usb_segments(g->dev);
        if (!g->gc_user_io.load())
            return K_BOTH;
        if (flags & K_BOTH)
            return flags & K_BOTH;
    }
}

static u32 slot_first(struct gc_state *g, u32 kind, u32 slot) { return (kind * g->pools + slot) * g->max_units; }

/* Slot s holds read data waiting for its write: claimed for the write. The
 * bitmap's word is shared with slots whose reads complete meanwhile, so
 * the bit is set atomically. */
static bool take_read_done(struct gc_iostate *io, u32 s)
{
    const unsigned long m = 1ul << (s % 64);
    if (!(__atomic_load_n(&io->busy[s / 64], __ATOMIC_ACQUIRE) & m))
        return false;
    return !(__atomic_fetch_or(&io->wwait[s / 64], m, __ATOMIC_ACQ_REL) & m);
}

/* The write of one slot whose read has finished. A failed write leaves the
 * slot's units at their sources (the release gives the write-in-flight
 * count back); any failure but -EAGAIN ends the pass in *last. */
static void write_one_read_slot(struct gc_state *g, u32 kind, int *last)
{
    struct btu_device *dev = g->dev;
    struct gc_iostate *io = &g->io[kind];
    io->rdone.fetch_sub(1);
    u32 slot = g->pools;
    for (u32 s = 0; s < g->pools; s++)
        if (take_read_done(io, s)) {
            slot = s;
            break;
        }
    PXM_ASSERT(slot < g->pools);
    io->write_fired.fetch_add(1);
    const u32 first = slot_first(g, kind, slot);
    const int rc = gc_submit_write(dev, slot, first, kind);
    if (rc) {
        gc_relocate_done(dev, kind, g->max_units, slot, first, 0, rc, 0);
        if (rc != -EAGAIN)
            *last = rc;
    }
}

/* A read-done slot that will not be written: its units stay where they
 * are (a usb slot's map sectors go back to the map). */
static void drop_read_slot(struct gc_state *g, u32 kind)
{
    struct gc_iostate *io = &g->io[kind];
    io->rdone.fetch_sub(1);
    for (u32 s = 0; s < g->pools; s++)
        if (take_read_done(io, s)) {
            io->write_fired.fetch_add(1);
            gc_relocate_done(g->dev, kind, g->max_units, s, slot_first(g, kind, s), 0, -ECANCELED, 0);
            return;
        }
    PXM_ASSERT(!"no read-done slot");
}

static void wait_kinds(struct gc_state *g, u32 kinds)
{
    for (u32 k = GC_KIND_REG; k <= GC_KIND_USB; k++)
        if (kinds & (1u << k))
            wait_for_all_ios(g->dev, k);
}

static void usb_off(struct gc_state *g)
{
    g->gc_request.fetch_and(~GC_RQ_USB);
    turn_off_rate_limit(g->usb_rl_id);
}

/* Gathers and reads one slot of kind; false when the kind has nothing more
 * for this set (it leaves *reading). */
static bool read_one_slot(struct gc_state *g, u32 si, u32 kind, u32 *reading, u32 K)
{
    struct btu_device *dev = g->dev;
    struct gc_iostate *io = &g->io[kind];
    io->free_slots.fetch_sub(1);
    const u32 slot = gc_take_bit(io->busy, g->pools);
    PXM_ASSERT(slot < g->pools);
    const u32 first = slot_first(g, kind, slot);
    int n;
    if (kind == GC_KIND_REG) {
        n = select_regular_src_blocks(dev, si, slot, first, GC_KIND_REG, g->set[si].drop_flags);
    } else if (g->gc_read_error.load() && kthread_should_stop()) {
        n = -2;
    } else if (!(K & K_REG) && (g->gc_request.load() & GC_RQ_REGULAR) && !kthread_should_stop()) {
        /* Regular GC was asked for: give the next cycle to it. */
        n = -EAGAIN;
    } else {
        const bool all = (g->gc_request.load() & GC_RQ_USB_FORCED) || gc_usb_due(g);
        n = gc_usb_gather(g, slot, first, all);
        if (n == -2)
            usb_off(g);
    }
    if (n > 0) {
        PXM_ASSERT((u32)n <= g->max_units);
        io->read_fired.fetch_add(1);
        const int rc = gc_submit_read(dev, first, slot, (u32)n, kind);
        PXM_ASSERT(!rc);
        return true;
    }
    PXM_ASSERT(n == -2 || (n == -EAGAIN && kind == GC_KIND_USB));
    gc_clear_bit(io->busy, slot);
    io->free_slots.fetch_add(1);
    wait_for_all_ios(dev, kind);
    *reading &= ~(1u << kind);
    if (kind == GC_KIND_REG && (*reading & K_USB)) {
        wait_for_all_ios(dev, GC_KIND_USB);
        *reading &= ~K_USB;
    }
    return false;
}

static u32 with_free_slot(struct gc_state *g, u32 kinds)
{
    u32 r = 0;
    for (u32 k = GC_KIND_REG; k <= GC_KIND_USB; k++)
        if ((kinds & (1u << k)) && g->io[k].free_slots.load() > 0)
            r |= 1u << k;
    return r;
}

static bool any_rdone(struct gc_state *g)
{
    return g->io[GC_KIND_REG].rdone.load() > 0 || g->io[GC_KIND_USB].rdone.load() > 0;
}

/* Moves set si with kinds K: 0 or the last write's error. */
static int move_set(struct gc_state *g, u32 si, u32 K)
{
    struct btu_device *dev = g->dev;
    struct gc_iostate *rio = &g->io[GC_KIND_REG], *uio = &g->io[GC_KIND_USB];
    if (K & K_REG) {
        setup_iostate_for_start(dev, GC_KIND_REG);
        for (u32 s = 0; s < g->pools; s++)
            gc_drop_carried(g, GC_KIND_REG, s);
    }
    if (K & K_USB)
        setup_iostate_for_start(dev, GC_KIND_USB);
    g->gc_read_error = 0;
    bool idle = g->gc_mode.load() == GC_MODE_IDLE;
    if (idle && (K & K_REG)) {
        turn_off_rate_limit(g->reg_rl_id);
        rio->free_slots = g->num_io_slots_idle_gc;
    }
    u64 deadline = get_cycles() + (u64)GC_YIELD_US * (plat_cycles_per_sec() / 1000000);
    u32 reading = K, joined = K;
    int last = 0;
    for (u32 iter = 1;; iter++) {
        u32 served = reading;
        if (reading && !g->gc_rate_clamped && !(g->gc_request.load() & GC_RQ_SOS) && !idle) {
            const u32 taken = credit_wait(g) & reading;
            served = taken ? taken : reading;
        }
        wait_event_interruptible(g->io_wq, with_free_slot(g, served) || any_rdone(g));
        if (idle && g->gc_mode.load() == GC_MODE_REGULAR) {
            gc_idle_forced_stop(g, !(reading & K_REG));
            idle = false;
        }
        if ((g->gc_request.load() & GC_RQ_USB) && !(joined & K_USB)) {
            /* Usb GC asked for while the set moves: it joins. */
            wait_for_all_ios(dev, GC_KIND_USB);
            if (!uio->rdone.load()) {
                setup_iostate_for_start(dev, GC_KIND_USB);
                joined |= K_USB;
                reading |= K_USB;
                served |= K_USB;
                turn_on_rate_limit(g->usb_rl_id);
                rate_limit_set_ratio(g->usb_rl_id, 65536);
            }
        }
        for (u32 f; (f = with_free_slot(g, served & reading));) {
            const u32 kind = f == K_BOTH ? (rio->free_slots.load() >= uio->free_slots.load() ? GC_KIND_REG : GC_KIND_USB)
                             : (f & K_REG) ? GC_KIND_REG
                                           : GC_KIND_USB;
            read_one_slot(g, si, kind, &reading, K);
        }
        if (!reading)
            wait_kinds(g, K_BOTH);
        while (any_rdone(g) && !last)
            write_one_read_slot(g, rio->rdone.load() >= uio->rdone.load() ? GC_KIND_REG : GC_KIND_USB, &last);
        if (get_cycles() > deadline) {
            yield();
            deadline = get_cycles() + (u64)GC_YIELD_US * (plat_cycles_per_sec() / 1000000);
        }
        if (!(iter % 1000) && gc_usb_due(g))
            scan_for_free_usb_segments(dev);
        if (last || !reading)
            break;
    }
    /* Reads that finished after the loop still want their writes, and so
     * do units the last writes carried; after a failed write nothing more
     * is written and carried units stay at their sources. */
    for (;;) {
        wait_kinds(g, K_BOTH);
        if (!last && (K & K_REG))
            gc_queue_carried(g, GC_KIND_REG, g->pools);
        if (!any_rdone(g))
            break;
        while (any_rdone(g)) {
            const u32 kind = rio->rdone.load() >= uio->rdone.load() ? GC_KIND_REG : GC_KIND_USB;
            if (last)
                drop_read_slot(g, kind);
            else
                write_one_read_slot(g, kind, &last);
        }
    }
    if (K & K_REG)
        for (u32 s = 0; s < g->pools; s++)
            gc_drop_carried(g, GC_KIND_REG, s);
    return last;
}

/* Gain and cost of set si; cost 0 means nothing to move. */
static void set_value(struct gc_state *g, u32 si, s64 *gain, s64 *cost)
{
    struct btu_device *dev = g->dev;
    struct gc_victim_set *S = &g->set[si];
    const u32 bps = dev->d.blks_per_seg, W = dev->wbs_per_seg;
    const u32 par = gc_parity_blocks(dev), rsv = dev->d.rsvd_fb_per_wb;
    *gain = *cost = 0;
    for (u32 p = 0; p < g->pools; p++) {
        struct btu_segh *v = S->victim[p];
        S->rem_weight[p][0] = 0;
        if (!v || (u32)v->inval_cnt == bps)
            continue;
        u32 bad = 0, half = 0;
        get_badeb_inval_count(dev, v, &bad, &half);
        *gain += (s64)v->inval_cnt - bad - half - (s64)W * par - (s64)W * rsv;
        *cost += bps - (u32)v->inval_cnt;
        S->rem_weight[p][0] = bps - (u32)v->inval_cnt;
    }
}

static void decide_rate(struct gc_state *g, s64 gain, s64 cost, bool *zero)
{
    struct btu_device *dev = g->dev;
    const u32 U = gc_used_segs(g), T = gc_threshold(g), P = g->pools;
    const struct gc_rate r = gc_decide_rate(U, T, gc_half_threshold(g), P, dev->d.blks_per_seg, gain,
                                            g->gc_request.load() & GC_RQ_SOS);
    if (r.inc)
        g->ctr[GCC_RATE_INC]++;
    if (r.zero) {
        PXM_WARN(dev->ctrl, "Clamping down user bw to 0. passive count %d\n", (int)U);
        g->ctr[GCC_RATE_ZERO]++;
        g->gc_rate_clamped = 1;
    } else if (r.half) {
        PXM_INFO(dev->ctrl, "GC half rate relocation: num_used_segs=%u\n", U);
        g->ctr[GCC_RATE_HALF]++;
        g->gc_rate_clamped = 1;
    }
    *zero = r.zero;
    u64 wr = 0;
    const s64 before = g->gc_last_usr_write_bytes;
    sample_user(g, &wr);
    if ((dev->dyn_feature_word & 1 || idle_gc_enable) && (s64)wr != before)
        g->gc_user_io = 1;
    if (!g->gc_user_io.load()) {
        turn_off_rate_limit(g->reg_rl_id);
        turn_on_rate_limit(g->reg_rl_id);
    }
    g->cur_vi_ratio = calc_add_ratio(cost, r.gain > 0 ? (u64)r.gain : 0);
    if (g->gc_mode.load() == GC_MODE_REGULAR)
        rate_limit_set_ratio(g->reg_rl_id, g->cur_vi_ratio);
}

int gc_process_request(struct gc_state *g)
{
    struct btu_device *dev = g->dev;
    sample_user(g, nullptr);
    g->gc_user_io = 1;
    if (gc_usb_due(g))
        scan_for_free_usb_segments(dev);
    bool reg = gc_regular_due(g) || (g->gc_request.load() & GC_RQ_SOS);
    if (!reg)
        reg_off(g);
    bool usb = g->gc_request.load() & GC_RQ_USB;
    if (!usb)
        usb_off(g);
    if (reg) {
        select_victim_segments_and_fire_rmap(g, 0);
        if (!gc_regular_due(g) && !(g->gc_request.load() & GC_RQ_SOS)) {
            reg_off(g);
            reg = false;
        }
    }
    int rc = 0;
    if (!reg && !usb)
        goto end;
    g->ctr[GCC_TIMES]++;
    for (u32 i = 0, sos_cycles = 0, forced = 0;;) {
        s64 gain = 0, cost = 0;
        if (reg) {
            select_victim_segments_and_fire_rmap(g, i ^ 1);
            set_value(g, i, &gain, &cost);
            if (!cost) {
                reg_off(g);
                reg = false;
            } else {
                turn_on_rate_limit(g->reg_rl_id);
                /* The set holds victims chosen since its last move: their
                 * gathering starts at their first block. */
                gc_gather_restart(g, i);
                update_pool_info_for_each_pool(g, i);
            }
        }
        if (usb) {
            turn_on_rate_limit(g->usb_rl_id);
            rate_limit_set_ratio(g->usb_rl_id, 65536);
        }
        if (reg)
            g->ctr[GCC_SEGS] += g->set[i].victim_count.load();
        if (!reg && !usb) {
            PXM_WARN(dev->ctrl, "%s: No segment found for GC \n", __func__);
            goto end;
        }
        /* A set whose units must move again (a map sector held or changed
         * under the move) is moved again, from its rate decision on. */
        for (bool again = false, counted = false;; again = true) {
            if (again)
                g->ctr[GCC_REPEAT]++;
            g->gc_rate_clamped = 0;
            bool zero = false;
            /* An idle cycle that stops moves nothing regular and still succeeds. */
            bool igc_stop = false;
            if (reg && g->gc_mode.load() == GC_MODE_IDLE)
                igc_stop = gc_idle_cycle(g, gain, cost);
            else if (reg)
                decide_rate(g, gain, cost, &zero);
            const bool move_reg = reg && !igc_stop;
            if (g->gc_request.load() & GC_RQ_SOS)
                g->ctr[GCC_SOS]++;
            g->gc_repeat = 0;
            if (zero)
                PXM_INFO(dev->ctrl, "GC zero rate relocation start: num_used_segs=%u free_segs=%u\n",
                         gc_used_segs(g), dev->acct->free.load());
            rc = move_reg ? gc_wait_rmap_read(g, i) : 0;
            /* Moved again, the set is gathered from its victims' start. */
            if (again && move_reg)
                gc_gather_restart(g, i);
            if (!rc && (move_reg || usb))
                rc = move_set(g, i, (move_reg ? K_REG : 0) | (usb ? K_USB : 0));
            /* The set's victims leave the invalid count once, however often
             * they are moved. */
            if (move_reg && !counted) {
                dev->inval_blks.fetch_sub((u64)g->set[i].victim_count.load() * dev->d.blks_per_seg);
                counted = true;
            }
            PXM_ASSERT(!g->io[GC_KIND_REG].rdone.load() && !g->io[GC_KIND_USB].rdone.load());
            if (zero)
                PXM_INFO(dev->ctrl, "GC zero rate relocation end: num_used_segs=%u free_segs=%u\n",
                         gc_used_segs(g), dev->acct->free.load());
            if (rc || !move_reg || !g->gc_repeat.load())
                break;
        }
        if (rc) {
            g->ctr[GCC_FAILED]++;
            goto end;
        }
        g->ctr[GCC_SUCCESS]++;
        i ^= 1;
        if (stopping()) {
            if (do_usb_gc_on_rmmod)
                g->gc_request.fetch_or(GC_RQ_USB_FORCED);
            else
                g->gc_request.fetch_and(~GC_RQ_USB);
        }
        if (g->gc_request.load() & GC_RQ_SOS) {
            if (++sos_cycles > g->sos_limit) {
                g->gc_request.fetch_and(~GC_RQ_SOS);
                sos_cycles = 0;
            }
        }
        const bool was = reg;
        reg = !stopping() &&
              (gc_used_segs(g) + 2 * g->pools >= gc_threshold(g) || (g->gc_request.load() & GC_RQ_SOS));
        if (reg && !was)
            select_victim_segments_and_fire_rmap(g, i);
        if (!reg)
            reg_off(g);
        gc_usb_forced_step(g, &forced, stopping());
        usb = g->gc_request.load() & GC_RQ_USB;
        if (!usb)
            turn_off_rate_limit(g->usb_rl_id);
        if (__atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED) & BTU_ST_ADMIN_OFFLINE)
            break;
        if (!reg && !usb)
            break;
    }
end:
    g->gc_request = 0;
    gc_wait_rmap_read(g, 0);
    gc_wait_rmap_read(g, 1);
    turn_off_rate_limit(g->reg_rl_id);
    turn_off_rate_limit(g->usb_rl_id);
    g->gc_mode = GC_MODE_NONE;
    return rc;
}

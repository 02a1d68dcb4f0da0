/* One GC pass: cycles of one victim set each, the next set chosen and its
 * reverse map read while the current one moves, and the user-write rate
 * set on the REG limiter every cycle. Runs on the GC thread only.
 * Sector-segment (usb) collection is not in yet: a usb request is
 * cleared, and only the regular kind moves. */
#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/src/gc/gc_gather.h"
#include "ftl/src/gc/gc_idle.h"
#include "ftl/src/gc/gc_move.h"
#include "ftl/src/gc/gc_pass.h"
#include "ftl/src/gc/gc_victim.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "ftl/src/seg/btu_segh.h"
#include "kplat/sched.h"
#include "kplat/time.h"

#define GC_YIELD_US 150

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
 * or until waiting makes no sense any more. */
static void credit_wait(struct gc_state *g)
{
    for (;;) {
        if (!g->gc_user_io.load())
            return;
        u32 flags = 0;
        const long r = rate_limit_producer_wait(g->reg_rl_id, g->usb_rl_id, g->gc_thread, &flags);
        if (r == 0 && (g->gc_request.load() & (GC_RQ_USB_FORCED | GC_RQ_SOS)))
            g->gc_user_io = 0;
        if (r == 0 && (g->dev->dyn_feature_word & 1 || idle_gc_enable))
            g->gc_user_io = 0;
        if (flags || !g->gc_user_io.load())
            return;
    }
}

/* The write of one slot whose read has finished. A failed write leaves the
 * slot's units at their sources (the release gives the write-in-flight
 * count back); any failure but -EAGAIN ends the pass in *last. */
static void write_one_read_slot(struct gc_state *g, struct gc_iostate *io, int *last)
{
    struct btu_device *dev = g->dev;
    io->rdone.fetch_sub(1);
    u32 slot = g->pools;
    for (u32 s = 0; s < g->pools; s++)
        if (!((io->wwait[s / 64] >> (s % 64)) & 1) && ((io->busy[s / 64] >> (s % 64)) & 1)) {
            io->wwait[s / 64] |= 1ul << (s % 64);
            slot = s;
            break;
        }
    PXM_ASSERT(slot < g->pools);
    io->write_fired.fetch_add(1);
    const int rc = gc_submit_write(dev, slot, slot * g->max_units, GC_KIND_REG);
    if (rc) {
        gc_relocate_done(dev, GC_KIND_REG, 0, slot, slot * g->max_units, 0, rc, 0);
        if (rc != -EAGAIN)
            *last = rc;
    }
}

/* Moves set si with the regular kind: 0 or the last write's error. */
static int move_set(struct gc_state *g, u32 si)
{
    struct btu_device *dev = g->dev;
    struct gc_iostate *io = &g->io[GC_KIND_REG];
    setup_iostate_for_start(dev, GC_KIND_REG);
    for (u32 s = 0; s < g->pools; s++)
        g->carry[s] = 0;
    g->gc_read_error = 0;
    bool idle = g->gc_mode.load() == GC_MODE_IDLE;
    if (idle) {
        turn_off_rate_limit(g->reg_rl_id);
        io->free_slots = g->num_io_slots_idle_gc;
    }
    u64 deadline = get_cycles() + (u64)GC_YIELD_US * (plat_cycles_per_sec() / 1000000);
    bool reading = true;
    int last = 0;
    for (;;) {
        if (reading && !g->gc_rate_clamped && !(g->gc_request.load() & GC_RQ_SOS) && !idle)
            credit_wait(g);
        wait_event_interruptible(g->io_wq, io->free_slots.load() > 0 || io->rdone.load() > 0);
        if (idle && g->gc_mode.load() == GC_MODE_REGULAR) {
            gc_idle_forced_stop(g, !reading);
            idle = false;
        }
        while (reading && io->free_slots.load() > 0) {
            io->free_slots.fetch_sub(1);
            const u32 slot = gc_take_bit(io->busy, g->pools);
            PXM_ASSERT(slot < g->pools);
            const u32 first = slot * g->max_units;
            const int n = select_regular_src_blocks(dev, si, slot, first, GC_KIND_REG, g->set[si].drop_flags);
            if (n > 0) {
                PXM_ASSERT((u32)n <= g->max_units);
                io->read_fired.fetch_add(1);
                const int rc = gc_submit_read(dev, first, slot, (u32)n, GC_KIND_REG);
                PXM_ASSERT(!rc);
                continue;
            }
            PXM_ASSERT(n == -2);
            gc_clear_bit(io->busy, slot);
            io->free_slots.fetch_add(1);
            reading = false;
        }
        while (io->rdone.load() > 0)
            write_one_read_slot(g, io, &last);
        if (get_cycles() > deadline) {
            yield();
            deadline = get_cycles() + (u64)GC_YIELD_US * (plat_cycles_per_sec() / 1000000);
        }
        if (last || !reading)
            break;
    }
    wait_for_all_ios(dev, GC_KIND_REG);
    /* Reads that finished after the loop still want their writes. */
    while (io->rdone.load() > 0 && !last) {
        write_one_read_slot(g, io, &last);
        wait_for_all_ios(dev, GC_KIND_REG);
    }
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
    g->gc_request.fetch_and(~(GC_RQ_USB | GC_RQ_USB_FORCED));
    turn_off_rate_limit(g->usb_rl_id);
    if (reg) {
        select_victim_segments_and_fire_rmap(g, 0);
        if (!gc_regular_due(g) && !(g->gc_request.load() & GC_RQ_SOS)) {
            reg_off(g);
            reg = false;
        }
    }
    int rc = 0;
    if (!reg)
        goto end;
    g->ctr[GCC_TIMES]++;
    for (u32 i = 0, sos_cycles = 0;;) {
        s64 gain = 0, cost = 0;
        select_victim_segments_and_fire_rmap(g, i ^ 1);
        set_value(g, i, &gain, &cost);
        if (!cost) {
            reg_off(g);
            PXM_WARN(dev->ctrl, "%s: No segment found for GC \n", __func__);
            goto end;
        }
        turn_on_rate_limit(g->reg_rl_id);
        update_pool_info_for_each_pool(g, i);
        g->ctr[GCC_SEGS] += g->set[i].victim_count.load();
        g->gc_rate_clamped = 0;
        bool zero = false;
        /* An idle cycle that stops moves nothing and still succeeds. */
        bool igc_stop = false;
        if (g->gc_mode.load() == GC_MODE_IDLE)
            igc_stop = gc_idle_cycle(g, gain, cost);
        else
            decide_rate(g, gain, cost, &zero);
        if (g->gc_request.load() & GC_RQ_SOS)
            g->ctr[GCC_SOS]++;
        g->gc_repeat = 0;
        if (zero)
            PXM_INFO(dev->ctrl, "GC zero rate relocation start: num_used_segs=%u free_segs=%u\n", gc_used_segs(g),
                     dev->acct->free.load());
        if (!igc_stop) {
            rc = gc_wait_rmap_read(g, i);
            if (!rc)
                rc = move_set(g, i);
            dev->inval_blks.fetch_sub((u64)g->set[i].victim_count.load() * dev->d.blks_per_seg);
        }
        PXM_ASSERT(!g->io[GC_KIND_REG].rdone.load());
        if (zero)
            PXM_INFO(dev->ctrl, "GC zero rate relocation end: num_used_segs=%u free_segs=%u\n", gc_used_segs(g),
                     dev->acct->free.load());
        if (rc) {
            g->ctr[GCC_FAILED]++;
            goto end;
        }
        g->ctr[GCC_SUCCESS]++;
        i ^= 1;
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
        if (__atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED) & BTU_ST_ADMIN_OFFLINE)
            break;
        if (!reg)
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

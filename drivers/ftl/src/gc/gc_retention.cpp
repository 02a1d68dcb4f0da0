/* Retention relocation. A pass repeatedly picks, per pool, the data
 * segment that overstayed its age limit most, flags aged metadata for its
 * owners, and moves the picked segments with the retention slots (kind 2),
 * until no aged data segment is left. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/core/btu_wg.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/gc/gc_gather.h"
#include "ftl/src/gc/gc_move.h"
#include "ftl/src/gc/gc_retention.h"
#include "ftl/src/gc/gc_victim.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/seg/btu_segh.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "kplat/sched.h"
#include "kplat/seq.h"
#include "kplat/time.h"

// Finds segments whose age since erase exceeds a limit that depends on their erase count, and has
// their contents rewritten. retention_thread_fun runs do_retention_work at once and then after
// each sample period. A round there picks at most one victim per pool, with ret_look judging
// single segments, and passes the set to ret_move_set. Both sides share the victim set and I/O
// state of GC_KIND_RET: selection fills the set and fires its reverse map read, which the move
// must wait for before it gathers. USB and metadata segments are only flagged or counted here;
// do_retention_work then starts the work that handles them.
#define RET_PICKED 0x4000u
// A segment with any of these state bits is passed over by ret_look, which keeps a segment marked
// in an earlier round of the pass from being picked again.
#define RET_SKIP (GC_SEG_COOL | RET_PICKED | 0x40u)
#define RET_CLR_FREE 0x800u
#define RET_EC_MAX 2000000u
#define RET_META_PAUSE_MS 10

// Both row bounds are inclusive and the first matching row wins, so a count on a shared bound
// takes the earlier row: in group 1, 2800 gives 1123200 and 2801 gives 518400. The all-zero rows
// of the last group could match only count 0, which its first row has already taken.
struct ret_row retention_thr_map[RET_GROUPS][RET_ROWS] = {
    {{0, RET_EC_MAX, 1209600}, {0, RET_EC_MAX, 1209600}, {0, RET_EC_MAX, 1209600}, {0, RET_EC_MAX, 1209600},
     {0, RET_EC_MAX, 1209600}, {0, RET_EC_MAX, 1209600}, {0, RET_EC_MAX, 1209600}, {0, RET_EC_MAX, 1209600}},
    {{0, 2000, 1123200}, {2000, 2800, 1123200}, {2800, 3800, 518400}, {3800, 4800, 259200},
     {4800, 5800, 259200}, {5800, 6800, 172800}, {6800, 7800, 86400}, {7800, RET_EC_MAX, 86400}},
    {{0, 2000, 950400}, {2000, 3800, 345600}, {3800, 4800, 172800}, {4800, 5800, 86400},
     {5800, RET_EC_MAX, 86400}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
};

u32 gc_ret_threshold(u32 group, u32 ec)
{
    for (const auto &r : retention_thr_map[group])
        if (r.ec_lo <= ec && ec <= r.ec_hi)
            return r.threshold;
    // Only a count above RET_EC_MAX gets here. The limit is then 0, so such a segment is aged as
    // soon as its age is above 0.
    return 0;
}

// The limit is shortened by one sample period because ages are looked at only once per period: a
// segment that would cross its threshold before the next look is taken now. With a threshold of
// 86400 and a sample time of 3600 the limit is 82800. The comparison keeps the unsigned
// subtraction from wrapping.
u32 get_age_threshold(struct btu_device *dev, u32 ec)
{
    struct gc_state *g = gc_of(dev);
    const u32 t = gc_ret_threshold(g ? g->flash_idx : 0, ec);
    return t > retention_sample_time ? t - retention_sample_time : 0;
}

int gc_retention_setup(struct gc_state *g)
{
    struct btu_device *dev = g->dev;
    if (retention_age) {
        // At least two periods are needed so that one full period is left after get_age_threshold
        // takes one off. With a sample time of 3600, an age of 100 is raised to 7200 and the limit
        // becomes 3600.
        if (retention_age < 2 * retention_sample_time)
            retention_age = 2 * retention_sample_time;
        for (auto &r : retention_thr_map[g->flash_idx])
            r.threshold = retention_age;
    }
    int rc = init_reg_single2(0, &g->reg_ret, "retention", 0, VREG_READABLE | VREG_MULTIPART, dev->ctrl, dev);
    if (rc) {
        // The null ctrl tells gc_retention_teardown that nothing was registered, so it skips the
        // cleanup.
        g->reg_ret.ctrl = nullptr;
        return rc;
    }
    g->reg_ret.seq_show = ftl_retention_info_show;
    return 0;
}

void gc_retention_teardown(struct gc_state *g)
{
    if (g->reg_ret.ctrl)
        cleanup_some_registers2(&g->reg_ret, 1);
    g->reg_ret.ctrl = nullptr;
}

// Returns 0 only when this call sets the flag, and 1 for a segment that is not USB or is flagged
// already. Test and set share one lock hold, so ret_look counts a segment once while the flag
// stays set.
int btu_usb_seg_retention_reloc(struct btu_segh *seg)
{
    int rc = 1;
    spin_lock(&seg->lock);
    if ((seg->sf_seg_type & SEG_TYPE_USB) && !(seg->ret_flags & 1)) {
        seg->ret_flags |= 1;
        rc = 0;
    }
    spin_unlock(&seg->lock);
    return rc;
}

/* The open delayed writes of pool and of its work group committed before
 * one of its segments is taken away from its writers. */
static int ret_force_commit(struct btu_device *dev, u32 pool, u32 what)
{
    return btu_wg_force_commit_kinds(dev, pool, dev->wg_mask[pool], what);
}

static void pool_bit(struct gc_victim_set *S, u32 p, bool on)
{
    // Pools share 64-bit words, so a plain read and write could lose a neighbour's bit. The
    // relaxed order covers the bit alone and does not publish victim[p].
    if (on)
        __atomic_or_fetch(&S->pools[p / 64], 1ul << (p % 64), __ATOMIC_RELAXED);
    else
        __atomic_and_fetch(&S->pools[p / 64], ~(1ul << (p % 64)), __ATOMIC_RELAXED);
}

/* Looks at one segment of a pool; an aged data segment with more excess
 * than *best becomes *aged, a passive one competes for *passive. */
static void ret_look(struct gc_state *g, struct btu_segh *s, u32 now, u32 stats[RET_STATS], s64 *best,
                     struct btu_segh **aged, struct btu_segh **passive, s64 *pscore)
{
    struct btu_device *dev = g->dev;
    const u32 bps = dev->d.blks_per_seg;
    spin_lock(&s->lock);
    const u32 st = s->state, type = seg_type_kind(s->sf_seg_type), ec = s->sf_erase_count;
    // Signed arithmetic keeps an erase time later than now from turning into a huge age: the
    // result is negative and never exceeds the limit.
    const s64 age = (s64)now - (s64)s->sf_erase_time;
    const u32 inval = (u32)s->inval_cnt;
    const s32 ref = s->alloc_ref;
    // The lock is dropped before the type is acted on because btu_usb_seg_retention_reloc takes
    // the same lock. What follows works on the copied values.
    spin_unlock(&s->lock);
    if (st & RET_SKIP)
        return;
    const s64 limit = get_age_threshold(dev, ec), excess = age - limit;
    if (age > limit) {
        if (type == SEG_TYPE_USB_ACTIVE || type == SEG_TYPE_USB_PASSIVE) {
            if (type == SEG_TYPE_USB_ACTIVE) {
                seg_set_deactivated(s);
                ret_force_commit(dev, s->pool, 1);
            }
            if (!btu_usb_seg_retention_reloc(s))
                stats[RET_USB]++;
        } else if (type == SEG_TYPE_PASSIVE) {
            if (!ref && inval < bps && excess > *best) {
                *aged = s;
                *best = excess;
            }
        } else if (type == SEG_TYPE_ACTIVE) {
            // A segment with all blocks invalid has nothing to move. The chosen one is closed to
            // writers and its delayed writes are committed before it becomes the candidate; a
            // later segment with more excess can still replace it.
            if (inval < bps && excess > *best) {
                seg_set_deactivated(s);
                ret_force_commit(dev, s->pool, 2);
                *aged = s;
                *best = excess;
            }
        } else if ((type & SEG_TYPE_META) && type != SEG_TYPE_META) {
            if (!btu_meta_seg_retention_reloc(s))
                stats[RET_META]++;
        } else if (type & SEG_TYPE_RMAPL0) {
            if (!btu_rmap_l0_retention_reloc(dev, s))
                stats[RET_L0]++;
        } else if (type & SEG_TYPE_RMAPL1) {
            if (!btu_rmap_l1_retention_reloc(dev, s))
                stats[RET_L1]++;
        } else if (type == SEG_TYPE_RESERVED) {
            // Segment number 0 counts as superblock, other reserved segments as segment headers.
            // Nothing is flagged, since do_retention_work rewrites them whenever the count is not
            // zero.
            stats[s->sf_no ? RET_SEGH : RET_SB]++;
        }
    }
    // Fallback victim for a pool in which no aged one has been found so far. The score is the
    // invalid count less the bad and half-bad shares, so 500 invalid with 20 bad and 10 half
    // scores 470; on a tie the earlier erase time wins.
    if (!*aged && type == SEG_TYPE_PASSIVE && inval < bps) {
        u32 bad = 0, half = 0;
        get_badeb_inval_count(dev, s, &bad, &half);
        const s64 score = (s64)inval - bad - half;
        if (!*passive || score > *pscore || (score == *pscore && s->sf_erase_time < (*passive)->sf_erase_time)) {
            *passive = s;
            *pscore = score;
        }
    }
}

// Fills set GC_KIND_RET under victim_sem, then prepares its gathering state and fires the reverse
// map read. *count_out stays 0 when no pool has an aged victim or the read could not be fired.
int select_retention_victims(struct gc_state *g, u32 stats[RET_STATS], u32 *count_out)
{
    struct btu_device *dev = g->dev;
    struct btu_seg_acct *a = dev->acct;
    struct gc_victim_set *S = &g->set[GC_KIND_RET];
    const u32 bps = dev->d.blks_per_seg;
    S->drop_flags = 0;
    *count_out = 0;
    down(&g->victim_sem);
    const u32 now = btu_instance_time(dev);
    for (u32 p = 0; p < g->pools; p++)
        pool_bit(S, p, true);
    u32 n_aged = 0, n_passive = 0;
    for (u32 p = 0; p < g->pools; p++) {
        s64 best = 0, pscore = 0;
        struct btu_segh *aged = nullptr, *passive = nullptr;
        // The segments of a pool are contiguous, and the second bound cuts a short last pool: with
        // 100 per pool and 250 in total, pool 2 covers 200 to 249.
        for (u32 i = p * a->segs_per_pool; i < (p + 1) * a->segs_per_pool && i < a->nsegs; i++)
            ret_look(g, fseg_seg(dev, i), now, stats, &best, &aged, &passive, &pscore);
        struct btu_segh *v = aged ? aged : passive;
        // A victim that is handed over here leaves its pool without one for this round and is not
        // counted as aged.
        if (v && btu_m128_test(dev->du_mask[BTU_DUM_MB], p) && fseg_mb_seg_to_bad_du(dev, fseg_pool(dev, p), v)) {
            btu_relocate_seg(dev, v);
            dev->bad_du_segs[3]++;
            v = nullptr;
        }
        S->victim[p] = v;
        S->victim_ec[p] = v ? v->sf_erase_count : 0;
        if (!v) {
            pool_bit(S, p, false);
            continue;
        }
        if (v == aged)
            n_aged++;
        else
            n_passive++;
    }
    u32 n = 0;
    // Passive victims only accompany aged ones. With one aged and two passive, n is 3 and
    // GCC_RET_FORCED grows by 2; with none aged the set is emptied, and n = 0 ends the pass.
    if (n_aged) {
        n = n_aged + n_passive;
        g->ctr[GCC_RET_FORCED] += n_passive;
    } else {
        for (u32 p = 0; p < g->pools; p++) {
            S->victim[p] = nullptr;
            S->victim_ec[p] = 0;
            pool_bit(S, p, false);
        }
    }
    S->victim_count = n;
    up(&g->victim_sem);
    for (u32 p = 0; p < g->pools; p++) {
        struct btu_segh *v = S->victim[p];
        S->pos[p] = 0;
        // The weight is the number of blocks still valid: 1000 blocks with 300 invalid give 700.
        S->rem_weight[p][0] = v ? bps - (u32)v->inval_cnt : 0;
        S->rem_weight[p][1] = 0;
        if (!v)
            continue;
        spin_lock(&v->lock);
        if (v->state & RET_CLR_FREE)
            v->state |= RET_PICKED;
        spin_unlock(&v->lock);
    }
    S->cursor = 0;
    // Fired even for an empty set, which is why do_retention_work waits for this read again on its
    // way out.
    const int rc = gc_fire_rmap_read(dev, GC_KIND_RET);
    if (n)
        update_pool_info_for_each_pool(g, GC_KIND_RET);
    if (!rc)
        *count_out = n;
    return rc;
}

/* The write of one retention slot whose read has finished. */
static int ret_write_one(struct gc_state *g, struct gc_iostate *io, u32 nslots)
{
    struct btu_device *dev = g->dev;
    // Taking one off rdone first reserves a finished read, so the search below must find a slot.
    io->rdone.fetch_sub(1);
    u32 slot = nslots;
    /* Read completions change the bitmap's word meanwhile: the claim is
     * atomic, or a neighbour's finished read could be lost. */
    for (u32 s = 0; s < nslots; s++) {
        // Slot 70, for example, is bit 6 of word 1. A slot qualifies while its busy bit is set and
        // its wwait bit is clear; setting wwait claims it.
        const unsigned long m = 1ul << (s % 64);
        if ((__atomic_load_n(&io->busy[s / 64], __ATOMIC_ACQUIRE) & m) &&
            !(__atomic_fetch_or(&io->wwait[s / 64], m, __ATOMIC_ACQ_REL) & m)) {
            slot = s;
            break;
        }
    }
    PXM_ASSERT(slot < nslots);
    // Retention units follow those of the two other kinds, which own g->pools slots each. With 4
    // pools and 32 units per slot, slot 1 starts at (1 + 8) * 32 = 288.
    const u32 first = (slot + 2 * g->pools) * g->max_units;
    // Counted before the submit, because gc_relocate_done takes the count back when the submit
    // fails.
    io->write_fired.fetch_add(1);
    const int rc = gc_submit_write(dev, slot, first, GC_KIND_RET);
    if (!rc)
        return 0;
    /* The units stay at their sources, still valid; the slot is emptied. */
    gc_relocate_done(dev, GC_KIND_RET, g->max_units, slot, first, 0, rc, 0);
    // -EAGAIN does not end the move; any other error does.
    return rc == -EAGAIN ? 0 : rc;
}

/* Moves victim set 2 through the retention slots: 0 or the first error. */
static int ret_move_set(struct gc_state *g)
{
    struct btu_device *dev = g->dev;
    struct gc_victim_set *S = &g->set[GC_KIND_RET];
    struct gc_iostate *io = &g->io[GC_KIND_RET];
    const u32 bps = dev->d.blks_per_seg;
    int rc = gc_wait_rmap_read(g, GC_KIND_RET);
    if (rc)
        return rc;
    setup_iostate_for_start(dev, GC_KIND_RET);
    // Read before any slot is taken, so it is the full slot count and serves as the bound of the
    // bitmap searches.
    const u32 nslots = io->free_slots.load();
    for (u32 s = 0; s < g->pools; s++)
        gc_drop_carried(g, GC_KIND_RET, s);
    gc_gather_restart(g, GC_KIND_RET);
    bool held[BTU_MAX_POOLS] = {};
    for (u32 p = 0; p < g->pools; p++) {
        struct btu_segh *v = S->victim[p];
        if (!v)
            continue;
        // A victim whose reference can't be had is left out of this move. held[] records the pools
        // that do hold one, so that exactly those are released at the end.
        if (btu_get_seg_reference(dev, v->sf_no * bps, 1)) {
            S->victim[p] = nullptr;
            pool_bit(S, p, false);
            continue;
        }
        held[p] = true;
    }
    bool exhausted = false;
    for (;;) {
        // Sleeps only when there is neither a slot to read into nor a read to write out. An
        // interrupted wait does no harm, as the loops below test the counters again.
        if (!io->free_slots.load() && !io->rdone.load())
            wait_event_interruptible(g->io_wq, io->free_slots.load() > 0 || io->rdone.load() > 0);
        while (!exhausted && io->free_slots.load() > 0) {
            io->free_slots.fetch_sub(1);
            const u32 slot = gc_take_bit(io->busy, nslots);
            PXM_ASSERT(slot < nslots);
            const u32 first = (slot + 2 * g->pools) * g->max_units;
            const int n = select_regular_src_blocks(dev, GC_KIND_RET, slot, first, GC_KIND_RET, S->drop_flags);
            if (n > 0) {
                PXM_ASSERT((u32)n <= g->max_units);
                io->read_fired.fetch_add(1);
                const int r = gc_submit_read(dev, first, slot, (u32)n, GC_KIND_RET);
                PXM_ASSERT(!r);
                continue;
            }
            PXM_ASSERT(n == -2);
            // The slot was taken before the gather showed that the set is used up, so its bit and
            // its count are both given back.
            gc_clear_bit(io->busy, slot);
            io->free_slots.fetch_add(1);
            wait_for_all_ios(dev, GC_KIND_RET);
            exhausted = true;
        }
        while (!rc && io->rdone.load() > 0)
            rc = ret_write_one(g, io, nslots);
        if (rc)
            break;
        // Carried units are known only once the writes have finished, hence the wait before they
        // are queued. Queued units show up in rdone and send the loop round again; the move is
        // complete when a round adds none.
        if (exhausted) {
            wait_for_all_ios(dev, GC_KIND_RET);
            /* Units the last writes carried get writes of their own. */
            gc_queue_carried(g, GC_KIND_RET, nslots);
            if (!io->rdone.load()) {
                io->free_slots = 0;
                break;
            }
        }
        cond_resched();
    }
    // After an error, reads and writes may still be in flight. They must finish before the carried
    // units are dropped and the segment references released.
    wait_for_all_ios(dev, GC_KIND_RET);
    PXM_ASSERT(rc || !io->rdone.load());
    for (u32 s = 0; s < g->pools; s++)
        gc_drop_carried(g, GC_KIND_RET, s);
    for (u32 p = 0; p < g->pools; p++)
        if (held[p])
            btu_put_seg_reference(dev, S->victim[p]->sf_no * bps, 1);
    return rc;
}

int do_retention_work(struct gc_state *g)
{
    struct btu_device *dev = g->dev;
    // Marks from the previous pass are cleared, so segments picked then can be considered again.
    // Within this pass the marks stay.
    for (u32 i = 0; i < dev->acct->nsegs; i++) {
        struct btu_segh *s = fseg_seg(dev, i);
        spin_lock(&s->lock);
        s->state &= ~RET_PICKED;
        spin_unlock(&s->lock);
    }
    int rc = 0;
    for (;;) {
        rc = qftl_btu_wait_for_erase(dev);
        if (rc)
            break;
        u32 st[RET_STATS] = {}, n = 0;
        rc = select_retention_victims(g, st, &n);
        if (rc)
            break;
        if (st[RET_USB]) {
            force_usb_gc(dev);
            g->ret_totals[RET_USB] += st[RET_USB];
        }
        // These were flagged by ret_look for their owners. Only newly flagged segments are
        // counted, so one still waiting does not start another collapse.
        for (u32 k : {RET_META, RET_L0, RET_L1})
            g->ret_totals[k] += st[k];
        if (st[RET_META] || st[RET_L0] || st[RET_L1])
            btu_initiate_metalog_collapse(dev, 0, 2);
        if (st[RET_SB]) {
            rc = btu_super_rewrite(dev);
            if (rc)
                break;
            g->ret_totals[RET_SB]++;
        }
        if (st[RET_SEGH]) {
            rc = btu_segh_refresh(dev);
            if (rc)
                break;
            g->ret_totals[RET_SEGH]++;
        }
        if (n) {
            // The same victims are moved again while a repeat is asked for. The flag is cleared
            // before the move, not after it, so that a request raised during the move is kept.
            do {
                g->ret_repeat = 0;
                rc = ret_move_set(g);
            } while (!rc && g->ret_repeat.load());
        }
        g->ret_totals[RET_DATA] += n;
        bool meta = false;
        for (u32 k = RET_USB; k < RET_STATS; k++)
            meta = meta || st[k];
        // With data victims the loop would start the next selection at once; the pause gives the
        // metadata or USB work started above some time first.
        if (n && meta)
            msleep(RET_META_PAUSE_MS);
        if (rc || !n || kthread_should_stop())
            break;
    }
    // A round that ends on an error or with no victims has not waited for the read its selection
    // fired.
    gc_wait_rmap_read(g, GC_KIND_RET);
    return rc;
}

static bool admin_offline(struct btu_device *dev)
{
    return __atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED) & BTU_ST_ADMIN_OFFLINE;
}

// The loop ends on a stop request, a read-only device or a pass error, and an error makes the
// device read-only. The thread then still sleeps until it is told to stop instead of returning
// early.
int retention_thread_fun(struct gc_state *g)
{
    struct btu_device *dev = g->dev;
    struct gc_victim_set *S = &g->set[GC_KIND_RET];
    for (auto &t : g->ret_totals)
        t = 0;
    for (u32 p = 0; p < g->pools; p++) {
        S->victim[p] = nullptr;
        S->victim_ec[p] = 0;
    }
    int rc = do_retention_work(g);
    while (!rc && !kthread_should_stop() && !qftl_is_ro(dev)) {
        /* A whole period: a plain wake-up does not end it early. */
        const unsigned long end = jiffies + (unsigned long)retention_sample_time * 100;
        // The signed difference stays right when jiffies wraps. The remaining time is worked out
        // again after each wake-up, and only a stop request cuts the period short.
        for (long left; !kthread_should_stop() && (left = (long)(end - jiffies)) > 0;)
            wait_event_interruptible_timeout(g->ret_wq, kthread_should_stop(), left);
        while (admin_offline(dev) && !kthread_should_stop())
            wait_event_interruptible(g->ret_wq, !admin_offline(dev) || kthread_should_stop());
        // Still offline here means the wait above was left because of a stop request, so no
        // further pass is started.
        if (admin_offline(dev))
            break;
        rc = do_retention_work(g);
        if (kthread_should_stop())
            PXM_INFO(dev->ctrl, "%s: Exiting the garbage collector \n", __func__);
    }
    if (rc)
        btu_set_ro(dev, "RET thread exiting: fatal error %d\n", rc);
    /* Parked until stopped. */
    wait_event_interruptible(g->ret_wq, kthread_should_stop());
    return 0;
}

int ftl_retention_info_show(struct seq_file *s, struct vreg *r, s64 *)
{
    struct btu_device *dev = (struct btu_device *)r->priv;
    struct gc_state *g = gc_of(dev);
    if (!g)
        return 0;
    seq_printf(s, "Retention Map:\n");
    // These are the table values, including a retention_age override, before get_age_threshold
    // takes off the sample period.
    for (const auto &row : retention_thr_map[g->flash_idx])
        seq_printf(s, "  EC low:%d EC High:%d threshold:%d\n", (int)row.ec_lo, (int)row.ec_hi, (int)row.threshold);
    const u32 *t = g->ret_totals;
    seq_printf(s,
               "\nRetention Stats (since FTL init)\n\nUser Data Segments : %u\nUSB Segments       : %u\nMetalog "
               "Segments   : %u\nRMAP L0 Segments   : %u\nRMAP L1 Segments   : %u\nSegment Headers    : %u\n"
               "Superblocks        : %u\n",
               t[RET_DATA], t[RET_USB], t[RET_META], t[RET_L0], t[RET_L1], t[RET_SEGH], t[RET_SB]);
    seq_printf(s, "\nPassive data segments picked for relocation:\n");
    // A pass that ran until no aged data was left has emptied the set, so this list then prints
    // nothing.
    const struct gc_victim_set *S = &g->set[GC_KIND_RET];
    for (u32 p = 0; p < g->pools; p++) {
        const struct btu_segh *v = S->victim[p];
        if (v)
            seq_printf(s, "%u ", v->sf_no);
    }
    seq_printf(s, "\n");
    return 0;
}

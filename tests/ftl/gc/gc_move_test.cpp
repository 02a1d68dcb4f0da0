/* Moving a victim's units through one slot: the copies land in new blocks
 * and the map follows, except where the host rewrote a block meanwhile;
 * a write the allocator asks to force-commit commits its work group. And
 * the passes that move whole sets, each set chosen again and again. */
#include <functional>
#include <map>
#include <set>

#include "gc_bg_fixture.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/core/btu_wg.h"
#include "ftl/src/gc/gc_gather.h"
#include "ftl/src/gc/gc_move.h"
#include "ftl/src/pool/btu_fseg.h"

namespace {

constexpr u32 K = GC_KIND_RET;      /* the kind and set no GC pass uses */

class GcSlot : public GcDisk {
protected:
    void start(u32 raid = 1, bool type5 = false)
    {
        ASSERT_NO_FATAL_FAILURE(up(fixture_spare_pct, raid, type5));
        btu_gc_deinit_thread(dev);
        first = K * g->pools * g->max_units;
        io = &g->io[K];
    }
    /* A written victim staged, gathered into slot 0 and read: the units'
     * lbns and source blocks. */
    std::map<u64, u32> gather_and_read(u32 n_written, const std::function<void()> &after_write = {})
    {
        std::map<u64, u32> src;
        const u32 seg = written_victim(n_written);
        if (after_write)
            after_write();
        stage(seg, K);
        setup_iostate_for_start(dev, K);
        io->free_slots--;
        EXPECT_EQ(gc_take_bit(io->busy, g->pools), 0u);
        const int n = select_regular_src_blocks(dev, K, 0, first, K, 0);
        EXPECT_GT(n, 1);
        if (n <= 0)
            return src;
        for (u32 x = first; x < first + g->max_units; x++)
            if (g->u.lbn[x] != GC_UNIT_EMPTY_LBN && !g->u.carried[x])
                src[g->u.lbn[x]] = g->u.src_pbn[x];
        EXPECT_EQ(src.size(), (size_t)n);
        io->read_fired++;
        EXPECT_EQ(gc_submit_read(dev, first, 0, (u32)n, K), 0);
        EXPECT_TRUE(ztc_wait_for([&] { return io->rdone.load() == 1 || io->write_fired.load() == 1; }, 30000));
        EXPECT_EQ(io->rdone.load(), 1u) << "the read failed";
        return src;
    }
    /* Slot 0's write, as the pass fires it, until its release. */
    void write_once()
    {
        io->rdone--;
        io->wwait[0] |= 1;
        io->write_fired++;
        ASSERT_EQ(gc_submit_write(dev, 0, first, K), 0);
        ASSERT_TRUE(ztc_wait_for([&] { return io->write_fired.load() == 0; }, 30000));
    }
    /* The writes of what slot 0 carries, as a set's end queues them. */
    void write_carried()
    {
        while (g->carry[K * g->pools]) {
            ASSERT_EQ(gc_queue_carried(g, K, 1), 1u);
            ASSERT_NO_FATAL_FAILURE(write_once());
        }
    }
    void write_slot()
    {
        ASSERT_NO_FATAL_FAILURE(write_once());
        ASSERT_NO_FATAL_FAILURE(write_carried());
    }
    /* The lbns slot 0 holds, carried or not. */
    std::map<u64, bool> slot_units()
    {
        std::map<u64, bool> m;
        for (u32 x = first; x < first + g->max_units; x++)
            if (g->u.lbn[x] != GC_UNIT_EMPTY_LBN)
                m[g->u.lbn[x]] = g->u.carried[x] != 0;
        return m;
    }

    u32 first = 0;
    struct gc_iostate *io = nullptr;
};

class GcMove : public GcSlot {
protected:
    void SetUp() override
    {
        GcSlot::SetUp();
        ASSERT_NO_FATAL_FAILURE(start());
    }
};

TEST_F(GcMove, CopiesAreMappedRewrittenBlocksCollide)
{
    const u32 N = 96;
    std::map<u64, u32> ver;
    for (u32 l = 0; l < N; l++)
        ver[l] = 1;
    const std::map<u64, u32> src = gather_and_read(N);
    ASSERT_FALSE(HasFailure());

    /* The host rewrites one of them between the read and the write. */
    const u64 rewritten = src.begin()->first;
    ASSERT_EQ(write_block(rewritten, 2), 0);
    ver[rewritten] = 2;
    const u32 host_pbn = pbn_of(rewritten);

    const u32 coll = g->ctr[GCC_COLLISION].load(), moved = g->ctr[GCC_RBLOCKS_MOVED].load();
    ASSERT_NO_FATAL_FAILURE(write_slot());
    EXPECT_EQ(g->ctr[GCC_COLLISION].load() - coll, 1u);
    EXPECT_EQ(g->ctr[GCC_RBLOCKS_MOVED].load() - moved, (u32)src.size());
    EXPECT_EQ(io->free_slots.load(), g->pools);

    for (const auto &[l, from] : src) {
        if (l == rewritten)
            EXPECT_EQ(pbn_of(l), host_pbn) << "the host's block stays mapped";
        else
            EXPECT_NE(pbn_of(l), from) << "lbn " << l << " moved";
    }
    for (const auto &[l, v] : ver)
        EXPECT_TRUE(reads_back(l, v)) << "lbn " << l;
}

/* Late-settling flash keeps a write block's last pages in the word-line
 * cache of the context that wrote them. GC writes into its own write
 * blocks in a context of its own: host writes between two GC writes into
 * the same erase block leave no page cached under the other's context. */
class GcMoveWlc : public GcSlot {
protected:
    void SetUp() override
    {
        GcSlot::SetUp();
        ASSERT_NO_FATAL_FAILURE(start(1, true));
    }
};

TEST_F(GcMoveWlc, HostWritesBetweenGcWritesLeaveNoStalePage)
{
    const u32 N = 96, H = 4 * dev->d.fb_per_wb * dev->num_dus;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::map<u64, u32> src = gather_and_read(N);
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(write_slot());
        ASSERT_FALSE(ndm_dev_frozen(zn->dev)) << "the card froze";
        for (const auto &[l, from] : src)
            EXPECT_NE(pbn_of(l), from) << "lbn " << l << " moved";
        /* Host writes on every DU, GC's among them. */
        for (u32 l = 0; l < H; l++)
            ASSERT_EQ(write_block(N + l, 2 + round), 0);
        ASSERT_FALSE(ndm_dev_frozen(zn->dev)) << "the card froze";
    }
    for (u64 l = 0; l < N; l++)
        EXPECT_TRUE(reads_back(l, 1)) << "lbn " << l;
    for (u64 l = 0; l < H; l++)
        EXPECT_TRUE(reads_back(N + l, 4)) << "lbn " << N + l;
    EXPECT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
}

/* GC gets single-plane allocations, one write buffer each, as when a
 * companion pool of its work group is busy. */
int one_plane_grab(struct btu_device *dev, struct btu_alloc_req *rq, u32 *sp, void *)
{
    const int d = grab_empty_slot(dev, nullptr, rq->kind, rq->wtype, 0, rq->forced, sp, nullptr);
    if (rq->kind == ASEG_KIND_GC)
        *sp = 1;
    return d;
}

/* A write given one write buffer places what fits and carries the rest:
 * carried units stay mapped at their sources, the slot's next gathering
 * leaves room for them and its next write places them first, and what is
 * left at the set's end gets a write of its own. Every block reads back. */
TEST_F(GcMove, UnitsBeyondTheAllocationAreCarriedToTheNextWrite)
{
    const u32 D = dev->d.data_fb_per_wb, x = K * g->pools;
    ASSERT_LT(D, g->max_units);
    struct btu_slot_source saved = dev->aseg->src;
    dev->aseg->src.grab = one_plane_grab;
    const struct gc_io_ctx *c = (const struct gc_io_ctx *)g->wnio[x]->priv;

    std::map<u64, u32> src = gather_and_read(24 * g->max_units);
    ASSERT_FALSE(HasFailure());
    const u32 n = (u32)src.size();
    ASSERT_GT(n, D);
    ASSERT_NO_FATAL_FAILURE(write_once());
    ASSERT_EQ(c->nwbs, 1u) << "one write buffer";
    EXPECT_EQ(c->count, D);
    EXPECT_EQ(g->carry[x], n - D);
    std::map<u64, bool> held = slot_units();
    EXPECT_EQ(held.size(), (size_t)(n - D));
    for (const auto &[l, carried] : held) {
        EXPECT_TRUE(carried) << "lbn " << l;
        EXPECT_EQ(pbn_of(l), src.at(l)) << "lbn " << l << " stays at its source";
    }
    for (const auto &[l, from] : src) {
        if (!held.count(l)) {
            EXPECT_NE(pbn_of(l), from) << "lbn " << l << " moved";
        }
    }

    /* The slot's next gathering and read; its write places the carried
     * units first. */
    io->free_slots--;
    ASSERT_EQ(gc_take_bit(io->busy, g->pools), 0u);
    const int m = select_regular_src_blocks(dev, K, 0, first, K, 0);
    ASSERT_GT(m, 0) << "the victim has more";
    EXPECT_LE((u32)m, g->max_units - (n - D)) << "room left for the carried units";
    for (u32 y = first; y < first + g->max_units; y++)
        if (g->u.lbn[y] != GC_UNIT_EMPTY_LBN && !g->u.carried[y])
            src[g->u.lbn[y]] = g->u.src_pbn[y];
    io->read_fired++;
    ASSERT_EQ(gc_submit_read(dev, first, 0, (u32)m, K), 0);
    ASSERT_TRUE(ztc_wait_for([&] { return io->rdone.load() == 1; }, 30000));
    ASSERT_NO_FATAL_FAILURE(write_once());
    ASSERT_EQ(c->nwbs, 1u);
    const u32 to_place = n - D + (u32)m;
    EXPECT_EQ(c->count, std::min(D, to_place));
    EXPECT_EQ(g->carry[x], to_place > D ? to_place - D : 0u);
    for (const auto &[l, carried] : held) {
        const u32 now = pbn_of(l);
        EXPECT_TRUE(now >= c->first_dst_pbn && now < c->first_dst_pbn + (n - D))
            << "lbn " << l << " at " << now << ", the write's first block " << c->first_dst_pbn;
    }

    /* What is still carried: the set's end writes it, on two planes now. */
    dev->aseg->src = saved;
    ASSERT_NO_FATAL_FAILURE(write_carried());
    EXPECT_TRUE(slot_units().empty());
    for (const auto &[l, from] : src) {
        EXPECT_NE(pbn_of(l), from) << "lbn " << l << " moved";
        EXPECT_TRUE(reads_back(l, 1)) << "lbn " << l;
    }
}

/* Cards whose free erase blocks lost a column after the victim was
 * written: GC's write buffers there take the replacement layout beside a
 * regular plane, or on both planes of every other row. Every moved block reads back as written, and one
 * in a replacement write buffer sits in a usable block with its pieces
 * (and its parity) around the bad column. */
struct bbr_card {
    const char *name;
    bool type5;
    u32 lanes, raid;
    bool both_planes;
};
inline void PrintTo(const bbr_card &c, std::ostream *os) { *os << c.name; }

class GcMoveCards : public GcSlot, public ::testing::WithParamInterface<bbr_card> {
protected:
    void SetUp() override
    {
        GcSlot::SetUp();
        ASSERT_NO_FATAL_FAILURE(start(GetParam().raid, GetParam().type5));
    }
};

TEST_P(GcMoveCards, BlocksMovedIntoReplacementWriteBuffersReadBack)
{
    const bbr_card &p = GetParam();
    ASSERT_TRUE(btu_layout_bbr_supported(dev));
    const u32 per_wb = dev->d.fb_per_wb, bbrs = g->ctr[GCC_BBR_WBS].load();
    const u32 N = 3 * g->max_units;
    const std::map<u64, u32> src = gather_and_read(N, [&] {
        grow_bad_column(p.lanes, [&](u32 i) { return (p.both_planes ? i / 2 : i) % 2 == 0; });
    });
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(write_slot());
    ASSERT_FALSE(ndm_dev_frozen(zn->dev)) << "the card refused a write";
    EXPECT_EQ(io->free_slots.load(), g->pools);
    u32 into_bbr = 0;
    std::vector<u8> want(4096);
    for (const auto &[l, from] : src) {
        SCOPED_TRACE("where lbn " + std::to_string(l) + " went");
        const u32 pbn = pbn_of(l);
        EXPECT_NE(pbn, from) << "moved";
        if (btu_layout_get_object(dev, pbn)->type != BTU_LAYOUT_BBR)
            continue;
        into_bbr++;
        EXPECT_LT(pbn % per_wb, dev->d.bbr_fb_per_wb) << "a usable block";
        pattern(want.data(), l, 1);
        ASSERT_NO_FATAL_FAILURE(bbr_pieces_hold(pbn, want.data()));
    }
    EXPECT_GT(into_bbr, 0u) << "blocks moved into replacement write buffers";
    EXPECT_GT(g->ctr[GCC_BBR_WBS].load(), bbrs);
    for (u64 l = 0; l < N; l++)
        EXPECT_TRUE(reads_back(l, 1)) << "lbn " << l;
    EXPECT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
    EXPECT_FALSE(ndm_dev_frozen(zn->dev));
}

INSTANTIATE_TEST_SUITE_P(
    Cards, GcMoveCards,
    ::testing::Values(bbr_card{"Col1Raid", false, 0xC, 1, false}, bbr_card{"Col0Raid", false, 0x3, 1, false},
                      bbr_card{"Col3NoRaid", false, 0xC0, 0, false},
                      bbr_card{"Col2RaidOnePlaneWlc", true, 0x30, 1, false}),
    [](const ::testing::TestParamInfo<bbr_card> &i) { return std::string(i.param.name); });

/* Rows that lost the column in both planes: the host's delayed writes
 * there (the detach's map dump among them) leave the column out. */
INSTANTIATE_TEST_SUITE_P(
    BothPlanes, GcMoveCards,
    ::testing::Values(bbr_card{"Col1Raid", false, 0xC, 1, true}, bbr_card{"Col2NoRaid", false, 0x30, 0, true}),
    [](const ::testing::TestParamInfo<bbr_card> &i) { return std::string(i.param.name); });

/* Host writes onto rows whose erase blocks lost a column in both planes:
 * the column their delayed writes leave out is checked at the block its
 * DW-Start opened it at, and every block reads back. */
TEST_F(GcMove, HostWritesOnRowsPartBadInBothPlanesComplete)
{
    grow_bad_column(0xC, [](u32 i) { return (i / 2) % 2 == 0; });
    const u32 N = 300;
    for (u32 l = 0; l < N; l++)
        ASSERT_EQ(write_block(l, 3), 0) << "lbn " << l;
    close_open_segments();
    for (u32 l = 0; l < N; l++)
        EXPECT_TRUE(reads_back(l, 3)) << "lbn " << l;
    EXPECT_FALSE(ndm_dev_frozen(zn->dev));
}

/* The pools a force commit reached, through the block device's own. */
struct fc_spy {
    qftl_force_commit_fn fn;
    void *arg;
    std::vector<u32> pools;
};
static int spy_commit(void *arg, u32 du, u32 flags, u32 wait)
{
    struct fc_spy *s = (struct fc_spy *)arg;
    s->pools.push_back(du);
    EXPECT_EQ(flags, 3u);
    EXPECT_EQ(wait, 1u);
    return s->fn(s->arg, du, flags, wait);
}

/* Host writes leave pools with open delayed writes; a GC write the
 * allocator asks to force-commit reaches them through its pool's work
 * group, and a group of more than eight companions makes the partition
 * read-only. */
TEST_F(GcMove, ForcedAllocationCommitsTheWorkGroup)
{
    struct row {
        bool whole_card;            /* every pool in every group, else the open ones */
        bool ro;
    } rows[] = {{false, false}, {true, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.whole_card);
        const std::map<u64, u32> src = gather_and_read(96);
        ASSERT_FALSE(HasFailure());
        /* A delayed write left open by the host (its timer may have
         * committed the earlier ones). */
        u64 open[2] = {0, 0};
        for (u32 l = 1000; l < 1010 && !r.ro && !open[0] && !open[1]; l++) {
            ASSERT_EQ(write_block(l, 1), 0);
            open[0] = dev->du_mask[BTU_DUM_INUSE][0];
            open[1] = dev->du_mask[BTU_DUM_INUSE][1];
        }
        ASSERT_TRUE(r.ro || open[0] || open[1]) << "the host's writes leave delayed writes open";
        ASSERT_LE(__builtin_popcountll(open[0]) + __builtin_popcountll(open[1]), 8);
        u64 saved[BTU_MAX_POOLS][2];
        memcpy(saved, dev->wg_mask, sizeof(saved));
        /* Each pool's group gains the open pools as companions. */
        for (u32 p = 0; p < dev->num_dus; p++) {
            dev->wg_mask[p][0] |= r.whole_card ? ~0ull >> (64 - dev->num_dus) : open[0];
            dev->wg_mask[p][1] |= r.whole_card ? 0 : open[1];
        }
        fc_spy spy = {dev->force_commit, dev->force_commit_arg, {}};
        dev->force_commit = spy_commit;
        dev->force_commit_arg = &spy;
        /* The allocator's next sample finds a pool held since the last. */
        dev->aseg->total_allocs = ~0ull;
        dev->du_mask[BTU_DUM_SAMPLED][0] |= 1;
        write_once();
        /* The busy companions may have made it a one-buffer write: what it
         * carried stays where it is. */
        gc_drop_carried(g, K, 0);
        dev->force_commit = spy.fn;
        dev->force_commit_arg = spy.arg;
        memcpy(dev->wg_mask, saved, sizeof(saved));
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(qftl_is_ro(dev), r.ro);
        EXPECT_EQ(log_count("can not handle a work group which serves more than MAX DUs"), r.ro ? 1 : 0);
        std::set<u32> reached(spy.pools.begin(), spy.pools.end()), want;
        for (u32 p = 0; p < dev->num_dus; p++)
            if (btu_m128_test(open, p))
                want.insert(p);
        if (!r.ro) {
            EXPECT_EQ(reached, want);
            EXPECT_EQ(reached.size(), spy.pools.size()) << "each pool once";
            for (const auto &[l, from] : src)
                EXPECT_TRUE(reads_back(l, 1)) << "lbn " << l;
        }
    }
}

/* Passes of the GC thread over passive segments that hold valid blocks,
 * GC due from one used segment on. */
class GcSetReuse : public GcBgDisk {
protected:
    /* The most victims one pool offers in turn: passive segments with valid
     * blocks, in a pool GC does not skip for its many free segments. Host
     * writes need not spread evenly over the pools, so rounds of writes may
     * leave fewer than one victim a round in the pools GC takes from. */
    u32 victims_in_turn()
    {
        struct btu_seg_acct *a = dev->acct;
        const u32 free_all = a->free.load();
        u32 most = 0;
        for (u32 p = 0; p < g->pools; p++) {
            if (fseg_pool(dev, p)->free > free_all / g->pools + 4)
                continue;
            u32 n = 0;
            for (u32 i = p * a->segs_per_pool; i < (p + 1) * a->segs_per_pool && i < a->nsegs; i++) {
                const struct btu_segh *s = fseg_seg(dev, i);
                n += s->sf_seg_type == SEG_TYPE_PASSIVE && (u32)s->inval_cnt < dev->d.blks_per_seg;
            }
            most = n > most ? n : most;
        }
        return most;
    }
};

/* The two sets alternate, so a pass's third cycle and every pass after the
 * first move a set chosen before: its new victims are gathered from their
 * first block, every block of every victim a pass moved left it, the
 * counter tells each block that left, and every block reads its last
 * data. */
TEST_F(GcSetReuse, NewVictimsOfASetChosenAgainMove)
{
    ASSERT_NO_FATAL_FAILURE(up());
    /* Every cycle an SOS one: a regular cycle waits until user writes take
     * the credits GC gave them, and no user writes come here, so a pass
     * whose SOS cycles left valid blocks would never end. */
    g->sos_limit = ~0u;
    struct row {
        const char *what;
        u32 rounds;             /* passive segments per pool before the pass */
        u32 cycles;             /* cycles that must move data */
    } rows[] = {
        {"first pass: its third cycle moves set 0 again", 3, 3},
        {"second pass: its first cycle moves set 0 again", 1, 1},
    };
    const u32 bps = dev->d.blks_per_seg;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const u64 first_lbn = next_lbn;
        ASSERT_NO_FATAL_FAILURE(write_rounds(r.rounds));
        for (u32 more = 0; victims_in_turn() < r.cycles; more++) {
            ASSERT_LT(more, 4u) << "rounds of writes leave no pool GC takes from " << r.cycles << " victims";
            ASSERT_NO_FATAL_FAILURE(write_rounds(1));
        }
        /* The segments this row's writes went to. */
        std::set<u32> written;
        for (u64 l = first_lbn; l < next_lbn; l++)
            written.insert(pbn_of(l) / bps);
        std::map<u64, u32> seg_of;
        std::map<u32, u32> chosen_before;
        for (const auto &[l, v] : ver) {
            const u32 s = pbn_of(l) / bps;
            seg_of[l] = s;
            chosen_before[s] = fseg_seg(dev, s)->gc_count;
        }
        const u32 moved = g->ctr[GCC_BLOCKS_MOVED].load(), success = g->ctr[GCC_SUCCESS].load();
        const u32 passes = g->ctr[GCC_TIMES].load();
        const thresholds was = lower_thresholds(1);
        gc_enque_rq(dev, 1, 0, 0, GC_RQ_SOS | GC_RQ_REGULAR);
        const bool ended = ztc_wait_for(
            [&] { return g->ctr[GCC_TIMES].load() > passes && g->gc_mode.load() == GC_MODE_NONE; }, 300000);
        restore_thresholds(was);
        ASSERT_TRUE(ended) << "the pass ends once no victim holds valid blocks\n" << gc_text();
        /* The pass ends at a set with nothing to move; the other set was
         * chosen in that cycle and is never moved. A request that wakes GC
         * after the pass may choose set 0 anew, before its victims' last
         * invalidations land: victims still in a set do not count. */
        std::set<u32> unmoved;
        for (u32 si = 0; si < 2; si++)
            for (u32 p = 0; p < g->pools; p++)
                if (g->set[si].victim[p])
                    unmoved.insert(g->set[si].victim[p]->sf_no);
        /* The rounds also close GC's open segments, which turn passive once
         * the pass writes to their pool again: the pass may end right after
         * choosing them, and a later request may drop them from set 0. */
        /* A set chosen again drops the victims it held unmoved, whose
         * blocks all stay: a victim counts once a block of it moved. */
        std::map<u32, u32> out_of, in_of;
        u32 left = 0, from_victims = 0, gone = 0, from_others = 0;
        for (const auto &[l, s] : seg_of) {
            const bool chosen = fseg_seg(dev, s)->gc_count != chosen_before[s];
            const bool out = pbn_of(l) / bps != s;
            gone += out;
            from_others += out && !chosen;
            if (!chosen || unmoved.count(s) || !written.count(s))
                continue;
            (out ? out_of : in_of)[s]++;
        }
        for (const auto &[s, n] : out_of) {
            from_victims += n + in_of[s];
            left += in_of[s];
        }
        const std::string t = gc_text();
        EXPECT_GE(g->ctr[GCC_SUCCESS].load() - success, r.cycles) << t;
        EXPECT_GT(from_victims, 0u);
        EXPECT_EQ(left, 0u) << "of " << from_victims << " blocks of chosen victims";
        EXPECT_EQ(from_others, 0u) << "blocks left segments never chosen";
        EXPECT_EQ(g->ctr[GCC_BLOCKS_MOVED].load() - moved, gone) << t;
        EXPECT_EQ(value(t, "GC failed"), 0u);
        EXPECT_FALSE(qftl_is_ro(dev));
        EXPECT_EQ(mismatches(), std::vector<u64>{});
    }
}

} // namespace

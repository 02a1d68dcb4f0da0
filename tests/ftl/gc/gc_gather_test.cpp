/* Gathering the still-valid blocks of a victim for a slot, and the pool
 * weights that spread a slot over the pools. */
#include <map>
#include <set>

#include "gc_fixture.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/gc/gc_gather.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/seg/btu_segh.h"

namespace {

constexpr u32 SET = GC_KIND_RET;   /* the set no GC cycle uses */

class GcGather : public GcDisk {
protected:
    void SetUp() override
    {
        GcDisk::SetUp();
        ASSERT_NO_FATAL_FAILURE(up());
        btu_gc_deinit_thread(dev);
        S = &g->set[SET];
    }
    /* Every unit the set gives to slot 0 of the retention kind, the slot
     * emptied after each call as its release would. */
    std::map<u64, u32> gather_all()
    {
        std::map<u64, u32> got;
        const u32 first = GC_KIND_RET * g->pools * g->max_units;
        for (int calls = 0; calls < 10000; calls++) {
            const int n = select_regular_src_blocks(dev, SET, 0, first, GC_KIND_RET, 0);
            if (n == -2)
                break;
            EXPECT_GT(n, 0);
            EXPECT_LE((u32)n, g->max_units);
            for (u32 x = first; x < first + g->max_units; x++) {
                if (g->u.lbn[x] == GC_UNIT_EMPTY_LBN)
                    continue;
                EXPECT_TRUE(got.emplace(g->u.lbn[x], g->u.src_pbn[x]).second) << "lbn " << g->u.lbn[x] << " once";
                g->u.lbn[x] = GC_UNIT_EMPTY_LBN;
                g->u.ns[x] = 0;
            }
        }
        return got;
    }

    struct gc_victim_set *S = nullptr;
};

/* Entries whose lbn maps elsewhere are stale; every other block of the
 * victim is gathered once, from where the map says it is. */
TEST_F(GcGather, ValidBlocksOfTheVictimOnceStaleOnesNot)
{
    const u32 N = 96;
    std::map<u32, std::vector<u64>> by_seg;
    const u32 seg = written_victim(N, &by_seg);
    const std::set<u64> in_seg(by_seg[seg].begin(), by_seg[seg].end());
    ASSERT_GE(in_seg.size(), 2u);
    /* Half of the victim's entries name lbns that map elsewhere now, as
     * after a rewrite: those are stale. */
    const u32 p = stage(seg, SET), bps = dev->d.blks_per_seg;
    u64 elsewhere = N;
    for (u32 l = 0; l < N; l++)
        if (!in_seg.count(l))
            elsewhere = l;
    ASSERT_LT(elsewhere, (u64)N);
    std::set<u64> want;
    for (u32 i = 0; i < bps; i++) {
        const size_t e = (size_t)p * bps + i;
        if (S->rmap_ns[e] || !in_seg.count(S->rmap_lbn[e]))
            continue;
        if (S->rmap_lbn[e] % 2)
            want.insert(S->rmap_lbn[e]);
        else
            S->rmap_lbn[e] = elsewhere;
    }
    ASSERT_FALSE(want.empty());
    const std::map<u64, u32> got = gather_all();
    std::set<u64> got_lbns;
    for (const auto &[l, src] : got) {
        got_lbns.insert(l);
        EXPECT_EQ(src, pbn_of(l)) << l;
    }
    for (u64 l : want)
        EXPECT_TRUE(got_lbns.count(l)) << "lbn " << l << " gathered";
    EXPECT_EQ(got_lbns, want);
    EXPECT_EQ(S->pools[0], 0ul);
}

/* A victim erased after its selection gives nothing from where it was. */
TEST_F(GcGather, VictimErasedSinceSelectionGivesNothing)
{
    ASSERT_EQ(write_block(5, 5), 0);
    const u32 seg = pbn_of(5) / dev->d.blks_per_seg;
    const u32 p = stage(seg, SET);
    S->victim_ec[p]++;
    EXPECT_EQ(select_regular_src_blocks(dev, SET, 0, GC_KIND_RET * g->pools * g->max_units, GC_KIND_RET, 0), -2);
}

TEST_F(GcGather, WeightsAreCountsOverTheSmallest)
{
    struct row {
        u32 weighted;
        u32 count[4], want[4];
    } rows[] = {
        {1, {0, 5, 12, 3}, {0, 2, 4, 1}},
        {1, {7, 7, 7, 7}, {1, 1, 1, 1}},
        {0, {0, 5, 12, 3}, {0, 0, 0, 0}},
    };
    for (const auto &r : rows) {
        enable_weighted_gc_rd = r.weighted;
        for (u32 p = 0; p < g->pools; p++)
            S->rem_weight[p][0] = S->rem_weight[p][1] = 0;
        for (u32 p = 0; p < 4; p++)
            S->rem_weight[p][0] = r.count[p];
        update_pool_info_for_each_pool(g, SET);
        for (u32 p = 0; p < 4; p++)
            EXPECT_EQ(S->rem_weight[p][1], r.want[p]) << r.weighted << " pool " << p;
    }
}

/* The drop rules of a cache namespace. */
TEST_F(GcGather, DropRules)
{
    const u32 ns = 7;
    struct btu_ns_slot *sl = &dev->ns->slot[ns];
    sl->flags = BTU_NS_VALID | BTU_NS_QCACHE;
    sl->total_capacity = 1000;
    sl->valid_fb = 10;
    const u32 bps = dev->d.blks_per_seg;
    struct row {
        u32 df, cls, hit, rd;
        bool drop;
    } rows[] = {
        {0x4, 4, 0, 0, true},           /* REC_H goes with bit 2 */
        {0x3, 4, 0, 0, false},
        {0x2, 3, 129, bps, false},      /* hot: kept whatever the reads */
        {0x2, 3, 1, bps, true},         /* 1 read a block: 0x40000 >= 65536 */
        {0x2, 3, 5, bps, false},
        {0x3, 3, 16, bps, true},        /* both bits: 0x100000 */
        {0x3, 2, 16, bps, false},       /* REC_L: a quarter of it */
        {0x3, 2, 4, bps, true},
        {0x1, 3, 0, 0, false},          /* bit 0 alone leaves REC_M */
    };
    for (const auto &r : rows)
        EXPECT_EQ(gc_drop_unit(g, ns, r.cls, r.hit, r.rd, r.df), r.drop)
            << r.df << " " << r.cls << " " << r.hit << " " << r.rd;
    /* An over-full cache drops what is not hot. */
    sl->valid_fb = 2000;
    const u32 caps = g->ctr[GCC_REC_CAP_DROP].load();
    EXPECT_TRUE(gc_drop_unit(g, ns, 3, 100, 0, 0x2));
    EXPECT_EQ(g->ctr[GCC_REC_CAP_DROP].load() - caps, 1u);
    EXPECT_EQ(sl->cap_drops.load(), 1u);
    sl->flags = 0;
    sl->valid_fb = 0;
}

} // namespace

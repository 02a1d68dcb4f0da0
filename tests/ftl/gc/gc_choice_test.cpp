/* What a GC cycle decides: the user rate against the thresholds, and which
 * segment of a pool becomes the victim. */
#include <unistd.h>

#include "gc_fixture.h"
#include "ftl/src/gc/gc_victim.h"
#include "ftl/src/seg/btu_segh.h"

namespace {

/* T 1000, P 24, 512 blocks a segment, H = T unless given. */
TEST(GcRate, DecisionsAroundTheThresholds)
{
    const u32 T = 1000, P = 24, B = 512;
    struct row {
        u32 U, H;
        bool sos;
        s64 gain, want_gain;
        bool inc, zero, half;
    } rows[] = {
        {T - 2 * P, T, false, 100, 100, false, false, false},           /* not close enough to raise */
        {T - 2 * P + 1, T, false, 100, 100 + (2 * P - 1) * B, true, false, false},
        {T - 1, T, false, 100, 100 + B, true, false, false},
        {T - 1, T, true, 100, 100, false, false, false},                /* SOS: no raise */
        {T, T, false, 100, 100, false, false, false},
        {T + 3 * P, T, false, 100, 100, false, false, false},           /* half needs strictly more */
        {T + 3 * P + 1, T, false, 101, 50, false, false, true},
        {T + 5 * P, T, false, 100, 50, false, false, true},             /* zero needs strictly more */
        {T + 5 * P + 1, T, false, 100, 0, false, true, false},
        {T + 3 * P + 1, T + P, false, 100, 100, false, false, false},   /* H above T */
        {T + 4 * P + 1, T + P, false, -7, -3, false, false, true},      /* signed halving */
    };
    for (const auto &r : rows) {
        const struct gc_rate d = gc_decide_rate(r.U, T, r.H, P, B, r.gain, r.sos);
        EXPECT_EQ(d.gain, r.want_gain) << r.U;
        EXPECT_EQ(d.inc, r.inc) << r.U;
        EXPECT_EQ(d.zero, r.zero) << r.U;
        EXPECT_EQ(d.half, r.half) << r.U;
    }
}

class GcVictim : public GcDisk {
protected:
    void SetUp() override
    {
        GcDisk::SetUp();
        ASSERT_NO_FATAL_FAILURE(up());
        /* Nothing else looks at the records while they are staged. */
        btu_gc_deinit_thread(dev);
        a = dev->acct;
        /* The erase thread types a segment free before it hands it to the
         * free tree, and checks the type then: staging waits for it. */
        for (int t = 0; t < 60000 && (get_total_dirty_segs(dev) || READ_ONCE(a->delayed_cnt)); t++)
            usleep(1000);
        ASSERT_EQ(get_total_dirty_segs(dev), 0u);
        ASSERT_EQ(READ_ONCE(a->delayed_cnt), 0u);
        for (u32 i = 0; i < a->segs_per_pool && staged.size() < 3; i++) {
            struct btu_segh *s = fseg_seg(dev, i);
            if (s->sf_seg_type == SEG_TYPE_FREE) {
                staged.push_back(s);
                saved.push_back({s->sf_seg_type, s->inval_cnt, s->sf_erase_count, s->state, s->rd_cnt, s->gc_count});
            }
        }
        ASSERT_EQ(staged.size(), 3u);
        free0 = fseg_pool(dev, 0)->free;
    }
    void TearDown() override
    {
        for (size_t i = 0; i < staged.size(); i++) {
            struct btu_segh *s = staged[i];
            s->sf_seg_type = saved[i].type;
            s->inval_cnt = saved[i].inval;
            s->sf_erase_count = saved[i].ec;
            s->state = saved[i].state;
            s->rd_cnt = saved[i].rd;
            s->gc_count = saved[i].gc;
        }
        if (a)
            fseg_pool(dev, 0)->free = free0;
        GcDisk::TearDown();
    }
    /* Segment k of the staged ones made a passive data segment. */
    struct btu_segh *passive(size_t k, u32 inval, u32 ec)
    {
        struct btu_segh *s = staged[k];
        s->sf_seg_type = SEG_TYPE_PASSIVE;
        s->inval_cnt = (s32)inval;
        s->sf_erase_count = ec;
        return s;
    }
    struct btu_segh *victim()
    {
        bool pending = false;
        struct btu_segh *v = gc_pool_victim(g, 0, &pending);
        EXPECT_FALSE(pending);
        return v;
    }

    struct btu_seg_acct *a = nullptr;
    std::vector<struct btu_segh *> staged;
    struct fields {
        u32 type;
        s32 inval;
        u32 ec, state, rd, gc;
    };
    std::vector<fields> saved;
    u32 free0 = 0;
};

TEST_F(GcVictim, HighestScoreThenLowerEraseCountThenFirst)
{
    struct row {
        u32 inval[3], ec[3];
        int want;
    } rows[] = {
        {{10, 30, 20}, {5, 5, 5}, 1},
        {{30, 30, 20}, {5, 4, 5}, 1},   /* tie: the lower erase count */
        {{30, 30, 30}, {4, 4, 4}, 0},   /* full tie: the first stays */
        {{30, 30, 30}, {6, 5, 4}, 2},
    };
    for (const auto &r : rows) {
        for (size_t k = 0; k < 3; k++)
            passive(k, r.inval[k], r.ec[k]);
        EXPECT_EQ(victim(), staged[(size_t)r.want]) << r.inval[0] << " " << r.ec[0];
        for (size_t k = 0; k < 3; k++)
            staged[k]->state &= ~GC_SEG_COOL;
    }
}

TEST_F(GcVictim, SkippedPoolBoundary)
{
    passive(0, 40, 1);
    const u32 limit = a->free.load() / g->pools + 4;
    struct row {
        u32 pool_free;
        bool chosen;
    } rows[] = {{limit, true}, {limit + 1, false}};
    for (const auto &r : rows) {
        fseg_pool(dev, 0)->free = r.pool_free;
        const u32 skipped = g->ctr[GCC_DU_SKIPPED].load();
        EXPECT_EQ(victim() != nullptr, r.chosen) << r.pool_free;
        EXPECT_EQ(g->ctr[GCC_DU_SKIPPED].load() - skipped, r.chosen ? 0u : 1u);
        staged[0]->state &= ~GC_SEG_COOL;
    }
}

/* A chosen segment sits out its pool's next two selections. */
TEST_F(GcVictim, ChosenSegmentCoolsDownForTwoSelections)
{
    passive(0, 40, 1);
    passive(1, 20, 1);
    bool pending = false;
    ASSERT_EQ(victim(), staged[0]);
    staged[0]->state |= GC_SEG_COOL;    /* as the selection marks it */
    EXPECT_EQ(victim(), staged[1]);
    staged[1]->state &= ~GC_SEG_COOL;
    EXPECT_EQ(victim(), staged[1]);
    staged[1]->state &= ~GC_SEG_COOL;
    EXPECT_EQ(gc_pool_victim(g, 0, &pending), staged[0]);
}

/* Fully invalid but still read: neither freed nor chosen. A candidate
 * that is only allowed fully invalid use is passed over. */
TEST_F(GcVictim, SegmentsThatAreNotCandidates)
{
    struct btu_segh *s = passive(0, dev->d.blks_per_seg, 1);
    s->rd_cnt = 1;
    const u32 passive_before = a->passive.load();
    EXPECT_EQ(victim(), nullptr);
    EXPECT_EQ(s->sf_seg_type, SEG_TYPE_PASSIVE);
    EXPECT_EQ(a->passive.load(), passive_before);
    s->rd_cnt = 0;
    s->sf_seg_type = SEG_TYPE_FREE;
    struct btu_segh *t = passive(1, 50, 1);
    t->state |= 0x800;
    EXPECT_EQ(victim(), nullptr);
    t->state = 0x40;
    EXPECT_EQ(victim(), nullptr);
}

} // namespace

/* What a GC cycle decides: the user rate against the thresholds, and which
 * segment of a pool becomes the victim. */
#include <unistd.h>

#include <cstring>
#include <memory>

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

/* Which cache classes a cycle may drop, from the class counters against
 * 110 % of the logical blocks (hi) and the logical blocks (lo). */
TEST(GcDropFlags, ClassCountersAgainstTheThresholds)
{
    std::unique_ptr<btu_device> d(new btu_device());
    d->d.lblks_110 = 1100;
    d->d.rec_thr_lo = 1000;
    struct row {
        bool sparse;
        u32 cls[5];
        u32 want;
    } rows[] = {
        {false, {2000, 2000, 2000, 2000, 2000}, 0},     /* dense maps keep no classes */
        {true, {0, 0, 0, 0, 0}, 0x4},                   /* REC_H always */
        {true, {400, 300, 200, 100, 9000}, 0x4},        /* REC_H never counts */
        {true, {400, 300, 200, 101, 0}, 0x6},           /* lo passed */
        {true, {0, 0, 0, 1001, 0}, 0x6},
        {true, {500, 400, 200, 0, 0}, 0x6},             /* hi reached, not passed */
        {true, {500, 400, 201, 0, 0}, 0x7},
        {true, {0, 1101, 0, 0, 0}, 0x7},                /* dirty data counts */
        {true, {0, 0, 1100, 5000, 0}, 0x6},             /* REC_M only towards lo */
    };
    for (const auto &r : rows) {
        d->feature_word = r.sparse ? BTU_FEAT_SPARSE : 0;
        for (u32 c = 0; c < 5; c++)
            d->attr_valid[c] = r.cls[c];
        EXPECT_EQ(gc_drop_flags(d.get()), r.want)
            << r.sparse << " " << r.cls[0] << " " << r.cls[1] << " " << r.cls[2] << " " << r.cls[3];
    }
}

/* The credit of a segment holding 10 REC_L, 40 REC_M and 7 REC_H blocks,
 * by its age, its reads since allocation and the device's reads, on 100
 * segments. */
TEST(GcExtraCredit, ByAgeAndReadHeat)
{
    std::unique_ptr<btu_device> d(new btu_device());
    struct btu_segh s{};
    s.qc[SEGH_QC_REC_L] = 10;
    s.qc[SEGH_QC_REC_M] = 40;
    s.qc[SEGH_QC_REC_H] = 7;
    const u32 now = 100000;
    struct row {
        u32 df;
        s64 up, since_erase;
        u32 segs, seg_reads;
        u64 dev_reads;
        u32 want;
    } rows[] = {
        {0x7, 1000, 299, 100, 0, 0, 7},         /* young: REC_H only */
        {0x3, 1000, 299, 100, 0, 0, 0},
        {0x7, 299, 5000, 100, 0, 0, 7},         /* as old as the FTL's start at most */
        {0x7, 1000, -5, 100, 0, 0, 7},          /* erased "after" now */
        {0x7, 1000, 300, 0, 0, 0, 17},          /* no device heat: REC_M stays */
        {0x7, 1000, 300, 100, 0, 0, 57},        /* never read: cold */
        {0x2, 1000, 300, 100, 0, 0, 40},
        {0x1, 1000, 300, 100, 0, 0, 10},
        /* h = 10 * 65536 / 1000 = 655, 4h = 2620 */
        {0x7, 1000, 1000, 100, 10, 3998, 57},   /* d = 2620: cold */
        {0x7, 1000, 1000, 100, 10, 3997, 56},   /* d = 2619: 40 * 2619 / 2620 */
        {0x7, 1000, 1000, 100, 10, 1000, 27},   /* d = 655: 40 * 655 / 2620 */
        {0x2, 1000, 1000, 100, 10, 1000, 10},
        {0x5, 1000, 1000, 100, 10, 1000, 17},
    };
    for (const auto &r : rows) {
        d->total_segs = r.segs;
        d->read_count = r.dev_reads;
        s.qc[SEGH_QC_READ] = r.seg_reads;
        s.sf_erase_time = (u32)((s64)now - r.since_erase);
        EXPECT_EQ(gc_extra_credit(d.get(), &s, r.df, r.up, now), r.want)
            << r.df << " up " << r.up << " age " << r.since_erase << " reads " << r.seg_reads << "/" << r.dev_reads;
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
                saved.push_back({s->sf_seg_type, s->inval_cnt, s->sf_erase_count, s->state, s->rd_cnt, s->gc_count, {}});
                memcpy(saved.back().qc, s->qc, sizeof(s->qc));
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
            memcpy(s->qc, saved[i].qc, sizeof(s->qc));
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
    struct btu_segh *victim(u32 df = 0)
    {
        bool pending = false;
        struct btu_segh *v = gc_pool_victim(g, 0, df, &pending);
        EXPECT_FALSE(pending);
        return v;
    }

    struct btu_seg_acct *a = nullptr;
    std::vector<struct btu_segh *> staged;
    struct fields {
        u32 type;
        s32 inval;
        u32 ec, state, rd, gc;
        u32 qc[6];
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

/* Cached data a cycle may drop counts as reclaimable: a segment freshly
 * up (younger than 300 s) is credited its REC_H blocks, not its REC_M. */
TEST_F(GcVictim, DropCreditDecidesTheVictim)
{
    struct row {
        u32 df, rec_m, rec_h;
        int want;
    } rows[] = {
        {0, 0, 20, 0},          /* dense mode: no credit */
        {0x4, 0, 20, 1},        /* 20 + 20 over 30 */
        {0x4, 0, 5, 0},
        {0x6, 20, 0, 0},
    };
    for (const auto &r : rows) {
        passive(0, 30, 1);
        struct btu_segh *b = passive(1, 20, 1);
        b->qc[SEGH_QC_REC_M] = r.rec_m;
        b->qc[SEGH_QC_REC_H] = r.rec_h;
        EXPECT_EQ(victim(r.df), staged[(size_t)r.want]) << r.df << " " << r.rec_m << " " << r.rec_h;
        for (size_t k = 0; k < 2; k++)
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
    EXPECT_EQ(gc_pool_victim(g, 0, 0, &pending), staged[0]);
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

/* The mount-time recount over a forward map stored without accounting, as
 * the rebuild leaves it: counts per segment, the instance and namespace 0,
 * the unsound entries that make the instance read-only without failing the
 * count, and the sweep that settles the segment types. */
#include <mutex>
#include <set>
#include <utility>

#include "ftl/fixture/fmap_fixture.h"

#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/seg/btu_segh_ctx.h"
#include "kplat/sched.h"

namespace {

std::mutex g_mu;
std::vector<std::pair<u32, u32>> g_writes;    /* segment, mode */

int record_write(struct btu_device *, struct btu_segh *seg, u32 mode)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_writes.emplace_back(seg->sf_no, mode);
    return 0;
}

class Recount : public FmapTest {
protected:
    void SetUp() override
    {
        FmapTest::SetUp();
        g_writes.clear();
        btu_fseg_hdr_writer = record_write;
        dev->d.blks_per_eb_log2 = 6;
        for (u32 s = 0; s < SEGS; s++)
            segs[s].sf_seg_type = SEG_TYPE_PASSIVE;
        /* The header area and the metadata log never hold user blocks. */
        segs[0].sf_seg_type = SEG_TYPE_RESERVED;
        segs[1].sf_seg_type = SEG_TYPE_META;
    }
    void TearDown() override
    {
        btu_fseg_hdr_writer = nullptr;
        num_init_thrs = 8;
        FmapTest::TearDown();
    }
    /* Stored as the replay stores: no accounting. */
    void store(u64 lbn, u32 pbn) { ASSERT_EQ(change(0, lbn, pbn, 0), 0); }
    int recount()
    {
        struct ndm_zone_params zp = {};
        zp.flash_type = 4;
        return update_inval_counts(dev, &zp);
    }
};

/* Every mapped block lowers its segment's invalid count by one and is
 * counted once for the instance and namespace 0, whichever worker meets
 * it; the sweep makes segments with data passive and the empty ones dirty,
 * writes each header queued and then flushes once. */
TEST_F(Recount, CountsPerSegmentEqualWhatWasMapped)
{
    make(false);
    const u64 N = dev->dense_cap / 4096;
    struct Case {
        int threads;
    } cases[] = {{1}, {8}, {3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.threads);
        num_init_thrs = c.threads;
        for (u32 s = 2; s < SEGS; s++) {
            segs[s].sf_seg_type = SEG_TYPE_PASSIVE;
            segs[s].inval_cnt = BPS;
        }
        dev->valid_blks.store(0);
        dev->inval_blks.store(0);
        g_writes.clear();
        /* Segment 2 full, segment 5 one block, 9 a spread from lbns at both
         * ends of the map (the caller's remainder included), 11 the lbns at
         * the workers' edges, the rest empty. */
        std::map<u32, u32> per_seg;
        u64 lbn = 0;
        for (u32 b = 0; b < BPS; b++, lbn++) {
            store(lbn, 2 * BPS + b);
            per_seg[2]++;
        }
        store(N / 2, 5 * BPS + 7);
        per_seg[5]++;
        for (u32 k = 0; k < 5; k++) {
            store(N - 1 - k, 9 * BPS + 3 * k);
            per_seg[9]++;
        }
        /* Each worker's first and last lbn, where its walk starts and ends. */
        const u64 share = N / (u64)c.threads;
        for (u64 w = 1; w < (u64)c.threads; w++)
            for (const u64 l : {w * share - 1, w * share})
                if (l != N / 2)
                    store(l, 11 * BPS + per_seg[11]++);
        const u32 mapped = BPS + 1 + 5 + per_seg[11];
        ASSERT_EQ(recount(), 0);
        EXPECT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
        EXPECT_EQ(dev->valid_blks.load(), mapped);
        EXPECT_EQ(btu_ns_valid_fb_count(dev, 0), mapped);
        u64 inval = 0;
        for (u32 s = 2; s < SEGS; s++) {
            const u32 v = per_seg.count(s) ? per_seg[s] : 0;
            EXPECT_EQ(segs[s].inval_cnt, (s32)(BPS - v)) << s;
            EXPECT_EQ(segs[s].sf_seg_type, v ? SEG_TYPE_PASSIVE : SEG_TYPE_DIRTY) << s;
            if (v)
                inval += BPS - v;
        }
        EXPECT_EQ(dev->inval_blks.load(), inval);
        ASSERT_EQ(g_writes.size(), SEGS - 2 + 1u);
        EXPECT_EQ(g_writes.back(), std::make_pair(SEGS - 1, SEGH_W_SYNC));
        for (size_t i = 0; i + 1 < g_writes.size(); i++)
            EXPECT_EQ(g_writes[i], std::make_pair((u32)(i + 2), SEGH_W_QUEUE));
        /* The namespace's count grows with every round. */
        btu_ns_deinit(dev);
        ASSERT_EQ(btu_ns_early_init(dev), 0);
        for (u64 l = 0; l < N; l++)
            store(l, 0);
    }
}

/* Unsound entries make the instance read-only with their reason and the
 * count goes on; each case on a fresh map. */
TEST_F(Recount, UnsoundEntriesGoReadOnlyAndTheCountCompletes)
{
    struct Case {
        const char *name;
        u32 seg_type;       /* of segment 6 */
        std::vector<std::pair<u64, u32>> maps;
        const char *reason;
        u32 counted;
    } cases[] = {
        {"two lbns on one pbn", SEG_TYPE_PASSIVE, {{10, 6 * BPS + 1}, {11, 6 * BPS + 1}, {12, 6 * BPS + 2}},
         "map corrupted", 3},
        {"an lbn in a sector segment", SEG_TYPE_USB_PASSIVE, {{10, 6 * BPS + 1}, {12, 7 * BPS}},
         "map pointing to invalid segment", 1},
        {"an lbn in the metadata log", SEG_TYPE_PASSIVE, {{10, 1 * BPS + 4}, {12, 7 * BPS}},
         "map pointing to invalid segment", 1},
        {"a pbn past the zone", SEG_TYPE_PASSIVE, {{10, SEGS * BPS + 5}, {12, 7 * BPS}},
         "map pointing to invalid pbn", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make(false);
        for (u32 s = 2; s < SEGS; s++) {
            segs[s].sf_seg_type = SEG_TYPE_PASSIVE;
            segs[s].inval_cnt = BPS;
        }
        segs[6].sf_seg_type = c.seg_type;
        dev->btu_state_flags = 0;
        dev->dump_flags = 3;
        dev->valid_blks.store(0);
        for (const auto &m : c.maps)
            store(m.first, m.second);
        EXPECT_EQ(recount(), 0);
        EXPECT_TRUE(qftl_is_ro(dev));
        EXPECT_STREQ(dev->ro_reason, c.reason);
        EXPECT_EQ(dev->valid_blks.load(), c.counted);
        EXPECT_EQ(dev->dump_flags, 0u);
        btu_trans_deinit(dev);
        btu_ns_deinit(dev);
        ASSERT_EQ(btu_ns_early_init(dev), 0);
    }
}

/* A dirty segment that still holds a block goes read-only; a segment whose
 * count goes below zero fails the count with -22. */
TEST_F(Recount, SweepRefusals)
{
    make(false);
    segs[3].sf_seg_type = SEG_TYPE_DIRTY;
    store(1, 3 * BPS + 1);
    ASSERT_EQ(recount(), 0);
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_NE(std::string(dev->ro_reason).find("seg_no(3) seg_tye(0x20) has unexpected inval count(255)"),
              std::string::npos)
        << dev->ro_reason;

    segs[4].inval_cnt = 0;
    store(2, 4 * BPS + 1);
    EXPECT_EQ(recount(), -EINVAL);
}

/* The sparse map is walked by the caller alone and leaves the instance's
 * valid count as it was; its namespace counts and segments are counted. */
TEST_F(Recount, SparseWalkInTheCaller)
{
    make(true);
    /* Only segment 8 is a data segment here: the reverse map is not up. */
    for (u32 s = 2; s < SEGS; s++)
        segs[s].sf_seg_type = s == 8 ? SEG_TYPE_PASSIVE : SEG_TYPE_RESERVED;
    dev->valid_blks.store(77);
    for (u32 k = 0; k < 40; k++)
        ASSERT_EQ(change(0, 1000 + 3 * k, 8 * BPS + k, 0, 2), 0);
    ASSERT_EQ(recount(), 0);
    EXPECT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
    EXPECT_EQ(dev->valid_blks.load(), 77u);
    EXPECT_EQ(segs[8].inval_cnt, (s32)(BPS - 40));
    EXPECT_EQ(segs[8].qc[2], 40u);
    EXPECT_EQ(dev->attr_valid[2].load(), 40u);
    EXPECT_EQ(btu_ns_valid_fb_count(dev, 0), 40u);
}

} // namespace

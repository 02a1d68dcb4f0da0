/* Bad-block queries and marks on a zone of a model card: what the FTL is
 * told, what the bad-block manager keeps and what the P/E count manager
 * stops counting. */
#include "ndm_fixture.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <tuple>

#include "sch/svc/b2mu_main.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_bb.h"
#include "sch/svc/pemu.h"

namespace {

using loc = std::tuple<u32, u32, u32>;

class NdmBbTest : public NdmTest {
protected:
    struct ndm_zone *z = nullptr;
    s64 eb = 0;

    void SetUp() override
    {
        NdmTest::SetUp();
        ASSERT_EQ(plug(), 0);
        ASSERT_EQ(prepare(), 0);
        ASSERT_EQ(zones(), 0);
        ASSERT_GE(zone_count(), 1u);
        z = zone(0);
        ASSERT_NE(z, nullptr);
        eb = (s64)z->er_blk_sz;
        ASSERT_GT(eb, 0);
    }
    /* The lanes of the erase block at a zone offset. */
    eb_col_list lanes(s64 off, u32 mask = 0xffff)
    {
        ndm_pbn pa;
        eb_col_list l{};
        EXPECT_EQ(lbn2pbn(z, off, &pa), 0);
        ndm_build_lane_list(&z->dus[pa.du], mask, &l);
        return l;
    }
    /* The P/E count manager's bad-block tally per location. */
    std::map<loc, long long> bb_tally()
    {
        std::map<loc, long long> m;
        for (u32 s = 0; s < PEMU_SLICES; s++)
            for (u32 c = 0; c < PEMU_MAX_CHANS; c++)
                for (u32 h = 0; h < PEMU_MAX_SCHANS; h++)
                    if (long long v = atomic64_read(&dev->pemu->bb_per_loc[s][c][h]))
                        m[{s, c, h}] = v;
        return m;
    }
    static std::map<loc, long long> tally_of(const eb_col_list &l)
    {
        std::map<loc, long long> m;
        for (int i = 0; i < l.count; i++)
            m[{l.ent[i].slice, l.ent[i].channel, l.ent[i].subchannel}]++;
        return m;
    }
    static std::map<loc, long long> diff(std::map<loc, long long> after, const std::map<loc, long long> &before)
    {
        for (const auto &[k, v] : before)
            if ((after[k] -= v) == 0)
                after.erase(k);
        return after;
    }
};

TEST_F(NdmBbTest, QueryReportsTheFirstBadBlockOfTheRange)
{
    const u32 nlanes = 2 * z->ncols;
    ASSERT_EQ(ndm_block_mark_bad_noerr_check(z, eb, eb, 0x0008), 0);
    /* The third block is bad too: the answer must describe the second. */
    ASSERT_EQ(ndm_block_mark_bad_noerr_check(z, 2 * eb, eb, 0x0001), 0);
    EXPECT_EQ(dev->bb_changed.load(), 1);

    ndm_bb_result r;
    memset(&r, 0x77, sizeof(r));
    ASSERT_EQ(ndm_block_is_bad(z, 0, 3 * eb, &r), 1);
    EXPECT_EQ(r.lane_mask, 0x0008);
    eb_col_list l = lanes(eb);
    EXPECT_EQ(r.slice_mask, 1u << l.ent[3].slice);
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(r.codes[i], i == 3 ? BT_TEST : BT_GOOD) << "lane " << i;

    /* A range of good blocks: 0, empty masks, every code good. */
    memset(&r, 0x77, sizeof(r));
    EXPECT_EQ(ndm_block_is_bad(z, 3 * eb, 2 * eb, &r), 0);
    EXPECT_EQ(r.lane_mask, 0);
    EXPECT_EQ(r.slice_mask, 0);
    for (u32 i = 0; i < nlanes; i++)
        EXPECT_EQ(r.codes[i], BT_GOOD);

    /* Only the low 16 bits of the forced mark's mask count. */
    ASSERT_EQ(ndm_block_mark_bad_noerr_check(z, 4 * eb, eb, 0x10001), 0);
    EXPECT_EQ(ndm_block_is_bad(z, 4 * eb, eb, &r), 1);
    EXPECT_EQ(r.lane_mask, 0x0001);
    EXPECT_EQ(dev->bb_tobe_reqs.load(), 3u);
    EXPECT_EQ(dev->bb_tobe_fails.load(), 0u);
}

TEST_F(NdmBbTest, MisalignedRangesRefusedBeforeAnyBlock)
{
    char name[16];
    snprintf(name, sizeof(name), "%s", z->name);
    ASSERT_STREQ(name, "a0");
    const long long e = eb, h = eb / 2;
    struct {
        int which;                  /* 0 query, 1 mark */
        s64 off, len;
        std::string log;
    } cases[] = {
        {0, h, eb, "BB check query offset is not aligned. Zone: a0 Offset: " + std::to_string(h) +
                       " Alignment Boundary: " + std::to_string(e) + "."},
        {0, 0, 0, "BB check query length is invalid. Zone: a0 Length: 0 Alignment Boundary: " +
                      std::to_string(e) + "."},
        {0, 0, eb + h, "BB check query length is invalid. Zone: a0 Length: " + std::to_string(e + h) +
                           " Alignment Boundary: " + std::to_string(e) + "."},
        {1, h, eb, "Mark BB requested for unaligned offset. Zone: a0 Offset: " + std::to_string(h) +
                       " Alignment Boundary: " + std::to_string(e) + "."},
        {1, 0, h, "Mark BB requested with invalid length. Zone:a0 Length: " + std::to_string(h) +
                      " Alignment Boundary: " + std::to_string(e) + "."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        ndm_bb_result r;
        int rc = c.which ? ndm_block_mark_bad_noerr_check(z, c.off, c.len, 0x1) : ndm_block_is_bad(z, c.off, c.len, &r);
        EXPECT_EQ(rc, -EINVAL);
        EXPECT_EQ(log_count(c.log), 1);
    }
    EXPECT_EQ(dev->bb_tobe_reqs.load(), 0u) << "no block was touched";
    EXPECT_EQ(dev->bb_changed.load(), 0);
}

TEST_F(NdmBbTest, PeCountManagerToldWhichLanesStopCounting)
{
    const s64 off = 5 * eb;
    const u32 all = (1u << (2 * z->ncols)) - 1;
    struct {
        u32 lane;
        u32 told;                   /* lanes the P/E count manager hears of */
    } steps[] = {
        {0, 0x3},                   /* first bad column: both its lanes */
        {2, all & ~0x3u},           /* second column: the block leaves service */
        {4, 0},                     /* already out of service */
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.lane);
        auto before = bb_tally();
        ASSERT_EQ(ndm_block_mark_bad_noerr_check(z, off, eb, 1u << s.lane), 0);
        const auto want = s.told ? tally_of(lanes(off, s.told)) : std::map<loc, long long>();
        EXPECT_EQ(diff(bb_tally(), before), want);
    }
    /* The other lane of an already bad column changes nothing either. */
    auto before = bb_tally();
    ASSERT_EQ(ndm_block_mark_bad_noerr_check(z, 6 * eb, eb, 0x1), 0);
    ASSERT_EQ(ndm_block_mark_bad_noerr_check(z, 6 * eb, eb, 0x2), 0);
    EXPECT_EQ(diff(bb_tally(), before), tally_of(lanes(6 * eb, 0x3)));
}

TEST_F(NdmBbTest, OrdinaryMarkNeedsAnErrorRecordedFirst)
{
    char line[160];
    /* No pending mark on any lane: the manager refuses. */
    EXPECT_EQ(ndm_block_mark_bad(z, 2 * eb, eb, 0x1, 0), -EINVAL);
    snprintf(line, sizeof(line), "Mark Bad block request on zone: a0 offset: %lld length: %lld failed with error %d.",
             (long long)(2 * eb), (long long)eb, -EINVAL);
    EXPECT_EQ(log_count(line), 1) << line;
    EXPECT_EQ(dev->bb_changed.load(), 0);

    /* An error the scheduler recorded lets the ordinary mark through. */
    ndm_pbn pa;
    ASSERT_EQ(lbn2pbn(z, 2 * eb, &pa), 0);
    eb_col_list l = lanes(2 * eb);
    ASSERT_EQ(b2mu_mark_tobe_bad(dev->b2mu, l.ent[1].slice, l.ent[1].channel, l.ent[1].subchannel, &pa, BT_UE,
                                 z->eb_shift), 0);
    EXPECT_EQ(ndm_block_mark_bad(z, 2 * eb, eb, 0x2, 0), 0);
    ndm_bb_result r;
    EXPECT_EQ(ndm_block_is_bad(z, 2 * eb, eb, &r), 1);
    EXPECT_EQ(r.lane_mask, 0x2);
    EXPECT_EQ(r.codes[1], BT_UE);
}

TEST_F(NdmBbTest, NorWriteFailureStillCountsTheMark)
{
    /* Every program in the bad-block partition fails once. */
    ASSERT_EQ(knob({"nor-fail", "program", "0x200000", "0x200000", "1"}), 0);
    auto before = bb_tally();
    int rc = ndm_block_mark_bad_noerr_check(z, 7 * eb, eb, 0x1);
    ASSERT_EQ(knob({"nor-fail", "off"}), 0);
    EXPECT_LT(rc, 0);
    EXPECT_NE(rc, -EINVAL);
    /* The mark holds in memory, so the flag and the tally follow it. */
    EXPECT_EQ(dev->bb_changed.load(), 1);
    EXPECT_EQ(diff(bb_tally(), before), tally_of(lanes(7 * eb, 0x3)));
    ndm_bb_result r;
    EXPECT_EQ(ndm_block_is_bad(z, 7 * eb, eb, &r), 1);
}

} // namespace

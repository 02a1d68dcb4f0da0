/* The space layer's bad-block accounting through the scheduler's
 * bad-block manager: the static scan of the format, the marking of erase
 * blocks with its counts, read-only entry and low-reserve warning, and the
 * placement of the header area behind the superblock region. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ftl/fixture/ftl_fixture.h"
#include "kplat/mem.h"

namespace {

class Space : public FtlTest {
protected:
    /* The object of a default format request with its derived values. */
    void format_object()
    {
        make_format_dev();
        init_ftl_params_derived(dev);
    }
    void mark(u64 ebk, u32 lanes, u32 reason)
    {
        ASSERT_EQ(ndm_block_mark_bad_common(zn, (s64)eb(ebk), dev->eb_size, lanes, 1, reason), 0);
    }
};

/* Each case marks erase blocks in a segment of its own; the scan's counts
 * grow by what the case's rule adds. */
TEST_F(Space, StaticScanCountsWholeAndPairBadBlocksPerSegment)
{
    up();
    format_object();
    ASSERT_EQ(dev->seg_size / dev->eb_size, 4u);
    const u64 ueb = btu_ueb(dev), repl = btu_repl(dev, ueb);
    ASSERT_GT(repl, 0u);
    const u64 last_seg = dev->zone_size / dev->seg_size - 1;
    struct bad_mark {
        u32 eb_in_seg, lanes, reason;
    };
    struct scan_case {
        const char *what;
        u64 seg;
        std::vector<bad_mark> marks;
        u32 bad;                            /* added to the count */
        u32 lost, pairs;                    /* erase blocks lost whole, in one pair */
        u32 mfg_whole, mfg_pairs;
    } cases[] = {
        {"half the even erase blocks wholly bad", 2, {{0, 0xFF, 0}, {2, 0xFF, 0}}, 4, 4, 0, 0, 0},
        {"the same in the last segment", last_seg, {{0, 0xFF, 0}, {2, 0xFF, 0}}, 2, 0, 0, 0, 0},
        {"one pair of slices", 3, {{1, 0x0C, 0}}, 1, 0, 1, 0, 0},
        {"two slices of two columns", 4, {{1, 0x06, 0}}, 1, 1, 0, 0, 0},
        {"a manufacturer's mark on one lane", 5, {{0, 0x02, 11}}, 1, 0, 1, 0, 1},
        {"manufacturer's marks on lanes 0 and 2", 6, {{0, 0x01, 1}, {0, 0x04, 5}}, 1, 1, 0, 1, 0},
        {"a grown mark", 7, {{3, 0x02, 10}}, 1, 0, 1, 0, 0},
    };
    u64 f0 = 0, m0 = 0;
    u32 b0 = get_static_bad_eb(dev, &f0, &m0);
    EXPECT_EQ(b0, 0u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &m : c.marks)
            mark(c.seg * 4 + m.eb_in_seg, m.lanes, m.reason);
        u64 f = 0, mf = 0;
        const u32 b = get_static_bad_eb(dev, &f, &mf);
        EXPECT_EQ(b - b0, c.bad);
        EXPECT_EQ(f - f0, c.lost * ueb + c.pairs * repl);
        EXPECT_EQ(mf - m0, c.mfg_whole * ueb + c.mfg_pairs * repl);
        b0 = b;
        f0 = f;
        m0 = mf;
    }
}

/* The partly bad and unusable counts follow the pairs a block loses. */
TEST_F(Space, MarkBadMovesABlockFromPartlyBadToUnusable)
{
    up();
    format_object();
    dev->bb_min_limit = dev->bb_warn_limit = ~0ull;
    struct step {
        u32 mask;
        int force;
        u32 partly, unusable;
    } steps[] = {
        {0x0003, 1, 1, 0},                  /* one pair */
        {0x0030, 1, 0, 1},                  /* a second pair */
        {0x0030, 1, 0, 1},                  /* again: no change */
        {0x00C0, 1, 0, 1},                  /* a third pair: unusable already */
    };
    for (const auto &s : steps) {
        EXPECT_EQ(ftl_mark_bad(dev, eb(20), s.mask, s.force), 0) << std::hex << s.mask;
        EXPECT_EQ(dev->partly_bad_ebs.load(), s.partly) << std::hex << s.mask;
        EXPECT_EQ(dev->unusable_ebs.load(), s.unusable) << std::hex << s.mask;
    }
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* Past the minimum limit the instance goes read-only once, with its
 * reason; a refused mark does the same. */
TEST_F(Space, ExhaustedReserveOrRefusedMarkMakesTheInstanceReadOnly)
{
    up();
    format_object();
    const std::string sn = "SN " + std::string(dev->serial) + ": ";
    const std::string ro = sn + "CRITICAL. Partition ztc" + dev->name + " is in READ-ONLY state.";
    dev->bb_min_limit = 0;
    dev->bb_warn_limit = 0;
    dev->dump_flags = 3;
    EXPECT_EQ(ftl_mark_bad(dev, eb(21), 0xFF, 1), 0);
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_EQ(dev->dump_flags, 0u);
    EXPECT_EQ(ring_count(sn + "CRITICAL. Low flash reserves."), 1);
    EXPECT_EQ(ring_count(ro), 1);
    const u64 per = (u64)(dev->d.fb_per_wb - dev->d.rsvd_fb_per_wb) * dev->eb_size / dev->d.fb_per_wb;
    const std::string reason = "Spare reserve exhausted (current:" + std::to_string(per) + " limit:0).";
    EXPECT_EQ(std::string(dev->ro_reason).find(reason), 0u) << dev->ro_reason;
    EXPECT_EQ(ftl_mark_bad(dev, eb(22), 0xFF, 1), 0);
    EXPECT_EQ(ring_count(ro), 1) << "read-only is entered once";

    drop_dev();
    format_object();
    /* Nothing is pending on this block: the commit is refused. */
    EXPECT_EQ(ftl_mark_bad(dev, eb(23), 0x01, 0), -EINVAL);
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_EQ(std::string(dev->ro_reason), "Failed to mark a block bad with error -22\n");
    EXPECT_EQ(dev->partly_bad_ebs.load() + dev->unusable_ebs.load(), 0u);
}

/* Markers crossing the warning level at once: each step of the threshold
 * is taken by one of them, and only that one warns. */
TEST_F(Space, LowReserveWarningOncePerThresholdStep)
{
    up();
    format_object();
    /* A record whose spare ratio the grown bad blocks bring to about 2 %. */
    dev->seg_size = dev->eb_size;
    init_ftl_params_derived(dev);
    dev->total_segs = (u32)(dev->zone_size / dev->seg_size);
    dev->gc_spare_pct = 100;
    dev->sb = (struct ftl_sb *)kzalloc(sizeof(struct ftl_sb), GFP_KERNEL);
    ASSERT_NE(dev->sb, nullptr);
    dev->sb->total_bad_eb = 1;
    const s64 before = (s64)btu_super_get_total_spare_segs(dev, dev->sb) -
                       (s64)btu_super_get_total_ds_rsrvd_segs(dev, dev->sb);
    ASSERT_GT(before, 100);
    dev->grown_bad_ebs.store((u32)(before - 5));
    s64 left = 0, den = 0;
    btu_get_spare_ratio_reserve(dev, &left, &den);
    ASSERT_EQ(left, 5);
    const u32 pct = (u32)(left * 10000 / den);
    dev->bb_min_limit = ~0ull;
    dev->bb_warn_limit = 0;

    std::atomic<int> go{0};
    std::vector<std::thread> t;
    for (u32 i = 0; i < 6; i++)
        t.emplace_back([&, i] {
            while (!go.load())
                ;
            EXPECT_EQ(ftl_mark_bad(dev, eb(30 + i), 0x03, 1), 0);
        });
    go.store(1);
    for (auto &x : t)
        x.join();
    char text[128];
    snprintf(text, sizeof(text), "%sWARNING. Low flash reserves (%u.%02u%%). Prepare to replace this card soon.",
             ("SN " + std::string(dev->serial) + ": ").c_str(), pct / 100, pct % 100);
    const int warned = ring_count(text);
    const u32 thr = dev->low_rsv_warn_thr.load();
    EXPECT_GE(warned, 1);
    EXPECT_EQ((u32)warned, (300 - thr) / 20);
    EXPECT_GE(thr + 20, pct + 1) << "the threshold stops below the ratio";
}

/* The header area's two halves behind the superblock region, skipping
 * unusable erase blocks; its reserved size in segments. */
TEST_F(Space, HeaderAreaHalvesSkipUnusableEraseBlocks)
{
    up();
    format_object();
    dev->sb_first = 0;
    dev->sb_last = eb(15);
    /* Bad in two columns: not for headers. */
    mark(17, 0x05, 0);
    const u32 t = (u32)(dev->zone_size / dev->seg_size);
    const u64 u = dev->eb_size - (u64)dev->wbs_per_eb * dev->meta_size;
    const u64 n = (((u64)4 * t * 64 + 5ull * dev->wb_size) * 16 + u) / u;
    ASSERT_LE(2 * n + 8, 32u) << "the area is the 32-erase-block minimum";
    ASSERT_EQ(btu_seg_init_segh_locations(dev), 0);
    EXPECT_EQ(dev->segh0_start, eb(16));
    EXPECT_EQ(dev->segh0_end, eb(32) + dev->eb_size - dev->wb_size) << "16 usable, 17 skipped";
    EXPECT_EQ(dev->segh1_start, eb(33));
    EXPECT_EQ(dev->segh1_end, eb(52) - dev->wb_size) << "to the segment's end";
    EXPECT_EQ(btu_segh_reserved_sz(dev), 14u);
    EXPECT_EQ(btu_pool_is_segh_area(dev, 0), 0);
    dev->wg_mask[1][0] = 1ull << 5;
    EXPECT_EQ(btu_pool_is_segh_area(dev, 5), dev->segh1_end / dev->du_size >= 1 ? 1 : 0);

    /* A zone that ends before the area: all ones stay. */
    dev->sb_last = dev->zone_size - 10 * dev->eb_size;
    EXPECT_EQ(btu_seg_init_segh_locations(dev), -ENOSPC);
    EXPECT_EQ(dev->segh0_start, dev->sb_last + dev->eb_size);
    EXPECT_EQ(dev->segh0_end, ~0ull);
    EXPECT_EQ(dev->segh1_start, ~0ull);
    EXPECT_EQ(dev->segh1_end, ~0ull);
}

TEST_F(Space, UsableEraseBlockRulesForHeadersAndSuperblock)
{
    up();
    format_object();
    struct use_case {
        const char *what;
        u16 du_missing, eb_bad;
        int segh, super;
        u16 mask;
    } cases[] = {
        {"DU missing slice 0", 0x0001, 0, 1, 1, 0x0003},
        {"DU missing slices 0 and 2", 0x0005, 0, 0, 0, 0x000F},
        {"bad on slice 4, DU missing slice 5", 0x0020, 0x0010, 1, 1, 0x0030},
        {"bad on slice 6, DU missing slice 5", 0x0020, 0x0040, 0, 0, 0x00F0},
        {"good", 0, 0, 1, 1, 0},
    };
    u64 ebk = 40;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const u64 off = eb(ebk++);
        if (c.eb_bad)
            mark(off / dev->eb_size, c.eb_bad, 0);
        dev->du[off / dev->du_size].missing_mask = c.du_missing;
        u16 m1 = 0xFFFF, m2 = 0xFFFF;
        EXPECT_EQ(segh_eb_usable(dev, off, 0, &m1), c.segh);
        EXPECT_EQ(super_eb_usable(dev, off, 0, &m2), c.super);
        EXPECT_EQ(m1, c.mask);
        EXPECT_EQ(m2, c.mask);
        dev->du[off / dev->du_size].missing_mask = 0;
    }
    EXPECT_EQ(btu_is_unusable_eb(0x0003), 0);
    EXPECT_EQ(btu_is_unusable_eb(0x0006), 1);
}

} // namespace

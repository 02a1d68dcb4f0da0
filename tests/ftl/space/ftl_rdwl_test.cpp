/* Read-disturb counters over the mounted zone: the threshold table by
 * flash type and erase count, counting reads up to a relocation, the
 * counts the headers carry, and "rdwl_stats". */
#include <gtest/gtest.h>

#include "ftl/fixture/ftl_fseg_fixture.h"

namespace {

// The tests drive the read counters of a mounted zone directly, without doing real reads. Counts
// are kept per unit, numbered segment times ebs plus the erase block in the segment, while
// thresholds are kept per pool and picked by flash type and erase count. Initialization leaves the
// thresholds unset until they are updated for an erase count. Segment headers seed the counts and
// later take the highest one back. Tests that need another flash type rebuild the whole state
// through init_type.
class Rdwl : public FsegTest {
protected:
    // Takes the live zone's parameters and replaces only the flash type. A failing ASSERT leaves
    // just this helper, so callers have to check HasFatalFailure before they go on.
    void init_type(u32 flash_type)
    {
        btu_rdwl_deinit(dev);
        struct ndm_zone_params zp = {};
        ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
        zp.flash_type = flash_type;
        ASSERT_EQ(btu_rdwl_init(dev, &zp), 0);
    }
    u32 thr(u32 p) { return dev->rdwl->thresholds[p]; }
};

TEST_F(Rdwl, ThresholdsComeFromTheFirstMatchingRowOfTheFlashTypesSet)
{
    mounted();
    ASSERT_FALSE(HasFatalFailure());
    full();
    ASSERT_FALSE(HasFatalFailure());
    struct tcase {
        u32 type, ec;
        // The two differ only when no row matches: update_thr leaves all ones in the pool's entry,
        // while get_thr returns 0.
        u32 want_thr, want_get;     /* after update_thr; get_thr */
        int bad_line;
    } cases[] = {
        {2, 2000, 2560000, 2560000, 0},
        {2, 2001, 2048000, 2048000, 0},
        {4, 0, 1920000, 1920000, 0},
        {4, 4000001, 0xFFFFFFFF, 0, 0},
        {5, 1500, 1536000, 1536000, 0},
        {5, 2500000, 0xFFFFFFFF, 0, 0},
        {1, 2000000, 1280000, 1280000, 0},
        {3, 7, 1280000, 1280000, 0},
        {0, 1999999, 1280000, 1280000, 1},
        {6, 5, 1280000, 1280000, 1},
    };
    // The upper bound of a row belongs to it: for type 2, erase count 2000 still gives 2560000 and
    // 2001 moves on to 2048000. For type 4, 4000001 lies beyond the last row, so nothing matches.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.ec));
        // Counted before init_type, so the two expected lines per bad type cover initialization,
        // update_thr and get_thr together.
        const int bad0 = ring_count("Got bad Flash Type " + std::to_string(c.type));
        init_type(c.type);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(thr(0), 0xFFFFFFFFu);
        btu_rdwl_update_thr(dev, 0, c.ec);
        EXPECT_EQ(thr(0), c.want_thr);
        struct ndm_zone_params zp = {};
        ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
        zp.flash_type = c.type;
        EXPECT_EQ(btu_rdwl_get_thr(dev, &zp, c.ec), c.want_get);
        EXPECT_EQ(ring_count("Got bad Flash Type " + std::to_string(c.type)) - bad0, c.bad_line * 2);
    }
}

/* A read past the pool's threshold queues relocation and starts the count
 * again; while the queue refuses, the count grows and each read retries. */
TEST_F(Rdwl, ReadsPastTheThresholdQueueRelocationAndResetOnlyWhenQueued)
{
    mounted();
    ASSERT_FALSE(HasFatalFailure());
    full();
    ASSERT_FALSE(HasFatalFailure());
    // A small limit for pool 2 alone; the unit below lies 17 units into that pool.
    dev->rdwl->thresholds[2] = 10;
    const u32 unit = 2 * (spp * ebs) + 17;
    btu_rdwl_set_cnt(dev, unit, 1, 9);
    // Going from 9 to 10 only reaches the threshold. The next read goes past it, queues the work
    // and sets the count back to 0.
    btu_rdwl_handle_read(dev, unit, 0);
    EXPECT_EQ(btu_rdwl_get_cnt(dev, unit, 1), 10u);
    EXPECT_EQ(ftl_dbl.wl_works, 0u);
    btu_rdwl_handle_read(dev, unit, 0);
    EXPECT_EQ(ftl_dbl.wl_works, 1u);
    EXPECT_EQ(ftl_dbl.wl_last_eb, unit);
    EXPECT_EQ(ftl_dbl.wl_last_mode, 1u);
    EXPECT_EQ(btu_rdwl_get_cnt(dev, unit, 1), 0u);
    EXPECT_EQ(dmesg_count("ftlstub add_wl_work eb " + std::to_string(unit) + " mode 1"), 1);
    ftl_dbl.wl_work_rc = -12;
    btu_rdwl_set_cnt(dev, unit, 1, 10);
    // A read with 1 as its last argument adds two, so the count goes 12, 14, 16. All three are
    // past 10, and each read tries the queue again, which brings the attempts from 1 to 4.
    for (int i = 0; i < 3; i++)
        btu_rdwl_handle_read(dev, unit, 1);
    EXPECT_EQ(btu_rdwl_get_cnt(dev, unit, 1), 16u);
    EXPECT_EQ(ftl_dbl.wl_works, 4u);
    /* The switch stops the file's content; counting is the readers' to skip. */
    EXPECT_EQ(btu_rdwl_get_cnt(dev, unit, 0), 0u);
    // Here the last argument but one is a number of units: three get 5, then the second becomes 0
    // and the third 9. The getter returns the highest of the span, 9.
    btu_rdwl_set_cnt(dev, unit, 3, 5);
    btu_rdwl_set_cnt(dev, unit + 1, 1, 0);
    btu_rdwl_set_cnt(dev, unit + 2, 1, 9);
    EXPECT_EQ(btu_rdwl_get_cnt(dev, unit, 3), 9u);
}

/* The counts start from each header's read count, and a header about to
 * be written carries the highest count of its erase blocks from then on. */
TEST_F(Rdwl, HeadersSeedTheCountsAndCarryTheHighestBack)
{
    mounted();
    ASSERT_FALSE(HasFatalFailure());
    seg(300)->sf_rd_cnt = 77;
    seg(301)->sf_rd_cnt = 5;
    ASSERT_EQ(btu_fseg_init_ds(dev), 0);
    struct ndm_zone_params zp = {};
    ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
    ASSERT_EQ(btu_rdwl_init(dev, &zp), 0);
    // Set before btu_segh_rdwl_update_cnt has run. The refresh must leave the header at 0 although
    // a count of 40 is there to be taken.
    btu_rdwl_set_cnt(dev, 302 * ebs + 1, 1, 40);
    btu_segh_rdwl_refresh(dev, seg(302));
    EXPECT_EQ(seg(302)->sf_rd_cnt, 0u);     /* not seeded yet: kept as read */
    btu_segh_rdwl_update_cnt(dev);
    // A header holds one count for its segment, so seeding gives that same value to each of the
    // segment's erase blocks.
    for (u32 e = 0; e < ebs; e++) {
        EXPECT_EQ(btu_rdwl_get_cnt(dev, 300 * ebs + e, 1), 77u);
        EXPECT_EQ(btu_rdwl_get_cnt(dev, 301 * ebs + e, 1), 5u);
    }
    // One block of segment 301 rises to 12 while the others stay at 5, and the header takes 12.
    btu_rdwl_set_cnt(dev, 301 * ebs + 2, 1, 12);
    btu_segh_rdwl_refresh(dev, seg(301));
    EXPECT_EQ(seg(301)->sf_rd_cnt, 12u);
}

TEST_F(Rdwl, RegisterFileShowsTheTableAndTheNonZeroCounts)
{
    mounted();
    ASSERT_FALSE(HasFatalFailure());
    full();
    ASSERT_FALSE(HasFatalFailure());
    const std::string head = "RDWL Threshold Table\nLOW_EC\tHIGH_EC\tRDWL_THR\n";
    const std::string set2 = "     0\t  2500\t1920000\n  2500\t  5000\t1280000\n  5000\t  7500\t512000\n"
                             "  7500\t 10000\t256000\n 10000\t 12500\t102400\n 12500\t 15000\t 51200\n"
                             " 15000\t200000\t 51200\n200000\t4000000\t 51200\n";
    const std::string cols = "\nRDWL Unit#\tRDWL Count\n";
    EXPECT_EQ(reg("rdwl_stats"), head + set2 + cols);
    btu_rdwl_set_cnt(dev, 7, 1, 3);
    // The last valid unit, to show that the listing runs to the very end of the counters.
    btu_rdwl_set_cnt(dev, dev->rdwl->units - 1, 1, 12);
    EXPECT_EQ(reg("rdwl_stats"), head + set2 + cols + "7\t3\n" + std::to_string(dev->rdwl->units - 1) + "\t12\n");
    // A global switch, so it has to be back at 0 before the register is read again below.
    rdwl_disable = 1;
    EXPECT_EQ(reg("rdwl_stats"), "RDWL is disabled\n");
    rdwl_disable = 0;
    // Rebuilding drops the two counts set above, so only the column heads follow the table. This
    // set fills five rows, and the three spare ones are printed as zeros.
    init_type(5);
    ASSERT_FALSE(HasFatalFailure());
    const std::string set3 = "     0\t  1500\t1536000\n  1500\t  3000\t1536000\n  3000\t  4500\t1024000\n"
                             "  4500\t  6000\t768000\n  6000\t2000000\t256000\n     0\t     0\t     0\n"
                             "     0\t     0\t     0\n     0\t     0\t     0\n";
    EXPECT_EQ(reg("rdwl_stats"), head + set3 + cols);
}

} // namespace

/* Retention: the age limits of the threshold table, the "retention" file,
 * and passes that leave young data alone and move data that overstayed. */
#include <cstring>
#include <set>
#include <sstream>

#include "gc_bg_fixture.h"
#include "ftl/src/gc/gc_move.h"
#include "ftl/src/gc/gc_retention.h"

namespace {

class GcRetention : public GcBgDisk {
protected:
    void SetUp() override
    {
        GcBgDisk::SetUp();
        memcpy(saved_map, retention_thr_map, sizeof(saved_map));
        saved_age = retention_age;
        saved_sample = retention_sample_time;
    }
    void TearDown() override
    {
        if (held)
            ::up(&g->victim_sem);
        held = false;
        GcBgDisk::TearDown();
        memcpy(retention_thr_map, saved_map, sizeof(saved_map));
        retention_age = saved_age;
        retention_sample_time = saved_sample;
    }
    std::string ret_text() { return reg_text(dev->ctrl->name, "retention"); }
    /* The segment numbers the file lists as picked. */
    std::set<u32> picked(const std::string &t)
    {
        std::set<u32> out;
        const std::string head = "Passive data segments picked for relocation:\n";
        const size_t p = t.find(head);
        EXPECT_NE(p, std::string::npos);
        std::istringstream in(t.substr(p + head.size()));
        for (u32 n; in >> n;)
            out.insert(n);
        return out;
    }
    bool ret_waits_for_selection()
    {
        return ztc_wait_for([&] { return !list_empty(&g->victim_sem.wait_list); }, 60000);
    }

    struct ret_row saved_map[RET_GROUPS][RET_ROWS];
    u32 saved_age = 0, saved_sample = 0;
    bool held = false;
};

/* The first row holding the erase count gives the threshold; the limit is
 * one sample period earlier, and 0 when the threshold is not above it. */
TEST_F(GcRetention, AgeLimitsOfTheTable)
{
    ASSERT_NO_FATAL_FAILURE(up());
    btu_gc_deinit_thread(dev);
    const u32 saved_idx = g->flash_idx;
    struct row {
        u32 group, ec, sample, threshold, limit;
    } rows[] = {
        {1, 7800, 3600, 86400, 82800},          /* 6800-7800 comes first */
        {1, 2000, 3600, 1123200, 1119600},
        {1, 3000, 3600, 518400, 514800},
        {2, 2500, 3600, 345600, 342000},
        {2, 2000001, 3600, 0, 0},               /* no row holds it */
        {0, 0, 3600, 1209600, 1206000},
        {1, 7800, 86400, 86400, 0},             /* threshold equal to the sample time */
        {1, 7800, 86401, 86400, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.group) + "/" + std::to_string(r.ec) + "/" + std::to_string(r.sample));
        retention_sample_time = r.sample;
        g->flash_idx = r.group;
        EXPECT_EQ(gc_ret_threshold(r.group, r.ec), r.threshold);
        EXPECT_EQ(get_age_threshold(dev, r.ec), r.limit);
    }
    g->flash_idx = saved_idx;
}

/* Retention takes one slot per pool unless max_retention_dus names fewer. */
TEST_F(GcRetention, SlotsOfMaxRetentionDus)
{
    ASSERT_NO_FATAL_FAILURE(up());
    btu_gc_deinit_thread(dev);
    const int saved = max_retention_dus;
    const int P = (int)g->pools;
    struct row {
        int dus;
        u32 slots;
    } rows[] = {{0, (u32)P}, {1, 1}, {2, 2}, {P, (u32)P}, {P + 1, (u32)P}, {-1, (u32)P}};
    for (const auto &r : rows) {
        max_retention_dus = r.dus;
        setup_iostate_for_start(dev, GC_KIND_RET);
        EXPECT_EQ(g->io[GC_KIND_RET].free_slots.load(), r.slots) << r.dus;
        EXPECT_EQ(value(gc_text(), "GC wdone pend ret"), r.slots) << r.dus;
    }
    max_retention_dus = saved;
    setup_iostate_for_start(dev, GC_KIND_RET);
}

/* retention_age 5000 becomes two sample periods in all eight rows. Young
 * data stays where it is in the pass at thread start; two periods later
 * it has overstayed and moves, and every lbn reads what it last wrote. */
TEST_F(GcRetention, AgedDataMovesAfterTwoPeriods)
{
    retention_age = 5000;
    ASSERT_NO_FATAL_FAILURE(up());
    EXPECT_EQ(retention_age, 7200u);
    /* The erase-count ranges of the instance's group stay; every
     * threshold is the one age. */
    static const char *const ranges[RET_GROUPS][RET_ROWS] = {
        {"0:2000000", "0:2000000", "0:2000000", "0:2000000", "0:2000000", "0:2000000", "0:2000000", "0:2000000"},
        {"0:2000", "2000:2800", "2800:3800", "3800:4800", "4800:5800", "5800:6800", "6800:7800", "7800:2000000"},
        {"0:2000", "2000:3800", "3800:4800", "4800:5800", "5800:2000000", "0:0", "0:0", "0:0"},
    };
    std::string want = "Retention Map:\n";
    for (const char *r : ranges[g->flash_idx]) {
        const std::string lo_hi = r;
        const size_t c = lo_hi.find(':');
        want += "  EC low:" + lo_hi.substr(0, c) + " EC High:" + lo_hi.substr(c + 1) + " threshold:7200\n";
    }
    want += "\nRetention Stats (since FTL init)\n\nUser Data Segments : 0\nUSB Segments       : 0\nMetalog Segments   : "
            "0\nRMAP L0 Segments   : 0\nRMAP L1 Segments   : 0\nSegment Headers    : 0\nSuperblocks        : 0\n"
            "\nPassive data segments picked for relocation:\n\n";
    EXPECT_EQ(ret_text(), want);

    ASSERT_NO_FATAL_FAILURE(write_rounds(1, 16));
    std::set<u32> data_segs;
    for (const auto &[l, v] : ver)
        data_segs.insert(pbn_of(l) / dev->d.blks_per_seg);

    /* The threads again: their retention pass at start finds the data
     * young. A segment marked picked shows that pass ran: it clears the
     * marks first. */
    btu_gc_deinit_thread(dev);
    struct btu_segh *mark = fseg_seg(dev, *data_segs.begin());
    mark->state |= 0x4000u;
    ASSERT_EQ(btu_gc_init_thread(dev), 0);
    ASSERT_TRUE(ztc_wait_for([&] { return !(mark->state & 0x4000u); }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(value(ret_text(), "User Data Segments"), 0u);
    EXPECT_EQ(value(gc_text(), "GC rblocks moved"), 0u);

    /* A wake-up does not shorten the period. */
    mark->state |= 0x4000u;
    btu_wakeup_gc_and_retention_threads(dev);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(mark->state & 0x4000u) << "no pass before the period ends";

    /* The pass of the first period waits in its first selection while the
     * clock goes on to the second; then it is held again before its next
     * selection, with the set it moved still listed. */
    ::down(&g->victim_sem);
    held = true;
    advance_s(retention_sample_time);
    ASSERT_TRUE(ret_waits_for_selection());
    EXPECT_FALSE(mark->state & 0x4000u);
    advance_s(retention_sample_time);
    ::up(&g->victim_sem);
    ::down(&g->victim_sem);
    ASSERT_TRUE(ztc_wait_for([&] { return g->ret_totals[RET_DATA] > 0 && !list_empty(&g->victim_sem.wait_list); },
                             120000));
    const std::string mid = ret_text();
    const std::set<u32> moved = picked(mid);
    EXPECT_EQ(value(mid, "User Data Segments"), moved.size());
    EXPECT_FALSE(moved.empty());
    for (u32 s : moved)
        EXPECT_TRUE(data_segs.count(s)) << "segment " << s << " held none of the data";
    ::up(&g->victim_sem);
    held = false;

    /* The pass goes on until no aged data is left. */
    ASSERT_TRUE(ztc_wait_for([&] { return g->set[GC_KIND_RET].victim_count.load() == 0; }, 120000));
    const std::string end = ret_text();
    EXPECT_GE(value(end, "User Data Segments"), data_segs.size());
    EXPECT_EQ(value(end, "Superblocks"), 1u);
    EXPECT_GT(value(gc_text(), "GC rblocks moved"), 0u);
    EXPECT_EQ(value(gc_text(), "GC failed"), 0u);
    EXPECT_FALSE(qftl_is_ro(dev));
    for (const auto &[l, v] : ver)
        EXPECT_FALSE(data_segs.count(pbn_of(l) / dev->d.blks_per_seg)) << "lbn " << l << " was not moved";
    EXPECT_EQ(mismatches(), std::vector<u64>{});
    /* The segments it took from the writers are replaced. */
    ASSERT_EQ(write_run(0, RUN, 3), 0);
    EXPECT_EQ(mismatches(), std::vector<u64>{});
}

} // namespace

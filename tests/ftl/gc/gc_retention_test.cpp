/* Retention: the age limits of the threshold table, the "retention" file,
 * and passes that leave young data alone and move data that overstayed. */
#include <cstring>
#include <set>
#include <sstream>

#include "gc_bg_fixture.h"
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

/* retention_age 5000 becomes two sample periods in all eight rows. Young
 * data stays where it is in the pass at thread start; two periods later
 * it has overstayed and moves, and every lbn reads what it last wrote. */
TEST_F(GcRetention, AgedDataMovesAfterTwoPeriods)
{
    retention_age = 5000;
    ASSERT_NO_FATAL_FAILURE(up());
    EXPECT_EQ(retention_age, 7200u);
    const std::string t0 = ret_text();
    size_t rows = 0;
    for (size_t p = 0; (p = t0.find("threshold:7200\n", p)) != std::string::npos; p++)
        rows++;
    EXPECT_EQ(rows, 8u);
    EXPECT_EQ(t0.find("Retention Map:\n"), 0u);
    EXPECT_NE(t0.find("\nRetention Stats (since FTL init)\n\nUser Data Segments : 0\nUSB Segments       : 0\n"),
              std::string::npos);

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

    /* The pass of the first period waits in its first selection while the
     * clock goes on to the second; then it is held again before its next
     * selection, with the set it moved still listed. */
    ::down(&g->victim_sem);
    held = true;
    advance_s(retention_sample_time);
    ASSERT_TRUE(ret_waits_for_selection());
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

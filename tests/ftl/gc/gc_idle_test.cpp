/* Idle GC: the sampler that claims the GC thread while the disk is quiet,
 * the stop test of its cycles, and idle passes on a written disk. */
#include "gc_bg_fixture.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/src/gc/gc_idle.h"

namespace {

class GcIdle : public GcBgDisk {
protected:
    void SetUp() override
    {
        GcBgDisk::SetUp();
        saved_enable = idle_gc_enable;
    }
    void TearDown() override
    {
        if (held)
            up_sem();
        GcBgDisk::TearDown();
        idle_gc_enable = saved_enable;
    }
    s64 user_writes()
    {
        u64 rd = 0, wr = 0;
        bdev_get_usr_stats(g->bdev, &rd, &wr);
        return (s64)wr;
    }
    s64 user_reads()
    {
        u64 rd = 0, wr = 0;
        bdev_get_usr_stats(g->bdev, &rd, &wr);
        return (s64)rd;
    }
    /* The idle thresholds D = used + d_off (bad blocks aside; the card has
     * none) and L = used + l_off. */
    void thresholds(s32 d_off, s32 l_off)
    {
        ASSERT_EQ(gc_idle_threshold(g, 0), 0u) << "no bad blocks";
        g->igc_thresh = (u32)((s32)gc_used_segs(g) + d_off);
        g->lspace_thresh = (u32)((s32)gc_used_segs(g) + l_off);
    }
    /* The victim selection held: a pass that starts waits in its first
     * selection, after it sampled the user byte counts. */
    void down_sem()
    {
        ::down(&g->victim_sem);
        held = true;
    }
    void up_sem()
    {
        held = false;
        ::up(&g->victim_sem);
    }
    bool pass_waits_for_selection()
    {
        return ztc_wait_for([&] { return !list_empty(&g->victim_sem.wait_list); }, 30000);
    }
    /* Two samples of the timer with nothing written between them. */
    void two_quiet_samples()
    {
        const u32 n = g->idle_gc_total_samples;
        ASSERT_TRUE(ticks_until([&] { return g->idle_gc_total_samples >= n + 1; }));
        ASSERT_TRUE(ticks_until([&] { return g->idle_gc_total_samples >= n + 2; }));
    }

    int saved_enable = 0;
    bool held = false;
};

/* With the GC thread stopped a claim stays as the sampler left it. */
TEST_F(GcIdle, SamplerClaimsAQuietDiskAtItsThresholdOnly)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_NO_FATAL_FAILURE(write_rounds(1, 16));
    btu_gc_deinit_thread(dev);
    ASSERT_GT(gc_used_segs(g), 0u);
    struct row {
        const char *what;
        s32 d_off;
        s64 rd_since, wr_since;
        u32 mode, want_mode;
    } rows[] = {
        {"one segment short of D", 1, 0, 0, GC_MODE_NONE, GC_MODE_NONE},
        {"at D, quiet", 0, 0, 0, GC_MODE_NONE, GC_MODE_IDLE},
        {"above D, quiet", -3, 0, 0, GC_MODE_NONE, GC_MODE_IDLE},
        {"writes of exactly the limit", 0, 0, 10485760, GC_MODE_NONE, GC_MODE_NONE},
        {"writes one byte below it", 0, 0, 10485759, GC_MODE_NONE, GC_MODE_IDLE},
        {"reads of exactly the limit", 0, 104857600, 0, GC_MODE_NONE, GC_MODE_NONE},
        {"a posted pass is never taken over", 0, 0, 0, GC_MODE_REGULAR, GC_MODE_REGULAR},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_NO_FATAL_FAILURE(thresholds(r.d_off, 0));
        g->gc_mode = r.mode;
        g->gc_request = 0;
        g->gc_wakeup = 0;
        const s64 rd = user_reads(), wr = user_writes();
        g->sample_last_read_bytes = rd - r.rd_since;
        g->sample_last_write_bytes = wr - r.wr_since;
        const u32 n = g->idle_gc_total_samples;
        u32 period = 0;
        EXPECT_EQ(monitor_idle_gc(dev, &period), 30);
        EXPECT_EQ(period, 30u);
        const bool claimed = r.want_mode == GC_MODE_IDLE;
        EXPECT_EQ(g->gc_mode.load(), r.want_mode);
        EXPECT_EQ(g->gc_request.load(), claimed ? GC_RQ_REGULAR : 0u);
        EXPECT_EQ(g->gc_wakeup.load(), claimed ? 1u : 0u);
        EXPECT_EQ(g->idle_gc_total_samples, n + 1);
        EXPECT_EQ(g->sample_last_read_bytes, rd);
        EXPECT_EQ(g->sample_last_write_bytes, wr);
    }
    g->gc_mode = GC_MODE_NONE;
    g->gc_request = 0;
}

/* The stop test in its order: done, users back, not worth it; a cycle that
 * goes on moves the user baseline up. */
TEST_F(GcIdle, StopTestOrder)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_NO_FATAL_FAILURE(write_rounds(1, 16));
    btu_gc_deinit_thread(dev);
    g->gc_mode = GC_MODE_IDLE;
    const s64 low = g->max_vi_ratio_threshold - 1;
    enum { DONE, USER, RATIO, GO };
    struct row {
        const char *what;
        s32 d_off, l_off;
        s64 rd_since, wr_since, ratio;
        int want;
    } rows[] = {
        {"at D: done, though users wrote", 0, 5, 0, 1 << 20, low, DONE},
        {"below D", 2, 5, 0, 0, low, DONE},
        {"writes above 128 KiB", -1, 5, 0, 131073, low, USER},
        {"reads above 1 MiB", -1, 5, 1048577, 0, low, USER},
        {"below L, ratio below its floor", -1, 1, 131072, 131072, low, RATIO},
        {"below L, ratio at its floor", -1, 1, 0, 131072, low + 1, GO},
        {"at L, ratio low", -1, 0, 1048576, 0, low, GO},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_NO_FATAL_FAILURE(thresholds(r.d_off, r.l_off));
        g->cur_vi_ratio = r.ratio;
        const s64 rd = 1000000000, wr = 2000000000;
        g->gc_last_usr_read_bytes = rd - r.rd_since;
        g->gc_last_usr_write_bytes = wr - r.wr_since;
        const u32 c0 = g->completed_runs, u0 = g->user_interrupted_runs, s0 = g->successful_runs;
        const u64 v0 = g->stop_vi_ratio;
        const s64 tr = g->total_user_reads_bytes, tw = g->total_user_write_bytes;
        EXPECT_EQ(vd_gc_should_stop_igc(dev, rd, wr), r.want == GO ? 0 : 1);
        EXPECT_EQ(g->completed_runs - c0, r.want == DONE ? 1u : 0u);
        EXPECT_EQ(g->user_interrupted_runs - u0, r.want == USER ? 1u : 0u);
        EXPECT_EQ(g->stop_vi_ratio - v0, r.want == RATIO ? 1u : 0u);
        EXPECT_EQ(g->successful_runs - s0, r.want == GO ? 1u : 0u);
        if (r.want == GO) {
            EXPECT_EQ(g->gc_last_usr_read_bytes, rd);
            EXPECT_EQ(g->gc_last_usr_write_bytes, wr);
            EXPECT_EQ(g->total_user_reads_bytes - tr, r.rd_since);
            EXPECT_EQ(g->total_user_write_bytes - tw, r.wr_since);
        } else {
            EXPECT_EQ(g->gc_last_usr_write_bytes, wr - r.wr_since);
        }
    }
    g->gc_mode = GC_MODE_NONE;
}

/* The timer exists only when idle GC is on, and then samples on the clock. */
TEST_F(GcIdle, TimerOnlyWhenEnabled)
{
    for (int on : {0, 1}) {
        SCOPED_TRACE(on);
        if (on) {
            TearDown();
            SetUp();
        }
        idle_gc_enable = on;
        ASSERT_NO_FATAL_FAILURE(up());
        EXPECT_EQ(g->igc_timer != nullptr, on == 1);
        if (on) {
            EXPECT_TRUE(ticks_until([&] { return g->idle_gc_total_samples >= 2; }));
        } else {
            advance_ticks_s(2 * g->monitor_frequency_sec);
            EXPECT_EQ(g->idle_gc_total_samples, 0u);
        }
        EXPECT_EQ(value(gc_text(), "IGC idle_gc_total_samples"), g->idle_gc_total_samples);
    }
}

/* Two quiet samples start an idle pass, which runs in mode 2 without
 * pacing users and ends once the used count is down to D. */
TEST_F(GcIdle, QuietDiskIsCollectedDownToTheThreshold)
{
    idle_gc_enable = 1;
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_NO_FATAL_FAILURE(write_rounds(3));
    const u32 used = gc_used_segs(g);
    /* About three segments a pool; a few fewer when writers met busy DUs
     * and went elsewhere. The pass needs only more than a pool's worth. */
    ASSERT_GE(used, 2 * g->pools);
    ASSERT_NO_FATAL_FAILURE(thresholds(-(s32)g->pools, -(s32)used));
    const u32 D = gc_idle_threshold(g, g->igc_thresh);
    down_sem();
    ASSERT_NO_FATAL_FAILURE(two_quiet_samples());
    ASSERT_TRUE(pass_waits_for_selection());
    const std::string during = gc_text();
    EXPECT_EQ(value(during, "IGC gc_mode"), 2u);
    EXPECT_EQ(value(during, "GC type"), GC_RQ_REGULAR);
    EXPECT_EQ(value(during, "REG RL Cur ratio"), 0u) << "users are not paced";
    up_sem();
    /* The pass ends at a cycle's start that finds the count down to D, or
     * at a cycle's end that finds GC no longer due, when the erases of
     * its victims came in before that check. */
    ASSERT_TRUE(ztc_wait_for(
        [&] { return g->gc_mode.load() == GC_MODE_NONE && (g->completed_runs >= 1 || gc_used_segs(g) <= D); },
        120000))
        << gc_text();
    const std::string after = gc_text();
    EXPECT_LE(gc_used_segs(g), D);
    EXPECT_GT(value(after, "IGC blocks_moved"), 0u);
    /* Past D the pass may go on as a regular one while regular GC is due. */
    EXPECT_LE(value(after, "IGC blocks_moved"), value(after, "GC blocks moved"));
    EXPECT_GE(value(after, "IGC successful_runs") + value(after, "IGC completed_runs"), 2u);
    EXPECT_EQ(value(after, "IGC user_interrupted_runs"), 0u);
    EXPECT_GT(value(after, "GC Success"), 0u);
    EXPECT_EQ(value(after, "GC failed"), 0u);
    EXPECT_EQ(value(after, "IGC gc_mode"), 0u);
    EXPECT_EQ(mismatches(), std::vector<u64>{});
}

/* Users who write more than 128 KiB while an idle pass runs end it at its
 * next cycle, before it moves anything. */
TEST_F(GcIdle, WriteBurstInterruptsThePass)
{
    idle_gc_enable = 1;
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_NO_FATAL_FAILURE(write_rounds(2));
    ASSERT_NO_FATAL_FAILURE(thresholds(-(s32)g->pools, 0));
    down_sem();
    ASSERT_NO_FATAL_FAILURE(two_quiet_samples());
    ASSERT_TRUE(pass_waits_for_selection());
    for (u32 i = 0; i < 3; i++)
        ASSERT_EQ(write_run(i * RUN, RUN, 2), 0);
    up_sem();
    ASSERT_TRUE(ztc_wait_for([&] { return g->gc_mode.load() == GC_MODE_NONE; }, 120000));
    const std::string after = gc_text();
    EXPECT_EQ(value(after, "IGC user_interrupted_runs"), 1u);
    EXPECT_EQ(value(after, "IGC completed_runs"), 0u);
    EXPECT_EQ(value(after, "IGC successful_runs"), 0u);
    EXPECT_EQ(value(after, "IGC blocks_moved"), 0u);
    EXPECT_EQ(value(after, "GC Success"), 1u) << "the stopped cycle still counts";
    EXPECT_EQ(mismatches(), std::vector<u64>{});
}

} // namespace

/* The full start-up and its teardown over a formatted and mounted zone
 * whose maps and log structures are up, as the basic start-up leaves them:
 * the write side's threads by name, the undo of each step, the instance
 * UUID, the start-up pass over degraded columns, a pending rebuild without
 * parity, the wait for free segments, and the word-line fix-up's targets
 * and the reads it hands the scheduler. */
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <future>
#include <set>

#include "ftl/fixture/init_full_steps.h"
#include "ftl/fixture/mtlog_fixture.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/core/btu_files.h"
#include "ftl/src/init/btu_init.h"
#include "ftl/src/init/btu_init_full_knobs.h"
#include "ftl/src/init/btu_wlfixup.h"
#include "ftl/src/pool/btu_rdwl.h"
#include "kplat/host.h"
#include "ndm/ndm_bb.h"
#include "ndm/submit.h"
#include "ndm/zone_svc.h"

namespace {

/* Names of the process's threads. */
std::set<std::string> thread_names()
{
    std::set<std::string> out;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        if (std::getline(f, n))
            out.insert(n);
    }
    closedir(d);
    return out;
}

int fail_step, fail_rc;
int fail_hook(struct btu_device *, u32 step) { return (int)step == fail_step ? fail_rc : 0; }

/* What reaches the scheduler's word-line fix-up entry. */
struct fixup_seen {
    u32 flags, op;
    s32 type;
    std::vector<std::pair<u64, u16>> units;     /* offset, skip mask */
};
std::vector<fixup_seen> *seen_fixups;
int record_fixup(struct nio *io)
{
    fixup_seen s = {io->flags, io->op, io->wlc_type, {}};
    for (s32 i = 0; i < io->cnt; i++)
        s.units.emplace_back(io->iou[i].offset,
                             (u16)(io->iou[i].skip_slice_mask[0] | (io->iou[i].skip_slice_mask[1] << 8)));
    seen_fixups->push_back(s);
    return 0;
}

class InitFull : public MtlogTest {
protected:
    void TearDown() override
    {
        btu_init_full_hook = nullptr;
        plat_fail_clear();
        if (stage.up)
            full_down();
        if (dev && dev->rdwl)
            btu_rdwl_deinit(dev);
        if (dev) {
            badblock_handler_deinit_ds(dev);
            btu_wlc_info_deinit(dev);
            wl_context_fixup_targets_deinit(dev);
        }
        MtlogTest::TearDown();
    }
    /* What the basic start-up leaves: the zone formatted and mounted, the
     * maps, the log's structures and the handler's queue, no pool, no
     * thread. */
    void basic_up()
    {
        real_writer();
        mounted(1024, 1024);
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(maps_log_up());
        ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
        pump_start();
    }
    /* A small dense map keeps the recount short. */
    void maps_log_up()
    {
        ASSERT_NO_FATAL_FAILURE(maps_up(8192ull * 4096));
        ds_up();
        ASSERT_EQ(badblock_handler_init_ds(dev), 0);
    }
    /* A failed full start is followed by the basic teardown and a new
     * start, as the block device does it: the basic stage again over what
     * flash kept. */
    void basic_again()
    {
        if (dev->rdwl)
            btu_rdwl_deinit(dev);
        badblock_handler_deinit_ds(dev);
        wl_context_fixup_targets_deinit(dev);
        ds_down();
        maps_down();
        ASSERT_NO_FATAL_FAILURE(remount());
        maps_log_up();
    }
    int full_up() { return stage.start(dev, &zp); }
    void full_down() { stage.stop(dev, &zp); }
    std::string thr(const char *prefix) { return (std::string(prefix) + dev->name).substr(0, 15); }
    std::set<std::string> ftl_threads()
    {
        std::set<std::string> mine;
        const std::set<std::string> all = thread_names();
        for (const char *p : {"ztc_eth", "ztc_mtw", "ztc_mtc", "ztc_gc", "ztc_ret", "ztc_bbh"})
            if (all.count(thr(p)))
                mine.insert(p);
        return mine;
    }
    /* Nothing of the full stage is left. */
    void expect_undone(const char *what)
    {
        EXPECT_TRUE(ftl_threads().empty()) << what;
        EXPECT_EQ(dev->acct, nullptr) << what;
        EXPECT_EQ(dev->aseg, nullptr) << what;
        EXPECT_EQ(dev->usb, nullptr) << what;
        EXPECT_EQ(dev->gc, nullptr) << what;
        EXPECT_EQ(dev->badsch, nullptr) << what;
        EXPECT_EQ(dev->reg_rl_id, 0) << what;
        EXPECT_EQ(dev->files, nullptr) << what;
        EXPECT_EQ(reg("stats"), "") << what;
        EXPECT_EQ(dev->ftl_up, 0) << what;
        EXPECT_EQ(dev->write_side_up, 0) << what;
        EXPECT_EQ(dev->fmap_read_state, 0) << what;
    }

    struct ndm_zone_params zp = {};
    init_full_stage stage;
};

} // namespace

/* A fresh zone comes up with every thread of the write side running under
 * its name, the two limiters, the register files and a version-4 UUID;
 * the shutdown stops every thread and removes the files. */
TEST_F(InitFull, TheWriteSideRunsByNameAndTheShutdownStopsIt)
{
    ASSERT_NO_FATAL_FAILURE(basic_up());
    ASSERT_EQ(full_up(), 0);
    const std::set<std::string> all = {"ztc_eth", "ztc_mtw", "ztc_mtc", "ztc_gc", "ztc_ret", "ztc_bbh"};
    EXPECT_EQ(ftl_threads(), all);
    EXPECT_EQ(dev->ftl_up, 1);
    EXPECT_EQ(dev->write_side_up, 1);
    EXPECT_EQ(dev->fmap_read_state, 1);
    EXPECT_NE(stage.rl[0], 0u);
    EXPECT_NE(stage.rl[1], 0u);
    EXPECT_NE(stage.rl[0], stage.rl[1]);
    EXPECT_EQ((u32)dev->reg_rl_id, stage.rl[0]);
    EXPECT_EQ(dev->uuid[6] >> 4, 4) << "version 4";
    EXPECT_EQ(dev->uuid[8] & 0xC0, 0x80) << "the variant of the standard";
    for (const char *f : {"stats", "info", "du_params", "dpp_stats"})
        EXPECT_NE(reg(f), "") << f;
    EXPECT_NE(dev->files->bb_list.ctrl, nullptr) << "registered, empty on a fresh zone";
    EXPECT_NE(reg("stats").find("FTL mode : RW"), std::string::npos);
    EXPECT_EQ(ring_count("Rebuild: failed"), 0);

    full_down();
    expect_undone("after the shutdown");
}

/* Each step failing in turn, and each thread of the write side failing to
 * start, leaves nothing of the stage behind (the read-disturb counters stay
 * for the basic teardown, as their step says); after the basic stage again
 * the stage comes up. */
TEST_F(InitFull, EachFailingStepIsUndone)
{
    ASSERT_NO_FATAL_FAILURE(basic_up());
    btu_init_full_hook = fail_hook;
    fail_rc = -EIO;
    for (int step : {1, 2, 3, 4, 5, 6, 7, 8, 10, 12}) {
        fail_step = step;
        EXPECT_EQ(full_up(), -EIO) << "step " << step;
        expect_undone(("step " + std::to_string(step)).c_str());
        ASSERT_NO_FATAL_FAILURE(basic_again());
    }
    fail_step = 0;
    for (const char *t : {"ztc_eth", "ztc_mtw", "ztc_mtc", "ztc_gc", "ztc_ret", "ztc_bbh"}) {
        plat_fail_add({PLAT_FAIL_KTHREAD, 1, 0, t, 1});
        EXPECT_EQ(full_up(), -ENOMEM) << t;
        plat_fail_clear();
        expect_undone(t);
        ASSERT_NO_FATAL_FAILURE(basic_again());
    }
    EXPECT_GE(ring_count("Unable to init badblock handler -12"), 1);
    ASSERT_EQ(full_up(), 0);
    EXPECT_EQ(ftl_threads().size(), 6u);
}

/* The start-up pass over the zone's degraded columns: a pool without the
 * flag is left alone whatever its mask says; a flagged one has each of its
 * columns processed. A pending rebuild without parity is logged and the
 * instance still comes up. */
TEST_F(InitFull, DegradedColumnsAndAPendingRebuildWithoutParity)
{
    ASSERT_NO_FATAL_FAILURE(basic_up());
    const u16 before1 = dev->du[1].missing_mask;
    zp.du[1].flags &= (u16)~NDM_DU_DEGRADED;
    zp.du[1].missing_mask = 0x3;
    zp.du[2].flags |= NDM_DU_DEGRADED;
    zp.du[2].missing_mask = 0x5;
    dev->btu_state_flags |= BTU_ST_REBUILD;
    dev->raid5 = 0;
    ASSERT_EQ(full_up(), 0);
    EXPECT_EQ(dev->badsch->pool[1].lmask, 0u);
    EXPECT_EQ(dev->du[1].missing_mask, before1);
    EXPECT_EQ(dev->badsch->pool[2].lmask, 0x5u);
    EXPECT_TRUE(dev->du[2].flags & NDM_DU_DEGRADED);
    EXPECT_EQ(ring_count("Rebuild: failed (-5). Segments that need rebuilding"), 1);
    EXPECT_EQ(dev->ftl_up, 1);
}

/* A read-only instance does not wait for the erase thread, which here is
 * not even running while every segment waits for erase. */
TEST_F(InitFull, TheWaitForFreeSegmentsReturnsAtOnceWhenReadOnly)
{
    ASSERT_NO_FATAL_FAILURE(basic_up());
    ASSERT_EQ(btu_fseg_init_ds(dev), 0);
    ASSERT_GT(get_total_dirty_segs(dev), 0u);
    ASSERT_EQ(get_total_free_segs(dev), 0u);
    btu_set_ro(dev, "test\n");
    auto w = std::async(std::launch::async, [this] { btu_init_wait_for_free_segments(dev); });
    EXPECT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    w.wait();
    btu_fseg_deinit_ds(dev);
}

/* The fix-up over the targets the pools picked: the last written write
 * block of each erase block from the reverse map, the bad columns widened
 * to pairs, one read per erase block and type with a unit per pool at
 * that write block, a plane-1 duplicate fixed once, and "wlc_info" showing
 * that it ran. A segment of more erase blocks than a target holds fails. */
TEST_F(InitFull, TheWordLineFixupReadsTheLastWrittenWriteBlocks)
{
    ASSERT_NO_FATAL_FAILURE(basic_up());
    ASSERT_EQ(wl_context_fixup_targets_init(dev), 0);
    ASSERT_EQ(btu_wlc_info_init(dev), 0);
    ASSERT_EQ(reg("wlc_info").rfind("\nInit-time EU-stabilization completed : 0\n\n", 0), 0u);
    ASSERT_EQ(full_up(), 0);
    /* Three blocks of one write block written, as the reverse map has them. */
    std::vector<u32> pbns;
    for (u32 i = 0; i < 3; i++) {
        ASSERT_NO_FATAL_FAILURE(pbns.push_back(block()));
        ASSERT_EQ(btu_rmap_add(dev, pbns.back(), 0, 100 + i, 0, 0, 0, 0), 0);
    }
    const u32 bps = dev->d.blks_per_seg, fbs = dev->d.fb_per_wb;
    const u32 seg = pbns[0] / bps, pool = (u32)((u64)seg * dev->seg_size / dev->du_size);
    const u32 wb = pbns[0] / fbs;
    const u32 e = (wb % dev->wbs_per_seg) / dev->wbs_per_eb;
    for (u32 p : pbns)
        ASSERT_EQ(p / fbs, wb) << "one write block";

    /* A bad lane in a neighbouring erase block of the same segment. */
    const u32 e2 = (e + 1) % (dev->seg_size / dev->eb_size);
    const u64 off2 = (u64)seg * dev->seg_size + (u64)e2 * dev->eb_size;
    ASSERT_EQ(ndm_block_mark_bad(zn, (s64)off2, dev->eb_size, 1u << 2, 1), 0);

    struct fseg_wlfix *f = &acct()->wlfix[pool];
    *f = {};
    f->d[0] = f->d[1] = seg;                    /* plane 1 the same: fixed once */
    std::vector<fixup_seen> got;
    seen_fixups = &got;
    auto saved = sch_entry.do_wlc_fixup;
    sch_entry.do_wlc_fixup = record_fixup;
    const int rc = btu_wl_fixup(dev);
    sch_entry.do_wlc_fixup = saved;
    seen_fixups = nullptr;
    ASSERT_EQ(rc, 0);

    const struct btu_wlfix_target *t = &dev->wlfix->t[pool][0][0];
    EXPECT_EQ(t->seg, seg);
    EXPECT_EQ(t->wb[e], wb);
    EXPECT_EQ(t->colmask[e2], 0xC) << "lane 2 marks its pair";
    EXPECT_EQ(ring_count("WL-Fixup: Duplicate seg DU=" + std::to_string(pool) + " plane=1 seg_type=0"), 1);
    ASSERT_EQ(got.size(), 1u) << "one erase block of one type has a written write block";
    EXPECT_EQ(got[0].op, (u32)NIO_OP_READ);
    EXPECT_EQ(got[0].flags, 0x10000u);
    EXPECT_EQ(got[0].type, 0);
    ASSERT_EQ(got[0].units.size(), 1u);
    EXPECT_EQ(got[0].units[0].first, (u64)wb * dev->wb_size);
    EXPECT_EQ(got[0].units[0].second, t->colmask[e]);
    EXPECT_EQ(reg("wlc_info").rfind("\nInit-time EU-stabilization completed : 1\n\n", 0), 0u);

    /* The card terminated that write to an alternate: the erase block stays
     * as the termination left it, for the recovery to read. */
    ASSERT_NE(dev->alt, nullptr);
    const u32 eb_first = wb / dev->wbs_per_eb * dev->wbs_per_eb;
    btu_set_need_ewt_recovery(dev, pool, 0, 0, eb_first, 10);
    ASSERT_TRUE(btu_alt_eb_terminated(dev, wb));
    got.clear();
    seen_fixups = &got;
    sch_entry.do_wlc_fixup = record_fixup;
    EXPECT_EQ(btu_wl_fixup(dev), 0);
    sch_entry.do_wlc_fixup = saved;
    seen_fixups = nullptr;
    EXPECT_TRUE(got.empty()) << "no fix-up read of the terminated erase block";
    dev->alt->orig_pwbn[0][pool * 2] = BTU_ALT_NONE;
    dev->alt->need_recovery[pool] = 0;

    /* The erase thread reads the segment size: it is changed only once the
     * stage is down, with a stand-in for the accounting the fix-up asks
     * for (the size check comes first). */
    full_down();
    const u32 seg_size = dev->seg_size;
    char acct_stand_in = 0;
    dev->acct = reinterpret_cast<decltype(dev->acct)>(&acct_stand_in);
    dev->seg_size = dev->eb_size * (BTU_WLFIX_WBS + 1);
    EXPECT_EQ(btu_wl_fixup(dev), -EINVAL);
    dev->seg_size = seg_size;
    dev->acct = nullptr;
}

/* A clean start on flash type 5, or a dirty one on another type, runs no
 * fix-up. */
TEST_F(InitFull, ACleanStartRunsNoFixup)
{
    ASSERT_NO_FATAL_FAILURE(basic_up());
    ASSERT_EQ(wl_context_fixup_targets_init(dev), 0);
    const u32 type = dev->flash_type;
    ASSERT_NE(type, (u32)BTU_FLASH_TYPE_WLC);
    const struct {
        u32 type;
        bool dirty;
    } rows[] = {{BTU_FLASH_TYPE_WLC, false}, {type, true}};
    for (const auto &r : rows) {
        dev->flash_type = r.type;
        dev->btu_state_flags = r.dirty ? dev->btu_state_flags | BTU_ST_DIRTY : dev->btu_state_flags & ~BTU_ST_DIRTY;
        ASSERT_EQ(full_up(), 0) << r.type;
        EXPECT_EQ(dev->wlfix->stabilized, 0u) << r.type;
        EXPECT_EQ(ring_count("WL-Fixup: Unique seg"), 0) << r.type;
        full_down();
        ASSERT_NO_FATAL_FAILURE(basic_again());
        ASSERT_EQ(wl_context_fixup_targets_init(dev), 0);
    }
    dev->flash_type = type;
}

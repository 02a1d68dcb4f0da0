/* A DU column reported bad on a mounted zone with its pools, segment
 * headers and maps on the card model: which segments are queued for
 * relocation and how, what is marked bad, when the recovery counts as
 * done, a second bad pair, the start-up pass and the refused reports. The
 * bad-block handler's thread is played by the test: it takes the queued
 * work and marks each erase block bad in the pool's bad columns, as the
 * handler does once the data is moved. */
#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ftl/fixture/mtlog_fixture.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/init/btu_init.h"
#include "ndm/ndm_bb.h"

namespace {

int commits;
bool commit_lands;                      /* the commit ends the DU's use at once */
struct btu_device *commit_dev;

void release_du(struct btu_device *dev, u32 du)
{
    spin_lock(&dev->aseg_lock);
    btu_release_du(dev, du);
    spin_unlock(&dev->aseg_lock);
}

/* The block device's force commit. */
int force_commit(void *, u32 du, u32, u32)
{
    commits++;
    if (commit_lands)
        release_du(commit_dev, du);
    return 0;
}

/* A server of the handler's queue, as the handler's end of each item: the
 * erase block marked bad in the reported lanes. */
std::mutex served_mu;
std::vector<u32> served;
u32 serve_mask;

void serve_item(struct btu_device *dev, const struct bbh_work_item *w)
{
    EXPECT_EQ(ftl_mark_bad(dev, (u64)w->u.rl.pbn * dev->blk_size, serve_mask, 1), 0);
    std::lock_guard<std::mutex> g(served_mu);
    served.push_back(w->u.rl.pbn);
}

class BadSch : public MtlogTest {
protected:
    void SetUp() override
    {
        MtlogTest::SetUp();
        log_up();
        if (HasFatalFailure())
            return;
        /* An erase of the pool in flight at the report would complete into
         * its free trees after the report took them out. */
        ASSERT_NO_FATAL_FAILURE(wait_erase_pass());
        ASSERT_EQ(dev->slices, 8u) << "lanes of a row";
        ASSERT_GT(dev->num_dus, D);
        for (u32 p : {D, D + 1, D + 2})
            for (u32 m : {BTU_DUM_META, BTU_DUM_SEGH, BTU_DUM_SB, BTU_DUM_NS, BTU_DUM_RMAPL0, BTU_DUM_RMAPL1})
                ASSERT_FALSE(btu_m128_test(dev->du_mask[m], p)) << "pool " << p << " holds only data";
        ebs_per_seg = dev->seg_size / dev->eb_size;
        ctx_up(true);
        commits = 0;
        commit_lands = true;
        commit_dev = dev;
    }
    void TearDown() override
    {
        if (dev) {
            qftl_unregister_force_commit_callback(dev);
            ctx_down();
        }
        commit_dev = nullptr;
        MtlogTest::TearDown();
    }
    void ctx_up(bool with_handler)
    {
        if (with_handler) {
            ASSERT_EQ(badblock_handler_init_ds(dev), 0);
        }
        ASSERT_EQ(btu_badsch_init(dev), 0);
    }
    void ctx_down()
    {
        btu_badsch_deinit(dev);
        badblock_handler_deinit_ds(dev);
    }
    u64 eb_off(u32 s, u32 e) const { return (u64)s * dev->seg_size + (u64)e * dev->eb_size; }
    u32 eb_pbn(u32 s, u32 e) const { return (u32)(eb_off(s, e) / dev->blk_size); }
    u16 lanes(u32 s, u32 e)
    {
        struct ndm_bb_result r = {};
        return ndm_block_is_bad(zn, (s64)eb_off(s, e), dev->eb_size, &r) > 0 ? r.lane_mask : 0;
    }
    void mark(u32 s, u32 e, u32 lane_mask)
    {
        ASSERT_EQ(ndm_block_mark_bad_noerr_check(zn, (s64)eb_off(s, e), dev->eb_size, lane_mask), 0);
    }
    /* A segment of pool D that was written and closed: passive, nothing of
     * it invalid yet. */
    struct btu_segh *take(u32 type)
    {
        /* The erase thread is still turning the mount's dirty segments free. */
        EXPECT_TRUE(drain_until([&] { return __atomic_load_n(&fseg_pool(dev, D)->free, __ATOMIC_RELAXED) > 0; }));
        struct btu_segh *g = btu_get_free_seg(dev, type, D, 2, 0);
        EXPECT_NE(g, nullptr);
        return g;
    }
    u32 written(u32 type = SEG_TYPE_ACTIVE)
    {
        struct btu_segh *g = take(type);
        if (!g)
            return 0;
        g->inval_cnt = 0;
        btu_clear_active_set_passive(dev, g);
        return g->sf_no;
    }
    std::vector<u32> queues;             /* of what queued() took */
    std::vector<struct bbh_work_item> queued()
    {
        std::vector<struct bbh_work_item> v;
        struct bbh_work_item w;
        u32 q;
        queues.clear();
        while (get_work((struct bbh_state *)dev->bbh_ctx, &q, &w) == 0) {
            v.push_back(w);
            queues.push_back(q);
        }
        return v;
    }
    /* The handler's end of each item: the erase block bad in the pool's
     * bad columns, the references back. */
    void relocate(const std::vector<struct bbh_work_item> &items)
    {
        for (const auto &w : items) {
            const u64 off = (u64)w.u.rl.pbn * dev->blk_size;
            ASSERT_EQ(ftl_mark_bad(dev, off, dev->du[D].missing_mask, 1), 0);
            bbh_work_done(dev->bbh_ctx, &w);
        }
    }
    std::set<u32> pbns(const std::vector<struct bbh_work_item> &items)
    {
        std::set<u32> s;
        for (size_t i = 0; i < items.size(); i++) {
            const auto &w = items[i];
            EXPECT_EQ(w.kind, 7u);
            EXPECT_EQ(w.opcode, 2u);
            EXPECT_EQ(w.u.rl.status, 9u);
            if (i < queues.size()) {
                EXPECT_EQ(queues[i], (u32)BBH_Q_NORMAL);
            }
            s.insert(w.u.rl.pbn);
        }
        EXPECT_EQ(s.size(), items.size()) << "an erase block queued twice";
        return s;
    }
    bool unusable() { return btu_m128_test(dev->aseg->badsc_du, D); }
    bool reloc_flag(u32 s) { return seg(s)->aflag & SEG_AFLAG_RELOC_QUEUED; }
    std::string done_line(u32 lmask)
    {
        char b[96];
        snprintf(b, sizeof(b), "Recovery from bad flash die (DU %u, lmask 0x%x) completed (recov=", D, lmask);
        return b;
    }
    std::string start_line(u32 lmask)
    {
        char b[96];
        snprintf(b, sizeof(b), "Flash die (DU %u, lmask 0x%x) marked bad. Starting recovery", D, lmask);
        return b;
    }
    /* One written segment, its column reported, relocated and reported
     * again: the recovery done. */
    void finished_recovery(u32 lane)
    {
        written();
        ASSERT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << lane), 0);
        relocate(queued());
        ASSERT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << lane), 0);
        ASSERT_EQ(ring_count(done_line(dev->badsch->pool[D].lmask)), 1);
    }

    static constexpr u32 C = 2;
    u32 D = 5;                          /* the pool reported */
    u32 ebs_per_seg = 0;
};

/* The first report of a column: the pool stops taking writes and loses its
 * free segments; every passive data or sector segment that still has an
 * erase block readable in the column is queued erase block by erase block;
 * erase blocks already unusable are marked bad instead. */
TEST_F(BadSch, ReportQueuesPassiveDataByEraseBlock)
{
    ASSERT_GE(ebs_per_seg, 2u);
    const u32 clean = written(), pair_bad = written(), done = written(), busy = written(),
              sector = written(SEG_TYPE_USB_ACTIVE);
    mark(pair_bad, 0, 0x30);            /* one whole other pair: still readable */
    mark(pair_bad, 1, 0x50);            /* two pairs: unusable */
    for (u32 e = 0; e < ebs_per_seg; e++)
        mark(done, e, 1u << C);
    seg(busy)->alloc_ref = 1;
    struct btu_segh *log = take(SEG_TYPE_META_ACTIVE);
    ASSERT_NE(log, nullptr);
    ctx->req_bits.fetch_and(~(u32)MT_REQ_COMMIT_SYNC);

    ASSERT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << C), 0);
    EXPECT_EQ(ring_count(start_line(1u << C)), 1);
    EXPECT_EQ(ring_count("multi die failure"), 0);
    EXPECT_TRUE(unusable()) << "no new writes into the pool";
    EXPECT_FALSE(btu_m128_test(dev->du_mask[BTU_DUM_MB], D)) << "out of recovery once the walk runs";
    /* Free segments were taken out; what the erase thread gives back has
     * the column marked bad. */
    for (u32 t : {BTU_TREE_F0, BTU_TREE_F1})
        for (u32 s : tree(D, t))
            for (u32 e = 0; e < ebs_per_seg; e++)
                EXPECT_TRUE(lanes(s, e) & (1u << C)) << s << " " << e;
    EXPECT_EQ(dev->du[D].missing_mask & (1u << C), 1u << C);
    EXPECT_EQ(qftl_btu_num_bad_pools(dev), 1u);

    std::set<u32> want;
    for (u32 s : {clean, sector})
        for (u32 e = 0; e < ebs_per_seg; e++)
            want.insert(eb_pbn(s, e));
    want.insert(eb_pbn(pair_bad, 0));
    for (u32 e = 2; e < ebs_per_seg; e++)
        want.insert(eb_pbn(pair_bad, e));
    const auto items = queued();
    EXPECT_EQ(pbns(items), want);
    EXPECT_EQ(lanes(pair_bad, 1), 0x50 | (1u << C)) << "the unusable erase block marked bad with force";
    for (u32 s : {clean, pair_bad, sector})
        EXPECT_TRUE(reloc_flag(s)) << s;
    for (u32 s : {done, busy})
        EXPECT_FALSE(reloc_flag(s)) << s;
    EXPECT_EQ(seg(clean)->bb_ref, ebs_per_seg) << "one reference per queued erase block";
    EXPECT_EQ(dev->badsch->reloc_segs.load(), 3u);
    EXPECT_TRUE(ctx->req_bits.load() & MT_REQ_COMMIT_SYNC) << "a log segment in the column: the log commits and syncs";
    EXPECT_FALSE(reloc_flag(log->sf_no));

    /* Reported again before the handler moved anything: nothing twice. */
    ASSERT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << C), 0);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(ring_count(done_line(1u << C)), 0);

    /* The handler done; the busy segment is closed now, so the next report
     * walks it and the one after completes. */
    relocate(items);
    EXPECT_EQ(seg(clean)->bb_ref, 0u);
    seg(busy)->alloc_ref = 0;
    ASSERT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << C), 0);
    EXPECT_EQ(ring_count(done_line(1u << C)), 0);
    const auto late = queued();
    EXPECT_EQ(late.size(), ebs_per_seg);
    relocate(late);
    ASSERT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << C), 0);
    EXPECT_EQ(ring_count(done_line(1u << C)), 1);
    EXPECT_EQ(ring_count("unrecov=0)"), 1);
    EXPECT_FALSE(unusable()) << "usable again";
    EXPECT_EQ(dev->badsch->pool[D].done_mask, 1u << C);
    for (u32 s : {clean, pair_bad, sector, busy})
        EXPECT_FALSE(reloc_flag(s)) << s;
    EXPECT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << C), 0);
    EXPECT_EQ(ring_count(done_line(1u << C)), 1) << "a completed column is not reported again";
}

/* The partner of a bad column is the same pair: nothing happens. A column
 * of another pair is a second die failure, and once it is recovered the
 * pool is given up. */
TEST_F(BadSch, PartnerIsIgnoredAndASecondPairRetiresThePool)
{
    finished_recovery(C);
    if (HasFatalFailure())
        return;
    const int infos = ring_count("Starting recovery");
    EXPECT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << (C ^ 1)), 0);
    EXPECT_EQ(ring_count("Starting recovery"), infos);
    EXPECT_EQ(dev->badsch->pool[D].lmask, 1u << C);
    /* The lanes later marked bad come from the missing mask: an ignored
     * report must not widen them. */
    EXPECT_EQ(dev->du[D].missing_mask, 1u << C);
    EXPECT_TRUE(queued().empty());

    const u32 other = C + 2, lm = (1u << C) | (1u << other);
    ASSERT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << other), 0);
    EXPECT_EQ(ring_count(start_line(lm)), 1);
    EXPECT_EQ(ring_count("encountered multi die failure"), 1);
    EXPECT_EQ(dmesg_count("encountered multi die failure"), 1) << "a CRITICAL line";
    EXPECT_TRUE(unusable());
    const auto items = queued();
    EXPECT_EQ(items.size(), ebs_per_seg) << "the written segment again, for the new column";
    EXPECT_EQ(dev->du[D].missing_mask, lm);
    relocate(items);
    ASSERT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << other), 0);
    char line[32];
    snprintf(line, sizeof(line), "DU %u marked unusable", D);
    EXPECT_EQ(ring_count(line), 1);
    EXPECT_EQ(ring_count(done_line(lm)), 1);
    EXPECT_TRUE(unusable()) << "retired for good";
    EXPECT_EQ(fseg_pool(dev, D)->unusable, 1u);
    EXPECT_EQ(qftl_btu_num_bad_pools(dev), 1u);
}

/* The start-up pass runs every degraded column of the zone parameters
 * without forcing commits; the run-time report forces the in-use pool's
 * delayed writes and waits for them. After a finished recovery the pass
 * finds nothing to do. */
TEST_F(BadSch, StartUpPassAndRunTimeReport)
{
    struct tcase {
        const char *name;
        u32 pool;
        bool startup;
        int commits;
        bool lands;                     /* else the writes land after the report began to sleep */
    } cases[] = {
        {"start-up", 5, true, 0, true},
        {"run time", 6, false, 1, true},
        {"run time, writes landing late", 7, false, 1, false},
    };
    qftl_register_force_commit_callback(dev, force_commit, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        D = c.pool;
        commits = 0;
        commit_lands = c.lands;
        const int before = ring_count("Starting recovery");
        const u32 s = written();
        spin_lock(&dev->aseg_lock);
        btu_m128_set(dev->du_mask[BTU_DUM_INUSE], D);
        spin_unlock(&dev->aseg_lock);
        if (c.startup) {
            struct ndm_zone_params zp = {};
            ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
            zp.du[D].flags |= NDM_DU_DEGRADED;
            zp.du[D].missing_mask |= 1u << C;
            EXPECT_EQ(btu_badsch_startup(dev, &zp), 0);
        } else {
            std::thread late([&] {
                if (c.lands)
                    return;
                while (!dev->badsch->pool[D].wait_cnt.load())
                    std::this_thread::yield();
                release_du(dev, D);
            });
            EXPECT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << C), 0);
            late.join();
        }
        char w[64];
        snprintf(w, sizeof(w), "iterations for inuse-bit to clear on DU %u, mask %x", D, 1u << C);
        EXPECT_EQ(ring_count(w), c.lands ? 0 : 1);
        ASSERT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
        EXPECT_EQ(commits, c.commits);
        EXPECT_EQ(ring_count("Starting recovery"), before + 1);
        EXPECT_EQ(queued().size(), ebs_per_seg);
        EXPECT_TRUE(reloc_flag(s));
        release_du(dev, D);
    }
}

TEST_F(BadSch, StartUpAfterAFinishedRecoveryCompletesAtOnce)
{
    finished_recovery(C);
    if (HasFatalFailure())
        return;
    /* A new mount over what flash and the bad-block manager kept; the
     * scheduler gives the lane as degraded. */
    ctx_down();
    log_down();
    remount_maps();
    if (HasFatalFailure())
        return;
    ds_up();
    pump_start();
    ctx_up(true);
    const int before = ring_count("Starting recovery");
    struct ndm_zone_params zp = {};
    ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
    zp.du[D].flags |= NDM_DU_DEGRADED;
    zp.du[D].missing_mask |= 1u << C;
    EXPECT_EQ(btu_badsch_startup(dev, &zp), 0);
    EXPECT_EQ(ring_count("Starting recovery"), before);
    EXPECT_EQ(dev->badsch->pool[D].done_mask, 1u << C);
    EXPECT_FALSE(unusable());
    EXPECT_TRUE(queued().empty());
}

/* Work that cannot be queued leaves its segment for the next walk; the
 * queuing entry points hold exactly the references of what is queued. */
TEST_F(BadSch, QueueingAndItsFailures)
{
    const u32 s = written();
    ctx_down();
    ctx_up(false);                      /* no handler: every queuing fails */
    ASSERT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << C), 0);
    EXPECT_FALSE(reloc_flag(s));
    EXPECT_EQ(seg(s)->bb_ref, 0u);
    EXPECT_EQ(dev->badsch->reloc_segs.load(), 0u);
    EXPECT_EQ(qftl_add_badblock_work_relocate(dev, eb_pbn(s, 0), 1, 2, 0, 0), -ENODEV);
    const u8 attrs[4] = {1, 2, 3, 4};
    EXPECT_EQ(qftl_add_badblock_work_realign(dev, nullptr, eb_pbn(s, 0), 0x5, 0, attrs, 0, 0), -ENODEV);
    EXPECT_EQ(seg(s)->bb_ref, 0u);

    ASSERT_EQ(badblock_handler_init_ds(dev), 0);
    ASSERT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << C), 0);
    EXPECT_TRUE(reloc_flag(s));
    auto items = queued();
    EXPECT_EQ(items.size(), ebs_per_seg);
    relocate(items);

    /* Kind 3 once per erase block: the second is already queued, which is
     * no failure and takes no reference. */
    const u32 pbn = eb_pbn(s, 1);
    EXPECT_EQ(qftl_add_badblock_work_relocate(dev, pbn, 1, 2, 0, 0), 0);
    EXPECT_EQ(qftl_add_badblock_work_relocate(dev, pbn + 1, 1, 2, 0, 0), 0);
    EXPECT_EQ(seg(s)->bb_ref, 1u);
    EXPECT_EQ(qftl_add_badblock_work_realign(dev, &items, pbn, 0x5, 7, attrs, 8, 1), 0);
    EXPECT_EQ(seg(s)->bb_ref, 3u) << "one per failed unit";
    EXPECT_EQ(bbh_get_pending_relocate_count(dev), 1u);
    items = queued();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].kind, 4u) << "urgent first";
    EXPECT_EQ(items[0].u.ra.dw_ctx, (u64)(uintptr_t)&items);
    EXPECT_EQ(items[0].u.ra.mask, 0x5u);
    for (u32 p = 0; p < BBH_MAX_PLANES; p++)
        EXPECT_EQ(items[0].u.ra.status[p], p < dev->planes ? attrs[p] : 0) << "a status byte per plane";
    EXPECT_EQ(items[1].kind, 3u);
    for (const auto &w : items)
        bbh_work_done(dev->bbh_ctx, &w);
    EXPECT_EQ(seg(s)->bb_ref, 0u);
    EXPECT_EQ(qftl_add_badblock_work_relocate(dev, pbn, 1, 2, 0, 0), 0) << "queued again once done";
    EXPECT_EQ(queued().size(), 1u);

    btu_set_ro(dev, "test");
    EXPECT_EQ(qftl_add_badblock_work_relocate(dev, eb_pbn(s, 2), 1, 2, 0, 0), -EROFS);
    EXPECT_EQ(qftl_add_badblock_work_realign(dev, nullptr, eb_pbn(s, 2), 1, 0, attrs, 0, 0), -EROFS);
}

/* With a server set in place of its own work, the handler's thread serves
 * each queued item once, the item's references go back, and the next
 * report finds the recovery complete. */
TEST_F(BadSch, TheHandlersThreadServesItsQueue)
{
    const u32 segs[2] = {written(), written()};
    ASSERT_EQ(badblock_handler_init_thread(dev), 0);
    struct stopper {
        struct btu_device *d;
        ~stopper() { badblock_handler_deinit_thread(d); }
    } stop{dev};
    served.clear();
    serve_mask = 1u << C;
    badblock_handler_set_server(dev, serve_item);
    ASSERT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << C), 0);
    std::multiset<u32> got, want;
    for (u32 s : segs)
        for (u32 e = 0; e < ebs_per_seg; e++)
            want.insert(eb_pbn(s, e));
    /* An item leaves the queue's count before it is served and hands its
     * references back after: the case waits for the last to be done. */
    ASSERT_TRUE(wcomp::until([&] {
        std::lock_guard<std::mutex> g(served_mu);
        return bbh_get_pending_relocate_count(dev) == 0 && served.size() >= want.size() &&
               seg(segs[0])->bb_ref == 0 && seg(segs[1])->bb_ref == 0;
    }));
    {
        std::lock_guard<std::mutex> g(served_mu);
        got.insert(served.begin(), served.end());
    }
    EXPECT_EQ(got, want);
    ASSERT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << C), 0);
    EXPECT_EQ(ring_count(done_line(1u << C)), 1);
    EXPECT_FALSE(unusable());
}

/* When a column's recovery has nothing left to move, one segment added to
 * the pool at a time: marked in the column (or unusable), no valid data,
 * given up by the handler, and finally one the handler still owes. While
 * the answer is yes, every counted segment is either recovered or not. */
TEST_F(BadSch, AllSegmentsMarkedBad)
{
    const u32 lane = 1u << C;
    struct tcase {
        const char *name;
        std::function<void(u32)> shape;
        u32 answer, unrecovered;
    } cases[] = {
        {"marked in the column", [&](u32 s) { for (u32 e = 0; e < ebs_per_seg; e++) mark(s, e, lane); }, 1, 0},
        {"two pairs bad", [&](u32 s) { for (u32 e = 0; e < ebs_per_seg; e++) mark(s, e, 0x11); }, 1, 0},
        {"no valid data", [&](u32 s) { seg(s)->inval_cnt = (s32)btu_seg_data_cap(dev); }, 1, 0},
        {"given up", [&](u32 s) { seg(s)->aflag |= SEG_AFLAG_UNRECOVERABLE; }, 1, 1},
        {"still to move", [](u32) {}, 0, 0},
    };
    /* The mount's dirty segments erased: the pool's counted segments stay
     * the same from here on. */
    struct btu_pool *p = fseg_pool(dev, D);
    ASSERT_TRUE(drain_until([&] {
        return !__atomic_load_n(&p->dirty, __ATOMIC_RELAXED) && !__atomic_load_n(&p->erasing, __ATOMIC_RELAXED);
    }));
    u32 rec = 0, unrec = 0;
    ASSERT_EQ(all_segs_marked_bad(dev, D, lane, &rec, &unrec), 1u) << "nothing written yet";
    ASSERT_EQ(unrec, 0u);
    const u32 counted = rec;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.shape(written());
        EXPECT_EQ(all_segs_marked_bad(dev, D, lane, &rec, &unrec), c.answer);
        if (c.answer) {
            EXPECT_EQ(unrec, c.unrecovered);
            EXPECT_EQ(rec + unrec, counted);
        }
    }
}

/* Reports that change nothing: read-only, no column, no such pool; more
 * than one column at once is a broken caller. */
TEST_F(BadSch, RefusedReports)
{
    written();
    struct tcase {
        const char *name;
        u32 du, mask;
        int rc;
    } cases[] = {
        {"no column", D, 0, -EINVAL},
        {"no such pool", 200, 1u << C, -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qftl_btu_mark_subchannel_bad(dev, c.du, c.mask), c.rc);
    }
    EXPECT_DEATH(btu_process_bad_sch(dev, D, 0x3, 1), "BUG: failure at .*btu_process_bad_sch.cpp");
    btu_set_ro(dev, "test");
    EXPECT_EQ(qftl_btu_mark_subchannel_bad(dev, D, 1u << C), 0);
    EXPECT_EQ(ring_count("Starting recovery"), 0);
    EXPECT_EQ(dev->badsch->pool[D].lmask, 0u);
    EXPECT_EQ(dev->du[D].missing_mask & (1u << C), 0u);
    EXPECT_FALSE(unusable());
}

} // namespace

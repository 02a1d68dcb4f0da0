/* Per-device scheduler state: credit classes, the meta-tag split and the
 * pools it gives, the DMA write-buffer pools, refusals with their undo,
 * the workers' lifetime and the completion pass on a timer's interrupt. */
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ndm_fixture.h"
#include "test_util.h"
#include "gen2/hw_rings.h"
#include "diagnostic/nemi_malloc.h"
#include "kplat/host.h"
#include "kplat/sched.h"
#include "port/src/regs/chipregs.h"
#include "port/src/io/gwtimers.h"
#include "port/src/module/port_api.h"
#include "sch/comp/comp.h"
#include "sch/card/ndm_dev.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_tables.h"

namespace {

/* ---- Rules that need no card ---- */

TEST(DevStateRules, CreditClassesRankByPower)
{
    // Each rate costs 2 * power, and steps holds the differences between the costs in ascending
    // order. For 50/5/20 the costs are 100, 10 and 40; sorted they are 10, 40, 100, which gives
    // steps 10, 30 and 60 and ranks 3, 1 and 2. Equal powers share a cost but still get distinct
    // ranks, so their later steps are 0.
    struct {
        u32 rd, wr, er;
        u8 rank_rd, rank_wr, rank_er;
        u32 steps[3];
    } const cases[] = {
        {10, 30, 20, 1, 3, 2, {20, 20, 20}},
        {10, 10, 10, 1, 2, 3, {20, 0, 0}},      /* ties keep read, write, erase */
        {50, 5, 20, 3, 1, 2, {10, 30, 60}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rd << "/" << c.wr << "/" << c.er);
        struct sch_dev_state sds = {};
        sch_set_credit_classes(&sds, c.rd, c.wr, c.er);
        EXPECT_EQ(sds.classes[SDS_CLASS_READ].rank, c.rank_rd);
        EXPECT_EQ(sds.classes[SDS_CLASS_WRITE].rank, c.rank_wr);
        EXPECT_EQ(sds.classes[SDS_CLASS_ERASE].rank, c.rank_er);
        EXPECT_EQ(sds.classes[SDS_CLASS_READ].cost, 2 * c.rd);
        EXPECT_EQ(sds.classes[SDS_CLASS_WRITE].cost, 2 * c.wr);
        EXPECT_EQ(sds.classes[SDS_CLASS_ERASE].cost, 2 * c.er);
        // The copy class has no power figure of its own: it takes the rank and cost of a write, so
        // the three steps cover it as well.
        EXPECT_EQ(sds.classes[SDS_CLASS_COPY].rank, c.rank_wr);
        EXPECT_EQ(sds.classes[SDS_CLASS_COPY].cost, 2 * c.wr);
        EXPECT_EQ(sds.classes[SDS_CLASS_READ].pct, 50u);
        EXPECT_EQ(sds.classes[SDS_CLASS_WRITE].pct, 5u);
        EXPECT_EQ(sds.classes[SDS_CLASS_ERASE].pct, 2u);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(sds.cost_steps[i], c.steps[i]) << "step " << i;
    }
}

TEST(DevStateRules, MetaTagsSplitBetweenZones)
{
    // The expected figures follow q * zs + r / z, plus one for the first r % z zones, where q and
    // r are the quotient and remainder of m / w. With 512 tags and w = 5, q is 102 and r is 2:
    // three zones share a remainder of two, so served 0 and 1 get one extra tag and served 2 gets
    // exactly 3 * 102 = 306.
    struct {
        u32 m, w, z, zs, served, want;
        const char *what;
    } const cases[] = {
        {512, 3, 2, 3, 0, 511, "q 170, r 2: 2/2 each, no remainder left"},
        {512, 3, 2, 3, 1, 511, "the second zone the same"},
        {512, 5, 3, 1, 0, 103, "q 102, r 2: 2 mod 3 gives the first two one more"},
        {512, 5, 3, 1, 1, 103, ""},
        {512, 5, 3, 3, 2, 306, "the third gets none"},
        {512, 4, 1, 2, 0, 256, "one zone on half the slices"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sch_zone_mtags_avail(c.m, c.w, c.z, c.zs, c.served), c.want) << c.what;
}

TEST(DevStateRules, WriteBufferPoolsPerPowerOfTwo)
{
    // One pool exists per power of two from 1024 bytes up to the block size, so 4096 gives three
    // pools and 262144 gives nine. With init set, each pool below the block size holds two blocks'
    // worth of bytes, up to 256 buffers: for 262144, 256 * 2048 is two blocks, while the 1024-byte
    // pool would need 512 and stops at 256. The block-sized pool has a fixed count, 2 or 32.
    struct {
        u64 blk;
        int init;
        std::vector<u32> counts;
    } const cases[] = {
        {32768, 0, {4, 4, 4, 4, 4, 2}},
        {32768, 1, {64, 32, 16, 8, 4, 32}},
        {4096, 0, {4, 4, 2}},
        {262144, 1, {256, 256, 128, 64, 32, 16, 8, 4, 32}},
    };
    for (const auto &c : cases) {
        u32 counts[SDS_MAX_WRBUF_POOLS] = {};
        // The return value is the number of pools filled in; entries past it are left out of the
        // comparison.
        u32 n = sch_wrbuf_pool_counts(c.blk, c.init, counts, SDS_MAX_WRBUF_POOLS);
        EXPECT_EQ(std::vector<u32>(counts, counts + n), c.counts) << c.blk << " init " << c.init;
    }
}

/* The completion state alone, for the interrupt and the wait conditions. */
struct CompAlone : ::testing::Test {
    // Wires up the pointers that the interrupt handler and the wait conditions follow: device to
    // scheduler state, completion state back to it, and one node with its queues. No card and no
    // worker threads take part, so a test can set any field directly.
    void SetUp() override
    {
        // Calling SetUp again replaces all three objects with fresh ones, and WaitConditions
        // relies on that between its rows.
        dev = std::make_unique<ndm_dev>();
        sds = std::make_unique<sch_dev_state>();
        node = std::make_unique<comp_node>();
        dev->sds = sds.get();
        sds->dev = dev.get();
        cs = &sds->comp;
        cs->sds = sds.get();
        node->nqueues = COMP_QUEUES;
        cs->nodes[0] = node.get();
        cs->num_nodes = 1;
        // A small limit that the power rows can cross with a single credit word: 101 is over it,
        // an untouched 0 is under it.
        sds->threshold = 100;
    }
    // The polled flag is a global, not part of the fixture's objects, so a polled row would
    // otherwise carry over into the next test.
    void TearDown() override { sch_in_uefi_mode = 0; }
    std::unique_ptr<ndm_dev> dev;
    std::unique_ptr<sch_dev_state> sds;
    std::unique_ptr<comp_node> node;
    struct comp_state *cs = nullptr;
};

TEST_F(CompAlone, InterruptCountsAndRaisesTheFlagUnlessPolled)
{
    // A nonzero rearm_ts stands for a re-arm whose interrupt has not arrived yet. The handler
    // turns it into a cycle count and clears it. The value 1 lies so far back that the measured
    // distance must come out above 0.
    const struct {
        int polled;
        u32 pending_before;
        u64 rearm_ts;
        u32 pending_after;
        u64 while_pending;
        const char *what;
    } cases[] = {
        {0, 0, 0, 1, 0, "plain"},
        {0, 1, 0, 1, 1, "while still pending"},
        {0, 0, 1, 1, 0, "after a timeout re-arm"},
        {1, 0, 0, 0, 0, "polled: only counted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sch_in_uefi_mode = c.polled;
        // Starting from 7 shows that the handler increments the counter instead of setting it:
        // every row has to end at 8, the polled one included.
        cs->intr_got = 7;
        cs->intr_got_while_pending = 0;
        cs->intr_pending.store(c.pending_before);
        cs->rearm_ts = c.rearm_ts;
        cs->rearm2intr_cycles = 0;
        comp_intr_handler(dev.get());
        EXPECT_EQ(cs->intr_got, 8u);
        EXPECT_EQ(cs->intr_pending.load(), c.pending_after);
        EXPECT_EQ(cs->intr_got_while_pending, c.while_pending);
        EXPECT_EQ(cs->rearm_ts, 0u);
        if (c.rearm_ts) {
            EXPECT_GT(cs->rearm2intr_cycles, 0u);
        }
    }
}

TEST_F(CompAlone, WaitConditions)
{
    // An idle state must satisfy neither condition; otherwise the rows below could pass without
    // their own trigger.
    EXPECT_EQ(comp_wait_cond_fn(cs), 0);
    EXPECT_EQ(sch_wait_cond_fn(sds.get()), 0);

    // Each row sets one trigger on an idle state and states which of the two waits it ends. Queue
    // flags are single bytes, hence the cast in the queue 9 row. A single bit in the overloaded
    // map, 0x10, wakes nobody; two bits, 0x11, wake the scheduler.
    const struct {
        const char *what;
        void (*set)(CompAlone *t);
        int comp, sch;
    } cases[] = {
        {"interrupt pending", [](CompAlone *t) { t->cs->intr_pending.store(1); }, 1, 0},
        {"queue 9 pending", [](CompAlone *t) { ((u8 *)t->node->pending)[9] = 1; }, 1, 0},
        {"forced wake", [](CompAlone *t) { t->cs->force_wake_pending.store(2); }, 1, 0},
        {"forced wake count below 0", [](CompAlone *t) { t->cs->force_wake_pending.store(-1); }, 0, 0},
        {"rate-limit drain", [](CompAlone *t) { t->cs->rl_drain_needed.store(1); }, 1, 0},
        {"power alert, rate limit under control", [](CompAlone *t) { t->cs->pwr_throttle_state = 1; }, 1, 0},
        {"power alert, over the limit",
         [](CompAlone *t) {
             // The alert alone ends the completion wait, as the row above shows. With 101 credits
             // in use against a threshold of 100 it no longer does.
             t->cs->pwr_throttle_state = 1;
             t->sds->credit_words[0] = 101;
         },
         0, 0},
        {"event flag 3", [](CompAlone *t) { t->sds->ev.b[3] = 1; }, 0, 1},
        {"one overloaded queue", [](CompAlone *t) { t->cs->overloaded_map.store(0x10); }, 0, 0},
        {"two overloaded queues", [](CompAlone *t) { t->cs->overloaded_map.store(0x11); }, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds the state so that no trigger of the previous row survives. The row's setter has
        // to run after this, because SetUp points cs at a new object.
        TearDown();
        SetUp();
        c.set(this);
        EXPECT_EQ(comp_wait_cond_fn(cs), c.comp);
        EXPECT_EQ(sch_wait_cond_fn(sds.get()), c.sch);
    }
}

TEST(DevStateRules, DmaCalibrationThreshold)
{
    // The limit is inclusive: 50000 cycles still favours direct, 50001 does not. The largest
    // 64-bit value catches a count that gets cut to a narrower type.
    const struct {
        u64 cycles;
        int direct;
    } cases[] = {{0, 1}, {50000, 1}, {50001, 0}, {~0ull, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(dma_calib_favours_direct(c.cycles), c.direct) << c.cycles;
}

TEST(DevStateRules, ForcedReadBackResetClearsSramReferences)
{
    // All columns start with live SRAM references and nonzero status, so a zero found afterwards
    // was written by the reset and was not there from the start.
    struct mdb_sch md = {};
    md.ncols = 2;
    for (u32 c = 0; c < 2; c++)
        md.rdb_dw_info[c] = {5, 3, {c + 1, 2}, {1, 1}};
    md.rdb_dw_info[2] = {5, 3, {4, 4}, {1, 1}};      /* beyond the DU's columns: untouched */
    // The last argument forces the reset although the columns still hold references.
    mdb_reset_rdbdw_per_col_ctx(&md, md.rdb_dw_info, 1);
    for (u32 c = 0; c < 2; c++) {
        EXPECT_EQ(md.rdb_dw_info[c].dw_open_blk, ~0u);
        EXPECT_EQ(md.rdb_dw_info[c].dw_col_flags, 0u);
        EXPECT_EQ(md.rdb_dw_info[c].sram_ref[0], 0u);
        EXPECT_EQ(md.rdb_dw_info[c].sram_ref[1], 0u);
        EXPECT_EQ(md.rdb_dw_info[c].rb_status[0], 0u);
    }
    // The reset stops at ncols: with two columns, index 2 keeps its reference of 4.
    EXPECT_EQ(md.rdb_dw_info[2].sram_ref[0], 4u);

    /* Not forced, with nothing referenced: the same reset, no freeze. */
    md.rdb_dw_info[0] = {5, 3, {0, 0}, {1, 1}};
    mdb_reset_rdbdw_per_col_ctx(&md, md.rdb_dw_info, 0);
    EXPECT_EQ(md.rdb_dw_info[0].dw_open_blk, ~0u);
    EXPECT_EQ(md.rdb_dw_info[0].rb_status[1], 0u);
}

/* ---- On a card ---- */

class DevState : public NdmTest {
protected:
    /* The module start fills the op table the budget reads. */
    void SetUp() override
    {
        sch_module_init();
        // Saved before the override, since dma_mode is a global shared with every other test in
        // the program. The override has to come before any test builds the device state, which
        // reads the mode.
        saved_dma_mode = dma_mode;
        dma_mode = 1;               /* mode 2 measures the machine */
        NdmTest::SetUp();
    }
    void TearDown() override
    {
        // The card goes down first, still under the mode it was built with; only then does the
        // global get its old value back.
        NdmTest::TearDown();
        dma_mode = saved_dma_mode;
    }
    int saved_dma_mode = 2;

    // A run of consecutive meta-tags, first up to first + count - 1. The pool's address is kept
    // because each tag's owner field is compared with it.
    struct range {
        u32 first, count;
        const struct tagpool *tp;
        const char *what;
    };

    /* Every pool of every controller, in the order the tags were taken. */
    std::vector<range> pools(u32 ctrl)
    {
        // The result mirrors the order in which the build hands out tags: by zone, then group,
        // then MSCB, then DU. A pool added to or moved in the build needs the same change here, or
        // the gap check in the tests fails at the first pool after it.
        std::vector<range> out;
        auto add = [&](const struct tagpool *tp, const char *what) {
            out.push_back({tp->first_mtag, tp->count, tp, what});
        };
        for (unsigned z = 0; z < zone_count(); z++) {
            struct ndm_zone *zn = zone(z);
            for (u32 w = 0; w < zn->num_wrgrps; w++) {
                struct wrgrp *wg = &zn->wrgrps[w];
                // A group draws its tags from one controller, so the groups of other controllers
                // leave no gap in this one's range.
                if (wg->ctrl_idx != ctrl)
                    continue;
                // Exactly one kind of write pool exists per group: a shared one taken ahead of all
                // its MSCBs, or, for a multi group, one per MSCB taken ahead of that MSCB's read
                // pools.
                if (!wg->multi)
                    add(&wg->wr_dtp.tp, "group write");
                for (u32 m = 0; m < wg->num_mscbs; m++) {
                    struct mscb_sch *ms = wg->mscbs[m]->sch;
                    if (wg->multi)
                        add(&ms->own_wr_dtp.tp, "mscb write");
                    add(&ms->rd_dtp[0].tp, "read");
                    add(&ms->rd_dtp[1].tp, "read 2");
                    add(&ms->er_tp, "erase");
                    // Only groups with has_dwc take tags for this pool; listing it for the others
                    // would add a range that was never allocated.
                    if (wg->has_dwc)
                        add(&ms->dwc_tp, "dw-commit");
                    add(&ms->dwst_tp, "dw-start");
                    for (u32 d = 0; d < wg->mscbs[m]->ndus; d++)
                        add(&wg->mscbs[m]->dus[d]->sch->bewr_tp, "back-end write");
                }
            }
        }
        return out;
    }
};

TEST_F(DevState, PoolsTileEachControllersTagsAndFreeEverything)
{
    ASSERT_EQ(plug(), 0);
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(zones(), 0);
    // The baselines are taken after the zones are up and before the scheduler state is built, so
    // any difference at the end belongs to the scheduler state alone.
    const size_t heap = plat_heap_in_use(THIS_MODULE->heap);
    const u64 pages = vmk_MemPoolPagesInUse(nemi_pool);
    const int threads = plat_module_threads_alive(THIS_MODULE);
    ASSERT_EQ(dev_state(), 0);
    struct sch_dev_state *sds = dev->sds;
    ASSERT_NE(sds, nullptr);
    ASSERT_GT(zone_count(), 0u);

    for (u32 c = 0; c < sds->num_ctrls; c++) {
        SCOPED_TRACE(testing::Message() << "controller " << c);
        const struct sch_ctrl *ctrl = &sds->ctrls[c];
        EXPECT_EQ(ctrl->nmtags, 512u);
        // The first tag not yet accounted for. Each pool must start exactly here, which rules out
        // gaps and overlaps at once: a pool of 56 tags at 0 forces the next one to start at 56.
        u32 next = 0;
        for (const range &r : pools(c)) {
            SCOPED_TRACE(r.what);
            EXPECT_EQ(r.first, next);
            EXPECT_LE(r.count, 56u);
            for (u32 t = r.first; t < r.first + r.count; t++)
                EXPECT_EQ(ctrl->mtags[t].owner, r.tp) << "tag " << t;
            next = r.first + r.count;
        }
        EXPECT_GT(next, 0u);
        EXPECT_LE(next, 512u);
        // Tags left over after the last pool must have no owner.
        for (u32 t = next; t < ctrl->nmtags; t++)
            EXPECT_EQ(ctrl->mtags[t].owner, nullptr) << "tag " << t;
    }

    /* Buffers of the DMA-buffer pools: one per tag, on the card's alignment. */
    struct ndm_zone *z = zone(0);
    struct mscb_sch *ms = z->mscbs[0].sch;
    const struct sch_ctrl *ctrl = &sds->ctrls[ms->ctrl_idx];
    // The write pool is reached through the MSCB's pointer, which works whether it leads to the
    // group's shared pool or to the MSCB's own.
    const struct dbuf_tagpool *dpools[] = {&ms->rd_dtp[0], &ms->rd_dtp[1], ms->wr_dtp};
    for (const struct dbuf_tagpool *p : dpools) {
        u32 align = p->write ? params.dma_wr_align : params.dma_rd_align;
        for (u32 t = p->first_mtag; t < p->first_mtag + p->count; t++) {
            ASSERT_NE(ctrl->mtags[t].buf, nullptr);
            EXPECT_EQ(ctrl->mtags[t].dma_addr % align, 0u);
        }
    }
    u32 counts[SDS_MAX_WRBUF_POOLS];
    // With v2x_flag set the largest write is two blocks, so the pools reach one power of two
    // higher.
    u32 n = sch_wrbuf_pool_counts(z->wr_blk_sz << (dev->v2x_flag ? 1 : 0), init_dmawr_buf, counts,
                                  SDS_MAX_WRBUF_POOLS);
    ASSERT_EQ(ms->nwrbufs, n);
    for (u32 i = 0; i < n; i++) {
        EXPECT_EQ(ms->wrbufs[i].buf_size, 1024u << i);
        EXPECT_EQ(ms->wrbufs[i].count, counts[i]);
    }

    /* Card-wide tables by card-wide index. */
    EXPECT_EQ(sds->num_wrgrps, get_total_wrgrps(sds));
    for (u32 i = 0; i < sds->num_mscbs; i++) {
        ASSERT_NE(sds->mscbs[i], nullptr);
        EXPECT_EQ(sds->mscbs[i]->dev_idx, i);
    }
    // The DU table must agree in both directions: the entry at index i carries i, and its DU
    // points back to that same entry.
    for (u32 i = 0; i < sds->num_mdbs; i++) {
        ASSERT_NE(sds->mdbs[i], nullptr);
        EXPECT_EQ(sds->mdbs[i]->dev_idx, i);
        EXPECT_EQ(sds->mdbs[i]->du->sch, sds->mdbs[i]);
        EXPECT_EQ(sds->mdbs[i]->rdb_dma % params.dma_rd_align, 0u);
    }

    /* Credits on the card's own readings. */
    u64 s = std::popcount(params.working_slice_mask);
    // An odd slice count is rounded up to even before halving. With 4 subchannels, 4 channels and
    // 5 slices this is 16 * 6 / 2 = 48 units. The product already holds an even factor, so the
    // division loses nothing.
    u64 units = (u64)params.subchannels_per_channel * params.channels_per_slice * (s + (s & 1)) / 2;
    // The budget is the largest of three full loads, with writes weighted at three quarters. For
    // 48 units and powers 10, 30 and 20 these are 960, 8640 >> 2 = 2160 and 1920, so writes
    // decide. The 64-bit units keep the products from overflowing 32 bits.
    u64 want = std::max({units * 2 * params.power_read, (3 * units * 2 * params.power_write) >> 2,
                         units * 2 * params.power_erase});
    EXPECT_EQ(sds->max_credits, want);
    EXPECT_EQ(sds->threshold, want);

    EXPECT_STREQ(sds->worker.name, "ztcsch_scha");
    EXPECT_STREQ(sds->comp.worker.name, "ztcsch_compa");
    ASSERT_NE(sds->worker.thread, nullptr);
    ASSERT_NE(sds->comp.worker.thread, nullptr);
    EXPECT_STREQ(sds->worker.thread->comm, "ztcsch_scha") << "the worker shows its name";
    EXPECT_STREQ(sds->comp.worker.thread->comm, "ztcsch_compa");
    // The build adds two threads, the scheduler's and the completion worker's.
    EXPECT_EQ(plat_module_threads_alive(THIS_MODULE), threads + 2);

    sch_dev_state_cleanup(dev);
    // The state is already gone, so its stage bit is cleared to keep the fixture's teardown from
    // cleaning it up a second time.
    stages &= ~NDM_ST_DEVSTATE;
    EXPECT_EQ(plat_module_threads_alive(THIS_MODULE), threads);
    EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), heap);
    EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), pages);
}

/* Three channels: a group of three DUs is multi, and each of its MSCBs has
 * its own write pool in place of the group's. */
TEST_F(DevState, MultiGroupsGiveEveryMscbItsWritePool)
{
    ndm_card_opts o;
    o.device = 0x42;
    o.controllers = 2;
    o.fmt_num_zones = 1;
    ASSERT_EQ(plug(o), 0);
    ASSERT_EQ(up(), 0);
    struct ndm_zone *z = zone(0);
    ASSERT_NE(z, nullptr);
    ASSERT_GT(z->num_wrgrps, 0u);
    for (u32 w = 0; w < z->num_wrgrps; w++) {
        struct wrgrp *wg = &z->wrgrps[w];
        SCOPED_TRACE(testing::Message() << "group " << w);
        // The rest of the loop depends on this layout; a card with another channel count would not
        // produce multi groups.
        ASSERT_EQ(wg->num_dus, 3u);
        EXPECT_TRUE(wg->multi);
        // The group's own pool stays unset, and every MSCB's wr_dtp leads to its private pool
        // instead.
        EXPECT_FALSE(wg->wr_dtp.inited);
        for (u32 m = 0; m < wg->num_mscbs; m++) {
            struct mscb_sch *ms = wg->mscbs[m]->sch;
            EXPECT_EQ(ms->wr_dtp, &ms->own_wr_dtp);
            EXPECT_GT(ms->own_wr_dtp.count, 0u);
        }
    }
    // Private write pools take more tags than a shared one per group, so the ranges must still
    // join up and fit the controller's budget.
    for (u32 c = 0; c < dev->sds->num_ctrls; c++) {
        u32 next = 0;
        for (const range &r : pools(c)) {
            EXPECT_EQ(r.first, next) << "controller " << c << " " << r.what;
            next = r.first + r.count;
        }
        EXPECT_LE(next, dev->sds->ctrls[c].nmtags);
    }
}

/* Bus addresses off the CPU's alignment: every buffer moves up to an
 * aligned address and is freed from where it was allocated. */
TEST_F(DevState, MisalignedMappingsAreRealigned)
{
    ASSERT_EQ(plug(), 0);
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(zones(), 0);
    const size_t heap = plat_heap_in_use(THIS_MODULE->heap);
    const u64 pages = vmk_MemPoolPagesInUse(nemi_pool);
    plat_dma_offset_next(8, 0);
    ASSERT_EQ(dev_state(), 0);
    // Ends the offset as soon as the build is done, so that later mappings are made normally.
    plat_dma_offset_next(0, 0);

    struct sch_dev_state *sds = dev->sds;
    u32 checked = 0;
    for (u32 i = 0; i < sds->num_mscbs; i++) {
        struct mscb_sch *ms = sds->mscbs[i];
        const struct sch_ctrl *ctrl = &sds->ctrls[ms->ctrl_idx];
        const struct dbuf_tagpool *dpools[] = {&ms->rd_dtp[0], &ms->rd_dtp[1], ms->wr_dtp};
        for (const struct dbuf_tagpool *p : dpools) {
            u32 align = p->write ? params.dma_wr_align : params.dma_rd_align;
            for (u32 t = p->first_mtag; t < p->first_mtag + p->count; t++, checked++) {
                EXPECT_EQ(ctrl->mtags[t].dma_addr % align, 0u) << "tag " << t;
                // The nonzero adj records that the buffer was moved from its allocated address;
                // freeing has to take that shift into account.
                EXPECT_NE(ctrl->mtags[t].adj, 0u) << "tag " << t;
            }
        }
    }
    // Guards against empty pools, with which the loops above would pass without looking at a
    // single tag.
    EXPECT_GT(checked, 0u);
    for (u32 i = 0; i < sds->num_mdbs; i++)
        EXPECT_EQ(sds->mdbs[i]->rdb_dma % params.dma_rd_align, 0u) << "DU " << i;

    sch_dev_state_cleanup(dev);
    stages &= ~NDM_ST_DEVSTATE;
    EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), heap);
    EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), pages);
}

/* A failure anywhere in the build is reported and leaves nothing behind:
 * the nth allocation, mapping or thread start fails, for n from the first
 * on until the build gets through. */
TEST_F(DevState, EveryFailureUndoesWhatWasBuilt)
{
    ASSERT_EQ(plug(), 0);
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(zones(), 0);
    const size_t heap = plat_heap_in_use(THIS_MODULE->heap);
    const u64 pages = vmk_MemPoolPagesInUse(nemi_pool);
    const int threads = plat_module_threads_alive(THIS_MODULE);

    const struct { plat_fail_site site; const char *what; } sites[] = {
        {PLAT_FAIL_KMALLOC, "kmalloc"},
        {PLAT_FAIL_MEMPOOL, "page run"},
        {PLAT_FAIL_DMA_MAP, "mapping"},
        {PLAT_FAIL_KTHREAD, "thread"},
    };
    // Builds once with the nth call at the site set to fail, and returns the build's result. The
    // failure is cleared before any cleanup so that it cannot strike there, and a build that
    // succeeds is torn down, so every call starts from the same state.
    auto build_failing = [&](plat_fail_site site, unsigned long n) {
        plat_fail_add({site, n, 0, "", 1});
        int rc = sch_dev_state_init(dev, dumap);
        plat_fail_clear();
        if (!rc)
            sch_dev_state_cleanup(dev);
        return rc;
    };
    for (const auto &s : sites) {
        /* The build's number of calls at the site: the first n that no
         * longer fails, by doubling and halving. */
        unsigned long lo = 0, hi = 1;
        // Keeps lo at a count that still fails (or 0) and moves hi on until the build gets
        // through. With 100 calls at a site, 1 to 64 fail and 128 passes, leaving lo = 64 and hi =
        // 128.
        while (build_failing(s.site, hi) && hi < (1ul << 20))
            lo = hi, hi *= 2;
        // Halves the gap with lo always failing and hi always passing, until they are neighbours.
        // In the example the probes 96, 112, 104, 100, 102 and 101 end with lo = 100 and hi = 101.
        while (hi - lo > 1) {
            unsigned long mid = (lo + hi) / 2;
            (build_failing(s.site, mid) ? lo : hi) = mid;
        }
        // The last n that still fails equals the number of calls the build makes. A 0 would mean
        // the build never reaches this site, and the rows for it would test nothing.
        const unsigned long calls = lo;
        ASSERT_GT(calls, 0u) << s.what;
        /* Densely at both ends of the build, sparsely between. */
        std::vector<unsigned long> ns;
        for (unsigned long n = 1; n <= calls; n += n < 40 || n + 40 > calls ? 1 : std::max(1ul, n / 4))
            ns.push_back(n);
        for (unsigned long n : ns) {
            SCOPED_TRACE(testing::Message() << s.what << " " << n << " of " << calls);
            int rc = build_failing(s.site, n);
            EXPECT_LT(rc, 0);
            // The device must not keep a pointer to the state that was just undone.
            EXPECT_EQ(dev->sds, nullptr);
            EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), heap);
            EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), pages);
            for (unsigned z = 0; z < zone_count(); z++)
                for (u32 w = 0; w < zone(z)->num_wrgrps; w++)
                    ASSERT_FALSE(zone(z)->wrgrps[w].inited);
            // Anything left behind would shift the baselines for every later n, so the first
            // failure ends the test instead of repeating itself.
            if (HasFailure())
                return;
        }
    }
    /* Counting threads waits for them to settle: once for all. */
    EXPECT_EQ(plat_module_threads_alive(THIS_MODULE), threads);
    EXPECT_GT(log_count("SCH Init fail(init sequence="), 0);
}

TEST_F(DevState, DmaModeDecidesTheCopyFlag)
{
    ASSERT_EQ(plug(), 0);
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(zones(), 0);
    // Only mode 1 sets the flag; an unknown mode such as 7 counts as 0. Mode 2 is left out because
    // its result depends on the machine.
    const struct { int mode; u32 flag; } cases[] = {{0, 0}, {1, 1}, {7, 0}};
    for (const auto &c : cases) {
        // The mode is read during the build, so it has to be set first, and the state is rebuilt
        // for every row.
        dma_mode = c.mode;
        ASSERT_EQ(sch_dev_state_init(dev, dumap), 0) << c.mode;
        EXPECT_EQ(dev->sds->dma_copy, c.flag) << c.mode;
        sch_dev_state_cleanup(dev);
        EXPECT_EQ(dev->sds, nullptr);
    }
}

TEST_F(DevState, StarvedControllerIsRefusedAndUndone)
{
    ASSERT_EQ(plug(), 0);
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(zones(), 0);
    const size_t heap = plat_heap_in_use(THIS_MODULE->heap);
    const u64 pages = vmk_MemPoolPagesInUse(nemi_pool);
    // The parameters belong to the plugged card, so the real value is kept for the second attempt
    // below.
    const u32 saved = dev->params->controllers[0].block_size;
    dev->params->controllers[0].block_size = 16;

    EXPECT_EQ(dev_state(), -ENOMEM);
    EXPECT_EQ(dev->sds, nullptr);
    // Both messages must appear exactly once: the cause with its controller, and the step that
    // gave up with the error, where -12 is -ENOMEM.
    EXPECT_EQ(log_count("SCH Init failed due to insuff meta-tags in controller 0 (mtags_avail="), 1);
    EXPECT_EQ(log_count("SCH Init fail(init sequence=2, err=-12)."), 1);
    EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), heap);
    EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), pages);
    // Besides the memory, the DUs' pointers into the scheduler state must be cleared, or they
    // would point at freed memory.
    for (unsigned z = 0; z < zone_count(); z++)
        for (u32 d = 0; d < zone(z)->num_dus; d++)
            EXPECT_EQ(zone(z)->dus[d].sch, nullptr);

    /* The same card with its real budget comes up afterwards. */
    dev->params->controllers[0].block_size = saved;
    EXPECT_EQ(dev_state(), 0);
}

// Atomic because the callback runs in the completion pass while the test thread polls the count.
std::atomic<int> timer_fired;
void on_timer(void *arg)
{
    (void)arg;
    timer_fired.fetch_add(1);
}

TEST_F(DevState, CompletionPassTakesATimersMiscInterrupt)
{
    ASSERT_EQ(plug(), 0);
    ASSERT_EQ(up(), 0);
    plat_clock_set_speed(50);
    // Pairs the handler with the device it is called with. The record is a local variable, so the
    // handlers are unregistered before the test returns.
    struct nemi_nand_intr_handler rec = {comp_intr_handler, dev};
    nemi_nand_register_interrupt_handlers(st, &rec);

    struct comp_state *cs = &dev->sds->comp;
    // Taken before the timer starts, so interrupts from bringing the card up are not counted as
    // the timer's.
    const u64 got = cs->intr_got;
    timer_fired = 0;
    int t = nemi_nand_alloc_timer(st);
    ASSERT_GE(t, 0);
    nemi_nand_start_timer(st, t, 1000, on_timer, nullptr);
    /* The clock runs fast, but a loaded machine may keep the completion
     * pass from running for a long while: wait in real time. */
    auto fired = [](int n) {
        // Uses the host's steady clock, which the fast platform clock does not affect. On a
        // time-out the function returns the count reached so far, and the caller's comparison then
        // fails.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (timer_fired.load() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return timer_fired.load();
    };
    ASSERT_EQ(fired(1), 1);
    /* A second interrupt comes only when the pass re-armed after the first. */
    nemi_nand_start_timer(st, t, 1000, on_timer, nullptr);
    EXPECT_EQ(fired(2), 2);
    /* In real time as well: msleep runs on the fast clock. */
    ztc_wait_for([&] { return cs->intr_processed > got && cs->intr_processed >= cs->intr_got; }, 60000);
    /* A pass woken by its time-out may take the second response before
     * the interrupt does; either way every interrupt was served and the
     * card re-armed after it. */
    EXPECT_GE(cs->intr_got, got + 1);
    // Compares the two counters with each other and not with got + 2, since the number of
    // interrupts taken can vary.
    EXPECT_EQ(cs->intr_processed, cs->intr_got);
    EXPECT_TRUE(hw_rings_get(card(), 0).armed || hw_rings_get(card(), 0).raised);
    /* The ring is consumed up to what the controller inserted. */
    struct nand_fc *fc = dev->params->controllers[0].ctrl;
    // Removal register, insertion register and the driver's own offset all agree, which means no
    // response is left unread.
    EXPECT_EQ(fc_reg_read(fc, FCR_responsequeueremovalpointer), fc->resp_off);
    EXPECT_EQ(fc_reg_read(fc, FCR_responsequeueinsertionptr), fc->resp_off);

    nemi_nand_free_timer(st, t);
    nemi_nand_unregister_interrupt_handlers(st);
    plat_clock_set_speed(1);
}

} // namespace

namespace {

TEST_F(DevState, PolledModeHasNoWorkersAndDefersTheRemovalWrite)
{
    ASSERT_EQ(plug(), 0);
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(zones(), 0);
    // Baseline for showing that a polled build starts no thread.
    const int threads = plat_module_threads_alive(THIS_MODULE);
    // Set before the build, which decides from this flag whether to start the workers.
    sch_in_uefi_mode = 1;
    ASSERT_EQ(dev_state(), 0);
    EXPECT_EQ(plat_module_threads_alive(THIS_MODULE), threads);
    struct comp_state *cs = &dev->sds->comp;
    EXPECT_FALSE(dev->sds->worker_started);
    EXPECT_FALSE(cs->worker_started);

    /* A miscellaneous entry with no response, outside an interrupt. */
    struct nand_fc *fc = dev->params->controllers[0].ctrl;
    // Remembers the driver's place in the ring: the entry written below is made up by the test,
    // and the controller never inserted it.
    const u16 off = fc->resp_off;
    u8 *const cur = fc->cur_resp;
    const u64 removal = fc_reg_read(fc, FCR_responsequeueremovalpointer);
    // A size of 0 falls back to 2 bytes, the width of the one u16 written as the entry.
    const u32 size = fc->resp_entry_size ? fc->resp_entry_size : 2;
    *(u16 *)cur = 0x1000;
    comp_work_fn(cs, 5);
    // The pass zeroes an entry once it has taken it, so the same slot is not read again as a new
    // response.
    EXPECT_EQ(*(u16 *)cur, 0u);
    EXPECT_EQ(fc->resp_off, (u16)(off + size));
    // The consumed entry is counted as still owed to the hardware, while the removal register
    // below keeps its old value: the driver's offset has moved on and the controller has not been
    // told yet.
    EXPECT_EQ(cs->resp_pending_hw[0], 1u);
    EXPECT_EQ(cs->resp_no_pending_intr, 1u);
    EXPECT_EQ(fc_reg_read(fc, FCR_responsequeueremovalpointer), removal);
    EXPECT_EQ(dev->frozen, 0u);
    /* Back where the controller is, so the ring drains at unregistering. */
    fc->resp_off = off;
    fc->cur_resp = cur;

    // Cleanup runs while the flag is still set, so the state is taken down in the mode it was
    // built in, with no workers to stop. DevState's TearDown does not reset the flag, so the test
    // does it itself afterwards.
    sch_dev_state_cleanup(dev);
    stages &= ~NDM_ST_DEVSTATE;
    sch_in_uefi_mode = 0;
}

} // namespace

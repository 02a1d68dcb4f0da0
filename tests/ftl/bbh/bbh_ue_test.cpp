/* The UE summary of a read, the DPP check of a completed read and the
 * per-erase-block read-error record in the segment header. */
#include <cstring>
#include <gtest/gtest.h>

#include "bbh_fixture.h"
#include "ftl/doubles/ftl_raid_doubles.h"
#include "ftl/src/bbh/btu_dpp.h"
#include "ftl/src/bbh/btu_ue.h"

namespace {

int no_skip(void *, struct iounit *, u32) { return 0; }

int read_cb(void *, void *, u32) { return 0; }

u32 dpp_checks()
{
    std::lock_guard<std::mutex> g(raid_dbl.mu);
    u32 n = 0;
    for (const auto &c : raid_dbl.calls)
        n += !strcmp(c.fn, "check_iounit_for_dpp_errors");
    return n;
}

} // namespace

/* Units' statuses to the summary: who failed, how many slices, and whether
 * RAID can repair it. */
TEST_F(BbhTest, UeSummary)
{
    const struct {
        std::vector<u8> st;
        u32 known;
        struct ue_info want;
        int recoverable;
    } cases[] = {
        {{}, 255, {0, 0, 0, 255}, 2},
        {{0, 1}, 255, {0, 0, 0, 255}, 2},
        {{0x56, 0, 0x56}, 255, {2, 0, 1, 5}, 1},
        {{0x56, 0x66, 0x56}, 255, {3, 0, 3, 5}, 0},
        {{3, 0}, 255, {0, 1, 0, 255}, 2},
        {{0x46}, 4, {2, 0, 1, 4}, 1},
        {{0xD6}, 255, {1, 0, 2, 5}, 0},
        {{0x2D, 0x25}, 255, {2, 0, 1, 2}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        std::vector<struct iounit> u(c.st.size());
        for (size_t i = 0; i < u.size(); i++)
            u[i].p0_status = c.st[i];
        struct ue_info ue = {};
        ue_get_errors(dev, u.data(), (u32)u.size(), 1, &ue, c.known, nullptr, no_skip);
        EXPECT_EQ(ue.ue_count, c.want.ue_count);
        EXPECT_EQ(ue.erased_count, c.want.erased_count);
        EXPECT_EQ(ue.slice_count, c.want.slice_count);
        EXPECT_EQ(ue.failing_slice, c.want.failing_slice);
        EXPECT_EQ(ue_validate(&ue), 1);
        EXPECT_EQ(ue_recoverable(&ue), c.recoverable);
    }
    const struct ue_info broken[] = {{1, 0, 0, 5}, {1, 0, 1, 255}, {0, 0, 1, 255}, {0, 0, 0, 3}};
    for (const auto &b : broken)
        EXPECT_EQ(ue_validate(&b), 0);

    /* Without a skip callback a sector-granular segment's units are left out. */
    const u32 s = written();
    struct iounit u[2] = {};
    u[0].offset = u[1].offset = (u64)eb_pbn(s, 0) * dev->blk_size;
    u[0].p0_status = u[1].p0_status = 0x16;
    seg(s)->sf_seg_type |= SEG_TYPE_USB;
    struct ue_info ue = {};
    ue_get_errors(dev, u, 2, 1, &ue, 255, nullptr, nullptr);
    EXPECT_EQ(ue.ue_count, 0u);
    seg(s)->sf_seg_type &= ~SEG_TYPE_USB;
    ue_get_errors(dev, u, 2, 1, &ue, 255, nullptr, nullptr);
    EXPECT_EQ(ue.ue_count, 2u);
}

/* A block read as two units is compared once, with both checksums folded
 * (acc + cs + 1); a mismatch on two blocks of one read hands the read over
 * once and queues each block's relocation with status 2. */
TEST_F(BbhTest, DppCheck)
{
    const u64 feat = dev->feature_word;
    dev->feature_word |= BTU_FEAT_DATTR16;
    const u32 s = written(), pbn = eb_pbn(s, 0);
    badblock_register_resubmit_callback(bbh, read_cb, nullptr);
    raid_doubles_reset();
    struct iounit u[4] = {};
    struct nio nio = {};
    nio.iou = u;
    nio.cnt = 4;
    for (u32 i = 0; i < 4; i++)
        u[i].offset = (u64)(pbn + i / 2 + (i / 2) * dev->d.blks_per_eb) * dev->blk_size;
    u[0].flags = u[2].flags = 0x40000;
    u[1].flags = u[3].flags = 0x80000 | 0x10000;
    u[0].comp_word = 0x1000;
    u[1].comp_word = 0x0234;
    u[2].comp_word = 0x0001;
    u[3].comp_word = 0x0001;
    /* 0x1000 + 0x0234 + 1 for the first block; the second's sum is 3. */
    u16 expected[4] = {0, 0x1235, 0, 0x0003};
    u32 attrs[3] = {0xABCD0000u, DPP_ATTR_HOLE, 0x12340000u};
    u32 handed = 9;
    EXPECT_EQ(check_nio_for_dpp_errors(dev, &nio, nullptr, 2, expected, attrs, nullptr, DPP_CHK_RESUBMIT, &handed), 0);
    EXPECT_EQ(handed, 0u);
    EXPECT_EQ(dpp_checks(), 2u) << "one comparison per block";
    EXPECT_EQ(attrs[0], 0xABCD1236u) << "the block's sum folded into the lower part";
    EXPECT_EQ(attrs[1], DPP_ATTR_HOLE);
    EXPECT_EQ(attrs[2], 0x12340004u);

    const u32 dpp0 = dev->err_stats[0][2].load();
    expected[1] = 0x1111;
    expected[3] = 0x2222;
    EXPECT_EQ(check_nio_for_dpp_errors(dev, &nio, nullptr, 2, expected, nullptr, nullptr,
                                       DPP_CHK_RESUBMIT | DPP_CHK_RELOCATE, &handed),
              2);
    EXPECT_EQ(handed, 1u);
    EXPECT_EQ(dev->err_stats[0][2].load() - dpp0, 2u);
    const auto got = take_all();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].w.kind, (u32)BBH_KIND_RD_RESUBMIT);
    EXPECT_EQ(got[0].w.u.rr.nio, (u64)(uintptr_t)&nio);
    EXPECT_EQ(got[0].w.u.rr.dpp, 1u);
    for (u32 b = 0; b < 2; b++) {
        EXPECT_EQ(got[1 + b].w.kind, (u32)BBH_KIND_RELOC);
        EXPECT_EQ(got[1 + b].w.u.rl.status, 2u);
        EXPECT_EQ(got[1 + b].w.u.rl.pbn, (u32)(u[2 * b + 1].offset / dev->blk_size));
        bbh_work_done(bbh, &got[1 + b].w);
    }

    /* GC's skip table: a mismatching unit's lbn is marked, a marked one passed over. */
    const u32 lbn_of[4] = {0, 0, 1, 1};
    u8 marks[2] = {0, 1};
    struct dpp_skip_table t = {lbn_of, marks};
    raid_doubles_reset();
    EXPECT_EQ(check_nio_for_dpp_errors(dev, &nio, nullptr, 2, expected, nullptr, &t, DPP_CHK_SKIP, nullptr), 1);
    EXPECT_EQ(marks[0], 1u);
    EXPECT_EQ(dpp_checks(), 1u);
    EXPECT_EQ(bbh->outstanding.load(), 0u);
    badblock_unregister_resubmit_callback(bbh);
    dev->feature_word = feat;
}

/* At mount each recorded code of a relocation-pending segment becomes a
 * relocate item of its erase block, with the status it stands for (1 DPP,
 * 2 CE, 3 UE); the codes and the flag are cleared, erase blocks without a
 * code are left alone. */
TEST_F(BbhTest, PendingRelocationAtMount)
{
    const u32 s = written();
    struct btu_segh *g = seg(s);
    ASSERT_GE(dev->d.ebs_per_seg, 4u);
    const struct {
        u32 eb, code, status;
    } table[] = {{0, 1, 2}, {1, 2, 1}, {3, 3, 6}};
    for (const auto &c : table)
        seg_set_eb_err(g, c.eb, c.code);
    g->sf_seg_type |= SEG_TYPE_UE;
    btu_bb_do_pending_reloc(dev, g);
    const auto items = take_all();
    ASSERT_EQ(items.size(), 3u);
    for (size_t i = 0; i < items.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].q, (u32)BBH_Q_NORMAL);
        EXPECT_EQ(items[i].w.kind, (u32)BBH_KIND_RELOC);
        EXPECT_EQ(items[i].w.u.rl.pbn, eb_pbn(s, table[i].eb));
        EXPECT_EQ(items[i].w.u.rl.status & 0xFu, table[i].status);
        bbh_work_done(bbh, &items[i].w);
    }
    for (u32 e = 0; e < 4; e++)
        EXPECT_EQ(seg_get_eb_err(g, e), 0u) << e;
    EXPECT_FALSE(g->sf_seg_type & SEG_TYPE_UE);
    EXPECT_EQ(g->bb_ref, 0u) << "each item's reference given back";
}

/* Read-error kinds to the erase block's code: while the segment is
 * relocation-pending 3 is never replaced and 2 not by 1; a change writes
 * the header and flags the segment. */
TEST_F(BbhTest, ReadErrorRecordPerEraseBlock)
{
    const u32 s = written();
    const u64 off1 = (u64)eb_pbn(s, 1) * dev->blk_size + dev->blk_size;
    const struct {
        u32 kind, code;
    } codes[] = {{2, 1}, {1, 2}, {2, 2}, {6, 3}, {1, 3}, {13, 3}};
    for (const auto &c : codes) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(u_handle_rd_err_for_eb(dev, off1, c.kind), 0);
        EXPECT_EQ(seg_get_eb_err(seg(s), 1), c.code);
        EXPECT_TRUE(seg(s)->sf_seg_type & SEG_TYPE_UE);
        EXPECT_EQ(seg_get_eb_err(seg(s), 0), 0u) << "its neighbour untouched";
    }
    const struct {
        u32 kind, code;
    } table[] = {{1, 2}, {2, 1}, {3, 0}, {4, 0}, {5, 3}, {6, 3}, {7, 0}, {12, 0}, {13, 3}, {14, 0}};
    for (const auto &c : table) {
        SCOPED_TRACE(c.kind);
        seg(s)->sf_seg_type &= ~SEG_TYPE_UE;
        seg_set_eb_err(seg(s), 2, 3);
        EXPECT_EQ(u_handle_rd_err_for_eb(dev, (u64)eb_pbn(s, 2) * dev->blk_size, c.kind), 0);
        EXPECT_EQ(seg_get_eb_err(seg(s), 2), c.code);
    }
    seg(s)->sf_seg_type &= ~SEG_TYPE_UE;
}

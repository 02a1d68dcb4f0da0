/* The error work items as the handler's thread runs them: the relocation
 * reason and mark-bad mode each read status asks for, retries while
 * writers hold the segment or the relocation asks again, the work-group
 * force commit, realign, wear levelling and the resubmissions through the
 * block device's callbacks. */
#include <gtest/gtest.h>

#include "bbh_fixture.h"
#include "ftl/src/map/btu_trans.h"

namespace {

std::vector<u32> commits;
int commit_rc;

int force_commit(void *, u32 du, u32 flags, u32)
{
    EXPECT_EQ(flags, 3u);
    commits.push_back(du);
    return commit_rc;
}

struct rd_call {
    void *nio, *ioc;
    u32 dpp;
};
std::vector<rd_call> rd_calls;
int rd_rc;
int read_cb(void *nio, void *ioc, u32 dpp)
{
    rd_calls.push_back({nio, ioc, dpp});
    return rd_rc;
}

std::vector<struct bbh_wr_resubmit_args> wr_calls;
void write_cb(void *bdev, u32 ctx_word, void *cbdata, u32 cbtype, u32 ext_start, u64 start, u32 count)
{
    struct bbh_wr_resubmit_args a = {};
    a.bdev = (u64)(uintptr_t)bdev;
    a.ctx_word = ctx_word;
    a.cbdata = (u64)(uintptr_t)cbdata;
    a.cbtype = cbtype;
    a.ext_start = ext_start;
    a.start = start;
    a.count = count;
    wr_calls.push_back(a);
}

struct ra_call {
    void *ctx;
    u32 mask, pbn;
    u8 st0, st1;
};
std::vector<ra_call> ra_calls;
void realign_cb(void *ctx, u32 mask, u32 pbn, const u8 *st) { ra_calls.push_back({ctx, mask, pbn, st[0], st[1]}); }

class BbhWork : public BbhTest {
protected:
    void SetUp() override
    {
        BbhTest::SetUp();
        commits.clear();
        commit_rc = 0;
        rd_calls.clear();
        wr_calls.clear();
        ra_calls.clear();
        rd_rc = 0;
    }
    void set_inuse(u32 p, bool on)
    {
        spin_lock(&dev->aseg_lock);
        if (on)
            btu_m128_set(dev->du_mask[BTU_DUM_INUSE], p);
        else
            dev->du_mask[BTU_DUM_INUSE][p >> 6] &= ~(1ull << (p & 63));
        spin_unlock(&dev->aseg_lock);
    }
};

} // namespace

/* Each read status of a relocate item: the reason and mode the erase block
 * is relocated with, the item's reference given back; a segment that was
 * relocation-pending at queue time marks bad in mode 3; a DPP error is
 * relocated without marking bad. */
TEST_F(BbhWork, ReadStatusesPickReasonAndMode)
{
    const u32 s = written();
    const struct {
        u8 status;
        bool pending;
        u32 reason, mode;
    } cases[] = {
        {1, false, 2, 1}, {1, true, 2, 3}, {0x15, false, 3, 1}, {6, false, 3, 1},
        {13, false, 3, 1}, {2, false, 8, 0}, {2, true, 8, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << (int)c.status << " pending " << c.pending);
        ftl_alt_doubles_reset();
        if (c.pending)
            seg(s)->sf_seg_type |= SEG_TYPE_UE;
        ASSERT_EQ(qftl_add_badblock_work_relocate(dev, eb_pbn(s, 1) + 3, 0, c.status, 0, 0), 0);
        seg(s)->sf_seg_type &= ~SEG_TYPE_UE;
        EXPECT_EQ(run_all(), std::vector<int>{0});
        ASSERT_EQ(ftl_alt_dbl.ebs.size(), 1u);
        EXPECT_EQ(ftl_alt_dbl.ebs[0], eb_no(s, 1));
        EXPECT_EQ(ftl_alt_dbl.eb_reasons[0], c.reason);
        EXPECT_EQ(ftl_alt_dbl.eb_modes[0], c.mode);
        EXPECT_EQ(bb_ref(s), 0u);
        EXPECT_TRUE(seg_check_deactivated(seg(s)) || !(seg(s)->sf_seg_type & SEG_TYPE_ACTIVE));
    }
    EXPECT_EQ(bbh->q[BBH_Q_NORMAL].done, 7u);
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* An erased page (3) or a code the handler does not know makes the
 * partition read-only and fails the item with -22, nothing relocated. */
TEST_F(BbhWork, UnknownReadStatusMakesTheDiskReadOnly)
{
    const u32 s = written();
    for (u8 st : {3, 7}) {
        SCOPED_TRACE((int)st);
        ASSERT_EQ(add_badblock_work_relocate(bbh, eb_pbn(s, 0), BBH_KIND_RELOC, 0, st, 0, 0), 0);
        btu_get_seg_bb_reference(dev, eb_pbn(s, 0), 1);
        EXPECT_EQ(run_all(), std::vector<int>{-EINVAL});
        EXPECT_TRUE(qftl_is_ro(dev));
        EXPECT_EQ(bb_ref(s), 0u);
    }
    EXPECT_NE(std::string(dev->ro_reason).find("ndm returned unknown status : 3 block : " +
                                               std::to_string(eb_pbn(s, 0))),
              std::string::npos);
    EXPECT_TRUE(ftl_alt_dbl.ebs.empty());
    EXPECT_EQ(bbh->q[BBH_Q_NORMAL].fail, 2u);
}

/* While writers hold blocks of the segment the item comes back (the pool's
 * writers asked to commit) and the reason's retry count grows once per
 * try; -5, -11 and -110 from the relocation are retried too, anything else
 * fails the item. */
TEST_F(BbhWork, RetriesUntilTheRelocationGoesThrough)
{
    const u32 s = written();
    qftl_register_force_commit_callback(dev, force_commit, nullptr);
    set_inuse(seg(s)->pool, true);
    __atomic_add_fetch(&seg(s)->alloc_ref, 1, __ATOMIC_RELAXED);
    ASSERT_EQ(qftl_add_badblock_work_relocate(dev, eb_pbn(s, 0), 0, 6, 0, 0), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(run_all(), std::vector<int>{0});
    EXPECT_TRUE(ftl_alt_dbl.ebs.empty());
    EXPECT_EQ(dev->bb_retries[1].load(), 3u) << "UE retries";
    EXPECT_EQ(bbh->q[BBH_Q_NORMAL].readd, 3u);
    EXPECT_EQ(commits, std::vector<u32>(3, seg(s)->pool));
    EXPECT_EQ(bb_ref(s), 1u) << "a retried item keeps its reference";
    __atomic_sub_fetch(&seg(s)->alloc_ref, 1, __ATOMIC_RELAXED);
    set_inuse(seg(s)->pool, false);

    ftl_alt_dbl.eb_script = {-EAGAIN, -EAGAIN, -EIO, -ETIMEDOUT, -EAGAIN, 0};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(run_all(), std::vector<int>{0}) << i;
    EXPECT_EQ(ftl_alt_dbl.ebs.size(), 6u);
    EXPECT_EQ(bbh->q[BBH_Q_NORMAL].readd, 8u);
    EXPECT_EQ(bbh->q[BBH_Q_NORMAL].done, 1u);
    EXPECT_EQ(bb_ref(s), 0u);

    ftl_alt_dbl.eb_script = {-ENOSPC};
    ASSERT_EQ(qftl_add_badblock_work_relocate(dev, eb_pbn(s, 0), 0, 1, 0, 0), 0);
    EXPECT_EQ(run_all(), std::vector<int>{-ENOSPC});
    EXPECT_EQ(bbh->q[BBH_Q_NORMAL].fail, 1u);
    EXPECT_EQ(bb_ref(s), 0u);
    EXPECT_EQ(add_badblock_work_relocate(bbh, eb_pbn(s, 0), BBH_KIND_RELOC, 0, 1, 0, 0), 0) << "its erase block is free again";
    take_all();
}

/* The force commit asks the pool and then each companion in use; eight
 * companions are served, a ninth makes the partition read-only. */
TEST_F(BbhWork, WorkGroupForceCommit)
{
    if (dev->num_dus < 10 || dev->du_grp_flag[2])
        GTEST_SKIP() << "needs ten pools without RAID stacks";
    qftl_register_force_commit_callback(dev, force_commit, nullptr);
    const u64 saved[2] = {dev->wg_mask[pool][0], dev->wg_mask[pool][1]};
    std::vector<u32> others;
    for (u32 d = 0; d < dev->num_dus && others.size() < 9; d++)
        if (d != pool)
            others.push_back(d);
    dev->wg_mask[pool][0] = dev->wg_mask[pool][1] = 0;
    for (u32 i = 0; i < 8; i++)
        btu_m128_set(dev->wg_mask[pool], others[i]);
    set_inuse(pool, true);
    set_inuse(others[2], true);
    set_inuse(others[5], true);
    EXPECT_EQ(bbh_wg_force_commit(dev, pool, 0), 0);
    EXPECT_EQ(commits, (std::vector<u32>{pool, others[2], others[5]}));
    EXPECT_FALSE(qftl_is_ro(dev));
    commits.clear();
    commit_rc = -EAGAIN;
    EXPECT_EQ(bbh_wg_force_commit(dev, pool, 0), -EAGAIN);
    EXPECT_EQ(commits, std::vector<u32>{pool}) << "the first refusal ends the walk";

    btu_m128_set(dev->wg_mask[pool], others[8]);
    commit_rc = 0;
    EXPECT_EQ(bbh_wg_force_commit(dev, pool, 0), 0);
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_NE(std::string(dev->ro_reason).find("can not handle a work group which serves more than MAX DUs"),
              std::string::npos);
    for (u32 p : {pool, others[2], others[5]})
        set_inuse(p, false);
    dev->wg_mask[pool][0] = saved[0];
    dev->wg_mask[pool][1] = saved[1];
}

/* A realign of a two-plane write with mask 3: both planes' write blocks
 * relocated, the two references given back, the block device's callback
 * called once, and a relocate item per plane queued with its status. */
TEST_F(BbhWork, RealignOfTwoPlanes)
{
    if (dev->planes < 2)
        GTEST_SKIP() << "needs two planes";
    const u32 s = written(), pbn = eb_pbn(s, 0), bpe = dev->d.blks_per_eb;
    badblock_register_realign_callback(bbh, realign_cb);
    const u8 st[BBH_MAX_PLANES] = {10, 11, 0, 0};
    int ctx;
    ASSERT_EQ(qftl_add_badblock_work_realign(dev, &ctx, pbn, 3, 1, st, 0, 1), 0);
    EXPECT_EQ(bb_ref(s), 2u);
    auto got = take_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].q, (u32)BBH_Q_URGENT);
    EXPECT_EQ(do_work(bbh, got[0].q, &got[0].w), 0);
    EXPECT_EQ(ftl_alt_dbl.wbs, (std::vector<u32>{pbn, pbn + bpe}));
    ASSERT_EQ(ra_calls.size(), 1u);
    EXPECT_EQ(ra_calls[0].ctx, &ctx);
    EXPECT_EQ(ra_calls[0].mask, 3u);
    EXPECT_EQ(ra_calls[0].pbn, pbn);
    EXPECT_EQ(bb_ref(s), 2u) << "the realign's two back, one per queued relocation";
    got = take_all();
    ASSERT_EQ(got.size(), 2u);
    for (u32 p = 0; p < 2; p++) {
        EXPECT_EQ(got[p].q, (u32)BBH_Q_NORMAL);
        EXPECT_EQ(got[p].w.kind, (u32)BBH_KIND_RELOC);
        EXPECT_EQ(got[p].w.u.rl.pbn, pbn + p * bpe);
        EXPECT_EQ(got[p].w.u.rl.status, st[p]);
        EXPECT_EQ(do_work(bbh, got[p].q, &got[p].w), 0) << "a failed write's relocation";
    }
    EXPECT_EQ(ftl_alt_dbl.eb_reasons, (std::vector<u32>{1, 1}));
    EXPECT_EQ(ftl_alt_dbl.eb_modes, (std::vector<u32>{1, 1}));
    EXPECT_EQ(bb_ref(s), 0u);

    /* A write block whose relocation asks again keeps the whole item. */
    ftl_alt_doubles_reset();
    ftl_alt_dbl.relocate_wb_fails = 1;
    ftl_alt_dbl.relocate_wb_rc = -EAGAIN;
    ASSERT_EQ(qftl_add_badblock_work_realign(dev, &ctx, pbn, 1, 1, st, 0, 0), 0);
    EXPECT_EQ(run_all(), std::vector<int>{0});
    EXPECT_EQ(dev->bb_retries[2].load(), 1u) << "a WE retry";
    EXPECT_EQ(bb_ref(s), 1u);
    EXPECT_EQ(run_all(), std::vector<int>{0});
    EXPECT_EQ(ra_calls.size(), 2u);
    take_all();
    btu_put_seg_bb_reference(dev, pbn, 1);
}

/* A write into the realigned buffer whose map update has not run is not in
 * the map the move reads: while the segment has writers the realign moves
 * nothing, force-commits the pool and comes back whole. */
TEST_F(BbhWork, RealignWaitsForTheSegmentsWriters)
{
    const u32 s = written(), pbn = eb_pbn(s, 0);
    qftl_register_force_commit_callback(dev, force_commit, nullptr);
    badblock_register_realign_callback(bbh, realign_cb);
    set_inuse(seg(s)->pool, true);
    __atomic_add_fetch(&seg(s)->alloc_ref, 1, __ATOMIC_RELAXED);
    const u8 st[BBH_MAX_PLANES] = {10, 0, 0, 0};
    int ctx;
    ASSERT_EQ(qftl_add_badblock_work_realign(dev, &ctx, pbn, 1, 1, st, 0, 1), 0);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(run_all(), std::vector<int>{0});
    EXPECT_TRUE(ftl_alt_dbl.wbs.empty()) << "nothing moved while the writers run";
    EXPECT_TRUE(ra_calls.empty());
    EXPECT_EQ(bbh->q[BBH_Q_URGENT].readd, 2u);
    EXPECT_GE(commits.size(), 2u);
    for (u32 c : commits)
        EXPECT_EQ(c, seg(s)->pool);
    EXPECT_EQ(bb_ref(s), 1u) << "the retried item keeps its reference";

    __atomic_sub_fetch(&seg(s)->alloc_ref, 1, __ATOMIC_RELAXED);
    set_inuse(seg(s)->pool, false);
    EXPECT_EQ(run_all(), std::vector<int>{0});
    EXPECT_EQ(ftl_alt_dbl.wbs, std::vector<u32>{pbn});
    EXPECT_EQ(ra_calls.size(), 1u);
    auto got = take_all();
    ASSERT_EQ(got.size(), 1u) << "the erase block's relocation";
    EXPECT_EQ(got[0].w.kind, (u32)BBH_KIND_RELOC);
    btu_put_seg_bb_reference(dev, pbn, 1);
}

/* Write wear levelling relocates every erase block of the segment in
 * order and gives its reference back after the last; read disturb moves
 * one erase block. Neither marks bad. */
TEST_F(BbhWork, WearLevelItems)
{
    const u32 s = written(), ebs = dev->d.ebs_per_seg;
    ASSERT_EQ(bbh_add_wl_work(bbh, eb_no(s, 0), 2), 0);
    ASSERT_EQ(bbh_add_wl_work(bbh, eb_no(s, 1), 1), 0);
    EXPECT_EQ(bb_ref(s), 2u);
    EXPECT_EQ(run_all(), (std::vector<int>{0, 0}));
    std::vector<u32> want, reasons(ebs, 5);
    for (u32 e = 0; e < ebs; e++)
        want.push_back(eb_no(s, e));
    want.push_back(eb_no(s, 1));
    reasons.push_back(4);
    EXPECT_EQ(ftl_alt_dbl.ebs, want);
    EXPECT_EQ(ftl_alt_dbl.eb_reasons, reasons);
    EXPECT_EQ(ftl_alt_dbl.eb_modes, std::vector<u32>(ebs + 1, 0));
    EXPECT_EQ(bb_ref(s), 0u);
    EXPECT_EQ(dev->aseg->rsv_wrwl, 0u) << "the WRWL reserve is dropped";

    ftl_alt_dbl.eb_script = {0, -ENOSPC};
    ASSERT_EQ(bbh_add_wl_work(bbh, eb_no(s, 0), 2), 0);
    EXPECT_EQ(run_all(), std::vector<int>{-ENOSPC});
    EXPECT_EQ(dev->aseg->rsv_wrwl, 0u) << "also when the relocation fails";
    EXPECT_EQ(bb_ref(s), 0u);
    EXPECT_EQ(bbh->q[BBH_Q_WL].fail, 1u);
}

/* Resubmissions go to the block device's callbacks: a read that fails
 * again counts as unrecoverable, the item itself never fails; the wrapper
 * refuses without a registered callback so that the caller ends the
 * request. */
TEST_F(BbhWork, ResubmissionsThroughTheCallbacks)
{
    int nio, ioc, bd, cb;
    EXPECT_EQ(qftl_add_badblock_work_read_resubmit(dev, &nio, &ioc, 0, 1, 0), -ENODEV);
    EXPECT_EQ(qftl_add_badblock_work_write_resubmit(dev, &bd, &cb, 4096, 2, 1, 1, 3, 0, 8), -ENODEV);
    badblock_register_resubmit_callback(bbh, read_cb, write_cb);
    const u32 raid = dev->raid5;
    dev->raid5 = 1;
    const u32 unrec = dev->data_unrecoverable.load();
    ASSERT_EQ(qftl_add_badblock_work_read_resubmit(dev, &nio, &ioc, 0, 1, 1), 0);
    rd_rc = -EIO;
    ASSERT_EQ(qftl_add_badblock_work_read_resubmit(dev, &nio, &ioc, 0, 1, 0), 0);
    ASSERT_EQ(qftl_add_badblock_work_write_resubmit(dev, &bd, &cb, 4096, 2, 5, 1, 7, 3, 8), 0);
    const auto got = take_all();
    ASSERT_EQ(got.size(), 3u);
    rd_rc = 0;
    EXPECT_EQ(do_work(bbh, got[0].q, (struct bbh_work_item *)&got[0].w), 0);
    rd_rc = -EIO;
    EXPECT_EQ(do_work(bbh, got[1].q, (struct bbh_work_item *)&got[1].w), 0);
    EXPECT_EQ(do_work(bbh, got[2].q, (struct bbh_work_item *)&got[2].w), 0);
    ASSERT_EQ(rd_calls.size(), 2u);
    EXPECT_EQ(rd_calls[0].nio, &nio);
    EXPECT_EQ(rd_calls[0].ioc, &ioc);
    EXPECT_EQ(rd_calls[0].dpp, 1u);
    EXPECT_EQ(dev->data_unrecoverable.load() - unrec, 1u);
    ASSERT_EQ(wr_calls.size(), 1u);
    EXPECT_EQ(wr_calls[0].bdev, (u64)(uintptr_t)&bd);
    EXPECT_EQ(wr_calls[0].cbdata, (u64)(uintptr_t)&cb);
    EXPECT_EQ(wr_calls[0].start, 4096u);
    EXPECT_EQ(wr_calls[0].cbtype, 5u);
    EXPECT_EQ(wr_calls[0].ctx_word, 7u);
    EXPECT_EQ(wr_calls[0].ext_start, 3u);
    EXPECT_EQ(wr_calls[0].count, 8u);
    EXPECT_EQ(bbh->q[BBH_Q_URGENT].done, 3u);
    dev->raid5 = raid;
    badblock_unregister_resubmit_callback(bbh);
}

/* The FTL interface of an instance in process: the waits on the clock, the
 * going-read-only convention, the conditional update and the refusals. */
#include <atomic>

#include "ftl/fixture/fmap_fixture.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/core/qftl_btu.h"
#include "kplat/sched.h"

namespace {

// Carries one wait call to a kernel thread and its outcome back. done is set last, so a reader
// that sees it true also sees the final rc and at.
struct waiter {
    btu_device *dev;
    int (*wait)(btu_device *);
    int rc = 0;
    u64 at = 0;
    std::atomic<bool> done{false};
};

int wait_fn(void *arg)
{
    auto *w = static_cast<waiter *>(arg);
    w->rc = w->wait(w->dev);
    w->at = plat_clock_now_ns();
    w->done = true;
    return 0;
}

class QftlTest : public FmapTest {
protected:
    // Marks pools 0 to pools-1 blocked out of 8. Bits are only ever set, so block(4) after
    // block(3) adds just pool 3.
    void block(u32 pools)
    {
        dev->num_dus = 8;
        for (u32 p = 0; p < pools; p++)
            btu_m128_set(dev->du_mask[BTU_DUM_BLOCKED], p);
    }
};

TEST_F(QftlTest, BlockedPoolsWaitOnTheClockThenGoReadOnly)
{
    // Three blocked pools of eight still return 0 at once; the fourth makes the call wait.
    block(3);
    EXPECT_EQ(qftl_btu_wait_for_blocked_du(dev), 0);
    block(4);
    // From here time moves only when the test advances it, so t0 is also the moment the wait
    // begins.
    plat_clock_set_manual();
    const u64 t0 = plat_clock_now_ns();
    waiter w{dev, qftl_btu_wait_for_blocked_du};
    struct task_struct *t = kthread_run(wait_fn, &w, "blocked-wait");
    // The thread must be asleep on the clock before time is advanced; otherwise its wait would
    // start from the later time and the 2002 ms sum would not hold.
    ASSERT_TRUE(wait_timed_waiters(1));
    plat_clock_advance_ms(2001);
    EXPECT_FALSE(w.done.load());
    plat_clock_advance_ms(1);
    // Returns only after the thread has exited, so w can be read without polling.
    kthread_stop(t);
    ASSERT_TRUE(w.done.load());
    EXPECT_EQ(w.rc, -EROFS);
    EXPECT_EQ(w.at - t0, 2002ull * 1000000);
    EXPECT_EQ(count_lines_with("SN SN0001: CRITICAL. Partition ztca0 is in READ-ONLY state. Run ztc-diags and send "
                               "the diagnostics archive to technical support. Extra information follows:"),
              1);
    EXPECT_STREQ(dev->ro_reason, "Too many errors 4\n");
    EXPECT_EQ(dev->dump_flags, 0u);
    /* Once read-only, a second entry logs nothing and the waits return at once. */
    btu_set_ro(dev, "again\n");
    EXPECT_EQ(count_lines_with("CRITICAL"), 1);
    EXPECT_STREQ(dev->ro_reason, "Too many errors 4\n");
    EXPECT_EQ(qftl_btu_wait_for_blocked_du(dev), -EROFS);
    // Eight pools with nothing free. The clock is still manual and nobody advances it, so a wait
    // that slept here would hang the test.
    btu_seg_acct acct{};
    btu_pool pools[8]{};
    acct.npools = 8;
    acct.pools = pools;
    dev->acct = &acct;
    EXPECT_EQ(qftl_btu_wait_for_erase(dev), -EROFS);
    // acct lives on this stack while dev outlives the test body, so the pointer is cleared before
    // returning.
    dev->acct = nullptr;
}

TEST_F(QftlTest, EraseWaitEndsWhenEnoughSegmentsAreFree)
{
    btu_seg_acct acct{};
    btu_pool pools[2]{};
    acct.npools = 2;
    acct.pools = pools;
    dev->acct = &acct;
    dev->num_dus = 2;
    pools[0].free = 4;
    pools[1].free = 4;
    EXPECT_EQ(qftl_btu_wait_for_erase(dev), 0);
    dev->acct = nullptr;
}

TEST_F(QftlTest, Accessors)
{
    make(true);
    u32 type = 7;
    const struct {
        u32 ns;
        u64 lbn;
        s32 rc;
        u32 type;
    } raid[] = {{0, (u64)-4, 0, 1}, {0, (u64)-5, 0, 2}, {1, (u64)-4, -1, 7}, {0, 3, -1, 7}};
    for (const auto &c : raid) {
        // Preset to 7 so that a refused call shows it left the output untouched.
        type = 7;
        EXPECT_EQ(qftl_btu_lbn_raid_type(dev, c.ns, c.lbn, &type), c.rc) << c.ns << " " << (s64)c.lbn;
        EXPECT_EQ(type, c.type);
    }
    // 18446744073709551612 is (u64)-4, so the line comes from the row with ns 1.
    EXPECT_EQ(count_lines_with("inval lbn for raid type 1 18446744073709551612"), 1);
    u32 pbn = 1, attr = 0;
    EXPECT_EQ(qftl_btu_read_map_pbn(dev, 0, 5, &pbn, &attr), -EINVAL);
    ASSERT_EQ(change(0, 5, 300, FMAP_UPD_ACCOUNT, 1), 0);
    EXPECT_EQ(qftl_btu_read_map_pbn(dev, 0, 5, &pbn, &attr), 0);
    EXPECT_EQ(pbn, 300u);
}

TEST_F(QftlTest, ConditionalUpdate)
{
    make(true);
    ASSERT_EQ(change(0, 5, 300, FMAP_UPD_ACCOUNT, 1), 0);
    segs[1].sf_erase_count = 9;
    // The rows share one map and run in order: refused rows leave class 1, "matches" moves lbn 5
    // to class 2, and the last row takes it on to 3. That row's ec of 0 differs from the segment's
    // 9 yet passes, as QFTL_COND_NONE skips the comparison.
    const struct {
        const char *what;
        u64 lbn;
        u32 pbn, ec, seq, cls;
        s32 rc;
        u32 cls_after;
    } cases[] = {
        {"unmapped", 6, 300, 9, 0, 2, -EINVAL, 0},
        {"other pbn", 5, 301, 9, 0, 2, 0, 1},
        {"erased since", 5, 300, 8, 0, 2, 0, 1},
        {"matches", 5, 300, 9, 0, 2, 1, 2},
        {"no condition", 5, QFTL_COND_NONE, 0, 0, 3, 1, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qftl_btu_cond_update(dev, 0, c.lbn, c.pbn, c.ec, c.seq, c.cls), c.rc);
        u32 t, cls = 0;
        btu_trans_get_entry(dev, 0, c.lbn, &t, &cls, nullptr);
        EXPECT_EQ(cls, c.cls_after);
    }
    // The single mapped sector is now counted under class 3 alone, on the device and in segment 1,
    // which holds pbn 300.
    EXPECT_EQ(dev->attr_valid[3].load(), 1u);
    EXPECT_EQ(segs[1].qc[3], 1u);
    EXPECT_EQ(dev->attr_valid[1].load() + dev->attr_valid[2].load(), 0u);
    /* A sector write still running. */
    u32 orig, seq, ec, is_new;
    ASSERT_EQ(btu_trans_init_map_sector(dev, 0, 5, 3, &orig, &seq, &ec, &is_new, 0), 0);
    EXPECT_EQ(qftl_btu_cond_update(dev, 0, 5, QFTL_COND_NONE, 0, 0, 4), 2);
    btu_set_ro(dev, "stop\n");
    // The write on lbn 5 is still open, so read-only is reported ahead of the 2 returned just
    // before.
    EXPECT_EQ(qftl_btu_cond_update(dev, 0, 5, QFTL_COND_NONE, 0, 0, 4), -EROFS);
}

} // namespace

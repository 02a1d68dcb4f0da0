/* The handler's queues: capacities, priority, the per-erase-block dedup,
 * the listing, the thread's sleep and stop, and a failing item's
 * read-only transition. */
#include <chrono>
#include <thread>
#include <gtest/gtest.h>

#include "bbh_fixture.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/rl/rate_limit.h"

namespace {

std::vector<struct bbh_work_item> dropped;
void drop(const struct bbh_work_item *w) { dropped.push_back(*w); }

struct bbh_wr_resubmit_args wr_args(u64 start)
{
    struct bbh_wr_resubmit_args a = {};
    a.start = start;
    return a;
}

} // namespace

/* Each queue holds one item less than its slots; the next add is refused
 * with -28 and counted, and the items come back first in, first out. */
TEST_F(BbhTest, QueuesHoldOneLessThanTheirSlots)
{
    const struct {
        u32 q, slots;
    } cases[] = {{BBH_Q_URGENT, 4096}, {BBH_Q_NORMAL, 131072}, {BBH_Q_WL, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.q);
        EXPECT_EQ(bbh->q[c.q].num_slots, c.slots);
        for (u32 i = 0; i + 1 < c.slots; i++) {
            const auto a = wr_args(i);
            ASSERT_EQ(add_work_to_queue(bbh, c.q, BBH_KIND_WR_RESUBMIT, 1, &a), 0) << i;
        }
        const auto a = wr_args(c.slots);
        EXPECT_EQ(add_work_to_queue(bbh, c.q, BBH_KIND_WR_RESUBMIT, 1, &a), -ENOSPC);
        EXPECT_EQ(bbh->q[c.q].add_fail, 1u);
        EXPECT_EQ(bbh->q[c.q].pending.load(), c.slots - 1);
        EXPECT_EQ(bbh->outstanding.load(), c.slots - 1);
        const auto got = take_all();
        ASSERT_EQ(got.size(), c.slots - 1);
        for (u32 i = 0; i < got.size(); i++)
            ASSERT_EQ(got[i].w.u.wr.start, i);
        EXPECT_EQ(bbh->outstanding.load(), 0u);
    }
    /* The urgent queue's room is what the credits hand out. */
    EXPECT_EQ(rate_limit_stats(bbh->limiter, 6), (u64)(4096 - 1 - dev->num_dus) << 16);
}

/* Urgent work first, then the normal queue, then wear levelling, each in
 * the order queued; slots keep their items after they were taken, and the
 * listing shows each kind in its form. */
TEST_F(BbhTest, StrictPriorityAndTheListing)
{
    const u32 s = written();
    const u32 p0 = eb_pbn(s, 0), p1 = eb_pbn(s, 1);
    const u8 st[BBH_MAX_PLANES] = {0x1A, 0x2B, 0, 0};
    ASSERT_EQ(bbh_add_wl_work(bbh, eb_no(s, 0), 2), 0);
    ASSERT_EQ(qftl_add_badblock_work_relocate(dev, p0, 0, 0x61, 0, 0), 0);
    ASSERT_EQ(qftl_add_badblock_work_realign(dev, nullptr, p1, 1, 1, st, 0, 1), 0);
    btu_get_seg_bb_reference(dev, p1, 1);
    ASSERT_EQ(add_badblock_work_relocate(bbh, p1, BBH_KIND_RELOC_EB, 2, 9, 0, 0), 0);
    ASSERT_EQ(add_badblock_work_write_resubmit(bbh, 2, nullptr, nullptr, 0, 1, 0, 0, 777, 8), 0);
    ASSERT_EQ(bbh_add_wl_work(bbh, eb_no(s, 1), 1), 0);

    const std::string text = reg("bb_credits");
    EXPECT_NE(text.find("\nBB Rate Limit STATS:\n"), std::string::npos);
    EXPECT_NE(text.find("BAD RL added units"), std::string::npos);
    EXPECT_NE(text.find("WorkQ[0]: Add Fail:0 Num_Slots:4096 Head:2 Tail:0 Reloc:0 Pending:2 Readd:0 Fail:0\n"),
              std::string::npos);
    EXPECT_NE(text.find("WorkQ[1]: Add Fail:0 Num_Slots:131072 Head:2 Tail:0 Reloc:0 Pending:2 Readd:0 Fail:0\n"),
              std::string::npos);
    EXPECT_NE(text.find("WorkQ[2]: Add Fail:0 Num_Slots:4 Head:2 Tail:0 Reloc:0 Pending:2 Readd:0 Fail:0\n"),
              std::string::npos);
    EXPECT_NE(text.find("BBH active\t:0\n"), std::string::npos);
    const std::string want[] = {
        "0\t6\t4294967295\t" + std::to_string(eb_no(s, 0)) + " WRWL\n",
        "1\t5\t4294967295\t" + std::to_string(eb_no(s, 1)) + " RDWL\n",
        "0\t4\t1\t" + std::to_string(p1) + "\t2B1A REALIGN\n",
        "1\t2\t2\t777 WRITE_RESUBMIT\n",
        "0\t3\t0\t" + std::to_string(p0) + "\t61 RELOCATE\n",
        "1\t7\t2\t" + std::to_string(p1) + "\t9 BAD_DU_RELOCATE\n",
    };
    size_t at = 0;
    for (const auto &w : want) {
        const size_t f = text.find(w, at);
        EXPECT_NE(f, std::string::npos) << w << " after the lines before it";
        if (f != std::string::npos)
            at = f;
    }

    const auto got = take_all();
    const u32 kinds[] = {4, 2, 3, 7, 6, 5}, queues[] = {0, 0, 1, 1, 2, 2};
    ASSERT_EQ(got.size(), 6u);
    for (u32 i = 0; i < 6; i++) {
        EXPECT_EQ(got[i].w.kind, kinds[i]) << i;
        EXPECT_EQ(got[i].q, queues[i]) << i;
    }
    EXPECT_EQ(got[2].w.u.rl.try_mark_bad, 0u);
    EXPECT_EQ(bb_ref(s), 5u) << "one for each item but the resubmission";
    for (const auto &t : got)
        bbh_work_done(bbh, &t.w);
    EXPECT_EQ(bb_ref(s), 0u);
    EXPECT_NE(reg("bb_credits").find("Head:2 Tail:2 Reloc:0 Pending:0"), std::string::npos);
    EXPECT_NE(reg("bb_credits").find(want[4]), std::string::npos) << "slots are never cleared";
}

/* A relocate item per erase block: another block of it is refused with
 * -17 (0 through the FTL's wrapper, with no reference kept); a bad-DU
 * relocate bypasses the map; a refused add leaves the erase block free to
 * be queued again. */
TEST_F(BbhTest, RelocateOncePerEraseBlock)
{
    const u32 s = written(), pbn = eb_pbn(s, 1);
    EXPECT_EQ(add_badblock_work_relocate(bbh, pbn, BBH_KIND_RELOC, 0, 1, 0, 0), 0);
    EXPECT_EQ(add_badblock_work_relocate(bbh, pbn + 1, BBH_KIND_RELOC, 0, 1, 0, 0), -EEXIST);
    EXPECT_EQ(qftl_add_badblock_work_relocate(dev, pbn + 2, 0, 1, 0, 0), 0);
    EXPECT_EQ(bb_ref(s), 0u) << "the direct adds took none; the wrapper gave its own back";
    EXPECT_EQ(add_badblock_work_relocate(bbh, pbn + 3, BBH_KIND_RELOC_EB, 2, 9, 0, 0), 0);
    EXPECT_EQ(bbh_get_pending_relocate_count(dev), 2u);
    const std::string text = reg("bb_credits");
    auto count = [&](const std::string &w) {
        size_t n = 0;
        for (size_t at = text.find(w); at != std::string::npos; at = text.find(w, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count(" RELOCATE\n"), 1u);
    EXPECT_EQ(count("\t1 BAD_DU_RELOCATE\n"), 0u);
    EXPECT_EQ(count("\t9 BAD_DU_RELOCATE\n"), 1u);
    take_all();

    /* With the normal queue full the item is refused and its bit cleared. */
    const u32 other = eb_pbn(s, 2);
    for (u32 i = 0; i + 1 < BBH_NORMAL_SLOTS; i++) {
        const auto a = wr_args(i);
        ASSERT_EQ(add_work_to_queue(bbh, BBH_Q_NORMAL, BBH_KIND_WR_RESUBMIT, 1, &a), 0);
    }
    EXPECT_EQ(add_badblock_work_relocate(bbh, other, BBH_KIND_RELOC, 0, 1, 0, 0), -ENOSPC);
    EXPECT_EQ(qftl_add_badblock_work_relocate(dev, other, 0, 1, 0, 0), -ENOSPC);
    EXPECT_EQ(bb_ref(s), 0u);
    take_all();
    EXPECT_EQ(add_badblock_work_relocate(bbh, other, BBH_KIND_RELOC, 0, 1, 0, 0), 0) << "queued once there is room";
    take_all();
}

/* Without a handler every producer answers -19. */
TEST_F(BbhTest, NoHandler)
{
    badblock_handler_deinit_ds(dev);
    bbh = nullptr;
    const u8 st[4] = {};
    EXPECT_EQ(add_badblock_work_relocate(nullptr, 0, BBH_KIND_RELOC, 0, 1, 0, 0), -ENODEV);
    EXPECT_EQ(add_badblock_work_realign(nullptr, nullptr, 0, 1, 1, st, 0, 1), -ENODEV);
    EXPECT_EQ(add_badblock_work_read_resubmit(nullptr, 0, nullptr, nullptr, 1, 0), -ENODEV);
    EXPECT_EQ(add_badblock_work_write_resubmit(nullptr, 2, nullptr, nullptr, 0, 1, 0, 0, 0, 8), -ENODEV);
    EXPECT_EQ(bbh_add_wl_work(nullptr, 0, 1), -ENODEV);
    EXPECT_EQ(get_badblock_credit(nullptr, 1), -ENODEV);
    EXPECT_EQ(qftl_add_badblock_work_read_resubmit(dev, nullptr, nullptr, 0, 1, 0), -ENODEV);
    EXPECT_EQ(bbh_get_pending_relocate_count(dev), 0u);
}

/* While the partition is administratively offline the thread leaves its
 * work queued; once woken it runs it. A failing item makes the partition
 * read-only once, with its reason; later failures add no message. Stopping
 * with items queued runs none and gives their references back. */
TEST_F(BbhTest, TheThreadSleepsFailsOnceAndDrainsAtStop)
{
    const u32 s = written();
    __atomic_or_fetch(&dev->btu_state_flags, BTU_ST_ADMIN_OFFLINE, __ATOMIC_RELAXED);
    ASSERT_EQ(badblock_handler_init_thread(dev), 0);
    ftl_alt_dbl.relocate_eb_rc = -EINVAL;
    const int ro0 = dmesg_count("is in READ-ONLY state");
    ASSERT_EQ(qftl_add_badblock_work_relocate(dev, eb_pbn(s, 0), 0, 1, 0, 0), 0);
    ASSERT_EQ(qftl_add_badblock_work_relocate(dev, eb_pbn(s, 1), 0, 6, 0, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ftl_alt_dbl.ebs.empty()) << "offline: nothing runs";
    EXPECT_EQ(bbh_get_pending_relocate_count(dev), 2u);
    __atomic_and_fetch(&dev->btu_state_flags, ~BTU_ST_ADMIN_OFFLINE, __ATOMIC_RELAXED);
    bbh_wakeup_thread(bbh);
    ASSERT_TRUE(drain_until([&] { return bbh->q[BBH_Q_NORMAL].fail == 2; }));
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_NE(std::string(dev->ro_reason).find("Badblock handler encountered error: -22"), std::string::npos);
    EXPECT_EQ(dmesg_count("is in READ-ONLY state") - ro0, 1);
    EXPECT_EQ(dmesg_count("BBHTH : failed id 3, opcode 0, ret -22, block " + std::to_string(eb_pbn(s, 1)) +
                          ", try-mark-bad 0, blk-status (6,0,0)"),
              1);
    EXPECT_EQ(bb_ref(s), 0u) << "a failed item's reference goes back";

    __atomic_or_fetch(&dev->btu_state_flags, BTU_ST_ADMIN_OFFLINE, __ATOMIC_RELAXED);
    const size_t ran = ftl_alt_dbl.ebs.size();
    ASSERT_EQ(add_badblock_work_relocate(bbh, eb_pbn(s, 2), BBH_KIND_RELOC_EB, 2, 9, 0, 0), 0);
    btu_get_seg_bb_reference(dev, eb_pbn(s, 2), 1);
    ASSERT_EQ(bbh_add_wl_work(bbh, eb_no(s, 3), 1), 0);
    ASSERT_EQ(add_badblock_work_write_resubmit(bbh, 2, nullptr, nullptr, 0, 1, 0, 0, 5, 8), 0);
    int nio;
    ASSERT_EQ(add_badblock_work_read_resubmit(bbh, 0, &nio, nullptr, 1, 0), 0);
    EXPECT_EQ(bb_ref(s), 2u);
    dropped.clear();
    badblock_register_drop_callback(bbh, drop);
    badblock_handler_deinit_thread(dev);
    EXPECT_EQ(ftl_alt_dbl.ebs.size(), ran) << "none run at stop";
    ASSERT_EQ(dropped.size(), 2u) << "each resubmission handed back to end its request";
    EXPECT_EQ(dropped[0].u.wr.start, 5u);
    EXPECT_EQ(dropped[1].u.rr.nio, (u64)(uintptr_t)&nio);
    EXPECT_EQ(bb_ref(s), 0u);
    EXPECT_EQ(bbh->outstanding.load(), 0u);
}

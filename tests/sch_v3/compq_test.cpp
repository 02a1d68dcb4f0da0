/* The completion side over the fixture's card: completion queues drained
 * by one thread at a time, with callbacks outside the try-lock; overload
 * and the threads' wait conditions; the read and per-subchannel
 * statistics; the flash-address lookups and the read-queue entries. */
#include <atomic>
#include <thread>
#include <vector>

#include "comp/sb_compq.h"
#include "gen/gen_erase.h"
#include "gen/gen_read.h"
#include "gen/gen_write.h"
#include "gen_fixture.h"
#include "kplat/host.h"
#include "sb/sb_mgmt.h"

namespace {

// Checks the completion side by building superbuffers with the fixture's command generators,
// pushing them with free_sb_resource_without_submit and draining them by hand, so each test
// decides who drains, when and with what budget. A drain ends in log_cb, which writes to the CbLog
// that cblog points at; the tests then compare that log with the queue's state, the work bytes and
// the card, zone, DU and subchannel counters. SetUp must have built the counters and node 0 before
// a push, and cblog must point at a live log before a callback can run.
struct CbLog {
    std::vector<std::pair<superbuf *, int>> calls;
    std::atomic<u32> count{0};
    std::vector<std::atomic<u32>> per_sb = std::vector<std::atomic<u32>>(SB_COUNT);
    ndm_dev *dev = nullptr;
    u32 node_q = 0;
    bool check_free = false;
    int nested = -1;
    bool record = true;
};
// The callback gets just a superbuffer and an error count, so the log reaches it through this
// global. SetUp points it at the fixture's own log and TearDown clears it.
CbLog *cblog;

void log_cb(superbuf *sb, int nerr)
{
    // The vector has no lock, so a test that drains from several threads must turn record off; the
    // atomic counts below stay exact either way.
    if (cblog->record)
        cblog->calls.push_back({sb, nerr});
    cblog->per_sb[sb->sb_no].fetch_add(1);
    cblog->count.fetch_add(1);
    if (cblog->check_free) {
        compq &q = cblog->dev->comp.node[0]->q[cblog->node_q];
        // A lock value of 1 means free and 0 means held, so these two checks show that the drainer
        // let go of the queue before it called back.
        EXPECT_EQ(q.lock.load(), 1);
        EXPECT_EQ(q.owner.load(), COMPQ_LOCK_FREE);
        /* Another drainer gets the queue while this callback runs. */
        cblog->check_free = false;
        // This drain runs log_cb again for the next superbuffer, on the same stack. With
        // check_free already cleared, the inner call just logs and the nesting stops at one level.
        cblog->nested = drain_one_compq(cblog->dev, cblog->dev->comp.node[0], cblog->node_q, 1, COMPQ_SCH);
    }
}

class Compq : public GenRead {
protected:
    void SetUp() override
    {
        GenRead::SetUp();
        // Twelve bits set, for slices 0 to 11; the subchannel counter blocks are indexed by slice.
        dev.slice_mask = 0xFFF;
        ASSERT_EQ(init_card_ctrs(&dev), 0);
        ASSERT_EQ(init_du_ctrs(&dev), 0);
        ASSERT_EQ(init_subchannel_ctrs(&dev), 0);
        ASSERT_EQ(init_pc_ctrs(&zone), 0);
        // Node 0 gets the full COMPQ_QUEUES queues, so tests may use queue numbers such as 9
        // without creating anything.
        ASSERT_EQ(compq_node_create(&dev, 0, COMPQ_QUEUES), 0);
        zones[0] = &zone;
        dev.zones = zones;
        dev.nzones = 1;
        log.dev = &dev;
        cblog = &log;
    }
    // Takes down the queues first and then the counters, in the reverse order of SetUp, before the
    // base fixture goes. The scheduler pointer is cleared because sch belongs to this fixture
    // while dev comes from the base.
    void TearDown() override
    {
        compq_nodes_destroy(&dev);
        cleanup_pc_ctrs(&zone);
        cleanup_subchannel_ctrs(&dev);
        cleanup_du_ctrs(&dev);
        cleanup_card_ctrs(&dev);
        dev.sch = nullptr;
        cblog = nullptr;
        GenRead::TearDown();
    }
    /* A finished superbuffer with the logging callback, bound for queue qi. */
    superbuf *done_sb(u32 qi, u32 nerr = 0)
    {
        superbuf *sb = chain(1);
        sb->cb = log_cb;
        sb->hctx->comp_node = 0;
        sb->hctx->comp_q = (u8)qi;
        sb->hctx->nerr = nerr;
        return sb;
    }
    compq_node *node() { return dev.comp.node[0]; }
    // Each queue owns one byte of a 64-bit work word, eight queues to a word. Queue 3 is word 0
    // shifted by 24; queue 9 is word 1 shifted by 8.
    bool work(u32 qi) { return (node()->work[qi / 8].load() >> (8 * (qi % 8))) & 0xFF; }
    u64 card(u32 i) { return mp_ctr_get_val(card_ctr(&dev, i)); }

    CbLog log;
    ndm_zone *zones[1] = {};
    sch_state sch{};
};

TEST_F(Compq, DrainsPopInOrderAndRunCallbacksWithTheQueueFree)
{
    EXPECT_EQ(drain_one_compq(&dev, node(), 3, 4, COMPQ_MOPUP), 0) << "empty";
    EXPECT_FALSE(work(3));
    EXPECT_EQ(comp_is_work_present(&dev), 0);

    // Distinct error counts (2, 0, 1) let the log show both the order and that each callback got
    // its own superbuffer's count.
    superbuf *a = done_sb(3, 2), *b = done_sb(3), *c = done_sb(3, 1);
    for (superbuf *sb : {a, b, c})
        free_sb_resource_without_submit(&zone, sb);
    EXPECT_TRUE(work(3));
    // Queue 3 starts at bit 8 * 3 = 24, and the bytes of the neighbouring queues must stay zero.
    EXPECT_EQ(node()->work[0].load(), 1ull << 24) << "one byte of the word";
    EXPECT_EQ(comp_is_work_present(&dev), 1);
    EXPECT_EQ(drain_one_compq(&dev, node(), 3, 0, COMPQ_MOPUP), 0) << "no budget";

    /* A held try-lock: another drainer leaves at once. */
    node()->q[3].lock.store(0);
    EXPECT_EQ(drain_one_compq(&dev, node(), 3, 4, COMPQ_MOPUP), 0);
    EXPECT_TRUE(log.calls.empty());
    // The lock was taken by a plain store, so it has to be given back by hand or the drains below
    // would return 0.
    node()->q[3].lock.store(1);

    log.check_free = true;
    log.node_q = 3;
    // A budget of 1 takes a; its callback then drains b under COMPQ_SCH. The outer call returns 1,
    // counting its own pop and not the nested one, and c is left behind.
    EXPECT_EQ(drain_one_compq(&dev, node(), 3, 1, COMPQ_MOPUP), 1);
    EXPECT_EQ(log.nested, 1) << "the callback's own drain took the next one";
    EXPECT_TRUE(work(3));
    // The budget of 5 is an upper limit: just c remains, so the result is 1 and the work byte goes
    // back to zero.
    EXPECT_EQ(drain_one_compq(&dev, node(), 3, 5, COMPQ_SUBMITTER), 1);
    EXPECT_FALSE(work(3));
    EXPECT_EQ(comp_is_work_present(&dev), 0);
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[0], std::make_pair(a, 2));
    EXPECT_EQ(log.calls[1], std::make_pair(b, 0));
    EXPECT_EQ(log.calls[2], std::make_pair(c, 1));
    // Completions are counted by the kind of drainer, as an offset from CARD_CTR_COMPS. The outer,
    // the nested and the last drain each used a different kind, so each counter holds 1.
    EXPECT_EQ(card(CARD_CTR_COMPS + COMPQ_MOPUP), 1u);
    EXPECT_EQ(card(CARD_CTR_COMPS + COMPQ_SCH), 1u);
    EXPECT_EQ(card(CARD_CTR_COMPS + COMPQ_SUBMITTER), 1u);
    // The two counts are running totals, not a depth; the queue is empty when they are equal.
    EXPECT_EQ(node()->q[3].enq.load(), 3u);
    EXPECT_EQ(node()->q[3].deq.load(), 3u);

    /* The queue works again after it emptied through its stub. */
    superbuf *d = done_sb(3);
    free_sb_resource_without_submit(&zone, d);
    EXPECT_EQ(drain_one_compq(&dev, node(), 3, 5, COMPQ_MOPUP), 1);
    EXPECT_EQ(log.calls.back().first, d);
}

TEST_F(Compq, NodesAreRefusedOrFailWithNothingTaken)
{
    mark_resources();
    // Node 0 exists since SetUp. The next three calls probe the edges: a node index one past the
    // end, then queue counts just below and just above the accepted range of 1 to COMPQ_QUEUES.
    EXPECT_EQ(compq_node_create(&dev, 0, 4), -EINVAL) << "taken";
    EXPECT_EQ(compq_node_create(&dev, COMPQ_NODES, 4), -EINVAL);
    EXPECT_EQ(compq_node_create(&dev, 1, 0), -EINVAL);
    EXPECT_EQ(compq_node_create(&dev, 1, COMPQ_QUEUES + 1), -EINVAL);
    // Makes the first kernel allocation fail. It must be cleared before the successful create
    // further down.
    plat_fail_add({PLAT_FAIL_KMALLOC, 1, 0, "", 1});
    EXPECT_EQ(compq_node_create(&dev, 1, 4), -ENOMEM);
    plat_fail_clear();
    EXPECT_EQ(dev.comp.node[1], nullptr);
    EXPECT_EQ(dev.comp.nnodes, 1u);
    // Checked before the good create, since that node rightly keeps its memory until TearDown
    // destroys it.
    expect_nothing_left();
    ASSERT_EQ(compq_node_create(&dev, 1, 4), 0);
    EXPECT_EQ((uintptr_t)dev.comp.node[1] % 64, 0u);
    EXPECT_EQ(dev.comp.service[1], 1);
    // Queue bits are numbered by node in strides of COMPQ_QUEUES, whatever number of queues the
    // node has: this node has 4, yet its queue 3 is bit COMPQ_QUEUES + 3.
    EXPECT_EQ(dev.comp.qbit[1][3], COMPQ_QUEUES + 3);
}

TEST_F(Compq, ADrainedReadCountsItsBytesAndErrorsOfEveryMember)
{
    superbuf *head = chain(2);
    head->cb = log_cb;
    head->hctx->comp_q = 1;
    EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, head, off(1, 0, 0), 0, 1024, 0, 0, 0), 0);
    // Marking the head's command group as full pushes the next read into the chain's second
    // member, which the assertion on last_member confirms.
    head->cmd_cnt[SB_CG1] = SB_CG1_MAX;
    EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, head, off(2, 0, 0), 0, 512, 0, 0, 0), 0);
    superbuf *second = head->hctx->member[1];
    ASSERT_EQ(head->hctx->last_member, 1);
    // Different counts on the two members: the callback must see the sum, 1 + 2 = 3, and not one
    // member's share.
    head->hctx->nerr = 1;
    second->hctx->nerr = 2;
    /* The second member's own bytes count too. */
    second->hctx->bytes_total = 100;
    free_sb_resource_without_submit(&zone, head);
    EXPECT_EQ(drain_one_compq(&dev, node(), 1, 1, COMPQ_MOPUP), 1);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0], std::make_pair(head, 3));
    // The reads give 1024 + 512 = 1536, and the 100 set on the second member brings it to 1636.
    // Card and zone must agree on that total, while each of the two DUs counts one finished read.
    EXPECT_EQ(card(CARD_CTR_RD_BYTES), 1636u);
    EXPECT_EQ(mp_ctr_get_val(pc_ctr(&zone, PC_CTR_READ)), 1636u);
    EXPECT_EQ(mp_ctr_get_val(du_ctr(&dev, 1, DU_CTR_RD_DONE)), 1u);
    EXPECT_EQ(mp_ctr_get_val(du_ctr(&dev, 2, DU_CTR_RD_DONE)), 1u);
    EXPECT_EQ(mp_ctr_get_val(du_ctr(&dev, 0, DU_CTR_RD_DONE)), 0u);

    /* With the flag: only the last member to complete leaves it set. */
    head->hctx->members_submitted = 2;
    int flag = 1;
    read_comp_processing(second, &zone, &flag);
    EXPECT_EQ(flag, 0);
    flag = 1;
    read_comp_processing(head, &zone, &flag);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(head->hctx->members_done.load(), 2u);
}

// Races pushes against drains on four queues and checks that none of the 400 superbuffers is lost
// or completed twice. They are built on the main thread beforehand, so the threads share only the
// queues, the counters and the log's atomics.
TEST_F(Compq, FourPushersAndTwoDrainersCompleteEachOnce)
{
    const u32 per = 100, pushers = 4, total = per * pushers;
    log.record = false;
    std::vector<superbuf *> sbs;
    for (u32 i = 0; i < total; i++)
        sbs.push_back(done_sb(i % 4));
    std::atomic<u32> popped{0};
    std::vector<std::thread> ts;
    for (u32 p = 0; p < pushers; p++)
        ts.emplace_back([&, p] {
            // Queues were assigned by i % 4 and the step is also 4, so pusher p feeds queue p with
            // 100 superbuffers.
            for (u32 i = p; i < total; i += pushers)
                free_sb_resource_without_submit(&zone, sbs[i]);
        });
    for (u32 k = 0; k < 2; k++)
        ts.emplace_back([&, k] {
            // Both drainers visit the same four queues, and one that finds a queue locked gets 0
            // and moves on. The loop ends on the shared total, so a lost superbuffer would keep it
            // spinning instead of failing a check.
            while (popped.load() < total)
                for (u32 q = 0; q < 4; q++)
                    popped.fetch_add((u32)drain_one_compq(&dev, node(), q, 7, k ? COMPQ_SCH : COMPQ_MOPUP));
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(popped.load(), total);
    EXPECT_EQ(log.count.load(), total);
    for (superbuf *sb : sbs)
        EXPECT_EQ(log.per_sb[sb->sb_no].load(), 1u) << "superbuffer " << sb->sb_no;
    EXPECT_EQ(comp_is_work_present(&dev), 0);
}

TEST_F(Compq, TwoOverloadedQueuesBringTheSchedulerThreadIn)
{
    // The wait condition has to cope with a null dev.sch and report no work.
    EXPECT_EQ(sch_is_work_present(&dev), 0) << "no scheduler state";
    dev.sch = &sch;
    EXPECT_EQ(sch_is_work_present(&dev), 0);
    for (int i = 0; i < 3; i++)
        free_sb_resource_without_submit(&zone, done_sb(5));
    EXPECT_EQ(dev.comp.overloaded.load(), 0u) << "three more is no overload";
    free_sb_resource_without_submit(&zone, done_sb(5));
    // The fourth waiting superbuffer crosses the threshold. Bit 5 is queue 5 of node 0.
    EXPECT_EQ(dev.comp.overloaded.load(), 1ull << 5);
    EXPECT_EQ(is_comp_thread_overloaded(&dev), 0) << "one queue behind";
    // With one queue behind this must do nothing; the scheduler thread is called in from two
    // overloaded queues on.
    check_for_overloaded_comp(&dev);
    EXPECT_EQ(sch_is_work_present(&dev), 0);
    for (int i = 0; i < 4; i++)
        free_sb_resource_without_submit(&zone, done_sb(9));
    EXPECT_EQ(is_comp_thread_overloaded(&dev), 1);
    // Two queues are over the threshold, yet this counts as one overload.
    EXPECT_EQ(card(CARD_CTR_OVERLOADS), 1u);
    check_for_overloaded_comp(&dev);
    // The check both posts the work bit that the thread's wait condition reads and counts a wake.
    EXPECT_EQ(sch.work.load(), SCH_WORK_COMP);
    EXPECT_EQ(sch_is_work_present(&dev), 1);
    EXPECT_EQ(card(CARD_CTR_SCH_WAKES), 1u);
    ctl->sch_running.store(1);
    check_for_overloaded_comp(&dev);
    EXPECT_EQ(card(CARD_CTR_SCH_WAKES), 1u) << "a running thread is not woken";
    ctl->sch_running.store(0);

    /* Drained to within the threshold, the next push clears the bit. */
    EXPECT_EQ(drain_one_compq(&dev, node(), 5, 4, COMPQ_SCH), 4);
    free_sb_resource_without_submit(&zone, done_sb(5));
    EXPECT_EQ(dev.comp.overloaded.load(), 1ull << 9);
    EXPECT_EQ(is_comp_thread_overloaded(&dev), 0);
}

TEST_F(Compq, MopUpScansTheNodeFromTheQueueAfterTheStart)
{
    superbuf *q1 = done_sb(1), *q5 = done_sb(5), *q9 = done_sb(9), *q9b = done_sb(9);
    for (superbuf *sb : {q1, q5, q9, q9b})
        free_sb_resource_without_submit(&zone, sb);
    // The arguments after the node are budget 3, the drainer's kind and start queue 5. The scan
    // begins at queue 6, takes both from queue 9, wraps round to queue 1 and has then used its
    // budget.
    EXPECT_EQ(do_mopup_comp_work_on_node(&dev, node(), 3, COMPQ_SUBMITTER, 5), 3);
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[0].first, q9);
    EXPECT_EQ(log.calls[1].first, q9b);
    EXPECT_EQ(log.calls[2].first, q1);
    EXPECT_EQ(card(CARD_CTR_COMPS + COMPQ_SUBMITTER), 3u);
    // The start queue is visited last, not skipped: with budget left over, the same start now
    // reaches queue 5.
    EXPECT_EQ(do_mopup_comp_work_on_node(&dev, node(), 10, COMPQ_MOPUP, 5), 1);
    EXPECT_EQ(log.calls.back().first, q5);
    EXPECT_EQ(do_mopup_comp_work_on_node(&dev, node(), 10, COMPQ_MOPUP, 0), 0);
}

TEST_F(Compq, SubchannelStatisticsCountFlashOperationsByKind)
{
    const ndm_scb_col &k0 = dus[1].col[0];
    const u32 b0 = sch_ctr_block(&dev, k0.slice, k0.channel, k0.subchannel, 0);
    const u32 kind = 2;
    struct Case {
        const char *name;
        u32 flags;
        int build;                      /* 0 two reads, 1 erase, 2 DW-Write, 3 die 1 reads */
        u64 cmds, flash, hostb;
    };
    // An erase's bytes are shared out over its commands, so the one command on this subchannel
    // carries an eighth of the erase block row.
    const u64 eb_part = zone.eb_row / 8;
    // Two reads of 512 bytes count 1056 on the flash side, 528 each, and 1024 on the host side,
    // but host bytes are counted only when request flag 0x80 is set. The DW-Write carries the flag
    // too and still counts nothing.
    const Case cases[] = {
        {"read", 0, 0, 2, 1056, 0},
        {"read with request flag 0x80", 0x80, 0, 2, 1056, 1024},
        {"erase: its bytes over its commands", 0x80, 1, 1, eb_part, eb_part},
        {"DW-Write: no flash operation", 0x80, 2, 0, 0, 0},
        {"die 1", 0, 3, 2, 1056, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share a counter block, so what one case added must be gone before the next.
        reset_subchannel_ctrs(&dev);
        dus[1].col[0].die = c.build == 3 ? 1 : 0;
        superbuf *sb = chain(1);
        if (c.build == 0 || c.build == 3) {
            EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, sb, off(1, 0, 0), 0, 512, c.flags, 0, 0), 0);
            EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, sb, off(1, 0, 8), 0, 512, c.flags, 0, 0), 0);
        } else if (c.build == 1) {
            ndm_gen_cmd_for_erase(&zone, sb, off(1, 0, 0), 0);
            // The erase generator takes no flags argument, so the request flags are set on the
            // superbuffer afterwards.
            sb->hctx->req_flags = c.flags;
        } else {
            ndm_gen_cmd_dwwrite(&zone, host.data(), kDma, sb, off(1, 0, 0), 0, 1024, c.flags, 0);
        }
        update_schannel_stats(sb, &zone, kind);
        // The die is part of the block index, so the die 1 case is read from its own block, and
        // the check at the end of the loop shows that die 0's block stayed at zero.
        const u32 b = c.build == 3 ? sch_ctr_block(&dev, k0.slice, k0.channel, k0.subchannel, 1) : b0;
        EXPECT_EQ(mp_ctr_get_val(subchannel_ctr(&dev, b, SCH_CTR_CMDS + kind)), c.cmds);
        EXPECT_EQ(mp_ctr_get_val(subchannel_ctr(&dev, b, SCH_CTR_FLASH_BYTES + kind)), c.flash);
        EXPECT_EQ(mp_ctr_get_val(subchannel_ctr(&dev, b, SCH_CTR_HOST_BYTES + kind)), c.hostb);
        EXPECT_EQ(mp_ctr_get_val(subchannel_ctr(&dev, b, SCH_CTR_CMDS)), 0u) << "kinds apart";
        if (c.build == 3) {
            EXPECT_EQ(mp_ctr_get_val(subchannel_ctr(&dev, b0, SCH_CTR_CMDS + kind)), 0u);
        }
    }
    dus[1].col[0].die = 0;
}

TEST_F(Compq, FlashAddressesLeadBackToTheirDuColumn)
{
    // Rows in one DU's share of a column; valid rows run from 0 to rows - 1, which the second and
    // third cases straddle.
    const u32 rows = (u32)(zone.du_size / zone.sector_row);
    const struct {
        const char *name;
        u32 abs_sch, row;
        int rc;
        u32 du, col;
    } cases[] = {
        {"DU 2 column 3, first row", abs_of(2, 3), 0, 0, 2, 3},
        {"DU 1 column 7, last row", abs_of(1, 7), rows - 1, 0, 1, 7},
        {"one row past the DU", abs_of(1, 7), rows, -1, 0, 0},
        {"no such subchannel", 0xFF, 0, -1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 99 is neither a DU nor a column in the table, so a successful lookup that failed to
        // write its results would show. After a failure the outputs are not examined.
        u32 du = 99, col = 99;
        EXPECT_EQ(get_du_col_from_flash_params(&zone, c.abs_sch, c.row, &du, &col), c.rc);
        if (c.rc)
            continue;
        EXPECT_EQ(du, c.du);
        EXPECT_EQ(col, c.col);
    }

    // Gives one column a second id. A last argument of 0 makes the lookup below match on id2,
    // while 1 matches the absolute subchannel. This lookup returns 1 for found and 0 for not
    // found, unlike the one above, which returns 0 on success and -1 on failure.
    dus[3].col[6].id2 = 0x41;
    u32 zi = 9, du = 9, col = 9;
    EXPECT_EQ(get_du_col_info_from_abs_sch(&dev, abs_of(2, 5), &zi, &du, &col, 1), 1);
    EXPECT_EQ(zi, 0u);
    EXPECT_EQ(du, 2u);
    EXPECT_EQ(col, 5u);
    EXPECT_EQ(get_du_col_info_from_abs_sch(&dev, 0x41, &zi, &du, &col, 0), 1);
    EXPECT_EQ(du, 3u);
    EXPECT_EQ(col, 6u);
    EXPECT_EQ(get_du_col_info_from_abs_sch(&dev, 0x42, &zi, &du, &col, 0), 0);

    ndm_du_dyn_state st{};
    EXPECT_EQ(ndm_get_du_dyn_state(&dev, 2, &st), 0);
    EXPECT_EQ(st.usable, 1);
    EXPECT_EQ(st.writable, 1);
}

TEST_F(Compq, ReadQueueEntriesClearAndReleaseOneRead)
{
    // Fills each entry with nonzero values first, so that the zeros checked at the end can only
    // come from clear_rd_q.
    for (u32 i = 0; i < NDM_RDQ_ENTRIES; i++) {
        ndm_rdq &q = zone.rdq[i];
        q.sch_mask[0] = q.sch_mask[1] = ~0ull;
        q.shown[0] = q.shown[1] = 7;
        q.outstanding.store(3);
        q.owner = COMPQ_LOCK_FREE;
    }
    superbuf *sb = chain(1);
    sb->rd_du = 5;
    // The superbuffer's rd_du picks the entry. One outstanding read is released, 3 to 2, and the
    // neighbouring entry keeps its 3.
    EXPECT_EQ(flush_du_rd_queue(&zone, sb), &zone.rdq[5]);
    EXPECT_EQ(zone.rdq[5].outstanding.load(), 2u);
    EXPECT_EQ(zone.rdq[4].outstanding.load(), 3u);
    clear_rd_q(&zone);
    for (const ndm_rdq &q : zone.rdq) {
        EXPECT_EQ(q.sch_mask[0] | q.sch_mask[1], 0u);
        EXPECT_EQ(q.shown[0] | q.shown[1], 0u);
        EXPECT_EQ(q.outstanding.load(), 0u);
        EXPECT_EQ(q.owner, COMPQ_LOCK_FREE) << "the lock is not the clear's";
    }
}

} // namespace

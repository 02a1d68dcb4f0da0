/* Requests that end without reaching the card: where they go, what they
 * carry, the write counters that release a waiting erase, the polled-mode
 * end of the zio, and the request queues' credit blocking. */
#include "ndm_issue_fixture.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kplat/host.h"
#include "ndm/early_io.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_issue.h"
#include "ndm/sch_tables.h"

namespace {

bool has_freeze_tail(const std::string &tail)
{
    for (const std::string &l : plat_dmesg_lines())
        if (l.find("CRITICAL. The card is in frozen state") != std::string::npos && l.find(tail) != std::string::npos)
            return true;
    return false;
}

int g_ends, g_progress, g_last_status;
void count_end(struct nio *, int status)
{
    g_ends++;
    g_last_status = status;
}
void count_progress(struct nio *) { g_progress++; }

std::vector<int> g_script;
int scripted_hook(struct msc_req *)
{
    int r = g_script.front();
    g_script.erase(g_script.begin());
    return r;
}

class Exit : public NdmIssueTest {
protected:
    /* The test is the completion queues' only consumer. */
    void ready() override
    {
        hold_worker();
        stop_comp_worker();
    }

    struct msc_req *make_rq(u32 op, u32 ncols = 0, u16 uflags = 0)
    {
        struct nio *io = early_io(op == MSC_OP_ERASE ? (u32)NIO_OP_ERASE : (u32)NIO_OP_READ);
        if (!io)
            return nullptr;
        struct msc_req *rq = own_rq();
        rq->op = rq->stat_kind = op;
        rq->mscb = ms;
        rq->du = du;
        rq->zone = z;
        rq->zio = nio_to_zio(io);
        rq->iou = &io->iou[0];
        rq->ncols = (u8)(ncols ? ncols : z->ncols);
        rq->uflags = uflags;
        return rq;
    }

    /* The request's completion queue and its pending byte. */
    struct comp_queue *compq(struct msc_req *rq, u8 **pending)
    {
        struct comp_node *node = sds->comp.nodes[rq->zio->comp_node];
        *pending = (u8 *)node->pending + rq->zio->comp_q;
        return &node->queues[rq->zio->comp_q];
    }

    static u8 byte_of(const u64 *map, u32 i) { return ((const u8 *)map)[i]; }
};

TEST_F(Exit, UnissuedRequestsLeaveTheirQueueForTheCompletionQueue)
{
    for (bool queued : {false, true}) {
        SCOPED_TRACE(queued);
        struct msc_req *rq = make_rq(MSC_OP_READ), *behind = make_rq(MSC_OP_READ);
        ASSERT_TRUE(rq && behind);
        if (queued) {
            msc_req_queue_push(&ic->rdq, rq);
            msc_req_queue_push(&ic->rdq, behind);
        }
        s64 not_issued = md->kind_not_issued[MSC_OP_READ].load();
        u8 *pend;
        struct comp_queue *cq = compq(rq, &pend);
        *pend = 0;
        u64 enq = cq->enq.load();
        u64 completed = mp_ctr_grp_get_val(&dev->usage_ctrs, NDM_USAGE_MSC_COMPLETED);

        fail_op_noissue(sds, rq, queued ? &ic->rdq : nullptr);

        EXPECT_EQ(rq->rflags & (0x10 | RQF_NO_ISSUE), 0x10u | RQF_NO_ISSUE);
        EXPECT_EQ(md->kind_not_issued[MSC_OP_READ].load(), not_issued + 1);
        EXPECT_EQ(*pend, 1);
        /* Completed as far as the card's counts go, but no backlog. */
        EXPECT_EQ(cq->enq.load(), enq);
        EXPECT_EQ(mp_ctr_grp_get_val(&dev->usage_ctrs, NDM_USAGE_MSC_COMPLETED), completed + 1);
        EXPECT_EQ(msc_req_of_node(mpscq_pop(&cq->q)), rq);
        EXPECT_EQ(mpscq_pop(&cq->q), nullptr);
        /* Only the head left its queue. */
        EXPECT_EQ(msc_req_queue_pop(&ic->rdq), queued ? behind : nullptr);
        EXPECT_EQ(msc_req_queue_peek(&ic->rdq), nullptr);
    }
}

TEST_F(Exit, StatusGoesToEveryPlaneAndBothDetailFields)
{
    struct {
        bool dp;
        u32 ncols;
        u8 status, sub;
    } const cases[] = {
        {false, 1, 3, 5},       /* one plane: one status byte, both detail fields */
        {true, 2, 14, 2},
        {true, 4, 8, 9},        /* sub-status keeps 3 bits */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dp << "/" << c.ncols);
        struct msc_req *rq = make_rq(MSC_OP_READ, c.ncols, c.dp ? IOU_FLAG_DOUBLE_PLANE : 0);
        ASSERT_NE(rq, nullptr);
        rq->plane_bytes[0] = rq->plane_bytes[1] = 0xEE;
        rq->iou->p0_det_status = rq->iou->p1_det_status = ~0ull;
        u64 st = md->kind_status[MSC_OP_READ][c.status].load();
        s64 not_issued = md->kind_not_issued[MSC_OP_READ].load();

        set_status_and_fail_op_noissue(sds, rq, nullptr, c.status, c.sub);

        u8 b = (u8)(c.status | ((c.sub & 7) << 4));
        EXPECT_EQ(rq->nplanes, c.dp ? 2u : 1u);
        EXPECT_EQ(rq->plane_bytes[0], b);
        EXPECT_EQ(rq->plane_bytes[1], c.dp ? b : 0xEE);
        u64 want = ~0ull;
        memset(&want, c.status, 2 * c.ncols);
        EXPECT_EQ(rq->iou->p0_det_status, want);
        EXPECT_EQ(rq->iou->p1_det_status, want);
        EXPECT_EQ(md->kind_status[MSC_OP_READ][c.status].load(), st + rq->nplanes);
        EXPECT_EQ(md->kind_not_issued[MSC_OP_READ].load(), not_issued);
        EXPECT_TRUE(rq->rflags & RQF_NO_ISSUE);
        u8 *pend;
        EXPECT_EQ(msc_req_of_node(mpscq_pop(&compq(rq, &pend)->q)), rq);
    }
}

TEST_F(Exit, FailingTheLastOutstandingWriteReleasesAWaitingErase)
{
    struct {
        u32 op;
        u64 dwc_prep, nonewt_prep, dwc_iss, nonewt_iss, threshold;
        bool released;
    } const cases[] = {
        {MSC_OP_DW_COMMIT, 2, 0, 1, 0, ~0ull, true},        /* the last DW-Commit */
        {MSC_OP_DW_COMMIT, 3, 0, 1, 0, ~0ull, false},       /* one still outstanding */
        {MSC_OP_NONDW_WR, 4, 6, 1, 1, 3, true},             /* reached the erase's count */
        {MSC_OP_NONDW_WR, 0, 2, 0, 0, ~0ull, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << "/" << c.dwc_prep << "/" << c.threshold);
        clear_marks();
        md->dwc_prepared = c.dwc_prep;
        md->nonewt_prepared = c.nonewt_prep;
        md->dwc_issued = c.dwc_iss;
        md->nonewt_issued = c.nonewt_iss;
        ic->er_blocked_wr = 1;
        ic->wr_cnt_er_unblock = c.threshold;
        s64 pending = md->prep_pending[c.op == MSC_OP_NONDW_WR][0].load();
        u64 wr = md->wr_issued;
        struct msc_req *rq = make_rq(c.op);
        ASSERT_NE(rq, nullptr);

        fail_op_noissue(sds, rq, nullptr);

        EXPECT_EQ(md->dwc_issued + md->nonewt_issued, c.dwc_iss + c.nonewt_iss + 1);
        EXPECT_EQ(md->prep_pending[c.op == MSC_OP_NONDW_WR][0].load(), pending - 1);
        EXPECT_EQ(md->wr_issued, wr + (c.op == MSC_OP_NONDW_WR));
        EXPECT_EQ(ic->er_blocked_wr, c.released ? 0 : 1);
        EXPECT_EQ(byte_of(sds->mscb_er_pend, ic->dev_idx), c.released ? 1 : 0);
        EXPECT_EQ(sds->ev.b[SCH_EV_MSCB_ERASE], c.released ? 1 : 0);
    }
    ic->er_blocked_wr = 0;
    ic->wr_cnt_er_unblock = ~0ull;
    md->dwc_prepared = md->nonewt_prepared = md->dwc_issued = md->nonewt_issued = 0;

    /* An erase ending unissued drops the pending erase count. */
    struct msc_req *er = make_rq(MSC_OP_ERASE);
    md->er_pending.store(1);
    fail_op_noissue(sds, er, nullptr);
    EXPECT_EQ(md->er_pending.load(), 0);
}

TEST_F(Exit, PolledHookResultsEndTheZioOnce)
{
    struct {
        std::vector<int> results;
        int ends, progress;
    } const cases[] = {
        {{2, 3}, 1, 1},
        {{3, 2}, 1, 1},
        {{1}, 1, 1},
        {{4}, 1, 0},
        {{0}, 0, 0},
        {{2}, 0, 1},
        {{3}, 0, 0},
    };
    auto saved = op_static_info[MSC_OP_READ].dcq;
    op_static_info[MSC_OP_READ].dcq = scripted_hook;
    sch_in_uefi_mode = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.results.size() << ":" << c.results[0]);
        struct msc_req *rq = make_rq(MSC_OP_READ);
        ASSERT_NE(rq, nullptr);
        struct zio *zz = rq->zio;
        zz->nio.end_io = count_end;
        zz->nio.early_end_io = count_progress;
        zz->comp_state = 1;
        zz->sync_status = -5;
        spin_lock(&z->polled_lock);
        list_add_tail(&zz->poll_link, &z->polled);
        z->polled_cnt++;
        spin_unlock(&z->polled_lock);
        z->polled_pending = 1;
        g_ends = g_progress = 0;
        g_script = c.results;
        for (size_t i = 0; i < c.results.size(); i++)
            move_rq_to_compq(rq);
        EXPECT_EQ(g_ends, c.ends);
        EXPECT_EQ(g_progress, c.progress);
        if (c.ends) {
            EXPECT_EQ(g_last_status, -5);
            EXPECT_TRUE(list_empty(&z->polled));
            EXPECT_EQ(z->polled_cnt, 0u);
            EXPECT_EQ(z->polled_pending, 0);
        } else {
            EXPECT_EQ(z->polled_pending, 1);
            spin_lock(&z->polled_lock);
            list_del(&zz->poll_link);
            z->polled_cnt--;
            spin_unlock(&z->polled_lock);
            z->polled_pending = 0;
        }
        /* Nothing went to a completion queue. */
        u8 *pend;
        EXPECT_EQ(mpscq_pop(&compq(rq, &pend)->q), nullptr);
    }
    sch_in_uefi_mode = 0;
    op_static_info[MSC_OP_READ].dcq = saved;
}

TEST_F(Exit, BrokenInvariantsFreeze)
{
    /* A queue headed by another request. */
    struct msc_req *head = make_rq(MSC_OP_ERASE), *rq = make_rq(MSC_OP_ERASE);
    ASSERT_TRUE(head && rq);
    msc_req_queue_push(&ic->erq, head);
    plat_dmesg_clear();
    std::thread([this, rq] { fail_op_noissue(sds, rq, &ic->erq); }).detach();
    ASSERT_TRUE(plat_dmesg_wait("frozen state", 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(has_freeze_tail(std::string("rq != currq on device 0, Zone ") + z->name));
    EXPECT_EQ(dev->frozen, 1u);
    EXPECT_EQ(msc_req_queue_peek(&ic->erq), nullptr);
    dev->frozen = 0;

    /* A polled hook result outside 0-4. */
    auto saved = op_static_info[MSC_OP_READ].dcq;
    op_static_info[MSC_OP_READ].dcq = scripted_hook;
    g_script = {5};
    struct msc_req *rd = make_rq(MSC_OP_READ);
    rd->zio->comp_state = 1;
    plat_dmesg_clear();
    sch_in_uefi_mode = 1;
    std::thread([rd] { move_rq_to_compq(rd); }).detach();
    ASSERT_TRUE(plat_dmesg_wait("frozen state", 5000));
    sch_in_uefi_mode = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    op_static_info[MSC_OP_READ].dcq = saved;
    EXPECT_TRUE(has_freeze_tail("Invalid EndIO type 5 on device 0"));
    dev->frozen = 0;
}

TEST_F(Exit, BlockedQueuesWaitForCreditsAndReleaseOnlyTheirOwner)
{
    struct wrgrp *wg = md->wg;
    ASSERT_NE(wg, nullptr);
    struct {
        struct msc_req_queue *q;
        const u64 *map;
        u32 idx, ev;
    } const cases[] = {
        {&ic->rdq, sds->mscb_rd_pend, ic->dev_idx, SCH_EV_MSCB_ISSUE},
        {&ic->erq, sds->mscb_er_pend, ic->dev_idx, SCH_EV_MSCB_ERASE},
        {&md->wrq, sds->wrgrp_pend, wg->dev_idx, SCH_EV_WRGRP_ISSUE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ev);
        clear_marks();
        msc_req_queue_block(c.q, 10);
        EXPECT_EQ(c.q->ctr[0], 10u);
        EXPECT_EQ(c.q->ctr[1], 10u);
        EXPECT_EQ(c.q->blocked, 1);
        EXPECT_EQ(mpscq_pop(&sds->rl_waitq), &c.q->wait_link);
        EXPECT_EQ(sds->ev.w, 0u);

        c.q->ctr[1] = 4;
        msc_req_queue_unblock(c.q);
        EXPECT_EQ(c.q->ctr[0], 0u);
        EXPECT_EQ(c.q->ctr[1], 0u);
        EXPECT_EQ(c.q->blocked, 0);
        EXPECT_EQ(sds->ev.w, 1ull << (8 * c.ev));
        for (const u64 *m : {sds->mscb_rd_pend, sds->mscb_er_pend, sds->wrgrp_pend}) {
            u32 words = m == sds->wrgrp_pend ? sds->wrgrp_pend_words : sds->mscb_pend_words;
            for (u32 i = 0; i < words * 8; i++)
                EXPECT_EQ(byte_of(m, i), m == c.map && i == c.idx ? 1 : 0) << i;
        }
    }
    EXPECT_EQ(mpscq_pop(&sds->rl_waitq), nullptr);
}

} // namespace

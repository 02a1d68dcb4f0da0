/* One tagged request's completion on a model card: the freezes of broken
 * response counts and requests, the op-queue kind each pool gives its tags,
 * the two completions of a Non-DW-WR, and the issue pass a completion
 * leaves to the scheduler worker when the lock it needs is held. Requests
 * are built by hand; the test thread stands in for the completion worker. */
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "ndm_issue_fixture.h"
#include "gen2/hw_exec.h"
#include "kplat/host.h"
#include "kplat/sched.h"
#include "sch/comp/comp.h"
#include "sch/comp/comp_int.h"
#include "sch/issue/sch_entry.h"
#include "ndm/sch_issue.h"

namespace {

class CompTag : public NdmIssueTest {
protected:
    void ready() override { sc = &sds->ctrls[ic->ctrl_idx]; }

    /* The test thread is the completion worker from here on. */
    void become_comp_worker()
    {
        stop_comp_worker();
        sds->comp.worker.thread = current;
    }

    /* A request of op on zone 0's first MSCB and DU with n tags of pool tp. */
    struct msc_req *bound_rq(u32 op, struct tagpool *tp, u32 n = 1)
    {
        struct msc_req *rq = own_rq();
        rq->op = op;
        rq->mscb = ms;
        rq->du = du;
        rq->zone = z;
        rq->ncols = 1;
        take(rq, tp, n);
        return rq;
    }
    void take(struct msc_req *rq, struct tagpool *tp, u32 n = 1)
    {
        ASSERT_TRUE(mscb_issue_trylock(ic));
        EXPECT_EQ(sch_take_mtags(ic, tp, rq, n, 0), 0);
        mscb_issue_unlock(ic);
    }
    struct mtag_rec *counted(struct msc_req *rq) { return &sc->mtags[rq->mtags[rq->nmtags - 1]]; }
    u16 tag_of(struct msc_req *rq, u32 stag = 0) { return (u16)((rq->mtags[rq->nmtags - 1] << 3) | stag); }
    bool tag_free(struct tagpool *tp, u16 mt)
    {
        u32 i = mt - tp->first_mtag;
        return (__atomic_load_n(&tp->free_map[i / 8], __ATOMIC_ACQUIRE) >> ((i % 8) * 8)) & 0xff;
    }

    /* Runs fn on a thread that is expected to freeze and stay parked. */
    static bool freezes_with(std::function<void()> fn, const std::string &text)
    {
        plat_dmesg_clear();
        std::thread(fn).detach();
        return plat_dmesg_wait("frozen state.*" + text, 5000);
    }

    struct sch_ctrl *sc = nullptr;
};

TEST_F(CompTag, BrokenCountsAndRequestsFreeze)
{
    struct comp_state *cs = &sds->comp;
    const u32 ct = ic->ctrl_idx;

    /* A finished request's tag (its response taken, the record unbound): a
     * second response is unexpected, before anything looks for a request. */
    struct msc_req *done = bound_rq(MSC_OP_READ, &ic->rd_dtp[0].tp);
    struct mtag_rec *e = counted(done);
    e->allocs = e->frees = 5;
    e->rq = nullptr;
    const u16 t0 = tag_of(done, 2), m0 = (u16)(t0 >> 3);
    char ctr0[160];
    snprintf(ctr0, sizeof(ctr0),
             "Unexpected CTR0 response on tag=0x%x\\(mtag=0x%x stag=0x2\\)\\(stats exp=0x5 Got=0x5\\)\\.", t0, m0);
    EXPECT_TRUE(freezes_with([=] { comp_complete_tag(cs, ct, t0, 0); }, ctr0));
    EXPECT_EQ(e->frees, 5u) << "nothing counted";
    EXPECT_EQ(dev->frozen, 1u);

    /* A response expected, but no request bound to the tag. */
    struct msc_req *gone = bound_rq(MSC_OP_ERASE, &ic->er_tp);
    const u16 t1 = tag_of(gone);
    counted(gone)->rq = nullptr;
    char norq[128];
    snprintf(norq, sizeof(norq), "Completion Resp Received on ctrlr %u, tag 0x%x when not expected\\.", ct, t1);
    EXPECT_TRUE(freezes_with([=] { comp_complete_tag(cs, ct, t1, 0); }, norq));
    EXPECT_EQ(counted(gone)->frees + 1, counted(gone)->allocs) << "not counted";

    /* Code 7: no request, then a request that expects no forced errors. */
    char fnorq[128];
    snprintf(fnorq, sizeof(fnorq), "Forced Err Resp Recieved on ctrlr %u, tag 0x%x when not expected\\.", ct, t1);
    EXPECT_TRUE(freezes_with([=] { comp_forced_err_zero(cs, ct, t1); }, fnorq));
    struct msc_req *w = bound_rq(MSC_OP_NONDW_WR, &ic->wr_dtp->tp);
    const u16 t2 = tag_of(w);
    char noflag[160];
    snprintf(noflag, sizeof(noflag),
             "Received RESP_QUEUE_FORCED_ERROR_COUNTER_ZERO on ctrlr %u, tag 0x%x, w/o MSC_REQ_SI_FLAG_FORCED_ERR_PKT",
             ct, t2);
    EXPECT_TRUE(freezes_with([=] { comp_forced_err_zero(cs, ct, t2); }, noflag));

    /* A Non-DW-WR in neither stage. */
    w->rflags = MSC_REQ_SI_FLAG_EARLY_DONE;
    EXPECT_TRUE(freezes_with([=] { comp_complete_tag(cs, ct, t2, 0); },
                             "si->flags does not have first or second stage\\(si_flag=0x400\\)"));

    /* Finishing off the completion worker; an op-queue kind that is none. */
    struct msc_req *r = own_rq();
    r->op = MSC_OP_READ;
    r->mscb = ms;
    r->du = du;
    r->zone = z;
    EXPECT_TRUE(freezes_with([=] { move_rq_for_dcq_processing(r); },
                             "move_rq_for_dcq_processing\\(\\) is not called from comp thread"));
    EXPECT_TRUE(freezes_with([=] { comp_issue_pass(r, 3); }, "Invalid opq type 3"));
}

/* Each pool gives its tags the queue their completion lets issue. */
TEST_F(CompTag, TagsKnowTheQueueTheirPoolServes)
{
    struct {
        const char *what;
        struct tagpool *tp;
        u8 opq;
    } const cases[] = {
        {"read", &ic->rd_dtp[0].tp, MTAG_OPQ_MSCB},
        {"erase", &ic->er_tp, MTAG_OPQ_MSCB_ER},
        {"front-end write", &ic->wr_dtp->tp, MTAG_OPQ_WRGRP},
        {"back-end write", &md->bewr_tp, MTAG_OPQ_WRGRP},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        for (u32 i = 0; i < k.tp->count; i++)
            sc->mtags[k.tp->first_mtag + i].opq = 0xEE;
        struct msc_req *rq = bound_rq(MSC_OP_READ, k.tp);
        ASSERT_EQ(rq->nmtags, 1);
        EXPECT_EQ(counted(rq)->opq, k.opq);
        ASSERT_TRUE(mscb_issue_trylock(ic));
        sch_put_mtags(ic, rq);
        mscb_issue_unlock(ic);
    }
}

/* A Non-DW-WR answers twice: the first response gives its front-end tag
 * (and the buffer that was the tag's) back and moves it to its second
 * stage; the second, for one already finished early, only lowers the DU's
 * outstanding count. Neither finishes it again. */
TEST_F(CompTag, NonDwWriteTakesTwoCompletions)
{
    become_comp_worker();
    struct comp_state *cs = &sds->comp;
    const u32 ct = ic->ctrl_idx;
    struct comp_queue *cq = &cs->nodes[0]->queues[0];
    const u64 enq0 = cq->enq.load();
    const u64 done0 = mp_ctr_grp_get_val(&dev->usage_ctrs, NDM_USAGE_MSC_COMPLETED);

    struct msc_req *rq = bound_rq(MSC_OP_NONDW_WR, &ic->wr_dtp->tp);
    rq->rflags = MSC_REQ_SI_FLAG_FIRST_STAGE | MSC_REQ_SI_FLAG_WLC_STAB | MSC_REQ_SI_FLAG_EARLY_DONE;
    struct mtag_rec *fe = counted(rq);
    const u16 fe_mt = rq->mtags[0];
    rq->rflags |= RQF_DMAWR_MTAG_BUF;
    rq->dmadesc.cpuaddr = fe->buf;
    md->prep_pending[1][0].store(1);

    comp_complete_tag(cs, ct, tag_of(rq), 0);
    EXPECT_EQ(rq->rflags & (MSC_REQ_SI_FLAG_FIRST_STAGE | MSC_REQ_SI_FLAG_SECOND_STAGE),
              (u32)MSC_REQ_SI_FLAG_SECOND_STAGE);
    EXPECT_EQ(fe->frees, fe->allocs);
    EXPECT_EQ(fe->rq, nullptr);
    EXPECT_TRUE(tag_free(&ic->wr_dtp->tp, fe_mt)) << "front-end tag back in its pool";
    EXPECT_EQ(rq->nmtags, 0);
    EXPECT_FALSE(rq->rflags & RQF_DMAWR_MTAG_BUF) << "the tag's buffer went with it";
    EXPECT_EQ(rq->dmadesc.cpuaddr, nullptr);
    EXPECT_EQ(md->prep_pending[1][0].load(), 1);

    take(rq, &md->bewr_tp);
    const u16 be_mt = rq->mtags[0];
    comp_complete_tag(cs, ct, tag_of(rq), 0);
    EXPECT_EQ(md->prep_pending[1][0].load(), 0);
    EXPECT_TRUE(tag_free(&md->bewr_tp, be_mt));
    EXPECT_EQ(cq->enq.load(), enq0) << "not handed to a completion queue";
    EXPECT_EQ(mp_ctr_grp_get_val(&dev->usage_ctrs, NDM_USAGE_MSC_COMPLETED), done0) << "not finished again";
}

/* With the lock a pass needs held elsewhere: its pending byte and event are
 * left for the scheduler worker and nothing is issued; with it free the pass
 * runs and takes the byte. */
TEST_F(CompTag, HeldIssueLocksLeaveTheWorkToTheWorker)
{
    hold_worker();
    struct msc_req *rq = own_rq();
    rq->op = MSC_OP_ERASE;
    rq->mscb = ms;
    rq->du = du;
    rq->zone = z;
    struct wrgrp *wg = du->wg;
    ASSERT_NE(wg, nullptr);
    struct {
        u32 opq;
        u64 *map;
        u32 idx;
        u32 ev;
    } const cases[] = {
        {MTAG_OPQ_MSCB, sds->mscb_rd_pend, ic->dev_idx, SCH_EV_MSCB_ISSUE},
        {MTAG_OPQ_WRGRP, sds->wrgrp_pend, wg->dev_idx, SCH_EV_WRGRP_ISSUE},
        {MTAG_OPQ_MSCB_ER, sds->mscb_er_pend, ic->dev_idx, SCH_EV_MSCB_ERASE},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.opq);
        clear_marks();
        hw_exec_log_clear(card());
        const bool wr = k.opq == MTAG_OPQ_WRGRP;
        ASSERT_TRUE(wr ? wrgrp_drain_trylock(wg) : mscb_issue_trylock(ic));
        comp_issue_pass(rq, k.opq);
        EXPECT_EQ(*sch_pend_byte(k.map, k.idx), 1);
        EXPECT_EQ(sds->ev.b[k.ev], 1);
        if (wr)
            wrgrp_drain_unlock(wg);
        else
            mscb_issue_unlock(ic);
        EXPECT_TRUE(hw_exec_log_of(card(), HW_EXEC_OP).empty());

        comp_issue_pass(rq, k.opq);
        EXPECT_EQ(*sch_pend_byte(k.map, k.idx), 0) << "the pass ran and took the byte";
        EXPECT_EQ(ic->issue_lock.load(), 1u);
        EXPECT_EQ(wg->drain_token.load(), 1);
    }
}

/* A Read's completion keeps its tags for the read hook and starts no issue
 * pass, even with work marked nowhere and the MSCB's lock held. */
TEST_F(CompTag, ReadCompletionRunsNoIssuePass)
{
    become_comp_worker();
    hold_worker();
    struct comp_state *cs = &sds->comp;
    struct msc_req *rq = bound_rq(MSC_OP_READ, &ic->rd_dtp[0].tp);
    struct zio *zz = own_zio();
    struct iounit *iou = own_iou();
    rq->zio = zz;
    rq->iou = iou;
    iou->comp_word = 0xFFFF;
    const u16 mt = rq->mtags[0];
    struct comp_queue *cq = &cs->nodes[zz->comp_node]->queues[zz->comp_q];
    const u64 enq0 = cq->enq.load();

    clear_marks();
    ASSERT_TRUE(mscb_issue_trylock(ic));
    comp_complete_tag(cs, ic->ctrl_idx, tag_of(rq), 0xEDCB);
    mscb_issue_unlock(ic);

    EXPECT_EQ(sds->ev.w, 0u);
    EXPECT_EQ(*sch_pend_byte(sds->mscb_rd_pend, ic->dev_idx), 0);
    EXPECT_EQ(iou->comp_word, 0xEDCB);
    EXPECT_EQ(sc->mtags[mt].rq, rq) << "the read hook gives the tags back";
    EXPECT_FALSE(tag_free(&ic->rd_dtp[0].tp, mt));
    EXPECT_EQ(cq->enq.load(), enq0 + 1) << "handed to its completion queue";
    EXPECT_EQ(msc_req_of_node(mpscq_pop(&cq->q)), rq);
    memset(cs->nodes[zz->comp_node]->pending, 0, sizeof(cs->nodes[zz->comp_node]->pending));
    sch_comp_put_mtags(sc, rq);
    EXPECT_TRUE(tag_free(&ic->rd_dtp[0].tp, mt));
}

/* Several responses adding to one unit's check value. */
TEST_F(CompTag, AccumulatedCheckValue)
{
    become_comp_worker();
    hold_worker();
    struct comp_state *cs = &sds->comp;
    struct iounit *iou = own_iou();
    struct zio *zz = own_zio();
    iou->comp_word = 0xFFFF;
    /* 0xFFFF - 0x1234 - 0x0100 */
    for (u16 w1 : {(u16)0xEDCB, (u16)0xFEFF}) {
        struct msc_req *rq = bound_rq(MSC_OP_READ, &ic->rd_dtp[0].tp);
        rq->rflags = MSC_REQ_SI_FLAG_CSUM_ACCUM;
        rq->zio = zz;
        rq->iou = iou;
        comp_complete_tag(cs, ic->ctrl_idx, tag_of(rq), w1);
        struct comp_queue *cq = &cs->nodes[zz->comp_node]->queues[zz->comp_q];
        EXPECT_EQ(msc_req_of_node(mpscq_pop(&cq->q)), rq);
        sch_comp_put_mtags(sc, rq);
    }
    EXPECT_EQ(iou->comp_word, (u16)(0xFFFF - 0x1234 - 0x0100));
}

} // namespace

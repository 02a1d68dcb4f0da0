/* The write queues of a write group on a model card's scheduler state, with
 * a recorder in place of the write-queue head's dispatcher: write order
 * counts and DW-Start snapshots, heads that wait while the group's other DUs
 * go on, the round-robin start, blocked queues, the drain token's loser and
 * the worker's drain. */
#include "ndm_issue_rec.h"
#include "ndm_wkidle.h"

#include <set>

namespace {

class Wrq : public IssueTest {
protected:
    struct wrgrp *wg = nullptr;
    struct ndm_du *a = nullptr, *b = nullptr;
    u32 saved_ndus = 0;
    struct ndm_du *saved_dus[WRGRP_MAX_DUS] = {};

    void ready() override
    {
        IssueTest::ready();
        wg = md->wg;
        ASSERT_NE(wg, nullptr);
        ASSERT_GE(wg->num_dus, 2u) << "the model card's write groups hold several DUs";
        saved_ndus = wg->num_dus;
        memcpy(saved_dus, wg->dus, sizeof(saved_dus));
        a = wg->dus[0];
        b = wg->dus[1];
        sch_entry_calls.issue_wrq_op = [](struct mscb_sch *, struct msc_req *rq, struct msc_req_queue *q) {
            return rec_issue('w', rq, q, 0);
        };
    }
    void TearDown() override
    {
        if (wg) {
            /* The workers drain the group's queues: the scheduler's goes and
             * the completion side's is idle before the group is put back. */
            if (sds->worker_started) {
                gworker_cleanup(&sds->worker);
                sds->worker_started = 0;
            }
            EXPECT_TRUE(wait_comp_worker_idle(&sds->comp));
            wg->num_dus = saved_ndus;
            memcpy(wg->dus, saved_dus, sizeof(saved_dus));
            for (u32 i = 0; i < wg->num_dus; i++) {
                struct mdb_sch *m = wg->dus[i]->sch;
                __atomic_store_n(&m->wrq.blocked, 0, __ATOMIC_RELEASE);
                while (msc_req_queue_pop(&m->wrq))
                    ;
            }
        }
        IssueTest::TearDown();
    }

    struct msc_req *mk(u32 op, struct ndm_du *d, u16 uflags = 0)
    {
        struct msc_req *rq = own_rq();
        rq->op = rq->stat_kind = op;
        rq->du = d;
        rq->mscb = d->mscb;
        rq->zone = z;
        rq->uflags = uflags;
        return rq;
    }
    u32 pos(struct ndm_du *d)
    {
        for (u32 i = 0; i < wg->num_dus; i++)
            if (wg->dus[i] == d)
                return i;
        return ~0u;
    }
    std::vector<struct msc_req *> issued()
    {
        std::vector<struct msc_req *> v;
        for (auto &c : rec.snapshot())
            v.push_back(c.rq);
        return v;
    }
    void clear_calls()
    {
        std::lock_guard<std::mutex> g(rec.mu);
        rec.calls.clear();
    }
    u8 wr_pend() { return *sch_pend_byte(sds->wrgrp_pend, wg->dev_idx); }

    /* Stands in for the dispatcher's rules that decide when a head waits: a
     * DW-Start until every sibling issued what its snapshot holds, a DW-Write
     * until its DU's DW-Start completed. */
    std::set<struct ndm_du *> start_open;
    void order_rules()
    {
        rec.answer = [this](struct msc_req *rq, struct msc_req_queue *) {
            struct mdb_sch *m = rq->du->sch;
            bool dp = rq->uflags & IOU_FLAG_DOUBLE_PLANE;
            switch (rq->op) {
            case MSC_OP_DW_START:
                for (u32 i = 0; i < wg->num_dus && i < 4; i++)
                    if (wg->dus[i] != rq->du && rq->wr_order[i] > wg->dus[i]->sch->ordered_issued)
                        return -EBUSY;
                start_open.insert(rq->du);
                [[fallthrough]];
            case MSC_OP_NONDW_WR:
                m->ordered_issued++;
                m->ordered_dp_issued += dp;
                return 0;
            case MSC_OP_DW_WRITE:
                return start_open.count(rq->du) ? -EBUSY : 0;
            default:
                return 0;
            }
        };
    }
};

TEST_F(Wrq, OrderCountsAndSnapshotsFollowTheSubmittedKinds)
{
    no_worker();
    u64 a0 = a->sch->ordered_submitted, b0 = b->sch->ordered_submitted;
    /* A chain: only the DW-Start counts; it is appended whole, in order. */
    struct msc_req *c[3] = {mk(MSC_OP_DW_START, a), mk(MSC_OP_DW_WRITE, a), mk(MSC_OP_DW_COMMIT, a)};
    for (int i = 0; i < 2; i++)
        msc_req_node(c[i])->next.store(msc_req_node(c[i + 1]));
    submit_wrq(c[0], c[2], 2, 0);
    EXPECT_EQ(a->sch->ordered_submitted, a0 + 1);
    EXPECT_EQ(issued(), (std::vector<struct msc_req *>{c[0], c[1], c[2]}));
    for (auto &call : rec.snapshot())
        EXPECT_EQ(call.q, &a->sch->wrq);

    /* Alone and in order, any kind counts; double-plane ones twice. */
    submit_wrq(mk(MSC_OP_DW_WRITE, a), nullptr, 0, 1);
    submit_wrq_single_rq(mk(MSC_OP_NONDW_WR, b, IOU_FLAG_DOUBLE_PLANE), 1);
    submit_wrq_single_rq(mk(MSC_OP_NONDW_WR, b), 1);
    submit_wrq_single_rq(mk(MSC_OP_NONDW_WR, b), 0);
    EXPECT_EQ(a->sch->ordered_submitted, a0 + 2);
    EXPECT_EQ(b->sch->ordered_submitted, b0 + 2) << "a Non-DW-WR without order is not counted";
    EXPECT_EQ(b->sch->ordered_dp_submitted, 1u);

    /* A's snapshot of B: every write, or only double-plane ones when the
     * card's SRAM slots come in plane groups and the DW-Start is single. */
    struct snap_case {
        u32 grp_shift;
        u16 uflags;
        u64 want;
    };
    const snap_case cases[] = {
        {0, 0, b0 + 2}, {1, IOU_FLAG_DOUBLE_PLANE, b0 + 2}, {1, 0, 1},
    };
    u32 saved = dev->plane_grp_shift;
    for (const snap_case &sc : cases) {
        SCOPED_TRACE(sc.grp_shift * 10 + (sc.uflags != 0));
        dev->plane_grp_shift = sc.grp_shift;
        struct msc_req *s = mk(MSC_OP_DW_START, a, sc.uflags);
        s->wr_order[pos(a)] = 77;
        submit_wrq_single_rq(s, 1);
        EXPECT_EQ(s->wr_order[pos(b)], sc.want);
        EXPECT_EQ(s->wr_order[pos(a)], 77u) << "its own position is left alone";
    }
    dev->plane_grp_shift = saved;
    EXPECT_EQ(a->sch->ordered_submitted, a0 + 5);
    EXPECT_EQ(a->sch->ordered_dp_submitted, 1u);
    EXPECT_EQ(wg->drain_token.load(), 1);
    EXPECT_EQ(wg->drain_cpu, 0xbadc0dedu);
}

/* The head of A that waits for its DW-Start's completion holds back A only;
 * B's writes go out in the same drain. */
TEST_F(Wrq, WaitingHeadStaysWhileTheGroupsOtherDusIssue)
{
    no_worker();
    order_rules();
    struct msc_req *sa = mk(MSC_OP_DW_START, a), *wa = mk(MSC_OP_DW_WRITE, a);
    submit_wrq_single_rq(sa, 1);
    ASSERT_TRUE(wrgrp_drain_trylock(wg));
    submit_wrq(wa, wa, 0, 1);
    struct msc_req *wb[2] = {mk(MSC_OP_DW_WRITE, b), mk(MSC_OP_DW_WRITE, b)};
    for (struct msc_req *r : wb)
        submit_wrq_single_rq(r, 1);
    clear_calls();
    wg->rr_start = pos(a);
    EXPECT_EQ(drain_wrq(wg), -EBUSY);
    auto calls = issued();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], wa) << "tried first, stays";
    EXPECT_EQ(calls[1], wb[0]);
    EXPECT_EQ(calls[2], wb[1]);
    EXPECT_EQ(msc_req_queue_peek(&a->sch->wrq), wa);
    EXPECT_EQ(msc_req_queue_peek(&b->sch->wrq), nullptr);
    EXPECT_EQ(wg->rr_start, pos(a)) << "A issued nothing: it keeps its place";

    /* Its DW-Start completes: the next drain sends it. */
    start_open.erase(a);
    EXPECT_EQ(drain_wrq(wg), 0);
    EXPECT_EQ(issued().back(), wa);
    EXPECT_EQ(msc_req_queue_peek(&a->sch->wrq), nullptr);
    wrgrp_drain_unlock(wg);
}

/* A DW-Start waits until the writes its siblings had been given before it
 * were issued; in a group of one DU there is no one to wait for. */
TEST_F(Wrq, DwStartWaitsForSiblingsEarlierWritesButNotInAOneDuGroup)
{
    no_worker();
    order_rules();
    dev->plane_grp_shift = 0;         /* snapshots of every write, not only double-plane ones */
    ASSERT_TRUE(wrgrp_drain_trylock(wg));
    struct msc_req *nb = mk(MSC_OP_NONDW_WR, b), *sa = mk(MSC_OP_DW_START, a);
    submit_wrq_single_rq(nb, 1);
    submit_wrq_single_rq(sa, 1);
    EXPECT_EQ(sa->wr_order[pos(b)], b->sch->ordered_issued + 1);
    b->sch->wrq.blocked = 1;          /* B waits for credits */
    clear_calls();
    wg->rr_start = pos(a);
    EXPECT_EQ(drain_wrq(wg), -EBUSY);
    EXPECT_EQ(issued(), std::vector<struct msc_req *>{sa});
    EXPECT_EQ(msc_req_queue_peek(&b->sch->wrq), nb) << "a blocked queue is left untouched";

    b->sch->wrq.blocked = 0;
    clear_calls();
    EXPECT_EQ(drain_wrq(wg), 0) << "A before B in the pass: the pass comes back to A once B issued";
    EXPECT_EQ(issued(), (std::vector<struct msc_req *>{sa, nb, sa}));
    EXPECT_EQ(msc_req_queue_peek(&a->sch->wrq), nullptr);
    wrgrp_drain_unlock(wg);

    /* One DU: its snapshot stays as it was and it never waits. */
    wg->num_dus = 1;
    wg->dus[0] = b;
    wg->rr_start = 0;
    a->sch->ordered_submitted += 5;   /* not in the group any more */
    struct msc_req *sb = mk(MSC_OP_DW_START, b);
    submit_wrq_single_rq(mk(MSC_OP_NONDW_WR, b), 1);
    submit_wrq_single_rq(sb, 1);
    for (u64 v : sb->wr_order)
        EXPECT_EQ(v, 0u);
    EXPECT_EQ(issued().back(), sb);
    EXPECT_EQ(msc_req_queue_peek(&b->sch->wrq), nullptr);
}

TEST_F(Wrq, RoundRobinMovesOnlyPastADuThatIssuedAndThenStopped)
{
    no_worker();
    ASSERT_TRUE(wrgrp_drain_trylock(wg));
    EXPECT_EQ(drain_wrq(wg), 0) << "all empty";
    EXPECT_EQ(rec.count(), 0u);

    struct msc_req *a1 = mk(MSC_OP_DW_WRITE, a), *a2 = mk(MSC_OP_DW_WRITE, a);
    struct msc_req *b1 = mk(MSC_OP_DW_WRITE, b);
    for (struct msc_req *r : {a1, a2, b1})
        submit_wrq_single_rq(r, 1);
    struct rr_case {
        const char *what;
        std::set<struct msc_req *> wait;
        std::vector<struct msc_req *> calls;
        int rc;
        u32 rr;                      /* DU position */
    };
    /* a2 waits after a1 issued: A moved the start, and a second pass ran
     * (b1 is tried again, B having neither issued nor emptied). */
    const rr_case cases[] = {
        {"a2 and b1 wait", {a2, b1}, {a1, a2, b1, b1, a2}, -EBUSY, pos(b)},
        {"nothing goes", {a2, b1}, {b1, a2}, -EBUSY, pos(b)},
        {"all go", {}, {b1, a2}, 0, pos(b)},
    };
    wg->rr_start = pos(a);
    for (const rr_case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_calls();
        rec.answer = [&](struct msc_req *rq, struct msc_req_queue *) { return c.wait.count(rq) ? -EBUSY : 0; };
        EXPECT_EQ(drain_wrq(wg), c.rc);
        auto got = issued();
        /* Other DUs of the group have empty queues and make no calls. */
        EXPECT_EQ(got, c.calls);
        EXPECT_EQ(wg->rr_start, c.rr);
    }
    wrgrp_drain_unlock(wg);
}

/* An unordered request on an idle group goes straight to the card, or into
 * the queue when it must wait; with the token taken it is queued and the
 * worker is told. */
TEST_F(Wrq, DirectIssueAndTheTokensLoser)
{
    no_worker();
    struct msc_req *c1 = mk(MSC_OP_DW_COMMIT, a);
    submit_wrq_single_rq(c1, 0);
    auto calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].q, nullptr) << "never queued";

    clear_calls();
    rec.answer = [&](struct msc_req *, struct msc_req_queue *q) { return q ? 0 : -ENOMEM; };
    struct msc_req *c2 = mk(MSC_OP_ALT_SET, a);
    submit_wrq_single_rq(c2, 0);
    calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].q, nullptr);
    EXPECT_EQ(calls[1].q, &a->sch->wrq) << "queued, then drained";
    EXPECT_EQ(msc_req_queue_peek(&a->sch->wrq), nullptr);

    /* A queued request ahead of it: the new one queues behind it. */
    rec.answer = nullptr;
    clear_calls();
    ASSERT_TRUE(wrgrp_drain_trylock(wg));
    struct msc_req *w1 = mk(MSC_OP_DW_WRITE, a), *c3 = mk(MSC_OP_DW_COMMIT, a);
    struct msc_req *n1 = mk(MSC_OP_NONDW_WR, b);
    clear_marks();
    submit_wrq_single_rq(w1, 1);
    submit_wrq_single_rq(c3, 0);
    submit_wrq_single_rq(n1, 0);
    EXPECT_EQ(rec.count(), 0u) << "the loser never drains";
    EXPECT_EQ(wr_pend(), 1);
    EXPECT_EQ(ev(SCH_EV_WRGRP_ISSUE), 1);
    EXPECT_EQ(sch_work_fn(sds, 0), 0) << "token held: nothing drained";
    EXPECT_EQ(wr_pend(), 1);
    EXPECT_EQ(ev(SCH_EV_WRGRP_ISSUE), 1) << "raised again for the next run";
    wrgrp_drain_unlock(wg);
    EXPECT_GE(sch_work_fn(sds, 0), 1);
    EXPECT_EQ(issued(), (std::vector<struct msc_req *>{w1, c3, n1}));
    EXPECT_EQ(wr_pend(), 0);
    EXPECT_EQ(ev(SCH_EV_WRGRP_ISSUE), 0);
}

/* Credits come back to a blocked queue: the worker drains it without a new
 * submission. */
TEST_F(Wrq, UnblockedQueueIsDrainedByTheWorker)
{
    struct msc_req *w = mk(MSC_OP_DW_WRITE, a);
    a->sch->wrq.blocked = 1;
    submit_wrq_single_rq(w, 1);
    ASSERT_TRUE(wait_sch_worker_idle(sds));
    EXPECT_EQ(rec.count(), 0u);
    EXPECT_EQ(msc_req_queue_peek(&a->sch->wrq), w);
    u32 prog = 7;
    ASSERT_TRUE(wrgrp_drain_trylock(wg));
    EXPECT_EQ(drain_mdb_wrq(a, &prog), -EAGAIN);
    EXPECT_EQ(prog, 0u);
    wrgrp_drain_unlock(wg);

    msc_req_queue_unblock(&a->sch->wrq);
    ASSERT_TRUE(wait_for([&] { return rec.count() == 1; }));
    EXPECT_EQ(issued(), std::vector<struct msc_req *>{w});
    EXPECT_TRUE(wait_for([&] { return msc_req_queue_peek(&a->sch->wrq) == nullptr && wr_pend() == 0; }));
}

/* Two threads submit to one group at once: whoever loses the token leaves
 * the pending byte, so nothing stays queued with the token free. */
TEST_F(Wrq, ConcurrentSubmittersLeaveNothingBehind)
{
    constexpr int per = 200;
    std::vector<struct msc_req *> ra, rb;
    for (int i = 0; i < per; i++) {
        ra.push_back(mk(i % 2 ? MSC_OP_DW_WRITE : MSC_OP_ALT_SET, a));
        rb.push_back(mk(MSC_OP_NONDW_WR, b));
    }
    std::thread ta([&] {
        for (struct msc_req *r : ra)
            submit_wrq_single_rq(r, r->op == MSC_OP_DW_WRITE);
    });
    std::thread tb([&] {
        for (struct msc_req *r : rb)
            submit_wrq_single_rq(r, 1);
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(wait_for([&] { return rec.count() == 2 * per; }));
    /* Each DU's requests went out in submission order. */
    std::vector<struct msc_req *> ga, gb;
    for (struct msc_req *r : issued())
        (r->du == a ? ga : gb).push_back(r);
    EXPECT_EQ(ga, ra);
    EXPECT_EQ(gb, rb);
    EXPECT_EQ(b->sch->ordered_submitted, (u64)per);
}

} // namespace

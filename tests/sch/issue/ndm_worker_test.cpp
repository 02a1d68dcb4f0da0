/* The scheduler worker on a model card's scheduler state, with recorders in
 * place of the issue routines: it sleeps without events, helps overloaded
 * completion queues, leaves a locked MSCB pending, drains erase queues
 * unless blocked, and repeats a force issue until the rings are committed. */
#include "ndm_issue_rec.h"
#include "ndm_wkidle.h"

namespace {

using Worker = IssueTest;

TEST_F(Worker, SleepsWithoutEventsAndHelpsWhenTwoCompletionQueuesOverload)
{
    /* One overloaded queue is completion's own business. */
    sds->comp.overloaded_map.store(0x1);
    sch_wake_worker(sds);
    ASSERT_TRUE(wait_sch_worker_idle(sds));
    {
        std::lock_guard<std::mutex> g(rec.mu);
        EXPECT_TRUE(rec.comp_budgets.empty());
    }
    EXPECT_EQ(rec.count(), 0u);

    // Bits 0 and 2 make two overloaded queues, enough for the worker to step in although no event
    // is raised.
    sds->comp.overloaded_map.store(0x5);
    sch_wake_worker(sds);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(rec.mu);
        return !rec.comp_budgets.empty();
    }));
    sds->comp.overloaded_map.store(0);
    // The worker may still be recording, so the lock is held for the loop. How many times it
    // helped depends on timing; only the budget of each call is fixed.
    std::lock_guard<std::mutex> g(rec.mu);
    for (int b : rec.comp_budgets)
        EXPECT_EQ(b, 32);
}

TEST_F(Worker, CompletionHelpEventRunsCompletionWorkWithoutCountingWork)
{
    // sch_work_fn is called on the test's own thread from here on, so its return value and the
    // events it leaves can be checked exactly.
    no_worker();
    sds->ev.b[SCH_EV_COMP_WORK] = 1;
    EXPECT_EQ(sch_work_fn(sds, 0), 0);
    EXPECT_EQ(ev(SCH_EV_COMP_WORK), 0);
    std::lock_guard<std::mutex> g(rec.mu);
    EXPECT_EQ(rec.comp_budgets, std::vector<int>{32});
}

TEST_F(Worker, LockedMscbStaysPendingUntilItsLockIsFree)
{
    no_worker();
    rq_run r(z, 1, MSC_OP_READ);
    // Holding the issue lock keeps the submission from issuing the read itself; it leaves the
    // pending byte for the worker.
    ASSERT_TRUE(mscb_issue_trylock(ic));
    r.submit(0, 1);
    EXPECT_EQ(sch_work_fn(sds, 0), 0);
    EXPECT_EQ(rec.count(), 0u);
    EXPECT_EQ(rd_pend(ic), 1);
    EXPECT_EQ(ev(SCH_EV_MSCB_ISSUE), 1) << "raised again for the next run";
    // With the event raised again the wait condition holds, so a worker would run again rather
    // than sleep on the pending read.
    EXPECT_EQ(sch_wait_cond_fn(sds), 1);
    mscb_issue_unlock(ic);

    EXPECT_EQ(sch_work_fn(sds, 0), 1);
    auto calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rq, &r.rq[0]);
    EXPECT_EQ(calls[0].q, &ic->rdq);
    EXPECT_EQ(rd_pend(ic), 0);
    EXPECT_EQ(sds->ev.w, 0u);
}

TEST_F(Worker, ErasePassDrainsInOrderUnlessTheQueueIsBlocked)
{
    no_worker();
    for (bool blocked : {true, false}) {
        SCOPED_TRACE(blocked);
        rq_run e(z, 2, MSC_OP_ERASE);
        {
            std::lock_guard<std::mutex> g(rec.mu);
            rec.calls.clear();
        }
        ASSERT_TRUE(mscb_issue_trylock(ic));
        e.submit(0, 2);
        mscb_issue_unlock(ic);
        EXPECT_EQ(er_pend(ic), 1);
        ic->erq.blocked = blocked;
        // The pass counts as work even when the blocked queue lets nothing out.
        EXPECT_EQ(sch_work_fn(sds, 0), 1);
        EXPECT_EQ(er_pend(ic), 0) << "cleared either way";
        auto calls = rec.snapshot();
        ASSERT_EQ(calls.size(), blocked ? 0u : 2u);
        for (size_t i = 0; i < calls.size(); i++)
            EXPECT_EQ(calls[i].rq, &e.rq[i]);
        ic->erq.blocked = 0;
        // The blocked round leaves both erases queued. They belong to e, which ends with this
        // iteration, so the queue must be emptied first.
        while (msc_req_queue_pop(&ic->erq))
            ;
    }
}

// One ring answering "uncommitted" repeats the pass over all controllers, not just that one: with
// left_once 1 the first call returns 1 and later ones 0, giving 2 passes and 2 * num_ctrls calls.
TEST_F(Worker, ForceIssueRepeatsWhileARingKeepsUncommittedOps)
{
    no_worker();
    ASSERT_GE(sds->num_ctrls, 1u);
    struct force_case {
        const char *what;
        int left_once;              /* calls answering "uncommitted ops remain" */
        int passes;
    };
    const force_case cases[] = {
        {"all committed", 0, 1},
        {"one ring still behind", 1, 2},
    };
    for (const force_case &c : cases) {
        SCOPED_TRACE(c.what);
        rec.forces = 0;
        int left = c.left_once;
        rec.force = [&left](struct nand_fc *) { return left-- > 0 ? 1 : 0; };
        sds->ev.b[SCH_EV_FORCE_ISSUE] = 1;
        EXPECT_EQ(sch_work_fn(sds, 0), c.passes);
        EXPECT_EQ(rec.forces.load(), c.passes * (int)sds->num_ctrls);
        EXPECT_EQ(ev(SCH_EV_FORCE_ISSUE), 0);
    }
    // The recorder's function refers to left, a local of the finished loop, so it must not stay
    // installed.
    rec.force = nullptr;
}

} // namespace

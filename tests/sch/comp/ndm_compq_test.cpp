/* Completion queues: the hand-off and its backlog map, the drain with its
 * lock, hooks and callbacks, the early/final handshake across two threads,
 * the end of a zio, the FTL's drain entry and the scheduler worker's help. */
#include "ndm_issue_fixture.h"

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kplat/host.h"
#include "sch/comp/comp.h"
#include "sch/comp/comp_int.h"
#include "ndm/early_io.h"
#include "ndm/ndm_lifecycle.h"
#include "ndm/sch_issue.h"
#include "sch/core/sch_stats.h"
#include "ndm/sch_tables.h"

namespace {

/* The hook returns the end code the test put in the request. */
int scripted_hook(struct msc_req *rq) { return rq->attempts; }

// Atomics because the callbacks can run on threads the test starts, while the test thread reads
// the fields.
struct cb_rec {
    std::atomic<int> ends{0}, early{0}, status{0};
    std::atomic<u64> early_cnt_in_end{0};
    std::atomic<std::thread::id> end_thread{};
};
// The callbacks get nothing but the nio, so they reach the record and the zone through these;
// ready() sets both for each test.
cb_rec *g_rec;
struct ndm_zone *g_zone;

// Samples early_completed while still inside end_io, so a test can tell whether the drain counted
// the io before or after the callback. ends goes up last: whoever sees the new count also finds
// the status and thread of that call.
void rec_end(struct nio *, int status)
{
    g_rec->early_cnt_in_end = mp_ctr_get_val(&g_zone->early_completed);
    g_rec->status = status;
    g_rec->end_thread = std::this_thread::get_id();
    g_rec->ends++;
}
void rec_early(struct nio *) { g_rec->early++; }

// Fixture whose tests drive the queues with their own calls: the scheduler worker is held and the
// completion worker stopped before anything is handed off. Reads run scripted_hook in place of
// their real drain hook.
class CompQ : public NdmIssueTest {
protected:
    void ready() override
    {
        hold_worker();
        stop_comp_worker();
        cs = &sds->comp;
        node = cs->nodes[0];
        // op_static_info is global and outlives the fixture, so TearDown must put this pointer
        // back or later tests would run the scripted hook.
        saved_hook = op_static_info[MSC_OP_READ].dcq;
        op_static_info[MSC_OP_READ].dcq = scripted_hook;
        g_rec = &rec;
        g_zone = z;
    }
    void TearDown() override
    {
        op_static_info[MSC_OP_READ].dcq = saved_hook;
        cs->overloaded_map.store(0);
        NdmIssueTest::TearDown();
    }

    /* A read of a zio of its own on queue q whose hook returns code. */
    struct msc_req *rq_on(u32 q, int code, struct zio *zz = nullptr)
    {
        // q counts only when a zio is made here. A request that shares a zio goes to the queue
        // that zio already names, whatever q the caller passes.
        if (!zz) {
            struct nio *io = early_io(NIO_OP_READ);
            if (!io)
                return nullptr;
            zz = nio_to_zio(io);
            zz->comp_node = 0;
            zz->comp_q = (u8)q;
            zz->nio.op = NIO_OP_READ;
            zz->nio.cnt = 1;
            zz->nio.end_io = rec_end;
            zz->nio.early_end_io = rec_early;
        }
        struct msc_req *rq = own_rq();
        rq->op = rq->stat_kind = MSC_OP_READ;
        rq->mscb = ms;
        rq->du = du;
        rq->zone = z;
        rq->zio = zz;
        rq->len = 4096;
        // The narrowing to u8 means only codes from 0 to 255 reach the hook unchanged.
        rq->attempts = (u8)code;
        return rq;
    }

    u8 pend(u32 q) { return ((u8 *)node->pending)[q]; }
    // Handed off minus drained, counting only requests that expect a response; the queue itself
    // can hold more than this.
    u64 backlog(u32 q) { return node->queues[q].enq.load() - node->queues[q].deq.load(); }
    // The map is indexed by the queue's entry in gidx, not by its number within the node.
    u64 bit(u32 q) { return 1ull << cs->gidx[q]; }

    struct comp_state *cs = nullptr;
    struct comp_node *node = nullptr;
    int (*saved_hook)(struct msc_req *) = nullptr;
    cb_rec rec;
};

// Each case hands one request to queue 3 and drains twice. The first drain runs under the case's
// budget and lock; the second, with both allowing it, finds the request only if the first one left
// it. A refused drain must keep the pending byte set, or nothing would point to the request still
// queued.
TEST_F(CompQ, DrainTakesWhatItsBudgetAndLockAllow)
{
    struct {
        const char *what;
        int code, budget;
        bool locked;
        u32 taken;
        int ends;
        bool pending_after;
    } const cases[] = {
        {"budget 0", SCH_ENDIO_DONE, 0, false, 0, 0, true},
        {"lock held elsewhere", SCH_ENDIO_DONE, 8, true, 0, 0, true},
        {"hook result 0", SCH_ENDIO_NONE, 8, false, 1, 0, false},
        {"done", SCH_ENDIO_DONE, 8, false, 1, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rec.ends = rec.early = 0;
        struct msc_req *rq = rq_on(3, c.code);
        ASSERT_NE(rq, nullptr);
        struct comp_queue *cq = &node->queues[3];
        struct sch_du_xstats *x = sch_du_xstats_of(sds, md->dev_idx);
        u64 completed = x ? x->complete[MSC_OP_READ].load() : 0;
        u64 deq = cq->deq.load();
        comp_handoff(rq);
        EXPECT_EQ(pend(3), 1);
        // The lock reads 1 when free and 0 when held, so storing 0 plays another holder.
        if (c.locked)
            cq->lock.store(0);

        EXPECT_EQ(drain_one_compq(node, 3, c.budget), c.taken);

        EXPECT_EQ(cq->deq.load(), deq + c.taken);
        if (x) {
            EXPECT_EQ(x->complete[MSC_OP_READ].load(), completed + c.taken);
        }
        EXPECT_EQ(rec.ends.load(), c.ends);
        EXPECT_EQ(rec.early.load(), 0);
        EXPECT_EQ(pend(3), c.pending_after ? 1 : 0);
        // Frees the lock in the held case; in the others it is free already. The next drain then
        // takes 1 where the first took 0, and 0 where the first took 1.
        cq->lock.store(1);
        EXPECT_EQ(drain_one_compq(node, 3, 8), c.taken ? 0u : 1u);
        EXPECT_EQ(cq->lock.load(), 1u);
        EXPECT_EQ(cq->lock_cpu, 0xbadc0dedu);
    }
}

/* The FTL's drain may take a request the moment it is linked, end it, and
 * its owner free the memory and hand it to a request of another kind: the
 * hand-off's counts still come out right. */
TEST_F(CompQ, HandoffReadsNothingOfTheRequestOnceLinked)
{
    // Static because the hook below captures nothing and can reach only statics and globals.
    static std::unique_ptr<msc_req> owned;
    static u32 drained;
    drained = 0;
    // Runs inside comp_handoff, after the link and before it returns. The join makes sure the
    // request is fully drained and ended before its bytes are overwritten, so the order is fixed
    // and not left to a race.
    comp_handoff_pushed_hook = [](struct comp_node *n, u32 q) {
        std::thread([n, q] { drained += drain_one_compq(n, q, 8); }).join();
        memset((void *)owned.get(), 0xFF, sizeof(*owned));   /* reused */
    };
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        struct msc_req *taken = rq_on(6, SCH_ENDIO_DONE);
        ASSERT_NE(taken, nullptr);
        // rq_on has just put the request last in rqs. Taking it out keeps the fixture from holding
        // an overwritten request; on the second pass this assignment also frees the first one.
        owned = std::move(rqs.back());
        rqs.pop_back();
        u64 enq = node->queues[6].enq.load();
        comp_handoff(taken);
        EXPECT_EQ(drained, (u32)i + 1);
        EXPECT_EQ(rec.ends.load(), i + 1);
        // After the memset every flag reads as set, MSC_REQ_SI_FLAG_NO_RESP included, so a
        // hand-off that looked at the request's flags now would take it for one without a response
        // and not count it.
        EXPECT_EQ(node->queues[6].enq.load(), enq + 1);
        EXPECT_EQ(backlog(6), 0u);
    }
    // The hook pointer is global; left set, it would fire on hand-offs of later tests.
    comp_handoff_pushed_hook = nullptr;
    EXPECT_EQ(cs->overloaded_map.load() & bit(6), 0u);
}

// The backlog goes 3, 4 (bit set), 3 after one drain, 4 again, then 2 after the scheduler's drain
// of two (bit clear).
TEST_F(CompQ, BacklogOfFourSetsTheMapBitAndDrainsClearIt)
{
    /* Result 0 keeps the zio open, so one zio can carry all of them. */
    struct msc_req *first = rq_on(5, SCH_ENDIO_NONE);
    ASSERT_NE(first, nullptr);
    comp_handoff(first);
    for (int i = 0; i < 2; i++)
        comp_handoff(rq_on(5, SCH_ENDIO_NONE, first->zio));
    EXPECT_EQ(backlog(5), 3u);
    EXPECT_EQ(cs->overloaded_map.load() & bit(5), 0u);
    comp_handoff(rq_on(5, SCH_ENDIO_NONE, first->zio));
    EXPECT_EQ(backlog(5), 4u);
    EXPECT_NE(cs->overloaded_map.load() & bit(5), 0u);

    /* A request without a response changes neither side of the count. */
    struct msc_req *noresp = rq_on(5, SCH_ENDIO_NONE, first->zio);
    noresp->rflags |= MSC_REQ_SI_FLAG_NO_RESP;
    comp_handoff(noresp);
    EXPECT_EQ(backlog(5), 4u);

    /* One drained: the next hand-off sees 4 again (3 + itself) ... */
    EXPECT_EQ(drain_one_compq(node, 5, 1), 1u);
    comp_handoff(rq_on(5, SCH_ENDIO_NONE, first->zio));
    EXPECT_NE(cs->overloaded_map.load() & bit(5), 0u);
    /* ... and the scheduler's drain clears the bit once below 4. */
    EXPECT_EQ(do_sch_comp_work(cs, 2), 2);
    EXPECT_EQ(backlog(5), 2u);
    EXPECT_EQ(cs->overloaded_map.load() & bit(5), 0u);
    // Two counted requests are still queued, but the scheduler's drain goes by the map and not by
    // the backlog.
    EXPECT_EQ(do_sch_comp_work(cs, 32), 0) << "no bit, no drain";
    // Three come out of a backlog of 2: the request without a response is taken and returned in
    // the total, yet moves neither counter.
    EXPECT_EQ(drain_one_compq(node, 5, 32), 3u);
    EXPECT_EQ(backlog(5), 0u);
}

// The rule of two sits in the wait condition alone. do_sch_comp_work, called directly, drains a
// single overloaded queue as well: 4 requests for one queue, 8 for two.
TEST_F(CompQ, SchedulerWorkerHelpsOnlyWithTwoOverloadedQueues)
{
    for (u32 nq : {1u, 2u}) {
        SCOPED_TRACE(nq);
        clear_marks();
        for (u32 q = 0; q < nq; q++) {
            struct msc_req *r0 = rq_on(8 + q, SCH_ENDIO_NONE);
            ASSERT_NE(r0, nullptr);
            comp_handoff(r0);
            for (int i = 0; i < 3; i++)
                comp_handoff(rq_on(8 + q, SCH_ENDIO_NONE, r0->zio));
        }
        EXPECT_EQ(sch_wait_cond_fn(sds), nq > 1 ? 1 : 0);
        EXPECT_EQ(do_sch_comp_work(cs, 32), (int)(4 * nq));
        EXPECT_EQ(cs->overloaded_map.load(), 0u);
        EXPECT_EQ(sch_wait_cond_fn(sds), 0);
    }
}

/* The final response drained on a second thread while the first is in the
 * early callback, or after it returned: the done callback runs once, on
 * whichever thread comes last, never before the early callback returned. */
std::mutex g_mu;
std::condition_variable g_cv;
// Guarded by g_mu; the test resets them between passes while no other thread runs.
bool g_in_early, g_release_early, g_early_returned;
std::atomic<bool> g_done_before_early;

// Waiting on the condition variable lets go of g_mu, so the test thread can go on while this
// callback is held open. g_early_returned is set as its last act, which stands for the return.
void blocking_early(struct nio *)
{
    std::unique_lock<std::mutex> l(g_mu);
    g_in_early = true;
    g_cv.notify_all();
    g_cv.wait(l, [] { return g_release_early; });
    g_early_returned = true;
}
void checking_end(struct nio *n, int status)
{
    {
        std::lock_guard<std::mutex> l(g_mu);
        if (!g_early_returned)
            g_done_before_early = true;
    }
    rec_end(n, status);
}

// With the final response drained during the early callback, the zio goes from EARLY_RUNNING to
// FINAL_WAITING and thread a runs the done callback once the early one returns. Otherwise it
// reaches EARLY_RETURNED, and thread b, draining the final response later, runs it.
TEST_F(CompQ, EarlyAndDoneCallbacksOnTwoThreads)
{
    for (bool final_while_early : {true, false}) {
        SCOPED_TRACE(final_while_early);
        rec.ends = 0;
        g_in_early = g_release_early = g_early_returned = false;
        g_done_before_early = false;
        struct msc_req *e = rq_on(2, SCH_ENDIO_EARLY);
        ASSERT_NE(e, nullptr);
        struct zio *zz = e->zio;
        zz->nio.early_end_io = blocking_early;
        zz->nio.end_io = checking_end;
        zz->comp_state = ZIO_HS_NONE;
        struct msc_req *f = rq_on(2, SCH_ENDIO_DONE_AFTER_EARLY, zz);
        comp_handoff(e);

        // The budget of 1 keeps this thread from also taking the final request, which joins the
        // same queue while it is blocked.
        std::thread a([&] { drain_one_compq(node, 2, 1); });
        {
            std::unique_lock<std::mutex> l(g_mu);
            g_cv.wait(l, [] { return g_in_early; });
        }
        EXPECT_EQ(zz->comp_state, (u32)ZIO_HS_EARLY_RUNNING);
        comp_handoff(f);
        if (final_while_early) {
            // Taking 1 also shows that the queue's lock is not held across the early callback; a
            // held lock would give 0.
            std::thread b([&] { EXPECT_EQ(drain_one_compq(node, 2, 1), 1u); });
            b.join();
            EXPECT_EQ(zz->comp_state, (u32)ZIO_HS_FINAL_WAITING);
            EXPECT_EQ(rec.ends.load(), 0);
        }
        {
            std::lock_guard<std::mutex> l(g_mu);
            g_release_early = true;
        }
        g_cv.notify_all();
        // The id must be read before the join: a joined std::thread reports the empty id.
        std::thread::id aid = a.get_id(), bid;
        a.join();
        if (!final_while_early) {
            EXPECT_EQ(zz->comp_state, (u32)ZIO_HS_EARLY_RETURNED);
            EXPECT_EQ(rec.ends.load(), 0);
            std::thread b([&] { EXPECT_EQ(drain_one_compq(node, 2, 1), 1u); });
            bid = b.get_id();
            b.join();
        }
        EXPECT_EQ(rec.ends.load(), 1);
        EXPECT_FALSE(g_done_before_early.load());
        EXPECT_EQ(rec.end_thread.load(), final_while_early ? aid : bid);
    }
}

// A stored -5 reaches end_io as -5 with mask 0 and as 0 with mask 0x1.
TEST_F(CompQ, FinishingAZio)
{
    struct {
        const char *what;
        u32 ign_mask;
        int stored, want;
    } const cases[] = {
        {"error kept", 0, -5, -5},
        {"read errors ignored", 0x1, -5, 0},
        {"success", 0, 0, 0},
    };
    u32 saved_mask = dev->ignore_err_mask;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rec.ends = 0;
        dev->ignore_err_mask = c.ign_mask;
        struct msc_req *rq = rq_on(1, SCH_ENDIO_DONE);
        ASSERT_NE(rq, nullptr);
        struct zio *zz = rq->zio;
        zz->sync_status = c.stored;
        // Set by hand so that the check after the drain can see it cleared.
        zz->in_use = 1;
        u64 early_done = mp_ctr_get_val(&z->early_completed);
        u64 called = mp_ctr_grp_get_val(&dev->usage_ctrs, NDM_USAGE_IO_CALLEDBACK);
        comp_handoff(rq);
        EXPECT_EQ(sch_dfc_fn(z, 1), 1);
        EXPECT_EQ(rec.ends.load(), 1);
        EXPECT_EQ(rec.status.load(), c.want);
        EXPECT_EQ(rec.end_thread.load(), std::this_thread::get_id());
        /* An early io counts as completed only once end_io returned. */
        EXPECT_EQ(rec.early_cnt_in_end.load(), early_done);
        EXPECT_EQ(mp_ctr_get_val(&z->early_completed), early_done + 1);
        EXPECT_EQ(zz->in_use, 0u);
        EXPECT_EQ(mp_ctr_grp_get_val(&dev->usage_ctrs, NDM_USAGE_IO_CALLEDBACK), called + 1);
    }
    dev->ignore_err_mask = saved_mask;
}

TEST_F(CompQ, FtlDrainBudgetMopUpOrderAndDeferredWake)
{
    /* 4 x n of the first node. */
    struct msc_req *r0 = rq_on(4, SCH_ENDIO_NONE);
    ASSERT_NE(r0, nullptr);
    comp_handoff(r0);
    for (int i = 0; i < 5; i++)
        comp_handoff(rq_on(4, SCH_ENDIO_NONE, r0->zio));
    // Six are queued: n = 1 takes 4, n = 0 takes none, and the next n = 1 takes the last 2.
    EXPECT_EQ(sch_dfc_fn(z, 1), 4);
    EXPECT_EQ(sch_dfc_fn(z, 0), 0);
    EXPECT_EQ(sch_dfc_fn(z, 1), 2);

    /* After the start queue first, then from 0 up to the start queue. */
    for (u32 q : {2u, 7u, 12u})
        comp_handoff(rq_on(q, SCH_ENDIO_NONE));
    // Starting at 7 with a budget of 2, the order is 12, then 2, then 7 itself, so 7 is the one
    // left for the next call.
    EXPECT_EQ(do_mopup_comp_work_on_node(node, 2, 7), 2u);
    EXPECT_EQ(pend(7), 1);
    EXPECT_EQ(pend(12), 0);
    EXPECT_EQ(pend(2), 0);
    EXPECT_EQ(do_mopup_comp_work_on_node(node, 2, 7), 1u);

    /* The last thread out raises the force issue that was deferred. */
    for (u32 others : {1u, 0u}) {
        SCOPED_TRACE(others);
        clear_marks();
        // A count of 1 stands for another thread still inside: the event stays down and the force
        // issue stays pending. With 0, the drain is the last one out, raises the event and clears
        // the pending mark.
        sds->submitters.store(others);
        sds->force_issue_pending.store(1);
        sch_dfc_fn(z, 1);
        EXPECT_EQ(sds->ev.b[SCH_EV_FORCE_ISSUE], others ? 0 : 1);
        EXPECT_EQ(sds->force_issue_pending.load(), others ? 1u : 0u);
        sds->submitters.store(0);
    }
    sds->force_issue_pending.store(0);
}

TEST_F(CompQ, QueueCleanupWithARequestLeftFreezes)
{
    auto q = std::make_unique<msc_req_queue>();
    ASSERT_EQ(msc_req_queue_init(q.get(), MSCQ_OWNER_MSCB_RD, ic, (int *)&dev->pool_frozen, dev->ctrl), 0);
    struct msc_req *rq = rq_on(0, SCH_ENDIO_NONE);
    msc_req_queue_push(q.get(), rq);
    plat_dmesg_clear();
    msc_req_queue *qp = q.release();    /* the parked thread keeps it */
    // Detached, since the cleanup freezes and does not return; a join would hang the test.
    std::thread([qp] { msc_req_queue_cleanup(qp); }).detach();
    /* The flag is set before the line is logged. */
    ASSERT_TRUE(plat_dmesg_wait("mpscq is not empty", 5000));
    EXPECT_NE(dev->pool_frozen, 0u);
    // Clears the freeze this test caused, so that teardown does not meet a frozen pool.
    __atomic_store_n(&dev->pool_frozen, 0u, __ATOMIC_RELEASE);
}

}  // namespace

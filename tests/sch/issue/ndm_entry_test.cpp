/* The scheduler entry on a model card's scheduler state, with recorders in
 * place of the issue routines: routing of reads and erases, queueing while
 * an MSCB's issue lock is held, the read-queue drain's order, read QoS and
 * deadline, erase order, the erase unblock, skipped requests, the last
 * submitter's hand-offs, polled mode and the freezes. */
#include "ndm_issue_rec.h"
#include "ndm_wkidle.h"

#include <string>

#include "kplat/host.h"
#include "kplat/time.h"
#include "ndm/sch_tables.h"

namespace {

using Entry = IssueTest;

// Goes in through ndm_submit_io with a hand-built zio, where the other tests hand over ready
// requests through rq_run. One 512-byte read has to come out as a single msc_req, issued with a
// null queue, which is how the recorder shows a direct issue.
TEST_F(Entry, SubmissionReachesTheInstalledEntry)
{
    EXPECT_EQ(sch_entry.sch_submit_zio, sch_submit_zio);
    EXPECT_NE(sch_entry.poll_on_respq, nullptr);

    /* A read request through submission: split, then issued directly. */
    struct iopool pool {};
    pool.store = MSC_STORE_INLINE;
    auto z0 = std::make_unique<struct zio>();
    auto rqs = std::make_unique<struct msc_req[]>(4);
    struct iounit iou {};
    struct iodesc iod {};
    static char buf[512];
    z0->zone = z;
    z0->pool = &pool;
    // The split builds its requests in this array, so the issued request can be compared with
    // &rqs[0] below. The array has to hold at least max_msc_reqs entries, four here.
    z0->msc_storage.a.arr = rqs.get();
    z0->msc_storage.a.cnt = sizeof(struct msc_req);
    z0->max_iounits = z0->max_iodescs = 1;
    z0->max_msc_reqs = 4;
    z0->sync_io_waitq_idx = NDM_SYNC_WAITQS;
    z0->nio.op = NIO_OP_READ;
    z0->nio.iou = &iou;
    z0->nio.iodesc = &iod;
    z0->nio.wlc_type = -1;
    z0->nio.cnt = 1;
    z0->nio.end_io = [](struct nio *, int) {};
    iou.len = 512;
    iou.iodesc = &iod;
    iod.addr = (u64)(uintptr_t)buf;
    iod.len = 512;
    INIT_LIST_HEAD(&z0->poll_link);
    ASSERT_EQ(ndm_submit_io(&z0->nio, 0), 0);

    auto calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, 'r');
    EXPECT_EQ(calls[0].q, nullptr);
    EXPECT_EQ(calls[0].borrow, 0u);
    struct msc_req *rq = calls[0].rq;
    EXPECT_EQ(rq, &rqs[0]);
    EXPECT_EQ(z0->msc_submitted, 1u);
    EXPECT_EQ(z0->last_part, 1u);
    EXPECT_EQ(rec.submitter_comp, 1) << "the last part does completion work";
    EXPECT_EQ(sds->submitters.load(), 0u);
    // The counters form one flat array with SDS_DU_OP_STATS entries per MSCB, so the MSCB's
    // dev_idx picks the block and the op the entry inside it.
    u64 idx = (u64)rq->du->sch->dev_idx * SDS_DU_OP_STATS + MSC_OP_READ;
    EXPECT_EQ(sds->du_op_stats[idx].count, 1u) << "the DU's submit counter";
}

// The test thread holds the issue lock, so the three submissions can only queue their reads and
// mark the MSCB pending. The worker left running has to issue them after the unlock, without a
// further submission to trigger it.
TEST_F(Entry, ReadsQueuedWhileTheLockIsHeldGoOutOldestFirstByTheWorker)
{
    rq_run plain(z, 2, MSC_OP_READ);
    rq_run user(z, 1, MSC_OP_READ, NIO_FLAG_USER_IO);
    ASSERT_TRUE(mscb_issue_trylock(ic));
    plain.submit(0, 1);
    user.submit(0, 1);
    plain.submit(1, 1, 0, 1);
    EXPECT_EQ(rec.count(), 0u);
    EXPECT_EQ(rd_pend(ic), 1);
    // rd_seq runs across both read queues. The drain merges them by it: plain 0, user 0, plain 1,
    // although plain 0 and plain 1 sit next to each other in rdq.
    EXPECT_LT(plain.rq[0].rd_seq, user.rq[0].rd_seq);
    EXPECT_LT(user.rq[0].rd_seq, plain.rq[1].rd_seq);
    EXPECT_EQ(msc_req_queue_peek(&ic->rdq), &plain.rq[0]);
    EXPECT_EQ(msc_req_queue_peek(&ic->hp_rdq), &user.rq[0]);
    /* The worker finds the lock taken: the MSCB stays pending. It retries
     * while the lock is held and never goes idle, so a pause it is. */
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rd_pend(ic), 1);
    EXPECT_EQ(rec.count(), 0u);
    mscb_issue_unlock(ic);

    ASSERT_TRUE(wait_for([&] { return rec.count() == 3; }));
    // Waiting for three calls alone would miss a read issued twice, as the snapshot could come
    // before the fourth call. Once the worker is idle the count is final.
    ASSERT_TRUE(wait_sch_worker_idle(sds));
    auto calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 3u) << "issued once each";
    EXPECT_EQ(calls[0].rq, &plain.rq[0]);
    EXPECT_EQ(calls[0].q, &ic->rdq);
    EXPECT_EQ(calls[1].rq, &user.rq[0]);
    EXPECT_EQ(calls[1].q, &ic->hp_rdq);
    EXPECT_EQ(calls[2].rq, &plain.rq[1]);
    EXPECT_EQ(rd_pend(ic), 0);
    EXPECT_EQ(msc_req_queue_peek(&ic->rdq), nullptr);
    // What a released issue lock looks like: the lock word is back at 1 and issue_cpu holds its
    // no-owner pattern. A drain that returned without unlocking would fail here.
    EXPECT_EQ(ic->issue_lock.load(), 1u);
    EXPECT_EQ(ic->issue_cpu, 0xbadc0dedu);
}

// The plain head is refused with -EBUSY in both cases. With QoS on, the drain goes on to the two
// user reads and returns 0; with QoS off it stops at the head and returns -EBUSY. The refused read
// stays at the head of rdq either way.
TEST_F(Entry, ReadQosLetsTheUserQueuePassAStalledHead)
{
    no_worker();
    struct qos_case {
        int qos;
        // Holds attempts, not successes: the recorder also notes an issue it answers with an
        // error, so the refused p is listed although it stays queued.
        std::vector<char> issued;   /* p plain head, u user reads */
        int rc;
    };
    const qos_case cases[] = {
        {1, {'p', 'u', 'u'}, 0},
        {0, {'p'}, -EBUSY},
    };
    int saved = enable_rd_qos;
    for (const qos_case &c : cases) {
        SCOPED_TRACE(c.qos);
        enable_rd_qos = c.qos;
        rq_run plain(z, 1, MSC_OP_READ);
        rq_run user(z, 2, MSC_OP_READ, NIO_FLAG_USER_IO);
        {
            std::lock_guard<std::mutex> g(rec.mu);
            rec.calls.clear();
        }
        rec.answer = [&](struct msc_req *rq, struct msc_req_queue *) { return rq == &plain.rq[0] ? -EBUSY : 0; };
        ASSERT_TRUE(mscb_issue_trylock(ic));
        plain.submit(0, 1);
        user.submit(0, 2);
        struct rdq_drain_res res;
        drain_rdq(ic, &res);
        mscb_issue_unlock(ic);
        auto calls = rec.snapshot();
        ASSERT_EQ(calls.size(), c.issued.size());
        for (size_t i = 0; i < calls.size(); i++) {
            EXPECT_EQ(calls[i].rq->zio == &plain.z ? 'p' : 'u', c.issued[i]) << i;
            /* Reads behind a stalled head may borrow mtags. */
            EXPECT_EQ(calls[i].borrow, i ? 1u : 0u) << i;
        }
        EXPECT_EQ(res.rc, c.rc);
        EXPECT_EQ(res.rdq_head, 1);
        EXPECT_EQ(res.deadline, 0);
        EXPECT_EQ(msc_req_queue_peek(&ic->rdq), &plain.rq[0]);
        // Empties both queues, as the || moves on to hp_rdq once rdq has nothing left. The queued
        // requests belong to this case's plain and user, which go out of scope here, so a leftover
        // would leave the queue pointing at dead memory.
        while (msc_req_queue_pop(&ic->rdq) || msc_req_queue_pop(&ic->hp_rdq))
            ;
    }
    enable_rd_qos = saved;
    rec.answer = nullptr;
}

/* Each issue takes 100 us of card time: a drain issues two, then yields. */
TEST_F(Entry, DrainYieldsOnItsDeadlineAndTheWorkerFinishes)
{
    no_worker();
    rec.on_issue = [] { udelay(100); };
    rq_run r(z, 6, MSC_OP_READ);
    ASSERT_TRUE(mscb_issue_trylock(ic));
    r.submit(0, 5);
    mscb_issue_unlock(ic);
    // Queueing five reads under the lock left its own marks. With the event word and the pending
    // byte cleared, the marks checked after the next submit can only come from the drain's yield.
    sds->ev.w = 0;
    *sch_pend_byte(sds->mscb_rd_pend, ic->dev_idx) = 0;
    u64 yields = sds->rdq_yields.load();

    // The sixth read is submitted with the lock free, so its submitter drains first. Two issues
    // use 200 us and the drain yields with reads 2 to 4 still queued; the new read must join
    // behind them instead of going out directly.
    r.submit(5, 1, 0, 1);
    EXPECT_EQ(rec.count(), 2u);
    EXPECT_EQ(sds->rdq_yields.load(), yields + 1);
    EXPECT_EQ(rd_pend(ic), 1);
    EXPECT_EQ(ev(SCH_EV_MSCB_ISSUE), 1);

    /* Two more, a yield, then the last two in the next pass. */
    u64 worker_yields = sds->sch_yields_after_rdq;
    EXPECT_EQ(sch_work_fn(sds, 0), 2);
    auto calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 6u);
    for (u32 i = 0; i < 6; i++)
        EXPECT_EQ(calls[i].rq, &r.rq[i]) << "queue order, the new read last";
    EXPECT_EQ(sds->sch_yields_after_rdq, worker_yields + 1);
    EXPECT_EQ(rd_pend(ic), 0);
    EXPECT_EQ(ev(SCH_EV_MSCB_ISSUE), 0);
}

// A new read may skip its queue only if the drain left nothing it would overtake. A failed plain
// head holds back a plain read, and a blocked user queue sends it through rdq, but a user read may
// pass a stalled plain head when QoS is on, since its own queue is empty.
TEST_F(Entry, NewReadGoesDirectOnlyWhenTheDrainLeftNothingAheadOfIt)
{
    no_worker();
    struct case_t {
        const char *what;
        int qos;
        bool old_user;              /* the old read's queue */
        bool block_user;
        bool fresh_user;
        char fresh;                 /* d issued directly, q issued from its queue, l left behind the old one */
    };
    const case_t cases[] = {
        {"failed issue, qos off", 0, false, false, false, 'l'},
        {"blocked user queue", 0, true, true, false, 'q'},
        {"user queue emptied past a stalled head", 1, false, false, true, 'd'},
    };
    int saved = enable_rd_qos;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        enable_rd_qos = c.qos;
        rq_run old(z, 1, MSC_OP_READ, c.old_user ? NIO_FLAG_USER_IO : 0);
        rq_run fresh(z, 1, MSC_OP_READ, c.fresh_user ? NIO_FLAG_USER_IO : 0);
        {
            std::lock_guard<std::mutex> g(rec.mu);
            rec.calls.clear();
        }
        rec.answer = [&](struct msc_req *rq, struct msc_req_queue *) { return rq == &old.rq[0] ? -EBUSY : 0; };
        ASSERT_TRUE(mscb_issue_trylock(ic));
        old.submit(0, 1);
        mscb_issue_unlock(ic);
        // Set after the old read is queued and cleared straight after the submit, so the block
        // covers just the fresh read's submission and does not carry over into the next case.
        ic->hp_rdq.blocked = c.block_user;
        fresh.submit(0, 1);
        ic->hp_rdq.blocked = 0;
        // Starts as l because a read left on its queue produces no recorded call; only a call for
        // the fresh read changes it, to q with a queue and to d without one.
        char got = 'l';
        for (auto &k : rec.snapshot())
            if (k.rq == &fresh.rq[0]) {
                got = k.q ? 'q' : 'd';
                if (!k.q) {
                    EXPECT_EQ(k.borrow, c.fresh_user ? 1u : 0u);
                }
            }
        EXPECT_EQ(got, c.fresh);
        struct msc_req_queue *oq = c.old_user ? &ic->hp_rdq : &ic->rdq;
        // Popping checks both content and order: the refused old read is still first in its queue,
        // the fresh one follows only in the l case, and then both queues must be empty, so no read
        // was lost or queued twice.
        EXPECT_EQ(msc_req_queue_pop(oq), &old.rq[0]);
        if (c.fresh == 'l') {
            EXPECT_EQ(msc_req_queue_pop(&ic->rdq), &fresh.rq[0]);
        }
        EXPECT_EQ(msc_req_queue_pop(&ic->rdq), nullptr);
        EXPECT_EQ(msc_req_queue_pop(&ic->hp_rdq), nullptr);
    }
    enable_rd_qos = saved;
    rec.answer = nullptr;
}

// The first erase is queued under the lock, then the second is submitted with the lock free. The
// second goes out directly only after the first was issued; if the first is refused or the queue
// is blocked, it lines up behind it. The refused head is tried twice within that one submit, hence
// {0, 0}.
TEST_F(Entry, ErasesKeepTheirOrderBehindQueuedErases)
{
    no_worker();
    struct er_case {
        const char *what;
        bool head_fails;
        bool blocked;
        std::vector<int> issued;    /* request index; 1 is the new one, issued directly */
        std::vector<int> left;      /* queue afterwards */
    };
    const er_case cases[] = {
        {"queued first", false, false, {0, 1}, {}},
        {"head waits: new at the tail", true, false, {0, 0}, {0, 1}},
        {"blocked: no issue", false, true, {}, {0, 1}},
    };
    for (const er_case &c : cases) {
        SCOPED_TRACE(c.what);
        rq_run e(z, 2, MSC_OP_ERASE);
        {
            std::lock_guard<std::mutex> g(rec.mu);
            rec.calls.clear();
        }
        rec.answer = [&](struct msc_req *rq, struct msc_req_queue *) {
            return c.head_fails && rq == &e.rq[0] ? -EBUSY : 0;
        };
        ASSERT_TRUE(mscb_issue_trylock(ic));
        e.submit(0, 1);
        EXPECT_EQ(er_pend(ic), 1);
        EXPECT_EQ(ev(SCH_EV_MSCB_ERASE), 1);
        mscb_issue_unlock(ic);
        ic->erq.blocked = c.blocked;
        e.submit(1, 1, 0, 1);
        // The submitter takes the pending mark in all three cases, also in the two where erases
        // remain on the queue.
        EXPECT_EQ(er_pend(ic), 0);
        auto calls = rec.snapshot();
        ASSERT_EQ(calls.size(), c.issued.size());
        for (size_t i = 0; i < calls.size(); i++) {
            EXPECT_EQ(calls[i].rq, &e.rq[c.issued[i]]) << i;
            EXPECT_EQ(calls[i].q, c.issued[i] ? nullptr : &ic->erq) << i;
        }
        ic->erq.blocked = 0;
        for (int k : c.left)
            EXPECT_EQ(msc_req_queue_pop(&ic->erq), &e.rq[k]);
        EXPECT_EQ(msc_req_queue_pop(&ic->erq), nullptr);
        // Queueing an erase raises SCH_EV_MSCB_ERASE. Unless the word is cleared, the next case
        // would find the bit already set and its check would prove nothing.
        sds->ev.w = 0;
    }
    rec.answer = nullptr;
}

// Once a submission leaves both read queues empty, it has to clear er_blocked_rd and mark the
// MSCB's erases pending again, or erases that yielded to reads would keep waiting. A stuck read in
// rdq keeps the block, even though the fresh user read was let through.
TEST_F(Entry, EmptiedReadQueuesUnblockTheErases)
{
    no_worker();
    struct unblock_case {
        const char *what;
        bool head_stuck;
        bool unblocked;
    };
    const unblock_case cases[] = {
        {"both queues empty", false, true},
        {"read queue head stuck", true, false},
    };
    for (const unblock_case &c : cases) {
        SCOPED_TRACE(c.what);
        rq_run old(z, 1, MSC_OP_READ);
        rq_run fresh(z, 1, MSC_OP_READ, NIO_FLAG_USER_IO);
        rec.answer = [&](struct msc_req *rq, struct msc_req_queue *) { return rq == &old.rq[0] ? -EBUSY : 0; };
        if (c.head_stuck) {
            ASSERT_TRUE(mscb_issue_trylock(ic));
            old.submit(0, 1);
            mscb_issue_unlock(ic);
        }
        sds->ev.w = 0;
        // Set by hand in place of an erase that yielded to queued reads, which is how the erase
        // issue path raises this flag.
        ic->er_blocked_rd = 1;
        fresh.submit(0, 1);
        EXPECT_EQ(ic->er_blocked_rd, c.unblocked ? 0 : 1);
        EXPECT_EQ(er_pend(ic), c.unblocked ? 1 : 0);
        EXPECT_EQ(ev(SCH_EV_MSCB_ERASE), c.unblocked ? 1 : 0);
        while (msc_req_queue_pop(&ic->rdq) || msc_req_queue_pop(&ic->hp_rdq))
            ;
        *sch_pend_byte(sds->mscb_er_pend, ic->dev_idx) = 0;
        ic->er_blocked_rd = 0;
    }
    rec.answer = nullptr;
}

// Status 3 leaves a column out. A request with status 3 on all columns is recorded as f instead of
// r, and it keeps the queue it came from; a single remaining column is enough for a normal issue.
// Two columns are needed so that {0, 3} differs from {0, 0}.
TEST_F(Entry, RequestsWithEveryColumnSkippedNeverReachTheCard)
{
    no_worker();
    ASSERT_GE(z->ncols, 2u);
    struct skip_case {
        const char *what;
        u8 st[2];                   /* first column, the others */
        bool queued;
        char want;
    };
    const skip_case cases[] = {
        {"all skipped", {3, 3}, false, 'f'},
        {"all skipped, from the queue", {3, 3}, true, 'f'},
        {"one column left", {0, 3}, false, 'r'},
        {"no status", {0, 0}, false, 'r'},
    };
    for (const skip_case &c : cases) {
        SCOPED_TRACE(c.what);
        rq_run r(z, 1, MSC_OP_READ);
        for (u32 i = 0; i < z->ncols; i++)
            r.rq[0].skip_mask[i] = i ? c.st[1] : c.st[0];
        {
            std::lock_guard<std::mutex> g(rec.mu);
            rec.calls.clear();
        }
        if (c.queued) {
            ASSERT_TRUE(mscb_issue_trylock(ic));
            r.submit(0, 1);
            struct rdq_drain_res res;
            drain_rdq(ic, &res);
            mscb_issue_unlock(ic);
        } else {
            r.submit(0, 1);
        }
        auto calls = rec.snapshot();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, c.want);
        EXPECT_EQ(calls[0].q, c.queued ? &ic->rdq : nullptr);
        EXPECT_EQ(msc_req_queue_peek(&ic->rdq), nullptr);
    }
}

/* Write kinds enter the DU's write queue: a group as one chain in order, a
 * Non-DW-WR and a lone DW-Start counted in order, an Alt-Set issued directly
 * on an idle group; the issue-queue drain hands each kind to its issue call. */
TEST_F(Entry, WriteSideKindsGoThroughTheWriteQueueAndTheIssueQueue)
{
    no_worker();
    sch_entry_calls.issue_wrq_op = [](struct mscb_sch *, struct msc_req *rq, struct msc_req_queue *q) {
        return rec_issue('w', rq, q, 0);
    };
    // Requests 0 and 1 form the group (grp_cnt 2, commit plus write), 2 is a commit on its own,
    // and 3 to 5 are the Non-DW-WR, the Alt-Set and the DW-Start. Only the Alt-Set is expected
    // with a null queue.
    rq_run w(z, 6, MSC_OP_DW_COMMIT);
    w.rq[0].grp_cnt = 2;
    w.rq[1].op = MSC_OP_DW_WRITE;
    w.rq[3].op = MSC_OP_NONDW_WR;
    w.rq[4].op = MSC_OP_ALT_SET;
    w.rq[5].op = MSC_OP_DW_START;
    u64 before = md->ordered_submitted;
    w.submit(0, 6);
    auto calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 6u);
    struct msc_req_queue *wrq = &md->wrq;
    const struct msc_req_queue *want_q[] = {wrq, wrq, wrq, wrq, nullptr, wrq};
    for (u32 i = 0; i < 6; i++) {
        EXPECT_EQ(calls[i].kind, 'w') << i;
        EXPECT_EQ(calls[i].rq, &w.rq[i]) << i;
        EXPECT_EQ(calls[i].q, want_q[i]) << i;
    }
    EXPECT_EQ(md->ordered_submitted, before + 2) << "the Non-DW-WR and the DW-Start";
    EXPECT_EQ(rec.prepped.load(), 6) << "the group's requests are prepared with their head";
    EXPECT_EQ(msc_req_queue_peek(wrq), nullptr);
    EXPECT_EQ(md->wg->drain_token.load(), 1);

    // Static because the handlers below are plain function pointers, so their lambdas cannot
    // capture a local. It outlives the test body, hence the clear before use.
    static std::vector<std::pair<char, struct msc_req *>> beq;
    beq.clear();
    sch_entry_calls.issue_dwstart = [](struct mscb_sch *, struct msc_req *rq) { beq.push_back({'s', rq}); };
    sch_entry_calls.issue_dwcommit = [](struct mscb_sch *, struct msc_req *rq) { beq.push_back({'c', rq}); };
    sch_entry_calls.issue_sync_be_wr = [](struct mscb_sch *, struct msc_req *rq) { beq.push_back({'n', rq}); };
    sch_entry_calls.issue_alt_set = [](struct mscb_sch *, struct msc_req *rq) { beq.push_back({'a', rq}); };
    // Pushed in a different order from the submission, so the result shows that the drain follows
    // the issue queue's order and picks the handler by op.
    for (u32 i : {5u, 2u, 3u, 4u})
        mpscq_push(&ic->q, msc_req_node(&w.rq[i]));
    ASSERT_TRUE(mscb_issue_trylock(ic));
    drain_nonrd_beq(ic);
    mscb_issue_unlock(ic);
    const std::vector<std::pair<char, struct msc_req *>> want = {
        {'s', &w.rq[5]}, {'c', &w.rq[2]}, {'n', &w.rq[3]}, {'a', &w.rq[4]}};
    EXPECT_EQ(beq, want);
    EXPECT_EQ(mpscq_pop(&ic->q), nullptr);
}

// The submit counts itself in and out of submitters. With one other still in, the count ends at 1
// and both pending flags stay for that submitter; with none it reaches 0, and this one must clear
// both and wake the worker. The worker is left running here because the handed-over case waits for
// its forced issues.
TEST_F(Entry, LastSubmitterHandsOverForceIssueAndCompletion)
{
    struct hand_case {
        const char *what;
        u32 others;                 /* submitters still in flight */
        bool handed;
    };
    const hand_case cases[] = {
        {"another submitter still in", 1, false},
        {"last one out", 0, true},
    };
    for (const hand_case &c : cases) {
        SCOPED_TRACE(c.what);
        rq_run r(z, 1, MSC_OP_READ);
        int forces = rec.forces.load();
        sds->submitters.store(c.others);
        sds->force_issue_pending.store(1);
        sds->comp.dcq_pending.store(1, std::memory_order_release);
        r.submit(0, 1);
        EXPECT_EQ(sds->submitters.load(), c.others);
        EXPECT_EQ(sds->force_issue_pending.load(), c.handed ? 0u : 1u);
        EXPECT_EQ(sds->comp.dcq_pending, c.handed ? 0u : 1u);
        if (c.handed) {
            /* The woken worker commits every controller's ring. */
            ASSERT_TRUE(wait_for([&] { return rec.forces.load() == forces + (int)sds->num_ctrls; }));
            ASSERT_TRUE(wait_for([&] { return ev(SCH_EV_FORCE_ISSUE) == 0; }));
        } else {
            EXPECT_EQ(ev(SCH_EV_FORCE_ISSUE), 0);
        }
        sds->submitters.store(0);
        sds->force_issue_pending.store(0);
        sds->comp.dcq_pending = 0;
    }
}

// With 45 reads the polls fall after 20, 40 and 45, so the last short batch of five is polled too.
// The zone counts the whole zio once in polled_pending, not its 45 requests.
TEST_F(Entry, PolledReadsPollAfterEveryTwentiethAndTheLast)
{
    no_worker();
    rq_run r(z, 45, MSC_OP_READ);
    int saved = sch_in_uefi_mode;
    s32 pending = z->polled_pending;
    sch_in_uefi_mode = 1;
    r.submit(0, 45, 1, 1, 1);
    sch_in_uefi_mode = saved;
    EXPECT_EQ(rec.polls, (std::vector<int>{20, 40, 45}));
    EXPECT_EQ(rec.poll_counts, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(rec.submitter_comp, 0) << "no submitter completion work when polled";
    EXPECT_EQ(z->polled_pending, pending + 1);
    EXPECT_EQ(z->polled.prev, &r.z.poll_link);
    EXPECT_TRUE(r.z.nio.flags & NIO_FLAG_USER_IO);
    auto calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 45u);
    EXPECT_EQ(calls[0].borrow, 1u) << "polled reads go as user reads";
    // The submit linked r.z into the zone's polled list, and r lives on this stack; without the
    // unlink the list would keep a dangling entry after the test.
    list_del(&r.z.poll_link);
    z->polled_pending = pending;
}

/* The submitter parks for good at the freeze, and so does the worker's
 * next pass; both run on threads the test abandons, the worker's as a
 * stand-in that waits on the real wait condition. */
TEST_F(Entry, OpKindNineFreezesTheCardAndThenTheWorker)
{
    no_worker();
    // On the heap and not freed: the detached submitter stays parked inside submit and may still
    // use the request after the test returns. For the same reason the threads capture plain
    // pointers instead of the fixture.
    auto *r = new rq_run(z, 1, MSC_OP_DW_RECOV_READ);
    struct sch_dev_state *s = sds;
    std::thread([r] { r->submit(0, 1); }).detach();
    ASSERT_TRUE(plat_dmesg_wait(std::string("frozen state.*Invalid MSC_REQ_OP in submit zio on device 0, Zone ") +
                                    z->name,
                                5000));
    EXPECT_EQ(z->dev->frozen, 1u);
    EXPECT_EQ(rec.count(), 0u);

    std::thread([s] {
        while (!sch_wait_cond_fn(s))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sch_work_fn(s, 0);
    }).detach();
    rq_run wake(z, 1, MSC_OP_READ);
    ASSERT_TRUE(mscb_issue_trylock(ic));
    wake.submit(0, 1);
    EXPECT_TRUE(plat_dmesg_wait("frozen state.*Freezing Scheduler thread for device\t0", 5000));
    mscb_issue_unlock(ic);
    EXPECT_EQ(rec.count(), 0u) << "nothing issued on a frozen card";
    /* The card goes down without its parked threads. */
    z->dev->frozen = 0;
    // The frozen submitter never reaches the point where it would count itself out, so its share
    // is taken back by hand.
    sds->submitters.store(0);
}

} // namespace

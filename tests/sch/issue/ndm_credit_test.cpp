/* Rate-limit credits over a card's real MSCB records: what requests pay in
 * shared credit groups, refusals, releases paying down a lowered limit,
 * the wait list served in order, and the conditions for taking credits. */
#include "ndm_issue_fixture.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kplat/host.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_issue.h"
#include "ndm/sch_tables.h"

namespace {

// Each test calls costs() first to price the kinds and empty the pool, then builds requests with
// make_rq() and passes them straight to the credit functions. No request is issued to the card
// here.
class Credit : public NdmIssueTest {
protected:
    void ready() override
    {
        // Two-column requests use columns 0 and 1, and the sixth write in the scenarios needs a
        // second credit group on column 0.
        ASSERT_GE(z->ncols, 2u);
        ASSERT_GE(ic->max_cgs_on_col, 2u);
        /* The worker would consume the marks an unblocked queue leaves. */
        hold_worker();
        /* The test is the wait list's one consumer: no completion worker. */
        stop_comp_worker();
    }

    // Sets a fresh pool, so a scenario may end with credits still in use, as the last one does
    // with 10. The three costs are per-kind inputs, and a column pays twice that figure: 1, 4, 8
    // gives 2 for a read, 8 for a write and 16 for an erase.
    void costs(u32 rd, u32 wr, u32 er, u64 limit)
    {
        sch_set_credit_classes(sds, rd, wr, er);
        // A limit of 1000 equals this maximum, which makes sch_rq_needs_credits() answer no. The
        // scenarios still charge at that limit because they call the credit functions directly.
        sds->max_credits = 1000;
        sds->threshold = limit;
        sds->credit_words[0] = 0;
        sds->deferred_credits.store(0);
    }

    struct msc_req *make_rq(u32 nio_op, u32 ncols)
    {
        struct zio *zz = own_zio();
        zz->nio.op = nio_op;
        struct msc_req *rq = own_rq();
        // Writes carry MSC_OP_READ as well. The scenarios still expect the write price for them,
        // so the kind charged has to come from the nio op set above.
        rq->op = nio_op == NIO_OP_ERASE ? MSC_OP_ERASE : MSC_OP_READ;
        rq->mscb = ms;
        rq->du = du;
        rq->zone = z;
        rq->zio = zz;
        rq->ncols = (u8)ncols;
        // Columns are numbered from 0, so all one-column requests meet on column 0 and share its
        // groups, while a two-column request overlaps them there and adds column 1.
        for (u32 c = 0; c < ncols; c++)
            rq->cols[c] = (u8)c;
        return rq;
    }

    u64 in_use() const { return sds->credit_words[0]; }

};

/* One scenario step. TAKE: a new request of nio op `a` over `n` columns,
 * without waiting. REL: request number a gives its credits back directly.
 * NOFLAG, FLAG: request a loses, gets back its credits-held flag. LIMIT: limit a. INUSE:
 * credits in use a. BLOCK: queue a waits for n credits. FREE: n credits
 * come back to the pool. DEFER: n credits handed back without a drain.
 * DRAIN: the completion worker's drain. */
enum { TAKE, REL, NOFLAG, FLAG, LIMIT, INUSE, BLOCK, FREE, DEFER, DRAIN };
struct step {
    int k;
    u32 a, n;
    int rc;
    // Credits in use after the step. Credits passed from a release to a waiter stay counted: with
    // 10 in use and a need of 10, freeing 4 leaves 10 in use and a need of 6.
    u64 in_use;
    int need[2];                    /* the queues' remaining need; 0 released, -1 unchecked */
};

struct scenario {
    const char *what;
    u32 rd, wr, er;
    std::vector<step> steps;
};

// A group pays for the highest kind active in it, in steps of 2, 6 and 8 for costs 1, 4, 8. A read
// on two columns pays 4, and a write joining it adds 6 on each, giving 16. Releasing the read
// frees nothing because the write still covers its kind; releasing the write then frees all 16.
TEST_F(Credit, Scenarios)
{
    const int X = -1;
    const scenario cases[] = {
        {"a write where a read is active pays 6 per column, the last release frees both kinds", 1, 4, 8,
         {{TAKE, NIO_OP_READ, 2, 0, 4, {X, X}},
          {TAKE, NIO_OP_WRITE, 2, 0, 16, {X, X}},
          {REL, 0, 0, 0, 16, {X, X}},
          {REL, 1, 0, 0, 0, {X, X}}}},
        {"a read or erase where a write is active pays only the kinds not covered", 1, 4, 8,
         {{TAKE, NIO_OP_WRITE, 1, 0, 8, {X, X}},
          {TAKE, NIO_OP_READ, 1, 0, 8, {X, X}},
          {TAKE, NIO_OP_DW, 1, 0, 8, {X, X}},
          {TAKE, NIO_OP_ERASE, 1, 0, 16, {X, X}},
          {REL, 1, 0, 0, 16, {X, X}},
          {REL, 0, 0, 0, 16, {X, X}},
          {REL, 2, 0, 0, 16, {X, X}},
          {REL, 3, 0, 0, 0, {X, X}}}},
        {"equal read and write costs: the write's own kind costs nothing", 1, 1, 8,
         {{TAKE, NIO_OP_READ, 1, 0, 2, {X, X}},
          {TAKE, NIO_OP_WRITE, 1, 0, 2, {X, X}},
          {REL, 0, 0, 0, 2, {X, X}},
          {REL, 1, 0, 0, 0, {X, X}}}},
        {"five writes fill a group; the sixth pays in full on the next idle one", 1, 4, 8,
         {{TAKE, NIO_OP_WRITE, 1, 0, 8, {X, X}},
          {TAKE, NIO_OP_DW, 1, 0, 8, {X, X}},
          {TAKE, NIO_OP_WRITE, 1, 0, 8, {X, X}},
          {TAKE, NIO_OP_DW, 1, 0, 8, {X, X}},
          {TAKE, NIO_OP_WRITE, 1, 0, 8, {X, X}},
          {TAKE, NIO_OP_WRITE, 1, 0, 16, {X, X}},
          {REL, 5, 0, 0, 8, {X, X}},
          {REL, 0, 0, 0, 8, {X, X}},
          {REL, 1, 0, 0, 8, {X, X}},
          {REL, 2, 0, 0, 8, {X, X}},
          {REL, 3, 0, 0, 8, {X, X}},
          {REL, 4, 0, 0, 0, {X, X}}}},
        {"refused without waiting: nothing changes; a release without the flag changes nothing", 1, 4, 8,
         {{LIMIT, 10, 0, 0, 0, {X, X}},
          {TAKE, NIO_OP_WRITE, 1, 0, 8, {X, X}},
          {TAKE, NIO_OP_WRITE, 2, -EAGAIN, 8, {X, X}},
          {NOFLAG, 0, 0, 0, 8, {X, X}},
          {REL, 0, 0, 0, 8, {X, X}},
          {FLAG, 0, 0, 0, 8, {X, X}},
          {REL, 0, 0, 0, 0, {X, X}}}},
        {"a 10-credit wait is served by 4, then 6", 1, 4, 8,
         {{LIMIT, 10, 0, 0, 0, {X, X}},
          {INUSE, 10, 0, 0, 10, {X, X}},
          {BLOCK, 0, 10, -EAGAIN, 10, {10, X}},
          {FREE, 0, 4, 0, 10, {6, X}},
          {FREE, 0, 6, 0, 10, {0, X}}}},
        {"a release over a lowered limit pays the excess down before any waiter", 1, 4, 8,
         {{INUSE, 10, 0, 0, 10, {X, X}},
          {LIMIT, 6, 0, 0, 10, {X, X}},
          {BLOCK, 0, 2, -EAGAIN, 10, {2, X}},
          {FREE, 0, 3, 0, 7, {2, X}},
          {FREE, 0, 3, 0, 6, {0, X}}}},
        {"the drain serves the oldest queue piece by piece, the next only after it", 1, 4, 8,
         {{LIMIT, 10, 0, 0, 0, {X, X}},
          {INUSE, 10, 0, 0, 10, {X, X}},
          {BLOCK, 0, 5, -EAGAIN, 10, {5, X}},
          {BLOCK, 1, 1, -EAGAIN, 10, {5, 1}},
          {INUSE, 8, 0, 0, 8, {5, 1}},
          {DRAIN, 0, 0, 0, 10, {3, 1}},
          {DEFER, 0, 3, 0, 10, {3, 1}},
          {DRAIN, 0, 0, 0, 10, {0, 1}},
          {FREE, 0, 1, 0, 10, {0, 0}}}},
    };
    // BLOCK steps and the need[] pairs index this array: 0 is the read queue, 1 the erase queue.
    struct msc_req_queue *queues[2] = {&ic->rdq, &ic->erq};

    for (const scenario &s : cases) {
        SCOPED_TRACE(s.what);
        costs(s.rd, s.wr, s.er, 1000);
        // Refused requests are stored too, so the number in a REL, NOFLAG or FLAG step counts
        // every TAKE before it, whatever its result.
        std::vector<struct msc_req *> taken;
        int i = 0;
        for (const step &st : s.steps) {
            SCOPED_TRACE(testing::Message() << "step " << i++);
            int rc = 0;
            switch (st.k) {
            case TAKE: {
                struct msc_req *rq = make_rq(st.a, st.n);
                // The final 1 asks for an answer without waiting, so no queue is passed. With a
                // limit of 10 and one write holding 8, a two-column write is covered on column 0
                // but needs 8 more on column 1; 16 exceeds 10, so it gets -EAGAIN.
                rc = get_rate_limit_credits_for_rq(rq, nullptr, 1);
                EXPECT_EQ(msc_req_has_rl_credits(rq), rc == 0);
                taken.push_back(rq);
                break;
            }
            case REL:
                // Here the final 1 returns the credits to the pool at once; 0 would leave them in
                // deferred_credits for the drain.
                release_rate_limit_credits_on_rq(taken[st.a], 1);
                break;
            case NOFLAG:
                taken[st.a]->rflags &= ~(u32)RQF_CREDITS;
                break;
            case FLAG:
                taken[st.a]->rflags |= RQF_CREDITS;
                break;
            case LIMIT:
                sds->threshold = st.a;
                break;
            case INUSE:
                sds->credit_words[0] = st.a;
                break;
            case BLOCK:
                // The final 0 lets the queue wait: the call still returns -EAGAIN, but the queue
                // is marked blocked with its need in ctr[1].
                rc = rl_get_credits(sds, queues[st.a], st.n, 0);
                EXPECT_EQ(sds->comp.rl_drain_needed.load(), 1u);
                break;
            case FREE:
                // Excess over the limit is paid before any waiter. At 7 in use, a limit of 6 and a
                // need of 2, freeing 3 drops the count to 4, and granting the 2 brings it back to
                // 6.
                rl_release_credits(sds, st.n);
                break;
            case DEFER:
                aggr_free_credits_and_wakeup_comp(sds, st.n);
                EXPECT_EQ(sds->deferred_credits.load(), (s32)st.n);
                EXPECT_EQ(sds->comp.rl_drain_needed.load(), 1u);
                break;
            case DRAIN:
                // The drain applies deferred credits and grants whatever room there is to the
                // oldest queue. At 8 of 10 in use, a need of 5 falls to 3 and the younger queue's
                // need of 1 stays untouched.
                process_rate_limit_waitq_drain_needed(&sds->comp);
                EXPECT_EQ(sds->deferred_credits.load(), 0);
                EXPECT_EQ(sds->comp.rl_drain_needed.load(), 0u);
                break;
            }
            // Steps other than TAKE and BLOCK leave rc at 0, so their table entries must hold 0.
            EXPECT_EQ(rc, st.rc);
            EXPECT_EQ(in_use(), st.in_use);
            for (int q = 0; q < 2; q++) {
                if (st.need[q] < 0)
                    continue;
                EXPECT_EQ(queues[q]->ctr[1], (u32)st.need[q]) << "queue " << q;
                EXPECT_EQ(queues[q]->blocked, st.need[q] ? 1 : 0) << "queue " << q;
            }
        }
        /* Every group is idle again and the wait list is empty. */
        for (u32 c = 0; c < ic->ncols; c++) {
            // One bit per group, so 4 groups give 0xF. The 64 case is split off because shifting a
            // 64-bit value by 64 is undefined.
            const u64 all = ic->max_cgs_on_col >= 64 ? ~0ull : (1ull << ic->max_cgs_on_col) - 1;
            EXPECT_EQ(ic->cols[c].cg_free, all) << "column " << c;
        }
        EXPECT_EQ(mpscq_pop(&sds->rl_waitq), nullptr);
    }
}

// Each step is the price above the next cheaper kind: 2, then 8 - 2 = 6, then 16 - 8 = 8.
TEST_F(Credit, KindCostsFollowTheCardCosts)
{
    costs(1, 4, 8, 1000);
    EXPECT_EQ(sds->cost_steps[0], 2u);
    EXPECT_EQ(sds->cost_steps[1], 6u);
    EXPECT_EQ(sds->cost_steps[2], 8u);
    EXPECT_EQ(sds->classes[NIO_OP_READ].cost, 2u);
    EXPECT_EQ(sds->classes[NIO_OP_WRITE].cost, 8u);
    EXPECT_EQ(sds->classes[NIO_OP_ERASE].cost, 16u);
}

TEST_F(Credit, QueuedRequestWaitsForItsFullCostAndIsAdmittedWhenGranted)
{
    costs(1, 4, 8, 10);
    struct msc_req *wr = make_rq(NIO_OP_WRITE, 1);
    ASSERT_EQ(get_rate_limit_credits_for_rq(wr, nullptr, 1), 0);
    /* A read on both columns: column 0 is covered, column 1 is not. */
    struct msc_req *rd = make_rq(NIO_OP_READ, 2);
    // Fills the pool to its limit, so that even the 2 credits column 1 lacks cannot be had and the
    // read must wait.
    sds->credit_words[0] = 10;
    EXPECT_EQ(get_rate_limit_credits_for_rq(rd, &ic->rdq, 0), -EAGAIN);
    // The flag is already set while the request waits, so it alone does not prove that the credits
    // were granted.
    EXPECT_TRUE(msc_req_has_rl_credits(rd));
    EXPECT_EQ(ic->rdq.blocked, 1);
    EXPECT_EQ(ic->rdq.ctr[1], 4u);
    /* Granted: the head comes back holding its full cost of 4, of which
     * column 0's cover of 2 is surplus for the drain. */
    rl_release_credits(sds, 4);
    EXPECT_EQ(ic->rdq.blocked, 0);
    EXPECT_EQ(update_cg_and_get_extra_credits_on_rq(rd), 2u);
    EXPECT_EQ(ic->cols[1].cgs[rd->credit_grp[1]].kind_ctr[0], 1u);
    // Only column 1's 2 credits are deferred, since the write still covers the read on column 0.
    release_rate_limit_credits_on_rq(rd, 0);
    EXPECT_EQ(sds->deferred_credits.load(), 2);
    release_rate_limit_credits_on_rq(wr, 1);
    sds->credit_words[0] = 0;
}

TEST_F(Credit, WhenCreditsAreTaken)
{
    // A global switch, put back after the loop. The loop uses only EXPECT checks, as a failing
    // ASSERT would return before the restore.
    const int saved = enable_rate_limit;
    struct {
        int enable;
        u64 limit;
        u32 nio_flags, rflags;
        int want;
    } const cases[] = {
        {1, 500, 0, 0, 1},
        {0, 500, 0, 0, 0},
        {1, 1000, 0, 0, 0},                 /* the limit at the maximum */
        {1, 500, NIO_FLAG_HIGH_PRIO, 0, 0},
        {1, 500, 0, RQF_NO_CREDITS, 0},
    };
    for (const auto &c : cases) {
        costs(1, 4, 8, c.limit);
        enable_rate_limit = c.enable;
        struct msc_req *rq = make_rq(NIO_OP_READ, 1);
        rq->zio->nio.flags = c.nio_flags;
        rq->rflags = c.rflags;
        EXPECT_EQ(sch_rq_needs_credits(rq), c.want) << c.enable << " " << c.limit << " " << c.nio_flags << " " << c.rflags;
    }
    enable_rate_limit = saved;
    costs(1, 4, 8, 600);
    EXPECT_TRUE(is_rate_limit_under_control(sds));
    // One credit over the limit of 600 is enough to lose control.
    sds->credit_words[0] = 601;
    EXPECT_FALSE(is_rate_limit_under_control(sds));
    sds->credit_words[0] = 0;
    EXPECT_TRUE(is_inst_pwr_throttling_cleared(&sds->comp));
}

TEST_F(Credit, NoIdleGroupFreezes)
{
    costs(1, 4, 8, 1000);
    /* Only group 0 of column 0 is left: the fifth write fills it. */
    ic->cols[0].cg_free = 1;
    // These four and the one below make five, the number that fills a group. With no other bit in
    // cg_free there is no idle group to follow it.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(get_rate_limit_credits_for_rq(make_rq(NIO_OP_WRITE, 1), nullptr, 1), 0);
    struct msc_req *last = make_rq(NIO_OP_WRITE, 1);
    plat_dmesg_clear();
    // Detached, not joined, so the test goes on even if the call never returns from the freeze.
    // The pointer is captured by value because the thread may outlive this frame.
    std::thread([last] { get_rate_limit_credits_for_rq(last, nullptr, 1); }).detach();
    ASSERT_TRUE(plat_dmesg_wait("frozen state", 5000));
    // The log is searched only once, so this leaves time for lines printed after the awaited one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool found = false;
    const std::string tail = "Unexpected - no free cgs available on du " + std::to_string(ms->dus[0]->du_no) +
                             ", col 0 on device 0, Zone " + z->name;
    for (const std::string &l : plat_dmesg_lines())
        found |= l.find(tail) != std::string::npos;
    EXPECT_TRUE(found) << tail;
    EXPECT_EQ(dev->frozen, 1u);
    // Clears the mark the freeze left on the device before the test ends.
    dev->frozen = 0;
}

} // namespace

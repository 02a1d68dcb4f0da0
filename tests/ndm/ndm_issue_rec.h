/* A model card brought up with its scheduler state, and recorders standing
 * in for the issue routines and completion side that the scheduler entry
 * and worker call: each issue call is logged with the request, the queue it
 * came from and the borrow flag, answers what the test chooses, and takes a
 * request it lets go off its queue as the real routines do. Requests are
 * built by hand in a zio of the test's own, on a chosen MSCB. */
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ndm_issue_fixture.h"
#include "test_util.h"
#include "kplat/host.h"
#include "sch/src/comp.h"
#include "sch/src/sch_dev_state.h"
#include "sch/src/sch_entry.h"
#include "sch/src/submit.h"

struct issue_call {
    char kind;                      /* r read, a alt-scan, b sub-bi-read, d recovery, e erase, f fail, s status */
    struct msc_req *rq;
    struct msc_req_queue *q;
    u32 borrow;
};

struct issue_rec {
    std::mutex mu;
    std::vector<issue_call> calls;
    /* Result of an issue call; null: 0. */
    std::function<int(struct msc_req *, struct msc_req_queue *)> answer;
    /* Run inside every issue call (e.g. time passing on the card). */
    std::function<void()> on_issue;
    std::atomic<int> prepped{0};
    std::vector<int> polls;         /* requests prepared when each poll ran */
    std::vector<int> poll_counts;
    std::atomic<int> submitter_comp{0};
    std::vector<int> comp_budgets;
    std::function<int(struct nand_fc *)> force;
    std::atomic<int> forces{0};

    std::vector<issue_call> snapshot()
    {
        std::lock_guard<std::mutex> g(mu);
        return calls;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(mu);
        return calls.size();
    }
};

inline issue_rec *g_rec;

inline int rec_issue(char kind, struct msc_req *rq, struct msc_req_queue *q, u32 borrow)
{
    int rc = g_rec->answer ? g_rec->answer(rq, q) : 0;
    {
        std::lock_guard<std::mutex> g(g_rec->mu);
        g_rec->calls.push_back({kind, rq, q, borrow});
    }
    if (g_rec->on_issue)
        g_rec->on_issue();
    if (!rc && q) {
        struct msc_req *h = msc_req_queue_pop(q);
        EXPECT_EQ(h, rq) << "issued a request that does not head its queue";
    }
    return rc;
}

inline void rec_install(issue_rec *r)
{
    g_rec = r;
    sch_entry_calls.init_si = [](struct msc_req *, u8) { g_rec->prepped++; };
    sch_entry_calls.prep_nolock = [](struct msc_req *) { return 0; };
    sch_entry_calls.issue_rd = [](struct mscb_sch *, struct msc_req *rq, struct msc_req_queue *q, u32 b) {
        return rec_issue('r', rq, q, b);
    };
    sch_entry_calls.issue_alt_scan = [](struct mscb_sch *, struct msc_req *rq, struct msc_req_queue *q) {
        return rec_issue('a', rq, q, 0);
    };
    sch_entry_calls.issue_sub_bi_rd = [](struct mscb_sch *, struct msc_req *rq, struct msc_req_queue *q) {
        return rec_issue('b', rq, q, 0);
    };
    sch_entry_calls.issue_dw_recov_rd = [](struct mscb_sch *, struct msc_req *rq, struct msc_req_queue *q) {
        return rec_issue('d', rq, q, 0);
    };
    sch_entry_calls.issue_er = [](struct mscb_sch *, struct msc_req *rq, struct msc_req_queue *q) {
        return rec_issue('e', rq, q, 0);
    };
    sch_entry_calls.fail_noissue = [](struct sch_dev_state *, struct msc_req *rq, struct msc_req_queue *q) {
        {
            std::lock_guard<std::mutex> g(g_rec->mu);
            g_rec->calls.push_back({'f', rq, q, 0});
        }
        if (q) {
            EXPECT_EQ(msc_req_queue_pop(q), rq);
        }
    };
    sch_entry_calls.fail_status = [](struct sch_dev_state *, struct msc_req *rq, struct msc_req_queue *q, u8 st,
                                     u8) {
        std::lock_guard<std::mutex> g(g_rec->mu);
        g_rec->calls.push_back({'s', rq, q, st});
    };
    sch_entry_calls.submitter_comp_work = [](struct comp_state *, u32) {
        g_rec->submitter_comp++;
        return 0;
    };
    sch_entry_calls.sch_comp_work = [](struct comp_state *, int budget) {
        std::lock_guard<std::mutex> g(g_rec->mu);
        g_rec->comp_budgets.push_back(budget);
        return 0;
    };
    sch_entry_calls.poll = [](struct comp_state *, int count) {
        std::lock_guard<std::mutex> g(g_rec->mu);
        g_rec->polls.push_back(g_rec->prepped.load());
        g_rec->poll_counts.push_back(count);
    };
    sch_entry_calls.force_issue = [](struct nand_fc *fc) {
        g_rec->forces++;
        return g_rec->force ? g_rec->force(fc) : 0;
    };
}

/* One zio of the test's own with inline MSC requests. */
struct rq_run {
    static constexpr u32 max = 64;
    struct iopool pool {};
    struct zio z {};
    struct iounit iou[1] {};
    struct msc_req rq[max] {};

    rq_run(struct ndm_zone *zone, u32 n, u32 op, u32 io_flags = 0, u32 mscb = 0)
    {
        pool.store = MSC_STORE_INLINE;
        z.zone = zone;
        z.pool = &pool;
        z.msc_storage.a.arr = rq;
        z.msc_storage.a.cnt = sizeof(struct msc_req);
        z.max_msc_reqs = max;
        z.nio.flags = io_flags;
        z.nio.iou = iou;
        z.nio.cnt = 1;
        INIT_LIST_HEAD(&z.poll_link);
        struct mscb_sch_state *ms = &zone->mscbs[mscb];
        for (u32 i = 0; i < n && i < max; i++) {
            struct msc_req *q = &rq[i];
            q->op = q->stat_kind = op;
            q->mscb = ms;
            q->du = ms->dus[0];
            q->zone = zone;
            q->zio = &z;
            q->iou = &iou[0];
            q->ncols = (u8)zone->ncols;
            for (u32 c = 0; c < zone->ncols && c < NDM_MAX_COLUMNS; c++)
                q->cols[c] = (u8)c;
        }
        z.msc_used = 0;
    }
    /* Routes requests [first, first + n) as one part. */
    void submit(u32 first, u32 n, u8 is_first = 1, u8 is_last = 1, u8 comp = 0)
    {
        sch_submit_zio(&z, first, n, 0, is_first, is_last, comp);
    }
};

class IssueTest : public NdmIssueTest {
protected:
    issue_rec rec;

    void ready() override
    {
        rec_install(&rec);
        plat_dmesg_clear();
    }
    void TearDown() override
    {
        if (manual_clock)
            plat_clock_set_speed(1);
        if (sds) {
            /* The worker calls the recorders: it goes before they do. */
            if (sds->worker_started) {
                gworker_cleanup(&sds->worker);
                sds->worker_started = 0;
            }
            /* Requests left queued are the test's own: the queues must be
             * empty when the card's state goes. */
            for (u32 m = 0; m < sds->num_mscbs; m++) {
                struct mscb_sch *s = sds->mscbs[m];
                if (!s)
                    continue;
                for (struct msc_req_queue *q : {&s->rdq, &s->hp_rdq, &s->erq})
                    while (msc_req_queue_pop(q))
                        ;
            }
            sds->ev.w = 0;
        }
        sch_entry_calls_reset();
        g_rec = nullptr;
        NdmIssueTest::TearDown();
    }
    /* The test plays the worker by calling its work function, and time
     * moves only when the test says: deadlines are the test's. */
    void no_worker()
    {
        if (sds->worker_started) {
            gworker_cleanup(&sds->worker);
            sds->worker_started = 0;
        }
        plat_clock_set_manual();
        manual_clock = true;
    }
    bool manual_clock = false;
    u8 rd_pend(struct mscb_sch *s) { return *sch_pend_byte(sds->mscb_rd_pend, s->dev_idx); }
    u8 er_pend(struct mscb_sch *s) { return *sch_pend_byte(sds->mscb_er_pend, s->dev_idx); }
    u8 ev(u32 e) { return __atomic_load_n(&sds->ev.b[e], __ATOMIC_ACQUIRE); }
    template <typename P> static bool wait_for(P p, int ms = 5000) { return ztc_wait_for(p, ms); }
};

/* A model card brought up, with zone 0, its first MSCB and that MSCB's
 * first DU, their issue and scheduler records and the card's scheduler
 * state at hand, for tests that build MSC requests by hand. Storage for the
 * requests stays with the fixture; early I/Os are taken back at the end,
 * off whatever completion queue their requests went to. */
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ndm_fixture.h"
#include "sch/src/early_io.h"
#include "sch/src/sch_dev_state.h"

class NdmIssueTest : public NdmTest {
protected:
    void SetUp() override
    {
        NdmTest::SetUp();
        ASSERT_EQ(plug(), 0);
        ASSERT_EQ(up(), 0);
        z = zone(0);
        ASSERT_NE(z, nullptr);
        sds = dev->sds;
        ASSERT_NE(sds, nullptr);
        ms = &z->mscbs[0];
        ic = ms->sch;
        ASSERT_NE(ic, nullptr);
        du = ms->dus[0];
        ASSERT_NE(du, nullptr);
        md = du->sch;
        ready();
    }

    /* A test's own set-up, once the records above are at hand. */
    virtual void ready() {}

    void TearDown() override
    {
        for (struct nio *n : ios)
            drain_compq(n);
        for (struct nio *n : ios)
            ndm_put_early_io(n);
        ios.clear();
        if (worker_held) {
            clear_marks();
            sds->comp.rl_drain_needed.store(0);
            sds->worker.running.store(0);
        }
        NdmTest::TearDown();
    }

    /* The scheduler worker stays asleep: the marks it would consume stay for
     * the test to read, and go at teardown. */
    void hold_worker()
    {
        sds->worker.running.store(1);
        worker_held = true;
    }

    /* The test becomes the completion side's one consumer. */
    void stop_comp_worker()
    {
        if (sds->comp.worker_started) {
            gworker_cleanup(&sds->comp.worker);
            sds->comp.worker_started = 0;
        }
    }

    /* Events and the MSCB and write-group pending bytes. */
    void clear_marks()
    {
        sds->ev.w = 0;
        memset(sds->mscb_rd_pend, 0, sds->mscb_pend_words * 8);
        memset(sds->mscb_er_pend, 0, sds->mscb_pend_words * 8);
        memset(sds->wrgrp_pend, 0, sds->wrgrp_pend_words * 8);
    }

    /* An early I/O of one unit on zone 0, given back at teardown. */
    struct nio *early_io(u32 nio_op)
    {
        struct early_iorp rp = {nio_op, 1, 0, 0, 0};
        struct nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(z, &rp, &io), 0);
        if (io)
            ios.push_back(io);
        return io;
    }

    /* Requests that went to the completion queue of n's zio leave it as the
     * completion pass would take them. */
    void drain_compq(struct nio *n)
    {
        struct zio *zz = nio_to_zio(n);
        struct comp_node *node = sds->comp.nodes[zz->comp_node];
        if (!node)
            return;
        while (mpscq_pop(&node->queues[zz->comp_q].q)) {
        }
        memset(node->pending, 0, sizeof(node->pending));
    }

    /* Zeroed records of the test's own, kept to the end of the test. */
    struct msc_req *own_rq()
    {
        rqs.push_back(std::make_unique<msc_req>());
        return rqs.back().get();
    }
    struct zio *own_zio()
    {
        zios.push_back(std::make_unique<zio>());
        zios.back()->zone = z;
        return zios.back().get();
    }
    struct iounit *own_iou()
    {
        ious.push_back(std::make_unique<iounit>());
        return ious.back().get();
    }
    /* An own request of op on the fixture's DU and its MSCB. */
    struct msc_req *du_rq(u32 op)
    {
        struct msc_req *rq = own_rq();
        rq->op = op;
        rq->zone = z;
        rq->du = du;
        rq->mscb = ms;
        return rq;
    }
    /* The same over one plane of columns 0 .. ncols - 1, with a zio and a
     * unit of its own. */
    struct msc_req *plane_rq(u32 op, u32 ncols)
    {
        struct msc_req *rq = du_rq(op);
        rq->zio = own_zio();
        rq->iou = own_iou();
        rq->nplanes = 1;
        rq->ncols = ncols;
        for (u32 c = 0; c < ncols; c++)
            rq->cols[c] = (u8)c;
        return rq;
    }

    struct ndm_zone *z = nullptr;
    struct sch_dev_state *sds = nullptr;
    struct mscb_sch_state *ms = nullptr;
    struct mscb_sch *ic = nullptr;
    struct ndm_du *du = nullptr;
    struct mdb_sch *md = nullptr;
    bool worker_held = false;
    std::vector<struct nio *> ios;
    std::vector<std::unique_ptr<msc_req>> rqs;
    std::vector<std::unique_ptr<zio>> zios;
    std::vector<std::unique_ptr<iounit>> ious;
};

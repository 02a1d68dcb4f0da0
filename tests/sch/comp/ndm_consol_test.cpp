/* Early responses of a tag on a model card, and one plane's status decided
 * from its slices with the failing blocks recorded in the bad-block manager.
 * Requests are built by hand; the test thread stands in for the completion
 * worker. */
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "ndm_issue_fixture.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "kplat/sched.h"
#include "sch/svc/b2mu_main.h"
#include "sch/comp/comp.h"
#include "sch/comp/comp_int.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_bb.h"
#include "sch/issue/sch_entry.h"
#include "ndm/sch_issue.h"
#include "ndm/sch_tables.h"

namespace {

class Consol : public NdmIssueTest {
protected:
    void ready() override
    {
        sc = &sds->ctrls[ic->ctrl_idx];
        if (z->ctrl) {
            saved_sev = z->ctrl->severity;
            saved_cats = z->ctrl->catmask;
            z->ctrl->severity = 7;
            z->ctrl->catmask = 0xff;
        }
    }
    void TearDown() override
    {
        md->saved_wow_tag = 0xFFFF;
        if (z->ctrl) {
            z->ctrl->severity = saved_sev;
            z->ctrl->catmask = saved_cats;
        }
        NdmIssueTest::TearDown();
    }

    void become_comp_worker()
    {
        stop_comp_worker();
        sds->comp.worker.thread = current;
    }
    struct msc_req *bound_rq(u32 op, struct tagpool *tp)
    {
        struct msc_req *rq = du_rq(op);
        rq->ncols = 1;
        rq->zio = own_zio();
        rq->iou = own_iou();
        take(rq, tp);
        return rq;
    }
    void take(struct msc_req *rq, struct tagpool *tp)
    {
        ASSERT_TRUE(mscb_issue_trylock(ic));
        EXPECT_EQ(sch_take_mtags(ic, tp, rq, 1, 0), 0);
        mscb_issue_unlock(ic);
    }
    struct mtag_rec *counted(struct msc_req *rq) { return &sc->mtags[rq->mtags[rq->nmtags - 1]]; }
    u16 tag_of(struct msc_req *rq) { return (u16)(rq->mtags[rq->nmtags - 1] << 3); }
    struct comp_queue *cq_of(struct msc_req *rq)
    {
        return &sds->comp.nodes[rq->zio->comp_node]->queues[rq->zio->comp_q];
    }
    void pop_handed(struct msc_req *rq)
    {
        EXPECT_EQ(msc_req_of_node(mpscq_pop(&cq_of(rq)->q)), rq);
        memset(sds->comp.nodes[rq->zio->comp_node]->pending, 0, sizeof(sds->comp.nodes[0]->pending));
    }
    struct ndm_dev::wr_sram_blk *sram0()
    {
        return &dev->wr_sram_tbl[du->cols[0].mslice][du->cols[0].chan][du->wr_sram_blk[0]];
    }
    u64 tobe_reqs() { return b2mu_get_stats(dev->b2mu)->tobe_bad_reqs; }
    u64 tobe_repeats() { return b2mu_get_stats(dev->b2mu)->tobe_bad_repeats; }
    u32 lane_slice(const struct ndm_du *d, u32 c, u32 s)
    {
        const auto &m = dev->port->ms_map[d->cols[c].mslice];
        return s ? m.second : m.first;
    }

    struct sch_ctrl *sc = nullptr;
    int saved_sev = 0;
    u32 saved_cats = 0;
};

/* A Non-DW-WR: its early response frees its write SRAM, marks it and lets
 * the write group issue, without counting a response; the first completion
 * only moves it to its second stage; the second finishes it and leaves the
 * SRAM a new write took meanwhile alone. */
TEST_F(Consol, NonDwWriteEarlyThenTwoCompletions)
{
    become_comp_worker();
    hold_worker();
    struct comp_state *cs = &sds->comp;
    const u32 ct = ic->ctrl_idx;
    struct msc_req *rq = bound_rq(MSC_OP_NONDW_WR, &ic->wr_dtp->tp);
    rq->rflags = MSC_REQ_SI_FLAG_FIRST_STAGE;
    struct ndm_dev::wr_sram_blk *slot = sram0();
    const auto saved = *slot;
    slot->state = 1;
    md->prep_pending[1][0].store(1);
    const u64 enq0 = cq_of(rq)->enq.load();
    const u64 frees0 = counted(rq)->frees;
    u8 *pend = sch_pend_byte(sds->wrgrp_pend, du->wg->dev_idx);
    *pend = 1;

    process_early_completion_resp(cs, ct, tag_of(rq), 0);
    EXPECT_EQ(slot->state, 0u) << "the data left the write SRAM";
    EXPECT_TRUE(rq->rflags & MSC_REQ_SI_FLAG_EARLY_DONE);
    EXPECT_EQ(counted(rq)->frees, frees0) << "an early response is no completion";
    EXPECT_EQ(*pend, 0) << "the write group's pass ran";
    EXPECT_EQ(du->wg->drain_token.load(), 1);

    slot->state = 1;    /* the next write holds the slot */
    comp_complete_tag(cs, ct, tag_of(rq), 0);
    EXPECT_TRUE(rq->rflags & MSC_REQ_SI_FLAG_SECOND_STAGE);
    EXPECT_EQ(cq_of(rq)->enq.load(), enq0) << "not moved on its first completion";
    take(rq, &md->bewr_tp);
    comp_complete_tag(cs, ct, tag_of(rq), 0);
    EXPECT_EQ(cq_of(rq)->enq.load(), enq0 + 1) << "moved on its second";
    EXPECT_EQ(md->prep_pending[1][0].load(), 0);
    EXPECT_EQ(slot->state, 1u) << "freed once only";
    pop_handed(rq);
    *slot = saved;
}

/* A DW-Commit's early response saves its tag for the combined commit and
 * finishes nothing; a read's response takes the completion steps without
 * the check value. */
TEST_F(Consol, CommitSavesItsTagAndReadsCompleteWithoutCheckValue)
{
    become_comp_worker();
    hold_worker();
    struct comp_state *cs = &sds->comp;
    const u32 ct = ic->ctrl_idx;

    struct msc_req *cm = bound_rq(MSC_OP_DW_COMMIT, &md->bewr_tp);
    md->saved_wow_tag = 0xFFFF;
    const u64 enq0 = cq_of(cm)->enq.load();
    const u64 frees0 = counted(cm)->frees;
    process_early_completion_resp(cs, ct, tag_of(cm), 0);
    EXPECT_EQ(md->saved_wow_tag, tag_of(cm));
    EXPECT_EQ(counted(cm)->frees, frees0);
    EXPECT_EQ(cq_of(cm)->enq.load(), enq0);
    EXPECT_EQ(counted(cm)->rq, cm) << "keeps its tag for the completion";

    struct msc_req *rd = bound_rq(MSC_OP_READ, &ic->rd_dtp[0].tp);
    rd->iou->comp_word = 0xFFFF;
    process_early_completion_resp(cs, ct, tag_of(rd), 0x1234);
    EXPECT_EQ(rd->iou->comp_word, 0xFFFF);
    EXPECT_EQ(counted(rd)->frees, counted(rd)->allocs);
    EXPECT_EQ(cq_of(rd)->enq.load(), enq0 + 1);
    pop_handed(rd);
    sch_comp_put_mtags(sc, rd);
}

/* A DW-Commit whose error report named an alternate location keeps its
 * write SRAM at its early response: its recovery reads take the data back
 * out of it, and another write given the slot meanwhile would overwrite
 * it. A commit without one, or one that completes parked writes, gives it
 * back there. */
TEST_F(Consol, AlternateCommitKeepsItsSramForTheRecoveryReads)
{
    become_comp_worker();
    hold_worker();
    struct comp_state *cs = &sds->comp;
    const u32 ct = ic->ctrl_idx;
    struct ndm_dev::wr_sram_blk *slot = sram0();
    const auto saved = *slot;
    const u32 saved_noewt = md->dw_tbl[0].non_ewt;
    md->dw_tbl[0].non_ewt = 0;
    struct Case {
        u32 cflags, rflags;
        bool kept;
    } cases[] = {
        {MSC_REQ_CF_ALT_USED, 0, true},
        {0, 0, false},
        {MSC_REQ_CF_ALT_USED, MSC_REQ_SI_FLAG_WAIT_COMMIT, false},
    };
    /* An early response leaves the commit its tag: one request serves. */
    struct msc_req *cm = bound_rq(MSC_OP_DW_COMMIT, &md->bewr_tp);
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.cflags << "/" << k.rflags);
        cm->cflags = k.cflags;
        cm->rflags = k.rflags;
        slot->state = 1;
        process_early_completion_resp(cs, ct, tag_of(cm), 0);
        EXPECT_EQ(slot->state, k.kept ? 1u : 0u);
        EXPECT_EQ((cm->cflags & MSC_REQ_CF_SRAM_FREED) != 0, !k.kept);
        EXPECT_EQ(md->saved_wow_tag, tag_of(cm));
    }
    md->dw_tbl[0].non_ewt = saved_noewt;
    *slot = saved;
}

/* A response beyond the expected count freezes the card. */
TEST_F(Consol, SecondCompletionFreezes)
{
    become_comp_worker();
    struct comp_state *cs = &sds->comp;
    const u32 ct = ic->ctrl_idx;
    struct msc_req *rd = bound_rq(MSC_OP_READ, &ic->rd_dtp[0].tp);
    struct mtag_rec *e = counted(rd);
    e->allocs = e->frees = 3;
    const u16 t = tag_of(rd);
    plat_dmesg_clear();
    std::thread([=] { process_early_completion_resp(cs, ct, t, 0); }).detach();
    char want[160];
    snprintf(want, sizeof(want), "frozen state.*Unexpected CTR0 response on tag=0x%x\\(mtag=0x%x stag=0x0\\)", t,
             t >> 3);
    EXPECT_TRUE(plat_dmesg_wait(want, 5000));
    EXPECT_EQ(e->frees, 3u);
}

/* One plane's code from its slices, the partial-erase line and the blocks
 * recorded to-be-bad. */
TEST_F(Consol, PlaneFromSlicesWithLogAndBadBlocks)
{
    ASSERT_NE(dev->b2mu, nullptr);
    enum { NONE, LOG_E, LOG_I };
    struct Case {
        const char *what;
        u32 op;
        u32 nio_flags;
        u32 cflags;
        u8 s[2][2];     /* columns 0 and 1, slices 0 and 1 */
        u8 skip[2];
        u8 report[2];
        u8 want;
        int log;
        u32 recorded;
    };
    const u32 R = MSC_OP_READ, MIX = NIO_FLAG_RD_CONSOLIDATE;
    const Case cases[] = {
        {"one erased, one good", R, 0, 0, {{3, 0}, {0, 0}}, {0, 3}, {0, 0}, 5, LOG_E, 1},
        {"both erased", R, 0, 0, {{3, 3}, {0, 0}}, {0, 3}, {0, 0}, 3, NONE, 0},
        {"partial erase beside a UE", R, 0, 0, {{3, 6}, {0, 0}}, {0, 3}, {0, 0}, 6, NONE, 1},
        {"mixed: one UE one erased", R, MIX, 0, {{3, 6}, {0, 0}}, {0, 3}, {0, 0}, 6, NONE, 1},
        {"mixed: more erased, nothing recorded", R, MIX, 0, {{3, 6}, {3, 0}}, {0, 2}, {0, 0}, 3, NONE, 0},
        {"mixed rule off", R, MIX, MSC_REQ_CF_NO_MIXED_RULE, {{3, 6}, {3, 0}}, {0, 2}, {0, 0}, 6, NONE, 1},
        {"no bad-block check: suppressed line", R, NIO_FLAG_NO_BB_CHECK, 0, {{3, 0}, {0, 0}}, {0, 3}, {0, 0}, 5,
         LOG_I, 0},
        {"skipped slice not recorded", R, 0, 0, {{6, 0}, {0, 0}}, {0, 3}, {1, 0}, 6, NONE, 0},
        {"erase failure", MSC_OP_ERASE, 0, 0, {{9, 0}, {0, 0}}, {0, 3}, {0, 0}, 9, NONE, 1},
    };
    u32 n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        struct msc_req *rq = plane_rq(k.op, 2);
        struct zio *zz = rq->zio;
        struct iounit *u = rq->iou;
        zz->nio.flags = k.nio_flags;
        rq->cflags = k.cflags;
        /* a block of its own per case */
        ASSERT_EQ(lbn2pbn(z, (s64)(++n * z->er_blk_sz * z->num_dus), &rq->pa), 0);
        struct ndm_du *d = &z->dus[rq->pa.du];
        rq->du = d;
        rq->mscb = d->mscb;
        rq->stat_kind = k.op;
        for (u32 c = 0; c < 2; c++) {
            rq->skip_mask[c] = k.skip[c];
            rq->report_mask[c] = k.report[c];
            rq->slice_status[c][1] = k.s[c][0];
            rq->slice_status[c][2] = k.s[c][1];
        }
        rq->rflags = MSC_REQ_SI_FLAG_SLOW_STATUS;
        const u64 reqs0 = tobe_reqs();
        const u64 st0 = d->sch->kind_status[k.op][k.want].load();
        plat_dmesg_clear();
        consolidate_per_slice_status_slow_for_plane(rq, 0);
        plat_dmesg_flush();
        EXPECT_EQ(rq->plane_bytes[0] & 15, k.want);
        EXPECT_EQ(u->p0_status & 15, k.want);
        EXPECT_EQ(zz->sync_status, blk_status_to_zio_status[k.want]);
        EXPECT_EQ(d->sch->kind_status[k.op][k.want].load(), st0 + 1);
        EXPECT_EQ(plat_dmesg_has(":E] Partial Erased Block Error: Op=0(Read) "), k.log == LOG_E);
        EXPECT_EQ(plat_dmesg_has(":I] s Partial Erased Block Error: Op=0(Read) "), k.log == LOG_I);
        EXPECT_EQ(tobe_reqs() - reqs0, k.recorded);
    }
}

/* The two halves of a sub-block read share their unit, whose data take
 * each column's first slice from the first half and its second from the
 * second: the unit's per-slice codes are each half's own slice, whichever
 * half completes last. */
TEST_F(Consol, SubBlockReadHalvesReportTheirOwnSlice)
{
    const u32 S = MSC_OP_SUB_BI_READ;
    struct msc_req *first = plane_rq(S, 2), *second = plane_rq(S, 2);
    second->iou = first->iou;
    second->zio = first->zio;
    for (struct msc_req *rq : {first, second}) {
        ASSERT_EQ(lbn2pbn(z, (s64)(40 * z->er_blk_sz * z->num_dus), &rq->pa), 0);
        rq->du = &z->dus[rq->pa.du];
        rq->mscb = rq->du->mscb;
        rq->stat_kind = S;
        rq->rflags = MSC_REQ_SI_FLAG_SLOW_STATUS;
        rq->zio->nio.flags = NIO_FLAG_NO_BB_CHECK;
    }
    first->uflags = MSC_UFLAG_SUBBI_FIRST;
    second->uflags = MSC_UFLAG_SUBBI_SECOND;
    /* Column 0: its first slice erased where the first half read it, its
     * second whole; column 1 the other way round. Each half skips the
     * slice the other reads. */
    for (u32 c = 0; c < 2; c++) {
        first->skip_mask[c] = 2;
        second->skip_mask[c] = 1;
        first->report_mask[c] = second->report_mask[c] = 3;
    }
    first->slice_status[0][1] = 3, first->slice_status[1][1] = 0;
    second->slice_status[0][2] = 0, second->slice_status[1][2] = 3;
    for (const bool first_last : {false, true}) {
        SCOPED_TRACE(first_last ? "first half completes last" : "second half completes last");
        first->iou->p0_det_status = 0;
        first->iou->p0_status = 0;
        first->plane_bytes[0] = second->plane_bytes[0] = 0;
        consolidate_per_slice_status_slow_for_plane(first_last ? second : first, 0);
        consolidate_per_slice_status_slow_for_plane(first_last ? first : second, 0);
        EXPECT_EQ(first->iou->p0_det_status & 0xFFFFFFFFull, 0x03000003ull);
    }
}

/* The reason each operation and code records, on the slice and block given,
 * the block moved one plane for plane 1; reason 15 records nothing. A second
 * mark with the same reason counts as a repeat, which proves the reason. */
TEST_F(Consol, BadBlockReasons)
{
    ASSERT_NE(dev->b2mu, nullptr);
    struct Case {
        u32 op;
        u8 code;
        int reason;     /* -1: none */
    };
    const Case cases[] = {
        {MSC_OP_READ, 1, 12},       {MSC_OP_READ, 6, 3},        {MSC_OP_READ, 5, 0},
        {MSC_OP_READ, 13, 0},       {MSC_OP_READ, 3, -1},       {MSC_OP_SUB_BI_READ, 6, 3},
        {MSC_OP_DW_COMMIT, 9, 9},   {MSC_OP_DW_COMMIT, 12, 9},  {MSC_OP_NONDW_WR, 10, 9},
        {MSC_OP_NONDW_WR, 6, -1},   {MSC_OP_ERASE, 13, 10},     {MSC_OP_DW_WRITE, 9, -1},
    };
    const u32 sh = z->eb_shift;
    u32 n = 0;
    for (const auto &k : cases) {
        for (u32 plane = 0; plane < 2; plane++) {
            SCOPED_TRACE(::testing::Message() << "op " << k.op << " code " << (int)k.code << " plane " << plane);
            struct msc_req *rq = own_rq();
            rq->op = k.op;
            rq->zone = z;
            rq->du = du;
            struct ndm_pbn pa = {};
            ASSERT_EQ(lbn2pbn(z, (s64)(++n * 2 * z->er_blk_sz * z->num_dus), &pa), 0);
            rq->du = &z->dus[pa.du];
            struct ndm_pbn moved = pa;
            moved.blk += 1u << sh;
            const struct ndm_du *d = rq->du;
            const u32 sl = lane_slice(d, 0, 1), ch = d->cols[0].chan, sch = d->cols[0].schan;
            const u64 reqs0 = tobe_reqs();
            do_b2mu_processing_on_blkb_in_plane(rq, plane, sl, ch, sch, k.code, &pa);
            const struct ndm_pbn &at = plane ? moved : pa;
            const struct ndm_pbn &other = plane ? pa : moved;
            if (k.reason < 0) {
                EXPECT_EQ(tobe_reqs(), reqs0);
                EXPECT_FALSE(b2mu_is_tobe_bad_unlocked(dev->b2mu, sl, ch, sch, &at, sh));
                continue;
            }
            EXPECT_EQ(tobe_reqs(), reqs0 + 1);
            EXPECT_TRUE(b2mu_is_tobe_bad_unlocked(dev->b2mu, sl, ch, sch, &at, sh));
            EXPECT_FALSE(b2mu_is_tobe_bad_unlocked(dev->b2mu, sl, ch, sch, &other, sh));
            const u64 rep0 = tobe_repeats();
            EXPECT_EQ(b2mu_mark_tobe_bad(dev->b2mu, sl, ch, sch, &at, (u32)k.reason, sh), 0);
            EXPECT_EQ(tobe_repeats(), rep0 + 1) << "recorded with reason " << k.reason;
        }
    }
}

} // namespace

/* Delayed-write start and commit on a model card's MSCB and DU: the ops the
 * card gets, the per-column state they leave, the write-order wait and the
 * write SRAM slot rules. The card's completion worker completes them; the
 * controller's executor stays paused from an issue until the test waits, so
 * that what the issue left can be looked at first. */
#include <string>
#include <thread>
#include <vector>

#include "ndm_issue_fixture.h"
#include "ndm_wcomp.h"
#include "ndm/ndm_alt.h"
#include "sch/issue/sch_aggr.h"
#include "sch/core/gworker.h"
#include "lib/sch_queue.h"
#include "kplat/host.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_rules.h"
#include "sch/comp/comp_int.h"
#include "ndm/sch_tables.h"

namespace {

template <typename F> bool freezes_with(F fn, const std::string &text)
{
    plat_dmesg_clear();
    std::thread(fn).detach();
    return plat_dmesg_wait("frozen state.*" + text, 5000);
}

constexpr u64 CLASS_MASK = 0x00FF000000000000ull;
/* Bits 16-31: prev_tag with the kind and dependency bits ORed over it. */
u32 mid(const ctl_op &op) { return (u32)(op.w0 >> 16) & 0xFFFF; }

class Dw : public NdmIssueTest {
protected:
    void ready() override
    {
        hold_worker();
        saved_cap = dev->cap_byte;
        dev->cap_byte |= 0x1;               /* the card writes without early termination */
        z->esr_off = 0;
        z->esr_enabled = 1;
        for (u32 c = 0; c < z->ncols; c++)
            md->dw_info[c].st = MSCB_DW_IDLE;
        memcpy(slots0, dev->wr_sram_tbl, sizeof(slots0));
        hc = ms->ctrl_idx;
        comp.on(dev);
    }
    /* Every write SRAM slot free again, with its SRAM address. */
    void free_slots() { memcpy(dev->wr_sram_tbl, slots0, sizeof(slots0)); }
    /* The commit's DU committing on every column, each column's first write
     * slot taken by a DW-Start of owner. */
    void committing_with_slots_taken(struct msc_req *cm, u32 owner)
    {
        for (u32 c = 0; c < z->ncols; c++) {
            cm->sram_slot[c] = 0;
            md->ws_slot[c] = 0;
            md->ws_nslots[c] = 1;
            md->dw_info[c].st = MSCB_DW_COMMITTING;
            dev->wr_sram_tbl[du->cols[c].mslice][du->cols[c].chan][du->wr_sram_blk[c]] = {1, owner, MSC_OP_DW_START,
                                                                                        0, 0};
        }
    }
    void TearDown() override
    {
        if (card())
            hw_exec_resume(card(), hc);
        comp.off();
        dev->cap_byte = saved_cap;
        NdmIssueTest::TearDown();
    }

    struct msc_req *make(u32 op, u32 blk, u32 iou_flags = 0)
    {
        struct nio *io = early_io(NIO_OP_DW);
        struct msc_req *rq = own_rq();
        rq->op = op;
        rq->mscb = du->mscb;
        rq->du = du;
        rq->zone = z;
        rq->zio = nio_to_zio(io);
        rq->iou = io->iou;
        rq->iou->flags |= iou_flags;
        rq->pa.blk = blk;
        msc_req_init_si_fields(rq, 0);
        op_static_info[op].prep_nolock(rq);
        /* No backlog unless a test makes one: just this start is pending. */
        md->fw_dwst_prepared.store(md->fw_dwst_issued + 1);
        if (du->wg)
            du->wg->fw_dp_dwst_prepared.store(du->wg->fw_dp_dwst_issued + 1);
        return rq;
    }

    std::vector<ctl_op> staged(u32 n)
    {
        return std::vector<ctl_op>(ic->ops, ic->ops + n);
    }

    int start(struct msc_req *rq)
    {
        hw_exec_pause(card(), hc);
        memset(ic->ops, 0, ic->nops_max * sizeof(*ic->ops));
        return prep_and_issue_dwstart(ic, rq, nullptr);
    }

    /* As the write-queue dispatcher would: commit tags, slots and state, then issue. */
    void commit(struct msc_req *rq)
    {
        ASSERT_EQ(sch_take_mtags(ic, &ic->dwst_tp, rq, 1, MTAG_OWN_LAST), 0);
        for (u32 i = 0; i < rq->ncols; i++)
            rq->sram_slot[rq->cols[i]] = md->dw_tbl[0].sram_slot[rq->cols[i]];
        set_mscb_dw_state_on_all_cols(rq, MSCB_DW_COMMITTING);
        hw_exec_pause(card(), hc);
        memset(ic->ops, 0, ic->nops_max * sizeof(*ic->ops));
        ASSERT_TRUE(mscb_issue_trylock(ic));
        issue_dwcommit(ic, rq);
        mscb_issue_unlock(ic);
    }

    /* The card runs again; the completion hook counted rq in its zio. */
    bool wait_done(struct msc_req *rq)
    {
        hw_exec_resume(card(), hc);
        return wcomp::until([&] { return wcomp::completed(rq->zio) > 0; });
    }

    /* Blocks whose page index in their erase block is 0, 1, 2, ... */
    u32 page_blk(u32 q)
    {
        for (u32 b = 0;; b++)
            if (sch_page_in_eb(z, b) == q)
                return b;
    }

    /* A DW-Start on page q of the first erase block, completed on the card. */
    struct msc_req *opened(u32 q, u32 iou_flags = 0)
    {
        struct msc_req *st = make(MSC_OP_DW_START, page_blk(q), iou_flags);
        EXPECT_EQ(start(st), 0);
        EXPECT_TRUE(wait_done(st));
        EXPECT_EQ(md->dw_info[0].st, (u32)MSCB_DW_OPEN);
        return st;
    }
    /* The open delayed write committed and completed: columns idle again. */
    void closed(u32 q) { closed_at(page_blk(q)); }
    void closed_at(u32 blk, u32 iou_flags = 0)
    {
        struct msc_req *cm = make(MSC_OP_DW_COMMIT, blk, iou_flags);
        cm->uflags |= iou_flags & IOU_FLAG_DOUBLE_PLANE;
        commit(cm);
        EXPECT_TRUE(wait_done(cm));
        EXPECT_EQ(md->dw_info[0].st, (u32)MSCB_DW_IDLE);
    }

    u8 saved_cap = 0;
    decltype(ndm_dev::wr_sram_tbl) slots0;
    unsigned hc = 0;
    wcomp::RealCompletion comp;
};

class DwForm : public Dw, public testing::WithParamInterface<int> {};

TEST_P(DwForm, FullWidthStartIsNonEwtByDefaultAndEwtWithTheUnitFlag)
{
    struct { u32 iou_flags; u32 non_ewt; } cases[] = {{0, 1}, {IOU_FLAG_NO_NONEWT, 0}};
    {
        auto &k = cases[GetParam()];
        SCOPED_TRACE(k.iou_flags);
        for (u32 c = 0; c < z->ncols; c++)
            md->dw_info[c].st = MSCB_DW_IDLE;
        free_slots();
        struct msc_req *rq = make(MSC_OP_DW_START, page_blk(0), k.iou_flags);
        ASSERT_EQ(rq->ncols, z->ncols);
        u16 prev[4];
        for (u32 c = 0; c < 4; c++)
            prev[c] = ic->cols[c].chain_tag;
        ASSERT_EQ(start(rq), 0);
        EXPECT_EQ(md->dw_tbl[0].non_ewt, k.non_ewt);
        u32 base = (u32)rq->mtags[rq->nmtags - 1] << 3;
        u32 cmd = ctlop_cmd_word(dev, 0x11);
        auto ops = staged(z->ncols);
        for (u32 c = 0; c < z->ncols; c++) {
            SCOPED_TRACE(c);
            const ctl_op &op = ops[c];
            EXPECT_EQ(op.w0 & CLASS_MASK, 0x0098000000000000ull);
            EXPECT_EQ(mid(op), (u32)(prev[c] | 0x2000));      /* prev_tag, kind bit 29, no dependency */
            EXPECT_EQ(op.w0 & 0x1FFF, base + c);
            EXPECT_EQ((op.w0 >> 13) & 7, c == 0 ? z->ncols & 7 : 0u);
            u32 a = dev->wr_sram_tbl[du->cols[c].mslice][du->cols[c].chan][du->wr_sram_blk[c]].blk;
            EXPECT_EQ((u32)op.w1, a | cmd | 0x40000000u | (k.non_ewt ? 0 : 0x20000000u));
            EXPECT_EQ(md->dw_info[c].st, (u32)MSCB_DW_STARTING);
            EXPECT_EQ(md->rdb_dw_info[c].dw_col_flags, k.non_ewt ? 4u : 0u);
            EXPECT_EQ((du->plane_type >> (2 * c)) & 3, 1u);
            auto &s = dev->wr_sram_tbl[du->cols[c].mslice][du->cols[c].chan][du->wr_sram_blk[c]];
            EXPECT_EQ(s.state, 1u);
            EXPECT_EQ(s.owner, du->du_no);
            EXPECT_EQ(s.op_kind, (u32)MSC_OP_DW_START);
        }
        EXPECT_EQ(md->overlap, 0);
        EXPECT_EQ(rq->rflags & (MSC_RQF_AUTO_NONDW | MSC_RQF_TABLE_B), 0u);
        ASSERT_TRUE(wait_done(rq));
        for (u32 c = 0; c < z->ncols; c++)
            EXPECT_EQ(md->dw_info[c].st, (u32)MSCB_DW_OPEN);
        EXPECT_EQ(rq->nmtags, 0) << "tags back";
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, DwForm, testing::Values(0, 1));

/* Each commit closes a start the card completed; the MSCB's first commit is sampled. */
TEST_F(Dw, CommitSampledFirstThenNonEwtWithBit52AndBareOtherwise)
{
    ic->issue_ctr[MSC_OP_DW_COMMIT] = 0;
    struct { u32 iou_flags; u32 non_ewt; bool sampled; u64 cls; u32 flag; bool early; } cases[] = {
        {0, 1, true, 0x00A8000010000000ull, RQF_SAMPLED, false},
        {0, 1, false, 0x00B8000010000000ull, MSC_RQF_NONEWT_COMMIT, true},
        {IOU_FLAG_NO_NONEWT, 0, false, 0x00A8000010000000ull, 0, false},
    };
    u32 q = 0;
    for (auto &k : cases) {
        SCOPED_TRACE(q);
        opened(q, k.iou_flags);
        ASSERT_EQ(md->dw_tbl[0].non_ewt, k.non_ewt);
        struct msc_req *rq = make(MSC_OP_DW_COMMIT, page_blk(q++));
        hw_exec_log_clear(card());
        u64 issued = md->dwc_issued;
        u16 prev[4];
        u8 dep[4];
        for (u32 c = 0; c < 4; c++) {
            prev[c] = ic->cols[c].chain_tag;
            dep[c] = ic->cols[c].dep_kind;
        }
        commit(rq);
        EXPECT_EQ(md->dwc_issued, issued + 1);
        EXPECT_EQ(rq->rflags & (RQF_SAMPLED | MSC_RQF_NONEWT_COMMIT), k.flag);
        u16 owner = rq->mtags[rq->nmtags - 1];
        u32 base = (u32)owner << 3;
        auto ops = staged(z->ncols);
        for (u32 c = 0; c < z->ncols; c++) {
            const struct mdb_col *mc = &md->cols[c];
            EXPECT_EQ(ops[c].w0 & CLASS_MASK, k.cls & CLASS_MASK);
            u32 d = dep[c] == 1 ? 0x8000 : dep[c] == 2 ? 0x4000 : 0;
            u32 want = prev[c] == (u16)(base + c) ? 0x1000 : (prev[c] | 0x1000 | d);
            EXPECT_EQ(mid(ops[c]), want);
            EXPECT_EQ((ops[c].w0 >> 32) & 7, (u64)mc->schan + 2);
            EXPECT_EQ(ops[c].w1, 0u);
            EXPECT_EQ((ops[c].w0 & CTLOP_SAMPLE) != 0, k.sampled);
            EXPECT_EQ(ops[c].w0 & 0xFFF, (base + c) & 0xFFF);
            EXPECT_EQ(ic->cols[c].chain_tag, (u16)(base + c));
            EXPECT_EQ(ic->cols[c].dep_kind, 1);
        }
        ASSERT_TRUE(wait_done(rq));
        const u16 early = (u16)(0x2000 | owner << 3), fin = (u16)(0x4000 | owner << 3);
        ASSERT_TRUE(wcomp::until([&] { return wcomp::resp_count(card(), hc, fin) == 1; }));
        EXPECT_EQ(wcomp::resp_count(card(), hc, early), k.early ? 1 : 0) << "0x2000 | mtag << 3 where asked";
        if (k.early) {
            u64 es = 0, fs = 0;
            for (const auto &e : hw_exec_log_of(card(), HW_EXEC_RESP, hc)) {
                if (e.resp == early)
                    es = e.seq;
                if (e.resp == fin)
                    fs = e.seq;
            }
            EXPECT_LT(es, fs) << "the early response before the completion";
        }
        EXPECT_EQ(md->dw_info[0].st, (u32)MSCB_DW_IDLE);
        EXPECT_TRUE(wcomp::errors_none(card(), hc));
    }
    EXPECT_EQ(ic->issue_ctr[MSC_OP_DW_COMMIT], 3u);
}

TEST_F(Dw, CommitReleasesTheEraseHoldOncePreparedWritesAreIssued)
{
    opened(0, IOU_FLAG_NO_NONEWT);
    struct msc_req *rq = make(MSC_OP_DW_COMMIT, page_blk(0));
    md->dwc_issued = md->dwc_prepared - 1;
    md->nonewt_prepared = md->nonewt_issued;
    ic->er_blocked_wr = 1;
    ic->wr_cnt_er_unblock = ~0ull - 1;
    clear_marks();
    commit(rq);
    EXPECT_EQ(ic->er_blocked_wr, 0);
    EXPECT_EQ(sds->ev.b[SCH_EV_MSCB_ERASE], 1);
    EXPECT_TRUE(wait_done(rq));
}

TEST_F(Dw, StartByColumnState)
{
    struct { u32 st; int rc; u32 after; u8 status; } cases[] = {
        {MSCB_DW_NOT_READY, 0, MSCB_DW_NOT_READY, 8},
        {MSCB_DW_IDLE, 0, MSCB_DW_STARTING, 0},
        {MSCB_DW_STARTING, 0, MSCB_DW_STARTING, 14},
        {MSCB_DW_OPEN, 0, MSCB_DW_OPEN, 14},
        {MSCB_DW_COMMITTING, -EBUSY, MSCB_DW_COMMITTING, 0},    /* no overlap flag */
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.st);
        free_slots();
        for (u32 c = 0; c < z->ncols; c++)
            md->dw_info[c].st = c == 1 ? k.st : MSCB_DW_IDLE;
        md->overlap = 0;
        struct msc_req *rq = make(MSC_OP_DW_START, page_blk(1));
        const u64 ordered = md->ordered_issued;
        EXPECT_EQ(start(rq), k.rc);
        EXPECT_EQ(md->dw_info[1].st, k.after);
        /* Ended without issue, it still leaves the write order: siblings
         * whose DW-Starts counted it go on. */
        EXPECT_EQ(md->ordered_issued, ordered + (k.rc ? 0 : 1));
        if (k.status) {
            EXPECT_TRUE(rq->rflags & RQF_NO_ISSUE);
            EXPECT_EQ(rq->plane_bytes[0] & 15, k.status);
        } else if (!k.rc) {
            ASSERT_TRUE(wait_done(rq));
            EXPECT_EQ(md->dw_info[1].st, (u32)MSCB_DW_OPEN);
        }
        if (k.status) {
            ASSERT_TRUE(wait_done(rq)) << "ended without issue through completion";
            EXPECT_EQ(rq->zio->sync_status, blk_status_to_zio_status[k.status]);
        }
        if (k.st == MSCB_DW_NOT_READY) {
            EXPECT_EQ(ic->cols[1].eb_blocked[page_blk(1) >> z->eb_shift], 1u);
        }
    }
}

TEST_F(Dw, BacklogMakesAutoNonDwHeldWithoutTagsAndItsCommitProgramsData)
{
    struct msc_req *rq = make(MSC_OP_DW_START, page_blk(0));
    md->fw_dwst_prepared.store(md->fw_dwst_issued + 2);
    ASSERT_EQ(start(rq), 0);
    EXPECT_EQ(rq->nmtags, 0);
    EXPECT_EQ(md->overlap, 1);
    EXPECT_EQ(md->dw_tbl[0].non_ewt, 0u);
    EXPECT_TRUE(rq->rflags & MSC_RQF_AUTO_NONDW);
    EXPECT_EQ(msc_req_of_hold_node(stq_pop(&md->stq[0])), rq);
    for (u32 c = 0; c < z->ncols; c++)
        EXPECT_EQ(md->dw_info[c].st, (u32)MSCB_DW_OPEN);

    struct msc_req *cm = make(MSC_OP_DW_COMMIT, page_blk(0));
    cm->rflags |= MSC_RQF_AUTO_NONDW;
    ic->issue_ctr[MSC_OP_DW_COMMIT] = 1;
    commit(cm);
    auto ops = staged(z->ncols);
    for (u32 c = 0; c < z->ncols; c++) {
        EXPECT_EQ(ops[c].w0 & CLASS_MASK, 0x00B8000000000000ull);   /* non-EWT completion asked */
        EXPECT_EQ(mid(ops[c]) & 0x3000, 0x2000u);                  /* kind bit 29: program with data */
        EXPECT_EQ((ops[c].w0 >> 32) & 7, 0u);
        EXPECT_EQ((u32)ops[c].w1 & 0x7FFFFFFF & ~0x3Fu, ctlop_cmd_word(dev, 0x11) & 0x7FFFFFFF & ~0x3Fu);
    }
    EXPECT_TRUE(cm->rflags & MSC_RQF_NONEWT_COMMIT);

    /* A committing DU with the overlap flag and a backlog overlaps into table B. */
    free_slots();
    struct msc_req *ov = make(MSC_OP_DW_START, page_blk(1));
    md->fw_dwst_prepared.store(md->fw_dwst_issued + 2);
    ASSERT_EQ(start(ov), 0);
    EXPECT_EQ(md->table_b_active, 1);
    EXPECT_TRUE(ov->rflags & MSC_RQF_TABLE_B);
    EXPECT_EQ(msc_req_of_hold_node(stq_pop(&md->stq[1])), ov);
    for (u32 c = 0; c < z->ncols; c++) {
        EXPECT_EQ(md->dw_info[c].st, (u32)MSCB_DW_COMMITTING);
        EXPECT_EQ(md->overlap_dw_info[c].st, (u32)MSCB_DW_OPEN);
    }
    /* the auto-non-DW commit programs on the card and completes */
    ASSERT_TRUE(wait_done(cm));
    EXPECT_EQ(cm->zio->sync_status, 0);
}

/* A start whose unit asks for early write termination is never held: its
 * caller acknowledges the data once they are in SRAM, which only an open
 * EWT write keeps over a power loss. A backlog leaves it a normal start;
 * over a commit it waits instead of overlapping. */
TEST_F(Dw, EwtOnlyStartIsNeverHeld)
{
    struct { const char *name; u32 st; int rc; u32 after; } cases[] = {
        {"idle", MSCB_DW_IDLE, 0, MSCB_DW_STARTING},
        {"committing", MSCB_DW_COMMITTING, -EBUSY, MSCB_DW_COMMITTING},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        free_slots();
        for (u32 c = 0; c < z->ncols; c++)
            md->dw_info[c].st = k.st;
        md->overlap = 1;
        md->table_b_active = 0;
        struct msc_req *rq = make(MSC_OP_DW_START, page_blk(0), IOU_FLAG_NO_NONEWT);
        md->fw_dwst_prepared.store(md->fw_dwst_issued + 2);
        EXPECT_EQ(start(rq), k.rc);
        EXPECT_FALSE(rq->rflags & (MSC_RQF_AUTO_NONDW | MSC_RQF_TABLE_B));
        EXPECT_EQ(md->table_b_active, 0);
        EXPECT_EQ(md->dw_info[0].st, k.after);
        if (k.rc)
            continue;
        EXPECT_GT(rq->nmtags, 0);
        EXPECT_EQ(md->overlap, 0);
        ASSERT_TRUE(wait_done(rq));
        EXPECT_EQ(md->dw_info[0].st, (u32)MSCB_DW_OPEN);
    }
}

/* A held start never reaches the card, yet takes write SRAM: its commit
 * gives the slots back, or the DU's next start waits for ever. */
TEST_F(Dw, HeldAutoNonDwStartGivesItsSramBackWithItsCommit)
{
    struct msc_req *rq = make(MSC_OP_DW_START, page_blk(0));
    md->fw_dwst_prepared.store(md->fw_dwst_issued + 2);
    ASSERT_EQ(start(rq), 0);
    ASSERT_TRUE(rq->rflags & MSC_RQF_AUTO_NONDW);
    auto slot = [&](u32 c) -> ndm_dev::wr_sram_blk & {
        return dev->wr_sram_tbl[du->cols[c].mslice][du->cols[c].chan][du->wr_sram_blk[c] + rq->sram_slot[c]];
    };
    for (u32 c = 0; c < z->ncols; c++)
        EXPECT_EQ(slot(c).state, 1u);
    struct msc_req *cm = make(MSC_OP_DW_COMMIT, page_blk(0));
    cm->rflags |= MSC_RQF_AUTO_NONDW;
    commit(cm);
    ASSERT_TRUE(wait_done(cm));
    EXPECT_EQ(cm->zio->sync_status, 0);
    for (u32 c = 0; c < z->ncols; c++)
        EXPECT_EQ(slot(c).state, 0u) << c;
    struct msc_req *next = make(MSC_OP_DW_START, page_blk(1));
    EXPECT_EQ(start(next), 0) << "the next start gets its slots";
    EXPECT_TRUE(wait_done(next));
}

/* A commit that had its early response gave its write SRAM back then; by
 * its final completion another delayed write may own those slots, and
 * freeing them again would let a third one share them. One that asked for
 * the early response (the issue side's mark) but never had it still holds
 * its slots: its final completion gives them back, or the DU's next start,
 * and the write-group siblings sharing the slots, wait for ever. */
TEST_F(Dw, FinalCommitCompletionLeavesSlotsTheEarlyResponseGaveBack)
{
    for (bool noewt : {false, true})
        for (bool early : {false, true}) {
            SCOPED_TRACE(std::string(noewt ? "no-EWT" : "EWT") +
                         (early ? ", after an early response" : ", no early response"));
            free_slots();
            struct msc_req *cm = make(MSC_OP_DW_COMMIT, page_blk(0));
            cm->rflags |= MSC_RQF_NONEWT_COMMIT;
            if (early)
                cm->cflags |= MSC_REQ_CF_SRAM_FREED;
            md->dw_tbl[0].non_ewt = noewt ? 1 : 0;
            committing_with_slots_taken(cm, du->du_no + 1);
            do_sch_updates_on_comp_for_dwcommit(cm);
            for (u32 c = 0; c < z->ncols; c++) {
                EXPECT_EQ(md->dw_info[c].st, (u32)MSCB_DW_IDLE);
                EXPECT_EQ(dev->wr_sram_tbl[du->cols[c].mslice][du->cols[c].chan][du->wr_sram_blk[c]].state,
                          early ? 1u : 0u)
                    << c;
            }
        }
    md->dw_tbl[0].non_ewt = 0;
}

/* Requests come from a pool: one that last served a write whose early
 * response gave its SRAM back must not carry that into its next use, or
 * that commit leaves its slots taken and the write group sharing them
 * stops. */
TEST_F(Dw, ReusedRequestCommitGivesItsSramBack)
{
    for (bool noewt : {false, true}) {
        SCOPED_TRACE(noewt ? "no-EWT" : "EWT");
        free_slots();
        struct msc_req *cm = make(MSC_OP_DW_COMMIT, page_blk(0));
        cm->cflags = MSC_REQ_CF_SRAM_FREED;     /* its last use */
        msc_req_init_si_fields(cm, 0);
        EXPECT_EQ(cm->cflags, 0u);
        md->dw_tbl[0].non_ewt = noewt ? 1 : 0;
        committing_with_slots_taken(cm, du->du_no);
        do_sch_updates_on_comp_for_dwcommit(cm);
        for (u32 c = 0; c < z->ncols; c++) {
            EXPECT_EQ(md->dw_info[c].st, (u32)MSCB_DW_IDLE) << c;
            EXPECT_EQ(dev->wr_sram_tbl[du->cols[c].mslice][du->cols[c].chan][du->wr_sram_blk[c]].state, 0u) << c;
        }
    }
    md->dw_tbl[0].non_ewt = 0;
}

TEST_F(Dw, StartWaitsForSiblingsOrderedWrites)
{
    struct wrgrp *wg = du->wg;
    ASSERT_NE(wg, nullptr);
    struct msc_req *rq = make(MSC_OP_DW_START, page_blk(0));
    u32 sib = wg->num_dus;
    for (u32 i = 0; i < wg->num_dus && i < 4; i++)
        if (wg->dus[i] != du) {
            sib = i;
            break;
        }
    if (sib == wg->num_dus) {
        EXPECT_EQ(start(rq), 0);            /* alone in its group: never waits */
        EXPECT_TRUE(wait_done(rq));
        return;
    }
    struct mdb_sch *s = wg->dus[sib]->sch;
    /* A single-plane start with two slots per column counts the double-plane writes. */
    u64 &issued = dev->plane_grp_shift ? s->ordered_dp_issued : s->ordered_issued;
    rq->wr_order[sib] = issued + 1;
    EXPECT_EQ(start(rq), -EBUSY);
    EXPECT_EQ(md->dw_info[0].st, (u32)MSCB_DW_IDLE);
    issued++;
    u64 mine = md->ordered_issued;
    EXPECT_EQ(start(rq), 0);
    EXPECT_EQ(md->ordered_issued, mine + 1);
    EXPECT_TRUE(wait_done(rq));
}

TEST_F(Dw, SramSlots)
{
    const u32 nslots = 1u << dev->plane_grp_shift;
    u32 q = 0;
    struct { bool dp; int busy_slot; u32 owner_delta; int rc; u8 slot; } cases[] = {
        {false, -1, 0, 0, 0},
        {false, 0, 0, -EBUSY, 0},           /* held by this DU for DW-Start */
        {false, 0, 1, nslots > 1 ? 0 : -EBUSY, 1},
        {true, -1, 0, nslots > 1 ? 0 : -EBUSY, 0},
        {true, 1, 1, -EBUSY, 0},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.busy_slot * 10 + k.dp);
        free_slots();
        for (u32 c = 0; c < z->ncols; c++) {
            md->dw_info[c].st = MSCB_DW_IDLE;
            if (k.busy_slot >= 0 && (u32)k.busy_slot < nslots) {
                auto &b = dev->wr_sram_tbl[du->cols[c].mslice][du->cols[c].chan][du->wr_sram_blk[c] + k.busy_slot];
                b = {1, du->du_no + k.owner_delta, MSC_OP_DW_START, 0, 0};
            }
        }
        if (k.dp && !(z->cap_mask & ZONE_CAP_DOUBLE_PLANE))
            continue;
        /* double plane: page 0 of a pair of erase blocks nothing wrote yet */
        const u32 blk = k.dp ? (4u << z->eb_shift) : page_blk(q);
        struct msc_req *rq = make(MSC_OP_DW_START, blk, k.dp ? IOU_FLAG_DOUBLE_PLANE : 0);
        rq->uflags |= k.dp ? IOU_FLAG_DOUBLE_PLANE : 0;
        op_static_info[MSC_OP_DW_START].prep_nolock(rq);
        md->fw_dwst_prepared.store(md->fw_dwst_issued + 1);
        if (du->wg)
            du->wg->fw_dp_dwst_prepared.store(du->wg->fw_dp_dwst_issued + 1);
        EXPECT_EQ(start(rq), k.rc);
        if (!k.rc) {
            EXPECT_EQ(rq->sram_slot[0], k.slot);
            ASSERT_TRUE(wait_done(rq));
            closed_at(blk, k.dp ? IOU_FLAG_DOUBLE_PLANE : 0);
            q += !k.dp;
        } else {
            EXPECT_EQ(md->dw_info[0].st, (u32)MSCB_DW_IDLE);
        }
    }
}

TEST_F(Dw, Freezes)
{
    md->dw_info[2].st = 5;
    struct msc_req *rq = make(MSC_OP_DW_START, page_blk(0));
    EXPECT_TRUE(freezes_with([this, rq] { start(rq); }, "Invalid MSCB_DW_STATE 5 in dw-start on device"));
    dev->frozen = 0;
    md->dw_info[2].st = MSCB_DW_IDLE;

    struct msc_req *one = make(MSC_OP_DW_COMMIT, page_blk(0));
    ASSERT_EQ(sch_take_mtags(ic, &ic->dwst_tp, one, 1, MTAG_OWN_LAST), 0);
    one->skip_mask[1] = 1;
    EXPECT_TRUE(freezes_with([this, one] { issue_dwcommit(ic, one); },
                             "Ignoring a single column of a meta column in a noewt-dw request.*col=1"));
    dev->frozen = 0;
}

} // namespace

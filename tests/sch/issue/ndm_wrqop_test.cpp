/* The write-queue dispatcher on a model card's MSCB and DU: entry checks,
 * the delayed-write state checks of DW-Write and DW-Commit, the DMA write
 * form a DW-Write takes, and a DW-Commit's tags, credits and issue. The
 * kinds' own issue routines are recorders here. */
#include <string>
#include <thread>
#include <vector>

#include "ndm_issue_fixture.h"
#include "kplat/host.h"
#include "sch/issue/sch_aggr.h"
#include "sch/issue/sch_entry.h"
#include "ndm/sch_issue.h"
#include "ndm/sch_tables.h"
#include "sch/issue/sch_wrq_op.h"

namespace {

template <typename F> bool freezes_with(F fn, const std::string &text)
{
    plat_dmesg_clear();
    std::thread(fn).detach();
    return plat_dmesg_wait("frozen state.*" + text, 5000);
}

int lines_with(const std::string &text)
{
    int n = 0;
    for (const std::string &l : plat_dmesg_lines())
        n += l.find(text) != std::string::npos;
    return n;
}

struct call {
    char kind;                      /* s start, n non-DW, a alt-set, 0-3 DMA write form, c commit */
    struct msc_req *rq;
};
std::vector<call> g_calls;
int g_answer;
int g_fill_rc;
u32 g_lock_in_commit;               /* issue lock word seen by the commit */

int rec_q(char k, struct msc_req *rq) { g_calls.push_back({k, rq}); return g_answer; }

class NdmWrqOpTest : public NdmIssueTest {
protected:
    void ready() override
    {
        g_calls.clear();
        g_answer = 0;
        g_fill_rc = 0;
        wrq_op_calls.dwstart = [](struct mscb_sch *, struct msc_req *rq, struct msc_req_queue *) { return rec_q('s', rq); };
        wrq_op_calls.nonewt_wr = [](struct mscb_sch *, struct msc_req *rq, struct msc_req_queue *) { return rec_q('n', rq); };
        wrq_op_calls.alt_set = [](struct mscb_sch *, struct msc_req *rq, struct msc_req_queue *) { return rec_q('a', rq); };
        wrq_op_calls.check_fill = [](struct msc_req *) { return g_fill_rc; };
        wrq_op_calls.dmawr[0] = [](struct mscb_sch *, struct msc_req *rq) { rec_q('0', rq); };
        wrq_op_calls.dmawr[1] = [](struct mscb_sch *, struct msc_req *rq) { rec_q('1', rq); };
        wrq_op_calls.dmawr[2] = [](struct mscb_sch *, struct msc_req *rq) { rec_q('2', rq); };
        wrq_op_calls.dmawr[3] = [](struct mscb_sch *, struct msc_req *rq) { rec_q('3', rq); };
        wrq_op_calls.dwcommit = [](struct mscb_sch *ic, struct msc_req *rq) {
            g_lock_in_commit = ic->issue_lock.load();
            rec_q('c', rq);
        };
        hold_worker();
        saved_rl = enable_rate_limit;
        saved_wow = enable_wow;
        /* The first row of a write block, as a DW-Start opens it. */
        blk = du->blk_base + 8 * z->rbpwb;
    }
    void TearDown() override
    {
        wrq_op_calls_reset();
        enable_rate_limit = saved_rl;
        enable_wow = saved_wow;
        for (u32 c = 0; c < NDM_MAX_COLUMNS; c++)
            md->dw_info[c] = md->overlap_dw_info[c] = {};
        md->table_b_active = md->overlap = 0;
        ms->degraded = 0;
        NdmIssueTest::TearDown();
    }

    /* A request of op kind `op` over every column, single plane. */
    struct msc_req *make(u32 op, u32 len = 0)
    {
        struct nio *io = early_io(NIO_OP_DW);
        EXPECT_NE(io, nullptr);
        io->op = NIO_OP_DW;
        io->cnt = 1;
        struct msc_req *rq = own_rq();
        rq->op = op;
        rq->stat_kind = op;
        rq->mscb = ms;
        rq->du = du;
        rq->zone = z;
        rq->zio = nio_to_zio(io);
        rq->iou = &io->iou[0];
        rq->pa = {ms->idx, du->idx_in_mscb, du->du_no, blk, 0};
        rq->len = len ? len : (u32)z->wr_data_sz;
        rq->ncols = (u8)z->ncols;
        for (u32 c = 0; c < z->ncols; c++) {
            rq->cols[c] = (u8)c;
            rq->plane_modes |= (u16)(1u << (2 * c));
        }
        return rq;
    }

    /* Every column of a table in `st`, opened on the request's block. */
    void set_cols(u32 st, int table = 0)
    {
        struct dw_col_info *t = table ? md->overlap_dw_info : md->dw_info;
        for (u32 c = 0; c < z->ncols; c++)
            t[c] = {st, 0, 0, blk};
        md->dw_tbl[table].plane_bits = 0x55;
    }

    /* The status byte a request left with: status | column << 4. */
    static u8 status_of(const struct msc_req *rq) { return rq->plane_bytes[0]; }

    u32 free_tags(const struct tagpool &tp)
    {
        u32 n = 0;
        for (u32 w = 0; w < tp.words; w++)
            for (u32 b = 0; b < 8; b++)
                n += ((tp.free_map[w] >> (8 * b)) & 0xff) != 0;
        return n;
    }

    u32 blk = 0;
    int saved_rl = 0, saved_wow = 0;
};

/* Entry checks run for every kind: all listed columns skipped ends without a
 * status; degraded mode ends a Non-DW-WR of DU 0 without status and any
 * other refused kind with Invalid on column 0 and its line. */
TEST_F(NdmWrqOpTest, EntryChecks)
{
    ASSERT_EQ(du->du_no, 0u);
    struct {
        u32 op;
        u8 skip[4];
        u32 degraded;
        u8 want_status;             /* 0xFF: passed on to the kind's routine */
        bool line;
    } cases[] = {
        {MSC_OP_DW_START, {3, 3, 3, 3}, 0, 0, false},
        {MSC_OP_NONDW_WR, {1, 0, 0, 0}, 1, 0, false},
        {MSC_OP_DW_COMMIT, {2, 0, 0, 0}, 1, 14, true},
        {MSC_OP_DW_START, {1, 0, 0, 0}, 1, 14, true},
        {MSC_OP_ALT_SET, {1, 0, 0, 0}, 1, 0xFF, false},      /* allowed in degraded mode */
        {MSC_OP_NONDW_WR, {3, 3, 0, 3}, 0, 0xFF, false},     /* one column left */
    };
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "op " << k.op << " degraded " << k.degraded);
        g_calls.clear();
        ms->degraded = k.degraded;
        struct msc_req *rq = make(k.op);
        memcpy(rq->skip_mask, k.skip, 4);
        plat_dmesg_clear();
        msc_req_queue_push(&md->wrq, rq);
        ASSERT_EQ(prep_and_issue_wrq_op(ic, rq, &md->wrq), 0);
        const int lines = lines_with("WRQ_OP invalid state.  Zone=" + std::string(z->name) +
                                     " DU=0 Column=0 rq_flags 0x00000000 overlap=0 opcode=" + std::to_string(k.op));
        EXPECT_EQ(lines, k.line ? 1 : 0);
        if (k.want_status == 0xFF) {
            ASSERT_EQ(g_calls.size(), 1u);
            EXPECT_FALSE(rq->rflags & RQF_NO_ISSUE);
            msc_req_queue_pop(&md->wrq);
            continue;
        }
        EXPECT_TRUE(g_calls.empty());
        comp_settled();
        EXPECT_TRUE(rq->rflags & RQF_NO_ISSUE);
        EXPECT_EQ(status_of(rq), k.want_status);
        EXPECT_EQ(msc_req_queue_peek(&md->wrq), nullptr);
    }
    /* what the kind's routine answers comes back unchanged */
    g_answer = -EBUSY;
    EXPECT_EQ(prep_and_issue_wrq_op(ic, make(MSC_OP_DW_START), nullptr), -EBUSY);
    g_answer = 0;

    struct msc_req *bad = make(MSC_OP_ERASE);
    EXPECT_TRUE(freezes_with([this, bad] { prep_and_issue_wrq_op(ic, bad, nullptr); },
                             "Invalid MSC_REQ_OP 5 in wrq issue on device"));
}

/* Column states of DW-Write and DW-Commit, one column in the state, the
 * others open on the right block. */
TEST_F(NdmWrqOpTest, ColumnStateChecks)
{
    ASSERT_EQ(blk_status_to_zio_status[8], -EACCES);
    ASSERT_EQ(blk_status_to_zio_status[14], -EINVAL);
    const u32 c = 1;
    struct {
        u32 op;
        u32 st;
        bool wrong_blk;
        u32 in_flight;              /* writes issued beyond those done */
        int rc;
        u8 status;                  /* 0: none */
        const char *line;
    } cases[] = {
        {MSC_OP_DW_WRITE, MSCB_DW_NOT_READY, false, 0, 0, 8, nullptr},
        {MSC_OP_DW_WRITE, MSCB_DW_IDLE, false, 0, 0, 14, "DW-Write req obtained in invalid state.  Zone="},
        {MSC_OP_DW_WRITE, MSCB_DW_COMMITTING, false, 0, 0, 14, "DW-Write req obtained in invalid state."},
        {MSC_OP_DW_WRITE, MSCB_DW_STARTING, false, 0, -EBUSY, 0, nullptr},
        {MSC_OP_DW_WRITE, MSCB_DW_STARTING, true, 0, 0, 14, "DW-Write req obtained on invalid block.Zone="},
        {MSC_OP_DW_COMMIT, MSCB_DW_NOT_READY, false, 0, 0, 8, nullptr},
        {MSC_OP_DW_COMMIT, MSCB_DW_IDLE, false, 0, 0, 14, "DW-Commit req obtained in invalid state.  Zone="},
        {MSC_OP_DW_COMMIT, MSCB_DW_STARTING, false, 0, -EBUSY, 0, nullptr},
        {MSC_OP_DW_COMMIT, MSCB_DW_STARTING, true, 0, 0, 14, "DW-Commit req obtained on invalid block.  Zone="},
        {MSC_OP_DW_COMMIT, MSCB_DW_OPEN, true, 0, 0, 14, "DW-Commit req obtained on invalid block."},
        {MSC_OP_DW_COMMIT, MSCB_DW_OPEN, false, 1, -EBUSY, 0, nullptr},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "op " << k.op << " state " << k.st << " wrong " << k.wrong_blk);
        set_cols(MSCB_DW_OPEN);
        md->dw_info[c].st = k.st;
        md->dw_info[c].blkb = blk + (k.wrong_blk ? 1 : 0);
        md->dw_info[c].wrissue = k.in_flight;
        struct msc_req *rq = make(k.op);
        msc_req_queue_push(&md->wrq, rq);
        plat_dmesg_clear();
        EXPECT_EQ(prep_and_issue_wrq_op(ic, rq, &md->wrq), k.rc);
        EXPECT_EQ(rq->nmtags, 0);
        EXPECT_TRUE(g_calls.empty());
        if (k.line) {
            EXPECT_EQ(lines_with(k.line), 1);
        }
        if (k.status) {
            EXPECT_EQ(status_of(rq), (u8)(k.status | (c << 4)));
            EXPECT_EQ(msc_req_queue_peek(&md->wrq), nullptr);
        } else {
            EXPECT_FALSE(rq->rflags & RQF_NO_ISSUE);
            EXPECT_EQ(msc_req_queue_pop(&md->wrq), rq) << "a waiting request stays at the head";
            for (u32 i = 0; i < z->ncols; i++)
                EXPECT_EQ(md->dw_info[i].st, i == c ? k.st : (u32)MSCB_DW_OPEN);
        }
    }
}

/* A DW-Write of any row of the open block, its first column wrapped into
 * the next row or not, matches the block its DW-Start opened; a row of the
 * next block does not. */
TEST_F(NdmWrqOpTest, DwWriteOfAnyRowMatchesTheOpenBlock)
{
    struct row {
        u32 row;
        u8 wrap;
        bool matches;
    };
    const u32 last = z->rbpwb - 1;
    const row rows[] = {{0, 0, true}, {1, 0, true}, {last - 1, 0x1, true}, {last, 0, true}, {z->rbpwb, 0, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "row " << r.row << " wrap " << (int)r.wrap);
        g_calls.clear();
        set_cols(MSCB_DW_OPEN);
        struct msc_req *rq = make(MSC_OP_DW_WRITE, 1024);
        rq->pa.blk = blk + r.row;
        rq->ncols = 2;
        rq->cols[0] = 3;
        rq->cols[1] = 0;
        rq->wrap_mask = r.wrap;
        EXPECT_EQ(wrq_expected_blk(rq, 0) == blk, r.matches);
        if (!r.matches) {
            EXPECT_TRUE(freezes_with([this, rq] { prep_and_issue_wrq_op(ic, rq, nullptr); }, "active dw block "));
            continue;
        }
        msc_req_queue_push(&md->wrq, rq);
        ASSERT_EQ(prep_and_issue_wrq_op(ic, rq, &md->wrq), 0);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].kind, '3');
        sch_put_mtags(ic, rq);
    }
}

TEST_F(NdmWrqOpTest, BrokenStatesFreeze)
{
    set_cols(MSCB_DW_OPEN);
    md->dw_info[0].st = 5;
    struct msc_req *w = make(MSC_OP_DW_WRITE), *cm = make(MSC_OP_DW_COMMIT);
    EXPECT_TRUE(freezes_with([this, w] { prep_and_issue_wrq_op(ic, w, nullptr); },
                             "Invalid\tMSCB_DW_STATE 5 in dw-write on device"));
    EXPECT_EQ(lines_with("DWWRITE: iot "), 1);
    EXPECT_TRUE(freezes_with([this, cm] { prep_and_issue_wrq_op(ic, cm, nullptr); },
                             "Invalid MSCB_DW_STATE 5 in dw-commit on device"));
    set_cols(MSCB_DW_OPEN);
    md->dw_info[2].blkb = blk + 3;
    struct msc_req *w2 = make(MSC_OP_DW_WRITE);
    EXPECT_TRUE(freezes_with([this, w2] { prep_and_issue_wrq_op(ic, w2, nullptr); }, "active dw block " +
                                                                                      std::to_string(blk + 3)));
}

/* The DMA write form a DW-Write takes, and what it carries to it. */
TEST_F(NdmWrqOpTest, DwWriteFormChoice)
{
    const u32 full = (u32)z->wr_data_sz, full2 = (u32)z->wr_data_sz2;
    struct {
        u32 len;
        u32 uflags;                 /* unit flags of the request */
        u32 iou_flags;
        bool usb;
        char form;
    } cases[] = {
        {full, 0, 0, false, '0'},
        {full, 0, IOU_FLAG_DEPENDENT, false, '1'},
        {full, 0, IOU_FLAG_DEPENDENT, true, '0'},
        {full / 2, 0, 0, true, '2'},
        {full / 2, 0, 0, false, '3'},
        {full2, IOU_FLAG_DOUBLE_PLANE, 0, false, '0'},
        {full2, 0, 0, false, '3'},              /* double length, single plane: partial */
    };
    u32 expect_issued = 0;
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "len " << k.len << " form " << k.form);
        g_calls.clear();
        set_cols(MSCB_DW_OPEN);
        for (u32 c = 0; c < z->ncols; c++) {
            md->dw_info[c].wrissue = expect_issued;
            md->dw_tbl[0].sram_slot[c] = (u8)(c & 1);
        }
        struct msc_req *rq = make(MSC_OP_DW_WRITE, k.len);
        rq->uflags = (u16)k.uflags;
        if (k.uflags & IOU_FLAG_DOUBLE_PLANE) {
            rq->plane_modes = 0xFF;
            md->dw_tbl[0].plane_bits = 0xFF;
            for (u32 c = 0; c < z->ncols; c++)
                md->dw_info[c].blkb = wrq_expected_blk(rq, c);
        }
        rq->iou->flags = k.iou_flags;
        struct zio *zz = rq->zio;
        memset(zz->aggr_cnt, 0, sizeof(zz->aggr_cnt));
        if (k.usb) {
            rq->rflags |= MSC_RQF_USB_AGGR;
            zz->aggr_cnt[0] = 2;
            zz->aggr_cnt[2] = 1;
        }
        msc_req_queue_push(&md->wrq, rq);
        const u32 fe_free = free_tags(ic->wr_dtp->tp);
        ASSERT_EQ(prep_and_issue_wrq_op(ic, rq, &md->wrq), 0);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].kind, k.form);
        EXPECT_EQ(msc_req_queue_peek(&md->wrq), nullptr);
        ASSERT_EQ(rq->nmtags, wrq_mtags_needed(rq));
        EXPECT_EQ(free_tags(ic->wr_dtp->tp), fe_free - rq->nmtags);
        for (u32 c = 0; c < z->ncols; c++) {
            const u32 add = k.usb ? zz->aggr_cnt[c] : 1;
            EXPECT_EQ(md->dw_info[c].wrissue, expect_issued + add) << c;
            if (!k.usb || zz->aggr_cnt[c]) {
                EXPECT_EQ(rq->sram_slot[c], c & 1) << c;
            }
        }
        sch_put_mtags(ic, rq);
    }

    /* overlap and table B: flags 0x1000 and 0x2000, B's slots and counts */
    g_calls.clear();
    set_cols(MSCB_DW_COMMITTING);
    set_cols(MSCB_DW_OPEN, 1);
    md->table_b_active = md->overlap = 1;
    md->dw_tbl[1].sram_slot[3] = 1;
    struct msc_req *rq = make(MSC_OP_DW_WRITE, full / 4);
    rq->ncols = 1;
    rq->cols[0] = 3;
    ASSERT_EQ(prep_and_issue_wrq_op(ic, rq, nullptr), 0);
    EXPECT_EQ(rq->rflags & 0x3000u, 0x3000u);
    EXPECT_EQ(rq->sram_slot[3], 1);
    EXPECT_EQ(md->overlap_dw_info[3].wrissue, 1u);
    EXPECT_EQ(md->dw_info[3].wrissue, 0u);
    sch_put_mtags(ic, rq);

    /* a double-plane write to the second plane's block of a column open on both */
    g_calls.clear();
    set_cols(MSCB_DW_OPEN);
    md->table_b_active = md->overlap = 0;
    md->dw_tbl[0].plane_bits = 0xFF;
    struct msc_req *sp = make(MSC_OP_DW_WRITE, full / 4);
    sp->uflags = IOU_FLAG_DOUBLE_PLANE;
    sp->ncols = 1;
    sp->cols[0] = 0;
    md->dw_info[0].blkb = wrq_expected_blk(sp, 0) - (1u << z->eb_shift);
    ASSERT_EQ(prep_and_issue_wrq_op(ic, sp, nullptr), 0);
    EXPECT_EQ(g_calls.size(), 1u);
    sch_put_mtags(ic, sp);
}

/* A failed copy of the caller's data fails the write with status IO and
 * gives its tags back. */
TEST_F(NdmWrqOpTest, DwWriteWithoutItsDataFailsWithIo)
{
    ASSERT_EQ(blk_status_to_zio_status[13], -EIO);
    set_cols(MSCB_DW_OPEN);
    g_fill_rc = -EFAULT;
    struct msc_req *rq = make(MSC_OP_DW_WRITE);
    const u32 fe_free = free_tags(ic->wr_dtp->tp);
    ASSERT_EQ(prep_and_issue_wrq_op(ic, rq, nullptr), 0);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(status_of(rq), 13);
    EXPECT_EQ(free_tags(ic->wr_dtp->tp), fe_free);
    EXPECT_EQ(md->dw_info[0].wrissue, 0u);
}

/* A commit goes to COMMITTING, takes the DU's tags and the issue lock, or
 * joins the MSCB's issue queue while the lock is held. */
TEST_F(NdmWrqOpTest, DwCommitIssuesUnderTheLockOrQueues)
{
    enable_rate_limit = 0;
    set_cols(MSCB_DW_OPEN);
    md->dw_tbl[0].sram_slot[2] = 1;
    struct msc_req *rq = make(MSC_OP_DW_COMMIT);
    msc_req_queue_push(&md->wrq, rq);
    ASSERT_EQ(prep_and_issue_wrq_op(ic, rq, &md->wrq), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].kind, 'c');
    EXPECT_EQ(g_lock_in_commit, 0u) << "issued holding the lock";
    EXPECT_EQ(ic->issue_lock.load(), 1u);
    EXPECT_EQ(rq->sram_slot[2], 1);
    for (u32 c = 0; c < z->ncols; c++)
        EXPECT_EQ(md->dw_info[c].st, (u32)MSCB_DW_COMMITTING);
    ASSERT_EQ(rq->nmtags, 1);
    EXPECT_EQ(ic->sds->ctrls[ic->ctrl_idx].mtags[rq->mtags[0]].owner, &md->bewr_tp);
    sch_put_mtags(ic, rq);

    g_calls.clear();
    set_cols(MSCB_DW_OPEN);
    clear_marks();
    struct msc_req *q2 = make(MSC_OP_DW_COMMIT);
    ASSERT_TRUE(mscb_issue_trylock(ic));
    ASSERT_EQ(prep_and_issue_wrq_op(ic, q2, nullptr), 0);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(msc_req_of_node(mpscq_pop(&ic->q)), q2);
    EXPECT_EQ(*sch_pend_byte(sds->mscb_rd_pend, ic->dev_idx), 1);
    EXPECT_EQ(sds->ev.b[SCH_EV_MSCB_ISSUE], 1);
    mscb_issue_unlock(ic);
    sch_put_mtags(ic, q2);
}

/* An empty DU pool: a one-column commit may use the MSCB's spare pool when
 * its group allows it, else it waits with -12 and nothing taken. */
TEST_F(NdmWrqOpTest, DwCommitSparePool)
{
    enable_rate_limit = 0;
    struct wrgrp *wg = md->wg;
    ASSERT_NE(wg, nullptr);
    std::vector<struct msc_req *> hold;
    for (;;) {
        struct msc_req *h = own_rq();
        if (sch_take_mtags(ic, &md->bewr_tp, h, 1, MTAG_OWN_LAST))
            break;
        hold.push_back(h);
    }
    /* This card's groups have no spare pool: lend the MSCB one over two
     * mtags nobody owns. */
    struct sch_ctrl *ctrl = &sds->ctrls[ic->ctrl_idx];
    const bool lent = ic->dwc_tp.count == 0;
    u32 first = 0;
    if (lent) {
        while (first + 1 < ctrl->nmtags && (ctrl->mtags[first].owner || ctrl->mtags[first + 1].owner))
            first++;
        ASSERT_LT(first + 1, ctrl->nmtags);
        ASSERT_EQ(tagpool_init(&ic->dwc_tp, (u16)first, 2), 0);
        ctrl->mtags[first].owner = ctrl->mtags[first + 1].owner = &ic->dwc_tp;
    }
    const u8 had = wg->has_dwc;
    for (u8 allow : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "allowed " << (int)allow);
        wg->has_dwc = allow;
        set_cols(MSCB_DW_OPEN);
        struct msc_req *one = make(MSC_OP_DW_COMMIT), *all = make(MSC_OP_DW_COMMIT);
        one->ncols = 1;
        EXPECT_EQ(prep_and_issue_wrq_op(ic, all, nullptr), -ENOMEM);
        EXPECT_EQ(all->nmtags, 0);
        EXPECT_EQ(prep_and_issue_wrq_op(ic, one, nullptr), allow ? 0 : -ENOMEM);
        if (allow) {
            ASSERT_EQ(one->nmtags, 1);
            EXPECT_EQ(ctrl->mtags[one->mtags[0]].owner, &ic->dwc_tp);
            sch_put_mtags(ic, one);
        }
    }
    if (lent) {
        ctrl->mtags[first].owner = ctrl->mtags[first + 1].owner = nullptr;
        tagpool_cleanup(&ic->dwc_tp);
        ic->dwc_tp = {};
    }
    wg->has_dwc = had;
    for (auto *h : hold)
        sch_put_mtags(ic, h);
}

/* Short credits: a queued commit keeps its tags and, once they come, skips
 * its checks and takes no new tags; a direct one gives them back. */
TEST_F(NdmWrqOpTest, CreditsKeptByAQueuedCommit)
{
    enable_rate_limit = 1;
    sds->threshold = sds->max_credits / 2;
    sds->credit_words[0] = sds->threshold;
    set_cols(MSCB_DW_OPEN);
    struct msc_req *rq = make(MSC_OP_DW_COMMIT);
    ASSERT_TRUE(sch_rq_needs_credits(rq));
    const u32 du_free = free_tags(md->bewr_tp);

    EXPECT_EQ(prep_and_issue_wrq_op(ic, rq, nullptr), -EAGAIN);
    EXPECT_EQ(rq->nmtags, 0);
    EXPECT_EQ(free_tags(md->bewr_tp), du_free);
    EXPECT_EQ(md->dw_info[0].st, (u32)MSCB_DW_OPEN);

    msc_req_queue_push(&md->wrq, rq);
    EXPECT_EQ(prep_and_issue_wrq_op(ic, rq, &md->wrq), -EAGAIN);
    ASSERT_EQ(rq->nmtags, 1) << "a queued head keeps its tags";
    const u16 tag = rq->mtags[0];
    EXPECT_EQ(free_tags(md->bewr_tp), du_free - 1);
    EXPECT_TRUE(rq->rflags & RQF_CREDITS);
    EXPECT_EQ(msc_req_queue_peek(&md->wrq), rq);
    EXPECT_TRUE(g_calls.empty());

    /* its credits came: a column now starting would have stopped a fresh one */
    md->dw_info[1].st = MSCB_DW_STARTING;
    ASSERT_EQ(prep_and_issue_wrq_op(ic, rq, &md->wrq), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(rq->mtags[0], tag);
    EXPECT_EQ(free_tags(md->bewr_tp), du_free - 1);
    EXPECT_EQ(msc_req_queue_peek(&md->wrq), nullptr);
    sch_put_mtags(ic, rq);
    while (mpscq_pop(&sds->rl_waitq)) {
    }
    md->wrq.blocked = 0;
    sds->credit_words[0] = 0;
    sds->threshold = sds->max_credits;
}

/* Table B active: a commit waits while A still commits, and once A is idle
 * it copies B over A and moves hold queue B into A; a broken hand-over or a
 * table A in another state freezes. */
TEST_F(NdmWrqOpTest, DwCommitEndsAnOverlap)
{
    enable_rate_limit = 0;
    struct stq_node held = {};
    set_cols(MSCB_DW_COMMITTING);
    set_cols(MSCB_DW_OPEN, 1);
    md->table_b_active = md->overlap = 1;
    md->dw_tbl[1].sram_slot[1] = 1;
    md->dw_tbl[1].non_ewt = 1;
    stq_push(&md->stq[1], &held);
    struct msc_req *rq = make(MSC_OP_DW_COMMIT);
    EXPECT_EQ(prep_and_issue_wrq_op(ic, rq, nullptr), -EBUSY);

    set_cols(MSCB_DW_IDLE);
    ASSERT_EQ(prep_and_issue_wrq_op(ic, rq, nullptr), 0);
    EXPECT_EQ(md->table_b_active, 0);
    EXPECT_EQ(md->dw_tbl[0].non_ewt, 1u);
    EXPECT_EQ(stq_pop(&md->stq[0]), &held);
    EXPECT_EQ(stq_pop(&md->stq[1]), nullptr);
    EXPECT_EQ(rq->sram_slot[1], 1);
    EXPECT_EQ(rq->rflags & 0x1000u, 0x1000u);
    for (u32 c = 0; c < z->ncols; c++)
        EXPECT_EQ(md->dw_info[c].st, (u32)MSCB_DW_COMMITTING);
    sch_put_mtags(ic, rq);

    set_cols(MSCB_DW_IDLE);
    set_cols(MSCB_DW_OPEN, 1);
    md->table_b_active = 1;
    struct msc_req *b2 = make(MSC_OP_DW_COMMIT);
    EXPECT_TRUE(freezes_with([this, b2] { prep_and_issue_wrq_op(ic, b2, nullptr); },
                             "Unexpected failure\\(ret=0x2\\) in moving requests from overlap holdq."));
}

/* WOW: the sibling DU committing the same columns makes a commit a
 * candidate; the DU's flag is set only when the last op issued on the MSCB
 * was a DW-Commit. */
TEST_F(NdmWrqOpTest, WowCandidate)
{
    /* A card of one DU per MSCB lends the zone's next DU as the sibling. */
    const u32 ndus = ms->ndus;
    struct ndm_du *const had = ms->dus[1];
    if (ndus < 2) {
        ASSERT_GE(z->num_dus, 2u);
        ms->dus[1] = &z->dus[1];
        ms->ndus = 2;
    }
    enable_rate_limit = 0;
    enable_wow = 1;
    struct ndm_du *sib = ms->dus[1];
    struct mdb_sch *smd = sib->sch;
    const u8 cap = dev->cap_byte;
    dev->cap_byte |= 0x8;
    for (u32 last : {(u32)MSC_OP_DW_COMMIT, (u32)MSC_OP_ERASE}) {
        SCOPED_TRACE(testing::Message() << "last op " << last);
        set_cols(MSCB_DW_OPEN);
        md->dw_tbl[0].non_ewt = 1;
        for (u32 c = 0; c < z->ncols; c++)
            smd->dw_info[c].st = MSCB_DW_COMMITTING;
        smd->dw_tbl[0].plane_bits = md->dw_tbl[0].plane_bits;
        ic->last_op_kind = last;
        struct msc_req *rq = make(MSC_OP_DW_COMMIT);
        ASSERT_EQ(prep_and_issue_wrq_op(ic, rq, nullptr), 0);
        EXPECT_EQ(md->wow_cand, last == MSC_OP_DW_COMMIT ? 1 : 0);
        sch_put_mtags(ic, rq);
    }
    /* a sibling column still open under WOW */
    set_cols(MSCB_DW_OPEN);
    smd->dw_info[0].st = MSCB_DW_OPEN;
    struct msc_req *bad = make(MSC_OP_DW_COMMIT);
    EXPECT_TRUE(freezes_with([this, bad] { prep_and_issue_wrq_op(ic, bad, nullptr); },
                             "Invalid state 3 for DU " + std::to_string(sib->du_no) + " MDB 1"));
    dev->cap_byte = cap;
    for (u32 c = 0; c < z->ncols; c++)
        smd->dw_info[c] = {};
    md->wow_cand = 0;
    ms->dus[1] = had;
    ms->ndus = ndus;
}

} // namespace

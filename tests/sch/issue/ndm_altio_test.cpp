/* Alt-Set and Alt-Scan issue on a model card: the ops built per column,
 * the delayed-write states that refuse them, and what stays queued. */
#include "ndm_issue_fixture.h"

#include <memory>
#include <string>
#include <vector>

#include "gen2/hw_exec.h"
#include "kplat/host.h"
#include "port/src/module/port_api.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_read.h"
#include "ndm/sch_tables.h"

namespace {

int lines_with(const std::string &text)
{
    int n = 0;
    for (const std::string &l : plat_dmesg_lines())
        n += l.find(text) != std::string::npos;
    return n;
}

class NdmAltioTest : public NdmIssueTest {
protected:
    void ready() override
    {
        ncols = z->ncols;
        ASSERT_GE(ncols, 2u);
        for (u32 c = 0; c < ncols; c++)
            md->dw_info[c].st = MSCB_DW_NOT_READY;
        plat_dmesg_clear();
        /* The words are the subject: the card keeps them unrun. */
        hw_exec_pause(card(), z->ctrl_idx);
    }

    struct msc_req *make_rq(u32 op, u32 uflags, u32 blk)
    {
        struct nio *io = early_io(op == MSC_OP_ALT_SET ? NIO_OP_ALT_SET : NIO_OP_ALT_SCAN);
        if (!io)
            return nullptr;
        io->op = op == MSC_OP_ALT_SET ? NIO_OP_ALT_SET : NIO_OP_ALT_SCAN;
        io->cnt = 1;
        struct msc_req *rq = own_rq();
        rq->op = rq->stat_kind = op;
        rq->mscb = ms;
        rq->du = du;
        rq->zone = z;
        rq->zio = nio_to_zio(io);
        rq->iou = &io->iou[0];
        rq->iou->flags = uflags;
        idescs.push_back(std::make_unique<struct iodesc>());
        rq->iou->iodesc = idescs.back().get();
        rq->iou->iodesc->addr = host;
        rq->pa = {ms->idx, du->idx_in_mscb, du->du_no, blk, 0};
        rq->uflags = (u16)uflags;
        if (op == MSC_OP_ALT_SET)
            prep_nolock_for_alt_set(rq);
        else
            prep_nolock_for_alt_scan(rq);
        return rq;
    }

    u32 L(u32 c) { return dev->params->ms_row_bits[md->cols[c].mslice]; }
    u64 place(u32 c)
    {
        const struct mdb_col &col = md->cols[c];
        return (u64)(col.lmslice & 7) << 60 | (u64)(col.chan & 3) << 58;
    }
    void poison_stage() { memset((void *)ic->ops, 0xEE, 16 * ic->nops_max); }
    u32 staged()
    {
        u32 n = 0;
        while (n < ic->nops_max && ic->ops[n].w0 != 0xEEEEEEEEEEEEEEEEull)
            n++;
        return n;
    }

    std::vector<std::unique_ptr<struct iodesc>> idescs;
    u32 ncols = 0;
    const u64 host = 0x123400000ull;
};

/* One Alt-Set op per column in the card's words, ALT1 or ALT2 by the unit
 * flag, the block's bit 31 kept, the count on the first op only. */
TEST_F(NdmAltioTest, AltSetBuildsOneOpPerColumn)
{
    struct {
        u32 uflags;
        u32 blk;
        u64 alt2;
    } const cases[] = {
        {IOU_FLAG_ALT1, du->blk_base + 0x40, 0},
        {IOU_FLAG_ALT2, du->blk_base + 0x80, 0x400000000ull},
        {IOU_FLAG_ALT1, 0x80000000u | 0x13, 0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(testing::Message() << "blk 0x" << std::hex << t.blk);
        struct msc_req *rq = make_rq(MSC_OP_ALT_SET, t.uflags, t.blk);
        ASSERT_NE(rq, nullptr);
        u16 prev[NDM_MAX_COLUMNS];
        for (u32 c = 0; c < ncols; c++)
            prev[c] = ic->cols[c].chain_tag;
        poison_stage();
        ASSERT_EQ(prep_and_issue_alt_set(ic, rq, nullptr), 0);
        ASSERT_EQ(staged(), ncols);
        const u16 base = (u16)(rq->mtags[0] << rd_tag_shift(dev));
        for (u32 c = 0; c < ncols; c++) {
            const struct ctl_op &op = ic->ops[c];
            const struct mdb_col &col = md->cols[c];
            const u64 want = place(c) | (u64)(col.schan & 3) << 56 | 0x0098000010000000ull | 0x2000000000ull |
                             (u64)col.schan << 32 | (u64)col.chan << 39 | t.alt2 |
                             (u64)(c ? 0 : ncols) << CTLOP_COUNT_SHIFT | (u16)(base + c);
            EXPECT_EQ(op.w0 & ~0x0FFF0000ull, want & ~0x0FFF0000ull) << "column " << c;
            EXPECT_EQ((op.w0 >> 16) & 0xFFF, prev[c]) << "prev_tag";
            EXPECT_EQ(op.w0 & (CTLOP_D1 | CTLOP_D2), 0u) << "no dependency bits";
            const u32 l = L(c);
            EXPECT_EQ(op.w1, ((u64)(col.schan & 3) << (l - 2)) | (t.blk & 0x80000000u) |
                                 (t.blk & ((1u << (l - 2)) - 1)));
        }
        sch_put_mtags(ic, rq);
    }
}

/* Once no column waits for its alternates, an Alt-Set is refused with
 * status 4: the dump, one line per column, nothing staged. */
TEST_F(NdmAltioTest, AltSetOnIdleColumnsFailsWithRetry)
{
    for (u32 c = 0; c < ncols; c++)
        md->dw_info[c].st = MSCB_DW_IDLE;
    struct msc_req *rq = make_rq(MSC_OP_ALT_SET, IOU_FLAG_ALT2, du->blk_base);
    ASSERT_NE(rq, nullptr);
    poison_stage();
    ASSERT_EQ(prep_and_issue_alt_set(ic, rq, nullptr), 0);
    comp_settled();
    EXPECT_EQ(staged(), 0u);
    EXPECT_EQ(rq->plane_bytes[0], 4 | (ncols - 1) << 4) << "Retry, the last column";
    EXPECT_TRUE(rq->rflags & RQF_NO_ISSUE);
    EXPECT_EQ(lines_with("SETALT: iot"), 1);
    EXPECT_EQ(lines_with("SetAlt req obtained in invalid state."), (int)ncols);
    EXPECT_EQ(lines_with("Column=" + std::to_string(ncols - 1) + " DW_state=1"), 1);

    /* One column still waiting is enough. */
    md->dw_info[1].st = MSCB_DW_NOT_READY;
    rq = make_rq(MSC_OP_ALT_SET, IOU_FLAG_ALT2, du->blk_base);
    poison_stage();
    ASSERT_EQ(prep_and_issue_alt_set(ic, rq, nullptr), 0);
    EXPECT_EQ(staged(), ncols);
    sch_put_mtags(ic, rq);
}

/* A column whose failed commit still holds it keeps the request queued,
 * with no tag taken. */
TEST_F(NdmAltioTest, AltSetWaitsForAColumnInCommitFailure)
{
    md->rdb_dw_info[1].dw_col_flags = 0x2;
    struct msc_req *rq = make_rq(MSC_OP_ALT_SET, IOU_FLAG_ALT1, du->blk_base);
    ASSERT_NE(rq, nullptr);
    poison_stage();
    EXPECT_EQ(prep_and_issue_alt_set(ic, rq, nullptr), -EBUSY);
    EXPECT_EQ(rq->nmtags, 0);
    EXPECT_EQ(staged(), 0u);
    md->rdb_dw_info[1].dw_col_flags = 0;
}

/* Alt-Scan runs only while every column waits for its alternates. */
TEST_F(NdmAltioTest, AltScanRefusedUnlessAllColumnsNotReady)
{
    md->dw_info[ncols - 1].st = MSCB_DW_IDLE;
    struct msc_req *rq = make_rq(MSC_OP_ALT_SCAN, IOU_FLAG_ALT1, du->blk_base);
    ASSERT_NE(rq, nullptr);
    poison_stage();
    ASSERT_EQ(prep_and_issue_alt_scan(ic, rq, nullptr), 0);
    EXPECT_EQ(rq->plane_bytes[0], 14 | (ncols - 1) << 4) << "Invalid, the column found";
    EXPECT_EQ(staged(), 0u);
    EXPECT_EQ(plat_dmesg_lines().size(), 0u) << "refused without a line";
}

/* Read ops for the columns taken, then their transfers to 256 x the list
 * position of the caller's buffer; a skipped column gets neither, its
 * slot is passed over. */
TEST_F(NdmAltioTest, AltScanReadsThenMovesEachColumnsRecord)
{
    const u32 skip = 1;
    struct msc_req *rq = make_rq(MSC_OP_ALT_SCAN, IOU_FLAG_ALT1, du->blk_base + 0x40);
    ASSERT_NE(rq, nullptr);
    rq->skip_mask[skip] = 3;
    rq->skip_mask[0] = 2;
    poison_stage();
    ASSERT_EQ(prep_and_issue_alt_scan(ic, rq, nullptr), 0);
    const u32 taken = ncols - 1;
    ASSERT_EQ(staged(), 2 * taken);
    const u32 s = rd_tag_shift(dev);
    const u32 cmd = ctlop_cmd_word(dev, 5);
    for (u32 i = 0, c = 0; c < ncols; c++) {
        if (c == skip)
            continue;
        SCOPED_TRACE(testing::Message() << "column " << c);
        const struct ctl_op &rd = ic->ops[i], &xf = ic->ops[taken + i];
        EXPECT_EQ(rd.w0 & CTLOP_BE_READ, CTLOP_BE_READ);
        EXPECT_EQ(rd.w0 & 0xFFF, (u64)((rq->mtags[0] << s) + c));
        EXPECT_EQ(rd.w0 & (CTLOP_EOC | (7ull << CTLOP_COUNT_SHIFT)), 0u);
        EXPECT_EQ(rd.w0 & CTLOP_SKIP1, c == 0 ? CTLOP_SKIP1 : 0);
        EXPECT_EQ(rd.w1 & cmd, (u64)cmd) << "routine 5's command word";
        EXPECT_EQ(xf.w0 & CTLOP_NAND, 0u);
        EXPECT_EQ(xf.w0 & CTLOP_EOC, CTLOP_EOC);
        EXPECT_EQ((xf.w0 >> CTLOP_COUNT_SHIFT) & 7, i ? 0u : taken);
        EXPECT_EQ(xf.w0 & CTLOP_SKIP1, c == 0 ? CTLOP_SKIP1 : 0);
        EXPECT_EQ(xf.w0 & (1ull << 48), 1ull << 48);
        EXPECT_EQ(xf.w1, (4ull << 48) | (host + 256ull * c)) << "the list position's slot";
        EXPECT_EQ(ic->cols[c].chain_tag, (u16)(xf.w0 & 0xFFF));
        i++;
    }
    EXPECT_EQ(ic->last_op_kind, (u32)MSC_OP_ALT_SCAN);
    sch_put_mtags(ic, rq);
}

/* In double-buffer mode consecutive scans of a column use its two scan
 * blocks in turn; without it, always the first. */
TEST_F(NdmAltioTest, AltScanAlternatesScanBlocksInDoubleBufferMode)
{
    ic->scan_inited = 1;
    for (u32 c = 0; c < ncols; c++) {
        ic->scan_sram_blk[c][0] = 8 + 2 * c;
        ic->scan_sram_blk[c][1] = 9 + 2 * c;
        ic->scan_sel[c] = 0;
    }
    for (u8 dbuf : {1, 0}) {
        ic->scan_dbuf = dbuf;
        u64 fields[2];
        for (u32 k = 0; k < 2; k++) {
            struct msc_req *rq = make_rq(MSC_OP_ALT_SCAN, IOU_FLAG_ALT2, du->blk_base);
            ASSERT_NE(rq, nullptr);
            poison_stage();
            ASSERT_EQ(prep_and_issue_alt_scan(ic, rq, nullptr), 0);
            fields[k] = ic->ops[ncols].w0 & (0x3F80ull << 32);
            if (dev->params->ctrl_4x) {
                EXPECT_EQ(fields[k], (((8ull + (dbuf ? k : 0)) * 512 >> 2) & 0x3F80) << 32);
            }
            sch_put_mtags(ic, rq);
        }
        EXPECT_EQ(fields[0] != fields[1], dbuf == 1);
    }
}

/* The hooks take every column and, with skip masks, skip a column only
 * when both masks cover both its slices. */
TEST_F(NdmAltioTest, HooksBuildColumnsAndPlaneModes)
{
    struct msc_req *rq = make_rq(MSC_OP_ALT_SCAN, IOU_FLAG_ALT1, du->blk_base);
    ASSERT_NE(rq, nullptr);
    EXPECT_EQ(rq->ncols, ncols);
    for (u32 c = 0; c < ncols; c++)
        EXPECT_EQ((rq->plane_modes >> (2 * c)) & 3, 1u);

    const u32 saved = ms->missing_lmask;
    ms->missing_lmask = 0x3;        /* column 0's slices */
    rq->iou->skip_slice_mask[0] = 0x3 | 0xC;
    rq->uflags = IOU_FLAG_ALT1 | IOU_FLAG_SKIP_SLICE;
    prep_nolock_for_alt_scan(rq);
    EXPECT_EQ(rq->skip_mask[0], 3);
    EXPECT_EQ((rq->plane_modes) & 3, 0u);
    EXPECT_EQ((rq->plane_modes >> 2) & 3, 2u);
    EXPECT_EQ((rq->plane_modes >> 4) & 3, 3u);
    ms->missing_lmask = saved;
}

} // namespace

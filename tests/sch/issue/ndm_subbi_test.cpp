/* Sub-Bi-Read issue on a model card: which block each column's plane is
 * read from after an alternate-location scan, the ops handed to the card,
 * the requests that end without an op (invalid delayed-write state, every
 * column skipped), the read-back copy when one half reads nothing, and the
 * broken invariants that freeze the card. */
#include "ndm_issue_fixture.h"
#include "ndm_wcomp.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gen2/hw_exec.h"
#include "kplat/host.h"
#include "ndm/early_io.h"
#include "ndm/ndm_alt.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_issue.h"
#include "ndm/sch_tables.h"
#include "sch/issue/sch_read.h"

namespace {

constexpr u32 NONE = 0xFFFFFFFFu;
constexpr u32 P0 = MSC_UFLAG_SUBBI_FIRST;
constexpr u32 P1 = MSC_UFLAG_SUBBI_SECOND;

bool has_freeze_tail(const std::string &tail)
{
    for (const std::string &l : plat_dmesg_lines())
        if (l.find("CRITICAL. The card is in frozen state") != std::string::npos &&
            l.find(tail) != std::string::npos)
            return true;
    return false;
}

int lines_with(const std::string &text)
{
    int n = 0;
    for (const std::string &l : plat_dmesg_lines())
        n += l.find(text) != std::string::npos;
    return n;
}

class NdmSubbiTest : public NdmIssueTest {
protected:
    void ready() override
    {
        ncols = z->ncols;
        ASSERT_GE(ncols, 2u);
        wbs_per_eb = (u32)(z->er_blk_sz / z->rd_blk_sz);
        for (auto &s : ms->alt_scan)
            s = {NONE, ALT_ST_NONE};
        /* Alternates in the DU's last two erase blocks; the request's WB in
         * its second erase block. */
        u32 ebs = (u32)(z->du_size / z->er_blk_sz);
        ms->alt1 = {ms->idx, 0, du->du_no, du->blk_base + (ebs - 1) * wbs_per_eb, 0};
        ms->alt2 = {ms->idx, 0, du->du_no, du->blk_base + (ebs - 2) * wbs_per_eb, 0};
        m = du->blk_base + wbs_per_eb;
        hw_exec_log_clear(card());
    }

    /* A Sub-Bi-Read half as submission and the skip fields make it: unit
     * flags of the plane, the other plane skipped on every column. */
    struct msc_req *make_rq(u32 uflags, u32 wb, struct nio *io = nullptr)
    {
        if (!io)
            io = early_io(NIO_OP_SUB_BI_READ);
        if (!io)
            return nullptr;
        io->op = NIO_OP_SUB_BI_READ;
        io->cnt = 1;
        struct msc_req *rq = own_rq();
        rq->op = MSC_OP_SUB_BI_READ;
        rq->stat_kind = MSC_OP_SUB_BI_READ;
        rq->mscb = ms;
        rq->du = du;
        rq->zone = z;
        rq->zio = nio_to_zio(io);
        rq->iou = &io->iou[0];
        rq->pa = {ms->idx, du->idx_in_mscb, du->du_no, wb, 0};
        rq->len = (u32)z->rd_blk_sz;
        rq->uflags = (u16)uflags;
        rq->attempts = 0xFF;
        for (u32 c = 0; c < ncols; c++)
            rq->skip_mask[c] = (uflags & P1) ? 1 : 2;
        prep_nolock_for_sub_bi_rd(rq);
        return rq;
    }

    /* Both halves of one unit over buf, as submission pairs them. */
    bool make_pair(u32 wb, u8 *buf, struct msc_req **copy, struct msc_req **info)
    {
        struct nio *io = early_io(NIO_OP_SUB_BI_READ);
        if (!io)
            return false;
        unit_desc[0] = {reinterpret_cast<u64>(buf), (s32)z->rd_blk_sz, 0, 0};
        unit_desc[1] = {};
        io->iou[0].iodesc = unit_desc;
        io->iou[0].len = (s32)z->rd_blk_sz;
        *copy = make_rq(P0, wb, io);
        *info = make_rq(P1, wb, io);
        (*info)->paired = *copy;
        nio_to_zio(io)->msc_submitted = 2;
        return true;
    }

    void scan(u32 lane, u32 orig, u32 st) { ms->alt_scan[lane] = {orig, st}; }

    u32 free_rd_tags()
    {
        u32 n = 0;
        for (u32 w = 0; w < ic->rd_dtp[0].tp.words; w++)
            n += (u32)__builtin_popcountll(ic->rd_dtp[0].tp.free_map[w]);
        return n;
    }

    /* Model row of a back-end op's word 1 (0x4x page form). */
    static u64 op_row(const struct ctl_op &op) { return (op.w1 >> 32) & 0x7FFFFFFF; }

    u64 model_row(u32 c, u32 page)
    {
        const struct mdb_col &col = md->cols[c];
        return hw_exec_row(card(), z->ctrl_idx, 2 * col.lmslice, col.schan, page);
    }

    void poison_stage() { memset((void *)ic->ops, 0xEE, 16 * ic->nops_max); }
    bool stage_untouched()
    {
        const u8 *p = (const u8 *)ic->ops;
        for (u32 i = 0; i < 16 * ic->nops_max; i++)
            if (p[i] != 0xEE)
                return false;
        return true;
    }

    u32 ncols = 0, wbs_per_eb = 0, m = 0;
    struct iodesc unit_desc[2] = {};
};

/* Column 0's plane is read from the place its scan state names; the other
 * columns (nothing found) are left out. */
TEST_F(NdmSubbiTest, ScanStateChoosesTheBlockOfTheReadPlane)
{
    const u32 k = 3;        /* the request's WB inside its erase block */
    struct {
        u32 uflags;
        u32 st_a, st_b;
        u32 orig_b;
        u32 block;
        u64 skip_bit;
    } const cases[] = {
        {P0, ALT_ST_ALT1, ALT_ST_NONE, NONE, ms->alt1.blk + k, CTLOP_SKIP1},
        {P0, ALT_ST_ALT2, ALT_ST_NONE, NONE, ms->alt2.blk + k, CTLOP_SKIP1},
        {P1, ALT_ST_ALT1, ALT_ST_NONE, NONE, m + k, CTLOP_SKIP0},           /* slice b: in place */
        {P1, ALT_ST_ALT1, ALT_ST_ALT2, m, ms->alt2.blk + k, CTLOP_SKIP0},
        {P1, ALT_ST_NONE, ALT_ST_ALT1, m, ms->alt1.blk + k, CTLOP_SKIP0},   /* only slice b found it */
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(testing::Message() << "uflags 0x" << std::hex << t.uflags << " st " << t.st_a << "/" << t.st_b);
        for (auto &s : ms->alt_scan)
            s = {NONE, ALT_ST_NONE};
        scan(0, t.st_a == ALT_ST_NONE ? NONE : m, t.st_a);
        scan(1, t.orig_b, t.st_b);
        struct msc_req *rq = make_rq(t.uflags, m + k);
        ASSERT_NE(rq, nullptr);
        u32 before = free_rd_tags();
        poison_stage();
        ASSERT_EQ(prep_and_issue_sub_bi_rd(ic, rq, nullptr), 0);

        ASSERT_EQ(rq->nmtags, 1);
        EXPECT_EQ(free_rd_tags(), before - 1);
        u16 mt = rq->mtags[0];
        const struct ctl_op *be = &ic->ops[0], *fe = &ic->ops[1];
        EXPECT_EQ(op_row(*be), model_row(0, t.block));
        EXPECT_EQ(be->w0 & 0xFFF, (u64)(mt << 3));
        EXPECT_EQ(be->w0 & CTLOP_BE_READ, CTLOP_BE_READ);
        EXPECT_EQ(be->w0 & (CTLOP_SKIP0 | CTLOP_SKIP1), t.skip_bit);
        /* One front-end op, count 1, both its plane bits. */
        EXPECT_EQ(fe->w0 & 0xFFF, (u64)((mt << 3) + ncols));
        EXPECT_EQ((fe->w0 >> CTLOP_COUNT_SHIFT) & 7, 1u);
        EXPECT_EQ(fe->w0 & (CTLOP_SKIP0 | CTLOP_SKIP1 | CTLOP_EOC), t.skip_bit | CTLOP_EOC);
        EXPECT_EQ(fe->w0 & CTLOP_NAND, 0u);
        EXPECT_EQ(fe->w1 >> 48, z->col_rd_sz / 64);
        const u8 *left = (const u8 *)&ic->ops[2];
        EXPECT_EQ(left[0], 0xEE) << "only two ops built";
        for (u32 c = 1; c < ncols; c++)
            EXPECT_EQ(rq->skip_mask[c], 3) << "column " << c;
        sch_put_mtags(ic, rq);
    }
}

/* Several columns read: back ends first in column order, the front ends
 * at the column's place of the bounce buffer, count on the first only;
 * the first WB of a flash page records plane 0's write state. */
TEST_F(NdmSubbiTest, EveryFoundColumnIsReadAtItsPlaceInTheBuffer)
{
    for (u32 c = 0; c < ncols; c++)
        if (c != 1) {
            scan(2 * c, m, ALT_ST_ALT1);
            scan(2 * c + 1, m, ALT_ST_ALT1);
        }
    md->rdb_dw_info[0].dw_open_blk = 7;
    md->rdb_dw_info[0].dw_col_flags = 4;
    du->plane_type = 0xFFFF;
    /* Column 0's page at ALT1: each slice its own byte; in place another. */
    const u32 slices[2] = {dev->params->meta_slices[md->cols[0].mslice].first,
                           dev->params->meta_slices[md->cols[0].mslice].second};
    const u32 pb = hw_exec_page_bytes(card(), z->ctrl_idx, slices[0]);
    for (u32 h = 0; h < 2; h++) {
        std::vector<u8> alt(pb, (u8)(0xA1 + h)), home(pb, 0x5A);
        hw_exec_page at = {z->ctrl_idx, slices[h], md->cols[0].chan, model_row(0, ms->alt1.blk)};
        ASSERT_EQ(hw_exec_seed_page(card(), at, alt.data(), alt.size()), 0);
        at.row = model_row(0, m);
        ASSERT_EQ(hw_exec_seed_page(card(), at, home.data(), home.size()), 0);
    }
    struct msc_req *rq = make_rq(P0, m);
    ASSERT_NE(rq, nullptr);
    rq->slice_status[0][1] = 0x26;
    hw_exec_pause(card(), z->ctrl_idx);
    ASSERT_EQ(prep_and_issue_sub_bi_rd(ic, rq, nullptr), 0);
    u8 *buf = (u8 *)ic->sds->ctrls[ic->ctrl_idx].mtags[rq->mtags[0]].buf;
    ASSERT_NE(buf, nullptr);
    memset(buf, 0xCC, z->rd_blk_sz);
    hw_exec_resume(card(), z->ctrl_idx);

    const u32 nread = ncols - 1;
    const u16 mt = rq->mtags[0];
    const u64 dma = ic->sds->ctrls[ic->ctrl_idx].mtags[mt].dma_addr;
    u32 i = 0;
    for (u32 c = 0; c < ncols; c++) {
        if (c == 1)
            continue;
        const struct ctl_op &be = ic->ops[i];
        const struct ctl_op &fe = ic->ops[nread + i];
        EXPECT_EQ(be.w0 & 0xFFF, (u64)((mt << 3) + c)) << "column " << c;
        EXPECT_EQ(op_row(be), model_row(c, ms->alt1.blk)) << "column " << c;
        EXPECT_EQ(fe.w0 & 0xFFF, (u64)((mt << 3) + ncols + c)) << "column " << c;
        EXPECT_EQ((fe.w0 >> CTLOP_COUNT_SHIFT) & 7, i == 0 ? nread : 0u) << "column " << c;
        EXPECT_EQ(fe.w1 & ((1ull << 48) - 1), dma + c * z->col_rd_sz) << "column " << c;
        i++;
    }
    EXPECT_EQ(rq->skip_mask[1], 3);
    EXPECT_EQ(md->rdb_dw_info[0].dw_open_blk, m);
    EXPECT_EQ(md->rdb_dw_info[0].dw_col_flags, 0u);
    EXPECT_EQ(md->rdb_dw_info[0].rb_status[0], 0x26);
    EXPECT_EQ(du->plane_type & 3, 1);
    EXPECT_EQ((du->plane_type >> 2) & 3, 3) << "a column not read keeps its plane type";

    /* The card runs them: one op per column and side. */
    for (int t = 0; t < 500 && hw_exec_log_of(card(), HW_EXEC_OP).size() < 2 * nread; t++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto ops = hw_exec_log_of(card(), HW_EXEC_OP);
    ASSERT_EQ(ops.size(), 2 * nread);
    for (u32 k = 0; k < 2 * nread; k++) {
        EXPECT_EQ(ops[k].w0, ic->ops[k].w0) << "op " << k;
        EXPECT_EQ(ops[k].doorbell, ops[0].doorbell) << "one hand-over";
    }
    /* Plane 0 of column 0 came from ALT1: the first slice's 16-byte pieces;
     * the second slice's pieces and the unread column 1 are untouched. */
    u32 bad = 0;
    for (u32 i = 0; i < 2 * pb; i++)
        bad += buf[i] != ((i / 16) % 2 ? 0xCC : 0xA1);
    for (u32 i = 0; i < 2 * pb; i++)
        bad += buf[z->col_rd_sz + i] != 0xCC;
    EXPECT_EQ(bad, 0u);
}

/* Requests that end without an op: a column whose delayed-write state is
 * set (status Invalid naming it, no tags), and every column left out (the
 * tag's counters balanced, the request flagged for completion). */
TEST_F(NdmSubbiTest, RequestsWithoutAnOpReachCompletion)
{
    /* The requests stay in their completion queue as the issue left them. */
    stop_comp_worker();
    scan(0, m, ALT_ST_ALT1);
    for (u32 c : {1u, ncols - 1}) {
        SCOPED_TRACE(testing::Message() << "column " << c);
        md->dw_info[c].st = 1;
        struct msc_req *rq = make_rq(P0, m);
        ASSERT_NE(rq, nullptr);
        u32 before = free_rd_tags();
        poison_stage();
        plat_dmesg_clear();
        ASSERT_EQ(prep_and_issue_sub_bi_rd(ic, rq, nullptr), 0);
        EXPECT_EQ(rq->plane_bytes[0], 0x0E | (c << 4));
        EXPECT_TRUE(rq->rflags & RQF_NO_ISSUE);
        EXPECT_EQ(rq->nmtags, 0);
        EXPECT_EQ(free_rd_tags(), before);
        EXPECT_TRUE(stage_untouched());
        EXPECT_EQ(lines_with("SUB_BI_RD invalid state.  Zone=" + std::string(z->name) + " DU=" +
                             std::to_string(du->du_no) + " Column=" + std::to_string(c) + " rq_flags 0x00000800"),
                  1);
        md->dw_info[c].st = 0;
    }

    /* Nothing found anywhere, or every slice missing. */
    for (u32 st : {ALT_ST_NONE, ALT_ST_SKIPPED}) {
        SCOPED_TRACE(testing::Message() << "state " << st);
        for (auto &s : ms->alt_scan)
            s = {NONE, st};
        struct msc_req *rq = make_rq(P1, m);
        ASSERT_NE(rq, nullptr);
        poison_stage();
        ASSERT_EQ(prep_and_issue_sub_bi_rd(ic, rq, nullptr), 0);
        EXPECT_TRUE(stage_untouched());
        EXPECT_TRUE(rq->rflags & RQF_NO_ISSUE);
        for (u32 c = 0; c < ncols; c++)
            EXPECT_EQ(rq->skip_mask[c], 3);
        ASSERT_EQ(rq->nmtags, 1);
        const struct mtag_rec &r = ic->sds->ctrls[ic->ctrl_idx].mtags[rq->mtags[0]];
        EXPECT_EQ(r.allocs, r.frees);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(hw_exec_log_of(card(), HW_EXEC_OP).empty());
}

/* Column 0's plane 1 is missing: the information half reads nothing and
 * reaches completion at its issue, while the copy half's read is still on
 * the card. The read-back copy of the column's open block must still be
 * the unit as the copy half's data made it, not the caller's buffer from
 * before. */
TEST_F(NdmSubbiTest, ReadBackWaitsForTheCopyHalfWhenTheOtherReadNothing)
{
    wcomp::RealCompletion comp;
    comp.on(dev);
    scan(0, m, ALT_ST_ALT1);
    scan(1, NONE, ALT_ST_SKIPPED);
    const u32 slice0 = dev->params->meta_slices[md->cols[0].mslice].first;
    const u32 pb = hw_exec_page_bytes(card(), z->ctrl_idx, slice0);
    std::vector<u8> alt(pb, 0xA1);
    hw_exec_page at = {z->ctrl_idx, slice0, md->cols[0].chan, model_row(0, ms->alt1.blk)};
    ASSERT_EQ(hw_exec_seed_page(card(), at, alt.data(), alt.size()), 0);
    ASSERT_NE(md->rdb_buf, nullptr);
    memset(md->rdb_buf, 0x77, rd_col_bytes(z));

    std::vector<u8> unit(z->rd_blk_sz, 0);
    struct msc_req *copy = nullptr, *info = nullptr;
    ASSERT_TRUE(make_pair(m, unit.data(), &copy, &info));
    struct zio *zz = copy->zio;
    hw_exec_pause(card(), z->ctrl_idx);
    ASSERT_EQ(prep_and_issue_sub_bi_rd(ic, copy, nullptr), 0);
    EXPECT_FALSE(copy->rflags & RQF_NO_ISSUE);
    ASSERT_EQ(prep_and_issue_sub_bi_rd(ic, info, nullptr), 0);
    EXPECT_TRUE(info->rflags & RQF_NO_ISSUE);
    comp_settled();
    EXPECT_EQ(wcomp::completed(zz), 1u) << "the half without a read ends first";
    hw_exec_resume(card(), z->ctrl_idx);
    ASSERT_TRUE(wcomp::until([&] { return wcomp::completed(zz) == 2; }));
    comp_settled();

    /* Plane 0 of column 0 came from ALT1: the first slice's pieces. */
    u32 bad = 0;
    for (u32 i = 0; i < 2 * pb; i += 32)
        bad += unit[i] != 0xA1 || unit[i + 15] != 0xA1;
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(md->rdb_dw_info[0].dw_open_blk, m);
    EXPECT_EQ(md->rdb_dw_info[0].dw_col_flags, 1u);
    EXPECT_EQ(0, memcmp(md->rdb_buf, unit.data(), rd_col_bytes(z))) << "read-back copy taken before the data landed";
}

/* The read plane's slice missing (scan state 3) leaves the column out. */
TEST_F(NdmSubbiTest, MissingReadPlaneLeavesTheColumnOut)
{
    scan(0, m, ALT_ST_ALT1);
    scan(1, NONE, ALT_ST_SKIPPED);
    scan(2, m, ALT_ST_ALT2);
    struct msc_req *rq = make_rq(P1, m + 1);
    ASSERT_NE(rq, nullptr);
    ASSERT_EQ(prep_and_issue_sub_bi_rd(ic, rq, nullptr), 0);
    EXPECT_EQ(rq->skip_mask[0], 3);
    EXPECT_EQ(rq->skip_mask[1], 1);
    /* Column 1's plane 1 (state 0) is read in place. */
    EXPECT_EQ(ic->ops[0].w0 & 0xFFF, (u64)((rq->mtags[0] << 3) + 1));
    EXPECT_EQ(op_row(ic->ops[0]), model_row(1, m + 1));
    EXPECT_EQ((ic->ops[1].w0 >> CTLOP_COUNT_SHIFT) & 7, 1u);
}

/* Without the tags the request stays where it is. */
TEST_F(NdmSubbiTest, NoFreeReadTagsWaitsUntouched)
{
    scan(0, m, ALT_ST_ALT1);
    struct tagpool *tp = &ic->rd_dtp[0].tp;
    u64 saved[TAGPOOL_MAP_WORDS];
    memcpy(saved, tp->free_map, sizeof(saved));
    memset(tp->free_map, 0, sizeof(tp->free_map));
    struct msc_req *rq = make_rq(P0, m);
    ASSERT_NE(rq, nullptr);
    poison_stage();
    EXPECT_EQ(prep_and_issue_sub_bi_rd(ic, rq, &ic->rdq), -12);
    EXPECT_EQ(rq->nmtags, 0);
    EXPECT_FALSE(rq->rflags & RQF_NO_ISSUE);
    EXPECT_TRUE(stage_untouched());
    memcpy(tp->free_map, saved, sizeof(saved));
}

/* Broken invariants: each freezes the card with its own text. The issuing
 * thread parks for good, so each runs on a thread of its own. */
TEST_F(NdmSubbiTest, BadUnitFlagsOrDifferingOriginalsFreeze)
{
    struct {
        u32 uflags;
        u32 orig_b, st_b;
        const char *text;
    } const cases[] = {
        {P0 | P1, m, ALT_ST_ALT1, "Invalid flags 0x1800 received in sub-bi-rd."},
        {0, m, ALT_ST_ALT1, "Invalid flags 0x0 received in sub-bi-rd."},
        /* Only plane 0 is read, yet the column's two originals differ. */
        {P0, m + wbs_per_eb, ALT_ST_ALT2, "Invalid blkb from alt-scan."},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.text);
        plat_dmesg_clear();
        __atomic_store_n(&dev->frozen, 0, __ATOMIC_RELEASE);
        scan(0, m, ALT_ST_ALT1);
        scan(1, t.orig_b, t.st_b);
        struct msc_req *rq = make_rq(t.uflags, m);
        ASSERT_NE(rq, nullptr);
        std::thread([this, rq] { prep_and_issue_sub_bi_rd(ic, rq, nullptr); }).detach();
        ASSERT_TRUE(plat_dmesg_wait("frozen state", 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(has_freeze_tail(std::string(t.text) + " on device 0, Zone " + z->name));
        EXPECT_EQ(__atomic_load_n(&dev->frozen, __ATOMIC_ACQUIRE), 1u);
    }
    EXPECT_EQ(lines_with("Alt-scan resulted in differing orig blks in a column(orig_a=" + std::to_string(m) +
                         ", orig_b=" + std::to_string(m + wbs_per_eb)),
              1);
    __atomic_store_n(&dev->frozen, 0, __ATOMIC_RELEASE);
}

} // namespace

/* Aggregated submission of sector-segment writes: the per-column table,
 * the buffers the head must have, when a run is declined, and the
 * candidate test; a recorder stands in for the write-queue dispatcher. */
#include "ndm_issue_rec.h"

#include <string>

#include "sch/core/dma_wrbuf.h"
#include "sch/issue/sch_aggr.h"
#include "sch/issue/sch_rules.h"
#include "ndm/sch_tables.h"

namespace {

/* The column each stage of the run falls on, read by the stand-in prep. */
std::vector<u8> g_cols;
// Points at the first request of the run built last. stub_prep subtracts it from its argument to
// get the stage number, so it must point into the same array as the requests being prepared.
struct msc_req *g_base;
int stub_prep(struct msc_req *q)
{
    // Each stage gets exactly one column. With g_cols = 0,1,3 the request at g_base + 2 lands on
    // column 3.
    q->ncols = 1;
    q->cols[0] = g_cols[(size_t)(q - g_base)];
    return 0;
}

class Aggr : public IssueTest {
protected:
    void ready() override
    {
        IssueTest::ready();
        sch_entry_calls.prep_nolock = stub_prep;
        sch_entry_calls.issue_wrq_op = [](struct mscb_sch *, struct msc_req *rq, struct msc_req_queue *q) {
            return rec_issue('w', rq, q, 0);
        };
        // The rows below overwrite these four settings, so they are kept here and put back by
        // TearDown().
        saved_tags = ic->wr_dtp->tp.count;
        saved_g = dev->buf_granule;
        saved_gs = dev->buf_granule_shift;
        saved_ncols = z->ncols;
    }
    void TearDown() override
    {
        // The restore goes through ic, dev and z, so it is skipped when ic is null.
        if (ic) {
            ic->wr_dtp->tp.count = saved_tags;
            dev->buf_granule = saved_g;
            dev->buf_granule_shift = saved_gs;
            z->ncols = saved_ncols;
        }
        // A global, cleared here so that polled mode cannot carry over into the next test.
        sch_in_uefi_mode = 0;
        IssueTest::TearDown();
    }

    /* One run of DW-Write stages, stage k on cols[k] with 512 (k + 1) bytes. */
    std::unique_ptr<rq_run> run_of(const std::vector<u8> &cols)
    {
        auto r = std::make_unique<rq_run>(z, (u32)cols.size(), MSC_OP_DW_WRITE, NIO_FLAG_USB_IOUS);
        r->iou[0].flags = IOU_FLAG_PCI_MAPPED;
        // Stage lengths all differ, so the aggregated length must be a true sum: six stages give
        // 512 * 21 = 10752 bytes, not six times the first length.
        for (u32 k = 0; k < cols.size(); k++)
            r->rq[k].len = 512 * (k + 1);
        // There is one g_cols and one g_base for all runs, so a run must be submitted before the
        // next one is built.
        g_cols = cols;
        g_base = r->rq;
        return r;
    }
    u32 aggr(rq_run &r, u32 n, u8 comp = 0)
    {
        // 7 is neither of the expected answers, so a submission that leaves the result unwritten
        // fails the comparison.
        u32 accepted = 7;
        sch_aggr_submit_zio(&r.z, 0, n, 0, 1, 1, comp, &accepted);
        return accepted;
    }
    u64 submit_count(const struct msc_req *h)
    {
        // The statistics are one flat array: SDS_DU_OP_STATS counters per device, then the
        // request's own kind within them.
        return sds->du_op_stats[(u64)h->du->sch->dev_idx * SDS_DU_OP_STATS + h->stat_kind].count;
    }

    u16 saved_tags = 0;
    u32 saved_g = 0, saved_gs = 0, saved_ncols = 0;
};

// Turns stage counts per column into a stage order. {3, 1, 0, 2} gives columns 0,1,3 in the first
// row, 0,3 in the second and 0 in the third. Counts above 16 would be cut by the row limit, which
// is why the 17-stage row builds its vector directly.
std::vector<u8> spread(std::initializer_list<u32> per_col)
{
    std::vector<u8> v;
    /* Interleaved as an I/O request lays its stages out, column by column. */
    for (u32 row = 0; row < 16; row++) {
        u32 c = 0;
        for (u32 n : per_col) {
            if (row < n)
                v.push_back((u8)c);
            // Advances for exhausted columns too; otherwise the columns after an empty one would
            // be numbered too low.
            c++;
        }
    }
    return v;
}

TEST_F(Aggr, GathersByColumnSizesTheBuffersOrDeclines)
{
    // m is the stage count of the deepest column and b the number of buffers expected on the head.
    // Both are compared only for accepted runs.
    struct row {
        const char *name;
        std::vector<u8> cols;
        u32 granule_shift;
        u16 tags;                   /* 0: the pool as it is */
        bool accept;
        u32 m, b;
    };
    // The expected b fits rows times columns divided by the granule: 3 * 4 / 4 = 3, 1 * 4 / 1 = 4
    // and 16 * 4 / 4 = 16. Three tags just cover the first case and two do not.
    const std::vector<row> rows = {
        {"3,1,0,2 over four columns", spread({3, 1, 0, 2}), 2, 0, true, 3, 3},
        {"B = 3 with three tags", spread({3, 1, 0, 2}), 2, 3, true, 3, 3},
        {"B = 3 with two tags", spread({3, 1, 0, 2}), 2, 2, false, 3, 3},
        {"granule 1: a buffer per cell", spread({1, 1, 1, 1}), 0, 0, true, 1, 4},
        {"16 on column 0", std::vector<u8>(16, 0), 2, 0, true, 16, 16},
        {"17 on column 0", std::vector<u8>(17, 0), 2, 0, false, 0, 0},
    };
    z->ncols = 4;
    for (const row &t : rows) {
        SCOPED_TRACE(t.name);
        rec.calls.clear();
        // Set again for every row, so a small pool from one row does not limit the next.
        ic->wr_dtp->tp.count = t.tags ? t.tags : saved_tags;
        dev->buf_granule = 1u << t.granule_shift;
        dev->buf_granule_shift = t.granule_shift;
        auto r = run_of(t.cols);
        const u32 n = (u32)t.cols.size();
        // The counter keeps growing from row to row, so only its change is compared.
        const u64 before = submit_count(&r->rq[0]);
        EXPECT_EQ(aggr(*r, n), t.accept ? 1u : 0u);
        // Checked before the outcomes part: accepted or declined, the submitter count must be back
        // at zero and last_part set.
        EXPECT_EQ((int)sds->submitters.load(), 0);
        EXPECT_EQ(r->z.last_part, 1);
        for (u32 k = 0; k < n && t.accept; k++)
            EXPECT_TRUE(r->rq[k].rflags & MSC_RQF_USB_AGGR) << k;
        std::vector<issue_call> calls = rec.snapshot();
        if (!t.accept) {
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(submit_count(&r->rq[0]), before);
            EXPECT_EQ(r->rq[0].nwrbufs, 0);
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].rq, &r->rq[0]) << "only the head is handed on";
        EXPECT_EQ(r->rq[0].nwrbufs, t.b);
        EXPECT_EQ(submit_count(&r->rq[0]), before + 1);
        EXPECT_EQ(r->z.msc_submitted, 1);
        EXPECT_EQ(r->z.early_submitted, 1);
        u32 m = 0, len = 0;
        // The deepest column is worked out again from the counts the submission stored.
        for (u32 c = 0; c < 4; c++)
            m = std::max<u32>(m, r->z.aggr_cnt[c]);
        EXPECT_EQ(m, t.m);
        /* Row by row each column names its stages in submission order. */
        for (u32 c = 0; c < 4; c++) {
            // For the first row, column 0 holds stages 0, 3 and 5, so entries 0, 1 and 2 of that
            // column must read 0, 3 and 5.
            u32 seen = 0;
            for (u32 k = 0; k < n; k++)
                if (t.cols[k] == c) {
                    ASSERT_LT(seen, r->z.aggr_cnt[c]);
                    EXPECT_EQ(r->z.aggr_tbl[seen++][c], k) << "column " << c;
                }
            // Catches a count larger than the number of stages really on the column, which the
            // loop alone would pass.
            EXPECT_EQ(seen, r->z.aggr_cnt[c]);
        }
        for (u32 k = 0; k < n; k++)
            len += r->rq[k].len;
        EXPECT_EQ(r->z.aggr_len, len);
    }
}

/* A declined run leaves nothing held: the buffers its preparation took go
 * back, and in polled mode the zio is left for the ordinary entry to list. */
TEST_F(Aggr, DeclinedRunHoldsNoBufferAndIsNotListed)
{
    // Drops the stub preparation that ready() installed, because this case needs a preparation
    // that really takes buffers.
    sch_entry_calls_reset();
    sch_entry_calls.issue_wrq_op = [](struct mscb_sch *, struct msc_req *rq, struct msc_req_queue *q) {
        return rec_issue('w', rq, q, 0);
    };
    sch_entry_calls.submitter_comp_work = [](struct comp_state *, u32) {
        g_rec->submitter_comp++;
        return 0;
    };
    /* Stages of an unmapped unit on column 0: each prepared one takes a
     * pool buffer for its copy. */
    std::vector<u8> host(512, 0x5A);
    struct iodesc d = {(u64)(uintptr_t)host.data(), 512, 0, 0};
    // One stage more than the sixteen a single column accepts, so the run is declined only after
    // stages have been gathered.
    rq_run r(z, 17, MSC_OP_DW_WRITE, NIO_FLAG_USB_IOUS);
    r.iou[0].iodesc = &d;
    r.iou[0].len = 512;
    for (u32 k = 0; k < 17; k++) {
        r.rq[k].len = 512;
        r.rq[k].pa.off = 0;
    }
    struct dma_wrbuf *pool = get_dmawr_pool(ic, &r.rq[0]);
    ASSERT_NE(pool, nullptr);
    // A copy of the pool's free bits, compared after the call to show that each buffer taken was
    // returned.
    std::vector<u64> before(pool->free_map, pool->free_map + DMA_WRBUF_MAP_WORDS);
    sch_in_uefi_mode = 1;
    u32 accepted = 7;
    sch_aggr_submit_zio(&r.z, 0, 17, 0, 1, 1, 1, &accepted);
    sch_in_uefi_mode = 0;
    EXPECT_EQ(accepted, 0u);
    // Without this check an unchanged map could simply mean that no buffer was ever taken.
    EXPECT_GT(mp_ctr_get_val(&pool->allocs), 0u) << "the stages took buffers while gathered";
    EXPECT_EQ(memcmp(before.data(), pool->free_map, sizeof(pool->free_map)), 0);
    for (u32 k = 0; k < 17; k++)
        EXPECT_EQ(r.rq[k].wrbufs[0], nullptr) << k;
    EXPECT_TRUE(list_empty(&r.z.poll_link));
    EXPECT_EQ(rec.count(), 0u);
    EXPECT_EQ(rec.submitter_comp.load(), 0);

    /* Sixteen are taken, listed for polling, and the completion work runs. */
    sch_entry_calls.prep_nolock = stub_prep;
    // Granule and shift describe the same size, 16 = 1 << 4, and have to change together.
    dev->buf_granule = 16;
    dev->buf_granule_shift = 4;
    auto ok = run_of(std::vector<u8>(16, 0));
    sch_in_uefi_mode = 1;
    sch_aggr_submit_zio(&ok->z, 0, 16, 0, 1, 1, 1, &accepted);
    sch_in_uefi_mode = 0;
    EXPECT_EQ(accepted, 1u) << z->ncols << " columns, " << ic->wr_dtp->tp.count << " tags";
    EXPECT_FALSE(list_empty(&ok->z.poll_link));
    EXPECT_EQ(rec.count(), 1u);
    EXPECT_EQ(rec.submitter_comp.load(), 1);
    // The accepted zio is still on the polled list and its memory ends with this test, so it is
    // unlinked under the lock and the pending count lowered by hand.
    spin_lock(&z->polled_lock);
    list_del_init(&ok->z.poll_link);
    spin_unlock(&z->polled_lock);
    __atomic_fetch_sub(&z->polled_pending, 1, __ATOMIC_ACQ_REL);
}

TEST(AggrCandidate, UsbUnitsOfAMappedBufferWithoutForcedWake)
{
    struct row {
        u32 flag, nio_flags, iou_flags;
        int want;
    };
    // The last row sets unrelated bits and a flag above the low byte: the candidate test must pick
    // out its own bits and take any nonzero flag, not just 1.
    const row rows[] = {
        {1, NIO_FLAG_USB_IOUS, IOU_FLAG_PCI_MAPPED, 1},
        {0, NIO_FLAG_USB_IOUS, IOU_FLAG_PCI_MAPPED, 0},
        {1, NIO_FLAG_USB_IOUS | NIO_FLAG_FORCE_COMP_WAKE, IOU_FLAG_PCI_MAPPED, 0},
        {1, NIO_FLAG_USB_IOUS | NIO_FLAG_FORCE_COMP_WAKE, 0, 0},
        {1, NIO_FLAG_USB_IOUS, 0, 0},
        {1, 0, IOU_FLAG_PCI_MAPPED, 0},
        {0x100, NIO_FLAG_USB_IOUS | 0x4, IOU_FLAG_PCI_MAPPED | 0x40, 1},
    };
    for (const row &t : rows) {
        struct iounit iou[2] = {};
        struct nio io = {};
        io.flags = t.nio_flags;
        io.iou = iou;
        io.cnt = 2;
        iou[0].flags = t.iou_flags;
        // The second unit is mapped in every row, so a row with an unmapped first unit shows that
        // the first one decides.
        iou[1].flags = IOU_FLAG_PCI_MAPPED;
        EXPECT_EQ(can_aggr_usbs(&io, t.flag), t.want) << t.flag << " " << t.nio_flags << " " << t.iou_flags;
    }
}

} // namespace

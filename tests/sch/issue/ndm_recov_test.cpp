/* Delayed-write recovery reads on a model card: which requests a set of
 * columns queues, the front-end ops that move a column's write SRAM into
 * the recovery buffer, their completion, the copies out of the caller's
 * buffers and the hold reads keep on them. */
#include "ndm_issue_fixture.h"
#include "ndm_wkidle.h"

#include <string>
#include <thread>
#include <vector>

#include "kplat/host.h"
#include "port/src/io/gw_list.h"
#include "sch/issue/sch_entry.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_read.h"

namespace {

bool has_freeze(const std::string &text)
{
    for (const std::string &l : plat_dmesg_lines())
        if (l.find("CRITICAL. The card is in frozen state") != std::string::npos && l.find(text) != std::string::npos)
            return true;
    return false;
}

class NdmRecovTest : public NdmIssueTest {
protected:
    void ready() override
    {
        ncols = z->ncols;
        ASSERT_GE(ncols, 2u);
        ASSERT_GE(md->nrdb_ctx, 1u);
        hold_worker();
        plat_dmesg_clear();
    }
    void TearDown() override
    {
        if (ic)
            while (msc_req_queue_pop(&ic->rdq))
                ;
        NdmIssueTest::TearDown();
    }
    void set_plane_type(u32 c, u32 t) { du->plane_type = (u16)((du->plane_type & ~(3u << 2 * c)) | t << 2 * c); }

    std::vector<struct msc_req *> queued()
    {
        std::vector<struct msc_req *> v;
        while (struct msc_req *rq = msc_req_queue_pop(&ic->rdq))
            v.push_back(rq);
        return v;
    }
    u32 ncols = 0;
};

/* Plane type 0 gets nothing, 1 and 2 the first half of the array, 3 both
 * halves; the second half is queued first and the first half's last
 * request ends the set. Columns added meanwhile wait for its completion. */
TEST_F(NdmRecovTest, ColumnsQueueByPlaneTypeAndWaitForTheSetInFlight)
{
    du->plane_type = 0;
    set_plane_type(0, 3);
    set_plane_type(1, 1);
    check_submit_dw_recovery_rd_rqs(ic, md, 0x3);
    const u32 n = md->nrdb_ctx, h = n / md->plane_mult;
    std::vector<struct msc_req *> q = queued();
    ASSERT_EQ(q.size(), (size_t)(n == h ? h : n));
    for (u32 i = 0; i < q.size(); i++) {
        const u32 k = n == h ? i : (i < n - h ? h + i : i - (n - h));
        EXPECT_EQ(q[i], &md->rdb_ctx[k]) << i;
        const bool second = k >= h;
        ASSERT_EQ(q[i]->ncols, second ? 1 : 2);
        EXPECT_EQ(q[i]->cols[0], 0);
        EXPECT_EQ(q[i]->op, (u32)MSC_OP_DW_RECOV_READ);
        EXPECT_EQ((q[i]->rflags & 0x20) != 0, k == h - 1);
    }
    EXPECT_EQ(md->rdb_submitted, 1u);

    /* In flight: a new column is only recorded. */
    set_plane_type(2, 2);
    check_submit_dw_recovery_rd_rqs(ic, md, 0x4);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(md->rdb_pending, 0x4);

    /* The last request's completion hands the columns over and queues the
     * waiting one. */
    md->rdb_dw_info[0].dw_col_flags = 0x2;
    md->rdb_dw_info[1].sram_ref[0] = 1;
    /* Column 1's slot is still its delayed write's; column 0's went to
     * another DU's write meanwhile, which the completion leaves alone. */
    struct ndm_dev::wr_sram_blk *slot[2];
    for (u32 c = 0; c < 2; c++) {
        const struct ndm_col_map &m = du->cols[c];
        slot[c] = &dev->wr_sram_tbl[m.mslice][m.chan][du->wr_sram_blk[c] + md->dw_tbl[0].sram_slot[c]];
        slot[c]->state = 1;
        slot[c]->owner = c ? du->du_no : du->du_no + 1;
    }
    struct msc_req *last = &md->rdb_ctx[h - 1];
    do_sch_updates_on_comp_for_dw_recovery_rd(&md->rdb_ctx[0 == h - 1 ? n - 1 : 0]);
    if (h > 1) {
        EXPECT_EQ(md->rdb_submitted, 1u) << "only the last request acts";
    }
    do_sch_updates_on_comp_for_dw_recovery_rd(last);
    EXPECT_EQ(md->rdb_dw_info[0].dw_col_flags, 0x1u);
    EXPECT_EQ(md->rdb_dw_info[1].dw_col_flags & 0x1, 0x1u);
    const struct ndm_col_map &c1 = du->cols[1];
    EXPECT_EQ(dev->wr_sram_tbl[c1.mslice][c1.chan][du->wr_sram_blk[1] + md->dw_tbl[0].sram_slot[1]].state, 2u)
        << "a slot with readers is handed over";
    EXPECT_EQ(slot[0]->state, 1u) << "another DU's write keeps its slot";
    slot[0]->state = slot[1]->state = 0;
    EXPECT_EQ(*sch_pend_byte(sds->wrgrp_pend, md->wg->dev_idx), 1);
    q = queued();
    ASSERT_EQ(q.size(), (size_t)h);
    EXPECT_EQ(q[0]->ncols, 1);
    EXPECT_EQ(q[0]->cols[0], 2);
    md->rdb_dw_info[1].sram_ref[0] = 0;
    md->rdb_submitted = 0;
}

/* Front-end ops only: column c's write SRAM slot, at k x bytes per column
 * per slice, to recovery buffer + c x bytes per column + k x bytes per WB. */
TEST_F(NdmRecovTest, RecoveryReadMovesWriteSramToItsPlaceInTheBuffer)
{
    du->plane_type = 0;
    for (u32 c = 0; c < ncols; c++)
        set_plane_type(c, 1);
    check_submit_dw_recovery_rd_rqs(ic, md, (u16)((1u << ncols) - 1));
    std::vector<struct msc_req *> q = queued();
    ASSERT_FALSE(q.empty());
    const u32 bpc = rd_col_bytes(z);
    const u32 s = rd_tag_shift(dev);
    for (struct msc_req *rq : q) {
        const u32 k = (u32)(rq - md->rdb_ctx);
        SCOPED_TRACE(testing::Message() << "request " << k);
        memset((void *)ic->ops, 0xEE, 16 * ic->nops_max);
        ASSERT_EQ(prep_and_issue_dw_recovery_rd(ic, rq, nullptr), 0);
        ASSERT_EQ(rq->nmtags, 1);
        for (u32 c = 0; c < ncols; c++) {
            const struct ctl_op &op = ic->ops[c];
            const struct ndm_col_map &cm = du->cols[c];
            const u32 sram =
                dev->wr_sram_tbl[cm.mslice][cm.chan][du->wr_sram_blk[c] + md->dw_tbl[0].sram_slot[c]].addr +
                ((k * bpc) >> 1);
            EXPECT_EQ(op.w0 & CTLOP_NAND, 0u);
            EXPECT_EQ(op.w0 & 0xFFF, (u64)((rq->mtags[0] << s) + c));
            EXPECT_EQ((op.w0 >> CTLOP_COUNT_SHIFT) & 7, c ? 0u : ncols);
            EXPECT_EQ(op.w0 & (0x3FFFFull << 32), ctlop_sram_field(dev, sram, md->cols[c].chan) & (0x3FFFFull << 32));
            EXPECT_EQ(op.w1, ((u64)(bpc >> 6) << 48) | (md->rdb_dma + (u64)c * bpc + (u64)k * z->rd_blk_sz));
        }
        EXPECT_EQ(ic->ops[ncols].w0, 0xEEEEEEEEEEEEEEEEull) << "no back-end op";
        sch_put_mtags(ic, rq);
    }
    md->rdb_submitted = 0;
}

/* The descriptors are one run: an offset inside the second copies from it
 * only; a count ending exactly at its end succeeds; past it, -12. The check
 * word drops each sector's CRC. */
TEST_F(NdmRecovTest, CopyFromDescriptorsIsOneRun)
{
    std::vector<u8> a(1024), b(1536);
    for (size_t i = 0; i < a.size(); i++)
        a[i] = (u8)i;
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (u8)(0x80 + i * 7);
    struct dmadesc da = {a.data(), 0x1000, a.size(), 0, 0}, db = {b.data(), 0x9000, b.size(), 0, 0};
    struct dmadesc *both[2] = {&da, &db};
    std::vector<u8> out(2048, 0);

    EXPECT_EQ(copy_from_dma_desc(out.data(), both, 2, 1024 + 512, 1024, nullptr, nullptr), 0);
    EXPECT_EQ(0, memcmp(out.data(), b.data() + 512, 1024)) << "ends exactly at the second's end";

    out.assign(2048, 0);
    EXPECT_EQ(copy_from_dma_desc(out.data(), both, 2, 1000, 100, nullptr, nullptr), 0);
    EXPECT_EQ(0, memcmp(out.data(), a.data() + 1000, 24));
    EXPECT_EQ(0, memcmp(out.data() + 24, b.data(), 76));

    EXPECT_EQ(copy_from_dma_desc(out.data(), both, 2, 2000, 600, nullptr, nullptr), -ENOMEM);
    struct dmadesc *gap[2] = {&da, nullptr};
    EXPECT_EQ(copy_from_dma_desc(out.data(), gap, 2, 512, 1024, nullptr, nullptr), -ENOMEM);
    u32 copied = 0;
    EXPECT_EQ(copy_from_dma_desc(out.data(), both, 2, 5000, 0, nullptr, &copied), 0) << "nothing to copy";
    EXPECT_EQ(copied, 0u);

    u16 check = 0x1234;
    EXPECT_EQ(copy_from_dma_desc(out.data(), both, 2, 0, 1024, &check, &copied), 0);
    u16 want = 0x1234;
    want = (u16)(want - dpp_crc16(0xFFFF, a.data(), 512));
    want = (u16)(want - dpp_crc16(0xFFFF, a.data() + 512, 512));
    EXPECT_EQ(check, want);
    EXPECT_EQ(copied, 1u);
}

/* The caller's bytes land per column by plane type: a first-plane column
 * from the first half of the WBs, a both-plane column from all. */
TEST_F(NdmRecovTest, CallerBuffersCopyToTheRecoveryBuffer)
{
    const u32 bpc = rd_col_bytes(z);
    const u64 wb = z->rd_blk_sz;
    /* The caller's buffer holds the data rows of both planes; a plane's
     * rows start a page apart in the recovery buffer, as reads look. */
    const u32 w_n = z->drbpwb2, h = z->drbpwb, page = z->rbpwb;
    /* A single-plane card's buffer holds one plane: lend a two-plane one. */
    void *const own_buf = md->rdb_buf;
    const u32 own_len = md->rdb_len;
    std::vector<u8> lent;
    if ((u64)2 * page * wb > md->rdb_len) {
        lent.resize((size_t)2 * page * wb);
        md->rdb_buf = lent.data();
        md->rdb_len = (u32)lent.size();
    }
    std::vector<u8> user((size_t)w_n * ncols * bpc);
    for (size_t i = 0; i < user.size(); i++)
        user[i] = (u8)(i / bpc);
    const size_t half = user.size() / 2;
    struct dmadesc d0 = {user.data(), 0, half, 0, 0}, d1 = {user.data() + half, 0, user.size() - half, 0, 0};
    md->rdb_hdesc[0] = &d0;
    md->rdb_hdesc[1] = &d1;
    md->rdb_dp = 1;
    du->plane_type = 0;
    set_plane_type(0, 3);
    set_plane_type(1, 1);
    memset(md->rdb_buf, 0xEE, md->rdb_len);
    EXPECT_EQ(copy_from_user_dma_buf_to_dw_recov_buf(du, md), 0);
    const u8 *rb = static_cast<const u8 *>(md->rdb_buf);
    for (u32 w = 0; w < w_n; w++) {
        const u32 row = w < h ? w : page + (w - h);
        EXPECT_EQ(rb[row * wb], (u8)(w * ncols)) << "column 0, WB " << w;
    }
    for (u32 w = h; w < page; w++)
        EXPECT_EQ(rb[w * wb], 0xEE) << "reserved row " << w << " of the first plane";
    for (u32 w = 0; w < h; w++)
        EXPECT_EQ(rb[w * wb + bpc], (u8)(w * ncols + 1)) << "column 1, WB " << w;
    EXPECT_EQ(rb[h * wb + bpc], 0xEE) << "the second plane of a first-plane column";
    EXPECT_EQ(rb[page * wb + bpc], 0xEE) << "the second plane of a first-plane column";
    EXPECT_EQ(rb[2 * bpc], 0xEE) << "plane type 0";

    md->rdb_hdesc[0] = md->rdb_hdesc[1] = nullptr;
    md->rdb_dp = 0;
    md->rdb_buf = own_buf;
    md->rdb_len = own_len;
}

/* Readers hold the caller's buffers: the last release wakes a waiter; a
 * release with no hold freezes the card. */
TEST_F(NdmRecovTest, HostBufferHoldWaitAndInvalidRelease)
{
    struct msc_req *rq = own_rq();
    rq->hcopy_mask = 0x1;
    md->rdb_readers = 2;
    u64 waits = 0;
    std::thread t([&] { wait_for_zero_user_dram_ref_cnt(md, &waits); });
    ASSERT_TRUE(wait_wq_waiter(&md->wq)) << "the waiter sleeps on the DU's queue";
    chk_rel_user_dram_ref_cnt(du, md, rq);
    rq->hcopy_mask = 0;
    chk_rel_user_dram_ref_cnt(du, md, rq);     /* no host-copy column: no change */
    EXPECT_EQ(md->rdb_readers, 1);
    rq->hcopy_mask = 0x1;
    chk_rel_user_dram_ref_cnt(du, md, rq);
    t.join();
    EXPECT_EQ(md->rdb_readers, 0);
    EXPECT_GE(waits, 1u);

    std::thread f([&] { chk_rel_user_dram_ref_cnt(du, md, rq); });
    f.detach();
    ASSERT_TRUE(plat_dmesg_wait("frozen state", 5000));
    EXPECT_TRUE(has_freeze("RDBDW user DRAM ref cnt invalid(cnt=0, DU=" + std::to_string(du->du_no) + ")."));
    dev->frozen = 0;
}

} // namespace

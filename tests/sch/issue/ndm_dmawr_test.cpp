/* DMA write packets, their per-slice chains, the four transfer forms and
 * the write buffers, on a model card in process. */
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ndm_issue_fixture.h"
#include "gen2/hw_exec.h"
#include "gen2/hw_ctrl.h"
#include "kplat/host.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_read.h"
#include "sch/issue/sch_rules.h"

namespace {

// Builds write requests by hand, passes them to the packet builders and issue routines, and
// compares the resulting words with values worked out separately in each test. Most tests clear
// the card's log, issue, and then poll that log, because the card executes on its own threads and
// the packets appear some time after the issue call returns. The mtags a request takes stay held
// until TearDown, so requests made in one test never share a tag. The last mtag is the owning one:
// end-of-column packets carry its tag, and its buffer often serves as the data source. DmaWrBuf
// adds host memory to these requests and follows the pool buffers from preparation through issue
// or failure back to the free map.
class DmaWr : public NdmIssueTest {
protected:
    void ready() override
    {
        stop_comp_worker();
        hold_worker();
        bpc = (u32)(z->rd_blk_sz / z->ncols);
        hc = ms->ctrl_idx;
    }

    void TearDown() override
    {
        // Mtags go back before the base fixture is torn down, since the return needs the
        // controller context and the requests, which the fixture provides.
        for (struct msc_req *r : taken)
            sch_put_mtags(ic, r);
        NdmIssueTest::TearDown();
    }

    /* A write request on the first DU with n mtags of the write pool. */
    struct msc_req *wr_rq(u32 len, u32 ntags)
    {
        struct msc_req *rq = own_rq();
        rq->op = MSC_OP_DW_WRITE;
        rq->zone = z;
        rq->du = du;
        rq->mscb = ms;
        rq->zio = own_zio();
        rq->iou = own_iou();
        rq->iou->len = (s32)len;
        rq->len = len;
        EXPECT_EQ(sch_take_mtags(ic, &ic->wr_dtp->tp, rq, ntags, 0), 0);
        taken.push_back(rq);
        return rq;
    }

    // The last mtag taken is the owner, so the request needs at least one mtag: with nmtags 0 the
    // index would be -1.
    struct mtag_rec *owner(struct msc_req *rq) { return &sds->ctrls[hc].mtags[rq->mtags[rq->nmtags - 1]]; }

    /* The card runs ops on its own threads: wait for `want` of them. */
    std::vector<hw_exec_event> dma_ops(size_t want = 1)
    {
        std::vector<hw_exec_event> v;
        // Polls for up to about two seconds (400 rounds of 5 ms), then returns whatever was
        // logged. A timeout is not reported here, so callers must check the size before indexing
        // the result.
        for (int i = 0; i < 400; i++) {
            v = dma_ops_now();
            if (v.size() >= want)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return v;
    }
    std::vector<hw_exec_event> dma_ops_now()
    {
        std::vector<hw_exec_event> v;
        for (const hw_exec_event &e : hw_exec_log_of(card(), HW_EXEC_OP))
            if (e.w0 & CTLOP_DMA_WR)
                v.push_back(e);
        return v;
    }

    u32 bpc = 0;
    unsigned hc = 0;
    std::vector<struct msc_req *> taken;
};

u16 tag_of(u64 w0) { return (u16)(w0 & 0xFFF); }
// Bits 16 to 29 of the word. The two bits above them are masked off, so the result can be compared
// with a bare tag.
u16 prev_of(u64 w0) { return (u16)((w0 >> 16) & 0xFFFF) & 0x3FFF; }

TEST_F(DmaWr, TagCursorWalksPassesThenMtagsAndEndsOnTheOwner)
{
    struct msc_req *rq = wr_rq(bpc, 3);
    struct dmawr_cursor tc;
    dmawr_cursor_init(&tc, ic, rq);
    // One mtag covers 1 << shift card tags, and one pass over the zone uses ncols of them.
    const u32 s = tc.shift, n = z->ncols, per = 1u << s;
    std::vector<u32> want;
    u32 cur = 0, off = 0;
    for (int i = 0; i < 6; i++) {
        want.push_back(((u32)rq->mtags[cur] << s) + off);
        off += n;
        // With shift 3 and four columns, an mtag serves two passes at offsets 0 and 4, and then
        // the next mtag starts at 0. With eight columns, each pass would use up a whole mtag.
        if (off >= per) {
            off = 0;
            // Past the third mtag the cursor stays on it and starts again from offset 0, so
            // further passes reuse the owner's tags rather than running off the request's list.
            cur = cur + 1 < 3 ? cur + 1 : 2;
        }
    }
    for (u32 i = 0; i < want.size(); i++) {
        EXPECT_EQ(tc.base + tc.off, want[i]) << i;
        dmawr_cursor_advance(&tc);
    }
    // Jumping to the last mtag must also clear the pass offset, wherever the walk stopped.
    dmawr_cursor_to_last(&tc);
    EXPECT_EQ(tc.base + tc.off, (u32)rq->mtags[2] << s);
}

TEST_F(DmaWr, PacketWordsAndTheSramFieldOfBothControllerForms)
{
    struct msc_req *rq = wr_rq(bpc, 1);
    struct dmawr_pkt_ctx pc = {ic, du};
    struct dmawr_cursor tc;
    struct ctl_op p[2];
    dmawr_cursor_init(&tc, ic, rq);
    // Starts a new batch, so that the first packet on a slice is not linked to one built earlier.
    dmawr_link_reset(ic->wg);
    const u32 c = 0, ch = du->cols[c].chan;
    prep_dmawr_pkt_for_one_col(&pc, &p[0], ic->wg, &tc, c, 0x1230, 0xABCDE000ull, 1024, CTLOP_SKIP0);
    // Moves to the next pass so that the second packet gets a tag of its own. Its previous-tag
    // field must then name the first packet's tag, as both are on column 0's slice.
    dmawr_cursor_advance(&tc);
    prep_dmawr_pkt_for_one_col(&pc, &p[1], ic->wg, &tc, c, 0x1240, 0xABCDE400ull, 1024, CTLOP_EOC);
    const u16 t0 = (u16)(rq->mtags[0] << tc.shift);
    EXPECT_EQ(p[0].w0 & 0xFFFF, t0);
    EXPECT_EQ(p[0].w0 & (CTLOP_D1 | CTLOP_D2 | (0xFFFFull << 16)), 0u) << "the link step fills the first";
    // The length sits above bit 48 in units of 64 bytes: 1024 / 64 = 16.
    EXPECT_EQ(p[0].w1, (16ull << 48) | 0xABCDE000ull);
    EXPECT_EQ((p[0].w0 >> 60) & 7, du->cols[c].slice & 7);
    EXPECT_TRUE(p[0].w0 & CTLOP_SKIP0);
    EXPECT_EQ((p[1].w0 >> 16) & 0x3FFF, t0);
    EXPECT_TRUE(p[1].w0 & CTLOP_D2);
    // Both packets went to one slice, so the batch's slice mask has just that one bit.
    EXPECT_EQ(ic->wg->link_slices, 1u << (du->cols[c].slice & 7));

    struct form {
        u32 v4x;
        u32 sram, chan;
        u64 field;
    };
    // The byte address is divided by four and cut to the form's width. In the 4x form 0x1FFFC
    // becomes 0x7FFF and keeps 14 bits, 0x3FFF. In the other form 0x9FFC becomes 0x27FF and keeps
    // 13 bits, 0x7FF, while channel 7 keeps two bits and becomes 3.
    const form forms[] = {
        {1, 0x1230, 2, (0x48Cull | (2ull << 14) | (1ull << 16)) << 32},
        {1, 0x1FFFC, 1, (0x3FFFull | (1ull << 14) | (1ull << 16)) << 32},
        {0, 0x1230, 2, (0x48Cull | (2ull << 13) | (3ull << 16)) << 32},
        {0, 0x9FFC, 7, (0x7FFull | (3ull << 13) | (3ull << 16)) << 32},
    };
    /* The whole packet of each form: tag, class, field, flags, slice. */
    const u32 saved = dev->params->ctrl_4x;
    for (const form &f : forms) {
        // The parameters belong to the device and are changed in place. The checks in this loop do
        // not return early, so the restores after it are always reached.
        const_cast<struct nemi_nand_params *>(dev->params)->ctrl_4x = f.v4x;
        EXPECT_EQ(ctlop_sram_field(dev, f.sram, f.chan), f.field) << f.v4x << " " << f.sram;
        du->cols[c].chan = f.chan;
        struct ctl_op q;
        // A fresh batch leaves the previous tag and dependency bits clear, which lets the whole
        // word be compared below.
        dmawr_link_reset(ic->wg);
        // The cursor was advanced for the second packet above. With a single mtag, going to the
        // last one brings the tag back to t0.
        dmawr_cursor_to_last(&tc);
        prep_dmawr_pkt_for_one_col(&pc, &q, ic->wg, &tc, c, f.sram, 0x7654321C0ull, 4096,
                                   CTLOP_EOC | CTLOP_SKIP1 | (1ull << CTLOP_COUNT_SHIFT));
        EXPECT_EQ(q.w0, t0 | (1ull << 13) | (1ull << 54) | (1ull << 51) | (1ull << 63) | f.field |
                            ((u64)(du->cols[c].slice & 7) << 60))
            << f.v4x << " " << f.sram;
        EXPECT_EQ(q.w1, (64ull << 48) | 0x7654321C0ull);
    }
    du->cols[c].chan = ch;
    const_cast<struct nemi_nand_params *>(dev->params)->ctrl_4x = saved;
}

/* Two sub-block writes on one column: the second batch names the first's
 * tag on the slice with D2, the first of all none; a same-tag batch none. */
TEST_F(DmaWr, ChainLinksBatchesOnASliceByDepKind)
{
    struct sch_issue_state *chs = &sds->issue[hc];
    const u32 s = du->cols[0].slice & 7;
    std::vector<u16> tags;
    hw_exec_log_clear(card());
    for (int k = 0; k < 2; k++) {
        struct msc_req *rq = wr_rq(bpc, 1);
        rq->ncols = 1;
        rq->cols[0] = 0;
        rq->last_col_len = bpc;
        rq->dmadesc.dmaaddr = owner(rq)->dma_addr;
        issue_sub_block_dmawr(ic, rq);
        // Column 0 adds nothing to the tag, so the expected value is just the shifted mtag.
        tags.push_back((u16)(rq->mtags[0] << rd_tag_shift(dev)));
    }
    // After a batch the controller's state for the slice holds the newest tag and kind 2, from
    // which the next batch takes its link.
    EXPECT_EQ(chs->s16[s], tags[1]);
    EXPECT_EQ(chs->s8[s], 2);
    // The two issues are separate batches, so both must have reached the log before their order
    // and links can be checked.
    std::vector<hw_exec_event> ops = dma_ops(2);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].w0 & (CTLOP_D1 | CTLOP_D2 | (0xFFFFull << 16)), 0u);
    EXPECT_EQ((ops[1].w0 >> 16) & 0x3FFF, tags[0]);
    EXPECT_TRUE(ops[1].w0 & CTLOP_D2);
    EXPECT_TRUE(ops[1].w0 & CTLOP_EOC);
    EXPECT_EQ((ops[1].w0 >> 13) & 7, 1u);

    /* D1 from dep_kind 1, nothing when the slice's last tag is the batch's first. */
    struct row {
        u8 kind;
        bool same;
        u64 bit;
    };
    // Kind 1 gives D1. Kind 0 still names the previous tag but sets no dependency bit. In the last
    // row the slice already ends on the batch's own tag, so neither a tag nor a bit is set, as the
    // packet would otherwise wait on itself.
    const row rows[] = {{1, false, CTLOP_D1}, {0, false, 0}, {2, true, 0}};
    for (const row &r : rows) {
        struct msc_req *rq = wr_rq(bpc, 1);
        rq->ncols = 1;
        rq->cols[0] = 0;
        rq->last_col_len = bpc;
        rq->dmadesc.dmaaddr = owner(rq)->dma_addr;
        const u16 t = (u16)(rq->mtags[0] << rd_tag_shift(dev));
        chs->s8[s] = r.kind;
        // 0x77 stands in for an earlier command's tag and must appear unchanged in the packet's
        // previous-tag field.
        chs->s16[s] = r.same ? t : 0x77;
        hw_exec_log_clear(card());
        issue_sub_block_dmawr(ic, rq);
        ops = dma_ops();
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops[0].w0 & (CTLOP_D1 | CTLOP_D2), r.bit) << (int)r.kind;
        EXPECT_EQ((ops[0].w0 >> 16) & 0x3FFF, r.same ? 0u : 0x77u) << (int)r.kind;
        EXPECT_EQ(chs->s8[s], 2);
    }
}

TEST_F(DmaWr, AtMostFourteenHighPriorityWritesPerController)
{
    struct sch_issue_state *chs = &sds->issue[hc];
    // Starting at 13, the write takes the last place: the count becomes 14 and the request is
    // marked. Starting at 14, it is still issued but unmarked, the count stays at 14 and one
    // refusal is recorded.
    for (u32 start : {13u, 14u}) {
        struct msc_req *rq = wr_rq(bpc, 1);
        rq->zio->nio.flags = NIO_FLAG_HIGH_PRIO;
        rq->ncols = 1;
        rq->cols[0] = 0;
        rq->dmadesc.dmaaddr = owner(rq)->dma_addr;
        chs->word = start;
        u64 refused = 0;
        // The refusals are kept in several counters, so the test compares their sum before and
        // after.
        for (u64 v : ic->dmawr_hp_refused)
            refused += v;
        dmawr_link_reset(ic->wg);
        issue_sub_block_dmawr(ic, rq);
        u64 after = 0;
        for (u64 v : ic->dmawr_hp_refused)
            after += v;
        EXPECT_EQ(chs->word, 14u);
        EXPECT_EQ((rq->rflags & RQF_DMAWR_HIPRIO) != 0, start == 13);
        EXPECT_EQ(after - refused, start == 13 ? 0u : 1u);
    }
    // The count was set by hand, so it is cleared rather than left at the limit.
    chs->word = 0;
}

/* Double-plane full block with the first plane of column 1 skipped: its
 * packets take half a chunk from the host, keep the full length, carry bit
 * 50 and step through SRAM a full chunk at a time within a plane. */
TEST_F(DmaWr, SkippedHalfTakesHalfAColumnAndAdvancesAFullOne)
{
    if (!(z->cap_mask & ZONE_CAP_DOUBLE_PLANE) || z->ncols < 2)
        GTEST_SKIP() << "needs a double-plane zone of two columns";
    const u32 n = z->ncols, d2 = z->drbpwb2;
    // Each of the d2 packets of column 1 brings half a chunk less from the host. With bpc 4096 and
    // d2 8 the request is 8 * 2048 = 16384 bytes shorter than a full write.
    const u32 total = (u32)z->wr_data_sz2 - d2 * bpc / 2;
    struct msc_req *rq = wr_rq(total, 8);
    rq->uflags = IOU_FLAG_DOUBLE_PLANE;
    rq->ncols = (u8)n;
    for (u32 c = 0; c < n; c++) {
        rq->cols[c] = (u8)c;
        // Two bits per column, both set for a double-plane column: column 2 contributes 0x30.
        rq->plane_modes |= (u16)(3u << (2 * c));
    }
    rq->skip_mask[1] = 1;
    // The owning mtag's buffer is used as the data source, so what remains after its adjustment
    // must hold the whole transfer.
    ASSERT_GE(owner(rq)->alloc_len - owner(rq)->adj, total);
    u8 *buf = static_cast<u8 *>(owner(rq)->buf);
    for (u32 i = 0; i < total; i++)
        buf[i] = (u8)(i * 7 + 3);
    rq->dmadesc.dmaaddr = owner(rq)->dma_addr;
    hw_exec_log_clear(card());
    issue_full_block_dmawr(ic, rq);
    std::vector<hw_exec_event> ops = dma_ops((size_t)n * d2);
    ASSERT_EQ(ops.size(), (size_t)n * d2);
    u64 expect_dma = owner(rq)->dma_addr;
    std::vector<u32> sram_words[NDM_MAX_COLUMNS];
    for (u32 i = 0; i < ops.size(); i++) {
        // Packets go out pass by pass with the columns in order, so the index modulo n gives the
        // column, and the last n packets end the columns.
        const u32 c = i % n;
        const bool final = i >= ops.size() - n;
        EXPECT_EQ(ops[i].w1 & 0xFFFFFFFFFFFFull, expect_dma) << i;
        EXPECT_EQ(ops[i].w1 >> 48, bpc >> 6) << i;
        EXPECT_EQ((ops[i].w0 & CTLOP_SKIP0) != 0, c == 1) << i;
        EXPECT_EQ((ops[i].w0 & CTLOP_EOC) != 0, final) << i;
        if (final) {
            EXPECT_EQ(tag_of(ops[i].w0), (u16)((rq->mtags[7] << rd_tag_shift(dev)) + c)) << i;
        }
        // These are 4-byte words. In the 13-bit form bit 13 belongs to the channel, but it is the
        // same throughout a column and cancels in the differences below. With bpc 4096 the usual
        // step is 512 words; with rbpwb 4 and drbpwb 3, the step into k = 3 is (4 - 3 + 1) * 512 =
        // 1024.
        sram_words[c].push_back((u32)(ops[i].w0 >> 32) & 0x3FFF);
        // The host address moves by the bytes really taken, not by the packet's length field. With
        // bpc 4096 the first pass reads from offsets 0, 4096, 6144 and 10240.
        expect_dma += c == 1 ? bpc / 2 : bpc;
    }
    EXPECT_EQ((ops[ops.size() - n].w0 >> 13) & 7, n);
    /* The second plane starts one program page into the slot. */
    for (u32 c = 0; c < n; c++)
        for (u32 k = 1; k < sram_words[c].size(); k++)
            EXPECT_EQ(sram_words[c][k] - sram_words[c][k - 1],
                      (k == z->drbpwb ? z->rbpwb - z->drbpwb + 1 : 1) * bpc / 2 / 4)
                << c << " " << k;
    // Packet n is column 0's second one, and its link must skip the other columns' packets in
    // between.
    EXPECT_EQ(prev_of(ops[n].w0), tag_of(ops[0].w0));
    /* The surviving slice of column 1 got its half chunk at the packet's SRAM. */
    if (dev->params->ctrl_4x) {
        // Subtracting the low 32 bits drops the length field and the upper address bits, leaving
        // the packet's offset into the source buffer.
        const u32 off = (u32)ops[1].w1 - (u32)owner(rq)->dma_addr, w = sram_words[1][0];
        const u32 sl = dev->params->meta_slices[du->cols[1].mslice].second;
        u32 got = hw_ctrl_sram(card(), hc, sl, du->cols[1].chan, w);
        u32 want;
        memcpy(&want, buf + off, 4);
        EXPECT_EQ(got, want);
    }
}

/* SRAM word of a packet's address field, by controller form. */
static u32 sram_word(const struct ndm_dev *d, u64 w0)
{
    // The mask follows the form, because bit 13 is part of the address in the 4x form and part of
    // the channel in the other.
    return (u32)(w0 >> 32) & (d->params->ctrl_4x ? 0x3FFF : 0x1FFF);
}
static u32 sram_word_of(const struct ndm_dev *d, u32 sram)
{
    // Cuts a byte address the same way as the packet field, so the two compare equal even where
    // the address is too wide for the field.
    return (sram >> 2) & (d->params->ctrl_4x ? 0x3FFF : 0x1FFF);
}

/* The request's own bytes, then the paired request's: the second packet
 * ends the column on the owning mtag, its SRAM address from the paired
 * block's page (second plane of the delayed write in use) and offset, its
 * data from the pair's own buffer or appended to the request's. */
TEST_F(DmaWr, OneColumnWithPairedRequestPackets)
{
    // The fallback of 1 keeps the mask r - 1 below valid when the zone gives no page count.
    const u32 c = z->ncols > 1 ? 1 : 0, r = z->rbpwb ? z->rbpwb : 1;
    ASSERT_GE(bpc, 1024u);
    const u16 saved[2] = {md->dw_tbl[0].plane_bits, md->dw_tbl[1].plane_bits};
    const u8 saved_b = md->table_b_active;
    // The two tables disagree on purpose: only the second marks the column as double-plane.
    // Reading the inactive one would lose the r pages added to the paired block's SRAM address.
    md->dw_tbl[0].plane_bits = 0;
    md->dw_tbl[1].plane_bits = (u16)(3u << (2 * c));
    md->table_b_active = 1;
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "pair's own buffer" : "appended");
        struct msc_req *rq = wr_rq(512, 2);
        struct msc_req *pr = own_rq();
        ASSERT_GE(owner(rq)->alloc_len - owner(rq)->adj, 8192u + 512u);
        rq->iou->flags = IOU_FLAG_DEPENDENT;
        rq->paired = pr;
        rq->ncols = 1;
        rq->cols[0] = (u8)c;
        rq->pa.blk = 0;
        rq->first_col_off[0] = 256;
        rq->dmadesc.dmaaddr = owner(rq)->dma_addr;
        pr->len = 256;
        pr->pa.blk = (1u << z->eb_shift) | (r > 1 ? 1u : 0u);
        // Only the offset within a chunk counts, and it is halved: (bpc + 512) mod bpc = 512 gives
        // 256 bytes of SRAM, just as the request's own 256 gives 128.
        pr->first_col_off[0] = (u16)(bpc + 512);
        pr->dmadesc.dmaaddr = owner(rq)->dma_addr + 8192;
        if (direct)
            rq->rflags |= RQF_DIRECT_DMA;
        const struct ndm_col_map *cm = &du->cols[c];
        const u32 slot = dev->wr_sram_tbl[cm->mslice][cm->chan][(du->wr_sram_blk[c] + rq->sram_slot[c]) & 0xFF].addr;
        // The page within the erase block plus r for the second plane. With r 16 and bpc 4096 this
        // is page 17, so the pair's data starts 17 * 2048 + 256 = 35072 bytes into the slot.
        const u32 ppage = (pr->pa.blk & (r - 1)) + r;
        hw_exec_log_clear(card());
        issue_one_col_dm_dmawr(ic, rq);
        std::vector<hw_exec_event> ops = dma_ops(2);
        ASSERT_EQ(ops.size(), 2u);
        const u32 sh = rd_tag_shift(dev);
        EXPECT_EQ(tag_of(ops[0].w0), (u16)((rq->mtags[0] << sh) + c));
        // The paired bytes still have to follow on this column, so the first packet must not end
        // it.
        EXPECT_FALSE(ops[0].w0 & CTLOP_EOC);
        EXPECT_EQ(ops[0].w1, (8ull << 48) | owner(rq)->dma_addr);
        EXPECT_EQ(sram_word(dev, ops[0].w0), sram_word_of(dev, slot + 128));
        EXPECT_EQ(tag_of(ops[1].w0), (u16)((rq->mtags[1] << sh) + c));
        EXPECT_TRUE(ops[1].w0 & CTLOP_EOC);
        EXPECT_EQ((ops[1].w0 >> 13) & 7, 1u);
        EXPECT_EQ(prev_of(ops[1].w0), tag_of(ops[0].w0));
        EXPECT_TRUE(ops[1].w0 & CTLOP_D2);
        // Length 256 / 64 = 4. Without the direct flag the pair's bytes are read right behind the
        // request's own 512.
        EXPECT_EQ(ops[1].w1, (4ull << 48) | (owner(rq)->dma_addr + (direct ? 8192 : 512)));
        EXPECT_EQ(sram_word(dev, ops[1].w0), sram_word_of(dev, slot + ppage * bpc / 2 + 256));
    }
    md->dw_tbl[0].plane_bits = saved[0];
    md->dw_tbl[1].plane_bits = saved[1];
    md->table_b_active = saved_b;
}

/* Sector stages gathered per column: pass by pass the stages that do not
 * end their column, then one end-of-column packet per column that has any,
 * the first counting only those columns; a column without stages has none. */
TEST_F(DmaWr, UsbAggregationPacketsPerPassAndColumn)
{
    if (z->ncols < 2)
        GTEST_SKIP() << "needs two columns";
    const u32 n = z->ncols < 4 ? z->ncols : 4;
    // Stages per column, with one column left empty to show that it gets no packet. With four
    // columns the stages are numbered 0, 1, 2 in the first pass, 3, 4 in the second and 5 in the
    // third.
    const u32 want[4] = {2, 0, 3, 1};
    struct msc_req *h = wr_rq(512, 2);
    struct zio *zi = h->zio;
    std::vector<struct msc_req *> arr;
    u32 row[4] = {};
    for (u32 p = 0; p < 3; p++)
        for (u32 c = 0; c < n; c++) {
            if (want[c] <= p)
                continue;
            const u32 k = (u32)arr.size();
            struct msc_req *q = k ? own_rq() : h;
            q->len = 512;
            q->pa.blk = 0;
            q->first_col_off_ps = (u16)(row[c] * 256);
            q->dmadesc.dmaaddr = owner(h)->dma_addr + 512ull * k;
            // The table maps a row and column to an index in arr, which lets the issue side find a
            // column's stages in order.
            zi->aggr_tbl[row[c]++][c] = (u8)k;
            arr.push_back(q);
        }
    for (u32 c = 0; c < 4; c++)
        zi->aggr_cnt[c] = (u8)(c < n ? want[c] : 0);
    // The pointer is taken after the last push_back, since growing the vector would leave it
    // dangling.
    zi->msc_storage.a.arr = arr.data();
    h->rflags |= 0x20000;
    ASSERT_GE(owner(h)->alloc_len - owner(h)->adj, 512ull * arr.size());

    struct exp {
        u16 tag;
        u32 col;
        u32 k;
        bool eoc;
    };
    std::vector<exp> e;
    struct dmawr_cursor tc;
    dmawr_cursor_init(&tc, ic, h);
    u32 m = 0;
    for (u32 c = 0; c < n; c++)
        m = std::max(m, want[c]);
    for (u32 p = 0; p < m; p++) {
        // A column's last stage is held back for the final round. With four columns, pass 0 sends
        // stages 0 and 1, pass 1 sends stage 4, and pass 2 sends nothing.
        for (u32 c = 0; c < n; c++)
            if (want[c] > p + 1)
                e.push_back({(u16)(tc.base + tc.off + c), c, zi->aggr_tbl[p][c], false});
        // The cursor moves on after each pass, including one that sent no packet.
        dmawr_cursor_advance(&tc);
    }
    u32 nonempty = 0;
    for (u32 c = 0; c < n; c++)
        if (want[c]) {
            // The final round uses the owning mtag's tags plus the column number: stages 3, 5 and
            // 2 for columns 0, 2 and 3, with a count of 3 in the first of them.
            e.push_back({(u16)((h->mtags[1] << tc.shift) + c), c, zi->aggr_tbl[want[c] - 1][c], true});
            nonempty++;
        }

    hw_exec_log_clear(card());
    issue_usb_aggr_dmawr(ic, h);
    std::vector<hw_exec_event> ops = dma_ops(e.size());
    ASSERT_EQ(ops.size(), e.size());
    bool first_final = true;
    for (u32 i = 0; i < e.size(); i++) {
        const struct ndm_col_map *cm = &du->cols[e[i].col];
        const u32 si = (du->wr_sram_blk[e[i].col] + h->sram_slot[e[i].col]) & 0xFF;
        const u32 slot = dev->wr_sram_tbl[cm->mslice][cm->chan][si].addr;
        EXPECT_EQ(tag_of(ops[i].w0), e[i].tag & 0xFFF) << i;
        EXPECT_EQ((ops[i].w0 & CTLOP_EOC) != 0, e[i].eoc) << i;
        EXPECT_EQ(ops[i].w1, (8ull << 48) | arr[e[i].k]->dmadesc.dmaaddr) << i;
        EXPECT_EQ(sram_word(dev, ops[i].w0), sram_word_of(dev, slot + arr[e[i].k]->first_col_off_ps)) << i;
        if (e[i].eoc && first_final) {
            EXPECT_EQ((ops[i].w0 >> 13) & 7, nonempty) << i;
            first_final = false;
        }
    }
}

class DmaWrBuf : public DmaWr {
protected:
    struct iodesc desc[3] = {};
    std::vector<u8> host;

    struct msc_req *host_rq(u32 len)
    {
        struct msc_req *rq = wr_rq(len, 1);
        host.assign(len, 0);
        for (u32 i = 0; i < len; i++)
            host[i] = (u8)(i + 1);
        // Half the length from the host, a quarter with no address, then the last quarter: for
        // 4096 bytes, 2048, 1024 and 1024. The descriptors and the host vector are shared by later
        // calls, so an earlier request sees the newest contents.
        desc[0] = {(u64)(uintptr_t)host.data(), (s32)(len / 2), 0, 0};
        desc[1] = {0, (s32)(len / 4), 0, 0};
        desc[2] = {(u64)(uintptr_t)(host.data() + 3 * len / 4), (s32)(len / 4), 0, 0};
        rq->iou->iodesc = desc;
        return rq;
    }
};

TEST_F(DmaWrBuf, PoolBufferFilledWithAZeroedHoleOrTheOwnersBufferWhenNoneIsFree)
{
    const u32 len = 4096;
    struct msc_req *rq = host_rq(len);
    struct dma_wrbuf *pool = get_dmawr_pool(ic, rq);
    ASSERT_NE(pool, nullptr);
    ASSERT_GT(pool->count, 0u);
    // Stale bytes in the pool's first buffer would show up in the hole if preparation skipped that
    // stretch instead of zeroing it.
    memset(pool->bufs[0].vaddr, 0xAA, pool->buf_size);
    ASSERT_EQ(try_prepare_dmawr_buf(rq), 0);
    struct dma_wrbuf_buf *b = static_cast<struct dma_wrbuf_buf *>(rq->wrbufs[0]);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->pool, pool);
    const u8 *got = static_cast<const u8 *>(b->vaddr);
    EXPECT_EQ(memcmp(got, host.data(), len / 2), 0);
    for (u32 i = len / 2; i < 3 * len / 4; i++)
        ASSERT_EQ(got[i], 0) << "an address-less stretch keeps no old bytes, at " << i;
    EXPECT_EQ(memcmp(got + 3 * len / 4, host.data() + 3 * len / 4, len / 4), 0);
    EXPECT_EQ(rq->dmadesc.dmaaddr, b->dma_addr);
    // A buffer filled at preparation is kept at issue, neither replaced nor taken a second time.
    EXPECT_EQ(check_fill_mtag_dmawr_buf(rq), 0);
    EXPECT_EQ(rq->wrbufs[0], b);

    /* Every buffer taken: -ENOMEM, then the owning mtag's buffer at issue. */
    std::vector<u64> saved(pool->free_map, pool->free_map + DMA_WRBUF_MAP_WORDS);
    // A zeroed map means that no buffer is free.
    memset(pool->free_map, 0, sizeof(pool->free_map));
    struct msc_req *r2 = host_rq(len);
    EXPECT_EQ(try_prepare_dmawr_buf(r2), -ENOMEM);
    EXPECT_EQ(r2->wrbufs[0], nullptr);
    EXPECT_EQ(check_fill_mtag_dmawr_buf(r2), 0);
    EXPECT_TRUE(r2->rflags & RQF_DMAWR_MTAG_BUF);
    EXPECT_EQ(r2->dmadesc.cpuaddr, owner(r2)->buf);
    EXPECT_EQ(memcmp(owner(r2)->buf, host.data(), len / 2), 0);
    // The map must be restored before the buffer is put back. The snapshot was taken while rq held
    // its buffer, so restoring it afterwards would mark that buffer as taken again.
    memcpy(pool->free_map, saved.data(), sizeof(pool->free_map));
    dmawr_put_buf(rq);
    // The map is read as bytes, one per buffer index, with 1 meaning free.
    EXPECT_EQ(reinterpret_cast<u8 *>(pool->free_map)[b->index], 1);
}

/* A write that ends without issue gives its pool buffer back at once, by
 * either exit. */
TEST_F(DmaWrBuf, ExitWithoutIssueGivesThePoolBufferBack)
{
    struct row {
        u32 op;
        bool status;
    };
    const row rows[] = {{MSC_OP_DW_WRITE, false}, {MSC_OP_DW_WRITE, true}, {MSC_OP_NONDW_WR, true}};
    for (const row &t : rows) {
        SCOPED_TRACE(t.op * 10 + t.status);
        struct msc_req *rq = host_rq(4096);
        rq->op = rq->stat_kind = t.op;
        if (t.op == MSC_OP_NONDW_WR) {
            /* As its preparation counts it. */
            md->prep_pending[1][0].fetch_add(1);
            __atomic_fetch_add(&md->nonewt_prepared, 1, __ATOMIC_RELAXED);
        }
        struct dma_wrbuf *pool = get_dmawr_pool(ic, rq);
        ASSERT_NE(pool, nullptr);
        // Taken before preparation, so an identical map afterwards proves that the buffer was
        // returned and no other entry changed.
        std::vector<u64> before(pool->free_map, pool->free_map + DMA_WRBUF_MAP_WORDS);
        ASSERT_EQ(try_prepare_dmawr_buf(rq), 0);
        ASSERT_NE(rq->wrbufs[0], nullptr);
        if (t.status)
            set_status_and_fail_op_noissue(sds, rq, nullptr, 14, 0);
        else
            fail_op_noissue(sds, rq, nullptr);
        EXPECT_EQ(rq->wrbufs[0], nullptr);
        EXPECT_EQ(memcmp(before.data(), pool->free_map, sizeof(pool->free_map)), 0);
        drain_compq(&rq->zio->nio);
    }
}

/* A user buffer read outside a caller's call fails: the request is marked
 * and never given a buffer to program. */
TEST_F(DmaWrBuf, FailedUserCopyFailsTheRequestAtPreparationAndAtIssue)
{
    struct msc_req *rq = host_rq(4096);
    rq->zio->nio.flags = NIO_FLAG_USER_BUF;
    struct dma_wrbuf *pool = get_dmawr_pool(ic, rq);
    ASSERT_NE(pool, nullptr);
    // A failed copy is not a shortage of buffers, so this counter must not move.
    const u64 fails = mp_ctr_get_val(&pool->alloc_fails);
    std::vector<u64> before(pool->free_map, pool->free_map + DMA_WRBUF_MAP_WORDS);
    EXPECT_EQ(try_prepare_dmawr_buf(rq), -EIO);
    EXPECT_TRUE(rq->rflags & RQF_DMAWR_COPY_FAILED);
    EXPECT_EQ(rq->wrbufs[0], nullptr);
    EXPECT_EQ(memcmp(before.data(), pool->free_map, sizeof(pool->free_map)), 0) << "the buffer went back";
    EXPECT_EQ(mp_ctr_get_val(&pool->alloc_fails), fails);
    // The failure mark left by preparation is enough to refuse the request here, with no fallback
    // to the mtag's buffer.
    EXPECT_EQ(check_fill_mtag_dmawr_buf(rq), -EIO);

    /* At issue without a prepared buffer: the mtag's buffer is refused too. */
    struct msc_req *r2 = host_rq(4096);
    r2->zio->nio.flags = NIO_FLAG_USER_BUF;
    EXPECT_EQ(check_fill_mtag_dmawr_buf(r2), -EIO);
    EXPECT_FALSE(r2->rflags & RQF_DMAWR_MTAG_BUF);

    /* Inside a caller's call the same request copies. */
    struct msc_req *r3 = host_rq(4096);
    r3->zio->nio.flags = NIO_FLAG_USER_BUF;
    plat_user_self_enter(false);
    EXPECT_EQ(try_prepare_dmawr_buf(r3), 0);
    plat_user_self_leave();
    ASSERT_NE(r3->wrbufs[0], nullptr);
    // Compares the first descriptor's 2048 bytes, the part before the hole.
    EXPECT_EQ(memcmp(r3->dmadesc.cpuaddr, host.data(), 2048), 0);
    dmawr_put_buf(r3);

    /* The paired request's bytes are user bytes too: a bad address there
     * fails the copy instead of being read. */
    struct msc_req *r4 = host_rq(2048);
    r4->zio->nio.flags = NIO_FLAG_USER_BUF;
    struct msc_req *pr = own_rq();
    struct iodesc bad = {0x1000, 512, 0, 0};
    // The pair shares the request's zio, and with it the flag that makes its bytes user bytes.
    pr->zio = r4->zio;
    pr->iou = own_iou();
    pr->iou->iodesc = &bad;
    pr->len = 512;
    r4->iou->flags = IOU_FLAG_DEPENDENT;
    r4->paired = pr;
    // The request's own addresses are readable inside this call, so the -EIO can come only from
    // the pair's descriptor.
    plat_user_self_enter(false);
    EXPECT_EQ(try_prepare_dmawr_buf(r4), -EIO);
    plat_user_self_leave();
    EXPECT_TRUE(r4->rflags & RQF_DMAWR_COPY_FAILED);
    EXPECT_EQ(r4->wrbufs[0], nullptr);
}

} // namespace

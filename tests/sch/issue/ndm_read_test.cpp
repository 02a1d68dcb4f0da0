/* Read issue over a model card: column layout, the op words of the
 * single-column and stripe paths, chaining between reads of a column,
 * wrapped and sampled reads, the erased-page exit and tag shortage. Each
 * request ends through completion processing with its end_io. */
#include <cstring>
#include <unistd.h>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ndm_fixture.h"
#include "gen2/hw_exec.h"
#include "kplat/dma.h"
#include "kplat/host.h"
#include "kplat/io.h"
#include "port/src/io/nand.h"
#include "port/src/module/port_api.h"
#include "sch/comp/comp.h"
#include "sch/comp/comp_int.h"
#include "ndm/lbn2pbn.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_issue.h"
#include "ndm/sch_tables.h"
#include "sch/issue/sch_entry.h"

namespace {

struct RdReq {
    struct zio z = {};
    struct iounit iou = {};
    struct iodesc iod = {};
    struct msc_req rq = {};
    u8 *buf = nullptr;              /* page-aligned: direct DMA takes it */
    int ends = 0;                   /* end_io calls */
    int status = 0;                 /* and what the last one reported */
    u8 issued_tags = 0;             /* tags it was issued with (completion gives them back) */
    ~RdReq() { free(buf); }

    static void end_io(struct nio *n, int st)
    {
        RdReq *r = reinterpret_cast<RdReq *>(reinterpret_cast<char *>(nio_to_zio(n)) - offsetof(RdReq, z));
        __atomic_store_n(&r->status, st, __ATOMIC_RELAXED);
        __atomic_add_fetch(&r->ends, 1, __ATOMIC_RELEASE);
    }
    int end_count() const { return __atomic_load_n(&ends, __ATOMIC_ACQUIRE); }
};

class ReadTest : public NdmTest {
protected:
    void SetUp() override
    {
        NdmTest::SetUp();
        saved_dma_mode = dma_mode;
    }
    void TearDown() override
    {
        /* The rings are drained before the handler goes. */
        if (intr_on)
            nemi_nand_unregister_interrupt_handlers(dev->port);
        dma_mode = saved_dma_mode;
        NdmTest::TearDown();
    }

    void start(int mode = 0)
    {
        dma_mode = mode;
        ASSERT_EQ(plug(), 0);
        ASSERT_EQ(up(), 0);
        zn = zone(0);
        ASSERT_NE(zn, nullptr);
        bpc = (u32)(zn->rd_blk_sz / zn->ncols);
        /* The completion interrupt, as the card's initialisation installs
         * and arms it. */
        intr.handler = comp_intr_handler;
        intr.arg = dev;
        nemi_nand_register_interrupt_handlers(dev->port, &intr);
        intr_on = true;
        writeq(1, (u8 __iomem *)dev->port->csr + COMP_REARM_REG);
    }

    /* A read of len bytes at byte off of WB wb in DU du. */
    std::unique_ptr<RdReq> make(u32 du, u32 wb, u32 off, u32 len, u32 io_flags = 0)
    {
        auto r = std::make_unique<RdReq>();
        r->buf = static_cast<u8 *>(aligned_alloc(4096, (len + 4095) & ~4095u));
        memset(r->buf, 0xA5, len);
        r->z.zone = zn;
        r->z.nio.op = NIO_OP_READ;
        r->z.nio.flags = io_flags;
        r->z.nio.end_io = RdReq::end_io;
        r->z.msc_submitted = 1;
        r->z.last_part = 1;
        r->z.sync_io_waitq_idx = NDM_SYNC_WAITQS;
        r->z.nio.iou = &r->iou;
        r->z.nio.iodesc = &r->iod;
        r->z.nio.cnt = 1;
        r->z.nio.wlc_type = -1;
        r->z.max_iounits = r->z.max_iodescs = 1;
        INIT_LIST_HEAD(&r->z.poll_link);
        r->iod.addr = (u64)(uintptr_t)r->buf;
        r->iod.len = (s32)len;
        r->iou.iodesc = &r->iod;
        r->iou.len = (s32)len;
        r->iou.offset = ((u64)du << zn->du_shift) + (u64)wb * zn->rd_blk_sz + off;
        r->iou.comp_word = 0xFFFF;
        struct msc_req *q = &r->rq;
        EXPECT_EQ(lbn2pbn(zn, (s64)r->iou.offset, &q->pa), 0);
        q->op = MSC_OP_READ;
        q->du = &zn->dus[q->pa.du];
        q->mscb = q->du->mscb;
        q->zone = zn;
        q->zio = &r->z;
        q->iou = &r->iou;
        q->len = len;
        op_static_info[MSC_OP_READ].prep_nolock(q);
        return r;
    }

    struct mscb_sch *ic_of(RdReq &r) { return r.rq.mscb->sch; }

    int issue(RdReq &r, u32 borrow = 0)
    {
        struct mscb_sch *ic = ic_of(r);
        EXPECT_TRUE(mscb_issue_trylock(ic));
        /* answers seen from here on are this request's; the card holds them
         * until the tags are noted */
        hw_exec_log_clear(card());
        hw_exec_pause(card(), ic->ctrl_idx);
        int rc = prep_and_issue_rd(ic, &r.rq, nullptr, borrow);
        r.issued_tags = r.rq.nmtags;
        hw_exec_resume(card(), ic->ctrl_idx);
        mscb_issue_unlock(ic);
        /* nothing may still run into a buffer when the test lets it go */
        if (!rc) {
            EXPECT_TRUE(wait_done(r));
        }
        return rc;
    }

    /* Chain bits an op with tag gets after the column's last op. */
    static u64 chain(u16 tag, u16 prev, u8 kind)
    {
        if (tag == prev)
            return 0;
        return ((u64)prev << 16) | (kind == 1 ? CTLOP_D1 : kind == 2 ? CTLOP_D2 : 0);
    }

    u64 be_word0(RdReq &r, u32 c, u16 tag, u16 prev, u8 kind)
    {
        const struct mdb_col *mc = &r.rq.du->sch->cols[c];
        u64 code = mc->chan <= 3 ? (u64)mc->chan << 39 : 0x3FF00000000ull;
        return 0x00A0000020000000ull | (u64)mc->lmslice << 60 | (u64)mc->chan << 58 | (u64)mc->schan << 56 | code |
               chain(tag, prev, kind) | tag;
    }

    /* The request ended through completion, once. */
    bool wait_done(RdReq &r)
    {
        for (int i = 0; i < 5000 && !r.end_count(); i++)
            usleep(1000);
        usleep(2000);
        return r.end_count() == 1;
    }

    struct ndm_zone *zn = nullptr;
    u32 bpc = 0;
    int saved_dma_mode = 2;
    struct nemi_nand_intr_handler intr = {};
    bool intr_on = false;
};

TEST_F(ReadTest, LayoutOfColumnsOffsetsAndWrap)
{
    start();
    u32 n = zn->ncols;
    struct {
        u32 off, len;
        u8 ncols, first, wrap;
        u32 first_off, last_len;
    } const cases[] = {
        {0, (u32)zn->rd_blk_sz, (u8)n, 0, 0, 0, bpc},
        {bpc, bpc, 1, 1, 0, 0, bpc},
        {bpc + 512, 512, 1, 1, 0, 512, 512},
        {(n - 1) * bpc + 512, bpc, 2, (u8)(n - 1), 1, 512, 512},   /* into column 0 of the next WB */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "off " << c.off << " len " << c.len);
        auto r = make(0, 3, 0, c.len);
        r->rq.pa.off = c.off;
        r->rq.rflags = 0;
        op_static_info[MSC_OP_READ].prep_nolock(&r->rq);
        EXPECT_EQ(r->rq.ncols, c.ncols);
        EXPECT_EQ(r->rq.cols[0], c.first);
        EXPECT_EQ(r->rq.wrap_mask, c.wrap);
        EXPECT_EQ(r->rq.first_col_off[0], c.first_off);
        EXPECT_EQ(r->rq.first_col_off_ps, c.first_off / 2);
        EXPECT_EQ(r->rq.last_col_len, c.last_len);
    }
}

TEST_F(ReadTest, FirstReadIsSampledThenSingleColumnWordsAndChain)
{
    start();
    const u32 c = 1, n = zn->ncols;
    auto warm = make(0, 5, c * bpc, bpc);
    struct mscb_sch *ic = ic_of(*warm);
    ASSERT_EQ(issue(*warm), 0);
    EXPECT_TRUE(warm->rq.rflags & RQF_SAMPLED);
    EXPECT_TRUE(ic->ops[0].w0 & CTLOP_SAMPLE);
    EXPECT_TRUE(ic->ops[1].w0 & CTLOP_SAMPLE);

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        auto r = make(0, 6 + round, c * bpc, bpc);
        struct mscb_col_state *col = &ic->cols[c];
        u16 prev = col->chain_tag;
        u8 kind = col->dep_kind;
        u32 sel = col->two_slots ? col->rd_sel & 1 : 0;
        ASSERT_EQ(issue(*r), 0);
        EXPECT_FALSE(r->rq.rflags & RQF_SAMPLED);
        ASSERT_EQ(r->issued_tags, 1);
        u16 mt = r->rq.mtags[0];
        u16 be = (u16)((mt << 3) + c), fe = (u16)((mt << 3) + n + c);
        /* the column's last op was the previous read's front end */
        EXPECT_EQ(kind, col->two_slots ? 2 : 1);
        EXPECT_EQ(ic->ops[0].w0, be_word0(*r, c, be, prev, kind));
        const struct mdb_col *mc = &r->rq.du->sch->cols[c];
        EXPECT_EQ(ic->ops[0].w1, ctlop_page_word1(dev, mc, r->rq.pa.blk, col->rd_sram_blk[sel],
                                                  ctlop_cmd_word(dev, UCODE_INSTR_READ), 0, 0));
        u64 fe0 = CTLOP_EOC | (1ull << 13) | chain(fe, be, 1) | ctlop_sram_field(dev, col->rd_sram_slot[sel], mc->chan) |
                  (u64)mc->lmslice << 60 | fe;
        EXPECT_EQ(ic->ops[1].w0, fe0);
        EXPECT_FALSE(ic->ops[1].w0 & CTLOP_DMA_WR);
        struct mtag_rec *rec = &dev->sds->ctrls[ic->ctrl_idx].mtags[mt];
        EXPECT_EQ(ic->ops[1].w1, ((u64)(bpc / 64) << 48) | rec->dma_addr);
        EXPECT_EQ(col->chain_tag, fe);
        if (col->two_slots) {
            EXPECT_EQ(col->rd_sel & 1, sel ^ 1);
        }
    }
}

TEST_F(ReadTest, StripeReadsEveryColumnBackEndsFirst)
{
    start();
    const u32 n = zn->ncols;
    auto warm = make(0, 2, 0, (u32)zn->rd_blk_sz);
    ASSERT_EQ(issue(*warm), 0);
    auto r = make(0, 3, 0, (u32)zn->rd_blk_sz);
    struct mscb_sch *ic = ic_of(*r);
    u64 before = ic->issue_ctr[MSC_OP_READ];
    ASSERT_EQ(issue(*r), 0);
    EXPECT_EQ(ic->issue_ctr[MSC_OP_READ], before + 1);
    u16 mt = r->rq.mtags[0];
    u64 target = dev->sds->ctrls[ic->ctrl_idx].mtags[mt].dma_addr;
    for (u32 k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(ic->ops[k].w0 & 0xFFF, (mt << 3) + k);
        EXPECT_TRUE(ic->ops[k].w0 & CTLOP_NAND);
        const struct ctl_op &fe = ic->ops[n + k];
        EXPECT_EQ(fe.w0 & 0xFFF, (mt << 3) + n + k);
        EXPECT_EQ((fe.w0 >> 13) & 7, k == 0 ? n : 0);
        EXPECT_TRUE(fe.w0 & CTLOP_EOC);
        EXPECT_FALSE(fe.w0 & CTLOP_NAND);
        EXPECT_EQ(fe.w1, ((u64)(bpc / 64) << 48) | (target + (u64)k * bpc));
    }
}

TEST_F(ReadTest, WrappedColumnReadsTheNextWb)
{
    start();
    const u32 n = zn->ncols;
    auto r = make(0, 4, (n - 1) * bpc + 512, bpc);
    struct mscb_sch *ic = ic_of(*r);
    ic->issue_ctr[MSC_OP_READ] = 1;         /* past the sampled one */
    ASSERT_EQ(issue(*r), 0);
    EXPECT_FALSE(r->rq.rflags & RQF_SAMPLED);
    /* two columns, not a stripe: slow path, back ends then front ends */
    const struct mdb_col *last = &r->rq.du->sch->cols[n - 1], *first = &r->rq.du->sch->cols[0];
    u32 cmd = ctlop_cmd_word(dev, UCODE_INSTR_READ);
    u64 row_mask = ~0ull << 32;
    EXPECT_EQ(ic->ops[0].w1 & row_mask, ctlop_page_word1(dev, last, r->rq.pa.blk, 0, cmd, 0, 0) & row_mask);
    EXPECT_EQ(ic->ops[1].w1 & row_mask, ctlop_page_word1(dev, first, r->rq.pa.blk + 1, 0, cmd, 0, 0) & row_mask);
    EXPECT_EQ((ic->ops[2].w0 >> 13) & 7, 2u);
    EXPECT_EQ(ic->ops[2].w1 & 0xFFFFFFFFFFFFull,
              dev->sds->ctrls[ic->ctrl_idx].mtags[r->rq.mtags[0]].dma_addr);
    EXPECT_EQ(ic->ops[2].w1 >> 48, (bpc - 512) / 64);
    EXPECT_EQ(ic->ops[3].w1 >> 48, 512u / 64);
}

TEST_F(ReadTest, UnwrittenPageFailsWithoutIssueWhenAsked)
{
    start();
    auto r = make(0, 0, 0, bpc, NIO_FLAG_CHECK_WRITTEN);
    struct mscb_sch *ic = ic_of(*r);
    ic->eb_last_blk[0] = 0;                 /* nothing written in the block */
    u64 bytes = ic->rd_bytes_issued;
    /* Handed off, the request is the completion side's, which may end and
     * free it at once: the issue counts what it had before. */
    static struct msc_req *handed;
    handed = &r->rq;
    comp_handoff_pushed_hook = [](struct comp_node *, u32) { handed->len = 0; };
    ASSERT_EQ(issue(*r), 0);
    comp_handoff_pushed_hook = nullptr;
    EXPECT_EQ(r->rq.nmtags, 0);
    EXPECT_TRUE(r->rq.rflags & RQF_NO_ISSUE);
    EXPECT_EQ(r->rq.plane_bytes[0], 0x03);
    EXPECT_EQ(ic->rd_bytes_issued, bytes + bpc);
    EXPECT_EQ(r->status, -61) << "no data";

    auto ok = make(0, 0, 0, bpc, NIO_FLAG_CHECK_WRITTEN);
    ic->eb_last_blk[0] = 1;
    ASSERT_EQ(issue(*ok), 0);
    EXPECT_EQ(ok->issued_tags, 1);
}

/* A read that leaves without issue is the completion's the moment it is
 * queued: it may end there and its owner reuse the memory before the issue
 * returns, and the bytes an erase waits on are still its own length. */
TEST_F(ReadTest, UnwrittenPageExitCountsTheReadWithoutTouchingItOnceQueued)
{
    start();
    auto r = make(0, 0, 0, bpc, NIO_FLAG_CHECK_WRITTEN);
    struct mscb_sch *ic = ic_of(*r);
    ic->eb_last_blk[0] = 0;
    static RdReq *owned;
    owned = r.get();
    comp_handoff_pushed_hook = [](struct comp_node *n, u32 q) {
        std::thread([n, q] { drain_one_compq(n, q, 8); }).join();
        /* The worker may have taken it instead: either way it ends first. */
        for (int i = 0; i < 5000 && !owned->end_count(); i++)
            usleep(1000);
        memset((void *)&owned->rq, 0xFF, sizeof(owned->rq));   /* reused */
    };
    u64 bytes = ic->rd_bytes_issued;
    ASSERT_TRUE(mscb_issue_trylock(ic));
    int rc = prep_and_issue_rd(ic, &r->rq, nullptr, 0);
    mscb_issue_unlock(ic);
    comp_handoff_pushed_hook = nullptr;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(r->end_count(), 1);
    EXPECT_EQ(r->status, -61) << "no data";
    EXPECT_EQ(ic->rd_bytes_issued, bytes + bpc);
}

TEST_F(ReadTest, NoReadTagsReturnsAllOrBorrowsFromTheWritePool)
{
    start(1);
    auto r = make(0, 1, 0, bpc);
    ASSERT_TRUE(r->rq.rflags & RQF_DIRECT_DMA);
    struct mscb_sch *ic = ic_of(*r);
    struct tagpool *rd = &ic->rd_dtp[0].tp;
    std::vector<std::unique_ptr<RdReq>> hold;
    while (true) {
        auto h = make(0, 1, 0, bpc);
        if (sch_take_mtags(ic, rd, &h->rq, 1, MTAG_OWN_LAST))
            break;
        hold.push_back(std::move(h));
    }
    u64 rd_map[TAGPOOL_MAP_WORDS], wr_map[TAGPOOL_MAP_WORDS];
    memcpy(rd_map, rd->free_map, sizeof(rd_map));
    memcpy(wr_map, ic->wr_dtp->tp.free_map, sizeof(wr_map));
    EXPECT_EQ(issue(*r, 0), -ENOMEM);
    EXPECT_EQ(memcmp(rd_map, rd->free_map, sizeof(rd_map)), 0);
    EXPECT_EQ(memcmp(wr_map, ic->wr_dtp->tp.free_map, sizeof(wr_map)), 0);
    EXPECT_EQ(r->rq.nmtags, 0);

    /* a write buffer is no landing place for a read: only a read that
     * goes straight to the caller borrows */
    auto bounce = make(0, 1, 0, bpc, NIO_FLAG_NO_DIRECT_DMA);
    EXPECT_EQ(issue(*bounce, 1), -ENOMEM);
    EXPECT_EQ(memcmp(wr_map, ic->wr_dtp->tp.free_map, sizeof(wr_map)), 0);

    /* The borrowed tag's give-back is the write group's news: a write that
     * found the pool empty waits for it. Holding the group's drain token
     * keeps the worker, awake or not, from taking the mark. */
    struct sch_dev_state *sds = ic->sds;
    ASSERT_NE(ic->wg, nullptr);
    u8 *wg_pend = sch_pend_byte(sds->wrgrp_pend, ic->wg->dev_idx);
    ASSERT_TRUE(wrgrp_drain_trylock(ic->wg));
    __atomic_store_n(wg_pend, (u8)0, __ATOMIC_RELEASE);
    const int rc = issue(*r, 1);
    EXPECT_EQ(__atomic_load_n(wg_pend, __ATOMIC_ACQUIRE), 1u) << "the write group is drained again";
    wrgrp_drain_unlock(ic->wg);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(r->issued_tags, 1);
    u16 t = r->rq.mtags[0];
    EXPECT_GE(t, ic->wr_dtp->first_mtag);
    EXPECT_LT(t, ic->wr_dtp->first_mtag + ic->wr_dtp->count);
    for (auto &h : hold)
        sch_put_mtags(ic, &h->rq);
}

/* A write group's front-end pool is taken under two locks at once: by
 * borrowing reads under the MSCB's issue lock and by DW-Writes under the
 * group's drain token. Two takers side by side never hold one tag, and no
 * record is counted as allocated twice. */
TEST_F(ReadTest, BorrowingReadsBesideDwWritesNeverShareATag)
{
    start(1);
    auto probe = make(0, 1, 0, bpc);
    struct mscb_sch *ic = ic_of(*probe);
    struct tagpool *wr = &ic->wr_dtp->tp;
    const u32 nmtags = ic->sds->ctrls[ic->ctrl_idx].nmtags;
    constexpr int kTakers = 2, kHeld = 3, kRounds = 20000;
    std::vector<std::unique_ptr<RdReq>> reqs;
    for (int i = 0; i < kTakers * kHeld; i++)
        reqs.push_back(make(0, 1, 0, bpc));
    std::unique_ptr<std::atomic<int>[]> holder(new std::atomic<int>[nmtags]());
    std::atomic<int> shared{0}, taken{0};
    plat_dmesg_clear();

    auto taker = [&](int who) {
        for (int round = 0; round < kRounds; round++) {
            struct msc_req *rq = &reqs[who * kHeld + round % kHeld]->rq;
            if (rq->nmtags) {
                holder[rq->mtags[0]].store(0);
                sch_put_mtags(ic, rq);
            }
            if (sch_take_mtags(ic, wr, rq, 1, MTAG_OWN_LAST))
                continue;
            taken++;
            int none = 0;
            if (!holder[rq->mtags[0]].compare_exchange_strong(none, who + 1))
                shared++;
        }
        for (int k = 0; k < kHeld; k++) {
            struct msc_req *rq = &reqs[who * kHeld + k]->rq;
            if (rq->nmtags) {
                holder[rq->mtags[0]].store(0);
                sch_put_mtags(ic, rq);
            }
        }
    };
    std::thread a(taker, 0), b(taker, 1);
    a.join();
    b.join();
    EXPECT_GT(taken.load(), kRounds);
    EXPECT_EQ(shared.load(), 0);
    EXPECT_FALSE(plat_dmesg_has("Double mtag allocation"));
    EXPECT_FALSE(ndm_dev_frozen(dev));
    for (u32 i = 0; i < wr->count; i++)
        EXPECT_EQ((wr->free_map[i / 8] >> (8 * (i % 8))) & 0xff, 1u) << "every tag back, tag " << i;
}

/* A seeded column lands in the caller's buffer with its check value. */
TEST_F(ReadTest, SeededColumnReachesTheCallersBuffer)
{
    start(1);
    ASSERT_EQ(dev->sds->dma_copy, 1u);
    const u32 c = 0;
    auto warm = make(0, 8, c * bpc, bpc);
    ASSERT_EQ(issue(*warm), 0);
    auto r = make(0, 9, c * bpc, bpc);
    const struct mdb_col *mc = &r->rq.du->sch->cols[c];
    const auto &ms = dev->params->meta_slices[mc->mslice];
    std::vector<u8> page(bpc / 2);
    for (u32 s = 0; s < 2; s++) {
        for (size_t i = 0; i < page.size(); i++)
            page[i] = (u8)(i * 7 + s);
        hw_exec_page p{(unsigned)r->rq.mscb->ctrl_idx, s ? ms.second : ms.first, mc->chan,
                       hw_exec_row(card(), r->rq.mscb->ctrl_idx, s ? ms.second : ms.first, mc->schan, r->rq.pa.blk)};
        ASSERT_EQ(hw_exec_seed_page(card(), p, page.data(), page.size()), 0);
    }
    ASSERT_EQ(issue(*r), 0);
    EXPECT_TRUE(r->rq.rflags & RQF_DIRECT_DMA);
    EXPECT_EQ(ic_of(*r)->ops[1].w1 & 0xFFFFFFFFFFFFull, r->rq.dmadesc.dmaaddr);
    EXPECT_EQ(r->status, 0);
    /* 16-byte pieces alternate between the column's two slices */
    for (u32 i = 0; i < bpc; i++) {
        u32 s = (i / 16) & 1, k = (i / 32) * 16 + i % 16;
        ASSERT_EQ(r->buf[i], (u8)(k * 7 + s)) << "byte " << i;
    }
    u16 want = 0xFFFF;
    for (u32 off = 0; off < bpc; off += 512)
        want = (u16)(want - hw_exec_crc16(r->buf + off, 512));
    EXPECT_EQ(r->iou.comp_word, want);
}

} // namespace

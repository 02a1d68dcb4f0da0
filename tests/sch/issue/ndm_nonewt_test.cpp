/* Writes without early write termination on a model card: the front end
 * moves the data into write SRAM and is answered first, the program ops
 * follow only once completion marked the data in SRAM. The card's own
 * completion worker completes both stages; the controller's executor is
 * paused where a test looks at a request before the card may answer it. */
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ndm_issue_fixture.h"
#include "ndm_wcomp.h"
#include "ndm_wkidle.h"
#include "ndm/ndm_alt.h"
#include "sch/issue/sch_aggr.h"
#include "sch/core/gworker.h"
#include "lib/sch_queue.h"
#include "diagnostic/pxmdebug.h"
#include "gen2/hw_exec.h"
#include "kplat/host.h"
#include "ndm/lbn2pbn.h"
#include "sch/issue/sch_entry.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_read.h"
#include "sch/issue/sch_rules.h"
#include "ndm/sch_tables.h"

namespace {

constexpr u32 kFeBusy = 0x4, kInSram = 0x8, kEbSwitch = 0x800000;
constexpr u64 kNand = 1ull << 55, kDmaWr = 1ull << 54, kB52 = 1ull << 52;

struct WrReq {
    struct msc_req rq = {};
    struct zio z = {};
    struct iounit iou = {};
    struct iodesc iod = {};
    std::vector<u8> buf;
};

class NonEwt : public NdmIssueTest {
protected:
    void ready() override
    {
        saved_esr = {z->esr_off, z->esr_enabled};
        saved_rl = enable_rate_limit;
        enable_rate_limit = 0;
        z->esr_off = 0;
        z->esr_enabled = 1;
        hw_exec_log_clear(card());
        comp.on(dev);
    }
    void TearDown() override
    {
        /* nothing may still move into a buffer of the test's */
        if (card())
            for (int i = 0; i < 200 && busy(); i++)
                usleep(1000);
        comp.off();
        z->esr_off = saved_esr[0];
        z->esr_enabled = saved_esr[1];
        enable_rate_limit = saved_rl;
        NdmIssueTest::TearDown();
    }
    bool busy()
    {
        size_t n = hw_exec_log_of(card(), HW_EXEC_RESP).size();
        usleep(2000);
        return hw_exec_log_of(card(), HW_EXEC_RESP).size() != n;
    }

    /* A full-block Non-DW-WR of write block k of DU 0, data byte `fill`,
     * prepared by the kind's hook as the entry would. */
    struct msc_req *make(u32 k, u8 fill, u32 iou_flags = 0, u8 skip0 = 0)
    {
        auto r = std::make_unique<WrReq>();
        const bool dp = iou_flags & IOU_FLAG_DOUBLE_PLANE;
        const u32 len = (u32)dmawr_full_len(z, dp);
        r->buf.assign(len, fill);
        r->iod.addr = (u64)(uintptr_t)r->buf.data();
        r->iod.len = (s32)len;
        r->iou.iodesc = &r->iod;
        r->iou.len = (s32)len;
        r->iou.flags = iou_flags;
        r->iou.skip_slice_mask[0] = skip0;
        r->iou.offset = (u64)k * z->wr_blk_sz;
        r->z.zone = z;
        r->z.nio.op = NIO_OP_WRITE;
        r->z.nio.flags = NIO_FLAG_NO_DIRECT_DMA | NIO_FLAG_NO_WLC_STATE;
        r->z.nio.iou = &r->iou;
        r->z.nio.cnt = 1;
        struct msc_req *q = &r->rq;
        EXPECT_EQ(lbn2pbn(z, (s64)r->iou.offset, &q->pa), 0);
        EXPECT_EQ(q->pa.du, 0u);
        q->op = q->stat_kind = MSC_OP_NONDW_WR;
        q->du = du;
        q->mscb = ms;
        q->zone = z;
        q->zio = &r->z;
        q->iou = &r->iou;
        q->len = len;
        q->uflags = (u16)iou_flags;
        msc_req_init_si_fields(q, 0);
        op_static_info[MSC_OP_NONDW_WR].prep_nolock(q);
        reqs.push_back(std::move(r));
        return q;
    }

    /* The request's program ops in the recorder. */
    std::vector<hw_exec_event> progs()
    {
        std::vector<hw_exec_event> v;
        for (const auto &e : hw_exec_log_of(card(), HW_EXEC_OP))
            if ((e.w0 & kNand) && !(e.w0 & kDmaWr))
                v.push_back(e);
        return v;
    }
    bool answered(u16 resp, int ms_wait = 2000)
    {
        for (int i = 0; i < ms_wait; i++) {
            for (const auto &e : hw_exec_log_of(card(), HW_EXEC_RESP))
                if (e.resp == resp)
                    return true;
            usleep(1000);
        }
        return false;
    }

    void pause() { hw_exec_pause(card(), ms->ctrl_idx); }
    void resume() { hw_exec_resume(card(), ms->ctrl_idx); }

    /* Completion took the front end's answer: tags back, the data counted
     * in SRAM before the front end stops counting as busy. */
    bool fe_done(struct msc_req *rq)
    {
        return wcomp::until([&] {
            const u32 f = __atomic_load_n(&rq->rflags, __ATOMIC_ACQUIRE);
            return (f & kInSram) && !(f & kFeBusy);
        });
    }
    /* The back end issued directly, as a drain issues the head of the
     * queue; its meta-tag's first tag in *tag, read before the card runs. */
    int issue_be(struct msc_req *rq, u16 *tag)
    {
        pause();
        const int rc = prep_and_issue_nonewt_wr(ic, rq, nullptr);
        *tag = rq->nmtags ? tag0(rq) : 0xFFFF;
        resume();
        return rc;
    }
    /* The program's completion ran its hook and gave the slots and tags back. */
    void be_done(struct msc_req *rq)
    {
        ASSERT_TRUE(wcomp::until([&] { return wcomp::completed(rq->zio) == 1; }));
        EXPECT_EQ(rq->zio->sync_status, 0);
        for (u32 c = 0; c < z->ncols; c++) {
            const auto &cm = du->cols[c];
            const u32 n = (rq->uflags & IOU_FLAG_DOUBLE_PLANE) ? 2 : 1;
            for (u32 j = 0; j < n; j++)
                EXPECT_EQ(dev->wr_sram_tbl[cm.mslice][cm.chan][du->wr_sram_blk[c] + rq->sram_slot[c] + j].state, 0u)
                    << "column " << c;
        }
    }
    u16 tag0(struct msc_req *rq) { return (u16)(rq->mtags[rq->nmtags - 1] << rd_tag_shift(dev)); }
    hw_exec_page page(u32 c, unsigned slice, u64 row_blk)
    {
        const unsigned hc = ms->ctrl_idx;
        return {hc, slice, du->cols[c].chan, hw_exec_row(card(), hc, slice, du->cols[c].schan, row_blk)};
    }
    std::array<unsigned, 2> slices(u32 c)
    {
        const auto &m = dev->params->meta_slices[du->cols[c].mslice];
        return {m.first, m.second};
    }

    wcomp::RealCompletion comp;
    std::vector<std::unique_ptr<WrReq>> reqs;
    std::array<u8, 2> saved_esr{};
    int saved_rl = 0;
};

TEST_F(NonEwt, FrontEndFirstThenSampledProgramThenBit52OnTheNext)
{
    const u64 oi = md->ordered_issued, issued = md->nonewt_issued;
    struct msc_req *a = make(0, 0x5A);
    ASSERT_EQ(a->ncols, z->ncols);
    for (u32 c = 0; c < z->ncols; c++)
        EXPECT_EQ((a->plane_modes >> (2 * c)) & 3, 1u);

    /* front end: the packets go, the request waits at -16 with its slots */
    pause();
    ASSERT_EQ(prep_and_issue_nonewt_wr(ic, a, nullptr), -EBUSY);
    EXPECT_TRUE(a->rflags & kFeBusy);
    EXPECT_EQ(md->ordered_issued, oi + 1);
    for (u32 c = 0; c < z->ncols; c++) {
        const auto &cm = du->cols[c];
        const auto &s = dev->wr_sram_tbl[cm.mslice][cm.chan][du->wr_sram_blk[c] + a->sram_slot[c]];
        EXPECT_EQ(s.state, 1u);
        EXPECT_EQ(s.owner, du->du_no);
        EXPECT_EQ(s.op_kind, (u32)MSC_OP_NONDW_WR);
    }
    EXPECT_EQ(prep_and_issue_nonewt_wr(ic, a, nullptr), -EBUSY) << "in flight: nothing more";
    const u16 fe_tag = tag0(a);
    resume();
    ASSERT_TRUE(answered((u16)(0x4000 | fe_tag))) << "the front end gets one completion";
    ASSERT_TRUE(fe_done(a));
    EXPECT_EQ(wcomp::completed(a->zio), 0u) << "the front end alone does not end the request";
    std::vector<hw_exec_event> ops = hw_exec_log_of(card(), HW_EXEC_OP);
    ASSERT_FALSE(ops.empty());
    for (const auto &e : ops)
        EXPECT_TRUE(e.w0 & kDmaWr) << std::hex << e.w0;
    EXPECT_EQ(hw_exec_log_of(card(), HW_EXEC_RESP).size(), 1u);

    /* back end: sampled, the first of the MSCB */
    hw_exec_log_clear(card());
    u16 be_tag = 0;
    ASSERT_EQ(issue_be(a, &be_tag), 0);
    EXPECT_EQ(md->nonewt_issued, issued + 1);
    EXPECT_TRUE(a->rflags & RQF_SAMPLED);
    EXPECT_FALSE(a->rflags & MSC_RQF_NONEWT_COMMIT);
    ASSERT_TRUE(answered((u16)(0x4000 | be_tag)));
    std::vector<hw_exec_event> p = progs();
    ASSERT_EQ(p.size(), z->ncols);
    const u32 cmd = ctlop_cmd_word(dev, dev->params->ctrl_4x ? 0x11 : 0xB);
    for (u32 c = 0; c < z->ncols; c++) {
        SCOPED_TRACE(testing::Message() << "column " << c);
        const struct mdb_col *mc = &md->cols[c];
        EXPECT_EQ(p[c].w0 & 0x00FC0000F0001000ull & ~(3ull << 30), 0x00A8000020001000ull);
        EXPECT_EQ(p[c].w0 & 0xFFF, (u64)(be_tag + c));
        EXPECT_EQ(p[c].w0 >> 60, mc->lmslice);
        EXPECT_EQ((p[c].w0 >> 13) & 7, c ? 0u : z->ncols);
        EXPECT_FALSE(p[c].failed);
        const auto &cm = du->cols[c];
        const u32 A = dev->wr_sram_tbl[cm.mslice][cm.chan][du->wr_sram_blk[c] + a->sram_slot[c]].blk;
        EXPECT_EQ(p[c].w1, ctlop_page_word1(dev, mc, z->blk_base[1] + a->pa.blk, A, cmd, 0, 0));
        EXPECT_EQ(p[c].w1 & 0xF0000000ull, cmd & 0xF0000000ull) << "no kind bits";
    }
    EXPECT_TRUE(hw_exec_log_of(card(), HW_EXEC_ERR).empty());
    /* the data is on the home pages, byte for byte */
    for (u32 c = 0; c < z->ncols; c++)
        for (unsigned sl : slices(c)) {
            std::vector<u8> got;
            hw_page_state st;
            ASSERT_EQ(hw_exec_read_page(card(), page(c, sl, z->blk_base[1] + a->pa.blk), &got, &st), 0);
            EXPECT_EQ(st, HW_PAGE_PROGRAMMED);
            EXPECT_EQ(got, std::vector<u8>(got.size(), 0x5A)) << "column " << c << " slice " << sl;
        }
    be_done(a);

    /* the next one asks for the early answer on every op */
    struct msc_req *b = make(1, 0xA5);
    pause();
    ASSERT_EQ(prep_and_issue_nonewt_wr(ic, b, nullptr), -EBUSY);
    const u16 bt = tag0(b);
    resume();
    ASSERT_TRUE(answered((u16)(0x4000 | bt)));
    ASSERT_TRUE(fe_done(b));
    hw_exec_log_clear(card());
    u16 t = 0;
    ASSERT_EQ(issue_be(b, &t), 0);
    EXPECT_FALSE(b->rflags & RQF_SAMPLED);
    EXPECT_TRUE(b->rflags & MSC_RQF_NONEWT_COMMIT);
    ASSERT_TRUE(answered((u16)(0x4000 | t)));
    p = progs();
    ASSERT_EQ(p.size(), z->ncols);
    for (const auto &e : p)
        EXPECT_EQ(e.w0 & (kB52 | CTLOP_SAMPLE), kB52);
    std::vector<hw_exec_event> resp = hw_exec_log_of(card(), HW_EXEC_RESP);
    ASSERT_EQ(resp.size(), 2u);
    EXPECT_EQ(resp[0].resp, (u16)(0x2000 | t)) << "early answer first";
    EXPECT_EQ(resp[1].resp, (u16)(0x4000 | t));
    be_done(b);
}

TEST_F(NonEwt, SecondSinglePlaneWaitsForTheFirstsSlotAndNoHostDataGoesStraightOn)
{
    /* no host data: the slots are marked, the program goes in the same call */
    struct msc_req *a = make(0, 0, IOU_FLAG_NO_HOST_DATA);
    pause();
    ASSERT_EQ(prep_and_issue_nonewt_wr(ic, a, nullptr), 0);
    EXPECT_TRUE(a->rflags & kInSram);
    const u16 at = tag0(a);

    /* the slot is this DU's and this kind's: the next waits, taking nothing */
    const u64 oi = md->ordered_issued;
    const auto fewr_free = ic->wr_dtp->tp.free_map[0];
    struct msc_req *b = make(1, 0x11);
    EXPECT_EQ(prep_and_issue_nonewt_wr(ic, b, nullptr), -EBUSY);
    EXPECT_FALSE(b->rflags & kFeBusy);
    EXPECT_EQ(b->nmtags, 0);
    EXPECT_EQ(ic->wr_dtp->tp.free_map[0], fewr_free);
    EXPECT_EQ(md->ordered_issued, oi);
    resume();
    ASSERT_TRUE(answered((u16)(0x4000 | at)));
    EXPECT_EQ(progs().size(), z->ncols);
    for (const auto &e : hw_exec_log_of(card(), HW_EXEC_OP))
        EXPECT_FALSE(e.w0 & kDmaWr) << "no front end";
    be_done(a);
    pause();
    EXPECT_EQ(prep_and_issue_nonewt_wr(ic, b, nullptr), -EBUSY);
    EXPECT_TRUE(b->rflags & kFeBusy);
    const u16 bt = tag0(b);
    resume();
    ASSERT_TRUE(answered((u16)(0x4000 | bt)));
    ASSERT_TRUE(fe_done(b));
    u16 bbt = 0;
    ASSERT_EQ(issue_be(b, &bbt), 0);
    be_done(b);

    /* double plane: the column's first two slots, whoever holds the second */
    struct msc_req *d = make(2, 0x22, IOU_FLAG_DOUBLE_PLANE);
    for (u32 c = 0; c < z->ncols; c++)
        EXPECT_EQ((d->plane_modes >> (2 * c)) & 3, 3u);
    const auto &cm = du->cols[0];
    auto &slot1 = dev->wr_sram_tbl[cm.mslice][cm.chan][du->wr_sram_blk[0] + 1];
    slot1.state = 1;
    slot1.owner = du->du_no + 1;
    EXPECT_EQ(prep_and_issue_nonewt_wr(ic, d, nullptr), -EBUSY);
    EXPECT_EQ(d->nmtags, 0);
    slot1.state = 0;
    slot1.owner = 0xFFFFFFFFu;
}

/* A column's slots are as many as the DU map gave it (1 << the plane-group
 * shift): with one, a write whose slot another DU of its group holds waits
 * rather than take the next block, which is another write group's; with
 * two, it takes the second. */
TEST_F(NonEwt, AColumnsSlotsAreTheOnesTheDuMapGaveIt)
{
    const u32 saved_shift = dev->plane_grp_shift;
    const auto &cm = du->cols[0];
    auto &slot0 = dev->wr_sram_tbl[cm.mslice][cm.chan][du->wr_sram_blk[0]];
    const auto saved0 = slot0;
    for (u32 shift : {0u, 1u}) {
        SCOPED_TRACE(shift);
        dev->plane_grp_shift = shift;
        slot0.state = 1;
        slot0.owner = du->du_no + 1;
        struct msc_req *a = make(0, (u8)(0x40 + shift), IOU_FLAG_NO_HOST_DATA);
        pause();
        const int rc = prep_and_issue_nonewt_wr(ic, a, nullptr);
        if (!shift) {
            EXPECT_EQ(rc, -EBUSY);
            EXPECT_FALSE(a->rflags & kInSram);
            EXPECT_EQ(a->nmtags, 0);
            resume();
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(a->sram_slot[0], 1);
        EXPECT_EQ(slot0.owner, du->du_no + 1) << "the other DU's slot is left alone";
        const u16 at = tag0(a);
        resume();
        ASSERT_TRUE(answered((u16)(0x4000 | at)));
        be_done(a);
    }
    dev->plane_grp_shift = saved_shift;
    slot0 = saved0;
}

TEST_F(NonEwt, DataThatNeverReachedItsBufferFailsWithIoAndIsNotProgrammed)
{
    struct msc_req *a = make(0, 0x66);
    a->rflags |= RQF_DMAWR_COPY_FAILED;
    EXPECT_EQ(prep_and_issue_nonewt_wr(ic, a, nullptr), 0);
    comp_settled();
    EXPECT_TRUE(a->rflags & RQF_NO_ISSUE);
    EXPECT_EQ(a->plane_bytes[0] & 15, 13);
    EXPECT_EQ(a->nmtags, 0);
    const auto &cm = du->cols[0];
    EXPECT_EQ(dev->wr_sram_tbl[cm.mslice][cm.chan][du->wr_sram_blk[0]].state, 0u);
    /* completion ends it with the I/O error, and nothing reached the card */
    ASSERT_TRUE(wcomp::until([&] { return wcomp::completed(a->zio) == 1; }));
    EXPECT_EQ(a->zio->sync_status, -EIO);
    ASSERT_TRUE(wait_card_quiet(card(), sds));
    EXPECT_TRUE(hw_exec_log_of(card(), HW_EXEC_OP).empty());
}

TEST_F(NonEwt, BusyIssueLockQueuesButTheEraseBlockSwitchSpinsForIt)
{
    /* held lock, normal request: on the issue queue, worker called */
    hold_worker();
    clear_marks();
    struct msc_req *a = make(0, 0, IOU_FLAG_NO_HOST_DATA);
    ASSERT_TRUE(mscb_issue_trylock(ic));
    ASSERT_EQ(prep_and_issue_nonewt_wr(ic, a, nullptr), 0);
    EXPECT_EQ(*sch_pend_byte(sds->mscb_rd_pend, ic->dev_idx), 1);
    EXPECT_EQ(sds->ev.b[SCH_EV_MSCB_ISSUE], 1);
    EXPECT_TRUE(progs().empty());
    /* whoever lets the lock go drains it first */
    pause();
    drain_nonrd_beq(ic);
    mscb_issue_unlock(ic);
    const u16 at = tag0(a);
    resume();
    ASSERT_TRUE(answered((u16)(0x4000 | at)));
    EXPECT_EQ(progs().size(), z->ncols);
    be_done(a);

    /* the last stabilisation write of an erase-block switch waits for it */
    hw_exec_log_clear(card());
    plat_dmesg_clear();
    ASSERT_NE(dev->ctrl, nullptr);
    const auto sev = dev->ctrl->severity;
    const auto cats = dev->ctrl->catmask;
    dev->ctrl->severity = 6;        /* the line is information */
    dev->ctrl->catmask |= 0x20;
    struct msc_req *b = make(1, 0, IOU_FLAG_NO_HOST_DATA);
    b->rflags |= kEbSwitch | RQF_NO_CREDITS;
    const u64 sampled_ctr = ic->issue_ctr[MSC_OP_NONDW_WR];
    pause();
    ASSERT_TRUE(mscb_issue_trylock(ic));
    std::atomic<int> rc{1};
    std::thread t([&] { rc = prep_and_issue_nonewt_wr(ic, b, nullptr); });
    usleep(20000);  /* a spin on the lock has no point to wait for */
    EXPECT_EQ(rc.load(), 1) << "it spins while the lock is held";
    mscb_issue_unlock(ic);
    t.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(ic->issue_lock.load(), 1u);
    EXPECT_TRUE(plat_dmesg_wait("EB-Switch : Last stab write issued with no try lock on DU 0", 2000));
    dev->ctrl->severity = sev;
    dev->ctrl->catmask = cats;
    /* exempt: never sampled, the count stays */
    EXPECT_EQ(ic->issue_ctr[MSC_OP_NONDW_WR], sampled_ctr);
    EXPECT_FALSE(b->rflags & RQF_SAMPLED);
    const u16 bt = tag0(b);
    resume();
    ASSERT_TRUE(answered((u16)(0x4000 | bt)));
    EXPECT_EQ(progs().size(), z->ncols);
    be_done(b);
}

TEST_F(NonEwt, OnePlaneSkippedProgramsOnlyTheOtherSlice)
{
    /* column 1's first slice left out: the op carries bit 50, no sample and
     * no early answer (a column has a skip mask), the count is every column */
    const u32 c = 1;
    struct msc_req *a = make(0, 0x3C, IOU_FLAG_WL_STAB | IOU_FLAG_SKIP_SLICE, (u8)(1u << (2 * c)));
    ASSERT_EQ(a->skip_mask[c], 1);
    EXPECT_EQ((a->plane_modes >> (2 * c)) & 3, 1u) << "a single-plane request programs one plane";
    pause();
    ASSERT_EQ(prep_and_issue_nonewt_wr(ic, a, nullptr), -EBUSY);
    const u16 ft = tag0(a);
    resume();
    ASSERT_TRUE(answered((u16)(0x4000 | ft)));
    ASSERT_TRUE(fe_done(a));
    hw_exec_log_clear(card());
    u16 bt = 0;
    ASSERT_EQ(issue_be(a, &bt), 0);
    ASSERT_TRUE(answered((u16)(0x4000 | bt)));
    std::vector<hw_exec_event> p = progs();
    ASSERT_EQ(p.size(), z->ncols);
    for (u32 i = 0; i < z->ncols; i++) {
        EXPECT_EQ(p[i].w0 & (CTLOP_SKIP0 | CTLOP_SKIP1 | kB52 | CTLOP_SAMPLE), i == c ? CTLOP_SKIP0 : 0u);
        EXPECT_EQ((p[i].w0 >> 13) & 7, i ? 0u : z->ncols);
    }
    EXPECT_FALSE(a->rflags & (RQF_SAMPLED | MSC_RQF_NONEWT_COMMIT));
    const auto sl = slices(c);
    std::vector<u8> got;
    hw_page_state st;
    ASSERT_EQ(hw_exec_read_page(card(), page(c, sl[0], z->blk_base[1] + a->pa.blk), &got, &st), 0);
    EXPECT_EQ(st, HW_PAGE_ERASED) << "the skipped slice is left as it was";
    ASSERT_EQ(hw_exec_read_page(card(), page(c, sl[1], z->blk_base[1] + a->pa.blk), &got, &st), 0);
    EXPECT_EQ(st, HW_PAGE_PROGRAMMED);
    EXPECT_EQ(got, std::vector<u8>(got.size(), 0x3C));
    be_done(a);
}

TEST_F(NonEwt, ThroughTheWriteQueueTheFrontEndKeepsTheHeadUntilCompletion)
{
    hold_worker();
    struct msc_req *a = make(0, 0x77);
    pause();
    submit_wrq_single_rq(a, 1);
    EXPECT_TRUE(a->rflags & kFeBusy);
    EXPECT_EQ(msc_req_queue_peek(&md->wrq), a) << "the front end keeps it at the head";
    const u16 ft = tag0(a);
    resume();
    ASSERT_TRUE(answered((u16)(0x4000 | ft)));
    /* the front end's completion drains the queue: the back end goes (seen
     * from the producers' end: a peek would step the worker's consumer end) */
    ASSERT_TRUE(wcomp::until([&] { return md->wrq.q.prod.load(std::memory_order_acquire) == &md->wrq.q.stub; }));
    be_done(a);
    u64 fe_seq = 0;
    for (const auto &e : hw_exec_log_of(card(), HW_EXEC_RESP))
        if (!fe_seq && e.resp == (u16)(0x4000 | ft))
            fe_seq = e.seq;
    const auto p = progs();
    EXPECT_EQ(p.size(), z->ncols);
    for (const auto &e : p)
        EXPECT_GT(e.seq, fe_seq) << "programs only after the front end's completion";
}

} // namespace

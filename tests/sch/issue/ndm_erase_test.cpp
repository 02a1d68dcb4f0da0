/* Erase issue on a model card's MSCB and DU, and the mtag take/put the
 * issue routines share. */
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ndm_issue_fixture.h"
#include "ndm_wkidle.h"
#include "gen2/hw_exec.h"
#include "kplat/host.h"
#include "kplat/io.h"
#include "kplat/sched.h"
#include "port/src/io/nand.h"
#include "port/src/module/port_api.h"
#include "sch/comp/comp.h"
#include "ndm/lbn2pbn.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_issue.h"
#include "ndm/sch_tables.h"
#include "ndm/zone_svc.h"

namespace {

/* Runs fn on a thread that is expected to freeze and stay parked; true once
 * the frozen-state line carrying text is out. */
template <typename F> bool freezes_with(F fn, const std::string &text)
{
    plat_dmesg_clear();
    std::thread(fn).detach();
    return plat_dmesg_wait("frozen state.*" + text, 5000);
}

/* ---- mtags, on a bare per-card state ---- */

class Mtags : public testing::Test {
protected:
    void SetUp() override
    {
        sds = std::make_unique<sch_dev_state>();
        ic = std::make_unique<mscb_sch>();
        recs.resize(64);
        sds->num_ctrls = 1;
        sds->ctrls[0].sds = sds.get();
        sds->ctrls[0].mtags = recs.data();
        sds->ctrls[0].nmtags = (u32)recs.size();
        ic->sds = sds.get();
        ic->ctrl_idx = 0;
        ASSERT_EQ(tagpool_init(&tp, first, count), 0);
        for (u32 i = 0; i < count; i++)
            recs[first + i].owner = &tp;
    }
    void TearDown() override { tagpool_cleanup(&tp); }

    bool is_free(u16 tag) const { return (tp.free_map[(tag - first) / 8] >> (((tag - first) % 8) * 8)) & 0xff; }
    struct tagpool_stat stat()
    {
        struct tagpool_stat st;
        tagpool_get_stat(&tp, &st);
        return st;
    }

    static constexpr u16 first = 20;
    static constexpr u32 count = 12;         /* two map words, the second half full */
    std::unique_ptr<sch_dev_state> sds;
    std::unique_ptr<mscb_sch> ic;
    std::vector<mtag_rec> recs;
    struct tagpool tp = {};
};

TEST_F(Mtags, LowestFreeFirstAcrossWordsAndListOrders)
{
    struct msc_req a = {}, b = {}, c = {}, d = {};
    ASSERT_EQ(sch_take_mtags(ic.get(), &tp, &a, 3, 0), 0);
    EXPECT_EQ(a.nmtags, 3);
    EXPECT_EQ(std::vector<u16>(a.mtags, a.mtags + 3), (std::vector<u16>{20, 21, 22}));
    /* the list lives in the first tag's record; the last entry is counted */
    EXPECT_EQ(recs[20].ntags, 3);
    EXPECT_EQ(std::vector<u16>(recs[20].tags, recs[20].tags + 3), (std::vector<u16>{20, 21, 22}));
    EXPECT_EQ(recs[22].allocs, 1u);
    EXPECT_EQ(recs[20].allocs, 0u);

    recs[24].w[1] = 7;
    ASSERT_EQ(sch_take_mtags(ic.get(), &tp, &b, 5, MTAG_OWN_LAST), 0);
    /* 23..27, the first taken stored last; one of them lies in the second word */
    EXPECT_EQ(std::vector<u16>(b.mtags, b.mtags + 5), (std::vector<u16>{24, 25, 26, 27, 23}));
    EXPECT_EQ(recs[23].ntags, 5);
    EXPECT_EQ(recs[23].allocs, 1u);
    for (u16 t = 23; t < 28; t++) {
        EXPECT_EQ(recs[t].rq, &b) << t;
        EXPECT_FALSE(is_free(t)) << t;
    }
    EXPECT_EQ(recs[24].w[1], 0u);

    /* a freed tag of the first word comes back before the second word's */
    sch_put_mtags(ic.get(), &a);
    EXPECT_EQ(a.nmtags, 0);
    EXPECT_EQ(recs[22].allocs, 0u);
    EXPECT_EQ(recs[20].rq, nullptr);
    ASSERT_EQ(sch_take_mtags(ic.get(), &tp, &c, 1, 0), 0);
    EXPECT_EQ(c.mtags[0], 20);

    /* 21, 22 and 28..31 free: six; seven is short and everything goes back */
    const u64 m0 = tp.free_map[0], m1 = tp.free_map[1];
    EXPECT_EQ(sch_take_mtags(ic.get(), &tp, &d, 7, 0), -ENOMEM);
    EXPECT_EQ(tp.free_map[0], m0);
    EXPECT_EQ(tp.free_map[1], m1);
    EXPECT_EQ(d.nmtags, 0);
    EXPECT_EQ(recs[21].allocs, 0u);

    struct tagpool_stat st = stat();
    EXPECT_EQ(st.allocs, 9u);
    EXPECT_EQ(st.frees, 3u);
    EXPECT_EQ(st.alloc_fails, 1u);
}

TEST_F(Mtags, MoreThanThePoolHoldsFreezes)
{
    static struct msc_req rq = {};
    EXPECT_TRUE(freezes_with([this] { sch_take_mtags(ic.get(), &tp, &rq, count + 1, 0); },
                             "Requested mtags 13 are more than available FE write mtags 12;Invalid zone desc"));
    ic.release();     /* the parked thread keeps them */
    sds.release();
}

/* ---- erase issue on the model card ---- */

class Erase : public NdmIssueTest {
protected:
    void ready() override
    {
        ASSERT_EQ(z->ncols, 4u);
        /* Requests are built on the zone's DU 0. */
        ASSERT_EQ(du, &z->dus[0]);
        saved = {enable_rd_qos, enable_wr_qos, enable_rate_limit};
    }
    void TearDown() override
    {
        /* The rings are drained before the handler goes. */
        if (intr_on)
            nemi_nand_unregister_interrupt_handlers(dev->port);
        enable_rd_qos = saved[0];
        enable_wr_qos = saved[1];
        enable_rate_limit = saved[2];
        NdmIssueTest::TearDown();
    }

    /* An erase of the EB with index eb of the DU, as submission builds it. */
    struct msc_req *make(u32 eb, std::vector<u8> skip = {0, 0, 0, 0})
    {
        auto r = std::make_unique<req>();
        r->iou.offset = (u64)eb * z->er_blk_sz;
        struct ndm_pbn pa;
        EXPECT_EQ(lbn2pbn(z, (s64)r->iou.offset, &pa), 0);
        EXPECT_EQ(pa.du, 0u);
        struct msc_req *rq = &r->rq;
        rq->op = MSC_OP_ERASE;
        rq->mscb = du->mscb;
        rq->du = du;
        rq->zone = z;
        r->z.zone = z;
        r->z.nio.op = NIO_OP_ERASE;
        r->z.nio.iou = &r->iou;
        r->z.nio.cnt = 1;
        r->z.nio.wlc_type = -1;
        r->z.nio.end_io = req::end_io;
        r->z.msc_submitted = 1;
        r->z.last_part = 1;
        r->z.sync_io_waitq_idx = NDM_SYNC_WAITQS;
        INIT_LIST_HEAD(&r->z.poll_link);
        r->iou.len = (s32)z->er_blk_sz;
        rq->zio = &r->z;
        rq->iou = &r->iou;
        rq->pa = pa;
        msc_req_init_si_fields(rq, 0);
        op_static_info[MSC_OP_ERASE].prep_nolock(rq);
        for (u32 c = 0; c < 4; c++)
            rq->skip_mask[c] = skip[c];
        reqs.push_back(std::move(r));
        return rq;
    }

    int issue(struct msc_req *rq, struct msc_req_queue *q = nullptr)
    {
        /* Without real completion the test ends its erases itself: the
         * worker's time-out pass must not take their answers meanwhile. */
        if (!intr_on)
            stop_comp_worker();
        memset(ic->ops, 0, ic->nops_max * sizeof(*ic->ops));
        EXPECT_TRUE(mscb_issue_trylock(ic));
        int rc = prep_and_issue_er(ic, rq, q);
        mscb_issue_unlock(ic);
        return rc;
    }

    /* The ops staged by the last issue (they stay in the buffer). */
    std::vector<ctl_op> staged()
    {
        std::vector<ctl_op> v;
        for (u32 i = 0; i < ic->nops_max && (ic->ops[i].w0 || ic->ops[i].w1); i++)
            v.push_back(ic->ops[i]);
        return v;
    }

    /* The card slices of column c, and a page of one of them. */
    std::array<unsigned, 2> slices(u32 c)
    {
        const auto &m = dev->params->meta_slices[du->cols[c].mslice];
        return {m.first, m.second};
    }
    hw_exec_page page(u32 c, unsigned slice, u64 pg)
    {
        const unsigned hc = du->mscb->ctrl_idx;
        return {hc, slice, du->cols[c].chan, hw_exec_row(card(), hc, slice, du->cols[c].schan, pg)};
    }

    /* Issue-only tests: the card's answers are not taken (no completion
     * interrupt), so the tags go back here. */
    void done(struct msc_req *rq) { sch_put_mtags(ic, rq); }

    /* Completion for real: the completion interrupt as the card's
     * initialisation installs and arms it. */
    void real_completion()
    {
        intr.handler = comp_intr_handler;
        intr.arg = dev;
        nemi_nand_register_interrupt_handlers(dev->port, &intr);
        intr_on = true;
        writeq(1, (u8 __iomem *)dev->port->csr + COMP_REARM_REG);
    }

    struct req {
        struct msc_req rq = {};
        struct zio z = {};
        struct iounit iou = {};
        int ends = 0;               /* end_io calls */
        int status = 0;

        static void end_io(struct nio *n, int st)
        {
            req *r = reinterpret_cast<req *>(reinterpret_cast<char *>(nio_to_zio(n)) - offsetof(req, z));
            __atomic_store_n(&r->status, st, __ATOMIC_RELAXED);
            __atomic_add_fetch(&r->ends, 1, __ATOMIC_RELEASE);
        }
    };
    static req *req_of(struct msc_req *rq) { return reinterpret_cast<req *>(rq); }
    struct nemi_nand_intr_handler intr = {};
    bool intr_on = false;
    std::vector<std::unique_ptr<req>> reqs;
    std::array<int, 3> saved{};
};

TEST_F(Erase, FourColumnsGetOneOpEachAndTheBlockReadsErased)
{
    real_completion();
    const s32 pending = md->er_pending.load();
    struct msc_req *rq = make(5);
    EXPECT_EQ(rq->ncols, 4);
    EXPECT_EQ(std::vector<u8>(rq->cols, rq->cols + 4), (std::vector<u8>{0, 1, 2, 3}));
    EXPECT_EQ(md->er_pending.load(), pending + 1);

    /* a programmed page of the block on every slice, so the erase shows */
    const unsigned hc = du->mscb->ctrl_idx;
    std::vector<u8> data(512, 0x5A);
    for (u32 c = 0; c < 4; c++)
        for (unsigned sl : slices(c))
            ASSERT_EQ(hw_exec_seed_page(card(), page(c, sl, rq->pa.blk + 3), data.data(), data.size()), 0);
    hw_exec_log_clear(card());
    const u64 ebytes = mp_ctr_get_val(&dev->zone_stats[z->pos].zone_flash_erase_bytes);
    const u32 ec = (u32)ndm_get_ec_count(z, (s64)req_of(rq)->iou.offset);

    /* the card holds its answer until the tags are noted */
    hw_exec_pause(card(), hc);
    ASSERT_EQ(issue(rq), 0);
    const u8 ntags = rq->nmtags;
    hw_exec_resume(card(), hc);
    std::vector<ctl_op> ops = staged();
    ASSERT_EQ(ops.size(), 4u);
    const u16 mtag = ic->er_tp.first_mtag;
    ASSERT_EQ(ntags, 1);
    EXPECT_EQ(rq->mtags[0], mtag);
    const u32 cmd = ctlop_cmd_word(ic->dev, UCODE_INSTR_ERASE);
    for (u32 c = 0; c < 4; c++) {
        SCOPED_TRACE(testing::Message() << "column " << c);
        const struct ndm_col_map &cm = du->cols[c];
        const u64 w0 = ops[c].w0;
        EXPECT_EQ(w0 & 0x00FF0000F0000000ull & ~(3ull << 30), 0x00A8000020000000ull);
        EXPECT_EQ(w0 >> 60, cm.slice);
        EXPECT_EQ((w0 >> 58) & 3, cm.chan);
        EXPECT_EQ((w0 >> 56) & 3, cm.schan);
        EXPECT_EQ(w0 & (3ull << 39), (u64)cm.chan << 39);
        EXPECT_EQ(w0 & 0xFFF, (u32)(mtag << 3) + c);
        /* first of the MSCB: sampled; count 4 on the first op only */
        EXPECT_EQ(w0 & 0xF000, (c ? 0u : 0x8000u) | 0x1000u);
        EXPECT_EQ(w0 & ((1ull << 50) | (1ull << 63)), 0u);
        const u64 R = rq->pa.blk | ((u64)cm.schan << (hw_exec_lba_width(card(), du->mscb->ctrl_idx, cm.slice) - 2));
        EXPECT_EQ(ops[c].w1, ((0x80000000ull | R) << 32) | cmd);
        EXPECT_EQ(ic->cols[c].chain_tag, (u16)((mtag << 3) + c));
        EXPECT_EQ(ic->cols[c].dep_kind, 1);
    }
    EXPECT_EQ(ic->last_op_kind, (u32)MSC_OP_ERASE);
    EXPECT_EQ(ic->eb_last_blk[rq->pa.blk >> z->eb_shift], 0xffff);
    EXPECT_EQ(ic->rd_bytes_er_unblock, ~0ull);
    EXPECT_EQ(ic->wr_cnt_er_unblock, ~0ull);
    EXPECT_EQ(dev->sds->ctrls[ic->ctrl_idx].mtags[mtag].sampled_cols, 0xF);
    EXPECT_EQ(mp_ctr_get_val(&dev->zone_stats[z->pos].zone_flash_erase_bytes), ebytes + 4 * z->col_er_sz);
    u64 per_col = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        per_col += md->er_cnt[2][cpu];
    EXPECT_EQ(per_col, 1u);

    /* the model runs them: one completion, the request ended once with 0,
     * its tag and outstanding count back, the block erased and counted */
    req *r = req_of(rq);
    ASSERT_TRUE(ztc_wait_for([&] { return __atomic_load_n(&r->ends, __ATOMIC_ACQUIRE) != 0; }, 5000));
    ASSERT_TRUE(wait_card_quiet(card(), sds));
    ASSERT_EQ(__atomic_load_n(&r->ends, __ATOMIC_ACQUIRE), 1);
    /* read once the completion pass, which adds its own flags, is over */
    EXPECT_TRUE(rq->rflags & RQF_SAMPLED);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(md->er_pending.load(), pending);
    EXPECT_EQ(ic->er_tp.free_map[0] & 0xff, 1u) << "the erase tag is free again";
    EXPECT_EQ((u32)ndm_get_ec_count(z, (s64)r->iou.offset), ec + 1);
    std::vector<hw_exec_event> resp = hw_exec_log_of(card(), HW_EXEC_RESP);
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(resp[0].resp, 0x4000 | (mtag << 3));
    EXPECT_EQ(hw_exec_log_of(card(), HW_EXEC_OP).size(), 4u);
    EXPECT_TRUE(hw_exec_log_of(card(), HW_EXEC_ERR).empty());
    for (u32 c = 0; c < 4; c++)
        for (unsigned sl : slices(c)) {
            const u32 ppb = hw_exec_pages_per_block(card(), hc, sl);
            ASSERT_GT(ppb, 3u);
            for (u32 p = 0; p < ppb; p++) {
                std::vector<u8> got;
                hw_page_state st;
                ASSERT_EQ(hw_exec_read_page(card(), page(c, sl, rq->pa.blk + p), &got, &st), 0);
                ASSERT_EQ(st, HW_PAGE_ERASED) << "column " << c << " slice " << sl << " page " << p;
                ASSERT_EQ(got, std::vector<u8>(got.size(), 0xFF));
            }
        }
}

TEST_F(Erase, SkipStatusesSetPlaneFlagsOrLeaveColumnsOut)
{
    struct msc_req *warm = make(1);
    ASSERT_EQ(issue(warm), 0);
    done(warm);
    struct {
        std::vector<u8> skip;
        std::vector<u64> plane;        /* per op, in column order */
        std::vector<u32> cols;
    } const cases[] = {
        {{1, 0, 2, 0}, {1ull << 50, 0, 1ull << 63, 0}, {0, 1, 2, 3}},
        {{0, 3, 0, 2}, {0, 0, 1ull << 63}, {0, 2, 3}},
        {{3, 3, 3, 1}, {1ull << 50}, {3}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << (int)k.skip[0] << (int)k.skip[1] << (int)k.skip[2] << (int)k.skip[3]);
        const u64 ctr = ic->issue_ctr[MSC_OP_ERASE];
        struct msc_req *rq = make(2, k.skip);
        ASSERT_EQ(issue(rq), 0);
        std::vector<ctl_op> ops = staged();
        ASSERT_EQ(ops.size(), k.cols.size());
        for (size_t i = 0; i < ops.size(); i++) {
            EXPECT_EQ(ops[i].w0 & ((1ull << 50) | (1ull << 63)), k.plane[i]) << i;
            EXPECT_EQ(ops[i].w0 & 0xF, k.cols[i] + 0u) << i;
            EXPECT_EQ(ops[i].w0 & 0xE000, i ? 0 : (u64)k.cols.size() << 13) << i;
            EXPECT_EQ(ops[i].w0 & 0x1000, 0u) << "a skip is never sampled";
        }
        EXPECT_EQ(ic->issue_ctr[MSC_OP_ERASE], ctr);
        done(rq);
    }

    /* every column left out: finished without a command or a tag */
    struct msc_req *rq = make(3, {3, 3, 3, 3});
    ASSERT_EQ(issue(rq), 0);
    EXPECT_TRUE(staged().empty());
    EXPECT_EQ(rq->nmtags, 0);
    EXPECT_EQ(ic->er_tp.free_map[0] & 0xff, 1u);
    EXPECT_TRUE(rq->rflags & RQF_NO_ISSUE);
    struct comp_node *node = dev->sds->comp.nodes[0];
    EXPECT_EQ(msc_req_of_node(mpscq_pop(&node->queues[0].q)), rq) << "on its completion queue";
    memset(node->pending, 0, sizeof(node->pending));
}

/* An erased block is written from its first page again: the columns it
 * reached forget their last written page, a skipped column keeps its own. */
TEST_F(Erase, ErasedColumnsForgetTheirLastWrittenPage)
{
    ASSERT_FALSE(z->wl_cache);
    struct msc_req *rq = make(4, {0, 3, 0, 0});
    const u32 eb = rq->pa.blk >> z->eb_shift;
    for (u32 c = 0; c < z->ncols; c++)
        ic->cols[c].eb_last_wr[eb] = 7;
    ASSERT_EQ(issue(rq), 0);
    for (u32 c = 0; c < z->ncols; c++)
        EXPECT_EQ(ic->cols[c].eb_last_wr[eb], c == 1 ? 7 : -1) << "column " << c;
    done(rq);
}

TEST_F(Erase, FirstAndEvery2048thAreSampled)
{
    struct {
        u64 ctr;
        bool sampled;
    } const cases[] = {{0, true}, {1, false}, {2047, false}, {2048, true}, {4096, true}, {4097, false}};
    for (const auto &k : cases) {
        ic->issue_ctr[MSC_OP_ERASE] = k.ctr;
        struct msc_req *rq = make(4);
        ASSERT_EQ(issue(rq), 0);
        std::vector<ctl_op> ops = staged();
        ASSERT_EQ(ops.size(), 4u);
        for (const ctl_op &op : ops)
            EXPECT_EQ((op.w0 & 0x1000) != 0, k.sampled) << k.ctr;
        EXPECT_EQ((rq->rflags & RQF_SAMPLED) != 0, k.sampled) << k.ctr;
        EXPECT_EQ(ic->issue_ctr[MSC_OP_ERASE], k.ctr + 1);
        done(rq);
    }
}

TEST_F(Erase, YieldsToQueuedReadsOnceUntilUnblocked)
{
    struct msc_req rd = {};
    rd.op = MSC_OP_READ;
    msc_req_queue_push(&ic->rdq, &rd);
    ic->rd_bytes_issued = 1000;
    struct msc_req *rq = make(6);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(issue(rq), -EBUSY) << i;
        EXPECT_EQ(md->er_blocked_rd_cnt, 1u) << "counted once however often retried";
        EXPECT_EQ(rq->nmtags, 0) << "no tag while waiting";
    }
    EXPECT_EQ(ic->er_blocked_rd, 1);
    EXPECT_EQ(ic->rd_bytes_er_unblock, 1000 + 128 * z->rd_blk_sz);
    EXPECT_TRUE(staged().empty());

    /* the read issue clears the flag once the threshold is reached; the
     * read still queued does not block it again */
    ic->rd_bytes_issued = ic->rd_bytes_er_unblock;
    ic->er_blocked_rd = 0;
    ASSERT_EQ(issue(rq), 0);
    EXPECT_EQ(staged().size(), 4u);
    EXPECT_EQ(ic->rd_bytes_er_unblock, ~0ull);
    EXPECT_EQ(md->er_blocked_rd_cnt, 1u);
    done(rq);

    /* the user read queue counts the same */
    EXPECT_EQ(msc_req_queue_pop(&ic->rdq), &rd);
    msc_req_queue_push(&ic->hp_rdq, &rd);
    rq = make(7);
    EXPECT_EQ(issue(rq), -EBUSY);
    EXPECT_EQ(md->er_blocked_rd_cnt, 2u);
    EXPECT_EQ(msc_req_queue_pop(&ic->hp_rdq), &rd);
}

TEST_F(Erase, YieldsToPreparedWritesUntilEightMoreIssued)
{
    md->dwc_prepared = 20;
    md->nonewt_prepared = 5;
    md->dwc_issued = 10;
    md->nonewt_issued = 2;
    struct msc_req *rq = make(8);
    EXPECT_EQ(issue(rq), -EBUSY);
    EXPECT_EQ(issue(rq), -EBUSY);
    EXPECT_EQ(ic->er_blocked_wr, 1);
    EXPECT_EQ(ic->wr_cnt_er_unblock, 12u + 8);
    EXPECT_EQ(md->er_blocked_wr_cnt, 1u);
    EXPECT_EQ(rq->nmtags, 0);

    /* the write issue clears the flag at the threshold */
    md->dwc_issued = 18;
    ic->er_blocked_wr = 0;
    ASSERT_EQ(issue(rq), 0);
    EXPECT_EQ(staged().size(), 4u);
    EXPECT_EQ(ic->wr_cnt_er_unblock, ~0ull);
    done(rq);
}

TEST_F(Erase, QosOffNeverYieldsAndBlockFlagsStillHold)
{
    enable_rd_qos = 0;
    enable_wr_qos = 0;
    struct msc_req rd = {};
    msc_req_queue_push(&ic->rdq, &rd);
    md->dwc_prepared = 3;
    struct msc_req *rq = make(9);
    ASSERT_EQ(issue(rq), 0);
    EXPECT_EQ(staged().size(), 4u);
    EXPECT_EQ(md->er_blocked_rd_cnt + md->er_blocked_wr_cnt, 0u);
    done(rq);
    EXPECT_EQ(msc_req_queue_pop(&ic->rdq), &rd);

    /* a block already standing (stabilisation) waits whatever the settings */
    ic->stab_inflight = 1;
    rq = make(9);
    EXPECT_EQ(issue(rq), -EBUSY);
    ic->stab_inflight = 0;
}

TEST_F(Erase, NoFreeTagLeavesTheRequestWhereItWas)
{
    struct msc_req other = {};
    ASSERT_EQ(sch_take_mtags(ic, &ic->er_tp, &other, ic->er_tp.count, 0), 0);
    struct msc_req *rq = make(10);
    msc_req_queue_push(&ic->erq, rq);
    EXPECT_EQ(issue(rq, &ic->erq), -ENOMEM);
    EXPECT_EQ(rq->nmtags, 0);
    EXPECT_TRUE(staged().empty());
    EXPECT_EQ(msc_req_queue_peek(&ic->erq), rq);

    sch_put_mtags(ic, &other);
    ASSERT_EQ(issue(rq, &ic->erq), 0);
    EXPECT_EQ(msc_req_queue_peek(&ic->erq), nullptr);
    EXPECT_EQ(staged()[0].w0 & 0xFFF, (u32)ic->er_tp.first_mtag << 3);
    done(rq);
}

TEST_F(Erase, RefusedCreditsReturnTagsOnlyWhenDirect)
{
    /* throttling: the limit below the maximum and all of it in use */
    enable_rate_limit = 1;
    sds->threshold = sds->max_credits / 2;
    sds->credit_words[0] = sds->threshold;
    struct msc_req *rq = make(11);
    ASSERT_TRUE(sch_rq_needs_credits(rq));

    EXPECT_EQ(issue(rq), -EAGAIN);
    EXPECT_EQ(rq->nmtags, 0);
    EXPECT_EQ(ic->er_tp.free_map[0] & 0xff, 1u);
    EXPECT_EQ(dev->sds->ctrls[ic->ctrl_idx].mtags[ic->er_tp.first_mtag].allocs,
              dev->sds->ctrls[ic->ctrl_idx].mtags[ic->er_tp.first_mtag].frees);
    EXPECT_FALSE(rq->rflags & RQF_CREDITS);

    msc_req_queue_push(&ic->erq, rq);
    EXPECT_EQ(issue(rq, &ic->erq), -EAGAIN);
    EXPECT_EQ(rq->nmtags, 1) << "a queued head keeps its tags";
    EXPECT_EQ(ic->er_tp.free_map[0] & 0xff, 0u);
    EXPECT_EQ(msc_req_queue_peek(&ic->erq), rq);
    EXPECT_TRUE(rq->rflags & RQF_CREDITS);

    /* driven again once its credits came: no yield checks, no new tags */
    const u16 tag = rq->mtags[0];
    ic->er_blocked_rd = 1;
    ASSERT_EQ(issue(rq, &ic->erq), 0);
    EXPECT_EQ(staged().size(), 4u);
    EXPECT_EQ(staged()[0].w0 & 0xFFF, (u32)tag << 3);
    EXPECT_EQ(msc_req_queue_peek(&ic->erq), nullptr);
    ic->er_blocked_rd = 0;
    /* the blocked queue waits on the limiter's list; nobody serves it here */
    while (mpscq_pop(&sds->rl_waitq)) {
    }
    ic->erq.blocked = 0;
    sds->credit_words[0] = 0;
    sds->threshold = sds->max_credits;
}

TEST_F(Erase, TagAllocatedTwiceFreezes)
{
    struct mtag_rec *r = &dev->sds->ctrls[ic->ctrl_idx].mtags[ic->er_tp.first_mtag];
    r->allocs = 3;
    r->frees = 2;
    struct msc_req *rq = make(12);
    char want[128];
    snprintf(want, sizeof(want), "Double mtag allocation on mtag=0x%x\\(stats exp=0x3 Got=0x2\\). on device %d, Zone %s",
             ic->er_tp.first_mtag, (int)dev->card_no, z->name);
    EXPECT_TRUE(freezes_with([this, rq] { prep_and_issue_er(ic, rq, nullptr); }, want));
    EXPECT_EQ(dev->frozen, 1u);
    dev->frozen = 0;
    r->allocs = r->frees;
}

} // namespace

/* Reads and erases the way a user of the stack runs them: a model card
 * brought up by the per-card initialisation with an FTL stand-in registered,
 * formatted, then I/O requests through ndm_submit_io with the real entry,
 * workers and issue routines, the card model executing what reaches its
 * rings, and completion processing handing each request back through its
 * end_io. The tests read the model's recorder and what end_io reports. */
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ndm_fixture.h"
#include "ndm_flow_io.h"
#include "ndm_wkidle.h"
#include "gen2/hw_exec.h"
#include "gen2/hw_rings.h"
#include "kplat/dma.h"
#include "kplat/host.h"
#include "port/src/regs/chipregs.h"
#include "port/src/io/nand.h"
#include "port/src/io/queues.h"
#include "ndm/ndm_init.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_lifecycle.h"
#include "sch/mgmt/ndm_mgmt.h"
#include "ndm/ndm_proc.h"
#include "ndm/ndm_registry.h"
#include "ndm/sch_dev_state.h"
#include "sch/issue/sch_entry.h"
#include "ndm/sch_issue.h"
#include "ndm/sch_svc.h"
#include "ndm/sch_tables.h"
#include "ndm/submit.h"
#include "ndm/wlc.h"

namespace {

/* The FTL stand-in: the zones it was handed. */
struct ftl_standin {
    struct ndm_zone *zone = nullptr;
    int zone_inits = 0;
    int init_comps = 0;
} ftl;

int ftl_zone_init(struct ndm_zone *zone, u32, u32, void *, u32)
{
    ftl.zone = zone;
    ftl.zone_inits++;
    return 0;
}
int ftl_init_comp(u32, u32, struct ndm_dev *)
{
    ftl.init_comps++;
    return 0;
}

/* end_io calls and the last status, per request. */
struct end_rec {
    int calls = 0;
    int status = 0;
};
std::mutex end_mu;
std::map<const struct nio *, end_rec> ends;

void count_end_io(struct nio *n, int status)
{
    std::lock_guard<std::mutex> g(end_mu);
    end_rec &r = ends[n];
    r.calls++;
    r.status = status;
}

class Flow : public NdmTest {
protected:
    void SetUp() override
    {
        NdmTest::SetUp();
        ndm_registry_reset();
        ftl = {};
        saved = {dma_mode, enable_rate_limit, enable_rd_qos};
    }
    void TearDown() override
    {
        if (cd) {
            /* Nothing may still run into a buffer when it goes. */
            if (card()) {
                EXPECT_TRUE(hw_rings_wait_idle(card(), 10000));
            }
            /* Whatever was handed back is unmapped by its completion. */
            for (auto &io : ios) {
                if (!io->z.msc_submitted)
                    continue;
                EXPECT_TRUE(wait_done(io.get())) << "every request submitted ends";
                EXPECT_EQ(end_of(io.get()).calls, 1) << "end_io once";
            }
            /* A failed test can leave requests queued: they are the test's. */
            for (u32 m = 0; m < sds->num_mscbs; m++) {
                struct mscb_sch *s = sds->mscbs[m];
                if (!s)
                    continue;
                while (!mscb_issue_trylock(s))
                    std::this_thread::yield();
                for (struct msc_req_queue *q : {&s->rdq, &s->hp_rdq, &s->erq})
                    while (msc_req_queue_pop(q))
                        ;
                mscb_issue_unlock(s);
            }
            cd->recon_pending_smask = 0;
            EXPECT_EQ(ndm_shutdown(st->gw_id), 0);
            cd = nullptr;

        }
        if (reg_init)
            ndm_unregister_init_callback(ftl_zone_init);
        if (reg_comp)
            ndm_unregister_init_comp_callback(ftl_init_comp);
        ndm_registry_reset();
        ios.clear();
        {
            std::lock_guard<std::mutex> g(end_mu);
            ends.clear();
        }
        dma_mode = saved[0];
        enable_rate_limit = saved[1];
        enable_rd_qos = saved[2];
        NdmTest::TearDown();
    }

    /* The card up as a host brings it up: the FTL registered, the card's
     * initialisation, then the whole card formatted so its zone is
     * announced. */
    void start(int mode)
    {
        dma_mode = mode;
        ndm_card_opts o;
        o.eb_per_schan = 16;
        ASSERT_EQ(plug(o), 0);
        ASSERT_EQ(ndm_register_init_comp_callback(ftl_init_comp), 0);
        reg_comp = true;
        ASSERT_EQ(ndm_register_init_callback(ftl_zone_init, nullptr), 0);
        reg_init = true;
        struct ndm_fmt_req f = {};
        ASSERT_EQ(init(st->gw_id, st, nullptr, &f, nullptr), 0);
        cd = initialised_dev_instances[st->gw_id];
        ASSERT_NE(cd, nullptr);
        EXPECT_EQ(ftl.init_comps, 1);
        ASSERT_EQ(flash_format(cd, "*"), 0);
        ASSERT_EQ(cd->fmt_check_pass, 1u);
        ASSERT_NE(ftl.zone, nullptr) << "the formatted zone reaches the FTL";
        zn = ftl.zone;
        sds = cd->sds;
        ASSERT_EQ(sds->dma_copy, mode ? 1u : 0u);
        bpc = (u32)(zn->rd_blk_sz / zn->ncols);
        ic = zn->dus[0].mscb->sch;
        hc = zn->dus[0].mscb->ctrl_idx;
    }

    flow_io *make(u32 op, u64 offset, u32 len, u32 flags = 0)
    {
        ios.push_back(std::make_unique<flow_io>(zn, op, offset, len, flags, 0u));
        ios.back()->z.nio.end_io = count_end_io;
        return ios.back().get();
    }
    /* Submitted with the card's executor held, so that the tag the request
     * was issued on is read before its completion gives it back. */
    void submit(flow_io *io)
    {
        hw_exec_pause(card(), hc);
        EXPECT_EQ(ndm_submit_io(&io->z.nio, 0), 0);
        note_tag(io);
        hw_exec_resume(card(), hc);
    }
    void note_tag(flow_io *io)
    {
        if (__atomic_load_n(&io->rq[0].nmtags, __ATOMIC_ACQUIRE))
            tags[io] = io->rq[0].mtags[0];
    }
    end_rec end_of(flow_io *io)
    {
        std::lock_guard<std::mutex> g(end_mu);
        auto it = ends.find(&io->z.nio);
        return it == ends.end() ? end_rec{} : it->second;
    }
    bool wait_done(flow_io *io, int ms = 5000)
    {
        return wait_for([&] { return end_of(io).calls > 0; }, ms);
    }
    u64 rd_off(u32 wb, u32 col, u32 off = 0) { return (u64)wb * zn->rd_blk_sz + (u64)col * bpc + off; }
    /* A read of len bytes at byte off of WB wb in DU 0, submitted. */
    flow_io *read(u32 wb, u32 col, u32 len, u32 flags = 0, u32 off = 0)
    {
        flow_io *io = make(NIO_OP_READ, rd_off(wb, col, off), len, flags);
        submit(io);
        return io;
    }

    u16 mtag(flow_io *io)
    {
        auto it = tags.find(io);
        return it == tags.end() ? 0xFFFF : it->second;
    }
    u16 done_word(flow_io *io) { return (u16)(0x4000 | (mtag(io) << 3)); }

    std::vector<hw_exec_event> of(hw_exec_kind k) { return hw_exec_log_of(card(), k, hc); }
    /* Recorded ops whose tag lies in the mtag's 8 slots. */
    std::vector<hw_exec_event> ops_of(u16 mt)
    {
        std::vector<hw_exec_event> v;
        for (const auto &e : of(HW_EXEC_OP))
            if (((e.w0 & 0xFFF) >> 3) == mt)
                v.push_back(e);
        return v;
    }
    size_t resp_count(u16 word)
    {
        size_t n = 0;
        for (const auto &e : of(HW_EXEC_RESP))
            n += e.resp == word;
        return n;
    }
    bool wait_resp(u16 word, int ms = 5000)
    {
        return wait_for([&] { return resp_count(word) > 0; }, ms);
    }
    template <typename P> static bool wait_for(P p, int ms = 5000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!p()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    /* Everything that follows from what was submitted has happened. */
    void settle() { ASSERT_TRUE(wait_card_quiet(card(), sds)); }
    /* A held lock keeps the worker retrying, never idle: only a pause
     * shows that it does not get past the lock. */
    static void pause_held() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

    /* A page of column c of DU 0 on its first or second slice. */
    hw_exec_page page(u32 c, u32 half, u64 pg)
    {
        const struct mdb_col *mc = &zn->dus[0].sch->cols[c];
        const auto &ms = cd->params->meta_slices[mc->mslice];
        unsigned sl = half ? ms.second : ms.first;
        return {hc, sl, mc->chan, hw_exec_row(card(), hc, sl, mc->schan, pg)};
    }
    /* Column c's page of read block blk: byte i of each slice's half is
     * (i * 7 + c * 2 + half) truncated. */
    void seed(u32 c, u32 blk)
    {
        std::vector<u8> data(bpc / 2);
        for (u32 h = 0; h < 2; h++) {
            for (size_t i = 0; i < data.size(); i++)
                data[i] = (u8)(i * 7 + c * 2 + h);
            ASSERT_EQ(hw_exec_seed_page(card(), page(c, h, blk), data.data(), data.size()), 0);
        }
    }
    /* A seeded column as the host sees it: 16-byte pieces alternate slices. */
    void expect_seeded(const u8 *got, u32 c)
    {
        for (u32 i = 0; i < bpc; i++) {
            u32 h = (i / 16) & 1, k = (i / 32) * 16 + i % 16;
            ASSERT_EQ(got[i], (u8)(k * 7 + c * 2 + h)) << "column " << c << " byte " << i;
        }
    }
    /* 0xFFFF less the CRC-16 of each 512-byte sector. */
    static u16 check_value(const u8 *p, u32 len)
    {
        u16 v = 0xFFFF;
        for (u32 off = 0; off + 512 <= len; off += 512)
            v = (u16)(v - hw_exec_crc16(p + off, 512));
        return v;
    }

    static u64 chain(u16 tag, u16 prev, u8 kind)
    {
        if (tag == prev)
            return 0;
        return ((u64)prev << 16) | (kind == 1 ? CTLOP_D1 : kind == 2 ? CTLOP_D2 : 0);
    }

    bool reg_init = false, reg_comp = false;
    struct ndm_dev *cd = nullptr;
    struct ndm_zone *zn = nullptr;
    struct sch_dev_state *sds = nullptr;
    struct mscb_sch *ic = nullptr;
    unsigned hc = 0;
    u32 bpc = 0;
    std::vector<std::unique_ptr<flow_io>> ios;
    std::map<const flow_io *, u16> tags;
    std::array<int, 3> saved{};
};

class FlowDma : public Flow, public testing::WithParamInterface<int> {};

/* A warm-up read takes the MSCB's sampled first; then two reads of one
 * seeded column, each published by one doorbell as exactly two ops with the
 * exact words, the second chained to the first's front end. */
TEST_P(FlowDma, OneColumnReadOfASeededPage)
{
    start(GetParam());
    const u32 c = 1, n = zn->ncols;
    flow_io *warm = read(1, c, bpc);
    /* The request's flags are the completion's until its end_io. */
    ASSERT_TRUE(wait_done(warm));
    ASSERT_TRUE(warm->rq[0].rflags & RQF_SAMPLED);

    u16 prev_fe = 0xFFFF;
    for (u32 round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        const u32 wb = 2 + round;
        flow_io *probe = make(NIO_OP_READ, rd_off(wb, c), bpc);
        struct ndm_pbn pa;
        ASSERT_EQ(lbn2pbn(zn, (s64)probe->iou.offset, &pa), 0);
        ASSERT_EQ(pa.du, 0u);
        seed(c, pa.blk);
        /* the column's state the issue starts from */
        struct mscb_col_state *col = &ic->cols[c];
        const u16 prev = col->chain_tag;
        const u8 kind = col->dep_kind;
        const u32 sel = col->two_slots ? col->rd_sel & 1 : 0;
        if (round) {
            EXPECT_EQ(prev, prev_fe) << "the column's last op was the previous read's front end";
            EXPECT_EQ(kind, col->two_slots ? 2 : 1) << "D2 with two read buffers, else D1";
        }
        hw_exec_log_clear(card());

        submit(probe);
        struct msc_req *rq = &probe->rq[0];
        EXPECT_EQ(probe->z.msc_submitted, 1u);
        const u16 mt = mtag(probe);
        ASSERT_NE(mt, 0xFFFF);
        const u64 target = GetParam() ? rq->dmadesc.dmaaddr : sds->ctrls[hc].mtags[mt].dma_addr;
        ASSERT_TRUE(wait_done(probe));
        EXPECT_FALSE(rq->rflags & RQF_SAMPLED);
        EXPECT_EQ(!!(rq->rflags & RQF_DIRECT_DMA), GetParam() == 1);
        settle();

        auto ops = of(HW_EXEC_OP);
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[0].doorbell, ops[1].doorbell) << "one doorbell publishes both";
        const struct mdb_col *mc = &zn->dus[0].sch->cols[c];
        const u16 be = (u16)((mt << 3) + c), fe = (u16)((mt << 3) + n + c);
        const u64 code = mc->chan <= 3 ? (u64)mc->chan << 39 : 0x3FF00000000ull;
        EXPECT_EQ(ops[0].w0, 0x00A0000020000000ull | (u64)mc->lmslice << 60 | (u64)mc->chan << 58 |
                                 (u64)mc->schan << 56 | code | chain(be, prev, kind) | be);
        EXPECT_EQ(ops[0].w1, ctlop_page_word1(cd, mc, pa.blk, col->rd_sram_blk[sel], ctlop_cmd_word(cd, UCODE_INSTR_READ), 0, 0));
        EXPECT_EQ(ops[1].w0, CTLOP_EOC | (1ull << CTLOP_COUNT_SHIFT) | chain(fe, be, 1) |
                                 ctlop_sram_field(cd, col->rd_sram_slot[sel], mc->chan) | (u64)mc->lmslice << 60 |
                                 fe);
        EXPECT_FALSE(ops[1].w0 & CTLOP_DMA_WR);
        EXPECT_EQ(ops[1].w1, ((u64)(bpc / 64) << 48) | target);
        EXPECT_EQ(col->chain_tag, fe);
        prev_fe = fe;

        auto resp = of(HW_EXEC_RESP);
        ASSERT_EQ(resp.size(), 1u) << "exactly one completion";
        EXPECT_EQ(resp[0].resp, 0x4000 | (mt << 3));
        EXPECT_TRUE(of(HW_EXEC_ERR).empty());
        /* In the caller's buffer, bounced or not, with the unit's check value. */
        EXPECT_EQ(end_of(probe).status, 0);
        expect_seeded(probe->buf, c);
        EXPECT_EQ(probe->iou.comp_word, check_value(probe->buf, bpc));
    }
}

INSTANTIATE_TEST_SUITE_P(BounceAndDirect, FlowDma, testing::Values(0, 1));

TEST_F(Flow, FullStripeReadBackEndsFirstOneCompletion)
{
    start(1);
    const u32 n = zn->ncols;
    flow_io *warm = read(1, 0, (u32)zn->rd_blk_sz);
    ASSERT_TRUE(wait_done(warm));

    flow_io *io = make(NIO_OP_READ, rd_off(4, 0), (u32)zn->rd_blk_sz);
    struct ndm_pbn pa;
    ASSERT_EQ(lbn2pbn(zn, (s64)io->iou.offset, &pa), 0);
    for (u32 c = 0; c < n; c++)
        seed(c, pa.blk);
    hw_exec_log_clear(card());
    submit(io);
    const u16 mt = mtag(io);
    ASSERT_NE(mt, 0xFFFF);
    ASSERT_TRUE(wait_done(io));
    settle();

    auto ops = of(HW_EXEC_OP);
    ASSERT_EQ(ops.size(), 2 * n);
    const u64 target = io->rq[0].dmadesc.dmaaddr;
    for (u32 k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(ops[k].w0 & CTLOP_NAND);
        EXPECT_EQ(ops[k].w0 & 0xFFF, (u32)(mt << 3) + k);
        EXPECT_FALSE(ops[k].w0 & CTLOP_EOC);
        const auto &fe = ops[n + k];
        EXPECT_FALSE(fe.w0 & CTLOP_NAND);
        EXPECT_TRUE(fe.w0 & CTLOP_EOC);
        EXPECT_EQ(fe.w0 & 0xFFF, (u32)(mt << 3) + n + k);
        EXPECT_EQ((fe.w0 >> CTLOP_COUNT_SHIFT) & 7, k ? 0u : n) << "count on the first front end only";
        EXPECT_EQ(fe.w1, ((u64)(bpc / 64) << 48) | (target + (u64)k * bpc));
    }
    auto resp = of(HW_EXEC_RESP);
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(resp[0].resp, done_word(io));
    EXPECT_EQ(end_of(io).status, 0);
    for (u32 c = 0; c < n; c++)
        expect_seeded(io->buf + c * bpc, c);
    EXPECT_EQ(io->iou.comp_word, check_value(io->buf, (u32)zn->rd_blk_sz));
}

/* Back-end failures: a page never written, and a UE on one slice. Each
 * writes one error entry, answers the back-end tag with 0x8000 and still
 * gets its one completion after it. */
TEST_F(Flow, FailedBackEndReadsReportAndComplete)
{
    start(1);
    const u32 c = 2;
    flow_io *warm = read(1, c, bpc);
    ASSERT_TRUE(wait_done(warm));
    struct {
        const char *what;
        bool seeded, ue;
        u32 len;
        u32 esr[2];
        u16 dpp;                    /* 0: not checked */
        int status;                 /* what end_io reports */
    } const cases[] = {
        {"never written", false, false, 512, {0x41000000, 0x41000000}, 0xF0FF, -61},
        {"UE on the first slice", true, true, bpc, {0x40000000, 0x80000000}, 0, -5},
    };
    u32 wb = 5;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        flow_io *io = make(NIO_OP_READ, rd_off(wb++, c), k.len);
        struct ndm_pbn pa;
        ASSERT_EQ(lbn2pbn(zn, (s64)io->iou.offset, &pa), 0);
        if (k.seeded)
            seed(c, pa.blk);
        if (k.ue) {
            hw_exec_page p = page(c, 0, pa.blk);
            hw_exec_set_fault(card(), HW_EXEC_UE, hc, p.slice, p.row, p.row, (int)p.chan);
        }
        hw_exec_log_clear(card());
        submit(io);
        const u16 mt = mtag(io);
        ASSERT_NE(mt, 0xFFFF);
        const u16 be = (u16)((mt << 3) + c);
        ASSERT_TRUE(wait_done(io));
        settle();
        hw_exec_clear_faults(card());

        EXPECT_EQ(ops_of(mt).size(), 2u);
        auto errs = of(HW_EXEC_ERR);
        ASSERT_EQ(errs.size(), 1u);
        const hw_exec_event &e = errs[0];
        EXPECT_EQ(e.err[0] & 0xFFF, be);
        EXPECT_EQ((e.err[0] >> 21) & 7, 3u) << "a back-end entry";
        EXPECT_EQ(e.err[1], k.esr[0]);
        EXPECT_EQ(e.err[4], k.esr[1]);
        /* the entry, then 0x8000 | tag, then the completion */
        std::vector<hw_exec_event> seq;
        for (const auto &ev : hw_exec_log(card()))
            if (ev.ctrl == hc && ev.kind != HW_EXEC_OP)
                seq.push_back(ev);
        ASSERT_EQ(seq.size(), 3u);
        EXPECT_EQ(seq[0].kind, HW_EXEC_ERR);
        EXPECT_EQ(seq[1].kind, HW_EXEC_RESP);
        EXPECT_EQ(seq[1].resp, 0x8000 | be);
        EXPECT_EQ(seq[2].resp, done_word(io));
        if (k.dpp) {
            EXPECT_EQ(seq[2].dpp, k.dpp);
        }
        EXPECT_EQ(end_of(io).status, k.status);
        if (!k.seeded) {
            EXPECT_EQ(std::vector<u8>(io->buf, io->buf + k.len), std::vector<u8>(k.len, 0xFF));
        }
    }
}

/* Requests that must not reach the card end marked, without an op or a
 * tag, with their status. */
TEST_F(Flow, ReadsThatCannotReadAnythingEndWithoutIssue)
{
    start(0);
    flow_io *warm = read(1, 0, bpc);
    ASSERT_TRUE(wait_done(warm));
    struct {
        const char *what;
        u32 flags;
        bool recon;                 /* every slice of the card pending reconstruction */
        u8 plane0;
        int status;                 /* what end_io reports */
    } const cases[] = {
        {"past the first filler page", NIO_FLAG_CHECK_WRITTEN, false, 0x03, -61},
        /* the caller rebuilds the data: not an error */
        {"every column skipped", NIO_FLAG_RECON_PENDING, true, 0xFF, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        cd->recon_pending_smask = k.recon ? ~0ull : 0;
        /* The stabilisation's record: the EB's filler starts at page 0. */
        ic->eb_last_blk[0] = (k.flags & NIO_FLAG_CHECK_WRITTEN) ? 0 : WLC_FFP_NONE;
        hw_exec_log_clear(card());
        flow_io *io = read(3, 0, (u32)zn->rd_blk_sz, k.flags);
        settle();
        struct msc_req *rq = &io->rq[0];
        EXPECT_TRUE(of(HW_EXEC_OP).empty());
        EXPECT_EQ(rq->nmtags, 0);
        EXPECT_TRUE(rq->rflags & RQF_NO_ISSUE);
        if (k.plane0 != 0xFF) {
            EXPECT_EQ(rq->plane_bytes[0], k.plane0);
        }
        ASSERT_TRUE(wait_done(io));
        EXPECT_EQ(end_of(io).calls, 1);
        EXPECT_EQ(end_of(io).status, k.status);
    }
    cd->recon_pending_smask = 0;
    ic->eb_last_blk[0] = WLC_FFP_NONE;
}

TEST_F(Flow, EraseOfAFourColumnDuLeavesTheBlockErased)
{
    start(0);
    ASSERT_EQ(zn->ncols, 4u);
    const u32 eb = 3;
    flow_io *io = make(NIO_OP_ERASE, (u64)eb * zn->er_blk_sz, (u32)zn->er_blk_sz);
    struct ndm_pbn pa;
    ASSERT_EQ(lbn2pbn(zn, (s64)io->iou.offset, &pa), 0);
    ASSERT_EQ(pa.du, 0u);
    std::vector<u8> data(512, 0x5A);
    for (u32 c = 0; c < 4; c++)
        for (u32 h = 0; h < 2; h++)
            ASSERT_EQ(hw_exec_seed_page(card(), page(c, h, pa.blk + 2), data.data(), data.size()), 0);
    hw_exec_log_clear(card());
    const u32 ec = ndm_get_ec_count(zn, io->iou.offset);
    submit(io);
    const u16 mt = mtag(io);
    ASSERT_NE(mt, 0xFFFF);
    ASSERT_TRUE(wait_done(io));
    EXPECT_EQ(end_of(io).status, 0);
    EXPECT_EQ(ndm_get_ec_count(zn, io->iou.offset), ec + 1);
    settle();

    auto ops = of(HW_EXEC_OP);
    ASSERT_EQ(ops.size(), 4u);
    const u32 cmd = ctlop_cmd_word(cd, UCODE_INSTR_ERASE);
    for (u32 c = 0; c < 4; c++) {
        SCOPED_TRACE(c);
        const struct mdb_col *mc = &zn->dus[0].sch->cols[c];
        EXPECT_EQ(ops[c].w0 & 0x00FF000020000000ull, 0x00A8000020000000ull);
        EXPECT_EQ(ops[c].w0 & 0xFFF, (u32)(mt << 3) + c);
        EXPECT_EQ(ops[c].w0 & 0xE000, c ? 0u : 0x8000u) << "count 4 on the first only";
        const u64 R = pa.blk | ((u64)mc->schan << (hw_exec_lba_width(card(), hc, page(c, 0, 0).slice) - 2));
        EXPECT_EQ(ops[c].w1, ((0x80000000ull | R) << 32) | cmd);
    }
    EXPECT_EQ(resp_count(done_word(io)), 1u);
    EXPECT_EQ(of(HW_EXEC_RESP).size(), 1u);
    for (u32 c = 0; c < 4; c++)
        for (u32 h = 0; h < 2; h++) {
            const hw_exec_page p0 = page(c, h, 0);
            const u32 ppb = hw_exec_pages_per_block(card(), hc, p0.slice);
            for (u32 p = 0; p < ppb; p++) {
                std::vector<u8> got;
                hw_page_state st;
                ASSERT_EQ(hw_exec_read_page(card(), page(c, h, pa.blk + p), &got, &st), 0);
                ASSERT_EQ(st, HW_PAGE_ERASED) << "column " << c << " slice " << h << " page " << p;
                ASSERT_EQ(got, std::vector<u8>(got.size(), 0xFF));
            }
        }
}

/* The issue lock held by the test: the read waits in its queue until the
 * worker gets the lock. The ring's commit lock held: the ops wait in the
 * ring without a doorbell until the worker's force issue. */
TEST_F(Flow, HeldLocksLeaveTheIssueToTheWorker)
{
    start(0);
    flow_io *warm = read(1, 0, bpc);
    ASSERT_TRUE(wait_done(warm));
    hw_exec_log_clear(card());

    ASSERT_TRUE(mscb_issue_trylock(ic));
    flow_io *a = make(NIO_OP_READ, rd_off(2, 1), bpc);
    ASSERT_EQ(ndm_submit_io(&a->z.nio, 0), 0);
    EXPECT_EQ(*sch_pend_byte(sds->mscb_rd_pend, ic->dev_idx), 1);
    EXPECT_TRUE(wait_for([&] { return __atomic_load_n(&sds->ev.b[SCH_EV_MSCB_ISSUE], __ATOMIC_ACQUIRE) == 1; }));
    pause_held();
    EXPECT_EQ(a->rq[0].nmtags, 0) << "not issued while the lock is held";
    EXPECT_TRUE(of(HW_EXEC_OP).empty());
    hw_exec_pause(card(), hc);
    mscb_issue_unlock(ic);
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&a->rq[0].nmtags, __ATOMIC_ACQUIRE) == 1; }));
    note_tag(a);
    hw_exec_resume(card(), hc);
    ASSERT_TRUE(wait_done(a));
    settle();
    EXPECT_EQ(ops_of(mtag(a)).size(), 2u) << "issued once";
    EXPECT_EQ(resp_count(done_word(a)), 1u);
    EXPECT_EQ(*sch_pend_byte(sds->mscb_rd_pend, ic->dev_idx), 0);

    struct nand_fc *fc = zn->dus[0].mscb->ctrl;
    const u64 commits = fc->opq->commits.load();
    hw_exec_log_clear(card());
    spin_lock(&fc->opq->lock);
    flow_io *b = read(3, 1, bpc);
    ASSERT_NE(mtag(b), 0xFFFF);
    pause_held();
    EXPECT_EQ(fc->opq->commits.load(), commits) << "in the ring, no doorbell";
    EXPECT_TRUE(of(HW_EXEC_OP).empty());
    spin_unlock(&fc->opq->lock);
    ASSERT_TRUE(wait_done(b));
    settle();
    EXPECT_EQ(fc->opq->commits.load(), commits + 1);
    auto ops = ops_of(mtag(b));
    ASSERT_EQ(ops.size(), 2u) << "run once";
    EXPECT_EQ(ops[0].doorbell, ops[1].doorbell);
    EXPECT_EQ(resp_count(done_word(b)), 1u);
    EXPECT_EQ(__atomic_load_n(&sds->ev.b[SCH_EV_FORCE_ISSUE], __ATOMIC_ACQUIRE), 0);
}

/* At a 50 % limit with every credit in use: a queued read refused credits
 * keeps its tags and blocks its queue; an erase behind it yields to it once;
 * credits coming back let the read out, and the emptied read queues the
 * erase. */
TEST_F(Flow, CreditsAndReadsHoldBackAndThenReleaseAnErase)
{
    enable_rate_limit = 1;
    enable_rd_qos = 1;
    start(0);
    flow_io *warm_r = read(1, 0, bpc);
    ASSERT_TRUE(wait_done(warm_r));
    /* the MSCB's one erase tag comes back only with completion: the erase
     * below is the MSCB's first */
    hw_exec_log_clear(card());

    sch_set_perf_threshold(sds, 50);
    ASSERT_LT(sds->threshold, sds->max_credits);
    const u64 busy = sds->threshold;
    __atomic_store_n(&sds->credit_words[0], busy, __ATOMIC_RELEASE);

    ASSERT_TRUE(mscb_issue_trylock(ic));
    flow_io *r = read(2, 1, bpc);
    struct msc_req *rq = &r->rq[0];
    mscb_issue_unlock(ic);
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&ic->rdq.blocked, __ATOMIC_ACQUIRE) != 0; }));
    settle();
    EXPECT_EQ(rq->nmtags, 1) << "the queued head keeps its tags";
    note_tag(r);
    EXPECT_TRUE(rq->rflags & RQF_CREDITS);
    EXPECT_TRUE(of(HW_EXEC_OP).empty());

    struct mdb_sch *dc = zn->dus[0].sch;
    const u64 blocked_before = dc->er_blocked_rd_cnt;
    flow_io *e = make(NIO_OP_ERASE, 5 * zn->er_blk_sz, (u32)zn->er_blk_sz);
    ASSERT_EQ(ndm_submit_io(&e->z.nio, 0), 0);
    EXPECT_EQ(dc->er_blocked_rd_cnt, blocked_before + 1);
    EXPECT_EQ(ic->er_blocked_rd, 1);
    /* asked again: still waiting, counted once */
    for (int i = 0; i < 3; i++) {
        sch_mark_erq_pending(ic);
        settle();
    }
    EXPECT_EQ(dc->er_blocked_rd_cnt, blocked_before + 1);
    EXPECT_EQ(e->rq[0].nmtags, 0);
    EXPECT_TRUE(of(HW_EXEC_OP).empty());

    /* the credits in use come back: the completion worker serves the wait */
    rl_release_credits(sds, (u32)busy);
    ASSERT_TRUE(wait_done(r));
    ASSERT_TRUE(wait_done(e));
    settle();
    EXPECT_EQ(end_of(e).status, 0);
    for (const auto &op : of(HW_EXEC_OP))
        if ((op.w0 & 0x00FF000020000000ull) == CTLOP_ERASE) {
            tags[e] = (u16)((op.w0 & 0xFFF) >> 3);
            break;
        }
    EXPECT_EQ(ic->rdq.blocked, 0);
    EXPECT_EQ(ic->er_blocked_rd, 0);
    EXPECT_EQ(dc->er_blocked_rd_cnt, blocked_before + 1);
    auto rops = ops_of(mtag(r)), eops = ops_of(mtag(e));
    ASSERT_EQ(rops.size(), 2u);
    ASSERT_EQ(eops.size(), 4u);
    EXPECT_LT(rops.back().seq, eops.front().seq) << "the read goes first";
    EXPECT_EQ(resp_count(done_word(r)), 1u);
    EXPECT_EQ(resp_count(done_word(e)), 1u);
}

/* Delivery: a high-priority read finishes inline in the completion worker,
 * one without the flag through its completion queue; each ends once and
 * counts as a completed request. */
TEST_F(Flow, HighPriorityReadsCompleteInline)
{
    start(0);
    flow_io *warm = read(1, 0, bpc);
    ASSERT_TRUE(wait_done(warm));
    settle();
    struct comp_state *cs = &sds->comp;
    const u64 inl = cs->inline_dcq;
    const u64 done = mp_ctr_grp_get_val(&cd->usage_ctrs, NDM_USAGE_MSC_COMPLETED);
    struct {
        u32 flags;
        u64 inline_more;
    } const cases[] = {{NIO_FLAG_HIGH_PRIO, 1}, {0, 0}};
    u32 wb = 2;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.flags);
        const u64 inl0 = cs->inline_dcq;
        flow_io *io = make(NIO_OP_READ, rd_off(wb++, 1), bpc, k.flags);
        u64 enq0 = 0;
        for (u32 q = 0; q < cs->nodes[0]->nqueues; q++)
            enq0 += cs->nodes[0]->queues[q].enq.load();
        submit(io);
        ASSERT_TRUE(wait_done(io));
        settle();
        EXPECT_EQ(end_of(io).calls, 1);
        EXPECT_EQ(cs->inline_dcq, inl0 + k.inline_more);
        u64 enq = 0;
        for (u32 q = 0; q < cs->nodes[0]->nqueues; q++)
            enq += cs->nodes[0]->queues[q].enq.load();
        EXPECT_EQ(enq, enq0 + 1 - k.inline_more) << "queued unless inline";
    }
    EXPECT_EQ(cs->inline_dcq, inl + 1);
    EXPECT_EQ(mp_ctr_grp_get_val(&cd->usage_ctrs, NDM_USAGE_MSC_COMPLETED), done + 2);
}

} // namespace

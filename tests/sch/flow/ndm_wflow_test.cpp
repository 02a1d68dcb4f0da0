/* Writes the way a user of the stack runs them: a model card brought up by
 * the per-card initialisation with an FTL stand-in, formatted, then write
 * requests through ndm_submit_io with the real entry, write queue, workers,
 * issue routines and completion, the card model executing them; each ends
 * through its end_io; then reads of what was written. */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ndm_fixture.h"
#include "ndm_wflow_fixture.h"
#include "ndm/ndm_alt.h"
#include "sch/issue/sch_aggr.h"
#include "sch/core/gworker.h"
#include "lib/sch_queue.h"
#include "gen2/hw_exec.h"
#include "gen2/hw_rings.h"
#include "kplat/dma.h"
#include "kplat/host.h"
#include "ndm/early_io.h"
#include "ndm/lbn2pbn.h"
#include "ndm/pci_map.h"
#include "ndm/ndm_init.h"
#include "ndm/ndm_lifecycle.h"
#include "sch/mgmt/ndm_mgmt.h"
#include "ndm/ndm_proc.h"
#include "ndm/ndm_registry.h"
#include "ndm/sch_svc.h"
#include "ndm/sch_dev_state.h"
#include "sch/issue/sch_entry.h"
#include "sch/issue/sch_rules.h"
#include "ndm/sch_issue.h"
#include "ndm/submit.h"
#include "sch/card/zone_state.h"

namespace {

constexpr u64 kNand = 1ull << 55, kDmaWr = 1ull << 54, kB52 = 1ull << 52, kFinal = 1ull << 51;
constexpr u64 kClass = 0x00FF000000000000ull;

class WFlow : public WCardTest {
protected:
    void TearDown() override
    {
        if (cd) {
            if (card()) {
                EXPECT_TRUE(hw_rings_wait_idle(card(), 10000));
            }
            for (auto &io : ios)
                if (io->z.nio.op == NIO_OP_READ)
                    for (u32 k = 0; k < io->z.msc_submitted && k < wio::max_reqs; k++)
                        if (io->rq[k].rflags & RQF_MAPPED)
                            dma_unmap_single(&cd->pdev->dev, io->rq[k].dmadesc.dmaaddr, io->rq[k].len,
                                             DMA_FROM_DEVICE);
            /* Whatever was submitted ends through its end_io. */
            for (auto &io : ios)
                if (io->z.msc_submitted) {
                    EXPECT_NE(wcomp::wait_end(&io->ended), -1000) << "every request submitted ends";
                }
            cd->recon_pending_smask = 0;
            EXPECT_EQ(ndm_shutdown(st->gw_id), 0);
            cd = nullptr;
        }
        ndm_unregister_init_callback(ftl_zone_init);
        ndm_unregister_init_comp_callback(ftl_init_comp);
        ndm_registry_reset();
        ios.clear();
        dma_mode = saved_dma;
        NdmTest::TearDown();
    }

    /* Write block k of DU 0. */
    u64 wb_off(u32 k)
    {
        struct ndm_pbn pa;
        for (u64 off = 0;; off += zn->wr_blk_sz) {
            EXPECT_EQ(lbn2pbn(zn, (s64)off, &pa), 0);
            if (pa.du == 0 && k-- == 0)
                return off;
        }
    }
    /* A full-width delayed write of WB k, bytes (i * 13 + seed). */
    wio *delayed_write(u32 k, u8 seed, u32 iou_flags)
    {
        wio *io = make(NIO_OP_DW, wb_off(k), (u32)zn->wr_data_sz,
                       IOU_FLAG_DW_START | IOU_FLAG_DW_WRITE | IOU_FLAG_DW_COMMIT | iou_flags);
        for (u32 i = 0; i < io->len; i++)
            io->buf[i] = (u8)(i * 13 + seed);
        return io;
    }
    /* io ended with status 0, every one of its n requests counted. */
    bool all_done(wio *io, u32 n)
    {
        const int st = wcomp::wait_end(&io->ended);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(io->z.msc_completed, n);
        return st == 0 && io->z.msc_completed == n;
    }
    std::vector<hw_exec_event> ops_of(u16 mt)
    {
        std::vector<hw_exec_event> v;
        for (const auto &e : hw_exec_log_of(card(), HW_EXEC_OP, hc))
            if (((e.w0 & 0xFFF) >> 3) == mt)
                v.push_back(e);
        return v;
    }
    u16 owner(const struct msc_req *rq) { return rq->mtags[rq->nmtags - 1]; }
};

class WFlowForm : public WFlow, public testing::WithParamInterface<bool> {};

/* Two full-width delayed writes on an idle DU: the default form writes
 * without early termination (its second commit, past the MSCB's sampled
 * first, asks for the early response), unit flag 0x800000 the EWT form.
 * Both read back byte for byte. */
TEST_P(WFlowForm, FullWidthDelayedWriteReadsBack)
{
    const bool ewt = GetParam();
    start();
    idle_du();
    const u32 n = zn->ncols;
    for (u32 k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        hw_exec_log_clear(card());
        wio *io = delayed_write(k, (u8)(k * 3 + ewt), ewt ? IOU_FLAG_NO_NONEWT : 0);
        ASSERT_EQ(ndm_submit_io(&io->z.nio, 0), 0);
        ASSERT_EQ(io->z.msc_submitted, 3u);
        struct msc_req *st = &io->rq[0], *wr = &io->rq[1], *cm = &io->rq[2];
        ASSERT_EQ(st->op, (u32)MSC_OP_DW_START);
        ASSERT_EQ(wr->op, (u32)MSC_OP_DW_WRITE);
        ASSERT_EQ(cm->op, (u32)MSC_OP_DW_COMMIT);
        ASSERT_TRUE(all_done(io, 3));
        /* A request may finish and give its tags back before the poll above
         * saw them: its ops name them in any case. */
        auto mtag_of = [&](u64 mask, u64 a, u64 b) {
            for (const auto &e : hw_exec_log_of(card(), HW_EXEC_OP, hc))
                if ((e.w0 & mask) == a || (e.w0 & mask) == b)
                    return (u16)((e.w0 & 0xFFF) >> 3);
            return (u16)0xFFFF;
        };
        const u16 mst = mtag_of(0x00FF000030000000ull, 0x0098000020000000ull, 0x0098000020000000ull);
        const u16 mcm = mtag_of(kClass | 0x30000000ull, 0x00B8000010000000ull, 0x00A8000010000000ull);
        const u16 mwr = mtag_of(kDmaWr | kFinal, kDmaWr | kFinal, kDmaWr | kFinal);
        EXPECT_EQ(md->dw_tbl[0].non_ewt, ewt ? 0u : 1u);
        EXPECT_TRUE(wcomp::errors_none(card(), hc));
        for (u32 c = 0; c < n; c++)
            EXPECT_EQ(md->dw_info[c].st, (u32)MSCB_DW_IDLE);

        auto sops = ops_of(mst);
        ASSERT_EQ(sops.size(), n);
        for (u32 c = 0; c < n; c++) {
            EXPECT_EQ(sops[c].w0 & 0x00FF000030000000ull, 0x0098000020000000ull);
            EXPECT_EQ((u32)sops[c].w1 & 0x60000000u, 0x40000000u | (ewt ? 0x20000000u : 0));
        }
        auto wops = ops_of(mwr);
        std::vector<hw_exec_event> finals;
        for (const auto &e : hw_exec_log_of(card(), HW_EXEC_OP, hc))
            if ((e.w0 & kDmaWr) && (e.w0 & kFinal))
                finals.push_back(e);
        ASSERT_EQ(finals.size(), n);
        for (u32 c = 0; c < n; c++) {
            EXPECT_EQ(finals[c].w0 & 0xFFF, (u32)(mwr << 3) + c);
            EXPECT_EQ((finals[c].w0 >> 13) & 7, c ? 0u : n) << "count on the first final packet";
        }
        for (const auto &e : wops)
            EXPECT_TRUE(e.w0 & kDmaWr);
        auto cops = ops_of(mcm);
        ASSERT_EQ(cops.size(), n);
        const bool sampled = cm->rflags & RQF_SAMPLED;
        EXPECT_EQ(sampled, k == 0);
        const bool b52 = !ewt && !sampled;
        for (u32 c = 0; c < n; c++) {
            const struct mdb_col *mc = &md->cols[c];
            EXPECT_EQ(cops[c].w0 & (kClass | 0x30000000ull), b52 ? 0x00B8000010000000ull : 0x00A8000010000000ull);
            EXPECT_EQ((cops[c].w0 >> 32) & 7, (u64)mc->schan + 2);
            EXPECT_EQ(cops[c].w1, 0u);
        }
        EXPECT_EQ(!!(cm->rflags & MSC_RQF_NONEWT_COMMIT), b52);
        /* one completion each, the early response first where asked */
        std::vector<u16> resp;
        for (const auto &e : hw_exec_log_of(card(), HW_EXEC_RESP, hc))
            resp.push_back(e.resp);
        auto cnt = [&](u16 w) { return std::count(resp.begin(), resp.end(), w); };
        EXPECT_EQ(cnt((u16)(0x4000 | mst << 3)), 1);
        EXPECT_EQ(cnt((u16)(0x4000 | mwr << 3)), 1);
        EXPECT_EQ(cnt((u16)(0x4000 | mcm << 3)), 1);
        EXPECT_EQ(cnt((u16)(0x2000 | mcm << 3)), b52 ? 1 : 0);
        if (b52) {
            auto e = std::find(resp.begin(), resp.end(), (u16)(0x2000 | mcm << 3));
            auto d = std::find(resp.begin(), resp.end(), (u16)(0x4000 | mcm << 3));
            EXPECT_LT(e - resp.begin(), d - resp.begin());
        }

        ASSERT_NO_FATAL_FAILURE(expect_reads_back(io));
    }
}

INSTANTIATE_TEST_SUITE_P(NonEwtAndEwt, WFlowForm, testing::Values(false, true));

} // namespace

namespace {

/* A Non-DW-WR in two stages: the front end's packets and their one
 * completion, then, once completion counted the data in SRAM, the program
 * ops; the page then reads back as written. */
TEST_F(WFlow, NonDwWriteFrontEndThenProgram)
{
    start();
    const u32 n = zn->ncols;
    wio *io = make(NIO_OP_WRITE, wb_off(0), (u32)zn->wr_data_sz);
    for (u32 i = 0; i < io->len; i++)
        io->buf[i] = (u8)(i * 7 + 1);
    hw_exec_log_clear(card());

    ASSERT_EQ(ndm_submit_io(&io->z.nio, 0), 0);
    struct msc_req *rq = &io->rq[0];
    ASSERT_EQ(rq->op, (u32)MSC_OP_NONDW_WR);
    ASSERT_EQ(wcomp::wait_end(&io->ended), 0);
    EXPECT_TRUE(wcomp::errors_none(card(), hc));
    EXPECT_EQ(io->z.msc_completed, 1u) << "one request, both stages";

    std::vector<hw_exec_event> pkts, progs;
    for (const auto &e : hw_exec_log_of(card(), HW_EXEC_OP, hc))
        ((e.w0 & kDmaWr) ? pkts : (e.w0 & kNand) ? progs : pkts).push_back(e);
    ASSERT_EQ(progs.size(), n);
    ASSERT_FALSE(pkts.empty());
    u64 fe_resp_seq = 0;
    for (const auto &e : hw_exec_log_of(card(), HW_EXEC_RESP, hc))
        if (!fe_resp_seq && e.seq > pkts.back().seq)
            fe_resp_seq = e.seq;
    for (const auto &p : progs) {
        EXPECT_EQ(p.w0 & 0x00FF000030000000ull, 0x00A8000020000000ull);
        EXPECT_GT(p.seq, fe_resp_seq) << "programs only after the front end's completion";
    }
    expect_reads_back(io);
}

} // namespace

namespace {

int lines_with(const std::string &text)
{
    int n = 0;
    for (const std::string &l : plat_dmesg_lines())
        n += l.find(text) != std::string::npos;
    return n;
}

class WFlowAlt : public WFlow {
protected:
    u64 alt1 = 0, alt2 = 0;
    struct ndm_pbn pa1 {}, pa2 {};
    void pick_alts()
    {
        alt1 = wb_off(6);
        alt2 = wb_off(7);
        ASSERT_EQ(lbn2pbn(zn, (s64)alt1, &pa1), 0);
        ASSERT_EQ(lbn2pbn(zn, (s64)alt2, &pa2), 0);
    }
};

/* The alternates reach the card as one Alt-Set op per column and unit, each
 * with its completion, and the card keeps the rows; once the columns are
 * idle another set is refused with status 4 and a line per column. */
TEST_F(WFlowAlt, SetAlternatesPerColumnThenRefusedWhenIdle)
{
    start();
    ASSERT_TRUE(zn->cap_mask & ZONE_CAP_EWT);
    pick_alts();
    const u32 n = zn->ncols;
    const bool has1 = cd->hw_cap_mask & HW_CAP_ALT1, has2 = cd->hw_cap_mask & HW_CAP_ALT2;
    ASSERT_TRUE(has1);
    hw_exec_log_clear(card());

    ASSERT_EQ(set_alts(alt1, alt2), 0);

    std::vector<hw_exec_event> ops;
    for (const auto &e : hw_exec_log_of(card(), HW_EXEC_OP, hc))
        if ((e.w0 & 0x00FF0020F0000000ull) == 0x0098002010000000ull)
            ops.push_back(e);
    ASSERT_EQ(ops.size(), n * (has1 + has2));
    for (size_t i = 0; i < ops.size(); i++) {
        const u32 c = (u32)(i % n);
        const bool second = has1 && has2 && i >= n;
        const struct mdb_col &mc = md->cols[c];
        const u32 L = cd->params->ms_row_bits[mc.mslice];
        const u32 blk = second ? pa2.blk : pa1.blk;
        SCOPED_TRACE(testing::Message() << "op " << i);
        EXPECT_EQ((ops[i].w0 >> 32) & 0x7FF,
                  (u64)(mc.schan | 0x20 | mc.chan << 7 | (second || !has1 ? 0x4 : 0)));
        const u64 w1 = ((u64)(mc.schan & 3) << (L - 2)) | (blk & 0x80000000u) | (blk & ((1u << (L - 2)) - 1));
        EXPECT_EQ(ops[i].w1, w1);
        u64 row = 0;
        EXPECT_TRUE(hw_exec_alt_row(card(), col_of(c), second || !has1 ? 2 : 1, &row));
        EXPECT_EQ(row, w1);
    }
    std::set<u16> owners;
    for (const auto &e : ops)
        owners.insert((u16)((e.w0 & 0xFFF) >> 3));
    for (u16 mt : owners) {
        int k = 0;
        for (const auto &e : hw_exec_log_of(card(), HW_EXEC_RESP, hc))
            k += e.resp == (u16)(0x4000 | mt << 3);
        EXPECT_EQ(k, 1);
    }
    for (u32 c = 0; c < n; c++)
        EXPECT_EQ(md->dw_info[c].st, (u32)MSCB_DW_IDLE);

    plat_dmesg_clear();
    hw_exec_log_clear(card());
    EXPECT_EQ(set_alts(alt1, alt2), -EBUSY);
    EXPECT_EQ(lines_with("SetAlt req obtained in invalid state."), (int)n);
    for (const auto &e : hw_exec_log_of(card(), HW_EXEC_OP, hc))
        EXPECT_NE(e.w0 & 0x00FF0020F0000000ull, 0x0098002010000000ull) << "nothing issued";
}

} // namespace

namespace {

class WFlowEwt : public WFlowAlt {
protected:
    hw_exec_page page(u32 c, u32 half, u64 pg)
    {
        const struct mdb_col &mc = md->cols[c];
        const auto &ms = cd->params->meta_slices[mc.mslice];
        unsigned sl = half ? ms.second : ms.first;
        return {hc, sl, mc.chan, hw_exec_row(card(), hc, sl, mc.schan, pg)};
    }
    u32 ppb() { return hw_exec_pages_per_block(card(), hc, page(0, 0, 0).slice); }
    u32 blk_of(u64 off)
    {
        struct ndm_pbn pa;
        EXPECT_EQ(lbn2pbn(zn, (s64)off, &pa), 0);
        return pa.blk;
    }
    /* The first WB of DU 0 in an erase block past the one of WB 0, n blocks on. */
    u64 wb_of_block(u32 n)
    {
        const u32 home = blk_of(wb_off(0)) / ppb();
        for (u32 k = 0;; k++) {
            const u64 off = wb_off(k);
            const u32 b = blk_of(off);
            if (b % ppb() == 0 && b / ppb() >= home + n)
                return off;
        }
    }
    /* An Alt-Scan of alt1 with the columns of skip left out, into a buffer
     * first filled with 0xEE; the buffer. */
    std::vector<u8> alt_scan(u64 alt1, u64 alt2, u32 skip)
    {
        const u32 blen = zn->ncols * ALT_SCAN_BYTES_PER_COL;
        struct early_iorp rp = {NIO_OP_ALT_SCAN, 2, 2, 0, 0};
        struct nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zn, &rp, &io), 0);
        struct dmadesc bufs[2] = {};
        for (auto &b : bufs) {
            EXPECT_EQ(ndm_alloc_pci_map(zn, blen, &b), 0);
            memset(b.cpuaddr, 0xEE, blen);
        }
        const bool has1 = cd->hw_cap_mask & HW_CAP_ALT1, has2 = cd->hw_cap_mask & HW_CAP_ALT2;
        io->op = NIO_OP_ALT_SCAN;
        io->flags = NIO_FLAG_IOU_DMABUF;
        io->cnt = has1 + has2;
        const u64 locs[2] = {alt1, alt2};
        const u32 fl[2] = {IOU_FLAG_ALT1, IOU_FLAG_ALT2};
        for (u32 k = 0, ui = 0; k < 2; k++) {
            if (!(k ? has2 : has1))
                continue;
            struct iounit *u = &io->iou[ui];
            memset(u, 0, sizeof(*u));
            u->offset = locs[k];
            u->len = (s32)zn->wr_blk_sz;
            /* both planes' masks: a column is passed over only when both skip it */
            u->flags = fl[k] | IOU_FLAG_PCI_MAPPED | IOU_FLAG_SKIP_SLICE | IOU_FLAG_DOUBLE_PLANE;
            u->skip_slice_mask[0] = u->skip_slice_mask[1] = (u8)skip;
            u->iodesc = &io->iodesc[ui];
            u->dmadesc = &bufs[k];
            io->iodesc[ui].addr = bufs[k].dmaaddr;
            io->iodesc[ui].len = (s32)blen;
            ui++;
        }
        std::atomic<int> rc{1};
        std::thread t([&] { rc = ndm_submit_io(io, 0); });
        EXPECT_TRUE(wcomp::until([&] { return rc.load() != 1; }));
        t.join();
        EXPECT_EQ(rc.load(), 0);
        std::vector<u8> out((u8 *)bufs[0].cpuaddr, (u8 *)bufs[0].cpuaddr + blen);
        for (auto &b : bufs)
            ndm_free_pci_unmap(zn, blen, &b);
        ndm_put_early_io(io);
        return out;
    }
    /* Column c's 32 record bytes naming the home block of blk. */
    std::vector<u8> record_of(u32 c, u32 blk)
    {
        std::vector<u8> r;
        for (u32 h = 0; h < 2; h++) {
            const u32 L = hw_exec_lba_width(card(), hc, page(c, h, 0).slice);
            const u32 first = (blk - blk % ppb()) & ((1u << (L - 2)) - 1);
            for (u32 i = 0; i < 3; i++)
                for (u32 b = 0; b < 4; b++)
                    r.push_back((u8)(first >> (8 * b)));
            r.insert(r.end(), 4, 0xFF);
        }
        return r;
    }
};

/* The forced early termination of column c's EWT commit: an error entry
 * with Alt1_Used before the commit's completion, ALT1's block written in
 * order up to the page, and an Alt-Scan of ALT1 finds the home block in
 * c's slot while a skipped column's slot stays as it was. */
TEST_F(WFlowEwt, ForcedTerminationGoesToAlt1AndScans)
{
    start();
    const u32 n = zn->ncols;
    ASSERT_GE(n, 2u);
    const u32 c = 1, other = 0, s = n - 1;
    const u64 a1 = wb_of_block(2), a2 = wb_of_block(4);
    ASSERT_EQ(set_alts(a1, a2), 0);
    wio *w0 = delayed_write(0, 5, IOU_FLAG_NO_NONEWT);
    ASSERT_EQ(ndm_submit_io(&w0->z.nio, 0), 0);
    ASSERT_TRUE(all_done(w0, 3));

    hw_exec_force_ewt(card(), col_of(c));
    hw_exec_log_clear(card());

    wio *w1 = delayed_write(1, 9, IOU_FLAG_NO_NONEWT);
    ASSERT_EQ(ndm_submit_io(&w1->z.nio, 0), 0);
    ASSERT_TRUE(all_done(w1, 3));
    u16 tag = 0xFFFF;
    for (const auto &e : hw_exec_log_of(card(), HW_EXEC_OP, hc))
        if ((e.w0 & (kClass | 0x30000000ull)) == 0x00A8000010000000ull && (e.w0 & 7) == c)
            tag = (u16)(e.w0 & 0xFFF);
    ASSERT_NE(tag, 0xFFFF) << "column c's bare commit";
    const u16 mcm = (u16)(tag >> 3);
    u64 err_seq = 0, done_seq = 0;
    for (const auto &e : hw_exec_log_of(card(), HW_EXEC_ERR, hc))
        if ((e.err[0] & 0xFFF) == tag) {
            err_seq = e.seq;
            EXPECT_EQ(e.err[1], 0x04004000u);
            EXPECT_EQ(e.err[4], 0x04004000u);
        }
    for (const auto &e : hw_exec_log_of(card(), HW_EXEC_RESP, hc))
        if (e.resp == (u16)(0x4000 | mcm << 3))
            done_seq = e.seq;
    ASSERT_NE(err_seq, 0u) << "an error entry for the commit's column";
    EXPECT_LT(err_seq, done_seq);
    EXPECT_EQ(hw_exec_log_of(card(), HW_EXEC_ERR, hc).size(), 1u) << "only column c terminated";
    /* an alternate location used: no delayed-write state until recovery or a new Alt-Set */
    for (u32 i = 0; i < n; i++)
        EXPECT_EQ(md->dw_info[i].st, (u32)MSCB_DW_NOT_READY) << "column " << i;

    /* ALT1's block: the same pages written as a column that programmed at
     * home, those before the page copies of c's home pages. */
    const u32 ab = blk_of(a1), hb = blk_of(wb_off(0)), kb = blk_of(wb_off(1));
    ASSERT_EQ(hb / ppb(), kb / ppb()) << "both WBs in one erase block";
    for (u32 h = 0; h < 2; h++)
        for (u32 p = 0; p < ppb(); p++) {
            SCOPED_TRACE(testing::Message() << "slice " << h << " page " << p);
            std::vector<u8> alt, home, ref;
            hw_page_state sa, sh, sr;
            ASSERT_EQ(hw_exec_read_page(card(), page(c, h, ab + p), &alt, &sa), 0);
            ASSERT_EQ(hw_exec_read_page(card(), page(other, h, hb - hb % ppb() + p), &ref, &sr), 0);
            ASSERT_EQ(hw_exec_read_page(card(), page(c, h, hb - hb % ppb() + p), &home, &sh), 0);
            EXPECT_EQ(sa, sr);
            if (hb - hb % ppb() + p < kb) {
                EXPECT_EQ(alt, home);
            }
        }

    for (u32 i = 0; i < n; i++)
        md->dw_info[i].st = MSCB_DW_NOT_READY;
    hw_exec_log_clear(card());
    plat_dmesg_clear();
    auto buf = alt_scan(a1, a2, 3u << (2 * s));
    const auto want = record_of(c, kb);
    EXPECT_EQ(std::vector<u8>(buf.begin() + 256 * c, buf.begin() + 256 * c + 32), want);
    EXPECT_EQ(std::vector<u8>(buf.begin() + 256 * s, buf.begin() + 256 * (s + 1)), std::vector<u8>(256, 0xEE))
        << "a skipped column's slot is left alone";

    /* The last column sits on another channel: its transfer names it too. */
    hw_exec_log_clear(card());
    auto buf2 = alt_scan(a1, a2, 3u);
    EXPECT_EQ(std::vector<u8>(buf2.begin() + 256 * c, buf2.begin() + 256 * c + 32), want);
    EXPECT_EQ(std::vector<u8>(buf2.begin(), buf2.begin() + 256), std::vector<u8>(256, 0xEE));
    EXPECT_EQ(std::vector<u8>(buf2.begin() + 256 * s, buf2.begin() + 256 * s + 32), std::vector<u8>(32, 0xFF))
        << "an ordinary page's record area";
}

} // namespace

namespace {

/* Programs the card refuses, sent as the management interface's raw write
 * sends them (write order not enforced by the scheduler): a WB past unwritten
 * WBs of its erased erase block, or a WB already written. Each ends with the
 * failed program's error instead of waiting for good; the erase block then
 * takes WBs in order and they read back. */
enum class wform { nondw, dw, dw_ewt };
struct refused_case {
    const char *name;
    wform form;
    bool sync;      /* submitted with no end_io: ndm_submit_io waits */
    u32 written;    /* WBs 0 .. written - 1 written in order first */
    u32 target;     /* the refused WB */
};
void PrintTo(const refused_case &c, std::ostream *os) { *os << c.name; }

class WFlowRefused : public WFlow, public testing::WithParamInterface<refused_case> {
protected:
    wio *raw_write(wform f, u32 k, u8 seed)
    {
        const u32 ord = IOU_FLAG_NO_WR_ORDER_CHECK;
        if (f != wform::nondw)
            return delayed_write(k, seed, ord | (f == wform::dw_ewt ? IOU_FLAG_NO_NONEWT : 0));
        wio *io = make(NIO_OP_WRITE, wb_off(k), (u32)zn->wr_data_sz, ord);
        for (u32 i = 0; i < io->len; i++)
            io->buf[i] = (u8)(i * 11 + seed);
        return io;
    }
    /* io's status, -1000 when it did not end in time. */
    int run(wio *io, bool sync)
    {
        if (!sync) {
            EXPECT_EQ(ndm_submit_io(&io->z.nio, 0), 0);
            return wcomp::wait_end(&io->ended);
        }
        io->z.nio.end_io = nullptr;
        std::atomic<int> rc{1};
        std::thread t([&] { rc = ndm_submit_io(&io->z.nio, 0); });
        if (!wcomp::until([&] { return rc.load() != 1; })) {
            /* still blocked in the submit: the process cannot tidy up */
            t.detach();
            ADD_FAILURE() << "the synchronous submit never returned";
            std::_Exit(1);
        }
        t.join();
        /* as end_io would have: the teardown checks that it ended */
        io->ended = rc.load() + 1000;
        return rc.load();
    }
};

TEST_P(WFlowRefused, EndsWithProgramFailureThenInOrderWritesReadBack)
{
    const refused_case &tc = GetParam();
    start();
    idle_du();
    struct ndm_pbn p0, pt;
    ASSERT_EQ(lbn2pbn(zn, (s64)wb_off(0), &p0), 0);
    ASSERT_EQ(lbn2pbn(zn, (s64)wb_off(tc.target), &pt), 0);
    ASSERT_EQ(p0.blk >> zn->eb_shift, pt.blk >> zn->eb_shift) << "one erase block";
    ASSERT_EQ(sch_page_in_eb(zn, p0.blk), 0u);
    ASSERT_EQ(sch_page_in_eb(zn, pt.blk), tc.target) << "WB k is page k of it";
    std::vector<wio *> good;
    for (u32 k = 0; k < tc.written; k++) {
        good.push_back(raw_write(tc.form, k, (u8)(k + 1)));
        ASSERT_EQ(run(good.back(), tc.sync), 0) << "WB " << k;
    }
    hw_exec_log_clear(card());
    wio *bad = raw_write(tc.form, tc.target, 0x5C);
    EXPECT_EQ(run(bad, tc.sync), -ETIMEDOUT) << "a failed program's status";
    size_t fails = 0;
    for (const auto &e : hw_exec_log_of(card(), HW_EXEC_OP, hc))
        fails += e.failed;
    EXPECT_EQ(fails, (size_t)zn->ncols) << "every column's program refused by the card";
    for (u32 c = 0; c < zn->ncols; c++)
        EXPECT_EQ(md->dw_info[c].st, (u32)MSCB_DW_IDLE) << "column " << c;

    for (u32 k = tc.written; k <= tc.target; k++) {
        good.push_back(raw_write(tc.form, k, (u8)(k + 1)));
        ASSERT_EQ(run(good.back(), tc.sync), 0) << "WB " << k << " in order";
    }
    for (wio *w : good)
        ASSERT_NO_FATAL_FAILURE(expect_reads_back(w));
}

const refused_case refused_cases[] = {
    {"NonDwGapOne", wform::nondw, true, 0, 1},
    {"NonDwGapSeveral", wform::nondw, false, 1, 5},
    {"NonDwOverWritten", wform::nondw, true, 2, 1},
    {"DwGapOne", wform::dw, false, 1, 2},
    {"DwGapSeveral", wform::dw, true, 0, 4},
    {"DwOverWritten", wform::dw, false, 1, 0},
    {"EwtGapOne", wform::dw_ewt, true, 0, 1},
    {"EwtGapSeveral", wform::dw_ewt, false, 2, 6},
    {"EwtOverWritten", wform::dw_ewt, true, 2, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, WFlowRefused, testing::ValuesIn(refused_cases),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace

namespace {

/* A Non-DW-WR queued while the DU's delayed write is open waits for that
 * write's SRAM; the write's own DW-Commit, submitted without order after
 * it, goes ahead of it, whether it found the group idle or was appended
 * while another thread held the drain token. Both read back, the commit's
 * page programmed first. */
TEST_F(WFlow, OpenDelayedWriteCommitsAheadOfAWaitingWrite)
{
    start();
    ASSERT_TRUE(zn->cap_mask & ZONE_CAP_DOUBLE_PLANE) << "the model card's zone runs double-plane";
    idle_du();
    const u32 n = zn->ncols, d2 = (u32)zn->wr_data_sz2;
    const struct {
        u32 k;
        bool held;
    } cases[] = {{0, false}, {2, true}};
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.held ? "appended under a held drain token" : "submitted to the group");
        hw_exec_log_clear(card());
        wio *open = make(NIO_OP_DW, wb_off(cs.k), d2, IOU_FLAG_DW_START | IOU_FLAG_DW_WRITE | IOU_FLAG_DOUBLE_PLANE);
        for (u32 i = 0; i < open->len; i++)
            open->buf[i] = (u8)(i * 11 + cs.k);
        ASSERT_EQ(ndm_submit_io(&open->z.nio, 0), 0);
        ASSERT_TRUE(wcomp::until([&] {
            for (u32 c = 0; c < n; c++) {
                const struct dw_col_info &ci = md->dw_info[c];
                if (__atomic_load_n(&ci.st, __ATOMIC_ACQUIRE) != MSCB_DW_OPEN || !ci.wrissue ||
                    __atomic_load_n(&ci.wrsdone, __ATOMIC_ACQUIRE) != ci.wrissue)
                    return false;
            }
            return true;
        }, 20000)) << "the delayed write opens and takes its data";

        wio *nw = make(NIO_OP_WRITE, wb_off(cs.k + 1), d2, IOU_FLAG_DOUBLE_PLANE);
        for (u32 i = 0; i < nw->len; i++)
            nw->buf[i] = (u8)(i * 5 + 3 + cs.k);
        ASSERT_EQ(ndm_submit_io(&nw->z.nio, 0), 0);
        ASSERT_EQ(nw->z.msc_submitted, 1u);
        EXPECT_EQ(wcomp::wait_end(&nw->ended, 100), -1000) << "no SRAM while the delayed write holds it";
        EXPECT_FALSE(__atomic_load_n(&nw->rq[0].rflags, __ATOMIC_ACQUIRE) & 0xC) << "its front end waits";

        wio *cm = make(NIO_OP_DW, wb_off(cs.k), d2, IOU_FLAG_DW_COMMIT | IOU_FLAG_DOUBLE_PLANE);
        struct wrgrp *wg = du->sch->wg;
        if (cs.held) {
            ASSERT_TRUE(wrgrp_drain_trylock(wg));
        }
        const int rc = ndm_submit_io(&cm->z.nio, 0);
        if (cs.held)
            wrgrp_drain_unlock(wg);
        ASSERT_EQ(rc, 0);
        if (wcomp::wait_end(&cm->ended, 20000) == -1000) {
            /* Held behind the write, which waits for it: the queue never
             * drains, and the teardown would freeze the card for good. */
            ADD_FAILURE() << "the commit is held behind the waiting write";
            fflush(stdout);
            std::_Exit(1);
        }
        EXPECT_EQ(wcomp::wait_end(&cm->ended, 0), 0);
        ASSERT_EQ(wcomp::wait_end(&nw->ended, 20000), 0) << "the write goes once the commit freed the SRAM";
        ASSERT_EQ(wcomp::wait_end(&open->ended, 20000), 0);
        EXPECT_TRUE(wcomp::errors_none(card(), hc));

        /* Program ops in issue order: every commit op (0x00A8/0x00B8 ..1)
         * before the write's (..2). */
        u64 last_commit = 0, first_write = ~0ull;
        for (const auto &e : hw_exec_log_of(card(), HW_EXEC_OP, hc)) {
            if (!(e.w0 & kNand) || (e.w0 & kDmaWr))
                continue;
            const u64 cls = e.w0 & (kClass | 0x30000000ull);
            if (cls == 0x00A8000010000000ull || cls == 0x00B8000010000000ull)
                last_commit = std::max(last_commit, e.seq);
            else if ((e.w0 & 0x00FF000030000000ull) == 0x00A8000020000000ull)
                first_write = std::min(first_write, e.seq);
        }
        EXPECT_NE(last_commit, 0u);
        EXPECT_LT(last_commit, first_write);
        for (const wio *w : {open, nw}) {
            const u32 half = w->len / 2;
            auto p0 = read_back(w->iou.offset, half);
            auto p1 = read_back(w->iou.offset + zn->er_blk_sz, half);
            ASSERT_TRUE(std::equal(p0.begin(), p0.end(), w->buf)) << "plane 0 at " << w->iou.offset;
            ASSERT_TRUE(std::equal(p1.begin(), p1.end(), w->buf + half)) << "plane 1 at " << w->iou.offset;
        }
    }
}

} // namespace

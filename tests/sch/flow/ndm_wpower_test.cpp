/* Writes on a card brought up by the per-card initialisation with an FTL
 * stand-in, through ndm_submit_io and the card's own completion: a
 * double-plane delayed write that leaves one plane of a column out, a power
 * cut with a delayed write open and the restart over the same card folder,
 * and the recovery reads of a delayed write whose commit went to ALT1. */
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ndm_fixture.h"
#include "ndm_wflow_fixture.h"
#include "kplat/host.h"
#include "frame/hw_card.h"
#include "gen2/hw_exec.h"
#include "gen2/hw_rings.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_alt.h"
#include "ndm/ndm_init.h"
#include "ndm/ndm_lifecycle.h"
#include "sch/mgmt/ndm_mgmt.h"
#include "ndm/ndm_proc.h"
#include "ndm/pci_map.h"
#include "sch/issue/sch_entry.h"
#include "sch/issue/sch_read.h"
#include "ndm/sch_issue.h"
#include "ndm/sch_svc.h"
#include "ndm/ndm_registry.h"
#include "ndm/sch_dev_state.h"
#include "ndm/submit.h"
#include "sch/card/zone_state.h"

namespace {

constexpr u32 kDw = IOU_FLAG_DW_START | IOU_FLAG_DW_WRITE | IOU_FLAG_DW_COMMIT;

class WPower : public WCardTest {
protected:
    void SetUp() override
    {
        WCardTest::SetUp();
        dma_mode = 1;
    }
    void TearDown() override
    {
        down();
        ndm_registry_reset();
        dma_mode = saved_dma;
        NdmTest::TearDown();
    }
    /* Every request submitted ended; the driver shut down. */
    void down()
    {
        if (cd) {
            if (card() && hw_card_powered(card())) {
                EXPECT_TRUE(hw_rings_wait_idle(card(), 10000));
                for (auto &io : ios)
                    if (io->z.msc_submitted) {
                        EXPECT_NE(wcomp::wait_end(&io->ended), -1000) << "every request submitted ends";
                    }
            }
            EXPECT_EQ(ndm_shutdown(st->gw_id), 0);
            cd = nullptr;
        }
        ndm_unregister_init_callback(ftl_zone_init);
        ndm_unregister_init_comp_callback(ftl_init_comp);
        ios.clear();
    }

    /* Bytes (i * 13 + seed) where the request writes. */
    wio *make(u32 op, u64 off, u32 len, u32 iou_flags = 0, u8 seed = 0)
    {
        wio *io = WCardTest::make(op, off, len, iou_flags);
        if (op != NIO_OP_READ)
            for (u32 i = 0; i < len; i++)
                io->buf[i] = (u8)(i * 13 + seed);
        return io;
    }
    int run(wio *io)
    {
        EXPECT_EQ(ndm_submit_io(&io->z.nio, 0), 0);
        return wcomp::wait_end(&io->ended);
    }
    /* Zone offset of write block k of DU 0 in erase block eb of the DU. */
    u64 wb_off(u32 k, u32 eb = 0)
    {
        struct ndm_pbn pa;
        for (u64 off = 0;; off += zn->wr_blk_sz) {
            EXPECT_EQ(lbn2pbn(zn, (s64)off, &pa), 0);
            if (pa.du == 0 && (pa.blk >> zn->eb_shift) == eb && k-- == 0)
                return off;
        }
    }
    /* Column c's page of slice half h at block blk of the zone. */
    hw_exec_page page(u32 c, u32 h, u32 blk)
    {
        const struct mdb_col &mc = md->cols[c];
        const auto &m = cd->params->meta_slices[mc.mslice];
        const unsigned sl = h ? m.second : m.first;
        return {hc, sl, mc.chan, hw_exec_row(card(), hc, sl, mc.schan, zn->blk_base[1] + blk)};
    }
    u32 blk_of(u64 off)
    {
        struct ndm_pbn pa;
        EXPECT_EQ(lbn2pbn(zn, (s64)off, &pa), 0);
        return pa.blk;
    }
};

/* A power cut with a delayed write open (DW-Start and DW-Write done, no
 * commit), EWT or not, beside writes already acknowledged; then the card
 * powered again and the driver brought up over the same folder without a
 * format, with a fresh FTL stand-in. Acknowledged data reads back, no card
 * is frozen, and the scan of ALT1 finds the open EWT write with the
 * offset of its home erase block (the card terminated it there on its own
 * energy); an open non-EWT write leaves ALT1 erased. An EWT write started
 * behind a backlog of the DU's DW-Starts, which would otherwise run
 * without a DW-Start on the card, is open there all the same. Sub-block
 * reads after the scan say per lane what they read. */
struct cut_case {
    const char *name;
    bool ewt, backlog;
};

void PrintTo(const cut_case &c, std::ostream *os) { *os << c.name; }

class WPowerCut : public WPower, public testing::WithParamInterface<cut_case> {};

TEST_P(WPowerCut, AcknowledgedDataSurvivesAndTheOpenEwtWriteIsAtAlt1)
{
    const bool ewt = GetParam().ewt;
    start();
    const u64 a1 = wb_off(0, 4), a2 = wb_off(0, 6);
    ASSERT_EQ(set_alts(a1, a2), 0);
    wio *nd = make(NIO_OP_WRITE, wb_off(0), (u32)zn->wr_data_sz, 0, 7);
    ASSERT_EQ(run(nd), 0);
    /* the open write on the second page of an erase block the acknowledged
     * delayed write began */
    wio *dw = make(NIO_OP_DW, wb_off(0, 1), (u32)zn->wr_data_sz, kDw | IOU_FLAG_NO_NONEWT, 9);
    ASSERT_EQ(run(dw), 0);
    const u64 home = wb_off(1, 1), home_eb = wb_off(0, 1);
    /* another full-width DW-Start of the DU already prepared */
    if (GetParam().backlog)
        md->fw_dwst_prepared.fetch_add(1);
    /* The start alone, then its data as a write of their own: a write
     * acknowledged while its delayed write is open. */
    wio *begin = make(NIO_OP_DW, home, (u32)zn->wr_data_sz, IOU_FLAG_DW_START | (ewt ? IOU_FLAG_NO_NONEWT : 0), 11);
    ASSERT_EQ(ndm_submit_io(&begin->z.nio, 0), 0);
    wio *open = make(NIO_OP_DW, home, (u32)zn->wr_data_sz, IOU_FLAG_DW_WRITE, 11);
    ASSERT_EQ(run(open), 0) << "the data written";
    EXPECT_EQ(md->dw_tbl[0].non_ewt, ewt ? 0u : 1u);
    for (u32 c = 0; c < zn->ncols; c++)
        EXPECT_TRUE(hw_exec_open_dw(card(), col_of(c), nullptr)) << "column " << c << " open on the card";
    ASSERT_EQ(wcomp::wait_end(&begin->ended), 0) << "the start done";
    const std::vector<u8> want_nd(nd->buf, nd->buf + nd->len), want_dw(dw->buf, dw->buf + dw->len),
        want_open(open->buf, open->buf + zn->rd_blk_sz);
    const u64 off_nd = nd->iou.offset, off_dw = dw->iou.offset;

    /* The driver goes first (its shutdown writes the card's NOR, which a
     * dead card never answers), the delayed write still open on the card;
     * then the power goes. */
    down();
    hw_card_set_power(card(), false);
    ASSERT_EQ(reload(), 0);
    start(false);
    EXPECT_FALSE(cd->frozen);
    auto got = read_back(off_nd, (u32)want_nd.size());
    EXPECT_EQ(got, want_nd) << "the acknowledged Non-DW-WR";
    got = read_back(off_dw, (u32)want_dw.size());
    EXPECT_EQ(got, want_dw) << "the acknowledged delayed write";

    if (!ewt) {
        /* nothing was terminated: ALT1's block is still erased */
        const u32 ab = blk_of(a1);
        for (u32 c = 0; c < zn->ncols; c++)
            for (u32 h = 0; h < 2; h++) {
                std::vector<u8> pg;
                hw_page_state ps;
                ASSERT_EQ(hw_exec_read_page(card(), page(c, h, ab), &pg, &ps), 0);
                EXPECT_EQ(ps, HW_PAGE_ERASED) << "column " << c << " half " << h;
            }
        return;
    }
    for (u32 c = 0; c < zn->ncols; c++)
        md->dw_info[c].st = MSCB_DW_NOT_READY;
    u64 offs[ALT_SCAN_MAX_OFFSETS];
    memset(offs, 0x5A, sizeof(offs));
    u32 count = 0;
    u8 status = 0;
    std::atomic<int> rc{1};
    /* The write is homed on plane 1 (an odd erase block): the card put it at
     * plane 1's ALT1, the erase block after ALT1's, where the FTL scans for
     * that plane. */
    const u64 plane1 = wb_off(0, 5) - wb_off(0, 4);
    std::thread t([&] {
        rc = ndm_scan_alternate_write_locations(zn, (s64)(a1 + plane1), (s64)(a2 + plane1), 0, offs, &count, &status);
    });
    const bool ended = wcomp::until([&] { return rc.load() != 1; });
    t.join();
    ASSERT_TRUE(ended);
    ASSERT_EQ(rc.load(), 0);
    ASSERT_EQ(count, 1u) << "the open EWT write, at plane 1's ALT1";
    EXPECT_EQ(offs[0], home_eb) << "the home erase block of the write at " << home;

    /* Sub-block reads after that scan, as the mount's merge uses them: a
     * lane the read really read (the query's mask) carries its own status
     * byte, whether the alternate holds it or is erased there; an erase
     * block the scan did not find reads no lane at all, and its unit's
     * good status and zero lane bytes say nothing. */
    const u32 lanes = 2 * zn->ncols, all = (1u << lanes) - 1, rb = (u32)zn->rd_blk_sz;
    struct subbi_case {
        const char *what;
        u64 off;
        u32 real;
        u32 lane_st;
        int end;
        bool data;                          /* the open write's bytes */
    } subbi_cases[] = {
        {"the terminated row, at ALT1", home, all, 0, 0, true},
        {"a row past the terminated page: ALT1 erased there", wb_off(4, 1), all, 3, -ENODATA, false},
        {"an erase block the scan did not find", wb_off(1, 2), 0, 0, 0, false},
    };
    for (const subbi_case &k : subbi_cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(ndm_sub_bi_read_lanes(zn, (s64)k.off), k.real);
        wio *r = make(NIO_OP_SUB_BI_READ, k.off, rb);
        ASSERT_EQ(ndm_submit_io(&r->z.nio, 0), 0);
        EXPECT_EQ(wcomp::wait_end(&r->ended), k.end);
        for (u32 l = 0; l < lanes; l++)
            if (k.real >> l & 1) {
                EXPECT_EQ((r->iou.p0_det_status >> (8 * l)) & 0xF, k.lane_st) << "lane " << l;
            }
        EXPECT_EQ(r->iou.p0_status & 0xF, k.lane_st);
        if (k.data) {
            EXPECT_EQ(0, memcmp(r->buf, want_open.data(), rb));
        }
    }
    EXPECT_FALSE(cd->frozen);
}

const cut_case cut_cases[] = {
    {"ewt", true, false},
    {"non_ewt", false, false},
    {"ewt_behind_a_backlog", true, true},
};

INSTANTIATE_TEST_SUITE_P(Opens, WPowerCut, testing::ValuesIn(cut_cases),
                         [](const testing::TestParamInfo<cut_case> &i) { return std::string(i.param.name); });

/* An EWT delayed write whose commit on column c went to ALT1: the commit
 * ends with status 0, and the recovery reads bring c's bytes back from the
 * write SRAM into the DU's recovery buffer, laid out as the caller's buffer
 * (WB after WB, column after column). */
TEST_F(WPower, RecoveryReadsBringAnAlternateCommitsDataBack)
{
    start();
    const u32 c = 1, n = zn->ncols;
    ASSERT_GE(n, 2u);
    ASSERT_EQ(set_alts(wb_off(0, 4), wb_off(0, 6)), 0);
    ASSERT_NE(md->rdb_buf, nullptr);
    memset(md->rdb_buf, 0xEE, md->rdb_len);
    hw_exec_force_ewt(card(), col_of(c));
    wio *w = make(NIO_OP_DW, wb_off(0), (u32)zn->wr_data_sz, kDw | IOU_FLAG_NO_NONEWT, 5);
    ASSERT_EQ(run(w), 0) << "an alternate location is no error for the caller";
    const u32 bpc = rd_col_bytes(zn);
    const u64 wb = zn->rd_blk_sz;
    ASSERT_EQ(wb, (u64)bpc * n);
    ASSERT_LE(w->len, md->rdb_len);
    const u8 *rb = static_cast<const u8 *>(md->rdb_buf);
    auto back = [&] {
        for (u64 k = 0; k * wb < w->len; k++)
            for (u32 i = 0; i < bpc; i++) /* the card may still be writing it */
                if (__atomic_load_n(rb + k * wb + c * bpc + i, __ATOMIC_RELAXED) != w->buf[k * wb + c * bpc + i])
                    return false;
        return true;
    };
    EXPECT_TRUE(wcomp::until(back, 5000)) << "column " << c << "'s bytes in the recovery buffer";
    EXPECT_FALSE(cd->frozen);
}

} // namespace

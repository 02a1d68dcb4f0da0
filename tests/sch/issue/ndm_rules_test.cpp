/* Shared scheduler rules and queries: skip statuses and bad-block reasons,
 * degraded-mode validity, pools, plane statuses, the write SRAM and
 * delayed-write setters, last-write geometry, word-line stability, write
 * order, ignored errors, DU load and the DMA calibration. */
#include "ndm_issue_fixture.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "port/src/io/misc_intr.h"
#include "port/src/module/port_api.h"
#include "ndm/ndm_lifecycle.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_rules.h"
#include "ndm/sch_tables.h"

namespace {

/* ---- Pure rules ---- */

TEST(Rules, StatusesByOpKind)
{
    /* op: missing-slice status, bad-block status (-1 freezes) */
    const int want[SCH_NUM_OP_KINDS][2] = {
        {6, 6}, {0, -1}, {0, -1}, {0, -1}, {9, -1}, {0, 0}, {0, -1}, {0, 6}, {6, 6}, {0, -1},
    };
    // The requests are zeroed apart from op, so the op alone picks the status. Rows with -1 are
    // not called for the bad-block status, because that call would freeze;
    // SkipBbStatusForAWriteFreezes takes one of them, op 4, on a card.
    for (u32 op = 0; op < SCH_NUM_OP_KINDS; op++) {
        struct msc_req rq = {};
        rq.op = op;
        EXPECT_EQ(get_skip_missing_schan_status(&rq), want[op][0]) << op;
        if (want[op][1] >= 0) {
            EXPECT_EQ(get_skip_bb_status(&rq), want[op][1]) << op;
        }
    }
    // An op number past the ten rows filled in above gets 0 and does not freeze.
    struct msc_req rq = {};
    rq.op = 12;
    EXPECT_EQ(get_skip_missing_schan_status(&rq), 0);

    // The reason depends on op and status together: status 9 gives reason 9 for a delayed-write
    // commit, but 15 for a read or a delayed-write start.
    struct { u32 op; u8 st, reason; } const bb[] = {
        {MSC_OP_ERASE, 0, 15}, {MSC_OP_ERASE, 3, 10}, {MSC_OP_READ, 9, 15}, {MSC_OP_READ, 1, 12},
        {MSC_OP_SUB_BI_READ, 6, 3}, {MSC_OP_READ, 5, 0}, {MSC_OP_READ, 13, 0}, {MSC_OP_DW_COMMIT, 9, 9},
        {MSC_OP_NONDW_WR, 12, 9}, {MSC_OP_NONDW_WR, 13, 15}, {MSC_OP_DW_START, 9, 15}, {MSC_OP_DW_RECOV_READ, 6, 15},
    };
    for (const auto &c : bb)
        EXPECT_EQ(get_bb_reason(c.op, c.st), c.reason) << c.op << "/" << (int)c.st;
    // Write errors are the closed range 9 to 12; going through all 16 values also covers the
    // neighbours 8 and 13.
    for (u8 s = 0; s < 16; s++)
        EXPECT_EQ(is_flash_wr_err(s), s >= 9 && s <= 12) << (int)s;

    struct err_queue_info ei = {};
    EXPECT_FALSE(is_wow_combined_status(&ei));
    ei.status[1] = 0x8000;
    EXPECT_TRUE(is_wow_combined_status(&ei));
    // Bit 14 alone must not count, so the result below can only come from bit 15 of word 0.
    ei.status[1] = 0x4000;
    ei.status[0] = 0x8000;
    EXPECT_TRUE(is_wow_combined_status(&ei));
}

TEST(Rules, DegradedModeOps)
{
    // Columns are op, column count, the skip masks of entries 0 and 1, and the verdict. A mask
    // counts only inside the request: a delayed-write start of one column passes with m1 set.
    // Reads, erases and the commit pass even with a skipped plane, while the non-delayed write
    // with m1 = 2 is refused.
    struct { u32 op; u8 ncols; u8 m0, m1; int want; } const cases[] = {
        {MSC_OP_READ, 2, 1, 0, 0},     {MSC_OP_ERASE, 2, 2, 0, 0},     {MSC_OP_ALT_SET, 1, 1, 0, 0},
        {MSC_OP_ALT_SCAN, 1, 2, 0, 0}, {MSC_OP_SUB_BI_READ, 1, 1, 0, 0}, {MSC_OP_NONDW_WR, 2, 0, 2, 1},
        {MSC_OP_DW_COMMIT, 2, 3, 0, 0}, {MSC_OP_DW_START, 1, 1, 0, 1},  {MSC_OP_DW_START, 0, 1, 1, 0},
    };
    for (const auto &c : cases) {
        struct msc_req rq = {};
        rq.op = c.op;
        rq.ncols = c.ncols;
        // cols[i] equals i here, so these cases do not tell whether skip_mask goes by position or
        // by column number.
        rq.cols[0] = 0;
        rq.cols[1] = 1;
        rq.skip_mask[0] = c.m0;
        rq.skip_mask[1] = c.m1;
        EXPECT_EQ(is_inval_degraded_mode_op(&rq), c.want) << c.op << " " << (int)c.ncols;
    }
}

TEST(Rules, PoolsAndPageSizes)
{
    // Pool i takes lengths up to 1024 << i, rounding up: 1024 still fits pool 0, 1025 moves to
    // pool 1 and 4097 to pool 3.
    struct { u32 len; u32 pool; } const pools[] = {{1, 0}, {1024, 0}, {1025, 1}, {2048, 1}, {4096, 2}, {4097, 3}};
    for (const auto &c : pools)
        EXPECT_EQ(sch_dmawr_pool_idx(c.len), c.pool) << c.len;

    /* A dependent unit's write counts its pair, unless aggregated. */
    auto ic = std::make_unique<mscb_sch>();
    struct dma_wrbuf bufs[3] = {};
    ic->wrbufs = bufs;
    ic->nwrbufs = 3;
    struct iounit iu = {};
    iu.flags = IOU_FLAG_DEPENDENT;
    struct msc_req pair = {}, rq = {};
    pair.len = 2048;
    rq.len = 2048;
    rq.iou = &iu;
    rq.paired = &pair;
    // The pair is added in: 2048 + 2048 = 4096, which is pool 2.
    EXPECT_EQ(get_dmawr_pool(ic.get(), &rq), &bufs[2]);
    // With this flag the request counts only its own 2048 bytes, hence pool 1, although the unit
    // is still marked dependent.
    rq.rflags = 0x20000;
    EXPECT_EQ(get_dmawr_pool(ic.get(), &rq), &bufs[1]);
    // 8192 maps to index 3, one past the three pools present, so the answer is null and not a
    // pointer beyond the array.
    rq.len = 8192;
    EXPECT_EQ(get_dmawr_pool(ic.get(), &rq), nullptr);

    struct ndm_dev dev = {};
    struct mscb_sch_state ms = {};
    ms.dev = &dev;
    // The write size is first shifted by the device's unit: 2 << 9 = 1024 gives one pool. 16384 is
    // 1024 << 4, so pools 0 to 4 make five; 24576 lies below the next doubling and adds none, and
    // 512 does not fill even the first.
    struct { u64 wr; u32 shift, pools; } const wr[] = {{1024, 0, 1}, {16384, 0, 5}, {24576, 0, 5}, {2, 9, 1}, {512, 0, 0}};
    for (const auto &c : wr) {
        ms.wr_size = c.wr;
        dev.size_unit_shift = c.shift;
        EXPECT_EQ(get_num_wrbuf_pools(&ms), c.pools) << c.wr << " << " << c.shift;
    }

    auto zone = std::make_unique<ndm_zone>();
    // The limit is inclusive: a read page of exactly 1024 still overlaps, 1025 does not.
    zone->rd_page_sz = 1024;
    EXPECT_EQ(need_fe_be_overlap_for_rd(zone.get()), 1);
    zone->rd_page_sz = 1025;
    EXPECT_EQ(need_fe_be_overlap_for_rd(zone.get()), 0);
}

TEST(Rules, StatusInPlane)
{
    // modes holds two bits per column, at bit 2 * col. pmask numbers only the planes that the
    // column uses: with modes 0x2 plane 1 is the sole plane, so its status sits in bit 0 and pmask
    // 1 returns 7; with 0x3 the same plane is bit 1 and needs pmask 2. A plane the column does not
    // use reports 0.
    struct { u32 nplanes; u16 modes; u32 col; int plane; u8 status, pmask, want; } const cases[] = {
        {2, 0x1, 0, 0, 0, 1, 0},        /* no status */
        {1, 0x0, 0, 1, 7, 0, 7},        /* single plane: as it is */
        {2, 0x1, 0, 0, 7, 1, 7},
        {2, 0x3, 0, 0, 7, 1, 7},
        {2, 0x3, 0, 0, 7, 2, 0},
        {2, 0x2, 0, 0, 7, 1, 0},
        {2, 0x2, 0, 1, 7, 1, 7},
        {2, 0x2, 0, 1, 7, 2, 0},
        {2, 0x3, 0, 1, 7, 2, 7},
        {2, 0x3, 0, 1, 7, 1, 0},
        {2, 0xC, 1, 1, 7, 2, 7},        /* column 1: bits 2 and 3 */
        {2, 0xC, 0, 1, 7, 2, 0},
    };
    for (const auto &c : cases) {
        struct msc_req rq = {};
        rq.nplanes = c.nplanes;
        rq.plane_modes = c.modes;
        EXPECT_EQ(get_status_in_plane(&rq, c.col, c.plane, c.status, c.pmask), c.want)
            << c.nplanes << " 0x" << std::hex << c.modes << " col " << c.col << " plane " << c.plane << " mask " << (int)c.pmask;
    }
}

/* ---- On a card ---- */

class RulesCard : public NdmIssueTest {
protected:
    void ready() override
    {
        // The tests below address columns 0 and 1 directly.
        ASSERT_GE(z->ncols, 2u);
        // Log2 of the blocks per page, exact only for a power of two: wr_mult 4 gives 2. The guard
        // also keeps 0 away from __builtin_ctz, whose result is undefined there.
        pshift = z->wr_mult > 1 ? (u32)__builtin_ctz(z->wr_mult) : 0;
    }

    // Builds a request on this card's DU with a one-unit zio. The request and its zio point to the
    // same iounit, so flags set through rq->iou are also seen by code that is handed only rq->zio,
    // as check_ign_err is. blk is stored as given, with no zone base taken off.
    struct msc_req *make_rq(u32 op, u32 blk, u32 ncols)
    {
        struct zio *zz = own_zio();
        zz->nio.iou = own_iou();
        zz->nio.cnt = 1;
        struct msc_req *rq = own_rq();
        rq->op = op;
        rq->mscb = ms;
        rq->du = du;
        rq->zone = z;
        rq->zio = zz;
        rq->iou = zz->nio.iou;
        rq->pa.blk = blk;
        rq->ncols = (u8)ncols;
        for (u32 c = 0; c < ncols; c++)
            rq->cols[c] = (u8)c;
        return rq;
    }
    /* The block of page q of erase block e. */
    u32 blk_of(u32 e, u32 q) const { return (e << z->eb_shift) | (q << pshift); }

    // Set in ready() and used by blk_of; a page number must stay below 1 << (eb_shift - pshift),
    // or its bits run into the erase block number.
    u32 pshift = 0;
};

TEST_F(RulesCard, PageOfABlockAndColumnOfAnOffset)
{
    const u32 ppeb = 1u << (z->eb_shift - pshift);
    EXPECT_EQ(get_wb_in_eb(make_rq(MSC_OP_READ, blk_of(3, 5), 1)), 5u);
    // The last block of erase block 3 still belongs to page ppeb - 1; the very next block, checked
    // below, is page 0 of erase block 4.
    EXPECT_EQ(get_wb_in_eb(make_rq(MSC_OP_READ, blk_of(3, ppeb - 1) + (1u << pshift) - 1, 1)), ppeb - 1);
    EXPECT_EQ(get_wb_in_eb(make_rq(MSC_OP_READ, blk_of(4, 0), 1)), 0u);

    const u64 col = z->col_bytes;
    EXPECT_EQ(get_col_from_last_wr_offset(z, 0), 0u);
    EXPECT_EQ(get_col_from_last_wr_offset(z, col + 5), 1u);
    // The last data byte of the eighth write block: whole write blocks drop out, and only the
    // offset inside the last one picks the column.
    EXPECT_EQ(get_col_from_last_wr_offset(z, 7 * z->wr_blk_sz + z->wr_data_sz - 1), (u32)((z->wr_data_sz - 1) / col));
    // The freeze case needs an offset past the data but still inside the write block, which exists
    // only if the data is smaller than the block.
    ASSERT_LT(z->wr_data_sz, z->wr_blk_sz);
    plat_dmesg_clear();
    struct ndm_zone *zz = z;
    const u64 ecc = 2 * z->wr_blk_sz + z->wr_data_sz;
    // The call freezes the card and is not relied on to return, so it runs detached, with its
    // arguments captured by value.
    std::thread([zz, ecc] { get_col_from_last_wr_offset(zz, ecc); }).detach();
    ASSERT_TRUE(plat_dmesg_wait("frozen state", 5000));
    // The wait above covers only the freeze line; the pause gives the thread time to log the
    // message counted next.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(log_count("Last write offset " + std::to_string(ecc) + " unexpected on device 0, Zone " + z->name), 0);
    dev->frozen = 0;
}

TEST_F(RulesCard, SkipBbStatusForAWriteFreezes)
{
    struct msc_req *rq = make_rq(MSC_OP_NONDW_WR, 0, 1);
    plat_dmesg_clear();
    std::thread([rq] { get_skip_bb_status(rq); }).detach();
    ASSERT_TRUE(plat_dmesg_wait("frozen state", 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(log_count(std::string("SKIP_BB status requested for invalid opcode 4 on device 0, Zone ") + z->name), 0);
    dev->frozen = 0;
}

TEST_F(RulesCard, SettersWalkTheColumns)
{
    struct msc_req *rq = make_rq(MSC_OP_DW_COMMIT, 0, 2);
    // Different slots per column show that each column's own entry is used: column 0 covers its
    // base + 1 and + 2, column 1 its base + 0 and + 1.
    rq->sram_slot[0] = 1;
    rq->sram_slot[1] = 0;
    set_busy_wr_sram_state_on_all_cols(rq, 2);
    for (u32 c = 0; c < 2; c++) {
        const struct ndm_col_map *cm = &du->cols[c];
        for (u32 j = 0; j < 2; j++) {
            const u32 slot = du->wr_sram_blk[c] + rq->sram_slot[c] + j;
            ASSERT_LT(slot, (u32)NDM_WR_SRAM_BLKS);
            const auto &b = dev->wr_sram_tbl[cm->mslice][cm->chan][slot];
            EXPECT_EQ(b.state, 1u);
            EXPECT_EQ(b.owner, du->du_no);
            EXPECT_EQ(b.op_kind, (u32)MSC_OP_DW_COMMIT);
        }
    }
    // Going idle clears the state but leaves the owner in place, so an owner alone does not mean
    // that a slot is busy.
    set_idle_wr_sram_state_on_all_cols(rq, 2, 0);
    const auto &b = dev->wr_sram_tbl[du->cols[0].mslice][du->cols[0].chan][du->wr_sram_blk[0] + 1];
    EXPECT_EQ(b.state, 0u);
    EXPECT_EQ(b.owner, du->du_no);

    struct msc_req *one = make_rq(MSC_OP_DW_COMMIT, 0, 1);
    // Entry 0 of the request names column 1. The state must follow cols[] and not the position, so
    // the 9 planted on column 0 has to survive.
    one->cols[0] = 1;
    du->sch->dw_info[0].st = 9;
    set_mscb_dw_state_on_all_cols(one, 4);
    EXPECT_EQ(du->sch->dw_info[1].st, 4u);
    EXPECT_EQ(du->sch->dw_info[0].st, 9u);
}

TEST_F(RulesCard, StabilityOfPagesAndBlocks)
{
    const u32 e = 2;
    // Sets the last page that column c wrote in block e, with -1 for never written. The stability
    // checks below judge by this value.
    auto lwb = [&](u32 c, s32 v) { ic->cols[c].eb_last_wr[e] = v; };
    // The page distance needed is not fixed: page 0 and page 6 both become stable at last write
    // 11, page 5 at 15 and page 508 at 511. A last write of 5 for page 0, or -1, is not reported
    // either.
    struct { u32 page; s32 lwb; bool unstable; } const cases[] = {
        {0, 5, false}, {0, 10, true}, {0, 11, false}, {2, 6, false}, {3, 6, false},
        {6, 10, true}, {6, 11, false}, {5, 14, true}, {5, 15, false}, {508, 510, true}, {508, 511, false}, {1, -1, false},
    };
    const u32 ppeb = 1u << (z->eb_shift - pshift);
    ASSERT_NE(z->ctrl, nullptr);
    const s32 saved_sev = z->ctrl->severity;
    z->ctrl->severity = 7;          /* the line is an Info one */
    for (const auto &c : cases) {
        // Smaller erase blocks lack the high pages, and blk_of would then land in a later erase
        // block.
        if (c.page >= ppeb)
            continue;
        SCOPED_TRACE(testing::Message() << "page " << c.page << " lwb " << c.lwb);
        lwb(0, c.lwb);
        plat_dmesg_clear();
        validate_rd_on_stable_page(make_rq(MSC_OP_READ, blk_of(e, c.page), 1), ic, 0);
        EXPECT_EQ(log_count("CRITICAL: Read directed on unstable page."), c.unstable ? 1 : 0);
    }
    /* A read that asks for written pages only is never checked. */
    lwb(0, 10);
    plat_dmesg_clear();
    struct msc_req *chk = make_rq(MSC_OP_READ, blk_of(e, 0), 1);
    chk->zio->nio.flags = NIO_FLAG_CHECK_WRITTEN;
    validate_rd_on_stable_page(chk, ic, 0);
    EXPECT_EQ(log_count("CRITICAL: Read directed on unstable page."), 0);
    z->ctrl->severity = saved_sev;

    /* Columns that never wrote the block: ignored by one, counted by the other. */
    lwb(0, -1);
    lwb(1, 20);
    struct msc_req *er = make_rq(MSC_OP_ERASE, blk_of(e, 0), 2);
    EXPECT_FALSE(has_last_written_wb_and_unstable(ic, z, e));
    EXPECT_TRUE(is_eb_unstable_for_erase(ic, er, e));
    // Mask 3 skips both planes of column 0, the one that never wrote. Column 1 remains, and its
    // last write at 20 is far enough on.
    er->skip_mask[0] = 3;
    EXPECT_FALSE(is_eb_unstable_for_erase(ic, er, e));
    // At 10 column 1 is unstable by itself, so both checks agree, whether column 0 is ignored as
    // unwritten or skipped.
    lwb(1, 10);
    EXPECT_TRUE(has_last_written_wb_and_unstable(ic, z, e));
    EXPECT_TRUE(is_eb_unstable_for_erase(ic, er, e));
    lwb(0, -1);
    lwb(1, -1);
}

TEST_F(RulesCard, WriteOrderPerColumn)
{
    const u32 e = 3;
    // The rows depend on their order, since each page is judged against the one recorded just
    // before, even if that one failed. Page 0 after 2 fails but is recorded, so page 1 passes;
    // page 3 after 1 fails, yet page 4 then passes.
    struct { u32 page; int rc; s32 after; } const seq[] = {
        {1, -EINVAL, 1},    /* the first page of a block must be 0 */
        {2, 0, 2},
        {0, -EINVAL, 0},
        {1, 0, 1},
        {3, -EINVAL, 3},    /* a gap fails, and is still recorded */
        {4, 0, 4},
    };
    ic->cols[1].eb_last_wr[e] = -1;
    struct msc_req *rq = make_rq(MSC_OP_DW_COMMIT, 0, 2);
    for (const auto &s : seq) {
        EXPECT_EQ(validate_update_wr_order_on_col(ic, rq, blk_of(e, s.page), 1, 1), s.rc) << s.page;
        EXPECT_EQ(ic->cols[1].eb_last_wr[e], s.after) << s.page;
    }
    EXPECT_EQ(log_count("Out of order write received."), 3);
    /* A unit that opts out is only recorded. */
    rq->iou->flags = IOU_FLAG_NO_WR_ORDER_CHECK;
    // Page 9 after page 4 would be a gap; with the flag it returns 0 and still moves the record.
    EXPECT_EQ(validate_update_wr_order_on_col(ic, rq, blk_of(e, 9), 1, 1), 0);
    EXPECT_EQ(ic->cols[1].eb_last_wr[e], 9);
    ic->cols[1].eb_last_wr[e] = -1;

    /* The whole request in order: no freeze. */
    rq->iou->flags = 0;
    // pa.blk is given short of blk_base[1], while the record expected is that of erase block e
    // itself; the per-column calls above pass the full block.
    rq->pa.blk = blk_of(e, 0) - z->blk_base[1];
    rq->plane_modes = 0x1 | 0x0 << 2;   /* column 1 left out */
    ic->cols[0].eb_last_wr[e] = -1;
    validate_update_wr_order(ic, rq);
    EXPECT_EQ(ic->cols[0].eb_last_wr[e], 0);
    EXPECT_EQ(ic->cols[1].eb_last_wr[e], -1);
    EXPECT_EQ(dev->frozen, 0u);
    ic->cols[0].eb_last_wr[e] = -1;
}

TEST_F(RulesCard, IgnoredErrorsFollowTheCardMask)
{
    // Bit 0 of the mask covers reads, except those of a unit flagged IOU_FLAG_WL_STAB; 6 covers
    // writes, delayed writes and erases. An alternate scan is not ignored even with 7. A read
    // without units is still ignored, as there is no unit flag to object.
    struct { u32 mask; u32 op; int units; u32 uflags; int want; } const cases[] = {
        {0, NIO_OP_READ, 0, 0, 0},   {0, NIO_OP_ERASE, 1, 0, 0},
        {1, NIO_OP_READ, 0, 0, 1},   {1, NIO_OP_READ, 1, 0, 1},  {1, NIO_OP_READ, 1, IOU_FLAG_WL_STAB, 0},
        {1, NIO_OP_WRITE, 1, 0, 0},  {1, NIO_OP_ERASE, 1, 0, 0},
        {6, NIO_OP_DW, 1, 0, 1},     {6, NIO_OP_WRITE, 1, 0, 1}, {6, NIO_OP_ERASE, 1, 0, 1},
        {6, NIO_OP_READ, 1, 0, 0},   {7, NIO_OP_ALT_SCAN, 1, 0, 0},
    };
    const u32 saved = dev->ignore_err_mask;
    for (const auto &c : cases) {
        dev->ignore_err_mask = c.mask;
        struct msc_req *rq = make_rq(MSC_OP_READ, 0, 1);
        // check_ign_err gets only the zio, so nio.op decides and the request's own op plays no
        // part.
        rq->zio->nio.op = c.op;
        rq->zio->nio.cnt = c.units;
        rq->iou->flags = c.uflags;
        EXPECT_EQ(check_ign_err(rq->zio), c.want) << c.mask << " op " << c.op << " units " << c.units;
    }
    dev->ignore_err_mask = saved;
}

TEST_F(RulesCard, DuDynamicState)
{
    const int saved_qos = enable_wr_qos;
    const u32 saved_ndus = ms->ndus;
    const u64 saved_cap = dev->hw_cap_mask;
    const int idx = (int)du->du_no;
    ASSERT_TRUE(nemi_nand_is_v2(dev->params));

    // The fill value shows that a rejected index leaves the first result byte alone; num_dus is
    // the first index out of range.
    u8 res[2] = {0x55, 0x55};
    EXPECT_EQ(ndm_get_du_dyn_state(z, (int)z->num_dus, res), -EINVAL);
    EXPECT_EQ(ndm_get_du_dyn_state(z, -1, res), -EINVAL);
    EXPECT_EQ(res[0], 0x55);

    // The first three rows use the same pending counts, 2, 1 and 0. Only write QoS and the DU
    // count differ, so the 1, 1 of the first two shows that the counts are not consulted there,
    // while the third drops to 0, 0.
    struct { int qos; u32 ndus; u64 cap; s64 sp, dp, er; u8 want0, want1; const char *what; } const cases[] = {
        {0, 1, 0x20, 2, 1, 0, 1, 1, "without write QoS the starting values stand"},
        {1, 2, 0x20, 2, 1, 0, 1, 1, "an MSCB of two DUs is not judged"},
        {1, 1, 0x20, 2, 1, 0, 0, 0, "2 single- and 1 dual-plane pending reach the limit"},
        {1, 1, 0, 1, 0, 0, 0, 1, "one pending write: room left"},
        {1, 1, 0, 0, 0, 1, 0, 1, "an erase alone"},
        {1, 1, 0x20, 1, 0, 1, 0, 0, "an erase with writes pending"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        enable_wr_qos = c.qos;
        ms->ndus = c.ndus;
        dev->hw_cap_mask = c.cap;
        md->prep_pending[0][0].store(c.sp);
        md->prep_pending[1][1].store(c.dp);
        md->er_pending.store(c.er);
        ASSERT_EQ(ndm_get_du_dyn_state(z, idx, res), 0);
        EXPECT_EQ(res[0], c.want0);
        EXPECT_EQ(res[1], c.want1);
    }
    // These counts stand for no real requests, so no completion would bring them back to zero.
    md->prep_pending[0][0].store(0);
    md->prep_pending[1][1].store(0);
    md->er_pending.store(0);
    enable_wr_qos = saved_qos;
    ms->ndus = saved_ndus;
    dev->hw_cap_mask = saved_cap;
}

TEST_F(RulesCard, DmaCalibration)
{
    plat_clock_set_manual();
    // Starts from all ones so that the 0 expected below proves that the calibration stored its
    // result.
    sds->dma_calib_cycles = ~0ull;
    EXPECT_EQ(is_dma_better_than_memcpy(sds), 1);     /* a still clock: 0 cycles */
    EXPECT_EQ(sds->dma_calib_cycles, 0u);
    // When the DMA mapping fails the answer must fall back to memcpy, whatever the clock says.
    plat_fail_add({PLAT_FAIL_DMA_MAP, 3, 4096, "", 1});
    EXPECT_EQ(is_dma_better_than_memcpy(sds), 0);
    plat_fail_clear();
}

} // namespace

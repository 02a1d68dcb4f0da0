/* Submission and completion over the fixture's card with the drive started:
 * chains the builders filled go through their write groups to the
 * doorbell, and the card's attention entries, written where the card
 * writes them, complete them. */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "comp/sb_comp.h"
#include "comp/sb_compq.h"
#include "err/pelorn_err.h"
#include "gen/gen_erase.h"
#include "gen/gen_read.h"
#include "gen/gen_write.h"
#include "gen3/hw_gen3.h"
#include "gen3/hw_sb.h"
#include "nand/hw_pages.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "gen_fixture.h"
#include "kplat/host.h"
#include "kplat/sched.h"
#include "kplat/seq.h"
#include "sb/sb_cmd.h"
#include "sb/sb_mgmt.h"
#include "sched/defq.h"
#include "sched/sch_thread.h"
#include "sch3_freeze.h"
#include "submit/sb_submit.h"
#include "frame/hw_folder.h"
#include "test_util.h"

namespace {

struct Calls {
    std::mutex mu;
    std::vector<superbuf *> heads;
    std::vector<task_struct *> threads;
    std::vector<int> nerrors;
    std::atomic<u32> n{0};
    ndm_zone *zone = nullptr;
};
Calls *calls;

void record_cb(superbuf *head, int nerrors)
{
    {
        std::lock_guard<std::mutex> g(calls->mu);
        calls->heads.push_back(head);
        calls->nerrors.push_back(nerrors);
        calls->threads.push_back(current);
    }
    if (calls->zone)
        dec_cmd_ctx_count(calls->zone);
    calls->n.fetch_add(1);
}

class Submit : public GenRead {
protected:
    void SetUp() override
    {
        GenRead::SetUp();
        calls = &log;
        plat_dmesg_clear();
    }
    void TearDown() override
    {
        stop_drive();
        TearDownMaps();
        calls = nullptr;
        GenRead::TearDown();
    }

    void TearDownMaps()
    {
        for (auto [dma, len, to_card] : maps)
            dbh_put_dma_addr(st, dma, len, to_card);
        maps.clear();
    }
    /* The engine holds its doorbells while paused: the tests of kinds it
     * does not run answer for it with raw entries. */
    void engine(bool run) { hw_sb_pause(card.pc.card, !run); }
    /* A raw attention entry at the card's tail. */
    void answer(u32 sb_no, u32 bits = 0, bool irq = true)
    {
        hw_sb_raw_attn(card.pc.card, sb_no << 4 | bits | card_phase);
        if (++card_tail == SB_ATTN_ENTRIES) {
            card_tail = 0;
            card_phase ^= 1;
        }
        if (irq)
            msi();
    }
    /* Once the card is idle, one more interrupt: the card raises one per
     * batch until re-armed, so a test need not time its entries. */
    void msi()
    {
        ASSERT_TRUE(hw_sb_wait_idle(card.pc.card, 5000));
        sb_intr_handler(&dev);
    }
    /* The host buffer's first 128-aligned byte, mapped for the card to
     * read (to_card) or write. */
    u8 *aligned(u32 at = 0) { return (u8 *)(((uintptr_t)host.data() + 127) & ~(uintptr_t)127) + at; }
    dma_addr_t mapped(u32 len, bool to_card = true, u32 at = 0)
    {
        dma_addr_t d = dbh_get_dma_addr(st, aligned(at), len, to_card);
        maps.push_back({d, len, to_card});
        return d;
    }
    hw_page_state page_state(u32 du, u32 col, u64 page)
    {
        const ndm_scb_col &k = dus[du].col[col];
        hw_page_state ps;
        u8 b;
        EXPECT_EQ(hw_pages_read(card.pc.card, hw_page_die{0, k.slice, k.channel, k.subchannel}, page, 0, &b, 1, &ps), 0);
        return ps;
    }
    template <typename F> bool wait_for(F cond, int ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    /* The completion thread has run a whole pass since now. */
    void settle()
    {
        u64 p = __atomic_load_n(&dev.sb_ctl->comp_passes, __ATOMIC_ACQUIRE);
        sb_intr_handler(&dev);
        ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&dev.sb_ctl->comp_passes, __ATOMIC_ACQUIRE) > p + 1; }));
    }
    std::vector<u64> doorbells() { return hw_gen3_doorbells(card.pc.card); }
    u32 state(u32 du, u32 c) { return dus[du].colst[c].state.load(); }
    std::vector<u32> states(u32 du)
    {
        std::vector<u32> v;
        for (u32 c = 0; c < 8; c++)
            v.push_back(state(du, c));
        return v;
    }
    std::vector<u32> slot_states()
    {
        std::vector<u32> v;
        for (const ndm_wrsram &w : wrsram)
            v.push_back(w.state);
        return v;
    }
    superbuf *with_cb(superbuf *sb)
    {
        sb->cb = record_cb;
        return sb;
    }
    superbuf *dwstart(u64 o, u32 flags = 0)
    {
        superbuf *sb = with_cb(chain(1));
        ndm_gen_cmd_dwstart(&zone, sb, o, nullptr, flags);
        return sb;
    }
    superbuf *dwcommit(u64 o, u32 flags = 0)
    {
        superbuf *sb = with_cb(chain(1));
        ndm_gen_cmd_dwcommit(&zone, sb, o, nullptr, flags);
        return sb;
    }
    superbuf *dwwrite(u64 o, u32 len)
    {
        superbuf *sb = with_cb(chain(1));
        ndm_gen_cmd_dwwrite(&zone, host.data(), kDma, sb, o, 0, len, 0, 0);
        return sb;
    }
    /* A delayed write opened and started on DU du's write buffer wb. */
    void started(u32 du, u32 wb)
    {
        superbuf *ds = dwstart(off(du, wb, 0));
        u32 before = log.n.load();
        ASSERT_EQ(ndm_submit_sb(ds, &zone, 0), 0);
        answer(ds->sb_no);
        ASSERT_TRUE(wait_for([&] { return log.n.load() == before + 1; }));
        ASSERT_EQ(states(du), std::vector<u32>(8, SCB_COL_STARTED));
    }

    /* An SRAM clear of one transfer, as the write-SRAM set-up builds it. */
    superbuf *sram_clear(superbuf *sb, dma_addr_t src)
    {
        const ndm_scb_col &k = dus[0].col[0];
        sb->cmd[SB_CG1_FIRST] = sbe_wr_data(k.abs_sch, sb_sram_data(wrsram[0].fe_word, k.channel), 0, 512, src);
        sb->cmd_cnt[SB_CG1] = 1;
        sb->sb_type = SB_TYPE_SRAM_CLEAR;
        return with_cb(sb);
    }
    /* Submits a chain and waits for its callback, which must see as many
     * errors as the chain kept. */
    void run(superbuf *sb, u32 flags = 0, u32 nerrors = 0)
    {
        u32 before = log.n.load();
        inc_cmd_ctx_count(&zone);
        ASSERT_EQ(ndm_submit_sb(sb, &zone, flags), 0);
        msi();
        ASSERT_TRUE(wait_for([&] { return log.n.load() == before + 1; }));
        EXPECT_EQ(ndm_get_num_errors(sb), nerrors);
        std::lock_guard<std::mutex> g(log.mu);
        EXPECT_EQ(log.nerrors.back(), (int)nerrors) << "errors the callback saw";
    }
    /* A delayed write opened on o's write buffer and len bytes from src
     * written into it, both answered by the card; the DW-Commit is the
     * caller's. */
    void started_write(u64 o, u8 *src, dma_addr_t dma, u32 len, u32 flags = 0, u32 ref_tag = 0,
                       const u16 *masks = nullptr)
    {
        superbuf *ds = with_cb(chain(1));
        ndm_gen_cmd_dwstart(&zone, ds, o, masks, flags & ~NDM_RQ_PI);
        run(ds);
        superbuf *dw = with_cb(chain(1));
        ndm_gen_cmd_dwwrite(&zone, src, dma, dw, o, ref_tag, len, flags & ~NDM_RQ_PLANE_MASKS, ref_tag ? 1 : 0);
        run(dw, SB_SUBMIT_LAST);
    }
    /* Flash reads only: the card answers them without host memory. */
    superbuf *read(u32 du, u32 sectors = 1)
    {
        superbuf *sb = with_cb(chain(1));
        EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, sb, off(du, 0, 0), 0, sectors * 512, NDM_RQ_FLASH_ONLY,
                                   0, 0),
                  0);
        return sb;
    }

    Calls log;
    u32 card_tail = 0, card_phase = 1;
    std::vector<std::tuple<dma_addr_t, u32, int>> maps;
};

TEST_F(Submit, ReadDoorbellNamesTheBusiestDuAndHoldsItsReadQueue)
{
    start_drive(true);
    engine(false);
    /* Superbuffer 5: the sixth from a fresh user pool. */
    superbuf *first[5];
    ASSERT_EQ(get_early_sb(ctl, 1, 5, first, 0, 1), 0);
    superbuf *sb = with_cb(chain(1, 1));
    ASSERT_EQ(sb->sb_no, 5u);
    for (superbuf *s : first)
        put_early_sb(ctl, s);
    /* Flash reads only, so the counts are the sectors: DU 1 2, DU 3 5, DU 2 3. */
    const std::pair<u32, u32> reads[] = {{1, 2}, {3, 5}, {2, 3}};
    for (auto [du, n] : reads)
        ASSERT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, sb, off(du, 0, 0), 0, n * 512, NDM_RQ_FLASH_ONLY, 0, 0),
                  0);
    ASSERT_EQ(sb->cmd_cnt[SB_CG1], 10u);
    ASSERT_EQ(ndm_submit_sb(sb, &zone, 0), 0);
    ASSERT_EQ(doorbells().size(), 1u);
    EXPECT_EQ(doorbells()[0], 0xa0000300050ull);
    EXPECT_EQ(sb->last_db, 0xa0000300000ull);
    EXPECT_EQ(sb->rd_du, 3u);
    EXPECT_TRUE(sb->sb_state & SB_STATE_SUBMITTED);
    EXPECT_EQ(ctl->pending[0], 1ull << 5);
    EXPECT_EQ(ctl->outstanding.load(), 1u);
    EXPECT_EQ(zone.rdq[dus[3].wg->rdq].outstanding.load(), 1u);
    /* A second ring of the same superbuffer is a host fault. */
    EXPECT_DEATH(submit_superbuf(ctl, sb, 0), "failure at .*submit_superbuf");
    /* Resumed, the card answers it once. */
    engine(true);
    msi();
    ASSERT_TRUE(wait_for([&] { return log.n.load() == 1; }));
    EXPECT_EQ(log.heads[0], sb);
    EXPECT_EQ(reg(0x60070), 1u);
    EXPECT_EQ(zone.rdq[dus[3].wg->rdq].outstanding.load(), 0u);
    EXPECT_EQ(ctl->outstanding.load(), 0u);
    EXPECT_EQ(ctl->pending[0], 0u);
}

TEST_F(Submit, DelayedWriteColumnsCycleThroughTheirStates)
{
    struct Case {
        const char *name;
        bool early;
    } cases[] = {{"early then final", true}, {"final only", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_drive(true);
        engine(false);
        u64 o = off(0, c.early ? 1 : 2, 0);
        std::vector<u32> free_slots = slot_states();
        superbuf *ds = dwstart(o);
        ASSERT_EQ(ndm_submit_sb(ds, &zone, 0), 0);
        EXPECT_EQ(states(0), std::vector<u32>(8, SCB_COL_STARTING));
        EXPECT_EQ(doorbells().back(), 8ull << 32 | ds->sb_no << 4);
        /* One open per column into its first free slot, the program code and
         * bit 30; columns c and c + 4 share their channel's slots. */
        for (u32 col = 0; col < 8; col++) {
            const superbuf_cmd &cmd = ds->cmd[col];
            EXPECT_EQ(cmd.q1 >> 56, 0x80u);
            EXPECT_EQ(sbc_abs_sch(&cmd), abs_of(0, col));
            EXPECT_EQ(sbc_lo_word(&cmd), wrsram[col / 4].be_blk | 0x40000000u | dev.flash_cmd[6]) << col;
            EXPECT_EQ(sbc_row_word(&cmd), sb_row_word(28, col / 4, ds->hctx->col_wr[col].row));
            EXPECT_EQ(dus[0].colst[col].nslots, 1u);
        }
        EXPECT_EQ(ndm_wrgrp_queued(dus[0].wg), 0u);
        answer(ds->sb_no);
        ASSERT_TRUE(wait_for([&] { return states(0) == std::vector<u32>(8, SCB_COL_STARTED); }));

        superbuf *dw = dwwrite(o, 4096);
        std::vector<superbuf_cmd> built(dw->cmd + 32, dw->cmd + 40);
        ASSERT_EQ(ndm_submit_sb(dw, &zone, SB_SUBMIT_LAST), 0);
        EXPECT_EQ(doorbells().back(), 8ull << 40 | dw->sb_no << 4);
        /* Each transfer moved to its column's slot: one slot's area on for
         * the columns that took slot 1. */
        for (u32 i = 0; i < 8; i++) {
            u32 col = i % 8, moved = dus[0].colst[col].slot * SB_WRSRAM_SLOT_WORDS;
            EXPECT_EQ(sbc_sram(&dw->cmd[32 + i]), sbc_sram(&built[i]) + moved) << i;
            EXPECT_EQ(dw->cmd[32 + i].q2, built[i].q2);
        }
        EXPECT_EQ(dus[0].colst[5].slot, 1u);
        EXPECT_EQ(dus[0].colst[3].dw_issued.load(), 1u);
        answer(dw->sb_no);
        ASSERT_TRUE(wait_for([&] { return dus[0].colst[7].dw_done.load() == 1; }));

        superbuf *dc = dwcommit(o);
        u32 before = log.n.load();
        ASSERT_EQ(ndm_submit_sb(dc, &zone, 0), 0);
        EXPECT_EQ(states(0), std::vector<u32>(8, SCB_COL_COMMITTING));
        EXPECT_EQ(doorbells().back(), 8ull << 32 | SB_DB_ESR_DWC | dc->sb_no << 4);
        EXPECT_EQ(dus[0].wg->free.load(), 0u);
        if (c.early) {
            /* The slots go at the early entry, the callback waits for the final. */
            answer(dc->sb_no, SB_ATTN_EARLY);
            ASSERT_TRUE(wait_for([&] { return states(0) == std::vector<u32>(8, SCB_COL_IDLE); }));
            EXPECT_EQ(dus[0].wg->free.load(), 1u);
            EXPECT_EQ(slot_states(), free_slots);
            settle();
            EXPECT_EQ(log.n.load(), before);
            EXPECT_TRUE(dc->sb_state & SB_STATE_SUBMITTED);
        }
        answer(dc->sb_no);
        ASSERT_TRUE(wait_for([&] { return log.n.load() == before + 1; }));
        /* Without an early entry the columns are freed by the scheduler's
         * thread, which may come after the callback. */
        ASSERT_TRUE(wait_for([&] { return states(0) == std::vector<u32>(8, SCB_COL_IDLE); }));
        EXPECT_EQ(dus[0].wg->free.load(), 1u);
        EXPECT_EQ(slot_states(), free_slots);
        EXPECT_EQ(log.heads.back(), dc);
        EXPECT_FALSE(dc->sb_state & SB_STATE_SUBMITTED);
        stop_drive();
    }
}

TEST_F(Submit, ColumnStatesAPlanCannotMeetWaitOrAreRefused)
{
    start_drive(true);
    engine(false);
    u64 o = off(0, 3, 0);
    started(0, 3);
    /* A one-column DW-Start on a started column: the column is in a state
     * no DW-Start may meet. */
    superbuf *again = dwstart(off(0, 3, 2), NDM_RQ_ONE_COL);
    EXPECT_EQ(ndm_submit(&zone, &again->hctx->plans[0]), -EINVAL);
    EXPECT_TRUE(plat_dmesg_has("SN HALCARD: CRITICAL. SCB 0, Col 2: Invalid state 3"));

    /* A DW-Commit behind a DW-Write the card has not answered waits. */
    superbuf *dw = dwwrite(o, 4096);
    ASSERT_EQ(ndm_submit_sb(dw, &zone, SB_SUBMIT_LAST), 0);
    superbuf *dc = dwcommit(o);
    size_t rung = doorbells().size();
    ASSERT_EQ(ndm_submit_sb(dc, &zone, 0), 0);
    EXPECT_EQ(doorbells().size(), rung);
    EXPECT_EQ(ndm_wrgrp_queued(dus[0].wg), 1u);
    EXPECT_EQ(ndm_submit(&zone, &dc->hctx->plans[0]), -EBUSY);
    /* The DW-Write's completion kicks its write group: the commit goes. */
    answer(dw->sb_no);
    ASSERT_TRUE(wait_for([&] { return states(0) == std::vector<u32>(8, SCB_COL_COMMITTING); }));
    EXPECT_EQ(doorbells().back(), 8ull << 32 | SB_DB_ESR_DWC | dc->sb_no << 4);
    EXPECT_EQ(ndm_wrgrp_queued(dus[0].wg), 0u);

    /* A DW-Start on a committing column waits and leaves every slot as it was. */
    std::vector<u32> held = slot_states();
    superbuf *next = dwstart(off(0, 4, 0));
    EXPECT_EQ(ndm_submit(&zone, &next->hctx->plans[0]), -EBUSY);
    EXPECT_EQ(slot_states(), held);
    ASSERT_EQ(ndm_submit_sb(next, &zone, 0), 0);
    EXPECT_EQ(ndm_wrgrp_queued(dus[0].wg), 1u);
    EXPECT_EQ(slot_states(), held);
    /* Once the commit is answered the queued DW-Start goes by itself. */
    answer(dc->sb_no);
    ASSERT_TRUE(wait_for([&] { return states(0) == std::vector<u32>(8, SCB_COL_STARTING); }));
    EXPECT_EQ(doorbells().back(), 8ull << 32 | next->sb_no << 4);
    answer(next->sb_no);
    ASSERT_TRUE(wait_for([&] { return states(0) == std::vector<u32>(8, SCB_COL_STARTED); }));
}

TEST_F(Submit, RefusedChainNeverReachesTheQueueOrTheCard)
{
    start_drive(false);
    superbuf *dw = with_cb(chain(1));
    /* Two sectors' worth that is not whole sectors. */
    ndm_gen_cmd_dwwrite(&zone, host.data(), kDma, dw, off(0, 0, 0), 0, 1100, 0, 0);
    ASSERT_EQ(dw->hctx->refused, 1u);
    EXPECT_EQ(ndm_submit_sb(dw, &zone, SB_SUBMIT_LAST), -EINVAL);
    EXPECT_EQ(ndm_wrgrp_queued(dus[0].wg), 0u);
    EXPECT_TRUE(doorbells().empty());
    EXPECT_EQ(ctl->outstanding.load(), 0u);
    EXPECT_FALSE(dw->sb_state & SB_STATE_SUBMITTED);
}

TEST_F(Submit, ReadTheCacheServesWhollyCompletesWithoutTheCard)
{
    start_drive(true);
    std::vector<u8> bytes(1024, 0x5a);
    standin_cache_hit(off(1, 0, 0), 1024, bytes);
    superbuf *sb = with_cb(chain(1));
    ASSERT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, sb, off(1, 0, 0), 0, 1024, 0, 0, 0), 0);
    ASSERT_EQ(ndm_submit_sb(sb, &zone, 0), 0);
    ASSERT_TRUE(wait_for([&] { return log.n.load() == 1; }));
    EXPECT_EQ(log.heads[0], sb);
    EXPECT_TRUE(doorbells().empty());
    EXPECT_EQ(0, memcmp(host.data(), bytes.data(), 1024));
}

TEST_F(Submit, ReadOfTwoColumnsArrivesFromTheCard)
{
    start_drive(true);
    seed(1, 0, 0x11);
    seed(1, 1, 0x22);
    dma_addr_t dst = mapped(1024, false);
    memset(aligned(), 0, 1024);
    superbuf *sb = with_cb(chain(1));
    ASSERT_EQ(ndm_gen_cmd_read(&zone, aligned(), dst, sb, off(1, 0, 0), 0, 1024, 0, 0, 0), 0);
    ASSERT_EQ(ndm_submit_sb(sb, &zone, 0), 0);
    msi();
    ASSERT_TRUE(wait_for([&] { return log.n.load() == 1; }));
    EXPECT_EQ(log.heads[0], sb);
    EXPECT_EQ(ndm_get_num_errors(sb), 0u);
    EXPECT_EQ(reg(hw_gen3_aq_head), 1u);
    std::vector<u8> want(1024, 0x11);
    memset(want.data() + 512, 0x22, 512);
    EXPECT_EQ(0, memcmp(aligned(), want.data(), 1024));
}

/* What a delayed write acknowledged reads back from the card, at every
 * size and offset the table holds; reads of parts of what was written too. */
TEST_F(Submit, DelayedWriteReadsBackWhatWasAcknowledged)
{
    struct Range {
        u32 li, len;                    /* layout index of the first sector, bytes */
    };
    const Range writes[] = {{0, 512}, {1, 1024}, {8, 4096}, {17, 2560}, {40, 512}, {48, 300}, {64, 8192}, {232, 4096}};
    /* Reads start at a sector; they may end inside one. */
    const Range reads[] = {{0, 512},  {1, 1024}, {8, 4096}, {17, 2560}, {40, 512}, {48, 300},  {64, 8192},
                           {232, 4096}, {0, 1536}, {9, 700},  {20, 300},  {70, 5000}, {48, 100}};
    log.zone = &zone;
    start_drive(true);
    /* The first write buffer of its erase block: the card programs pages
     * in order. */
    const u32 du = 1, wb = 0;
    const u32 wbytes = 128 * 1024, rbase = 256 * 1024;
    u8 *src = aligned();
    for (u32 i = 0; i < wbytes; i++)
        src[i] = (u8)(i * 7 + 13 + i / 512);
    dma_addr_t to_card = mapped(wbytes, true), from_card = mapped(wbytes, false, rbase);
    run(dwstart(off(du, wb, 0)));
    for (const Range &w : writes) {
        superbuf *sb = with_cb(chain(1));
        u32 at = w.li * 512;
        ndm_gen_cmd_dwwrite(&zone, src + at, to_card + at, sb, off(du, wb, w.li), 0, w.len, 0, 0);
        run(sb, SB_SUBMIT_LAST);
    }
    run(dwcommit(off(du, wb, 0)));
    EXPECT_EQ(states(du), std::vector<u32>(8, SCB_COL_IDLE));
    /* One program per column, the page written and its block's next. */
    EXPECT_EQ(reg(0x600f0), 8u);
    for (u32 c = 0; c < 8; c++)
        EXPECT_EQ(page_state(du, c, 0), HW_PAGE_PROGRAMMED) << c;
    for (size_t i = 0; i < std::size(reads); i++) {
        const Range &r = reads[i];
        u32 at = r.li * 512;
        SCOPED_TRACE(testing::Message() << "read of " << r.len << " at " << at);
        memset(aligned(rbase), 0xEE, wbytes);
        superbuf *sb = with_cb(chain(1));
        ASSERT_EQ(ndm_gen_cmd_read(&zone, aligned(rbase), from_card, sb, off(du, wb, r.li), 0, r.len, 0,
                                   0, 0),
                  0);
        run(sb);
        EXPECT_EQ(0, memcmp(aligned(rbase), src + at, r.len));

        EXPECT_EQ(aligned(rbase)[r.len], 0xEE) << "a byte past the range";
    }
    EXPECT_EQ(ndm_poll_for_pending_ios(&zone), 0);
}

/* The card's own early and final entries for a DW-Commit, and a card that
 * posts the final entry only. (The fixture's DU is one erase block deep, so
 * a two-plane write has no second block here.) */
TEST_F(Submit, DelayedWriteCommitsWithTheCardsEntries)
{
    struct Case {
        const char *name;
        u32 du;
        bool no_early;
    } cases[] = {{"early and final", 1, false}, {"final only", 2, true}};
    log.zone = &zone;
    start_drive(true);
    const u32 len = 8192, rbase = 256 * 1024;
    u8 *src = aligned();
    for (u32 i = 0; i < len; i++)
        src[i] = (u8)(i * 5 + 1 + i / 4096);
    dma_addr_t to_card = mapped(len, true), from_card = mapped(len, false, rbase);
    std::vector<u32> free_slots = slot_states();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        ASSERT_EQ(hw_knob_set(card.pc.card, "sb-no-early", {c.no_early ? "1" : "0"}, &err), 0) << err;
        run(dwstart(off(c.du, 0, 0)));
        superbuf *dw = with_cb(chain(1));
        ndm_gen_cmd_dwwrite(&zone, src, to_card, dw, off(c.du, 0, 0), 0, len, 0, 0);
        run(dw, SB_SUBMIT_LAST);
        hw_sb_log_clear(card.pc.card);
        superbuf *dc = dwcommit(off(c.du, 0, 0));
        run(dc);
        u32 early = 0, finals = 0;
        for (const hw_sb_event &ev : hw_sb_log(card.pc.card))
            if (ev.kind == HW_SB_ATTN && ((ev.word >> 4) & 0x3FF) == dc->sb_no)
                (ev.word & SB_ATTN_EARLY ? early : finals)++;
        EXPECT_EQ(early, c.no_early ? 0u : 1u);
        EXPECT_EQ(finals, 1u);
        EXPECT_EQ(states(c.du), std::vector<u32>(8, SCB_COL_IDLE));
        EXPECT_EQ(dus[c.du].wg->free.load(), 1u);
        EXPECT_EQ(slot_states(), free_slots);
        EXPECT_EQ(reg(0x600f0) & 0xFFFFFFFF, 8u * (&c - cases + 1)) << "one program per column";
        EXPECT_EQ(page_state(c.du, 0, 0), HW_PAGE_PROGRAMMED);
        EXPECT_EQ(page_state(c.du, 0, 1), HW_PAGE_ERASED);
        memset(aligned(rbase), 0xEE, len);
        superbuf *rd = with_cb(chain(1));
        ASSERT_EQ(ndm_gen_cmd_read(&zone, aligned(rbase), from_card, rd, off(c.du, 0, 0), 0, len, 0, 0, 0), 0);
        run(rd);
        EXPECT_EQ(0, memcmp(aligned(rbase), src, len));
    }
    EXPECT_EQ(ndm_poll_for_pending_ios(&zone), 0);
}

/* Write failures the card reports, through the drain to the owner and the
 * release's bad-block step: a commit that breaks the program rule (its page
 * is programmed already) on one and two planes, a non-EWT back end whose
 * program fails, and early write termination to the first alternate, the
 * second, or neither. Per row: the status word, the block status and the
 * to-be-bad reason, with the error count, sb_state bit 3, the completion
 * word, the last-error record and the error queue's head register. */
TEST_F(Submit, WriteFailuresReachTheOwnerAndTheBadBlockStep)
{
    enum Kind { RULE, NOEWT, EWT };
    struct Case {
        const char *name;
        Kind kind;
        u32 du;
        u32 flags;                      /* of the delayed write */
        u32 alt_bad;                    /* EWT: bit 0 ALT1, bit 1 ALT2 unusable */
        u32 status, st;
        u32 cols;                       /* columns with an entry, from 0 */
        u32 alt_page;                   /* EWT: the page the data went to; 0 none */
    };
    const Case cases[] = {
        {"commit breaking the program rule", RULE, 0, 0, 0, 0x20004000, BLK_BB, 8, 0},
        {"the same on two planes", RULE, 1, NDM_RQ_TWO_PLANE, 0, 0x20008000, BLK_BB, 8, 0},
        {"non-EWT program failure", NOEWT, 2, 0, 0, 0x20004000, BLK_BB, 1, 0},
        {"EWT to ALT1", EWT, 3, 0, 0, 0x04004000, BLK_EWT_ALT1_USED, 1, 1},
        {"EWT to ALT2", EWT, 4, 0, 1, 0x04008000, BLK_EWT_ALT2_USED, 1, 1},
        {"EWT, no alternate", EWT, 5, 0, 3, 0x0400C000, BLK_EWT_WRITE_FAIL, 1, 0},
    };
    build_zone(8);
    /* Columns on one channel share its slots: eight columns on two planes
     * need the card's second and third slot pairs. */
    dev.pairing = 1;
    log.zone = &zone;
    start_drive(true);
    const u32 len = 4096;
    u8 *src = aligned();
    for (u32 i = 0; i < len; i++)
        src[i] = (u8)(i * 3 + 7);
    dma_addr_t to_card = mapped(len, true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        const ndm_scb_col &k0 = dus[c.du].col[0];
        const std::vector<std::string> at0 = {std::to_string(k0.slice), std::to_string(k0.channel),
                                              std::to_string(k0.subchannel)};
        if (c.kind == RULE)
            for (u32 col = 0; col < 8; col++)
                seed(c.du, col, 0x11);
        if (c.kind == EWT) {
            /* Both alternates name the home block's next page. */
            superbuf *as = with_cb(chain(1));
            ASSERT_EQ(ndm_gen_cmd_for_alt_set(&zone, as, off(c.du, 1, 0), 1), 0);
            ASSERT_EQ(ndm_gen_cmd_for_alt_set(&zone, as, off(c.du, 1, 0), 2), 0);
            run(as);
            for (u32 b = 1; b <= 2; b++)
                if (c.alt_bad & b) {
                    std::vector<std::string> a = at0;
                    a.push_back(std::to_string(b));
                    ASSERT_EQ(hw_knob_set(card.pc.card, "sb-alt-bad", a, &err), 0) << err;
                }
            ASSERT_EQ(hw_knob_set(card.pc.card, "sb-ewt", at0, &err), 0) << err;
        }
        if (c.kind == NOEWT) {
            std::vector<std::string> a = {"page"};
            a.insert(a.end(), at0.begin(), at0.end());
            a.push_back("0");
            ASSERT_EQ(hw_knob_set(card.pc.card, "sb-prog-fail", a, &err), 0) << err;
        }
        standin_reset();
        for (u32 col = 0; col < 8; col++)
            memset(&dev.last_err[dus[c.du].col[col].abs_sch], 0, sizeof(ndm_last_err));
        const u64 o = off(c.du, 0, 0);
        superbuf *sb;
        if (c.kind == NOEWT) {
            sb = with_cb(chain(1));
            ndm_gen_cmd_noewt_write(&zone, src, to_card, sb, o, len, nullptr, 0);
            ndm_gen_noewt_be(&zone, sb, o, nullptr, 0);
        } else {
            started_write(o, src, to_card, len, c.flags);
            sb = dwcommit(o, c.flags);
        }
        const u64 eq_head = ctl->eq_head;
        run(sb, 0, c.cols);
        EXPECT_TRUE(sb->sb_state & SB_STATE_ERROR);
        /* Commits are group 0, a non-EWT back end group 2. */
        const u32 g = c.kind == NOEWT ? 2 : 0;
        EXPECT_EQ(sb->comp_word, (u32)(sb->sb_no << 4 | 1u << (24 + g) | (sb->comp_word & 1))) << std::hex
                                                                                               << sb->comp_word;
        EXPECT_EQ(ctl->eq_head, (eq_head + c.cols) % 512);
        EXPECT_EQ(reg(hw_gen3_eq_head), ctl->eq_head);
        ASSERT_EQ(sb->hctx->nerr, c.cols);
        std::vector<standin_tobe> want;
        for (u32 i = 0; i < c.cols; i++) {
            const sb_eqe &e = sb_err_list(sb)[i];
            const ndm_scb_col &k = dus[c.du].col[i];
            EXPECT_EQ(sb_eqe_status(&e), c.status) << std::hex << sb_eqe_status(&e);
            EXPECT_EQ(sb_eqe_abs_sch(&e), k.abs_sch);
            EXPECT_EQ(sb_eqe_group(&e), g);
            EXPECT_EQ(get_block_status(sb, sb_eqe_kind(&e), &e, nullptr), c.st);
            const ndm_last_err &rec = dev.last_err[k.abs_sch];
            EXPECT_EQ(rec.flag, 1u);
            EXPECT_EQ(rec.w[1], c.status);
            EXPECT_EQ(rec.w[7] & 0x00FFFFFF, sb_eqe_word(&e, 7) & 0x00FFFFFF);
            /* A two-plane failure marks both planes' blocks. */
            for (u32 eb = 0; eb < (c.flags & NDM_RQ_TWO_PLANE ? 2u : 1u); eb++)
                want.push_back({k.slice, k.channel, k.subchannel, eb, 9});
        }
        const auto &marks = standin_tobe_marks();
        ASSERT_EQ(marks.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(marks[i].reason, want[i].reason) << i;
            EXPECT_EQ(std::make_tuple(marks[i].slice, marks[i].channel, marks[i].subchannel, marks[i].eb),
                      std::make_tuple(want[i].slice, want[i].channel, want[i].subchannel, want[i].eb))
                << i;
        }
        /* A failed program leaves its page torn; a rule-breaking one writes
         * nothing, so the seeded page stays. */
        EXPECT_EQ(page_state(c.du, 0, 0), c.kind == RULE ? HW_PAGE_PROGRAMMED : HW_PAGE_TORN);
        if (c.kind == EWT) {
            EXPECT_EQ(page_state(c.du, 0, 1), c.alt_page ? HW_PAGE_PROGRAMMED : HW_PAGE_ERASED);
        }
        EXPECT_EQ(states(c.du), std::vector<u32>(8, SCB_COL_IDLE));
        for (const char *kn : {"sb-alt-bad", "sb-prog-fail", "sb-ewt"})
            ASSERT_EQ(hw_knob_set(card.pc.card, kn, {"off"}, &err), 0) << err;
        EXPECT_FALSE(sch3_card_frozen(&dev));
    }
    EXPECT_EQ(ndm_poll_for_pending_ios(&zone), 0);
}


/* Over a card folder: a power loss the card raises drops its power, and
 * the drive comes up again on the folder as a cut leaves it. */
class SubmitCut : public Submit {
protected:
    void SetUp() override
    {
        root = ztc_make_temp_dir("sch3cut");
        card_dir = root + "/card";
        std::string err;
        ASSERT_EQ(hw_mkcard(card_dir, {0x50, 1u, {}, {}}, &err), 0) << err;
        hw_set_power_cut_hook([](const hw_card *c) { hw_card_set_power(const_cast<hw_card *>(c), false); });
        Submit::SetUp();
    }
    void TearDown() override
    {
        Submit::TearDown();
        hw_set_power_cut_hook(nullptr);
        ztc_remove_tree(root);
    }
    /* The host goes with the power; the folder is closed as a cut leaves
     * it, opened again and the drive started. */
    void power_cycle()
    {
        ASSERT_TRUE(wait_for([&] { return !hw_card_powered(card.pc.card); }));
        card_end = HW_END_RUNNING;
        Submit::TearDown();
        card_end = HW_END_STOP;
        Submit::SetUp();
        log.zone = &zone;
        start_drive(true);
    }
    static u8 pattern(u32 du, u32 i) { return (u8)(i * 11 + du * 37 + i / 512); }
    void fill(u32 du, u32 len)
    {
        for (u32 i = 0; i < len; i++)
            aligned()[i] = pattern(du, i);
    }
    /* A read of len bytes at sector li of DU du's first write buffer, into
     * the host buffer at rbase; the number of errors it must get. */
    superbuf *read_back(u32 du, u32 li, u32 len, u32 nerrors = 0)
    {
        memset(aligned(rbase), 0xEE, len + 1);
        superbuf *sb = with_cb(chain(1));
        EXPECT_EQ(ndm_gen_cmd_read(&zone, aligned(rbase), from_card, sb, off(du, 0, li), 0, len, 0, 0, 0), 0);
        run(sb, 0, nerrors);
        return sb;
    }
    u32 block_status(superbuf *sb)
    {
        EXPECT_EQ(sb->hctx->nerr, 1u);
        const sb_eqe &e = sb_err_list(sb)[0];
        return get_block_status(sb, sb_eqe_kind(&e), &e, nullptr);
    }

    std::string root;
    const u32 rbase = 256 * 1024;
    dma_addr_t from_card = 0;
};

/* A three-column DW-Commit that the power cuts while it programs column 1,
 * after an acknowledged write; then an erase held in flight at a cut. */
TEST_F(SubmitCut, PowerCutKeepsWhatWasAcknowledgedAndTearsWhatWasInFlight)
{
    log.zone = &zone;
    start_drive(true);
    const u32 acked = 1, cut = 2, erased = 3, len = 8192;
    fill(acked, len);
    dma_addr_t to_card = mapped(len, true);
    started_write(off(acked, 0, 0), aligned(), to_card, len);
    run(dwcommit(off(acked, 0, 0)));

    /* Columns 0 to 2 only: one sector each. */
    const u16 masks[2] = {0xF8, 0};
    fill(cut, 1536);
    started_write(off(cut, 0, 0), aligned(), to_card, 1536, NDM_RQ_PLANE_MASKS, 0, masks);
    std::string err;
    ASSERT_EQ(hw_knob_set(card.pc.card, "sb-cut-after", {"1"}, &err), 0) << err;
    superbuf *dc = with_cb(chain(1));
    ndm_gen_cmd_dwcommit(&zone, dc, off(cut, 0, 0), masks, NDM_RQ_PLANE_MASKS);
    hw_sb_log_clear(card.pc.card);
    const u32 calls_before = log.n.load();
    ASSERT_EQ(ndm_submit_sb(dc, &zone, 0), 0);
    ASSERT_TRUE(wait_for([&] { return !hw_card_powered(card.pc.card); }));
    for (const hw_sb_event &ev : hw_sb_log(card.pc.card))
        EXPECT_FALSE(ev.kind == HW_SB_ATTN && ((ev.word >> 4) & 0x3FF) == dc->sb_no) << "no attention entry";
    EXPECT_EQ(log.n.load(), calls_before) << "the cut write is never answered";
    power_cycle();
    from_card = mapped(len + 1, false, rbase);

    struct Range {
        u32 li, len;
    };
    fill(acked, len);
    for (const Range &r : {Range{0, 512}, Range{1, 1024}, Range{5, 300}, Range{8, 4096}, Range{0, len}}) {
        SCOPED_TRACE(testing::Message() << "acknowledged, " << r.len << " at sector " << r.li);
        read_back(acked, r.li, r.len);
        EXPECT_EQ(0, memcmp(aligned(rbase), aligned() + r.li * 512, r.len));
        EXPECT_EQ(aligned(rbase)[r.len], 0xEE);
    }
    fill(cut, 1536);
    read_back(cut, 0, 512);
    EXPECT_EQ(0, memcmp(aligned(rbase), aligned(), 512)) << "column 0 was programmed";
    EXPECT_EQ(block_status(read_back(cut, 1, 512, 1)), (u32)BLK_STATUS_UE) << "column 1 torn";
    EXPECT_EQ(block_status(read_back(cut, 2, 512, 1)), (u32)BLK_ERASEDB) << "column 2 never programmed";

    /* An erase in flight when the power goes. */
    seed(erased, 0, 0x77);
    ASSERT_EQ(hw_knob_set(card.pc.card, "sb-erase-hold", {"1"}, &err), 0) << err;
    superbuf *er = with_cb(chain(1));
    ndm_gen_cmd_for_erase(&zone, er, off(erased, 0, 0), 0);
    ASSERT_EQ(ndm_submit_sb(er, &zone, 0), 0);
    ASSERT_TRUE(wait_for([&] { return page_state(erased, 0, 0) == HW_PAGE_TORN; }));
    hw_card_set_power(card.pc.card, false);
    power_cycle();
    from_card = mapped(len + 1, false, rbase);
    EXPECT_EQ(block_status(read_back(erased, 0, 512, 1)), (u32)BLK_STATUS_UE) << "torn by the cut";
    EXPECT_EQ(block_status(read_back(erased, 0, 512, 1)), (u32)BLK_STATUS_UE) << "until erased again";
    superbuf *again = with_cb(chain(1));
    ndm_gen_cmd_for_erase(&zone, again, off(erased, 0, 0), 0);
    run(again);
    EXPECT_EQ(block_status(read_back(erased, 0, 512, 1)), (u32)BLK_ERASEDB);
}
/* Data written with protection information through the card reads back
 * under its own reference tag; under another the card's check fails the
 * transfer, and the drain names the flash read behind it. */
TEST_F(Submit, ProtectedDataFailsUnderAnotherReferenceTag)
{
    struct Case {
        const char *name;
        u32 ref;
        u32 nerrors;
    } cases[] = {{"its own tag", 0x100, 0}, {"another tag", 0x200, 4}};
    log.zone = &zone;
    start_drive(true);
    const u32 du = 1, len = 2048, rbase = 256 * 1024;
    u8 *src = aligned();
    for (u32 i = 0; i < len; i++)
        src[i] = (u8)(i * 13 + 5);
    dma_addr_t to_card = mapped(len, true), from_card = mapped(len, false, rbase);
    started_write(off(du, 0, 0), src, to_card, len, NDM_RQ_PI, 0x100);
    run(dwcommit(off(du, 0, 0)));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memset(aligned(rbase), 0xEE, len);
        superbuf *sb = with_cb(chain(1));
        ASSERT_EQ(ndm_gen_cmd_read(&zone, aligned(rbase), from_card, sb, off(du, 0, 0), c.ref, len, NDM_RQ_PI, 1, 0),
                  0);
        const u64 eq_head = ctl->eq_head;
        run(sb, 0, c.nerrors);
        EXPECT_EQ(ctl->eq_head, (eq_head + c.nerrors) % 512);
        EXPECT_EQ(reg(hw_gen3_eq_head), ctl->eq_head);
        if (!c.nerrors) {
            EXPECT_EQ(0, memcmp(aligned(rbase), src, len));
            EXPECT_FALSE(sb->sb_state & SB_STATE_ERROR);
            continue;
        }
        EXPECT_TRUE(sb->sb_state & SB_STATE_ERROR);
        EXPECT_EQ(sb->comp_word, (u32)(sb->sb_no << 4 | 1u << 25 | (sb->comp_word & 1))) << std::hex
                                                                                       << sb->comp_word;
        /* One entry per failed transfer: a sector on each of four columns. */
        ASSERT_EQ(sb->hctx->nerr, c.nerrors);
        for (u32 i = 0; i < c.nerrors; i++) {
            const sb_eqe &e = sb_err_list(sb)[i];
            EXPECT_EQ(sb_eqe_kind(&e), (u32)SB_EQE_KIND_DIF);
            EXPECT_EQ(sb_eqe_word(&e, 5) >> 29, 1u) << "the reference tag";
            EXPECT_EQ(get_block_status(sb, sb_eqe_kind(&e), &e, nullptr), (u32)BLK_DIF_REFTAG_ERR);
            EXPECT_EQ(sb_eqe_abs_sch(&e), dus[du].col[i].abs_sch);
            const ndm_last_err &rec = dev.last_err[sb_eqe_abs_sch(&e)];
            EXPECT_EQ(rec.flag, 1u);
            EXPECT_EQ(rec.w[5], sb_eqe_word(&e, 5));
            /* The transfer's index moved back to the flash read it checked. */
            u32 fr = sb_eqe_cmd_idx(&e) + SB_CG1_FIRST;
            EXPECT_FALSE(sbc_is_flash_op(&sb->cmd[fr]));
            while (fr > 0 && !sbc_is_flash_op(&sb->cmd[fr]))
                fr--;
            EXPECT_EQ(rec.flash_blk, get_flash_block_from_pelorn_cmd(sb->cmd[fr].q2, &dev));
            EXPECT_EQ(rec.off, off(du, 0, i));
        }
        EXPECT_TRUE(standin_tobe_marks().empty());
    }
}

TEST_F(Submit, BusyWriteGroupHandsItsDuToTheSchedulerThread)
{
    start_drive(true);
    seed(1, 0, 0x33);
    /* The test holds the write group's submit lock. */
    ASSERT_EQ(dus[1].wg->trylock.exchange(0), 1u);
    superbuf *er = with_cb(chain(1));
    ndm_gen_cmd_for_erase(&zone, er, off(1, 0, 0), 0);
    ASSERT_EQ(ndm_submit_sb(er, &zone, 0), 0);
    EXPECT_EQ(ndm_wrgrp_queued(dus[1].wg), 1u);
    EXPECT_TRUE(doorbells().empty());
    EXPECT_GE(mp_ctr_get_val(card_ctr(&dev, CARD_CTR_WG_BUSY)), 1u);
    /* The scheduler thread keeps the mark while the lock is held. */
    ASSERT_TRUE(wait_for([&] { return mp_ctr_get_val(card_ctr(&dev, CARD_CTR_WG_BUSY_SCH)) >= 1; }));
    EXPECT_TRUE(doorbells().empty());
    dus[1].wg->trylock.store(1);
    ASSERT_TRUE(wait_for([&] { return doorbells().size() == 1; }));
    EXPECT_EQ(doorbells()[0], (u64)er->cmd_cnt[SB_CG1] << 40 | er->sb_no << 4);
    EXPECT_EQ(ndm_wrgrp_queued(dus[1].wg), 0u);
    msi();
    ASSERT_TRUE(wait_for([&] { return log.n.load() == 1; }));
    EXPECT_EQ(standin_pe_count(abs_of(1, 0), dus[1].first_eb), 1u);
    EXPECT_EQ(page_state(1, 0, 0), HW_PAGE_ERASED);
}

TEST_F(Submit, NonEwtWriteGoesInTwoStagesOnOnePlan)
{
    /* The card runs the front end's transfers; it does not program yet,
     * so the back end is answered by raw entries. A poller drains. */
    log.zone = &zone;
    start_drive(false);
    std::vector<u32> free_slots = slot_states();
    superbuf *sb = with_cb(chain(1));
    u64 o = off(2, 1, 0);
    ndm_gen_cmd_noewt_write(&zone, aligned(), mapped(4096), sb, o, 4096, nullptr, 0);
    ndm_gen_noewt_be(&zone, sb, o, nullptr, 0);
    inc_cmd_ctx_count(&zone);
    ASSERT_EQ(ndm_submit_sb(sb, &zone, 0), 0);
    /* The front end: its transfers into the chosen slots, the plan kept. */
    EXPECT_EQ(doorbells().back(), 8ull << 40 | sb->sb_no << 4);
    EXPECT_EQ(ndm_wrgrp_queued(dus[2].wg), 1u);
    EXPECT_NE(slot_states(), free_slots);
    ASSERT_TRUE(hw_sb_wait_idle(card.pc.card, 5000));
    engine(false);
    card_tail = 1;
    std::thread poller([&] { EXPECT_EQ(ndm_poll_for_pending_ios(&zone), 0); });
    /* Then the back end: one program per column in group 2, the write
     * credit, the column's back-end block and program code. */
    ASSERT_TRUE(wait_for([&] { return doorbells().size() == 2; }));
    EXPECT_EQ(doorbells().back(), 8ull << 49 | SB_DB_ESR_NOEWT | sb->sb_no << 4);
    EXPECT_EQ(ndm_wrgrp_queued(dus[2].wg), 0u);
    EXPECT_EQ(dus[2].wg->free.load(), 0u);
    for (u32 col = 0; col < 8; col++) {
        const superbuf_cmd &cmd = sb->cmd[416 + col];
        EXPECT_EQ(sbc_top16(&cmd), 0x8400u);
        EXPECT_EQ(sbc_credit(&cmd), dev.wr_credit);
        EXPECT_EQ(sbc_abs_sch(&cmd), abs_of(2, col));
        EXPECT_EQ(sbc_lo_word(&cmd), wrsram[col / 4].be_blk | dev.flash_cmd[6]) << col;
    }
    EXPECT_EQ(log.n.load(), 0u) << "a front end delivers no callback";
    answer(sb->sb_no, SB_ATTN_EARLY, false);
    ASSERT_TRUE(wait_for([&] { return dus[2].wg->free.load() == 1; }));
    EXPECT_EQ(slot_states(), free_slots);
    EXPECT_EQ(log.n.load(), 0u);
    answer(sb->sb_no, 0, false);
    poller.join();
    EXPECT_EQ(log.n.load(), 1u);
}

TEST_F(Submit, ReadOfAnOpenWriteBufferHoldsItsDwCommitBack)
{
    start_drive(true);
    engine(false);
    u64 o = off(0, 6, 0);
    started(0, 6);
    superbuf *dw = dwwrite(o, 1024);
    ASSERT_EQ(ndm_submit_sb(dw, &zone, SB_SUBMIT_LAST), 0);
    answer(dw->sb_no);
    ASSERT_TRUE(wait_for([&] { return dus[0].colst[1].dw_done.load() == 1; }));
    /* The read is built over the open write buffer: it reads write SRAM
     * (a context type that keeps write buffers open). */
    superbuf *rd = with_cb(chain(1));
    rd->hctx->eu_ctx_type = 2;
    ASSERT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, rd, o, 0, 1024, 0, 0, 0), 0);
    ASSERT_EQ(rd->hctx->slow_rd, 1u);
    EXPECT_EQ(dus[0].col[0].wr_rd.pend_rd.load(), 1u);
    superbuf *dc = dwcommit(o);
    size_t rung = doorbells().size();
    ASSERT_EQ(ndm_submit_sb(dc, &zone, 0), 0);
    EXPECT_EQ(doorbells().size(), rung);
    EXPECT_EQ(ndm_submit(&zone, &dc->hctx->plans[0]), -EBUSY);
    /* The read goes first; its submission lets the commit follow it. */
    ASSERT_EQ(ndm_submit_sb(rd, &zone, 0), 0);
    ASSERT_EQ(doorbells().size(), rung + 2);
    EXPECT_EQ((doorbells()[rung] >> 4) & 0x3FF, rd->sb_no);
    EXPECT_EQ((doorbells()[rung + 1] >> 4) & 0x3FF, dc->sb_no);
    EXPECT_EQ(dus[0].col[0].wr_rd.pend_rd.load(), 0u);
    EXPECT_EQ(states(0), std::vector<u32>(8, SCB_COL_COMMITTING));
}

TEST_F(Submit, TwoSubmittersOfOneDelayedWriteSplitOrWait)
{
    struct Case {
        const char *name;
        u32 flags;
        bool split;
    } cases[] = {{"chain complete: the second splits", SB_SUBMIT_LAST, true},
                 {"chain open: the second waits", 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        build_zone(4);
        log.heads.clear();
        log.n = 0;
        start_drive(true);
        engine(false);
        started(0, 5);
        started(1, 5);
        /* One DW-Write superbuffer with a plan on each DU's write group. */
        superbuf *dw = with_cb(chain(1));
        ndm_gen_cmd_dwwrite(&zone, host.data(), kDma, dw, off(0, 5, 0), 0, 1024, 0, 0);
        ndm_gen_cmd_dwwrite(&zone, host.data(), kDma, dw, off(1, 5, 0), 0, 1024, 0, 0);
        ASSERT_EQ(dw->hctx->plan_cnt, 2u);
        /* DU 1's group is busy while the first submitter gathers. */
        ASSERT_EQ(dus[1].wg->trylock.exchange(0), 1u);
        size_t rung = doorbells().size();
        ASSERT_EQ(ndm_submit_sb(dw, &zone, c.flags), 0);
        ASSERT_EQ(doorbells().size(), rung + 1);
        /* Both plans' ranges count; the plan not taken is skipped by the card. */
        EXPECT_EQ(doorbells().back(), 4ull << 40 | dw->sb_no << 4);
        const sb_plan &p1 = dw->hctx->plans[1];
        for (u32 i = p1.first[SB_CG1]; i <= p1.last[SB_CG1]; i++)
            EXPECT_TRUE(dw->cmd[i].q1 & 1ull << 57) << i;
        EXPECT_EQ(dw->hctx->plan_state[0], 2u);
        EXPECT_EQ(dw->hctx->plan_state[1], 1u);
        EXPECT_EQ(ndm_wrgrp_queued(dus[1].wg), 1u);
        dus[1].wg->trylock.store(1);
        /* The second submitter reaches plan 1 while the parent is with the card. */
        ndm_submit_next_trylock(&zone, 1);
        if (c.split) {
            /* The scheduler thread may hold the try-lock and split first. */
            ASSERT_TRUE(wait_for([&] { return doorbells().size() == rung + 2; }));
            u32 copy = (u32)(doorbells().back() >> 4) & 0x3FF;
            EXPECT_NE(copy, dw->sb_no);
            superbuf *cp = sb_of(ctl->chunk, copy);
            EXPECT_EQ(cp->hctx->parent, dw);
            for (u32 i = p1.first[SB_CG1]; i <= p1.last[SB_CG1]; i++)
                EXPECT_FALSE(cp->cmd[i].q1 & 1ull << 57) << i;
            const sb_plan &p0 = dw->hctx->plans[0];
            for (u32 i = p0.first[SB_CG1]; i <= p0.last[SB_CG1]; i++)
                EXPECT_TRUE(cp->cmd[i].q1 & 1ull << 57) << i;
            EXPECT_EQ(ndm_wrgrp_queued(dus[1].wg), 0u);
            answer(copy);
            answer(dw->sb_no);
            ASSERT_TRUE(wait_for([&] { return log.n.load() == 3; }));
            EXPECT_EQ(log.heads.back(), dw);
            EXPECT_EQ(cp->sb_state & 7, SB_STATE_FREE);
        } else {
            /* Plan 1 waits at its queue's head for the parent's completion,
             * which rings the parent again: that half needs the card to run
             * the parent's delayed write, so it is left to the engine's own
             * delayed writes. */
            EXPECT_EQ(doorbells().size(), rung + 1);
            EXPECT_EQ(ndm_wrgrp_queued(dus[1].wg), 1u);
            EXPECT_EQ(ndm_submit(&zone, &dw->hctx->plans[1]), -EBUSY);
            EXPECT_EQ(dw->hctx->split, 0u);
            EXPECT_EQ(dus[1].colst[0].dw_issued.load(), 0u);
        }
        if (c.split) {
            EXPECT_EQ(dus[1].colst[0].dw_issued.load(), 1u);
        }
        stop_drive();
    }
}

TEST_F(Submit, RingWrapsWithItsPhaseAndEveryCallbackRunsOnce)
{
    start_drive(true);
    const u32 total = 2100, batch = 100;
    dma_addr_t src = mapped(512);
    std::vector<u32> per_use;
    for (u32 done = 0; done < total; done += batch) {
        std::vector<superbuf *> sbs(batch);
        ASSERT_EQ(get_early_sb(ctl, 0, batch, sbs.data(), 0, 1), 0);
        u32 before = log.n.load();
        for (superbuf *sb : sbs)
            ASSERT_EQ(ndm_submit_sb(sram_clear(sb, src), &zone, 0), 0);
        msi();
        ASSERT_TRUE(wait_for([&] { return log.n.load() == before + batch; })) << done;
        for (superbuf *sb : sbs)
            put_early_sb(ctl, sb);
    }
    EXPECT_EQ(log.n.load(), total);
    std::vector<superbuf *> seen = log.heads;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(ctl->attn_head, total - SB_ATTN_ENTRIES);
    EXPECT_EQ(ctl->phase, 0u);
    EXPECT_EQ(reg(hw_gen3_aq_head), total - SB_ATTN_ENTRIES);
    EXPECT_EQ(ctl->outstanding.load(), 0u);
    EXPECT_EQ(reg(0x60070), total);
    /* Where the head now is lies an entry of the old phase: not consumed. */
    EXPECT_EQ(ctl->attn[ctl->attn_head] & 1, 1u);
}

TEST_F(Submit, ImmediateChainsCompleteInTheCompletionThread)
{
    start_drive(true);
    /* An immediate chain's callback runs in the ring drain itself; any other
     * goes through its completion queue. */
    struct Case {
        u32 flags;
        u64 queued;
    } cases[] = {{SB_SUBMIT_IMMEDIATE, 0}, {0, 1}};
    for (const Case &c : cases) {
        superbuf *sb = read(2);
        u32 before = log.n.load();
        /* Counted over every queue before the submission: the queue is
         * picked by it, and the completion may be queued by the time it
         * returns. */
        auto enqueued = [&] {
            u64 t = 0;
            for (u32 i = 0; i < dev.comp.node[0]->nq; i++)
                t += dev.comp.node[0]->q[i].enq.load();
            return t;
        };
        const u64 enq = enqueued();
        ASSERT_EQ(ndm_submit_sb(sb, &zone, c.flags), 0);
        msi();
        ASSERT_TRUE(wait_for([&] { return log.n.load() == before + 1; }));
        EXPECT_EQ(enqueued() - enq, c.queued) << c.flags;
        std::lock_guard<std::mutex> g(log.mu);
        EXPECT_EQ(log.threads.back(), ctl->compq_thread) << c.flags;
    }
    EXPECT_EQ(mp_ctr_get_val(card_ctr(&dev, CARD_CTR_IMM_COMPS)), 1u);
    ASSERT_TRUE(wait_for([&] { return dev.comp.imm_wait.load() == 0; }));
}

TEST_F(Submit, PollingDrainsTheRingWithOrWithoutTheThread)
{
    log.zone = &zone;
    /* The thread stopped: the poller alone drains to 0. */
    start_drive(false);
    for (u32 i = 0; i < 3; i++) {
        superbuf *sb = read(i % 4);
        inc_cmd_ctx_count(&zone);
        ASSERT_EQ(ndm_submit_sb(sb, &zone, 0), 0);
    }
    EXPECT_EQ(ndm_poll_for_pending_ios(&zone), 0);
    EXPECT_EQ(log.n.load(), 3u);
    EXPECT_EQ(zone.cmd_ctx_count, 0);
    stop_drive();

    /* With the thread running, it and a poller share the ring: each entry once. */
    start_drive(true);
    const u32 n = 200;
    std::vector<superbuf *> sbs;
    for (u32 i = 0; i < n; i++) {
        superbuf *sb = read(i % 4);
        inc_cmd_ctx_count(&zone);
        ASSERT_EQ(ndm_submit_sb(sb, &zone, 0), 0);
        sbs.push_back(sb);
    }
    std::atomic<int> rc{1};
    std::thread poller([&] { rc = ndm_poll_for_pending_ios(&zone); });
    for (u32 i = 0; i < 5; i++)
        msi();
    poller.join();
    EXPECT_EQ(rc.load(), 0);
    ASSERT_TRUE(wait_for([&] { return log.n.load() == n + 3; }));
    std::vector<superbuf *> seen(log.heads.begin() + 3, log.heads.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a callback ran twice";

    /* Frozen, a poller returns instead of waiting. */
    inc_cmd_ctx_count(&zone);
    sch3_freeze_card(&dev, "test");
    EXPECT_EQ(ndm_poll_for_pending_ios(&zone), -EIO);
    dec_cmd_ctx_count(&zone);
}

TEST_F(Submit, EntriesForSuperbuffersNotWithTheCardFreezeIt)
{
    enum Kind { NEVER, EARLY_READ, EARLY_TWICE };
    struct Case {
        const char *name;
        Kind kind;
        const char *text;
    } cases[] = {
        {"final of one never submitted", NEVER, "Completion of Invalid SBUF"},
        {"early of a read", EARLY_READ, "Early completion of invalid SBUF"},
        {"a second early of a DW-Commit", EARLY_TWICE, "Early completion of invalid SBUF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        plat_dmesg_clear();
        start_drive(true);
        engine(false);
        u32 e = 7u << 4;
        if (c.kind == EARLY_READ) {
            superbuf *sb = read(1);
            ASSERT_EQ(ndm_submit_sb(sb, &zone, 0), 0);
            e = sb->sb_no << 4 | SB_ATTN_EARLY;
        } else if (c.kind == EARLY_TWICE) {
            started(2, (u32)taken.size());
            superbuf *dc = dwcommit(off(2, (u32)taken.size() - 1, 0));
            ASSERT_EQ(ndm_submit_sb(dc, &zone, 0), 0);
            answer(dc->sb_no, SB_ATTN_EARLY);
            ASSERT_TRUE(wait_for([&] { return states(2) == std::vector<u32>(8, SCB_COL_IDLE); }));
            e = dc->sb_no << 4 | SB_ATTN_EARLY;
        }
        answer(e >> 4 & 0x3FF, e & SB_ATTN_EARLY);
        ASSERT_TRUE(wait_for([&] { return sch3_card_frozen(&dev); })) << [&] {
            std::string o = "head " + std::to_string(ctl->attn_head) + " word0 " + std::to_string(ctl->attn[0]);
            for (const hw_sb_event &ev : hw_sb_log(card.pc.card))
                o += "\n ev " + std::to_string(ev.kind) + " " + std::to_string(ev.word);
            for (const std::string &l : plat_dmesg_lines())
                o += "\n " + l;
            return o;
        }();
        /* Consumption stops: the next entry stays where it is. */
        u64 head = ctl->attn_head;
        answer(9);
        ASSERT_TRUE(plat_dmesg_wait("Freezing Scheduler thread for device 0", 5000));
        EXPECT_EQ(ctl->attn_head, head);
        int lines = 0;
        for (const std::string &l : plat_dmesg_lines())
            lines += l.find(c.text) != std::string::npos;
        EXPECT_EQ(lines, 1);
        EXPECT_TRUE(plat_dmesg_has("Then, replace this card."));
        /* Both threads still end when stopped. */
        stop_drive();
        /* The next case on a card and superbuffers set up afresh: EOI 0
         * resets the card's ring, the set-up the host's. */
        dbh_write_eoi(st, 0);
        taken.clear();
        deinit_common_sb(&dev, ctl);
        ctl = init_common_sb(&dev);
        ASSERT_NE(ctl, nullptr);
        dev.frozen = 0;
        (card.st->primary_fc ? card.st->primary_fc : &card.st->fc[0])->freeze = 0;
        card_tail = 0;
        card_phase = 1;
    }
}

TEST_F(Submit, SubmittersDoCompletionWorkAndOnlyTheLastOutWakes)
{
    start_drive(false);
    /* A submitter held inside a callback while a second one comes and goes. */
    std::atomic<int> stage{0};
    static std::atomic<int> *gate;
    gate = &stage;
    superbuf *held = chain(1);
    held->cb = [](superbuf *, int) {
        gate->store(1);
        while (gate->load() != 2)
            std::this_thread::yield();
    };
    held->hctx->comp_node = 0;
    held->hctx->comp_q = 0;
    free_sb_resource_without_submit(&zone, held);
    dev.comp.wake_comp = 1;
    std::thread a([&] { sch_dfc_fn(&zone, 1); });
    while (stage.load() != 1)
        std::this_thread::yield();
    sch_dfc_fn(&zone, 1);
    EXPECT_EQ(dev.comp.wake_comp.load(), 1u) << "not the last out";
    stage = 2;
    a.join();
    EXPECT_EQ(dev.comp.wake_comp.load(), 0u) << "the last out wakes";
    EXPECT_EQ(*sch.active, 0u);
    EXPECT_EQ(mp_ctr_get_val(card_ctr(&dev, CARD_CTR_COMPS + COMPQ_SUBMITTER)), 1u);
}

TEST_F(Submit, SchedulerThreadRelievesTwoOverloadedQueues)
{
    start_drive(false);
    ASSERT_EQ(start_sch_thread(&dev, nullptr), 0);
    for (u32 q = 0; q < 2; q++)
        for (u32 i = 0; i < 4; i++) {
            superbuf *sb = with_cb(chain(1));
            sb->hctx->comp_node = 0;
            sb->hctx->comp_q = (u8)q;
            free_sb_resource_without_submit(&zone, sb);
        }
    EXPECT_EQ(dev.comp.overloaded.load(), 3ull);
    check_for_overloaded_comp(&dev);
    ASSERT_TRUE(wait_for([&] { return log.n.load() == 8; }));
    ASSERT_TRUE(wait_for([&] { return dev.comp.overloaded.load() == 0; }));
    EXPECT_EQ(mp_ctr_get_val(card_ctr(&dev, CARD_CTR_COMPS + COMPQ_SCH)), 8u);
    stop_sch_thread(&dev);
}

TEST_F(Submit, CardInterruptsWakeTheCompletionThreadAndEoiRearms)
{
    start_drive(true);
    /* The card's MSI alone: no test nudges. */
    for (u32 round = 0; round < 2; round++) {
        u64 irqs = ctl->intr_cnt.load();
        superbuf *sb = read(round);
        u32 before = log.n.load();
        ASSERT_EQ(ndm_submit_sb(sb, &zone, 0), 0);
        ASSERT_TRUE(wait_for([&] { return log.n.load() == before + 1; }));
        EXPECT_GE(ctl->intr_cnt.load(), irqs + 1) << "round " << round << ": the EOI re-armed it";
    }
    /* A lost MSI: the read still completes by the thread's time limit. */
    std::string err;
    ASSERT_EQ(hw_knob_set(card.pc.card, "drop-irq", {"1"}, &err), 0) << err;
    u64 irqs = ctl->intr_cnt.load(), timeouts = mp_ctr_get_val(card_ctr(&dev, CARD_CTR_COMP_TIMEOUTS));
    superbuf *sb = read(3);
    u32 before = log.n.load();
    ASSERT_EQ(ndm_submit_sb(sb, &zone, 0), 0);
    ASSERT_TRUE(wait_for([&] { return log.n.load() == before + 1; }));
    EXPECT_EQ(ctl->intr_cnt.load(), irqs);
    EXPECT_GE(mp_ctr_get_val(card_ctr(&dev, CARD_CTR_COMP_TIMEOUTS)), timeouts + 1);
}

TEST_F(Submit, InterruptHandlerOnlyCountsAndWakes)
{
    start_drive(false);
    sb_intr_handler(&dev);
    sb_intr_handler(&dev);
    EXPECT_EQ(ctl->intr_cnt.load(), 2u);
    EXPECT_EQ(ctl->multi_intr.load(), 1u);
    EXPECT_EQ(ctl->intr_pending.load(), 1u);
    EXPECT_TRUE(doorbells().empty());
}

TEST_F(Submit, ReadQueueAndDeferredQueueDumps)
{
    start_drive(false);
    char buf[512];
    seq_file m;
    plat_seq_init(&m, buf, sizeof buf);
    dump_rd_q(&zone, &m, 0);
    dump_rd_q(&zone, &m, 24);
    /* DU 0's columns: channel c mod 4, subchannel c / 4 of slice 0. */
    EXPECT_STREQ(buf, "RDQ 0 0 0 0 : 0x0000000000003333 0x0000000000000000 :  0x0000000000000000 "
                      "0x0000000000000000 : 0 0 : 0x0000000000000000 0x0000000000000000\n");

    auto q = std::make_unique<ztc_deferredq>();
    init_defq(q.get());
    superbuf *a = chain(1), *b = chain(1);
    defq_enqueue_end(q.get(), a, 0, 2);
    EXPECT_FALSE(defq_threshold_hit(q.get(), 0, 2));
    defq_enqueue_front(q.get(), b, 0, 2);
    EXPECT_TRUE(defq_threshold_hit(q.get(), 0, 2));
    EXPECT_FALSE(defq_threshold_hit(q.get(), 0, 4));
    EXPECT_EQ(defq_dequeue(q.get(), 0, 2), b);
    EXPECT_EQ(defq_dequeue(q.get(), 0, 2), a);
    EXPECT_EQ(defq_dequeue(q.get(), 0, 2), nullptr);
    EXPECT_TRUE(defqs_empty(q.get(), 0));
    EXPECT_DEATH(defq_enqueue_end(q.get(), a, 1, 0), "ztc_deferredq");

    superbuf *w = dwstart(off(2, 0, 0)), *x = dwstart(off(2, 1, 0));
    enqueue_du_tail(q.get(), &w->hctx->plans[0], 2);
    enqueue_du_tail(q.get(), &x->hctx->plans[0], 2);
    plat_seq_init(&m, buf, sizeof buf);
    dump_duq(q.get(), 2, &m);
    char want[256];
    snprintf(want, sizeof want, "du 2 sbobj 0 sb %u op %x \ndu 2 sbobj 1 sb %u op %x \n", w->sb_no, w->sb_state,
             x->sb_no, x->sb_state);
    EXPECT_STREQ(buf, want);
    plat_dmesg_clear();
    dump_du_list_sbobj(q.get(), 2);
    snprintf(want, sizeof want, "  sbobj %p type %d sb %p   sbobj %p type %d sb %p ", (void *)&w->hctx->plans[0],
             (int)w->sb_type, (void *)w, (void *)&x->hctx->plans[0], (int)x->sb_type, (void *)x);
    EXPECT_TRUE(plat_dmesg_has(want)) << testing::PrintToString(plat_dmesg_lines());
    EXPECT_TRUE(is_du_queue_thresh(q.get()));
    EXPECT_EQ(dequeue_du_queue(q.get(), 2), &w->hctx->plans[0]);
    EXPECT_EQ(dequeue_du_queue(q.get(), 2), &x->hctx->plans[0]);
    EXPECT_TRUE(is_du_queue_empty(q.get(), 2));
    deinit_defq(q.get());
}

TEST_F(Submit, BlockedWriteGroupStateIsFreedAtUnblock)
{
    start_drive(false);
    engine(false);
    std::vector<u32> free_slots = slot_states();
    superbuf *ds = dwstart(off(3, 0, 0));
    ASSERT_EQ(ndm_submit_sb(ds, &zone, 0), 0);
    ASSERT_EQ(states(3), std::vector<u32>(8, SCB_COL_STARTING));
    ndm_wrgrp_hold *rec = ndm_wrgrp_state_block(&zone, ds);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->du, 3u);
    EXPECT_EQ(rec->cols, 0xFFull);
    EXPECT_EQ(ds->sb_type, 0u);
    EXPECT_EQ(ds->cmd_cnt[SB_CG0], 0u);
    EXPECT_EQ(ds->hctx->du_bitmap[0], 0u);
    ndm_wrgrp_state_unblock(&zone, rec);
    EXPECT_EQ(states(3), std::vector<u32>(8, SCB_COL_IDLE));
    EXPECT_EQ(slot_states(), free_slots);
    EXPECT_DEATH(wrgrp_state_free(&zone, 3, 0), "ztc_sch");
}

TEST_F(Submit, ZoneParametersCarryTheCompletionEntry)
{
    start_drive(false);
    ndm_zone_params p;
    EXPECT_EQ(sp_ndm_get_zone_params(nullptr, &p), -EINVAL);
    EXPECT_EQ(sp_ndm_get_zone_params(&zone, nullptr), -EINVAL);
    ASSERT_EQ(sp_ndm_get_zone_params(&zone, &p), 0);
    EXPECT_EQ(p.zone, &zone);
    EXPECT_EQ(p.num_du, 4u);
    EXPECT_EQ(p.size, 4 * zone.du_size);
    EXPECT_EQ(p.dfc, &sch_dfc_fn);
    EXPECT_STREQ(p.serial, "HALCARD");
    EXPECT_EQ(p.du[2].flags, 1u);
    EXPECT_EQ(p.du[2].wrgrp, 2u);
    EXPECT_EQ(p.du[2].slice_mask, 1u << 2);
    EXPECT_EQ(p.du[2].one, 1u);
}

} // namespace

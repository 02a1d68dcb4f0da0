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
#include <thread>
#include <vector>

#include "comp/sb_comp.h"
#include "comp/sb_compq.h"
#include "gen/gen_erase.h"
#include "gen/gen_read.h"
#include "gen/gen_write.h"
#include "gen3/hw_gen3.h"
#include "gen_fixture.h"
#include "kplat/host.h"
#include "kplat/sched.h"
#include "kplat/seq.h"
#include "sb/sb_mgmt.h"
#include "sched/defq.h"
#include "sched/sch_thread.h"
#include "sch3_freeze.h"
#include "submit/sb_submit.h"

namespace {

struct Calls {
    std::mutex mu;
    std::vector<superbuf *> heads;
    std::vector<task_struct *> threads;
    std::atomic<u32> n{0};
    ndm_zone *zone = nullptr;
};
Calls *calls;

void record_cb(superbuf *head, int)
{
    {
        std::lock_guard<std::mutex> g(calls->mu);
        calls->heads.push_back(head);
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
        calls = nullptr;
        GenRead::TearDown();
    }

    /* The card's side of the attention ring. */
    void answer(u32 sb_no, u32 bits = 0, bool irq = true)
    {
        dev.sb_ctl->attn[card_tail] = sb_no << 4 | bits | card_phase;
        if (++card_tail == SB_ATTN_ENTRIES) {
            card_tail = 0;
            card_phase ^= 1;
        }
        if (irq)
            sb_intr_handler(&dev);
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

    Calls log;
    u32 card_tail = 0, card_phase = 1;
};

TEST_F(Submit, ReadDoorbellNamesTheBusiestDuAndHoldsItsReadQueue)
{
    start_drive(false);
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
            EXPECT_EQ(sbc_lo_word(&cmd), col / 4 | 0x40000000u | dev.flash_cmd[6]) << col;
            EXPECT_EQ(sbc_row_word(&cmd), sb_row_word(28, col / 4, ds->hctx->col_wr[col].row));
            EXPECT_EQ(dus[0].colst[col].nslots, 1u);
        }
        EXPECT_EQ(ndm_wrgrp_queued(dus[0].wg), 0u);
        answer(ds->sb_no);
        ASSERT_TRUE(wait_for([&] { return states(0) == std::vector<u32>(8, SCB_COL_STARTED); }));

        superbuf *dw = dwwrite(o, 4096);
        ASSERT_EQ(ndm_submit_sb(dw, &zone, SB_SUBMIT_LAST), 0);
        EXPECT_EQ(doorbells().back(), 8ull << 40 | dw->sb_no << 4);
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
        EXPECT_EQ(states(0), std::vector<u32>(8, SCB_COL_IDLE));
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

TEST_F(Submit, BusyWriteGroupHandsItsDuToTheSchedulerThread)
{
    start_drive(true);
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
    answer(er->sb_no);
    ASSERT_TRUE(wait_for([&] { return log.n.load() == 1; }));
    EXPECT_EQ(standin_pe_count(abs_of(1, 0), dus[1].first_eb), 1u);
}

} // namespace

/* The scheduler's support calls for the FTL over a card the port brought
 * up, with the drive started: chains, mappings, error details, bad blocks,
 * the stored record's meta area, notifications and diagnostics. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "gen/gen_read.h"
#include "nand/hw_nand.h"
#include "nand/hw_pages.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "sb/sb_mgmt.h"
#include "sch3_standins.h"
#include "sch3_up.h"
#include "submit/sb_submit.h"

namespace {

std::atomic<int> cb_calls;
std::atomic<int> cb_errors;
void count_cb(superbuf *, int nerrors)
{
    cb_errors = nerrors;
    cb_calls++;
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

class Support : public Sch3Up {
protected:
    void SetUp() override
    {
        Sch3Up::SetUp();
        if (HasFatalFailure())
            return;
        build_zone();
        standin_reset();
        cb_calls = 0;
        cb_errors = -1;
        host.assign(1 << 20, 0);
    }
    void TearDown() override
    {
        standin_reset();
        Sch3Up::TearDown();
    }
    u8 *aligned(u32 at = 0) { return (u8 *)(((uintptr_t)host.data() + 127) & ~(uintptr_t)127) + at; }
    u64 off(u32 du, u32 wb, u32 li) { return du * zone.du_size + wb * zone.wb_row + li * 512ull; }
    void seed(u32 du, u32 col, u8 fill)
    {
        const ndm_scb_col &k = dus[du].col[col];
        std::vector<u8> page(part->page_size + 1024, 0xFF);
        memset(page.data(), fill, 512);
        ASSERT_EQ(hw_pages_program(card.pc.card, hw_page_die{0, k.slice, k.channel, k.subchannel}, 0, page.data(),
                                   (u32)page.size()),
                  0);
    }

    std::vector<u8> host;
};

/* The port's bring-up hands the scheduler its geometry and its stored
 * record; a read through the builders comes back through the port's
 * interrupt hook. */
TEST_F(Support, ThePortsCardServesTheDrive)
{
    const nemi_nand_params &p = dev.params;
    EXPECT_EQ(p.sched_config, st->vformat_buf + 53);
    EXPECT_EQ(dev.wb_bytes_col, part->page_size);
    EXPECT_EQ(dev.eb_bytes_col, part->page_size * part->pages_per_block);
    EXPECT_EQ(dev.row_bits, (u32)__builtin_ctzll(part->schan_bytes / 512) + 2);
    EXPECT_EQ(dev.slice_mask, 0xFFFu);
    start_drive(true);
    seed(1, 0, 0x11);
    seed(1, 1, 0x22);
    superbuf *sb = nullptr;
    ASSERT_EQ(get_early_sb(dev.sb_ctl, 0, 1, &sb, 0, 1), 0);
    sb->hctx->member[0] = sb;
    sb->hctx->head = sb;
    sb->hctx->chain_len = 1;
    sb->cb = count_cb;
    dma_addr_t dma = dbh_get_dma_addr(st, aligned(), 1024, 0);
    ASSERT_EQ(ndm_gen_cmd_read(&zone, aligned(), dma, sb, off(1, 0, 0), 0, 1024, 0, 0, 0), 0);
    inc_cmd_ctx_count(&zone);
    ASSERT_EQ(ndm_submit_sb(sb, &zone, 0), 0);
    ASSERT_TRUE(wait_for([] { return cb_calls.load() == 1; }));
    EXPECT_EQ(cb_errors.load(), 0);
    dec_cmd_ctx_count(&zone);
    dbh_put_dma_addr(st, dma, 1024, 0);
    for (u32 i = 0; i < 1024; i++)
        ASSERT_EQ(aligned()[i], i < 512 ? 0x11 : 0x22) << i;
    put_early_sb(dev.sb_ctl, sb);
}

} // namespace

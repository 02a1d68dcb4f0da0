/* The scheduler's support calls for the FTL over a card the port brought
 * up, with the drive started: chains, mappings, error details, bad blocks,
 * the stored record's meta area, notifications and diagnostics. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "err/pelorn_err.h"
#include "gen/gen_read.h"
#include "kplat/host.h"
#include "nand/hw_nand.h"
#include "nand/hw_pages.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "sb/sb_cmd.h"
#include "sb/sb_mgmt.h"
#include "sch3_standins.h"
#include "sch3_up.h"
#include "submit/sb_submit.h"
#include "support/sch_support.h"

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

TEST_F(Support, SuperbuffersForARequestByKindAndLength)
{
    const struct {
        const char *what;
        u32 flags;
        u64 len;
        u32 min_cmds, want;
    } cases[] = {
        {"write, 384 sectors", NDM_SB_F_WRITE, 384 * 512, 0, 1},
        {"write, 385 sectors", NDM_SB_F_WRITE, 385 * 512, 0, 2},
        {"read, two a sector, 192", NDM_SB_F_READ, 192 * 512, 0, 1},
        {"read, two a sector, 193", NDM_SB_F_READ, 193 * 512, 0, 2},
        {"read, three a sector, 128", NDM_SB_F_READ | NDM_SB_F_X3, 128 * 512, 0, 1},
        {"read, three a sector, 129", NDM_SB_F_READ | NDM_SB_F_X3, 129 * 512, 0, 2},
        {"write, four a sector, 96", NDM_SB_F_WRITE | NDM_SB_F_X4, 96 * 512, 0, 1},
        {"write, four a sector, 97", NDM_SB_F_WRITE | NDM_SB_F_X4, 97 * 512, 0, 2},
        {"write, two a sector, 193", NDM_SB_F_WRITE | NDM_SB_F_X3, 193 * 512, 0, 2},
        {"the minimum wins", NDM_SB_F_WRITE, 512, 385, 2},
        {"a part sector counts nothing", NDM_SB_F_WRITE, 384 * 512 + 511, 0, 1},
        {"neither kind: the columns", 0x80000, 1 << 20, 0, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ndm_get_num_sb(&zone, c.flags, c.len, c.min_cmds), c.want) << c.what;
}

TEST_F(Support, ChainsComeFromTheirPoolLinkedToTheirHead)
{
    start_drive(false);
    superbuf *head = nullptr;
    ASSERT_EQ(ndm_get_sb(&zone, NDM_SB_F_WRITE, 385 * 512, 0, 1, &head, 1u << 20), 0);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->hctx->chain_len, 2u);
    for (u32 i = 0; i < 2; i++) {
        superbuf *m = head->hctx->member[i];
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hctx->head, head);
        EXPECT_EQ(m->pool, 0u);
        EXPECT_GE(m->sb_no, 512u) << "the internal pool's";
        EXPECT_EQ(m->sb_state, SB_STATE_TAKEN | 1u << 20);
        EXPECT_EQ(m->zone, &zone);
    }
    EXPECT_EQ(head->hctx->member[0], head);
    /* Dirtied, reset, still one chain; the request bits stay until put. */
    head->cmd[40] = {1, 2};
    head->hctx->member[1]->hctx->nerr = 3;
    ndm_sb_init(&zone, head, 1);
    EXPECT_TRUE(sbc_empty(&head->cmd[40]));
    EXPECT_EQ(head->hctx->chain_len, 2u);
    EXPECT_EQ(head->hctx->member[1]->hctx->head, head);
    EXPECT_EQ(head->hctx->member[1]->hctx->nerr, 0u);
    EXPECT_EQ(ndm_put_sb(&zone, head), 2);

    superbuf *user = nullptr;
    ASSERT_EQ(ndm_get_sb(&zone, NDM_SB_F_USER | NDM_SB_F_READ, 29 * 4096, 0, 1, &user, 0), 0);
    EXPECT_EQ(user->hctx->chain_len, 1u);
    EXPECT_EQ(user->pool, 1u);
    EXPECT_LT(user->sb_no, 512u);
    EXPECT_EQ(ndm_put_sb(&zone, user), 1);

    /* An empty pool without waiting: nothing, and the line. A pool never
     * hands out its last superbuffer without waiting. */
    std::vector<superbuf *> all(511);
    ASSERT_EQ(get_early_sb(dev.sb_ctl, 1, 511, all.data(), 0, 0), 0);
    plat_dmesg_clear();
    superbuf *none = (superbuf *)&all;
    EXPECT_EQ(ndm_get_sb(&zone, NDM_SB_F_USER | NDM_SB_F_WRITE, 4096, 0, 1, &none, 0), -ENOMEM);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(plat_dmesg_has("ndm_get_sb : Failed to allocate SB for NIO"));
    for (superbuf *sb : all)
        put_early_sb(dev.sb_ctl, sb);
}

TEST_F(Support, AUserChainOfTwoStopsTheHost)
{
    start_drive(false);
    superbuf *head = nullptr;
    /* 30 units of 13 commands: 390, past one superbuffer. */
    /* The dying host's log, kept in a file the test reads after. */
    const std::string log = ::testing::TempDir() + "sch3_user_chain.log";
    std::remove(log.c_str());
    EXPECT_DEATH(
        {
            plat_dmesg_set_file(log);
            ndm_get_sb(&zone, NDM_SB_F_USER | NDM_SB_F_READ, 30 * 4096, 0, 1, &head, 0);
        },
        "BUG: failure at .*ndm_get_sb");
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(log.c_str());
    size_t alert = text.find("alert num_sb for user sb len 122880 flag 1179648 is 2");
    ASSERT_NE(alert, std::string::npos) << text;
    EXPECT_LT(alert, text.find("BUG: failure at")) << text;
}

/* Mappings recorded in a chain go back with it, whatever was reset or
 * unmapped before; a mapping that fails is 0 and recorded nowhere. */
TEST_F(Support, RecordedMappingsGoBackWithTheChain)
{
    start_drive(false);
    superbuf *head = nullptr;
    ASSERT_EQ(ndm_get_sb(&zone, NDM_SB_F_WRITE, 385 * 512, 0, 1, &head, 0), 0);
    superbuf *second = head->hctx->member[1];
    const unsigned before = plat_pci_dma_streaming(0);
    EXPECT_NE(ndm_get_wr_dma_addr(&zone, head, aligned(0), 0, 4096), 0u);
    EXPECT_NE(ndm_get_rd_dma_addr(&zone, head, aligned(4096), 4096), 0u);
    EXPECT_NE(ndm_map_dma_addr(&zone, second, aligned(8192), 512, 1), 0u);
    /* A fourth, unmapped by its owner before the chain goes. */
    dma_addr_t d = ndm_map_dma_addr(&zone, second, aligned(16384), 1024, 0);
    EXPECT_EQ(second->hctx->ndma, 2u);
    ndm_unmap_dma_addr(&zone, second, d, 1024, 0);
    EXPECT_EQ(second->hctx->ndma, 1u);
    EXPECT_EQ(plat_pci_dma_streaming(0), before + 3);
    ndm_sb_init(&zone, head, 0);
    EXPECT_EQ(head->hctx->ndma, 2u);

    plat_fail_add({PLAT_FAIL_DMA_MAP, 1, 0, "", 1});
    plat_dmesg_clear();
    EXPECT_EQ(ndm_get_wr_dma_addr(&zone, head, aligned(32768), 0, 4096), 0u);
    EXPECT_EQ(head->hctx->ndma, 2u);
    EXPECT_EQ(plat_pci_dma_streaming(0), before + 3);
    EXPECT_TRUE(plat_dmesg_has("ndm_map_dma_addr: DMA mapping of 4096 bytes"));

    EXPECT_EQ(ndm_put_sb(&zone, head), 2);
    EXPECT_EQ(plat_pci_dma_streaming(0), before);
}

TEST_F(Support, TheMappingRecordHoldsAtMost240)
{
    start_drive(false);
    superbuf *head = nullptr;
    ASSERT_EQ(ndm_get_sb(&zone, NDM_SB_F_WRITE, 512, 0, 1, &head, 0), 0);
    for (u32 i = 0; i < SB_DMA_RECS; i++)
        ASSERT_NE(ndm_map_dma_addr(&zone, head, aligned(128 * i), 128, 1), 0u);
    EXPECT_DEATH(ndm_map_dma_addr(&zone, head, aligned(0), 128, 1), "failure at .*ndm_map_dma_addr");
    EXPECT_EQ(ndm_put_sb(&zone, head), 1);
}

/* A UE in the third sector of a four-sector read: the error's details,
 * the failed unit's addresses and the column's last-error record. */
TEST_F(Support, AnUncorrectableSectorIsFoundByItsAddresses)
{
    start_drive(true);
    for (u32 c = 0; c < 4; c++)
        seed(1, c, (u8)(0x10 + c));
    const ndm_scb_col &k = dus[1].col[2];
    std::string err;
    ASSERT_EQ(hw_knob_set(card.pc.card, "sb-ue",
                          {std::to_string(k.slice), std::to_string(k.channel), std::to_string(k.subchannel), "0", "0"},
                          &err),
              0)
        << err;
    superbuf *head = nullptr;
    ASSERT_EQ(ndm_get_sb(&zone, NDM_SB_F_READ, 2048, 0, 1, &head, 0), 0);
    head->cb = count_cb;
    dma_addr_t dma = ndm_get_rd_dma_addr(&zone, head, aligned(), 2048);
    ASSERT_NE(dma, 0u);
    ASSERT_EQ(ndm_gen_cmd_read(&zone, aligned(), dma, head, off(1, 0, 0), 0, 2048, 0, 0, 0), 0);
    inc_cmd_ctx_count(&zone);
    ASSERT_EQ(ndm_submit_sb(head, &zone, 0), 0);
    ASSERT_TRUE(wait_for([] { return cb_calls.load() == 1; }));
    dec_cmd_ctx_count(&zone);
    EXPECT_EQ(cb_errors.load(), 1);
    ASSERT_EQ(ndm_get_num_errors(head), 1u);

    s64 eoff = 0;
    u32 abs = 0, pm = 0, bst = 0, cols = 0;
    ASSERT_EQ(ndm_get_einfo(&zone, head, 0, &eoff, &abs, &pm, &bst, &cols), 0);
    EXPECT_EQ(eoff, (s64)off(1, 0, 2));
    EXPECT_EQ(abs, k.abs_sch);
    EXPECT_EQ(bst, (u32)BLK_STATUS_UE);
    EXPECT_EQ(pm, 1u);
    EXPECT_EQ(cols, 1u << 2);
    EXPECT_EQ(get_col_index_from_dumap(abs, &dev), 2u);
    EXPECT_EQ(get_col_index_from_dumap(0xFF, &dev), ~0u);

    ndm_failed_off f;
    memset(&f, 0xA5, sizeof(f));
    ASSERT_EQ(ndm_get_failed_off_addr(&zone, head, 0, &f), 0);
    EXPECT_EQ(f.off, off(1, 0, 2));
    EXPECT_EQ(f.unit_len, 512u);
    EXPECT_EQ(f.dma, dma + 1024);
    EXPECT_EQ(f.host, (u64)(uintptr_t)aligned(1024));
    EXPECT_EQ(f.len, 512u);
    for (u32 w : f.rsvd)
        EXPECT_EQ(w, 0u);
    EXPECT_EQ(ndm_put_sb(&zone, head), 1);
}

} // namespace

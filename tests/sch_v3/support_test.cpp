/* The scheduler's support calls for the FTL over a card the port brought
 * up, with the drive started: chains, mappings, error details, bad blocks,
 * the stored record's meta area, notifications and diagnostics. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "err/pelorn_err.h"
#include "gen/gen_common.h"
#include "gen/gen_erase.h"
#include "gen3/hw_gen3.h"
#include "gen3/hw_sb.h"
#include "frame/hw_card.h"
#include "frame/hw_folder.h"
#include "test_util.h"
#include "lib/mp_ctr3.h"
#include "port/enor/enor.h"
#include "port/src/module/nemi_util.h"
#include "ztcsch_mgmt.h"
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

// Shared between whatever thread runs the completion and the test thread that polls, so both
// counters are atomic. SetUp sets them back to 0 and -1; a test that compares against an absolute
// count relies on that reset.
std::atomic<int> cb_calls;
std::atomic<int> cb_errors;
void count_cb(superbuf *, int nerrors)
{
    // The error count is stored before the call count goes up. A waiter that sees the new cb_calls
    // value therefore also sees the cb_errors that belongs to it; swapped, it could read the
    // previous run's number.
    cb_errors = nerrors;
    cb_calls++;
}

class Support : public Sch3Up {
protected:
    void SetUp() override
    {
        Sch3Up::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, not from this one.
        // Without this check build_zone would run on a card that never came up.
        if (HasFatalFailure())
            return;
        build_zone();
        standin_reset();
        cb_calls = 0;
        // -1 is no valid error count, so a later 0 can only have come from a callback that ran.
        cb_errors = -1;
        host.assign(1 << 20, 0);
    }
    void TearDown() override
    {
        standin_reset();
        Sch3Up::TearDown();
    }
    // Rounds the buffer's start up to 128 bytes and then adds at: data ending in 0x10 gives an
    // address ending in 0x80. The result keeps that alignment only if at is itself a multiple of
    // 128, and up to 127 bytes at the end of the 1 MiB are lost to the rounding.
    u8 *aligned(u32 at = 0) { return (u8 *)(((uintptr_t)host.data() + 127) & ~(uintptr_t)127) + at; }
    // Byte offset in the zone of sector li in write buffer wb of DU du. Consecutive sectors lie on
    // consecutive columns, so off(1, 0, 2) is column 2 of DU 1's first row. The ull suffix makes
    // the sector product 64 bits wide.
    u64 off(u32 du, u32 wb, u32 li) { return du * zone.du_size + wb * zone.wb_row + li * 512ull; }

    /* A read of len bytes from DU 1's first sector, through a chain of the
     * scheduler's, with an uncorrectable row 0 on column col; the chain
     * once completed with its one error, or null. */
    superbuf *failed_read(u32 col, u32 len, u32 flags, dma_addr_t *dma)
    {
        // Each column gets its own fill byte, 0x10 to 0x17. The read starts at column 0 and covers
        // len / 512 columns, so col must lie below that for the planted error to be met: 2048
        // bytes reach columns 0 to 3.
        for (u32 c = 0; c < 8; c++)
            seed(1, c, (u8)(0x10 + c));
        const ndm_scb_col &k = dus[1].col[col];
        std::string err;
        EXPECT_EQ(hw_knob_set(card.pc.card, "sb-ue",
                              {std::to_string(k.slice), std::to_string(k.channel), std::to_string(k.subchannel),
                               "0", "0"},
                              &err),
                  0)
            << err;
        // The helper returns a pointer, and gtest's ASSERT macros only work in functions returning
        // void. Hence the EXPECT calls and the explicit null return, which callers have to test
        // for.
        superbuf *head = nullptr;
        EXPECT_EQ(ndm_get_sb(&zone, NDM_SB_F_READ, len, 0, 1, &head, 0), 0);
        if (!head)
            return nullptr;
        head->cb = count_cb;
        *dma = ndm_get_rd_dma_addr(&zone, head, aligned(), len);
        // This mapping is recorded in the chain, so the caller frees it with ndm_put_sb alone. The
        // address is handed out only for comparing with what the error calls report.
        EXPECT_NE(*dma, 0u);
        EXPECT_EQ(ndm_gen_cmd_read(&zone, aligned(), *dma, head, off(1, 0, 0), 0, len, flags, 0, 0), 0);
        // The count is taken before the submit, since the completion may run before ndm_submit_sb
        // returns. Waiting for before + 1 also keeps the helper usable after earlier callbacks in
        // the same test.
        const int before = cb_calls.load();
        // Each direct submit in these tests raises the command context count first and lowers it
        // only after the callback was seen. The count thus covers the whole time the chain is in
        // flight.
        inc_cmd_ctx_count(&zone);
        EXPECT_EQ(ndm_submit_sb(head, &zone, 0), 0);
        EXPECT_TRUE(ztc_wait_for([&] { return cb_calls.load() == before + 1; }, 5000));
        dec_cmd_ctx_count(&zone);
        EXPECT_EQ(cb_errors.load(), 1);
        return head;
    }

    std::vector<u8> host;
};

/* The port's bring-up hands the scheduler its geometry and its stored
 * record; a read through the builders comes back through the port's
 * interrupt hook. */
TEST_F(Support, ThePortsCardServesTheDrive)
{
    const nemi_nand_params &p = dev.params;
    // The scheduler's record is no copy: it starts 53 bytes into the port's buffer. Byte k of
    // sched_config is byte 53 + k of vformat_buf, which the meta area tests use to turn one kind
    // of offset into the other.
    EXPECT_EQ(p.sched_config, st->vformat_buf + 53);
    EXPECT_EQ(dev.wb_bytes_col, part->page_size);
    EXPECT_EQ(dev.eb_bytes_col, part->page_size * part->pages_per_block);
    // Counting trailing zeros equals log2 only for a power of two, so this expectation also needs
    // schan_bytes / 512 to be one.
    EXPECT_EQ(dev.row_bits, (u32)__builtin_ctzll(part->schan_bytes / 512) + 2);
    EXPECT_EQ(dev.slice_mask, 0xFFFu);
    start_drive(true);
    seed(1, 0, 0x11);
    seed(1, 1, 0x22);
    superbuf *sb = nullptr;
    // The superbuffer comes straight from the pool and not through ndm_get_sb, so nothing has
    // linked it yet. The three lines after this make it a chain of one: its own first member, its
    // own head, length 1.
    ASSERT_EQ(get_early_sb(dev.sb_ctl, 0, 1, &sb, 0, 1), 0);
    sb->hctx->member[0] = sb;
    sb->hctx->head = sb;
    sb->hctx->chain_len = 1;
    sb->cb = count_cb;
    // Mapped through the port and therefore not recorded in the superbuffer. Putting the
    // superbuffer back would not release it; the matching dbh_put_dma_addr below has to.
    dma_addr_t dma = dbh_get_dma_addr(st, aligned(), 1024, 0);
    ASSERT_EQ(ndm_gen_cmd_read(&zone, aligned(), dma, sb, off(1, 0, 0), 0, 1024, 0, 0, 0), 0);
    inc_cmd_ctx_count(&zone);
    ASSERT_EQ(ndm_submit_sb(sb, &zone, 0), 0);
    ASSERT_TRUE(ztc_wait_for([] { return cb_calls.load() == 1; }, 5000));
    EXPECT_EQ(cb_errors.load(), 0);
    dec_cmd_ctx_count(&zone);
    // The mapping goes only after the callback, when the card has finished writing to the buffer,
    // and before the bytes are checked. A streaming mapping belongs to the device until it is
    // unmapped or synced.
    dbh_put_dma_addr(st, dma, 1024, 0);
    // 1024 bytes are two sectors and so two columns: the first 512 bytes must be column 0's 0x11,
    // the rest column 1's 0x22. A swapped or shifted column shows up at the index printed.
    for (u32 i = 0; i < 1024; i++)
        ASSERT_EQ(aligned()[i], i < 512 ? 0x11 : 0x22) << i;
    put_early_sb(dev.sb_ctl, sb);
}

TEST_F(Support, SuperbuffersForARequestByKindAndLength)
{
    // The cases sit on both sides of 384 commands per superbuffer. Plain writes take one command a
    // sector, reads two, X3 three on a read but two on a write, X4 four: 192 * 2, 128 * 3 and 96 *
    // 4 are all 384 and fit in one, and a sector more needs a second. Length is rounded down to
    // whole sectors, min_cmds raises the count if larger, and a request that is neither read nor
    // write ignores its length.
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
        {"neither kind: the columns", NDM_SB_F_OTHER, 1 << 20, 0, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ndm_get_num_sb(&zone, c.flags, c.len, c.min_cmds), c.want) << c.what;
}

TEST_F(Support, ChainsComeFromTheirPoolLinkedToTheirHead)
{
    start_drive(false);
    superbuf *head = nullptr;
    // 385 one-command sectors are one more than a superbuffer holds, the shortest plain write that
    // yields a chain of two.
    ASSERT_EQ(ndm_get_sb(&zone, NDM_SB_F_WRITE, 385 * 512, 0, 1, &head, 1u << 20), 0);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->hctx->chain_len, 2u);
    for (u32 i = 0; i < 2; i++) {
        superbuf *m = head->hctx->member[i];
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hctx->head, head);
        EXPECT_EQ(m->pool, 0u);
        // The two pools share one numbering: user superbuffers, pool 1, are numbered below 512,
        // and internal ones, pool 0, from 512 up.
        EXPECT_GE(m->sb_no, 512u) << "the internal pool's";
        // The shift binds tighter than the or, so this is the taken state plus bit 20, the last
        // argument of ndm_get_sb. The request bits are stored on both members, not just on the
        // head.
        EXPECT_EQ(m->sb_state, SB_STATE_TAKEN | 1u << 20);
        EXPECT_EQ(m->zone, &zone);
    }
    EXPECT_EQ(head->hctx->member[0], head);
    /* Dirtied, reset, still one chain; the request bits stay until put. */
    head->cmd[40] = {1, 2};
    // The second member is dirtied too, so the check below shows that ndm_sb_init walks the whole
    // chain from its head.
    head->hctx->member[1]->hctx->nerr = 3;
    ndm_sb_init(&zone, head, 1);
    EXPECT_TRUE(sbc_empty(&head->cmd[40]));
    EXPECT_EQ(head->hctx->chain_len, 2u);
    EXPECT_EQ(head->hctx->member[1]->hctx->head, head);
    EXPECT_EQ(head->hctx->member[1]->hctx->nerr, 0u);
    // The return value is the number of superbuffers put back, so it also confirms that the reset
    // kept the chain together.
    EXPECT_EQ(ndm_put_sb(&zone, head), 2);

    superbuf *user = nullptr;
    // A user request is counted in 4096-byte units of 13 commands: 29 * 13 = 377 stays within the
    // 384 of one superbuffer, the longest such read that does.
    ASSERT_EQ(ndm_get_sb(&zone, NDM_SB_F_USER | NDM_SB_F_READ, 29 * 4096, 0, 1, &user, 0), 0);
    EXPECT_EQ(user->hctx->chain_len, 1u);
    EXPECT_EQ(user->pool, 1u);
    EXPECT_LT(user->sb_no, 512u);
    EXPECT_EQ(ndm_put_sb(&zone, user), 1);

    /* An empty pool without waiting: nothing, and the line. A pool never
     * hands out its last superbuffer without waiting. */
    std::vector<superbuf *> all(511);
    // The user pool's numbers run from 0 to 511, so taking 511 leaves exactly one behind. The
    // request below fails although that one is still free.
    ASSERT_EQ(get_early_sb(dev.sb_ctl, 1, 511, all.data(), 0, 0), 0);
    plat_dmesg_clear();
    // Starts as a non-null address, so the null check after the call shows that ndm_get_sb clears
    // the result on failure and does not just leave it alone.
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
    // A log left by an earlier run could satisfy the searches below, so it is removed first.
    std::remove(log.c_str());
    // gtest runs the statement in a child process. The log file setting, and anything ndm_get_sb
    // took before it stopped, belong to the child; here head stays null and there is nothing to
    // put back. The file is how the child's log reaches this process.
    EXPECT_DEATH(
        {
            plat_dmesg_set_file(log);
            ndm_get_sb(&zone, NDM_SB_F_USER | NDM_SB_F_READ, 30 * 4096, 0, 1, &head, 0);
        },
        "BUG: failure at .*ndm_get_sb");
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(log.c_str());
    // 122880 is the 30 * 4096 bytes asked for, and the final 2 is the chain length that a user
    // request may not have. The line has to come before the BUG text, or a dying host would not
    // say why.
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
    // Streaming mappings are counted against this baseline, so only those made from here on
    // matter.
    const unsigned before = plat_pci_dma_streaming(0);
    EXPECT_NE(ndm_get_wr_dma_addr(&zone, head, aligned(0), 0, 4096), 0u);
    EXPECT_NE(ndm_get_rd_dma_addr(&zone, head, aligned(4096), 4096), 0u);
    EXPECT_NE(ndm_map_dma_addr(&zone, second, aligned(8192), 512, 1), 0u);
    /* A fourth, unmapped by its owner before the chain goes. */
    dma_addr_t d = ndm_map_dma_addr(&zone, second, aligned(16384), 1024, 0);
    // Records are kept per member: two mappings on the head and two on the second superbuffer.
    // Unmapping one drops its record as well; if it stayed, putting the chain would unmap the same
    // address twice.
    EXPECT_EQ(second->hctx->ndma, 2u);
    ndm_unmap_dma_addr(&zone, second, d, 1024, 0);
    EXPECT_EQ(second->hctx->ndma, 1u);
    EXPECT_EQ(plat_pci_dma_streaming(0), before + 3);
    // A reset must leave the records alone. Were ndma set to 0 here, the put at the end would no
    // longer know about the head's two mappings and they would leak.
    ndm_sb_init(&zone, head, 0);
    EXPECT_EQ(head->hctx->ndma, 2u);

    plat_fail_add({PLAT_FAIL_DMA_MAP, 1, 0, "", 1});
    plat_dmesg_clear();
    EXPECT_EQ(ndm_get_wr_dma_addr(&zone, head, aligned(32768), 0, 4096), 0u);
    // After the failed mapping both the head's records and the live mappings are as before, so no
    // 0 address was stored that the put would later try to unmap.
    EXPECT_EQ(head->hctx->ndma, 2u);
    EXPECT_EQ(plat_pci_dma_streaming(0), before + 3);
    EXPECT_TRUE(plat_dmesg_has("ndm_map_dma_addr: DMA mapping of 4096 bytes"));

    EXPECT_EQ(ndm_put_sb(&zone, head), 2);
    // One put releases the three remaining mappings across both members, with no unmap call from
    // the test.
    EXPECT_EQ(plat_pci_dma_streaming(0), before);
}

TEST_F(Support, APciMapIsAlignedForBothDirections)
{
    mark_resources();
    const u32 align = std::max(dev.params.dma_rd_align, dev.params.dma_wr_align);
    ASSERT_EQ(align, 128u);
    // 100 is below the alignment and no multiple of it: the address must still be aligned while
    // size stays as asked, not rounded up. The resource check inside the loop ties a leak to the
    // size that caused it.
    for (u32 size : {100u, 4096u, 65536u}) {
        SCOPED_TRACE(size);
        ndm_pci_map m{};
        ASSERT_EQ(ndm_alloc_pci_map(&zone, size, &m), 0);
        EXPECT_EQ(m.dma % align, 0u);
        EXPECT_EQ(m.size, size);
        // Writes the full size through the host address, so the memory has to be usable to its
        // last byte and not only up to some rounded-down length.
        memset((void *)(uintptr_t)m.host, 0x5A, size);
        ndm_free_pci_unmap(&zone, 0, &m);
        expect_nothing_left();
    }
    plat_fail_add({PLAT_FAIL_DMA_MAP, 1, 0, "", 1});
    ndm_pci_map m{};
    EXPECT_EQ(ndm_alloc_pci_map(&zone, 4096, &m), -ENOMEM);
    expect_nothing_left();
}

TEST_F(Support, TheMappingRecordHoldsAtMost240)
{
    start_drive(false);
    superbuf *head = nullptr;
    ASSERT_EQ(ndm_get_sb(&zone, NDM_SB_F_WRITE, 512, 0, 1, &head, 0), 0);
    for (u32 i = 0; i < SB_DMA_RECS; i++)
        ASSERT_NE(ndm_map_dma_addr(&zone, head, aligned(128 * i), 128, 1), 0u);
    // The one mapping too many stops the host, but only in the death test's child process. In this
    // process the record is still full and intact, so the put that follows returns every mapping.
    EXPECT_DEATH(ndm_map_dma_addr(&zone, head, aligned(0), 128, 1), "failure at .*ndm_map_dma_addr");
    EXPECT_EQ(ndm_put_sb(&zone, head), 1);
}

/* A UE in the third sector of a four-sector read: the error's details,
 * the failed unit's addresses and the column's last-error record. */
TEST_F(Support, AnUncorrectableSectorIsFoundByItsAddresses)
{
    start_drive(true);
    const ndm_scb_col &k = dus[1].col[2];
    dma_addr_t dma = 0;
    // 2048 bytes from column 0 cover columns 0 to 3, and the error sits on column 2. The failing
    // sector is thus neither first nor last, and a call that just reports an end of the request is
    // caught.
    superbuf *head = failed_read(2, 2048, 0, &dma);
    ASSERT_NE(head, nullptr);
    plat_dmesg_clear();
    ndm_sb_addr_len_dump(head);
    for (u32 i = 0; i < 4; i++) {
        char want[64];
        snprintf(want, sizeof(want), "vaddr %llx len 512", (unsigned long long)(uintptr_t)aligned(512 * i));
        EXPECT_TRUE(plat_dmesg_has(want)) << want;
    }
    EXPECT_EQ(plat_dmesg_lines().size(), 4u) << "one line per transfer to the host";
    ASSERT_EQ(ndm_get_num_errors(head), 1u);

    s64 eoff = 0;
    u32 abs = 0, pm = 0, bst = 0, cols = 0;
    ASSERT_EQ(ndm_get_einfo(&zone, head, 0, &eoff, &abs, &pm, &bst, &cols), 0);
    // The result names the failing sector itself and not the start of the request: DU 1's first
    // row plus 2 * 512 bytes. The column mask has only bit 2 set for the same reason.
    EXPECT_EQ(eoff, (s64)off(1, 0, 2));
    EXPECT_EQ(abs, k.abs_sch);
    EXPECT_EQ(bst, (u32)BLK_STATUS_UE);
    EXPECT_EQ(pm, 1u);
    EXPECT_EQ(cols, 1u << 2);
    EXPECT_EQ(get_col_index_from_dumap(abs, &dev), 2u);
    // An address that matches no column gives ~0u. Callers must check for it before using the
    // result as an index.
    EXPECT_EQ(get_col_index_from_dumap(0xFF, &dev), ~0u);

    ndm_failed_off f;
    // Filled with a non-zero pattern so that the zero check on rsvd below proves the call wrote
    // those words.
    memset(&f, 0xA5, sizeof(f));
    ASSERT_EQ(ndm_get_failed_off_addr(&zone, head, 0, &f), 0);
    EXPECT_EQ(f.off, off(1, 0, 2));
    EXPECT_EQ(f.unit_len, 512u);
    // The sector is the third, so bus and host address both lie 2 * 512 = 1024 bytes past the
    // start of the buffer.
    EXPECT_EQ(f.dma, dma + 1024);
    EXPECT_EQ(f.host, (u64)(uintptr_t)aligned(1024));
    EXPECT_EQ(f.len, 512u);
    for (u32 w : f.rsvd)
        EXPECT_EQ(w, 0u);

    /* The column's last error, decoded; the others' records are empty. */
    ndm_hw_status hs[8];
    // The array needs one entry per column, eight here. The 0xEE fill separates fields the call
    // writes from those it leaves: valid becomes 1 on all eight, while rsvd keeps its pattern.
    memset(hs, 0xEE, sizeof(hs));
    ASSERT_EQ(ndm_get_hw_status(&zone, 0, 1, hs), 0);
    EXPECT_EQ(hs[2].off, off(1, 0, 2));
    EXPECT_EQ(hs[2].flash_blk, dev.last_err[k.abs_sch].flash_blk);
    EXPECT_EQ(hs[2].be_status, 4u) << "a data error's back-end bit";
    EXPECT_EQ(hs[2].slice, k.slice);
    EXPECT_EQ(hs[2].channel, k.channel);
    EXPECT_EQ(hs[2].subchannel, k.subchannel);
    EXPECT_EQ(hs[2].rsvd, 0xEEEEEEEEEEEEEEEEull) << "not the call's to write";
    for (u32 c = 0; c < 8; c++)
        EXPECT_EQ(hs[c].valid, 1u);
    EXPECT_EQ(hs[0].off, 0u);
    // Pairs of kind and DU, each with one value out of range. The DU must be 0 to 3, so -1 and 4
    // are the nearest ones refused on either side, as -1 and 3 are for the kind.
    for (auto [kind, du] : {std::pair{3, 1}, {-1, 1}, {0, -1}, {0, 4}})
        EXPECT_EQ(ndm_get_hw_status(&zone, kind, du, hs), -EINVAL) << kind << " " << du;
    EXPECT_EQ(ndm_put_sb(&zone, head), 1);
}

/* A failed flash read with no transfer after its run: the details cannot
 * be had, and the host stops after saying where. */
TEST_F(Support, AFailedRunWithoutItsTransferStopsTheHost)
{
    start_drive(true);
    dma_addr_t dma = 0;
    // With NDM_RQ_FLASH_ONLY the read is built without transfers to the host. The flash command
    // still fails, so there is an error to ask about but no host address to go with it.
    superbuf *head = failed_read(0, 512, NDM_RQ_FLASH_ONLY, &dma);
    ASSERT_NE(head, nullptr);
    const std::string log = ::testing::TempDir() + "sch3_failed_run.log";
    std::remove(log.c_str());
    ndm_failed_off f{};
    EXPECT_DEATH(
        {
            plat_dmesg_set_file(log);
            ndm_get_failed_off_addr(&zone, head, 0, &f);
        },
        "BUG: failure at .*ndm_get_failed_off_addr");
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(log.c_str());
    char want[96];
    // The <0> is the kernel's emergency level prefix, so this also checks the level at which the
    // line is logged.
    snprintf(want, sizeof(want), "<0>sb %u flags ", head->sb_no);
    EXPECT_NE(text.find(want), std::string::npos) << text;
    // Flash commands start at slot 32. The run begins there, its first command is the one that
    // failed, and the search for a transfer ended at 33, one past it, without finding any.
    EXPECT_NE(text.find("begin_cmd_idx 32 err_cmd_idx 32 cmd_idx 33"), std::string::npos) << text;
    EXPECT_EQ(ndm_put_sb(&zone, head), 1);
}

TEST_F(Support, BadBlockQueriesReportTheBadColumns)
{
    const u64 eb = zone.eb_row;
    const ndm_scb_col &k5 = dus[2].col[5];
    standin_mark_bad(k5.slice, k5.channel, k5.subchannel, dus[2].first_eb, 9);
    // The zone ends at 4 * eb, so a range from eb over 3 * eb just fits while 3 * eb plus 2 * eb
    // runs past it. Offset and length must be whole multiples of eb and the length non-zero. A
    // refused call leaves the state untouched, which is why those cases expect the 0xEE fill back.
    const struct {
        const char *what;
        s64 off, len;
        int rc;
        u16 slices, cols;
    } cases[] = {
        {"clean", 0, (s64)(2 * eb), 0, 0, 0},
        {"column 5 of DU 2", (s64)(2 * eb), (s64)eb, 1, (u16)(1u << k5.slice), 1u << 5},
        {"a range over it", (s64)eb, (s64)(3 * eb), 1, (u16)(1u << k5.slice), 1u << 5},
        {"unaligned offset", 512, (s64)eb, -EINVAL, 0xEEEE, 0xEEEE},
        {"zero length", 0, 0, -EINVAL, 0xEEEE, 0xEEEE},
        {"part of a row", 0, (s64)eb / 2, -EINVAL, 0xEEEE, 0xEEEE},
        {"past the zone", (s64)(3 * eb), (s64)(2 * eb), -EINVAL, 0xEEEE, 0xEEEE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ndm_blk_state bs;
        memset(&bs, 0xEE, sizeof(bs));
        EXPECT_EQ(ndm_block_is_bad(&zone, c.off, c.len, &bs), c.rc);
        EXPECT_EQ(bs.slice_mask, c.slices);
        EXPECT_EQ(bs.col_mask, c.cols);
        // Three outcomes for each column: the fill if the call was refused, the planted reason 9
        // if the column is bad, and 0 for a good column within a valid range.
        for (u32 col = 0; col < 8; col++)
            EXPECT_EQ(bs.reason[col], c.rc < 0 ? 0xEE : (c.cols >> col & 1) ? 9 : 0) << col;
    }
}

/* Every asked column is tried; the first failure is what the FTL hears,
 * so a block it could not mark is not taken for retired. */
TEST_F(Support, MarkingTriesEveryColumnAndReportsTheFirstFailure)
{
    const u64 eb = zone.eb_row;
    plat_dmesg_clear();
    standin_fail_next_tobe(-EIO);
    // The low bits of the mask pick columns 0 to 3 and bit 16 asks for the pending mark. Only
    // column 0's mark fails, and the later successes must not overwrite its -EIO.
    EXPECT_EQ(ndm_block_mark_bad_noerr_check(&zone, (s64)eb, (s64)eb, 0x1000F), -EIO);
    EXPECT_TRUE(plat_dmesg_has("mark-tobe-bad failed, err -5"));
    const auto &marks = standin_tobe_marks();
    ASSERT_EQ(marks.size(), 3u) << "columns 1-3 after column 0 failed";
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(marks[i].reason, 6u);
        EXPECT_EQ(marks[i].channel, dus[1].col[i + 1].channel);
    }
    ndm_blk_state bs;
    // The return value is 1 although three columns are bad: it says whether something is bad, not
    // how much. The count has to come from col_mask.
    EXPECT_EQ(ndm_block_is_bad(&zone, (s64)eb, (s64)eb, &bs), 1);
    EXPECT_EQ(bs.col_mask, 0xEu) << "column 0 left in use, the others marked";
    /* Without the pending mark, the rest: nothing marked twice, no reason. */
    EXPECT_EQ(ndm_block_mark_bad(&zone, (s64)eb, (s64)eb, 0xFF, 0), 0);
    EXPECT_EQ(marks.size(), 3u);
    EXPECT_EQ(ndm_block_is_bad(&zone, (s64)eb, (s64)eb, &bs), 1);
    EXPECT_EQ(bs.col_mask, 0xFFu);
    EXPECT_EQ(ndm_block_mark_bad_common(&zone, 100, (s64)eb, 1, 0, 0), -EINVAL);
    EXPECT_TRUE(plat_dmesg_has("invalid args, len " + std::to_string(eb) + " off 100"));
}

TEST_F(Support, TheMetaAreaIsRewrittenWithItsCrcAndPersisted)
{
    // Offsets on rec count from the scheduler's record, offsets on want from the start of the
    // partition; the two differ by 53.
    u8 *rec = dev.params.sched_config;
    const u32 len = st->vformat_len;
    std::vector<u8> want(st->vformat_buf, st->vformat_buf + len);
    std::vector<u8> area(128);
    for (u32 i = 0; i < 128; i++)
        area[i] = (u8)(i * 7 + 3);
    // The area is 128 bytes, and offset plus length may not pass that: 100 + 29 and 128 + 1 both
    // reach 129. Negative values are refused on their own account. After all of these the record
    // must be byte for byte what it was.
    const struct {
        s32 off, len;
    } bad[] = {{100, 29}, {-1, 4}, {0, -1}, {0, 129}, {128, 1}};
    plat_dmesg_clear();
    for (const auto &b : bad) {
        EXPECT_EQ(ndm_vformat_write_meta_area(&zone, area.data(), b.off, b.len), -EINVAL) << b.off << "+" << b.len;
        EXPECT_EQ(ndm_vformat_read_meta_area(&zone, area.data(), b.off, b.len), -EINVAL) << b.off << "+" << b.len;
    }
    EXPECT_TRUE(plat_dmesg_has("Error write meta area"));
    EXPECT_TRUE(plat_dmesg_has("Error in reading meta area"));
    EXPECT_EQ(std::vector<u8>(st->vformat_buf, st->vformat_buf + len), want);

    /* Writes across sizes and offsets: each reads back, and NOR holds the
     * record with its CRC at partition byte 758, the port's 53 bytes as
     * they were. */
    const struct {
        s32 off, len;
    } writes[] = {{0, 128}, {0, 1}, {127, 1}, {5, 60}, {64, 64}, {123, 5}, {40, 0}};
    // Follows what the area should hold over all the writes, so a short write that disturbs its
    // neighbours is caught. The area is record bytes 577 to 704, directly before the CRC at 705.
    std::vector<u8> model(128);
    memcpy(model.data(), rec + 577, 128);
    u8 seed = 1;
    for (const auto &w : writes) {
        SCOPED_TRACE(std::to_string(w.off) + "+" + std::to_string(w.len));
        // For the last case this vector is empty and data() may be null, so a write of length 0
        // must succeed without reading the pointer.
        std::vector<u8> bytes((size_t)w.len);
        for (s32 i = 0; i < w.len; i++)
            bytes[(size_t)i] = (u8)(seed * 29 + i * 7);
        seed++;
        ASSERT_EQ(ndm_vformat_write_meta_area(&zone, bytes.data(), w.off, w.len), 0);
        std::copy(bytes.begin(), bytes.end(), model.begin() + w.off);
        memcpy(&want[53 + 577], model.data(), 128);
        // The CRC covers record bytes 44 to 704, 661 of them, and stops right before its own field
        // at 705. It is stored low byte first at 53 + 705 = 758. The copy in want is updated
        // before the CRC is taken, because the meta area is part of the sum.
        const u32 crc = nemi_crc32_le(0, &want[53 + 44], 661);
        for (u32 b = 0; b < 4; b++)
            want[758 + b] = (u8)(crc >> (8 * b));
        // The top byte is widened to u32 before the shift, since a value of 0x80 or more shifted
        // by 24 would not fit in an int.
        EXPECT_EQ(rec[705] | rec[706] << 8 | rec[707] << 16 | (u32)rec[708] << 24, crc);
        std::vector<u8> got(128);
        ASSERT_EQ(ndm_vformat_read_meta_area(&zone, got.data(), 0, 128), 0);
        EXPECT_EQ(got, model);
        if (w.len) {
            std::vector<u8> piece((size_t)w.len);
            ASSERT_EQ(ndm_vformat_read_meta_area(&zone, piece.data(), w.off, w.len), 0);
            EXPECT_EQ(piece, bytes);
        }
        std::vector<u8> nor(len);
        ASSERT_EQ(enor_read(st->nor_vformat, nor.data(), 0, len), 0);
        // Compares the whole record as read back from NOR, so a write that changes anything beyond
        // the meta area and the CRC fails here.
        EXPECT_EQ(nor, want);
    }

    /* NOR refusing every program: the write-back's error, and its line. */
    std::string err;
    ASSERT_EQ(hw_knob_set(card.pc.card, "nor-fail", {"program", "0", "0x8000000"}, &err), 0) << err;
    plat_dmesg_clear();
    EXPECT_LT(ndm_vformat_write_meta_area(&zone, area.data(), 0, 16), 0);
    EXPECT_TRUE(plat_dmesg_has("Error writing meta area to NOR"));
    ASSERT_EQ(hw_knob_set(card.pc.card, "nor-fail", {"off"}, &err), 0) << err;
}

/* Alternates go to the card through a synchronous Alt-Set nio; a zone
 * without the capability asks nothing of anyone. */
TEST_F(Support, AlternatesReachTheCardOnlyWhereTheZoneAllowsThem)
{
    start_drive(true);
    const s64 a1 = (s64)off(1, 1, 0), a2 = (s64)off(1, 2, 0);
    zone.caps = 0;
    // Taken after the drive has started, so that the drive's own allocations belong to the
    // baseline and only what the calls below leave behind is reported.
    mark_resources();
    plat_dmesg_clear();
    EXPECT_EQ(ndm_set_alternate_write_locations(&zone, a1, a2, 0), -ENOSYS);
    EXPECT_TRUE(plat_dmesg_has("Set alternate not supported"));
    expect_nothing_left();
    EXPECT_TRUE(hw_gen3_doorbells(card.pc.card).empty());

    zone.caps = 1;
    EXPECT_EQ(ndm_set_alternate_write_locations(&zone, a1, a1, 0), -EINVAL);
    EXPECT_TRUE(plat_dmesg_has("Invalid alternate locations specified"));
    plat_fail_add({PLAT_FAIL_MEMPOOL, 1, 0, "", 1});
    // The result is kept and the planned failure cleared before anything is checked, so the
    // allocation failure cannot carry over into later steps.
    const int nomem = ndm_set_alternate_write_locations(&zone, a1, a2, 0);
    plat_fail_clear();
    EXPECT_EQ(nomem, -ENOMEM);
    EXPECT_TRUE(plat_dmesg_has("Failed to allocate NIO for Alt set"));
    expect_nothing_left();

    // Drops earlier events, so the log read below holds only what the Alt-Set sends.
    hw_sb_log_clear(card.pc.card);
    ASSERT_EQ(ndm_set_alternate_write_locations(&zone, a1, a2, 0), 0);
    // Two rows on eight columns are sixteen commands, yet they must go out with a single doorbell.
    EXPECT_EQ(hw_gen3_doorbells(card.pc.card).size(), 1u);
    expect_nothing_left();
    /* The card took both rows on every column. */
    const u32 r1 = dus[1].base_row + gen_split_off(&zone, (u64)a1).wb_row_idx;
    const u32 r2 = dus[1].base_row + gen_split_off(&zone, (u64)a2).wb_row_idx;
    ASSERT_NE(r1, r2);
    std::vector<std::pair<u32, u32>> want, got;
    for (u32 c = 0; c < 8; c++)
        for (u32 r : {r1, r2})
            want.push_back({dus[1].col[c].abs_sch, sb_row_word(dev.row_bits, dus[1].col[c].subchannel, r)});
    // Only commands the card accepted and finished without error count. The column's address is
    // taken from bits 16 to 23 of q1 and the row word from the low half of q2, the same pair that
    // want is built from.
    for (const hw_sb_event &ev : hw_sb_log(card.pc.card))
        if (ev.kind == HW_SB_CMD && !ev.refused && ev.result == 0)
            got.push_back({(u32)(ev.q1 >> 16) & 0xFF, (u32)ev.q2});
    // Columns may be served in any order, so both lists are sorted first. Comparing whole lists
    // still catches a missing, extra or repeated command.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

TEST_F(Support, NotificationsCountWhateverThePersistGives)
{
    for (int rc : {0, -EIO}) {
        SCOPED_TRACE(rc);
        standin_reset();
        standin_report().persist_rc = rc;
        const u32 se = dev.secure_erases.load(), rc0 = dev.reconfigs.load();
        plat_dmesg_clear();
        EXPECT_EQ(ndm_notify_zone_reconfig(&zone), rc);
        EXPECT_EQ(ndm_notify_zone_secure_erase(&zone), rc);
        // Both counters go up with rc 0 and with -EIO alike. The event has happened either way, so
        // a failed persist must not hide it from the live count.
        EXPECT_EQ(dev.reconfigs.load(), rc0 + 1);
        EXPECT_EQ(dev.secure_erases.load(), se + 1);
        EXPECT_EQ(standin_persists(), 2u);
        EXPECT_EQ(plat_dmesg_has("Zone secure erase stat update fail(error: -5)."), rc != 0);
    }
    // Six calls leave 2 in each of the two counters, so some kinds count in neither. An unknown
    // kind such as 99 is ignored and must not index past the array.
    for (u32 kind : {0u, 1u, 2u, 3u, 4u, 99u})
        ndm_inc_rd_error_stats(&zone, kind);
    EXPECT_EQ(dev.rd_errs[0].load(), 2u);
    EXPECT_EQ(dev.rd_errs[1].load(), 2u);
}

TEST_F(Support, PowerCreditAndRunTimeCredits)
{
    dev.max_power_credit = 1000;
    // The threshold is a percentage of max_power_credit: 50 of 1000 gives 500 and 33 gives 330.
    // The value must reach the card's register as well as the field in dev.
    ndm_power_credit_set_perf_threshold(&dev, 50);
    EXPECT_EQ(dev.power_credit, 500u);
    EXPECT_EQ(reg(DBH_REG_POWER_CREDIT), 500u);
    ndm_power_credit_set_perf_threshold(&dev, 33);
    EXPECT_EQ(reg(DBH_REG_POWER_CREDIT), 330u);

    start_drive(false);
    dev.rd_credits = 4;
    dev.wr_credits = 5;
    dev.er_credits = 6;
    /* The credit byte of the first flash command of a read and an erase. */
    auto credits = [&] {
        superbuf *head = nullptr;
        EXPECT_EQ(ndm_get_sb(&zone, NDM_SB_F_READ, 512, 0, 1, &head, 0), 0);
        EXPECT_EQ(ndm_gen_cmd_read(&zone, aligned(), 0x100000, head, off(1, 0, 0), 0, 512, NDM_RQ_FLASH_ONLY, 0, 0),
                  0);
        ndm_gen_cmd_for_erase(&zone, head, off(2, 0, 0), 0);
        std::vector<u32> v;
        for (u32 i = 32; i < 32u + head->cmd_cnt[SB_CG1]; i++)
            if (sbc_is_flash_op(&head->cmd[i]))
                v.push_back(sbc_credit(&head->cmd[i]));
        ndm_put_sb(&zone, head);
        return std::vector<u32>{v.front(), v.back()};
    };
    EXPECT_EQ(credits(), (std::vector<u32>{1, 3})) << "as the drive started";
    dpt_op_credit_set_reset(&dev, 0);
    EXPECT_EQ(credits(), (std::vector<u32>{0, 0}));
    EXPECT_EQ(dev.wr_credit, 0u);
    // Mode 1 loads the configured values, 4 for reads and 6 for erases, where mode 0 set all
    // credits to 0. The write credit is checked in dev directly, because the helper builds no
    // write.
    dpt_op_credit_set_reset(&dev, 1);
    EXPECT_EQ(credits(), (std::vector<u32>{4, 6}));
    EXPECT_EQ(dev.wr_credit, 5u);
    dpt_op_credit_set_reset(&dev, 2);
    EXPECT_EQ(credits(), (std::vector<u32>{4, 6})) << "another mode changes nothing";
}

TEST_F(Support, WordLineContextsLinkEveryDu)
{
    mark_resources();
    ndm_wl_inst inst{&zone, 4096, nullptr, 0};
    ndm_wl_ctx_type *types = nullptr;
    EXPECT_EQ(ndm_alloc_wl_ctx_types(&inst, &types, 0), -EINVAL);
    plat_fail_add({PLAT_FAIL_DMA_COHERENT, 5, 0, "", 1});
    EXPECT_EQ(ndm_alloc_wl_ctx_types(&inst, &types, 13), -ENOMEM);
    // A failed allocation must leave the caller's pointer null and give back whatever was taken
    // before it, or the next attempt would start with a leak.
    EXPECT_EQ(types, nullptr);
    expect_nothing_left();
    plat_fail_clear();

    ASSERT_EQ(ndm_alloc_wl_ctx_types(&inst, &types, 13), 0);
    for (u32 t = 0; t < 13; t++) {
        EXPECT_NE(types[t].host, 0u);
        EXPECT_NE(types[t].dma, 0u);
        EXPECT_EQ(types[t].size, 4096u);
    }
    inst.types = types;
    inst.ntypes = 13;
    ASSERT_EQ(ndm_alloc_wl_ctx(&inst), 0);
    for (u32 d = 0; d < zone.num_du; d++)
        for (u32 t = 0; t < 13; t++) {
            // Each DU points into the one shared types array and does not copy it. The first three
            // types fill both slots, the others only the first, and their second slot must be
            // null.
            EXPECT_EQ(dus[d].wl_slot[t][0], &types[t]) << d << "/" << t;
            EXPECT_EQ(dus[d].wl_slot[t][1], t < 3 ? &types[t] : nullptr) << d << "/" << t;
        }
    inst.ntypes = 12;
    // Twelve types are one too few, and that stops the host instead of returning an error. It
    // happens in the child process, so the links made above are still there to be freed.
    EXPECT_DEATH(ndm_alloc_wl_ctx(&inst), "failure at .*ndm_alloc_wl_ctx");
    // The links go before the types they point to. In the other order the DUs would for a moment
    // hold pointers to freed memory. The count of 13 is passed explicitly, as inst.ntypes now says
    // 12.
    ndm_free_wl_ctx(&inst);
    ndm_free_wl_ctx_types(&inst, types, 13);
    expect_nothing_left();
}

TEST_F(Support, CallsWithNothingToDo)
{
    EXPECT_EQ(ndm_init_io_structures(&zone), 0);
    EXPECT_EQ(ndm_notify_du_bad(&zone, 1), 0);
    EXPECT_EQ(ndm_notify_reconstruct_done(&zone), 0);
    EXPECT_EQ(ndm_submit_partial_io(nullptr), 0);
    EXPECT_EQ(xor_buf_init(&zone), 0);
    EXPECT_EQ(ndm_wake_after(&zone), 1);
    // Nine entries for eight columns: the first eight must become ~0, no alternate, and the ninth
    // keeps its 0 to show that the call writes no further.
    std::vector<u64> alts(9, 0);
    EXPECT_EQ(ndm_scan_alternate_write_locations(&zone, 0, alts.data()), 0);
    EXPECT_EQ(std::vector<u64>(alts.begin(), alts.begin() + 8), std::vector<u64>(8, ~0ull));
    EXPECT_EQ(alts[8], 0u) << "one per column";
    EXPECT_DEATH(ndm_get_dma_buffer(&zone, 4096), "failure at .*ndm_get_dma_buffer");
    EXPECT_DEATH(ndm_free_dma_buffer(&zone, aligned()), "failure at .*ndm_free_dma_buffer");
}

TEST_F(Support, OffsetsNameTheirColumnAndEraseCount)
{
    u32 sl = 0, ch = 0, sc = 0;
    u64 ca = 0;
    /* DU 2, write buffer 3, row 5, column 6. */
    const u64 o = 2 * zone.du_size + 3 * zone.wb_row + 5 * zone.sector_row + 6 * 512;
    ndm_get_offset_info(&zone, o, 2, &sl, &ch, &sc, &ca);
    EXPECT_EQ(sl, dus[2].col[6].slice);
    EXPECT_EQ(ch, dus[2].col[6].channel);
    EXPECT_EQ(sc, dus[2].col[6].subchannel);
    EXPECT_EQ(ca, 5u * 512 + 3ull * dev.wb_bytes_col);

    start_drive(true);
    // The count must rise by one with each completed erase of DU 1. DU 0 is read at the end and
    // still gives 0, so counts are kept per DU.
    EXPECT_EQ(ndm_get_ec_count(&zone, (s64)zone.du_size), 0u);
    for (u32 n = 1; n <= 2; n++) {
        superbuf *head = nullptr;
        ASSERT_EQ(ndm_get_sb(&zone, NDM_SB_F_OTHER, 0, 0, 1, &head, 0), 0);
        head->cb = count_cb;
        ndm_gen_cmd_for_erase(&zone, head, zone.du_size, 0);
        inc_cmd_ctx_count(&zone);
        ASSERT_EQ(ndm_submit_sb(head, &zone, 0), 0);
        ASSERT_TRUE(ztc_wait_for([&] { return cb_calls.load() == (int)n; }, 5000));
        dec_cmd_ctx_count(&zone);
        ndm_put_sb(&zone, head);
        EXPECT_EQ(ndm_get_ec_count(&zone, (s64)zone.du_size), n);
    }
    EXPECT_EQ(ndm_get_ec_count(&zone, 0), 0u);
}

/* The reply holds persisted totals plus live counts at the management
 * record's places. */
TEST_F(Support, DiagnosticsAddLiveCountsToThePersistedTotals)
{
    start_drive(false);
    ndm_persisted_totals &p = dev.persisted;
    p.rd_bytes = 1000;
    p.wr_bytes = 2000;
    p.user_rd_bytes = 300;
    p.user_wr_bytes = 400;
    p.power_on_mins = 60;
    p.power_cycle_count = 7;
    p.reboot_count = 8;
    p.num_fw_update = 2;
    p.num_temp_shutdowns = 1;
    p.num_unrec_raid = 10;
    p.num_rec_raid = 20;
    p.num_configs = 3;
    p.num_secure_erases = 4;
    p.num_temp_throttle = 5;
    p.num_pwr_throttle = 6;
    mp_ctr_add(card_ctr(&dev, CARD_CTR_RD_BYTES), 11);
    mp_ctr_add(card_ctr(&dev, CARD_CTR_WR_BYTES), 22);
    mp_ctr_add(card_ctr(&dev, CARD_CTR_WR_BYTES2), 33);
    /* Host bytes on two dies: only die 0's blocks count. */
    mp_ctr_add(subchannel_ctr(&dev, sch_ctr_block(&dev, 0, 0, 0, 0), SCH_CTR_HOST_BYTES), 5);
    mp_ctr_add(subchannel_ctr(&dev, sch_ctr_block(&dev, 11, 3, 3, 0), SCH_CTR_HOST_BYTES), 6);
    mp_ctr_add(subchannel_ctr(&dev, sch_ctr_block(&dev, 4, 1, 2, 0), SCH_CTR_HOST_BYTES + 2), 7);
    mp_ctr_add(subchannel_ctr(&dev, sch_ctr_block(&dev, 4, 1, 2, 1), SCH_CTR_HOST_BYTES + 2), 1000);
    dev.reconfigs = 1;
    dev.secure_erases = 2;
    ndm_inc_rd_error_stats(&zone, 0);
    ndm_inc_rd_error_stats(&zone, 3);
    ndm_inc_rd_error_stats(&zone, 3);
    standin_reports &r = standin_report();
    r.power_on_mins = 15;
    for (u32 s = 0; s < 12; s++) {
        r.bad[s] = s + 1;
        r.grown[s] = s;
    }
    r.pe.total_ec = 123456;
    r.pe.max_ec = 90;
    r.pe.min_ec = 3;
    r.pe.avg_ec[0] = 40;
    r.pe.life[0] = 9900;
    // The first two values are live throttle counts, added to the persisted 5 and 6 to give 7 and
    // 9. Then come the two throttle states, the performance ratio and the warning threshold.
    const u32 dm[6] = {2, 3, 1, 3, 80, 358};
    memcpy(r.dm, dm, sizeof(dm));

    auto req = std::make_unique<ndm_mgmt_options_s>();
    // The request is filled with 0xCC first, so a zero in the reply was written there by the call
    // and was not simply there before.
    memset(req.get(), 0xCC, sizeof(*req));
    ndm_diags_req_s &o = req->u.diags;
    // Set to 2 beforehand: the reported state 3 is not passed on, and this value surviving is the
    // proof.
    o.pwr_throttle_status = 2;
    ASSERT_EQ(diags_get_stats(&dev, &o), 0);
    EXPECT_EQ(o.stats[0][0][0].total_bytes, 1011u);
    EXPECT_EQ(o.stats[1][0][0].total_bytes, 2055u);
    EXPECT_EQ(o.stats[0][0][0].requests, 0u) << "the rest of the array zeroed";
    EXPECT_EQ(o.stats[2][15][31].total_bytes, 0u);
    EXPECT_EQ(o.user_read_bytes, 311u);
    EXPECT_EQ(o.user_write_bytes, 407u);
    EXPECT_EQ(o.power_on_mins, 75u);
    EXPECT_EQ(o.power_cycle_count, 7u);
    EXPECT_EQ(o.reboot_count, 8u);
    EXPECT_EQ(o.num_fw_update, 2u);
    EXPECT_EQ(o.num_temp_shutdowns, 1u);
    // Kind 3 was raised twice and kind 0 once, giving 10 + 2 unrecoverable and 20 + 1 recovered
    // errors.
    EXPECT_EQ(o.num_unrecoverable_errors_raid, 12u);
    EXPECT_EQ(o.num_recovered_errors_raid, 21u);
    EXPECT_EQ(o.num_configs, 4u);
    EXPECT_EQ(o.num_secure_erases, 6u);
    EXPECT_EQ(o.num_unrecoverable_errors_dpp, 0u);
    EXPECT_EQ(o.num_raid_groups, 0u);
    const u32 per_db = dev.params.slices_per_db;
    ASSERT_GT(per_db, 0u);
    u32 bad0 = 0, grown0 = 0;
    // Bad blocks are reported per group of per_db slices, so entry 0 is the sum over the first
    // group. With two slices to a group it would be 1 + 2 = 3 bad and 0 + 1 = 1 grown.
    for (u32 s = 0; s < per_db; s++) {
        bad0 += s + 1;
        grown0 += s;
    }
    EXPECT_EQ(o.num_bad_blocks[0], bad0);
    EXPECT_EQ(o.num_grown_bad_blocks[0], grown0);
    EXPECT_EQ(o.fixed_pt_scale, 100u);
    EXPECT_EQ(o.total_erase_count, 123456u);
    EXPECT_EQ(o.max_erase_count, 90u);
    EXPECT_EQ(o.min_erase_count, 3u);
    EXPECT_EQ(o.pe_avg_counts[0], 40u);
    EXPECT_EQ(o.pe_life_pct[0], 9900u);
    EXPECT_EQ(o.num_temp_throttle, 7u);
    EXPECT_EQ(o.num_pwr_throttle, 9u);
    EXPECT_EQ(o.temp_throttle_status, 1u);
    EXPECT_EQ(o.pwr_throttle_status, 2u) << "a state of 3 is not copied";
    EXPECT_EQ(o.perf_ratio, 80u);
    EXPECT_EQ(o.warning_threshold_in_k, 358);
    const nemi_nand_params &pp = dev.params;
    // The first factor is widened before multiplying, so the whole product is worked out in 64
    // bits.
    const u64 slice_bytes =
        (u64)pp.subchannels_per_channel * pp.channels_per_slice * pp.eb_per_subchannel * pp.eb_bytes_per_column;
    EXPECT_EQ(o.num_zones, 1u);
    EXPECT_EQ(o.zone_phy_info[0].start, 0u);
    EXPECT_EQ(o.zone_phy_info[0].len, 12 * slice_bytes);
    EXPECT_EQ(o.zone_phy_info[0].slicemask, 0xFFFu);
    EXPECT_EQ(o.zone_phy_info[0].bi, 8);
    /* The record's zone count and entry, as the second generation lays them. */
    const u8 *rec = dev.params.sched_config;
    EXPECT_EQ(rec[44] | rec[45] << 8, 1);
    EXPECT_EQ(rec[565] | rec[566] << 8, 8);
    EXPECT_EQ(rec[573] | rec[574] << 8 | rec[575] << 16 | (u32)rec[576] << 24, 0xFFFu);
}

/* A zone starting past slice 0 starts where its first slice does. */
TEST_F(Support, ADiagnosticsZoneStartsAtItsFirstSlice)
{
    // Slices 4 to 7: the start comes from the lowest set bit, 4, and the size from the number of
    // bits, also 4. The 0xAB fill shows that rsvd is left as the caller had it.
    zone.slice_mask = 0xF0;
    ndm_diags_info info;
    memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(ndm_get_diags_info(&dev, &info), 0);
    const nemi_nand_params &pp = dev.params;
    const u64 slice_bytes =
        (u64)pp.subchannels_per_channel * pp.channels_per_slice * pp.eb_per_subchannel * pp.eb_bytes_per_column;
    EXPECT_EQ(info.nzones, 1u);
    EXPECT_EQ(info.zone[0].start, 4 * slice_bytes);
    EXPECT_EQ(info.zone[0].size, 4 * slice_bytes);
    EXPECT_EQ(info.zone[0].slice_mask, 0xF0u);
    EXPECT_EQ(info.zone[0].rsvd, 0xABABABABABABABABull);
    EXPECT_EQ(info.zone[0].cols, 8u);
}

/* Over a card folder: what the meta area was given is what the port reads
 * from NOR at the next bring-up, after a clean stop and after a cut. */
class SupportFolder : public Support {
protected:
    void SetUp() override
    {
        // The folder has to exist before Support::SetUp, which brings the card up from card_dir.
        // In TearDown the order is reversed, so the tree goes only after the card has let go of
        // it.
        root = ztc_make_temp_dir("sch3vf");
        card_dir = root + "/card";
        std::string err;
        ASSERT_EQ(hw_mkcard(card_dir, {0x50, 1u, {}, {}}, &err), 0) << err;
        Support::SetUp();
    }
    void TearDown() override
    {
        Support::TearDown();
        ztc_remove_tree(root);
    }
    std::string root;
};

TEST_F(SupportFolder, TheMetaAreaComesBackAfterARestart)
{
    // The pattern differs between the rounds. If the second write were lost, the first round's
    // data would still be in NOR and would fail the comparison.
    for (hw_end end : {HW_END_STOP, HW_END_RUNNING}) {
        SCOPED_TRACE(end == HW_END_STOP ? "stopped" : "cut");
        std::vector<u8> area(128);
        for (u32 i = 0; i < 128; i++)
            area[i] = (u8)(i * 13 + (end == HW_END_STOP ? 1 : 2));
        ASSERT_EQ(ndm_vformat_write_meta_area(&zone, area.data(), 0, 128), 0);
        // A copy, because the teardown below ends this bring-up and the next one supplies the
        // buffer it is compared with.
        const std::vector<u8> port_rec(st->vformat_buf, st->vformat_buf + 53);
        // Set just for this one teardown and put back right after it, so the final teardown at the
        // end of the test is a plain stop again.
        card_end = end;
        // Calls the parent's TearDown and SetUp, not this class's own, which would delete the
        // folder and make an empty card. Only the card and the port go down and come up again.
        Support::TearDown();
        card_end = HW_END_STOP;
        Support::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        std::vector<u8> got(128);
        ASSERT_EQ(ndm_vformat_read_meta_area(&zone, got.data(), 0, 128), 0);
        EXPECT_EQ(got, area);
        const u8 *rec = dev.params.sched_config;
        EXPECT_EQ(rec[705] | rec[706] << 8 | rec[707] << 16 | (u32)rec[708] << 24, nemi_crc32_le(0, rec + 44, 661));
        EXPECT_EQ(std::vector<u8>(st->vformat_buf, st->vformat_buf + 53), port_rec);
    }
}

} // namespace

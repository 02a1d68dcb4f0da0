/*
 * Plugs a model card for a scheduler test and fills in the scheduler's records of it by hand.
 * SetUp plugs the card and copies its flash geometry into dev; build_zone then lays DUs, write
 * groups and SRAM blocks over that geometry; start_drive builds the scheduler on the zone, points
 * the card's interrupt at it and starts the threads. TearDown goes the other way and fails the
 * test on leftover DMA mappings or hard errors. The flags drive_up, own_ctl, threads_up, msi_on
 * and hal_started tell the stopping side what there is to undo.
 */
#include "sch3_fixture.h"

#include "card_msi.h"

#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "gen3/hw_gen3.h"
#include "kplat/host.h"
#include "kplat/irq.h"
#include "kplat/mem.h"
#include "kplat/module.h"
#include "kplat/pci.h"
#include "kplat/vmk.h"
#include "nand/hw_nand.h"
#include "nand/hw_pages.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "port_v3/src/flash_codes.h"
#include "comp/sb_comp.h"
#include "comp/sb_compq.h"
#include "err/pelorn_err.h"
#include "sb/sb_mgmt.h"
#include "sched/sch_thread.h"
#include "submit/sb_submit.h"

void Sch3Test::SetUp()
{
    plat_fail_clear();
    /* A heap of the test's own, so what the core leaves behind shows. */
    saved_heap = THIS_MODULE->heap;
    THIS_MODULE->heap = plat_heap_create("sch3_test", 1 << 20, 1ull << 34);
    ASSERT_EQ(pxmdebug_init(), 0);
    // A failed ASSERT in plug_card returns from plug_card alone, so the failure is looked for here
    // before the rest builds on st and the card's settings.
    plug_card();
    if (HasFatalFailure())
        return;
    dev.port = st;
    dev.device = 0x50;
    dev.card_no = 0;
    snprintf(dev.ident.serial, sizeof(dev.ident.serial), "%s", card.pc.conf.serial.c_str());
    part = hw_nand_find_part(card.pc.conf.part.c_str());
    ASSERT_NE(part, nullptr);
    dev.row_bits = (u32)__builtin_ctzll(part->schan_bytes / 512) + 2;
    dev.nand_rd = NAND3_CODE_READ;
    dev.nand_er = NAND3_CODE_ERASE;
    dev.nand_scan = NAND3_CODE_SCAN;
    dev.flash_cmd[NAND3_FC_PROG1] = NAND3_CODE_PROG1;
    dev.flash_cmd[NAND3_FC_PROG2] = NAND3_CODE_PROG2;
    dev.wb_bytes_col = part->page_size;
    dev.eb_bytes_col = part->page_size * part->pages_per_block;
}

void Sch3Test::plug_card()
{
    if (card_dir.empty()) {
        ASSERT_EQ(hal_card_plug(&card, 0), 0);
    } else {
        std::string err;
        ASSERT_EQ(hal_card_plug_dir(&card, 0, card_dir, &err), 0) << err;
    }
    st = card.st;
    ASSERT_EQ(hal_init(st), 0);
    // Set last, so that stop_card calls hal_exit only for a HAL that came up.
    hal_started = true;
}

void Sch3Test::stop_card()
{
    if (hal_started)
        hal_exit(st);
    hal_started = false;
}

void Sch3Test::unplug_card()
{
    std::string err;
    EXPECT_EQ(hal_card_unplug(&card, card_end, &err), 0) << err;
}

void Sch3Test::build_zone(uint32_t num_du, uint32_t du_per_wg)
{
    const u32 cols = 8, S = 512;
    /* The zone holds a lock: it is built afresh, not assigned. */
    zone.~ndm_zone();
    new (&zone) ndm_zone{};
    spin_lock_init(&zone.lock);
    zone.dev = &dev;
    zone.slice_mask = 0xFFF;
    zone.cols = cols;
    zone.sector_size = S;
    zone.sector_shift = 9;
    zone.sector_row = (u64)cols * S;
    zone.wb_row = (u64)cols * dev.wb_bytes_col;
    zone.eb_row = (u64)cols * dev.eb_bytes_col;
    zone.du_size = zone.eb_row;
    // Replacing the array frees the DUs of an earlier build, so pointers to them die here; build
    // the zone again only with the drive stopped.
    dus = std::make_unique<ndm_scb[]>(num_du);
    u32 rows_per_eb = dev.eb_bytes_col / S;
    // Counting trailing zeros gives the right shift only for a power of two. A sector row is 8 *
    // 512 = 4096 bytes, so its shift is 12.
    zone.du_shift = (u32)__builtin_ctzll(zone.du_size);
    zone.sector_row_shift = (u32)__builtin_ctzll(zone.sector_row);
    zone.wb_row_shift = (u32)__builtin_ctzll(zone.wb_row);
    zone.eb_row_shift = (u32)__builtin_ctzll(zone.eb_row);
    zone.rows_per_eb = (u32)(zone.eb_row / zone.sector_row);
    zone.held_rows = 2;
    layout.clear();
    // Entry 9 is column 1 of row 1, as 9 % 8 = 1 and 9 / 8 = 1.
    for (u32 i = 0; i < zone.wb_row / S; i++)
        layout.push_back({(u8)(i % cols), (u8)(i / cols)});
    zone.layout = layout.data();
    zone.layout_entries = (u32)layout.size();
    /* Blocks of 15840 bytes after the first 15840 of the channel's SRAM, as
     * many as fit; the back-end block names the same bytes in 528-byte rows,
     * where the card's program reads them. */
    const u32 sram_bytes = 196608, blk = 15840;
    wrsram.assign(12 * 4 * NDM3_WRSRAM_SLOTS, ndm_wrsram{});
    // The test on k + 2 keeps the end of block k inside the SRAM: 12 * 15840 = 190080 fits and 13
    // * 15840 = 205920 does not, so k goes no higher than 10. Block 0 starts at byte 15840, which
    // is 4-byte word 3960 and row 30. Slots past the bound stay zero.
    for (u32 sc = 0; sc < 12 * 4; sc++)
        for (u32 k = 0; k < NDM3_WRSRAM_SLOTS && blk * (k + 2) <= sram_bytes; k++)
            wrsram[sc * NDM3_WRSRAM_SLOTS + k] = {0, blk * (k + 1) / 4, blk * (k + 1) / 528};
    dev.wrsram = wrsram.data();
    dev.wrsram_entries = (u32)wrsram.size();
    dev.rd_credit = 1;
    dev.wr_credit = 2;
    dev.er_credit = 3;
    // Rounded up, so a short last group still gets a record: 5 DUs at 2 to a group make 3 groups.
    // du_per_wg must not be 0.
    u32 nwg = (num_du + du_per_wg - 1) / du_per_wg;
    wgs = std::make_unique<ndm_wrgrp[]>(nwg);
    for (u32 w = 0; w < nwg; w++)
        ndm_wrgrp_init(&wgs[w], w, w % NDM_RDQ_ENTRIES);
    zone.wg = wgs.get();
    zone.num_wg = nwg;
    // DU 13 lands on slice 1, subchannels 2 and 3, erase block 0; its column 3 has abs_sch 1 * 16
    // + 3 * 4 + 2 = 30. DU 24 is back on slice 0, subchannels 0 and 1, but in erase block 1.
    for (u32 d = 0; d < num_du; d++) {
        ndm_scb &du = dus[d];
        du.du_no = d;
        /* Bundles that share their subchannels are one meta bundle. */
        du.scb_no = d % 24;
        du.wg_idx = d / du_per_wg;
        du.wg = &wgs[du.wg_idx];
        ndm_scb_colst_init(&du);
        du.zone = &zone;
        du.first_eb = d / 24;
        du.base_row = du.first_eb * rows_per_eb;
        spin_lock_init(&du.lock);
        for (u32 c = 0; c < cols; c++) {
            ndm_scb_col &k = du.col[c];
            k.slice = (u8)(d % 12);
            k.channel = (u8)(c % 4);
            k.subchannel = (u8)(2 * ((d / 12) % 2) + c / 4);
            k.abs_sch = (u8)(k.slice * 16 + k.channel * 4 + k.subchannel);
            k.rd_sram = k.subchannel * 2112 / 4;
            k.cmd_word = 0;
        }
    }
    zone.num_du = num_du;
    zone.du = dus.get();
    dev.zone = &zone;
}

// Runs at each start_drive. Bus mastering and the register write are repeated, but msi_on keeps
// MSI and its handler from being set up twice, since stop_drive leaves them on.
void Sch3Test::hooks_on()
{
    /* What the bring-up does before the scheduler starts: the card masters
     * the bus, and controller 0 is out of reset, its SRAM live. */
    pci_set_master(st->pdev);
    writeq(0xFFFF, (u8 __iomem *)st->csr + 0x40200);
    /* The bus interface enables MSI at probe; the port's hook takes it. */
    if (!msi_on) {
        ASSERT_EQ(pci_enable_msi(st->pdev), 0);
        ASSERT_EQ(request_irq(st->pdev->irq, card_msi_to_intr_record, 0, "sch3", st), 0);
        msi_on = true;
    }
}

void Sch3Test::hooks_off()
{
    if (msi_on) {
        // The handler goes first, because the interrupt number in pdev belongs to MSI and must
        // have no handler left when MSI is disabled.
        free_irq(st->pdev->irq, st);
        pci_disable_msi(st->pdev);
        msi_on = false;
    }
}

/* What the port's registration does: the card's MSI now calls it. The
 * port's services are not linked here (they bring the whole port). */
void Sch3Test::hook_in()
{
    st->intr_handler.exchange(&intr);
}

void Sch3Test::hook_out()
{
    st->intr_handler.exchange(&st->default_intr);
}

// Works on the zone as it stands, so build_zone comes first, and a second start needs a stop_drive
// in between.
void Sch3Test::start_drive(bool threads)
{
    ASSERT_FALSE(drive_up);
    hooks_on();
    if (!dev.sb_ctl) {
        // Superbuffers that a test made beforehand are kept and own_ctl stays false, so stop_drive
        // leaves them to the test.
        ASSERT_NE(init_common_sb(&dev), nullptr);
        own_ctl = true;
    }
    if (!dev.slice_mask)
        dev.slice_mask = 0xFFF;
    ASSERT_EQ(init_card_ctrs(&dev), 0);
    ASSERT_EQ(init_du_ctrs(&dev), 0);
    ASSERT_EQ(init_subchannel_ctrs(&dev), 0);
    ASSERT_EQ(init_pc_ctrs(&zone), 0);
    ASSERT_EQ(compq_node_create(&dev, 0, 4), 0);
    /* The card's status tables, with the burn-in switch off. */
    init_blk_to_sio_statuses(0);
    init_be_to_blk_statuses();
    zone_tab[0] = &zone;
    dev.zones = zone_tab;
    dev.nzones = 1;
    dev.sch = &sch;
    ASSERT_EQ(sch_state_init(&sch, &dev), 0);
    // Both fields are filled before hook_in, since an interrupt may use them as soon as the record
    // is on the card.
    intr.handler = sb_intr_entry;
    intr.arg = &dev;
    hook_in();
    drive_up = true;
    if (threads) {
        ASSERT_EQ(start_compq_thread(&dev, nullptr), 0);
        ASSERT_EQ(start_sch_thread(&dev, nullptr), 0);
        threads_up = true;
    }
}

// Does nothing when the drive is down, so a test may stop it and TearDown can still call this. The
// threads end first and the interrupt is unhooked next, because the state, queues and counters
// they work on are torn down after them.
void Sch3Test::stop_drive()
{
    if (!drive_up)
        return;
    if (threads_up) {
        stop_sch_thread(&dev);
        stop_compq_thread(&dev);
        threads_up = false;
    }
    hook_out();
    sch_state_cleanup(&dev);
    dev.sch = nullptr;
    compq_nodes_destroy(&dev);
    cleanup_pc_ctrs(&zone);
    cleanup_subchannel_ctrs(&dev);
    cleanup_du_ctrs(&dev);
    cleanup_card_ctrs(&dev);
    if (own_ctl)
        deinit_common_sb(&dev, dev.sb_ctl);
    own_ctl = false;
    drive_up = false;
}

// The drive stops while the card is still plugged, and hooks_off runs before stop_card because it
// needs st, which is null when no card came up. Hard errors are compared after the unplug, so
// those it raises count too. The test's heap goes last, once its users are done.
void Sch3Test::TearDown()
{
    stop_drive();
    if (st)
        hooks_off();
    plat_fail_clear();
    stop_card();
    EXPECT_EQ(plat_pci_dma_streaming(0), 0u) << "mappings left behind";
    unplug_card();
    EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
    port_hard_errors_clear();
    pxmdebug_exit();
    plat_heap_destroy(THIS_MODULE->heap);
    THIS_MODULE->heap = saved_heap;
}

uint64_t Sch3Test::reg(uint32_t off)
{
    return hw_gen3_reg(card.pc.card, off);
}

// Programs page 0 of the die whatever the DU's erase block, so DU 0 and DU 24 name the same page.
// The bytes after the first 512 are left at 0xFF, as in erased flash.
void Sch3Test::seed(uint32_t du, uint32_t col, uint8_t fill)
{
    const ndm_scb_col &k = dus[du].col[col];
    std::vector<u8> page(part->page_size + 1024, 0xFF);
    memset(page.data(), fill, 512);
    hw_page_die die{0, k.slice, k.channel, k.subchannel};
    ASSERT_EQ(hw_pages_program(card.pc.card, die, 0, page.data(), (u32)page.size()), 0);
}

void Sch3Test::mark_resources()
{
    heap_mark = plat_heap_in_use(THIS_MODULE->heap);
    pages_mark = vmk_MemPoolPagesInUse(nemi_pool);
    maps_mark = plat_pci_dma_streaming(0);
}

// Compares for equality with the last mark_resources, so freeing something that was held at the
// mark fails as well as a leak does.
void Sch3Test::expect_nothing_left()
{
    EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), heap_mark);
    EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), pages_mark);
    EXPECT_EQ(plat_pci_dma_streaming(0), maps_mark);
}

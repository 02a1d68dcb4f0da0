/* A card for the scheduler core's tests: a plugged 0x50 model card with the
 * port's controller hardware abstraction started, and the card's scheduler
 * record built by hand. The scheduler services' init replaces it. Sch3Up
 * (sch3_up.h) has the port bring the card up instead. */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hal_card.h"
#include "ndm/ndm_api3.h"

struct hw_nand_part;

class Sch3Test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    /* The card's arrival and departure, and what the port does around the
     * drive's start and stop (bus mastering, controller 0 out of reset,
     * MSI and the interrupt hook): here by hand over the HAL alone. */
    virtual void plug_card();
    virtual void stop_card();
    virtual void unplug_card();
    virtual void hooks_on();
    virtual void hooks_off();
    /* The scheduler's interrupt record on the card, and the default back. */
    virtual void hook_in();
    virtual void hook_out();

    /* One zone of n DUs of 8 columns built from the card's flash part, as the
     * services' zone build would: DU d on slice d mod 12, subchannels 2
     * ((d / 12) mod 2) and up, erase block d / 24; a row-major layout; the
     * write-SRAM table from byte 15840 of each channel's SRAM in blocks of
     * 15840 bytes; read, write and erase credits 1, 2 and 3. */
    void build_zone(uint32_t num_du = 4, uint32_t du_per_wg = 1);
    /* The drive's start as the services' per-drive init does it: the
     * superbuffers (unless a test made them), the counters, one completion
     * node of four queues, the scheduler state, the interrupt handler
     * through the port and both threads (unless threads is false).
     * stop_drive is the reverse; TearDown runs it. */
    void start_drive(bool threads = true);
    void stop_drive();
    uint64_t reg(uint32_t off);
    /* Seeds row 0 of page 0 of a DU column's die with fill bytes. */
    void seed(uint32_t du, uint32_t col, uint8_t fill);
    /* Heap bytes, pool pages and live DMA mappings now, and their check. */
    void mark_resources();
    void expect_nothing_left();

    hal_card card;
    /* A card folder to open instead of a card in memory, and how TearDown
     * closes it. */
    std::string card_dir;
    hw_end card_end = HW_END_STOP;
    nand_st *st = nullptr;
    ndm_dev dev{};
    bool hal_started = false;
    ndm_zone zone{};
    std::unique_ptr<ndm_scb[]> dus;
    std::vector<ndm_layout> layout;
    std::vector<ndm_wrsram> wrsram;
    const struct hw_nand_part *part = nullptr;
    std::unique_ptr<ndm_wrgrp[]> wgs;
    sch_state sch{};
    ndm_zone *zone_tab[1] = {};
    nemi_nand_intr_handler intr{};
    bool drive_up = false, own_ctl = false, threads_up = false, msi_on = false;

private:
    struct plat_heap *saved_heap = nullptr;
    size_t heap_mark = 0;
    uint64_t pages_mark = 0, maps_mark = 0;
};

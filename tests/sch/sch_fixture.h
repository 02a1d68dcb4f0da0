/* One card with zone "a0" (2 DUs of one MSCB, 4 columns, read block 32768,
 * write block 131072 of which 98304 data), built in memory as the zone
 * start-up would leave it, with a debug control per zone. */
#pragma once

#include <string>
#include <vector>

#include "../diagnostic/diag_test.h"

#include "sch/src/ndm_api.h"

#define SCH_FIX_DUS 2

struct sch_fixture {
    struct ndm_dev dev;
    struct ndm_zone zone;
    struct ndm_du dus[SCH_FIX_DUS];
    struct ndm_du *du_ptrs[SCH_FIX_DUS];
    struct mscb_sch_state mscb;
};

/* A bare card in a free PCI slot (a vendor id, registers reading all ones):
 * enough for the host's DMA map. Hard errors of the card are collected from
 * the plug to the unplug, which returns them. */
int sch_bare_card_plug(int *slot, struct pci_dev **pdev);
std::vector<std::string> sch_bare_card_unplug(int slot);

/* Needs the debug services started. 0 or a negative errno. */
int sch_fixture_init(struct sch_fixture *f);
void sch_fixture_cleanup(struct sch_fixture *f);

/* Kernel allocations on a heap of the test's own, the debug services and
 * the zone; expect_nothing_left() compares heap and pages with SetUp. */
class SchZoneTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void expect_nothing_left();

    struct sch_fixture *fx = nullptr;
    struct ndm_zone *zone = nullptr;
    struct ndm_dev *dev = nullptr;
    struct plat_heap *saved_heap = nullptr;
    size_t heap_before = 0;
    u64 pages_before = 0;
};

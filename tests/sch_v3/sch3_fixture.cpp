#include "sch3_fixture.h"

#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "gen3/hw_gen3.h"
#include "kplat/host.h"
#include "kplat/mem.h"
#include "kplat/module.h"
#include "kplat/vmk.h"
#include "port_v3/mc_hal/db_hw_hal.h"

void Sch3Test::SetUp()
{
    plat_fail_clear();
    /* A heap of the test's own, so what the core leaves behind shows. */
    saved_heap = THIS_MODULE->heap;
    THIS_MODULE->heap = plat_heap_create("sch3_test", 1 << 20, 1ull << 34);
    ASSERT_EQ(pxmdebug_init(), 0);
    ASSERT_EQ(hal_card_plug(&card, 0), 0);
    st = card.st;
    ASSERT_EQ(hal_init(st), 0);
    hal_started = true;
    dev.port = st;
    dev.device = 0x50;
    dev.card_no = 0;
    snprintf(dev.ident.serial, sizeof(dev.ident.serial), "%s", card.pc.conf.serial.c_str());
}

void Sch3Test::TearDown()
{
    plat_fail_clear();
    if (hal_started)
        hal_exit(st);
    EXPECT_EQ(plat_pci_dma_streaming(0), 0u) << "mappings left behind";
    EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
    port_hard_errors_clear();
    hal_card_unplug(&card);
    pxmdebug_exit();
    plat_heap_destroy(THIS_MODULE->heap);
    THIS_MODULE->heap = saved_heap;
}

uint64_t Sch3Test::reg(uint32_t off)
{
    return hw_gen3_reg(card.pc.card, off);
}

void Sch3Test::mark_resources()
{
    heap_mark = plat_heap_in_use(THIS_MODULE->heap);
    pages_mark = vmk_MemPoolPagesInUse(nemi_pool);
    maps_mark = plat_pci_dma_streaming(0);
}

void Sch3Test::expect_nothing_left()
{
    EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), heap_mark);
    EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), pages_mark);
    EXPECT_EQ(plat_pci_dma_streaming(0), maps_mark);
}

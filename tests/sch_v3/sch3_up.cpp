/*
 * Runs the scheduler fixture on a card that the port itself brings up, by overriding the steps
 * that the base SetUp and TearDown call. The bus interface starts before the flash module, which
 * must leave a ready card in name_to_fc[0]; stopping goes in reverse. SetUp then replaces the
 * geometry taken from the flash part with the port's own parameters, which build_zone uses
 * afterwards.
 */
#include "sch3_up.h"

#include "busif/htgw.h"
#include "diagnostic/pxmdebug.h"
#include "frame/hw_card.h"
#include "port/src/io/gw_list.h"
#include "port/src/module/port_mod.h"
#include "port/src/module/port_services.h"

void Sch3Up::SetUp()
{
    Sch3Test::SetUp();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(nemi_nand_get_params(st, &dev.params, 0), 0);
    const nemi_nand_params &p = dev.params;
    ASSERT_NE(p.sched_config, nullptr);
    dev.wb_bytes_col = p.wb_bytes_per_column;
    dev.eb_bytes_col = p.eb_bytes_per_column;
    // Sectors in a subchannel, as a power of two, plus 2: the base's formula with the port's
    // figures.
    dev.row_bits = (u32)__builtin_ctzll((u64)p.eb_per_subchannel * p.eb_bytes_per_column / p.sector_size) + 2;
    dev.slice_mask = (u32)p.slice_mask;
}

void Sch3Up::plug_card()
{
    std::string err;
    if (card_dir.empty()) {
        ASSERT_EQ(hw_conf_defaults(0x50, &card.pc.conf, &err), 0) << err;
        card.pc.conf.serial = "SCH3UP01";
        ASSERT_EQ(port_card_plug_conf(&card.pc, 0), 0);
    } else {
        port_hard_errors_capture();
        ASSERT_EQ(hw_card_open(card_dir, &card.pc.card, &err), 0) << err;
        card.folder = true;
        card.pc.conf = hw_card_folder(card.pc.card)->conf;
        card.pc.chip = hw_nor_chip_of(card.pc.card);
        ASSERT_EQ(port_card_plug_card(&card.pc, 0), 0);
    }
    ASSERT_EQ(htgw_init(), 0);
    bus_up = true;
    ASSERT_EQ(flash_module_init(), 0);
    module_up = true;
    st = name_to_fc[0];
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->ready, 1u) << "the card did not come up";
    card.st = st;
}

void Sch3Up::stop_card()
{
    if (module_up)
        flash_module_shutdown();
    module_up = false;
    // Cleared because the port's record must not be used once the module is shut down.
    st = card.st = nullptr;
    if (bus_up)
        htgw_exit();
    bus_up = false;
}

void Sch3Up::unplug_card()
{
    // A card opened from a folder is taken out of card.pc before the port's unplug and closed here
    // afterwards, so that card_end decides how it ends.
    hw_card *folder_card = card.folder ? card.pc.card : nullptr;
    if (folder_card)
        card.pc.card = nullptr;
    port_card_unplug(&card.pc);
    card.folder = false;
    std::string err;
    if (folder_card) {
        EXPECT_EQ(hw_card_close(folder_card, card_end, &err), 0) << err;
    }
}

void Sch3Up::hook_in()
{
    nemi_nand_register_interrupt_handlers(st, &intr);
}

void Sch3Up::hook_out()
{
    nemi_nand_unregister_interrupt_handlers(st);
}

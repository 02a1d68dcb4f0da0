/*
 * Plugs a modelled card, either from the 0x50 defaults or from a card folder, and builds the card
 * record the tests work on. The record is made only once the plug has succeeded, because it takes
 * its register window and PCI device from the plugged card. Unplugging frees the record first,
 * then the card.
 */
#include "hal_card.h"

#include <cstring>

namespace {

void hal_card_record(hal_card *c, int slot)
{
    c->st = new nand_st();
    c->st->csr = c->pc.bar0;
    c->st->pdev = c->pc.pdev;
    c->st->device = 0x50;
    c->st->gw_id = (u32)slot;
    // Slot 0 becomes drive 'a', slot 1 'b'.
    snprintf(c->st->name, sizeof(c->st->name), "%c", 'a' + slot);
}

} // namespace

int hal_card_plug(hal_card *c, int slot, unsigned controllers)
{
    std::string err;
    int rc = hw_conf_defaults(0x50, &c->pc.conf, &err);
    if (rc)
        return rc;
    c->pc.conf.controllers = controllers;
    c->pc.conf.serial = "HALCARD";
    rc = port_card_plug_conf(&c->pc, slot);
    if (rc)
        return rc;
    hal_card_record(c, slot);
    return 0;
}

int hal_card_plug_dir(hal_card *c, int slot, const std::string &dir, std::string *err)
{
    port_hard_errors_capture();
    int rc = hw_card_open(dir, &c->pc.card, err);
    if (rc)
        return rc;
    // Set before the plug, so that after a failed plug hal_card_unplug still closes the folder's
    // card.
    c->folder = true;
    c->pc.conf = hw_card_folder(c->pc.card)->conf;
    c->pc.chip = hw_nor_chip_of(c->pc.card);
    rc = port_card_plug_card(&c->pc, slot);
    if (rc)
        return rc;
    hal_card_record(c, slot);
    return 0;
}

int hal_card_unplug(hal_card *c, hw_end end, std::string *err)
{
    delete c->st;
    c->st = nullptr;
    /* A folder's card is closed with its folder, not destroyed. */
    hw_card *folder_card = c->folder ? c->pc.card : nullptr;
    if (folder_card)
        c->pc.card = nullptr;
    port_card_unplug(&c->pc);
    c->folder = false;
    std::string why;
    return folder_card ? hw_card_close(folder_card, end, err ? err : &why) : 0;
}

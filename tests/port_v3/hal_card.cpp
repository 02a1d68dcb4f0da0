#include "hal_card.h"

#include <cstring>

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
    c->st = new nand_st();
    c->st->csr = c->pc.bar0;
    c->st->pdev = c->pc.pdev;
    c->st->device = 0x50;
    c->st->gw_id = (u32)slot;
    snprintf(c->st->name, sizeof(c->st->name), "%c", 'a' + slot);
    return 0;
}

void hal_card_unplug(hal_card *c)
{
    delete c->st;
    c->st = nullptr;
    port_card_unplug(&c->pc);
}

/* The smallest card record the controller hardware abstraction needs, over
 * a plugged 0x50 card: its register window and PCI device. The scheduler
 * core's tests start from it until the card's bring-up exists. */
#pragma once

#include "port/src/nand.h"
#include "port_test_util.h"

struct hal_card {
    port_card pc;
    struct nand_st *st = nullptr;
};

/* 0 or a negative errno; one or two controllers. */
int hal_card_plug(hal_card *c, int slot, unsigned controllers = 1);
/* Frees the record and unplugs; safe on a card never plugged. */
void hal_card_unplug(hal_card *c);

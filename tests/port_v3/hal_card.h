/* The smallest card record the controller hardware abstraction needs, over
 * a plugged 0x50 card: its register window and PCI device. The scheduler
 * core's tests start from it until the card's bring-up exists. */
#pragma once

#include <string>

#include "frame/hw_folder.h"
#include "port/src/io/nand.h"
#include "port_test_util.h"

struct hal_card {
    port_card pc;
    struct nand_st *st = nullptr;
    bool folder = false;
};

/* 0 or a negative errno; one or two controllers. */
int hal_card_plug(hal_card *c, int slot, unsigned controllers = 1);
/* The same over the card folder dir, started as its state tells; *err says
 * why it could not be opened. */
int hal_card_plug_dir(hal_card *c, int slot, const std::string &dir, std::string *err);
/* Frees the record and unplugs; safe on a card never plugged. A folder's
 * card is closed as end leaves it (running: as a power cut does); 0 or the
 * close's error with *err. */
int hal_card_unplug(hal_card *c, hw_end end = HW_END_STOP, std::string *err = nullptr);

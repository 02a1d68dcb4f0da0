/* A modelled card on the platform's bus for the NOR stack's tests: its NOR
 * seeded as a factory leaves it, memory space on, BAR0 mapped uncached.
 * The model's hard errors are collected instead of ending the test. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "nor/hw_nor_chip.h"
#include "kplat/kernel.h"
#include "kplat/io.h"
#include "kplat/pci.h"

struct port_card {
    hw_conf conf;
    hw_card *card = nullptr;
    int slot = -1;
    struct pci_dev *pdev = nullptr;
    void __iomem *bar0 = nullptr;
    hw_nor_chip *chip = nullptr;
};

/* Device 0x40 (V2) or 0x31 (V1), say; the serial names the card in its
 * identity records. 0 or a negative errno. */
int port_card_plug(port_card *pc, uint16_t device, int slot, const char *serial = "PORTTEST01");
/* The same for the card pc->conf describes (a valid conf). */
int port_card_plug_conf(port_card *pc, int slot);
/* Plugs pc->card, made already, into the slot: memory space on, BAR0 mapped. */
int port_card_plug_card(port_card *pc, int slot);
/* Unmaps, unplugs and destroys; safe on a card never plugged. */
void port_card_unplug(port_card *pc);

/* Installs the collecting hook (done by port_card_plug) and reads it. */
void port_hard_errors_capture();
std::vector<std::string> port_hard_errors();
void port_hard_errors_clear();

/* Dmesg lines holding `text`. */
int port_dmesg_count(const std::string &text);

/* The second half of a card's bring-up (rings, DPP, interrupt, DMA
 * calibration, SRAM clearing, totals, register files, ready), the interrupt
 * handler in force while no scheduler is attached, and shutdown. */
#pragma once

#include "port/src/io/default_isr.h"
#include "port/src/io/nand.h"

#define FC_PSEUDO_TABLE_BYTES 2304
#define GW_PSEUDO_TABLE_BYTES 2304

/* bus_priv is the card's bus-interface private value; lock goes to
 * gw_set_isr_priv. 0 or a negative errno. The caller holds the card's
 * port_config_mutex. */
int chip_complete_init(u64 bus_priv, u32 lock);

/* The higher layer's init callback for a ready card, straight, as complete
 * init makes it (no port_callback_mutex, no failure line); 0 when none is
 * registered or the card is not ready. */
int chip_call_init_callback(struct nand_st *st);

/* Undoes complete init and bring-up and frees the card. 0, or the NOR
 * cleanup's error (the card then stays allocated). */
int chip_shutdown(struct nand_st *st, u32 lock);

/* Pseudo registers, operation queue and queue area, dimmreset, then
 * stage 1. Safe on a partly built controller. */
void cleanup_one_controller_stage2(struct nand_fc *fc);

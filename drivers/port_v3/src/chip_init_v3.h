/* First bring-up stage of a 0x50 card. */
#pragma once

#include "port/src/nand.h"

/* 0 when every controller came up; -ENODEV when an earlier controller
 * failed and the last came up (the card stays listed with its HAL running);
 * otherwise the failing step's negative errno, the card released, or kept
 * in name_to_fc with its mapping and NOR partitions when a controller
 * failed in geometry discovery. The caller holds the card's
 * port_config_mutex. */
int chip_init(u32 gwid, u32 lock);

/* Releases a card kept for NOR access on this gateway (nothing for a
 * listed card or an empty slot). */
void chip_release_kept(u32 gwid);

/* Undoes every step of an up card's bring-up, in reverse, and frees it. */
void chip_release_card(struct nand_st *st);

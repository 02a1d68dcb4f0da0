/* First bring-up stage of a 0x50 card. */
#pragma once

#include "port/src/bringup/chip_init.h"
#include "port/src/io/nand.h"

/* Rows of this generation's card stage held beside the common CM_* marks. */
enum {
    CM_V3_HAL = 1u << 16,
    CM_V3_LISTED = 1u << 17,
};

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

/* The card stage's share of a shutdown, each held row once: the HAL, the
 * controllers, the ring buffer, NOR statistics, debug control and format
 * buffer, then the NOR state. When the NOR cleanup refuses, its error is
 * returned and the card stays listed with what is left; otherwise the
 * card leaves the lists, is unmapped and freed. */
int chip_release_card_stage(struct nand_st *st);

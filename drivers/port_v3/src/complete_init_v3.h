/* Second bring-up stage of a 0x50 card, and its shutdown. */
#pragma once

#include "port/src/io/nand.h"

/* Bytes of a register-file table (13 records), as the lines name them. */
#define V3_PSEUDO_TABLE_BYTES 2496

/* bus_priv is the card's gateway id; lock goes to gw_set_isr_priv. 0 when
 * the card's register files were made (ready only when every controller
 * passed); -ENOENT for no card, -ENODEV with no controller, the last
 * controller failure's code when none survives, -ENOMEM / -EINVAL for the
 * card's register files. The caller holds the card's port_config_mutex. */
int chip_complete_init(u64 bus_priv, u32 lock);

/* The reverse of complete init, then the card stage's unwinding; 0, or the
 * NOR cleanup's error with the card kept for a later shutdown, which
 * undoes nothing twice. The caller holds the card's port_config_mutex. */
int chip_shutdown(struct nand_st *st, u32 lock);

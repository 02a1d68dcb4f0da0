/* Flash configuration computed from a controller's part and ECC level. */
#pragma once

#include "nand.h"

/* The card's default DECC flag by PCI device: 0, or -22 for a device that
 * is not a second-generation card (out left unset). */
int get_default_decc_flag(struct nand_st *st, u8 *out);

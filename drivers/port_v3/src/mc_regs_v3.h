/* Programming of a third-generation card's module controllers through the
 * direct-access window. The routines the second generation also has keep
 * its declarations (port/src/regs/nand_regs.h); the forms here are chosen by the
 * card-type byte: a V3 board (module-controller sensors) or not. */
#pragma once

#include "port/src/regs/nand_regs.h"

#define MC_V3_XOR 0x8980
#define MC_V3_MAP_ADDR_OFFSET_VAL 17400

/* Write-on-write on (1) or off (0); module global, not a parameter. */
extern s32 enable_wow;

/* V3 boards only: the XOR engine on every working module controller. */
void corvel_enable_xor(struct nand_fc *fc);

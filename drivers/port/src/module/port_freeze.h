/* The card's frozen state as the port enters it; shared by both generations' ports. */
#pragma once

#include "port/src/io/nand.h"

/* Marks the controller (and *frozen) frozen and logs the stack and the
 * frozen-state line with the cause. Parks for good unless nopark is set or
 * the caller runs in interrupt context; then it returns. */
__printf(4, 5) void port_freeze(struct nand_fc *fc, u32 *frozen, int nopark, const char *fmt, ...);
/* The same with the "Then, power cycle the machine." ending. */
__printf(4, 5) void port_freeze_pc(struct nand_fc *fc, u32 *frozen, int nopark, const char *fmt, ...);

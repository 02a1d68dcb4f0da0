/* Geometry discovery and flash configuration of a third-generation
 * controller. */
#pragma once

#include "port/src/nand.h"

/* Capability bits 8-10 and the level by device id and RTL revision, and the
 * card bytes the device id decides (card type, I2C engine, flash
 * configuration, sensor variant). */
void set_capability_mask(struct nand_st *st, struct nand_fc *fc);

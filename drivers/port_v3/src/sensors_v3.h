/* Board sensors and card-type decisions of a third-generation controller. */
#pragma once

#include "port/src/nand.h"

/* The instruction-memory images to load: idx[0..1] without second, idx[2..3]
 * with it, starting from the part's defaults. */
void imem_set_indices(struct nand_fc *fc, u32 idx[4], int second);

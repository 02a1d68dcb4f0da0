/* The controller's per-channel SRAM. */
#pragma once

#include "nand.h"

#define SRAM_VERIFY_PATTERNS 13

/* Writes `count` patterns (at most 13) into SRAM words from `first` on,
 * every channel, on the working slices and reads them back. 0, or -22 after
 * testing everything when any slice below the slice count read wrong. */
int sram_verify(struct nand_fc *fc, u32 count, u32 first);

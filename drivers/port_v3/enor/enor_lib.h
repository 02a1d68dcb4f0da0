/* The third generation's NOR chip driver (the shared declarations are
 * port/enor/ynor.h's). */
#pragma once

#include "port/enor/ynor.h"

/* What `mfgnor` must hold for a word program into the manufacturing chip
 * (chip 0); a build setting. */
#ifndef ENOR_MFG_UNLOCK
#define ENOR_MFG_UNLOCK 0x4D46474Eu
#endif

/* 0 unless a maintenance build sets it; not a module parameter. */
extern u32 mfgnor;

/* The end of a command: 0, or -ETIMEDOUT after 600 ticks or at once when
 * the status register reads all ones (*silent then set). */
int FLASH_CHECK_BUSY_FLAG_TULK(struct nor_per_gw *g, u32 st_off, bool *silent);
/* -1 when the status byte says the operation failed, else 0. */
int FLASH_STATUS_READ(struct nor_per_gw *g, u32 st_off);
void dump_nor_reg(struct ynor_flash_table *t, u32 ignored, struct nor_per_gw *g);

int ynor_init_one(u32 gwid, u32 index, u32 device);
void ynor_cleanup_one(u32 gwid, u32 index, u32 device);

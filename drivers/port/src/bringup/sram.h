/* The controller's per-channel SRAM: clearing by DMA, a direct-access
 * check, and the card's "diags" text. */
#pragma once

#include "port/src/io/nand.h"

struct seq_file;
struct vreg;

#define SRAM_VERIFY_PATTERNS 13
#define SRAM_UNITS_V2 40960u        /* per channel, 2-byte units */
#define SRAM_UNITS_V1 24576u
#define SRAM_CHUNK_UNITS 4096u      /* 8192 bytes per meta slice and chunk */

/* SRAM per channel in 2-byte units. */
u32 sram_size(struct nand_fc *fc);

/* Zeroes every channel's SRAM by DMA through the request ring: 0, -ENOMEM,
 * -ETIME or -EINVAL. A failure leaves it partly cleared. */
int sram_init(struct nand_fc *fc);

/* Writes `count` patterns (at most 13) into SRAM words from `first` on,
 * every channel, on the working slices and reads them back. 0, or -22 after
 * testing everything when any slice below the slice count read wrong. */
int sram_verify(struct nand_fc *fc, u32 count, u32 first);

/* Prints daughter board db's die ids; returns the card's daughter-board
 * count (nothing printed when db is not below it). */
int display_dieid_info(u32 db, struct seq_file *s, struct nand_fc *fc, struct nand_st *st);

/* Show hook of the card's "diags" file; r->priv is the card's pseudo
 * register context. */
int diags_dynamic_info_show(struct seq_file *s, struct vreg *r, s64 *pos);

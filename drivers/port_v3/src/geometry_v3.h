/* Geometry discovery and flash configuration of a third-generation
 * controller. */
#pragma once

#include "port/src/io/nand.h"

/* Capability bits 8-10 and the level by device id and RTL revision, and the
 * card bytes the device id decides (card type, I2C engine, flash
 * configuration, sensor variant). */
void set_capability_mask(struct nand_st *st, struct nand_fc *fc);

/* Fixed settings of the module, never changed. */
extern s32 bch_24;
extern s32 read_retry_type;
extern s32 enable_randomiser;

/* 32 under capability bit 10, else the flash part's. */
u32 init_get_ecc_level(struct nand_fc *fc);
/* Parity bits of the ECC level; 0 for a level the controller lacks. */
u32 init_compute_ecc_bits(struct nand_fc *fc);
/* Row count and size of the ECC level for the part's page; a level the
 * controller lacks leaves both. */
void init_compute_ecc_rows(struct nand_fc *fc);
u32 init_get_bch_threshold(struct nand_fc *fc);
/* The flash configuration word of a slice; the sector size does not enter
 * it. chan_gbits is the channel size in gigabits. */
u32 init_compute_flash_config(struct nand_fc *fc, u32 page_size, u64 chan_gbits, u32 planes, u32 ecc_bits,
                              u32 sector_size);

/* Geometry discovery of a controller during bring-up: 0 or the failing
 * step's negative code; nothing written is undone. */
int init_find_gw_geometry(struct nand_fc *fc);
/* The flash-type registers of the working slices and the package
 * configuration. */
void init_flash_specific(struct nand_fc *fc, u32 dbid);

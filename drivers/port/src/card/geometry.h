/* Geometry discovery of a flash controller: module reset and start
 * detection, the gateway microcode, the slices that answer, the flash part
 * and ECC level, the firmware compatibility check and the flash
 * configuration words. */
#pragma once

#include "port/src/io/nand.h"

#define IMAGE_VERSIONS_END 0xFFFFFFFFu
#define IMAGE_VERSIONS_ANY_FC 0xFFFFFFFFu

/* One firmware compatibility entry; a list ends with dbid IMAGE_VERSIONS_END. */
struct image_version_entry {
    u32 dbid;
    u32 min_fpga;
    u32 min_ucode;
    u32 min_rtl;
    u32 fc_count;               /* IMAGE_VERSIONS_ANY_FC: any */
};

/* A card type's list; the table ends with type IMAGE_VERSIONS_END. */
struct image_versions_row {
    u32 gwtype;
    const struct image_version_entry *list;
};

extern const struct image_versions_row image_versions[];

/* The entry that applies to a part's DBID on a card of gwtype with fc_count
 * controllers; null when none. */
const struct image_version_entry *find_image_version(u32 gwtype, u32 dbid, u32 fc_count);

/* 0 or the failing step's negative errno; the card is then NOR only. */
int init_find_gw_geometry(struct nand_fc *fc);
/* Capability mask, sensor interface version and gateway flag by PCI
 * device; -22 on a V2 card of another device, 0 and nothing set on V1. */
int set_gw_params(struct nand_st *st, struct nand_fc *fc);
/* Refreshes the erase-block bits (30-31) of every slice's flash
 * configuration word from ebs / wps. */
void fill_eb_config_in_flash_config(struct nand_fc *fc);

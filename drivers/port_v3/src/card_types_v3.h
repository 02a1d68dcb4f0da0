/* Card types of a third-generation controller and the firmware versions
 * recommended per card type and flash part. */
#pragma once

#include "port/src/io/nand.h"

#define GW_TYPE_PELORN_TURBO 0
#define GW_TYPE_PELORN_LP 1
#define GW_TYPE_PELORN_LP_R3 2
#define GW_TYPE_PELORN_LP_R4 3
#define GW_TYPE_V2 4
#define GW_TYPE_V2_WEB 5
#define GW_TYPE_V2_18PKG 6
#define GW_TYPE_UNKNOWN 7

/* The lowest firmware a flash part wants on a card type. */
struct dbid_version {
    u32 dbid;                   /* 0xffffffff ends a table */
    u32 rtl_rev;                /* against gatewayrtlrev */
    u32 mc_rtl_rev;             /* against module-controller register 0x8100 */
};

struct image_version {
    s32 gwtype;                 /* -1 ends the table */
    const struct dbid_version *versions;
};

extern const struct image_version image_versions[];

/* Type 0 to 7 by the flash part's DBID and the card's PCI device id; types
 * below 7 set the card's `card_type_name`. */
u32 get_gwtype(struct nand_fc *fc);
/* The row of a DBID in a card type's table, null when either is missing. */
const struct dbid_version *find_image_version(s32 gwtype, u32 dbid);

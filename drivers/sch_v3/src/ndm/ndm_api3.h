/* The third-generation scheduler records the core touches: the card
 * (`ndm_dev`), the zone (`ndm_zone`) and the DU (`ndm_scb`). The scheduler
 * services build them and add their own fields after the core's groups;
 * a field that means what a second-generation field means has its name,
 * so one FTL source compiles against either generation. */
#pragma once

#include <atomic>

#include "kplat/kernel.h"
#include "kplat/lock.h"

struct nand_st;
struct superbuf_ctl;
struct ndm_zone;

#define NDM3_MAX_COLS 8
#define NDM3_SN_LEN 32

struct ndm_ident3 {
    char serial[NDM3_SN_LEN];       /* printed by every "SN %s" line */
};

struct ndm_dev {
    /* ---- Card: identity and port ---- */
    u32 card_no;
    u32 device;                     /* PCI device id */
    struct ndm_ident3 ident;
    struct nand_st *port;           /* port record; its HAL block drives the controller */
    u32 frozen;                     /* set by the completion and scheduler paths */

    /* ---- Superbuffers ---- */
    struct superbuf_ctl *sb_ctl;

    /* ---- Zones ---- */
    struct ndm_zone *zone;          /* the first zone */
    struct ndm_zone **zones;
    u32 nzones;
};

struct ndm_scb;

struct ndm_zone {
    struct ndm_dev *dev;
    u32 instance;
    u32 num_du;
    struct ndm_scb *du;
    u32 cols;                       /* columns per DU, at most NDM3_MAX_COLS */
    u32 sector_size;                /* S: the bytes of one column command */
    u32 sector_shift;
};

struct ndm_scb_col {
    u8 slice, channel, subchannel, abs_sch;
};

struct ndm_scb {
    u32 du_no;                      /* bit and per-SCB record index in a host context */
    struct ndm_zone *zone;
    u32 ncols;
    struct ndm_scb_col col[NDM3_MAX_COLS];
};

/* "SN %s" text of a card. */
static inline const char *ndm_sn(const struct ndm_dev *d)
{
    return d->ident.serial;
}

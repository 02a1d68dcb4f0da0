/* A card's zones: each zone's geometry, capability bits and derived
 * address arithmetic, its DUs, MSCBs and write groups, and their undoing
 * at the card's shutdown. Runs under the card's sch_config_sem. */
#pragma once

#include "kplat/types.h"
#include "ndm/ndm_api.h"

struct dumap;
struct ndm_cfg_req;                 /* the management library's configuration request */

/* Zone capability bits. ZONE_CAP_DOUBLE_PLANE (0x20) and ZONE_CAP_FIRST_CTRL
 * (0x200) are defined with the records and the zone parameters. */
#define ZONE_CAP_EWT 0x1
#define ZONE_CAP_FLAG8 0x2
#define ZONE_CAP_DISTINCT_DB 0x4
#define ZONE_CAP_PAR_SP_WR 0x40
#define ZONE_CAP_PAR_SP_WR2 0x80
#define ZONE_CAP_FLAG800 0x1000
#define ZONE_CAP_FLAG1000 0x2000

#define ZONE_DEBUG_FEATURE 14
#define ZONE_DBUF_SIZE 2097152
#define ZONE_DBUF_LINE 256

/* Module parameters ("Internal use only", default 0). The zone code also
 * reads enable_esr, parallel_sp_wr and sim_hw_noewt_dw_err (sch_tables.h). */
extern u64 start_eb;
extern u64 eb_per_schan;

/* 0 when at least one zone was created (dev->num_zones, dev->zones[]),
 * else a negative errno. req may be null; dm is the card's DU map. */
int init_zone_state(struct ndm_dev *dev, const struct ndm_cfg_req *req, struct dumap *dm);
/* Fills one zeroed zone record; 0 or a negative errno, with everything it
 * did undone. */
int init_one_zone_state(struct ndm_dev *dev, u32 phys_idx, u32 pos, struct ndm_zone *zone,
                        const struct ndm_cfg_req *req, struct dumap *dm);
int init_one_mscb_state(struct ndm_zone *zone, struct dumap *dm, u32 m);
/* The zone's sizes, shifts and capability bits from its mbi, rps and the
 * card's parameters; -EINVAL for a geometry nothing can divide by. */
int zone_fill_geometry(struct ndm_zone *zone);
void zone_set_staggering(struct ndm_zone *zone, struct dumap *dm);

/* Undoes init_zone_state for every zone of the card, in zone order. */
void cleanup_zone_state(struct ndm_dev *dev);
void do_esr_enable(struct ndm_zone *zone);
void do_esr_disable(struct ndm_zone *zone);

/* The zone statistics of a card: the card init creates them, the card's
 * shutdown removes them with these. */
void cleanup_per_zone_stats_for_one_zone(struct ndm_dev *dev, u32 pos);
void cleanup_per_card_stats(struct ndm_dev *dev);

/* Out-of-range indices freeze the card (a broken invariant). */
struct ndm_du *get_mdb_from_index(struct ndm_zone *zone, u32 du_idx);
struct wrgrp *get_wrgrp_from_id(struct ndm_zone *zone, u32 wrgid);

/* Read SRAM one subchannel needs. */
u32 get_rd_sram_per_sch(struct ndm_zone *zone);
/* User write group index of the MSCB's write group (the zone parameters). */
u32 sch_get_user_wrg_idx(struct mscb_sch_state *mscb);
/* Resets one write SRAM descriptor of the card (dev->wr_sram_tbl). */
void dev_init_wr_sram_blk(struct ndm_dev *dev, u32 msl, u32 chan, u32 blk, u32 off);

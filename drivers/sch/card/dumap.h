/* The card's DU map: a build table that lives only while the card
 * initialises. It says which flash columns each DU of a zone uses, which
 * DUs share an MSCB, which MSCBs share a write group and which write SRAM
 * block each DU column writes through. Zones are laid out either from a
 * static package table (`mappings`) or by cutting the zone's meta channels
 * into MCBs of `mbi` columns of one controller each. */
#pragma once

#include "kplat/types.h"

struct nand_fc;
struct nemi_nand_params;
struct pxmdebug_ctrl;
struct ndm_zone;
struct ndm_dev;

#define DUMAP_MAX_MCH 32
#define DUMAP_MAX_ZONES 8
#define DUMAP_MAX_MCBS 32
#define DUMAP_MAX_MCB_COLS 8
#define DUMAP_MAX_DUS 128
#define DUMAP_MAX_MSCBS 128
#define DUMAP_MAX_WRGS 128
#define DUMAP_COLS 4
#define DUMAP_MAX_WRG_MSCBS 4           /* MSCBs per write group */
#define DUMAP_MAX_STATIC_WRG_DUS 4      /* DUs per static write group */

/* Write SRAM assignment context geometry. */
#define DUMAP_SRAM_MSLS 8
#define DUMAP_SRAM_CHANS 4
#define DUMAP_SRAM_BLKS 6

/* One meta channel: one channel of one meta slice. */
struct dumap_mch {
    u32 abs_msl;
    u32 msl;                        /* local to its controller */
    u32 chan;
    u32 ctrl_idx;
};

/* One DU column. row is the DU's place in its MSCB (1: second DU in WOW). */
struct dumap_col {
    u32 abs_msl;
    u32 msl;
    u32 chan;
    u32 schan;
    u32 row;
};

struct dumap_mcb {
    u64 msl_mask;                   /* meta slices of its columns */
    u64 slice_mask;                 /* both physical slices of each */
    struct dumap_mch cols[DUMAP_MAX_MCB_COLS];  /* mbi used, in the order taken */
    u32 ctrl_idx;
    struct nand_fc *ctrl;
    u32 slot_wrg[4];                /* slot s: write group of subchannel s */
};

struct dumap_du {
    struct dumap_col cols[DUMAP_COLS];
    u32 wr_sram_blk[DUMAP_COLS];
    u32 wrg;
    u32 ctrl_idx;                   /* static tables only */
    struct nand_fc *ctrl;           /* static tables only */
};

struct dumap_mscb {
    u32 dus[DUMAP_MAX_DUS];
    u32 ndus;
    u32 ctrl_idx;
    struct nand_fc *ctrl;
};

struct dumap_wrg {
    u32 dus[DUMAP_MAX_DUS];
    u32 ndus;
    u32 mscbs[DUMAP_MAX_MSCBS];
    u32 nmscbs;
    u32 ctrl_idx;
};

/* One zone's block; a zone uses the block of its physical index. */
struct dumap_zone {
    u32 rd_sram_off;                /* bytes into each channel's SRAM */
    u32 wr_sram_off;
    u32 wr_sram_bytes;              /* per channel */
    u32 num_mcbs;                   /* 0 with a static table */
    struct dumap_mcb mcbs[DUMAP_MAX_MCBS];
    u32 mscbs_per_mcb;              /* dynamic rule only */
    u32 dus_per_mcb;                /* dynamic rule only */
    u32 num_dus;
    struct dumap_du dus[DUMAP_MAX_DUS];
    u32 num_mscbs;
    struct dumap_mscb mscbs[DUMAP_MAX_MSCBS];
    u32 wrgs_per_mcb;               /* dynamic rule only */
    u32 num_wrgs;
    struct dumap_wrg wrgs[DUMAP_MAX_WRGS];
    struct dumap_mch *mch_tbl;      /* the card's table */
    u32 mch_n;
};

/* Static package table. Keys first; the slices key is informational and
 * never compared. */
struct dumap_static_col {
    u32 msl;
    u32 chan;
    u32 schan;
    u32 row;
};

struct dumap_mapping {
    char name[52];
    u32 du_map_ver;
    u32 wrg_map_ver;
    u32 zones;
    u32 mbi;
    u32 slices;
    u32 chans_per_slice;
    u32 double_plane;               /* hardware capability 0x20 */
    u32 wow;                        /* hardware capability 0x800 */
    u32 flash_type;
    u32 dus_per_zone;
    u32 wrgs_per_zone;
    struct dumap_static_col du_cols[DUMAP_MAX_ZONES][DUMAP_MAX_DUS][DUMAP_COLS];
    u32 wrg_dus[DUMAP_MAX_ZONES][DUMAP_MAX_WRGS][DUMAP_MAX_STATIC_WRG_DUS];
    u32 wrg_ndus[DUMAP_MAX_ZONES][DUMAP_MAX_WRGS];
};

#define DUMAP_NUM_MAPPINGS 2
extern const struct dumap_mapping mappings[DUMAP_NUM_MAPPINGS];

struct dumap {
    struct dumap_mch mch[DUMAP_MAX_MCH];
    u32 num_mch;
    struct dumap_zone zones[DUMAP_MAX_ZONES];
    u32 num_zones;
    const struct dumap_mapping *mapping;    /* null: dynamic rule */
};

/* Allocates the DU map zeroed and fills its meta-channel table from the
 * card's controllers (channels below channels_per_slice only). mapping may
 * be null. Returns null when out of memory. */
struct dumap *ndm_dumap_alloc(const struct nemi_nand_params *p, u32 num_zones,
                              const struct dumap_mapping *mapping);
void ndm_dumap_free(struct dumap *dm);

/* Fills the meta-channel table of an existing map; returns the entry count. */
u32 ndm_dumap_fill_mch(struct dumap *dm, const struct nemi_nand_params *p);

/* Everything the build reads about one zone and its card. */
struct dumap_zone_in {
    const struct nemi_nand_params *params;
    const struct dumap_mapping *mapping;    /* null: dynamic rule */
    u64 msl_mask;                   /* the zone's absolute meta slices */
    u32 mbi;
    u32 mode;                       /* DUs per MSCB under the dynamic rule */
    u32 num_dus;                    /* dynamic rule: the zone's */
    u32 phys_idx;
    u32 plane_shift;                /* 1 with hardware capability 0x20 */
    u32 rd_sram_per_sch;            /* get_rd_sram_per_sch(zone) */
    struct pxmdebug_ctrl *zctrl;    /* the zone's debug control */
    struct pxmdebug_ctrl *dctrl;    /* the card's */
    /* dev_init_wr_sram_blk for each write SRAM block; may be null */
    void (*init_wr_sram_blk)(void *arg, u32 msl, u32 chan, u32 blk, u32 off);
    void *arg;
};

/* Runs the zone's steps in order: SRAM reservation, the DU map (static or
 * dynamic), the write groups' MSCB lists, the write SRAM descriptors and
 * the write SRAM block assignment. Writes dm->zones[in->phys_idx] and, on
 * success, *wr_sram_blks (may be null). 0 or a negative errno. */
int dumap_build(const struct dumap_zone_in *in, struct dumap *dm, u32 *wr_sram_blks);

/* The single steps, for callers and tests that need them apart. */
int dumap_reserve_sram(const struct dumap_zone_in *in, struct dumap_zone *zb);
int dumap_static_map(const struct dumap_zone_in *in, const struct dumap_mapping *m, struct dumap_zone *zb);
int dumap_dynamic_map(const struct dumap_zone_in *in, struct dumap_zone *zb);
void dumap_link_wrg_mscbs(struct dumap_zone *zb);
int populate_mdb_wr_sram_info(const struct dumap_zone_in *in, struct dumap_zone *zb, u32 nblks);

/* Zone init's step, after the zone's geometry, DU count and DU records
 * exist: builds the zone's block from the zone and its card, then sets the
 * zone's num_mscbs, num_wrgrps, wr_sram_blks, num_mcbs, SRAM offsets and
 * dmz, and each DU's wrg_id and wr_sram_blk. 0 or a negative errno. */
int ndm_dumap_build_zone(struct ndm_zone *zone, struct dumap *dm);

/* The zone's block of the card's map. */
static inline struct dumap_zone *ndm_dumap_zone(struct dumap *dm, u32 phys_idx)
{
    return &dm->zones[phys_idx];
}

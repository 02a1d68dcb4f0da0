/* The card record: its allocation, the buffers and counters it owns, the
 * port's parameters with the checks and derived geometry, the card's debug
 * control, and the choice of a fixed package mapping. The per-card start-up
 * runs these as steps, each with its undo. */
#pragma once

#include "sch/card/dumap.h"
#include "kplat/types.h"
#include "lib/mp_ctr.h"
#include "ndm/ndm_api.h"
#include "port/src/module/port_api.h"

struct nand_st;
struct ndm_cfg_req;

/* Scheduler settings the start-up reads: module-wide built-in values that
 * no driver code changes. wl_cache is sch_tables.h's. */
extern u32 no_vformat;              /* non-zero: ignore the stored configuration */
extern u32 num_zones;               /* 0: stored or 1 */
extern u32 bi;                      /* 0: stored or from the sector size */
extern u32 init_config;             /* non-zero: do not use the stored layout */
extern u32 slicemap;                /* non-zero: the slices to use */

#define NDM_STATS_CTRS 39
#define NDM_NOR_STATS_BUF_LEN 0x642bcu
#define NDM_DIAGS_AREA_LEN 0x18000u
#define NDM_NOR_IMAGE_OFF 0x30000u
#define NDM_NOR_IMAGE_LEN 0x342bcu
#define NDM_CPU_SCRATCH_LEN 144
#define NDM_DBUF_LEN 0x4000
#define NDM_DEBUG_FEATURE 14

/* Hardware capability bits the card record derives from the port's flags. */
#define NDM_CAP_2 0x2
#define NDM_CAP_SLICEID 0x8
#define NDM_CAP_10 0x10
#define NDM_CAP_V2X 0x20
#define NDM_CAP_100 0x100
#define NDM_CAP_400 0x400
#define NDM_CAP_WOW 0x800
#define NDM_CAP_1000 0x1000
#define NDM_CAP_2000 0x2000

static_assert(NAND_MAX_FC == sizeof(((struct ndm_dev *)nullptr)->free_meta_mask) / sizeof(u64));

/* "NDM Instance uuid" and the card's 39 per-CPU counters. */
struct ndm_stats_rec {
    u64 uuid;
    struct mp_ctr_grp ctrs;
};

/* The format request: filled in place by validate_get_dev_format. */
struct ndm_fmt_req {
    u32 num_zones;                  /* 0: stored, the setting or 1 */
    u32 bi;                         /* 0: stored or the setting */
    u32 sector_size;                /* chosen with bi */
    u32 init_config;
    u64 replaced_smask;             /* slices whose identity changed */
};

/* Steps of the preparation, in order; prep_done holds the ones done. */
enum {
    NDM_PREP_STATS = 1u << 0,       /* statistics record and its counters */
    NDM_PREP_NOR_BUF = 1u << 1,
    NDM_PREP_CARD_CTRS = 1u << 2,   /* user bytes and zones 0 and 1 */
    NDM_PREP_SCRATCH = 1u << 3,
    NDM_PREP_PARAMS = 1u << 4,
    NDM_PREP_CTRL = 1u << 5,        /* debug control and "dbuf" */
};

/* A zeroed card record; null when out of memory (logged). */
struct ndm_dev *ndm_dev_alloc(void);
void ndm_dev_free(struct ndm_dev *dev);

/* Statistics record, NOR statistics buffer, card and zone counters, per-CPU
 * scratch areas: each 0 or a negative errno, logged; each undo releases only
 * what its init took and may run when the init did not. */
int ndm_dev_stats_init(struct ndm_dev *dev);
void ndm_dev_stats_cleanup(struct ndm_dev *dev);
int ndm_dev_nor_stats_alloc(struct ndm_dev *dev);
void ndm_dev_nor_stats_free(struct ndm_dev *dev);
int ndm_dev_card_ctrs_init(struct ndm_dev *dev);
void ndm_dev_card_ctrs_cleanup(struct ndm_dev *dev);
int ndm_dev_scratch_alloc(struct ndm_dev *dev);
void ndm_dev_scratch_free(struct ndm_dev *dev);

/* The port's parameters into dev->params (allocated here). */
int ndm_dev_get_params(struct ndm_dev *dev, struct nand_st *card);
void ndm_dev_put_params(struct ndm_dev *dev);

/* The start-up's checks of the parameters and the settings; req may be null.
 * 0 or -EINVAL, logged on ctrl (may be null). */
int ndm_check_params(struct pxmdebug_ctrl *ctrl, const struct nemi_nand_params *p, u32 nzones_setting,
                     u32 bi_setting, const struct ndm_cfg_req *req);

/* The card, the slice mask (slicemap_setting when non-zero),
 * the capability mask, the power-of-two check, the geometry shifts, the
 * populated meta slices, the configuration area and its semaphore, the
 * word-line cache flag and the card's identity texts. 0 or -EINVAL. */
int ndm_dev_setup(struct ndm_dev *dev, struct nand_st *card, u32 slicemap_setting);

/* The card's debug control "ztcsch" + drive name and its "dbuf". */
int ndm_dev_ctrl_init(struct ndm_dev *dev);
void ndm_dev_ctrl_cleanup(struct ndm_dev *dev);

/* All of the above, in order, with the built-in settings; on failure everything is
 * undone and *out stays null. req may be null. */
int ndm_dev_prepare(struct nand_st *card, const struct ndm_cfg_req *req, struct ndm_dev **out);
/* Undoes the preparation steps that ran, then frees the record. */
void ndm_dev_unprepare(struct ndm_dev *dev);

/* Capability 0x20, once the stored configuration was checked (nzones is
 * the format request's). */
void ndm_dev_set_v2x(struct ndm_dev *dev, u32 nzones);

/* The first package table matching the request and the card, or
 * null; also stored in dev->mapping. */
const struct dumap_mapping *ndm_dev_find_mapping(struct ndm_dev *dev, u32 nzones, u32 mbi);

/* Copies the checked format request into the card. */
void ndm_dev_apply_fmt_req(struct ndm_dev *dev, const struct ndm_fmt_req *req);

/* The card's DU map, zeroed, with its meta-channel table; null
 * when out of memory. Free with ndm_dev_free_dumap. */
struct dumap *ndm_dev_alloc_dumap(struct ndm_dev *dev);
void ndm_dev_free_dumap(struct dumap *dm);

/* One card's scheduler bring-up, from the card record to the FTL's
 * announcement, and its undo. */
#pragma once

#include "kplat/types.h"

struct nand_st;
struct ndm_dev;
struct ndm_fmt_req;
struct ndm_cfg_req;

/* Builds the card's scheduler state under its sch_config_sem (held by the
 * caller). fmt is filled in place by the stored configuration's check; req
 * (a configuration request) may be null. 0, or a negative errno with
 * nothing of the card left behind. data is not used. */
int init(u32 gwid, struct nand_st *card, void *data, struct ndm_fmt_req *fmt, const struct ndm_cfg_req *req);

/* What init took, so a failure undoes exactly that (ndm_dev::init_done). */
enum {
    NDM_INIT_SDF = 1u << 0,
    NDM_INIT_PEMU = 1u << 1,
    NDM_INIT_PERSIST_CB = 1u << 2,
    NDM_INIT_ZONES = 1u << 3,
    NDM_INIT_B2MU = 1u << 4,
    NDM_INIT_PROC = 1u << 5,
    NDM_INIT_DEVSTATE = 1u << 6,
    NDM_INIT_DM = 1u << 7,
    NDM_INIT_TM = 1u << 8,
    NDM_INIT_INTR = 1u << 9,
    NDM_INIT_SCRUB_INTR = 1u << 10,
    NDM_INIT_ALERT_INTR = 1u << 11,
    NDM_INIT_REBOOT_NB = 1u << 12,
};

/* Undoes the steps recorded in dev->init_done in reverse order, then the
 * card record's preparation; frees dev. */
void ndm_init_undo(struct ndm_dev *dev);

/* Reads NOR partition 8 into the card's statistics image, converting older
 * layouts; req as for init. 0 or a negative errno (logged). */
int ndm_init_read_nor_stats(struct ndm_dev *dev, const struct ndm_cfg_req *req);

/* The device monitor's mode at start when no setting record gives one. */
extern u32 dm_mode;

/* The FTL's say before a card goes down: zone status, then cleanup, for
 * each announced zone in zone order. 0, or the first refusal (the card is
 * left whole). */
int ndm_shutdown_ftl_zones(struct ndm_dev *dev);
/* The FTL callback slots and their semaphore, fresh; the module's start. */
void ndm_init_module_state(void);

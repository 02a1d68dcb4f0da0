/* Scheduler statistics: the latency stage names the per-DU timings are
 * printed under. */
#pragma once

#define SCH_NUM_LAT_STAGES 9
#define SCH_LAT_STAGE_NAME_LEN 20

extern char duoptimes_str[SCH_NUM_LAT_STAGES][SCH_LAT_STAGE_NAME_LEN];

void sch_stats_module_init(void);

/* ---- Per-device scheduler state ----
 * Statistics of the per-device state, its MSCBs, DUs and write groups.
 * They live in place in their records and read as zeros after these; the
 * registry files that show them come later. */
#include "kplat/types.h"

struct sch_dev_state;
struct mscb_sch;
struct mdb_sch;
struct wrgrp;
struct dumap;
struct pxmdebug_ctrl;
struct mtag_stat;
struct cq_global_stat;
struct cq_perq_stat;

int sch_stats_init(struct sch_dev_state *sds, struct pxmdebug_ctrl *dbg);
void sch_stats_cleanup(struct sch_dev_state *sds);
int sch_stats_init_mscb_stats(struct mscb_sch *ms, struct dumap *map);
void sch_stats_cleanup_mscb_stats(struct mscb_sch *ms);
int sch_stats_init_mdb_stats(struct mdb_sch *md, struct sch_dev_state *sds, u32 du_idx);
void sch_stats_cleanup_mdb_stats(struct mdb_sch *md);
void sch_init_mscb_wrgrp_stats(struct wrgrp *wg);
void sch_stats_mtag_stats_reset(struct mtag_stat *st);
void sch_stats_reset_cq_global_stats(struct cq_global_stat *st);
void sch_stats_reset_cq_perq_stats(struct cq_perq_stat *st);

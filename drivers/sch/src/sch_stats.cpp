/* Scheduler statistics. */
#include "sch_stats.h"

#include <cstdio>

#include "kplat/types.h"

// Fills the table of latency stage names and zeroes the statistics records that sit inside the
// scheduler's device, MSCB, DU and write group structures, along with the mtag and cq ones.
// sch_stats_module_init must run before the names are printed, as they are empty strings until
// then. The init and reset calls allocate nothing, so the cleanup calls have nothing to free.
char duoptimes_str[SCH_NUM_LAT_STAGES][SCH_LAT_STAGE_NAME_LEN];

void sch_stats_module_init(void)
{
    static const char *const names[SCH_NUM_LAT_STAGES] = {
        "prep_nolk", "req_queue", "prep", "fillrqpkt", "hw", "resp_process", "comp_queue", "dcq_fn", "time_samples",
    };
    for (size_t i = 0; i < ARRAY_SIZE(names); i++)
        snprintf(duoptimes_str[i], sizeof(duoptimes_str[i]), "%s", names[i]);
}

/* ---- Per-device scheduler state ---- */

#include "sch_dev_state.h"

int sch_stats_init(struct sch_dev_state *sds, struct pxmdebug_ctrl *dbg)
{
    (void)dbg;
    for (u32 i = 0; i < sds->num_du_op_stats; i++)
        sds->du_op_stats[i] = {};
    return 0;
}

void sch_stats_cleanup(struct sch_dev_state *sds)
{
    sds->stats_inited = 0;
}

int sch_stats_init_mscb_stats(struct mscb_sch *ms, struct dumap *map)
{
    (void)map;
    ms->stat = {};
    return 0;
}

void sch_stats_cleanup_mscb_stats(struct mscb_sch *ms)
{
    (void)ms;
}

int sch_stats_init_mdb_stats(struct mdb_sch *md, struct sch_dev_state *sds, u32 du_idx)
{
    md->stat = {};
    // Each DU has SDS_DU_OP_STATS consecutive entries: if that were 4, DU 2 would clear entries 8
    // to 11 and need num_du_op_stats to be at least 12. A range that does not fit is skipped and
    // the call still returns 0.
    if (sds->du_op_stats && (du_idx + 1) * SDS_DU_OP_STATS <= sds->num_du_op_stats)
        for (u32 i = 0; i < SDS_DU_OP_STATS; i++)
            sds->du_op_stats[du_idx * SDS_DU_OP_STATS + i] = {};
    return 0;
}

void sch_stats_cleanup_mdb_stats(struct mdb_sch *md)
{
    (void)md;
}

void sch_init_mscb_wrgrp_stats(struct wrgrp *wg)
{
    wg->stat = {};
}

void sch_stats_mtag_stats_reset(struct mtag_stat *st)
{
    *st = {};
}

void sch_stats_reset_cq_global_stats(struct cq_global_stat *st)
{
    *st = {};
}

void sch_stats_reset_cq_perq_stats(struct cq_perq_stat *st)
{
    *st = {};
}

/* Scheduler statistics. */
#include "sch/core/sch_stats.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "kplat/types.h"

char duoptimes_str[SCH_NUM_LAT_STAGES][SCH_LAT_STAGE_NAME_LEN];

// Fills the stage name table, whose entries are empty strings until this has run. The list must
// stay in stage order, and names too long for their slot are cut by snprintf.
void sch_stats_module_init(void)
{
    static const char *const names[SCH_NUM_LAT_STAGES] = {
        "prep_nolk", "req_queue", "prep", "fillrqpkt", "hw", "resp_process", "comp_queue", "dcq_fn", "time_samples",
    };
    for (size_t i = 0; i < ARRAY_SIZE(names); i++)
        snprintf(duoptimes_str[i], sizeof(duoptimes_str[i]), "%s", names[i]);
}

/* ---- Per-device scheduler state ---- */

#include "ndm/sch_dev_state.h"

#include "sch/mgmt/sch_statfiles.h"
#include "diagnostic/pxmdebug.h"

// Also serves as the unwind for a half-built sch_stats_init. It visits all controller slots and
// cleans up only counters that were set up, which relies on the structure starting out zeroed.
static void card_stats_free(struct sch_dev_state *sds)
{
    struct sch_card_stats *cs = sds->cstats;
    if (!cs)
        return;
    // Detached before anything is freed, so later lookups through sds find null and do nothing.
    sds->cstats = nullptr;
    for (u32 c = 0; c < SCH_MAX_STAT_CTRLS; c++) {
        if (cs->bytes_done[c].n)
            mp_ctr_grp_cleanup_ctrs(&cs->bytes_done[c]);
        if (cs->failed_hp[c].ctrs)
            mp_ctr_cleanup_ctrs(&cs->failed_hp[c]);
        delete[] cs->mtag_errs[c];
    }
    if (cs->grp.n)
        mp_ctr_grp_cleanup_ctrs(&cs->grp);
    delete[] cs->du;
    delete cs;
}

int sch_stats_init(struct sch_dev_state *sds, struct pxmdebug_ctrl *dbg)
{
    for (u32 i = 0; i < sds->num_du_op_stats; i++)
        sds->du_op_stats[i] = {};
    struct sch_card_stats *cs = new (std::nothrow) sch_card_stats();
    if (!cs)
        return -ENOMEM;
    // Published this early because both the reset and the error path below reach the counters
    // through sds.
    sds->cstats = cs;
    int rc = mp_ctr_grp_init_ctrs(&cs->grp, SCH_CARD_CTRS);
    // The !rc test ends the loop at the first failure, and controllers beyond the fixed array size
    // get no counters.
    for (u32 c = 0; !rc && c < sds->num_ctrls && c < SCH_MAX_STAT_CTRLS; c++) {
        rc = mp_ctr_grp_init_ctrs(&cs->bytes_done[c], SCH_STAT_KINDS);
        if (!rc)
            rc = mp_ctr_init_ctrs(&cs->failed_hp[c]);
        u32 n = sds->ctrls[c].nmtags;
        if (!rc && n) {
            cs->mtag_errs[c] = new (std::nothrow) sch_mtag_errs[n]();
            cs->nmtags[c] = n;
            if (!cs->mtag_errs[c])
                rc = -ENOMEM;
        }
    }
    if (!rc && sds->num_mdbs) {
        cs->du = new (std::nothrow) sch_du_xstats[sds->num_mdbs]();
        cs->ndus = sds->num_mdbs;
        if (!cs->du)
            rc = -ENOMEM;
    }
    // The stat files come last, once all counters exist and have been reset.
    if (!rc) {
        reset_sch_dev_stats(sds);
        rc = sch_statfiles_init(sds, dbg);
    }
    if (rc)
        card_stats_free(sds);
    return rc;
}

// Takes the stat files down before freeing the counters, the reverse of the order in
// sch_stats_init.
void sch_stats_cleanup(struct sch_dev_state *sds)
{
    sch_statfiles_cleanup(sds);
    card_stats_free(sds);
    sds->stats_inited = 0;
}

// Gives null for a null sds, missing counters or an index out of range, so callers must test the
// result. With 4 DUs, index 3 is the last valid one.
struct sch_du_xstats *sch_du_xstats_of(struct sch_dev_state *sds, u32 du_idx)
{
    struct sch_card_stats *cs = sds ? sds->cstats : nullptr;
    return cs && cs->du && du_idx < cs->ndus ? &cs->du[du_idx] : nullptr;
}

void sch_stats_count_mtag_resp(struct sch_dev_state *sds, u32 ctrl, u32 mtag, u32 stag, int forced)
{
    struct sch_card_stats *cs = sds ? sds->cstats : nullptr;
    // A response with any index out of range is dropped without being counted, because each index
    // goes straight into an array.
    if (!cs || ctrl >= SCH_MAX_STAT_CTRLS || !cs->mtag_errs[ctrl] || mtag >= cs->nmtags[ctrl] ||
        stag >= SCH_MTAG_SLOTS)
        return;
    struct sch_mtag_errs *e = &cs->mtag_errs[ctrl][mtag];
    (forced ? e->forced : e->err)[stag].fetch_add(1, std::memory_order_relaxed);
}

// Can run without card counters: the fields in sds and the device are cleared first, then it
// returns. Counters kept per DU are left to reset_mdb_ctrs.
void reset_sch_dev_stats(struct sch_dev_state *sds)
{
    sds->sch_yields_after_rdq = 0;
    sds->rdq_yields.store(0);
    if (sds->dev) {
        sds->dev->dma_map_fails.store(0);
        sds->dev->dma_map_align_fails.store(0);
    }
    struct sch_card_stats *cs = sds->cstats;
    if (!cs)
        return;
    cs->yields_other = 0;
    if (cs->grp.n)
        mp_ctr_grp_reset_ctrs(&cs->grp, MP_CTR_GRP_ALL);
    for (u32 c = 0; c < SCH_MAX_STAT_CTRLS; c++)
        if (cs->bytes_done[c].n)
            mp_ctr_grp_reset_ctrs(&cs->bytes_done[c], MP_CTR_GRP_ALL);
}

// Takes the array by reference so its length is deduced. Each element is cleared on its own, so a
// concurrent reader may see old and new values mixed.
template <typename T, size_t N> static void zero_all(std::atomic<T> (&a)[N])
{
    for (auto &x : a)
        x.store(0, std::memory_order_relaxed);
}

void reset_mdb_ctrs(struct mdb_sch *md)
{
    // Without a parent mscb there is no device state, and only the counters inside md itself are
    // cleared.
    struct sch_dev_state *sds = md->mscb ? md->mscb->sds : nullptr;
    for (u32 k = 0; k < SDS_DU_OP_STATS; k++) {
        zero_all(md->kind_status[k]);
        zero_all(md->kind_skip[k]);
        md->kind_not_issued[k].store(0);
    }
    md->skip_recon_rds.store(0);
    md->er_blocked_rd_cnt = 0;
    md->er_blocked_wr_cnt = 0;
    md->stat = {};
    // Each DU owns a run of SDS_DU_OP_STATS entries, so the end of the run is checked before any
    // of it is written: DU 3 needs room for four full runs.
    if (sds && sds->du_op_stats && (md->dev_idx + 1) * SDS_DU_OP_STATS <= sds->num_du_op_stats)
        for (u32 i = 0; i < SDS_DU_OP_STATS; i++)
            sds->du_op_stats[md->dev_idx * SDS_DU_OP_STATS + i] = {};
    struct sch_du_xstats *x = sch_du_xstats_of(sds, md->dev_idx);
    if (!x)
        return;
    zero_all(x->complete);
    zero_all(x->skip_op);
    for (auto &l : x->lat)
        zero_all(l);
    for (u32 c = 0; c < SCH_STAT_COLS; c++) {
        zero_all(x->rd_retries[c]);
        zero_all(x->bch[c]);
    }
    // The list holds pointers because atomics cannot be copied, and all entries must share one
    // type. A new single counter has to be added here to be reset.
    for (auto *p : {&x->auto_nondw, &x->ovl_auto_nondw, &x->auto_nondw_esr, &x->noewt_dw, &x->noewt_dw_esr,
                    &x->noewt_dw_fail, &x->hiprio_dwwr, &x->wow_issued, &x->user_dram_waits, &x->all_wr_submit,
                    &x->all_wr_drain, &x->dp_wr_submit, &x->dp_wr_drain})
        p->store(0);
    zero_all(x->dw_wait);
    zero_all(x->rdbdw_s_submit);
    zero_all(x->rdbdw_s_complete);
    zero_all(x->rdbdw_d);
    zero_all(x->rdbdw_d_pci);
    zero_all(x->rdbdw_ud);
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

// Uses the index passed in, not md->dev_idx, to find the DU's run in the shared table, and skips
// the table if the run does not fit.
int sch_stats_init_mdb_stats(struct mdb_sch *md, struct sch_dev_state *sds, u32 du_idx)
{
    md->stat = {};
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

// Assigning {} returns every field to its default, so a field added later is covered too. It needs
// an assignable structure, which a plain std::atomic member would prevent.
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

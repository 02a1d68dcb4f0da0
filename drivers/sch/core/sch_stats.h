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
#include <atomic>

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

/* ---- Card statistics behind the register files ----
 * Created by sch_stats_init (sds->cstats). Who counts what:
 *   grp[4]  "RDQ MSC Req yields in drain" (sds->rdq_yields is summed in);
 *   grp[19] polled requests: comp_finish_zio, per zio taken off its zone's
 *   polled list; grp[20] polls: poll_on_respq, per completion pass it runs;
 *   bytes_done[c] index = statistics kind: the completion drain (run_dcq);
 *   failed_hp[c] (c = the zone's controller): comp_finish_zio, per
 *   high-priority zio ended with a non-zero status;
 *   mtag_errs[c][tag]: err[] by process_err_resp, forced[] by the
 *   forced-error counter zero, per response slot of the tag
 *   (sch_stats_count_mtag_resp);
 *   du[i] (card-wide DU index): complete[] by run_dcq; lat[k] by run_dcq
 *   for timing samples (RQF_SAMPLED) only: the hook's cycles under
 *   "dcq_fn" and one more "time_samples" (nothing stamps the earlier
 *   stages); the write counters by the write issue code. */
#include "lib/mp_ctr.h"
#include "diagnostic/vreg.h"

#define SCH_CARD_CTRS 21
#define SCH_CARD_CTR_RDQ_YIELDS 4
#define SCH_CARD_CTR_POLL_RQ 19
#define SCH_CARD_CTR_POLLS 20
#define SCH_STAT_KINDS 14
#define SCH_STAT_COLS 8
#define SCH_MTAG_SLOTS 8
#define SCH_MAX_STAT_CTRLS 2
#define SCH_NUM_FILES 12

struct sch_mtag_errs {
    std::atomic<u64> err[SCH_MTAG_SLOTS];
    std::atomic<u64> forced[SCH_MTAG_SLOTS];
};

/* "dustats"/"duoptimes" counters a DU block does not keep itself. */
#define SCH_DW_WAITS 12
struct sch_du_xstats {
    std::atomic<u64> complete[SCH_STAT_KINDS];
    std::atomic<s64> skip_op[SCH_STAT_KINDS];
    std::atomic<u64> lat[SCH_STAT_KINDS][SCH_NUM_LAT_STAGES];
    std::atomic<u64> rd_retries[SCH_STAT_COLS][16];
    std::atomic<u64> bch[SCH_STAT_COLS][32];
    std::atomic<u64> auto_nondw, ovl_auto_nondw, auto_nondw_esr, noewt_dw, noewt_dw_esr, noewt_dw_fail, hiprio_dwwr;
    /* in "dustats" order: DW-Start_wait_wr_drain ... AltSet-Wait_for_dw_recov */
    std::atomic<u64> dw_wait[SCH_DW_WAITS];
    std::atomic<u64> wow_issued;
    std::atomic<u64> rdbdw_s_submit[SCH_STAT_COLS], rdbdw_s_complete[SCH_STAT_COLS];
    std::atomic<u64> rdbdw_d[SCH_STAT_COLS], rdbdw_d_pci[SCH_STAT_COLS], rdbdw_ud[SCH_STAT_COLS];
    std::atomic<u64> user_dram_waits;
    std::atomic<u64> all_wr_submit, all_wr_drain, dp_wr_submit, dp_wr_drain;
};

struct sch_card_stats {
    struct mp_ctr_grp grp;
    struct mp_ctr_grp bytes_done[SCH_MAX_STAT_CTRLS];
    struct mp_ctr failed_hp[SCH_MAX_STAT_CTRLS];
    u64 yields_other;               /* reset with "SCH Thread Yields after rdq drain" */
    struct sch_mtag_errs *mtag_errs[SCH_MAX_STAT_CTRLS];
    u32 nmtags[SCH_MAX_STAT_CTRLS];
    struct sch_du_xstats *du;
    u32 ndus;
    struct vreg regs[SCH_NUM_FILES];
    u32 nregs;
    struct vreg mtag_regs[SCH_MAX_STAT_CTRLS];
    u32 nmtag_regs;
};

/* The DU's extra counters, or NULL before the card's statistics exist. */
struct sch_du_xstats *sch_du_xstats_of(struct sch_dev_state *sds, u32 du_idx);
/* One error response (forced 0) or forced error (forced 1) on slot stag of
 * meta-tag mtag of controller ctrl. */
void sch_stats_count_mtag_resp(struct sch_dev_state *sds, u32 ctrl, u32 mtag, u32 stag, int forced);
#define SCH_LAT_DCQ_FN 7
#define SCH_LAT_SAMPLES 8
void reset_sch_dev_stats(struct sch_dev_state *sds);
void reset_mdb_ctrs(struct mdb_sch *md);

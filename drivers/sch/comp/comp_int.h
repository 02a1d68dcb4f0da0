/* Completion side of the scheduler: what the pass, the tag completion, the
 * completion queues and the per-operation hooks share.
 *
 * Request flag bits (msc_req.rflags) the completion side reads or sets, by
 * their effect; the issue paths' own bits are in sch_issue.h and beside
 * their users. */
#pragma once

#include "kplat/kernel.h"
#include "ndm/ndm_api.h"
#include "sch/card/ndm_dev.h"
#include "ndm/ndm_proc.h"
#include "ndm/sch_dev_state.h"

#define MSC_REQ_SI_FLAG_SLOW_STATUS 0x2         /* per-slice statuses recorded by an error response */
#define MSC_REQ_SI_FLAG_FIRST_STAGE 0x4         /* Non-DW-WR awaits its first completion */
#define MSC_REQ_SI_FLAG_SECOND_STAGE 0x8        /* Non-DW-WR awaits its second completion */
#define MSC_REQ_SI_FLAG_NO_DATA 0x20            /* nothing to copy */
#define MSC_REQ_SI_FLAG_DIRECT 0x80             /* data moved to or from the caller's memory */
#define MSC_REQ_SI_FLAG_MAPPED 0x100            /* dmadesc.dmaaddr mapped by the scheduler */
#define MSC_REQ_SI_FLAG_EARLY_DONE 0x400
#define MSC_REQ_SI_FLAG_FORCED_ERR_PKT 0x800    /* forced error packets expected */
#define MSC_REQ_SI_FLAG_OVERLAP 0x2000          /* table B (overlap_dw_info) */
#define MSC_REQ_SI_FLAG_NO_RESP 0x10000         /* finished without a response */
#define MSC_REQ_SI_FLAG_AGGR 0x20000            /* aggregated: per-column counts and bytes from the zio */
#define MSC_REQ_SI_FLAG_HIPRIO 0x100000         /* counted in the controller's high-priority writes */
#define MSC_REQ_SI_FLAG_WLC_STAB_LAST 0x800000  /* last stabilisation write of an erase-block switch */
#define MSC_REQ_SI_FLAG_WAIT_COMMIT 0x2000000   /* DW-Write completes with its DW-Commit */
#define MSC_REQ_SI_FLAG_DPP_CSUM 0x4000000      /* compute dpp_csum over the copied data */
#define MSC_REQ_SI_FLAG_CSUM_ACCUM 0x8000000    /* several responses add to one dpp_csum */
#define MSC_REQ_SI_FLAG_DCQ_DONE 0x40000000     /* the status merge ran */
#define MSC_REQ_SI_FLAG_WLC_STAB 0x80000000u    /* stabilisation write; Non-DW-WR finished early */

/* msc_req.cflags: cleared with the request's per-slice fields. */
#define MSC_REQ_CF_ALT_USED 0x1                 /* the commit reported an alternate-location status */
#define MSC_REQ_CF_NO_MIXED_RULE 0x2            /* consolidation without the mixed read rule */
#define MSC_REQ_CF_SRAM_FREED 0x4               /* its early response gave the write SRAM back */
#define MSC_REQ_CF_SUBBI_DONE 0x8               /* Sub-Bi-Read copy half: its part of the unit is in */
#define MSC_REQ_CF_SUBBI_RB_OWED 0x10           /* ... and its partner left the read-back copy to it */

/* The request's unit flags (msc_req.uflags) as completion reads them. */
#define MSC_RQ_ALT1 IOU_FLAG_ALT1               /* 0x200 */
#define MSC_RQ_ALT2 IOU_FLAG_ALT2               /* 0x400 */
#define MSC_RQ_SUBBI_COPY MSC_UFLAG_SUBBI_FIRST /* 0x800 */
#define MSC_RQ_SUBBI_INFO MSC_UFLAG_SUBBI_SECOND /* 0x1000 */
#define MSC_RQ_DOUBLE_PLANE IOU_FLAG_DOUBLE_PLANE /* 0x2000 */

/* End-of-I/O codes of a completion hook. */
#define SCH_ENDIO_NONE 0
#define SCH_ENDIO_EARLY_DONE 1
#define SCH_ENDIO_EARLY 2
#define SCH_ENDIO_DONE_AFTER_EARLY 3
#define SCH_ENDIO_DONE 4

/* The zio's early/final handshake word (zio.comp_state). */
#define ZIO_HS_NONE 0
#define ZIO_HS_EARLY_RUNNING 1
#define ZIO_HS_EARLY_RETURNED 2
#define ZIO_HS_FINAL_WAITING 3

/* Bit 0 of nio.status: an I/O unit's status byte was raised. */
#define NIO_STATUS_IOU_RAISED NIO_STATUS_NEED_ESTATUS_SCAN

/* Op-queue kind of a meta-tag (mtag_rec.opq). */
#define MTAG_OPQ_MSCB 0
#define MTAG_OPQ_WRGRP 1
#define MTAG_OPQ_MSCB_ER 2

/* Response codes (word 0 bits 13-15). */
#define RESP_CODE_EARLY 0x2000
#define RESP_CODE_COMP 0x4000
#define RESP_CODE_UNDEF 0x6000
#define RESP_CODE_ERR 0x8000
#define RESP_CODE_ERR_EARLY 0xa000
#define RESP_CODE_ERR_COMP 0xc000
#define RESP_CODE_FORCED_ZERO 0xe000

#define PWR_ALERT_CLEAR_WAIT_US_DEFAULT 50000
extern u32 pwr_alert_clear_wait_us;

/* Card counters by their "stats" number (ndm_proc.h): 16 and 18 are the
 * usage pairs' completed halves, the others the statistics record's. */
static inline void ndm_dev_ctr_add(struct ndm_dev *dev, u32 idx, u64 n)
{
    if (idx == NDM_STAT_MSC_COMPLETED)
        mp_ctr_grp_add(&dev->usage_ctrs, NDM_USAGE_MSC_COMPLETED, n);
    else if (idx == NDM_STAT_EARLY_MSC_COMPLETED)
        mp_ctr_grp_add(&dev->usage_ctrs, NDM_USAGE_EARLY_MSC_COMPLETED, n);
    else if (dev->stats_rec && idx < dev->stats_rec->ctrs.n)
        mp_ctr_grp_add(&dev->stats_rec->ctrs, idx, n);
}

/* ---- the pass (comp.cpp) ---- */

void sch_setup_force_wake_comp_thread(struct ndm_zone *zone, s32 n);
void sch_force_wake_comp_thread(struct ndm_zone *zone);
void check_and_clear_power_alert(struct comp_state *cs);
/* Wakes the scheduler worker for event ev unless polled or running. */
void comp_wake_sch(struct comp_state *cs, u32 ev);

/* ---- one tag's completion (sch_comp_tag.cpp) ---- */

/* Code 2 (and code 6 after its error packet): the request bound to the
 * tag's meta-tag on controller ctrl, with the response's word 1. */
void comp_complete_tag(struct comp_state *cs, u32 ctrl, u16 tag, u16 w1);
/* The per-tag steps of an early-path response for a request that answers
 * once: no write-on-write commit, no data-path check value. */
void comp_complete_tag_steps(struct comp_state *cs, u32 ctrl, u16 tag);
/* Code 7: the pending forced errors of the meta-tag, before its completion. */
void comp_forced_err_zero(struct comp_state *cs, u32 ctrl, u16 tag);
/* Ends rq: the inline path for 0x400/0x2000 nios, else its completion
 * queue. Only the completion worker (or the poller) calls it. */
void move_rq_for_dcq_processing(struct msc_req *rq);
/* The issue pass after a completion, by the tag's op-queue kind. */
void comp_issue_pass(struct msc_req *rq, u32 opq);

/* ---- error and early responses until their full form (sch_comp_resp.cpp) ---- */

/* code: 0x8000, 0xa000, 0xc000 or 0xe000. Consumes the controller's error
 * entry of the tag and records the slice statuses it reports. */
void process_err_resp(struct sch_dev_state *sds, struct nand_fc *fc, u32 ctrl, u16 tag, u16 code);
void process_early_completion_resp(struct comp_state *cs, u32 ctrl, u16 tag, u16 w1);
/* Plane p's status byte from the per-slice statuses (SLOW_STATUS). */
void consolidate_per_slice_status_slow_for_plane(struct msc_req *rq, u32 plane);
/* Records the block of pa (moved one plane for plane 1) as to-be-bad on the
 * slice for the reason get_bb_reason gives rq's op and code; a failure is
 * only logged. */
void do_b2mu_processing_on_blkb_in_plane(struct msc_req *rq, u32 plane, u32 slice, u32 chan, u32 subch, u8 code,
                                         const struct ndm_pbn *pa);
void do_sch_updates_on_comp_for_rd_slow(struct msc_req *rq);
void do_sch_updates_on_comp_for_dwcommit(struct msc_req *rq);
/* A DW-Commit whose completion reads its data back out of the write SRAM
 * (EWT DU, alternate location used, no parked writes): the SRAM stays its
 * own until then. */
bool dwcommit_recovers_from_sram(const struct msc_req *rq);
void chk_do_updates_for_last_eb_switch_stab_rq_comp(struct msc_req *rq);

/* ---- completion queues (sch_compq.cpp) ---- */

/* Producer side: link rq on its zio's queue, pending flag, counts, map bit.
 * Once linked, a drain may end rq and its owner free it: the hand-off reads
 * nothing of rq after the push. */
void comp_handoff(struct msc_req *rq);
/* Tests only: runs right after the push, where a drain may take rq. */
extern void (*comp_handoff_pushed_hook)(struct comp_node *node, u32 q);
/* Hook, statistics and the action on its end code, as the drain runs them;
 * inline: the worker's path, which does not set the handshake to 1. */
void comp_run_hook(struct msc_req *rq, int inline_path);
/* check_ign_err, the polled-list unlink, end_io, the early-io count. */
void comp_finish_zio(struct zio *z);
u32 drain_one_compq(struct comp_node *node, u32 q, int budget);
u32 do_mopup_comp_work_on_node(struct comp_node *node, int budget, u32 start);
/* do_submitter_comp_work, do_sch_comp_work, sch_dfc_fn: sch_issue.h, comp.h */

/* ---- per-operation hooks (sch_dcq.cpp) ---- */

/* Steps 1-4 of the status merge (count: step 5 too); the finished test. */
void sch_status_merge(struct msc_req *rq);
int sch_zio_finished(struct zio *z);
int do_rd_dcq_processing(struct msc_req *rq);
int do_sub_bi_rd_dcq_processing(struct msc_req *rq);
int do_dwsc_dcq_processing(struct msc_req *rq);
int do_dwwrite_dcq_processing(struct msc_req *rq);
int do_nonewt_wr_dcq_processing(struct msc_req *rq);
int do_er_dcq_processing(struct msc_req *rq);
int do_common_dcq_processing(struct msc_req *rq);
int do_alt_scan_dcq_processing(struct msc_req *rq);
void do_sch_updates_on_early_comp_for_wr(struct msc_req *rq);
/* 0xFFFF minus the sum of the 512-byte sectors' CRC-16s. */
u16 sch_dpp_csum(const u8 *p, u64 len);

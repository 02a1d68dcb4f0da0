/* Per-device scheduler state: credit classes, the controllers' meta-tag
 * tables, the write-group, MSCB and DU scheduler blocks with their tag
 * pools, DMA buffers and request queues, the card-wide lookup tables, the
 * completion state and the two workers of one card. */
#pragma once

#include <atomic>

#include "kplat/kernel.h"
#include "kplat/dma.h"
#include "kplat/lock.h"
#include "ndm/ndm_api.h"
#include "sch/core/tagpool.h"
#include "sch/core/dma_wrbuf.h"
#include "sch/core/gworker.h"
#include "lib/sch_queue.h"
#include "lib/mp_ctr.h"
#include "ndm/sch_tables.h"
#include "port/src/io/misc_intr.h"

struct dumap;
struct ctl_op;
struct nemi_nand_params;
struct sch_dev_state;

#define SDS_NUM_CLASSES 7
#define SDS_CLASS_READ 0
#define SDS_CLASS_COPY 1
#define SDS_CLASS_WRITE 2
#define SDS_CLASS_ERASE 4
#define SDS_MAX_CTRLS 2
#define SDS_MAX_WRGRPS 256
#define SDS_MAX_MSCBS 128
#define SDS_MAX_DUS 256
#define SDS_DU_OP_STATS 14
#define SDS_MAX_CGS_PER_COL 64
#define SDS_MAX_WRBUF_POOLS 16
#define SDS_STAGE_OPS 64            /* ctl_ops an MSCB stages for one issue call */
#define SDS_RQBUF_ENT 16            /* request-buffer bytes per tag: 8 x 16 */

#define WRGRP_MAX_MSCBS 4
#define WRGRP_MAX_DUS 8
#define ZONE_MAX_WRGRPS 128

/* Meta-tag kinds a pool hands out. */
#define MTAG_KIND_DBUF 0
#define MTAG_KIND_PLAIN 1
#define MTAG_KIND_ERASE 2

/* msc request queue owners. */
#define MSCQ_OWNER_MSCB_RD 0
#define MSCQ_OWNER_WRGRP 1
#define MSCQ_OWNER_MSCB_ER 2

/* Request queue whose issue the rate limiter may hold back. */
struct msc_req_queue {
    struct mpscq q;
    struct mpscq_node wait_link;    /* on the rate limiter's wait list */
    u32 ctr[2];
    u8 blocked;
    u32 kind;                       /* MSCQ_OWNER_* */
    void *owner;
};

/* ---- statistics records ---- */

struct mtag_stat {
    u64 issued;
    u64 completed;
    u64 last_issue_cycles;
};

struct du_op_stat {
    u64 count;
    u64 bytes;
    u64 errors;
    u64 lat_cycles;
};

struct cq_perq_stat {
    u64 pushed;
    u64 drained;
    u64 max_backlog;
};

struct cq_global_stat {
    u64 drained_by_comp;
    u64 drained_by_sch;
    u64 mopups;
};

struct mscb_sch_stat {
    u64 rd_issued;
    u64 wr_issued;
    u64 er_issued;
    u64 credit_waits;
};

struct mdb_sch_stat {
    u64 issued;
    u64 completed;
    u64 dw_readbacks;
};

struct wrgrp_stat {
    u64 wr_issued;
    u64 wr_completed;
};

/* ---- meta-tags ---- */

struct mtag_rec {
    void *buf;                      /* aligned start of the tag's DMA buffer, or NULL */
    dma_addr_t dma_addr;
    u32 adj;                        /* aligned start minus the allocation's start */
    u32 alloc_len;                  /* bytes allocated and mapped */
    struct tagpool *owner;
    u8 kind;                        /* MTAG_KIND_* */
    struct mtag_stat stat;
    /* issue */
    struct msc_req *rq;             /* owner while allocated */
    u32 w[3];                       /* cleared on allocation */
    u8 sampled_cols;                /* issued column mask of a timing sample */
    u8 ntags;                       /* tag list of a multi-tag request (first tag's record) */
    u16 tags[8];
    u64 allocs, frees;              /* equal while free */
    /* ---- completion ---- */
    /* allocs and frees are the responses expected (ctr0_exp) and received
     * (ctr0_got): the counted tag's allocation expects one. */
    u8 opq;                         /* MTAG_OPQ_*: set with the pool */
    u32 fep_pend_stag_mask;         /* sub-tags whose forced error packet is pending */
    u64 err_resp_per_stag[8];
    u64 forced_err_resp_per_stag[8];
    u32 early_pkt_mask;             /* sub-tags whose error packet came ahead of its response */
    u32 forced_pkt_mask;            /* sub-tags whose packet was a forced one */
    struct err_queue_info saved_einfo[8];
};

/* One flash controller's view for issue and completion. */
struct sch_ctrl {
    u32 idx;
    struct sch_dev_state *sds;
    struct mtag_rec *mtags;         /* nmtags records */
    u32 nmtags;
};

/* A tag pool whose tags each own a mapped DMA buffer. */
struct dbuf_tagpool {
    struct tagpool tp;
    u16 first_mtag;
    u16 count;
    u32 buf_size;
    u32 extra;                      /* most bytes a tag took beyond buf_size to align */
    u8 write;                       /* 1: towards the card */
    u8 inited;
};

/* ---- write groups ---- */

/* One write group of a zone: MSCBs that share write SRAM. */
struct wrgrp {
    struct ndm_zone *zone;
    u32 idx;                        /* in the zone */
    u32 dev_idx;                    /* card-wide */
    u32 plane_mult;                 /* 1 << the card's plane shift */
    u8 has_dwc;                     /* has DW-commit tags */
    u8 multi;                       /* every MSCB has its own write pool */
    u32 ctrl_idx;
    u32 num_mscbs;
    struct mscb_sch_state *mscbs[WRGRP_MAX_MSCBS];
    u32 num_dus;
    struct ndm_du *dus[WRGRP_MAX_DUS];
    struct sch_dev_state *sds;
    struct dbuf_tagpool wr_dtp;     /* shared write pool; unused when multi */
    u8 *wr_rqbuf;
    u32 wr_rqbuf_len;
    spinlock_t lock;
    spinlock_t issue_lock;
    u32 lock_word;
    u32 issue_word;
    struct wrgrp_stat stat;
    u64 fw_dp_dwst_issued;          /* double-plane DW-Starts over all the zone's columns */
    std::atomic<u64> fw_dp_dwst_prepared;  /* the same, prepared (outside the lock) */
    u8 inited;                      /* the scheduler built this group */
    /* ---- write queue: drain token, enqueue lock, order counts ---- */
    /* `lock` is the enqueue lock: in-order appends, their counts and the
     * DW-Start snapshots happen under it. */
    u32 enq_cpu;
    void *enq_caller;
    u32 rr_start;                   /* DU list position the next drain pass starts at */
    std::atomic<s32> drain_token;   /* 1 free: taken by exchanging 0 in */
    u32 drain_cpu;                  /* 0xbadc0ded when released */
    void *drain_caller;
    /* ---- DMA writes: packet staging and link table ---- */
#define WRGRP_DMA_PKTS 256            /* DMA write packets one request may need */
#define WRGRP_LINK_SLICES 8
    u64 dma_pkts[2 * WRGRP_DMA_PKTS];   /* staging: ctl_op words */
    u32 link_slices;                /* slices with packets in the batch being built */
    u64 *link_first[WRGRP_LINK_SLICES]; /* word 0 of the slice's first packet */
    u16 link_first_tag[WRGRP_LINK_SLICES];
    u16 link_last_tag[WRGRP_LINK_SLICES];
};

/* ---- MSCB scheduler block (mscb_sch_state->sch) ---- */

struct credit_grp {
    u32 idx;
    u32 kind_ctr[3];
    u32 admitted[NIO_OP_MAX];
};

struct mscb_col_state {
    u32 rd_sram_slot[2];
    u32 rd_sram_blk[2];
    u8 two_slots;
    u16 last_rd_tag;
    u16 last_wr_tag;
    u16 *eb_blocked;                /* last blocked page per EB, zeroed */
    s32 *eb_last_wr;                /* last written page per EB, -1 none */
    u16 *eb_split;                  /* per EB: 1 + its last page when only
                                     * one slice of the column took it, 0 */
    u8 *cg;                         /* rate-limit credit group numbers */
    u64 cg_free;
    /* issue chain: the last NAND op's tag on the column and what it was */
    u16 chain_tag;
    u8 dep_kind;                    /* 0 none, 1 NAND op, 2 DMA op */
    u8 rd_sel;                      /* alternate read buffer for the next op */
    /* rate-limit credit groups */
    struct credit_grp *cgs;         /* max_cgs_on_col */
    u32 cur_cg;
};

struct mscb_sch {
    u32 dev_idx;
    struct mscb_sch_state *mscb;
    struct sch_dev_state *sds;
    struct ndm_zone *zone;
    struct ndm_dev *dev;
    struct wrgrp *wg;
    u32 ctrl_idx;
    struct mpscq q;
    struct msc_req_queue rdq;
    struct msc_req_queue hp_rdq;
    struct msc_req_queue erq;
    u8 q_inited;
    struct dbuf_tagpool own_wr_dtp; /* multi groups only */
    struct dbuf_tagpool *wr_dtp;    /* own_wr_dtp or the group's */
    struct dbuf_tagpool rd_dtp[2];
    struct tagpool er_tp;
    struct tagpool dwc_tp;          /* when the group has DW-commit tags */
    struct tagpool dwst_tp;
    u8 tp_done;                     /* how many of the pools above exist, in that order */
    struct dma_wrbuf *wrbufs;
    u32 nwrbufs;
    u8 *rd_rqbuf;
    u32 rd_rqbuf_len;
    u32 max_cgs_on_col;
    u16 *eb_last_blk;               /* per EB, 0xffff none */
    u32 ncols;
    struct mscb_col_state cols[NDM_MAX_COLUMNS];
    struct mscb_sch_stat stat;
    u32 ndus_done;

    /* ---- issue context ---- */
    std::atomic<u32> issue_lock;    /* 1 free, 0 held */
    u32 issue_cpu;                  /* 0xbadc0ded when released */
    void *issue_caller;
    u64 rd_seq_ctr;
    u8 er_blocked_rd;               /* "Erase blocked for rd" */
    u8 er_blocked_wr;               /* "Erase blocked for WR" */
    u8 er_blocked_stab;             /* "Erase blocked for WLC stab" */
    u8 stab_inflight;
    u64 rd_bytes_issued;            /* "RD bytes issued" */
    u64 rd_bytes_er_unblock;        /* all ones: unset */
    u64 wr_cnt_er_unblock;          /* all ones: unset */
    u64 issue_ctr[SCH_NUM_OP_KINDS];
    u32 last_op_kind;
    struct ctl_op *ops;             /* staging buffer */
    u32 nops_max;
    /* credits */
    spinlock_t cg_lock;
    u32 cg_cpu;
    void *cg_caller;
    /* ---- issue context: read issue ---- */
    u64 rd_be_per_col[NDM_MAX_COLUMNS];     /* back-end reads per column */
    u64 rd_ovl[3];                  /* overlapping columns: SRAM, recovery, host copy */
    u64 rd_wlc_hits;
    u32 rd_hcopy_refs[NDM_MAX_DUS_PER_MSCB];    /* reads holding a DU's delayed-write host buffer */
    /* ---- issue context: erase issue ---- */
    /* ---- issue context: write side ---- */
    u64 dmawr_hp_refused[NR_CPUS];  /* high-priority sub-block writes sent the linked way */
    /* Alt-Scan: per column the scan SRAM blocks (two in double-buffer mode)
     * and the toggle choosing the next; taken from the read blocks at first
     * use (scan_inited). */
    u32 scan_sram_blk[NDM_MAX_COLUMNS][2];
    u8 scan_sel[NDM_MAX_COLUMNS];
    u8 scan_dbuf;
    u8 scan_inited;
};

/* ---- DU scheduler block (ndm_du->sch) ---- */

struct rdb_dw_info {
    u32 dw_open_blk;
    u32 dw_col_flags;
    u32 sram_ref[2];
    u8 rb_status[2];
};

struct dw_col_info {
    u32 st;
    u32 wrissue;
    u32 wrsdone;
    u32 blkb;
};

struct mdb_col {
    u32 mslice;
    u32 lmslice;
    u32 chan;
    u32 schan;
    u32 row;
};

struct wl_ctx;

struct mdb_sch {
    u32 dev_idx;
    struct ndm_du *du;
    struct ndm_zone *zone;
    struct mscb_sch *mscb;
    struct wrgrp *wg;
    u32 ncols;
    struct mdb_col cols[NDM_MAX_COLUMNS];
    u32 plane_mult;
    struct dw_col_info dw_info[NDM_MAX_COLUMNS];
    struct dw_col_info overlap_dw_info[NDM_MAX_COLUMNS];
    struct rdb_dw_info rdb_dw_info[NDM_MAX_COLUMNS];
    u16 saved_wow_tag;
    u16 dw_word;
    u8 dw_bytes[16];
    struct msc_req_queue wrq;
    void *rdb_buf;                  /* aligned */
    dma_addr_t rdb_dma;
    u32 rdb_len;
    u32 rdb_head;                   /* aligned start minus the allocation's start */
    u32 rdb_alloc;                  /* bytes allocated */
    struct msc_req *rdb_ctx;        /* DW-Recov-Read requests */
    u32 nrdb_ctx;
    spinlock_t lock;
    wait_queue_head_t wq;
    struct stq stq[2];
    struct tagpool bewr_tp;
    struct mdb_sch_stat stat;
    /* ---- issue: write counters and per-kind outcomes (exits, erase issue) ---- */
    u64 dwc_prepared, nonewt_prepared;      /* counted by the preparation hooks */
    u64 dwc_issued, nonewt_issued;          /* atomic: counted under two locks */
    u64 wr_issued, dp_wr_issued;            /* "writes issued", double-plane ones */
    u64 fw_dwst_issued;                     /* DW-Starts over all the zone's columns */
    std::atomic<s64> prep_pending[2][2];    /* [DW-Commit, Non-DW-WR][single, double plane]: outside the lock */
    std::atomic<s64> er_pending;            /* "Pending ER cnt" */
    u64 er_blocked_rd_cnt;                  /* "ER blocked due to RD" */
    u64 er_blocked_wr_cnt;                  /* "ER blocked due to WR" */
    u64 er_cnt[NDM_MAX_COLUMNS][NR_CPUS];   /* erases per column, per CPU */
    std::atomic<u64> kind_status[SDS_DU_OP_STATS][16];  /* per statistics kind and block status */
    std::atomic<s64> kind_not_issued[SDS_DU_OP_STATS];
    /* skip fields: per statistics kind "_skip_bb", "_skip_factory_bb", "_skip_degraded" (SCH_SKIP_*) */
    std::atomic<s64> kind_skip[SDS_DU_OP_STATS][3];
    std::atomic<s64> skip_recon_rds;        /* "skip reconstruct rds" */
    /* ---- DU: write queue ---- */
    /* Writes queued in order and issued (DW-Starts and Non-DW-WRs), all and
     * double-plane only: a DW-Start waits until its siblings issued what they
     * had been given before it. Submitted counts move under the enqueue lock. */
    u64 ordered_submitted;
    u64 ordered_dp_submitted;
    u64 ordered_issued;
    u64 ordered_dp_issued;
    /* ---- DU: delayed writes (state tables, hold queues, SRAM slots) ---- */
    /* Table A is dw_info[] + dw_tbl[0], table B overlap_dw_info[] + dw_tbl[1]
     * (dw_col_info: st = MSCB_DW_*, wrissue, wrsdone, blkb = open block).
     * Hold queue A is stq[0], B stq[1]. Written under the group's drain token
     * or by completion for its own transitions. */
#define MSCB_DW_NOT_READY 0
#define MSCB_DW_IDLE 1
#define MSCB_DW_STARTING 2
#define MSCB_DW_OPEN 3
#define MSCB_DW_COMMITTING 4
#define MSC_RQF_AUTO_NONDW 0x1000   /* written without DW-Start */
#define MSC_RQF_TABLE_B 0x2000      /* uses table B */
#define MSC_RQF_NONEWT_COMMIT 0x400 /* commit asks for non-EWT completion */
    struct dw_table_ext {
        u8 sram_slot[NDM_MAX_COLUMNS];  /* relative to the column's first write slot */
        u32 non_ewt;
        u16 plane_bits;             /* two bits per column, as started */
    } dw_tbl[2];
    u8 overlap;
    u8 table_b_active;
    u8 wow_cand;                    /* WOW candidate: commits carry no dependency bits */
    std::atomic<u64> fw_dwst_prepared;  /* single-plane full-width DW-Starts prepared */
    u64 ovl_dwst;                   /* overlapping DW-Starts */
    u64 ovl_commits;                /* commits of auto-non-DW writes */
    u64 nonewt_dw_commits;          /* commits of non-EWT delayed writes */
    u64 nonewt_req_commits;         /* commits sent asking for non-EWT completion */
    /* write-state record, beside rdb_dw_info: first write SRAM slot (relative)
     * and slot count of what the column's write SRAM holds */
    u8 ws_slot[NDM_MAX_COLUMNS];
    u8 ws_nslots[NDM_MAX_COLUMNS];
    /* ---- DU: writes without early termination ---- */
    u64 nonewt_col_issued[2][NDM_MAX_COLUMNS][NR_CPUS];  /* Non-DW-WR, Non-DW-WR-DP programs per column, per CPU */
    /* ---- DU: alternate locations and recovery reads ---- */
    /* Read-back context of a delayed write in recovery: rdb_ctx/nrdb_ctx are
     * the recovery reads, rdb_buf the recovery buffer, du->plane_type the
     * plane-type word, wq the readers' wait queue. Readers and the columns'
     * write state move under the DU lock (du->lock). */
    struct dmadesc *rdb_hdesc[2];   /* the caller's buffers of the delayed write */
    u32 rdb_dp;                     /* that write is double-plane */
    s32 rdb_readers;                /* reads copying from rdb_hdesc */
    u16 rdb_pending;                /* columns still to read back */
    u32 rdb_submitted;              /* a set of recovery reads is in flight */
    u64 rdb_queued[NR_CPUS];        /* recovery reads queued, per CPU */
    u64 rdb_ref_waits;              /* sleeps waiting for the readers to leave */
    /* ---- DU: commit wait lists ---- */
    /* DW-Writes that end with their DW-Commit, in completion order, linked
     * through rq->next: [0] the delayed write of table A, [1] the
     * overlapping one. Only the completion worker touches them. */
    struct stq dwc_wait[2];
    /* ---- DU: error statistics ---- */
    /* Written by the completion worker from error packets; a row is a
     * slice of the DU (2 x column + plane). */
#define MDB_ES_ROWS (2 * NDM_MAX_COLUMNS)
    struct mdb_err_row {
        u32 hwst, blk, off, fail_mask;  /* last back-end report */
        u64 loff;                       /* all ones: no I/O unit */
        u32 fe_hwst, fe_blk, fe_off;    /* last front-end report */
        u64 fe_loff;
    } es_last[MDB_ES_ROWS];
    std::atomic<u64> es_code[MDB_ES_ROWS][32];   /* by the packet's first error code */
    std::atomic<u64> es_code2[MDB_ES_ROWS][8];   /* by its second code */
    std::atomic<u64> es_forced[NDM_MAX_COLUMNS];         /* forced errors */
    std::atomic<u64> es_forced_word[NDM_MAX_COLUMNS][2]; /* their measurement words, summed */
    std::atomic<u64> es_fe_xfer;                /* front-end word 0x100 */
    std::atomic<u64> es_timeout;                /* 0x1, 0x100, 0x200 */
    std::atomic<u64> es_ue[2];                  /* 0x4: [1] for the FTL's own plain reads */
    std::atomic<u64> es_8, es_ce, es_80, es_erased;  /* 0x8, 0x20, 0x80, 0x400 */
    /* ---- DU: word-line cache (wlc.h) ---- */
    struct wl_ctx *wl_ctx;          /* one per registered type; null: none */
};

/* ---- completion state ---- */

#define COMP_NUM_CTRS 20
#define COMP_MAX_NODES 1
#define COMP_QUEUES 16

struct comp_node;

struct comp_queue {
    struct mpscq q;
    alignas(64) std::atomic<u32> lock;  /* try-lock: 1 free, 0 held */
    u32 lock_cpu;                       /* 0xbadc0ded when free */
    void *lock_caller;
    struct cq_perq_stat stat;
    std::atomic<u64> enq;               /* counted by the hand-off */
    std::atomic<u64> deq;               /* counted by the drain, NO_RESP requests apart */
};

struct comp_node {
    u32 id;
    u32 nqueues;
    struct comp_queue queues[COMP_QUEUES];
    u64 pending[(COMP_QUEUES + 7) / 8];     /* a byte per queue */
    u32 nqueues_done;
    struct comp_state *cs;
    struct sch_dev_state *sds;
};

struct comp_state {
    struct sch_dev_state *sds;
    struct comp_node *nodes[COMP_MAX_NODES];
    u32 node_ids[COMP_MAX_NODES];
    u32 num_nodes;
    u8 gidx[COMP_MAX_NODES * COMP_QUEUES];
    struct { u8 node, queue; } gidx_inv[COMP_QUEUES];
    /* Written by the interrupt handler (4, 11, 15, clearing 10), read by
     * the worker and the statistics: atomic. */
    std::atomic<u64> intr_got;                  /* "Intr Got/Processed" (got) */
    std::atomic<u32> intr_pending;              /* "Comp IntrPending Bit" */
    u32 num_consec_kicks;                       /* "Comp Num Consecutive Kicks" */
    u32 passes_past_kicks;                      /* timeout passes since the last of them */
    u64 last_check_intr_cnt;
    u64 old_resp_rmptr[SDS_MAX_CTRLS];          /* "Comp Old Resp Q Removal Ptr(per ctrlr)" */
    u64 last_check_ts;
    std::atomic<u64> rearm_ts;
    std::atomic<u64> rearm2intr_cycles;         /* "Rearm 2 Intr cycles" */
    u32 timeout_kicks;                          /* "Comp Timeout Kicks" */
    u64 thr_reached, no_pending_resp, thr_stuck, thr_intr_rearm, pending_resp;
    u64 intr_processed;                         /* "Intr Got/Processed" (processed) */
    std::atomic<u64> intr_got_while_pending;    /* "Intr Got while pending" */
    u64 yields_after_rdq, force_wake_cleared, force_wake_yields, inline_dcq;
    u64 intr_inconsistencies;                   /* "Intr Counter Inconsistencies" */
    u64 event_pending_on_timeouts;              /* "Event pending on timeouts" */
    u64 resp_no_pending_intr;                   /* "Total resp processed with no pending interrupt" */
    std::atomic<u32> next_rr_node;              /* "Comp Next RR node" (submit path) */
    u32 next_mopup_node;                        /* "Comp Next mopup node" */
    std::atomic<u64> overloaded_map;            /* "Comp Overloaded compq map" */
    u64 resp_pending_hw[SDS_MAX_CTRLS];         /* "Resp processed pending h/w update(per ctrlr)" */
    std::atomic<u32> force_issue_pending;       /* "Comp force issue pending" */
    std::atomic<u32> dcq_pending;               /* "Comp DCQ pending": kept 0 */
    std::atomic<u32> rl_drain_needed;           /* "Rate limit waitq drain needed" */
    std::atomic<u32> pwr_throttle_state;        /* "instant power throttle state" 0/1/2 */
    u64 pwr_alert_sec, pwr_alert_usec;
    u8 resp_rmptr_update_pending[SDS_MAX_CTRLS];
    u8 err_rmptr_update_pending[SDS_MAX_CTRLS];
    std::atomic<s32> force_wake_pending;        /* "Comp Force Wake Pending Cnt" */
    std::atomic<u64> force_wake_ts;             /* "Comp Force Wake ts" */
    /* ---- implementation ---- */
    u32 pass_forced;                            /* completions of forced-wake nios in the current pass */
    struct mp_ctr_grp ctrs;
    struct cq_global_stat gstat;
    struct gworker worker;
    u8 worker_started;
};

/* Scheduler worker event flags, tested as one word. */
#define SCH_EV_MSCB_ISSUE 0
#define SCH_EV_MSCB_ERASE 1
#define SCH_EV_WRGRP_ISSUE 2
#define SCH_EV_FORCE_ISSUE 3
#define SCH_EV_COMP_WORK 4

struct sch_credit_class {
    u8 rank;                        /* 1 to 3 */
    u32 cost;
    u32 pct;
};

struct sch_issue_state {
    spinlock_t lock;
    u16 s16[8];
    u8 s8[8];
    u32 word;
};

struct sch_dev_state {
    struct ndm_dev *dev;
    const struct nemi_nand_params *params;
    struct sch_credit_class classes[SDS_NUM_CLASSES];
    u32 cost_steps[3];
    u64 max_credits;
    u64 threshold;
    u64 credit_words[2];
    u32 num_ctrls;
    struct sch_ctrl ctrls[SDS_MAX_CTRLS];
    struct du_op_stat *du_op_stats; /* SDS_DU_OP_STATS per DU */
    u32 num_du_op_stats;
    struct mpscq devq;
    struct wrgrp *wrgrps[SDS_MAX_WRGRPS];
    struct mscb_sch *mscbs[SDS_MAX_MSCBS];
    struct mdb_sch *mdbs[SDS_MAX_DUS];
    u32 num_wrgrps, num_mscbs, num_mdbs;
    u64 *mscb_rd_pend, *mscb_er_pend, *wrgrp_pend;
    u32 mscb_pend_words, wrgrp_pend_words;
    u32 *word;
    struct sch_issue_state issue[SDS_MAX_CTRLS];
    struct comp_state comp;
    struct gworker worker;
    u8 worker_started;
    union {
        u8 b[8];
        u64 w;
    } ev;
    /* ---- issue ---- */
    std::atomic<u32> submitters;    /* submitters in flight */
    std::atomic<u32> force_issue_pending;
    std::atomic<u32> force_from_others;
    spinlock_t poll_lock;
    u32 poll_cpu;
    void *poll_caller;
    std::atomic<u64> rdq_yields;    /* "RDQ MSC Req yields in drain" */
    u64 sch_yields_after_rdq;       /* "SCH Thread Yields after rdq drain" */
    std::atomic<s32> deferred_credits;
    struct mpscq rl_waitq;          /* queues waiting for credits */
    u8 rl_waitq_inited;
    /* ---- issue: entry and worker ---- */
    u32 cq_rr[COMP_MAX_NODES];      /* per completion node: next completion queue of a first part */
    /* ---- issue: credits ---- */
    u32 frozen;
    u32 dma_copy;
    u32 dma_copy_rd;
    u64 dma_calib_cycles;
    u32 stats_inited;
    struct sch_card_stats *cstats;  /* sch_stats.h */
};

extern "C" {
/* 0 or a negative errno; undoes itself on failure. */
int sch_dev_state_init(struct ndm_dev *dev, struct dumap *map);
void sch_dev_state_cleanup(struct ndm_dev *dev);

int dbuf_tagpool_init(struct sch_ctrl *ctrl, struct dbuf_tagpool *pool, u16 first_mtag, u32 count,
                      u32 buf_size, int write, u8 kind);
void dbuf_tagpool_cleanup(struct sch_ctrl *ctrl, struct dbuf_tagpool *pool);
void wrgrp_sch_cleanup(struct wrgrp *wg);
void mscb_sch_cleanup(struct mscb_sch *ms);
void mscb_cleanup_tagpools(struct mscb_sch *ms);
void mscb_cleanup_wrbuf_pools(struct mscb_sch *ms);
void mdb_sch_cleanup(struct mdb_sch *md);
void mdb_cleanup_rdbdw_ctx(struct mdb_sch *md);
void mdb_reset_rdbdw_per_col_ctx(struct mdb_sch *md, struct rdb_dw_info *ctx, int forced);

int msc_req_queue_init(struct msc_req_queue *q, u32 kind, void *owner, int *freeze,
                       struct pxmdebug_ctrl *dbg);
void msc_req_queue_cleanup(struct msc_req_queue *q);

u32 get_total_wrgrps(struct sch_dev_state *sds);
int is_dma_better_than_memcpy(struct sch_dev_state *sds);
}

/* 100 map/unmap pairs of 4 KB within this many cycles make mapping a
 * caller's buffer cheaper than copying through a bounce buffer. */
static inline int dma_calib_favours_direct(u64 cycles)
{
    return cycles <= 50000;
}

/* The rules the build applies, apart for tests: credit classes from the
 * power readings, a zone's share of a controller's meta-tags, the DMA
 * write-buffer pool counts. */
void sch_set_credit_classes(struct sch_dev_state *sds, u32 power_rd, u32 power_wr, u32 power_er);
/* Meta-tags zone number `served` (0-based) of z zones gets on a controller
 * of m tags over w working meta slices, the zone having zs of them. */
u32 sch_zone_mtags_avail(u32 m, u32 w, u32 z, u32 zs, u32 served);
/* Pool counts of the DMA write-buffer pools for a write block of b bytes;
 * returns the pool count. */
u32 sch_wrbuf_pool_counts(u64 b, int init_dmawr, u32 *counts, u32 max);

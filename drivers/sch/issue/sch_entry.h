/* The calls the scheduler entry and worker make into the issue routines and
 * completion side, through one table so that a test can stand in for them
 * one by one. sch_entry_calls_reset() puts the real routines back. */
#pragma once

#include "ndm/sch_issue.h"

struct sch_entry_calls {
    void (*init_si)(struct msc_req *rq, u8 rearm);
    /* Null: the op kind's prep_nolock hook. */
    int (*prep_nolock)(struct msc_req *rq);
    int (*issue_rd)(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q, u32 borrow);
    int (*issue_alt_scan)(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);
    int (*issue_sub_bi_rd)(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);
    int (*issue_dw_recov_rd)(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);
    int (*issue_er)(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);
    void (*fail_noissue)(struct sch_dev_state *sds, struct msc_req *rq, struct msc_req_queue *q);
    void (*fail_status)(struct sch_dev_state *sds, struct msc_req *rq, struct msc_req_queue *q, u8 status,
                        u8 sub_status);
    int (*submitter_comp_work)(struct comp_state *cs, u32 nreqs);
    int (*sch_comp_work)(struct comp_state *cs, int budget);
    void (*poll)(struct comp_state *cs, int count);
    int (*force_issue)(struct nand_fc *fc);
    /* Write side: a write-queue head (or a request issued directly, no
     * queue), and the issue-queue drain's hand-over by kind. */
    int (*issue_wrq_op)(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);
    void (*issue_dwstart)(struct mscb_sch *ic, struct msc_req *rq);
    void (*issue_dwcommit)(struct mscb_sch *ic, struct msc_req *rq);
    void (*issue_sync_be_wr)(struct mscb_sch *ic, struct msc_req *rq);
    void (*issue_alt_set)(struct mscb_sch *ic, struct msc_req *rq);
};
extern struct sch_entry_calls sch_entry_calls;
void sch_entry_calls_reset(void);

/* Issues erase-queue heads, while the queue is not blocked, until one must
 * wait; non-zero when one did. Lock held. */
int sch_drain_erq(struct mscb_sch *ic);

/* Time slice of the read-queue drain and of a worker pass. */
#define SCH_DRAIN_USECS 150
u64 sch_drain_cycles(void);

/* The MSCB's byte of a pending map (mscb_rd_pend, mscb_er_pend). */
static inline u8 *sch_pend_byte(u64 *map, u32 idx) { return reinterpret_cast<u8 *>(map) + idx; }

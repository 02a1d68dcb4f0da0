/* The calls the write-queue dispatcher makes into the kinds' own issue
 * routines, through one table so that a test can stand in for them.
 * wrq_op_calls_reset() puts the real routines back. */
#pragma once

#include "ndm/sch_issue.h"

/* DMA write forms of a DW-Write, in wrq_op_calls.dmawr. */
#define WRQ_DMAWR_FULL 0
#define WRQ_DMAWR_ONE_COL_DM 1
#define WRQ_DMAWR_USB_AGGR 2
#define WRQ_DMAWR_SUB_BLOCK 3

struct wrq_op_calls {
    int (*dwstart)(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);
    int (*nonewt_wr)(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);
    int (*alt_set)(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);
    int (*check_fill)(struct msc_req *rq);
    void (*dmawr[4])(struct mscb_sch *ic, struct msc_req *rq);
    void (*dwcommit)(struct mscb_sch *ic, struct msc_req *rq);
};
extern struct wrq_op_calls wrq_op_calls;
void wrq_op_calls_reset(void);

/* Mtags a DW-Write or DW-Commit takes (one request's tag slots over the
 * zone's columns, eight to an mtag; twice the slots for a double-plane
 * DW-Write). */
u32 wrq_mtags_needed(const struct msc_req *rq);
/* The block column c of a delayed write must have been opened on. */
u32 wrq_expected_blk(const struct msc_req *rq, u32 c);
/* A DW-Write or DW-Commit of the delayed write the DU has open on every
 * column it lists (its DW-Start issued): it may go ahead of ordered
 * requests queued before it, which may wait for that write to end. */
bool wrq_op_of_open_dw(const struct msc_req *rq);

/* Submission: a filled chain goes, plan by plan, through its write groups'
 * queues to the controller's doorbell. A plan that cannot go yet waits at
 * its queue's head until a completion or the scheduler thread drains the
 * group again. */
#pragma once

#include "ndm/ndm_api3.h"
#include "sb/superbuf.h"

/* Module-wide; the drive's statistics file sets the last two. */
extern u32 enable_esr;
extern u32 do_submit_split;
extern u32 submit_force_split;

/* Submit flags. */
#define SB_SUBMIT_IMMEDIATE 0x8000      /* complete in the completion thread, poll at once */
#define SB_SUBMIT_LAST 0x10000          /* the chain is complete with its last member */

/* Request flags submission reads. */
#define NDM_RQ_SCH_ON_BLOCK 0x1000000   /* a blocked plan asks for the scheduler thread */
#define NDM_RQ_NO_B2MU 0x400000         /* no bad-block processing at completion */
#define NDM_RQ_DW_INLINE 0x8000000      /* a DW-Write may go in line */

/* Doorbell bits. */
#define SB_DB_ESR_DWC (1ull << 16)
#define SB_DB_ESR_NOEWT (1ull << 18)

/* A write SRAM slot's rebase: one slot's area in words. */
#define SB_WRSRAM_SLOT_WORDS 0xF78u

int ndm_submit_sb(struct superbuf *head, struct ndm_zone *z, u32 flags);
int ndm_submit_next_trylock(struct ndm_zone *z, u32 du);
int ndm_submit_next_trylock_sch(struct ndm_dev *d, u32 du);
/* 0 gone (or completed without the card), -EBUSY wait, -EINVAL a column
 * state the plan cannot meet. */
int ndm_submit(struct ndm_zone *z, struct sb_plan *p);
int submit_superbuf(struct superbuf_ctl *ctl, struct superbuf *sb, u64 db);
void wrgrp_state_free(struct ndm_zone *z, u32 du, u32 mask);

/* A write group's queue and locks, empty and free. */
void ndm_wrgrp_init(struct ndm_wrgrp *wg, u32 index, u32 rdq);
/* A DU's column records idle with nothing open. */
void ndm_scb_colst_init(struct ndm_scb *du);
/* The plans waiting in a write group's queue. */
u32 ndm_wrgrp_queued(const struct ndm_wrgrp *wg);
/* Marks the DU for the scheduler thread; wakes it when asked and it is not
 * running. */
void sch_mark_du_pending(struct ndm_dev *d, u32 du, int wake);

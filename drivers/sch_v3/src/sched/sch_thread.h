/* The scheduler thread: it drains the write groups whose DUs submission
 * marked pending and takes completion work when the completion thread
 * falls behind. Also the write-group block and the read-queue dump. */
#pragma once

#include <cstddef>

#include "ndm/ndm_api3.h"

struct seq_file;
struct superbuf;

#define SCH_COMP_BUDGET 256

int sch_state_init(struct sch_state *s, struct ndm_dev *d);
void sch_state_cleanup(struct ndm_dev *d);
int sch_thread(void *arg);
int sch_work_fn(struct ndm_dev *d);
int sch_do_wr_mop_up(struct ndm_dev *d);
void do_sch_comp_work(struct ndm_dev *d, struct ndm_comp *c, int budget);
/* One "du_queue" line for read-queue entry i (0-23). */
void dump_rd_q(struct ndm_zone *z, struct seq_file *m, u32 i);

/* A superbuffer's write-group state taken out of it, to be freed later. */
struct ndm_wrgrp_hold {
    u32 du;
    u32 pad;
    u64 cols;
    u64 rsvd;
};
static_assert(sizeof(struct ndm_wrgrp_hold) == 24);
struct ndm_wrgrp_hold *ndm_wrgrp_state_block(struct ndm_zone *z, struct superbuf *sb);
void ndm_wrgrp_state_unblock(struct ndm_zone *z, struct ndm_wrgrp_hold *rec);

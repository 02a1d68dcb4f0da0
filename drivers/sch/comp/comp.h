/* The card's completion state and the two workers' entry points: the
 * completion interrupt, the wait conditions, and the passes. */
#pragma once

#include "ndm/sch_dev_state.h"
#include "ndm/submit.h"

#define COMP_WORKER_TIMEOUT 5       /* ticks */
#define COMP_MAX_RESP_PER_SWEEP 32
#define COMP_MAX_RESP_NO_INTR 256   /* entries between two removal writes without an interrupt */
#define COMP_REARM_REG 0x10110      /* card window: queueprocessintrstatus */
#define COMP_PASS_BUDGET_US 150     /* continuous work before a yield */
#define COMP_FORCE_WAKE_EXPIRY_US 200
#define COMP_MAX_CONSEC_KICKS 3     /* timeout re-arms until an interrupt is processed */
#define COMP_SLOW_REARM_PASSES 20   /* past those, timeout passes between two re-arms (about 1 s) */

/* comp_state.ctrs */
#define COMP_CTR_FORCE_WAKE_REQS 0  /* requests submitted with a forced wake */
#define COMP_CTR_FORCED_COMPS 1     /* their completions seen by the pass */

/* Response entry, word 0. */
#define RESP_TAG_MASK 0x0FFF
#define RESP_MISC_INTR 0x1000
#define RESP_CODE_MASK 0xE000

/* 0 or a negative errno, with everything undone. */
int comp_state_init(struct comp_state *cs, struct sch_dev_state *sds);
void comp_state_cleanup(struct comp_state *cs);
void comp_cleanup_one_node_state(struct comp_node *node);

extern "C" {
/* arg: the card's ndm_dev. Interrupt context: no lock, no allocation. */
void comp_intr_handler(void *arg);
}
/* arg: the comp_state. */
int comp_wait_cond_fn(void *arg);
int comp_work_fn(void *arg, long timeout);
/* arg: the sch_dev_state. */
int sch_wait_cond_fn(void *arg);
int sch_work_fn(void *arg, long timeout);

/* The four one-shot gateway timers of each controller, lent out to callers
 * of the card (controller 0's set) and handled from the controller's misc
 * interrupt. */
#pragma once

#include "port/src/io/nand.h"
#include "kplat/lock.h"

#define GW_NUM_TIMERS 4

typedef void (*gw_timer_cb_t)(void *arg);

struct gwtimer_stats {
    u64 requests;
    u64 responses;
    u64 last_value;             /* -1 until the first start */
};

/* Per controller, referenced by nand_fc.gwtimers. */
struct gwtimers {
    spinlock_t lock;            /* allocated and gwtimermask */
    unsigned long allocated;
    unsigned long active;       /* atomic bit operations only */
    gw_timer_cb_t callback[GW_NUM_TIMERS];
    void *argument[GW_NUM_TIMERS];
    struct gwtimer_stats stats[GW_NUM_TIMERS];
};

/* Allocates fc->gwtimers, acknowledges and masks all four, stops them.
 * 0 or -ENOMEM. */
int gwtimers_init(struct nand_fc *fc);
/* Masks all four and frees the state (clearing fc->gwtimers when it is
 * fc's). No timer may be allocated. */
void gwtimers_shutdown(struct nand_fc *fc, struct gwtimers *t);

/* Lowest free timer of controller 0, or -EBUSY. */
int nemi_nand_alloc_timer(struct nand_st *st);
/* timeout in controller-clock microseconds; ignored while the timer runs. */
void nemi_nand_start_timer(struct nand_st *st, int timer, u64 timeout, gw_timer_cb_t callback, void *argument);
void nemi_nand_free_timer(struct nand_st *st, int timer);
/* Sleeps 1 ms at a time while the timer runs. */
void nemi_nand_wait_for_timer(struct nand_st *st, int timer);
/* Handles the fired timers of bits (gwtimerstatus), lowest first. */
void nemi_timer_process_response(struct nand_fc *fc, u64 bits);

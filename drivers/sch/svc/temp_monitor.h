/* The temperature watchdog of a card that has no device monitor: a timer
 * reads the card's hottest controller and, after warnings, takes the card
 * offline when it stays too hot or too cold for the grace time, or at once
 * past a shutdown threshold. */
#pragma once

#include "ndm/ndm_api.h"

struct pxm_timer;
struct pxmdebug_ctrl;
struct nand_st;

/* Built by the card's start-up; copied whole into the instance. */
struct temp_monitor_params {
    u32 card_no;                            /* the control's instance is card_no * 3 */
    struct nand_st *port;
    int (*offline_cb)(struct ndm_dev *dev); /* may be null */
    struct ndm_dev *offline_arg;
    struct ndm_ident *ident;
};

struct temp_monitor {
    struct temp_monitor_params params;
    u32 elapsed;                    /* seconds in the alarm state */
    u32 alarm_cnt;                  /* 0: normal */
    struct pxm_timer *timer;
    struct pxmdebug_ctrl *ctrl;
    /* Filled by the port, in this order. */
    u32 high_warn;                  /* kelvin */
    u32 high_shutdown;
    u32 low_warn;
    u32 low_shutdown;
    u32 normal_period;              /* seconds */
    u32 alarm_period;
    u32 grace_time;
};

/* *out is null unless 0 is returned. */
int temp_monitor_init(const struct temp_monitor_params *params, struct temp_monitor **out);
/* Stops the checks and frees tm; null is ignored. */
void temp_monitor_cleanup(struct temp_monitor *tm);
/* The timer's callback: one check; may rewrite *period (seconds). */
int monitor_temperature(void *tm, u32 *period);

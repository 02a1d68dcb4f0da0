/* The device monitor (DPT): keeps a second-generation card within its
 * temperature limits and, in the "Compliant" mode, within its average power,
 * by moving the card's performance ratio (the share of the rate limiter's
 * credits it may use). One per card, in ndm_dev::dm. */
#pragma once

#include "kplat/kernel.h"
#include "kplat/lock.h"
#include "kplat/module.h"
#include "kplat/types.h"
#include "diagnostic/vreg.h"

struct nand_st;
struct ndm_dev;
struct ndm_ident;
struct pxmdebug_ctrl;
struct pxm_timer;
struct seq_file;

#define DM_MODE_TURBO 0
#define DM_MODE_COMPLIANT 1

#define DM_SAMPLE_INTERVAL_SECS 5
#define DM_NUM_PERF_LEVELS 11
#define DM_PWR_STEP_DOWN 20          /* points; whatever dpt_pwr_step_down_pct says */

/* dm_change_settings: kinds and the "unchanged" values of its fields. */
#define DM_SETTINGS_THERMAL 0
#define DM_SETTINGS_POWER 1
#define DM_KEEP_MODE 0xFFFEu
#define DM_KEEP_POWER 0xFFFEu
#define DM_KEEP_TEMP 0xFFFFFFFFu

/* Window-reset request bits. */
#define DM_RST_TEMP_UP 0x1
#define DM_RST_TEMP_DOWN 0x2
#define DM_RST_PWR_DOWN 0x4
#define DM_RST_PWR_UP 0x8
#define DM_RST_ALL 0xF

/* Thermal states and last actions. */
enum {
    DM_TSTATE_IDLE = 0,
    DM_TSTATE_STEP_DOWN = 1,
    DM_TSTATE_WARN = 2,
    DM_TSTATE_OFFLINE = 3,
    DM_TSTATE_HYST = 4,
};
enum {
    DM_TACT_NONE = 0,
    DM_TACT_STEP_DOWN = 1,
    DM_TACT_WARN = 2,
    DM_TACT_OFFLINE = 3,
    DM_TACT_HYST = 4,
};
/* Power states. */
enum {
    DM_PSTATE_IDLE = 0,
    DM_PSTATE_NEAR = 1,
    DM_PSTATE_ABOVE = 2,
};

/* Tunables: fixed values, reported and checked by device_monitor_module_init.
 * Writable so a test can see the check refuse a bad one. */
extern ZTC_EXPORT int dpt_sample_mul_factor;
extern ZTC_EXPORT int dpt_temp_step_down_interval_secs;
extern ZTC_EXPORT int dpt_temp_step_up_interval_secs;
extern ZTC_EXPORT int dpt_temp_safety_margin;
extern ZTC_EXPORT int dpt_temp_num_down_steps;
extern ZTC_EXPORT int dpt_temp_num_up_steps;
extern ZTC_EXPORT int dpt_temp_throttle_thresh;
extern ZTC_EXPORT int dpt_temp_warn_thresh;
extern ZTC_EXPORT int dpt_temp_offline_thresh;
extern ZTC_EXPORT int dpt_temp_down_sample_pct;
extern ZTC_EXPORT int dpt_pwr_step_down_interval_secs;
extern ZTC_EXPORT int dpt_pwr_step_up_interval_secs;
extern ZTC_EXPORT int dpt_pwr_step_down_pct;
extern ZTC_EXPORT int dpt_pwr_step_up_pct;
extern ZTC_EXPORT int dpt_pwr_step_up_safety_margin;
extern ZTC_EXPORT int dpt_pwr_down_sample_pct;

extern ZTC_EXPORT const u32 perf_levels[DM_NUM_PERF_LEVELS];

/* One mode of one card kind. */
struct dm_card_params {
    u32 mode;
    u32 init_perf;                  /* percent */
    u32 max_perf;
    u32 min_perf;
    u32 flag;                       /* carried along, not consulted */
    u32 avg_pwr;                    /* mW */
    u32 min_pwr;                    /* mW; 0xFFFFFFFF: no user limit */
};

/* Indexed by mode. */
extern ZTC_EXPORT const struct dm_card_params nemi_mlc_v2_1p_card_params[2];
extern ZTC_EXPORT const struct dm_card_params nemi_mlc_v2_web_1p_card_params[2];
extern ZTC_EXPORT const struct dm_card_params nemi_mlc_v2_2p_card_params[2];
extern ZTC_EXPORT const struct dm_card_params nemi_mlc_v2_web_2p_card_params[2];

typedef int (*dm_offline_cb_t)(struct ndm_dev *arg);
typedef void (*dm_perf_cb_t)(struct ndm_dev *arg, u32 percent);

/* What the card's start-up hands the monitor. */
struct dm_params {
    u64 reserved0;
    struct nand_st *port;
    dm_offline_cb_t offline_temp_cb;
    dm_offline_cb_t offline_pwr_cb;
    dm_perf_cb_t perf_cb;
    struct ndm_dev *offline_arg;
    struct ndm_dev *perf_arg;
    u32 mode;
    u32 lowest_min_perf;            /* percent; a mode below it is refused */
    struct pxmdebug_ctrl *ctrl;     /* the card's scheduler control */
    u32 card_type;                  /* 4 or 5 */
    u32 planes;                     /* per DU, 1 or 2 */
    struct ndm_ident *ident;
    u32 power_limit;                /* mW; 0: the table's average power */
    u32 power_margin;               /* mW over the average in mode 1; enables sampled step-down */
    u32 throttle_temp;              /* degrees C; 0: the tunable's default */
    u32 warn_temp;
    u32 offline_temp;
    u32 reserved1;
};

/* A management request's new settings. */
struct dm_settings {
    u32 mode;                       /* DM_KEEP_MODE: unchanged */
    u32 power_limit;                /* DM_KEEP_POWER: unchanged */
    u32 throttle_temp;              /* DM_KEEP_TEMP: unchanged */
    u32 warn_temp;
    u32 offline_temp;
};

struct dm_state {
    struct dm_params params;

    /* thermal windows */
    u32 t_up_left;
    u32 t_down_left;
    u32 t_down_started;
    u32 t_up_started;
    u32 t_up_count;
    u32 t_down_count;               /* samples at or above the throttle threshold */

    u32 t_throttle_active;
    s32 t_highest;                  /* while counting toward a step up */
    u32 t_state;
    u32 t_last_action;
    u32 t_times_throttled;
    s32 t_step_up_limit;
    s32 t_throttle_eff;

    /* power windows */
    u32 p_up_left;
    u32 p_down_left;
    u32 p_down_started;
    u32 p_up_started;
    u32 p_up_count;
    u32 p_down_count;               /* samples above the limit */
    u32 p_throttle_active;
    u32 p_state;
    u32 p_times_throttled;
    u32 p_last_reported;

    u32 cur_perf;
    u32 perf_level;
    u32 prev_perf;

    struct dm_card_params card;

    /* thermal settings */
    u32 t_down_secs;
    u32 t_up_secs;
    u32 t_down_steps;
    u32 t_up_steps;
    s32 t_throttle;                 /* configured */
    s32 t_warn;
    s32 t_offline;
    u32 t_down_window;
    u32 t_down_needed;
    u32 t_up_needed;
    s32 t_init_step_up_limit;
    s32 t_safety_margin;

    /* power settings */
    u32 p_down_secs;
    u32 p_up_secs;
    u32 p_down_window;
    u32 p_down_needed;
    u32 p_up_needed;
    u32 p_down_pct;
    u32 p_up_pct;
    u32 p_safety_margin;
    u32 p_margin;

    u8 reset_mask;                  /* DM_RST_* */

    struct pxm_timer *timer;
    struct vreg reg;                /* "dm" */

    u32 online;
    struct semaphore lock;
};

/* ---- device_monitor.cpp ---- */
ZTC_EXPORT int device_monitor_module_init(void);
ZTC_EXPORT int device_monitor_init(struct dm_params *params, struct dm_state **out, u32 *initial_perf);
ZTC_EXPORT void device_monitor_shutdown(struct dm_state *dm);
ZTC_EXPORT int dm_change_settings(struct dm_settings *s, struct dm_state *dm, int kind);
ZTC_EXPORT void device_monitor_notify_power_alert(struct dm_state *dm);
/* out: mode, average power, effective throttle, warning, offline. */
ZTC_EXPORT void read_card_params_from_dm(struct dm_state *dm, u32 *out);
/* out: thermal and power times throttled, thermal and power throttle active
 * (2 each once offline), cur_perf, warning threshold in Kelvin. */
ZTC_EXPORT void device_monitor_get_diags(struct dm_state *dm, u32 *out);
ZTC_EXPORT int dm_get_min_pwr_val(struct dm_state *dm, u32 mode, u32 *out);
ZTC_EXPORT u32 dm_get_intr_pwr_limit(u32 avg_pwr, u32 margin, u32 mode);
ZTC_EXPORT int dm_initialize_card_params(struct dm_state *dm, u32 mode);
ZTC_EXPORT int dm_show(struct seq_file *s, struct vreg *r, s64 *pos);

/* ---- dm_throttle.cpp ---- */
/* The timer callback; also what a test calls to take one tick. */
ZTC_EXPORT int monitor_device(void *arg, u32 *period = nullptr);
u32 dm_perf_level_of(u32 ratio);
void temp_decrease_perf(struct dm_state *dm, int level, s32 t);
void dm_pwr_decrease_perf(struct dm_state *dm);
void log_temp_perf_change(struct dm_state *dm, s32 t);
void log_pwr_perf_change(struct dm_state *dm);
void cleanup_temp(struct dm_state *dm);
void cleanup_pwr(struct dm_state *dm);

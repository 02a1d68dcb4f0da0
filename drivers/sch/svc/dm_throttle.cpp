/* What the device monitor does at each sample: read the sensors, run the
 * thermal machine and, in the "Compliant" mode, the power machine, and move
 * the performance ratio between the card record's minimum and maximum. */
#include "sch/svc/device_monitor.h"

#include "diagnostic/pxmdebug.h"
#include "ndm/ndm_api.h"
#include "port/src/bringup/chip_init.h"
#include "port/src/module/port_api.h"

#define DM_LOG(dm, sev, letter, cat, code, fmt, ...) \
    PXMDEBUG_LOG((dm)->params.ctrl, sev, letter, cat, code, "", fmt __VA_OPT__(, ) __VA_ARGS__)

#define DM_KELVIN_0C 273

static const char *dm_sn(const struct dm_state *dm) { return dm->params.ident ? dm->params.ident->serial : ""; }
static const char *dm_drv(const struct dm_state *dm) { return dm->params.ident ? dm->params.ident->drive_name : ""; }

u32 dm_perf_level_of(u32 ratio)
{
    for (u32 i = 0; i + 1 < DM_NUM_PERF_LEVELS; i++)
        if (perf_levels[i] >= ratio && ratio > perf_levels[i + 1])
            return i;
    return DM_NUM_PERF_LEVELS - 1;
}

static void dm_set_perf(struct dm_state *dm)
{
    if (dm->params.perf_cb)
        dm->params.perf_cb(dm->params.perf_arg, dm->cur_perf);
}

void cleanup_temp(struct dm_state *dm)
{
    if (!dm->t_down_left || (dm->reset_mask & DM_RST_TEMP_DOWN)) {
        dm->reset_mask &= (u8)~DM_RST_TEMP_DOWN;
        dm->t_down_started = 0;
        dm->t_down_count = 0;
        dm->t_down_left = (dm->t_down_secs + 4) / 5;
    }
    if (!dm->t_up_left || (dm->reset_mask & DM_RST_TEMP_UP)) {
        dm->reset_mask &= (u8)~DM_RST_TEMP_UP;
        dm->t_up_started = 0;
        dm->t_up_count = 0;
        dm->t_highest = 0;
        dm->t_up_left = (dm->t_up_secs + 4) / 5;
    }
}

void cleanup_pwr(struct dm_state *dm)
{
    if (!dm->p_down_left || (dm->reset_mask & DM_RST_PWR_DOWN)) {
        dm->reset_mask &= (u8)~DM_RST_PWR_DOWN;
        dm->p_down_started = 0;
        dm->p_down_count = 0;
        dm->p_down_left = (dm->p_down_secs + 4) / 5;
    }
    if (!dm->p_up_left || (dm->reset_mask & DM_RST_PWR_UP)) {
        dm->reset_mask &= (u8)~DM_RST_PWR_UP;
        dm->p_up_started = 0;
        dm->p_up_count = 0;
        dm->p_up_left = (dm->p_up_secs + 4) / 5;
    }
}

void log_temp_perf_change(struct dm_state *dm, s32 t)
{
    if (dm->prev_perf != dm->cur_perf)
        DM_LOG(dm, 3, 'I', 0x8, 0x80521,
               "SN %s: INFO. Drive '%s' performance changed from %d%% to %d%% due to Thermal throttling(temp = %dC).\n",
               dm_sn(dm), dm_drv(dm), (int)dm->prev_perf, (int)dm->cur_perf, t);
}

/* Power steps up come one point at a time: report them per 10 points. */
void log_pwr_perf_change(struct dm_state *dm)
{
    s32 r = (s32)dm->p_last_reported;
    s32 cur = (s32)dm->cur_perf;
    s32 d = r - cur;

    if (d >= 10 || d <= -10 || dm->cur_perf == dm->card.max_perf) {
        DM_LOG(dm, 3, 'I', 0x8, 0x80520,
               "SN %s: INFO. Drive '%s' performance changed from %d%% to %d%% due to Power throttling.\n",
               dm_sn(dm), dm_drv(dm), d > 0 ? (int)dm->prev_perf : (int)r, cur);
        dm->p_last_reported = dm->cur_perf;
    } else if (d == 0 && dm->cur_perf > dm->prev_perf) {
        DM_LOG(dm, 3, 'I', 0x8, 0x80520,
               "SN %s: INFO. Drive '%s' performance changed from %d%% to %d%% due to Power throttling.\n",
               dm_sn(dm), dm_drv(dm), (int)(r - 10), cur);
    }
}

void temp_decrease_perf(struct dm_state *dm, int level, s32 t)
{
    dm->perf_level = dm_perf_level_of(dm->cur_perf);
    if (level != -1 && level < (int)dm->perf_level) {
        DM_LOG(dm, 6, 'I', 0x8, 0x80519, "DPT : Specified invalid perf level to decrease temperature. \n");
        return;
    }
    if (dm->cur_perf <= dm->card.min_perf)
        return;

    dm->prev_perf = dm->cur_perf;
    u32 lvl = level == -1 ? dm->perf_level + dm->t_down_steps : (u32)level;
    if (lvl > DM_NUM_PERF_LEVELS - 1)
        lvl = DM_NUM_PERF_LEVELS - 1;
    dm->cur_perf = perf_levels[lvl];
    dm->perf_level = lvl;

    if (dm->t_throttle_eff < dm->t_warn) {
        dm->t_throttle_eff++;
        dm->t_step_up_limit++;
    }
    if (dm->cur_perf < dm->card.min_perf) {
        dm->perf_level = dm_perf_level_of(dm->card.min_perf);
        dm->cur_perf = perf_levels[dm->perf_level];
    }

    DM_LOG(dm, 6, 'I', 0x8, 0x8050B, "DPT : Performance ratio transitioned from %d%% to %d%% due to Thermal throttling.\n",
           (int)dm->prev_perf, (int)dm->cur_perf);
    log_temp_perf_change(dm, t);
    dm_set_perf(dm);

    if (!dm->t_throttle_active)
        dm->t_times_throttled++;
    dm->reset_mask |= DM_RST_TEMP_UP | DM_RST_TEMP_DOWN;
    dm->t_throttle_active = 1;
}

void dm_pwr_decrease_perf(struct dm_state *dm)
{
    if (dm->cur_perf <= dm->card.min_perf)
        return;
    dm->prev_perf = dm->cur_perf;
    s32 n = (s32)dm->cur_perf - DM_PWR_STEP_DOWN;
    dm->cur_perf = n > (s32)dm->card.min_perf ? (u32)n : dm->card.min_perf;

    DM_LOG(dm, 6, 'I', 0x8, 0x80510, "DPT : Performance ratio transitioned from %d%% to %d%% due to Power throttling.\n",
           (int)dm->prev_perf, (int)dm->cur_perf);
    log_pwr_perf_change(dm);
    dm_set_perf(dm);

    if (!dm->p_throttle_active)
        dm->p_times_throttled++;
    dm->reset_mask |= DM_RST_PWR_DOWN | DM_RST_PWR_UP;
    dm->p_throttle_active = 1;
}

static void dm_offline_cb_failed(struct dm_state *dm, int rc)
{
    DM_LOG(dm, 6, 'I', 0x4, 0x40515, "DPT : Offline call back failed for drive %s serial Number %s (rc = %d). \n",
           dm_drv(dm), dm_sn(dm), rc);
}

static void temp_count_step_up(struct dm_state *dm, s32 t)
{
    if (dm->t_up_left)
        dm->t_up_left--;
    dm->t_up_started = 1;
    dm->t_up_count++;
    if (t > dm->t_highest)
        dm->t_highest = t;

    if (dm->t_up_count >= dm->t_up_needed && dm->cur_perf < dm->card.max_perf && !dm->p_throttle_active) {
        s32 lvl = (s32)dm_perf_level_of(dm->cur_perf) - (s32)dm->t_up_steps;
        s32 top = (s32)dm_perf_level_of(dm->card.max_perf);
        if (lvl < top)
            lvl = top;
        dm->prev_perf = dm->cur_perf;
        dm->cur_perf = perf_levels[lvl];
        dm->perf_level = (u32)lvl;

        DM_LOG(dm, 6, 'I', 0x8, 0x8050B,
               "DPT : Performance ratio transitioned from %d%% to %d%% due to Thermal throttling.\n",
               (int)dm->prev_perf, (int)dm->cur_perf);
        log_temp_perf_change(dm, t);
        dm_set_perf(dm);

        if (dm->t_step_up_limit > dm->t_init_step_up_limit)
            dm->t_step_up_limit--;
        if (dm->t_throttle_eff > dm->t_throttle)
            dm->t_throttle_eff--;
        if (dm->cur_perf == dm->card.max_perf) {
            dm->t_throttle_active = 0;
            dm->p_throttle_active = 0;
            dm->reset_mask |= DM_RST_PWR_DOWN | DM_RST_PWR_UP;
        }
        dm->reset_mask |= DM_RST_TEMP_UP | DM_RST_TEMP_DOWN;
        dm->t_state = DM_TSTATE_IDLE;
        dm->t_last_action = DM_TACT_NONE;
    }
    cleanup_temp(dm);
}

static void dm_thermal_machine(struct dm_state *dm, s32 t)
{
    for (;;) {
        switch (dm->t_state) {
        case DM_TSTATE_IDLE: {
            u32 next;
            if (t >= dm->t_offline)
                next = DM_TSTATE_OFFLINE;
            else if (t >= dm->t_warn)
                next = DM_TSTATE_WARN;
            else if (t >= dm->t_throttle_eff)
                next = DM_TSTATE_STEP_DOWN;
            else if (t > dm->t_step_up_limit)
                next = DM_TSTATE_HYST;
            else {
                temp_count_step_up(dm, t);
                return;
            }
            dm->reset_mask |= DM_RST_TEMP_UP | DM_RST_TEMP_DOWN;
            dm->t_state = next;
            cleanup_temp(dm);
            continue;
        }
        case DM_TSTATE_STEP_DOWN:
            dm->t_down_started = 1;
            if (dm->t_down_left)
                dm->t_down_left--;
            if (t >= dm->t_offline) {
                dm->t_state = DM_TSTATE_OFFLINE;
                if (!dm->t_down_left) {
                    dm->reset_mask |= DM_RST_TEMP_UP | DM_RST_TEMP_DOWN;
                    dm->t_state = DM_TSTATE_IDLE;
                }
                cleanup_temp(dm);
                continue;
            }
            if (t >= dm->t_throttle_eff && t < dm->t_warn) {
                dm->t_down_count++;
                if (dm->t_down_count >= dm->t_down_needed && dm->t_last_action != DM_TACT_WARN) {
                    temp_decrease_perf(dm, -1, t);
                    dm->t_state = DM_TSTATE_IDLE;
                    dm->t_last_action = DM_TACT_STEP_DOWN;
                    cleanup_temp(dm);
                    return;
                }
            }
            if (!dm->t_down_left) {
                dm->reset_mask |= DM_RST_TEMP_UP | DM_RST_TEMP_DOWN;
                dm->t_state = DM_TSTATE_IDLE;
            }
            cleanup_temp(dm);
            return;
        case DM_TSTATE_WARN:
            temp_decrease_perf(dm, 7, t);
            dm->t_state = DM_TSTATE_IDLE;
            if (dm->t_last_action != DM_TACT_WARN)
                DM_LOG(dm, 1, 'A', 0x8, 0x8051C,
                       "SN %s: WARNING. Drive '%s' temperature(%dC) reached warning threshold. Improve airflow. Consider BIOS settings with higher fan speed or use another PCIe slot.\n",
                       dm_sn(dm), dm_drv(dm), t);
            dm->t_last_action = DM_TACT_WARN;
            cleanup_temp(dm);
            return;
        case DM_TSTATE_OFFLINE:
            if (!dm->params.offline_temp_cb) {
                cleanup_temp(dm);
                return;
            }
            dm->reset_mask |= DM_RST_TEMP_UP | DM_RST_TEMP_DOWN;
            {
                int rc = dm->params.offline_temp_cb(dm->params.offline_arg);
                if (rc)
                    dm_offline_cb_failed(dm, rc);
            }
            dm->online = 0;
            dm->t_throttle_active = 0;
            DM_LOG(dm, 3, 'E', 0x8, 0x8050D,
                   "SN %s: CRITICAL. Drive '%s' put to offline state due to Thermal throttling (temp = %dC).\n",
                   dm_sn(dm), dm_drv(dm), t);
            DM_LOG(dm, 6, 'I', 0x8, 0x8051E,
                   "SN %s: CRITICAL. Temperature (%d C) crossed the shutdown threshold for drive '%s'.\n", dm_sn(dm),
                   t, dm_drv(dm));
            dm->t_last_action = DM_TACT_OFFLINE;
            cleanup_temp(dm);
            return;
        case DM_TSTATE_HYST:
            dm->t_state = DM_TSTATE_IDLE;
            dm->t_last_action = DM_TACT_HYST;
            cleanup_temp(dm);
            return;
        default:
            cleanup_temp(dm);
            return;
        }
    }
}

static void pwr_count_step_up(struct dm_state *dm)
{
    if (dm->p_up_left)
        dm->p_up_left--;
    dm->p_state = DM_PSTATE_IDLE;
    dm->p_up_started = 1;
    dm->p_up_count++;

    if (dm->p_up_count >= dm->p_up_needed && (!dm->t_throttle_active || dm->p_throttle_active)) {
        if (dm->cur_perf >= dm->card.max_perf) {
            dm->p_state = DM_PSTATE_IDLE;
            cleanup_pwr(dm);
            return;
        }
        dm->prev_perf = dm->cur_perf;
        u32 n = dm->cur_perf + dm->p_up_pct;
        dm->cur_perf = n < dm->card.max_perf ? n : dm->card.max_perf;
        if (dm->cur_perf == dm->card.max_perf) {
            DM_LOG(dm, 6, 'I', 0x8, 0x8050C, "DPT : Reached Max performance %d%%.\n", (int)dm->cur_perf);
            dm->p_throttle_active = 0;
            if (dm->t_throttle_active) {
                dm->t_throttle_eff = dm->t_throttle;
                dm->t_step_up_limit = dm->t_throttle - dm->t_safety_margin;
            }
            dm->t_throttle_active = 0;
            dm->reset_mask |= DM_RST_TEMP_UP | DM_RST_TEMP_DOWN;
        }
        DM_LOG(dm, 6, 'I', 0x8, 0x80510,
               "DPT : Performance ratio transitioned from %d%% to %d%% due to Power throttling.\n",
               (int)dm->prev_perf, (int)dm->cur_perf);
        log_pwr_perf_change(dm);
        dm_set_perf(dm);
        dm->reset_mask |= DM_RST_PWR_DOWN | DM_RST_PWR_UP;
        dm->p_state = DM_PSTATE_IDLE;
    }
    cleanup_pwr(dm);
}

static void dm_power_machine(struct dm_state *dm, s32 p)
{
    const s64 a = dm->card.avg_pwr;
    const s64 m = dm->p_safety_margin;

    for (;;) {
        switch (dm->p_state) {
        case DM_PSTATE_IDLE: {
            u32 next;
            if (p > a)
                next = DM_PSTATE_ABOVE;
            else if (p >= a - m)
                next = DM_PSTATE_NEAR;
            else {
                pwr_count_step_up(dm);
                return;
            }
            dm->reset_mask |= DM_RST_PWR_DOWN | DM_RST_PWR_UP;
            dm->p_state = next;
            cleanup_pwr(dm);
            continue;
        }
        case DM_PSTATE_NEAR:
            dm->reset_mask |= DM_RST_PWR_DOWN | DM_RST_PWR_UP;
            dm->p_state = DM_PSTATE_IDLE;
            cleanup_pwr(dm);
            return;
        case DM_PSTATE_ABOVE:
            /* without a margin only the card's power alert steps down */
            if (!dm->p_margin) {
                cleanup_pwr(dm);
                return;
            }
            if (dm->p_down_left)
                dm->p_down_left--;
            if (p > a) {
                dm->p_down_count++;
                if (dm->p_down_count >= dm->p_down_needed) {
                    dm_pwr_decrease_perf(dm);
                    dm->p_state = DM_PSTATE_IDLE;
                    cleanup_pwr(dm);
                    return;
                }
            }
            if (!dm->p_down_left) {
                dm->p_state = DM_PSTATE_IDLE;
                dm->reset_mask |= DM_RST_PWR_DOWN | DM_RST_PWR_UP;
            }
            cleanup_pwr(dm);
            return;
        default:
            cleanup_pwr(dm);
            return;
        }
    }
}

static void dm_sample(struct dm_state *dm)
{
    s32 k = 0;
    int rc = nemi_nand_get_temperature(dm->params.port, &k);

    /* below 0 C is no temperature a working sensor reports */
    if (rc < 0 || k < DM_KELVIN_0C) {
        DM_LOG(dm, 6, 'I', 0x8, 0x80517, "DPT : Temperature reading reported is less than zero. Please check your HW. \n");
    } else if (dm->online) {
        dm_thermal_machine(dm, k - DM_KELVIN_0C);
    } else if (dm->params.offline_temp_cb) {
        rc = dm->params.offline_temp_cb(dm->params.offline_arg);
        if (rc)
            dm_offline_cb_failed(dm, rc);
    }

    if (dm->card.mode != DM_MODE_COMPLIANT)
        return;
    s32 p = nemi_nand_get_power(dm->params.port);
    if (p < 0) {
        DM_LOG(dm, 6, 'I', 0x8, 0x80516, "DPT : Power reading reported is less than zero. Please check your HW. \n");
        return;
    }
    if (dm->online) {
        dm_power_machine(dm, p);
    } else if (dm->params.offline_pwr_cb) {
        rc = dm->params.offline_pwr_cb(dm->params.offline_arg);
        if (rc)
            dm_offline_cb_failed(dm, rc);
    }
}

int monitor_device(void *arg, u32 *period)
{
    struct dm_state *dm = (struct dm_state *)arg;
    (void)period;

    if (dpt_sample_mul_factor <= 0)
        dpt_sample_mul_factor = 1;
    down(&dm->lock);
    for (int i = 0; i < dpt_sample_mul_factor; i++)
        dm_sample(dm);
    up(&dm->lock);
    return 0;
}

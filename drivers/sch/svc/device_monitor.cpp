/* The device monitor's life: tunables, card tables, start-up, shutdown,
 * settings changes, the power alert, the queries and the "dm" file. What a
 * sample does lives in dm_throttle.cpp. */
#include "sch/svc/device_monitor.h"

#include "diagnostic/pxm_timer.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/seq.h"
#include "ndm/ndm_api.h"
#include "port/src/module/port_api.h"

// The values from here to the last dpt_ variable are the built-in defaults. dm_tunables repeats
// each one in its def column, so a new default has to be entered in both places or every load
// reports the parameter as changed. dm_load_settings copies the step and window values into a
// card's state once, at start-up.
int dpt_sample_mul_factor = 1;
int dpt_temp_step_down_interval_secs = 60;
int dpt_temp_step_up_interval_secs = 900;
int dpt_temp_safety_margin = 2;
int dpt_temp_num_down_steps = 2;
int dpt_temp_num_up_steps = 1;
// The three temperature limits are in degrees Celsius and stand in for any limit the card's
// parameters leave at 0. They must not decrease in the order throttle, warn, offline, or the
// module refuses to load.
int dpt_temp_throttle_thresh = 78;
int dpt_temp_warn_thresh = 83;
int dpt_temp_offline_thresh = 85;
int dpt_temp_down_sample_pct = 20;
int dpt_pwr_step_down_interval_secs = 120;
int dpt_pwr_step_up_interval_secs = 120;
int dpt_pwr_step_down_pct = 20;
int dpt_pwr_step_up_pct = 1;
int dpt_pwr_step_up_safety_margin = 500;
int dpt_pwr_down_sample_pct = 20;

// Percent of full IO rate, indexed by dm->perf_level. A higher index means slower: level 0 is 100
// percent, level 3 is 70, level 10 is 0.
const u32 perf_levels[DM_NUM_PERF_LEVELS] = {100, 90, 80, 70, 60, 50, 40, 30, 20, 10, 0};

// Each card table is indexed directly by mode, so the turbo record must stay first and the
// compliant one second.
const struct dm_card_params nemi_mlc_v2_1p_card_params[2] = {
    {0, 100, 100, 30, 0, 36000, 0xFFFFFFFF},
    {1, 100, 100, 30, 0, 24000, 10000},
};
const struct dm_card_params nemi_mlc_v2_web_1p_card_params[2] = {
    {0, 100, 100, 30, 0, 36000, 0xFFFFFFFF},
    {1, 100, 100, 30, 0, 24000, 10000},
};
const struct dm_card_params nemi_mlc_v2_2p_card_params[2] = {
    {0, 100, 100, 30, 0, 36000, 0xFFFFFFFF},
    {1, 90, 100, 30, 1, 24000, 12000},
};
const struct dm_card_params nemi_mlc_v2_web_2p_card_params[2] = {
    {0, 100, 100, 30, 0, 36000, 0xFFFFFFFF},
    {1, 90, 100, 30, 1, 24000, 12000},
};

// Takes the log target from dm->params.ctrl, so params must be copied into dm before the first
// use.
#define DM_LOG(dm, sev, letter, cat, code, fmt, ...) \
    PXMDEBUG_LOG((dm)->params.ctrl, sev, letter, cat, code, "", fmt __VA_OPT__(, ) __VA_ARGS__)

// The identity is optional. An empty string in its place keeps the %s log arguments valid, and the
// loop that builds the timer name simply copies nothing.
static const char *dm_sn(const struct dm_state *dm) { return dm->params.ident ? dm->params.ident->serial : ""; }
static const char *dm_drv(const struct dm_state *dm) { return dm->params.ident ? dm->params.ident->drive_name : ""; }

static const char *dm_mode_name(u32 mode) { return mode == DM_MODE_COMPLIANT ? "Compliant" : "Turbo"; }

// Pairs the live variable with its default, so that module init can tell which parameters were set
// by the user.
struct dm_tunable {
    const char *name;
    int *val;
    int def;
};

static const struct dm_tunable dm_tunables[] = {
    {"dpt_sample_mul_factor", &dpt_sample_mul_factor, 1},
    {"dpt_temp_step_down_interval_secs", &dpt_temp_step_down_interval_secs, 60},
    {"dpt_temp_step_up_interval_secs", &dpt_temp_step_up_interval_secs, 900},
    {"dpt_temp_safety_margin", &dpt_temp_safety_margin, 2},
    {"dpt_temp_num_down_steps", &dpt_temp_num_down_steps, 2},
    {"dpt_temp_num_up_steps", &dpt_temp_num_up_steps, 1},
    {"dpt_temp_throttle_thresh", &dpt_temp_throttle_thresh, 78},
    {"dpt_temp_warn_thresh", &dpt_temp_warn_thresh, 83},
    {"dpt_temp_offline_thresh", &dpt_temp_offline_thresh, 85},
    {"dpt_temp_down_sample_pct", &dpt_temp_down_sample_pct, 20},
    {"dpt_pwr_step_down_interval_secs", &dpt_pwr_step_down_interval_secs, 120},
    {"dpt_pwr_step_up_interval_secs", &dpt_pwr_step_up_interval_secs, 120},
    {"dpt_pwr_step_down_pct", &dpt_pwr_step_down_pct, 20},
    {"dpt_pwr_step_up_pct", &dpt_pwr_step_up_pct, 1},
    {"dpt_pwr_step_up_safety_margin", &dpt_pwr_step_up_safety_margin, 500},
    {"dpt_pwr_down_sample_pct", &dpt_pwr_down_sample_pct, 20},
};

// Reports each parameter that differs from its default, then refuses values that contradict each
// other. The report comes first, so the log shows the offending values even when -EINVAL follows.
int device_monitor_module_init(void)
{
    // The value goes through s64 so that a negative setting is sign-extended: -1 prints as
    // 0xffffffffffffffff.
    for (const auto &t : dm_tunables)
        if (*t.val != t.def)
            PXMDEBUG_LOG(nullptr, 3, 'I', 0, 0x1, "", "Module param %s set to 0x%llx\n", t.name,
                         (unsigned long long)(s64)*t.val);

    // Equal temperatures pass; only a reversed pair fails. A sample percentage above 100 would ask
    // for more samples than the window holds: 120 percent of a 12-sample window is 14, which could
    // never be reached.
    if (dpt_temp_throttle_thresh > dpt_temp_warn_thresh || dpt_temp_throttle_thresh > dpt_temp_offline_thresh ||
        dpt_temp_warn_thresh > dpt_temp_offline_thresh || dpt_temp_down_sample_pct > 100 ||
        dpt_pwr_down_sample_pct > 100 || dpt_pwr_step_down_pct > 100 || dpt_pwr_step_up_pct > 100)
        return -EINVAL;
    return 0;
}

// Picks the two-record table for a card type and plane count. Null means the combination is not
// supported, and both callers turn that into -EINVAL.
static const struct dm_card_params *dm_card_table(u32 card_type, u32 planes)
{
    if (planes == 1) {
        if (card_type == 4)
            return nemi_mlc_v2_1p_card_params;
        if (card_type == 5)
            return nemi_mlc_v2_web_1p_card_params;
    } else if (planes == 2) {
        if (card_type == 4)
            return nemi_mlc_v2_2p_card_params;
        if (card_type == 5)
            return nemi_mlc_v2_web_2p_card_params;
    }
    return nullptr;
}

// Loads the record for a mode into dm->card. All checks come before the copy, so a failure leaves
// the previous record in force. Success replaces the whole record, avg_pwr included, so a
// configured power limit has to be applied again afterwards.
int dm_initialize_card_params(struct dm_state *dm, u32 mode)
{
    const struct dm_card_params *tbl = dm_card_table(dm->params.card_type, dm->params.planes);

    if (!tbl || mode > DM_MODE_COMPLIANT)
        return -EINVAL;
    // A card can demand a higher floor than the table offers: with lowest_min_perf at 40, a record
    // whose min_perf is 30 is refused.
    if (tbl[mode].min_perf < dm->params.lowest_min_perf) {
        DM_LOG(dm, 3, 'E', 0x8, 0x8051D,
               "SN %s: CRITICAL. Drive '%s' Setting Min IO rate to %d pct failed. Min IO rate cannot be less than %d pct. \n",
               dm_sn(dm), dm_drv(dm), (int)tbl[mode].min_perf, (int)dm->params.lowest_min_perf);
        return -EINVAL;
    }
    dm->card = tbl[mode];
    return 0;
}

// Reads the constant table and not dm->card, so it can answer for a mode that is not in force.
// *out is written only on success.
int dm_get_min_pwr_val(struct dm_state *dm, u32 mode, u32 *out)
{
    const struct dm_card_params *tbl = dm_card_table(dm->params.card_type, dm->params.planes);

    /* the table has two records: any other mode would read past it */
    if (!tbl || mode > DM_MODE_COMPLIANT)
        return -EINVAL;
    *out = tbl[mode].min_pwr;
    return 0;
}

// Gives the limit to program into the hardware. The margin counts in compliant mode only: 24000 mW
// with a margin of 500 gives 24500 there and 24000 in turbo.
u32 dm_get_intr_pwr_limit(u32 avg_pwr, u32 margin, u32 mode)
{
    return mode == DM_MODE_COMPLIANT ? avg_pwr + margin : avg_pwr;
}

// Turns the tunables into per-card sample counts. It needs t_throttle to be set already, and runs
// before the timer exists, so it takes no lock.
static void dm_load_settings(struct dm_state *dm)
{
    dm->t_down_secs = (u32)dpt_temp_step_down_interval_secs;
    dm->t_up_secs = (u32)dpt_temp_step_up_interval_secs;
    dm->t_down_steps = (u32)dpt_temp_num_down_steps;
    dm->t_up_steps = (u32)dpt_temp_num_up_steps;
    // Seconds become samples at 5 seconds each, rounded up so that a short interval still gets one
    // sample: 60 gives 12, 61 gives 13.
    dm->t_down_window = (dm->t_down_secs + 4) / 5;
    // Rounds down: 20 percent of 12 samples is 2.4, so 2 are needed.
    dm->t_down_needed = dm->t_down_window * (u32)dpt_temp_down_sample_pct / 100;
    dm->t_up_needed = (dm->t_up_secs + 4) / 5;
    dm->t_safety_margin = dpt_temp_safety_margin;
    // Performance may rise again only some degrees under the throttle point, which keeps the card
    // from swinging around it: 78 less 2 gives 76.
    dm->t_init_step_up_limit = dm->t_throttle - dm->t_safety_margin;

    dm->p_down_secs = (u32)dpt_pwr_step_down_interval_secs;
    dm->p_up_secs = (u32)dpt_pwr_step_up_interval_secs;
    dm->p_down_window = (dm->p_down_secs + 4) / 5;
    // With the defaults, 120 seconds make 24 samples, and 20 percent of those is 4 after rounding
    // down.
    dm->p_down_needed = dm->p_down_window * (u32)dpt_pwr_down_sample_pct / 100;
    dm->p_up_needed = (dm->p_up_secs + 4) / 5;
    dm->p_down_pct = (u32)dpt_pwr_step_down_pct;
    dm->p_up_pct = (u32)dpt_pwr_step_up_pct;
    dm->p_safety_margin = (u32)dpt_pwr_step_up_safety_margin;
    dm->p_margin = dm->params.power_margin;

    // The countdowns start full, so the first window is as long as the later ones.
    dm->t_up_left = dm->t_up_needed;
    dm->t_down_left = dm->t_down_window;
    dm->p_up_left = dm->p_up_needed;
    dm->p_down_left = dm->p_down_window;
}

// Builds the monitor for one card. *out and *initial_perf are written only on success; each
// failure undoes what was set up before it. The caller then owns *out and gives it back through
// device_monitor_shutdown.
int device_monitor_init(struct dm_params *params, struct dm_state **out, u32 *initial_perf)
{
    struct pxm_timer_desc td = {};
    struct dm_state *dm;
    int rc;

    if ((params->card_type != 4 && params->card_type != 5) || params->mode > DM_MODE_COMPLIANT)
        return -EINVAL;

    // Zeroed memory matters: the counters, the reset mask and the throttle statistics are not all
    // set explicitly below.
    dm = (struct dm_state *)kzalloc(sizeof(*dm), GFP_KERNEL);
    if (!dm)
        return -ENOMEM;
    // A shallow copy: what its pointers refer to, such as ident, must live as long as dm.
    dm->params = *params;
    sema_init(&dm->lock, 1);

    rc = dm_initialize_card_params(dm, params->mode);
    if (rc) {
        kfree(dm);
        return rc;
    }

    // A limit of 0 means the card sets none, and the module default takes its place.
    s32 thr = params->throttle_temp ? (s32)params->throttle_temp : dpt_temp_throttle_thresh;
    s32 warn = params->warn_temp ? (s32)params->warn_temp : dpt_temp_warn_thresh;
    s32 off = params->offline_temp ? (s32)params->offline_temp : dpt_temp_offline_thresh;
    // The limits are judged after the defaults are mixed in. A card that sets only a throttle
    // temperature of 84 fails against the default warning of 83, and then all three fall back to
    // 78, 83 and 85, not just the odd one.
    if (!(thr < off && thr <= warn && warn <= off)) {
        thr = dpt_temp_throttle_thresh;
        warn = dpt_temp_warn_thresh;
        off = dpt_temp_offline_thresh;
        DM_LOG(dm, 3, 'E', 0x8, 0x80518,
               "SN %s: CRITICAL. Drive '%s' Thermal settings are configured incorrectly. Default values for Thermal settings(all in Degrees) are loaded. Throttle temperature = %d, Warning temperature = %d, Shutdown temperature = %d\n",
               dm_sn(dm), dm_drv(dm), thr, warn, off);
    }
    dm->t_throttle = thr;
    dm->t_warn = warn;
    dm->t_offline = off;

    if (dm->card.mode == DM_MODE_COMPLIANT && params->power_limit)
        dm->card.avg_pwr = params->power_limit;

    // Has to follow the choice of t_throttle, from which the step-up limit is derived.
    dm_load_settings(dm);

    dm->cur_perf = dm->card.init_perf;
    dm->perf_level = dm_perf_level_of(dm->cur_perf);

    /* a tick must not see the machines before they are set up */
    down(&dm->lock);
    td.callback = monitor_device;
    td.arg = dm;
    td.name[0] = 'd';
    td.name[1] = 'm';
    /* a timer name holds 9 characters */
    for (int i = 0; i < 7 && dm_drv(dm)[i]; i++)
        td.name[2 + i] = dm_drv(dm)[i];
    td.period = DM_SAMPLE_INTERVAL_SECS;
    td.flags = 0;
    dm->timer = pxm_timer_register(&td);
    // On this and the next failure the lock is released before anything is torn down, so that a
    // tick held at it is not left waiting on memory about to be freed.
    if (!dm->timer) {
        up(&dm->lock);
        kfree(dm);
        return -ENOMEM;
    }

    // dm is passed as the private pointer, which dm_show reads back from r->priv.
    rc = init_reg_single2(0, &dm->reg, "dm", 0, VREG_MULTIPART | VREG_OWNER | VREG_READABLE, params->ctrl, dm);
    if (rc) {
        up(&dm->lock);
        pxm_timer_unregister(dm->timer);
        kfree(dm);
        return rc;
    }
    dm->reg.seq_show = dm_show;
    dm->reg.item_count = 1;

    dm->t_throttle_active = 0;
    dm->p_throttle_active = 0;
    dm->online = 1;
    dm->t_last_action = DM_TACT_NONE;
    dm->t_throttle_eff = dm->t_throttle;
    dm->t_step_up_limit = dm->t_throttle - dm->t_safety_margin;
    dm->p_last_reported = dm->card.max_perf;
    up(&dm->lock);

    DM_LOG(dm, 3, 'I', 0x8, 0x80513, "SN %s: INFO. Thermal Throttling enabled for drive '%s'. \n", dm_sn(dm),
           dm_drv(dm));
    if (dm->card.mode == DM_MODE_COMPLIANT)
        DM_LOG(dm, 3, 'I', 0x8, 0x80512,
               "SN %s: INFO. Power Throttling enabled for drive '%s' with power limit of %d mW, initial performance %d%%. \n",
               dm_sn(dm), dm_drv(dm), (int)dm->card.avg_pwr, (int)dm->card.init_perf);
    else
        DM_LOG(dm, 3, 'I', 0x8, 0x8050F, "SN %s: INFO. Power Throttling disabled for drive '%s'. \n", dm_sn(dm),
               dm_drv(dm));
    DM_LOG(dm, 6, 'I', 0x8, 0x80514, "DPT : Activated in %s mode. \n", dm_mode_name(dm->card.mode));

    // The hardware limit is programmed last, with the margin added in compliant mode. By now the
    // file and the timer both exist, so a failure must remove both before dm is freed.
    rc = nemi_nand_set_power_limit(params->port,
                                   dm_get_intr_pwr_limit(dm->card.avg_pwr, dm->p_margin, dm->card.mode));
    if (rc) {
        cleanup_some_registers2(&dm->reg, 1);
        pxm_timer_unregister(dm->timer);
        kfree(dm);
        return rc;
    }

    *initial_perf = dm->card.init_perf;
    *out = dm;
    return 0;
}

// Accepts null. The file and the timer both hold a pointer to dm, so they go before the memory
// does.
void device_monitor_shutdown(struct dm_state *dm)
{
    if (!dm)
        return;
    cleanup_some_registers2(&dm->reg, 1);
    if (dm->timer)
        pxm_timer_unregister(dm->timer);
    kfree(dm);
}

// Applies new thermal or power settings as one step under the lock, then restarts both throttling
// machines. A field holding its DM_KEEP_ value is left as it is.
int dm_change_settings(struct dm_settings *s, struct dm_state *dm, int kind)
{
    int rc;

    down(&dm->lock);
    if (kind == DM_SETTINGS_THERMAL) {
        if (s->throttle_temp != DM_KEEP_TEMP) {
            // For example, 75 with a margin of 2 sets both step-up limits to 73.
            s32 t = (s32)s->throttle_temp;
            /* the new value is also the floor a step up returns to */
            dm->t_throttle = t;
            dm->t_throttle_eff = t;
            dm->t_step_up_limit = t - dm->t_safety_margin;
            dm->t_init_step_up_limit = t - dm->t_safety_margin;
        }
        if (s->warn_temp != DM_KEEP_TEMP)
            dm->t_warn = (s32)s->warn_temp;
        if (s->offline_temp != DM_KEEP_TEMP)
            dm->t_offline = (s32)s->offline_temp;
    } else if (kind == DM_SETTINGS_POWER) {
        if (s->mode != DM_KEEP_MODE) {
            // Must be read before the next call, which overwrites dm->card.
            u32 old_mode = dm->card.mode;
            rc = dm_initialize_card_params(dm, s->mode);
            if (rc) {
                up(&dm->lock);
                return rc;
            }
            if (s->mode != old_mode) {
                dm->prev_perf = dm->cur_perf;
                // Entering compliant mode never raises the rate: with init_perf at 90, a card
                // running at 100 drops to 90 and one at 60 stays there. Leaving it returns to
                // init_perf, unless heat is still holding the card back; then the rate of the
                // current thermal level stays, 70 percent for level 3.
                if (s->mode == DM_MODE_COMPLIANT) {
                    if (dm->card.init_perf < dm->cur_perf)
                        dm->cur_perf = dm->card.init_perf;
                } else {
                    dm->cur_perf = dm->t_throttle_active ? perf_levels[dm->perf_level] : dm->card.init_perf;
                    dm->p_throttle_active = 0;
                }
                // The index has to follow cur_perf, since thermal steps are counted in levels.
                dm->perf_level = dm_perf_level_of(dm->cur_perf);
                // Runs with dm->lock held, so the callback must not call back into a function that
                // takes the lock.
                if (dm->params.perf_cb)
                    dm->params.perf_cb(dm->params.perf_arg, dm->cur_perf);
            }
            dm->params.mode = s->mode;
        }
        // If a mode was given as well, dm->card was just reloaded, so a kept limit here means the
        // one from the table.
        u32 p = s->power_limit != DM_KEEP_POWER ? s->power_limit : dm->card.avg_pwr;
        // The hardware comes first; avg_pwr takes the new value only once the call has succeeded.
        rc = nemi_nand_set_power_limit(dm->params.port, dm_get_intr_pwr_limit(p, dm->p_margin, dm->card.mode));
        if (rc) {
            up(&dm->lock);
            return rc;
        }
        dm->card.avg_pwr = p;
    }
    // Samples counted against the old limits say nothing about the new ones. The mask is raised
    // before the two cleanup calls.
    dm->reset_mask |= DM_RST_ALL;
    cleanup_temp(dm);
    cleanup_pwr(dm);
    up(&dm->lock);
    return 0;
}

// Steps performance down at once, without waiting for a sample window to fill. Turbo mode and a
// card already at min_perf ignore the alert. The call can sleep on the lock.
void device_monitor_notify_power_alert(struct dm_state *dm)
{
    down(&dm->lock);
    if (dm->card.mode == DM_MODE_COMPLIANT && dm->cur_perf > dm->card.min_perf) {
        dm_pwr_decrease_perf(dm);
        dm->reset_mask |= DM_RST_PWR_UP;
        dm->p_state = DM_PSTATE_IDLE;
        cleanup_temp(dm);
        cleanup_pwr(dm);
    }
    up(&dm->lock);
}

// Fills five words, so out must have room for them. The throttle temperature given is the one in
// effect.
void read_card_params_from_dm(struct dm_state *dm, u32 *out)
{
    out[0] = dm->card.mode;
    out[1] = dm->card.avg_pwr;
    out[2] = (u32)dm->t_throttle_eff;
    out[3] = (u32)dm->t_warn;
    out[4] = (u32)dm->t_offline;
}

// Fills six words. The two state words read 0 for idle, 1 for throttling and 2 for a card that is
// not online, whatever its throttle flags say.
void device_monitor_get_diags(struct dm_state *dm, u32 *out)
{
    out[0] = dm->t_times_throttled;
    out[1] = dm->p_times_throttled;
    out[2] = dm->online ? (dm->t_throttle_active ? 1 : 0) : 2;
    out[3] = dm->online ? (dm->p_throttle_active ? 1 : 0) : 2;
    out[4] = dm->cur_perf;
    // Reported in kelvin: a warning limit of 83 degrees Celsius becomes 356.
    out[5] = (u32)dm->t_warn + 273;
}

// Prints one aligned line. The label is cut to 49 characters by the buffer and then padded to 50,
// so the values line up.
static void dm_line(struct seq_file *s, const char *label, u32 v, bool pct)
{
    char l[50];
    snprintf(l, sizeof(l), "%s", label);
    if (pct)
        seq_printf(s, "%-50s  :%u%%\n", l, v);
    else
        seq_printf(s, "%-50s  :%u\n", l, v);
}

// Prints the whole state in one pass; the file is registered with a single item, so pos is not
// needed.
int dm_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    const struct dm_state *dm = (const struct dm_state *)r->priv;
    char l[50];
    (void)pos;

    // dm_mode_name calls everything but compliant "Turbo", so an unknown mode gets no line at all.
    if (dm->card.mode <= DM_MODE_COMPLIANT) {
        snprintf(l, sizeof(l), "%s", "Throttle mode");
        seq_printf(s, "%-50s  :%s\n", l, dm_mode_name(dm->card.mode));
    }
    dm_line(s, "Initial IO performance", dm->card.init_perf, false);
    dm_line(s, "Max IO performance", dm->card.max_perf, true);
    dm_line(s, "Min IO performance", dm->card.min_perf, true);
    dm_line(s, "Average Power(milli watts)", dm->card.avg_pwr, false);
    dm_line(s, "Current Performance IO ratio", dm->cur_perf, true);
    dm_line(s, "Prev Performance IO ratio", dm->prev_perf, true);
    dm_line(s, "DPT Sample Interval secs", DM_SAMPLE_INTERVAL_SECS, false);
    // Read from the module-wide tunable, unlike the lines below, which show the card's own copy.
    dm_line(s, "DPT Sample Multiply factor", (u32)dpt_sample_mul_factor, false);
    dm_line(s, "Temp - Step-down secs", dm->t_down_secs, false);
    dm_line(s, "Temp - Step-up secs", dm->t_up_secs, false);
    dm_line(s, "Temp - Step-down steps", dm->t_down_steps, false);
    dm_line(s, "Temp - Step-up steps", dm->t_up_steps, false);
    dm_line(s, "Temp - Throttle Threshold(C)", (u32)dm->t_throttle_eff, false);
    dm_line(s, "Temp - Warning Threshold(C)", (u32)dm->t_warn, false);
    dm_line(s, "Temp - Offline Threshold(C)", (u32)dm->t_offline, false);
    dm_line(s, "Temp - step down window samples", dm->t_down_window, false);
    dm_line(s, "Temp - num samples for step down", dm->t_down_needed, false);
    dm_line(s, "Temp - num samples for step up", dm->t_up_needed, false);
    for (u32 i = 0; i < DM_NUM_PERF_LEVELS; i++) {
        snprintf(l, sizeof(l), "Temp - Perf Level %u", i);
        seq_printf(s, "%-50s  :%u%%\n", l, perf_levels[i]);
    }
    // The limit derived from the configured threshold; the one currently in use is printed further
    // down as "Step up temp limit".
    dm_line(s, "Temp - Initial step up temp limit", (u32)dm->t_init_step_up_limit, false);
    dm_line(s, "Temp - Perf Down Time started", dm->t_down_started, false);
    dm_line(s, "Temp - Perf Up Time started", dm->t_up_started, false);
    dm_line(s, "Temp - Samples left for reducing performance", dm->t_down_left, false);
    dm_line(s, "Temp - Samples left for increasing performance", dm->t_up_left, false);
    dm_line(s, "Temp - Current Performance level", dm->perf_level, false);
    dm_line(s, "Temp - Step down samples >= throttle threshold", dm->t_down_count, false);
    dm_line(s, "Temp - Step down samples below throttle threshold", dm->t_up_count, false);
    dm_line(s, "Temp - Highest temp recorded during step-up ", (u32)dm->t_highest, false);
    dm_line(s, "Temp - Num times throttled", dm->t_times_throttled, false);
    dm_line(s, "Temp - Step up temp limit", (u32)dm->t_step_up_limit, false);
    dm_line(s, "Temp - Throttle active", dm->t_throttle_active, false);
    dm_line(s, "Pwr  - Step-up secs", dm->p_up_secs, false);
    dm_line(s, "Pwr  - Step-down secs", dm->p_down_secs, false);
    dm_line(s, "Pwr  - num samples for step up", dm->p_up_needed, false);
    dm_line(s, "Pwr  - step down window samples", dm->p_down_window, false);
    dm_line(s, "Pwr  - num samples for step down", dm->p_down_needed, false);
    dm_line(s, "Pwr  - Percentage to step up by", dm->p_up_pct, true);
    dm_line(s, "Pwr  - Percentage to step down by", dm->p_down_pct, true);
    dm_line(s, "Pwr  - safety margin in mw", dm->p_safety_margin, false);
    dm_line(s, "pwr  - perf down time started", dm->p_down_started, false);
    dm_line(s, "Pwr  - Perf Up Time started", dm->p_up_started, false);
    dm_line(s, "Pwr  - Samples left for reducing performance", dm->p_down_left, false);
    dm_line(s, "Pwr  - Samples left for increasing performance", dm->p_up_left, false);
    dm_line(s, "Pwr  - Valid samples above Power limit", dm->p_down_count, false);
    dm_line(s, "Pwr  - Valid samples below/equal Power limit", dm->p_up_count, false);
    dm_line(s, "Pwr  - Num times throttled", dm->p_times_throttled, false);
    dm_line(s, "Pwr - Throttle active", dm->p_throttle_active, false);
    dm_line(s, "Pwr  - tolerance in mw allowed over avg power", dm->p_margin, false);
    return 0;
}

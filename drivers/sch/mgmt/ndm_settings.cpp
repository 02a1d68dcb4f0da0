/* Power and temperature settings of a second-generation card: checked,
 * kept as setting records (type 2, an i32) so they survive a reload,
 * written to NOR, then handed to the running device monitor. Also the
 * monitor's offline and performance callbacks. */
#include "sch/mgmt/ndm_mgmt.h"

#include "diagnostic/pxmdebug.h"
#include "kplat/lock.h"
#include "port/src/module/port_api.h"
#include "sch/svc/device_monitor.h"
#include "ndm/ndm_registry.h"
#include "sch/card/ndm_stats.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_svc.h"
#include "sch/svc/sdf.h"

#define NDM_PWR_MAX_MW 26000u
#define NDM_TEMP_MIN_C 70
#define NDM_TEMP_MAX_C 85

static int set_i32_sdf(struct ndm_dev *dev, u16 field_id, s32 value)
{
    union sdf_value v = {};

    v.u32v = (u32)value;
    return add_modify_sdf(dev, field_id, SDF_TYPE_U32, &v);
}

int set_pwr_sdf(struct ndm_dev *dev, u16 field_id, s32 value)
{
    int rc = set_i32_sdf(dev, field_id, value);

    if (rc)
        PXM_INFO(dev->ctrl, "DPT: add_modify_sdf failed in setting power parameter. ");
    return rc;
}

int set_temp_sdf(struct ndm_dev *dev, u16 field_id, s32 value)
{
    int rc = set_i32_sdf(dev, field_id, value);

    if (rc)
        PXM_INFO(dev->ctrl, "DPT: add_modify_sdf failed in setting temp parameter. ");
    return rc;
}

/* Common start: the card's semaphore taken (the caller releases it) and its
 * device, or an error with the semaphore free. */
static int dpt_begin(u32 card, const char *gwname, struct ndm_dev **out)
{
    if (card >= NDM_MAX_DEVS)
        return -EINVAL;
    if (down_interruptible(&sch_config_sem[card]))
        return -EINTR;
    *out = initialised_dev_instances[card];
    if (!*out) {
        PXM_ERR(nullptr, "Drive '%s' is not ready for ztcsch set-configuration.", gwname);
        up(&sch_config_sem[card]);
        return -ENODEV;
    }
    return 0;
}

static bool dpt_supported(struct ndm_dev *dev)
{
    if (dev->params && nemi_nand_is_v2(dev->params) && dev->dm)
        return true;
    PXM_IMP(dev->ctrl,
            "SN %s: CRITICAL. Drive '%s' set/get operation on power/temperature settings unsupported on this card. ",
            dev->ident.serial, dev->ident.drive_name);
    return false;
}

static int dpt_set_temperature(struct ndm_dev *dev, const struct ndm_temperature_s *req)
{
    const s32 rx[3] = {req->throttle_temperature_in_c, req->warning_temperature_in_c,
                       req->shutdown_temperature_in_c};
    u32 cur[5];
    s32 v[3];
    int rc;

    if (!dpt_supported(dev))
        return -EINVAL;
    read_card_params_from_dm(dev->dm, cur);

    bool invalid = rx[0] == -1 && rx[1] == -1 && rx[2] == -1;
    for (int i = 0; i < 3; i++) {
        v[i] = rx[i] == -1 ? (s32)cur[2 + i] : rx[i];
        if (v[i] < NDM_TEMP_MIN_C || v[i] > NDM_TEMP_MAX_C)
            invalid = true;
    }
    if (v[1] >= v[2] || v[0] > v[1])
        invalid = true;
    if (invalid) {
        PXM_IMP(dev->ctrl,
                "SN %s: INFO. Drive '%s' Received (mgmt_op = %d) with invalid temperature parameters (detail: Received (throttle = %d, warning = %d, shutdown = %d)  DM (throttle = %d, warning = %d, shutdown = %d)). ",
                dev->ident.serial, dev->ident.drive_name, ZTCSCH_OP_SET_TEMP, rx[0], rx[1], rx[2], (s32)cur[2],
                (s32)cur[3], (s32)cur[4]);
        return -EINVAL;
    }

    static const u16 fields[3] = {SDF_FIELD_TEMP_THROTTLE, SDF_FIELD_TEMP_WARN, SDF_FIELD_TEMP_OFFLINE};
    for (int i = 0; i < 3; i++) {
        if (rx[i] == -1)
            continue;
        rc = set_temp_sdf(dev, fields[i], rx[i]);
        if (rc)
            return rc;
    }
    rc = commit_sdf(dev);
    if (rc)
        return rc;

    /* -1 is DM_KEEP_TEMP: the monitor keeps that threshold */
    struct dm_settings s = {DM_KEEP_MODE, DM_KEEP_POWER, (u32)rx[0], (u32)rx[1], (u32)rx[2]};
    rc = dm_change_settings(&s, dev->dm, DM_SETTINGS_THERMAL);
    if (rc)
        return rc;
    PXM_IMP(dev->ctrl,
            "SN %s: INFO. Drive '%s' Temperature threshold for thermal throttling added/modified(detail: T(throttle) = %d, T(warn) = %d, T(shutdown) = %d). ",
            dev->ident.serial, dev->ident.drive_name, rx[0], rx[1], rx[2]);
    return 0;
}

static void dpt_log_invalid_power(struct ndm_dev *dev, u32 mode, u32 limit, const u32 cur[5])
{
    PXM_IMP(dev->ctrl,
            "SN %s: INFO. Drive '%s' Received (mgmt_op = %d) with invalid Power parameters (detail: Received (Mode = %u, Power limit = %u)  DM (Mode = %d, Power limit = %u)). ",
            dev->ident.serial, dev->ident.drive_name, ZTCSCH_OP_SET_POWER, mode, limit, (int)cur[0], cur[1]);
}

static int dpt_set_power(struct ndm_dev *dev, const struct ndm_power_s *req)
{
    const u32 mode = req->power_mode;
    const u32 limit = req->power_threshold_in_milli_watts;
    const bool mode_given = mode != ZTCSCH_PWR_NOT_GIVEN;
    const bool limit_given = limit != ZTCSCH_PWR_NOT_GIVEN;
    u32 cur[5], min_pwr;
    int rc;

    if (!dpt_supported(dev))
        return -EINVAL;
    read_card_params_from_dm(dev->dm, cur);

    if ((!mode_given && !limit_given) || (mode_given && mode > NDM_POWER_MODE_COMPLIANT) ||
        (mode == NDM_POWER_MODE_TURBO && limit_given)) {
        dpt_log_invalid_power(dev, mode, limit, cur);
        return -EINVAL;
    }

    /* a limit alone is judged by the mode the monitor runs in */
    rc = dm_get_min_pwr_val(dev->dm, mode_given ? mode : cur[0], &min_pwr);
    if (rc) {
        dpt_log_invalid_power(dev, mode, limit, cur);
        return rc;
    }
    if (limit_given && (limit > NDM_PWR_MAX_MW || limit < min_pwr)) {
        PXM_ERR(dev->ctrl, "Power limit for drive should be in the range %d mW - %d mW for compliant mode.",
                (int)min_pwr, (int)NDM_PWR_MAX_MW);
        dpt_log_invalid_power(dev, mode, limit, cur);
        return -EINVAL;
    }

    if (mode_given) {
        if (mode == NDM_POWER_MODE_COMPLIANT && !limit_given) {
            PXM_IMP(dev->ctrl,
                    "SN %s: INFO. Drive '%s' cannot set Power mode as power limit is not inputted (detail: Received (Mode = %d, Power limit = %u) DM (Mode = %d, Power limit = %u)). ",
                    dev->ident.serial, dev->ident.drive_name, (int)mode, limit, (int)cur[0], cur[1]);
            return -EINVAL;
        }
        rc = set_pwr_sdf(dev, SDF_FIELD_PWR_MODE, (s32)mode);
        if (rc)
            return rc;
    }
    if (limit_given) {
        if (cur[0] == DM_MODE_TURBO && mode != NDM_POWER_MODE_COMPLIANT) {
            PXM_IMP(dev->ctrl, "SN %s: INFO. Drive '%s' cannot set Power limit as device is in Turbo mode. ",
                    dev->ident.serial, dev->ident.drive_name);
            return -EINVAL;
        }
        rc = set_pwr_sdf(dev, SDF_FIELD_PWR_LIMIT, (s32)limit);
        if (rc)
            return rc;
    }
    rc = commit_sdf(dev);
    if (rc)
        return rc;

    struct dm_settings s = {mode, limit, DM_KEEP_TEMP, DM_KEEP_TEMP, DM_KEEP_TEMP};
    rc = dm_change_settings(&s, dev->dm, DM_SETTINGS_POWER);
    if (rc)
        return rc;
    PXM_IMP(dev->ctrl, "SN %s: INFO. Drive '%s' Power limit added/modified(detail: P(mode) = %d, P(limit) = %d.) ",
            dev->ident.serial, dev->ident.drive_name, mode_given ? (int)mode : -1,
            limit_given ? (int)limit : -1);
    return 0;
}

int ndm_process_set_power(u32 card, const char *gwname, u32 zone_id, const struct ndm_power_s *req)
{
    struct ndm_dev *dev;
    (void)zone_id;
    int rc = dpt_begin(card, gwname, &dev);

    if (rc)
        return rc;
    rc = dpt_set_power(dev, req);
    up(&sch_config_sem[card]);
    return rc;
}

int ndm_process_set_temperature(u32 card, const char *gwname, u32 zone_id, const struct ndm_temperature_s *req)
{
    struct ndm_dev *dev;
    (void)zone_id;
    int rc = dpt_begin(card, gwname, &dev);

    if (rc)
        return rc;
    rc = dpt_set_temperature(dev, req);
    up(&sch_config_sem[card]);
    return rc;
}

int ndm_process_erase_dpt_settings(u32 card, const char *gwname)
{
    struct ndm_dev *dev;
    int rc = dpt_begin(card, gwname, &dev);

    if (rc)
        return rc;
    /* every setting record goes, not only the five above */
    rc = erase_all_sdf(dev);
    up(&sch_config_sem[card]);
    return rc;
}

int ndm_call_offline_callback_for_pwr(struct ndm_dev *dev)
{
    return ndm_call_offline_callback(dev);
}

int ndm_call_offline_callback_for_temp(struct ndm_dev *dev)
{
    int rc = ndm_call_offline_callback(dev);

    if (rc)
        return rc;
    /* one count and one persist per offline episode */
    u32 expected = 0;
    if (!dev->offline_for_temp.compare_exchange_strong(expected, 1))
        return 0;
    dev->num_temp_shutdowns.fetch_add(1);
    return ndm_process_persist_request(dev);
}

void sch_set_perf_threshold(struct sch_dev_state *sds, u32 percent)
{
    sds->threshold = (u32)(percent * (u32)sds->max_credits) / 100;
}

void ndm_rate_limit_set_perf_threshold(struct ndm_dev *dev, u32 percent)
{
    if (dev->sds)
        sch_set_perf_threshold(dev->sds, percent);
}

/*
 * Watches a card's temperature from a periodic timer and calls the owner's offline callback when
 * it leaves the allowed range for too long or too far. temp_monitor_init reads the thresholds and
 * periods from the port, then registers the timer and the log control. Each timer run classifies
 * one reading and advances a small state held in alarm_cnt and elapsed. Zero alarm_cnt means no
 * alarm is counting, and elapsed at or above grace_time means the grace time is used up.
 */
#include "sch/svc/temp_monitor.h"

#include <cstdio>
#include <cstring>

#include "diagnostic/pxm_timer.h"
#include "diagnostic/pxmdebug.h"
#include "port/src/bringup/chip_init.h"
#include "port/src/module/port_api.h"

#define TM_FEATURE_ID 25
#define TM_TIMER_NAME_MAX 9         /* characters, "tm" + drive name */
#define TM_CTRL_NAME_MAX 31

#define TM_CAT_TEMP 0x8
#define TM_CAT_OFFLINE 0x4

enum tm_range { TM_NORMAL, TM_WARNING, TM_SHUTDOWN };

// Shutdown is tested first because its range lies beyond the warning range. The limits are
// inclusive except low_warn: with high_warn 358 and low_warn 273, a reading of 358 is a warning
// and 273 is normal. The casts keep the comparison signed, as the thresholds are unsigned.
static enum tm_range tm_range_of(const struct temp_monitor *tm, s32 t)
{
    if (t >= (s64)tm->high_shutdown || t <= (s64)tm->low_shutdown)
        return TM_SHUTDOWN;
    if (t >= (s64)tm->high_warn || t < (s64)tm->low_warn)
        return TM_WARNING;
    return TM_NORMAL;
}

// Runs on every check made after the grace time while the card stays out of range, so the callback
// has to accept repeated calls. Without a callback the monitor only logs.
static void tm_offline(struct temp_monitor *tm)
{
    const struct ndm_ident *id = tm->params.ident;

    if (!tm->params.offline_cb)
        return;
    int rc = tm->params.offline_cb(tm->params.offline_arg);
    /* The state moves on regardless: the next check calls again while the
     * card stays out of the normal range. */
    if (rc)
        PXMDEBUG_LOG(tm->ctrl, 3, 'E', TM_CAT_OFFLINE, 0x40009, "",
                     "OFFLINE mode for drive '%s' (Serial Number %s) due to crossing the threshold temperature "
                     "failed with err=%d\n",
                     id->drive_name, id->serial, rc);
}

// Returns 0 on every path. A failed reading leaves the state and the period as they were, so it
// neither advances nor ends an alarm.
int monitor_temperature(void *arg, u32 *period)
{
    struct temp_monitor *tm = (struct temp_monitor *)arg;
    const struct ndm_ident *id = tm->params.ident;
    s32 t;

    /* Also negative when no controller is present. */
    if (nemi_nand_get_temperature(tm->params.port, &t) < 0 || t < 0)
        return 0;

    enum tm_range r = tm_range_of(tm, t);
    // Whole degrees, for the messages only: 358 K is shown as 85 C. Thresholds are compared in
    // kelvin.
    s32 celsius = t - 273;

    if (r == TM_SHUTDOWN) {
        /* Announced once per trip; the calls repeat silently. */
        if (tm->elapsed < tm->grace_time) {
            PXMDEBUG_LOG(tm->ctrl, 3, 'E', TM_CAT_TEMP, 0x80002, "",
                         "SN %s: CRITICAL. Drive '%s' was shut down because of high temperature. Improve airflow. "
                         "Consider BIOS settings with higher fan speed or use another PCIe slot.\n",
                         id->serial, id->drive_name);
            PXMDEBUG_LOG(tm->ctrl, 6, 'I', TM_CAT_TEMP, 0x80004, "",
                         "ALARM ALARM ALARM %d : TEMPERATURE %d C HAS CROSSED THE SHUTDOWN THRESHOLD in drive '%s' "
                         "(Serial Number %s), drive is shutting down immediately\n",
                         (int)tm->alarm_cnt, celsius, id->drive_name, id->serial);
        }
        // Marks the grace time as used up, which silences the two messages above on the next check
        // and skips the countdown.
        tm->elapsed = tm->grace_time;
        *period = tm->alarm_period;
        tm_offline(tm);
        return 0;
    }

    // The first warning reading only starts the countdown and switches to the alarm period.
    // Messages begin with the next check, if the card is still out of range.
    if (tm->alarm_cnt == 0) {
        if (r == TM_WARNING) {
            tm->alarm_cnt = 1;
            tm->elapsed = 0;
            *period = tm->alarm_period;
        }
        return 0;
    }

    // The grace time ran out on an earlier check: keep calling offline while the warning lasts,
    // and leave the alarm on a normal reading.
    if (tm->elapsed >= tm->grace_time) {
        if (r == TM_WARNING) {
            *period = tm->alarm_period;
            tm_offline(tm);
        } else {
            /* elapsed stays at the grace time until a new alarm begins */
            tm->alarm_cnt = 0;
            *period = tm->normal_period;
        }
        return 0;
    }

    // One normal reading before the grace time ends cancels the alarm, and a later warning gets
    // the full grace time again.
    if (r == TM_NORMAL) {
        tm->alarm_cnt = 0;
        tm->elapsed = 0;
        *period = tm->normal_period;
        return 0;
    }

    // Whole minutes, rounded down. The subtraction cannot wrap, because elapsed is below
    // grace_time here.
    int left = (int)((tm->grace_time - tm->elapsed) / 60);
    PXMDEBUG_LOG(tm->ctrl, 1, 'A', TM_CAT_TEMP, 0x80001, "",
                 "SN %s: WARNING. Drive '%s' temperature %d C exceeds threshold, and may shut down in %d min. "
                 "Improve airflow. Consider BIOS settings with higher fan speed or use another PCIe slot.\n",
                 id->serial, id->drive_name, celsius, left);
    PXMDEBUG_LOG(tm->ctrl, 6, 'I', TM_CAT_TEMP, 0x80003, "",
                 "ALARM ALARM ALARM %d : TEMPERATURE %d C HAS CROSSED THE THRESHOLD in drive '%s' (Serial Number "
                 "%s), drive may shut down within %d\n",
                 (int)tm->alarm_cnt, celsius, id->drive_name, id->serial, left);
    // Time is counted in alarm periods, not measured. With a grace time of 600 and an alarm period
    // of 60, the tenth check after the first warning brings elapsed to 600 and takes the card
    // offline.
    tm->elapsed += tm->alarm_period;
    tm->alarm_cnt++;
    *period = tm->alarm_period;
    if (tm->elapsed >= tm->grace_time)
        tm_offline(tm);
    return 0;
}

// The parameters are copied, but port, ident and offline_arg stay pointers to the caller's objects
// and must outlive the monitor. Failures are logged with a null control, since the monitor's own
// does not exist yet.
int temp_monitor_init(const struct temp_monitor_params *params, struct temp_monitor **out)
{
    struct pxm_timer_desc desc;
    char tname[TM_TIMER_NAME_MAX + 1];
    char cname[TM_CTRL_NAME_MAX + 1];
    int rc;

    *out = nullptr;
    struct temp_monitor *tm = (struct temp_monitor *)kzalloc(sizeof(*tm), GFP_KERNEL);
    if (!tm) {
        PXMDEBUG_LOG(nullptr, 3, 'E', 0, 0x40005, "", "Could not allocate requested %zu bytes of memory in init\n",
                     sizeof(*tm));
        return -ENOMEM;
    }
    tm->params = *params;
    // Must precede the timer registration, which uses normal_period and lets the callback use the
    // thresholds.
    nemi_nand_get_temperature_thresholds(tm->params.port, &tm->high_warn, &tm->high_shutdown, &tm->low_warn,
                                         &tm->low_shutdown, &tm->normal_period, &tm->alarm_period,
                                         &tm->grace_time);
    tm->elapsed = 0;
    tm->alarm_cnt = 0;

    memset(&desc, 0, sizeof(desc));
    desc.callback = monitor_temperature;
    desc.arg = tm;
    // Keeps at most seven characters of the drive name after "tm", so "abcdefghij" becomes
    // "tmabcdefg", nine characters and the terminator.
    snprintf(tname, sizeof(tname), "tm%.*s", TM_TIMER_NAME_MAX - 2, tm->params.ident->drive_name);
    memcpy(desc.name, tname, strlen(tname) + 1);
    desc.period = tm->normal_period;
    desc.flags = 0;
    tm->timer = pxm_timer_register(&desc);
    if (!tm->timer) {
        PXMDEBUG_LOG(nullptr, 3, 'E', 0, 0x40006, "", "Could not register timer for temperature monitoring\n");
        kfree(tm);
        return -ENOMEM;
    }

    snprintf(cname, sizeof(cname), "tm%.*s", TM_CTRL_NAME_MAX - 2, tm->params.ident->drive_name);
    rc = pxmdebug_register(cname, TM_FEATURE_ID, (u32)-1, tm->params.card_no * 3, &tm->ctrl,
                           tm->params.ident->log_prefix);
    if (rc) {
        PXMDEBUG_LOG(nullptr, 3, 'E', 0, 0x40007, "", "temp_monitor failed to initialise message logging.  Error: %d\n",
                     rc);
        // The timer holds tm as its argument, so it has to be gone before tm is freed.
        pxm_timer_unregister(tm->timer);
        kfree(tm);
        return rc;
    }

    *out = tm;
    return 0;
}

void temp_monitor_cleanup(struct temp_monitor *tm)
{
    if (!tm)
        return;
    /* Timer first: it waits for a running check, which uses the control. */
    if (tm->timer) {
        pxm_timer_unregister(tm->timer);
        tm->timer = nullptr;
    }
    if (tm->ctrl) {
        pxmdebug_unregister(tm->ctrl);
        tm->ctrl = nullptr;
    }
    kfree(tm);
}

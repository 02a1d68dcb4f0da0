/* The temperature watchdog on a modelled card: the checks driven one by one
 * through the controller sensor's knob, and once through its own timer. */
#include <string>

#include "diagnostic/pxmdebug.h"
#include "diagnostic/pxm_timer.h"
#include "kplat/host.h"
#include "sch/svc/temp_monitor.h"
#include "svc_fixture.h"

namespace {

const char *const SN = "SVCTEST00001";

std::string warn_line(int celsius, int minutes)
{
    return std::string("SN ") + SN + ": WARNING. Drive 'a' temperature " + std::to_string(celsius) +
           " C exceeds threshold, and may shut down in " + std::to_string(minutes) +
           " min. Improve airflow. Consider BIOS settings with higher fan speed or use another PCIe slot.";
}

std::string alarm_line(int alarm, int celsius, int minutes)
{
    return "ALARM ALARM ALARM " + std::to_string(alarm) + " : TEMPERATURE " + std::to_string(celsius) +
           " C HAS CROSSED THE THRESHOLD in drive 'a' (Serial Number " + SN + "), drive may shut down within " +
           std::to_string(minutes);
}

const std::string CRIT_LINE = std::string("SN ") + SN +
                              ": CRITICAL. Drive 'a' was shut down because of high temperature. Improve airflow. "
                              "Consider BIOS settings with higher fan speed or use another PCIe slot.";

std::string shutdown_alarm_line(int alarm, int celsius)
{
    return "ALARM ALARM ALARM " + std::to_string(alarm) + " : TEMPERATURE " + std::to_string(celsius) +
           " C HAS CROSSED THE SHUTDOWN THRESHOLD in drive 'a' (Serial Number " + SN +
           "), drive is shutting down immediately";
}

}  // namespace

class TempMonitorTest : public SvcTest {
protected:
    void TearDown() override
    {
        temp_monitor_cleanup(tm);
        tm = nullptr;
        plat_fail_clear();
        plat_clock_set_speed(1);
        SvcTest::TearDown();
    }

    /* A card up to its setting store, and the watchdog started on it as
     * the card's start-up would. */
    int begin(const svc_card_opts &o = {}, bool with_cb = true)
    {
        int rc = plug(o);
        if (rc)
            return rc;
        rc = start(SVC_SDF);
        if (rc)
            return rc;
        return init_tm(with_cb);
    }

    int init_tm(bool with_cb = true)
    {
        params = {dev->card_no, st, with_cb ? svc_cb_offline_temp : nullptr, dev, &dev->ident};
        return temp_monitor_init(&params, &tm);
    }

    /* Lets the info-level alarm lines through to dmesg too. */
    void verbose() { tm->ctrl->severity = 7; }

    /* One check at this sensor reading ("fail": the read fails); first
     * generation controllers have a sensor knob of their own. */
    void check(const std::string &kelvin, const char *sensor = "temp")
    {
        ASSERT_EQ(knob({sensor, kelvin}), 0) << kelvin;
        monitor_temperature(tm, &period);
    }

    void expect_ranges(const char *sensor, u32 high_warn, u32 high_shutdown,
                       const std::vector<std::pair<const char *, char>> &readings);

    int offline_calls()
    {
        std::lock_guard<std::mutex> g(calls.lock);
        return calls.offline_temp;
    }

    struct temp_monitor_params params = {};
    struct temp_monitor *tm = nullptr;
    u32 period = 60;                /* as the timer keeps it */
};

/* The whole state table on one watchdog, in the order a card could live
 * through it. */
TEST_F(TempMonitorTest, TransitionsFollowTheStateTable)
{
    ASSERT_EQ(begin(), 0);
    verbose();

    struct step {
        const char *what;
        const char *kelvin;
        int repeat;
        u32 period, alarms, elapsed;    /* after the step */
        int warnings, criticals, offline;   /* new ones */
        std::string log1, log2;         /* seen after the step */
    };
    const step steps[] = {
        {"normal stays silent", "300", 1, 60, 0, 0, 0, 0, 0, "", ""},
        {"failed reading in normal", "fail", 1, 60, 0, 0, 0, 0, 0, "", ""},
        {"first warning reading is silent", "357", 1, 10, 1, 0, 0, 0, 0, "", ""},
        {"failed reading in alarm", "fail", 1, 10, 1, 0, 0, 0, 0, "", ""},
        {"second warning reading warns", "357", 1, 10, 2, 10, 1, 0, 0, warn_line(84, 30), alarm_line(1, 84, 30)},
        {"normal reading ends the alarm", "300", 1, 60, 0, 0, 0, 0, 0, "", ""},
        {"new alarm", "357", 1, 10, 1, 0, 0, 0, 0, "", ""},
        {"179 warnings", "357", 179, 10, 180, 1790, 179, 0, 0, warn_line(84, 1), alarm_line(179, 84, 0)},
        {"180th warning takes the card offline", "357", 1, 10, 181, 1800, 1, 0, 1, warn_line(84, 0),
         alarm_line(180, 84, 0)},
        {"tripped alarm: warning calls again, silent", "357", 1, 10, 181, 1800, 0, 0, 1, "", ""},
        {"tripped alarm: shutdown calls again, silent", "358", 1, 10, 181, 1800, 0, 0, 1, "", ""},
        {"failed reading when tripped", "fail", 1, 10, 181, 1800, 0, 0, 0, "", ""},
        {"tripped alarm ends", "300", 1, 60, 0, 1800, 0, 0, 0, "", ""},
        {"tripped: normal changes nothing", "300", 1, 60, 0, 1800, 0, 0, 0, "", ""},
        {"tripped: shutdown calls, silent", "370", 1, 10, 0, 1800, 0, 0, 1, "", ""},
        {"tripped: normal keeps 10 s", "300", 1, 10, 0, 1800, 0, 0, 0, "", ""},
        {"tripped: warning starts a new alarm", "356", 1, 10, 1, 0, 0, 0, 0, "", ""},
        {"with full grace", "356", 1, 10, 2, 10, 1, 0, 0, warn_line(83, 30), alarm_line(1, 83, 30)},
        {"shutdown during an alarm", "358", 1, 10, 2, 1800, 0, 1, 1, CRIT_LINE, shutdown_alarm_line(2, 85)},
        {"to tripped", "300", 1, 60, 0, 1800, 0, 0, 0, "", ""},
        {"alarm again", "357", 1, 10, 1, 0, 0, 0, 0, "", ""},
        {"back to normal", "300", 1, 60, 0, 0, 0, 0, 0, "", ""},
        {"first reading at shutdown", "358", 1, 10, 0, 1800, 0, 1, 1, CRIT_LINE, shutdown_alarm_line(0, 85)},
    };

    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        int warn0 = log_count("WARNING. Drive 'a'"), crit0 = log_count("CRITICAL. Drive 'a'");
        int alarm0 = log_count("ALARM ALARM ALARM"), off0 = offline_calls();
        int l1 = s.log1.empty() ? 0 : log_count(s.log1), l2 = s.log2.empty() ? 0 : log_count(s.log2);

        for (int i = 0; i < s.repeat; i++)
            check(s.kelvin);

        EXPECT_EQ(period, s.period);
        EXPECT_EQ(tm->alarm_cnt, s.alarms);
        EXPECT_EQ(tm->elapsed, s.elapsed);
        EXPECT_EQ(log_count("WARNING. Drive 'a'") - warn0, s.warnings);
        EXPECT_EQ(log_count("CRITICAL. Drive 'a'") - crit0, s.criticals);
        EXPECT_EQ(log_count("ALARM ALARM ALARM") - alarm0, s.warnings + s.criticals);
        EXPECT_EQ(offline_calls() - off0, s.offline);
        if (!s.log1.empty()) {
            EXPECT_GT(log_count(s.log1), l1) << s.log1;
        }
        if (!s.log2.empty()) {
            EXPECT_GT(log_count(s.log2), l2) << s.log2;
        }
    }
}

/* The port's thresholds, and where each reading falls from a fresh Normal
 * state: N normal, W warning, S shutdown. */
void TempMonitorTest::expect_ranges(const char *sensor, u32 high_warn, u32 high_shutdown,
                                    const std::vector<std::pair<const char *, char>> &readings)
{
    EXPECT_EQ(tm->high_warn, high_warn);
    EXPECT_EQ(tm->high_shutdown, high_shutdown);
    EXPECT_EQ(tm->low_warn, 223u);
    EXPECT_EQ(tm->low_shutdown, 213u);
    EXPECT_EQ(tm->normal_period, 60u);
    EXPECT_EQ(tm->alarm_period, 10u);
    EXPECT_EQ(tm->grace_time, 1800u);

    for (const auto &[kelvin, range] : readings) {
        SCOPED_TRACE(kelvin);
        tm->alarm_cnt = tm->elapsed = 0;
        period = 60;
        int off0 = offline_calls();
        check(kelvin, sensor);
        EXPECT_EQ(tm->alarm_cnt, range == 'W' ? 1u : 0u);
        EXPECT_EQ(tm->elapsed, range == 'S' ? 1800u : 0u);
        EXPECT_EQ(period, range == 'N' ? 60u : 10u);
        EXPECT_EQ(offline_calls() - off0, range == 'S' ? 1 : 0);
    }
}

TEST_F(TempMonitorTest, RangesOnSecondGenerationController)
{
    ASSERT_EQ(begin(), 0);
    /* The sensor is believed from 10 to 100 C only: no low range here. */
    expect_ranges("temp", 356, 358, {{"355", 'N'}, {"356", 'W'}, {"357", 'W'}, {"358", 'S'}, {"373", 'S'}});
}

/* The low end of the scale, and the messages it gets, on a controller whose
 * sensor reads it. */
TEST_F(TempMonitorTest, RangesOnFirstGenerationController)
{
    svc_card_opts o;
    o.device = 0x31;
    ASSERT_EQ(begin(o), 0);
    expect_ranges("temp-read", 358, 363,
                  {{"357", 'N'}, {"358", 'W'}, {"362", 'W'}, {"363", 'S'}, {"224", 'N'}, {"223", 'N'},
                   {"222", 'W'}, {"214", 'W'}, {"213", 'S'}, {"150", 'S'}});

    verbose();
    tm->alarm_cnt = tm->elapsed = 0;
    check("222", "temp-read");
    check("222", "temp-read");
    EXPECT_EQ(log_count(warn_line(-51, 30)), 1);
    EXPECT_EQ(log_count(alarm_line(1, -51, 30)), 1);
    int crit0 = log_count(CRIT_LINE);
    check("213", "temp-read");
    EXPECT_EQ(log_count(CRIT_LINE), crit0 + 1);
    EXPECT_EQ(log_count(shutdown_alarm_line(2, -60)), 1);
}

/* A card whose sensor reads nothing at all keeps the watchdog where it is. */
TEST_F(TempMonitorTest, NoControllerChangesNothing)
{
    ASSERT_EQ(begin(), 0);
    check("357");
    ASSERT_EQ(tm->alarm_cnt, 1u);
    u32 mask = st->fc_mask;
    st->fc_mask = 0;
    int warn0 = log_count("WARNING. Drive 'a'");
    period = 10;
    monitor_temperature(tm, &period);
    st->fc_mask = mask;
    EXPECT_EQ(period, 10u);
    EXPECT_EQ(tm->alarm_cnt, 1u);
    EXPECT_EQ(tm->elapsed, 0u);
    EXPECT_EQ(log_count("WARNING. Drive 'a'"), warn0);
}

/* A failed offline call is reported and made again at the next check. */
TEST_F(TempMonitorTest, FailedOfflineCallIsLoggedAndRetried)
{
    ASSERT_EQ(begin(), 0);
    {
        std::lock_guard<std::mutex> g(calls.lock);
        calls.offline_rc = -5;
    }
    const std::string failed =
        std::string("OFFLINE mode for drive 'a' (Serial Number ") + SN +
        ") due to crossing the threshold temperature failed with err=-5";

    check("358");
    EXPECT_EQ(offline_calls(), 1);
    EXPECT_EQ(log_count(failed), 1);
    EXPECT_EQ(tm->elapsed, 1800u);
    EXPECT_EQ(period, 10u);
    check("359");
    EXPECT_EQ(offline_calls(), 2);
    EXPECT_EQ(log_count(failed), 2);
    EXPECT_EQ(log_count("CRITICAL. Drive 'a'"), 1);
}

/* Without an offline callback the states and messages are the same. */
TEST_F(TempMonitorTest, WithoutCallbackOnlyWarns)
{
    ASSERT_EQ(begin({}, false), 0);
    check("357");
    check("357");
    EXPECT_EQ(log_count(warn_line(84, 30)), 1);
    check("358");
    EXPECT_EQ(log_count(CRIT_LINE), 1);
    EXPECT_EQ(tm->elapsed, 1800u);
    check("357");
    EXPECT_EQ(period, 10u);
    EXPECT_EQ(offline_calls(), 0);
    EXPECT_EQ(log_count("OFFLINE mode"), 0);
}

/* Each failed start-up step is reported and leaves nothing behind; a
 * start-up that works names its control after the drive. */
TEST_F(TempMonitorTest, StartUpFailuresUndoWhatWasDone)
{
    svc_card_opts o;
    o.slot = 1;
    ASSERT_EQ(plug(o), 0);
    ASSERT_EQ(start(SVC_SDF), 0);
    /* The timer's record comes right after the instance's. */
    const unsigned long timer_nth = sizeof(struct temp_monitor) == sizeof(struct pxm_timer) ? 2 : 1;

    struct pxmdebug_ctrl *blocker = nullptr;
    struct fail_case {
        const char *what;
        plat_fail_rule rule;
        bool block_name;
        int rc;
        std::string log;
    };
    const fail_case cases[] = {
        {"instance", {PLAT_FAIL_KMALLOC, 1, sizeof(struct temp_monitor), "", 1}, false, -ENOMEM,
         "Could not allocate requested " + std::to_string(sizeof(struct temp_monitor)) +
             " bytes of memory in init"},
        {"timer", {PLAT_FAIL_KMALLOC, timer_nth, sizeof(struct pxm_timer), "", 1}, false, -ENOMEM,
         "Could not register timer for temperature monitoring"},
        {"control", {PLAT_FAIL_SITES, 0, 0, "", 0}, true, -EINVAL,
         "temp_monitor failed to initialise message logging.  Error: -22"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rule.site != PLAT_FAIL_SITES)
            plat_fail_add(c.rule);
        if (c.block_name) {
            ASSERT_EQ(pxmdebug_register("tmb", 1, (u32)-1, 0, &blocker, "x"), 0);
        }
        int before = log_count(c.log);
        struct temp_monitor *const stale = (struct temp_monitor *)&blocker;
        tm = stale;                 /* init must clear it */
        EXPECT_EQ(init_tm(), c.rc);
        EXPECT_EQ(tm, nullptr);
        if (tm == stale)
            tm = nullptr;
        EXPECT_EQ(log_count(c.log), before + 1);
        plat_fail_clear();
        if (c.block_name) {
            pxmdebug_unregister(blocker);
            blocker = nullptr;
        }
        struct pxmdebug_ctrl *left = pxmdebug_name_to_ctrl("tmb");
        EXPECT_EQ(left, nullptr);
        if (left)
            atomic_dec(&left->refcount);
    }

    ASSERT_EQ(init_tm(), 0);
    ASSERT_NE(tm->ctrl, nullptr);
    EXPECT_STREQ(tm->ctrl->name, "tmb");
    EXPECT_EQ(tm->ctrl->feature_id, 25);
    EXPECT_EQ(tm->ctrl->instance, 3);
    temp_monitor_cleanup(tm);
    tm = nullptr;
    struct pxmdebug_ctrl *left = pxmdebug_name_to_ctrl("tmb");
    EXPECT_EQ(left, nullptr);
    if (left)
        atomic_dec(&left->refcount);
}

/* The registered timer runs the checks, at the period they ask for, and the
 * warning reaches dmesg at the default severity. */
TEST_F(TempMonitorTest, TimerRunsTheChecks)
{
    ASSERT_EQ(begin(), 0);
    ASSERT_EQ(knob({"temp", "357"}), 0);
    plat_clock_set_speed(100);
    EXPECT_TRUE(plat_dmesg_wait("WARNING\\. Drive 'a' temperature 84 C exceeds threshold, and may shut down in "
                                "29 min",
                                30000));
    temp_monitor_cleanup(tm);
    tm = nullptr;
    EXPECT_EQ(log_count(warn_line(84, 30)), 1);
    /* Info level: kept out of dmesg by default. */
    EXPECT_EQ(log_count("ALARM ALARM ALARM"), 0);
}

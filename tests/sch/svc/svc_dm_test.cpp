/* The device monitor on a modelled card: start-up by card kind and mode,
 * the thermal and power machines driven sample by sample through the
 * sensor knobs, settings changes, and once through its own 5 s timer. */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "diagnostic/pxm_timer.h"
#include "diagnostic/pxmdebug.h"
#include "gen2/hw_i2c.h"
#include "kplat/host.h"
#include "sch/svc/device_monitor.h"
#include "svc_fixture.h"

namespace {

const std::string SN = "SVCTEST00001";

// Built from SN while the program starts up. Within one source file such objects are initialised
// in the order they are defined, so SN has to stay above every string that uses it.
const std::string WARN_LINE = "SN " + SN +
                              ": WARNING. Drive 'a' temperature(84C) reached warning threshold. Improve airflow. "
                              "Consider BIOS settings with higher fan speed or use another PCIe slot.";
const std::string CRIT_OFFLINE = "SN " + SN + ": CRITICAL. Drive 'a' put to offline state due to Thermal throttling (temp = 85C).";
const std::string CRIT_SHUTDOWN = "SN " + SN + ": CRITICAL. Temperature (85 C) crossed the shutdown threshold for drive 'a'.";
const std::string BELOW_ZERO = "DPT : Temperature reading reported is less than zero. Please check your HW. ";

std::string thermal_line(int from, int to)
{
    return "DPT : Performance ratio transitioned from " + std::to_string(from) + "% to " + std::to_string(to) +
           "% due to Thermal throttling.";
}

// The event line carries the serial number, while the matching "DPT :" line does not. Both end in
// "due to Power throttling.", so a count of that ending alone picks up both kinds.
std::string pwr_event(int from, int to)
{
    return "SN " + SN + ": INFO. Drive 'a' performance changed from " + std::to_string(from) + "% to " +
           std::to_string(to) + "% due to Power throttling.";
}

/* One "dm" line as the file prints it. */
std::string dm_line(const std::string &label, const std::string &value)
{
    char b[128];
    // The label is padded to 50 columns and the newline is part of the result. A search for a
    // value of "100" therefore cannot match a line that prints "100%" or "1000".
    snprintf(b, sizeof(b), "%-50s  :%s\n", label.c_str(), value.c_str());
    return b;
}

}  // namespace

class DmTest : public SvcTest {
protected:
    void TearDown() override
    {
        // The monitor goes before the fixture takes down the card whose port, ctrl and dev it was
        // given. Tests that shut it down themselves, or never start one, leave mon null, so this
        // call also has to accept null.
        device_monitor_shutdown(mon);
        mon = nullptr;
        // The clock speed outlives a test, so it goes back to normal here even when an assertion
        // ended the test early.
        plat_clock_set_speed(1);
        SvcTest::TearDown();
    }

    /* A card up to its setting store, every monitor line let through. */
    int card(const svc_card_opts &o = {})
    {
        int rc = plug(o);
        if (!rc)
            rc = start(SVC_SDF);
        if (!rc) {
            dev->ctrl->severity = 7;
            dev->ctrl->catmask = 0xff;
        }
        return rc;
    }

    struct dm_params params_for(u32 mode, u32 margin = 0)
    {
        // Fields not set below stay zero. With the three temperatures at zero the monitor uses its
        // defaults of 78, 83 and 85 C, and with no power limit given it uses the average that
        // belongs to the mode.
        struct dm_params p = {};
        p.port = st;
        p.offline_temp_cb = svc_cb_offline_temp;
        p.offline_pwr_cb = svc_cb_offline_pwr;
        p.perf_cb = svc_cb_perf_threshold;
        p.offline_arg = dev;
        p.perf_arg = dev;
        p.mode = mode;
        // Stays below the 30 % minimum that the power tests step down to. A value above it, such
        // as 35, makes device_monitor_init refuse the card.
        p.lowest_min_perf = 12;
        p.ctrl = dev->ctrl;
        p.card_type = dev->card_type;
        p.planes = dev->planes_per_du;
        p.ident = &dev->ident;
        p.power_margin = margin;
        return p;
    }

    /* The card at a comfortable 40 C and well under its power budget. */
    int begin(u32 mode, u32 margin = 0, const svc_card_opts &o = {})
    {
        int rc = card(o);
        if (rc)
            return rc;
        // The sensors are set before the monitor starts, because its timer is live from
        // device_monitor_init until manual() removes it and must not see any other reading.
        temp_c(40);
        power(10000);
        struct dm_params p = params_for(mode, margin);
        // The starting ratio comes back through initial and not through the performance callback,
        // so perf() is still empty when begin() returns.
        rc = device_monitor_init(&p, &mon, &initial);
        if (!rc)
            manual();
        return rc;
    }

    /* Samples come from the test alone; a fast clock then only speeds up
     * the sensor reads. A sample the timer took before it was stopped (at
     * 40 C and under budget it only counted toward step-ups) is forgotten
     * by restarting every window. */
    void manual()
    {
        // The timer has to be gone before the clock is sped up below, otherwise it would add
        // samples of its own and the exact counts in the tests would no longer hold.
        pxm_timer_unregister(mon->timer);
        mon->timer = nullptr;
        struct dm_settings keep = {DM_KEEP_MODE, DM_KEEP_POWER, DM_KEEP_TEMP, DM_KEEP_TEMP, DM_KEEP_TEMP};
        ASSERT_EQ(dm_change_settings(&keep, mon, 2), 0);
        plat_clock_set_speed(50);
    }

    // The knob takes kelvin, so 80 C is written as 353. ASSERT_EQ returns from a void function
    // only; a failure here marks the test as failed but does not stop the caller.
    void temp_c(int c) { ASSERT_EQ(knob({"temp", std::to_string(c + 273)}), 0) << c; }
    void power(int mw) { ASSERT_EQ(knob({"power", std::to_string(mw)}), 0) << mw; }
    // Runs the monitor on the test's own thread, so callbacks caused by a sample have been
    // recorded by the time this returns. One call takes dpt_sample_mul_factor samples, which is
    // one unless a test changes it.
    void tick(int n = 1)
    {
        for (int i = 0; i < n; i++)
            monitor_device(mon);
    }
    // Returns a copy made under the lock, since callbacks may be recorded from the monitor's timer
    // while a test polls. The list holds each reported ratio in order, repeats included.
    std::vector<u32> perf()
    {
        std::lock_guard<std::mutex> g(calls.lock);
        return calls.perf;
    }
    // In order: mode, average power in mW, then the throttle, warning and offline temperatures in
    // C. The throttle is the one in force, which moves up by one after a thermal step down, for
    // example from 78 to 79.
    std::array<u32, 5> card_params()
    {
        std::array<u32, 5> a{};
        read_card_params_from_dm(mon, a.data());
        return a;
    }
    // Entries 0 and 1 become 1 at the first thermal or power step down and stay 1 through further
    // steps. Entries 2 and 3 are the thermal and power states: 0 at full performance, 1 while
    // throttled, 2 once offline. Entry 4 is the current ratio in percent.
    std::array<u32, 6> diags()
    {
        std::array<u32, 6> a{};
        device_monitor_get_diags(mon, a.data());
        return a;
    }
    // The text is empty whenever no monitor is running, which tests use to check that a shutdown
    // or a refused start leaves no file behind.
    std::string dm_file() { return reg_text("ztcscha", "dm"); }
    /* What the card's power sensor was given as alert limit, in mW. */
    u32 limit_mw() { return (u32)hw_i2c_monitor_reg(pc.card, 0x10) * 2; }

    struct dm_state *mon = nullptr;
    u32 initial = 0;
};

TEST_F(DmTest, StartsByCardKindAndMode)
{
    struct start_case {
        const char *what;
        u32 type, planes, mode, margin;
        u32 init, avg, limit;
        const char *name;
    };
    const start_case cases[] = {
        {"type 4, 2 planes, Compliant", 4, 2, 1, 0, 90, 24000, 24000, "Compliant"},
        {"type 4, 2 planes, Turbo", 4, 2, 0, 0, 100, 36000, 36000, "Turbo"},
        {"Compliant with a margin: the card gets the margin on top", 4, 2, 1, 2000, 90, 24000, 26000, "Compliant"},
        {"Turbo ignores the margin", 4, 2, 0, 2000, 100, 36000, 36000, "Turbo"},
        {"type 5, 1 plane, Compliant", 5, 1, 1, 0, 100, 24000, 24000, "Compliant"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        svc_card_opts o;
        o.card_type = c.type;
        o.planes = c.planes;
        ASSERT_EQ(begin(c.mode, c.margin, o), 0);
        EXPECT_EQ(initial, c.init);
        EXPECT_EQ(card_params()[0], c.mode);
        EXPECT_EQ(card_params()[1], c.avg);
        // The margin shows up in the sensor limit alone: 24000 mW of average plus 2000 gives
        // 26000, while the average and the log line below keep 24000.
        EXPECT_EQ(limit_mw(), c.limit);
        EXPECT_EQ(log_count("DPT : Activated in " + std::string(c.name) + " mode. "), 1);
        EXPECT_EQ(log_count("SN " + SN + ": INFO. Thermal Throttling enabled for drive 'a'. "), 1);
        if (c.mode) {
            EXPECT_EQ(log_count("SN " + SN + ": INFO. Power Throttling enabled for drive 'a' with power limit of " +
                                std::to_string(c.avg) + " mW, initial performance " + std::to_string(c.init) + "%. "),
                      1);
        } else {
            EXPECT_EQ(log_count("SN " + SN + ": INFO. Power Throttling disabled for drive 'a'. "), 1);
        }
        std::string f = dm_file();
        EXPECT_NE(f.find(dm_line("Throttle mode", c.name)), std::string::npos) << f;
        EXPECT_NE(f.find(dm_line("Current Performance IO ratio", std::to_string(c.init) + "%")), std::string::npos);
        // Each pass starts a fresh card, so the monitor goes first, then the card. Clearing mon
        // keeps TearDown from shutting the same monitor down twice, and clearing the log lets the
        // next pass expect a count of one again.
        device_monitor_shutdown(mon);
        mon = nullptr;
        EXPECT_EQ(dm_file(), "");
        unplug();
        plat_dmesg_clear();
    }
}

TEST_F(DmTest, RefusesBadCardsModesAndMinimumRate)
{
    ASSERT_EQ(card(), 0);
    struct bad_case {
        const char *what;
        u32 type, planes, mode, lowest;
    };
    const bad_case cases[] = {
        {"card type 3", 3, 2, 0, 12},
        {"card type 6", 6, 2, 0, 12},
        {"no planes", 4, 0, 0, 12},
        {"three planes", 5, 3, 1, 12},
        {"mode 2", 4, 2, 2, 12},
        {"every record's minimum of 30 below 35", 4, 2, 1, 35},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct dm_params p = params_for(c.mode);
        p.card_type = c.type;
        p.planes = c.planes;
        p.lowest_min_perf = c.lowest;
        struct dm_state *m = nullptr;
        // An arbitrary start value: a refused start must leave both outputs as the caller set
        // them.
        u32 init = 1234;
        EXPECT_EQ(device_monitor_init(&p, &m, &init), -EINVAL);
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(init, 1234u);
        EXPECT_EQ(dm_file(), "");
    }
    // Counted once after the loop, so this also shows that the five other cases are refused
    // without this message.
    EXPECT_EQ(log_count("SN " + SN +
                        ": CRITICAL. Drive 'a' Setting Min IO rate to 30 pct failed. Min IO rate cannot be less than 35 pct. "),
              1);
}

TEST_F(DmTest, ModuleInitReportsAndChecksTunables)
{
    struct tun_case {
        const char *what;
        int *var;
        int val;
        int rc;
        const char *report;
    };
    const tun_case cases[] = {
        {"a changed value is reported", &dpt_sample_mul_factor, 2, 0, "Module param dpt_sample_mul_factor set to 0x2"},
        {"throttle above warning", &dpt_temp_throttle_thresh, 84, -EINVAL, nullptr},
        {"throttle above offline", &dpt_temp_throttle_thresh, 86, -EINVAL, nullptr},
        {"warning above offline", &dpt_temp_warn_thresh, 86, -EINVAL, nullptr},
        {"thermal sample share", &dpt_temp_down_sample_pct, 101, -EINVAL, nullptr},
        {"power sample share", &dpt_pwr_down_sample_pct, 101, -EINVAL, nullptr},
        {"power step down", &dpt_pwr_step_down_pct, 101, -EINVAL, nullptr},
        {"power step up", &dpt_pwr_step_up_pct, 101, -EINVAL, "Module param dpt_pwr_step_up_pct set to 0x65"},
    };
    // With the defaults in place nothing counts as changed, so no parameter is reported.
    ASSERT_EQ(device_monitor_module_init(), 0);
    EXPECT_EQ(log_count("Module param dpt_"), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The tunables are globals shared by all tests. Each is put back before the next case, so
        // that a case fails on its own value and not on one left over. The checks are EXPECTs, so
        // the restore is always reached.
        int old = *c.var;
        *c.var = c.val;
        EXPECT_EQ(device_monitor_module_init(), c.rc);
        *c.var = old;
        // The last case shows that a value is reported even when it is then refused: 101 appears
        // as 0x65 and the call still returns -EINVAL.
        if (c.report) {
            EXPECT_EQ(log_count(c.report), 1);
        }
    }
    EXPECT_EQ(device_monitor_module_init(), 0);
}

TEST_F(DmTest, InconsistentThresholdsFallBackToDefaults)
{
    ASSERT_EQ(card(), 0);
    struct dm_params p = params_for(0);
    // Throttle 80 lies above warning 79. One wrong pair discards the whole set, so the throttle in
    // force becomes 78 and not the 80 given.
    p.throttle_temp = 80;
    p.warn_temp = 79;
    p.offline_temp = 85;
    ASSERT_EQ(device_monitor_init(&p, &mon, &initial), 0);
    EXPECT_EQ(card_params(), (std::array<u32, 5>{0, 36000, 78, 83, 85}));
    EXPECT_EQ(log_count("SN " + SN +
                        ": CRITICAL. Drive 'a' Thermal settings are configured incorrectly. Default values for Thermal "
                        "settings(all in Degrees) are loaded. Throttle temperature = 78, Warning temperature = 83, "
                        "Shutdown temperature = 85"),
              1);
    device_monitor_shutdown(mon);

    /* consistent stored values are used as they are */
    p.throttle_temp = 75;
    p.warn_temp = 80;
    p.offline_temp = 82;
    ASSERT_EQ(device_monitor_init(&p, &mon, &initial), 0);
    EXPECT_EQ(card_params(), (std::array<u32, 5>{0, 36000, 75, 80, 82}));
}

TEST_F(DmTest, ThrottleZoneStepsDownOnTheSecondSample)
{
    ASSERT_EQ(begin(0), 0);
    temp_c(80);
    tick();
    EXPECT_EQ(perf(), std::vector<u32>{});
    // 80 C lies between the throttle at 78 and the warning at 83. The second such sample takes 20
    // points off, from 100 to 80.
    tick();
    EXPECT_EQ(perf(), std::vector<u32>{80});
    EXPECT_EQ(log_count(thermal_line(100, 80)), 1);
    EXPECT_EQ(log_count("SN " + SN +
                        ": INFO. Drive 'a' performance changed from 100% to 80% due to Thermal throttling(temp = 80C)."),
              1);
    std::string f = dm_file();
    // The step down raised the throttle from 78 to 79. The step-up limit follows two degrees below
    // it, at 77, and temperatures between the two move the ratio neither way.
    EXPECT_NE(f.find(dm_line("Temp - Throttle Threshold(C)", "79")), std::string::npos) << f;
    EXPECT_NE(f.find(dm_line("Temp - Step up temp limit", "77")), std::string::npos);
    EXPECT_EQ(diags(), (std::array<u32, 6>{1, 0, 1, 0, 80, 356}));

    /* at 80 C, now one above the raised threshold, the next window steps again */
    tick(2);
    EXPECT_EQ(perf(), (std::vector<u32>{80, 60}));
    EXPECT_EQ(diags()[0], 1u);
}

TEST_F(DmTest, ATickTakesTheMultiplyFactorsSamples)
{
    ASSERT_EQ(begin(0), 0);
    temp_c(80);
    // Two samples in one tick are enough for the step down that otherwise takes two ticks.
    dpt_sample_mul_factor = 2;
    tick();
    EXPECT_EQ(perf(), std::vector<u32>{80});
    dpt_sample_mul_factor = 0;      /* taken as 1 */
    // A single sample, so no step yet. The monitor writes the corrected 1 back into the global,
    // which also leaves it at one for the tests that follow.
    tick();
    EXPECT_EQ(dpt_sample_mul_factor, 1);
    EXPECT_EQ(perf(), std::vector<u32>{80});
    tick();
    EXPECT_EQ(perf(), (std::vector<u32>{80, 60}));
}

TEST_F(DmTest, TwoThrottleSamplesInOneWindowStepDown)
{
    // manual() has just restarted the windows, so each round of 1 + 11 samples fills exactly one.
    // Five throttle samples are taken in all, but no two of them share a window.
    ASSERT_EQ(begin(0), 0);
    /* one sample at the threshold per 12-sample window, the rest in hysteresis */
    for (int i = 0; i < 5; i++) {
        temp_c(78);
        tick();
        temp_c(77);
        tick(11);
    }
    EXPECT_EQ(perf(), std::vector<u32>{});
    /* two inside one window */
    temp_c(78);
    tick();
    temp_c(77);
    // Ten samples instead of eleven put the second 78 C reading on the twelfth and last place of
    // the window, where it still counts.
    tick(10);
    temp_c(78);
    tick();
    EXPECT_EQ(perf(), std::vector<u32>{80});
}

TEST_F(DmTest, WarningZoneForcesThirtyPercentOnce)
{
    ASSERT_EQ(begin(0), 0);
    temp_c(84);
    // The ratio drops from 100 straight to the minimum of 30 and not in steps of 20. Later samples
    // in the zone find it there already and neither report nor warn again.
    tick(5);
    EXPECT_EQ(perf(), std::vector<u32>{30});
    EXPECT_EQ(log_count(WARN_LINE), 1);
    EXPECT_EQ(log_count(thermal_line(100, 30)), 1);
    EXPECT_EQ(diags()[0], 1u);
}

TEST_F(DmTest, OfflineZoneTakesTheCardOfflineForGood)
{
    struct off_case {
        const char *what;
        u32 mode;
        int cb_rc;
        int pwr_calls;
    };
    const off_case cases[] = {
        {"Turbo: thermal callback only", 0, 0, 0},
        {"Compliant: both callbacks", 1, 0, 1},
        {"a failing callback still leaves it offline", 1, -5, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        calls.offline_rc = c.cb_rc;
        ASSERT_EQ(begin(c.mode), 0);
        temp_c(85);
        // Unlike throttling, a single sample at the offline temperature is enough. The power
        // callback is added in Compliant mode only, yet both states read 2 in either mode.
        tick();
        EXPECT_EQ(calls.offline_temp, 1);
        EXPECT_EQ(calls.offline_pwr, c.pwr_calls);
        EXPECT_EQ(log_count(CRIT_OFFLINE), 1);
        EXPECT_EQ(log_count(CRIT_SHUTDOWN), 1);
        EXPECT_EQ(diags()[2], 2u);
        EXPECT_EQ(diags()[3], 2u);
        /* cooling down changes nothing: every sample repeats the callbacks */
        temp_c(40);
        tick(3);
        EXPECT_EQ(calls.offline_temp, 4);
        EXPECT_EQ(calls.offline_pwr, 4 * c.pwr_calls);
        EXPECT_EQ(log_count(CRIT_OFFLINE), 1);
        EXPECT_EQ(log_count(CRIT_SHUTDOWN), 1);
        EXPECT_EQ(perf(), std::vector<u32>{});
        // One line per failed callback: four samples, one hot and three cool, times two callbacks
        // in Compliant mode make 8. With callbacks that succeed the count is 0.
        EXPECT_EQ(log_count("DPT : Offline call back failed for drive a serial Number " + SN + " (rc = -5). "),
                  c.cb_rc ? 4 * (1 + c.pwr_calls) : 0);
        device_monitor_shutdown(mon);
        mon = nullptr;
        unplug();
        plat_dmesg_clear();
    }
}

TEST_F(DmTest, StepUpNeedsAWholeWindowAtOrBelowTheLimit)
{
    ASSERT_EQ(begin(0), 0);
    temp_c(80);
    tick(2);
    ASSERT_EQ(perf(), std::vector<u32>{80});
    /* step-up limit now 77 */
    temp_c(77);
    // One short of the 180 samples a thermal step up needs. The 78 C sample that follows is below
    // the raised throttle of 79, so it causes no step down, but it is above the limit of 77 and
    // the count starts over.
    tick(179);
    temp_c(78);                     /* one sample above restarts the count */
    tick();
    temp_c(77);
    tick(179);
    EXPECT_EQ(perf(), std::vector<u32>{80});
    tick();
    EXPECT_EQ(perf(), (std::vector<u32>{80, 90}));
    EXPECT_EQ(card_params()[2], 78u);
    EXPECT_EQ(diags()[2], 1u);      /* still below the maximum */
    // The step up put the throttle back to 78, which moves the step-up limit to 76. Another window
    // at 77 would not raise the ratio.
    temp_c(76);
    tick(180);
    EXPECT_EQ(perf(), (std::vector<u32>{80, 90, 100}));
    EXPECT_EQ(diags()[2], 0u);
    EXPECT_EQ(card_params()[2], 78u);   /* never below the configured throttle */
}

TEST_F(DmTest, ReadingsBelowZeroOrFailedChangeNothing)
{
    ASSERT_EQ(begin(0), 0);
    // In kelvin: 263 is -10 C and 100 is -173 C, while "fail" makes the read itself fail. All
    // three end in the same message, once per sample.
    const char *readings[] = {"263", "fail", "100"};
    for (const char *r : readings) {
        SCOPED_TRACE(r);
        plat_dmesg_clear();
        ASSERT_EQ(knob({"temp", r}), 0);
        tick(20);
        EXPECT_EQ(log_count(BELOW_ZERO), 20);
        EXPECT_EQ(calls.offline_temp, 0);
        EXPECT_EQ(perf(), std::vector<u32>{});
        EXPECT_EQ(diags(), (std::array<u32, 6>{0, 0, 0, 0, 100, 356}));
    }
    /* the machine picks up where it was */
    temp_c(80);
    tick(2);
    EXPECT_EQ(perf(), std::vector<u32>{80});
}

TEST_F(DmTest, FailedPowerReadingSkipsThePowerMachine)
{
    ASSERT_EQ(begin(1), 0);
    ASSERT_EQ(knob({"power", "fail"}), 0);
    // More than the 24 samples a power step up needs. Had the failed ones been counted, the ratio
    // would move before the 24th good reading below.
    tick(30);
    EXPECT_EQ(log_count("DPT : Power reading reported is less than zero. Please check your HW. "), 30);
    EXPECT_EQ(perf(), std::vector<u32>{});
    /* 24 samples well under the budget step up by one point */
    power(10000);
    tick(23);
    EXPECT_EQ(perf(), std::vector<u32>{});
    tick();
    EXPECT_EQ(perf(), std::vector<u32>{91});
}

TEST_F(DmTest, PowerAboveTheAverageStepsDownWithAMargin)
{
    ASSERT_EQ(begin(1, 2000), 0);
    // Above the average of 24000 but under the sensor limit of 26000. With a margin set, the
    // fourth such sample in a window steps down by 20 points.
    power(25000);
    tick(3);
    EXPECT_EQ(perf(), std::vector<u32>{});
    tick();
    EXPECT_EQ(perf(), std::vector<u32>{70});
    EXPECT_EQ(log_count("DPT : Performance ratio transitioned from 90% to 70% due to Power throttling."), 1);
    EXPECT_EQ(log_count(pwr_event(90, 70)), 1);
    EXPECT_EQ(diags(), (std::array<u32, 6>{0, 1, 0, 1, 70, 356}));
    /* three more above the average, then under it: a 24-sample window holds them */
    tick(3);
    power(20000);
    // 3 + 21 samples fill the window of 24, and the three high ones lapse with it. Otherwise the
    // next reading of 25000 would be the fourth and step down at once. 21 low samples are also too
    // few for a step up.
    tick(21);                       /* the window runs out */
    EXPECT_EQ(perf(), std::vector<u32>{70});
    power(25000);
    tick(3);
    EXPECT_EQ(perf(), std::vector<u32>{70});
    tick();
    EXPECT_EQ(perf(), (std::vector<u32>{70, 50}));
    tick(4);
    EXPECT_EQ(perf(), (std::vector<u32>{70, 50, 30}));
    tick(4);                        /* never below the minimum */
    EXPECT_EQ(perf(), (std::vector<u32>{70, 50, 30}));
    EXPECT_EQ(diags()[1], 1u);
}

TEST_F(DmTest, WithoutAMarginOnlyThePowerAlertStepsDown)
{
    ASSERT_EQ(begin(1, 0), 0);
    power(30000);
    // Without a margin, samples above the average of 24000 never step down, even over two full
    // windows. The alert below acts at once, with no samples to collect.
    tick(50);
    EXPECT_EQ(perf(), std::vector<u32>{});
    device_monitor_notify_power_alert(mon);
    EXPECT_EQ(perf(), std::vector<u32>{70});
    device_monitor_notify_power_alert(mon);
    device_monitor_notify_power_alert(mon);
    // The third alert in a row finds the ratio at 30 and reports nothing, so four alerts give
    // three entries.
    device_monitor_notify_power_alert(mon);
    EXPECT_EQ(perf(), (std::vector<u32>{70, 50, 30}));
    EXPECT_EQ(diags()[1], 1u);
}

TEST_F(DmTest, PowerAlertDoesNothingInTurbo)
{
    ASSERT_EQ(begin(0), 0);
    device_monitor_notify_power_alert(mon);
    EXPECT_EQ(perf(), std::vector<u32>{});
    EXPECT_EQ(diags()[4], 100u);
}

TEST_F(DmTest, PowerStepsUpOnePointReportedPerTenPoints)
{
    ASSERT_EQ(begin(1, 0), 0);
    device_monitor_notify_power_alert(mon);
    ASSERT_EQ(perf(), std::vector<u32>{70});
    // Drops the lines of the 90 to 70 step, which would otherwise be counted below.
    plat_dmesg_clear();
    power(20000);
    tick(24 * 9);
    EXPECT_EQ(perf().back(), 79u);
    // Nine one-point steps give nine "DPT :" lines. An event line with the serial number would
    // make it ten; that one waits for the tenth point, at 80.
    EXPECT_EQ(log_count("due to Power throttling."), 9 + 0);   /* the DPT lines only */
    tick(24);
    EXPECT_EQ(perf().back(), 80u);
    EXPECT_EQ(log_count(pwr_event(70, 80)), 1);
    tick(24 * 20);
    EXPECT_EQ(perf().back(), 100u);
    // The alert's 70 plus thirty single points up to 100. Far more than 180 cool samples pass
    // here, yet no ten-point thermal step appears, because the thermal machine is not throttling.
    EXPECT_EQ(perf().size(), 31u);
    EXPECT_EQ(log_count("DPT : Reached Max performance 100%."), 1);
    EXPECT_EQ(log_count(pwr_event(80, 90)), 1);
    EXPECT_EQ(log_count(pwr_event(90, 100)), 1);
    EXPECT_EQ(diags()[3], 0u);
    tick(48);
    EXPECT_EQ(perf().size(), 31u);
}

TEST_F(DmTest, HoveringJustUnderTheBudgetHoldsTheRatio)
{
    ASSERT_EQ(begin(1, 2000), 0);
    device_monitor_notify_power_alert(mon);
    power(23800);                   /* within 500 mW under 24000 */
    // Four full windows of 24. The margin keeps stepping down by samples active, so the steady
    // ratio shows that a reading between 23500 and 24000 counts for neither direction.
    tick(100);
    EXPECT_EQ(perf(), std::vector<u32>{70});
}

TEST_F(DmTest, ThermalThrottleHoldsPowerStepsUp)
{
    ASSERT_EQ(begin(1, 0), 0);
    temp_c(80);
    tick(2);
    ASSERT_EQ(perf(), std::vector<u32>{70});
    temp_c(78);                     /* hysteresis zone: no thermal step up either */
    power(10000);
    // Enough for four power steps up at this low reading, but none is taken while the thermal
    // state is throttled.
    tick(100);
    EXPECT_EQ(perf(), std::vector<u32>{70});
}

TEST_F(DmTest, ThermalSettingsChangeMovesTheFloorToo)
{
    ASSERT_EQ(begin(0), 0);
    struct dm_settings s = {DM_KEEP_MODE, DM_KEEP_POWER, 75, DM_KEEP_TEMP, DM_KEEP_TEMP};
    ASSERT_EQ(dm_change_settings(&s, mon, DM_SETTINGS_THERMAL), 0);
    EXPECT_EQ(card_params(), (std::array<u32, 5>{0, 36000, 75, 83, 85}));
    // 76 C was a cool reading under the default throttle of 78. Now it steps down and raises the
    // throttle to 76, which puts the step-up limit at 74.
    temp_c(76);
    tick(2);
    ASSERT_EQ(perf(), std::vector<u32>{80});
    EXPECT_EQ(card_params()[2], 76u);
    temp_c(74);
    tick(180);
    EXPECT_EQ(perf(), (std::vector<u32>{80, 90}));
    /* a step up returns to the new throttle, not to the one configured at start */
    EXPECT_EQ(card_params()[2], 75u);

    struct dm_settings w = {DM_KEEP_MODE, DM_KEEP_POWER, DM_KEEP_TEMP, 80, 82};
    ASSERT_EQ(dm_change_settings(&w, mon, DM_SETTINGS_THERMAL), 0);
    EXPECT_EQ(card_params(), (std::array<u32, 5>{0, 36000, 75, 80, 82}));
    // The new offline temperature applies from the next sample; under the old one of 85 this
    // reading would not take the card offline.
    temp_c(82);
    tick();
    EXPECT_EQ(calls.offline_temp, 1);
}

TEST_F(DmTest, PowerSettingsChangeModeAndLimit)
{
    ASSERT_EQ(begin(1), 0);
    /* Compliant at 70 under thermal throttling, to Turbo: stays at 70 */
    temp_c(80);
    tick(2);
    ASSERT_EQ(perf(), std::vector<u32>{70});
    // Changing the mode while keeping the power setting takes the new mode's own average, 36000
    // for Turbo. The ratio is reported again although it stays at 70.
    struct dm_settings s = {0, DM_KEEP_POWER, DM_KEEP_TEMP, DM_KEEP_TEMP, DM_KEEP_TEMP};
    ASSERT_EQ(dm_change_settings(&s, mon, DM_SETTINGS_POWER), 0);
    EXPECT_EQ(perf(), (std::vector<u32>{70, 70}));
    EXPECT_EQ(card_params()[0], 0u);
    EXPECT_EQ(card_params()[1], 36000u);
    EXPECT_EQ(limit_mw(), 36000u);

    /* back to Compliant with a user limit: never above the mode's initial ratio */
    struct dm_settings c = {1, 20000, DM_KEEP_TEMP, DM_KEEP_TEMP, DM_KEEP_TEMP};
    ASSERT_EQ(dm_change_settings(&c, mon, DM_SETTINGS_POWER), 0);
    EXPECT_EQ(perf().back(), 70u);
    EXPECT_EQ(card_params()[1], 20000u);
    EXPECT_EQ(limit_mw(), 20000u);

    /* an unchanged limit keeps the average in force and still writes it */
    struct dm_settings k = {DM_KEEP_MODE, DM_KEEP_POWER, DM_KEEP_TEMP, DM_KEEP_TEMP, DM_KEEP_TEMP};
    ASSERT_EQ(dm_change_settings(&k, mon, DM_SETTINGS_POWER), 0);
    EXPECT_EQ(card_params()[1], 20000u);
    EXPECT_EQ(limit_mw(), 20000u);

    struct dm_settings bad = {2, DM_KEEP_POWER, DM_KEEP_TEMP, DM_KEEP_TEMP, DM_KEEP_TEMP};
    EXPECT_EQ(dm_change_settings(&bad, mon, DM_SETTINGS_POWER), -EINVAL);

    u32 v = 0;
    EXPECT_EQ(dm_get_min_pwr_val(mon, 1, &v), 0);
    EXPECT_EQ(v, 12000u);
    EXPECT_EQ(dm_get_min_pwr_val(mon, 0, &v), 0);
    // Turbo has no lower bound to give and answers with all bits set, so callers must not take the
    // value as milliwatts.
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(dm_get_min_pwr_val(mon, 2, &v), -EINVAL);
}

TEST_F(DmTest, TurboWithoutThrottlingReturnsToTheInitialRatio)
{
    ASSERT_EQ(begin(1), 0);
    // Nothing is throttling here, so the same change that held 70 in the test above moves 90
    // straight to Turbo's 100.
    struct dm_settings s = {0, DM_KEEP_POWER, DM_KEEP_TEMP, DM_KEEP_TEMP, DM_KEEP_TEMP};
    ASSERT_EQ(dm_change_settings(&s, mon, DM_SETTINGS_POWER), 0);
    EXPECT_EQ(perf(), std::vector<u32>{100});
}

TEST_F(DmTest, DmFileLayout)
{
    ASSERT_EQ(begin(0), 0);
    std::string f = dm_file();
    int lines = 0;
    for (char ch : f)
        lines += ch == '\n';
    EXPECT_EQ(lines, 59);
    // rfind with a start position of 0 can match at the very beginning only, so this checks the
    // first line.
    EXPECT_EQ(f.rfind(dm_line("Throttle mode", "Turbo"), 0), 0u) << f;
    const std::string expect[] = {
        dm_line("Initial IO performance", "100"),
        dm_line("Max IO performance", "100%"),
        dm_line("Average Power(milli watts)", "36000"),
        dm_line("DPT Sample Interval secs", "5"),
        dm_line("Temp - num samples for step down", "2"),
        dm_line("Temp - num samples for step up", "180"),
        dm_line("Temp - Perf Level 10", "0%"),
        dm_line("Temp - Highest temp recorded during step-up ", "0"),
        dm_line("Pwr  - step down window samples", "24"),
        dm_line("Pwr  - Percentage to step down by", "20%"),
        dm_line("pwr  - perf down time started", "0"),
        dm_line("Pwr - Throttle active", "0"),
    };
    // Labels are compared to the letter, including double spaces, trailing blanks and the
    // lower-case "pwr". The sample counts are the ones the other tests step by: 2, 180 and 24.
    for (const auto &e : expect)
        EXPECT_NE(f.find(e), std::string::npos) << e;
    EXPECT_EQ(f.substr(f.size() - dm_line("Pwr  - tolerance in mw allowed over avg power", "0").size()),
              dm_line("Pwr  - tolerance in mw allowed over avg power", "0"));
}

TEST_F(DmTest, TimerSamplesEveryFiveSeconds)
{
    ASSERT_EQ(card(), 0);
    // Set before the start, so that each timer sample reads 80 C and the second one steps down.
    // manual() is not called here, which leaves the timer in place.
    temp_c(80);
    struct dm_params p = params_for(0);
    ASSERT_EQ(device_monitor_init(&p, &mon, &initial), 0);
    plat_clock_set_speed(100);
    // The deadline uses the real clock, which the modelled speed does not change. At speed 100 the
    // 5 s period takes about 50 ms, so 20 s is ample.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (perf().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Slowing the clock first puts the next timer sample seconds away, so the list is read before
    // another step can be added.
    plat_clock_set_speed(1);
    EXPECT_EQ(perf(), std::vector<u32>{80});
}

TEST_F(DmTest, StartUpBuildsItsOwnParams)
{
    svc_card_opts o;
    o.card_type = 5;
    o.planes = 2;
    o.power_rd = 9;                 /* small enough for the table's 30 % minimum */
    o.power_wr = 12;
    o.power_er = 10;
    ASSERT_EQ(plug(o), 0);
    // The full start-up creates the monitor as dev->dm and mon stays null, so the checks below go
    // through dev->dm. Here the starting ratio does reach the performance callback, as the single
    // entry of 90.
    ASSERT_EQ(start(SVC_ALL), 0);
    /* no stored limit on a 2-plane type 5 card: Compliant at 26000 mW with 2000 over it */
    EXPECT_EQ(perf(), std::vector<u32>{90});
    EXPECT_EQ(limit_mw(), 28000u);
    u32 a[5];
    read_card_params_from_dm(dev->dm, a);
    EXPECT_EQ(a[0], 1u);
    EXPECT_EQ(a[1], 26000u);
}

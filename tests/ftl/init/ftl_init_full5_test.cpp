/* The full start-up on flash type 5 through the real start-up entry
 * points: after a clean stop no word-line fix-up runs, after an unclean one
 * it does ("wlc_info"), and either instance comes up and goes down. */
#include <gtest/gtest.h>

#include "ftl/fixture/init_fixture.h"
#include "ftl/fixture/init_full_steps.h"
#include "ftl/src/core/btu_files.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "ndm/zone_svc.h"

namespace {

class InitFull5 : public InitTest {
protected:
    // The rate limiter module is set up after the base fixture but exits after the base teardown,
    // so it is still there while that teardown runs.
    void SetUp() override
    {
        InitTest::SetUp();
        rate_limit_module_init();
    }
    void TearDown() override
    {
        // True when a failed ASSERT left the test early with the stage up; it is stopped here
        // while the pump still runs, the order the test itself keeps.
        if (stage.up)
            full_down();
        pump_stop();
        InitTest::TearDown();
        rate_limit_module_exit();
    }
    // Reads zn and zp when called, so the card must be up first.
    void pump_start() { pump.start(zn, zp.dfc_fn); }
    void pump_stop() { pump.stop(); }
    int full_up() { return stage.start(dev, &zp); }
    void full_down() { stage.stop(dev, &zp); }

    init_full_stage stage;
    init_pump pump;
};

} // namespace

TEST_F(InitFull5, TheFixupRunsAfterAnUncleanStopOnly)
{
    ASSERT_NO_FATAL_FAILURE(small_type5_up());
    pump_start();
    // Each round starts, stops, restarts and checks the second start; its closing clean stop keeps
    // the unclean round from inheriting a dirty state.
    for (const bool clean : {true, false}) {
        ASSERT_NE(basic_up(), nullptr) << out.err;
        ASSERT_EQ(dev->flash_type, (u32)BTU_FLASH_TYPE_WLC);
        ASSERT_EQ(full_up(), 0);
        if (!clean)
            btu_set_ro(dev, "power cut\n");
        full_down();
        basic_down(clean ? 1 : 0);
        pump_stop();
        ASSERT_NO_FATAL_FAILURE(restart());
        pump_start();
        ASSERT_NE(basic_up(), nullptr) << out.err;
        EXPECT_EQ(dirty(), !clean);
        ASSERT_EQ(full_up(), 0) << clean;
        // rfind from position 0 can match only at the start, so this is a prefix test: "0" after
        // the clean stop, "1" after the other.
        EXPECT_EQ(reg("wlc_info").rfind(std::string("\nInit-time EU-stabilization completed : ") + (clean ? "0" : "1") +
                                            "\n\n",
                                        0),
                  0u)
            << clean;
        EXPECT_EQ(dev->ftl_up, 1);
        full_down();
        basic_down(1);
        pump_stop();
        ASSERT_NO_FATAL_FAILURE(restart());
        // After the last round TearDown stops this pump.
        pump_start();
    }
}

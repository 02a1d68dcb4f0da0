#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_util.h"

namespace {

/* What a test's death-test children made goes with the test. */
class TempCleaner : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override { ztc_temp_end_test(); }
};

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    /* Tests start kernel threads: a forked death-test child must re-run the
     * program rather than continue in a copy of a threaded process. */
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    /* A host this program starts ends with it, also when a timeout kills
     * the program before its teardown could stop the host. */
    setenv("VMHOST_OWNER_PID", std::to_string(getpid()).c_str(), 1);
    ztc_temp_begin();
    ::testing::UnitTest::GetInstance()->listeners().Append(new TempCleaner);
    int rc = RUN_ALL_TESTS();
    /* A failed host case's folder stays for a look when asked, and so the
     * run's folder that holds it. */
    ztc_temp_end(rc != 0 && getenv("ZTC_KEEP_FAILED"));
    return rc;
}

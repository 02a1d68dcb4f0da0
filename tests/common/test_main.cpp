#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    /* Tests start kernel threads: a forked death-test child must re-run the
     * program rather than continue in a copy of a threaded process. */
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    /* A host this program starts ends with it, also when a timeout kills
     * the program before its teardown could stop the host. */
    setenv("VMHOST_OWNER_PID", std::to_string(getpid()).c_str(), 1);
    return RUN_ALL_TESTS();
}

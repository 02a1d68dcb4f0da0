#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    /* Tests start kernel threads: a forked death-test child must re-run the
     * program rather than continue in a copy of a threaded process. */
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}

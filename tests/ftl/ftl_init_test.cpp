/* The basic start-up and its shutdown on the model card. */
#include "init_fixture.h"

namespace {

TEST_F(InitTest, Smoke)
{
    ASSERT_NO_FATAL_FAILURE(card_up());
    ASSERT_EQ(format(), 0);
    ASSERT_NE(basic_up(), nullptr) << out.err;
    EXPECT_EQ(out.err, 0);
    EXPECT_EQ(out.ftl_block, 4096u);
    EXPECT_TRUE(dirty());
    // An orderly shutdown lets the next start find the zone not dirty; further down a crash takes
    // its place, and the start after it reads dirty again.
    basic_down(1);
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NE(basic_up(), nullptr) << out.err;
    EXPECT_FALSE(dirty());
    crash();
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NE(basic_up(), nullptr) << out.err;
    EXPECT_TRUE(dirty());
}

} // namespace
namespace {
TEST_F(InitTest, Smoke5)
{
    ASSERT_NO_FATAL_FAILURE(card_up(true));
    ASSERT_EQ(format(), 0);
    ASSERT_NE(basic_up(), nullptr) << out.err;
    EXPECT_NE(dev->wlc_types, nullptr);
    std::string w = reg("wlc_info");
    // rfind from position 0 matches only at the very start, so this text must open the register
    // file, whatever follows it.
    EXPECT_EQ(w.rfind("\nInit-time EU-stabilization completed : 0\n\n", 0), 0u) << w;
    basic_down(1);
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NE(basic_up(), nullptr) << out.err;
    EXPECT_FALSE(dirty());
}
}

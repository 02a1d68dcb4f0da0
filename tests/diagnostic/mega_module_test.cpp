/* The submodule stack loader, with the test modules loaded in-process. */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kplat/host.h"
#include "test_util.h"

namespace {

/* True when each text is found in a later line than the one before. */
bool lines_in_order(const std::vector<std::string> &lines, const std::vector<std::string> &texts)
{
    size_t at = 0;
    for (const std::string &t : texts) {
        while (at < lines.size() && lines[at].find(t) == std::string::npos)
            at++;
        if (at++ >= lines.size())
            return false;
    }
    return true;
}

int count_with(const std::string &text)
{
    int n = 0;
    for (const std::string &l : plat_dmesg_lines())
        n += l.find(text) != std::string::npos;
    return n;
}

bool loaded(const std::string &name)
{
    for (const plat_module_info &m : plat_module_list())
        if (m.name == name)
            return true;
    return false;
}

class Loader : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_module_set_dir(ztc_build_dir() + "/lib");
        plat_dmesg_clear();
        plat_fail_clear();
        ASSERT_EQ(plat_module_load("ztccommon", {"mod_list=d"}, &what), 0) << what;
    }
    void TearDown() override
    {
        plat_fail_clear();
        EXPECT_EQ(plat_module_unload_all(&what), 0) << what;
    }
    std::string what;
};

}  // namespace

TEST_F(Loader, MissingProcEntryUnloadsTheStack)
{
    plat_fail_add({PLAT_FAIL_PROC, 1, 0, "ztctesta", 1});
    EXPECT_EQ(plat_module_load("ztctesta", {"mod_list=ab"}, &what), -ENOMEM);
    EXPECT_FALSE(loaded("ztctesta"));
    EXPECT_TRUE(lines_in_order(plat_dmesg_lines(),
                               {"ztctesta: init a", "ztctesta: init b", "unloading submodule b", "ztctesta: exit b",
                                "unloading submodule a", "ztctesta: exit a", "unloaded all submodules"}));

    /* Row a gave its drive letter back on the way out. */
    plat_dmesg_clear();
    ASSERT_EQ(plat_module_load("ztctesta", {}, &what), 0) << what;
    EXPECT_EQ(count_with("ztctesta: drive a"), 1);
}

/* Writes that race must each unload and reload the whole stack on their
 * own: interleaved, rows would start twice and drive letters leak. */
TEST_F(Loader, ConcurrentWritesDoNotInterleave)
{
    ASSERT_EQ(plat_module_load("ztctesta", {"mod_list=a"}, &what), 0) << what;
    std::vector<std::thread> writers;
    for (const char *stack : {"abc", "a", "ab"})
        writers.emplace_back([stack] {
            for (int i = 0; i < 100; i++)
                EXPECT_EQ(plat_proc_write("ztctesta", stack), (int)strlen(stack));
        });
    for (auto &t : writers)
        t.join();

    std::string text;
    ASSERT_GT(plat_proc_read("ztctesta", &text), 0);
    EXPECT_TRUE(text == "Type: Module\nabc\n-------\na\nb\nc\n" ||
                text == "Type: Module\nab\n-------\na\nb\n" || text == "Type: Module\na\n-------\na\n")
        << text;
    EXPECT_EQ(count_with("ztctesta: init a"), count_with("ztctesta: exit a") + 1);

    plat_dmesg_clear();
    ASSERT_EQ(plat_module_unload("ztctesta", &what), 0) << what;
    ASSERT_EQ(plat_module_load("ztctestb", {}, &what), 0) << what;
    EXPECT_EQ(count_with("ztctestb: drive a"), 1);
}

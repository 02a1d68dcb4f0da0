/* The kernel log: line assembly, write-through, waits, panics, assertions
 * and backtraces. */
#include "plat_test.h"

#include <fstream>
#include <sstream>

#include "test_util.h"

namespace {

class Dmesg : public ::testing::Test {
protected:
    void SetUp() override { plat_dmesg_clear(); }
    void TearDown() override { plat_dmesg_set_file(""); }
};

struct assembly_case {
    const char *what;
    std::vector<const char *> printks;
    std::vector<std::string> lines;
};

TEST_F(Dmesg, LinesEndAtNewlineOrANewLevelPrefix)
{
    const assembly_case cases[] = {
        {"a new prefix ends an unfinished line", {"<3>abc", "<3>def\n"}, {"<3>abc", "<3>def"}},
        {"two newlines make two lines", {"<6>one\ntwo\n"}, {"<6>one", "two"}},
        {"pieces without a prefix continue a line", {"<4>value", " 17", "\n"}, {"<4>value 17"}},
        {"an empty line is a line", {"<6>x\n\n"}, {"<6>x", ""}},
        {"a prefix inside the text is text", {"<6>a <3> b\n"}, {"<6>a <3> b"}},
        {"flush keeps an unfinished line", {"<3>partial"}, {"<3>partial"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        for (const char *p : c.printks)
            printk("%s", p);
        plat_dmesg_flush();
        EXPECT_EQ(plat_dmesg_lines(), c.lines);
    }
}

TEST_F(Dmesg, LinesAreWrittenThroughToTheFile)
{
    std::string dir = ztc_make_temp_dir("dmesg");
    std::string path = dir + "/dmesg";
    plat_dmesg_set_file(path);
    int n = printk(KERN_ERR "ZTC: %s %d\n", "first", 1);
    EXPECT_EQ(n, (int)strlen("<3>ZTC: first 1\n"));
    printk(KERN_INFO "second");
    {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        EXPECT_EQ(ss.str(), "<3>ZTC: first 1\n");   /* an unfinished line waits */
    }
    printk("\n");
    plat_dmesg_set_file("");
    printk("<6>not written\n");
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), "<3>ZTC: first 1\n<6>second\n");
    EXPECT_TRUE(plat_dmesg_has("ZTC: first"));
    EXPECT_FALSE(plat_dmesg_has("third"));
    ztc_remove_tree(dir);
}

int late_printk_fn(void *)
{
    printk(KERN_ERR "ZTC: [00000000abcd0003:I] Driver init: loading submodule ztcdebug\n");
    return 0;
}

TEST_F(Dmesg, WaitMatchesAnExtendedRegexOnNewOrOldLines)
{
    printk("<6>old line 42\n");
    EXPECT_TRUE(plat_dmesg_wait("^<6>old line [0-9]+$", 0));
    struct task_struct *t = kthread_run(late_printk_fn, nullptr, "late-printk");
    EXPECT_TRUE(plat_dmesg_wait("<3>ZTC: \\[0{8}[0-9a-f]{4}0003:I\\] Driver init: loading submodule ztcdebug", 5000));
    kthread_stop(t);
    EXPECT_FALSE(plat_dmesg_wait("never printed", 20));
    EXPECT_FALSE(plat_dmesg_wait("(unbalanced", 20));
}

TEST_F(Dmesg, WarnLogsWhereAndABacktraceAndGoesOn)
{
    bool hit = WARN_ON(1 + 1 == 2);
    EXPECT_TRUE(hit);
    EXPECT_FALSE(WARN_ON(false));
    std::vector<std::string> lines = plat_dmesg_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("WARNING: at "), std::string::npos);
    EXPECT_NE(lines[0].find("printk_test.cpp:"), std::string::npos);
    EXPECT_NE(lines[0].find("() (inside vmklinux)"), std::string::npos);
    /* The caller's frame in its module, and symbols where they are known. */
    bool module_offset = false, named = false;
    for (const auto &l : lines) {
        if (l.find("<4> platform_log_test+0x") == 0)
            module_offset = true;
        size_t open = l.find("+0x");
        if (l.rfind("<4> ", 0) == 0 && open != std::string::npos && l.find(" (", open) != std::string::npos &&
            l.back() == ')')
            named = true;
    }
    EXPECT_TRUE(module_offset);
    EXPECT_TRUE(named);
}

TEST(DmesgDeathTest, BugAndPanicAbortWithTheirText)
{
    EXPECT_DEATH(BUG(), "BUG: failure at .*printk_test.cpp:[0-9]+");
    EXPECT_DEATH(BUG_ON(2 > 1), "BUG: failure at");
    EXPECT_DEATH(panic("card %d is gone", 3), "<0>PANIC: card 3 is gone");
    EXPECT_DEATH(
        {
            log_to_stderr();
            BUG();
        },
        "BUG: failure at .*printk_test.cpp:[0-9]+/TestBody\\(\\)! \\(inside vmklinux\\)");
}

struct trapped {
    std::string unit, func, what;
};

[[noreturn]] void throw_trapped(const char *unit, int, const char *func, const char *what)
{
    throw trapped{unit, func, what};
}

TEST_F(Dmesg, ATrapTakesTheAssertionInsteadOfTheStop)
{
    plat_bug_set_trap(throw_trapped);
    const struct {
        void (*fire)();
        const char *unit, *what, *line;
    } cases[] = {
        {[] { plat_bug_named("drivers/ftl/btu_trans", 12, "unmap", "pbn != 0"); }, "drivers/ftl/btu_trans",
         "pbn != 0", "BUG: failure at drivers/ftl/btu_trans:12/unmap()! (pbn != 0)"},
        {[] { BUG(); }, __FILE__, "inside vmklinux", "/operator()()! (inside vmklinux)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        try {
            c.fire();
            ADD_FAILURE() << "returned";
        } catch (const trapped &t) {
            EXPECT_EQ(t.unit, c.unit);
            EXPECT_EQ(t.what, c.what);
        }
        std::vector<std::string> lines = plat_dmesg_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
    plat_bug_set_trap(nullptr);
    EXPECT_DEATH(plat_bug_named("drivers/ftl/qtree", 7, "f", "x"), "BUG: failure at drivers/ftl/qtree:7/f\\(\\)!");
}

} // namespace

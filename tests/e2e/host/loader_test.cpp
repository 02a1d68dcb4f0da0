/* The stack loader end to end: the demo's module on its debug stack, stack
 * strings given at load and written to the proc entry, and two test modules
 * from one source over one ztccommon. */
#include "e2e/fixture/vmhost_fixture.h"

#include <algorithm>
#include <regex>
#include <sstream>

namespace {

// What the proc entry shows for the stack "d": the letters on the second line, then one row with a
// name per letter below the dashes. The texts are compared whole, so spacing and newlines count.
const char d_stack[] = "Type: Module\nd\n-------\nztcdebug\n";
// An empty stack keeps its letter line, just blank, and has no rows.
const char empty_stack[] = "Type: Module\n\n-------\n";

/* The letters a test module's entry shows, checked to list one row per
 * letter; the rows' names are the test module's own. */
std::string stack_letters(const std::string &entry)
{
    // Static, so the pattern is compiled once. Both the letters and the rows may be empty, which
    // lets an empty stack through as "".
    static const std::regex shape("Type: Module\n([a-z]*)\n-------\n((?:[^\n]+\n)*)");
    std::smatch m;
    // A bad entry comes back as text that cannot equal a list of letters, so the caller's
    // EXPECT_EQ fails and prints the whole entry.
    if (!std::regex_match(entry, m, shape))
        return "<malformed: " + entry + ">";
    std::string rows = m[2];
    // Each row ends in a newline, so counting newlines counts rows: "abc" needs three.
    if (std::count(rows.begin(), rows.end(), '\n') != m[1].length())
        return "<rows do not match letters: " + entry + ">";
    return m[1];
}

} // namespace

// Looks at the stack "d" from outside at each stage: the proc entry, the module list and the load
// line while the host runs, then the order of the last log lines after the stop.
TEST_F(VmHostTest, DemoShowsTheDebugStack)
{
    ASSERT_NO_FATAL_FAILURE(start_with_common());
    EXPECT_EQ(cat("ztccommon"), d_stack);

    vm_result mods = vm({"modules"});
    EXPECT_TRUE(std::regex_match(mods.out, std::regex("ztccommon +0\n"))) << mods.out;

    vm_result log = vm({"dmesg"});
    // The bracketed number has 16 hex digits, of which only the four in the middle may vary; the
    // rest of the text is fixed.
    EXPECT_TRUE(std::regex_search(
        log.out, std::regex("<3>ZTC: \\[0{8}[0-9a-f]{4}0003:I\\] Driver init: loading submodule ztcdebug")))
        << log.out;

    vm_result stop = vm({"stop"});
    ASSERT_EQ(stop.status, 0) << stop.err;
    std::vector<std::string> lines;
    std::istringstream in(read_file(run_ + "/dmesg"));
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // Must be an ASSERT: with fewer than two lines, size() - 2 below would wrap around and index
    // outside the vector.
    ASSERT_GE(lines.size(), 2u);
    const std::string &last = lines.back(), &before = lines[lines.size() - 2];
    // The closing line may come only after the submodule has been taken down, so the last two
    // lines are checked by position.
    EXPECT_TRUE(before.ends_with("INFO. Driver shutdown: unloading submodule ztcdebug")) << before;
    EXPECT_TRUE(last.ends_with("INFO. Driver shutdown: unloaded all submodules")) << last;
}

// Both strings get the same -EINVAL, but only the first leaves a log line. One host serves both
// rows, so a module left behind by the first would show in the check at the end of that pass.
TEST_F(VmHostTest, StacksRefusedAtLoad)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    struct stack_case {
        const char *mod_list;
        const char *log;        /* nullptr: nothing at all is logged */
    };
    const stack_case cases[] = {
        {"mod_list=x", "<6>ZTC: Invalid Module Stack String \"x\""},
        {"mod_list=dddddd", nullptr},
    };
    for (const stack_case &c : cases) {
        SCOPED_TRACE(c.mod_list);
        // The number of log lines so far. lines_since() with this mark yields what the next call
        // added, which keeps the rows apart.
        size_t before = dmesg().size();
        vm_result r = vm({"load", "ztccommon", c.mod_list});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error(), -EINVAL) << r.err;
        std::vector<std::string> added = lines_since(dmesg(), before);
        if (c.log) {
            // Compares whole lines, so the level prefix and the quoted string have to match
            // exactly.
            EXPECT_TRUE(std::find(added.begin(), added.end(), std::string(c.log)) != added.end())
                << "no exact line " << c.log;
        } else {
            // front() is evaluated only when the expectation fails, and then there is at least one
            // line.
            EXPECT_TRUE(added.empty()) << added.front();
        }
        EXPECT_EQ(vm({"modules"}).out, "");
    }
}

// Runs one chain of writes on ztccommon's entry, then tests the length limit on a second module's
// entry.
TEST_F(VmHostTest, StacksWrittenToTheEntry)
{
    ASSERT_NO_FATAL_FAILURE(start_with_common());
    struct write_case {
        std::string text;
        int error;
        std::vector<std::string> log;   /* new lines, in order */
        // nullptr leaves the entry unchecked for that row.
        const char *entry;              /* the entry afterwards */
    };
    /* In order: each row starts from the stack the one before left. */
    const write_case cases[] = {
        {"d\n", 0,
         {"INFO. Driver shutdown: unloading submodule ztcdebug", "Driver init: loading submodule ztcdebug"},
         d_stack},
        {"id", -EINVAL, {"<6>ZTC: Invalid Module Stack String \"id\""}, d_stack},
        {"dddddd", -EINVAL, {}, nullptr},
        {"", 0, {}, empty_stack},
        {"d", 0, {"Driver init: loading submodule ztcdebug"}, d_stack},
    };
    // Writing "d" over "d" takes the submodule down and loads it again; nothing is skipped because
    // the letters are equal. The refused "id" leaves the old stack in place. An empty write is
    // valid and clears the stack, so the last row has just a load to report.
    for (const write_case &c : cases) {
        SCOPED_TRACE("write \"" + c.text + "\"");
        size_t before = dmesg().size();
        vm_result r = vm({"write", "/proc/ztccommon", c.text});
        EXPECT_EQ(r.error(), c.error) << r.err;
        EXPECT_TRUE(lines_in_order(lines_since(dmesg(), before), c.log));
        if (c.entry) {
            EXPECT_EQ(cat("ztccommon"), c.entry);
        }
    }

    /* The generation modules take 15 letters at most. */
    vm_result v2 = vm({"load", "ztcv2", "mod_list="});
    ASSERT_EQ(v2.status, 0) << v2.err;
    EXPECT_EQ(cat("ztcv2"), empty_stack);
    /* 15 bytes are the most; no letters in them is the empty stack. A
     * byte more or less on the way would show here. */
    vm_result r = vm({"write", "/proc/ztcv2", std::string(15, '\n')});
    // Newlines are not counted as letters, so a full-length write of them succeeds without loading
    // anything.
    EXPECT_EQ(r.status, 0) << r.err;
    r = vm({"write", "/proc/ztcv2", std::string(16, 'p')});
    EXPECT_EQ(r.error(), -EINVAL) << r.err;
    vm_result mods = vm({"modules"});
    // One user now holds ztccommon. The pattern covers the first line only, as ztcv2 has a line of
    // its own.
    EXPECT_TRUE(std::regex_search(mods.out, std::regex("^ztccommon +1 ztcv2\n"))) << mods.out;
}

// The debug submodule asks for more than the bounded heap can give. The error has to travel from
// the submodule (-12 in the log) to the load verb as -ENOMEM, with no module left behind.
TEST_F(VmHostTest, HeapBoundFailsTheDebugSubmodule)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    vm_result r = vm({"load", "ztccommon", "mod_list=d", "heap_initial=32768", "heap_max=65536"});
    EXPECT_EQ(r.error(), -ENOMEM) << r.err;
    std::vector<std::string> log = dmesg();
    EXPECT_TRUE(any_line_has(log, "Driver init: submodule load failed, submodule ztcdebug, error -12"));
    // The failed load must also have given back what it had already taken; this line would report
    // a remainder.
    EXPECT_FALSE(any_line_has(log, "heap bytes still held"));
    EXPECT_EQ(vm({"modules"}).out, "");
}

// Covers both ways to a failing row: at load, where the module does not stay, and through the proc
// entry, where it stays with an empty stack.
TEST_F(VmHostTest, FailedRowUnwindsTheRowsBefore)
{
    ASSERT_NO_FATAL_FAILURE(start_with_common());
    size_t before = dmesg().size();
    // fail=c lets a and b start and stops at c. The log then runs init a, init b, init c, the
    // error, exit b, exit a: the finished rows are undone last first.
    vm_result r = vm({"load", "ztctesta", "mod_list=abc", "fail=c"});
    EXPECT_EQ(r.error(), -EIO) << r.err;
    EXPECT_TRUE(lines_in_order(lines_since(dmesg(), before),
                               {"ztctesta: init a", "ztctesta: init b", "ztctesta: init c",
                                "Driver init: submodule load failed, submodule c, error -5", "ztctesta: exit b",
                                "ztctesta: exit a"}));
    // A separate check, because lines_in_order() accepts other lines in between. c did not finish
    // its init, so its exit must not run.
    EXPECT_FALSE(any_line_has(lines_since(dmesg(), before), "ztctesta: exit c"));

    /* A written stack that fails leaves none; unloading then has no row to
     * take down. */
    ASSERT_EQ(vm({"load", "ztctesta", "fail=b"}).status, 0);
    // The load before this succeeded with fail=b because the default stack is just "a". The
    // written "abc" is the first to reach row b.
    EXPECT_EQ(vm({"write", "/proc/ztctesta", "abc"}).error(), -EIO);
    // The earlier stack "a" is not restored; it was given up for the new one.
    EXPECT_EQ(cat("ztctesta"), empty_stack);
    before = dmesg().size();
    ASSERT_EQ(vm({"unload", "ztctesta"}).status, 0);
    std::vector<std::string> added = lines_since(dmesg(), before);
    EXPECT_TRUE(lines_in_order(added, {"INFO. Driver shutdown: unloaded all submodules"}));
    EXPECT_FALSE(any_line_has(added, "unloading submodule"));
    EXPECT_FALSE(any_line_has(added, "ztctesta: exit"));
}

// Load order decides two things here: which module gets drive a and which drive b, and the order
// of the teardown at stop.
TEST_F(VmHostTest, TwoTestModulesShareOneBase)
{
    ASSERT_NO_FATAL_FAILURE(start_with_common());
    ASSERT_EQ(vm({"load", "ztctesta", "mod_list=ab"}).status, 0);
    ASSERT_EQ(vm({"load", "ztctestb", "mod_list=abc"}).status, 0);

    EXPECT_EQ(stack_letters(cat("ztctesta")), "ab");
    EXPECT_EQ(stack_letters(cat("ztctestb")), "abc");
    EXPECT_TRUE(lines_in_order(dmesg(), {"ztctesta: drive a", "ztctestb: drive b"}));

    vm_result mods = vm({"modules"});
    // The whole output has to match, so the count 2 and both users in load order are fixed, and no
    // further module may be listed.
    EXPECT_TRUE(std::regex_match(
        mods.out, std::regex("ztccommon +2 ztctesta,ztctestb\nztctesta +0\nztctestb +0\n")))
        << mods.out;

    vm_result busy = vm({"unload", "ztccommon"});
    EXPECT_EQ(busy.error(), -EBUSY) << busy.err;

    // Taken from the live log but applied to the file after the stop. That works because both hold
    // the same lines from the start.
    size_t before = dmesg().size();
    vm_result stop = vm({"stop"});
    ASSERT_EQ(stop.status, 0) << stop.err;
    std::vector<std::string> log;
    std::istringstream in(read_file(run_ + "/dmesg"));
    for (std::string l; std::getline(in, l);)
        log.push_back(l);
    // Teardown mirrors the loading: the module loaded last goes first, each with its rows in
    // reverse, and ztcdebug on the shared base goes after both, since they stand on it.
    EXPECT_TRUE(lines_in_order(lines_since(log, before),
                               {"ztctestb: exit c", "ztctestb: exit b", "ztctestb: exit a", "ztctesta: exit b",
                                "ztctesta: exit a", "unloading submodule ztcdebug"}));
}

// A stack written through the entry belongs to that load of the module. The write goes beyond the
// default on purpose, so that leftovers would be seen after the reload.
TEST_F(VmHostTest, ReloadStartsFresh)
{
    ASSERT_NO_FATAL_FAILURE(start_with_common());
    ASSERT_EQ(vm({"load", "ztctesta"}).status, 0);
    ASSERT_EQ(vm({"write", "/proc/ztctesta", "abc"}).status, 0);
    ASSERT_EQ(stack_letters(cat("ztctesta")), "abc");
    ASSERT_EQ(vm({"unload", "ztctesta"}).status, 0);

    // Without this mark, the lines of the first load, which also brought up row a, could satisfy
    // the check at the end.
    size_t before = dmesg().size();
    ASSERT_EQ(vm({"load", "ztctesta"}).status, 0);
    // No mod_list is given, so the default "a" must show and not the "abc" written before the
    // unload.
    EXPECT_EQ(stack_letters(cat("ztctesta")), "a");
    /* The drive letter went back to the base at exit. */
    EXPECT_TRUE(lines_in_order(lines_since(dmesg(), before), {"ztctesta: init a", "ztctesta: drive a"}));
}

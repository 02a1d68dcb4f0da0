/* The scheduler submodule end to end: a two-controller card served by
 * ztcv2_ftlstub's "pmsD" stack, the FTL stand-in in the drive's place. */
#include "vmhost_fixture.h"

#include <algorithm>
#include <cstdio>

namespace {

/* The value a line of a text gives for a label ("Label = value"), or "<none>". */
std::string field(const std::string &text, const std::string &label)
{
    for (const std::string &l : split_lines(text)) {
        size_t at = l.find(label + " = ");
        if (at == std::string::npos || (at > 0 && l[at - 1] != ' '))
            continue;
        std::string v = l.substr(at + label.size() + 3);
        while (!v.empty() && v.back() == ' ')
            v.pop_back();
        return v;
    }
    return "<none>";
}

size_t count_lines_with(const std::vector<std::string> &lines, const std::string &text)
{
    return (size_t)std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

} // namespace

class SchedHost : public ProbeTest {
protected:
    void start_card()
    {
        ASSERT_NO_FATAL_FAILURE(mkcard("C", {"--device", "0x43", "--controllers", "2"}));
        vm_result r = vm({"start", "--card", card("C")});
        ASSERT_EQ(r.status, 0) << r.err;
        r = vm({"load", "ztccommon"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = vm({"load", "ztcv2_ftlstub"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    /* A register file's text, without pxmprobe's three lines. */
    std::string regfile(const std::string &ctrl, const std::string &file)
    {
        std::string out;
        if (run("pxmprobe", {"read", ctrl, file}, &out) != 0)
            return "<failed: " + out + ">";
        size_t p = 0;
        for (int i = 0; i < 3 && p != std::string::npos; i++)
            p = out.find('\n', p) + 1;
        return out.substr(p);
    }
    /* A command to the stand-in; the kernel log lines it added. */
    std::vector<std::string> ftlstub(const std::string &text)
    {
        size_t mark = dmesg().size();
        std::string out;
        run("pxmprobe", {"write", "ftlstub", "ctl", text}, &out);
        return lines_since(dmesg(), mark);
    }
    /* Sequence numbers of partition 8's LEBs 0 and 1 (-1: not mapped). */
    std::vector<int> stats_seqs()
    {
        std::vector<int> seqs(2, -2);
        for (const std::string &l : split_lines(regfile("ztcporta", "enor_map"))) {
            int pid, leb, peb, seq;
            if (sscanf(l.c_str(), "%d,%d,%d,%d", &pid, &leb, &peb, &seq) == 4 && pid == 8 && leb < 2)
                seqs[leb] = seq;
        }
        return seqs;
    }
    void restart()
    {
        vm_result r = vm({"start", "--card", card("C")});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
        ASSERT_EQ(vm({"load", "ztcv2_ftlstub"}).status, 0);
    }
    std::string controls()
    {
        std::string out;
        EXPECT_EQ(run("pxmprobe", {"dir"}, &out), 0);
        return out;
    }
};

/* A fresh card: its stored configuration fails the check, so no zone reaches
 * the FTL but init complete does; the scheduler shows the default zone. */
TEST_F(SchedHost, FreshCardIsServedWithoutAnnouncingItsZone)
{
    ASSERT_NO_FATAL_FAILURE(start_card());

    std::vector<std::string> log = dmesg();
    EXPECT_TRUE(any_line_has(log, "Configuration check failed.  Magic ID mismatch -- expected 1, found 0."));
    EXPECT_EQ(count_lines_with(log, "ftlstub init_comp gw 0 pos 0"), 1u);
    EXPECT_EQ(count_lines_with(log, "ftlstub init gw"), 0u);

    std::string info = regfile("ztcscha", "info");
    EXPECT_EQ(field(info, "Device Format Check Pass"), "0") << info;
    EXPECT_EQ(field(info, "Num Zones"), "1") << info;
    EXPECT_EQ(field(info, "Zone0 Name"), "a0") << info;
    EXPECT_EQ(regfile("ztcscha", "format"), "0");
    std::vector<std::string> ring = split_lines(regfile("ztcscha", "dbuf"));
    EXPECT_TRUE(any_line_has(ring, "Software configuration check failed on device with name a.  Consider running "
                                   "ztcsave a."));
    EXPECT_TRUE(any_line_has(ring, "NOR stats is all zero for drive 'a'."));

    /* The stand-in's commands: results are set, notifications need an
     * announced zone, anything else is refused. */
    static const struct {
        const char *text, *line;
    } cmds[] = {
        {"ret status -16", "ftlstub ret rc 0"},
        {"ret status 0", "ftlstub ret rc 0"},
        {"ret cleanup 5", "ftlstub ret rc -22"},
        {"ret bogus -5", "ftlstub ret rc -22"},
        {"reconstruct_done 0", "ftlstub reconstruct_done rc -2"},
        {"secure_erase 7", "ftlstub secure_erase rc -2"},
        {"du_bad 0 1 0x1", "ftlstub du_bad rc -2"},
        {"reconfig", "ftlstub reconfig rc -22"},
        {"frob 1", "ftlstub frob rc -22"},
    };
    for (const auto &c : cmds)
        EXPECT_TRUE(any_line_has(ftlstub(c.text), c.line)) << c.text;

    size_t mark = dmesg().size();
    vm_result r = vm({"unload", "ztcv2_ftlstub"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_lines_with(lines_since(dmesg(), mark), "ftlstub cleanup"), 0u);
    r = vm({"modules"});
    EXPECT_EQ(r.out.find("ztcv2_ftlstub"), std::string::npos) << r.out;
    std::string dir = controls();
    EXPECT_EQ(dir.find("ztcscha"), std::string::npos) << dir;
    EXPECT_EQ(dir.find("ftlstub"), std::string::npos) << dir;
}

/* An unsigned-long module parameter reaches the scheduler's init, which
 * refuses a size that is not a power of two; the loader refuses a negative. */
TEST_F(SchedHost, EbPerSchanParameterIsChecked)
{
    ASSERT_NO_FATAL_FAILURE(mkcard("C", {"--device", "0x43", "--controllers", "2"}));
    ASSERT_EQ(vm({"start", "--card", card("C")}).status, 0);
    ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);

    vm_result r = vm({"load", "ztcv2_ftlstub", "eb_per_schan=-1"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.error(), -EINVAL) << r.err;

    r = vm({"load", "ztcv2_ftlstub", "eb_per_schan=3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(lines_in_order(dmesg(), {"eb_per_schan 3 is not a power of 2", "No partitions could be initialised.",
                                         "Drive Initialization failed with error -22."}));
    EXPECT_EQ(count_lines_with(dmesg(), "ftlstub init_comp"), 0u);
    ASSERT_EQ(vm({"unload", "ztcv2_ftlstub"}).status, 0);
}

/* The reboot notifier persists the statistics once before the clean stop;
 * a power cut runs no notifier and writes nothing. */
TEST_F(SchedHost, RebootPersistsOncePowerCutNever)
{
    ASSERT_NO_FATAL_FAILURE(start_card());
    std::vector<int> before = stats_seqs();

    ASSERT_EQ(vm({"reboot"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    std::vector<int> after = stats_seqs();
    EXPECT_EQ(after, (std::vector<int>{before[0] + 1, before[1] + 1}));

    ASSERT_EQ(vm({"powercut"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(stats_seqs(), after);
}

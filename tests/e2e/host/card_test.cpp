/* vmhost's card verbs: folders in bus slots, plug and unplug, how a host's
 * end reads at the next start, and the fault knobs. */
#include "e2e/fixture/vmhost_fixture.h"

#include <sstream>

namespace {

// Fixture for hosts that hold cards. vm() talks to the host whose directory is run_; a test that
// needs a second host goes through vm_raw() with "--dir", run2(). The helpers look at a card from
// three sides: end_of() reads the state file in the card's folder, hw_log() the log in a host's
// directory, and occupied() asks the running host itself.
class CardTest : public VmHostTest {
protected:
    // The second host is stopped first, while the base fixture that run2() and vm_raw() lean on is
    // still whole. The result is dropped so that a test which started no second host does not fail
    // here.
    void TearDown() override
    {
        /* A second host some tests start; "no host running" is fine here. */
        vm_raw({"--dir", run2(), "stop"});
        VmHostTest::TearDown();
    }

    std::string run2() { return tmp_ + "/run2"; }
    /* The state file's first line: how the last host left the card. */
    std::string end_of(const std::string &name)
    {
        std::string s = read_file(card(name) + "/state");
        // Without a newline find() gives npos and substr() returns the whole text, so an empty
        // state file yields "" and fails the comparison instead of throwing.
        return s.substr(0, s.find('\n'));
    }

    // Reads the file instead of asking the host, so the run directory is passed in and either
    // host's log can be had. Lines come back without their newline.
    std::vector<std::string> hw_log(const std::string &run)
    {
        std::istringstream in(read_file(run + "/hw.log"));
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    /* Slots 0-3 that hold a card. */
    std::vector<int> occupied()
    {
        // "fault N list" exits 0 when slot N holds a card and fails with -ENODEV when it does not,
        // which makes it a probe that changes nothing. Any other failure also counts as an empty
        // slot.
        std::vector<int> out;
        for (int s = 0; s < 4; s++)
            if (vm({"fault", std::to_string(s), "list"}).status == 0)
                out.push_back(s);
        return out;
    }
};

// One host goes through a chain of plugs and unplugs, and the steps build on each other: slots
// {0,1}, then {0,1,2}, then {0,2}, then {0,1,2} again. The refused calls at the end must leave
// that last set as it is.
TEST_F(CardTest, PlugAndUnplugTakeAndFreeSlots)
{
    ASSERT_NO_FATAL_FAILURE(mkcard("A"));
    ASSERT_NO_FATAL_FAILURE(mkcard("B", {"--device", "0x43", "--controllers", "2"}));
    ASSERT_NO_FATAL_FAILURE(mkcard("C"));
    vm_result r = vm({"start", "--card", card("A"), "--card", card("B")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(vm({"load", "ztccommon", "mod_list=d"}).status, 0);
    // Cards take slots in the order of their --card options, and the bus number is the slot plus
    // 3: slot 0 is 0000:03:00.0, slot 1 is 0000:04:00.0.
    EXPECT_TRUE(lines_in_order(hw_log(run_), {"card A: in slot 0 (0000:03:00.0)", "card B: in slot 1 (0000:04:00.0)"}));
    EXPECT_EQ(occupied(), (std::vector<int>{0, 1}));

    r = vm({"plug", card("C")});
    ASSERT_EQ(r.status, 0) << r.err;
    // plug prints the slot it chose and nothing else. With 0 and 1 taken, that is 2.
    EXPECT_EQ(r.out, "2\n");
    EXPECT_EQ(occupied(), (std::vector<int>{0, 1, 2}));

    r = vm({"unplug", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The remaining cards keep their numbers: C stays in slot 2 and does not move down into the
    // gap.
    EXPECT_EQ(occupied(), (std::vector<int>{0, 2}));
    /* Pulled out, it lost power with the host still up. */
    EXPECT_EQ(end_of("B"), "end = running");

    /* The lowest free slot, with B's folder free again. */
    r = vm({"plug", card("B")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Slots 1 and 3 are both free here, so a 1 tells lowest-free apart from next-after-the-last.
    EXPECT_EQ(r.out, "1\n");
    r = vm({"plug", card("C")});
    EXPECT_EQ(r.status, 1);
    // Slot 3 is still free, so the refusal is about the folder: C already sits in slot 2 of this
    // same host.
    EXPECT_EQ(r.error(), -EBUSY) << r.err;
    EXPECT_EQ(occupied(), (std::vector<int>{0, 1, 2}));

    // Two kinds of refusal: 7 is a valid slot number with no card behind it, hence -ENODEV, while
    // 32, -1 and x are no slot numbers at all, hence -EINVAL.
    const struct { const char *slot; int err; const char *why; } bad[] = {
        {"7", -ENODEV, "no card in slot 7"},
        {"32", -EINVAL, "bad slot '32'"},
        {"-1", -EINVAL, "bad slot '-1'"},
        {"x", -EINVAL, "bad slot 'x'"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.slot);
        r = vm({"unplug", b.slot});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error(), b.err);
        // rfind(text, 0) tries position 0 alone, so the result is 0 exactly when the message
        // starts with the text, and npos otherwise.
        EXPECT_EQ(r.err.rfind(std::string("vmhost: unplug ") + b.slot + ": " + b.why + ": error", 0), 0u) << r.err;
    }
    EXPECT_EQ(occupied(), (std::vector<int>{0, 1, 2}));
}

// Two hosts compete for the same folders. A is held by the first host throughout, while B is free,
// which lets the test tell a refused folder from one that was merely listed next to it.
TEST_F(CardTest, AFolderServesOneHostAtATime)
{
    ASSERT_NO_FATAL_FAILURE(mkcard("A"));
    ASSERT_NO_FATAL_FAILURE(mkcard("B"));
    // B gets a start and a clean stop first so that its state file reads "end = stop". A running
    // host's cards read "end = running", so a refused start that left B marked as in use would
    // show up below.
    ASSERT_EQ(vm({"start", "--card", card("B")}).status, 0);
    ASSERT_EQ(vm({"stop"}).status, 0);
    ASSERT_EQ(end_of("B"), "end = stop");

    ASSERT_EQ(vm({"start", "--card", card("A")}).status, 0);
    // B stands before A on purpose: the start has B in hand by the time it fails on A, which
    // exercises the way back. With A first, B might not be touched at all.
    vm_result r = vm_raw({"--dir", run2(), "start", "--card", card("B"), "--card", card("A")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error(), -EBUSY);
    EXPECT_NE(r.err.find("card folder " + card("A") + " is in use by another host"), std::string::npos) << r.err;
    // modules needs a running host, so its failure shows that none was left behind in run2().
    EXPECT_EQ(vm_raw({"--dir", run2(), "modules"}).status, 1) << "the refused host came up";
    /* The refused start took B and gave it back as it found it. */
    EXPECT_EQ(end_of("B"), "end = stop");

    // This host starts without a card, so its slot 0 is free and the plug of B below prints 0.
    ASSERT_EQ(vm_raw({"--dir", run2(), "start"}).status, 0);
    r = vm_raw({"--dir", run2(), "plug", card("A")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error(), -EBUSY) << r.err;
    r = vm_raw({"--dir", run2(), "plug", card("B")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    // "reload" is what a folder last ended by stop reads as. Neither the refused start nor the
    // host's own start has disturbed B's record.
    EXPECT_TRUE(any_line_has(hw_log(run2()), "card B: in slot 0 (0000:03:00.0) from " + card("B") + ", start: reload"));
    EXPECT_EQ(vm({"fault", "0", "list"}).status, 0) << "the first host lost its card";
}

// Each pass starts the same two cards, checks how that start was read, then ends the host in
// another way. The expectation travels in start: power cycle for the new folders, reload after
// stop, reboot after reboot, and power cycle again after the power cut, which the start behind the
// loop checks.
TEST_F(CardTest, HowAHostEndsIsHowTheNextStartReads)
{
    ASSERT_NO_FATAL_FAILURE(mkcard("A"));
    ASSERT_NO_FATAL_FAILURE(mkcard("B", {"--device", "0x43", "--controllers", "2"}));
    // next is what the following start must log, not the current one. exits says whether the
    // modules get to run their shutdown code, seen as "Driver shutdown" in the kernel log.
    const struct { const char *verb; const char *end; const char *next; bool exits; } ends[] = {
        {"stop", "end = stop", "reload", true},
        {"reboot", "end = reboot", "reboot", true},
        {"powercut", "end = running", "power cycle", false},
    };
    std::string start = "power cycle";     /* a new folder */
    for (const auto &e : ends) {
        SCOPED_TRACE(e.verb);
        vm_result r = vm({"start", "--card", card("A"), "--card", card("B")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(lines_in_order(hw_log(run_),
                                   {"card A: in slot 0 (0000:03:00.0) from " + card("A") + ", start: " + start,
                                    "card B: in slot 1 (0000:04:00.0) from " + card("B") + ", start: " + start}));
        // The state already reads "running" while the host is up. A power cut therefore needs to
        // write nothing: this same text, found by the next start, is what means power cycle.
        EXPECT_EQ(end_of("A"), "end = running");
        ASSERT_EQ(vm({"load", "ztccommon", "mod_list=d"}).status, 0);

        r = vm({e.verb});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(host_alive());
        std::vector<std::string> log;
        // The host is gone by now, so its kernel log is read from the file in run_ and not through
        // the dmesg verb.
        std::istringstream in(read_file(run_ + "/dmesg"));
        for (std::string l; std::getline(in, l);)
            log.push_back(l);
        // Shows that the log was kept and the module did load. Without it, an empty log would pass
        // for a power cut that skipped the shutdown.
        EXPECT_TRUE(any_line_has(log, "loading submodule ztcdebug"));
        EXPECT_EQ(any_line_has(log, "Driver shutdown"), e.exits);
        if (!e.exits) {
            EXPECT_FALSE(any_line_has(log, "INFO. Unloading ztcinit driver."));
        }
        EXPECT_EQ(end_of("A"), e.end);
        EXPECT_EQ(end_of("B"), e.end);
        // Carries this ending over to the start at the top of the next pass.
        start = e.next;
    }
    // The power cut is the last row, so its effect on the following start can be checked only
    // here.
    vm_result r = vm({"start", "--card", card("A")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        any_line_has(hw_log(run_), "card A: in slot 0 (0000:03:00.0) from " + card("A") + ", start: power cycle"));
}

/* The lines of the frame's and the NOR chip's knobs in a knob list. */
static std::string frame_and_nor(const std::string &list)
{
    std::string out;
    // Keeps matching lines in the order of the list. The trailing space in a key makes it match
    // one whole knob name, while "nor-" has none and so takes in the chip's whole family of knobs.
    for (const std::string &l : split_lines(list))
        for (const char *k : {"drop-irq ", "link-down ", "nor-", "pcie-error ", "raise-irq "})
            if (l.rfind(k, 0) == 0) {
                out += l + "\n";
                // One match is enough; the line is added once and the remaining keys are skipped.
                break;
            }
    return out;
}

// Follows the knob list through three states: fresh, with settings made, and with them turned off.
// The NOR part stays the same text in all three, since no NOR knob is touched.
TEST_F(CardTest, FaultKnobsSetClearAndList)
{
    ASSERT_NO_FATAL_FAILURE(mkcard("A"));
    ASSERT_EQ(vm({"start", "--card", card("A")}).status, 0);
    /* The NOR chip's knobs; no module touches the chip here. */
    const std::string nor = "nor-busy KIND MS: read=0ms program=0ms erase=0ms unlock=0ms lock=0ms\n"
                              "nor-cut KIND [N] [torn=B]: none\n"
                              "nor-fail KIND START LEN [N]|off: none\n"
                              "nor-status KIND BYTE [N]: none\n"
                              "nor-stuck on|off: off\n"
                              "nor-trace on|off|clear: off, read=0 program=0 erase=0 unlock=0 lock=0; last:\n";
    // The comparison is exact, so the order of the lines counts too: the NOR block stands between
    // link-down and pcie-error.
    const std::string fresh = "drop-irq N: 0 to drop, 0 dropped\n"
                              "link-down on|off: off\n" +
                              nor +
                              "pcie-error ce|nfe|fe|ur|clear: none\n"
                              "raise-irq [N]: 0 sent, 0 suppressed\n";
    vm_result r = vm({"fault", "0", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(frame_and_nor(r.out), fresh);
    /* The card's other parts list theirs in the same verb. */
    for (const char *k : {"\nctrl-dbid ", "\ndie-absent ", "\ni2c-nack "})
        EXPECT_NE(("\n" + r.out).find(k), std::string::npos) << k;

    // The order matters. Two pcie-error calls add up to "ce,ur", and link-down comes before
    // raise-irq so that both raises are suppressed. Suppressed raises do not use up the drop
    // count, which is why the list still says 3 to drop, 0 dropped.
    const std::vector<std::vector<std::string>> sets = {
        {"pcie-error", "ce"}, {"pcie-error", "ur"}, {"link-down", "on"}, {"drop-irq", "3"}, {"raise-irq", "2"},
    };
    for (const auto &s : sets) {
        std::vector<std::string> args{"fault", "0"};
        args.insert(args.end(), s.begin(), s.end());
        r = vm(args);
        EXPECT_EQ(r.status, 0) << s[0] << ": " << r.err;
        EXPECT_EQ(r.out, "");
    }
    /* With the link down the raises went nowhere. */
    EXPECT_EQ(frame_and_nor(vm({"fault", "0", "list"}).out), "drop-irq N: 3 to drop, 0 dropped\n"
                                               "link-down on|off: on\n" +
                                                  nor +
                                                  "pcie-error ce|nfe|fe|ur|clear: ce,ur\n"
                                               "raise-irq [N]: 0 sent, 2 suppressed\n");
    for (const char *k : {"pcie-error", "link-down", "drop-irq", "raise-irq"})
        EXPECT_EQ(vm({"fault", "0", k, "off"}).status, 0) << k;
    // Off takes back the settings but not the tallies: drop-irq returns to 0 to drop, while
    // raise-irq still reports the 2 suppressed.
    EXPECT_EQ(frame_and_nor(vm({"fault", "0", "list"}).out), "drop-irq N: 0 to drop, 0 dropped\n"
                                               "link-down on|off: off\n" +
                                                  nor +
                                                  "pcie-error ce|nfe|fe|ur|clear: none\n"
                                               "raise-irq [N]: 0 sent, 2 suppressed\n");

    // Each msg is the start of the expected error, some cut short before the details. "list" is a
    // verb only when it stands alone: with a further word it is looked up as a knob name and gives
    // -ENOENT. Two error kinds in one pcie-error call are refused, though two calls add up.
    const struct { std::vector<std::string> args; int err; const char *msg; } bad[] = {
        {{"0", "bogus"}, -ENOENT, "vmhost: fault 0 bogus: unknown fault knob 'bogus': error"},
        {{"0", "drop-irq", "x"}, -EINVAL, "vmhost: fault 0 drop-irq: drop-irq x: takes a count of 1 or more"},
        {{"0", "link-down"}, -EINVAL, "vmhost: fault 0 link-down: link-down: takes on or off"},
        {{"0", "pcie-error", "ce", "ur"}, -EINVAL, "vmhost: fault 0 pcie-error: pcie-error ce ur: takes one of"},
        {{"0", "list", "all"}, -ENOENT, "vmhost: fault 0 list: unknown fault knob 'list': error"},
        {{"3", "list"}, -ENODEV, "vmhost: fault 3 list: no card in slot 3: error"},
        {{"x", "list"}, -EINVAL, "vmhost: fault x list: bad slot 'x': error"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.msg);
        std::vector<std::string> args{"fault"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        r = vm(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error(), b.err);
        EXPECT_EQ(r.err.rfind(b.msg, 0), 0u) << r.err;
    }
    /* A refused setting changed nothing. */
    EXPECT_NE(vm({"fault", "0", "list"}).out.find("pcie-error ce|nfe|fe|ur|clear: none\n"), std::string::npos);
}

} // namespace

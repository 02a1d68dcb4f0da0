/* The third generation's port end to end: 0x50 cards of one and two
 * controllers brought up by ztcv3's "pm" stack, their debug registers, and
 * the shutdown at unload. */
#include "vmhost_fixture.h"

namespace {

// Returns the value of the "serial" key in a card's conf text, or an empty string when there is
// none. The search text begins with a newline, so the key has to start a line and a key on the
// very first line is not found.
std::string serial_of(const std::string &conf)
{
    size_t p = conf.find("\nserial = ");
    if (p == std::string::npos)
        return "";
    // The search text is 10 characters long, newline included, so p now stands on the value's
    // first character. If no newline follows, the count passed to substr is still huge and substr
    // stops at the end of the text.
    p += 10;
    return conf.substr(p, conf.find('\n', p) - p);
}

} // namespace

class PortV3Host : public ProbeTest {
protected:
    // Leaves a host running with card C served by ztcv3. A failed ASSERT returns from this helper
    // only, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void start(unsigned controllers)
    {
        ASSERT_NO_FATAL_FAILURE(mkcard("C", {"--device", "0x50", "--controllers", std::to_string(controllers)}));
        serial = serial_of(read_file(card("C") + "/card.conf"));
        ASSERT_FALSE(serial.empty());
        vm_result r = vm({"start", "--card", card("C")});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
        r = vm({"load", "ztcv3", "mod_list=pm"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string serial;
};

TEST_F(PortV3Host, CardsComeUpAndShutDown)
{
    for (unsigned n : {1u, 2u}) {
        SCOPED_TRACE(n);
        // start() makes a card named C again, so the first pass's host is stopped and its card
        // directory removed before the two-controller pass.
        if (n == 2) {
            ASSERT_EQ(vm({"stop"}).status, 0);
            ASSERT_EQ(system(("rm -rf " + card("C")).c_str()), 0);
        }
        ASSERT_NO_FATAL_FAILURE(start(n));
        const std::string sn = "SN " + serial + ": INFO. ";
        std::vector<std::string> log = dmesg();
        EXPECT_TRUE(lines_in_order(log, {sn + "Card Type ZTC model flash card  ", sn + "Negotiated Link Speed x8 Gen2 ",
                                         sn + "Detected drive ztca, firmware revision 74847, 74847, Option ROM rev "
                                              "not present.",
                                         "Drive 'a' detected successfully. IRQ "}));
        EXPECT_FALSE(any_line_has(log, "Reg calibration 16384 reads"));
        int speed_lines = 0;
        // Each matching line adds 1; the count must equal the number of controllers, so 2 on the
        // second pass.
        for (const std::string &l : log)
            speed_lines += l.find(sn + "Negotiated Link Speed") != std::string::npos;
        EXPECT_EQ(speed_lines, (int)n);

        std::vector<std::string> regs;
        ASSERT_EQ(run("pxmprobe", {"read", "ztcporta", "dbghwregs"}, &regs), 0);
        char want[96];
        // The name is padded to 40 columns and the value to 8 hex digits, so the line ends in "=
        // 0x01000020".
        snprintf(want, sizeof(want), "%-40s = 0x%08x", "Debug mode reg 0x60000", 0x1000020u);
        EXPECT_TRUE(any_line_has(regs, want));

        size_t mark = dmesg().size();
        vm_result r = vm({"unload", "ztcv3"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(any_line_has(lines_since(dmesg(), mark), sn + "Device ztca has been shutdown."));
    }
    /* The port alone serves the card; the scheduler's stacks are not there
     * to load. */
    EXPECT_NE(vm({"load", "ztcv3", "mod_list=pms"}).status, 0);
    // The host of the second pass is still running with ztccommon loaded, so ztcv3 can be loaded
    // again without start().
    size_t mark = dmesg().size();
    ASSERT_EQ(vm({"load", "ztcv3", "mod_list=p"}).status, 0);
    EXPECT_TRUE(any_line_has(lines_since(dmesg(), mark), "Drive 'a' detected successfully."));
    ASSERT_EQ(vm({"unload", "ztcv3"}).status, 0);
}

/* Each generation's port brings up and shuts down its own card only. */
TEST_F(PortV3Host, BothGenerationsServeTheirOwnCards)
{
    ASSERT_NO_FATAL_FAILURE(mkcard("A", {"--device", "0x43"}));
    ASSERT_NO_FATAL_FAILURE(mkcard("C", {"--device", "0x50"}));
    ASSERT_EQ(vm({"start", "--card", card("A"), "--card", card("C")}).status, 0);
    ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
    ASSERT_EQ(vm({"load", "ztcv2", "mod_list=pm"}).status, 0);
    ASSERT_EQ(vm({"load", "ztcv3", "mod_list=pm"}).status, 0);
    std::vector<std::string> log = dmesg();
    EXPECT_TRUE(any_line_has(log, "Drive 'a' detected successfully."));
    EXPECT_TRUE(any_line_has(log, "Drive 'b' detected successfully."));
    EXPECT_TRUE(any_line_has(log, "Detected drive ztcb, firmware revision 74847, 74847,"));

    // Taken before the unload, so only lines the unload adds are searched for shutdown messages.
    size_t mark = log.size();
    ASSERT_EQ(vm({"unload", "ztcv3"}).status, 0);
    std::vector<std::string> since = lines_since(dmesg(), mark);
    EXPECT_TRUE(any_line_has(since, "INFO. Device ztcb has been shutdown."));
    EXPECT_FALSE(any_line_has(since, "Device ztca has been shutdown."));
    std::vector<std::string> regs;
    // Drive a's port must still answer after ztcv3 is gone, as ztcv2 stays loaded until the next
    // step.
    EXPECT_EQ(run("pxmprobe", {"read", "ztcporta", "info"}, &regs), 0);
    ASSERT_EQ(vm({"unload", "ztcv2"}).status, 0);
}

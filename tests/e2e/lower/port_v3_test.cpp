/* The third generation's port end to end: 0x50 cards of one and two
 * controllers brought up by ztcv3's "pm" stack, their debug registers,
 * module-0 requests from 64- and 32-bit programs, the boot flag across
 * power cuts, and the shutdown at unload. */
#include "e2e/fixture/vmhost_fixture.h"

#include "test_util.h"

#include <unistd.h>

namespace {

std::string serial_of(const std::string &conf)
{
    size_t p = conf.find("\nserial = ");
    if (p == std::string::npos)
        return "";
    p += 10;
    return conf.substr(p, conf.find('\n', p) - p);
}

const char *const probes[] = {"portprobe", "portprobe32"};

} // namespace

/* The host is stopped before teardown, so the sanitizer build's report at
 * its exit would show. */
class PortV3Host : public StoppedHostTest {
protected:
    /* A new card C on a new host; a running host and its card go first. */
    void start(unsigned controllers)
    {
        if (host_alive()) {
            ASSERT_EQ(vm({"stop"}).status, 0);
            ASSERT_EQ(system(("rm -rf " + card("C")).c_str()), 0);
        }
        ASSERT_NO_FATAL_FAILURE(mkcard("C", {"--device", "0x50", "--controllers", std::to_string(controllers)}));
        serial = serial_of(read_file(card("C") + "/card.conf"));
        ASSERT_FALSE(serial.empty());
        ASSERT_NO_FATAL_FAILURE(restart());
    }
    /* Starts the host on the card made before; knobs go in before the port
     * loads. */
    void restart(const std::vector<std::vector<std::string>> &knobs = {})
    {
        vm_result r = vm({"start", "--card", card("C")});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto &k : knobs) {
            std::vector<std::string> args{"fault", "0"};
            args.insert(args.end(), k.begin(), k.end());
            r = vm(args);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
        r = vm({"load", "ztcv3", "mod_list=pm"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    /* A probe's answer: its first line (the call's result) and the rest. */
    std::string probe(const char *prog, const std::vector<std::string> &args, std::string *rest = nullptr)
    {
        std::string out;
        run(prog, args, &out);
        size_t nl = out.find('\n');
        if (rest)
            *rest = nl == std::string::npos ? "" : out.substr(nl + 1);
        return out.substr(0, nl);
    }
    /* The boot flag the port reports. */
    std::string bootable()
    {
        std::string info;
        EXPECT_EQ(probe("portprobe", {"mininfo", "a"}, &info), "0");
        return label_value(info, "bootable");
    }
    int lines_with(const std::string &text)
    {
        int n = 0;
        for (const std::string &l : dmesg())
            n += l.find(text) != std::string::npos;
        return n;
    }
    std::string serial;
};

TEST_F(PortV3Host, CardsComeUpAndShutDown)
{
    for (unsigned n : {1u, 2u}) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(start(n));
        const std::string sn = "SN " + serial + ": INFO. ";
        std::vector<std::string> log = dmesg();
        EXPECT_TRUE(lines_in_order(log, {sn + "Card Type ZTC model flash card  ", sn + "Negotiated Link Speed x8 Gen2 ",
                                         sn + "Detected drive ztca, firmware revision 74847, 74847, Option ROM rev "
                                              "not present.",
                                         "Drive 'a' detected successfully. IRQ "}));
        EXPECT_FALSE(any_line_has(log, "Reg calibration 16384 reads"));
        int speed_lines = 0;
        for (const std::string &l : log)
            speed_lines += l.find(sn + "Negotiated Link Speed") != std::string::npos;
        EXPECT_EQ(speed_lines, (int)n);

        std::vector<std::string> regs;
        ASSERT_EQ(run("pxmprobe", {"read", "ztcporta", "dbghwregs"}, &regs), 0);
        char want[96];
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

    /* Module 0 of each generation answers for its own card only; the 0x50
     * card's beacon is its own register, not the second generation's. */
    const struct {
        const char *letter, *card, *device;
    } cards[] = {{"a", "A", "0x43"}, {"b", "C", "0x50"}};
    for (const auto &c : cards) {
        SCOPED_TRACE(c.letter);
        std::string out;
        ASSERT_EQ(probe("portprobe", {"moni", c.letter}, &out), "0");
        EXPECT_EQ(label_value(out, "serial_num"), serial_of(read_file(card(c.card) + "/card.conf")));
        EXPECT_EQ(label_value(out, "pci_id.device"), c.device);
        for (const char *v : {"1", "0"}) {
            EXPECT_EQ(probe("portprobe", {"beacon", c.letter, "write", v}), "0");
            EXPECT_EQ(probe("portprobe", {"beacon", c.letter, "read"}, &out), "0");
            EXPECT_EQ(out, std::string("val = 0x") + v + "\n");
        }
    }
    EXPECT_EQ(read_file(run_ + "/hw.log").find("hard error"), std::string::npos);

    size_t mark = log.size();
    ASSERT_EQ(vm({"unload", "ztcv3"}).status, 0);
    std::vector<std::string> since = lines_since(dmesg(), mark);
    EXPECT_TRUE(any_line_has(since, "INFO. Device ztcb has been shutdown."));
    EXPECT_FALSE(any_line_has(since, "Device ztca has been shutdown."));
    std::vector<std::string> regs;
    EXPECT_EQ(run("pxmprobe", {"read", "ztcporta", "info"}, &regs), 0);
    ASSERT_EQ(vm({"unload", "ztcv2"}).status, 0);
}

/* Module 0 on one and two controllers, as the library asks from either
 * word size. */
TEST_F(PortV3Host, ModuleZeroRequests)
{
    for (unsigned n : {1u, 2u}) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(start(n));
        /* The ztc-mlc-g3 part: 12 slices of 4 channels of 4 subchannels,
         * 4 MiB erase blocks, shared out among the controllers. */
        unsigned long long ebs = std::stoull(label_value(read_file(card("C") + "/card.conf"), "eb_per_schan"));
        const std::string capacity = std::to_string(12ull * 4 * 4 * ebs * (4ull << 20));
        for (const char *prog : probes) {
            SCOPED_TRACE(prog);
            std::string out;
            EXPECT_EQ(probe(prog, {"version"}, &out), "0");
            EXPECT_EQ(out, "version = 116\n");
            ASSERT_EQ(probe(prog, {"moni", "a"}, &out), "0");
            EXPECT_EQ(label_value(out, "serial_num"), serial);
            EXPECT_EQ(label_value(out, "card_name"), "ztc v2 web");
            EXPECT_EQ(label_value(out, "flash_type"), "ztc-mlc-g3");
            EXPECT_EQ(label_value(out, "working_slicemask"), "0xfff");
            EXPECT_EQ(label_value(out, "raw_capacity"), capacity);
            EXPECT_EQ(label_value(out, "fw_latest_version"), "59193");
            EXPECT_EQ(label_value(out, "temperature_in_k"), "323");
            ASSERT_EQ(probe(prog, {"mininfo", "a"}, &out), "0");
            EXPECT_EQ(label_value(out, "no_of_platters"), std::to_string(n));

            for (const char *v : {"1", "0"}) {
                EXPECT_EQ(probe(prog, {"beacon", "a", "write", v}), "0");
                EXPECT_EQ(probe(prog, {"beacon", "a", "read"}, &out), "0");
                EXPECT_EQ(out, std::string("val = 0x") + v + "\n");
            }
        }
    }

    /* The format record: boot 1 reaches NOR as a version-2 record without
     * a restart of the card, boot 2 clears it again. */
    for (const char *prog : probes) {
        SCOPED_TRACE(prog);
        int detected = lines_with("Detected drive ztca");
        ASSERT_EQ(probe(prog, {"config", "a", "--boot", "1"}), "0");
        std::vector<std::string> l = node("pxmprobe", {"node", "/dev/ztcmgmta-vformat", "read", "64"});
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l[1].substr(0, 8), "00000200");     /* id 0, version 2 */
        EXPECT_EQ(l[1].substr(88, 2), "01");          /* byte 44 */
        EXPECT_EQ(bootable(), "1");
        EXPECT_EQ(lines_with("Detected drive ztca"), detected);
        ASSERT_EQ(probe(prog, {"config", "a", "--boot", "2"}), "0");
        EXPECT_EQ(bootable(), "0");
    }

    const struct {
        std::vector<std::string> args;
        const char *rc, *line;
    } refusals[] = {
        {{"config", "a", "--decc", "2"}, "-22", "Unsupported DECC option"},
        {{"moni", "a", "--len", "1778"}, "-22", "Length mismatch in ztcport mgmt request, expected 1779, found 1778"},
        {{"moni", "a", "--badbuf"}, "-14", nullptr},
        {{"config", "a", "--boot", "1", "--badbuf"}, "-14", nullptr},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.args[0] + " " + r.args.back());
        for (const char *prog : probes) {
            SCOPED_TRACE(prog);
            int before = r.line ? lines_with(r.line) : 0;
            EXPECT_EQ(probe(prog, r.args), r.rc);
            if (r.line) {
                EXPECT_EQ(lines_with(r.line), before + 1);
            }
        }
    }
    EXPECT_EQ(bootable(), "0");
    ASSERT_EQ(vm({"unload", "ztcv3"}).status, 0);
}

/* A card whose controller never answers its watermarks is kept for NOR
 * access: its beacon is still served, through the card's own mapping. */
TEST_F(PortV3Host, BeaconOfACardKeptForNorAccess)
{
    ASSERT_NO_FATAL_FAILURE(mkcard("C", {"--device", "0x50"}));
    std::vector<std::vector<std::string>> knobs;
    for (int s = 0; s < 12; s++)
        knobs.push_back({"ctrl-watermark", "0", std::to_string(s), "0", "0"});
    ASSERT_NO_FATAL_FAILURE(restart(knobs));
    EXPECT_FALSE(any_line_has(dmesg(), "Drive 'a' detected successfully."));
    std::string out;
    EXPECT_EQ(probe("portprobe", {"moni", "a"}), "-19");
    for (const char *prog : probes) {
        SCOPED_TRACE(prog);
        int before = lines_with("Beacon - Firmware Mismacth for GW - a");
        EXPECT_EQ(probe(prog, {"beacon", "a", "write", "1"}), "0");
        EXPECT_EQ(probe(prog, {"beacon", "a", "read"}, &out), "0");
        EXPECT_EQ(out, "val = 0x1\n");
        EXPECT_EQ(lines_with("Beacon - Firmware Mismacth for GW - a"), before + 2);
        EXPECT_EQ(probe(prog, {"beacon", "a", "write", "0"}), "0");
    }
    ASSERT_EQ(vm({"unload", "ztcv3"}).status, 0);
}

/* The NOR write of a boot-flag change is 256 buffer loads: a cut at the
 * first, a middle and the last leaves the old flag and a valid record; a
 * finished change survives a power cut. */
TEST_F(PortV3Host, BootFlagSurvivesPowerCuts)
{
    ASSERT_NO_FATAL_FAILURE(start(1));
    for (const char *n : {"1", "128", "256"}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(vm({"fault", "0", "nor-cut", "program", n}).status, 0);
        probe("portprobe", {"config", "a", "--boot", "1"});
        ASSERT_TRUE(ztc_wait_for([&] { return !host_alive(); }, 10000));
        ASSERT_NO_FATAL_FAILURE(restart());
        EXPECT_TRUE(any_line_has(dmesg(), "Drive 'a' detected successfully."));
        EXPECT_FALSE(any_line_has(dmesg(), "Invalid vformat"));
        EXPECT_EQ(bootable(), "0");
    }
    ASSERT_EQ(probe("portprobe", {"config", "a", "--boot", "1"}), "0");
    ASSERT_EQ(vm({"powercut"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_FALSE(any_line_has(dmesg(), "Invalid vformat"));
    EXPECT_EQ(bootable(), "1");
    ASSERT_EQ(vm({"unload", "ztcv3"}).status, 0);
}

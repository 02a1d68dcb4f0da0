/* The scheduler submodule end to end: a two-controller card served by
 * ztcv2_ftlstub's "pmsD" stack, the FTL stand-in in the drive's place. */
#include "e2e/fixture/ftlstub_host.h"

#include "ztcinit_mgmt.h"
#include "ztcsch_mgmt.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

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

uint32_t u32_at(const std::vector<unsigned char> &b, size_t off)
{
    uint32_t v = 0;
    if (off + 4 <= b.size())
        memcpy(&v, b.data() + off, 4);
    return v;
}

/* A module-1 record in its packed layout; b is what goes to the card. */
struct sch_rec {
    std::vector<unsigned char> b = std::vector<unsigned char>(ZTCSCH_MGMT_LEN, 0);
    sch_rec(uint32_t op, const char *gwname = "a")
    {
        r()->version = ZTCSCH_MGMT_VERSION;
        r()->mgmt_op = op;
        memcpy(r()->gwname, gwname, std::min(strlen(gwname), (size_t)ZTCSCH_GWNAME_LEN - 1));
    }
    ndm_mgmt_options_s *r() { return (ndm_mgmt_options_s *)b.data(); }
    ndm_mgmt_options_s *operator->() { return r(); }
};

struct sch_answer {
    long rc = -9999;
    std::vector<unsigned char> rec;
    const ndm_mgmt_options_s *r() const { return (const ndm_mgmt_options_s *)rec.data(); }
};

} // namespace

class SchedHost : public StoppedHostTest {
protected:
    /* Card C (0x43, two controllers), ztccommon, then the stand-in's stack. */
    void start_card(const std::vector<std::string> &mkcard_opts = {}, const std::vector<std::string> &params = {},
                    const std::vector<std::string> &start_opts = {})
    {
        std::vector<std::string> opts{"--device", "0x43", "--controllers", "2"};
        opts.insert(opts.end(), mkcard_opts.begin(), mkcard_opts.end());
        ASSERT_NO_FATAL_FAILURE(mkcard("C", opts));
        std::vector<std::string> args{"start", "--card", card("C")};
        args.insert(args.end(), start_opts.begin(), start_opts.end());
        vm_result r = vm(args);
        ASSERT_EQ(r.status, 0) << r.err;
        r = vm({"load", "ztccommon"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_NO_FATAL_FAILURE(load_stub(params));
    }
    void load_stub(const std::vector<std::string> &params = {})
    {
        std::vector<std::string> args{"load", "ztcv2_ftlstub"};
        args.insert(args.end(), params.begin(), params.end());
        vm_result r = vm(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    /* Unload and load again: the scheduler persists, then comes up from NOR. */
    void reload(const std::vector<std::string> &params = {})
    {
        vm_result r = vm({"unload", "ztcv2_ftlstub"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_NO_FATAL_FAILURE(load_stub(params));
    }
    /* The kernel log lines after the first `from`. */
    std::vector<std::string> log_since(size_t from) { return lines_since(dmesg(), from); }
    /* The card's serial number, as the driver's "SN" lines give it. */
    std::string serial()
    {
        for (const std::string &l : dmesg()) {
            size_t at = l.find("SN "), end = l.find(": INFO. Card Type");
            if (at != std::string::npos && end != std::string::npos && end > at)
                return l.substr(at + 3, end - at - 3);
        }
        return "<no serial>";
    }
    /* A module-1 request of len bytes through probe. */
    sch_answer sch(const sch_rec &rec, size_t len = ZTCSCH_MGMT_LEN, const std::string &probe = "pxmprobe",
                   const std::vector<std::string> &extra = {})
    {
        static int n;
        std::string path = tmp_ + "/sch" + std::to_string(n++);
        std::vector<unsigned char> bytes(len, 0);
        memcpy(bytes.data(), rec.b.data(), std::min(len, rec.b.size()));
        std::ofstream(path, std::ios::binary).write((const char *)bytes.data(), (std::streamsize)len);
        std::vector<std::string> args{"modreq", "1", "@" + path};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> lines;
        run(probe, args, &lines);
        sch_answer a;
        EXPECT_EQ(lines.size(), 2u);
        if (lines.size() < 2)
            return a;
        a.rc = std::stol(lines[0]);
        a.rec = from_hex(lines[1]);
        EXPECT_EQ(a.rec.size(), len);
        a.rec.resize(ZTCSCH_MGMT_LEN);
        return a;
    }
    /* A module-6 stop (50) or start (45) of drive name. */
    long ztcinit(uint32_t op, const char *name)
    {
        ztcinit_mgmt_options_t rec;
        memset(&rec, 0, sizeof(rec));
        rec.version = ZTCINIT_MGMT_VERSION;
        rec.op = op;
        memcpy(rec.u.start_one.gwname, name, std::min(strlen(name), (size_t)ZTCINIT_GWNAME_LEN - 1));
        std::string path = tmp_ + "/init" + std::to_string(op);
        std::ofstream(path, std::ios::binary).write((const char *)&rec, sizeof(rec));
        std::vector<std::string> lines;
        run("pxmprobe", {"modreq", "6", "@" + path}, &lines);
        return lines.empty() ? -9999 : std::stol(lines[0]);
    }
    /* n bytes of a device node from its start. */
    std::vector<unsigned char> node(const std::string &path, size_t n)
    {
        std::vector<std::string> lines;
        run("pxmprobe", {"node", path, "--rdonly", "read", std::to_string(n)}, &lines);
        return lines.size() == 2 ? from_hex(lines[1]) : std::vector<unsigned char>{};
    }
    /* A hardware register of controller 0 at offset, through the port's raw read. */
    long long chip_reg(unsigned offset)
    {
        char hex[16];
        snprintf(hex, sizeof(hex), "0x%x", offset);
        if (regwrite("ztcporta0", "genericread", hex) < 0)
            return -1;
        std::string v = regfile("ztcporta0", "genericread");
        char *end;
        long long n = strtoll(v.c_str(), &end, 16);
        return v.empty() || *end ? -1 : n;
    }
    /* What controller ctrl's AlertIntEnable holds, read out of the card's knob
     * list: it stays readable once the driver has let go of the card. */
    std::string alert_enable(unsigned ctrl)
    {
        const std::string key = "ctrl" + std::to_string(ctrl) + ".AlertIntEnable (read-out): ";
        for (const std::string &l : split_lines(vm({"fault", "0", "list"}).out))
            if (l.compare(0, key.size(), key) == 0)
                return l.substr(key.size());
        return "<not listed>";
    }
    /* Until n kernel log lines since from hold text (20 s at most). */
    ::testing::AssertionResult wait_lines(const std::string &text, size_t n, size_t from)
    {
        size_t got = 0;
        for (int i = 0; i < 2000; i++) {
            got = count_lines_with(log_since(from), text);
            if (got >= n)
                return ::testing::AssertionSuccess();
            usleep(10000);
        }
        return ::testing::AssertionFailure() << got << " lines with \"" << text << "\", not " << n;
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
    /* Whether the registry lists control name (the listing separates names by NULs). */
    bool has_control(const std::string &name)
    {
        std::string dir = controls();
        std::replace(dir.begin(), dir.end(), '\0', '\n');
        std::vector<std::string> names = split_lines(dir);
        return std::find(names.begin(), names.end(), name) != names.end();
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
    static const struct {
        const char *label, *value;
    } fields[] = {
        {"Device Format Check Pass", "0"},
        {"Num Zones", "1"},
        {"Device Reconstruct Pending Slicemask", "0xfff"},
        {"Zone0 Name", "a0"},
        {"Zone0 physical Config Check Pass", "1"},
        {"Zone0 Meta Block Interleave", "4"},
        {"Zone0 Number of Slices", "12"},
        {"Zone0 Need Reconstruct", "1"},
    };
    for (const auto &f : fields)
        EXPECT_EQ(field(info, f.label), f.value) << info;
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

    /* The port serves the card, the scheduler does not. */
    size_t mark = dmesg().size();
    EXPECT_EQ(sch(sch_rec(ZTCSCH_OP_GET_CONFIG)).rc, -ENODEV);
    EXPECT_TRUE(any_line_has(log_since(mark), "Drive 'a' is not ready for ztcsch get-configuration."));
    mark = dmesg().size();
    EXPECT_EQ(sch(sch_rec(ZTCSCH_OP_GET_STATS)).rc, -ENOENT);
    EXPECT_EQ(count_lines_with(log_since(mark), "ZTC:"), 0u);
    ASSERT_EQ(vm({"unload", "ztcv2_ftlstub"}).status, 0);
}

/* eb_per_schan sets how many erase blocks of each subchannel a zone uses: a
 * card backing 64 runs with 64, and with 8 its zone is an eighth of that. */
TEST_F(SchedHost, EbPerSchanParameterShrinksTheZone)
{
    ASSERT_NO_FATAL_FAILURE(start_card({"--eb-per-schan", "64"}, {"eb_per_schan=64"}));
    std::string whole = field(regfile("ztcscha", "info"), "Zone0 Size(bytes)");
    ASSERT_NO_FATAL_FAILURE(reload({"eb_per_schan=8"}));
    std::string eighth = field(regfile("ztcscha", "info"), "Zone0 Size(bytes)");
    ASSERT_NE(whole, "<none>");
    ASSERT_NE(eighth, "<none>");
    EXPECT_GT(std::stoull(whole), 0u);
    EXPECT_EQ(std::stoull(eighth) * 8, std::stoull(whole)) << whole << " " << eighth;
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

/* Saving the configuration: a partition only after the whole card, "*"
 * announces the zone as changed; the saved card comes up from NOR announced
 * and unchanged, and the unload persisted the statistics once. */
TEST_F(SchedHost, FormatSavesTheCardAndReloadServesIt)
{
    ASSERT_NO_FATAL_FAILURE(start_card());

    static const struct {
        const char *text;
        long rc;
        const char *line;   /* the error line, or the stand-in's for success */
        size_t inits;
    } saves[] = {
        {"1", -EINVAL, "ztcsave requested on partition 1 when device level format is pending on device a.", 0},
        {"*", 1, "ftlstub init gw 0 pidx 0 changed 1", 1},
        {"0", 1, nullptr, 0},
        {"5", -EINVAL, "ztcsave request on device a partition 5 is invalid since it is a non-existent partition.", 0},
        {"abc", -EINVAL, "ztcsave requested on invalid  partition -1.", 0},
    };
    for (const auto &c : saves) {
        size_t mark = dmesg().size();
        EXPECT_EQ(regwrite("ztcscha", "format", c.text), c.rc) << c.text;
        std::vector<std::string> log = log_since(mark);
        if (c.line) {
            EXPECT_EQ(count_lines_with(log, c.line), 1u) << c.text;
        }
        EXPECT_EQ(count_lines_with(log, "ftlstub init gw"), c.inits) << c.text;
        EXPECT_EQ(count_lines_with(log, "ftlstub init_comp"), 0u) << c.text;
        if (c.text[0] == '*') {
            EXPECT_EQ(regfile("ztcscha", "format"), "1");
        }
    }
    std::vector<unsigned char> vf = node("/dev/ztcmgmta-vformat", 64);
    ASSERT_GE(vf.size(), 57u);
    EXPECT_EQ(std::vector<unsigned char>(vf.begin() + 53, vf.begin() + 57),
              (std::vector<unsigned char>{0x01, 0x00, 0x09, 0x00}));

    /* The fresh card's slices stay pending until the FTL reports them
     * rebuilt; the report stores their ids and clears them. */
    std::string info = regfile("ztcscha", "info");
    EXPECT_EQ(field(info, "Device Reconstruct Pending Slicemask"), "0xfff") << info;
    EXPECT_EQ(field(info, "Zone0 Need Reconstruct"), "1") << info;
    EXPECT_TRUE(any_line_has(ftlstub("reconstruct_done 0"), "ftlstub reconstruct_done rc 0"));
    info = regfile("ztcscha", "info");
    EXPECT_EQ(field(info, "Device Reconstruct Pending Slicemask"), "0x0") << info;
    EXPECT_EQ(field(info, "Zone0 Need Reconstruct"), "0") << info;
    size_t mark = dmesg().size();
    std::vector<std::string> again = ftlstub("reconstruct_done 0");
    EXPECT_TRUE(any_line_has(again, "ftlstub reconstruct_done rc -22"));
    EXPECT_TRUE(any_line_has(log_since(mark),
                             "Reconstruct done notification received on zone 0 which does not have pending reconstruct."));

    std::vector<int> before = stats_seqs();
    mark = dmesg().size();
    ASSERT_NO_FATAL_FAILURE(reload());
    EXPECT_EQ(stats_seqs(), (std::vector<int>{before[0] + 1, before[1] + 1}));
    std::vector<std::string> log = log_since(mark);
    EXPECT_EQ(count_lines_with(log, "ftlstub init gw 0 pidx 0 changed 0"), 1u);
    EXPECT_EQ(count_lines_with(log, "ftlstub init gw"), 1u);
    EXPECT_FALSE(any_line_has(log, "Magic ID mismatch"));
    info = regfile("ztcscha", "info");
    EXPECT_EQ(field(info, "Device Format Check Pass"), "1");
    /* The record kept the ids of the slices it was saved on. */
    EXPECT_EQ(field(info, "Device Reconstruct Pending Slicemask"), "0x0") << info;
    EXPECT_EQ(field(info, "Zone0 Need Reconstruct"), "0") << info;

    std::vector<unsigned char> diags = node("/dev/ztcmgmta-diags", 4096);
    static const unsigned char head[] = {0x70, 0x17, 0, 0, 0, 0, 0, 0, 0xbc, 0x42, 0x03, 0, 0, 0, 0, 0, 0x06};
    ASSERT_GE(diags.size(), sizeof(head));
    EXPECT_TRUE(std::equal(head, head + sizeof(head), diags.begin()));
    std::string text(diags.begin(), diags.end());
    EXPECT_NE(text.find("SADA6v"), std::string::npos);
}

/* Module 1 as both a 64- and a 32-bit caller sends it: the version answer,
 * the configuration and statistics reads, and the record's checks. */
TEST_F(SchedHost, ManagementRequestsReadTheCardAndRefuseBadRecords)
{
    ASSERT_NO_FATAL_FAILURE(start_card());
    /* The zones' physical layout is reported once the configuration is saved. */
    sch_answer fresh = sch(sch_rec(ZTCSCH_OP_GET_STATS));
    ASSERT_EQ(fresh.rc, 0);
    EXPECT_EQ(fresh.r()->u.diags.num_zones, 0u);
    ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);

    for (const char *probe : {"pxmprobe", "pxmprobe32"}) {
        SCOPED_TRACE(probe);
        sch_rec v(ZTCSCH_OP_VERSION, "zz");
        v->version = 0;
        sch_answer a = sch(v, ZTCSCH_MGMT_LEN, probe);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(std::vector<unsigned char>(a.rec.begin(), a.rec.begin() + 4),
                  (std::vector<unsigned char>{0x79, 0, 0, 0}));
        EXPECT_EQ(memcmp(a.rec.data() + 4, v.b.data() + 4, ZTCSCH_MGMT_LEN - 4), 0) << "beyond the version";

        a = sch(sch_rec(ZTCSCH_OP_GET_CONFIG), ZTCSCH_MGMT_LEN, probe);
        ASSERT_EQ(a.rc, 0);
        EXPECT_EQ(a.r()->u.config_opts.num_zones, 1u);
        EXPECT_EQ(a.r()->u.config_opts.zones[0].bi, 8);
        EXPECT_EQ(a.r()->u.config_opts.zones[0].num_slices, 12);
        EXPECT_EQ(a.r()->u.config_opts.zones[0].rps, 512);

        a = sch(sch_rec(ZTCSCH_OP_GET_STATS), ZTCSCH_MGMT_LEN, probe);
        ASSERT_EQ(a.rc, 0);
        EXPECT_EQ(u32_at(a.rec, 98817), 100u) << "fixed_pt_scale";
        EXPECT_EQ(u32_at(a.rec, 99149), 1u) << "num_zones";
        EXPECT_EQ(a.r()->u.diags.zone_phy_info[0].slicemask, 0xfffu);
        EXPECT_EQ(a.r()->u.diags.freeze, 0u);
    }

    for (size_t len : {ZTCSCH_MGMT_LEN - 1, ZTCSCH_MGMT_LEN + 1}) {
        size_t mark = dmesg().size();
        EXPECT_EQ(sch(sch_rec(ZTCSCH_OP_GET_CONFIG), len).rc, -EINVAL) << len;
        EXPECT_TRUE(any_line_has(log_since(mark), "Length mismatch in ztcsch configuration, expected: 99441, found: " +
                                                      std::to_string(len) + "."));
    }

    static const struct {
        const char *gwname;
        uint32_t op, version;
        long rc;
        const char *line;   /* null: refused without a line */
    } refused[] = {
        {"y", ZTCSCH_OP_GET_CONFIG, ZTCSCH_MGMT_VERSION, -EINVAL, nullptr},
        {"A", ZTCSCH_OP_GET_CONFIG, ZTCSCH_MGMT_VERSION, -EINVAL, nullptr},
        {"aa", ZTCSCH_OP_GET_CONFIG, ZTCSCH_MGMT_VERSION, -EINVAL, nullptr},
        {"", ZTCSCH_OP_GET_CONFIG, ZTCSCH_MGMT_VERSION, -EINVAL, nullptr},
        /* Cards without a port device, before the version is looked at. */
        {"x", ZTCSCH_OP_GET_CONFIG, ZTCSCH_MGMT_VERSION, -ENODEV, nullptr},
        {"b", ZTCSCH_OP_GET_CONFIG, 120, -ENODEV, nullptr},
        {"a", ZTCSCH_OP_GET_CONFIG, 120, -EINVAL,
         "Format version mismatch in ztcsch MGMT ioctl, expected: 121, found: 120."},
        {"a", 13, ZTCSCH_MGMT_VERSION, -EINVAL, "Invalid op 13 provided as part of MGMT request."},
        {"a", ZTCSCH_OP_ERRSIM, ZTCSCH_MGMT_VERSION, -EINVAL, nullptr},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(std::string("gwname \"") + c.gwname + "\" op " + std::to_string(c.op) + " version " +
                     std::to_string(c.version));
        sch_rec rec(c.op, c.gwname);
        rec->version = c.version;
        size_t mark = dmesg().size();
        sch_answer a = sch(rec);
        EXPECT_EQ(a.rc, c.rc);
        EXPECT_EQ(a.rec, rec.b) << "nothing copied back";
        std::vector<std::string> log = log_since(mark);
        if (c.line) {
            EXPECT_TRUE(any_line_has(log, c.line));
        } else {
            EXPECT_EQ(count_lines_with(log, "ZTC:"), 0u);
        }
    }
}

/* Power and temperature limits: checked against the monitor's, kept as
 * setting records in the stored configuration over a reload, and erased. */
TEST_F(SchedHost, SettingsAreCheckedStoredAndErased)
{
    ASSERT_NO_FATAL_FAILURE(start_card());
    ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);
    const std::string sn = serial();

    auto temps = [&]() {
        sch_answer a = sch(sch_rec(ZTCSCH_OP_GET_TEMP));
        EXPECT_EQ(a.rc, 0);
        const ndm_temperature_s &t = a.r()->u.temperature;
        return std::vector<int>{t.throttle_temperature_in_c, t.warning_temperature_in_c, t.shutdown_temperature_in_c};
    };
    auto power = [&]() {
        sch_answer a = sch(sch_rec(ZTCSCH_OP_GET_POWER));
        EXPECT_EQ(a.rc, 0);
        return std::vector<uint32_t>{a.r()->u.power.power_mode, a.r()->u.power.power_threshold_in_milli_watts};
    };
    auto set_temp = [&](int throttle, int warning, int shutdown) {
        sch_rec rec(ZTCSCH_OP_SET_TEMP);
        rec->u.temperature.throttle_temperature_in_c = throttle;
        rec->u.temperature.warning_temperature_in_c = warning;
        rec->u.temperature.shutdown_temperature_in_c = shutdown;
        return sch(rec).rc;
    };
    /* The setting record of field id in the vformat node's setting store, or
     * an empty vector. */
    auto setting = [&](uint16_t id, size_t *where = nullptr) {
        std::vector<unsigned char> vf = node("/dev/ztcmgmta-vformat", 1742 + 64 * 48);
        for (size_t at = 1742; at + 64 <= vf.size(); at += 64) {
            static const unsigned char magic[] = {0xcb, 0xed, 0x96, 0x78};
            if (std::equal(magic, magic + 4, vf.begin() + (long)at) && vf[at + 4] == id && vf[at + 5] == 0) {
                if (where)
                    *where = at;
                return std::vector<unsigned char>(vf.begin() + (long)at, vf.begin() + (long)at + 64);
            }
        }
        return std::vector<unsigned char>{};
    };

    const std::vector<int> start_temps = temps();
    const std::vector<uint32_t> start_power = power();
    EXPECT_EQ(start_temps, (std::vector<int>{78, 83, 85}));
    EXPECT_TRUE(setting(2).empty());

    EXPECT_EQ(set_temp(80, -1, -1), 0);
    EXPECT_EQ(temps(), (std::vector<int>{80, 83, 85}));
    std::vector<unsigned char> rec = setting(2);
    ASSERT_EQ(rec.size(), 64u);
    EXPECT_EQ(rec[6], 2) << "type";
    EXPECT_EQ(u32_at(rec, 20), 80u);
    EXPECT_TRUE(setting(3).empty()) << "only the value given is stored";

    size_t mark = dmesg().size();
    EXPECT_EQ(set_temp(86, -1, -1), -EINVAL);
    EXPECT_TRUE(any_line_has(log_since(mark), "SN " + sn +
                                                  ": INFO. Drive 'a' Received (mgmt_op = 8) with invalid temperature "
                                                  "parameters (detail: Received (throttle = 86, warning = -1, shutdown "
                                                  "= -1)  DM (throttle = 80, warning = 83, shutdown = 85)). "));

    static const struct {
        uint32_t mode, limit;
        long rc;
        const char *line;
    } powers[] = {
        {0, 20000, -EINVAL, "with invalid Power parameters"},
        {1, 30000, -EINVAL, "Power limit for drive should be in the range 12000 mW - 26000 mW for compliant mode."},
        {1, 20000, 0, "Power limit added/modified(detail: P(mode) = 1, P(limit) = 20000.) "},
    };
    for (const auto &c : powers) {
        sch_rec req(ZTCSCH_OP_SET_POWER);
        req->u.power.power_mode = c.mode;
        req->u.power.power_threshold_in_milli_watts = c.limit;
        mark = dmesg().size();
        EXPECT_EQ(sch(req).rc, c.rc) << c.mode << " " << c.limit;
        EXPECT_TRUE(any_line_has(log_since(mark), c.line)) << c.mode << " " << c.limit;
    }
    EXPECT_EQ(power(), (std::vector<uint32_t>{1, 20000}));
    /* The mode is stored before the limit. */
    size_t mode_at = 0, limit_at = 0;
    EXPECT_EQ(u32_at(setting(1, &mode_at), 20), 1u);
    EXPECT_EQ(u32_at(setting(0, &limit_at), 20), 20000u);
    EXPECT_LT(mode_at, limit_at);

    ASSERT_NO_FATAL_FAILURE(reload());
    EXPECT_EQ(temps(), (std::vector<int>{80, 83, 85}));
    EXPECT_EQ(power(), (std::vector<uint32_t>{1, 20000}));
    EXPECT_EQ(setting(2), rec);

    EXPECT_EQ(sch(sch_rec(ZTCSCH_OP_ERASE_DPT)).rc, 0);
    EXPECT_TRUE(setting(2).empty());
    ASSERT_NO_FATAL_FAILURE(reload());
    EXPECT_EQ(temps(), start_temps);
    EXPECT_EQ(power(), start_power);
}

/* A card at its shutdown temperature: every sample asks the FTL to take it
 * offline, but the shutdown is counted and logged once. */
TEST_F(SchedHost, HotCardGoesOfflineOnce)
{
    ASSERT_NO_FATAL_FAILURE(start_card({}, {}, {"--speed", "20"}));
    const std::string sn = serial();
    size_t mark = dmesg().size();
    ASSERT_EQ(vm({"fault", "0", "temp", "358"}).status, 0);
    EXPECT_TRUE(wait_lines("ftlstub offline gw 0 pos 0", 4, mark));
    std::vector<std::string> log = log_since(mark);
    EXPECT_EQ(count_lines_with(log, "SN " + sn + ": CRITICAL. Drive 'a' put to offline state due to Thermal throttling "
                                              "(temp = 85C)."),
              1u);
    sch_answer a = sch(sch_rec(ZTCSCH_OP_GET_STATS));
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.r()->u.diags.num_temp_shutdowns, 1u);
}

/* A configuration request checks the zones first and leaves a refused card
 * as it was; a busy FTL keeps the card running through both a configuration
 * and a module-6 stop; the stored configuration brings it back. */
TEST_F(SchedHost, ConfigurationReplacesTheZonesUnlessRefusedOrBusy)
{
    ASSERT_NO_FATAL_FAILURE(start_card());
    ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);
    const std::string sn = serial();
    auto config = [&](uint32_t zones, int bi, int slices) {
        sch_rec rec(ZTCSCH_OP_CONFIG);
        rec->u.config_opts.num_zones = zones;
        for (uint32_t i = 0; i < ZTCSCH_MAX_CFG_ZONES; i++)
            rec->u.config_opts.zones[i] = {bi, slices, 512};
        rec->u.config_opts.init_config = -1;
        return sch(rec).rc;
    };

    static const struct {
        uint32_t zones;
        int bi, slices;
        const char *line;
    } refused[] = {
        {9, 4, 0, "ztcsch configure request failed for drive 'a'. Invalid num_zones 9"},
        {1, 6, 0, "ztcsch configure request failed for drive 'a'. BI 6 for zone 0 not a power of 2"},
        {1, 4, 3, "ztcsch configure request failed for drive 'a'. Number of slices(3) in zone 0 is not a multiple of 2"},
        {4, 4, 0, "ztcsch configuration with 4 zones failed because slices_per_zone is not a multiple of 2 for drive "
                  "'a', slices_per_zone=3."},
    };
    for (const auto &c : refused) {
        size_t mark = dmesg().size();
        EXPECT_EQ(config(c.zones, c.bi, c.slices), -EINVAL) << c.line;
        std::vector<std::string> log = log_since(mark);
        EXPECT_TRUE(any_line_has(log, c.line));
        EXPECT_FALSE(any_line_has(log, "ftlstub")) << c.line;
    }
    EXPECT_EQ(field(regfile("ztcscha", "info"), "Num Zones"), "1");

    size_t mark = dmesg().size();
    ASSERT_EQ(config(2, 4, 0), 0);
    EXPECT_TRUE(lines_in_order(log_since(mark), {"ftlstub status gw 0 pos 0", "ftlstub cleanup gw 0 pos 0"}));
    std::string info = regfile("ztcscha", "info");
    EXPECT_EQ(field(info, "Num Zones"), "2") << info;
    EXPECT_EQ(field(info, "Zone0 Slicemask"), "0x3f") << info;
    EXPECT_EQ(field(info, "Zone1 Slicemask"), "0xfc0") << info;
    mark = dmesg().size();
    ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);
    std::vector<std::string> log = log_since(mark);
    EXPECT_TRUE(lines_in_order(log, {"ftlstub init gw 0 pidx 0 changed 1", "ftlstub init gw 0 pidx 1 changed 1"}));
    EXPECT_EQ(count_lines_with(log, "ftlstub init gw"), 2u);

    ASSERT_TRUE(any_line_has(ftlstub("ret status -16"), "ftlstub ret rc 0"));
    mark = dmesg().size();
    EXPECT_EQ(config(1, 8, 0), -EBUSY);
    EXPECT_TRUE(any_line_has(log_since(mark), "SN " + sn + ": CRITICAL. Couldn't stop device ztca. Device is busy. "
                                                           "If a VM is running or hostcache is configured on the "
                                                           "device, please stop it first."));
    mark = dmesg().size();
    EXPECT_EQ(ztcinit(ZTCINIT_OP_STOP_ONE, "a"), -EBUSY);
    log = log_since(mark);
    EXPECT_TRUE(any_line_has(log, "CRITICAL. ztcinit ioctl: stop of drive 'a' failed. rc=-16"));
    EXPECT_FALSE(any_line_has(log, "ftlstub cleanup"));
    EXPECT_TRUE(has_control("ztcscha"));
    EXPECT_EQ(field(regfile("ztcscha", "info"), "Num Zones"), "2") << "the card still answers";
    EXPECT_EQ(chip_reg(0x1000), 1) << "AlertIntEnable";
    EXPECT_EQ(alert_enable(0), "0x1");
    EXPECT_EQ(alert_enable(1), "0x0") << "only controller 0 reports power alerts";

    ASSERT_TRUE(any_line_has(ftlstub("ret status 0"), "ftlstub ret rc 0"));
    mark = dmesg().size();
    EXPECT_EQ(ztcinit(ZTCINIT_OP_STOP_ONE, "a"), 0);
    EXPECT_TRUE(lines_in_order(log_since(mark), {"ftlstub status gw 0 pos 0", "ftlstub status gw 0 pos 1",
                                                 "ftlstub cleanup gw 0 pos 0", "ftlstub cleanup gw 0 pos 1"}));
    EXPECT_FALSE(has_control("ztcscha"));
    EXPECT_EQ(alert_enable(0), "0x0") << "a stopped drive leaves no alert to take";

    mark = dmesg().size();
    EXPECT_EQ(ztcinit(ZTCINIT_OP_START_ONE, "a"), 0);
    log = log_since(mark);
    /* The two zone inits run in parallel; init complete names the last zone. */
    EXPECT_EQ(count_lines_with(log, "ftlstub init gw 0 pidx 0 changed 0"), 1u);
    EXPECT_EQ(count_lines_with(log, "ftlstub init gw 0 pidx 1 changed 0"), 1u);
    EXPECT_EQ(count_lines_with(log, "ftlstub init gw"), 2u);
    EXPECT_EQ(count_lines_with(log, "ftlstub init_comp gw 0 pos 1"), 1u);
    EXPECT_EQ(count_lines_with(log, "ftlstub init_comp"), 1u);
    EXPECT_EQ(field(regfile("ztcscha", "info"), "Num Zones"), "2");
    EXPECT_EQ(chip_reg(0x1000), 1) << "AlertIntEnable";
    EXPECT_EQ(alert_enable(0), "0x1");

    /* The scheduler's shutdown at unload turns it off too. */
    vm_result r = vm({"unload", "ztcv2_ftlstub"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(alert_enable(0), "0x0");
    ASSERT_NO_FATAL_FAILURE(load_stub());
    EXPECT_EQ(alert_enable(0), "0x1");
}

/* "sch_stats" of a two-controller card loaded with dma_mode=0: each
 * controller's 14 bytes-done lines and its failed high-priority line come
 * before the event bits, every label padded to 39, and direct DMA shows
 * off. */
TEST_F(SchedHost, SchStatsListsBothControllersThenDirectDmaDisabled)
{
    ASSERT_NO_FATAL_FAILURE(start_card({}, {"dma_mode=0"}));
    const std::vector<std::string> lines = split_lines(regfile("ztcscha", "sch_stats"));
    auto rdq = std::find_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.rfind("RDQEvent Bit", 0) == 0; });
    ASSERT_NE(rdq, lines.end()) << regfile("ztcscha", "sch_stats");
    const std::vector<std::string> ctrl(lines.begin(), rdq);
    ASSERT_EQ(ctrl.size(), 30u);
    for (size_t i = 0; i < ctrl.size(); i++) {
        SCOPED_TRACE(ctrl[i]);
        const std::string c = "ctrlr" + std::to_string(i / 15) + " ";
        EXPECT_EQ(ctrl[i].compare(0, c.size(), c), 0);
        if (i % 15 == 14)
            EXPECT_EQ(ctrl[i].compare(0, c.size() + 24, c + "FAILED_HIGH_PRIORITY_REQ"), 0);
        else
            EXPECT_NE(ctrl[i].find(" bytes done "), std::string::npos);
        ASSERT_GT(ctrl[i].size(), 42u);
        EXPECT_EQ(ctrl[i].substr(39, 3), " : ");
    }
    const std::string off = std::string("Direct DMA") + std::string(29, ' ') + " : disabled";
    EXPECT_EQ(std::count(rdq, lines.end(), off), 1) << regfile("ztcscha", "sch_stats");
}

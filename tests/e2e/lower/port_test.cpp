/* The port submodule end to end: a two-controller card detected and served
 * by ztcv2's "pm" stack, its controller's queue state across a driver
 * reload and a host reboot, the shutdown at unload, and a DECC change
 * against a stop of the card. */
#include "e2e/fixture/vmhost_fixture.h"
#include "ztcinit_mgmt.h"

#include <unistd.h>

#include <fstream>
#include <regex>

class PortHost : public ProbeTest {
protected:
    void start_card()
    {
        vm_result r = vm({"start", "--card", card("C")});
        ASSERT_EQ(r.status, 0) << r.err;
        r = vm({"load", "ztccommon"});
        ASSERT_EQ(r.status, 0) << r.err;
        load_port();
    }
    void load_port()
    {
        vm_result r = vm({"load", "ztcv2", "mod_list=pm"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    /* "info" of the card's first controller, without pxmprobe's three lines. */
    std::string ctrl_info()
    {
        std::string out;
        if (run("pxmprobe", {"read", "ztcporta0", "info"}, &out) != 0)
            return "<failed: " + out + ">";
        size_t p = 0;
        for (int i = 0; i < 3 && p != std::string::npos; i++)
            p = out.find('\n', p) + 1;
        return out.substr(p);
    }
    void expect_queue_counts(const std::string &req, const std::string &resp)
    {
        std::string info = ctrl_info();
        EXPECT_EQ(label_value(info, "Req Queue Insertion Reg"), req) << info;
        EXPECT_EQ(label_value(info, "Req Queue Removal Reg"), req) << info;
        EXPECT_EQ(label_value(info, "Resp Queue Insertion Reg"), resp) << info;
        EXPECT_EQ(label_value(info, "Resp Queue Removal Reg"), resp) << info;
        EXPECT_EQ(label_value(info, "Err Queue Insertion Reg"), "0") << info;
        EXPECT_EQ(label_value(info, "DPP Enabled"), "1") << info;
        EXPECT_EQ(label_value(info, "Freeze"), "0") << info;
    }
    /* The serial mkcard wrote into the card's folder. */
    std::string card_serial()
    {
        std::string conf = read_file(card("C") + "/card.conf");
        size_t p = conf.find("\nserial = ");
        if (p == std::string::npos)
            return "";
        p += 10;
        return conf.substr(p, conf.find('\n', p) - p);
    }
};

TEST_F(PortHost, CardIsDetectedServedAndShutDown)
{
    ASSERT_NO_FATAL_FAILURE(mkcard("C", {"--device", "0x43", "--controllers", "2"}));
    const std::string serial = card_serial();
    ASSERT_FALSE(serial.empty());
    ASSERT_NO_FATAL_FAILURE(start_card());

    std::vector<std::string> log = dmesg();
    EXPECT_TRUE(lines_in_order(log, {"SN " + serial + ": INFO. Detected drive ztca, firmware revision ",
                                     "Drive 'a' detected successfully. IRQ "}));
    static const std::regex irq("INFO\\. [0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\\.[0-7] Drive 'a' detected "
                                "successfully\\. IRQ [0-9]+ \\(MSI\\)\\.$");
    bool found = false;
    for (const std::string &l : log)
        found = found || std::regex_search(l, irq);
    EXPECT_TRUE(found);
    expect_queue_counts("2016", "168");

    size_t mark = dmesg().size();
    vm_result r = vm({"unload", "ztcv2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(any_line_has(lines_since(dmesg(), mark), "SN " + serial + ": INFO. Device ztca has been shutdown."));

    /* The card keeps its rings' registers over a reload... */
    ASSERT_NO_FATAL_FAILURE(load_port());
    expect_queue_counts("4032", "336");

    /* ...and a reboot starts them again. */
    r = vm({"reboot"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NO_FATAL_FAILURE(start_card());
    expect_queue_counts("2016", "168");
}

/* Module 0 as the library speaks it, from 64- and 32-bit programs. */
TEST_F(PortHost, ModuleZeroRequests)
{
    /* The version answers before any card is asked for. */
    ASSERT_EQ(vm({"start"}).status, 0);
    ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(load_port());
    for (const char *probe : {"portprobe", "portprobe32"}) {
        std::vector<std::string> l;
        EXPECT_EQ(run(probe, {"version"}, &l), 0) << probe;
        EXPECT_EQ(l, (std::vector<std::string>{"0", "version = 116"})) << probe;
        EXPECT_NE(run(probe, {"moni", "a"}, &l), 0) << probe;
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(l[0], "-19") << probe;
    }
    ASSERT_EQ(vm({"stop"}).status, 0);

    ASSERT_NO_FATAL_FAILURE(mkcard("C", {"--device", "0x43", "--controllers", "2"}));
    const std::string serial = card_serial();
    ASSERT_NO_FATAL_FAILURE(start_card());
    for (const char *probe : {"portprobe", "portprobe32"}) {
        std::string out;
        EXPECT_EQ(run(probe, {"moni", "a"}, &out), 0) << probe << out;
        EXPECT_EQ(label_value(out, "serial_num"), serial) << probe;
        EXPECT_EQ(label_value(out, "pci_id.device"), "0x43") << probe;
        EXPECT_EQ(label_value(out, "no_of_platters"), "2") << probe;
    }
    std::vector<std::string> l;
    EXPECT_NE(run("portprobe", {"moni", "a", "--len", "1778"}, &l), 0);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], "-22");
    EXPECT_TRUE(any_line_has(dmesg(), "Length mismatch in ztcport mgmt request, expected 1779, found 1778"));
}

/* A DECC change from the library while NOR erases slowly, and a module-6
 * stop of the same card sent while the change writes NOR: both requests
 * return, the bus's "info" answers, and the host stops. */
TEST_F(PortHost, DeccChangeAndAModuleSixStopBothReturn)
{
    ASSERT_NO_FATAL_FAILURE(mkcard("C", {"--device", "0x40"}));
    ASSERT_NO_FATAL_FAILURE(start_card());
    ASSERT_EQ(vm({"fault", "0", "nor-trace", "on"}).status, 0);
    ASSERT_EQ(vm({"fault", "0", "nor-busy", "erase", "2000"}).status, 0);
    auto erases = [&] {
        std::string list = vm({"fault", "0", "list"}).out;
        static const std::regex n("nor-trace[^\n]*erase=([0-9]+)");
        std::smatch m;
        return std::regex_search(list, m, n) ? std::stoi(m[1]) : -1;
    };
    int before = erases();
    ASSERT_GE(before, 0);

    /* A new card has DECC on: this turns it off. */
    probe_proc conf = spawn("portprobe", {"config", "a", "--decc", "3"});
    track(conf);
    /* The change holds its locks once NOR erases for it. */
    for (int i = 0; i < 2000 && erases() == before; i++)
        usleep(5000);
    ASSERT_GT(erases(), before);

    ztcinit_mgmt_options_t rec = {};
    rec.version = ZTCINIT_MGMT_VERSION;
    rec.op = ZTCINIT_OP_STOP_ONE;
    rec.u.stop_one.gwname[0] = 'a';
    std::string path = tmp_ + "/stop";
    std::ofstream(path, std::ios::binary).write((const char *)&rec, sizeof(rec));
    probe_proc stop = spawn("pxmprobe", {"modreq", "6", "@" + path});
    track(stop);

    std::vector<std::string> conf_out, stop_out;
    EXPECT_EQ(wait(conf, &conf_out), 0);
    ASSERT_FALSE(conf_out.empty());
    EXPECT_EQ(conf_out[0], "0");
    EXPECT_EQ(wait(stop, &stop_out), 0);
    ASSERT_FALSE(stop_out.empty());
    EXPECT_EQ(stop_out[0], "0");

    std::string info;
    EXPECT_EQ(run("pxmprobe", {"read", "bus", "info"}, &info), 0);
    EXPECT_NE(info.find(", init-state 0x1\n"), std::string::npos) << info;
    EXPECT_EQ(vm({"stop"}).status, 0);
}

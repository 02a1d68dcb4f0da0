/* Cards on the bus of a real host: the driver's bring-up and "info", the
 * module-6 requests from 64- and 32-bit callers, a generation module's
 * callbacks and interrupt, plug and unplug, and a power cut. */
#include "e2e/fixture/vmhost_fixture.h"

#include "ztc_pci_ids.h"
#include "ztcinit_mgmt.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

const char info_ab[] = "a 0000:03:00.0 Gen 2 x8, init-state 0x1\nb 0000:04:00.0 Gen 2 x8, init-state 0x1\n";

std::vector<unsigned char> from_hex(const std::string &h)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((unsigned char)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

struct mgmt_answer {
    long rc = 0;
    ztcinit_mgmt_options_t rec{};
};

} // namespace

class BusHost : public ProbeTest {
protected:
    /* Replaces one key of a folder's card.conf. */
    void set_conf(const std::string &name, const std::string &key, const std::string &value)
    {
        std::string path = card(name) + "/card.conf";
        std::istringstream in(read_file(path));
        std::string out;
        bool found = false;
        for (std::string l; std::getline(in, l);) {
            if (l.rfind(key + " =", 0) == 0) {
                l = key + " = " + value;
                found = true;
            }
            out += l + "\n";
        }
        ASSERT_TRUE(found) << key;
        std::ofstream(path) << out;
    }

    /* Cards A and B (0x43, two controllers) with ztccommon's default stack. */
    void start_ab()
    {
        ASSERT_NO_FATAL_FAILURE(mkcard("A"));
        ASSERT_NO_FATAL_FAILURE(mkcard("B", {"--device", "0x43", "--controllers", "2"}));
        vm_result r = vm({"start", "--card", card("A"), "--card", card("B")});
        ASSERT_EQ(r.status, 0) << r.err;
        r = vm({"load", "ztccommon"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void load_testgw(const std::vector<std::string> &params = {})
    {
        std::vector<std::string> args{"load", "ztctestgw"};
        args.insert(args.end(), params.begin(), params.end());
        vm_result r = vm(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    /* Until a kernel log line since `from` holds text (5 s at most). */
    ::testing::AssertionResult wait_log(const std::string &text, size_t from = 0)
    {
        for (int i = 0; i < 500; i++) {
            if (any_line_has(lines_since(dmesg(), from), text))
                return ::testing::AssertionSuccess();
            usleep(10000);
        }
        return ::testing::AssertionFailure() << "no log line with \"" << text << "\"";
    }

    size_t count_log(const std::string &text, size_t from = 0)
    {
        size_t n = 0;
        for (const std::string &l : lines_since(dmesg(), from))
            n += l.find(text) != std::string::npos;
        return n;
    }

    /* The number after `head` in a line that ends " (MSI).", or -1. */
    int irq_of(const std::string &head)
    {
        for (const std::string &l : dmesg()) {
            size_t p = l.find(head);
            if (p != std::string::npos && l.ends_with(" (MSI)."))
                return std::stoi(l.substr(p + head.size()));
        }
        return -1;
    }

    std::string info()
    {
        std::string out;
        EXPECT_EQ(run("pxmprobe", {"read", "bus", "info"}, &out), 0);
        /* Size, "len", "iterator", then the text. */
        for (int i = 0; i < 3 && out.find('\n') != std::string::npos; i++)
            out.erase(0, out.find('\n') + 1);
        return out;
    }

    /* A module-6 request of `len` bytes of rec through one probe. */
    mgmt_answer modreq(const std::string &probe, const ztcinit_mgmt_options_t &rec,
                       size_t len = sizeof(ztcinit_mgmt_options_t), const char *version = nullptr)
    {
        static int n;
        std::string path = tmp_ + "/req" + std::to_string(n++);
        std::vector<char> bytes(len, 0);
        memcpy(bytes.data(), &rec, std::min(len, sizeof(rec)));
        std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)len);
        std::vector<std::string> args{"modreq", "6", "@" + path};
        if (version)
            args.insert(args.end(), {"--version", version});
        std::vector<std::string> lines;
        run(probe, args, &lines);
        mgmt_answer a;
        EXPECT_EQ(lines.size(), 2u);
        if (lines.size() < 2)
            return a;
        a.rc = std::stol(lines[0]);
        std::vector<unsigned char> b = from_hex(lines[1]);
        EXPECT_EQ(b.size(), len);
        memcpy(&a.rec, b.data(), std::min(b.size(), sizeof(a.rec)));
        return a;
    }

    /* Through both probes, which must answer the same bytes. */
    mgmt_answer modreq2(const ztcinit_mgmt_options_t &rec)
    {
        mgmt_answer a = modreq("pxmprobe", rec), b = modreq("pxmprobe32", rec);
        EXPECT_EQ(a.rc, b.rc);
        EXPECT_EQ(memcmp(&a.rec, &b.rec, sizeof(a.rec)), 0) << "the 32-bit answer differs";
        return a;
    }

    static ztcinit_mgmt_options_t req(uint32_t op, uint32_t version = ZTCINIT_MGMT_VERSION)
    {
        ztcinit_mgmt_options_t r;
        memset(&r, 0, sizeof(r));
        r.version = version;
        r.op = op;
        return r;
    }

    static ztcinit_mgmt_options_t by_name(uint32_t op, const char *name)
    {
        ztcinit_mgmt_options_t r = req(op);
        strncpy(r.u.start_one.gwname, name, ZTCINIT_GWNAME_LEN);
        return r;
    }

    mgmt_answer start_stop(uint32_t op, const char *name) { return modreq("pxmprobe", by_name(op, name)); }
};

TEST_F(BusHost, LoadBringsCardsUp)
{
    ASSERT_NO_FATAL_FAILURE(start_ab());
    EXPECT_TRUE(any_line_has(dmesg(), "INFO. Loading ztcinit driver version 1.0.0 (Build 1)"));
    EXPECT_EQ(cat("ztccommon"), "Type: Module\ndic\n-------\nztcdebug\nztcinit\ncio\n");
    EXPECT_EQ(info(), info_ab);
}

TEST_F(BusHost, NoCardNoDrives)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
    EXPECT_TRUE(any_line_has(dmesg(), "INFO. No drives detected."));
    EXPECT_EQ(info(), "");
}

TEST_F(BusHost, Module6)
{
    ASSERT_NO_FATAL_FAILURE(start_ab());

    mgmt_answer a = modreq2(req(ZTCINIT_OP_LIST));
    ASSERT_EQ(a.rc, 0);
    const ztcinit_device_list_t &l = a.rec.u.devlist;
    EXPECT_EQ(l.num_entries, 2);
    const nemi_pci_info_s &d = l.devices[0];
    EXPECT_EQ(d.pci_addr.domain, 0);
    EXPECT_EQ(d.pci_addr.bus, 3);
    EXPECT_EQ(d.pci_addr.slot, 0);
    EXPECT_EQ(d.pci_addr.func, 0);
    EXPECT_EQ(d.pci_id.vendor, ZTC_PCI_VENDOR_ID);
    EXPECT_EQ(d.pci_id.device, 0x40);
    EXPECT_EQ(d.revision, 1);
    EXPECT_EQ(d.pcie_status.link_width, 8);
    EXPECT_EQ(d.pcie_status.link_speed, 2);
    EXPECT_EQ(d.pcie_status.ce + d.pcie_status.nfe + d.pcie_status.fe + d.pcie_status.unsup, 0);
    EXPECT_EQ(d.error_number, 0);
    EXPECT_EQ(d.id, 0u);
    EXPECT_EQ(l.devices[1].pci_addr.bus, 4);

    ASSERT_EQ(vm({"fault", "0", "pcie-error", "ce"}).status, 0);
    a = modreq2(req(ZTCINIT_OP_LIST));
    EXPECT_EQ(a.rec.u.devlist.devices[0].pcie_status.ce, 1);
    EXPECT_EQ(a.rec.u.devlist.devices[0].pcie_status.nfe, 0);

    struct devinfo_case {
        uint8_t bus;
        long rc;
    };
    for (const devinfo_case &c : {devinfo_case{4, 0}, devinfo_case{9, -ENODEV}}) {
        SCOPED_TRACE("op 41 for bus " + std::to_string(c.bus));
        ztcinit_mgmt_options_t r = req(ZTCINIT_OP_DEVINFO);
        r.u.devinfo.wanted.bus = c.bus;
        a = modreq2(r);
        EXPECT_EQ(a.rc, c.rc);
        if (!c.rc) {
            EXPECT_EQ(a.rec.u.devinfo.output.id, 1u);
            EXPECT_EQ(a.rec.u.devinfo.output.pci_addr.bus, 4);
        }
    }

    a = modreq2(req(ZTCINIT_OP_VERSION, 1));
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.rec.version, 2u);
    EXPECT_EQ(modreq2(req(ZTCINIT_OP_LIST, 1)).rc, -EINVAL);
}

TEST_F(BusHost, Module6Refusals)
{
    ASSERT_NO_FATAL_FAILURE(start_ab());
    struct refusal {
        ztcinit_mgmt_options_t rec;
        size_t len;
        const char *log;        /* null: none checked */
    };
    const refusal cases[] = {
        {req(ZTCINIT_OP_LIST), 875, "Ztcinit ioctl: Invalid buffer length. Required: 876, Allocated: 875"},
        {req(99), sizeof(ztcinit_mgmt_options_t), "Ztcinit ioctl: No such ioctl (op 99)"},
        {by_name(ZTCINIT_OP_START_ONE, "B"), sizeof(ztcinit_mgmt_options_t), nullptr},
        {by_name(ZTCINIT_OP_START_ONE, "abc"), sizeof(ztcinit_mgmt_options_t), nullptr},
        {by_name(ZTCINIT_OP_STOP_ONE, "y"), sizeof(ztcinit_mgmt_options_t), nullptr},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE("op " + std::to_string(c.rec.op) + " len " + std::to_string(c.len) + " name \"" +
                     std::string(c.rec.u.start_one.gwname, strnlen(c.rec.u.start_one.gwname, 9)) + "\"");
        for (const char *probe : {"pxmprobe", "pxmprobe32"}) {
            size_t before = dmesg().size();
            EXPECT_EQ(modreq(probe, c.rec, c.len).rc, -EINVAL) << probe;
            if (c.log) {
                EXPECT_TRUE(any_line_has(lines_since(dmesg(), before), c.log)) << probe;
            }
        }
    }
    EXPECT_EQ(info(), info_ab);
}

TEST_F(BusHost, GenerationModuleOwnsTheCard)
{
    ASSERT_NO_FATAL_FAILURE(start_ab());
    ASSERT_NO_FATAL_FAILURE(load_testgw());
    ASSERT_TRUE(wait_log("INFO. 0000:03:00.0 Drive 'a' detected successfully. IRQ "));
    int irq = irq_of("INFO. 0000:03:00.0 Drive 'a' detected successfully. IRQ ");
    EXPECT_GT(irq, 0);
    EXPECT_EQ(info(), "a 0000:03:00.0 Gen 2 x8, init-state 0x7\nb 0000:04:00.0 Gen 2 x8, init-state 0x1\n");

    size_t from = dmesg().size();
    ASSERT_EQ(vm({"fault", "0", "raise-irq"}).status, 0);
    ASSERT_TRUE(wait_log("ztctestgw: isr irq", from));
    EXPECT_EQ(count_log("ztctestgw: isr irq", from), 1u);
    EXPECT_EQ(count_log("priv of gw 0", from), 1u);

    ASSERT_EQ(vm({"fault", "0", "drop-irq", "1"}).status, 0);
    ASSERT_EQ(vm({"fault", "0", "raise-irq"}).status, 0);
    /* A second raise that does arrive bounds the wait for the dropped one. */
    ASSERT_EQ(vm({"fault", "0", "raise-irq"}).status, 0);
    for (int i = 0; i < 500 && count_log("ztctestgw: isr irq", from) < 2; i++)
        usleep(10000);
    EXPECT_EQ(count_log("ztctestgw: isr irq", from), 2u);

    from = dmesg().size();
    EXPECT_EQ(start_stop(ZTCINIT_OP_STOP_ONE, "a").rc, 0);
    std::vector<std::string> added = lines_since(dmesg(), from);
    EXPECT_TRUE(any_line_has(added, "ztctestgw: cleanup 0"));
    EXPECT_TRUE(any_line_has(added, "INFO. Freeing up real->irq " + std::to_string(irq)));
    EXPECT_EQ(info(), info_ab);
    from = dmesg().size();
    EXPECT_EQ(start_stop(ZTCINIT_OP_STOP_ONE, "a").rc, 0);
    EXPECT_FALSE(any_line_has(lines_since(dmesg(), from), "ztctestgw: cleanup"));

    EXPECT_EQ(start_stop(ZTCINIT_OP_START_ONE, "a").rc, 0);
    EXPECT_EQ(info(), "a 0000:03:00.0 Gen 2 x8, init-state 0x7\nb 0000:04:00.0 Gen 2 x8, init-state 0x1\n");
    EXPECT_EQ(start_stop(ZTCINIT_OP_START_ONE, "a").rc, -EEXIST);

    from = dmesg().size();
    ASSERT_EQ(vm({"unload", "ztctestgw"}).status, 0);
    EXPECT_TRUE(any_line_has(lines_since(dmesg(), from), "ztctestgw: cleanup 0"));
    EXPECT_EQ(info(), info_ab);
}

TEST_F(BusHost, FailingCompleteInit)
{
    ASSERT_NO_FATAL_FAILURE(start_ab());
    ASSERT_NO_FATAL_FAILURE(load_testgw({"fail_complete=1"}));
    ASSERT_TRUE(wait_log("Callback: FAILED, gw 0 "));
    EXPECT_TRUE(lines_in_order(dmesg(), {"ztctestgw: complete init 0", "ztctestgw: cleanup 0"}));
    EXPECT_EQ(info(), info_ab);
}

TEST_F(BusHost, RefusedCleanupDetachesWhenTheRecordGoes)
{
    ASSERT_NO_FATAL_FAILURE(start_ab());
    ASSERT_NO_FATAL_FAILURE(load_testgw({"refuse_cleanup=1"}));
    ASSERT_TRUE(wait_log("Drive 'a' detected successfully"));
    const std::string a7 = "a 0000:03:00.0 Gen 2 x8, init-state 0x7\nb 0000:04:00.0 Gen 2 x8, init-state 0x1\n";
    /* The refusal passes back and the card stays up. */
    EXPECT_EQ(start_stop(ZTCINIT_OP_STOP_ONE, "a").rc, -EBUSY);
    EXPECT_EQ(info(), a7);

    size_t from = dmesg().size();
    ASSERT_EQ(vm({"unload", "ztctestgw"}).status, 0);
    EXPECT_TRUE(any_line_has(lines_since(dmesg(), from), "Cleanup of drive 'a' refused (rc=-16)"));
    EXPECT_EQ(info(), info_ab);

    /* The line went with the record: the card can be taken over again. */
    from = dmesg().size();
    ASSERT_NO_FATAL_FAILURE(load_testgw());
    ASSERT_TRUE(wait_log("INFO. 0000:03:00.0 Drive 'a' detected successfully.", from));
    EXPECT_EQ(info(), a7);
    ASSERT_EQ(vm({"fault", "0", "raise-irq"}).status, 0);
    ASSERT_TRUE(wait_log("ztctestgw: isr irq", from));
    EXPECT_EQ(count_log("ztctestgw: isr irq", from), 1u);
}

TEST_F(BusHost, PlugAndUnplug)
{
    ASSERT_NO_FATAL_FAILURE(start_ab());
    ASSERT_NO_FATAL_FAILURE(load_testgw({"extra_device=0x43"}));
    ASSERT_TRUE(wait_log("Drive 'b' detected successfully"));
    ASSERT_NO_FATAL_FAILURE(mkcard("C"));
    vm_result r = vm({"plug", card("C")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2\n");
    ASSERT_TRUE(wait_log("INFO. 0000:05:00.0 Drive 'c' detected successfully. IRQ "));
    EXPECT_EQ(info(), "a 0000:03:00.0 Gen 2 x8, init-state 0x7\nb 0000:04:00.0 Gen 2 x8, init-state 0x7\n"
                      "c 0000:05:00.0 Gen 2 x8, init-state 0x7\n");

    size_t from = dmesg().size();
    ASSERT_EQ(vm({"unplug", "1"}).status, 0);
    std::vector<std::string> added = lines_since(dmesg(), from);
    EXPECT_TRUE(any_line_has(added, "ztctestgw: cleanup 1"));
    EXPECT_FALSE(any_line_has(added, "ztctestgw: cleanup 0"));
    EXPECT_FALSE(any_line_has(added, "ztctestgw: cleanup 2"));
    EXPECT_EQ(info(), "a 0000:03:00.0 Gen 2 x8, init-state 0x7\nc 0000:05:00.0 Gen 2 x8, init-state 0x7\n");
}

TEST_F(BusHost, UnusableCardsAreNotListed)
{
    ASSERT_NO_FATAL_FAILURE(mkcard("A"));
    ASSERT_NO_FATAL_FAILURE(mkcard("N"));
    ASSERT_NO_FATAL_FAILURE(mkcard("Z"));
    ASSERT_NO_FATAL_FAILURE(set_conf("N", "msi", "0"));
    ASSERT_NO_FATAL_FAILURE(set_conf("Z", "bar0_start", "0"));
    vm_result r = vm({"start", "--card", card("A"), "--card", card("N"), "--card", card("Z")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
    std::vector<std::string> log = dmesg();
    EXPECT_TRUE(any_line_has(log, "(System doesnt support MSI ?)"));
    EXPECT_TRUE(any_line_has(log, "ztcinit: enable msi failed with ret "));
    EXPECT_TRUE(any_line_has(log, "Ztcinit: Resources not assigned. Device 0000:05:00.0 bar 0."));
    EXPECT_EQ(info(), "a 0000:03:00.0 Gen 2 x8, init-state 0x1\n");
}

TEST_F(BusHost, PowercutSkipsTheUnload)
{
    ASSERT_NO_FATAL_FAILURE(mkcard("A"));
    vm_result r = vm({"start", "--card", card("A")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(load_testgw());
    ASSERT_TRUE(wait_log("Drive 'a' detected successfully"));
    r = vm({"powercut"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(host_alive());
    std::string log = read_file(run_ + "/dmesg");
    EXPECT_NE(log.find("Drive 'a' detected successfully"), std::string::npos) << "not the host's log";
    EXPECT_EQ(log.find("INFO. Unloading ztcinit driver."), std::string::npos);
    r = vm({"start", "--card", card("A")});
    EXPECT_EQ(r.status, 0) << r.err;
}

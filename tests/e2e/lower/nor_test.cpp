/* A card's NOR end to end: the factory image mkcard leaves, the NOR-only
 * stack of ztcv2 with its register files and /dev nodes driven by 64- and
 * 32-bit programs, power cuts in the middle of an update, the model's
 * status and link faults, and removal while a node is open. */
#include "e2e/fixture/vmhost_fixture.h"

#include "test_util.h"

#include "frame/hw_folder.h"
#include "nor/hw_nor.h"
#include "port/src/module/nemi_util.h"
#include "ztcmgmt_ioctl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace {

std::string hex(const void *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

std::vector<unsigned char> unhex(const std::string &h)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((unsigned char)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

template <class T> std::string rec_hex(const T &r)
{
    return hex(&r, sizeof(r));
}

std::string erase_rec(uint64_t start, uint64_t len)
{
    nn_erase_ioctl e{start, len};
    return rec_hex(e);
}

std::string wrallow_rec(int wr)
{
    nn_wrallow_ioctl w{wr};
    return rec_hex(w);
}

std::string num(unsigned long v)
{
    return std::to_string(v);
}

} // namespace

class NorHost : public ProbeTest {
protected:
    std::string dev(const std::string &part) { return "/dev/ztcmgmta-" + part; }

    /* Card A (0x40) on a host with ztccommon and ztcv2's NOR-only stack. */
    void start_nor(const std::vector<std::string> &start_opts = {}, bool make = true)
    {
        if (make) {
            ASSERT_NO_FATAL_FAILURE(mkcard("A"));
        }
        std::vector<std::string> args{"start", "--card", card("A")};
        args.insert(args.end(), start_opts.begin(), start_opts.end());
        vm_result r = vm(args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_NO_FATAL_FAILURE(load_stack());
    }

    void load_stack()
    {
        vm_result r = vm({"load", "ztccommon"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = vm({"load", "ztcv2", "mod_list=Em"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    /* The model's NOR command trace since the last call (hw.log lines). */
    std::vector<std::string> nor_trace_since(size_t *mark)
    {
        std::vector<std::string> all = split_lines(read_file(run_ + "/hw.log")), out;
        for (size_t i = *mark; i < all.size(); i++)
            if (all[i].find(" NOR ") != std::string::npos)
                out.push_back(all[i].substr(all[i].find(" NOR ") + 1));
        *mark = all.size();
        return out;
    }
};

TEST_F(NorHost, MkcardSeedsTheFactoryRecords)
{
    ASSERT_NO_FATAL_FAILURE(mkcard("A"));
    hw_folder *f = nullptr;
    std::string err;
    ASSERT_EQ(hw_folder_open(card("A"), &f, &err), 0) << err;
    hw_nor_img img{};
    ASSERT_EQ(hw_nor_img_attach(&img, f->nor_fd, f->nor_bytes), 0);

    std::vector<unsigned char> otp(376);
    ASSERT_EQ(hw_nor_read(&img, 0x18000, otp.data(), otp.size()), 0);
    EXPECT_EQ(otp[0] | otp[1] << 8, 4);
    EXPECT_EQ(std::string((const char *)&otp[82], strnlen((const char *)&otp[82], 16)), f->conf.serial);
    uint32_t stored;
    memcpy(&stored, &otp[164], 4);
    memset(&otp[164], 0, 4);
    EXPECT_EQ(nemi_crc32_le(0, otp.data(), otp.size()), stored);

    unsigned char oem[2];
    ASSERT_EQ(hw_nor_read(&img, 0x1F000, oem, 2), 0);
    EXPECT_EQ(oem[0] | oem[1] << 8, 3);

    std::vector<unsigned char> ids(12 * 512 + 64);
    ASSERT_EQ(hw_nor_read(&img, 0x10000, ids.data(), ids.size()), 0);
    for (int die = 0; die < 12 * 16; die++) {
        const unsigned char *d = &ids[die * 32];
        for (int j = 0; j < 16; j++)
            ASSERT_EQ(d[16 + j], (unsigned char)~d[j]) << "die " << die << " byte " << j;
    }
    for (size_t i = 12 * 512; i < ids.size(); i++)
        ASSERT_EQ(ids[i], 0xFF) << i;
    ASSERT_EQ(hw_folder_close(f, HW_END_STOP, {}, &err), 0) << err;
}

TEST_F(NorHost, NorOnlyStackListsPartitionsAndDevices)
{
    ASSERT_NO_FATAL_FAILURE(start_nor());
    EXPECT_EQ(cat("ztcv2"), "Type: Module\nEm\n-------\nenor\nztcmgmt\n");

    std::string want = "GWID  MINOR  NAME\n";
    const char *names[] = {"v2_image", "v2_secondary_image", "pecounts", "bb", "dieid", "serial_info",
                           "vformat", "diags", "oem_info", "option_rom"};
    const int minors[] = {1, 2, 3, 4, 5, 7, 8, 9, 11, 12};
    for (int i = 0; i < 10; i++) {
        char row[96];
        snprintf(row, sizeof(row), "%4d  %5d  ztcmgmta-%s\n", 0, minors[i], names[i]);
        want += row;
    }
    EXPECT_EQ(regfile("ztcmgmt", "info"), want);

    std::vector<std::string> info = split_lines(regfile("enora", "enor_info"));
    for (const char *l : {"ENOR Device Ready State = 1", "ENOR Part ID7 Size = 32728", "ENOR Part ID7 PEB size = 32768",
                          "ENOR Part ID7 Num PEBs = 2"})
        EXPECT_TRUE(any_line_has(info, l)) << l;

    std::vector<std::string> map = split_lines(regfile("enora", "enor_map"));
    ASSERT_EQ(map.size(), 72u);
    EXPECT_EQ(map[0], "ENOR PartID,LEB,PEB,Version");
    for (size_t i = 1; i < map.size(); i++)
        EXPECT_NE(map[i].find(",-1,-1"), std::string::npos) << map[i];
    for (const char *n : names)
        EXPECT_EQ(access((run_ + "/dev/ztcmgmta-" + n).c_str(), F_OK), 0) << n;
}

/* The firmware loader's conversation with the image device, from a 64-bit
 * and a 32-bit program. */
TEST_F(NorHost, ImageDeviceAsTheLoaderUsesIt)
{
    ASSERT_NO_FATAL_FAILURE(start_nor());
    const std::string img = dev("v2_image");
    for (const char *probe : {"pxmprobe", "pxmprobe32"}) {
        SCOPED_TRACE(probe);
        nn_info_ioctl zero{};
        std::vector<std::string> l = node(probe, {"node", img, "ioctl", num(NN_IOC_INFO), rec_hex(zero)});
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l[0], "0");
        std::vector<unsigned char> b = unhex(l[1]);
        ASSERT_EQ(b.size(), sizeof(nn_info_ioctl));
        nn_info_ioctl info;
        memcpy(&info, b.data(), sizeof(info));
        EXPECT_EQ(info.type, 0u);
        EXPECT_EQ(info.size, 33554432u);
        EXPECT_EQ(info.erasesize, 131072u);
        EXPECT_EQ(info.writesize, 2u);
        EXPECT_EQ(info.readsize, 2u);
        EXPECT_EQ(info.gwid, 0u);
        EXPECT_EQ(info.part_id, 0u);
        EXPECT_STREQ(info.name, "ztcmgmta-v2_image");
    }

    /* Each node command prints its result line; ioctls add their record. */
    std::vector<std::string> l = node("pxmprobe", {"node", img, "write", "4142", "ioctl", num(NN_IOC_WRALLOW),
                                                   wrallow_rec(1), "ioctl", num(NN_IOC_ERASE), erase_rec(0, 262144),
                                                   "ioctl", num(NN_IOC_ERASE), erase_rec(0, 131072), "ioctl",
                                                   num(NN_IOC_ERASE), erase_rec(131072, 131072), "ioctl",
                                                   num(NN_IOC_GETBADBLOCK), std::string(64, '0')});
    ASSERT_EQ(l.size(), 11u);
    EXPECT_EQ(l[0], "-1") << "write before the grant";
    EXPECT_EQ(l[1], "0");
    EXPECT_EQ(l[3], "-22");
    EXPECT_EQ(l[5], "0");
    EXPECT_EQ(l[7], "0");
    EXPECT_EQ(l[9], "-38") << "bad-block query";

    std::string data(262144, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7 + i / 1024);
    std::string file = write_tmp("image.bin", data);
    l = node("pxmprobe", {"node", img, "ioctl", num(NN_IOC_WRALLOW), wrallow_rec(1), "write", "@" + file, "lseek", "0",
                          "read", "262144", "read", "3", "lseek", "33554432", "read", "2", "write", "4142", "lseek",
                          "33554433"});
    ASSERT_EQ(l.size(), 12u);
    EXPECT_EQ(l[2], "262144");
    EXPECT_EQ(l[3], "0");
    EXPECT_EQ(l[4], "262144");
    EXPECT_TRUE(l[5] == hex(data.data(), data.size())) << "read back differs";
    EXPECT_EQ(l[6], "-22") << "3-byte read";
    EXPECT_EQ(l[7], "33554432");
    EXPECT_EQ(l[8], "0") << "read at the end";
    EXPECT_EQ(l[10], "-28") << "write at the end";
    EXPECT_EQ(l.back(), "-22") << "seek past the end";

    l = node("pxmprobe", {"node", dev("pecounts"), "write", "0000", "ioctl", num(NN_IOC_ERASE), erase_rec(0, 131032)});
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "-38");
    EXPECT_EQ(l[1], "-38");
}

/* An update of an enhanced partition cut by a power loss leaves the old
 * contents; a completed one survives the next power cut. */
TEST_F(NorHost, DiagsUpdateSurvivesPowerCuts)
{
    ASSERT_NO_FATAL_FAILURE(start_nor());
    const std::string diags = dev("diags");
    std::string a = write_tmp("a.bin", std::string(64, 'A'));
    std::string b = write_tmp("b.bin", std::string(64, 'B'));
    std::vector<std::string> l = node("pxmprobe", {"node", diags, "write", "@" + a});
    ASSERT_EQ(l, std::vector<std::string>{"64"});
    EXPECT_TRUE(any_line_has(split_lines(regfile("enora", "enor_map")), "8,0,0,0"));
    EXPECT_TRUE(any_line_has(split_lines(regfile("enora", "enor_stats")),
                             "ENOR Part ID8 Enh Mode Stats(Erases/RMW) = 1/1"));

    ASSERT_EQ(vm({"fault", "0", "nor-cut", "program", "1"}).status, 0);
    int st = 0;
    node("pxmprobe", {"node", diags, "write", "@" + b}, &st);
    EXPECT_NE(st, 0);
    ASSERT_TRUE(ztc_wait_for([&] { return !host_alive(); }, 10000));

    ASSERT_NO_FATAL_FAILURE(start_nor({}, false));
    std::vector<std::string> map = split_lines(regfile("enora", "enor_map"));
    EXPECT_TRUE(any_line_has(map, "8,0,0,0"));
    l = node("pxmprobe", {"node", diags, "read", "64"});
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1], hex(std::string(64, 'A').data(), 64));

    l = node("pxmprobe", {"node", diags, "write", "@" + b});
    ASSERT_EQ(l, std::vector<std::string>{"64"});
    ASSERT_EQ(vm({"powercut"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(start_nor({}, false));
    EXPECT_TRUE(any_line_has(split_lines(regfile("enora", "enor_map")), "8,0,1,1"));
    l = node("pxmprobe", {"node", diags, "read", "64"});
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1], hex(std::string(64, 'B').data(), 64));
}

TEST_F(NorHost, EraseStatusA2IsRetriedOnce)
{
    ASSERT_NO_FATAL_FAILURE(start_nor());
    const std::string img = dev("v2_image");
    std::vector<std::string> l =
        node("pxmprobe", {"node", img, "ioctl", num(NN_IOC_ERASE), erase_rec(0, 131072)});
    ASSERT_EQ(l[0], "0");
    ASSERT_EQ(vm({"fault", "0", "nor-trace", "on"}).status, 0);
    ASSERT_EQ(vm({"fault", "0", "nor-status", "erase", "0xA2", "1"}).status, 0);
    size_t mark = 0;
    nor_trace_since(&mark);
    l = node("pxmprobe", {"node", img, "ioctl", num(NN_IOC_ERASE), erase_rec(0, 131072)});
    ASSERT_EQ(l[0], "0");
    std::vector<std::string> t = nor_trace_since(&mark);
    ASSERT_EQ(t.size(), 4u);
    const char *kinds[] = {"NOR erase", "NOR lock", "NOR unlock", "NOR erase"};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(t[i].rfind(kinds[i], 0), 0u) << t[i];
}

TEST_F(NorHost, LinkDownFreezesTheCardsNor)
{
    ASSERT_NO_FATAL_FAILURE(start_nor({"--speed", "20000"}));
    ASSERT_EQ(vm({"fault", "0", "link-down", "on"}).status, 0);
    int st = 0;
    std::vector<std::string> l = node("pxmprobe", {"node", dev("serial_info"), "read", "2"}, &st);
    EXPECT_NE(st, 0);
    std::vector<std::string> log = dmesg();
    EXPECT_TRUE(any_line_has(log, "Drive 'a' returned all FFs. Please check the PCIe link."));
    EXPECT_TRUE(any_line_has(log, "Busy flag check timedout while Read operation to RFlash. Drive a part serial_info"));
    EXPECT_TRUE(any_line_has(log, "Then, power cycle the machine.Drive a, put in FREEZE state due to RFlash operation "
                                  "timing out"));

    ASSERT_EQ(vm({"fault", "0", "link-down", "off"}).status, 0);
    ASSERT_EQ(vm({"fault", "0", "nor-trace", "on"}).status, 0);
    size_t mark = 0;
    nor_trace_since(&mark);
    l = node("pxmprobe", {"node", dev("serial_info"), "read", "2"}, &st);
    EXPECT_NE(st, 0);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], "-5");
    EXPECT_TRUE(nor_trace_since(&mark).empty());
}

TEST_F(NorHost, OpenNodeHoldsTheModule)
{
    ASSERT_NO_FATAL_FAILURE(start_nor());
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    probe_proc p = spawn("pxmprobe", {"node", dev("v2_image"), "wait"}, in[0]);
    track(p);
    close(in[0]);
    ASSERT_TRUE(ztc_wait_for([&] { return read_file(p.out).find("waiting") != std::string::npos; }, 10000));
    vm_result r = vm({"unload", "ztcv2"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.error(), -EBUSY) << r.err;
    ASSERT_EQ(write(in[1], "\n", 1), 1);
    close(in[1]);
    EXPECT_EQ(wait(p), 0);
    r = vm({"unload", "ztcv2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(access((run_ + "/dev/ztcmgmta-v2_image").c_str(), F_OK), 0);

    /* Without the devices the partitions stay. */
    ASSERT_EQ(vm({"load", "ztcv2", "mod_list=Em"}).status, 0);
    ASSERT_EQ(vm({"write", "/proc/ztcv2", "E"}).status, 0);
    EXPECT_NE(access((run_ + "/dev/ztcmgmta-v2_image").c_str(), F_OK), 0);
    EXPECT_TRUE(any_line_has(split_lines(regfile("enora", "enor_info")), "ENOR Device Ready State = 1"));
}

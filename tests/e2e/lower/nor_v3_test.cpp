/* A third-generation card's NOR end to end: ztcv3's NOR-only stack with
 * its register files and /dev nodes, the image device as the loader uses
 * it, power cuts in an update, a silent card, and both generations' modules
 * on one host, each with its own cards. */
#include "e2e/fixture/vmhost_fixture.h"

#include "test_util.h"

#include "ztcmgmt_ioctl.h"

#include <unistd.h>

#include <cstring>
#include <fstream>

namespace {

// Writes each byte as two lower-case digits, high half first, so the bytes 05 00 give "0500". This
// is the form in which the expected probe output is written below.
std::string hex(const void *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    // The bytes must be unsigned here: a negative char shifted right would give a negative index
    // into the digit table.
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// Dumps the object's memory as it lies, padding and host byte order included, so T must be a plain
// record without pointers or owned data.
template <class T> std::string rec_hex(const T &r)
{
    return hex(&r, sizeof(r));
}

std::string num(unsigned long v)
{
    return std::to_string(v);
}

// Runs in step with part_minors: entry i of one belongs to entry i of the other, so a partition is
// added to both at the same place, and the loop bound in node_list grows with them.
const char *const part_names[] = {"v2_image", "v2_secondary_image", "pecounts", "bb", "dieid", "serial_info",
                                  "vformat", "diags", "oem_info", "option_rom"};
// The numbers have gaps: 6 and 10 are not used, so a minor can't be worked out from the index.
const int part_minors[] = {1, 2, 3, 4, 5, 7, 8, 9, 11, 12};

// Builds the whole "info" text expected for one card. Any letter but "a" counts as card 1, so the
// helper covers two cards at most.
std::string node_list(const std::string &letter)
{
    std::string want = "GWID  MINOR  NAME\n";
    for (int i = 0; i < 10; i++) {
        char row[96];
        int gwid = letter == "a" ? 0 : 1;
        // Each card takes a block of 15 minors: v2_image is 1 on card a and 15 + 1 = 16 on card b,
        // option_rom is 12 and 27.
        snprintf(row, sizeof(row), "%4d  %5d  ztcmgmt%s-%s\n", gwid, 15 * gwid + part_minors[i], letter.c_str(),
                 part_names[i]);
        want += row;
    }
    return want;
}

} // namespace

class NorV3Host : public ProbeTest {
protected:
    std::string dev(const std::string &part, const std::string &letter = "a") { return "/dev/ztcmgmt" + letter + "-" + part; }

    // With make false the host starts again on the card folder already there, which is how a test
    // looks at what NOR kept. The ASSERTs return from this function only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void start_v3(const std::vector<std::string> &opts = {}, bool make = true)
    {
        if (make) {
            ASSERT_NO_FATAL_FAILURE(mkcard("C", {"--device", "0x50"}));
        }
        std::vector<std::string> args{"start", "--card", card("C")};
        args.insert(args.end(), opts.begin(), opts.end());
        vm_result r = vm(args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
        r = vm({"load", "ztcv3", "mod_list=Em"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(NorV3Host, StackListsPartitionsNodesAndKnobs)
{
    ASSERT_NO_FATAL_FAILURE(start_v3());
    EXPECT_EQ(cat("ztcv3"), "Type: Module\nEm\n-------\nenor\nztcmgmt\n");
    EXPECT_EQ(regfile("ztcmgmt-v3", "info"), node_list("a"));
    // The usable size is 40 bytes below the PEB size: 524288 - 40 = 524248.
    std::vector<std::string> info = split_lines(regfile("enora", "enor_info"));
    for (const char *l : {"ENOR Part ID7 Size = 524248", "ENOR Part ID7 PEB size = 524288", "ENOR Part ID7 Num PEBs = 2"})
        EXPECT_TRUE(any_line_has(info, l)) << l;
    std::vector<std::string> map = split_lines(regfile("enora", "enor_map"));
    EXPECT_EQ(map.size(), 1u + 17u);
    for (const char *n : part_names)
        EXPECT_EQ(access((run_ + "/dev/ztcmgmta-" + n).c_str(), F_OK), 0) << n;

    /* The factory records at their places, through the nodes. */
    std::vector<std::string> l = node("pxmprobe", {"node", dev("serial_info"), "read", "2"});
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1], "0500");
    // 0x7F000 is 520192, the start of the last 4 KB in a 512 KB block.
    l = node("pxmprobe", {"node", dev("serial_info"), "lseek", num(0x7F000), "read", "2"});
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[2], "0200");
    /* The format record reads zero: its partition holds no copy yet. */
    l = node("pxmprobe", {"node", dev("vformat"), "read", "2"});
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1], "0000");

    vm_result r = vm({"fault", "0", "list"});
    ASSERT_EQ(r.status, 0);
    // The trailing blank ends the knob's name, so a longer name with the same beginning doesn't
    // match.
    for (const char *k : {"nor-trace ", "nor-fail ", "nor-cut ", "dbg-reg ", "cpld-version "})
        EXPECT_NE(r.out.find(k), std::string::npos) << k;
    EXPECT_EQ(r.out.find("db-fault "), std::string::npos);
}

TEST_F(NorV3Host, ImageDeviceAsTheLoaderUsesIt)
{
    ASSERT_NO_FATAL_FAILURE(start_v3());
    const std::string img = dev("v2_image");
    std::string data(1 << 20, '\0');
    // i * 13 alone repeats every 256 bytes. Adding the 4 KB page number makes all 256 pages of the
    // 1 MiB differ, so a page written to the wrong place shows: byte 0 is 0, byte 4096 is 1.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 13 + i / 4096);
    std::string file = write_tmp("image.bin", data);
    for (const char *probe : {"pxmprobe", "pxmprobe32"}) {
        SCOPED_TRACE(probe);
        nn_info_ioctl zero{};
        std::vector<std::string> l = node(probe, {"node", img, "ioctl", num(NN_IOC_INFO), rec_hex(zero)});
        ASSERT_EQ(l.size(), 2u);
        nn_info_ioctl info;
        ASSERT_EQ(l[1].size(), 2 * sizeof(info));
        // Undoes hex(): characters 2i and 2i + 1 become byte i of the record.
        for (size_t i = 0; i < sizeof(info); i++)
            ((unsigned char *)&info)[i] = (unsigned char)std::stoi(l[1].substr(2 * i, 2), nullptr, 16);
        // 33554432 bytes are 64 erase blocks of 524288.
        EXPECT_EQ(info.size, 33554432u);
        EXPECT_EQ(info.erasesize, 524288u);
        EXPECT_STREQ(info.name, "ztcmgmta-v2_image");

        nn_wrallow_ioctl grant{1};
        // Each record is a start and a length. The first and the second block are erased singly,
        // which clears exactly the 1 MiB written afterwards; the request spanning both must be
        // refused.
        nn_erase_ioctl one{0, 524288}, two{0, 1048576}, second{524288, 524288};
        l = node(probe, {"node", img, "ioctl", num(NN_IOC_WRALLOW), rec_hex(grant), "ioctl", num(NN_IOC_ERASE),
                         rec_hex(one), "ioctl", num(NN_IOC_ERASE), rec_hex(second), "ioctl", num(NN_IOC_ERASE),
                         rec_hex(two), "write", "@" + file, "lseek", "0", "read", num(data.size())});
        ASSERT_EQ(l.size(), 12u);
        EXPECT_EQ(l[0], "0");
        EXPECT_EQ(l[2], "0");
        EXPECT_EQ(l[4], "0");
        EXPECT_EQ(l[6], "-22") << "two blocks at once";
        EXPECT_EQ(l[8], num(data.size()));
        // Compared as a bool so that a mismatch doesn't print two hex strings of 2 MiB each.
        EXPECT_TRUE(l[11] == hex(data.data(), data.size())) << "read back differs";
    }
}

TEST_F(NorV3Host, SilentCardGivesTimeoutWithoutFreezing)
{
    ASSERT_NO_FATAL_FAILURE(start_v3());
    ASSERT_EQ(vm({"fault", "0", "link-down", "on"}).status, 0);
    std::vector<std::string> l = node("pxmprobe", {"node", dev("serial_info"), "read", "2"});
    ASSERT_FALSE(l.empty());
    // -110 is ETIMEDOUT on Linux.
    EXPECT_EQ(l[0], "-110");
    std::vector<std::string> log = dmesg();
    int ffs = 0;
    for (const std::string &s : log)
        ffs += s.find("GW returned all FFs. counter:") != std::string::npos;
    EXPECT_EQ(ffs, 1);
    EXPECT_FALSE(any_line_has(log, "frozen state"));
    ASSERT_EQ(vm({"fault", "0", "link-down", "off"}).status, 0);
    // The same read works once the link is back, with no module reload or host restart in between.
    l = node("pxmprobe", {"node", dev("serial_info"), "read", "2"});
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1], "0500");
}

/* The update's RMW programs its 512 KB PEB in 256 buffer loads: a cut at the
 * first, a middle and the last leaves the old contents. */
TEST_F(NorV3Host, DiagsUpdateSurvivesPowerCuts)
{
    ASSERT_NO_FATAL_FAILURE(start_v3());
    const std::string diags = dev("diags");
    std::string a = write_tmp("a.bin", std::string(64, 'A'));
    std::string b = write_tmp("b.bin", std::string(64, 'B'));
    ASSERT_EQ(node("pxmprobe", {"node", diags, "write", "@" + a}), std::vector<std::string>{"64"});
    // 512 KB in 256 loads is 2 KB a load, so the cut at 256 comes when all but the last 2 KB may
    // already be programmed.
    for (const char *n : {"1", "128", "256"}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(vm({"fault", "0", "nor-cut", "program", n}).status, 0);
        int st = 0;
        node("pxmprobe", {"node", diags, "write", "@" + b}, &st);
        // The host dies under the probe, so the probe itself must fail too.
        EXPECT_NE(st, 0);
        // The old host must be gone before the next one starts on the same card folder.
        ASSERT_TRUE(ztc_wait_for([&] { return !host_alive(); }, 10000));
        ASSERT_NO_FATAL_FAILURE(start_v3({}, false));
        std::vector<std::string> l = node("pxmprobe", {"node", diags, "read", "64"});
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l[1], hex(std::string(64, 'A').data(), 64));
    }
    ASSERT_EQ(node("pxmprobe", {"node", diags, "write", "@" + b}), std::vector<std::string>{"64"});
    // This cut comes after the write has returned, so now the new contents must be the ones found.
    ASSERT_EQ(vm({"powercut"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(start_v3({}, false));
    std::vector<std::string> l = node("pxmprobe", {"node", diags, "read", "64"});
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1], hex(std::string(64, 'B').data(), 64));
}

TEST_F(NorV3Host, BothGenerationsOnOneHost)
{
    ASSERT_NO_FATAL_FAILURE(mkcard("A", {"--device", "0x43"}));
    ASSERT_NO_FATAL_FAILURE(mkcard("C", {"--device", "0x50"}));
    // The order of the cards sets their letters: A becomes a, C becomes b, and node_list expects
    // them so.
    ASSERT_EQ(vm({"start", "--card", card("A"), "--card", card("C")}).status, 0);
    ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
    ASSERT_EQ(vm({"load", "ztcv2", "mod_list=Em"}).status, 0);
    ASSERT_EQ(vm({"load", "ztcv3", "mod_list=Em"}).status, 0);
    std::string v2 = regfile("ztcmgmt", "info"), v3 = regfile("ztcmgmt-v3", "info");
    EXPECT_EQ(v2, node_list("a"));
    EXPECT_EQ(v3, node_list("b"));

    std::string w = write_tmp("w.bin", "ABCD");
    for (const char *letter : {"a", "b"}) {
        SCOPED_TRACE(letter);
        // The write leaves the position at 4, so the lseek is needed to read the same four bytes
        // back. "ABCD" reads as 41424344.
        std::vector<std::string> l =
            node("pxmprobe", {"node", dev("diags", letter), "write", "@" + w, "lseek", "0", "read", "4"});
        ASSERT_EQ(l.size(), 4u);
        EXPECT_EQ(l[0], "4");
        EXPECT_EQ(l[3], "41424344");
    }
    // Unloading one generation must take away its own card's nodes and leave the other card
    // readable; the second half repeats this with the roles swapped.
    ASSERT_EQ(vm({"unload", "ztcv2"}).status, 0);
    std::vector<std::string> l = node("pxmprobe", {"node", dev("diags", "b"), "read", "4"});
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1], "41424344");
    EXPECT_NE(access((run_ + "/dev/ztcmgmta-diags").c_str(), F_OK), 0);
    ASSERT_EQ(vm({"load", "ztcv2", "mod_list=Em"}).status, 0);
    ASSERT_EQ(vm({"unload", "ztcv3"}).status, 0);
    l = node("pxmprobe", {"node", dev("diags", "a"), "read", "4"});
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1], "41424344");
}

TEST_F(NorV3Host, SecondGenerationBindsNothingOnTheThirdsCard)
{
    ASSERT_NO_FATAL_FAILURE(mkcard("C", {"--device", "0x50"}));
    ASSERT_EQ(vm({"start", "--card", card("C")}).status, 0);
    ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
    for (const char *list : {"mod_list=Em", "mod_list=pm"}) {
        SCOPED_TRACE(list);
        vm_result r = vm({"load", "ztcv2", list});
        // Loading succeeds even though no card matches; that nothing was bound shows only in the
        // absent nodes and the table holding just its heading.
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char *n : part_names)
            EXPECT_NE(access((run_ + "/dev/ztcmgmta-" + n).c_str(), F_OK), 0) << n;
        std::string nodes = regfile("ztcmgmt", "info");
        EXPECT_EQ(nodes, "GWID  MINOR  NAME\n");
        // Unloaded in each pass, so that the next module list gets a fresh load.
        ASSERT_EQ(vm({"unload", "ztcv2"}).status, 0);
    }
}

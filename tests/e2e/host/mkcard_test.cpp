/* `vmhost mkcard`: the card folders it makes and the ones it refuses. */
#include "e2e/fixture/vmhost_fixture.h"

#include "nand/hw_nand.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

// Uses lstat, so a dangling symbolic link still counts as existing. Every lstat failure reads as
// absent, not just a missing path.
bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty string, not an error, so a missing card.conf shows
// up as failed searches in the text.
std::string slurp(const std::string &p)
{
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace

TEST_F(VmHostTest, MkcardMakesSparseCardFolders)
{
    constexpr uint64_t GiB = 1ull << 30;
    // `opts` go after the folder name on the command line; the other fields are what those options
    // must produce. Card A passes none and so pins the defaults.
    const struct { const char *name; std::vector<std::string> opts; uint64_t dies, schan_bytes, page;
                   const char *device; const char *firmware; } cards[] = {
        /* 12 slices x 4 channels x 4 subchannels, 8 GiB of 8 KB pages per die */
        {"A", {}, 192, 8 * GiB, 8192, "0x40", "fpga_version = 67445\nrtl_revision = 0x67445\ngwfrequency = 250\n"},
        /* the same dies split over two controllers, 32 GiB of 16 KB pages, older firmware */
        {"B", {"--device", "0x43", "--controllers", "2", "--fpga", "60174", "--rtl", "0x60174", "--gwfrequency", "200"},
         192, 32 * GiB, 16384, "0x43", "fpga_version = 60174\nrtl_revision = 0x60174\ngwfrequency = 200\n"},
    };
    const char *const keys[] = {"device", "controllers", "part", "eb_per_schan", "serial", "vendor",
                                "subsystem_vendor", "subsystem_device", "revision", "link_speed", "link_width",
                                "msi", "bar0_start", "bar0_io", "region2_start", "region2_prefetch",
                                "host_dma_bits", "host_coherent_bits", "nand_layout", "fpga_version",
                                "rtl_revision", "gwfrequency"};
    for (const auto &c : cards) {
        SCOPED_TRACE(c.name);
        const std::string dir = tmp_ + "/" + c.name;
        std::vector<std::string> args = {"mkcard", dir};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        vm_result r = vm_raw(args);
        // Fatal, because the checks below need the folder; the surrounding trace names the card.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");

        struct stat nand, nor;
        ASSERT_EQ(stat((dir + "/nand.img").c_str(), &nand), 0);
        ASSERT_EQ(stat((dir + "/nor.img").c_str(), &nor), 0);
        // Pages per die times dies, each page stored with its spare bytes. For A that is 192 *
        // 1048576 pages of 8192 bytes plus spare, for B 192 * 2097152 pages of 16384 plus spare.
        EXPECT_EQ((uint64_t)nand.st_size, c.dies * (c.schan_bytes / c.page) * (c.page + hw_nand_spare_bytes));
        // st_size is the apparent length, while st_blocks counts 512-byte units really allocated.
        // Less than 1 MiB behind such a length shows that the image is sparse.
        EXPECT_LT((uint64_t)nand.st_blocks * 512, 1u << 20);
        EXPECT_EQ((uint64_t)nor.st_size, 128u << 20);
        EXPECT_LT((uint64_t)nor.st_blocks * 512, 1u << 20);

        std::string conf = slurp(dir + "/card.conf");
        // The leading newline ties the key to the start of a line, so "device" cannot be satisfied
        // by "subsystem_device". It also means that none of these keys may stand on the file's
        // first line.
        for (const char *k : keys)
            EXPECT_NE(conf.find(std::string("\n") + k + " = "), std::string::npos) << k << " missing:\n" << conf;
        EXPECT_NE(conf.find(std::string("\ndevice = ") + c.device + "\n"), std::string::npos) << conf;
        EXPECT_NE(conf.find(std::string("\nserial = ") + c.name + "\n"), std::string::npos) << conf;
        // One search for three lines, so they must be adjacent and in this order, with the FPGA
        // version in decimal and the RTL revision in hex.
        EXPECT_NE(conf.find(c.firmware), std::string::npos) << conf;
    }
}

TEST_F(VmHostTest, MkcardRefusalsLeaveNothing)
{
    const std::string a = tmp_ + "/A";
    // Card A must exist first: the opening case runs into it, and its configuration is compared
    // again at the end.
    ASSERT_EQ(vm_raw({"mkcard", a}).status, 0);
    const std::string conf_a = slurp(a + "/card.conf");
    // Several values sit just past a limit: 0x100000000 is one more than 32 bits hold, and slice
    // 12 follows the last of slices 0 to 11.
    const struct { std::vector<std::string> opts; const char *dir; const char *why; } cases[] = {
        {{}, "A", "already exists"},
        {{"--device", "0x44"}, "C", "unknown device 0x44"},
        {{"--device", "0x31", "--controllers", "2"}, "C", "device 0x31 takes one controller, not 2"},
        {{"--part", "intel-mlc-2tb"}, "C", "part intel-mlc-2tb belongs to V1 cards"},
        {{"--eb-per-schan", "lots"}, "C", "--eb-per-schan: bad number 'lots'"},
        {{"--fpga", "0x100000000"}, "C", "--fpga: bad number '0x100000000'"},
        {{"--factory-bad", "0/1/2"}, "C", "--factory-bad: bad place '0/1/2' (CTRL/SLICE/CHAN/SCHAN/BLOCK)"},
        {{"--factory-bad", "0/12/0/0/0"}, "C", "factory-bad place 0/12/0/0/0 is not on the card"},
        {{"--factory-bad", "0/0/0/0/8192"}, "C", "factory-bad place 0/0/0/0/8192 is not on the card"},
        {{"--device", "0x50", "--factory-bad", "0/0/0/0/0"}, "C", "factory-bad place 0/0/0/0/0 is not on the card"},
    };
    for (const auto &c : cases) {
        const std::string dir = tmp_ + "/" + c.dir;
        std::vector<std::string> args = {"mkcard", dir};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        SCOPED_TRACE(c.why);
        vm_result r = vm_raw(args);
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 matches only at the start, so the message must begin with this
        // text but may go on after it.
        EXPECT_EQ(r.err.rfind("vmhost: mkcard " + dir + ": " + c.why, 0), 0u) << r.err;
        // Folder A was there before the refusal, so only the other target can be required to be
        // absent.
        if (std::string(c.dir) != "A") {
            EXPECT_FALSE(exists(dir));
        }
    }
    EXPECT_EQ(slurp(a + "/card.conf"), conf_a);
}

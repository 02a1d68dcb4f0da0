/* Blocks written sector by sector are gathered back into whole blocks when
 * the drive unloads: the map keeps no map sector across a reload, and the
 * host reads what it wrote. */
#include "e2e/fixture/vmhost_fixture.h"
#include "e2e/fixture/host_hex.h"

#include "test_util.h"

#include <regex>

namespace {

constexpr const char *PATH = "ztca:C0:T0:L0";
constexpr const char *SERIAL = "SJT1234";

/* The map sectors in use that "map_l4" shows; -1 without the line. */
long long l4_inuse(const std::string &text)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex("INUSE: ([0-9]+)")) ? std::stoll(m[1]) : -1;
}

class UsbGcHost : public StoppedHostTest {
protected:
    void load_drive()
    {
        vm_result r = vm({"load", "ztcv2", "eb_per_schan=1024"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    /* A fresh format, prepared with RAID and data attributes of type attr
     * (0 none, 1 8_8, 2 16_16). */
    void start_and_prepare(uint32_t attr)
    {
        ASSERT_NO_FATAL_FAILURE(mkcard(SERIAL));
        vm_result r = vm({"start", "--card", card(SERIAL)});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
        ASSERT_NO_FATAL_FAILURE(load_drive());
        ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);
        std::string rec(2 * 56, '0');
        rec.replace(2 * 20, 8, le32(1));
        rec.replace(2 * 36, 8, le32(attr));
        std::vector<std::string> l = node("pxmprobe", {"node", "/dev/ztca0", "ioctl", "0x4038A603", rec});
        ASSERT_FALSE(l.empty());
        ASSERT_EQ(std::stol(l[0]), 0);
    }
    vm_result io(const std::vector<std::string> &opts)
    {
        std::vector<std::string> a{"io", PATH};
        a.insert(a.end(), opts.begin(), opts.end());
        return vm(a);
    }
};

class UsbGcKinds : public UsbGcHost, public ::testing::WithParamInterface<uint32_t> {};

} // namespace

/* Random unaligned 512-byte writes leave blocks kept sector by sector; the
 * unload drains every one of them, and after the reload the map holds none
 * and every acknowledged sector reads back, its moved block's data
 * attribute checked by every read. */
TEST_P(UsbGcKinds, UnloadDrainsSectorMappedBlocks)
{
    ASSERT_NO_FATAL_FAILURE(start_and_prepare(GetParam()));
    vm_result r = io({"--rw", "randwrite", "--bs", "512", "--offset", "1536", "--size", "4194304", "--threads", "4",
                      "--iodepth", "8", "--ios", "3000", "--seed", "11", "--verify-log", tmp_ + "/log"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const long long before = l4_inuse(regfile("ztcdrivea0", "map_l4"));
    ASSERT_GT(before, 0) << "the writes are kept sector by sector";

    const size_t from = dmesg().size();
    r = vm({"unload", "ztcv2"});
    const std::vector<std::string> unload = lines_since(dmesg(), from);
    std::string log;
    for (const std::string &l : unload)
        log += l + "\n";
    ASSERT_EQ(r.status, 0) << r.out << r.err << log << read_file(run_ + "/vmhost.log");
    EXPECT_FALSE(any_line_has(unload, "GC Force USB GC on rmmode failed"));
    EXPECT_FALSE(any_line_has(unload, "READ-ONLY"));

    ASSERT_NO_FATAL_FAILURE(load_drive());
    EXPECT_EQ(l4_inuse(regfile("ztcdrivea0", "map_l4")), 0);
    r = io({"--check-log", tmp_ + "/log", "--threads", "4", "--iodepth", "8"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "verify", "bad"), 0) << r.out;
    EXPECT_GT(field(r.out, "verify", "sectors"), 0) << r.out;
}

static std::string attr_name(const ::testing::TestParamInfo<uint32_t> &i)
{
    static const char *const n[] = {"none", "attr8", "attr16"};
    return n[i.param];
}
INSTANTIATE_TEST_SUITE_P(Attrs, UsbGcKinds, ::testing::Values(0u, 1u, 2u), attr_name);

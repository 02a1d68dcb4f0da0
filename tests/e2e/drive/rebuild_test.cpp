/* The rebuild of a replaced slice end to end: a prepared RAID zone with
 * verified data, another die in the place of slice 4's first one, and a
 * reload of ztcv2. The rebuilders move the pools with a lane on the slice
 * and tell the scheduler, whose pending mask clears; every acknowledged
 * sector reads back. Two replaced slices of one pool leave the device
 * NOT_READY. */
#include "e2e/fixture/vmhost_fixture.h"
#include "e2e/fixture/host_hex.h"

#include "test_util.h"

#include <regex>

namespace {

constexpr const char *PATH = "ztca:C0:T0:L0";
constexpr const char *SERIAL = "SJT1234";

int count_with(const std::vector<std::string> &lines, const std::string &text)
{
    int n = 0;
    for (const std::string &l : lines)
        n += l.find(text) != std::string::npos;
    return n;
}

} // namespace

class RebuildHost : public StoppedHostTest {
protected:
    void up()
    {
        ASSERT_NO_FATAL_FAILURE(mkcard(SERIAL));
        vm_result r = vm({"start", "--card", card(SERIAL)});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
        ASSERT_NO_FATAL_FAILURE(load_drive());
        ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);
        std::string rec = zeros(56);
        rec.replace(2 * 20, 8, le32(1));    /* RAID */
        ASSERT_EQ(mgmt("0x4038A603", rec), 0);
        r = io({"--rw", "randwrite", "--bs", "4096", "--offset", "512", "--size", "8388608", "--threads", "4",
                "--iodepth", "8", "--ios", "2000", "--seed", "9", "--verify-log", tmp_ + "/log"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    void load_drive()
    {
        vm_result r = vm({"load", "ztcv2", "eb_per_schan=1024"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    /* Slices s get another die in the place of their channel-0,
     * sub-channel-0 one, which is their identity; the module reloaded. */
    void replace_and_reload(const std::vector<int> &slices)
    {
        ASSERT_EQ(vm({"unload", "ztcv2"}).status, 0);
        for (int s : slices) {
            vm_result r = vm({"fault", "0", "die-replaced", "0", std::to_string(s), "0", "0"});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        ASSERT_NO_FATAL_FAILURE(load_drive());
    }
    long mgmt(const std::string &nr, const std::string &rec, std::string *out = nullptr)
    {
        std::vector<std::string> l = node("pxmprobe", {"node", "/dev/ztca0", "ioctl", nr, rec});
        if (l.empty())
            return -9999;
        if (out)
            *out = l.size() > 1 ? l[1] : "";
        return std::stol(l[0]);
    }
    vm_result io(const std::vector<std::string> &opts)
    {
        std::vector<std::string> a{"io", PATH};
        a.insert(a.end(), opts.begin(), opts.end());
        return vm(a);
    }
    /* The FTL management request (module 2, version 2) op 3 for device 0,
     * zone 0: its result and the 32-byte record. */
    long rebuild_request(std::string *rec)
    {
        std::string out;
        const long rc = modreq("2", le32(2) + le32(3) + zeros(8) + zeros(128), &out);
        if (rec && out.size() >= 2 * 48)
            *rec = out.substr(2 * 16, 2 * 32);
        return rc;
    }
    std::vector<std::string> ring() { return split_lines(regfile_all("ztcdrivea0", "dbuf")); }
};

TEST_F(RebuildHost, AReplacedSliceIsRebuiltAndTheDataReadsBack)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_NO_FATAL_FAILURE(replace_and_reload({4}));
    const std::vector<std::string> log = dmesg();
    ASSERT_TRUE(any_line_has(log, "Starting RAID rebuild for device ztca0"));
    ASSERT_TRUE(ztc_wait_for([&] { return any_line_has(dmesg(), "RAID rebuild ended for for device ztca0"); }, 300000));

    const std::string text = regfile("ztcdrivea0", "rebuild");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Rebuild needed on device-units:\t([0-9]+)\n"))) << text;
    const int n = std::stoi(m[1]);
    EXPECT_GT(n, 0);
    EXPECT_NE(text.find("Segments with pending rebuild:\t0\n"), std::string::npos) << text;
    const std::vector<std::string> r = ring();
    EXPECT_EQ(count_with(r, "Rebuild: thread starting for pool "), n);
    EXPECT_EQ(count_with(r, "Rebuild: thread done for pool "), n);
    EXPECT_FALSE(any_line_has(dmesg(), "READ-ONLY"));

    EXPECT_NE(regfile("ztcscha", "info").find("Device Reconstruct Pending Slicemask = 0x0\n"), std::string::npos);
    EXPECT_EQ(mgmt("0x8020A607", zeros(32)), -EINVAL) << "no rebuild runs any more";
    EXPECT_EQ(rebuild_request(nullptr), -EINVAL);

    vm_result v = io({"--check-log", tmp_ + "/log", "--threads", "4", "--iodepth", "8"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(field(v.out, "verify", "bad"), 0) << v.out;

    /* The new identity is the stored one now: the next load rebuilds nothing. */
    ASSERT_EQ(vm({"unload", "ztcv2"}).status, 0);
    const size_t mark = dmesg().size();
    ASSERT_NO_FATAL_FAILURE(load_drive());
    EXPECT_FALSE(any_line_has(lines_since(dmesg(), mark), "Starting RAID rebuild"));
    v = io({"--check-log", tmp_ + "/log", "--threads", "4", "--iodepth", "8"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(field(v.out, "verify", "bad"), 0) << v.out;
}

TEST_F(RebuildHost, TwoReplacedSlicesOfOnePoolLeaveTheDeviceNotReady)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_NO_FATAL_FAILURE(replace_and_reload({4, 5}));
    EXPECT_TRUE(any_line_has(dmesg(), "Data rebuild: multiple DBs replaced/bad. Unable to rebuild. Please run "
                                      "ztc-config on ztca0 to re-configure the device"));
    EXPECT_FALSE(any_line_has(dmesg(), "Starting RAID rebuild"));
    std::string info;
    ASSERT_EQ(mgmt("0x8080A602", zeros(128), &info), 0);
    EXPECT_EQ(le_at(info, 0, 4), 2u) << "NOT_READY";
}

/* The drive's disks carry host data end to end: verified loads through
 * `vmhost io` on every kind of zone, the disk node and SCSI commands
 * agreeing, the split of unaligned writes, the "bdev" counters, and
 * acknowledged sectors surviving a reload, clean restarts and power cuts. */
#include "e2e/fixture/disk_host.h"

#include <unistd.h>

#include <functional>
#include <regex>

class DiskKinds : public DiskHost, public ::testing::WithParamInterface<zone_kind> {};

/* Loads of every shape read back what they wrote; a span never written
 * reads as zeros; what the disk node writes, READ(10) reads. */
TEST_P(DiskKinds, VerifiedLoadsPassAndUnwrittenBlocksReadZeros)
{
    ASSERT_NO_FATAL_FAILURE(start_drive());
    ASSERT_NO_FATAL_FAILURE(format_and_prepare(GetParam()));
    struct load_case {
        const char *what;
        std::vector<std::string> opts;
    };
    const load_case cases[] = {
        {"sequential 512-byte writes", {"--rw", "write", "--bs", "512", "--size", "262144"}},
        {"sequential 64 KiB, unaligned", {"--rw", "write", "--bs", "65536", "--offset", "1536", "--size", "2097152"}},
        {"sequential above the transfer limit, split by the job",
         {"--rw", "write", "--bs", "524288", "--offset", "4194304", "--size", "4194304"}},
        {"random 4 KiB, unaligned", {"--rw", "randwrite", "--bs", "4096", "--offset", "9437696", "--size", "4194304",
                                     "--iodepth", "8", "--ios", "600"}},
        {"random mixed 8 KiB", {"--rw", "randrw", "--rwmix", "40", "--bs", "8192", "--offset", "16777216", "--size",
                                "2097152", "--iodepth", "4", "--ios", "300"}},
        {"random 1536-byte writes", {"--rw", "randwrite", "--bs", "1536", "--offset", "20971520", "--size", "1048576",
                                     "--iodepth", "4", "--ios", "300"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> opts = c.opts;
        opts.insert(opts.end(), {"--threads", "4", "--verify"});
        vm_result r = io(opts);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(field(r.out, "write", "errors"), 0) << r.out;
        EXPECT_EQ(field(r.out, "verify", "bad"), 0) << r.out;
        EXPECT_GT(field(r.out, "verify", "sectors"), 0) << r.out;
    }
    /* Far from every load: never written. */
    EXPECT_EQ(read10(1 << 20, 24), zeros(24 * 512));

    std::string hex;
    for (int i = 0; i < 3 * 512; i++)
        hex += ztc_be_hex((uint64_t)(i * 7 + 3) & 0xff, 1);
    const std::string node_path = std::string("/dev/") + PATH;
    std::vector<std::string> l = node("pxmprobe", {"node", node_path, "lseek", "2563072", "write", hex});
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1], "1536");
    EXPECT_EQ(read10(2563072 / 512, 3), hex);

    const std::string s = bdev();
    EXPECT_EQ(colon_value(s, "NIO allocated"), colon_value(s, "NIO freed")) << s;
    EXPECT_EQ(colon_value(s, "Write BIOs failed"), 0) << s;
    EXPECT_EQ(colon_value(s, "Read BIOs failed"), 0) << s;
}

INSTANTIATE_TEST_SUITE_P(Zones, DiskKinds,
                         ::testing::Values(zone_kind{"raid", 1, 0}, zone_kind{"no_raid", 0, 0},
                                           zone_kind{"raid_attr8", 1, 1}, zone_kind{"raid_attr16", 1, 2}),
                         [](const ::testing::TestParamInfo<zone_kind> &i) { return std::string(i.param.name); });

/* A WRITE(10) of 24 sectors at LBA 3 is split in three, one of 15 is not;
 * the counters follow the load and balance at idle. */
TEST_F(DiskHost, SplitsAndCounters)
{
    ASSERT_NO_FATAL_FAILURE(start_drive());
    ASSERT_NO_FATAL_FAILURE(format_and_prepare({"raid", 1, 0}));
    std::string a(24 * 512, 'a'), b(15 * 512, 'b');
    const long long split0 = colon_value(bdev(), "Num BIO split");
    ASSERT_EQ(write10(3, a), 0);
    EXPECT_EQ(colon_value(bdev(), "Num BIO split"), split0 + 1);
    ASSERT_EQ(write10(100, b), 0);
    EXPECT_EQ(colon_value(bdev(), "Num BIO split"), split0 + 1) << "15 unaligned sectors go whole";
    EXPECT_EQ(read10(3, 24), hex_of(a));

    /* What the commands above still count after they returned is the
     * base the load's counts add to. */
    ASSERT_EQ(regwrite("ztcdrivea0", "bdev", "0"), 1);
    const std::string s0 = bdev();
    vm_result r = io({"--rw", "write", "--bs", "4096", "--size", "1048576", "--threads", "2", "--verify"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string s = bdev();
    auto delta = [&](const char *label) { return colon_value(s, label) - colon_value(s0, label); };
    EXPECT_EQ(delta("Bytes Written"), 1048576) << s;
    EXPECT_EQ(delta("Write BIOs received"), 256) << s;
    EXPECT_EQ(delta("Write BIOs processed"), 256) << s;
    EXPECT_EQ(delta("Read BIOs received"), 256) << s;
    EXPECT_EQ(delta("Read BIOs processed"), 256) << s;
    EXPECT_EQ(delta("Bytes Read"), 1048576) << s;
    EXPECT_EQ(colon_value(s, "NIO allocated"), colon_value(s, "NIO freed")) << s;

    /* Each read counts once, however many blocks and pieces it spans. */
    struct read_case {
        const char *what;
        std::vector<std::string> opts;
        long long ios, bytes;
    };
    const read_case reads[] = {
        {"64 KiB reads across seventeen blocks", {"--rw", "read", "--bs", "65536", "--offset", "1536", "--size", "917504"},
         14, 917504},
        {"12 KiB random reads, unaligned", {"--rw", "randread", "--bs", "12288", "--offset", "2560", "--size",
                                             "1032192", "--iodepth", "4", "--ios", "40"}, 40, 40 * 12288},
    };
    for (const read_case &c : reads) {
        SCOPED_TRACE(c.what);
        const std::string b = bdev();
        r = io(c.opts);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(field(r.out, "read", "ios"), c.ios) << r.out;
        const std::string a = bdev();
        auto grown = [&](const char *label) { return colon_value(a, label) - colon_value(b, label); };
        EXPECT_EQ(grown("Read BIOs received"), c.ios) << a;
        EXPECT_EQ(grown("Read BIOs processed"), c.ios) << a;
        EXPECT_EQ(grown("Read BIOs failed"), 0) << a;
        EXPECT_EQ(grown("Bytes Read"), c.bytes) << a;
        EXPECT_EQ(colon_value(a, "NIO allocated"), colon_value(a, "NIO freed")) << a;
    }
}

/* While module 2's forced-error switch is on, or the zone is admin
 * offline, every host command fails, through SCSI, the disk node and a
 * job, and nothing they would write lands; switched back, the same
 * commands pass and find the data of before. */
TEST_F(DiskHost, ForcedErrorsAndAdminOfflineFailEveryHostCommand)
{
    ASSERT_NO_FATAL_FAILURE(start_drive());
    ASSERT_NO_FATAL_FAILURE(format_and_prepare({"raid", 1, 0}));
    const std::string kept(16 * 512, 'k'), other(16 * 512, 'o');
    ASSERT_EQ(write10(40, kept), 0);
    const std::string disk = std::string("/dev/") + PATH;
    /* Device 0, zone 0, then the switch's state. */
    const std::string op4 = le32(2) + le32(4) + zeros(8);
    struct fail_case {
        const char *what;
        std::function<long()> on, off;
    };
    const fail_case cases[] = {
        {"forced I/O errors", [&] { return modreq("2", op4 + le32(1) + zeros(124)); },
         [&] { return modreq("2", op4 + le32(0) + zeros(124)); }},
        {"admin offline", [&] { return mgmt("0x0000A609", ""); }, [&] { return mgmt("0x0000A60A", ""); }},
    };
    for (const fail_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.on(), 0);
        scsi_out o = scsi("2800" + ztc_be_hex(40, 4) + "00" + ztc_be_hex(16, 2) + "00", {"--in", "8192"});
        EXPECT_EQ(o.status, 0);
        EXPECT_NE(o.head.rfind("host 0 ", 0), 0u) << "READ(10): " << o.head;
        o = scsi("2a00" + ztc_be_hex(40, 4) + "00" + ztc_be_hex(16, 2) + "00", {"--data", write_tmp("o.bin", other)});
        EXPECT_EQ(o.status, 0);
        EXPECT_NE(o.head.rfind("host 0 ", 0), 0u) << "WRITE(10): " << o.head;
        std::vector<std::string> l = node("pxmprobe", {"node", disk, "lseek", "20480", "read", "4096"});
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(l.back(), std::to_string(-EIO)) << "disk node read";
        l = node("pxmprobe", {"node", disk, "lseek", "20480", "write", hex_of(other.substr(0, 4096))});
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(l.back(), std::to_string(-EIO)) << "disk node write";
        vm_result r = io({"--rw", "randrw", "--bs", "4096", "--offset", "1048576", "--size", "1048576", "--ios", "16"});
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_EQ(field(r.out, "read", "errors") + field(r.out, "write", "errors"), 16) << r.out;

        ASSERT_EQ(c.off(), 0);
        EXPECT_EQ(read10(40, 16), hex_of(kept)) << "no failed write landed";
        r = io({"--rw", "randrw", "--bs", "4096", "--offset", "1048576", "--size", "1048576", "--ios", "16",
                "--verify"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    const std::string s = bdev();
    EXPECT_EQ(colon_value(s, "NIO allocated"), colon_value(s, "NIO freed")) << s;
}

/* The application's reserve behind the visible capacity: 16 bytes written
 * at offset 100 read back, beside the zeros of the rest of their block;
 * ranges beyond one block are refused. */
TEST_F(DiskHost, AppDataRoundTripsWithinABlock)
{
    ASSERT_NO_FATAL_FAILURE(start_drive());
    ASSERT_NO_FATAL_FAILURE(format_and_prepare({"raid", 1, 0, 4096}));
    /* The record names the caller's buffer at 16. */
    auto app = [&](uint32_t op, uint64_t off, uint64_t len, const std::string &buf, std::string *back = nullptr) {
        std::vector<std::string> l = node(
            "pxmprobe", {"node", "/dev/ztca0", "ioctl", "0xC020A608",
                         le32(op) + le32(0) + le64(off) + zeros(8) + le64(len), "--ptr", "16", buf});
        if (l.empty())
            return -9999L;
        if (back)
            *back = l.size() > 2 ? l[2] : "";
        return std::stol(l[0]);
    };
    const std::string data = "0123456789abcdeffedcba9876543210";
    ASSERT_EQ(app(0x17, 100, 16, data), 0);
    std::string back;
    ASSERT_EQ(app(0x11, 100, 16, zeros(16), &back), 0);
    EXPECT_EQ(back, data);
    ASSERT_EQ(app(0x11, 84, 48, zeros(48), &back), 0);
    EXPECT_EQ(back, zeros(16) + data + zeros(16)) << "the block around them";

    struct bad_case {
        uint32_t op;
        uint64_t off, len;
        const char *what;
    };
    const bad_case bad[] = {
        {0x11, 4090, 16, "a read across a block"},
        {0x17, 4095, 2, "a write across a block"},
    };
    for (const bad_case &c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(app(c.op, c.off, c.len, zeros(c.len)), -EINVAL);
    }
    ASSERT_EQ(app(0x11, 100, 16, zeros(16), &back), 0);
    EXPECT_EQ(back, data) << "a refused write changes nothing";
}

/* What was written reads back after the module is reloaded and after a
 * clean stop and start, whose start finds the map dump the stop wrote. */
TEST_F(DiskHost, DataOutlivesAReloadAndACleanRestart)
{
    ASSERT_NO_FATAL_FAILURE(start_drive());
    ASSERT_NO_FATAL_FAILURE(format_and_prepare({"raid", 1, 0}));
    const std::vector<std::string> w = {"--rw", "randwrite", "--bs", "4096", "--offset", "512", "--size", "8388608",
                                        "--threads", "4", "--iodepth", "8", "--ios", "2000", "--seed", "7",
                                        "--verify-log", tmp_ + "/log"};
    vm_result r = io(w);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> check = {"--check-log", tmp_ + "/log", "--threads", "4", "--iodepth", "8"};

    ASSERT_EQ(vm({"unload", "ztcv2"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(load_drive());
    r = io(check);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "verify", "bad"), 0) << r.out;

    ASSERT_EQ(vm({"stop"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_FALSE(any_line_has(dmesg(), "System validation in progress"));
    const std::vector<std::string> ring = split_lines(regfile_all("ztcdrivea0", "dbuf"));
    EXPECT_TRUE(any_line_has(ring, "paging: done reading the map dump. ret=0"));
    EXPECT_TRUE(any_line_has(ring, "paging: read data nodes done: rmap_read_l0=0 9 3"));
    r = io(check);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "verify", "bad"), 0) << r.out;
}

/* The host's storage side end to end: a test module's memory-backed adapter,
 * `vmhost disks`, `vmhost scsi` and the disk node through pxmprobe. */
#include "e2e/fixture/vmhost_fixture.h"

#include "test_util.h"

#include <sys/stat.h>

namespace {

/* `vmhost scsi`'s data lines joined, without their spaces. */
std::string data_of(const std::vector<std::string> &lines, size_t from)
{
    std::string s;
    // Starts behind the outcome and sense lines. When `from` is past the last line the result is
    // empty, which is what a command without data should give.
    for (size_t i = from; i < lines.size(); i++)
        for (char c : lines[i])
            if (c != ' ')
                s += c;
    return s;
}

// i * 13 alone repeats every 256 bytes, so i >> 9 adds one for each 512-byte block to tell blocks
// apart. With seed 5, byte 0 is 5 and byte 512 is 6; a swapped or repeated block therefore shows.
std::string bytes(size_t n, unsigned seed)
{
    std::string b(n, 0);
    for (size_t i = 0; i < n; i++)
        b[i] = (char)(i * 13 + (i >> 9) + seed);
    return b;
}

// The host is not running when a test begins: call start_host first and then load, since the
// module goes into the running host.
class Storage : public StoppedHostTest {
protected:
    void load(const std::vector<std::string> &params = {}) { load_module("ztctestscsi", params); }
    // Returns the output lines; `status` and `err` are filled only when the caller passes them, so
    // a caller that needs neither can leave them out.
    std::vector<std::string> scsi(const std::vector<std::string> &args, int *status = nullptr, int *err = nullptr)
    {
        std::vector<std::string> a{"scsi"};
        a.insert(a.end(), args.begin(), args.end());
        vm_result r = vm(a);
        if (status)
            *status = r.status;
        if (err)
            *err = r.error();
        return split_lines(r.out);
    }
    std::vector<std::string> node_lines(const std::vector<std::string> &args, int *status)
    {
        std::vector<std::string> a{"node"};
        a.insert(a.end(), args.begin(), args.end());
        return node("pxmprobe", a, status);
    }
};

constexpr const char *HEADER = "PATH\tBLOCKS\tBLOCK_LEN\tQDEPTH\tVENDOR\tPRODUCT\tUNIT_SERIAL";

TEST_F(Storage, DisksListsEveryClaimedPathAndNoneOnceUnloaded)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    vm_result r = vm({"disks"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without an adapter the list is still a success and consists of the header alone.
    EXPECT_EQ(split_lines(r.out), std::vector<std::string>{HEADER});

    ASSERT_NO_FATAL_FAILURE(load({"targets=2", "blocks=4096", "qdepth=12"}));
    r = vm({"disks"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each parameter can be followed into the rows: two targets give T0 and T1, and 4096 blocks
    // and depth 12 fill their columns.
    EXPECT_EQ(split_lines(r.out), (std::vector<std::string>{
                                      HEADER,
                                      "tgt:C0:T0:L0\t4096\t512\t12\tZTCTEST\tMEMDISK\ttgt-T0",
                                      "tgt:C0:T1:L0\t4096\t512\t12\tZTCTEST\tMEMDISK\ttgt-T1",
                                  }));
    struct stat st;
    EXPECT_EQ(lstat((run_ + "/dev/tgt:C0:T1:L0").c_str(), &st), 0);

    // Unloading has to take away both the rows and the device node of each path.
    ASSERT_EQ(vm({"unload", "ztctestscsi"}).status, 0);
    r = vm({"disks"});
    EXPECT_EQ(split_lines(r.out), std::vector<std::string>{HEADER});
    EXPECT_NE(lstat((run_ + "/dev/tgt:C0:T0:L0").c_str(), &st), 0) << "the node outlived its path";
}

TEST_F(Storage, ScsiSendsOneCommandAndPrintsItsOutcome)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_NO_FATAL_FAILURE(load());
    const std::string path = "tgt:C0:T0:L0";

    struct cmd_case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> head;  /* the first lines exactly */
        std::string data;               /* the data lines, joined */
    };
    // Spaces in the command's hex are accepted anywhere. The INQUIRY asks for 0x24, that is 36
    // bytes: 8 of header and 28 of names. READ CAPACITY gives the last block, 0x7ff, so the disk
    // has 2048 blocks, of 0x200 = 512 bytes each.
    const cmd_case cases[] = {
        {"TEST UNIT READY", {path, "000000000000"}, {"host 0 device 0 xfer 0"}, ""},
        {"INQUIRY cut to 36", {path, "12 00 00 00 24 00", "--in", "36"},
         {"host 0 device 0 xfer 36", "00 00 05 00 5b 00 00 00 5a 54 43 54 45 53 54 20"},
         "000005005b000000" + ztc_hex("ZTCTEST MEMDISK         1.0 ")},
        {"READ CAPACITY(16)", {path, "9e10000000000000000000000020 0000", "--in", "32"},
         {"host 0 device 0 xfer 32"}, "00000000000007ff00000200" + std::string(40, '0')},
        {"an opcode it does not know", {path, "1a0000000000", "--in", "64"},
         {"host 0 device 2 xfer 0", "sense 70 00 05 00 00 00 00 0a 00 00 00 00 20 00 00 00 00 00"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int status = -1;
        std::vector<std::string> out = scsi(c.args, &status);
        // Holds for the unknown opcode as well: an error reported by the device is printed as an
        // outcome and does not make the program fail.
        EXPECT_EQ(status, 0);
        ASSERT_GE(out.size(), c.head.size());
        for (size_t i = 0; i < c.head.size(); i++)
            EXPECT_EQ(out[i], c.head[i]);
        // A sense line, if present, comes between the outcome and the data. The second INQUIRY
        // line in `head` is already data, so there the joining starts at 1 and covers it again.
        size_t data_from = c.head.size() > 1 && c.head[1].rfind("sense ", 0) == 0 ? 2 : 1;
        EXPECT_EQ(data_of(out, data_from), c.data);
    }

    /* Data out, then back in. */
    std::string blob = bytes(1024, 5);
    std::string file = write_tmp("blob", blob);
    int status = -1;
    // Writes two blocks from block 0x10, 1024 bytes in all; the command after it reads the same
    // range back.
    EXPECT_EQ(scsi({path, "2a00000000100000020000", "--data", file}, &status),
              std::vector<std::string>{"host 0 device 0 xfer 1024"});
    EXPECT_EQ(status, 0);
    std::vector<std::string> out = scsi({path, "28000000001000000200 00", "--in", "1024"}, &status);
    EXPECT_EQ(status, 0);
    // One outcome line, then 1024 bytes at 16 to a line, which makes 64.
    ASSERT_EQ(out.size(), 1u + 64u);
    EXPECT_EQ(out[0], "host 0 device 0 xfer 1024");
    EXPECT_EQ(data_of(out, 1), ztc_hex(blob));

    struct bad_case {
        const char *what;
        std::vector<std::string> args;
        int err;
    };
    // In the last case 0x81 is 129 blocks, and 129 * 512 = 66048 bytes, one block more than 64
    // KiB.
    const bad_case bad[] = {
        {"no such path", {"tgt:C0:T9:L0", "000000000000"}, -ENOENT},
        {"not hex", {path, "zz"}, -EINVAL},
        {"odd digits", {path, "000"}, -EINVAL},
        {"beyond the transfer limit", {path, "28000000000000008100", "--in", "66048"}, -EINVAL},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.what);
        // Set anew for each case, so an error left from the one before cannot satisfy the check.
        int err = 0;
        scsi(c.args, &status, &err);
        EXPECT_NE(status, 0);
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(Storage, DiskNodeThroughPxmprobe)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    // Transfers are held to 16 KiB, so the 80 KiB below must be split: 81920 / 16384 = 5.
    ASSERT_NO_FATAL_FAILURE(load({"blocks=1024", "xfer_kb=16"}));
    const std::string node = "/dev/tgt:C0:T0:L0";
    const std::string end = std::to_string(1024 * 512);
    /* 80 KiB at 4 KiB: five commands each way. */
    std::string blob = bytes(80 * 1024, 9);
    std::string file = write_tmp("blob", blob);
    int status = -1;
    // The operations share one open file and its position, so the second lseek is needed to go
    // back to the data just written.
    std::vector<std::string> out = node_lines({node, "lseek", "4096", "write", "@" + file, "lseek", "4096",
                                               "read", std::to_string(blob.size()), "lseek", end, "read", "512"},
                                              &status);
    EXPECT_EQ(status, 0);
    // An lseek or a write prints one line and a read two, its count and its bytes: 1 + 1 + 1 + 2 +
    // 1 + 2 = 8.
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[0], "4096");
    EXPECT_EQ(out[1], std::to_string(blob.size()));
    EXPECT_EQ(out[3], std::to_string(blob.size()));
    // A plain comparison instead of EXPECT_EQ, which would print both strings of 163840 digits on
    // a mismatch.
    EXPECT_TRUE(out[4] == ztc_hex(blob)) << "the bytes read back differ";
    EXPECT_EQ(out[5], end);
    EXPECT_EQ(out[6], "0");     /* a read at the end */

    // The length is a whole block, but offset 100 is not a multiple of 512, so the position alone
    // causes the -22. A failed read prints no data line, hence two lines.
    out = node_lines({node, "lseek", "100", "read", "512"}, &status);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], "-22");
    out = node_lines({node, "lseek", end, "write", "00000000"}, &status);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], "-22");   /* unaligned length before the end test */
    // 1024 hex digits are 512 bytes, one whole block. With the alignment in order, the write
    // reaches the end-of-disk test and gets -28, ENOSPC, where a read at the same place returned
    // 0.
    out = node_lines({node, "lseek", end, "write", std::string(1024, 'a')}, &status);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], "-28");

    ASSERT_EQ(vm({"unload", "ztctestscsi"}).status, 0);
    // The node went away with the module, so the probe must now fail.
    out = node_lines({node, "read", "512"}, &status);
    EXPECT_NE(status, 0);
}

} // namespace

/* The drive's zones as SCSI disks end to end: a prepared zone's path in
 * `vmhost disks`, the adapter's answers through `vmhost scsi`, the disk
 * node's refusals and the adapters' SAS addresses. */
#include "e2e/fixture/vmhost_fixture.h"

#include "test_util.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

constexpr const char *HEADER = "PATH\tBLOCKS\tBLOCK_LEN\tQDEPTH\tVENDOR\tPRODUCT\tUNIT_SERIAL";
constexpr const char *PATH_A = "ztca:C0:T0:L0";

// Counts bytes, not digits: zeros(56) is 112 characters.
std::string zeros(size_t n) { return std::string(2 * n, '0'); }

std::vector<std::string> fields(const std::string &row)
{
    // Empty columns are kept, so indexes stay aligned with HEADER, and a row without a tab gives
    // one field.
    std::vector<std::string> f;
    size_t p = 0;
    for (size_t q; (q = row.find('\t', p)) != std::string::npos; p = q + 1)
        f.push_back(row.substr(p, q - p));
    f.push_back(row.substr(p));
    return f;
}

uint64_t le_at_hex(const std::string &hex, size_t off, int bytes)
{
    // Starts at the highest byte and shifts down to the lowest: "78563412" at offset 0 over 4
    // bytes gives 0x12345678. The offset counts bytes, hence the doubling.
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | std::stoul(hex.substr(2 * (off + i), 2), nullptr, 16);
    return v;
}

uint64_t be_at_hex(const std::string &hex, size_t off, int bytes)
{
    // Big-endian digits already stand in reading order, so one conversion does; more than 8 bytes
    // would overflow it and throw.
    return std::stoull(hex.substr(2 * off, 2 * bytes), nullptr, 16);
}


struct scsi_out {
    // The exit status of vmhost, not of the command: a command ended by CHECK CONDITION still
    // leaves 0 here and shows as "device 2" in head.
    int status = -1;
    std::string head;   /* "host H device D xfer N" */
    std::string sense;  /* 18 bytes hex, empty without CHECK CONDITION */
    std::string data;   /* data-in hex */
};

} // namespace

// Tests call start first, then format and prepare a zone, and only then ask for its disk. Unlike a
// one-card fixture, the helpers take the card's letter or path, so two cards can be driven side by
// side.
class AdapterHost : public StoppedHostTest {
protected:
    // The order of the serials decides the letters: the first card becomes ztca, the second ztcb.
    void start(const std::vector<std::string> &serials)
    {
        std::vector<std::string> args{"start"};
        for (const std::string &s : serials) {
            ASSERT_NO_FATAL_FAILURE(mkcard(s));
            args.push_back("--card");
            args.push_back(card(s));
        }
        vm_result r = vm(args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
        ASSERT_EQ(vm({"load", "ztcv2", "eb_per_schan=1024"}).status, 0);
    }
    long mgmt(char card_letter, const std::string &nr, const std::string &rec, std::string *out = nullptr)
    {
        std::vector<std::string> l =
            node("pxmprobe", {"node", std::string("/dev/ztc") + card_letter + "0", "ioctl", nr, rec});
        if (l.empty())
            return -9999;
        // The probe prints the ioctl's result first and the record as the driver left it second;
        // out is emptied when there is no second line.
        if (out)
            *out = l.size() > 1 ? l[1] : "";
        return std::stol(l[0]);
    }
    /* "*" to the scheduler's format file, then prepare with a zeroed record. */
    void format_and_prepare(char card_letter)
    {
        ASSERT_EQ(regwrite(std::string("ztcsch") + card_letter, "format", "*"), 1);
        ASSERT_NO_FATAL_FAILURE(prepare(card_letter));
    }
    // Apart from the format so that a test can look at a zone that is formatted but not yet
    // prepared.
    void prepare(char card_letter)
    {
        std::string rec;
        ASSERT_EQ(mgmt(card_letter, "0x4038A603", zeros(56), &rec), 0);
        // Kept for expected_blocks, which therefore needs a prepare before it. One value serves
        // the fixture, so with two cards it is that of the card prepared last.
        reserved_ = le_at_hex(rec, 28, 4);
    }
    std::vector<std::string> disks()
    {
        vm_result r = vm({"disks"});
        EXPECT_EQ(r.status, 0) << r.err;
        return split_lines(r.out);
    }
    scsi_out scsi(const std::string &path, const std::string &cdb, const std::vector<std::string> &more)
    {
        std::vector<std::string> a{"scsi", path, cdb};
        a.insert(a.end(), more.begin(), more.end());
        vm_result r = vm(a);
        scsi_out o;
        o.status = r.status;
        std::vector<std::string> l = split_lines(r.out);
        size_t i = 0;
        if (i < l.size())
            o.head = l[i++];
        // The sense line is optional and comes before the data. Its prefix is cut off here, and
        // the index moves on so that the sense bytes don't end up in data.
        if (i < l.size() && l[i].rfind("sense ", 0) == 0) {
            for (char c : l[i].substr(6))
                if (c != ' ')
                    o.sense += c;
            i++;
        }
        for (; i < l.size(); i++)
            for (char c : l[i])
                if (c != ' ')
                    o.data += c;
        return o;
    }
    /* The zone's capacity as the host should see it. */
    uint64_t expected_blocks(char card_letter)
    {
        std::string rec;
        EXPECT_EQ(mgmt(card_letter, "0x8080A602", zeros(128), &rec), 0);
        // The record gives the size in bytes at offset 16, and the reserve is hidden from the
        // host. 1052672 bytes with 4096 reserved would be 1048576 / 512 = 2048 blocks.
        return (le_at_hex(rec, 16, 8) - reserved_) / 512;
    }
    uint64_t reserved_ = 0;     /* app_reserved_bytes prepare gave back */
    /* The depth of a path: handoff workers (at most 8), two queues of 128,
     * one completion object per CPU. */
    static std::string expected_depth()
    {
        // hardware_concurrency may return 0 when the count is unknown, so at least one CPU is
        // assumed.
        const unsigned c = std::max(1u, std::thread::hardware_concurrency());
        // With 4 CPUs this is 4 + 254 + 4 = 262; with 16 the workers stop at 8, giving 8 + 254 +
        // 16 = 278.
        return std::to_string(std::min(c, 8u) + 254 + c);
    }
};

TEST_F(AdapterHost, PreparedZoneIsADiskAndStaysOneAfterAReload)
{
    ASSERT_NO_FATAL_FAILURE(start({"SJT1234"}));
    ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);
    EXPECT_EQ(disks(), std::vector<std::string>{HEADER}) << "a zone without an FTL has no path";
    ASSERT_NO_FATAL_FAILURE(prepare('a'));

    // Computed after prepare, since it subtracts the reserve that prepare handed back.
    const std::string blocks = std::to_string(expected_blocks('a'));
    const std::vector<std::string> row = {PATH_A, blocks, "512", expected_depth(), "ZTC", "MODEL-0040", "SJT1234-0"};
    std::vector<std::string> l = disks();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], HEADER);
    EXPECT_EQ(fields(l[1]), row);
    /* Block-init-done on a registered adapter changes nothing. */
    EXPECT_EQ(mgmt('a', "0x0000A60E", ""), 0);
    EXPECT_EQ(disks(), l);

    ASSERT_EQ(vm({"unload", "ztcv2"}).status, 0);
    EXPECT_EQ(disks(), std::vector<std::string>{HEADER});
    ASSERT_EQ(vm({"load", "ztcv2", "eb_per_schan=1024"}).status, 0);
    // No prepare is sent after the reload: the zone must come back as the same disk, with the same
    // size and serial, from what the card holds.
    l = disks();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(fields(l[1]), row);

    /* The node: a block never written reads as zeros; unaligned refused. */
    const std::string node_path = std::string("/dev/") + PATH_A;
    int status = 0;
    // A read that succeeds prints its byte count and then the data in hex; one that fails ends
    // with the negative errno.
    std::vector<std::string> out = node("pxmprobe", {"node", node_path, "read", "4096"}, &status);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "4096");
    EXPECT_EQ(out[1], zeros(4096));
    // 100 bytes is not a multiple of the 512-byte block.
    out = node("pxmprobe", {"node", node_path, "read", "100"}, &status);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), std::to_string(-EINVAL));
    /* The read was handed to a worker of the zone. */
    const std::string hm = regfile("ztcdrivea0", "hm_a0_stats");
    EXPECT_NE(hm.find("Global entries currently available    = 256\n"), std::string::npos) << hm;
    // Summed over the workers, since which one takes the read is not fixed. The total is 1 because
    // the refused 100-byte read is never handed over.
    uint64_t handed = 0;
    for (const std::string &s : split_lines(hm))
        if (s.find(" rqs processed ") != std::string::npos)
            handed += std::stoull(s.substr(s.find('=') + 1));
    EXPECT_EQ(handed, 1u) << hm;

    ASSERT_EQ(vm({"unload", "ztcv2"}).status, 0);
    EXPECT_NE(access((run_ + "/dev/" + PATH_A).c_str(), F_OK), 0) << "the node goes with the path";
}

TEST_F(AdapterHost, CommandTable)
{
    ASSERT_NO_FATAL_FAILURE(start({"SJT1234"}));
    ASSERT_NO_FATAL_FAILURE(format_and_prepare('a'));
    const uint64_t blocks = expected_blocks('a');
    const std::string block = write_tmp("block.bin", std::string(512, 'x'));

    /* Sense of ILLEGAL REQUEST with its code and field pointer. */
    auto illegal = [](int asc, int fp) {
        // Fixed-format sense of 18 bytes: key 5 at byte 2, 10 further bytes announced at byte 7,
        // the code at byte 12, and c0 at byte 15 marking the last two bytes as a pointer into the
        // CDB. illegal(0x20, 1) blames byte 1 of the CDB.
        return "f0000500000000" + ztc_be_hex(10, 1) + "00000000" + ztc_be_hex(asc, 1) + "0000c0" + ztc_be_hex(fp, 2);
    };
    struct scase {
        const char *what;
        std::string cdb;
        std::vector<std::string> more;
        std::string head;
        std::string sense;
        /* Data-in: exact, or only its start when prefix is set. */
        std::string data;
        bool prefix;
    };
    const std::string unit = ztc_hex("SJT1234-0");
    // An 8-byte header, then vendor in 8 characters, product in 16, revision in 4 and the serial
    // padded to 20: 56 bytes. The full answer adds 40 zero bytes to make 96, and the cut one keeps
    // the first 36, ending before the serial.
    const std::string std_inq = "000002005c000073" + ztc_hex("ZTC     MODEL-0040      5.4 SJT1234-0") +
                                ztc_hex(std::string(11, ' '));
    // READ CAPACITY reports the last block's address, hence blocks - 1. The two one-block writes
    // sit on either side of that limit: at blocks the command is refused with code 0x21, at blocks
    // - 1 it passes.
    const scase cases[] = {
        {"TEST UNIT READY", "000000000000", {}, "host 0 device 0 xfer 0", "", "", false},
        {"standard INQUIRY", "120000006000", {"--in", "96"}, "host 0 device 0 xfer 96", "", std_inq + zeros(40), false},
        {"INQUIRY cut to its allocation length", "120000002400", {"--in", "96"}, "host 0 device 0 xfer 36", "",
         std_inq.substr(0, 72), false},
        {"supported pages", "120100ff0000", {"--in", "255"}, "host 0 device 0 xfer 9", "", "00000005008083b0b1", false},
        {"unit serial", "120180002400", {"--in", "36"}, "host 0 device 0 xfer 36", "",
         "00800020" + unit + ztc_hex(std::string(32 - 9, ' ')), false},
        {"device identification", "120183001000", {"--in", "16"}, "host 0 device 0 xfer 16", "", "0083000c01030008",
         true},
        {"block limits", "1201b0003c00", {"--in", "60"}, "host 0 device 0 xfer 60", "", "00b00038", true},
        {"characteristics", "1201b1004000", {"--in", "64"}, "host 0 device 0 xfer 64", "",
         "00b1003c0001" + zeros(58), false},
        {"our page", "1201c0003400", {"--in", "52"}, "host 0 device 0 xfer 52", "",
         "00c00030" + ztc_hex("?ftw") + zeros(4) + "00000000" + zeros(4) + ztc_hex("ztca") + zeros(28), false},
        {"page 0x81", "120181002400", {"--in", "36"}, "host 0 device 2 xfer 0", illegal(0x20, 1), "", false},
        {"READ CAPACITY(10)", "25000000000000000000", {"--in", "8"}, "host 0 device 0 xfer 8", "",
         ztc_be_hex(blocks - 1, 4) + "00000200", false},
        {"READ CAPACITY(16)", "9e100000000000000000000000200000", {"--in", "32"}, "host 0 device 0 xfer 32", "",
         ztc_be_hex(blocks - 1, 8) + "00000200" + "0003" + "0008" + zeros(16), false},
        {"READ CAPACITY(16)'s other actions", "9e110000000000000000000000200000", {"--in", "32"},
         "host 0 device 2 xfer 0", illegal(0x20, 0), "", false},
        {"REPORT LUNS", "a0" + zeros(5) + "00000010" + "0000", {"--in", "16"}, "host 0 device 0 xfer 16", "",
         "00000008" + zeros(12), false},
        {"REQUEST SENSE, 252 bytes", "03000000fc00", {"--in", "252"}, "host 0 device 0 xfer 64", "",
         "f00000000000000a" + zeros(56), false},
        {"REQUEST SENSE, 18 bytes", "030000001200", {"--in", "18"}, "host 0 device 0 xfer 18", "",
         "f00000000000000a" + zeros(10), false},
        {"MODE SENSE(6)", "1a0000000000", {"--in", "64"}, "host 0 device 2 xfer 0", illegal(0x20, 2), "", false},
        {"MODE SENSE(10)", "5a000000000000004000", {"--in", "64"}, "host 0 device 2 xfer 0", illegal(0x20, 0), "",
         false},
        {"WRITE(10) one block past the end", "2a00" + ztc_be_hex(blocks, 4) + "00000100", {"--data", block},
         "host 0 device 2 xfer 0", illegal(0x21, 1), "", false},
        {"WRITE(10) of the last block is written as a sector write", "2a00" + ztc_be_hex(blocks - 1, 4) + "00000100",
         {"--data", block}, "host 0 device 0 xfer 512", "", "", false},
        {"READ(10) of no blocks", "28000000000000000000", {}, "host 0 device 0 xfer 0", "", "", false},
    };
    for (const scase &c : cases) {
        SCOPED_TRACE(c.what);
        const scsi_out o = scsi(PATH_A, c.cdb, c.more);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.head, c.head);
        EXPECT_EQ(o.sense, c.sense);
        // Prefix rows pin only the fixed start of the answer; the fields behind it are checked
        // after the loop.
        if (c.prefix)
            EXPECT_EQ(o.data.substr(0, c.data.size()), c.data);
        else
            EXPECT_EQ(o.data, c.data);
    }
    // The refused WRITE(10) of the table also leaves this line in the log, so the check must
    // follow the loop.
    EXPECT_TRUE(any_line_has(split_lines(regfile_all("ztcdrivea0", "dbuf")),
                             "WRITE past end of device on major 254 - " + std::to_string(blocks) + " + 1 > " +
                                 std::to_string(blocks)));

    /* Block limits: the most one request takes, in blocks, twice. */
    const std::string lim = scsi(PATH_A, "1201b0003c00", {"--in", "60"}).data;
    // Digits 16 to 23 are bytes 8 to 11 of the page, the maximum transfer length, and digits 24 to
    // 31 the optimal one.
    EXPECT_EQ(lim.substr(16, 8), lim.substr(24, 8));
    EXPECT_NE(be_at_hex(lim, 8, 4), 0u);
    /* The designator is a NAA 5 address of the target. */
    const std::string id = scsi(PATH_A, "120183001000", {"--in", "16"}).data;
    // The page header and the designator header take 4 bytes each, so the address starts at byte
    // 8, digit 16, and its first digit is the NAA type.
    EXPECT_EQ(id[16], '5');
    // Byte 15 is the last of the address; its two lowest bits must both be set.
    EXPECT_EQ(be_at_hex(id, 15, 1) & 3, 3u);
}

TEST_F(AdapterHost, NumberedSerialsGiveTheirCardsOwnAddresses)
{
    ASSERT_NO_FATAL_FAILURE(start({"SJT1234", "SJT1236"}));
    ASSERT_NO_FATAL_FAILURE(format_and_prepare('a'));
    ASSERT_NO_FATAL_FAILURE(format_and_prepare('b'));
    std::vector<std::string> l = disks();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(fields(l[1])[0], PATH_A);
    EXPECT_EQ(fields(l[2])[0], "ztcb:C0:T0:L0");
    EXPECT_EQ(fields(l[2])[6], "SJT1236-0");
    // All 8 bytes of the address are read, to compare the cards bit by bit.
    const uint64_t a = be_at_hex(scsi(PATH_A, "120183001000", {"--in", "16"}).data, 8, 8);
    const uint64_t b = be_at_hex(scsi("ztcb:C0:T0:L0", "120183001000", {"--in", "16"}).data, 8, 8);
    /* The digits number the card: they sit at bit 12 of the address. */
    EXPECT_EQ(a ^ b, (uint64_t)(1234 ^ 1236) << 12);
    ASSERT_EQ(vm({"unload", "ztcv2"}).status, 0);
    // One unload takes the paths of both cards away.
    EXPECT_EQ(disks(), std::vector<std::string>{HEADER});
}

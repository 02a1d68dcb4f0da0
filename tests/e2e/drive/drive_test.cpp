/* The drive submodule end to end: ztcv2 at its default stack on a default
 * card, a fresh card that announces no zone, the zone a format announces
 * attached in the limited state, its management device and module 2. */
#include "e2e/fixture/vmhost_fixture.h"
#include "e2e/fixture/host_hex.h"

#include "test_util.h"

#include <unistd.h>

#include <cstring>
#include <fstream>

namespace {

// Splits on every single space, so "1 34 7" gives "1", "34", "7". Two spaces in a row would yield
// an empty word between them, a trailing space adds nothing, and an empty string gives an empty
// list.
std::vector<std::string> split_words(const std::string &t)
{
    std::vector<std::string> w;
    size_t p = 0;
    while (p < t.size()) {
        size_t q = t.find(' ', p);
        if (q == std::string::npos)
            q = t.size();
        w.push_back(t.substr(p, q - p));
        // Steps over the space. After the last word q is t.size(), so p lands one past the end and
        // the loop stops.
        p = q + 1;
    }
    return w;
}

// Counts matching lines, not matches: a line holding the text twice still adds one. The reboot
// test relies on this to tell exactly one start message from several.
size_t count_with(const std::vector<std::string> &lines, const std::string &text)
{
    size_t n = 0;
    for (const std::string &l : lines)
        n += l.find(text) != std::string::npos;
    return n;
}

// Reads a little-endian 32-bit word from a record printed as hex. off counts bytes of the record,
// and each byte takes two digits, hence the factor 2. A record too short for the word makes substr
// or stoul throw, which fails the test instead of returning a made-up value.
uint32_t u32_at_hex(const std::string &hex, size_t off)
{
    uint32_t v = 0;
    // Goes from the highest byte down so that each shift makes room for the next lower one:
    // "00100000" is the bytes 00 10 00 00 and gives 0x1000, 4096.
    for (int i = 3; i >= 0; i--)
        v = v << 8 | (uint32_t)std::stoul(hex.substr(2 * (off + i), 2), nullptr, 16);
    return v;
}

}  // namespace

// Shared steps for the drive tests. The helpers return void because ASSERT_* only leaves the
// function it stands in; callers wrap them in ASSERT_NO_FATAL_FAILURE, or a failed setup would let
// the test run on.
class DriveHost : public StoppedHostTest {
protected:
    void start_drive()
    {
        ASSERT_NO_FATAL_FAILURE(mkcard("SJT1234"));
        ASSERT_NO_FATAL_FAILURE(restart());
    }
    /* The host again on the same card, ztcv2 at its default stack. */
    void restart(const std::string &extra = "")
    {
        // The order matters to the tests: host first, then ztccommon, then ztcv2. The card itself
        // must already have been made by mkcard, which start_drive does once; calling restart
        // again keeps whatever the card holds.
        vm_result r = vm({"start", "--card", card("SJT1234")});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
        std::vector<std::string> load = {"load", "ztcv2", "eb_per_schan=1024"};
        if (!extra.empty())
            load.push_back(extra);
        r = vm(load);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Looks in the host's own /dev under its run directory, not in the /dev of the machine running
    // the test.
    bool has_node(const std::string &name) { return access((run_ + "/dev/" + name).c_str(), F_OK) == 0; }
    /* The ring of the zone's control, one line per entry. */
    std::vector<std::string> ring() { return split_lines(regfile_all("ztcdrivea0", "dbuf")); }
    /* A second user holding /dev/ztca0 open until released. */
    struct holder {
        // Write end of the pipe that the probe waits on; -1 until hold has filled it.
        int in = -1;
        probe_proc p;
    };
    void hold(holder *h)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The probe gets the read end of the pipe as its input, so it stays in "wait", with the
        // node open, until release writes a line.
        h->p = spawn("pxmprobe", {"node", "/dev/ztca0", "wait"}, fds[0]);
        track(h->p);
        close(fds[0]);
        h->in = fds[1];
        // Waiting for the probe's own message closes a race: without it the caller could test for
        // -EBUSY before the node is open and see the request succeed.
        ASSERT_TRUE(ztc_wait_for([&] { return read_file(h->p.out).find("waiting") != std::string::npos; }, 10000));
    }
    void release(holder *h)
    {
        // One newline ends the probe's wait. Reaping it afterwards makes sure its descriptor is
        // closed before the caller goes on to unload or prepare.
        ASSERT_EQ(write(h->in, "\n", 1), 1);
        close(h->in);
        EXPECT_EQ(wait(h->p), 0);
    }
    /* The zone parameters record as the management device gives it. */
    std::string zp_of()
    {
        std::string zp;
        // The command word carries the record size in its upper half, as Linux ioctl numbers do:
        // 0x8A88 is the read direction plus 0xA88, which is 2696 bytes.
        ioctl(0x8A88A619, zeros(2696), &zp);
        return zp;
    }
    /* A module-2 request: its result and the record back. */
    long modreq(const std::string &hex, std::string *out = nullptr) { return ProbeTest::modreq("2", hex, out); }
};

TEST_F(DriveHost, DefaultStackLoadsTheDriveAndAFreshCardHasNoZone)
{
    ASSERT_NO_FATAL_FAILURE(start_drive());
    const std::string proc = cat("ztcv2");
    EXPECT_NE(proc.find("pmsD"), std::string::npos) << proc;
    EXPECT_NE(proc.find("ztcdrive"), std::string::npos) << proc;
    // Loading alone must not create a disk: no node and no major until a zone exists. The unload
    // at the end shows that the stack also comes down cleanly with nothing attached.
    EXPECT_FALSE(has_node("ztca0"));
    EXPECT_FALSE(any_line_has(dmesg(), "allocated major"));
    EXPECT_EQ(vm({"unload", "ztcv2"}).status, 0);
}

TEST_F(DriveHost, FormattedZoneIsAttachedNotReady)
{
    ASSERT_NO_FATAL_FAILURE(start_drive());
    ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);
    ASSERT_TRUE(has_node("ztca0"));
    // Checks order as well as presence: the major is allocated before the disk that uses it is
    // added.
    EXPECT_TRUE(lines_in_order(ring(), {"Device ztca allocated major[254]", "bdev: setup device completed",
                                        "Device configuration changed for ztca0.",
                                        "add_disk major 254 first_minor 0 minors 256"}));

    std::string rec;
    // 0xC038A601 breaks down as read and write, size 0x38 (56 bytes), type 0xA6, number 1. The
    // refusals further down change one of these parts at a time.
    EXPECT_EQ(ioctl(0xC038A601, zeros(56), &rec), 0);
    EXPECT_EQ(u32_at_hex(rec, 0), 115u);
    EXPECT_EQ(ioctl(0x8080A602, zeros(128), &rec), 0);
    EXPECT_EQ(u32_at_hex(rec, 0), 2u);
    // Bytes 8 to 47 must all be zero. The prepare test finds logical_size at 16, ftl_block at 32
    // and ftl_sector at 40 in this same range, and there they are set.
    EXPECT_EQ(rec.substr(8 * 2, 40 * 2), zeros(40)) << "FTL fields of a zone without an FTL";
    EXPECT_EQ(ioctl(0x800CA60F, zeros(12)), -ENODEV);
    EXPECT_TRUE(any_line_has(ring(), "get stats ioctl failed because card is not in READY state, state=2(ret=-19)"));
    /* Another size in the word, or another type, is not a command. */
    EXPECT_EQ(ioctl(0xC03CA601, zeros(60)), -EINVAL);
    // Type 0xA7 with the size and number of a valid command; the line before keeps the type and
    // number but says 0x3C, 60 bytes.
    EXPECT_EQ(ioctl(0xC038A701, zeros(56)), -EINVAL);
    /* Offline needs READY. */
    EXPECT_EQ(ioctl(0x0000A609, ""), -EINVAL);
    EXPECT_TRUE(any_line_has(ring(), "Admin offline of device ztca0 ignored due to bad state:2"));

    /* Module 2: length, version query, versions, ops, slots. */
    const std::string hdr2 = le32(2);
    struct mcase {
        std::string rec;
        long rc;
        const char *what;
    };
    // Each complete record is 144 bytes: the version at byte 0, the op at 4, then 136 bytes of
    // arguments. Op 1 takes the card at 8 and the zone at 12, op 4 its switch at 16. The last two
    // cases are one byte short and one byte long, so the length has to match exactly.
    const mcase cases[] = {
        {le32(1) + le32(6) + zeros(136), 0, "op 6 answers whatever the version"},
        {le32(1) + le32(0) + zeros(136), -EINVAL, "version 1"},
        {hdr2 + le32(5) + zeros(136), -EINVAL, "op 5"},
        {hdr2 + le32(7) + zeros(136), -EINVAL, "op 7"},
        {hdr2 + le32(1) + le32(0) + le32(0) + zeros(128), 0, "info of a0"},
        {hdr2 + le32(1) + le32(24) + le32(0) + zeros(128), -EINVAL, "card 24"},
        {hdr2 + le32(1) + le32(0) + le32(3) + zeros(128), -EINVAL, "zone 3"},
        {hdr2 + le32(1) + le32(1) + le32(0) + zeros(128), -ENODEV, "empty slot"},
        {hdr2 + le32(3) + zeros(136), -EINVAL, "no rebuild runs"},
        {hdr2 + le32(4) + zeros(8) + le32(1) + zeros(124), -EINVAL, "forced errors need READY"},
        {hdr2 + le32(4) + zeros(8) + le32(2) + zeros(124), -EINVAL, "state 2"},
        {hdr2 + le32(4) + zeros(8) + le32(0) + zeros(124), -EINVAL, "off while off"},
        {hdr2 + le32(0) + zeros(135), -EINVAL, "143 bytes"},
        {hdr2 + le32(0) + zeros(137), -EINVAL, "145 bytes"},
    };
    for (const mcase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(modreq(c.rec, &out), c.rc);
        // Digits 8 to 15 are the op at byte 4. For op 6 the answer carries version 2 in its first
        // word although the request said 1, which is how a caller can learn the version to use.
        if (c.rc == 0 && c.rec.substr(8, 8) == le32(6)) {
            EXPECT_EQ(u32_at_hex(out, 0), 2u);
        }
    }
    EXPECT_TRUE(any_line_has(dmesg(), "ztcdrive ioctl: Invalid buffer length, min required is 144, supplied 143"));
    std::string out;
    ASSERT_EQ(modreq(hdr2 + le32(1) + le32(0) + le32(0) + zeros(128), &out), 0);
    // The state at byte 16 agrees with the 2 that the management device gave above.
    EXPECT_EQ(u32_at_hex(out, 16), 2u);
    EXPECT_EQ(out.substr(0, 16), hdr2 + le32(1)) << "the header stays as sent";

    /* An open management device holds the module; closed, unload takes the zone away. */
    holder h;
    ASSERT_NO_FATAL_FAILURE(hold(&h));
    vm_result r = vm({"unload", "ztcv2"});
    // The refused unload must leave the module working, since the second unload after the release
    // has to succeed and remove the node.
    EXPECT_EQ(r.error(), -EBUSY) << r.err;
    ASSERT_NO_FATAL_FAILURE(release(&h));
    r = vm({"unload", "ztcv2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has_node("ztca0"));
}

/* Prepare formats the zone and starts it; the record comes back completed;
 * the FTL is up again after a reload and after a reboot. */
TEST_F(DriveHost, PrepareStartsTheZone)
{
    ASSERT_NO_FATAL_FAILURE(start_drive());
    ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);

    /* A second opener keeps prepare out. */
    holder h;
    ASSERT_NO_FATAL_FAILURE(hold(&h));
    // The holder is a second open of the node besides the one prepare itself comes through. The
    // same request succeeds once it is released.
    EXPECT_EQ(ioctl(0x4038A603, zeros(56)), -EBUSY);
    ASSERT_NO_FATAL_FAILURE(release(&h));

    std::string rec;
    // An all-zero record asks for the defaults, and the values chosen are written back into it:
    // 4096 at byte 0 and 512 at byte 8. The command word only says write, yet the record is still
    // expected back filled in.
    ASSERT_EQ(ioctl(0x4038A603, zeros(56), &rec), 0);
    EXPECT_EQ(u32_at_hex(rec, 0), 4096u);
    EXPECT_EQ(u32_at_hex(rec, 8), 512u);
    std::vector<std::string> log = dmesg();
    EXPECT_TRUE(lines_in_order(log, {"SN SJT1234: INFO. Started device ztca0. Size ",
                                     "SN SJT1234: INFO. ztca0: Prepare done"}));
    EXPECT_EQ(label_value(regfile("ztcscha", "info"), "Device Reconstruct Pending Slicemask"), "0x0");
    const std::string diags = regfile("ztcdrivea0", "diags");
    // Counters that must be zero on a zone nobody has written are pinned. The two entries ending
    // in "= " only need to be present, as their values are left open.
    EXPECT_TRUE(lines_in_order(split_lines(diags), {"Total Bytes Padded = 0", "GC Active = 0", "GC Data Moved = 0",
                                                    "Number of User writes waiting = 0", "RL wait count = ",
                                                    "Total Valid Data = 0", "Total Invalid Data = "}))
        << diags;
    ASSERT_EQ(ioctl(0x8080A602, zeros(128), &rec), 0);
    // State 1 is READY; the limited zone gave 2 for the same request.
    EXPECT_EQ(u32_at_hex(rec, 0), 1u);
    EXPECT_EQ(u32_at_hex(rec, 32), 4096u) << "ftl_block";
    EXPECT_EQ(u32_at_hex(rec, 40), 512u) << "ftl_sector";
    EXPECT_NE(rec.substr(16 * 2, 16), zeros(8)) << "logical_size";

    struct pcase {
        uint32_t off, value, back;
        const char *what;
    };
    // Each case sets one field of an otherwise zero record and reads the same field back, so a
    // value of 1 at byte 28 returns as 4096, one whole block.
    const pcase cases[] = {
        {28, 1, 4096, "app_reserved_bytes rounds up to a block"},
        {20, 1, 2, "raid comes back as the derived value"},
    };
    for (const pcase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string in_rec = zeros(56);
        // Offsets are doubled because the record is hex text; the 8 digits replaced are one 32-bit
        // word.
        in_rec.replace(2 * c.off, 8, le32(c.value));
        ASSERT_EQ(ioctl(0x4038A603, in_rec, &rec), 0);
        EXPECT_EQ(u32_at_hex(rec, c.off), c.back);
    }
    /* A sector size the platform does not take. */
    std::string bad = zeros(56);
    // Digit 16 is byte 8, the field that came back as 512 from the default prepare.
    bad.replace(16, 8, le32(1024));
    EXPECT_EQ(ioctl(0x4038A603, bad), -EINVAL);
    EXPECT_TRUE(any_line_has(dmesg(), "Bdev: Unsupported config sector_size 1024, block_size 4096"));
    EXPECT_EQ(ioctl(0x0000A60E, ""), 0);
    EXPECT_EQ(ioctl(0x0000A604, ""), -EOPNOTSUPP);

    /* Records from the zone: information, parameters, a good erase block. */
    ASSERT_EQ(ioctl(0x8020A605, zeros(32), &rec), 0);
    EXPECT_EQ(u32_at_hex(rec, 0), 4096u) << "read block";
    EXPECT_EQ(u32_at_hex(rec, 4), 65536u) << "write block";
    EXPECT_EQ(u32_at_hex(rec, 28) & 0x20, 0x20u) << "two planes";
    std::string zp;
    ASSERT_EQ(ioctl(0x8A88A619, zeros(2696), &zp), 0);
    // Digits 16 to 19 are bytes 8 and 9, and 61 30 is ASCII for "a0".
    EXPECT_EQ(zp.substr(16, 4), "6130") << "zone name a0";
    const uint32_t eb = u32_at_hex(rec, 8);
    // Asks about the first erase block, offset 0 and length eb. The 8 bytes at the start are a
    // pointer field that the probe fills with the address of the 12-byte buffer given after --ptr
    // 0.
    std::vector<std::string> l = node("pxmprobe", {"node", "/dev/ztca0", "ioctl", "0xC018A61C",
                                                   zeros(8) + zeros(8) + le32(eb) + le32(0), "--ptr", "0", zeros(12)});
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], "0") << "a good erase block";
    EXPECT_EQ(ioctl(0x8020A607, zeros(32)), -EINVAL) << "no rebuild runs";
    EXPECT_EQ(ioctl(0x5068A618, zeros(0x68)), 0) << "namespace cleanup";
    EXPECT_EQ(ioctl(0x5050A611, zeros(0x50)), -EINVAL) << "other namespace commands";
    EXPECT_EQ(ioctl(0x5060A618, zeros(0x60), nullptr, "pxmprobe32"), -EINVAL) << "a 32-bit record size";

    /* Application data: the bounds, each on its own; the block path
     * refuses the rest until host I/O. */
    struct acase {
        uint32_t op;
        uint64_t off, len;
        long rc;
        const char *what;
    };
    // Low word first, matching the byte order that u32_at_hex reads.
    auto le64 = [](uint64_t v) { return le32((uint32_t)v) + le32((uint32_t)(v >> 32)); };
    std::string res_rec = zeros(56);
    // Reserves 8192 bytes, two blocks, by preparing again. The bounds below are measured against
    // this size, so it has to happen first.
    res_rec.replace(2 * 28, 8, le32(8192));
    ASSERT_EQ(ioctl(0x4038A603, res_rec), 0);
    // The two -EFAULT cases have ranges within the reserve and so get as far as the buffer at
    // 0x1000. The others fail on their numbers: 4090 + 16 = 4106 crosses the block end at 4096,
    // 8176 + 32 = 8208 passes 8192, and 16 + (2^64 - 9) wraps round to 7, which a plain comparison
    // of the end would accept.
    const acase apps[] = {
        {0x11, 0, 16, -EFAULT, "a read into a buffer the caller does not have"},
        {0x17, 4096, 4096, -EFAULT, "a write from a buffer the caller does not have"},
        {0x12, 0, 16, -EINVAL, "unknown op"},
        {0x11, 0, 0, -EINVAL, "empty"},
        {0x11, 4090, 16, -EINVAL, "across two blocks"},
        {0x11, 8176, 32, -EINVAL, "past the reserve"},
        {0x11, 16, ~0ull - 8, -EINVAL, "a length that wraps the end"},
        {0x11, ~0ull, 1, -EINVAL, "a negative offset"},
    };
    for (const acase &a : apps) {
        SCOPED_TRACE(a.what);
        EXPECT_EQ(ioctl(0xC020A608, le32(a.op) + le32(0) + le64(a.off) + le64(0x1000) + le64(a.len)), a.rc);
    }

    /* Offline and online on the running zone. */
    EXPECT_EQ(ioctl(0x0000A609, ""), 0);
    EXPECT_TRUE(any_line_has(ring(), "Partition ztca0 is in ADMIN OFFLINE state"));
    // Repeating a request is refused both ways, but with different codes: -EEXIST for a zone
    // already offline, -EINVAL for one already online, where the ring names state 1.
    EXPECT_EQ(ioctl(0x0000A609, ""), -EEXIST);
    EXPECT_EQ(ioctl(0x0000A60A, ""), 0);
    EXPECT_TRUE(any_line_has(ring(), "Admin online of device ztca0"));
    EXPECT_EQ(ioctl(0x0000A60A, ""), -EINVAL);
    EXPECT_TRUE(any_line_has(ring(), "ignored due to bad state:1"));

    /* Module 2's forced-error switch on a READY zone. */
    const std::string op4 = le32(2) + le32(4) + zeros(8);
    // The switch is seen through the other interface: word 68 of the status record turns 1.
    // Switching off works once, and a second time is an error, as on the limited zone.
    EXPECT_EQ(modreq(op4 + le32(1) + zeros(124)), 0);
    ASSERT_EQ(ioctl(0x8080A602, zeros(128), &rec), 0);
    EXPECT_EQ(u32_at_hex(rec, 68), 1u);
    EXPECT_EQ(modreq(op4 + le32(0) + zeros(124)), 0);
    EXPECT_EQ(modreq(op4 + le32(0) + zeros(124)), -EINVAL);

    ASSERT_EQ(vm({"unload", "ztcv2"}).status, 0);
    // Remembers the log's length before the reload. The start message from prepare is already in
    // the log and would otherwise satisfy the check by itself.
    size_t mark = dmesg().size();
    ASSERT_EQ(vm({"load", "ztcv2", "eb_per_schan=1024"}).status, 0);
    log = lines_since(dmesg(), mark);
    EXPECT_TRUE(any_line_has(log, "INFO. Started device ztca0."));
    // An orderly unload leaves nothing to validate on the next load.
    EXPECT_FALSE(any_line_has(log, "System validation in progress"));
    ASSERT_EQ(ioctl(0x8080A602, zeros(128), &rec), 0);
    EXPECT_EQ(u32_at_hex(rec, 0), 1u);
}

/* A reboot tears the devices down cleanly, a power cut does not: only the
 * start after the cut validates. Without init_drive the zone stays
 * NOT_READY. */
TEST_F(DriveHost, RebootStopsCleanlyPowercutValidates)
{
    ASSERT_NO_FATAL_FAILURE(start_drive());
    ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);
    ASSERT_EQ(ioctl(0x4038A603, zeros(56)), 0);
    struct step {
        const char *stop;
        bool validates;
    };
    // Both stops act on the same card, which was prepared once before the loop, so each round must
    // find the zone and start it without another format or prepare.
    const step steps[] = {{"reboot", false}, {"powercut", true}};
    for (const step &st : steps) {
        SCOPED_TRACE(st.stop);
        ASSERT_EQ(vm({st.stop}).status, 0);
        ASSERT_NO_FATAL_FAILURE(restart());
        /* The new host's log starts with its own start. */
        const std::vector<std::string> log = dmesg();
        // Exactly one start per boot.
        EXPECT_EQ(count_with(log, "INFO. Started device ztca0."), 1u);
        EXPECT_EQ(count_with(log, "System validation in progress"), st.validates ? 1u : 0u);
    }
    ASSERT_EQ(vm({"unload", "ztcv2"}).status, 0);
    // The card still holds a prepared zone, so state 2 and the empty logical size come from the
    // load option alone.
    ASSERT_EQ(vm({"load", "ztcv2", "eb_per_schan=1024", "init_drive=0"}).status, 0);
    std::string rec;
    ASSERT_EQ(ioctl(0x8080A602, zeros(128), &rec), 0);
    EXPECT_EQ(u32_at_hex(rec, 0), 2u);
    EXPECT_EQ(rec.substr(16 * 2, 16), zeros(8)) << "no logical size without an FTL";
}

/* Raw operations on a zone before prepare: a write block written and read
 * back, both planes at once, an erase, the queries, and the refusals. */
TEST_F(DriveHost, RawOperationsOnTheLimitedZone)
{
    ASSERT_NO_FATAL_FAILURE(start_drive());
    ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);
    std::string zi;
    ASSERT_EQ(ioctl(0x8020A605, zeros(32), &zi), 0);
    // The write block, erase block and reserved tail sizes all come from the zone's own record,
    // and the offsets below are built from them.
    const uint32_t wb = u32_at_hex(zi, 4), eb = u32_at_hex(zi, 8), res = u32_at_hex(zi, 24);
    ASSERT_EQ(wb, 65536u);
    auto le64 = [](uint64_t v) { return le32((uint32_t)v) + le32((uint32_t)(v >> 32)); };
    // Issues one raw operation through the probe. The 56-byte record has op at 0, offset at 8,
    // buffer pointer at 16 (filled by --ptr 16), length at 24 and flags at 32. The probe prints
    // the result, then the record, then the buffer in hex; rec and buf receive the last two when
    // asked for.
    auto raw = [&](uint32_t op, uint64_t off, uint32_t len, uint32_t iouf, const std::string &data,
                   std::string *rec = nullptr, std::string *buf = nullptr) {
        const std::string r = le32(op) + le32(0) + le64(off) + le64(0) + le32(len) + le32(0) + le32(iouf) +
                              le32(0) + zeros(16);
        std::vector<std::string> l =
            node("pxmprobe", {"node", "/dev/ztca0", "ioctl", "0xC038A606", r, "--ptr", "16", "@" + data});
        if (rec)
            *rec = l.size() > 1 ? l[1] : "";
        if (buf)
            *buf = l.size() > 2 ? l[2] : "";
        // No output at all gives -9999, which matches none of the expected results, so a probe
        // that died cannot pass as a refusal.
        return l.empty() ? -9999L : std::stol(l[0]);
    };
    std::string bytes(2 * wb, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (char)(i * 7 + 3);
    const std::string data = write_tmp("data.bin", bytes), blank = write_tmp("blank.bin", std::string(wb, '\0'));
    auto hex = [](const std::string &b, size_t from, size_t n) {
        std::string h;
        char x[3];
        for (size_t i = from; i < from + n; i++) {
            // The cast keeps bytes of 0x80 and above from being sign-extended, which would print
            // eight digits instead of two.
            snprintf(x, sizeof(x), "%02x", (unsigned char)b[i]);
            h += x;
        }
        return h;
    };
    const std::string ff(2 * res, 'f');

    /* One write block, and its bytes back; the reserved tail reads erased. */
    const uint64_t at = 4ull * eb;
    ASSERT_EQ(raw(0x02, at, wb, 0, data), 0);
    std::string buf;
    // The buffer goes in as zeros, so the pattern can only come back from the card.
    ASSERT_EQ(raw(0x01, at, wb, 0, blank, nullptr, &buf), 0);
    // The write hands over the full 65536 bytes, but the last res bytes do not come back as
    // written: they read as ff.
    EXPECT_EQ(buf.substr(0, 2 * (wb - res)), hex(bytes, 0, wb - res));
    EXPECT_EQ(buf.substr(2 * (wb - res)), ff);

    /* Both planes in one unit on the two-plane card. */
    const uint64_t at2 = 6ull * eb;
    // With flag 0x2000 one request covers two write blocks. The first half lands at at2 and the
    // second one erase block further on, at at2 + eb, not directly behind the first; the two reads
    // check each half separately.
    ASSERT_EQ(raw(0x02, at2, 2 * wb, 0x2000, data), 0);
    ASSERT_EQ(raw(0x01, at2, wb, 0, blank, nullptr, &buf), 0);
    EXPECT_EQ(buf.substr(0, 2 * (wb - res)), hex(bytes, 0, wb - res));
    ASSERT_EQ(raw(0x01, at2 + eb, wb, 0, blank, nullptr, &buf), 0);
    EXPECT_EQ(buf.substr(0, 2 * (wb - res)), hex(bytes, wb, wb - res)) << "the second plane's block";

    /* A caller-built read of the written block's first read unit. */
    {
        // Builds the 34-byte record: two pointers at 0 and 8, four words from 16, and two single
        // bytes at the end. The status is read back from byte 24, and pointers stay zero here
        // until --at fills them.
        const std::string rec_hex = zeros(16) + le32(0) + le32(0) + le32(0) + le32(1) + "0101";
        std::string img = zeros(96);
        img.replace(2 * 16, 8, le32(0x10));
        img.replace(2 * 20, 8, le32(1));
        const std::string req = le32(0) + le32(1) + le32(1) + le32(0) + le32(0);
        std::string iou = zeros(56);
        // The device offset sits at byte 32 and the length, one 4096-byte read unit, at byte 40.
        iou.replace(2 * 32, 16, le64(at));
        iou.replace(2 * 40, 8, le32(4096));
        std::string desc = zeros(24);
        desc.replace(2 * 8, 8, le32(4096));
        // Buffers are numbered from 0, the record, in the order given, and "--at 1 48 3" stores
        // the address of buffer 3 at byte 48 of buffer 1. The chain is record to img and req, img
        // to iou and desc, iou to the same desc, and desc to the data buffer.
        std::vector<std::string> l = node(
            "pxmprobe", {"node", "/dev/ztca0", "ioctl", "0xC022A61A", rec_hex, "--buf", img, "--buf", req, "--buf",
                         iou, "--buf", desc, "--buf", "@" + blank, "--at", "0", "0", "1", "--at", "0", "8", "2",
                         "--at", "1", "48", "3", "--at", "1", "56", "4", "--at", "3", "16", "4", "--at", "4", "0", "5"});
        // One line for the result and one for each of the six buffers, so l[1] is the record and
        // l[6] the data.
        ASSERT_EQ(l.size(), 7u);
        EXPECT_EQ(l[0], "0");
        EXPECT_EQ(u32_at_hex(l[1], 24), 0u) << "status";
        EXPECT_EQ(l[6].substr(0, 2 * 4096), hex(bytes, 0, 4096));
        /* A descriptor that points elsewhere than the next one is refused. */
        l = node("pxmprobe", {"node", "/dev/ztca0", "ioctl", "0xC022A61A", rec_hex, "--buf", img, "--buf", req,
                              "--buf", iou, "--buf", desc, "--buf", "@" + blank, "--at", "0", "0", "1", "--at", "0",
                              "8", "2", "--at", "1", "48", "3", "--at", "1", "56", "4", "--at", "3", "16", "5",
                              "--at", "4", "0", "5"});
        ASSERT_FALSE(l.empty());
        // Only the link at byte 16 of buffer 3 differs from the accepted request: it names the
        // data buffer 5 instead of descriptor 4. -22 is -EINVAL.
        EXPECT_EQ(l[0], "-22");
        /* Two of them at once, each on its own read unit. */
        std::string iou_b = iou;
        iou_b.replace(2 * 32, 16, le64(at + 4096));
        // Entries lie back to back at 34 bytes each with no padding, so the second one starts at
        // byte 34 of buffer 1 and its pointers are at 34 and 42.
        const std::string entry = zeros(16) + le32(0) + le32(0) + le32(0) + le32(1) + "0101";
        std::vector<std::string> args = {"node", "/dev/ztca0", "ioctl", "0xC00CA61D", zeros(8) + le32(2),
                                         "--buf", entry + entry, "--buf", img, "--buf", req, "--buf", iou,
                                         "--buf", desc, "--buf", "@" + blank, "--buf", img, "--buf", iou_b,
                                         "--buf", desc, "--buf", "@" + blank};
        // Same chains as for the single read, built twice: buffers 2, 4, 5, 6 serve the first
        // entry and 7, 8, 9, 10 the second. Both entries share the request in buffer 3.
        for (const char *at_args : {"0 0 1", "1 0 2", "1 8 3", "1 34 7", "1 42 3", "2 48 4", "2 56 5", "4 16 5",
                                    "5 0 6", "7 48 8", "7 56 9", "8 16 9", "9 0 10"}) {
            std::vector<std::string> w = split_words(at_args);
            args.insert(args.end(), {"--at", w[0], w[1], w[2]});
        }
        l = node("pxmprobe", args);
        // The result plus eleven buffers. The entries are in l[2], the first read's data in l[7]
        // and the second's in l[11].
        ASSERT_EQ(l.size(), 12u);
        EXPECT_EQ(l[0], "0");
        EXPECT_EQ(u32_at_hex(l[2], 24), 0u) << "first entry's status";
        EXPECT_EQ(u32_at_hex(l[2], 34 + 24), 0u) << "second entry's status";
        EXPECT_EQ(l[7].substr(0, 2 * 4096), hex(bytes, 0, 4096));
        EXPECT_EQ(l[11].substr(0, 2 * 4096), hex(bytes, 4096, 4096));

        /* A unit count past the cap is refused before anything is copied. */
        std::string many = img;
        // Byte 20 of img is the unit count. The inner pointers of this image are left zero, so the
        // request has to be turned down on the count alone.
        many.replace(2 * 20, 8, le32(100000));
        l = node("pxmprobe", {"node", "/dev/ztca0", "ioctl", "0xC022A61A", rec_hex, "--buf", many, "--buf", req,
                              "--at", "0", "0", "1", "--at", "0", "8", "2"});
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(l[0], "-22");
    }

    /* An erase leaves the block erased. */
    ASSERT_EQ(raw(0x04, at, eb, 0, blank), 0);
    // The result is an error, yet the buffer is still returned, full of ff in place of the zeros
    // that went in.
    EXPECT_EQ(raw(0x01, at, wb, 0, blank, nullptr, &buf), -ENODATA) << "an erased page reads as no data";
    EXPECT_EQ(buf, std::string(2 * wb, 'f')) << "the buffer comes back whatever the read gave";

    /* Queries: a good block, a block marked bad, the place of an offset. */
    EXPECT_EQ(raw(0x08, at, 0, 0, blank), 0);
    const uint64_t bad_at = 8ull * eb;
    EXPECT_EQ(ioctl(0x801CA61B, le64(bad_at) + le64(eb) + le32(0x3) + le32(1) + le32(6)), 0);
    std::string bb;
    // A positive result means bad, where the good block above gave 0.
    EXPECT_GT(raw(0x08, bad_at, 0, 0, blank, &bb), 0);
    // The request went out with length 0; the answer puts the affected length in that same field
    // at byte 24.
    EXPECT_EQ(u32_at_hex(bb, 24), 2 * u32_at_hex(zp_of(), 80)) << "length = two block interleaves";
    EXPECT_EQ(ioctl(0x0000A622, ""), 0) << "no alternates to clear";
    std::string rec;
    ASSERT_EQ(raw(0x20, at2 + wb, 0, 0, blank, &rec), 0);
    // The place is checked by comparing words within the answer, so the test does not depend on
    // particular addresses.
    EXPECT_EQ(u32_at_hex(rec, 0), u32_at_hex(rec, 48));
    EXPECT_EQ(u32_at_hex(rec, 4), u32_at_hex(rec, 52));
    EXPECT_EQ(u32_at_hex(rec, 24), u32_at_hex(rec, 44));

    struct refusal {
        uint32_t op;
        uint64_t off;
        uint32_t len, iouf;
        long rc;
        const char *what;
    };
    // Ops are single bits, so 0x03 asks for read and write together. The offset ~0ull - wb + 1 is
    // 2^64 - 65536: it is aligned to a write block, and adding the length wraps to 0, so neither
    // an alignment check nor a plain end comparison would catch it. Most other cases change one
    // argument of a request that is otherwise well formed.
    const refusal cases[] = {
        {0x03, at, wb, 0, -EINVAL, "two operations"},
        {0x00, at, wb, 0, -EINVAL, "none"},
        {0x80, at, wb, 0, -EINVAL, "no such operation"},
        {0x01, at + 512, wb, 0, -EINVAL, "read off a write block"},
        {0x01, at, wb / 2, 0, -EINVAL, "read of part of a block"},
        {0x02, at, 3 * wb, 0, -EINVAL, "write of three blocks"},
        {0x02, at, wb, 0x2000, -EINVAL, "both planes with one block"},
        {0x04, at + wb, eb, 0, -EINVAL, "erase off an erase block"},
        {0x01, ~0ull - wb + 1, wb, 0, -EINVAL, "read past the zone"},
        {0x40, 120, 16, 0, -EINVAL, "meta read past the meta area"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(raw(c.op, c.off, c.len, c.iouf, data), c.rc);
    }
}

/* Two cards: each gets its own major and disk; unload tears both down and
 * returns once both are gone. */
TEST_F(DriveHost, TwoCardsTwoMajorsBothGoAtUnload)
{
    ASSERT_NO_FATAL_FAILURE(mkcard("SJT1234"));
    ASSERT_NO_FATAL_FAILURE(mkcard("ZZB0001"));
    vm_result r = vm({"start", "--card", card("SJT1234"), "--card", card("ZZB0001")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
    ASSERT_EQ(vm({"load", "ztcv2", "eb_per_schan=1024"}).status, 0);
    ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);
    // Each card has its own control, and formatting one does not create the other's zone, so both
    // are formatted before the nodes are checked.
    ASSERT_EQ(regwrite("ztcschb", "format", "*"), 1);
    EXPECT_TRUE(has_node("ztca0"));
    EXPECT_TRUE(has_node("ztcb0"));
    EXPECT_TRUE(any_line_has(ring(), "Device ztca allocated major[254]"));
    // The second card's messages are in its own ring. Its major is 253, one below the 254 of the
    // first.
    EXPECT_TRUE(any_line_has(split_lines(regfile_all("ztcdriveb0", "dbuf")), "Device ztcb allocated major[253]"));
    r = vm({"unload", "ztcv2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has_node("ztca0"));
    EXPECT_FALSE(has_node("ztcb0"));
}

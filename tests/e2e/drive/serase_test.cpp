/* Secure erase end to end: a card whose factory marked a block bad, ztcv2
 * on a small zone (eb_per_schan=1) that stays NOT_READY, CLEAR and PURGE
 * with verify through the management node over factory-bad planes and an
 * erase block whose erases fail; and CLEAR on a prepared zone of the FTL
 * core's size, which prepare brings back. */
#include "e2e/fixture/vmhost_fixture.h"
#include "e2e/fixture/host_hex.h"

#include "test_util.h"

#include "frame/hw_conf.h"
#include "nand/hw_nand.h"

#include <cstring>

namespace {

/* A bad block as the bad-block manager's "dump" lists it. */
struct dumped {
    unsigned code, slice, chan, schan, eb;
};

std::vector<dumped> dump_of(const std::string &text)
{
    std::vector<dumped> v;
    for (const std::string &l : split_lines(text)) {
        unsigned long long idx;
        dumped d;
        if (sscanf(l.c_str(), "%llu %x %u %u %u %u", &idx, &d.code, &d.slice, &d.chan, &d.schan, &d.eb) == 6)
            v.push_back(d);
    }
    return v;
}

/* Record fields of the secure-erase record, by offset. */
enum {
    F_ERASE_FAIL = 8, F_WRITE_FAIL = 12, F_READ_FAIL = 16, F_ERASE_FBB = 20, F_WRITE_FBB = 24, F_READ_FBB = 28,
    F_ERASE_GBB = 32, F_WRITE_GBB = 36, F_READ_GBB = 40
};

} // namespace

class SeraseHost : public StoppedHostTest {
protected:
    void up(const std::vector<std::string> &mk, const std::string &ebs)
    {
        ASSERT_NO_FATAL_FAILURE(mkcard("SJT1234", mk));
        vm_result r = vm({"start", "--card", card("SJT1234")});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
        r = vm({"load", "ztcv2", "eb_per_schan=" + ebs});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void geometry()
    {
        std::string zi, zp;
        ASSERT_EQ(ioctl(0x8020A605, zeros(32), &zi), 0);
        W = le_at(zi, 4, 4);
        E = le_at(zi, 8, 4);
        ASSERT_EQ(ioctl(0x8A88A619, zeros(2696), &zp), 0);
        Z = le_at(zp, 48, 8);
        ASSERT_GT(E, 0u);
        ASSERT_GE(Z / E, 4u);
    }
    long raw(uint32_t op, uint64_t off, uint32_t len, uint32_t plane_mask = 0)
    {
        const std::string r = le32(op) + le32(plane_mask) + le64(off) + le64(0) + le32(len) + zeros(12) + zeros(16);
        const std::string buf = write_tmp("raw.bin", std::string(W, '\x5a'));
        std::vector<std::string> l =
            node("pxmprobe", {"node", "/dev/ztca0", "ioctl", "0xC038A606", r, "--ptr", "16", "@" + buf});
        return l.empty() ? -9999L : std::stol(l[0]);
    }
    /* The secure erase: its result and the record back. */
    long serase(uint32_t nr, bool verify, std::string *rec)
    {
        return ioctl(nr, le32(1) + le32(verify ? 1 : 0) + zeros(36), rec);
    }
    uint32_t field(const std::string &rec, int off) { return (uint32_t)le_at(rec, (size_t)off, 4); }
    uint64_t W = 0, E = 0, Z = 0;
};

TEST_F(SeraseHost, ClearAndPurgeSkipBadPlanesAndVerify)
{
    /* The factory's mark reaches the bad-block manager's record. */
    ASSERT_NO_FATAL_FAILURE(up({"--factory-bad", "0/1/2/3/5"}, "1"));
    std::vector<dumped> d = dump_of(regfile_all("b2mua", "dump"));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].code, 5u);
    EXPECT_EQ(d[0].slice, 1u);
    EXPECT_EQ(d[0].chan, 2u);
    EXPECT_EQ(d[0].schan, 3u);
    EXPECT_EQ(d[0].eb, 5u);

    ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);
    ASSERT_NO_FATAL_FAILURE(geometry());
    /* Planes 0 and 1 of erase block 1 factory-bad; erase block 2's lane 0
     * fails its erases, and an earlier failure left it marked bad. */
    const uint64_t fbad = E, gbad = 2 * E;
    ASSERT_EQ(ioctl(0x801CA61B, le64(fbad) + le64(E) + le32(0x3) + le32(1) + le32(5)), 0);
    ASSERT_EQ(ioctl(0x801CA61B, le64(gbad) + le64(E) + le32(0x1) + le32(1) + le32(10)), 0);
    d = dump_of(regfile_all("b2mua", "dump"));
    const dumped *g = nullptr;
    for (const dumped &x : d)
        if (x.code == 10)
            g = &x;
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(d.size(), 4u);
    hw_conf conf;
    std::string why;
    ASSERT_EQ(hw_conf_defaults(0x40, &conf, &why), 0) << why;
    const hw_nand_part *p = hw_nand_find_part(conf.part.c_str());
    ASSERT_NE(p, nullptr);
    const uint64_t pages = p->schan_bytes / p->page_size;
    const unsigned page_bits = (unsigned)__builtin_ctzll(pages);
    const uint64_t row = (uint64_t)g->schan << page_bits | (uint64_t)g->eb * p->pages_per_block;
    vm_result r = vm({"fault", "0", "exec-erase-fail", "0", std::to_string(g->slice), std::to_string(g->chan),
                      std::to_string(row)});
    ASSERT_EQ(r.status, 0) << r.err;
    /* Data in the good blocks. */
    for (uint64_t k = 0; k < Z / E; k++) {
        if (k * E != fbad && k * E != gbad) {
            ASSERT_EQ(raw(0x02, k * E, (uint32_t)W), 0) << k;
        }
    }

    struct scase {
        const char *what;
        uint32_t nr;
    };
    const scase cases[] = {{"CLEAR", 0xC02CA60C}, {"PURGE", 0xC02CA60D}};
    for (const scase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string rec;
        ASSERT_EQ(serase(c.nr, true, &rec), 0);
        EXPECT_EQ(field(rec, F_ERASE_FBB), 2u);
        EXPECT_EQ(field(rec, F_ERASE_GBB), 1u);
        EXPECT_EQ(field(rec, F_ERASE_FAIL), 0u);
        EXPECT_EQ(field(rec, F_READ_FAIL), 0u);
        EXPECT_GT(field(rec, F_READ_FBB), 0u);
        EXPECT_GT(field(rec, F_READ_GBB), 0u) << "the failing planes are left out";
        const bool purge = c.nr == 0xC02CA60D;
        EXPECT_EQ(field(rec, F_WRITE_FBB), purge ? 2 * (uint32_t)(E / W) : 0u) << "two planes per write block";
        EXPECT_EQ(field(rec, F_WRITE_GBB) + field(rec, F_WRITE_FAIL), purge ? (uint32_t)(E / W) : 0u);
        for (uint64_t k = 0; k < Z / E; k++) {
            if (k * E != fbad && k * E != gbad) {
                EXPECT_EQ(raw(0x01, k * E + E - W, (uint32_t)W), -ENODATA) << "erase block " << k;
            }
        }
        const std::vector<std::string> log = dmesg();
        EXPECT_TRUE(any_line_has(log, std::string("SN SJT1234: INFO. Admin ") + c.what + " for device ztca0 started"));
        EXPECT_TRUE(any_line_has(log, std::string("Admin ") + c.what +
                                          " for device ztca0 ended. Read  skipped (factory badblock) "));
        std::string info;
        ASSERT_EQ(ioctl(0x8080A602, zeros(128), &info), 0);
        EXPECT_EQ(field(info, 0), 2u) << "NOT_READY";
    }
    ASSERT_EQ(vm({"fault", "0", "exec-erase-fail", "off"}).status, 0);
}

/* CLEAR without verify on a prepared zone of the FTL core's size takes the
 * device to NOT_READY; prepare brings it back. */
TEST_F(SeraseHost, ClearOfAPreparedZoneAndPrepareAgain)
{
    ASSERT_NO_FATAL_FAILURE(up({}, "1024"));
    ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);
    ASSERT_EQ(ioctl(0x4038A603, zeros(56)), 0);
    std::string info, rec;
    ASSERT_EQ(ioctl(0x8080A602, zeros(128), &info), 0);
    ASSERT_EQ(field(info, 0), 1u);
    ASSERT_EQ(serase(0xC02CA60C, false, &rec), 0);
    for (int f : {F_ERASE_FAIL, F_ERASE_FBB, F_ERASE_GBB, F_READ_FAIL})
        EXPECT_EQ(field(rec, f), 0u) << f;
    EXPECT_TRUE(any_line_has(dmesg(), "SN SJT1234: INFO. Admin CLEAR for device ztca0 ended. Erase skipped (factory "
                                      "badblock) 0 Erase skipped (grown badblock) 0 Erase failed 0"));
    ASSERT_EQ(ioctl(0x8080A602, zeros(128), &info), 0);
    EXPECT_EQ(field(info, 0), 2u);
    ASSERT_EQ(ioctl(0x4038A603, zeros(56)), 0);
    ASSERT_EQ(ioctl(0x8080A602, zeros(128), &info), 0);
    EXPECT_EQ(field(info, 0), 1u);
}

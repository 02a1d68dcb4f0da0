/* Module-0 requests for 0x50 cards through the management device, as the
 * management tools send them. */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "diagnostic/pxm_mgmt.h"
#include "gen3/hw_gen3.h"
#include "kplat/host.h"
#include "port/enor/enor.h"
#include "port/src/module/nemi_util.h"
#include "port/src/card/oem_otp_int.h"
#include "port_v3/src/port_mgmt_v3.h"
#include "port_v3/src/vformat_v3.h"
#include "pxm_ioctl.h"
#include "v3_up_card.h"

namespace {

// Sends module-0 management requests to 0x50 cards through the management device and checks the
// return code, the record copied back, the card's beacon register and what NOR holds. Rec builds a
// well-formed request that a test then bends, and the fixture's req wraps it in the device's
// envelope and issues the ioctl. The callback has to be registered before a request can reach
// corvel_mgmt_fn, and teardown undoes the setup in reverse order. Configure requests change both
// st and NOR, so the tests compare the two after each one.
struct Rec {
    corvel_mgmt_options_t r;
    explicit Rec(u32 op, const char *drive = "a")
    {
        memset(&r, 0, sizeof(r));
        r.version = ZTCPORT_MGMT_VERSION;
        // Copies no terminator; the memset above supplies it for names shorter than the field, and
        // the length is capped so that a longer name cannot run past it.
        memcpy(r.gwname, drive, std::min(strlen(drive), sizeof(r.gwname)));
        r.mgmt_op = op;
    }
};

class PortMgmtV3 : public V3Up {
protected:
    void SetUp() override
    {
        V3Up::SetUp();
        ASSERT_EQ(pxmdebug_register_mgmt_callback(ZTCPORT_MGMT_MOD_ID, corvel_mgmt_fn), 0);
        ASSERT_EQ(plat_dev_open(PXM_DEVICE_NAME, O_RDWR, false, &f64), 0);
    }
    void TearDown() override
    {
        plat_dev_close(f64);
        pxmdebug_unregister_mgmt_callback(ZTCPORT_MGMT_MOD_ID, corvel_mgmt_fn);
        V3Up::TearDown();
    }
    // The length is a parameter of its own so that a test can announce a size that differs from
    // the record's.
    long req(void *buf, unsigned long len = sizeof(corvel_mgmt_options_t))
    {
        struct pxm_mgmt_s m = {PXM_MGMT_VERSION, ZTCPORT_MGMT_MOD_ID, buf, len};
        return plat_dev_ioctl(f64, PXM_IOC_MGMT, (unsigned long)&m);
    }
    long req(Rec &r) { return req(&r.r); }
    // The version comes last with a default of 1, the one the beacon accepts. The value is copied
    // out whatever the return code, so after a failure it is not a reading.
    long beacon(int opcode, u32 val, u32 *out = nullptr, u64 version = 1)
    {
        Rec r(PORT_MGMT_OP_BEACON);
        r.r.u.beacon = {version, opcode, val};
        long rc = req(r);
        if (out)
            *out = r.r.u.beacon.val;
        return rc;
    }
    /* The boot flag and option-ROM revision the card's NOR record holds. */
    void stored_record(u8 *boot, u32 *rom)
    {
        // Reads NOR rather than vformat_buf, so a change that only reached memory fails here.
        std::vector<u8> img = stored_image();
        ASSERT_GE(img.size(), (size_t)VF3_REC_LEN);
        const u8 *rec = img.data();
        EXPECT_EQ(get16(rec), 0);
        EXPECT_EQ(get16(rec + 2), VF3_VERSION);
        // The record carries two checksums: the one at byte 40 covers bytes 0 to 39, the one at
        // byte 49 covers the boot flag at 44 and the revision at 45 to 48. Changing the flag or
        // the revision therefore requires a new second checksum only.
        EXPECT_EQ(get32(rec + 40), nemi_crc32_le(0, rec, 40));
        EXPECT_EQ(get32(rec + 49), nemi_crc32_le(0, rec + 44, 5));
        *boot = rec[44];
        *rom = get32(rec + 45);
    }

    std::vector<u8> stored_image()
    {
        // Sized by the card's own format length, so the card has to be up before this is called.
        std::vector<u8> img(st->vformat_len);
        EXPECT_EQ(enor_read(st->nor_vformat, img.data(), 0, img.size()), 0);
        return img;
    }

    struct plat_dev_file *f64 = nullptr;
};

TEST_F(PortMgmtV3, Refusals)
{
    ASSERT_NE(up(), nullptr);
    // The rows differ from a good request in one respect each. Drive "x" is a legal letter, 'x' -
    // 'a' = 23, and fails only because no such card exists, while "y" is already refused as a
    // name.
    const struct {
        const char *what;
        u32 op;
        const char *drive;
        u32 version;
        unsigned long len;
        long rc;
        const char *line;
    } rows[] = {
        {"short", PORT_MGMT_OP_MONITOR, "a", 116, 1778, -EINVAL,
         "Length mismatch in ztcport mgmt request, expected 1779, found 1778"},
        {"drive y", PORT_MGMT_OP_MONITOR, "y", 116, 1779, -EINVAL,
         "Invalid drive 'y' provided for ztcport mgmt request"},
        {"two letters", PORT_MGMT_OP_MONITOR, "ab", 116, 1779, -EINVAL,
         "Invalid drive 'ab' provided for ztcport mgmt request"},
        {"version", PORT_MGMT_OP_MONITOR, "a", 115, 1779, -EINVAL,
         "Version mismatch in ztcport mgmt request, expected 116, found 115 for drive 'a'"},
        {"op 5", 5, "a", 116, 1779, -EINVAL, "Unknown ztcport mgmt op, expected 0, found 5, for drive 'a'"},
        {"drive x names card 23", PORT_MGMT_OP_MONITOR, "x", 116, 1779, -ENODEV, nullptr},
        {"no such card", PORT_MGMT_OP_MININFO, "b", 116, 1779, -ENODEV, nullptr},
        {"beacon of an empty slot", PORT_MGMT_OP_BEACON, "b", 116, 1779, -ENODEV, "Beacon - GW Params failed"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        plat_dmesg_clear();
        Rec rec(r.op, r.drive);
        rec.r.version = r.version;
        // Set for each row so that the MININFO request gets past its own version check and fails
        // on the missing card instead.
        rec.r.u.info.version = 1;
        EXPECT_EQ(req(&rec.r, r.len), r.rc);
        if (r.line) {
            EXPECT_EQ(port_dmesg_count(r.line), 1);
        }
    }
    /* The version answers whatever the record names. */
    Rec v(PORT_MGMT_OP_VERSION, "zz");
    // A wrong version and a two-letter drive would both be refused for a monitor request; here the
    // version is overwritten with the port's own.
    v.r.version = 3;
    EXPECT_EQ(req(v), 0);
    EXPECT_EQ(v.r.version, 116u);
}

TEST_F(PortMgmtV3, BeaconReachesItsRegister)
{
    ASSERT_NE(up(), nullptr);
    u32 val = 0;
    EXPECT_EQ(beacon(1, 1, &val), 0);
    EXPECT_EQ(val, 1u);
    EXPECT_EQ(hw_gen3_reg(pc.card, hw_gen3_beacon), 1u);
    // Opcode 0 reads: the 77 passed in is ignored and replaced by the register's value.
    EXPECT_EQ(beacon(0, 77, &val), 0);
    EXPECT_EQ(val, 1u);
    // An unknown opcode is accepted with 0 but leaves the register alone. A wrong version, by
    // contrast, is refused before the 0 it carries can be written.
    EXPECT_EQ(beacon(7, 5, &val), 0);
    EXPECT_EQ(hw_gen3_reg(pc.card, hw_gen3_beacon), 1u);
    EXPECT_EQ(beacon(1, 0, nullptr, 2), -EINVAL);
    EXPECT_EQ(port_dmesg_count("Beacon - Invalid version number - 2"), 1);
    EXPECT_EQ(hw_gen3_reg(pc.card, hw_gen3_beacon), 1u);
}

/* A card the bus knows but whose port never started: its own mapping. */
TEST_F(PortMgmtV3, BeaconWithoutThePort)
{
    std::string err;
    ASSERT_EQ(hw_conf_defaults(0x50, &pc.conf, &err), 0) << err;
    pc.conf.serial = "PORTIF02";
    ASSERT_EQ(port_card_plug_conf(&pc, 0), 0);
    ASSERT_EQ(htgw_init(), 0);
    bus_started = true;
    u32 val = 0;
    EXPECT_EQ(beacon(1, 1), 0);
    EXPECT_EQ(hw_gen3_reg(pc.card, hw_gen3_beacon), 1u);
    EXPECT_EQ(beacon(0, 0, &val), 0);
    EXPECT_EQ(val, 1u);
    // One line for each of the two requests served so far, the write and the read.
    EXPECT_EQ(port_dmesg_count("Beacon - Firmware Mismacth for GW - a"), 2);
    EXPECT_EQ(beacon(0, 0, nullptr, 0), -EINVAL);
    // Unlike the beacon, the monitor body needs a started port.
    Rec m(PORT_MGMT_OP_MONITOR);
    EXPECT_EQ(req(m), -ENODEV);
}

TEST_F(PortMgmtV3, MonitorAndMinimalInformation)
{
    for (unsigned n : {1u, 2u}) {
        SCOPED_TRACE(n);
        if (n == 2)
            fresh();
        ASSERT_NE(up(n), nullptr);
        Rec m(PORT_MGMT_OP_MONITOR);
        ASSERT_EQ(req(m), 0);
        EXPECT_STREQ((const char *)m.r.u.moni.card_name, "ztc v2 web");
        EXPECT_EQ(m.r.u.moni.working_slicemask, 0xFFFu);
        EXPECT_EQ(m.r.u.moni.raw_capacity, st->total_bytes);
        EXPECT_EQ(m.r.u.moni.fw_latest_version, 59193u);
        EXPECT_EQ(m.r.u.moni.temperature_in_k, 323);

        Rec i(PORT_MGMT_OP_MININFO);
        i.r.u.info.version = 1;
        ASSERT_EQ(req(i), 0);
        // The platter count follows the number of controllers, whereas the working slice mask
        // above stays 0xFFF in both rounds.
        EXPECT_EQ(i.r.u.info.no_of_platters, n);
        EXPECT_EQ(i.r.u.info.bootable, 0);
    }
    Rec bad(PORT_MGMT_OP_MININFO);
    bad.r.u.info.version = 2;
    EXPECT_EQ(req(bad), -EINVAL);
    EXPECT_EQ(port_dmesg_count("PORT MININFO - Invalid version number - 2"), 1);
    const u64 mask = st->working_slice_mask;
    st->working_slice_mask = 0;
    Rec none(PORT_MGMT_OP_MININFO);
    none.r.u.info.version = 1;
    // A marker that must survive: a refused request leaves the caller's record as it was.
    none.r.u.info.no_of_platters = 99;
    EXPECT_EQ(req(none), -EINVAL);
    EXPECT_EQ(none.r.u.info.no_of_platters, 99u);
    st->working_slice_mask = mask;
}

/* What a configure request acknowledged is what NOR holds afterwards. */
TEST_F(PortMgmtV3, ConfigurationReadsBackFromNor)
{
    ASSERT_NE(up(), nullptr);
    // Each row starts from what the previous one stored. An unspecified boot flag keeps the old
    // flag and a revision of 0 keeps the old revision, so row three still reads 0x12345678. The
    // three refused rows carry a revision of 7 that must not appear anywhere, which shows that
    // nothing is stored before all options are accepted.
    const struct {
        u32 bootable, rom, decc;
        long rc;
        u8 boot;
        u32 stored_rom;
    } rows[] = {
        {PORT_BOOTABLE_ENABLE, 0, PORT_DECC_UNSPECIFIED, 0, 1, 0},
        {PORT_BOOTABLE_UNSPECIFIED, 0x12345678, PORT_DECC_DEFAULT, 0, 1, 0x12345678},
        {PORT_BOOTABLE_DISABLE, 0, PORT_DECC_UNSPECIFIED, 0, 0, 0x12345678},
        {PORT_BOOTABLE_ENABLE, 7, PORT_DECC_ENABLE, -EINVAL, 0, 0x12345678},
        {PORT_BOOTABLE_ENABLE, 7, PORT_DECC_DISABLE, -EINVAL, 0, 0x12345678},
        {3, 7, PORT_DECC_UNSPECIFIED, -EINVAL, 0, 0x12345678},
        {PORT_BOOTABLE_ENABLE, 0xFFFFFFFF, PORT_DECC_UNSPECIFIED, 0, 1, 0xFFFFFFFF},
    };
    // Taken before the first request, as the reference for the bytes behind the record.
    const std::vector<u8> sched(st->vformat_buf + VF3_REC_LEN, st->vformat_buf + st->vformat_len);
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.bootable) + "/" + std::to_string(r.rom) + "/" + std::to_string(r.decc));
        Rec c(PORT_MGMT_OP_CONFIG);
        // The request takes the revision first, the table the boot flag first.
        c.r.u.config = {r.rom, r.bootable, r.decc};
        EXPECT_EQ(req(c), r.rc);
        // 9 occurs in no row, so if stored_record stops early the comparisons below fail too.
        u8 boot = 9;
        u32 rom = 9;
        stored_record(&boot, &rom);
        EXPECT_EQ(boot, r.boot);
        EXPECT_EQ(rom, r.stored_rom);
        EXPECT_EQ(st->boot_flag, r.boot);
        EXPECT_EQ(st->rom_svn_rev, r.stored_rom);
        Rec i(PORT_MGMT_OP_MININFO);
        i.r.u.info.version = 1;
        ASSERT_EQ(req(i), 0);
        EXPECT_EQ(i.r.u.info.bootable, r.boot);
    }
    // Counts the DECC enable and disable rows; the row with boot option 3 is refused without this
    // line.
    EXPECT_EQ(port_dmesg_count("Unsupported DECC option"), 2);
    /* The scheduler's bytes after the record are written back untouched. */
    std::vector<u8> img = stored_image();
    EXPECT_EQ(std::vector<u8>(img.begin() + VF3_REC_LEN, img.end()), sched);
}

TEST_F(PortMgmtV3, FailedCopiesGiveEfault)
{
    ASSERT_NE(up(), nullptr);
    long pg = sysconf(_SC_PAGESIZE);
    char *none = (char *)mmap(nullptr, (size_t)pg, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    EXPECT_EQ(req(none), -EFAULT);
    char *ro = (char *)mmap(nullptr, (size_t)pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(ro, MAP_FAILED);
    for (u32 op : {PORT_MGMT_OP_VERSION, PORT_MGMT_OP_MONITOR, PORT_MGMT_OP_MININFO, PORT_MGMT_OP_BEACON}) {
        SCOPED_TRACE(op);
        // The page has to be writable to load the next record and read-only for the request, so
        // that copying in succeeds and only copying the answer back fails.
        ASSERT_EQ(mprotect(ro, (size_t)pg, PROT_READ | PROT_WRITE), 0);
        Rec r(op);
        r.r.u.info.version = 1;
        memcpy(ro, &r.r, sizeof(r.r));
        ASSERT_EQ(mprotect(ro, (size_t)pg, PROT_READ), 0);
        EXPECT_EQ(req(ro), -EFAULT);
    }
    // Four requests fail on the copy back but only three log this line. The PROT_NONE request
    // cannot be among them, since its drive name was never read.
    EXPECT_EQ(port_dmesg_count("Ztcport mgmt: Copy to user failed for drive 'a'"), 3);
    munmap(none, (size_t)pg);
    munmap(ro, (size_t)pg);
}

} // namespace

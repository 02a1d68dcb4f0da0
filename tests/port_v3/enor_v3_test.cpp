/* The third generation's NOR stack over a modelled 0x50 card: the chip
 * driver's newer command set and word program through the flash loader
 * registers, its partition tables, the partition layer's non-buffered
 * write, timeouts, a silent card, failed commands and the manufacturing
 * chip's guard. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "port/enor/enor.h"
#include "port/enor/ynor.h"
#include "port_test_util.h"
#include "port_v3/enor/enor_lib.h"
#include "port/src/module/nemi_util.h"
#include "port/src/card/oem_otp_int.h"

namespace {

constexpr u32 V2_IMAGE = 0, BB = 3, VFORMAT = 7, OPTION_ROM = 11;
// An erase block is 512 KiB. The _NOR constants are chip addresses, the partition offsets checked
// in TablesAreTheThirdGenerationsOwn, for matching traced commands and aiming faults.
constexpr u64 BLOCK = 0x80000, OPTION_ROM_NOR = 0x2000000, BB_NOR = 0x200000;

// Since 31 * 256 is a multiple of 256, the first two terms alone would repeat every 256 bytes. The
// i >> 8 term adds 1 per 256 bytes, so byte 2048 differs from byte 0 by 8 and swapped 2048-byte
// buffers are noticed.
std::vector<u8> pattern(size_t n, u8 seed)
{
    std::vector<u8> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (u8)(seed + 31 * i + (i >> 8));
    return b;
}

std::string show(vreg &r)
{
    std::vector<char> b(PXM_PROC_BUF_SIZE);
    int n = r.show(&r, b.data(), b.size());
    return n > 0 ? std::string(b.data(), (size_t)n) : std::string();
}

// One modelled card is registered twice: as drive 0 ("a") through the partition layer and as drive
// 1 ("b") through the chip driver. Both reach the same flash, so data written through one can be
// read through the other, while messages and the frozen state checked for drive 1 belong to the
// second record.
class EnorV3 : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_dmesg_clear();
        plat_fail_clear();
        ASSERT_EQ(pxmdebug_init(), 0);
        enor_module_global_init();
        ASSERT_EQ(port_card_plug(&card, 0x50, 0, "G3NOR"), 0);
        ASSERT_EQ(enor_init(0, card.bar0, card.pdev), 0);
        ASSERT_EQ(ynor_init(1, card.bar0, card.pdev), 0) << "a second record of the card for chip-level calls";
        // Tracing starts after both initializations, so their own reads are not in the trace.
        ASSERT_EQ(hw_knob_set(card.card, "nor-trace", {"on"}, &err), 0) << err;
    }
    void TearDown() override
    {
        // The unlock value is a global that outlives the card; left set, it would let a later test
        // write the manufacturing chip.
        mfgnor = 0;
        ynor_shutdown(1, card.pdev);
        EXPECT_EQ(enor_cleanup(0, card.pdev), 0);
        EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
        port_hard_errors_clear();
        port_card_unplug(&card);
        enor_module_global_cleanup();
        pxmdebug_exit();
        // TimeoutFreezesTheCardsNor speeds the clock up, and the setting would carry over into
        // other tests.
        plat_clock_set_speed(1);
    }
    // A partition needs an ioctl before it takes writes; passing false leaves that out for tests
    // that just read. A failed open gives null.
    enor_part *open(u32 pid, bool writable = true)
    {
        enor_part *p = nullptr;
        EXPECT_EQ(enor_open(0, pid, &p), 0);
        if (p && writable) {
            enor_ioctl_req r = {ENOR_IOCTL_SET_WRITE_ALLOWED, ENOR_IOCTL_FORMAT, 1};
            EXPECT_EQ(enor_ioctl(p, &r), 0);
        }
        opened.push_back(p);
        return p;
    }
    ynor_flash_partition *chip_part(u32 gwid, u32 pid)
    {
        ynor_flash_partition *p = nullptr;
        EXPECT_EQ(ynor_open(gwid, pid, &p), 0);
        return p;
    }
    void knob(const std::string &name, const std::vector<std::string> &args)
    {
        ASSERT_EQ(hw_knob_set(card.card, name, args, &err), 0) << err;
    }
    // Returns the commands since the last call and empties the trace, so calling it and dropping
    // the result starts a fresh count.
    std::vector<hw_nor_cmd> take_trace()
    {
        std::vector<hw_nor_cmd> t = hw_nor_chip_trace(card.chip);
        hw_nor_chip_trace_clear(card.chip);
        return t;
    }
    static int count(const std::vector<hw_nor_cmd> &t, hw_nor_kind k)
    {
        int n = 0;
        for (const hw_nor_cmd &c : t)
            n += c.kind == k;
        return n;
    }

    port_card card;
    std::string err;
    std::vector<enor_part *> opened;
};

TEST_F(EnorV3, TablesAreTheThirdGenerationsOwn)
{
    const struct { u32 pid; const char *name; u64 size, offset; } rows[] = {
        {0, "v2_image", 0x2000000, 0x4000000},   {1, "v2_secondary_image", 0x2000000, 0x6000000},
        {2, "pecounts", 0x800000, 0x800000},    {3, "bb", 0x600000, 0x200000},
        {4, "dieid", 0x80000, 0x1000000},        {6, "serial_info", 0x80000, 0x1080000},
        {7, "vformat", 0x100000, 0},             {8, "diags", 0x100000, 0x100000},
        {10, "oem_info", 0x80000, 0x3C00000},    {11, "option_rom", 0x400000, 0x2000000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ynor_flash_partition *p = chip_part(1, r.pid);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->name, r.name);
        EXPECT_EQ(p->size, r.size);
        EXPECT_EQ(p->offset, r.offset);
        EXPECT_EQ(p->erase_size, BLOCK);
        ynor_params prm;
        ASSERT_EQ(ynor_get_params(p, &prm), 0);
        EXPECT_NE(prm.ops->word_program, nullptr);
    }
    ynor_flash_partition *p;
    // Ids 5 and 9 are gaps in the table, so opening them must fail even though higher ids exist.
    EXPECT_EQ(ynor_open(1, 5, &p), -ENODEV);
    EXPECT_EQ(ynor_open(1, 9, &p), -ENODEV);
}

/* What a buffered and a non-buffered write acknowledged reads back
 * exactly, whole units or not, and nothing beside it changes. */
TEST_F(EnorV3, ReadsBackWhatWasWrittenAcrossSizesAndOffsets)
{
    // The lengths are chosen around the 2048-byte program buffer and the block size. At 3 * BLOCK
    // - 1024, a run of 2050 bytes puts 1024 in one block and 1026 in the next; 6144 + 2 is three
    // full buffers and one word; at 2 * BLOCK - 4, 12 bytes split into 4 and 8. The runs do not
    // overlap, as each needs flash that is still erased.
    const struct { const char *what; u32 pid; bool nonbuf; u64 off, len; } cases[] = {
        {"one word", OPTION_ROM, false, 0, 2},
        {"a short run mid-block", OPTION_ROM, false, 0x1002, 6},
        {"exactly one buffer", OPTION_ROM, false, 2 * BLOCK, 2048},
        {"a buffer and a bit, over a block edge", OPTION_ROM, false, 3 * BLOCK - 1024, 2050},
        {"three buffers", OPTION_ROM, false, 5 * BLOCK + 4, 6144 + 2},
        {"a bad-block mark", BB, true, 0x40000, 2},
        {"words over a block edge", BB, true, 2 * BLOCK - 4, 12},
    };
    // A new seed per case, so data left by an earlier one cannot pass for this one's.
    u8 seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        enor_part *p = open(c.pid);
        std::vector<u8> w = pattern((size_t)c.len, seed++);
        ASSERT_EQ(c.nonbuf ? enor_nonbuf_write(p, w.data(), c.off, c.len) : enor_write(p, w.data(), c.off, c.len), 0);
        std::vector<u8> r(c.len), after(2);
        ASSERT_EQ(enor_read(p, r.data(), c.off, c.len), 0);
        EXPECT_EQ(r, w);
        ASSERT_EQ(enor_read(p, after.data(), c.off + c.len, 2), 0);
        // Erased flash reads 0xFF, so a write that ran past its end would show in these two bytes.
        EXPECT_EQ(after, std::vector<u8>(2, 0xFF));
        /* Chip-level reads return exactly the bytes asked, at odd offsets too. */
        std::vector<u8> odd(c.len, 0xEE);
        // Starts one byte in and asks for one byte less, so the last byte of the buffer must keep
        // its 0xEE. A read rounded up to whole words would overwrite it.
        ASSERT_EQ(ynor_read_v2(chip_part(1, c.pid), odd.data(), c.off + 1, c.len - 1), 0);
        EXPECT_TRUE(std::equal(w.begin() + 1, w.end(), odd.begin()));
        EXPECT_EQ(odd[c.len - 1], 0xEE);
    }
}

TEST_F(EnorV3, BufferedProgramCommandsAndUnlocks)
{
    ynor_flash_partition *p = chip_part(1, OPTION_ROM);
    std::vector<u8> w = pattern(4096, 9);
    take_trace();
    ASSERT_EQ(ynor_buffered_program_v2(p, w.data(), 0, 4096), 0);
    std::vector<hw_nor_cmd> t = take_trace();
    // 4096 bytes are two buffers of 2048, hence two programs. Both lie in one block, so a single
    // unlock comes before them.
    ASSERT_EQ(count(t, HW_NOR_UNLOCK), 1);
    ASSERT_EQ(count(t, HW_NOR_PROGRAM), 2);
    EXPECT_EQ(t[0].kind, HW_NOR_UNLOCK);
    EXPECT_EQ(t[1].addr, OPTION_ROM_NOR);
    EXPECT_EQ(t[2].addr, OPTION_ROM_NOR + 2048);
    ASSERT_EQ(ynor_buffered_program_v2(p, w.data(), 8192, 2), 0);
    t = take_trace();
    // Unlocking is remembered per block for as long as the driver is loaded; offset 8192 is still
    // in block 0.
    EXPECT_EQ(count(t, HW_NOR_UNLOCK), 0) << "the block was unlocked in this load";
    std::vector<u8> r(4096);
    ASSERT_EQ(ynor_read_v2(p, r.data(), 0, 4096), 0);
    EXPECT_EQ(r, w);
    take_trace();

    /* Refusals that send nothing. */
    const struct { const char *what; int rc; int (*op)(ynor_flash_partition *, u64, u64); u64 off, len; } refusals[] = {
        {"erase of a block and a byte", -EINVAL, ynor_block_erase_v2, 0, BLOCK + 1},
        {"erase past the partition", -ENOSPC, ynor_block_erase_v2, 0x400000, BLOCK},
    };
    for (const auto &x : refusals) {
        SCOPED_TRACE(x.what);
        EXPECT_EQ(x.op(p, x.off, x.len), x.rc);
        EXPECT_TRUE(take_trace().empty());
    }
    // Programs work in 2-byte words, so an odd offset or an odd length is refused before a command
    // goes out. Reads may be odd, but this one starts at the last byte and would end one past the
    // partition.
    EXPECT_EQ(ynor_buffered_program_v2(p, w.data(), 1, 2), -EINVAL);
    EXPECT_EQ(ynor_program(p, w.data(), 0, 3), -EINVAL);
    EXPECT_EQ(ynor_read_v2(p, r.data(), 0x400000 - 1, 2), -ENOSPC);
    EXPECT_TRUE(take_trace().empty());
    EXPECT_TRUE(plat_dmesg_has("Unexpected request, request of erase of more than 1 erase block. Drive = b, "
                               "part = option_rom"));
    EXPECT_TRUE(plat_dmesg_has("beyond the partiton. Drive = b, part = option_rom"));

    ASSERT_EQ(ynor_block_erase_v2(p, 0, BLOCK), 0);
    t = take_trace();
    // The earlier programs already unlocked block 0, and the erase relies on that too.
    EXPECT_EQ(count(t, HW_NOR_UNLOCK), 0);
    ASSERT_EQ(count(t, HW_NOR_ERASE), 1);
    ASSERT_EQ(ynor_read_v2(p, r.data(), 0, 4096), 0);
    EXPECT_EQ(r, std::vector<u8>(4096, 0xFF));
}

TEST_F(EnorV3, FailedCommandsReturnMinusOne)
{
    ynor_flash_partition *p = chip_part(1, BB);
    u8 w[4] = {1, 2, 3, 4};
    // The last argument arms two failures: one for the buffered program and one for the word
    // program after it.
    knob("nor-fail", {"program", std::to_string(BB_NOR), "4", "2"});
    // A command the chip reports as failed gives a bare -1, unlike refused arguments, which give
    // an errno value.
    EXPECT_EQ(ynor_buffered_program_v2(p, w, 0, 4), -1);
    EXPECT_TRUE(plat_dmesg_has("Write of Rflash failed. Drive = b, part = bb, offset = 0, len = 4"));
    plat_dmesg_clear();
    EXPECT_EQ(ynor_program(p, w, 0, 4), -1);
    EXPECT_TRUE(plat_dmesg_has("Programming Error. Error = 0x"));
    u8 r[4];
    ASSERT_EQ(ynor_read_v2(p, r, 0, 4), 0);
    EXPECT_EQ(std::vector<u8>(r, r + 4), std::vector<u8>(4, 0xFF)) << "nothing written";
    knob("nor-fail", {"erase", std::to_string(BB_NOR), "1"});
    EXPECT_EQ(ynor_block_erase_v2(p, 0, BLOCK), -1);
    EXPECT_TRUE(plat_dmesg_has("Erase of Rflash failed. Drive = b, part = bb"));
}

TEST_F(EnorV3, WordProgramsOfTheManufacturingChipNeedTheUnlockValue)
{
    enor_part *img = open(V2_IMAGE);
    u8 w[2] = {0x12, 0x34};
    take_trace();
    // Refused before a command is sent, as the empty trace shows.
    EXPECT_EQ(enor_nonbuf_write(img, w, 0, 2), -ENOSYS);
    EXPECT_TRUE(plat_dmesg_has("Attempting to write into MFG NOR flash. Drive = a, part = v2_image, offset = 0, len = 2"));
    EXPECT_TRUE(take_trace().empty());
    /* The firmware path, buffered, is not refused. */
    EXPECT_EQ(enor_write(img, w, 0, 2), 0);
    mfgnor = ENOR_MFG_UNLOCK;
    // Written at offset 2, because the buffered write has already programmed offset 0. Reading 4
    // bytes then shows both writes, one from each path.
    EXPECT_EQ(enor_nonbuf_write(img, w, 2, 2), 0);
    u8 r[4];
    ASSERT_EQ(enor_read(img, r, 0, 4), 0);
    EXPECT_EQ(std::vector<u8>(r, r + 4), (std::vector<u8>{0x12, 0x34, 0x12, 0x34}));

    enor_part *bb = open(BB);
    // 0x600000 is the size of "bb", so the last row starts just outside it. The range failure is
    // -1 here, while the alignment failures are -EINVAL.
    const struct { const char *what; u64 off, len; int rc; } bad[] = {
        {"odd offset", 1, 2, -EINVAL}, {"odd length", 0, 3, -EINVAL}, {"beyond the partition", 0x600000, 2, -1},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(enor_nonbuf_write(bb, w, b.off, b.len), b.rc);
    }
    EXPECT_EQ(enor_nonbuf_write(open(VFORMAT), w, 0, 2), -EOPNOTSUPP) << "an enhanced partition has no word writes";
}

TEST_F(EnorV3, SilentCardEndsTheWaitAtOnceWithoutFreezing)
{
    ynor_flash_partition *p = chip_part(1, OPTION_ROM);
    u8 r[2];
    knob("link-down", {"on"});
    // A card that is gone reads as all ones. That ends the wait with -ETIMEDOUT but does not
    // freeze the drive, so reads work again once the link is back.
    EXPECT_EQ(ynor_read_v2(p, r, 0, 2), -ETIMEDOUT);
    EXPECT_EQ(port_dmesg_count("GW returned all FFs. counter:1"), 1);
    EXPECT_EQ(port_dmesg_count("frozen state"), 0);
    EXPECT_FALSE(ynor_frozen(1));
    knob("link-down", {"off"});
    EXPECT_EQ(ynor_read_v2(p, r, 0, 2), 0);
}

TEST_F(EnorV3, TimeoutFreezesTheCardsNor)
{
    // Runs the modelled clock faster, so the busy wait times out without holding the test up for
    // its full length.
    plat_clock_set_speed(1000);
    ynor_flash_partition *p = chip_part(1, OPTION_ROM);
    u8 r[2];
    knob("nor-stuck", {"on"});
    EXPECT_EQ(ynor_read_v2(p, r, 0, 2), -ETIMEDOUT);
    EXPECT_EQ(port_dmesg_count("Busy flag check timedout while Read operation to RFlash. Drive b part option_rom"), 1);
    EXPECT_EQ(port_dmesg_count("CRITICAL. The card is in frozen state (detail:"), 1);
    EXPECT_EQ(port_dmesg_count("Then, replace this card.Drive b, put in FREEZE state due to RFlash operation timing out"),
              1);
    EXPECT_TRUE(ynor_frozen(1));
    knob("nor-stuck", {"off"});
    take_trace();
    // The chip answers again by now, but the frozen state stays: reads and erases are refused with
    // -EIO and nothing is sent to the card.
    EXPECT_EQ(ynor_read_v2(p, r, 0, 2), -EIO);
    EXPECT_EQ(ynor_block_erase_v2(p, 0, BLOCK), -EIO);
    EXPECT_TRUE(take_trace().empty());
}

TEST_F(EnorV3, StatisticsFilesAndAWriteResetsThem)
{
    struct pxmdebug_ctrl *ctrl = nullptr;
    ASSERT_EQ(pxmdebug_register("enora", 19, (u32)-1, 0, &ctrl, nullptr), 0);
    ASSERT_EQ(enor_init_stats(0, ctrl), 0);
    char ls[512];
    size_t len = sizeof(ls);
    ASSERT_GE(ztcproc_ls(ctrl, "", ls, &len), 0);
    EXPECT_EQ(std::string(ls, len), "enor_info\nenor_stats\nenor_map\n");
    enor_device *dev = &enor_devices[0];
    std::string info = show(dev->info_reg);
    // Partition 7 spans two 524288-byte blocks but offers 524248 bytes, one block less 40 bytes.
    // Partition 11 is plain, and its logical block is the full 524288.
    for (const char *l : {"ENOR Part ID7 Size = 524248\n", "ENOR Part ID7 PEB size = 524288\n",
                          "ENOR Part ID7 Num PEBs = 2\n", "ENOR Part ID11 LEB Size = 524288\n"})
        EXPECT_NE(info.find(l), std::string::npos) << l;
    std::string map = show(dev->map_reg);
    EXPECT_EQ(std::count(map.begin(), map.end(), '\n'), 1 + 17) << map;
    u8 r[2];
    ASSERT_EQ(enor_read(open(BB, false), r, 0, 2), 0);
    // The three numbers are operations, bytes and errors: one read of 2 bytes without an error
    // gives 1/2/0.
    EXPECT_NE(show(dev->stats_reg).find("ENOR Part ID3 Read,Write,Erase Stats(op/bytes/err) = 1/2/0"), std::string::npos);
    // The return value is the number of bytes taken, and the write clears the counters of reads,
    // writes and erases together.
    EXPECT_EQ(dev->stats_reg.write(&dev->stats_reg, 0, "0", 1), 1);
    EXPECT_NE(show(dev->stats_reg).find("ENOR Part ID3 Read,Write,Erase Stats(op/bytes/err) = 0/0/0 0/0/0 0/0/0"),
              std::string::npos);
    // Goes before the unregistration, because the files sit in the directory that ctrl stands for.
    enor_cleanup_stats(0);
    EXPECT_EQ(pxmdebug_unregister(ctrl), 0);
}

} // namespace

/* ---- Identity records ------------------------------------------------------ */

#include "port_v3/src/identity.h"

// Outside the unnamed namespace, so that it has external linkage. Its entries start out null, and
// no test here fills them.
struct nand_st *name_to_fc[NAND_MAX_GWS];

namespace {

constexpr u64 SERIAL_INFO_NOR = 0x1080000;

// Adds helpers that put records straight into the modelled flash, not through the drivers, so a
// test can store versions and contents of its choice. The lowered message threshold is global and
// is set back to 3 at the end.
class IdentV3 : public EnorV3 {
protected:
    void SetUp() override
    {
        EnorV3::SetUp();
        default_severity = 6;
        img = hw_nor_chip_img(card.chip);
    }
    void TearDown() override
    {
        default_severity = 3;
        EnorV3::TearDown();
    }
    /* A record of `len` bytes at `at` of "serial_info", its CRC word at crc_off. */
    void put_otp(u16 version, size_t len, size_t crc_off)
    {
        std::vector<u8> r(len, 0);
        r[0] = (u8)version;
        // A short record, such as the 124-byte version 1, ends before these positions, and the
        // copies would run past the vector.
        if (len > 200) {
            memcpy(&r[84], "V6SERIAL", 8);
            memcpy(&r[127], "V6BOARD", 7);
            r[196] = 0x21;
        }
        // The sum covers the whole record while its own four bytes are still zero, so a checker
        // has to treat that field as zero as well.
        u32 crc = nemi_crc32_le(0, r.data(), len);
        memcpy(&r[crc_off], &crc, 4);
        // Programming can clear bits but not set them, so the block has to be erased before a
        // different record goes in.
        ASSERT_EQ(hw_nor_erase(img, SERIAL_INFO_NOR, BLOCK), 0);
        ASSERT_EQ(hw_nor_program(img, SERIAL_INFO_NOR, r.data(), r.size()), 0);
    }
    void put_oem(u16 version, const char *vendor)
    {
        std::vector<u8> r(OEM_V3_NOR_BYTES, 0);
        r[0] = (u8)version;
        memcpy(&r[2], vendor, strlen(vendor));
        memcpy(&r[150], "OEMSER", 6);
        // This erases the block from its start, so a serial record stored there is lost as well.
        ASSERT_EQ(hw_nor_erase(img, SERIAL_INFO_NOR, BLOCK), 0);
        ASSERT_EQ(hw_nor_program(img, SERIAL_INFO_NOR + OEM_V3_NOR_OFFSET, r.data(), r.size()), 0);
    }
    hw_nor_img *img = nullptr;
};

TEST_F(IdentV3, SeededRecordsPassAndAFlippedByteIsCaught)
{
    // Filled with 0xEE, so bytes that otp_get did not write cannot pass for zeros.
    std::vector<u8> otp(OTP_V3_BUF, 0xEE);
    ASSERT_EQ(otp_get(0, otp.data()), 0);
    EXPECT_EQ(check_otp_crc(nullptr, 0, otp.data()), 0);
    char serial[18] = {};
    get_serial_number(otp.data(), serial, sizeof(serial));
    EXPECT_STREQ(serial, "G3NOR");
    EXPECT_EQ(get_temp_calib(otp.data()), 0);

    // Takes a fresh copy, so the single flipped bit is the one difference from the record that
    // passed above. The mismatch message still prints the version and serial number, as byte 300
    // is not part of them.
    ASSERT_EQ(otp_get(0, otp.data()), 0);
    otp[300] ^= 1;
    plat_dmesg_clear();
    EXPECT_EQ(check_otp_crc(nullptr, 0, otp.data()), -EINVAL);
    EXPECT_TRUE(plat_dmesg_has("Serial info CRC mismatch."));
    EXPECT_TRUE(plat_dmesg_has("Found version: 5, Top Assembly Part Number = ZTC-0050-A, Top Assembly Serial Number = "
                               "G3NOR"));

    u8 nor[OEM_V3_NOR_BYTES];
    ASSERT_EQ(oem_read_from_nor(0, nor), 0);
    oem_info oem;
    ASSERT_EQ(oem_conv_nor_to_oem(&oem, nor), 0);
    EXPECT_EQ(oem.version, 2);
    // Text fields come out padded with spaces to their full width and terminated: 8 characters for
    // the vendor, 32 for the marketing name and 16 for the serial number.
    EXPECT_STREQ(oem.t10_vendor_iden, "ZTC     ");
    EXPECT_STREQ(oem.marketing_name, "ZTC model flash card            ");
    EXPECT_STREQ(oem.oem_serial_num, "G3NOR           ");
}

TEST_F(IdentV3, OtpVersionsAndTheirPlaces)
{
    // Version 6 is 1240 bytes long with its CRC in the last four, from 1236. The calibration value
    // expected below is the 0x21 that put_otp stores at byte 196.
    put_otp(6, 1240, 1236);
    std::vector<u8> otp(OTP_V3_BUF, 0xEE);
    ASSERT_EQ(otp_get(0, otp.data()), 0);
    EXPECT_EQ(check_otp_crc(nullptr, 0, otp.data()), 0);
    EXPECT_EQ(get_temp_calib(otp.data()), 0x21);
    otp_mfg_info mfg;
    ASSERT_EQ(otp_get_mfg_info(&mfg, otp.data()), 0);
    EXPECT_STREQ(mfg.serial_num, "V6BOARD");
    EXPECT_STREQ(mfg.board_type, "V6SERIAL");

    /* Version 1's calibration word lies past its record: the buffer reads 0 there. */
    put_otp(1, 124, 120);
    // The refill matters: byte 196 lies past the 124-byte record, so a result of 0 shows that
    // otp_get cleared the rest of the buffer.
    std::fill(otp.begin(), otp.end(), 0xEE);
    ASSERT_EQ(otp_get(0, otp.data()), 0);
    EXPECT_EQ(check_otp_crc(nullptr, 0, otp.data()), 0);
    EXPECT_EQ(get_temp_calib(otp.data()), 0);

    put_otp(7, 1240, 1236);
    take_trace();
    EXPECT_EQ(otp_get(0, otp.data()), -ENODATA);
    std::vector<hw_nor_cmd> t = take_trace();
    // An unknown version has no known length, so reading stops after the version word.
    ASSERT_EQ(t.size(), 1u) << "one 2-byte read";
    EXPECT_EQ(t[0].kind, HW_NOR_READ);
    // Set by hand, because the check has to refuse the version on its own, without relying on
    // otp_get having done so.
    otp[0] = 7;
    EXPECT_EQ(check_otp_crc(nullptr, 0, otp.data()), -ENODATA);
}

TEST_F(IdentV3, OemRecordsByVersion)
{
    u8 nor[OEM_V3_NOR_BYTES];
    oem_info oem;
    put_oem(2, "AB");
    ASSERT_EQ(oem_read_from_nor(0, nor), 0);
    ASSERT_EQ(oem_conv_nor_to_oem(&oem, nor), 0);
    EXPECT_STREQ(oem.t10_vendor_iden, "AB      ");
    EXPECT_STREQ(oem.oem_serial_num, "OEMSER          ");

    put_oem(1, "V1");
    ASSERT_EQ(oem_read_from_nor(0, nor), 0);
    ASSERT_EQ(oem_conv_nor_to_oem(&oem, nor), 0);
    // "OEMSER" is in the stored bytes, but version 1 does not supply a serial number. The
    // structure still holds the last record's text, so the conversion also has to clear the field:
    // 16 characters and the terminator.
    EXPECT_EQ(std::string(oem.oem_serial_num, sizeof(oem.oem_serial_num)), std::string(17, '\0'));

    memset(nor, 0, sizeof(nor));
    nor[0] = 3;
    plat_dmesg_clear();
    EXPECT_EQ(oem_conv_nor_to_oem(&oem, nor), -EINVAL);
    EXPECT_TRUE(plat_dmesg_has("Invalid OEM version 3, Max OEM version 2"));

    put_oem(3, "V3");
    memset(nor, 0x5A, sizeof(nor));
    EXPECT_EQ(oem_read_from_nor(0, nor), -EINVAL);
    // Byte 2 would be the 'V' of the vendor text if the record had been copied.
    EXPECT_EQ(nor[2], 0x5A) << "refused before the record is read";
}

} // namespace

/* ---- Format record ------------------------------------------------------------ */

#include "port_v3/src/vformat_v3.h"

namespace {

constexpr u32 VF_BUF = 1024;

// Runs the format check on a hand-made card record with just the fields set below. The new object
// starts zeroed, and its vformat_buf points at the fixture's buf, so tests can look at the record
// that the check left in memory.
class VformatV3 : public EnorV3 {
protected:
    void SetUp() override
    {
        EnorV3::SetUp();
        default_severity = 6;   /* the information lines */
        st.reset(new nand_st());
        mutex_init(&st->vformat_mutex);
        st->device = 0x50;
        snprintf(st->name, sizeof(st->name), "a");
        snprintf(st->serial, sizeof(st->serial), "G3NOR");
        st->vformat_buf = buf;
        st->vformat_len = VF_BUF;
        st->nor_vformat = open(VFORMAT);
    }
    void TearDown() override
    {
        port_ignore_vformat_err = 0;
        default_severity = 3;
        // Released before the base fixture, because its nor_vformat belongs to a partition layer
        // that is about to be taken down.
        st.reset();
        EnorV3::TearDown();
    }
    /* A record as stored: id, version, the two CRCs right or not, then the scheduler's bytes. */
    std::vector<u8> record(u16 id, u16 version, u8 boot, u32 rev, bool good_data = true)
    {
        // The first 40 bytes are covered by the CRC at 40. The boot flag at 44 and the 4-byte
        // revision at 45 form a 5-byte data part, covered by the CRC at 49.
        std::vector<u8> r(VF_BUF, 0);
        r[0] = (u8)id;
        r[2] = (u8)version;
        r[4] = 0x44;
        u32 h = nemi_crc32_le(0, r.data(), 40);
        memcpy(&r[40], &h, 4);
        r[44] = boot;
        memcpy(&r[45], &rev, 4);
        // Flipping the lowest bit makes the stored sum wrong whatever the data is.
        u32 d = nemi_crc32_le(0, &r[44], 5) ^ (good_data ? 0 : 1);
        memcpy(&r[49], &d, 4);
        // A recognizable fill for the bytes behind the record, so that a later test can tell
        // whether a rewrite disturbed them.
        for (u32 i = VF3_REC_LEN; i < VF_BUF; i++)
            r[i] = (u8)(i * 3);
        return r;
    }
    void store(const std::vector<u8> &r) { ASSERT_EQ(enor_write(st->nor_vformat, r.data(), 0, VF_BUF), 0); }
    // The driver's own count of writes to this partition, which also catches a rewrite with
    // identical contents.
    u32 nor_writes() { return enor_devices[0].parts[VFORMAT].stats.writes; }

    std::unique_ptr<nand_st> st;
    u8 buf[VF_BUF];
};

TEST_F(VformatV3, RecordsByKind)
{
    /* Blank: accepted, rebuilt in memory only. */
    st->boot_flag = 9;
    st->rom_svn_rev = 9;
    u32 writes = nor_writes();
    EXPECT_EQ(format_check(st.get(), 0), 0);
    EXPECT_EQ(st->boot_flag, 0);
    EXPECT_EQ(st->rom_svn_rev, 0u);
    EXPECT_EQ(nor_writes(), writes) << "nothing written";
    EXPECT_TRUE(plat_dmesg_has("SN G3NOR: INFO. Drive 'a' Zero vformat buffer"));
    // The rebuilt record in memory is a complete version 2 with a valid data CRC, although the
    // flash stays blank.
    EXPECT_EQ(buf[2], 2);
    EXPECT_EQ(get32(buf + 49), nemi_crc32_le(0, buf + 44, 5));

    // Version 1 passes with a wrong data CRC and yields 0 and 0, not the stored 1 and 5, so its
    // data part is not used. The refused records must leave the card's values alone, hence the 7s
    // set before each check. Version 0 is refused too, but without the dumps.
    const struct { const char *what; std::vector<u8> rec; int rc; u8 boot; u32 rev; bool dumps; } cases[] = {
        {"version 1", record(0, 1, 1, 5, false), 0, 0, 0, false},
        {"good version 2", record(0, 2, 1, 77489), 0, 1, 77489, false},
        {"bad data CRC", record(0, 2, 1, 77489, false), -22, 7, 7, true},
        {"version 0", record(0, 0, 1, 1), -22, 7, 7, false},
        {"version 3", record(0, 3, 1, 1), -22, 7, 7, true},
        {"record id 5", record(5, 2, 1, 1), -22, 7, 7, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        store(c.rec);
        st->boot_flag = 7;
        st->rom_svn_rev = 7;
        plat_dmesg_clear();
        EXPECT_EQ(format_check(st.get(), 0), c.rc);
        EXPECT_EQ(st->boot_flag, c.boot);
        EXPECT_EQ(st->rom_svn_rev, c.rev);
        EXPECT_EQ(plat_dmesg_has("Byte Dump for PORT VFORMAT-HDR(len: 44)."), c.dumps);
        EXPECT_EQ(plat_dmesg_has("Byte Dump for PORT VFORMAT-DATA(len: 9)."), c.dumps);
        EXPECT_EQ(plat_dmesg_has("SN G3NOR: CRITICAL. Drive 'a' Invalid vformat record id"), c.dumps);
    }
    // The log still holds the last case's output, as it is cleared at the start of a round and not
    // at the end.
    EXPECT_TRUE(plat_dmesg_has("SN G3NOR: CRITICAL. Drive 'a' Invalid vformat record id 5, CRC 0x"));
    EXPECT_EQ(format_check(nullptr, 4), -19);
    EXPECT_TRUE(plat_dmesg_has("Internal Error: No such device 4"));
}

TEST_F(VformatV3, IgnoredErrorWritesTheDefaultAndKeepsTheSchedulersBytes)
{
    std::vector<u8> bad = record(5, 2, 1, 1);
    store(bad);
    port_ignore_vformat_err = 1;
    st->boot_flag = 1;
    EXPECT_EQ(format_check(st.get(), 0), 0);
    EXPECT_TRUE(plat_dmesg_has("SN G3NOR: INFO. Drive 'a' Ignoring vformat error, and resetting it to default"));
    EXPECT_EQ(st->boot_flag, 0);
    EXPECT_EQ(st->rom_svn_rev, 0u);
    std::vector<u8> now(VF_BUF);
    ASSERT_EQ(enor_read(st->nor_vformat, now.data(), 0, VF_BUF), 0);
    // The area is shared: resetting the record must write back the bytes from VF3_REC_LEN on as
    // they were, because they belong to the scheduler.
    EXPECT_TRUE(std::equal(bad.begin() + VF3_REC_LEN, bad.end(), now.begin() + VF3_REC_LEN));
    // Set to a value the default record does not hold, so the zero below must come from reading it
    // back.
    st->boot_flag = st->rom_svn_rev = 3;
    EXPECT_EQ(format_check(st.get(), 0), 0) << "the default record is a valid version 2";
    EXPECT_EQ(st->boot_flag, 0);

    ASSERT_EQ(port_update_vf(st.get(), 1, 0x1234), 0);
    // Reads the record again after the update, so a data CRC not recomputed for the new values
    // would make this fail.
    EXPECT_EQ(format_check(st.get(), 0), 0);
    EXPECT_EQ(st->boot_flag, 1);
    EXPECT_EQ(st->rom_svn_rev, 0x1234u);
}

} // namespace

/* The identity records (factory OTP record and OEM identity) and the port
 * configuration record, on a modelled card whose NOR layer is up and whose
 * partitions 6, 4 and 7 sit open in a hand-made card record. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "nor/hw_nor.h"
#include "port/enor/enor.h"
#include "port/src/card/card_types.h"
#include "port/src/card/flashcfg.h"
#include "port/src/module/nemi_util.h"
#include "port/src/card/oem_otp.h"
#include "port/src/card/vformat.h"
#include "port_test_util.h"

namespace {

// The card number under which the record is entered in name_to_fc. Just one ident_card may exist
// at a time, as they share this slot.
constexpr u32 GW = 3;
// The OEM record sits at 0x1F000, inside the same 0x8000 bytes from 0x18000 as the OTP record, so
// one erase covers both.
constexpr u64 SERIAL_INFO_NOR = 0x18000, OEM_NOR = SERIAL_INFO_NOR + 0x7000;
// Twelve characters, so the 16-character OEM field holds it with four spaces behind it.
const char SERIAL[] = "ZS1403150017";

using rec = std::vector<u8>;

// Fields are stored byte by byte, low byte first, which keeps the records the same whatever the
// host's byte order.
void put16(rec &r, size_t off, u16 v) { r[off] = (u8)v, r[off + 1] = (u8)(v >> 8); }
void put32(rec &r, size_t off, u32 v)
{
    for (int i = 0; i < 4; i++)
        r[off + i] = (u8)(v >> (8 * i));
}
// Copies neither a NUL nor checks the width. Short text ends at the zeros the record starts with,
// and text as wide as its field stays unterminated, which some cases want.
void put_text(rec &r, size_t off, const std::string &s) { memcpy(&r[off], s.data(), s.size()); }
u32 get32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

/* An OTP record of a version, its CRC (seed 0, CRC field zero) in place. */
rec otp_record(u16 version, const std::function<void(rec &)> &fill)
{
    // Versions other than 1 and 5 get the 376-byte layout, including the 0 and 6 used for refused
    // records. In version 5 the CRC at 1223 is unaligned and one byte follows it.
    size_t len = version == 1 ? 124 : version == 5 ? 1228 : 376;
    size_t crc_off = version == 1 ? 120 : version == 5 ? 1223 : 164;
    rec r(len, 0);
    put16(r, 0, version);
    fill(r);
    // The CRC is computed over the whole length while its own field is still zero, and is stored
    // afterwards. Filling a field after this point would make the record invalid.
    put32(r, crc_off, nemi_crc32_le(0, r.data(), len));
    return r;
}

rec oem_record(u16 version, const std::function<void(rec &)> &fill)
{
    // No CRC is computed here: its place depends on the version, so the fill function stores
    // whatever value the case wants to see again.
    rec r(NAND_OEM_NOR_BYTES, 0);
    put16(r, 0, version);
    fill(r);
    return r;
}

bool logged(const std::string &text)
{
    plat_dmesg_flush();
    return port_dmesg_count(text) > 0;
}

/* A line ending in text: nothing was printed past it. */
bool logged_at_end(const std::string &text)
{
    plat_dmesg_flush();
    for (const std::string &l : plat_dmesg_lines())
        if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
            return true;
    return false;
}

/* A plugged card with its NOR up and a card record holding partitions 6, 4
 * and 7. Records given here go into the NOR image before the layer starts. */
struct ident_card {
    // The constructor goes from plugging the card through the NOR layer and the open partitions to
    // the lookup table, and the destructor takes it down in reverse. st.params points into st
    // itself and st holds a mutex, so an object must stay where it was built.
    port_card pc;
    nand_st st = {};
    bool nor_up = false;

    explicit ident_card(u16 device, const rec &otp = {}, const rec &oem = {})
    {
        EXPECT_EQ(port_card_plug(&pc, device, 2, SERIAL), 0);
        hw_nor_img *img = hw_nor_chip_img(pc.chip);
        if (!otp.empty() || !oem.empty()) {
            // Programming NOR can clear bits but not set them, so the range has to be erased
            // first. This also wipes the factory's records: a card given an OTP record alone has
            // an erased OEM record.
            EXPECT_EQ(hw_nor_erase(img, SERIAL_INFO_NOR, 0x8000), 0);
        }
        if (!otp.empty()) {
            EXPECT_EQ(hw_nor_program(img, SERIAL_INFO_NOR, otp.data(), otp.size()), 0);
        }
        if (!oem.empty()) {
            EXPECT_EQ(hw_nor_program(img, OEM_NOR, oem.data(), oem.size()), 0);
        }
        // Started after the image is prepared, so that the layer finds the case's records from the
        // beginning.
        EXPECT_EQ(enor_init(GW, pc.bar0, pc.pdev), 0);
        nor_up = true;
        EXPECT_EQ(enor_open(GW, 6, &st.nor_serial), 0);
        EXPECT_EQ(enor_open(GW, 4, &st.nor_dieid), 0);
        EXPECT_EQ(enor_open(GW, 7, &st.nor_vformat), 0);
        enor_params prm = {};
        EXPECT_EQ(enor_getparams(st.nor_vformat, &prm), 0);
        // The buffer is as large as the partition, not just the record, because the configuration
        // is read and written together with what follows it.
        st.vformat_len = (u32)prm.size;
        st.vformat_buf = (u8 *)kzalloc(st.vformat_len, GFP_KERNEL);
        snprintf(st.name, sizeof(st.name), "a");
        snprintf(st.serial, sizeof(st.serial), "%s", SERIAL);
        st.gw_id = GW;
        st.device = device;
        st.is_v2 = device != 0x31;
        st.pdev = pc.pdev;
        st.params = &st.gw_params;
        mutex_init(&st.vformat_mutex);
        // Entered last, when the record is complete: calls that take a card number find the record
        // through this table.
        name_to_fc[GW] = &st;
    }
    ~ident_card()
    {
        name_to_fc[GW] = nullptr;
        // A test may close a partition itself and set its pointer to null, as the restart test
        // does; such an entry is passed over here.
        for (enor_part *p : {st.nor_serial, st.nor_dieid, st.nor_vformat})
            if (p)
                enor_close(p);
        kfree(st.vformat_buf);
        if (nor_up) {
            // The partitions have to be closed before the layer is taken down, and the layer
            // before its card is unplugged.
            EXPECT_EQ(enor_cleanup(GW, pc.pdev), 0);
        }
        port_card_unplug(&pc);
    }

    /* The record as it is on NOR; the layer reads whole LEBs only. */
    rec vformat_on_nor()
    {
        rec r(st.vformat_len);
        EXPECT_EQ(enor_read(st.nor_vformat, r.data(), 0, r.size()), 0);
        r.resize(VFORMAT_REC_LEN);
        return r;
    }
    void write_vformat_rec(const rec &r)
    {
        // The bytes behind the record are written as zeros, so whatever the partition held there
        // before is lost.
        std::vector<u8> b(st.vformat_len, 0);
        memcpy(b.data(), r.data(), r.size());
        ASSERT_EQ(enor_write(st.nor_vformat, b.data(), 0, b.size()), 0);
    }
};

// Restores the globals a test may change and fails the test if a hard error was recorded. An
// ident_card lives in the test body, so it is destroyed before TearDown and errors from its
// cleanup count as well.
class Ident : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_dmesg_clear();
        ASSERT_EQ(pxmdebug_init(), 0);
        default_severity = 6;   /* after init, which caps it while the debug lock is closed */
        enor_module_global_init();
        saved_ignore = port_ignore_vformat_err;
        saved_bch = bch_24;
    }
    void TearDown() override
    {
        port_ignore_vformat_err = saved_ignore;
        bch_24 = saved_bch;
        EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
        port_hard_errors_clear();
        pxmdebug_exit();
        default_severity = 3;
    }
    s32 saved_ignore = 0, saved_bch = 0;
};

/* ---- Identity records ----------------------------------------------------- */

TEST_F(Ident, FactoryRecordsAndCrcMismatch)
{
    ident_card c(0x40);
    ASSERT_EQ(otp_get(GW, c.st.otp), 0);
    EXPECT_EQ(check_otp_crc(nullptr, GW, c.st.otp), 0);
    // The check clears the CRC field in the caller's buffer to compute the sum. The same buffer
    // cannot be checked twice, which is why the second check further down begins with a new read.
    EXPECT_EQ(get32(c.st.otp + 164), 0u) << "the CRC field stays zeroed";
    // Sixteen characters and the NUL.
    char serial[17] = {};
    get_serial_number(c.st.otp, serial, sizeof(serial));
    EXPECT_STREQ(serial, SERIAL);
    EXPECT_EQ(get_temp_calib(c.st.otp), 0);

    u8 nor[NAND_OEM_NOR_BYTES];
    ASSERT_EQ(oem_read_from_nor(GW, nor), 0);
    ASSERT_EQ(oem_conv_nor_to_oem(&c.st.oem, nor), 0);
    EXPECT_EQ(c.st.oem.version, 3);
    EXPECT_STREQ(c.st.oem.t10_vendor_iden, "ZTC     ");
    EXPECT_EQ(std::string(c.st.oem.oem_serial_num), std::string(SERIAL) + "    ");

    /* A fresh read, one copyright byte flipped. */
    ASSERT_EQ(otp_get(GW, c.st.otp), 0);
    c.st.otp[120] ^= 0x01;
    plat_dmesg_clear();
    EXPECT_EQ(check_otp_crc(nullptr, GW, c.st.otp), -EINVAL);
    EXPECT_TRUE(logged("Serial info CRC mismatch."));
    EXPECT_TRUE(logged(std::string("Drive 'a', Found version: 4, Date (YYYY-MM-DD) = 2014-03-15, Serial Number = ") +
                       SERIAL + ", Manufacturer Id = ZTC model factory, Board Type = MODEL-0040, Copyright = "));
}

// One OTP record with what each reader must make of it. The readers are tried even on records that
// otp_get refuses, so the result codes and the strings are stated separately.
struct otp_case {
    const char *what;
    rec otp;
    int get_rc;             /* otp_get */
    int crc_rc;             /* check_otp_crc */
    std::string serial;     /* get_serial_number, "" when untouched */
    u16 temp_calib;
    std::string dump;       /* a piece of dump_otp_info's line, "" for none */
    // What otp_get_mfg_info stores. For versions 5 and 6, serial_num takes the base board's
    // serial, board_type the top assembly's serial, and manufacturer is empty.
    std::string mfg_serial, mfg_board, mfg_maker;
};

TEST_F(Ident, OtpRecordsByVersion)
{
    // Each string fills its field to the last byte, so a reader that relies on a NUL would run on
    // into the next field.
    const std::string s16(16, 'S'), b16(16, 'B'), m64(64, 'M'), c64(64, 'C');
    const otp_case cases[] = {
        {"version 1", otp_record(1, [](rec &r) {
             put_text(r, 2, "PN-77001");
             // The high byte is the week and the low byte the year: 0x0C0D prints as 12:13.
             put32(r, 32, 12 << 8 | 13);
             put16(r, 36, 42);
             put_text(r, 38, "V1SERIAL");
             put16(r, 54, 7);
             put_text(r, 56, "(c) v1");
         }), 0, 0, "V1SERIAL", 0,
         "Drive 'a', Found version: 1, Date (Week:Year) = 12:13, Serial Number = V1SERIAL, Manufacturer Id = 7, "
         "Part Number = PN-77001, Lot = 42, Copyright = (c) v1",
         "V1SERIAL", "", ""},
        {"version 3", otp_record(3, [](rec &r) {
             put_text(r, 2, "BT-3");
             put_text(r, 18, "Maker3");
             put_text(r, 82, "V3SERIAL");
             put16(r, 98, 30 << 8 | 11);
             put_text(r, 100, "(c) v3");
             // The temperature calibration of this layout is at 344; version 5 below has it at
             // 196.
             put16(r, 344, 0x1234);
         }), 0, 0, "V3SERIAL", 0x1234,
         "Drive 'a', Found version: 3, Date (Week:Year) = 30:11, Serial Number = V3SERIAL, Manufacturer Id = Maker3, "
         "Board Type = BT-3, Copyright = (c) v3",
         "V3SERIAL", "BT-3", "Maker3"},
        {"version 4 without a NUL in any text field", otp_record(4, [&](rec &r) {
             put_text(r, 2, b16);
             put_text(r, 18, m64);
             put_text(r, 82, s16);
             // All ones reach the limit of each date part: the low 8 bits give day 255, the next 4
             // give month 15, and the top 4 give 15 years after 2010.
             put16(r, 98, 0xFFFF);
             put_text(r, 100, c64);
         }), 0, 0, s16, 0,
         /* unterminated fields print at their width and no further */
         "Date (YYYY-MM-DD) = 2025-15-255, Serial Number = " + s16 + ", Manufacturer Id = " + m64 +
             ", Board Type = " + b16 + ", Copyright = " + c64,
         s16, b16, std::string(32, 'M')},
        {"version 5", otp_record(5, [](rec &r) {
             put_text(r, 2, "(c) v5");
             // From here the fields follow each other closely: the part number at 67 has 17 bytes
             // and the serial starts at 84.
             put_text(r, 67, "ZT2-1200-E-07");
             put_text(r, 84, "TASERIAL5");
             put_text(r, 101, "20150102");
             put_text(r, 110, "ZB2-3100-A");
             put_text(r, 127, "BBSERIAL5");
             put_text(r, 144, "20141230");
             put16(r, 196, 0x0102);
         }), 0, 0, "TASERIAL5", 0x0102,
         "Drive 'a', Found version: 5, Top Assembly Part Number = ZT2-1200-E-07, Top Assembly Serial Number = "
         "TASERIAL5, Top Assembly Date = 20150102, Base Board Part Number = ZB2-3100-A,  Base Board Serial Number = "
         "BBSERIAL5, Base Board Date = 20141230, Copyright = (c) v5",
         "BBSERIAL5", "TASERIAL5", ""},
        /* Refused by this generation's read and check; the shared readers take it as version 5. */
        {"version 6", otp_record(6, [](rec &r) {
             put_text(r, 84, "TASERIAL6");
             put_text(r, 127, "BBSERIAL6");
         }), -ENODATA, -ENODATA, "TASERIAL6", 0,
         "Drive 'a', Found version: 6, Top Assembly Part Number = , Top Assembly Serial Number = TASERIAL6, Top "
         "Assembly Date = , Base Board Part Number = ,  Base Board Serial Number = BBSERIAL6, Base Board Date = , "
         "Copyright = ",
         "BBSERIAL6", "TASERIAL6", ""},
        {"version 0", otp_record(0, [](rec &) {}), -ENODATA, -ENODATA, "", 0, "", "", "", ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ident_card c(0x40, k.otp);
        EXPECT_EQ(otp_get(GW, c.st.otp), k.get_rc);
        /* The record as the buffer would hold it, whatever otp_get made of it. */
        memset(c.st.otp, 0, sizeof(c.st.otp));
        // The smaller size bounds the copy, and the memset before it leaves zeros behind a shorter
        // record.
        memcpy(c.st.otp, k.otp.data(), std::min(k.otp.size(), sizeof(c.st.otp)));
        plat_dmesg_clear();
        EXPECT_EQ(check_otp_crc(nullptr, GW, c.st.otp), k.crc_rc);
        EXPECT_FALSE(logged("Serial info CRC mismatch."));
        // Taken after the CRC check, which clears the CRC field itself; from here on the readers
        // must not change a byte.
        rec before(c.st.otp, c.st.otp + sizeof(c.st.otp));

        char serial[40];
        memset(serial, 0, sizeof(serial));
        get_serial_number(c.st.otp, serial, sizeof(serial));
        EXPECT_EQ(std::string(serial), k.serial);
        EXPECT_EQ(get_temp_calib(c.st.otp), k.temp_calib);

        otp_mfg_info mfg;
        // The 0xA5 filling exposes a string that is left unset or without its NUL, which zeroed
        // memory would hide.
        memset(&mfg, 0xA5, sizeof(mfg));
        EXPECT_EQ(otp_get_mfg_info(&mfg, c.st.otp), 0);
        EXPECT_EQ(mfg.version, get32(c.st.otp) & 0xFFFF);
        EXPECT_EQ(std::string(mfg.serial_num), k.mfg_serial);
        EXPECT_EQ(std::string(mfg.board_type), k.mfg_board);
        EXPECT_EQ(std::string(mfg.manufacturer), k.mfg_maker);

        // Lines of the check above may also contain "Found version", so the log is emptied to
        // leave just the dump's own output.
        plat_dmesg_clear();
        dump_otp_info(nullptr, GW, c.st.otp);
        if (!k.dump.empty()) {
            EXPECT_TRUE(logged_at_end(k.dump));
        } else {
            EXPECT_FALSE(logged("Found version"));
        }
        EXPECT_EQ(rec(c.st.otp, c.st.otp + sizeof(c.st.otp)), before) << "reading a record leaves it as it is";
    }
}

TEST_F(Ident, RevisionEBoardFromVersion5Record)
{
    // The part number is looked up by prefix in a table of board revisions: the suffix -07 does
    // not prevent a match, a row with revision D3 is no revision E board, and a number without a
    // row counts as not E either.
    struct {
        const char *tapn;
        bool rev_e;
    } cases[] = {
        {"ZT2-1200-E-07", true},    /* a revision E2 row */
        {"ZT2-1200-C", false},      /* its row has revision D3 */
        {"ZT9-0000", false},        /* no row */
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.tapn);
        ident_card c(0x40, otp_record(5, [&](rec &r) { put_text(r, 67, k.tapn); }));
        ASSERT_EQ(otp_get(GW, c.st.otp), 0);
        ASSERT_EQ(check_otp_crc(nullptr, GW, c.st.otp), 0);
        // The field has 17 bytes; the eighteenth keeps the string terminated even when the field
        // is full.
        char tapn[18] = {};
        memcpy(tapn, c.st.otp + 67, 17);
        EXPECT_EQ(is_revE_board(&c.st, tapn), k.rev_e);
    }
    /* Base-board keys narrow the rows; a row without the column takes any. */
    EXPECT_STREQ(get_oem_part_number("ZT2-1200-E", "ZB2-3100-A1", nullptr)->rev, "E2");
    EXPECT_STREQ(get_oem_part_number("ZT2-1200-E", "ZB2-3100-B", nullptr)->rev, "E1");
    EXPECT_STREQ(get_oem_part_number(nullptr, "ZB2-3000", "ZB2-3010")->rev, "D3");
    EXPECT_STREQ(get_oem_part_number("ZT2-1200-E", "ZB2-3000", nullptr)->rev, "D3") << "keys match by prefix";
    // The prefix rule works one way: a key that is itself just the beginning of a row's text finds
    // nothing.
    EXPECT_EQ(get_oem_part_number("ZT2-12", nullptr, nullptr), nullptr);
}

// An empty serial means that the record's version has none and the field must come out as zeros.
// The strings and numbers are compared just for records that convert.
struct oem_case {
    const char *what;
    rec nor;
    int read_rc, conv_rc;
    const char *vendor, *product, *serial;
    u32 oui24, crc;
};

TEST_F(Ident, OemRecordsByVersion)
{
    // The text fields lie back to back with widths 8, 16, 8, 20, 64 and 32, from offset 2 up to
    // 150. What follows at 150 depends on the version.
    auto strings = [](rec &r) {
        put_text(r, 2, "EIGHTCHR");     /* runs straight into the product field */
        put_text(r, 10, "Product");
        put_text(r, 26, "R1");
        put_text(r, 34, "spec");
        put_text(r, 54, "(c) oem");
        put_text(r, 118, "Market");
    };
    const oem_case cases[] = {
        {"version 1", oem_record(1, [&](rec &r) {
             strings(r);
             // Version 1 has its CRC directly behind the text. Version 2 puts a 16-byte serial
             // there and the CRC at 166; version 3 has oui24 at 166 and the CRC at 170.
             put32(r, 150, 0x11111111);
         }), 0, 0, "EIGHTCHR", "Product         ", "", 0, 0x11111111},
        {"version 2", oem_record(2, [&](rec &r) {
             strings(r);
             put_text(r, 150, "OEMSN-2");
             put32(r, 166, 0x22222222);
         }), 0, 0, "EIGHTCHR", "Product         ", "OEMSN-2         ", 0, 0x22222222},
        {"version 3, a serial without NUL", oem_record(3, [&](rec &r) {
             strings(r);
             // Sixteen characters fill the field, so the next byte already belongs to oui24 and
             // the converted string must be cut by width.
             put_text(r, 150, "OEMSN-3456789ABC");
             put32(r, 166, 0x00ABCDEF);
             put32(r, 170, 0x33333333);
         }), 0, 0, "EIGHTCHR", "Product         ", "OEMSN-3456789ABC", 0x00ABCDEF, 0x33333333},
        {"version 4", oem_record(4, strings), -EINVAL, -EINVAL, "EIGHTCHR", "Product         ", "", 0, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ident_card c(0x40, {}, k.nor);
        u8 nor[NAND_OEM_NOR_BYTES];
        EXPECT_EQ(oem_read_from_nor(GW, nor), k.read_rc);
        if (!k.read_rc) {
            EXPECT_EQ(rec(nor, nor + sizeof(nor)), k.nor);
        }
        /* The partition is closed on every path: it opens again. */
        enor_part *p = nullptr;
        ASSERT_EQ(enor_open(GW, 6, &p), 0);
        enor_close(p);

        plat_dmesg_clear();
        oem_info o;
        // Filled with a pattern so that fields a version does not have, such as the serial in
        // version 1, must be cleared by the conversion and are not zero by chance.
        memset(&o, 0xA5, sizeof(o));
        EXPECT_EQ(oem_conv_nor_to_oem(&o, k.nor.data()), k.conv_rc);
        // The message must appear for the refused version and must be absent for the accepted
        // ones.
        EXPECT_EQ(logged("Invalid OEM version 4, Max OEM version 3"), k.conv_rc != 0);
        if (k.conv_rc)
            continue;
        EXPECT_EQ(memcmp(o.t10_vendor_iden, "EIGHTCHR", 9), 0) << "NUL at the ninth position";
        EXPECT_STREQ(o.product_iden, k.product);
        // Converted text is padded with spaces to its full width: "R1" becomes eight characters
        // before the NUL.
        EXPECT_STREQ(o.product_rev, "R1      ");
        EXPECT_STREQ(o.vendor_spec, "spec                ");
        EXPECT_EQ(std::string(o.copyright), "(c) oem" + std::string(57, ' '));
        EXPECT_EQ(std::string(o.marketing_name), "Market" + std::string(26, ' '));
        EXPECT_EQ(std::string(o.oem_serial_num), k.serial);
        if (!*k.serial) {
            // All 17 bytes are compared, because the string comparison above stops at the first
            // NUL and would miss remains of the 0xA5 filling.
            EXPECT_EQ(rec(o.oem_serial_num, o.oem_serial_num + 17), rec(17, 0));
        }
        EXPECT_EQ(o.oui24, k.oui24);
        EXPECT_EQ(o.crc, k.crc);
    }
}

TEST_F(Ident, OemDefaults)
{
    oem_info o;
    memset(&o, 0, sizeof(o));
    // Both start non-zero to show the difference: the defaults keep oui24 and reset the CRC to 0.
    o.oui24 = 0x123456;
    o.crc = 9;
    oem_set_default(&o);
    EXPECT_EQ(o.version, 1);
    EXPECT_STREQ(o.t10_vendor_iden, "VendDef ");
    EXPECT_STREQ(o.product_iden, "ProductDef      ");
    EXPECT_STREQ(o.product_rev, "RevDef  ");
    EXPECT_STREQ(o.vendor_spec, "VendSpecDef         ");
    EXPECT_EQ(strlen(o.copyright), 64u);
    EXPECT_STREQ(o.marketing_name, ("MktngNameDef" + std::string(20, ' ')).c_str());
    EXPECT_STREQ(o.oem_serial_num, "OEMSerialNum    ");
    EXPECT_EQ(o.oui24, 0x123456u);
    EXPECT_EQ(o.crc, 0u);

    // The marketing name follows from the flash type and the number of slices in the mask: 0xFFF
    // has 12 and 0xFFFF has 16. With 17 slices, or a flash type without a row, the name is
    // "unknown".
    const struct {
        const char *flash;
        u64 mask;
        const char *name;
    } v1[] = {
        {"intel-mlc-2tb", 0xFFF, "Tessaryn Pelorn Turbo 1.2TB"},
        {"intel-mlc-2tb", 0xFFFF, "Tessaryn Pelorn Turbo 1.6TB"},
        {"micron-mlc-2tb", 0x1FFFF, "unknown"},     /* more slices than any row */
        {"toshiba-x", 0xFFF, "unknown"},
    };
    for (const auto &k : v1) {
        SCOPED_TRACE(k.flash);
        // Starts from the general defaults, with version 2 in place of their 1, so that the fields
        // this call must leave alone can be compared with o.
        oem_info d = o;
        d.version = 2;
        oem_set_default_v1(&d, k.flash, k.mask);
        EXPECT_STREQ(d.marketing_name, k.name);
        EXPECT_STREQ(d.t10_vendor_iden, "Dorq");
        EXPECT_STREQ(d.product_iden, "Tessaryn        ");
        EXPECT_STREQ(d.product_rev, "1       ");
        EXPECT_STREQ(d.vendor_spec, "ZZZZZZZZZZZZZZZZZZZZ");
        EXPECT_EQ(d.version, 2);
        EXPECT_STREQ(d.oem_serial_num, o.oem_serial_num);
        EXPECT_EQ(d.oui24, o.oui24);
    }
}

TEST_F(Ident, OtpSetAndExport)
{
    u8 b[NAND_OTP_MAX] = {};
    // One byte less than the 124 the record needs is refused.
    EXPECT_EQ(otp_set(b, 123, "P", 1, 2, "S", 3), -EINVAL);
    ASSERT_EQ(otp_set(b, 124, "PART-NUMBER-LONGER-THAN-27-CHARS", 0x0D0C, 5, "SERIAL-LONGER-THAN-16", 9), 0);
    EXPECT_EQ(b[0] | b[1] << 8, 2);
    // The part number has 28 bytes at offset 2 and keeps its NUL, so 27 characters survive. The
    // serial at 38 is cut to 16 characters and has no NUL.
    EXPECT_EQ(std::string((char *)b + 2, 28), std::string("PART-NUMBER-LONGER-THAN-27-") + '\0');
    EXPECT_EQ(get32(b + 32), 0x0D0Cu);
    EXPECT_EQ(std::string((char *)b + 38, 16), "SERIAL-LONGER-TH");
    EXPECT_EQ(b[54], 9);
    u32 crc = otp_export(b);
    // The sum covers the 120 bytes in front of the CRC field, unlike otp_record() above, which
    // runs over the full length with the field zeroed.
    EXPECT_EQ(crc, nemi_crc32_le(0, b, 120));
    EXPECT_EQ(get32(b + 120), crc);
}

/* ---- Configuration record ------------------------------------------------- */

rec vf_record(u16 id, u16 version, const std::vector<u8> &data, bool good_hdr = true, bool good_data = true)
{
    rec r(VFORMAT_REC_LEN, 0);
    put16(r, 0, id);
    put16(r, 2, version);
    put32(r, 4, 0x5A5A5A5A);
    // Flipping one bit of the right sum gives a CRC that is wrong for certain, whatever the record
    // holds.
    put32(r, 40, nemi_crc32_le(0, r.data(), 40) ^ (good_hdr ? 0 : 1));
    std::copy(data.begin(), data.end(), r.begin() + 44);
    put32(r, 49, nemi_crc32_le(0, &r[44], 5) ^ (good_data ? 0 : 1));
    return r;
}

// The data bytes of version 4 are the revision, low byte first, and a flag byte in which bit 0 is
// DECC and bit 1 the boot flag.
void expect_valid_v4(const rec &r, const std::vector<u8> &data)
{
    EXPECT_EQ(r[0] | r[1] << 8, 0);
    EXPECT_EQ(r[2] | r[3] << 8, 4);
    EXPECT_EQ(get32(&r[40]), nemi_crc32_le(0, r.data(), 40));
    EXPECT_EQ(rec(r.begin() + 44, r.begin() + 49), data);
    EXPECT_EQ(get32(&r[49]), nemi_crc32_le(0, &r[44], 5));
}

TEST_F(Ident, ConfigurationWrittenAndReadBack)
{
    ident_card c(0x40);
    // Marks the part behind the record, to see that an update writes the whole buffer and not the
    // record alone.
    memset(c.st.vformat_buf + VFORMAT_REC_LEN, 0xC3, c.st.vformat_len - VFORMAT_REC_LEN);
    ASSERT_EQ(port_update_vf(&c.st, 1, 7, 0), 0);
    // Revision 7 goes into the first byte; boot flag 1 with DECC 0 gives the flag byte 0x02.
    expect_valid_v4(c.vformat_on_nor(), {0x07, 0, 0, 0, 0x02});
    std::vector<u8> all(c.st.vformat_len);
    ASSERT_EQ(enor_read(c.st.nor_vformat, all.data(), 0, all.size()), 0);
    EXPECT_EQ(all.back(), 0xC3) << "the stored software configuration goes out as it stands";

    // Without this the check could pass on values still in memory instead of those read from NOR.
    memset(c.st.vformat_buf, 0, c.st.vformat_len);
    ASSERT_EQ(format_check(&c.st, GW), 0);
    EXPECT_EQ(c.st.boot_flag, 1);
    EXPECT_EQ(c.st.rom_svn_rev, 7u);
    EXPECT_EQ(c.st.decc_flag, 0);

    /* The boot flag alone: no write when it is already set. */
    u32 writes = c.st.nor_vformat->stats.writes;
    EXPECT_EQ(port_update_boot_flag(&c.st, 1), 0);
    EXPECT_EQ(c.st.nor_vformat->stats.writes, writes);
    EXPECT_EQ(port_update_boot_flag(&c.st, 0), 0);
    EXPECT_EQ(c.st.boot_flag, 0);
    // The revision stays at 7: the update changes the boot bit of the stored data and renews the
    // CRC over it.
    expect_valid_v4(c.vformat_on_nor(), {0x07, 0, 0, 0, 0x00});

    /* A failed write leaves the card's flag as it was. */
    c.st.nor_vformat->write_allowed = 0;
    plat_dmesg_clear();
    int rc = port_update_boot_flag(&c.st, 1);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(c.st.boot_flag, 0);
    EXPECT_TRUE(logged("Configure: Write failed. rc=" + std::to_string(rc)));
}

// A record as stored, the result of the check, and the three values the card must have afterwards.
// For refused records these are the 0xEE marks the test put there.
struct vf_case {
    const char *what;
    rec r;
    int rc;
    u8 boot;
    u32 rev;
    int decc;               /* -1: the card's default */
    const char *log;
};

TEST_F(Ident, ConfigurationRecordsChecked)
{
    bch_24 = 1;             /* the 0x40 default DECC flag, unlike the stored ones below */
    const u32 v5_crc = get32(&vf_record(0, 5, {})[40]);
    const std::string v5_line = "SN " + std::string(SERIAL) +
                                ": CRITICAL. Drive 'a' Invalid vformat record id 0, CRC 0x" +
                                (std::stringstream() << std::hex << v5_crc).str() + ", version 5, data CRC 0x" +
                                (std::stringstream() << std::hex << v5_crc).str();
    // Version 4 reads 04 03 02 01 as revision 0x01020304 and flag byte 0x03 as boot and DECC set.
    // Version 3 has the boot flag in byte 0 and the revision from byte 1 on. Versions 1 and 2
    // yield neither, and version 1 is accepted even with both CRCs wrong.
    const vf_case cases[] = {
        {"version 4", vf_record(0, 4, {0x04, 0x03, 0x02, 0x01, 0x03}), 0, 1, 0x01020304, 1, nullptr},
        {"version 4, DECC only", vf_record(0, 4, {0, 0, 0, 0, 0x01}), 0, 0, 0, 1, nullptr},
        {"version 3 takes the default DECC", vf_record(0, 3, {0x01, 0x09, 0, 0, 0}), 0, 1, 9, -1, nullptr},
        {"version 2", vf_record(0, 2, {0x05, 0x06, 0x07, 0x08, 0x00}), 0, 0, 0, 0, nullptr},
        {"version 1 with garbage CRCs", vf_record(0, 1, {1, 2, 3, 4, 0}, false, false), 0, 0, 0, -1, nullptr},
        {"version 0", vf_record(0, 0, {}, false, false), -22, 0xEE, 0xEEEE, 0xEE,
         "CRITICAL. Drive 'a' Invalid vformat version 0"},
        {"version 5 with a good header CRC", vf_record(0, 5, {}), -22, 0xEE, 0xEEEE, 0xEE, v5_line.c_str()},
        {"record id 1", vf_record(1, 4, {}), -22, 0xEE, 0xEEEE, 0xEE,
         "Invalid vformat record id 1, CRC 0x"},
        {"bad header CRC", vf_record(0, 4, {}, false, true), -22, 0xEE, 0xEEEE, 0xEE, "version 4, data CRC 0x"},
        {"bad data CRC", vf_record(0, 4, {1, 0, 0, 0, 1}, true, false), -22, 0xEE, 0xEEEE, 0xEE,
         "version 4, data CRC 0x"},
    };
    ident_card c(0x40);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        c.write_vformat_rec(k.r);
        // Values that none of the accepted records yields, so it shows whether the check stored
        // something. A refused record must leave all three as they are.
        c.st.boot_flag = 0xEE, c.st.rom_svn_rev = 0xEEEE, c.st.decc_flag = 0xEE;
        u32 writes = c.st.nor_vformat->stats.writes;
        plat_dmesg_clear();
        EXPECT_EQ(format_check(&c.st, GW), k.rc);
        // Checking a record does not write, not even when the record is refused.
        EXPECT_EQ(c.st.nor_vformat->stats.writes, writes);
        EXPECT_EQ(c.st.boot_flag, k.boot);
        EXPECT_EQ(c.st.rom_svn_rev, k.rev);
        EXPECT_EQ(c.st.decc_flag, k.decc < 0 ? 1 : k.decc);
        if (k.log) {
            EXPECT_TRUE(logged(k.log));
        }
        // Version 0 is refused with its own message and without a byte dump; the other refused
        // records are dumped in two parts of 44 and 9 bytes.
        bool invalid = k.rc && k.r[2] != 0;
        EXPECT_EQ(logged("Byte Dump for PORT VFORMAT-HDR(len: 44)."), invalid);
        EXPECT_EQ(logged("Byte Dump for PORT VFORMAT-DATA(len: 9)."), invalid);
        if (invalid) {
            std::string hdr, data;
            for (int i = 0; i < 44; i++)
                hdr += (std::stringstream() << "0x" << std::hex << (int)k.r[i] << ' ').str();
            for (int i = 44; i < 53; i++)
                data += (std::stringstream() << "0x" << std::hex << (int)k.r[i] << ' ').str();
            EXPECT_TRUE(logged(hdr));
            EXPECT_TRUE(logged(data));
        }
    }
}

TEST_F(Ident, ZeroConfigurationStaysInMemory)
{
    const struct {
        u16 device;
        int rc;
        u8 decc;
    } cases[] = {
        {0x40, 0, 1},
        {0x43, 0, 0},
        {0x50, -22, 0xEE},      /* no default DECC flag for it */
    };
    bch_24 = 1;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.device);
        ident_card c(0x40);
        c.write_vformat_rec(rec(VFORMAT_REC_LEN, 0));
        // The card is plugged as 0x40 and its device changed in the record alone, since the
        // default DECC flag is chosen by that field.
        c.st.device = k.device;
        c.st.boot_flag = 0xEE, c.st.rom_svn_rev = 0xEEEE, c.st.decc_flag = 0xEE;
        u32 writes = c.st.nor_vformat->stats.writes;
        plat_dmesg_clear();
        EXPECT_EQ(format_check(&c.st, GW), k.rc);
        EXPECT_EQ(c.st.nor_vformat->stats.writes, writes);
        // The defaults for an all-zero record are built in memory, and the partition keeps its
        // zeros.
        EXPECT_EQ(c.vformat_on_nor(), rec(VFORMAT_REC_LEN, 0));
        EXPECT_EQ(c.st.decc_flag, k.decc);
        if (k.rc) {
            // The message prints the device in decimal: 0x50 is 80.
            EXPECT_TRUE(logged("Invalid PCI device 80"));
            continue;
        }
        EXPECT_TRUE(logged("SN " + std::string(SERIAL) + ": INFO. Drive 'a' Zero vformat buffer"));
        EXPECT_EQ(c.st.boot_flag, 0);
        EXPECT_EQ(c.st.rom_svn_rev, 0u);
        // The buffer now holds a complete version 4 record with right CRCs, so a later update can
        // write it out as it is.
        expect_valid_v4(rec(c.st.vformat_buf, c.st.vformat_buf + VFORMAT_REC_LEN), {0, 0, 0, 0, k.decc});
    }
    plat_dmesg_clear();
    // No card is registered under number 9, and -19 is -ENODEV.
    EXPECT_EQ(format_check(nullptr, 9), -19);
    EXPECT_TRUE(logged("Internal Error: No such device 9"));
}

TEST_F(Ident, IgnoredConfigurationErrorResetsOnSomeDevices)
{
    // With this set, 0x40 and 0x42 replace a refused record by the defaults and write them to NOR.
    // 0x41 and 0x43 still fail and leave the record untouched.
    port_ignore_vformat_err = 1;
    bch_24 = 1;
    const struct {
        u16 device;
        int rc;
    } cases[] = {{0x40, 0}, {0x42, 0}, {0x43, -22}, {0x41, -22}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.device);
        ident_card c(k.device);
        const rec bad = vf_record(0, 5, {});
        c.write_vformat_rec(bad);
        plat_dmesg_clear();
        EXPECT_EQ(format_check(&c.st, GW), k.rc);
        bool reset = k.rc == 0;
        EXPECT_EQ(logged("SN " + std::string(SERIAL) +
                         ": INFO. Drive 'a' Ignoring vformat error, and resetting it to default"),
                  reset);
        if (reset) {
            u8 decc = 0;
            // Asked for instead of written into the table, because the default flag depends on the
            // device and on bch_24.
            ASSERT_EQ(get_default_decc_flag(&c.st, &decc), 0);
            expect_valid_v4(c.vformat_on_nor(), {0, 0, 0, 0, decc});
            EXPECT_EQ(c.st.decc_flag, decc);
            EXPECT_EQ(c.st.boot_flag, 0);
        } else {
            EXPECT_EQ(c.vformat_on_nor(), bad);
        }
    }
}

/* True once a thread is queued on the mutex behind its holder: the point a
 * blocked caller stops at. */
bool waits_on(struct mutex *m)
{
    // Polls for about ten seconds and then gives up, so a caller that does not block fails the
    // test instead of hanging it.
    for (int i = 0; i < 10000; i++) {
        // The wait list changes under this lock, so it must be held while looking; it is released
        // before sleeping to let the other thread queue up.
        spin_lock(&m->sem.lock);
        bool queued = !list_empty(&m->sem.wait_list);
        spin_unlock(&m->sem.lock);
        if (queued)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(Ident, OneLockForEveryEditAndWrite)
{
    ident_card c(0x40);
    // No card is registered under the next number, so there is no mutex to take.
    EXPECT_EQ(nemi_nand_vformat_lock(GW + 1), -ENODEV);

    /* A write waits for the holder and takes the holder's edit with it. */
    ASSERT_EQ(nemi_nand_vformat_lock(GW), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        EXPECT_EQ(port_update_vf(&c.st, 1, 0x77, 1), 0);
        done = true;
    });
    // Waiting until the writer is really queued gives the next line its meaning: before that, done
    // could be false just because the thread had not started yet.
    ASSERT_TRUE(waits_on(&c.st.vformat_mutex));
    EXPECT_FALSE(done) << "the write went ahead of the holder";
    // Byte 100 lies behind the header and data of the record, in the part an update sends out
    // unchanged. It is edited while the lock is held, as the lock's users must do.
    c.st.vformat_buf[100] = 0x5C;
    nemi_nand_vformat_unlock(GW);
    writer.join();
    std::vector<u8> all(c.st.vformat_len);
    ASSERT_EQ(enor_read(c.st.nor_vformat, all.data(), 0, all.size()), 0);
    EXPECT_EQ(all[100], 0x5C);
    // Revision 0x77, and both the boot flag (2) and DECC (1) set, which makes 0x03.
    expect_valid_v4(rec(all.begin(), all.begin() + VFORMAT_REC_LEN), {0x77, 0, 0, 0, 0x03});

    /* So does the check, which refills the buffer. */
    ASSERT_EQ(nemi_nand_vformat_lock(GW), 0);
    // Reset while the lock is still held and before the second thread exists, so the flag cannot
    // come from the writer.
    done = false;
    std::thread checker([&] {
        EXPECT_EQ(format_check(&c.st, GW), 0);
        done = true;
    });
    ASSERT_TRUE(waits_on(&c.st.vformat_mutex));
    EXPECT_FALSE(done) << "the check went ahead of the holder";
    nemi_nand_vformat_unlock(GW);
    checker.join();
    // The value the writer stored, which shows that the check read the partition after getting the
    // lock.
    EXPECT_EQ(c.st.rom_svn_rev, 0x77u);
    EXPECT_FALSE(mutex_is_locked(&c.st.vformat_mutex));
}

} // namespace

/* ---- The scheduler's NOR partitions --------------------------------------- */

namespace {

/* Partitions 2, 7 and 8 are enhanced, 3 plain; what 7 and 8 hold outlives a
 * restart of the NOR layer, and a program failure over either one's range
 * (vformat 0+0x10000, diags 0x100000+0x100000) fails its write, keeps the
 * old contents and leaves the other partition writable. */
TEST_F(Ident, SchedulerPartitionsKeepDataAndFailWhereTheirNorDoes)
{
    auto c = std::make_unique<ident_card>(0x40);
    // Uses EXPECT because a lambda that returns a value cannot contain an ASSERT; on failure the
    // caller gets null and tests for it.
    auto open = [](u32 id) {
        enor_part *p = nullptr;
        EXPECT_EQ(enor_open(GW, id, &p), 0) << id;
        return p;
    };
    struct cap_case { u32 id; bool enhanced; };
    for (const cap_case &k : {cap_case{2, true}, cap_case{3, false}, cap_case{7, true}, cap_case{8, true}}) {
        enor_params prm = {};
        enor_part *p = open(k.id);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(enor_getparams(p, &prm), 0);
        EXPECT_EQ((prm.cap & ENOR_CAP_ENHANCED) != 0, k.enhanced) << k.id;
        enor_close(p);
    }
    enor_part *vf = c->st.nor_vformat, *diags = open(8);
    ASSERT_NE(diags, nullptr);
    enor_params dp = {};
    ASSERT_EQ(enor_getparams(diags, &dp), 0);
    // The configuration partition is written in its full length, the diagnostics partition just in
    // one erase block.
    const size_t vlen = c->st.vformat_len, dlen = (size_t)dp.erase_size;
    std::vector<u8> a(vlen, 0xA5), b(dlen, 0x5A), back;
    ASSERT_EQ(enor_write(vf, a.data(), 0, vlen), 0);
    ASSERT_EQ(enor_write(diags, b.data(), 0, dlen), 0);

    std::string err;
    struct fail_case { const char *start, *len; enor_part *failing, *working; };
    // Each range covers the NOR area of one partition, so the two swap the roles of failing and
    // working between the cases.
    const fail_case cases[] = {{"0", "0x10000", vf, diags}, {"0x100000", "0x100000", diags, vf}};
    for (const fail_case &f : cases) {
        SCOPED_TRACE(f.start);
        ASSERT_EQ(hw_knob_set(c->pc.card, "nor-fail", {"program", f.start, f.len, "1000000"}, &err), 0) << err;
        size_t flen = f.failing == vf ? vlen : dlen;
        std::vector<u8> junk(flen, 0x33);
        EXPECT_LT(enor_write(f.failing, junk.data(), 0, flen), 0);
        // Zeroed first, so that the old contents found afterwards must come from the read.
        back.assign(flen, 0);
        ASSERT_EQ(enor_read(f.failing, back.data(), 0, flen), 0);
        EXPECT_EQ(back, f.failing == vf ? a : b) << "the old contents stay";
        size_t wlen = f.working == vf ? vlen : dlen;
        // The working partition is rewritten with the data it already holds, which keeps a and b
        // valid for the next case and for the comparison after the restart.
        const std::vector<u8> &keep = f.working == vf ? a : b;
        EXPECT_EQ(enor_write(f.working, keep.data(), 0, wlen), 0) << "the other partition is unaffected";
        // The failure must be lifted before the next case, in which this partition has to accept a
        // write.
        ASSERT_EQ(hw_knob_set(c->pc.card, "nor-fail", {"off"}, &err), 0) << err;
    }

    /* A restart of the layer finds both where they were. */
    for (enor_part **p : {&c->st.nor_serial, &c->st.nor_dieid, &c->st.nor_vformat}) {
        enor_close(*p);
        *p = nullptr;
    }
    enor_close(diags);
    ASSERT_EQ(enor_cleanup(GW, c->pc.pdev), 0);
    ASSERT_EQ(enor_init(GW, c->pc.bar0, c->pc.pdev), 0);
    // Put back into the card record, so the destructor closes it. The serial and die-ID partitions
    // stay closed and null.
    c->st.nor_vformat = open(7);
    diags = open(8);
    ASSERT_NE(c->st.nor_vformat, nullptr);
    ASSERT_NE(diags, nullptr);
    back.assign(vlen, 0);
    ASSERT_EQ(enor_read(c->st.nor_vformat, back.data(), 0, vlen), 0);
    EXPECT_EQ(back, a);
    back.assign(dlen, 0);
    ASSERT_EQ(enor_read(diags, back.data(), 0, dlen), 0);
    EXPECT_EQ(back, b);
    // This handle is not part of the card record, so it has to be closed here, before the
    // destructor takes the layer down.
    enor_close(diags);
}

} // namespace

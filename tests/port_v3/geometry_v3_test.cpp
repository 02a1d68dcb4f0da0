/* Geometry discovery of a third-generation controller over modelled 0x50
 * cards: the default card through every step, each refusal with its line
 * and code, and the edges that are logged and go on. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen2/hw_ctrl.h"
#include "port/src/card/cardinfo.h"
#include "port_v3/src/cardinfo_v3.h"
#include "port_v3/src/geometry_v3.h"
#include "v3_card.h"

namespace {

using knobs = std::vector<std::pair<std::string, std::vector<std::string>>>;

class GeometryV3 : public V3CardTest {};

// One discovery on an untouched card, checked from three sides: the log, the controller's fields,
// and the registers and retry tables that the model holds for each working slice and channel.
TEST_F(GeometryV3, DefaultCardProgramsEveryWorkingSlice)
{
    plug();
    ASSERT_EQ(init_find_gw_geometry(fc), 0);
    for (const char *line : {"Drive FPGA version 74847", "SN HALCARD: INFO. First load of drive 'a' after power cycle",
                             "DBID slicemask is 0x00003fff", "Module Controller RTL Rev/DBID is 74847/0x11000000",
                             "globalflashconfig reg val is 0x21021a53"})
        EXPECT_TRUE(v3_logged(line)) << line;
    EXPECT_FALSE(v3_logged("recommended firmware version"));
    // Set by a discovery that gets through reset detection; the failing case further down expects
    // it to stay 0.
    EXPECT_EQ(st->pwrcycle_pending, 1);
    EXPECT_EQ(fc->clock_mhz, 250u);
    // One bit per slice, so twelve slices work. The DBID mask logged above is wider (0x3fff,
    // fourteen bits), and the loop below follows the working mask.
    EXPECT_EQ(fc->working_mask, 0xFFFull);
    EXPECT_EQ(fc->recommended_fpga, 59193u);

    const struct cardinfo *part = get_card_info_table_entry(0x11000000, 0);
    // Compares addresses: the controller refers to the table's own row and holds no copy of it.
    ASSERT_EQ(fc->part_row, part);
    for (unsigned s = 0; s < 12; s++) {
        SCOPED_TRACE(s);
        EXPECT_EQ(mc(0, s, 0x8180), 0x21021a53u);
        EXPECT_EQ(mc(0, s, 0x8840), 0x7FFFFFu);
        EXPECT_EQ(mc(0, s, 0x86C0), 0u);
        EXPECT_EQ(mc(0, s, 0x8440), 10u);
        // The table's value with 0xA00 ORed in, whereas the next register takes its table value
        // unchanged.
        EXPECT_EQ(mc(0, s, 0x8640), part->flash_misc_setup | 0xA00);
        EXPECT_EQ(mc(0, s, 0x8400), part->web_reg_val);
        EXPECT_EQ(fc->slice_info[s].enabled, 1u);
        EXPECT_EQ(fc->rps[s], 512);
        for (unsigned u = 0; u < fc->channels; u++) {
            // Channels lie 0x2000 apart, so channel 3 has this register at 0xB40 + 0x6000 =
            // 0x6B40.
            EXPECT_EQ(mc(0, s, 0xB40 + 0x2000 * u), 17400u);
            EXPECT_EQ(hw_ctrl_table(card.pc.card, 0, s, u, 0xB80),
                      std::vector<uint32_t>(std::begin(part->readretry_a), std::end(part->readretry_a)));
            EXPECT_EQ(hw_ctrl_table(card.pc.card, 0, s, u, 0xBC0),
                      std::vector<uint32_t>(std::begin(part->readretry_b), std::end(part->readretry_b)));
        }
    }
    EXPECT_EQ(fc->first_slice_info, &fc->slice_info[0]);
}

// Controller 0 is discovered first and is the one that logs the first load; the count of 1 after
// both discoveries shows that controller 1 did not repeat it. With two controllers, controller 1
// works six slices (0x3F) at 250 / 2 = 125 MHz.
TEST_F(GeometryV3, SecondControllerSkipsResetDetectionAndHalvesTheClock)
{
    plug(2);
    ASSERT_EQ(init_find_gw_geometry(&st->fc[0]), 0);
    ASSERT_EQ(init_find_gw_geometry(&st->fc[1]), 0);
    EXPECT_EQ(st->fc[0].clock_mhz, 250u);
    EXPECT_EQ(st->fc[1].clock_mhz, 125u);
    EXPECT_EQ(st->fc[1].working_mask, 0x3Full);
    EXPECT_EQ(port_dmesg_count("First load of drive"), 1);
}

// 1 MHz is still accepted for controller 0, but integer halving makes it 0 for controller 1, which
// ends in -22.
TEST_F(GeometryV3, AClockHalvedToZeroRefusesTheSecondController)
{
    plug(2);
    knob("gw-frequency", {"1"});
    ASSERT_EQ(init_find_gw_geometry(&st->fc[0]), 0);
    EXPECT_EQ(st->fc[0].clock_mhz, 1u);
    EXPECT_EQ(init_find_gw_geometry(&st->fc[1]), -22);
    EXPECT_TRUE(v3_logged("Controller 1 clock frequency is 0 MHz (gwfrequency 0x1)"));
}

// A refusal is provoked by model knobs, by a rewritten OTP record, or by both; what names the case
// in a failure trace.
struct refusal {
    const char *what;
    knobs set;
    int otp_version;                /* 0: the factory record */
    u32 otp_flash_id;
    int rc;
    const char *line;
};

TEST_F(GeometryV3, RefusalsEndDiscoveryWithTheirLineAndCode)
{
    knobs one_watermark, no_dbid, foreign_dbid, v1_dbid;
    // Starts at slice 1, so slice 0 alone still answers and the expected mask is 0x1. The DBID
    // lists below cover all twelve slices, since one good slice would change the outcome.
    for (int s = 1; s < 12; s++)
        one_watermark.push_back({"ctrl-watermark", {"0", std::to_string(s), "0", "0"}});
    for (int s = 0; s < 12; s++) {
        no_dbid.push_back({"ctrl-dbid", {"0", std::to_string(s), "0"}});
        foreign_dbid.push_back({"ctrl-dbid", {"0", std::to_string(s), "0x33000000"}});
        v1_dbid.push_back({"ctrl-dbid", {"0", std::to_string(s), "0xf0000000"}});
    }
    // Some expected lines are derived from the knobs: a differing RTL revision on slice 7 clears
    // bit 7, turning 0xfff into 0xf7f, and DBID 0xf0000000 is logged in decimal as 4026531840.
    const refusal cases[] = {
        {"one slice answers", one_watermark, 0, 0, -22,
         "Module controller register(WM) read failed, available slicemask 0x1.The firmware for drive 'a'"},
        {"no DBID", no_dbid, 0, 0, -22, "DBID value of controller '0' is zero for all slices. rc=-22"},
        {"RTL differs", {{"ctrl-rtl", {"0", "7", "0x74846"}}}, 0, 0, -3,
         "Not all Slices have the same RTL revision. Working slice mask 0xfff, Matching Slice mask 0xf7f"},
        {"OTP flash id 20", {}, 6, 20, -22, "Flash ID is invalid."},
        {"no version row", v1_dbid, 0, 0, -38,
         "SN HALCARD: drive a. Could not get the FPGA and ucode version for dbid 4026531840, gwtype 5, PCIe rev 0"},
        {"no part row", foreign_dbid, 0, 0, -19,
         "Card type information could not be detected for drive id 0, DBID 0x33000000"},
        {"reset detect", {{"reset-detect", {"2"}}}, 0, 0, -22,
         "SN HALCARD: CRITICAL. Drive 'a' stopped, Reset Detect Error (HW Error : Power Cycle Needed). r "
         "0x0000000000000002"},
        {"SRAM bit", {{"ctrl-sram-stuck", {"0", "4", "0", "1"}}}, 0, 0, -22,
         "Controller '0' SRAM VERIFY Failed. rc=-22"},
        {"IMEM bit", {{"ctrl-imem-stuck", {"0", "2", "3", "1"}}}, 0, 0, -22, "Failed to load IMEM. rc=-22"},
        {"no clock", {{"gw-frequency", {"0x100"}}}, 0, 0, -22,
         "Controller 0 clock frequency is 0 MHz (gwfrequency 0x100)"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        plug();
        for (const auto &k : c.set)
            knob(k.first, k.second);
        // Runs after the plug, as the record belongs to the card just plugged; version 0 skips it.
        if (c.otp_version)
            write_otp((u16)c.otp_version, c.otp_flash_id, 0);
        EXPECT_EQ(init_find_gw_geometry(fc), c.rc);
        EXPECT_TRUE(v3_logged(c.line)) << c.line;
        // Called by hand so that the next case starts from a fresh card, without this one's knobs
        // or log.
        TearDown();
    }
    // Leaves a card plugged for the TearDown that gtest itself runs after the test body.
    plug();
}

// The failure is logged a second time as a failed module controller load, and the power cycle flag
// stays 0, unlike after a successful discovery.
TEST_F(GeometryV3, ResetDetectFailureAlsoReportsTheModuleControllerLoad)
{
    plug();
    knob("reset-detect", {"2"});
    EXPECT_EQ(init_find_gw_geometry(fc), -22);
    EXPECT_TRUE(v3_logged("FPGA load of Module Controller failed. rc=-22"));
    EXPECT_EQ(st->pwrcycle_pending, 0);
}

// Slice 0 supplies the golden DBID. Slices 0 to 4 agree on 0x07000000 and slice 5 differs, so
// exactly one mismatch line is expected. The checks rest on the log and leave the return code
// aside.
TEST_F(GeometryV3, OneSliceOfAnotherPartIsLoggedAndLeftOutOfTheDbidMask)
{
    plug(2);
    for (int s = 0; s < 5; s++)
        knob("ctrl-dbid", {"0", std::to_string(s), "0x07000000"});
    knob("ctrl-dbid", {"0", "5", "0x06000000"});
    init_find_gw_geometry(fc);
    EXPECT_EQ(port_dmesg_count("not same as the golden DBID"), 1);
    EXPECT_TRUE(v3_logged("DBID value of 0x06000000 in slice 5, not same as the golden DBID of 0x07000000 (slice 0)"));
    EXPECT_TRUE(v3_logged("DBID slicemask is 0x0000007f"));
}

TEST_F(GeometryV3, OlderFirmwareIsLoggedAndAccepted)
{
    struct rev_case {
        const char *rev;
        bool logged;
    };
    // The two revisions sit on either side of the boundary: 59192 is one below the recommended
    // 59193 and gets the notice, 59193 itself does not. Both return 0.
    for (const rev_case &c : {rev_case{"59192", true}, rev_case{"59193", false}}) {
        SCOPED_TRACE(c.rev);
        plug();
        knob("gw-rtlrev", {c.rev});
        EXPECT_EQ(init_find_gw_geometry(fc), 0);
        EXPECT_EQ(v3_logged("SN HALCARD: INFO. Drive 'a' (PCI "), c.logged);
        EXPECT_EQ(v3_logged("controller 0. Installed firmware is compatible but recommended firmware version is: "
                            "59193."),
                  c.logged);
        TearDown();
    }
    plug();
}

TEST_F(GeometryV3, PackageCountOfTheOtpRecord)
{
    struct pkg_case {
        u8 packages;
        u16 channels;
        const char *line;
    };
    // A count of 0 falls back to the module option's 48 packages. Only 18 packages reduce the
    // channels, to three, and the register at 0xB40 + 0x2000 * 3, which belongs to the fourth
    // channel, then stays 0.
    const pkg_case cases[] = {
        {0, 4, "SN HALCARD: INFO. Drive 'a' configured with 48 package configuration using module option"},
        {18, 3, "SN HALCARD: INFO. Drive 'a' configured with 18 package configuration"},
        {24, 4, "SN HALCARD: INFO. Drive 'a' configured with 24 package configuration"},
    };
    for (const pkg_case &c : cases) {
        SCOPED_TRACE(c.packages);
        plug();
        write_otp(5, 0, c.packages);
        EXPECT_EQ(init_find_gw_geometry(fc), 0);
        EXPECT_EQ(fc->channels, c.channels);
        EXPECT_TRUE(v3_logged(c.line));
        /* The column-offset and map tables follow the channels kept. */
        EXPECT_EQ(mc(0, 0, 0xB40 + 0x2000 * 3), c.channels == 4 ? 17400u : 0u);
        TearDown();
    }
    plug();
}

} // namespace

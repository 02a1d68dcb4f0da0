/* Geometry discovery on modelled controllers: start detection, golden DBID,
 * slice masks, ECC choice, the registers it leaves programmed, its failures
 * (which leave a card NOR only), the erase-block bits and the SRAM check. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostic/pxmdebug.h"
#include "fc_fixture.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_i2c.h"
#include "nor/hw_nor.h"
#include "nor/hw_nor_chip.h"
#include "kplat/host.h"
#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/card/geometry.h"
#include "port/src/card/flashcfg.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/module/port_api.h"
#include "port/src/bringup/sram.h"
#include "port_test_util.h"

namespace {

// Tests plug a modelled card with make(), bend the model with knob() or dbid(), and call run(i)
// for one controller. They then compare three things: the records in f->st, the model's registers
// read through mc(), and the log. The base fixture supplies card() and the list of plugged cards,
// made.
class GeometryTest : public FcTest {
protected:
    void TearDown() override
    {
        // user_slice_mask is a global that outlives the fixture, so a mask set by one test would
        // narrow the slices of the next one if it stayed.
        user_slice_mask = 0;
        FcTest::TearDown();
    }
    /* A fresh card in slot 0 (0x43 with both controllers); the previous one
     * is unplugged first. */
    fc_fixture *make(uint16_t device)
    {
        // This lets a test call make() once per case. Pointers into the earlier card (st, fc,
        // part_row) dangle afterwards and have to be fetched again from f.
        for (fc_fixture *old : made) {
            fc_fixture_teardown(old);
            delete old;
        }
        // The entries were just deleted; left in the list, they would be torn down a second time
        // by the next make().
        made.clear();
        user_slice_mask = 0;
        f = card({.device = device, .controllers = device == 0x43 ? 2u : 0u});
        if (!f)
            return nullptr;
        if (f->st->num_fc == 2) {
            /* Controller 1's window answers once the secondary endpoint runs. */
            u32 bar0 = 0;
            // Offset 0x10 of PCI config space is BAR0. The endpoint is given that address before
            // the write to FCR_SecondaryPCIeCtrl starts it.
            pci_read_config_dword(f->pc.pdev, 0x10, &bar0);
            fc_reg_write(&f->st->fc[0], FCR_EndpointBar0, bar0);
            fc_reg_write(&f->st->fc[0], FCR_SecondaryPCIeCtrl, 1);
            // This has to be an EXPECT: gtest's ASSERT macros return without a value and do not
            // compile in a function that returns a pointer.
            EXPECT_TRUE(hw_i2c_secondary_started(f->pc.card));
        }
        // The global default, the card and each controller have their own level. All three are
        // raised so that the informational lines the tests look for reach the log.
        default_severity = 7;
        f->st->dbg->severity = 7;
        for (int i = 0; i < f->st->num_fc; i++)
            f->st->fc[i].dbg->severity = 7;
        // Cleared last, so that lines from plugging the card cannot satisfy a later fc_log_has().
        plat_dmesg_clear();
        return f;
    }
    void knob(const std::string &name, const std::vector<std::string> &args)
    {
        std::string err;
        // A failed ASSERT leaves just this helper, not the test that called it. The test runs on
        // with the knob unset but is still marked as failed.
        ASSERT_EQ(hw_knob_set(f->pc.card, name, args, &err), 0) << err;
    }
    void dbid(unsigned ctrl, unsigned slice, unsigned top)
    {
        // The knob takes the whole register value in decimal, while the tests think in its top
        // byte: top 1 becomes 0x01000000 and is passed as "16777216".
        knob("ctrl-dbid", {std::to_string(ctrl), std::to_string(slice), std::to_string(top << 24)});
    }
    int run(int i) { return init_find_gw_geometry(&f->st->fc[i]); }
    // Reads the register out of the card model instead of through the driver's records, so it
    // shows what really arrived in the slice.
    uint32_t mc(unsigned ctrl, unsigned slice, uint32_t off) { return hw_ctrl_reg(f->pc.card, ctrl, slice, off); }
    // The card of the latest make(), null before the first one and after a failed one. The next
    // make() deletes what it points to.
    fc_fixture *f = nullptr;
};

TEST_F(GeometryTest, TwoControllerWebCardComesUpProgrammed)
{
    // Controller 0 is brought up before controller 1 on the same card record. Results for the
    // whole card land in st, those for one controller in its nand_fc.
    ASSERT_NE(make(0x43), nullptr);
    ASSERT_EQ(run(0), 0);
    ASSERT_EQ(run(1), 0);
    struct nand_st *st = f->st;

    EXPECT_TRUE(fc_log_has("First load of drive 'a' after power cycle"));
    EXPECT_TRUE(fc_log_has("DBID slicemask is 0x0000003f"));
    EXPECT_TRUE(fc_log_has("Module Controller RTL Rev/DBID is 67445/0x04000000"));
    EXPECT_TRUE(fc_log_has("globalflashconfig reg val is 0x1253"));
    EXPECT_FALSE(fc_log_has("recommended firmware version"));
    EXPECT_EQ(st->pwrcycle_pending, 1);
    EXPECT_EQ(st->reboot_pending, 0);
    EXPECT_EQ(st->cap_mask, 0x2300u);
    EXPECT_EQ(st->i2c_version, 2);
    EXPECT_EQ(st->gw_flag, 1);

    for (unsigned c = 0; c < 2; c++) {
        struct nand_fc *fc = &st->fc[c];
        SCOPED_TRACE("controller " + std::to_string(c));
        // Six slices per controller, bits 0 to 5, where the one-controller card below has twelve.
        EXPECT_EQ(fc->working_mask, 0x3Fu);
        EXPECT_EQ(fc->ecc_level, 2);
        EXPECT_EQ(fc->recommended_fpga, 67445u);
        // The pointer aims into the controller's own slice_info array, at its first working slice,
        // which is slice 0 here.
        EXPECT_EQ(fc->first_slice_info, &fc->slice_info[0]);
        EXPECT_EQ(fc->rps[5], 512);
        // Controller 1 runs at half the gateway frequency, rounded down. A frequency of 1
        // therefore gives it 0, which the failure cases below use.
        EXPECT_EQ(fc->clock_mhz, c == 0 ? fc->gw_frequency : fc->gw_frequency >> 1);
        // Fatal on purpose: the loops below read the channel count and both read-retry tables
        // through this pointer.
        ASSERT_NE(fc->part_row, nullptr);
        for (unsigned s = 0; s < 6; s++) {
            SCOPED_TRACE("slice " + std::to_string(s));
            EXPECT_EQ(mc(c, s, 0x8840), 0x7FFFFFu);
            EXPECT_EQ(mc(c, s, 0x86C0), 0u);
            EXPECT_EQ(mc(c, s, 0x8640), 0xA41u);
            EXPECT_EQ(mc(c, s, 0x8440), 9u);
            EXPECT_EQ(mc(c, s, 0x8400), 0x50000u);
            // The field holds a mask and not an index: slice 5 has 0x20.
            EXPECT_EQ(fc->slice_info[s].bit, 1u << s);
            EXPECT_EQ(fc->slice_info[s].enabled, 1u);
            for (unsigned ch = 0; ch < fc->channels; ch++) {
                // Both tables have 16 words of 32 bits, 64 bytes each, which is also the distance
                // from 0xB80 to 0xBC0. They are checked in every channel of the slice, since a
                // value missing in one channel would not show in another.
                std::vector<uint32_t> a = hw_ctrl_table(f->pc.card, c, s, ch, 0xB80);
                std::vector<uint32_t> b = hw_ctrl_table(f->pc.card, c, s, ch, 0xBC0);
                EXPECT_EQ(a, std::vector<uint32_t>(fc->part_row->readretry_a, fc->part_row->readretry_a + 16));
                EXPECT_EQ(b, std::vector<uint32_t>(fc->part_row->readretry_b, fc->part_row->readretry_b + 16));
            }
        }
    }

    /* The start was acknowledged: a later pass has nothing to report. */
    plat_dmesg_clear();
    ASSERT_EQ(run(0), 0);
    EXPECT_FALSE(fc_log_has("First load"));
}

TEST_F(GeometryTest, OneControllerCardMasksAndWord)
{
    ASSERT_NE(make(0x40), nullptr);
    ASSERT_EQ(run(0), 0);
    EXPECT_TRUE(fc_log_has("DBID slicemask is 0x00000fff"));
    EXPECT_TRUE(fc_log_has("globalflashconfig reg val is 0x13da"));
    EXPECT_EQ(f->st->cap_mask, 0x400u);
    EXPECT_EQ(f->st->gw_flag, 0);
    EXPECT_EQ(f->st->fc[0].working_mask, 0xFFFu);
    /* Not a web part: none of the web registers is written. */
    EXPECT_EQ(mc(0, 0, 0x8400), 0u);
}

/* The golden DBID is the first non-zero one, not the most common. */
TEST_F(GeometryTest, GoldenDbidIsTheFirstNonZero)
{
    // dbids lists the slices that differ from the common value 1; mask is what must remain both as
    // DBID mask and as working mask.
    struct Case {
        std::vector<std::pair<unsigned, unsigned>> dbids;   /* slice, top byte */
        uint64_t mask;
        const char *line;
    };
    // In the first case slice 0 sets the golden value 1 and slice 6 drops out: 0xFFF without bit 6
    // is 0xFBF. In the second, slice 0 reads zero and is passed over, slice 1 sets the golden
    // value 2, and the ten slices holding 1 are dropped although they are the majority, which
    // leaves 0x002.
    const Case cases[] = {
        {{{6, 2}}, 0xFBF, "DBID value of 0x02000000 in slice 6, not same as the golden DBID of 0x01000000 (slice 0)"},
        {{{0, 0}, {1, 2}}, 0x002, "DBID value of 0x01000000 in slice 2, not same as the golden DBID of 0x02000000 (slice 1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_NE(make(0x40), nullptr);
        for (unsigned s = 0; s < 12; s++)
            dbid(0, s, 1);
        for (const auto &d : c.dbids)
            dbid(0, d.first, d.second);
        // A mismatch costs slices but is no failure: the run returns 0 even when a single slice is
        // left.
        EXPECT_EQ(run(0), 0);
        EXPECT_EQ(f->st->fc[0].dbid_mask, c.mask);
        EXPECT_EQ(f->st->fc[0].working_mask, c.mask);
        EXPECT_TRUE(fc_log_has(c.line));
    }
}

TEST_F(GeometryTest, GroupedBoardWidensDbidMask)
{
    ASSERT_NE(make(0x43), nullptr);
    // Slices 0 and 3 alone keep a DBID, which is mask 0x09. The slices of this board come in
    // groups of three, so one good member brings in its group: 0x07 and 0x38 together make 0x3F.
    for (unsigned s : {1u, 2u, 4u, 5u})
        dbid(0, s, 0);
    ASSERT_EQ(run(0), 0);
    EXPECT_EQ(f->st->fc[0].dbid_mask, 0x3Fu);
    EXPECT_TRUE(fc_log_has("DBID slicemask is 0x0000003f"));
}

TEST_F(GeometryTest, UserSliceMaskShare)
{
    ASSERT_NE(make(0x43), nullptr);
    // One mask covers both controllers. Bits 0 to 5 belong to controller 0, which gets none here
    // and still succeeds; bits 6 to 11 belong to controller 1, so 0xF00 >> 6 gives it 0x3C.
    user_slice_mask = 0xF00;
    ASSERT_EQ(run(0), 0);
    ASSERT_EQ(run(1), 0);
    EXPECT_EQ(f->st->fc[0].working_mask, 0u);
    EXPECT_EQ(f->st->fc[1].working_mask, 0x3Cu);

    /* Controller 1 without slices 0-2 (one group) cannot take slices 2-5. */
    ASSERT_NE(make(0x43), nullptr);
    // Has to be set again because make() clears it.
    user_slice_mask = 0xF00;
    // A bad watermark in slice 0 takes its whole group out of 0x3F and leaves 0x38. The requested
    // 0x3C still contains bit 2, so it is refused instead of being cut down to what works.
    knob("ctrl-watermark", {"1", "0", "0", "0"});
    ASSERT_EQ(run(0), 0);
    EXPECT_EQ(run(1), -EINVAL);
    EXPECT_TRUE(fc_log_has("The user_slice_mask 3c is not a subset of working_slice_mask 38"));
}

TEST_F(GeometryTest, EccLevelByDeviceAndDeccFlag)
{
    struct Case {
        uint16_t device;
        u8 decc;
        s32 level;
        u16 channels;
    };
    // The DECC flag chooses between levels 3 and 1 on 0x40 and 0x42; 0x41 and 0x43 are tried with
    // one flag value each. A channel count of 0 means the count comes from the part row, while
    // 0x42 must have 3.
    const Case cases[] = {
        {0x40, 1, 3, 0}, {0x40, 0, 1, 0}, {0x42, 1, 3, 3}, {0x42, 0, 1, 3}, {0x41, 0, 4, 0}, {0x43, 1, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("device 0x" + std::to_string(c.device) + " decc " + std::to_string(c.decc));
        ASSERT_NE(make(c.device), nullptr);
        // Set between make() and run(), because the geometry pass picks the level from the card
        // record's flag.
        f->st->decc_flag = c.decc;
        ASSERT_EQ(run(0), 0);
        struct nand_fc *fc = &f->st->fc[0];
        EXPECT_EQ(fc->ecc_level, c.level);
        ASSERT_NE(fc->ecc_row, nullptr);
        EXPECT_EQ(fc->ecc_row->level, (u32)c.level);
        EXPECT_EQ(fc->channels, c.channels ? c.channels : fc->part_row->channels);
    }
}

/* Each failure leaves the card NOR only with its result and lines. */
TEST_F(GeometryTest, FailuresReturnTheirResultAndLines)
{
    // The knobs are applied in order to a fresh card, then controller ctrl must return rc and log
    // each of the lines.
    struct Case {
        const char *name;
        uint16_t device;
        std::vector<std::pair<std::string, std::vector<std::string>>> knobs;
        int ctrl;
        int rc;
        std::vector<std::string> lines;
    };
    // The fault goes into all twelve slices. In a single slice it would shrink the working mask
    // and the run would go on, as the tests above show.
    std::vector<std::pair<std::string, std::vector<std::string>>> bad_wm, no_dbid;
    for (unsigned s = 0; s < 12; s++) {
        bad_wm.push_back({"ctrl-watermark", {"0", std::to_string(s), "0x1", "0x2"}});
        no_dbid.push_back({"ctrl-dbid", {"0", std::to_string(s), "0"}});
    }
    // An odd RTL revision, unlike an odd DBID, fails the controller: slice 4 differs, and 0xfff
    // without bit 4 is the matching mask 0xfef in the message.
    const Case cases[] = {
        {"bad watermarks", 0x40, bad_wm, 0, -22,
         {"Module controller register(WM) read failed, available slicemask 0x0.The firmware for drive 'a'"}},
        {"no DBID", 0x40, no_dbid, 0, -22, {"DBID value of controller '0' is zero for all slices. rc=-22"}},
        {"RTL mismatch", 0x40, {{"ctrl-rtl", {"0", "4", "0x12345"}}}, 0, -3,
         {"Not all Slices have the same RTL revision. Working slice mask 0xfff, Matching Slice mask 0xfef"}},
        {"old gateway FPGA", 0x40, {{"gw-rtlrev", {"37642"}}}, 0, -2,
         {"Failed to load firmware for RTL revision gorlenf-37642. rc=-2", "Load of gorlen Microcode failed. rc=-2"}},
        {"SRAM stuck bit", 0x40, {{"ctrl-sram-stuck", {"0", "0", "0", "1"}}}, 0, -22,
         {"Controller '0', SRAM Data mismatch found in slice: 0 channel:0 offset:0 Expected:0000 Got:",
          "Controller '0' SRAM VERIFY Failed. rc=-22 "}},
        {"reset detect", 0x40, {{"reset-detect", {"1"}}}, 0, -22,
         {"SN PORTTEST01: CRITICAL. Drive 'a' stopped, Reset Detect Error (HW Error : Power Cycle Needed). r "
          "0x0000000000000001",
          "FPGA load of Module Controller failed. rc=-22"}},
        {"clock 0", 0x40, {{"gw-frequency", {"0"}}}, 0, -EINVAL,
         {"Controller 0 clock frequency is 0 MHz (gwfrequency 0x0)"}},
        {"clock 1 halved", 0x43, {{"gw-frequency", {"0x101"}}}, 1, -EINVAL,
         {"Controller 1 clock frequency is 0 MHz (gwfrequency 0x101)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(make(c.device), nullptr);
        for (const auto &k : c.knobs)
            knob(k.first, k.second);
        // Controller 0 goes first and must accept the same register value: 0x101 still gives it a
        // clock, and the halved clock of controller 1 is what comes out as 0.
        if (c.ctrl == 1) {
            ASSERT_EQ(run(0), 0);
        }
        EXPECT_EQ(run(c.ctrl), c.rc);
        for (const std::string &l : c.lines)
            EXPECT_TRUE(fc_log_has(l)) << l;
    }
}

TEST_F(GeometryTest, SetGwParamsRefusesOtherDevices)
{
    ASSERT_NE(make(0x40), nullptr);
    // The device is changed in the card record alone, on a card plugged as 0x40, so one card
    // serves both the refused and the accepted ID.
    f->st->device = 0x50;
    EXPECT_EQ(set_gw_params(f->st, &f->st->fc[0]), -EINVAL);
    f->st->device = 0x41;
    EXPECT_EQ(set_gw_params(f->st, &f->st->fc[0]), 0);
    EXPECT_EQ(f->st->cap_mask, 0x2300u);
    EXPECT_EQ(f->st->i2c_version, 2);
}

TEST_F(GeometryTest, EraseBlockBitsOfTheFlashConfigWords)
{
    ASSERT_NE(make(0x40), nullptr);
    ASSERT_EQ(run(0), 0);
    struct nand_fc *fc = &f->st->fc[0];
    const uint32_t base = mc(0, 0, 0x8180);
    // The two top bits must start clear, since the expected values below are formed by OR-ing the
    // case's bits into the saved words.
    ASSERT_EQ(base & 0xC0000000u, 0u);
    u32 words[NAND_MAX_SLICES];
    for (unsigned s = 0; s < 12; s++)
        words[s] = mc(0, s, 0x8180);

    // Bits 31 and 30 encode the pages of an erase block: 256 is 0, 512 is 1, 128 is 2 and 64 is 3.
    const struct { u32 pages; u32 bits; } cases[] = {
        {256, 0}, {128, 0x80000000u}, {512, 0x40000000u}, {64, 0xC0000000u}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pages);
        // The saved words are put back first, so that no bits of the previous case remain in the
        // registers.
        corvel_write_flashconfig(fc, nullptr, words);
        fc->wps = 4096;
        // Pages per erase block follow from the two sizes: 128 pages of 4096 bytes make an erase
        // block of 524288 bytes.
        fc->ebs = c.pages * 4096;
        fill_eb_config_in_flash_config(fc);
        for (unsigned s = 0; s < 12; s++)
            EXPECT_EQ(mc(0, s, 0x8180), words[s] | c.bits);
    }
}

TEST_F(GeometryTest, SramVerifyPatternsAndOffsets)
{
    ASSERT_NE(make(0x40), nullptr);
    ASSERT_EQ(run(0), 0);
    struct nand_fc *fc = &f->st->fc[0];

    /* Offsets that would pass the end start over at 0. */
    EXPECT_EQ(sram_verify(fc, 3, 40950), 0);
    // After starting over at 0, pattern n lies at offset n. Offsets 1 and 2 are read because
    // pattern 0 is zero and would prove little.
    EXPECT_EQ(hw_ctrl_sram(f->pc.card, 0, 4, 1, 1), 0x11111111u);
    EXPECT_EQ(hw_ctrl_sram(f->pc.card, 0, 4, 1, 2), 0x22222222u);
    /* More than the table holds tests the table. */
    EXPECT_EQ(sram_verify(fc, 20, 0), 0);
    EXPECT_EQ(hw_ctrl_sram(f->pc.card, 0, 4, 1, 11), 0x69696969u);

    /* Once a working slice fails, every missing slice is reported, also
     * the two of a meta slice left out of the working mask (never read). */
    const auto &ms = fc->ms2sl[fc->sl2ms[6]];
    fc->working_mask &= ~(1ull << ms.first | 1ull << ms.second);
    knob("ctrl-sram-stuck", {"0", "0", "0", "1"});
    plat_dmesg_clear();
    EXPECT_EQ(sram_verify(fc, 1, 0), -EINVAL);
    // Pattern 0 is all zero, so a bit stuck at 1 shows at the first offset already, as 0001.
    EXPECT_TRUE(fc_log_has("SRAM Data mismatch found in slice: 0 channel:0 offset:0 Expected:0000 Got:0001"));
    for (u32 s : {ms.first, ms.second})
        EXPECT_TRUE(fc_log_has("SRAM Data mismatch found in slice: " + std::to_string(s) +
                               " channel:0 offset:0 Expected:0000 Got:bbbbbbbb"));
    // Slice 1 passed and is not missing. The text " channel" after the number keeps this from
    // matching slices 10 and 11.
    EXPECT_FALSE(fc_log_has("slice: 1 channel"));
    /* The bit is stuck in every channel; testing goes on past the first. */
    EXPECT_TRUE(fc_log_has("slice: 0 channel:1 offset:0"));
}

} // namespace

namespace {

/* The three-channel card as the scheduler will see it: one absent die leaves
 * its slice in the working mask and out of that die's place in the die
 * masks, channel 3 carries nothing, and a replaced chip still passes the
 * die-ID check but differs from the ID the card's NOR keeps. */
TEST_F(GeometryTest, ThreeChannelCardDiesAndIdentity)
{
    ASSERT_NE(make(0x42), nullptr);
    ASSERT_EQ(run(0), 0);
    struct nand_st *st = f->st;
    struct nand_fc *fc = &st->fc[0];
    ASSERT_EQ(fc->channels, 3u);
    ASSERT_NE(fc->part_row, nullptr);
    EXPECT_EQ(fc->part_row->flash_type, 4u);
    EXPECT_EQ(get_gwtype(fc), (u32)GW_TYPE_V2_18PKG);

    ASSERT_EQ(fc_fixture_load_init_imem(f), 0);
    // Arguments are controller, slice, channel and subchannel. The absent die costs bit 4 in the
    // mask of place 2/1, and the replaced one is the place that must compare unequal below.
    knob("die-absent", {"0", "4", "2", "1"});
    knob("die-replaced", {"0", "7", "1", "3"});
    // The reference matters, since the array itself is filled: each place starts with all slices
    // present before the die-ID read is handed the masks.
    for (u32 &m : fc->sch_slice_masks)
        m = 0xFFFFFFFF;
    ASSERT_EQ(update_info_from_cfi(fc), 0);
    EXPECT_EQ(fc->working_mask, 0xFFFu);
    ASSERT_EQ(dieid_read_all_chans_subchans(fc, fc->working_mask, 3, 4, fc->sch_slice_masks), 0);

    // The parameters are taken from the card record, so the controller's masks are copied there by
    // hand before the query.
    st->working_slice_mask = fc->working_mask;
    st->working_meta_mask = fc->working_meta_mask;
    struct nemi_nand_params p;
    ASSERT_EQ(nemi_nand_get_params(st, &p), 0);
    EXPECT_EQ(p.channels_per_slice, 3u);
    EXPECT_EQ(p.channels_per_slice_hw, 3u);
    EXPECT_EQ(p.subchannels_per_channel, 4u);
    EXPECT_EQ(p.flash_type, 4u);
    EXPECT_TRUE(p.flags & 0x20);
    // Twelve slices pair up into six meta slices, hence the mask 0x3F.
    EXPECT_EQ(p.max_meta_slices, 6u);
    EXPECT_EQ(p.working_meta_mask, 0x3Fu);
    for (u32 c = 0; c < 4; c++)
        for (u32 u = 0; u < 4; u++) {
            // Channel 3 has no dies, place 2/1 lacks slice 4 (0xFFF without 0x10 is 0xFEF), and
            // the other places have all twelve.
            u32 want = c == 3 ? 0 : c == 2 && u == 1 ? 0xFFF & ~0x10u : 0xFFF;
            EXPECT_EQ(p.die_slice_masks[c][u], want) << c << "/" << u;
        }

    /* Current IDs against the factory's, which NOR keeps at 0x10000; the
     * complete init puts both in the card record this way. */
    std::vector<u8> nor(12 * NAND_DIEID_PER_SLICE);
    ASSERT_EQ(hw_nor_read(hw_nor_chip_img(f->pc.chip), 0x10000, nor.data(), nor.size()), 0);
    memcpy(st->dieid_current, fc->dieid_current, nor.size());
    memcpy(st->dieid_persist, nor.data(), nor.size());
    struct cmp_case { u32 slice, ch, sc, equal; };
    // Around the replaced die 7/1/3 the cases try its neighbour in the same channel, the same
    // place in another slice, and the first and last dies of the card. Just the replaced one may
    // differ.
    const cmp_case cases[] = {{7, 1, 3, 0}, {7, 1, 2, 1}, {6, 1, 3, 1}, {0, 0, 0, 1}, {11, 2, 3, 1}};
    for (const cmp_case &c : cases) {
        // Neither 0 nor 1, so a call that returns success without storing an answer is noticed.
        u32 eq = 9;
        EXPECT_EQ(nemi_nand_cmp_id_for_schan(st, c.slice, c.ch, c.sc, &eq), 0);
        EXPECT_EQ(eq, c.equal) << c.slice << " " << c.ch << "/" << c.sc;
    }
    u8 now[16];
    ASSERT_EQ(hw_ctrl_die_id(f->pc.card, 0, 7, 1, 3, now), 16u);
    EXPECT_EQ(memcmp(&fc->dieid_current[dieid_offset(7, 1, 3)], now, 16), 0);
    u8 id[NAND_DIEID_BYTES];
    ASSERT_EQ(nemi_nand_get_id_for_slice(st, 7, id), 0);
    EXPECT_EQ(memcmp(id, &nor[dieid_offset(7, 0, 0)], sizeof(id)), 0) << "slice 7's first die is the factory's";

    /* Cleared, the place answers the factory ID again. */
    knob("die-replaced", {"off"});
    ASSERT_EQ(dieid_read_all_chans_subchans(fc, fc->working_mask, 3, 4, fc->sch_slice_masks), 0);
    u32 at = dieid_offset(7, 1, 3);
    // Compared in the controller's array, which the second read refreshed; the copy made into st
    // above still holds the replaced die's ID.
    EXPECT_EQ(memcmp(&fc->dieid_current[at], &nor[at], NAND_DIEID_BYTES), 0);
}

} // namespace

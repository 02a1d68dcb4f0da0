/* Flash configuration: the word and width computations, ECC rows, the
 * subchannel reset and CFI-driven update on modelled controllers, the
 * image-scrub interrupt switch and the flash misc setup update. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostic/pxmdebug.h"
#include "fc_fixture.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_i2c.h"
#include "kplat/host.h"
#include "kplat/mem.h"
#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/card/flashcfg.h"
#include "port/src/regs/nand_regs.h"

namespace {

constexpr u32 MISC_SETUP = 0x8640;
// Offset on the modelled gateway, used to read back what the code under test wrote through
// FCR_DmaReadParityDetection.
constexpr u32 GW_DMA_PARITY = 0xB00;

/* A bare controller record on a card of one generation. */
struct bare_fc {
    // fc points into the zeroed st, so the single kfree() releases both. The record must not be
    // copied, since each copy would free the same st. Fields not set in the constructor read as
    // zero or null.
    struct nand_st *st;
    struct nand_fc *fc;
    explicit bare_fc(bool v2, u32 dbid = 0x01000000)
    {
        st = (struct nand_st *)kzalloc(sizeof(*st), GFP_KERNEL);
        st->is_v2 = v2;
        fc = &st->fc[0];
        fc->card = st;
        fc->part_row = get_card_info_table_entry(dbid, 0);
    }
    ~bare_fc() { kfree(st); }
};

// The expected word is built from fields. For the first row, page 8192 gives 0x2, 256 Gbit gives
// 0x18, cfg 2 gives 0x20 and parity 36 << 7 gives 0x1200, together 0x123A. V1 keeps only five
// parity bits, so 36 becomes 4, and uses the bits from 12 up for the sector size as rps / 512 - 1:
// 1024 gives 1 and 8192 gives 15.
TEST(FlashConfigWord, ByGeneration)
{
    struct {
        bool v2;
        u32 dbid;
        u32 page, cfg, parity, rps;
        u64 gbits;
        u32 want;
    } cases[] = {
        {true, 0x01000000, 8192, 2, 36, 512, 256, 0x123A},
        {true, 0x01000000, 4096, 1, 13, 512, 128, 0x1 | 0x14 | (13 << 7)},
        {true, 0x01000000, 16384, 4, 52, 512, 1024, 0x3 | 0x10 | 0x40 | (52 << 7)},
        {true, 0x01000000, 8192, 8, 0, 512, 512, 0x2 | 0x1C | 0x60},
        {true, 0x01000000, 8192, 2, 0, 512, 64, 0x2 | 0x1C | 0x20},           /* other sizes as 512 */
        {true, 0x01000000, 8192, 2, 0x45, 512, 256, 0x3A | (0x05 << 7)},       /* parity AND 0x3F */
        {true, 0x07000000, 8192, 2, 36, 512, 256, 0x123A | (1u << 25)},
        {false, 0x07000000, 8192, 2, 36, 512, 256, 0x3A | (4 << 7)},           /* V1: AND 0x1F, no bit 25 */
        {false, 0x89000000, 8192, 2, 26, 1024, 256, 0x3A | (26 << 7) | 0x1000},
        {false, 0x89000000, 4096, 1, 13, 512, 128, 0x1 | 0x14 | (13 << 7)},
        {false, 0x89000000, 4096, 1, 0, 8192, 128, 0x1 | 0x14 | (15 << 12)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.v2 ? "V2" : "V1") << " page " << c.page << " gbit " << c.gbits
                                        << " rps " << c.rps << " dbid " << std::hex << c.dbid);
        bare_fc b(c.v2, c.dbid);
        ASSERT_NE(b.fc->part_row, nullptr);
        // The arguments are not in the order of the table's columns: gbits comes second here but
        // last in the struct.
        EXPECT_EQ(init_compute_flash_config(b.fc, c.page, c.gbits, c.cfg, c.parity, c.rps), c.want);
    }
}

// The expected width is two more than log2(scsz / rps): 2^32 / 512 is 2^23 and the table wants 25.
// With 768 only its factor 256 divides, giving 2^24 and so 26. The two extra bits also explain the
// last row: 2^40 / 512 becomes 2^33, which has nothing left in its low 32 bits. 0xFF is the answer
// when there is no width.
TEST(LbaBits, TrailingZeroWidth)
{
    struct {
        u32 rps;
        u64 scsz;
        u32 want;
    } cases[] = {
        {512, 1ull << 32, 25},
        {1024, 1ull << 33, 25},
        {768, 1ull << 32, 26},          /* only the trailing zeros of rps count */
        {0, 1ull << 32, 0xFF},
        {512, 0, 0xFF},
        {512, 1ull << 40, 0xFF},        /* the quotient's low 32 bits are 0 */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "rps " << c.rps << " scsz 0x" << std::hex << c.scsz);
        EXPECT_EQ(compute_lba_bits(c.rps, c.scsz), c.want);
    }
}

TEST(EccRows, PageAndLevel)
{
    // A made-up level heavy enough to push the result below zero: 32 - 40 is -8, which a u8 holds
    // as 248.
    struct per_ecclvl_cardinfo heavy = {9, 60, 20, 60, 30, 0, "heavy"};
    struct {
        u32 dbid;
        const struct per_ecclvl_cardinfo *row;
        u8 want;
    } cases[] = {
        {0x01000000, get_per_ecclvl_cardinfo(3), 15},
        {0x04000000, get_per_ecclvl_cardinfo(3), 30},
        {0x04000000, get_per_ecclvl_cardinfo(2), 32},
        {0xFF000000, get_per_ecclvl_cardinfo(3), 7},     /* 4 KB counts as one 8 KB unit */
        {0x04000000, &heavy, (u8)(32 - 40)},             /* byte arithmetic wraps */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dbid << " " << c.row->name);
        bare_fc b(true, c.dbid);
        b.fc->ecc_row = c.row;
        init_compute_ecc_rows(b.fc);
        EXPECT_EQ(b.fc->ecc_rows, c.want);
    }
}

/* ---- On modelled controllers ---------------------------------------------- */

class FlashCfg : public FcTest {
protected:
    fc_fixture *f = nullptr;
    struct nand_fc *fc = nullptr;

    /* imem: load the init microcode (for the reset and CFI routines). */
    void up(u16 device = 0x40, unsigned controllers = 0, bool imem = true)
    {
        // Cleared first, because a failed assertion below returns only from up(); a test that
        // checks fc then stops instead of using the previous card's freed controller.
        fc = nullptr;
        fc_fixture_opts o;
        o.device = device;
        o.controllers = controllers;
        f = card(o);
        ASSERT_NE(f, nullptr);
        // Has to happen before anything touches the second controller's registers, the microcode
        // load included.
        if (f->st->num_fc == 2)
            start_secondary();
        if (imem) {
            ASSERT_EQ(fc_fixture_load_init_imem(f), 0);
        }
        // All masks start fully open, so whatever a reset removes can be seen: an entry that lost
        // nothing ends as 0xFFF, the twelve slices that exist.
        for (int i = 0; i < f->st->num_fc; i++) {
            for (u32 &m : f->st->fc[i].sch_slice_masks)
                m = 0xFFFFFFFF;
            if (f->st->fc[i].dbg)
                f->st->fc[i].dbg->severity = 7;
        }
        if (f->st->dbg)
            f->st->dbg->severity = 7;
        // The tests match log text, so the threshold is raised for each controller, the card and
        // the default alike.
        default_severity = 7;
        fc = &f->st->fc[0];
        // Done last, so that the message counts in a test leave out everything bring-up logged.
        plat_dmesg_clear();
    }
    /* Controller 1's window answers only after the secondary start. */
    void start_secondary()
    {
        u32 bar0 = 0;
        // 0x10 is the standard PCI configuration offset of BAR 0. Both register writes go through
        // controller 0, and the address is in place before the secondary is switched on.
        ASSERT_EQ(pci_read_config_dword(f->pc.pdev, 0x10, &bar0), 0);
        struct nand_fc *fc0 = &f->st->fc[0];
        fc_reg_write(fc0, FCR_EndpointBar0, bar0);
        fc_reg_write(fc0, FCR_SecondaryPCIeCtrl, 1);
        ASSERT_TRUE(hw_i2c_secondary_started(f->pc.card));
    }
    void knob(const std::string &name, const std::vector<std::string> &args)
    {
        std::string err;
        ASSERT_EQ(hw_knob_set(f->pc.card, name, args, &err), 0) << err;
    }
    // The masks lie row by row, one row per channel: with four subchannels, channel 1, subchannel
    // 2 is entry 6.
    u32 sch(u32 c, u32 u) const { return fc->sch_slice_masks[c * fc->part_row->subchannels + u]; }
};

TEST_F(FlashCfg, ResetFailureNarrowsOnlyItsEntry)
{
    for (const char *how : {"fail", "hang"}) {
        SCOPED_TRACE(how);
        up();
        // The knob names controller 0, slice 3, channel 1, subchannel 2, so bit 3 is the one that
        // must drop out: 0xFFF becomes 0xFF7.
        knob("die-reset", {"0", "3", "1", "2", how});
        // A copy is handed in, which is why the reset can narrow its result while working_mask
        // stays at 0xFFF.
        u64 reset_mask = fc->working_mask;
        init_reset_all_subchannels(fc, &reset_mask);
        EXPECT_EQ(reset_mask, 0xFFFu & ~0x8u);
        EXPECT_EQ(fc->working_mask, 0xFFFu);
        for (u32 c = 0; c < 4; c++)
            for (u32 u = 0; u < 4; u++)
                EXPECT_EQ(sch(c, u), (c == 1 && u == 2) ? 0xFF7u : 0xFFFu) << c << "/" << u;
        // Both faults cost the slice its success bit, but only a die that reports failure appears
        // in the error mask; one that hangs is missing from both.
        std::string err = std::string(how) == "fail" ? "0x0008" : "0x0000";
        EXPECT_EQ(port_dmesg_count("RESET failed for channel 1, subchannel 2, expected success slicemask 0xfff, "
                                   "got 0x0ff7, error slice mask " + err),
                  1);
        EXPECT_EQ(port_dmesg_count("RESET failed for channel"), 1);
        for (u32 s = 0; s < 12; s++)
            for (u32 c = 0; c < 4; c++)
                for (u32 u = 0; u < 4; u++)
                    ASSERT_EQ(hw_ctrl_reg(f->pc.card, 0, s, 0xC00 + u * 0x400 + c * 0x2000) >> 28, 0u)
                        << "status left on slice " << s << " " << c << "/" << u;

        /* The update keeps the slice: its other dies answered. */
        for (u32 &m : fc->sch_slice_masks)
            m = 0xFFFFFFFF;
        plat_dmesg_clear();
        EXPECT_EQ(update_info_from_cfi(fc), 0);
        EXPECT_TRUE(fc_log_has("RESET all success slicemask is 0xff7"));
        EXPECT_TRUE(fc_log_has("Mask of found slices is 0xfff"));
        EXPECT_EQ(fc->working_mask, 0xFFFu);
        for (fc_fixture *m : made) {
            fc_fixture_teardown(m);
            delete m;
        }
        // The cards were just deleted, and the next pass walks this list again, so the pointers
        // must not stay in it.
        made.clear();
    }
}

TEST_F(FlashCfg, UpdateOnAHealthyController)
{
    up();
    const struct cardinfo *row = fc->part_row;
    // Zeroed so that the values checked afterwards can only come from the update.
    for (u32 s = 0; s < 12; s++) {
        fc->rps[s] = 512;
        fc->slice_info[s].ebs = 0;
        fc->slice_info[s].lba_bits[0] = 0;
    }
    // One slice gets double the sector size. Half as many sectors need one address bit less, which
    // is the w512 - 1 expected for slice 7 below.
    fc->rps[7] = 1024;
    // The count is 0 until the update has filled in the erase block size; afterwards it is the
    // subchannel capacity divided by 256 pages.
    EXPECT_EQ(get_eraseblocks_per_subchannel(fc), 0u);

    ASSERT_EQ(update_info_from_cfi(fc), 0);
    EXPECT_EQ(fc->working_mask, 0xFFFu);
    EXPECT_EQ(fc->working_meta_mask, 0x3Fu);
    EXPECT_EQ(fc->scsz, row->sc_capacity);
    EXPECT_EQ(fc->maker_id, row->maker_code);
    EXPECT_EQ(fc->device_id, row->device_code);
    EXPECT_EQ(fc->wps, row->page_size);
    EXPECT_EQ(fc->ebs, 256u * row->page_size);
    EXPECT_EQ(get_eraseblocks_per_subchannel(fc), row->sc_capacity / (256u * row->page_size));
    u32 w512 = compute_lba_bits(512, row->sc_capacity);
    for (u32 s = 0; s < 12; s++) {
        SCOPED_TRACE(s);
        EXPECT_EQ(fc->slice_info[s].ebs, fc->ebs);
        EXPECT_EQ(fc->slice_info[s].scsz, row->sc_capacity);
        for (u32 c = 0; c < fc->channels; c++)
            EXPECT_EQ(nemi_nand_get_lba_bits(fc, s, c), s == 7 ? w512 - 1 : w512);
        EXPECT_NE(hw_ctrl_reg(f->pc.card, 0, s, 0x81C0) & 0x2, 0u) << "sync bit";
    }
    EXPECT_EQ(fc->ms_lba_bits[3], w512 - 1);    /* slice 7 is written after slice 6 */
    EXPECT_EQ(fc->ms_lba_bits[2], w512);
    EXPECT_EQ(port_dmesg_count("RESET all success slicemask is 0xfff"), 1);
    EXPECT_EQ(port_dmesg_count("CFI read success slicemask is 0xfff"), 1);
    EXPECT_EQ(port_dmesg_count("Mask of found slices is 0xfff"), 1);
    char line[128];
    // The summary line gives 512 as the sector size although slice 7 uses 1024. Capacity is
    // printed in hex and again in whole units of 2^30 bytes, rounded down by the shift.
    snprintf(line, sizeof(line), "RPS/WPS/EBS/scsz is 512/%u/%u/0x%llx ( %llu GB )", row->page_size,
             256u * row->page_size, (unsigned long long)row->sc_capacity,
             (unsigned long long)(row->sc_capacity >> 30));
    EXPECT_EQ(port_dmesg_count(line), 1) << line;
    EXPECT_EQ(port_dmesg_count("LBA bits for PBN is " + std::to_string(w512)), 1);
    EXPECT_FALSE(fc_log_has("RESET failed"));
}

/* The CFI pass narrows its own mask per die; the working mask keeps every
 * slice that answered somewhere. */
TEST_F(FlashCfg, UpdateNarrowsToSlicesThatAnswered)
{
    struct {
        const char *what;
        std::vector<std::vector<std::string>> absent;
        // Slice 5 is bit 5, so losing it turns 0xFFF into 0xFDF. Slices 4 and 5 together form meta
        // slice 2, which drops out only when both are gone: 0x3F becomes 0x3B. With slice 5 alone
        // missing, slice 4 keeps the meta slice in the mask.
        u64 cfi_mask, working, meta;
    } cases[] = {
        {"one die of slice 5", {{"0", "5", "2", "1"}}, 0xFDF, 0xFFF, 0x3F},
        {"every die of slice 5", {}, 0xFDF, 0xFDF, 0x3F},
        {"every die of slices 4 and 5", {}, 0xFCF, 0xFCF, 0x3B},
    };
    cases[1].absent.clear();
    // Lists each die of the slice by channel and subchannel, 16 entries for the second case and 32
    // for the third. One die left present would keep its slice in the working mask.
    for (u32 c = 0; c < 4; c++)
        for (u32 u = 0; u < 4; u++) {
            cases[1].absent.push_back({"0", "5", std::to_string(c), std::to_string(u)});
            cases[2].absent.push_back({"0", "4", std::to_string(c), std::to_string(u)});
            cases[2].absent.push_back({"0", "5", std::to_string(c), std::to_string(u)});
        }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        up();
        for (const auto &a : c.absent)
            knob("die-absent", a);
        ASSERT_EQ(update_info_from_cfi(fc), 0);
        char line[64];
        snprintf(line, sizeof(line), "CFI read success slicemask is 0x%llx", (unsigned long long)c.cfi_mask);
        EXPECT_EQ(port_dmesg_count(line), 1) << line;
        snprintf(line, sizeof(line), "Mask of found slices is 0x%llx", (unsigned long long)c.working);
        EXPECT_EQ(port_dmesg_count(line), 1) << line;
        EXPECT_EQ(fc->working_mask, c.working);
        EXPECT_EQ(fc->working_meta_mask, c.meta);
        for (fc_fixture *m : made) {
            fc_fixture_teardown(m);
            delete m;
        }
        made.clear();
    }
}

TEST_F(FlashCfg, CfiFailureEndsTheUpdate)
{
    up();
    // Zeroed so that an update which carried on after the failure would show here; on success it
    // stores a nonzero size.
    fc->ebs = 0;
    plat_fail_add({PLAT_FAIL_KMALLOC, 1, 192, "", 1});
    // -12 is -ENOMEM from the allocation made to fail above. It has to come back unchanged, with
    // the masks and geometry left alone.
    EXPECT_EQ(update_info_from_cfi(fc), -12);
    plat_fail_clear();
    EXPECT_EQ(port_dmesg_count("CFI read and comparison of one or more channel/subchannel failed"), 1);
    EXPECT_FALSE(fc_log_has("CFI read success slicemask"));
    EXPECT_FALSE(fc_log_has("Mask of found slices"));
    EXPECT_EQ(fc->working_mask, 0xFFFu);
    EXPECT_EQ(fc->ebs, 0u);
}

/* Group of three on capability bit 13 (0x43), none on 0x40; writes reach
 * both slices of a meta slice. */
TEST_F(FlashCfg, MiscSetupUpdate)
{
    // The values differ per meta slice, so the result shows which one a new value was built from.
    const u32 preset[6] = {0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};
    struct {
        u16 device;
        u64 mask;
        u32 bits;
        s32 set;
        // The mask counts slices, two to a meta slice: 0x30 is meta slice 2. On 0x40 its own value
        // is changed, 0xC0 to 0xC1. On 0x43 the table expects the value built on the preceding
        // meta slice's old contents, 0xB0 to 0xB1, while meta slice 0 uses its own.
        u32 want[6];        /* per meta slice of controller 0 */
    } cases[] = {
        {0x40, 0x30, 0x1, 1, {0xA0, 0xB0, 0xC1, 0xD0, 0xE0, 0xF0}},
        {0x40, 0x0C, 0x10, 0, {0xA0, 0xA0, 0xC0, 0xD0, 0xE0, 0xF0}},
        {0x40, 0x0C, 0x10, 2, {0xA0, 0xA0, 0xC0, 0xD0, 0xE0, 0xF0}},   /* only 1 sets */
        {0x43, 0x30, 0x1, 1, {0xA0, 0xB0, 0xB1}},
        {0x43, 0x0C, 0x1, 1, {0xA0, 0xA1, 0xC0}},
        {0x43, 0x3F, 0x100, 1, {0x1A0, 0x1A0, 0x1B0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device << " mask " << c.mask << " set " << c.set);
        up(c.device, c.device == 0x43 ? 2 : 1, false);
        ASSERT_NE(fc, nullptr);
        // The six meta slices are shared out: one controller has all six, two have three each,
        // which is why the 0x43 rows list only three values.
        ASSERT_EQ(fc->meta_slices, 6u / f->st->num_fc);
        u32 w[NAND_MAX_SLICES] = {};
        for (u32 m = 0; m < fc->meta_slices; m++)
            w[2 * m] = w[2 * m + 1] = preset[m];
        direct_write_all(fc, MISC_SETUP, (1ull << fc->slices) - 1, w);
        init_modif_corvel_ctrl(fc, c.mask, c.bits, c.set);
        for (u32 m = 0; m < fc->meta_slices; m++) {
            EXPECT_EQ(hw_ctrl_reg(f->pc.card, 0, 2 * m, MISC_SETUP), c.want[m]) << "meta slice " << m;
            EXPECT_EQ(hw_ctrl_reg(f->pc.card, 0, 2 * m + 1, MISC_SETUP), c.want[m]) << "meta slice " << m;
        }
        for (fc_fixture *m : made) {
            fc_fixture_teardown(m);
            delete m;
        }
        made.clear();
    }
}

TEST_F(FlashCfg, ImageScrubInterruptSwitch)
{
    // Enabling with enable_cram off returns 0 and changes nothing. With a CRAM error, controller 0
    // has its bit set before the call ends with -4, so controller 1 keeps its starting 0. The 0x31
    // row checks only the return code and the log.
    struct {
        u16 device;
        s32 cram;
        int enable;
        bool cram_error;
        int rc;
        u64 want[2];        /* bit 4 of each controller afterwards */
    } cases[] = {
        {0x43, 1, 1, false, 0, {0x10, 0x10}},
        {0x43, 1, 0, false, 0, {0, 0}},
        {0x43, 0, 1, false, 0, {0, 0}},
        {0x43, 0, 1, true, 0, {0, 0}},
        {0x43, 1, 1, true, -4, {0x10, 0}},
        {0x31, 1, 1, false, 0, {0}},
    };
    const s32 saved = enable_cram;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device << " enable_cram " << c.cram << " enable "
                                        << c.enable << " cram error " << c.cram_error);
        up(c.device, c.device == 0x31 ? 1 : 2, false);
        ASSERT_NE(fc, nullptr);
        ASSERT_EQ(f->st->num_fc, c.device == 0x31 ? 1 : 2);
        if (c.cram_error)
            knob("cram", {"on"});
        int regs = f->st->is_v2 ? f->st->num_fc : 0;    /* V1 has no such registers */
        u64 before[2];
        for (int i = 0; i < regs; i++) {
            /* Start from the opposite state so that every write shows. */
            fc_reg_write(&f->st->fc[i], FCR_DmaReadParityDetection, c.enable ? 0 : 0x10);
            // Taken after the preset, so that the final comparison can show that bits other than
            // bit 4 were left as they were.
            before[i] = hw_ctrl_gw_reg(f->pc.card, i, GW_DMA_PARITY);
        }
        enable_cram = c.cram;
        plat_dmesg_clear();
        EXPECT_EQ(image_scrub_intr_control(f->st, c.enable), c.rc);
        // Restored straight after the call, before anything else can leave the loop, because the
        // setting is global and would carry over into other tests.
        enable_cram = saved;
        for (int i = 0; i < regs; i++) {
            u64 now = hw_ctrl_gw_reg(f->pc.card, i, GW_DMA_PARITY);
            EXPECT_EQ(now & 0x10, c.want[i]) << "controller " << i;
            EXPECT_EQ(now & ~0x10ull, before[i] & ~0x10ull) << "controller " << i;
        }
        std::string crit = "SN PORTTEST01: CRITICAL. Drive 'a' HW Error(CRAM): All I/O operations would be stopped "
                           "(Power Cycle Needed) (val 0x1)";
        // The critical line goes with the failing return code: exactly once in the -4 case, and
        // not at all when the error is present but enable_cram is off.
        EXPECT_EQ(port_dmesg_count(crit), c.rc ? 1 : 0);
        for (fc_fixture *m : made) {
            fc_fixture_teardown(m);
            delete m;
        }
        made.clear();
    }
}

} // namespace

/* First bring-up stage of modelled 0x50 cards known to the bus interface:
 * what the card holds once up, and the refusals that leave nothing. */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "busif/htgw.h"
#include "diagnostic/pxmdebug.h"
#include "gen2/hw_ctrl.h"
#include "gen3/hw_gen3.h"
#include "kplat/host.h"
#include "nor/hw_nor.h"
#include "nor/hw_nor_chip.h"
#include "port/enor/enor.h"
#include "port/src/card/card_types.h"
#include "port/src/regs/chipregs.h"
#include "port/src/io/gw_list.h"
#include "port/src/module/nemi_util.h"
#include "port_test_util.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "port_v3/src/chip_init_v3.h"
#include "port_v3/src/vformat_v3.h"
#include "bringup_v3.h"

namespace {

TEST_F(BringupV3, OneAndTwoControllersComeUpWithTheirRegisters)
{
    for (unsigned n : {1u, 2u}) {
        SCOPED_TRACE(n);
        // The second round needs a card with a different controller count, so the fixture is taken
        // down and rebuilt first.
        if (n == 2) {
            TearDown();
            pc = port_card{};
            bus_started = false;
            SetUp();
        }
        plug(n);
        ASSERT_EQ(chip_init(0, 1), 0);
        struct nand_st *st = name_to_fc[0];
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(find_gateway_by_id(0), st);
        EXPECT_EQ(st->num_fc, n);
        EXPECT_EQ(st->fc_mask, (1u << n) - 1);
        EXPECT_EQ(st->primary_fc, &st->fc[0]);
        EXPECT_EQ(readq((u8 __iomem *)st->csr + 0x60000), 0x1000020u);
        // Each controller logs its own calibration, slice count, card type and link speed, so
        // those lines appear n times; the drive line belongs to the card and appears once.
        EXPECT_EQ(port_dmesg_count("Reg calibration 16384 reads"), (int)n);
        EXPECT_EQ(port_dmesg_count("Reg calibration 16384 writes"), (int)n);
        // A lone controller has 12 working slices, while each of two has 6.
        EXPECT_EQ(port_dmesg_count(n == 1 ? "Total working slices are 12" : "Total working slices are 6"), (int)n);
        EXPECT_EQ(port_dmesg_count("SN BRINGUP01: INFO. Detected drive ztca, firmware revision 74847, 74847, Option "
                                   "ROM rev not present."),
                  1);
        /* The OEM record survives the OTP record's read beside it. */
        EXPECT_EQ(port_dmesg_count("SN BRINGUP01: INFO. Card Type ZTC model flash card  "), (int)n);
        EXPECT_EQ(port_dmesg_count("Negotiated Link Speed x8 Gen2 "), (int)n);
        for (unsigned c = 0; c < n; c++) {
            struct nand_fc *fc = &st->fc[c];
            EXPECT_EQ(fc_reg_read(fc, FCR_pciepktsize), 0x101u);
            EXPECT_TRUE(fc_reg_read(fc, FCR_gatewayhtdmawrite) & (1u << 30));
            for (unsigned s = 0; s < fc->slices; s++) {
                if (!(fc->working_mask & (1u << s)))
                    continue;
                EXPECT_EQ(mc(c, s, 0x8900), n == 1 ? 0x80000004u : 0x80000013u) << c << "/" << s;
                EXPECT_EQ(mc(c, s, 0x8980), 1u) << c << "/" << s;
            }
        }
        if (n == 2) {
            EXPECT_EQ(fc_reg_read(&st->fc[1], FCR_SrcTagAlloc), 0x2020u);
        }
        // Released here so that the check for leftovers can run; TearDown then finds nothing in
        // name_to_fc.
        chip_release_card(st);
        expect_nothing_left();
    }
}

TEST_F(BringupV3, PacketSizeAndGatewayNames)
{
    // 512 ends at 0x101, the same value the previous test sees without an override, while 64 and
    // 256 get 0x100 and 0x102.
    const struct {
        s32 pkt;
        u64 reg;
    } cases[] = {{512, 0x101}, {64, 0x100}, {256, 0x102}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pkt);
        TearDown();
        pc = port_card{};
        bus_started = false;
        SetUp();
        plug();
        // Has to come after the rebuild: the TearDown above puts the saved size back, so an
        // earlier assignment would be lost.
        pcie_pkt_size = c.pkt;
        ASSERT_EQ(chip_init(0, 1), 0);
        EXPECT_EQ(fc_reg_read(&name_to_fc[0]->fc[0], FCR_pciepktsize), c.reg);
    }
}

TEST_F(BringupV3, RefusalsLeaveNothingBehind)
{
    plug();
    // The last gateway is 23, so 24 is the first number out of range.
    EXPECT_EQ(chip_init(24, 1), -EINVAL);
    expect_nothing_left();

    turbo = 5;
    EXPECT_EQ(chip_init(0, 1), -EINVAL);
    EXPECT_EQ(port_dmesg_count("Max value of turbo is 4, specified 5"), 1);
    expect_nothing_left();
    // 4 is the highest accepted value. The card must be released again, or the next refusal would
    // not start from an empty slot.
    turbo = 4;
    EXPECT_EQ(chip_init(0, 1), 0);
    chip_release_card(name_to_fc[0]);
    turbo = 0;

    u16 cmd = 0;
    pci_read_config_word(pc.pdev, PCI_COMMAND, &cmd);
    // Turns off memory decoding on the PCI device; the old command word is kept and written back
    // at the end, so TearDown meets the card as it was.
    pci_write_config_word(pc.pdev, PCI_COMMAND, cmd & ~PCI_COMMAND_MEMORY);
    EXPECT_EQ(chip_init(0, 1), -EINVAL);
    EXPECT_EQ(port_dmesg_count("PCIe Command MEMORY bit is not set."), 1);
    expect_nothing_left();
    pci_write_config_word(pc.pdev, PCI_COMMAND, cmd);
}

} // namespace

namespace {

TEST_F(BringupV3, GeometryFailureKeepsTheCardForNorAccess)
{
    plug();
    // Applies the knob to each of the twelve slices, so that none is left to bring the only
    // controller up.
    for (int s = 0; s < 12; s++) {
        std::string err;
        ASSERT_EQ(hw_knob_set(pc.card, "ctrl-dbid", {"0", std::to_string(s), "0"}, &err), 0) << err;
    }
    // The second round calls chip_init while the first round's kept card is still in
    // name_to_fc[0]; it must fail the same way and leave the same state.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(chip_init(0, 1), -EINVAL);
        struct nand_st *st = name_to_fc[0];
        ASSERT_NE(st, nullptr);
        // This absence is what marks a kept card for TearDown, which would otherwise call
        // chip_shutdown on it.
        EXPECT_EQ(find_gateway_by_id(0), nullptr);
        EXPECT_NE(st->csr, nullptr);
        EXPECT_NE(st->nor_vformat, nullptr);
        EXPECT_NE(st->nor_dieid, nullptr);
        EXPECT_NE(st->nor_serial, nullptr);
        EXPECT_EQ(st->dbg, nullptr);
        EXPECT_EQ(st->vformat_buf, nullptr);
        EXPECT_EQ(st->fc[0].dbg, nullptr);
        EXPECT_FALSE(ctrl_exists("ztcporta"));
        EXPECT_FALSE(ctrl_exists("ztcporta0"));
        EXPECT_EQ(enor_devices[0].ready, 1u);
    }
    chip_release_kept(0);
    expect_nothing_left();
}

TEST_F(BringupV3, FirstControllerFailingLeavesTheCardPartlyUp)
{
    plug(2);
    // With two controllers each has six slices, so this takes out controller 0 and leaves
    // controller 1 untouched.
    for (int s = 0; s < 6; s++) {
        std::string err;
        ASSERT_EQ(hw_knob_set(pc.card, "ctrl-dbid", {"0", std::to_string(s), "0"}, &err), 0) << err;
    }
    // The error code does not mean the card is gone: it stays registered with controller 1 as
    // primary, mask 2 being bit 1 alone, and the caller still has to release it.
    EXPECT_EQ(chip_init(0, 1), -ENODEV);
    struct nand_st *st = name_to_fc[0];
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(find_gateway_by_id(0), st);
    EXPECT_EQ(st->fc_mask, 2u);
    EXPECT_EQ(st->primary_fc, &st->fc[1]);
    EXPECT_EQ(st->fc[0].dbg, nullptr);
    EXPECT_TRUE(ctrl_exists("ztcporta1"));
    EXPECT_EQ(port_dmesg_count("SN BRINGUP01: INFO. Detected drive ztca"), 1);
    chip_release_card(st);
    expect_nothing_left();
}

} // namespace

namespace {

// The test plugs a card, applies the knobs, runs before if it is set, and then expects rc from
// chip_init and line exactly once in the log.
struct fail_case {
    const char *what;
    unsigned controllers;
    std::vector<std::vector<std::string>> knobs;
    std::function<void(port_card &)> before;
    int rc;
    const char *line;
};

/* Every die of every slice but slice 0 of controller 0 is gone. */
void only_slice_zero(port_card &pc)
{
    std::string err;
    // 11 slices by 4 by 4 gives 176 absent dies; slice 0 remains, which is the mask 0x1 in the
    // expected message.
    for (int s = 1; s < 12; s++)
        for (int ch = 0; ch < 4; ch++)
            for (int sc = 0; sc < 4; sc++)
                ASSERT_EQ(hw_knob_set(pc.card, "die-absent",
                                      {"0", std::to_string(s), std::to_string(ch), std::to_string(sc)}, &err),
                          0)
                    << err;
}

// Kept at namespace scope so that a lambda without captures can set it; it starts null and is null
// again after each case.
struct pxmdebug_ctrl *squatter;

TEST_F(BringupV3, FailuresLeaveNothingBehind)
{
    struct pci_dev *saved_pdev = nullptr;
    const fail_case cases[] = {
        {"no PCI device", 1, {},
         [&](port_card &) {
             saved_pdev = gwtable[0]->params.pci_dev;
             gwtable[0]->params.pci_dev = nullptr;
         },
         -EINVAL, "Could not find device for drive 'a'"},
        {"secondary does not latch", 2, {{"secondary-nolatch", "on"}}, nullptr, -EINVAL,
         "Could not init the secondary controller bar0_endpoint=0x"},
        {"misc mark left by a freeze", 1, {{"misc-mark", "0"}}, nullptr, -ENOSYS,
         "HW(drive 'a', ctrlr 0) has not recovered successfully from the previous error state. Please do a "
         "powercycle to recover from it.(Status 0x"},
        {"one working slice", 1, {}, only_slice_zero, -ENODEV,
         "Insufficient slices to bring up the card, available slicemask 0x1"},
        /* Past the controllers: the drive was reported. */
        {"HAL event queue mapping", 1, {},
         [](port_card &) { plat_fail_add({PLAT_FAIL_DMA_MAP, 1, DBH_EQ_BYTES, "", 1}); }, -ENOMEM,
         "SN BRINGUP01: INFO. Detected drive ztca"},
        {"card debug control taken", 1, {},
         [](port_card &) { ASSERT_EQ(pxmdebug_register("ztcporta", 0, 3, 99, &squatter, nullptr), 0); }, -EINVAL,
         "Drive 'a' has no debug control, working with defaults"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plug(c.controllers);
        for (const auto &k : c.knobs)
            knob(k);
        if (c.before)
            c.before(pc);
        EXPECT_EQ(chip_init(0, 1), c.rc);
        // Drops an injected mapping failure so that it cannot strike the clean-up or the next
        // card.
        plat_fail_clear();
        if (c.line) {
            EXPECT_EQ(port_dmesg_count(c.line), 1) << c.line;
        }
        if (saved_pdev) {
            gwtable[0]->params.pci_dev = saved_pdev;
            saved_pdev = nullptr;
        }
        // The squatter holds the name ztcporta, so it must leave before the check for leftovers,
        // which would otherwise find that control.
        if (squatter) {
            pxmdebug_unregister(squatter);
            squatter = nullptr;
        }
        expect_nothing_left();
        EXPECT_EQ(plat_pci_dma_streaming(pc.slot), 0u);
        restart();
    }
}

TEST_F(BringupV3, TemperatureCalibrationWithinThirty)
{
    const struct {
        // A value outside -30 to 30 is treated as not available: 31 gives 0 and logs the notice,
        // while 30 is used and logs nothing.
        s16 stored, used;
    } cases[] = {{30, 30}, {-30, -30}, {31, 0}, {-31, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        plug();
        rewrite_otp(pc, [&](std::vector<u8> &otp) {
            // Stored lowest byte first in two's complement: -30 is 0xFFE2, written as E2 FF.
            otp[196] = (u8)c.stored;
            otp[197] = (u8)((u16)c.stored >> 8);
        });
        ASSERT_EQ(chip_init(0, 1), 0);
        struct nand_st *st = name_to_fc[0];
        EXPECT_EQ(st->temp_calib, c.used);
        EXPECT_EQ(st->fc[0].temp_calib, c.used);
        EXPECT_EQ(port_dmesg_count("Read of Temperature Calibration is not available (v5)"), c.used ? 0 : 1);
        restart();
    }
}

TEST_F(BringupV3, OptionRomRevisionNeedsTheSignature)
{
    const struct {
        u8 sig[2];
        const char *text;
    } cases[] = {{{0x55, 0xaa}, "Option ROM rev 4711."}, {{0x55, 0xab}, "Option ROM rev not present."}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        plug();
        ASSERT_EQ(chip_init(0, 1), 0);
        {
            struct nand_st *st = name_to_fc[0];
            // The revision is stored through a running card, which is then released so that the
            // second bring-up reads it afresh.
            ASSERT_EQ(port_update_vf(st, 0, 4711), 0);
            chip_release_card(st);
        }
        hw_nor_img *img = hw_nor_chip_img(pc.chip);
        ASSERT_EQ(hw_nor_erase(img, 0x2000000, 0x10000), 0);
        ASSERT_EQ(hw_nor_program(img, 0x2000000, c.sig, 2), 0);
        // The first bring-up has already logged a revision line; without clearing, the row that
        // expects no revision would count it twice.
        plat_dmesg_clear();
        ASSERT_EQ(chip_init(0, 1), 0);
        // 4711 is stored in both cases, yet a wrong second signature byte makes the revision 0.
        EXPECT_EQ(name_to_fc[0]->option_rom_rev, c.sig[1] == 0xaa ? 4711u : 0u);
        EXPECT_EQ(port_dmesg_count(c.text), 1);
        restart();
    }
}

TEST_F(BringupV3, LastGatewayIsDriveX)
{
    plug();
    /* The bus hands out the first free slot: move the card to the last. */
    gwtable[23] = gwtable[0];
    gwtable[0] = nullptr;
    // The id is changed along with the slot so that the two agree; 23 letters after a comes x,
    // which names the drive and its debug controls.
    gwtable[23]->params.gwid = 23;
    ASSERT_EQ(chip_init(23, 1), 0);
    struct nand_st *st = name_to_fc[23];
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(st->name, "x");
    EXPECT_TRUE(ctrl_exists("ztcportx"));
    EXPECT_TRUE(ctrl_exists("ztcportx0"));
    EXPECT_EQ(port_dmesg_count("SN BRINGUP01: INFO. Detected drive ztcx,"), 1);
    chip_release_card(st);
    // The move is undone once the card is released, so TearDown stops the bus with the gateway
    // back in the slot where it was handed out.
    gwtable[0] = gwtable[23];
    gwtable[23] = nullptr;
    gwtable[0]->params.gwid = 0;
}

} // namespace

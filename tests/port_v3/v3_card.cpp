/*
 * Plugs a modelled card with one or two controllers, fills in by hand the card and controller
 * state that the tests start from, and takes it all down again. plug() has to run before the other
 * members, since they reach the model or st through the card it creates. The serial area is kept
 * twice, in the model's NOR and as a copy in st->otp, and load_otp() brings the copy up to date.
 * Teardown also fails a test that leaves hard errors on the model's list.
 */
#include "v3_card.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "gen2/hw_ctrl.h"
#include "gen3/hw_gen3.h"
#include "kplat/host.h"
#include "nor/hw_nor.h"
#include "nor/hw_nor_chip.h"

void V3CardTest::plug(unsigned controllers)
{
    plat_fail_clear();
    plat_dmesg_clear();
    ASSERT_EQ(pxmdebug_init(), 0);
    /* The port's information lines print at severity 6, past the closed
     * debug lock's cap. */
    advanced = debug_lock_value;
    ASSERT_EQ(hal_card_plug(&card, 0, controllers), 0);
    st = card.st;
    st->is_v2 = 1;
    st->num_fc = (u8)controllers;
    st->max_fc = 2;
    st->slices = 12;
    st->meta_slices = 6;
    st->fc_mask = (1u << controllers) - 1;
    snprintf(st->serial, sizeof(st->serial), "%s", "HALCARD");
    sema_init(&st->i2c_sem, 1);
    st->i2c_sampling_factor = 16;
    load_otp();
    u64 bar0_len = pci_resource_end(st->pdev, 0) - pci_resource_start(st->pdev, 0) + 1;
    for (unsigned i = 0; i < controllers; i++) {
        struct nand_fc *c = &st->fc[i];
        c->card = st;
        c->index = (s32)i;
        // The controllers share BAR 0 in equal windows, so with two of them the second starts
        // halfway.
        c->csr = (u8 __iomem *)st->csr + bar0_len / controllers * i;
        c->slices = st->slices / controllers;
        c->meta_slices = st->meta_slices / controllers;
        for (u32 m = 0; m < c->meta_slices; m++) {
            // Meta slice m pairs slices 2m and 2m + 1. For m = 2 these are slices 4 and 5, with
            // mask 3 << 4 = 0x30.
            c->ms2sl[m] = {2 * m, 2 * m + 1};
            c->sl2ms[2 * m] = c->sl2ms[2 * m + 1] = m;
            c->ms_slice_mask[m] = 3u << (2 * m);
        }
        char name[16];
        snprintf(name, sizeof(name), "ztcporta%u", i);
        ASSERT_EQ(pxmdebug_register(name, 0, 6, i + 1, &c->dbg, nullptr), 0);
        c->chipregs = init_fc_chip_regs(c, c->csr, c->dbg, regs[i]);
        ASSERT_NE(c->chipregs, nullptr);
    }
    fc = &st->fc[0];
    if (controllers == 2) {
        /* The second controller's window answers once its endpoint runs. */
        u32 bar0 = 0;
        pci_read_config_dword(st->pdev, 0x10, &bar0);
        // Both writes go through controller 0, so they must follow the loop that gave it its
        // registers.
        fc_reg_write(fc, FCR_EndpointBar0, bar0);
        fc_reg_write(fc, FCR_SecondaryPCIeCtrl, 1);
    }
}

void V3CardTest::TearDown()
{
    // Printed first, while the log of the failed test is still there.
    if (HasFailure())
        for (const std::string &l : plat_dmesg_lines())
            printf("  log: %s\n", l.c_str());
    plat_fail_clear();
    if (st)
        for (struct nand_fc &c : st->fc)
            if (c.dbg) {
                // The register files hang on the control, so they go before it; controllers that
                // never got a control are skipped.
                cleanup_fc_chip_regs(&c);
                pxmdebug_unregister(c.dbg);
            }
    // A test that provokes a hard error on purpose has to clear the list itself, or it fails here.
    EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
    port_hard_errors_clear();
    hal_card_unplug(&card);
    st = nullptr;
    pxmdebug_exit();
    advanced = 0;
}

void V3CardTest::knob(const std::string &name, const std::vector<std::string> &args)
{
    std::string err;
    ASSERT_EQ(hw_knob_set(card.pc.card, name, args, &err), 0) << err;
}

void V3CardTest::load_otp()
{
    hw_nor_img *img = hw_nor_chip_img(card.pc.chip);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(hw_nor_read(img, hw_gen3_serial_info, st->otp, sizeof(st->otp)), 0);
    st->otp_valid = 1;
}

void V3CardTest::write_otp(u16 version, u32 flash_id, u8 packages)
{
    hw_nor_img *img = hw_nor_chip_img(card.pc.chip);
    std::vector<u8> otp(hw_gen3_otp_bytes);
    // Starts from the current contents, so only the version, the flash id and the package count
    // change.
    ASSERT_EQ(hw_nor_read(img, hw_gen3_serial_info, otp.data(), otp.size()), 0);
    otp[0] = (u8)version;
    otp[1] = (u8)(version >> 8);
    otp[207] = packages;
    for (int b = 0; b < 4; b++)
        otp[198 + b] = (u8)(flash_id >> (8 * b));
    // Programming NOR flash can only turn ones into zeros, so the area has to be erased before the
    // new bytes go in.
    ASSERT_EQ(hw_nor_erase(img, hw_gen3_serial_info, 0x10000), 0);
    ASSERT_EQ(hw_nor_program(img, hw_gen3_serial_info, otp.data(), otp.size()), 0);
    // Without the reload st->otp would still show the old values.
    load_otp();
}

u32 V3CardTest::mc(unsigned ctrl, unsigned slice, u32 off) const
{
    return hw_ctrl_reg(card.pc.card, ctrl, slice, off);
}

bool v3_logged(const std::string &text)
{
    return port_dmesg_count(text) > 0;
}

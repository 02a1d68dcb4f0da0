/* A bus with one modelled 0x50 card, for the bring-up stages run by hand:
 * each test's cards are released at its end, and nothing of the model may
 * have refused an access. */
#pragma once

#include <gtest/gtest.h>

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
#include "port/src/io/gw_list.h"
#include "port/src/module/nemi_util.h"
#include "port_test_util.h"
#include "port_v3/src/chip_init_v3.h"
#include "port_v3/src/complete_init_v3.h"

/* Hands back the reference that a successful lookup takes, so asking about a control leaves its
   count unchanged. */
inline bool ctrl_exists(const std::string &name)
{
    struct pxmdebug_ctrl *c = pxmdebug_name_to_ctrl(name.c_str());
    if (!c)
        return false;
    atomic_dec(&c->refcount);
    return true;
}

/* SetUp prepares the debug layer and the settings but no card; a test calls plug, optionally knob,
   then chip_init, and TearDown releases a card that is still up. */
class BringupV3 : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_dmesg_clear();
        plat_fail_clear();
        ASSERT_EQ(pxmdebug_init(), 0);
        default_severity = 6;
        advanced = debug_lock_value;
        enor_module_global_init();
        saved_turbo = turbo;
        saved_pkt = pcie_pkt_size;
    }
    void TearDown() override
    {
        if (HasFailure())
            for (const std::string &l : plat_dmesg_lines())
                printf("  log: %s\n", l.c_str());
        /* A card the gateway list also knows is shut down in full; one found in name_to_fc alone
           was kept after a failed bring-up and takes the other release. Both kinds are dealt with
           before the bus is stopped and the card unplugged. */
        for (u32 g = 0; g < NAND_MAX_GWS; g++) {
            struct nand_st *st = name_to_fc[g];
            if (st && find_gateway_by_id(g) == st)
                EXPECT_EQ(chip_shutdown(st, 1), 0);
            else if (st)
                chip_release_kept(g);
        }
        if (bus_started)
            htgw_exit();
        port_card_unplug(&pc);
        EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
        port_hard_errors_clear();
        turbo = saved_turbo;
        pcie_pkt_size = saved_pkt;
        pxmdebug_exit();
        default_severity = 3;
        advanced = 0;
        plat_fail_clear();
    }

    void plug(unsigned controllers = 1)
    {
        std::string err;
        ASSERT_EQ(hw_conf_defaults(0x50, &pc.conf, &err), 0) << err;
        pc.conf.serial = "BRINGUP01";
        pc.conf.controllers = controllers;
        ASSERT_EQ(port_card_plug_conf(&pc, 0), 0);
        ASSERT_EQ(htgw_init(), 0);
        bus_started = true;
    }
    /* The first string names the knob and the rest are its arguments, so the list must not be
       empty. Call it after plug, which supplies the card. */
    void knob(const std::vector<std::string> &k)
    {
        std::string err;
        ASSERT_EQ(hw_knob_set(pc.card, k[0], {k.begin() + 1, k.end()}, &err), 0) << err;
    }
    /* Starts again on a fresh card. */
    void restart()
    {
        /* TearDown leaves pc and bus_started as they were. Both are reset here so that a later
           TearDown does not stop a bus that is no longer running. */
        TearDown();
        pc = port_card{};
        bus_started = false;
        SetUp();
    }
    u32 mc(unsigned ctrl, unsigned slice, u32 off) const
    {
        return hw_ctrl_reg(pc.card, ctrl, slice, off);
    }
    /* Checks gateway 0 alone, so a test that moves its card to another slot is not covered by it. */
    void expect_nothing_left()
    {
        EXPECT_EQ(name_to_fc[0], nullptr);
        EXPECT_EQ(find_gateway_by_id(0), nullptr);
        for (const char *n : {"ztcporta", "ztcporta0", "ztcporta1"})
            EXPECT_FALSE(ctrl_exists(n)) << n;
        EXPECT_EQ(enor_devices[0].ready, 0u);
    }

    port_card pc;
    bool bus_started = false;
    /* TearDown writes these back even when SetUp stopped at its first assertion, before saving,
       hence the starting values. */
    s32 saved_turbo = 0, saved_pkt = 128;
};

/* Edits the card's OTP record (version 5) in its NOR and puts its CRC
 * right, before bring-up reads it. */
inline void rewrite_otp(port_card &pc, const std::function<void(std::vector<u8> &)> &edit)
{
    hw_nor_img *img = hw_nor_chip_img(pc.chip);
    std::vector<u8> otp(hw_gen3_otp_bytes);
    ASSERT_EQ(hw_nor_read(img, hw_gen3_serial_info, otp.data(), otp.size()), 0);
    ASSERT_EQ(otp[0] | otp[1] << 8, 5);
    edit(otp);
    /* The checksum covers 1240 bytes including its own field at 1236-1239, so the field has to be
       zero while it is computed. */
    memset(&otp[1236], 0, 4);
    u32 crc = nemi_crc32_le(0, otp.data(), 1240);
    for (int b = 0; b < 4; b++)
        otp[1236 + b] = (u8)(crc >> (8 * b));
    /* Programming NOR can only clear bits, so the block is erased first; just the record is
       written back. */
    ASSERT_EQ(hw_nor_erase(img, hw_gen3_serial_info, 0x10000), 0);
    ASSERT_EQ(hw_nor_program(img, hw_gen3_serial_info, otp.data(), otp.size()), 0);
}

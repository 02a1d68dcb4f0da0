/* A 0x50 card's record filled by hand the way bring-up will leave it before
 * geometry discovery: the card (device 0x50, its OTP record read from the
 * card's NOR), each controller with its window, slice maps, debug control
 * at severity 6 and third-generation register table. */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal_card.h"
#include "port_v3/src/chipregs_v3.h"

class V3CardTest : public ::testing::Test {
protected:
    void TearDown() override;

    /* Plugs a card of 1 or 2 controllers; knobs set before the first
     * register access take effect from the start. */
    void plug(unsigned controllers = 1);
    void knob(const std::string &name, const std::vector<std::string> &args);
    /* Reads the OTP record from the card's NOR again, as bring-up does. */
    void load_otp();
    /* Rewrites the OTP record in the card's NOR with this version, flash id
     * and package count, its other bytes kept, and reads it again. */
    void write_otp(u16 version, u32 flash_id, u8 packages);
    /* Module-controller register of a slice as the model holds it. */
    u32 mc(unsigned ctrl, unsigned slice, u32 off) const;

    hal_card card;
    struct nand_st *st = nullptr;
    struct nand_fc *fc = nullptr;   /* controller 0 */
    struct vreg regs[NAND_MAX_FC][FC_CHIP_REGS_V3] = {};
};

/* Dmesg holds a line containing text. */
bool v3_logged(const std::string &text);

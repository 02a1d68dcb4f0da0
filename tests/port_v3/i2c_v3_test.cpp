/* The version-2 I2C engine and the board sensor's setup over a modelled
 * 0x50 card: the sensor's registers after setup in both variants, a wrong
 * sensor, reads of the result registers, and the write's faults. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "diagnostic/pxmdebug.h"
#include "gen2/hw_i2c.h"
#include "hal_card.h"
#include "kplat/host.h"
#include "port_v3/src/chipregs_v3.h"
#include "port_v3/src/geometry_v3.h"
#include "port_v3/src/i2c_v3.h"

namespace {

class I2cV3 : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_dmesg_clear();
        ASSERT_EQ(pxmdebug_init(), 0);
        ASSERT_EQ(hal_card_plug(&card, 0), 0);
        st = card.st;
        fc = &st->fc[0];
        fc->card = st;
        fc->csr = st->csr;
        ASSERT_EQ(pxmdebug_register("a-fc0", 0, 3, 1, &fc->dbg, nullptr), 0);
        fc->chipregs = init_fc_chip_regs(fc, fc->csr, fc->dbg, regs);
        ASSERT_NE(fc->chipregs, nullptr);
        set_capability_mask(st, fc);
        sema_init(&st->i2c_sem, 1);
    }
    void TearDown() override
    {
        cleanup_fc_chip_regs(fc);
        pxmdebug_unregister(fc->dbg);
        EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
        port_hard_errors_clear();
        hal_card_unplug(&card);
        pxmdebug_exit();
    }
    void knob(const std::string &name, const std::vector<std::string> &args)
    {
        std::string err;
        ASSERT_EQ(hw_knob_set(card.pc.card, name, args, &err), 0) << err;
    }
    int mon(unsigned reg) { return hw_i2c_monitor_reg(card.pc.card, reg); }
    bool polling() { return !(fc_reg_read(fc, FCR__TmpPollCtrl) & (1u << 24)); }

    hal_card card;
    struct nand_st *st = nullptr;
    struct nand_fc *fc = nullptr;
    struct vreg regs[FC_CHIP_REGS_V3] = {};
};

TEST_F(I2cV3, SetupWritesTheLimitsOfTheSensorVariant)
{
    struct reg_value {
        unsigned reg;
        int value;
    };
    const reg_value plain[] = {{12, 0x8300}, {14, 0x0CB2}, {16, 0x2D12}, {17, 0x2300}, {18, 0x2A80}, {19, 0x2A80},
                               {20, 0x2300}, {21, 0xD4F2}, {3, 0x0800},  {0, 0x0DEF},  {1, 0xF902}};
    const reg_value variant[] = {{12, 0x0A50}, {14, 0x0CB4}, {16, 0x221D}, {17, 0x2300}, {21, 0x58E2}, {1, 0xF902}};
    for (int v = 0; v < 2; v++) {
        SCOPED_TRACE(v);
        st->sensor_variant = (u8)v;
        ASSERT_EQ(st->i2c_version, 2u);
        EXPECT_EQ(nemi_i2c_setup(fc), 0);
        EXPECT_TRUE(polling());
        for (const reg_value &r : v ? std::vector<reg_value>(std::begin(variant), std::end(variant))
                                    : std::vector<reg_value>(std::begin(plain), std::end(plain)))
            EXPECT_EQ(mon(r.reg), r.value) << r.reg;
    }
}

TEST_F(I2cV3, AnotherSensorStopsBeforeAnyLimit)
{
    knob("i2c-devid", {"0x2400"});
    EXPECT_EQ(nemi_i2c_setup(fc), -EINVAL);
    EXPECT_TRUE(plat_dmesg_has("Could not init TMP13. Expected Device ID = 0x23ff, Found 0x2400"));
    EXPECT_EQ(mon(0), 0x399F);          /* reset, nothing written after */
    for (unsigned r = 12; r <= 21; r++)
        EXPECT_EQ(mon(r), 0) << r;
}

TEST_F(I2cV3, ReadsComeFromTheResultRegisters)
{
    knob("i2c-sensor", {"5", "0x1234"});
    knob("i2c-sensor", {"11", "0x0190"});
    for (u32 reg = 5; reg <= 11; reg++) {
        u16 v = 0xFFFF;
        EXPECT_EQ(nemi_i2c_reg_read_v2(fc, reg, &v), 0) << reg;
        EXPECT_EQ(v, mon(reg)) << reg;
    }
    for (u32 reg : {4u, 12u, 0xFFu}) {
        u16 v = 0xFFFF;
        EXPECT_EQ(nemi_i2c_reg_read_v2(fc, reg, &v), -EINVAL);
        EXPECT_EQ(v, 0);
    }
    EXPECT_TRUE(plat_dmesg_has("I2C Reg offset 4: Read not handled"));
}

TEST_F(I2cV3, WriteFaults)
{
    struct fault_case {
        const char *knob;
        std::vector<std::string> args;
        int rc;
        const char *line;
    };
    const fault_case cases[] = {
        {"i2c-v2-error", {"1"}, 0, nullptr},
        {"i2c-v2-error", {"2"}, -EIO, "Error seen in writing to TMP Ctrl reg: 3, reg-val 0x6000000"},
        {"i2c-stuck", {"on"}, -EINVAL, "Did not receive an acknowledegment. offset 3, reg-val 0x1000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.knob);
        plat_dmesg_clear();
        knob(c.knob, c.args);
        EXPECT_EQ(nemi_i2c_reg_write(fc, 3, 0x108, 0x1FF), c.rc);
        if (c.line) {
            EXPECT_TRUE(plat_dmesg_has(c.line));
        }
        if (!c.rc) {
            EXPECT_EQ(mon(3), 0x08FF);  /* bytes cut to 8 bits */
        }
        knob(c.knob, {"off"});
    }
}

} // namespace

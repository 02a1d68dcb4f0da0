/* The version-2 I2C engine and the board sensor's setup over a modelled
 * 0x50 card: the sensor's registers after setup in both variants, a wrong
 * sensor, reads of the result registers, and the write's faults. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "diagnostic/pxmdebug.h"
#include "gen2/hw_i2c.h"
#include "fc_card.h"
#include "kplat/host.h"
#include "port_v3/src/chipregs_v3.h"
#include "port_v3/src/geometry_v3.h"
#include "port_v3/src/i2c_v3.h"
#include "port_v3/src/sensors_v3.h"

namespace {

// Adds what the I2C code needs on top of the plain controller: a register table, the capability
// mask and the I2C semaphore. The table is a member of the fixture, so it still exists when the
// base TearDown cleans it up.
class I2cV3 : public FcCardTest {
protected:
    void SetUp() override
    {
        // Has to run first: the register table below is built from the controller, its register
        // window and its debug control.
        FcCardTest::SetUp();
        fc->chipregs = init_fc_chip_regs(fc, fc->csr, fc->dbg, regs);
        ASSERT_NE(fc->chipregs, nullptr);
        set_capability_mask(st, fc);
        sema_init(&st->i2c_sem, 1);
    }
    void knob(const std::string &name, const std::vector<std::string> &args)
    {
        std::string err;
        ASSERT_EQ(hw_knob_set(card.pc.card, name, args, &err), 0) << err;
    }
    // Reads the sensor register straight from the model, so a check does not depend on the
    // driver's own read path.
    int mon(unsigned reg) { return hw_i2c_monitor_reg(card.pc.card, reg); }
    // Bit 24 is a disable bit: polling runs while it is clear.
    bool polling() { return !(fc_reg_read(fc, FCR__TmpPollCtrl) & (1u << 24)); }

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
    // Both passes use the same card, so the second also shows that setup overwrites the first
    // variant's limits, for instance register 12 from 0x8300 to 0x0A50.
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

// A device ID one above the expected 0x23ff fails the setup. Register 0 then holds 0x399F and not
// the 0x0DEF of a finished setup, and limit registers 12 to 21 are still zero.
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
    // Registers 5 to 11 are the readable range. The 0xFFFF preset shows that the value is really
    // stored.
    for (u32 reg = 5; reg <= 11; reg++) {
        u16 v = 0xFFFF;
        EXPECT_EQ(nemi_i2c_reg_read_v2(fc, reg, &v), 0) << reg;
        EXPECT_EQ(v, mon(reg)) << reg;
    }
    // 4 and 12 lie just outside the range. A refused read also stores 0, so the caller's old value
    // does not survive.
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
    // With the error knob at 1 the write still succeeds, while at 2 it returns -EIO; a stuck bus
    // gives -EINVAL.
    const fault_case cases[] = {
        {"i2c-v2-error", {"1"}, 0, nullptr},
        {"i2c-v2-error", {"2"}, -EIO, "Error seen in writing to TMP Ctrl reg: 3, reg-val 0x6000000"},
        {"i2c-stuck", {"on"}, -EINVAL, "Did not receive an acknowledegment. offset 3, reg-val 0x1000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.knob);
        plat_dmesg_clear();
        knob(c.knob, c.args);
        // Both data bytes exceed 8 bits on purpose: 0x108 is cut to 0x08 and 0x1FF to 0xFF, which
        // makes 0x08FF.
        EXPECT_EQ(nemi_i2c_reg_write(fc, 3, 0x108, 0x1FF), c.rc);
        if (c.line) {
            EXPECT_TRUE(plat_dmesg_has(c.line));
        }
        if (!c.rc) {
            EXPECT_EQ(mon(3), 0x08FF);  /* bytes cut to 8 bits */
        }
        // Switched off so that the fault cannot reach the next case.
        knob(c.knob, {"off"});
    }
}

/* Raw temperature word of whole degrees C. */
std::string raw_of(int deg)
{
    // Sixteenths of a degree in 13-bit two's complement, shifted up by 3. 40 C is 640, giving
    // 0x1400; -5 C is -80, masked to 0x1FB0, giving 0xFD80.
    return std::to_string((unsigned)((deg * 16) & 0x1FFF) << 3);
}

TEST_F(I2cV3, TemperatureReadingsAndTheirMedian)
{
    struct temp_case {
        const char *what;
        std::vector<std::string> script;    /* readings of register 9 */
        bool do_flag;
        s32 kelvin;
        u32 reads, do_flags, out_of_range, median_failures;
    };
    // Results are in kelvin, whole degrees plus 273: 0x0190 is 50 sixteenths, about 3 C, so 276. A
    // first reading of 84 C is taken as it is; 85 C costs five more, whose median is again 85. In
    // the suspect case 101, -5 and 200 are dropped and counted, and the median of 40 to 44 gives
    // 42 + 273 = 315. Without enough usable readings it gives up after 21 reads with -EINVAL and
    // one median failure.
    const temp_case cases[] = {
        {"3 C at once", {"0x0190"}, false, 276, 1, 0, 0, 0},
        {"84 C at once", {raw_of(84)}, false, 357, 1, 0, 0, 0},
        {"85 C takes a median", {raw_of(85), raw_of(84), raw_of(86), raw_of(85), raw_of(90), raw_of(85)}, false, 358,
         6, 0, 0, 0},
        {"suspect readings are skipped",
         {raw_of(101), raw_of(-5), raw_of(40), raw_of(41), raw_of(200), raw_of(42), raw_of(43), raw_of(44)}, false,
         315, 8, 0, 3, 0},
        {"DO on every reading", {raw_of(40)}, true, -EINVAL, 21, 21, 0, 1},
        {"never stable", {raw_of(-5)}, false, -EINVAL, 21, 0, 21, 1},
    };
    // Needed for real readings; with 0 the functions return 273 without touching the sensor, as
    // the last test shows.
    st->sensors_ok = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"9"};
        args.insert(args.end(), c.script.begin(), c.script.end());
        // A single value is doubled so that the knob takes it as a script; the last reading then
        // repeats for as long as the driver reads.
        if (c.script.size() == 1)
            args.push_back(c.script[0]);     /* a script, not a set value */
        knob("i2c-sensor", args);
        if (c.do_flag)
            knob("i2c-flags", {"9", "do", "on"});
        // The counters add up across calls, so each case starts them at zero.
        st->temp_readings = st->temp_do_flags = st->temp_out_of_range = st->temp_median_failures = 0;
        EXPECT_EQ(fc_fpgatemperature_read_v2(fc), c.kelvin);
        EXPECT_EQ(st->temp_readings, c.reads);
        EXPECT_EQ(st->temp_do_flags, c.do_flags);
        EXPECT_EQ(st->temp_out_of_range, c.out_of_range);
        EXPECT_EQ(st->temp_median_failures, c.median_failures);
        knob("i2c-flags", {"off"});
        knob("i2c-sensor", {"off"});
    }
    /* The PCB sensor of controller 0 is register 8. */
    knob("i2c-sensor", {"8", raw_of(30)});
    EXPECT_EQ(fc_pcbtemperature_read_v2(fc), 303);
}

TEST_F(I2cV3, PowerAndNoSensor)
{
    st->sensors_ok = 1;
    st->i2c_sampling_factor = 2;
    // The expected powers match the mean reading times 3: 100 and 101 average 100.5, which gives
    // 301.5 and is expected as 302. With factor 16 the register only returns 101, hence 303.
    knob("i2c-sensor", {"6", "100", "101"});
    EXPECT_EQ(gw_read_power_mW(st), 302u);
    st->i2c_sampling_factor = 16;
    EXPECT_EQ(gw_read_power_mW(st), 303u);     /* the register keeps its last reading */
    knob("i2c-sensor", {"off"});
    EXPECT_EQ(gw_read_power_mW(st), 27000u);

    // With no sensor, temperatures come back as 273 (0 C) and power as 0. The 50 C placed in
    // register 9 is not seen, and the reading count stays 0.
    st->sensors_ok = 0;
    knob("i2c-sensor", {"9", raw_of(50)});
    EXPECT_EQ(fc_fpgatemperature_read_v2(fc), 273);
    EXPECT_EQ(fc_pcbtemperature_read_v2(fc), 273);
    EXPECT_EQ(gw_read_power_mW(st), 0u);
    EXPECT_EQ(st->temp_readings, 0u);
}

} // namespace

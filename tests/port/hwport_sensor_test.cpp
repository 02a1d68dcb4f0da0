/* The board monitor over both I2C engines with its faults, the sensors'
 * decoding and median read, the V1 controller temperature, the secondary
 * endpoint's link, the card list, the card types and settings report, the
 * all-slice read-back check and the data-path-protection CRC-16. */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bus/plat_bus.h"
#include "diagnostic/pxmdebug.h"
#include "frame/hw_card.h"
#include "gen2/hw_gen2.h"
#include "gen2/hw_i2c.h"
#include "kplat/host.h"
#include "kplat/seq.h"
#include "port/src/card/card_types.h"
#include "fc_fixture.h"
#include "port/src/io/gw_list.h"
#include "port/src/board/i2c.h"
#include "port/src/module/port_api.h"

namespace {

// A refused knob is recorded with EXPECT, so the calling test goes on after it. Tests that want a
// refusal call hw_knob_set themselves and check its return code.
int knob(fc_fixture *f, const std::string &name, const std::vector<std::string> &args)
{
    std::string err;
    int rc = hw_knob_set(f->pc.card, name, args, &err);
    EXPECT_EQ(rc, 0) << name << ": " << err;
    return rc;
}

/* Registers 0-11 as the gateway's shadow copies show them. */
u16 monitor_shadow(fc_fixture *f, unsigned r)
{
    // Two registers share one 64-bit read and the pairs lie 0x100 apart: register 3 is in the read
    // at 0xE3100, bits 31-16, and register 2 in bits 15-0 of the same read.
    u64 v = readq((u8 __iomem *)f->pc.bar0 + 0xE3000 + (r / 2) * 0x100);
    return (u16)(v >> (r & 1 ? 16 : 0));
}

/* Lines holding text, the last one included even before its newline. */
int logged(const std::string &text)
{
    plat_dmesg_flush();
    return port_dmesg_count(text);
}

u64 now_us()
{
    return plat_clock_now_ns() / 1000;
}

class SensorTest : public FcTest {
protected:
    /* A card whose monitor bring-up has set up. */
    fc_fixture *sensor_card(u16 device, unsigned controllers = 0)
    {
        fc_fixture *f = card({.device = device, .controllers = controllers});
        if (!f)
            return nullptr;
        // The clock is put in by hand before nemi_i2c_setup can run; the prescaler value 124 that
        // the setup test expects is read with this 250 in place.
        for (int i = 0; i < f->st->num_fc; i++)
            f->st->fc[i].clock_mhz = 250;
        return f;
    }
    // Runs the monitor setup and then sets sensors_ok by hand, because with sensors_ok at 0 the
    // temperature reads return 273 and the current, power and voltage reads return 0. Tests that
    // must place a fault before setup take sensor_card instead.
    fc_fixture *ready_card(u16 device, unsigned controllers = 0)
    {
        fc_fixture *f = sensor_card(device, controllers);
        if (!f)
            return nullptr;
        EXPECT_EQ(nemi_i2c_setup(&f->st->fc[0]), 0);
        f->st->sensors_ok = 1;
        return f;
    }
};

TEST_F(SensorTest, SetupProgramsTheMonitorOnBothEngines)
{
    // Both r10 values are the same 26 W limit in different units: a plain board counts 2 mW per
    // unit (13000 x 2 = 26000) and revision E counts 2.6 mW (10000 x 2.6 = 26000).
    struct {
        u16 device;
        u32 rev_e;
        u16 r10, r15;
    } cases[] = {
        {0x40, 0, 13000, 0x6AAA},
        {0x43, 0, 13000, 0x6AAA},
        {0x43, 1, 10000, 0x6690},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "device 0x" << std::hex << c.device << " rev_e " << c.rev_e);
        fc_fixture *f = sensor_card(c.device);
        ASSERT_NE(f, nullptr);
        struct nand_fc *fc = &f->st->fc[0];
        // The revision has to be in place before setup, which picks the values for registers 0x10
        // and 0x15 by it.
        f->st->rev_e = c.rev_e;
        ASSERT_EQ(nemi_i2c_setup(fc), 0);
        if (f->st->i2c_version == 1) {
            EXPECT_EQ(fc_reg_read(fc, FCR_PreScaleReglo), 124u);
            EXPECT_EQ(fc_reg_read(fc, FCR_PreScaleReghi), 0u);
        } else {
            // Setup leaves bit 24 of the poll control set on this engine. Polling has to be
            // enabled again before the shadow copies are compared below.
            EXPECT_NE(fc_reg_read(fc, FCR__TmpPollCtrl) & (1u << 24), 0u);
            enable_i2c_polling(fc);     /* the shadows follow the monitor again */
        }
        if (f->st->i2c_version == 2) {
            /* The v2 engine's shadows show 0-11 without the bus. */
            EXPECT_EQ(monitor_shadow(f, 0), 0x0DEF);
            EXPECT_EQ(monitor_shadow(f, 1), 0xF902);
            EXPECT_EQ(monitor_shadow(f, 3), 0x0809);
        }
        /* Read back over the bus (the limits have no shadows). */
        const std::pair<unsigned, u16> want[] = {
            {0x0C, 32000}, {0x0E, 27000}, {0x0F, 21000}, {0x10, c.r10}, {0x11, 0x2300},
            {0x12, 0x2A80}, {0x13, 0x2A80}, {0x14, 0x2300}, {0x15, c.r15}, {3, 0x0809},
            {0, 0x0DEF}, {1, 0xF902},
        };
        for (const auto &[r, v] : want) {
            u16 got = 0;
            EXPECT_EQ(nemi_i2c_reg_read(fc, r, &got), 0);
            EXPECT_EQ(got, v) << "register 0x" << std::hex << r;
        }
        EXPECT_TRUE(port_hard_errors().empty());
        fc_fixture_teardown(f);
    }
}

TEST_F(SensorTest, SetupFaults)
{
    // The texts that end in 0x match any value printed after them, since a line counts when it
    // holds the text. The argument of i2c-v2-error is the number of commands to fail: one is
    // absorbed by the retry, two use up the retry as well and give -5. A missing completion gives
    // -22 after a single one.
    struct {
        const char *what;
        u16 device;
        const char *knob;
        std::vector<std::string> args;
        int rc;
        const char *log;
        u64 min_us;              /* the waits it must spend; 0: not timed */
    } cases[] = {
        {"nack stops at the first write's start", 0x40, "i2c-nack", {"on"}, -22,
         "Failed while trying to do start on 0xb8", 2000},
        {"stuck transfer", 0x40, "i2c-stuck", {"on"}, -22, "Did not recieve an acknowledegment. Command reg = 0x", 0},
        {"v2 error once is retried", 0x43, "i2c-v2-error", {"1"}, 0, nullptr, 0},
        {"v2 error twice", 0x43, "i2c-v2-error", {"2"}, -5, "Error seen in writing to TMP Ctrl reg: 0, reg-val 0x", 0},
        {"no completion is not retried", 0x43, "i2c-v2-nocomplete", {"1"}, -22,
         "I2C Status Read command completion bit not set  offset 0, reg-val 0x", 0},
        {"wrong device id", 0x43, "i2c-devid", {"0x2300"}, -22,
         "Could not init TMP13. Expected Device ID = 0x23ff, Found 0x2300", 0},
        {"wrong device id on v1", 0x40, "i2c-devid", {"0x2300"}, -22,
         "Could not init TMP13. Expected Device ID = 0x23ff, Found 0x2300", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        fc_fixture *f = sensor_card(c.device);
        ASSERT_NE(f, nullptr);
        // The knob has to come before setup, so that the very first access meets it; sensor_card
        // has not touched the monitor yet.
        knob(f, c.knob, c.args);
        u64 t0 = now_us();
        EXPECT_EQ(nemi_i2c_setup(&f->st->fc[0]), c.rc);
        u64 took = now_us() - t0;
        /* Only the delays that must be spent are checked: a loaded machine can
         * stretch any wait, so an upper bound in real time would be a timing test. */
        EXPECT_GE(took, c.min_us);
        // A null text leaves the log unchecked, as for the retried error, where setup succeeds.
        if (c.log) {
            EXPECT_EQ(logged(c.log), 1);
        }
        /* Every failure leaves the semaphore free. */
        EXPECT_EQ(down_trylock(&f->st->i2c_sem), 0);
        up(&f->st->i2c_sem);
        fc_fixture_teardown(f);
    }
}

TEST_F(SensorTest, V1ReadWithoutAcknowledgeStillSpendsEveryStepDelay)
{
    fc_fixture *f = ready_card(0x40);
    ASSERT_NE(f, nullptr);
    knob(f, "i2c-nack", {"on"});
    // A marker value that the device ID register 0xFF does not hold, so that a write to the output
    // would show.
    u16 v = 0x1234;
    u64 t0 = now_us();
    EXPECT_EQ(nemi_i2c_reg_read(&f->st->fc[0], 0xFF, &v), -22);
    u64 took = now_us() - t0;
    // Five times the 2000 us asked of setup in SetupFaults: setup stops at the first start that
    // gets no acknowledge, while a single read goes on through its remaining steps and spends
    // their delays too.
    EXPECT_GE(took, 10000u);
    EXPECT_EQ(v, 0x1234);       /* v1 leaves the output alone */
    EXPECT_EQ(logged("Failed while trying to do start on 0xb8"), 1);
    EXPECT_EQ(logged("start-write"), 0);
}

TEST_F(SensorTest, V2FailedReadZeroesTheOutput)
{
    fc_fixture *f = ready_card(0x43);
    ASSERT_NE(f, nullptr);
    // Two errors fail the command and its one retry, so the read gives up with -5 and, unlike the
    // v1 engine, overwrites the marker with 0. The single error set further down is hidden by the
    // retry and the device ID arrives intact.
    knob(f, "i2c-v2-error", {"2"});
    u16 v = 0x1234;
    EXPECT_EQ(nemi_i2c_reg_read(&f->st->fc[0], 0xFF, &v), -5);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(logged("cmd-retry 1, last-retry 0"), 1);
    knob(f, "i2c-v2-error", {"1"});
    EXPECT_EQ(nemi_i2c_reg_read(&f->st->fc[0], 0xFF, &v), 0);
    EXPECT_EQ(v, 0x23FF);
}

/* The v1 engine is driven byte by byte: two accesses that interleave corrupt
 * each other's transfers (the model calls it a hard error). */
TEST_F(SensorTest, ConcurrentV1AccessesAreSerialised)
{
    fc_fixture *f = ready_card(0x40);
    ASSERT_NE(f, nullptr);
    // Each thread counts in its own element, so the counters need no lock, and they are summed
    // after both joins.
    int bad[2] = {};
    auto reader = [&](int t) {
        for (int i = 0; i < 4; i++) {
            u16 v = 0;
            if (nemi_i2c_reg_read(&f->st->fc[0], 0xFF, &v) || v != 0x23FF)
                bad[t]++;
        }
    };
    std::thread a(reader, 0), b(reader, 1);
    a.join();
    b.join();
    EXPECT_EQ(bad[0] + bad[1], 0);
    EXPECT_TRUE(port_hard_errors().empty());
}

/* Raw 13-bit values in bits 15-3, 1/16 degree C per unit. */
TEST_F(SensorTest, TemperatureDecodeAndMedian)
{
    // A raw value decodes as (raw >> 3) / 16 + 273: 0x1900 gives 800 / 16 = 50 C, so 323 K. An
    // unflagged first reading in range and below 85 C is taken at once. Otherwise the median wants
    // 5 good readings out of at most 20, which makes 1 + 5 = 6 readings on success and 1 + 20 = 21
    // on failure.
    struct {
        const char *what;
        const char *raw;        /* register 9 */
        const char *flag;       /* i2c-flags on register 9, or null */
        const char *flag_reads;
        s32 kelvin;
        u32 readings, do_flags, pvld_flags, out_of_range, median_failures;
    } cases[] = {
        {"50 C at once", "0x1900", nullptr, nullptr, 323, 1, 0, 0, 0, 0},
        {"85 C only through the median", "0x2A80", nullptr, nullptr, 358, 6, 0, 0, 0, 0},
        {"DO with a normal value takes the median", "0x1900", "do", "1", 323, 6, 1, 0, 0, 0},
        {"PVLD on 16 of 20 median reads", "0x1900", "pvld", "17", -22, 21, 0, 17, 0, 1},
        {"5 C is out of range", "0x0280", nullptr, nullptr, -22, 21, 0, 0, 21, 1},
        {"101 C is out of range", "0x3280", nullptr, nullptr, -22, 21, 0, 0, 21, 1},
        {"100 C is good in the median", "0x3200", nullptr, nullptr, 373, 6, 0, 0, 0, 0},
        {"negative is out of range", "0xFF00", nullptr, nullptr, -22, 21, 0, 0, 21, 1},
    };
    fc_fixture *f = ready_card(0x43);
    ASSERT_NE(f, nullptr);
    struct nand_st *st = f->st;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        knob(f, "i2c-sensor", {"9", c.raw});
        if (c.flag)
            knob(f, "i2c-flags", {"9", c.flag, c.flag_reads});
        // The counters add up over calls, so they are cleared to make the expected numbers those
        // of one temperature read.
        st->temp_readings = st->temp_do_flags = st->temp_pvld_flags = 0;
        st->temp_out_of_range = st->temp_median_failures = st->temp_read_failures = 0;
        EXPECT_EQ(fc_fpgatemperature_read_v2(&st->fc[0]), c.kelvin);
        EXPECT_EQ(st->temp_readings, c.readings);
        EXPECT_EQ(st->temp_do_flags, c.do_flags);
        EXPECT_EQ(st->temp_pvld_flags, c.pvld_flags);
        EXPECT_EQ(st->temp_out_of_range, c.out_of_range);
        EXPECT_EQ(st->temp_median_failures, c.median_failures);
        EXPECT_EQ(st->temp_read_failures, 0u);
        // The flags sit in the low bits of the raw value, "do" in bit 0 and "pvld" in bit 1. The
        // kept value is that of the first reading and not of the median's later ones: in the DO
        // case just one read is flagged, five clean ones follow, and bit 0 is still expected here.
        EXPECT_EQ(st->temp_last_raw[0], (u16)strtoul(c.raw, nullptr, 0) | (c.flag ? (c.flag[0] == 'd' ? 1 : 2) : 0));
        // Ends the flags before the next raw value is set, so that no case inherits them.
        knob(f, "i2c-flags", {"off"});
    }
}

TEST_F(SensorTest, TemperatureRegistersPerControllerAndCard)
{
    fc_fixture *f = ready_card(0x43, 2);
    ASSERT_NE(f, nullptr);
    struct nand_st *st = f->st;
    /* 37, 47, 30 and 35 degrees C on registers 9, 10, 8, 11. */
    knob(f, "i2c-sensor", {"9", "0x1280"});
    knob(f, "i2c-sensor", {"10", "0x1780"});
    knob(f, "i2c-sensor", {"8", "0x0F00"});
    knob(f, "i2c-sensor", {"11", "0x1180"});
    EXPECT_EQ(fc_fpgatemperature_read_v2(&st->fc[0]), 310);
    EXPECT_EQ(fc_fpgatemperature_read_v2(&st->fc[1]), 320);
    EXPECT_EQ(fc_pcbtemperature_read_v2(&st->fc[0]), 303);
    EXPECT_EQ(fc_pcbtemperature_read_v2(&st->fc[1]), 308);
    // Indexed by sensor and not by register number: the two controllers first, then their two
    // board sensors. The fifth entry has not been read and is still 0.
    const u16 last[5] = {0x1280, 0x1780, 0x0F00, 0x1180, 0};
    EXPECT_EQ(memcmp(st->temp_last_raw, last, sizeof(last)), 0);

    // The card's temperature is the highest among the controllers present in fc_mask, here 320
    // against 310. With an empty mask there is nothing to compare and the lowest s32 comes back,
    // which callers must not take for a temperature.
    EXPECT_EQ(gw_temperature_read(st), 320);
    st->fc_mask = 0x1;
    EXPECT_EQ(gw_temperature_read(st), 310);
    st->fc_mask = 0;
    EXPECT_EQ(gw_temperature_read(st), (s32)0x80000000);
    st->fc_mask = 0x3;

    knob(f, "i2c-sensor", {"10", "0x0280"});     /* controller 1 fails its median */
    // An error from one controller becomes the card's result, even though controller 0 still reads
    // 310.
    EXPECT_EQ(gw_temperature_read(st), -22);

    knob(f, "i2c-v2-nocomplete", {"1"});
    // A transfer that does not complete returns -1 and counts in temp_read_failures, while
    // readings that arrive but cannot be used return -22 through the median.
    EXPECT_EQ(fc_temperature_read(&st->fc[0]), -1);
    EXPECT_EQ(st->temp_read_failures, 1u);

    st->sensors_ok = 0;
    // With sensors_ok at 0 the answer is a fixed 273, which is 0 C and looks like a valid
    // temperature to the caller.
    EXPECT_EQ(fc_temperature_read(&st->fc[0]), 273);
    EXPECT_EQ(fc_pcbtemperature_read_v2(&st->fc[1]), 273);
}

TEST_F(SensorTest, CurrentPowerVoltage)
{
    fc_fixture *f = ready_card(0x40);
    ASSERT_NE(f, nullptr);
    struct nand_st *st = f->st;
    // Current counts 0.1 mA per unit (15000 gives 1500), power 2 mW (9000 gives 18000) and bus
    // voltage 0.5 mV (0x5DC0 is 24000, giving 12000). Revision E scales current by 1.5 and power
    // by 2.6 / 2 but leaves voltage alone. The sampling factor is the number of readings averaged,
    // so with steady inputs it must not change a result.
    struct {
        const char *what;
        u32 rev_e;
        u64 factor;
        s32 mA, mW, mV;
    } cases[] = {
        /* Defaults: current raw 15000, power raw 9000, bus 0x5DC0. */
        {"plain board", 0, 16, 1500, 18000, 12000},
        {"rev E scaling", 1, 16, 2250, 23400, 12000},
        {"factor 0 reads once", 0, 0, 1500, 18000, 12000},
        {"factor 3", 0, 3, 1500, 18000, 12000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        st->rev_e = c.rev_e;
        st->i2c_sampling_factor = c.factor;
        EXPECT_EQ(gw_read_current_mA(st), c.mA);
        EXPECT_EQ(gw_read_power_mW(st), c.mW);
        EXPECT_EQ(gw_read_voltage_mV(st), c.mV);
    }
    st->rev_e = 0;
    st->i2c_sampling_factor = 16;
    /* Rounding: sum 16 x 15004 = 240064 in 0.1 mA. */
    knob(f, "i2c-sensor", {"7", "15004"});
    // 240064 / 160 is 1500.4 and rounds down. With 15005 the sum is 240080, which is exactly
    // 1500.5 mA and rounds up to 1501.
    EXPECT_EQ(gw_read_current_mA(st), 1500);
    knob(f, "i2c-sensor", {"7", "15005"});
    EXPECT_EQ(gw_read_current_mA(st), 1501);
    // With the top bit set the value is negative as a signed 16-bit number, and the read reports
    // -1.
    knob(f, "i2c-sensor", {"7", "0x8000"});
    EXPECT_EQ(gw_read_current_mA(st), -1);

    // The marker tells a real read, which replaces it with the register's 0, from the call further
    // down with sensors_ok at 0, which also returns 0 but leaves the output as it was.
    u16 status = 0x5555;
    EXPECT_EQ(gw_read_tmp51x_status_reg(st, &status), 0);
    EXPECT_EQ(status, 0);
    knob(f, "i2c-nack", {"on"});
    EXPECT_EQ(gw_read_power_mW(st), -1);
    EXPECT_EQ(gw_read_voltage_mV(st), -1);
    // The nack knob is still on, so the zeros below show that a failing bus no longer matters once
    // sensors_ok is 0.
    st->sensors_ok = 0;
    status = 0x5555;
    EXPECT_EQ(gw_read_current_mA(st), 0);
    EXPECT_EQ(gw_read_power_mW(st), 0);
    EXPECT_EQ(gw_read_voltage_mV(st), 0);
    EXPECT_EQ(gw_read_tmp51x_status_reg(st, &status), 0);
    EXPECT_EQ(status, 0x5555);
}

TEST_F(SensorTest, V1ControllerTemperature)
{
    // A plain card is enough, since this temperature does not come from the board monitor and no
    // monitor setup is needed.
    fc_fixture *f = card({.device = 0x31});
    ASSERT_NE(f, nullptr);
    struct nand_fc *fc = &f->st->fc[0];
    f->st->sensors_ok = 1;
    EXPECT_EQ(fc_temperature_read(fc), 313);        /* the model's default */
    // The calibration is added in whole degrees: 313 - 3 = 310.
    fc->temp_calib = -3;
    EXPECT_EQ(fc_temperature_read(fc), 310);
    knob(f, "temp-read", {"raw=0xFFFF"});
    EXPECT_EQ(fc_temperature_read(fc), -22);
    f->st->sensors_ok = 0;
    EXPECT_EQ(fc_temperature_read(fc), 273);
}

TEST_F(SensorTest, SecondaryEndpointLink)
{
    fc_fixture *f = card({.device = 0x43, .controllers = 2});
    ASSERT_NE(f, nullptr);
    struct nand_fc *fc = &f->st->fc[0];
    u16 a = 1, b = 1;
    EXPECT_EQ(get_link_width_gen(fc, &a, &b), 0);
    // The width sits above the low four bits, which hold the link generation: width 4 at
    // generation 2 is 4 << 4 | 2 = 0x42, and width 8 turns it into 0x82.
    EXPECT_EQ(b, 0x0042);

    knob(f, "secondary-width", {"8"});
    EXPECT_EQ(get_link_width_gen(fc, &a, &b), 0);
    EXPECT_EQ(b, 0x0082);

    knob(f, "secondary-nocap", {"pcie"});
    // Both outputs start non-zero so that the zeros below must have been written by the call. A
    // missing PCIe capability is not an error, it returns 0 with both outputs cleared, whereas the
    // "list" setting gives -2.
    a = b = 1;
    EXPECT_EQ(get_link_width_gen(fc, &a, &b), 0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);

    knob(f, "secondary-nocap", {"list"});
    EXPECT_EQ(get_link_width_gen(fc, &a, &b), -2);
    // Taken back before the next knob, so that the -2 results below come from the latch alone.
    knob(f, "secondary-nocap", {"off"});

    knob(f, "secondary-nolatch", {"on"});
    f->st->dbg->severity = 6;       /* the failure is an info line */
    u32 dw = 0;
    u64 t0 = now_us();
    EXPECT_EQ(read_secondary_pcie_config_dword(f->st, 0, &dw), -2);
    u64 took = now_us() - t0;
    EXPECT_GE(took, 100000u);      /* 101 checks, 1 ms apart; load only adds */
    // Counted before get_link_width_gen is called again, as that call meets the same failing read.
    EXPECT_EQ(logged("Drive 'a' secondary config read failed. status=0x0"), 1);
    a = b = 1;
    EXPECT_EQ(get_link_width_gen(fc, &a, &b), -2);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
}

TEST_F(SensorTest, SecondaryConfigWordsAndBytesComeFromTheAlignedDword)
{
    fc_fixture *f = card({.device = 0x43, .controllers = 2});
    ASSERT_NE(f, nullptr);
    // The full dword is the reference for the narrower reads. Offset 2 must give its upper half
    // and offset 3 its top byte. In PCI configuration space the upper half of dword 0 is the
    // device ID, which the last check relies on, with w still holding the word from offset 2.
    u32 id = 0;
    ASSERT_EQ(read_secondary_pcie_config_dword(f->st, 0, &id), 0);
    u16 w = 0;
    u8 b = 0;
    EXPECT_EQ(read_secondary_pcie_config_word(f->st, 0, &w), 0);
    EXPECT_EQ(w, (u16)id);
    EXPECT_EQ(read_secondary_pcie_config_word(f->st, 2, &w), 0);
    EXPECT_EQ(w, (u16)(id >> 16));
    EXPECT_EQ(read_secondary_pcie_config_byte(f->st, 3, &b), 0);
    EXPECT_EQ(b, (u8)(id >> 24));
    EXPECT_EQ(w, f->pc.conf.device);
}

TEST_F(SensorTest, LinkDownPerPresentController)
{
    fc_fixture *f = card({.device = 0x43, .controllers = 2});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(gw_is_link_down(f->st), 0u);
    knob(f, "link-down", {"on"});
    EXPECT_EQ(gw_is_link_down(f->st), 0x3u);
    // Each controller reports at its own bit number, so controller 1 alone gives 0x2 and not 0x1.
    // A controller outside fc_mask is left out even though its link is down.
    f->st->fc_mask = 0x2;
    EXPECT_EQ(gw_is_link_down(f->st), 0x2u);
    f->st->fc_mask = 0;
    EXPECT_EQ(gw_is_link_down(f->st), 0u);
    f->st->fc_mask = 0x3;
    knob(f, "link-down", {"off"});
    EXPECT_EQ(gw_is_link_down(f->st), 0u);
}

TEST_F(SensorTest, ReadBackCheckWidensOnGroupsOfThree)
{
    /* 0x8640 is plain per-slice storage; a write reaches both slices of the
     * meta slice and the read covers both. */
    struct {
        const char *what;
        int write_first, exact;
        u32 expected;
        u32 want_40, want_43;
    } cases[] = {
        {"written, exact", 1, 1, 0x5, 0x3, 0xF},
        {"bits of 0x5 present", 0, 0, 0x4, 0x3, 0xF},
        {"not exactly 0x4", 0, 1, 0x4, 0x0, 0x0},
        {"a bit missing", 0, 0, 0x6, 0x0, 0x0},
    };
    for (u16 device : {0x40, 0x43}) {
        fc_fixture *f = card({.device = device});
        ASSERT_NE(f, nullptr);
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << " on 0x" << std::hex << device);
            u32 got[NAND_MAX_SLICES];
            // Filled with a pattern so that the checks below show each entry being written: the
            // two slices read hold 0x5 and the rest are cleared to 0, including slices 2 and 3,
            // which the 0x43 result still reports as good.
            memset(got, 0xAA, sizeof(got));
            EXPECT_EQ(verify_got_val(&f->st->fc[0], 0x8640, c.expected, c.write_first, c.exact, 0x1, got),
                      device == 0x40 ? c.want_40 : c.want_43);
            EXPECT_EQ(got[0], 0x5u);
            EXPECT_EQ(got[1], 0x5u);
            for (int i = 2; i < NAND_MAX_SLICES; i++)
                EXPECT_EQ(got[i], 0u) << "slice " << i;
        }
        // The array is optional: with a null pointer the returned mask is the same.
        EXPECT_EQ(verify_got_val(&f->st->fc[0], 0x8640, 0x5, 0, 1, 0x1, nullptr), device == 0x40 ? 0x3u : 0xFu);
        fc_fixture_teardown(f);
    }
}

/* ---- Card list, types, settings, CRC (no card needed) -------------------- */

struct list_card {
    struct nand_st *st;
    list_card(u32 id, const char *name, u64 priv)
    {
        st = (struct nand_st *)kzalloc(sizeof(*st), GFP_KERNEL);
        st->gw_id = id;
        snprintf(st->name, sizeof(st->name), "%s", name);
        st->bus_priv = priv;
    }
    ~list_card() { kfree(st); }
};

TEST_F(SensorTest, CardList)
{
    // dup claims the id of a, and high is never added; both serve to show that a refused or
    // unknown card cannot disturb the slots in use.
    list_card a(3, "d", 0x1000), b(7, "h", 0x2000), dup(3, "x", 0x3000), high(30, "z", 0x4000);
    ASSERT_EQ(fc_add_gateway(3, a.st), 0);
    ASSERT_EQ(fc_add_gateway(7, b.st), 0);
    EXPECT_EQ(fc_add_gateway(3, dup.st), -22);
    EXPECT_EQ(logged("Drive 'x' is already attached"), 1);
    EXPECT_EQ(gwlist[3], a.st);

    // The lookups run once, while this table is built, with a and b in the list. Private value
    // 0x3000 and name "x" belong to the refused card and must find nothing.
    struct {
        const char *what;
        struct nand_st *got, *want;
    } lookups[] = {
        {"id 3", find_gateway_by_id(3), a.st},
        {"id 7", find_gateway_by_id(7), b.st},
        {"id 4", find_gateway_by_id(4), nullptr},
        {"priv 0x2000", find_gateway_by_priv(0x2000), b.st},
        {"priv 0x3000", find_gateway_by_priv(0x3000), nullptr},
        {"name d", find_gateway_by_name("d"), a.st},
        {"name x", find_gateway_by_name("x"), nullptr},
    };
    for (const auto &l : lookups)
        EXPECT_EQ(l.got, l.want) << l.what;

    EXPECT_EQ(fc_gateway_is_ready(7), 0);
    b.st->ready = 1;
    EXPECT_EQ(fc_gateway_is_ready(7), 1);
    // An empty slot counts as not ready.
    EXPECT_EQ(fc_gateway_is_ready(5), 0);

    // Removal compares the pointer in the slot and not just the id; otherwise removing dup would
    // drop a, which has the same id 3. The refusal logs the "Cannot attach" text although this is
    // a removal.
    fc_remove_gateway(dup.st);      /* its slot holds another card */
    fc_remove_gateway(high.st);
    EXPECT_EQ(logged("Cannot attach the drive 'x'"), 1);
    EXPECT_EQ(logged("Cannot attach the drive 'z'"), 1);
    EXPECT_EQ(gwlist[3], a.st);
    fc_remove_gateway(a.st);
    fc_remove_gateway(b.st);
    EXPECT_EQ(find_gateway_by_id(3), nullptr);
    EXPECT_EQ(find_gateway_by_name("h"), nullptr);
    // Once a is gone its id can be used again, even by the card that was refused before.
    EXPECT_EQ(fc_add_gateway(3, dup.st), 0);
    fc_remove_gateway(dup.st);
}

TEST_F(SensorTest, CardTypes)
{
    // V2 cards are told apart by device ID alone, V1 cards by subsystem and revision. A known
    // subsystem (0x36) with an unknown revision logs the message, while the unknown subsystem 0x37
    // stays silent.
    struct {
        u16 device, subsystem;
        u8 revision;
        u32 type;
        const char *name;
        bool logs;
    } cases[] = {
        {0x40, 0, 1, GW_TYPE_V2, "ztc v2", false},
        {0x41, 0, 1, GW_TYPE_V2_WEB, "ztc v2 web", false},
        {0x42, 0, 1, GW_TYPE_V2_18PKG, "ztc v2 18pkg", false},
        {0x43, 0, 1, GW_TYPE_V2_WEB_NODECC, "ztc v2 web nodecc", false},
        {0x50, 0, 1, GW_TYPE_UNKNOWN, nullptr, false},
        {0x31, 0x35, 1, GW_TYPE_PELORN_TURBO, "Tessaryn Pelorn Turbo", false},
        {0x31, 0x36, 2, GW_TYPE_PELORN_LP, "Tessaryn Pelorn LP", false},
        {0x31, 0x36, 3, GW_TYPE_PELORN_LP_R3, "Tessaryn Pelorn LP R3", false},
        {0x31, 0x36, 4, GW_TYPE_PELORN_LP_R4, "Tessaryn Pelorn LP R4", false},
        {0x31, 0x36, 5, GW_TYPE_UNKNOWN, nullptr, true},
        {0x31, 0x37, 2, GW_TYPE_UNKNOWN, nullptr, false},
    };
    // One card serves all rows: its is_v2, device and pdev fields are changed to make it look like
    // the card under test.
    fc_fixture *v2 = card({.device = 0x40});
    ASSERT_NE(v2, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "device 0x" << c.device << " subsystem 0x" << c.subsystem
                                        << " revision " << (int)c.revision);
        plat_dmesg_clear();
        fc_fixture *f = v2;
        port_card v1;
        struct nand_st *st = v2->st;
        if (c.device == 0x31) {
            /* Subsystem and revision are the card's config space. */
            std::string err;
            // The configuration is completed before the card is created from it, and the port then
            // sees it through the device in slot 5.
            ASSERT_EQ(hw_conf_defaults(0x31, &v1.conf, &err), 0);
            v1.conf.subsystem_device = c.subsystem;
            v1.conf.revision = c.revision;
            v1.card = hw_gen2_card_create(v1.conf, HW_START_POWER_CYCLE, {});
            ASSERT_EQ(plat_bus_plug(v1.card, 5, 64, 64), 0);
            v1.slot = 5;
            st->pdev = plat_pci_slot_dev(5);
            st->is_v2 = 0;
        } else {
            st->is_v2 = 1;
            st->device = c.device;
        }
        // Cleared so that an unknown type can be seen to leave the name unset and not keep that of
        // the row before.
        st->card_type_name = nullptr;
        EXPECT_EQ(get_gwtype(&st->fc[0]), c.type);
        if (c.name) {
            EXPECT_STREQ(st->card_type_name, c.name);
        } else {
            EXPECT_EQ(st->card_type_name, nullptr);
        }
        EXPECT_EQ(logged("Card Type is not expected. This is PELORN driver"), c.logs ? 1 : 0);
        // Point back at the fixture's own device before the V1 card is unplugged, so that the
        // state does not refer to a device that is gone.
        st->pdev = f->pc.pdev;
        port_card_unplug(&v1);
    }
}

TEST_F(SensorTest, RevisionEBoard)
{
    /* Rows of the OEM board table: "ZT2-1200-E" is revision E2, "ZT2-1200"
     * revision D3. */
    struct {
        u32 board_id;
        const char *tapn;
        bool rev_e, logs;
    } cases[] = {
        {0x0, "ZT2-1200-E", true, false},
        {0x0, "ZT2-1200", false, false},
        {0x1, "ZT2-1200-E", false, false},
        {0x2, "ZT2-1200-E", false, false},
        {0x4, "ZT2-1200-E", true, false},
        {0x0, "ZT2-9999", false, true},
    };
    list_card c(0, "a", 0);
    for (const auto &t : cases) {
        SCOPED_TRACE(testing::Message() << t.tapn << " board_id " << t.board_id);
        plat_dmesg_clear();
        c.st->board_id = t.board_id;
        EXPECT_EQ(is_revE_board(c.st, t.tapn), t.rev_e);
        EXPECT_EQ(logged("Could not determine if it is a RevE board for drive with top-assembly-part-number " +
                         std::string(t.tapn) + "."),
                  t.logs ? 1 : 0);
    }
}

TEST_F(SensorTest, SettingsReportListsOnlyChangedValues)
{
    struct {
        const char *what;
        s32 *i32;
        s32 value;
        const char *line;
    } cases[] = {
        {"packet size", &pcie_pkt_size, 256, "Module param pcie_pkt_size set to 0x100"},
        {"V1 off", &enable_V1, 0, "Module param enable_V1 set to 0x0"},
        {"negative sign-extends", &turbo, -1, "Module param turbo set to 0xffffffffffffffff"},
        {"last reported", &port_ignore_vformat_err, 1, "Module param port_ignore_vformat_err set to 0x1"},
        {"not reported", &check_pg_cc, 0, nullptr},
        {"not reported", &bch_24, 0, nullptr},
    };
    plat_dmesg_clear();
    // With all settings at their defaults the report must be empty; the later counts of one line
    // per changed value depend on that.
    init_dump_module_params();
    EXPECT_EQ(logged("Module param"), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // These settings are globals that outlive the test. The checks up to the restore are
        // EXPECTs, which do not return early, so the saved value is put back even after a
        // mismatch.
        s32 saved = *c.i32;
        *c.i32 = c.value;
        plat_dmesg_clear();
        init_dump_module_params();
        EXPECT_EQ(logged("Module param"), c.line ? 1 : 0);
        if (c.line) {
            EXPECT_EQ(logged(c.line), 1);
        }
        *c.i32 = saved;
    }
    user_slice_mask = 0xF0F;
    plat_dmesg_clear();
    init_dump_module_params();
    EXPECT_EQ(logged("Module param user_slice_mask set to 0xf0f"), 1);
    user_slice_mask = 0;

    /* Printed only above severity 2. */
    pcie_pkt_size = 64;
    default_severity = 2;
    plat_dmesg_clear();
    init_dump_module_params();
    default_severity = 3;
    pcie_pkt_size = 128;
    EXPECT_EQ(logged("Module param"), 0);
}

TEST_F(SensorTest, TemperatureText)
{
    // Kelvin is printed as Celsius by subtracting 273, so 250 gives -23. A negative input cannot
    // be a temperature in kelvin and is shown as an error code.
    struct {
        s32 kelvin;
        const char *text;
    } cases[] = {
        {300, "Board temp = 27 C\n"},
        {250, "Board temp = -23 C\n"},
        {-22, "Board temp = error (rc=-22)\n"},
    };
    for (const auto &c : cases) {
        char buf[64];
        struct seq_file s;
        plat_seq_init(&s, buf, sizeof(buf));
        gw_seq_printf_temperature(&s, "Board temp", c.kelvin);
        // The length comes from the sequence file's count, so no terminating zero is relied on.
        EXPECT_EQ(std::string(buf, s.count), c.text);
    }
}

// The slow reference for the CRC: one bit at a time, lowest bit first, with the reflected
// polynomial 0xA001. The caller passes the starting value and nothing is inverted at the end, so a
// length of 0 returns the starting value.
u16 crc16_bitwise(u16 crc, const u8 *p, size_t n)
{
    while (n--) {
        crc ^= *p++;
        for (int b = 0; b < 8; b++)
            crc = crc & 1 ? (u16)(crc >> 1 ^ 0xA001) : (u16)(crc >> 1);
    }
    return crc;
}

TEST(DppCrc16, MatchesTheReflectedPolynomialAtEveryLength)
{
    // Initialise before the first CRC is taken.
    dpp_utils_init();
    EXPECT_EQ(dpp_crc16(0xFFFF, "123456789", 9), 0x4B37);
    u8 zeros[512] = {};
    EXPECT_EQ(dpp_crc16(0xFFFF, zeros, sizeof(zeros)), 0xBB41);

    // A fixed seed gives the same bytes on each run, so a mismatch can be reproduced from the
    // printed offset and length.
    std::mt19937 rng(7);
    std::vector<u8> buf(100);
    for (u8 &b : buf)
        b = (u8)rng();
    // Eight starting offsets cover each position within an 8-byte word, and the lengths from 0 to
    // the end of the buffer cover each size of leftover tail.
    for (size_t off = 0; off < 8; off++)
        for (size_t len = 0; len + off <= buf.size(); len++)
            ASSERT_EQ(dpp_crc16(0xFFFF, buf.data() + off, len), crc16_bitwise(0xFFFF, buf.data() + off, len))
                << "off " << off << " len " << len;
}

} // namespace

/* The temp and power knobs as the port reads them: the register values they
 * leave decode to exactly what was set, per controller, on both engines. */
TEST_F(SensorTest, TempKnobReadsBackThroughThePort)
{
    // The rows sit on both sides of the limits: 283 K is 10 C and still good, 357 K is 84 C and
    // taken from one reading, and from 358 K, 85 C, the median is used, with its 6 readings.
    struct k {
        u32 kelvin;
        s32 port;               /* what the port returns for it */
        u32 readings;
    } table[] = {
        /* Below 10 C the port counts a reading out of range and the median fails. */
        {263, -22, 21}, {272, -22, 21}, {283, 283, 1}, {300, 300, 1}, {357, 357, 1},
        {358, 358, 6}, {363, 363, 6}, {373, 373, 6},
    };
    struct {
        u16 device;
        unsigned controllers;
    } cards[] = {{0x40, 1}, {0x43, 1}, {0x43, 2}};
    for (const auto &c : cards) {
        SCOPED_TRACE(testing::Message() << "device 0x" << std::hex << c.device << std::dec << " x" << c.controllers);
        fc_fixture *f = ready_card(c.device, c.controllers);
        ASSERT_NE(f, nullptr);
        struct nand_st *st = f->st;
        ASSERT_EQ(st->num_fc, (int)c.controllers);
        for (const auto &t : table) {
            SCOPED_TRACE(t.kelvin);
            knob(f, "temp", {std::to_string(t.kelvin)});
            for (unsigned i = 0; i < c.controllers; i++) {
                st->temp_readings = 0;
                EXPECT_EQ(fc_fpgatemperature_read_v2(&st->fc[i]), t.port) << "controller " << i;
                EXPECT_EQ(st->temp_readings, t.readings);
                /* The register itself, decoded the way the port does. */
                s32 v = (st->temp_last_raw[i] >> 3) & 0x1FFF;
                if (v & 0x1000)
                    v -= 0x2000;
                EXPECT_EQ((v + 8) / 16 + 273, (s32)t.kelvin) << "controller " << i;
            }
            EXPECT_EQ(gw_temperature_read(st), t.port);
        }
        if (c.controllers == 2) {
            // The second argument picks one controller; without it a value or a failure applies to
            // all of them.
            knob(f, "temp", {"300", "0"});
            knob(f, "temp", {"320", "1"});
            EXPECT_EQ(fc_fpgatemperature_read_v2(&st->fc[0]), 300);
            EXPECT_EQ(fc_fpgatemperature_read_v2(&st->fc[1]), 320);
            EXPECT_EQ(gw_temperature_read(st), 320);
            knob(f, "temp", {"fail", "1"});
            EXPECT_EQ(fc_fpgatemperature_read_v2(&st->fc[0]), 300) << "only controller 1's sensor fails";
            // Cleared so that the count of 1 below belongs to the card read alone and not to the
            // reads before it.
            st->temp_read_failures = 0;
            EXPECT_EQ(gw_temperature_read(st), -1);
            EXPECT_EQ(st->temp_read_failures, 1u);
            knob(f, "temp", {"310"});
            EXPECT_EQ(gw_temperature_read(st), 310) << "a value for every controller ends the failure";
        }
        knob(f, "temp", {"fail"});
        for (unsigned i = 0; i < c.controllers; i++)
            EXPECT_EQ(fc_fpgatemperature_read_v2(&st->fc[i]), -1) << "controller " << i;
        EXPECT_EQ(gw_temperature_read(st), -1);
        knob(f, "temp", {"off"});
        EXPECT_EQ(gw_temperature_read(st), 323) << "the power-on 50 C";

        std::string err;
        // The sensor holds a signed 13-bit number of sixteenths. 529 K is 256 C, or 4096 units,
        // one above the largest value 4095; 17 K is -256 C, which with the rounding above needs
        // -4104 or less, below the smallest value -4096. The others are missing, non-numeric or
        // surplus arguments and a controller that does not exist.
        std::vector<std::vector<std::string>> bad = {{}, {"17"}, {"529"}, {"x"}, {"300", "2"}, {"fail", "0", "1"}};
        if (c.controllers == 1)
            bad.push_back({"300", "1"});
        for (const auto &b : bad)
            EXPECT_EQ(hw_knob_set(f->pc.card, "temp", b, &err), -EINVAL) << b.size();
        // The refused settings must have left the sensors as they were.
        EXPECT_EQ(gw_temperature_read(st), 323);
        EXPECT_TRUE(port_hard_errors().empty());
        fc_fixture_teardown(f);
    }
}

TEST_F(SensorTest, PowerKnobAndLimitRegister)
{
    for (u16 device : {0x40, 0x43}) {
        SCOPED_TRACE(testing::Message() << "device 0x" << std::hex << device);
        fc_fixture *f = ready_card(device);
        ASSERT_NE(f, nullptr);
        struct nand_st *st = f->st;
        st->i2c_sampling_factor = 16;
        // The knob takes just those powers that a 16-bit raw value can give exactly. On a plain
        // board that means even numbers up to 65535 x 2 = 131070. On revision E the result is raw
        // x 2.6 cut to a whole number: 9231 gives 24000.6, so 24000, and 9232 gives 24003, so
        // 24002 cannot be reached. The top is 65535 x 2.6 = 170391.
        struct {
            u32 rev_e;
            const char *mw;
            s32 port;           /* 0: the knob refuses it */
        } cases[] = {
            {0, "24000", 24000}, {0, "36000", 36000}, {0, "0", 0}, {0, "131070", 131070},
            {0, "24001", 0}, {0, "131072", 0},
            {1, "24000", 24000}, {1, "36002", 36002}, {1, "170391", 170391}, {1, "36000", 0}, {1, "24002", 0},
            {1, "170394", 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.mw << " rev_e " << c.rev_e);
            st->rev_e = c.rev_e;
            std::vector<std::string> args{c.mw};
            // The extra word makes the knob use revision E's scale; it has to agree with
            // st->rev_e, by which the port converts the raw value back.
            if (c.rev_e)
                args.push_back("rev_e");
            std::string err;
            int rc = hw_knob_set(f->pc.card, "power", args, &err);
            // A port value of 0 marks a refusal, except in the row that asks for 0 mW, which is a
            // valid power.
            if (!c.port && strcmp(c.mw, "0")) {
                EXPECT_EQ(rc, -EINVAL);
                continue;
            }
            ASSERT_EQ(rc, 0) << err;
            EXPECT_EQ(gw_read_power_mW(st), c.port);
            EXPECT_EQ(nemi_nand_get_power(st), c.port);
        }
        knob(f, "power", {"fail"});
        EXPECT_EQ(gw_read_power_mW(st), -1);
        knob(f, "power", {"24000"});
        // The last table row left revision E set, while the knob above was given a plain-board
        // value.
        st->rev_e = 0;
        EXPECT_EQ(gw_read_power_mW(st), 24000) << "a value ends the failure";
        knob(f, "power", {"off"});
        EXPECT_EQ(gw_read_power_mW(st), 18000) << "the power-on raw 9000";

        /* The limit the driver writes stays as written, whatever the sensors do. */
        for (u32 rev_e : {0u, 1u}) {
            st->rev_e = rev_e;
            // The limit uses the same units as the power reading, with the division cut down:
            // 24000 / 2 = 12000 on a plain board and 240000 / 26 = 9230 on revision E.
            const u16 want = rev_e ? 24000 * 10 / 26 : 24000 / 2;
            ASSERT_EQ(nemi_nand_set_power_limit(st, 24000), 0);
            // Looks at the monitor's register directly; the read through nemi_i2c_reg_read below
            // must agree with it once the sensors have failed and recovered.
            EXPECT_EQ(hw_i2c_monitor_reg(f->pc.card, 0x10), want);
            knob(f, "power", {"fail"});
            knob(f, "temp", {"fail"});
            EXPECT_EQ(gw_read_power_mW(st), -1);
            knob(f, "power", {"off"});
            knob(f, "temp", {"off"});
            u16 got = 0;
            EXPECT_EQ(nemi_i2c_reg_read(&st->fc[0], 0x10, &got), 0);
            EXPECT_EQ(got, want);
            EXPECT_EQ(hw_i2c_monitor_reg(f->pc.card, 0x10), want);
        }
        EXPECT_TRUE(port_hard_errors().empty());
        fc_fixture_teardown(f);
    }
}

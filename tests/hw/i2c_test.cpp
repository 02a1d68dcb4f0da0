/* The board monitor through both I2C engines, the V1 temperature register,
 * reset detection and the secondary endpoint's configuration window. */
#include "hw_test.h"

#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "gen2/hw_gen2.h"
#include "gen2/hw_i2c.h"
#include "gen3/hw_gen3.h"
#include "kplat/host.h"

#include <cerrno>
#include <memory>

namespace {

// Drives a modelled card's board monitor, temperature register, reset detection and
// secondary-endpoint window through register accesses, and compares what comes back with fixed
// values, the model's inspection call and its knobs. The fixture's open() builds a card, and the
// helpers then act on that card: the v1_ ones send one byte at a time, the v2_ ones issue a single
// command and read one status. open() has to run before any helper, and a second call replaces the
// card. Hard errors gather in the log capture, and taking them empties the list, so a count covers
// what happened since the last take.
struct card_deleter {
    void operator()(hw_card *c) const { hw_card_destroy(c); }
};
using card_ptr = std::unique_ptr<hw_card, card_deleter>;

constexpr uint32_t temp_read = 0xE0000, reset_detect = 0xE0700, prescale_lo = 0xE0800, prescale_hi = 0xE0900;
constexpr uint32_t temp_ctr = 0xE0A00, txrx = 0xE0B00, cmd = 0xE0C00;
constexpr uint32_t indir_ctrl = 0xE2000, indir_stat = 0xE2100, poll_ctrl = 0xE2200;
constexpr uint32_t sec_ctrl = 0xD0200, sec_rdata = 0xD0220, latch = 0xD0280;

// These flags sit above a 16-bit data field in the status word, so the tests compare the whole
// value: a good read of 0x23FF is v2_done | 0x23FF, or 0x20023FF.
constexpr uint64_t v2_busy = 1u << 24, v2_done = 1u << 25, v2_err = 1u << 26;

class I2c : public ::testing::Test {
protected:
    // A failed ASSERT here returns from open() alone, so the calling test carries on with whatever
    // card it had. The new card is built before reset() destroys the old one, so two cards exist
    // for a moment.
    void open(uint16_t device, unsigned controllers = 1, hw_start start = HW_START_POWER_CYCLE)
    {
        hw_conf conf;
        std::string err;
        ASSERT_EQ(hw_conf_defaults(device, &conf, &err), 0) << err;
        conf.controllers = controllers;
        conf.serial = "T";
        ASSERT_EQ(hw_conf_validate(conf, &err), 0) << err;
        card.reset(device == 0x50 ? hw_gen3_card_create(conf, start, {}) : hw_gen2_card_create(conf, start, {}));
        // Attaches the I2C part only when creation has not already installed one under that name.
        if (!hw_part_find(card.get(), "i2c"))
            hw_i2c_attach(card.get(), hw_gen2_find_device(device), conf);
        // Offset 4 is the PCI command register. A function does not answer BAR accesses until
        // memory decoding is on, so rd and wr depend on this write.
        hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory);
    }

    uint64_t rd(uint32_t off) { return hw_mmio_read(card.get(), 0, off, 8); }
    void wr(uint32_t off, uint64_t v) { hw_mmio_write(card.get(), 0, off, 8, v); }
    // For settings that must be accepted. Tests of refused arguments call hw_knob_set themselves
    // to see the error code.
    void knob(const std::string &name, const std::vector<std::string> &args)
    {
        std::string err;
        ASSERT_EQ(hw_knob_set(card.get(), name, args, &err), 0) << err;
    }

    /* The v1 master as the driver sets it up: enabled, 400 kHz. */
    void v1_enable()
    {
        wr(temp_ctr, 0x80);
        // Works out to 125 - 1 = 124, which fits the low byte, so the high byte written next is 0.
        wr(prescale_lo, 250 * 1000000 / 2000000 - 1);
        wr(prescale_hi, 0);
    }
    /* One byte; false when the transfer stayed in progress through 101
     * status reads or, when `ack` is asked, the device did not acknowledge. */
    bool v1_byte(uint8_t command, uint8_t tx, bool ack = true)
    {
        // The data byte goes in first because writing the command starts the transfer.
        wr(txrx, tx);
        wr(cmd, command);
        uint64_t st = 0;
        // Bits 0 and 1 both set mean in progress. The loop leaves at the first status with either
        // one clear, and st keeps that status for the acknowledge check.
        for (int i = 0; i < 101; i++)
            if (((st = rd(cmd)) & 3) != 3)
                break;
        // Bit 7 set means no acknowledge. The receiving steps of v1_read pass ack = false, since
        // there the bit says nothing about the device accepting a byte.
        return (st & 3) != 3 && (!ack || !(st & 0x80));
    }
    bool v1_write(uint8_t reg, uint16_t v)
    {
        // Sends the address byte, the register number, then the value high byte first: 32000 is
        // 0x7D00 and goes out as 0x7D, 0x00. The && chain stops at the first byte that fails.
        return v1_byte(0x90, 0xB8) && v1_byte(0x10, reg) && v1_byte(0x10, v >> 8) && v1_byte(0x50, v & 0xFF);
    }
    bool v1_read(uint8_t reg, uint16_t *v)
    {
        // Writes the register number, then addresses the device again with 0xB9, the same address
        // with its lowest bit set for reading. *v is left untouched on failure.
        if (!v1_byte(0x90, 0xB8) || !v1_byte(0x10, reg) || !v1_byte(0x90, 0xB9) || !v1_byte(0x20, 0, false))
            return false;
        // The high byte must be taken out of txrx before the next command receives the low byte
        // into the same register. For example 0x23 and then 0xFF give 0x23FF.
        uint16_t hi = rd(txrx) & 0xFF;
        if (!v1_byte(0x68, 0, false))
            return false;
        *v = (uint16_t)(hi << 8 | (rd(txrx) & 0xFF));
        return true;
    }

    uint64_t v2_read(uint8_t reg)
    {
        // The register number goes in bits 16-23. A read sets bit 25 and leaves bit 24 clear,
        // while v2_write sets both. The status is read once, without polling, so a command that
        // has not finished shows up as such.
        wr(indir_ctrl, (uint64_t)reg << 16 | v2_done);
        return rd(indir_stat);
    }
    uint64_t v2_write(uint8_t reg, uint16_t v)
    {
        wr(indir_ctrl, (uint64_t)reg << 16 | 0x3000000 | v);
        return rd(indir_stat);
    }
    uint32_t sec_dword(uint32_t off)
    {
        // The offset moves up by 8 bits, so 0x50 is written as 0x500D. Bit 0 of latch has to read
        // 1 before sec_rdata is taken as the answer.
        wr(sec_ctrl, ((off << 8) & 0xFFF00) | 0xD);
        EXPECT_EQ(rd(latch) & 1, 1u);
        return (uint32_t)rd(sec_rdata);
    }

    // Declared before card so that it is destroyed after it: whatever the card logs while going
    // away still reaches a live capture.
    HwLogCapture log;
    card_ptr card;
};

TEST_F(I2c, V1ByteProtocolReadsAndWritesTheMonitor)
{
    open(0x40);
    v1_enable();
    uint16_t v = 0;
    ASSERT_TRUE(v1_read(0xFF, &v));
    EXPECT_EQ(v, 0x23FF);
    ASSERT_TRUE(v1_write(0x0C, 32000));
    // The inspection call looks at the register without the bus, so the write is confirmed
    // independently of the read path.
    EXPECT_EQ(hw_i2c_monitor_reg(card.get(), 0x0C), 32000);
    ASSERT_TRUE(v1_read(0x0C, &v));
    EXPECT_EQ(v, 32000);
    ASSERT_TRUE(v1_read(9, &v));
    EXPECT_EQ(v, 0x1900);
    /* The same register seen by the 32-bit halves of the 64-bit registers. */
    EXPECT_EQ(hw_mmio_read(card.get(), 0, prescale_lo, 4), 124u);
    EXPECT_EQ(hw_mmio_read(card.get(), 0, prescale_lo + 4, 4), 0u);
    EXPECT_TRUE(log.take_hard_errors().empty());
}

TEST_F(I2c, V1NacksAnotherAddressAndTheNackKnob)
{
    open(0x40);
    v1_enable();
    /* Address 0x5D: not acknowledged, nor is anything sent after it. */
    EXPECT_FALSE(v1_byte(0x90, 0xBA));
    EXPECT_EQ(rd(cmd), 0x80u);
    EXPECT_FALSE(v1_byte(0x10, 0x0C));
    EXPECT_TRUE(v1_byte(0x90, 0xB8));
    // Status 0 shows that the earlier missing acknowledge does not stick once the right address is
    // sent.
    EXPECT_EQ(rd(cmd), 0u);

    knob("i2c-nack", {"on"});
    EXPECT_FALSE(v1_byte(0x90, 0xB8));
    EXPECT_EQ(rd(cmd) & 3, 0u);             /* the transfer itself ended */
    uint16_t v = 0;
    EXPECT_FALSE(v1_read(0xFF, &v));
    knob("i2c-nack", {"off"});
    EXPECT_TRUE(v1_read(0xFF, &v));
    EXPECT_TRUE(log.take_hard_errors().empty());
}

class I2cClock : public I2c {
protected:
    // The clock is set through free functions and not per card, so TearDown has to put it back to
    // normal speed for the tests that follow.
    void SetUp() override { plat_clock_set_manual(); }
    void TearDown() override { plat_clock_set_speed(1); }
};

TEST_F(I2cClock, V1TransfersTakeBusTime)
{
    open(0x40);
    wr(temp_ctr, 0x80);

    /* Power-on prescale 0xFFFF: a start and its byte take about 13 ms, far
     * beyond a driver's 101 status reads. */
    EXPECT_FALSE(v1_byte(0x90, 0xB8));
    EXPECT_EQ(rd(cmd), 3u);
    // The two advances reach 11 ms and then 14 ms, on either side of the expected 13 ms.
    plat_clock_advance_ms(11);
    EXPECT_EQ(rd(cmd), 3u);
    plat_clock_advance_ms(3);
    EXPECT_EQ(rd(cmd), 0u);

    /* At 400 kHz a byte is 25 us: done after 25 status reads or 25 us. */
    v1_enable();
    wr(txrx, 0xB8);
    wr(cmd, 0x10);
    int polls = 0;
    // The limit of 1000 ends the loop if the transfer never does. The accepted range of 20 to 30
    // leaves slack around the expected 25 reads.
    while ((rd(cmd) & 3) == 3 && polls < 1000)
        polls++;
    EXPECT_GE(polls, 20);
    EXPECT_LE(polls, 30);
    wr(cmd, 0x10);
    plat_clock_advance_ns(30000);
    EXPECT_EQ(rd(cmd) & 3, 0u);

    /* A command on a busy bus is a driver fault. */
    wr(cmd, 0x10);
    wr(cmd, 0x10);
    EXPECT_EQ(log.take_hard_errors().size(), 1u);
}

TEST_F(I2c, V1StuckTransferAndDisabledMaster)
{
    open(0x40);
    /* Disabled: the command goes nowhere, so the reply bytes are stale. */
    EXPECT_TRUE(v1_byte(0x90, 0xB8));
    uint16_t v = 0;
    // The read succeeds with value 0: a disabled master reports neither a transfer in progress nor
    // a missing acknowledge, so a true result alone does not prove that data arrived.
    EXPECT_TRUE(v1_read(0xFF, &v));
    EXPECT_EQ(v, 0u);

    v1_enable();
    knob("i2c-stuck", {"on"});
    wr(txrx, 0xB8);
    wr(cmd, 0x90);
    // Far more reads than the 101 v1_byte allows, and the status must not change in any of them.
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(rd(cmd) & 3, 3u);
    wr(cmd, 0x10);                          /* swallowed by the hung engine */
    knob("i2c-stuck", {"off"});
    EXPECT_EQ(rd(cmd) & 3, 0u);
    EXPECT_TRUE(v1_read(0xFF, &v));
    EXPECT_EQ(v, 0x23FF);
    EXPECT_TRUE(log.take_hard_errors().empty());
}

TEST_F(I2c, V2CommandsAndTheirFaults)
{
    open(0x43, 2);
    EXPECT_EQ(v2_read(0xFF), v2_done | 0x23FF);
    EXPECT_EQ(v2_write(0x15, 0x6AAA), v2_done);
    EXPECT_EQ(v2_read(0x15), v2_done | 0x6AAA);
    // The control register reads back the last command: register 0x15 in bits 16-23 plus the flag
    // that v2_read set.
    EXPECT_EQ(rd(indir_ctrl), 0x150000u | v2_done);

    struct fault { const char *knob; std::vector<std::string> args; uint64_t first, second; };
    // first and second are the results of two reads in a row with the knob armed. A count of 1
    // spoils the first read and lets the second through, while "on" spoils both. An uncompleted
    // command reads 0, neither busy nor done.
    const fault faults[] = {
        {"i2c-v2-error", {"1"}, v2_done | v2_err, v2_done | 0x23FF},
        {"i2c-v2-error", {"on"}, v2_done | v2_err, v2_done | v2_err},
        {"i2c-v2-nocomplete", {"1"}, 0, v2_done | 0x23FF},
        {"i2c-nack", {"on"}, v2_done | v2_err, v2_done | v2_err},
        {"i2c-stuck", {"on"}, v2_busy, v2_busy},
    };
    for (const fault &f : faults) {
        SCOPED_TRACE(f.knob + std::string(" ") + f.args[0]);
        knob(f.knob, f.args);
        EXPECT_EQ(v2_read(0xFF), f.first);
        EXPECT_EQ(v2_read(0xFF), f.second);
        // Turning the knob off must bring the engine back, even from the stuck row, before the
        // next row begins.
        knob(f.knob, {"off"});
        EXPECT_EQ(v2_read(0xFF), v2_done | 0x23FF);
    }
    /* A failed write changes nothing. */
    knob("i2c-v2-error", {"1"});
    EXPECT_EQ(v2_write(0x15, 0x1234), v2_done | v2_err);
    EXPECT_EQ(v2_read(0x15), v2_done | 0x6AAA);

    knob("i2c-devid", {"0x2300"});
    EXPECT_EQ(v2_read(0xFF), v2_done | 0x2300);
    EXPECT_TRUE(log.take_hard_errors().empty());
}

TEST_F(I2c, MonitorDefaultsResetAndReadClear)
{
    open(0x41);
    const std::pair<uint8_t, uint16_t> defaults[] = {
        {5, 0x5DC0}, {6, 9000}, {7, 15000}, {8, 0x1400}, {9, 0x1900}, {10, 0x1900}, {11, 0x1400}, {0xFF, 0x23FF},
    };
    for (const auto &d : defaults)
        EXPECT_EQ(v2_read(d.first), v2_done | d.second) << (int)d.first;

    /* Configuration and limits take what is written; bit 15 of register 0
     * resets them, the measurements stay. */
    for (uint8_t r : {0, 1, 3, 0x0C, 0x15})
        EXPECT_EQ(v2_write(r, 0x0DEF), v2_done);
    EXPECT_EQ(v2_read(0x0C), v2_done | 0x0DEF);
    EXPECT_EQ(v2_read(3), v2_done | 0x0DEF);
    knob("i2c-sensor", {"9", "0x2A80"});
    EXPECT_EQ(v2_write(0, 0x8000), v2_done);
    // The limits fall back to 0 while register 9 keeps its knob value of 0x2A80, so the reset is
    // told apart from a power-on.
    for (uint8_t r : {1, 3, 0x0C, 0x15})
        EXPECT_EQ(v2_read(r), v2_done) << (int)r;
    // The reset bit does not stay set in the register that was written.
    EXPECT_NE(v2_read(0) & 0x8000, 0x8000u);
    EXPECT_EQ(v2_read(9), v2_done | 0x2A80);
    /* Measurements are read-only. */
    EXPECT_EQ(v2_write(5, 1), v2_done);
    EXPECT_EQ(v2_read(5), v2_done | 0x5DC0);

    knob("i2c-sensor", {"2", "0x0300"});
    EXPECT_EQ(hw_i2c_monitor_reg(card.get(), 2), 0x0300);     /* inspection does not clear */
    EXPECT_EQ(v2_read(2), v2_done | 0x0300);
    EXPECT_EQ(v2_read(2), v2_done);

    knob("i2c-sensor", {"off"});
    EXPECT_EQ(v2_read(9), v2_done | 0x1900);
}

TEST_F(I2c, FlagsOnTheNextReads)
{
    open(0x43, 2);
    knob("i2c-flags", {"9", "pvld", "2"});
    knob("i2c-flags", {"8", "do", "1"});
    // The flags are ORed into the low bits of the reading: pvld adds 2, do adds 1, both adds 3.
    // Counts belong to a register, so the read of 8 in between does not use up one of register 9's
    // two.
    EXPECT_EQ(v2_read(9), v2_done | 0x1902);
    EXPECT_EQ(v2_read(8), v2_done | 0x1401);
    EXPECT_EQ(v2_read(9), v2_done | 0x1902);
    EXPECT_EQ(v2_read(9), v2_done | 0x1900);
    EXPECT_EQ(v2_read(8), v2_done | 0x1400);

    /* The byte protocol counts a read per register read, not per byte. */
    open(0x40);
    v1_enable();
    knob("i2c-flags", {"10", "both", "1"});
    uint16_t v = 0;
    ASSERT_TRUE(v1_read(10, &v));
    EXPECT_EQ(v, 0x1903);
    ASSERT_TRUE(v1_read(10, &v));
    EXPECT_EQ(v, 0x1900);
}

TEST_F(I2c, ShadowsFollowThePollerUntilItStops)
{
    open(0x43, 2);
    // From 0xE3000 on, a shadow holds an even register in its low half and the next odd one in its
    // high half: 9 / 2 = 4, so register 9 is the upper half of 0xE3400. The id at 0xE3F00 stands
    // apart from that pattern.
    EXPECT_EQ(rd(0xE3F00), 0x23FFu);
    EXPECT_EQ(rd(0xE3200), 0x5DC0u << 16);
    EXPECT_EQ(rd(0xE3300), 9000u | 15000u << 16);
    EXPECT_EQ(rd(0xE3400), 0x1400u | 0x1900u << 16);
    EXPECT_EQ(rd(0xE3500), 0x1900u | 0x1400u << 16);
    knob("i2c-sensor", {"9", "0x1A00"});
    EXPECT_EQ(rd(0xE3400) >> 16, 0x1A00u);

    // Bit 24 stops the poller. The shadows then keep their last values while the registers behind
    // them change, and they catch up once poll_ctrl is 0 again.
    wr(poll_ctrl, 1u << 24);
    EXPECT_EQ(v2_write(0, 0x0DEF), v2_done);
    knob("i2c-sensor", {"9", "0x1B00"});
    EXPECT_EQ(rd(0xE3400) >> 16, 0x1A00u);
    EXPECT_EQ(rd(0xE3000) & 0xFFFF, 0x399Fu);
    wr(poll_ctrl, 0);
    EXPECT_EQ(rd(0xE3400) >> 16, 0x1B00u);
    EXPECT_EQ(rd(0xE3000) & 0xFFFF, 0x0DEFu);
    /* The shadow of the status register does not clear it. */
    knob("i2c-sensor", {"2", "4"});
    EXPECT_EQ(rd(0xE3100) & 0xFFFF, 4u);
    EXPECT_EQ(v2_read(2), v2_done | 4);
    EXPECT_TRUE(log.take_hard_errors().empty());
}

TEST_F(I2c, EachProfileHasItsOwnEngine)
{
    struct profile { uint16_t device; bool v1, v2; };
    const profile profiles[] = {
        {0x40, true, false}, {0x42, true, false}, {0x41, false, true}, {0x43, false, true}, {0x31, false, false},

    };
    for (const profile &p : profiles) {
        SCOPED_TRACE(p.device);
        open(p.device);
        /* An engine the profile lacks has no registers: touching one is refused. */
        uint16_t v = 0;
        if (p.v1) {
            v1_enable();
            EXPECT_TRUE(v1_read(0xFF, &v) && v == 0x23FF);
        } else {
            rd(cmd);
        }
        // Taking the errors here also clears them, so the check after the version 2 part counts
        // that part alone.
        EXPECT_EQ(log.take_hard_errors().size(), p.v1 ? 0u : 1u);
        if (p.v2)
            EXPECT_EQ(v2_read(0xFF), v2_done | 0x23FF);
        else
            rd(indir_stat);
        EXPECT_EQ(log.take_hard_errors().size(), p.v2 ? 0u : 1u);
        std::string err;
        // The knob exists when either engine does, so device 0x31 refuses it.
        EXPECT_EQ(hw_knob_set(card.get(), "i2c-nack", {"on"}, &err) == 0, p.v1 || p.v2);
    }
    EXPECT_TRUE(log.take_hard_errors().empty());

    /* The V3 board's window has no version-1 engine at all. */
    open(0x50);
    EXPECT_EQ(v2_read(0xFF), v2_done | 0x23FF);
    EXPECT_TRUE(log.take_hard_errors().empty());
    rd(temp_ctr);
    EXPECT_EQ(log.take_hard_errors().size(), 1u);
}

/* The V3 board's monitor: its id in the upper half of the id shadow, power
 * in 3 mW steps, and scripted readings through either path. */
TEST_F(I2c, V3BoardMonitor)
{
    open(0x50);
    EXPECT_EQ(rd(0xE3F00), 0x23FFull << 16);
    EXPECT_EQ(v2_read(0xFF), v2_done | 0x23FF);
    EXPECT_EQ(rd(0xE3300) & 0xFFFF, 9000u);
    // At 3 mW a step, 27003 becomes 9001. 27001 is not a multiple of 3 and is refused, and a
    // refused setting leaves the reading as it was.
    knob("power", {"27003"});
    EXPECT_EQ(rd(0xE3300) & 0xFFFF, 9001u);
    std::string err;
    EXPECT_EQ(hw_knob_set(card.get(), "power", {"27001"}, &err), -EINVAL);
    EXPECT_EQ(hw_knob_set(card.get(), "power", {"27000", "rev_e"}, &err), -EINVAL);
    EXPECT_EQ(rd(0xE3300) & 0xFFFF, 9001u);

    knob("i2c-sensor", {"9", "0x0190", "0x0200", "0x0300"});
    // A shadow read uses up one scripted reading, and the last one repeats. The command path
    // shares the script, so the v2_read that follows also sees 0x0300.
    for (uint64_t want : {0x0190u, 0x0200u, 0x0300u, 0x0300u})
        EXPECT_EQ(rd(0xE3400) >> 16, want);
    EXPECT_EQ(v2_read(9), v2_done | 0x0300);
    knob("i2c-sensor", {"6", "1", "2"});
    EXPECT_EQ(v2_read(6), v2_done | 1);
    EXPECT_EQ(v2_read(6), v2_done | 2);
    EXPECT_EQ(v2_read(6), v2_done | 2);
    /* A stopped poller reads no script away. */
    knob("i2c-sensor", {"10", "7", "8"});
    wr(poll_ctrl, 1u << 24);
    rd(0xE3400);
    rd(0xE3500);
    wr(poll_ctrl, 0);
    EXPECT_EQ(rd(0xE3500) & 0xFFFF, 7u);
    knob("i2c-sensor", {"off"});
    EXPECT_EQ(rd(0xE3500) & 0xFFFF, 0x1900u);
    EXPECT_TRUE(log.take_hard_errors().empty());
}

TEST_F(I2c, V1TemperatureRead)
{
    open(0x31);
    EXPECT_EQ(hw_i2c_monitor_reg(card.get(), 0xFF), -1);
    /* The driver's decode (raw × 504) >> 16 gives back the Kelvin value. */
    EXPECT_EQ(rd(temp_read), (313u * 65536 + 503) / 504);
    // The raw value must be rounded up. For 313 K, rounding gives 40700, which decodes to 313,
    // while truncating would give 40699 and decode to 312.
    for (unsigned k : {250u, 300u, 323u, 358u, 400u}) {
        knob("temp-read", {std::to_string(k)});
        EXPECT_EQ((rd(temp_read) & 0xFFFF) * 504 >> 16, k);
    }
    knob("temp-read", {"raw=0xFFFF"});
    EXPECT_EQ(rd(temp_read), 0xFFFFu);
    hw_mmio_write(card.get(), 0, temp_read, 8, 0);
    EXPECT_EQ(log.take_hard_errors().size(), 1u);   /* read-only */
}

TEST_F(I2c, ResetDetectionTellsTheLastStart)
{
    const std::pair<hw_start, uint64_t> starts[] = {
        {HW_START_POWER_CYCLE, 0}, {HW_START_REBOOT, 1}, {HW_START_RELOAD, 3},
    };
    for (const auto &s : starts) {
        SCOPED_TRACE(s.second);
        open(0x40, 1, s.first);
        EXPECT_EQ(rd(reset_detect) & 3, s.second);
        // The first read reports how the card started and leaves both bits set, so a second read
        // gives 3 whatever the start was.
        EXPECT_EQ(rd(reset_detect) & 3, 3u);
    }
    hw_card_set_power(card.get(), false);
    hw_card_set_power(card.get(), true);
    // The power cycle clears the command register, so memory decoding has to be enabled again
    // before the next register read.
    hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory);
    EXPECT_EQ(rd(reset_detect) & 3, 0u);
    EXPECT_EQ(rd(prescale_lo) | rd(prescale_hi) << 8, 0xFFFFu);
}

TEST_F(I2c, SecondaryEndpointConfigWindow)
{
    open(0x43, 2);
    EXPECT_EQ(sec_dword(0x00), (uint32_t)0x43 << 16 | hw_cfg_read(card.get(), 0, 2));
    // Bit 4 of the PCI status register announces a capability list. The pointer at 0x34 leads to
    // 0x40, where id 0x10 marks the PCI Express capability.
    EXPECT_EQ(sec_dword(0x04) >> 16 & 0x10, 0x10u);
    EXPECT_EQ(sec_dword(0x34) & 0xFF, 0x40u);
    EXPECT_EQ(sec_dword(0x40) & 0xFF, 0x10u);
    // The link status is in the upper half of this dword, with the width from bit 4 up: 0x0042 is
    // four lanes, and the knob's 8 turns it into 0x0082.
    EXPECT_EQ(sec_dword(0x50) >> 16, 0x0042u);
    EXPECT_EQ(sec_dword(0x52), sec_dword(0x50));    /* the aligned dword */

    knob("secondary-width", {"8"});
    EXPECT_EQ(sec_dword(0x50) >> 16, 0x0082u);
    knob("secondary-nocap", {"pcie"});
    EXPECT_NE(sec_dword(0x40) & 0xFF, 0x10u);
    EXPECT_EQ(sec_dword(0x41) >> 8 & 0xFF, 0u);     /* the list ends */
    knob("secondary-nocap", {"list"});
    EXPECT_EQ(sec_dword(0x04) >> 16 & 0x10, 0u);

    knob("secondary-nolatch", {"on"});
    uint64_t before = rd(sec_rdata);
    wr(sec_ctrl, (0x50 << 8) | 0xD);
    for (int i = 0; i < 101; i++)
        ASSERT_EQ(rd(latch) & 1, 0u);
    // Without the latch the data register still holds the previous answer, which is why sec_dword
    // checks latch first.
    EXPECT_EQ(rd(sec_rdata), before);

    EXPECT_TRUE(log.take_hard_errors().empty());

    /* One controller: no secondary endpoint behind controller 0, so its
     * registers are not there. */
    open(0x43, 1);
    wr(sec_ctrl, (0x50 << 8) | 0xD);
    rd(latch);
    // Two errors, one for the write of sec_ctrl and one for the read of latch.
    EXPECT_EQ(log.take_hard_errors().size(), 2u);
    std::string err;
    EXPECT_EQ(hw_knob_set(card.get(), "secondary-width", {"8"}, &err), -ENOENT);
}

TEST_F(I2c, KnobsRefuseBadArguments)
{
    open(0x43, 2);
    const std::pair<const char *, std::vector<std::string>> bad[] = {
        {"i2c-nack", {"yes"}},
        {"i2c-v2-error", {"0"}},
        {"i2c-devid", {"0x10000"}},
        {"i2c-sensor", {"4", "1"}},
        {"i2c-sensor", {"9"}},
        {"i2c-flags", {"9", "dx", "1"}},
        {"temp-read", {"raw=0x10000"}},
        {"secondary-nocap", {"all"}},
        {"secondary-width", {"0"}},
    };
    // A refusal must return -EINVAL and also leave a message in err.
    for (const auto &b : bad) {
        std::string err;
        EXPECT_EQ(hw_knob_set(card.get(), b.first, b.second, &err), -EINVAL) << b.first;
        EXPECT_FALSE(err.empty()) << b.first;
    }
}

} // namespace

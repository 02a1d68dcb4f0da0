/* The board around the controllers as bring-up meets it: board id, start
 * detection and what outlives it, the flash loader's handshakes, the
 * secondary endpoint's start, the gateway timers and the plain registers. */
#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_gen2.h"
#include "hw_test.h"

#include "kplat/host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The tests build a simulated card from a device id, reach its registers through BAR0 and move a
// manual clock to make time-dependent bits change. Controller c's registers start at c times the
// window size, and controller 1 answers only after controller 0 has started it. A restart collects
// the old card's retained registers and hands them to a new card, which keeps or drops them by the
// kind of start. Teardown expects an empty list of hard errors, so a test that provokes one must
// take it from the log itself.
struct card_deleter {
    void operator()(hw_card *c) const { hw_card_destroy(c); }
};
using card_ptr = std::unique_ptr<hw_card, card_deleter>;
using saved_regs = std::vector<std::pair<std::string, uint64_t>>;

constexpr uint32_t window = hw_gen2_window_bytes;
constexpr uint32_t boardid = 0x900, reset_detect = 0xE0700, dimmreset = 0x40200, direct_write0 = 0x30800;
constexpr uint32_t loader_addr = 0xF0000, loader_cmd = 0xF0200, loader_status = 0xF0300;
constexpr uint32_t ep_bar0 = 0xD0140, sec_ctrl = 0xD0200, latch = 0xD0280;
constexpr uint32_t timer_val = 0x50000, timer_status = 0x50040, timer_mask = 0x50050;
constexpr uint64_t pg = 1ULL << 63, cc = 1ULL << 56, two = 1ULL << 16;

class Board : public ::testing::Test {
protected:
    // Time stands still unless a test advances it, which lets the tests check the last tick before
    // a change and the change itself.
    void SetUp() override { plat_clock_set_manual(); }
    void TearDown() override
    {
        // The card goes before the log is checked, so that errors logged during its destruction
        // count as well. The clock runs at normal speed again for tests that follow in the same
        // process.
        card.reset();
        plat_clock_set_speed(1);
        EXPECT_TRUE(log.take_hard_errors().empty());
    }

    // Builds a card and leaves it ready for register access. The configuration stays in conf,
    // where restart finds the device and the number of controllers.
    void make(uint16_t device, unsigned controllers = 1, hw_start start = HW_START_POWER_CYCLE,
              const saved_regs &saved = {})
    {
        std::string err;
        ASSERT_EQ(hw_conf_defaults(device, &conf, &err), 0) << err;
        conf.controllers = controllers;
        conf.serial = "BOARD01";
        // Emptying the pointer first ends the old card before the new one is created. The reset
        // below evaluates its argument first, so on its own it would have both alive for a while.
        card.reset();
        card.reset(hw_gen2_card_create(conf, start, saved));
        // A new card starts with memory decoding off, and register reads would then return all
        // ones.
        hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory | hw_cmd_master);
    }
    /* The next start of the same card: its retained registers carried over. */
    void restart(hw_start start)
    {
        // These must be read before make is called, because make destroys the card and fills conf
        // anew.
        saved_regs saved = hw_retained_values(card.get());
        uint16_t device = conf.device;
        unsigned controllers = conf.controllers;
        make(device, controllers, start, saved);
    }
    void knob(const std::string &name, const std::vector<std::string> &args)
    {
        std::string err;
        ASSERT_EQ(hw_knob_set(card.get(), name, args, &err), 0) << err;
    }
    // The order matters: the start bit is checked against the BAR0 value written just before it,
    // and a value that is not the card's own is refused.
    void start_secondary() { wr(0, ep_bar0, hw_cfg_read(card.get(), 0x10, 4)), wr(0, sec_ctrl, 1); }

    uint64_t rd(unsigned c, uint32_t off, unsigned width = 8)
    {
        return hw_mmio_read(card.get(), 0, (uint64_t)c * window + off, width);
    }
    void wr(unsigned c, uint32_t off, uint64_t v, unsigned width = 8)
    {
        hw_mmio_write(card.get(), 0, (uint64_t)c * window + off, width, v);
    }

    HwLogCapture log;
    hw_conf conf;
    card_ptr card;
};

TEST_F(Board, BoardIdShowsPowerBitsAndControllers)
{
    struct id_case { const char *what; uint16_t device; unsigned ctrls; std::vector<std::string> pg_knob; uint64_t want; };
    const id_case cases[] = {
        {"one controller", 0x40, 1, {}, pg | cc},
        {"two controllers", 0x43, 2, {}, pg | cc | two},
        {"PG clear", 0x41, 1, {"0"}, cc},
    };
    // Bits 63 and 56 are the two power bits and bit 16 marks a second controller, so a full
    // two-controller board reads all three.
    for (const id_case &c : cases) {
        SCOPED_TRACE(c.what);
        make(c.device, c.ctrls);
        if (!c.pg_knob.empty())
            knob("board-pg", c.pg_knob);
        EXPECT_EQ(rd(0, boardid), c.want);
        EXPECT_EQ(rd(0, boardid) & 3, 0u) << "board variant 0";
    }

    make(0x40);
    knob("board-cc", {"never"});
    plat_clock_advance_ms(120000);
    EXPECT_EQ(rd(0, boardid) & cc, 0u);
    // The four seconds count from the setting of the knob, not from power-on: 120 seconds have
    // already passed on this card and the bit is still clear 3999 ms later.
    knob("board-cc", {"4"});
    plat_clock_advance_ms(3999);
    EXPECT_EQ(rd(0, boardid) & cc, 0u) << "clear until S seconds of host clock";
    plat_clock_advance_ms(1);
    EXPECT_EQ(rd(0, boardid) & cc, cc);
}

TEST_F(Board, ResetDetectionTellsTheStartOnce)
{
    const struct { hw_start start; uint64_t first; } cases[] = {
        {HW_START_POWER_CYCLE, 0}, {HW_START_REBOOT, 1}, {HW_START_RELOAD, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        make(0x40, 1, c.start);
        // The read itself changes the register: the first one tells the kind of start, and later
        // ones give 3. An extra read before this line would use up the answer.
        EXPECT_EQ(rd(0, reset_detect) & 3, c.first);
        EXPECT_EQ(rd(0, reset_detect) & 3, 3u);
        EXPECT_EQ(rd(0, reset_detect) & 3, 3u);
    }
    make(0x40);
    // Only the value after the first read is replaced; the first read still shows a power cycle as
    // 0.
    knob("reset-detect", {"2"});
    EXPECT_EQ(rd(0, reset_detect) & 3, 0u);
    EXPECT_EQ(rd(0, reset_detect) & 3, 2u) << "the knob's second-read value";
}

TEST_F(Board, MiscMarkInDirectWriteLastsUntilPowerCycle)
{
    const uint64_t mark = 0xBEEF000400008100ULL;
    make(0x43, 2);
    wr(0, dimmreset, 0xFFFF);
    wr(0, direct_write0, mark);
    // The low half of mark is 0x8100, the same offset that is looked up here, and the register
    // there keeps its value.
    EXPECT_EQ(hw_ctrl_reg(card.get(), 0, 0, 0x8100), 0x67445u) << "the RTL register ignores the write";
    const struct { const char *what; hw_start start; uint64_t want; } rounds[] = {
        {"reload", HW_START_RELOAD, mark},
        {"reboot", HW_START_REBOOT, mark},
        {"power cycle", HW_START_POWER_CYCLE, 0},
    };
    // The rounds build on each other, since each restart begins with what the one before left. The
    // power cycle comes last because it wipes the mark the other two have to find.
    for (const auto &r : rounds) {
        SCOPED_TRACE(r.what);
        restart(r.start);
        EXPECT_EQ(rd(0, direct_write0), r.want);
    }
    // The power cycle above left the register at 0, so the value read next can only come from the
    // knob.
    knob("misc-mark", {"0"});
    EXPECT_EQ(rd(0, direct_write0), mark) << "preset";
    EXPECT_EQ(rd(0, direct_write0 + 4, 4), mark >> 32);
    hw_card_set_power(card.get(), false);
    hw_card_set_power(card.get(), true);
    // Power returns with memory decoding off, so it has to be enabled again or the read below
    // would give all ones.
    hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory);
    EXPECT_EQ(rd(0, direct_write0), 0u) << "power off";
}

TEST_F(Board, DaughterBoardHandshake)
{
    // One handshake: bits 29 and 30 clear, then bit 30 set, then both set. The result is the top
    // four status bits, where bit 28 means success and bit 30 failure.
    auto attempt = [&](uint32_t v) {
        wr(0, loader_cmd, v & 0x9FFFFFFF);
        wr(0, loader_cmd, v | 0x40000000);
        wr(0, loader_cmd, v | 0x60000000);
        return (uint32_t)rd(0, loader_status) & 0xF0000000;
    };
    make(0x43, 2);
    EXPECT_EQ((rd(0, loader_status) >> 24) & 0xF, 4u) << "the 0x43 profile's CPLD";
    EXPECT_EQ(attempt(0x8000), 1u << 28);
    /* The bit 23 pulse leaves the result alone; clearing bits 29-30 clears it. */
    wr(0, loader_cmd, 0x60808000);
    // Bit 23 falls again while bits 29 and 30 stay set, so the success bit must survive the whole
    // pulse.
    wr(0, loader_cmd, 0x60008000);
    EXPECT_EQ(rd(0, loader_status) & (1u << 28), 1u << 28);
    wr(0, loader_cmd, 0x8000);
    EXPECT_EQ(rd(0, loader_status) & 0x50000000, 0u);

    knob("cpld-version", {"3"});
    knob("board-flag", {"1"});
    // The first two attempts fail and the third succeeds. Bit 29 shows in all of them because the
    // board flag is now set, whatever the outcome.
    knob("db-fault", {"2"});
    EXPECT_EQ(attempt(0), 1u << 30 | 1u << 29);
    EXPECT_EQ(attempt(0), 1u << 30 | 1u << 29);
    EXPECT_EQ(attempt(0), 1u << 28 | 1u << 29);
    EXPECT_EQ((rd(0, loader_status) >> 24) & 0xF, 3u);
    // Neither success nor failure is reported, which leaves only the board flag in bit 29.
    knob("db-fault", {"nosuccess"});
    EXPECT_EQ(attempt(0), 1u << 29);
    /* The NOR chip's own bits are still its own. */
    EXPECT_EQ((rd(0, loader_status) >> 16) & 0xFF, 0x80u);

    make(0x40);
    EXPECT_EQ((rd(0, loader_status) >> 24) & 0xF, 0u);
}

TEST_F(Board, V1LoaderShowsTheFirstLoadAfterPowerOn)
{
    make(0x31);
    // The steps depend on their order. Bit 30 reads as set from power-on until the write with bit
    // 23 clears it, and the plain 0 that follows does not bring it back. In the last step it shows
    // because the write itself contains it.
    const struct { uint32_t write; uint32_t want; } steps[] = {
        {0, 0xC0000000}, {0x10000000, 0xD0000000}, {0x10800000, 0x90C00000}, {0, 0x80000000},
        {0x50000000, 0xD0000000},
    };
    EXPECT_EQ(rd(0, loader_addr, 4), 0xC0000000u) << "first discovery after power on";
    for (const auto &s : steps) {
        wr(0, loader_addr, s.write, 4);
        EXPECT_EQ(rd(0, loader_addr, 4), s.want) << std::hex << s.write;
    }
    // Takes away the bits of the last step, so that what the restarts show is not left over from
    // it.
    wr(0, loader_addr, 0, 4);
    restart(HW_START_RELOAD);
    EXPECT_EQ(rd(0, loader_addr, 4), 0x80000000u) << "reload";
    restart(HW_START_REBOOT);
    EXPECT_EQ(rd(0, loader_addr, 4), 0x80000000u) << "reboot";
    restart(HW_START_POWER_CYCLE);
    EXPECT_EQ(rd(0, loader_addr, 4), 0xC0000000u) << "power cycle";
}

TEST_F(Board, SecondControllerWaitsForItsStart)
{
    make(0x43, 2);
    // Controller 1 has not been started. The write must vanish, which the next lines check both
    // through the window and by looking at the register directly.
    wr(1, 0x70000, 0x1234);
    EXPECT_EQ(rd(1, 0x70900), 0u) << "dead window reads 0";
    EXPECT_EQ(hw_ctrl_gw_reg(card.get(), 1, 0x70000), 0u) << "writes dropped";

    // Flipping bit 20 gives a well-formed address that is not the card's.
    wr(0, ep_bar0, hw_cfg_read(card.get(), 0x10, 4) ^ 0x100000);
    wr(0, sec_ctrl, 1);
    EXPECT_EQ(rd(0, latch) & 1, 0u) << "a BAR0 not the card's";
    EXPECT_EQ(rd(1, 0x70900), 0u);

    // The same card is started again with the right address, so a refused start does not block a
    // later one.
    start_secondary();
    EXPECT_EQ(rd(0, latch) & 1, 1u);
    EXPECT_EQ(rd(1, 0x70900), 67445u);
    wr(1, 0x70000, 0x1234);
    EXPECT_EQ(rd(1, 0x70000), 0x1234u);

    make(0x43, 2);
    // With this knob even a correct start does not latch, and controller 1 stays dead.
    knob("secondary-nolatch", {"on"});
    start_secondary();
    EXPECT_EQ(rd(0, latch) & 1, 0u);
    EXPECT_EQ(rd(1, 0x70900), 0u);
}

TEST_F(Board, PlainAndComputedGatewayRegisters)
{
    make(0x43, 2);
    // The registers are tried on controller 1, which has to be running before it keeps anything.
    start_secondary();
    /* Storage that bring-up writes and tests read back. */
    const struct { const char *what; uint32_t off; } plain[] = {
        {"gatewaycmd", 0x70000}, {"pciepktsize", 0x200}, {"gatewayhtdmawrite", 0x70700},
        {"SrcTagAlloc", 0xC00}, {"bar1inbar0", 0x0}, {"PerfReg", 0x400},
    };
    for (const auto &p : plain) {
        SCOPED_TRACE(p.what);
        EXPECT_EQ(rd(1, p.off), 0u) << "stepping bits and power-on value 0";
        wr(1, p.off, 0x2020);
        EXPECT_EQ(rd(1, p.off), 0x2020u);
    }

    constexpr uint32_t dpp = 0xB00, misc = 0xF00;
    wr(0, dpp, 0x10);
    EXPECT_EQ(rd(0, dpp), 0x10u);
    // Sets bits 0 and 8 together. Writing 0 then clears only bit 0, which leaves 0x100.
    wr(0, dpp, 0x101);
    wr(0, dpp, 0);
    EXPECT_EQ(rd(0, dpp), 0x100u) << "bit 8 stays once written";
    restart(HW_START_RELOAD);
    EXPECT_EQ(rd(0, dpp), 0x100u) << "until power-on";
    restart(HW_START_POWER_CYCLE);
    EXPECT_EQ(rd(0, dpp), 0u);

    EXPECT_EQ(rd(0, misc), 0u);
    knob("cram", {"on"});
    EXPECT_EQ(rd(0, misc), 1u);
    wr(0, misc, 0);
    EXPECT_EQ(rd(0, misc), 1u) << "read-only";

    // Knob values may be decimal or hexadecimal; both forms are used here.
    knob("gw-rtlrev", {"37642"});
    knob("gw-frequency", {"0x1FA"});
    EXPECT_EQ(rd(0, 0x70900), 37642u);
    EXPECT_EQ(rd(0, 0x300), 0x1FAu);
}

TEST_F(Board, GatewayTimersCountControllerClocks)
{
    make(0x43, 2);
    start_secondary();
    hw_cfg_write(card.get(), hw_cap_msi + 2, 2, 1);
    /* 250 MHz on controller 0, half on controller 1: 25000 cycles are 100 us there, 200 us here. */
    struct timer_case { unsigned ctrl; unsigned t; uint64_t us; };
    const timer_case cases[] = {{0, 0, 100}, {0, 3, 100}, {1, 1, 200}};
    for (const timer_case &c : cases) {
        SCOPED_TRACE(c.ctrl * 10 + c.t);
        // A set bit lets the timer raise an interrupt; with a mask of 0, as further down, it runs
        // out silently.
        wr(c.ctrl, timer_mask, 1u << c.t);
        // Each timer has its own value register 0x10 further on, and writing a count starts it.
        wr(c.ctrl, timer_val + 0x10 * c.t, 25000);
        // One nanosecond short of the end, the status bit must still be clear.
        plat_clock_advance_ns(c.us * 1000 - 1);
        EXPECT_EQ(rd(c.ctrl, timer_status), 0u);
        plat_clock_advance_ns(1);
        EXPECT_EQ(rd(c.ctrl, timer_status), 1u << c.t);
        wr(c.ctrl, timer_status, 1u << c.t);
        EXPECT_EQ(rd(c.ctrl, timer_status), 0u) << "write 1 clears";
    }

    /* Stopped, unmasked and clockless timers. */
    uint64_t before = hw_msi_get_stats(card.get()).sent + hw_msi_get_stats(card.get()).suppressed;
    // At 250 MHz, 250 cycles take 1 us, so the 1 ms below is ample for both timers. Timer 1 is
    // stopped by the 0 before any time passes, which leaves only bit 0 in the status.
    wr(0, timer_mask, 0);
    wr(0, timer_val, 250);
    wr(0, timer_val + 0x10, 250);
    wr(0, timer_val + 0x10, 0);
    plat_clock_advance_ms(1);
    EXPECT_EQ(rd(0, timer_status), 1u) << "timer 1 stopped by 0";
    wr(0, timer_status + 4, 1, 4);
    EXPECT_EQ(rd(0, timer_status), 1u) << "the upper half clears nothing";
    hw_msi_stats st = hw_msi_get_stats(card.get());
    // Sent and suppressed are added up, so an attempt to interrupt would show whether or not the
    // message could leave the card.
    EXPECT_EQ(st.sent + st.suppressed, before) << "masked: no interrupt";
    knob("gw-frequency", {"0"});
    wr(0, timer_val + 0x20, 100);
    plat_clock_advance_ms(1000);
    EXPECT_EQ(rd(0, timer_status) & 4, 0u) << "no clock: never runs out";
}

TEST_F(Board, FrameKnobKeepsMemoryDecodingOff)
{
    make(0x40);
    knob("pci-memory-off", {"on"});
    EXPECT_EQ(hw_cfg_read(card.get(), 0x04, 2) & hw_cmd_memory, 0u);
    // Both bits are asked for and only bus mastering sticks, since the knob holds the memory bit
    // down against later writes too.
    hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory | hw_cmd_master);
    EXPECT_EQ(hw_cfg_read(card.get(), 0x04, 2), (uint32_t)hw_cmd_master);
    EXPECT_EQ(rd(0, 0x70900), ~0ULL) << "no memory decoding";
    std::string err;
    ASSERT_EQ(hw_knob_set(card.get(), "pci-memory-off", {"off"}, &err), 0) << err;
    hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory);
    EXPECT_EQ(rd(0, 0x70900), 67445u);
}

/* 0x50 is a third-generation card now: the second-generation builder refuses it. */
TEST_F(Board, ThirdGenerationDeviceIsNotASecondGenerationCard)
{
    std::string err;
    hw_conf c;
    // The configuration is valid in itself, so the refusal has to come from the second-generation
    // builder.
    ASSERT_EQ(hw_conf_defaults(0x50, &c, &err), 0) << err;
    c.serial = "BOARD50";
    EXPECT_EQ(hw_conf_validate(c, &err), 0) << err;
    card.reset(hw_gen2_card_create(c, HW_START_POWER_CYCLE, {}));
    // Taking the error out of the log also keeps teardown from failing on it.
    std::vector<std::string> h = log.take_hard_errors();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_NE(h[0].find("device 0x50 is no V1 or V2 card"), std::string::npos) << h[0];
    EXPECT_EQ(hw_ctrl_controllers(card.get()), 0u);
}

TEST_F(Board, SecondGenerationLinksAreX8Gen2)
{
    for (uint16_t device : {0x40, 0x41, 0x42, 0x43}) {
        SCOPED_TRACE(device);
        make(device);
        // The mask keeps the speed in bits 0 to 3 and the width in bits 4 to 9: speed 2 with eight
        // lanes is 0x82.
        EXPECT_EQ(hw_cfg_read(card.get(), hw_cap_pcie + 0x12, 2) & 0x3FF, 8u << 4 | 2);
    }
}

} // namespace

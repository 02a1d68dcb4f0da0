/* Flash controllers as the port meets them: gateway registers, direct access
 * to the module controllers, reset, routines and knobs. */
#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_gen2.h"
#include "hw_test.h"
#include "nand/hw_nand.h"

#include <ztc_gen2_hw.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Lets card_ptr release through hw_card_destroy, since a plain delete is not how these cards end.
// When make() runs again in one test, card.reset() gets the new card first and then destroys the
// old one, so the two overlap briefly.
struct card_deleter {
    void operator()(hw_card *c) const { hw_card_destroy(c); }
};
using card_ptr = std::unique_ptr<hw_card, card_deleter>;

constexpr uint32_t window = hw_gen2_window_bytes;
constexpr uint32_t dimmreset = 0x40200, rtlrev = 0x70900;

// Direct-access register sets are 0x1000 apart, one per meta slice: set 5 has its write word at
// 0x35800, its address latch at 0x35810 and its read data at 0x35820.
uint32_t dw(unsigned m) { return 0x30800 + m * 0x1000; }
uint32_t dra(unsigned m) { return 0x30810 + m * 0x1000; }
uint32_t drd(unsigned m) { return 0x30820 + m * 0x1000; }

// Fixture shared by the tests below. make() builds a card and brings it to the wanted reset state;
// rd() and wr() go through the BAR as a driver would, mc_read() and mc_write() reach the module
// controllers through those, and start() and put_header() run routines on top. The hw_ctrl_* calls
// in the tests look into the model beside this path, so a result can be checked from both sides.
class Ctrl : public ::testing::Test {
protected:
    // Must come first in a test, since the other helpers use card, conf and v2. It may be called
    // again to switch device. An ASSERT failing here returns from make() alone and the calling
    // test goes on. With release false the module controllers stay in reset.
    void make(uint16_t device, unsigned controllers = 1, bool release = true)
    {
        std::string err;
        ASSERT_EQ(hw_conf_defaults(device, &conf, &err), 0) << err;
        conf.controllers = controllers;
        conf.serial = "CTRL01";
        card.reset(hw_gen2_card_create(conf, HW_START_POWER_CYCLE, {}));
        // Offset 4 is the PCI command register; memory decoding has to be on before the first BAR
        // access below.
        hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory);
        v2 = device != 0x31;
        // Has to precede the release loop, which writes controller 1's reset register through that
        // very window. The first write passes on BAR 0's value, the second one starts the
        // endpoint.
        if (v2 && controllers == 2) {
            /* Controller 1's window answers only once its endpoint is started. */
            wr(0, 0xD0140, hw_cfg_read(card.get(), 0x10, 4));
            wr(0, 0xD0200, 1);
        }
        if (release)
            for (unsigned c = 0; c < controllers; c++)
                wr(c, dimmreset, 0xFFFF);
    }
    // A hard error left in the log fails the test. One that provokes an error on purpose must take
    // it from the log before it ends.
    void TearDown() override { EXPECT_TRUE(log.take_hard_errors().empty()); }

    // Controller windows lie one after the other in BAR 0, so offset 0x400 of controller 1 is
    // window + 0x400. The cast keeps the product in 64 bits.
    uint64_t rd(unsigned c, uint32_t off, unsigned width = 8)
    {
        return hw_mmio_read(card.get(), 0, (uint64_t)c * window + off, width);
    }
    void wr(unsigned c, uint32_t off, uint64_t v, unsigned width = 8)
    {
        hw_mmio_write(card.get(), 0, (uint64_t)c * window + off, width, v);
    }
    /* Writes a module-controller word through meta slice m. */
    void mc_write(unsigned c, unsigned m, uint32_t addr, uint32_t data)
    {
        // One 8-byte write carries both: data in the upper half, address in the lower. Address
        // 0x8000 with data 7 goes out as 0x0000000700008000, and both slices of the pair receive
        // the 7.
        wr(c, dw(m), (uint64_t)data << 32 | addr);
    }
    // Reads in two steps, address latch first, then data. The latch is shared by the sets, so no
    // other address may be latched in between. The result holds the pair's first slice in bits
    // 0-31 and its second in bits 32-63.
    uint64_t mc_read(unsigned c, unsigned m, uint32_t addr)
    {
        wr(c, dra(m), addr);
        return rd(c, drd(m));
    }
    // Returns the knob's own code, 0 or a negative errno; the error text is dropped.
    int knob(const std::string &name, const std::vector<std::string> &args)
    {
        std::string err;
        return hw_knob_set(card.get(), name, args, &err);
    }
    /* One routine run on channel ch of meta slice m: IMEM header at slot,
     * DMA control naming it, descriptor with the subchannel's block value;
     * then, unless told not to, the driver's status polls until it ends (or
     * plainly never does). */
    void start(unsigned c, unsigned m, unsigned ch, unsigned slot, uint32_t block, bool wait = true)
    {
        // The control word must name the slot before the descriptor is written, because bit 31 of
        // the descriptor starts the run. The generations differ in where the slot sits (bit 16 or
        // bit 24) and in the width of the block value, 30 or 25 bits.
        if (v2) {
            mc_write(c, m, ch * 0x2000, slot << 16);
            mc_write(c, m, ch * 0x2000 + 0x40, (block & 0x3FFFFFFF) | 0x80000000u);
        } else {
            mc_write(c, m, ch * 0x2000, slot << 24 | 0xFFFFF);
            mc_write(c, m, ch * 0x2000 + 0x40, (block & 0x1FFFFFF) | 0x80000000u);
        }
        // A zero in either half means that slice has no result yet. The loop leaves early only
        // when the four subchannels have one on both slices; the bound of 16 rounds ends it for
        // runs that cannot finish. These reads count as polls, so a test that counts them itself
        // passes wait = false.
        for (int poll = 0; wait && poll < 16; poll++) {
            bool busy = false;
            for (unsigned sc = 0; sc < 4; sc++) {
                uint64_t st = status(c, m, ch, sc);
                busy |= !(st & 0xFFFFFFFF) || !(st >> 32);
            }
            if (!busy)
                break;
        }
    }
    /* A driver's poll of the subchannel status, both slices of meta slice m. */
    uint64_t status(unsigned c, unsigned m, unsigned ch, unsigned sc)
    {
        // Channels are 0x2000 apart and subchannels 0x400: channel 0 subchannel 1 is at 0x1000,
        // channel 2 subchannel 3 at 0x5800.
        return mc_read(c, m, ch * 0x2000 + 0xC00 + sc * 0x400);
    }
    void put_header(unsigned c, unsigned m, unsigned ch, unsigned slot, unsigned kind, unsigned routine)
    {
        // A slot is 16 IMEM words and the word index starts at bit 6, the channel at bit 14. Slot
        // 3 of channel 1 is word 48, on V2 address 0x204C00. Slots must stay below 16, or the
        // index runs into the channel bits.
        uint32_t a = v2 ? 0x200000 | (16 * slot) << 6 | ch << 14 : 0xFF800000u | (16 * slot) << 6 | ch << 14;
        // Kind 1 with routine 9 gives 0xC0DE0109.
        mc_write(c, m, a, 0xC0DE0000u | kind << 8 | routine);
    }
    /* Block value of subchannel sc: bits w-2, w-1 with w from the part. */
    uint32_t block_of(unsigned sc)
    {
        // w is the number of bits that address the pages of four subchannels, rounded up when the
        // count is no power of two. With 2^20 pages w is 20, and subchannel 3 gives 3 << 18 | 5 =
        // 0xC0005. The 5 is just a nonzero position inside the subchannel.
        const hw_nand_part *p = hw_nand_find_part(conf.part.c_str());
        uint64_t pages = p->schan_bytes * 4 / (v2 ? 512 : 1024);
        unsigned w = 0;
        while ((1ull << w) < pages)
            w++;
        return sc << (w - 2) | 5;
    }

    // Declared ahead of card and therefore destroyed after it, so the capture is still in place
    // while the card goes away.
    HwLogCapture log;
    hw_conf conf;
    card_ptr card;
    // Set by make(): false for device 0x31, true for the others. It picks the address layout in
    // start() and put_header() and the page size in block_of().
    bool v2 = true;
};

TEST_F(Ctrl, GatewayRegistersOfEachWindow)
{
    make(0x43, 2);
    struct reg_case { const char *what; unsigned ctrl; uint32_t off; uint64_t want; };
    const reg_case cases[] = {
        {"FPGA version, upper half 0", 0, rtlrev, 67445},
        {"controller 1 too", 1, rtlrev, 67445},
        {"frequency", 0, 0x300, 250},
        {"board id: PG, CC, two controllers", 0, 0x900, 1ull << 63 | 1ull << 56 | 1ull << 16},
    };
    for (const reg_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rd(c.ctrl, c.off), c.want);
        // The write must be dropped quietly as well: a hard error from it would fail the test in
        // TearDown.
        wr(c.ctrl, c.off, ~0ull);
        EXPECT_EQ(rd(c.ctrl, c.off), c.want) << "writes ignored";
    }
    /* Storage: 8- and 4-byte halves, separate per window. */
    wr(1, 0x400, 0x1122334455667788ull);
    EXPECT_EQ(rd(1, 0x400), 0x1122334455667788ull);
    // Offset 4 is the upper half of the 8-byte register, so the 4-byte write that follows must
    // leave 0x55667788 below it alone.
    EXPECT_EQ(rd(1, 0x404, 4), 0x11223344u);
    wr(1, 0x404, 0xAABBCCDD, 4);
    EXPECT_EQ(rd(1, 0x400), 0xAABBCCDD55667788ull);
    EXPECT_EQ(rd(0, 0x400), 0u);
    wr(0, 0x60000 + 16 * 3, 0x5A);
    EXPECT_EQ(rd(0, 0x60000 + 16 * 3), 0x5Au) << "gateway microcode block";
    /* The NOR chip answers 8-byte accesses in controller 0's window. */
    wr(0, 0xF0200, 0x00808000);
    EXPECT_EQ(rd(0, 0xF0200), 0x00808000u);

    make(0x31);
    EXPECT_EQ(rd(0, rtlrev), 33248u);
    EXPECT_EQ(hw_ctrl_reg(card.get(), 0, 0, 0x8100), 0x33195u);
    // Compares the low byte alone; the bits above it are left open for this device.
    EXPECT_EQ(rd(0, 0x300) & 0xFF, 250u);
}

// Follows one controller from reset to release, back into reset and out again, with a register and
// an IMEM word as witnesses.
TEST_F(Ctrl, ModuleControllersAnswerOnlyOnceReleased)
{
    make(0x40, 1, false);
    EXPECT_TRUE(hw_ctrl_in_reset(card.get(), 0));
    mc_write(0, 0, 0x8000, 7);
    EXPECT_EQ(mc_read(0, 0, 0x8280), 0u) << "in reset: reads 0";
    wr(0, dimmreset, 0xFFFF);
    // Read after the release, because during reset a 0 would say nothing about whether the 7 had
    // been stored.
    EXPECT_EQ(mc_read(0, 0, 0x8000), 0u) << "the write in reset was dropped";
    EXPECT_EQ(mc_read(0, 0, 0x8280), (uint64_t)ZTC_WATERMARK_0 << 32 | ZTC_WATERMARK_0);
    mc_write(0, 0, 0x8000, 7);
    // Leaves a nonzero word in IMEM, channel 1 word 48 (slot 3 times 16), for the check after the
    // second reset that IMEM is cleared too.
    put_header(0, 0, 1, 3, 1, 9);
    EXPECT_EQ(mc_read(0, 0, 0x8000), 7ull << 32 | 7);
    /* Holding it again and releasing restores power-on values. */
    wr(0, dimmreset, 0);
    EXPECT_EQ(mc_read(0, 0, 0x8000), 0u);
    wr(0, dimmreset, 0xFFFF);
    EXPECT_EQ(mc_read(0, 0, 0x8000), 0u);
    EXPECT_EQ(hw_ctrl_imem(card.get(), 0, 1, 1, 48), 0u);
    // The reset register belongs to the gateway and keeps what was last written to it.
    EXPECT_EQ(rd(0, dimmreset), 0xFFFFu);
}

// For each space, writes one word by address and looks for it with the matching hw_ctrl_* call,
// which takes slice, channel and index apart. A wrong shift or base would put the word elsewhere.
TEST_F(Ctrl, AddressDecodeReachesEachSpace)
{
    // peek is a plain function pointer, which the lambdas convert to because they capture nothing.
    // They look at the second slice of the pair, so the write is also shown to reach beyond the
    // first.
    struct space_case { uint16_t device; const char *what; uint32_t addr; uint32_t (*peek)(hw_card *); };
    // Indices are chosen high to fill their fields. V2 SRAM channel 3 word 10000 is 0x400000 |
    // 0x300000 | 0x9C400 = 0x79C400; V1 starts its SRAM channel at bit 19 instead, and has a map
    // space of its own where V2 has SRAM.
    const space_case cases[] = {
        {0x40, "V2 register", 0x2000 + 0x700, [](hw_card *c) { return hw_ctrl_reg(c, 0, 1, 0x2700); }},
        {0x40, "V2 IMEM ch2 word 33", 0x200000 | 2 << 14 | 33 << 6,
         [](hw_card *c) { return hw_ctrl_imem(c, 0, 1, 2, 33); }},
        {0x40, "V2 SRAM ch3 word 10000", 0x400000 | 3 << 20 | 10000 << 6,
         [](hw_card *c) { return hw_ctrl_sram(c, 0, 1, 3, 10000); }},
        {0x40, "V2 map data is SRAM", 0x400000 | 1 << 20 | 2 << 6,
         [](hw_card *c) { return hw_ctrl_map(c, 0, 1, 1, 2); }},
        {0x31, "V1 register with a slice mask", 0xFF000000u | 0x8180,
         [](hw_card *c) { return hw_ctrl_reg(c, 0, 2, 0x8180); }},
        {0x31, "V1 map ch1 k 7", 0x400000 | 1 << 14 | 7 << 6, [](hw_card *c) { return hw_ctrl_map(c, 0, 2, 1, 7); }},
        {0x31, "V1 IMEM ch3 word 255", 0x800000 | 3 << 14 | 255 << 6,
         [](hw_card *c) { return hw_ctrl_imem(c, 0, 2, 3, 255); }},
        {0x31, "V1 SRAM ch2 word 6000", 0xC00000 | 2 << 19 | 6000 << 6,
         [](hw_card *c) { return hw_ctrl_sram(c, 0, 2, 2, 6000); }},
    };
    for (const space_case &c : cases) {
        SCOPED_TRACE(c.what);
        make(c.device);
        /* Meta slice 0 holds slice 1 on V2 and slice 2 on V1. */
        mc_write(0, 0, c.addr, 0xC0FFEE);
        EXPECT_EQ(c.peek(card.get()), 0xC0FFEEu);
        EXPECT_EQ(mc_read(0, 0, c.addr), 0xC0FFEEull << 32 | 0xC0FFEE);
    }
    make(0x40);
    mc_write(0, 0, 0xFFC0, 9);
    EXPECT_EQ(mc_read(0, 0, 0xFFC0), 0u) << "sink";
    // Identification registers: the RTL revision and the two watermarks must survive a write.
    for (uint32_t off : {0x8100u, 0x8280u, 0x82C0u}) {
        uint32_t before = hw_ctrl_reg(card.get(), 0, 0, off);
        mc_write(0, 0, off, 1);
        EXPECT_EQ(hw_ctrl_reg(card.get(), 0, 0, off), before) << std::hex << off;
    }
    // The top byte comes from the DBID (0xAB gives way to 0x01), while the 6 written below it is
    // kept.
    mc_write(0, 0, 0x81C0, 0xAB000006);
    EXPECT_EQ(hw_ctrl_reg(card.get(), 0, 0, 0x81C0), 0x01000006u) << "DBID over stored low bits";
    // Offset 0xB80 of a channel collects successive writes in a table 16 deep. After 20 writes the
    // values 0-3 have dropped out and 4-19 remain, oldest first.
    for (unsigned i = 0; i < 20; i++)
        mc_write(0, 0, 0x2000 + 0xB80, i);
    std::vector<uint32_t> want;
    for (unsigned i = 4; i < 20; i++)
        want.push_back(i);
    EXPECT_EQ(hw_ctrl_table(card.get(), 0, 0, 1, 0xB80), want) << "the last 16 words";
    EXPECT_EQ(mc_read(0, 0, 0x8900) >> 63, 1u) << "power good";
}

// V2 pairs neighbours, 2m and 2m + 1. V1 works in groups of four and pairs slices two apart: meta
// slice 7 is the odd pair of the group starting at 12, thus 13 and 15.
TEST_F(Ctrl, DirectAccessPairsTheMetaSliceSlices)
{
    struct pair_case { uint16_t device; unsigned m, first, second; };
    const pair_case cases[] = {{0x40, 0, 0, 1}, {0x40, 5, 10, 11}, {0x31, 1, 1, 3}, {0x31, 2, 4, 6}, {0x31, 7, 13, 15}};
    for (const pair_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.device) + " meta " + std::to_string(c.m));
        make(c.device);
        // On V1 the address carries a slice mask in its top byte, which the readback of the write
        // register below must still show.
        uint32_t addr = (c.device == 0x31 ? 0x05000000u : 0) | 0x8000;
        mc_write(0, c.m, addr, 0x1234);
        EXPECT_EQ(rd(0, dw(c.m)), 0x1234ull << 32 | addr) << "reads back the last write";
        // Walks the slices of the whole controller, so a write leaking outside the pair shows up
        // as well.
        for (unsigned s = 0; s < hw_ctrl_slices(card.get()); s++)
            EXPECT_EQ(hw_ctrl_reg(card.get(), 0, s, 0x8000), s == c.first || s == c.second ? 0x1234u : 0u) << s;
        /* Distinct values per slice: the first slice low, the second high. */
        ASSERT_EQ(knob("ctrl-rtl", {"0", std::to_string(c.second), "0x99"}), 0);
        wr(0, dra(0), 0x8100);     /* one latch, written through any set */
        uint64_t want_lo = c.device == 0x31 ? 0x33195 : 0x67445;
        // The address was latched through set 0 but the data is read through set c.m. With 0x99 on
        // the second slice alone, swapped halves could not pass.
        EXPECT_EQ(rd(0, drd(c.m)), 0x99ull << 32 | want_lo);
        EXPECT_EQ(rd(0, dra(0)), 0x8100u);
    }
    /* Sets beyond the controller's meta slices reach nothing. */
    make(0x43, 2);
    // Controller 1 has six slices here, hence meta slices 0-2. Set 3 must drop the write, and the
    // read of set 2 shows it was not folded onto the last valid one.
    mc_write(1, 3, 0x8000, 5);
    EXPECT_EQ(mc_read(1, 3, 0x8000), 0u);
    EXPECT_EQ(mc_read(1, 2, 0x8000), 0u);
    wr(0, drd(0), 1);
    // Taking the expected error also empties the log for TearDown.
    EXPECT_EQ(log.take_hard_errors().size(), 1u) << "readdata is read-only";
}

TEST_F(Ctrl, GroupsOfThreeShowDbidAndWatermarksOnTheirFirstSlice)
{
    make(0x43, 2);
    // Collects the slices that show both watermarks. The loop runs to 16, past the slices present,
    // so that a watermark on a missing slice would be caught.
    uint32_t wm_mask = 0;
    for (unsigned s = 0; s < 16; s++)
        if (hw_ctrl_reg(card.get(), 1, s, 0x8280) == ZTC_WATERMARK_0 &&
            hw_ctrl_reg(card.get(), 1, s, 0x82C0) == ZTC_WATERMARK_1)
            wm_mask |= 1u << s;
    EXPECT_EQ(wm_mask, 0x09u);
    // Groups start at slices 0 and 3, hence 0x09. Spreading each bit over the next two gives 0x09
    // | 0x12 | 0x24 = 0x3F, the six slices present.
    EXPECT_EQ((wm_mask | wm_mask << 1 | wm_mask << 2) & 0xFFFF, 0x3Fu) << "the driver's widening";
    EXPECT_EQ(hw_ctrl_reg(card.get(), 1, 3, 0x81C0), 0x04000000u);
    EXPECT_EQ(hw_ctrl_reg(card.get(), 1, 4, 0x81C0), 0u);
    EXPECT_EQ(hw_ctrl_reg(card.get(), 1, 4, 0x8100), 0x67445u) << "RTL on every slice";

    make(0x40);
    for (unsigned s = 0; s < 12; s++)
        EXPECT_EQ(hw_ctrl_reg(card.get(), 0, s, 0x81C0), 0x01000000u) << s;
}

TEST_F(Ctrl, IdentificationAndDieIdRoutines)
{
    struct id_case { uint16_t device; unsigned m, slice; std::vector<uint32_t> id_words; };
    /* Byte 4: page = base << bits 0-1, block = 2^(exponent + bits 4-5).
     * intel-mlc-v2: 89 88 14 03 44 00 (8 KB = 1 KB << 3, 2 MiB = 2^21);
     * intel-mlc-20nm: 89 A4 14 30 44 00 (16 KB << 0, 8 MiB = 2^(20+3));
     * intel-mlc-2tb (V1): 89 88 14 03 44. */
    const id_case cases[] = {
        {0x40, 1, 2, {0x00880089, 0x00030014, 0x00000044}},
        {0x41, 0, 0, {0x00A40089, 0x00300014, 0x00000044}},
        {0x31, 0, 0, {0x03148889, 0x00000044}},
    };
    for (const id_case &c : cases) {
        SCOPED_TRACE(c.device);
        make(c.device);
        const hw_nand_part *p = hw_nand_find_part(conf.part.c_str());
        for (unsigned sc = 0; sc < 4; sc++) {
            put_header(0, c.m, 2, 4, 1, 9);
            put_header(0, c.m, 2, 5, 1, 10);
            // Empties the record so that the two runs expected below, one per slice of the pair,
            // belong to this start.
            hw_ctrl_runs_clear(card.get());
            start(0, c.m, 2, 4, block_of(sc));
            std::vector<hw_ctrl_run> runs = hw_ctrl_runs(card.get());
            ASSERT_EQ(runs.size(), 2u);
            EXPECT_EQ(runs[0].subchan, sc);
            EXPECT_EQ(runs[0].routine, 9);
            EXPECT_EQ(hw_ctrl_reg(card.get(), 0, c.slice, 2 * 0x2000 + 0xC00 + sc * 0x400), 0x80000000u);
            for (unsigned k = 0; k < c.id_words.size(); k++)
                EXPECT_EQ(hw_ctrl_map(card.get(), 0, c.slice, 2, k), c.id_words[k]) << k;

            // Routine 10 writes its answer from map word 0 on, over the ID bytes, which is why
            // those are checked first.
            start(0, c.m, 2, 5, block_of(sc));
            // Holds the ID half alone, so a part tested here may have a die_id_len of at most 32.
            uint8_t id[16];
            unsigned half = p->die_id_len / 2;
            // The expected ID is derived from the serial, which must be the one make() puts in
            // conf.
            hw_nand_die_id("CTRL01", 0, c.slice, 2, sc, id, half);
            for (unsigned k = 0; k < p->die_id_copies; k++)
                for (unsigned j = 0; j < p->die_id_len; j++) {
                    unsigned byte = k * p->die_id_len + j;
                    // Die ID bytes are packed four to a word, lowest byte first. With a length of
                    // 32, byte 5 of copy 1 is byte 37: word 9, shift 8.
                    uint32_t w = hw_ctrl_map(card.get(), 0, c.slice, 2, byte / 4);
                    uint8_t want = j < half ? id[j] : (uint8_t)~id[j - half];
                    ASSERT_EQ((uint8_t)(w >> 8 * (byte % 4)), want) << "copy " << k << " byte " << j;
                }
        }
    }
}

TEST_F(Ctrl, RoutinesNeedAValidHeaderAtTheSlot)
{
    make(0x40);
    struct hdr_case { const char *what; uint32_t word; int routine; uint32_t status; };
    // A header needs the 0xC0DE mark and kind 1 or 2; kind 3 is refused. A refused slot is
    // recorded as routine -1 and leaves the status at 0.
    const hdr_case cases[] = {
        {"init header", 0xC0DE0108, 8, 0x80000000},
        {"runtime header", 0xC0DE0205, 5, 0x80000000},
        {"empty slot", 0, -1, 0},
        {"wrong kind", 0xC0DE0308, -1, 0},
        {"filler", 0x12345678, -1, 0},
    };
    for (const hdr_case &c : cases) {
        SCOPED_TRACE(c.what);
        mc_write(0, 0, 0x200000 | (16 * 7) << 6, c.word);
        // Clears what the previous case left, or its 0x80000000 would still stand when a bad
        // header runs nothing.
        mc_write(0, 0, 0xC00, 0xF0000000);
        EXPECT_EQ(hw_ctrl_reg(card.get(), 0, 0, 0xC00), 0u) << "a write clears the status";
        hw_ctrl_runs_clear(card.get());
        start(0, 0, 0, 7, block_of(0));
        std::vector<hw_ctrl_run> runs = hw_ctrl_runs(card.get());
        // A run is recorded for both slices even when the header is bad, so the slot can be
        // checked in either case.
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0].routine, c.routine);
        EXPECT_EQ(runs[0].slot, 7u);
        EXPECT_EQ(hw_ctrl_reg(card.get(), 0, 0, 0xC00), c.status);
    }
    /* A descriptor without bit 31 starts nothing. */
    hw_ctrl_runs_clear(card.get());
    mc_write(0, 0, 0x40, 5);
    EXPECT_TRUE(hw_ctrl_runs(card.get()).empty());
}

// Places faults on single slices or dies, then reads the faulty place and a neighbour. Meta slice
// 1, used for the die knobs, covers slices 2 and 3; the slots 2, 3 and 4 hold the ID, die ID and
// reset routines.
TEST_F(Ctrl, KnobsFaultTheirPlaceOnly)
{
    make(0x40);
    put_header(0, 1, 0, 2, 1, 9);
    put_header(0, 1, 0, 3, 1, 10);
    put_header(0, 1, 0, 4, 1, 8);
    ASSERT_EQ(knob("die-codes", {"0", "2", "0", "1", "0x2C", "0x88"}), 0);
    ASSERT_EQ(knob("die-absent", {"0", "3", "0", "1"}), 0);
    ASSERT_EQ(knob("die-dieid-corrupt", {"0", "2", "0", "1", "0"}), 0);
    ASSERT_EQ(knob("die-reset", {"0", "2", "0", "1", "fail"}), 0);
    ASSERT_EQ(knob("die-reset", {"0", "3", "0", "2", "hang"}), 0);
    start(0, 1, 0, 2, block_of(1));
    EXPECT_EQ(hw_ctrl_map(card.get(), 0, 2, 0, 0), 0x0088002Cu) << "codes";
    EXPECT_EQ(hw_ctrl_map(card.get(), 0, 3, 0, 0), 0u) << "absent: zeros";
    EXPECT_EQ(hw_ctrl_map(card.get(), 0, 3, 0, 1), 0u);
    start(0, 1, 0, 3, block_of(1));
    // A copy takes 8 words, the ID in the first four and its complement in the others. Copy 0
    // therefore pairs word 0 with word 4, and copy 1 pairs word 8 with word 12.
    uint32_t w4 = hw_ctrl_map(card.get(), 0, 2, 0, 4), w12 = hw_ctrl_map(card.get(), 0, 2, 0, 12);
    uint32_t w0 = hw_ctrl_map(card.get(), 0, 2, 0, 0), w8 = hw_ctrl_map(card.get(), 0, 2, 0, 8);
    EXPECT_NE(w4, ~w0) << "copy 0's complement is off";
    EXPECT_EQ(w12, ~w8) << "copy 1 is good";
    start(0, 1, 0, 4, block_of(1));
    EXPECT_EQ(hw_ctrl_reg(card.get(), 0, 2, 0x1000), 0x40000000u) << "reset failed";
    // Subchannel 2 hangs on slice 3 while slice 2 completes, although the latter's subchannel 1 is
    // set to fail: the fault goes by subchannel too.
    start(0, 1, 0, 4, block_of(2));
    EXPECT_EQ(hw_ctrl_reg(card.get(), 0, 3, 0x1400), 0u) << "reset never ready";
    EXPECT_EQ(hw_ctrl_reg(card.get(), 0, 2, 0x1400), 0x80000000u);

    // The knobs sit on slices 4 to 8. In the reads below an even slice is the low half and an odd
    // one the high half, so slice 5's DBID appears in the upper 32 bits of set 2.
    ASSERT_EQ(knob("ctrl-watermark", {"0", "4", "1", "2"}), 0);
    ASSERT_EQ(knob("ctrl-dbid", {"0", "5", "0x04000000"}), 0);
    ASSERT_EQ(knob("ctrl-power-good", {"0", "6", "0"}), 0);
    ASSERT_EQ(knob("ctrl-imem-stuck", {"0", "7", "2", "0"}), 0);
    ASSERT_EQ(knob("ctrl-sram-stuck", {"0", "8", "0", "1"}), 0);
    EXPECT_EQ(mc_read(0, 2, 0x8280), (uint64_t)ZTC_WATERMARK_0 << 32 | 1);
    EXPECT_EQ(mc_read(0, 2, 0x81C0), 0x04000000ull << 32 | 0x01000000);
    EXPECT_EQ(mc_read(0, 3, 0x8900), 0x80000000ull << 32);
    mc_write(0, 3, 0x200000 | 9 << 6, 0xFF);
    EXPECT_EQ(mc_read(0, 3, 0x200000 | 9 << 6), 0xFBull << 32 | 0xFF) << "IMEM bit 2 stuck low on slice 7";
    mc_write(0, 4, 0x400000 | 9 << 6, 0);
    EXPECT_EQ(mc_read(0, 4, 0x400000 | 9 << 6), 1u) << "SRAM bit 0 stuck high on slice 8";
    /* Knobs outlive a release; "off" clears them. */
    wr(0, dimmreset, 0);
    wr(0, dimmreset, 0xFFFF);
    EXPECT_EQ(hw_ctrl_reg(card.get(), 0, 4, 0x8280), 1u);
    ASSERT_EQ(knob("ctrl-watermark", {"off"}), 0);
    EXPECT_EQ(hw_ctrl_reg(card.get(), 0, 4, 0x8280), ZTC_WATERMARK_0);
    ASSERT_EQ(knob("die-absent", {"off"}), 0);
    // The reset above cleared IMEM, so the header has to be written again before the routine can
    // run.
    put_header(0, 1, 0, 2, 1, 9);
    start(0, 1, 0, 2, block_of(1));
    EXPECT_EQ(hw_ctrl_map(card.get(), 0, 3, 0, 0), 0x00880089u);

    // Slice 12 is one past the last of this device's 12, the second list is too short, and the
    // third has a value that is no number.
    const std::vector<std::string> bad[] = {{"12", "0", "1", "2"}, {"0", "0"}, {"0", "0", "x", "1"}};
    for (const auto &b : bad)
        EXPECT_EQ(knob("ctrl-watermark", b), -EINVAL);
    EXPECT_EQ(knob("die-reset", {"0", "0", "4", "0", "fail"}), -EINVAL);

    /* Device 0x42: channel 3 carries no dies. */
    make(0x42);
    put_header(0, 0, 3, 2, 1, 9);
    start(0, 0, 3, 2, block_of(0));
    EXPECT_EQ(hw_ctrl_map(card.get(), 0, 0, 3, 0), 0u);
}

/* A routine's status reads busy for its polls, then its result and its
 * answer land together; introspection does not move it; one that cannot end
 * stays busy; a release from reset ends nothing late. */
TEST_F(Ctrl, RoutinesTakeTheirPollsBeforeTheyLand)
{
    struct poll_case {
        const char *what;
        const char *polls;          /* routine-polls knob, or null for the default */
        unsigned routine;
        const char *die_knob;       /* on slice 2 channel 0 subchannel 1, or null */
        int busy;                   /* polls that read busy; -1: never lands */
        uint32_t status;
    };
    const poll_case cases[] = {
        {"default", nullptr, 9, nullptr, 2, 0x80000000},
        {"five polls", "5", 9, nullptr, 5, 0x80000000},
        {"no delay", "0", 9, nullptr, 0, 0x80000000},
        {"failing reset", nullptr, 8, "fail", 2, 0x40000000},
        {"hung reset", nullptr, 8, "hang", -1, 0},
        {"absent die", nullptr, 9, "absent", -1, 0},
        {"absent die, no delay", "0", 8, "absent", -1, 0},
    };
    for (const poll_case &c : cases) {
        SCOPED_TRACE(c.what);
        make(0x40);
        int rc = c.polls ? knob("routine-polls", {c.polls}) : 0;
        // An absent die has a knob of its own; the other strings are passed on as the mode of
        // die-reset. rc stays 0 only if the calls made all returned 0.
        if (c.die_knob && !strcmp(c.die_knob, "absent"))
            rc |= knob("die-absent", {"0", "2", "0", "1"});
        else if (c.die_knob)
            rc |= knob("die-reset", {"0", "2", "0", "1", c.die_knob});
        ASSERT_EQ(rc, 0);
        put_header(0, 1, 0, 2, 1, c.routine);
        // Started without waiting, because the polls inside start() would use up the busy count
        // measured here.
        start(0, 1, 0, 2, block_of(1), false);
        // Ten looks are more than any delay in the table, so if hw_ctrl_reg counted as a poll the
        // result would already have landed. With no delay it is there at the first look.
        for (int i = 0; i < 10; i++)
            ASSERT_EQ(hw_ctrl_reg(card.get(), 0, 2, 0x1000), c.busy == 0 ? c.status : 0u) << "introspection";
        int busy = 0;
        uint32_t st = 0;
        // Counts zero reads of slice 2, the low half. With five polls set, five reads give 0 and
        // the sixth gives 0x80000000, so busy ends at 5. The cap of 50 stands for never landing.
        while (busy < 50 && !(st = (uint32_t)status(0, 1, 0, 1))) {
            EXPECT_EQ(hw_ctrl_map(card.get(), 0, 2, 0, 0), 0u) << "no answer before the end";
            busy++;
        }
        EXPECT_EQ(busy, c.busy < 0 ? 50 : c.busy);
        EXPECT_EQ(st, c.status);
        // The reset routine leaves no ID bytes to compare, and an absent die does not answer.
        if (c.routine == 9 && c.busy >= 0) {
            EXPECT_EQ(hw_ctrl_map(card.get(), 0, 2, 0, 0), 0x00880089u);
        }
    }

    make(0x40);
    put_header(0, 1, 0, 2, 1, 9);
    start(0, 1, 0, 2, block_of(1), false);
    wr(0, dimmreset, 0);
    wr(0, dimmreset, 0xFFFF);
    // Ten polls are well past the default of two, so a run that had survived the reset would show
    // its result.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(status(0, 1, 0, 1), 0u) << "the release dropped the running routine";
    EXPECT_EQ(knob("routine-polls", {"x"}), -EINVAL);
}

/* A replaced chip answers a well-formed die ID (complement intact) that is
 * not the factory's, which the card's NOR keeps; each replacement is a new
 * chip; "off" puts the original back. */
TEST_F(Ctrl, ReplacedDieAnswersAnotherWellFormedId)
{
    make(0x40);
    put_header(0, 1, 1, 3, 1, 10);
    /* Copy 0 of slice s (2 or 3 on meta slice 1), channel 1: words 0-3 the ID
     * half, 4-7 its complement. */
    auto answered = [&](unsigned slice) {
        // Runs the routine anew at each call, so the bytes reflect the knobs as they stand.
        // start() waits here, and its polls let the answer land.
        start(0, 1, 1, 3, block_of(2));
        std::vector<uint8_t> b(32);
        for (unsigned w = 0; w < 8; w++) {
            uint32_t v = hw_ctrl_map(card.get(), 0, slice, 1, w);
            memcpy(&b[4 * w], &v, 4);
        }
        return b;
    };
    // Computed from the serial and the place alone, without the card, so it stays the same
    // whatever the knobs do.
    auto factory = [&](unsigned slice) {
        std::vector<uint8_t> id(16);
        hw_nand_die_id("CTRL01", 0, slice, 1, 2, id.data(), 16);
        return id;
    };
    auto id_half = [](const std::vector<uint8_t> &b) { return std::vector<uint8_t>(b.begin(), b.begin() + 16); };
    // A byte and its complement XOR to 0xFF, for instance 0x89 and 0x76.
    auto well_formed = [](const std::vector<uint8_t> &b) {
        for (unsigned j = 0; j < 16; j++)
            if ((uint8_t)(b[j] ^ b[16 + j]) != 0xFF)
                return false;
        return true;
    };
    uint8_t now[16];
    ASSERT_EQ(id_half(answered(2)), factory(2));
    // Returns the length of the ID now in place and fills the buffer; for an absent die, as
    // checked at the end, it returns 0.
    ASSERT_EQ(hw_ctrl_die_id(card.get(), 0, 2, 1, 2, now), 16u);
    EXPECT_EQ(std::vector<uint8_t>(now, now + 16), factory(2));

    ASSERT_EQ(knob("die-replaced", {"0", "2", "1", "2"}), 0);
    std::vector<uint8_t> first = answered(2);
    EXPECT_NE(id_half(first), factory(2));
    EXPECT_TRUE(well_formed(first));
    EXPECT_EQ(id_half(answered(3)), factory(3)) << "the other slice of the pair keeps its chip";
    ASSERT_EQ(hw_ctrl_die_id(card.get(), 0, 2, 1, 2, now), 16u);
    EXPECT_EQ(std::vector<uint8_t>(now, now + 16), id_half(first));
    bool listed = false;
    // The list must show the knob with its place in exactly this text, in the order controller,
    // slice, channel, subchannel.
    for (const std::string &l : hw_knob_list(card.get()))
        listed |= l == "die-replaced CTRL SLICE CHAN SCHAN: 0/2/1/2";
    EXPECT_TRUE(listed);

    // Same place, same arguments: setting the knob again must bring another chip rather than
    // repeat the first replacement.
    ASSERT_EQ(knob("die-replaced", {"0", "2", "1", "2"}), 0);
    std::vector<uint8_t> second = answered(2);
    EXPECT_NE(id_half(second), id_half(first));
    EXPECT_NE(id_half(second), factory(2));
    EXPECT_TRUE(well_formed(second));

    ASSERT_EQ(knob("die-replaced", {"off"}), 0);
    EXPECT_EQ(id_half(answered(2)), factory(2));
    ASSERT_EQ(knob("die-absent", {"0", "2", "1", "2"}), 0);
    EXPECT_EQ(hw_ctrl_die_id(card.get(), 0, 2, 1, 2, now), 0u);
    // Channels run from 0 to 3, so 4 is refused.
    EXPECT_EQ(knob("die-replaced", {"0", "2", "4", "2"}), -EINVAL);
}

} // namespace

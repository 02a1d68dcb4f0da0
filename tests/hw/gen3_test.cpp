/* The V3 card (0x50) as its drivers meet it: config space and BAR0, the
 * register block's power-on values and the accesses it refuses, the V2
 * parts it reuses with its own profile, the NOR chip behind the flash
 * loader registers, and what mkcard seeds into its NOR. */
#include "hw_test.h"

#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "frame/hw_folder.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_gen2.h"
#include "gen3/hw_gen3.h"
#include "kplat/host.h"
#include "nor/hw_nor_chip.h"
#include "test_util.h"

#include <cstring>
#include <memory>

namespace {

// Cards in the Gen3 fixture are created without a folder, so they are freed with hw_card_destroy
// and not with the hw_card_close that the folder tests use.
struct card_deleter {
    void operator()(hw_card *c) const { hw_card_destroy(c); }
};
using card_ptr = std::unique_ptr<hw_card, card_deleter>;

// Bit 31 of ST, set while a command runs.
constexpr uint32_t busy_bit = 1u << 31;
constexpr uint32_t ar = hw_nor_v3_ar, da = hw_nor_v3_da, lc = hw_nor_v3_lc, st = hw_nor_v3_st;
// A command goes to AR in the top bits with a word address ORed in below. A bare address with no
// command bits selects the word to read.
constexpr uint32_t cmd_unlock = 0x60000000, cmd_program = 0x30000000, cmd_erase = 0x40000000, cmd_word = 0x28000000;
// The unit of unlock and erase in bytes; it spans 256K words.
constexpr uint64_t block = 512 * 1024;

// A test calls make() for its card, then works through BAR0 with rd and wr or through the loader
// helpers, which add the command and address layout. A test that provokes hard errors must take
// them from the log itself, because TearDown fails on those left over.
class Gen3 : public ::testing::Test {
protected:
    void SetUp() override { plat_clock_set_manual(); }
    void TearDown() override
    {
        // The card goes first, while the clock is still manual, and a hard error logged as it goes
        // still reaches the check below.
        card.reset();
        plat_clock_set_speed(1);
        EXPECT_TRUE(log.take_hard_errors().empty()) << "hard errors the test did not expect";
    }

    // May be called again within a test. The new card is created before the old one is destroyed,
    // and chip is fetched anew because the old pointer goes with the old card.
    void make(unsigned controllers = 1)
    {
        std::string err;
        ASSERT_EQ(hw_conf_defaults(0x50, &conf, &err), 0) << err;
        conf.controllers = controllers;
        conf.serial = "G3CARD";
        card.reset(hw_gen3_card_create(conf, HW_START_POWER_CYCLE, {}));
        // Memory decoding lets BAR0 accesses through; bus mastering lets the card start transfers
        // of its own.
        hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory | hw_cmd_master);
        chip = hw_nor_chip_of(card.get());
        ASSERT_NE(chip, nullptr);
    }
    uint64_t rd(uint32_t off, unsigned width = 8) { return hw_mmio_read(card.get(), 0, off, width); }
    void wr(uint32_t off, uint64_t v, unsigned width = 8) { hw_mmio_write(card.get(), 0, off, width, v); }
    // Returns 0 if the knob took the arguments. The error text is dropped.
    int knob(const std::string &name, const std::vector<std::string> &args)
    {
        std::string err;
        return hw_knob_set(card.get(), name, args, &err);
    }

    /* The driver's side of the loader: a command, then its end. */
    void cmd(uint32_t v)
    {
        wr(ar, v, 4);
        ASSERT_EQ(rd(st, 4) & busy_bit, 0u);
    }
    // The chip's status is in bits 16 to 23 of ST. The tests expect 0x00 after success and 0x80
    // after a refused or failed command.
    uint8_t status() { return (uint8_t)(rd(st, 4) >> 16); }
    // Takes a byte address, while the chip counts 16-bit words: byte 0x380000 is word 0x1C0000.
    // The read is itself a command, so it replaces the status of the one before.
    uint16_t read_word(uint64_t byte)
    {
        cmd((uint32_t)(byte >> 1));
        return (uint16_t)(rd(da, 4) >> 16);
    }
    /* A buffered program as the newer command set runs it. */
    void program(uint64_t byte, const std::vector<uint16_t> &words)
    {
        uint64_t first = byte >> 1;
        for (size_t i = 0; i < words.size(); i++) {
            wr(da, (uint32_t)((i % 1024) << 16 | words[i]), 4);
            if (i % 1024 == 1023 || i + 1 == words.size()) {
                cmd(cmd_program | (uint32_t)(first + i / 1024 * 1024));
            }
        }
    }

    HwLogCapture log;
    hw_conf conf;
    card_ptr card;
    // Belongs to the card and is valid until the next make() or the card's end.
    hw_nor_chip *chip = nullptr;
};

TEST_F(Gen3, ConfigSpaceAndBar0FollowTheControllers)
{
    for (unsigned n : {1u, 2u}) {
        SCOPED_TRACE(n);
        make(n);
        EXPECT_EQ(hw_cfg_read(card.get(), 0x02, 2), 0x50u);
        EXPECT_EQ(hw_cfg_read(card.get(), 0x08, 1), 0u);
        EXPECT_EQ(hw_cfg_read(card.get(), 0x2E, 2), 0x50u);
        // The PCIe link status: lane count from bit 4 up, speed in the low four bits. 0x82 is
        // eight lanes at speed 2, and the mask drops the flags above.
        EXPECT_EQ(hw_cfg_read(card.get(), hw_cap_pcie + 0x12, 2) & 0x3FF, 8u << 4 | 2);
        // 0x05 is the PCI capability ID of MSI.
        EXPECT_EQ(hw_cfg_read(card.get(), hw_cap_msi, 1), 0x05u);
        // 1 MiB of BAR0 for each controller.
        EXPECT_EQ(hw_card_bar(card.get(), 0)->size, n << 20);
        EXPECT_EQ(hw_card_bar(card.get(), 2), nullptr);
        EXPECT_EQ(rd(0x900) & (1ULL << 16), n == 2 ? 1ULL << 16 : 0);
        // Decimal here, while the slices below report the same digits as a hex number, 0x74847.
        EXPECT_EQ(rd(0x70900), 74847u);
        EXPECT_EQ(rd(0x300) & 0xFF, 250u);
        /* Every slice answers for itself: no groups of three. */
        wr(0x40200, 0xFFFF);
        // The 12 slices are split over the controllers, so controller 0 has 12 with one controller
        // and 6 with two.
        for (unsigned s = 0; s < 12 / n; s++)
            EXPECT_EQ(hw_ctrl_reg(card.get(), 0, s, 0x8100), 0x74847u) << s;
    }
}

TEST_F(Gen3, SramReachesItsWholeSizeAndDirectAccessTheFirst64K)
{
    make();
    // 49152 words, three times what direct access reaches. The last one is looked up in the model
    // itself, not over the bus.
    const unsigned words = 196608 / 4;
    EXPECT_EQ(hw_ctrl_sram(card.get(), 0, 0, 0, words - 1), 0u);
    /* Direct access: release reset, point the read address at SRAM word 16383. */
    wr(0x40200, 0xFFFF);
    // The word number sits from bit 6 up. 16383 is the last word of the first 64 KB, and its 14
    // bits fill bits 6 to 19.
    uint32_t a = 1u << 22 | 16383u << 6;
    // One write carries both halves, the data above and the address below, and it lands in slice 0
    // and slice 1 alike.
    wr(0x30800, (uint64_t)0xA5A5 << 32 | a);
    EXPECT_EQ(hw_ctrl_sram(card.get(), 0, 0, 0, 16383), 0xA5A5u);
    EXPECT_EQ(hw_ctrl_sram(card.get(), 0, 1, 0, 16383), 0xA5A5u);
}

TEST_F(Gen3, RegisterBlockPowerOnValuesAndTheAccessesItRefuses)
{
    make();
    const struct { uint32_t off; uint64_t want; } power_on[] = {
        {hw_gen3_fw_control, 0x80}, {hw_gen3_aq_head, 0}, {hw_gen3_aq_tail, 0}, {hw_gen3_eq_head, 0},
        {hw_gen3_eq_tail, 0},       {hw_gen3_beacon, 0},  {hw_gen3_doorbell, 0}, {hw_gen3_dbg_cfg, 0},
        {0x60010, 0},               {0x60070, 0},        {0x600f0, 0},
    };
    // Firmware control and the beacon are 4 bytes wide. An 8-byte read of either is refused as a
    // hard error, so the width has to follow the register.
    for (const auto &p : power_on)
        EXPECT_EQ(rd(p.off, p.off == hw_gen3_fw_control || p.off == hw_gen3_beacon ? 4 : 8), p.want) << std::hex << p.off;

    struct bad { const char *what; bool write; uint32_t off; unsigned width; uint64_t v; const char *says; };
    // The bad values sit close to good ones. 0x14000 is two and a half times 32 KB. 0x38000 is a
    // multiple of 32 KB and would do for the AQ base, but not for the EQ base, which needs 64 KB.
    // 2048 and 512 are one past the highest heads, 2047 and 511.
    const bad cases[] = {
        {"EOI read", false, hw_gen3_eoi, 8, 0, "write-only"},
        {"AQ tail write", true, hw_gen3_aq_tail, 8, 1, "read-only"},
        {"debug counter write", true, 0x60020, 8, 1, "read-only"},
        {"power credit read", false, hw_gen3_power_credit, 4, 0, "write-only"},
        {"chunk base read", false, hw_gen3_chunk_base + 8, 8, 0, "write-only"},
        {"firmware control 8 bytes", false, hw_gen3_fw_control, 8, 0, "straddles"},
        {"doorbell 4 bytes", true, hw_gen3_doorbell, 4, 1, "8 bytes wide"},
        {"beacon 8 bytes", true, hw_gen3_beacon, 8, 1, "straddles"},
        {"AQ base off 32 KB", true, hw_gen3_aq_base, 8, 0x10000 + 0x4000, "32 KB"},
        {"EQ base off 64 KB", true, hw_gen3_eq_base, 8, 0x38000, "64 KB"},
        {"AQ head 2048", true, hw_gen3_aq_head, 8, 2048, "2048"},
        {"EQ head 512", true, hw_gen3_eq_head, 8, 512, "512"},
        {"EQ tail 512", true, hw_gen3_eq_tail, 8, 512, "512"},
        {"chunk base off 4 KB", true, hw_gen3_chunk_base + 8 * 63, 8, 0x1000800, "4 KB"},
        {"queue 1's AQ head", false, hw_gen3_aq_head + 64, 8, 0, "no register"},
        {"the V2 beacon", false, 0x500, 8, 0, "no register"},
        {"the V2 NOR interface", false, 0xF0000, 4, 0, "no register"},
        {"an offset with no register", true, 0x8, 8, 0, "no register"},
        {"between the debug registers", false, 0x60008, 8, 0, "no register"},
    };
    for (const bad &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.write)
            wr(c.off, c.v, c.width);
        else
            rd(c.off, c.width);
        // Taking the errors empties the log, so each case is judged by its own single error and
        // TearDown finds nothing.
        std::vector<std::string> h = log.take_hard_errors();
        ASSERT_EQ(h.size(), 1u);
        EXPECT_NE(h[0].find(c.says), std::string::npos) << h[0];
    }
    /* A refused value changes nothing. */
    EXPECT_EQ(hw_gen3_reg(card.get(), hw_gen3_aq_head), 0u);
    // Looked up in the model, because a bus read of a chunk base is a hard error of its own.
    EXPECT_EQ(hw_gen3_reg(card.get(), hw_gen3_chunk_base + 8 * 63), 0u);
}

TEST_F(Gen3, RegisterBlockKeepsWhatItIsGiven)
{
    make();
    wr(hw_gen3_fw_control, 0x7F, 4);
    // The values accepted here are the edges of the rules: one step of 32 KB for the AQ base,
    // three of 64 KB for the EQ base, and below them the highest indexes 511 and 2047.
    wr(hw_gen3_aq_base, 0x8000);
    wr(hw_gen3_eq_base, 0x30000);
    wr(hw_gen3_eq_head, 511);
    wr(hw_gen3_eq_tail, 7);
    wr(hw_gen3_chunk_base + 8 * 5, 0x123000);
    wr(hw_gen3_power_credit, 9, 4);
    wr(hw_gen3_eoi, 1);
    wr(hw_gen3_eoi, 0);
    /* After EOI 0, which starts the ring again at 0. */
    wr(hw_gen3_aq_head, 2047);
    /* Held by the engine's pause: nothing runs them here. */
    ASSERT_EQ(knob("sb-pause", {"1"}), 0);
    wr(hw_gen3_doorbell, 0x10);
    wr(hw_gen3_doorbell, 0x20);
    wr(hw_gen3_dbg_cfg, 0x5);
    // The knob sets from outside what the bus may not write. An offset between the debug registers
    // is refused through the return value, without a hard error.
    ASSERT_EQ(knob("dbg-reg", {"0x600f0", "0x1234"}), 0);
    EXPECT_NE(knob("dbg-reg", {"0x60008", "1"}), 0);

    EXPECT_EQ(rd(hw_gen3_fw_control, 4), 0x7Fu);
    EXPECT_EQ(rd(hw_gen3_aq_head), 2047u);
    EXPECT_EQ(rd(hw_gen3_eq_head), 511u);
    EXPECT_EQ(rd(hw_gen3_eq_tail), 7u);
    // The register holds the last doorbell, while the model's own list, checked below, keeps both
    // in order.
    EXPECT_EQ(rd(hw_gen3_doorbell), 0x20u);
    EXPECT_EQ(rd(hw_gen3_dbg_cfg), 0x5u);
    EXPECT_EQ(rd(0x600f0), 0x1234u);
    EXPECT_EQ(hw_gen3_reg(card.get(), hw_gen3_aq_base), 0x8000u);
    EXPECT_EQ(hw_gen3_reg(card.get(), hw_gen3_eq_base), 0x30000u);
    EXPECT_EQ(hw_gen3_reg(card.get(), hw_gen3_chunk_base + 8 * 5), 0x123000u);
    EXPECT_EQ(hw_gen3_reg(card.get(), hw_gen3_power_credit), 9u);
    // Both writes count, the one with value 0 as well.
    EXPECT_EQ(hw_gen3_eoi_writes(card.get()), 2u);
    EXPECT_EQ(hw_gen3_doorbells(card.get()), (std::vector<uint64_t>{0x10, 0x20}));

    /* A power cycle: power-on values again. */
    hw_card_set_power(card.get(), false);
    hw_card_set_power(card.get(), true);
    hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory);
    EXPECT_EQ(rd(hw_gen3_fw_control, 4), 0x80u);
    EXPECT_EQ(rd(hw_gen3_aq_head), 0u);
    EXPECT_EQ(hw_gen3_eoi_writes(card.get()), 0u);
    EXPECT_TRUE(hw_gen3_doorbells(card.get()).empty());
}

/* The NOR behind the loader: unlock, buffer loads, program and erase,
 * word programs, read data in DA's high half. */
TEST_F(Gen3, NorReadsBackWhatItsCommandsProgram)
{
    make();
    EXPECT_EQ(status(), 0x00);
    EXPECT_EQ(rd(st, 4) >> 24 & 0xF, 5u);
    // A single word, a short run inside a block, a full buffer that ends exactly at a block's end,
    // and a run of 2500 words that needs three buffers.
    const struct { uint64_t byte; size_t words; } cases[] = {
        {0, 1}, {2 * block + 2, 3}, {3 * block - 2048, 1024}, {5 * block + 6, 2500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.byte);
        std::vector<uint16_t> w(c.words);
        // Steps of 7 give each word of a run a different value, so a word that is dropped,
        // repeated or misplaced shows up.
        for (size_t i = 0; i < w.size(); i++)
            w[i] = (uint16_t)(c.byte + 7 * i);
        // Unlocks each block the run touches. The - 1 makes it the block of the last byte: the run
        // that ends at 3 * block stays in block 2 and leaves block 3 locked.
        for (uint64_t b = c.byte / block; b <= (c.byte + 2 * c.words - 1) / block; b++)
            cmd(cmd_unlock | (uint32_t)(b * block >> 1));
        program(c.byte, w);
        EXPECT_EQ(status(), 0x00);
        for (size_t i = 0; i < w.size(); i++)
            ASSERT_EQ(read_word(c.byte + 2 * i), w[i]) << i;
        // The word after the run must still be erased, which shows that no buffer programmed too
        // much.
        EXPECT_EQ(read_word(c.byte + 2 * w.size()), 0xFFFF);
    }
    /* A word program: armed by AR, carried out by the DA write. */
    cmd(cmd_word | (uint32_t)((5 * block + 2) >> 1));
    // Here DA takes plain data, with no buffer place in the high half. The target at 5 * block + 2
    // lies just before the run that began at + 6, so it was still erased.
    wr(da, 0xBEEF, 4);
    EXPECT_EQ(rd(st, 4) & busy_bit, 0u);
    EXPECT_EQ(status(), 0x00);
    EXPECT_EQ(read_word(5 * block + 2), 0xBEEF);
    EXPECT_EQ(read_word(5 * block + 4), 0xFFFF);

    cmd(cmd_erase | (uint32_t)(5 * block >> 1));
    EXPECT_EQ(status(), 0x00);
    // The first and last words looked at in block 5 are erased, while the last word of block 2,
    // programmed by the third case, keeps its value.
    EXPECT_EQ(read_word(5 * block + 6), 0xFFFF);
    EXPECT_EQ(read_word(6 * block - 2), 0xFFFF);
    EXPECT_EQ(read_word(3 * block - 2), (uint16_t)(3 * block - 2048 + 7 * 1023));
}

TEST_F(Gen3, NorRefusesLockedBlocksAndFailedCommandsWithStatus80)
{
    make();
    const uint32_t a = (uint32_t)(7 * block >> 1);
    // Blocks are locked at power-on and this one was not unlocked, so the erase, the buffered
    // program and the word program below are each refused.
    cmd(cmd_erase | a);
    EXPECT_EQ(status(), 0x80);
    program(7 * block, {0x1234});
    EXPECT_EQ(status(), 0x80);
    cmd(cmd_word | a);
    wr(da, 0x1234, 4);
    EXPECT_EQ(status(), 0x80);
    EXPECT_EQ(read_word(7 * block), 0xFFFF);
    // The status belongs to the latest command. The read just before succeeded, so the 0x80 is
    // gone.
    EXPECT_EQ(status(), 0x00);

    cmd(cmd_unlock | a);
    // 0x380000 is the byte address of block 7. The next two programs fail, one buffered and one by
    // word, and leave the word erased; the third goes through.
    ASSERT_EQ(knob("nor-fail", {"program", "0x380000", "2", "2"}), 0);
    program(7 * block, {0x1234});
    EXPECT_EQ(status(), 0x80);
    cmd(cmd_word | a);
    wr(da, 0x1234, 4);
    EXPECT_EQ(status(), 0x80);
    EXPECT_EQ(read_word(7 * block), 0xFFFF);
    program(7 * block, {0x1234});
    EXPECT_EQ(status(), 0x00);
    EXPECT_EQ(read_word(7 * block), 0x1234);

    /* Unlocks last until power-off. */
    hw_card_set_power(card.get(), false);
    hw_card_set_power(card.get(), true);
    hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory);
    // The erase refused at the start of the test is refused again, because the unlock went with
    // the power.
    cmd(cmd_erase | a);
    EXPECT_EQ(status(), 0x80);
}

TEST_F(Gen3, NorCommandsTheChipDoesNotKnowAreHardErrors)
{
    make();
    // The last case is word 0x4000000, the first one past 128 MiB.
    const struct { const char *what; uint32_t reg, v; } cases[] = {
        {"the V2 lock", ar, 0x58000000},
        {"the basic read", ar, 0x52000000},
        {"an address past the chip", ar, (uint32_t)(128ULL << 20 >> 1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        wr(c.reg, c.v, 4);
        EXPECT_EQ(log.take_hard_errors().size(), 1u);
    }
    /* A command while a word program waits for its data. */
    cmd(cmd_word);
    // The chip expects data on DA now, so even a plain read address is an error.
    wr(ar, 0, 4);
    EXPECT_EQ(log.take_hard_errors().size(), 1u);
    /* LC's bit-23 pulse does nothing. */
    uint32_t v = (uint32_t)rd(lc, 4);
    // The pulse is the bit set and then the old value written back; the status must stay at 0x00.
    wr(lc, v | 1u << 23, 4);
    wr(lc, v, 4);
    EXPECT_EQ(status(), 0x00);
}

TEST_F(Gen3, NorTraceAndLinkDown)
{
    make();
    ASSERT_EQ(knob("nor-trace", {"on"}), 0);
    cmd(cmd_unlock);
    // 2048 words fill two buffers, so the trace holds three commands: the unlock and two programs.
    // The DA loads are not in it. Trace addresses are in bytes, which puts the second program at
    // 2048 and not at 1024.
    program(0, std::vector<uint16_t>(2048, 0x0F0F));
    std::vector<hw_nor_cmd> t = hw_nor_chip_trace(chip);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1].kind, HW_NOR_PROGRAM);
    EXPECT_EQ(t[1].addr, 0u);
    EXPECT_EQ(t[2].addr, 2048u);
    ASSERT_EQ(knob("link-down", {"on"}), 0);
    // A read over a dead PCIe link returns all ones, which also has the busy bit set.
    EXPECT_EQ(rd(st, 4), 0xFFFFFFFFu);
    ASSERT_EQ(knob("link-down", {"off"}), 0);
    // Byte 4094 is the last word programmed, still there once the link is back.
    EXPECT_EQ(read_word(4094), 0x0F0F);
}

TEST(Gen3Conf, NewPartsBelongToTheThirdGeneration)
{
    std::string err;
    hw_conf c;
    ASSERT_EQ(hw_conf_defaults(0x50, &c, &err), 0) << err;
    EXPECT_EQ(c.part, "ztc-mlc-g3");
    EXPECT_EQ(c.revision, 0);
    c.serial = "S";
    hw_conf parsed;
    // The settings go out as card.conf text and come back, so the format and parse sides must
    // agree on the new device.
    ASSERT_EQ(hw_conf_parse(hw_conf_format(c), &parsed, &err), 0) << err;
    EXPECT_EQ(parsed.device, 0x50);
    // Device 0x50 takes the V2 parts as well as its own, but not a V1 part. It does not work the
    // other way round: device 0x43 refuses both g3 parts.
    const struct { uint16_t device; const char *part; bool ok; } cases[] = {
        {0x50, "ztc-mlc-g3", true},   {0x50, "ztc-mlc-g3b", true}, {0x50, "intel-mlc-v2", true},
        {0x50, "intel-mlc-20nm", true}, {0x43, "ztc-mlc-g3", false}, {0x43, "ztc-mlc-g3b", false},
        {0x50, "intel-mlc-2tb", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.part);
        hw_conf x;
        ASSERT_EQ(hw_conf_defaults(k.device, &x, &err), 0);
        x.serial = "S";
        x.part = k.part;
        // One block is the smallest count, so a part's size is never the reason for a refusal.
        x.eb_per_schan = 1;
        EXPECT_EQ(hw_conf_validate(x, &err) == 0, k.ok) << err;
    }
    const hw_nand_part *p = hw_nand_find_part("ztc-mlc-g3");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->dbid, 0x11000000u);
    EXPECT_EQ(p->page_size, 16384u);
    EXPECT_EQ(p->pages_per_block, 256u);
    EXPECT_EQ(p->schan_bytes, 32ULL << 30);
    EXPECT_EQ(p->die_id_len, 32u);
    EXPECT_EQ(p->die_id_copies, 8u);
    EXPECT_FALSE(p->wl_order);
    EXPECT_EQ(hw_nand_find_part("ztc-mlc-g3b")->dbid, 0x10000000u);
}

class Gen3Folder : public ::testing::Test {
protected:
    void SetUp() override { tmp = ztc_make_temp_dir("gen3"); }
    void TearDown() override
    {
        ztc_remove_tree(tmp);
        EXPECT_TRUE(log.take_hard_errors().empty());
    }
    HwLogCapture log;
    std::string tmp;
};

// The records are little-endian: bytes 01 02 03 04 give 0x04030201. The top byte is cast first
// because shifting a value of 0x80 or more by 24 would overflow an int.
uint32_t le32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

TEST_F(Gen3Folder, MkcardSeedsTheRecordsAtTheirPlaces)
{
    std::string err;
    const std::string dir = tmp + "/C3";
    ASSERT_EQ(hw_mkcard(dir, {0x50, 2u, {}, {}}, &err), 0) << err;
    hw_card *c;
    ASSERT_EQ(hw_card_open(dir, &c, &err), 0) << err;
    hw_nor_img *img = hw_nor_chip_img(hw_nor_chip_of(c));
    EXPECT_EQ(img->size, 128ULL << 20);

    std::vector<uint8_t> otp(hw_gen3_otp_bytes);
    ASSERT_EQ(hw_nor_read(img, hw_gen3_serial_info, otp.data(), otp.size()), 0);
    EXPECT_EQ(otp[0] | otp[1] << 8, 5);
    // The CRC is computed with its own field at zero, so the stored value is taken out and the
    // field cleared before the sum is repeated.
    uint32_t crc = le32(&otp[1236]);
    memset(&otp[1236], 0, 4);
    EXPECT_EQ(hw_gen2_crc32(0, otp.data(), otp.size()), crc);
    // The serial comes from the folder's name and is stored twice, each time ending in a zero
    // byte.
    EXPECT_STREQ((const char *)&otp[84], "C3");
    EXPECT_STREQ((const char *)&otp[127], "C3");
    EXPECT_EQ(otp[170], 0);
    EXPECT_EQ(otp[196] | otp[197] << 8, 0);
    EXPECT_EQ(otp[207], 0);

    std::vector<uint8_t> oem(hw_gen3_oem_bytes);
    ASSERT_EQ(hw_nor_read(img, hw_gen3_oem, oem.data(), oem.size()), 0);
    EXPECT_EQ(oem[0] | oem[1] << 8, 2);
    // These fields have a fixed width and are padded with spaces, with no zero byte at the end, so
    // they are compared by length.
    EXPECT_EQ(std::string((const char *)&oem[2], 8), "ZTC     ");
    EXPECT_EQ(std::string((const char *)&oem[118], 20), "ZTC model flash card");
    EXPECT_EQ(std::string((const char *)&oem[150], 16), "C3              ");

    std::vector<uint8_t> die(32), want(16);
    // Card slice 7, channel 2, subchannel 3 lies at 7 * 512 + 11 * 32 = 3936 from the table's
    // start. With six slices a controller, that is slice 1 of controller 1.
    ASSERT_EQ(hw_nor_read(img, hw_gen3_dieid + 7 * 512 + (2 * 4 + 3) * 32, die.data(), 32), 0);
    hw_nand_die_id("C3", 1, 1, 2, 3, want.data(), 16);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), die.begin()));
    EXPECT_EQ((uint8_t)~die[0], die[16]);

    /* The format record and the option ROM are erased. */
    uint8_t b[4];
    ASSERT_EQ(hw_nor_read(img, 0, b, 4), 0);
    EXPECT_EQ(le32(b), 0xFFFFFFFFu);
    ASSERT_EQ(hw_nor_read(img, 0x2000000, b, 4), 0);
    EXPECT_EQ(le32(b), 0xFFFFFFFFu);
    ASSERT_EQ(hw_card_close(c, HW_END_STOP, &err), 0) << err;
}

TEST_F(Gen3Folder, BeaconOutlivesStopAndRebootNotAPowerCycle)
{
    std::string err;
    const std::string dir = tmp + "/B";
    ASSERT_EQ(hw_mkcard(dir, {0x50, 1u, {}, {}}, &err), 0) << err;
    hw_card *c;
    ASSERT_EQ(hw_card_open(dir, &c, &err), 0) << err;
    hw_cfg_write(c, 0x04, 2, hw_cmd_memory);
    hw_mmio_write(c, 0, hw_gen3_beacon, 4, 0xB5);
    // Changed for contrast: firmware control is back at 0x80 after the first stop, while the
    // beacon is kept.
    hw_mmio_write(c, 0, hw_gen3_fw_control, 4, 0);
    // The beacon is written once, so the end that clears it comes last.
    const struct { hw_end end; uint64_t beacon; } rounds[] = {
        {HW_END_STOP, 0xB5}, {HW_END_REBOOT, 0xB5}, {HW_END_RUNNING, 0}};
    for (const auto &r : rounds) {
        SCOPED_TRACE(r.end);
        ASSERT_EQ(hw_card_close(c, r.end, &err), 0) << err;
        ASSERT_EQ(hw_card_open(dir, &c, &err), 0) << err;
        hw_cfg_write(c, 0x04, 2, hw_cmd_memory);
        EXPECT_EQ(hw_mmio_read(c, 0, hw_gen3_beacon, 4), r.beacon);
        EXPECT_EQ(hw_mmio_read(c, 0, hw_gen3_fw_control, 4), 0x80u);
    }
    ASSERT_EQ(hw_card_close(c, HW_END_STOP, &err), 0) << err;
}

} // namespace

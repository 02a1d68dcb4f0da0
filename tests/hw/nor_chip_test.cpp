/* The NOR chip as the chip driver meets it through AR, DA, CTR and ST: V2
 * buffered programs that only clear bits, erase blocks, locks and statuses;
 * busy time on the platform clock; the status and power-cut knobs; V1 banks
 * and the access grant; and what mkcard seeds into a new card's NOR. */
#include "hw_test.h"

#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "frame/hw_folder.h"
#include "gen2/hw_gen2.h"
#include "kplat/host.h"
#include "nor/hw_nor_chip.h"
#include "test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

// Checks a modelled NOR flash chip from two sides: the status its registers report and the bytes
// that end up in the image behind it. NorChip tests call make() for a card, then issue commands
// through wr and rd, while put, flash and word reach the image directly, past locks, busy time and
// trace. Knobs inject faults, and a manual clock decides when busy time passes. Expected hard
// errors must be taken with hard_errors(), since TearDown fails the test for any left over.
// NorSeed tests work on card folders and image files, checking what a new card contains and what
// survives from one card to the next.
constexpr uint64_t MiB = 1ULL << 20;
constexpr uint32_t busy_bit = 1u << 31;

/* V2 commands. */
constexpr uint32_t cmd_program = 0x30000000, cmd_erase = 0x40000000, cmd_lock = 0x58000000, cmd_unlock = 0x60000000;
/* V1 commands and the grant. */
constexpr uint32_t v1_read = 0x52000000, v1_program = 0x53000000, v1_erase = 0x54000000;
// Bit 15 of CTR selects the software bank, which starts 8 MiB into the image. With the bit clear,
// commands go to the manufacturing bank.
constexpr uint32_t v1_sw_bank = 1u << 15;
// Five AR writes that must arrive in exactly this order before a V1 erase is accepted.
const uint32_t grant[] = {0, 0x50000000, 0x57000000, 0, 0x50000000};

struct card_deleter {
    void operator()(hw_card *c) const { hw_card_destroy(c); }
};
using card_ptr = std::unique_ptr<hw_card, card_deleter>;

class NorChip : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With a manual clock a command stays busy until the test advances time, so the edges of a
        // busy period can be checked to the millisecond.
        plat_clock_set_manual();
        // Plays the host's part in a power cut: notes the card, then switches it off. The
        // const_cast is needed because the hook receives a const pointer, though make() created
        // the card as non-const.
        hw_set_power_cut_hook([this](const hw_card *c) {
            cuts.push_back(c);
            hw_card_set_power(const_cast<hw_card *>(c), false);
        });
    }
    void TearDown() override
    {
        // The hook captures this fixture, so it has to be cleared before the fixture is destroyed.
        hw_set_power_cut_hook(nullptr);
        plat_clock_set_speed(1);
        EXPECT_TRUE(log.take_hard_errors().empty()) << "hard errors the test did not expect";
    }

    // Does not return a failure to its caller: a failed ASSERT only ends make(). A second call
    // would destroy the first card, and the old chip pointer would go stale with it.
    void make(uint16_t device)
    {
        hw_conf conf;
        std::string err;
        ASSERT_EQ(hw_conf_defaults(device, &conf, &err), 0) << err;
        conf.serial = "T";
        card.reset(hw_gen2_card_create(conf, HW_START_POWER_CYCLE, {}));
        hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory);
        chip = hw_nor_chip_of(card.get());
        ASSERT_NE(chip, nullptr);
    }

    void wr(uint32_t off, uint32_t v) { hw_mmio_write(card.get(), 0, off, 4, v); }
    uint32_t rd(uint32_t off) { return (uint32_t)hw_mmio_read(card.get(), 0, off, 4); }
    // Takes bits 16-23 of ST, so the idle value 0x00800000 gives 0x80. A chip without power reads
    // all ones and gives 0xFF.
    uint8_t status() { return (uint8_t)(rd(hw_nor_st) >> 16); }
    // Returns the code instead of asserting, so that the same helper serves accepted and refused
    // settings.
    int knob(const std::string &name, const std::vector<std::string> &args)
    {
        std::string err;
        return hw_knob_set(card.get(), name, args, &err);
    }

    /* V2 */
    uint16_t read16(uint32_t a)
    {
        // An address without command bits is a read command, and its result is the upper half of
        // DA.
        wr(hw_nor_ar, a);
        return (uint16_t)(rd(hw_nor_da) >> 16);
    }
    // The buffer index goes in the upper half and the word in the lower, so load(5, 0x1234) writes
    // 0x00051234.
    void load(unsigned i, uint16_t w) { wr(hw_nor_da, i << 16 | w); }
    // Fills buffer indices from 0 and then starts the program at a. The block must already be
    // unlocked, or the status is 0x92 and nothing is written.
    uint8_t program(uint32_t a, const std::vector<uint16_t> &words)
    {
        for (unsigned i = 0; i < words.size(); i++)
            load(i, words[i]);
        wr(hw_nor_ar, cmd_program | a);
        return status();
    }
    uint8_t command(uint32_t cmd, uint32_t a)
    {
        wr(hw_nor_ar, cmd | a);
        return status();
    }

    /* Flash bytes as the image holds them. */
    std::vector<uint8_t> flash(uint64_t off, size_t len)
    {
        // Reads the image behind the chip, so it adds nothing to the command trace and also works
        // while the chip is busy or without power.
        std::vector<uint8_t> b(len);
        EXPECT_EQ(hw_nor_read(hw_nor_chip_img(chip), off, b.data(), len), 0);
        return b;
    }
    void put(uint64_t off, const std::vector<uint8_t> &b)
    {
        ASSERT_EQ(hw_nor_program(hw_nor_chip_img(chip), off, b.data(), b.size()), 0);
    }
    // The lower address holds the low byte: bytes 0x34, 0x12 read as 0x1234.
    uint16_t word(uint64_t off)
    {
        std::vector<uint8_t> b = flash(off, 2);
        return (uint16_t)(b[0] | b[1] << 8);
    }
    // True for a length of 0, which the power-cut test relies on when no bytes of an erase landed.
    bool all(uint64_t off, size_t len, uint8_t v)
    {
        std::vector<uint8_t> b = flash(off, len);
        for (uint8_t x : b)
            if (x != v)
                return false;
        return true;
    }
    // Counts and clears, so each call covers only the errors since the one before.
    size_t hard_errors() { return log.take_hard_errors().size(); }

    // Declared before card, so it outlives the card and still captures messages from its
    // destruction.
    HwLogCapture log;
    card_ptr card;
    // Not owned here. It belongs to the card in use, and make() sets it anew.
    hw_nor_chip *chip = nullptr;
    std::vector<const hw_card *> cuts;
};

} // namespace

TEST_F(NorChip, V2ProgramAndsTheLoadedWordsAndEmptiesTheBuffer)
{
    make(0x40);
    const uint32_t a = 0x100000;
    // As words these bytes are 0xFFF0 and 0xFF0F. Programming 0xAAFF and 0x00FF over them leaves
    // 0xAAF0 and 0x000F, since a program can clear bits but not set them.
    put(a, {0xF0, 0xFF, 0x0F, 0xFF});
    EXPECT_EQ(command(cmd_unlock, a), 0x80);
    /* Indices 0, 1 and 5 loaded; 2-4 not: their words stay. */
    load(0, 0xFF3C);
    load(1, 0x00FF);
    load(5, 0x1234);
    load(0, 0xAAFF);    /* a reload of an index counts once, with its last value */
    wr(hw_nor_ar, cmd_program | a);
    EXPECT_EQ(status(), 0x80);
    EXPECT_EQ(word(a), 0xAAF0) << "old AND data";
    EXPECT_EQ(word(a + 2), 0x000F);
    EXPECT_TRUE(all(a + 4, 6, 0xFF)) << "indices not loaded are not programmed";
    EXPECT_EQ(word(a + 10), 0x1234);
    EXPECT_EQ(read16(a), 0xAAF0) << "a read puts the word in DA bits 16-31";
    // The bytes are now F0 AA 0F 00, so a read from the odd address joins AA and 0F into 0x0FAA.
    EXPECT_EQ(read16(a + 1), 0x0FAA) << "byte addresses: byte[a] | byte[a+1] << 8";

    wr(hw_nor_ar, cmd_program | (a + 0x100));
    EXPECT_EQ(hard_errors(), 1u) << "the program emptied the buffer: a program of nothing";
    EXPECT_TRUE(all(a + 0x100, 2, 0xFF));

    /* An unlock between loads keeps the buffer (the driver crosses a block
     * mid-buffer); a read drops it. */
    const uint32_t edge = 0x100000 + 0x20000 - 2;
    // edge is 0x11FFFE, the last word of its 128 KiB block, so index 1 falls at 0x120000 in the
    // next block. That block needs its own unlock, which here comes between the two loads.
    load(0, 0x1111);
    EXPECT_EQ(command(cmd_unlock, edge + 2), 0x80);
    load(1, 0x2222);
    wr(hw_nor_ar, cmd_program | edge);
    EXPECT_EQ(status(), 0x80);
    EXPECT_EQ(word(edge), 0x1111);
    EXPECT_EQ(word(edge + 2), 0x2222);
    load(0, 0);
    read16(a);
    // With the buffer dropped there is nothing to program: the command counts as a hard error and
    // the word keeps its value.
    wr(hw_nor_ar, cmd_program | a);
    EXPECT_EQ(hard_errors(), 1u) << "a read between loads drops the buffer";
    EXPECT_EQ(word(a), 0xAAF0);

    /* A buffer of 512 words reaches index 511. */
    std::vector<uint16_t> full(512);
    for (unsigned i = 0; i < 512; i++)
        full[i] = (uint16_t)(0x8000 | i);
    // 0x110000 lies in the block already unlocked for a. The 512 words fill 1024 bytes, and the
    // word just after them must stay erased.
    EXPECT_EQ(program(0x110000, full), 0x80);
    EXPECT_EQ(word(0x110000 + 2 * 511), 0x8000 | 511);
    EXPECT_EQ(word(0x110000 + 1024), 0xFFFF);
}

TEST_F(NorChip, V2LocksGuardProgramAndEraseUntilLockOrPowerOff)
{
    make(0x40);
    const uint32_t a = 0x200000, other = 0x220000;
    // word_after is the word at a after the step, even when the step's own address is elsewhere.
    struct step { const char *what; uint32_t cmd; uint32_t addr; uint8_t status; uint16_t word_after; };
    // The rows run in order and build on the lock state left by the row before. Addresses such as
    // a + 0x1234 or a + 0x1FFFE act on the whole block from 0x200000 to 0x21FFFF. A locked block
    // answers 0x92 to a program and 0xA2 to an erase.
    const step steps[] = {
        {"program of a block locked since attach", cmd_program, a, 0x92, 0xFFFF},
        {"erase of a locked block", cmd_erase, a, 0xA2, 0xFFFF},
        {"unlock of the next block", cmd_unlock, other, 0x80, 0xFFFF},
        {"... leaves this one locked", cmd_program, a, 0x92, 0xFFFF},
        {"unlock", cmd_unlock, a + 0x1234, 0x80, 0xFFFF},
        {"program", cmd_program, a, 0x80, 0x5A5A},
        {"lock", cmd_lock, a + 0x1FFFE, 0x80, 0x5A5A},
        {"erase after lock", cmd_erase, a, 0xA2, 0x5A5A},
        {"unlock again", cmd_unlock, a, 0x80, 0x5A5A},
        {"erase", cmd_erase, a + 0x10000, 0x80, 0xFFFF},
    };
    for (const step &s : steps) {
        uint8_t st = s.cmd == cmd_program ? program(s.addr, {0x5A5A}) : command(s.cmd, s.addr);
        EXPECT_EQ(st, s.status) << s.what;
        EXPECT_EQ(word(a), s.word_after) << s.what;
    }

    /* A program whose buffer crosses into a locked block changes nothing. */
    EXPECT_EQ(command(cmd_lock, other), 0x80);
    // The first word would land in a's unlocked block and the second in the locked one. The chip
    // refuses the command as a whole, so not even the first word is written.
    EXPECT_EQ(program(other - 2, {0x0101, 0x0202}), 0x92);
    EXPECT_EQ(word(other - 2), 0xFFFF);

    /* Power off and on: every block locked again, the buffer gone. */
    EXPECT_EQ(command(cmd_unlock, a), 0x80);
    load(0, 0x1234);
    hw_card_set_power(card.get(), false);
    EXPECT_EQ(rd(hw_nor_st), 0xFFFFFFFFu) << "no power: all ones";
    hw_card_set_power(card.get(), true);
    // The power cycle also clears the PCI command register, and without this write the chip's
    // registers would not be reachable.
    hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory);
    wr(hw_nor_ar, cmd_program | a);
    EXPECT_EQ(hard_errors(), 1u) << "the buffer did not survive the power cycle";
    EXPECT_EQ(program(a, {0x0000}), 0x92) << "locked at power-on";
    EXPECT_EQ(word(a), 0xFFFF);
}

TEST_F(NorChip, V2EraseBlocksAreThePartitionsEraseSizes)
{
    make(0x40);
    struct blk { uint64_t addr, start, len; };
    // Below 0x20000 a block is 32 KiB, from there on 128 KiB. So 0x1FFFF belongs to the block at
    // 0x18000, while 0x20000 starts the first large one.
    const blk blocks[] = {
        {0x0, 0x0, 0x8000},          {0x7FFF, 0x0, 0x8000},         {0x8000, 0x8000, 0x8000},
        {0x1FFFF, 0x18000, 0x8000},  {0x20000, 0x20000, 0x20000},   {0x3FFFF, 0x20000, 0x20000},
        {0x4000000, 0x4000000, 0x20000}, {0x7FFFFFF, 0x7FE0000, 0x20000},
    };
    for (const blk &b : blocks) {
        uint64_t start, len;
        hw_nor_block_of(HW_GEN_V2, b.addr, &start, &len);
        EXPECT_EQ(start, b.start) << std::hex << b.addr;
        EXPECT_EQ(len, b.len) << std::hex << b.addr;
        /* The chip erases exactly that block. */
        uint64_t lo = start ? start - 2 : start + len, hi = start + len < (128 * MiB) ? start + len : start - 4;
        // lo and hi are zeroed guard words beside the block, which an erase that runs too far
        // would set to 0xFFFF. The first block has no neighbour below, so lo moves above it. The
        // last block ends at 128 MiB, so hi moves below it.
        put(lo, {0, 0});
        put(start, {0, 0});
        put(start + len - 2, {0, 0});
        put(hi, {0, 0});
        EXPECT_EQ(command(cmd_unlock, (uint32_t)b.addr), 0x80);
        EXPECT_EQ(command(cmd_erase, (uint32_t)b.addr), 0x80);
        EXPECT_TRUE(all(start, 2, 0xFF) && all(start + len - 2, 2, 0xFF)) << std::hex << b.addr;
        EXPECT_TRUE(all(lo, 2, 0) && all(hi, 2, 0)) << "neighbours kept, " << std::hex << b.addr;
        put(lo, {0xFF});
        // Wipes the image directly so that no zeroed guard word is left over for the next row.
        EXPECT_EQ(hw_nor_erase(hw_nor_chip_img(chip), 0, 128 * MiB), 0);
    }
}

TEST_F(NorChip, BusyForTheModelledTimeOnThePlatformClock)
{
    make(0x40);
    const uint32_t a = 0x300000;
    EXPECT_EQ(command(cmd_unlock, a), 0x80) << "busy time 0 by default";
    struct kind { const char *name; uint32_t cmd; };
    // A read is an address with no command bits, hence the 0.
    const kind kinds[] = {{"read", 0}, {"program", cmd_program}, {"erase", cmd_erase},
                          {"unlock", cmd_unlock}, {"lock", cmd_lock}};
    for (const kind &k : kinds) {
        ASSERT_EQ(knob("nor-busy", {k.name, "5"}), 0);
        // A program with an empty buffer is a hard error, so one word has to be loaded before the
        // command.
        if (k.cmd == cmd_program)
            load(0, 0x1234);
        wr(hw_nor_ar, k.cmd | a);
        EXPECT_EQ(rd(hw_nor_st), busy_bit) << k.name << ": busy, no status yet";
        plat_clock_advance_ms(4);
        EXPECT_EQ(rd(hw_nor_st) & busy_bit, busy_bit) << k.name;
        // Both the command and the load that follows are refused while the chip is busy, and each
        // leaves one hard error. Neither prolongs the running command, which still ends after 4 +
        // 1 = 5 ms.
        wr(hw_nor_ar, 0x60000000 | a);
        EXPECT_EQ(hard_errors(), 1u) << k.name << ": a command written while busy";
        load(1, 0);
        EXPECT_EQ(hard_errors(), 1u) << k.name << ": a buffer load while busy";
        plat_clock_advance_ms(1);
        EXPECT_EQ(rd(hw_nor_st), 0x00800000u) << k.name << ": done";
        ASSERT_EQ(knob("nor-busy", {"off"}), 0);
        // Leaves the block unlocked for the next row and shows that the chip takes commands again.
        EXPECT_EQ(command(cmd_unlock, a), 0x80);
    }

    /* Stuck: the next command never ends until the knob goes off. */
    ASSERT_EQ(knob("nor-stuck", {"on"}), 0);
    EXPECT_EQ(rd(hw_nor_st), 0x00800000u) << "idle until a command";
    wr(hw_nor_ar, a);
    // Five minutes pass without the command ending, so only the knob can release it.
    plat_clock_advance_ms(300000);
    EXPECT_EQ(rd(hw_nor_st), busy_bit);
    wr(hw_nor_ar, a);
    EXPECT_EQ(hard_errors(), 1u) << "a command while stuck";
    ASSERT_EQ(knob("nor-stuck", {"off"}), 0);
    // The hung command ends with the normal good status once the knob is off.
    EXPECT_EQ(rd(hw_nor_st), 0x00800000u);

    /* all */
    ASSERT_EQ(knob("nor-busy", {"all", "2"}), 0);
    for (uint32_t cmd : {0u, cmd_unlock, cmd_lock, cmd_erase}) {
        wr(hw_nor_ar, cmd | a);
        EXPECT_EQ(rd(hw_nor_st) & busy_bit, busy_bit);
        // Lets the 2 ms run out, or the next command would be refused as busy.
        plat_clock_advance_ms(2);
    }
}

TEST_F(NorChip, StatusKnobEndsTheNextCommandsWithNoEffect)
{
    make(0x40);
    const uint32_t a = 0x400000;
    put(a, {0x00, 0x00});
    // statuses lists the results of the same command given repeatedly, and word_after is the word
    // at the block's start once they have all run.
    struct c { std::vector<std::string> knob; uint32_t cmd; std::vector<uint8_t> statuses; uint16_t word_after; };
    // A fault without a count spoils one command. The count of 2 in the second row gives 0x90
    // twice and then 0x80. In the row with the read fault the command is an erase, which the fault
    // does not touch.
    const c cases[] = {
        {{"erase", "0xA2"}, cmd_erase, {0xA2, 0x80}, 0xFFFF},
        {{"erase", "0x90", "2"}, cmd_erase, {0x90, 0x90, 0x80}, 0xFFFF},
        {{"program", "0x92"}, cmd_program, {0x92, 0x80}, 0x00F0},
        {{"all", "0x84", "2"}, cmd_program, {0x84, 0x84, 0x80}, 0x00F0},
        {{"read", "0x88"}, cmd_erase, {0x80}, 0xFFFF},
        {{"lock", "0x81"}, cmd_lock, {0x81, 0x80}, 0xFFFF},
    };
    for (const c &k : cases) {
        put(a, {0x00, 0x00});
        // Erases the image directly, whatever locks the previous row left, so the row starts from
        // 0xFFFF.
        ASSERT_EQ(hw_nor_erase(hw_nor_chip_img(chip), a, 0x20000), 0);
        EXPECT_EQ(command(cmd_unlock, a), 0x80);
        ASSERT_EQ(knob("nor-status", k.knob), 0) << k.knob[0];
        for (size_t i = 0; i < k.statuses.size(); i++) {
            uint8_t st = k.cmd == cmd_program ? program(a, {0x00F0}) : command(k.cmd, a);
            EXPECT_EQ(st, k.statuses[i]) << k.knob[0] << " command " << i;
            if (i + 1 < k.statuses.size() && k.cmd == cmd_program) {
                // A faulted program must leave the word erased. The last one takes effect: 0xFFFF
                // AND 0x00F0 is 0x00F0.
                EXPECT_EQ(word(a), 0xFFFF) << k.knob[0] << ": no effect";
            }
        }
        EXPECT_EQ(word(a), k.word_after) << k.knob[0];
        // Removes a fault that was not used up, such as the read fault in the erase row.
        ASSERT_EQ(knob("nor-status", {"off"}), 0);
        // The first lock was faulted and the second was not. An erase refused with 0xA2 shows that
        // the block is now locked.
        if (k.cmd == cmd_lock) {
            EXPECT_EQ(command(cmd_erase, a), 0xA2) << "the second lock took effect";
        }
    }
    /* A read with a status fault leaves DA as it was. */
    put(a, {0x34, 0x12});
    EXPECT_EQ(read16(a), 0x1234);
    ASSERT_EQ(knob("nor-status", {"read", "0x88"}), 0);
    // The address differs from the read before, yet DA still shows 0x1234. A caller who does not
    // look at the status would take the old word for the new one.
    EXPECT_EQ(read16(a + 0x100), 0x1234);
    EXPECT_EQ(status(), 0x88);
}

TEST_F(NorChip, CutKnobLandsTheTornBytesThenCutsThePower)
{
    make(0x40);
    const uint32_t a = 0x500000;
    struct c {
        std::vector<std::string> knob;
        uint32_t cmd;
        unsigned before;                /* commands of the kind that complete first */
        uint64_t programmed, erased;    /* bytes of the cut command that landed */
    };
    // A number in the knob picks which command of the kind is cut, 1 if it is left out. torn gives
    // the bytes that land before the power goes: torn=6 lets three of the four words through.
    const c cases[] = {
        {{"program"}, cmd_program, 0, 0, 0},
        {{"program", "torn=6"}, cmd_program, 0, 6, 0},
        {{"program", "2", "torn=2"}, cmd_program, 1, 2, 0},
        {{"erase", "torn=2048"}, cmd_erase, 0, 0, 2048},
        {{"erase"}, cmd_erase, 0, 0, 0},
        {{"all", "3"}, cmd_erase, 2, 0, 0},
        {{"unlock"}, cmd_unlock, 0, 0, 0},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.knob[0] + (k.knob.size() > 1 ? " " + k.knob[1] : ""));
        cuts.clear();
        ASSERT_EQ(hw_nor_erase(hw_nor_chip_img(chip), a, 0x20000), 0);
        if (k.cmd != cmd_unlock) {
            // Each row ends with a power cycle, which locks the blocks again, so the unlock has to
            // be repeated.
            EXPECT_EQ(command(cmd_unlock, a), 0x80);
        }
        // The zeros occupy a to a + 0xFFF. The programs go to a + 0x4000 and a + 0x6000, so the
        // torn program and the torn erase are checked on separate bytes.
        put(a, std::vector<uint8_t>(0x1000, 0));  /* what an erase would clear */
        ASSERT_EQ(knob("nor-cut", k.knob), 0);
        std::vector<uint16_t> words = {0x1111, 0x2222, 0x3333, 0x4444};
        // These commands count towards the cut but must not trigger it. In the row that cuts the
        // third command, the two erases hit locked blocks and return 0xA2, so a refused command
        // counts as well.
        for (unsigned i = 0; i < k.before; i++) {
            if (k.cmd == cmd_program)
                EXPECT_EQ(program(a + 0x6000, words), 0x80);
            else
                EXPECT_EQ(command(k.cmd, a + 0x20000 * (i + 1)), k.cmd == cmd_erase ? 0xA2 : 0x80);
        }
        EXPECT_TRUE(cuts.empty());
        if (k.cmd == cmd_program)
            program(a + 0x4000, words);
        else
            command(k.cmd, a);
        ASSERT_EQ(cuts.size(), 1u);
        EXPECT_EQ(cuts[0], card.get());
        // A word has landed if its byte offset is below the torn length. With 6 bytes, offsets 0,
        // 2 and 4 are programmed and offset 6 stays 0xFFFF.
        for (unsigned i = 0; i < 4; i++)
            EXPECT_EQ(word(a + 0x4000 + 2 * i), 2 * i < k.programmed ? words[i] : 0xFFFF) << i;
        // With torn=2048 the first half of the 0x1000 zeros reads 0xFF and the other half is still
        // zero. With 0 the first check covers no bytes and the second covers the full range.
        EXPECT_TRUE(all(a, k.erased, 0xFF));
        EXPECT_TRUE(all(a + k.erased, 0x1000 - k.erased, 0x00));
        // The hook switched the card off, so power and memory decoding must both return before the
        // next row.
        hw_card_set_power(card.get(), true);
        hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory);
        ASSERT_EQ(knob("nor-cut", {"off"}), 0);
    }

    /* Without a power-off by the host, the chip takes nothing more. */
    hw_set_power_cut_hook([this](const hw_card *c) { cuts.push_back(c); });
    // This hook only records the cut and leaves the card powered, so what follows shows the chip
    // itself refusing to answer.
    cuts.clear();
    ASSERT_EQ(knob("nor-cut", {"read"}), 0);
    wr(hw_nor_ar, a);
    EXPECT_EQ(cuts.size(), 1u);
    EXPECT_EQ(rd(hw_nor_st), 0xFFFFFFFFu);
    EXPECT_EQ(command(cmd_unlock, a), 0xFF);
    // Six rows unlocked the block beforehand and the last row's cut unlock is the seventh. The
    // unlock sent to the dead chip is not counted.
    EXPECT_EQ(hw_nor_chip_count(chip, HW_NOR_UNLOCK), 7u) << "the dead chip decoded nothing";
}

TEST_F(NorChip, KnobsRefuseBadArguments)
{
    make(0x40);
    const struct { const char *knob; std::vector<std::string> args; } bad[] = {
        {"nor-busy", {}}, {"nor-busy", {"write", "5"}}, {"nor-busy", {"read"}}, {"nor-busy", {"read", "-1"}},
        {"nor-busy", {"read", "x"}}, {"nor-stuck", {"yes"}}, {"nor-stuck", {}},
        {"nor-status", {"erase"}}, {"nor-status", {"erase", "0x100"}}, {"nor-status", {"erase", "0xA2", "0"}},
        {"nor-status", {"erase", "0xA2", "1", "2"}}, {"nor-cut", {}}, {"nor-cut", {"format"}},
        {"nor-cut", {"program", "0"}}, {"nor-cut", {"program", "torn=x"}}, {"nor-cut", {"program", "torn=2", "1"}},
        {"nor-cut", {"program", "1", "2"}}, {"nor-trace", {"yes"}},
    };
    // The bad rows include missing arguments, unknown kinds, counts of 0, a status above one byte
    // and torn placed before the count.
    for (const auto &b : bad)
        EXPECT_EQ(knob(b.knob, b.args), -EINVAL) << b.knob << " " << (b.args.empty() ? "" : b.args[0]);
    // 255 is the largest status accepted, as 0x100 is refused above.
    const struct { const char *knob; std::vector<std::string> args; } good[] = {
        {"nor-busy", {"all", "0"}}, {"nor-stuck", {"on"}}, {"nor-stuck", {"off"}},
        {"nor-status", {"lock", "255", "3"}}, {"nor-cut", {"erase", "2", "torn=512"}}, {"nor-cut", {"read", "torn=2"}},
        {"nor-trace", {"clear"}}, {"nor-trace", {"on"}},
    };
    for (const auto &g : good)
        EXPECT_EQ(knob(g.knob, g.args), 0) << g.knob;
    std::string list;
    for (const std::string &l : hw_knob_list(card.get()))
        list += l + "\n";
    // The list shows armed faults in the model's own format: the 255 appears as 0xff and the count
    // as x3. Cuts armed for two kinds stand side by side, so arming one does not replace the
    // other.
    EXPECT_NE(list.find("nor-status KIND BYTE [N]: lock 0xff x3"), std::string::npos) << list;
    EXPECT_NE(list.find("nor-cut KIND [N] [torn=B]: read in 1 torn=2, erase in 2 torn=512"), std::string::npos) << list;
}

TEST_F(NorChip, FailKnobFailsCommandsTouchingItsRange)
{
    make(0x43);
    /* Armed on [0x200100, 0x200110) of a 128 KiB block at 0x200000. */
    const uint32_t blk = 0x200000, next = 0x220000;
    struct c {
        const char *what;
        std::vector<std::string> knob;
        uint32_t cmd, addr;
        unsigned words;                 /* program: words loaded */
        std::vector<uint8_t> statuses;  /* of the same command, repeated */
    };
    // A command fails if any byte it touches is in the range. Three words from 0x2000FC cover up
    // to 0x200101 and meet it, while two words end at 0x2000FF and do not. The range from 0x21FFFF
    // with length 2 takes in 0x220000, so an erase of the next block fails too. A failed program
    // reports 0x90 and a failed erase 0xA0.
    const c cases[] = {
        {"program inside", {"program", "0x200100", "0x10"}, cmd_program, 0x200104, 2, {0x90, 0x80}},
        {"program whose last byte is the range's first", {"program", "0x200100", "0x10"}, cmd_program, 0x2000FC, 3,
         {0x90, 0x80}},
        {"program ending just before", {"program", "0x200100", "0x10"}, cmd_program, 0x2000FC, 2, {0x80}},
        {"program starting at the range's end", {"program", "0x200100", "0x10"}, cmd_program, 0x200110, 1, {0x80}},
        {"program of another kind's range", {"erase", "0x200100", "0x10"}, cmd_program, 0x200100, 1, {0x80}},
        {"three programs", {"program", "0x200100", "0x10", "3"}, cmd_program, 0x200100, 1, {0x90, 0x90, 0x90, 0x80}},
        {"erase of the block holding it", {"erase", "0x200100", "0x10"}, cmd_erase, blk + 0x8000, 0, {0xA0, 0x80}},
        {"erase of the next block", {"erase", "0x200100", "0x10"}, cmd_erase, next, 0, {0x80}},
        {"erase reaching it from the block before", {"erase", "0x21FFFF", "2", "2"}, cmd_erase, next, 0,
         {0xA0, 0xA0, 0x80}},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.what);
        // Prepares both blocks alike: mostly erased, with 0x0F0F at offset 0x100 and sixteen zero
        // bytes at 0x1000 that only an erase could bring back to 0xFF.
        for (uint32_t b : {blk, next}) {
            ASSERT_EQ(hw_nor_erase(hw_nor_chip_img(chip), b, 0x20000), 0);
            put(b + 0x100, {0x0F, 0x0F});
            put(b + 0x1000, std::vector<uint8_t>(16, 0));
            EXPECT_EQ(command(cmd_unlock, b), 0x80);
        }
        ASSERT_EQ(knob("nor-fail", k.knob), 0);
        for (size_t i = 0; i < k.statuses.size(); i++) {
            uint8_t want = k.statuses[i];
            uint8_t st;
            if (k.cmd == cmd_program)
                st = program(k.addr, std::vector<uint16_t>(k.words, 0x00F0));
            else
                st = command(k.cmd, k.addr);
            EXPECT_EQ(st, want) << "command " << i;
            // Integer division rounds down to the block start: 0x208000 becomes 0x200000.
            uint32_t b = k.addr / 0x20000 * 0x20000;
            if (want != 0x80) {
                /* Nothing of a failed command lands. */
                EXPECT_EQ(word(b + 0x100), 0x0F0F);
                EXPECT_TRUE(all(b + 0x1000, 16, 0x00));
                EXPECT_TRUE(all(0x2000FC, 4, 0xFF));
                EXPECT_TRUE(all(0x200104, 4, 0xFF));
            } else if (k.cmd == cmd_erase) {
                EXPECT_TRUE(all(b, 0x20000, 0xFF));
            } else {
                // The word at 0x200100 started as 0x0F0F, and 0x0F0F AND 0x00F0 is 0. The other
                // addresses were erased and take 0x00F0 as written.
                EXPECT_EQ(word(k.addr), k.addr == 0x200100 ? 0x0000 : 0x00F0);
            }
        }
        // Rows whose command misses the range leave the fault armed, and it would otherwise hit
        // the next row.
        ASSERT_EQ(knob("nor-fail", {"off"}), 0);
    }
    EXPECT_EQ(hard_errors(), 0u);
}

TEST_F(NorChip, FailedReadHangsPastTheDriversWaitAndShowTextCounts)
{
    make(0x40);
    const uint32_t a = 0x800000;
    put(a, {0x34, 0x12});
    put(a + 2, {0x78, 0x56});
    // The range is the single byte 0x800003. A read at 0x800002 covers it with its second byte,
    // while one at 0x800000 ends just before it. The last argument lets two reads fail.
    ASSERT_EQ(knob("nor-fail", {"read", "0x800003", "1", "2"}), 0);
    ASSERT_EQ(knob("nor-fail", {"erase", "0x200000", "0x600000"}), 0);
    // Returns the knob's own line from the list, matched by its prefix, or an empty string if
    // there is none.
    auto show = [this] {
        for (const std::string &l : hw_knob_list(card.get()))
            if (l.rfind("nor-fail ", 0) == 0)
                return l;
        return std::string();
    };
    EXPECT_EQ(show(), "nor-fail KIND START LEN [N]|off: read 0x800003+0x1 next 2, erase 0x200000+0x600000 next 1");

    EXPECT_EQ(read16(a), 0x1234) << "the word before the range reads";
    wr(hw_nor_ar, a + 2);
    EXPECT_NE(rd(hw_nor_st) & busy_bit, 0u);
    // A failed read gives no error status; it stays busy instead. It must still be busy after 248
    // s and idle after 256 s.
    plat_clock_advance_ms(248000);
    EXPECT_NE(rd(hw_nor_st) & busy_bit, 0u) << "still busy when the driver's wait has run out";
    plat_clock_advance_ms(8000);
    EXPECT_EQ(rd(hw_nor_st) & busy_bit, 0u) << "the hang ends";
    EXPECT_EQ(show(), "nor-fail KIND START LEN [N]|off: read 0x800003+0x1 next 1, erase 0x200000+0x600000 next 1");
    wr(hw_nor_ar, a + 2);
    // The second failing read has to run out first, since a read issued while it hangs would be
    // refused as busy.
    plat_clock_advance_ms(256000);
    EXPECT_EQ(read16(a + 2), 0x5678) << "the count is used up";
    EXPECT_EQ(show(), "nor-fail KIND START LEN [N]|off: erase 0x200000+0x600000 next 1");
    ASSERT_EQ(knob("nor-fail", {"off"}), 0);
    EXPECT_EQ(show(), "nor-fail KIND START LEN [N]|off: none");

    /* What the knob takes. */
    const std::vector<std::string> bad[] = {
        {}, {"read"}, {"read", "0"}, {"unlock", "0", "2"}, {"all", "0", "2"}, {"read", "0", "0"},
        {"read", "0x8000000", "2"}, {"read", "0", "2", "0"}, {"read", "0", "2", "1", "1"}, {"read", "x", "2"},
    };
    // 0x8000000 is 128 MiB, the first address past the end of this chip. Ranges of length 0 and
    // counts of 0 are refused too, as are the kinds unlock and all. A refused setting arms
    // nothing, as the next check shows.
    for (const auto &b : bad)
        EXPECT_EQ(knob("nor-fail", b), -EINVAL) << (b.empty() ? "" : b[0]) << " " << b.size();
    EXPECT_EQ(show(), "nor-fail KIND START LEN [N]|off: none");
    EXPECT_EQ(hard_errors(), 0u);
}

TEST_F(NorChip, RegisterBlockHoldsOnlyTheFourRegisters)
{
    make(0x40);
    wr(hw_nor_ctr, 0x60808000);
    EXPECT_EQ(rd(hw_nor_ctr), 0x60808000u) << "CTR keeps what is written";
    wr(hw_nor_st, 0x7F000000);
    EXPECT_EQ(rd(hw_nor_st), 0x00800000u) << "ST bits 24-30 read 0";
    for (uint32_t off : {0xF0004u, 0xF00FCu, 0xF0104u, 0xF0204u, 0xF0300u + 0u}) {
        if (off == hw_nor_st)
            continue;
        // The read and the write each count as one hard error, hence 2 per offset.
        rd(off);
        wr(off, 0);
        EXPECT_EQ(hard_errors(), 2u) << std::hex << off;
    }
    /* The register table reaches them with 8-byte accesses: the low half. */
    hw_mmio_write(card.get(), 0, hw_nor_ctr, 8, 0xFFFFFFFF00808000ull);
    // The 8-byte write carried ones in its upper half, and they are gone: only the low 32 bits
    // reach the register.
    EXPECT_EQ(hw_mmio_read(card.get(), 0, hw_nor_ctr, 8), 0x00808000ull);
    EXPECT_EQ(hw_mmio_read(card.get(), 0, hw_nor_st, 8) >> 32, 0u);
    EXPECT_EQ(hard_errors(), 0u);
    hw_mmio_read(card.get(), 0, 0xF0304, 4);
    EXPECT_EQ(hard_errors(), 1u) << "the upper half of ST is no register of its own";

    ASSERT_EQ(knob("link-down", {"on"}), 0);
    // With the link down, reads give all ones and are not counted as hard errors. ST then reads
    // idle again, so the chip kept its state.
    for (uint32_t off : {hw_nor_ar, hw_nor_da, hw_nor_ctr, hw_nor_st})
        EXPECT_EQ(rd(off), 0xFFFFFFFFu);
    ASSERT_EQ(knob("link-down", {"off"}), 0);
    EXPECT_EQ(rd(hw_nor_st), 0x00800000u);
}

TEST_F(NorChip, CountersAndTraceNameEveryCommand)
{
    make(0x40);
    // The trace keeps the address as written, 0x20002, and does not round it to the start of the
    // block.
    command(cmd_unlock, 0x20002);
    program(0x20000, {1});
    read16(0x20000);
    command(cmd_lock, 0x20000);
    command(cmd_erase, 0x20000);
    wr(hw_nor_ar, 0x50000000);      /* no NOR command: the loader's */
    wr(hw_nor_ar, 0x70000000);
    const std::vector<std::pair<hw_nor_kind, uint64_t>> want = {
        {HW_NOR_UNLOCK, 0x20002}, {HW_NOR_PROGRAM, 0x20000}, {HW_NOR_READ, 0x20000},
        {HW_NOR_LOCK, 0x20000}, {HW_NOR_ERASE, 0x20000}};
    std::vector<std::pair<hw_nor_kind, uint64_t>> got;
    for (const hw_nor_cmd &c : hw_nor_chip_trace(chip))
        got.emplace_back(c.kind, c.addr);
    EXPECT_EQ(got, want);
    // The refused erase counts as well: the block had just been locked. The two other AR values
    // written above belong to no kind and change no counter.
    for (int k = 0; k < HW_NOR_KINDS; k++)
        EXPECT_EQ(hw_nor_chip_count(chip, (hw_nor_kind)k), 1u) << k;
    hw_nor_chip_trace_clear(chip);
    EXPECT_TRUE(hw_nor_chip_trace(chip).empty());
    EXPECT_EQ(hw_nor_chip_count(chip, HW_NOR_READ), 1u) << "counters stay";

    /* nor-trace on: each command in the model's log too. */
    ASSERT_EQ(knob("nor-trace", {"on"}), 0);
    // This block was never unlocked, so the erase is refused, yet it is logged, traced and
    // counted.
    command(cmd_erase, 0x40000);
    read16(0x40002);
    ASSERT_EQ(knob("nor-trace", {"off"}), 0);
    // Comes after logging was switched off, so it is absent from the log but still appears in the
    // counters and the trace.
    command(cmd_lock, 0x40000);
    std::vector<std::string> lines;
    for (const std::string &l : log.lines())
        if (l.find(" NOR ") != std::string::npos)
            lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{"card T: NOR erase 0x40000", "card T: NOR read 0x40002"}));
    std::string list;
    for (const std::string &l : hw_knob_list(card.get()))
        list += l + "\n";
    EXPECT_NE(list.find("nor-trace on|off|clear: off, read=2 program=1 erase=2 unlock=1 lock=2; last: "
                        "erase@0x40000 read@0x40002 lock@0x40000\n"),
              std::string::npos)
        << list;
}

TEST_F(NorChip, V1BanksWordCommandsAndTheGrant)
{
    make(0x31);
    EXPECT_EQ(hw_nor_chip_img(chip)->size, 16 * MiB);
    put(0x7F0000, {0x34, 0x12});           /* manufacturing bank */
    put(8 * MiB + 0x7F0000, {0x78, 0x56}); /* software bank */
    // V1 commands address words, so a byte address is halved: 0x7F0000 becomes 0x3F8000.
    const uint32_t w = 0x7F0000 / 2;

    /* Reads in either bank; AR reads ready and the last value. */
    wr(hw_nor_ar, v1_read | w);
    // In a V1 AR, bit 31 set means ready. That is the opposite of ST on a V2 chip, where the same
    // bit means busy.
    EXPECT_EQ(rd(hw_nor_ar), busy_bit | v1_read | w);
    EXPECT_EQ(rd(hw_nor_da) & 0xFFFF, 0x1234u);
    // The bank is not part of the address. The same AR value now reaches 8 MiB + 0x7F0000.
    wr(hw_nor_ctr, v1_sw_bank);
    wr(hw_nor_ar, v1_read | w);
    EXPECT_EQ(rd(hw_nor_da) & 0xFFFF, 0x5678u);

    /* Programs AND the word into the software bank. */
    wr(hw_nor_da, 0xFF0F);
    wr(hw_nor_ar, v1_program | (w + 1));
    EXPECT_EQ(word(8 * MiB + 0x7F0002), 0xFF0F);
    // The second program clears further bits of the same word: 0xFF0F AND 0xF0FF is 0xF00F.
    wr(hw_nor_da, 0xF0FF);
    wr(hw_nor_ar, v1_program | (w + 1));
    EXPECT_EQ(word(8 * MiB + 0x7F0002), 0xF00F);

    /* Busy clears AR's ready bit. */
    ASSERT_EQ(knob("nor-busy", {"read", "3"}), 0);
    wr(hw_nor_ar, v1_read | 5);
    EXPECT_EQ(rd(hw_nor_ar), v1_read | 5u);
    wr(hw_nor_ar, v1_read | 6);
    EXPECT_EQ(hard_errors(), 1u) << "a command while busy";
    plat_clock_advance_ms(3);
    EXPECT_EQ(rd(hw_nor_ar), busy_bit | v1_read | 6u) << "the refused command still shows in AR";
    ASSERT_EQ(knob("nor-busy", {"off"}), 0);

    /* The manufacturing bank takes no program or erase. */
    wr(hw_nor_ctr, 0);
    wr(hw_nor_da, 0);
    wr(hw_nor_ar, v1_program | w);
    // A program in this bank is a hard error instead of a failed status, and the word stays as it
    // was.
    EXPECT_EQ(hard_errors(), 1u);
    EXPECT_EQ(word(0x7F0000), 0x1234);
    wr(hw_nor_ctr, v1_sw_bank);

    /* The grant: erases need it, it lasts over erases until another write. */
    struct c { const char *what; std::vector<uint32_t> writes; bool granted; };
    // The second row copies the five grant values through a pointer range. An extra write after
    // the grant cancels it, even a read command, while starting again from the first value in the
    // middle is allowed.
    const c cases[] = {
        {"no grant", {}, false},
        {"the grant", {grant, grant + 5}, true},
        {"grant broken by a read", {0, 0x50000000, 0x57000000, 0, 0x50000000, v1_read}, false},
        {"grant out of order", {0, 0x57000000, 0x50000000, 0, 0x50000000}, false},
        {"grant missing its end", {0, 0x50000000, 0x57000000, 0}, false},
        {"a restart inside the grant", {0, 0x50000000, 0, 0x50000000, 0x57000000, 0, 0x50000000}, true},
        {"grant broken by another value", {0, 0x50000000, 0x57000000, 0, 0x50000000, 0x12345678}, false},
    };
    for (const c &k : cases) {
        // Only the low byte is cleared, so a refused erase leaves the word 0xFF00 and a granted
        // one gives 0xFFFF.
        put(8 * MiB + 0x10000, {0});
        for (uint32_t v : k.writes)
            wr(hw_nor_ar, v);
        // The word address is 0x8007, byte 0x1000E, so the erase is aimed inside the block and
        // still has to clear it from its start.
        wr(hw_nor_ar, v1_erase | (0x10000 / 2 + 7));
        EXPECT_EQ(hard_errors(), k.granted ? 0u : 1u) << k.what;
        EXPECT_EQ(word(8 * MiB + 0x10000), k.granted ? 0xFFFF : 0xFF00) << k.what;
    }

    /* One grant, several erases: 64 KiB blocks, 8 KiB ones at the bank's top. */
    for (uint32_t v : grant)
        wr(hw_nor_ar, v);
    struct e { uint64_t addr, start, len; };
    // Up to 0x7F0000 a block of the bank is 64 KiB, above that 8 KiB. So 0x7F3FFE lies in the
    // block that starts at 0x7F2000.
    const e erases[] = {{0x0, 0x0, 0x10000}, {0x7EFFFE, 0x7E0000, 0x10000}, {0x7F0000, 0x7F0000, 0x2000},
                        {0x7F3FFE, 0x7F2000, 0x2000}, {0x7FE000, 0x7FE000, 0x2000}};
    for (const e &x : erases) {
        uint64_t start, len;
        hw_nor_block_of(HW_GEN_V1, 8 * MiB + x.addr, &start, &len);
        EXPECT_EQ(start, 8 * MiB + x.start);
        EXPECT_EQ(len, x.len);
        put(start, {0});
        put(start + x.len - 1, {0});
        // The topmost block ends at 16 MiB, the end of the image, so there is no byte after it to
        // use as a guard.
        bool next = start + x.len < 16 * MiB;
        if (next)
            put(start + x.len, {0});
        wr(hw_nor_ar, v1_erase | (uint32_t)(x.addr / 2));
        EXPECT_TRUE(all(start, 1, 0xFF) && all(start + x.len - 1, 1, 0xFF)) << std::hex << x.addr;
        if (next) {
            EXPECT_TRUE(all(start + x.len, 1, 0)) << std::hex << x.addr;
            // Clears the guard byte through the image and not with a command, so the write
            // sequence seen by the chip, and with it the grant, is undisturbed.
            ASSERT_EQ(hw_nor_erase(hw_nor_chip_img(chip), start + x.len, 1), 0);
        }
    }
    EXPECT_EQ(hard_errors(), 0u);
    EXPECT_TRUE(all(0x7F0000, 1, 0x34)) << "the manufacturing bank untouched";

    std::vector<std::pair<hw_nor_kind, uint64_t>> head;
    // Keeps the first three commands, which are enough to check how addresses are recorded.
    for (const hw_nor_cmd &c : hw_nor_chip_trace(chip))
        if (head.size() < 3)
            head.emplace_back(c.kind, c.addr);
    EXPECT_EQ(head, (std::vector<std::pair<hw_nor_kind, uint64_t>>{
                        {HW_NOR_READ, 0x7F0000}, {HW_NOR_READ, 8 * MiB + 0x7F0000}, {HW_NOR_PROGRAM, 8 * MiB + 0x7F0002}}))
        << "image addresses: the word doubled, plus 8 MiB in the software bank";

    /* Torn V1 program and erase. */
    ASSERT_EQ(knob("nor-cut", {"program", "torn=2"}), 0);
    // A V1 program writes one word of two bytes, so torn=2 lets it land completely and the power
    // goes afterwards. Word address 0x100 is byte 0x200 of the software bank.
    wr(hw_nor_da, 0x0000);
    wr(hw_nor_ar, v1_program | 0x100);
    EXPECT_EQ(cuts.size(), 1u);
    EXPECT_EQ(word(8 * MiB + 0x200), 0x0000);
}

/* ---- Seeding --------------------------------------------------------------------- */

namespace {

uint32_t le32(const std::vector<uint8_t> &b, size_t off)
{
    // The top byte is widened to unsigned before the shift, because 0x80 or more shifted by 24
    // would not fit a signed int.
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | (uint32_t)b[off + 3] << 24;
}

uint16_t le16(const std::vector<uint8_t> &b, size_t off)
{
    return (uint16_t)(b[off] | b[off + 1] << 8);
}

std::string text(const std::vector<uint8_t> &b, size_t off, size_t len)
{
    // Built from a range and not from a C string, so NUL padding stays in the result and can be
    // compared.
    return std::string(b.begin() + (long)off, b.begin() + (long)(off + len));
}

// Each test gets a temporary folder of its own, removed afterwards with the card folders in it.
class NorSeed : public ::testing::Test {
protected:
    void SetUp() override { tmp = ztc_make_temp_dir("norseed"); }
    void TearDown() override { ztc_remove_tree(tmp); }

    /* The whole NOR of a new card, as flash bytes. */
    std::vector<uint8_t> mkcard(const std::string &name, const hw_mkcard_args &args)
    {
        std::string err;
        EXPECT_EQ(hw_mkcard(tmp + "/" + name, args, &err), 0) << err;
        int fd = open((tmp + "/" + name + "/nor.img").c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        struct stat st;
        fstat(fd, &st);
        hw_nor_img img;
        // The file is read through the image functions, the same way the chip tests look at their
        // flash.
        EXPECT_EQ(hw_nor_img_attach(&img, fd, (uint64_t)st.st_size), 0);
        std::vector<uint8_t> b(img.size);
        EXPECT_EQ(hw_nor_read(&img, 0, b.data(), b.size()), 0);
        close(fd);
        return b;
    }

    /* Checks the die-ID block and marks it seen. */
    void check_dieids(std::vector<uint8_t> &nor, std::vector<bool> &seen, uint64_t at, const char *serial,
                      unsigned controllers, unsigned slices, unsigned channels, unsigned len)
    {
        // Slices are numbered across controllers. With 12 slices and 2 controllers there are 6 to
        // each, so slice 7 is slice 1 of controller 1.
        unsigned per = slices / controllers;
        for (unsigned s = 0; s < slices; s++)
            for (unsigned c = 0; c < 4; c++)
                for (unsigned k = 0; k < 4; k++) {
                    // A slice takes 4 channels x 4 subchannels x 32 bytes = 512 bytes. Slice 1,
                    // channel 2, subchannel 3 is at 512 + 11 * 32 = 864.
                    uint64_t o = at + s * 512 + (c * 4 + k) * 32;
                    SCOPED_TRACE("slice " + std::to_string(s) + " channel " + std::to_string(c) + " subchannel " +
                                 std::to_string(k));
                    uint8_t id[16] = {};
                    bool present = c < channels;
                    if (present)
                        hw_nand_die_id(serial, s / per, s % per, c, k, id, len / 2);
                    for (unsigned j = 0; j < 32; j++) {
                        // An entry holds the id, then its bitwise complement, then zeros up to 32
                        // bytes. With len 16 that is 8, 8 and 16 bytes. For a channel the card
                        // lacks, the entry is zero throughout.
                        uint8_t want = !present || j >= len ? 0 : j < len / 2 ? id[j] : (uint8_t)~id[j - len / 2];
                        EXPECT_EQ(nor[o + j], want) << j;
                        seen[o + j] = true;
                    }
                    // An id of zeros would match an entry whose first half was never filled in, so
                    // the generated id itself must not be zero.
                    if (present && len) {
                        bool zero = true;
                        for (unsigned j = 0; j < len / 2; j++)
                            zero &= id[j] == 0;
                        EXPECT_FALSE(zero);
                    }
                }
    }

    void check_otp(std::vector<uint8_t> &nor, std::vector<bool> &seen, uint64_t at, const std::string &serial,
                   const std::string &board)
    {
        // A copy, because the checksum field is cleared further down and nor must keep its bytes.
        std::vector<uint8_t> r(nor.begin() + (long)at, nor.begin() + (long)at + 376);
        EXPECT_EQ(le16(r, 0), 4);
        // Neither the board name nor the serial may be longer than 16 characters, or the padding
        // length would wrap round to a huge value.
        EXPECT_EQ(text(r, 2, 16), board + std::string(16 - board.size(), '\0'));
        EXPECT_EQ(text(r, 82, 16), serial + std::string(16 - serial.size(), '\0'));
        EXPECT_EQ(le16(r, 98), 0x0F34);
        EXPECT_EQ(le16(r, 344), 0);
        EXPECT_EQ(r[18 + 63], 0) << "texts NUL-padded";
        EXPECT_NE(text(r, 18, 3), std::string(3, '\0')) << "a manufacturer text";
        EXPECT_NE(text(r, 100, 3), std::string(3, '\0')) << "a copyright text";
        for (size_t i = 168; i < 344; i++)
            EXPECT_EQ(r[i], 0) << "unused byte " << i;
        // The checksum covers the whole 376-byte record with its own field set to zero, so the
        // stored value is saved before the field is cleared.
        uint32_t crc = le32(r, 164);
        memset(&r[164], 0, 4);
        EXPECT_EQ(hw_gen2_crc32(0, r.data(), r.size()), crc);
        for (size_t i = 0; i < 376; i++)
            seen[at + i] = true;
    }

    // Call it last, after the check functions have marked their bytes. Any unmarked byte other
    // than 0xFF then means that something was written outside the known records.
    static void expect_erased_but(const std::vector<uint8_t> &nor, const std::vector<bool> &seen)
    {
        size_t bad = 0, first = 0;
        // The order of the conditions matters: bad++ runs only for a stray byte, and first is set
        // only while the count is still 0.
        for (size_t i = 0; i < nor.size(); i++)
            if (!seen[i] && nor[i] != 0xFF && !bad++)
                first = i;
        EXPECT_EQ(bad, 0u) << "first byte not erased at 0x" << std::hex << first;
    }

    std::string tmp;
};

} // namespace

TEST(NorCrc, Crc32Vectors)
{
    const struct { const char *data; uint32_t seed, crc; } v[] = {
        {"123456789", 0xFFFFFFFF, 0x340BC6D9}, {"123456789", 0, 0x2DFD2D88},
        {"abc", 0, 0xCA6598D0},                {"abc", 0xFFFFFFFF, 0xCADBBE3D},
        {"", 0x12345678, 0x12345678},
    };
    for (const auto &x : v)
        EXPECT_EQ(hw_gen2_crc32(x.seed, x.data, strlen(x.data)), x.crc) << x.data;
    // The result of the first part serves as the seed for the second, and it equals the checksum
    // of the nine digits taken at once.
    EXPECT_EQ(hw_gen2_crc32(hw_gen2_crc32(0, "1234", 4), "56789", 5), 0x2DFD2D88u) << "chained through the seed";
    /* Lengths around the 8-byte steps of a wide CRC and starts off alignment. */
    std::vector<uint8_t> b(4104);
    // Without the i >> 8 term the pattern would repeat after 256 bytes, and a block read from the
    // wrong place could give the same checksum.
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (uint8_t)((i * 131 + 7) ^ (i >> 8));
    const struct { size_t off, len; uint32_t crc; } cases[] = {
        {0, 1, 0xB39985D1},   {1, 7, 0xFAE6EBB7},   {3, 8, 0x727DA2E4},    {5, 9, 0x141BBA47},
        {7, 15, 0x904DED08},  {0, 512, 0xA46F8A63}, {1, 511, 0x7F8DDE5C},  {2, 4096, 0x286DD5D8},
        {0, 4104, 0xAF0DC8F7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hw_gen2_crc32(0xFFFFFFFF, b.data() + c.off, c.len), c.crc) << "offset " << c.off << " length " << c.len;
}

TEST_F(NorSeed, V2CardCarriesItsIdentityAndDieIds)
{
    HwLogCapture log;
    struct c { const char *name; hw_mkcard_args args; unsigned controllers, channels; std::string board; };
    // The first row leaves the arguments at their defaults and expects device 0x40 with one
    // controller. The second asks for device 0x42 with two controllers, which has three channels.
    const c cases[] = {
        {"A", {}, 1, 4, "MODEL-0040"},
        {"B2", {0x42, 2u, {}, {}}, 2, 3, "MODEL-0042"},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> nor = mkcard(k.name, k.args);
        ASSERT_EQ(nor.size(), 128 * MiB);
        std::vector<bool> seen(nor.size());
        check_otp(nor, seen, 0x18000, k.name, k.board);

        std::vector<uint8_t> oem(nor.begin() + 0x1F000, nor.begin() + 0x1F000 + 174);
        EXPECT_EQ(le16(oem, 0), 3);
        EXPECT_EQ(text(oem, 2, 8), "ZTC     ");
        // These texts are padded with spaces, unlike the NUL-padded ones in the OTP record.
        EXPECT_EQ(text(oem, 10, 16), k.board + std::string(16 - k.board.size(), ' '));
        EXPECT_EQ(text(oem, 150, 16), k.name + std::string(16 - strlen(k.name), ' '));
        EXPECT_EQ(le32(oem, 166), 0u) << "OUI24";
        // This checksum covers the 170 bytes in front of it, so its own field needs no clearing.
        EXPECT_EQ(le32(oem, 170), hw_gen2_crc32(0, oem.data(), 170));
        for (size_t i = 0; i < 174; i++)
            seen[0x1F000 + i] = true;

        // On the three-channel card the entries of the fourth channel must be zero, not erased,
        // and they are marked as seen like the others.
        check_dieids(nor, seen, 0x10000, k.name, k.controllers, 12, k.channels, 32);
        expect_erased_but(nor, seen);
    }
    EXPECT_TRUE(log.take_hard_errors().empty());
}

TEST_F(NorSeed, V1CardSeedsTheManufacturingAndSoftwareBanks)
{
    HwLogCapture log;
    struct c { const char *name; hw_mkcard_args args; unsigned len; };
    // The second card names a different NAND part, and its die entries use 16 bytes where the
    // first card's use 32: an 8-byte id and its complement.
    const c cases[] = {
        {"V", {0x31, {}, {}, {}}, 32},
        {"N", {0x31, {}, std::string("numonyx-gw3f2"), {}}, 16},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> nor = mkcard(k.name, k.args);
        ASSERT_EQ(nor.size(), 16 * MiB);
        std::vector<bool> seen(nor.size());
        check_otp(nor, seen, 0x7F0000, k.name, "MODEL-0031");
        // The die ids are in the software bank, while the OTP record checked before is in the
        // manufacturing bank.
        check_dieids(nor, seen, 8 * MiB + 0x7F4000, k.name, 1, 16, 4, k.len);
        expect_erased_but(nor, seen);
    }
    EXPECT_TRUE(log.take_hard_errors().empty());
}

TEST_F(NorSeed, CardFromFolderServesItsNorImage)
{
    HwLogCapture log;
    std::string err;
    ASSERT_EQ(hw_mkcard(tmp + "/A", {}, &err), 0) << err;
    // The first round finds the word at 0x100000 erased and programs 0x00A5. The second opens the
    // same folder again and must find that value.
    for (int round = 0; round < 2; round++) {
        hw_card *c;
        ASSERT_EQ(hw_card_open(tmp + "/A", &c, &err), 0) << err;
        hw_cfg_write(c, 0x04, 2, hw_cmd_memory);
        hw_mmio_write(c, 0, hw_nor_ar, 4, 0x18000);
        EXPECT_EQ(hw_mmio_read(c, 0, hw_nor_da, 4) >> 16, 4u) << "the OTP version through the chip";
        hw_mmio_write(c, 0, hw_nor_ar, 4, 0x100000);
        EXPECT_EQ(hw_mmio_read(c, 0, hw_nor_da, 4) >> 16, round ? 0x00A5u : 0xFFFFu) << "kept in nor.img";
        // Unlock, load index 0, program. In the second round the same value is programmed over
        // itself, which changes nothing.
        hw_mmio_write(c, 0, hw_nor_ar, 4, 0x60100000);
        hw_mmio_write(c, 0, hw_nor_da, 4, 0x00A5);
        hw_mmio_write(c, 0, hw_nor_ar, 4, 0x30100000);
        EXPECT_EQ(hw_mmio_read(c, 0, hw_nor_st, 4), 0x00800000u);
        ASSERT_EQ(hw_card_close(c, HW_END_STOP, &err), 0) << err;
    }
    /* A card without a folder has an erased image of its own. */
    hw_conf conf;
    ASSERT_EQ(hw_conf_defaults(0x43, &conf, &err), 0);
    conf.serial = "M";
    // A plain pointer, so it is destroyed by hand below. The chip belongs to the card and must not
    // be used after that.
    hw_card *m = hw_gen2_card_create(conf, HW_START_POWER_CYCLE, {});
    hw_nor_chip *chip = hw_nor_chip_of(m);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(hw_nor_chip_img(chip)->size, 128 * MiB);
    uint8_t b[4];
    ASSERT_EQ(hw_nor_read(hw_nor_chip_img(chip), 0x18000, b, 4), 0);
    EXPECT_EQ(le32(std::vector<uint8_t>(b, b + 4), 0), 0xFFFFFFFFu);
    hw_card_destroy(m);
    EXPECT_TRUE(log.take_hard_errors().empty());
}

/* The image file outlives the card: what the chip programmed and erased is
 * there after a restart and after a power cut, and the next card's chip
 * still only clears bits. */
TEST_F(NorSeed, ImageFileKeepsContentsOverRestartAndPowerCut)
{
    HwLogCapture log;
    std::string err;
    hw_conf conf;
    ASSERT_EQ(hw_conf_defaults(0x43, &conf, &err), 0) << err;
    conf.serial = "P";
    std::string path = tmp + "/nor.img";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)hw_gen2_nor_bytes(conf)), 0);
    hw_nor_img img;
    ASSERT_EQ(hw_nor_img_attach(&img, fd, hw_gen2_nor_bytes(conf)), 0);
    // ftruncate only sets the size. The erase brings the image to the all-ones state that the
    // first card is expected to read.
    ASSERT_EQ(hw_nor_erase(&img, 0, img.size), 0);

    // These helpers take the card as an argument because three cards are created in turn on the
    // same file.
    auto wr = [](hw_card *c, uint32_t off, uint32_t v) { hw_mmio_write(c, 0, off, 4, v); };
    auto read16 = [](hw_card *c, uint32_t a) {
        hw_mmio_write(c, 0, hw_nor_ar, 4, a);
        return (uint16_t)(hw_mmio_read(c, 0, hw_nor_da, 4) >> 16);
    };
    // Unlocks the block first, so it does not depend on locks that an earlier card may have held.
    auto program = [&](hw_card *c, uint32_t a, uint16_t w) {
        wr(c, hw_nor_ar, cmd_unlock | a);
        wr(c, hw_nor_da, w);
        wr(c, hw_nor_ar, cmd_program | a);
        return (uint8_t)(hw_mmio_read(c, 0, hw_nor_st, 4) >> 16);
    };
    const uint32_t bb = 0x200000, pe = 0x800000;
    const struct {
        hw_start start;
        bool cut;                       /* the last card went with a power cut */
    } lives[] = {{HW_START_POWER_CYCLE, false}, {HW_START_RELOAD, false}, {HW_START_POWER_CYCLE, true}};
    hw_card *c = nullptr;
    for (size_t i = 0; i < sizeof(lives) / sizeof(lives[0]); i++) {
        SCOPED_TRACE(i);
        // The three cards share one descriptor. The test opened it and closes it after the last
        // card is gone.
        c = hw_gen2_card_create(conf, lives[i].start, {}, fd);
        ASSERT_NE(c, nullptr);
        hw_cfg_write(c, 0x04, 2, hw_cmd_memory);
        if (i == 0) {
            EXPECT_EQ(read16(c, bb), 0xFFFF) << "erased reads all ones";
            EXPECT_EQ(program(c, bb, 0xFF00), 0x80);
            EXPECT_EQ(program(c, pe + 0x20000, 0x1234), 0x80);
            EXPECT_EQ(program(c, pe + 0x40000, 0x5678), 0x80);
            wr(c, hw_nor_ar, cmd_unlock | (pe + 0x40000));
            // Undoes the 0x5678 programmed just before, so the next card must read 0xFFFF there.
            wr(c, hw_nor_ar, cmd_erase | (pe + 0x40000));
        } else if (i == 1) {
            EXPECT_EQ(read16(c, bb), 0xFF00);
            EXPECT_EQ(read16(c, pe + 0x20000), 0x1234);
            EXPECT_EQ(read16(c, pe + 0x40000), 0xFFFF) << "the erase stays";
            // The word was 0xFF00, and 0xFF00 AND 0x0FF0 is 0x0F00. The cleared bits come from the
            // previous card's program, read back from the file.
            EXPECT_EQ(program(c, bb, 0x0FF0), 0x80);
            EXPECT_EQ(read16(c, bb), 0x0F00) << "programming only clears bits";
        } else {
            EXPECT_EQ(read16(c, bb), 0x0F00) << "survives the power cut";
            EXPECT_EQ(read16(c, pe + 0x20000), 0x1234);
        }
        // cut describes how the previous card ended, so the next row decides whether this card
        // loses power before it is destroyed. The index test comes first and keeps the last round
        // from reading past the table.
        if (i + 1 < sizeof(lives) / sizeof(lives[0]) && lives[i + 1].cut)
            hw_card_set_power(c, false);
        hw_card_destroy(c);
    }
    close(fd);
    EXPECT_TRUE(log.take_hard_errors().empty());
}

/* The queue engine: request ring consumption, DMA groups and their
 * responses, DPP checksums, the one-shot interrupt, misc posts, timers on
 * the clock, what a restart keeps, the knobs and bad DMA. */
#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_gen2.h"
#include "gen2/hw_rings.h"
#include "hw_test.h"
#include "test_util.h"

#include "kplat/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct card_deleter {
    void operator()(hw_card *c) const { hw_card_destroy(c); }
};
using card_ptr = std::unique_ptr<hw_card, card_deleter>;
using saved_regs = std::vector<std::pair<std::string, uint64_t>>;

constexpr uint64_t ring_bus = 0x100000, data_bus = 0x200000, back_bus = 0x300000;
constexpr uint32_t data_len = 6 * 8192;

// ctx is the fixture's msis counter; it is atomic so that the sink may be called from a thread
// other than the test's.
void count_msi(void *ctx, hw_card *, uint64_t, uint32_t)
{
    ++*static_cast<std::atomic<int> *>(ctx);
}

// Bitwise reflected CRC-16 with polynomial 0xA001, start value 0xFFFF and no final inversion. It
// gives the tests a reference of their own to hold the card's checksums against.
uint16_t crc16(const uint8_t *p, size_t n)
{
    uint16_t c = 0xFFFF;
    while (n--) {
        c ^= *p++;
        for (int b = 0; b < 8; b++)
            c = c & 1 ? (c >> 1) ^ 0xA001 : c >> 1;
    }
    return c;
}

// A test calls make() for a card, then program() to give it ring addresses. It then queues work
// with put_entries() or a knob and calls idle() before it looks at registers or ring memory.
class Rings : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The card goes first: map and the buffers are declared after it and would otherwise be
        // destroyed while it still exists. Messages from its destruction also reach the check
        // below.
        card.reset();
        // A test may have left the clock in manual mode, which would carry over into the next
        // test.
        plat_clock_set_speed(1);
        // A test that provokes hard errors must take them itself; whatever is left in the log
        // fails it here.
        EXPECT_TRUE(log.take_hard_errors().empty());
    }

    void make(uint16_t device = 0x40, hw_start start = HW_START_POWER_CYCLE, const saved_regs &saved = {})
    {
        std::string err;
        ASSERT_EQ(hw_conf_defaults(device, &conf, &err), 0) << err;
        conf.controllers = 1;
        conf.serial = "RINGS01";
        // Destroys the old card before the next is built; the reset below alone would create the
        // new one while the old still lived.
        card.reset();
        card.reset(hw_gen2_card_create(conf, start, saved));
        hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory | hw_cmd_master);
        // The MSI capability's message control word sits at offset 2, and its bit 0 enables MSI.
        hw_cfg_write(card.get(), hw_cap_msi + 2, 2, 1);
        // The directions matter: data may only be read by the card and back only written, which
        // BadDmaIsAHardError relies on.
        map.maps = {{ring_bus, 3 * 0x10000, HW_DMA_BIDIRECTIONAL, area.data()},
                    {data_bus, data_len, HW_DMA_TO_DEVICE, data.data()},
                    {back_bus, data_len, HW_DMA_FROM_DEVICE, back.data()}};
        hw_card_set_dma_map(card.get(), {fake_find, &map});
        hw_card_set_msi_sink(card.get(), {count_msi, &msis});
        wr(0x40200, 0xFFFF);            /* module controllers out of reset */
        /* A host starting its rings afresh hands the card zeroed entries. */
        if (!rd(hw_rings_resp_ins))
            std::fill(area.begin() + 0x10000, area.begin() + 0x20000, 0);
    }
    void restart(hw_start start)
    {
        // The retained values must be read out before make(), which destroys the card they come
        // from.
        saved_regs saved = hw_retained_values(card.get());
        make(conf.device, start, saved);
    }
    void program()
    {
        // The three rings lie back to back in area, 64 KB each: requests at 0, responses at
        // 0x10000, errors at 0x20000.
        wr(hw_rings_op_base, ring_bus);
        wr(hw_rings_resp_base, ring_bus + 0x10000);
        wr(hw_rings_err_base, ring_bus + 0x20000);
    }
    void knob(const std::string &name, const std::vector<std::string> &args)
    {
        std::string err;
        ASSERT_EQ(hw_knob_set(card.get(), name, args, &err), 0) << err;
    }
    uint64_t rd(uint32_t off) { return hw_mmio_read(card.get(), 0, off, 8); }
    void wr(uint32_t off, uint64_t v) { hw_mmio_write(card.get(), 0, off, 8, v); }
    // The assertion only leaves this helper, so a test runs on after a timeout, though it is
    // marked failed.
    void idle() { ASSERT_TRUE(hw_rings_wait_idle(card.get(), 5000)); }

    /* Entries for every meta slice in [0, n): entry i moves 8 KB at bus + i x 8 KB
     * to or from SRAM word 0 of channel 1, in groups of four. */
    void put_entries(unsigned n, uint8_t op, uint64_t bus)
    {
        // Starts from the current insertion offset, so a second call continues behind the first:
        // six entries leave it at 96.
        uint64_t ins = rd(hw_rings_op_ins);
        for (unsigned i = 0; i < n; i++) {
            // With n = 6, entry 4 has group 1, pos 0 and in_group = min(4, 6 - 4) = 2, so the last
            // group may be short.
            unsigned group = i / 4, pos = i % 4, in_group = std::min(4u, n - 4 * group);
            // Meta slice in the top four bits, operation from bit 48, channel 1 as bit 46, and the
            // tag at the bottom. Tags step by 8 per group: entry 4 gets tag 8, entry 5 tag 9.
            uint64_t w0 = (uint64_t)i << 60 | (uint64_t)op << 48 | (uint64_t)(1u << 14) << 32 | (pos + 8 * group);
            if (!pos)
                w0 |= (uint64_t)in_group << 13;
            // The length counts units of 64 bytes, so 8 KB is 128, placed above a 48-bit bus
            // address.
            uint64_t w1 = (bus + i * 8192ULL) | (uint64_t)(8192 / 64) << 48;
            // The mask wraps the offset at the ring's 64 KB; entries are 16 bytes, so none
            // straddles the end.
            memcpy(&area[(ins + 16 * i) & 0xFFFF], &w0, 8);
            memcpy(&area[((ins + 16 * i) & 0xFFFF) + 8], &w1, 8);
        }
        // Moving the insertion register hands the entries over, so it must follow the copies.
        wr(hw_rings_op_ins, (ins + 16 * n) & 0xFFFF);
    }
    // off is a byte offset into the response ring. half 0 is the status and tag word; half 1 is
    // the checksum, present only in 4-byte entries.
    uint16_t resp(unsigned off, unsigned half = 0)
    {
        uint16_t v;
        memcpy(&v, &area[0x10000 + off + 2 * half], 2);
        return v;
    }

    HwLogCapture log;
    hw_conf conf;
    card_ptr card;
    fake_map map;
    std::vector<uint8_t> area = std::vector<uint8_t>(3 * 0x10000);
    std::vector<uint8_t> data = std::vector<uint8_t>(data_len), back = std::vector<uint8_t>(data_len);
    std::atomic<int> msis{0};
};

TEST_F(Rings, GroupsRunAndAnswerWithDppOverTheWholeWrite)
{
    make();
    program();
    // Bit 8 of 0xB00 turns DPP on here: responses grow from 2 to 4 bytes and carry a checksum.
    wr(0xB00, 0x100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7 + i / 8192);
    // The expected value starts at 0xFFFF and has the CRC of each 512-byte sector subtracted,
    // modulo 2^16.
    uint16_t want = 0xFFFF;
    for (size_t o = 0; o < data.size(); o += 512)
        want = (uint16_t)(want - crc16(&data[o], 512));

    put_entries(6, 0x49, data_bus);
    idle();
    EXPECT_EQ(rd(hw_rings_op_rem), 96u) << "removal follows insertion";
    EXPECT_EQ(rd(hw_rings_resp_ins), 8u) << "two groups, 4-byte entries";
    EXPECT_EQ(resp(0), 0x4000);
    // 0x4000 marks a completion and the low bits hold the tag; the second group starts at entry 4,
    // whose tag is 8.
    EXPECT_EQ(resp(4), 0x4008) << "the group's first tag";
    EXPECT_EQ(resp(0, 1), want);
    EXPECT_EQ(resp(4, 1), want) << "every response carries the whole write's value";
    /* Meta slice 5's block: of every 32 bytes the first 16 in slice 10, the next 16 in slice 11. */
    uint32_t lo, hi;
    // Bytes 4 to 7 of the block are 32-bit word 1 of slice 10; bytes 20 to 23 lie 16 further on
    // and are word 1 of slice 11.
    memcpy(&lo, &data[5 * 8192 + 4], 4);
    memcpy(&hi, &data[5 * 8192 + 20], 4);
    EXPECT_EQ(hw_ctrl_sram(card.get(), 0, 10, 1, 1), lo);
    EXPECT_EQ(hw_ctrl_sram(card.get(), 0, 11, 1, 1), hi);

    put_entries(6, 0x09, back_bus);
    idle();
    EXPECT_EQ(back, data) << "read back from SRAM";
    // The read's first response follows the write's two, at offset 8, and its checksum matches
    // because the data is the same.
    EXPECT_EQ(resp(8, 1), want);
    // Six transfers in and six out; the log keeps both batches, so index 5 is the last one of the
    // write.
    ASSERT_EQ(hw_rings_dma_log(card.get()).size(), 12u);
    EXPECT_EQ(hw_rings_dma_log(card.get())[5].meta, 5u);
    EXPECT_EQ(hw_rings_dma_log(card.get())[5].chan, 1u);

    /* Without DPP: 2-byte entries. */
    restart(HW_START_POWER_CYCLE);
    // The power cycle cleared the base registers, so the rings must be set up again.
    program();
    put_entries(1, 0x49, data_bus);
    idle();
    EXPECT_EQ(rd(hw_rings_resp_ins), 2u);
    EXPECT_EQ(resp(0), 0x4000);
}

TEST_F(Rings, InterruptIsOneShotAndRearmRaisesAgainWhilePending)
{
    make();
    program();
    // The post moves the insertion offset to 2 while the removal offset stays 0, which leaves the
    // pair unequal with no interrupt armed.
    knob("ring-post", {"0", "0x1000"});
    idle();
    EXPECT_EQ(msis.load(), 0) << "power-on disarmed";
    wr(hw_rings_intr_enable, 1);
    wr(hw_rings_intr_status, 1);
    idle();
    EXPECT_EQ(msis.load(), 1) << "re-arm with an unequal pair raises at once";
    EXPECT_EQ(rd(hw_rings_intr_status), 1u) << "until acknowledged";

    // Catching up before the acknowledge makes the pair equal, so this re-arm has nothing to
    // raise.
    wr(hw_rings_resp_rem, rd(hw_rings_resp_ins));
    wr(hw_rings_intr_status, 1);
    idle();
    EXPECT_EQ(rd(hw_rings_intr_status), 0u);
    EXPECT_EQ(msis.load(), 1);
    knob("ring-post", {"0", "0x4005"});
    // The second post finds the interrupt disarmed by the first: two entries, one MSI.
    knob("ring-post", {"0", "0x4006"});
    idle();
    EXPECT_EQ(msis.load(), 2) << "the next entry raises and disarms";
    EXPECT_EQ(rd(hw_rings_resp_ins), 6u);

    knob("drop-irq", {"1"});
    wr(hw_rings_resp_rem, rd(hw_rings_resp_ins));
    wr(hw_rings_intr_status, 1);
    knob("ring-post", {"0", "0x4007"});
    idle();
    EXPECT_EQ(msis.load(), 2) << "dropped";
    // hw_rings_irqs counts the dropped interrupt too, so it reads 3 while the sink has seen 2.
    EXPECT_EQ(hw_rings_irqs(card.get()), 3u);
}

TEST_F(Rings, MiscPostsAndTimersOnTheClock)
{
    make();
    program();
    wr(hw_rings_intr_enable, 1);
    // b00 goes into 0xB00 before the knob runs; posts tells whether a response of 0x1000 must
    // follow.
    struct misc_case { const char *what; std::vector<std::string> knob; uint64_t b00; bool posts; };
    const misc_case cases[] = {
        {"CRAM without 0xB00 bit 4", {"misc-status", "0", "0"}, 0, false},
        {"CRAM with bit 4", {"misc-status", "0", "0"}, 0x10, true},
        {"DPARITY", {"misc-status", "0", "4"}, 0, true},
        {"SPARITY", {"misc-status", "0", "12"}, 0, true},
        {"alert without AlertIntEnable", {"alert", "on"}, 0, false},
    };
    for (const misc_case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t ins = rd(hw_rings_resp_ins);
        wr(0xB00, c.b00);
        // The first string is the knob's name, the rest are its arguments.
        knob(c.knob[0], {c.knob.begin() + 1, c.knob.end()});
        idle();
        EXPECT_EQ(rd(hw_rings_resp_ins), c.posts ? ins + 2 : ins);
        if (c.posts) {
            EXPECT_EQ(resp(ins), 0x1000);
        }
    }
    // Status bits add up over the cases, whether or not they posted: bits 0, 4 and 12 give 0x1011.
    EXPECT_EQ(rd(0xF00), 0x1011u);
    wr(0x1000, 1);
    knob("alert", {"on"});
    idle();
    EXPECT_EQ(resp(rd(hw_rings_resp_ins) - 2), 0x1000) << "alert with AlertIntEnable";
    EXPECT_EQ(rd(0x1100), 1u);
    wr(0x1100, 1);
    EXPECT_EQ(rd(0x1100), 0u) << "write 1 clears";

    /* A masked timer posts when it runs out, with no register access. */
    plat_clock_set_manual();
    // Taken before the timer starts, so that the later comparison can only show the timer's own
    // post.
    uint64_t ins = rd(hw_rings_resp_ins);
    wr(0x50050, 1);
    // A count is 4 ns, so 25000 counts last 100000 ns: an advance of 99999 must show nothing, and
    // one more must post.
    wr(0x50000, 25000);             /* 100 us at 250 MHz */
    plat_clock_advance_ns(99999);
    idle();
    // Looks at the ring state through hw_rings_get, since a register read by the test could be
    // what made the post happen.
    EXPECT_EQ(hw_rings_get(card.get(), 0).resp_ins, ins);
    plat_clock_advance_ns(1);
    idle();
    EXPECT_EQ(hw_rings_get(card.get(), 0).resp_ins, ins + 2);
}

TEST_F(Rings, RestartKeepsWhatItsCauseKeeps)
{
    make();
    program();
    wr(0xB00, 0x100);
    wr(0x500, 0x12345678);
    knob("misc-status", {"0", "4"});
    wr(hw_rings_intr_enable, 1);
    // The misc post and this group's answer take 4 bytes each with DPP on, which gives the 8
    // expected after a reload.
    put_entries(1, 0x49, data_bus);
    idle();
    ASSERT_EQ(rd(hw_rings_op_rem), 16u);
    struct start_case { hw_start start; uint64_t op_rem, base, b00, beacon, misc; };
    // The order matters: each restart begins with what the last one left, so the causes run from
    // the one that keeps most to the one that clears everything.
    const start_case cases[] = {
        {HW_START_RELOAD, 16, ring_bus, 0x100, 0x12345678, 0x10},
        {HW_START_REBOOT, 0, 0, 0x100, 0x12345678, 0x10},
        {HW_START_POWER_CYCLE, 0, 0, 0, 0, 0},
    };
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.start);
        restart(c.start);
        EXPECT_EQ(rd(hw_rings_op_rem), c.op_rem);
        // Both request offsets come back equal, so no old entry is taken for new work.
        EXPECT_EQ(rd(hw_rings_op_ins), c.op_rem);
        EXPECT_EQ(rd(hw_rings_op_base), c.base);
        EXPECT_EQ(rd(hw_rings_resp_ins), c.op_rem ? 8u : 0u) << "a misc post and a group answer";
        EXPECT_EQ(rd(hw_rings_intr_enable), c.op_rem ? 1u : 0u);
        EXPECT_EQ(rd(0xB00), c.b00);
        EXPECT_EQ(rd(0x500), c.beacon);
        EXPECT_EQ(rd(0xF00), c.misc);
    }
}

TEST_F(Rings, OneShotKnobsRefuseOff)
{
    make();
    for (const char *name : {"ring-post", "ring-error", "ring-unequal", "ring-op-offset"}) {
        std::string err;
        EXPECT_NE(hw_knob_set(card.get(), name, {"off"}, &err), 0) << name;
        // The refusal must explain itself: the error text has to contain the usage.
        EXPECT_NE(err.find("usage"), std::string::npos) << name << ": " << err;
    }
}

TEST_F(Rings, KnobsBendTheAnswers)
{
    make();
    program();
    wr(0xB00, 0x100);
    // word is the expected first half of the response, csum_delta is added to the true checksum,
    // and err tells whether the error ring gains an entry.
    struct knob_case { const char *what; std::vector<std::string> knob; uint16_t word; int csum_delta; bool err; };
    const knob_case cases[] = {
        {"wrong tag", {"resp-wrong-tag", "0", "1"}, 0x4008, 0, false},
        {"error and completion", {"resp-error", "0", "1"}, 0xC000, 0, true},
        {"perturbed DPP", {"dpp-perturb", "0", "1"}, 0x4000, 1, false},
    };
    // data is still all zeros in this test, and one entry covers 8192 bytes, so 16 sector CRCs are
    // subtracted.
    uint16_t want = 0xFFFF;
    for (size_t o = 0; o < 8192; o += 512)
        want = (uint16_t)(want - crc16(&data[o], 512));
    for (const knob_case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t ins = rd(hw_rings_resp_ins), eins = rd(hw_rings_err_ins);
        // The effect must end with one answer: the second case expects tag 0 again, the third no
        // error entry.
        knob(c.knob[0], {c.knob.begin() + 1, c.knob.end()});
        put_entries(1, 0x49, data_bus);
        idle();
        EXPECT_EQ(resp(ins), c.word);
        EXPECT_EQ(resp(ins, 1), (uint16_t)(want + c.csum_delta));
        // Error entries are 32 bytes, and the last byte, at offset 31, must read 0xFF.
        EXPECT_EQ(rd(hw_rings_err_ins), c.err ? eins + 32 : eins);
        if (c.err) {
            EXPECT_EQ(area[0x20000 + eins + 31], 0xFF);
        }
    }

    uint64_t ins = rd(hw_rings_resp_ins);
    knob("dma-swallow", {"0", "1"});
    put_entries(1, 0x49, data_bus);
    idle();
    EXPECT_EQ(rd(hw_rings_resp_ins), ins) << "swallowed: no answer";
    // The entry was consumed even though it got no response.
    EXPECT_EQ(rd(hw_rings_op_rem), rd(hw_rings_op_ins));

    uint64_t eins = rd(hw_rings_err_ins);
    knob("ring-error", {"0", "0x8000", "0x600005"});
    idle();
    // ins is still the right offset, because the swallowed request added nothing to the ring.
    EXPECT_EQ(resp(ins), 0x8000);
    uint32_t w0;
    memcpy(&w0, &area[0x20000 + eins], 4);
    EXPECT_EQ(w0, 0x600005u);

    knob("ring-unequal", {"0", "err"});
    // ring-error added one 32-byte entry and this knob moves the offset by another: eins + 64.
    EXPECT_EQ(rd(hw_rings_err_ins), eins + 64);
    knob("ring-op-offset", {"0", "0x40"});
    EXPECT_EQ(rd(hw_rings_op_ins), 0x40u);
    EXPECT_EQ(rd(hw_rings_op_rem), 0x40u);
}

TEST_F(Rings, FullRingHoldsEntriesUntilTheHostMovesOn)
{
    make();
    program();
    // A second entry would bring insertion to 4, equal to removal, which reads as an empty ring;
    // so one slot must stay free.
    wr(hw_rings_resp_rem, 4);          /* room for one 2-byte entry */
    for (int i = 0; i < 3; i++)
        knob("ring-post", {"0", std::to_string(0x4000 + i)});
    idle();
    EXPECT_EQ(rd(hw_rings_resp_ins), 2u);
    EXPECT_EQ(resp(0), 0x4000);
    // Removal at 0 with insertion at 2 frees the rest of the ring, and the two held entries bring
    // insertion to 6.
    wr(hw_rings_resp_rem, 0);
    idle();
    EXPECT_EQ(rd(hw_rings_resp_ins), 6u) << "the held ones follow";
    EXPECT_EQ(resp(4), 0x4002);
}

/* Without interrupts (polled) the insertion register follows every post; an
 * entry whose word 0 the host has not zeroed is never overwritten: the card
 * waits until the host zeroes it, whatever the removal register says. */
TEST_F(Rings, PolledPostsKeepInsertionCurrentAndWaitForZeroedEntries)
{
    make();
    program();
    for (unsigned i = 0; i < 3; i++) {
        knob("ring-post", {"0", std::to_string(0x4000 + 8 * i)});
        idle();
        EXPECT_EQ(rd(hw_rings_resp_ins), 2u * (i + 1));
        EXPECT_EQ(resp(2 * i), 0x4000 + 8 * i);
    }
    EXPECT_EQ(msis.load(), 0);
    EXPECT_EQ(rd(hw_rings_resp_rem), 0u) << "never written: polled";

    /* The next slot still holds an entry of an earlier lap. */
    area[0x10000 + 6] = 0x18;
    area[0x10000 + 7] = 0x40;
    knob("ring-post", {"0", "0x4020"});
    knob("ring-post", {"0", "0x4028"});
    idle();
    // Gives a card that ignored the old entry time to overwrite it, so that the checks do not pass
    // merely by being early.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rd(hw_rings_resp_ins), 6u) << "waits";
    EXPECT_EQ(resp(6), 0x4018);
    // Only the slot at 6 needs zeroing; the one at 8 has never been used. No register is written,
    // so the card must notice the memory change itself.
    memset(&area[0x10000 + 6], 0, 2);
    EXPECT_TRUE(ztc_wait_for([&] { return rd(hw_rings_resp_ins) == 10u; }, 5000)) << "goes on once zeroed";
    EXPECT_EQ(resp(6), 0x4020);
    EXPECT_EQ(resp(8), 0x4028);
}

/* A re-arm raises at once while any ring of any controller is unequal. */
TEST_F(Rings, RearmRaisesForAnyUnequalRing)
{
    for (const char *ring : {"resp", "err"}) {
        SCOPED_TRACE(ring);
        // The counter belongs to the fixture and outlives the card that each round replaces.
        msis = 0;
        make();
        program();
        wr(hw_rings_intr_enable, 1);
        wr(hw_rings_intr_status, 1);
        idle();
        EXPECT_EQ(msis.load(), 0) << "all equal: armed, quiet";
        // The knob makes the pair unequal without an interrupt of its own, so the single MSI below
        // comes from the re-arm.
        knob("ring-unequal", {"0", ring});
        wr(hw_rings_intr_status, 1);
        idle();
        EXPECT_EQ(msis.load(), 1);
        wr(hw_rings_intr_status, 1);
        idle();
        EXPECT_EQ(msis.load(), 2) << "every re-arm while unequal";
    }
}

/* AlertStatus stays set from the alert until the host writes 1 to it. */
TEST_F(Rings, AlertStatusIsLatchedUntilCleared)
{
    make();
    program();
    knob("alert", {"on"});
    idle();
    // Reading twice shows that a read does not clear the bit.
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(rd(0x1100), 1u);
    wr(0x1100, 0);
    EXPECT_EQ(rd(0x1100), 1u) << "writing 0 leaves it";
    wr(0x1100, 1);
    EXPECT_EQ(rd(0x1100), 0u);
    EXPECT_EQ(rd(hw_rings_resp_ins), 0u) << "no misc post without AlertIntEnable";
}

TEST_F(Rings, BadDmaIsAHardError)
{
    struct bad_case { const char *what; unsigned meta; uint8_t op; uint64_t bus; unsigned word; };
    // Every case is one entry in a group of its own. Meta slice 6 is the first invalid one, as
    // put_entries uses 0 to 5.
    const bad_case cases[] = {
        {"beyond SRAM", 0, 0x49, data_bus, 10239},
        {"beyond the meta slices", 6, 0x49, data_bus, 0},
        {"unmapped", 0, 0x49, 0x900000, 0},
        {"into a to-device mapping", 0, 0x09, data_bus, 0},
        {"out of a from-device mapping", 0, 0x49, back_bus, 0},
        {"V1 operation on V2", 0, 0x4B, data_bus, 0},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh card per case starts its request ring at 0, so the entry always goes to the
        // start of area.
        make();
        program();
        uint64_t w0 = (uint64_t)c.meta << 60 | (uint64_t)c.op << 48 | (uint64_t)c.word << 32 | 1u << 13;
        uint64_t w1 = c.bus | (uint64_t)(8192 / 64) << 48;
        memcpy(&area[0], &w0, 8);
        memcpy(&area[8], &w1, 8);
        wr(hw_rings_op_ins, 16);
        idle();
        // Taking the errors also empties the log, which TearDown requires.
        EXPECT_EQ(log.take_hard_errors().size(), 1u);
        EXPECT_EQ(rd(hw_rings_resp_ins), 0u) << "no answer";
    }
}


TEST_F(Rings, RingBasesSitOn64KBoundaries)
{
    const uint32_t bases[] = {hw_rings_op_base, hw_rings_resp_base, hw_rings_err_base};
    // 0x8000 would pass a 32 KB alignment check and 0x1000 a 4 KB one; both must be refused.
    const uint64_t bad[] = {ring_bus + 0x10, ring_bus + 0x8000, ring_bus + 0xFFFF, 0x1000};
    make();
    program();
    for (uint32_t reg : bases)
        for (uint64_t v : bad) {
            SCOPED_TRACE(testing::Message() << std::hex << reg << " <- " << v);
            // program() has left a valid nonzero base here, so a refused write that still changed
            // the register would show.
            uint64_t before = rd(reg);
            wr(reg, v);
            std::vector<std::string> h = log.take_hard_errors();
            ASSERT_EQ(h.size(), 1u);
            EXPECT_NE(h[0].find("not on a 64 KB boundary"), std::string::npos) << h[0];
            EXPECT_EQ(rd(reg), before) << "the register keeps its value";
        }
    /* Aligned bases, and 0 as a host leaves them at shutdown, are taken. */
    for (uint32_t reg : bases)
        for (uint64_t v : {(uint64_t)0, ring_bus + 0x30000}) {
            wr(reg, v);
            EXPECT_EQ(rd(reg), v);
        }
    // The loop left the bases outside the mapping, so they must be put back before any entry is
    // queued.
    program();
    put_entries(1, 0x49, data_bus);
    idle();
    EXPECT_NE(rd(hw_rings_resp_ins), 0u) << "the rings still serve";
}

} // namespace

/* The V3 card's superbuffer engine as a driver meets it: doorbells run in
 * order, command groups read by DMA, host transfers through the 528-byte
 * SRAM rows, flash reads and erases over the page store, the attention ring
 * and error queue with their stalls, MSI, counters, hard errors and knobs. */
#include "hw_test.h"

#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "gen2/hw_ctrl.h"
#include "gen3/hw_gen3.h"
#include "gen3/hw_sb.h"
#include "kplat/host.h"
#include "nand/hw_pages.h"
#include "port_v3/src/flash_codes.h"

#include <atomic>
#include <cstring>
#include <memory>

namespace {

struct card_deleter {
    void operator()(hw_card *c) const { hw_card_destroy(c); }
};
using card_ptr = std::unique_ptr<hw_card, card_deleter>;

constexpr uint64_t chunk_bus = 0x1000000, aq_bus = 0x2000000, eq_bus = 0x3000000, host_bus = 0x4000000,
                   back_bus = 0x5000000;
constexpr size_t chunk_len = 16 * 8192, host_len = 64 * 1024;
constexpr unsigned rows_bits = 28;      /* W of the default part */
constexpr uint32_t page_bytes = 16384, stored_base = page_bytes;

void count_msi(void *ctx, hw_card *, uint64_t, uint32_t)
{
    ++*static_cast<std::atomic<int> *>(ctx);
}

uint64_t q1(uint32_t op, uint32_t flags, uint32_t sram, uint32_t abs_sch, uint32_t low)
{
    return (uint64_t)op << 56 | (uint64_t)flags << 48 | (uint64_t)sram << 24 | (uint64_t)abs_sch << 16 | low;
}

uint32_t abs_of(unsigned slice, unsigned chan, unsigned sc) { return slice << 4 | chan << 2 | sc; }
uint32_t data_addr(uint32_t word, unsigned chan) { return 1u << 17 | chan << 15 | word; }
uint32_t row_word(unsigned sc, uint32_t row) { return 0x80000000u | sc << (rows_bits - 2) | row; }

struct cmd {
    uint64_t q1, q2;
};

cmd to_sram(uint32_t abs, uint32_t word, uint32_t n, uint64_t bus)
{
    return {q1(0x20, 0, data_addr(word, (abs >> 2) & 3), abs, n - 1), bus};
}
cmd to_host(uint32_t abs, uint32_t word, uint32_t n, uint64_t bus)
{
    return {q1(0x34, 0, data_addr(word, (abs >> 2) & 3), abs, n - 1), bus};
}
cmd flash(uint32_t abs, uint32_t row, uint32_t code)
{
    return {q1(0x84, 0, ((abs >> 2) & 3) * 0x80, abs, 8), (uint64_t)row_word(abs & 3, row) << 32 | code};
}

class Sb : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_EQ(hw_conf_defaults(0x50, &conf, &err), 0) << err;
        conf.controllers = 1;
        conf.serial = "SBCARD";
        card.reset(hw_gen3_card_create(conf, HW_START_POWER_CYCLE, {}));
        hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory | hw_cmd_master);
        hw_cfg_write(card.get(), hw_cap_msi + 2, 2, 1);
        map.maps = {{chunk_bus, chunk_len, HW_DMA_TO_DEVICE, chunks.data()},
                    {aq_bus, 8192, HW_DMA_FROM_DEVICE, aq.data()},
                    {eq_bus, 512 * 32, HW_DMA_BIDIRECTIONAL, eq.data()},
                    {host_bus, host_len, HW_DMA_TO_DEVICE, host.data()},
                    {back_bus, host_len, HW_DMA_FROM_DEVICE, back.data()}};
        hw_card_set_dma_map(card.get(), {fake_find, &map});
        hw_card_set_msi_sink(card.get(), {count_msi, &msis});
        wr(0x40200, 0xFFFF);            /* module controllers out of reset */
        wr(hw_gen3_chunk_base, chunk_bus);
        wr(hw_gen3_aq_base, aq_bus);
        wr(hw_gen3_eq_base, eq_bus);
        wr(hw_gen3_fw_control, 0, 4);
    }
    void TearDown() override
    {
        card.reset();
        EXPECT_TRUE(log.take_hard_errors().empty()) << "hard errors the test did not expect";
    }
    uint64_t rd(uint32_t off, unsigned width = 8) { return hw_mmio_read(card.get(), 0, off, width); }
    void wr(uint32_t off, uint64_t v, unsigned width = 8) { hw_mmio_write(card.get(), 0, off, width, v); }
    int knob(const std::string &name, const std::vector<std::string> &args)
    {
        std::string err;
        return hw_knob_set(card.get(), name, args, &err);
    }
    /* Fills superbuffer sb's groups and rings it. */
    void ring(unsigned sb, const std::vector<cmd> &g1, const std::vector<cmd> &g0 = {},
              const std::vector<cmd> &g2 = {})
    {
        uint8_t *base = &chunks[sb * 8192];
        memset(base, 0, 8192);
        auto put = [&](unsigned first, const std::vector<cmd> &g) {
            for (size_t i = 0; i < g.size(); i++) {
                memcpy(base + (first + i) * 16, &g[i].q1, 8);
                memcpy(base + (first + i) * 16 + 8, &g[i].q2, 8);
            }
        };
        put(0, g0);
        put(32, g1);
        put(416, g2);
        wr(hw_gen3_doorbell, (uint64_t)g0.size() << 32 | (uint64_t)g1.size() << 40 | (uint64_t)g2.size() << 49 |
                                 sb << 4);
    }
    void idle() { ASSERT_TRUE(hw_sb_wait_idle(card.get(), 5000)); }
    uint32_t attn(unsigned i)
    {
        uint32_t v;
        memcpy(&v, &aq[4 * i], 4);
        return v;
    }
    uint32_t eqe(unsigned i, unsigned w)
    {
        uint32_t v;
        memcpy(&v, &eq[32 * i + 4 * w], 4);
        return v;
    }
    /* Programs the page holding row on the die of abs: data rows of
     * `fill`, row r's data byte i = fill + r + i, stored bytes 0xA0 + r. */
    void seed(uint32_t abs, uint32_t row, uint8_t fill)
    {
        std::vector<uint8_t> p(page_bytes + 512, 0xFF);
        for (unsigned r = 0; r < 32; r++) {
            for (unsigned i = 0; i < 512; i++)
                p[r * 512 + i] = (uint8_t)(fill + r + i);
            memset(&p[stored_base + 16 * r], 0xA0 + r, 16);
        }
        hw_page_die d{0, abs >> 4, (abs >> 2) & 3, abs & 3};
        ASSERT_EQ(hw_pages_program(card.get(), d, row / 32, p.data(), (uint32_t)p.size()), 0);
    }

    HwLogCapture log;
    hw_conf conf;
    card_ptr card;
    fake_map map;
    std::vector<uint8_t> chunks = std::vector<uint8_t>(chunk_len), aq = std::vector<uint8_t>(8192),
                         eq = std::vector<uint8_t>(512 * 32), host = std::vector<uint8_t>(host_len),
                         back = std::vector<uint8_t>(host_len);
    std::atomic<int> msis{0};
};

/* Every byte a host transfer stores comes back, wherever it starts and
 * however long it is, and lands in SRAM by 512-byte sectors of the
 * 528-byte rows (or plainly, from inside a row's trailing bytes). */
TEST_F(Sb, HostTransfersStoreAndReadBackAcrossSizesAndOffsets)
{
    const uint32_t abs = abs_of(2, 1, 3);
    const struct { uint32_t word, n; } cases[] = {
        {0, 1}, {0, 8}, {0, 512}, {0, 513}, {0, 1024}, {1, 511}, {1, 512}, {127, 4}, {127, 100},
        {132, 512}, {132, 1056}, {0x82, 8}, {0x82, 128}, {1000, 4000}, {5, 1536},
    };
    unsigned sb = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("word " + std::to_string(c.word) + " bytes " + std::to_string(c.n));
        for (uint32_t i = 0; i < c.n; i++)
            host[i] = (uint8_t)(i * 13 + c.word + c.n);
        memset(back.data(), 0, c.n + 16);
        ring(sb, {to_sram(abs, c.word, c.n, host_bus), to_host(abs, c.word, c.n, back_bus)});
        idle();
        sb = (sb + 1) % 16;
        EXPECT_EQ(memcmp(host.data(), back.data(), c.n), 0);
        EXPECT_EQ(back[c.n], 0) << "nothing past the transfer";
        /* Where the bytes went: a transfer that starts in a row's data skips the trailing 16. */
        uint32_t at = c.word * 4;
        for (uint32_t i = 0; i < c.n; i++) {
            if (c.word * 4 % 528 < 512 && at % 528 == 512)
                at += 16;
            uint32_t w = hw_ctrl_sram(card.get(), 0, 2, 1, at / 4);
            ASSERT_EQ((uint8_t)(w >> (8 * (at % 4))), host[i]) << "byte " << i << " at SRAM " << at;
            at++;
        }
    }
}

TEST_F(Sb, FlashReadLoadsTheRowIntoItsSubchannelsReadBlock)
{
    const uint32_t abs = abs_of(1, 2, 3), row = 7;
    seed(abs, row, 0x10);
    /* Position 1: 528 bytes at 3 x 2112 + 528; then the data and the stored bytes. */
    const uint32_t blk = (3 * 2112 + 528) / 4;
    ring(0, {flash(abs, row, NAND3_CODE_READ | 1), to_host(abs, blk, 512, back_bus),
             to_host(abs, blk + 128, 16, back_bus + 512)});
    idle();
    for (unsigned i = 0; i < 512; i++)
        ASSERT_EQ(back[i], (uint8_t)(0x10 + 7 + i)) << i;
    for (unsigned i = 0; i < 16; i++)
        EXPECT_EQ(back[512 + i], 0xA0 + 7) << i;
    EXPECT_EQ(attn(0), 1u) << "sb 0, phase 1, no error";
    EXPECT_EQ(rd(hw_gen3_eq_tail), 0u);
}

/* Erased and torn rows read 0xFF and report; the rest of the superbuffer runs. */
TEST_F(Sb, FailingReadsWriteErrorEntriesAndExecutionGoesOn)
{
    const uint32_t abs = abs_of(0, 1, 2), row = 5;
    hw_page_die d{0, 0, 1, 2};
    ASSERT_EQ(hw_pages_tear(card.get(), d, row / 32), 0);
    host[0] = 0x55;
    ring(3, {to_sram(abs, 2 * 2112 / 4, 4, host_bus), flash(abs, row, NAND3_CODE_READ),
             flash(abs, 32, NAND3_CODE_READ), to_host(abs, 2 * 2112 / 4, 4, back_bus)});
    idle();
    const struct { uint32_t status; unsigned idx; } want[] = {{0x40000000, 1}, {0x41000000, 2}};
    for (unsigned i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(eqe(i, 0), 3u << 21 | abs << 24);
        EXPECT_EQ(eqe(i, 1), want[i].status);
        EXPECT_EQ(eqe(i, 7), want[i].idx | 3u << 12 | 1u << 22 | 0xFFu << 24);
    }
    EXPECT_EQ(rd(hw_gen3_eq_tail), 2u);
    EXPECT_EQ(attn(0), 1u | 3u << 4 | 1u << 25);
    EXPECT_EQ(back[0], 0xFF);
}

TEST_F(Sb, EraseLeavesTheBlockErased)
{
    const uint32_t abs = abs_of(3, 0, 1), row = 8192 * 2 + 32;
    seed(abs, row - 32, 1);
    seed(abs, row, 2);
    ring(1, {flash(abs, row, NAND3_CODE_ERASE), flash(abs, row, NAND3_CODE_READ)});
    idle();
    EXPECT_EQ(eqe(0, 1), 0x41000000u);
    hw_page_state st;
    uint8_t b;
    ASSERT_EQ(hw_pages_read(card.get(), hw_page_die{0, 3, 0, 1}, row / 32 - 1, 0, &b, 1, &st), 0);
    EXPECT_EQ(st, HW_PAGE_ERASED);
}

TEST_F(Sb, DoorbellsRunInOrderOnlyWhileFirmwareControlBit7IsClear)
{
    ASSERT_EQ(knob("sb-pause", {"1"}), 0);
    for (unsigned sb : {7u, 2u, 9u})
        ring(sb, {});
    idle();
    EXPECT_EQ(rd(hw_gen3_aq_tail), 0u) << "paused";
    ASSERT_EQ(knob("sb-pause", {"0"}), 0);
    idle();
    EXPECT_EQ(attn(0), 1u | 7u << 4);
    EXPECT_EQ(attn(1), 1u | 2u << 4);
    EXPECT_EQ(attn(2), 1u | 9u << 4);
    EXPECT_EQ(rd(0x60020), 3u | 3u << 16);
    EXPECT_EQ(rd(0x60070), 3u);
}

TEST_F(Sb, GroupsRunInOrderAndOnlyTheirCountedSlots)
{
    const uint32_t abs = abs_of(0, 0, 0);
    /* Each command stores its own byte at word 0; the last one wins. */
    std::vector<cmd> g0 = {{q1(0x80, 0, data_addr(0, 0), abs, 7), 0x11}};
    std::vector<cmd> g1 = {{q1(0x80, 0, data_addr(0, 0), abs, 7), 0x22}, {0, 0}};
    std::vector<cmd> g2 = {{q1(0x80, 0, data_addr(0, 0), abs, 7) | 1ULL << 57, 0x44}};
    ring(4, g1, g0, g2);
    /* Slot 34 (uncounted) and group 3 would store something else. */
    idle();
    EXPECT_EQ(hw_ctrl_sram(card.get(), 0, 0, 0, 0), 0x22u) << "group 2's only command skipped by bit 57";
    EXPECT_EQ(rd(0x60030), 2u | 2u << 16) << "two commands taken and done";
}

TEST_F(Sb, RingWrapsWithThePhaseAndStallsAt2047Unconsumed)
{
    for (unsigned i = 0; i < 2047; i++) {
        ring(i % 16, {});
        if (i % 16 == 15)
            idle();
    }
    idle();
    EXPECT_EQ(rd(hw_gen3_aq_tail), 2047u);
    ring(0, {});
    idle();
    EXPECT_EQ(rd(hw_gen3_aq_tail), 2047u) << "stalled: 2047 entries unconsumed";
    wr(hw_gen3_aq_head, 10);
    idle();
    EXPECT_EQ(rd(hw_gen3_aq_tail), 0u);
    EXPECT_EQ(attn(2047), 1u) << "sb 0 in the last slot, phase 1";
    ring(1, {});
    idle();
    EXPECT_EQ(attn(0), 1u << 4) << "phase 0 after the wrap";
}

TEST_F(Sb, MsiIsArmedByEoiRaisedOncePerBatchAndEoi0ResetsTheRing)
{
    ring(0, {});
    idle();
    EXPECT_EQ(msis, 0) << "not armed";
    wr(hw_gen3_eoi, 1);
    EXPECT_EQ(msis, 1) << "armed while head != tail: at once";
    wr(hw_gen3_aq_head, 1);
    wr(hw_gen3_eoi, 1);
    ring(1, {});
    idle();
    EXPECT_EQ(msis, 2);
    ring(2, {});
    idle();
    EXPECT_EQ(msis, 2) << "disarmed by the last";
    wr(hw_gen3_eoi, 0);
    EXPECT_EQ(rd(hw_gen3_aq_tail), 0u);
    wr(hw_gen3_aq_head, 0);
    ring(3, {});
    idle();
    EXPECT_EQ(attn(0), 1u | 3u << 4) << "index 0, phase 1 again";
}

TEST_F(Sb, ErrorQueueSlotStillValidStallsTheEngine)
{
    eq[32 * 0 + 31] = 0xFF;
    ring(0, {flash(abs_of(0, 0, 0), 0, NAND3_CODE_READ)});
    idle();
    EXPECT_EQ(rd(hw_gen3_aq_tail), 0u);
    eq[31] = 0;
    wr(hw_gen3_eq_head, 0);
    idle();
    EXPECT_EQ(rd(hw_gen3_aq_tail), 1u);
    EXPECT_EQ(eqe(0, 1), 0x41000000u);
}

TEST_F(Sb, RawEntriesOfTheKnobs)
{
    ASSERT_EQ(knob("sb-attn", {"0x12345671"}), 0);
    ASSERT_EQ(knob("sb-eqe", {"1", "2", "3", "4", "5", "6", "7", "0xff000008"}), 0);
    EXPECT_NE(knob("sb-eqe", {"1"}), 0);
    idle();
    EXPECT_EQ(attn(0), 0x12345671u) << "as given, phase and all";
    for (unsigned w = 0; w < 7; w++)
        EXPECT_EQ(eqe(0, w), w + 1);
    EXPECT_EQ(eqe(0, 7), 0xff000008u);
    EXPECT_EQ(rd(hw_gen3_eq_tail), 1u);
}

TEST_F(Sb, HardErrorsRunNothingMoreAndAnswerNothing)
{
    const uint32_t abs = abs_of(1, 1, 1);
    const struct { const char *what; cmd c; const char *says; } cases[] = {
        {"unknown op", {q1(0x50, 0, 0, abs, 0), 1}, "does not know"},
        {"data channel", {q1(0x20, 0, data_addr(0, 2), abs, 3), host_bus}, "channel disagrees"},
        {"register channel", {q1(0x84, 0, 0x80 * 2, abs, 8), (uint64_t)row_word(1, 0) << 32 | NAND3_CODE_READ},
         "channel disagrees"},
        {"row subchannel", {q1(0x84, 0, 0x80, abs, 8), (uint64_t)row_word(2, 0) << 32 | NAND3_CODE_READ},
         "subchannel disagrees"},
        {"no row word", {q1(0x84, 0, 0x80, abs, 8), NAND3_CODE_READ}, "not a row word"},
        {"SRAM past its end", {to_sram(abs, 0x7FFF, 65536, host_bus)}, "past the end of SRAM"},
        {"host outside a mapping", {to_sram(abs, 0, 16, 0x9000000)}, "host read"},
        {"host against its direction", {to_host(abs, 0, 16, host_bus)}, "host write"},
        {"slice past the card", {to_sram(abs_of(13, 1, 1), 0, 16, host_bus)}, "slice 13"},
        {"read code bits", {flash(abs, 0, NAND3_CODE_READ | 0x100)}, "code word"},
    };
    unsigned sb = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        host[0] = 0x77;
        ring(sb, {c.c, {q1(0x80, 0, data_addr(0, 1), abs, 7), 0x99}});
        idle();
        sb++;
        std::vector<std::string> h = log.take_hard_errors();
        bool found = false;
        for (const std::string &s : h)
            found |= s.find(c.says) != std::string::npos;
        EXPECT_TRUE(found) << (h.empty() ? "no hard error" : h[0]);
        EXPECT_EQ(rd(hw_gen3_aq_tail), 0u) << "nothing answered";
        EXPECT_NE(hw_ctrl_sram(card.get(), 0, 1, 1, 0), 0x99u) << "nothing after it ran";
    }
}

TEST_F(Sb, DoorbellsTheEngineRefuses)
{
    ASSERT_EQ(knob("sb-pause", {"1"}), 0);
    ring(5, {});
    const struct { const char *what; uint64_t db; uint32_t fw; const char *says; } cases[] = {
        {"bit 7 set", 6 << 4, 0x80, "bit 7"},
        {"group 0 over 32", 33ULL << 32 | 6 << 4, 0, "past its group"},
        {"group 1 over 384", 385ULL << 40 | 6 << 4, 0, "past its group"},
        {"group 2 over 32", 33ULL << 49 | 6 << 4, 0, "past its group"},
        {"not answered yet", 5 << 4, 0, "not answered"},
        {"low bits", 6 << 4 | 1, 0, "must be 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        wr(hw_gen3_fw_control, c.fw, 4);
        wr(hw_gen3_doorbell, c.db);
        std::vector<std::string> h = log.take_hard_errors();
        ASSERT_EQ(h.size(), 1u);
        EXPECT_NE(h[0].find(c.says), std::string::npos) << h[0];
    }
    wr(hw_gen3_fw_control, 0, 4);
    ASSERT_EQ(knob("sb-pause", {"0"}), 0);
    idle();
    EXPECT_EQ(rd(hw_gen3_aq_tail), 1u) << "only the good one ran";
}

} // namespace

/* The superbuffer engine's test card: a 0x50 card out of reset with its
 * queues and one chunk of superbuffers mapped, and the command forms. */
#pragma once

#include "hw_test.h"

#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "frame/hw_folder.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_exec.h"
#include "gen3/hw_gen3.h"
#include "gen3/hw_sb.h"
#include "kplat/host.h"
#include "nand/hw_pages.h"
#include "port_v3/src/flash_codes.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace sbt {

struct card_deleter {
    void operator()(hw_card *c) const { hw_card_destroy(c); }
};
using card_ptr = std::unique_ptr<hw_card, card_deleter>;

constexpr uint64_t chunk_bus = 0x1000000, aq_bus = 0x2000000, eq_bus = 0x3000000, host_bus = 0x4000000,
                   back_bus = 0x5000000;
// Sixteen superbuffers of 8 KB each, so ring() takes sb from 0 to 15.
constexpr size_t chunk_len = 16 * 8192, host_len = 64 * 1024;
constexpr unsigned rows_bits = 28;      /* W of the default part */
// A page image is 16384 data bytes followed by the stored bytes, which therefore start at offset
// 16384.
constexpr uint32_t page_bytes = 16384, stored_base = page_bytes;

inline void count_msi(void *ctx, hw_card *, uint64_t, uint32_t)
{
    ++*static_cast<std::atomic<int> *>(ctx);
}

// Nothing is masked, so each value must fit its field: 8 bits for abs_sch, 24 for sram and 16 for
// low, or it spills into the next one.
inline uint64_t q1(uint32_t op, uint32_t flags, uint32_t sram, uint32_t abs_sch, uint32_t low)
{
    return (uint64_t)op << 56 | (uint64_t)flags << 48 | (uint64_t)sram << 24 | (uint64_t)abs_sch << 16 | low;
}

// Slice 3, channel 1, sc 2 gives 0x36. The command builders take it apart again with (abs >> 2) &
// 3 and abs & 3.
inline uint32_t abs_of(unsigned slice, unsigned chan, unsigned sc) { return slice << 4 | chan << 2 | sc; }
inline uint32_t data_addr(uint32_t word, unsigned chan) { return 1u << 17 | chan << 15 | word; }
// Bit 31 is set and sc sits just above a 26-bit row: sc 2, row 5 gives 0x88000005.
inline uint32_t row_word(unsigned sc, uint32_t row) { return 0x80000000u | sc << (rows_bits - 2) | row; }

struct cmd {
    uint64_t q1, q2;
};

// The length is stored as n - 1, so n must be at least 1; 0 would wrap and overwrite the fields
// above it.
inline cmd to_sram(uint32_t abs, uint32_t word, uint32_t n, uint64_t bus)
{
    return {q1(0x20, 0, data_addr(word, (abs >> 2) & 3), abs, n - 1), bus};
}
inline cmd to_host(uint32_t abs, uint32_t word, uint32_t n, uint64_t bus)
{
    return {q1(0x34, 0, data_addr(word, (abs >> 2) & 3), abs, n - 1), bus};
}
// The address is 0x80 per channel; the second word carries the row in its upper half and the code
// in its lower.
inline cmd flash(uint32_t abs, uint32_t row, uint32_t code)
{
    return {q1(0x84, 0, ((abs >> 2) & 3) * 0x80, abs, 8), (uint64_t)row_word(abs & 3, row) << 32 | code};
}

// Differs from noewt() in the operation and in the added mark. Only planes == 2 selects the
// two-plane code, and be is ORed into the low bits.
inline cmd dw_start(uint32_t abs, uint32_t row, uint32_t be, unsigned planes)
{
    return {q1(0x80, 0, ((abs >> 2) & 3) * 0x80, abs, 8),
            (uint64_t)row_word(abs & 3, row) << 32 | NAND3_DWSTART_MARK | (planes == 2 ? NAND3_CODE_PROG2 : NAND3_CODE_PROG1) |
                be};
}
inline cmd commit(uint32_t abs, uint32_t row)
{
    // Each channel and sc has its own address: abs 0x36 gives 0x80 + 2 + 2 = 0x84. The lower half
    // of the second word stays 0.
    return {q1(0x84, 0, ((abs >> 2) & 3) * 0x80 + 2 + (abs & 3), abs, 4), (uint64_t)row_word(abs & 3, row) << 32};
}
inline cmd noewt(uint32_t abs, uint32_t row, uint32_t be, unsigned planes)
{
    return {q1(0x84, 0, ((abs >> 2) & 3) * 0x80, abs, 8),
            (uint64_t)row_word(abs & 3, row) << 32 | (planes == 2 ? NAND3_CODE_PROG2 : NAND3_CODE_PROG1) | be};
}
inline cmd alt_set(uint32_t abs, unsigned which, uint32_t row)
{
    // Unlike the flash commands, the row word goes in the lower half of the second word.
    return {q1(0, 0x34, ((abs >> 2) & 3) * 0x80 + (which == 1 ? 0x20 : 0x24) + (abs & 3), abs, 4),
            row_word(abs & 3, row)};
}
inline cmd tag(bool read, uint32_t abs, uint32_t t)
{
    // The swap puts the tag in memory with its high byte first: 0x11223344 lies as 11 22 33 44 in
    // the command's last four bytes.
    return {q1(read ? 0xB4 : 0xA0, 0, 1u << 17, abs, 0), (uint64_t)__builtin_bswap32(t) << 32};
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
        // The hook is global and captures this fixture, so TearDown must remove it before the
        // fixture goes away.
        hw_set_power_cut_hook([this](const hw_card *) { hw_card_set_power(card.get(), false); });
    }
    /* What the host does again after power returns. */
    void SetUpAgain()
    {
        // Repeats the register writes of SetUp but not the DMA map or the MSI sink, which are not
        // handed over again.
        hw_cfg_write(card.get(), 0x04, 2, hw_cmd_memory | hw_cmd_master);
        hw_cfg_write(card.get(), hw_cap_msi + 2, 2, 1);
        wr(0x40200, 0xFFFF);
        wr(hw_gen3_chunk_base, chunk_bus);
        wr(hw_gen3_aq_base, aq_bus);
        wr(hw_gen3_eq_base, eq_bus);
        wr(hw_gen3_fw_control, 0, 4);
        // Clears attentions from before the cut so that they cannot be mistaken for new ones.
        std::fill(aq.begin(), aq.end(), 0);
    }
    void TearDown() override
    {
        // Destroys the card while the buffers it is mapped to still exist, and before the log is
        // checked.
        card.reset();
        hw_set_power_cut_hook(nullptr);
        EXPECT_TRUE(log.take_hard_errors().empty()) << "hard errors the test did not expect";
    }
    uint64_t rd(uint32_t off, unsigned width = 8) { return hw_mmio_read(card.get(), 0, off, width); }
    void wr(uint32_t off, uint64_t v, unsigned width = 8) { hw_mmio_write(card.get(), 0, off, width, v); }
    // Returns the knob's result instead of asserting, so a test can also expect a refusal.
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
        // Wipes commands left by an earlier use of the same superbuffer.
        memset(base, 0, 8192);
        // first counts 16-byte slots: the groups start at 0, 32 and 416 of 512, so they hold at
        // most 32, 384 and 96 commands.
        auto put = [&](unsigned first, const std::vector<cmd> &g) {
            for (size_t i = 0; i < g.size(); i++) {
                memcpy(base + (first + i) * 16, &g[i].q1, 8);
                memcpy(base + (first + i) * 16 + 8, &g[i].q2, 8);
            }
        };
        put(0, g0);
        put(32, g1);
        put(416, g2);
        // Rung last, once the commands are in place. The counts go in at bits 32, 40 and 49;
        // superbuffer 3 with two commands in g1 gives 2 << 40 | 0x30.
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
        // 32 rows of 512 data bytes, then 32 times 16 stored bytes. The whole page is programmed,
        // whichever of its rows was named.
        std::vector<uint8_t> p(page_bytes + 512, 0xFF);
        for (unsigned r = 0; r < 32; r++) {
            for (unsigned i = 0; i < 512; i++)
                p[r * 512 + i] = (uint8_t)(fill + r + i);
            memset(&p[stored_base + 16 * r], 0xA0 + r, 16);
        }
        hw_page_die d{0, abs >> 4, (abs >> 2) & 3, abs & 3};
        ASSERT_EQ(hw_pages_program(card.get(), d, row / 32, p.data(), (uint32_t)p.size()), 0);
    }

    /* The data and stored bytes of a row as the page store holds them. */
    std::vector<uint8_t> stored_row(uint32_t abs, uint64_t row, hw_page_state *st)
    {
        // 512 data bytes, then 16 stored ones. Row 37 is row 5 of page 1: data at 2560, stored
        // bytes at 16384 + 80.
        std::vector<uint8_t> b(528);
        hw_page_die d{0, abs >> 4, (abs >> 2) & 3, abs & 3};
        EXPECT_EQ(hw_pages_read(card.get(), d, row / 32, (row % 32) * 512, b.data(), 512, st), 0);
        EXPECT_EQ(hw_pages_read(card.get(), d, row / 32, stored_base + (row % 32) * 16, b.data() + 512, 16, st), 0);
        return b;
    }
    std::vector<uint32_t> attns()
    {
        std::vector<uint32_t> v;
        // Takes the tail register as the number of attentions, counted from slot 0.
        for (unsigned i = 0; i < rd(hw_gen3_aq_tail); i++)
            v.push_back(attn(i));
        return v;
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

} // namespace sbt

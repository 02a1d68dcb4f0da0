/* The op executor: both op forms, back-end reads and erases on the page
 * store, front-end moves with their skip and interleave, one completion per
 * request, DPP values, error entries, stalls, pause, persistence and tears,
 * hard errors and the knobs. Ops go into the ring as a driver would put them. */
#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "frame/hw_folder.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_exec.h"
#include "gen2/hw_gen2.h"
#include "gen2/hw_rings.h"
#include "nand/hw_nand.h"
#include "hw_test.h"
#include "test_util.h"

#include "fc_fixture.h"
#include "port/src/io/misc_intr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t ring_bus = 0x100000, host_bus = 0x200000;
constexpr uint32_t host_len = 64 * 1024;
constexpr unsigned slot_read = 3, slot_erase = 5, slot_reset = 7;
/* Program routines: 0x4x one plane 0x11, two planes 0x10; 0x31 0xB, EWT DW-Start 1. */
constexpr unsigned slot_prog1 = 9, slot_prog2 = 10, slot_scan = 11;
constexpr uint64_t B(int n) { return 1ULL << n; }

struct op {
    uint64_t w0, w1;
};

class Exec : public ::testing::Test {
protected:
    void TearDown() override
    {
        close_card();
        EXPECT_TRUE(log.take_hard_errors().empty());
        if (!tmp.empty())
            ztc_remove_tree(tmp);
    }
    void close_card(hw_end end = HW_END_STOP)
    {
        if (!card)
            return;
        std::string err;
        if (hw_card_folder(card))
            EXPECT_EQ(hw_card_close(card, end, &err), 0) << err;
        else
            hw_card_destroy(card);
        card = nullptr;
    }
    /* An in-memory card, or one from folder `dir`. */
    void make(uint16_t device = 0x40, const std::string &dir = "")
    {
        close_card();
        std::string err;
        if (dir.empty()) {
            ASSERT_EQ(hw_conf_defaults(device, &conf, &err), 0) << err;
            conf.controllers = 1;
            conf.serial = "EXEC01";
            card = hw_gen2_card_create(conf, HW_START_POWER_CYCLE, {});
        } else {
            ASSERT_EQ(hw_card_open(dir, &card, &err), 0) << err;
            conf = hw_card_folder(card)->conf;
        }
        v2 = conf.device != 0x31;
        hw_cfg_write(card, 0x04, 2, hw_cmd_memory | hw_cmd_master);
        map.maps = {{ring_bus, 3 * 0x10000, HW_DMA_BIDIRECTIONAL, area.data()},
                    {host_bus, host_len, HW_DMA_BIDIRECTIONAL, host.data()}};
        hw_card_set_dma_map(card, {fake_find, &map});
        wr(0x40200, 0xFFFF);
        wr(hw_rings_op_base, ring_bus);
        wr(hw_rings_resp_base, ring_bus + 0x10000);
        wr(hw_rings_err_base, ring_bus + 0x20000);
        if (v2)
            wr(0xB00, 0x100);
        /* Routine headers as the port loads them, in every channel of every meta slice. */
        for (unsigned m = 0; m < hw_ctrl_slices(card) / 2; m++)
            for (unsigned ch = 0; ch < 4; ch++)
                for (auto [slot, routine] : {std::pair{slot_read, 0u}, {slot_erase, 2u}, {slot_reset, 8u},
                                             {slot_prog1, v2 ? 0x11u : 0xBu}, {slot_prog2, v2 ? 0x10u : 1u},
                                             {slot_scan, 5u}}) {
                    uint32_t a = v2 ? 0x200000 | (16 * slot) << 6 | ch << 14 : 0xFF800000u | (16 * slot) << 6 | ch << 14;
                    wr(0x30800 + m * 0x1000, (uint64_t)(0xC0DE0100u | routine) << 32 | a);
                }
        /* A reload keeps the ring registers. */
        ins = rd(hw_rings_op_ins);
        resp_seen = rd(hw_rings_resp_ins);
        err_seen = rd(hw_rings_err_ins);
        /* A host starting its rings afresh hands the card zeroed entries. */
        if (!resp_seen)
            std::fill(area.begin() + 0x10000, area.begin() + 0x20000, 0);
    }
    /* A new card folder (the last one removed) and the card on it. */
    std::string folder_card(uint64_t eb_per_schan = 8)
    {
        close_card();
        if (!tmp.empty())
            ztc_remove_tree(tmp);
        tmp = ztc_make_temp_dir("hwexec");
        std::string dir = tmp + "/card", err;
        hw_mkcard_args args;
        args.eb_per_schan = eb_per_schan;
        EXPECT_EQ(hw_mkcard(dir, args, &err), 0) << err;
        make(0, dir);
        return dir;
    }
    uint64_t rd(uint32_t off) { return hw_mmio_read(card, 0, off, 8); }
    void wr(uint32_t off, uint64_t v) { hw_mmio_write(card, 0, off, 8, v); }
    void knob(const std::vector<std::string> &a)
    {
        std::string err;
        ASSERT_EQ(hw_knob_set(card, a[0], {a.begin() + 1, a.end()}, &err), 0) << err;
    }
    void idle() { ASSERT_TRUE(hw_rings_wait_idle(card, 5000)); }
    /* Puts ops in the ring and rings the doorbell once. */
    void issue(const std::vector<op> &ops, bool bell = true)
    {
        for (const op &o : ops) {
            memcpy(&area[ins], &o.w0, 8);
            memcpy(&area[ins + 8], &o.w1, 8);
            ins = (ins + 16) & 0xFFFF;
        }
        if (bell)
            wr(hw_rings_op_ins, ins);
    }
    void meta_slices(unsigned m, unsigned *a, unsigned *b)
    {
        *a = v2 ? 2 * m : (m / 2) * 4 + m % 2;
        *b = v2 ? 2 * m + 1 : *a + 2;
    }
    uint64_t cmd(unsigned slot) { return v2 ? 0x80000000u | slot << 16 : 0x800FFFFFu | slot << 24; }
    uint64_t page_word1(uint64_t r, unsigned a, unsigned slot)
    {
        if (v2)
            return (r | 0x80000000u) << 32 | a | cmd(slot);
        return (0x80000000u | (uint64_t)a << 25 | (r & 0x1FFFFFF)) << 32 | ((r << 3) & 0x30000000) | cmd(slot);
    }
    op be_read(unsigned m, unsigned ch, unsigned sc, unsigned tag, uint64_t r, unsigned a, uint64_t extra = 0)
    {
        return {0x00A0000020000000ULL | (uint64_t)m << 60 | (uint64_t)ch << 58 | (uint64_t)sc << 56 | (uint64_t)ch << 39 |
                    tag | extra,
                page_word1(r, a, slot_read)};
    }
    op erase(unsigned m, unsigned ch, unsigned sc, unsigned tag, unsigned count, uint64_t r, uint64_t extra = 0)
    {
        uint64_t w1 = v2 ? (0x80000000u | r) << 32 | cmd(slot_erase) : page_word1(r, 0, slot_erase);
        return {0x00A8000020000000ULL | (uint64_t)m << 60 | (uint64_t)ch << 58 | (uint64_t)sc << 56 | (uint64_t)ch << 39 |
                    (uint64_t)count << 13 | tag | extra,
                w1};
    }
    op fe_read(unsigned m, unsigned ch, unsigned tag, unsigned count, uint32_t sram, uint64_t bus, uint32_t len,
               uint64_t extra = 0)
    {
        uint64_t field = v2 ? ((sram >> 2) & 0x3FFF) | ch << 14 | 1u << 16 : ((sram >> 2) & 0x1FFF) | ch << 13 | 3u << 16;
        return {B(51) | field << 32 | (uint64_t)m << 60 | (uint64_t)count << 13 | tag | extra,
                (uint64_t)(len / 64) << 48 | bus};
    }
    /* Write-side ops as the scheduler builds them. */
    uint64_t nand_w0(uint64_t cls, unsigned m, unsigned ch, unsigned sc, unsigned tag, unsigned count)
    {
        return cls | (uint64_t)m << 60 | (uint64_t)ch << 58 | (uint64_t)sc << 56 | (uint64_t)ch << 39 |
               (uint64_t)count << 13 | tag;
    }
    op dma_wr(unsigned m, unsigned ch, unsigned tag, unsigned count, uint32_t sram, uint64_t bus, uint32_t len,
              uint64_t extra = B(51))
    {
        uint64_t field = v2 ? ((sram >> 2) & 0x3FFF) | ch << 14 | 1u << 16 : ((sram >> 2) & 0x1FFF) | ch << 13 | 3u << 16;
        return {B(54) | field << 32 | (uint64_t)m << 60 | (uint64_t)count << 13 | tag | extra,
                (uint64_t)(len / 64) << 48 | bus};
    }
    op dw_start(unsigned m, unsigned ch, unsigned sc, unsigned tag, unsigned count, uint64_t r, unsigned a,
                unsigned planes, bool ewt)
    {
        unsigned slot = planes == 2 || (!v2 && ewt) ? slot_prog2 : slot_prog1;
        return {nand_w0(0x0098000020000000ULL, m, ch, sc, tag, count),
                page_word1(r, a, slot) | 0x40000000u | (v2 && ewt ? 0x20000000u : 0)};
    }
    op scan_read(unsigned m, unsigned ch, unsigned sc, unsigned tag, uint64_t r, unsigned a)
    {
        op o = be_read(m, ch, sc, tag, r, a);
        o.w1 = page_word1(r, a, slot_scan);
        return o;
    }
    op commit(unsigned m, unsigned ch, unsigned sc, unsigned tag, unsigned count, uint64_t extra = 0)
    {
        return {nand_w0(0x00A8000010000000ULL, m, ch, sc, tag, count) | (uint64_t)(sc + 2) << 32 | extra, 0};
    }
    op program(unsigned m, unsigned ch, unsigned sc, unsigned tag, unsigned count, uint64_t r, unsigned a,
               unsigned planes, uint64_t extra = 0)
    {
        return {nand_w0(0x00A8000020000000ULL, m, ch, sc, tag, count) | extra,
                page_word1(r, a, planes == 2 ? slot_prog2 : slot_prog1)};
    }
    op alt_set(unsigned m, unsigned ch, unsigned sc, unsigned tag, unsigned count, uint64_t row, bool alt2)
    {
        return {nand_w0(0x0098000010000000ULL | B(37), m, ch, sc, tag, count) | (uint64_t)sc << 32 |
                    (alt2 ? B(34) : 0),
                row};
    }
    /* Both slices' SRAM of a column from the host through one packet. */
    void fill_sram(unsigned m, unsigned ch, uint32_t addr, const std::vector<uint8_t> &a,
                   const std::vector<uint8_t> &b, unsigned tag)
    {
        std::vector<uint8_t> h = interleave(a, b);
        memcpy(host.data(), h.data(), h.size());
        issue({dma_wr(m, ch, tag, 1, addr, host_bus, (uint32_t)h.size())});
        idle();
        ASSERT_EQ(responses().size(), 1u);
    }
    std::vector<uint8_t> sram(unsigned slice, unsigned ch, uint32_t addr, uint32_t n)
    {
        std::vector<uint8_t> out(n);
        for (uint32_t i = 0; i < n; i++)
            out[i] = (uint8_t)(hw_ctrl_sram(card, 0, slice, ch, (addr + i) / 4) >> (8 * ((addr + i) % 4)));
        return out;
    }
    /* A whole program page of a slice (NAND page of the row). */
    std::vector<uint8_t> nand_page(unsigned slice, unsigned ch, uint64_t r, hw_page_state *st = nullptr)
    {
        std::vector<uint8_t> out, part;
        uint32_t rps = hw_exec_page_bytes(card, 0, slice), ps = hw_exec_program_bytes(card);
        hw_page_state s0 = HW_PAGE_ERASED;
        for (uint32_t i = 0; i < ps / rps; i++) {
            hw_page_state s;
            EXPECT_EQ(hw_exec_read_page(card, {0, slice, ch, r + i}, &part, &s), 0);
            if (!i)
                s0 = s;
            out.insert(out.end(), part.begin(), part.end());
        }
        if (st)
            *st = s0;
        return out;
    }
    std::vector<uint8_t> pattern(uint32_t n, uint8_t seed)
    {
        std::vector<uint8_t> v(n);
        for (uint32_t i = 0; i < n; i++)
            v[i] = (uint8_t)(seed + i * 13 + i / 256);
        return v;
    }
    /* New responses since the last call (DPP word in the high half). */
    std::vector<std::pair<uint16_t, uint16_t>> responses()
    {
        std::vector<std::pair<uint16_t, uint16_t>> out;
        unsigned es = v2 ? 4 : 2;
        uint64_t end = rd(hw_rings_resp_ins);
        for (; resp_seen != end; resp_seen = (resp_seen + es) & 0xFFFF) {
            uint16_t w, c = 0;
            memcpy(&w, &area[0x10000 + resp_seen], 2);
            if (es == 4)
                memcpy(&c, &area[0x10000 + resp_seen + 2], 2);
            memset(&area[0x10000 + resp_seen], 0, 2);   /* consumed, as a host does */
            out.push_back({w, c});
        }
        return out;
    }
    std::vector<std::vector<uint32_t>> errors()
    {
        std::vector<std::vector<uint32_t>> out;
        uint64_t end = rd(hw_rings_err_ins);
        for (; err_seen != end; err_seen = (err_seen + 32) & 0xFFFF) {
            std::vector<uint32_t> e(8);
            memcpy(e.data(), &area[0x20000 + err_seen], 32);
            out.push_back(e);
        }
        return out;
    }
    /* The host bytes a full column of meta slice (a, b) gives: 16-byte pieces in turn. */
    std::vector<uint8_t> interleave(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
    {
        std::vector<uint8_t> out;
        for (size_t o = 0; o < a.size(); o += 16) {
            out.insert(out.end(), a.begin() + o, a.begin() + o + 16);
            out.insert(out.end(), b.begin() + o, b.begin() + o + 16);
        }
        return out;
    }
    uint16_t dpp_of(const uint8_t *p, size_t n)
    {
        uint16_t v = 0xFFFF;
        for (size_t o = 0; o < n; o += 512)
            v = (uint16_t)(v - hw_exec_crc16(p + o, 512));
        return v;
    }

    HwLogCapture log;
    hw_conf conf;
    hw_card *card = nullptr;
    bool v2 = true;
    fake_map map;
    std::vector<uint8_t> area = std::vector<uint8_t>(3 * 0x10000);
    std::vector<uint8_t> host = std::vector<uint8_t>(host_len);
    uint64_t ins = 0, resp_seen = 0, err_seen = 0;
    std::string tmp;
};

TEST(ExecCrc, KnownSectors)
{
    std::vector<uint8_t> zero(512, 0), ff(512, 0xFF);
    EXPECT_EQ((uint16_t)(0xFFFF - hw_exec_crc16(zero.data(), 512)), 0x44BE);
    EXPECT_EQ((uint16_t)(0xFFFF - hw_exec_crc16(ff.data(), 512)), 0xF0FF);
    EXPECT_EQ(hw_exec_crc16("123456789", 9), 0x4B37);
    EXPECT_EQ(hw_exec_crc16(zero.data(), 0), 0xFFFF);
}

/* Lengths around the 8-byte steps of a wide CRC and starts off alignment. */
TEST(ExecCrc, PinnedOverLengthsAndOffsets)
{
    std::vector<uint8_t> b(4104);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (uint8_t)((i * 131 + 7) ^ (i >> 8));
    const struct { size_t off, len; uint16_t crc; } cases[] = {
        {0, 1, 0x82FE},    {1, 7, 0x991E},     {3, 8, 0x7FCC},      {5, 9, 0x2FFE},     {7, 15, 0x6E73},
        {0, 512, 0x6A14},  {1, 511, 0x87B3},   {2, 4096, 0x91B3},   {0, 4104, 0xCA16},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hw_exec_crc16(b.data() + c.off, c.len), c.crc) << "offset " << c.off << " length " << c.len;
}

/* A one-column read on both forms, with and without a skipped slice: what
 * lands in the host, the one completion, its DPP word, the recorder. */
TEST_F(Exec, ReadMovesAPageThroughSramToTheHost)
{
    struct read_case { const char *what; uint16_t device; uint64_t skip; };
    const read_case cases[] = {
        {"0x4x", 0x40, 0}, {"0x4x first slice skipped", 0x40, B(50)}, {"0x4x second slice skipped", 0x40, B(63)},
        {"0x31", 0x31, 0}, {"0x31 second slice skipped", 0x31, B(63)},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.what);
        make(c.device);
        const unsigned m = 1, ch = 2, sc = 3, mtag = 5, a = 4;
        unsigned sa, sb;
        meta_slices(m, &sa, &sb);
        uint32_t rps = hw_exec_page_bytes(card, 0, sa);
        ASSERT_EQ(rps, v2 ? 512u : 1024u);
        uint64_t r = hw_exec_row(card, 0, sa, sc, 777);
        std::vector<uint8_t> da = pattern(rps, 1), db = pattern(rps, 99);
        ASSERT_EQ(hw_exec_seed_page(card, {0, sa, ch, r}, da.data(), rps), 0);
        ASSERT_EQ(hw_exec_seed_page(card, {0, sb, ch, r}, db.data(), rps), 0);
        std::fill(host.begin(), host.end(), 0x5A);
        issue({be_read(m, ch, sc, mtag << 3 | 1, r, a, c.skip | B(12)),
               fe_read(m, ch, (mtag << 3) + 4 + 1, 1, a * 512, host_bus + 64, 2 * rps, c.skip | B(12))});
        idle();
        std::vector<uint8_t> keep(rps, 0x5A);
        std::vector<uint8_t> want = interleave(c.skip & B(50) ? keep : da, c.skip & B(63) ? keep : db);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), host.begin() + 64)) << "interleaved, skipped pieces kept";
        EXPECT_EQ(host[63], 0x5A);
        EXPECT_EQ(host[64 + 2 * rps], 0x5A) << "nothing beyond the length";
        auto resp = responses();
        ASSERT_EQ(resp.size(), 1u);
        EXPECT_EQ(resp[0].first, 0x4000 | mtag << 3) << "sub-tag 0, no sample or count bits";
        if (v2) {
            /* The stream the DMA moved: interleaved, or the surviving slice's bytes. */
            std::vector<uint8_t> moved = c.skip ? (c.skip & B(50) ? db : da) : want;
            EXPECT_EQ(resp[0].second, dpp_of(moved.data(), moved.size()));
        }
        EXPECT_TRUE(errors().empty());
        auto ops = hw_exec_log_of(card, HW_EXEC_OP);
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[0].doorbell, 32u);
        EXPECT_EQ(ops[1].doorbell, 32u);
        EXPECT_EQ(ops[1].ring_off, 16u);
        EXPECT_EQ(hw_exec_log_of(card, HW_EXEC_RESP).size(), 1u);
    }
}

/* Pages that fail: one error entry, then 0x8000 with the op's own tag, then
 * the request's completion. */
TEST_F(Exec, FailedOpsPostAnErrorEntryThenTheCompletion)
{
    struct fail_case {
        const char *what;
        std::vector<std::string> knob;
        bool seed;
        unsigned type;
        uint32_t esr_a, esr_b;
        bool data_ok, fe;
    };
    const fail_case cases[] = {
        {"never written", {}, false, 3, 0x41000000, 0x41000000, false, false},
        {"UE on one slice", {"exec-ue", "0", "2", "0", "0xFFFFFFF"}, true, 3, 0x40000000, 0x80000000, false, false},
        {"CE on one slice, data intact", {"exec-ce", "0", "2", "0", "0xFFFFFFF", "1"}, true, 3, 0xC0000000, 0x80000000, true, false},
        {"IO error", {"exec-io", "0", "3", "0", "0xFFFFFFF"}, true, 3, 0x80000000, 0, false, false},
        {"front end fails on the second slice", {"exec-fe-fail", "0", "3", "0", "0xFFFFFFF"}, true, 4, 0x80000000, 0, false, true},
    };
    for (const fail_case &c : cases) {
        SCOPED_TRACE(c.what);
        make();
        const unsigned m = 1, ch = 1, sc = 0, a = 2;
        uint64_t r = hw_exec_row(card, 0, 2, sc, 40);
        std::vector<uint8_t> da = pattern(512, 7), db = pattern(512, 8);
        if (c.seed) {
            ASSERT_EQ(hw_exec_seed_page(card, {0, 2, ch, r}, da.data(), 512), 0);
            ASSERT_EQ(hw_exec_seed_page(card, {0, 3, ch, r}, db.data(), 512), 0);
        }
        if (!c.knob.empty())
            knob(c.knob);
        std::fill(host.begin(), host.end(), 0);
        issue({be_read(m, ch, sc, 0x21, r, a), fe_read(m, ch, 0x25, 1, a * 512, host_bus, 1024)});
        idle();
        auto resp = responses();
        ASSERT_EQ(resp.size(), 2u);
        EXPECT_EQ(resp[0].first, 0x8000 | (c.fe ? 0x25 : 0x21));
        EXPECT_EQ(resp[1].first, 0x4020);
        auto err = errors();
        ASSERT_EQ(err.size(), 1u);
        EXPECT_EQ(err[0][0], (c.fe ? 0x25u : 0x21u) | c.type << 21 | ch << 26 | m << 28);
        EXPECT_EQ(err[0][1], c.esr_a);
        EXPECT_EQ(err[0][4], c.esr_b);
        EXPECT_EQ(err[0][7] >> 24, 0xFFu);
        /* A slice that read well (or corrected) delivers its bytes; one that
         * failed its back end delivers 0xFF; one whose front end failed, nothing. */
        std::vector<uint8_t> ff(512, 0xFF), none(512, 0);
        auto part = [&](uint32_t esr, const std::vector<uint8_t> &d, bool fe_failed) {
            return fe_failed ? none : esr == 0x80000000 || esr == 0xC0000000 ? d : ff;
        };
        std::vector<uint8_t> want = interleave(part(c.esr_a, da, false), part(c.esr_b, db, c.fe));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), host.begin()));
        auto evs = hw_exec_log(card);
        ASSERT_GE(evs.size(), 5u);
        EXPECT_EQ(evs[evs.size() - 3].kind, HW_EXEC_ERR) << "the entry goes out before its response";
    }
    /* An erased sector: 0xFF everywhere and the 0xFF sector's DPP word. */
    make();
    issue({be_read(0, 0, 0, 0x10, 9, 0), fe_read(0, 0, 0x14, 1, 0, host_bus, 512)});
    idle();
    auto resp = responses();
    ASSERT_EQ(resp.size(), 2u);
    EXPECT_EQ(resp[1].first, 0x4010);
    EXPECT_EQ(resp[1].second, 0xF0FF);
    EXPECT_EQ(host[0], 0xFF);
    EXPECT_EQ(host[511], 0xFF);
}

/* A front-end failure with a count fails that many attempts (requests) of
 * a read, in every column the request has, each entry and 0x8000 before the
 * completion; the next attempt delivers the data. Without a count every
 * attempt fails. */
TEST_F(Exec, FrontEndFailureCountFailsThatManyAttemptsThenReadsWell)
{
    for (int n : {3, 0}) {
        SCOPED_TRACE(n);
        make();
        const unsigned m = 0, sc = 1, chs[2] = {1, 2};
        unsigned sa, sb;
        meta_slices(m, &sa, &sb);
        uint64_t r = hw_exec_row(card, 0, sa, sc, 12);
        std::vector<uint8_t> da = pattern(512, 3), db = pattern(512, 4);
        for (unsigned ch : chs) {
            ASSERT_EQ(hw_exec_seed_page(card, {0, sa, ch, r}, da.data(), 512), 0);
            ASSERT_EQ(hw_exec_seed_page(card, {0, sb, ch, r}, db.data(), 512), 0);
        }
        std::vector<std::string> k = {"exec-fe-fail", "0", std::to_string(sa), std::to_string(r), std::to_string(r)};
        if (n)
            k.push_back("n=" + std::to_string(n));
        knob(k);
        for (int attempt = 0; attempt < 5; attempt++) {
            SCOPED_TRACE(attempt);
            std::fill(host.begin(), host.end(), 0);
            unsigned mt = 0x10 + attempt;
            issue({be_read(m, chs[0], sc, mt << 3, r, 6), be_read(m, chs[1], sc, (mt << 3) + 1, r, 6),
                   fe_read(m, chs[0], (mt << 3) + 4, 2, 6 * 512, host_bus, 1024),
                   fe_read(m, chs[1], (mt << 3) + 5, 0, 6 * 512, host_bus + 1024, 1024)});
            idle();
            bool fails = !n || attempt < n;
            std::vector<uint16_t> words;
            for (auto &p : responses())
                words.push_back(p.first);
            auto err = errors();
            if (fails) {
                EXPECT_EQ(words, (std::vector<uint16_t>{(uint16_t)(0x8000 | ((mt << 3) + 4)),
                                                        (uint16_t)(0x8000 | ((mt << 3) + 5)),
                                                        (uint16_t)(0x4000 | mt << 3)}));
                ASSERT_EQ(err.size(), 2u);
                EXPECT_EQ(err[0][0] >> 21 & 7, 2u) << "front end of the first slice";
                EXPECT_EQ(err[1][0] >> 21 & 7, 2u);
            } else {
                EXPECT_EQ(words, (std::vector<uint16_t>{(uint16_t)(0x4000 | mt << 3)}));
                EXPECT_TRUE(err.empty());
                std::vector<uint8_t> want = interleave(da, db);
                EXPECT_TRUE(std::equal(want.begin(), want.end(), host.begin()));
                EXPECT_TRUE(std::equal(want.begin(), want.end(), host.begin() + 1024));
            }
        }
    }
}

/* A stripe: N back ends, then N front ends with the count on the first; one
 * completion after the last. */
TEST_F(Exec, OneCompletionOnceTheCountedColumnsRan)
{
    make();
    std::vector<op> ops;
    const unsigned mtag = 9;
    for (unsigned col = 0; col < 4; col++)
        ops.push_back(be_read(col % 3, col, 0, mtag << 3 | col, 3, 4 + col));
    for (unsigned col = 0; col < 4; col++)
        ops.push_back(fe_read(col % 3, col, mtag << 3 | (4 + col), col ? 0 : 4, (4 + col) * 512,
                              host_bus + col * 1024, 1024));
    issue({ops.begin(), ops.begin() + 6});
    idle();
    std::vector<std::pair<uint16_t, uint16_t>> resp;
    for (auto &x : responses())
        if (!(x.first & 0x8000))
            resp.push_back(x);
    EXPECT_TRUE(resp.empty()) << "two of four columns ran";
    issue({ops.begin() + 6, ops.end()});
    idle();
    for (auto &x : responses())
        if (!(x.first & 0x8000))
            resp.push_back(x);
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(resp[0].first, 0x4000 | mtag << 3);
    EXPECT_EQ(errors().size(), 4u) << "every back end read an erased page";
    EXPECT_EQ(resp[0].second, dpp_of(host.data(), 4096)) << "over the request's four columns";
}

/* Requests on two meta-tags interleaved in one doorbell (as a write whose
 * data and program go on two tags): each gets exactly one completion once
 * its own count of bit-51 ops ran, its word 1 over its own sectors only. */
TEST_F(Exec, EachMetaTagGetsItsOwnCompletionAndCheckValue)
{
    for (uint16_t device : {0x40, 0x31}) {
        SCOPED_TRACE(device);
        make(device);
        /* Past the first NAND op answers are per request. */
        issue({be_read(0, 0, 0, 0x30 << 3, 3, 0), fe_read(0, 0, (0x30 << 3) + 1, 1, 0, host_bus, 1024)});
        idle();
        ASSERT_EQ(responses().back().first, 0x4000 | 0x30 << 3);   /* after the erased page's 0x8000 */
        (void)errors();

        for (size_t i = 0; i < 4096; i++)
            host[i] = (uint8_t)(i * 13 + i / 512);
        const unsigned a = 0x11, b = 0x12, late = 0x13;
        issue({dma_wr(1, 1, a << 3, 2, 0, host_bus, 1024), dma_wr(2, 1, b << 3, 2, 0, host_bus + 2048, 1024),
               dma_wr(1, 2, (a << 3) + 1, 0, 0, host_bus + 1024, 1024),
               dma_wr(2, 2, (b << 3) + 1, 0, 0, host_bus + 3072, 512),
               dma_wr(0, 3, late << 3, 2, 0, host_bus, 512)});
        idle();
        auto resp = responses();
        ASSERT_EQ(resp.size(), 2u) << "the third request has one op of its two";
        EXPECT_EQ(resp[0].first, 0x4000 | a << 3);
        EXPECT_EQ(resp[1].first, 0x4000 | b << 3);
        if (v2) {
            EXPECT_EQ(resp[0].second, dpp_of(host.data(), 2048));
            uint16_t want_b = (uint16_t)(dpp_of(host.data() + 2048, 1024) - hw_exec_crc16(host.data() + 3072, 512));
            EXPECT_EQ(resp[1].second, want_b);
        }
        issue({dma_wr(0, 3, (late << 3) + 2, 0, 512, host_bus + 512, 512)});
        idle();
        resp = responses();
        ASSERT_EQ(resp.size(), 1u);
        EXPECT_EQ(resp[0].first, 0x4000 | late << 3);
        if (v2) {
            EXPECT_EQ(resp[0].second, dpp_of(host.data(), 1024));
        }
        EXPECT_TRUE(errors().empty());
    }
}

/* Erase: every page of the block erased on each non-skipped slice; a failing
 * block reports and stays torn. */
TEST_F(Exec, EraseClearsTheBlockOnEachNonSkippedSlice)
{
    make();
    uint32_t ppb = hw_exec_pages_per_block(card, 0, 0);
    ASSERT_GT(ppb, 2u);
    const unsigned ch = 3, sc = 1;
    uint64_t r = hw_exec_row(card, 0, 0, sc, 5 * ppb + 2), other = r + ppb;
    std::vector<uint8_t> d = pattern(512, 3);
    for (unsigned s : {0u, 1u, 2u, 3u})
        for (uint64_t row : {r, r - 2 + ppb - 1, other})
            ASSERT_EQ(hw_exec_seed_page(card, {0, s, ch, row}, d.data(), 512), 0);
    const hw_nand_part *part = hw_nand_find_part(conf.part.c_str());
    EXPECT_EQ(hw_exec_next_page(card, {0, 0, ch, r}), part->pages_per_block) << "the block's last page is written";
    issue({erase(0, ch, sc, 0x40, 2, r), erase(1, ch, sc, 0x41, 0, r, B(50))});
    idle();
    auto resp = responses();
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(resp[0].first, 0x4040);
    struct page_case { unsigned slice; uint64_t row; hw_page_state st; };
    const page_case pages[] = {
        {0, r, HW_PAGE_ERASED}, {1, r - 2 + ppb - 1, HW_PAGE_ERASED}, {0, other, HW_PAGE_PROGRAMMED},
        {2, r, HW_PAGE_PROGRAMMED}, {3, r, HW_PAGE_ERASED},
    };
    for (const page_case &p : pages) {
        std::vector<uint8_t> got;
        hw_page_state st;
        ASSERT_EQ(hw_exec_read_page(card, {0, p.slice, ch, p.row}, &got, &st), 0);
        EXPECT_EQ(st, p.st) << p.slice << " " << p.row;
    }
    EXPECT_EQ(hw_exec_next_page(card, {0, 0, ch, r}), 0u);

    knob({"exec-erase-fail", "0", "1", std::to_string(ch), std::to_string(other)});
    issue({erase(0, ch, sc, 0x48, 1, other)});
    idle();
    resp = responses();
    ASSERT_EQ(resp.size(), 2u);
    EXPECT_EQ(resp[0].first, 0x8048);
    EXPECT_EQ(resp[1].first, 0x4048);
    auto err = errors();
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0][1], 0x80000000u);
    EXPECT_EQ(err[0][4], 0x20010000u);
    hw_page_state st;
    std::vector<uint8_t> got;
    hw_exec_read_page(card, {0, 1, ch, other}, &got, &st);
    EXPECT_EQ(st, HW_PAGE_TORN);
}

/* Responses wait for room; the executor pauses between ops; each op keeps
 * the doorbell that published it; DMA-only writes answer with the whole
 * write's checksum until the first NAND op. */
TEST_F(Exec, StallPauseDoorbellsAndTheCalibrationChecksum)
{
    make();
    std::fill(host.begin(), host.end(), 0x11);
    std::vector<op> two = {fe_read(0, 0, 0x08, 1, 0, host_bus, 512), fe_read(1, 0, 0x10, 1, 0, host_bus + 512, 1024)};
    issue(two);
    idle();
    auto resp = responses();
    ASSERT_EQ(resp.size(), 2u);
    EXPECT_EQ(resp[0].second, resp[1].second) << "one value for the whole write";
    EXPECT_EQ(resp[0].second, dpp_of(host.data(), 1536));

    issue({be_read(0, 0, 0, 0x18, 1, 0)});
    idle();
    responses();
    errors();
    issue(two);
    idle();
    resp = responses();
    ASSERT_EQ(resp.size(), 2u);
    EXPECT_EQ(resp[0].second, dpp_of(host.data(), 512)) << "per request once a NAND op ran";
    EXPECT_EQ(resp[1].second, dpp_of(host.data() + 512, 1024));

    /* Room for one response: the rest wait, nothing is overwritten. */
    wr(hw_rings_resp_rem, (rd(hw_rings_resp_ins) + 8) & 0xFFFF);
    issue(two);
    issue(two);
    idle();
    EXPECT_EQ(responses().size(), 1u);
    wr(hw_rings_resp_rem, rd(hw_rings_resp_ins));
    idle();
    EXPECT_EQ(responses().size(), 3u);

    /* Paused: two doorbells, nothing runs; resumed: each op names its doorbell. */
    hw_exec_log_clear(card);
    hw_exec_pause(card, 0);
    uint64_t first = rd(hw_rings_op_ins);
    issue({two[0]});
    uint64_t bell1 = ins;
    issue({two[1]});
    idle();
    EXPECT_EQ(rd(hw_rings_op_rem), first);
    EXPECT_TRUE(hw_exec_log(card).empty());
    hw_exec_resume(card, 0);
    idle();
    auto ops = hw_exec_log_of(card, HW_EXEC_OP);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].doorbell, bell1);
    EXPECT_EQ(ops[1].doorbell, ins);
    EXPECT_EQ(rd(hw_rings_op_rem), ins);
}

/* A read of the armed rows holds the executor before it runs: the reads
 * before it are answered, it and every op after it wait, and once let run
 * on they read their pages whole. The knob trips once. */
TEST_F(Exec, ReadPauseHoldsTheExecutorBeforeThatRead)
{
    make();
    const unsigned m = 1, ch = 2, sc = 0;
    unsigned sa, sb;
    meta_slices(m, &sa, &sb);
    const uint32_t rps = hw_exec_page_bytes(card, 0, sa);
    const uint64_t r[3] = {hw_exec_row(card, 0, sa, sc, 100), hw_exec_row(card, 0, sa, sc, 200),
                           hw_exec_row(card, 0, sa, sc, 300)};
    for (int i = 0; i < 3; i++) {
        std::vector<uint8_t> a = pattern(rps, (uint8_t)(10 * i + 1)), b = pattern(rps, (uint8_t)(10 * i + 2));
        ASSERT_EQ(hw_exec_seed_page(card, {0, sa, ch, r[i]}, a.data(), rps), 0);
        ASSERT_EQ(hw_exec_seed_page(card, {0, sb, ch, r[i]}, b.data(), rps), 0);
    }
    /* On the second slice of the column: either slice's row trips it. */
    knob({"exec-read-pause", "0", std::to_string(sb), std::to_string(r[1]), std::to_string(r[1]), std::to_string(ch)});
    std::fill(host.begin(), host.end(), 0x5A);
    std::vector<op> ops;
    for (unsigned i = 0; i < 3; i++) {
        const unsigned mtag = 4 + i;
        ops.push_back(be_read(m, ch, sc, mtag << 3 | 1, r[i], 8 * i));
        ops.push_back(fe_read(m, ch, (mtag << 3) + 4 + 1, 1, 8 * i * 512, host_bus + i * 2 * rps, 2 * rps));
    }
    issue({ops[0], ops[1]});
    idle();
    EXPECT_EQ(responses().size(), 1u) << "the read before it answered";
    hw_exec_log_clear(card);
    issue({ops.begin() + 2, ops.end()});
    idle();
    EXPECT_TRUE(responses().empty());
    EXPECT_TRUE(hw_exec_log(card).empty()) << "nothing of the held read and after it ran";
    EXPECT_TRUE(hw_exec_paused(card, 0));
    std::string list;
    for (const std::string &l : hw_knob_list(card))
        list += l + "\n";
    EXPECT_NE(list.find("exec-read-pause CTRL SLICE FIRST LAST [CHAN]: none"), std::string::npos) << list;
    EXPECT_EQ(host[2 * rps], 0x5A) << "nothing of the held read moved";
    hw_exec_resume(card, 0);
    idle();
    EXPECT_EQ(responses().size(), 2u);
    EXPECT_TRUE(errors().empty());
    for (int i = 0; i < 3; i++) {
        const std::vector<uint8_t> want =
            interleave(pattern(rps, (uint8_t)(10 * i + 1)), pattern(rps, (uint8_t)(10 * i + 2)));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), host.begin() + i * 2 * rps)) << "read " << i;
    }
    std::string err;
    EXPECT_EQ(hw_knob_set(card, "exec-read-pause", {"0", std::to_string(sa), "9", "3"}, &err), -EINVAL);
}

/* Ops a driver may not send: a hard error each, nothing runs or answers. */
TEST_F(Exec, UndecodableOpsAreHardErrors)
{
    struct bad_case { const char *what; int kind; uint64_t extra; };
    /* kind 0: back-end read with extra bits, 1: front end to an unmapped
     * address, 2: read of an absent die, 3: command word naming reset,
     * 4: wrong channel code */
    const bad_case cases[] = {
        {"NAND class without bit 53", 0, 0},  {"both slices skipped", 0, B(50) | B(63)},
        {"read with bit 51", 0, B(51)},       {"meta slice beyond the controller", 0, 7ULL << 60},
        {"DMA to an unmapped address", 1, 0}, {"absent die", 2, 0},
        {"routine 8 is no read", 3, 0},       {"channel code off", 4, 0},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        make();
        op o = be_read(0, 1, 0, 0x30, 1, 0, c.extra);
        if (!strcmp(c.what, "NAND class without bit 53"))
            o.w0 &= ~B(53);
        if (c.kind == 1)
            o = fe_read(0, 0, 0x30, 1, 0, 0x900000, 512);
        if (c.kind == 2)
            knob({"die-absent", "0", "1", "1", "0"});
        if (c.kind == 3)
            o.w1 = (o.w1 & ~0xFF0000ULL) | (uint64_t)slot_reset << 16;
        if (c.kind == 4)
            o.w0 ^= B(39);
        issue({o});
        idle();
        EXPECT_EQ(log.take_hard_errors().size(), 1u);
        EXPECT_TRUE(responses().empty());
        auto ops = hw_exec_log_of(card, HW_EXEC_OP);
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_TRUE(ops[0].refused);
    }
}

/* Pages and their states outlive a restart; an erase in flight at a power
 * cut leaves its block torn until erased again; SRAM starts over. */
TEST_F(Exec, PagesSurviveARestartAndAPowerCutTearsAnErase)
{
    tmp = ztc_make_temp_dir("hwexec");
    std::string dir = tmp + "/card", err;
    hw_mkcard_args args;
    args.eb_per_schan = 8;
    ASSERT_EQ(hw_mkcard(dir, args, &err), 0) << err;
    make(0, dir);
    uint32_t ppb = hw_exec_pages_per_block(card, 0, 0);
    uint64_t r = hw_exec_row(card, 0, 0, 2, 3 * ppb + 1);
    std::vector<uint8_t> d = pattern(512, 42);
    for (unsigned s : {0u, 1u})
        ASSERT_EQ(hw_exec_seed_page(card, {0, s, 1, r}, d.data(), 512), 0);
    issue({be_read(0, 1, 2, 0x08, r, 1)});
    idle();
    EXPECT_EQ(hw_ctrl_sram(card, 0, 0, 1, 128), d[0] | d[1] << 8 | d[2] << 16 | (uint32_t)d[3] << 24);

    close_card(HW_END_STOP);
    make(0, dir);
    std::vector<uint8_t> got;
    hw_page_state st;
    ASSERT_EQ(hw_exec_read_page(card, {0, 1, 1, r}, &got, &st), 0);
    EXPECT_EQ(st, HW_PAGE_PROGRAMMED);
    EXPECT_EQ(got, d);
    EXPECT_EQ(hw_exec_next_page(card, {0, 1, 1, r}), 512 / hw_nand_find_part(conf.part.c_str())->page_size + 1);
    EXPECT_EQ(hw_ctrl_sram(card, 0, 0, 1, 128), 0u) << "SRAM does not outlive the restart";

    knob({"exec-erase-hold", "0", "1"});
    issue({erase(0, 1, 2, 0x10, 1, r)});
    idle();
    EXPECT_TRUE(responses().empty()) << "in flight";
    hw_card_set_power(card, false);
    close_card(HW_END_RUNNING);
    make(0, dir);
    ASSERT_EQ(hw_exec_read_page(card, {0, 0, 1, r}, &got, &st), 0);
    EXPECT_EQ(st, HW_PAGE_TORN);
    issue({be_read(0, 1, 2, 0x18, r, 0), fe_read(0, 1, 0x1C, 1, 0, host_bus, 1024)});
    idle();
    auto e = errors();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0][1], 0x40000000u) << "a torn page reads uncorrectable";
    issue({erase(0, 1, 2, 0x20, 1, r)});
    idle();
    ASSERT_EQ(hw_exec_read_page(card, {0, 0, 1, r}, &got, &st), 0);
    EXPECT_EQ(st, HW_PAGE_ERASED);
}

TEST_F(Exec, KnobsTakeTheirArgumentsAndShowTheirState)
{
    make();
    struct knob_case { std::vector<std::string> args; int rc; };
    const knob_case cases[] = {
        {{"exec-seed", "0", "4", "2", "0x99", "0xAB"}, 0},
        {{"exec-read", "0", "4", "2", "0x99"}, 0},
        {{"exec-ue", "0", "4", "10", "20"}, 0},
        {{"exec-ue", "0", "4", "20", "10"}, -EINVAL},
        {{"exec-ce", "0", "99", "0", "1"}, -EINVAL},
        {{"exec-ce", "0", "5", "0", "1", "bits=7"}, 0},
        {{"exec-ce", "0", "5", "0", "1", "bits=32"}, -EINVAL},
        {{"exec-ue", "0", "5", "0", "1", "bits=1"}, -EINVAL},
        {{"exec-fe-fail", "0", "6", "0", "1", "2", "n=3"}, 0},
        {{"exec-fe-fail", "0", "6", "0", "1", "n=0"}, -EINVAL},
        {{"exec-pause", "0", "2"}, -EINVAL},
        {{"exec-trace", "maybe"}, -EINVAL},
        {{"exec-seed", "0", "4", "2", "0x99"}, -EINVAL},
        {{"exec-prog-fail-plane", "0", "1", "2", "2"}, -EINVAL},
        {{"exec-alt-bad", "0", "0", "1", "1", "0"}, -EINVAL},
        {{"exec-alt-bad", "0", "0", "1", "1", "2"}, 0},
        {{"exec-cut-program", "half"}, -EINVAL},
        {{"exec-ewt-power-loss", "0"}, 0},
        {{"cut-after", "1", "n=0"}, -EINVAL},
        {{"cut-after", "1", "3"}, -EINVAL},
        {{"cut-after", "256"}, -EINVAL},
    };
    for (const knob_case &c : cases) {
        std::string err;
        EXPECT_EQ(hw_knob_set(card, c.args[0], {c.args.begin() + 1, c.args.end()}, &err), c.rc) << c.args[0] << err;
    }
    std::string list;
    for (const std::string &l : hw_knob_list(card))
        list += l + "\n";
    EXPECT_NE(list.find("exec-read CTRL SLICE CHAN ROW: 0 4 2 0x99: programmed, 512 bytes"), std::string::npos) << list;
    EXPECT_NE(list.find("exec-ue CTRL SLICE FIRST LAST [CHAN]: 0/4 rows 0xa-0x14"), std::string::npos) << list;
    EXPECT_NE(list.find("exec-alt-bad CTRL META CHAN SC 1|2: 0/0/1/1 ALT2"), std::string::npos) << list;
    EXPECT_NE(list.find("exec-ce CTRL SLICE FIRST LAST [CHAN] [bits=N]: 0/5 rows 0x0-0x1 bits 7"), std::string::npos)
        << list;
    EXPECT_NE(list.find("exec-fe-fail CTRL SLICE FIRST LAST [CHAN] [n=N]: 0/6 rows 0x0-0x1 channel 2 3 more"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("exec-ewt-power-loss 0|1: 0"), std::string::npos) << list;
    std::vector<uint8_t> got;
    hw_page_state st;
    ASSERT_EQ(hw_exec_read_page(card, {0, 4, 2, 0x99}, &got, &st), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(512, 0xAB));
    std::string err;
    EXPECT_EQ(hw_knob_set(card, "exec-ue", {"off"}, &err), 0);
    EXPECT_EQ(hw_knob_set(card, "exec-pause", {"0", "1"}, &err), 0);
    EXPECT_TRUE(hw_exec_paused(card, 0));
    EXPECT_EQ(hw_knob_set(card, "exec-pause", {"off"}, &err), 0);
    EXPECT_FALSE(hw_exec_paused(card, 0));
}

/* ---- Writes ---- */

struct wgeo {
    uint32_t rps, ps, rpp, rpb;        /* read page, program page, rows per page and per erase block */
};

class ExecWrite : public Exec {
protected:
    wgeo geo()
    {
        wgeo g;
        g.rps = hw_exec_page_bytes(card, 0, 0);
        g.ps = hw_exec_program_bytes(card);
        g.rpp = g.ps / g.rps;
        g.rpb = hw_exec_pages_per_block(card, 0, 0);
        return g;
    }
    uint64_t row_of(unsigned sc, uint64_t block, uint64_t page)
    {
        wgeo g = geo();
        return hw_exec_row(card, 0, 0, sc, block * g.rpb + page * g.rpp);
    }
    /* Programs pages 0..n-1 of the block (both planes, both slices of meta 0). */
    void seed_block(unsigned ch, unsigned sc, uint64_t block, unsigned n, unsigned planes, uint8_t seed)
    {
        unsigned s[2];
        meta_slices(0, &s[0], &s[1]);
        wgeo g = geo();
        for (unsigned p = 0; p < planes; p++)
            for (unsigned k = 0; k < n; k++)
                for (unsigned i = 0; i < 2; i++)
                    for (uint32_t r = 0; r < g.rpp; r++) {
                        std::vector<uint8_t> d = pattern(g.rps, (uint8_t)(seed + 16 * p + 4 * k + i + r));
                        ASSERT_EQ(hw_exec_seed_page(card, {0, s[i], ch, row_of(sc, block + p, k) + r}, d.data(), d.size()), 0);
                    }
    }
    /* data[slice][plane] into SRAM block A of meta 0. */
    void fill_planes(unsigned ch, unsigned a, unsigned planes, std::vector<uint8_t> data[2][2], uint8_t seed)
    {
        wgeo g = geo();
        for (unsigned p = 0; p < planes; p++) {
            for (unsigned i = 0; i < 2; i++)
                data[i][p] = pattern(g.ps, (uint8_t)(seed + 7 * p + 3 * i));
            fill_sram(0, ch, a * 512 + p * g.ps, data[0][p], data[1][p], 0x100 + 8 * p);
        }
    }
    uint32_t err0(unsigned tag, unsigned ch, unsigned sc) { return tag | 3u << 21 | sc << 24 | ch << 26; }
    std::vector<uint8_t> record_of(uint32_t first_row)
    {
        std::vector<uint8_t> r(256, 0xFF);
        for (int i = 0; i < 3; i++)
            memcpy(&r[4 * i], &first_row, 4);
        return r;
    }
    uint32_t first_row(unsigned slice, uint64_t block)
    {
        unsigned l = hw_exec_lba_width(card, 0, slice);
        return (uint32_t)((block * geo().rpb) & ((1ULL << (l - 2)) - 1));
    }
};

/* Packets move host bytes into both slices' SRAM; with a skip bit only half
 * a column comes from the host, all of it for the surviving slice, and
 * nothing past that half is read (it lies beyond the host's mapping). */
TEST_F(ExecWrite, DmaWritePacketsFillSramAndASkipTakesHalfAColumn)
{
    make();
    unsigned s0, s1;
    meta_slices(0, &s0, &s1);
    std::vector<uint8_t> a = pattern(1024, 1), b = pattern(1024, 2), half = pattern(1024, 3);
    std::vector<uint8_t> full = interleave(a, b);
    memcpy(host.data(), full.data(), full.size());
    memcpy(&host[host_len - 1024], half.data(), 1024);
    issue({dma_wr(0, 1, 0x08, 2, 0x800, host_bus, 2048),
           dma_wr(0, 1, 0x09, 0, 0x1000, host_bus + host_len - 1024, 2048, B(51) | B(50))});
    idle();
    auto resp = responses();
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(resp[0].first, 0x4008);
    EXPECT_EQ(sram(s0, 1, 0x800, 1024), a);
    EXPECT_EQ(sram(s1, 1, 0x800, 1024), b);
    EXPECT_EQ(sram(s1, 1, 0x1000, 1024), half);
    EXPECT_EQ(sram(s0, 1, 0x1000, 1024), std::vector<uint8_t>(1024, 0)) << "the skipped slice keeps its SRAM";
    EXPECT_TRUE(errors().empty());
}

/* A DW-Start opens the write and writes nothing; the bare commit programs
 * plane 0 from A and plane 1 from A + a program page into the next erase
 * block; a commit with bit 52 gets the early response first. A second
 * commit has nothing open: a hard error. */
TEST_F(ExecWrite, DelayedWriteOpensAndTheBareCommitProgramsIt)
{
    struct dw_case { uint16_t device; unsigned planes; bool ewt, early; };
    const dw_case cases[] = {{0x40, 1, false, true}, {0x40, 2, true, false}, {0x40, 2, false, true},
                             {0x31, 1, true, false}, {0x31, 1, false, true}};
    for (const dw_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.device) + " planes " + std::to_string(c.planes) + (c.ewt ? " EWT" : " non-EWT"));
        make(c.device);
        unsigned s[2];
        meta_slices(0, &s[0], &s[1]);
        wgeo g = geo();
        seed_block(2, 1, 3, 2, c.planes, 10);
        uint64_t r = row_of(1, 3, 2);
        issue({dw_start(0, 2, 1, 0x10, 1, r, 4, c.planes, c.ewt)});
        idle();
        EXPECT_EQ(responses().size(), 1u);
        hw_exec_open_write w;
        ASSERT_TRUE(hw_exec_open_dw(card, {0, 0, 2, 1}, &w));
        EXPECT_EQ(w.row, r);
        EXPECT_EQ(w.planes, c.planes);
        EXPECT_EQ(w.ewt, c.ewt);
        hw_page_state st;
        nand_page(s[0], 2, r, &st);
        EXPECT_EQ(st, HW_PAGE_ERASED) << "a DW-Start writes nothing";
        std::vector<uint8_t> d[2][2];
        fill_planes(2, 4, c.planes, d, 50);
        issue({commit(0, 2, 1, 0x20, 1, c.early ? B(52) : 0)});
        idle();
        std::vector<uint16_t> words;
        for (auto &p : responses())
            words.push_back(p.first);
        EXPECT_EQ(words, (c.early ? std::vector<uint16_t>{0x2020, 0x4020} : std::vector<uint16_t>{0x4020}));
        EXPECT_TRUE(errors().empty());
        for (unsigned i = 0; i < 2; i++)
            for (unsigned p = 0; p < c.planes; p++) {
                EXPECT_EQ(nand_page(s[i], 2, r + p * g.rpb, &st), d[i][p]) << "slice " << i << " plane " << p;
                EXPECT_EQ(st, HW_PAGE_PROGRAMMED);
                EXPECT_EQ(hw_exec_next_page(card, {0, s[i], 2, r + p * g.rpb}), 3u);
            }
        EXPECT_FALSE(hw_exec_open_dw(card, {0, 0, 2, 1}, nullptr));
        issue({commit(0, 2, 1, 0x28, 1)});
        idle();
        EXPECT_TRUE(responses().empty());
        EXPECT_EQ(log.take_hard_errors().size(), 1u) << "a commit with no delayed write open";
    }
}

/* An open delayed write holds its SRAM until its commit: a program from
 * it, or a DW-Start on it, by another subchannel of the same channel is a
 * hard error and writes nothing. The next SRAM page, or another channel's
 * SRAM, is free, and the commit programs the data it held. */
TEST_F(ExecWrite, AnOpenDelayedWriteHoldsItsSramUntilItsCommit)
{
    make();
    unsigned s[2];
    meta_slices(0, &s[0], &s[1]);
    wgeo g = geo();
    const uint64_t r1 = row_of(1, 3, 0), r2 = row_of(2, 3, 0);
    issue({dw_start(0, 2, 1, 0x10, 1, r1, 0, 1, true)});
    idle();
    ASSERT_EQ(responses().size(), 1u);
    std::vector<uint8_t> d[2][2];
    fill_planes(2, 0, 1, d, 70);
    idle();
    responses();
    const unsigned next = g.ps / 512;
    struct Case {
        const char *what;
        op o;
        bool refused;
        unsigned ch;
    } cases[] = {
        {"program from the held page", program(0, 2, 2, 0x30, 1, r2, 0, 1), true, 2},
        {"DW-Start on the held page", dw_start(0, 2, 2, 0x31, 1, r2, 0, 1, true), true, 2},
        {"program from the next page", program(0, 2, 2, 0x32, 1, r2, next, 1), false, 2},
        {"program on another channel", program(0, 3, 2, 0x33, 1, r2, 0, 1), false, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        issue({c.o});
        idle();
        EXPECT_EQ(responses().size(), c.refused ? 0u : 1u);
        EXPECT_EQ(log.take_hard_errors().size(), c.refused ? 1u : 0u);
        EXPECT_FALSE(hw_exec_open_dw(card, {0, 0, 2, 2}, nullptr));
        hw_page_state st;
        nand_page(s[0], c.ch, r2, &st);
        EXPECT_EQ(st, c.refused && c.ch == 2 ? HW_PAGE_ERASED : HW_PAGE_PROGRAMMED);
    }
    issue({commit(0, 2, 1, 0x20, 1)});
    idle();
    EXPECT_EQ(responses().size(), 1u);
    EXPECT_TRUE(errors().empty());
    hw_page_state st;
    for (unsigned i = 0; i < 2; i++)
        EXPECT_EQ(nand_page(s[i], 2, r1, &st), d[i][0]) << "slice " << i;
}

/* A program that cannot be carried out on a slice writes nothing of that
 * slice and reports Bad_Block with the failing planes; the other slice is
 * written. Bit 52: the early response before the completion, failure first. */
TEST_F(ExecWrite, ProgramFailuresReportTheFailingPlanes)
{
    enum setup { PAGE_KNOB, BLOCK_KNOB, PLANE_KNOB, NOT_ERASED, OUT_OF_ORDER, NOT_FIRST_ROW };
    struct pf_case { setup what; uint32_t esr0, esr1; };
    const uint32_t ok = 0x80000000u, bb = 0x20000000u;
    const pf_case cases[] = {{PAGE_KNOB, ok, bb | 2u << 16},   {BLOCK_KNOB, bb | 1u << 16, ok},
                             {PLANE_KNOB, ok, bb | 1u << 16},  {NOT_ERASED, bb | 1u << 16, ok},
                             {OUT_OF_ORDER, bb | 3u << 16, bb | 3u << 16},
                             {NOT_FIRST_ROW, bb | 3u << 16, bb | 3u << 16}};
    for (const pf_case &c : cases) {
        SCOPED_TRACE(c.what);
        make();
        unsigned s[2];
        meta_slices(0, &s[0], &s[1]);
        wgeo g = geo();
        seed_block(1, 0, 3, 2, 2, 10);
        uint64_t r = row_of(0, 3, c.what == OUT_OF_ORDER ? 3 : 2);
        std::vector<uint8_t> seeded(g.rps, 0xAB);
        switch (c.what) {
        case PAGE_KNOB: knob({"exec-prog-fail", "0", std::to_string(s[1]), "1", std::to_string(r + g.rpb)}); break;
        case BLOCK_KNOB: knob({"exec-prog-fail-block", "0", std::to_string(s[0]), "1", std::to_string(r)}); break;
        case PLANE_KNOB: knob({"exec-prog-fail-plane", "0", std::to_string(s[1]), "1", "0"}); break;
        case NOT_ERASED: ASSERT_EQ(hw_exec_seed_page(card, {0, s[0], 1, r}, seeded.data(), g.rps), 0); break;
        default: break;
        }
        std::vector<uint8_t> d[2][2];
        fill_planes(1, 8, 2, d, 70);
        issue({program(0, 1, 0, 0x30, 1, c.what == NOT_FIRST_ROW ? r + 1 : r, 8, 2, B(52))});
        idle();
        auto e = errors();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0][0], err0(0x30, 1, 0));
        EXPECT_EQ(e[0][1], c.esr0);
        EXPECT_EQ(e[0][4], c.esr1);
        std::vector<uint16_t> words;
        for (auto &p : responses())
            words.push_back(p.first);
        EXPECT_EQ(words, (std::vector<uint16_t>{0x8030, 0x2030, 0x4030}));
        uint32_t esr[2] = {c.esr0, c.esr1};
        for (unsigned i = 0; i < 2; i++)
            for (unsigned p = 0; p < 2; p++) {
                hw_page_state st;
                std::vector<uint8_t> got = nand_page(s[i], 1, r + p * g.rpb, &st);
                if (esr[i] == ok)
                    EXPECT_EQ(got, d[i][p]) << "slice " << i << " plane " << p;
                else if (c.what == NOT_ERASED && p == 0)
                    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + g.rps), seeded);
                else
                    EXPECT_EQ(st, HW_PAGE_ERASED) << "slice " << i << " plane " << p << ": nothing written";
            }
    }
}

/* nand.img cut short under a running card, before the card first maps it
 * or after: what the image lost fails as flash would, with a log line, and
 * never as a hard error or as stale or zero bytes. A read is uncorrectable
 * (SRAM 0xFF), a program fails Bad_Block on its slices and claims nothing,
 * the page hooks say -EIO; pages the image never held still read erased. */
TEST_F(ExecWrite, AnImageCutShortFailsItsOpsAsFlashWould)
{
    const uint32_t ue = 0x40000000u, bb1 = 0x20000000u | 1u << 16;
    for (bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "cut once mapped" : "cut before the first map");
        const std::string dir = folder_card();
        unsigned s[2];
        meta_slices(0, &s[0], &s[1]);
        wgeo g = geo();
        seed_block(1, 0, 3, 1, 1, 20);
        const uint64_t r = row_of(0, 3, 0);
        if (mapped) {
            issue({be_read(0, 1, 0, 0x08, r, 0)});
            idle();
            EXPECT_TRUE(errors().empty());
            EXPECT_EQ(sram(s[0], 1, 0, g.rps), pattern(g.rps, 20));
        } else {
            close_card(HW_END_STOP);
            make(0, dir);
        }
        ASSERT_EQ(truncate((dir + "/nand.img").c_str(), 0), 0);
        const size_t lines0 = log.lines().size();

        issue({be_read(0, 1, 0, 0x10, r, 0)});
        idle();
        auto e = errors();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0][1], ue);
        EXPECT_EQ(e[0][4], ue);
        for (unsigned i = 0; i < 2; i++)
            EXPECT_EQ(sram(s[i], 1, 0, g.rps), std::vector<uint8_t>(g.rps, 0xFF)) << "slice " << i;
        responses();

        std::vector<uint8_t> d[2][2];
        fill_planes(1, 8, 1, d, 60);
        issue({program(0, 1, 0, 0x20, 1, row_of(0, 3, 1), 8, 1)});
        idle();
        e = errors();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0][0], err0(0x20, 1, 0));
        EXPECT_EQ(e[0][1], bb1);
        EXPECT_EQ(e[0][4], bb1);
        std::vector<uint16_t> words;
        for (auto &p : responses())
            words.push_back(p.first);
        EXPECT_EQ(words, (std::vector<uint16_t>{0x8020, 0x4020}));
        hw_page_state st;
        for (unsigned i = 0; i < 2; i++) {
            nand_page(s[i], 1, row_of(0, 3, 1), &st);
            EXPECT_EQ(st, HW_PAGE_ERASED) << "slice " << i << ": nothing claimed";
        }
        EXPECT_EQ(hw_exec_next_page(card, {0, s[0], 1, r}), 1u);

        std::vector<uint8_t> got, one(16, 0x11);
        EXPECT_EQ(hw_exec_read_page(card, {0, s[0], 1, r}, &got, &st), -EIO);
        EXPECT_EQ(hw_exec_seed_page(card, {0, s[0], 1, row_of(0, 4, 0)}, one.data(), one.size()), -EIO);
        size_t said = 0, unmapped = 0;
        std::vector<std::string> lines = log.lines();
        for (size_t i = lines0; i < lines.size(); i++) {
            said += lines[i].find("nand.img cannot be") != std::string::npos;
            unmapped += lines[i].find("nand.img cannot be mapped") != std::string::npos;
        }
        EXPECT_GE(said, 4u) << "each failed access says so";
        EXPECT_EQ(unmapped, mapped ? 0u : 1u);
        EXPECT_TRUE(log.take_hard_errors().empty());
    }
}

/* Pages all over a die of a card too big to map at once, on two dies: each
 * lands in nand.img at its own offset (the layout an image already on disk
 * has) and reads back the same after a restart maps the image anew. */
TEST_F(ExecWrite, PagesLandAtTheirImageOffsetsAllOverTheDie)
{
    const std::string dir = folder_card(128);
    unsigned s[2];
    meta_slices(0, &s[0], &s[1]);
    const wgeo g = geo();
    const hw_nand_geometry ng = hw_card_folder(card)->geometry;
    const uint64_t blocks = ng.pages_per_die * ng.page_size / g.rps / g.rpb;
    struct die { unsigned slice, chan, sc; };
    const die dies[] = {{s[0], 0, 0}, {s[1], 3, 3}};
    std::vector<uint64_t> rows;
    for (uint64_t b : {0ul, 1ul, blocks / 4 - 1, blocks / 4, blocks / 2, blocks - 1})
        for (uint64_t r : {b * g.rpb, b * g.rpb + g.rpp, (b + 1) * g.rpb - 1})
            rows.push_back(r);
    auto seed = [&](size_t di, size_t ri) { return (uint8_t)(17 * di + 5 * ri + 1); };
    for (size_t di = 0; di < 2; di++)
        for (size_t ri = 0; ri < rows.size(); ri++) {
            const die &d = dies[di];
            const std::vector<uint8_t> want = pattern(g.rps, seed(di, ri));
            const uint64_t row = hw_exec_row(card, 0, d.slice, d.sc, rows[ri]);
            ASSERT_EQ(hw_exec_seed_page(card, {0, d.slice, d.chan, row}, want.data(), want.size()), 0);
        }
    close_card(HW_END_STOP);
    const int fd = open((dir + "/nand.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (size_t di = 0; di < 2; di++)
        for (size_t ri = 0; ri < rows.size(); ri++) {
            const die &d = dies[di];
            const uint64_t at = rows[ri] * g.rps;
            const uint64_t off = hw_nand_die_offset(&ng, 0, d.slice, d.chan, d.sc) +
                                 at / ng.page_size * (ng.page_size + ng.spare_size) + at % ng.page_size;
            std::vector<uint8_t> got(g.rps);
            ASSERT_EQ(pread(fd, got.data(), got.size(), (off_t)off), (ssize_t)got.size());
            EXPECT_EQ(got, pattern(g.rps, seed(di, ri))) << "die " << di << " row " << rows[ri];
        }
    close(fd);
    make(0, dir);
    for (size_t di = 0; di < 2; di++)
        for (size_t ri = 0; ri < rows.size(); ri++) {
            const die &d = dies[di];
            std::vector<uint8_t> got;
            hw_page_state st;
            ASSERT_EQ(hw_exec_read_page(card, {0, d.slice, d.chan, hw_exec_row(card, 0, d.slice, d.sc, rows[ri])},
                                        &got, &st), 0);
            EXPECT_EQ(st, HW_PAGE_PROGRAMMED);
            got.resize(g.rps);
            EXPECT_EQ(got, pattern(g.rps, seed(di, ri))) << "after the restart: die " << di << " row " << rows[ri];
        }
    EXPECT_TRUE(log.take_hard_errors().empty());
}

/* Alt-Set remembers a row per column and location until cleared; an Alt-Scan
 * read puts a page's record area (0xFF for an ordinary page) into SRAM and
 * its transfer op moves it to the host; on this card (no scan status) an
 * erased page reads good, nothing written. */
TEST_F(ExecWrite, AltSetRemembersRowsAndAltScanReadsRecordAreas)
{
    make();
    uint64_t alt1 = row_of(2, 8, 0), alt2 = row_of(2, 12, 0), got;
    issue({alt_set(0, 3, 2, 0x08, 1, alt1, false)});
    issue({alt_set(0, 3, 2, 0x10, 1, alt2, true)});
    idle();
    EXPECT_EQ(responses().size(), 2u);
    ASSERT_TRUE(hw_exec_alt_row(card, {0, 0, 3, 2}, 1, &got));
    EXPECT_EQ(got, alt1);
    ASSERT_TRUE(hw_exec_alt_row(card, {0, 0, 3, 2}, 2, &got));
    EXPECT_EQ(got, alt2);
    issue({alt_set(0, 3, 2, 0x18, 1, 0x80000000u | alt2, true)});
    idle();
    EXPECT_EQ(responses().size(), 1u);
    EXPECT_FALSE(hw_exec_alt_row(card, {0, 0, 3, 2}, 2, &got)) << "bit 31 clears it";

    seed_block(3, 2, 5, 1, 1, 30);
    memset(host.data(), 0x11, 512);
    issue({scan_read(0, 3, 2, 0x20, row_of(2, 5, 0), 20), fe_read(0, 3, 0x21, 1, 0x3F80 & (20 * 512), host_bus, 256)});
    idle();
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(std::vector<uint8_t>(host.begin(), host.begin() + 256), std::vector<uint8_t>(256, 0xFF));
    EXPECT_EQ(host[256], 0x11);
    memset(host.data(), 0x11, 512);
    issue({scan_read(0, 3, 2, 0x28, row_of(2, 6, 0), 20), fe_read(0, 3, 0x29, 1, 20 * 512, host_bus, 256)});
    idle();
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(std::vector<uint8_t>(host.begin(), host.begin() + 256), std::vector<uint8_t>(256, 0xFF));
    EXPECT_EQ(responses().size(), 2u) << "one completion per request";

    op bad = alt_set(0, 3, 2, 0x30, 1, alt1, false);
    bad.w0 |= B(35);
    issue({bad});
    idle();
    EXPECT_TRUE(responses().empty());
    EXPECT_EQ(log.take_hard_errors().size(), 1u) << "bits 32-41 wrong";
}

/* An Alt-Scan read of a page never written answers by device: EraseDB
 * where the card reports the scan status (0x41, 0x43), else good with the
 * 0xFF record area; a page an erase in flight at a power cut tore reads
 * uncorrectable on every device. */
TEST_F(ExecWrite, AltScanOfAnUnwrittenPageAnswersByDeviceAndATornOneFails)
{
    struct scan_case { uint16_t device; bool torn; uint32_t esr; };
    const scan_case cases[] = {{0x40, false, 0}, {0x42, false, 0}, {0x41, false, 0x41000000u},
                               {0x43, false, 0x41000000u}, {0x40, true, 0x40000000u}, {0x41, true, 0x40000000u}};
    for (const scan_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.device) + (c.torn ? " torn" : " erased"));
        tmp = ztc_make_temp_dir("hwexec");
        std::string dir = tmp + "/card", err;
        hw_mkcard_args args;
        args.device = c.device;
        args.eb_per_schan = 8;
        ASSERT_EQ(hw_mkcard(dir, args, &err), 0) << err;
        make(0, dir);
        const uint64_t r = row_of(1, 4, 0);
        if (c.torn) {
            knob({"exec-erase-hold", "0", "1"});
            issue({erase(0, 1, 1, 0x10, 1, r)});
            idle();
            hw_card_set_power(card, false);
            close_card(HW_END_RUNNING);
            make(0, dir);
        }
        memset(host.data(), 0x11, 512);
        issue({scan_read(0, 1, 1, 0x20, r, 20), fe_read(0, 1, 0x21, 1, 20 * 512, host_bus, 256)});
        idle();
        auto e = errors();
        if (!c.esr) {
            EXPECT_TRUE(e.empty());
            EXPECT_EQ(std::vector<uint8_t>(host.begin(), host.begin() + 256), std::vector<uint8_t>(256, 0xFF));
            EXPECT_EQ(responses().size(), 1u) << "the completion";
        } else {
            ASSERT_EQ(e.size(), 1u);
            EXPECT_EQ(e[0][1], c.esr);
            EXPECT_EQ(e[0][4], c.esr);
            EXPECT_EQ(responses().size(), 2u) << "the completion, one 0x8000";
        }
        close_card();
        ztc_remove_tree(tmp);
        tmp.clear();
    }
}

/* A failed home program of an EWT write goes to ALT1 (else ALT2, else it is
 * lost): from the location's page on, the alternate block gets pages
 * 0..k-1 of the home block and page k from SRAM; the location's page holds
 * the record area of its home block, the pages after it none (a used
 * location moved on to the next page must not scan as used). The commit
 * fails with ESR 0x04000000 | a << 14 before its completion. Alt-Scan of
 * the location shows the record per slice. */
TEST_F(ExecWrite, EwtTerminationGoesToTheFirstUsableAlternate)
{
    enum setup { FORCED, HOME_KNOB, ALT1_BAD, BOTH_UNUSABLE, NON_EWT };
    struct ewt_case { setup what; unsigned a; uint64_t at; };
    const ewt_case cases[] = {{FORCED, 1, 0},        {FORCED, 1, 2},        {HOME_KNOB, 1, 0},
                              {ALT1_BAD, 2, 0},      {BOTH_UNUSABLE, 3, 0}, {NON_EWT, 0, 0}};
    for (const ewt_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.what) + " at page " + std::to_string(c.at));
        make();
        unsigned s[2];
        meta_slices(0, &s[0], &s[1]);
        wgeo g = geo();
        const uint64_t home = 3, alt_blk[2] = {8, 12};
        seed_block(1, 1, home, 2, 2, 10);
        uint64_t r = row_of(1, home, 2);
        issue({alt_set(0, 1, 1, 0x08, 1, row_of(1, alt_blk[0], c.at), false),
               alt_set(0, 1, 1, 0x10, 1, row_of(1, alt_blk[1], c.at), true),
               dw_start(0, 1, 1, 0x18, 1, r, 4, 2, c.what != NON_EWT)});
        idle();
        EXPECT_EQ(responses().size(), 3u);
        std::vector<uint8_t> d[2][2];
        fill_planes(1, 4, 2, d, 90);
        switch (c.what) {
        case FORCED:
        case NON_EWT: knob({"exec-ewt", "0", "0", "1", "1"}); break;
        case HOME_KNOB: knob({"exec-prog-fail", "0", std::to_string(s[1]), "1", std::to_string(r + g.rpb)}); break;
        case ALT1_BAD:
            knob({"exec-ewt", "0", "0", "1", "1"});
            knob({"exec-alt-bad", "0", "0", "1", "1", "1"});
            break;
        case BOTH_UNUSABLE:
            knob({"exec-ewt", "0", "0", "1", "1"});
            seed_block(1, 1, alt_blk[0], 1, 1, 0);
            knob({"exec-alt-bad", "0", "0", "1", "1", "2"});
            break;
        }
        issue({commit(0, 1, 1, 0x20, 1)});
        idle();
        auto e = errors();
        if (c.what == NON_EWT) {
            EXPECT_TRUE(e.empty()) << "a non-EWT write never terminates early";
            EXPECT_EQ(nand_page(s[1], 1, r + g.rpb), d[1][1]);
            EXPECT_EQ(hw_exec_next_page(card, {0, s[0], 1, row_of(1, alt_blk[0], 0)}), 0u);
            continue;
        }
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0][0], err0(0x20, 1, 1));
        EXPECT_EQ(e[0][1], 0x04000000u | c.a << 14);
        EXPECT_EQ(e[0][4], 0x04000000u | c.a << 14);
        std::vector<uint16_t> words;
        for (auto &p : responses())
            words.push_back(p.first);
        EXPECT_EQ(words, (std::vector<uint16_t>{0x8020, 0x4020}));
        hw_page_state st;
        for (unsigned i = 0; i < 2; i++)
            for (unsigned p = 0; p < 2; p++) {
                nand_page(s[i], 1, r + p * g.rpb, &st);
                EXPECT_EQ(st, HW_PAGE_ERASED) << "nothing at home";
                for (unsigned w = 0; w < 2; w++) {
                    uint64_t alt = row_of(1, alt_blk[w] + p, 0);
                    if (w + 1 != c.a) {
                        if (!(c.what == BOTH_UNUSABLE && w == 0 && p == 0)) {
                            EXPECT_EQ(hw_exec_next_page(card, {0, s[i], 1, alt}), 0u) << "ALT" << w + 1 << " untouched";
                        }
                        continue;
                    }
                    EXPECT_EQ(hw_exec_next_page(card, {0, s[i], 1, alt}), c.at + 3);
                    for (unsigned k = 0; k < 3; k++) {
                        const uint64_t at = alt + (c.at + k) * g.rpp;
                        std::vector<uint8_t> want = k < 2 ? nand_page(s[i], 1, row_of(1, home + p, k)) : d[i][p];
                        EXPECT_EQ(nand_page(s[i], 1, at), want) << "slice " << i << " plane " << p << " page " << k;
                        std::vector<uint8_t> rec;
                        ASSERT_EQ(hw_exec_read_record(card, {0, s[i], 1, at}, &rec), 0);
                        std::vector<uint8_t> none(rec.size(), 0xFF);
                        EXPECT_EQ(rec, k ? none : record_of(first_row(s[i], home + p))) << "page " << k;
                    }
                    if (c.at) {
                        nand_page(s[i], 1, alt, &st);
                        EXPECT_EQ(st, HW_PAGE_ERASED) << "the pages before the location are skipped";
                    }
                }
            }
        if (c.a != 1)
            continue;
        memset(host.data(), 0x11, 512);
        issue({scan_read(0, 1, 1, 0x28, row_of(1, alt_blk[0], c.at), 20), fe_read(0, 1, 0x29, 1, 20 * 512, host_bus, 256)});
        idle();
        EXPECT_TRUE(errors().empty());
        std::vector<uint8_t> want(256, 0xFF), r0 = record_of(first_row(s[0], home)), r1 = record_of(first_row(s[1], home));
        std::copy(r0.begin(), r0.begin() + 16, want.begin());
        std::copy(r1.begin(), r1.begin() + 16, want.begin() + 16);
        EXPECT_EQ(std::vector<uint8_t>(host.begin(), host.begin() + 256), want);
    }
}

/* A power loss with an EWT write open: the card keeps it in its folder and
 * terminates it to ALT1 at the next start (unless the knob turned that off);
 * an open non-EWT write is lost, its ALT1 stays erased. */
TEST_F(ExecWrite, PowerLossWithAnOpenEwtWriteTerminatesAtTheNextStart)
{
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        tmp = ztc_make_temp_dir("hwexec");
        std::string dir = tmp + "/card", err;
        hw_mkcard_args args;
        args.eb_per_schan = 16;
        ASSERT_EQ(hw_mkcard(dir, args, &err), 0) << err;
        make(0, dir);
        unsigned s[2];
        meta_slices(0, &s[0], &s[1]);
        wgeo g = geo();
        std::vector<uint8_t> d[2][2], nd[2][2];
        for (unsigned ch : {1u, 2u}) {
            seed_block(ch, 0, 3, 1, 1, (uint8_t)(20 * ch));
            issue({alt_set(0, ch, 0, 0x08, 1, row_of(0, 8, 0), false),
                   dw_start(0, ch, 0, 0x10, 1, row_of(0, 3, 1), 4, 1, ch == 1)});
            idle();
            EXPECT_EQ(responses().size(), 2u);
            fill_planes(ch, 4, 1, ch == 1 ? d : nd, (uint8_t)(40 * ch));
        }
        if (!on)
            knob({"exec-ewt-power-loss", "0"});
        hw_card_set_power(card, false);
        close_card(HW_END_RUNNING);
        make(0, dir);
        for (unsigned i = 0; i < 2; i++) {
            /* The home (block 3) is on plane 1: its termination takes the
             * block after ALT1's (8). */
            uint64_t alt = row_of(0, 9, 0);
            EXPECT_EQ(hw_exec_next_page(card, {0, s[i], 2, alt}), 0u) << "the non-EWT write is lost";
            EXPECT_EQ(hw_exec_next_page(card, {0, s[i], 1, alt}), on ? 2u : 0u);
            if (!on)
                continue;
            EXPECT_EQ(nand_page(s[i], 1, alt), nand_page(s[i], 1, row_of(0, 3, 0)));
            EXPECT_EQ(nand_page(s[i], 1, alt + g.rpp), d[i][0]);
            std::vector<uint8_t> rec;
            ASSERT_EQ(hw_exec_read_record(card, {0, s[i], 1, alt}, &rec), 0);
            EXPECT_EQ(rec, record_of(first_row(s[i], 3))) << "the record with the location's page";
        }
        EXPECT_FALSE(hw_exec_open_dw(card, {0, 0, 1, 0}, nullptr));
        EXPECT_NE(access((dir + "/ewt.pending").c_str(), F_OK), 0) << "carried out once";
        close_card();
        ztc_remove_tree(tmp);
        tmp.clear();
    }
}

/* An EWT write committed after an Alt-Set of another column while it was
 * open, the host then ending with the power on (a clean stop) or with a
 * power loss: the next start terminates nothing of it, and its home holds
 * the data. A second write still open at the power loss is terminated. */
TEST_F(ExecWrite, ACommittedEwtWriteIsNotTerminatedAtTheNextStart)
{
    for (bool loss : {false, true}) {
        SCOPED_TRACE(loss ? "power loss" : "clean stop");
        const std::string dir = folder_card(16);
        unsigned s[2];
        meta_slices(0, &s[0], &s[1]);
        std::vector<uint8_t> d[2][2], open_d[2][2];
        issue({alt_set(0, 1, 0, 0x08, 1, row_of(0, 8, 0), false),
               dw_start(0, 1, 0, 0x10, 1, row_of(0, 3, 0), 4, 1, true)});
        idle();
        EXPECT_EQ(responses().size(), 2u);
        fill_planes(1, 4, 1, d, 40);
        issue({alt_set(0, 2, 0, 0x18, 1, row_of(0, 8, 0), false)});
        if (loss)
            issue({dw_start(0, 2, 0, 0x20, 1, row_of(0, 3, 0), 12, 1, true)});
        idle();
        EXPECT_EQ(responses().size(), loss ? 2u : 1u);
        if (loss)
            fill_planes(2, 12, 1, open_d, 70);
        issue({commit(0, 1, 0, 0x28, 1)});
        idle();
        EXPECT_EQ(responses().size(), 1u);
        EXPECT_TRUE(errors().empty());
        if (loss)
            hw_card_set_power(card, false);
        close_card(loss ? HW_END_RUNNING : HW_END_STOP);
        EXPECT_EQ(access((dir + "/ewt.pending").c_str(), F_OK) == 0, loss) << "the record of what is open";
        make(0, dir);
        for (unsigned i = 0; i < 2; i++) {
            /* The home (block 3) is on plane 1: a termination takes the
             * block after ALT1's (8). */
            EXPECT_EQ(hw_exec_next_page(card, {0, s[i], 1, row_of(0, 9, 0)}), 0u) << "the committed write's ALT1";
            EXPECT_EQ(nand_page(s[i], 1, row_of(0, 3, 0)), d[i][0]);
            if (loss) {
                EXPECT_EQ(hw_exec_next_page(card, {0, s[i], 2, row_of(0, 9, 0)}), 1u) << "the open one terminated";
            }
        }
        EXPECT_NE(access((dir + "/ewt.pending").c_str(), F_OK), 0);
        close_card();
    }
}

/* A held program is in flight with its page torn; released, it ends and
 * answers; a power loss meanwhile leaves the page torn (or erased). */
TEST_F(ExecWrite, AProgramInFlightAtAPowerLossIsTornOrErased)
{
    enum end { RELEASED, CUT_TORN, CUT_ERASED };
    for (end how : {RELEASED, CUT_TORN, CUT_ERASED}) {
        SCOPED_TRACE(how);
        tmp = ztc_make_temp_dir("hwexec");
        std::string dir = tmp + "/card", err;
        hw_mkcard_args args;
        args.eb_per_schan = 8;
        ASSERT_EQ(hw_mkcard(dir, args, &err), 0) << err;
        make(0, dir);
        unsigned s[2];
        meta_slices(0, &s[0], &s[1]);
        std::vector<uint8_t> d[2][2];
        fill_planes(3, 2, 1, d, 11);
        knob({"exec-prog-hold", "0", "1"});
        if (how == CUT_ERASED)
            knob({"exec-cut-program", "erased"});
        uint64_t r = row_of(2, 1, 0);
        issue({program(0, 3, 2, 0x40, 1, r, 2, 1)});
        idle();
        EXPECT_TRUE(responses().empty()) << "in flight";
        hw_page_state st;
        nand_page(s[0], 3, r, &st);
        EXPECT_EQ(st, HW_PAGE_TORN);
        if (how == RELEASED) {
            knob({"exec-prog-hold", "0", "0"});
            idle();
            EXPECT_EQ(responses().size(), 1u);
            /* Completed means in the image: a cut right after keeps it. */
            hw_card_set_power(card, false);
            close_card(HW_END_RUNNING);
            make(0, dir);
            for (unsigned i = 0; i < 2; i++) {
                EXPECT_EQ(nand_page(s[i], 3, r, &st), d[i][0]);
                EXPECT_EQ(st, HW_PAGE_PROGRAMMED);
            }
        } else {
            hw_card_set_power(card, false);
            close_card(HW_END_RUNNING);
            make(0, dir);
            for (unsigned i = 0; i < 2; i++) {
                nand_page(s[i], 3, r, &st);
                EXPECT_EQ(st, how == CUT_TORN ? HW_PAGE_TORN : HW_PAGE_ERASED);
            }
        }
        close_card();
        ztc_remove_tree(tmp);
        tmp.clear();
    }
}

/* Where the model's response-word DMA lands, what the error ring held by
 * then: its valid entries, counted when each DPP half of a response slot
 * is written (after the slot's busy check, before its word). */
struct order_map {
    fake_map *base;
    std::vector<uint8_t> *area;
    std::vector<unsigned> valid_at;    /* per response, in order */
};

bool order_find(void *ctx, hw_card *card, uint64_t bus, hw_dma_mapping *m)
{
    order_map *o = static_cast<order_map *>(ctx);
    if (bus >= ring_bus + 0x10000 && bus < ring_bus + 0x20000 && (bus - ring_bus) % 4 == 2) {
        unsigned n = 0;
        for (size_t e = 0x20000; e < 0x30000; e += 32)
            n += (*o->area)[e + 31] == 0xFF;
        o->valid_at.push_back(n);
    }
    return fake_find(o->base, card, bus, m);
}

/* Every fault as the model reports it, decoded by the port's error-queue
 * decoder into what the completion side maps: status_bits = status[p],
 * plane_fail_mask = plane_err[2p], ecc_bits = extra[p], forced = both
 * slices without a report. Each entry is valid in the ring before its
 * 0x8000 goes out, which comes before the early response and completion. */
TEST_F(ExecWrite, ErrorEntriesDecodeThroughThePortsDecoder)
{
    ASSERT_EQ(fc_debug_init(), 0);
    fc_fixture fx;
    ASSERT_EQ(fc_fixture_setup(&fx), 0);
    struct nand_fc *fc = &fx.st->fc[0];
    std::vector<u8> dring(0x10000);
    fc->err_ring = dring.data();
    fc->err_off = 0;
    fc->cur_err = dring.data();

    enum kind { READ, PROGRAM, ERASE, EWT, RAW };
    struct dec_case {
        const char *what;
        kind k;
        std::vector<std::vector<std::string>> knobs;
        unsigned type;
        uint32_t esr[2];
        u32 status[2];
        u8 mask[2];
        u32 ecc0;
        u8 no_esr;
        s32 code[2];            /* type 3: be_code per slice (the part gives no plane: be_code2 -1) */
    };
    const u32 K = 0xDEAD;   /* a slice the decoder leaves alone */
    const std::string all = "0xFFFFFFF";
    const dec_case cases[] = {
        {"erased", READ, {}, 3, {0x41000000, 0x41000000}, {0x400, 0x400}, {0, 0}, 0, 0, {-1, -1}},
        {"UE", READ, {{"exec-ue", "0", "0", "0", all}}, 3, {0x40000000, 0x80000000}, {4, 2}, {0, 0}, 0, 0, {-1, 0}},
        {"CE, 5 bits", READ, {{"exec-ce", "0", "0", "0", all, "bits=5"}}, 3, {0xC0000005, 0x80000000}, {0x20, 2},
         {0, 0}, 5, 0, {5, 0}},
        {"IO", READ, {{"exec-io", "0", "1", "0", all}}, 3, {0x80000000, 0}, {2, 0}, {0, 0}, 0, 0, {0, -1}},
        {"front end, first slice", READ, {{"exec-fe-fail", "0", "0", "0", all}}, 2, {0, 0x80000000}, {0x100, 4},
         {0, 0}, 0, 0, {0, 0}},
        {"front end, second slice", READ, {{"exec-fe-fail", "0", "1", "0", all}}, 4, {0x80000000, 0}, {4, 0x100},
         {0, 0}, 0, 0, {0, 0}},
        {"front end, both", READ, {{"exec-fe-fail", "0", "0", "0", all}, {"exec-fe-fail", "0", "1", "0", all}}, 6,
         {0, 0}, {0x100, 0x100}, {0, 0}, 0, 0, {0, 0}},
        {"program, plane 1 of the second slice", PROGRAM, {{"exec-prog-fail-plane", "0", "1", "1", "1"}}, 3,
         {0x80000000, 0x20020000}, {2, 0x200}, {0, 2}, 0, 0, {0, -1}},
        {"erase, first slice", ERASE, {}, 3, {0x20010000, 0x80000000}, {0x200, 2}, {1, 0}, 0, 0, {-1, 0}},
        {"EWT to ALT1", EWT, {{"exec-ewt", "0", "0", "1", "1"}}, 3, {0x04004000, 0x04004000}, {0x800, 0x800},
         {3, 3}, 0, 0, {-1, -1}},
        {"EWT to ALT2", EWT, {{"exec-ewt", "0", "0", "1", "1"}, {"exec-alt-bad", "0", "0", "1", "1", "1"}}, 3,
         {0x04008000, 0x04008000}, {0x1000, 0x1000}, {3, 3}, 0, 0, {-1, -1}},
        {"EWT lost", EWT,
         {{"exec-ewt", "0", "0", "1", "1"}, {"exec-alt-bad", "0", "0", "1", "1", "1"},
          {"exec-alt-bad", "0", "0", "1", "1", "2"}},
         3, {0x0400C000, 0x0400C000}, {0x2000, 0x2000}, {3, 3}, 0, 0, {-1, -1}},
        {"forced (raw entry)", RAW, {{"ring-error", "0", "0x8000", "0x00600000", "0x2000", "0", "0", "0x2000"}}, 3,
         {0x2000, 0x2000}, {K, K}, {0, 0}, 0, 3, {0, 0}},
    };
    for (const dec_case &c : cases) {
        SCOPED_TRACE(c.what);
        make();
        order_map om{&map, &area, {}};
        hw_card_set_dma_map(card, {order_find, &om});
        unsigned tag = 0, mt = 0;
        bool early = false;
        unsigned ch = 1, sc = 0;
        uint64_t erow = row_of(0, 5, 0);
        if (c.k == EWT) {
            sc = 1;
            seed_block(1, 1, 3, 2, 2, 10);
            issue({alt_set(0, 1, 1, 0x08, 1, row_of(1, 8, 0), false), alt_set(0, 1, 1, 0x10, 1, row_of(1, 12, 0), true),
                   dw_start(0, 1, 1, 0x18, 1, row_of(1, 3, 2), 4, 2, true)});
            idle();
            ASSERT_EQ(responses().size(), 3u);
            std::vector<uint8_t> d[2][2];
            fill_planes(1, 4, 2, d, 90);
        } else if (c.k == PROGRAM) {
            std::vector<uint8_t> d[2][2];
            fill_planes(1, 8, 2, d, 70);
        } else if (c.k == READ) {
            for (unsigned i = 0; i < 2; i++)
                if (c.esr[0] != 0x41000000) {
                    std::vector<uint8_t> p = pattern(512, (uint8_t)i);
                    ASSERT_EQ(hw_exec_seed_page(card, {0, i, ch, hw_exec_row(card, 0, 0, sc, 40)}, p.data(), 512), 0);
                }
        } else if (c.k == ERASE) {
            knob({"exec-erase-fail", "0", "0", "1", std::to_string(erow)});
        }
        /* A raw entry goes out at once: its knob comes after the clears. */
        if (c.k != RAW)
            for (const auto &k : c.knobs)
                knob(k);
        hw_exec_log_clear(card);
        om.valid_at.clear();
        switch (c.k) {
        case READ:
            issue({be_read(0, ch, sc, 0x21, hw_exec_row(card, 0, 0, sc, 40), 2),
                   fe_read(0, ch, 0x25, 1, 2 * 512, host_bus, 1024)});
            tag = c.type == 3 ? 0x21 : 0x25, mt = 0x20;
            break;
        case PROGRAM:
            issue({program(0, ch, sc, 0x30, 1, row_of(0, 3, 0), 8, 2, B(52))});
            tag = 0x30, mt = 0x30, early = true;
            break;
        case ERASE:
            issue({erase(0, ch, sc, 0x30, 1, erow)});
            tag = 0x30, mt = 0x30;
            break;
        case EWT:
            issue({commit(0, ch, sc, 0x20, 1, B(52))});
            tag = 0x20, mt = 0x20, early = true;
            break;
        case RAW:
            for (const auto &k : c.knobs)
                knob(k);
            tag = 0;
            break;
        }
        idle();
        auto e = errors();
        ASSERT_EQ(e.size(), 1u);
        if (c.k != RAW) {
            EXPECT_EQ(e[0][0], tag | c.type << 21 | sc << 24 | ch << 26);
        }
        EXPECT_EQ(e[0][1], c.esr[0]);
        EXPECT_EQ(e[0][4], c.esr[1]);
        EXPECT_EQ(e[0][7] >> 24, 0xFFu);
        for (uint32_t w : {e[0][1], e[0][4]}) {
            if (c.k == READ) {
                EXPECT_FALSE(w & 0x20000000u) << "a timeout word on a read";
            }
        }

        /* Order: entry, its 0x8000, the early response, the completion. */
        std::vector<uint16_t> want = {(uint16_t)(0x8000 | tag)};
        if (early)
            want.push_back((uint16_t)(0x2000 | mt));
        if (c.k != RAW)
            want.push_back((uint16_t)(0x4000 | mt));
        std::vector<uint16_t> words;
        for (auto &p : responses())
            words.push_back(p.first);
        EXPECT_EQ(words, want);
        ASSERT_EQ(om.valid_at.size(), want.size());
        EXPECT_EQ(om.valid_at[0], 1u) << "the entry is in the ring before its 0x8000";
        std::vector<hw_exec_kind> kinds;
        for (const hw_exec_event &ev : hw_exec_log(card))
            if (ev.kind != HW_EXEC_OP)
                kinds.push_back(ev.kind);
        ASSERT_FALSE(kinds.empty());
        EXPECT_EQ(kinds[0], HW_EXEC_ERR);

        memcpy(fc->cur_err, e[0].data(), 32);
        struct err_queue_info info;
        memset(&info, 0, sizeof(info));
        info.status[0] = info.status[1] = K;
        u32 frozen = 0;
        ASSERT_EQ(nemi_nand_err_queue_get_info(fc, &info, &frozen), 0);
        EXPECT_EQ(frozen, 0u);
        EXPECT_EQ(info.tag, tag);
        EXPECT_EQ(info.resp_type, c.type << 21);
        EXPECT_EQ(info.status[0], c.status[0]) << "status_bits[0]";
        EXPECT_EQ(info.status[1], c.status[1]) << "status_bits[1]";
        EXPECT_EQ(info.plane_err[0], c.mask[0]) << "plane_fail_mask[0]";
        EXPECT_EQ(info.plane_err[2], c.mask[1]) << "plane_fail_mask[1]";
        if (c.type == 3 && c.esr[0] == 0xC0000005) {
            EXPECT_EQ(info.extra[0], c.ecc0) << "ecc_bits[0]";
        }
        EXPECT_EQ(info.no_esr, c.no_esr) << "forced: both slices sent no report";
        if (c.type == 3 && !c.no_esr)
            for (int p = 0; p < 2; p++) {
                EXPECT_EQ(info.code[p], c.code[p]) << "be_code[" << p << "]";
                EXPECT_EQ(info.plane[p], -1) << "be_code2[" << p << "]";
            }
    }
    fc_fixture_teardown(&fx);
    fc_debug_exit();
    EXPECT_TRUE(port_hard_errors().empty());
}

/* ---- Word lines (the 16 KiB type-5 parts) ---- */

TEST(ExecWordLines, PageStableOnceItsStabilisingPageIsProgrammed)
{
    const std::pair<uint32_t, uint32_t> table[] = {
        {0, 11},  {1, 11},  {2, 11},  {3, 11},  {4, 15},   {5, 15},   {6, 11},   {7, 11},   {10, 15},  {11, 15},
        {36, 47}, {37, 47}, {38, 43}, {39, 43}, {496, 507}, {497, 507}, {498, 503}, {502, 507}, {503, 507},
        {500, 511}, {501, 511}, {504, 511}, {508, 511}, {511, 511},
    };
    for (auto [p, s] : table)
        EXPECT_EQ(hw_nand_stable_after(p), s) << "page " << p;
    for (const char *name : {"intel-mlc-20nm", "intel-mlc-20nm-qdp", "micron-mlc-20nm-odp"}) {
        const hw_nand_part *part = hw_nand_find_part(name);
        ASSERT_TRUE(part);
        EXPECT_TRUE(part->wl_order) << name;
        EXPECT_EQ(part->pages_per_block, 512u) << name;
    }
    EXPECT_FALSE(hw_nand_find_part("intel-mlc-v2")->wl_order);
}

class ExecWl : public ExecWrite {
protected:
    void TearDown() override
    {
        hw_set_power_cut_hook(nullptr);
        ExecWrite::TearDown();
    }
    void folder_card(uint16_t device)
    {
        tmp = ztc_make_temp_dir("hwexec");
        dir = tmp + "/card";
        std::string err;
        hw_mkcard_args args;
        args.device = device;
        args.eb_per_schan = 8;
        ASSERT_EQ(hw_mkcard(dir, args, &err), 0) << err;
        make(0, dir);
    }
    void restart(hw_end end)
    {
        close_card(end);
        make(0, dir);
    }
    /* Programs one page of meta 0's column (ch, sc) from SRAM block 4; the
     * data written per slice in out (skipped slices: none). */
    void program_page(unsigned ch, unsigned sc, uint64_t block, uint32_t page, uint64_t skip = 0,
                      std::vector<uint8_t> out[2] = nullptr)
    {
        wgeo g = geo();
        std::vector<uint8_t> a = pattern(g.ps, (uint8_t)(page + 1)), b = pattern(g.ps, (uint8_t)(page + 101));
        fill_sram(0, ch, 4 * 512, a, b, 0x100);
        issue({program(0, ch, sc, 0x40, 1, row_of(sc, block, page), 4, 1, skip)});
        idle();
        ASSERT_EQ(responses().size(), 1u) << "page " << page;
        ASSERT_TRUE(errors().empty()) << "page " << page;
        if (out) {
            out[0] = a;
            out[1] = b;
        }
    }
    std::string dir;
};

/* A power loss tears exactly the programmed pages whose stabilising page is
 * not programmed on their own slice, in blocks programmed since power on,
 * for good (until the erase); a clean stop tears nothing; other parts keep
 * every page. */
TEST_F(ExecWl, PowerLossTearsTheUnstablePagesOfBlocksProgrammedSincePowerOn)
{
    struct cut_case { uint16_t device; std::set<uint32_t> torn[2]; };
    const cut_case cases[] = {
        {0x41, {{36, 37, 40, 41, 42, 43, 44, 45}, {40, 41, 44, 45, 46, 47}}},
        {0x40, {{}, {}}},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.device);
        folder_card(c.device);
        unsigned s[2];
        meta_slices(0, &s[0], &s[1]);
        const unsigned ch = 1, sc = 0;
        const uint64_t old_block = 1, block = 2;
        for (uint32_t p = 0; p < 6; p++)
            program_page(ch, sc, old_block, p);
        restart(HW_END_STOP);
        std::vector<uint8_t> data[48][2];
        for (uint32_t p = 0; p < 46; p++)
            program_page(ch, sc, block, p, 0, data[p]);
        /* The second slice alone goes two pages further (the first skipped). */
        for (uint32_t p = 46; p < 48; p++)
            program_page(ch, sc, block, p, B(50), data[p]);
        hw_card_set_power(card, false);
        restart(HW_END_RUNNING);
        for (unsigned i = 0; i < 2; i++) {
            for (uint32_t p = 0; p < 6; p++) {
                hw_page_state st;
                nand_page(s[i], ch, row_of(sc, old_block, p), &st);
                EXPECT_EQ(st, HW_PAGE_PROGRAMMED) << "programmed before this power on: page " << p;
            }
            for (uint32_t p = 0; p < (i ? 48u : 46u); p++) {
                hw_page_state st;
                std::vector<uint8_t> got = nand_page(s[i], ch, row_of(sc, block, p), &st);
                if (c.torn[i].count(p)) {
                    EXPECT_EQ(st, HW_PAGE_TORN) << "slice " << i << " page " << p;
                } else {
                    EXPECT_EQ(st, HW_PAGE_PROGRAMMED) << "slice " << i << " page " << p;
                    EXPECT_EQ(got, data[p][i]) << "slice " << i << " page " << p;
                }
            }
        }
        if (c.device == 0x41) {
            issue({be_read(0, ch, sc, 0x18, row_of(sc, block, 40), 0)});
            idle();
            auto e = errors();
            ASSERT_EQ(e.size(), 1u);
            EXPECT_EQ(e[0][1], 0x40000000u) << "an unstable page reads UE";
            EXPECT_EQ(e[0][4], 0x40000000u);
            responses();
            /* A second loss keeps what the first left; the erase ends it. */
            hw_card_set_power(card, false);
            restart(HW_END_RUNNING);
            hw_page_state st;
            nand_page(s[0], ch, row_of(sc, block, 36), &st);
            EXPECT_EQ(st, HW_PAGE_TORN);
            EXPECT_EQ(nand_page(s[0], ch, row_of(sc, block, 35), &st), data[35][0]);
            issue({erase(0, ch, sc, 0x20, 1, row_of(sc, block, 0))});
            idle();
            responses();
            nand_page(s[0], ch, row_of(sc, block, 36), &st);
            EXPECT_EQ(st, HW_PAGE_ERASED);
        }
        close_card();
        ztc_remove_tree(tmp);
        tmp.clear();
    }
}

/* Pages a power loss left unstable read UE until their stabilising page is
 * programmed on their slice, then read their data again, across restarts;
 * an EWT write open at the loss copies such home pages with their data. */
TEST_F(ExecWl, UnstablePagesReadAgainOnceTheirStabilisingPageIsProgrammed)
{
    folder_card(0x41);
    unsigned s[2];
    meta_slices(0, &s[0], &s[1]);
    const unsigned ch = 1, sc = 0;
    const uint64_t block = 2;
    std::vector<uint8_t> data[46][2];
    for (uint32_t p = 0; p < 46; p++)
        program_page(ch, sc, block, p, 0, data[p]);
    hw_card_set_power(card, false);
    restart(HW_END_RUNNING);
    auto state = [&](unsigned i, uint32_t p) {
        hw_page_state st;
        std::vector<uint8_t> got = nand_page(s[i], ch, row_of(sc, block, p), &st);
        if (st == HW_PAGE_PROGRAMMED) {
            EXPECT_EQ(got, data[p][i]) << "slice " << i << " page " << p;
        }
        return st;
    };
    /* Pages 46-51 on the second slice only (the first skipped): 36, 37 and
     * 40-43 are stable there and nowhere else; 44 and 45 wait for 55. */
    for (uint32_t p = 46; p < 52; p++)
        program_page(ch, sc, block, p, B(50));
    restart(HW_END_STOP);
    struct want { uint32_t page; hw_page_state st[2]; };
    const want after_51[] = {{35, {HW_PAGE_PROGRAMMED, HW_PAGE_PROGRAMMED}}, {36, {HW_PAGE_TORN, HW_PAGE_PROGRAMMED}},
                             {37, {HW_PAGE_TORN, HW_PAGE_PROGRAMMED}},      {40, {HW_PAGE_TORN, HW_PAGE_PROGRAMMED}},
                             {43, {HW_PAGE_TORN, HW_PAGE_PROGRAMMED}},      {44, {HW_PAGE_TORN, HW_PAGE_TORN}},
                             {45, {HW_PAGE_TORN, HW_PAGE_TORN}}};
    for (const want &w : after_51)
        for (unsigned i = 0; i < 2; i++)
            EXPECT_EQ(state(i, w.page), w.st[i]) << "slice " << i << " page " << w.page;
    issue({be_read(0, ch, sc, 0x18, row_of(sc, block, 40), 0)});
    idle();
    auto e = errors();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0][1], 0x40000000u) << "the first slice's page 40 still reads UE";
    EXPECT_EQ(e[0][4], 0x80000000u) << "the second slice's reads";
    responses();

    /* An EWT write open on page 46 of the first slice's column at a power
     * loss: ALT1 gets pages 0-45 of the home block, the unstable ones with
     * their data. */
    issue({alt_set(0, ch, sc, 0x08, 1, row_of(sc, 5, 0), false),
           dw_start(0, ch, sc, 0x10, 1, row_of(sc, block, 46), 4, 1, true)});
    idle();
    ASSERT_EQ(responses().size(), 2u);
    hw_card_set_power(card, false);
    restart(HW_END_RUNNING);
    for (uint32_t p : {0u, 40u, 44u, 45u}) {
        hw_page_state st;
        EXPECT_EQ(nand_page(s[0], ch, row_of(sc, 5, p), &st), data[p][0]) << "ALT1 page " << p;
        EXPECT_EQ(st, HW_PAGE_PROGRAMMED);
    }
    /* Erasing the home block ends the rest. */
    issue({erase(0, ch, sc, 0x20, 1, row_of(sc, block, 0))});
    idle();
    responses();
    for (unsigned i = 0; i < 2; i++)
        EXPECT_EQ(state(i, 44), HW_PAGE_ERASED);
}

/* A commit the card ended at ALT1 while running writes the home block's
 * pages before it and its own there; a later power loss tears the home's
 * unstable pages but none of the alternate's, whose record still reads. */
TEST_F(ExecWl, APowerLossKeepsTheImageOfATerminationAtItsAlternate)
{
    folder_card(0x41);
    unsigned s[2];
    meta_slices(0, &s[0], &s[1]);
    const unsigned ch = 1, sc = 0;
    const uint64_t home = 2, alt_blk = 8;
    const uint32_t k = 7;       /* the image spans lower and upper pages */
    std::vector<uint8_t> hd[k][2], d[2][2];
    for (uint32_t p = 0; p < k; p++)
        program_page(ch, sc, home, p, 0, hd[p]);
    issue({alt_set(0, ch, sc, 0x08, 1, row_of(sc, alt_blk, 0), false),
           dw_start(0, ch, sc, 0x10, 1, row_of(sc, home, k), 4, 1, true)});
    idle();
    ASSERT_EQ(responses().size(), 2u);
    fill_planes(ch, 4, 1, d, 60);
    knob({"exec-ewt", "0", "0", std::to_string(ch), std::to_string(sc)});
    issue({commit(0, ch, sc, 0x18, 1)});
    idle();
    ASSERT_EQ(errors().size(), 1u) << "the commit ended at ALT1";
    responses();
    hw_card_set_power(card, false);
    restart(HW_END_RUNNING);
    for (unsigned i = 0; i < 2; i++) {
        hw_page_state st;
        nand_page(s[i], ch, row_of(sc, home, 0), &st);
        EXPECT_EQ(st, HW_PAGE_TORN) << "slice " << i << ": the home's unstable page";
        for (uint32_t p = 0; p <= k; p++) {
            std::vector<uint8_t> got = nand_page(s[i], ch, row_of(sc, alt_blk, p), &st);
            EXPECT_EQ(st, HW_PAGE_PROGRAMMED) << "slice " << i << " ALT1 page " << p;
            EXPECT_EQ(got, p < k ? hd[p][i] : d[i][0]) << "slice " << i << " ALT1 page " << p;
        }
        std::vector<uint8_t> rec;
        ASSERT_EQ(hw_exec_read_record(card, {0, s[i], ch, row_of(sc, alt_blk, 0)}, &rec), 0);
        EXPECT_EQ(rec, record_of(first_row(s[i], home))) << "slice " << i;
    }
}

/* A power loss while a DW-Commit's program is in flight (held, or cut by
 * cut-after before it ran): an EWT write is terminated at the next start
 * like an open one, ALT1 getting home page 0 and the SRAM data; a non-EWT
 * one stays torn (held) and ALT1 stays erased. */
TEST_F(ExecWl, ACommitInFlightAtAPowerLossIsTerminatedWhenEwt)
{
    enum how { HELD, CUT };
    struct flight_case { how what; bool ewt; hw_page_state home; };
    const flight_case cases[] = {{HELD, true, HW_PAGE_TORN}, {CUT, true, HW_PAGE_ERASED}, {HELD, false, HW_PAGE_TORN}};
    for (const flight_case &c : cases) {
        SCOPED_TRACE(std::string(c.what == HELD ? "held" : "cut") + (c.ewt ? " EWT" : " non-EWT"));
        folder_card(0x40);
        hw_set_power_cut_hook([](const hw_card *k) { hw_card_set_power(const_cast<hw_card *>(k), false); });
        unsigned s[2];
        meta_slices(0, &s[0], &s[1]);
        wgeo g = geo();
        /* The home (block 3) is on plane 1: its termination takes the block
         * after ALT1's (6). */
        const uint64_t alt = row_of(0, 6, 0), home = row_of(0, 3, 1), at = row_of(0, 7, 0);
        std::vector<uint8_t> d[2][2];
        seed_block(1, 0, 3, 1, 1, 20);
        issue({alt_set(0, 1, 0, 0x08, 1, alt, false), dw_start(0, 1, 0, 0x10, 1, home, 4, 1, c.ewt)});
        idle();
        ASSERT_EQ(responses().size(), 2u);
        fill_planes(1, 4, 1, d, 40);
        knob(c.what == HELD ? std::vector<std::string>{"exec-prog-hold", "0", "1"}
                            : std::vector<std::string>{"cut-after", "0"});
        hw_exec_log_clear(card);
        issue({commit(0, 1, 0, 0x18, 1)});
        idle();
        EXPECT_TRUE(hw_exec_log_of(card, HW_EXEC_RESP).empty()) << "in flight";
        if (c.what == HELD)
            hw_card_set_power(card, false);
        restart(HW_END_RUNNING);
        for (unsigned i = 0; i < 2; i++) {
            hw_page_state st;
            nand_page(s[i], 1, home, &st);
            EXPECT_EQ(st, c.home) << "slice " << i;
            EXPECT_EQ(hw_exec_next_page(card, {0, s[i], 1, alt}), 0u) << "slice " << i;
            EXPECT_EQ(hw_exec_next_page(card, {0, s[i], 1, at}), c.ewt ? 2u : 0u) << "slice " << i;
            if (!c.ewt)
                continue;
            EXPECT_EQ(nand_page(s[i], 1, at), nand_page(s[i], 1, row_of(0, 3, 0)));
            EXPECT_EQ(nand_page(s[i], 1, at + g.rpp), d[i][0]);
        }
        EXPECT_FALSE(hw_exec_open_dw(card, {0, 0, 1, 0}, nullptr));
        EXPECT_NE(access((dir + "/ewt.pending").c_str(), F_OK), 0) << "carried out once";
        hw_set_power_cut_hook(nullptr);
        close_card();
        ztc_remove_tree(tmp);
        tmp.clear();
    }
}

/* cut-after 1: the first column of the next program request is programmed,
 * power goes, nothing is answered and the other columns stay erased (on a
 * type-5 part column 0's page is unstable, so the loss tears it). After the
 * restart the erased slices take the page, one slice at a time too; the
 * torn column does not. */
TEST_F(ExecWl, CutAfterColumnsLeavesTheOtherColumnsErasedForALaterProgram)
{
    struct cut_case { uint16_t device; hw_page_state col0; };
    const cut_case cases[] = {{0x40, HW_PAGE_PROGRAMMED}, {0x41, HW_PAGE_TORN}};
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.device);
        folder_card(c.device);
        unsigned cuts = 0;
        hw_set_power_cut_hook([&cuts](const hw_card *k) {
            cuts++;
            hw_card_set_power(const_cast<hw_card *>(k), false);
        });
        unsigned s[2];
        meta_slices(0, &s[0], &s[1]);
        wgeo g = geo();
        const uint64_t block = 3;
        const uint32_t page = 0;
        std::vector<uint8_t> d[4][2];
        for (unsigned ch = 0; ch < 4; ch++) {
            d[ch][0] = pattern(g.ps, (uint8_t)(10 + ch));
            d[ch][1] = pattern(g.ps, (uint8_t)(20 + ch));
            fill_sram(0, ch, 4 * 512, d[ch][0], d[ch][1], 0x100);
        }
        knob({"cut-after", "1"});
        std::string list;
        for (const std::string &l : hw_knob_list(card))
            list += l + "\n";
        EXPECT_NE(list.find("cut-after COLS [n=N]: after 1 columns of the next program"), std::string::npos) << list;
        std::vector<op> ops;
        for (unsigned ch = 0; ch < 4; ch++)
            ops.push_back(program(0, ch, 0, 0x40 + ch, ch ? 0 : 4, row_of(0, block, page), 4, 1));
        hw_exec_log_clear(card);
        issue(ops);
        idle();
        EXPECT_EQ(cuts, 1u);
        EXPECT_TRUE(hw_exec_log_of(card, HW_EXEC_RESP).empty()) << "power went before the completion";
        EXPECT_EQ(hw_exec_log_of(card, HW_EXEC_OP).size(), 1u) << "nothing ran after the cut";
        restart(HW_END_RUNNING);
        for (const std::string &l : hw_knob_list(card))
            if (l.rfind("cut-after", 0) == 0) {
                EXPECT_EQ(l, "cut-after COLS [n=N]: none") << "once";
            }
        for (unsigned ch = 0; ch < 4; ch++)
            for (unsigned i = 0; i < 2; i++) {
                hw_page_state st;
                std::vector<uint8_t> got = nand_page(s[i], ch, row_of(0, block, page), &st);
                EXPECT_EQ(st, ch ? HW_PAGE_ERASED : c.col0) << "column " << ch << " slice " << i;
                if (st == HW_PAGE_PROGRAMMED) {
                    EXPECT_EQ(got, d[ch][i]);
                }
            }
        /* Column 1 slice by slice, columns 2 and 3 whole; column 0 refuses. */
        std::vector<uint8_t> n1[2], n2[2];
        program_page(1, 0, block, page, B(50), n1);
        program_page(1, 0, block, page, B(63), n2);
        for (unsigned ch = 2; ch < 4; ch++)
            program_page(ch, 0, block, page);
        hw_page_state st;
        EXPECT_EQ(nand_page(s[1], 1, row_of(0, block, page), &st), n1[1]);
        EXPECT_EQ(nand_page(s[0], 1, row_of(0, block, page), &st), n2[0]);
        EXPECT_EQ(st, HW_PAGE_PROGRAMMED);
        fill_sram(0, 0, 4 * 512, d[0][0], d[0][1], 0x100);
        issue({program(0, 0, 0, 0x40, 1, row_of(0, block, page), 4, 1)});
        idle();
        auto e = errors();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0][1], 0x20010000u) << "column 0's page is no longer erased";
        responses();
        hw_set_power_cut_hook(nullptr);
        close_card();
        ztc_remove_tree(tmp);
        tmp.clear();
    }
}

/* cut-after with n=N: the requests before the Nth pass whole and are
 * answered; the Nth is cut after COLS of its columns. */
TEST_F(ExecWl, CutAfterFallsInTheNthProgramRequest)
{
    struct nth_case { unsigned n, cols; bool second_programmed; };
    const nth_case cases[] = {{2, 0, false}, {2, 1, true}, {3, 0, true}};
    for (const nth_case &c : cases) {
        SCOPED_TRACE(c.n * 10 + c.cols);
        folder_card(0x40);
        unsigned cuts = 0;
        hw_set_power_cut_hook([&cuts](const hw_card *k) {
            cuts++;
            hw_card_set_power(const_cast<hw_card *>(k), false);
        });
        unsigned s[2];
        meta_slices(0, &s[0], &s[1]);
        wgeo g = geo();
        std::vector<uint8_t> d0 = pattern(g.ps, 31), d1 = pattern(g.ps, 32);
        fill_sram(0, 0, 4 * 512, d0, d1, 0x100);
        knob({"cut-after", std::to_string(c.cols), "n=" + std::to_string(c.n)});
        std::string list;
        for (const std::string &l : hw_knob_list(card))
            list += l + "\n";
        EXPECT_NE(list.find("of program " + std::to_string(c.n) + " from now"), std::string::npos) << list;
        hw_exec_log_clear(card);
        issue({program(0, 0, 0, 0x40, 1, row_of(0, 3, 0), 4, 1)});
        idle();
        EXPECT_EQ(cuts, 0u) << "the first request passes";
        EXPECT_EQ(hw_exec_log_of(card, HW_EXEC_RESP).size(), 1u) << "and is answered";
        issue({program(0, 0, 0, 0x40, 1, row_of(0, 4, 0), 4, 1)});
        idle();
        EXPECT_EQ(cuts, c.n == 2 ? 1u : 0u);
        hw_page_state st;
        nand_page(s[0], 0, row_of(0, 4, 0), &st);
        EXPECT_EQ(st == HW_PAGE_PROGRAMMED, c.second_programmed);
        if (c.n == 3) {
            issue({program(0, 0, 0, 0x40, 1, row_of(0, 5, 0), 4, 1)});
            idle();
            EXPECT_EQ(cuts, 1u) << "the third is cut";
            nand_page(s[0], 0, row_of(0, 5, 0), &st);
            EXPECT_EQ(st, HW_PAGE_ERASED);
        }
        hw_set_power_cut_hook(nullptr);
        close_card();
        ztc_remove_tree(tmp);
        tmp.clear();
    }
}

/* Programs and back-end reads per NAND page since the card started, the same
 * through every row of the page, in process and on exec-read's line. */
TEST_F(ExecWl, ProgramAndReadCountsPerPage)
{
    make(0x41);
    unsigned s[2];
    meta_slices(0, &s[0], &s[1]);
    wgeo g = geo();
    ASSERT_GT(g.rpp, 1u);
    const unsigned ch = 2, sc = 1;
    program_page(ch, sc, 1, 0);
    uint64_t r = row_of(sc, 1, 0);
    issue({be_read(0, ch, sc, 0x08, r, 0), be_read(0, ch, sc, 0x10, r + 1, 0),
           be_read(0, ch, sc, 0x18, r, 0, B(50))});
    idle();
    responses();
    /* A program that cannot land writes nothing and counts nothing. */
    fill_sram(0, ch, 4 * 512, pattern(g.ps, 1), pattern(g.ps, 2), 0x100);
    issue({program(0, ch, sc, 0x40, 1, r, 4, 1)});
    idle();
    responses();
    errors();
    struct count_case { unsigned slice; uint64_t row; uint64_t programs, reads; };
    const count_case cases[] = {
        {s[0], r, 1, 2}, {s[0], r + g.rpp - 1, 1, 2}, {s[1], r, 1, 3}, {s[1], r + g.rpp, 0, 0},
    };
    for (const count_case &c : cases) {
        hw_exec_page_count n;
        ASSERT_EQ(hw_exec_page_counts(card, {0, c.slice, ch, c.row}, &n), 0);
        EXPECT_EQ(n.programs, c.programs) << c.slice << " 0x" << std::hex << c.row;
        EXPECT_EQ(n.reads, c.reads) << c.slice << " 0x" << std::hex << c.row;
    }
    knob({"exec-read", "0", std::to_string(s[1]), std::to_string(ch), std::to_string(r + 1)});
    std::string list;
    for (const std::string &l : hw_knob_list(card))
        list += l + "\n";
    EXPECT_NE(list.find(" programs 1 reads 3\n"), std::string::npos) << list;
    hw_exec_page_count n;
    EXPECT_EQ(hw_exec_page_counts(card, {0, 99, ch, r}, &n), -EINVAL);
}

} // namespace

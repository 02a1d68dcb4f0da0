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
#include "hw_test.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint64_t ring_bus = 0x100000, host_bus = 0x200000;
constexpr uint32_t host_len = 64 * 1024;
constexpr unsigned slot_read = 3, slot_erase = 5, slot_reset = 7;
constexpr uint64_t B(int n) { return 1ULL << n; }

struct fake_map {
    std::vector<hw_dma_mapping> maps;
};

bool fake_find(void *ctx, hw_card *, uint64_t bus, hw_dma_mapping *m)
{
    for (const hw_dma_mapping &x : static_cast<fake_map *>(ctx)->maps)
        if (bus >= x.bus && bus < x.bus + x.len) {
            *m = x;
            return true;
        }
    return false;
}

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
                for (auto [slot, routine] : {std::pair{slot_read, 0u}, {slot_erase, 2u}, {slot_reset, 8u}}) {
                    uint32_t a = v2 ? 0x200000 | (16 * slot) << 6 | ch << 14 : 0xFF800000u | (16 * slot) << 6 | ch << 14;
                    wr(0x30800 + m * 0x1000, (uint64_t)(0xC0DE0100u | routine) << 32 | a);
                }
        /* A reload keeps the ring registers. */
        ins = rd(hw_rings_op_ins);
        resp_seen = rd(hw_rings_resp_ins);
        err_seen = rd(hw_rings_err_ins);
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
        {{"exec-pause", "0", "2"}, -EINVAL},
        {{"exec-trace", "maybe"}, -EINVAL},
        {{"exec-seed", "0", "4", "2", "0x99"}, -EINVAL},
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

} // namespace

/* The metadata log read back at mount over a model card: write blocks of
 * log entries are put on flash directly (each 16-byte piece twice, stripe
 * by stripe, as the writer lays them out), so the reader is proved without
 * the writer. Sequence rules, the two copies, templates, unwritten erase
 * blocks, damaged reads in dirty mode. */
#define BTU_SRC "tests/ftl/mtlog_replay"
#include "mtlog_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/mtlog/replay/mt_replay.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ndm/early_io.h"
#include "ndm/submit.h"

namespace {

constexpr u64 NONE64 = ~0ull;

/* One entry of the base plain layout: up to two (lbn, pbn) records. */
struct Ent {
    u64 seq;
    std::vector<std::pair<u32, u32>> recs;
    bool tmpl = false;
};

class ReplayTest : public MtlogTest {
protected:
    void SetUp() override
    {
        MtlogTest::SetUp();
        log_up();
        if (HasFatalFailure())
            return;
        c = ctx;
        ASSERT_EQ(c->layout, MT_LAYOUT_BASE_PLAIN) << "the encoder writes the base plain layout";
        data = c->wb_size - c->ecc_bytes;
        log_seg = btu_get_free_seg(dev, 8, 1, 2, 1);
        ASSERT_NE(log_seg, nullptr);
        seg_start = (u64)log_seg->wb_start * dev->wb_size;
        node.seg = log_seg;
    }

    std::vector<u8> entry(const Ent &e) const
    {
        std::vector<u8> b(c->entry_size, 0);
        u32 cnt = e.tmpl ? 1 : (u32)e.recs.size();
        memcpy(&b[4], &cnt, 4);
        const u64 seq = e.tmpl ? NONE64 : e.seq;
        memcpy(&b[8], &seq, 8);
        if (e.tmpl) {
            const u32 lbn = (u32)(2 * c->lblks), pbn = 0xFFFFFFFFu;
            memcpy(&b[16], &lbn, 4);
            memcpy(&b[20], &pbn, 4);
        }
        for (size_t i = 0; i < e.recs.size() && !e.tmpl; i++) {
            memcpy(&b[16 + 8 * i], &e.recs[i].first, 4);
            memcpy(&b[20 + 8 * i], &e.recs[i].second, 4);
        }
        const u32 crc = nemi_crc32_le(dev->gen_num, &b[4], c->entry_size - 4);
        memcpy(&b[0], &crc, 4);
        return b;
    }
    /* The write block's data: metastripe j's entry stream fills units 2j
     * and 2j + 1 of row after row, every 16-byte piece twice. */
    std::vector<u8> image(const std::vector<Ent> &ents) const
    {
        std::vector<u8> img(data, 0);
        const u32 U = c->unit, per_stripe = c->rows * U / c->entry_size;
        for (size_t i = 0; i < ents.size(); i++) {
            const auto b = entry(ents[i]);
            const u32 j = (u32)i / per_stripe, at = (u32)(i % per_stripe) * c->entry_size;
            for (u32 k = 0; k < c->entry_size / 16; k++) {
                const u32 piece = at / 16 + k, row = piece / (U / 16), in = piece % (U / 16);
                const u32 dst = row * c->rb_size + 2 * j * U + 32 * in;
                memcpy(&img[dst], &b[16 * k], 16);
                memcpy(&img[dst + 16], &b[16 * k], 16);
            }
        }
        return img;
    }
    void dirty(bool on)
    {
        if (on)
            dev->btu_state_flags |= BTU_ST_DIRTY;
        else
            dev->btu_state_flags &= ~BTU_ST_DIRTY;
    }
    u64 wb_off(u32 k) const { return seg_start + (u64)k * dev->wb_size; }
    void put(u32 k, const std::vector<Ent> &ents)
    {
        auto img = image(ents);
        ASSERT_EQ(raw_io(NIO_OP_WRITE, wb_off(k), img.data(), data, nullptr, NIO_FLAG_NO_DIRECT_DMA), 0);
    }
    /* One record per entry: lbn = seq, pbn = seq + 1000. */
    static std::vector<Ent> run(const std::vector<u64> &seqs)
    {
        std::vector<Ent> v;
        for (u64 s : seqs)
            v.push_back({s, {{(u32)s, (u32)s + 1000}}});
        return v;
    }
    /* Write block k read; the lbns of its records (each pbn checked). */
    int read(u32 k, std::vector<u64> *lbns = nullptr)
    {
        out.assign(dev->eb_size / sizeof(struct mt_map_buf_entry), {});
        const int r = mt_rd_one_wb(dev, &node, wb_off(k), out.data(), (u32)out.size(), &res);
        if (lbns)
            for (u32 i = 0; i < res.count; i++) {
                lbns->push_back(out[i].lbn);
                EXPECT_EQ(out[i].pbn, (u32)out[i].lbn + 1000) << i;
            }
        return r;
    }

    struct btu_mtlog_ctx *c = nullptr;
    struct mt_chain_node node = {};
    struct btu_segh *log_seg = nullptr;
    u64 seg_start = 0;
    u32 data = 0;
    struct mt_rd_res res = {};
    std::vector<struct mt_map_buf_entry> out;
};

/* The sequence rules over one write block, with the entries the writer
 * could never have put there. */
TEST_F(ReplayTest, SequenceRulesAcceptSkipAndGoReadOnly)
{
    struct Case {
        const char *name;
        std::vector<u64> seqs;
        u64 first_marker;
        std::vector<u64> want;
        u64 skipped;
        bool ro;
        const char *line;
        int lines;
    } cases[] = {
        {"repeat", {7, 8, 8, 9}, NONE64, {7, 8, 9}, 1, false, "Inval seq num: cur 8 first", 1},
        {"before the marker", {100, 99, 98, 99}, 98, {98, 99}, 0, false, "Bad seq number ", 2},
        {"gap", {7, 8, 10, 11}, NONE64, {7, 8}, 2, true, "Expected mtlog seq 8 + 1 found ", 2},
    };
    dirty(false);
    u32 k = 0;
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        put(k, run(t.seqs));
        c->last_seq = NONE64;
        c->skipped_entries = 0;
        c->end_first = t.first_marker;
        plat_dmesg_clear();
        std::vector<u64> got;
        ASSERT_EQ(read(k, &got), MT_RD_PARSED);
        EXPECT_EQ(got, t.want);
        EXPECT_EQ(c->last_seq, t.want.back());
        EXPECT_EQ(c->skipped_entries, t.skipped);
        EXPECT_EQ(qftl_is_ro(dev), t.ro);
        EXPECT_EQ(ring_count(t.line), t.lines);
        if (t.ro) {
            EXPECT_STREQ(dev->ro_reason, "Found sequence numbers greater than the next expected\n");
            EXPECT_EQ(ring_count("Found sequence numbers greater"), 1) << "read-only once";
        }
        k++;
    }
}

/* What a write block's read can meet besides good entries: one copy
 * damaged, a template, nothing written, several slices lost in dirty mode. */
TEST_F(ReplayTest, DamagedCopiesTemplatesAndUnwrittenBlocks)
{
    struct Case {
        const char *name;
        std::vector<Ent> ents;                  /* empty: nothing written */
        std::vector<u32> ue_lanes;              /* lane 2j: metastripe j's copy A */
        bool dirty;
        int rc;
        std::vector<u64> want;
        bool tmpl;
    } cases[] = {
        {"copy A of stripe 0 lost", run({1, 2, 3, 4}), {0}, false, MT_RD_PARSED, {1, 2, 3, 4}, false},
        {"copy A lost, dirty", run({5, 6}), {0}, true, MT_RD_PARSED, {5, 6}, false},
        {"template ends the block", {{7, {{7, 1007}}}, {8, {{8, 1008}}}, {0, {}, true}, {9, {{9, 1009}}}}, {}, false,
         MT_RD_PARSED, {7, 8}, true},
        {"both copies lost, dirty", run({9, 10}), {0, 1}, true, -EBADMSG, {}, false},
        /* Last: write blocks are programmed in order. */
        {"nothing written", {}, {}, false, MT_RD_SKIP_EB, {}, false},
    };
    u32 k = 0;
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        if (!t.ents.empty())
            put(k, t.ents);
        for (u32 l : t.ue_lanes)
            lane_fault(HW_EXEC_UE, wb_off(k), l);
        dirty(t.dirty);
        c->last_seq = NONE64;
        std::vector<u64> got;
        EXPECT_EQ(read(k, &got), t.rc);
        EXPECT_EQ(got, t.want);
        EXPECT_EQ(res.tmpl, t.tmpl);
        EXPECT_EQ(res.multi_ue, t.ue_lanes.size() > 1);
        EXPECT_EQ(res.rc != 0, !t.ue_lanes.empty() || t.ents.empty()) << res.rc;
        EXPECT_FALSE(qftl_is_ro(dev));
        hw_exec_clear_faults(card());
        k++;
    }
    EXPECT_EQ(c->tmpl_seen, 1u);
}
}

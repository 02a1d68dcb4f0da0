/* The metadata log read back at mount over a model card: write blocks of
 * log entries are put on flash directly (each 16-byte piece twice, stripe
 * by stripe, as the writer lays them out), so the reader is proved without
 * the writer. Sequence rules, the two copies, templates, unwritten erase
 * blocks, damaged reads in dirty mode. */
#define BTU_SRC "tests/ftl/mtlog_replay"
#include "ftl/fixture/mtlog_fixture.h"
#include "test_util.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/mtlog/replay/mt_replay.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/alt/btu_alt.h"
#include "gen2/hw_exec.h"
#include "ndm/early_io.h"
#include "ndm/ndm_alt.h"
#include "ndm/submit.h"

namespace {

constexpr u64 NONE64 = ~0ull;

/* One entry of the base plain layout: up to two (lbn, pbn) records. */
struct Ent {
    u64 seq;
    std::vector<std::pair<u32, u32>> recs;
    bool tmpl = false;
};

/* Column c of pool p's DU as the model names it. */
static hw_exec_column pool_col(struct ndm_zone *zn, u32 p, u32 c)
{
    const struct ndm_du *d = &zn->dus[p];
    const struct mdb_col &mc = d->sch->cols[c];
    return {d->mscb->ctrl_idx, (unsigned)(mc.lmslice & 7), mc.chan, mc.schan};
}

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
        /* The erase thread may not have given the pools a free segment yet
         * on a loaded machine. */
        log_seg = allocate_metalog_segment(dev);
        for (int t = 0; !log_seg && t < 12000; t++) {
            msleep(5);
            log_seg = allocate_metalog_segment(dev);
        }
        ASSERT_NE(log_seg, nullptr);
        seg_start = (u64)log_seg->wb_start * dev->wb_size;
        node.seg = log_seg;
        node.first_seq = MT_SEQ_NONE;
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
        const u32 per_stripe = c->rows * c->unit / c->entry_size;
        std::vector<std::vector<Ent>> st;
        for (size_t i = 0; i < ents.size(); i++) {
            if (i % per_stripe == 0)
                st.emplace_back();
            st.back().push_back(ents[i]);
        }
        return image(st);
    }
    /* Metastripe j's stream, from its first row on, in st[j]. */
    std::vector<u8> image(const std::vector<std::vector<Ent>> &st) const
    {
        std::vector<u8> img(data, 0);
        const u32 U = c->unit;
        for (size_t j = 0; j < st.size(); j++)
            for (size_t i = 0; i < st[j].size(); i++) {
                const auto b = entry(st[j][i]);
                const u32 at = (u32)i * c->entry_size;
                for (u32 k = 0; k < c->entry_size / 16; k++) {
                    const u32 piece = at / 16 + k, row = piece / (U / 16), in = piece % (U / 16);
                    const u32 dst = row * c->rb_size + 2 * (u32)j * U + 32 * in;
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
    void restart_log(bool dirty_mode)
    {
        const u32 sno = log_seg->sf_no;
        restart_to_log(dirty_mode);
        ASSERT_FALSE(HasFatalFailure());
        c = ctx;
        log_seg = node.seg = seg(sno);
    }
    u32 fmap(u64 lbn)
    {
        u32 t = 0, seq = 0, ref = 0, l4 = 0, cls = 0, dattr = 0;
        btu_get_map(dev, 0, lbn, &t, &seq, &ref, &l4, &cls, &dattr);
        return t;
    }
    u64 wb_off(u32 k) const { return seg_start + (u64)k * dev->wb_size; }
    template <typename T> void put(u32 k, const T &ents)
    {
        auto img = image(ents);
        ASSERT_EQ(raw_io(NIO_OP_WRITE, wb_off(k), img.data(), data, nullptr, NIO_FLAG_NO_DIRECT_DMA), 0);
    }
    /* One record per entry: lbn = seq, pbn = seq + base. */
    static std::vector<Ent> run(const std::vector<u64> &seqs, u32 base = 1000)
    {
        std::vector<Ent> v;
        for (u64 s : seqs)
            v.push_back({s, {{(u32)s, (u32)s + base}}});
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

    /* Two log write blocks at home, then a third that every column of the
     * pool ends early at ALT1 (the card's answer to a forced termination,
     * as to a power cut): three stripes' worth of entries, the fourth left
     * empty, in seqs; the first two hold first to first + 5. The pool's
     * programmed alternates in a1, a2; each record maps lbn seq to pbn
     * seq + base. */
    void third_wb_at_alt1(u32 *a1, u32 *a2, std::vector<u64> *seqs, u64 first = 10, u32 base = 1000)
    {
        const u32 p = log_seg->pool;
        ASSERT_NE(dev->alt, nullptr);
        /* The erase path gives the pool its alternates once the start's
         * erase pass freed one of its segments. */
        ASSERT_TRUE(ztc_wait_for([&] { return dev->alt->alt_seg[p] != nullptr; }, 120000))
            << "the pool has alternates";
        ASSERT_EQ(btu_get_current_alt_wb(dev, p, 0, a1), 0);
        ASSERT_EQ(btu_get_current_alt_wb(dev, p, 1, a2), 0);
        put(0, run({first, first + 1, first + 2}, base));
        put(1, run({first + 3, first + 4, first + 5}, base));
        for (u32 col = 0; col < zn->ncols; col++)
            hw_exec_force_ewt(card(), pool_col(zn, p, col));
        for (u64 q = first + 6; q < first + 6 + 3 * c->rows * c->unit / c->entry_size; q++)
            seqs->push_back(q);
        auto img = image(run(*seqs, base));
        struct early_iorp rp = {NIO_OP_DW, 1, 1, 0, 0};
        struct nio *io = nullptr;
        ASSERT_EQ(ndm_get_early_io(zn, &rp, &io), 0);
        io->op = NIO_OP_DW;
        io->cnt = 1;
        io->flags = NIO_FLAG_NO_DIRECT_DMA;
        io->bytes = data;
        io->iou[0].offset = wb_off(2);
        io->iou[0].len = (s32)data;
        io->iou[0].flags = IOU_FLAG_DW_STAGES | IOU_FLAG_NO_NONEWT;
        io->iou[0].iodesc = &io->iodesc[0];
        io->iodesc[0].addr = (u64)(uintptr_t)img.data();
        io->iodesc[0].len = (s32)data;
        ASSERT_EQ(ndm_submit_io(io, 1), 0) << "an alternate location is no error for the caller";
        ndm_put_early_io(io);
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

/* Stripes committed before they were full leave zeros behind their last
 * entry and the log goes on in the next stripe: in either mode every entry
 * of the write block is read, in dirty mode too. */
TEST_F(ReplayTest, StripesCommittedEarlyDoNotEndTheWriteBlock)
{
    u32 k = 0;
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "dirty" : "normal");
        const u64 q = 10 * k;
        put(k, std::vector<std::vector<Ent>>{run({q + 1, q + 2}), run({q + 3, q + 4, q + 5}), run({q + 6})});
        dirty(d);
        c->last_seq = NONE64;
        std::vector<u64> got;
        EXPECT_EQ(read(k, &got), MT_RD_PARSED);
        EXPECT_EQ(got, (std::vector<u64>{q + 1, q + 2, q + 3, q + 4, q + 5, q + 6}));
        EXPECT_FALSE(res.bad_end);
        k++;
    }
    EXPECT_EQ(c->skipped_entries, 0u);
}

/* The third log write block of an erase block ended early at ALT1 on every
 * column (the card's answer to a forced termination, as to a power cut):
 * the scan names the erase block, the first two write blocks read at home,
 * the third finds nothing there and the Sub-Bi-Read brings every entry
 * back; the pool's records are cleared, the erase block is flagged, and the
 * next write block, written nowhere, ends the erase block. */
TEST_F(ReplayTest, AWriteBlockAtAnAlternateIsReadThroughTheSubBiRead)
{
    const u32 p = log_seg->pool;
    u32 a1 = 0, a2 = 0;
    std::vector<u64> seqs;
    ASSERT_NO_FATAL_FAILURE(third_wb_at_alt1(&a1, &a2, &seqs));

    restart_log(true);
    ASSERT_FALSE(HasFatalFailure());
    int hr = 0;
    raw_read_wb(wb_off(2), &hr);
    ASSERT_EQ(hr, -ENODATA) << "the home page stays erased";

    /* The mount's scan of the pool's alternates. */
    u64 offs[ALT_SCAN_MAX_OFFSETS];
    u32 found = 0;
    u8 status = 0;
    ASSERT_EQ(ndm_scan_alternate_write_locations(zn, (s64)((u64)a1 * dev->wb_size), (s64)((u64)a2 * dev->wb_size), 0,
                                                 offs, &found, &status),
              0);
    ASSERT_EQ(found, 1u);
    const u32 eb_first = (u32)(wb_off(0) / dev->wb_size);
    ASSERT_EQ(offs[0] / dev->wb_size, eb_first);
    btu_set_need_ewt_recovery(dev, p, 0, 0, eb_first, status);

    std::vector<u64> got;
    for (u32 k = 0; k < 3; k++)
        ASSERT_EQ(read(k, &got), MT_RD_PARSED) << k;
    EXPECT_EQ(res.rc, -ENODATA) << "the third at home";
    EXPECT_TRUE(res.have_alt);
    std::vector<u64> want = {10, 11, 12, 13, 14, 15};
    want.insert(want.end(), seqs.begin(), seqs.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(c->rd_alt_reads, 3u) << "every write block of the flagged erase block";
    EXPECT_EQ(ring_count("Metalog write block at " + std::to_string(wb_off(2)) + " read where the alternate scan"), 1);
    EXPECT_EQ(node.first_seq, 10u) << "the segment's first entry";
    EXPECT_EQ(c->rd_alt_slots, (u32)seqs.size()) << "only the third needed it";
    EXPECT_EQ(node.bad_eb.load() & 1, 1u) << "the erase block is marked bad at its release";
    for (u32 sl = 0; sl < BTU_ALT_SLICES; sl++)
        EXPECT_EQ(dev->alt->orig_pwbn[sl][p * 2] & dev->alt->orig_pwbn[sl][p * 2 + 1], BTU_ALT_NONE) << sl;

    EXPECT_EQ(read(3), MT_RD_SKIP_EB) << "nothing at home nor at the alternate";
    EXPECT_EQ(c->rd_alt_reads, 4u);
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* The same write block left at ALT1, through the mount's rebuild: its
 * alternate scan names the erase block, the replay reads the write block
 * there, and every record reaches both maps and the recount. */
TEST_F(ReplayTest, TheRebuildScansTheAlternatesAndReplaysWhatLiesThere)
{
    u32 data_seg = 0;
    for (u32 s = first_pool_seg; s < nsegs && !data_seg; s++)
        if (seg(s)->sf_seg_type == SEG_TYPE_FREE && s != log_seg->sf_no)
            data_seg = s;
    ASSERT_NE(data_seg, 0u);
    const u32 base = data_seg * dev->d.blks_per_seg;
    u32 a1 = 0, a2 = 0;
    std::vector<u64> seqs = {0, 1, 2, 3, 4, 5};
    ASSERT_NO_FATAL_FAILURE(third_wb_at_alt1(&a1, &a2, &seqs, 0, base));

    restart_log(true);
    ASSERT_FALSE(HasFatalFailure());
    struct ndm_zone_params zp = {};
    ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
    ASSERT_EQ(btu_trans_build_fmap(dev, &zp), 0);
    const u32 eb_first = (u32)(wb_off(0) / dev->wb_size);
    EXPECT_EQ(ring_count("scan_alt " + std::to_string(eb_first) + " " + std::to_string(wb_off(0)) + " (" +
                         std::to_string(log_seg->pool) + ", 0,  0x"),
              1);
    EXPECT_EQ(ring_count("metalog scan done ret -2"), 1);
    EXPECT_EQ(c->rd_alt_slots, (u32)seqs.size() - 6) << "the third write block came from its alternate";
    for (u64 q : seqs) {
        ASSERT_EQ(fmap(q), base + (u32)q) << q;
        u32 ns = 0;
        u64 v = 0;
        ASSERT_EQ(btu_rmap_read(dev, base + (u32)q, 1, &ns, &v, nullptr, nullptr), 0) << q;
        ASSERT_EQ(v, q);
    }
    EXPECT_EQ(dev->valid_blks.load(), seqs.size());
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* The reader over the chain, one write block per call: nothing before the
 * first segment exists; then two segments read in order across erase
 * blocks a write block nothing was written to ends, a template that ends
 * its write block and the rest of its erase block, and the segment end. */
TEST_F(ReplayTest, TheChainIsReadOneWriteBlockPerCall)
{
    std::vector<struct mt_map_buf_entry> recs(dev->eb_size / sizeof(struct mt_map_buf_entry));
    u32 n = 7;
    EXPECT_EQ(btu_mtlog_read(dev, recs.data(), dev->eb_size - 1, &n), -EINVAL) << "below one erase block";
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(btu_mtlog_read(dev, recs.data(), dev->eb_size, &n), -ENOENT) << "no segment at start-up";
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(c->replay_state, MT_REPLAY_DONE);
    }

    struct btu_segh *second = allocate_metalog_segment(dev);
    ASSERT_NE(second, nullptr);
    const u32 wpe = dev->wbs_per_eb, a = log_seg->sf_no, b = second->sf_no;
    put(0, run({0, 1, 2}));                                 /* erase block 0: one write block */
    put(wpe, std::vector<Ent>{{3, {{3, 1003}}}, {4, {{4, 1004}}}, {0, {}, true}, {99, {{99, 1099}}}});
    put(wpe + 1, run({98}));                                /* behind the template: never read */
    put(2 * wpe, run({5, 6}));
    const u64 seg_b = (u64)second->wb_start * dev->wb_size;
    auto img = image(run({7, 8}));
    ASSERT_EQ(raw_io(NIO_OP_WRITE, seg_b, img.data(), data, nullptr, NIO_FLAG_NO_DIRECT_DMA), 0);

    restart_log(true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(c->replay_state, MT_REPLAY_READING);
    std::vector<std::vector<u64>> calls;
    int r = 0;
    for (int i = 0; i < 1000 && (r = btu_mtlog_read(dev, recs.data(), dev->eb_size, &n)) == 0; i++) {
        std::vector<u64> got;
        for (u32 k = 0; k < n; k++) {
            got.push_back(recs[k].lbn);
            EXPECT_EQ(recs[k].pbn, (u32)recs[k].lbn + 1000);
        }
        calls.push_back(got);
        EXPECT_EQ(consume_next_set_of_mtlog_maps(dev, recs.data(), n), 0);
    }
    EXPECT_EQ(r, -ENOENT);
    EXPECT_EQ(calls, (std::vector<std::vector<u64>>{{0, 1, 2}, {3, 4}, {5, 6}, {7, 8}}));
    EXPECT_EQ(btu_mtlog_read(dev, recs.data(), dev->eb_size, &n), -ENOENT) << "and every later call";
    EXPECT_EQ(c->replay_state, MT_REPLAY_DONE);
    EXPECT_EQ(c->last_seq, 8u);
    EXPECT_EQ(ring_count("Metalog template buffer seen at offset " +
                         std::to_string((u64)seg(a)->wb_start * dev->wb_size + (u64)(wpe + 1) * dev->wb_size)),
              1);
    EXPECT_EQ(ring_count("mtseg picking seg " + std::to_string(b) + " sq 1 "), 1);
    for (u32 l = 0; l <= 8; l++)
        EXPECT_EQ(fmap(l), l + 1000) << l;
    EXPECT_EQ(fmap(98), 0u) << "behind a template";
    EXPECT_EQ(fmap(99), 0u);
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* What the writer put on flash comes back through the replay after a new
 * start: batches of many sizes at many offsets, across stripes and write
 * blocks, each lbn with the block its acknowledged batch gave it, and the
 * replayed map the same. */
TEST_F(ReplayTest, WhatTheWriterAcknowledgedIsReplayedAfterARestart)
{
    populate_mtlog_dirty_list(dev, 6);
    ASSERT_NO_FATAL_FAILURE(writer_start());
    const u32 sizes[] = {1, 2, 7, 16, 64, 255, 256, 3, 256, 256, 129, 256, 256, 256, 256, 256, 31, 256, 256, 256};
    std::map<u64, u32> want;
    u64 lbn = 5;
    for (u32 n : sizes) {
        std::vector<u32> pbns;
        ASSERT_NO_FATAL_FAILURE(map_batch(0, lbn, n, &pbns));
        for (u32 i = 0; i < n; i++)
            want[lbn + i] = pbns[i];
        lbn += n + n % 5;                       /* gaps of 0 to 4 lbns */
    }
    ASSERT_TRUE(acks_reach(sizeof(sizes) / sizeof(sizes[0])));
    {
        std::lock_guard<std::mutex> lk(acks.mu);
        for (const auto &a : acks.acks)
            EXPECT_EQ(a.status, 0);
    }
    ASSERT_GT(want.size(), (c->wb_size - c->ecc_bytes) / 2 / c->entry_size * mt_maps_per_entry(c->layout))
        << "more than a write block of records";
    writer_stop();

    restart_log(true);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<struct mt_map_buf_entry> recs(dev->eb_size / sizeof(struct mt_map_buf_entry));
    std::map<u64, u32> got;
    u32 n = 0;
    int r = 0;
    while ((r = btu_mtlog_read(dev, recs.data(), dev->eb_size, &n)) == 0) {
        for (u32 i = 0; i < n; i++)
            if (recs[i].pbn)
                got[recs[i].lbn] = recs[i].pbn;
        EXPECT_EQ(consume_next_set_of_mtlog_maps(dev, recs.data(), n), 0);
    }
    EXPECT_EQ(r, -ENOENT);
    EXPECT_EQ(got, want);
    EXPECT_EQ(c->replay_state, MT_REPLAY_DONE);
    EXPECT_EQ(c->skipped_entries, 0u);
    for (const auto &[l, p] : want)
        ASSERT_EQ(fmap(l), p) << l;
    EXPECT_FALSE(qftl_is_ro(dev));
}
}

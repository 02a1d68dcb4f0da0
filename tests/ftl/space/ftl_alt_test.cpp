/* Alternate write locations and the recovery of early-terminated writes,
 * over the mounted zone of 24 pools and its card model. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ftl/doubles/ftl_alt_doubles.h"
#include "ftl/fixture/ftl_fseg_fixture.h"
#include "ftl/src/alt/btu_alt.h"
#include "gen2/hw_exec.h"
#include "ftl/src/core/btu_bad_query.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_alt.h"
#include "ndm/ndm_bb.h"

namespace {

class Alt : public FsegTest {
protected:
    void SetUp() override
    {
        FsegTest::SetUp();
        ftl_alt_doubles_reset();
    }
    /* Every pool segment free except pool `none`'s, which stay dirty. */
    void pools(u32 none = ~0u)
    {
        mounted();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(dev->alt, nullptr);
        for (u32 s = first_pool_seg; s < nsegs; s++)
            seg(s)->sf_seg_type = s / spp == none ? SEG_TYPE_DIRTY : SEG_TYPE_FREE;
        full();
    }
    struct btu_alt *A() { return dev->alt; }
    u32 wpe() { return dev->wbs_per_eb; }
    /* First write buffer of erase block e of segment s. */
    u32 wb(u32 s, u32 e) { return s * dev->wbs_per_seg + e * wpe(); }
};

/* The fast write buffers of an erase block by flash type, and the next one
 * at or after a write buffer. */
TEST_F(Alt, NextFastWriteBufferByFlashType)
{
    pools();
    ASSERT_FALSE(HasFatalFailure());
    const u32 w = wpe(), base = 7 * w;
    struct fcase {
        u32 type, at;
        int rc;
        u32 want;
    } cases[] = {
        {4, 0, 0, 0}, {4, 5, 0, 5}, {4, w - 1, 0, w - 1},
        {5, 0, 0, 0}, {5, 1, 0, 1}, {5, 2, 0, 2}, {5, 3, 0, 3}, {5, 5, 0, 5},
        {5, 6, 0, 8}, {5, 7, 0, 8}, {5, w - 3, 0, w - 3}, {5, w - 2, -ENOSPC, BTU_ALT_NONE},
        {5, w - 1, -ENOSPC, BTU_ALT_NONE},
    };
    const u32 ft = dev->flash_type;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " wb " << c.at);
        dev->flash_type = c.type;
        u32 out = 0;
        EXPECT_EQ(btu_get_next_fast_pwbn(dev, base + c.at, &out), c.rc);
        EXPECT_EQ(out, c.rc ? BTU_ALT_NONE : base + c.want);
    }
    dev->flash_type = ft;
}

/* A renewal takes the pool's lowest free segment, persists ALT1 (first
 * fast write buffer of erase block 0) and ALT2 (of erase block `planes`)
 * with the sequence before programming them, and the card keeps ALT1 on
 * every column of the DU. */
TEST_F(Alt, RenewalPersistsThenProgramsEveryColumn)
{
    pools();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(btu_allocate_alt_wb(dev, 5, 1, 1), 0);
    struct btu_segh *g = A()->alt_seg[5];
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->sf_no / spp, 5u);
    EXPECT_EQ(g->sf_seg_type, SEG_TYPE_ALT);
    EXPECT_EQ(g->uf_data0, wb(g->sf_no, 0));
    EXPECT_EQ(g->uf_data1, wb(g->sf_no, dev->planes));
    EXPECT_EQ(g->uf_data2, 0u);
    EXPECT_EQ(g->uf_data3, 0u);
    EXPECT_EQ(A()->alt_seq[5], 1u);
    EXPECT_EQ(hdr.count(g->sf_no, SEGH_W_SYNC), 1u);
    EXPECT_EQ(btu_get_numplanes_before(dev, 5), dev->planes);
    const u64 a1 = (u64)g->uf_data0 * dev->wb_size;
    struct ndm_pbn pa = {};
    ASSERT_EQ(lbn2pbn(zn, (s64)a1, &pa), 0);
    ASSERT_EQ(pa.du, 5u);
    struct ndm_du *d = &zn->dus[5];
    for (u32 c = 0; c < zn->ncols; c++) {
        const struct mdb_col &mc = d->sch->cols[c];
        u64 row = 0;
        ASSERT_TRUE(hw_exec_alt_row(card(), {d->mscb->ctrl_idx, mc.lmslice & 7u, mc.chan, mc.schan}, 1, &row)) << c;
        EXPECT_EQ(row, page_of(a1, c, 0).row) << c;
    }
    /* A second renewal releases the first segment (passive in memory; its
     * header is not rewritten) and outranks it. */
    ndm_clear_alternate_write_locations(zn);
    const u32 old = g->sf_no, passive0 = acct()->passive.load();
    ASSERT_EQ(btu_allocate_alt_wb(dev, 5, 1, 1), 0);
    EXPECT_NE(A()->alt_seg[5]->sf_no, old);
    EXPECT_EQ(A()->alt_seg[5]->uf_data2, 1u);
    EXPECT_EQ(seg(old)->sf_seg_type, SEG_TYPE_PASSIVE);
    EXPECT_EQ(acct()->passive.load(), passive0 + 1);
    EXPECT_EQ(hdr.count(old, SEGH_W_SYNC), 1u);
    const std::string info = reg("alt_info");
    EXPECT_EQ(info.rfind("Pool\tSeg   \tALT1    \tALT2    \tREC\tA1Bad\tALF\tSEQ      OPWBNs\n", 0), 0u) << info;
    char line[160];
    const struct btu_segh *n = A()->alt_seg[5];
    snprintf(line, sizeof(line), "\n%3d\t%6d\t%8d\t%8d\t0\t0\t0\t%8d\t -1 -1 -1 -1 -1 -1 -1 -1\n", 5, (int)n->sf_no,
             (int)n->uf_data0, (int)n->uf_data1, 2);
    EXPECT_NE(info.find(line), std::string::npos) << info;
    snprintf(line, sizeof(line), "\n%3d\t%6d\t%8d\t%8d\t0\t0\t0\t%8d\t", 6, -1, -1, -1, 0);
    EXPECT_NE(info.find(line), std::string::npos) << info;
}

/* Two renewers of one pool at once (the erase thread and a log repair, say)
 * take turns: after them the pool has one alternate segment, the one it
 * records, every renewal counted once in its sequence and every released
 * segment passive. The card takes a Set-Alt only with the columns not
 * ready, as after a termination: a third thread keeps them so. */
TEST_F(Alt, ConcurrentRenewalsOfOnePoolTakeTurns)
{
    pools();
    ASSERT_FALSE(HasFatalFailure());
    const u32 p = 5, per = std::min(8u, (spp - 2) / 2);
    ASSERT_GE(per, 2u);
    const u32 passive0 = acct()->passive.load();
    std::atomic<int> failed{0};
    std::atomic<bool> renewing{true};
    std::thread card_side([&] {
        while (renewing.load()) {
            ndm_clear_alternate_write_locations(zn);
            msleep(1);
        }
    });
    auto renew = [&] {
        for (u32 i = 0; i < per; i++)
            failed += btu_allocate_alt_wb(dev, p, 1, 1) != 0;
    };
    std::thread a(renew), b(renew);
    a.join();
    b.join();
    renewing = false;
    card_side.join();
    EXPECT_EQ(failed.load(), 0);
    std::vector<u32> alts;
    for (u32 s = p * spp; s < (p + 1) * spp; s++)
        if (seg_type_kind(seg(s)->sf_seg_type) & SEG_TYPE_ALT)
            alts.push_back(s);
    struct btu_segh *g = A()->alt_seg[p];
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(alts, std::vector<u32>{g->sf_no}) << "one alternate segment, the recorded one";
    EXPECT_EQ(A()->alt_seq[p], 2 * per);
    EXPECT_EQ(g->uf_data2, 2 * per - 1);
    EXPECT_EQ(acct()->passive.load(), passive0 + 2 * per - 1);
    EXPECT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
}

/* By the DU's missing slices: one missing column (either slice or both)
 * still gets alternates, with that column skipped; two columns get none. */
TEST_F(Alt, MissingColumnsDecideWhetherADuGetsAlternates)
{
    pools();
    ASSERT_FALSE(HasFatalFailure());
    struct mcase {
        u16 missing;
        bool alts;
    } cases[] = {{0x000C, true}, {0x0004, true}, {0x0024, false}};
    u32 p = 3;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.missing);
        dev->du[p].missing_mask = c.missing;
        EXPECT_EQ(btu_allocate_alt_wb(dev, p, 1, 1), 0);
        EXPECT_EQ(A()->alt_seg[p] != nullptr, c.alts);
        EXPECT_EQ(btu_alt_alloc_failed(dev, p), 0u);
        dev->du[p].missing_mask = 0;
        p++;
    }
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* Moving on: within the erase block to the next fast write buffer; past the
 * segment's last group, or onto a bad erase block, the segment cannot give
 * one and a new segment is taken (the old one passive). */
TEST_F(Alt, MovingOnStaysInTheSegmentUntilItCannot)
{
    pools();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(btu_allocate_alt_wb(dev, 5, 1, 1), 0);
    const u32 s = A()->alt_seg[5]->sf_no;
    struct mcase {
        const char *what;
        u32 a1, a2;
        int last;
        bool bad_next;          /* ALT1's erase block loses column 1 first */
        u32 want1, want2;       /* ~0u: a new segment */
    } cases[] = {
        {"ALT1 only", wb(s, 0), wb(s, 2), 0, false, wb(s, 0) + 1, wb(s, 2)},
        {"both", wb(s, 0) + 1, wb(s, 2), 1, false, wb(s, 0) + 2, wb(s, 2) + 1},
        {"last of the erase block", wb(s, 0) + wpe() - 1, wb(s, 2), 0, false, ~0u, ~0u},
        {"bad erase block", 0, 0, 0, true, ~0u, ~0u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct btu_segh *g = A()->alt_seg[5];
        ASSERT_NE(g, nullptr);
        if (!c.bad_next) {
            g->uf_data0 = c.a1;
            g->uf_data1 = c.a2;
        } else {
            ASSERT_EQ(ftl_mark_bad(dev, (u64)g->uf_data0 * dev->wb_size / dev->eb_size * dev->eb_size, 0x0C, 1), 0);
        }
        ndm_clear_alternate_write_locations(zn);
        const u32 before = g->sf_no;
        ASSERT_EQ(btu_allocate_alt_wb(dev, 5, c.last, 0), 0);
        struct btu_segh *n = A()->alt_seg[5];
        ASSERT_NE(n, nullptr);
        if (c.want1 != ~0u) {
            EXPECT_EQ(n, g);
            EXPECT_EQ(n->uf_data0, c.want1);
            EXPECT_EQ(n->uf_data1, c.want2);
        } else {
            EXPECT_NE(n->sf_no, before);
            EXPECT_EQ(seg(before)->sf_seg_type, SEG_TYPE_PASSIVE);
            EXPECT_EQ(n->uf_data0, wb(n->sf_no, 0));
        }
        EXPECT_EQ(hdr.count(n->sf_no, SEGH_W_SYNC), c.want1 != ~0u ? hdr.count(s, SEGH_W_SYNC) : 1u);
    }
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* The FTL interface after a write ended at an alternate location: by the
 * write's status ALT1 alone or both move on; another status only logs. */
TEST_F(Alt, ChangeAlternatesByWriteStatus)
{
    pools();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(btu_allocate_alt_wb(dev, 5, 1, 1), 0);
    struct btu_segh *g = A()->alt_seg[5];
    const u32 a1 = g->uf_data0, a2 = g->uf_data1;
    struct scase {
        u8 status;
        u32 d1, d2;
    } cases[] = {{10, 1, 0}, {11, 2, 1}, {12, 3, 2}, {13, 3, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE((int)c.status);
        ndm_clear_alternate_write_locations(zn);
        EXPECT_EQ(qftl_pool_change_alternates(dev, 5, c.status), 0);
        EXPECT_EQ(A()->alt_seg[5], g);
        EXPECT_EQ(g->uf_data0, a1 + c.d1);
        EXPECT_EQ(g->uf_data1, a2 + c.d2);
    }
    EXPECT_EQ(ring_count("Unexpected write error status encountered 13"), 1);
    u32 cur = 0;
    EXPECT_EQ(qftl_btu_get_cur_alt_wb(dev, 5, 1, &cur), 0);
    EXPECT_EQ(cur, a2 + 2);
}

/* Adoption at mount: the highest sequence of a pool wins and the other is
 * released; a pair that is not a valid ALT1/ALT2 of its segment is never
 * programmed; a renewal outranks what was adopted. */
TEST_F(Alt, AdoptionKeepsTheNewestValidPair)
{
    pools();
    ASSERT_FALSE(HasFatalFailure());
    btu_alt_seg_deinit1(dev);
    const u32 s5a = 5 * spp + 10, s5b = 5 * spp + 20, s6 = 6 * spp + 10, s7 = 7 * spp + 10, s8 = 8 * spp + 3,
              s9 = 9 * spp + 4;
    struct rec {
        u32 s, a1, a2, seq;
    } recs[] = {
        {s5a, wb(s5a, 0), wb(s5a, 2), 5},
        {s5b, wb(s5b, 0) + 3, wb(s5b, 2) + 7, 7},
        {s6, wb(s6, 2), wb(s6, 0), 1},                  /* ALT1 in an odd group */
        {s7, wb(s7, 0), wb(s7 + 1, 2), 1},              /* ALT2 in another segment */
        {s8, wb(s8, 0) + 1, wb(s8, 3) + 255, 9},        /* set up with one plane */
        {s9, wb(s9, 1), wb(s9, 2), 3},                  /* ALT1 in plane 1's erase block */
    };
    for (const auto &r : recs) {
        seg(r.s)->sf_seg_type = SEG_TYPE_ALT;
        seg(r.s)->uf_data0 = r.a1;
        seg(r.s)->uf_data1 = r.a2;
        seg(r.s)->uf_data2 = r.seq;
    }
    ASSERT_EQ(btu_alt_seg_init1(dev), 0);
    EXPECT_EQ(A()->alt_seg[5], seg(s5b));
    EXPECT_EQ(A()->alt_seq[5], 8u);
    EXPECT_EQ(seg(s5a)->sf_seg_type, SEG_TYPE_PASSIVE);
    EXPECT_EQ(A()->alt_seg[6], nullptr);
    EXPECT_EQ(seg(s6)->sf_seg_type, SEG_TYPE_PASSIVE);
    EXPECT_EQ(A()->alt_seg[7], nullptr);
    EXPECT_EQ(A()->alt_seg[8], seg(s8));
    EXPECT_EQ(A()->alt_seq[8], 10u);
    EXPECT_EQ(A()->alt_seq[6], 0u);
    EXPECT_EQ(A()->alt_seg[9], nullptr);
    EXPECT_EQ(seg(s9)->sf_seg_type, SEG_TYPE_PASSIVE);
    EXPECT_EQ(ring_count("Alternate segment " + std::to_string(s6) + " of pool 6 holds an invalid pair"), 1);
}

/* The segment a pool's alternates may use: good throughout, or bad in
 * every erase block in exactly the DU's missing column; anything else is
 * made passive and the next one is taken. */
TEST_F(Alt, NewSegmentNeedsGoodOrUniformlyMissingBlocks)
{
    pools();
    ASSERT_FALSE(HasFatalFailure());
    /* The lowest free segment of pool 9 has one erase block bad in column 2. */
    const u32 first9 = tree(9, BTU_TREE_F0).front();
    ASSERT_EQ(ftl_mark_bad(dev, (u64)first9 * dev->seg_size + dev->eb_size, 0x30, 1), 0);
    ASSERT_EQ(btu_allocate_alt_wb(dev, 9, 1, 1), 0);
    EXPECT_EQ(seg(first9)->sf_seg_type, SEG_TYPE_PASSIVE);
    ASSERT_NE(A()->alt_seg[9], nullptr);
    EXPECT_NE(A()->alt_seg[9]->sf_no, first9);
    /* Pool 10 misses column 1: a segment bad there in every erase block is
     * accepted. */
    dev->du[10].missing_mask = 0x000C;
    const u32 first10 = tree(10, BTU_TREE_F0).front();
    for (u32 e = 0; e < ebs; e++)
        ASSERT_EQ(ftl_mark_bad(dev, (u64)first10 * dev->seg_size + (u64)e * dev->eb_size, 0x0C, 1), 0);
    ASSERT_EQ(btu_allocate_alt_wb(dev, 10, 1, 1), 0);
    EXPECT_EQ(A()->alt_seg[10], seg(first10));
    dev->du[10].missing_mask = 0;
}

/* No free segment: the pool is blocked (BLOCKED, Blkd-Seg columns, ALF 1,
 * -28); the erase thread prefers all-good dirty segments for it, and once
 * one of them is free the delayed flush renews the pool. */
TEST_F(Alt, APoolWithoutFreeSegmentIsBlockedUntilTheErasePathRenewsIt)
{
    pools(6);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(btu_allocate_alt_wb(dev, 6, 1, 1), -ENOSPC);
    EXPECT_EQ(btu_alt_alloc_failed(dev, 6), 1u);
    EXPECT_TRUE(btu_m128_test(dev->du_mask[BTU_DUM_BLOCKED], 6));
    {
        const std::string st = reg("alloc_stats");
        const size_t at = st.find("\n06\t");
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(st.substr(at, st.find('\n', at + 1) - at).find(" BLOCKED"), std::string::npos) << st;
    }
    EXPECT_NE(reg("alt_info").find("\n  6\t    -1\t      -1\t      -1\t0\t0\t1\t"), std::string::npos);
    /* The start-up's pass blocks it the same way and programs the others;
     * the erase thread then frees one of pool 6's segments. */
    A()->alt_alloc_failed[6] = 0;
    ASSERT_EQ(btu_alt_seg_init2(dev), 0);
    EXPECT_EQ(btu_alt_alloc_failed(dev, 6), 1u);
    EXPECT_EQ(A()->alt_seg[6], nullptr);
    ASSERT_EQ(btu_fseg_init_thread(dev), 0);
    for (int i = 0; i < 3000 && btu_alt_alloc_failed(dev, 6); i++)
        msleep(10);
    EXPECT_EQ(btu_alt_alloc_failed(dev, 6), 0u);
    EXPECT_FALSE(btu_m128_test(dev->du_mask[BTU_DUM_BLOCKED], 6));
    ASSERT_NE(A()->alt_seg[6], nullptr);
    EXPECT_EQ(A()->alt_seg[6]->sf_no / spp, 6u);
    for (u32 p = 0; p < dev->num_dus; p++)
        EXPECT_NE(A()->alt_seg[p], nullptr) << p;
    /* The thread stops while the header recorder is still the writer. */
    btu_fseg_deinit_thread(dev);
}

/* btu_get_numplanes_before from where ALT2 lies, and marking alternates
 * bad by kind. */
TEST_F(Alt, PlanesBeforeAndMarkingByKind)
{
    pools();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(btu_allocate_alt_wb(dev, 5, 1, 1), 0);
    struct btu_segh *g = A()->alt_seg[5];
    const u32 keep = g->uf_data1;
    for (auto [eb, planes] : {std::pair<u32, u32>{3, 1}, {2, 2}, {6, 2}, {1, 1}}) {
        g->uf_data1 = wb(g->sf_no, eb) + 4;
        EXPECT_EQ(btu_get_numplanes_before(dev, 5), planes) << eb;
    }
    g->uf_data1 = keep;
    EXPECT_EQ(btu_get_numplanes_before(dev, 6), 0u);
    A()->alt1_bad[5 * 2 + 1] = 1;
    EXPECT_EQ(btu_alt_mark_bad(dev, 5, 10), 0);
    const u64 a1 = (u64)g->uf_data0 * dev->wb_size, a2 = (u64)g->uf_data1 * dev->wb_size;
    struct ndm_bb_result r = {};
    EXPECT_EQ(ndm_block_is_bad(zn, (s64)(a1 + dev->eb_size), dev->eb_size, &r), 0);
    EXPECT_EQ(btu_alt_mark_bad(dev, 5, 11), 0);
    EXPECT_EQ(ndm_block_is_bad(zn, (s64)a1, dev->eb_size, &r), 0);
    EXPECT_EQ(ndm_block_is_bad(zn, (s64)(a1 + dev->eb_size), dev->eb_size, &r), 1);
    EXPECT_EQ(r.lane_mask, 0xFF);
    EXPECT_EQ(ndm_block_is_bad(zn, (s64)(a2 + dev->eb_size), dev->eb_size, &r), 0);
    EXPECT_EQ(btu_alt_mark_bad(dev, 5, 12), 0);
    EXPECT_EQ(ndm_block_is_bad(zn, (s64)(a2 + dev->eb_size), dev->eb_size, &r), 1);
    EXPECT_EQ(ndm_block_is_bad(zn, (s64)a2, dev->eb_size, &r), 0);
    EXPECT_FALSE(qftl_is_ro(dev));
    EXPECT_EQ(btu_alt_mark_bad(dev, 6, 11), -EINVAL);
    EXPECT_TRUE(qftl_is_ro(dev));
}


/* After an early write termination: status kinds 11 and 12 mark erase
 * block `index` behind ALT1, and behind ALT2 too, where the scheduler
 * recorded the failed program (to be bad); other kinds mark nothing. A
 * block with no such record is refused, and read-only names the alternate. */
TEST_F(Alt, MarkingBehindAlternatesByStatusKind)
{
    pools();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(btu_allocate_alt_wb(dev, 5, 1, 1), 0);
    const struct btu_segh *g = A()->alt_seg[5];
    auto to_be_bad = [&](u64 off) { ASSERT_EQ(ndm_test_mark_eb_tobe_bad(zn, off, NDM_BB_REASON_FTL), 0); };
    auto bad = [&](u64 off) {
        struct ndm_bb_result r = {};
        return ndm_block_is_bad(zn, (s64)off, dev->eb_size, &r) > 0 ? r.lane_mask : 0;
    };
    const u64 a1 = (u64)g->uf_data0 * dev->wb_size, a2 = (u64)g->uf_data1 * dev->wb_size;
    const u64 eb1 = a1 - a1 % dev->eb_size, eb2 = a2 - a2 % dev->eb_size;
    ASSERT_NE(eb1, eb2);
    struct kcase {
        u32 status, index;
        bool alt1, alt2;
    } cases[] = {{0x03, 1, false, false}, {0x1B, 1, true, false}, {0x0C, 2, true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status);
        const u64 o1 = eb1 + c.index * dev->eb_size, o2 = eb2 + c.index * dev->eb_size;
        to_be_bad(o1);
        to_be_bad(o2);
        EXPECT_EQ(qftl_btu_mark_bad_on_alternates(dev, 5, c.index, c.status), 0);
        EXPECT_EQ(bad(o1), c.alt1 ? 0xFF : 0);
        EXPECT_EQ(bad(o2), c.alt2 ? 0xFF : 0);
        EXPECT_EQ(bad(eb1 + (c.index + 1) * dev->eb_size), 0) << "only the unit's erase block";
    }
    EXPECT_EQ(dev->partly_bad_ebs.load() + dev->unusable_ebs.load(), 3u) << "each mark counted";
    EXPECT_FALSE(qftl_is_ro(dev));

    /* ALT1 marked, ALT2's block has no record: the second one fails. */
    to_be_bad(eb1 + 3 * dev->eb_size);
    const int rc = qftl_btu_mark_bad_on_alternates(dev, 5, 3, 12);
    EXPECT_LT(rc, 0);
    EXPECT_NE(bad(eb1 + 3 * dev->eb_size), 0);
    EXPECT_EQ(bad(eb2 + 3 * dev->eb_size), 0);
    ASSERT_TRUE(qftl_is_ro(dev));
    char want[128];
    snprintf(want, sizeof(want), "alt2 mark-bad failed at %llu with ret=%d", (unsigned long long)a2, rc);
    EXPECT_STREQ(dev->ro_reason, want);
}


struct scan_rec {
    u32 slice, plane, pwbn, status;
};

class AltRecovery : public Alt {
protected:
    /* Every pool with its alternates programmed, as after a start-up. */
    void started()
    {
        pools();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(btu_alt_seg_init2(dev), 0);
        for (u32 p = 0; p < dev->num_dus; p++)
            ASSERT_NE(A()->alt_seg[p], nullptr) << p;
    }
    /* A new start-up's pass over what the scan recorded for pool p. */
    int recover(u32 p, const std::vector<scan_rec> &recs)
    {
        ndm_clear_alternate_write_locations(zn);
        for (const auto &r : recs)
            btu_set_need_ewt_recovery(dev, p, r.slice, r.plane, r.pwbn, r.status);
        return btu_alt_seg_init2(dev);
    }
    u32 bpw() { return dev->wb_size / dev->blk_size; }
    u32 eb_of(u32 pwbn) { return (u32)((u64)pwbn * dev->wb_size / dev->eb_size); }
    u16 bad_lanes(u64 off)
    {
        struct ndm_bb_result r = {};
        return ndm_block_is_bad(zn, (s64)off, dev->eb_size, &r) > 0 ? r.lane_mask : 0;
    }
};

/* A record names its erase block by the first write buffer, whichever one
 * was open: every write buffer of each erase block recorded is relocated
 * once, then the barrier, then the erase block relocated and marked bad in
 * every lane once; ALT1's erase
 * block is marked only on the planes whose scan found ALT1 bad; the pool
 * gets a new segment and its record is cleared. */
TEST_F(AltRecovery, RelocatesOncePerWriteBufferAndPerEraseBlock)
{
    started();
    ASSERT_FALSE(HasFatalFailure());
    const u32 p = 5;
    struct rcase {
        const char *what;
        u32 data_seg;           /* offset in the pool of the segment written */
        std::vector<std::pair<u32, u32>> at;    /* (erase block, write buffer open in it) per record */
        std::vector<scan_rec> recs;             /* pwbn filled from `at` */
        std::vector<u32> wbs;                   /* indices into `at` whose write buffers are relocated */
        std::vector<u32> ebs;                   /* indices into `at` whose erase block is relocated */
        u32 a1_bad_planes;                      /* bit p: ALT1's erase block on plane p marked */
        u32 alt1, alt2;                         /* counters added */
        u16 missing;
    } cases[] = {
        {"one write at ALT1", 40, {{0, 3}}, {{0, 0, 0, 10}}, {0}, {0}, 0, 1, 0, 0},
        {"same write on two slices", 41, {{0, 3}}, {{0, 0, 0, 10}, {1, 0, 0, 10}}, {0}, {0}, 0, 2, 0, 0},
        {"two writes in one erase block", 42, {{1, 3}, {1, 9}}, {{0, 0, 0, 10}, {1, 0, 1, 10}}, {0}, {0}, 0, 2, 0, 0},
        {"ALT1 bad on plane 1 only", 43, {{0, 3}, {1, 3}}, {{0, 0, 0, 10}, {2, 1, 1, 11}}, {0, 1}, {0, 1}, 2, 1, 1,
         0},
        {"status 11 on plane 0", 44, {{0, 5}}, {{3, 0, 0, 0x9B}}, {0}, {0}, 1, 0, 1, 0},
        {"DU missing two columns", 45, {{0, 3}}, {{0, 0, 0, 10}}, {0}, {0}, 0, 1, 0, 0x0024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ftl_alt_doubles_reset();
        struct btu_segh *old = A()->alt_seg[p];
        ASSERT_NE(old, nullptr);
        const u32 seq0 = A()->alt_seq[p], n1 = A()->recovered_alt1.load(), n2 = A()->recovered_alt2.load();
        const u64 a1_eb = (u64)old->uf_data0 * dev->wb_size / dev->eb_size * dev->eb_size;
        const u32 ds = p * spp + c.data_seg;
        std::vector<u32> pw;
        for (auto [e, w] : c.at)
            pw.push_back(wb(ds, e));
        std::vector<scan_rec> recs = c.recs;
        for (auto &r : recs)
            r.pwbn = pw[r.pwbn];
        dev->du[p].missing_mask = c.missing;
        ASSERT_EQ(recover(p, recs), 0);
        dev->du[p].missing_mask = 0;
        std::vector<u32> wbs, ebs;
        for (u32 i : c.wbs)
            for (u32 w = 0; w < wpe(); w++)
                wbs.push_back((pw[i] + w) * bpw());
        for (u32 i : c.ebs)
            ebs.push_back(eb_of(pw[i]));
        EXPECT_EQ(ftl_alt_dbl.wbs, wbs);
        EXPECT_EQ(ftl_alt_dbl.ebs, ebs);
        EXPECT_EQ(ftl_alt_dbl.reloc_allocs, 1u);
        EXPECT_EQ(ftl_alt_dbl.reloc_deallocs, 1u);
        for (u32 e : ebs)
            EXPECT_EQ(bad_lanes((u64)e * dev->eb_size), 0xFF) << e;
        for (u32 pl = 0; pl < 2; pl++)
            EXPECT_EQ(bad_lanes(a1_eb + (u64)pl * dev->eb_size), (c.a1_bad_planes >> pl & 1) ? 0xFF : 0) << pl;
        EXPECT_EQ(A()->recovered_alt1.load() - n1, c.alt1);
        EXPECT_EQ(A()->recovered_alt2.load() - n2, c.alt2);
        EXPECT_EQ(A()->need_recovery[p], 0u);
        for (u32 sl = 0; sl < BTU_ALT_SLICES; sl++)
            EXPECT_EQ(A()->orig_pwbn[sl][p * 2] & A()->orig_pwbn[sl][p * 2 + 1], BTU_ALT_NONE) << sl;
        EXPECT_EQ(A()->alt1_bad[p * 2] | A()->alt1_bad[p * 2 + 1], 0u);
        if (c.missing) {
            EXPECT_EQ(A()->alt_seg[p], old);
        } else {
            ASSERT_NE(A()->alt_seg[p], old);
            EXPECT_EQ(A()->alt_seg[p]->uf_data2, seq0);
            EXPECT_EQ(A()->alt_seq[p], seq0 + 1);
            EXPECT_EQ(old->sf_seg_type, SEG_TYPE_PASSIVE);
        }
        EXPECT_EQ(btu_alt_alloc_failed(dev, p), 0u);
        EXPECT_EQ(ring_count("found an original PWBN " + std::to_string(pw[0]) + " (pool 5, index "), 1);
        EXPECT_EQ(ring_count("pool: 5 needs recovery orig_pwbn(s) " + std::to_string(pw[0]) + " "), 1);
    }
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* A pool with no free segment left at the pass (a dirty start gives them
 * all to the erase thread) is blocked, and the erase block that ended the
 * write early is retired all the same. */
TEST_F(AltRecovery, APoolWithoutFreeSegmentStillRetiresTheEraseBlock)
{
    started();
    ASSERT_FALSE(HasFatalFailure());
    const u32 p = 5, w = wb(p * spp + 50, 1);
    while (btu_get_free_seg(dev, SEG_TYPE_ACTIVE, p, 2, 1))
        ;
    ftl_alt_doubles_reset();
    ASSERT_EQ(recover(p, {{0, 0, w, 10}}), 0);
    std::vector<u32> wbs;
    for (u32 k = 0; k < wpe(); k++)
        wbs.push_back((w + k) * bpw());
    EXPECT_EQ(ftl_alt_dbl.wbs, wbs);
    EXPECT_EQ(ftl_alt_dbl.ebs, std::vector<u32>{eb_of(w)});
    EXPECT_EQ(bad_lanes((u64)eb_of(w) * dev->eb_size), 0xFF);
    EXPECT_EQ(btu_alt_alloc_failed(dev, p), 1u);
    EXPECT_TRUE(btu_m128_test(dev->du_mask[BTU_DUM_BLOCKED], p));
    EXPECT_EQ(ring_count("alt alloc failed pool 5 ret -28"), 1);
    EXPECT_EQ(A()->need_recovery[p], 0u);
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* What ends the pass or the zone's writes: a relocation refused a few times
 * is retried, refused for good it makes the zone read-only; a rebuild in
 * progress refuses recovery; a pool to recover without a segment or with
 * more write buffers than lanes is a fault that makes the zone read-only. */
TEST_F(AltRecovery, RefusalsAndFaults)
{
    started();
    ASSERT_FALSE(HasFatalFailure());
    const u32 p = 5, w = wb(p * spp + 60, 0);
    struct fcase {
        const char *what;
        u32 fails;
        bool rebuild, no_seg, many;
        int rc;
        size_t tries;
        bool ro;
        const char *line;
    } cases[] = {
        {"refused twice", 2, false, false, false, 0, 3, false, nullptr},
        {"rebuild running", 0, true, false, false, -EIO, 0, false, "recovery cannot be done along with raid rebuild"},
        {"refused for good", ~0u, false, false, false, -EAGAIN, 5, true, "relocation of fb "},
        {"no segment", 0, false, true, false, 0, 0, true, "needs recovery but has no alternate segment"},
        {"more than the lanes hold", 0, false, false, true, 0, 0, true, "more original write buffers than it has"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ftl_alt_doubles_reset();
        dev->btu_state_flags &= ~BTU_ST_RO;
        ftl_alt_dbl.relocate_wb_fails = c.fails;
        ftl_alt_dbl.relocate_wb_rc = -EAGAIN;
        if (c.rebuild)
            dev->btu_state_flags |= BTU_ST_REBUILD;
        if (c.no_seg)
            btu_alt_release(dev, p);
        std::vector<scan_rec> recs = {{0, 0, w, 10}};
        if (c.many)
            for (u32 i = 1; i <= 8; i++)
                recs.push_back({i % 8, i / 8, w + i, 10});
        EXPECT_EQ(recover(p, recs), c.rc);
        dev->btu_state_flags &= ~BTU_ST_REBUILD;
        /* tries: of the erase block's first write buffer; once it moves,
         * each other one moves once. */
        EXPECT_EQ(ftl_alt_dbl.wbs.size(), c.tries + (c.tries && !c.ro ? wpe() - 1 : 0));
        EXPECT_TRUE(ftl_alt_dbl.ebs.empty() || !c.ro);
        EXPECT_EQ(qftl_is_ro(dev), c.ro);
        if (c.line) {
            EXPECT_GE(ring_count(c.line), 1) << c.line;
        }
        EXPECT_EQ(ftl_alt_dbl.reloc_deallocs, ftl_alt_dbl.reloc_allocs);
        /* Whatever the outcome, nothing stays to be recovered by a later pass
         * unless the zone stopped taking writes. */
        if (!c.ro && !c.rebuild) {
            EXPECT_EQ(A()->need_recovery[p], 0u);
        }
        for (u32 sl = 0; sl < BTU_ALT_SLICES; sl++)
            A()->orig_pwbn[sl][p * 2] = A()->orig_pwbn[sl][p * 2 + 1] = BTU_ALT_NONE;
        A()->need_recovery[p] = 0;
        if (!A()->alt_seg[p]) {
            dev->btu_state_flags &= ~BTU_ST_RO;
            ndm_clear_alternate_write_locations(zn);
            ASSERT_EQ(btu_allocate_alt_wb(dev, p, 1, 1), 0);
        }
    }
}

/* A start-up over locations set up with another plane count renews them;
 * the others get their stored locations programmed as they are. */
TEST_F(AltRecovery, APlaneCountChangeRenewsAtStartUp)
{
    started();
    ASSERT_FALSE(HasFatalFailure());
    struct btu_segh *g5 = A()->alt_seg[5], *g6 = A()->alt_seg[6];
    g5->uf_data1 = wb(g5->sf_no, 1);                  /* as if set up with one plane */
    const u32 a6[2] = {g6->uf_data0, g6->uf_data1};
    /* A new basic start-up adopts both, then the write side's pass. */
    btu_alt_seg_deinit1(dev);
    ASSERT_EQ(btu_alt_seg_init1(dev), 0);
    ASSERT_EQ(A()->alt_seg[5], g5);
    ASSERT_EQ(btu_alt_seg_init2(dev), 0);
    EXPECT_EQ(ring_count("Num of planes switched from 1 to 2. Changing ALT locn for pool 5"), 1);
    ASSERT_NE(A()->alt_seg[5], g5);
    EXPECT_EQ(A()->alt_seg[5]->uf_data1, wb(A()->alt_seg[5]->sf_no, 2));
    EXPECT_EQ(A()->alt_seg[6], g6);
    EXPECT_EQ(g6->uf_data0, a6[0]);
    EXPECT_EQ(g6->uf_data1, a6[1]);
    EXPECT_EQ(ring_count("Num of planes switched"), 1);
}

} // namespace

/* The forward map rebuilt at mount over a model card: what the log writer
 * acknowledged comes back into both maps after a new start, replayed
 * records change segment kinds and types as the log says, out-of-range
 * records are refused, and the recount over the rebuilt map finds the
 * blocks mapped twice or into sector segments. */
#define BTU_SRC "tests/ftl/trans_build"
#include "ftl/fixture/mtlog_fixture.h"

#include <map>
#include <string>
#include <vector>

#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/rmap/qtf_internal.h"

namespace {

class BuildTest : public MtlogTest {
protected:
    void SetUp() override
    {
        MtlogTest::SetUp();
        log_up();
    }
    void restart_basic(bool dirty_mode)
    {
        restart_to_log(dirty_mode);
        ASSERT_FALSE(HasFatalFailure());
        pump_start();
    }
    int build()
    {
        struct ndm_zone_params zp = {};
        EXPECT_EQ(ndm_get_zone_params(zn, &zp), 0);
        return btu_trans_build_fmap(dev, &zp);
    }
    u32 fmap(u64 lbn)
    {
        u32 t = 0, seq = 0, ref = 0, l4 = 0, cls = 0, dattr = 0;
        btu_get_map(dev, 0, lbn, &t, &seq, &ref, &l4, &cls, &dattr);
        return t;
    }
    /* The lbn the reverse map holds for pbn. */
    u64 rmap(u32 pbn)
    {
        u32 ns = 0;
        u64 v = 0;
        EXPECT_EQ(btu_rmap_read(dev, pbn, 1, &ns, &v, nullptr, nullptr), 0) << pbn;
        return v;
    }
    /* Segments no map or log owns, their first pbns. */
    std::vector<u32> user_segs(u32 n)
    {
        std::vector<u32> v;
        for (u32 s = first_pool_seg; s < nsegs && v.size() < n; s++)
            if (seg(s)->sf_seg_type == SEG_TYPE_FREE || seg(s)->sf_seg_type == SEG_TYPE_DIRTY)
                v.push_back(s);
        EXPECT_EQ(v.size(), n);
        return v;
    }
    u32 first_pbn(u32 s) const { return s * dev->d.blks_per_seg; }
    static struct mt_map_buf_entry rec(s64 lbn, u32 pbn, u16 ns = 0)
    {
        struct mt_map_buf_entry r = {};
        r.lbn = (u64)lbn;
        r.pbn = pbn;
        r.ns = ns;
        return r;
    }
    int consume(const std::vector<struct mt_map_buf_entry> &r)
    {
        return consume_next_set_of_mtlog_maps(dev, r.data(), (u32)r.size());
    }
};

/* Batches of many sizes at many offsets, up to the map's last lbn, written
 * by the log writer and acknowledged; after a new start in dirty mode the
 * rebuild gives each lbn its block in the forward map, the reverse map
 * names the lbn at each block (the replay fed it: nothing was synced), and
 * the recount counts exactly those blocks. */
TEST_F(BuildTest, WhatTheWriterAcknowledgedIsRebuiltIntoBothMaps)
{
    populate_mtlog_dirty_list(dev, 6);
    ASSERT_NO_FATAL_FAILURE(writer_start());
    const u64 last = ctx->lblks - 1;
    struct Batch {
        u64 lbn;
        u32 count;
    } batches[] = {
        {0, 1}, {1, 2}, {5, 7}, {64, 16}, {1023, 2}, {4096, 255}, {4500, 256}, {9000, 129},
        {last - 300, 256}, {last - 31, 31}, {last, 1}, {5, 3}, {4600, 64},
    };
    std::map<u64, u32> want;
    for (const auto &b : batches) {
        std::vector<u32> pbns;
        ASSERT_NO_FATAL_FAILURE(map_batch(0, b.lbn, b.count, &pbns));
        for (u32 i = 0; i < b.count; i++)
            want[b.lbn + i] = pbns[i];
    }
    ASSERT_TRUE(acks_reach(sizeof(batches) / sizeof(batches[0])));
    {
        std::lock_guard<std::mutex> lk(acks.mu);
        for (const auto &a : acks.acks)
            EXPECT_EQ(a.status, 0);
    }
    writer_stop();

    restart_basic(true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(ring_count("metalog scan done ret -2"), 1);
    for (const auto &[l, p] : want) {
        ASSERT_EQ(fmap(l), p) << l;
        ASSERT_EQ(rmap(p), l) << p;
    }
    EXPECT_EQ(fmap(3), 0u);
    EXPECT_EQ(fmap(last - 32), 0u);
    EXPECT_EQ(dev->valid_blks.load(), want.size());
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* Replayed records by kind in dirty mode: a sector-segment record turns a
 * free segment into a full sector segment, a block record into a sector
 * segment makes it a full data segment, a delete on the dense map clears
 * the entry and its lbn bit, a segment deletion removes the segment's
 * reverse-map node, and every block record reaches the reverse map. */
TEST_F(BuildTest, DirtyReplayFixesSegmentTypesAndDeletesInTheDenseTree)
{
    restart_basic(true);
    ASSERT_FALSE(HasFatalFailure());
    const auto s = user_segs(4);
    ASSERT_FALSE(HasFailure());
    const u32 F = s[0], U = s[1], D = s[2], X = s[3];
    seg(F)->sf_seg_type = SEG_TYPE_FREE;
    seg(U)->sf_seg_type = SEG_TYPE_USB_PASSIVE;
    seg(D)->sf_seg_type = SEG_TYPE_PASSIVE;
    const u32 pu = first_pbn(U) + 5, pd = first_pbn(D) + 9, pd2 = first_pbn(D) + 10;
    ASSERT_EQ(consume({rec(0, 0), rec(-3, first_pbn(F)), rec(10, pu), rec(11, pd), rec(12, pd2), rec(11, 1),
                       rec(13, 1), rec(-7, 0), rec(-6, first_pbn(X))}),
              0);

    EXPECT_EQ(seg(F)->sf_seg_type, SEG_TYPE_USB_PASSIVE);
    EXPECT_EQ(seg(F)->inval_cnt, (s32)dev->d.secs_per_seg);
    EXPECT_EQ(ring_count("setting seg " + std::to_string(F) + " to USB"), 1);
    EXPECT_EQ(seg(U)->sf_seg_type, SEG_TYPE_PASSIVE);
    EXPECT_EQ(seg(U)->inval_cnt, (s32)dev->d.blks_per_seg);
    EXPECT_EQ(ring_count("incorrect USBSEG " + std::to_string(U) + " type 10040"), 1);
    EXPECT_EQ(ring_count("found usblwbn seg " + std::to_string(F) + " type 1 pbn "), 1);

    EXPECT_EQ(fmap(10), pu);
    EXPECT_EQ(rmap(pu), 10u);
    EXPECT_EQ(fmap(11), 0u) << "deleted";
    EXPECT_EQ(btu_trans_is_lbn_bit_set(dev, 0, 11), 0u);
    EXPECT_EQ(fmap(12), pd2);
    EXPECT_EQ(rmap(pd2), 12u);
    EXPECT_EQ(fmap(13), 0u) << "a delete of an unmapped lbn changes nothing";
    EXPECT_NE(btu_rmap_is_node_deleted(dev, first_pbn(X)), 0);
    EXPECT_EQ(dev->valid_blks.load(), 0u) << "nothing counted before the recount";
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* On a sparse map an lbn far past the zone's blocks is a key like any
 * other: stored, and unmapped again by a delete record through the sparse
 * tree, the old block recorded at a virtual key of the reverse map. */
TEST_F(BuildTest, SparseReplayStoresAndDeletesThroughTheSparseTree)
{
    restart_basic(false);
    ASSERT_FALSE(HasFatalFailure());
    maps_down();
    dev->feature_word |= BTU_FEAT_SPARSE;
    ASSERT_NO_FATAL_FAILURE(maps_up());
    const u32 S = user_segs(1)[0];
    const u64 far = 1ull << 40;
    const u32 p1 = first_pbn(S) + 1, p2 = first_pbn(S) + 2;
    const struct qtf_virt &v = m->tree->v;
    const auto vk = [&] { return std::make_pair(v.cur, v.next); };
    const auto before = vk();
    ASSERT_EQ(consume({rec((s64)far, p1), rec(7, p2), rec(7, 1)}), 0);
    EXPECT_EQ(fmap(far), p1);
    EXPECT_EQ(rmap(p1), far);
    EXPECT_EQ(fmap(7), 0u) << "deleted";
    const auto after = vk();
    EXPECT_NE(after, before) << "a virtual key for the old block";
    ASSERT_EQ(consume({rec(8, 1)}), 0);
    EXPECT_EQ(vk(), after) << "none for an lbn never mapped";
    EXPECT_FALSE(qftl_is_ro(dev));
    maps_down();
    dev->feature_word &= ~(u64)BTU_FEAT_SPARSE;
}

/* A record whose CRC held but whose values lie outside the tables is not
 * applied and makes the instance read-only: the batch goes on after a
 * clean stop, and ends with -5 after an unclean one. */
TEST_F(BuildTest, OutOfRangeRecordsAreSkippedAndMakeTheInstanceReadOnly)
{
    struct Case {
        const char *name;
        bool dirty;
        s64 lbn;
        u32 pbn_past_p;                     /* pbn = P + this, else a good pbn */
        u16 ns;
    } cases[] = {
        {"lbn past the map", false, -1, 0, 0},
        {"pbn past P", false, 20, 1, 0},
        {"namespace past the table", false, 20, 0, 1025},
        {"special record past P", false, -3, 1, 0},
        {"lbn past the map, dirty", true, -1, 0, 0},
        {"pbn past P, dirty", true, 20, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restart_basic(c.dirty);
        ASSERT_FALSE(HasFatalFailure());
        const u32 P = dev->trans->max_pbn;
        const u32 good = first_pbn(user_segs(1)[0]) + 2;
        const s64 lbn = c.lbn == -1 ? (s64)dev->trans->lbns : c.lbn;
        const u32 pbn = c.pbn_past_p ? P + c.pbn_past_p : good;
        EXPECT_EQ(consume({rec(lbn, pbn, c.ns), rec(30, good + 1)}), c.dirty ? -EIO : 0);
        EXPECT_TRUE(qftl_is_ro(dev));
        if (lbn >= 0 && (u64)lbn < dev->trans->lbns) {
            EXPECT_EQ(fmap((u64)lbn), 0u);
        }
        EXPECT_EQ(fmap(30), c.dirty ? 0u : good + 1) << "the rest of the batch";
    }
}

/* The recount over the rebuilt map: one block under two lbns, or an lbn
 * in a sector segment, makes the instance read-only and the mount goes on. */
TEST_F(BuildTest, TheRecountFindsUnsoundEntriesAndTheMountGoesOn)
{
    struct Case {
        const char *name;
        bool usb;
        const char *line;
    } cases[] = {
        {"two lbns on one block", false, "map corrupted ns 0 lbn 41 "},
        {"an lbn in a sector segment", true, "map pointing to invalid segment"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restart_basic(false);
        ASSERT_FALSE(HasFatalFailure());
        const u32 S = user_segs(1)[0];
        seg(S)->sf_seg_type = c.usb ? SEG_TYPE_USB_PASSIVE : SEG_TYPE_PASSIVE;
        const u32 p = first_pbn(S) + 3;
        ASSERT_EQ(consume(c.usb ? std::vector<struct mt_map_buf_entry>{rec(40, p)}
                                : std::vector<struct mt_map_buf_entry>{rec(40, p), rec(41, p)}),
                  0);
        EXPECT_EQ(build(), 0);
        EXPECT_GE(ring_count(c.line), 1);
        EXPECT_TRUE(qftl_is_ro(dev));
        EXPECT_EQ(fmap(40), p);
    }
}

/* With data and GC segment maps kept, the segment marks of the log give
 * each segment holding data its kind after the recount; a segment with
 * data and no mark fails the rebuild. */
TEST_F(BuildTest, SegmentMarksGiveDataAndGcKinds)
{
    struct Case {
        const char *name;
        bool unmarked;
        int rc;
    } cases[] = {
        {"every segment marked", false, 0},
        {"a segment without a mark", true, -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restart_basic(false);
        ASSERT_FALSE(HasFatalFailure());
        dev->feature_word |= 0x800;
        const auto s = user_segs(3);
        ASSERT_FALSE(HasFailure());
        const u32 D = s[0], G = s[1], E = s[2];
        std::vector<struct mt_map_buf_entry> r = {rec(-9, first_pbn(D)), rec(50, first_pbn(D) + 1),
                                                  rec(-8, first_pbn(G)), rec(51, first_pbn(G) + 1)};
        if (c.unmarked)
            r.push_back(rec(52, first_pbn(E) + 1));
        ASSERT_EQ(consume(r), 0);
        EXPECT_EQ(seg(D)->aflag, MSEG_MF_DATA) << "set by the record";
        EXPECT_EQ(seg(G)->aflag, MSEG_MF_GC);
        seg(D)->aflag = seg(G)->aflag = 0;
        EXPECT_EQ(build(), c.rc);
        EXPECT_EQ(seg(D)->aflag, MSEG_MF_DATA) << "set again from the reverse map";
        EXPECT_EQ(seg(G)->aflag, MSEG_MF_GC);
        EXPECT_EQ(ring_count("Invalid segment flags: l1_seg_state(0x0) err_pbn(0x" ), c.unmarked ? 1 : 0);
        dev->feature_word &= ~0x800ull;
    }
}

} // namespace

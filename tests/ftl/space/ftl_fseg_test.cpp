/* Pools, their trees and the passive counts over a formatted and mounted
 * zone of 24 DUs (256 segments of 4 erase blocks each, segments 0-11 held
 * by the superblock region and the header area). */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "ftl/fixture/ftl_fseg_fixture.h"
#include "kplat/seq.h"

namespace {

// Checks how segment records become ordered trees and counters, and how later operations keep the
// two in step. Most tests edit records and mark bad erase blocks first and then build the pools,
// either with full() or with btu_fseg_init_ds followed by btu_pseg_init, since the result is
// derived from what the records hold at that moment. After that, segments move between the free,
// used and dirty trees, and the counters are compared with hand-worked sums. The ordered tree
// itself is tested without a device, and the register texts are compared with counts set by hand.
class Fseg : public FsegTest {
protected:
    // The byte offset is segment times segment size plus erase block times its size, widened to 64
    // bits before multiplying. lanes is a bit mask, so 0x0C marks lanes 2 and 3. Tests call this
    // before the pools are built, as a bad erase block decides between the 0 and 1 trees.
    void mark(u32 segno, u32 eb_in_seg, u32 lanes)
    {
        const u64 off = (u64)segno * dev->seg_size + (u64)eb_in_seg * dev->eb_size;
        ASSERT_EQ(ndm_block_mark_bad_common(zn, (s64)off, dev->eb_size, lanes, 1, 0), 0);
    }
    // Changes the record only; the segment reaches a free tree when the pools are next built.
    void set_free(u32 s, u32 ec, u32 aseq = 0)
    {
        seg(s)->sf_seg_type = SEG_TYPE_FREE;
        seg(s)->sf_erase_count = ec;
        seg(s)->aseq = aseq;
    }
    // Returns just the s.count bytes the dump produced, not the whole 64 KiB buffer.
    std::string dump(u32 p, u32 t, char tag)
    {
        std::vector<char> b(1 << 16);
        struct seq_file s;
        plat_seq_init(&s, b.data(), b.size());
        btu_wl_dump_tree(&pool(p)->t[t], &s, p, tag);
        return std::string(b.data(), s.count);
    }
};

/* The tree against an ordered set: random inserts and removals keep the
 * same order, and a segment is found only while it is in. */
TEST(SegTree, KeepsTheOrderOfAnOrderedSetThroughInsertsAndRemovals)
{
    // Erase counts repeat every 37 segments, so 54 or 55 segments share each one and the segment
    // number has to break the ties. The vector is not resized later, so the pointers given to the
    // tree stay valid.
    std::vector<struct btu_segh> segs(2000);
    for (u32 i = 0; i < segs.size(); i++) {
        segs[i].sf_no = i;
        segs[i].sf_erase_count = i % 37;
    }
    struct seg_tree t;
    btu_wl_init_tree(&t, get_key_as_erase_cnt);
    // A pair compares its erase count first and its segment number second, which is the order
    // demanded of the tree.
    std::set<std::pair<u32, u32>> ref;
    // The fixed seed makes a failing step repeatable.
    std::mt19937 g(5);
    for (int step = 0; step < 20000; step++) {
        struct btu_segh *s = &segs[g() % segs.size()];
        const auto k = std::make_pair(s->sf_erase_count, s->sf_no);
        // Each step toggles one segment. If it is in, it must be found, a second insert must
        // return -74, and it must be gone after removal. If it is out, it is inserted.
        if (ref.count(k)) {
            ASSERT_EQ(seg_tree_find(&t, s), s);
            ASSERT_EQ(insert_seg(&t, s), -74);
            seg_tree_remove(&t, s);
            ref.erase(k);
            ASSERT_EQ(seg_tree_find(&t, s), nullptr);
        } else {
            ASSERT_EQ(insert_seg(&t, s), 0);
            ref.insert(k);
        }
        // Walking the whole tree at each of 20000 steps would be slow, so the full comparison runs
        // every 1000 steps and after the last one.
        if (step % 1000 == 0 || step == 19999) {
            auto it = ref.begin();
            for (struct btu_segh *n = seg_tree_first(&t); n; n = seg_tree_next(n), ++it) {
                // Catches a tree with too many nodes; the check after the loop catches one with
                // too few.
                ASSERT_NE(it, ref.end());
                ASSERT_EQ(it->second, n->sf_no);
            }
            ASSERT_EQ(it, ref.end());
            // rbegin() of an empty set must not be dereferenced.
            if (!ref.empty()) {
                EXPECT_EQ(seg_tree_last(&t)->sf_no, ref.rbegin()->second);
            }
        }
    }
}

/* The segment records as the scan left them go into their pools: reserved
 * and bad segments nowhere, free ones by erase count or by allocation
 * sequence into F0 or F1, dirty ones into D0 or D1, the rest into U. */
TEST_F(Fseg, SegmentsGoIntoTheTreesOfTheirPoolsByTypeAndKey)
{
    // By erase count, 260 (2) comes before 257 and 258 (both 9, lower number first). By allocation
    // sequence the order is 258 (3), 257 (5), 260 (8). Segment 259 sits alone in F1 either way
    // because of its bad erase block.
    struct tcase {
        const char *what;
        u64 feature;
        std::vector<u32> f0, f1;    /* expected order of pool 1's free trees */
    } cases[] = {
        {"erase count order", 0, {260, 257, 258}, {259}},
        {"allocation sequence order", 0x2, {258, 257, 260}, {259}},
        {"allocation sequence order (bit 12)", 0x1000, {258, 257, 260}, {259}},
    };
    mounted();
    ASSERT_FALSE(HasFatalFailure());
    mark(259, 3, 0x02);
    mark(261, 0, 0x0C);                     /* dirty with a bad EB: D1 */
    const u64 feat = dev->feature_word;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Built from the saved word, so the feature bit of one case does not leak into the next.
        dev->feature_word = feat | c.feature;
        set_free(257, 9, 5);
        set_free(258, 9, 3);
        set_free(259, 7, 1);
        set_free(260, 2, 8);
        seg(262)->sf_seg_type = SEG_TYPE_PASSIVE;
        seg(263)->sf_seg_type = SEG_TYPE_BAD;
        seg(264)->sf_seg_type = SEG_TYPE_META_PASSIVE;
        seg(265)->sf_seg_type = SEG_TYPE_RMAPL0_PASSIVE;
        seg(266)->sf_seg_type = SEG_TYPE_USB_PASSIVE;
        // Stays dirty; its count of 40 is the highest in the pool and has to appear in max_ec and
        // max_ec_seg.
        seg(267)->sf_erase_count = 40;
        ASSERT_EQ(btu_fseg_init_ds(dev), 0);
        ASSERT_EQ(btu_pseg_init(dev), 0);
        EXPECT_EQ(tree(1, BTU_TREE_F0), c.f0);
        EXPECT_EQ(tree(1, BTU_TREE_F1), c.f1);
        EXPECT_EQ(tree(1, BTU_TREE_D1), std::vector<u32>{261});
        EXPECT_EQ(tree(1, BTU_TREE_U), (std::vector<u32>{262, 264, 265, 266}));
        // Ten segments are missing from D0: four free, 261 in D1, four in U, and the bad 263.
        EXPECT_EQ(tree(1, BTU_TREE_D0).size(), 256u - 10);
        // Segments 0-11 are reserved and appear in no tree.
        EXPECT_EQ(tree(0, BTU_TREE_D0).size(), 256u - 12);
        struct btu_pool *p = pool(1);
        EXPECT_EQ(p->free, 4u);
        EXPECT_EQ(p->used, 4u);
        // D0 and D1 together: 256 less four free, four used and one bad gives 247.
        EXPECT_EQ(p->dirty, 256u - 4 - 4 - 1);
        // Only the bad segment is left out of the total.
        EXPECT_EQ(p->total.load(), 255u);
        EXPECT_EQ(p->meta_alloc, 1u);
        EXPECT_EQ(p->map, 1u);
        EXPECT_EQ(p->max_ec, 40u);
        EXPECT_EQ(p->max_ec_seg, 267u);
        EXPECT_EQ(pool(0)->total.load(), 244u);
        EXPECT_EQ(acct()->bad.load(), 1u);
        EXPECT_EQ(acct()->free.load(), 4u);
        // Just 262 counts here. The passive metadata and map segments raise meta_alloc and map,
        // and the USB one has its own count.
        EXPECT_EQ(acct()->passive.load(), 1u);
        EXPECT_EQ(acct()->usb_passive.load(), 1u);
        EXPECT_EQ(acct()->ee_pools, 24u);
        // 24 * 256 - 12 = 6132 segments in pools, less the four free, four used and one bad of
        // pool 1.
        EXPECT_EQ(acct()->total_dirty, 6132u - 9);
        // Comes from segment 259. The bad block of 261 is left out because that segment is dirty,
        // not free.
        EXPECT_EQ(acct()->free_bad_ebs.load(), 1u);
        EXPECT_EQ(acct()->max_slots, 1u);
        // With sequence ordering on, the pool continues from the highest sequence found, the 8 of
        // segment 260.
        EXPECT_EQ(p->alloc_seq, c.feature ? 8u : 0u);
        /* "pools" prints every tree in order with its tag and key. */
        EXPECT_EQ(dump(1, BTU_TREE_F1, 'F'), c.feature ? "1:259,F,1\n" : "1:259,F,7\n");
        // Undoes the init of this pass, so the next case starts from fresh trees and counters.
        btu_fseg_deinit_ds(dev);
    }
}

/* Allocation ends and trees, the bad-EB trees' counters and the dirty
 * choice between D0 and D1. */
TEST_F(Fseg, TreeOperationsTakeTheEndAndTreeAskedFor)
{
    mounted();
    // A high count for the rest of the pool makes 309 and 310, set to 4 below, the first dirty
    // candidates.
    for (u32 s = 256; s < 512; s++)
        seg(s)->sf_erase_count = 50;
    set_free(300, 7);
    set_free(301, 3);
    set_free(302, 9);
    set_free(303, 2);
    set_free(304, 7);
    mark(303, 1, 0x0C);                     /* one pair: a replacement EB */
    mark(303, 2, 0xFF);                     /* unusable */
    const u32 nib[4] = {1, 2, 3, 1};
    for (u32 e = 0; e < 4; e++)
        fseg_set_nibble(seg(303), e, nib[e]);
    // Each byte holds two erase blocks, the even one in the high half. Blocks 0 and 1 (1, 2) give
    // 0x12, blocks 2 and 3 (3, 1) give 0x31, and the low 16 bits read 0x3112.
    EXPECT_EQ(seg(303)->uf_data0 & 0xFFFF, 0x3112u);
    seg(309)->sf_erase_count = 4;
    seg(310)->sf_erase_count = 4;
    mark(309, 0, 0x01);
    full();
    ASSERT_FALSE(HasFatalFailure());
    struct btu_pool *p = pool(1);
    EXPECT_EQ(acct()->free_bbr_ebs.load(), 1u);
    EXPECT_EQ(acct()->free_bad_ebs.load(), 1u);
    EXPECT_EQ(btu_wl_seg_get_seq_no(dev, 1), 0u);
    // end 2 asks for the lowest key and 1 for the highest; trees 0 means both, 1 F0 and 2 F1. The
    // steps depend on each other: 303 leaves first, which is why F1 is empty at the end, and 300
    // and 304 tie at erase count 7.
    struct step {
        const char *what;
        u32 end, trees;
        int rc;
        u32 seg;
    } steps[] = {
        {"lowest of both trees", 2, 0, 0, 303},
        {"lowest of F0", 2, 1, 0, 301},
        {"highest of F0", 1, 1, 0, 302},
        {"ties: highest segment last", 1, 0, 0, 304},
        {"ties: lowest segment first", 2, 0, 0, 300},
        {"F1 is empty", 2, 2, -2, 0},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        struct btu_segh *g = nullptr;
        EXPECT_EQ(btu_wl_alloc_seg(dev, p, s.end, s.trees, &g), s.rc);
        if (!s.rc) {
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(g->sf_no, s.seg);
            EXPECT_NE(seg_tree_find(&p->t[BTU_TREE_U], g), nullptr);
        }
    }
    // Segment 303 held both special erase blocks, so its allocation alone brings the two counters
    // back to 0.
    EXPECT_EQ(acct()->free_bbr_ebs.load(), 0u);
    EXPECT_EQ(acct()->free_bad_ebs.load(), 0u);
    EXPECT_EQ(p->free, 0u);
    EXPECT_EQ(p->used, 5u);
    /* Equal erase counts in D0 (310) and D1 (309): the lower number. */
    struct btu_segh *d = nullptr;
    EXPECT_EQ(btu_wl_get_dirty_seg(dev, p, 0, &d), 0);
    EXPECT_EQ(d->sf_no, 309u);
    // The call before took 309 out of D1, so 310 remains in D0 and a request for D1 alone finds
    // nothing.
    EXPECT_EQ(btu_wl_get_dirty_seg(dev, p, 1, &d), 0);
    EXPECT_EQ(d->sf_no, 310u);
    EXPECT_EQ(btu_wl_get_dirty_seg(dev, p, 2, &d), -2);
    /* Not in U: -2, nothing moves. */
    EXPECT_EQ(btu_wl_mark_dirty(dev, p, seg(310)), -2);
    EXPECT_EQ(p->used, 5u);
    // Its bad erase blocks send 303 to D1 when it is freed.
    EXPECT_EQ(btu_wl_mark_dirty(dev, p, seg(303)), 0);
    EXPECT_EQ(tree(1, BTU_TREE_D1), std::vector<u32>{303});
    EXPECT_EQ(p->used, 4u);
    /* F0 gives first, whatever the counts; a second insert is refused. */
    seg(309)->sf_seg_type = seg(310)->sf_seg_type = SEG_TYPE_FREE;
    // Below the 4 of segment 310, so a choice by erase count would give 309 first. It is in F1,
    // though, and must come second.
    seg(309)->sf_erase_count = 1;
    ASSERT_EQ(btu_wl_mark_free(dev, p, seg(310)), 0);
    ASSERT_EQ(btu_wl_mark_free(dev, p, seg(309)), 0);
    EXPECT_EQ(btu_wl_mark_free(dev, p, seg(309)), -74);
    // The refused insert must leave the free count, and the bad-EB count after it, as they were.
    EXPECT_EQ(p->free, 2u);
    EXPECT_EQ(acct()->free_bad_ebs.load(), 1u);
    EXPECT_EQ(btu_wl_get_free_seg(dev, p, &d), 0);
    EXPECT_EQ(d->sf_no, 310u);
    EXPECT_EQ(btu_wl_get_free_seg(dev, p, &d), 0);
    EXPECT_EQ(d->sf_no, 309u);
    EXPECT_EQ(btu_wl_get_free_seg(dev, p, &d), -2);
    EXPECT_EQ(p->free, 0u);
    EXPECT_EQ(acct()->free_bad_ebs.load(), 0u);
}

/* A pool whose every erase block has slice 0 bad keeps that slice in its
 * mask and says so; one clean erase block clears it. */
TEST_F(Fseg, AllEbsBadMaskOfAPool)
{
    mounted();
    // Marks slice 0 in every erase block of pools 2 and 3, except the very last block of pool 3
    // (segment 1023, block 3).
    for (u32 s = 2 * spp; s < 4 * spp; s++)
        for (u32 e = 0; e < ebs; e++)
            if (!(s == 4 * spp - 1 && e == 3))
                mark(s, e, 0x01);
    // One block with slice 1 bad as well must not widen the mask, which keeps only slices that are
    // bad in all blocks of the pool.
    mark(2 * spp + 7, 2, 0x03);
    full();
    EXPECT_EQ(pool(2)->all_bad_mask, 0x1u);
    EXPECT_EQ(pool(3)->all_bad_mask, 0u);
    EXPECT_EQ(pool(4)->all_bad_mask, 0u);
    EXPECT_EQ(acct()->dead_slice_pools, 1u);
    EXPECT_EQ(ring_count("Pool 2, all EBs bad 1"), 1);
    EXPECT_EQ(ring_count("Pool 3, all EBs bad"), 0);
    EXPECT_EQ(tree(2, BTU_TREE_D0).size(), 0u);
    // A bad block in each segment puts the whole pool in D1.
    EXPECT_EQ(tree(2, BTU_TREE_D1).size(), 256u);
}

/* Erase slots follow the pool count: max(1, pools / 32). */
TEST_F(Fseg, EraseSlotsFollowThePoolCount)
{
    mounted();
    const u64 zone = dev->zone_size, du_size = dev->du_size;
    const u32 dus = dev->num_dus;
    // The division rounds down: 24 / 32 is 0 and is lifted to 1, 40 / 32 stays 1, and 96 / 32
    // gives 3.
    struct {
        u32 pools, slots;
    } cases[] = {{24, 1}, {40, 1}, {64, 2}, {96, 3}};
    for (const auto &c : cases) {
        dev->num_dus = c.pools;
        // Shares the zone out among the new number of pools in whole segments, so the pools never
        // reach past its end. With 40 pools, 6144 / 40 gives 153 segments each.
        dev->du_size = zone / dev->seg_size / c.pools * dev->seg_size;
        ASSERT_EQ(btu_fseg_init_ds(dev), 0);
        EXPECT_EQ(acct()->max_slots, c.slots) << c.pools;
        EXPECT_EQ(acct()->free_slots, c.slots) << c.pools;
        btu_fseg_deinit_ds(dev);
    }
    // The size and pool count of the mounted zone are put back after the last case.
    dev->num_dus = dus;
    dev->du_size = du_size;
}

/* The passive step keeps a data segment's map kind only while the maps are
 * kept apart; the counts rise with each setter. */
TEST_F(Fseg, PassiveSettersKeepTheMapKindAndCount)
{
    mounted();
    seg(400)->sf_seg_type = SEG_TYPE_PASSIVE;
    seg(401)->sf_seg_type = SEG_TYPE_USB_PASSIVE;
    // A passive segment with the read-error flag is not counted, so passive starts at 1 and not 2.
    seg(402)->sf_seg_type = SEG_TYPE_PASSIVE | SEG_TYPE_UE;
    full();
    EXPECT_EQ(acct()->passive.load(), 1u);
    EXPECT_EQ(acct()->usb_passive.load(), 1u);
    // Bit 0 of aflag is dropped and the rest kept, so 5 becomes 4 and 3 becomes 2, but only for
    // data segments with feature bit 0x2 or 0x800 set. Otherwise aflag ends at 0. The read-error
    // flag survives in the type and keeps the segment out of the passive count.
    struct pcase {
        const char *what;
        u64 feature;
        u32 type, aflag;
        int setter;                 /* 0 set_passive, 1 usb, 2 clear_active */
        u32 want_type, want_aflag, passive, usb;
    } cases[] = {
        {"deactivated GC data", 0x2, 0x2, 5, 0, 0x10000, 4, 1, 0},
        {"user data", 0x800, 0x2, 3, 0, 0x10000, 2, 1, 0},
        {"maps not apart", 0, 0x2, 5, 0, 0x10000, 0, 1, 0},
        {"USB segment", 0x2, 0x42, 2, 1, 0x10040, 0, 0, 1},
        {"open data found at mount", 0x2, 0x2, 4, 2, 0x10000, 4, 1, 0},
        {"open USB found at mount", 0x2, 0x42, 0, 2, 0x10040, 0, 0, 1},
        {"open data with the read-error flag", 0, 0x20000002, 0, 2, 0x20010000, 0, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears both map feature bits before setting the one of this case.
        dev->feature_word = (dev->feature_word & ~0x802ull) | c.feature;
        struct btu_segh *g = seg(500);
        g->sf_seg_type = c.type;
        g->aflag = c.aflag;
        const u32 p0 = acct()->passive.load(), u0 = acct()->usb_passive.load();
        if (c.setter == 0)
            btu_set_passive(dev, g);
        else if (c.setter == 1)
            btu_set_usb_passive(dev, g);
        else
            btu_clear_active_set_passive(dev, g);
        EXPECT_EQ(g->sf_seg_type, c.want_type);
        EXPECT_EQ(g->aflag, c.want_aflag);
        EXPECT_EQ(acct()->passive.load() - p0, c.passive);
        EXPECT_EQ(acct()->usb_passive.load() - u0, c.usb);
    }
    // Rebuilding counts from the records again. The setters had raised passive four times on the
    // same segment, which now carries the read-error flag, so only segment 400 is left.
    EXPECT_EQ(btu_pseg_init(dev), 0);
    EXPECT_EQ(acct()->passive.load(), 1u);
}

/* "alloc_stats", "wrwl_stats": the instance block, one line per pool with
 * its counts, mask and type words, and the coldest passive segment. */
TEST_F(Fseg, RegisterFilesShowThePools)
{
    mounted();
    ASSERT_FALSE(HasFatalFailure());
    seg(300)->sf_seg_type = SEG_TYPE_PASSIVE;
    seg(300)->sf_erase_count = 7;
    seg(301)->sf_seg_type = SEG_TYPE_PASSIVE;
    seg(301)->sf_erase_count = 9;
    full();
    ASSERT_FALSE(HasFatalFailure());
    struct btu_pool *p = pool(4);
    // Hand-set counts that do not add up: 10 - (4 + 2 + 3) = 1 must appear in the missing column.
    // They also enter the totals, 6132 - 256 + 10 = 5886, with 3 used here and 2 in pool 1.
    p->free = 4;
    p->dirty = 2;
    p->used = 3;
    p->total = 10;
    // DU 6 should read META and ERASE; DU 7 has no META bit, so its line starts with ACTIVE.
    btu_m128_set(dev->du_mask[BTU_DUM_META], 6);
    btu_m128_set(dev->du_mask[BTU_DUM_ERASE], 6);
    btu_m128_set(dev->du_mask[BTU_DUM_INUSE], 7);
    btu_m128_set(dev->du_mask[BTU_DUM_MB], 7);
    btu_m128_set(dev->du_mask[BTU_DUM_SEGH], 7);
    const std::string a = reg("alloc_stats");
    // Searching with a leading newline matches only at the start of a line. The result includes
    // the closing newline, or is empty if there is no such line.
    const auto line = [&](const std::string &start) {
        const size_t i = a.find("\n" + start);
        return i == std::string::npos ? std::string() : a.substr(i + 1, a.find('\n', i + 1) - i);
    };
    // rfind with position 0 can match only at the very start, so a result of 0 means the text
    // begins with this block.
    EXPECT_EQ(a.rfind("Total: 5886 Total used: 5 Free: 0 Passive count: 2 USB passive: 0 Bad: 0 Passive threshold: " +
                          std::to_string(dev->passive_thr) + "\nFree BBR EBs: 0 Free Bad EBs: 0 Effective used: 2\n",
                      0),
              0u);
    EXPECT_NE(a.find("\nForced SOS GC Trigger: 0\nid\tfree\tdirty\tused\ttotal\tmissing\t"), std::string::npos);
    EXPECT_EQ(line("04\t"), "04\t0004\t0002\t0003\t0010\t0001\t0000/0000\t0000\t0000\t0x0000\t0000/0000/0000\t"
                            "0000/0000\t    0\tACTIVE\n");
    EXPECT_EQ(line("06\t").substr(line("06\t").size() - 13), "META   ERASE\n");
    EXPECT_EQ(line("07\t").substr(line("07\t").size() - 22), "ACTIVE INUSE BAD SEGH\n");
    const std::string w = reg("wrwl_stats");
    EXPECT_EQ(w.rfind("ec_window : 1024 seq_window : 8192 \npool\talloc_seq\tmin_ec(seg:ec)\tmax_ec(seg:ec)\t"
                      "last_seg\twl (hit, miss)\n0\t0\t\t     0:0\t",
                      0),
              0u);
    // Pool 1 names 300 with count 7 as its coldest passive segment and 301 with 9 as its highest.
    EXPECT_NE(w.find("\n1\t0\t\t   300:7\t   301:9\t0\t\t0 0\n"), std::string::npos) << w.substr(0, 300);
    // Text without numbers is still taken in full: the write returns its length of 3.
    EXPECT_EQ(write_wrwl_stats(&acct()->reg_wrwl, 0, "x y", 3), 3);
}

} // namespace

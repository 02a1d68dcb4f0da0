/* Segments changing hands: allocation, freeing, zombies, the bad-DU pair,
 * and the GC triggers they run, over the mounted zone of 24 pools. */
#include <gtest/gtest.h>

#include "ftl/fixture/ftl_fseg_fixture.h"

namespace {

// Exercises segment allocation, freeing, retirement and the GC triggers of a mounted device,
// mostly through pool 5. Most tests give the segment records their types first and then call
// full(), because the trees and counters they read afterwards reflect those records. From there a
// segment is taken with take(), changes type, and goes back through btu_mark_dirty or
// btu_mark_zombie. The tests compare counter differences around each call with the header writes
// recorded in hdr and the GC requests recorded in ftl_dbl. The trigger test instead writes
// counters and thresholds by hand and calls the check functions directly.
class Alloc : public FsegTest {
protected:
    /* Pool 5 free, the other pools' segments as given. */
    void pools_with_free_pool5(u32 others = SEG_TYPE_DIRTY)
    {
        mounted();
        ASSERT_FALSE(HasFatalFailure());
        for (u32 s = first_pool_seg; s < nsegs; s++)
            seg(s)->sf_seg_type = s / spp == 5 ? SEG_TYPE_FREE : others;
        full();
    }
    struct btu_segh *take(u32 kind, u32 p = 5) { return btu_get_free_seg(dev, kind, p, 2, 0); }
};

/* An allocation stamps the kind, the time and the capacity of the kind. */
TEST_F(Alloc, AllocationSetsKindCapacityAndCounts)
{
    pools_with_free_pool5();
    ASSERT_FALSE(HasFatalFailure());
    struct acase {
        u32 kind;
        s32 inval;
        u32 meta, map;
    } cases[] = {
        {SEG_TYPE_ACTIVE, (s32)btu_seg_data_cap(dev), 0, 0},
        {SEG_TYPE_USB_ACTIVE, (s32)btu_seg_usb_cap(dev), 0, 0},
        {SEG_TYPE_META, (s32)btu_seg_data_cap(dev), 1, 0},
        {SEG_TYPE_RMAPL0, (s32)btu_seg_data_cap(dev), 0, 1},
    };
    // Read before the first allocation, so every stamped sf_erase_time must be at or after it.
    const u32 t0 = btu_instance_time(dev);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        const u32 free0 = acct()->free.load(), meta0 = pool(5)->meta_alloc, map0 = pool(5)->map,
                  used0 = pool(5)->used;
        // The test does not know which segment comes next, so the whole pool gets a nonzero qc[3].
        // The 0 found in the returned segment can then only come from the allocation.
        for (u32 s = 5 * spp; s < 6 * spp; s++)
            seg(s)->qc[3] = 7;
        struct btu_segh *g = take(c.kind);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->sf_seg_type, c.kind);
        // A fresh segment starts with its whole capacity counted as invalid, and USB segments use
        // a capacity of their own.
        EXPECT_EQ(g->inval_cnt, c.inval);
        EXPECT_GE(g->sf_erase_time, t0);
        EXPECT_EQ(acct()->free.load(), free0 - 1);
        EXPECT_EQ(pool(5)->meta_alloc - meta0, c.meta);
        EXPECT_EQ(pool(5)->map - map0, c.map);
        EXPECT_EQ(pool(5)->used, used0 + 1);
        EXPECT_EQ(g->qc[3], 0u);
    }
    // With a capacity of 0 the inval_cnt comparisons above would hold even if nothing had been
    // set.
    EXPECT_NE(btu_seg_data_cap(dev), 0u);
    EXPECT_EQ(ftl_dbl.gc_rqs, 0u);          /* GC has not started */
    // The other pools are dirty, not passive, so turning GC on alone does not make the next
    // allocation post a request.
    acct()->gc_started = 1;
    ASSERT_NE(take(SEG_TYPE_ACTIVE), nullptr);
    EXPECT_EQ(ftl_dbl.gc_rqs, 0u);          /* far below the passive threshold */
    // Reaching the threshold exactly is enough: the next allocation posts one request of kind 1.
    acct()->passive = btu_gc_passive_threshold(dev);
    ASSERT_NE(take(SEG_TYPE_ACTIVE), nullptr);
    EXPECT_EQ(ftl_dbl.gc_rqs, 1u);
    EXPECT_EQ(ftl_dbl.gc_last_kind, 1u);
    /* A pool without free segments gives none. */
    EXPECT_EQ(take(SEG_TYPE_ACTIVE, 6), nullptr);
    // Pool 6 has no free segments but is full of dirty ones, so failing to allocate there leaves
    // the instance writable.
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* Freeing by kind: what is counted back, whether the header is written,
 * and which dirty tree takes it. */
TEST_F(Alloc, FreeingCountsBackByKindAndWritesTheHeaderUnlessPassive)
{
    // With every other pool passive and pool 5 all free, the dirty counts start at 0 and the first
    // freed segment is visible in ee_pools.
    pools_with_free_pool5(SEG_TYPE_PASSIVE);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(acct()->total_dirty, 0u);
    EXPECT_EQ(acct()->ee_pools, 0u);
    const s32 l0 = (s32)btu_trans_l0_nodes_per_seg(dev);
    // The deltas are signed because freeing lowers some counts: a passive data segment gives -1 in
    // passive, and a map segment gives -1 in map, while meta_freed only grows.
    struct fcase {
        const char *what;
        u32 kind;                           /* allocated as */
        u32 type, aflag;                    /* then set to */
        s32 inval;
        int rc;
        u32 writes;
        int passive, usb, meta_freed, map;
    } cases[] = {
        {"passive data", 0x2, 0x10000, 0, 0, 0, 0, -1, 0, 0, 0},
        {"passive USB", 0x42, 0x10040, 0, 0, 0, 0, 0, -1, 0, 0},
        {"metadata log", 0x8, 0x10008, 0, 0, 0, 1, 0, 0, 1, 0},
        {"map, L0 nodes all invalid", 0x10, 0x10010, 0, l0, 0, 1, 0, 0, 0, -1},
        {"map with another invalid count", 0x10, 0x10010, 0, l0 - 1, -22, 0, 0, 0, 0, 0},
        {"zombie", 0x8, 0x100, 0, 0, 0, 1, 0, 0, 0, 0},
        {"map dump", 0x200, 0x200, 0, 0, 0, 1, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct btu_segh *g = take(c.kind);
        ASSERT_NE(g, nullptr);
        // The two passive types go through their setters, which raise the counts that freeing must
        // lower again. The other types are just written into the record.
        if (c.type == SEG_TYPE_PASSIVE)
            btu_set_passive(dev, g);
        else if (c.type == SEG_TYPE_USB_PASSIVE)
            btu_set_usb_passive(dev, g);
        else
            g->sf_seg_type = c.type;
        g->inval_cnt = c.inval;
        // A marker that shows whether freeing reset the field: it must read 0 where a header was
        // written and stay as it is for the passive kinds.
        g->uf_data1 = 0x11111111;
        // Taken after the setters, so the differences below cover btu_mark_dirty alone.
        const int p0 = (int)acct()->passive.load(), u0 = (int)acct()->usb_passive.load();
        const int mf0 = (int)pool(5)->meta_freed, mp0 = (int)pool(5)->map;
        const u32 d0 = pool(5)->dirty, td0 = acct()->total_dirty, ee0 = acct()->ee_pools;
        const size_t w0 = hdr.total();
        EXPECT_EQ(btu_mark_dirty(dev, g), c.rc);
        EXPECT_EQ(hdr.total() - w0, c.writes);
        if (c.writes) {
            EXPECT_EQ(hdr.count(g->sf_no, SEGH_W_SYNC), 1u);
        }
        EXPECT_EQ((int)acct()->passive.load() - p0, c.passive);
        EXPECT_EQ((int)acct()->usb_passive.load() - u0, c.usb);
        EXPECT_EQ((int)pool(5)->meta_freed - mf0, c.meta_freed);
        EXPECT_EQ((int)pool(5)->map - mp0, c.map);
        // A map segment is refused with -22 unless its invalid count equals the L0 nodes per
        // segment. At l0 - 1 it keeps its type, the dirty count stands still, and the log names
        // both numbers.
        if (c.rc) {
            EXPECT_EQ(g->sf_seg_type, c.type);
            EXPECT_EQ(pool(5)->dirty, d0);
            EXPECT_EQ(dmesg_count("L0 segment " + std::to_string(g->sf_no) + " being marked as dirty inval " +
                                  std::to_string(c.inval) + " expected " + std::to_string(l0)),
                      1);
            continue;
        }
        EXPECT_EQ(g->sf_seg_type, SEG_TYPE_DIRTY);
        EXPECT_EQ(g->aflag, 0u);
        EXPECT_EQ(g->uf_data1, c.writes ? 0u : 0x11111111u);
        EXPECT_EQ(pool(5)->dirty, d0 + 1);
        EXPECT_EQ(acct()->total_dirty, td0 + 1);
        // ee_pools counts pools that have dirty segments, so it rises only when this pool goes
        // from 0 to 1, which is the first case here.
        EXPECT_EQ(acct()->ee_pools, ee0 + (d0 == 0));
        EXPECT_EQ(tree(5, BTU_TREE_D0).back(), g->sf_no);
    }
    /* A header write error comes back to the caller. */
    struct btu_segh *g = take(0x400);
    ASSERT_NE(g, nullptr);
    struct btu_segh *z = take(0x8);
    ASSERT_NE(z, nullptr);
    // Set only after both segments are taken, so the error hits the header writes of freeing and
    // of zombie marking.
    hdr.fail = -5;
    EXPECT_EQ(btu_mark_dirty(dev, g), -5);
    EXPECT_EQ(btu_mark_zombie(dev, z), -5);
    hdr.fail = 0;
}

/* A zombie leaves every tree until it is freed; only then is it erased. */
TEST_F(Alloc, ZombieIsOutOfTheTreesUntilFreed)
{
    pools_with_free_pool5(SEG_TYPE_PASSIVE);
    ASSERT_FALSE(HasFatalFailure());
    struct btu_segh *g = take(SEG_TYPE_META);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(btu_mark_zombie(dev, g), 0);
    EXPECT_EQ(g->sf_seg_type, SEG_TYPE_ZOMBIE);
    // Checked before the segment is freed, because freeing a zombie writes its header once more.
    EXPECT_EQ(hdr.count(g->sf_no, SEGH_W_SYNC), 1u);
    EXPECT_EQ(pool(5)->dirty, 0u);
    EXPECT_EQ(btu_mark_dirty(dev, g), 0);
    EXPECT_EQ(tree(5, BTU_TREE_D0), std::vector<u32>{g->sf_no});
}

/* With no free and no dirty segment left the instance turns read-only;
 * with dirty ones left an empty pool just gives none. */
TEST_F(Alloc, RunningOutMakesTheInstanceReadOnlyOnlyWithoutDirtySegments)
{
    pools_with_free_pool5(SEG_TYPE_PASSIVE);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<struct btu_segh *> got;
    // Takes all spp segments of pool 5, leaving it with neither free nor dirty ones.
    for (u32 i = 0; i < spp; i++) {
        got.push_back(take(SEG_TYPE_ACTIVE));
        ASSERT_NE(got.back(), nullptr);
    }
    // Retyped as a map dump, a kind that is freed without touching the passive, metadata or map
    // counts.
    got.back()->sf_seg_type = SEG_TYPE_MAPDUMP;
    ASSERT_EQ(btu_mark_dirty(dev, got.back()), 0);
    EXPECT_EQ(take(SEG_TYPE_ACTIVE), nullptr);
    EXPECT_FALSE(qftl_is_ro(dev));
    struct btu_segh *d = nullptr;
    // Pulls the only dirty segment out of its tree; the count is then zeroed by hand so that the
    // pool looks exhausted.
    ASSERT_EQ(btu_wl_get_dirty_seg(dev, pool(5), 0, &d), 0);
    pool(5)->dirty = 0;
    EXPECT_EQ(take(SEG_TYPE_ACTIVE), nullptr);
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_EQ(ring_count("Get free Seg: no free segments left"), 1);
    // A further failed allocation must not log the message again, so its count stays at 1.
    EXPECT_EQ(take(SEG_TYPE_ACTIVE), nullptr);
    EXPECT_EQ(ring_count("Get free Seg: no free segments left"), 1);
}

/* Retiring the free segments of a DU with a missing lane marks each erase
 * block bad in that lane, turns each dirty, and ends with one synchronous
 * header write of segment 0 that brings the queued ones to flash. */
TEST_F(Alloc, RetiringAPoolsFreeSegmentsMarksThemAndSyncsOnce)
{
    mounted();
    ASSERT_FALSE(HasFatalFailure());
    for (u32 s = 5 * spp; s < 5 * spp + 250; s++)
        seg(s)->sf_seg_type = SEG_TYPE_FREE;
    // The last 6 segments stay passive: the retirement may touch only the 250 free ones.
    for (u32 s = 5 * spp + 250; s < 6 * spp; s++)
        seg(s)->sf_seg_type = SEG_TYPE_PASSIVE;
    full();
    ASSERT_FALSE(HasFatalFailure());
    dev->du[5].missing_mask = 0x4;
    EXPECT_EQ(btu_mark_dirty_free_segs_from_pool(dev, 5), 0);
    EXPECT_EQ(pool(5)->free, 0u);
    EXPECT_EQ(pool(5)->dirty, 250u);
    // Pool 5 held the only free segments, so the instance-wide count drops to 0, and the 250 show
    // up in bad_du_free instead.
    EXPECT_EQ(acct()->free.load(), 0u);
    EXPECT_EQ(acct()->bad_du_free, 250u);
    EXPECT_EQ(tree(5, BTU_TREE_D1).size(), 250u);
    EXPECT_EQ(hdr.count(0, SEGH_W_SYNC), 1u);
    // 250 headers of the retired segments plus the final one of segment 0 make 251. Segment 0 must
    // come last, or headers queued after it would not be flushed.
    EXPECT_EQ(hdr.total(), 251u);
    EXPECT_EQ(hdr.calls.back().first, 0u);
    for (u32 s = 5 * spp; s < 5 * spp + 250; s++) {
        ASSERT_EQ(seg(s)->sf_seg_type, SEG_TYPE_DIRTY);
        ASSERT_EQ(seg(s)->state & SEG_ST_QUEUED, 0u) << s;
    }
    // Looks at the last retired segment, 5 * 256 + 249 = 1529. Each of its erase blocks must be
    // bad in the lane of missing_mask 0x4 and in no other.
    for (u32 e = 0; e < ebs; e++) {
        struct ndm_bb_result res = {};
        ASSERT_EQ(ndm_block_is_bad(zn, (s64)((u64)(5 * spp + 249) * dev->seg_size + (u64)e * dev->eb_size),
                                   dev->eb_size, &res),
                  1);
        EXPECT_EQ(res.lane_mask, 0x4);
    }
    // With nothing left to retire the call still succeeds and still issues the synchronous write
    // of segment 0.
    EXPECT_EQ(btu_mark_dirty_free_segs_from_pool(dev, 5), 0);
    EXPECT_EQ(hdr.count(0, SEGH_W_SYNC), 2u);
}

/* The regular triggers against thresholds of 8 pools and 1000 segments
 * without reserves (T 968, T' 960, TU 12), and the urgent one of a pool. */
TEST_F(Alloc, GcTriggersPostTheKindTheCountsCallFor)
{
    mounted();
    ASSERT_FALSE(HasFatalFailure());
    full();
    ASSERT_FALSE(HasFatalFailure());
    // Written straight into the device so that the sums are easy to follow: 8 pools make the 2N of
    // the rebuild case 16.
    dev->num_dus = 8;
    dev->passive_thr = 968;
    dev->low_passive_thr = 960;
    dev->dirty_trigger = 12;
    // Effective used is passive + USB passive + bad, plus a share for free bad and replacement
    // EBs. 960 + 8 = 968 reaches T, and 959 + 8 = 967 does not. 956 + 8 = 964 needs the EBs to
    // supply the missing 4. During the rebuild T is 984, so 976 + 8 just reaches it, and T' is met
    // by 952 + 8 = 960. Kind 3 is kinds 1 and 2 together: 948 + 12 + 8 = 968 with USB at 12.
    struct gcase {
        const char *what;
        u32 passive, usb, bad, fb, fr;
        u32 flags;                  /* btu_state_flags bits */
        bool qcache;                /* mapped blocks above 110 % */
        u32 kind;                   /* 0: nothing */
    } cases[] = {
        {"effective used at T", 960, 0, 8, 0, 0, 0, false, 1},
        {"one below T", 959, 0, 8, 0, 0, 0, false, 0},
        {"free bad and replacement EBs count", 956, 0, 8, 8, 16, 0, false, 1},
        {"USB passive at TU", 0, 12, 0, 0, 0, 0, false, 2},
        {"USB passive at TU and T reached", 948, 12, 8, 0, 0, 0, false, 3},
        {"rebuild initialising raises T by 2N", 960, 0, 8, 0, 0, BTU_ST_REBUILD_INIT, false, 0},
        {"rebuild initialising, at T + 2N", 976, 0, 8, 0, 0, BTU_ST_REBUILD_INIT, false, 1},
        {"mapped beyond 110 %: T'", 952, 0, 8, 0, 0, 0, true, 1},
    };
    const u64 feat = dev->feature_word;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        acct()->passive = c.passive;
        acct()->usb_passive = c.usb;
        acct()->bad = c.bad;
        acct()->free_bad_ebs = c.fb;
        acct()->free_bbr_ebs = c.fr;
        // Replaces only the rebuild bit and leaves the other state flags alone.
        dev->btu_state_flags = (dev->btu_state_flags & ~BTU_ST_REBUILD_INIT) | c.flags;
        dev->feature_word = c.qcache ? feat | 1 : feat & ~1ull;
        acct()->mapped_blks = c.qcache ? dev->d.lblks_110 + 1 : 0;
        const u32 n0 = ftl_dbl.gc_rqs;
        check_gc_triggers(dev);
        // At most one request per check, even when both the data and the USB condition hold.
        EXPECT_EQ(ftl_dbl.gc_rqs - n0, c.kind ? 1u : 0u);
        if (c.kind) {
            EXPECT_EQ(ftl_dbl.gc_last_kind, c.kind);
        }
    }
    // The per-pool trigger is tested with the mounted pool count again.
    dev->num_dus = 24;
    struct btu_pool *p = pool(3);
    // With 3 free segments, 101 used ones trigger and 100 do not, unless the caller forces it. A
    // forced request counts in forced_sos and not in the pool's sos. With 4 free segments even 200
    // used ones post nothing.
    struct scase {
        u32 free, dirty, used;
        int force;
        u32 posted, sos, forced;
    } sos[] = {{3, 1, 101, 0, 1, 1, 0}, {3, 1, 100, 0, 0, 0, 0}, {3, 1, 100, 1, 1, 0, 1}, {4, 1, 200, 0, 0, 0, 0}};
    for (const auto &c : sos) {
        p->free = c.free;
        p->dirty = c.dirty;
        p->used = c.used;
        const u32 n0 = ftl_dbl.gc_rqs, s0 = p->sos.load(), f0 = acct()->forced_sos.load();
        check_gc_sos_triggers(dev, 3, c.force);
        EXPECT_EQ(ftl_dbl.gc_rqs - n0, c.posted) << c.used;
        if (c.posted) {
            EXPECT_EQ(ftl_dbl.gc_last_kind, 9u);
        }
        EXPECT_EQ(p->sos.load() - s0, c.sos);
        EXPECT_EQ(acct()->forced_sos.load() - f0, c.forced);
    }
    EXPECT_EQ(dmesg_count("ftlstub gc_enque_rq kind 9"), 2);
}

} // namespace

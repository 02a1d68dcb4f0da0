/* The reverse-map tree on a model card through the map-segment layer:
 * entries added, synced to map segments and read back from flash, then
 * mounted again from the L1 log into the forward map. */
#include "ftl/fixture/mseg_fixture.h"

#include <map>

#include "ftl/src/rmap/qtree_flash.h"

namespace {

class RmapFlash : public MsegTest {
protected:
    u32 lookup(u64 lbn)
    {
        u32 t = 0;
        btu_trans_read_map_pbn(dev, 0, lbn, &t, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
        return t;
    }
};

/* Ranges of pbns at every offset that matters in a node, across data
 * segments, partial and whole nodes: what the sync acknowledged reads back
 * from flash exactly, and the mount maps every lbn to its pbn. */
TEST_F(RmapFlash, WhatIsSyncedReadsBackFromTheCardAndMountsIntoTheMap)
{
    rmap_up();
    if (HasFatalFailure())
        return;
    const u32 bps = dev->d.blks_per_seg;
    const u32 s0 = first_pool_seg + 2;
    struct rng {
        u32 seg, off, count;
    } ranges[] = {{s0, 0, 1}, {s0, 1, 7}, {s0, bps - 1, 1}, {s0 + 1, 0, bps}, {s0 + 3, 17, 300}, {s0 + 9, bps / 2, 1}};
    /* Blocks in a WB's reserved tail hold no data: they are never mapped
     * and read back empty. */
    const u32 fbw = dev->d.fb_per_wb, usable = fbw - m->ecc_fb_per_wb;
    std::map<u32, u64> want;
    u64 lbn = 77;
    for (const rng &r : ranges)
        for (u32 i = 0; i < r.count; i++) {
            const u32 pbn = r.seg * bps + r.off + i;
            if (pbn % fbw >= usable) {
                want[pbn] = (u64)-2;
                continue;
            }
            ASSERT_EQ(btu_rmap_add(dev, pbn, 0, lbn, 0, 0, 0, 0), 0) << pbn;
            want[pbn] = lbn++;
        }
    ASSERT_EQ(btu_rmap_sync(dev), 0) << dev->ro_reason;
    auto check_flash = [&](const char *when) {
        for (const rng &r : ranges) {
            std::vector<u32> ns(r.count, 9), at(r.count, 9);
            std::vector<u64> v(r.count, 9);
            ASSERT_EQ(btu_rmap_read(dev, r.seg * bps + r.off, r.count, ns.data(), v.data(), at.data(), nullptr), 0)
                << when;
            for (u32 i = 0; i < r.count; i++) {
                EXPECT_EQ(v[i], want[r.seg * bps + r.off + i]) << when << " pbn " << r.seg * bps + r.off + i;
                EXPECT_EQ(ns[i], 0u);
            }
        }
    };
    check_flash("after the sync");
    u32 ns;
    u64 v;
    ASSERT_EQ(btu_rmap_read(dev, s0 * bps + 9, 1, &ns, &v, nullptr, nullptr), 0);
    EXPECT_EQ((s64)v, -2) << "an entry never added";

    /* A new instance over what flash kept. */
    remount_maps();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(btu_rmap_read_log(dev, (void *)1), 0);
    for (const auto &[pbn, l] : want) {
        if ((s64)l != -2) {
            ASSERT_EQ(lookup(l), pbn) << "lbn " << l;
        }
    }
    check_flash("after the mount");
}

} // namespace

/* The L1 log collected: the generation goes up, the new log holds every
 * node and is end-marked, the old generation's segments go; a mount over
 * what flash kept replays the new log alone into the forward map, and a
 * sync after the collection continues it. */
TEST_F(RmapFlash, CollectedL1LogMountsFromTheNewGeneration)
{
    rmap_up();
    if (HasFatalFailure())
        return;
    const u32 bps = dev->d.blks_per_seg, s0 = first_pool_seg + 2;
    std::map<u32, u64> want;
    auto add = [&](u32 seg, u32 off, u64 lbn) {
        ASSERT_EQ(btu_rmap_add(dev, seg * bps + off, 0, lbn, 0, 0, 0, 0), 0);
        want[seg * bps + off] = lbn;
    };
    /* Several records. (A node that is not of an open data segment leaves
     * the cache when written; an add to it outside a rebuild starts it
     * afresh, so each sync takes nodes of its own.) */
    for (u32 i = 0; i < 4; i++) {
        add(s0 + 2 * i, 3, 500 + i);
        add(s0 + 2 * i + 1, 10 + i, 600 + i);
        ASSERT_EQ(btu_rmap_sync(dev), 0) << dev->ro_reason;
    }
    const u32 gen = m->l1_hdr_gen;
    std::vector<struct btu_segh *> old;
    for (struct list_head *e = m->l1.segs.next; e != &m->l1.segs; e = e->next)
        old.push_back(container_of(e, struct mseg_node, link)->seg);
    ASSERT_FALSE(old.empty());

    ASSERT_EQ(l1rec_seg_gc(dev), 0);
    EXPECT_EQ(m->l1_hdr_gen, gen + 1);
    ASSERT_EQ(m->l1.nsegs, 1u);
    struct btu_segh *a = m->l1.active->seg;
    EXPECT_EQ(mseg_l1_gen(a), gen + 1);
    EXPECT_EQ(mseg_l1_end(a), 1u) << "the new log complete";
    for (struct btu_segh *g : old) {
        EXPECT_NE(g, a);
        EXPECT_EQ(g->sf_seg_type, SEG_TYPE_DIRTY) << g->sf_no;
    }
    add(s0 + 9, 1, 900);
    ASSERT_EQ(btu_rmap_sync(dev), 0) << dev->ro_reason;

    remount_maps();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(m->l1_hdr_gen, gen + 1);
    EXPECT_EQ(ring_count("Removing L1 Seg "), 0);
    ASSERT_EQ(btu_rmap_read_log(dev, (void *)1), 0);
    for (const auto &[pbn, l] : want) {
        EXPECT_EQ(lookup(l), pbn) << "lbn " << l;
        u32 ns;
        u64 v;
        ASSERT_EQ(btu_rmap_read(dev, pbn, 1, &ns, &v, nullptr, nullptr), 0);
        EXPECT_EQ(v, l) << pbn;
    }
}

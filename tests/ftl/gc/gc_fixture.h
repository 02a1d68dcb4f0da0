/* A RAID zone of a small default card attached and prepared in process
 * with the real GC linked in, and what the GC tests read of it.
 *   up(spare, raid, type5) the zone prepared and READY, dev and g set (a
 *                        one-plane card of flash type 5 with type5)
 *   lower_thresholds(T)  GC due from T used segments on (passive, usb and
 *                        idle thresholds), as the tests' small loads need;
 *                        restore_thresholds puts back what it returned
 *   close_open_segments  every pool's open segment closed as retention
 *                        closes it
 *   write_block(l, v)    block l written with pattern (l, v); reads_back
 *                        tells whether it reads that pattern
 *   written_victim(N, s) lbns 0 .. N-1 written once, and the segment that
 *                        holds most of them
 *   stage(seg, set)      seg the only victim of set, its reverse map read as
 *                        the selection reads it */
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bdev/bdev_disk_fixture.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/core/btu_wg.h"
#include "ftl/src/gc/btu_gc.h"
#include "ftl/src/gc/gc_pass.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/seg/btu_segh.h"

namespace {

class GcDisk : public BdevDisk {
protected:
    void TearDown() override
    {
        /* A staged victim is the test's, not the pass's: nothing to put. */
        if (g && staged >= 0)
            for (u32 p = 0; p < g->pools; p++)
                g->set[staged].victim[p] = nullptr;
        enable_weighted_gc_rd = 1;
        BdevDisk::TearDown();
    }
    void up(u32 spare = fixture_spare_pct, u32 raid = 1, bool type5 = false)
    {
        struct qftl_format_param fp = {};
        fp.raid = raid;
        fp.data_attr_type = 3;      /* none */
        fp.gc_spare_pct = spare;
        ASSERT_NO_FATAL_FAILURE(attach(type5, 256));
        ASSERT_EQ(prepare(&fp), 0);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
        dev = bd->ftl;
        g = gc_of(dev);
        ASSERT_NE(g, nullptr);
    }
    struct thresholds {
        u32 passive, low_passive, dirty, igc;
    };
    /* The thresholds before: restore_thresholds puts them back. */
    thresholds lower_thresholds(u32 t)
    {
        const thresholds was{dev->passive_thr, dev->low_passive_thr, dev->dirty_trigger, g->igc_thresh};
        restore_thresholds({t, t, t, t});
        return was;
    }
    void restore_thresholds(const thresholds &t)
    {
        dev->passive_thr = t.passive;
        dev->low_passive_thr = t.low_passive;
        dev->dirty_trigger = t.dirty;
        g->igc_thresh = t.igc;
    }
    /* Every pool's open segment closed as retention would close it:
     * deactivated, its delayed writes committed, so that later writes to
     * its pool leave it passive with what is still valid in it. */
    void close_open_segments()
    {
        for (u32 i = 0; i < dev->acct->nsegs; i++) {
            struct btu_segh *s = fseg_seg(dev, i);
            if (s->sf_seg_type == SEG_TYPE_ACTIVE) {
                seg_set_deactivated(s);
                btu_wg_force_commit(dev, s->pool, dev->wg_mask[s->pool]);
            }
        }
    }
    std::string gc_text() { return reg_text(dev->ctrl->name, "gc"); }

    static void pattern(u8 *p, u64 lbn, u32 v)
    {
        u64 *w = (u64 *)p;
        for (u32 i = 0; i < 512; i++)
            w[i] = (lbn << 24) ^ ((u64)v << 8) ^ i;
    }
    int write_block(u64 lbn, u32 v)
    {
        pattern(data(), lbn, v);
        return run(disk_bio(true, lbn * 8, {8}));
    }
    bool reads_back(u64 lbn, u32 v)
    {
        EXPECT_EQ(run(disk_bio(false, lbn * 8, {8})), 0);
        std::vector<u8> want(4096);
        pattern(want.data(), lbn, v);
        return !memcmp(data(), want.data(), 4096);
    }
    u32 pbn_of(u64 lbn)
    {
        u32 cls = 0, pbn = 0, seq = 0, refs = 0, dattr = 0;
        EXPECT_EQ(qftl_btu_get_map(dev, 0, lbn, 0, &cls, &pbn, &seq, &refs, 0, &dattr), 0);
        return pbn;
    }
    /* lbns 0 .. n-1 written with version 1; the segment holding most of
     * them, and (in by_seg_out) the lbns of each segment. */
    u32 written_victim(u32 n, std::map<u32, std::vector<u64>> *by_seg_out = nullptr)
    {
        std::map<u32, std::vector<u64>> by_seg;
        for (u32 l = 0; l < n; l++)
            EXPECT_EQ(write_block(l, 1), 0);
        for (u32 l = 0; l < n; l++)
            by_seg[pbn_of(l) / dev->d.blks_per_seg].push_back(l);
        u32 seg = by_seg.begin()->first;
        for (const auto &[s, ls] : by_seg)
            if (ls.size() > by_seg[seg].size())
                seg = s;
        if (by_seg_out)
            *by_seg_out = by_seg;
        return seg;
    }
    /* Segment seg staged as set si's only victim, in its pool. Returns the
     * pool. */
    u32 stage(u32 seg, u32 si)
    {
        struct gc_victim_set *S = &g->set[si];
        staged = (int)si;
        const u32 bps = dev->d.blks_per_seg, p = seg / dev->acct->segs_per_pool;
        struct btu_segh *v = fseg_seg(dev, seg);
        for (u32 i = 0; i < g->pools; i++) {
            S->victim[i] = nullptr;
            S->rem_weight[i][0] = S->rem_weight[i][1] = 0;
            S->pools[i / 64] &= ~(1ul << (i % 64));
        }
        S->victim[p] = v;
        S->victim_ec[p] = v->sf_erase_count;
        S->pos[p] = 0;
        S->cursor = 0;
        S->pools[p / 64] |= 1ul << (p % 64);
        const size_t o = (size_t)p * bps;
        EXPECT_EQ(btu_rmap_read(dev, seg * bps, bps, S->rmap_ns + o, S->rmap_lbn + o, S->rmap_attr + o, nullptr), 0);
        S->rem_weight[p][0] = bps - (u32)v->inval_cnt;
        return p;
    }

    struct btu_device *dev = nullptr;
    struct gc_state *g = nullptr;
    int staged = -1;
};

} // namespace

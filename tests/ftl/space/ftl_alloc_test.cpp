/* Block allocation from the active slots: plane choice, result flags, the
 * slow path, refusals, and the try-variant that undoes a partial run. The
 * DU choice is a double that the cases steer. */
#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ftl/fixture/ftl_fseg_fixture.h"
#include "ftl/doubles/ftl_raid_doubles.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/rl/rate_limit.h"

namespace {

// Drives the block allocator on a mounted device while two callbacks, grab and slow, stand in for
// DU selection and slot preparation. Tests load a slot with prep, distort it, set src and call
// alloc or try_alloc, then compare slot counters, segment references, DU masks and log lines with
// the state before the call. SetUp must install the callbacks after the device is mounted and
// filled, and TearDown drops what the runs still reference. Later tests swap in the real slow
// path, and the last ones check giving blocks back and crediting a rate limiter.
class BlockAlloc : public FsegTest {
protected:
    // Shared by both callbacks through their void argument: a case writes the answers in, and the
    // callbacks count their calls. A DU of -1 means that path finds nothing, so a default Src
    // refuses every allocation.
    struct Src {
        int fast = -1;          /* DU the fast choice gives */
        u32 sp = 0;             /* single-plane it asks for */
        int slow = -1;          /* DU the slow path prepares */
        u32 slow_seg = 0;       /* the segment it puts there */
        int grabs = 0, slows = 0;
        BlockAlloc *t = nullptr;
    } src;

    static int grab(struct btu_device *dev, struct btu_alloc_req *, u32 *sp, void *arg)
    {
        Src *s = static_cast<Src *>(arg);
        s->grabs++;
        *sp = s->sp;
        // A successful choice leaves the same traces the allocator has to undo when a run is given
        // back: the DU's in-use bit and one more in total_allocs. A refusal leaves neither.
        if (s->fast >= 0) {
            btu_m128_set(dev->du_mask[BTU_DUM_INUSE], (u32)s->fast);
            dev->aseg->total_allocs++;
        }
        return s->fast;
    }
    static int slow(struct btu_device *, struct btu_alloc_req *rq, int *du, u32 *, void *arg)
    {
        Src *s = static_cast<Src *>(arg);
        s->slows++;
        // Refusing before prep runs leaves every slot and reference count as it was.
        if (s->slow < 0)
            return -1;
        *du = s->slow;
        // The slow path itself takes the references for the run. prep zeroes alloc_ref first, so a
        // request for 32 leaves exactly 32; the allocator must not add its own on top.
        s->t->prep(rq->kind, (u32)s->slow, s->slow_seg)->seg->alloc_ref += (s32)rq->count;
        return s->slow;
    }

    void SetUp() override
    {
        FsegTest::SetUp();
        mounted();
        // A fatal assertion inside a helper only returns from that helper, so SetUp has to look
        // for the failure itself before it goes on using the device.
        if (HasFatalFailure())
            return;
        // The hook sits between mounting and full() so that a derived fixture can change segment
        // types before full() runs.
        before_full();
        full();
        if (HasFatalFailure())
            return;
        src.t = this;
        dev->aseg->src = {grab, slow, &src};
        P = dev->d.fb_per_wb;
        EB = dev->d.blks_per_eb;
        ASSERT_EQ(dev->planes, 2u);
        // The cases hard-code runs of 32 blocks, 16 on each of two planes. Any other geometry
        // would make their expected numbers meaningless, so it stops here.
        ASSERT_EQ(dev->planes * P, 32u);
    }
    void TearDown() override
    {
        // SetUp may have failed before there was a device.
        if (dev) {
            for (u32 k = 0; k < ASEG_KINDS; k++)
                for (u32 d = 0; d < dev->aseg->nslots; d++)
                    if (struct btu_segh *g = dev->aseg->slots[k][d].seg) {
                        // Runs in these tests are never written or completed, so their references
                        // are still held. They are zeroed and the slots emptied before the base
                        // fixture tears the device down.
                        g->alloc_ref = 0;
                        dev->aseg->slots[k][d].seg = nullptr;
                    }
            dev->du_mask[BTU_DUM_INUSE][0] = dev->du_mask[BTU_DUM_INUSE][1] = 0;
        }
        FsegTest::TearDown();
    }
    virtual void before_full() {}
    u32 first_pbn(u32 s) const { return s * dev->d.blks_per_seg; }
    /* A slot of DU d just given segment s, both planes at their first row. */
    struct btu_aseg_slot *prep(u32 kind, u32 d, u32 s)
    {
        // The slot is rebuilt from zero, so plane marks, cur_plane, last_count and selected from
        // an earlier case cannot leak into the next one.
        struct btu_aseg_slot *sl = &dev->aseg->slots[kind][d];
        *sl = {};
        seg(s)->sf_seg_type = kind == ASEG_KIND_USB ? SEG_TYPE_USB_ACTIVE : SEG_TYPE_ACTIVE;
        seg(s)->alloc_ref = 0;
        seg(s)->aflag = 0;
        sl->seg = seg(s);
        sl->blocks_left = dev->d.blks_per_seg;
        // A row is one erase block on each plane. Plane 0 therefore starts at the segment's first
        // block and plane 1 one erase block later, and each plane owns half of the segment.
        sl->row_left = 2 * EB;
        for (u32 p = 0; p < 2; p++)
            sl->plane[p] = {EB, dev->d.blks_per_seg / 2, first_pbn(s) + p * EB};
        return sl;
    }
    // Passes the request through unchanged and drops the forced and credit outputs, which no case
    // looks at. DU bits collect in the member used, so callers clear it before each run.
    int alloc(u32 count, u32 kind, u32 wtype, u32 sp_req, u32 *pbn, u32 *flags, u32 caller = 5)
    {
        u32 forced = 0, credits = 0;
        return btu_alloc_blocks(dev, count, pbn, &used, kind, wtype, sp_req, &forced, flags, &credits, nullptr,
                                caller);
    }
    // There is no flags output here: the try-variant either returns a full two-plane run of 32 or
    // fails.
    int try_alloc(u32 kind, u32 *pbn)
    {
        u32 forced = 0, credits = 0;
        return btu_try_alloc_blocks(dev, 32, pbn, &used, kind, ALLOC_WTYPE_WRITE, 0, &forced, &credits, nullptr, 5);
    }

    u32 P = 0, EB = 0;
    struct btu_used_dus used = {};
};

/* One fast-path allocation per case from DU 3's slot: which plane gives,
 * the flag, the run and what stays referenced. */
TEST_F(BlockAlloc, FastPathPicksPlaneAndFlag)
{
    struct tcase {
        const char *name;
        u32 kind, sp_req, grab_sp;
        std::function<void(btu_aseg_slot *)> shape;
        // ref equals adv0 + adv1 in every row: references follow the blocks actually given, not
        // the 32 asked for. A lagging plane gives 16 and holds 16, while a single-plane request
        // takes all 32 from one plane.
        u32 flag, from, ref, adv0, adv1, bad_layout; /* from: the plane giving the first pbn */
        const char *line;
        u32 caller = 5;
    } cases[] = {
        {"level planes", ASEG_KIND_DATA, 0, 0, [](btu_aseg_slot *) {}, ALLOC_FULL, 0, 32, 16, 16, 0, nullptr},
        {"plane 1 lags", ASEG_KIND_DATA, 0, 0,
         [](btu_aseg_slot *s) {
             // Plane 0 is one write buffer ahead, so the two planes cannot give a matching pair.
             // Plane 1 alone gives 16 blocks starting at its own next_pbn, after which both planes
             // stand 16 into the row.
             s->plane[0].next_pbn += 16;
             s->plane[0].row_avail -= 16;
         },
         ALLOC_SINGLE_PLANE, 1, 16, 0, 16, 0, nullptr},
        {"part-bad plane 0", ASEG_KIND_DATA, 0, 0, [](btu_aseg_slot *s) { s->part_bad_planes = 1; },
         ALLOC_BBR_PLANE0, 0, 32, 16, 16, 1, nullptr},
        {"part-bad plane 1", ASEG_KIND_DATA, 0, 0, [](btu_aseg_slot *s) { s->part_bad_planes = 2; },
         ALLOC_BBR_PLANE1, 0, 32, 16, 16, 1, nullptr},
        {"part-bad both", ASEG_KIND_DATA, 0, 0, [](btu_aseg_slot *s) { s->part_bad_planes = 3; }, ALLOC_BBR_BOTH, 0,
         32, 16, 16, 1, nullptr},
        {"part-bad out of range", ASEG_KIND_DATA, 0, 0, [](btu_aseg_slot *s) { s->part_bad_planes = 5; },
         ALLOC_FULL, 0, 32, 16, 16, 0, "Invalid part_bad_planes 5"},
        {"USB avoids part-bad plane 1", ASEG_KIND_USB, 0, 0, [](btu_aseg_slot *s) { s->part_bad_planes = 2; },
         ALLOC_SINGLE_PLANE, 0, 16, 16, 0, 0, nullptr},
        {"GC takes part-bad plane 0", ASEG_KIND_GC, 0, 0, [](btu_aseg_slot *s) { s->part_bad_planes = 1; },
         ALLOC_BBR_PLANE0, 0, 32, 16, 16, 1, nullptr},
        {"GC takes part-bad plane 1", ASEG_KIND_GC, 0, 0, [](btu_aseg_slot *s) { s->part_bad_planes = 2; },
         ALLOC_BBR_PLANE1, 0, 32, 16, 16, 1, nullptr},
        {"GC single-plane asked avoids part-bad plane 0", ASEG_KIND_GC, 1, 0,
         [](btu_aseg_slot *s) { s->part_bad_planes = 1; }, ALLOC_SINGLE_PLANE, 1, 32, 0, 32, 0, nullptr},
        {"relocation takes part-bad plane 0", ASEG_KIND_GC, 0, 0, [](btu_aseg_slot *s) { s->part_bad_planes = 1; },
         ALLOC_BBR_PLANE0, 0, 32, 16, 16, 1, nullptr, MT_KIND_RELOC},
        {"single-plane asked, part-bad plane 1", ASEG_KIND_DATA, 1, 0,
         [](btu_aseg_slot *s) { s->part_bad_planes = 2; }, ALLOC_SINGLE_PLANE, 0, 32, 32, 0, 0, nullptr},
        {"single-plane asked, part-bad plane 1 gave last", ASEG_KIND_DATA, 1, 0,
         [](btu_aseg_slot *s) {
             // Bit 1 marks plane 1 part-bad. A single-plane request must still land on plane 0
             // when cur_plane names plane 1, so the mark counts for more than which plane gave
             // last.
             s->part_bad_planes = 2;
             s->cur_plane = 1;
         },
         ALLOC_SINGLE_PLANE, 0, 32, 32, 0, 0, nullptr},
        {"plane 1 ahead", ASEG_KIND_DATA, 0, 0,
         [](btu_aseg_slot *s) {
             // The mirror case: plane 0 is now the one behind, so it gives the 16 blocks that
             // level the planes again.
             s->plane[1].next_pbn += 16;
             s->plane[1].row_avail -= 16;
         },
         ALLOC_SINGLE_PLANE, 0, 16, 16, 0, 0, nullptr},
        {"plane 0 bad", ASEG_KIND_DATA, 0, 0,
         [](btu_aseg_slot *s) {
             // Bit 0 rules plane 0 out entirely. Although the planes are level, only plane 1
             // gives, and the run shrinks from 32 to 16.
             s->bad_planes = 1;
             s->cur_plane = 1;
         },
         ALLOC_SINGLE_PLANE, 1, 16, 0, 16, 0, nullptr},
        {"selection asks single-plane", ASEG_KIND_DATA, 0, 1, [](btu_aseg_slot *) {}, ALLOC_SINGLE_PLANE, 0, 16, 16,
         0, 0, nullptr},
    };
    const u32 s = first_pool_seg + 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct btu_aseg_slot *sl = prep(c.kind, 3, s);
        c.shape(sl);
        // The allocator advances the slot in place, so the expected first pbn and all the
        // differences need a copy taken after the case's shape is applied.
        const struct btu_aseg_slot before = *sl;
        const u32 bad_layout = dev->aseg->bad_layout_allocs;
        // The log keeps lines from earlier cases, so only the growth of the count says anything
        // about this one.
        const int lines = c.line ? dmesg_count(c.line) : 0;
        src.fast = 3;
        src.sp = c.grab_sp;
        used = {};
        u32 pbn = 0, flags = 0;
        ASSERT_EQ(alloc(32, c.kind, ALLOC_WTYPE_DW, c.sp_req, &pbn, &flags, c.caller), 0);
        EXPECT_EQ(flags, c.flag);
        // Blocks taken from both planes together; every slot-wide counter has to move by this same
        // amount.
        const u32 n = c.adv0 + c.adv1;
        EXPECT_EQ(pbn, before.plane[c.from].next_pbn);
        EXPECT_EQ(seg(s)->alloc_ref, (s32)c.ref);
        EXPECT_EQ(sl->plane[0].next_pbn - before.plane[0].next_pbn, c.adv0);
        EXPECT_EQ(sl->plane[1].next_pbn - before.plane[1].next_pbn, c.adv1);
        EXPECT_EQ(before.plane[0].row_avail - sl->plane[0].row_avail, c.adv0);
        EXPECT_EQ(before.plane[1].plane_left - sl->plane[1].plane_left, c.adv1);
        EXPECT_EQ(before.blocks_left - sl->blocks_left, n);
        EXPECT_EQ(before.row_left - sl->row_left, n);
        EXPECT_EQ(sl->last_count, n);
        EXPECT_EQ(sl->last_flags, c.flag);
        EXPECT_EQ(dev->aseg->bad_layout_allocs - bad_layout, c.bad_layout);
        EXPECT_EQ(used.m[0], 1ull << 3);
        if (c.line) {
            EXPECT_EQ(dmesg_count(c.line), lines + 1);
        }
    }
}

/* The pools start with every segment free, so the slow path has fresh
 * segments to put in a slot. */
class FreshAlloc : public BlockAlloc {
protected:
    // Overrides the types mounting left behind, and covers only the pools: segments below
    // first_pool_seg keep theirs.
    void before_full() override
    {
        for (u32 s = first_pool_seg; s < nsegs; s++)
            seg(s)->sf_seg_type = SEG_TYPE_FREE;
    }
};

/* Runs handed out one after another, nothing given back in between: no pbn
 * twice, each run on the plane(s) its flag names inside one erase block of
 * that plane, whole write buffers only, so the caller's data blocks are the
 * layout's data part of each write buffer and the reserved tail is the
 * caller's to give back. DU 3 is chosen every time; its slot is prepared by
 * the real slow path (fresh segments, row steps). */
TEST_F(FreshAlloc, RunsNeverOverlap)
{
    // A two-plane run takes P blocks from each plane, so EB / P runs use up a row. Single-plane
    // runs of 2 * P fill the row's 2 * EB blocks in the same number, which is why row + 1
    // allocations of either sort step into the next row.
    const u32 seg_blocks = dev->d.blks_per_seg, row = EB / P; /* two-plane runs per row */
    // A single-plane run is 2 * P long. Erase blocks that divide evenly by it let such runs fill a
    // block exactly without straddling its end.
    ASSERT_EQ(EB % (2 * P), 0u);
    struct tcase {
        const char *name;
        // The string repeats for as long as the case runs: with "10", even allocations ask for
        // single-plane and odd ones do not.
        const char *sp;   /* each allocation in turn: its single-plane request, 0/1, or s/S the same with
                           * the selection asking for single-plane */
        u32 allocs;
        bool real_choice; /* the selection spreads over the DUs */
        size_t segs;      /* segments the runs came from */
    } cases[] = {
        {"one two-plane run", "0", 1, false, 1},
        {"one single-plane run", "1", 1, false, 1},
        {"two-plane runs over a row", "0", row + 1, false, 1},
        {"single-plane runs over both planes and a row", "1", row + 1, false, 1},
        {"single-plane then two-plane, into the next segment", "10", 2 * row + 2, false, 2},
        {"selection's single-plane, then both requests", "s10", 3 * row, false, 1},
        {"selection's single-plane on single-plane requests", "S1S0", 3 * row, false, 2},
        {"mixed over a segment", "1s01S00", seg_blocks / P, false, 2},
        {"mixed over the DUs", "10110", 8 * dev->aseg->nslots, true, dev->aseg->nslots},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied slots force each case to begin on a newly prepared segment; otherwise the
        // leftovers of the previous case would upset the segment count.
        for (u32 k = 0; k < ASEG_KINDS; k++)
            for (u32 d = 0; d < dev->aseg->nslots; d++)
                dev->aseg->slots[k][d].seg = nullptr;
        // An empty src hands both steps to the allocator's own code. The other branch keeps the DU
        // 3 double but passes no slow callback, so slots are still prepared for real.
        if (c.real_choice)
            dev->aseg->src = {};
        else
            dev->aseg->src = {grab, nullptr, &src};
        src.fast = 3;
        src.sp = 0;
        std::set<u32> seen, segs;
        const u32 n_sp = (u32)strlen(c.sp);
        for (u32 i = 0; i < c.allocs; i++) {
            SCOPED_TRACE(i);
            const char f = c.sp[i % n_sp];
            const u32 sp_req = f == '1' || f == 'S';
            src.sp = f == 's' || f == 'S';
            used = {};
            u32 first = 0, flags = 0;
            ASSERT_EQ(alloc(32, ASEG_KIND_DATA, ALLOC_WTYPE_WRITE, sp_req, &first, &flags), 0);
            // Each run is committed before the next request, so the DU bits gathered in used are
            // settled each time round.
            qftl_btu_commit_alloc(dev, &used);
            ASSERT_EQ(first % P, 0u);
            const bool one = flags & ALLOC_SINGLE_PLANE;
            // The length is not returned, so it is worked out from the flag and the request: 32
            // for a single-plane run that was asked for, 16 for one the allocator fell back to,
            // and 16 on each plane otherwise.
            const u32 per = one ? (sp_req ? 2 * P : P) : P;
            const u32 base = (first / seg_blocks) * seg_blocks;
            segs.insert(first / seg_blocks);
            for (u32 pl = 0; pl < (one ? 1u : 2u); pl++) {
                // The second half of a two-plane run is not adjacent: it lies one erase block
                // further on, at the same position within plane 1.
                const u32 start = first + pl * EB;
                EXPECT_EQ(start / EB, (start + per - 1) / EB) << "run leaves its erase block";
                if (!one) {
                    EXPECT_EQ((start - base) / EB % 2, pl) << "half on the wrong plane";
                }
                for (u32 w = start; w < start + per; w += P) {
                    const u32 layout = btu_segh_get_layout(dev, w);
                    ASSERT_TRUE(layout == BTU_LAYOUT_DEFAULT || layout == BTU_LAYOUT_BBR) << w;
                    // Blocks that can carry data come first in the write buffer and the reserved
                    // tail follows. The next assertion demands at least one reserved block.
                    const u32 data = P - qftl_get_unusable_fb_in_wb(dev, w, 0);
                    ASSERT_LT(data, P);
                    struct btu_layout_object *o = btu_layout_get_object(dev, w);
                    std::vector<std::pair<u64, u64>> parity;
                    for (u32 b = w; b < w + data; b++) {
                        struct layout_offsets d, q;
                        u32 pf = 0;
                        o->get_offsets(dev, b, &d, &q, &pf);
                        // Parity pieces are kept as half-open ranges, start to start plus length,
                        // so that data ending exactly where parity begins does not count as an
                        // overlap.
                        for (u32 k = 0; k < q.count; k++)
                            parity.push_back({q.offset[k], q.offset[k] + q.len[k]});
                    }
                    ASSERT_FALSE(parity.empty());
                    for (u32 b = w; b < w + P; b++) {
                        // Reserved blocks go into the set as well, since handing one out twice
                        // would be just as wrong; only the data checks below skip them.
                        EXPECT_TRUE(seen.insert(b).second) << "pbn " << b << " handed out twice";
                        if (b - w >= data)
                            continue;
                        struct layout_offsets d;
                        o->get_offsets(dev, b, &d, nullptr, nullptr);
                        ASSERT_GT(d.count, 0u);
                        // Maps the block to its offset and back again, which catches a layout that
                        // puts a block's data where another pbn would be found.
                        EXPECT_EQ(o->offset_to_pbn(dev, d.offset[0]), b) << "data lies outside its block";
                        for (u32 k = 0; k < d.count; k++)
                            for (const auto &r : parity)
                                EXPECT_FALSE(d.offset[k] < r.second && r.first < d.offset[k] + d.len[k])
                                    << "data of pbn " << b << " over its write buffer's parity";
                    }
                }
            }
        }
        // Only a lower bound, because the shortest possible run is one write buffer and the mixed
        // patterns vary in length.
        EXPECT_GE(seen.size(), (size_t)c.allocs * P);
        EXPECT_EQ(segs.size(), c.segs);
        for (u32 k = 0; k < ASEG_KINDS; k++)
            for (u32 d = 0; d < dev->aseg->nslots; d++)
                if (struct btu_segh *g = dev->aseg->slots[k][d].seg)
                    g->alloc_ref = 0;
    }
}

/* Refusals and the slow path: what comes back, whether the caller holds a
 * DU bit to commit, and what the slow path was asked. */
TEST_F(BlockAlloc, SlowPathAndRefusals)
{
    // s is in the slot the fast choice points at and fresh is what the slow path supplies, so the
    // returned pbn tells which path served the request.
    const u32 s = first_pool_seg + 2, fresh = first_pool_seg + 3;
    struct tcase {
        const char *name;
        u32 count, wtype;
        int fast;
        std::function<void(btu_device *)> shape;
        int slow;
        int rc;
        // The DU bits the caller must still commit, even on failure: a chosen DU without a segment
        // returns -16 with bit 3 set. When another DU is prepared instead, only that one's bit 5
        // remains.
        u64 used;
        // A wrong count is turned down before the slow path is asked; every other case here
        // reaches it exactly once.
        int slows;
        const char *line;
    } cases[] = {
        {"count one short", 31, ALLOC_WTYPE_WRITE, 3, [](btu_device *) {}, -1, -22, 0, 0,
         "Incorrect alloc count 31 should be 32"},
        {"no DU, plain write", 32, ALLOC_WTYPE_WRITE, -1, [](btu_device *) {}, -1, -16, 0, 1, nullptr},
        {"no DU, GC write", 32, ALLOC_WTYPE_GC, -1, [](btu_device *) {}, -1, -30, 0, 1,
         "Unable to get active segment for write"},
        {"no DU, read-only", 32, ALLOC_WTYPE_DW, -1, [](btu_device *d) { d->btu_state_flags |= BTU_ST_RO; }, -1,
         -30, 0, 1, "Unable to get active segment for write"},
        {"DU without segment, no slot", 32, ALLOC_WTYPE_WRITE, 3,
         [](btu_device *d) { d->aseg->slots[ASEG_KIND_DATA][3].seg = nullptr; }, -1, -16, 1ull << 3, 1, nullptr},
        {"deactivated segment replaced", 32, ALLOC_WTYPE_WRITE, 3,
         [s](btu_device *d) { d->segh.segs[s].aflag |= SEG_AFLAG_DEACTIVATED; }, 3, 0, 1ull << 3, 1, nullptr},
        {"no room, another DU prepared", 32, ALLOC_WTYPE_WRITE, 3,
         [](btu_device *d) { d->aseg->slots[ASEG_KIND_DATA][3].plane[0].row_avail = 8; }, 5, 0, 1ull << 5, 1,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prep(ASEG_KIND_DATA, 3, s);
        dev->btu_state_flags &= ~BTU_ST_RO;
        // Runs after prep and the read-only reset, so it damages a fresh slot and nothing carries
        // over from the case before.
        c.shape(dev);
        src.fast = c.fast;
        src.sp = 0;
        src.slow = c.slow;
        src.slow_seg = fresh;
        src.grabs = src.slows = 0;
        used = {};
        const int lines = c.line ? dmesg_count(c.line) : 0;
        const int unable = dmesg_count("Unable to get active segment");
        u32 pbn = 0, flags = 0;
        EXPECT_EQ(alloc(c.count, ASEG_KIND_DATA, c.wtype, 0, &pbn, &flags), c.rc);
        EXPECT_EQ(used.m[0], c.used);
        EXPECT_EQ(src.slows, c.slows);
        if (c.line) {
            EXPECT_EQ(dmesg_count(c.line), lines + 1);
        } else {
            // A plain write that finds no DU returns -16 quietly; the log line belongs to the -30
            // results.
            EXPECT_EQ(dmesg_count("Unable to get active segment"), unable);
        }
        if (c.rc == 0) {
            EXPECT_EQ(pbn, first_pbn(fresh));
            EXPECT_EQ(flags, (u32)ALLOC_FULL);
            EXPECT_EQ(seg(s)->alloc_ref, 0);
            // 32 and not 64: the slow callback has already counted the run.
            EXPECT_EQ(seg(fresh)->alloc_ref, 32);
            // Both successful cases use the same fresh segment, in different DUs' slots, so it is
            // taken out again once checked.
            dev->aseg->slots[ASEG_KIND_DATA][c.slow].seg = nullptr;
        } else {
            EXPECT_EQ(seg(s)->alloc_ref, 0);
        }
    }
    dev->btu_state_flags &= ~BTU_ST_RO;
}

/* Only a full two-plane run is taken; anything else is given back and the
 * DU is the one to try first. */
TEST_F(BlockAlloc, TryAllocUndoesPartialRun)
{
    const u32 s = first_pool_seg + 2;
    struct tcase {
        const char *name;
        std::function<void(btu_aseg_slot *)> shape;
        int rc;
    } cases[] = {
        {"full run", [](btu_aseg_slot *) {}, 0},
        {"single-plane only", [](btu_aseg_slot *sl) { sl->plane[0].next_pbn += 16; }, -11},
        {"part-bad plane", [](btu_aseg_slot *sl) { sl->part_bad_planes = 2; }, -11},
    };
    // A second DU half the slots away. Its in-use bit is set below to show that undoing a run on
    // DU 3 releases this one too.
    const u32 peer = 3 + dev->aseg->nslots / 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct btu_aseg_slot *sl = prep(ASEG_KIND_DATA, 3, s);
        c.shape(sl);
        const struct btu_aseg_slot before = *sl;
        // Earlier cases leave bits in these masks, and the checks compare whole words.
        dev->du_mask[BTU_DUM_SKIPPED][0] = 0;
        dev->du_mask[BTU_DUM_INUSE][0] = 0;
        /* The selection took the work group. */
        dev->du_mask[BTU_DUM_RELDU_INUSE][0] = 1ull << 3;
        btu_m128_set(dev->du_mask[BTU_DUM_INUSE], peer);
        // Set as if the selection had marked the slot, so that the undo has something to clear.
        sl->selected = 1;
        src.fast = 3;
        used = {};
        const u64 fails = dev->aseg->try_fails, total = dev->aseg->total_allocs;
        u32 pbn = 0;
        ASSERT_EQ(try_alloc(ASEG_KIND_DATA, &pbn), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(pbn, first_pbn(s));
            EXPECT_EQ(seg(s)->alloc_ref, 32);
            EXPECT_EQ(used.m[0], 1ull << 3);
            // A kept run has nothing to undo. Its references stay until the next prep or TearDown
            // zeroes them.
            continue;
        }
        EXPECT_EQ(seg(s)->alloc_ref, 0);
        EXPECT_EQ(used.m[0], 0u);
        // The failed DU is remembered as skipped, while every in-use mark is gone, so it stays
        // available for the next choice.
        EXPECT_EQ(dev->du_mask[BTU_DUM_SKIPPED][0], 1ull << 3);
        EXPECT_EQ(dev->du_mask[BTU_DUM_INUSE][0] | dev->du_mask[BTU_DUM_INUSE][1], 0u);
        EXPECT_EQ(dev->du_mask[BTU_DUM_RELDU_INUSE][0], 0u);
        EXPECT_EQ(dev->aseg->try_fails, fails + 1);
        // grab added one during the call, so an unchanged total means the undo took it back.
        EXPECT_EQ(dev->aseg->total_allocs, total);
        EXPECT_EQ(sl->selected, 0u);
        EXPECT_EQ(sl->plane[0].next_pbn, before.plane[0].next_pbn);
        EXPECT_EQ(sl->plane[1].next_pbn, before.plane[1].next_pbn);
        EXPECT_EQ(sl->blocks_left, before.blocks_left);
    }
}

/* The writers' entry points refuse at once while read-only. */
TEST_F(BlockAlloc, WrappersRefuseWhileReadOnly)
{
    prep(ASEG_KIND_DATA, 3, first_pool_seg + 2);
    src.fast = 3;
    dev->btu_state_flags |= BTU_ST_RO;
    u32 pbn = 0, flags = 0, forced = 0, credits = 0;
    const int unable = dmesg_count("Unable to get active segment");
    EXPECT_EQ(qftl_btu_alloc_blocks(dev, 32, &pbn, &used, 0, 0, 0, &forced, &flags, &credits, nullptr, 5), -30);
    EXPECT_EQ(qftl_btu_try_alloc_blocks(dev, 32, &pbn, &used, 0, 0, 0, &forced, &credits, nullptr, 5), -30);
    // Neither wrapper got as far as choosing a DU, so there is nothing to undo and, as the next
    // check shows, nothing is logged.
    EXPECT_EQ(src.grabs, 0);
    EXPECT_EQ(dmesg_count("Unable to get active segment"), unable);
    dev->btu_state_flags &= ~BTU_ST_RO;
    // The same request succeeds once the flag is cleared, so the flag alone caused the refusals.
    EXPECT_EQ(qftl_btu_alloc_blocks(dev, 32, &pbn, &used, 0, 0, 0, &forced, &flags, &credits, nullptr, 5), 0);
    EXPECT_EQ(flags, (u32)ALLOC_FULL);
}

/* Giving back more than was handed out is a caller's fault that must not
 * go on: the reference count never goes below zero. */
TEST_F(BlockAlloc, PutBelowZeroStops)
{
    const u32 s = first_pool_seg + 2;
    prep(ASEG_KIND_DATA, 3, s)->seg->alloc_ref = 32;
    // The pbn lies inside the segment rather than at its start: references are held per segment,
    // so any block of it will do.
    btu_put_blocks(dev, 32, first_pbn(s) + 5);
    EXPECT_EQ(seg(s)->alloc_ref, 0);
    // The death test runs the call in a child process, so the abort does not end the test run.
    EXPECT_DEATH(btu_put_blocks(dev, 1, first_pbn(s)), "BUG: failure at .*btu_aseg.cpp");
}

/* A deactivated segment's credits go to the device's GC limiter a write
 * buffer at a time, stopping at the first refusal; without a GC limiter
 * nothing is owed. */
TEST_F(BlockAlloc, DeactivatedSegmentCreditsGoToTheGcLimiter)
{
    struct tcase {
        bool limiter;
        int can_wait;
        u32 wbs, balance_wbs;
        u64 got;
        const char *line;
    } cases[] = {
        {false, 1, 3, 0, 0, nullptr},
        {true, 1, 0, 0, 0, nullptr},
        {true, 1, 3, 3, 3, nullptr},
        {true, 0, 3, 2, 2, "Error getting GC credit for deactivated segment, ret -11 rem count 16"},
    };
    // One write buffer expressed in sectors, the unit the limiter's credits are counted in here.
    const u32 portion = P * dev->d.secs_per_blk;
    // The expected log line contains the literal 16: of 3 write buffers, or 48 blocks, two are
    // granted and 16 blocks remain.
    ASSERT_EQ(P, 16u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wbs * 10 + c.balance_wbs);
        // Id 0 stands for no limiter, which is also why the set-up and the statistics are skipped
        // for it.
        const int id = c.limiter ? init_rate_limit(c.can_wait) : 0;
        ASSERT_GE(id, 0);
        dev->reg_rl_id = id;
        if (id) {
            turn_on_rate_limit(id);
            // Returning credit is how the balance is loaded beforehand. With two portions loaded
            // and waiting not allowed, the third request is refused with -11 and the loop ends.
            rate_limit_return_credit(id, (s64)c.balance_wbs * portion);
        }
        const int lines = c.line ? dmesg_count(c.line) : 0;
        qftl_btu_get_gc_credits_for_deactivated_seg(dev, c.wbs * P);
        if (id) {
            EXPECT_EQ(rate_limit_stats(id, 2), c.got);
            EXPECT_EQ(rate_limit_stats(id, 1), c.got * portion);
            // The balance is kept scaled by RATE_LIMIT_ONE, and whatever was not granted must
            // still be there; in these cases that is zero.
            EXPECT_EQ((s64)rate_limit_stats(id, 6), (s64)(c.balance_wbs - c.got) * portion * RATE_LIMIT_ONE);
            deinit_rate_limit(id);
        }
        if (c.line) {
            EXPECT_EQ(dmesg_count(c.line), lines + 1);
        }
    }
    // The last limiter no longer exists, so the device must not go into TearDown with its id.
    dev->reg_rl_id = 0;
}

} // namespace

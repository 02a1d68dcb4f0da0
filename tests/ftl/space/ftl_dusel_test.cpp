/* Which DU serves an allocation and how its slot is made ready: the choice
 * and its fallbacks, the forced-commit sample, segment replacement, row
 * stepping over bad erase blocks, the slow path's retries and read-only
 * ends, and the wear-levelling segment. Every pool starts with free
 * segments; the scheduler's readiness answer is steered. */
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "ftl/fixture/ftl_fseg_fixture.h"
#include "ftl/doubles/ftl_raid_doubles.h"
#include "ftl/fixture/mtlog_ring.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ndm/ndm_bb.h"

namespace {

// One bit per DU across two 64-bit words, read by dyn_state() on each query, so a case can make a
// DU look busy by setting its bit just before the call.
u64 congested[2];
// Return code of the steered query. It is separate from the answer bytes, so a case can fail the
// query itself.
int dyn_rc;

// Stands in for the readiness query through btu_du_dyn_state_hook. Both answer bytes get the same
// value, 1 for ready and 0 for a DU whose bit is in congested, and they are filled even when
// dyn_rc reports a failure.
int dyn_state(struct btu_device *, u32 du, u8 res[2])
{
    res[0] = res[1] = btu_m128_test(congested, du) ? 0 : 1;
    return dyn_rc;
}

// Fixture for the DU choice and the slow path behind it. The tests steer selection by writing the
// device's DU masks, the LRU order, the per-DU stamps and the pools' free counters directly, so a
// test calls reset_sel() before it relies on DU 0 being first.
class DuSel : public FsegTest {
protected:
    void SetUp() override
    {
        FsegTest::SetUp();
        mounted();
        if (HasFatalFailure())
            return;
        // The types are rewritten before full() runs, because the cases count on finding free
        // segments in the trees of every pool they draw from.
        for (u32 s = first_pool_seg; s < nsegs; s++)
            seg(s)->sf_seg_type = SEG_TYPE_FREE;
        full();
        if (HasFatalFailure())
            return;
        a = dev->aseg;
        n = a->nslots;
        // The cases spell out masks such as (1 << 24) - 1 and pair d with d + 12. With another DU
        // count those literals would describe a different model, so setup stops here.
        ASSERT_EQ(n, 24u);
        // Two planes make the usual 32-block request 16 blocks per plane, which the expected row
        // and plane positions are computed from.
        ASSERT_EQ(dev->planes, 2u);
        EB = dev->d.blks_per_eb;
        btu_du_dyn_state_hook = dyn_state;
        congested[0] = congested[1] = 0;
        dyn_rc = 0;
        /* Pool 0 holds the header area; every pool counts as equally
         * free so the choice is steered by the cases alone. */
        u32 most = 0;
        // The fullest pool sets the level and each other pool gets the difference as its bias. If
        // the most is 40 and pool 0 holds 37, its bias is 3 and reset_sel() reports 40 for both.
        for (u32 p = 0; p < n; p++)
            most = std::max(most, in_trees(p));
        for (u32 p = 0; p < n; p++)
            bias[p] = most - in_trees(p);
    }
    void TearDown() override
    {
        // The hook is a global, so it is cleared before anything else is torn down and cannot
        // reach a later test.
        btu_du_dyn_state_hook = nullptr;
        // The mount in SetUp may have failed, in which case there is no device state to put back.
        if (dev) {
            // The cases leave invented values in the free counters. They are set back to what the
            // trees hold before the base class tears the pools down.
            for (u32 p = 0; p < n; p++)
                pool(p)->free = in_trees(p);
            // Segments still open in a slot lose their block references and the slot lets go of
            // them, for every kind and DU, since a test may end with writes it never completed.
            for (u32 k = 0; k < ASEG_KINDS; k++)
                for (u32 d = 0; d < n; d++)
                    if (struct btu_segh *g = a->slots[k][d].seg) {
                        g->alloc_ref = 0;
                        a->slots[k][d].seg = nullptr;
                    }
            // The wear-levelling segment lives outside the slot array, so the loop above does not
            // reach it.
            if (a->wrwl.seg)
                a->wrwl.seg->alloc_ref = 0;
            dev->du_mask[BTU_DUM_INUSE][0] = dev->du_mask[BTU_DUM_INUSE][1] = 0;
        }
        FsegTest::TearDown();
    }
    /* Selection state as after start-up. */
    void reset_sel()
    {
        // BTU_DUM_WRWL is not in this list: the wear-levelling DU survives a reset. The slots and
        // their open segments are also left alone, so a test that needs empty slots clears them
        // itself.
        for (u32 m : {BTU_DUM_INUSE, BTU_DUM_RELDU_INUSE, BTU_DUM_SKIPPED, BTU_DUM_SAMPLED, BTU_DUM_ERASE,
                      BTU_DUM_META, BTU_DUM_BLOCKED, BTU_DUM_SEGH, BTU_DUM_SB, BTU_DUM_NS})
            dev->du_mask[m][0] = dev->du_mask[m][1] = 0;
        for (u32 d = 0; d < n; d++) {
            // Identity order makes DU 0 the least recently chosen, which is why most cases expect
            // DU 0 and those that shut it out expect DU 1.
            a->du_lru[d] = d;
            a->st[d] = {0, 1, 0, 0, 0};
            a->ps[d] = {};
            // The counter is raised above the real content by the bias, so all pools look equally
            // free. The trees themselves are unchanged.
            pool(d)->free = in_trees(d) + bias[d];
        }
        a->alloc_gen = 1;
        used = {};
    }
    // The low word is enough because the model has 24 DUs, all below bit 64.
    u64 mask(u32 m) const { return dev->du_mask[m][0]; }
    // Asks for 32 blocks and collects the DUs taken in the fixture's used set, which the caller
    // hands to btu_commit_alloc() afterwards. The last argument, 5, is the caller number that the
    // segment map test reads back from the log's ring.
    int alloc(u32 kind, u32 wtype, u32 *pbn, u32 *flags, u32 *credits, u32 *nrec = nullptr)
    {
        u32 forced = 0;
        return btu_alloc_blocks(dev, 32, pbn, &used, kind, wtype, 0, &forced, flags, credits, nrec, 5);
    }
    // Turns the segment's start from write blocks into the block number of its first flash block,
    // the base for every expected position below.
    u32 first_pbn(const struct btu_segh *g) const { return g->wb_start * dev->d.fb_per_wb; }
    struct btu_aseg_slot *slot(u32 kind, u32 d) { return &a->slots[kind][d]; }
    struct btu_segh *take(u32 p, u32 type) { return btu_get_free_seg(dev, type, p, 2, 0); }
    // Marks erase block e of segment s bad in the given lanes, at byte offset s * seg_size + e *
    // eb_size. A failed assertion only leaves this helper, so callers must test HasFatalFailure()
    // to stop.
    void mark_eb(u32 s, u32 e, u32 lanes)
    {
        const u64 off = (u64)s * dev->seg_size + (u64)e * dev->eb_size;
        ASSERT_EQ(ndm_block_mark_bad_common(zn, (s64)off, dev->eb_size, lanes, 1, 0), 0);
    }
    /* Free segments the pool really holds. */
    u32 in_trees(u32 p)
    {
        // Counts the two free trees by walking them, since the pool's own counter is one of the
        // values the cases overwrite.
        u32 k = 0;
        for (u32 t : {BTU_TREE_F0, BTU_TREE_F1})
            k += (u32)tree(p, t).size();
        return k;
    }

    struct btu_aseg *a = nullptr;
    u32 n = 0, EB = 0;
    // Added to the real tree count of each pool by reset_sel(); at most zero extra for the fullest
    // pool.
    u32 bias[BTU_MAX_POOLS] = {};
    struct btu_used_dus used = {};
    // The segment a case puts into a slot, kept here because the allocator empties that slot
    // before the check looks at what became of the segment.
    struct btu_segh *old = nullptr;
    // Count of matching kernel log lines before a case runs; the log may already hold some, so the
    // check compares against this.
    int ro_lines = 0;
};

constexpr u64 bit(u32 d) { return 1ull << d; }

/* One choice per case: which DU, why, whether the write must be
 * single-plane, and what the choice marks. The model pairs d and d + 12. */
TEST_F(DuSel, ChoiceFollowsExclusionsLruAndFreeShare)
{
    struct tcase {
        const char *name;
        u32 kind, wtype, accept;
        std::function<void()> shape;
        // The DU expected, or -1 when nothing can be chosen; then why is null and is not read.
        int du;
        const char *why;        /* the psel counter it adds to */
        u32 sp;
    } cases[] = {
        {"least recently chosen", ASEG_KIND_DATA, 0, 0, []() {}, 0, "sel_f", 0},
        {"LRU order, not DU order", ASEG_KIND_DATA, 0, 0,
         [this]() { std::swap(this->a->du_lru[0], this->a->du_lru[7]); }, 7, "sel_f", 0},
        {"congested DU passed over", ASEG_KIND_DATA, 0, 0, []() { congested[0] = bit(0); }, 1, "sel_f", 0},
        {"failed query counts as ready", ASEG_KIND_DATA, 0, 0, []() { dyn_rc = -22; }, 0, "sel_f", 0},
        {"all congested: fallback 1", ASEG_KIND_DATA, 0, 0,
         []() { congested[0] = (1ull << 24) - 1; }, 0, "msel1", 0},
        {"peer in use keeps its partner out", ASEG_KIND_DATA, 0, 0,
         [this]() { btu_m128_set(this->dev->du_mask[BTU_DUM_INUSE], 12); }, 1, "sel_f", 0},
        {"META DU's write group held out", ASEG_KIND_DATA, 0, 0,
         [this]() {
             // With capability bit 7 off, a metadata DU keeps its whole write group out of plain
             // writes, so DU 0 is refused and DU 1 follows. The loop restores the capability for
             // the next case.
             this->dev->du_mask[BTU_DUM_META][0] = bit(0);
             this->dev->cap7 = 0;
         },
         1, "sel_f", 0},
        {"erasing peer: single-plane", ASEG_KIND_DATA, 0, 0,
         [this]() { this->dev->du_mask[BTU_DUM_ERASE][0] = bit(12); }, 0, "sel_f", 1},
        {"blocked DU out for plain writes", ASEG_KIND_DATA, 0, 0,
         [this]() { this->dev->du_mask[BTU_DUM_BLOCKED][0] = bit(0); }, 1, "sel_f", 0},
        {"blocked DU taken for GC", ASEG_KIND_GC, ALLOC_WTYPE_GC, 0,
         [this]() { this->dev->du_mask[BTU_DUM_BLOCKED][0] = bit(0); }, 0, "sel_f", 0},
        {"blocked DU taken when accepted", ASEG_KIND_DATA, 1, 1,
         [this]() { this->dev->du_mask[BTU_DUM_BLOCKED][0] = bit(0); }, 0, "sel_f", 0},
        {"skipped DU first for delayed writes", ASEG_KIND_DATA, ALLOC_WTYPE_DW, 0,
         [this]() { this->dev->du_mask[BTU_DUM_SKIPPED][0] = bit(5); }, 5, "skip", 0},
        {"skipped DU not first for USB", ASEG_KIND_USB, ALLOC_WTYPE_DW, 0,
         [this]() { this->dev->du_mask[BTU_DUM_SKIPPED][0] = bit(5); }, 0, "sel_f", 0},
        {"skipped DU not first for plain writes", ASEG_KIND_DATA, 0, 0,
         [this]() { this->dev->du_mask[BTU_DUM_SKIPPED][0] = bit(5); }, 0, "sel_f", 0},
        {"slow DU kept as fallback 4", ASEG_KIND_DATA, 0, 0,
         [this]() { this->a->st[0] = {0, 0, 0, 5, 5 + 24 + 1}; }, 1, "sel_f", 0},
        {"avg 100: margin 10, 91 free is enough", ASEG_KIND_DATA, 0, 0,
         [this]() {
             // The counters add up to 91 + 23 * 100 = 2391, close to 100 per DU. DU 0 is about 9
             // below that, inside the margin of 10, and keeps its place.
             for (u32 p = 0; p < this->n; p++)
                 this->pool(p)->free = p ? 100 : 91;
         },
         0, "sel_f", 0},
        {"avg 100: margin 10, 85 free is not", ASEG_KIND_DATA, 0, 0,
         [this]() {
             // Here the sum is 2385, still above 99 per DU, and DU 0 falls about 14 short. That is
             // beyond the margin of 10, so DU 1 is taken.
             for (u32 p = 0; p < this->n; p++)
                 this->pool(p)->free = p ? 100 : 85;
         },
         1, "sel_f", 0},
        {"avg 30: margin 6, 25 free is enough", ASEG_KIND_DATA, 0, 0,
         [this]() {
             // The sum is 25 + 23 * 31 = 738, or 30.75 per DU, which leaves DU 0 less than 6
             // short.
             for (u32 p = 0; p < this->n; p++)
                 this->pool(p)->free = p ? 31 : 25;
         },
         0, "sel_f", 0},
        {"avg 30: margin 6, 24 free is not", ASEG_KIND_DATA, 0, 0,
         [this]() {
             // One segment fewer gives 737, about 30.7 per DU. DU 0 is now more than 6 below that,
             // so this case and the one before sit on either side of the limit.
             for (u32 p = 0; p < this->n; p++)
                 this->pool(p)->free = p ? 31 : 24;
         },
         1, "sel_f", 0},
        {"short of free, alone: fallback 3", ASEG_KIND_DATA, 0, 0,
         [this]() {
             // One free segment is far below the average, but every other DU is erasing and passed
             // over. DU 0 is the only candidate and is taken as a fallback, single-plane because
             // its peer 12 is erasing too.
             this->pool(0)->free = 1;
             this->dev->du_mask[BTU_DUM_ERASE][0] = ((1ull << 24) - 1) & ~bit(0);
         },
         0, "msel3", 1},
        {"short of free, waited a round", ASEG_KIND_DATA, 0, 0,
         [this]() {
             this->pool(0)->free = 1;
             // Wait stamp 76 against generation 100 is 24 choices, one for each DU. A DU that has
             // waited that long is taken in spite of its low free count and adds to sel_nf instead
             // of a fallback counter.
             this->a->alloc_gen = 100;
             this->a->st[0].wait_gen = 100 - 24;
         },
         0, "sel_nf", 0},
        {"no free segment at all: passed over", ASEG_KIND_DATA, 0, 0, [this]() { this->pool(0)->free = 0; }, 1,
         "sel_f", 0},
        {"every DU in use", ASEG_KIND_DATA, 0, 0,
         [this]() { this->dev->du_mask[BTU_DUM_INUSE][0] = (1ull << 24) - 1; }, -1, nullptr, 0},
    };
    const u32 cap7 = dev->cap7;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the masks, stamps and counters of the case before. The steered query and the
        // capability are not covered by reset_sel() and are put back separately.
        reset_sel();
        congested[0] = 0;
        dyn_rc = 0;
        dev->cap7 = cap7;
        c.shape();
        // Taken after the shape has run, because shapes set in-use bits and the generation
        // themselves; the checks must see only what the choice changed.
        const u64 inuse0 = mask(BTU_DUM_INUSE), total0 = a->total_allocs, sp0 = a->forced_sp,
                  blocked0 = a->blocked_allocs, gen0 = a->alloc_gen;
        // The slots' selected counters are not cleared between cases, so this one is compared as a
        // difference, while the psel counters start from zero and are compared as they are.
        const u64 selected0 = c.du >= 0 ? slot(c.kind, (u32)c.du)->selected : 0;
        // sp starts at a value the function does not return, so leaving it unwritten would show.
        u32 forced = 0, sp = 7;
        u64 excl[2] = {};
        const int d = grab_empty_slot(dev, nullptr, c.kind, c.wtype, c.accept, &forced, &sp, excl);
        ASSERT_EQ(d, c.du);
        EXPECT_EQ(a->total_allocs, total0 + 1);
        // The exclusion mask handed back must contain at least every DU that was in use before the
        // call.
        EXPECT_EQ(excl[0] & inuse0, inuse0);
        // A call that finds no DU still counts as an allocation attempt, but it reports no plane
        // restriction and does not advance the generation that the wait and in-use stamps are
        // measured against.
        if (d < 0) {
            EXPECT_EQ(sp, 0u);
            EXPECT_EQ(a->alloc_gen, gen0);
            continue;
        }
        const struct psel_stats &ps = a->ps[d];
        const std::string why = c.why;
        // The fallback counters start at index 0, so fallback 1 is msel[0] and fallback 3 is
        // msel[2].
        const u64 got = why == "sel_f" ? ps.sel_f : why == "skip" ? ps.skip : why == "sel_nf" ? ps.sel_nf
                      : why == "msel1" ? ps.msel[0] : ps.msel[2];
        EXPECT_EQ(got, 1u);
        EXPECT_EQ(sp, c.sp);
        EXPECT_EQ(a->forced_sp, sp0 + c.sp);
        EXPECT_EQ(a->alloc_gen, gen0 + 1);
        // The chosen DU moves to the end of the order, which is what makes successive calls go
        // round the DUs.
        EXPECT_EQ(a->du_lru[n - 1], (u32)d);
        EXPECT_EQ(slot(c.kind, (u32)d)->selected, selected0 + 1);
        EXPECT_EQ(a->blocked_allocs, blocked0 + (btu_m128_test(dev->du_mask[BTU_DUM_BLOCKED], (u32)d) ? 1 : 0));
        EXPECT_EQ(ps.sel[c.kind][c.wtype], 1u);
        EXPECT_EQ(a->st[d].atype, c.kind);
        EXPECT_EQ(a->st[d].wtype, c.wtype);
        // Being chosen ends the wait; without this a DU that once waited a round would keep
        // passing the low-free check.
        EXPECT_EQ(a->st[d].wait_gen, 0u);
        EXPECT_FALSE(btu_m128_test(dev->du_mask[BTU_DUM_SKIPPED], (u32)d));
        /* The whole write group is in use, the DU itself marked to release it. */
        const u32 peer = (u32)d < 12 ? (u32)d + 12 : (u32)d - 12;
        // For DU 0 this is bits 0 and 12 on top of what was in use before.
        EXPECT_EQ(mask(BTU_DUM_INUSE), inuse0 | bit((u32)d) | bit(peer));
        EXPECT_EQ(mask(BTU_DUM_RELDU_INUSE), bit((u32)d));
        // The peer is stamped with the same generation as the choice, as it became busy at that
        // moment too.
        EXPECT_EQ(a->st[peer].inuse_gen, a->alloc_gen);
    }
    dev->cap7 = cap7;
    /* The slow DU's stamps were cleared when it was passed over. */
    reset_sel();
    // The same stamps as in the slow DU case, run alone so that DU 0's state can be examined after
    // DU 1 was chosen. The null exclusion pointer shows that this output is optional.
    a->st[0] = {0, 0, 0, 5, 30};
    u32 forced = 0, sp = 0;
    ASSERT_EQ(grab_empty_slot(dev, nullptr, 0, 0, 0, &forced, &sp, nullptr), 1);
    EXPECT_EQ(a->st[0].commit_gen, 0u);
    EXPECT_EQ(a->st[0].inuse_gen, 0u);
    EXPECT_EQ(a->ps[0].slowdu, 1u);
}

/* In the first META DU's write group with capability bit 7, a single-plane
 * choice takes only its own DU into use. */
TEST_F(DuSel, MetaGroupSharedSinglePlane)
{
    reset_sel();
    dev->cap7 = 1;
    // DU 12 carries metadata and DU 0 is its peer, so a write to DU 0 shares the group with it.
    // With the capability on, the group is not held out as it is in the choice cases.
    dev->du_mask[BTU_DUM_META][0] = bit(12);
    // All other DUs are erasing, which leaves DU 0 as the choice. DU 12 is deliberately not
    // erasing, so the single-plane answer comes from the shared metadata group.
    for (u32 d = 1; d < n; d++)
        if (d != 12)
            btu_m128_set(dev->du_mask[BTU_DUM_ERASE], d);
    u32 forced = 0, sp = 0;
    ASSERT_EQ(grab_empty_slot(dev, nullptr, 0, 0, 0, &forced, &sp, nullptr), 0);
    EXPECT_EQ(sp, 1u);
    // An ordinary choice would set bits 0 and 12. Here DU 12 stays free for the metadata writer,
    // and as no peer was taken there is no group release to note in RELDU_INUSE.
    EXPECT_EQ(mask(BTU_DUM_INUSE), bit(0));
    EXPECT_EQ(mask(BTU_DUM_RELDU_INUSE), 0u);
}

/* The sample runs every 2^k calls by DU count; a sample finding DUs still
 * held since the last one asks for a commit. */
TEST_F(DuSel, ForcedCommitSamplePeriodByDuCount)
{
    struct tcase {
        u32 dus, period;
    } cases[] = {{1, 256}, {2, 1}, {4, 1}, {5, 4}, {6, 8}, {8, 16}, {9, 32}, {10, 32}, {16, 64}, {17, 128},
                 {24, 128}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dus);
        reset_sel();
        // Only the DU count is changed; the pools and masks stay those of the 24-DU model.
        a->nslots = c.dus;
        // The sample is timed by the total of allocation calls, so starting at zero makes the call
        // number equal to the period.
        a->total_allocs = 0;
        // A bit left in the sampled mask stands for a DU that was in use at the previous sample
        // and has not been released since.
        dev->du_mask[BTU_DUM_SAMPLED][0] = bit(3);
        const u64 commits0 = a->forced_commits;
        u32 calls = 0, forced = 7, sp = 0;
        // forced keeps its 7 until a sample writes it. With 24 DUs, calls 1 to 127 leave it and
        // call 128 sets it to 1. No DU is committed here, so later calls find nothing to choose,
        // yet they still count towards the period. The limit of 300 lies above the longest period,
        // 256.
        while (forced == 7 && calls < 300) {
            grab_empty_slot(dev, nullptr, 0, 0, 0, &forced, &sp, nullptr);
            calls++;
        }
        EXPECT_EQ(calls, c.period);
        EXPECT_EQ(forced, 1u);
        EXPECT_EQ(a->forced_commits, commits0 + 1);
        // Each sample replaces the sampled mask with the DUs in use now, ready for comparison at
        // the next one.
        EXPECT_EQ(mask(BTU_DUM_SAMPLED), mask(BTU_DUM_INUSE));
        /* Nothing committed is still held at the next sample: no request. */
        dev->du_mask[BTU_DUM_SAMPLED][0] = dev->du_mask[BTU_DUM_SAMPLED][1] = 0;
        dev->du_mask[BTU_DUM_INUSE][0] = dev->du_mask[BTU_DUM_INUSE][1] = 0;
        forced = 7;
        // Exactly one more period brings the next sample. It still writes forced, this time 0, so
        // the 7 must be gone.
        for (u32 i = 0; i < c.period; i++)
            grab_empty_slot(dev, nullptr, 0, 0, 0, &forced, &sp, nullptr);
        EXPECT_EQ(forced, 0u);
    }
    a->nslots = n;
}

/* The allocator with its real source: a slot made ready from the pool, rows
 * stepped over bad erase blocks, retired segments and their credits. */
TEST_F(DuSel, SlowPathPreparesReplacesAndRetires)
{
    struct tcase {
        const char *name;
        u32 kind, planes;
        // Builds the slot and segment state after the slots were cleared; the request that follows
        // is for 16 blocks per plane.
        std::function<void()> shape;
        int rc;
        u32 du, flags;
        std::function<void(u32 pbn, u32 credits)> check;
    } cases[] = {
        {"empty slot gets a fresh segment", ASEG_KIND_DATA, 2, []() {}, 0, 0, ALLOC_FULL,
         [this](u32 pbn, u32) {
             struct btu_aseg_slot *sl = this->slot(0, 0);
             ASSERT_NE(sl->seg, nullptr);
             EXPECT_EQ(sl->seg->sf_seg_type, SEG_TYPE_ACTIVE);
             EXPECT_EQ(sl->seg->pool, 0u);
             EXPECT_EQ(pbn, this->first_pbn(sl->seg));
             EXPECT_EQ(sl->seg->alloc_ref, 32);
             EXPECT_EQ(sl->blocks_left, this->dev->d.blks_per_seg - 32);
             // A row is one erase block in each plane, 2 * EB blocks, of which this write took 16
             // per plane.
             EXPECT_EQ(sl->row_left, 2 * this->EB - 32);
             // Plane 1 starts one erase block after plane 0, so its next block is EB further on
             // plus the 16 just handed out.
             EXPECT_EQ(sl->plane[1].next_pbn, pbn + this->EB + 16);
         }},
        {"plane 1's first erase block unusable", ASEG_KIND_DATA, 2,
         [this]() {
             // Erase block 1 of a segment is plane 1's first. Every free segment of pool 0 is
             // marked, so the result does not depend on which one the allocator takes.
             for (u32 s = this->first_pool_seg; s < this->spp; s++)
                 fseg_set_nibble(this->seg(s), 1, 3);
         },
         0, 0, ALLOC_SINGLE_PLANE,
         [this](u32 pbn, u32) {
             struct btu_aseg_slot *sl = this->slot(0, 0);
             // The plane masks use bit p for plane p, so 2 means plane 1. The row then counts
             // plane 0's erase block alone, and the write gets 16 of its 32 blocks.
             EXPECT_EQ(sl->bad_planes, 2u);
             EXPECT_EQ(sl->cur_plane, 0u);
             EXPECT_EQ(sl->row_left, this->EB - 16);
             EXPECT_EQ(pbn, this->first_pbn(sl->seg));
             EXPECT_EQ(sl->seg->alloc_ref, 16);
         }},
        {"one plane: deactivated segment's credits", ASEG_KIND_DATA, 1,
         [this]() {
             struct btu_segh *g = this->old = this->take(0, SEG_TYPE_ACTIVE);
             g->aflag = SEG_AFLAG_DEACTIVATED;
             g->alloc_ref = 0;
             struct btu_aseg_slot *sl = this->slot(0, 0);
             // The slot is placed in the fourth erase block from the end with 10 blocks left
             // there, followed by three untouched erase blocks.
             const u32 e = this->ebs - 4;
             *sl = {};
             sl->seg = g;
             sl->plane[0] = {10, 3 * this->EB + 10, this->first_pbn(g) + e * this->EB + this->EB - 10};
             sl->blocks_left = sl->row_left = 3 * this->EB + 10;
         },
         0, 1, ALLOC_FULL,
         [this](u32, u32 credits) {
             // All blocks the deactivated segment had not handed out come back as credits: 10 from
             // the open erase block and 3 * EB from the rest.
             EXPECT_EQ(credits, 10 + 3 * this->EB);
             EXPECT_EQ(this->old->sf_seg_type, SEG_TYPE_PASSIVE);
             EXPECT_EQ(this->old->aflag, 0u);
             /* DU 0 was let go for this write, its slot left empty. */
             EXPECT_EQ(this->slot(0, 0)->seg, nullptr);
             EXPECT_FALSE(btu_m128_test(this->dev->du_mask[BTU_DUM_INUSE], 0));
             EXPECT_EQ(this->used.m[0], bit(1));
         }},
        {"USB segment that gave nothing goes passive", ASEG_KIND_USB, 2,
         [this]() {
             struct btu_segh *g = this->old = this->take(0, SEG_TYPE_USB_ACTIVE);
             g->aflag = SEG_AFLAG_DEACTIVATED;
             struct btu_aseg_slot *sl = this->slot(ASEG_KIND_USB, 0);
             *sl = {};
             sl->seg = g;
             // All blocks are still left, so no data was ever written to this USB segment and it
             // is closed as an ordinary passive one. The next case has 32 fewer and keeps the USB
             // type.
             sl->blocks_left = this->dev->d.blks_per_seg;
         },
         0, 1, ALLOC_FULL,
         [this](u32, u32) { EXPECT_EQ(this->old->sf_seg_type, SEG_TYPE_PASSIVE); }},
        {"USB segment that gave some goes USB-passive", ASEG_KIND_USB, 2,
         [this]() {
             struct btu_segh *g = this->old = this->take(0, SEG_TYPE_USB_ACTIVE);
             g->aflag = SEG_AFLAG_DEACTIVATED;
             struct btu_aseg_slot *sl = this->slot(ASEG_KIND_USB, 0);
             *sl = {};
             sl->seg = g;
             sl->blocks_left = this->dev->d.blks_per_seg - 32;
         },
         0, 1, ALLOC_FULL,
         [this](u32, u32) { EXPECT_EQ(this->old->sf_seg_type, SEG_TYPE_USB_PASSIVE); }},
        {"row too short for the request: the next row", ASEG_KIND_DATA, 2,
         [this]() {
             u32 pbn = 0, flags = 0, credits = 0;
             ASSERT_EQ(this->alloc(0, 0, &pbn, &flags, &credits), 0);
             btu_commit_alloc(this->dev, &this->used);
             struct btu_aseg_slot *sl = this->slot(0, 0);
             /* Eight blocks left in each plane's erase block. */
             for (u32 p = 0; p < 2; p++) {
                 // Moving the position by k has to be matched in the row, plane and segment
                 // counts, or the slot would claim blocks it has already passed.
                 const u32 k = sl->plane[p].row_avail - 8;
                 sl->plane[p].next_pbn += k;
                 sl->plane[p].row_avail = 8;
                 sl->plane[p].plane_left -= k;
                 sl->blocks_left -= k;
             }
             // The first allocation sent DU 0 to the end of the order; this makes it the first
             // choice again, with its slot still open.
             this->reset_sel();
         },
         0, 0, ALLOC_FULL,
         [this](u32 pbn, u32) {
             const u32 first = this->first_pbn(this->slot(0, 0)->seg);
             // The write needs 16 blocks in each plane and only 8 are left, so those 8 are given
             // up and it starts at erase blocks 2 and 3.
             EXPECT_EQ(pbn, first + 2 * this->EB);
             EXPECT_EQ(this->slot(0, 0)->plane[1].next_pbn, first + 3 * this->EB + 16);
         }},
        /* Last: these leave marks on pool 0's free segments. */
        {"plane 1 replaced around one bad column", ASEG_KIND_DATA, 2,
         [this]() {
             for (u32 s = this->first_pool_seg; s < this->spp; s++) {
                 fseg_set_nibble(this->seg(s), 1, 2);
                 // Lanes 0 and 1 form one pair. The segment header's mark and the card's bad-block
                 // record are set together so that they agree about plane 1.
                 this->mark_eb(s, 1, 0x3);
             }
         },
         0, 0, ALLOC_BBR_PLANE1,
         [this](u32, u32) {
             EXPECT_EQ(this->slot(0, 0)->part_bad_planes, 2u);
             EXPECT_FALSE(qftl_is_ro(this->dev));
         }},
        {"bad metadata slices of two columns: read-only", ASEG_KIND_DATA, 2,
         [this]() {
             // Lane 2 joins lanes 0 and 1, which the case before marked on the same erase blocks,
             // so a second column is hit. These two cases depend on their order.
             for (u32 s = this->first_pool_seg; s < this->spp; s++)
                 this->mark_eb(s, 1, 0x4);
             this->ro_lines = dmesg_count("NDM layout and segment header layout is not matching on pbn");
         },
         0, 0, ALLOC_BBR_PLANE1,
         [this](u32 pbn, u32) {
             EXPECT_TRUE(qftl_is_ro(this->dev));
             char line[96];
             // The message names plane 1's block, one erase block above the start of the write,
             // since that is the plane with the bad lanes.
             snprintf(line, sizeof(line), "layout is not matching on pbn %u seg no %u", pbn + this->EB,
                      btu_seg_of_pbn(this->dev, pbn)->sf_no);
             EXPECT_EQ(dmesg_count(line), this->ro_lines + 1) << line;
             // The allocation itself still returned 0. The read-only state is cleared by hand so
             // that it does not reach what follows.
             this->dev->btu_state_flags &= ~BTU_ST_RO;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_sel();
        for (u32 k = 0; k < ASEG_KINDS; k++)
            for (u32 d = 0; d < n; d++)
                *slot(k, d) = {};
        dev->planes = c.planes;
        c.shape();
        // Assertions inside a shape or a helper return only from that function; this stops the
        // loop before the allocator runs on a half-built slot.
        if (HasFatalFailure())
            break;
        u32 pbn = 0, flags = 0, credits = 0, forced = 0;
        const int rc = btu_alloc_blocks(dev, 16 * c.planes, &pbn, &used, c.kind, ALLOC_WTYPE_DW, 0, &forced,
                                        &flags, &credits, nullptr, 5);
        // Put back before the first assertion can leave the test, because the rest of the fixture
        // expects two planes.
        dev->planes = 2;
        ASSERT_EQ(rc, c.rc);
        EXPECT_EQ(flags, c.flags);
        EXPECT_TRUE(btu_m128_test(used.m, c.du));
        EXPECT_EQ(btu_seg_of_pbn(dev, pbn)->pool, c.du);
        c.check(pbn, credits);
        btu_commit_alloc(dev, &used);
        // The slots are wiped at the top of the loop without looking at them, so references must
        // be dropped here while the segment is still reachable.
        for (u32 k = 0; k < ASEG_KINDS; k++)
            for (u32 d = 0; d < n; d++)
                if (struct btu_segh *g = slot(k, d)->seg) {
                    g->alloc_ref = 0;
                    slot(k, d)->seg = nullptr;
                }
    }
    dev->planes = 2;
}

/* Nothing to choose: plain writes come back after a pass over the DUs,
 * GC keeps trying until a DU is given back, and with no space left at all
 * the object turns read-only. */
TEST_F(DuSel, SlowPathRetriesAndReadOnlyEnds)
{
    reset_sel();
    dev->du_mask[BTU_DUM_INUSE][0] = (1ull << 24) - 1;
    u32 pbn = 0, flags = 0, credits = 0;
    const s64 retry0 = a->alloc_retry.load();
    // With every DU in use a plain write does not wait. It returns -16 (EBUSY) after 23 counted
    // retries for 24 DUs.
    EXPECT_EQ(alloc(0, ALLOC_WTYPE_WRITE, &pbn, &flags, &credits), -16);
    EXPECT_EQ(a->alloc_retry.load() - retry0, (s64)n - 1);
    EXPECT_EQ(used.m[0], 0u);

    /* GC sleeps between passes and gets DU 4 once its writer commits; with
     * every DU shut out each pass starts its tried set anew. */
    const u32 resets0 = a->badtag_resets;
    // 1 is neither success nor an error code, so it tells the main thread that the allocation has
    // not returned yet.
    std::atomic<int> rc{1};
    // The thread gets its own set, as the fixture's used set belongs to the main thread.
    struct btu_used_dus gc_used = {};
    std::thread gc([&] {
        u32 p = 0, f = 0, cr = 0, forced = 0;
        rc = btu_alloc_blocks(dev, 32, &p, &gc_used, ASEG_KIND_GC, ALLOC_WTYPE_GC, 0, &forced, &f, &cr, nullptr, 2);
    });
    // The count includes the 23 retries of the plain write. Reaching 96 therefore means at least
    // 73 by GC, three full passes over 24 DUs, which is what the check of at least three resets
    // below rests on.
    while (a->alloc_retry.load() - retry0 < 4 * (s64)n)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rc.load(), 1);
    // The GC thread is reading the masks at the same time, so the change and the release are made
    // under the lock that guards them.
    spin_lock(&dev->aseg_lock);
    // The in-use bits were set by hand without this mark. It makes the release cover the whole
    // write group; if DU 16 stayed in use, it would keep its partner DU 4 out.
    btu_m128_set(dev->du_mask[BTU_DUM_RELDU_INUSE], 4);
    btu_release_du(dev, 4);
    spin_unlock(&dev->aseg_lock);
    gc.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(gc_used.m[0], bit(4));
    EXPECT_GE(a->badtag_resets - resets0, 3u);
    EXPECT_NE(slot(ASEG_KIND_GC, 4)->seg, nullptr);
    btu_commit_alloc(dev, &gc_used);

    /* GC with only a blocked DU left, and that one without a free segment:
     * after slot count x 1000 passes the object gives up, read-only. */
    reset_sel();
    dev->du_mask[BTU_DUM_ERASE][0] = ((1ull << 24) - 1) & ~bit(3);
    // GC may take a blocked DU, so DU 3 remains a candidate on every pass and is refused only for
    // its empty pool. Only the pass limit, 24 * 1000, ends the loop.
    dev->du_mask[BTU_DUM_BLOCKED][0] = bit(3);
    pool(3)->free = 0;
    const int cannot = dmesg_count("Alloc block: Cannot allocate blocks");
    EXPECT_EQ(alloc(ASEG_KIND_GC, ALLOC_WTYPE_GC, &pbn, &flags, &credits), -30);
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_EQ(dmesg_count("Alloc block: Cannot allocate blocks"), cannot + 1);
    EXPECT_EQ(used.m[0], 0u);
    dev->btu_state_flags &= ~BTU_ST_RO;

    /* No free and no dirty segment anywhere. */
    reset_sel();
    // Only the counters are emptied; the trees still hold segments. The decision that no space is
    // left is made from the counters, and here it comes at once instead of after many passes.
    for (u32 p = 0; p < n; p++)
        pool(p)->free = 0;
    const int lines = dmesg_count("Alloc block: no free segments left");
    EXPECT_EQ(alloc(0, ALLOC_WTYPE_WRITE, &pbn, &flags, &credits), -30);
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_EQ(dmesg_count("Alloc block: no free segments left"), lines + 1);
    dev->btu_state_flags &= ~BTU_ST_RO;
}

/* Alloc and commit in turn visit the DUs least recently chosen first; a
 * try that could only get part of a write puts its DU first for the next
 * delayed write. */
TEST_F(DuSel, AllocCommitPairsVisitDusInLruOrder)
{
    reset_sel();
    // Two calls beyond a full round show the order wrapping to DUs 0 and 1, and leave DU 2 as the
    // least recently chosen for the next step.
    for (u32 i = 0; i < n + 2; i++) {
        u32 pbn = 0, flags = 0, credits = 0;
        ASSERT_EQ(alloc(0, ALLOC_WTYPE_WRITE, &pbn, &flags, &credits), 0);
        EXPECT_EQ(used.m[0], bit(i % n)) << i;
        EXPECT_EQ(btu_seg_of_pbn(dev, pbn)->pool, i % n);
        btu_commit_alloc(dev, &used);
        // The commit must release the peer as well, or DU 12 would be held out when its turn
        // comes.
        EXPECT_EQ(mask(BTU_DUM_INUSE), 0u);
    }
    /* DU 2's plane 0 runs ahead: only single-plane runs are left there. */
    const u32 d = a->du_lru[0];
    ASSERT_EQ(d, 2u);
    struct btu_aseg_slot *sl = slot(0, d);
    // The planes no longer stand at matching positions, so 32 blocks across both planes cannot be
    // formed. The position is put back after the try, so the later allocation can succeed.
    sl->plane[1].next_pbn -= 16;
    u32 pbn = 0, forced = 0, credits = 0;
    // A single try that returns -11 (EAGAIN) instead of moving on to another DU, which lets the
    // test see the skipped mark before a later choice clears it.
    ASSERT_EQ(btu_try_alloc_blocks(dev, 32, &pbn, &used, 0, ALLOC_WTYPE_DW, 0, &forced, &credits, nullptr, 6), -11);
    sl->plane[1].next_pbn += 16;
    EXPECT_EQ(mask(BTU_DUM_SKIPPED), bit(d));
    u32 flags = 0;
    ASSERT_EQ(alloc(0, ALLOC_WTYPE_DW, &pbn, &flags, &credits), 0);
    EXPECT_EQ(used.m[0], bit(d));
    // The DU was taken through the skipped mask and not by its place in the LRU order.
    EXPECT_EQ(a->ps[d].skip, 1u);
    btu_commit_alloc(dev, &used);

    const std::string t = reg("psel_stats");
    EXPECT_EQ(t.rfind("Pool    skip        slowdu       sel-f", 0), 0u) << t.substr(0, 200);
    // DU 0 shows two regular choices, from rounds 0 and 24 of the loop, and none through the
    // skipped mask or the slow check.
    EXPECT_NE(t.find("avg(x1000)  atype wtype\n00  000000000000 000000000000 000000000002 "), std::string::npos)
        << t.substr(0, 400);
}

/* With the data/GC segment maps a fresh segment is recorded for its kind:
 * a record in the log's ring, left for the write's own update to publish.
 * A DU given up for its deactivated segment opens none, so one write
 * takes one record, as its caller reserved. */
TEST_F(DuSel, FreshSegmentsRecordedInTheSegmentMaps)
{
    const u64 fw = dev->feature_word;
    dev->feature_word |= 0x800;
    struct btu_mtlog_ctx *ctx = mtlog_ring_up(dev);
    struct tcase {
        u32 kind, wtype, aflag;
        // Negative block numbers mark the segment records in the log, -9 for data and -8 for GC. A
        // USB segment writes no record.
        s64 lbn;
        size_t recs;
        bool deactivated;       /* DU 0, chosen first, holds a deactivated segment */
        u32 du;
    } cases[] = {
        {ASEG_KIND_DATA, ALLOC_WTYPE_WRITE, 2, -9, 1, false, 0},
        {ASEG_KIND_GC, ALLOC_WTYPE_GC, 4, -8, 1, false, 0},
        {ASEG_KIND_USB, ALLOC_WTYPE_DW, 0, 0, 0, false, 0},
        {ASEG_KIND_DATA, ALLOC_WTYPE_DW, 2, -9, 1, true, 1},
        {ASEG_KIND_GC, ALLOC_WTYPE_GC, 4, -8, 1, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind * 10 + c.deactivated);
        reset_sel();
        struct btu_segh *dead = nullptr;
        if (c.deactivated) {
            // DU 0's slot makes room for the deactivated segment. DU 1's is emptied too, so that
            // the write that moves there has to open a fresh segment and take its one record.
            for (u32 d = 0; d < 2; d++) {
                if (slot(c.kind, d)->seg)
                    slot(c.kind, d)->seg->alloc_ref = 0;
                *slot(c.kind, d) = {};
            }
            dead = take(0, SEG_TYPE_ACTIVE);
            ASSERT_NE(dead, nullptr);
            dead->aflag = SEG_AFLAG_DEACTIVATED | c.aflag;
            struct btu_aseg_slot *sl = slot(c.kind, 0);
            sl->seg = dead;
            // The slot is set as if the first row had been used up: two erase blocks gone from the
            // segment, one from each plane, and the planes waiting at erase blocks 2 and 3.
            sl->blocks_left = dev->d.blks_per_seg - 2 * EB;
            sl->row_left = 0;
            for (u32 p = 0; p < 2; p++)
                sl->plane[p] = {0, dev->d.blks_per_seg / 2 - EB, first_pbn(dead) + (2 + p) * EB};
        }
        // Both positions are read before the allocation: rear is also the index where its record
        // will appear.
        const u32 rear = ctx->desc->rear, published = ctx->wr_thread.published.load();
        u32 pbn = 0, flags = 0, credits = 0, nrec = 0;
        ASSERT_EQ(alloc(c.kind, c.wtype, &pbn, &flags, &credits, &nrec), 0);
        EXPECT_EQ(used.m[0], bit(c.du));
        if (dead) {
            EXPECT_EQ(dead->sf_seg_type, SEG_TYPE_PASSIVE);
            EXPECT_EQ(slot(c.kind, 0)->seg, nullptr);
        }
        struct btu_segh *g = slot(c.kind, c.du)->seg;
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(nrec, c.recs);
        EXPECT_EQ(g->aflag, c.aflag);
        // The ring moves by exactly the number reported in nrec. A record for the abandoned DU 0
        // would make it two and exceed what the caller reserved.
        ASSERT_EQ(ctx->desc->rear - rear, c.recs);
        if (c.recs) {
            const struct mt_map_buf_entry *e = get_map_buf_from_index(dev, rear);
            // The field is read as signed because the special numbers are negative.
            EXPECT_EQ((s64)e->lbn, c.lbn);
            EXPECT_EQ(e->pbn, first_pbn(g));
            EXPECT_EQ(e->mattr, MTLOG_ATTR_SPECIAL);
            EXPECT_EQ(*get_caller_buf_from_index(dev, rear), 5u);
        }
        // The record is in the ring but not yet published; the log's writer must not see it before
        // the write's own update.
        EXPECT_EQ(ctx->wr_thread.published.load(), published);
        btu_commit_alloc(dev, &used);
    }
    // The ring is taken down while the feature bit is still set, the reverse of the order used to
    // bring it up.
    mtlog_ring_down(dev);
    dev->feature_word = fw;
}

/* Write type 3: runs from one segment of each DU in turn, taken from the
 * worn end of the pool; bad erase blocks are stepped over, a DU in use is
 * asked to commit first, and one that cannot is passed over. */
struct fc_rec {
    // Each call is kept as the DU and flags * 10 + wait, so one number checks both: flags 3
    // without waiting is 30.
    std::vector<std::pair<u32, u32>> calls;
    int rc = 0;
};
int fc_fn(void *arg, u32 du, u32 flags, u32 wait)
{
    auto *r = static_cast<fc_rec *>(arg);
    r->calls.emplace_back(du, flags * 10 + wait);
    // The steered result decides whether the allocator may take the DU or has to pass over it.
    return r->rc;
}

TEST_F(DuSel, WearLevellingRunsFromOneSegment)
{
    reset_sel();
    fc_rec fc;
    qftl_register_force_commit_callback(dev, fc_fn, &fc);
    u32 pbn = 0, flags = 0, credits = 0;
    ASSERT_EQ(alloc(0, ALLOC_WTYPE_WRWL, &pbn, &flags, &credits), 0);
    EXPECT_EQ(flags, (u32)ALLOC_SINGLE_PLANE);
    struct btu_segh *g = a->wrwl.seg;
    ASSERT_NE(g, nullptr);
    // The turn starts at DU 1, not at DU 0, and each full segment moves it on.
    EXPECT_EQ(g->pool, 1u);
    EXPECT_EQ(pbn, first_pbn(g));
    // 32 blocks were asked for, but a single-plane run holds 16.
    EXPECT_EQ(g->alloc_ref, 16);
    // With capability bit 6 the wear-levelling writer occupies its DU alone; without it, the peer
    // is occupied too.
    const auto group = [&](u32 d) { return dev->cap6 ? bit(d) : bit(d) | bit(d + 12); };
    EXPECT_EQ(mask(BTU_DUM_WRWL), group(1));
    EXPECT_TRUE(fc.calls.empty());
    // This write type holds its DU through BTU_DUM_WRWL and not through the used set, so no
    // btu_commit_alloc() follows these calls.
    EXPECT_EQ(used.m[0], 0u);
    /* The worn end of the pool: no free segment of DU 1 has more erases. */
    for (u32 t : {BTU_TREE_F0, BTU_TREE_F1})
        for (struct btu_segh *f = seg_tree_first(&pool(1)->t[t]); f; f = seg_tree_next(f))
            EXPECT_LE(f->sf_erase_count, g->sf_erase_count);
    ASSERT_EQ(alloc(0, ALLOC_WTYPE_WRWL, &pbn, &flags, &credits), 0);
    EXPECT_EQ(pbn, first_pbn(g) + 16);

    /* The next erase block of the segment is bad on the card. */
    a->wrwl.off = EB;
    const u64 off = (u64)g->wb_start * dev->wb_size + (u64)EB * dev->blk_size;
    ASSERT_EQ(ndm_block_mark_bad_common(zn, (s64)off, dev->eb_size, 0x3, 1, 0), 0);
    ASSERT_EQ(alloc(0, ALLOC_WTYPE_WRWL, &pbn, &flags, &credits), 0);
    EXPECT_EQ(pbn, first_pbn(g) + 2 * EB);

    /* Full: the segment goes passive; DU 2's writer commits first, DU 3's
     * cannot and is passed over for DU 4. */
    a->wrwl.off = dev->d.blks_per_seg;
    dev->du_mask[BTU_DUM_INUSE][0] = bit(2);
    fc.rc = 0;
    ASSERT_EQ(alloc(0, ALLOC_WTYPE_WRWL, &pbn, &flags, &credits), 0);
    EXPECT_EQ(g->sf_seg_type, SEG_TYPE_PASSIVE);
    EXPECT_EQ(a->wrwl.seg->pool, 2u);
    ASSERT_EQ(fc.calls.size(), 1u);
    EXPECT_EQ(fc.calls[0], std::make_pair(2u, 30u));
    // The old DU's bits must be gone as well, or its group would stay reserved after the segment
    // was closed.
    EXPECT_EQ(mask(BTU_DUM_WRWL), group(2));

    a->wrwl.off = dev->d.blks_per_seg;
    // DU 15 is the peer of DU 3. The commit is requested from the DU that is really in use, so the
    // recorded call names 15, and its refusal rules out DU 3.
    dev->du_mask[BTU_DUM_INUSE][0] = bit(15);
    fc.rc = -11;
    fc.calls.clear();
    ASSERT_EQ(alloc(0, ALLOC_WTYPE_WRWL, &pbn, &flags, &credits), 0);
    EXPECT_EQ(a->wrwl.seg->pool, 4u);
    ASSERT_EQ(fc.calls.size(), 1u);
    EXPECT_EQ(fc.calls[0].first, 15u);
    EXPECT_EQ(mask(BTU_DUM_WRWL), group(4));

    /* Every DU carries metadata, and metadata DUs are not taken without
     * capability bit 6: refused after one round. */
    const u32 cap6 = dev->cap6;
    dev->cap6 = 0;
    a->wrwl.off = dev->d.blks_per_seg;
    dev->du_mask[BTU_DUM_INUSE][0] = 0;
    dev->du_mask[BTU_DUM_META][0] = (1ull << 24) - 1;
    const int lines = dmesg_count("Unable to get active segment for write");
    EXPECT_EQ(alloc(0, ALLOC_WTYPE_WRWL, &pbn, &flags, &credits), -30);
    EXPECT_EQ(dmesg_count("Unable to get active segment for write"), lines + 1);
    // The full segment was closed before the search failed, so neither a segment nor a reserved DU
    // may be left behind.
    EXPECT_EQ(a->wrwl.seg, nullptr);
    EXPECT_EQ(mask(BTU_DUM_WRWL), 0u);
    dev->cap6 = cap6;
    // The registered argument points at the local fc, so the callback has to go before the test
    // returns.
    qftl_unregister_force_commit_callback(dev);
}

} // namespace

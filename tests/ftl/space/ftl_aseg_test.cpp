/* Active segments: the full start-up's slots, work groups and passive
 * marking, commits, puts, deactivation, the USB allocation marks, closing
 * a DU after a write error, "active" and the shutdown's check. */
#include <gtest/gtest.h>

#include "ftl/fixture/ftl_fseg_fixture.h"
#include "ftl/src/alloc/btu_aseg.h"

namespace {

// Every test starts on a mounted device, but full() is left to the tests, so that one of them can
// plant segment types before the start-up runs.
class Aseg : public FsegTest {
protected:
    void SetUp() override
    {
        FsegTest::SetUp();
        mounted();
    }
    // Reads word 0 of the mask only, so it covers DUs 0 to 63, the same range bits() can build.
    u64 mask(u32 which) const { return dev->du_mask[which][0]; }
    static u64 bits(std::initializer_list<u32> l)
    {
        u64 m = 0;
        for (u32 b : l)
            m |= 1ull << b;
        return m;
    }
    /* A slot of DU d holding segment s as an active segment of type t. */
    struct btu_aseg_slot *fill(u32 kind, u32 d, u32 s, u32 t)
    {
        // The segment's type is overwritten in place and the slot keeps a pointer to it. The other
        // slot fields stay as they were; the slot is returned so that the caller can set them.
        struct btu_aseg_slot *sl = &dev->aseg->slots[kind][d];
        seg(s)->sf_seg_type = t;
        sl->seg = seg(s);
        return sl;
    }
    u32 first_pbn(u32 s) const { return s * dev->d.blks_per_seg; }
};

/* Nothing survives a restart active; each DU's work group is itself and its
 * peer of the same write-group index (d and d + 12 on the model). */
TEST_F(Aseg, StartUpMarksActiveSegmentsPassiveAndBuildsWorkGroups)
{
    struct tcase {
        u32 type, after;
    } cases[] = {
        {SEG_TYPE_ACTIVE, SEG_TYPE_PASSIVE},
        {SEG_TYPE_USB_ACTIVE, SEG_TYPE_USB_PASSIVE},
        {SEG_TYPE_ACTIVE | SEG_TYPE_UE, SEG_TYPE_PASSIVE | SEG_TYPE_UE},
        {SEG_TYPE_META_ACTIVE, SEG_TYPE_META_ACTIVE},
        {SEG_TYPE_PASSIVE, SEG_TYPE_PASSIVE},
    };
    const u32 base = first_pool_seg;
    // The types must be in place before full(), because the marking happens during that start-up.
    for (u32 k = 0; k < 5; k++)
        seg(base + k)->sf_seg_type = cases[k].type;
    full();
    ASSERT_FALSE(HasFatalFailure());
    for (u32 k = 0; k < 5; k++)
        EXPECT_EQ(seg(base + k)->sf_seg_type, cases[k].after) << std::hex << cases[k].type;
    // Only the first three rows change type; META_ACTIVE and PASSIVE segments are left alone and
    // log nothing.
    EXPECT_EQ(dmesg_count("active marking passive"), 3);
    EXPECT_EQ(dmesg_count("Found segment " + std::to_string(base + 1) + " type 42 active marking passive"), 1);
    EXPECT_EQ(dmesg_count("Initializing the ACTIVE segments"), 1);
    const u32 n = dev->aseg->nslots;
    ASSERT_EQ(n, dev->num_dus);
    for (u32 d = 0; d < n; d++) {
        SCOPED_TRACE(d);
        // The pairing is symmetric: with 24 DUs, DU 3 gets bits 3 and 15, and DU 15 gets the same
        // two bits.
        EXPECT_EQ(dev->wg_mask[d][0], bits({d, d < n / 2 ? d + n / 2 : d - n / 2}));
        EXPECT_EQ(dev->aseg->du_lru[d], d);
        EXPECT_EQ(dev->aseg->st[d].wtype, 1u);
        for (u32 k = 0; k < ASEG_KINDS; k++)
            EXPECT_EQ(dev->aseg->slots[k][d].seg, nullptr);
    }
    EXPECT_EQ(dev->aseg->alloc_gen, 1u);
}

/* A DU selected with its write group releases the whole group. */
TEST_F(Aseg, CommitReleasesTheDuOrItsWriteGroup)
{
    full();
    ASSERT_FALSE(HasFatalFailure());
    // A bit in reldu decides whether the peer goes too. In "group", DU 3 is in reldu, so 3 and 15
    // leave both masks and 4 stays in use. In "alone" reldu is empty, so 15 stays. In "two DUs"
    // only 4 is in reldu: 3 goes alone, 4 takes 16 with it, and 15 remains.
    struct ccase {
        const char *name;
        u64 used, inuse, reldu, sampled;
        u64 inuse_after, sampled_after;
        u64 committed;              /* DUs whose commit generation is set */
    } cases[] = {
        {"group", bits({3}), bits({3, 15, 4}), bits({3}), bits({3, 15}), bits({4}), 0, bits({3, 15})},
        {"alone", bits({3}), bits({3, 15}), 0, bits({3, 15}), bits({15}), bits({15}), bits({3})},
        {"two DUs", bits({3, 4}), bits({3, 4, 15, 16}), bits({4}), 0, bits({15}), 0, bits({3, 4, 16})},
        {"empty bitmap", 0, bits({3, 15}), bits({3}), bits({3}), bits({3, 15}), bits({3}), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dev->du_mask[BTU_DUM_INUSE][0] = c.inuse;
        dev->du_mask[BTU_DUM_RELDU_INUSE][0] = c.reldu;
        dev->du_mask[BTU_DUM_SAMPLED][0] = c.sampled;
        // With all commit generations at 0 and the allocation generation at 7, a 7 found
        // afterwards can only have been stamped by this commit.
        for (auto &st : dev->aseg->st)
            st.commit_gen = 0;
        dev->aseg->alloc_gen = 7;
        struct btu_used_dus used = {{c.used, 0}, 0};
        btu_commit_alloc(dev, &used);
        // The commit consumes the caller's bitmap, leaving its first word empty.
        EXPECT_EQ(used.m[0], 0u);
        EXPECT_EQ(mask(BTU_DUM_INUSE), c.inuse_after);
        EXPECT_EQ(mask(BTU_DUM_SAMPLED), c.sampled_after);
        // Only the used DUs lose their reldu bit; with an empty bitmap, DU 3 keeps it.
        EXPECT_EQ(mask(BTU_DUM_RELDU_INUSE), c.reldu & ~c.used);
        u64 got = 0;
        for (u32 d = 0; d < dev->aseg->nslots; d++)
            got |= dev->aseg->st[d].commit_gen == 7 ? 1ull << d : 0;
        EXPECT_EQ(got, c.committed);
        EXPECT_EQ(qftl_btu_num_du_inuse(dev), (u32)__builtin_popcountll(c.inuse_after));
    }
}

/* Puts, deactivation and the newest USB allocation of each DU. */
TEST_F(Aseg, PutsDeactivationAndUsbMarks)
{
    full();
    ASSERT_FALSE(HasFatalFailure());
    const u32 s = first_pool_seg, p0 = first_pbn(s);
    seg(s)->alloc_ref = 32;
    qftl_btu_put_blocks(dev, 16, p0 + 5);
    EXPECT_EQ(seg(s)->alloc_ref, 16);
    // Any block of the segment finds the same count: block 5 takes it from 32 to 16, and the last
    // block takes it to 0. One block further would belong to the next segment.
    qftl_btu_put_blocks(dev, 16, p0 + dev->d.blks_per_seg - 1);
    EXPECT_EQ(seg(s)->alloc_ref, 0);

    struct dcase {
        u32 type;
        bool deact;
    } dc[] = {{SEG_TYPE_ACTIVE, true}, {SEG_TYPE_USB_ACTIVE, true}, {SEG_TYPE_PASSIVE, false}, {SEG_TYPE_FREE, false}};
    for (const auto &c : dc) {
        seg(s)->sf_seg_type = c.type;
        // Reset for each row, so that the PASSIVE and FREE rows do not start with what the ACTIVE
        // rows left behind.
        seg(s)->aflag = 0;
        qftl_notify_bad_blocks(dev, p0 + 7);
        EXPECT_EQ(seg_check_deactivated(seg(s)), c.deact) << std::hex << c.type;
    }

    /* Two segments of one DU: a newer sequence wins, a lower pbn of the same sequence does not. */
    const u32 a = s, b = s + 1;
    // The record is kept per pool, so both segments must share one; otherwise the calls for b
    // would update a different record from the one r refers to.
    ASSERT_EQ(seg(a)->pool, seg(b)->pool);
    const struct du_lock_rec &r = dev->aseg->du_lock[seg(a)->pool];
    // The rows build on each other, so their order matters. Offset 10 is recorded, 4 is ignored as
    // lower, and 11 moves it on. Segment b at sequence 4 loses despite its higher pbn, then wins
    // at sequence 6 even with offset 1.
    struct ucase {
        u32 segno, aseq, off;
        u32 want_aseq, want_pbn_seg, want_off;
    } uc[] = {
        {a, 5, 10, 5, a, 10}, {a, 5, 4, 5, a, 10}, {a, 5, 11, 5, a, 11}, {b, 4, 90, 5, a, 11}, {b, 6, 1, 6, b, 1},
    };
    for (const auto &c : uc) {
        seg(c.segno)->aseq = c.aseq;
        // The return value is the sequence of the segment passed in, even when the record does not
        // move: the row with sequence 4 returns 4 while the record stays at 5.
        EXPECT_EQ(qftl_btu_set_usb_alloc_data(dev, first_pbn(c.segno) + c.off), c.aseq);
        EXPECT_EQ(r.aseq, c.want_aseq);
        EXPECT_EQ(r.pbn, first_pbn(c.want_pbn_seg) + c.want_off);
    }
}

/* A write error closes the DU's slots named by which. */
TEST_F(Aseg, DeactivatingAPoolClosesItsSlots)
{
    full();
    ASSERT_FALSE(HasFatalFailure());
    // Values 0 and 2 close the DATA and USB slots together, 1 closes only GC, and 3 closes all
    // three.
    struct pcase {
        u32 which;
        bool data, gc;              /* closed */
    } cases[] = {{0, true, false}, {1, false, true}, {2, true, false}, {3, true, true}};
    const u32 d = 5, s = d * spp;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.which);
        fill(ASEG_KIND_DATA, d, s, SEG_TYPE_ACTIVE);
        fill(ASEG_KIND_USB, d, s + 1, SEG_TYPE_USB_ACTIVE);
        fill(ASEG_KIND_GC, d, s + 2, SEG_TYPE_ACTIVE);
        // Odd values run with the DU set in BLOCKED, even ones with it set in MB. Both masks are
        // cleared after the call so that the next row sees only its own bit.
        dev->du_mask[c.which & 1 ? BTU_DUM_BLOCKED : BTU_DUM_MB][0] = bits({d});
        pool_deactivate_and_mark_passive(dev, d, c.which);
        dev->du_mask[BTU_DUM_BLOCKED][0] = dev->du_mask[BTU_DUM_MB][0] = 0;
        const auto &sl = dev->aseg->slots;
        EXPECT_EQ(sl[ASEG_KIND_DATA][d].seg == nullptr, c.data);
        EXPECT_EQ(sl[ASEG_KIND_USB][d].seg == nullptr, c.data);
        EXPECT_EQ(sl[ASEG_KIND_GC][d].seg == nullptr, c.gc);
        // The type follows the slot: a closed segment turns passive within its own family,
        // USB_ACTIVE to USB_PASSIVE, and one that stays open keeps its type.
        EXPECT_EQ(seg(s)->sf_seg_type, c.data ? SEG_TYPE_PASSIVE : SEG_TYPE_ACTIVE);
        EXPECT_EQ(seg(s + 1)->sf_seg_type, c.data ? SEG_TYPE_USB_PASSIVE : SEG_TYPE_USB_ACTIVE);
        EXPECT_EQ(seg(s + 2)->sf_seg_type, c.gc ? SEG_TYPE_PASSIVE : SEG_TYPE_ACTIVE);
        // Slots that the call left open still point at their segments, so they are emptied before
        // the next row.
        for (u32 k = 0; k < ASEG_KINDS; k++)
            dev->aseg->slots[k][d].seg = nullptr;
    }
}

/* "active" shows each filled slot; an uncommitted DU at shutdown is
 * reported once per kind. */
TEST_F(Aseg, ActiveFileAndShutdownCheck)
{
    full();
    ASSERT_FALSE(HasFatalFailure());
    const u32 d = 7, s = d * spp + 3;
    struct btu_aseg_slot *sl = fill(ASEG_KIND_DATA, d, s, SEG_TYPE_ACTIVE);
    sl->plane[0].next_pbn = first_pbn(s) + 64;
    sl->row_left = 96;
    sl->allocs = 64;
    sl->last_count = 32;
    sl->selected = 2;
    seg(s)->alloc_ref = 32;
    fill(ASEG_KIND_USB, 1, s + 1, SEG_TYPE_USB_ACTIVE)->selected = 1;
    dev->du_mask[BTU_DUM_INUSE][0] = bits({d});
    char row[128];
    snprintf(row, sizeof(row), "%02d:%02d\tDATA\t%04u\t%04u:%04u\t%04d\t%08u:%02u\t\t%08llu:%08llu\n", d, d, s,
             first_pbn(s) + 64, 96, 32, 64, 32, 2ull, 0ull);
    const std::string t = reg("active");
    // The mask is printed in hex: DU 7 alone is 1 << 7, which is 80. Finding the text at position
    // 0 means the output starts with it.
    EXPECT_EQ(t.rfind("Alloc retry: 0 inuse:80 meta:", 0), 0u) << t;
    EXPECT_NE(t.find("\nS No.\tType\tSeg No\tOffset (seg:eb)\tRef\tallocs (total:last)\tSlot (selected:reused)\t"
                     "sel_stats\n"),
              std::string::npos);
    EXPECT_NE(t.find(row), std::string::npos) << t;
    // The first number is the slot's DU, here 1, while the second comes from the pool of the
    // segment it holds.
    snprintf(row, sizeof(row), "\n01:%02u\tUSB \t", seg(s + 1)->pool);
    EXPECT_NE(t.find(row), std::string::npos) << t;
    // The four lines are the status line, the header and the two filled slots; empty slots print
    // nothing.
    EXPECT_EQ((size_t)std::count(t.begin(), t.end(), '\n'), 4u);
    // The slots are emptied but DU 7 stays in the INUSE mask, so the three errors expected below
    // come from that bit, one for each kind. This has to precede the deinit, after which dev->aseg
    // is null.
    for (u32 k = 0; k < ASEG_KINDS; k++)
        dev->aseg->slots[k][d].seg = dev->aseg->slots[k][1].seg = nullptr;
    btu_aseg_deinit2(dev);
    EXPECT_EQ(dmesg_count("Error: Slot 7 still in use"), 3);
    EXPECT_EQ(dev->aseg, nullptr);
    // The mask belongs to dev and outlives aseg, so the bit is still there to be cleared.
    dev->du_mask[BTU_DUM_INUSE][0] = 0;
}

} // namespace

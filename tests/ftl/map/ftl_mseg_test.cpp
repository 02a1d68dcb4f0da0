/* The map segments on the card model: where copy sets land, reads proved
 * copy by copy, repair, write failures and collection. */
#include "ftl/fixture/mseg_fixture.h"

#include "ftl/src/core/btu_bad_query.h"
#include "ftl/src/core/btu_wg.h"
#include "ftl/src/core/qftl_btu.h"
#include "gen2/hw_exec.h"

namespace {

class Mseg : public MsegTest {
protected:
    static constexpr u32 CARD = 1024;
    u32 E() const { return m->node_size / m->entry_size; }
    /* A node of distinct values whose reserved-tail entries are empty, and
     * its CRC. */
    std::vector<u8> node(u32 v0)
    {
        std::vector<u8> b(m->node_size);
        const u32 bpw = dev->d.fb_per_wb, keep = bpw - m->ecc_fb_per_wb;
        for (u32 i = 0; i < E(); i++) {
            const u32 v = i % bpw < keep ? v0 + i : 0xFFFFFFFEu;
            memcpy(&b[i * 4], &v, 4);
        }
        return b;
    }
    /* mseg_write of a copy of n; the location it reports. */
    u32 write_node(const std::vector<u8> &n)
    {
        std::vector<u8> b(n);
        u32 loc = 0;
        EXPECT_EQ(mseg_write(dev, b.data(), &loc, 16), 0);
        return loc;
    }
    /* The compacted payload of n: what one copy holds on flash. */
    std::vector<u8> compact(const std::vector<u8> &n)
    {
        std::vector<u8> out;
        const u32 bpw = dev->d.fb_per_wb, keep = bpw - m->ecc_fb_per_wb;
        for (u32 i = 0; i < E(); i++)
            if (i % bpw < keep)
                out.insert(out.end(), n.begin() + i * 4, n.begin() + i * 4 + 4);
        return out;
    }
    /* The WBs of a copy set as the card takes them: each row of a WB's data
     * part holds a stripe of every copy side by side. bad[c] is a column of
     * copy c (0 or 1 within the copy; -1 none) whose bytes are spoiled. */
    std::vector<std::vector<u8>> set_image(const std::vector<u8> &payload, const int bad[2])
    {
        const u32 copies = dev->map_copies, stripe = dev->rb_size / copies, col = 2 * dev->slice_row_size;
        const u32 per_wb = wb_data() / copies, nwb = (u32)payload.size() / per_wb;
        std::vector<std::vector<u8>> wbs(nwb, std::vector<u8>(wb_data()));
        for (u32 w = 0; w < nwb; w++)
            for (u32 r = 0; r < wb_data() / dev->rb_size; r++)
                for (u32 c = 0; c < copies; c++) {
                    u8 *dst = &wbs[w][r * dev->rb_size + c * stripe];
                    memcpy(dst, &payload[w * per_wb + r * stripe], stripe);
                    if (bad[c] >= 0)
                        for (u32 k = 0; k < col; k++)
                            dst[bad[c] * col + k] ^= 0x5A;
                }
        return wbs;
    }
    /* A free segment of any pool for kind; the erase thread frees them as
     * it goes. */
    struct btu_segh *take_free(u32 kind)
    {
        struct btu_segh *g = nullptr;
        for (u32 t = 0; !g && t < 20000; t++) {
            g = btu_get_free_seg(dev, kind, t % dev->num_dus, 2, 0);
            if (!g && t % dev->num_dus == dev->num_dus - 1)
                msleep(5);
        }
        return g;
    }
    /* A frozen card answers nothing until thawed as a power cycle would. */
    void thaw() { ASSERT_EQ(ndm_test_thaw_card(zn), 0); }
    int read_node(u32 loc, u32 crc, u32 first, u32 count, std::vector<u8> &out)
    {
        out.assign(m->node_size, 0);
        return mseg_read(dev, out.data(), loc, crc, first, count, nullptr);
    }
};

} // namespace

/* Every copy set reads back exactly as written, whatever part of the node
 * is asked for, across erase-block and segment boundaries; the two copies
 * lie side by side in each row of the WB. */
TEST_F(Mseg, NodesReadBackExactlyAcrossPartsAndBoundaries)
{
    rmap_up(CARD, CARD);
    ASSERT_FALSE(HasFatalFailure());
    const u32 sets_per_eb = dev->wbs_per_eb / mseg_wbs_per_set(dev);
    const u32 sets_per_seg = dev->wbs_per_seg / mseg_wbs_per_set(dev);
    /* The first, the last of an erase block and the first of the next, the
     * last of the segment and the first of the next segment. */
    const std::vector<u32> keep = {0, sets_per_eb - 1, sets_per_eb, sets_per_seg - 1, sets_per_seg};
    std::vector<std::pair<u32, std::vector<u8>>> kept;
    std::vector<u32> locs;
    for (u32 i = 0; i <= sets_per_seg; i++) {
        std::vector<u8> n = node(1000u * i);
        const u32 loc = write_node(n);
        ASSERT_FALSE(HasFailure()) << i;
        locs.push_back(loc);
        if (std::find(keep.begin(), keep.end(), i) != keep.end())
            kept.emplace_back(loc, n);
    }
    EXPECT_EQ(m->l0.nsegs, 2u) << "the set after the segment's last opened a second one";
    EXPECT_EQ(mseg_seg_of_wb(dev, mseg_loc_to_wb(dev, locs[sets_per_seg])),
              m->l0.active->seg->sf_no);
    for (u32 i = 1; i < sets_per_seg; i++)
        EXPECT_EQ(locs[i], locs[i - 1] + mseg_wb_to_loc(dev, mseg_wbs_per_set(dev))) << i;

    struct part { u32 first, count; } parts[] = {{0, E()}, {5, 1}, {E() - 3, 3}, {100, 300}, {dev->d.fb_per_wb - 1, 2}};
    for (auto &k : kept) {
        const u32 crc = node_crc(k.second);
        for (const part &p : parts) {
            SCOPED_TRACE(std::to_string(k.first) + ":" + std::to_string(p.first) + "+" + std::to_string(p.count));
            std::vector<u8> got;
            ASSERT_EQ(read_node(k.first, crc, p.first, p.count, got), 0);
            EXPECT_TRUE(std::equal(got.begin() + p.first * 4, got.begin() + (p.first + p.count) * 4,
                                   k.second.begin() + p.first * 4));
            EXPECT_TRUE(std::all_of(got.begin() + (p.first + p.count) * 4, got.end(), [](u8 b) { return !b; }))
                << "nothing beyond the asked entries";
        }
        /* On flash: copy 0 and copy 1 side by side in every row. */
        const int none[2] = {-1, -1};
        const auto img = set_image(compact(k.second), none);
        for (u32 w = 0; w < img.size(); w++)
            EXPECT_TRUE(raw_read_wb(((u64)mseg_loc_to_wb(dev, k.first) + w) * dev->wb_size) == img[w]) << "WB " << w;
    }
    EXPECT_EQ(ring_count("rmap node"), 0) << "no copy failed";
}

/* One node, its flash spoiled in different ways: the first good copy wins,
 * a copy set bad in different columns of each copy is mended (and the
 * instance goes read-only), one bad in the same column of both is not. */
TEST_F(Mseg, ReadFaultsOnOneNode)
{
    dflags = 1;                 /* the capture buffer is made at start-up */
    rmap_up(CARD, CARD);
    ASSERT_FALSE(HasFatalFailure());
    struct fault_case {
        const char *what;
        int ue_lane;            /* a UE on this lane of the node's WBs; -1 none */
        int bad[2];             /* spoiled column of copy 0, copy 1 */
        u8 strict;
        u64 flags;
        int rc;
        int copy_lines;         /* "rmap node ... cp" lines */
        bool ro, repaired, frozen;
    } cases[] = {
        {"UE on one slice of copy 0", 0, {-1, -1}, 0, 0, 0, 1, false, false, false},
        {"copy 0 bad in group 0, copy 1 in group 1", -1, {0, 1}, 0, 1, 0, 2, true, true, false},
        {"both bad in group 0", -1, {0, 0}, 0, 0, -EIO, 2, false, false, false},
        {"strict, freezing", -1, {0, 1}, 1, 2, -EIO, 2, true, false, true},
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE(c.what);
        dflags = c.flags;
        m->strict = c.strict;
        std::vector<u8> n = node(7u << 20);
        const u32 crc = node_crc(n);
        u32 loc;
        if (c.bad[0] < 0) {
            loc = write_node(n);
        } else {
            /* Spoiled flash that the card reads without an error. */
            loc = mseg_wb_to_loc(dev, m->l0.wpos);
            m->l0.wpos += mseg_wbs_per_set(dev);
            const auto img = set_image(compact(n), c.bad);
            for (u32 w = 0; w < img.size(); w++)
                ASSERT_EQ(raw_io(NIO_OP_WRITE, ((u64)mseg_loc_to_wb(dev, loc) + w) * dev->wb_size,
                                 (u8 *)img[w].data(), wb_data()), 0);
        }
        if (c.ue_lane >= 0)
            for (u32 w = 0; w < mseg_wbs_per_set(dev); w++)
                lane_fault(HW_EXEC_UE, ((u64)mseg_loc_to_wb(dev, loc) + w) * dev->wb_size, (u32)c.ue_lane);
        plat_dmesg_clear();
        auto copy_lines = [&] {
            return ring_count("rmap node " + std::to_string(loc) + " cp") - ring_count("crc check");
        };
        const int before = copy_lines();
        const int mended = ring_count("setting RO because rmap had issue, but recovered");
        std::vector<u8> got;
        EXPECT_EQ(read_node(loc, crc, 0, E(), got), c.rc);
        hw_exec_clear_faults(card());
        EXPECT_EQ(copy_lines() - before, c.copy_lines);
        EXPECT_EQ(qftl_is_ro(dev), c.ro);
        EXPECT_EQ(ring_count("setting RO because rmap had issue, but recovered") - mended, c.repaired ? 1 : 0);
        if (!c.rc) {
            EXPECT_TRUE(got == n) << "the node as written";
        }
        EXPECT_EQ(ndm_dev_frozen(zn->dev), c.frozen);
        if (c.flags & 1) {
            EXPECT_EQ(m->cap_node, loc) << "the failed buffer kept";
        }
        /* Each case starts writable and thawed. */
        if (ndm_dev_frozen(zn->dev))
            thaw();
        dev->btu_state_flags &= ~BTU_ST_RO;
        m->strict = 0;
    }
}

/* Where a copy set lands when flash refuses: past an erase block the
 * bad-block record names, at the next erase block after a failed program
 * (that block queued for marking, the segment flagged, collection due),
 * and the collection that follows marks the block bad and frees the
 * segment. */
TEST_F(Mseg, WritesGoPastBadEraseBlocksAndCollectionMarksTheFailedOne)
{
    rmap_up(CARD, CARD);
    ASSERT_FALSE(HasFatalFailure());
    const u32 a = write_node(node(1));
    struct mseg_node *act = m->l0.active;
    ASSERT_NE(act, nullptr);
    struct btu_segh *s = act->seg;
    EXPECT_EQ(mseg_loc_to_wb(dev, a), s->wb_start) << "a new segment's first WB";
    auto eb_wb = [&](u32 k) { return s->wb_start + k * dev->wbs_per_eb; };

    /* Erase block 1 bad: a write due there goes to erase block 2. */
    ASSERT_EQ(ndm_block_mark_bad(zn, (s64)eb_wb(1) * dev->wb_size, dev->eb_size, 0xff, 1), 0);
    m->l0.wpos = eb_wb(1);
    const u32 b = write_node(node(2));
    EXPECT_EQ(mseg_loc_to_wb(dev, b), eb_wb(2));
    EXPECT_EQ(m->l0.active, act) << "still the same segment";
    EXPECT_EQ(act->pending_bad.load(), 0u) << "a known bad block is not queued again";

    /* A program failure in erase block 2: written again at erase block 3. */
    const hw_exec_page pg = page_of((u64)m->l0.wpos * dev->wb_size, 0, 0);
    ASSERT_EQ(hw_exec_set_program_fault(card(), HW_EXEC_PROG_BLOCK, pg), 0) << pg.ctrl << " " << pg.slice << " " << pg.chan << " " << pg.row;
    const std::vector<u8> n3 = node(3);
    const u32 c = write_node(n3);
    std::string err;
    ASSERT_EQ(hw_knob_set(card(), "exec-prog-fail-block", {"off"}, &err), 0) << err;
    EXPECT_EQ(mseg_loc_to_wb(dev, c), eb_wb(3));
    EXPECT_EQ(act->pending_bad.load(), 1ull << 2);
    EXPECT_EQ(m->l0.errs[MSEG_E_WE].load(), 1u);
    EXPECT_TRUE(s->aflag & MSEG_MF_MOVE);
    EXPECT_TRUE(m->l0.gc_due.load());
    std::vector<u8> got;
    ASSERT_EQ(read_node(c, node_crc(n3), 0, E(), got), 0);
    EXPECT_TRUE(got == n3);
    const std::string stats = reg("rmap_stats");
    EXPECT_NE(stats.find("     L0 Active seg (start, cur) : " + std::to_string(s->wb_start) + " " +
                         std::to_string(m->l0.wpos) + " 4\n"), std::string::npos) << stats;

    /* The flagged segment is the victim even below the threshold. */
    ASSERT_LT(m->l0.nsegs, m->l0.gc_thres);
    EXPECT_EQ(btu_rmap_gc(dev), 0);
    struct ndm_bb_result res = {};
    EXPECT_EQ(ndm_block_is_bad(zn, (s64)eb_wb(2) * dev->wb_size, dev->eb_size, &res), 1);
    EXPECT_EQ(ndm_block_is_bad(zn, (s64)eb_wb(3) * dev->wb_size, dev->eb_size, &res), 0);
    EXPECT_EQ(act->pending_bad.load(), 0u);
    EXPECT_EQ(s->sf_seg_type, SEG_TYPE_DIRTY);
    EXPECT_EQ(m->l0.nsegs, 1u) << "the victim gone, its successor open";
    EXPECT_EQ(m->l0.gc_ok, 1u);
    EXPECT_EQ(m->l0.gc_inval, 1u) << "nothing of the tree lived there";
    EXPECT_FALSE(m->l0.gc_due.load());
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* Ten closed L0 segments found at start-up, listed by sequence, under a
 * threshold of 12: a due collection takes nothing unless a segment is
 * flagged, then only that one (it holds no live node, so nothing is
 * moved); the lowest sequence follows the list. */
TEST_F(Mseg, BelowTheThresholdOnlyAFlaggedSegmentIsCollected)
{
    rmap_up(CARD, CARD);
    ASSERT_FALSE(HasFatalFailure());
    maps_down();
    const u32 full_nodes = btu_trans_l0_nodes_per_seg(dev);
    std::vector<u32> segs;
    ASSERT_EQ(qftl_btu_wait_for_erase(dev), 0);
    for (u32 i = 0; i < 10; i++) {
        /* Out of order on purpose: the list is kept by sequence. */
        struct btu_segh *g = take_free(SEG_TYPE_RMAPL0);
        ASSERT_NE(g, nullptr) << i;
        g->sf_seg_type = SEG_TYPE_RMAPL0_PASSIVE;
        mseg_set_seq(g, 20 - 2 * i);
        segs.push_back(g->sf_no);
    }
    maps_up();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(m->l0.nsegs, 10u);
    EXPECT_EQ(m->l0_low_seq, 2u);
    EXPECT_EQ(m->l0.next_seq, 21u);
    EXPECT_EQ(ring_count("Adding 10 segment "), 10);
    std::vector<u32> order;
    for (struct list_head *e = m->l0.segs.next; e != &m->l0.segs; e = e->next)
        order.push_back(mseg_seq(container_of(e, struct mseg_node, link)->seg));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    for (u32 s : segs)
        EXPECT_EQ(seg(s)->inval_cnt, (s32)full_nodes) << "fully invalid until the mount finds live nodes";

    m->l0.gc_thres = 12;
    m->l0.gc_due = 1;
    EXPECT_EQ(btu_rmap_gc(dev), 0);
    EXPECT_EQ(m->l0.nsegs, 10u) << "nothing flagged, nothing taken";
    EXPECT_FALSE(m->l0.gc_due.load());

    struct btu_segh *victim = seg(segs[4]);
    ASSERT_EQ(btu_rmap_l0_retention_reloc(dev, victim), 0);
    EXPECT_EQ(btu_rmap_l0_retention_reloc(dev, victim), 1) << "already flagged";
    EXPECT_EQ(btu_rmap_l1_retention_reloc(dev, victim), 1) << "not an L1 segment";
    EXPECT_TRUE(m->l0.gc_due.load());
    EXPECT_EQ(btu_rmap_gc(dev), 0);
    EXPECT_EQ(m->l0.nsegs, 9u);
    EXPECT_EQ(victim->sf_seg_type, SEG_TYPE_DIRTY);
    EXPECT_EQ(m->l0.gc_inval, 1u);
    EXPECT_EQ(ring_count("Victim L0 seg " + std::to_string(segs[4]) + " mflag 1 invalcount " +
                         std::to_string(full_nodes) + " total_l0_seg 10"), 1);

    /* The oldest goes next: the lowest sequence moves up. */
    ASSERT_EQ(btu_rmap_l0_retention_reloc(dev, seg(segs[9])), 0);
    EXPECT_EQ(btu_rmap_gc(dev), 0);
    EXPECT_EQ(m->l0_low_seq, 4u);
}

/* The work-group members and the DU-busy answer over an instance's masks
 * alone. */
TEST_F(Mseg, WorkGroupMembersAndBusyDus)
{
    up(16);
    ASSERT_FALSE(HasFatalFailure());
    dev->num_dus = 12;
    u64 group[2] = {0, 0};
    for (u32 p = 0; p < 10; p++)
        btu_m128_set(group, p);
    u32 mem[BTU_WG_MAX];
    EXPECT_EQ(btu_wg_members(dev, 3, group, mem), 8u) << "pool 3 left out, a ninth refused";
    EXPECT_EQ(mem[0], 0u);
    EXPECT_EQ(mem[7], 8u);
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_EQ(ring_count("can not handle a work group which serves more than MAX DUs"), 1);
    btu_wg_members(dev, 3, group, mem);
    EXPECT_EQ(ring_count("can not handle a work group which serves more than MAX DUs"), 1) << "once";

    struct busy_case { u32 inuse, pools, wr_pools, du_mode; u64 feat; u32 busy; } cases[] = {
        {2, 12, 4, 0, 0, 0},        /* 4 < 8 * 4 / 12 = 2 */
        {7, 12, 4, 0, 0, 0},        /* 4 < 13 * 4 / 12 = 4: not yet */
        {9, 12, 4, 0, 0, 1},        /* 4 < 15 * 4 / 12 = 5 */
        {9, 12, 4, 0, 0x1000, 0},   /* bit 12 counts one in use less: 4 < 4 */
        {6, 12, 1, 1, 0, 1},        /* 6 + 6 >= 12 */
        {6, 12, 1, 1, 0x2, 0},      /* bit 1: 5 + 6 < 12 */
    };
    for (const busy_case &c : cases) {
        dev->du_mask[BTU_DUM_INUSE][0] = (1ull << c.inuse) - 1;
        dev->num_dus = c.pools;
        dev->max_wr_pools = c.wr_pools;
        dev->du_grp_flag[0] = c.du_mode;
        dev->feature_word = c.feat;
        EXPECT_EQ(qftl_btu_dus_busy(dev), c.busy) << c.inuse << " " << c.du_mode << " " << c.feat;
    }
}

/* L1 segments of two generations at start-up (a collection a crash cut
 * short): the new one counts only with its end marker; impossible sets of
 * generations fail the start-up with -5 instead of stopping the host. */
TEST_F(Mseg, L1GenerationsAtStartUp)
{
    rmap_up(CARD, CARD);
    ASSERT_FALSE(HasFatalFailure());
    maps_down();
    ASSERT_EQ(qftl_btu_wait_for_erase(dev), 0);
    std::vector<struct btu_segh *> l1;
    for (u32 i = 0; i < 3; i++) {
        struct btu_segh *g = take_free(SEG_TYPE_RMAPL1);
        ASSERT_NE(g, nullptr);
        g->sf_seg_type = SEG_TYPE_RMAPL1_PASSIVE;
        mseg_set_seq(g, i + 1);
        l1.push_back(g);
    }
    struct gen_case {
        const char *what;
        u32 gen[3], end[3];
        int rc;
        u32 kept_gen, kept;
    } cases[] = {
        {"one generation", {1, 1, 1}, {0, 0, 1}, 0, 1, 3},
        {"new generation without its end marker", {2, 2, 3}, {0, 1, 0}, 0, 2, 2},
        {"new generation complete", {2, 3, 3}, {1, 0, 1}, 0, 3, 2},
        {"two end-marked of one generation", {4, 4, 5}, {1, 1, 0}, -EIO, 0, 0},
        {"generations two apart", {4, 6, 6}, {0, 0, 0}, -EIO, 0, 0},
        {"generation 0", {0, 0, 0}, {0, 0, 0}, -EIO, 0, 0},
    };
    for (const gen_case &c : cases) {
        SCOPED_TRACE(c.what);
        for (u32 i = 0; i < 3; i++) {
            l1[i]->sf_seg_type = SEG_TYPE_RMAPL1_PASSIVE;
            mseg_set_l1_hdr(l1[i], c.gen[i], c.end[i]);
        }
        const int removed = ring_count("Removing L1 Seg ");
        dev->dense_cap = dev->lsize;
        dev->raw_cap = dev->zone_size;
        ASSERT_EQ(btu_ns_early_init(dev), 0);
        ASSERT_EQ(btu_trans_init(dev), 0);
        dev->rmap_ioctx = 65;
        EXPECT_EQ(btu_rmap_init(dev), c.rc);
        if (!c.rc) {
            m = dev->mseg;
            EXPECT_EQ(m->l1_hdr_gen, c.kept_gen);
            EXPECT_EQ(m->l1.nsegs, c.kept);
            EXPECT_EQ(ring_count("Removing L1 Seg ") - removed, (int)(3 - c.kept));
            u32 dirty = 0;
            for (struct btu_segh *g : l1)
                dirty += g->sf_seg_type == SEG_TYPE_DIRTY;
            EXPECT_EQ(dirty, 3 - c.kept);
            maps_down();
        } else {
            EXPECT_EQ(dev->mseg, nullptr) << "nothing left of a failed start";
            btu_trans_deinit(dev);
            btu_ns_deinit(dev);
        }
    }
}

/* A new map segment that cannot be had: free segments with no good erase
 * block (handed back dirty and counted, -ENOENT once the attempts run out),
 * no slot left in the set (read-only). */
TEST_F(Mseg, ReplacingAMapSegmentThatCannotBeHad)
{
    rmap_up(CARD, CARD);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(qftl_btu_wait_for_erase(dev), 0);
    write_node(node(1));
    ASSERT_FALSE(HasFailure());
    const u32 pools = dev->num_dus;
    ASSERT_GT(pools, 1u);

    /* No free segment has a good erase block: each one met is handed back
     * dirty and counted, until the attempts run out. */
    std::vector<u32> free_segs;
    for (u32 s = first_pool_seg; s < nsegs; s++)
        if (seg(s)->sf_seg_type == SEG_TYPE_FREE)
            free_segs.push_back(s);
    ASSERT_FALSE(free_segs.empty());
    for (u32 s : free_segs)
        seg(s)->bad_eb_count = dev->ebs_per_seg;
    const u32 before = m->l0.nsegs;
    EXPECT_EQ(replace_map_seg(dev, &m->l0), -ENOENT);
    u32 dirtied = 0;
    for (u32 s : free_segs) {
        seg(s)->bad_eb_count = 0;
        dirtied += seg(s)->sf_seg_type == SEG_TYPE_DIRTY;
    }
    const u32 skipped = m->l0.skipped;
    EXPECT_GE(skipped, 1u);
    EXPECT_EQ(dirtied, skipped) << "each handed back dirty";
    EXPECT_EQ(ring_count("Skipping MAP segment "), (int)skipped);
    EXPECT_EQ(ring_count("No free MAP segments available type 10"), 1);
    EXPECT_NE(reg("rmap_stats").find("L0 bad segment skipped : " + std::to_string(skipped) + "\n"), std::string::npos);
    EXPECT_EQ(m->l0.active, nullptr) << "the closed one stays closed";
    EXPECT_EQ(m->l0.nsegs, before);
    EXPECT_FALSE(qftl_is_ro(dev));
    write_node(node(2));
    ASSERT_NE(m->l0.active, nullptr) << "the next write takes a new one";
    EXPECT_LT(m->l0.active->seg->bad_eb_count, dev->ebs_per_seg);
    EXPECT_EQ(m->l0.nsegs, before + 1);

    /* Every slot of the set in use. */
    struct list_head spare;
    INIT_LIST_HEAD(&spare);
    list_splice_init(&m->l1.free, &spare);
    EXPECT_EQ(replace_map_seg(dev, &m->l1), -ENOMEM);
    list_splice_init(&spare, &m->l1.free);
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_EQ(ring_count("Too many 80 segment "), 1);
    EXPECT_NE(std::string(dev->ro_reason).find("Too many L1 segments in use " + std::to_string(m->l1.nsegs)),
              std::string::npos) << dev->ro_reason;
}

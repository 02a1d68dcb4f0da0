/* The forward map in process: the accounting of a script of changes
 * against a reference model on both trees, the lbn bits, map sectors,
 * creation, the register files and the refusals. */
#include "ftl/fixture/fmap_fixture.h"
#include "ftl/src/core/qftl_btu.h"

namespace {

/* What the map should hold, and what every counter follows from it. */
struct model {
    // One lbn's expected state. A whole-block remap replaces the entire entry, so a map sector's
    // slots and value vanish from the map at that moment and live on only in the copy put on the
    // pending list.
    struct ent {
        u32 pbn = 0;            /* whole-block target, or the map sector's original */
        bool l4 = false;
        // Sector number within the block to the psn that holds it now. Writing the same sector
        // again overwrites the psn, which is how the model gives the older sector back to its
        // segment's invalid count.
        std::map<u32, u64> slots;
        u32 cls = 0;
        bool bit = false;
        u32 l4v = 0;            /* the map-sector value */
        bool acct = true;       /* 0x40 alone stores without accounting */
    };
    std::map<u64, ent> map;
    // Taken strictly first in, first out. After lbn 5 goes 300, 600, 601 the list holds 300 then
    // 600, so the script's INVAL steps must come in the order of the replacements.
    std::vector<ent> pending;   /* replaced, not yet invalidated */
    // Both only grow. Unmapping lbn 9 lowers the number of valid blocks but leaves new_maps at 2.
    u32 new_maps = 0, collisions = 0;
};

enum op_kind { MAP, MAP_NEW, UNMAP, CLASS, L4_BEGIN, L4_DONE, L4_DROP, INVAL, TEST_CLEAR };

// One scripted operation. What arg means depends on op: the new target for MAP and MAP_NEW, the
// unchanged current target for CLASS, the sector number for L4_DONE and the pbn to compare for
// TEST_CLEAR. INVAL ignores the lbn and works on the oldest pending entry.
struct step {
    const char *what;
    op_kind op;
    u64 lbn;
    u32 arg;        /* target, class or sector */
    u32 cls = 0;
    u8 bit = 0;
    u64 psn = 0;
};

class FmapAccounting : public FmapTest, public ::testing::WithParamInterface<bool> {
protected:
    bool sparse() const { return GetParam(); }
    u32 seg_of_psn(u64 psn) const { return (u32)(psn / (BPS * SPB)); }

    // Runs one step on the real map and then makes the same change to the model by the model's own
    // rules. The caller compares the two afterwards, so nothing here may copy a counter from the
    // device into the model.
    void apply(model &m, const step &s)
    {
        // The lookup creates an empty entry for an lbn not seen before, as INVAL does with its lbn
        // 0. The test at the end of the method removes it again, since an entry left behind would
        // be counted as a mapped block.
        model::ent &e = m.map[s.lbn];
        const bool had = e.pbn || e.l4;
        switch (s.op) {
        case MAP:
        case MAP_NEW:
        case UNMAP:
        case CLASS: {
            const u32 t = s.op == UNMAP ? 0 : s.arg;
            ASSERT_EQ(change(0, s.lbn, t, s.op == MAP_NEW ? FMAP_UPD_NEW : FMAP_UPD_ACCOUNT, s.cls, s.bit), 0);
            // The bit is judged as it was before this step. The remap to 600 sets the bit and
            // counts nothing; the next remap, to 601, finds it set and makes the count 1.
            if (s.op != MAP_NEW && e.bit)
                m.collisions++;
            // A class change passes the target the lbn already has, so nothing is replaced: no
            // pending entry and no new map. The dense tree is expected to keep class 0 whatever
            // was asked.
            if (s.op == CLASS) {
                e.cls = sparse() ? s.cls : 0;
                break;
            }
            // The old blocks stay valid in their segments until an INVAL step, so the whole old
            // entry is kept, slots and map-sector value included.
            if (had)
                m.pending.push_back(e);
            if (!had && t && s.op != MAP_NEW)
                m.new_maps++;
            // On the sparse tree class 0 means keep the present class: remapping lbn 5 to 600 with
            // class 0 leaves it in class 1.
            const u32 cls = sparse() && s.cls ? s.cls : (sparse() ? e.cls : 0);
            if (t)
                e = {t, false, {}, cls, e.bit || s.bit, 0, s.op != MAP_NEW};
            else
                m.map.erase(s.lbn);
            break;
        }
        // A first begin turns the entry into a map sector and keeps the original pbn, which still
        // holds the sectors not yet rewritten; for the unmapped lbn 12 that original is 0. A later
        // begin finds the record in place, reports is_new 0 and leaves the class alone, so asking
        // for class 3 on lbn 5 changes nothing.
        case L4_BEGIN: {
            u32 orig, seq, ec, is_new;
            ASSERT_EQ(btu_trans_init_map_sector(dev, 0, s.lbn, s.cls, &orig, &seq, &ec, &is_new, 0), 0);
            EXPECT_EQ(is_new, e.l4 ? 0u : 1u);
            EXPECT_EQ(orig, e.pbn);
            if (!e.l4) {
                if (!had)
                    m.new_maps++;
                e.l4 = true;
                e.cls = sparse() ? s.cls : 0;
                // The map picks the record, so its value has to be read back here. The
                // invalidation after a whole-block remap needs it, and by then the map no longer
                // holds it.
                btu_trans_get_entry(dev, 0, s.lbn, &e.l4v, nullptr, nullptr);
                EXPECT_TRUE(fmap_is_l4(e.l4v));
            }
            break;
        }
        case L4_DONE:
            ASSERT_EQ(btu_trans_write_map_sector(dev, 0, s.lbn, e.pbn, s.cls, 0, 0, s.arg, s.psn, nullptr), 0);
            e.slots[s.arg] = s.psn;
            break;
        case L4_DROP:
            // The model is left as it is: dropping a write's reference must move none of the
            // counters that check compares.
            btu_trans_map_sector_drop_ref(dev, 0, s.lbn, e.pbn, 0);
            break;
        case INVAL: {
            ASSERT_FALSE(m.pending.empty());
            model::ent p = m.pending.front();
            m.pending.erase(m.pending.begin());
            btu_trans_invalidate_entry(dev, p.l4 ? p.l4v : p.pbn, FMAP_UPD_ACCOUNT);
            break;
        }
        case TEST_CLEAR:
            // The bit goes only when the given pbn is still the target. With lbn 5 at 601,
            // clearing with 600 keeps the bit and clearing with 601 removes it.
            btu_trans_test_and_unset_lbn_bit(dev, 0, s.lbn, s.arg);
            if (e.bit && e.pbn == s.arg)
                e.bit = false;
            break;
        }
        if (!m.map.count(s.lbn) || (!m.map[s.lbn].pbn && !m.map[s.lbn].l4))
            m.map.erase(s.lbn);
    }

    // Derives every expected counter afresh from the model's entries instead of tracking changes,
    // so a mistake in one step's arithmetic cannot cancel out against a later one.
    void check(const model &m)
    {
        std::vector<s32> inval(SEGS);
        std::vector<std::array<u32, 5>> qc(SEGS);
        std::array<u32, 5> cls = {};
        // Counts start as if nothing were valid and each held unit takes one off. Segments from 32
        // up are counted in sectors, the lower ones in blocks.
        for (u32 s = 0; s < SEGS; s++)
            inval[s] = s >= 32 ? BPS * SPB : BPS;
        // A map sector holds its original block and one sector for each slot at the same time.
        // After sector 2 of lbn 5 lands, the segment of 601 and the sector segment are each one
        // lower.
        auto hold = [&](const model::ent &e) {
            if (e.pbn)
                inval[e.pbn / BPS]--;
            for (auto &sl : e.slots)
                inval[seg_of_psn(sl.second)]--;
        };
        u32 mapped = 0;
        for (auto &kv : m.map) {
            EXPECT_EQ(btu_trans_is_lbn_bit_set(dev, 0, kv.first), kv.second.bit ? 1u : 0u) << "lbn " << kv.first;
            // An entry stored by MAP_NEW still has its lbn bit checked above, but no counter may
            // know of it: neither its segment, its class nor the valid blocks.
            if (!kv.second.acct)
                continue;
            mapped++;
            hold(kv.second);
            cls[kv.second.cls]++;
            // A map sector begun on an unmapped lbn has no original block, so it counts in the
            // class total but in no segment's class count.
            if (kv.second.pbn)
                qc[kv.second.pbn / BPS][kv.second.cls]++;
        }
        // Replaced entries still hold their blocks and sectors, but have already left the class
        // and valid-block counts.
        for (auto &p : m.pending)
            hold(p);
        for (u32 s = 0; s < SEGS; s++) {
            EXPECT_EQ(segs[s].inval_cnt, inval[s]) << "segment " << s;
            for (u32 c = 0; c < 5; c++)
                EXPECT_EQ(segs[s].qc[c], qc[s][c]) << "segment " << s << " class " << c;
        }
        for (u32 c = 0; c < 5; c++) {
            EXPECT_EQ(dev->attr_valid[c].load(), cls[c]) << "class " << c;
            EXPECT_EQ(btu_ns_attr_fb_get(dev, 0, c), cls[c]) << "class " << c;
        }
        EXPECT_EQ(dev->valid_blks.load(), mapped);
        EXPECT_EQ(btu_ns_valid_fb_count(dev, 0), m.new_maps);
        EXPECT_EQ(dev->metalog_collisions.load(), m.collisions);
    }
};

TEST_P(FmapAccounting, ScriptedChangesMatchTheModel)
{
    make(sparse());
    // The upper segments become sector segments, with their invalid counts restated in sectors to
    // match the starting values that check assumes.
    for (u32 s = 32; s < SEGS; s++) {
        segs[s].sf_seg_type = SEG_TYPE_USB_ACTIVE;
        segs[s].inval_cnt = BPS * SPB;
    }
    const u64 usb = 32ull * BPS * SPB;  /* first sector of the sector segments */
    const step script[] = {
        {"map new lbn 5 to 300", MAP, 5, 300, 1},
        {"remap 5 to 600, bit set", MAP, 5, 600, 0, 1},
        {"collision: remap 5 while its bit is set", MAP, 5, 601},
        {"test-and-clear with another pbn keeps the bit", TEST_CLEAR, 5, 600},
        {"test-and-clear with the target clears it", TEST_CLEAR, 5, 601},
        {"0x40 alone stores without lookup or accounting", MAP_NEW, 20, 900, 2},
        {"map new lbn 9", MAP, 9, 1000, 2},
        {"class change", CLASS, 9, 1000, 3},
        {"invalidate 300", INVAL, 0, 0},
        {"invalidate 600", INVAL, 0, 0},
        {"unmap 9", UNMAP, 9, 0},
        {"sector write begins on 5", L4_BEGIN, 5, 0, 1},
        {"sector 2 lands", L4_DONE, 5, 2, 1, 0, usb + 10},
        {"second write begins, another class asked", L4_BEGIN, 5, 0, 3},
        {"sector 2 again", L4_DONE, 5, 2, 1, 0, usb + 11},
        {"third write dropped", L4_BEGIN, 5, 0, 1},
        {"  its drop", L4_DROP, 5, 0},
        {"sector write on unmapped lbn 12", L4_BEGIN, 12, 0, 2},
        {"  lands", L4_DONE, 12, 0, 2, 0, usb + 4000},
        {"remap 5 whole to 700", MAP, 5, 700, 1},
        {"invalidate 1000", INVAL, 0, 0},
        {"invalidate 5's map sector", INVAL, 0, 0},
        {"remap 12 whole", MAP, 12, 2000, 2},
        {"invalidate 12's map sector", INVAL, 0, 0},
        {"lbn 2^12 - 1 mapped", MAP, 4095, 8191, 4},
    };
    model m;
    // Comparing after each step makes the trace name the first step at which the map and the model
    // part.
    for (const step &s : script) {
        SCOPED_TRACE(s.what);
        apply(m, s);
        check(m);
    }
    /* Unmapping a map sector that had no original block has no base pbn. */
    u32 orig, seq, ec, is_new;
    ASSERT_EQ(btu_trans_init_map_sector(dev, 0, 77, 1, &orig, &seq, &ec, &is_new, 0), 0);
    EXPECT_EQ(bug_in([&] { btu_trans_write_map_pbn(dev, 0, 77, 0, FMAP_UPD_ACCOUNT, 0, 0, 0); }),
              "trans_update_pbn_stats");
}

INSTANTIATE_TEST_SUITE_P(Trees, FmapAccounting, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? "sparse" : "dense"; });

/* The lbn bits of lbns past 2^29 lie in later bitmap chunks. */
TEST_F(FmapTest, LbnBitsUseTheirChunk)
{
    dev->dense_cap = ((1ull << 30) + 8) * 4096;
    // The size is in bytes, one bit per lbn: the last lbn is 2^30 + 7, whose byte is 2^27, so 2^27
    // + 1 bytes are needed. A chunk covers 2^29 lbns, or 2^26 bytes, which makes two full chunks
    // and one byte in a third.
    ASSERT_EQ(alloc_map(dev, dev->lbn_bitmap, (((1ull << 30) + 7) >> 3) + 1), 0);
    for (u64 lbn : {1ull << 29, (1ull << 30) + 5}) {
        btu_trans_set_lbn_bit(dev, 0, lbn);
        EXPECT_EQ(btu_trans_is_lbn_bit_set(dev, 0, lbn), 1u);
    }
    EXPECT_EQ(dev->lbn_bitmap[1][0], 0x01);
    // Lbn 2^30 + 5 is bit 5 of the third chunk's first byte, hence 0x20.
    EXPECT_EQ(dev->lbn_bitmap[2][0], 0x20);
    EXPECT_EQ(btu_trans_is_lbn_bit_set(dev, 0, (1ull << 30) + 4), 0u);
    EXPECT_EQ(btu_trans_is_lbn_bit_set(dev, 0, (1ull << 30) + 9), 0u) << "beyond the dense capacity";
    free_map(dev->lbn_bitmap, (((1ull << 30) + 7) >> 3) + 1);
    u8 *chunks[4] = {};
    // 2^28 + 1 bytes is one byte more than four chunks hold, so five are asked for and the request
    // is refused.
    EXPECT_EQ(alloc_map(dev, chunks, 0x10000001), -ENOMEM);
    EXPECT_EQ(count_lines_with("Not enough bitmaps available for allocation. (available: 4, required: 5)"), 1);
}

TEST_F(FmapTest, SegmentReferences)
{
    make(false);
    // A reference is refused when a full segment has nothing valid left, measured in blocks or
    // sectors by its type. The same invalid count in an open segment does not refuse it.
    const struct {
        const char *what;
        u32 type;
        s32 inval;
        int rc;
    } cases[] = {
        {"full data segment, nothing valid", SEG_TYPE_PASSIVE, BPS, -EAGAIN},
        {"full data segment, one valid", SEG_TYPE_PASSIVE, BPS - 1, 0},
        {"full sector segment, nothing valid", SEG_TYPE_USB_PASSIVE, BPS * SPB, -EAGAIN},
        {"open segment", SEG_TYPE_ACTIVE, BPS, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        segs[2].sf_seg_type = c.type;
        segs[2].inval_cnt = c.inval;
        // All cases share segment 2, so the count starts again from 0 and a granted reference
        // reads exactly 3.
        segs[2].rd_cnt = 0;
        EXPECT_EQ(btu_get_seg_reference(dev, 2 * BPS + 7, 3), c.rc);
        EXPECT_EQ(btu_read_seg_reference(dev, 2 * BPS), c.rc ? 0u : 3u);
    }
    // The last case left 3 references; giving back 5 makes -2, which is logged while the call
    // still returns 0.
    EXPECT_EQ(btu_put_seg_reference(dev, 2 * BPS, 5), 0);
    EXPECT_EQ(count_lines_with("Segment Read count is negative: rd_cnt -2, count 5"), 1);
}

/* Faults the map survives: each leaves the map and every counter as they
 * were and the instance read-only. */
TEST_F(FmapTest, AChangeOfAnUnloadableNodeIsRefused)
{
    make(false);
    /* No dump reader: every node but the first is dropped, then reloaded
     * through a reader that fails. */
    trans_register_map_read(dev, [](void *, u32 **v, u32 **, u32, u32) { *v = nullptr; }, nullptr);
    u32 *v = nullptr, *a = nullptr;
    btu_trans_get_data_node(dev, 1, &v, &a);
    ASSERT_NE(v, nullptr);
    struct qtree *t = trans_dense(dev);
    // Node 1 covers lbns 1024 to 2047. Its pointer is kept and put back at the end, so that the
    // tree owns the node again when it is torn down.
    u32 *node = t->l1[0]->slots[1].node.exchange(nullptr);
    EXPECT_EQ(lookup(0, 1024 + 3), FMAP_UNLOADABLE);
    const u32 valid = dev->valid_blks.load();
    // The old target cannot be known, so the change must fail before any accounting: valid blocks
    // and the invalid count of target 50's segment stay put.
    EXPECT_EQ(change(0, 1024 + 3, 50, FMAP_UPD_ACCOUNT), -EIO);
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_NE(std::string(dev->ro_reason).find("node 1"), std::string::npos) << dev->ro_reason;
    EXPECT_EQ(dev->valid_blks.load(), valid);
    EXPECT_EQ(segs[0].inval_cnt, (s32)BPS);
    EXPECT_EQ(bug_in([&] { btu_trans_invalidate_entry(dev, FMAP_UNLOADABLE, FMAP_UPD_ACCOUNT); }),
              "btu_trans_invalidate_entry");
    t->l1[0]->slots[1].node.store(node);
}

TEST_F(FmapTest, ASparseMapOutOfNodesFailsTheChange)
{
    make(true);
    ASSERT_EQ(change(0, 5, 300, FMAP_UPD_ACCOUNT, 1), 0);
    /* Take every node the tree has left. */
    struct qtree_sparse *t = trans_sparse(dev);
    u64 lbn = 1000;
    // Fills the tree directly, under namespace 7, until an insert fails. This goes past the
    // device's accounting and cannot answer the namespace 0 lookups below.
    while (qtree_sparse_modify_unlocked(t, 7, lbn, 400, 0, 0, 0, 1, 1, 1, 0) == 0)
        lbn += 8 * t->bucket_count;
    // The insert that ended the loop failed too; clearing the log leaves the single expected line
    // to the change under test.
    plat_dmesg_clear();
    const u32 valid = dev->valid_blks.load(), s1 = segs[1].qc[1];
    EXPECT_EQ(change(0, 800, 301, FMAP_UPD_ACCOUNT, 1), -ENOMEM);
    EXPECT_EQ(count_lines_with("qtree_sparse_modify: mem alloc failure."), 1);
    EXPECT_EQ(lookup(0, 800), 0u);
    EXPECT_EQ(lookup(0, 5), 300u);
    EXPECT_EQ(dev->valid_blks.load(), valid);
    EXPECT_EQ(segs[1].qc[1], s1);
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_STREQ(dev->ro_reason, "forward map out of nodes\n");
}

TEST_F(FmapTest, MapSectors)
{
    make(true);
    ASSERT_EQ(change(0, 5, 300, FMAP_UPD_ACCOUNT, 1), 0);
    segs[1].sf_erase_count = 17;
    u32 orig, seq, ec, is_new;
    ASSERT_EQ(btu_trans_init_map_sector(dev, 0, 5, 1, &orig, &seq, &ec, &is_new, 0), 0);
    EXPECT_EQ(std::vector<u32>({orig, seq, ec, is_new}), std::vector<u32>({300, 1, 17, 1}));
    ASSERT_EQ(btu_trans_init_map_sector(dev, 0, 5, 1, &orig, &seq, &ec, &is_new, 0), 0);
    // The second begin joins the same record: the sequence goes from 1 to 2, and two writes are
    // now counted as running.
    EXPECT_EQ(std::vector<u32>({seq, is_new}), std::vector<u32>({2, 0}));
    u32 t = 0, l4 = 0, sq = 0, ref = 0;
    btu_trans_read_map_pbn(dev, 0, 5, &t, &sq, &ref, &l4, nullptr, nullptr, 0, 0);
    EXPECT_EQ(std::vector<u32>({t, sq, ref, l4}), std::vector<u32>({300, 2, 2, FMAP_L4_FLAG | (FMAP_L4_POOL - 1)}))
        << "the highest record is the first taken";

    /* GC takes only idle records: this one still has writes running. */
    u32 vals[4], nss[4];
    u64 lbns[4];
    // The last argument decides whether the pool's fill level is respected. With 0 the call stops
    // at that level; with 1 it gets as far as the record and counts one failure for its
    // references.
    EXPECT_EQ(btu_trans_get_l4nodes(dev, vals, nss, lbns, 4, 0), -ENOENT) << "at or below GC stop";
    EXPECT_EQ(btu_trans_get_l4nodes(dev, vals, nss, lbns, 4, 1), -ENOENT);
    EXPECT_EQ(dev->trans->l4_stats.gc_fail_ref, 1u);

    /* The erase of the original segment voids a write that began before. */
    segs[1].sf_erase_count = 18;
    // The write began at erase count 17 and the segment is now at 18, so the result is 1 and the
    // sector is not taken. With 17 restored the same call lands.
    EXPECT_EQ(btu_trans_write_map_sector(dev, 0, 5, 300, 1, 0, 17, 0, 40 * BPS * SPB, nullptr), 1);
    segs[1].sf_erase_count = 17;
    ASSERT_EQ(btu_trans_write_map_sector(dev, 0, 5, 300, 1, 0, 17, 0, 40 * BPS * SPB, nullptr), 0);
    btu_trans_map_sector_drop_ref(dev, 0, 5, 300, 17);
    EXPECT_EQ(btu_trans_get_l4nodes(dev, vals, nss, lbns, 4, 1), 1);
    EXPECT_EQ(std::vector<u64>({nss[0], lbns[0]}), std::vector<u64>({0, 5}));

    /* A record at the sequence limit: each begin logs, counts and forces
     * usb GC; remapping the lbn whole clears the state. */
    trans_l4(dev, l4)->seq = 1u << 30;
    ASSERT_EQ(btu_trans_init_map_sector(dev, 0, 5, 1, &orig, &seq, &ec, &is_new, 0), 0);
    EXPECT_EQ(count_lines_with("USB max seq hit for ns 0 lbn 5 seq 1073741824"), 1);
    EXPECT_EQ(dev->usb_max_seq_hits.load(), 1u);
    EXPECT_EQ(dev->usb_max_seq_state.load(), 1u);
    EXPECT_EQ(dev->usb_gc_forced.load(), 1u);
    ASSERT_EQ(change(0, 5, 600, FMAP_UPD_ACCOUNT, 1), 0);
    EXPECT_EQ(dev->usb_max_seq_state.load(), 0u);
    /* A completion after the whole-block remap changes nothing. */
    const s32 inval = segs[41].inval_cnt;
    // The lbn now maps to 600 as a whole block, so this late sector is refused and segment 41 does
    // not count it as valid.
    EXPECT_EQ(btu_trans_write_map_sector(dev, 0, 5, 300, 1, 0, 17, 1, 41 * BPS * SPB, nullptr), 1);
    EXPECT_EQ(segs[41].inval_cnt, inval);
    btu_trans_add_back_to_ulist(dev, l4);
    EXPECT_EQ(dev->trans->l4_stats.abu_seq, 1u) << "remapped meanwhile: stays for its release";
    btu_trans_invalidate_entry(dev, l4, FMAP_UPD_ACCOUNT);
    EXPECT_EQ(btu_trans_inuse_l4_count(dev), 0u);
    EXPECT_EQ(trans_l4(dev, l4)->ns, 0xFFFFFFFFu);
}

TEST_F(FmapTest, AnEmptyMapSectorPoolDefersTheWrite)
{
    make(false);
    ASSERT_EQ(change(0, 5, 300, FMAP_UPD_ACCOUNT), 0);
    struct btu_trans_ctx *c = dev->trans;
    const u32 fresh = c->l4_fresh;
    // With no fresh records, and none released yet to reuse, the pool is empty. The saved number
    // is put back at the end.
    c->l4_fresh = 0;
    const u32 valid = dev->valid_blks.load(), qc = segs[1].qc[0];
    u32 orig, seq, ec, is_new;
    EXPECT_EQ(btu_trans_init_map_sector(dev, 0, 5, 0, &orig, &seq, &ec, &is_new, 0), -EAGAIN);
    EXPECT_EQ(dev->usb_gc_forced.load(), 1u);
    EXPECT_EQ(lookup(0, 5), 300u);
    EXPECT_EQ(dev->valid_blks.load(), valid);
    EXPECT_EQ(segs[1].qc[0], qc);
    EXPECT_EQ(btu_trans_inuse_l4_count(dev), 0u);
    c->l4_fresh = fresh;
}

TEST_F(FmapTest, CreationRefusalsAndUndo)
{
    // 0 and 9 lie just outside the accepted range on either side; 8, set afterwards, is accepted.
    for (int n : {0, 9}) {
        num_init_thrs = n;
        EXPECT_EQ(btu_trans_init(dev), -EINVAL);
        EXPECT_EQ(count_lines_with("Requested number of threads = " + std::to_string(n) +
                                   ", to create during init time falls out of range."),
                  1);
    }
    num_init_thrs = 8;
    /* A failure at each allocation leaves nothing behind. */
    for (bool sparse : {false, true}) {
        dev->feature_word = sparse ? BTU_FEAT_SPARSE : 0;
        // Moves the failure one allocation further on each turn and ends when creation succeeds,
        // so the loop needs no knowledge of how many allocations there are. Both kinds are armed
        // with the same number, and whichever is reached first stops the creation.
        for (unsigned long nth = 1;; nth++) {
            SCOPED_TRACE(std::string(sparse ? "sparse" : "dense") + " failure " + std::to_string(nth));
            plat_fail_add({PLAT_FAIL_KMALLOC, nth, 0, "", 1});
            plat_fail_add({PLAT_FAIL_MEMPOOL, nth, 0, "", 1});
            const int rc = btu_trans_init(dev);
            // A failure that was not reached must not stay armed for the next turn.
            plat_fail_clear();
            if (rc == 0) {
                btu_trans_deinit(dev);
                break;
            }
            EXPECT_EQ(rc, -ENOMEM);
            EXPECT_EQ(dev->trans, nullptr);
            EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), pages0);
            ASSERT_LT(nth, 400u) << "create-all makes 256 nodes";
        }
    }
}

/* A dense node read back with a value above the highest pbn is dropped
 * whole. */
TEST_F(FmapTest, AJunkNodeReadsUnloadable)
{
    make(false);
    // Static so that the reader below can name it without a capture, which it needs to convert to
    // a plain function pointer.
    static u32 values[1024];
    for (u32 i = 0; i < 1024; i++)
        values[i] = 100 + i;
    // The first pbn past the end of the device: 0x4000, as the log line shows.
    values[700] = (u32)(dev->raw_cap / 4096);
    trans_register_map_read(dev, [](void *, u32 **v, u32 **, u32, u32) { *v = values; }, nullptr);
    struct qtree *t = trans_dense(dev);
    u32 *node = t->l1[0]->slots[2].node.exchange(nullptr);
    // Only index 700 is bad, yet the node's first and last lbns are unloadable as well. Nothing is
    // kept from a failed load, so each lookup reads again and logs its own line.
    for (u64 lbn : {2048ull, 2048ull + 700, 2048ull + 1023})
        EXPECT_EQ(lookup(0, lbn), FMAP_UNLOADABLE);
    EXPECT_EQ(count_lines_with("read some junk map pbn_index(700) ndnum(2) bad_pbn(0x4000)"), 3);
    values[700] = 5;
    EXPECT_EQ(lookup(0, 2048 + 700), 5u);
    // Three refused loads and the good one; 100 and 101 are the node's first two values.
    EXPECT_EQ(count_lines_with("loading map for 2 100 101 0"), 4);
    // Puts the original node back and frees the loaded one that took its place.
    nemi_free_vmkp(t->l1[0]->slots[2].node.exchange(node), QTREE_L0_NDSZ);
}

TEST_F(FmapTest, RegisterFiles)
{
    make(false);
    ASSERT_EQ(change(0, 5, 300, FMAP_UPD_ACCOUNT), 0);
    ASSERT_EQ(change(0, 9, 301, FMAP_UPD_ACCOUNT), 0);
    std::string bin = read_file("map.bin");
    // The lengths are given because the bytes contain zeros, at which a plain string would end.
    // After 64 bytes of header come the targets as little-endian words: 0x12c is 300 and 0x12d is
    // 301.
    std::string want("\x01\0\0\0\x40\0\0\0", 8);
    want += std::string(56, '\0');
    want += std::string("\x2c\x01\0\0\x2d\x01\0\0", 8);
    EXPECT_EQ(bin, want);
    EXPECT_EQ(read_file("map"), "5 300\n9 301\n");
    EXPECT_EQ(read_file("imap"), "") << "no map node written yet";
    /* The dump steps from entry to entry: node edges and the last lbn, whole
     * and in answers that hold one line. */
    for (u32 lbn : {1023u, 1024u, 8191u})
        ASSERT_EQ(change(0, lbn, lbn + 1, FMAP_UPD_ACCOUNT), 0);
    EXPECT_EQ(read_file("map"), "5 300\n9 301\n1023 1024\n1024 1025\n8191 8192\n");
    EXPECT_EQ(read_file("map", 12), read_file("map"));
    EXPECT_EQ(read_file("map.bin").size(), 64u + 5 * 4);
    // 70 bytes leave 6 after the header, room for one four-byte target and not two, so the dump
    // must resume in mid-list.
    EXPECT_EQ(read_file("map.bin", 70), read_file("map.bin"));
    EXPECT_EQ(count_lines_with("paging: read map nodes done: ret=-2 map_nodes_read=0"), 1) << "no dump";
    // The map's own keys follow the last lbn, 8191: eight data nodes take 8192 to 8199.
    EXPECT_EQ(count_lines_with("lsize 33583104 map key start 8192 end 8199 map node start 8 total 0 max l0 8"), 1);
    EXPECT_EQ(read_file("map_info").rfind("    L0 node size : 4096 \n", 0), 0u);
    std::string l4 = read_file("map_l4");
    // GC starts at seven eighths of the 524288 records and stops at one eighth.
    EXPECT_NE(l4.find("TOTAL L4: 524288 INUSE: 0 GC start: 458752 GC stop: 65536"), std::string::npos);
    EXPECT_EQ(l4.find("\n", l4.find(" SNo")) + 1, l4.size()) << "free records print nothing";
    proc_reply w = proc(false, {'w', "ztcfmap", "map_l4", 0, 0, 1, "x"});
    EXPECT_EQ(w.rc, 1);
    EXPECT_TRUE(has_line("free_cnt:524288 use_cnt:0 gc_cnt:0"));
}

TEST_F(FmapTest, SparseRegisterFiles)
{
    make(true);
    EXPECT_EQ(read_file("map"), "collisions in metalog buffer: 0\nmetalog buffer lookup(Hit/Miss): 0 0\n");
    ASSERT_EQ(change(0, 5, 300, FMAP_UPD_ACCOUNT, 2, 1), 0);
    EXPECT_EQ(read_file("map"), "collisions in metalog buffer: 0\nmetalog buffer lookup(Hit/Miss): 0 0\n"
                                "ns 0 lbn 5 pbn 300 attr 2 hit 1 lbn-bit 1\n")
        << "a given class starts the hit count at 1";
    EXPECT_EQ(read_file("map.bin").size(), 64u + 16u);

    /* Read in answers too small for all: every entry comes exactly once. */
    for (u64 lbn = 100; lbn < 140; lbn++)
        ASSERT_EQ(change(0, lbn, (u32)lbn + 1000, FMAP_UPD_ACCOUNT, 1), 0);
    const std::string whole = read_file("map"), pieces = read_file("map", 150);
    EXPECT_EQ(pieces, whole);
    for (u64 lbn = 100; lbn < 140; lbn++) {
        // The closing space keeps a pbn from matching the beginning of a longer number.
        const std::string line = "ns 0 lbn " + std::to_string(lbn) + " pbn " + std::to_string(lbn + 1000) + " ";
        size_t at = pieces.find(line);
        EXPECT_NE(at, std::string::npos) << line;
        EXPECT_EQ(pieces.find(line, at + 1), std::string::npos) << line;
    }
    EXPECT_EQ(read_file("map.bin", 100), read_file("map.bin"));
}

TEST_F(FmapTest, KeyRangesCountClassesAndWrites)
{
    make(true);
    key_range kr[1];
    kr[0].first = 0;
    kr[0].last = 99;
    kr_table tbl{1, kr};
    dev->ns->slot[0].kr = &tbl;
    ASSERT_EQ(change(0, 5, 300, FMAP_UPD_ACCOUNT, 1), 0);
    // The same target with another class moves the lbn from class 1 to class 2 and also counts as
    // a write in class 2. The next remap adds the second write there, and lbn 500 adds none.
    ASSERT_EQ(change(0, 5, 300, FMAP_UPD_ACCOUNT, 2), 0);
    ASSERT_EQ(change(0, 5, 301, FMAP_UPD_ACCOUNT, 2), 0);
    ASSERT_EQ(change(0, 500, 302, FMAP_UPD_ACCOUNT, 1), 0) << "outside every range";
    EXPECT_EQ(std::vector<s32>({kr[0].attr[1], kr[0].attr[2]}), std::vector<s32>({0, 1}));
    EXPECT_EQ(std::vector<u64>({kr[0].writes[1], kr[0].writes[2]}), std::vector<u64>({1, 2}));
    EXPECT_FALSE(qftl_is_ro(dev));
    key_range_attr_dec(dev, 0, kr[0].attr, 3);
    EXPECT_EQ(count_lines_with("Attribute Counter has become negative"), 2) << "the line, then the reason";
    EXPECT_TRUE(qftl_is_ro(dev));
    // The table is a local of this test, so the namespace must let go of it before it goes out of
    // scope.
    dev->ns->slot[0].kr = nullptr;
}

TEST_F(FmapTest, NamespaceMapModes)
{
    make(true);
    dev->ns->slot[3].flags = BTU_NS_VALID;
    dev->ns->slot[4].flags = BTU_NS_VALID | BTU_NS_SPARSE;
    dev->ns->slot[5].flags = 0;
    auto mode = [&](u32 ns) {
        const ns_map_mode &m = dev->trans->ns_mode[ns];
        return std::vector<u32>({m.hash, m.search, m.storage});
    };
    dev->trans->ns_mode[5] = {2, 2, 2};
    for (u32 ns : {3u, 4u, 5u})
        btu_trans_set_ns_attr(dev, ns);
    EXPECT_EQ(mode(3), std::vector<u32>({2, 2, 2})) << "valid and dense";
    EXPECT_EQ(mode(4), std::vector<u32>({1, 1, 1})) << "valid and sparse";
    EXPECT_EQ(mode(5), std::vector<u32>({2, 2, 2})) << "not valid: kept";
    // Mapped while namespace 3 is still in dense mode, so that the lookup after the conversion
    // proves the old entry can be reached in the new mode.
    ASSERT_EQ(change(3, 40, 300, FMAP_UPD_ACCOUNT, 4), 0) << "dense groups hold class 0 or 4";
    btu_trans_set_ns_in_delete(dev, 3);
    EXPECT_EQ(mode(3), std::vector<u32>({2, 3, 1}));
    EXPECT_EQ(lookup(3, 40), 300u) << "converted, still found";
    // A second call on a converted namespace, and a call on one that is already sparse, must leave
    // the modes as they are.
    btu_trans_set_ns_in_delete(dev, 3);
    btu_trans_set_ns_in_delete(dev, 4);
    EXPECT_EQ(mode(3), std::vector<u32>({2, 3, 1}));
    EXPECT_EQ(mode(4), std::vector<u32>({1, 1, 1}));
    // Valid numbers here run from 1 to 1024, so these are the nearest on either side.
    for (u32 ns : {0u, 1025u}) {
        EXPECT_EQ(bug_in([&] { btu_trans_set_ns_attr(dev, ns); }), "btu_trans_set_ns_attr");
        EXPECT_EQ(bug_in([&] { btu_trans_set_ns_in_delete(dev, ns); }), "btu_trans_set_ns_in_delete");
    }
}

} // namespace

/* What a map dump must find room for, from the map this instance made. */
TEST_F(FmapTest, DumpSizesComeFromTheMap)
{
    struct scase {
        bool sparse;
        u32 data, map, node;
    } cases[] = {{false, 8, 1, 4096}, {true, 0, 0, 4096}};
    for (const scase &c : cases) {
        SCOPED_TRACE(c.sparse);
        // Starting from 1 shows that the call writes zeros when there is no map, rather than
        // leaving its outputs alone.
        u32 a = 1, b = 1;
        btu_trans_max_nodes(dev, &a, &b);
        EXPECT_EQ(a + b + btu_trans_get_l4size(dev), 0u) << "no map yet";
        make(c.sparse);
        qftl_max_nodes(dev, &a, &b);
        EXPECT_EQ(a, c.data);
        EXPECT_EQ(b, c.map);
        EXPECT_EQ(qftl_node_size(dev), c.node);
        // 2^19 records of 4096 bytes each, the same for both trees.
        EXPECT_EQ(btu_trans_get_l4size(dev), 4096ull << 19);
        // The next case begins by expecting no map at all.
        btu_trans_deinit(dev);
    }
}

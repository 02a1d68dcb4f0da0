/* The reverse map's bookkeeping callbacks over a real forward map and
 * segment records: which entries are live, the replay into the map at
 * mount, the map segments' invalid counts and what data segments tell. */
#include "ftl/fixture/fmap_fixture.h"

#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/rmap/qtree_flash.h"
#include "kplat/host.h"

namespace {

constexpr u32 kWbsPerSeg = 16, kNodesPerMapSeg = 16;

class RmapCb : public FmapTest {
protected:
    void TearDown() override
    {
        if (dev->mseg) {
            qtf_deinit(dev->mseg->tree);
            delete dev->mseg;
            dev->mseg = nullptr;
        }
        FmapTest::TearDown();
    }
    /* The forward map, and a tree of one node per data segment with as
     * many virtual keys again in sparse mode. */
    void make_all(bool sparse, u64 feat = 0, u32 virt_nodes = 0)
    {
        make(sparse, feat);
        dev->wb_size = 65536;
        dev->wbs_per_seg = kWbsPerSeg;
        dev->seg_size = BPS * 4096;
        dev->map_copies = 1;
        dev->mseg = new btu_mseg_ctx();
        m = dev->mseg;
        m->write_unit = dev->wb_size;
        m->node_size = dev->seg_size / kNodesPerMapSeg;
        m->l0.next_seq = 41;
        m->l0_low_seq = 5;
        struct qtf_params p = {};
        const u32 esz = sparse ? 16 : 4;
        p.node_size = BPS * esz;
        p.wunit_size = p.node_size;
        p.l1rec_size = 4096;
        p.wunits_per_aggr = 1;
        const u32 pbns = SEGS * BPS;
        p.last_real_key = pbns - 1;
        p.last_key = sparse ? (virt_nodes ? pbns - 1 + virt_nodes * BPS : 2 * pbns - 2) : pbns - 1;
        p.max_val = sparse ? ~0ull : dev->dense_cap / 4096 - 1;
        p.loc_limit = 1u << 20;
        p.cache_size = 16;
        p.cache_low = 4;
        p.cache_high = 8;
        p.log_start = p.log_end = ~0ull;
        strcpy(p.node_cache_name, "ztc_rnda0");
        strcpy(p.list_cache_name, "ztc_rnca0");
        p.ctx = dev;
        p.sparse = sparse;
        ASSERT_EQ(qtf_init(&m->tree, &p), 0);
    }
    static int log_count(const std::string &text)
    {
        int n = 0;
        for (const std::string &l : plat_dmesg_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    btu_mseg_ctx *m = nullptr;
};

/* l0_seg_check: markers by the kind of their segment, pbn entries by the
 * forward map, virtual entries by the map and the L0 set's oldest
 * sequence. */
TEST_F(RmapCb, EntriesAreLiveExactlyWhileTheMapAgrees)
{
    make_all(true);
    segs[3].sf_seg_type = SEG_TYPE_USB_PASSIVE;
    segs[4].sf_seg_type = SEG_TYPE_PASSIVE;
    segs[5].sf_seg_type = SEG_TYPE_RMAPL0;
    ASSERT_EQ(change(1, 70, 5 * BPS + 2, FMAP_UPD_NEW), 0);
    ASSERT_EQ(change(1, 71, 5 * BPS + 9, FMAP_UPD_NEW), 0);
    const u32 vkey = SEGS * BPS + 3;
    struct row {
        const char *what;
        u32 key, ns;
        s64 lbn;
        u64 seq;
        int stale;
    } rows[] = {
        {"-3 on a usb segment", 3 * BPS, 0, -3, 0, 0},
        {"-3 on a data segment", 2 * BPS, 0, -3, 0, 1},
        {"-4 on a closed segment", 4 * BPS, 0, -4, 0, 0},
        {"-5 on an open segment", 2 * BPS, 0, -5, 0, 0},
        {"-5 on an L0 segment", 5 * BPS, 0, -5, 0, 1},
        {"-8 anywhere", 5 * BPS, 0, -8, 0, 0},
        {"pbn the map points at", 5 * BPS + 2, 1, 70, 0, 0},
        {"pbn the map left", 5 * BPS + 3, 1, 71, 0, 1},
        {"pbn of an unmapped lbn", 5 * BPS + 4, 1, 72, 0, 1},
        {"virtual, lbn unmapped", vkey, 1, 72, 9, 0},
        {"virtual, lbn mapped again", vkey, 1, 70, 9, 1},
        {"virtual, older than the L0 set", vkey, 1, 72, 4, 1},
    };
    for (const row &r : rows) {
        u32 out = 7;
        EXPECT_EQ(l0_seg_check(dev, r.key, r.ns, r.lbn, &out, r.seq, 1), r.stale) << r.what;
        EXPECT_EQ(out, 0u);
    }
    EXPECT_EQ(m->virt_inval_seq.load(), 1u);
    EXPECT_EQ(m->virt_inval_fmap.load(), 1u);
    /* The sync's question is the same for pbns and 0 for a virtual entry. */
    EXPECT_EQ(check_rmap_entry_validity(dev, 5 * BPS + 2, 1, 70), 0);
    EXPECT_EQ(check_rmap_entry_validity(dev, 5 * BPS + 3, 1, 70), 1);
    EXPECT_EQ(check_rmap_entry_validity(dev, 0, 1, 72), 0);
    EXPECT_EQ(check_rmap_entry_validity(dev, 0, 1, 71), 1);
    EXPECT_EQ(dev->metalog_hit.load(), 0u) << "the metadata log holds nothing yet";
}

/* The replay at mount: pbn entries map their lbn with their class and
 * data attribute; a virtual entry unmaps a still-mapped lbn and counts it;
 * -3 marks an open data segment usb in dirty mode only. */
TEST_F(RmapCb, ReplayMapsUnmapsAndMarks)
{
    make_all(true, BTU_FEAT_DATTR8);
    ASSERT_EQ(process_lbn(dev, 6 * BPS + 1, 2, 900, 3, 0, 0xABCD, 0), 0);
    u32 pbn, cls, da;
    btu_trans_get_entry(dev, 2, 900, &pbn, &cls, &da);
    EXPECT_EQ(pbn, 6 * BPS + 1);
    EXPECT_EQ(cls, 3u);
    EXPECT_EQ(da, 0xABCDu);
    EXPECT_EQ(m->max_nsid, 2u);
    const u32 vkey = SEGS * BPS + 8;
    ASSERT_EQ(process_lbn(dev, vkey, 2, 901, 0, 41, 0, 0), 0);
    EXPECT_EQ(m->del_lbn_resolved.load(), 0u) << "an unmapped lbn stays as it is";
    ASSERT_EQ(process_lbn(dev, vkey, 2, 900, 0, 41, 0, 0), 0);
    EXPECT_EQ(lookup(2, 900), 0u);
    EXPECT_EQ(m->del_lbn_resolved.load(), 1u);

    segs[7].sf_seg_type = 1;
    ASSERT_EQ(process_lbn(dev, 7 * BPS, 0, (u64)-3, 0, 0, 0, 0), 0);
    EXPECT_EQ(segs[7].sf_seg_type, 1u) << "not in dirty mode";
    dev->btu_state_flags |= BTU_ST_DIRTY;
    ASSERT_EQ(process_lbn(dev, 7 * BPS, 0, (u64)-3, 0, 0, 0, 0), 0);
    EXPECT_EQ(segs[7].sf_seg_type, SEG_TYPE_USB_PASSIVE);
}

/* Invalid counts of map segments; a count past the segment's units can
 * only come from a damaged log: read-only, not a stop. */
TEST_F(RmapCb, MapSegmentCountsMoveAndRefuseTheImpossible)
{
    make_all(false);
    segs[2].sf_seg_type = SEG_TYPE_RMAPL0;
    segs[2].inval_cnt = (s32)kNodesPerMapSeg - 1;
    segs[3].sf_seg_type = SEG_TYPE_RMAPL1;
    segs[3].inval_cnt = 0;
    const u32 u2 = 2 * kWbsPerSeg + 5, u3 = 3 * kWbsPerSeg;
    EXPECT_EQ(seg_validate(dev, u2), (int)kNodesPerMapSeg - 2);
    EXPECT_EQ(seg_invalidate(dev, u2), (int)kNodesPerMapSeg - 1);
    EXPECT_EQ(seg_invalidate(dev, u2), (int)kNodesPerMapSeg);
    EXPECT_FALSE(qftl_is_ro(dev));
    seg_invalidate(dev, u2);
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_EQ(log_count("Bad segment invalid count. curr cnt 17, expected 16"), 1);
    EXPECT_EQ(seg_validate(dev, u3), 0);
    EXPECT_EQ(segs[3].inval_cnt, -1) << "the count keeps the value it reached";
    EXPECT_EQ(log_count("Invalid pwbn 48 seg 3 count -1 type 0x80"), 1);
    EXPECT_EQ(seg_validate(dev, 1 * kWbsPerSeg), 0) << "a data segment";
    EXPECT_EQ(segs[1].inval_cnt, (s32)BPS);
}

/* What the tree asks of data segments and map segments. */
TEST_F(RmapCb, SegmentAnswers)
{
    make_all(false, 0x800);
    segs[2].sf_seg_type = SEG_TYPE_USB_PASSIVE;
    segs[3].sf_seg_type = SEG_TYPE_ACTIVE;
    segs[4].sf_seg_type = SEG_TYPE_PASSIVE;
    EXPECT_EQ(mseg_node_done(dev, 2), 1);
    EXPECT_EQ(mseg_node_done(dev, 3), 0);
    EXPECT_EQ(mseg_node_done(dev, 4), 1);
    EXPECT_EQ(mseg_get_dataseg_from_key(dev, 4 * BPS + 17), 4u);
    segs[6].sf_seg_type = SEG_TYPE_RMAPL0;
    mseg_set_seq(&segs[6], 12);
    segs[7].sf_seg_type = SEG_TYPE_RMAPL1;
    u32 seq = 99;
    EXPECT_EQ(get_sgseq_from_ndnum(dev, QTF_LOC_NEVER, &seq), 0);
    EXPECT_EQ(seq, 41u);
    EXPECT_EQ(get_sgseq_from_ndnum(dev, 6 * kNodesPerMapSeg + 3, &seq), 0);
    EXPECT_EQ(seq, 12u);
    EXPECT_EQ(get_sgseq_from_ndnum(dev, 7 * kNodesPerMapSeg, &seq), -EINVAL);
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(mseg_seg_type_gc_update(dev, 4, 0), 0);
    EXPECT_EQ(segs[4].aflag, MSEG_MF_GC);
    EXPECT_EQ(mseg_seg_type_data_update(dev, 4, 0), 0);
    EXPECT_EQ(segs[4].aflag, MSEG_MF_DATA);
    dev->feature_word &= ~0x800ull;
    EXPECT_EQ(mseg_seg_type_gc_update(dev, 4, 0), 0);
    EXPECT_EQ(segs[4].aflag, MSEG_MF_DATA) << "without data/GC segment maps nothing changes";
    l0_seg_cache_full(dev);
    EXPECT_EQ(btu_meta_collapse_requests(dev), 1u);
}

/* A deletion with no virtual node free waits: -11, L0 collection due and
 * the collapse asked for, nothing changed. */
TEST_F(RmapCb, DeletionsWaitForAFreeVirtualNode)
{
    make_all(true, 0, 1);
    for (u32 i = 0; i < BPS; i++)
        ASSERT_EQ(btu_virt_rmap_add(dev, 10 + i, 1, 500 + i), 0) << i;
    m->l0.gc_due.store(0);
    EXPECT_EQ(btu_virt_rmap_add(dev, 9, 1, 9), -EAGAIN);
    EXPECT_EQ(m->l0.gc_due.load(), 1u);
    EXPECT_EQ(btu_meta_collapse_requests(dev), 1u);
    EXPECT_EQ(qtf_check_virt_key_gc_thres(m->tree), 17);
}

/* Word-line templates of the map segments and their recognition in an L1
 * segment's buffer. */
TEST_F(RmapCb, TemplatesFillEveryUnitAndEndTheL1Log)
{
    make_all(false, BTU_FEAT_DATTR8);
    dev->rb_size = 4096;
    dev->slices = 4;                /* two replicas */
    m->l1rec_size = 1024;
    dev->map_copies = 2;
    std::vector<u8> l0(8192), l1(4096);
    wl_ctx_fill_template_rmap_l0(dev, l0.data(), (u32)l0.size());
    for (size_t off = 0; off < l0.size(); off += 8) {
        u32 a, v;
        memcpy(&a, &l0[off], 4);
        memcpy(&v, &l0[off + 4], 4);
        ASSERT_EQ(a, 0xF0F0F0F0u) << off;
        ASSERT_EQ(v, 0xFFFFFFFEu) << off;
    }
    wl_ctx_fill_template_rmap_l1(dev, l1.data(), (u32)l1.size());
    u64 mark;
    memcpy(&mark, &l1[2048 + 32 * 5 + 16], 8);
    EXPECT_EQ(mark, 0xF000000000000000ull);
    const u32 seen = dev->wl_templates;
    EXPECT_EQ(is_wl_template_record_rmap_l1(dev, l1.data()), 1);
    EXPECT_EQ(dev->wl_templates, seen + 1);
    std::vector<u8> rec(4096, 0);
    EXPECT_EQ(is_wl_template_record_rmap_l1(dev, rec.data()), 0) << "records carry zero there";
}

} // namespace

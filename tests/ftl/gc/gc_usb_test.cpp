/* Blocks the map keeps sector by sector move through the usb slots: each
 * comes back whole at its new place holding exactly the sectors the host
 * last wrote, and a block with no sector left anywhere moves as zeros. */
#include <map>
#include <vector>

#include "gc_bg_fixture.h"
#include "gc_fixture.h"
#include "ftl/bdev/attr/data_attr.h"
#include "ftl/src/gc/gc_usb.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "port/src/io/gw_list.h"

namespace {

constexpr u32 LBNS = 64;            /* blocks the host model covers */

class GcUsb : public GcDisk {
protected:
    void SetUp() override
    {
        GcDisk::SetUp();
        ASSERT_NO_FATAL_FAILURE(up());
        model.assign((size_t)LBNS * 4096, 0);
    }
    static u8 byte_of(u64 sec, u32 tag, u32 b) { return (u8)(sec * 131 + tag * 29 + b * 7 + (b >> 8)); }
    /* n sectors from sec, tagged, written at once. */
    int write_secs(u64 sec, u32 n, u32 tag)
    {
        for (u32 i = 0; i < n; i++)
            for (u32 b = 0; b < 512; b++) {
                const u8 v = byte_of(sec + i, tag, b);
                data()[(size_t)i * 512 + b] = v;
                model[(sec + i) * 512 + b] = v;
            }
        return run(disk_bio(true, sec, {n}));
    }
    /* The model's sectors [from, from + n) read back exactly. */
    ::testing::AssertionResult reads_back(u64 from, u32 n)
    {
        if (int rc = run(disk_bio(false, from, {n})))
            return ::testing::AssertionFailure() << "read error " << rc;
        for (u32 i = 0; i < n; i++)
            if (memcmp(data((u64)i * 512), &model[(from + i) * 512], 512))
                return ::testing::AssertionFailure() << "sector " << from + i << " differs";
        return ::testing::AssertionSuccess();
    }
    u32 inuse() { return btu_trans_inuse_l4_count(dev); }
    /* Forced usb GC until every map sector is moved and freed, which the
     * metadata log does once it applies the moves. */
    bool drained()
    {
        return ztc_wait_for(
            [&] {
                if (inuse())
                    force_usb_gc(dev);
                qftl_btu_mtlog_barrier(dev);
                return inuse() == 0 && g->gc_mode.load() == GC_MODE_NONE;
            },
            60000);
    }
    bool sector_mapped(u64 lbn)
    {
        u32 cls = 0, pbn = 0, seq = 0, refs = 0, dattr = 0;
        EXPECT_EQ(qftl_btu_get_map(dev, 0, lbn, 0, &cls, &pbn, &seq, &refs, 0, &dattr), 0);
        return seq != 0;
    }

    std::vector<u8> model;
};

/* Sector writes of every shape, over blocks never written, blocks written
 * whole before, and sectors written twice: after the drain no block is
 * sector-mapped any more and every sector reads what was last written. */
TEST_F(GcUsb, MovedBlocksReadBackExactly)
{
    struct wcase {
        const char *what;
        u64 sec;
        u32 n;
        bool whole_first;       /* its blocks written whole before */
    };
    const std::vector<wcase> cases = {
        {"first sector of a new block", 8 * 1, 1, false},
        {"one sector mid block", 8 * 3 + 4, 1, false},
        {"last sector", 8 * 5 + 7, 1, false},
        {"head and tail of two blocks", 8 * 7 + 3, 10, false},
        {"three sectors over an old block", 8 * 10 + 2, 3, true},
        {"seven sectors over an old block", 8 * 12 + 1, 7, true},
        {"tail of one old block, head of the next", 8 * 15 + 6, 4, true},
        {"sector 1 then 2: neighbours on flash", 8 * 20 + 1, 1, false},
        {"", 8 * 20 + 2, 1, false},
        {"a sector written twice", 8 * 22 + 5, 1, false},
        {"", 8 * 22 + 5, 1, false},
        {"the rest of the block around it", 8 * 22, 5, false},
    };
    std::map<u64, bool> touched;
    u32 tag = 1;
    for (const wcase &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.whole_first) {
            for (u64 l = c.sec / 8; l <= (c.sec + c.n - 1) / 8; l++)
                ASSERT_EQ(write_secs(l * 8, 8, tag++), 0);
        }
        ASSERT_EQ(write_secs(c.sec, c.n, tag++), 0);
        for (u64 l = c.sec / 8; l <= (c.sec + c.n - 1) / 8; l++)
            touched[l] = true;
    }
    for (const auto &[l, t] : touched)
        EXPECT_TRUE(sector_mapped(l)) << "lbn " << l << " is kept sector by sector";
    ASSERT_GT(inuse(), 0u);

    const u32 got = g->ctr[GCC_L4_GOT].load(), moved = g->ctr[GCC_USB_SECTS_MOVED].load();
    ASSERT_TRUE(drained()) << inuse() << " map sectors in use";
    EXPECT_GE(g->ctr[GCC_L4_GOT].load() - got, (u32)touched.size());
    EXPECT_GE(g->ctr[GCC_USB_SECTS_MOVED].load() - moved, 8 * (u32)touched.size());
    EXPECT_EQ(g->ctr[GCC_FAILED].load(), 0u);
    const std::string text = gc_text();
    EXPECT_NE(text.find("GC USB bytes moved"), std::string::npos);

    for (const wcase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(reads_back(c.sec / 8 * 8, 8 * (u32)((c.sec + c.n - 1) / 8 - c.sec / 8 + 1)));
    }
    for (const auto &[l, t] : touched)
        EXPECT_FALSE(sector_mapped(l)) << "lbn " << l << " moved whole";
    for (u64 sec = 0; sec < LBNS * 8; sec += 64)
        EXPECT_TRUE(reads_back(sec, 64)) << "from sector " << sec;
}

/* A map sector whose only write failed keeps no sector and no block under
 * it: it yields no read at all, and moves as a block of zeros that frees
 * the map sector. */
TEST_F(GcUsb, UnitWithEverySectorUnmappedMovesAsZeros)
{
    const u64 lbn = 40;
    u32 orig = 1, seq = 0, ec = 1, fresh = 0;
    btu_trans_lock_lbn(dev, 0, lbn, nullptr);
    ASSERT_EQ(btu_trans_init_map_sector(dev, 0, lbn, 0, &orig, &seq, &ec, &fresh, 0), 0);
    btu_trans_unlock_lbn(dev, 0, lbn, nullptr);
    ASSERT_EQ(orig, 0u);
    ASSERT_EQ(fresh, 1u);
    btu_trans_map_sector_drop_ref(dev, 0, lbn, orig, ec);
    ASSERT_TRUE(sector_mapped(lbn));
    ASSERT_EQ(inuse(), 1u);

    const u32 zero = g->ctr[GCC_ZERO_IOU].load(), skip = g->ctr[GCC_USB_SKIP_SECT].load();
    const u32 none = g->ctr[GCC_NO_VALID].load();
    ASSERT_TRUE(drained());
    EXPECT_EQ(g->ctr[GCC_ZERO_IOU].load() - zero, 1u);
    EXPECT_EQ(g->ctr[GCC_USB_SKIP_SECT].load() - skip, 8u);
    EXPECT_EQ(g->ctr[GCC_NO_VALID].load(), none) << "the slot was written, not given up";
    EXPECT_FALSE(sector_mapped(lbn));
    u32 cls = 0, pbn = 0, s = 0, refs = 0, dattr = 0;
    ASSERT_EQ(qftl_btu_get_map(dev, 0, lbn, 0, &cls, &pbn, &s, &refs, 0, &dattr), 0);
    EXPECT_NE(pbn, 0u) << "mapped to its copy";
    EXPECT_TRUE(reads_back(lbn * 8, 8)) << "zeros";
}

/* The drain at stop gives up after ten forced cycles with what is left; a
 * forced request that regular cycles carry along without a stop only ends. */
TEST_F(GcUsb, ForcedDrainGivesUpAfterTenCycles)
{
    btu_gc_deinit_thread(dev);
    u32 orig = 0, seq = 0, ec = 0, fresh = 0;
    btu_trans_lock_lbn(dev, 0, 41, nullptr);
    ASSERT_EQ(btu_trans_init_map_sector(dev, 0, 41, 0, &orig, &seq, &ec, &fresh, 0), 0);
    btu_trans_unlock_lbn(dev, 0, 41, nullptr);
    ASSERT_EQ(inuse(), 1u);
    const std::string line = "GC Force USB GC on rmmode failed usbseg_cnt=0 inuse_l4_count=1";
    struct dcase {
        bool stopping;
        int lines;
    };
    for (const dcase c : {dcase{false, 0}, dcase{true, 1}}) {
        SCOPED_TRACE(c.stopping ? "at stop" : "no stop");
        const int before = dev_ring_count(line);
        g->gc_request = GC_RQ_USB | GC_RQ_USB_FORCED;
        u32 cycles = 0;
        for (u32 k = 1; k < 10; k++) {
            gc_usb_forced_step(g, &cycles, c.stopping);
            EXPECT_EQ(g->gc_request.load() & GC_RQ_USB_FORCED, GC_RQ_USB_FORCED) << "cycle " << k;
        }
        gc_usb_forced_step(g, &cycles, c.stopping);
        EXPECT_EQ(cycles, 10u);
        EXPECT_EQ(g->gc_request.load() & (GC_RQ_USB | GC_RQ_USB_FORCED), 0u);
        EXPECT_EQ(dev_ring_count(line) - before, c.lines);
    }
    btu_trans_map_sector_drop_ref(dev, 0, 41, orig, ec);
    g->gc_request = 0;
}

/* The attribute of a sector-mapped block rebuilt from its map: a
 * zero-filled sector carries exactly what a zero sector's data gives. */
TEST(GcUsbAttr, RebuiltFromTheMap)
{
    /* Run alone, no card brought up the checksum's tables. */
    dpp_utils_init();
    const std::vector<u8> zeros(4096, 0);
    struct acase {
        const char *what;
        u32 form;
        u32 blk_attr;
        u32 mapped;             /* bit s: sector s mapped */
        u32 own;                /* bit s: it keeps its own attribute */
        u32 own_attr[8];
        u32 want;
    };
    const u32 z16 = caculate_data_attr_for_block(zeros.data(), 4096, DATTR_TYPE_16_16);
    const u32 z8 = caculate_data_attr_for_block(zeros.data(), 4096, DATTR_TYPE_8_8);
    const u32 sum4 = (0xFFFF - 4 * 0xBB41u) & 0xFFFF;
    const std::vector<acase> cases = {
        {"16_16, nothing mapped", DATTR_TYPE_16_16, 0x12345678, 0, 0, {}, z16},
        {"8_8, nothing mapped", DATTR_TYPE_8_8, 0x12345678, 0, 0, {}, z8},
        {"16_16, own attributes then zeros", DATTR_TYPE_16_16, 0, 0x0F, 0x0F, {1, 3, 0, 2}, 0x72AA0000u | sum4},
        {"16_16, fields from the block", DATTR_TYPE_16_16, 0x1B1B0000, 0xFF, 0, {}, 0x1B1BFFFFu},
        {"8_8, block then own then zero", DATTR_TYPE_8_8, 0xA500, 0x03, 0x02, {0, 0}, 0x8000u | ((0xFFFF - 6 * 0xBB41u) & 0xFF)},
        {"no attributes", DATTR_TYPE_NONE, 0x12345678, 0x01, 0, {}, 0},
    };
    ASSERT_EQ(z16 & 0xFFFF0000u, 0xAAAA0000u);
    ASSERT_EQ(z16 & 0xFFFF, (0xFFFF - 8 * 0xBB41u) & 0xFFFF) << "0xBB41 is a zero sector's CRC";
    for (const acase &c : cases) {
        SCOPED_TRACE(c.what);
        bool mapped[8], own[8];
        for (u32 s = 0; s < 8; s++) {
            mapped[s] = c.mapped >> s & 1;
            own[s] = c.own >> s & 1;
        }
        EXPECT_EQ(gc_usb_rebuild_attr(c.form, c.blk_attr, 8, mapped, own, c.own_attr), c.want);
    }
}

/* A regular pass on passive data segments, one of whose blocks has a
 * sector of its own in a map sector that a writer holds. */
class GcRepeat : public GcBgDisk {
protected:
    void TearDown() override
    {
        hold(false);
        GcBgDisk::TearDown();
    }
    /* The writer's reference on lbn L's map sector, taken or given back. */
    void hold(bool on)
    {
        if (on == held || !m)
            return;
        btu_trans_lock_lbn(dev, 0, L, nullptr);
        m->ref += on ? 1 : -1;
        btu_trans_unlock_lbn(dev, 0, L, nullptr);
        held = on;
    }
    u64 L = 0;
    struct map_sector *m = nullptr;
    bool held = false;
};

/* A block skipped because its map sector is held makes the pass move the
 * same victims again, from their start, as long as it takes ("GC repeat");
 * once the writer lets go the block moves whole, and every block reads
 * its last data. */
TEST_F(GcRepeat, HeldMapSectorMovesTheSetAgainUntilTheBlockMoves)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_NO_FATAL_FAILURE(write_rounds(2));
    /* A block in a passive segment of a pool the selection does not skip
     * (one with no more than its share of free segments). */
    auto eligible = [&](u64 l) {
        const struct btu_segh *s = fseg_seg(dev, pbn_of(l) / dev->d.blks_per_seg);
        const u32 fr = __atomic_load_n(&fseg_pool(dev, s->pool)->free, __ATOMIC_RELAXED);
        return s->sf_seg_type == SEG_TYPE_PASSIVE && fr + 2 <= dev->acct->free.load() / g->pools;
    };
    auto it = ver.begin();
    while (it != ver.end() && !eligible(it->first))
        ++it;
    ASSERT_NE(it, ver.end());
    L = it->first;
    const u32 seg = pbn_of(L) / dev->d.blks_per_seg;
    /* Its segment, with some blocks rewritten elsewhere, is its pool's best
     * victim. */
    u32 rewritten = 0;
    for (auto &[l, v] : ver)
        if (l != L && rewritten < 32 && pbn_of(l) / dev->d.blks_per_seg == seg) {
            ASSERT_EQ(write_run(l, 1, v + 1), 0);
            rewritten++;
        }
    ASSERT_GT(rewritten, 0u);
    std::vector<u8> want(4096);
    pattern(want.data(), L, ver[L]);
    for (u32 b = 0; b < 512; b++)
        want[b] = data()[b] = (u8)(0xA5 ^ b);
    ASSERT_EQ(run(disk_bio(true, L * 8, {1})), 0);
    ver.erase(L);
    u32 pbn = 0, seq = 0, ref = 0, l4 = 0, cls = 0, dattr = 0, hit = 0;
    btu_get_map_stats(dev, 0, L, &pbn, &seq, &ref, &l4, &cls, &dattr, &hit);
    ASSERT_NE(seq, 0u) << "sector-mapped";
    ASSERT_EQ(fseg_seg(dev, pbn / dev->d.blks_per_seg)->sf_seg_type, SEG_TYPE_PASSIVE) << "over its passive block";
    m = trans_l4(dev, l4);
    hold(true);

    gc_enque_rq(dev, 1, 0, 0, GC_RQ_SOS | GC_RQ_REGULAR);
    ASSERT_TRUE(ztc_wait_for([&] { return g->ctr[GCC_REPEAT].load() >= 2; }, 300000)) << gc_text();
    EXPECT_GT(g->ctr[GCC_USB_SKIP_REF].load(), 0u);
    const u32 success = g->ctr[GCC_SUCCESS].load();
    hold(false);
    ASSERT_TRUE(ztc_wait_for([&] { return g->ctr[GCC_SUCCESS].load() > success; }, 300000)) << "the set is done";
    ASSERT_TRUE(ztc_wait_for([&] { return g->gc_mode.load() == GC_MODE_NONE; }, 300000));
    const std::string t = gc_text();
    EXPECT_EQ(value(t, "GC failed"), 0u);
    EXPECT_GE(value(t, "GC repeat"), 2u);
    EXPECT_FALSE(qftl_is_ro(dev));
    /* Moved whole: its map sector goes once the log applies the move. */
    EXPECT_TRUE(ztc_wait_for(
        [&] {
            qftl_btu_mtlog_barrier(dev);
            btu_get_map_stats(dev, 0, L, &pbn, &seq, &ref, &l4, &cls, &dattr, &hit);
            return seq == 0;
        },
        30000));
    m = nullptr;
    ASSERT_EQ(run(disk_bio(false, L * 8, {8})), 0);
    EXPECT_EQ(memcmp(data(), want.data(), 4096), 0);
    EXPECT_EQ(mismatches(), std::vector<u64>{});
}

} // namespace

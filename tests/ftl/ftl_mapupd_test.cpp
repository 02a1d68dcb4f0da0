/* The journalled map changes and the read paths' lookups over a forward
 * map: what each entry point puts in the map and, once the log's ring is
 * there, in its slots, and which completions run once the writer retires
 * them. */
#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "fmap_fixture.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "kplat/sched.h"

namespace {

class MapupdTest : public FmapTest {
protected:
    void SetUp() override
    {
        FmapTest::SetUp();
        for (u32 s = 0; s < SEGS; s++)
            segs[s].alloc_ref = 64;
    }
    void TearDown() override
    {
        qftl_get_map_retry_hook = nullptr;
        FmapTest::TearDown();
    }
    void map(u32 ns, u64 lbn, u32 pbn, u32 cls = 0) { ASSERT_EQ(change(ns, lbn, pbn, FMAP_UPD_ACCOUNT, cls), 0); }
};

/* Lookups: refused outside key ranges and on unreadable entries; read
 * counting only once the map is built; a segment collected between the
 * lookup and the reference makes the lookup look again. */
TEST_F(MapupdTest, ALookupRacingACollectionRetries)
{
    make(false);
    const u32 P = 3 * BPS + 4, Q = 4 * BPS + 4;
    map(0, 50, P);
    struct {
        u8 read_state;
        u32 counted;
    } cases[] = {{0, 0}, {1, 1}};
    for (const auto &c : cases) {
        dev->fmap_read_state = c.read_state;
        const u32 rd = segs[3].sf_rd_cnt, ref = btu_read_seg_reference(dev, P);
        u32 cls, pbn, seq, refs, dattr;
        EXPECT_EQ(qftl_btu_get_map(dev, 0, 50, 0, &cls, &pbn, &seq, &refs, 2, &dattr), 0);
        EXPECT_EQ(pbn, P);
        EXPECT_EQ(segs[3].sf_rd_cnt - rd, c.counted);
        EXPECT_EQ(btu_read_seg_reference(dev, P) - ref, 2u);
        qftl_btu_put_map(dev, P, 2);
    }
    /* Collected under the lookup: every block of P's segment invalid. */
    segs[3].sf_seg_type = SEG_TYPE_PASSIVE;
    static u32 retries;
    retries = 0;
    qftl_get_map_retry_hook = [](btu_device *d, u32 ns, u64 lbn) {
        retries++;
        btu_trans_lock_lbn(d, ns, lbn, nullptr);
        btu_trans_write_map_pbn(d, ns, lbn, 4 * BPS + 4, FMAP_UPD_ACCOUNT, 0, 0, 0);
        btu_trans_unlock_lbn(d, ns, lbn, nullptr);
        d->segh.segs[3].inval_cnt = BPS;
    };
    segs[3].inval_cnt = BPS;
    u32 cls, pbn, seq, refs, dattr;
    EXPECT_EQ(qftl_btu_get_map(dev, 0, 50, 0, &cls, &pbn, &seq, &refs, 1, &dattr), 0);
    EXPECT_EQ(pbn, Q);
    EXPECT_EQ(retries, 1u);
    EXPECT_EQ(btu_read_seg_reference(dev, Q), 1u);
    EXPECT_EQ(btu_read_seg_reference(dev, P), 0u);
    /* Unmapped, and of another class: pbn 0. */
    EXPECT_EQ(qftl_btu_get_map(dev, 0, 51, 0, &cls, &pbn, &seq, &refs, 1, &dattr), 0);
    EXPECT_EQ(pbn, 0u);
}


/* The word-line templates of data and GC write blocks: the kind's pattern,
 * little-endian, over every unit of every row. */
TEST_F(MapupdTest, TemplatesCarryTheirKindsPattern)
{
    dev->slices = 16;
    dev->rb_size = 4096;
    struct {
        void (*fill)(btu_device *, void *, u32, u32);
        u8 le[4];
    } cases[] = {{wl_ctx_fill_template_data, {0x4E, 0xAC, 0xEC, 0x00}}, {wl_ctx_fill_template_gc, {0x4E, 0xAC, 0xEC, 0x6C}}};
    for (const auto &c : cases) {
        std::vector<u8> b(3 * 4096, 0xAA);
        c.fill(dev, b.data(), (u32)b.size(), 1);
        for (size_t i = 0; i < b.size(); i++)
            ASSERT_EQ(b[i], c.le[i % 4]) << i;
    }
    plat_bug_set_trap([](const char *, int, const char *func, const char *) { throw fmap_bug{func}; });
    std::vector<u8> b(4096 + 512);
    EXPECT_EQ(bug_in([&] { wl_ctx_fill_template_gc(dev, b.data(), (u32)b.size(), 1); }), "fill_pattern")
        << "a buffer off the row size";
}

} // namespace

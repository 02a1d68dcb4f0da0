/* Mirrored metadata I/O through the scheduler and the card model: what a
 * mirrored write acknowledged reads back in every copy, lies on flash as
 * equal stripes, and survives a failed or rebuilding slice in one copy. */
#include <gtest/gtest.h>

#include "ftl/fixture/ftl_fixture.h"
#include "ndm/ndm_registry.h"

namespace {

class Raid1 : public FtlTest {
protected:
    void TearDown() override
    {
        put();
        FtlTest::TearDown();
    }
    void config(u32 unit, u32 units, u32 copies)
    {
        put();
        ASSERT_EQ(raid1_config(dev, &cfg, unit, units, copies, nullptr, nullptr, RAID1_NO_DMA_POOL), 0);
        ASSERT_EQ(raid1_get_write_nio(&wr, cfg, dev, 0), 0);
        ASSERT_EQ(raid1_get_read_nio(&rd, cfg, dev, 0), 0);
    }
    void put()
    {
        if (rd)
            raid1_put_read_nio(rd);
        if (wr)
            raid1_put_write_nio(wr);
        raid1_free_config(cfg);
        rd = wr = nullptr;
        cfg = nullptr;
    }
    int write(u64 off, const std::vector<u8> &p, u16 skip = 0)
    {
        u32 st = 0;
        return raid1_write(cfg, dev, wr, off, p.data(), (u32)p.size(), 1, &st, skip);
    }
    /* Synchronous read of one unit: result, status and the buffer. */
    int read(u64 off, u32 unit, u32 tolerant = 1, u32 rebuild = 1)
    {
        buf = nullptr;
        status = 0xFF;
        return raid1_read(cfg, dev, rd, off, unit, 1, &buf, &status, rebuild, tolerant, 0);
    }
    /* Copy c of the read buffer: the unit, or the whole area. */
    std::vector<u8> copy_of(u32 c, u32 len) { return std::vector<u8>(buf + (size_t)c * len, buf + (size_t)c * len + len); }
    void erase(u64 ebk) { ASSERT_EQ(super_eb_erase(dev, eb(ebk)), 0); }

    struct raid1_cfg *cfg = nullptr;
    struct nio *wr = nullptr, *rd = nullptr;
    u8 *buf = nullptr;
    u32 status = 0;
};

/* Every copy of every unit reads back as written, for units of a quarter,
 * half and whole write buffer's data, copy sets of two write buffers and
 * several units per area, one area after the other from an erase block's
 * first write buffer on (flash programs in order). */
TEST_F(Raid1, EveryCopyReadsBackWhatTheWriteAcknowledged)
{
    up();
    struct rb_case {
        const char *what;
        u32 unit_div, units, copies;    /* unit = WB data / unit_div */
    } cases[] = {
        {"superblock form", 4, 1, 4},
        {"half a WB, two copies", 2, 1, 2},
        {"one copy of a whole WB", 1, 1, 1},
        {"two WBs per copy set", 2, 1, 4},
        {"two units of one WB", 8, 2, 4},
        {"four units of one WB, two copies", 8, 4, 2},
        {"superblock form again, further on", 4, 1, 4},
    };
    erase(3);
    u64 off = eb(3);
    u32 seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        config(wb_data() / c.unit_div, c.units, c.copies);
        if (HasFatalFailure())
            return;
        const u32 area = cfg->unit_size * cfg->num_units;
        const auto p = pattern(area, seed++);
        ASSERT_EQ(write(off, p), 0) << "at " << off;
        const bool whole = dev->meta_rows && c.units >= 2;
        for (u32 u = 0; u < (whole ? 1 : c.units); u++) {
            ASSERT_EQ(read(off, u), 0);
            EXPECT_EQ(status, 0u);
            const u32 len = whole ? area : cfg->unit_size;
            const std::vector<u8> want(p.begin() + (size_t)u * cfg->unit_size,
                                       p.begin() + (size_t)u * cfg->unit_size + len);
            for (u32 k = 0; k < c.copies; k++)
                EXPECT_TRUE(copy_of(k, len) == want) << "unit " << u << " copy " << k;
        }
        off += (u64)(cfg->total_size / wb_data()) * dev->wb_size;
    }
}

/* On flash each row holds `copies` equal stripes of the payload's next
 * stripe of bytes: stripe c on column c. */
TEST_F(Raid1, RowsHoldEqualStripesOnDisjointColumns)
{
    up();
    config(wb_data() / 4, 1, 4);
    erase(4);
    const auto p = pattern(cfg->unit_size, 77);
    ASSERT_EQ(write(eb(4), p), 0);
    int rc = 0;
    const auto raw = raw_read_wb(eb(4), &rc);
    ASSERT_EQ(rc, 0);
    const u32 stripe = cfg->raid_stripe_sz;
    ASSERT_EQ(stripe, 1024u);
    for (u32 r = 0; r < wb_data() / dev->rb_size; r++)
        for (u32 c = 0; c < 4; c++)
            ASSERT_EQ(memcmp(raw.data() + (size_t)r * dev->rb_size + c * stripe, p.data() + (size_t)r * stripe, stripe), 0)
                << "row " << r << " stripe " << c;
}

TEST_F(Raid1, RefusedGeometriesAndLengths)
{
    up();
    struct cfg_case {
        u32 unit, units, copies;
        int rc;
    } cases[] = {
        {wb_data() / 3, 1, 3, -EINVAL},             /* 8 slices do not split in 3 */
        {wb_data() / 8, 1, 8, -EINVAL},             /* more than 4 copies */
        {1000, 1, 4, -EINVAL},                      /* copies x area no multiple of WB data */
        {wb_data() / 4, 1, 4, 0},
        {wb_data() / 2, 1, 2, 0},
    };
    for (const auto &c : cases) {
        struct raid1_cfg *k = nullptr;
        EXPECT_EQ(raid1_config(dev, &k, c.unit, c.units, c.copies, nullptr, nullptr, RAID1_NO_DMA_POOL), c.rc)
            << c.unit << " x " << c.units << " copies " << c.copies;
        EXPECT_EQ(k != nullptr, c.rc == 0);
        if (k) {
            EXPECT_EQ(k->raid_stripe_sz, dev->rb_size / c.copies);
        }
        raid1_free_config(k);
    }
    config(wb_data() / 4, 1, 4);
    erase(4);
    const auto p = pattern(cfg->unit_size - 1, 3);
    EXPECT_EQ(write(eb(4), p), -EINVAL);
    EXPECT_EQ(read(eb(4), 0), -ENODATA) << "nothing was written";
}

/* A failed slice spoils the copy on its column and no other; the read
 * reports the highest status code. */
TEST_F(Raid1, FailedOrRebuildingSliceZeroesOnlyItsCopy)
{
    up();
    /* A new card's slices are all pending reconstruction until a prepare
     * reports them rebuilt; only the FTL's failing slice is wanted here. */
    ASSERT_EQ(ndm_notify_reconstruct_done(zn), 0);
    struct fault_case {
        const char *what;
        hw_exec_fault kind;
        u32 lane;
        u32 rebuild_lane;                   /* 255: none */
        u32 zeroed;                         /* copy; 255: none */
        bool reported;                      /* a status code above 1 */
    } cases[] = {
        {"uncorrectable read on lane 2", HW_EXEC_UE, 2, 255, 1, true},
        {"I/O error on lane 7", HW_EXEC_IO, 7, 255, 3, true},
        {"lane 4 being rebuilt", HW_EXEC_CE, 255, 4, 2, false},
    };
    config(wb_data() / 4, 1, 4);
    u64 ebk = 8;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        erase(ebk);
        const u64 off = eb(ebk++);
        const auto p = pattern(cfg->unit_size, (u32)ebk);
        ASSERT_EQ(write(off, p), 0);
        if (c.lane != 255)
            lane_fault(c.kind, off, c.lane);
        struct ndm_pbn pa = {};
        ASSERT_EQ(lbn2pbn(zn, (s64)off, &pa), 0);
        if (c.rebuild_lane != 255) {
            ftl_failing_slice[pa.du] = c.rebuild_lane;
            dev->btu_state_flags |= BTU_ST_REBUILD;
        }
        EXPECT_EQ(read(off, 0), 0);
        hw_exec_clear_faults(card());
        ftl_failing_slice[pa.du] = 255;
        dev->btu_state_flags &= ~BTU_ST_REBUILD;
        EXPECT_EQ(status > 1, c.reported) << "status " << status;
        for (u32 k = 0; k < 4; k++) {
            const auto got = copy_of(k, cfg->unit_size);
            EXPECT_TRUE(got == (k == c.zeroed ? std::vector<u8>(cfg->unit_size, 0) : p)) << "copy " << k;
        }
    }
}

/* A never-programmed write buffer answers -61 and no copy is zeroed (the
 * card's erased bytes stay); a bad erase block is read only when the
 * caller tolerates it. */
TEST_F(Raid1, UnwrittenAndBadEraseBlocks)
{
    up();
    config(wb_data() / 4, 1, 4);
    erase(12);
    EXPECT_EQ(read(eb(12), 0), -ENODATA);
    EXPECT_EQ(status, 0u);
    for (u32 k = 0; k < 4; k++)
        EXPECT_TRUE(copy_of(k, cfg->unit_size) == std::vector<u8>(cfg->unit_size, 0xFF)) << "copy " << k;

    const auto p = pattern(cfg->unit_size, 12);
    ASSERT_EQ(write(eb(12), p), 0);
    ASSERT_EQ(ndm_block_mark_bad(zn, (s64)eb(12), dev->eb_size, 0x1, 1), 0);
    EXPECT_EQ(read(eb(12), 0, 0), 0) << "skipped, not failed";
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(copy_of(0, cfg->unit_size) == std::vector<u8>(cfg->unit_size, 0));
    EXPECT_EQ(ring_count("Skipping Raid1 Read at offset " + std::to_string(eb(12)) +
                         " due to bad EB (logical col mask 1)"),
              1);
    EXPECT_EQ(read(eb(12), 0, 1), 0);
    EXPECT_TRUE(copy_of(3, cfg->unit_size) == p) << "a tolerant read reads it";
}

/* A write that skips a column leaves it erased (a row reads as partly
 * erased, code 5); the other copies carry the unit. */
TEST_F(Raid1, SkipMaskWriteLeavesTheColumnErased)
{
    up();
    config(wb_data() / 4, 1, 4);
    erase(13);
    const auto p = pattern(cfg->unit_size, 13);
    ASSERT_EQ(write(eb(13), p, 0x0C), 0);
    u8 rb[4096];
    u32 st = 0;
    EXPECT_EQ(raw_io(NIO_OP_READ, eb(13), rb, sizeof(rb), &st), -EIO);
    EXPECT_EQ(st & 0xF, 5u) << "the skipped slices read as erased";
    EXPECT_EQ((st >> 4) & 6, 2u) << "on column 1";
    ASSERT_EQ(read(eb(13), 0), 0);
    EXPECT_EQ(status, 5u);
    for (u32 k = 0; k < 4; k++)
        EXPECT_TRUE(copy_of(k, cfg->unit_size) == (k == 1 ? std::vector<u8>(cfg->unit_size, 0) : p)) << "copy " << k;
}

/* Staged writes copy the payload into one DMA buffer per write buffer and
 * give them back, synchronous ones themselves, asynchronous ones in their
 * completion; an empty pool refuses the write and keeps nothing. */
TEST_F(Raid1, StagedWritesReadBackAndGiveTheirBuffersBack)
{
    up();
    const s32 pool = 5;
    ASSERT_EQ(ndm_allocate_dppbuf_pool(zn, "ftltest", 2, pool, 0), 0);
    struct staged_case {
        const char *what;
        u32 unit_div;
        u16 skip;
        bool async;
    } cases[] = {
        {"one write buffer", 4, 0, false},
        {"two write buffers", 2, 0, false},
        {"two write buffers, completed", 2, 0, true},
        {"one write buffer skipping column 2 (it ends the column's writes)", 4, 0x30, false},
    };
    static std::atomic<int> done;
    erase(14);
    u64 off = eb(14);
    u32 seed = 40;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put();
        ASSERT_EQ(raid1_config(dev, &cfg, wb_data() / c.unit_div, 1, 4, nullptr,
                               [](struct nio *, int e, void *) { done.store(e + 1000); }, (u32)pool),
                  0);
        ASSERT_EQ(raid1_get_write_nio(&wr, cfg, dev, 0), 0);
        ASSERT_EQ(raid1_get_read_nio(&rd, cfg, dev, 0), 0);
        const auto p = pattern(cfg->unit_size, seed++);
        done.store(0);
        u32 st = 0;
        ASSERT_EQ(raid1_write(cfg, dev, wr, off, p.data(), (u32)p.size(), c.async ? 0 : 1, &st, c.skip), 0);
        if (c.async) {
            EXPECT_TRUE(drain_until([&] { return done.load() != 0; })) << "write_done ran";
            EXPECT_EQ(done.load(), 1000);
        }
        struct dppbuf_desc *b[2] = {};
        EXPECT_EQ(ndm_get_multiple_dma_buffer(zn, b, pool, 2), 0) << "both buffers came back";
        ndm_free_multiple_dma_buffer(zn, b, pool, 2);
        ASSERT_EQ(read(off, 0), 0);
        EXPECT_EQ(status, c.skip ? 5u : 0u);
        for (u32 k = 0; k < 4; k++)
            EXPECT_TRUE(copy_of(k, cfg->unit_size) == (k == 2 && c.skip ? std::vector<u8>(cfg->unit_size, 0) : p))
                << "copy " << k;
        off += (u64)(cfg->total_size / wb_data()) * dev->wb_size;
    }

    /* One buffer left for a two-buffer write. */
    put();
    ASSERT_EQ(raid1_config(dev, &cfg, wb_data() / 2, 1, 4, nullptr, nullptr, (u32)pool), 0);
    ASSERT_EQ(raid1_get_write_nio(&wr, cfg, dev, 0), 0);
    ASSERT_EQ(raid1_get_read_nio(&rd, cfg, dev, 0), 0);
    erase(16);
    off = eb(16);
    struct dppbuf_desc *held = nullptr;
    ASSERT_EQ(ndm_get_dma_buffer(zn, &held, pool), 0);
    const auto p = pattern(cfg->unit_size, 99);
    u32 st = 0;
    EXPECT_EQ(raid1_write(cfg, dev, wr, off, p.data(), (u32)p.size(), 1, &st, 0), -ENOMEM);
    EXPECT_EQ(ring_count("Could not allocate DMABUF for pool id 0x5"), 1);
    struct dppbuf_desc *other = nullptr;
    EXPECT_EQ(ndm_get_dma_buffer(zn, &other, pool), 0) << "the buffer it took came back";
    ndm_free_dma_buffer(zn, other, pool);
    ndm_free_dma_buffer(zn, held, pool);
    EXPECT_EQ(read(off, 0), -ENODATA) << "nothing was submitted";
    put();
    ndm_free_dppbuf_pool(zn, pool);
}

/* An asynchronous read reports its buffer and status through read_done. */
TEST_F(Raid1, AsynchronousReadCompletesThroughReadDone)
{
    up();
    static std::atomic<int> got;
    static u8 *got_buf;
    put();
    ASSERT_EQ(raid1_config(dev, &cfg, wb_data() / 4, 1, 4,
                           [](struct nio *, void *b, u32 s, void *) {
                               got_buf = (u8 *)b;
                               got.store((int)s + 1000);
                           },
                           nullptr, RAID1_NO_DMA_POOL),
              0);
    ASSERT_EQ(raid1_get_write_nio(&wr, cfg, dev, 0), 0);
    ASSERT_EQ(raid1_get_read_nio(&rd, cfg, dev, 0), 0);
    erase(15);
    const auto p = pattern(cfg->unit_size, 15);
    ASSERT_EQ(write(eb(15), p), 0);
    got.store(0);
    u32 st = 7;
    ASSERT_EQ(raid1_read(cfg, dev, rd, eb(15), 0, 0, &buf, &st, 1, 1, 0), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(st, 0u);
    ASSERT_TRUE(drain_until([&] { return got.load() != 0; }));
    EXPECT_EQ(got.load(), 1000);
    buf = got_buf;
    for (u32 k = 0; k < 4; k++)
        EXPECT_TRUE(copy_of(k, cfg->unit_size) == p) << "copy " << k;
}

} // namespace

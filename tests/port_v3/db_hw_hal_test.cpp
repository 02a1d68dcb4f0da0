/* The controller hardware abstraction on a minimal card record over a
 * modelled 0x50 card: the regions the controller reaches and their bases in
 * its registers, realignment, the bounce-buffer pool, streaming mappings
 * and their failures, and release. */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "diagnostic/pxmdebug.h"
#include "gen3/hw_gen3.h"
#include "gen3/hw_sb.h"
#include "hal_card.h"
#include "kplat/host.h"
#include "port_v3/mc_hal/db_hw_hal.h"

namespace {

// Plugs a card into slot 0 but leaves hal_init to start(), so that a test can make the
// initialization itself fail. TearDown then checks that no streaming mapping and no hard error is
// left, which makes each test a leak check too.
class Hal : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_fail_clear();
        ASSERT_EQ(pxmdebug_init(), 0);
        ASSERT_EQ(hal_card_plug(&card, 0), 0);
        st = card.st;
    }
    void TearDown() override
    {
        plat_fail_clear();
        // Disarms an address offset that a test set but did not use up, so it cannot shift
        // mappings in the next one.
        plat_dma_offset_next(0, 1);
        // A test that calls hal_exit itself clears started, and one whose hal_init failed never
        // set it.
        if (started)
            hal_exit(st);
        EXPECT_EQ(plat_pci_dma_streaming(0), 0u) << "mappings left behind";
        EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
        port_hard_errors_clear();
        hal_card_unplug(&card);
        pxmdebug_exit();
    }
    void start()
    {
        ASSERT_EQ(hal_init(st), 0);
        started = true;
    }
    uint64_t reg(uint32_t off) { return hw_gen3_reg(card.pc.card, off); }

    hal_card card;
    nand_st *st = nullptr;
    bool started = false;
};

TEST_F(Hal, ChunkAndQueueBasesReachTheController)
{
    start();
    // Left non-zero on purpose: the head reads 0 after the chunk loop, which shows that setting up
    // the chunks resets the queue pointers.
    dbh_write_eq_head(st, 0, 7);
    std::set<uint64_t> bases;
    for (u32 i = 0; i < DBH_CHUNKS; i++) {
        void *host = dbh_init_superbufs(st, i);
        ASSERT_NE(host, nullptr);
        uint64_t base = reg(hw_gen3_chunk_base + 8 * i);
        EXPECT_EQ(base % 4096, 0u) << i;
        plat_dma_mapping m;
        ASSERT_TRUE(plat_pci_dma_find(0, base, &m)) << i;
        EXPECT_EQ(m.dir, DMA_BIDIRECTIONAL);
        EXPECT_GE(m.bus + m.len, base + DBH_CHUNK_BYTES);
        // base may lie past the start of its mapping because of alignment. Moving the bus address
        // without moving the host address by the same amount would make the card and the host use
        // different memory.
        EXPECT_EQ((u8 *)m.host + (base - m.bus), host) << "the host address moves with the bus address";
        bases.insert(base);
    }
    EXPECT_EQ(bases.size(), 64u);
    EXPECT_EQ(reg(hw_gen3_eq_head), 0u);
    EXPECT_EQ(reg(hw_gen3_eq_tail), 0u);
    dbh_init_respq_base(st);
    dbh_init_errq_base(st);
    EXPECT_EQ(reg(hw_gen3_aq_base) % 32768, 0u);
    EXPECT_EQ(reg(hw_gen3_eq_base) % 65536, 0u);
    plat_dma_mapping m;
    // Looking up the last byte of each queue shows that the alignment did not push its end out of
    // the mapping.
    EXPECT_TRUE(plat_pci_dma_find(0, reg(hw_gen3_eq_base) + DBH_EQ_BYTES - 1, &m));
    EXPECT_TRUE(plat_pci_dma_find(0, reg(hw_gen3_aq_base) + DBH_AQ_BYTES - 1, &m));

    u8 *aq = (u8 *)dbh_init_pelorn_respq(st, 0);
    // Dirtied so that the second call has something to clear; a fresh buffer could be zero by
    // chance.
    memset(aq, 0x5A, DBH_AQ_BYTES);
    aq = (u8 *)dbh_init_pelorn_respq(st, 0);
    for (u32 i = 0; i < DBH_AQ_BYTES; i++)
        ASSERT_EQ(aq[i], 0) << i;

    /* The accessors reach their registers. */
    EXPECT_EQ(dbh_read_firmware_control(st), 0x80u);
    dbh_write_firmware_control(st, 0);
    EXPECT_EQ(dbh_read_firmware_control(st), 0u);
    /* The engine held: the doorbell is only latched here. */
    hw_sb_pause(card.pc.card, true);
    dbh_write_pelorn_db(st, 0, 0x1230);
    EXPECT_EQ(dbh_read_pelorn_db(st), 0x1230u);
    EXPECT_EQ(hw_gen3_doorbells(card.pc.card), std::vector<uint64_t>{0x1230});
    dbh_write_db_aq_head(st, 0, 2047);
    EXPECT_EQ(dbh_read_db_aq_head(st, 0), 2047u);
    EXPECT_EQ(dbh_read_db_aq_tail(st, 0), 0u);
    dbh_write_eoi(st, 1);
    EXPECT_EQ(hw_gen3_eoi_writes(card.pc.card), 1u);
    dbh_write_power_credit(st, 77);
    EXPECT_EQ(reg(hw_gen3_power_credit), 77u);
    // The offset for index 1 lies 64 bytes past 0x338, at 0x378.
    EXPECT_EQ(dbh_get_db_eq_tail_offset(1), 0x338u + 64);
}

TEST_F(Hal, AlignedRegionKeepsItsRecord)
{
    // With an offset of 512 the first mapping misses the 4096 boundary and a larger one, with 4096
    // bytes of pad, is tried. If that is aligned the shift is 0; if it also starts at 512, the
    // address moves on by 4096 - 512 = 3584 bytes to the next boundary.
    const struct { const char *what; u64 offset; unsigned count; u32 pad, shift; } cases[] = {
        {"aligned", 0, 0, 0, 0},
        {"off the boundary, the larger mapping aligned", 512, 1, 4096, 0},
        {"off the boundary both times", 512, 2, 4096, 4096 - 512},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.offset)
            plat_dma_offset_next(c.offset, c.count);
        void *host = nullptr;
        dma_addr_t dma = 0;
        // Starts with values no case expects, so the record must be filled in even when no
        // realignment is needed.
        dbh_align rec{9, 9};
        ASSERT_EQ(dbh_alloc_pci_map(st, DBH_CHUNK_BYTES, 4096, &host, &dma, &rec), 0);
        EXPECT_EQ(dma % 4096, 0u);
        EXPECT_EQ(rec.pad, c.pad);
        EXPECT_EQ(rec.shift, c.shift);
        plat_dma_mapping m;
        ASSERT_TRUE(plat_pci_dma_find(0, dma, &m));
        EXPECT_EQ((u8 *)m.host + (dma - m.bus), host);
        memset(host, 0xEE, DBH_CHUNK_BYTES);
        // Host and bus address are the shifted ones here, so the release needs the record's pad
        // and shift to get back to the mapping as it was made.
        dbh_free_pci_map(st, DBH_CHUNK_BYTES, host, dma, &rec);
        EXPECT_EQ(plat_pci_dma_streaming(0), 0u);
    }
}

TEST_F(Hal, PoolHandsOutLowestFreeBufferZeroed)
{
    start();
    std::vector<u8 *> bufs;
    for (u32 i = 0; i < no_of_mem_pool; i++) {
        u8 *b = (u8 *)dbh_alloc_dma_mem(st, mem_pool_sz);
        ASSERT_NE(b, nullptr) << i;
        memset(b, 0xC3, mem_pool_sz);
        bufs.push_back(b);
    }
    // With the 96 buffers handed out, even one byte is refused.
    EXPECT_EQ(dbh_alloc_dma_mem(st, 1), nullptr);
    std::set<u8 *> distinct(bufs.begin(), bufs.end());
    EXPECT_EQ(distinct.size(), 96u);

    // A pointer into the middle of a buffer releases that buffer, and null is ignored. Buffer 5 is
    // then the lowest free one, and it comes back cleared over its full size although 100 bytes
    // were asked for.
    dbh_free_dma_mem(st, bufs[5] + mem_pool_sz / 2);
    dbh_free_dma_mem(st, nullptr);
    u8 *again = (u8 *)dbh_alloc_dma_mem(st, 100);
    EXPECT_EQ(again, bufs[5]);
    for (u32 i = 0; i < mem_pool_sz; i++)
        ASSERT_EQ(again[i], 0) << i;
    dbh_free_dma_mem(st, bufs[70]);
    dbh_free_dma_mem(st, bufs[70]);
    EXPECT_EQ(dbh_alloc_dma_mem(st, 1), bufs[70]) << "a second release leaves it free once";
    EXPECT_EQ(dbh_alloc_dma_mem(st, 1), nullptr);

    /* Block 2 (buffers 64-95): its DMA address, at an offset inside a buffer. */
    u8 *in = bufs[75] + 1000;
    dma_addr_t d = dbh_to_physical(st, in);
    plat_dma_mapping m;
    ASSERT_TRUE(plat_pci_dma_find(0, d, &m));
    EXPECT_EQ((u8 *)m.host + (d - m.bus), in);
    // Inside a block, bus distance equals host distance, so the offset of 1000 into buffer 75 must
    // carry over unchanged.
    EXPECT_EQ(d - dbh_to_physical(st, bufs[64]), (dma_addr_t)(in - bufs[64]));
}

TEST_F(Hal, FailedMappingAtStartLeavesNothing)
{
    // The 30th chunk-sized mapping fails, so the 29 before it have to be undone.
    plat_fail_add({PLAT_FAIL_DMA_MAP, 30, DBH_CHUNK_BYTES, "", 1});
    EXPECT_EQ(hal_init(st), -ENOMEM);
    EXPECT_EQ(plat_pci_dma_streaming(0), 0u);
    for (void *h : st->hal.chunk_host)
        EXPECT_EQ(h, nullptr);
    hal_exit(st);   /* harmless on what is not there */
}

TEST_F(Hal, StreamingMappingsAreCountedAndTheirFailureReturned)
{
    start();
    std::vector<u8> buf(4096 + 128);
    // Rounds up to a multiple of 128, which the 128 spare bytes leave room for: an address ending
    // in 0x10 moves to 0x80.
    u8 *p = (u8 *)(((uintptr_t)buf.data() + 127) & ~(uintptr_t)127);
    dma_addr_t d = dbh_get_dma_addr(st, p, 512, 1);
    ASSERT_FALSE(dma_mapping_error(&st->pdev->dev, d));
    plat_dma_mapping m;
    ASSERT_TRUE(plat_pci_dma_find(0, d, &m));
    EXPECT_EQ(m.dir, DMA_TO_DEVICE);
    dbh_put_dma_addr(st, d, 512, 1);
    EXPECT_EQ(atomic64_read(&st->hal.maps), 1);
    EXPECT_EQ(atomic64_read(&st->hal.unmaps), 1);

    plat_fail_add({PLAT_FAIL_DMA_MAP, 1, 512, "", 1});
    d = dbh_get_dma_addr(st, p, 512, 0);
    EXPECT_EQ(d, DMA_MAPPING_ERROR);
    EXPECT_TRUE(dma_mapping_error(&st->pdev->dev, d));
    // A failed mapping is not counted, so maps and unmaps stay equal and callers must not release
    // the error address.
    EXPECT_EQ(atomic64_read(&st->hal.maps), 1);
    EXPECT_EQ(atomic64_read(&st->hal.unmaps), 1);
}

TEST_F(Hal, MisalignedMappingStopsTheHost)
{
    start();
    std::vector<u8> buf(4096 + 128);
    u8 *p = (u8 *)(((uintptr_t)buf.data() + 127) & ~(uintptr_t)127);
    // The statement runs in a child process, so neither the armed misalignment nor the stop
    // reaches this one.
    EXPECT_DEATH(
        {
            plat_dma_misalign_next();
            dbh_get_dma_addr(st, p, 512, 0);
        },
        "BUG: failure at .*dbh_get_dma_addr");
}

TEST_F(Hal, ExitWritesTheEndOfInterruptAndMayRunTwice)
{
    start();
    dbh_write_eoi(st, 1);
    hal_exit(st);
    started = false;
    EXPECT_EQ(reg(hw_gen3_eoi), 0u);
    EXPECT_EQ(plat_pci_dma_streaming(0), 0u);
    hal_exit(st);
    // One write from the explicit call and one from each of the two exits: the second exit writes
    // the register again although its mappings are gone.
    EXPECT_EQ(hw_gen3_eoi_writes(card.pc.card), 3u);
}

} // namespace

/* Layouts of pin-remapped boards: the channel remap, the statistics record's
 * version 5 <-> 6 conversion, the chunk permutation of the bad-block and P/E
 * count records, and the downgrade request on a live card. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "diagnostic/nemi_malloc.h"
#include "kplat/host.h"
#include "kplat/lock.h"
#include "kplat/sched.h"
#include "port/enor/enor.h"
#include "port_test_util.h"
#include "sch/svc/b2mu_main.h"
#include "ndm/ndm_api.h"
#include "sch/svc/diags.h"
#include "sch/card/ndm_stats.h"
#include "sch/svc/nor_layout.h"
#include "sch/svc/pemu.h"
#include "ndm/sch_svc.h"
#include "sch/svc/sdf.h"
#include "svc_fixture.h"
#include "svc_standins.h"

namespace {

/* ---- A partition in memory ---------------------------------------------- */

/* Plain partitions behave as NOR does: programming only clears bits. */
struct ram_part {
    // This has to stay the first member: the callbacks receive a pointer to it and cast that back
    // to the ram_part around it.
    struct enor_part p{};
    std::vector<u8> mem;
    // Offset and length of each erase asked for, in call order, failed ones included, so a test
    // can compare the whole sequence.
    std::vector<std::pair<u64, u64>> erases;
    // Counts write calls, also those that write_rc makes fail, so 0 means the code under test did
    // not even try.
    int writes = 0;
    // A nonzero write_rc or erase_rc is returned by the matching callback, which then leaves mem
    // as it was.
    int write_rc = 0;
    int erase_rc = 0;
};

int ram_read(struct enor_part *p, void *buf, u64 off, u64 len)
{
    auto *r = reinterpret_cast<ram_part *>(p);
    memcpy(buf, r->mem.data() + off, len);
    return 0;
}

int ram_write(struct enor_part *p, const void *buf, u64 off, u64 len)
{
    auto *r = reinterpret_cast<ram_part *>(p);
    r->writes++;
    if (r->write_rc)
        return r->write_rc;
    const u8 *b = static_cast<const u8 *>(buf);
    // On a plain partition the new byte is ANDed in: 0xF0 written over 0x0F leaves 0x00, while an
    // enhanced partition would hold 0xF0. A missing erase therefore shows up as wrong contents.
    for (u64 i = 0; i < len; i++)
        r->mem[off + i] = (p->cap & ENOR_CAP_ENHANCED) ? b[i] : (u8)(r->mem[off + i] & b[i]);
    return 0;
}

int ram_erase(struct enor_part *p, u64 off, u64 len)
{
    auto *r = reinterpret_cast<ram_part *>(p);
    // Recorded before the error check, so an erase that is made to fail is still listed.
    r->erases.push_back({off, len});
    if (r->erase_rc)
        return r->erase_rc;
    memset(r->mem.data() + off, 0xFF, len);
    return 0;
}

const struct enor_part_ops ram_ops = {ram_read, ram_write, ram_erase, nullptr};

// Builds a valid, writable partition of the given geometry. The fill byte stands for what the
// partition held before the test: 0xFF is erased NOR, 0x00 is NOR with all bits programmed.
std::unique_ptr<ram_part> make_part(u64 size, u64 cap, u64 leb = 0x10000, u64 wsize = 2, u8 fill = 0xFF)
{
    auto r = std::make_unique<ram_part>();
    // Guards the casts in the three callbacks; moving p inside ram_part stops the build here
    // instead of corrupting memory at run time.
    static_assert(offsetof(ram_part, p) == 0);
    r->mem.assign(size, fill);
    r->p.valid = 1;
    r->p.write_allowed = 1;
    r->p.cap = cap;
    r->p.size = size;
    r->p.leb_size = leb;
    r->p.read_size = 1;
    r->p.write_size = wsize;
    r->p.ops = &ram_ops;
    // A count of 1 leaves the lock free, so the first taker gets it.
    sema_init(&r->p.lock, 1);
    return r;
}

// Copies the geometry out of the partition itself, so the parameters passed next to it cannot
// disagree with it.
struct enor_params params_of(const ram_part &r)
{
    struct enor_params pr{};
    pr.cap = r.p.cap;
    pr.erase_size = r.p.leb_size;
    pr.read_size = r.p.read_size;
    pr.write_size = r.p.write_size;
    pr.size = r.p.size;
    return pr;
}

/* A counter value that says where it came from. */
u64 tag(u32 b, u32 a, u32 j) { return 0x1000000ull * (b + 1) + 0x1000ull * a + j; }

// Fills each counter with its own nonzero value, for example block 14, array 41, position 4 holds
// 0xF029004. A misplaced counter names its source, and a 0 in the result means nothing was copied
// there. The header and the tail stay zero.
std::unique_ptr<nor_stats_rec> tagged_record()
{
    auto r = std::make_unique<nor_stats_rec>();
    memset(r.get(), 0, sizeof(*r));
    for (u32 b = 0; b < NOR_STATS_BLOCKS; b++)
        for (u32 a = 0; a < NOR_STATS_ARRAYS; a++)
            for (u32 j = 0; j < NOR_STATS_POS; j++)
                r->blk[b][a][j] = tag(b, a, j);
    return r;
}

// The destination starts at zero so that whatever the conversion leaves alone can be told from a
// tagged value.
std::unique_ptr<nor_stats_rec> zeroed_record()
{
    auto r = std::make_unique<nor_stats_rec>();
    memset(r.get(), 0, sizeof(*r));
    return r;
}

// Indexes of the arrays that the conversion moves between versions. The tests expect the other
// arrays to keep what the destination already held. Arrays 41 to 43 also feed the zone totals in
// the tail.
const u32 carried[] = {0, 1, 2, 3, 4, 5, 6, 16, 17, 18, 19, 20, 29, 30, 31, 32, 41, 42, 43};

bool is_carried(u32 a)
{
    for (u32 c : carried)
        if (c == a)
            return true;
    return false;
}

// Reads one 64-bit total of a zone's tail entry. Entries lie NOR_STATS_ZONE_ENT bytes apart, and
// memcpy is used because the tail is addressed in bytes and need not be aligned for a u64.
u64 tail_word(const nor_stats_rec &r, u32 zone, u32 w)
{
    u64 v;
    memcpy(&v, r.tail + zone * NOR_STATS_ZONE_ENT + w * 8, 8);
    return v;
}

// Runs the conversions on a bare device structure, with no card plugged and no service started.
class NorLayoutUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pool is shared by the process. It is set up here only if nobody has done so, and
        // own_pool makes TearDown remove only a pool that this test created.
        if (!nemi_pool) {
            ASSERT_EQ(0, nemi_malloc_setup_vmkp());
            own_pool = true;
        }
        dev.reset(new ndm_dev());
        // This number comes back as "gwid 3" in the log lines the tests look for.
        dev->card_no = 3;
        dev->slices_per_db = 1;
        sema_init(&dev->nor_stats_sem, 1);
        plat_dmesg_clear();
    }
    void TearDown() override
    {
        // Injected failures are dropped first, so that none is left for the pool teardown or the
        // next test.
        plat_fail_clear();
        if (own_pool)
            nemi_malloc_teardown_vmkp();
    }
    std::unique_ptr<ndm_dev> dev;
    bool own_pool = false;
};

/* ---- Remap ---------------------------------------------------------------- */

TEST(NorPinRemap, TradesOddChannelsOfEvenSlicesWithEvenChannelsOfOddSlicesAndIsItsOwnInverse)
{
    // Where slice and channel have the same parity the pair stays; where they differ, the lowest
    // bit of both flips. So 0/3 comes from 1/2, and 15/2 from 14/3.
    struct {
        u32 slice, chan, src_slice, src_chan;
    } cases[] = {
        {0, 0, 0, 0}, {0, 1, 1, 0}, {0, 2, 0, 2}, {0, 3, 1, 2},
        {1, 0, 0, 1}, {1, 1, 1, 1}, {1, 2, 0, 3}, {1, 3, 1, 3},
        {14, 1, 15, 0}, {15, 0, 14, 1}, {15, 2, 14, 3},
    };
    for (const auto &c : cases) {
        u32 s, ch;
        nor_pin_remap(c.slice, c.chan, &s, &ch);
        EXPECT_EQ(c.src_slice, s) << c.slice << "/" << c.chan;
        EXPECT_EQ(c.src_chan, ch) << c.slice << "/" << c.chan;
    }
    // Over all 64 columns, two remaps in a row must lead back to the start. The upgrade and the
    // downgrade can share one mapping only because of this.
    for (u32 sl = 0; sl < 16; sl++)
        for (u32 ch = 0; ch < 4; ch++) {
            u32 s1, c1, s2, c2;
            nor_pin_remap(sl, ch, &s1, &c1);
            nor_pin_remap(s1, c1, &s2, &c2);
            EXPECT_EQ(sl, s2);
            EXPECT_EQ(ch, c2);
        }
}

/* ---- Statistics record conversion ------------------------------------------ */

TEST_F(NorLayoutUnit, V5ToV6MovesCarriedArraysOnlyAndWritesTheWholePartition)
{
    // The 0xAB fill makes the zero check past the record meaningful: those bytes are zero only if
    // the conversion wrote them.
    auto part = make_part(0x40000, ENOR_CAP_ENHANCED, 0x10000, 2, 0xAB);
    auto src = tagged_record();
    auto dst = zeroed_record();
    ASSERT_EQ(0, convert_norv5_to_norv6(dev.get(), dst.get(), src.get(), &part->p, part->p.size));

    EXPECT_EQ(6000u, dst->type);
    EXPECT_EQ(213692u, dst->length);
    EXPECT_EQ(6u, dst->version);
    EXPECT_EQ(0, memcmp(dst->magic, "SADA6v\0\0", 8));
    EXPECT_EQ(1u, dev->persist_skip);

    /* n = 1: block 15 (odd slice) takes channels 0 and 2 from block 14's 1 and 3. */
    for (u32 u = 0; u < 4; u++) {
        // A channel owns four neighbouring positions, 4c to 4c+3. Channel 0 of slice 15 is fed by
        // channel 1 of slice 14, so positions 0 to 3 come from positions 4 to 7 of the block
        // before.
        EXPECT_EQ(tag(14, 41, 4 + u), dst->blk[15][41][0 + u]);
        EXPECT_EQ(tag(15, 41, 4 + u), dst->blk[15][41][4 + u]);
        EXPECT_EQ(tag(14, 41, 12 + u), dst->blk[15][41][8 + u]);
        EXPECT_EQ(tag(15, 41, 12 + u), dst->blk[15][41][12 + u]);
        EXPECT_EQ(tag(15, 0, 0 + u), dst->blk[14][0][4 + u]);
        EXPECT_EQ(tag(15, 0, 8 + u), dst->blk[14][0][12 + u]);
    }
    // With one slice per block, positions 16 to 31 belong to no slice. Carried arrays still copy
    // them straight across, without a remap, and the other arrays keep the destination's 0.
    for (u32 b = 0; b < NOR_STATS_BLOCKS; b++)
        for (u32 a = 0; a < NOR_STATS_ARRAYS; a++)
            for (u32 j = 16; j < 32; j++)
                ASSERT_EQ(is_carried(a) ? tag(b, a, j) : 0, dst->blk[b][a][j]) << b << "/" << a << "/" << j;

    /* The record, then zeros to the partition's end. */
    EXPECT_EQ(1, part->writes);
    EXPECT_EQ(0, memcmp(part->mem.data(), dst.get(), NOR_STATS_LEN));
    for (u64 i = NOR_STATS_LEN; i < part->p.size; i++)
        ASSERT_EQ(0, part->mem[i]) << i;
}

TEST_F(NorLayoutUnit, V5ToV6ToV5GivesBackTheCarriedArrays)
{
    // With two slices per block, block d holds slices 2d and 2d+1 in positions 0 to 15 and 16 to
    // 31, so the channel swap happens inside one block instead of between two.
    for (u32 n : {1u, 2u}) {
        SCOPED_TRACE(n);
        dev->slices_per_db = n;
        // Four bytes longer than the record, so the image written is not the same length as the
        // record here.
        auto part = make_part(NOR_STATS_LEN + 4, ENOR_CAP_ENHANCED);
        auto v5 = tagged_record();
        auto v6 = zeroed_record();
        auto back = zeroed_record();
        ASSERT_EQ(0, convert_norv5_to_norv6(dev.get(), v6.get(), v5.get(), &part->p, part->p.size));
        if (n == 2) {
            /* slice 1 is block 0, positions 16-31: its channel 0 came from slice 0 channel 1 */
            EXPECT_EQ(tag(0, 2, 4), v6->blk[0][2][16]);
            EXPECT_EQ(tag(0, 2, 16), v6->blk[0][2][4]);
        }
        // The second conversion overwrites the first one's image in the same partition; the
        // enhanced kind takes this without an erase.
        ASSERT_EQ(0, convert_norv6_to_norv5(dev.get(), back.get(), v6.get(), &part->p, part->p.size));
        EXPECT_EQ(5000u, back->type);
        EXPECT_EQ(5u, back->version);
        EXPECT_EQ(0, memcmp(back->magic, "SADA5v\0\0", 8));
        // Covers all positions and blocks, also those no slice uses, because they too must survive
        // both directions.
        for (u32 b = 0; b < NOR_STATS_BLOCKS; b++)
            for (u32 a : carried)
                for (u32 j = 0; j < NOR_STATS_POS; j++)
                    ASSERT_EQ(tag(b, a, j), back->blk[b][a][j]) << b << "/" << a << "/" << j;
        EXPECT_EQ(0, memcmp(part->mem.data(), back.get(), NOR_STATS_LEN));
    }
}

TEST_F(NorLayoutUnit, ZoneTotalsOnlyWithAValidStoredConfigurationAndTheyReplaceTheTail)
{
    std::vector<u8> cfg;
    // The two masks name slices by bit: 0x3 is slices 0 and 1, 0x8000 is slice 15.
    svc_seed_stored_zones(dev.get(), cfg, {0x3, 0x8000});
    auto src = tagged_record();
    // Adds up the 16 positions of one slice, starting at first, in the source record. The expected
    // totals thus follow the layout before the channel swap.
    auto sum = [&](u32 blk, u32 a, u32 first) {
        u64 s = 0;
        for (u32 j = first; j < first + 16; j++)
            s += src->blk[blk][a][j];
        return s;
    };
    struct {
        u32 n;
        u32 cfg_valid;
        bool junk_tail;
    } cases[] = {{1, 0, false}, {1, 1, false}, {1, 1, true}, {2, 1, false}};
    for (const auto &c : cases) {
        // The trace number packs the case: 111 is one slice per block, a valid configuration and a
        // filled tail.
        SCOPED_TRACE(c.n * 100 + c.cfg_valid * 10 + c.junk_tail);
        dev->cfg_valid = c.cfg_valid;
        dev->slices_per_db = c.n;
        auto part = make_part(NOR_STATS_LEN, ENOR_CAP_ENHANCED);
        auto dst = zeroed_record();
        // Bytes already in the tail would spoil the totals if the conversion added to them instead
        // of storing over them.
        if (c.junk_tail)
            memset(dst->tail, 0x11, sizeof(dst->tail));
        ASSERT_EQ(0, convert_norv5_to_norv6(dev.get(), dst.get(), src.get(), &part->p, part->p.size));
        // Without a valid configuration there are no zones to sum for, and the tail stays at zero.
        if (!c.cfg_valid) {
            for (u8 b : dst->tail)
                ASSERT_EQ(0, b);
            continue;
        }
        /* zone 0: slices 0 and 1; zone 1: slice 15 (source layout) */
        for (u32 w = 0; w < 3; w++) {
            if (c.n == 1) {
                EXPECT_EQ(sum(0, 41 + w, 0) + sum(1, 41 + w, 0), tail_word(*dst, 0, w));
                EXPECT_EQ(sum(15, 41 + w, 0), tail_word(*dst, 1, w));
            } else {
                // Two slices share a block here: slice 1 is the upper half of block 0, and slice
                // 15 the upper half of block 7 (7 * 2 + 1).
                EXPECT_EQ(sum(0, 41 + w, 0) + sum(0, 41 + w, 16), tail_word(*dst, 0, w));
                EXPECT_EQ(sum(7, 41 + w, 16), tail_word(*dst, 1, w));
            }
        }
        // Three totals of 8 bytes take up bytes 0 to 23 of the entry. Byte 24 is the first one
        // after them and must keep its earlier value.
        EXPECT_EQ(c.junk_tail ? 0x11 : 0, dst->tail[24]);
    }
}

TEST_F(NorLayoutUnit, FailedWriteIsLoggedStartUpGoesOnDowngradeGetsTheError)
{
    auto part = make_part(NOR_STATS_LEN, ENOR_CAP_ENHANCED);
    part->write_rc = -EIO;
    auto src = tagged_record();
    auto dst = zeroed_record();
    EXPECT_EQ(0, convert_norv5_to_norv6(dev.get(), dst.get(), src.get(), &part->p, part->p.size));
    // The record in memory is converted even though it could not be stored, so start-up can go on
    // with it.
    EXPECT_EQ(6u, dst->version);
    // The same write error is handed to the caller in this direction, since a downgrade that did
    // not reach NOR has not happened.
    EXPECT_EQ(-EIO, convert_norv6_to_norv5(dev.get(), dst.get(), src.get(), &part->p, part->p.size));
    EXPECT_EQ(2, port_dmesg_count("Writing stats to enor failed for gwid 3 with error -5"));
}

TEST_F(NorLayoutUnit, NoStagingBufferOrShortPartitionWritesNothingAndSetsPersistSkip)
{
    auto src = tagged_record();
    // The short partition ends two bytes before the record does: 213692 - 2 = 213690, the number
    // in the log line.
    struct {
        u64 size;
        bool fail_alloc;
        int rc;
        const char *line;
    } cases[] = {
        {NOR_STATS_LEN, true, -ENOMEM, "Memory Allocation failure during initialization."},
        {NOR_STATS_LEN - 2, false, -EINVAL, "Stats partition of gwid 3 holds 213690 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rc);
        plat_dmesg_clear();
        auto part = make_part(c.size, ENOR_CAP_ENHANCED);
        for (int dir = 0; dir < 2; dir++) {
            // Cleared for each direction, so that the 1 checked below was set by this call.
            dev->persist_skip = 0;
            if (c.fail_alloc)
                plat_fail_add({PLAT_FAIL_MEMPOOL, 1, 0, "", 1});
            auto dst = zeroed_record();
            int rc = dir ? convert_norv6_to_norv5(dev.get(), dst.get(), src.get(), &part->p, part->p.size)
                         : convert_norv5_to_norv6(dev.get(), dst.get(), src.get(), &part->p, part->p.size);
            EXPECT_EQ(c.rc, rc);
            EXPECT_EQ(1u, dev->persist_skip);
            // Both failures come before the destination header is filled in.
            EXPECT_EQ(0u, dst->type);
            plat_fail_clear();
        }
        EXPECT_EQ(0, part->writes);
        // The log is cleared once per case, so two lines mean one from each direction.
        EXPECT_EQ(2, port_dmesg_count(c.line));
    }
}

/* ---- Chunk permutation ---------------------------------------------------- */

std::vector<u8> chunked(u64 chunk, u64 length)
{
    // Each of the 64 chunks is filled with its own index; bytes after the last whole chunk keep
    // 0xEE.
    std::vector<u8> v(length, 0xEE);
    for (u64 i = 0; i < 64; i++)
        memset(v.data() + i * chunk, (int)i, chunk);
    return v;
}

TEST_F(NorLayoutUnit, ChunkPermutationSwapsBits0And2OfTheChunkIndex)
{
    // The length is 388 bytes, four more than the 64 chunks need, to check that a remainder is
    // written but not moved.
    const u64 chunk = 6, length = 64 * chunk + 4;
    auto part = make_part(0x1000, ENOR_CAP_ENHANCED, 0x400);
    auto buf = chunked(chunk, length);
    auto pr = params_of(*part);
    ASSERT_EQ(0, migrate_b2mu_pemu_stats_v0v1(&part->p, &pr, buf.data(), length, chunk));
    /* chunk index -> the chunk now there: 8m+1 <-> 8m+4, 8m+3 <-> 8m+6, the rest stay */
    const u32 want[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
    // The pattern repeats every 16 chunks: chunk 17 is 16 + 1 and must now hold 16 + 4 = 20.
    for (u32 i = 0; i < 64; i++)
        for (u64 k = 0; k < chunk; k++)
            ASSERT_EQ(want[i % 16] + 16 * (i / 16), buf[i * chunk + k]) << i;
    EXPECT_EQ(0xEE, buf[length - 1]);
    // An enhanced partition can be overwritten in place, so no erase is expected.
    EXPECT_TRUE(part->erases.empty());
    EXPECT_EQ(0, memcmp(part->mem.data(), buf.data(), length));
}

TEST_F(NorLayoutUnit, ChunkPermutationOffTheWriteBlockChangesNothing)
{
    // The length is 259 bytes, which is no multiple of the write size of 2.
    const u64 chunk = 4, length = 64 * chunk + 3;
    auto part = make_part(0x1000, 0, 0x400, 2);
    auto buf = chunked(chunk, length);
    auto before = buf;
    auto pr = params_of(*part);
    EXPECT_EQ(-EINVAL, migrate_b2mu_pemu_stats_v0v1(&part->p, &pr, buf.data(), length, chunk));
    // The size check has to come before the swapping, or the caller would be left with a permuted
    // buffer that was never stored.
    EXPECT_EQ(before, buf);
    EXPECT_EQ(0, part->writes);
    EXPECT_TRUE(part->erases.empty());
}

TEST_F(NorLayoutUnit, ChunkPermutationOnAPlainPartitionErasesEveryBlockItWrites)
{
    /* An image over three erase blocks on NOR whose bits were all programmed. */
    const u64 leb = 0x400, chunk = 40, length = 64 * chunk;   /* 2560 bytes */
    // With all bits programmed, a block that was not erased first would read back as zeros.
    auto part = make_part(0x1000, 0, leb, 2, 0x00);
    auto buf = chunked(chunk, length);
    auto pr = params_of(*part);
    ASSERT_EQ(0, migrate_b2mu_pemu_stats_v0v1(&part->p, &pr, buf.data(), length, chunk));
    // The image ends at byte 2560, in the middle of the third block, and that block is still
    // erased whole.
    std::vector<std::pair<u64, u64>> want = {{0, leb}, {leb, leb}, {2 * leb, leb}};
    EXPECT_EQ(want, part->erases);
    EXPECT_EQ(0, memcmp(part->mem.data(), buf.data(), length));

    /* An erase error stops before the write. */
    auto bad = make_part(0x1000, 0, leb, 2);
    // The buffer holds the result of the first call by now. That does not matter, as only the
    // return code and the write count are checked.
    bad->erase_rc = -EIO;
    auto pb = params_of(*bad);
    EXPECT_EQ(-EIO, migrate_b2mu_pemu_stats_v0v1(&bad->p, &pb, buf.data(), length, chunk));
    EXPECT_EQ(0, bad->writes);
}

/* ---- Downgrade on a live card ---------------------------------------------- */

class NorDowngradeCard : public SvcTest {
protected:
    void SetUp() override
    {
        SvcTest::SetUp();
    }
    void TearDown() override
    {
        // Services are stopped while the statistics record still exists; only then is it freed,
        // and only if bring_up allocated it. The base class comes last because dev is still needed
        // until then.
        stop();
        if (own_stats && dev)
            svc_nor_stats_free(dev);
        SvcTest::TearDown();
    }

    /* A pin-remapped card whose "bb" and "pecounts" records were seeded with
     * no layout field, so the start-up takes them as they stand (v1). */
    void bring_up()
    {
        svc_card_opts o;
        o.device = 0x43;
        o.eb_per_schan = 256;   /* small records keep the model's NOR writes quick */
        ASSERT_EQ(0, plug(o));
        ASSERT_TRUE(dev->pin_remap);
        // Allocates the record only if plugging left none, and own_stats remembers who has to free
        // it.
        if (!dev->nor_stats) {
            ASSERT_EQ(0, svc_nor_stats_alloc(dev));
            own_stats = true;
        }
        auto v6 = tagged_record();
        v6->type = 6000;
        v6->length = NOR_STATS_LEN;
        v6->version = 6;
        memcpy(v6->magic, "SADA6v\0\0", 8);
        nor_stats_card_of(v6.get())->power_on_mins = 1234;
        nor_stats_card_of(v6.get())->num_secure_erases = 3;
        // The version 6 record is placed straight in the device's memory, ready for the downgrade
        // to convert.
        memcpy(dev->nor_stats, v6.get(), NOR_STATS_LEN);
        dev->nor_stats_v6 = 1;

        // The bad-block record spends half a byte on each erase block, hence the division by 2.
        bb_len = (u64)16 * dev->chans_per_slice * dev->schans_per_chan * dev->eb_per_schan / 2;
        std::vector<u8> bb(bb_len, 0xFF);
        for (u64 i = 0; i < bb_len; i++) {
            u64 c = i / (bb_len / 64);
            if (i % 7 == c % 7)
                bb[i] = 0x9F;   /* one block per byte with reason 9 */
        }
        ASSERT_EQ(0, nor_write(3, 0, bb.data(), (u32)bb_len));

        // A P/E count covers a segment of at least 2 MiB, or one erase block if that is larger.
        // The number of segments is rounded up and each takes two bytes. The manager's own
        // num_segs must agree after the start.
        u64 seg = std::max<u64>(dev->eb_size, 2u << 20);
        u64 nebs = (u64)16 * dev->chans_per_slice * dev->schans_per_chan * dev->eb_per_schan;
        pe_len = (nebs * dev->eb_size + seg - 1) / seg * 2;
        std::vector<u16> pe(pe_len / 2);
        // Values run from 1 to 1500 and then repeat, so no segment holds 0.
        for (size_t i = 0; i < pe.size(); i++)
            pe[i] = (u16)(1 + i % 1500);
        ASSERT_EQ(0, nor_write(2, 0, pe.data(), (u32)pe_len));

        // Started only now, because the managers take their tables from NOR when they start.
        ASSERT_EQ(0, start(SVC_SDF | SVC_B2MU | SVC_PEMU));
        ASSERT_EQ((u64)dev->pemu->num_segs * 2, pe_len);
        EXPECT_EQ(1, layout_field(SDF_FIELD_BB_LAYOUT));
        EXPECT_EQ(1, layout_field(SDF_FIELD_PE_LAYOUT));
    }

    // Gives the stored layout version, or -1 if the field is absent or not readable as found.
    int layout_field(u16 id)
    {
        union sdf_value v;
        memset(&v, 0, sizeof(v));
        if (read_sdf(dev, id, &v) != SDF_FOUND)
            return -1;
        return v.u8v;
    }

    // Uses EXPECT because a function that returns a value cannot contain an ASSERT.
    std::vector<u8> nor(u32 part, u64 len)
    {
        std::vector<u8> v(len);
        EXPECT_EQ(0, nor_read(part, 0, v.data(), (u32)len));
        return v;
    }

    /* What the lookups answer for a spread of blocks on every column. */
    std::vector<u32> answers()
    {
        // The results come in pairs, bad-block code first and then P/E count. With 256 blocks per
        // subchannel, steps of 37 sample seven of them, 0 to 222.
        std::vector<u32> out;
        for (u32 sl = 0; sl < 16; sl++)
            for (u32 ch = 0; ch < dev->chans_per_slice; ch++)
                for (u32 sch = 0; sch < dev->schans_per_chan; sch++)
                    for (u32 e = 0; e < dev->eb_per_schan; e += 37) {
                        struct eb_col_list cols{};
                        cols.ent[0] = {sl, ch, sch, 0};
                        cols.count = 1;
                        cols.slice_mask = 1ull << sl;
                        struct ndm_pbn pa{};
                        pa.blk = e;
                        u8 code[EB_COL_LIST_MAX] = {};
                        b2mu_isbad(dev->b2mu, &cols, &pa, nullptr, nullptr, code, 0);
                        out.push_back(code[0]);
                        out.push_back(pemu_get_pe_count(dev->pemu, &cols, &pa, 0));
                    }
        return out;
    }

    /* The v0 order of a v1 image: chunks 8m+1 <-> 8m+4 and 8m+3 <-> 8m+6. */
    static std::vector<u8> to_v0(std::vector<u8> img)
    {
        // One chunk is one channel of one slice. The swap is its own inverse, so the same table
        // serves both directions.
        u64 chunk = img.size() / 64;
        std::vector<u8> out = img;
        const u32 from[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
        for (u32 i = 0; i < 64; i++)
            memcpy(out.data() + i * chunk, img.data() + (from[i % 16] + 16 * (i / 16)) * chunk, chunk);
        return out;
    }

    bool own_stats = false;
    u64 bb_len = 0, pe_len = 0;
};

TEST_F(NorDowngradeCard, TakesEveryRecordBackToThePlainLayoutsAndLookupsAnswerAsBefore)
{
    bring_up();
    auto bb_v1 = nor(3, bb_len);
    auto pe_v1 = nor(2, pe_len);
    auto before = answers();
    size_t bad = 0, counted = 0;
    for (size_t i = 0; i < before.size(); i += 2) {
        bad += before[i] != BT_GOOD;
        counted += before[i + 1] != 0;
    }
    // Makes sure that the sample contains bad blocks and nonzero counts; otherwise comparing the
    // answers later would prove nothing.
    ASSERT_GT(bad, 0u);
    ASSERT_GT(counted, 0u);

    ASSERT_EQ(0, downgrade_v6_to_v5(0, "a"));

    EXPECT_EQ(to_v0(bb_v1), nor(3, bb_len));
    EXPECT_EQ(to_v0(pe_v1), nor(2, pe_len));
    EXPECT_EQ(0, layout_field(SDF_FIELD_BB_LAYOUT));
    EXPECT_EQ(0, layout_field(SDF_FIELD_PE_LAYOUT));
    // The records on NOR have moved, yet a lookup for the same block must still give the same
    // answer.
    EXPECT_EQ(before, answers());

    auto rec = std::make_unique<nor_stats_rec>();
    ASSERT_EQ(0, nor_read(NOR_STATS_PART, 0, rec.get(), NOR_STATS_LEN));
    EXPECT_EQ(5000u, rec->type);
    EXPECT_EQ(213692u, rec->length);
    EXPECT_EQ(5u, rec->version);
    EXPECT_EQ(0, memcmp(rec->magic, "SADA5v\0\0", 8));
    /* slice 15 channel 0 goes back to slice 14 channel 1; uncarried arrays stay */
    EXPECT_EQ(tag(15, 41, 0), rec->blk[14][41][4]);
    EXPECT_EQ(tag(14, 41, 4), rec->blk[15][41][0]);
    // Array 7 is not carried, so its counters keep their own block and position, with no channel
    // swap.
    EXPECT_EQ(tag(3, 7, 5), rec->blk[3][7][5]);
    EXPECT_EQ(tag(0, 7, 1), rec->blk[0][7][1]);
    EXPECT_EQ(1u, dev->persist_skip);

    /* The live counters were reloaded from the converted record. */
    EXPECT_EQ(1u, dev->nor_stats_loaded);
    EXPECT_EQ(1234u, dev->power_on_mins);
    EXPECT_EQ(3u, dev->num_secure_erases.load());
    u32 spd = dev->slices_per_db ? dev->slices_per_db : 1;
    auto *ld = diags_loaded_area(dev);
    for (u32 d = 0; d < NOR_STATS_BLOCKS / spd; d++)
        for (u32 e = 0; e < 16 * spd; e++) {
            // Turns a position into slice, channel and unit. With one slice per block, block 14
            // position 6 is slice 14, channel 1, unit 2.
            u32 sl = d * spd + e / 16, c = (e % 16) / 4, u = e % 4;
            ASSERT_EQ(rec->blk[d][NSA_RD_REQS][e], ld->rec[sl][c][u][0].requests) << d << "/" << e;
            ASSERT_EQ(rec->blk[d][NSA_ER_BYTES][e], ld->rec[sl][c][u][2].total_bytes) << d << "/" << e;
        }
    // A marker value: the refused request that follows must not reload the counters, which would
    // bring 1234 back.
    dev->power_on_mins = 99;

    /* Nothing is left to take back. */
    EXPECT_EQ(-EINVAL, downgrade_v6_to_v5(0, "a"));
    EXPECT_EQ(1, log_count("SN SVCTEST00001: CRITICAL. B2MU Downgrade failed - Version mismatch (Expected 1, Got 0)."));
    // A second permutation would undo the first, so the refusal has to come before the record is
    // touched.
    EXPECT_EQ(to_v0(bb_v1), nor(3, bb_len));
    EXPECT_EQ(99u, dev->power_on_mins);
}

TEST_F(NorDowngradeCard, RequestChecks)
{
    bring_up();
    EXPECT_EQ(-EINVAL, downgrade_v6_to_v5(24, "y"));
    // No drive is plugged at index 5. This path still takes the card's semaphore, as the next
    // check relies on.
    EXPECT_EQ(-ENODEV, downgrade_v6_to_v5(5, "f"));
    EXPECT_EQ(1, log_count("Drive 'f' is not ready for ztcsch set-configuration."));
    /* released exactly once */
    ASSERT_EQ(0, down_trylock(&sch_config_sem[5]));
    // The first trylock proves that the semaphore was given back. This one must fail, as a double
    // release would have left the count at 2.
    EXPECT_NE(0, down_trylock(&sch_config_sem[5]));
    up(&sch_config_sem[5]);

    /* A signal while another request holds the card. */
    down(&sch_config_sem[0]);
    // With the signal pending the wait ends at once; this thread holds the semaphore itself and
    // would otherwise block forever.
    plat_task_set_signal(current, true);
    EXPECT_EQ(-EINTR, downgrade_v6_to_v5(0, "a"));
    plat_task_set_signal(current, false);
    up(&sch_config_sem[0]);
    // The interrupted request left the layout as it was.
    EXPECT_EQ(1, layout_field(SDF_FIELD_BB_LAYOUT));
}

TEST_F(NorDowngradeCard, FailedStatisticsWriteIsReturned)
{
    // The card comes up before the fault is armed, so seeding and start-up are not hit by it.
    bring_up();
    /* "diags" spans image bytes [0x100000, 0x200000) */
    ASSERT_EQ(0, knob({"nor-fail", "program", "0x100000", "0x100000", "1000"}));
    int rc = downgrade_v6_to_v5(0, "a");
    EXPECT_LT(rc, 0);
    EXPECT_EQ(1, log_count("Writing stats to enor failed for gwid 0 with error"));
    // Counters are reloaded only after the record has been stored, so the seeded 1234 minutes do
    // not appear either.
    EXPECT_EQ(0u, dev->nor_stats_loaded);
    EXPECT_EQ(0u, dev->power_on_mins);
    EXPECT_EQ(1u, dev->persist_skip);
    /* the earlier steps stay done */
    EXPECT_EQ(0, layout_field(SDF_FIELD_BB_LAYOUT));
    // The bad-block and P/E records are converted before the statistics, and a late failure does
    // not roll them back.
    EXPECT_EQ(0, layout_field(SDF_FIELD_PE_LAYOUT));
}

} // namespace

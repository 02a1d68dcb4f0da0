/* The read path through the card model, before any write path exists:
 * blocks are written to flash and mapped through the FTL's own map update
 * as its tests write them, then read through the FTL's own entry. Reads of
 * every size and offset give back what was written and zeros for holes;
 * the scheduler's recorder shows the units a read is made of; a
 * sector-mapped block reads its present sectors from where its map sector
 * names them; data attributes are checked, and a mismatch or a failed
 * unit never reaches the host as a good read. */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bdev_disk_fixture.h"
#include "common/ndm_submit_rec.h"
#include "ftl/fixture/ftl_blocks.h"
#include "ftl/bdev/attr/data_attr.h"
#include "ftl/bdev/dw/dw_aggr.h"
#include "ftl/bdev/io/bd_nio.h"
#include "ftl/bdev/rd/bdev_read.h"
#include "ftl/bdev/rd/bdev_readrec.h"
#include "ftl/bdev/usb/usb_write.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "ndm/sch_helper.h"

namespace {

constexpr u32 SECT = 512;
constexpr u32 BLK = 4096;
constexpr u32 SPB = BLK / SECT;

/* What sector s of lbn holds when written with seed: words that name them. */
u32 word_of(u64 lbn, u32 s, u32 seed, u32 i)
{
    u64 x = (lbn * 0x9E3779B97F4A7C15ull) ^ ((u64)s << 40) ^ ((u64)seed << 20) ^ i;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return (u32)(x ^ (x >> 32));
}
void fill_sector(u8 *p, u64 lbn, u32 s, u32 seed)
{
    u32 *w = (u32 *)p;
    for (u32 i = 0; i < SECT / 4; i++)
        w[i] = word_of(lbn, s, seed, i);
}

/* One allocation's blocks, their data and attributes, and the map change
 * that names them. */
struct map_run {
    struct pxm_bdev *bd;
    u64 lbn;
    u32 seed;
    u32 attr_xor;
    u32 n = 0, next = 0;
    u32 pbn[FTL_BLOCKS_MAX_RUN];
    u32 attrs[FTL_BLOCKS_MAX_RUN];
    std::atomic<int> done{0};
    std::atomic<int> status{1};
};

void run_fill(void *arg, u32 i, u8 *blk)
{
    struct map_run *r = (struct map_run *)arg;
    for (u32 s = 0; s < SPB; s++)
        fill_sector(blk + s * SECT, r->lbn + i, s, r->seed);
    const u32 type = r->bd->data_attr_type;
    r->attrs[i] = (type ? caculate_data_attr_for_block(blk, BLK, type) : 0) ^ r->attr_xor;
}

int run_next(void *it, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *cond, u16 *mattr)
{
    struct map_run *r = (struct map_run *)it;
    if (r->next == r->n)
        return 1;
    *ns = 0;
    *lbn = r->lbn + r->next;
    *pbn = r->pbn[r->next];
    *cls = 0;
    *cond = 0;
    *mattr = 1;
    r->next++;
    return 0;
}

void run_done(void *arg, int status, u32, struct mt_update_map_desc *)
{
    struct map_run *r = (struct map_run *)arg;
    r->status.store(status);
    r->done.store(1);
}

class BdevRead : public BdevDisk {
protected:
    /* A prepared zone: RAID on or off, and its attribute type. */
    void up(u32 raid, u32 attr_type)
    {
        /* A small card: the map, and the memory it takes, stay small. */
        ASSERT_NO_FATAL_FAILURE(attach(false, 256));
        struct qftl_format_param fp = {};
        fp.gc_spare_pct = fixture_spare_pct;
        fp.raid = raid;
        fp.data_attr_type = attr_type;
        ASSERT_EQ(prepare(&fp), 0);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
        ftl = bd->ftl;
        ASSERT_EQ(bd->ftl_block, BLK);
        ASSERT_EQ(bd->ftl_sector, SECT);
        ASSERT_EQ(bd->raid != 0, raid != 0);
    }
    /* count blocks from lbn written with seed and mapped; their attributes
     * xor attr_xor. The pbns in order. */
    std::vector<u32> map(u64 lbn, u32 count, u32 seed, u32 attr_xor = 0)
    {
        std::vector<u32> out;
        while (count) {
            auto r = std::make_unique<map_run>();
            r->bd = bd;
            r->lbn = lbn;
            r->seed = seed;
            r->attr_xor = attr_xor;
            EXPECT_EQ(btu_mtlog_reserve_entries(ftl, FTL_BLOCKS_MAX_RUN + 1, 5), 0);
            u32 nrec = 0;
            const int rc = ftl_blocks_write_run(ftl, ASEG_KIND_DATA, ALLOC_WTYPE_WRITE, count, run_fill, r.get(),
                                                r->pbn, &r->n, &nrec);
            EXPECT_EQ(rc, 0);
            btu_mtlog_return_entries(ftl, rc ? FTL_BLOCKS_MAX_RUN + 1 : FTL_BLOCKS_MAX_RUN + 1 - r->n - nrec);
            if (rc || !r->n)
                return out;
            EXPECT_EQ(qftl_btu_update_map_iter(ftl, run_next, nullptr, r.get(), run_done, r.get(), r->n, r->attrs,
                                               lbn * SPB, 0, 5),
                      0);
            btu_mtlog_wake_mtw_thread_unconditional(ftl);
            EXPECT_TRUE(ztc_wait_for([&] { return r->done.load() != 0; }, 30000));
            EXPECT_EQ(r->status.load(), 0);
            for (u32 i = 0; i < r->n; i++) {
                out.push_back(r->pbn[i]);
                seeds[lbn + i] = seed;
            }
            lbn += r->n;
            count -= r->n;
        }
        return out;
    }
    u32 pbn_of(u64 lbn)
    {
        u32 pbn = 0, attr = 0;
        qftl_lock_lbn(ftl, 0, lbn, nullptr);
        qftl_btu_read_map_pbn(ftl, 0, lbn, &pbn, &attr);
        qftl_unlock_lbn(ftl, 0, lbn, nullptr);
        return pbn;
    }
    /* What a read of sector (in 512-byte units) must give. */
    void expect_sector(const u8 *got, u64 sector, const char *what)
    {
        u8 want[SECT];
        const u64 lbn = sector / SPB;
        auto it = seeds.find(lbn);
        if (it == seeds.end())
            memset(want, 0, SECT);
        else
            fill_sector(want, lbn, (u32)(sector % SPB), it->second);
        EXPECT_EQ(memcmp(got, want, SECT), 0) << what << ": sector " << sector;
    }
    /* A read of sectors from start in elements of the given counts over
     * data filled with garbage first; its error. */
    int read(u64 start, std::vector<u32> elems, u64 first = 0)
    {
        u32 sectors = 0;
        for (u32 e : elems)
            sectors += e;
        memset(data(first), 0xA5, (size_t)sectors * SECT);
        return run(disk_bio(false, start, elems, first));
    }
    u32 seg_refs(u32 pbn) { return qftl_btu_read_seg_reference(ftl, pbn); }
    /* The bad-block handler's credits: taken so far, and the balance. */
    u64 credits_taken() { return rate_limit_stats(((struct bbh_state *)ftl->bbh_ctx)->limiter, 2); }
    u64 credit_balance() { return rate_limit_stats(((struct bbh_state *)ftl->bbh_ctx)->limiter, 6); }

    struct btu_device *ftl = nullptr;
    std::map<u64, u32> seeds;
};

/* Reads of every size from one sector to the largest request, aligned and
 * not, within a block and across blocks, over mapped blocks and holes, read
 * back exactly what was written; an extent of holes only is zeroed without
 * touching flash; the counters balance at idle. With attributes on, every
 * read is checked against them and passes. */
struct zone_case {
    u32 raid, attr, type;
    const char *name;
};
void PrintTo(const zone_case &z, std::ostream *os) { *os << z.name; }
class BdevReadZone : public BdevRead, public ::testing::WithParamInterface<zone_case> {};

TEST_P(BdevReadZone, ReadsBackWhatWasMappedAtEverySizeAndOffset)
{
    const zone_case &z = GetParam();
    ASSERT_NO_FATAL_FAILURE(up(z.raid, z.attr));
    ASSERT_EQ(bd->data_attr_type, z.type);
    ASSERT_EQ(bd->raid != 0, z.raid != 0);
    const u32 M = (u32)bd->max_io_bytes / SECT;
    ASSERT_GE(M, 2 * SPB);
    ASSERT_LE((u64)M * SECT + 2 * PAGE_SIZE, (u64)DATA_PAGES * PAGE_SIZE);
    /* Blocks 100 to 102 and 105 to 100 + M/8 + 2 written; 103 and 104
     * are holes. */
    const u64 L = 100;
    const u32 nblk = M / SPB + 3;
    map(L, 3, 1);
    map(L + 5, nblk - 5, 2);
    const u64 S = L * SPB;
    struct rcase {
        u64 start;
        std::vector<u32> elems;
        bool submits;
        const char *what;
    } const cases[] = {
        {S, {1}, true, "one sector at a block's start"},
        {S + 5, {1}, true, "one sector inside a block"},
        {S + 1, {7}, true, "the rest of a block"},
        {S, {8}, true, "one whole block"},
        {S + 5, {9}, true, "across a block boundary"},
        {S + 3, {2, 13, 9}, true, "three blocks in three odd elements"},
        {S + 2 * SPB + 6, {20}, true, "into two holes and out again"},
        {S + 3 * SPB, {16}, false, "two holes only: nothing reaches flash"},
        {S + 3 * SPB + 4, {8}, false, "hole to hole, unaligned"},
        {S + 5 * SPB, {M}, true, "the largest request, aligned"},
        {S + 5 * SPB + 3, {M}, true, "the largest request, unaligned"},
        {S + 5 * SPB + 1, {M - 9, 7, 2}, true, "the largest, unaligned, elements crossing blocks"},
    };
    ndm_submit_recorder rec;
    const u64 r0 = word(BST_RD_PROCESSED), b0 = word(BST_BYTES_READ), f0 = word(BST_RD_FAILED);
    const u64 c0 = credits_taken(), cb0 = credit_balance();
    u64 bytes = 0;
    for (const rcase &c : cases) {
        SCOPED_TRACE(c.what);
        rec.clear();
        u32 n = 0;
        for (u32 e : c.elems)
            n += e;
        ASSERT_EQ(read(c.start, c.elems, SECT * 3), 0);
        for (u32 k = 0; k < n; k++)
            expect_sector(data(SECT * 3 + (u64)k * SECT), c.start + k, c.what);
        const auto parts = rec.parts_of(NIO_OP_READ);
        ASSERT_EQ(parts.size(), c.submits ? 1u : 0u) << "one nio per extent";
        if (c.submits) {
            EXPECT_TRUE(parts[0].flags & BD_RD_FLAG_HOST);
            EXPECT_EQ((parts[0].flags & BD_RD_FLAG_DPP) != 0, z.type != 0);
        }
        bytes += (u64)n * SECT;
    }
    EXPECT_EQ(word(BST_RD_PROCESSED) - r0, sizeof(cases) / sizeof(cases[0]));
    EXPECT_EQ(word(BST_BYTES_READ) - b0, bytes);
    EXPECT_EQ(word(BST_RD_FAILED), f0);
    EXPECT_EQ(credits_taken() - c0, z.raid ? sizeof(cases) / sizeof(cases[0]) : 0u) << "one per RAID read";
    EXPECT_EQ(credit_balance(), cb0) << "each given back";
    EXPECT_TRUE(nios_balance());
    EXPECT_EQ(word(BST_RD_RECEIVED), word(BST_RD_PROCESSED) + word(BST_RD_FAILED));
    for (const auto &s : seeds)
        EXPECT_EQ(seg_refs(pbn_of(s.first)), 0u) << "every reference given back, lbn " << s.first;
}

INSTANTIATE_TEST_SUITE_P(Zones, BdevReadZone,
                         ::testing::Values(zone_case{0, 0, 0, "RaidOff"}, zone_case{1, 1, 1, "Raid8_8"},
                                           zone_case{1, 2, 2, "Raid16_16"}),
                         [](const ::testing::TestParamInfo<zone_case> &i) { return std::string(i.param.name); });

/* The recorder shows what one read is made of: a unit per wanted piece of
 * each mapped block, the first unit's offset advanced to the first wanted
 * byte of its piece, none for holes. */
TEST_F(BdevRead, OneNioPerExtentAndAUnitPerWantedPiece)
{
    ASSERT_NO_FATAL_FAILURE(up(0, 0));
    const std::vector<u32> a = map(40, 2, 7), b = map(43, 1, 8);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 1u);
    struct unit {
        u64 offset;
        s32 len;
    };
    struct ucase {
        u64 start;
        u32 sectors;
        std::vector<unit> units;
        const char *what;
    } const cases[] = {
        {40 * SPB + 3, 12, {{(u64)a[0] * BLK + 3 * SECT, 5 * SECT}, {(u64)a[1] * BLK, 7 * SECT}},
         "from inside one block into the next"},
        {41 * SPB + 6, 19, {{(u64)a[1] * BLK + 6 * SECT, 2 * SECT}, {(u64)b[0] * BLK, 8 * SECT}},
         "holes before and after a block make no unit"},
        {43 * SPB + 2, 4, {{(u64)b[0] * BLK + 2 * SECT, 4 * SECT}}, "inside one block"},
    };
    ndm_submit_recorder rec;
    for (const ucase &c : cases) {
        SCOPED_TRACE(c.what);
        rec.clear();
        ASSERT_EQ(read(c.start, {c.sectors}), 0);
        for (u32 k = 0; k < c.sectors; k++)
            expect_sector(data((u64)k * SECT), c.start + k, c.what);
        const auto parts = rec.parts_of(NIO_OP_READ);
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_TRUE(parts[0].is_first_submit && parts[0].is_last_submit) << "submitted whole";
        ASSERT_EQ(parts[0].units.size(), c.units.size());
        for (size_t i = 0; i < c.units.size(); i++) {
            EXPECT_EQ(parts[0].units[i].offset, c.units[i].offset) << i;
            EXPECT_EQ(parts[0].units[i].len, c.units[i].len) << i;
        }
    }
    EXPECT_TRUE(nios_balance());
    for (u32 p : {a[0], a[1], b[0]})
        EXPECT_EQ(seg_refs(p), 0u);
}

/* A sector-mapped block, set up through the FTL's map-sector entry points
 * without the sector write path: its present sectors read from where the
 * map sector names them, one unit each, the others from the block under
 * it, or zeros when there is none; with 16_16 attributes each sector unit
 * is checked, the present ones whole, the others by their sector's bits.
 * The walk's outputs for recovery name each block and each unit's block.
 * Adjacent units of one block give their references back in one call. */
TEST_F(BdevRead, SectorMappedBlockReadsEachSectorFromItsPlace)
{
    ASSERT_NO_FATAL_FAILURE(up(1, 2));
    const u64 S = 60, U = 61;       /* S has a block under it, U none */
    const u32 P = map(S, 1, 3)[0];
    /* The sector data, written but mapped to nothing: blocks of lbn 900. */
    std::vector<u32> q;
    {
        auto r = std::make_unique<map_run>();
        r->bd = bd;
        r->lbn = 900;
        r->seed = 9;
        u32 nrec = 0;
        ASSERT_EQ(ftl_blocks_write_run(ftl, ASEG_KIND_DATA, ALLOC_WTYPE_WRITE, 2, run_fill, r.get(), r->pbn, &r->n,
                                       &nrec),
                  0);
        ASSERT_EQ(r->n, 2u);
        q.assign(r->pbn, r->pbn + 2);
    }
    struct sect {
        u64 lbn;
        u32 index;
        u32 qblk, qsec;             /* where its data are: block q[qblk], sector qsec (lbn 900 + qblk) */
    } const present[] = {{S, 1, 0, 4}, {S, 2, 0, 5}, {S, 6, 1, 0}, {U, 3, 1, 7}};
    for (const sect &p : present) {
        u8 buf[SECT];
        fill_sector(buf, 900 + p.qblk, p.qsec, 9);
        const u32 sattr = caculate_data_attr_for_block(buf, SECT, bd->data_attr_type);
        qftl_lock_lbn(ftl, 0, p.lbn, nullptr);
        u32 orig = 0, seq = 0, ec = 0, is_new = 0;
        ASSERT_EQ(qftl_init_map_sector(ftl, 0, p.lbn, 0, &orig, &seq, &ec, &is_new, 0), 0);
        u8 bit = 0;
        EXPECT_EQ(qftl_write_map_sector(ftl, 0, p.lbn, 0, sattr, orig, ec, p.index,
                                        (u64)q[p.qblk] * SPB + p.qsec, &bit),
                  0);
        qftl_unlock_lbn(ftl, 0, p.lbn, nullptr);
        EXPECT_EQ(orig, p.lbn == S ? P : 0u);
    }
    /* What each sector of S and U must hold, and where it is read. */
    auto want = [&](u64 lbn, u32 s, u8 *out, u64 *at) {
        for (const sect &p : present)
            if (p.lbn == lbn && p.index == s) {
                fill_sector(out, 900 + p.qblk, p.qsec, 9);
                *at = (u64)q[p.qblk] * BLK + p.qsec * SECT;
                return;
            }
        if (lbn == S) {
            fill_sector(out, S, s, 3);
            *at = (u64)P * BLK + s * SECT;
        } else {
            memset(out, 0, SECT);
            *at = 0;
        }
    };
    struct scase {
        u64 lbn;
        u32 first, n;
        const char *what;
    } const cases[] = {
        {S, 0, 8, "the whole block: five sectors from the block under it, three from the map sector"},
        {S, 2, 3, "from a present sector on"},
        {U, 0, 8, "no block under it: one present sector, the rest zeros"},
        {U, 4, 4, "its missing sectors only: nothing reaches flash"},
    };
    ndm_submit_recorder rec;
    for (const scase &c : cases) {
        SCOPED_TRACE(c.what);
        rec.clear();
        ASSERT_EQ(read(c.lbn * SPB + c.first, {c.n}), 0);
        std::vector<u64> units;
        for (u32 k = 0; k < c.n; k++) {
            u8 w[SECT];
            u64 at = 0;
            want(c.lbn, c.first + k, w, &at);
            EXPECT_EQ(memcmp(data((u64)k * SECT), w, SECT), 0) << "sector " << c.first + k;
            if (at)
                units.push_back(at);
        }
        const auto parts = rec.parts_of(NIO_OP_READ);
        ASSERT_EQ(parts.size(), units.empty() ? 0u : 1u);
        if (units.empty())
            continue;
        ASSERT_EQ(parts[0].units.size(), units.size()) << "a unit per sector read";
        for (size_t i = 0; i < units.size(); i++) {
            EXPECT_EQ(parts[0].units[i].offset, units[i]) << i;
            EXPECT_EQ(parts[0].units[i].len, (s32)SECT) << i;
        }
    }
    EXPECT_TRUE(nios_balance());
    for (u32 p : {P, q[0], q[1]})
        EXPECT_EQ(seg_refs(p), 0u);

    /* Recovery's outputs of a walk over sectors 6 and 7 of S and all of U:
     * a record per block with its mapping and attribute, and for each unit
     * the record it reads. */
    {
        struct iorp rp = {NIO_OP_READ, 10 * SECT, 10, 10};
        struct nio *nio = nullptr;
        ASSERT_EQ(ndm_get_io(zn, &rp, &nio, 0), 0);
        struct bd_nio_area *a = BD_NIO(nio);
        a->bdev = bd;
        a->ns = 0;
        a->ioc.kind = 0;
        struct bio *b = disk_bio(false, S * SPB + 6, {10});
        struct ioctx ctx;
        ioctx_init_bio(&ctx, b, IOCTX_KIND_BIO);
        struct bd_rd_blk blks[BD_RD_BLKS];
        u16 umap[10] = {};
        ioctx_begin_parse(&ctx);
        EXPECT_EQ(bio_to_nio_for_read_usb(bd, &ctx, 0, nio, S * SPB + 6, 10, 0, blks, umap), 0);
        ioctx_end_parse(&ctx);
        for (u32 k = 0; k < 2; k++) {
            const u64 lbn = S + k;
            u32 cls = 0, pbn = 0, seq = 0, attr = 0;
            ASSERT_EQ(qftl_btu_get_map(ftl, 0, lbn, 0, &cls, &pbn, &seq, nullptr, 0, &attr), 0);
            EXPECT_EQ(blks[k].ns, 0u);
            EXPECT_EQ(blks[k].lbn, lbn);
            EXPECT_EQ(blks[k].pbn, pbn);
            EXPECT_EQ(blks[k].attr, attr);
        }
        ASSERT_EQ(nio->cnt, 3) << "sectors 6 and 7 of S, sector 3 of U";
        EXPECT_EQ(umap[0], 0);
        EXPECT_EQ(umap[1], 0);
        EXPECT_EQ(umap[2], 1);
        put_map_for_read_nio(bd, nio);
        ndm_put_io(nio);
        for (u32 p : {P, q[0], q[1]})
            EXPECT_EQ(seg_refs(p), 0u);
    }

    /* Units 1 and 2 of the first read lie in one block: one call gives both
     * references back, as the count in the segment's complaint shows when
     * it holds none (the two blocks may share a segment). */
    struct iounit ious[3] = {};
    ious[0].offset = (u64)q[0] * BLK + 4 * SECT;
    ious[1].offset = (u64)q[0] * BLK + 5 * SECT;
    ious[2].offset = (u64)q[1] * BLK;
    for (auto &u : ious)
        u.len = SECT;
    struct nio fake = {};
    fake.iou = ious;
    fake.cnt = 3;
    plat_dmesg_clear();
    put_map_for_read_nio(bd, &fake);
    EXPECT_TRUE(plat_dmesg_has("Segment Read count is negative: rd_cnt -2, count 2"));
    EXPECT_TRUE(plat_dmesg_has("Segment Read count is negative: rd_cnt -3, count 1") ||
                plat_dmesg_has("Segment Read count is negative: rd_cnt -1, count 1"))
        << "the next block's unit by a call of its own";
    qftl_btu_get_seg_reference(ftl, q[0], 2);
    qftl_btu_get_seg_reference(ftl, q[1], 1);
    EXPECT_EQ(seg_refs(q[0]), 0u);
}

/* A block whose mapped attribute does not match its data fails the read
 * with -5, whole or in part, on a RAID zone of either attribute type and on
 * a zone without RAID, where it counts an unrecoverable DPP error of the
 * zone. On the RAID zone the read goes through recovery, whose slice
 * trials cannot make the data match a wrong attribute. A matching block
 * beside it reads well. */
struct dpp_case {
    u32 attr;
    bool parity;
    const char *name;
};
void PrintTo(const dpp_case &z, std::ostream *os) { *os << z.name; }
class BdevReadDpp : public BdevRead, public ::testing::WithParamInterface<dpp_case> {};

/* The handler serves read resubmissions and only counts the relocations
 * queued, which would move the blocks the cases read. */
std::atomic<u32> served_relocs{0}, served_resubmits{0};
void serve_resubmits_only(struct btu_device *dev, const struct bbh_work_item *w)
{
    if (w->kind == BBH_KIND_RD_RESUBMIT) {
        served_resubmits++;
        struct bbh_work_item copy = *w;
        EXPECT_EQ(do_work((struct bbh_state *)dev->bbh_ctx, BBH_Q_URGENT, &copy), 0);
    } else if (w->kind == BBH_KIND_RELOC) {
        served_relocs++;
    }
}

/* A read's relocation is queued at its first completion, before the read
 * ends; the next one is queued only once the handler is done with it. */
void wait_reloc_done(struct btu_device *dev, u32 pbn)
{
    auto *b = (struct bbh_state *)dev->bbh_ctx;
    bool done = false;
    for (int i = 0; i < 10000 && !done; i++) {
        done = !bbh_test_and_set_queued(b, pbn);
        if (done)
            bbh_clear_queued(b, pbn);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done) << "the relocation of pbn " << pbn << " was never served";
}

TEST_P(BdevReadDpp, AttributeMismatchFailsTheRead)
{
    const dpp_case &z = GetParam();
    ASSERT_NO_FATAL_FAILURE(up(1, z.attr));
    badblock_handler_set_server(ftl, serve_resubmits_only);
    served_relocs = 0;
    served_resubmits = 0;
    /* The format keeps attributes only with RAID: a device without
     * parity is the RAID zone with its device's flag cleared. */
    const u32 raid = bd->raid;
    if (!z.parity)
        bd->raid = 0;
    const u32 type = bd->data_attr_type;
    /* Sector 2's bits and the lower part: a per-sector check sees one
     * field changed only when it covers sector 2. */
    const u32 bad = type == 1 ? 0x2001u : 0x0C000001u;
    map(70, 1, 4);
    map(71, 1, 5, bad);
    const u32 dpp0 = zn->dev->num_unrecoverable_errors_dpp.load();
    const u64 cb0 = credit_balance();
    const u64 dbr0 = word(BST_DPP_BIO_RECOVERED);
    struct mcase {
        u64 start;
        u32 n;
        int err;
        const char *what;
    } const cases[] = {
        {70 * SPB, 8, 0, "the matching block"},
        {71 * SPB, 8, -EIO, "the whole bad block"},
        {71 * SPB + 2, 3, -EIO, "three of its sectors"},
        {70 * SPB + 4, 8, -EIO, "half of each"},
    };
    u32 failed = 0;
    u64 failed_bytes = 0;
    plat_dmesg_clear();
    for (const mcase &c : cases) {
        SCOPED_TRACE(c.what);
        const u64 f0 = word(BST_RD_FAILED);
        EXPECT_EQ(read(c.start, {c.n}), c.err);
        EXPECT_EQ(word(BST_RD_FAILED) - f0, c.err ? 1u : 0u);
        failed += c.err != 0;
        failed_bytes += c.err ? (u64)c.n * SECT : 0;
        if (c.err && z.parity)
            wait_reloc_done(ftl, pbn_of(71));
    }
    if (z.parity) {
        /* Every failing read handed over once, as a DPP recovery. */
        EXPECT_EQ(served_resubmits.load(), failed);
        EXPECT_EQ(word(BST_DPP_BIO_RECOVERED) - dbr0, failed_bytes);
        EXPECT_EQ(zn->dev->num_unrecoverable_errors_dpp.load() - dpp0, failed);
        /* The bad block's relocation, queued by each first completion
         * once the previous one was served. */
        EXPECT_EQ(served_relocs.load(), failed);
        EXPECT_FALSE(plat_dmesg_has("Raid resubmission failed"));
    } else {
        EXPECT_EQ(zn->dev->num_unrecoverable_errors_dpp.load() - dpp0, failed);
        EXPECT_EQ(served_resubmits.load(), 0u);
        EXPECT_FALSE(plat_dmesg_has("DPP_ERR: Raid resubmission failed"));
    }
    EXPECT_TRUE(nios_balance());
    EXPECT_EQ(credit_balance(), cb0) << "a failed read gives its credit back too";
    EXPECT_EQ(seg_refs(pbn_of(71)), 0u);
    badblock_handler_set_server(ftl, nullptr);
    bd->raid = raid;
}

INSTANTIATE_TEST_SUITE_P(Zones, BdevReadDpp,
                         ::testing::Values(dpp_case{1, true, "Raid8_8"}, dpp_case{2, true, "Raid16_16"},
                                           dpp_case{2, false, "NoParity16_16"}),
                         [](const ::testing::TestParamInfo<dpp_case> &i) { return std::string(i.param.name); });

/* A unit that the card fails uncorrectable on a zone without RAID: the
 * read fails (never as a good one), one unrecoverable read error of the
 * zone is counted and the block's relocation queued; the block beside it
 * still reads. */
TEST_F(BdevRead, FailedUnitWithoutRaidFailsTheRead)
{
    ASSERT_NO_FATAL_FAILURE(up(0, 0));
    /* The handler's thread would run the relocations; the case counts them
     * queued. */
    badblock_handler_deinit_thread(ftl);
    const std::vector<u32> p = map(80, 2, 6);
    ASSERT_EQ(p.size(), 2u);
    /* Slice 0 of column 0 of the read block that holds block 81. */
    const u64 off = (u64)p[1] * BLK;
    const u64 rb = zp.read_block_size;
    ASSERT_LE(rb, (u64)BLK) << "block 80 must lie in another read block";
    const hw_exec_page pg = page_of(off - off % rb, 0, 0);
    hw_exec_set_fault(NdmTest::card(), HW_EXEC_UE, pg.ctrl, pg.slice, pg.row, pg.row, (int)pg.chan);
    const u32 ue0 = zn->dev->num_unrecoverable_errors_raid.load();
    const u32 reloc0 = bbh_get_pending_relocate_count(ftl);
    const u64 f0 = word(BST_RD_FAILED);
    const int err = read(81 * SPB, {8});
    EXPECT_LT(err, 0) << "a failed unit never reads as good";
    EXPECT_EQ(word(BST_RD_FAILED) - f0, 1u);
    EXPECT_EQ(zn->dev->num_unrecoverable_errors_raid.load() - ue0, 1u);
    EXPECT_EQ(bbh_get_pending_relocate_count(ftl) - reloc0, 1u);
    hw_exec_clear_faults(NdmTest::card());
    EXPECT_EQ(read(80 * SPB, {8}), 0);
    for (u32 k = 0; k < 8; k++)
        expect_sector(data((u64)k * SECT), 80 * SPB + k, "the block beside it");
    EXPECT_TRUE(nios_balance());

    /* The card model ends such a read with -5 itself; a completion that
     * reports success while a unit failed must fail the read all the same. */
    struct scase {
        int status, err;
        const char *what;
    } const cases[] = {
        {0, -EIO, "success with a failed unit"},
        {-EFAULT, -EFAULT, "the nio's own error"},
    };
    for (const scase &c : cases) {
        SCOPED_TRACE(c.what);
        struct iorp rp = {NIO_OP_READ, BLK, 8, 8};
        struct nio *nio = nullptr;
        ASSERT_EQ(ndm_get_io(zn, &rp, &nio, 0), 0);
        struct bio *b = disk_bio(false, 80 * SPB, {8});
        struct bd_nio_area *a = BD_NIO(nio);
        a->bdev = bd;
        a->ns = 0;
        a->rebuild = 0;
        a->req.count = 8;
        ioctx_init_bio(&a->ioc, b, IOCTX_KIND_BIO);
        bd->stats.w[BST_NIO_ALLOC].fetch_add(1);
        bd->outstanding_io.fetch_add(1);
        nio->op = NIO_OP_READ;
        nio->cnt = 1;
        nio->iou[0].offset = (u64)p[0] * BLK;
        nio->iou[0].len = (s32)BLK;
        nio->iou[0].p0_status = 6;
        nio->status = NIO_STATUS_NEED_ESTATUS_SCAN;
        ASSERT_EQ(qftl_btu_get_seg_reference(ftl, p[0], SPB), 0);
        const u32 ue = zn->dev->num_unrecoverable_errors_raid.load();
        read_done(nio, c.status);
        EXPECT_EQ(end_of(b)->calls.load(), 1);
        EXPECT_EQ(end_of(b)->err.load(), c.err);
        EXPECT_EQ(zn->dev->num_unrecoverable_errors_raid.load() - ue, 1u);
        EXPECT_EQ(seg_refs(p[0]), 0u);
        EXPECT_TRUE(nios_balance());
    }
}

} // namespace

namespace {

/* Read recovery through the card model: blocks written by the host's own
 * writes (so their write buffers carry parity), then faults set on the
 * flash under one block, and reads of every size and offset around it. A
 * slice that fails uncorrectable is rebuilt from parity and the reads give
 * back exactly what was written; two failing slices of one read block fail
 * the read; a slice whose data were silently changed is found by its
 * attribute and rebuilt. */
struct rec_case {
    u32 attr;                       /* 3: RAID without attributes */
    const char *name;
};
void PrintTo(const rec_case &z, std::ostream *os) { *os << z.name; }

class BdevReadRecovery : public BdevRead, public ::testing::WithParamInterface<rec_case> {
protected:
    void up_rec()
    {
        ASSERT_NO_FATAL_FAILURE(up(1, GetParam().attr));
        ASSERT_EQ(bd->read_blocks_per_block, 1);
        ASSERT_TRUE(bd->rrs != nullptr);
        served_relocs = 0;
        served_resubmits = 0;
        badblock_handler_set_server(ftl, serve_resubmits_only);
        M = (u32)bd->max_io_bytes / SECT;
    }
    void TearDown() override
    {
        hw_exec_clear_faults(NdmTest::card());
        if (ftl)
            badblock_handler_set_server(ftl, nullptr);
        BdevRead::TearDown();
    }
    /* n blocks from lbn written by host writes with seed, acknowledged. */
    void host_write(u64 lbn, u32 n, u32 seed)
    {
        const u32 per = M / SPB;
        for (u32 done = 0; done < n;) {
            const u32 k = n - done < per ? n - done : per;
            for (u32 b = 0; b < k; b++)
                for (u32 s = 0; s < SPB; s++)
                    fill_sector(data(((u64)b * SPB + s) * SECT), lbn + done + b, s, seed);
            ASSERT_EQ(run(disk_bio(true, (lbn + done) * SPB, {k * SPB})), 0);
            for (u32 b = 0; b < k; b++)
                seeds[lbn + done + b] = seed;
            done += k;
        }
        /* Delayed writes reach flash before the faults are set. */
        ASSERT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
        ASSERT_TRUE(nios_balance());
    }
    /* Reads of the table around lbn T, each exactly what was written. A
     * read of part of a block is checked against only a few bits of its
     * attribute per sector, which a changed sector can pass: whole_only
     * keeps the reads that hold T whole. */
    void expect_reads_back(u64 T, int want_err, bool whole_only = false)
    {
        struct rcase {
            u64 start;
            u32 n;
            const char *what;
        } const cases[] = {
            {T * SPB, SPB, "the whole block"},
            {T * SPB + 3, 2, "two sectors inside it"},
            {T * SPB + 7, 1, "its last sector"},
            {T * SPB - 3, 6, "across its start"},
            {T * SPB + 5, 9, "across its end"},
            {(T - 2) * SPB + 1, 5 * SPB - 2, "five blocks around it, unaligned"},
            {T * SPB - M / 2, M, "the largest request around it"},
        };
        for (const rcase &c : cases) {
            if (whole_only && (c.start > T * SPB || c.start + c.n < (T + 1) * SPB))
                continue;
            SCOPED_TRACE(c.what);
            const u64 f0 = word(BST_RD_FAILED);
            EXPECT_EQ(read(c.start, {c.n}), want_err);
            EXPECT_EQ(word(BST_RD_FAILED) - f0, want_err ? 1u : 0u);
            if (!want_err)
                for (u32 k = 0; k < c.n; k++)
                    expect_sector(data((u64)k * SECT), c.start + k, c.what);
        }
    }
    /* Block lbn's pieces, its tail copy and parity pair, and the first and
     * last read blocks they lie in. */
    struct row_place {
        struct layout_offsets data, parity;
        u64 first_rb, last_rb;
    };
    row_place row_of(u64 lbn)
    {
        row_place r = {};
        const u32 pbn = pbn_of(lbn);
        struct btu_layout_object *lo = btu_layout_get_object(ftl, pbn);
        EXPECT_EQ(lo->type, (u32)BTU_LAYOUT_BBR) << "lbn " << lbn;
        u32 pf = 0;
        lo->get_offsets(ftl, pbn, &r.data, &r.parity, &pf);
        EXPECT_EQ(r.data.count, 2u);
        EXPECT_EQ(r.parity.count, 2u);
        const u64 rb = zp.read_block_size;
        r.first_rb = r.last_rb = r.data.offset[0] - r.data.offset[0] % rb;
        for (const layout_offsets *o : {&r.data, &r.parity})
            for (u32 k = 0; k < o->count; k++) {
                const u64 end = o->offset[k] + o->len[k] - 1;
                r.first_rb = std::min(r.first_rb, o->offset[k] - o->offset[k] % rb);
                r.last_rb = std::max(r.last_rb, end - end % rb);
            }
        return r;
    }
    /* A zone up with a bad column col grown on every erase block, and the
     * 80 blocks around T written by the host after it, so into replacement
     * write buffers; where T's row lies. */
    void write_replacement_rows(u32 col, u32 seed, u64 T, row_place *rp)
    {
        ASSERT_NO_FATAL_FAILURE(up_rec());
        ASSERT_TRUE(btu_layout_bbr_supported(ftl));
        ASSERT_NO_FATAL_FAILURE(grow_bad_column(3u << (2 * col), [](u32) { return true; }));
        ASSERT_NO_FATAL_FAILURE(host_write(T - 40, 80, seed));
        *rp = row_of(T);
        ASSERT_FALSE(HasFailure());
    }
    /* Slice h of column c of the read block holding lbn. */
    hw_exec_page slice_page(u64 lbn, u32 c, u32 h)
    {
        const u64 off = (u64)pbn_of(lbn) * BLK;
        return page_of(off - off % zp.read_block_size, c, h);
    }
    u32 M = 0;
};

TEST_P(BdevReadRecovery, UeOnOneSliceReadsBackWhatWasWritten)
{
    ASSERT_NO_FATAL_FAILURE(up_rec());
    const u64 L = 300, T = L + 40;
    ASSERT_NO_FATAL_FAILURE(host_write(L, 80, 11));
    const hw_exec_page pg = slice_page(T, 1, 0);
    hw_exec_set_fault(NdmTest::card(), HW_EXEC_UE, pg.ctrl, pg.slice, pg.row, pg.row, (int)pg.chan);
    const u64 rr0 = word(BST_RAID_RECOVERED), rb0 = word(BST_RAID_BIO_RECOVERED), cb0 = credit_balance();
    const int fixing0 = dev_ring_count("Fixing UEs 1 on failing slice"), reread0 = dev_ring_count("re-reading fixed it");
    ASSERT_NO_FATAL_FAILURE(expect_reads_back(T, 0));
    /* A read of a few sectors may not touch the failing slice and reads
     * well at once; the others go through recovery, which rebuilds the
     * failing stripe and re-reads any other stripe the read touches. */
    const u32 served = served_resubmits.load();
    const int fixing = dev_ring_count("Fixing UEs 1 on failing slice") - fixing0;
    const int reread = dev_ring_count("re-reading fixed it") - reread0;
    EXPECT_GE(served, 5u) << "every read of the whole block went through recovery";
    EXPECT_EQ((u32)fixing, served) << "one rebuild per recovery";
    EXPECT_EQ(word(BST_RAID_RECOVERED) - rr0, (u64)(fixing + reread) * bd->wb_bytes) << "each stripe once";
    EXPECT_GT(word(BST_RAID_BIO_RECOVERED), rb0);
    EXPECT_GE(served_relocs.load(), 1u) << "the failing block's relocation was queued";
    EXPECT_TRUE(nios_balance());
    EXPECT_EQ(credit_balance(), cb0) << "each credit given back once";
    for (u64 l = T - 8; l < T + 8; l++)
        EXPECT_EQ(seg_refs(pbn_of(l)), 0u) << "lbn " << l;
}

TEST_P(BdevReadRecovery, UeOnTwoSlicesFailsTheRead)
{
    ASSERT_NO_FATAL_FAILURE(up_rec());
    const u64 L = 300, T = L + 40;
    ASSERT_NO_FATAL_FAILURE(host_write(L, 80, 12));
    for (u32 h = 0; h < 2; h++) {
        const hw_exec_page pg = slice_page(T, 1, h);
        hw_exec_set_fault(NdmTest::card(), HW_EXEC_UE, pg.ctrl, pg.slice, pg.row, pg.row, (int)pg.chan);
    }
    const u64 cb0 = credit_balance();
    plat_dmesg_clear();
    const int un0 = dev_ring_count("unrecoverable UEs");
    const u64 f0 = word(BST_RD_FAILED);
    EXPECT_EQ(read(T * SPB, {SPB}), -EIO);
    EXPECT_EQ(word(BST_RD_FAILED) - f0, 1u);
    EXPECT_EQ(dev_ring_count("unrecoverable UEs"), un0 + 1);
    EXPECT_GE(dev_ring_count("resubmit_read_nio: UE ("), 1);
    /* The block beside it, in the same write buffer, still reads. */
    EXPECT_EQ(read((T + 1) * SPB, {SPB}), 0);
    for (u32 k = 0; k < SPB; k++)
        expect_sector(data((u64)k * SECT), (T + 1) * SPB + k, "the block beside it");
    EXPECT_TRUE(nios_balance());
    EXPECT_EQ(credit_balance(), cb0);
    EXPECT_EQ(seg_refs(pbn_of(T)), 0u);
}

/* The handler stops with a recovery running and another queued: the
 * running one finishes and its read ends well, the queued one is dropped
 * and its read ends with -19; each ends once, and every nio and credit
 * comes back. */
std::atomic<bool> hold_first{false}, holding{false};
void serve_holding(struct btu_device *dev, const struct bbh_work_item *w)
{
    if (w->kind != BBH_KIND_RD_RESUBMIT)
        return;
    holding = true;
    while (hold_first.load())
        msleep(1);
    struct bbh_work_item copy = *w;
    EXPECT_EQ(do_work((struct bbh_state *)dev->bbh_ctx, BBH_Q_URGENT, &copy), 0);
}

TEST_P(BdevReadRecovery, StopEndsAQueuedRecoveryWithNoDevice)
{
    ASSERT_NO_FATAL_FAILURE(up_rec());
    const u64 L = 300, T = L + 40;
    ASSERT_NO_FATAL_FAILURE(host_write(L, 80, 15));
    const hw_exec_page pg = slice_page(T, 1, 0);
    hw_exec_set_fault(NdmTest::card(), HW_EXEC_UE, pg.ctrl, pg.slice, pg.row, pg.row, (int)pg.chan);
    struct bbh_state *bbh = (struct bbh_state *)ftl->bbh_ctx;
    const u64 cb0 = credit_balance(), f0 = word(BST_RD_FAILED);
    hold_first = true;
    holding = false;
    /* A failed step must not leave the handler held: the teardown's stop
     * would wait for it for ever. */
    struct release_hold {
        ~release_hold() { hold_first = false; }
    } release;
    badblock_handler_set_server(ftl, serve_holding);
    struct bio *a = disk_bio(false, T * SPB, {SPB}, 0);
    ASSERT_EQ(pxm_bdev_make_request(bd->queue, a), 0);
    ASSERT_TRUE(ztc_wait_for([&] { return holding.load(); }, 30000)) << "the first recovery runs";
    struct bio *b = disk_bio(false, T * SPB, {SPB}, 64 * 1024);
    ASSERT_EQ(pxm_bdev_make_request(bd->queue, b), 0);
    ASSERT_TRUE(ztc_wait_for([&] { return bbh->outstanding.load() == 1; }, 30000)) << "the second is queued";
    std::thread stopper([&] { badblock_handler_deinit_thread(ftl); });
    msleep(20);
    hold_first = false;
    stopper.join();
    ASSERT_TRUE(ztc_wait_for([&] { return end_of(a)->calls.load() && end_of(b)->calls.load(); }, 30000));
    EXPECT_EQ(end_of(a)->calls.load(), 1);
    EXPECT_EQ(end_of(a)->err.load(), 0);
    for (u32 k = 0; k < SPB; k++)
        expect_sector(data((u64)k * SECT), T * SPB + k, "the finished recovery");
    EXPECT_EQ(end_of(b)->calls.load(), 1);
    EXPECT_EQ(end_of(b)->err.load(), -ENODEV) << "dropped at the stop";
    EXPECT_EQ(word(BST_RD_FAILED) - f0, 1u);
    EXPECT_TRUE(nios_balance());
    EXPECT_EQ(credit_balance(), cb0);
    EXPECT_EQ(bbh->outstanding.load(), 0u);
}

/* A replacement write buffer keeps each block around its bad column with
 * a copy of the block's tail and a parity pair: a slice failing under the
 * block's pieces, on any good column, is rebuilt from them, and the reads
 * give back what was written. */
TEST_P(BdevReadRecovery, ReplacementRowRebuildsAFailingSliceFromItsParity)
{
    const u32 bad_col = 1;
    const u64 T = 340;
    row_place rp = {};
    ASSERT_NO_FATAL_FAILURE(write_replacement_rows(bad_col, 16, T, &rp));
    ASSERT_NE(rp.first_rb, rp.last_rb) << "the row spans two read blocks";
    const u64 cb0 = credit_balance();
    u32 rebuilt = 0;
    for (u32 c = 0; c < zn->ncols; c++) {
        if (c == bad_col)
            continue;
        const u32 h = c % 2;
        SCOPED_TRACE("column " + std::to_string(c) + " half " + std::to_string(h));
        hw_exec_clear_faults(NdmTest::card());
        const hw_exec_page a = page_of(rp.first_rb, c, h), b = page_of(rp.last_rb, c, h);
        ASSERT_TRUE(a.ctrl == b.ctrl && a.slice == b.slice && a.chan == b.chan);
        hw_exec_set_fault(NdmTest::card(), HW_EXEC_UE, a.ctrl, a.slice, std::min(a.row, b.row),
                          std::max(a.row, b.row), (int)a.chan);
        const int fixing0 = dev_ring_count("Fixing UEs"), un0 = dev_ring_count("unrecoverable UEs");
        ASSERT_NO_FATAL_FAILURE(expect_reads_back(T, 0));
        EXPECT_GT(dev_ring_count("Fixing UEs"), fixing0) << "the row was rebuilt";
        EXPECT_EQ(dev_ring_count("unrecoverable UEs"), un0);
        rebuilt++;
    }
    EXPECT_EQ(rebuilt, zn->ncols - 1);
    EXPECT_TRUE(nios_balance());
    EXPECT_EQ(credit_balance(), cb0);
    EXPECT_EQ(seg_refs(pbn_of(T)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Zones, BdevReadRecovery,
                         ::testing::Values(rec_case{3, "Raid"}, rec_case{1, "Raid8_8"}, rec_case{2, "Raid16_16"}),
                         [](const ::testing::TestParamInfo<rec_case> &i) { return std::string(i.param.name); });

/* The copy of a sector-granular block that serves a recovered read: a
 * sector written alone is kept twice, in two read blocks of its write
 * buffer. A UE on the first copy's page serves it from the second; a
 * re-read that comes back clean (the fault gone before the handler runs
 * the recovery) from the first; UEs on both copies fail the read. Each
 * recovery counts its one sector under the copy that served, or none. */
std::atomic<bool> clear_before_recovery{false};
std::atomic<hw_card *> clearing_card{nullptr};
void serve_clearing(struct btu_device *dev, const struct bbh_work_item *w)
{
    if (w->kind == BBH_KIND_RD_RESUBMIT && clear_before_recovery.load())
        hw_exec_clear_faults(clearing_card.load());
    serve_resubmits_only(dev, w);
}

TEST_P(BdevReadRecovery, SectorCopyChoiceIsCounted)
{
    ASSERT_NO_FATAL_FAILURE(up_rec());
    clearing_card = NdmTest::card();
    badblock_handler_set_server(ftl, serve_clearing);
    struct release_clear {
        ~release_clear() { clear_before_recovery = false; }
    } release;
    struct ccase {
        const char *what;
        bool mirror_too, clear;
        int err;
        u32 word;
    } const cases[] = {
        {"the first copy fails: the second serves", false, false, 0, BST_USB_SECOND_COPY},
        {"the re-read is clean: the first serves", false, true, 0, BST_USB_FIRST_COPY},
        {"both copies fail: none serves", true, false, -EIO, BST_USB_NO_COPY},
    };
    const u32 words[] = {BST_USB_FIRST_COPY, BST_USB_SECOND_COPY, BST_USB_NO_COPY};
    u32 seed = 40;
    for (const ccase &c : cases) {
        SCOPED_TRACE(c.what);
        const u64 lbn = 600 + seed, sector = lbn * SPB + 3;
        fill_sector(data(), lbn, 3, seed);
        u8 want[SECT];
        memcpy(want, data(), SECT);
        ASSERT_EQ(run(disk_bio(true, sector, {1})), 0);
        usb_force_commit_and_drain(bd);
        u64 psn = 0;
        u32 cls = 0, dattr = 0, in = 0;
        ASSERT_EQ(qftl_read_map_sector(ftl, 0, lbn, 3, &psn, 0, &cls, &dattr, &in), 0);
        ASSERT_TRUE(in) << "kept sector by sector";
        qftl_btu_put_seg_reference(ftl, (u32)(psn * SECT / BLK), 1);
        const u64 first = psn * SECT, mirror = usb_mirror_data_off(bd, first);
        const u64 rb = zp.read_block_size;
        ASSERT_NE(first / rb, mirror / rb) << "the copies lie in two read blocks";
        const u32 col = (u32)((first % rb) / (rb / zn->ncols)), mcol = (u32)((mirror % rb) / (rb / zn->ncols));
        hw_exec_clear_faults(NdmTest::card());
        std::vector<hw_exec_page> pages = {page_of(first - first % rb, col, 0)};
        if (c.mirror_too)
            pages.push_back(page_of(mirror - mirror % rb, mcol, 0));
        for (const hw_exec_page &pg : pages)
            hw_exec_set_fault(NdmTest::card(), HW_EXEC_UE, pg.ctrl, pg.slice, pg.row, pg.row, (int)pg.chan);
        clear_before_recovery = c.clear;
        u64 before[3];
        for (u32 k = 0; k < 3; k++)
            before[k] = word(words[k]);
        const u32 served0 = served_resubmits.load();
        EXPECT_EQ(read(sector, {1}), c.err);
        EXPECT_EQ(served_resubmits.load() - served0, 1u) << "one recovery";
        for (u32 k = 0; k < 3; k++)
            EXPECT_EQ(word(words[k]) - before[k], words[k] == c.word ? 1u : 0u) << "word " << words[k];
        if (!c.err) {
            EXPECT_EQ(memcmp(data(), want, SECT), 0) << "the sector as written";
        }
        clear_before_recovery = false;
        hw_exec_clear_faults(NdmTest::card());
        seed++;
    }
    EXPECT_TRUE(nios_balance());
}

/* Silent corruption on a zone with attributes: one slice's page rewritten
 * with a changed byte reads with a good status, only its checksum
 * disagrees; the slice trials find it and the reads give back what was
 * written, counted as DPP recoveries. */
class BdevReadDppRecovery : public BdevReadRecovery {};

TEST_P(BdevReadDppRecovery, SilentCorruptionIsRebuiltFromParity)
{
    ASSERT_NO_FATAL_FAILURE(up_rec());
    const u64 L = 300, T = L + 40;
    ASSERT_NO_FATAL_FAILURE(host_write(L, 80, 13));
    const hw_exec_page pg = slice_page(T, 1, 1);
    std::vector<uint8_t> page;
    hw_page_state ps;
    ASSERT_EQ(hw_exec_read_page(NdmTest::card(), pg, &page, &ps), 0);
    ASSERT_FALSE(page.empty());
    for (size_t i = 0; i < page.size(); i += 64)
        page[i] ^= 0x5A;
    ASSERT_EQ(hw_exec_seed_page(NdmTest::card(), pg, page.data(), page.size()), 0);
    const u64 d0 = word(BST_DPP_RECOVERED), db0 = word(BST_DPP_BIO_RECOVERED), cb0 = credit_balance();
    const int e0 = dev_ring_count("DPP error E x");
    ASSERT_NO_FATAL_FAILURE(expect_reads_back(T, 0));
    EXPECT_GT(word(BST_DPP_RECOVERED), d0);
    EXPECT_GT(word(BST_DPP_BIO_RECOVERED), db0);
    EXPECT_GT(dev_ring_count("DPP error E x"), e0);
    EXPECT_GE(served_relocs.load(), 1u) << "the DPP relocation was queued";
    EXPECT_TRUE(nios_balance());
    EXPECT_EQ(credit_balance(), cb0);
}

/* The same in a replacement write buffer: whichever good column's slice
 * was changed, the trials over every slice find it through the row's
 * parity. */
TEST_P(BdevReadDppRecovery, SilentCorruptionInAReplacementRowIsRebuiltFromItsParity)
{
    const u32 bad_col = 2;
    const u64 T = 340;
    row_place rp = {};
    ASSERT_NO_FATAL_FAILURE(write_replacement_rows(bad_col, 17, T, &rp));
    const u64 cb0 = credit_balance();
    for (u32 c = 0; c < zn->ncols; c++) {
        if (c == bad_col)
            continue;
        SCOPED_TRACE("column " + std::to_string(c));
        const hw_exec_page pg = page_of(rp.first_rb, c, c % 2);
        std::vector<uint8_t> page;
        hw_page_state ps;
        ASSERT_EQ(hw_exec_read_page(NdmTest::card(), pg, &page, &ps), 0);
        ASSERT_FALSE(page.empty());
        const std::vector<uint8_t> orig = page;
        for (size_t i = 0; i < page.size(); i += 64)
            page[i] ^= 0x5A;
        ASSERT_EQ(hw_exec_seed_page(NdmTest::card(), pg, page.data(), page.size()), 0);
        const u64 d0 = word(BST_DPP_RECOVERED);
        ASSERT_NO_FATAL_FAILURE(expect_reads_back(T, 0, true));
        EXPECT_GT(word(BST_DPP_RECOVERED), d0);
        ASSERT_EQ(hw_exec_seed_page(NdmTest::card(), pg, orig.data(), orig.size()), 0);
    }
    EXPECT_TRUE(nios_balance());
    EXPECT_EQ(credit_balance(), cb0);
}

/* 16_16 only: the 8_8 attribute's one bit per sector and 8-bit sum let
 * several trial rebuilds of a changed slice match alike, which recovery
 * rightly refuses as an attribute collision. */
INSTANTIATE_TEST_SUITE_P(Zones, BdevReadDppRecovery, ::testing::Values(rec_case{2, "Raid16_16"}),
                         [](const ::testing::TestParamInfo<rec_case> &i) { return std::string(i.param.name); });

} // namespace

/* Relocation on a prepared RAID zone of the default card: data written
 * through the block device are moved off a write buffer or an erase block
 * and read back exactly through the host path, the map pointing at the new
 * copies with the attributes of their data; a mapping that moved under the
 * relocation is left alone; marking an erase block bad counts it and keeps
 * the spare accounting. */
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "bdev_disk_fixture.h"
#include "ftl/bdev/attr/data_attr.h"
#include "ftl/bdev/attr/raid_parity.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/bdev/dw/dw_aggr.h"
#include "ftl/bdev/wr/bdev_wr.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/reloc/btu_reloc.h"
#include "ftl/src/reloc/btu_reloc_int.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/init/btu_init_full_knobs.h"
#include "kplat/host.h"
#include "ndm/ndm_bb.h"
#include "ndm_fixture.h"

namespace {

class Reloc : public BdevDisk {
protected:
    void TearDown() override
    {
        if (ctx_up)
            btu_bbh_reloc_dealloc(bd->ftl, &ctx);
        BdevDisk::TearDown();
    }
    void up(u32 attr = 2, bool one_plane = false, u32 raid = 1)
    {
        ASSERT_NO_FATAL_FAILURE(attach(one_plane, 256));
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        fp.raid = raid;
        fp.gc_spare_pct = fixture_spare_pct;
        fp.data_attr_type = attr;
        ASSERT_EQ(prepare(&fp), 0);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
        dev = bd->ftl;
        bs = (u32)bd->ftl_block;
        ASSERT_EQ(btu_bbh_reloc_alloc(dev, &ctx), 0);
        ctx_up = true;
    }
    /* n blocks at lbn from a pattern of its own, acknowledged. */
    void write(u64 lbn, u32 n, u32 seed)
    {
        const std::vector<u8> d = pattern((size_t)n * bs, seed);
        memcpy(data(), d.data(), d.size());
        ASSERT_EQ(run(disk_bio(true, lbn * (bs / 512), {n * bs / 512})), 0);
        for (u32 k = 0; k < n; k++)
            want[lbn + k].assign(d.begin() + (long)k * bs, d.begin() + (long)(k + 1) * bs);
    }
    /* Open delayed writes committed and the log durable, so that the
     * reverse map names every block. */
    void settle()
    {
        ASSERT_EQ(dw_aggr_force_commit(bd, 0, 1, 1, 1), 0);
        ASSERT_EQ(qftl_btu_mtlog_barrier(dev), 0);
    }
    u32 pbn_of(u64 lbn, u32 *attr = nullptr)
    {
        u32 cls = 0, pbn = 0, seq = 0, refs = 0, dattr = 0;
        EXPECT_EQ(qftl_btu_get_map(dev, 0, lbn, 0, &cls, &pbn, &seq, &refs, 0, &dattr), 0);
        if (attr)
            *attr = dattr;
        return pbn;
    }
    /* Every block written reads back through the host's read path, and
     * its map attribute is that of its data. */
    void verify_all()
    {
        for (const auto &[lbn, bytes] : want) {
            SCOPED_TRACE("lbn " + std::to_string(lbn));
            memset(data(), 0x5A, bs);
            ASSERT_EQ(run(disk_bio(false, lbn * (bs / 512), {bs / 512})), 0);
            EXPECT_EQ(memcmp(data(), bytes.data(), bs), 0);
            u32 attr = 0;
            EXPECT_NE(pbn_of(lbn, &attr), 0u);
            if (bd->data_attr_type) {
                EXPECT_EQ(attr, caculate_data_attr_for_block(bytes.data(), bs, bd->data_attr_type));
            }
        }
    }
    /* The write buffer holding lbn's block carries RAID-55 parity that
     * recomputes from what flash holds: each block's slot and the parity
     * blocks' own. */
    void parity_recomputes(u64 lbn)
    {
        const u32 pbn = pbn_of(lbn);
        const u64 wbs = bd->params.write_block_size, off = (u64)pbn * bs, first = off - off % wbs;
        std::vector<u8> wb(wbs);
        ASSERT_EQ(raw_read_wb(first, wb.data()), 0);
        alignas(16) static u8 blk[65536], img[262144];
        ASSERT_LE(wbs, sizeof(img));
        memcpy(blk, wb.data() + off % wbs, bs);
        struct iodesc dsc = {(u64)(uintptr_t)blk, (s32)bs, 0, 0};
        struct iounit u = {};
        u.iodesc = &dsc;
        u.len = (s32)bs;
        const struct raid_geom geom = btu_layout_raid_geom(dev);
        memcpy(img, wb.data(), wbs);
        raid_55_gen_parity_from_iou(&geom, &u, qftl_get_raid_stacks(dev),
                                    img + dev->gp.blk[(pbn % dev->d.fb_per_wb) & 31].parity_pos, 0);
        EXPECT_EQ(memcmp(img, wb.data(), wbs), 0) << "the block's parity";
        memcpy(img, wb.data(), wbs);
        raid_55_gen_parity(&dev->gp, qftl_get_raid_stacks(dev), img, 1);
        EXPECT_EQ(memcmp(img, wb.data(), wbs), 0) << "the parity blocks";
    }
    /* As verify_all, by the data alone (sector-mapped blocks have no
     * whole-block attribute). */
    void verify_sectors()
    {
        for (const auto &[lbn, bytes] : want) {
            SCOPED_TRACE("lbn " + std::to_string(lbn));
            memset(data(), 0x5A, bs);
            ASSERT_EQ(run(disk_bio(false, lbn * (bs / 512), {bs / 512})), 0);
            EXPECT_EQ(memcmp(data(), bytes.data(), bs), 0);
        }
    }
    std::set<u64> lbns_in(u32 first_pbn, u32 n)
    {
        std::set<u64> s;
        for (const auto &[lbn, bytes] : want) {
            const u32 p = pbn_of(lbn);
            if (p >= first_pbn && p < first_pbn + n)
                s.insert(lbn);
        }
        return s;
    }

    struct btu_device *dev = nullptr;
    struct bbh_reloc_ctx ctx = {};
    bool ctx_up = false;
    u32 bs = 0;
    std::map<u64, std::vector<u8>> want;
};

/* Writes of every size the delayed path takes, at aligned and unaligned
 * block offsets, are moved off their write buffer and then off their
 * erase block: each block reads back exactly what was acknowledged, and
 * none is mapped where it was. On the one-plane card the word-line cache
 * is on, and the moving writes take part in it. With a bad column grown
 * on plane 0's erase blocks (every one on the one-plane card's even
 * ones) the moves also go to replacement write buffers: fewer blocks
 * each, around the column, each with its parity where RAID rows are on. */
struct card_case {
    const char *name;
    bool one_plane;
    u32 lanes;                  /* the grown bad column's two lanes, or none */
    u32 raid, attr;
};
/* Its name, not its bytes, in test listings: the pointer would change the
 * listed name on every build. */
inline void PrintTo(const card_case &c, std::ostream *os) { *os << c.name; }

class RelocCards : public Reloc, public ::testing::WithParamInterface<card_case> {
protected:
    /* Where lbn's block went: a usable block of a replacement write buffer
     * holding its data and parity, or a regular one whose parity
     * recomputes. True for the former. */
    bool moved_well(u64 lbn)
    {
        const u32 pbn = pbn_of(lbn);
        if (btu_layout_get_object(dev, pbn)->type != BTU_LAYOUT_BBR) {
            if (dev->raid_rows)
                parity_recomputes(lbn);
            return false;
        }
        EXPECT_LT(pbn % dev->d.fb_per_wb, dev->d.bbr_fb_per_wb);
        bbr_pieces_hold(pbn, want.at(lbn).data());
        return true;
    }
};

TEST_P(RelocCards, MovedBlocksReadBackAndTheMapPointsAtTheNewCopies)
{
    const card_case &p = GetParam();
    ASSERT_NO_FATAL_FAILURE(up(p.attr, p.one_plane, p.raid));
    ASSERT_EQ(qftl_wl_caching_enabled(dev), p.one_plane);
    if (p.lanes) {
        ASSERT_TRUE(btu_layout_bbr_supported(dev));
        ASSERT_NO_FATAL_FAILURE(grow_bad_column(p.lanes, [](u32 i) { return i % 2 == 0; }));
    }
    const u32 maxb = (u32)bd->max_io_bytes / bs;
    struct wcase {
        u64 lbn;
        u32 n;
    } const cases[] = {{0, 1}, {1, 3}, {7, 2}, {64, maxb}, {200, maxb - 1}, {333, 5}, {1001, 1}};
    u32 seed = 11;
    for (const wcase &w : cases)
        ASSERT_NO_FATAL_FAILURE(write(w.lbn, w.n, seed++));
    ASSERT_NO_FATAL_FAILURE(settle());

    const u32 per_wb = dev->d.fb_per_wb, per_eb = dev->d.blks_per_eb;
    u32 into_bbr = 0;
    /* The write buffer of a block in the middle of the writes. */
    const u32 wb = pbn_of(64) / per_wb * per_wb;
    const std::set<u64> moved = lbns_in(wb, per_wb);
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(btu_relocate_wb(dev, &ctx, wb, RELOC_REASON_REALIGN), 0);
    EXPECT_TRUE(lbns_in(wb, per_wb).empty()) << "nothing left mapped in the write buffer";
    for (u64 lbn : moved) {
        SCOPED_TRACE("where lbn " + std::to_string(lbn) + " went");
        into_bbr += moved_well(lbn);
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_NO_FATAL_FAILURE(verify_all());

    /* The erase block that holds most of what is left. */
    ASSERT_EQ(qftl_btu_mtlog_barrier(dev), 0);
    const u32 eb = pbn_of(0) / per_eb;
    const std::set<u64> in_eb = lbns_in(eb * per_eb, per_eb);
    ASSERT_FALSE(in_eb.empty());
    EXPECT_EQ(btu_relocate_eb_and_markbad(dev, &ctx, eb, RELOC_REASON_DPP, RELOC_MB_NONE), 0);
    EXPECT_TRUE(lbns_in(eb * per_eb, per_eb).empty()) << "nothing left mapped in the erase block";
    EXPECT_EQ(dev->reloc_counts.eb_markbads.load(), 0u) << "mode 0 marks nothing";
    EXPECT_GE(dev->reloc_counts.moved[0][RELOC_ST_DPP].load(), 1u);
    if (p.lanes) {
        for (u64 lbn : in_eb) {
            SCOPED_TRACE("where lbn " + std::to_string(lbn) + " went");
            into_bbr += moved_well(lbn);
            ASSERT_FALSE(HasFatalFailure());
        }
        EXPECT_GT(into_bbr, 0u) << "blocks moved into replacement write buffers";
    } else {
        EXPECT_EQ(into_bbr, 0u);
    }
    ASSERT_NO_FATAL_FAILURE(verify_all());
    EXPECT_EQ(log_count("not supported"), 0);
    EXPECT_FALSE(qftl_is_ro(dev));
    EXPECT_FALSE(ndm_dev_frozen(zn->dev));
}

INSTANTIATE_TEST_SUITE_P(
    Cards, RelocCards,
    ::testing::Values(card_case{"TwoPlane", false, 0, 1, 2}, card_case{"OnePlane", true, 0, 1, 2},
                      card_case{"Col1Raid16", false, 0xC, 1, 2}, card_case{"Col0Raid8", false, 0x3, 1, 1},
                      card_case{"Col3NoRaid16", false, 0xC0, 0, 2}, card_case{"Col2RaidOnePlaneWlc", true, 0x30, 1, 2}),
    [](const ::testing::TestParamInfo<card_case> &i) { return std::string(i.param.name); });

/* A write buffer's valid blocks fit in one plane, so each relocation
 * write pads the allocation's other plane. Moved over and over, every
 * DU's relocation slot is used again: its next write buffer must follow
 * one the card took in both planes, or the card refuses it out of order.
 * Every block still reads back as acknowledged, with its parity. */
TEST_F(Reloc, RelocationsSmallerThanAPlaneKeepEveryPlaneInOrder)
{
    ASSERT_NO_FATAL_FAILURE(up());
    const u32 D = dev->d.data_fb_per_wb, per_wb = dev->d.fb_per_wb;
    struct run {
        u64 lbn;
        u32 n;
    } const runs[] = {{0, 1}, {100, 3}, {300, D - 1}, {600, D}, {900, D + 1}};
    u32 seed = 51;
    for (const run &r : runs)
        ASSERT_NO_FATAL_FAILURE(write(r.lbn, r.n, seed++));
    ASSERT_NO_FATAL_FAILURE(settle());

    const u32 moves = 2 * dev->aseg->nslots + 2;
    for (u32 i = 0; i < moves; i++) {
        const run &r = runs[i % (sizeof(runs) / sizeof(runs[0]))];
        SCOPED_TRACE("move " + std::to_string(i) + " of lbn " + std::to_string(r.lbn));
        /* The reverse map names the last move's blocks once the log is out. */
        ASSERT_EQ(qftl_btu_mtlog_barrier(dev), 0);
        const u32 wb = pbn_of(r.lbn) / per_wb * per_wb;
        ASSERT_FALSE(lbns_in(wb, per_wb).empty());
        ASSERT_EQ(btu_relocate_wb(dev, &ctx, wb, RELOC_REASON_REALIGN), 0);
        ASSERT_FALSE(ndm_dev_frozen(zn->dev)) << "the card refused a write";
        ASSERT_TRUE(lbns_in(wb, per_wb).empty()) << "nothing left mapped in the write buffer";
        ASSERT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
    }
    for (const run &r : runs) {
        SCOPED_TRACE("parity of lbn " + std::to_string(r.lbn));
        ASSERT_NO_FATAL_FAILURE(parity_recomputes(r.lbn));
    }
    ASSERT_NO_FATAL_FAILURE(verify_all());
}

/* An erase block whose data read uncorrectable on one slice, as after a
 * host read recovered it: the relocation reads each failing block's write
 * buffer whole and rebuilds the slice from its parity, so every block is
 * moved with what was acknowledged and the erase block is marked bad. Two
 * failing slices in one read block cannot be rebuilt: that block stays,
 * and the erase block is not marked. */
TEST_F(Reloc, UeOnOneSliceIsRebuiltOnTheWayAndTheEraseBlockMarkedBad)
{
    ASSERT_NO_FATAL_FAILURE(up());
    const u32 maxb = (u32)bd->max_io_bytes / bs;
    for (u32 k = 0; k < 4; k++)
        ASSERT_NO_FATAL_FAILURE(write(100 + (u64)k * maxb, maxb, 31 + k));
    ASSERT_NO_FATAL_FAILURE(settle());
    const u32 per_eb = dev->d.blks_per_eb, rb = (u32)zp.read_block_size;
    auto slice_fault = [&](u64 lbn, u32 h) {
        const u64 off = (u64)pbn_of(lbn) * bs;
        const hw_exec_page pg = page_of(off - off % rb, 1, h);
        hw_exec_set_fault(NdmTest::card(), HW_EXEC_UE, pg.ctrl, pg.slice, pg.row, pg.row, (int)pg.chan);
    };
    struct ucase {
        u64 lbn;
        u32 slices;
        const char *what;
    } const cases[] = {
        {100 + maxb + 3, 1, "one failing slice: moved, marked"},
        {100 + 3 * maxb + 2, 2, "two failing slices: left, not marked"},
    };
    for (const ucase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(qftl_btu_mtlog_barrier(dev), 0);
        const u32 pbn = pbn_of(c.lbn), eb = pbn / per_eb;
        const std::set<u64> in_eb = lbns_in(eb * per_eb, per_eb);
        for (u32 h = 0; h < c.slices; h++)
            slice_fault(c.lbn, h);
        const u32 marks0 = dev->reloc_counts.eb_markbads.load();
        const u32 fails0 = dev->reloc_counts.eb_reloc_failures.load();
        EXPECT_EQ(btu_relocate_eb_and_markbad(dev, &ctx, eb, RELOC_REASON_UE, RELOC_MB_MARK), 0);
        if (c.slices == 1) {
            EXPECT_TRUE(lbns_in(eb * per_eb, per_eb).empty()) << "nothing left mapped in the erase block";
            EXPECT_EQ(dev->reloc_counts.eb_markbads.load() - marks0, 1u);
            EXPECT_GE(dev->reloc_counts.moved[0][RELOC_ST_UE].load(), 1u);
        } else {
            EXPECT_EQ(pbn_of(c.lbn), pbn) << "the unreadable block stays where it was";
            EXPECT_EQ(dev->reloc_counts.eb_markbads.load(), marks0);
            EXPECT_EQ(dev->reloc_counts.eb_reloc_failures.load() - fails0, 1u);
            for (u64 l : in_eb)
                want.erase(l);
        }
        hw_exec_clear_faults(NdmTest::card());
    }
    ASSERT_NO_FATAL_FAILURE(verify_all());
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* A replacement write buffer keeps each block around its bad column with
 * a copy of its tail and a parity pair. A block whose slice fails under
 * its pieces (uncorrectable, or changed under its attribute with a good
 * status) is rebuilt from them on the way: the erase block moves whole,
 * with what was acknowledged. */
TEST_F(Reloc, ReplacementRowsAreRebuiltFromTheirParityOnTheWay)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_TRUE(btu_layout_bbr_supported(dev));
    const u32 bad_col = 1;
    ASSERT_NO_FATAL_FAILURE(grow_bad_column(3u << (2 * bad_col), [](u32) { return true; }));
    const u32 maxb = (u32)bd->max_io_bytes / bs, per_eb = dev->d.blks_per_eb, rb = (u32)zp.read_block_size;
    struct fcase {
        const char *what;
        bool silent;
        u32 col, half;
    } const cases[] = {
        {"uncorrectable", false, 0, 1},
        {"uncorrectable on another column", false, 3, 0},
        {"silently changed", true, 2, 0},
    };
    u64 lbn = 100;
    u32 seed = 61;
    for (const fcase &c : cases) {
        SCOPED_TRACE(c.what);
        for (u32 k = 0; k < 2; k++)
            ASSERT_NO_FATAL_FAILURE(write(lbn + (u64)k * maxb, maxb, seed++));
        ASSERT_NO_FATAL_FAILURE(settle());
        const u64 T = lbn + maxb + 3;
        const u32 pbn = pbn_of(T), eb = pbn / per_eb;
        ASSERT_EQ(btu_layout_get_object(dev, pbn)->type, (u32)BTU_LAYOUT_BBR);
        struct layout_offsets d = {}, par = {};
        u32 pf = 0;
        btu_layout_get_object(dev, pbn)->get_offsets(dev, pbn, &d, &par, &pf);
        const u64 first_rb = d.offset[0] - d.offset[0] % rb, last = par.offset[1] + par.len[1] - 1;
        const hw_exec_page a = page_of(first_rb, c.col, c.half), b = page_of(last - last % rb, c.col, c.half);
        const std::set<u64> in_eb = lbns_in(eb * per_eb, per_eb);
        std::vector<uint8_t> orig;
        if (c.silent) {
            hw_page_state ps;
            ASSERT_EQ(hw_exec_read_page(NdmTest::card(), a, &orig, &ps), 0);
            std::vector<uint8_t> page = orig;
            for (size_t i = 0; i < page.size(); i += 64)
                page[i] ^= 0x5A;
            ASSERT_EQ(hw_exec_seed_page(NdmTest::card(), a, page.data(), page.size()), 0);
        } else {
            ASSERT_TRUE(a.ctrl == b.ctrl && a.slice == b.slice && a.chan == b.chan);
            hw_exec_set_fault(NdmTest::card(), HW_EXEC_UE, a.ctrl, a.slice, std::min(a.row, b.row),
                              std::max(a.row, b.row), (int)a.chan);
        }
        const u32 marks0 = dev->reloc_counts.eb_markbads.load();
        const u64 recov0 = dev->dpp_stats[6].load();
        /* Marked or not, the move is the same; a mark here would take the
         * spare reserve, which the half-bad erase blocks hold already. */
        EXPECT_EQ(btu_relocate_eb_and_markbad(dev, &ctx, eb, c.silent ? RELOC_REASON_DPP : RELOC_REASON_UE,
                                              RELOC_MB_NONE),
                  0);
        EXPECT_TRUE(lbns_in(eb * per_eb, per_eb).empty()) << "nothing left mapped in the erase block";
        EXPECT_EQ(dev->reloc_counts.eb_markbads.load(), marks0);
        if (c.silent) {
            EXPECT_GT(dev->dpp_stats[6].load(), recov0) << "repaired by a slice's rebuild";
        }
        hw_exec_clear_faults(NdmTest::card());
        for (u64 l : in_eb) {
            SCOPED_TRACE("lbn " + std::to_string(l));
            memset(data(), 0x5A, bs);
            ASSERT_EQ(run(disk_bio(false, l * (bs / 512), {bs / 512})), 0);
            EXPECT_EQ(memcmp(data(), want.at(l).data(), bs), 0);
        }
        lbn += 4 * maxb;
    }
    ASSERT_NO_FATAL_FAILURE(verify_all());
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* Marking erase blocks bad one after another: each mark is counted and
 * reaches the bad-block record; the lost space first stays below the
 * warning reserve (nothing), then passes it with the spare ratio below the
 * next threshold (one warning, the threshold 20 lower), again at the same
 * ratio (nothing more), and finally passes the minimum reserve: the
 * partition goes read-only with the reserve in its reason. */
TEST_F(Reloc, MarkBadCountsWarnsInStepsAndStopsAtTheMinimumReserve)
{
    ASSERT_NO_FATAL_FAILURE(up(0));
    s64 left = 0, before = 0;
    btu_get_spare_ratio_reserve(dev, &left, &before);
    ASSERT_GT(before, 0);
    const u32 p = (u32)(left * 10000 / before);
    struct step {
        const char *what;
        bool warn_band, exhausted;
        u32 thr_before, thr_after;
    } const steps[] = {
        {"below the warning reserve", false, false, p + 5, p + 5},
        {"past the warning reserve", true, false, p + 5, p - 15},
        {"the same ratio again", true, false, p - 15, p - 15},
        {"past the minimum reserve", true, true, p - 15, p - 15},
    };
    const u32 ebs = (u32)(dev->zone_size / dev->eb_size), per_eb = dev->d.blks_per_eb;
    u32 eb = ebs - 1;
    u32 marks = 0, unusable = dev->unusable_ebs.load();
    for (const step &st : steps) {
        SCOPED_TRACE(st.what);
        while (!lbns_in(eb * per_eb, per_eb).empty())
            eb--;
        /* As the scheduler leaves an erase block whose program or read failed. */
        ASSERT_EQ(ndm_test_mark_eb_tobe_bad(zn, (u64)eb * dev->eb_size, 3), 0);
        dev->low_rsv_warn_thr.store(st.thr_before);
        dev->bb_warn_limit = st.warn_band ? 0 : ~0ull;
        dev->bb_min_limit = st.exhausted ? 0 : ~0ull;
        EXPECT_EQ(btu_relocate_eb_and_markbad(dev, &ctx, eb, RELOC_REASON_UE, RELOC_MB_MARK), 0);
        EXPECT_EQ(dev->reloc_counts.eb_markbads.load(), ++marks);
        EXPECT_EQ(dev->unusable_ebs.load(), ++unusable) << "every lane marked";
        struct ndm_bb_result res = {};
        EXPECT_EQ(ndm_block_is_bad(zn, (s64)eb * dev->eb_size, dev->eb_size, &res), 1);
        EXPECT_EQ(dev->low_rsv_warn_thr.load(), st.thr_after);
        EXPECT_EQ(qftl_is_ro(dev), st.exhausted);
        if (st.exhausted) {
            EXPECT_NE(std::string(dev->ro_reason).find("Spare reserve exhausted"), std::string::npos)
                << dev->ro_reason;
        }
        eb--;
    }
    /* Read-only: nothing more is moved or marked. */
    EXPECT_EQ(btu_relocate_eb_and_markbad(dev, &ctx, eb, RELOC_REASON_UE, RELOC_MB_MARK), -EROFS);
    EXPECT_EQ(dev->reloc_counts.eb_markbads.load(), marks);
}

/* The bad-block manager refuses to mark lanes nothing reported failing:
 * a relocation-pending segment's mark ignores that, any other mark puts
 * the partition read-only with the error as its reason. */
TEST_F(Reloc, RefusedMarkIsIgnoredOnlyForPendingSegments)
{
    ASSERT_NO_FATAL_FAILURE(up(0));
    const u32 ebs = (u32)(dev->zone_size / dev->eb_size);
    struct mcase {
        u32 mode;
        bool ro;
    } const cases[] = {{RELOC_MB_PENDING, false}, {RELOC_MB_MARK, true}};
    for (const mcase &c : cases) {
        SCOPED_TRACE(c.mode);
        const int rc = eb_markbad(dev, &ctx, ebs - 1, c.mode, RELOC_REASON_UE);
        EXPECT_EQ(rc == 0, !c.ro) << rc;
        EXPECT_EQ(qftl_is_ro(dev), c.ro);
    }
    EXPECT_NE(std::string(dev->ro_reason).find("Failed to mark a block bad with error"), std::string::npos)
        << dev->ro_reason;
    EXPECT_EQ(dev->reloc_counts.eb_markbads.load(), 2u);
}

/* Sector writes land in a sector segment: over whole blocks written
 * before, and on an lbn never written whole. Moving their erase block
 * makes each lbn a whole block again that reads back as the host wrote it,
 * sector for sector, and leaves nothing mapped in that erase block. */
TEST_F(Reloc, SectorSegmentEraseBlockMovesWholeBlocksWithTheirSectors)
{
    ASSERT_NO_FATAL_FAILURE(up());
    for (u64 lbn = 10; lbn < 14; lbn++)
        ASSERT_NO_FATAL_FAILURE(write(lbn, 1, (u32)lbn));
    struct scase {
        u64 lbn;
        u32 sector, n;
    } const sectors[] = {{10, 3, 1}, {11, 0, 3}, {13, 7, 1}, {500, 1, 1}, {500, 6, 2}, {777, 0, 1}};
    u32 seed = 90;
    for (const scase &sc : sectors) {
        SCOPED_TRACE("lbn " + std::to_string(sc.lbn) + " sector " + std::to_string(sc.sector));
        const std::vector<u8> d = pattern((size_t)sc.n * 512, seed++);
        memcpy(data(), d.data(), d.size());
        ASSERT_EQ(run(disk_bio(true, sc.lbn * (bs / 512) + sc.sector, {sc.n})), 0);
        std::vector<u8> &w = want[sc.lbn];
        if (w.empty())
            w.assign(bs, 0);
        memcpy(w.data() + sc.sector * 512, d.data(), d.size());
    }
    ASSERT_EQ(usb_force_commit(bd, 0, 1, 1), 0);
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(verify_sectors());

    /* The erase blocks the sectors went to (the context spreads them over
     * its planes), each moved in turn: an lbn becomes whole once the first
     * of its sectors' erase blocks is moved. */
    std::set<u32> ebs;
    for (const scase &sc : sectors)
        for (u32 k = 0; k < sc.n; k++) {
            u64 psn = 0;
            u32 cls = 0, dattr = 0, in = 0;
            btu_trans_lock_lbn(dev, 0, sc.lbn, nullptr);
            btu_trans_read_map_sector(dev, 0, sc.lbn, sc.sector + k, &psn, &cls, &dattr, &in);
            btu_trans_unlock_lbn(dev, 0, sc.lbn, nullptr);
            ASSERT_NE(psn, 0u);
            ASSERT_TRUE(qftl_btu_offset_is_usb(dev, psn * dev->sec_size));
            ebs.insert((u32)(psn * dev->sec_size / dev->eb_size));
        }
    for (u32 eb : ebs) {
        SCOPED_TRACE("eb " + std::to_string(eb));
        EXPECT_EQ(btu_relocate_eb_and_markbad(dev, &ctx, eb, RELOC_REASON_UE, RELOC_MB_NONE), 0);
        ASSERT_NO_FATAL_FAILURE(verify_sectors());
    }
    for (const scase &sc : sectors) {
        SCOPED_TRACE("lbn " + std::to_string(sc.lbn));
        u32 p = 0, seq = 0, ref = 0, l4 = 0, cls = 0, dattr = 0;
        btu_get_map(dev, 0, sc.lbn, &p, &seq, &ref, &l4, &cls, &dattr);
        EXPECT_EQ(l4, 0u) << "a whole block again";
        EXPECT_NE(p, 0u);
        EXPECT_EQ(ebs.count(p / dev->d.blks_per_eb), 0u);
    }
    EXPECT_GE(dev->reloc_counts.moved[1][RELOC_ST_UE].load(), 5u) << "counted as sector-segment moves";
    ASSERT_NO_FATAL_FAILURE(verify_all());
    EXPECT_FALSE(qftl_is_ro(dev));
}

/* What a start-up's recovery finds recorded: the card terminated a
 * delayed write in this write buffer of this pool. */
u32 recover_wb, recover_pool;
int record_termination(struct btu_device *dev, u32 step)
{
    if (step == 8) {
        dev->alt->need_recovery[recover_pool] = 1;
        dev->alt->orig_pwbn[0][recover_pool * 2] = recover_wb;
    }
    return 0;
}

/* The start-up's recovery of a terminated write buffer moves its blocks
 * through the word-line cache, on buffers of the handler's pool. A start
 * that fails after it (the handler's thread does not start) frees what the
 * cache holds before the pools go: the card runs on, and the next start
 * reads every block back. */
TEST_F(Reloc, AStartFailingAfterItsRecoveryRelocatedLeavesTheCardRunning)
{
    ASSERT_NO_FATAL_FAILURE(up(2, true));
    ASSERT_TRUE(qftl_wl_caching_enabled(dev));
    const u32 per_wb = dev->d.fb_per_wb;
    const u32 maxb = (u32)bd->max_io_bytes / bs;
    for (u32 b = 0; b < 3 * per_wb; b += maxb)
        ASSERT_NO_FATAL_FAILURE(write(b, maxb, 21 + b));
    ASSERT_NO_FATAL_FAILURE(settle());
    const u32 pbn = pbn_of(per_wb);
    recover_wb = (u32)((u64)pbn * dev->blk_size / dev->wb_size);
    recover_pool = dev->segh.segs[recover_wb / dev->wbs_per_seg].pool;
    const std::set<u64> moved = lbns_in(pbn / per_wb * per_wb, per_wb);
    ASSERT_FALSE(moved.empty());
    btu_bbh_reloc_dealloc(dev, &ctx);
    ctx_up = false;

    const auto restart_drive = [&] {
        close_node();
        pump_start();
        ASSERT_EQ(remove_one_device(zn, card, 0), 0);
        pump_stop();
        down();
        ASSERT_NO_FATAL_FAILURE(start(false, card_opts));
        ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
        pump_start();
        add_one_device(zn, card, 0, &ftl_gs, 0);
        bd = ftl_gs.devices[bdev_slot(card, 0)];
        ASSERT_NE(bd, nullptr);
        ASSERT_EQ(plat_dev_open(std::string("ztc") + bd->params.name, O_RDWR, false, &node), 0);
        dev = bd->ftl;
    };
    btu_init_full_hook = record_termination;
    plat_fail_add({PLAT_FAIL_KTHREAD, 1, 0, "ztc_bbh", 1});
    restart_drive();
    btu_init_full_hook = nullptr;
    plat_fail_clear();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(bd->state.load(), QFTL_STATE_READY) << "the start failed";
    EXPECT_GE(log_count("Unable to init badblock handler -12"), 1);
    EXPECT_FALSE(ndm_dev_frozen(zn->dev)) << "the card froze";

    ASSERT_NO_FATAL_FAILURE(restart_drive());
    ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
    EXPECT_FALSE(ndm_dev_frozen(zn->dev));
    for (u64 lbn : moved)
        EXPECT_NE(pbn_of(lbn) / per_wb, pbn / per_wb) << "lbn " << lbn << " moved";
    ASSERT_NO_FATAL_FAILURE(verify_all());
    EXPECT_FALSE(qftl_is_ro(dev));
}

} // namespace

/* The merge of a terminated write buffer's two reads goes by lane: the
 * detailed status has a byte per slice, a column is two of them, and their
 * bytes alternate in 16-byte pieces of the column. A column whose second
 * lane is erased at home takes exactly that lane's pieces from the
 * alternate; any other failure, or a lane the alternate lacks too, fails
 * the merge. */
TEST(RelocAltMerge, LanesErasedAtHomeComeFromTheAlternate)
{
    constexpr u32 lanes = 8, lb = 64, row = lanes * lb, rows = 2;
    struct merge_case {
        const char *what;
        u64 home_det[rows];
        u8 home_st[rows];
        u64 alt_det[rows];
        u8 alt_st[rows];
        int rc;
        u32 from_alt[rows];                 /* lane mask taken from the alternate */
    } cases[] = {
        {"whole at home", {0, 0}, {0, 0}, {0, 0}, {0, 0}, 0, {0, 0}},
        {"a corrected row stays", {0x01, 0}, {1, 0}, {0, 0}, {0, 0}, 0, {0, 0}},
        {"column 1 (lanes 2 and 3) erased in row 0", {0x0303ull << 16, 0}, {3, 0}, {0, 0}, {0, 0}, 0, {0x0C, 0}},
        {"only lane 3 erased", {0x03ull << 24, 0}, {3, 0}, {0, 0}, {0, 0}, 0, {0x08, 0}},
        {"lane 7 partly erased in row 1", {0, 0x05ull << 56}, {0, 5}, {0, 0}, {0, 0}, 0, {0, 0x80}},
        {"an uncorrectable lane", {0x06ull << 8, 0}, {6, 0}, {0, 0}, {0, 0}, -EIO, {0, 0}},
        {"the alternate lacks the lane too", {0x03ull << 24, 0}, {3, 0}, {0x03ull << 24, 0}, {3, 0}, -EIO, {0, 0}},
    };
    /* The lane a byte of a row belongs to. */
    auto lane_of = [&](u32 at) { return (at % row) / (2 * lb) * 2 + (at % 32) / 16; };
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> home(rows * row), alt(rows * row);
        for (u32 i = 0; i < rows * row; i++) {
            home[i] = (u8)(i % 251);
            alt[i] = (u8)(0x80 | (i % 127));
        }
        const std::vector<u8> home0 = home;
        struct iounit h[rows] = {}, a[rows] = {};
        for (u32 k = 0; k < rows; k++) {
            h[k].p0_det_status = c.home_det[k];
            h[k].p0_status = c.home_st[k];
            a[k].p0_det_status = c.alt_det[k];
            a[k].p0_status = c.alt_st[k];
        }
        ASSERT_EQ(reloc_merge_alt_lanes(home.data(), alt.data(), h, a, rows, lanes, lb), c.rc);
        if (c.rc)
            continue;
        u32 wrong = 0;
        for (u32 i = 0; i < rows * row; i++) {
            const bool want_alt = c.from_alt[i / row] & (1u << lane_of(i));
            wrong += home[i] != (want_alt ? alt[i] : home0[i]);
        }
        EXPECT_EQ(wrong, 0u);
    }
}

/* The lane-by-lane take of a terminated write buffer's rows: a lane erased
 * at home comes from the alternate only when the sub-block read really
 * read it there and holds it whole; lanes whole in neither place stay as
 * they were and keep their row failed; the home unit then says what each
 * lane read as. Over the home (an erase block the scan named), every lane
 * really read there and whole comes from the alternate, whatever home
 * read. */
TEST(RelocAltMerge, TakeGoesByLaneAndReportsWhatStands)
{
    constexpr u32 lanes = 8, lb = 64, row = lanes * lb;
    struct take_case {
        const char *what;
        u64 home_det;
        u8 home_st;
        u64 alt_det;
        u8 alt_st;
        u32 real;
        int left;
        u32 from_alt;                       /* lane mask taken from the alternate */
        u64 det_after;
        u8 st_after;
        bool over_home = false;
    } cases[] = {
        {"whole at home", 0, 0, 0, 0, 0xFF, 0, 0, 0, 0},
        {"column 1 erased, read at the alternate", 0x0303ull << 16, 3, 0, 0, 0xFF, 0, 0x0C, 0, 0},
        {"a corrected lane at the alternate", 0x03ull << 24, 3, 0x01ull << 24, 1, 0xFF, 0, 0x08, 0x01ull << 24, 1},
        {"a lane the sub-block read skipped stays erased", 0x0303ull << 16, 3, 0, 0, 0x04, 1, 0x04, 0x03ull << 24, 3},
        {"erased in both places: a row never written", 0x0303030303030303ull, 3, 0x0303030303030303ull, 3, 0xFF, 1, 0,
         0x0303030303030303ull, 3},
        {"the alternate's other lanes erased do not matter", 0x03ull << 8, 5, 0x0303ull << 48, 3, 0xFF, 0, 0x02, 0, 0},
        {"an uncorrectable lane is not taken", 0x06ull << 8, 6, 0, 0, 0xFF, 1, 0, 0x06ull << 8, 6},
        {"over the home: a template at home gives way", 0, 0, 0, 0, 0x0C, 0, 0x0C, 0, 0, true},
        {"over the home: an uncorrectable lane is taken", 0x06ull << 8, 6, 0, 0, 0x02, 0, 0x02, 0, 0, true},
        {"over the home: a lane erased at the alternate stays home's", 0, 0, 0x0303ull << 16, 3, 0x0C, 0, 0, 0, 0,
         true},
    };
    auto lane_of = [&](u32 at) { return (at % row) / (2 * lb) * 2 + (at % 32) / 16; };
    for (const take_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> home(row), alt(row);
        for (u32 i = 0; i < row; i++) {
            home[i] = (u8)(i % 251);
            alt[i] = (u8)(0x80 | (i % 127));
        }
        const std::vector<u8> home0 = home;
        struct iounit h = {}, a = {};
        h.p0_det_status = c.home_det;
        h.p0_status = c.home_st;
        a.p0_det_status = c.alt_det;
        a.p0_status = c.alt_st;
        ASSERT_EQ(btu_alt_take_lanes(home.data(), alt.data(), &h, &a, 1, lanes, lb, c.real, c.over_home), c.left);
        u32 wrong = 0;
        for (u32 i = 0; i < row; i++)
            wrong += home[i] != ((c.from_alt & (1u << lane_of(i))) ? alt[i] : home0[i]);
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(h.p0_det_status, c.det_after);
        EXPECT_EQ(h.p0_status & 0xF, c.st_after);
    }
    struct iounit h = {}, a = {};
    u8 b[2 * 16] = {};
    EXPECT_EQ(btu_alt_take_lanes(b, b, &h, &a, 1, 3, 16, 0xFF), -EINVAL) << "an odd lane count";
}


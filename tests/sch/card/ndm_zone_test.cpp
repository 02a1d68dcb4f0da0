/* Zones of a card: geometry, the zone list when a zone fails, ESR on the
 * zone's slices, missing dies, and the accessors' bounds. */
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "ndm_fixture.h"
#include "gen2/hw_ctrl.h"
#include "kplat/host.h"
#include "kplat/sched.h"
#include "port/src/module/port_api.h"
#include "sch/card/dumap.h"
#include "sch/card/ndm_dev.h"
#include "ndm/sch_dev_state.h"
#include "sch/card/vformat_cfg.h"
#include "sch/card/zone_state.h"

namespace {

/* Runs fn on a thread that is expected to freeze and stay parked; true once
 * the frozen-state line carrying tail is out. */
template <typename F> bool freezes_with(F fn, const std::string &tail)
{
    // Old lines go first, or an earlier freeze with the same text would satisfy the wait.
    plat_dmesg_clear();
    // Detached because a frozen thread does not return and a join would hang. Whatever fn captures
    // must therefore outlive the test body.
    std::thread(fn).detach();
    // The tail is matched as a pattern, which is why callers escape the parentheses in function
    // names.
    return plat_dmesg_wait("frozen state.*" + tail, 5000);
}

/* ---- Records built by hand ---- */

class ZoneRecords : public ::testing::Test {
protected:
    // Links the fixture's own zeroed records together without any card behind them: three DUs and
    // two write groups, so 2 and 1 are the last valid indexes.
    void SetUp() override
    {
        dev.params = &params;
        dev.card_no = 0;
        snprintf(zone.name, sizeof(zone.name), "a0");
        zone.dev = &dev;
        zone.dus = dus;
        zone.num_dus = 3;
        zone.wrgrps = wgs;
        zone.num_wrgrps = 2;
    }
    struct nemi_nand_params params = {};
    struct ndm_dev dev = {};
    struct ndm_zone zone = {};
    struct ndm_du dus[3] = {};
    struct wrgrp wgs[2] = {};
};

// With 4 columns of two planes, a read block is 2 * 4096 * 4 = 32768 and a write block 2 * 16384 *
// 4 = 131072. Taking off one reserved read block leaves 98304 bytes of data, or 3 of the 4 read
// blocks.
TEST_F(ZoneRecords, GeometryOfALargePageCard)
{
    params.write_page_size = 16384;
    params.erase_block_size = 4u << 20;
    params.ecc_rows = 31;
    params.channels_per_slice = 4;
    params.subchannels_per_channel = 4;
    zone.ncols = 4;
    zone.bi = 8;
    zone.rd_page_sz = 4096;
    ASSERT_EQ(zone_fill_geometry(&zone), 0);
    EXPECT_EQ(zone.rd_blk_sz, 32768u);
    EXPECT_EQ(zone.wr_blk_sz, 131072u);
    EXPECT_EQ(zone.reserved_read_blocks, 1u);
    EXPECT_EQ(zone.wr_data_sz, 98304u);
    EXPECT_EQ(zone.rbpwb, 4u);
    EXPECT_EQ(zone.drbpwb, 3u);
    /* Plane 1 alone lies one erase block (1024 read pages) past plane 0. */
    EXPECT_EQ(zone.eb_shift, 10u);
    // The index acts as a plane mask: 1 and 3 begin at plane 0, 2 is plane 1 alone, and 0 selects
    // no plane and holds an out-of-range marker.
    EXPECT_EQ(zone.blk_base[0], 0x7FFFFFFFu);
    EXPECT_EQ(zone.blk_base[1], 0u);
    EXPECT_EQ(zone.blk_base[2], 1024u);
    EXPECT_EQ(zone.blk_base[3], 0u);
    /* Every row of a write block maps to its first: 4 rows per block. */
    EXPECT_EQ(zone.blk_mask, ~3u);
}

// The boundary is inclusive: a read page of 1024 still doubles to 2048, while 1025 is used as it
// is.
TEST_F(ZoneRecords, ReadSramDoublesUpTo1024)
{
    const struct { u32 rps, want; } cases[] = {{512, 1024}, {1024, 2048}, {1025, 1025}, {4096, 4096}};
    for (const auto &c : cases) {
        zone.rd_page_sz = c.rps;
        EXPECT_EQ(get_rd_sram_per_sch(&zone), c.want) << c.rps;
    }
}

// Starts from a descriptor with stale state, owner and kind, so the test shows that they are
// overwritten. The block number is derived from the address: (3 * 4096 + 100) / 4096 = 3.
TEST_F(ZoneRecords, WriteSramDescriptorIsReset)
{
    params.sram_block_size = 4096;
    struct ndm_dev::wr_sram_blk *b = &dev.wr_sram_tbl[2][3][5];
    *b = {1, 7, 3, 0, 0};
    dev_init_wr_sram_blk(&dev, 2, 3, 5, 3 * 4096 + 100);
    EXPECT_EQ(b->state, 0u);
    EXPECT_EQ(b->owner, 0xFFFFFFFFu);
    EXPECT_EQ(b->op_kind, 10u);
    EXPECT_EQ(b->addr, 3u * 4096 + 100);
    EXPECT_EQ(b->blk, 3u);
}

// Only the first DU in the list counts, so 6 is not returned. While that DU has no group attached
// its stored id 5 is used; once wg is set, the group's own index 1 wins.
TEST_F(ZoneRecords, UserWriteGroupIsTheFirstDusGroup)
{
    struct mscb_sch_state ms = {};
    ms.dus = ms.du_list;
    ms.du_list[0] = &dus[1];
    ms.du_list[1] = &dus[2];
    dus[1].wrg_id = 5;
    dus[2].wrg_id = 6;
    EXPECT_EQ(sch_get_user_wrg_idx(&ms), 5u);
    wgs[1].idx = 1;
    dus[1].wg = &wgs[1];
    EXPECT_EQ(sch_get_user_wrg_idx(&ms), 1u);
}

// The highest valid index returns its record and leaves the device running. An index equal to the
// count is the first bad one and freezes the device.
TEST_F(ZoneRecords, AccessorsReturnInRangeRecordsAndFreezeBeyond)
{
    EXPECT_EQ(get_mdb_from_index(&zone, 2), &dus[2]);
    EXPECT_EQ(get_wrgrp_from_id(&zone, 1), &wgs[1]);
    EXPECT_EQ(dev.frozen, 0u);

    /* Each freeze parks its thread for good: its records stay alive. */
    struct ndm_dev *fdev = new ndm_dev();
    struct ndm_zone *fzone = new ndm_zone();
    snprintf(fzone->name, sizeof(fzone->name), "a0");
    fzone->dev = fdev;
    fzone->num_dus = 3;
    fzone->num_wrgrps = 2;
    EXPECT_TRUE(freezes_with([fzone] { get_mdb_from_index(fzone, 3); },
                             "get_mdb_from_index\\(\\): invalid du index 3, zone_units 3 on device 0, Zone a0"));
    EXPECT_EQ(fdev->frozen, 1u);
    // Cleared so that the next check proves the second accessor sets the flag itself.
    fdev->frozen = 0;
    EXPECT_TRUE(freezes_with([fzone] { get_wrgrp_from_id(fzone, 2); },
                             "get_wrgrp_from_id\\(\\): invalid wrgid 2, num wrgps 2 on device 0, Zone a0"));
    EXPECT_EQ(fdev->frozen, 1u);
}

// Counters are allocated first and must read as null afterwards, for the zone at position 1 and
// for the card's own two totals.
TEST_F(ZoneRecords, StatisticsCleanupsFreeTheCounters)
{
    struct ndm_dev::ndm_zone_stats *zs = &dev.zone_stats[1];
    for (struct mp_ctr *c : {&zs->zone_flash_read_bytes, &zs->zone_flash_write_bytes, &zs->zone_flash_erase_bytes,
                             &zs->zone_user_read_bytes, &zs->zone_user_write_bytes, &dev.user_rd_bytes,
                             &dev.user_wr_bytes})
        ASSERT_EQ(mp_ctr_init_ctrs(c), 0);
    cleanup_per_zone_stats_for_one_zone(&dev, 1);
    cleanup_per_card_stats(&dev);
    for (struct mp_ctr *c : {&zs->zone_flash_read_bytes, &zs->zone_flash_write_bytes, &zs->zone_flash_erase_bytes,
                             &zs->zone_user_read_bytes, &zs->zone_user_write_bytes, &dev.user_rd_bytes,
                             &dev.user_wr_bytes})
        EXPECT_EQ(c->ctrs, nullptr);
}

} // namespace

namespace {

/* Zones built on a prepared card. */
class ZoneCard : public NdmTest {
protected:
    // Runs the bring-up in its required order, plugging, preparing, then building zones, and
    // returns the first error without going on to later steps.
    int build(const ndm_card_opts &o = {})
    {
        int rc = plug(o);
        if (!rc)
            rc = prepare();
        if (rc)
            return rc;
        return init_zone_state(dev, cfg, dumap);
    }
    // Zones are torn down while the device still exists, ahead of the base class. A test may
    // already have cleaned them up itself, so the cleanup has to cope with a second call.
    void TearDown() override
    {
        if (dev)
            cleanup_zone_state(dev);
        NdmTest::TearDown();
    }
};

// Same formulas as in the hand-built case, now fed by the card: 2 * 512 * 4 = 4096 per read block,
// 2 * 8192 * 4 = 65536 per write block, and 65536 - 4096 = 61440 bytes of data.
TEST_F(ZoneCard, GeometryFollowsTheCardAndTheStoredFormat)
{
    ASSERT_EQ(build(), 0);
    ASSERT_EQ(zone_count(), 1u);
    struct ndm_zone *z = zone(0);
    /* write_page_size 8192, ecc_rows 15, mbi 4, rps 512 on this card */
    ASSERT_EQ(dev->params->write_page_size, 8192u);
    ASSERT_EQ(dev->params->ecc_rows, 15u);
    EXPECT_STREQ(z->name, "a0");
    EXPECT_EQ(z->pos, 0u);
    EXPECT_EQ(z->ncols, 4u);
    EXPECT_EQ(z->rd_page_sz, 512u);
    EXPECT_EQ(z->rd_blk_sz, 4096u);
    EXPECT_EQ(z->wr_blk_sz, 65536u);
    EXPECT_EQ(z->reserved_read_blocks, 1u);
    EXPECT_EQ(z->wr_data_sz, 61440u);
    EXPECT_EQ(z->rbpwb, 16u);
    EXPECT_EQ(z->drbpwb, 15u);
    EXPECT_EQ(z->wr_mult, 16u);
    EXPECT_EQ(z->lane_mask, 0xFFu);
    EXPECT_EQ(z->size, (u64)__builtin_popcountll(z->slice_mask) * dev->slice_bytes);
    // The zone begins at its lowest slice; a mask of 0xF0 would start it at four slice sizes.
    EXPECT_EQ(z->start, (u64)__builtin_ctz((u32)z->slice_mask) * dev->slice_bytes);
    // A meta slice has 4 channels of 4 subchannels, and a DU uses 4 columns of them, so two meta
    // slices would give 8 DUs.
    EXPECT_EQ(z->num_dus, 4u * 4u * (u32)__builtin_popcountll(z->meta_mask) / 4u);
    /* Every DU is in exactly one MSCB, which points back at it. */
    u32 seen = 0;
    for (u32 m = 0; m < z->num_mscbs; m++) {
        struct mscb_sch_state *ms = &z->mscbs[m];
        EXPECT_EQ(ms->idx, m);
        EXPECT_NE(ms->set_alt_io, nullptr);
        for (u32 k = 0; k < ms->ndus; k++) {
            // The total alone could hide a DU listed twice and another left out. Since a DU has a
            // single back pointer, matching it here rules out membership in two MSCBs.
            EXPECT_EQ(ms->dus[k]->mscb, ms);
            EXPECT_EQ(ms->dus[k]->zone, z);
            seen++;
        }
    }
    EXPECT_EQ(seen, z->num_dus);
    EXPECT_EQ(get_mdb_from_index(z, z->num_dus - 1), &z->dus[z->num_dus - 1]);
}

// Zone 0 asks for a read page size that is refused, and the build still succeeds with the other
// zone. The survivor moves up to list position 0 but keeps the name and physical index of zone 1.
TEST_F(ZoneCard, AFailedZoneLeavesTheNextAtItsPosition)
{
    ndm_card_opts o;
    o.fmt_num_zones = 2;
    o.cfg_req = true;
    o.cfg_zones = {{8, 4, 2048}, {8, 4, 512}};
    ASSERT_EQ(build(o), 0);
    EXPECT_GE(log_count("Invalid read page size: 2048"), 1);
    EXPECT_EQ(log_count("Configuration of RPS value 2048 failed for zone 0."), 1);
    EXPECT_EQ(log_count("All requested partitions could not be created.  Number of partitions Requested: 2 Number "
                        "of partitions Created: 1."),
              1);
    ASSERT_EQ(zone_count(), 1u);
    EXPECT_STREQ(zone(0)->name, "a1");
    EXPECT_EQ(zone(0)->pos, 0u);
    EXPECT_EQ(zone(0)->phys_idx, 1);
    EXPECT_EQ(zone(0)->rd_page_sz, 512u);
}

// Checks a control register bit on the zone's slices, set after the build and cleared after the
// cleanup. Slices outside the mask are not looked at.
TEST_F(ZoneCard, ErrorStatusReportsFollowTheZone)
{
    ASSERT_EQ(build(), 0);
    u64 sm = zone(0)->slice_mask;
    ASSERT_NE(sm, 0u);
    // The register checks depend on reporting not being switched off for this zone.
    ASSERT_EQ(zone(0)->esr_off, 0);
    EXPECT_EQ(zone(0)->esr_enabled, 1);
    for (unsigned s = 0; s < 16; s++) {
        if (sm & (1ull << s)) {
            EXPECT_NE(ctrl_reg(0, s, 0x8640) & 0x100, 0u) << "slice " << s;
        }
    }
    cleanup_zone_state(dev);
    for (unsigned s = 0; s < 16; s++) {
        if (sm & (1ull << s)) {
            EXPECT_EQ(ctrl_reg(0, s, 0x8640) & 0x100, 0u) << "slice " << s;
        }
    }
}

// Takes one die away and works out from the column map which lanes must be reported missing. That
// expected mask is compared for all MSCBs, including those that should report none.
TEST_F(ZoneCard, AnAbsentDieMarksItsLanesAndDegradesTheZone)
{
    ndm_card_opts o;
    o.knobs = {{"die-absent", "0", "0", "1", "2"}};
    ASSERT_EQ(build(o), 0);
    struct ndm_zone *z = zone(0);
    const nemi_nand_params *p = dev->params;
    EXPECT_EQ(z->degraded, 1);
    u32 hit = 0;
    for (u32 m = 0; m < z->num_mscbs; m++) {
        const struct ndm_du *du = z->mscbs[m].dus[0];
        u32 want = 0;
        for (u32 c = 0; c < z->ncols; c++) {
            const struct ndm_col_map &col = du->cols[c];
            if (col.chan != 1 || col.schan != 2)
                continue;
            // Column c owns lanes 2c and 2c + 1, for the first and second slice of its meta slice.
            // A hit on the first slice in column 1 therefore gives 1 << 2 = 0x4.
            if (p->meta_slices[col.mslice].first == 0)
                want |= 1u << (2 * c);
            if (p->meta_slices[col.mslice].second == 0)
                want |= 1u << (2 * c + 1);
        }
        EXPECT_EQ(z->mscbs[m].missing_lmask, want) << "MSCB " << m;
        hit += want != 0;
    }
    // At least one MSCB must be hit, otherwise the comparisons above could all pass with empty
    // masks.
    EXPECT_GE(hit, 1u);
    EXPECT_GE(log_count("Cannot access some flash chips (detail: addr "), 1);
}

} // namespace

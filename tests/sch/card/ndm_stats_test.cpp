/* The card's statistics: gathering the DUs' counters with what NOR held,
 * the persist to partition 8 and the load back, the version 4 conversion,
 * the minimum erase count scan and the bad-block report. */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "kplat/lock.h"
#include "ndm_fixture.h"
#include "sch/svc/pemu.h"
#include "port/enor/enor.h"
#include "port_test_util.h"
#include "ndm/lbn2pbn.h"
#include "port/src/module/port_api.h"
#include "sch/svc/device_monitor.h"
#include "sch/svc/diags.h"
#include "ndm/ndm_bb.h"
#include "sch/card/ndm_dev.h"
#include "sch/card/ndm_stats.h"
#include "sch/card/dumap.h"
#include "sch/svc/sdf.h"
#include "sch/card/vformat_cfg.h"
#include "svc_standins.h"

namespace {

/* ---- Without a card ---------------------------------------------------------- */

TEST(NdmStatsPlain, PopulatedMetaSlicesNeedBothSlicesPresent)
{
    // Entries 2m and 2m + 1 are the two slices of meta slice m. With slices 0 to 2 present (0x7)
    // and meta slices 0 and 1 asked for (0x3), only pair (0, 1) is whole, so the answer is 0x1.
    const u32 pairs[] = {0, 1, 2, 3, 4, 5};
    struct {
        u64 present, meta, want;
    } cases[] = {
        {0x7, 0x3, 0x1},    /* (2, 3) lacks slice 3 */
        {0xF, 0x3, 0x3},
        {0x3F, 0x5, 0x5},   /* only the meta slices asked for */
        {0xFF, 0x0, 0x0},
        {0x0, 0x7, 0x0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, get_populated_meta_slicemask(pairs, c.present, c.meta)) << std::hex << c.present << "/"
                                                                                    << c.meta;
}

/* A partition in memory that counts its writes. */
struct ram_part {
    // Must stay the first member: the ops below get a pointer to it and cast that back to the
    // ram_part around it.
    struct enor_part p{};
    std::vector<u8> mem;
    int writes = 0;
    // When nonzero, ram_write returns it after counting the call and leaves mem as it was.
    int write_rc = 0;
};

int ram_read(struct enor_part *p, void *buf, u64 off, u64 len)
{
    // There is no bounds check, so off + len must stay within the size given to make_part.
    memcpy(buf, reinterpret_cast<ram_part *>(p)->mem.data() + off, len);
    return 0;
}

int ram_write(struct enor_part *p, const void *buf, u64 off, u64 len)
{
    auto *r = reinterpret_cast<ram_part *>(p);
    r->writes++;
    if (r->write_rc)
        return r->write_rc;
    memcpy(r->mem.data() + off, buf, len);
    return 0;
}

int ram_erase(struct enor_part *, u64, u64) { return 0; }

const struct enor_part_ops ram_ops = {ram_read, ram_write, ram_erase, nullptr};

std::unique_ptr<ram_part> make_part(u64 size)
{
    auto r = std::make_unique<ram_part>();
    // A nonzero fill, so zeros found later past the record were really written and not there from
    // the start.
    r->mem.assign(size, 0xAB);
    r->p.valid = 1;
    r->p.write_allowed = 1;
    r->p.cap = ENOR_CAP_ENHANCED;
    r->p.size = size;
    r->p.leb_size = 0x10000;
    r->p.read_size = 1;
    r->p.write_size = 2;
    r->p.ops = &ram_ops;
    // A count of 1 makes the semaphore a mutex that starts out free.
    sema_init(&r->p.lock, 1);
    return r;
}

class NdmStatsUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pool is global, so one that already exists is used and left alone. Only a pool set
        // up here is torn down in TearDown.
        if (!nemi_pool) {
            ASSERT_EQ(0, nemi_malloc_setup_vmkp());
            own_pool = true;
        }
        diags_module_init();
        dev.reset(new ndm_dev());
        // The log line checked in the version 4 test names this number as its gwid.
        dev->card_no = 2;
        // With one slice per board, the board index in the results equals the slice number.
        dev->slices_per_db = 1;
        ASSERT_EQ(0, svc_nor_stats_alloc(dev.get()));
        // Tests count log lines, so whatever the setup logged must be gone before they start.
        plat_dmesg_clear();
    }
    void TearDown() override
    {
        // The statistics go before the zone they hang on, and the pool goes last, after the frees.
        // The ndm_dev object itself lives until the fixture is destroyed.
        for (auto *z : made_zones) {
            diags_zone_stats_free(z);
            delete[] z->dus;
            delete z;
        }
        svc_nor_stats_free(dev.get());
        if (own_pool)
            nemi_malloc_teardown_vmkp();
    }

    /* A zone of one DU whose columns lie on meta slices 0 and 1. */
    struct ndm_zone *one_du_zone()
    {
        auto *z = new ndm_zone();
        z->dev = dev.get();
        z->num_dus = 1;
        z->dus = new ndm_du[1]();
        z->ncols = 2;
        z->rd_page_sz = 512;
        // Column 0 is on meta slice 0, channel 1, subchannel 2. Column 1 is on meta slice 1,
        // channel 3, subchannel 0. The record indices in the collation test follow from these.
        z->dus[0].cols[0] = {0, 0, 1, 2, 0};
        z->dus[0].cols[1] = {1, 0, 3, 0, 0};
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method must
        // return a zone.
        EXPECT_EQ(0, diags_zone_stats_alloc(z));
        made_zones.push_back(z);
        dev->zones[dev->num_zones++] = z;
        return z;
    }

    std::unique_ptr<ndm_dev> dev;
    struct nemi_nand_params params{};
    std::vector<struct ndm_zone *> made_zones;
    bool own_pool = false;
};

// Counters are set by hand in one DU, indexed by operation and column, and followed into the live
// area as rec[slice][channel][subchannel][category], with category 0 for reads, 1 for writes and 2
// for erases. From there they go, with the loaded counters added, into the request's stats array.
TEST_F(NdmStatsUnit, CollationCountsCategoriesDoublesDoublePlaneAndSkipsMissingSlices)
{
    params.write_page_size = 16384;
    params.erase_block_size = 4u << 20;
    params.meta_slices[0] = {0, 1};
    params.meta_slices[1] = {2, 3};
    dev->params = &params;
    struct ndm_zone *z = one_du_zone();
    // Column 1's lane 0 is slice 2 and its lane 1 is slice 3, so whatever lane 1 counts below must
    // not show up anywhere.
    z->missing_smask = 1u << 3;     /* column 1's second slice */
    struct diags_du_stats *ds = &z->du_stats[0];
    // A double-plane commit stands for two page writes: 5 requests count as 10, or 10 x 16384
    // bytes. The weighted cycles are the doubled requests times the lane's cycles over the
    // samples, 10 x 10 / 2 = 50. The samples themselves are not doubled.
    auto &dp = ds->k[MSC_STAT_DP_DW_COMMIT][1];
    dp.requests = 5;
    dp.samples = 2;
    dp.lane[0].cycles = 10;
    dp.lane[0].num_sram_ecc = 4;
    dp.lane[1].cycles = 20;
    dp.lane[1].num_busy_timeout = 7;
    auto &rd = ds->k[MSC_OP_READ][0];
    // With samples at 0 the weighted cycles come out as 0 instead of dividing by zero, while the
    // raw 99 cycles are still carried over.
    rd.requests = 3;                /* no sample: no weighted cycles */
    rd.lane[0].cycles = 99;
    rd.lane[1].num_bch_ce = 6;
    ds->k[MSC_OP_DW_START][0].requests = 9;   /* not a counted kind */
    ds->k[MSC_OP_ERASE][1].requests = 1;

    /* What NOR held is added to the collation. */
    diags_loaded_area(dev.get())->rec[2][3][0][1].requests = 100;

    auto out = std::make_unique<ndm_diags_req_s>();
    ASSERT_EQ(0, diags_get_stats(dev.get(), out.get()));
    // The live area holds the DUs' counts without the loaded ones: the same record shows 10
    // requests here and 110 in the output.
    auto *live = diags_live_area(dev.get());

    const auto &w = live->rec[2][3][0][1];
    EXPECT_EQ(10u, w.requests);
    EXPECT_EQ(10u * 16384, w.total_bytes);
    EXPECT_EQ(10u * 10 / 2, w.corvel_cycles);
    EXPECT_EQ(2u, w.cycle_samples);
    EXPECT_EQ(10u, w.raw_cycles);
    EXPECT_EQ(4u, w.num_sram_ecc);
    const auto &e = live->rec[2][3][0][2];
    EXPECT_EQ(1u, e.requests);
    EXPECT_EQ(4u << 20, e.total_bytes);
    for (u32 c = 0; c < 3; c++)
        EXPECT_EQ(0u, live->rec[3][3][0][c].requests) << c;   /* missing slice */

    // A request on a column counts in full for both of its slices, so each shows 3 requests. Error
    // counts and raw cycles stay with the lane that had them: lane 0 is slice 0, lane 1 is slice
    // 1.
    for (u32 sl : {0u, 1u}) {
        const auto &r = live->rec[sl][1][2][0];
        EXPECT_EQ(3u, r.requests) << sl;
        EXPECT_EQ(3u * 512, r.total_bytes) << sl;
        EXPECT_EQ(0u, r.corvel_cycles) << sl;
        EXPECT_EQ(0u, live->rec[sl][1][2][1].requests) << sl;
    }
    EXPECT_EQ(6u, live->rec[1][1][2][0].num_bch_ce);
    EXPECT_EQ(99u, live->rec[0][1][2][0].raw_cycles);

    /* stats[category][board][slice in board x 16 + channel x 4 + subchannel] */
    EXPECT_EQ(110u, out->stats[1][2][12].requests);
    // Index 12 is channel 3 x 4 + subchannel 0, and index 6 further down is channel 1 x 4 +
    // subchannel 2.
    EXPECT_EQ(50u, out->stats[1][2][12].corvel_cycles);
    EXPECT_EQ(4u, out->stats[1][2][12].num_sram_ecc);
    EXPECT_EQ(3u, out->stats[0][1][6].requests);
    EXPECT_EQ(6u, out->stats[0][1][6].num_bch_ce);
    EXPECT_EQ(0u, out->stats[1][3][12].requests);
    EXPECT_EQ(1u, out->num_raid_groups);
    EXPECT_EQ(100u, out->fixed_pt_scale);
    EXPECT_EQ(100u, out->perf_ratio);           /* not a second-generation flash type */
    EXPECT_EQ(0u, out->num_zones);              /* no stored configuration */

    /* Two boards of two slices: slice 2 is board 1, first half. */
    dev->slices_per_db = 2;
    // Still 110 and not 120 on this second call: each collation starts afresh and does not add to
    // the last one. Slice 1 is now the second half of board 0, hence 16 + 6.
    ASSERT_EQ(0, diags_get_stats(dev.get(), out.get()));
    EXPECT_EQ(110u, out->stats[1][1][12].requests);
    EXPECT_EQ(3u, out->stats[0][0][16 + 6].requests);
    // The parameters belong to the fixture and not to the device, so the pointer is dropped before
    // teardown.
    dev->params = nullptr;
}

// Wall-clock time in whole seconds, used below to set and check the device's stored time stamps.
u64 now_secs()
{
    struct plat_timeval tv;
    do_gettimeofday(&tv);
    return (u64)tv.tv_sec;
}

TEST_F(NdmStatsUnit, PowerOnMinutesAreTheStoredOnesPlusWholeMinutesSinceTheLoad)
{
    auto rec = std::make_unique<nor_stats_rec>();
    memset(rec.get(), 0, sizeof(*rec));
    nor_stats_card_of(rec.get())->power_on_mins = 500;
    convert_nor_ndm(dev.get(), rec.get(), nullptr);
    EXPECT_EQ(500u, diags_get_power_on_mins(dev.get()));
    // 150 s is two and a half minutes, of which the half is dropped, giving 500 + 2. The test has
    // nearly 30 s to spare before the third minute would count.
    dev->power_on_load_secs = now_secs() - 150;
    EXPECT_EQ(502u, diags_get_power_on_mins(dev.get()));
    /* A load time ahead of the clock adds nothing. */
    dev->power_on_load_secs = now_secs() + 100000;
    EXPECT_EQ(500u, diags_get_power_on_mins(dev.get()));
}

// Gives each block, array and position its own nonzero value, as the fields do not overlap for
// indices below 0x1000. For example, block 7, array 0x13, position 31 gives 0x801301F, so a
// misplaced element shows where it came from.
u64 tag(u32 b, u32 a, u32 j) { return 0x1000000ull * (b + 1) + 0x1000ull * a + j; }

TEST_F(NdmStatsUnit, Version4ArraysMoveToTheirVersion5PlacesWithZoneByteTotals)
{
    auto old = std::make_unique<nor_stats_rec_v4>();
    memset(old.get(), 0, sizeof(*old));
    old->type = 4000;
    old->length = NOR_STATS_V4_LEN;
    old->version = 4;
    for (u32 b = 0; b < NOR_STATS_BLOCKS; b++)
        for (u32 a = 0; a < NOR_STATS_V4_ARRAYS; a++)
            for (u32 j = 0; j < NOR_STATS_POS; j++)
                old->blk[b][a][j] = tag(b, a, j);
    std::vector<u8> cfg;
    // One slice mask per stored zone: 0x6 is slices 1 and 2, 0x8000 is slice 15. The conversion
    // needs them to know which blocks to add up for which zone.
    svc_seed_stored_zones(dev.get(), cfg, {0x6, 0x8000});

    // The 100 bytes beyond the record let the test see that the rest of the partition is cleared.
    auto part = make_part(NOR_STATS_LEN + 100);
    auto dst = std::make_unique<nor_stats_rec>();
    // A nonzero fill, so fields expected to be 0 must have been cleared by the conversion.
    memset(dst.get(), 0x5A, sizeof(*dst));
    ASSERT_EQ(0, convert_norv4_to_norv5(dev.get(), dst.get(), old.get(), &part->p, part->p.size));

    EXPECT_EQ(5000u, dst->type);
    EXPECT_EQ(213692u, dst->length);
    EXPECT_EQ(5u, dst->version);
    // Eight bytes are compared, so the two NULs after the six characters count too.
    EXPECT_EQ(0, memcmp(dst->magic, "SADA5v\0\0", 8));
    const struct {
        // Array numbers before and after. Those listed up to 0x06 keep their number, and those
        // from 0x0F on move up by one.
        u32 from, to;
    } moves[] = {{0x00, 0x00}, {0x06, 0x06}, {0x0F, 0x10}, {0x13, 0x14}, {0x1C, 0x1D},
                 {0x1F, 0x20}, {0x28, 0x29}, {0x29, 0x2A}, {0x2A, 0x2B}};
    // The first, a middle and the last block are checked, each at its first and last position, to
    // catch a copy that stops short.
    for (const auto &m : moves)
        for (u32 b : {0u, 7u, 15u})
            for (u32 j : {0u, 31u})
                EXPECT_EQ(tag(b, m.from, j), dst->blk[b][m.to][j]) << m.from << "/" << b << "/" << j;
    /* Arrays with no v4 source start at 0. */
    for (u32 a : {0x07u, 0x0Fu, 0x15u, 0x1Cu, 0x21u, 0x28u, 0x2Cu, 0x33u})
        EXPECT_EQ(0u, dst->blk[3][a][5]) << a;

    /* zone 0: slices 1 and 2; zone 1: slice 15; 16 positions of each. */
    auto sum = [&](u32 a, std::initializer_list<u32> slices) {
        // Adds up the version 4 source, not the converted record, so the expected totals do not
        // depend on the moves checked above. For array 0x28, block 1 gives 16 x 0x2028000 + 120
        // and block 2 gives 16 x 0x3028000 + 120, in all 0x505000F0.
        u64 s = 0;
        for (u32 sl : slices)
            for (u32 p = 0; p < 16; p++)
                s += old->blk[sl][a][p];
        return s;
    };
    EXPECT_EQ(sum(0x28, {1, 2}), nor_stats_zone_of(dst.get(), 0)->zone_flash_read_bytes);
    EXPECT_EQ(sum(0x29, {1, 2}), nor_stats_zone_of(dst.get(), 0)->zone_flash_write_bytes);
    EXPECT_EQ(sum(0x2A, {15}), nor_stats_zone_of(dst.get(), 1)->zone_flash_erase_bytes);
    // The conversion does not fill user bytes and power-on minutes from the old arrays, so they
    // start at 0.
    EXPECT_EQ(0u, nor_stats_zone_of(dst.get(), 1)->zone_user_read_bytes);
    EXPECT_EQ(0u, nor_stats_card_of(dst.get())->user_read_bytes);
    EXPECT_EQ(0u, nor_stats_card_of(dst.get())->power_on_mins);

    /* The record, then zeros to the partition's end, in one write. */
    EXPECT_EQ(1, part->writes);
    EXPECT_EQ(0, memcmp(part->mem.data(), dst.get(), NOR_STATS_LEN));
    for (u64 i = NOR_STATS_LEN; i < part->p.size; i++)
        ASSERT_EQ(0, part->mem[i]) << i;

    /* A failed write is logged and returned, the record stays converted. */
    part->write_rc = -EIO;
    // Without a valid configuration there are no zones to total. The zero checked below also shows
    // that the record was built anew, since the first conversion left a nonzero total there.
    dev->cfg_valid = 0;
    ASSERT_EQ(-EIO, convert_norv4_to_norv5(dev.get(), dst.get(), old.get(), &part->p, part->p.size));
    EXPECT_EQ(5u, dst->version);
    EXPECT_EQ(0u, nor_stats_zone_of(dst.get(), 0)->zone_flash_read_bytes);
    // Error -5 is -EIO. A count of one also means that the first, successful conversion logged no
    // such line.
    EXPECT_EQ(1, port_dmesg_count("Writing stats to enor failed for gwid 2 with error -5"));
}

/* ---- On a card ---------------------------------------------------------------- */

class NdmStatsCard : public NdmTest {
protected:
    // Plugs a card and takes it through prepare and zones, stopping at the first failure and
    // returning its code. The diagnostics module is initialised last, only once the zones are up.
    int bring_up(u16 device, u64 ebs = 16)
    {
        ndm_card_opts o;
        o.device = device;
        o.eb_per_schan = ebs;
        int rc = plug(o);
        if (!rc)
            rc = prepare();
        if (!rc)
            rc = zones();
        if (!rc)
            diags_module_init();
        return rc;
    }

    // Reads the record back from NOR, so a test sees what was really stored and not the image in
    // dev->nor_stats.
    std::unique_ptr<nor_stats_rec> nor_rec()
    {
        auto r = std::make_unique<nor_stats_rec>();
        EXPECT_EQ(0, nor_read(NOR_STATS_PART, 0, r.get(), NOR_STATS_LEN));
        return r;
    }

    /* The write count of partition 8 so far. */
    u64 nor_writes()
    {
        // ~0 stands for a failed open. A later check against before + 2 then cannot pass by
        // accident, as the sum wraps to 1.
        struct enor_part *p = nullptr;
        if (enor_open(dev->card_no, NOR_STATS_PART, &p))
            return ~0ull;
        u64 n = p->stats.writes;
        enor_close(p);
        return n;
    }
};

TEST_F(NdmStatsCard, PersistWritesTheHeaderOfTheCardsLayoutAndTheCountersLoadBack)
{
    struct {
        u32 gw_params_set;
        u64 type, version;
        const char *magic;
    } cases[] = {{1, 6000, 6, "SADA6v\0\0"}, {0, 5000, 5, "SADA5v\0\0"}};
    // Each round plugs its own card and unplugs it at the end, so the second layout starts without
    // the first one's state.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gw_params_set);
        ASSERT_EQ(0, bring_up(0x43));
        ASSERT_NE(0u, dev->params->gw_params_set);
        // Overrides what the card reported, as this flag alone selects the header: set gives type
        // 6000 and version 6, clear gives type 5000 and version 5.
        dev->params->gw_params_set = c.gw_params_set;
        // Counting from now keeps the elapsed minutes at 0, or 1 if the run is slow, hence the
        // range 77 to 78 below.
        dev->power_on_load_secs = now_secs();
        dev->reboot_count = 5;
        dev->power_cycle_count = 4;
        dev->num_secure_erases = 2;
        dev->num_configs = 3;
        dev->num_recovered_errors_dpp = 9;
        dev->power_on_mins = 77;
        mp_ctr_add(&dev->user_rd_bytes, 4096);
        mp_ctr_add(&dev->user_wr_bytes, 8192);
        mp_ctr_add(&dev->zone_stats[1].zone_flash_erase_bytes, 1u << 20);
        dev->zone_stats[0].zone_num_recovered_errors_raid = 11;
        // Slice 1, channel 2, subchannel 3. With one slice per board this lands in block 1 at
        // position 2 x 4 + 3 = 11.
        diags_loaded_area(dev)->rec[1][2][3][0].requests = 42;
        diags_loaded_area(dev)->rec[1][2][3][2].total_bytes = 4096;
        diags_loaded_area(dev)->rec[1][2][3][1].num_normal_timeout = 8;
        diags_loaded_area(dev)->rec[1][2][3][1].num_sram_ecc = 2;
        diags_loaded_area(dev)->rec[1][2][3][2].num_normal_timeout = 5;
        diags_loaded_area(dev)->rec[1][2][3][0].corvel_cycles = 3;

        ASSERT_EQ(0, ndm_process_persist_request(dev));
        auto r = nor_rec();
        EXPECT_EQ(c.type, r->type);
        EXPECT_EQ(213692u, r->length);
        EXPECT_EQ(c.version, r->version);
        EXPECT_EQ(0, memcmp(r->magic, c.magic, 8));
        // Reading at fixed byte offsets pins the stored layout itself. The accessors would follow
        // a changed struct without noticing. memcpy avoids any question of alignment.
        const u8 *raw = reinterpret_cast<const u8 *>(r.get());
        u64 urd;
        u32 pom, rb;
        memcpy(&urd, raw + 0x34180, 8);
        memcpy(&pom, raw + 0x34190, 4);
        memcpy(&rb, raw + 0x34198, 4);
        EXPECT_EQ(4096u, urd);
        EXPECT_GE(pom, 77u);
        EXPECT_LE(pom, 78u);
        EXPECT_EQ(5u, rb);
        EXPECT_EQ(9u, nor_stats_card_of(r.get())->num_recovered_errors_dpp);
        EXPECT_EQ(1u << 20, nor_stats_zone_of(r.get(), 1)->zone_flash_erase_bytes);
        EXPECT_EQ(11u, nor_stats_zone_of(r.get(), 0)->zone_num_recovered_errors_raid);
        EXPECT_EQ(42u, r->blk[1][NSA_RD_REQS][11]);
        EXPECT_EQ(4096u, r->blk[1][NSA_ER_BYTES][11]);
        // The image kept in memory must match NOR byte for byte after a persist.
        EXPECT_EQ(0, memcmp(r.get(), dev->nor_stats, NOR_STATS_LEN));

        /* A fresh card record over the same NOR takes them back. */
        teardown();
        unplug();
        ASSERT_EQ(0, bring_up(0x43));
        u32 reboot = 0, pwr = 0;
        // The pending counts are read and cleared first, so that the 5 and 4 checked below are the
        // record's values alone.
        nemi_nand_get_clear_reboot_pwrcycle_state(st, &reboot, &pwr);   /* what the model holds pending */
        convert_nor_ndm(dev, r.get(), nullptr);
        EXPECT_EQ(5u, dev->reboot_count.load());
        EXPECT_EQ(4u, dev->power_cycle_count.load());
        EXPECT_EQ(2u, dev->num_secure_erases.load());
        EXPECT_EQ(3u, dev->num_configs.load());
        // Compares the stored base, which must equal the record exactly. Minutes since the load
        // are added only when diags_get_power_on_mins is asked.
        EXPECT_EQ(pom, dev->power_on_mins);
        EXPECT_EQ(4096u, mp_ctr_get_val(&dev->user_rd_bytes));
        EXPECT_EQ(8192u, mp_ctr_get_val(&dev->user_wr_bytes));
        EXPECT_EQ(1u << 20, mp_ctr_get_val(&dev->zone_stats[1].zone_flash_erase_bytes));
        EXPECT_EQ(11u, dev->zone_stats[0].zone_num_recovered_errors_raid);
        EXPECT_EQ(42u, diags_loaded_area(dev)->rec[1][2][3][0].requests);
        /* Counters the persist writes come back too, lest each reload lose them. */
        EXPECT_EQ(8u, diags_loaded_area(dev)->rec[1][2][3][1].num_normal_timeout);
        EXPECT_EQ(2u, diags_loaded_area(dev)->rec[1][2][3][1].num_sram_ecc);
        EXPECT_EQ(5u, diags_loaded_area(dev)->rec[1][2][3][2].num_normal_timeout);
        // The record holds time, not cycles, so the load needs the clock to turn it back. At 400
        // MHz, 3 cycles are stored as 7500000, and dividing by 2500000 gives 3 again.
        ASSERT_NE(0u, dev->params->clock_mhz);
        EXPECT_EQ(3u, diags_loaded_area(dev)->rec[1][2][3][0].corvel_cycles);

        auto out = std::make_unique<ndm_diags_req_s>();
        ASSERT_EQ(0, diags_get_stats(dev, out.get()));
        EXPECT_EQ(4096u, out->user_read_bytes);
        EXPECT_EQ(5u, out->reboot_count);
        EXPECT_EQ(42u, out->stats[0][1][11].requests);
        EXPECT_EQ(1u << 20, out->zone_stats[1].zone_flash_erase_bytes);

        /* A second load of the same record does not count the bytes twice;
         * a configuration request's load leaves the zones alone. */
        convert_nor_ndm(dev, r.get(), nullptr);
        // Adding the record's bytes a second time would give 8192 here.
        EXPECT_EQ(4096u, mp_ctr_get_val(&dev->user_rd_bytes));
        // The record holds 11, so a 1 that survives the load shows the zone was not overwritten.
        dev->zone_stats[0].zone_num_recovered_errors_raid = 1;
        struct ndm_cfg_req req{};
        convert_nor_ndm(dev, r.get(), &req);
        EXPECT_EQ(1u, dev->zone_stats[0].zone_num_recovered_errors_raid);
        teardown();
        unplug();
    }
}

TEST_F(NdmStatsCard, ControllerTimeIsCyclesTimesTheNanosecondsPerCycle)
{
    ASSERT_EQ(0, bring_up(0x43));
    struct {
        u32 mhz;
        u64 want;
    } cases[] = {{400, 7500000}, {0, 0}, {333, 3 * 3003003ull}};
    // The factor is 1000000000 / MHz in whole numbers: 2500000 at 400 and 3003003 at 333, each
    // times 3 cycles. A clock of 0 must give 0 and not a division by zero.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mhz);
        dev->params->clock_mhz = c.mhz;
        // The same 3 cycles in all three categories, so read, write and erase time must come out
        // alike. Position 6 is channel 1 x 4 + subchannel 2.
        for (u32 k = 0; k < 3; k++)
            diags_loaded_area(dev)->rec[5][1][2][k].corvel_cycles = 3;
        ASSERT_EQ(0, ndm_process_persist_request(dev));
        auto r = nor_rec();
        EXPECT_EQ(c.want, r->blk[5][NSA_RD_TIME][6]);
        EXPECT_EQ(c.want, r->blk[5][NSA_WR_TIME][6]);
        EXPECT_EQ(c.want, r->blk[5][NSA_ER_TIME][6]);
    }
}

TEST_F(NdmStatsCard, TwoSlicesPerModuleLeaveModulesEightToFifteenAsTheyWere)
{
    // At two slices per module, 16 slices fill only blocks 0 to 7. Slice 3 is the second half of
    // module 1, and with channel 0, subchannel 1 it lands at position 16 + 1.
    ASSERT_EQ(0, bring_up(0x43));
    dev->slices_per_db = 2;
    // The persist builds on this image, so tagging every element first shows which ones it
    // overwrites.
    auto *img = reinterpret_cast<nor_stats_rec *>(dev->nor_stats);
    for (u32 d = 0; d < NOR_STATS_BLOCKS; d++)
        for (u32 a = 0; a < NOR_STATS_ARRAYS; a++)
            for (u32 j = 0; j < NOR_STATS_POS; j++)
                img->blk[d][a][j] = tag(d, a, j);
    diags_loaded_area(dev)->rec[3][0][1][1].requests = 17;   /* module 1, second slice */
    ASSERT_EQ(0, ndm_process_persist_request(dev));
    auto r = nor_rec();
    EXPECT_EQ(17u, r->blk[1][NSA_WR_REQS][16 + 1]);
    // An array the persist does fill is overwritten even where the count is 0, so the tag must be
    // gone.
    EXPECT_EQ(0u, r->blk[0][NSA_RD_REQS][0]);
    /* arrays the persist never fills keep the record's contents */
    EXPECT_EQ(tag(2, 7, 3), r->blk[2][7][3]);
    for (u32 d = 8; d < NOR_STATS_BLOCKS; d++)
        for (u32 a = 0; a < NOR_STATS_ARRAYS; a++)
            for (u32 j = 0; j < NOR_STATS_POS; j++)
                ASSERT_EQ(tag(d, a, j), r->blk[d][a][j]) << d << "/" << a << "/" << j;
}

TEST_F(NdmStatsCard, ConcurrentPersistsWriteOneWholeRecordEachAndSkipWritesNothing)
{
    ASSERT_EQ(0, bring_up(0x43));
    dev->reboot_count = 6;
    u64 before = nor_writes();
    // Starts at 1, a value a successful persist does not return, so a result that was never stored
    // fails the check.
    int rc[2] = {1, 1};
    // Taken before the threads start, so both must wait on it however they are scheduled.
    down(&dev->nor_stats_sem);
    std::thread a([&] { rc[0] = ndm_process_persist_request(dev); });
    std::thread b([&] { rc[1] = ndm_process_persist_request(dev); });
    /* Neither may touch the image or NOR while another holds it. */
    msleep(50);
    EXPECT_EQ(before, nor_writes());
    // A type of 0 means neither thread has begun to build the header in the shared image.
    EXPECT_EQ(0u, reinterpret_cast<nor_stats_rec *>(dev->nor_stats)->type);
    ::up(&dev->nor_stats_sem);
    a.join();
    b.join();
    EXPECT_EQ(0, rc[0]);
    EXPECT_EQ(0, rc[1]);
    // One write per persist: the second caller does its own and is not merged with the first.
    EXPECT_EQ(before + 2, nor_writes());
    auto r = nor_rec();
    EXPECT_EQ(6000u, r->type);
    EXPECT_EQ(6u, nor_stats_card_of(r.get())->reboot_count);
    EXPECT_EQ(0, memcmp(r.get(), dev->nor_stats, NOR_STATS_LEN));

    /* While persist-skip is set nothing is written. */
    dev->persist_skip = 1;
    dev->reboot_count = 7;
    dev->ctrl->severity = 7;        /* info lines to the log too */
    // A skipped persist still counts as success for the caller. Only the log line and the
    // unchanged NOR tell it apart.
    EXPECT_EQ(0, ndm_process_persist_request(dev));
    EXPECT_EQ(before + 2, nor_writes());
    EXPECT_EQ(1, log_count("NDM diags persist skipped"));
    EXPECT_EQ(6u, nor_stats_card_of(nor_rec().get())->reboot_count);

    /* The reboot notifier persists once, while the flag is set. */
    dev->persist_skip = 0;
    dev->persist_pending = 1;
    // The notifier returns 1 whether or not it had anything to write. The second call finds the
    // flag cleared, so the total grows by just one write, to before + 3.
    EXPECT_EQ(1, persist_reboot_notify(&dev->reboot_nb, SYS_RESTART, nullptr));
    EXPECT_EQ(0u, dev->persist_pending);
    EXPECT_EQ(7u, nor_stats_card_of(nor_rec().get())->reboot_count);
    EXPECT_EQ(1, persist_reboot_notify(&dev->reboot_nb, SYS_RESTART, nullptr));
    EXPECT_EQ(before + 3, nor_writes());
}

/* A management statistics request beside a persist: each collates the whole
 * card, and what the persist stores in NOR are the card's sums. */
TEST_F(NdmStatsCard, StatisticsRequestBesideAPersistEachSeeWholeSums)
{
    ASSERT_EQ(0, bring_up(0x43));
    struct ndm_zone *z = zone(0);
    ASSERT_NE(nullptr, z);
    // Different, nonzero counts per DU and column, so that leaving one out or adding one twice
    // changes the sum.
    for (u32 d = 0; d < z->num_dus; d++)
        for (u32 c = 0; c < z->ncols; c++)
            z->du_stats[d].k[MSC_OP_READ][c].requests = 1 + d + c;
    auto reqs_of = [](const ndm_diags_req_s &o) {
        u64 n = 0;
        for (const auto &db : o.stats[0])
            for (const auto &e : db)
                n += e.requests;
        return n;
    };
    auto nor_reqs = [this] {
        auto r = nor_rec();
        u64 n = 0;
        for (u32 d = 0; d < NOR_STATS_BLOCKS; d++)
            for (u32 e = 0; e < NOR_STATS_POS; e++)
                n += r->blk[d][NSA_RD_REQS][e];
        return n;
    };
    auto out = std::make_unique<ndm_diags_req_s>();
    ASSERT_EQ(0, diags_get_stats(dev, out.get()));
    // The reference is taken while nothing else runs. Persisting does not add to the counters, so
    // each later request and each later record must give this same sum.
    const u64 want = reqs_of(*out);
    ASSERT_GT(want, 0u);
    ASSERT_EQ(0, ndm_process_persist_request(dev));
    const u64 want_nor = nor_reqs();
    ASSERT_EQ(want, want_nor);

    /* Requests run all through the persists (each writes NOR, slowly). */
    std::atomic<bool> done{false};
    // Plain ints are enough: bad_req and reqs belong to the mgmt thread until the join, and
    // bad_nor to this one.
    int bad_req = 0, bad_nor = 0, reqs = 0;
    std::thread mgmt([&] {
        auto o = std::make_unique<ndm_diags_req_s>();
        // At least two requests run even if the persists finish first, so the check cannot pass
        // without having tested anything.
        for (; !done.load() || reqs < 2; reqs++)
            if (diags_get_stats(dev, o.get()) || reqs_of(*o) != want)
                bad_req++;
    });
    for (int i = 0; i < 3; i++)
        if (ndm_process_persist_request(dev) || nor_reqs() != want_nor)
            bad_nor++;
    // Must come before the join, as the thread loops until it sees this.
    done = true;
    mgmt.join();
    EXPECT_EQ(0, bad_req) << "of " << reqs;
    EXPECT_EQ(0, bad_nor);
}

TEST_F(NdmStatsCard, MinimumEraseCountIsRecomputedAtMostEvery30sUnlessABlockWentBad)
{
    ASSERT_EQ(0, bring_up(0x40));
    auto out = std::make_unique<ndm_diags_req_s>();
    ASSERT_EQ(0, diags_get_stats(dev, out.get()));
    // A nonzero time shows that the first request did scan, so the steps below start from a known
    // state.
    ASSERT_NE(0u, dev->min_ec_update_secs);
    /* A minimum the scan would not give shows whether it ran again; the
     * last scan is moved back rather than the clock forward. */
    const u32 sentinel = 0xABCDE;
    // Seconds since the last scan, whether a block went bad, and whether a new scan is due. The 28
    // leaves two seconds of slack below the limit, so a slow step does not cross it.
    struct {
        u64 ago;
        bool bb;
        bool rescanned;
    } steps[] = {{10, false, false}, {10, true, true}, {28, false, false}, {31, false, true}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.ago * 10 + s.bb);
        dev->pemu->min_ec = sentinel;
        dev->min_ec_update_secs = now_secs() - s.ago;
        if (s.bb)
            dev->bb_changed = 1;
        ASSERT_EQ(0, diags_get_stats(dev, out.get()));
        EXPECT_EQ(s.rescanned, out->min_erase_count != sentinel);
        // A scan stamps the current time. Without one the stamp stays at least 10 s old, so the 5
        // s margin tells the two apart.
        EXPECT_EQ(s.rescanned, dev->min_ec_update_secs + 5 > now_secs());
        EXPECT_EQ(0u, dev->bb_changed.load());
    }
}

TEST_F(NdmStatsCard, ThrottleFiguresComeFromTheDeviceMonitorPlusWhatNorHeld)
{
    ASSERT_EQ(0, bring_up(0x40));
    ASSERT_TRUE(nemi_nand_is_v2(dev->params));
    ASSERT_EQ(0, start_stages(SVC_MON));
    ASSERT_NE(nullptr, dev->dm);
    // Stand for the throttle counts loaded from NOR, which are added to the monitor's own: want[0]
    // + 4 and want[1] + 2.
    dev->num_temp_throttle_init = 4;
    dev->num_pwr_throttle_init = 2;
    u32 want[6] = {};
    // Taken just before the request, as the expected values are the monitor's figures at about the
    // same moment.
    device_monitor_get_diags(dev->dm, want);
    auto out = std::make_unique<ndm_diags_req_s>();
    ASSERT_EQ(0, diags_get_stats(dev, out.get()));
    EXPECT_EQ(want[0] + 4, out->num_temp_throttle);
    EXPECT_EQ(want[1] + 2, out->num_pwr_throttle);
    EXPECT_EQ(want[2], out->temp_throttle_status);
    EXPECT_EQ(want[4], out->perf_ratio);
    EXPECT_EQ((s32)want[5], out->warning_threshold_in_k);
    // 273 K is about 0 degrees Celsius, so a threshold left at zero or given in Celsius would fail
    // here.
    EXPECT_GT(out->warning_threshold_in_k, 273);
}

TEST_F(NdmStatsCard, FailedPersistKeepsThePendingFlagForTheNextTry)
{
    ASSERT_EQ(0, bring_up(0x43));
    dev->reboot_count = 3;
    // A persist that works first shows that the later failure comes from the knob alone.
    ASSERT_EQ(0, ndm_process_persist_request(dev));
    dev->reboot_count = 4;
    dev->persist_pending = 1;
    /* "diags" spans image bytes [0x100000, 0x200000) */
    ASSERT_EQ(0, knob({"nor-fail", "program", "0x100000", "0x100000", "1000"}));
    // The notifier's return value does not reveal the failure. Only the flag, which stays set, and
    // the log line do.
    EXPECT_EQ(1, persist_reboot_notify(&dev->reboot_nb, SYS_RESTART, nullptr));
    EXPECT_EQ(1u, dev->persist_pending);
    EXPECT_EQ(1, log_count("Writing stats to enor failed for gwid 0 with error"));
    // Called directly, the persist does hand the error back. It comes after the log count because
    // it would try the write again.
    EXPECT_LT(ndm_process_persist_request(dev), 0);
}

/* Where the P/E count manager keeps lane l's count of the DU's erase block. */
atomic_t *pe_slot(struct ndm_dev *dev, struct ndm_zone *z, const struct ndm_pbn &pa, u32 lane)
{
    struct eb_col_list l;
    // The mask has a single lane, so that lane's location is entry 0 of the list.
    ndm_build_lane_list(&z->dus[pa.du], 1u << lane, &l);
    struct pemu_state *pm = dev->pemu;
    // Channel, subchannel and erase block number are bit fields of one index within a slice, and
    // each slice takes ebs_per_slice entries. With shifts of, say, 6 and 4, channel 1, subchannel
    // 2, erase block 3 is 64 | 32 | 3 = 99 within its slice.
    u64 i = (((u64)l.ent[0].channel << pm->chan_shift) | ((u64)l.ent[0].subchannel << pm->schan_shift) |
             (pa.blk >> z->eb_shift)) +
            (u64)l.ent[0].slice * pm->ebs_per_slice;
    return &pm->counts[i];
}

TEST_F(NdmStatsCard, MinimumEraseCountLeavesOutBadColumnsAndBlocksWithTwo)
{
    ASSERT_EQ(0, bring_up(0x40));
    struct ndm_zone *z = zone(0);
    ASSERT_NE(nullptr, z);
    // Two lanes make a column, so lane 5, used below, needs column 2 to exist.
    ASSERT_GE(z->ncols, 3u);
    // Every block starts at 9, so any lower minimum can only come from the two slots set below.
    for (u32 i = 0; i < dev->pemu->num_ebs; i++)
        atomic_set(&dev->pemu->counts[i], 9);
    s64 eb = (s64)z->er_blk_sz;
    struct ndm_pbn pa;
    ASSERT_EQ(0, lbn2pbn(z, 2 * eb, &pa));
    // Both lanes are in the same erase block but in different columns: lane 0 in column 0 and lane
    // 5 in column 2.
    atomic_set(pe_slot(dev, z, pa, 0), 4);
    atomic_set(pe_slot(dev, z, pa, 5), 2);
    auto out = std::make_unique<ndm_diags_req_s>();
    ASSERT_EQ(0, diags_get_stats(dev, out.get()));
    EXPECT_EQ(2u, out->min_erase_count);

    /* Column 2 goes bad: its lanes leave the scan, column 0's stays. */
    ASSERT_EQ(0, ndm_block_mark_bad_common(z, 2 * eb, eb, 0x10, 1, 0));
    // This comes well within 30 s of the last scan, so it is the newly bad block that brings on
    // another. Mask 0x10 is lane 4, yet lane 5 with its 2 drops out as well, since the whole
    // column is left out.
    ASSERT_EQ(0, diags_get_stats(dev, out.get()));
    EXPECT_EQ(4u, out->min_erase_count);

    /* A second bad column takes the whole block out. */
    ASSERT_EQ(0, ndm_block_mark_bad_common(z, 2 * eb, eb, 0x8, 1, 0));
    // Mask 0x8 is lane 3, in column 1. With columns 1 and 2 bad, lane 0's 4 no longer counts and
    // the minimum is the 9 of the other blocks.
    ASSERT_EQ(0, diags_get_stats(dev, out.get()));
    EXPECT_EQ(9u, out->min_erase_count);
}

TEST_F(NdmStatsCard, PackageMappingVersionsGoToSettingRecordsSevenAndEight)
{
    ASSERT_EQ(0, bring_up(0x40));
    // Without a mapping there is nothing to store: the call succeeds and leaves no record.
    dev->mapping = nullptr;
    EXPECT_EQ(0, persist_dev_du_wrg_sdf_info(dev));
    union sdf_value v;
    EXPECT_EQ(SDF_ABSENT, read_sdf(dev, SDF_FIELD_WRG_MAJOR, &v));

    dev->mapping = &mappings[0];
    ASSERT_EQ(0, persist_dev_du_wrg_sdf_info(dev));
    // A nonzero fill, so the zeros checked after the first byte must come from read_sdf.
    memset(&v, 0xEE, sizeof(v));
    ASSERT_EQ(SDF_FOUND, read_sdf(dev, SDF_FIELD_WRG_MAJOR, &v));
    EXPECT_EQ(mappings[0].du_map_ver, v.u64v);
    for (u32 i = 1; i < SDF_VALUE_LEN; i++)
        EXPECT_EQ(0, (u8)v.str[i]) << i;
    ASSERT_EQ(SDF_FOUND, read_sdf(dev, SDF_FIELD_WRG_MINOR, &v));
    EXPECT_EQ(mappings[0].wrg_map_ver, v.u64v);
    int found = 0;
    const struct sdf *rec = find_sdf(dev, SDF_FIELD_WRG_MINOR, &found);
    ASSERT_EQ(1, found);
    EXPECT_EQ(SDF_TYPE_U64, rec->type);

    /* Committed: partition 7 holds the records. */
    struct enor_part *p7 = nullptr;
    ASSERT_EQ(0, enor_open(dev->card_no, 7, &p7));
    struct enor_params pr{};
    ASSERT_EQ(0, enor_getparams(p7, &pr));
    enor_close(p7);
    // Makes sure the image lies within the partition, as the comparison below reads that far into
    // the buffer.
    ASSERT_GE(pr.size, VF_IMAGE_OFF + dev->vformat_len) << dev->vformat_len;
    std::vector<u8> img(pr.size);
    ASSERT_EQ(0, nor_read(7, 0, img.data(), (u32)img.size()));
    // Only the part from the setting records on is compared, so the length is shortened by the
    // same offset.
    EXPECT_EQ(0, memcmp(img.data() + VF_IMAGE_OFF + SDF_AREA_OFF, dev->vformat_buf + SDF_AREA_OFF,
                        dev->vformat_len - SDF_AREA_OFF));
}

TEST_F(NdmStatsCard, BadBlockReportLeavesOutFactoryBadBlocks)
{
    ASSERT_EQ(0, bring_up(0x40));
    struct ndm_zone *z = zone(0);
    ASSERT_NE(nullptr, z);
    s64 eb = (s64)z->er_blk_sz;
    /* erase block 1: lane 0 reason 5 (factory); erase block 3: lane 2 reason 0 */
    ASSERT_EQ(0, ndm_block_mark_bad_common(z, eb, eb, 0x1, 1, 5));
    // Mask 0x4 is lane 2, the first lane of column 1, which is why cols[1] is looked up below.
    ASSERT_EQ(0, ndm_block_mark_bad_common(z, 3 * eb, eb, 0x4, 1, 0));
    ASSERT_EQ(0, notify_pemu_about_bb(dev));
    // Adding up every location catches a count that lands in the wrong place, which looking at the
    // expected slot alone would miss.
    u64 counted = 0;
    for (auto &sl : dev->pemu->bb_per_loc)
        for (auto &ch : sl)
            for (auto &sc : ch)
                counted += atomic64_read(&sc);
    /* The code-0 block alone, both lanes of its bad column. */
    EXPECT_EQ(2u, counted);
    struct ndm_pbn pa;
    ASSERT_EQ(0, lbn2pbn(z, 3 * eb, &pa));
    const auto &col = z->dus[pa.du].cols[1];
    // The column's two lanes sit on the two slices of its meta slice. Each gets one count, so the
    // first slice shows 1 of the 2.
    u32 s0 = dev->params->meta_slices[col.mslice].first;
    EXPECT_EQ(1, atomic64_read(&dev->pemu->bb_per_loc[s0][col.chan][col.schan]));

    /* The statistics count both, the factory one as not grown. */
    auto out = std::make_unique<ndm_diags_req_s>();
    ASSERT_EQ(0, diags_get_stats(dev, out.get()));
    u32 bad = 0, grown = 0, good = 0;
    // These figures count a bad column once and not once per lane: the two marked blocks give 2,
    // of which only the one with reason 0 is grown.
    for (u32 b = 0; b < DIAGS_NUM_DBS; b++) {
        bad += out->num_bad_blocks[b];
        grown += out->num_grown_bad_blocks[b];
        good += out->num_good_blocks[b];
    }
    EXPECT_EQ(2u, bad);
    EXPECT_EQ(1u, grown);
    EXPECT_GT(good, 0u);
    // The slice map is handed to the caller exactly as the card's parameters hold it.
    EXPECT_EQ(0, memcmp(out->working_subchan_2_slicemap, dev->params->die_slice_masks,
                        sizeof(out->working_subchan_2_slicemap)));
}

} // namespace

/* DU map construction on hand-filled card parameters, and on a model card. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "diagnostic/pxmdebug.h"
#include "ndm_fixture.h"
#include "kplat/host.h"
#include "sch/card/dumap.h"
#include "port/src/module/port_api.h"

namespace {

struct Card {
    nemi_nand_params p{};
    std::unique_ptr<dumap> dm{new dumap()};
    dumap_zone_in in{};
    std::vector<std::tuple<u32, u32, u32, u32>> sram_calls;

    /* ctrl_msls: meta slices per controller, consecutive. */
    Card(std::vector<u32> ctrl_msls, u32 chans, u32 schans = 4)
    {
        u32 base = 0;
        p.num_controllers = ctrl_msls.size();
        for (u32 c = 0; c < ctrl_msls.size(); c++) {
            p.controllers[c].num_meta_slices = ctrl_msls[c];
            p.controllers[c].abs_meta_mask = ((1ull << ctrl_msls[c]) - 1) << base;
            base += ctrl_msls[c];
        }
        for (u32 m = 0; m < NAND_MAX_META_SLICES; m++)
            p.meta_slices[m] = {2 * m, 2 * m + 1};
        p.channels_per_slice = chans;
        p.subchannels_per_channel = schans;
        p.write_page_size = 16384;
        p.sram_block_size = 4096;
        p.flash_type = 2;           /* first generation: read SRAM in whole pages */
        in.params = &p;
        in.msl_mask = (1ull << base) - 1;
        in.mbi = 4;
        in.mode = 1;
        in.num_dus = 16;
        in.init_wr_sram_blk = [](void *arg, u32 q, u32 h, u32 b, u32 off) {
            static_cast<Card *>(arg)->sram_calls.emplace_back(q, h, b, off);
        };
        in.arg = this;
        ndm_dumap_fill_mch(dm.get(), &p);
    }
    /* Read SRAM of 2 write pages, and wr_pages write pages after it. */
    void sram(u32 wr_pages)
    {
        in.rd_sram_per_sch = 8192;
        p.sram_blocks_per_channel = (2 + wr_pages) * p.write_page_size / p.sram_block_size;
    }
    dumap_zone &zb() { return dm->zones[in.phys_idx]; }
    int build(u32 *blks = nullptr) { return dumap_build(&in, dm.get(), blks); }
};

class DumapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_dmesg_clear();
        ASSERT_EQ(pxmdebug_init(), 0);
    }
    void TearDown() override { pxmdebug_exit(); }
    static bool logged(const char *text) { return plat_dmesg_has(text); }
};

using MC = std::pair<u32, u32>;     /* meta slice, channel */

std::vector<MC> mcb_cols(const dumap_zone &zb, u32 k, u32 mbi = 4)
{
    std::vector<MC> v;
    for (u32 c = 0; c < mbi; c++)
        v.emplace_back(zb.mcbs[k].cols[c].abs_msl, zb.mcbs[k].cols[c].chan);
    return v;
}

TEST_F(DumapTest, MetaChannelTableKeepsTheCardsChannels)
{
    Card c3({3, 3}, 3);
    EXPECT_EQ(c3.dm->num_mch, 18u);
    /* Meta slice varies fastest, then channel, then controller. */
    EXPECT_EQ(c3.dm->mch[4].abs_msl, 1u);
    EXPECT_EQ(c3.dm->mch[4].chan, 1u);
    EXPECT_EQ(c3.dm->mch[9].abs_msl, 3u);
    EXPECT_EQ(c3.dm->mch[9].msl, 0u);
    EXPECT_EQ(c3.dm->mch[9].ctrl_idx, 1u);
    for (u32 i = 0; i < 18; i++)
        EXPECT_LT(c3.dm->mch[i].chan, 3u);

    Card c4({4}, 4);
    EXPECT_EQ(c4.dm->num_mch, 16u);
    EXPECT_EQ(c4.dm->mch[15].chan, 3u);
    EXPECT_EQ(c4.dm->mch[15].msl, 3u);
}

/* One controller of four meta slices, 4 channels, 4 subchannels, mbi 4. */
TEST_F(DumapTest, DynamicOneController)
{
    Card c({4}, 4);
    c.sram(2);                      /* G = 2 */
    u32 blks = 0;
    ASSERT_EQ(c.build(&blks), 0);
    const dumap_zone &z = c.zb();
    EXPECT_EQ(blks, 2u);
    EXPECT_EQ(z.num_mcbs, 4u);
    EXPECT_EQ(z.mscbs_per_mcb, 4u);
    EXPECT_EQ(z.num_mscbs, 16u);
    EXPECT_EQ(z.num_wrgs, 8u);
    EXPECT_EQ(mcb_cols(z, 0), (std::vector<MC>{{0, 0}, {2, 0}, {1, 1}, {3, 1}}));
    EXPECT_EQ(mcb_cols(z, 1), (std::vector<MC>{{1, 0}, {3, 0}, {2, 1}, {0, 2}}));
    EXPECT_EQ(mcb_cols(z, 2), (std::vector<MC>{{0, 1}, {1, 2}, {3, 2}, {2, 3}}));
    EXPECT_EQ(mcb_cols(z, 3), (std::vector<MC>{{2, 2}, {0, 3}, {3, 3}, {1, 3}}));

    /* Subchannels go 0, 2, 1, 3. */
    EXPECT_EQ(z.dus[4].cols[0].schan, 2u);
    EXPECT_EQ(z.mscbs[2].dus[0], 4u);
    EXPECT_EQ(z.dus[8].cols[3].schan, 1u);
    EXPECT_EQ(z.mscbs[1].dus[0], 8u);
    EXPECT_EQ(z.dus[4].cols[1].abs_msl, 2u);

    EXPECT_EQ(std::vector<u32>(z.mcbs[0].slot_wrg, z.mcbs[0].slot_wrg + 4), (std::vector<u32>{0, 0, 1, 1}));
    EXPECT_EQ(std::vector<u32>(z.mcbs[1].slot_wrg, z.mcbs[1].slot_wrg + 4), (std::vector<u32>{2, 2, 3, 3}));
    EXPECT_EQ(std::vector<u32>(z.wrgs[0].dus, z.wrgs[0].dus + z.wrgs[0].ndus), (std::vector<u32>{0, 8}));
    EXPECT_EQ(std::vector<u32>(z.wrgs[1].dus, z.wrgs[1].dus + z.wrgs[1].ndus), (std::vector<u32>{4, 12}));
    EXPECT_EQ(std::vector<u32>(z.wrgs[0].mscbs, z.wrgs[0].mscbs + z.wrgs[0].nmscbs), (std::vector<u32>{0, 1}));

    /* Every die column is used by exactly one DU. */
    std::set<std::tuple<u32, u32, u32>> seen;
    for (u32 u = 0; u < z.num_dus; u++)
        for (u32 k = 0; k < 4; k++)
            seen.emplace(z.dus[u].cols[k].abs_msl, z.dus[u].cols[k].chan, z.dus[u].cols[k].schan);
    EXPECT_EQ(seen.size(), 64u);

    /* A group's DUs share blocks (one pass); the next group of a column
     * moves on. */
    EXPECT_EQ(z.dus[0].wr_sram_blk[0], 0u);
    EXPECT_EQ(z.dus[8].wr_sram_blk[0], 0u);
    EXPECT_EQ(z.dus[4].wr_sram_blk[0], 1u);

    /* Descriptors: blocks x meta slices x channels, at the write SRAM offset. */
    ASSERT_EQ(c.sram_calls.size(), 2u * 4 * 4);
    EXPECT_EQ(c.sram_calls[0], std::make_tuple(0u, 0u, 0u, 32768u));
    EXPECT_EQ(c.sram_calls.back(), std::make_tuple(3u, 3u, 1u, 32768u + 16384u));
}

/* Two controllers of three meta slices; the MCBs alternate between them. */
TEST_F(DumapTest, DynamicTwoControllers)
{
    Card c({3, 3}, 4);
    c.sram(2);
    c.in.num_dus = 24;
    ASSERT_EQ(c.build(), 0);
    const dumap_zone &z = c.zb();
    ASSERT_EQ(z.num_mcbs, 6u);
    EXPECT_EQ(mcb_cols(z, 0), (std::vector<MC>{{0, 0}, {2, 0}, {1, 1}, {1, 0}}));
    EXPECT_EQ(mcb_cols(z, 1), (std::vector<MC>{{3, 0}, {5, 0}, {4, 1}, {4, 0}}));
    EXPECT_EQ(z.mcbs[1].cols[0].msl, 0u);
    for (u32 k = 0; k < 6; k++)
        EXPECT_EQ(z.mcbs[k].ctrl_idx, k % 2) << k;
    EXPECT_EQ(z.mcbs[0].msl_mask, 0x7u);
    EXPECT_EQ(z.mcbs[0].slice_mask, 0x3Fu);
    EXPECT_EQ(z.mscbs[4].ctrl_idx, 1u);
    EXPECT_EQ(z.dus[1].cols[0].abs_msl, 3u);
    EXPECT_EQ(z.wrgs[z.dus[1].wrg].ctrl_idx, 1u);
}

/* G = 3 with four subchannels: the slot past G x m joins the last group. */
TEST_F(DumapTest, DynamicUnevenGroups)
{
    Card c({4}, 4);
    c.sram(3);
    ASSERT_EQ(c.build(), 0);
    const dumap_zone &z = c.zb();
    EXPECT_EQ(z.num_wrgs, 12u);
    EXPECT_EQ(std::vector<u32>(z.mcbs[0].slot_wrg, z.mcbs[0].slot_wrg + 4), (std::vector<u32>{0, 1, 2, 2}));
    EXPECT_EQ(std::vector<u32>(z.mcbs[1].slot_wrg, z.mcbs[1].slot_wrg + 4), (std::vector<u32>{3, 4, 5, 5}));
    EXPECT_EQ(z.wrgs[2].ndus, 2u);
    EXPECT_EQ(z.wrgs[2].nmscbs, 2u);
}

/* The 3-channel six-meta-slice card with the double-plane flag. */
struct Pkg18 : Card {
    explicit Pkg18(u32 wr_pages) : Card({3, 3}, 3)
    {
        p.flash_type = 4;
        in.plane_shift = 1;
        in.mapping = &mappings[0];
        sram(wr_pages);
    }
};

TEST_F(DumapTest, StaticPackageTable)
{
    EXPECT_STREQ(mappings[0].name, "18pkg_sl12_bi8");
    EXPECT_STREQ(mappings[1].name, "18pkg_sl12_bi8_2y");
    EXPECT_EQ(mappings[1].flash_type, 5u);

    Pkg18 c(4);
    c.in.num_dus = 0;               /* the table's count wins */
    ASSERT_EQ(c.build(), 0);
    const dumap_zone &z = c.zb();
    EXPECT_EQ(z.num_dus, 18u);
    EXPECT_EQ(z.num_mscbs, 18u);
    EXPECT_EQ(z.num_mcbs, 0u);
    ASSERT_EQ(z.num_wrgs, 6u);
    for (u32 w = 0; w < 6; w++) {
        EXPECT_EQ(std::vector<u32>(z.wrgs[w].dus, z.wrgs[w].dus + z.wrgs[w].ndus),
                  (std::vector<u32>{w, w + 6, w + 12}));
        EXPECT_EQ(z.wrgs[w].nmscbs, 3u);
        EXPECT_EQ(z.wrgs[w].ctrl_idx, w % 2) << w;
    }
    for (u32 u = 0; u < 18; u++)
        EXPECT_EQ(z.mscbs[u].dus[0], u);
    EXPECT_EQ(z.dus[9].cols[2].abs_msl, 4u);
    EXPECT_EQ(z.dus[9].cols[2].msl, 1u);
    EXPECT_EQ(z.dus[9].cols[2].schan, 3u);
    EXPECT_EQ(z.dus[9].ctrl_idx, 1u);

    /* Two passes over four double-plane blocks: a DU shares a block with an
     * earlier DU of its group only when no unused one is left, so every
     * block of a meta channel serves two columns. */
    auto blks = [&](u32 u) { return std::vector<u32>(z.dus[u].wr_sram_blk, z.dus[u].wr_sram_blk + 4); };
    EXPECT_EQ(blks(0), (std::vector<u32>{0, 0, 0, 2}));
    EXPECT_EQ(blks(6), (std::vector<u32>{0, 2, 2, 0}));
    EXPECT_EQ(blks(12), (std::vector<u32>{2, 2, 0, 2}));
}

TEST_F(DumapTest, SramReservation)
{
    Card c({4}, 4);
    c.in.rd_sram_per_sch = 3000;    /* x4 rounds up to one write page */
    c.p.sram_blocks_per_channel = 8;    /* A = 32768 = N */
    dumap_zone zb{};
    ASSERT_EQ(dumap_reserve_sram(&c.in, &zb), 0);
    EXPECT_EQ(zb.rd_sram_off, 0u);
    EXPECT_EQ(zb.wr_sram_off, 16384u);
    EXPECT_EQ(zb.wr_sram_bytes, 16384u);

    c.p.flash_type = 3;
    ASSERT_TRUE(nemi_nand_is_v2(&c.p));
    ASSERT_EQ(dumap_reserve_sram(&c.in, &zb), 0);   /* no rounding: R = 12000 */
    EXPECT_EQ(zb.wr_sram_off, 0u);
    EXPECT_EQ(zb.rd_sram_off, 32768u - 12000u);

    c.p.flash_type = 2;
    c.in.plane_shift = 1;
    EXPECT_EQ(dumap_reserve_sram(&c.in, &zb), -ENOMEM);
    EXPECT_TRUE(logged("SCH Init failed due to insufficient SRAM(Bytes needed=49152 Bytes avail=32768)."));
}

TEST_F(DumapTest, Refusals)
{
    static dumap_mapping bad_msl, bad_wrg, bad_du, crowded;
    bad_du = mappings[0];
    bad_du.wrg_dus[0][1][0] = 200;
    bad_msl = mappings[0];
    bad_msl.du_cols[0][5][0].msl = 7;
    bad_wrg = mappings[0];
    bad_wrg.wrg_ndus[0][2] = 5;
    /* Two groups of one DU with all four columns on one meta channel: the
     * second group runs out of the six blocks though the zone has eight. */
    crowded = mappings[0];
    crowded.dus_per_zone = 2;
    crowded.wrgs_per_zone = 2;
    for (u32 u = 0; u < 2; u++)
        for (u32 k = 0; k < 4; k++)
            crowded.du_cols[0][u][k] = {0, 0, k, 0};
    crowded.wrg_dus[0][0][0] = 0;
    crowded.wrg_dus[0][1][0] = 1;
    crowded.wrg_ndus[0][0] = crowded.wrg_ndus[0][1] = 1;

    struct Row {
        const char *what;
        void (*set)(Card &c);
        int rc;
        const char *msg;
    } rows[] = {
        {"no table for 18 meta channels", [](Card &c) { c.in.mapping = nullptr; }, -EINVAL,
         "MCB needs metachannels to be a factor of mbi(4), but found 18 mchs"},
        {"table meta slice on no controller", [](Card &c) { c.in.mapping = &bad_msl; }, -EINVAL,
         "Invalid msl 7 in static table."},
        {"static group over 4 DUs", [](Card &c) { c.in.mapping = &bad_wrg; }, -EINVAL,
         "Static dumap table has invalid number of DUs(wrgnum=2, cnt=5, max=4)"},
        {"static group names a DU past the zone's", [](Card &c) { c.in.mapping = &bad_du; }, -EINVAL,
         "Static dumap table has invalid DU index(wrgnum=1, du=200, max="},
        {"a column needs a block past the zone's", [](Card &c) { c.sram(2); }, -EINVAL,
         "No free WR Sram blk found."},
        {"scan reaches past the sixth block",
         [](Card &c) {
             c.in.mapping = &crowded;
             c.in.plane_shift = 0;
             c.sram(8);
         },
         -EINVAL, "No free WR Sram blk found."},
        {"MSCBs per group over 4",
         [](Card &c) {
             c.in.mapping = nullptr;
             c.p.channels_per_slice = 4;
             c.in.plane_shift = 0;
             c.p.subchannels_per_channel = 8;
             c.in.rd_sram_per_sch = 4096;
             c.in.num_dus = 6 * 8;
             c.p.sram_blocks_per_channel = 3 * 16384 / 4096;
             ndm_dumap_fill_mch(c.dm.get(), &c.p);
         },
         -EINVAL, "Invalid number of mscb in wrgrp(cnt=8, max=4)"},
        {"no controller fills the MCB",
         [](Card &c) {
             /* Controller 0 has one meta slice on one channel, controller 1
              * two: neither gives three columns. */
             c.in.mapping = nullptr;
             c.p.controllers[0].num_meta_slices = 1;
             c.p.controllers[0].abs_meta_mask = 0x1;
             c.p.controllers[1].num_meta_slices = 2;
             c.p.controllers[1].abs_meta_mask = 0x6;
             c.p.channels_per_slice = 1;
             c.p.subchannels_per_channel = 1;
             c.in.msl_mask = 0x7;
             c.in.mbi = 3;
             c.in.num_dus = 1;
             c.in.plane_shift = 0;
             ndm_dumap_fill_mch(c.dm.get(), &c.p);
         },
         -ENOMEM, "MCB:0 initailization failed."},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        plat_dmesg_clear();
        Pkg18 c(6);
        r.set(c);
        EXPECT_EQ(c.build(), r.rc);
        EXPECT_TRUE(logged(r.msg));
    }
}

/* The 3-channel card of six meta slices in one zone of mbi 4. */
class Pkg18Card : public NdmTest {
protected:
    ndm_card_opts pkg18_opts()
    {
        ndm_card_opts o;
        o.device = 0x42;
        o.controllers = 2;
        o.fmt_num_zones = 1;
        return o;
    }
};

TEST_F(Pkg18Card, UsesTheStaticTable)
{
    ASSERT_EQ(plug(pkg18_opts()), 0);
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(dev->mapping, &mappings[0]);
    ASSERT_EQ(zones(), 0);
    ASSERT_EQ(zone_count(), 1u);
    struct ndm_zone *z = zone(0);
    EXPECT_EQ(z->num_dus, 18u);
    EXPECT_EQ(z->num_mscbs, 18u);
    EXPECT_EQ(z->num_wrgrps, 6u);
    EXPECT_EQ(z->num_mcbs, 0u);
    EXPECT_GT(z->wr_sram_blks, 0u);
    const dumap_zone &zb = dumap->zones[z->phys_idx];
    for (u32 w = 0; w < 6; w++)
        EXPECT_EQ(std::vector<u32>(zb.wrgs[w].dus, zb.wrgs[w].dus + zb.wrgs[w].ndus),
                  (std::vector<u32>{w, w + 6, w + 12}));
    /* The zone's DUs carry the map's groups and blocks. */
    EXPECT_EQ(z->dus[7].wrg_id, 1u);
    EXPECT_EQ(z->dus[6].wr_sram_blk[0], zb.dus[6].wr_sram_blk[0]);
    EXPECT_EQ(z->mscbs[9].missing_lmask, 0u);
}

TEST_F(Pkg18Card, WithoutATableEighteenMetaChannelsAreRefused)
{
    ASSERT_EQ(plug(pkg18_opts()), 0);
    ASSERT_EQ(prepare(), 0);
    dev->mapping = nullptr;
    dumap->mapping = nullptr;
    EXPECT_EQ(zones(), -EINVAL);
    EXPECT_EQ(log_count("MCB needs metachannels to be a factor of mbi(4), but found 18 mchs"), 1);
}

/* DU 0's column 2 lies on meta slice 2: its first slice's die on channel 0,
 * subchannel 0 answers nothing, so lane 4 of MSCB 0 is missing. */
TEST_F(Pkg18Card, AnAbsentDieMarksItsLane)
{
    ndm_card_opts o = pkg18_opts();
    o.knobs = {{"die-absent", "0", "4", "0", "0"}};
    ASSERT_EQ(plug(o), 0);
    ASSERT_EQ(params.meta_slices[2].first, 4u);
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(zones(), 0);
    struct ndm_zone *z = zone(0);
    EXPECT_EQ(z->mscbs[0].missing_lmask, 0x10u);
    for (u32 m = 1; m < z->num_mscbs; m++)
        EXPECT_EQ(z->mscbs[m].missing_lmask, 0u) << m;
    EXPECT_TRUE(z->degraded);
}

} // namespace

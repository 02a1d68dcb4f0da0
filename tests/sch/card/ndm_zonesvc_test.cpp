/* Zone services: the parameters record, the reconstruct layout and parity
 * reconstruction on buffers, then meta area, timers and the parameters on
 * a model card. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "ndm_fixture.h"
#include "port/src/io/gwtimers.h"
#include "sch/comp/comp.h"
#include "kplat/host.h"
#include "kplat/sched.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_api.h"
#include "ndm/ndm_bb.h"
#include "sch/svc/pemu.h"
#include "sch/card/vformat_cfg.h"
#include "sch/card/zone_state.h"
#include "ndm/zone_svc.h"

namespace {

/* A zone record holding only what reconstruction reads. */
struct ReconZone {
    std::unique_ptr<ndm_zone> z{new ndm_zone()};
    u32 mbi, rps;
    std::vector<u8> buf;

    // Builds the layout with a stride of one read block per unit, then sizes the buffer for all
    // units. For mbi 4 and rps 512 that is 4096 bytes a unit, and 31 units take 126976.
    ReconZone(u32 mbi_, u32 rps_, u32 wps, u32 reserved) : mbi(mbi_), rps(rps_)
    {
        EXPECT_EQ(ndm_build_recon_layout(&z->recon, mbi, rps, wps, reserved, 2ull * rps * mbi), 0);
        buf.resize((size_t)z->recon.n_units * 2 * rps * mbi);
    }
    u32 lanes() const { return 2 * mbi; }
    u32 units() const { return z->recon.n_units; }
    u32 data_units() const { return z->recon.n_units - z->recon.n_parity; }
    /* Byte k of lane l of unit u, as the card interleaves 16-byte pieces. */
    u8 &at(u32 u, u32 l, u32 k)
    {
        // A column is 2 * rps bytes in which its two lanes alternate in 16-byte pieces. Byte 20 of
        // lane 1 in unit 0 sits at 16 + 32 + 4 = 52: second lane, second pair, fifth byte.
        size_t off = (size_t)u * 2 * rps * mbi + (l / 2) * 2 * rps + (l % 2) * 16 + (k / 16) * 32 + k % 16;
        return buf[off];
    }
    /* Random data, then the parities written the way the FTL writes them:
     * a data unit's parity is the XOR of all its lanes, kept in parity unit
     * D + i / (L - 1), lane i mod (L - 1); a parity unit's next lane holds
     * the XOR of its used lanes. Unused parity lanes hold noise. */
    void encode(u32 seed)
    {
        std::mt19937 rng(seed);
        for (auto &b : buf)
            b = (u8)rng();
        u32 d = data_units(), l = lanes();
        std::vector<u32> used(z->recon.n_parity, 0);
        for (u32 i = 0; i < d; i++) {
            // With 8 lanes and 27 data units, unit 8 goes to parity unit 27 + 8 / 7 = 28, lane 8 %
            // 7 = 1.
            u32 pu = d + i / (l - 1), pl = i % (l - 1);
            for (u32 k = 0; k < rps; k++) {
                u8 x = 0;
                for (u32 ln = 0; ln < l; ln++)
                    x ^= at(i, ln, k);
                at(pu, pl, k) = x;
            }
            // Units are visited in rising order, so the last write leaves the number of parities
            // held by that parity unit. Unit 26 lands on lane 5, which leaves 6 for the last one.
            used[pu - d] = pl + 1;
        }
        // Runs after all data parities are in place, as it sums them up. The count is at most
        // lanes - 1, so the lane written here exists. A parity unit without parities gets zeros in
        // lane 0.
        for (u32 j = 0; j < z->recon.n_parity; j++)
            for (u32 k = 0; k < rps; k++) {
                u8 x = 0;
                for (u32 ln = 0; ln < used[j]; ln++)
                    x ^= at(d + j, ln, k);
                at(d + j, used[j], k) = x;
            }
    }
    // Overwrites one lane in all units, parity units included, as if the flash behind that lane
    // were lost.
    void smash(u32 lane)
    {
        for (u32 u = 0; u < units(); u++)
            for (u32 k = 0; k < rps; k++)
                at(u, lane, k) = (u8)(0xA5 ^ k);
    }
};

// The offsets fit together: 256 DU entries of 10 bytes after the first 128 bytes end at 2688, and
// an 8-byte pointer brings the size to 2696.
TEST(ZoneParams, RecordLayoutIsFixed)
{
    /* The management ioctl copies the record to user space byte for byte. */
    EXPECT_EQ(sizeof(ndm_zone_params), 2696u);
    EXPECT_EQ(offsetof(ndm_zone_params, name), 8u);
    EXPECT_EQ(offsetof(ndm_zone_params, num_dus), 100u);
    EXPECT_EQ(offsetof(ndm_zone_params, du), 128u);
    EXPECT_EQ(offsetof(ndm_zone_params, serial_number), 2688u);
    EXPECT_EQ(sizeof(ndm_du_params), 10u);
}

// Either argument may be null and gives -EINVAL. With a null zone the caller's record must keep
// its fill pattern to the last byte.
TEST(ZoneParams, NullArgumentsRefused)
{
    std::unique_ptr<ndm_zone> z{new ndm_zone()};
    EXPECT_EQ(ndm_get_zone_params(z.get(), nullptr), -EINVAL);
    ndm_zone_params zp;
    memset(&zp, 0x5c, sizeof(zp));
    EXPECT_EQ(ndm_get_zone_params(nullptr, &zp), -EINVAL);
    for (size_t i = 0; i < sizeof(zp); i++)
        ASSERT_EQ(((u8 *)&zp)[i], 0x5c) << "byte " << i;
}

// Here 31 units split into 27 data and 4 parity units. A parity unit can hold 7 parities next to
// its own XOR lane, so the 27 are spread as 7 + 7 + 7 + 6.
TEST(ReconLayout, EightLanesThirtyOneUnits)
{
    ndm_recon_layout lo;
    /* rps 512, write page 16384, one reserved read block: N = 31. */
    ASSERT_EQ(ndm_build_recon_layout(&lo, 4, 512, 16384, 1, 4096), 0);
    EXPECT_EQ(lo.n_units, 31);
    EXPECT_EQ(lo.n_parity, 4);
    EXPECT_EQ(lo.n_units - lo.n_parity, 27);
    EXPECT_EQ(lo.parity_cnt[0], 7);
    EXPECT_EQ(lo.parity_cnt[1], 7);
    EXPECT_EQ(lo.parity_cnt[2], 7);
    EXPECT_EQ(lo.parity_cnt[3], 6);
    for (u32 k = 0; k < 31; k++)
        EXPECT_EQ(lo.unit[k].off, k * 4096);
    /* Data unit 8: parity unit 28, lane 1 (the second lane of column 0). */
    EXPECT_EQ(lo.unit[8].parity_loc, 28u * 4096 + 16);
    /* Lane 7 of column 3, lane 6 of column 3. */
    EXPECT_EQ(lo.unit[6].parity_loc, 27u * 4096 + 3 * 1024 + 0);
    // Unit 26 is the last data unit: 26 / 7 = 3 picks parity unit 30, and 26 % 7 = 5 is the second
    // lane of column 2.
    EXPECT_EQ(lo.unit[26].parity_loc, 30u * 4096 + 2 * 1024 + 16);
    /* A parity unit's own XOR lane follows its last parity. */
    EXPECT_EQ(lo.unit[27].parity_loc, 27u * 4096 + 3 * 1024 + 16);
    EXPECT_EQ(lo.unit[30].parity_loc, 30u * 4096 + 3 * 1024 + 0);
}

// A refused geometry must also leave a unit count of zero in the layout. The second case has 1024
// / 512 = 2 read blocks and reserves both.
TEST(ReconLayout, GeometriesWithoutRoomRefused)
{
    struct { u32 mbi, rps, wps, reserved; } cases[] = {
        {0, 512, 16384, 1},         /* no columns */
        {4, 512, 1024, 2},          /* no unit left */
        {4, 96, 16384, 1},          /* lanes not whole 128-byte steps */
        {4, 512, 512 * 300, 0},     /* more units than the layout holds */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mbi << " " << c.rps << " " << c.wps << " " << c.reserved);
        // Deliberately without initial values, so the zero count below has to come from the build
        // call.
        ndm_recon_layout lo;
        EXPECT_EQ(ndm_build_recon_layout(&lo, c.mbi, c.rps, c.wps, c.reserved, 2ull * c.rps * c.mbi), -EINVAL);
        EXPECT_EQ(lo.n_units, 0);
    }
}

// Loses the lanes one at a time for several geometries and compares the whole buffer after the
// repair, so a stray write to an intact lane is caught too.
TEST(Reconstruct, RestoresEveryLaneByteForByte)
{
    struct { u32 mbi, rps, wps, reserved; } geoms[] = {
        {4, 512, 16384, 1},         /* N 31: lane 3 holds data unit 3's parity */
        {4, 512, 2048, 1},          /* N 3: one parity unit of two parities */
        {2, 1024, 8192, 2},         /* N 6, four lanes */
        {1, 512, 8192, 1},          /* N 15, two lanes: eight parity units */
    };
    for (const auto &g : geoms) {
        ReconZone rz(g.mbi, g.rps, g.wps, g.reserved);
        // The seed depends on the geometry alone, which makes a failing case repeatable.
        rz.encode(g.wps + g.mbi);
        const std::vector<u8> good = rz.buf;
        for (u32 lane = 0; lane < rz.lanes(); lane++) {
            SCOPED_TRACE(testing::Message() << "N " << rz.units() << " lane " << lane);
            rz.buf = good;
            rz.smash(lane);
            const std::vector<u8> lost = rz.buf;
            ASSERT_EQ(ndm_do_reconstruct(rz.buf.data(), (int)lane, rz.z.get()), 0);
            /* Everything comes back, except a lane past a parity unit's XOR
             * lane: it carries nothing and is left as it came. */
            std::vector<u8> want = good;
            u32 d = rz.data_units();
            // The XOR lane sits at index parity_cnt, so a higher lane is unused. In the 3-unit
            // geometry the parity unit has 2 parities, its XOR in lane 2, and nothing in lanes 3
            // to 7.
            for (u32 u = d; u < rz.units(); u++)
                if (lane > rz.z->recon.parity_cnt[u - d]) {
                    // at() works on rz.buf alone. The repaired buffer is therefore set aside while
                    // the damaged bytes are read from one image and placed into the expected one,
                    // and swapped back at the end.
                    std::vector<u8> got;
                    got.swap(rz.buf);
                    rz.buf = lost;
                    std::vector<u8> smashed;
                    for (u32 k = 0; k < rz.rps; k++)
                        smashed.push_back(rz.at(u, lane, k));
                    rz.buf = want;
                    for (u32 k = 0; k < rz.rps; k++)
                        rz.at(u, lane, k) = smashed[k];
                    want = rz.buf;
                    rz.buf.swap(got);
                }
            size_t bad = 0;
            // Stops at the first difference, so a failure reports that byte's index instead of
            // printing two large buffers.
            while (bad < want.size() && want[bad] == rz.buf[bad])
                bad++;
            EXPECT_EQ(bad, want.size()) << "first wrong byte";
        }
    }
}

// With mbi 4 the lanes are 0 to 7. Lane 8 and lane -1 are refused before the buffer is touched.
TEST(Reconstruct, LaneOutsideTheDuRefused)
{
    ReconZone rz(4, 512, 2048, 1);
    rz.encode(1);
    const std::vector<u8> before = rz.buf;
    EXPECT_EQ(ndm_do_reconstruct(rz.buf.data(), 8, rz.z.get()), -EINVAL);
    EXPECT_EQ(ndm_do_reconstruct(rz.buf.data(), -1, rz.z.get()), -EINVAL);
    EXPECT_EQ(rz.buf, before);
}

/* ---- On a model card ------------------------------------------------------ */

class ZoneSvcTest : public NdmTest {
protected:
    struct ndm_zone *z = nullptr;

    // Plugs, prepares and builds zones in that order, because later steps use what earlier ones
    // set up. The tests then work on the zone at list position 0.
    void SetUp() override
    {
        NdmTest::SetUp();
        ASSERT_EQ(plug(), 0);
        ASSERT_EQ(prepare(), 0);
        ASSERT_EQ(zones(), 0);
        z = zone(0);
        ASSERT_NE(z, nullptr);
    }
};

// Reads the record partly through raw byte offsets, the way a user-space reader would, and
// recomputes the expected entries from the live zone.
TEST_F(ZoneSvcTest, ParametersRecordAsUserSpaceReadsIt)
{
    /* Lane 1 of DU 0 on a slice that waits for reconstruction. */
    eb_col_list l{};
    ndm_build_lane_list(&z->dus[0], 0xffff, &l);
    ASSERT_EQ(l.count, (s32)(2 * z->ncols));
    // Marks a slice as waiting for reconstruction before the record is fetched; the third field of
    // the DU entries must reflect it.
    dev->recon_pending_smask = 1ull << l.ent[1].slice;

    std::vector<u8> raw(sizeof(ndm_zone_params), 0);
    auto *zp = reinterpret_cast<ndm_zone_params *>(raw.data());
    ASSERT_EQ(ndm_get_zone_params(z, zp), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(&raw[8]), "a0");
    u32 num_dus;
    memcpy(&num_dus, &raw[100], 4);
    EXPECT_EQ(num_dus, z->num_dus);
    ASSERT_GT(num_dus, 0u);
    EXPECT_EQ(zp->zone, z);
    EXPECT_EQ(zp->gateway_id, dev->card_no);
    EXPECT_EQ(zp->zone_position, z->pos);
    EXPECT_EQ(zp->size, z->size);
    EXPECT_EQ(zp->erase_block_size, z->er_blk_sz);
    // Two lanes per column, ncols columns, one read page on a lane.
    EXPECT_EQ(zp->read_block_size, 2 * z->rd_page_sz * z->ncols);
    EXPECT_EQ(zp->mbi, (s64)z->ncols);
    EXPECT_EQ(zp->rps, z->rd_page_sz);
    EXPECT_EQ(zp->reserved_read_blocks, z->reserved_read_blocks);
    EXPECT_EQ(zp->dfc_fn, &sch_dfc_fn);
    /* The zone init built the reconstruct layout of this geometry. */
    EXPECT_EQ(z->recon.n_units, dev->params->write_page_size / z->rd_page_sz - z->reserved_read_blocks);
    EXPECT_EQ(z->recon.lanes, 2 * z->ncols);
    EXPECT_EQ(zp->max_pe_count, dev->params->max_pe_count);
    EXPECT_EQ(zp->flash_type, dev->params->flash_type);
    ASSERT_NE(zp->serial_number, nullptr);
    EXPECT_STREQ(zp->serial_number, dev->params->serial_number);

    for (u32 d = 0; d < num_dus; d++) {
        SCOPED_TRACE(d);
        // An entry is five 16-bit fields, copied out of the byte buffer. The first tells whether
        // lanes are missing and the fourth gives their mask.
        u16 e[5];
        memcpy(e, &raw[128 + 10 * d], sizeof(e));
        const mscb_sch_state *m = z->dus[d].mscb;
        EXPECT_EQ(e[0], m->missing_lmask ? 1 : 0);
        EXPECT_EQ(e[1], sch_get_user_wrg_idx(z->dus[d].mscb));
        EXPECT_EQ(e[3], m->missing_lmask);
        EXPECT_EQ(e[4], (z->cap_mask & ZONE_CAP_FIRST_CTRL) && m->ctrl_idx == 0 ? 1 : 0);
        // The lanes on the pending slice are found again for this DU, as other DUs may use the
        // slice in different lanes or not at all. Bit i stands for entry i of the lane list.
        eb_col_list dl{};
        ndm_build_lane_list(&z->dus[d], 0xffff, &dl);
        u16 want = 0;
        for (int i = 0; i < dl.count; i++)
            if (dl.ent[i].slice == l.ent[1].slice)
                want |= (u16)(1u << i);
        EXPECT_EQ(e[2], want);
    }
    // Entries past the last DU must stay zero, up to offset 2688 where the serial number pointer
    // begins.
    for (size_t i = 128 + 10 * num_dus; i < 2688; i++)
            ASSERT_EQ(raw[i], 0) << "byte " << i;
}

// The same 128-byte bound as on the in-memory image, now through the zone calls. An accepted write
// must be visible both to a read and in the flash partition.
TEST_F(ZoneSvcTest, MetaAreaStaysInsideTheZonesBytes)
{
    u8 buf[32];
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(ndm_read_meta_area(z, buf, 100, 29), -EINVAL);
    EXPECT_EQ(log_count("Read MetaArea failed with invalid parameters.  Offset=100 Length=29 Valid Range(0-128)."), 1);
    EXPECT_EQ(ndm_write_meta_area(z, buf, -1, 4), -EINVAL);
    // One byte too long. The local buffer has just 32 bytes, so the refusal has to come before any
    // copying.
    EXPECT_EQ(ndm_write_meta_area(z, buf, 0, 129), -EINVAL);

    u8 pat[28];
    for (u32 i = 0; i < sizeof(pat); i++)
        pat[i] = (u8)(0xC0 + i);
    ASSERT_EQ(ndm_write_meta_area(z, pat, 100, 28), 0);
    u8 back[28] = {};
    ASSERT_EQ(ndm_read_meta_area(z, back, 100, 28), 0);
    EXPECT_EQ(memcmp(back, pat, sizeof(pat)), 0);

    /* In NOR partition 7 after the port's record. */
    const u32 at = VF_IMAGE_OFF + VF_META_OFF + VF_META_LEN * (u32)z->phys_idx + 100;
    // Reads the partition directly, past any copy held in memory, to show that the write reached
    // the NOR.
    std::vector<u8> img(4096);
    ASSERT_EQ(nor_read(7, 0, img.data(), (u32)img.size()), 0);
    EXPECT_EQ(memcmp(&img[at], pat, sizeof(pat)), 0);
}

// Ids run from 0 to 3, and a fifth request gets -EBUSY. Once id 2 is given back, the next request
// receives it again.
TEST_F(ZoneSvcTest, FourTimersThenBusy)
{
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ndm_alloc_timer(z), i);
    EXPECT_EQ(ndm_alloc_timer(z), -EBUSY);
    ndm_free_timer(z, 2);
    EXPECT_EQ(ndm_alloc_timer(z), 2);
    for (int i = 0; i < 4; i++)
        ndm_free_timer(z, i);
}

TEST_F(ZoneSvcTest, WakeAfterReturnsOnceTheTimerFires)
{
    /* The completion pass takes the timer's misc-interrupt response. */
    ASSERT_EQ(dev_state(), 0);
    // The handler record is a local variable, so it has to be unregistered before the test
    // returns.
    struct nemi_nand_intr_handler rec = {comp_intr_handler, dev};
    nemi_nand_register_interrupt_handlers(st, &rec);
    // Speeds up the platform's global clock for this test; the last line sets it back to 1.
    plat_clock_set_speed(50);
    struct gwtimers *t = st->fc[0].gwtimers;
    ASSERT_NE(t, nullptr);
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    const int id = ndm_alloc_timer(z);
    ASSERT_GE(id, 0);

    ndm_wake_after(z, id, 1000, &wq);
    ndm_wait_for_wake_after(z, id);
    // The request and response counts match, so the wait ended after the timer was answered.
    EXPECT_EQ(t->stats[id].requests, 1u);
    EXPECT_EQ(t->stats[id].responses, 1u);
    /* Started again while it runs, the timer keeps its first start. */
    ndm_wake_after(z, id, 1000, &wq);
    // The second start while the timer is running is not sent on, so the totals rise from 1 to 2
    // and not to 3.
    ndm_wake_after(z, id, 1000, &wq);
    ndm_wait_for_wake_after(z, id);
    EXPECT_EQ(t->stats[id].requests, 2u);
    EXPECT_EQ(t->stats[id].responses, 2u);

    ndm_free_timer(z, id);
    nemi_nand_unregister_interrupt_handlers(st);
    plat_clock_set_speed(1);
}

// Reading the counters also resets them, so a second read of the same DU returns zeros. Unknown
// kinds and a DU index equal to the count are refused.
TEST_F(ZoneSvcTest, HwStatusHandsOutAndClearsColumnCounters)
{
    std::vector<ndm_hw_status> recs(NDM_MAX_COLUMNS);
    EXPECT_EQ(ndm_get_hw_status(z, 3, 0, recs.data()), -EINVAL);
    EXPECT_EQ(ndm_get_hw_status(z, -1, 0, recs.data()), -EINVAL);
    EXPECT_EQ(ndm_get_hw_status(z, NDM_HW_STATUS_READ, z->num_dus, recs.data()), -EINVAL);

    // Uses the last valid DU, which sits right next to the index refused above.
    const u32 d = z->num_dus - 1;
    for (u32 c = 0; c < z->ncols; c++) {
        auto &s = z->hw_stats[d][NDM_HW_STATUS_ERASE][c];
        // Distinct values for the four fields and for the columns, such as 10, 20, 30 and 40 for
        // column 0, reveal a swapped field or column.
        s.slice0_cnt = 10 + c;
        s.slice1_cnt = 20 + c;
        s.cnt[2] = 30 + c;
        s.cnt32[1] = 40 + c;
    }
    ASSERT_EQ(ndm_get_hw_status(z, NDM_HW_STATUS_ERASE, d, recs.data()), 0);
    eb_col_list l{};
    ndm_build_lane_list(&z->dus[d], 0xffff, &l);
    for (u32 c = 0; c < z->ncols; c++) {
        SCOPED_TRACE(c);
        EXPECT_EQ(recs[c].channel, z->dus[d].cols[c].chan);
        EXPECT_EQ(recs[c].subchannel, z->dus[d].cols[c].schan);
        // Lane list entries 2c and 2c + 1 belong to column c, giving its first and second slice.
        EXPECT_EQ(recs[c].slice0, l.ent[2 * c].slice);
        EXPECT_EQ(recs[c].slice1, l.ent[2 * c + 1].slice);
        EXPECT_EQ(recs[c].slice0_cnt, 10 + c);
        EXPECT_EQ(recs[c].slice1_cnt, 20 + c);
        EXPECT_EQ(recs[c].cnt[2], 30 + c);
        EXPECT_EQ(recs[c].cnt32[1], 40 + c);
    }
    ASSERT_EQ(ndm_get_hw_status(z, NDM_HW_STATUS_ERASE, d, recs.data()), 0);
    for (u32 c = 0; c < z->ncols; c++)
        EXPECT_EQ(recs[c].slice0_cnt + recs[c].slice1_cnt + recs[c].cnt[2] + recs[c].cnt32[1], 0u) << c;
}

// Lane 2 is erased five times alone and once with all lanes, which makes 6 against 1 elsewhere.
// The result must be that highest count, not a sum or an average.
TEST_F(ZoneSvcTest, EraseCountIsTheHighestOverTheLanes)
{
    const s64 off = (s64)z->er_blk_sz * 3;
    ndm_pbn pa;
    ASSERT_EQ(lbn2pbn(z, off, &pa), 0);
    eb_col_list one{};
    // The mask 0x4 selects lane 2 alone.
    ndm_build_lane_list(&z->dus[pa.du], 0x4, &one);
    for (int i = 0; i < 5; i++)
        pemu_update_pe_count(dev->pemu, &one, &pa, z->eb_shift);
    eb_col_list all{};
    ndm_build_lane_list(&z->dus[pa.du], 0xffff, &all);
    pemu_update_pe_count(dev->pemu, &all, &pa, z->eb_shift);
    EXPECT_EQ(ndm_get_ec_count(z, off), 6);
    // The following erase block was not touched, so the count is kept per block.
    EXPECT_EQ(ndm_get_ec_count(z, off + (s64)z->er_blk_sz), 0);
    // An offset at four times the zone size cannot be translated; the error is passed on to the
    // caller and logged once.
    EXPECT_EQ(ndm_get_ec_count(z, (s64)z->size * 4), -EINVAL);
    char line[128];
    snprintf(line, sizeof(line), "lbn2pbn failed on zone: a0 offset: %lld rc: %d.", (long long)z->size * 4, -EINVAL);
    EXPECT_EQ(log_count(line), 1) << line;
}

// The wait compares requests submitted with requests completed. When they already match it returns
// at once and leaves early_wait alone.
TEST_F(ZoneSvcTest, EarlyIoWaitEndsWhenEveryRequestCameBack)
{
    const u64 w0 = z->early_wait;
    ndm_wait_for_early_io(z);
    EXPECT_EQ(z->early_wait, w0) << "nothing outstanding: no sleep";

    // Two submitted and one completed leave a single request outstanding, which the helper thread
    // completes about 20 ms later.
    mp_ctr_add(&z->early_submitted, 2);
    mp_ctr_add(&z->early_completed, 1);
    std::thread late([this] {
        msleep(20);
        mp_ctr_add(&z->early_completed, 1);
    });
    ndm_wait_for_early_io(z);
    late.join();
    EXPECT_EQ(mp_ctr_get_val(&z->early_completed), mp_ctr_get_val(&z->early_submitted));
    // A rise here shows that the call really slept instead of returning early.
    EXPECT_GT(z->early_wait, w0);
}

// Kind k is reported k + 1 times, so the four counters must grow by 1, 2, 3 and 4. Unequal growth
// shows at once if two kinds were mixed up, on the card or on the zone.
TEST_F(ZoneSvcTest, ReadErrorsCountOnCardAndZone)
{
    auto &zs = dev->zone_stats[z->pos];
    // Starting values are taken because bring-up may have counted errors already; the checks look
    // at differences.
    const u32 card0[4] = {dev->num_recovered_errors_raid, dev->num_recovered_errors_dpp,
                          dev->num_unrecoverable_errors_raid, dev->num_unrecoverable_errors_dpp};
    const u32 zone0[4] = {zs.zone_num_recovered_errors_raid, zs.zone_num_recovered_errors_dpp,
                          zs.zone_num_unrecoverable_errors_raid, zs.zone_num_unrecoverable_errors_dpp};
    for (int k = 0; k < 4; k++)
        for (int n = 0; n <= k; n++)
            ndm_inc_rd_error_stats(z, k);
    const u32 card1[4] = {dev->num_recovered_errors_raid, dev->num_recovered_errors_dpp,
                          dev->num_unrecoverable_errors_raid, dev->num_unrecoverable_errors_dpp};
    const u32 zone1[4] = {zs.zone_num_recovered_errors_raid, zs.zone_num_recovered_errors_dpp,
                          zs.zone_num_unrecoverable_errors_raid, zs.zone_num_unrecoverable_errors_dpp};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(card1[k] - card0[k], (u32)k + 1) << k;
        EXPECT_EQ(zone1[k] - zone0[k], (u32)k + 1) << k;
    }
}

} // namespace

/* The write builders on the fixture's zone: the slot rule, the program
 * plan and its commit, the exact words of delayed, sector, physical-block
 * and non-EWT writes, their submission plans, and the refused builds. */
#include <cstring>

#include "gen/gen_common.h"
#include "gen/gen_write.h"
#include "gen_fixture.h"
#include "kplat/host.h"
#include "ndm/ndm_req3.h"
#include "sb/sb_mgmt.h"

namespace {

constexpr u32 kFe0 = 15840 / 4;         /* slot 0's front-end word */
// One layout row in 32-bit words: 0x84 is 132 words or 528 bytes, a 512-byte sector and 16 bytes
// more. Eight columns make a row, so sector 9 is column 1 of row 1 and lands at kFe0 + 0x84.
constexpr u32 kRow = 0x84;

// Builds expected commands with the sbe_ encoders, so a comparison checks which column, word,
// length and address a builder chose. It does not pin the encoding itself; the commit test does
// that for one command with a literal.
class GenWrite : public GenRead {
protected:
    /* The commands of group g from its first slot. */
    void expect_group(superbuf *sb, u32 g, const std::vector<superbuf_cmd> &want, const std::vector<u64> &hosts = {})
    {
        u32 first = superbuf_cnt_reg_cmd_starting_offset[g];
        // A fatal failure here leaves only this helper, which keeps the loop from comparing slots
        // that were not filled; the calling test goes on.
        ASSERT_EQ(sb->cmd_cnt[g], want.size()) << "group " << g;
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(sb->cmd[first + i].q1, want[i].q1) << "slot " << first + i << std::hex << " got " << sb->cmd[first + i].q1;
            EXPECT_EQ(sb->cmd[first + i].q2, want[i].q2) << "slot " << first + i << std::hex << " got " << sb->cmd[first + i].q2;
            // A hosts list shorter than want leaves the remaining host fields unchecked, and the
            // default empty list checks none.
            if (i < hosts.size()) {
                EXPECT_EQ(sb->hctx->slot[first + i].host, hosts[i]) << "slot " << first + i;
            }
        }
        // The slot after the last expected command must still be empty, which catches a command
        // written without being counted.
        EXPECT_TRUE(sbc_empty(&sb->cmd[first + want.size()]));
    }
    /* Host data of a write into column c of DU d at SRAM word w. */
    superbuf_cmd data(u32 d, u32 c, u32 w, u32 flag, u32 bytes, dma_addr_t dma)
    {
        // The SRAM address takes the column modulo 4, so columns 1 and 5 give the same address for
        // the same word and differ only in abs_of.
        return sbe_wr_data(abs_of(d, c), sb_sram_data(w, c % 4), flag, bytes, (u64)dma);
    }
    superbuf_cmd wtag(u32 d, u32 c, u32 tag) { return sbe_ref_tag(0, abs_of(d, c), tag); }
};

TEST_F(GenWrite, TheSlotRuleNamesTheTableEntry)
{
    // The index is the metadata slot when that is enabled and is the one asked for; otherwise it
    // is the column's base plus the slot, modulo 256. Base 250 and slot 8 give 258, so index 2.
    const struct {
        const char *name;
        u32 meta_en, meta, base, slot, idx;
    } cases[] = {
        {"base slot 0", 0, 0, 0, 0, 0},
        {"base slot 3", 0, 0, 3, 0, 3},
        {"metadata slot, another asked", 1, 5, 2, 0, 2},
        {"the metadata slot itself, base not added", 1, 5, 2, 5, 5},
        {"mod 256", 0, 0, 250, 8, 2},
    };
    ndm_scb &du = dus[1];
    // Twelve states belong to each slice and channel pair, so slice 1, channel 2 starts at entry
    // (4 + 2) * 12 = 72.
    const u32 at = (1 * 4 + 2) * 12;    /* slice 1, channel 2 */
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zone.meta_slot_en = c.meta_en;
        zone.meta_slot = c.meta;
        du.col[2].wr_slot = c.base;
        // Index 0 is one whole step into the SRAM, hence idx + 1. Index 5 gives word 3960 * 6 =
        // 23760.
        EXPECT_EQ(get_scb_col_fe_wrsram_offset(&du, 2, c.slot), kFe0 * (c.idx + 1));
        // The same place counted in 528-byte blocks: a step of 15840 bytes is 30 blocks, so index
        // 0 is block 30 and index 5 is block 180.
        EXPECT_EQ(get_scb_col_be_wrsram_blk(&du, 2, c.slot), kFe0 * (c.idx + 1) * 4 / 528);
        set_scb_col_wrsram_state(&du, 2, c.slot, 7);
        EXPECT_EQ(wrsram[at + c.idx].state, 7u);
        // Put back at once, so that a later case using the same entry, as both index 2 cases do,
        // cannot pass on the state left here.
        wrsram[at + c.idx].state = 0;
    }
    zone.meta_slot_en = 1;
    zone.meta_slot = 5;
    // The request flag is what selects the metadata slot. Without the flag, or in a zone that has
    // no such slot, the request gets slot 0.
    EXPECT_EQ(gen_req_slot(&zone, NDM_RQ_META_SLOT), 5u);
    EXPECT_EQ(gen_req_slot(&zone, 0), 0u);
    zone.meta_slot_en = 0;
    EXPECT_EQ(gen_req_slot(&zone, NDM_RQ_META_SLOT), 0u);
    // With the metadata slot off, base 12 and slot 0 make index 12, one past the last of the
    // pair's twelve entries, and the lookup stops the host.
    du.col[2].wr_slot = 12;
    EXPECT_DEATH(get_scb_col_fe_wrsram_offset(&du, 2, 0), "BUG: failure at .*gen_wrsram");
}

TEST_F(GenWrite, TheProgramPlanTakesThePlanesItsMasksLeave)
{
    const u32 two = NDM_RQ_TWO_PLANE, masked = NDM_RQ_PLANE_MASKS;
    struct Col {
        u32 col, first, planes;
    };
    // Bit c of masks[p] takes column c out of plane p, and only with the plane-mask flag. 0x08 in
    // plane 0 leaves column 3 to start at plane 1 with one plane; 0x10 and 0x50 remove column 4
    // from both planes, so it drops out, and cut column 6 to plane 0. The one-column case takes
    // its column from the offset: sector 13 is column 13 % 8 = 5.
    const struct {
        const char *name;
        u32 li, flags;
        u16 masks[2];
        std::vector<Col> cols;
    } cases[] = {
        {"one plane, every column", 0, 0, {0, 0},
         {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}}},
        {"column 3 out of plane 0", 0, two | masked, {0x08, 0},
         {{0, 0, 2}, {1, 0, 2}, {2, 0, 2}, {3, 1, 1}, {4, 0, 2}, {5, 0, 2}, {6, 0, 2}, {7, 0, 2}}},
        {"column 4 out of both, column 6 out of plane 1", 0, two | masked, {0x10, 0x50},
         {{0, 0, 2}, {1, 0, 2}, {2, 0, 2}, {3, 0, 2}, {5, 0, 2}, {6, 0, 1}, {7, 0, 2}}},
        {"masks without their flag", 0, two, {0xFF, 0xFF},
         {{0, 0, 2}, {1, 0, 2}, {2, 0, 2}, {3, 0, 2}, {4, 0, 2}, {5, 0, 2}, {6, 0, 2}, {7, 0, 2}}},
        {"one column from the offset's", 13, NDM_RQ_ONE_COL, {0, 0}, {{5, 0, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        standin_reset();
        superbuf *sb = chain(1);
        const u64 o = off(1, 2, c.li);
        ndm_gen_cmd_dwstart(&zone, sb, o, c.masks, c.flags);
        superbuf_host_ctx *hc = sb->hctx;
        u32 used = 0;
        for (const Col &k : c.cols) {
            const sb_col_wr &w = hc->col_wr[k.col];
            EXPECT_EQ(w.first_plane, k.first) << "column " << k.col;
            EXPECT_EQ(w.nplanes, k.planes) << "column " << k.col;
            // Write buffer 2 starts at row 2 * 32 = 64. A column whose first plane is 1 starts
            // rows_per_eb further on, in the other plane's block.
            EXPECT_EQ(w.row, 64 + k.first * zone.rows_per_eb) << "column " << k.col;
            EXPECT_EQ(w.wb_idx, 2u);
            EXPECT_EQ(w.eb_idx, k.first);
            used |= 1u << k.col;
        }
        EXPECT_EQ(hc->used_cols, used);
        EXPECT_EQ(hc->scb[1].col_mask, used);
        EXPECT_EQ(hc->plans[0].du, 1u);
        EXPECT_EQ(hc->du_bitmap[0], 1ull << 1);
        // This follows the request flag and not the outcome: it stays 1 although masks leave some
        // columns a single plane.
        EXPECT_EQ(hc->two_plane, c.flags & two ? 1u : 0u);
        // The byte count is the whole write-buffer row, even when masks drop a column or only one
        // column is asked for.
        EXPECT_EQ(hc->bytes_total, zone.wb_row);
        EXPECT_EQ(sb->sb_type, (u32)SB_TYPE_DWSTART);
        for (u32 g = 0; g < SB_GROUPS; g++)
            EXPECT_EQ(sb->cmd_cnt[g], 0) << "a DW-Start plans only";
        // One order per call, carrying the unchanged offset and the same column mask as the plan.
        // The count holds because standin_reset ran for this case.
        ASSERT_EQ(standin_orders().size(), 1u);
        EXPECT_EQ(standin_orders()[0].sb, sb);
        EXPECT_EQ(standin_orders()[0].du, 1u);
        EXPECT_EQ(standin_orders()[0].split, o);
        EXPECT_EQ(standin_orders()[0].used_cols, used);
    }
    superbuf *sb = chain(1);
    EXPECT_DEATH(ndm_gen_cmd_dwstart(&zone, sb, off(4, 0, 0), nullptr, 0), "BUG: failure at .*gen_write");
}

// The commit is called with no DW-Start before it, so it has to make the plan from its own offset,
// masks and flags and then emit one program command per planned column.
TEST_F(GenWrite, ADwCommitProgramsEachPlannedColumnInGroupZero)
{
    superbuf *sb = chain(1);
    // Set before the call because the commit copies the context's value into the plan, where it is
    // checked below.
    sb->hctx->eu_ctx_type = 3;
    // Column 3 leaves plane 0 and column 6 leaves plane 1. Both stay planned with one plane each;
    // only column 3 starts at a different row.
    const u16 masks[2] = {0x08, 0x40};
    ndm_gen_cmd_dwcommit(&zone, sb, off(2, 1, 0), masks, NDM_RQ_TWO_PLANE | NDM_RQ_PLANE_MASKS);
    std::vector<superbuf_cmd> want;
    for (u32 c = 0; c < 8; c++) {
        // Write buffer 1 starts at row 32; column 3 begins in plane 1, so its row is moved by
        // rows_per_eb.
        u32 r = 32 + (c == 3 ? zone.rows_per_eb : 0);
        want.push_back(sbe_prog_commit(abs_of(2, c), c % 4, c / 4, 2, row(c / 4, r), 0));
    }
    expect_group(sb, SB_CG0, want);
    // The expected list comes from the encoder, so an encoding error shared with the builder would
    // go unseen there. This literal fixes column 0's first word independently.
    EXPECT_EQ(sb->cmd[0].q1, 0x8400000002200204ull) << std::hex << sb->cmd[0].q1;
    EXPECT_EQ(sb->cmd_cnt[SB_CG1], 0);
    const sb_plan &p0 = sb->hctx->plans[0];
    // All eight columns count as committed, those with a single plane included.
    EXPECT_EQ(p0.committed, 0xFF);
    EXPECT_EQ(p0.wb_idx, 1u);
    EXPECT_EQ(p0.eb_idx, 0u);
    EXPECT_EQ(p0.eu_ctx_type, 3);
    EXPECT_EQ(sb->hctx->col_wr[6].nplanes, 1);
    EXPECT_EQ(sb->sb_type, (u32)SB_TYPE_DWCOMMIT);
}

TEST_F(GenWrite, DwWritesGiveTheirExactCommands)
{
    struct Case {
        const char *name;
        u64 off;
        u32 len, flags, tag;
        int tag_sw;
        u32 meta_slot;                  /* 0: the zone has none */
        std::vector<superbuf_cmd> want;
        std::vector<u64> hosts;
    };
    // Tags go up by one per sector, and a tag command precedes its sector's data. Protection
    // without the tag switch still sets flag byte 0x28 but sends no tag. Byte 100 inside a sector
    // moves the address by 100 / 4 = 25 words. Metadata slot 3 starts at 4 * kFe0, since slot 0
    // already sits one step in.
    const Case cases[] = {
        {"1000 bytes at a sector boundary", off(1, 0, 0), 1000, 0, 0, 0, 0,
         {data(1, 0, kFe0, 0, 1000, kDma)}, {0}},
        {"two sectors with tags", off(1, 0, 2), 1024, NDM_RQ_PI, 0x10, 1, 0,
         {wtag(1, 2, 0x10), data(1, 2, kFe0, 0x28, 512, kDma), wtag(1, 3, 0x11),
          data(1, 3, kFe0, 0x28, 512, kDma + 512)},
         {SB_NO_HOST, 0, SB_NO_HOST, 512}},
        {"protected without tags, layout row 1", off(1, 0, 9), 512, NDM_RQ_PI, 7, 0, 0,
         {data(1, 1, kFe0 + kRow, 0x28, 512, kDma)}, {0}},
        {"inside a sector", off(1, 0, 4, 100), 200, 0, 0, 0, 0, {data(1, 4, kFe0 + 25, 0, 200, kDma)}, {0}},
        {"the zone's metadata slot", off(1, 0, 8), 1536, NDM_RQ_META_SLOT, 0, 0, 3,
         {data(1, 0, 4 * kFe0 + kRow, 0, 512, kDma), data(1, 1, 4 * kFe0 + kRow, 0, 512, kDma + 512),
          data(1, 2, 4 * kFe0 + kRow, 0, 512, kDma + 1024)},
         {0, 512, 1024}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        standin_reset();
        zone.meta_slot_en = c.meta_slot != 0;
        zone.meta_slot = c.meta_slot;
        superbuf *sb = chain(1);
        ndm_gen_cmd_dwwrite(&zone, host.data(), kDma, sb, c.off, c.tag, c.len, c.flags, c.tag_sw);
        std::vector<u64> hosts;
        for (u64 x : c.hosts)
            hosts.push_back(x == SB_NO_HOST ? x : h(x));
        expect_group(sb, SB_CG1, c.want, hosts);
        superbuf_host_ctx *hc = sb->hctx;
        EXPECT_EQ(sb->sb_type, (u32)SB_TYPE_DWWRITE);
        EXPECT_EQ(hc->du_bitmap[0], 1ull << 1);
        EXPECT_EQ(hc->plan_cnt, 1);
        EXPECT_EQ(hc->plan_state[0], 1u);
        const sb_plan &p = hc->plans[0];
        EXPECT_EQ(p.du, 1u);
        EXPECT_EQ(p.sb, sb);
        EXPECT_EQ(p.first[SB_CG1], 32);
        // Group 1 begins at slot 32 and the range is inclusive: four commands give first 32 and
        // last 35.
        EXPECT_EQ(p.last[SB_CG1], 32 + c.want.size() - 1);
        ASSERT_EQ(standin_wrdescs().size(), 1u);
        const standin_wrdesc &d = standin_wrdescs()[0];
        EXPECT_EQ(d.sb, sb);
        // The descriptor points at the plan record inside the superbuffer's context and not at a
        // copy.
        EXPECT_EQ(d.rec, &p);
        EXPECT_EQ(d.off, c.off);
        EXPECT_EQ(d.len, c.len);
        EXPECT_EQ(d.host, h(0));
        EXPECT_EQ(d.noewt, 0);
        EXPECT_EQ(hc->head->hctx->refused, 0u);
    }
    // The last case leaves the metadata slot on in the zone, so it is turned off again.
    zone.meta_slot_en = 0;
}

/* The write estimate: whatever more than the room left moves the write to
 * the chain's next member. */
TEST_F(GenWrite, TheWriteEstimateDecidesTheMember)
{
    // Each est is the number of group 1 slots reserved for a 1024-byte write with those flags.
    // Mirror and protection together take 8 for the two sectors, four each: tag, data, metadata
    // word and row copy.
    const struct {
        const char *name;
        int user;
        u32 flags, est;
    } cases[] = {
        {"a sector each", 0, 0, 2},
        {"mirror and protection", 0, NDM_RQ_MIRROR | NDM_RQ_PI, 8},
        {"in 4 KB units", 0, NDM_RQ_EST_4K, 3},
        {"user", 1, 0, 3},
        {"user, protection", 1, NDM_RQ_PI, 6},
        {"user, mirror", 1, NDM_RQ_MIRROR | NDM_RQ_PI, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (u32 over = 0; over < 2; over++) {
            // Two members are needed, so that a write which does not fit the first has somewhere
            // to go. A new chain per pass also starts the count afresh.
            superbuf *head = chain(2, c.user);
            // Leaves exactly est slots when over is 0 and one fewer when it is 1. An estimate
            // equal to the room stays in member 0; one more moves the write to member 1, so over
            // doubles as the expected member index.
            head->cmd_cnt[SB_CG1] = (u16)(SB_CG1_MAX - c.est + over);
            ndm_gen_cmd_dwwrite(&zone, host.data(), kDma, head, off(1, 0, 0), 0, 1024, c.flags, 0);
            EXPECT_EQ(head->hctx->last_member, over);
            EXPECT_EQ(head->hctx->member[over]->sb_type, (u32)SB_TYPE_DWWRITE);
        }
    }
}

TEST_F(GenWrite, WritesOfSeveralSectorsThatAreNotWholeAreRefused)
{
    // Both refused lengths are 1024 or more and either leave a remainder or start inside a sector.
    // 400 bytes from byte 100 end at byte 500 of the same sector and pass.
    const struct {
        const char *name;
        bool noewt;
        u32 byte, len;
        bool refused;
    } cases[] = {
        {"1100 bytes", false, 0, 1100, true},
        {"1024 bytes from byte 100", false, 100, 1024, true},
        {"non-EWT 1100 bytes", true, 0, 1100, true},
        {"two whole sectors", false, 0, 1024, false},
        {"one sector's part", false, 100, 400, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case counts log lines: none for an accepted write and exactly one for a refused
        // one, so lines of an earlier case must go first.
        plat_dmesg_clear();
        superbuf *head = chain(2);
        superbuf *sb = head->hctx->member[0];
        u64 o = off(1, 0, 0, c.byte);
        if (c.noewt)
            ndm_gen_cmd_noewt_write(&zone, host.data(), kDma, head, o, c.len, nullptr, 0);
        else
            ndm_gen_cmd_dwwrite(&zone, host.data(), kDma, head, o, 0, c.len, 0, 0);
        // The mark is read on the chain's head, while the commands are looked for in member 0.
        EXPECT_EQ(head->hctx->refused, c.refused ? 1u : 0u);
        auto lines = plat_dmesg_lines();
        if (!c.refused) {
            EXPECT_NE(sb->cmd_cnt[SB_CG1], 0);
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // A refusal has to come before anything is built: no command, plan or DU bit may stay
        // behind, or the superbuffer would carry part of a write.
        EXPECT_EQ(sb->cmd_cnt[SB_CG1], 0);
        EXPECT_TRUE(sbc_empty(&sb->cmd[32]));
        EXPECT_EQ(sb->hctx->plan_cnt, 0);
        EXPECT_EQ(sb->hctx->du_bitmap[0], 0u);
        ASSERT_EQ(lines.size(), 1u);
        std::string want = std::string("SN HALCARD: CRITICAL. ") +
                           (c.noewt ? "ndm_gen_cmd_noewt_write" : "ndm_gen_cmd_dwwrite") + ": write of " +
                           std::to_string(c.len) + " bytes at offset " + std::to_string(o) + " is not whole sectors";
        EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
        /* The mark is one use's: re-initialisation clears it. */
        reserved_sb_init(ctl->chunk, head, head->sb_no, head->pool, 0);
        EXPECT_EQ(head->hctx->refused, 0u);
    }
}

// Consecutive writes to one DU extend the current plan, and a change of DU opens another. Going
// back to DU 1 opens a new plan too, although an earlier one for DU 1 exists.
TEST_F(GenWrite, ADwWriteOpensAPlanAtEachChangeOfDu)
{
    superbuf *sb = chain(1);
    for (u32 i = 0; i < SB_PLANS; i++) {
        u32 du = 1 + i % 2;
        ndm_gen_cmd_dwwrite(&zone, host.data(), kDma, sb, off(du, 0, i), 0, 512, 0, 0);
        ndm_gen_cmd_dwwrite(&zone, host.data(), kDma, sb, off(du, 0, i + 8), 0, 512, 0, 0);
        ASSERT_EQ(sb->hctx->plan_cnt, i + 1) << "the same DU continues its plan";
        const sb_plan &p = sb->hctx->plans[i];
        EXPECT_EQ(p.du, du);
        EXPECT_EQ(p.rec, i);
        // Each round adds one command per write and two writes, so plan i covers slots 32 + 2i and
        // 33 + 2i.
        EXPECT_EQ(p.first[SB_CG1], 32 + 2 * i);
        EXPECT_EQ(p.last[SB_CG1], 33 + 2 * i);
        // Sectors i and i + 8 are in the same column, one layout row apart, so the two writes
        // leave a single bit.
        EXPECT_EQ(p.cols, 1u << (i % 8));
    }
    EXPECT_EQ(sb->hctx->du_bitmap[0], 0x6u);
    // All SB_PLANS plans are in use, and this write needs one more because the last round wrote DU
    // 2. That depends on SB_PLANS being even; with an odd count the write would continue the last
    // plan.
    EXPECT_DEATH(ndm_gen_cmd_dwwrite(&zone, host.data(), kDma, sb, off(1, 0, 0), 0, 512, 0, 0),
                 "BUG: failure at .*wr_plan");
}

// Adds the entries' lengths into the request's total and copies them in without a bound, so a
// caller must not pass more than the request's array holds.
pbn_write_req pbn_wreq(u64 flags, std::vector<pbn_write_ent> ents)
{
    pbn_write_req r{};
    r.flags = flags;
    r.count = (u16)ents.size();
    for (size_t i = 0; i < ents.size(); i++) {
        r.ent[i] = ents[i];
        r.len = (u16)(r.len + ents[i].len);
    }
    return r;
}

// One 512-byte entry. The same distance at is added to the DMA and the host address, so the two
// keep describing the same bytes.
pbn_write_ent went(u64 off, u32 at, u8 mirror, u8 prot, u8 has_data, u64 host0, u32 tag = 0)
{
    pbn_write_ent e{};
    e.off = off;
    e.ref_tag = tag;
    e.dma = kDma + at;
    e.host = host0 + at;
    e.len = 512;
    e.mirror_col = mirror;
    e.prot = prot;
    e.has_data = has_data;
    return e;
}

TEST_F(GenWrite, PhysicalBlockWritesCarryTheirMirror)
{
    // Sector 10 is column 2 of row 1. The metadata word is 0x82 words, or 520 bytes, into the row:
    // behind the 512 data bytes but inside the 528.
    const u32 meta = sb_sram_data(kFe0 + kRow + 0x82, 2), row2 = sb_sram_data(kFe0 + kRow, 2);
    struct Case {
        const char *name;
        u64 flags;
        std::vector<pbn_write_ent> ents;
        std::vector<superbuf_cmd> want;
        std::vector<u64> hosts;
        u32 used;
    };
    // The copy moves 528 bytes, so the metadata word must be written before it to reach the mirror
    // column. With protection on the request, each data command gets 0x28, but only an entry with
    // prot set gets a tag. An entry without data leaves out just the data command. The metadata
    // command's host field holds its immediate, 1 << 2.
    const Case cases[] = {
        {"data", 0, {went(off(1, 0, 10), 0, 5, 0, 1, h(0))}, {data(1, 2, kFe0 + kRow, 0, 512, kDma)}, {h(0)}, 0},
        {"mirror: the metadata word and the row copy", NDM_RQ_MIRROR, {went(off(1, 0, 10), 0, 5, 0, 1, h(0))},
         {data(1, 2, kFe0 + kRow, 0, 512, kDma), sbe_meta_imm(abs_of(1, 2), meta, 1ull << 2),
          sbe_sector_copy(abs_of(1, 2), row2, 528, abs_of(1, 5), sb_sram_data(kFe0 + kRow, 1))},
         {h(0), 1u << 2, SB_NO_HOST}, 0x20},
        {"protected entry, then one without", NDM_RQ_PI,
         {went(off(1, 0, 10), 0, 5, 1, 1, h(0), 0x77), went(off(1, 0, 11), 512, 5, 0, 1, h(0), 0x78)},
         {wtag(1, 2, 0x77), data(1, 2, kFe0 + kRow, 0x28, 512, kDma), data(1, 3, kFe0 + kRow, 0x28, 512, kDma + 512)},
         {SB_NO_HOST, h(0), h(512)}, 0},
        {"mirror without data", NDM_RQ_MIRROR, {went(off(1, 0, 10), 0, 5, 0, 0, h(0))},
         {sbe_meta_imm(abs_of(1, 2), meta, 1ull << 2),
          sbe_sector_copy(abs_of(1, 2), row2, 528, abs_of(1, 5), sb_sram_data(kFe0 + kRow, 1))},
         {1u << 2, SB_NO_HOST}, 0x20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        standin_reset();
        superbuf *sb = chain(1);
        pbn_write_req r = pbn_wreq(c.flags, c.ents);
        ndm_gen_cmd_dwwrite_pbn(&zone, sb, &r);
        expect_group(sb, SB_CG1, c.want, c.hosts);
        EXPECT_EQ(sb->sb_type, (u32)SB_TYPE_DWWRITE);
        // Only the mirror column enters this mask: 0x20 for column 5. The plan's own mask adds the
        // data columns, which gives 0x24.
        EXPECT_EQ(sb->hctx->used_cols, c.used);
        EXPECT_EQ(sb->hctx->plan_cnt, 1);
        u32 cols = c.used;
        for (const pbn_write_ent &e : c.ents)
            cols |= 1u << (e.off / 512 % 8);
        EXPECT_EQ(sb->hctx->plans[0].cols, cols);
        // One descriptor per entry, also for the entry that carries no data.
        EXPECT_EQ(standin_wrdescs().size(), c.ents.size());
    }
    superbuf *sb = chain(1);
    pbn_write_req none = pbn_wreq(0, {});
    EXPECT_DEATH(ndm_gen_cmd_dwwrite_pbn(&zone, sb, &none), "BUG: failure at .*gen_write");
    std::vector<pbn_write_ent> nine(9, went(off(1, 0, 0), 0, 0, 0, 1, h(0)));
    // Only eight entries are filled in and the count is then raised to 9 by hand, so the builder's
    // check is what fails and not the helper's copy.
    pbn_write_req many = pbn_wreq(0, std::vector<pbn_write_ent>(nine.begin(), nine.begin() + 8));
    many.count = 9;
    EXPECT_DEATH(ndm_gen_cmd_dwwrite_pbn(&zone, sb, &many), "BUG: failure at .*gen_write");
}

TEST_F(GenWrite, OnePhysicalBlockSectorAndItsPreconditions)
{
    // The mirror offset below lies in DU 4, so the zone is built anew with 6 before any offset is
    // taken.
    build_zone(6);
    const u64 mirror = off(4, 0, 13);   /* DU 4 column 5, layout row 1 */
    ASSERT_GE(mirror, NDM_MIRROR_MIN_OFF);
    const u32 all = NDM_RQ_PBN1_DATA | NDM_RQ_PBN1_META | NDM_RQ_MIRROR | NDM_RQ_PI;
    // Sector 26, given for the metadata, is column 2 of row 3, the same column as data sector 2,
    // hence 3 * kRow + 0x82. The copy of two sectors moves 2 * 528 = 1056 bytes, so each sector's
    // extra 16 bytes go along.
    const struct {
        const char *name;
        u32 flags, len;
        std::vector<superbuf_cmd> want;
        u32 type;
    } cases[] = {
        {"data only", NDM_RQ_PBN1_DATA, 512, {data(1, 2, kFe0, 0, 512, kDma)}, SB_TYPE_DWWRITE},
        {"every command", all, 512,
         {wtag(1, 2, 9), data(1, 2, kFe0, 0x28, 512, kDma),
          sbe_meta_imm(abs_of(1, 2), sb_sram_data(kFe0 + 3 * kRow + 0x82, 2), 1ull << 2),
          sbe_sector_copy(abs_of(1, 2), sb_sram_data(kFe0, 2), 528, abs_of(4, 5), sb_sram_data(kFe0 + kRow, 1))},
         SB_TYPE_DWWRITE},
        {"a non-EWT sector copy of two", NDM_RQ_EST_4K | NDM_RQ_MIRROR, 1024,
         {sbe_sector_copy(abs_of(1, 2), sb_sram_data(kFe0, 2), 1056, abs_of(4, 5), sb_sram_data(kFe0 + kRow, 1))},
         SB_TYPE_NOEWT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        superbuf *sb = chain(1);
        ndm_gen_cmd_dwwrite_pbn1(&zone, sb, off(1, 0, 2), c.len, off(1, 0, 26), mirror, 9, host.data(), kDma, c.flags);
        expect_group(sb, SB_CG1, c.want);
        EXPECT_EQ(sb->sb_type, c.type);
        EXPECT_EQ(sb->hctx->du_bitmap[0], 1ull << 1);
        // Only the source column is marked in DU 1, and the mirror's DU 4 gets no bit in the
        // bitmap.
        EXPECT_EQ(sb->hctx->scb[1].col_mask, 1u << 2);
        // The non-EWT copy opens no plan, so there are no plan columns to compare.
        if (c.type == SB_TYPE_NOEWT) {
            EXPECT_EQ(sb->hctx->plan_cnt, 0);
            continue;
        }
        EXPECT_EQ(sb->hctx->plan_cnt, 1);
        // Column 2 alone is 0x04; the mirror in column 5 adds 0x20.
        EXPECT_EQ(sb->hctx->plans[0].cols, c.flags & NDM_RQ_MIRROR ? 0x24 : 0x04);
    }
    superbuf *sb = chain(1);
    // Sector 3 is column 3 while the data is in column 2, and a metadata word outside the data's
    // column stops the host.
    EXPECT_DEATH(ndm_gen_cmd_dwwrite_pbn1(&zone, sb, off(1, 0, 2), 512, off(1, 0, 3), mirror, 0, host.data(), kDma,
                                          NDM_RQ_PBN1_META),
                 "BUG: failure at .*gen_write");
    // One sector below the lowest mirror offset allowed, which checks the limit from its refused
    // side.
    EXPECT_DEATH(ndm_gen_cmd_dwwrite_pbn1(&zone, sb, off(1, 0, 2), 512, 0, NDM_MIRROR_MIN_OFF - 512, 0, host.data(),
                                          kDma, NDM_RQ_MIRROR),
                 "BUG: failure at .*gen_write");
}

TEST_F(GenWrite, SectorWritesGoToTheirGroupFromItsFirstSlot)
{
    const struct {
        const char *name;
        u32 flags, group;
    } cases[] = {{"group 1", NDM_RQ_PI, SB_CG1}, {"group 2", USB_WRITE_CG2, SB_CG2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        superbuf *sb = chain(1);
        usb_write_req r{};
        r.off[0] = off(1, 0, 0);
        // Sector 11 is column 3 of layout row 1. The two sectors need not be neighbours, and each
        // has its own DMA address.
        r.off[1] = off(1, 0, 11);
        r.dma[0] = kDma;
        r.dma[1] = kDma + 4096;
        r.host = h(0);
        r.ref_tag = 0x55;
        r.sect_len = 512;
        r.count = 2;
        r.flags = c.flags;
        ndm_gen_cmd_usb_dwwrite(&zone, sb, &r);
        std::vector<superbuf_cmd> want;
        u32 fl = c.flags & NDM_RQ_PI ? 0x28 : 0;
        if (fl)
            want.push_back(wtag(1, 0, 0x55));
        want.push_back(data(1, 0, kFe0, fl, 512, kDma));
        if (fl)
            want.push_back(wtag(1, 3, 0x55));
        want.push_back(data(1, 3, kFe0 + kRow, fl, 512, kDma + 4096));
        expect_group(sb, c.group, want);
        u32 first = superbuf_cnt_reg_cmd_starting_offset[c.group];
        // The last command's host field holds the request's single host address, though its DMA
        // address is 4096 further on.
        EXPECT_EQ(sb->hctx->slot[first + want.size() - 1].host, h(0));
        const sb_plan &p = sb->hctx->plans[0];
        EXPECT_EQ(p.first[c.group], first);
        EXPECT_EQ(p.last[c.group], first + want.size() - 1);
        EXPECT_EQ(p.cols, 0x09);
        EXPECT_EQ(sb->hctx->bytes_total, 1024u);
        EXPECT_EQ(sb->sb_type, (u32)SB_TYPE_DWWRITE);
    }
    superbuf *sb = chain(1);
    // Four offsets and addresses are not needed here: the count of five alone has to stop the
    // host.
    usb_write_req five{};
    five.count = 5;
    five.sect_len = 512;
    EXPECT_DEATH(ndm_gen_cmd_usb_dwwrite(&zone, sb, &five), "BUG: failure at .*gen_write");
}

// With the masks in force, data meant for a masked column is carried on to the next column left.
// From sector 2, three sectors go to columns 2, 4 and 5, and none of the caller's bytes is
// dropped.
TEST_F(GenWrite, ANonEwtWritePassesAMaskedColumnsDataOn)
{
    const u16 masks[2] = {0x08, 0};
    const struct {
        const char *name;
        u32 len, flags;
        std::vector<u32> cols;
    } cases[] = {
        {"column 3 left out", 1536, NDM_RQ_PLANE_MASKS, {2, 4, 5}},
        {"masks without their flag", 1536, 0, {2, 3, 4}},
        {"protection gives no flag byte", 512, NDM_RQ_PI, {2}},
        {"nothing", 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        standin_reset();
        superbuf *sb = chain(1);
        ndm_gen_cmd_noewt_write(&zone, host.data(), kDma, sb, off(1, 0, 2), c.len, masks, c.flags);
        std::vector<superbuf_cmd> want;
        std::vector<u64> hosts;
        u32 mask = 0;
        for (size_t i = 0; i < c.cols.size(); i++) {
            // Source addresses advance 512 bytes per command sent and not per column passed, so
            // the bytes stay contiguous across the skipped column.
            want.push_back(data(1, c.cols[i], kFe0, 0, 512, kDma + 512 * i));
            hosts.push_back(h(512 * i));
            mask |= 1u << c.cols[i];
        }
        expect_group(sb, SB_CG1, want, hosts);
        EXPECT_EQ(sb->sb_type, (u32)SB_TYPE_NOEWT);
        EXPECT_EQ(sb->hctx->scb[1].col_mask, mask);
        // Even a write of zero bytes gives one order and one descriptor, with an empty mask and no
        // command.
        ASSERT_EQ(standin_orders().size(), 1u);
        EXPECT_EQ(standin_orders()[0].used_cols, mask);
        ASSERT_EQ(standin_wrdescs().size(), 1u);
        // A non-EWT write opens no plan, so its descriptor refers to the DU's entry in scb
        // instead.
        EXPECT_EQ(standin_wrdescs()[0].rec, &sb->hctx->scb[1]);
        EXPECT_EQ(standin_wrdescs()[0].noewt, 1);
    }

    superbuf *sb = chain(1);
    // The back-end half plans columns as a program does. Column 3 is masked out of plane 0 only,
    // so it stays in use but starts in plane 1: row 3 * 32 plus rows_per_eb.
    ndm_gen_noewt_be(&zone, sb, off(1, 3, 0), masks, NDM_RQ_TWO_PLANE | NDM_RQ_PLANE_MASKS);
    EXPECT_EQ(sb->hctx->noewt_be, 1);
    EXPECT_EQ(sb->hctx->two_plane, 1u);
    EXPECT_EQ(sb->hctx->used_cols, 0xFFu);
    EXPECT_EQ(sb->hctx->col_wr[3].first_plane, 1);
    EXPECT_EQ(sb->hctx->col_wr[3].row, 3 * 32 + zone.rows_per_eb);
    EXPECT_EQ(sb->hctx->col_wr[0].nplanes, 2);
    EXPECT_EQ(sb->hctx->col_wr[0].row, 3u * 32);

    // The superbuffer already holds DU 1 and accepts more of it; the next write names DU 2, and a
    // non-EWT superbuffer mixing DUs stops the host.
    ndm_gen_cmd_noewt_write(&zone, host.data(), kDma, sb, off(1, 0, 0), 512, masks, 0);
    EXPECT_DEATH(ndm_gen_cmd_noewt_write(&zone, host.data(), kDma, sb, off(2, 0, 0), 512, masks, 0),
                 "BUG: failure at .*wr_busy");
}

// Here a masked column's entry is left out with its data, not moved on: an entry names its own
// physical place. Sector 3 disappears, and sector 12 keeps its DMA offset of 1024.
TEST_F(GenWrite, NonEwtPhysicalBlockEntriesLeaveMaskedColumnsOut)
{
    standin_reset();
    superbuf *sb = chain(1);
    const u16 masks[2] = {0x08, 0};
    pbn_write_req r = pbn_wreq(NDM_RQ_PLANE_MASKS,
                               {went(off(1, 0, 2), 0, 0, 0, 1, h(0)), went(off(1, 0, 3), 512, 0, 0, 1, h(0)),
                                went(off(1, 0, 12), 1024, 0, 0, 1, h(0))});
    ndm_gen_cmd_noewt_pbn(&zone, sb, masks, &r);
    expect_group(sb, SB_CG1, {data(1, 2, kFe0, 0, 512, kDma), data(1, 4, kFe0 + kRow, 0, 512, kDma + 1024)},
                 {h(0), h(1024)});
    EXPECT_EQ(sb->sb_type, (u32)SB_TYPE_NOEWT);
    // Columns 2 and 4 give 0x04 + 0x10; the masked column 3 is missing here and in the order.
    EXPECT_EQ(sb->hctx->scb[1].col_mask, 0x14u);
    EXPECT_EQ(sb->hctx->plan_cnt, 0);
    ASSERT_EQ(standin_orders().size(), 1u);
    EXPECT_EQ(standin_orders()[0].used_cols, 0x14u);
    EXPECT_EQ(standin_wrdescs().size(), 2u);

    superbuf *sb2 = chain(1);
    // Two entries in different DUs break the one-DU rule within a single request.
    pbn_write_req two = pbn_wreq(0, {went(off(1, 0, 2), 0, 0, 0, 1, h(0)), went(off(2, 0, 2), 512, 0, 0, 1, h(0))});
    EXPECT_DEATH(ndm_gen_cmd_noewt_pbn(&zone, sb2, nullptr, &two), "BUG: failure at .*wr_busy");
}

} // namespace

/* The read builders on the fixture's zone: the exact commands of reads
 * across columns, flags and offsets, bad columns, cache hits, reads of an
 * open delayed write from its SRAM, the metadata read and the chain's room. */
#include <cstring>

#include "gen/gen_common.h"
#include "gen/gen_read.h"
#include "kplat/host.h"
#include "ndm/ndm_req3.h"
#include "port_v3/src/flash_codes.h"
#include "sb/sb_mgmt.h"
#include "sch3_fixture.h"
#include "sch3_standins.h"
#include "gen_fixture.h"

namespace {

// Sector li of a write buffer lies in column li mod 8 at row li / 8, plus 32 rows for each write
// buffer before it. Sector 14 of write buffer 2 is thus column 6, row 65, and the read goes on to
// column 7 and then to column 0 of row 66.
TEST_F(GenRead, ReadsGiveTheirExactCommands)
{
    const u32 rd = NAND3_CODE_READ;
    // One read and what it must emit. The want list starts at slot 32, and hosts runs parallel to
    // it.
    struct Case {
        const char *name;
        u64 off;
        u32 len, flags, tag;
        // Nonzero together with NDM_RQ_PI puts a tag command before each flash read, the tag
        // rising by one per sector (0x100, then 0x101), and the transfers carry 0x28. With PI
        // alone there is no tag command and they carry 0x20.
        int tag_sw;
        std::vector<superbuf_cmd> want;
        // Offsets into the host buffer, turned into addresses in the loop because the buffer's
        // address is known only at run time. Commands that move no data hold SB_NO_HOST, and an
        // empty list leaves the host fields unchecked.
        std::vector<u64> hosts;
    };
    standin_mark_bad(1, 1, 0, 0);       /* DU 1 column 1, erase block 0 */
    // Transfers begin at the start of the first sector, even when the range begins inside it: 100
    // bytes from byte 100 move 200, and 1000 bytes from byte 300 move 512, 512 and 276. A skipped
    // column still uses up its 512 bytes, so the data of column 2 lands at 1024 and the gap at 512
    // is left alone.
    const Case cases[] = {
        {"two sectors, PI and tags", off(2, 0, 0), 1024, NDM_RQ_PI, 0x100, 1,
         {sbe_ref_tag(1, abs_of(2, 0), 0x100), sbe_flash_read(abs_of(2, 0), 0, 1, row(0, 0), rd, 0),
          sbe_rd_data(abs_of(2, 0), 0x20000, 0x28, 512, kDma), sbe_ref_tag(1, abs_of(2, 1), 0x101),
          sbe_flash_read(abs_of(2, 1), 1, 1, row(0, 0), rd, 0), sbe_rd_data(abs_of(2, 1), 0x28000, 0x28, 512, kDma + 512)},
         {SB_NO_HOST, SB_NO_HOST, 0, SB_NO_HOST, SB_NO_HOST, 512}},
        {"PI without tags", off(2, 0, 6), 512, NDM_RQ_PI, 7, 0,
         {sbe_flash_read(abs_of(2, 6), 2, 1, row(1, 0), rd, 0),
          sbe_rd_data(abs_of(2, 6), sb_sram_data(528, 2), 0x20, 512, kDma)},
         {SB_NO_HOST, 0}},
        {"flash only", off(2, 0, 0), 1024, NDM_RQ_FLASH_ONLY, 0, 0,
         {sbe_flash_read(abs_of(2, 0), 0, 1, row(0, 0), rd, 0), sbe_flash_read(abs_of(2, 1), 1, 1, row(0, 0), rd, 0)},
         {}},
        {"bad column skipped, its bytes consumed", off(1, 0, 0), 1536, NDM_RQ_SKIP_BB, 0, 0,
         {sbe_flash_read(abs_of(1, 0), 0, 1, row(0, 0), rd, 0), sbe_rd_data(abs_of(1, 0), 0x20000, 0, 512, kDma),
          sbe_flash_read(abs_of(1, 2), 2, 1, row(0, 0), rd, 0), sbe_rd_data(abs_of(1, 2), 0x30000, 0, 512, kDma + 1024)},
         {SB_NO_HOST, 0, SB_NO_HOST, 1024}},
        {"bad column read without the flag", off(1, 0, 1), 512, 0, 0, 0,
         {sbe_flash_read(abs_of(1, 1), 1, 1, row(0, 0), rd, 0), sbe_rd_data(abs_of(1, 1), 0x28000, 0, 512, kDma)},
         {SB_NO_HOST, 0}},
        {"part of a sector, write buffer 1, layout row 1: up to its end", off(2, 1, 9, 100), 100, 0, 0, 0,
         {sbe_flash_read(abs_of(2, 1), 1, 1, row(0, 33), rd, 0), sbe_rd_data(abs_of(2, 1), 0x28000, 0, 200, kDma)},
         {SB_NO_HOST, 0}},
        {"100 bytes: one transfer of 100", off(2, 0, 0), 100, 0, 0, 0,
         {sbe_flash_read(abs_of(2, 0), 0, 1, row(0, 0), rd, 0), sbe_rd_data(abs_of(2, 0), 0x20000, 0, 100, kDma)},
         {SB_NO_HOST, 0}},
        {"1000 bytes: 512 then 488", off(2, 0, 0), 1000, 0, 0, 0,
         {sbe_flash_read(abs_of(2, 0), 0, 1, row(0, 0), rd, 0), sbe_rd_data(abs_of(2, 0), 0x20000, 0, 512, kDma),
          sbe_flash_read(abs_of(2, 1), 1, 1, row(0, 0), rd, 0),
          sbe_rd_data(abs_of(2, 1), 0x28000, 0, 488, kDma + 512)},
         {SB_NO_HOST, 0, SB_NO_HOST, 512}},
        {"1000 bytes from mid-sector: three sectors", off(3, 2, 14, 300), 1000, 0, 0, 0,
         {sbe_flash_read(abs_of(3, 6), 2, 1, row(1, 65), rd, 0),
          sbe_rd_data(abs_of(3, 6), sb_sram_data(528, 2), 0, 512, kDma),
          sbe_flash_read(abs_of(3, 7), 3, 1, row(1, 65), rd, 0),
          sbe_rd_data(abs_of(3, 7), sb_sram_data(528, 3), 0, 512, kDma + 512),
          sbe_flash_read(abs_of(3, 0), 0, 1, row(0, 66), rd, 0),
          sbe_rd_data(abs_of(3, 0), 0x20000, 0, 276, kDma + 1024)},
         {SB_NO_HOST, 0, SB_NO_HOST, 512, SB_NO_HOST, 1024}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new chain for each case, so that its commands start at slot 32 and its DU bitmap holds
        // one bit.
        superbuf *sb = chain(1);
        EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, sb, c.off, c.tag, c.len, c.flags, c.tag_sw, 0), 0);
        std::vector<u64> hosts;
        for (u64 x : c.hosts)
            hosts.push_back(x == SB_NO_HOST ? x : h(x));
        expect_cmds(sb, c.want, hosts);
        EXPECT_EQ(sb->sb_type, (u32)SB_TYPE_READ);
        // 2 stands for data from flash; a read that the cache serves leaves 1.
        EXPECT_EQ(sb->hctx->cache_res, 2u);
        u32 du = (u32)(c.off / zone.du_size);
        EXPECT_EQ(sb->hctx->du_bitmap[0], 1ull << du);
        EXPECT_NE(sb->t_build_first, 0u);
        // Equal stamps are allowed, as a build can be shorter than one tick of the clock.
        EXPECT_GE(sb->t_build_last, sb->t_build_first);
    }
}

/* A range that starts inside a sector reaches into one more sector than its
 * length alone would say; its last bytes are read too. */
TEST_F(GenRead, ThePlanCountsEverySectorTheRangeTouches)
{
    // n is byte + len divided by 512 and rounded up, and last is the remainder, with 0 for a full
    // last sector. 300 + 212 = 512 gives one full sector, while 300 + 213 = 513 gives two, the
    // second with 1 byte.
    struct {
        u32 byte, len, n, last;
    } cases[] = {{0, 512, 1, 0}, {0, 1000, 2, 488}, {300, 1000, 3, 276}, {300, 212, 1, 0}, {300, 213, 2, 1},
                 {511, 1, 1, 0}, {100, 100, 1, 200}};
    for (auto &c : cases) {
        superbuf *sb = chain(1);
        // With flash only there is one command per sector, so the command count must equal n as
        // well.
        EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, sb, off(1, 0, 0, c.byte), 0, c.len, NDM_RQ_FLASH_ONLY, 0, 0), 0);
        EXPECT_EQ(sb->hctx->scb[1].n, c.n) << c.byte << "+" << c.len;
        EXPECT_EQ(sb->hctx->scb[1].last_bytes, c.last) << c.byte << "+" << c.len;
        EXPECT_EQ(sb->cmd_cnt[SB_CG1], c.n) << c.byte << "+" << c.len;
    }
}

TEST_F(GenRead, AReadServedByTheCacheEmitsNothing)
{
    superbuf *sb = chain(1);
    // Sectors 2 and 3 are in the cache; the later read of sector 4 is not covered.
    standin_cache_hit(off(1, 0, 2), 1024, std::vector<u8>(1024, 0x6B));
    EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, sb, off(1, 0, 2), 0, 1024, 0, 0, 0), 0);
    EXPECT_EQ(sb->cmd_cnt[SB_CG1], 0);
    EXPECT_TRUE(sbc_empty(&sb->cmd[32]));
    EXPECT_EQ(sb->hctx->cache_res, 1u);
    // The DU is marked even though no command was emitted for it.
    EXPECT_EQ(sb->hctx->du_bitmap[0], 1ull << 1);
    EXPECT_EQ(host[0], 0x6B);
    EXPECT_EQ(host[1023], 0x6B);
    // The byte after the range stays zero, so the copy stopped at 1024.
    EXPECT_EQ(host[1024], 0);
    EXPECT_EQ(ndm_check_for_wbcache_hit(sb), 1);
    // A single read from flash is enough to turn the answer for the whole superbuffer to 0,
    // although the first read was a hit.
    EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, sb, off(1, 0, 4), 0, 512, 0, 0, 0), 0);
    EXPECT_EQ(ndm_check_for_wbcache_hit(sb), 0) << "a member read from flash";
}

TEST_F(GenRead, AReadOfAnOpenDelayedWriteComesFromItsSram)
{
    superbuf *sb = chain(1);
    // With context type 2 the builder may take the data from SRAM; with type 1 the same read dies
    // in issue_rd_slow, as the end of this test shows.
    sb->hctx->eu_ctx_type = 2;
    // Makes column 0 of DU 1 an open delayed write of erase block 0, write buffer 0. Column 1 is
    // left as it was, so one read meets both sources.
    ndm_scb_col &k = dus[1].col[0];
    k.wr_rd.nplanes = 1;
    k.wr_rd.first_eb = 0;
    k.wr_rd.wb_idx = 0;
    k.wr_rd.slot = 0;
    // Where this write's data starts, in the units of four bytes that sb_sram_data takes. A sector
    // row adds 528 / 4 = 132 = 0x84.
    const u32 fe = 15840 / 4;
    // Sectors 8 and 9 are row 1 of columns 0 and 1. The first needs a transfer alone because its
    // data is already in SRAM; the second needs its flash read first.
    EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, sb, off(1, 0, 8), 0, 1024, 0, 0, 0), 0);
    expect_cmds(sb,
                {sbe_rd_data(abs_of(1, 0), sb_sram_data(fe + 0x84, 0), 0, 512, kDma),
                 sbe_flash_read(abs_of(1, 1), 1, 1, row(0, 1), NAND3_CODE_READ, 0),
                 sbe_rd_data(abs_of(1, 1), 0x28000, 0, 512, kDma + 512)},
                {h(0), SB_NO_HOST, h(512)});
    // The read is counted against the open write, once, and bit 0 of wsram_mask names the column
    // it came from.
    EXPECT_EQ(k.wr_rd.pend_rd.load(), 1u);
    EXPECT_EQ(sb->hctx->slow_rd, 1u);
    EXPECT_EQ(sb->rd_status, 1);
    EXPECT_EQ(sb->hctx->scb[1].wsram_mask, 1u);
    EXPECT_EQ(dus[1].lock_caller, (const void *)(uintptr_t)0xbadc0ded);

    /* Another write buffer of the same erase block is on flash. */
    superbuf *sb2 = chain(1);
    sb2->hctx->eu_ctx_type = 2;
    // Write buffer 1 differs from the open wb_idx of 0, so the column being open is not enough:
    // the first command is a flash read and the pending count stays at 1.
    EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, sb2, off(1, 1, 8), 0, 512, 0, 0, 0), 0);
    EXPECT_EQ(sb2->hctx->slow_rd, 0u);
    EXPECT_EQ(sbc_op(&sb2->cmd[32]), (u32)SB_OP_MVI_S);
    EXPECT_EQ(k.wr_rd.pend_rd.load(), 1u);

    /* Its last sector moves only the range's bytes, from SRAM as from flash. */
    superbuf *sb4 = chain(1);
    sb4->hctx->eu_ctx_type = 2;
    EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, sb4, off(1, 0, 8), 0, 100, 0, 0, 0), 0);
    expect_cmds(sb4, {sbe_rd_data(abs_of(1, 0), sb_sram_data(fe + 0x84, 0), 0, 100, kDma)}, {h(0)});

    superbuf *sb3 = chain(1);
    sb3->hctx->eu_ctx_type = 1;
    // The column is still open here, so only the context type differs from the read that passed.
    EXPECT_DEATH(ndm_gen_cmd_read(&zone, host.data(), kDma, sb3, off(1, 0, 8), 0, 512, 0, 0, 0),
                 "BUG: failure at .*issue_rd_slow");
}

// One sector of a physical-block read, in the short form that pbn_req expands.
struct PbnEnt {
    u64 off;
    u32 at;                             /* host and DMA offset */
    // more sets the last argument of the flash read to 1 and lets the next entry join this one's
    // transfer; no_merge on the first entry of a pair keeps them apart all the same. prot goes
    // with NDM_RQ_PI and the entry's tag.
    u8 more, no_merge, prot;
    u32 tag;
};

// Expands the short entries into a request of 512 bytes each. host0 is the address of the buffer's
// start, and the same offset is added to it and to kDma, so both sides of an entry stay in step.
pbn_read_req pbn_req(const std::vector<PbnEnt> &ents, u32 flags, u64 host0)
{
    pbn_read_req r{};
    r.count = (u16)ents.size();
    r.flags = flags;
    for (size_t i = 0; i < ents.size(); i++) {
        pbn_read_ent &e = r.ent[i];
        e.off = ents[i].off;
        e.ref_tag = ents[i].tag;
        e.dma = kDma + ents[i].at;
        e.host = host0 + ents[i].at;
        e.len = 512;
        e.more = ents[i].more;
        e.no_merge = ents[i].no_merge;
        e.prot = ents[i].prot;
        // The request's length is the sum over its entries; two entries give 1024.
        r.len = (u16)(r.len + 512);
    }
    return r;
}

/* DU 2 column 0: its layout rows 0-3 are the four sectors of one page. */
TEST_F(GenRead, PhysicalBlockReadsMergeAtMostTwoSectorsOfAPage)
{
    const u32 rd = NAND3_CODE_READ;
    const u32 a = abs_of(2, 0);
    // SRAM address on channel 0 for a sector position: 528 bytes per sector in units of four, so
    // position 1 is at 132 and position 2 at 264.
    auto sram = [](u32 pos) { return sb_sram_data(pos * 528 / 4, 0); };
    struct Case {
        const char *name;
        u32 flags;
        std::vector<PbnEnt> ents;
        std::vector<superbuf_cmd> want;
        std::vector<u64> hosts;
    };
    // A sector's position, which is added to the read code and picks its SRAM place, counts
    // entries and not layout rows: in the case with another column, row 0 of column 1 still gets
    // position 1. A merged pair has two flash reads and one transfer of 1024 from the first one's
    // place. A third sector begins a new transfer at position 2.
    const Case cases[] = {
        {"two of one page", 0, {{off(2, 0, 0), 0, 1, 0, 0, 0}, {off(2, 0, 8), 512, 1, 0, 0, 0}},
         {sbe_flash_read(a, 0, 1, row(0, 0), rd, 1), sbe_flash_read(a, 0, 1, row(0, 1), rd + 1, 1),
          sbe_rd_data(a, sram(0), 0, 1024, kDma)},
         {SB_NO_HOST, SB_NO_HOST, 0}},
        {"no merge asked", 0, {{off(2, 0, 0), 0, 1, 1, 0, 0}, {off(2, 0, 8), 512, 1, 0, 0, 0}},
         {sbe_flash_read(a, 0, 1, row(0, 0), rd, 1), sbe_rd_data(a, sram(0), 0, 512, kDma),
          sbe_flash_read(a, 0, 1, row(0, 1), rd + 1, 1), sbe_rd_data(a, sram(1), 0, 512, kDma + 512)},
         {SB_NO_HOST, 0, SB_NO_HOST, 512}},
        {"three of a page: two, then one",
         0,
         {{off(2, 0, 0), 0, 1, 0, 0, 0}, {off(2, 0, 8), 512, 1, 0, 0, 0}, {off(2, 0, 16), 1024, 1, 0, 0, 0}},
         {sbe_flash_read(a, 0, 1, row(0, 0), rd, 1), sbe_flash_read(a, 0, 1, row(0, 1), rd + 1, 1),
          sbe_rd_data(a, sram(0), 0, 1024, kDma), sbe_flash_read(a, 0, 1, row(0, 2), rd + 2, 1),
          sbe_rd_data(a, sram(2), 0, 512, kDma + 1024)},
         {SB_NO_HOST, SB_NO_HOST, 0, SB_NO_HOST, 1024}},
        {"not more of the page", 0, {{off(2, 0, 0), 0, 0, 0, 0, 0}, {off(2, 0, 8), 512, 0, 0, 0, 0}},
         {sbe_flash_read(a, 0, 1, row(0, 0), rd, 0), sbe_rd_data(a, sram(0), 0, 512, kDma),
          sbe_flash_read(a, 0, 1, row(0, 1), rd + 1, 0), sbe_rd_data(a, sram(1), 0, 512, kDma + 512)},
         {SB_NO_HOST, 0, SB_NO_HOST, 512}},
        {"protection tags", NDM_RQ_PI, {{off(2, 0, 0), 0, 1, 0, 1, 0x55}, {off(2, 0, 8), 512, 1, 0, 1, 0x56}},
         {sbe_ref_tag(1, a, 0x55), sbe_flash_read(a, 0, 1, row(0, 0), rd, 1), sbe_ref_tag(1, a, 0x56),
          sbe_flash_read(a, 0, 1, row(0, 1), rd + 1, 1), sbe_rd_data(a, sram(0), 0x28, 1024, kDma)},
         {SB_NO_HOST, SB_NO_HOST, SB_NO_HOST, SB_NO_HOST, 0}},
        {"another column ends the run", 0, {{off(2, 0, 0), 0, 1, 0, 0, 0}, {off(2, 0, 1), 512, 1, 0, 0, 0}},
         {sbe_flash_read(a, 0, 1, row(0, 0), rd, 1), sbe_rd_data(a, sram(0), 0, 512, kDma),
          sbe_flash_read(abs_of(2, 1), 1, 1, row(0, 0), rd + 1, 1),
          sbe_rd_data(abs_of(2, 1), sb_sram_data(132, 1), 0, 512, kDma + 512)},
         {SB_NO_HOST, 0, SB_NO_HOST, 512}},
        {"flash only", NDM_RQ_FLASH_ONLY, {{off(2, 0, 0), 0, 1, 0, 0, 0}, {off(2, 0, 8), 512, 1, 0, 0, 0}},
         {sbe_flash_read(a, 0, 1, row(0, 0), rd, 1), sbe_flash_read(a, 0, 1, row(0, 1), rd + 1, 1)},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        superbuf *sb = chain(1);
        // Built inside the loop, as the entries need the real host address.
        pbn_read_req r = pbn_req(c.ents, c.flags, h(0));
        EXPECT_EQ(ndm_gen_cmd_read_pbn(&zone, sb, &r), 0);
        std::vector<u64> hosts;
        for (u64 x : c.hosts)
            hosts.push_back(x == SB_NO_HOST ? x : h(x));
        expect_cmds(sb, c.want, hosts);
        EXPECT_EQ(sb->hctx->cache_res, 2u);
        // Counts each command for DU 2, tags and transfers included, so the merged pair gives 3
        // and the protected one 5.
        EXPECT_EQ(sb->hctx->du_rd_cnt[2], c.want.size());
        EXPECT_EQ(sb->hctx->pbn_pend, 0u);
        EXPECT_EQ(sb->sb_type, (u32)SB_TYPE_READ);
        EXPECT_NE(sb->rd_7968 & 1, 0u);
        // The bitmap is held in bytes: the absolute number's upper part picks the byte and its low
        // three bits the bit.
        EXPECT_NE(sb->rd_8048[a / 8] & (1u << (a % 8)), 0u);
    }
}

TEST_F(GenRead, PhysicalBlockReadsKeepTheSectorPositionAcrossCallsAndRefuseWideEntries)
{
    // The zone is built again with 12 because the last of these reads goes to DU 11.
    build_zone(12);
    superbuf *sb = chain(1);
    pbn_read_req r = pbn_req({{off(2, 0, 0), 0, 0, 0, 0, 0}}, 0, h(0));
    EXPECT_EQ(ndm_gen_cmd_read_pbn(&zone, sb, &r), 0);
    r = pbn_req({{off(2, 0, 8), 512, 0, 0, 0, 0}}, 0, h(0));
    EXPECT_EQ(ndm_gen_cmd_read_pbn(&zone, sb, &r), 0);
    // The first call used slots 32 and 33, so this is the second call's flash read. Its low two
    // bits hold the position, which went on to 1 instead of starting again at 0.
    EXPECT_EQ(sb->cmd[34].q2 & 3, 1u);
    // The transfer follows the position too: SRAM offset 132, although the request has one entry.
    EXPECT_EQ(sb->cmd[35].q1, sbe_rd_data(abs_of(2, 0), sb_sram_data(132, 0), 0, 512, kDma + 512).q1);
    /* Slice 11 lies past the first 128 bits of the bitmap. */
    r = pbn_req({{off(11, 0, 7), 0, 0, 0, 0, 0}}, 0, h(0));
    EXPECT_EQ(ndm_gen_cmd_read_pbn(&zone, sb, &r), 0);
    const u32 a11 = abs_of(11, 7);
    // 189 is bit 5 of byte 23. The literal makes sure the number is past 128, or the check below
    // would not reach the later bytes.
    EXPECT_EQ(a11, 189u);
    EXPECT_NE(sb->rd_8048[a11 / 8] & (1u << (a11 % 8)), 0u);

    superbuf *sb2 = chain(1);
    // An entry must start on a sector boundary: 512 bytes from byte 100 would end at 612, in a
    // second sector.
    pbn_read_req wide = pbn_req({{off(2, 0, 0, 100), 0, 0, 0, 0, 0}}, 0, h(0));
    EXPECT_DEATH(ndm_gen_cmd_read_pbn(&zone, sb2, &wide), "BUG: failure at .*ndm_gen_cmd_read_pbn");
    pbn_read_req big = pbn_req({{off(2, 0, 0), 0, 0, 0, 0, 0}}, 0, h(0));
    // The entry alone is the one accepted above; only the length, one byte more than eight
    // sectors, makes the builder die.
    big.len = 4097;
    EXPECT_DEATH(ndm_gen_cmd_read_pbn(&zone, sb2, &big), "BUG: failure at .*ndm_gen_cmd_read_pbn");
}

/* The cache serves a physical-block read only when it holds every entry. */
TEST_F(GenRead, PhysicalBlockReadsFromTheCacheOnlyWhenItHoldsEverything)
{
    // Two separate cache entries, one per sector, since the request's entries are looked up at
    // offsets that aren't adjacent.
    standin_cache_hit(off(2, 0, 0), 512, std::vector<u8>(512, 0x71));
    standin_cache_hit(off(2, 0, 8), 512, std::vector<u8>(512, 0x72));
    superbuf *sb = chain(1);
    pbn_read_req r = pbn_req({{off(2, 0, 0), 0, 1, 0, 0, 0}, {off(2, 0, 8), 512, 1, 0, 0, 0}}, 0, h(0));
    EXPECT_EQ(ndm_gen_cmd_read_pbn(&zone, sb, &r), 0);
    EXPECT_EQ(sb->cmd_cnt[SB_CG1], 0);
    EXPECT_EQ(sb->hctx->cache_res, 1u);
    EXPECT_EQ(host[0], 0x71);
    EXPECT_EQ(host[1023], 0x72);

    superbuf *part = chain(1);
    // Sector 0 is in the cache and sector 16 is not, so the first one's hit is not used. Rows 0
    // and 2 still merge: two flash reads and one transfer make 3.
    r = pbn_req({{off(2, 0, 0), 0, 1, 0, 0, 0}, {off(2, 0, 16), 512, 1, 0, 0, 0}}, 0, h(0));
    EXPECT_EQ(ndm_gen_cmd_read_pbn(&zone, part, &r), 0);
    EXPECT_EQ(part->cmd_cnt[SB_CG1], 3) << "both from flash, merged";
    EXPECT_EQ(part->hctx->cache_res, 2u);
}

TEST_F(GenRead, OneColumnReadsPairTheirSectors)
{
    const u32 rd = NAND3_CODE_READ;
    const u32 a = abs_of(2, 0);
    // Here too the place follows the sector's position in its group of four, not its layout row.
    auto sram = [](u32 pos) { return sb_sram_data(pos * 528 / 4, 0); };
    struct Case {
        const char *name;
        // The low two bits of pbn give the first position and the whole value is the tag: 0x42
        // starts at position 2 and goes on to 3 and 0.
        u32 len, pbn, flags;
        std::vector<superbuf_cmd> want;
        std::vector<u64> hosts;
    };
    // Successive sectors go down the rows of one column and pair up in one transfer. The tag
    // command comes once, before the first read, and only with NDM_RQ_PI. Reads are marked 1
    // except the last, which NDM_RQ_PBN2_BIT7 marks as well. The transfers carry 0x28 with or
    // without PI.
    const Case cases[] = {
        {"one pair, the last read unmarked", 1024, 0x40, 0,
         {sbe_flash_read(a, 0, 1, row(0, 0), rd, 1), sbe_flash_read(a, 0, 1, row(0, 1), rd + 1, 0),
          sbe_rd_data(a, sram(0), 0x28, 1024, kDma)},
         {SB_NO_HOST, SB_NO_HOST, 0}},
        {"a pair and a half from position 2, with its tag", 1536, 0x42, NDM_RQ_PI,
         {sbe_ref_tag(1, a, 0x42), sbe_flash_read(a, 0, 1, row(0, 0), rd + 2, 1),
          sbe_flash_read(a, 0, 1, row(0, 1), rd + 3, 1), sbe_rd_data(a, sram(2), 0x28, 1024, kDma),
          sbe_flash_read(a, 0, 1, row(0, 2), rd, 0), sbe_rd_data(a, sram(0), 0x28, 512, kDma + 1024)},
         {SB_NO_HOST, SB_NO_HOST, SB_NO_HOST, 0, SB_NO_HOST, 1024}},
        {"every read marked", 512, 1, NDM_RQ_PBN2_BIT7,
         {sbe_flash_read(a, 0, 1, row(0, 0), rd + 1, 1), sbe_rd_data(a, sram(1), 0x28, 512, kDma)},
         {SB_NO_HOST, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        superbuf *sb = chain(1);
        EXPECT_EQ(ndm_gen_cmd_read_pbn2(&zone, sb, off(2, 0, 0), c.len, c.pbn, host.data(), kDma, c.flags), 0);
        std::vector<u64> hosts;
        for (u64 x : c.hosts)
            hosts.push_back(x == SB_NO_HOST ? x : h(x));
        expect_cmds(sb, c.want, hosts);
        EXPECT_EQ(sb->hctx->du_rd_cnt[2], c.want.size());
        EXPECT_EQ(sb->hctx->cache_res, 2u);
    }

    superbuf *sb = chain(1);
    standin_cache_hit(off(2, 0, 0), 1024, std::vector<u8>(1024, 0x3C));
    // This builder returns 1 when the cache has served the read and 0 when it emitted commands.
    EXPECT_EQ(ndm_gen_cmd_read_pbn2(&zone, sb, off(2, 0, 0), 1024, 0, host.data(), kDma, 0), 1);
    EXPECT_EQ(sb->cmd_cnt[SB_CG1], 0);
    EXPECT_EQ(sb->hctx->cache_res, 1u);
    EXPECT_EQ(host[1023], 0x3C);
    // The length must be a whole number of sectors. 700 bytes die even though the cached range
    // covers them.
    EXPECT_DEATH(ndm_gen_cmd_read_pbn2(&zone, sb, off(2, 0, 0), 700, 0, host.data(), kDma, 0),
                 "BUG: failure at .*ndm_gen_cmd_read_pbn2");
}

/* Each sector of an open delayed write comes from its own SRAM row. */
TEST_F(GenRead, OneColumnReadOfAnOpenDelayedWriteWalksItsSramRows)
{
    superbuf *sb = chain(1);
    sb->hctx->eu_ctx_type = 2;
    ndm_scb_col &k = dus[1].col[0];
    k.wr_rd.nplanes = 1;
    const u32 fe = 15840 / 4;
    // NDM_RQ_PI is set, yet there is no tag command and the transfers carry 0, as nothing is read
    // from flash. The rows are 0x84 apart, and no two sectors share a transfer.
    EXPECT_EQ(ndm_gen_cmd_read_pbn2(&zone, sb, off(1, 0, 0), 1536, 0, host.data(), kDma, NDM_RQ_PI), 0);
    expect_cmds(sb,
                {sbe_rd_data(abs_of(1, 0), sb_sram_data(fe, 0), 0, 512, kDma),
                 sbe_rd_data(abs_of(1, 0), sb_sram_data(fe + 0x84, 0), 0, 512, kDma + 512),
                 sbe_rd_data(abs_of(1, 0), sb_sram_data(fe + 2 * 0x84, 0), 0, 512, kDma + 1024)},
                {h(0), h(512), h(1024)});
    // One pending read for the whole call, not one for each of its three sectors.
    EXPECT_EQ(k.wr_rd.pend_rd.load(), 1u);
}

TEST_F(GenRead, TheMetadataReadIsTwoCommands)
{
    superbuf *sb = chain(1);
    // Sector 13 is column 5, row 1, which lies on channel 1 of subchannel 1. Just 128 bytes are
    // moved, from an offset of 0x82 within the sector's SRAM place.
    EXPECT_EQ(ndm_gen_cmd_read_ftl_mdata(&zone, host.data(), kDma, sb, off(2, 0, 13), NDM_RQ_TWO_PLANE), 0);
    expect_cmds(sb,
                {sbe_flash_read(abs_of(2, 5), 1, 1, row(1, 1), NAND3_CODE_READ, 0),
                 sbe_rd_data(abs_of(2, 5), sb_sram_data(528 + 0x82, 1), 0, 128, kDma)},
                {SB_NO_HOST, h(0)});
    // The request passed NDM_RQ_TWO_PLANE, but this read leaves the field at 0.
    EXPECT_EQ(sb->hctx->two_plane, 0u);
    EXPECT_EQ(sb->hctx->head->hctx->bytes_total, 128u);
}

TEST_F(GenRead, TheEstimateDecidesTheMemberAndTheChainsEnd)
{
    // Two members, so that a full first one has somewhere to pass the next read.
    superbuf *head = chain(2);
    /* 192 sectors: exactly 384 commands fit an empty group. */
    EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, head, off(0, 0, 0), 0, 192 * 512, 0, 0, 0), 0);
    EXPECT_EQ(head->cmd_cnt[SB_CG1], 384);
    // The first member has no room for two more commands, so the builder moves on to the second
    // and sets its zone.
    EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, head, off(0, 0, 0), 0, 512, 0, 0, 0), 0);
    superbuf *second = head->hctx->member[1];
    EXPECT_EQ(head->hctx->last_member, 1);
    EXPECT_EQ(second->cmd_cnt[SB_CG1], 2);
    EXPECT_EQ(second->zone, &zone);
    // The head keeps the total for the whole chain: 192 + 1 sectors.
    EXPECT_EQ(head->hctx->bytes_total, 193u * 512);
    // The second member already holds 2 commands, so another 384 don't fit, and there is no third
    // member to take them.
    EXPECT_DEATH(ndm_gen_cmd_read(&zone, host.data(), kDma, head, off(0, 0, 0), 0, 192 * 512, 0, 0, 0),
                 "BUG: failure at .*gen_choose_sb");
    superbuf *fresh = chain(1);
    // 193 sectors need 386 commands. A read is not split between members, so even an empty one is
    // too small.
    EXPECT_DEATH(ndm_gen_cmd_read(&zone, host.data(), kDma, fresh, off(0, 0, 0), 0, 193 * 512, 0, 0, 0),
                 "BUG: failure at .*gen_choose_sb");
    /* A user superbuffer counts 13 per 4 KB. */
    superbuf *user = chain(1, 1);
    for (int i = 0; i < 29; i++)
        EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, user, off(0, 0, 0), 0, 512, 0, 0, 0), 0);
    // The estimate only decides whether there is room. The commands emitted are still two per
    // read, 29 * 2 = 58.
    EXPECT_EQ(user->cmd_cnt[SB_CG1], 58);
    superbuf *nohead = chain(1);
    nohead->hctx->head = nullptr;
    EXPECT_DEATH(ndm_gen_cmd_read(&zone, host.data(), kDma, nohead, 0, 0, 512, 0, 0, 0), "BUG: failure at");
    // Put back before TearDown returns the superbuffer, so that it goes back linked as chain()
    // left it.
    nohead->hctx->head = nohead;
}

TEST_F(GenRead, TheSkipMaskFollowsMarksAndPairs)
{
    standin_mark_bad(0, 1, 1, 0, 5);   /* DU 0 column 5 */
    standin_mark_bad(0, 2, 0, 0, 3);   /* DU 0 column 2 */
    // Columns 2 and 5 give 0x24, and their partners 3 and 4 make it 0x3C. Mark 5 is on column 5
    // alone, so that flag gives 0x20, or 0x30 with its partner 4. Without a flag the marks are
    // ignored.
    struct {
        u32 flags;
        u16 mask;
    } cases[] = {
        {NDM_RQ_SKIP_BB, 0x24},
        {NDM_RQ_SKIP_BB | NDM_RQ_SKIP_PAIR, 0x3C},
        {NDM_RQ_SKIP_MARK5, 0x20},
        {NDM_RQ_SKIP_MARK5 | NDM_RQ_SKIP_PAIR, 0x30},
        {0, 0},
    };
    // The offset is in write buffer 3, while the marks were set for erase block 0 as a whole, so
    // they hold for its later write buffers too.
    for (auto &c : cases)
        EXPECT_EQ(get_skip_bb_mask(&zone, off(0, 3, 0), c.flags), c.mask) << std::hex << c.flags;
    EXPECT_EQ(get_skip_bb_mask(&zone, off(0, 0, 0) + zone.eb_row, NDM_RQ_SKIP_BB), 0) << "erase block 1 is good";
}

} // namespace

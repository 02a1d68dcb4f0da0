/* The error queue's tables and the parse of a superbuffer's error list,
 * over superbuffers the builders filled. */
#include <cstring>

#include "err/pelorn_err.h"
#include "gen/gen_erase.h"
#include "gen/gen_read.h"
#include "gen/gen_write.h"
#include "kplat/host.h"
#include "ndm/ndm_req3.h"
#include "sb/sb_cmd.h"
#include "sch3_freeze.h"
#include "gen_fixture.h"

namespace {

// Turns device error reports into block statuses, errnos and places on the card, and checks each
// stage of that path. The first two tests read the lookup tables directly, after the init calls
// that fill them. The EqeParse tests let the generators build a command group, plant hand-made
// entries in the superbuffer's error area and run sb_eqe_parse, which ties an entry to a slot, a
// column and a zone offset. A parse uses up the entry it reads, so each case plants its list
// afresh.
TEST(BlkStatus, NamesAndErrnosWithAndWithoutBurnIn)
{
    struct Case {
        // The index into both tables, also printed in brackets at the end of each name.
        u32 st;
        const char *name;
        int sio, sio_burnin;
    };
    const Case cases[] = {
        {BLK_SUCCESS, "SUCCESS (0)", 0, 0},
        {BLK_CE, "CE (1)", 0, -5},
        {BLK_DPP, "DPP (2)", 0, 0},
        {BLK_DIF_REFTAG_ERR, "DIF_REFTAG_ERR (5)", 0, 0},
        {BLK_SUB_BI_RD_INVALID, "SUB_BI_RD_INVALID (6)", -22, -22},
        {BLK_ERASEDB, "ERASEDB (7)", -61, -61},
        {BLK_RETRY, "RETRY (8)", -16, -16},
        {BLK_PART_ERASEDB, "PART_ERASEDB (9)", -5, -5},
        {BLK_STATUS_UE, "STATUS_UE (10)", -5, -5},
        {BLK_EWT_BLOCKED, "EWT_BLOCKED (11)", -13, -13},
        {BLK_BB, "BB (12)", -110, -110},
        {BLK_EWT_ALT1_USED, "EWT_ALT1_USED (13)", 0, 0},
        {BLK_EWT_ALT2_USED, "EWT_ALT2_USED (14)", 0, 0},
        {BLK_EWT_WRITE_FAIL, "EWT_WRITE_FAIL (15)", -5, -5},
        {BLK_IO, "IO (16)", -5, -5},
        {BLK_INVALID, "INVALID (17)", -22, -22},
        {BLK_UNEXPECTED, "UNEXPECTED (18)", -5, -5},
        {19, nullptr, -5, -5},          /* past the table */
    };
    // The errno table is built for one burn-in setting at a time, so it is refilled on each pass.
    // BLK_CE is the one row whose errno changes: 0 normally, -5 under burn-in.
    for (u32 burnin : {0u, 1u}) {
        init_blk_to_sio_statuses(burnin);
        for (const Case &c : cases) {
            // The last row, 19, lies past the name table and has no string to compare. Its errno
            // is still looked up, and must come back as -5.
            if (c.name) {
                EXPECT_STREQ(blk_status_str[c.st], c.name);
            }
            EXPECT_EQ(blk_status_to_sio_status(c.st), burnin ? c.sio_burnin : c.sio) << c.st << " burnin " << burnin;
        }
    }
    // The init call takes no object, so its setting outlasts this test. Leave the table in its
    // normal state for whatever runs next.
    init_blk_to_sio_statuses(0);
}

TEST(BlkStatus, BackEndStatusByKindAtItsLowestBit)
{
    struct Case {
        u32 type, be, want;
    };
    // The lowest set bit decides, and its meaning depends on the superbuffer type. On a read, 0x6
    // has bits 1 and 2 set; bit 1 wins and gives success, though 4 alone is uncorrectable. Bit 512
    // is a write failure on a DW-Commit but BLK_BB on an erase. A word with no bit set is an I/O
    // error on a read.
    const Case cases[] = {
        {SB_TYPE_READ, 0x6, BLK_SUCCESS},
        {SB_TYPE_READ, 0, BLK_IO},
        {SB_TYPE_READ, 1, BLK_IO},
        {SB_TYPE_READ, 4, BLK_STATUS_UE},
        {SB_TYPE_READ, 32, BLK_CE},
        {SB_TYPE_READ, 128, BLK_STATUS_UE},
        {SB_TYPE_READ, 1024, BLK_ERASEDB},
        {SB_TYPE_READ, 256, BLK_UNEXPECTED},
        {SB_TYPE_READ, 8192, BLK_UNEXPECTED},
        {SB_TYPE_DWSTART, 2, BLK_SUCCESS},
        {SB_TYPE_DWSTART, 1, BLK_UNEXPECTED},
        {SB_TYPE_DWCOMMIT, 1, BLK_BB},
        {SB_TYPE_DWCOMMIT, 128, BLK_BB},
        {SB_TYPE_DWCOMMIT, 512, BLK_EWT_WRITE_FAIL},
        {SB_TYPE_DWCOMMIT, 2048, BLK_EWT_ALT1_USED},
        {SB_TYPE_DWCOMMIT, 4096, BLK_EWT_ALT2_USED},
        {SB_TYPE_DWCOMMIT, 8192, BLK_EWT_WRITE_FAIL},
        {SB_TYPE_DWCOMMIT, 4, BLK_UNEXPECTED},
        {SB_TYPE_DWWRITE, 2, BLK_SUCCESS},
        {SB_TYPE_ERASE, 512, BLK_BB},
        {SB_TYPE_ERASE, 2048, BLK_UNEXPECTED},
        {SB_TYPE_NOEWT, 4, BLK_STATUS_UE},
        {SB_TYPE_NOEWT, 0x80000000u, BLK_UNEXPECTED},
        {SB_TYPE_SRAM_CLEAR, 2, BLK_UNEXPECTED},
        {SB_TYPE_ALT_SET, 1, BLK_IO},
        {SB_TYPE_ALT_SCAN, 2, BLK_UNEXPECTED},
    };
    init_be_to_blk_statuses();
    auto sb = std::make_unique<superbuf>();
    for (const Case &c : cases) {
        sb->sb_type = c.type;
        // 99 is no expected status, so a lookup that stores nothing fails the comparison.
        u32 st = 99;
        ndm_be_to_blk_status(sb.get(), c.be, &st);
        EXPECT_EQ(st, c.want) << std::hex << "type 0x" << c.type << " be 0x" << c.be;
    }
}

using sch3_test::eqe;

class EqeParse : public GenRead {
protected:
    void SetUp() override
    {
        GenRead::SetUp();
        // Filled for each test, so that none of them depends on a BlkStatus test having run first.
        init_be_to_blk_statuses();
    }
    /* Two columns of DU 2, each a reference tag, its flash read and a
     * protected transfer to host: slots 32-37. */
    superbuf *two_sector_read()
    {
        // 1024 bytes from column 0 are two 512-byte sectors at three commands each, hence the
        // count of 6. Counting from slot 32, the flash reads are slots 33 and 36, and the host
        // transfers are slots 34 and 37. The expected indices in the tests below rest on this
        // layout.
        superbuf *sb = chain(1);
        EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, sb, off(2, 0, 0), 0x100, 1024, NDM_RQ_PI, 1, 0), 0);
        EXPECT_EQ(sb->cmd_cnt[SB_CG1], 6);
        return sb;
    }
    // Writes the list from entry 0 and sets the count to match. Nothing here checks the list
    // against the size of the error area, so keep it short.
    void set_list(superbuf *sb, const std::vector<sb_eqe> &list)
    {
        memcpy(sb->err_area, list.data(), list.size() * sizeof(sb_eqe));
        sb->hctx->nerr = (u32)list.size();
    }
};

TEST_F(EqeParse, EntriesOfAReadGiveTheirStatusOffsetAndIndex)
{
    const u32 a0 = zone.du[2].col[0].abs_sch, a1 = zone.du[2].col[1].abs_sch;
    superbuf *sb = two_sector_read();
    const u32 n = sb->sb_no;
    const std::string sbn = "SN HALCARD: CRITICAL. sb " + std::to_string(n) + ", type 0 cgrp ";
    struct Case {
        const char *name;
        sb_eqe e;
        int rc;
        // idx is the slot in the whole superbuffer, not in its group: the group's first slot plus
        // the entry's index. Group 1 starts at 32, so index 1 becomes 33; group 3 starts at 448,
        // so 0xFFF becomes 4543.
        u32 st, idx, col_mask, plane_mask;
        // A refused entry gives -2 here, which no real offset can equal.
        s64 off;
        std::string line;               /* of a refused entry */
        bool frozen = false;            /* device data the card could not have written */
    };
    const s64 col0 = (s64)off(2, 0, 0), col1 = (s64)off(2, 0, 1);
    // The arguments of eqe are kind, column address, flash status word, host check word, command
    // group, index in the group and superbuffer number. A host check at index 2 names the transfer
    // in slot 34, but slot 33 is reported, because that is the flash read that fetched the data;
    // likewise index 5 is slot 37 and is reported as 36.
    const Case cases[] = {
        {"uncorrectable", eqe(3, a0, 0x40000000, 0, 1, 1, n), 0, BLK_STATUS_UE, 33, 1, 1, col0, ""},
        {"corrected, other column", eqe(3, a1, 0xC0000005, 0, 1, 4, n), 0, BLK_CE, 36, 2, 1, col1, ""},
        {"erased", eqe(3, a0, 0x41000000, 0, 1, 1, n), 0, BLK_ERASEDB, 33, 1, 1, col0, ""},
        {"read I/O failure", eqe(3, a0, 0x20004000, 0, 1, 1, n), 0, BLK_IO, 33, 1, 1, col0, ""},
        {"kind 5 I/O failure", eqe(5, a0, 1u << 29, 0, 1, 1, n), 0, BLK_IO, 33, 1, 1, col0, ""},
        {"kind 5 erased", eqe(5, a0, 1u << 24, 0, 1, 1, n), 0, BLK_ERASEDB, 33, 1, 1, col0, ""},
        /* A host-side check moves back to the flash read of its run. */
        {"reference tag", eqe(2, a0, 0, 1u << 29, 1, 2, n), 0, BLK_DIF_REFTAG_ERR, 33, 1, 1, col0, ""},
        {"guard, kind 0", eqe(0, a1, 0, 7u << 29, 1, 5, n), 0, BLK_DIF_CRC_ERR, 36, 2, 1, col1, ""},
        {"application tag", eqe(2, a1, 0, 2u << 29, 1, 5, n), 0, BLK_DIF_APPTAG_ERR, 36, 2, 1, col1, ""},
        {"address of another column", eqe(3, a1, 0x40000000, 0, 1, 1, n), -EINVAL, BLK_STATUS_UE, 33, 0, 1, -2,
         sbn + "1 err_cmd_idx 1/33 cg_cmd_cnt 6"},
        {"index past the group", eqe(3, a0, 0x40000000, 0, 1, 6, n), -EINVAL, BLK_STATUS_UE, 38, 0, 1, -2,
         sbn + "1 err_cmd_idx 6/38 cg_cmd_cnt 6"},
        {"index far past the slots", eqe(3, a0, 0x40000000, 0, 3, 0xFFF, n), -EINVAL, BLK_STATUS_UE, 448 + 0xFFF, 0,
         1, -2, sbn + "3 err_cmd_idx 4095/4543 cg_cmd_cnt 0"},
        {"invalid kind", eqe(1, a0, 0x40000000, 0, 1, 1, n), -EINVAL, BLK_INVALID, 33, 0, 1, -2,
         "Then, replace this card.invalid EQE", true},
        {"both planes on a read", eqe(3, a0, 0x00030000, 0, 1, 1, n), -EINVAL, BLK_UNEXPECTED, 33, 0, 3, -2,
         "Then, replace this card.EQE plane mask 3 with blk_status 18", true},
    };
    for (const Case &c : cases) {
        set_list(sb, {c.e});
        plat_dmesg_clear();
        // A refused entry may freeze the card, and the flag would otherwise carry over into the
        // next case.
        dev.frozen = 0;
        s64 o = 12345;
        // before starts at 99 because the expected value is 0; a parse that never stored it would
        // otherwise pass unnoticed.
        u32 before = 99, addr = 0, slice = 0, pm = 0, st = 0, idx = 0, mask = 0;
        EXPECT_EQ(sb_eqe_parse(sb, 0, &o, &before, &addr, &slice, &pm, &st, &idx, &mask), c.rc) << c.name;
        EXPECT_EQ(st, c.st) << c.name;
        EXPECT_EQ(idx, c.idx) << c.name;
        EXPECT_EQ(o, c.off) << c.name;
        EXPECT_EQ(pm, c.plane_mask) << c.name;
        EXPECT_EQ(addr, sb_eqe_abs_sch(&c.e)) << c.name;
        EXPECT_EQ(slice, 2u) << c.name;
        EXPECT_EQ(before, 0u) << c.name;
        if (!c.rc) {
            // The column mask is compared for accepted entries alone; the 0 in the refused rows is
            // a filler.
            EXPECT_EQ(mask, c.col_mask) << c.name;
            EXPECT_FALSE(plat_dmesg_has("CRITICAL")) << c.name;
        } else {
            EXPECT_TRUE(plat_dmesg_has(c.line)) << c.name << "\n" << testing::PrintToString(plat_dmesg_lines());
            // A refusal dumps the entry two words to a line, so the line for words 7-8 shows that
            // the dump reached its end.
            EXPECT_TRUE(plat_dmesg_has("CRITICAL. eqe word 7-8: 0x")) << c.name;
        }
        // Refusal and freezing are separate outcomes. A wrong column or an index out of range is
        // refused with the card still running, while an invalid kind, or both planes on a read,
        // also freezes it.
        EXPECT_EQ(sch3_card_frozen(&dev), c.frozen) << c.name;
        if (c.st == BLK_INVALID) {
            EXPECT_TRUE(plat_dmesg_has("SN HALCARD: CRITICAL. get_block_status: Pelorn Err 1 INVALID")) << c.name;
        }
        // The valid mark is cleared in the superbuffer's own list, for refused entries too, so an
        // entry is not handled twice. c.e is a separate copy, which is why its address could still
        // be compared above.
        EXPECT_EQ(sb_eqe_valid(&sb_err_list(sb)[0]), 0u) << c.name << ": the list's copy is taken";
    }
}

TEST_F(EqeParse, HostTransferOverAFailedFlashRunAsksForARetry)
{
    const u32 a0 = zone.du[2].col[0].abs_sch, a1 = zone.du[2].col[1].abs_sch;
    superbuf *sb = two_sector_read();
    struct Case {
        const char *name;
        std::vector<sb_eqe> list;
        u32 e;
        int rc;
        u32 cover;
    };
    // A guard failure on the host transfer in slot 34, whose data came from the flash read in slot
    // 33.
    const sb_eqe dif0 = eqe(2, a0, 0, 4u << 29, 1, 2, 0);
    // The entry under test is number e, and the search looks for an earlier entry on the same
    // flash run. An uncorrectable or erased run explains the bad guard, so the answer is -EAGAIN.
    // A corrected run is found and reported as BLK_CE, but it delivered its data, so the guard
    // failure stands with a return of 0.
    const Case cases[] = {
        {"uncorrectable run", {eqe(3, a0, 0x40000000, 0, 1, 1, 0), dif0}, 1, -EAGAIN, BLK_STATUS_UE},
        {"erased run", {eqe(3, a0, 0x41000000, 0, 1, 1, 0), dif0}, 1, -EAGAIN, BLK_ERASEDB},
        {"corrected run", {eqe(3, a0, 0xC0000005, 0, 1, 1, 0), dif0}, 1, 0, BLK_CE},
        {"other column's run", {eqe(3, a1, 0x40000000, 0, 1, 4, 0), dif0}, 1, 0, 0},
        /* The search goes back from e: a later entry does not cover. */
        {"failure listed after", {dif0, eqe(3, a0, 0x40000000, 0, 1, 1, 0)}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        set_list(sb, c.list);
        // Calls the search on its own first, with slot 34 and column 0's address; 0 means that no
        // earlier entry covers the transfer. The parse below then shows what is made of that
        // answer.
        EXPECT_EQ(check_read_be_status(sb, c.e, 34, a0, nullptr), c.cover) << c.name;
        s64 o = 0;
        u32 addr, slice, st, idx;
        EXPECT_EQ(sb_eqe_parse(sb, c.e, &o, nullptr, &addr, &slice, nullptr, &st, &idx, nullptr), c.rc) << c.name;
        // The status stays the guard error even when a retry is asked for, so a caller has to look
        // at the return code to tell the two apart.
        EXPECT_EQ(st, BLK_DIF_CRC_ERR) << c.name;
    }
}

/* A device entry naming slot 0 with a host-side check has no command before
 * it to blame: the card is frozen and the entry refused instead of stopping
 * the host. */
TEST_F(EqeParse, DifAtSlotZeroFreezesAndIsRefused)
{
    superbuf *sb = two_sector_read();
    const u32 a0 = zone.du[2].col[0].abs_sch;
    // Slot 0 needs a real command and group 0 a count of 1. Without them the entry would be
    // refused for an index past its group and never reach the check for a preceding command.
    sb->cmd[0] = sbe_rd_data(a0, 0x20000, 0x28, 512, kDma);
    sb->cmd_cnt[SB_CG0] = 1;
    set_list(sb, {eqe(2, a0, 0, 1u << 29, 0, 0, 0)});
    s64 o = 0;
    u32 addr, slice, st, idx;
    plat_dmesg_clear();
    EXPECT_EQ(sb_eqe_parse(sb, 0, &o, nullptr, &addr, &slice, nullptr, &st, &idx, nullptr), -EINVAL);
    EXPECT_EQ(o, -2);
    EXPECT_EQ(sb_eqe_valid(&sb_err_list(sb)[0]), 0u);
    EXPECT_TRUE(sch3_card_frozen(&dev));
    /* The entry is dumped as the device wrote it, words 0-7 labelled 1-8,
     * then the frozen line carries the detail. */
    char want[4][96];
    // The kind sits from bit 21 and the column address from bit 24 of the first word, so kind 2
    // adds 0x00400000.
    snprintf(want[0], sizeof want[0], "<3>SN HALCARD: CRITICAL. eqe word 1-2: 0x%08x 0x00000000", 2u << 21 | a0 << 24);
    snprintf(want[1], sizeof want[1], "<3>SN HALCARD: CRITICAL. eqe word 3-4: 0x00000000 0x00000000");
    snprintf(want[2], sizeof want[2], "<3>SN HALCARD: CRITICAL. eqe word 5-6: 0x00000000 0x20000000");
    snprintf(want[3], sizeof want[3], "<3>SN HALCARD: CRITICAL. eqe word 7-8: 0x00000000 0xff000000");
    auto lines = plat_dmesg_lines();
    // Four dump lines and the frozen line. This has to be an ASSERT, because the lines are indexed
    // next.
    ASSERT_GE(lines.size(), 5u);
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(lines[i], want[i]);
    EXPECT_NE(lines.back().find("CRITICAL. The card is in frozen state (detail:"), std::string::npos);
    EXPECT_NE(lines.back().find("Then, replace this card.DIF EQE at cmd idx 0 of sb " + std::to_string(sb->sb_no)),
              std::string::npos)
        << lines.back();
}

/* A two-plane DW-Commit over DU 2's write buffer 1 whose column 6 programs
 * only plane 0: the column's plane plan decides the entry's plane mask. */
TEST_F(EqeParse, ProgramFailuresOfADwCommitTakeTheColumnsPlanes)
{
    superbuf *sb = chain(1);
    // One mask per plane, one bit per column. 0x40 is bit 6 in the second plane's mask, which
    // leaves column 6 out of plane 1.
    const u16 masks[2] = {0x00, 0x40};
    ndm_gen_cmd_dwcommit(&zone, sb, off(2, 1, 0), masks, NDM_RQ_TWO_PLANE | NDM_RQ_PLANE_MASKS);
    // One command per column in group 0, so an entry's index is also its column number. The checks
    // in the loop below use it that way.
    ASSERT_EQ(sb->cmd_cnt[SB_CG0], 8);
    sb->zone = &zone;                   /* as its submission records it */
    const u32 a0 = zone.du[2].col[0].abs_sch, a6 = zone.du[2].col[6].abs_sch;
    struct Case {
        const char *name;
        sb_eqe e;
        int rc;
        u32 st, plane_mask;
    };
    // The same status word gives different plane masks on different columns. 0x20008000 yields 3
    // on column 0, which programs both planes, but 1 on column 6, which programs plane 0 alone.
    // The last row reuses the word that means corrected data on a read; a commit reports it as
    // BLK_UNEXPECTED, yet the entry is still accepted.
    const Case cases[] = {
        {"second plane's program, both planes", eqe(3, a0, 0x20008000, 0, 0, 0, sb->sb_no), 0, BLK_BB, 3},
        {"second plane's program, one plane", eqe(3, a6, 0x20008000, 0, 0, 6, sb->sb_no), 0, BLK_BB, 1},
        {"first plane's program", eqe(3, a0, 0x20004000, 0, 0, 0, sb->sb_no), 0, BLK_BB, 1},
        {"plane error on both", eqe(3, a0, 0x00030000, 0, 0, 0, sb->sb_no), 0, BLK_EWT_WRITE_FAIL, 3},
        {"plane error on one plane's column", eqe(3, a6, 0x00030000, 0, 0, 6, sb->sb_no), 0, BLK_EWT_WRITE_FAIL, 1},
        {"alternate 1", eqe(3, a0, 0x04004000, 0, 0, 0, sb->sb_no), 0, BLK_EWT_ALT1_USED, 1},
        {"alternate 2", eqe(3, a6, 0x04008000, 0, 0, 6, sb->sb_no), 0, BLK_EWT_ALT2_USED, 1},
        {"no alternate", eqe(3, a0, 0x0400C000, 0, 0, 0, sb->sb_no), 0, BLK_EWT_WRITE_FAIL, 1},
        {"corrected on a commit", eqe(3, a0, 0xC0000005, 0, 0, 0, sb->sb_no), 0, BLK_UNEXPECTED, 1},
    };
    for (const Case &c : cases) {
        set_list(sb, {c.e});
        s64 o = 0;
        u32 addr, slice, pm = 0, st = 0, idx, mask = 0;
        EXPECT_EQ(sb_eqe_parse(sb, 0, &o, nullptr, &addr, &slice, &pm, &st, &idx, &mask), c.rc) << c.name;
        EXPECT_EQ(st, c.st) << c.name;
        EXPECT_EQ(pm, c.plane_mask) << c.name;
        u32 col = sb_eqe_cmd_idx(&c.e);
        // The offset is in write buffer 1, the one this commit was built for, at the failing
        // column.
        EXPECT_EQ(o, (s64)off(2, 1, col)) << c.name;
        EXPECT_EQ(mask, 1u << col) << c.name;
    }
}

} // namespace

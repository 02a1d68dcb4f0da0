/* The superbuffer engine on the command forms the scheduler's encoders
 * emit beyond the plain ones: sector positions of physical-block reads and
 * their two-sector transfers across the 528-byte rows, protection
 * information through flash, the metadata word at 0x82, the sector copy
 * into a mirror column, Alt-Set in the builder's form and the scan. */
#include "sb_fixture.h"

#include "sb/sb_cmd.h"

namespace {

using namespace sbt;

cmd of(const superbuf_cmd &c)
{
    return {c.q1, c.q2};
}

constexpr u32 rd_code = NAND3_CODE_READ, credit = 1;

class SbForms : public Sb {
protected:
    /* The read block of a column, as the fixture's zone has it. */
    static u32 rd_sram(u32 abs) { return (abs & 3) * 2112 / 4; }
    static u32 chan(u32 abs) { return (abs >> 2) & 3; }
    u32 rw(u32 abs, u32 row) { return sb_row_word(28, abs & 3, row); }
    /* A delayed write of one page of column abs at row from write SRAM
     * block 30, its data moved by the commands of g1. */
    void write_page(u32 abs, u32 row, const std::vector<cmd> &g1)
    {
        ring(0, {}, {dw_start(abs, row, 30, 1)});
        ring(1, g1);
        ring(2, {}, {of(sbe_prog_commit(abs, chan(abs), abs & 3, 2, rw(abs, row), 0))});
        idle();
    }
};

/* Rows r and r + 1 land at positions s and s + 1 of the read block; one
 * transfer of 1024 bytes from position s brings both sectors, skipping the
 * first row's trailing bytes. */
TEST_F(SbForms, PhysicalBlockReadsTwoSectorsPerTransferAtTheirPositions)
{
    const u32 a = abs_of(2, 0, 1);
    seed(a, 0, 0x40);
    for (u32 s : {0u, 2u}) {
        SCOPED_TRACE(s);
        memset(back.data(), 0, 1024);
        ring(0, {of(sbe_flash_read(a, chan(a), credit, rw(a, 4 + s), rd_code | s, 1)),
                 of(sbe_flash_read(a, chan(a), credit, rw(a, 5 + s), rd_code | (s + 1), 1)),
                 of(sbe_rd_data(a, sb_sram_data(rd_sram(a) + s * 528 / 4, chan(a)), 0, 1024, back_bus))});
        idle();
        for (u32 i = 0; i < 1024; i++)
            ASSERT_EQ(back[i], (uint8_t)(0x40 + 4 + s + i / 512 + i % 512)) << i;
    }
    EXPECT_EQ(rd(hw_gen3_eq_tail), 0u);
}

/* A protected write stores guard and tags per row; they go to flash with
 * the row and are checked when the row comes back. */
TEST_F(SbForms, ProtectionInformationGoesThroughFlash)
{
    const u32 a = abs_of(3, 1, 2), row = 8192;
    const u32 be_word = 30 * 528 / 4;
    for (u32 i = 0; i < 1024; i++)
        host[i] = (uint8_t)(i * 11);
    write_page(a, row, {of(sbe_ref_tag(0, a, 0x700)),
                        of(sbe_wr_data(a, sb_sram_data(be_word, chan(a)), SB_FLAG_PI_TAG, 1024, host_bus))});
    const struct { u32 t; u32 dif; } cases[] = {{0x700, 0}, {0x701, 1u << 29}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.t);
        const unsigned e0 = (unsigned)rd(hw_gen3_eq_tail);
        ring(3, {of(sbe_ref_tag(1, a, c.t)), of(sbe_flash_read(a, chan(a), credit, rw(a, row), rd_code, 1)),
                 of(sbe_flash_read(a, chan(a), credit, rw(a, row + 1), rd_code | 1, 0)),
                 of(sbe_rd_data(a, sb_sram_data(rd_sram(a), chan(a)), SB_FLAG_PI_TAG, 1024, back_bus))});
        idle();
        EXPECT_EQ(memcmp(back.data(), host.data(), 1024), 0);
        EXPECT_EQ(rd(hw_gen3_eq_tail), e0 + (c.dif ? 1u : 0u));
        if (c.dif) {
            EXPECT_EQ(eqe(e0, 5), c.dif);
            EXPECT_EQ(eqe(e0, 7) & 0xFFF, 3u) << "the transfer's index";
        }
    }
}

/* The metadata word a write places at word 0x82 of a row is what a
 * metadata read of 128 bytes from the read block + 0x82 brings first. */
TEST_F(SbForms, TheMetadataWordAt0x82ComesBackFirst)
{
    const u32 a = abs_of(0, 3, 0), row = 3 * 8192, be_word = 30 * 528 / 4;
    write_page(a, row, {of(sbe_meta_imm(a, sb_sram_data(be_word + 528 / 4 * 5 + 0x82, chan(a)), 0x1122334455667788ull))});
    ring(3, {of(sbe_flash_read(a, chan(a), credit, rw(a, row + 5), rd_code, 0)),
             of(sbe_rd_data(a, sb_sram_data(rd_sram(a) + 0x82, chan(a)), 0, 128, back_bus))});
    idle();
    uint64_t meta;
    memcpy(&meta, back.data(), 8);
    EXPECT_EQ(meta, 0x1122334455667788ull);
}

/* A mirrored sector: its row copied whole into the mirror column's SRAM,
 * both columns programmed, both reading the same data and metadata. */
TEST_F(SbForms, SectorCopyIntoAMirrorColumnProgramsTheSameRow)
{
    const u32 a = abs_of(1, 0, 0), m = abs_of(1, 2, 3), row = 2 * 8192, be_word = 30 * 528 / 4;
    const u32 r = 7, src = be_word + r * 528 / 4;
    for (u32 i = 0; i < 512; i++)
        host[i] = (uint8_t)(i ^ 0x5A);
    ring(0, {}, {dw_start(a, row, 30, 1), dw_start(m, row, 30, 1)});
    ring(1, {of(sbe_wr_data(a, sb_sram_data(src, chan(a)), 0, 512, host_bus)),
             of(sbe_meta_imm(a, sb_sram_data(src + 0x82, chan(a)), 1ull << 3)),
             of(sbe_sector_copy(a, sb_sram_data(src, chan(a)), 528, m, sb_sram_data(src, chan(m))))});
    ring(2, {}, {of(sbe_prog_commit(a, chan(a), 0, 2, rw(a, row), 0)), of(sbe_prog_commit(m, chan(m), 3, 2, rw(m, row), 0))});
    idle();
    EXPECT_EQ(rd(hw_gen3_eq_tail), 0u);
    hw_page_state st;
    std::vector<uint8_t> pa = stored_row(a, row + r, &st), pm = stored_row(m, row + r, &st);
    EXPECT_EQ(st, HW_PAGE_PROGRAMMED);
    EXPECT_EQ(pa, pm);
    EXPECT_EQ(memcmp(pa.data(), host.data(), 512), 0);
    EXPECT_EQ(pa[520], 1u << 3);
}

TEST_F(SbForms, AltSetInTheBuildersFormAndTheScan)
{
    const u32 a = abs_of(4, 1, 3);
    /* The builder ORs the register write into a slot a full clear left zero. */
    ring(0, {of(sbe_alt_set(a, chan(a), 3, 1, rw(a, 0x200))), of(sbe_alt_set(a, chan(a), 3, 2, rw(a, 0x400))),
             of(sbe_flash_scan(a, chan(a), credit, rw(a, 0), NAND3_CODE_SCAN)),
             of(sbe_rd_data(a, sb_sram_data(rd_sram(a), chan(a)), 0, 12, back_bus))});
    idle();
    uint32_t w[3];
    memcpy(w, back.data(), 12);
    EXPECT_EQ(w[0], rw(a, 0x200));
    EXPECT_EQ(w[1], rw(a, 0x400));
    EXPECT_EQ(w[2], 0u);
}

TEST_F(SbForms, TheEraseEncoderErasesTheBlock)
{
    const u32 a = abs_of(5, 2, 2);
    seed(a, 4 * 8192, 1);
    ring(0, {of(sbe_flash_erase(a, chan(a), 3, rw(a, 4 * 8192), NAND3_CODE_ERASE))});
    idle();
    hw_page_state st;
    stored_row(a, 4 * 8192, &st);
    EXPECT_EQ(st, HW_PAGE_ERASED);
    EXPECT_EQ(rd(hw_gen3_eq_tail), 0u);
}

} // namespace

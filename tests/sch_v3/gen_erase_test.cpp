/* The erase and alternate-location builders on the fixture's zone: exact
 * commands, bad columns, the cache purge, the adjacent erases of one
 * superbuffer, the alternates' register writes, their scan and check. */
#include "gen/gen_erase.h"
#include "gen_fixture.h"
#include "kplat/host.h"
#include "port_v3/src/flash_codes.h"

namespace {

// Borrows the zone, the chains and expect_cmds from GenRead and adds only the list of erases that
// a DU should give.
class GenErase : public GenRead {
protected:
    // Bit c of skip drops column c and leaves the others in ascending order, so a skip of 0x42
    // gives six commands, for columns 0, 2, 3, 4, 5 and 7. Each erase names row 0, since the whole
    // block goes.
    std::vector<superbuf_cmd> erases(u32 du, u16 skip = 0)
    {
        std::vector<superbuf_cmd> v;
        for (u32 c = 0; c < 8; c++)
            if (!(skip & (1u << c)))
                v.push_back(sbe_flash_erase(abs_of(du, c), c % 4, 3, row(c / 4, 0), NAND3_CODE_ERASE));
        return v;
    }
};

TEST_F(GenErase, AnEraseIsOneCommandPerGoodColumnAfterThePurge)
{
    standin_mark_bad(1, 1, 0, 0);       /* DU 1 column 1 */
    standin_mark_bad(1, 2, 1, 0, 3);    /* DU 1 column 6, a mark other than 5 */
    const struct {
        const char *name;
        u32 du, flags;
        // Expected skip mask, one bit per column. Columns 1 and 6 are bad, so 0x42 skips both and
        // 0x02 only the one with mark 5. A pair is an even column and the odd one after it, so 1
        // brings in 0 and 6 brings in 7, giving 0xC3.
        u16 skip;
    } cases[] = {
        {"every column", 2, 0, 0},
        {"bad columns kept without a flag", 1, 0, 0},
        {"both bad columns skipped", 1, NDM_RQ_SKIP_BB, 0x42},
        {"only the mark 5 skipped", 1, NDM_RQ_SKIP_MARK5, 0x02},
        {"pairs", 1, NDM_RQ_SKIP_BB | NDM_RQ_SKIP_PAIR, 0xC3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Purge records pile up across calls, so they are dropped here for the count of one below
        // to speak of this case alone.
        standin_reset_purges();
        superbuf *sb = chain(1);
        // Set before the builder runs, because the purge must be recorded with this context type.
        sb->hctx->eu_ctx_type = 4;
        ndm_gen_cmd_for_erase(&zone, sb, off(c.du, 0, 0), c.flags);
        expect_cmds(sb, erases(c.du, c.skip));
        EXPECT_EQ(sb->sb_type, (u32)SB_TYPE_ERASE);
        EXPECT_EQ(sb->hctx->du_bitmap[0], 1ull << c.du);
        // The total is the full erase block row even when columns are skipped; it doesn't shrink
        // with the command count.
        EXPECT_EQ(sb->hctx->bytes_total, zone.eb_row);
        ASSERT_EQ(standin_purges().size(), 1u);
        EXPECT_EQ(standin_purges()[0].off, off(c.du, 0, 0));
        EXPECT_EQ(standin_purges()[0].flags, c.flags);
        EXPECT_EQ(standin_purges()[0].eu_ctx_type, 4u);
    }
}

TEST_F(GenErase, AtMostTwoAdjacentErasesShareASuperbuffer)
{
    superbuf *sb = chain(1);
    ndm_gen_cmd_for_erase(&zone, sb, off(1, 0, 0), NDM_RQ_MULTI_ERASE);
    ndm_gen_cmd_for_erase(&zone, sb, off(2, 0, 0), NDM_RQ_MULTI_ERASE);
    std::vector<superbuf_cmd> want = erases(1), second = erases(2);
    want.insert(want.end(), second.begin(), second.end());
    expect_cmds(sb, want);
    // DU 3 does follow DU 2, so it is the count of two that stops it, not adjacency. The death
    // test runs in a child process, so sb keeps its two erases here.
    EXPECT_DEATH(ndm_gen_cmd_for_erase(&zone, sb, off(3, 0, 0), NDM_RQ_MULTI_ERASE),
                 "BUG: failure at .*ndm_gen_cmd_for_erase");

    // Only the second erase of this chain, but DU 3 leaves a gap after DU 1.
    superbuf *gap = chain(1);
    ndm_gen_cmd_for_erase(&zone, gap, off(1, 0, 0), NDM_RQ_MULTI_ERASE);
    EXPECT_DEATH(ndm_gen_cmd_for_erase(&zone, gap, off(3, 0, 0), NDM_RQ_MULTI_ERASE),
                 "BUG: failure at .*ndm_gen_cmd_for_erase");

    /* A reused superbuffer starts its erases afresh. */
    reserved_sb_init(ctl->chunk, sb, sb->sb_no, sb->pool, 1);
    // The superbuffer did not come through chain() this time, so its links as a chain of one are
    // set by hand before the builder uses them.
    sb->hctx->head = sb;
    sb->hctx->member[0] = sb;
    sb->hctx->chain_len = 1;
    ndm_gen_cmd_for_erase(&zone, sb, off(3, 0, 0), NDM_RQ_MULTI_ERASE);
    expect_cmds(sb, erases(3));
    EXPECT_EQ(sb->hctx->er_count, 1u);
}

TEST_F(GenErase, AlternatesAreOneRegisterWritePerColumnFirstThenSecond)
{
    superbuf *sb = chain(1);
    EXPECT_EQ(ndm_gen_cmd_for_alt_set(&zone, sb, off(2, 1, 0), 1), 0);
    EXPECT_EQ(ndm_gen_cmd_for_alt_set(&zone, sb, off(2, 1, 0), 2), 0);
    std::vector<superbuf_cmd> want;
    // Alternate 1 fills slots 32 to 39 and alternate 2 slots 40 to 47. Write buffer 1 begins at
    // row 32, as each write buffer takes 32 rows.
    for (u32 which = 1; which <= 2; which++)
        for (u32 c = 0; c < 8; c++)
            want.push_back(sbe_alt_set(abs_of(2, c), c % 4, c / 4, which, row(c / 4, 32)));
    expect_cmds(sb, want);
    EXPECT_EQ(sb->sb_type, (u32)SB_TYPE_ALT_SET);
    /* Column 1: slice 2, channel 1, subchannel 0; column 7 of alternate 2:
     * channel 3, subchannel 1. */
    EXPECT_EQ(sb->cmd[33].q1, 0x00340000A0240004ull);
    // Slot 47 is 32 + 8 + 7. The literal words pin the encoding itself, which the list above can't
    // do because it is built with sbe_alt_set.
    EXPECT_EQ(sb->cmd[47].q1, 0x00340001A52D0004ull);
    EXPECT_EQ(sb->cmd[47].q2, 0x80000000ull | 1u << 26 | 32);
    // A 4 in either of the first two arguments gives 0x3FF instead of a register.
    EXPECT_EQ(sb_alt_reg(4, 0, 1), 0x3FFu);
    EXPECT_EQ(sb_alt_reg(0, 4, 2), 0x3FFu);
}

TEST_F(GenErase, TheScanReadsTwelveBytesPerColumn)
{
    superbuf *sb = chain(1);
    ndm_gen_cmd_scan_alt(&zone, kDma, host.data(), sb, off(1, 2, 0));
    std::vector<superbuf_cmd> want;
    std::vector<u64> hosts;
    for (u32 c = 0; c < 8; c++) {
        // Each column gives a scan and then its transfer. The 12-byte results lie packed in column
        // order, so column 7 lands at byte 84 and the whole scan takes 96 bytes.
        want.push_back(sbe_flash_scan(abs_of(1, c), c % 4, 1, row(c / 4, 64), NAND3_CODE_SCAN));
        want.push_back(sbe_rd_data(abs_of(1, c), sb_sram_data((c / 4) * 528, c % 4), 0, 12, kDma + 12 * c));
        hosts.push_back(SB_NO_HOST);
        hosts.push_back(h(12 * c));
    }
    expect_cmds(sb, want, hosts);
    EXPECT_EQ(sb->sb_type, (u32)SB_TYPE_ALT_SCAN);
}

TEST_F(GenErase, AlternatePairsAreCheckedInOrder)
{
    // Signed, so that a negative alternate can be formed.
    const s64 wb = (s64)zone.wb_row, du = (s64)zone.du_size;
    const struct {
        const char *name;
        s64 a1, a2;
        // Null means the pair is accepted and nothing is logged. The rows also fix the order of
        // the checks: 100 and 100 are both equal and misaligned, and the text for an invalid set
        // wins over the one for alignment.
        const char *text;
    } cases[] = {
        {"two write buffers of one DU", du, du + 3 * wb, nullptr},
        {"the same twice", du, du, "Invalid alternates set"},
        {"negative", -wb, wb, "Invalid alternates set"},
        {"misaligned and equal", 100, 100, "Invalid alternates set"},
        {"misaligned", du, du + 512, "alt1 or alt2 not aligned to WB"},
        {"different DUs", du, 2 * du, "alt1 and alt2 are same write blocks"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        plat_dmesg_clear();
        EXPECT_EQ(validate_alt_locations(&zone, c.a1, c.a2), c.text ? -EINVAL : 0);
        auto lines = plat_dmesg_lines();
        if (!c.text) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // One line only, as the first failed check ends the validation. ASSERT stops the test
        // before lines[0] is read from an empty list.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::string("SN HALCARD: CRITICAL. validate_alt_locations: ") + c.text),
                  std::string::npos)
            << lines[0];
    }
}

} // namespace

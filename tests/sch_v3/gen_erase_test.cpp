/* The erase builder on the fixture's zone: its exact commands, bad columns,
 * the cache purge and the adjacent erases of one superbuffer. */
#include "gen/gen_erase.h"
#include "gen_fixture.h"
#include "port_v3/src/flash_codes.h"

namespace {

class GenErase : public GenRead {
protected:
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
        standin_reset_purges();
        superbuf *sb = chain(1);
        sb->hctx->eu_ctx_type = 4;
        ndm_gen_cmd_for_erase(&zone, sb, off(c.du, 0, 0), c.flags);
        expect_cmds(sb, erases(c.du, c.skip));
        EXPECT_EQ(sb->sb_type, (u32)SB_TYPE_ERASE);
        EXPECT_EQ(sb->hctx->du_bitmap[0], 1ull << c.du);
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
    EXPECT_DEATH(ndm_gen_cmd_for_erase(&zone, sb, off(3, 0, 0), NDM_RQ_MULTI_ERASE),
                 "BUG: failure at .*ndm_gen_cmd_for_erase");

    superbuf *gap = chain(1);
    ndm_gen_cmd_for_erase(&zone, gap, off(1, 0, 0), NDM_RQ_MULTI_ERASE);
    EXPECT_DEATH(ndm_gen_cmd_for_erase(&zone, gap, off(3, 0, 0), NDM_RQ_MULTI_ERASE),
                 "BUG: failure at .*ndm_gen_cmd_for_erase");

    /* A reused superbuffer starts its erases afresh. */
    reserved_sb_init(ctl->chunk, sb, sb->sb_no, sb->pool, 1);
    sb->hctx->head = sb;
    sb->hctx->member[0] = sb;
    sb->hctx->chain_len = 1;
    ndm_gen_cmd_for_erase(&zone, sb, off(3, 0, 0), NDM_RQ_MULTI_ERASE);
    expect_cmds(sb, erases(3));
    EXPECT_EQ(sb->hctx->er_count, 1u);
}

} // namespace

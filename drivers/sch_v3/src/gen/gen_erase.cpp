#include "gen/gen_erase.h"

#include "gen/gen_common.h"
#include "gen/gen_read.h"
#include "kplat/time.h"
#include "ndm/ndm_svc3.h"
#include "sch3_assert.h"

#define UNIT "sch_v3/src/gen_erase"

void ndm_gen_cmd_for_erase(struct ndm_zone *z, struct superbuf *sb, u64 off, u32 flags)
{
    struct superbuf_host_ctx *h = sb->hctx;
    struct gen_split s = gen_split_off(z, off);
    SCH3_ASSERT(s.du < z->num_du && z->du[s.du].zone == z, UNIT);
    h->bytes_total = z->eb_row;
    if (flags & NDM_RQ_MULTI_ERASE) {
        if (!h->er_count)
            h->er_first = off;
        /* The erases of one superbuffer are adjacent erase blocks. */
        SCH3_ASSERT(off == h->er_first + h->er_count * z->eb_row, UNIT);
        SCH3_ASSERT(++h->er_count <= 2, UNIT);
    }
    h->skip_mask = flags & (NDM_RQ_SKIP_BB | NDM_RQ_SKIP_MARK5) ? get_skip_bb_mask(z, off, flags) : 0;
    if (!sb->t_build_first)
        sb->t_build_first = get_cycles();
    sb->sb_type = SB_TYPE_ERASE;
    const struct ndm_scb *du = &z->du[s.du];
    gen_set_bit64(h->du_bitmap, du->du_no);
    h->du_no = du->du_no;
    wbcache_eb_wbobjs_purge(z, off, flags, h->eu_ctx_type);

    u32 slot = SB_CG1_FIRST + sb->cmd_cnt[SB_CG1];
    const struct ndm_dev *d = z->dev;
    for (u32 i = 0; i < z->cols; i++) {
        SCH3_ASSERT(s.li + i < z->layout_entries, UNIT);
        u32 c = z->layout[s.li + i].col;
        if (h->skip_mask & (1u << c))
            continue;
        const struct ndm_scb_col *k = &du->col[c];
        gen_put(sb, &slot,
                sbe_flash_erase(k->abs_sch, k->channel, d->er_credit,
                                sb_row_word(d->row_bits, k->subchannel, du->base_row + s.wb_row_idx), d->nand_er),
                SB_NO_HOST);
    }
    sb->cmd_cnt[SB_CG1] = (u16)(slot - SB_CG1_FIRST);
    sb->t_build_last = get_cycles();
}

/* Slow reads: column by column, flash pages only where the data is not
 * already elsewhere, front-end ops from a read buffer or the write SRAM,
 * and CPU copies for columns whose data sits in host memory. */
#include "sch/issue/sch_read.h"

#include "sch/comp/comp_int.h"

#include "diagnostic/pxmdebug.h"
#include "port/src/io/gw_list.h"
#include "sch/core/sch_freeze.h"
#include "ndm/wlc.h"

#define SLICES_PER_COL_SHIFT 1
#define DPP_SECTOR 512

/* The caller's per-request front-end state. */
struct fe_rd_state {
    u16 tag_base;
    u16 tag_off;
    u32 nfe;                        /* front-end ops of the request */
    u64 sample;                     /* CTLOP_SAMPLE or 0 */
    struct ctl_op *op;              /* next staging slot */
    u8 used;                        /* tag offsets used, as a mask of sub-tags */
    u8 first;                       /* the next front-end op is the request's first */
    u32 host_off;
};

static void check_sub(struct iounit *iou, const u8 *p, u32 len)
{
    u16 v = iou->comp_word;
    for (u32 o = 0; o < len; o += DPP_SECTOR) {
        u32 n = len - o < DPP_SECTOR ? len - o : DPP_SECTOR;
        v = (u16)(v - dpp_crc16(0xFFFF, p + o, n));
    }
    iou->comp_word = v;
}

static u64 skip_bits(const struct msc_req *rq, u32 c)
{
    switch (rq->skip_mask[c]) {
    case 1: return CTLOP_SKIP0;     /* plane 0 left out */
    case 2: return CTLOP_SKIP1;
    default: return 0;
    }
}

/* Front-end SRAM address of column c; hands out the column's read buffers
 * in turn when it has two. */
static u32 get_update_sram_for_fe_rd_slow(struct mscb_sch *fe_ic, struct ndm_du *du, struct msc_req *rq, u32 off,
                                          u32 c)
{
    if (rq->sram_mask & (1u << c)) {
        const struct ndm_col_map *cm = &du->cols[c];
        u32 slot = du->wr_sram_blk[c] + rq->sram_slot[c];
        PXM_ASSERT(cm->mslice < NDM_WR_SRAM_MSLS && cm->chan < NDM_WR_SRAM_CHANS && slot < NDM_WR_SRAM_BLKS);
        return off + du->zone->dev->wr_sram_tbl[cm->mslice][cm->chan][slot].addr;
    }
    struct mscb_col_state *col = &fe_ic->cols[c];
    if (col->two_slots) {
        u32 a = col->rd_sram_slot[col->rd_sel & 1];
        col->rd_sel ^= 1;
        return a;
    }
    return col->rd_sram_slot[0];
}

static void copy_col(struct mscb_sch *ic, struct msc_req *rq, u32 c, const u8 *src, u32 len, u32 host_off)
{
    u8 *dst = rd_target_cpu(ic, rq);
    PXM_ASSERT(dst);
    memcpy(dst + host_off, src, len);
    check_sub(rq->iou, src, len);
    rq->iou->copied_cols |= (u8)(1u << c);
}

static void issue_fe_rd_slow_one_col(struct mscb_sch *ic, struct msc_req *rq, struct fe_rd_state *st, u32 c,
                                     u32 bytes, u32 off, u32 off_ps)
{
    struct ndm_zone *zone = rq->zone;
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du->sch;
    u32 bpc = rd_col_bytes(zone);
    u32 wb_bytes = (u32)zone->rd_blk_sz;
    u32 p = rd_col_wb(rq, c);
    u32 i = p & (rd_wbs_per_page(zone) - 1);
    u8 bit = (u8)(1u << c);
    u32 k = (rq->sp_mask & bit) ? rd_wbs_per_page(zone) : 0;

    if (rq->recov_mask & bit) {
        struct rdb_dw_info *ws = &md->rdb_dw_info[c];
        if (ws->rb_status[0]) {
            rq->skip_mask[c] = 1;
            rq->slice_status[c][0] = ws->rb_status[0];
        }
        if (ws->rb_status[1]) {
            rq->skip_mask[c] = 2;
            rq->slice_status[c][1] = ws->rb_status[1];
        }
        u64 src = (u64)(i + k) * wb_bytes + (u64)c * bpc + off;
        if (!md->rdb_buf || src + bytes > md->rdb_len)
            sch_freeze_card(zone, "Recovery buffer too small for read(off=%llu, len=%u, DU=%d)",
                            (unsigned long long)src, bytes, (int)du->du_no);
        copy_col(ic, rq, c, static_cast<const u8 *>(md->rdb_buf) + src, bytes, st->host_off);
    } else if (rq->wlc_mask & bit) {
        u32 pg = get_wb_in_eb(rq);
        int type = rd_page_type(pg);
        if (type < 0)
            sch_freeze_card(zone, "Invalid request to read from cached wb WB %d type %d second_plane_mask 0x%x", (int)p,
                            type, rq->sp_mask);
        struct dmadesc *cd = wlc_cached_desc(rq, (rq->sp_mask & bit) != 0);
        if (!cd)
            sch_freeze_card(zone, "Cached dma desc is NULL ");
        u64 src = (u64)off + (u64)c * bpc + (u64)i * wb_bytes;
        u8 *dst = rd_target_cpu(ic, rq);
        u32 copied = 0;
        if (!dst ||
            copy_from_dma_desc(dst + st->host_off, &cd, 1, src, bytes, &rq->iou->comp_word, &copied)) {
            PXM_ERR(zone->ctrl, "Failed copy from wlcache dram(off_in_user_dram: %d, len: %d, col=%d, DU=%d).\n",
                    (int)src, (int)bytes, (int)c, (int)du->du_no);
            sch_freeze_card(zone, "Copy from WLC DRAM fail(DU=%d)", (int)du->du_no);
        }
        if (copied)
            rq->iou->copied_cols |= bit;
    } else if (rq->hcopy_mask & bit) {
        u64 src = (u64)off + (u64)c * bpc + (u64)i * wb_bytes;
        if (md->rdb_dp && ((p / rd_wbs_per_eb(zone)) & 1))
            src += (zone->wr_data_sz << (zone->dev->v2x_flag ? 1 : 0)) / 2;
        u8 *dst = rd_target_cpu(ic, rq);
        u32 copied = 0;
        if (!dst || copy_from_dma_desc(dst + st->host_off, md->rdb_hdesc, 2, src, bytes, &rq->iou->comp_word,
                                       &copied)) {
            PXM_ERR(zone->ctrl, "Failed copy from user dram(off_in_user_dram: %d, len: %d, col=%d, DU=%d).\n",
                    (int)src, (int)bytes, (int)c, (int)du->du_no);
            dump_user_dram_dma_desc_in_rdbdw_ctx(du, md);
            sch_freeze_card(zone, "Copy from user DRAM buf fail(DU=%d)", (int)du->du_no);
        }
        if (copied)
            rq->iou->copied_cols |= bit;
    } else if (rq->skip_mask[c] != 3) {
        u32 soff = (rq->sram_mask & bit) ? ((i + k) * bpc) >> SLICES_PER_COL_SHIFT : 0;
        u32 sram = get_update_sram_for_fe_rd_slow(ic, du, rq, soff, c) + off_ps;
        u16 tag = (u16)(st->tag_base + st->tag_off + c);
        u64 extra = st->sample | skip_bits(rq, c);
        if (st->first)
            extra |= (u64)st->nfe << CTLOP_COUNT_SHIFT;
        *st->op++ = rd_fe_op(ic, rq, c, tag, sram, bytes, rd_target_dma(ic, rq) + st->host_off, extra);
        st->used |= (u8)(1u << ((st->tag_off + c) & 7));
        st->first = 0;
    }
    st->host_off += bytes;
}

void issue_rd_slow(struct mscb_sch *ic, struct msc_req *rq)
{
    struct ndm_zone *zone = rq->zone;
    u32 s = rd_tag_shift(ic->dev);
    u32 bpc = rd_col_bytes(zone);
    u8 skip3 = 0, anyskip = 0;

    for (u32 i = 0; i < rq->ncols; i++) {
        u32 c = rq->cols[i];
        if (rq->skip_mask[c])
            anyskip = 1;
        if (rq->skip_mask[c] == 3)
            skip3 |= (u8)(1u << c);
    }
    u8 no_flash = rq->sram_mask | rq->recov_mask | rq->hcopy_mask | rq->wlc_mask | skip3;
    u8 no_fe = rq->recov_mask | rq->hcopy_mask | rq->wlc_mask | skip3;
    u32 nfe = 0;
    for (u32 i = 0; i < rq->ncols; i++)
        if (!(no_fe & (1u << rq->cols[i])))
            nfe++;

    struct fe_rd_state st = {};
    if (!no_flash && !anyskip) {
        if ((ic->issue_ctr[rq->op] & 0x7FF) == 0) {
            rq->rflags |= RQF_SAMPLED;
            st.sample = CTLOP_SAMPLE;
        }
        ic->issue_ctr[rq->op]++;
    }

    st.op = ic->ops;
    u32 nbe = 0;
    for (u32 i = 0; i < rq->ncols; i++) {
        u32 c = rq->cols[i];
        if (no_flash & (1u << c))
            continue;
        if (zone->wl_cache)
            validate_rd_on_stable_page(rq, ic, c);
        *st.op++ = rd_be_op(ic, rq, c, (u16)((rq->mtags[0] << s) + c), st.sample | skip_bits(rq, c));
        st.used |= (u8)(1u << (c & 7));
        nbe++;
    }
    if (nbe) {
        mp_ctr_add(&ic->dev->zone_stats[zone->pos % NDM_MAX_ZONES].zone_flash_read_bytes, (u64)nbe * bpc);
        ic->stat.rd_issued++;
    }

    /* front-end numbering as the fast paths' */
    st.tag_off = (u16)zone->ncols;
    st.tag_base = (u16)(rq->mtags[0] << s);
    if (st.tag_off == (1u << s) && rq->nmtags > 1) {
        st.tag_off = 0;
        st.tag_base = (u16)(rq->mtags[1] << s);
    }
    if (rq->nmtags > 1) {
        st.tag_off = 0;
        st.tag_base = (u16)(rq->mtags[rq->nmtags - 1] << s);
    }
    st.nfe = nfe;
    st.first = 1;

    for (u32 i = 0; i < rq->ncols; i++) {
        u32 c = rq->cols[i];
        if (i == 0) {
            u32 bytes = rq->ncols == 1 ? rq->last_col_len : bpc - rq->first_col_off[0];
            issue_fe_rd_slow_one_col(ic, rq, &st, c, bytes, rq->first_col_off[0], rq->first_col_off_ps);
        } else if (i + 1 < rq->ncols) {
            issue_fe_rd_slow_one_col(ic, rq, &st, c, bpc, 0, 0);
        } else {
            issue_fe_rd_slow_one_col(ic, rq, &st, c, rq->last_col_len, 0, 0);
        }
    }

    chk_rel_user_dram_ref_cnt(rq->du, rq->du->sch, rq);

    /* Columns copied by the CPU already subtracted into the unit's check
     * value: the card's word must add to it, not replace it. */
    if (rq->iou->copied_cols && nfe)
        rq->rflags |= MSC_REQ_SI_FLAG_CSUM_ACCUM;

    if (!nfe) {
        rd_first_mtag(ic, rq)->frees++;
        release_rate_limit_credits_on_rq(rq, 0);
        rq->rflags |= RQF_NO_ISSUE;
        move_rq_to_compq(rq);
        return;
    }
    if (rq->rflags & RQF_SAMPLED)
        rd_first_mtag(ic, rq)->sampled_cols = st.used;
    issue_op_to_hw(ic->mscb->ctrl, ic->sds, ic->ops, (u32)((char *)st.op - (char *)ic->ops));
}

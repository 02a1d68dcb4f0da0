/* Sub-Bi-Read issue: one plane of every column of a WB, read where the
 * alternate-location scan found that plane's data (in place, at the DU's
 * first or second alternate write location). Runs in the MSCB's issue
 * context; shares the read path's tags, chains and read SRAM buffers.
 */
#include "diagnostic/pxmdebug.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_alt.h"
#include "sch/core/sch_freeze.h"
#include "sch/comp/comp_int.h"
#include "sch/issue/sch_read.h"
#include "ndm/sch_tables.h"

namespace {

constexpr u32 ALT_NO_BLK = 0xFFFFFFFFu;
constexpr u32 DW_NOT_READY = 0;
constexpr u8 SKIP_COL = 3;

u32 zone_cols(const struct ndm_zone *zone)
{
    return zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS;
}

/* Tag slots of every column fit in as few mtags as the table's count asks. */
u32 subbi_mtags_needed(const struct ndm_zone *zone)
{
    u32 s = rd_tag_shift(zone->dev);
    u32 slots = op_static_info[MSC_OP_SUB_BI_READ].count * zone_cols(zone);
    u32 n = (slots + (1u << s) - 1) >> s;
    return n ? n : 1;
}

u32 eb_mask(const struct ndm_zone *zone)
{
    return ~(rd_wbs_per_eb(zone) - 1);
}

bool alt_found(u32 st)
{
    return st == ALT_ST_ALT1 || st == ALT_ST_ALT2;
}

/* Skip bits of an op on a column with one plane left out. */
u64 plane_skip_bits(u8 skip)
{
    if (skip == 2)
        return CTLOP_SKIP1;
    if (skip == 1)
        return CTLOP_SKIP0;
    return 0;
}

/* Which columns are read and from which block; returns with rq->skip_mask
 * final and blocks[] set for the columns read. */
void choose_blocks(struct mscb_sch *ic, struct msc_req *rq, u32 p, u32 *blocks)
{
    struct ndm_zone *zone = rq->zone;
    struct mscb_sch_state *ms = ic->mscb;
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du->sch;
    const u32 wb = rq->pa.blk;
    const u32 m = wb & eb_mask(zone);
    const bool page_first = (wb & ~(rd_wbs_per_page(zone) - 1)) == wb;

    for (u32 c = 0; c < zone_cols(zone); c++) {
        const auto &a = ms->alt_scan[2 * c];
        const auto &b = ms->alt_scan[2 * c + 1];
        bool read = false;

        if ((a.alt_state == ALT_ST_NONE && b.alt_state == ALT_ST_NONE) ||
            (a.alt_state == ALT_ST_SKIPPED && b.alt_state == ALT_ST_SKIPPED)) {
            read = false;
        } else if (alt_found(a.alt_state) && a.orig_pbn != ALT_NO_BLK && a.orig_pbn == m) {
            if (alt_found(b.alt_state) && b.orig_pbn != a.orig_pbn) {
                PXM_ERR(zone->ctrl,
                        "Alt-scan resulted in differing orig blks in a column(orig_a=%d, orig_b=%d, rq_b=%d, st_a=%d, "
                        "st_b=%d, du=%d.\n",
                        (int)a.orig_pbn, (int)b.orig_pbn, (int)wb, (int)a.alt_state, (int)b.alt_state,
                        (int)du->du_no);
                sch_freeze_card(zone, "Invalid blkb from alt-scan.");
            }
            read = true;
        } else if (alt_found(b.alt_state) && b.orig_pbn != ALT_NO_BLK && b.orig_pbn == m) {
            read = true;
        }
        if (!read) {
            rq->skip_mask[c] = SKIP_COL;
            continue;
        }

        /* The scan runs before any delayed write may start on the DU, so
         * the write state is ours to set without the DU lock. */
        if (page_first) {
            struct rdb_dw_info *ws = &md->rdb_dw_info[c];
            if (p == 0) {
                ws->dw_open_blk = wb;
                ws->dw_col_flags = 0;
                du->plane_type = (u16)((du->plane_type & ~(3u << (2 * c))) | (1u << (2 * c)));
                ws->rb_status[0] = rq->slice_status[c][1];
            } else {
                ws->rb_status[1] = rq->slice_status[c][2];
            }
        }

        u32 st = ms->alt_scan[2 * c + p].alt_state;
        switch (st) {
        case ALT_ST_NONE:
            blocks[c] = wb;
            break;
        case ALT_ST_ALT1:
            blocks[c] = ms->alt1.blk + (wb - m);
            break;
        case ALT_ST_ALT2:
            blocks[c] = ms->alt2.blk + (wb - m);
            break;
        case ALT_ST_SKIPPED:
            blocks[c] = ~0u;
            rq->skip_mask[c] |= (u8)(1u << p);
            break;
        default:
            PXM_ERR(zone->ctrl, "Inval Alt type %d during sub-bi read(DU=%d).\n", (int)st, (int)du->du_no);
            sch_freeze_card(zone, "Inval-Alt-Type");
        }
    }
}

} // namespace

u32 ndm_sub_bi_read_lanes(struct ndm_zone *zone, s64 offset)
{
    struct ndm_pbn pa;
    if (lbn2pbn(zone, offset, &pa) || pa.du >= zone->num_dus)
        return 0;
    const struct mscb_sch_state *ms = zone->dus[pa.du].mscb;
    if (!ms)
        return 0;
    const u32 m = pa.blk & eb_mask(zone);
    u32 lanes = 0;
    for (u32 c = 0; c < zone_cols(zone); c++) {
        const auto &a = ms->alt_scan[2 * c];
        const auto &b = ms->alt_scan[2 * c + 1];
        const bool read = (alt_found(a.alt_state) && a.orig_pbn != ALT_NO_BLK && a.orig_pbn == m) ||
                          (alt_found(b.alt_state) && b.orig_pbn != ALT_NO_BLK && b.orig_pbn == m);
        for (u32 p = 0; read && p < 2; p++)
            if (ms->alt_scan[2 * c + p].alt_state != ALT_ST_SKIPPED)
                lanes |= 1u << (2 * c + p);
    }
    return lanes;
}

int prep_nolock_for_sub_bi_rd(struct msc_req *rq)
{
    struct ndm_zone *zone = rq->zone;
    u32 n = zone_cols(zone);

    /* The read-back buffer takes a whole read block of every column. */
    if (rq->len != zone->rd_blk_sz)
        sch_freeze_card(zone, " rb-size %llu, len %d\n", (unsigned long long)zone->rd_blk_sz, (int)rq->len);
    /* Both planes' requests of the unit add to its check value. */
    rq->rflags |= MSC_REQ_SI_FLAG_CSUM_ACCUM;
    /* Every column, whole: one plane of each is read into the bounce buffer
     * at the column's place; never straight into the caller's buffer. */
    rq->ncols = (u8)n;
    for (u32 i = 0; i < n; i++) {
        rq->cols[i] = (u8)i;
        rq->first_col_off[i] = 0;
    }
    rq->wrap_mask = 0;
    rq->last_col_len = (u32)zone->col_rd_sz;
    return 0;
}

int prep_and_issue_sub_bi_rd(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q)
{
    struct ndm_zone *zone = rq->zone;
    struct ndm_dev *dev = ic->dev;
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du->sch;
    const u32 ncols = zone_cols(zone);

    for (u32 c = 0; c < ncols; c++) {
        if (md->dw_info[c].st == DW_NOT_READY)
            continue;
        /* The DU's overlap flag comes with delayed-write issue: none is set
         * before it. */
        PXM_ERR(zone->ctrl, "SUB_BI_RD invalid state.  Zone=%s DU=%d Column=%d rq_flags 0x%08x overlap=%d\n",
                zone->name, (int)du->du_no, (int)c, (u32)rq->uflags, 0);
        set_status_and_fail_op_noissue(ic->sds, rq, q, 14, (u8)c);
        return 0;
    }

    if (sch_take_mtags(ic, &ic->rd_dtp[0].tp, rq, subbi_mtags_needed(zone), MTAG_OWN_LAST))
        return -12;

    if (q && msc_req_queue_pop(q) != rq)
        sch_freeze_card(zone, "rq != currq");

    u32 pf = rq->uflags & (MSC_UFLAG_SUBBI_FIRST | MSC_UFLAG_SUBBI_SECOND);
    if (pf != MSC_UFLAG_SUBBI_FIRST && pf != MSC_UFLAG_SUBBI_SECOND)
        sch_freeze_card(zone, "Invalid flags 0x%x received in sub-bi-rd.", pf);
    const u32 p = pf == MSC_UFLAG_SUBBI_FIRST ? 0 : 1;

    u32 blocks[NDM_MAX_COLUMNS] = {};
    choose_blocks(ic, rq, p, blocks);

    const u32 s = rd_tag_shift(dev);
    const u16 first = rq->mtags[0];
    struct mtag_rec *own = rd_first_mtag(ic, rq);
    const u32 cmd = ctlop_cmd_word(dev, UCODE_INSTR_READ);
    struct ctl_op *ops = ic->ops;
    u32 nops = 0;

    /* The read path's back-end builder reads the request's own WB; here
     * each column has its block of the scan. */
    for (u32 c = 0; c < ncols; c++) {
        if (rq->skip_mask[c] == SKIP_COL)
            continue;
        if (zone->wl_cache)
            validate_rd_on_stable_page(rq, ic, c);
        struct mscb_col_state *cs = &ic->cols[c];
        const struct mdb_col *col = &md->cols[c];
        const u32 sel = cs->two_slots ? cs->rd_sel & 1 : 0;
        const u16 tag = (u16)((first << s) + c);

        ops[nops].w0 = CTLOP_BE_READ | tag | ctlop_chain(zone, tag, cs->chain_tag, cs->dep_kind) |
                       ctlop_chan_code(col->chan) | (u64)(col->schan & 3) << 56 | (u64)(col->chan & 3) << 58 |
                       (u64)(col->lmslice & 7) << 60 | plane_skip_bits(rq->skip_mask[c]);
        ops[nops].w1 = ctlop_page_word1(dev, col, blocks[c], cs->rd_sram_blk[sel], cmd, 0, 0);
        nops++;
        cs->chain_tag = tag;
        cs->dep_kind = 1;
        ic->last_op_kind = rq->op;
    }
    const u32 nbe = nops;

    if (!nbe) {
        own->frees++;
        rq->rflags |= RQF_NO_ISSUE;
        move_rq_to_compq(rq);
        return 0;
    }

    /* Skipped columns keep their place in the bounce buffer. */
    const u32 bpc = rd_col_bytes(zone);
    const u64 dma = own->dma_addr;
    for (u32 c = 0; c < ncols; c++) {
        if (rq->skip_mask[c] == SKIP_COL)
            continue;
        struct mscb_col_state *cs = &ic->cols[c];
        const u32 sel = cs->two_slots ? cs->rd_sel & 1 : 0;
        u64 extra = plane_skip_bits(rq->skip_mask[c]);
        if (nops == nbe)
            extra |= (u64)nbe << CTLOP_COUNT_SHIFT;
        ops[nops++] = rd_fe_op(ic, rq, c, rd_fe_tag(ic, rq, c), cs->rd_sram_slot[sel], bpc, dma + (u64)c * bpc, extra);
        if (cs->two_slots)
            cs->rd_sel ^= 1;
    }

    issue_op_to_hw(ic->mscb->ctrl, ic->sds, ops, nops * (u32)sizeof(struct ctl_op));
    return 0;
}

/* Rules the issue and completion paths share: skip statuses and bad-block
 * reasons, the per-column state setters, write-buffer geometry, word-line
 * stability, the write order of an erase block and the write-buffer pool
 * of a write. None takes a lock. */
#include "sch/issue/sch_rules.h"

#include "diagnostic/pxmdebug.h"
#include "port/src/io/misc_intr.h"
#include "port/src/module/port_api.h"
#include "sch/core/sch_freeze.h"
#include "ndm/wlc.h"

#define ZONE_FLAG_NO_WR_ORDER 0x8   /* cap_mask: the write-order check is off */
#define BLKB_NONE 0x7FFFFFFFu
#define LWB_NONE (-1)

namespace {

inline u32 rq_nio_op(const struct msc_req *rq) { return rq->zio ? rq->zio->nio.op : NIO_OP_MAX; }

inline u32 page_shift(const struct ndm_zone *zone)
{
    return zone->wr_mult > 1 ? (u32)__builtin_ctz(zone->wr_mult) : 0;
}

inline u32 pages_per_eb(const struct ndm_zone *zone)
{
    u32 ps = page_shift(zone);
    return zone->eb_shift > ps ? 1u << (zone->eb_shift - ps) : 1u;
}

/* The column's last written page of erase block e; -1 when none or when the
 * table does not reach e. */
s32 last_wr(const struct mscb_sch *ic, u32 col, u32 e)
{
    const struct mscb_col_state *cs = &ic->cols[col];
    if (!cs->eb_last_wr || e >= ic->dev->params->eb_per_subchannel)
        return LWB_NONE;
    return cs->eb_last_wr[e];
}

inline u32 rq_eb(const struct msc_req *rq) { return rq->pa.blk >> rq->zone->eb_shift; }

void mark_wr_sram(struct msc_req *rq, u8 n, bool busy, u32 state)
{
    struct ndm_dev *dev = rq->zone->dev;
    const struct ndm_du *du = rq->du;
    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        const struct ndm_col_map *cm = &du->cols[c];
        for (u32 j = 0; j < n; j++) {
            const u32 slot = (du->wr_sram_blk[c] + rq->sram_slot[c] + j) & 0xFF;
            if (WARN_ON(cm->mslice >= NDM_WR_SRAM_MSLS || cm->chan >= NDM_WR_SRAM_CHANS || slot >= NDM_WR_SRAM_BLKS))
                continue;
            struct ndm_dev::wr_sram_blk *b = &dev->wr_sram_tbl[cm->mslice][cm->chan][slot];
            if (busy) {
                b->state = 1;
                b->owner = du->du_no;
                b->op_kind = rq->op;
            } else {
                b->state = state;
            }
        }
    }
}

void dump_io_for_wr_order(struct msc_req *rq)
{
    struct pxmdebug_ctrl *dbg = rq->zone->ctrl;
    if (!rq->zio)
        return;
    struct nio *io = &rq->zio->nio;
    PXM_ERR(dbg, "%s: iot %p flags 0x%x cnt %d op %d iou %p iodesc %p need_estatus_scan=%d wlc %d\n",
            "OUT_OF_ORDER_WRITE", (void *)io, io->flags, io->cnt, (int)io->op, (void *)io->iou, (void *)io->iodesc,
            (int)(io->status & NIO_STATUS_NEED_ESTATUS_SCAN), (int)io->wlc_type);
    for (int d = 0; d < 2; d++) {
        const struct dmadesc *dd = io->dmadesc[d];
        if (dd)
            PXM_ERR(dbg, "dmadesc %d cpuaddr 0x%p dmaaddr 0x%llx len %ld\n", d, dd->cpuaddr,
                    (unsigned long long)dd->dmaaddr, (long)dd->len);
    }
    if (!io->iou)
        return;
    const struct iodesc *iod = io->iodesc;
    for (s32 u = 0; u < io->cnt; u++) {
        const struct iounit *iu = &io->iou[u];
        const bool dp = iu->flags & IOU_FLAG_DOUBLE_PLANE;
        PXM_ERR(dbg, " iou[%lld] offset 0x%llx len 0x%x flags 0x%x skip0: 0x%x skip1: 0x%x p0_status=(0x%x,%d,%d) p0_det_status=0x%llx",
                (long long)u, (unsigned long long)iu->offset, (u32)iu->len, iu->flags, iu->skip_slice_mask[0],
                iu->skip_slice_mask[1], iu->p0_status, 0, 0, (unsigned long long)iu->p0_det_status);
        if (dp)
            PXM_ERR(dbg, "p1_status=(0x%x,%d,%d) p1_det_status=0x%llx\n", iu->p1_status, 0, 0,
                    (unsigned long long)iu->p1_det_status);
        else
            PXM_ERR(dbg, "\n");
        const bool bufs = io->op == NIO_OP_READ || io->op == NIO_OP_WRITE || io->op == NIO_OP_SUB_BI_READ ||
                          (io->op == NIO_OP_DW && (iu->flags & IOU_FLAG_DW_WRITE));
        if (!bufs || !iod)
            continue;
        for (s64 covered = 0; covered < iu->len && iod->len > 0; iod++) {
            PXM_ERR(dbg, "    iod[%lld] ptr %p addr %p len 0x%x dmadesc_id %u\n", (long long)(iod - io->iodesc),
                    (const void *)iod, (void *)(uintptr_t)iod->addr, (u32)iod->len, (u32)iod->dmadesc_id);
            covered += iod->len;
        }
    }
}

} // namespace

/* ---- status rules ---- */

u8 get_skip_missing_schan_status(struct msc_req *rq)
{
    switch (rq->op) {
    case MSC_OP_READ:
    case MSC_OP_SUB_BI_READ:
        return 6;
    case MSC_OP_NONDW_WR:
        return 9;
    default:
        return 0;
    }
}

u8 get_skip_bb_status(struct msc_req *rq)
{
    switch (rq->op) {
    case MSC_OP_ERASE:
        return 0;
    case MSC_OP_READ:
    case MSC_OP_ALT_SCAN:
    case MSC_OP_SUB_BI_READ:
        return 6;
    default:
        sch_freeze_card(rq->zone, "SKIP_BB status requested for invalid opcode %d", (int)rq->op);
    }
}

u8 get_bb_reason(u32 op, u8 status)
{
    if (!status || op > MSC_OP_SUB_BI_READ)
        return 15;
    switch (op) {
    case MSC_OP_READ:
    case MSC_OP_SUB_BI_READ:
        if (status == 1)
            return 12;
        if (status == 6)
            return 3;
        if (status == 5 || status == 13)
            return 0;
        return 15;
    case MSC_OP_DW_COMMIT:
    case MSC_OP_NONDW_WR:
        return is_flash_wr_err(status) ? 9 : 15;
    case MSC_OP_ERASE:
        return 10;
    default:
        return 15;
    }
}

int is_flash_wr_err(u8 status) { return status >= 9 && status <= 12; }

int is_wow_combined_status(const struct err_queue_info *ei)
{
    const u64 combined = (u64)ei->status[0] | ((u64)ei->status[1] << 32);
    return (combined & 0x800000008000ull) != 0;
}

int is_inval_degraded_mode_op(struct msc_req *rq)
{
    switch (rq->op) {
    case MSC_OP_READ:
    case MSC_OP_ERASE:
    case MSC_OP_ALT_SET:
    case MSC_OP_ALT_SCAN:
    case MSC_OP_SUB_BI_READ:
        return 0;
    default:
        break;
    }
    for (u32 i = 0; i < rq->ncols; i++) {
        const u8 m = rq->skip_mask[rq->cols[i]];
        if (m == 1 || m == 2)
            return 1;
    }
    return 0;
}

/* ---- column and SRAM state ---- */

void set_mscb_dw_state_on_all_cols(struct msc_req *rq, u32 state)
{
    struct mdb_sch *md = rq->du->sch;
    for (u32 i = 0; i < rq->ncols; i++)
        md->dw_info[rq->cols[i]].st = state;
}

void set_busy_wr_sram_state_on_all_cols(struct msc_req *rq, u8 n) { mark_wr_sram(rq, n, true, 1); }

void set_idle_wr_sram_state_on_all_cols(struct msc_req *rq, u8 n, u32 state) { mark_wr_sram(rq, n, false, state); }

/* ---- geometry ---- */

u32 sch_page_in_eb(const struct ndm_zone *zone, u32 blk) { return (blk >> page_shift(zone)) & (pages_per_eb(zone) - 1); }

u32 get_wb_in_eb(struct msc_req *rq) { return sch_page_in_eb(rq->zone, rq->pa.blk); }

u32 get_col_from_last_wr_offset(struct ndm_zone *zone, u64 offset)
{
    const u64 r = zone->wr_blk_sz ? offset % zone->wr_blk_sz : offset;
    if (r >= zone->wr_data_sz)
        sch_freeze_card(zone, "Last write offset %llu unexpected", (unsigned long long)offset);
    return (u32)(r >> zone->col_shift);
}

u32 sch_dmawr_pool_idx(u32 len)
{
    if (len <= 1024)
        return 0;
    const u32 ceil_log2 = 32 - (u32)__builtin_clz(len - 1);
    return ceil_log2 - 10;
}

struct dma_wrbuf *get_dmawr_pool(struct mscb_sch *ic, struct msc_req *rq)
{
    u32 len = rq->len;
    if (rq->iou && (rq->iou->flags & IOU_FLAG_DEPENDENT) && !(rq->rflags & 0x20000) && rq->paired)
        len += rq->paired->len;
    const u32 i = sch_dmawr_pool_idx(len);
    return i < ic->nwrbufs ? &ic->wrbufs[i] : nullptr;
}

/* ---- word-line stability ---- */

void validate_rd_on_stable_page(struct msc_req *rq, struct mscb_sch *ic, u32 col)
{
    if (!rq->zio)
        return;
    const struct nio *io = &rq->zio->nio;
    if (io->flags & (NIO_FLAG_NO_WLC_STATE | NIO_FLAG_CHECK_WRITTEN))
        return;
    if (rq->iou && (rq->iou->flags & IOU_FLAG_WL_STAB))
        return;
    const u32 p = get_wb_in_eb(rq);
    if (p == 2 || p == 3)           /* no page type */
        return;
    const u32 e = rq_eb(rq);
    const s32 lwb = last_wr(ic, col, e);
    if (lwb == LWB_NONE || lwb <= 5)
        return;
    const bool lower = (p & 3) < 2;
    u32 limit = 4 * (p / 4) + (lower ? 11 : 7);
    if (limit > 511)
        limit = 511;
    if ((u32)lwb >= limit)
        return;
    if (rq->zone->wl_ctx_alloced)
        dump_wlc_state(rq->zone, rq->du->sch);
    PXM_INFO(rq->zone->ctrl,
             "CRITICAL: Read directed on unstable page. ctx=%d, DU=%d, EB=%d, WB=%d, off=%lld, LWB=%d, col=%d, curingwb=%d\n",
             (int)io->wlc_type, (int)rq->du->du_no, (int)e, (int)p, rq->iou ? (long long)rq->iou->offset : 0LL,
             (int)lwb, (int)col, (int)limit);
}

int has_last_written_wb_and_unstable(struct mscb_sch *ic, struct ndm_zone *zone, u32 eb)
{
    const u32 ncols = zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS;
    for (u32 c = 0; c < ncols; c++) {
        const s32 lwb = last_wr(ic, c, eb);
        if (lwb != LWB_NONE && lwb <= 10)
            return 1;
    }
    return 0;
}

int is_eb_unstable_for_erase(struct mscb_sch *ic, struct msc_req *rq, u32 eb)
{
    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        if (rq->skip_mask[c] == 3)
            continue;
        if (last_wr(ic, c, eb) < 11)
            return 1;
    }
    return 0;
}

/* ---- write order ---- */

int validate_update_wr_order_on_col(struct mscb_sch *ic, struct msc_req *rq, u32 blk, u32 mode, u32 col)
{
    struct ndm_zone *zone = rq->zone;
    struct mscb_col_state *cs = &ic->cols[col];
    const u32 e = blk >> zone->eb_shift;
    const u32 q = sch_page_in_eb(zone, blk);
    if (!cs->eb_last_wr || e >= ic->dev->params->eb_per_subchannel) {
        WARN_ON(1);
        return 0;
    }
    const s32 last = cs->eb_last_wr[e];
    int rc = 0;
    const bool off = (rq->iou && (rq->iou->flags & IOU_FLAG_NO_WR_ORDER_CHECK)) || (zone->cap_mask & ZONE_FLAG_NO_WR_ORDER);
    /* After a program that only one slice of the column took, the card
     * takes that page again on the other slice, and the next page on the
     * first: either may come. */
    const u16 split = cs->eb_split ? __atomic_exchange_n(&cs->eb_split[e], (u16)0, __ATOMIC_ACQ_REL) : 0;
    const bool split_again = split && (s64)q == (s64)last && q + 1 == split;
    if (!off && !split_again && !((q == 0 && last == LWB_NONE) || (s64)q == (s64)last + 1)) {
        PXM_ERR(zone->ctrl,
                "Out of order write received.  DU=%d blkb=%d die=%d wb=%u eb=%u wb_in_eb=%u last_wb_in_eb=%d last_blocked_wb_in_eb=%u plane_type=%u col=%d\n",
                (int)rq->du->du_no, (int)blk, (int)rq->du->cols[col].die, rq->pa.blk, e, q, (int)last,
                cs->eb_blocked ? (u32)cs->eb_blocked[e] : 0u, mode, (int)col);
        rc = -EINVAL;
    }
    if (split_again)
        rq->wr_again_mask |= (u8)(1u << col);
    __atomic_store_n(&cs->eb_last_wr[e], (s32)q, __ATOMIC_RELEASE);
    return rc;
}

/* The page goes back to the one before it, unless a later program of the
 * erase block was issued since. */
static void undo_wr_order_on_col(struct mscb_sch *ic, struct ndm_zone *zone, u32 blk, u32 col)
{
    struct mscb_col_state *cs = &ic->cols[col];
    const u32 e = blk >> zone->eb_shift;
    if (!cs->eb_last_wr || e >= ic->dev->params->eb_per_subchannel)
        return;
    s32 q = (s32)sch_page_in_eb(zone, blk);
    __atomic_compare_exchange_n(&cs->eb_last_wr[e], &q, q - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

/* The page may come again, unless a later program of the erase block was
 * issued since. */
static void split_wr_order_on_col(struct mscb_sch *ic, struct ndm_zone *zone, u32 blk, u32 col)
{
    struct mscb_col_state *cs = &ic->cols[col];
    const u32 e = blk >> zone->eb_shift;
    if (!cs->eb_last_wr || !cs->eb_split || e >= ic->dev->params->eb_per_subchannel)
        return;
    const u32 q = sch_page_in_eb(zone, blk);
    if (__atomic_load_n(&cs->eb_last_wr[e], __ATOMIC_ACQUIRE) == (s32)q)
        __atomic_store_n(&cs->eb_split[e], (u16)(q + 1), __ATOMIC_RELEASE);
}

static void on_failed_col(struct msc_req *rq, u32 col, void (*fn)(struct mscb_sch *, struct ndm_zone *, u32, u32))
{
    struct ndm_zone *zone = rq->zone;
    /* Without the check the record's earlier page is not known. */
    if ((rq->iou && (rq->iou->flags & IOU_FLAG_NO_WR_ORDER_CHECK)) || (zone->cap_mask & ZONE_FLAG_NO_WR_ORDER))
        return;
    const u32 m = (rq->plane_modes >> (2 * col)) & 3;
    if (m == 0 || !rq->du || !rq->du->sch || !rq->du->sch->mscb)
        return;
    const u32 base = zone->blk_base[m];
    if (base == BLKB_NONE)
        return;
    struct mscb_sch *ic = rq->du->sch->mscb;
    fn(ic, zone, base + rq->pa.blk, col);
    if (m == 3)
        fn(ic, zone, base + rq->pa.blk + (1u << zone->eb_shift), col);
}

void undo_wr_order_on_failed_col(struct msc_req *rq, u32 col) { on_failed_col(rq, col, undo_wr_order_on_col); }

void split_wr_order_on_failed_col(struct msc_req *rq, u32 col) { on_failed_col(rq, col, split_wr_order_on_col); }

void split_wr_order_on_written_cols(struct msc_req *rq)
{
    for (u32 i = 0; i < rq->ncols; i++)
        on_failed_col(rq, rq->cols[i], split_wr_order_on_col);
}

void validate_update_wr_order(struct mscb_sch *ic, struct msc_req *rq)
{
    struct ndm_zone *zone = rq->zone;
    bool failed = false;
    rq->wr_again_mask = 0;
    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        const u32 m = (rq->plane_modes >> (2 * c)) & 3;
        if (m == 0)                 /* column left out: no block to order */
            continue;
        const u32 base = zone->blk_base[m];
        if (base == BLKB_NONE)
            sch_freeze_card(zone, "%s() : Invalid plane_type %d off=0x%x", "get_blkb_for_col_from_plane_type", (int)m,
                            base);
        const u32 blk = base + rq->pa.blk;
        if (validate_update_wr_order_on_col(ic, rq, blk, m, c))
            failed = true;
        if (m == 3 && validate_update_wr_order_on_col(ic, rq, blk + (1u << zone->eb_shift), m, c))
            failed = true;
    }
    if (failed) {
        dump_io_for_wr_order(rq);
        sch_freeze_card(zone, "%s(): OUT_OF_ORDER_WRITE", "validate_update_wr_order");
    }
}

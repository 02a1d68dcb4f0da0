/* Error and early responses of a tag, the per-slice status consolidation and
 * the per-operation completion updates of slow reads and DW-Commits. */
#include "comp_int.h"

#include "diagnostic/pxmdebug.h"
#include "ndm_alt.h"
#include "port/src/misc_intr.h"
#include "sch_freeze.h"
#include "sch_issue.h"
#include "sch_queue.h"
#include "sch_rules.h"
#include "sch_tables.h"

namespace {

/* Hardware tags per meta-tag of a second-generation card, as a shift. */
constexpr u32 RESP_TAG_SHIFT = 3;
// A tag splits into meta-tag and sub-tag: 0x2B gives meta-tag 5 and sub-tag 3.
constexpr u32 RESP_STAG_MASK = (1u << RESP_TAG_SHIFT) - 1;
constexpr u32 SLICES_PER_COL_SHIFT = 1;

/* Per column: byte 0 the issue's, bytes 1-2 the slice codes of the
 * column's two slices, bytes 3-4 their plane failure masks. */
constexpr u32 SS_CODE = 1;
// Slice 1 of a column thus has its code in byte 2 and its failure mask in byte 4.
constexpr u32 SS_FAIL = 3;

constexpr u32 ERRQ_BACK_END = 0x600000;
constexpr u32 ERRQ_DMA_FORCED = 0;

// The numeric order matters: consolidate_slice_status takes the largest code as the worst and
// counts codes from BLK_RETRY up towards the multiple-error bit.
constexpr u32 BLK_ERASED = 3;
constexpr u32 BLK_RETRY = 4;
constexpr u32 BLK_PART_ERASED = 5;
constexpr u32 BLK_UE = 6;
constexpr u32 BLK_ALT1_USED = 10;
constexpr u32 BLK_ALT2_FAIL = 12;

// Layout of a plane byte: code in bits 0-3, index of the worst slice in bits 4-6, multiple-error
// mark in bit 7. Code 6 at slice 5 with the mark set is 0xD6.
constexpr u8 PB_CODE = 0x0F;
constexpr u32 PB_IDX_SHIFT = 4;
constexpr u8 PB_IDX = 0x70;
constexpr u8 PB_MULTI = 0x80;

constexpr u8 RETRY_FINAL = 0xFF;
constexpr u32 SLOT_HANDED_OVER = 2;        /* freed by the last reader's completion */

// The tag comes from a response entry, so controller and meta-tag are checked against the tables
// before indexing.
struct mtag_rec *rec_of(struct sch_dev_state *sds, u32 ctrl, u16 tag)
{
    const u32 mt = (u32)tag >> RESP_TAG_SHIFT;
    PXM_ASSERT(ctrl < sds->num_ctrls && mt < sds->ctrls[ctrl].nmtags);
    return &sds->ctrls[ctrl].mtags[mt];
}

// Views the plane's detail field as bytes, one per slice position.
u8 *det_of(struct iounit *iou, u32 plane)
{
    return reinterpret_cast<u8 *>(plane ? &iou->p1_det_status : &iou->p0_det_status);
}

// Maps hardware error bits to a block status and adjusts it to the card. Without HW_CAP_ALT2 code
// 12 becomes 11. A DW-Commit whose first dw_tbl entry has non_ewt set must not report 10 to 12,
// which freezes the card, while its 9 is reported as 10.
u8 get_be_status(struct msc_req *rq, u32 bits)
{
    u8 code = sch_be_status(rq->op, bits);
    struct mdb_sch *md = rq->du ? rq->du->sch : nullptr;
    const bool noewt = rq->op == MSC_OP_DW_COMMIT && md && md->dw_tbl[0].non_ewt;
    if (!noewt) {
        if (code == BLK_ALT2_FAIL && !(rq->zone->dev->hw_cap_mask & HW_CAP_ALT2))
            code = BLK_ALT2_FAIL - 1;
        return code;
    }
    if (code >= BLK_ALT1_USED && code <= BLK_ALT2_FAIL) {
        PXM_LOG(rq->zone->ctrl, 3, 'E', 0x02, "", "Unexpected status %d for noewt DW(hwerr: %d, DU=%d).\n", (int)code,
                (int)bits, (int)rq->du->du_no);
        sch_freeze_card(rq->zone, "Invalid error status for noewt dw");
    }
    return code == 9 ? BLK_ALT1_USED : code;
}

void log_err_packet(struct msc_req *rq, const struct err_queue_info *ei)
{
    const u32 *w = ei->raw;
    PXM_LOG(rq->zone->ctrl, 3, 'E', 0x08, "", "ERROR PACKET :H %08x %08x %08x %08x %08x %08x %08x %08x L\n", w[7], w[6],
            w[5], w[4], w[3], w[2], w[1], w[0]);
}

/* The packet's per-plane statuses into the request's column slots. */
void process_einfo(struct msc_req *rq, const struct err_queue_info *ei)
{
    const u32 ncols = rq->zone->ncols ? rq->zone->ncols : 1;
    // The low tag bits select the column, which needs a power-of-two column count: with 4 columns,
    // tag 0x2B is column 3.
    const u32 c = ei->tag & (ncols - 1);
    // Planes that were never issued keep their slots as they are; the packet says nothing valid
    // about them.
    const u8 not_issued = rq->skip_mask[c];

    if (ei->resp_type == ERRQ_BACK_END) {
        // Only writes and erases keep the plane failure mask; for other operations it is stored as
        // 0.
        const bool keeps_mask = rq->op == MSC_OP_DW_COMMIT || rq->op == MSC_OP_NONDW_WR || rq->op == MSC_OP_ERASE;
        u8 bad = 0;
        for (u32 p = 0; p < 2; p++) {
            if (not_issued & (1u << p))
                continue;
            const u8 code = get_be_status(rq, ei->status[p]);
            rq->slice_status[c][SS_CODE + p] = code;
            rq->slice_status[c][SS_FAIL + p] = keeps_mask ? ei->plane_err[2 * p] : 0;
            // Collected over both planes, so both statuses are stored before the card is frozen.
            bad |= code == SCH_BLK_STATUS_UNEXPECTED;
        }
        /* a flash error is final: no re-issue */
        if (rq->op == MSC_OP_READ || rq->op == MSC_OP_SUB_BI_READ)
            rq->attempts = RETRY_FINAL;
        if (bad) {
            log_err_packet(rq, ei);
            sch_freeze_card(rq->zone, "Received NDM_BLOCK_STATUS_UNEXPECTED %d %x",
                            (rq->rflags & MSC_REQ_SI_FLAG_FORCED_ERR_PKT) ? 1 : 0, (unsigned)ei->tag);
        }
        return;
    }
    // These types replace only the status codes; the failure masks stay as they were.
    if (ei->resp_type == 0x400000 || ei->resp_type == 0x800000 || ei->resp_type == 0xC00000) {
        for (u32 p = 0; p < 2; p++)
            if (!(not_issued & (1u << p)))
                rq->slice_status[c][SS_CODE + p] = sch_fe_status(rq->op, ei->status[p]);
        /* a transfer error may be retried */
        if (rq->op == MSC_OP_READ && rq->attempts == RETRY_FINAL)
            rq->attempts = 0;
        return;
    }
    // A forced packet is expected only for a request flagged for it, and then changes no status.
    if (ei->resp_type == ERRQ_DMA_FORCED) {
        if (rq->rflags & MSC_REQ_SI_FLAG_FORCED_ERR_PKT)
            return;
        log_err_packet(rq, ei);
        sch_freeze_card(rq->zone, "DMA Forced error packet received and was not expected.  opcode %d, si.flags %d",
                        (int)rq->op, (int)rq->rflags);
    }
    log_err_packet(rq, ei);
    sch_freeze_card(rq->zone, "Received unknown resp-type field %d in Err queue", (int)ei->resp_type);
}

/* The write group's queues drained now, or left to the scheduler worker. */
void wrq_pass(struct wrgrp *wg)
{
    if (!wg)
        return;
    // Whoever holds the drain lock may already be past the new work, so the group is marked for
    // the worker instead of waiting here.
    if (!wrgrp_drain_trylock(wg)) {
        sch_mark_wrq_pending(wg);
        return;
    }
    drain_wrq(wg);
    wrgrp_drain_unlock(wg);
}

// A double-plane write occupies two SRAM slots per column.
u8 wr_nslots(const struct msc_req *rq) { return (rq->uflags & MSC_RQ_DOUBLE_PLANE) ? 2 : 1; }

/* A response that names no request: nothing ties it to a zone. */
[[noreturn]] __printf(2, 3) void resp_freeze(struct ndm_dev *dev, const char *fmt, ...)
{
    char detail[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(detail, sizeof(detail), fmt, ap);
    va_end(ap);
    // With no zone at hand for sch_freeze_card, the frozen flag is set here, before the call that
    // does not return.
    WRITE_ONCE(dev->frozen, 1);
    pxmdebug_freeze(dev->ctrl, 0, "%s", detail);
}

} // namespace

// Takes the error packet that belongs to an error response and stores its statuses in the request.
// It completes nothing itself; consolidate_slice_status later reads the slots filled here.
void process_err_resp(struct sch_dev_state *sds, struct nand_fc *fc, u32 ctrl, u16 tag, u16 code)
{
    struct mtag_rec *e = rec_of(sds, ctrl, tag);
    const u32 mt = (u32)tag >> RESP_TAG_SHIFT, stag = tag & RESP_STAG_MASK;
    struct msc_req *rq = e->rq;

    if (!rq)
        resp_freeze(sds->dev, "Err Resp Recieved on ctrlr %d, tag 0x%x, ecode 0x%x when not expected.", (int)ctrl,
                        (unsigned)tag, (unsigned)code);
    // Equal counts mean no command is outstanding on this meta-tag: after 5 allocations and 5
    // frees, a further response has no owner.
    if (e->allocs <= e->frees)
        sch_freeze_card(rq->zone, "Unexpected %s response on tag=0x%x(mtag=0x%x stag=0x%x)(stats exp=0x%llx Got=0x%llx).",
                        "ERR", (unsigned)tag, mt, stag, (unsigned long long)e->allocs, (unsigned long long)e->frees);
    e->err_resp_per_stag[stag]++;

    // The first error clears the codes and masks of all columns, sparing the issue's byte 0. Later
    // errors of the same request skip this, or they would erase what other columns have reported.
    if (!(rq->rflags & MSC_REQ_SI_FLAG_SLOW_STATUS)) {
        for (u32 c = 0; c < NDM_MAX_COLUMNS; c++)
            memset(&rq->slice_status[c][SS_CODE], 0, 4);
        rq->rflags |= MSC_REQ_SI_FLAG_SLOW_STATUS;
    }

    /* The card writes a command's packet before its response; a packet of
     * another tag first would have to be kept for that tag. */
    struct err_queue_info ei;
    const int rc = nemi_nand_err_queue_get_info(fc, &ei, &sds->dev->frozen);
    if (rc)
        sch_freeze_card(rq->zone,
                        "ERROR: nemi_nand_err_queue_get_info returned %d, ctrlr %d, tag %d, mtag %d, stag %d, opcode %d, "
                        "err-bitmap 0x%x, fep-pending-stag-mask 0x%x, ecode 0x%x",
                        rc, (int)ctrl, (int)tag, (int)mt, (int)stag, (int)rq->op, 0u, e->fep_pend_stag_mask,
                        (unsigned)code);
    // Only the low 12 bits are compared, so packet tag 0x102B matches response tag 0x02B.
    if ((ei.tag & 0xFFF) != (tag & 0xFFF))
        sch_freeze_card(rq->zone, "Error packet of tag 0x%x ahead of tag 0x%x(ctrlr=%d, ecode 0x%x)", (unsigned)ei.tag,
                        (unsigned)tag, (int)ctrl, (unsigned)code);
    // This sub-tag's packet has arrived and is no longer awaited.
    e->fep_pend_stag_mask &= ~(1u << stag);
    process_einfo(rq, &ei);
}

void process_early_completion_resp(struct comp_state *cs, u32 ctrl, u16 tag, u16 w1)
{
    struct mtag_rec *e = rec_of(cs->sds, ctrl, tag);
    struct msc_req *rq = e->rq;

    if (!rq)
        resp_freeze(cs->sds->dev, "Completion Resp Received on ctrlr %d, tag 0x%x when not expected.", (int)ctrl,
                        (unsigned)tag);
    if (rq->op != MSC_OP_DW_COMMIT && rq->op != MSC_OP_NONDW_WR) {
        /* any other operation answers once: this is its completion */
        comp_complete_tag(cs, ctrl, tag, w1);
        return;
    }
    /* The data left the write SRAM: its slots may take the next write. */
    do_sch_updates_on_early_comp_for_wr(rq);
    // Set after the updates and with release order, so a thread that reads the flag with acquire
    // also sees them.
    if (rq->op == MSC_OP_NONDW_WR)
        __atomic_or_fetch(&rq->rflags, MSC_REQ_SI_FLAG_EARLY_DONE, __ATOMIC_RELEASE);
    // The freed slots may be what queued writes were waiting for.
    wrq_pass(rq->du->wg);
    // Tells the final completion that the early updates have run; 0xFFFF stands for not yet.
    if (rq->op == MSC_OP_DW_COMMIT)
        rq->du->sch->saved_wow_tag = tag;
}

// Folds the slice codes of one plane into its plane byte, then into the I/O unit and the request's
// zio. It starts from the byte already stored, so an earlier worse code normally survives.
void consolidate_slice_status(struct msc_req *rq, u32 plane)
{
    u8 pb = rq->plane_bytes[plane];
    u32 worst = pb & PB_CODE, idx = (pb & PB_IDX) >> PB_IDX_SHIFT;
    u32 issued = 0, erased = 0, ue = 0, high = 0, issued_mask = 0, er_mask = 0;
    bool both_ue = false;
    u8 *det = rq->iou ? det_of(rq->iou, plane) : nullptr;

    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        u32 col_ue = 0;
        for (u32 s = 0; s < 2; s++) {
            const u8 code = get_status_in_plane(rq, c, (int)plane, rq->slice_status[c][SS_CODE + s],
                                                rq->slice_status[c][SS_FAIL + s]);
            // Position counts the request's own columns: the third column's slice 1 is position 5.
            // The detail field takes 8 slices, so later ones are not recorded there.
            const u32 pos = (i << SLICES_PER_COL_SHIFT) + s;
            if (det && pos < 8)
                det[pos] = code;
            // Strictly greater, so the first slice with the worst code keeps the index.
            if (code > worst) {
                worst = code;
                // The index uses the real column number and keeps three bits: column 3, slice 1
                // gives 7, but column 5, slice 0 gives 10 & 7 = 2.
                idx = ((c << SLICES_PER_COL_SHIFT) + s) & 7;
            }
            // The counts and masks below cover issued slices only, so that erased == issued can
            // mean the whole read was erased.
            if (rq->skip_mask[c] & (1u << s))
                continue;
            issued++;
            issued_mask |= 1u << pos;
            if (code == BLK_ERASED)
                er_mask |= 1u << pos;
            erased += code == BLK_ERASED;
            ue += code == BLK_UE;
            col_ue += code == BLK_UE;
            high += code >= BLK_RETRY;
        }
        both_ue |= col_ue == 2;
    }

    u32 decided = worst;
    bool multi = high >= 2;
    const u32 nflags = rq->zio ? rq->zio->nio.flags : 0;
    // Erased slices are judged as a group. All erased is a plain erased block; one erased among
    // three good ones has worst code 3 and becomes BLK_PART_ERASED, 5.
    if (issued && erased == issued) {
        decided = BLK_ERASED;
    } else if (erased && worst <= BLK_RETRY) {
        const struct ndm_zone *z = rq->zone;
        const u32 rbn = rq->pa.blk;
        // With NIO_FLAG_NO_BB_CHECK a mixed result is logged as information, otherwise as an
        // error.
        const int sev_e = !(nflags & NIO_FLAG_NO_BB_CHECK);
        PXM_LOG(z->ctrl, sev_e ? 3 : 6, sev_e ? 'E' : 'I', 0x80, "",
                "%sPartial Erased Block Error: Op=%d(%s) iof=0x%x iouf=0x%x rqf=0x%x sif=0x%x RBN=%d WBN=%d EBN=%d "
                "DU=%d rboff=%d loff=%llu reconst_mask=0x%llx issued_mask=0x%x er_mask=0x%x wlc=%d.\n",
                sev_e ? "" : "s ", (int)rq->op, msc_req_stats_opstr[rq->stat_kind % SCH_NUM_STATS_KINDS], nflags,
                rq->iou ? rq->iou->flags : 0u, (unsigned)rq->uflags, rq->rflags, (int)rbn, (int)(rbn >> z->wr_rd_shift),
                (int)(rbn >> z->eb_shift), rq->du ? (int)rq->du->du_no : -1, (int)rq->pa.off,
                rq->iou ? (unsigned long long)rq->iou->offset : ~0ull,
                (unsigned long long)((1ull << (z->ncols << SLICES_PER_COL_SHIFT)) - 1), issued_mask, er_mask,
                (int)rq->wlc_mask);
        decided = BLK_PART_ERASED;
        multi = multi || erased > 1;
    } else if (rq->op == MSC_OP_READ && (nflags & NIO_FLAG_RD_CONSOLIDATE) && !both_ue && ue && erased &&
               ue + erased == issued) {
        // The majority decides: 3 erased against 1 uncorrectable gives erased, a tie of 2 to 2
        // gives BLK_UE.
        decided = erased > ue ? BLK_ERASED : BLK_UE;
    }
    // Once set in the plane byte, the multiple-error mark is never dropped here.
    multi = multi || (pb & PB_MULTI);

    rq->plane_bytes[plane] = (u8)((decided & PB_CODE) | (idx << PB_IDX_SHIFT) | (multi ? PB_MULTI : 0));

    if (!rq->iou || !rq->zio)
        return;
    u8 *ist = plane ? &rq->iou->p1_status : &rq->iou->p0_status;
    // The unit's status only gets worse: 6 replaces 3, an equal or lower code leaves it. The
    // atomic OR keeps flags that others set in the shared status word.
    if (decided > (u32)(*ist & PB_CODE)) {
        *ist = rq->plane_bytes[plane];
        __atomic_or_fetch(&rq->zio->nio.status, (u32)NIO_STATUS_IOU_RAISED, __ATOMIC_RELAXED);
    }
    // The first nonzero error stays as the zio's result.
    if (!rq->zio->sync_status)
        rq->zio->sync_status = blk_status_to_zio_status[*ist & PB_CODE];
}

// Drops the read's references to write SRAM. The last reader of a copy frees the blocks that the
// DW-Commit completion handed over.
void do_sch_updates_on_comp_for_rd_slow(struct msc_req *rq)
{
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du->sch;
    struct ndm_dev *dev = rq->zone->dev;
    bool freed = false;

    spin_lock(&du->lock);
    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        if (!(rq->sram_mask & (1u << c)))
            continue;
        struct rdb_dw_info *ws = &md->rdb_dw_info[c];
        /* the copy the read used, from the write's first slot */
        const u32 copy = rq->sram_slot[c] & 1;
        // A count already at zero is reported and skipped, since decrementing it would wrap.
        if (WARN_ON(!ws->sram_ref[copy]))
            continue;
        if (--ws->sram_ref[copy] || !rq->sram_nslots[c])
            continue;
        const struct ndm_col_map *cm = &du->cols[c];
        for (u32 j = 0; j < rq->sram_nslots[c]; j++) {
            // With block base 8, write slot 2, copy 1 and j 0 this is block 11.
            const u32 s = du->wr_sram_blk[c] + md->ws_slot[c] + copy + j;
            if (WARN_ON(cm->mslice >= NDM_WR_SRAM_MSLS || cm->chan >= NDM_WR_SRAM_CHANS || s >= NDM_WR_SRAM_BLKS))
                continue;
            struct ndm_dev::wr_sram_blk *b = &dev->wr_sram_tbl[cm->mslice][cm->chan][s];
            // Blocks in another state are not the reader's to free; the commit has not handed them
            // over.
            if (b->state == SLOT_HANDED_OVER) {
                b->state = 0;
                freed = true;
            }
        }
    }
    // Cleared under the lock, so a repeated call cannot drop the same references twice.
    rq->sram_mask = 0;
    spin_unlock(&du->lock);
    if (freed && md->wg)
        sch_mark_wrq_pending(md->wg);
}

void do_sch_updates_on_comp_for_dwcommit(struct msc_req *rq)
{
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du->sch;
    struct ndm_dev *dev = rq->zone->dev;
    const bool noewt = md->dw_tbl[0].non_ewt != 0;

    /* No early response stored its tag: its updates are still to run. */
    if (md->saved_wow_tag == 0xFFFF)
        do_sch_updates_on_early_comp_for_wr(rq);

    spin_lock(&du->lock);
    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        struct rdb_dw_info *ws = &md->rdb_dw_info[c];
        if (!noewt) {
            /* still read from SRAM: the last reader frees the blocks */
            const struct ndm_col_map *cm = &du->cols[c];
            for (u32 j = 0; j < wr_nslots(rq); j++) {
                const u32 s = du->wr_sram_blk[c] + rq->sram_slot[c] + j;
                // Decided under du->lock, which the reader's release also takes: either the count
                // is seen here and the reader frees the block, or it is zero and the block is free
                // now.
                if (cm->mslice < NDM_WR_SRAM_MSLS && cm->chan < NDM_WR_SRAM_CHANS && s < NDM_WR_SRAM_BLKS)
                    dev->wr_sram_tbl[cm->mslice][cm->chan][s].state = ws->sram_ref[0] ? SLOT_HANDED_OVER : 0;
            }
        }
        ws->dw_open_blk = ~0u;
        ws->dw_col_flags &= ~0x4u;
    }
    spin_unlock(&du->lock);
    // Waits for the readers of the user's DRAM only after the spinlock is released, and before the
    // columns turn idle.
    if (noewt)
        wait_for_zero_user_dram_ref_cnt(md, nullptr);

    set_mscb_dw_state_on_all_cols(rq, MSCB_DW_IDLE);
    // Resets the marker so the next DW-Commit starts without an early response.
    md->saved_wow_tag = 0xFFFF;

    /* DW-Starts held behind this delayed write never reach the card: they
     * end with it. */
    while (struct msc_req *h = msc_req_of_hold_node(stq_pop(&md->stq[0])))
        move_rq_for_dcq_processing(h);
}

void chk_do_updates_for_last_eb_switch_stab_rq_comp(struct msc_req *rq)
{
    if (!(rq->rflags & MSC_REQ_SI_FLAG_WLC_STAB_LAST))
        return;
    /* Nothing waits on an erase block switch while no word-line cache
     * context marks its writes stable. */
}

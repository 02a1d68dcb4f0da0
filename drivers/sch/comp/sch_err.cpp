/* Error responses: the card's error packets into per-slice block statuses,
 * their consequences per operation, the DU's error statistics and the
 * flash error reports. Runs on the completion worker only. */
#include "sch/comp/comp_int.h"

#include "diagnostic/pxmdebug.h"
#include "ndm/ndm_alt.h"
#include "port/src/io/misc_intr.h"
#include "port/src/io/nand.h"
#include "sch/svc/b2mu_main.h"
#include "sch/comp/sch_err.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_issue.h"
#include "sch/core/sch_stats.h"
#include "sch/issue/sch_read.h"
#include "sch/issue/sch_rules.h"
#include "ndm/sch_tables.h"

namespace {

/* Hardware tags per meta-tag of a second-generation card, as a shift. */
constexpr u32 RESP_TAG_SHIFT = 3;
// The low bits pick one of eight response slots under a meta-tag: tag 0x123 is meta-tag 0x24, slot
// 3.
constexpr u32 RESP_STAG_MASK = (1u << RESP_TAG_SHIFT) - 1;
constexpr u32 SLICES_PER_COL_SHIFT = 1;

/* msc_req.slice_status[col]: bytes 1-2 the slice codes, 3-4 fail masks. */
constexpr u32 SS_CODE = 1;
constexpr u32 SS_FAIL = 3;

constexpr u32 ERRQ_BACK_END = 0x600000;
constexpr u32 ERRQ_DMA_FORCED = 0;

constexpr u8 BLK_CE = 1;
constexpr u8 BLK_RETRY = 4;
constexpr u8 BLK_UE = 6;
constexpr u8 BLK_BAD = 9;
// The three alternate codes have to stay consecutive, because the checks below test the range
// BLK_ALT1_USED to BLK_ALT2_FAIL.
constexpr u8 BLK_ALT1_USED = 10;
constexpr u8 BLK_ALT2_USED = 11;
constexpr u8 BLK_ALT2_FAIL = 12;
constexpr u8 BLK_IO = 13;
constexpr u8 BLK_UNEXPECTED = SCH_BLK_STATUS_UNEXPECTED;

// Kept in msc_req.attempts in place of a count: a flash error sets it, and a later transfer error
// on a read takes it back to 0.
constexpr u8 RETRY_FINAL = 0xFF;
constexpr u32 DEV_CAP_ALT1 = 0x1000;
constexpr u32 NIO_FLAG_FTL_BIT1 = 0x2;
constexpr u32 NIO_FLAG_FTL_BIT18 = 0x40000;

constexpr u32 CAT_PKT = 0x08;
constexpr u32 CAT_REPORT = 0x80;

struct mtag_rec *rec_of(struct sch_dev_state *sds, u32 ctrl, u16 tag)
{
    /* tags come from the card: 12 bits, always inside the record table */
    const u32 mt = ((u32)tag & 0xFFFF) >> RESP_TAG_SHIFT;
    // A tag beyond the controller's meta-tags would index past the record array, so it stops here.
    PXM_ASSERT(ctrl < sds->num_ctrls && mt < sds->ctrls[ctrl].nmtags);
    return &sds->ctrls[ctrl].mtags[mt];
}

/* The first error of a request starts from clean slices. */
void start_slow_status(struct msc_req *rq)
{
    // The flag makes the clearing happen once per request. Later error responses for other columns
    // then add to the slots and do not wipe what earlier ones stored.
    if (rq->rflags & MSC_REQ_SI_FLAG_SLOW_STATUS)
        return;
    // Four bytes from SS_CODE cover both slice codes and both fail masks; byte 0 of each column
    // keeps its value.
    for (u32 c = 0; c < NDM_MAX_COLUMNS; c++)
        memset(&rq->slice_status[c][SS_CODE], 0, 4);
    rq->rflags |= MSC_REQ_SI_FLAG_SLOW_STATUS;
}

// Such a packet is noted or dropped by process_err_resp and is not passed to process_einfo, so it
// changes no slice status.
bool pkt_forced(const struct err_queue_info *ei) { return ei->no_esr == 3; }

void log_err_packet(struct msc_req *rq, const struct err_queue_info *ei)
{
    const u32 *w = ei->raw;
    PXM_LOG(rq->zone->ctrl, 3, 'E', CAT_PKT, "", "ERROR PACKET :H %08x %08x %08x %08x %08x %08x %08x %08x L\n", w[7],
            w[6], w[5], w[4], w[3], w[2], w[1], w[0]);
}

// Null for a request without a DU; callers test the result before they touch DU statistics or
// delayed-write state.
struct mdb_sch *rq_md(const struct msc_req *rq) { return rq->du ? rq->du->sch : nullptr; }

// Maps a column and plane to a physical slice through the port's meta-slice table. Without a port,
// or with a meta-slice outside that table, both planes report the column's own slice.
u32 slice_of(const struct msc_req *rq, u32 col, u32 plane)
{
    const struct ndm_col_map *cm = &rq->du->cols[col];
    const struct nand_st *port = rq->zone->dev->port;
    if (!port || cm->mslice >= NAND_MAX_META_SLICES)
        return cm->slice;
    return plane ? port->ms_map[cm->mslice].second : port->ms_map[cm->mslice].first;
}

/* The Sub-Bi-Read's block is the column's open delayed-write block. */
bool subbi_matches_dw_blk(const struct msc_req *rq, u32 col)
{
    const struct mdb_sch *md = rq_md(rq);
    if (!md || col >= NDM_MAX_COLUMNS)
        return false;
    const u32 held = md->rdb_dw_info[col].dw_open_blk;
    // ~0u means the column has no open delayed-write block; the DW-Commit completion sets it when
    // the write leaves nothing to keep.
    if (held == ~0u)
        return false;
    // The mask rounds the read block down to its page start, so wpp has to be a power of two. With
    // wpp 4, block 0x1236 becomes 0x1234. A column of type 3 also matches one erase block higher:
    // held 0x1234 with 0x400 blocks per erase block accepts target 0x1634 as well.
    const u32 wpp = rd_wbs_per_page(rq->zone);
    const u32 target = rq->pa.blk & ~(wpp - 1);
    const u32 t = (rq->du->plane_type >> (2 * col)) & 3;
    return held == target || (t == 3 && target == held + rd_wbs_per_eb(rq->zone));
}

void subbi_store_rb_status(struct msc_req *rq, u32 plane, u8 code, u32 col)
{
    // A Sub-Bi-Read of another block must not overwrite the status kept for the open delayed-write
    // block, so a mismatch stores nothing.
    if (subbi_matches_dw_blk(rq, col))
        rq_md(rq)->rdb_dw_info[col].rb_status[plane ? 1 : 0] = code;
}

/* An alternate location's block as to-be-bad on one slice. */
void record_alt_bb(struct msc_req *rq, u32 plane, u32 slice, u32 chan, u32 subch, u32 reason, const struct ndm_pbn *alt)
{
    struct ndm_dev *dev = rq->zone->dev;
    // Block ~0u means there is no alternate to record, and a device without b2mu has nowhere to
    // record it.
    if (alt->blk == ~0u || !dev->b2mu)
        return;
    // A local copy, because alt points into MSCB state that is used again for the other plane;
    // shifting the block there would move the second record too.
    struct ndm_pbn pa = *alt;
    // The second plane's block lies one erase block higher: with eb_shift 10, block 0x800 becomes
    // 0xC00.
    if (plane)
        pa.blk += 1u << rq->zone->eb_shift;
    // A failed record is logged and nothing more; error processing of the response goes on.
    const int rc = b2mu_mark_tobe_bad(dev->b2mu, slice, chan, subch, &pa, reason, rq->zone->eb_shift);
    if (rc)
        PXM_LOG(rq->zone->ctrl, 3, 'E', 0x20, "",
                "Attempt to record bad block information with reason code %d on Slice: %d Channel: %d subchannel: %d "
                "ReadBlock within subchannel: %d failed with error: %d.\n",
                (int)reason, (int)slice, (int)chan, (int)subch, (int)pa.blk, rc);
}

} // namespace

// Turns raw hardware bits into a block status for the operation, then adjusts it to what the card
// and the write mode can do. The result goes into slice_status and steers the alternate handling
// and the write-order repair in process_einfo.
u8 get_be_status(struct msc_req *rq, u32 bits)
{
    u8 code = sch_be_status(rq->op, bits);
    struct mdb_sch *md = rq_md(rq);
    const bool noewt = rq->op == MSC_OP_DW_COMMIT && md && md->dw_tbl[0].non_ewt;
    if (!noewt) {
        // A card without a second alternate cannot have failed on it, so code 12 is lowered to 11.
        // The commit path then records alt1 alone, with reason 11.
        if (code == BLK_ALT2_FAIL && !(rq->zone->dev->hw_cap_mask & HW_CAP_ALT2))
            code = BLK_ALT2_USED;
        return code;
    }
    if (code >= BLK_ALT1_USED && code <= BLK_ALT2_FAIL) {
        PXM_LOG(rq->zone->ctrl, 3, 'E', 0x02, "", "Unexpected status %d for noewt DW(hwerr: %d, DU=%d).\n", (int)code,
                (int)bits, (int)rq->du->du_no);
        sch_freeze_card(rq->zone, "Invalid error status for noewt dw");
    }
    /* Without early termination nothing programs an alternate: a failed
     * home program is a failed write. Reported as the first alternate, the
     * caller would take data as kept that only host memory holds, and a
     * power loss would lose it. */
    return code;
}

// Consequences of a transfer error: a read may be tried again, and a Sub-Bi-Read leaves its code
// with the column. Other operations need nothing beyond the slice status that process_einfo has
// already stored.
void do_op_specific_fe_err_processing(struct msc_req *rq, u32 plane, u32 chan, u8 code, u32 col)
{
    (void)chan;
    if (rq->op == MSC_OP_READ) {
        /* a transfer error may be re-issued */
        if (rq->attempts == RETRY_FINAL)
            rq->attempts = 0;
    } else if (rq->op == MSC_OP_SUB_BI_READ) {
        subbi_store_rb_status(rq, plane, code, col);
    }
}

// Consequences of a flash status. Reads become final, Sub-Bi-Reads also leave their code with the
// column, and DW-Commits mark the use of an alternate and record worn alternate blocks. It is
// called for each issued slice, including those with a zero code.
void do_op_specific_be_err_processing(struct msc_req *rq, u32 plane, u32 chan, u32 subch, u8 code, u32 col,
                                      u8 fail_mask)
{
    switch (rq->op) {
    case MSC_OP_READ:
        /* a flash error is final */
        rq->attempts = RETRY_FINAL;
        return;
    case MSC_OP_SUB_BI_READ:
        subbi_store_rb_status(rq, plane, code, col);
        rq->attempts = RETRY_FINAL;
        return;
    case MSC_OP_DW_COMMIT:
        break;
    default:
        return;
    }
    if (code >= BLK_ALT1_USED && code <= BLK_ALT2_FAIL) {
        // An alternate code needs at least one failing plane, since the mask is what the per-plane
        // split below works from.
        if (!fail_mask)
            sch_freeze_card(rq->zone, "Plane failure mask 0, blk status is %d\n", (int)code);
        // dwcommit_recovers_from_sram and do_sch_updates_on_comp_for_dwcommit test this mark
        // later: with it a commit can leave its columns MSCB_DW_NOT_READY and the data kept for
        // recovery, so it has to be set before the commit completes.
        rq->cflags |= MSC_REQ_CF_ALT_USED;
    }
    // The request's own MSCB comes first; the DU's is the fallback when the request names none.
    struct mscb_sch_state *ms = rq->mscb ? rq->mscb : rq->du->mscb;
    const u64 cap = rq->zone->dev->hw_cap_mask;
    const u32 slice = slice_of(rq, col, plane);
    // Any plane count other than 2, zero included, is handled as one plane.
    const u32 np = rq->nplanes == 2 ? 2 : 1;
    for (u32 p = 0; p < np; p++) {
        // The code and mask describe the whole slice, so each plane gets its own status before an
        // alternate block is recorded for it.
        const u8 pc = get_status_in_plane(rq, col, (int)p, code, fail_mask);
        // When the second alternate was used, it is the first one that goes on the to-be-bad list.
        if (pc == BLK_ALT2_USED) {
            record_alt_bb(rq, p, slice, chan, subch, BLK_ALT2_USED, &ms->alt1);
        } else if (pc == BLK_ALT2_FAIL) {
            // When the second alternate failed too, both are recorded, each only if the card has
            // the matching capability.
            if (cap & HW_CAP_ALT2)
                record_alt_bb(rq, p, slice, chan, subch, BLK_ALT2_FAIL, &ms->alt2);
            if (cap & DEV_CAP_ALT1)
                record_alt_bb(rq, p, slice, chan, subch, BLK_ALT2_FAIL, &ms->alt1);
        }
    }
}

// Returns 1 when an error is expected or already known, which lowers its report from error to
// information. The tests on flags and masks come first and the bad-block lookup last, so that
// lookup runs only when nothing else has decided.
int need_err_log_suppress(struct msc_req *rq, u32 slice, u32 chan, u32 subch, u32 col, u32 plane)
{
    const u32 nflags = rq->zio ? rq->zio->nio.flags : 0;
    if (nflags & (NIO_FLAG_FTL_BIT1 | NIO_FLAG_FTL_BIT18))
        return 1;
    if (rq->iou && (rq->iou->flags & IOU_FLAG_WL_STAB))
        return 1;
    if (rq->zone->raid_flags & 1)
        return 1;
    const struct mscb_sch_state *ms = rq->mscb ? rq->mscb : rq->du->mscb;
    // One bit per slice, two per column: column 3, plane 1 is bit 7. The final mask keeps the
    // shift below 32.
    const u32 bit = 1u << (((col << SLICES_PER_COL_SHIFT) + (plane ? 1 : 0)) & 31);
    if (ms && ((ms->missing_lmask | ms->user_missing_lmask.load(std::memory_order_relaxed)) & bit))
        return 1;
    struct ndm_dev *dev = rq->zone->dev;
    return dev->b2mu && b2mu_is_tobe_bad_unlocked(dev->b2mu, slice, chan, subch, &rq->pa, rq->zone->eb_shift) ? 1 : 0;
}

void log_blk_err_report(struct msc_req *rq, u32 slice, u32 chan, u32 subch, u8 code, u32 bits, u32 col, u32 plane,
                        const struct err_queue_info *ei)
{
    struct ndm_zone *z = rq->zone;
    struct ndm_dev *dev = z->dev;
    const u32 iouf = rq->iou ? rq->iou->flags : 0;

    // The counters move before the early return, so word-line cache reads still count, in 32 where
    // others use 31, although they print nothing here. Position 14 counts (14 % 8 is 6) and 18
    // counts (18 % 8 is 2), while 2 is kept out by the lower limit of 10.
    if (code == BLK_UE) {
        const u32 wb = get_wb_in_eb(rq);
        /* write buffers 6+8k and 10+8k */
        if ((wb % 8 == 6 && wb <= 510) || (wb % 8 == 2 && wb >= 10 && wb <= 506))
            ndm_dev_ctr_add(dev, (iouf & IOU_FLAG_WL_STAB) ? 32 : 31, 1);
        /* the word-line cache reports its own reads */
        if (iouf & IOU_FLAG_WL_STAB)
            return;
    }

    const u32 rbn = rq->pa.blk;
    const char *opn = msc_req_stats_opstr[rq->stat_kind % SCH_NUM_STATS_KINDS];
    const u32 nflags = rq->zio ? rq->zio->nio.flags : 0;
    // All ones stands for a request without an iou, so it cannot be mistaken for offset 0.
    const unsigned long long loff = rq->iou ? (unsigned long long)rq->iou->offset : ~0ull;
    const u32 subch_status = ei->raw[plane ? 4 : 1];
    const int du_no = rq->du ? (int)rq->du->du_no : -1;
    const int wlc = (int)rq->wlc_mask;
    struct pxmdebug_ctrl *dc = z->ctrl;

// BLK_FIELDS and BLK_ARGS are a pair: a field added to one needs its argument at the same place
// and with the same type in the other.
#define BLK_FIELDS                                                                                                 \
    "op=%d(%s) iof=0x%x iouf=0x%x rqf=0x%x sif=0x%x Sl=%d Ch=%d Sch=%d RBN=%d WBN=%d EBN=%d DU=%d rboff=%d loff=%llu " \
    "est=0x%x hwst=0x%x"
#define BLK_ARGS                                                                                                   \
    (int)rq->op, opn, nflags, iouf, (unsigned)rq->uflags, rq->rflags, (int)slice, (int)chan, (int)subch, (int)rbn,  \
        (int)(rbn >> z->wr_rd_shift), (int)(rbn >> z->eb_shift), du_no, (int)rq->pa.off, loff, 0u, bits
// The head and tail are joined to BLK_FIELDS by the preprocessor, so both must be string literals.
// At least one further argument is needed after them, which is why the unexpected status, having
// none, calls PXM_LOG directly.
#define BLK_REPORT(sev, letter, head, tail, ...) \
    PXM_LOG(dc, sev, letter, CAT_REPORT, "", head BLK_FIELDS tail, BLK_ARGS, __VA_ARGS__)

    bool suppressed = false;
    switch (code) {
    case BLK_CE:
        PXM_LOG(dc, 6, 'I', CAT_REPORT, "",
                "Read CE Error: op=%d(%s) iof=0x%x iouf=0x%x rqf=0x%x sif=0x%x Sl=%d Ch=%d Sch=%d RBN=%d WBN=%d EBN=%d "
                "DU=%d rboff=%d loff: %llu Corrected bch bits=0x%x hwst=0x%x wlc=%d subch_status=0x%08x.\n",
                (int)rq->op, opn, nflags, iouf, (unsigned)rq->uflags, rq->rflags, (int)slice, (int)chan, (int)subch,
                (int)rbn, (int)(rbn >> z->wr_rd_shift), (int)(rbn >> z->eb_shift), du_no, (int)rq->pa.off, loff,
                ei->extra[plane ? 1 : 0], bits, wlc, subch_status);
        return;
    case BLK_RETRY:
        BLK_REPORT(3, 'E', "Retry Err: ", " subch_status=0x%08x.\n", subch_status);
        return;
    case BLK_UE:
        suppressed = need_err_log_suppress(rq, slice, chan, subch, col, plane) != 0;
        if (suppressed)
            BLK_REPORT(6, 'I', "s Event R2: ", " wlc=%d subch_status=0x%08x.\n", wlc, subch_status);
        else
            BLK_REPORT(3, 'E', "Event R2: ", " wlc=%d subch_status=0x%08x.\n", wlc, subch_status);
        break;
    case BLK_IO:
        suppressed = need_err_log_suppress(rq, slice, chan, subch, col, plane) != 0;
        if (suppressed)
            BLK_REPORT(6, 'I', "s IO Err: ", " subch_status=0x%08x.\n", subch_status);
        else
            BLK_REPORT(3, 'E', "IO Err: ", " subch_status=0x%08x.\n", subch_status);
        break;
    case BLK_BAD:
        BLK_REPORT(6, 'I', "Write/Erase Timeout Error: ", " subch_status=0x%08x.\n", subch_status);
        return;
    case BLK_ALT1_USED:
        BLK_REPORT(6, 'I', "Alt1 Used: ", " subch_status=0x%08x.\n", subch_status);
        return;
    case BLK_ALT2_USED:
        BLK_REPORT(6, 'I', "Alt2 Used: ", " subch_status=0x%08x.\n", subch_status);
        return;
    case BLK_ALT2_FAIL:
        BLK_REPORT(6, 'I', "Alt2 Fail: ", " subch_status=0x%08x.\n", subch_status);
        return;
    case BLK_UNEXPECTED:
        log_err_packet(rq, ei);
        PXM_LOG(dc, 3, 'E', CAT_REPORT, "", "Unexpected Err: " BLK_FIELDS ".\n", BLK_ARGS);
        return;
    default:
        return;
    }
#undef BLK_REPORT
#undef BLK_ARGS
#undef BLK_FIELDS
    // Only BLK_UE and BLK_IO break out of the switch; the other codes have returned, so the RAID
    // advice follows those two alone.
    if (!suppressed && !(z->raid_flags & 1))
        PXM_LOG(dc, 3, 'E', CAT_PKT, "", "It is strongly recommended to turn on RAID to protect against flash errors.\n");
}

// Keeps the last flash status per slice and counts errors by hardware bits, then reports the error
// unless an early response already finished the write. The row is overwritten even for a zero
// code, so it shows the latest status and not the latest failure; the counters move only for a
// nonzero code.
void record_be_err_stats(struct msc_req *rq, u32 slice, u32 chan, u32 subch, u8 code, u32 bits, u32 col, u32 plane,
                         const struct err_queue_info *ei, u8 fail_mask)
{
    struct mdb_sch *md = rq_md(rq);
    if (md) {
        // Column 3, plane 1 gives 7; the modulo keeps any column inside the table.
        const u32 row = (2 * col + plane) % MDB_ES_ROWS;
        struct mdb_sch::mdb_err_row *r = &md->es_last[row];
        r->hwst = bits;
        r->blk = rq->pa.blk;
        r->off = rq->pa.off;
        r->loff = rq->iou ? rq->iou->offset : ~0ull;
        r->fail_mask = fail_mask;
        if (code) {
            const u32 nflags = rq->zio ? rq->zio->nio.flags : 0;
            const u32 iouf = rq->iou ? rq->iou->flags : 0;
            // The whole word is compared, not single bits: 0x4 counts as es_ue, but 0x24 matches
            // no case and is not counted.
            switch (bits) {
            case 0x1:
            case 0x100:
            case 0x200:
                md->es_timeout.fetch_add(1, std::memory_order_relaxed);
                break;
            case 0x4: {
                // Slot 1 takes requests with FTL_BIT1 and neither of the other two marks; all the
                // rest go to slot 0.
                const bool plain = (nflags & NIO_FLAG_FTL_BIT1) && !(iouf & IOU_FLAG_WL_STAB) &&
                                   !(nflags & NIO_FLAG_FTL_BIT18);
                md->es_ue[plain ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
                break;
            }
            case 0x8:
                md->es_8.fetch_add(1, std::memory_order_relaxed);
                break;
            case 0x20:
                md->es_ce.fetch_add(1, std::memory_order_relaxed);
                break;
            case 0x80:
                md->es_80.fetch_add(1, std::memory_order_relaxed);
                break;
            case 0x400:
                md->es_erased.fetch_add(1, std::memory_order_relaxed);
                break;
            default:
                break;
            }
        }
    }
    /* a stabilisation write already finished by its early response */
    if (!(rq->rflags & MSC_REQ_SI_FLAG_WLC_STAB))
        log_blk_err_report(rq, slice, chan, subch, code, bits, col, plane, ei);
}

/* The packet's per-slice statuses into the request's column slots. */
void process_einfo(struct sch_dev_state *sds, const struct err_queue_info *ei, struct msc_req *rq)
{
    (void)sds;
    const u32 ncols = rq->zone->ncols ? rq->zone->ncols : 1;
    // The column is the low part of the tag, which needs ncols to be a power of two: with 4
    // columns, tag 0x2E is column 2.
    const u32 c = ei->tag & (ncols - 1);
    PXM_ASSERT(c < NDM_MAX_COLUMNS);
    // A set bit p means slice p took no part in the command. Its packet fields carry nothing for
    // this request, so the loops below leave its status slots untouched.
    const u8 not_issued = rq->skip_mask[c];
    const struct ndm_col_map *cm = &rq->du->cols[c];
    struct mdb_sch *md = rq_md(rq);

    if (ei->resp_type == ERRQ_BACK_END) {
        // Only programs and erases store the packet's plane mask; for other operations it is
        // stored as 0.
        const bool keeps_mask = rq->op == MSC_OP_DW_COMMIT || rq->op == MSC_OP_NONDW_WR || rq->op == MSC_OP_ERASE;
        for (u32 p = 0; p < 2; p++) {
            if (not_issued & (1u << p))
                continue;
            const u8 code = get_be_status(rq, ei->status[p]);
            const u8 mask = keeps_mask ? ei->plane_err[2 * p] : 0;
            rq->slice_status[c][SS_CODE + p] = code;
            rq->slice_status[c][SS_FAIL + p] = mask;
            if (md) {
                const u32 row = ((c << SLICES_PER_COL_SHIFT) + p) % MDB_ES_ROWS;
                // -1 means the packet gave no value, and the upper limit keeps a card-supplied
                // number inside the histogram.
                if (ei->code[p] != -1 && (u32)ei->code[p] < 32)
                    md->es_code[row][ei->code[p]].fetch_add(1, std::memory_order_relaxed);
                if (ei->plane[p] != -1 && (u32)ei->plane[p] < 8)
                    md->es_code2[row][ei->plane[p]].fetch_add(1, std::memory_order_relaxed);
            }
            const u32 slice = slice_of(rq, c, p);
            do_op_specific_be_err_processing(rq, p, cm->chan, cm->schan, code, c, mask);
            record_be_err_stats(rq, slice, cm->chan, cm->schan, code, ei->status[p], c, p, ei, mask);
        }
        // A failed program changes what the column may write next, so failures are counted against
        // the slices really issued. With both issued, codes 9 and 0 give one failure of two and
        // split the order; 9 and 9 give two of two and undo it. With one slice skipped, a single
        // failure is already a full one.
        if (rq->op == MSC_OP_DW_COMMIT || rq->op == MSC_OP_NONDW_WR) {
            u32 issued = 0, failed = 0;
            for (u32 p = 0; p < 2; p++)
                if (!(not_issued & (1u << p))) {
                    issued++;
                    const u8 code = rq->slice_status[c][SS_CODE + p];
                    /* Terminated early, the page went to an alternate: the
                     * home block did not take it and takes it next. */
                    failed += code == BLK_BAD || (code >= BLK_ALT1_USED && code <= BLK_ALT2_FAIL);
                }
            /* A page taken again is refused by the slices that already
             * hold it: failing on every slice, the column still holds it. */
            const bool again = rq->wr_again_mask & (1u << c);
            // The test on issued keeps a column with both slices skipped from looking fully
            // failed, as 0 equals 0.
            if (issued && failed == issued && !again)
                undo_wr_order_on_failed_col(rq, c);
            else if (failed)
                split_wr_order_on_failed_col(rq, c);
            // Runs for any failure, after this column's own order has been undone or split.
            if (failed)
                split_wr_order_on_written_cols(rq);
        }
        // Skipped slices are left out, because this packet did not write their slots and an old
        // code there would freeze the card wrongly.
        const bool bad = (!(not_issued & 1) && rq->slice_status[c][SS_CODE] == BLK_UNEXPECTED) ||
                         (!(not_issued & 2) && rq->slice_status[c][SS_CODE + 1] == BLK_UNEXPECTED);
        if (!bad) {
            if ((rq->rflags & MSC_REQ_SI_FLAG_FORCED_ERR_PKT) && md) {
                md->es_forced_word[c][0].fetch_add(ei->position[0], std::memory_order_relaxed);
                md->es_forced_word[c][1].fetch_add(ei->position[1], std::memory_order_relaxed);
                md->es_forced[c].fetch_add(1, std::memory_order_relaxed);
            }
            return;
        }
        log_err_packet(rq, ei);
        sch_freeze_card(rq->zone, "Received NDM_BLOCK_STATUS_UNEXPECTED %d %x",
                        (rq->rflags & MSC_REQ_SI_FLAG_FORCED_ERR_PKT) ? 1 : 0, (unsigned)ei->tag);
    }
    // Transfer errors: these replace the slice code but leave the fail mask as it was, and they do
    // not touch the write order.
    if (ei->resp_type == 0x400000 || ei->resp_type == 0x800000 || ei->resp_type == 0xC00000) {
        for (u32 p = 0; p < 2; p++) {
            if (not_issued & (1u << p))
                continue;
            const u32 bits = ei->status[p];
            const u8 code = sch_fe_status(rq->op, bits);
            rq->slice_status[c][SS_CODE + p] = code;
            do_op_specific_fe_err_processing(rq, p, cm->chan, code, c);
            if (md) {
                // The same row as the flash status, but its own fields, so neither kind of error
                // hides the last one of the other.
                struct mdb_sch::mdb_err_row *r = &md->es_last[((c << SLICES_PER_COL_SHIFT) + p) % MDB_ES_ROWS];
                r->fe_hwst = bits;
                r->fe_blk = rq->pa.blk;
                r->fe_off = rq->pa.off;
                r->fe_loff = rq->iou ? rq->iou->offset : ~0ull;
            }
            if (code) {
                if (bits == 0x100 && md)
                    md->es_fe_xfer.fetch_add(1, std::memory_order_relaxed);
                log_blk_err_report(rq, slice_of(rq, c, p), cm->chan, cm->schan, code, bits, c, p, ei);
            }
        }
        return;
    }
    // This type is expected only on a request that was issued with the forced-packet flag, where
    // it carries no status to store; on any other request it freezes the card.
    if (ei->resp_type == ERRQ_DMA_FORCED) {
        if (rq->rflags & MSC_REQ_SI_FLAG_FORCED_ERR_PKT)
            return;
        log_err_packet(rq, ei);
        sch_freeze_card(rq->zone, "DMA Forced error packet received and was not expected.  opcode %d, si.flags %d\n",
                        (int)rq->op, (int)rq->rflags);
    }
    log_err_packet(rq, ei);
    sch_freeze_card(rq->zone, "Received unknown resp-type field %d in Err queue", (int)ei->resp_type);
}

// Pairs one error response with its packet. Packets can leave the queue in another order than the
// responses arrive, so each one read for a different tag is parked in that tag's record, and its
// own response later finds it there without reading the queue.
void process_err_resp(struct sch_dev_state *sds, struct nand_fc *fc, u32 ctrl, u16 tag, u16 code)
{
    struct mtag_rec *e = rec_of(sds, ctrl, tag);
    const u32 mt = ((u32)tag & 0xFFFF) >> RESP_TAG_SHIFT, stag = tag & RESP_STAG_MASK;
    const u32 bit = 1u << stag;
    struct msc_req *rq = READ_ONCE(e->rq);

    /* A response that names no request: nothing ties it to a zone. */
    if (!rq)
        sch_freeze_dev(sds->dev, "Err Resp Recieved on ctrlr %d, tag 0x%x, ecode 0x%x when not expected.\n",
                       (int)ctrl, (unsigned)tag, (unsigned)code);
    // The tag must be in use, with more allocations than frees; otherwise the response would be
    // charged to a request that no longer owns the tag.
    if (e->allocs <= e->frees)
        sch_freeze_card(rq->zone,
                        "Unexpected %s response on tag=0x%x(mtag=0x%x stag=0x%x)(stats exp=0x%llx Got=0x%llx).\n",
                        "ERR", (unsigned)tag, mt, stag, (unsigned long long)e->allocs, (unsigned long long)e->frees);
    e->err_resp_per_stag[stag]++;
    sch_stats_count_mtag_resp(sds, ctrl, mt, stag, 0);

    // Has to precede the early returns, so that even a request whose packet was forced completes
    // with cleared slices and the slow-status flag set.
    start_slow_status(rq);

    // The forced packet was already taken from the queue while another tag was served. Reading
    // again would wait for a packet that has gone or take someone else's; clearing the bit keeps
    // the mark from reaching the tag's next use.
    if (e->forced_pkt_mask & bit) {
        e->forced_pkt_mask &= ~bit;
        return;
    }

    /* the decoder leaves the fields of a silent slice as they were */
    struct err_queue_info ei = {};
    // The mark is dropped as the copy is taken, so a saved packet serves one response.
    if (e->early_pkt_mask & bit) {
        ei = e->saved_einfo[stag];
        e->early_pkt_mask &= ~bit;
    } else {
        for (;;) {
            const int rc = nemi_nand_err_queue_get_info(fc, &ei, &sds->dev->frozen);
            if (rc)
                sch_freeze_card(rq->zone,
                                "ERROR: nemi_nand_err_queue_get_info returned %d, ctrlr %d, tag %d, mtag %d, stag %d, "
                                "opcode %d, err-bitmap 0x%x, fep-pending-stag-mask 0x%x, ecode 0x%x\n",
                                rc, (int)ctrl, (int)tag, (int)mt, (int)stag, (int)rq->op, e->early_pkt_mask,
                                e->fep_pend_stag_mask, (unsigned)code);
            // Only the low 12 bits identify the command; the upper bits may differ.
            if ((ei.tag & 0xFFF) == (tag & 0xFFF))
                break;
            /* another command's packet came first: keep it for its response */
            struct mtag_rec *o = rec_of(sds, ctrl, ei.tag);
            // Both the record and the bit come from the packet's tag, not the response's. If the
            // response is for 0x41 and the queue gives 0x32, the packet goes to meta-tag 6, slot
            // 2, with bit 0x4 set, and the loop reads on.
            const u32 obit = 1u << (ei.tag & RESP_STAG_MASK);
            if (pkt_forced(&ei)) {
                o->forced_pkt_mask |= obit;
            } else {
                o->saved_einfo[ei.tag & RESP_STAG_MASK] = ei;
                o->early_pkt_mask |= obit;
            }
        }
        if (pkt_forced(&ei))
            return;
    }

    e->fep_pend_stag_mask &= ~bit;

    if (enable_wow && rq->op == MSC_OP_DW_COMMIT && is_wow_combined_status(&ei)) {
        /* the packet also stands for the other DU's commit of this MSCB */
        struct mscb_sch_state *ms = rq->mscb ? rq->mscb : rq->du->mscb;
        // The pair is DU slots 0 and 1 of the MSCB, so the sibling of slot 0 is 1 and that of any
        // other is 0.
        const u32 slot = rq->pa.du_in_mscb == 0 ? 1 : 0;
        struct ndm_du *sib = slot < ms->ndus ? ms->dus[slot] : nullptr;
        // 0xFFFF means the sibling has no tag saved; do_sch_updates_on_comp_for_dwcommit puts it
        // back to that when a commit completes.
        const u16 st = sib && sib->sch ? READ_ONCE(sib->sch->saved_wow_tag) : (u16)0xFFFF;
        struct msc_req *orq = nullptr;
        if (st != 0xFFFF)
            orq = READ_ONCE(rec_of(sds, ctrl, st)->rq);
        if (!orq)
            sch_freeze_card(rq->zone, "Bad saved tag value extracted from combined err resp on DU %d mdb %d\n",
                            sib ? (int)sib->du_no : -1, (int)slot);
        /* its commit completes with this response and takes no error
         * response of its own: its slices count from here */
        start_slow_status(orq);
        // A copy, since only the tag differs and the original is still needed for this request
        // below.
        struct err_queue_info oei = ei;
        const u32 ncols = rq->zone->ncols ? rq->zone->ncols : 1;
        // The sibling's base tag plus this packet's column: base 0x50 and column 2 of 4 give 0x52,
        // from which process_einfo takes column 2 again. That holds only while the base is a
        // multiple of ncols.
        oei.tag = (u16)(st + (ei.tag & (ncols - 1)));
        process_einfo(sds, &oei, orq);
    }
    process_einfo(sds, &ei, rq);
}

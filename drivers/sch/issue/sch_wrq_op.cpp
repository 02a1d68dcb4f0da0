/* Issue of a write-queue head: the checks every write-side request passes,
 * the dispatch to the kind's own routine, and the whole of DW-Write and
 * DW-Commit preparation (column states, tags, credits, overlap hand-over,
 * WOW). Runs under the write group's drain token; only a DW-Commit takes
 * the MSCB issue lock here, and never waits for it. */
#include "sch/issue/sch_wrq_op.h"

#include "diagnostic/pxmdebug.h"
#include "sch/issue/sch_aggr.h"
#include "sch/core/sch_freeze.h"
#include "sch/issue/sch_rules.h"
#include "ndm/sch_tables.h"

// Decides whether the head of a DU's write queue, or a request offered with no queue, is issued,
// waits or fails. prep_and_issue_wrq_op filters and dispatches; DW-Write and DW-Commit check their
// columns and take mtags first, and only then leave the queue and change column state, so one told
// to wait can be tried again. For these two, 0 means the request is dealt with, issued or failed,
// and non-zero leaves it with the caller. They share the column table that table_b_active selects:
// a write raises wrissue, and a commit waits until wrsdone equals it.
#define WRQ_TAG_SHIFT 3             /* hardware tags per mtag: 8 */
// Both plane bits of a column's skip mask, so nothing of the column is left to do.
#define WRQ_SKIP_COL 3
// In blk_base this marks a plane mode without a base; using it freezes the card.
#define WRQ_BLKB_NONE 0x7FFFFFFFu
#define WRQ_ST_DW_BLOCKED 8
#define WRQ_ST_INVALID 14
#define WRQ_ST_IO 13

// Issue routines are reached through this table, so an entry can be replaced; wrq_op_calls_reset
// puts the defaults back.
struct wrq_op_calls wrq_op_calls;

void wrq_op_calls_reset(void)
{
    wrq_op_calls.dwstart = prep_and_issue_dwstart;
    wrq_op_calls.nonewt_wr = prep_and_issue_nonewt_wr;
    wrq_op_calls.alt_set = prep_and_issue_alt_set;
    wrq_op_calls.check_fill = check_fill_mtag_dmawr_buf;
    wrq_op_calls.dmawr[WRQ_DMAWR_FULL] = issue_full_block_dmawr;
    wrq_op_calls.dmawr[WRQ_DMAWR_ONE_COL_DM] = issue_one_col_dm_dmawr;
    wrq_op_calls.dmawr[WRQ_DMAWR_USB_AGGR] = issue_usb_aggr_dmawr;
    wrq_op_calls.dmawr[WRQ_DMAWR_SUB_BLOCK] = issue_sub_block_dmawr;
    wrq_op_calls.dwcommit = issue_dwcommit;
}

namespace {
// Fills the table during static initialisation. The order between source files is not fixed, so a
// static constructor elsewhere cannot count on it.
struct wrq_op_calls_init {
    wrq_op_calls_init() { wrq_op_calls_reset(); }
} wrq_op_calls_init_;
} // namespace

/* ---- shared pieces ---- */

static struct dw_col_info *dw_cols(struct mdb_sch *md, int b) { return b ? md->overlap_dw_info : md->dw_info; }

static int is_dp(const struct msc_req *rq) { return (rq->uflags & IOU_FLAG_DOUBLE_PLANE) != 0; }

// Two bits per column: plane_modes 0x24 gives mode 0 for column 0, 1 for column 1 and 2 for column
// 2.
static u32 plane_mode(const struct msc_req *rq, u32 c) { return (rq->plane_modes >> (2 * c)) & 3; }

// Sized by the zone's columns, not by those the request lists, and rounded up. With a count of 1
// and 5 columns, a double-plane DW-Write needs 10 tags, and (7 + 10) / 8 gives 2 mtags.
u32 wrq_mtags_needed(const struct msc_req *rq)
{
    const u32 spt = 1u << WRQ_TAG_SHIFT;
    u32 n = op_static_info[rq->op].count * rq->zone->ncols;
    if (rq->op == MSC_OP_DW_WRITE && is_dp(rq))
        n *= 2;
    return (spt - 1 + n) / spt;
}

// The block on which column c must be open for this request. With base 0x400, block 0x10 and the
// column's wrap bit set the sum is 0x411, and a mask of ~3 makes it 0x410.
u32 wrq_expected_blk(const struct msc_req *rq, u32 c)
{
    const struct ndm_zone *zone = rq->zone;
    u32 base = 0;
    const u32 m = plane_mode(rq, c);
    /* A column the request's masks leave out (mode 0) was opened at the
     * block itself, with no base, by its DW-Start. */
    if (is_dp(rq) && m) {
        base = zone->blk_base[m];
        if (base == WRQ_BLKB_NONE)
            sch_freeze_card(rq->zone, "%s() : Invalid plane_type %d off=0x%x\n", "get_blkb_for_col_from_plane_type",
                            (int)m, base);
    }
    /* An unset mask leaves the block whole. */
    const u32 mask = zone->blk_mask ? zone->blk_mask : ~0u;
    return (base + rq->pa.blk + ((rq->wrap_mask >> c) & 1)) & mask;
}

/* A column opened on both planes also takes writes to its second plane's block. */
static bool open_blk_matches(const struct msc_req *rq, const struct dw_col_info *ci, u16 plane_bits, u32 c)
{
    const u32 want = wrq_expected_blk(rq, c);
    if (ci->blkb == want)
        return true;
    // With both plane bits set, the block 1 << eb_shift further on is accepted too: blkb 0x100 and
    // a shift of 6 also admit 0x140.
    return ((plane_bits >> (2 * c)) & 3) == 3 && ci->blkb + (1u << rq->zone->eb_shift) == want;
}

// Tells move_open_dw_ahead which requests may pass a stuck head. Every listed column must be
// starting or open at the request's own block; otherwise a write meant for a later DW-Start could
// be moved in front of that start.
bool wrq_op_of_open_dw(const struct msc_req *rq)
{
    // A request without columns is refused here, since the loop below would accept it without
    // checking anything.
    if ((rq->op != MSC_OP_DW_WRITE && rq->op != MSC_OP_DW_COMMIT) || !rq->ncols || !rq->du || !rq->du->sch)
        return false;
    const struct mdb_sch *md = rq->du->sch;
    const int b = md->table_b_active;
    const struct dw_col_info *tbl = b ? md->overlap_dw_info : md->dw_info;
    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        if (c >= NDM_MAX_COLUMNS)
            return false;
        const struct dw_col_info *ci = &tbl[c];
        if ((ci->st != MSCB_DW_STARTING && ci->st != MSCB_DW_OPEN) ||
            !open_blk_matches(rq, ci, md->dw_tbl[b].plane_bits, c))
            return false;
    }
    return true;
}

/* The I/O request as it came, for a request refused in a state it should
 * never meet. */
static void wrq_dump_io(const char *tag, struct msc_req *rq)
{
    sch_dump_nio(rq->zio ? &rq->zio->nio : nullptr, tag);
}

// A null q means the request was never queued. Otherwise it must still be the head; popping
// anything else would lose another request, so the card is frozen.
static void take_off_queue(struct msc_req *rq, struct msc_req_queue *q)
{
    if (q && msc_req_queue_pop(q) != rq)
        sch_freeze_card(rq->zone, "rq != currq\n");
}

static u64 iou_offset(const struct msc_req *rq) { return rq->iou ? rq->iou->offset : 0; }

/* ---- DW-Write ---- */

static int prep_and_issue_dwwrite(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q)
{
    struct sch_dev_state *sds = ic->sds;
    struct ndm_zone *zone = rq->zone;
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du->sch;
    const int b = md->table_b_active;
    struct dw_col_info *tbl = dw_cols(md, b);
    struct mdb_sch::dw_table_ext *ext = &md->dw_tbl[b];
    bool busy = false;

    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        struct dw_col_info *ci = &tbl[c];
        switch (ci->st) {
        case MSCB_DW_NOT_READY:
            set_status_and_fail_op_noissue(sds, rq, q, WRQ_ST_DW_BLOCKED, (u8)c);
            return 0;
        // A starting column only notes the wait and the loop goes on, so a later column that must
        // fail the request is still found now.
        case MSCB_DW_STARTING:
            if (open_blk_matches(rq, ci, ext->plane_bits, c)) {
                busy = true;
                break;
            }
            wrq_dump_io("DWWRITE", rq);
            PXM_ERR(zone->ctrl,
                    "DW-Write req obtained on invalid block.Zone=%s Logical offset=%llu DU=%d DW_state=%d col=%d DW open "
                    "blk=%d, rq_flags=0x%08x, col_type=%d overlap=%d\n",
                    zone->name, (unsigned long long)iou_offset(rq), (int)du->du_no, (int)ci->st, (int)c, (int)ci->blkb,
                    (u32)rq->uflags, (int)((ext->plane_bits >> (2 * c)) & 3), (int)md->table_b_active);
            set_status_and_fail_op_noissue(sds, rq, q, WRQ_ST_INVALID, (u8)c);
            return 0;
        case MSCB_DW_OPEN:
            // A mismatch on a starting column fails the request, but on an open one it freezes the
            // card.
            if (!open_blk_matches(rq, ci, ext->plane_bits, c))
                sch_freeze_card(zone, "active dw block %d\n", (int)ci->blkb);
            break;
        default:
            wrq_dump_io("DWWRITE", rq);
            PXM_ERR(zone->ctrl,
                    "DW-Write req obtained in invalid state.  Zone=%s DU=%d Column=%d DW_state=%d rq_flags 0x%08x "
                    "overlap=%d\n",
                    zone->name, (int)du->du_no, (int)c, (int)ci->st, (u32)rq->uflags, (int)md->table_b_active);
            // Idle and committing columns only fail the request; a value above MSCB_DW_COMMITTING
            // is no state this code handles, and freezes the card.
            if (ci->st > MSCB_DW_COMMITTING)
                sch_freeze_card(zone, "Invalid\tMSCB_DW_STATE %d in dw-write\n", (int)ci->st);
            set_status_and_fail_op_noissue(sds, rq, q, WRQ_ST_INVALID, (u8)c);
            return 0;
        }
    }
    // Returned before any tag is taken, so a waiting write holds nothing and is checked afresh on
    // its next try.
    if (busy)
        return -EBUSY;

    int rc = sch_take_mtags(ic, &ic->wr_dtp->tp, rq, wrq_mtags_needed(rq), MTAG_OWN_LAST);
    if (rc)
        return rc;

    // Overlap and table are noted on the request as they stand at issue; a later hand-over sets
    // table_b_active back to 0.
    if (md->overlap)
        rq->rflags |= MSC_RQF_AUTO_NONDW;
    if (md->table_b_active)
        rq->rflags |= MSC_RQF_TABLE_B;

    // An aggregated write takes its columns from the per-column counts in aggr_cnt, not from
    // rq->cols. Without a zio there are no counts, and no slot is set.
    const bool usb = rq->rflags & MSC_RQF_USB_AGGR;
    const u8 *aggr = rq->zio ? rq->zio->aggr_cnt : nullptr;
    if (!usb) {
        for (u32 i = 0; i < rq->ncols; i++)
            rq->sram_slot[rq->cols[i]] = ext->sram_slot[rq->cols[i]];
    } else {
        for (u32 c = 0; c < zone->ncols; c++)
            if (aggr && aggr[c])
                rq->sram_slot[c] = ext->sram_slot[c];
    }

    // Runs while the request is still queued and wrissue is untouched, so a failure has only the
    // mtags to give back.
    if (wrq_op_calls.check_fill(rq)) {
        /* The caller's data could not be copied in: never program part of it. */
        sch_put_mtags(ic, rq);
        set_status_and_fail_op_noissue(sds, rq, q, WRQ_ST_IO, 0);
        return 0;
    }

    take_off_queue(rq, q);

    // Counted before the op goes out, so that wrsdone cannot get ahead of wrissue. An aggregated
    // write adds its pieces: counts of 2, 0 and 1 raise column 0 by 2 and column 2 by 1.
    if (!usb) {
        for (u32 i = 0; i < rq->ncols; i++)
            tbl[rq->cols[i]].wrissue++;
    } else {
        for (u32 c = 0; c < zone->ncols; c++)
            tbl[c].wrissue += aggr ? aggr[c] : 0;
    }

    // The order of the tests decides. A dependent, non-aggregated write takes the one-column form
    // even at full length, and an aggregated write of full length goes out as a full block. Full
    // length is wr_data_sz2 for a double-plane request.
    const u64 full = is_dp(rq) ? zone->wr_data_sz2 : zone->wr_data_sz;
    u32 form;
    if (rq->iou && (rq->iou->flags & IOU_FLAG_DEPENDENT) && !usb)
        form = WRQ_DMAWR_ONE_COL_DM;
    else if (rq->len == full)
        form = WRQ_DMAWR_FULL;
    else if (usb)
        form = WRQ_DMAWR_USB_AGGR;
    else
        form = WRQ_DMAWR_SUB_BLOCK;
    wrq_op_calls.dmawr[form](ic, rq);
    return 0;
}

/* ---- DW-Commit ---- */

static int take_commit_mtags(struct mscb_sch *ic, struct msc_req *rq)
{
    struct mdb_sch *md = rq->du->sch;
    const u32 n = wrq_mtags_needed(rq);
    // The DU's own pool comes first. Only when it is exhausted may a single-column commit in a
    // group with has_dwc use the MSCB's dwc_tp; any other error goes straight back.
    int rc = sch_take_mtags(ic, &md->bewr_tp, rq, n, MTAG_OWN_LAST);
    if (rc != -ENOMEM)
        return rc;
    struct wrgrp *wg = md->wg;
    if (rq->ncols == 1 && wg && wg->has_dwc)
        return sch_take_mtags(ic, &ic->dwc_tp, rq, n, MTAG_OWN_LAST);
    return -ENOMEM;
}

/* Column and WOW checks of a fresh commit: 0 go on, -EBUSY wait, 1 failed
 * (the request left with its status). */
static int check_commit_cols(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q, bool *wow)
{
    struct ndm_zone *zone = rq->zone;
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du->sch;
    const int b = md->table_b_active;
    struct dw_col_info *tbl = dw_cols(md, b);
    const struct mdb_sch::dw_table_ext *ext = &md->dw_tbl[b];

    const struct mscb_sch_state *ms = rq->mscb;
    // The DU at index 0 looks at index 1, any other at index 0. With a single DU in the MSCB,
    // index 1 is out of range and there is no sibling.
    const u32 spos = du->idx_in_mscb == 0 ? 1 : 0;
    struct ndm_du *sib = spos < ms->ndus ? ms->dus[spos] : nullptr;
    // Needs no WOW capability: the sibling's state is still checked on a card without it, and only
    // the choice of WOW asks for wow_cap.
    const bool wow_chk = sib && enable_wow;
    const bool wow_cap = (zone->dev->cap_byte & DEV_CAP_WOW) != 0;
    bool busy = false;

    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        struct dw_col_info *ci = &tbl[c];
        switch (ci->st) {
        case MSCB_DW_NOT_READY:
            set_status_and_fail_op_noissue(ic->sds, rq, q, WRQ_ST_DW_BLOCKED, (u8)c);
            return 1;
        case MSCB_DW_STARTING:
        case MSCB_DW_OPEN:
            if (!open_blk_matches(rq, ci, ext->plane_bits, c)) {
                wrq_dump_io("DWCOMMIT", rq);
                PXM_ERR(zone->ctrl,
                        "DW-Commit req obtained on invalid block.  Zone=%s Logical offset=%llu DU=%d DW_state=%d col=%d "
                        "DW open blk=%d rq_flags=0x%08x overlap=%d\n",
                        zone->name, (unsigned long long)iou_offset(rq), (int)du->du_no, (int)ci->st, (int)c,
                        (int)ci->blkb, (u32)rq->uflags, (int)md->table_b_active);
                set_status_and_fail_op_noissue(ic->sds, rq, q, WRQ_ST_INVALID, (u8)c);
                return 1;
            }
            // A commit must not overtake its data: with wrissue 5 and wrsdone 4 it waits for the
            // last write.
            if (ci->st == MSCB_DW_STARTING || ci->wrissue != ci->wrsdone)
                busy = true;
            break;
        default:
            wrq_dump_io("DWCOMMIT", rq);
            PXM_ERR(zone->ctrl,
                    "DW-Commit req obtained in invalid state.  Zone=%s DU=%d Column=%d DW_state=%d rq_flags=0x%08x "
                    "overlap=%d\n",
                    zone->name, (int)du->du_no, (int)c, (int)ci->st, (u32)rq->uflags, (int)md->table_b_active);
            if (ci->st > MSCB_DW_COMMITTING)
                sch_freeze_card(zone, "Invalid MSCB_DW_STATE %d in dw-commit\n", (int)ci->st);
            set_status_and_fail_op_noissue(ic->sds, rq, q, WRQ_ST_INVALID, (u8)c);
            return 1;
        }

        // The commit is for the overlapping write, whose table will be copied over dw_info. The
        // earlier write must therefore be idle in this column: while it commits, this one waits,
        // and any other state freezes the card.
        if (md->table_b_active) {
            const u32 a = md->dw_info[c].st;
            if (a == MSCB_DW_COMMITTING)
                busy = true;
            else if (a != MSCB_DW_IDLE)
                sch_freeze_card(zone, "Invalid MSCB_DW_STATE %d in dw-commit when overlap is active(du=%d)\n", (int)a,
                                (int)du->du_no);
        }

        // Once one column has to wait, the result is -EBUSY whatever the sibling does, and the
        // next try repeats the check.
        if (busy || !wow_chk)
            continue;
        struct mdb_sch *smd = sib->sch;
        const u32 s = smd->dw_info[c].st;
        if (s == MSCB_DW_STARTING || s == MSCB_DW_OPEN)
            sch_freeze_card(zone, "Invalid state %d for DU %d MDB %d\n", (int)s, (int)sib->du_no, (int)spos);
        // One matching column is enough. The sibling must be committing it with equal plane bits
        // for all columns, and this DU must be in overlap or have non_ewt set.
        if (s == MSCB_DW_COMMITTING && wow_cap && smd->dw_tbl[0].plane_bits == ext->plane_bits &&
            (md->overlap || ext->non_ewt))
            *wow = true;
    }
    return busy ? -EBUSY : 0;
}

// Makes table B the current table as its write commits. It is a copy, not a swap: table B keeps
// its contents, and the caller still reads slots from there afterwards.
static void overlap_hand_over(struct mdb_sch *md, struct ndm_zone *zone)
{
    const int ret = stq_move(&md->stq[0], &md->stq[1]);
    if (ret)
        sch_freeze_card(zone, "Unexpected failure(ret=0x%x) in moving requests from overlap holdq.\n", (u32)ret);
    // All columns are copied, not just those of the commit, since table_b_active switches the
    // whole DU at once.
    memcpy(md->dw_info, md->overlap_dw_info, sizeof(md->dw_info));
    md->dw_tbl[0] = md->dw_tbl[1];
    md->table_b_active = 0;
    /* The write SRAM the table-B start took is what this DU's commit frees. */
    for (u32 c = 0; c < NDM_MAX_COLUMNS; c++) {
        if (md->dw_info[c].st == MSCB_DW_NOT_READY)
            continue;
        md->ws_slot[c] = md->dw_tbl[0].sram_slot[c];
        // Plane bits 0x7 give column 0 the value 3 and two slots, column 1 the value 1 and one
        // slot.
        md->ws_nslots[c] = ((md->dw_tbl[0].plane_bits >> (2 * c)) & 3) == 3 ? 2 : 1;
    }
}

static int prep_and_issue_dwcommit(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q)
{
    struct sch_dev_state *sds = ic->sds;
    struct ndm_zone *zone = rq->zone;
    struct mdb_sch *md = rq->du->sch;
    // Read before the hand-over, which resets table_b_active.
    const int b = md->table_b_active;
    bool wow = false;
    u32 extra = 0;

    // A commit coming back for its credits still owns the mtags of its first try; going through
    // the other branch would take a second set.
    if (rq->rflags & RQF_CREDITS) {
        /* Stopped for credits after its checks and tags: never a WOW candidate. */
        extra = update_cg_and_get_extra_credits_on_rq(rq);
    } else {
        int rc = check_commit_cols(ic, rq, q, &wow);
        // A failed commit already has its status and counts as dealt with, so 1 becomes 0; only a
        // wait is passed up.
        if (rc)
            return rc > 0 ? 0 : rc;
        rc = take_commit_mtags(ic, rq);
        if (rc)
            return rc;
        if (sch_rq_needs_credits(rq)) {
            // The last argument is 1 for a commit that is in no queue. Refused, such a commit
            // returns its mtags, and submit_single then appends it.
            rc = get_rate_limit_credits_for_rq(rq, &md->wrq, q ? 0 : 1);
            if (rc) {
                /* Queued: the head keeps its tags until its credits come. */
                if (!q)
                    sch_put_mtags(ic, rq);
                return rc;
            }
        }
    }

    // Placed after the last return that leaves the commit waiting: the tables must not change
    // hands for a commit that has yet to go.
    if (md->table_b_active)
        overlap_hand_over(md, zone);
    if (md->overlap)
        rq->rflags |= MSC_RQF_AUTO_NONDW;
    /* The table the request started on (B's slots are A's after a hand-over). */
    for (u32 i = 0; i < rq->ncols; i++)
        rq->sram_slot[rq->cols[i]] = md->dw_tbl[b].sram_slot[rq->cols[i]];
    // Set before the commit leaves the queue, so a DW-Write behind it on these columns is failed
    // instead of joining a write that is closing.
    set_mscb_dw_state_on_all_cols(rq, MSCB_DW_COMMITTING);
    take_off_queue(rq, q);

    md->wow_cand = 0;
    if (!mscb_issue_trylock(ic)) {
        /* The holder issues it, without WOW. */
        mpscq_push(&ic->q, msc_req_node(rq));
        // Marked after the push, so whoever acts on the mark finds the commit in the queue.
        sch_mark_rdq_pending(ic);
    } else {
        // Ops already waiting on the MSCB go first. This may change last_op_kind, so WOW is
        // decided only afterwards, when the op directly ahead is known to be a DW-Commit.
        drain_nonrd_beq(ic);
        if (wow && ic->last_op_kind == MSC_OP_DW_COMMIT)
            md->wow_cand = 1;
        wrq_op_calls.dwcommit(ic, rq);
        mscb_issue_unlock(ic);
    }
    // Done on both paths and after the issue lock is dropped; extra stays 0 for a commit that did
    // not stop for credits.
    aggr_free_credits_and_wakeup_comp(sds, extra);
    return 0;
}

/* ---- dispatcher ---- */

int prep_and_issue_wrq_op(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q)
{
    struct sch_dev_state *sds = ic->sds;
    struct ndm_zone *zone = rq->zone;

    /* Any column with a mask counts, listed or not. */
    u32 anyset = 0, nskip = 0;
    for (u32 c = 0; c < NDM_MAX_COLUMNS; c++)
        anyset |= rq->skip_mask[c];
    for (u32 i = 0; i < rq->ncols; i++)
        nskip += rq->skip_mask[rq->cols[i]] == WRQ_SKIP_COL;
    // Masks 3 and 3 on two listed columns leave nothing to write, and the request fails; 3 and 1
    // let it go on. With no columns listed, one mask set anywhere is enough to fail it.
    if (anyset && nskip == rq->ncols) {
        fail_op_noissue(sds, rq, q);
        return 0;
    }

    if (rq->mscb->degraded && is_inval_degraded_mode_op(rq)) {
        // On DU 0 this is failed without a log line or status 14, unlike the other operations
        // refused in degraded mode.
        if (rq->op == MSC_OP_NONDW_WR && rq->du->du_no == 0) {
            fail_op_noissue(sds, rq, q);
            return 0;
        }
        PXM_ERR(zone->ctrl,
                "WRQ_OP invalid state.  Zone=%s DU=%d Column=%d rq_flags 0x%08x overlap=%d opcode=%d \n", zone->name,
                (int)rq->du->du_no, 0, (u32)rq->uflags, (int)rq->du->sch->table_b_active, (int)rq->op);
        set_status_and_fail_op_noissue(sds, rq, q, WRQ_ST_INVALID, 0);
        return 0;
    }

    // Comes after the checks that fail a request, so none is stabilised in vain. A non-zero result
    // leaves the request waiting, possibly with stabilisation writes now in front of it.
    if (rq->rflags & RQF_WL_STAB) {
        int rc = stabilize_mdb(rq, rq->du->sch, q);
        if (rc)
            return rc;
    }

    switch (rq->op) {
    case MSC_OP_DW_START:
        return wrq_op_calls.dwstart(ic, rq, q);
    case MSC_OP_DW_WRITE:
        return prep_and_issue_dwwrite(ic, rq, q);
    case MSC_OP_DW_COMMIT:
        return prep_and_issue_dwcommit(ic, rq, q);
    case MSC_OP_NONDW_WR:
        return wrq_op_calls.nonewt_wr(ic, rq, q);
    case MSC_OP_ALT_SET:
        return wrq_op_calls.alt_set(ic, rq, q);
    default:
        sch_freeze_card(zone, "Invalid MSC_REQ_OP %d in wrq issue\n", (int)rq->op);
    }
}

/* Delayed writes: DW-Start opens a page per column, DW-Writes fill the
 * columns' write SRAM, DW-Commit programs it. The per-column state of a DU
 * moves NOT_READY -> IDLE -> STARTING -> OPEN -> COMMITTING -> IDLE (table A);
 * table B holds a second delayed write that overlaps one being committed.
 * Preparation under the write group's drain token; op building under the
 * MSCB's issue lock. */
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "port/src/module/port_api.h"
#include "sch/issue/sch_aggr.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_read.h"
#include "sch/issue/sch_rules.h"
#include "sch/core/sch_stats.h"
#include "ndm/sch_tables.h"
#include "ndm/wlc.h"

namespace {

// Both issue functions build a column's hardware tag as (last mtag << 3) + column number. With
// last mtag 5, the base is 40 and column 2 gets tag 42.
constexpr u32 DW_TAG_SHIFT = 3;             /* hardware tags per mtag: 8 */
constexpr u32 DW_SAMPLE_MASK = 2047;        /* one commit in 2048 is sampled */
// Value of skip_mask for a column left out on both planes. The issue loops pass over such a
// column, while 1 or 2 (a single plane ignored) freezes the card.
constexpr u8 SKIP_COL = 3;
// Entry in the zone's blk_base table for a plane mode that has no block base; blkb_for_mode
// freezes the card when it meets it.
constexpr u32 BLKB_NONE = 0x7FFFFFFF;

/* Microcode instructions of the DW-Start and program command words. */
constexpr u32 UC_TWO_PLANE = 0x10;
constexpr u32 UC_ONE_PLANE = 0x11;
constexpr u32 UC_ONE_PLANE_31_NONEWT = 0xB;
constexpr u32 UC_ONE_PLANE_31 = 1;

constexpr u64 W0_DWSTART = 0x0080000020000000ull | CTLOP_EOC | CTLOP_EXTRA;
// The bare form only names the column, because an issued DW-Start has already given the card the
// page. The data form below also carries the block and SRAM address, for a commit whose DW-Start
// was held and never issued.
constexpr u64 W0_COMMIT_BARE = 0x00A0000010000000ull | CTLOP_EOC;
constexpr u64 W0_COMMIT_DATA = 0x00A0000020000000ull | CTLOP_EOC;
constexpr u64 W1_DWSTART_KIND = 0x40000000ull;
constexpr u64 W1_DWSTART_EWT = 0x20000000ull;

/* Capability byte of the card: delayed writes without early termination. */

u32 zcols(const struct ndm_zone *zone) { return zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS; }
bool is_dp(const struct msc_req *rq) { return (rq->uflags & IOU_FLAG_DOUBLE_PLANE) != 0; }
// Each column owns two bits of plane_modes: 0 is skipped, 1 and 2 are one plane, 3 is both. Mode 3
// for column 2 is 0x30. The field is stored as u16, which gives room for eight columns.
u32 mode_of(const struct msc_req *rq, u32 c) { return (rq->plane_modes >> (2 * c)) & 3; }
void set_mode(struct msc_req *rq, u32 c, u32 m)
{
    rq->plane_modes = (u16)((rq->plane_modes & ~(3u << (2 * c))) | (m << (2 * c)));
}

/* mtags a request of `kind` needs when every column takes `per_col` slots. */
u32 kind_mtags(const struct ndm_zone *zone, u32 kind, u32 per_col)
{
    // Rounds up to whole mtags of 8 tags. With a count of 1, one slot per column and 4 columns, (7
    // + 4) / 8 gives 1 mtag; 9 columns would give 2.
    u32 spt = 1u << DW_TAG_SHIFT;
    return (spt - 1 + op_static_info[kind].count * per_col * zone->ncols) / spt;
}

/* Column list and plane modes of a DW-Start or DW-Commit (and Alt-Set/Scan). */
void dw_col_set(struct msc_req *rq, bool start)
{
    struct ndm_zone *zone = rq->zone;
    const bool dp = is_dp(rq);
    const u32 n = zcols(zone);

    // A one-column unit. Masking with n - 1 works as a modulo only while n is a power of two: with
    // n = 4, an offset in the sixth chunk (index 5) lands in column 1.
    if (rq->uflags & IOU_FLAG_ONESCH) {
        /* The column of the read-row chunk the unit starts in, as reads
         * and DW-Writes place its bytes. */
        u32 c = (u32)((rq->pa.off / rd_col_bytes(zone)) & (n - 1));
        rq->ncols = 1;
        rq->cols[0] = (u8)c;
        // A DW-Start takes plane mode 1 here even when the request is double plane; callers that
        // pass start as false keep both planes.
        set_mode(rq, c, (dp && !start) ? 3 : 1);
        return;
    }
    rq->ncols = (u8)n;
    if (rq->uflags & IOU_FLAG_SKIP_SLICE) {
        u8 p0 = rq->iou ? rq->iou->skip_slice_mask[0] : 0;
        u8 p1 = dp ? (rq->iou ? rq->iou->skip_slice_mask[1] : 0) : (u8)rq->mscb->missing_lmask;
        rq->plane_modes = 0;
        // A plane counts as skipped only if both mask bits of the column are set. For column 1 the
        // test value is 0x0C, so a double-plane request with p0 = 0x0C and p1 = 0 gets mode 2,
        // while p0 = 0x04 leaves it at mode 3.
        for (u32 c = 0; c < n; c++) {
            rq->cols[c] = (u8)c;
            u8 m = (u8)(3u << (2 * c));
            bool s0 = (p0 & m) == m, s1 = (p1 & m) == m;
            u32 mode = 3;
            if (s0 && s1) {
                mode = 0;
            } else if (s0) {
                mode = 2;
            } else if (s1) {
                mode = 1;
            }
            /* A single-plane request has one block: a column its mask
             * covers is left out, never moved to the other plane's block,
             * and no column of it opens a second plane. */
            if (!dp)
                mode = s0 ? 0 : 1;
            // The skipped column stays in cols and ncols, so the request still counts as full
            // width. Only skip_mask tells the issue loops and active_cols to leave it out.
            if (!mode) {
                rq->skip_mask[c] = SKIP_COL;
                rq->slice_status[c][1] = rq->slice_status[c][2] = 0;
            }
            set_mode(rq, c, mode);
        }
        return;
    }
    for (u32 c = 0; c < n; c++) {
        rq->cols[c] = (u8)c;
        set_mode(rq, c, dp ? 3 : 1);
    }
}

// Turns a block number relative to the plane mode into the card's block number. The loops in this
// code that can meet mode 0 use the plain pa.blk for it instead of calling here.
u32 blkb_for_mode(struct ndm_zone *zone, u32 mode, u32 blk)
{
    u32 base = zone->blk_base[mode & 3];
    if (base == BLKB_NONE)
        sch_freeze_card(zone, "%s() : Invalid plane_type %d off=0x%x\n", "get_blkb_for_col_from_plane_type",
                        (int)mode, BLKB_NONE);
    return base + blk;
}

// Table A unless b is set. The caller must pick the dw_tbl entry with the same choice, or column
// states and SRAM slots would come from different writes.
struct dw_col_info *dw_table(struct mdb_sch *md, bool b) { return b ? md->overlap_dw_info : md->dw_info; }

// Returns null when the column's place or the slot lies outside the table. take_sram_slots turns
// that into -EBUSY, sram_blk_of into block 0.
struct ndm_dev::wr_sram_blk *sram_rec(struct msc_req *rq, u32 c, u32 slot)
{
    struct ndm_du *du = rq->du;
    const struct ndm_col_map *cm = &du->cols[c];
    u32 s = du->wr_sram_blk[c] + slot;
    if (cm->mslice >= NDM_WR_SRAM_MSLS || cm->chan >= NDM_WR_SRAM_CHANS || s >= NDM_WR_SRAM_BLKS)
        return nullptr;
    return &rq->zone->dev->wr_sram_tbl[cm->mslice][cm->chan][s];
}

/* Slots of every listed column: single plane the first free slot (one held
 * by this DU for the same kind means an earlier write still owns it), double
 * plane the first two, both free. */
int take_sram_slots(struct msc_req *rq, u8 *slots)
{
    const u32 nslots = 1u << rq->zone->dev->plane_grp_shift;
    // Nothing is claimed in this loop: the choice goes only into the caller's array, so a -EBUSY
    // on a later column leaves nothing to undo. The slots are marked busy later, by
    // set_busy_wr_sram_state_on_all_cols.
    for (u32 i = 0; i < rq->ncols; i++) {
        u32 c = rq->cols[i];
        if (is_dp(rq)) {
            if (nslots < 2)
                return -EBUSY;          /* the column has no second slot */
            for (u32 j = 0; j < 2; j++) {
                struct ndm_dev::wr_sram_blk *b = sram_rec(rq, c, j);
                if (!b || b->state)
                    return -EBUSY;
            }
            slots[c] = 0;
            continue;
        }
        int got = -1;
        for (u32 j = 0; j < nslots && got < 0; j++) {
            struct ndm_dev::wr_sram_blk *b = sram_rec(rq, c, j);
            if (!b)
                break;
            if (b->state && b->owner == rq->du->du_no && b->op_kind == rq->op)
                return -EBUSY;
            if (!b->state)
                got = (int)j;
        }
        if (got < 0)
            return -EBUSY;
        slots[c] = (u8)got;
    }
    return 0;
}

/* More full-width DW-Starts prepared than issued plus one. */
bool fw_backlog(struct msc_req *rq)
{
    struct mdb_sch *md = rq->du->sch;
    struct wrgrp *wg = rq->du->wg;
    if ((rq->zone->cap_mask & ZONE_CAP_DOUBLE_PLANE) && wg &&
        wg->fw_dp_dwst_prepared.load(std::memory_order_relaxed) > wg->fw_dp_dwst_issued + 1)
        return true;
    // The asking request is itself prepared and not yet issued, hence the plus one. With 7
    // prepared and 5 issued, another start waits behind this one and the result is true; with 6
    // issued it is false.
    return md->fw_dwst_prepared.load(std::memory_order_relaxed) > md->fw_dwst_issued + 1;
}

// Holds a DW-Start back until the other DUs of the write group, the first four at most, have
// issued the starts it was ordered after. With wr_order[i] = 12, DU i must have reached 12; at 11
// the request waits.
bool write_order_met(struct msc_req *rq)
{
    struct wrgrp *wg = rq->du->wg;
    if (!wg)
        return true;
    // Chooses which count to compare with. A single-plane start on a card with a plane group shift
    // waits only for the double-plane starts of the other DUs; otherwise all their ordered starts
    // count.
    bool all = is_dp(rq) || !rq->zone->dev->plane_grp_shift;
    u32 n = wg->num_dus < 4 ? wg->num_dus : 4;
    for (u32 i = 0; i < n; i++) {
        struct ndm_du *d = wg->dus[i];
        if (!d || d == rq->du || !d->sch)
            continue;
        u64 issued = all ? d->sch->ordered_issued : d->sch->ordered_dp_issued;
        if (rq->wr_order[i] > issued)
            return false;
    }
    return true;
}

u32 sram_blk_of(struct msc_req *rq, u32 c)
{
    struct ndm_dev::wr_sram_blk *b = sram_rec(rq, c, rq->sram_slot[c]);
    return b ? b->blk : 0;
}

[[noreturn]] void freeze_one_plane(struct msc_req *rq, u32 c, u8 m)
{
    sch_freeze_card(rq->zone,
                    "Ignoring a single column of a meta column in a noewt-dw request. Freezing the device %d DU=%d "
                    "ign_flag=0x%llx col=%d\n",
                    (int)rq->zone->dev->card_no, (int)rq->du->du_no,
                    (unsigned long long)(m == 1 ? 0x4000000000000ull : 0x8000000000000000ull), (int)c);
}

// Packs the column's place into the top byte of the command word. lmslice 1, chan 2 and schan 3
// give 0x1B in that byte.
u64 nand_col_bits(const struct mdb_col *mc)
{
    return ((u64)mc->lmslice << 60) | ((u64)mc->chan << 58) | ((u64)mc->schan << 56);
}

// Number of ops the issue loops will build, since they pass over the same columns. It goes into
// the count field of the first op only.
u32 active_cols(const struct msc_req *rq)
{
    u32 n = 0;
    for (u32 i = 0; i < rq->ncols; i++)
        n += rq->skip_mask[rq->cols[i]] != SKIP_COL;
    return n;
}

/* Command word of a DW-Start or program op of a column. */
u32 dw_cmd(const struct ndm_dev *dev, u32 mode, bool non_ewt)
{
    // Two-plane ops use one instruction whatever the other arguments are, and so do one-plane ops
    // on a ctrl_4x card. Only the remaining case looks at non_ewt.
    if (mode == 3)
        return ctlop_cmd_word(dev, UC_TWO_PLANE);
    if (dev->params->ctrl_4x)
        return ctlop_cmd_word(dev, UC_ONE_PLANE);
    return ctlop_cmd_word(dev, non_ewt ? UC_ONE_PLANE_31_NONEWT : UC_ONE_PLANE_31);
}

void issue_nonrd_kind(struct mscb_sch *ic, struct msc_req *rq)
{
    switch (rq->op) {
    case MSC_OP_DW_COMMIT:
        issue_dwcommit(ic, rq);
        break;
    case MSC_OP_DW_START:
        issue_dwstart(ic, rq);
        break;
    case MSC_OP_NONDW_WR:
        issue_sync_be_wr(ic, rq);
        break;
    case MSC_OP_ALT_SET:
        issue_alt_set(ic, rq);
        break;
    default:
        sch_freeze_card(ic->zone, "Invalid MSC_REQ_OP %d in drain non-rdq on device %d, Zone %s\n", (int)rq->op,
                        (int)ic->dev->card_no, ic->zone->name);
    }
}

} // namespace

/* ---- preparation outside the lock ---- */

int prep_nolock_for_dwstart(struct msc_req *rq)
{
    struct ndm_zone *zone = rq->zone;
    // Must come first, because it sets ncols, which the full-width test below reads.
    dw_col_set(rq, true);
    if (rq->ncols == zcols(zone)) {
        // The choice of counter must match the one in prep_and_issue_dwstart, which advances the
        // issued side. If the two differed, fw_backlog would compare counts of different requests
        // and see a backlog that is not there.
        if (is_dp(rq) && rq->du->wg)
            rq->du->wg->fw_dp_dwst_prepared.fetch_add(1, std::memory_order_relaxed);
        else
            rq->du->sch->fw_dwst_prepared.fetch_add(1, std::memory_order_relaxed);
    }
    return (int)kind_mtags(zone, MSC_OP_DW_START, 1);
}

int prep_nolock_for_dwcommit(struct msc_req *rq)
{
    struct mdb_sch *md = rq->du->sch;
    dw_col_set(rq, false);
    // Raised before the commit is issued. issue_dwcommit compares it with dwc_issued to see
    // whether commits are still outstanding.
    __atomic_fetch_add(&md->dwc_prepared, 1, __ATOMIC_RELAXED);
    md->prep_pending[0][is_dp(rq) ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
    return (int)kind_mtags(rq->zone, MSC_OP_DW_COMMIT, 1);
}

int prep_nolock_for_dwwrite(struct msc_req *rq)
{
    struct ndm_zone *zone = rq->zone;
    const bool dp = is_dp(rq);
    const u32 n = zcols(zone);
    const u64 full = dp ? zone->wr_data_sz2 : zone->wr_data_sz;

    // A write of the full data size starts every column at offset 0 and fills it to col_bytes, so
    // no layout has to be computed and nothing wraps. Any other length goes through sch_row_layout
    // and uses plane mode 1.
    if (rq->len == full) {
        rq->ncols = (u8)n;
        for (u32 c = 0; c < n; c++) {
            rq->cols[c] = (u8)c;
            set_mode(rq, c, dp ? 3 : 1);
            rq->first_col_off[c] = 0;
        }
        rq->first_col_off_ps = 0;
        rq->last_col_len = zone->col_bytes;
        rq->wrap_mask = 0;
    } else {
        /* Where a read of the same bytes looks: read-row chunks per column,
         * not whole column pages. */
        sch_row_layout(rq, rq->pa.off, rq->len);
        for (u32 i = 0; i < rq->ncols; i++)
            set_mode(rq, rq->cols[i], 1);
    }
    /* A dependent unit goes out in this request's operation and is never
     * prepared on its own: without its own layout its bytes would land at
     * a stale place in the column. */
    struct msc_req *dep = rq->paired;
    if (dep && rq->iou && (rq->iou->flags & IOU_FLAG_DEPENDENT) && !(rq->rflags & MSC_RQF_USB_AGGR)) {
        sch_row_layout(dep, dep->pa.off, dep->len);
        for (u32 i = 0; i < dep->ncols; i++)
            set_mode(dep, dep->cols[i], 1);
    }

    /* A buffer the card can reach as it is needs no copy. */
    if (rq->iou && (rq->iou->flags & IOU_FLAG_PCI_MAPPED)) {
        rq->rflags |= RQF_DIRECT_DMA;
        struct nio *io = rq->zio ? &rq->zio->nio : nullptr;
        if (io && (io->flags & 0x40)) {
            rq->rflags |= 0x8000;
            return 0;
        }
        /* The DMA issue takes the data from the request's own descriptor. */
        if (io && rq->iou->iodesc) {
            sch_own_desc_premapped(rq, rq->iou);
            struct msc_req *pr = rq->paired;
            if (pr && pr->iou && pr->iou->iodesc && (rq->iou->flags & IOU_FLAG_DEPENDENT) &&
                !(rq->rflags & MSC_RQF_USB_AGGR))
                sch_own_desc_premapped(pr, pr->iou);
        }
    }
    // Also reached by mapped requests that did not take the early return above.
    return try_prepare_dmawr_buf(rq);
}

/* ---- the MSCB issue lock ---- */

void sch_issue_nonrd_locked(struct mscb_sch *ic, struct msc_req *rq)
{
    // The drain runs before rq is issued, so non-read requests already waiting go ahead of it. The
    // caller must hold the MSCB's issue lock.
    drain_nonrd_beq(ic);
    issue_nonrd_kind(ic, rq);
}

void sch_issue_nonrd(struct mscb_sch *ic, struct msc_req *rq)
{
    // If the lock is taken, the request is left to be issued from the queue. The push comes before
    // the pending mark, since a drain prompted by the mark must find the request. After the push
    // another thread may be working on rq, so it must not be touched here.
    if (!mscb_issue_trylock(ic)) {
        mpscq_push(&ic->q, msc_req_node(rq));
        sch_mark_rdq_pending(ic);
        return;
    }
    sch_issue_nonrd_locked(ic, rq);
    mscb_issue_unlock(ic);
}

/* ---- DW-Start ---- */

int prep_and_issue_dwstart(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q)
{
    // A nonzero return means the request is still at the head of q and no delayed-write state has
    // changed, so the caller can try again. Zero means the request is dealt with: issued, queued
    // for issue, held, or failed. For this reason every check that can return busy stands before
    // the first state change.
    struct sch_dev_state *sds = ic->sds;
    struct ndm_zone *zone = rq->zone;
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du->sch;
    struct wrgrp *wg = du->wg;
    const bool dp = is_dp(rq);
    const bool full = rq->ncols == zcols(zone);
    bool committing = false;

    if (!write_order_met(rq))
        return -EBUSY;
    if (wlc_chk_if_ctx_busy(rq)) {
        struct sch_du_xstats *x = sch_du_xstats_of(sds, md->dev_idx);
        if (x)
            x->dw_wait[1].fetch_add(1, std::memory_order_relaxed);     /* DW-Start_wait_wlc_ctx_busy */
        return -EBUSY;
    }

    // Looks at all columns before anything is taken. One column still committing is enough to make
    // this start a candidate for table B.
    for (u32 i = 0; i < rq->ncols; i++) {
        u32 c = rq->cols[i];
        u32 m = mode_of(rq, c);
        u32 blk = m ? blkb_for_mode(zone, m, rq->pa.blk) : rq->pa.blk;
        u32 st = md->dw_info[c].st;
        switch (st) {
        case MSCB_DW_NOT_READY: {
            struct mscb_col_state *cs = &ic->cols[c];
            u32 e = blk >> zone->eb_shift;
            if (cs->eb_blocked && e < ic->dev->params->eb_per_subchannel)
                cs->eb_blocked[e] = (u16)sch_page_in_eb(zone, blk);
            // The request ends here with an error, and the 0 tells the caller not to retry it.
            set_status_and_fail_op_noissue(sds, rq, q, 8, 0);
            return 0;
        }
        case MSCB_DW_IDLE:
            break;
        case MSCB_DW_COMMITTING:
            committing = true;
            break;
        default:
            sch_dump_nio(rq->zio ? &rq->zio->nio : nullptr, "DWSTART");
            dump_stack();
            PXM_ERR(zone->ctrl,
                    "DW-Start req obtained in invalid state.  Zone=%s DU=%d Column=%d DW_state=%d rq_flags 0x%08x "
                    "overlap=%d\n",
                    zone->name, (int)du->du_no, (int)c, (int)st, (u32)rq->uflags, (int)md->table_b_active);
            // A column in STARTING or OPEN only fails the request, but a value past the last known
            // state means the table itself is corrupt, so the card is frozen.
            if (st > MSCB_DW_COMMITTING)
                sch_freeze_card(zone, "Invalid MSCB_DW_STATE %d in dw-start on device %d, Zone %s\n", (int)st,
                                (int)zone->dev->card_no, zone->name);
            set_status_and_fail_op_noissue(sds, rq, q, 14, 0);
            return 0;
        }
    }

    /* A write whose caller acknowledges it once its data are in SRAM needs
     * its DW-Start on the card: only an open EWT write is terminated at a
     * power loss. Held (overlap, auto-non-DW), it would be lost. */
    const bool ewt_only = rq->iou && (rq->iou->flags & IOU_FLAG_NO_NONEWT);
    const bool esr = ndm_zone_esr_on(zone);
    bool overlapping = false, auto_nondw = false;
    // A start over a committing write is accepted only as a held one in table B. That needs a free
    // table B, md->overlap still set from an earlier held start, a full-width request, a backlog
    // and ESR on; otherwise it waits for the commit to finish.
    if (committing) {
        if (ewt_only || !md->overlap || md->table_b_active || !full || !fw_backlog(rq) || !esr)
            return -EBUSY;
        overlapping = true;
    } else if (!ewt_only && full && fw_backlog(rq) && esr) {
        // Nothing is committing, but more starts are waiting: the start is held in table A and its
        // commit will carry the data address itself.
        auto_nondw = true;
    }

    u8 slots[NDM_MAX_COLUMNS] = {};
    if (take_sram_slots(rq, slots))
        return -EBUSY;

    const bool normal = !overlapping && !auto_nondw;
    // Only a start that goes to the card needs tags, so held ones take none. This is the last step
    // that can fail, which means no earlier exit has tags to give back.
    if (normal) {
        int rc = sch_take_mtags(ic, &ic->dwst_tp, rq, kind_mtags(zone, MSC_OP_DW_START, 1), MTAG_OWN_LAST);
        if (rc)
            return rc;
    }

    // From here on the start is accepted and no path returns busy. The flag stays set until the
    // next accepted start and tells later code that this one was held.
    md->overlap = normal ? 0 : 1;
    if (overlapping) {
        md->table_b_active = 1;
        md->ovl_dwst++;
    }
    const bool tb = md->table_b_active != 0;
    struct mdb_sch::dw_table_ext *tx = &md->dw_tbl[tb ? 1 : 0];
    struct dw_col_info *tbl = dw_table(md, tb);

    // Stays 0 for both kinds of held start; their commits are recognised by MSC_RQF_AUTO_NONDW
    // instead.
    u32 non_ewt = 0;
    if (normal && enable_noewt_dw && (zone->dev->cap_byte & DEV_CAP_NONEWT) &&
        !(rq->iou && (rq->iou->flags & IOU_FLAG_NO_NONEWT)) && full)
        non_ewt = esr ? 1 : (sim_hw_noewt_dw_err ? 1 : 0);
    tx->non_ewt = non_ewt;

    // Set for table-B starts as well, since md->overlap is 1 for both kinds of held start.
    if (md->overlap)
        rq->rflags |= MSC_RQF_AUTO_NONDW;
    if (tb)
        rq->rflags |= MSC_RQF_TABLE_B;

    if (q) {
        // Popped only now, because a busy return has to leave the request in its place. A null q
        // means the request did not come from a queue.
        struct msc_req *head = msc_req_queue_pop(q);
        if (head != rq)
            sch_freeze_card(zone, "rq != currq on device %d, Zone %s\n", (int)zone->dev->card_no, zone->name);
    }

    if (full) {
        if (dp && wg)
            wg->fw_dp_dwst_issued++;
        else
            md->fw_dwst_issued++;
    }
    // Held starts count too. write_order_met of the other DUs reads these counters, and a held
    // start that was not counted would block them.
    md->ordered_issued++;
    if (dp)
        md->ordered_dp_issued++;

    for (u32 i = 0; i < rq->ncols; i++) {
        u32 c = rq->cols[i];
        u32 m = mode_of(rq, c);
        struct dw_col_info *ci = &tbl[c];
        // A held start gets no completion from the card that could move it from STARTING to OPEN,
        // so it is opened at once and DW-Writes can fill its SRAM.
        ci->st = md->overlap ? MSCB_DW_OPEN : MSCB_DW_STARTING;
        ci->wrissue = ci->wrsdone = 0;
        ci->blkb = m ? blkb_for_mode(zone, m, rq->pa.blk) : rq->pa.blk;
        // The slot is kept twice: in the request for building its own op, and in the table for
        // later users of the open page.
        rq->sram_slot[c] = slots[c];
        tx->sram_slot[c] = slots[c];
        tx->plane_bits = (u16)((tx->plane_bits & ~(3u << (2 * c))) | (m << (2 * c)));
    }
    set_busy_wr_sram_state_on_all_cols(rq, dp ? 2 : 1);
    /* Issued from here on, now or from the hold queue: its commit updates. */
    save_wlc_state_for_cur_wb(rq);

    if (md->overlap) {
        /* Held, never issued: its commit frees the slots it took, and a
         * table-B start's slots become the DU's at the hand-over. */
        if (!tb)
            for (u32 i = 0; i < rq->ncols; i++) {
                md->ws_slot[rq->cols[i]] = slots[rq->cols[i]];
                md->ws_nslots[rq->cols[i]] = dp ? 2 : 1;
            }
        stq_push(&md->stq[tb ? 1 : 0], msc_req_hold_node(rq));
        return 0;
    }
    // Must stay the last use of rq, which may already be in another thread's hands when the call
    // returns.
    sch_issue_nonrd(ic, rq);
    return 0;
}

void issue_dwstart(struct mscb_sch *ic, struct msc_req *rq)
{
    struct ndm_zone *zone = rq->zone;
    struct ndm_dev *dev = ic->dev;
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du->sch;
    const bool tb = md->table_b_active != 0;
    const bool non_ewt = md->dw_tbl[tb ? 1 : 0].non_ewt != 0;
    const bool dp = is_dp(rq);

    /* Without early termination the caller's buffers are the only copy
     * besides SRAM: reads of the open page and the recovery of a failed
     * program copy from them. Set before the flags that send them there. */
    if (non_ewt) {
        struct nio *io = rq->zio ? &rq->zio->nio : nullptr;
        // The lock lets readers see both descriptors and the plane flag as one set, never a mix of
        // two writes.
        spin_lock(&du->lock);
        md->rdb_hdesc[0] = io ? io->dmadesc[0] : nullptr;
        md->rdb_hdesc[1] = io ? io->dmadesc[1] : nullptr;
        md->rdb_dp = dp ? 1 : 0;
        spin_unlock(&du->lock);
    }

    for (u32 i = 0; i < rq->ncols; i++) {
        u32 c = rq->cols[i];
        u32 m = mode_of(rq, c);
        struct rdb_dw_info *ws = &md->rdb_dw_info[c];
        ws->dw_open_blk = m ? blkb_for_mode(zone, m, rq->pa.blk) : rq->pa.blk;
        ws->dw_col_flags = non_ewt ? 4 : 0;
        // On issue the slots pass to the DU. A start held in table A gets the same record in
        // prep_and_issue_dwstart, as it never comes through here.
        md->ws_slot[c] = rq->sram_slot[c];
        md->ws_nslots[c] = dp ? 2 : 1;
        du->plane_type = (u16)((du->plane_type & ~(3u << (2 * c))) | (m << (2 * c)));
    }

    u32 base = (u32)rq->mtags[rq->nmtags - 1] << DW_TAG_SHIFT;
    struct ctl_op *ops = ic->ops;
    u32 nops = 0;
    u32 active = active_cols(rq);

    for (u32 i = 0; i < rq->ncols; i++) {
        u32 c = rq->cols[i];
        u8 sm = rq->skip_mask[c];
        if (sm == SKIP_COL)
            continue;
        if (sm == 1 || sm == 2)
            freeze_one_plane(rq, c, sm);
        u32 m = mode_of(rq, c);
        struct mscb_col_state *cs = &ic->cols[c];
        const struct mdb_col *mc = &md->cols[c];
        u16 tag = (u16)(base + c);
        // Links the op behind the last tag chained on this column. The start reads chain_tag but
        // does not advance it; issue_dwcommit does that.
        u64 w0 = W0_DWSTART | nand_col_bits(mc) | ctlop_chan_code(mc->chan) |
                 ((u64)cs->chain_tag << CTLOP_PREV_SHIFT) | tag;
        // Only the first op carries the count. With 4 columns and one skipped, it says 3.
        if (!nops)
            w0 |= (u64)active << CTLOP_COUNT_SHIFT;
        // The EWT bit needs both a start with early termination and a command of the ctrl_4x or
        // two-plane form.
        bool form4x = dev->params->ctrl_4x || m == 3;
        u64 kind = W1_DWSTART_KIND | ((!non_ewt && form4x) ? W1_DWSTART_EWT : 0);
        u32 blk = blkb_for_mode(zone, m, rq->pa.blk);
        PXM_ASSERT(nops < ic->nops_max);
        ops[nops].w0 = w0;
        ops[nops].w1 = ctlop_page_word1(dev, mc, blk, sram_blk_of(rq, c), dw_cmd(dev, m, non_ewt), kind, m == 3);
        nops++;
        if (cs->chain_tag == tag) {
            cs->dep_kind = 0;
            ic->last_op_kind = MSC_OP_DW_START;
        }
    }
    issue_op_to_hw(rq->mscb->ctrl, ic->sds, ops, nops * (u32)sizeof(*ops));
}

/* ---- DW-Commit ---- */

void issue_dwcommit(struct mscb_sch *ic, struct msc_req *rq)
{
    struct sch_dev_state *sds = ic->sds;
    struct ndm_zone *zone = rq->zone;
    struct ndm_dev *dev = ic->dev;
    struct mdb_sch *md = rq->du->sch;
    const bool auto_nondw = (rq->rflags & MSC_RQF_AUTO_NONDW) != 0;
    const bool tbl_nonewt = md->dw_tbl[0].non_ewt != 0;
    u32 active = active_cols(rq);

    u64 sample = 0;
    // Commits with a skipped column are neither counted nor sampled. Among the others the mask
    // picks those that find the counter at 0, 2048, 4096 and so on.
    if (active == rq->ncols) {
        if ((ic->issue_ctr[MSC_OP_DW_COMMIT] & DW_SAMPLE_MASK) == 0) {
            rq->rflags |= RQF_SAMPLED;
            sample = CTLOP_SAMPLE;
        }
        ic->issue_ctr[MSC_OP_DW_COMMIT]++;
    }

    u64 extra = 0;
    if (auto_nondw)
        md->ovl_commits++;
    else if (tbl_nonewt)
        md->nonewt_dw_commits++;
    // A sampled commit never gets the extra bit: the two are kept apart by the !sample test, and
    // the commit is then not flagged as MSC_RQF_NONEWT_COMMIT either.
    if ((auto_nondw || tbl_nonewt) && !sample && ndm_zone_esr_on(zone)) {
        extra = CTLOP_EXTRA;
        rq->rflags |= MSC_RQF_NONEWT_COMMIT;
        md->nonewt_req_commits++;
    }

    u16 owner = rq->mtags[rq->nmtags - 1];
    u32 base = (u32)owner << DW_TAG_SHIFT;
    struct ctl_op *ops = ic->ops;
    u32 nops = 0;
    u8 done = 0;

    for (u32 i = 0; i < rq->ncols; i++) {
        u32 c = rq->cols[i];
        u8 sm = rq->skip_mask[c];
        if (sm == SKIP_COL)
            continue;
        if (sm == 1 || sm == 2)
            freeze_one_plane(rq, c, sm);
        u32 m = mode_of(rq, c);
        struct mscb_col_state *cs = &ic->cols[c];
        const struct mdb_col *mc = &md->cols[c];
        u16 tag = (u16)(base + c);
        // For a wow_cand DU the op is always linked to the column's last tag; otherwise
        // ctlop_chain works the link out from the tags and dep_kind.
        u64 chain = md->wow_cand ? ((u64)cs->chain_tag << CTLOP_PREV_SHIFT)
                                 : ctlop_chain(zone, tag, cs->chain_tag, cs->dep_kind);
        u64 w0 = nand_col_bits(mc) | chain | sample | extra | tag;
        u64 w1 = 0;
        // With the DW-Start held, the card has not been told the page, so this op brings block,
        // SRAM address and program command in w1. The bare form leaves w1 at 0.
        if (auto_nondw) {
            w0 |= W0_COMMIT_DATA | ctlop_chan_code(mc->chan);
            w1 = ctlop_page_word1(dev, mc, blkb_for_mode(zone, m, rq->pa.blk), sram_blk_of(rq, c),
                                  dw_cmd(dev, m, true), 0, m == 3);
        } else {
            w0 |= W0_COMMIT_BARE;
            // schan is coded with an offset of 2 from bit 32 up, so schan 1 gives 0x300000000. A
            // schan or chan above 3 does not fit this coding and takes the fixed value.
            w0 |= (mc->schan > 3 || mc->chan > 3) ? 0x3FF00000000ull
                                                  : (((u64)(mc->schan + 2) << 32) | ctlop_chan_code(mc->chan));
        }
        if (!nops)
            w0 |= (u64)active << CTLOP_COUNT_SHIFT;
        PXM_ASSERT(nops < ic->nops_max);
        ops[nops].w0 = w0;
        ops[nops].w1 = w1;
        nops++;
        done |= (u8)(1u << c);
        // Later ops on this column now chain behind this commit, so the link must be read into w0
        // before it is replaced here.
        cs->chain_tag = tag;
        cs->dep_kind = 1;
        ic->last_op_kind = MSC_OP_DW_COMMIT;
    }
    // Stored before the ops go out, since the completion may arrive as soon as they do. Columns 0
    // and 2 give 0x05.
    if (sample)
        sds->ctrls[ic->ctrl_idx].mtags[owner].sampled_cols = done;

    validate_update_wr_order(ic, rq);
    update_wl_cache_state_on_flash_wr_issue(rq);
    issue_op_to_hw(rq->mscb->ctrl, sds, ops, nops * (u32)sizeof(*ops));

    /* Also counted by the exits under the DU lock: never a lost update. */
    __atomic_add_fetch(&md->dwc_issued, 1, __ATOMIC_RELAXED);
    // Runs after dwc_issued is raised, so that this commit no longer counts as outstanding. The
    // block is lifted when nothing prepared is left to issue, or when the issued total reaches the
    // target: with 20 prepared, 18 issued and a target of 18 it ends now.
    if (ic->er_blocked_wr) {
        u64 prepared = __atomic_load_n(&md->dwc_prepared, __ATOMIC_RELAXED) +
                       __atomic_load_n(&md->nonewt_prepared, __ATOMIC_RELAXED);
        u64 issued = __atomic_load_n(&md->dwc_issued, __ATOMIC_RELAXED) +
                     __atomic_load_n(&md->nonewt_issued, __ATOMIC_RELAXED);
        if (prepared == issued || issued >= ic->wr_cnt_er_unblock) {
            ic->er_blocked_wr = 0;
            // The highest value means no target is set, so the issued total cannot meet it until a
            // new one is stored.
            ic->wr_cnt_er_unblock = ~0ull;
            sch_mark_erq_pending(ic);
        }
    }
}

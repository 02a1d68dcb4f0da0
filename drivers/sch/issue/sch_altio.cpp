/* Alternate write locations: Alt-Set (tell the card each column's block of
 * one alternate location) and Alt-Scan (read back the first 256 bytes of
 * the page at a location, per column, into the caller's buffer). */
#include "diagnostic/pxmdebug.h"
#include "kplat/sched.h"
#include "port/src/module/port_api.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_read.h"
#include "ndm/sch_tables.h"

namespace {

// Turns an alternate-location request into one batch of controller ops, an op per column that is
// not skipped for Alt-Set and two for Alt-Scan. A prep_nolock routine runs first, fills in the
// column list and plane modes, and returns the number of mtags the request needs. The
// prep_and_issue routine then checks the columns' delayed-write state, takes the tags, pops the
// request and builds the ops in ic->ops. Ops on a column are ordered through chain_tag and
// dep_kind in ic->cols, state that the issue routines share. Alt-Set may instead be parked on
// ic->q when another context holds the issue lock.
constexpr u8 SKIP_COL = 3;
constexpr u8 BS_RETRY = 4;
constexpr u8 BS_INVALID = 14;
constexpr u64 ALTSET_W0 = 0x0080000010000000ull | CTLOP_EOC | CTLOP_EXTRA;
constexpr u64 ALTSET_OP = 0x2000000000ull;
constexpr u64 ALTSET_ALT2 = 0x400000000ull;
constexpr u64 CHAN_FIELD_WIDE = 0x3FF00000000ull;
constexpr u32 UCODE_INSTR_ALT_SCAN = 5;
constexpr u32 SCAN_BYTES = 256;

u32 zone_cols(const struct ndm_zone *zone)
{
    return zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS;
}

u32 kind_mtags(const struct ndm_zone *zone, u32 kind)
{
    u32 s = rd_tag_shift(zone->dev);
    // Rounds up to whole mtags, each of which covers 1 << s tags. With two ops per column, four
    // columns and s = 2 this gives (8 + 3) >> 2 = 2.
    u32 n = (op_static_info[kind].count * zone_cols(zone) + (1u << s) - 1) >> s;
    return n ? n : 1;
}

u64 skip_bits(u8 skip)
{
    return skip == 1 ? CTLOP_SKIP0 : skip == 2 ? CTLOP_SKIP1 : 0;
}

/* Column set and plane modes shared with the delayed-write hooks, without
 * their one-column form. */
u32 prep_alt_cols(struct msc_req *rq, u32 kind)
{
    struct ndm_zone *zone = rq->zone;
    const u32 n = zone_cols(zone);
    const bool dp = rq->uflags & IOU_FLAG_DOUBLE_PLANE;

    if (rq->uflags & IOU_FLAG_SKIP_SLICE) {
        const u32 p0 = rq->iou ? rq->iou->skip_slice_mask[0] : 0;
        // On a single-plane request the second mask comes from the mscb's missing slices, so a
        // column is dropped when the request skips it and those slices are missing as well.
        const u32 p1 = dp ? (rq->iou ? rq->iou->skip_slice_mask[1] : 0) : rq->mscb->missing_lmask;
        u16 modes = 0;
        for (u32 c = 0; c < n; c++) {
            // Each column owns two mask bits and counts as masked when both are set. With p0 =
            // 0b0011, p1 = 0 and two columns, column 0 gets mode 2 and column 1 mode 3, so modes
            // ends as 0b1110.
            const u32 m = 3u << (2 * c);
            const bool c0 = (p0 & m) == m, c1 = (p1 & m) == m;
            u32 mode;
            if (c0 && c1) {
                rq->skip_mask[c] = SKIP_COL;
                rq->slice_status[c][1] = rq->slice_status[c][2] = 0;
                mode = 0;
            } else {
                mode = c0 ? 2 : c1 ? 1 : 3;
            }
            modes = (u16)(modes | mode << (2 * c));
        }
        rq->plane_modes = modes;
    } else {
        for (u32 c = 0; c < n; c++)
            rq->plane_modes = (u16)((rq->plane_modes & ~(3u << (2 * c))) | (dp ? 3u : 1u) << (2 * c));
    }
    // Skipped columns stay in the list, so each loop over rq->cols has to test skip_mask itself.
    for (u32 c = 0; c < n; c++)
        rq->cols[c] = (u8)c;
    rq->ncols = (u8)n;
    return kind_mtags(zone, kind);
}

/* printk lines of an I/O request around a refused one. */
void dump_nio(const char *tag, struct msc_req *rq)
{
    sch_dump_nio(rq->zio ? &rq->zio->nio : nullptr, tag);
}

/* Bits 32-41 of word 0: the op's own bits with the subchannel and the
 * channel code, or the wide form when either does not fit. */
u64 altset_chan_bits(const struct mdb_col *col, bool alt2)
{
    if (col->chan > 3 || col->schan > 3)
        return CHAN_FIELD_WIDE;
    // For schan 2, channel 1 and the second alternate this yields 0xA600000000. The early return
    // above replaces the whole field, op bits included.
    return ALTSET_OP | (alt2 ? ALTSET_ALT2 : 0) | (u64)col->schan << 32 | ctlop_chan_code(col->chan);
}

u64 altset_word1(const struct ndm_dev *dev, const struct mdb_col *col, u32 block)
{
    // The subchannel goes directly above the l - 2 low block bits, and of the rest of the block
    // number just bit 31 survives. With l = 20, schan 1 and block 0x80000123 the result is
    // 0x80040123. A width outside 2 to 33 would make the shifts invalid, so the block is then
    // passed through unchanged.
    const u32 l = col->mslice < NAND_MAX_FC * NAND_MAX_META_SLICES ? dev->params->ms_row_bits[col->mslice] : 0;
    if (l < 2 || l > 33)
        return block;
    const u64 low = (1ull << (l - 2)) - 1;
    return ((u64)(col->schan & 3) << (l - 2)) | (block & 0x80000000u) | (block & low);
}

void init_scan_blocks(struct mscb_sch *ic)
{
    bool dbuf = true;
    for (u32 c = 0; c < NDM_MAX_COLUMNS; c++) {
        const struct mscb_col_state *cs = &ic->cols[c];
        ic->scan_sram_blk[c][0] = cs->rd_sram_blk[0];
        // A column with one slot gets the same block in both entries, so either index is valid.
        ic->scan_sram_blk[c][1] = cs->two_slots ? cs->rd_sram_blk[1] : cs->rd_sram_blk[0];
        ic->scan_sel[c] = 0;
        if (c < ic->ncols && !cs->two_slots)
            dbuf = false;
    }
    // Double buffering is all or nothing: one active column with a single slot, or no columns,
    // turns it off for the whole mscb.
    ic->scan_dbuf = dbuf && ic->ncols;
    ic->scan_inited = 1;
}

u32 scan_block(struct mscb_sch *ic, u32 c)
{
    return ic->scan_sram_blk[c][ic->scan_dbuf ? ic->scan_sel[c] & 1 : 0];
}

u64 scan_xfer_field(const struct ndm_dev *dev, u32 blk, u32 chan)
{
    u64 f;
    // Both layouts keep two channel bits and set bit 16. Block 3 on channel 1 gives 0x14180 in the
    // first form and 0x10118 in the second, before the shift into the upper half of word 0.
    if (dev->params->ctrl_4x)
        f = (1ull << 16) | (((u64)chan << 14) & 0xFFFF) | (((u64)blk * 512 >> 2) & 0x3F80);
    else
        f = (1ull << 16) | (((u64)chan << 8) & 0x300) | (((u64)blk * 8) & 0xF8);
    return f << 32;
}

u64 col_place(const struct mdb_col *col)
{
    return (u64)(col->lmslice & 7) << 60 | (u64)(col->chan & 3) << 58;
}

} // namespace

int prep_nolock_for_alt_set(struct msc_req *rq)
{
    return (int)prep_alt_cols(rq, MSC_OP_ALT_SET);
}

int prep_nolock_for_alt_scan(struct msc_req *rq)
{
    return (int)prep_alt_cols(rq, MSC_OP_ALT_SCAN);
}

int prep_and_issue_alt_set(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q)
{
    struct ndm_zone *zone = rq->zone;
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du->sch;
    const u32 n = zone_cols(zone);

    bool ready = false;
    // One column in the expected state is enough to go on here, whereas Alt-Scan demands it of
    // each column.
    for (u32 c = 0; c < n; c++)
        ready |= md->dw_info[c].st == MSCB_DW_NOT_READY;
    if (!ready) {
        dump_nio("SETALT", rq);
        dump_stack();
        for (u32 c = 0; c < n; c++)
            PXM_ERR(zone->ctrl, "SetAlt req obtained in invalid state.  Zone=%s DU=%d Column=%d DW_state=%d\n",
                    zone->name, (int)du->du_no, (int)c, (int)md->dw_info[c].st);
        set_status_and_fail_op_noissue(ic->sds, rq, q, BS_RETRY, (u8)(n - 1));
        return 0;
    }

    /* A column whose commit failed stays busy until its recovery took it. */
    bool busy = false;
    spin_lock(&du->lock);
    for (u32 c = 0; c < n; c++)
        busy |= (md->rdb_dw_info[c].dw_col_flags & 0x2) != 0;
    spin_unlock(&du->lock);
    if (busy)
        return -EBUSY;

    // The busy check and the tag allocation come before the pop, so a negative return leaves the
    // request at the head of its queue for another try. A return of 0 means it was issued, parked
    // or failed.
    if (sch_take_mtags(ic, &ic->dwst_tp, rq, kind_mtags(zone, MSC_OP_ALT_SET), MTAG_OWN_LAST))
        return -ENOMEM;

    // Placed after the last early error return, so a request that has to be retried does not reset
    // the context on a failed attempt.
    mdb_reset_rdbdw_per_col_ctx(md, md->rdb_dw_info, 0);

    if (q && msc_req_queue_pop(q) != rq)
        sch_freeze_card(zone, "rq != currq");

    if (!mscb_issue_trylock(ic)) {
        // Without the issue lock ic->ops must not be touched, so the request moves to ic->q. It is
        // pushed before the pending mark is raised, so that whoever reacts to the mark can find
        // it.
        rq->comp_next = nullptr;
        mpscq_push(&ic->q, msc_req_node(rq));
        sch_mark_rdq_pending(ic);
        return 0;
    }
    drain_nonrd_beq(ic);
    issue_alt_set(ic, rq);
    mscb_issue_unlock(ic);
    return 0;
}

void issue_alt_set(struct mscb_sch *ic, struct msc_req *rq)
{
    struct ndm_zone *zone = rq->zone;
    struct ndm_dev *dev = ic->dev;
    struct mdb_sch *md = rq->du->sch;

    /* The request's address is the location's. */
    if (!(rq->uflags & (IOU_FLAG_ALT1 | IOU_FLAG_ALT2)))
        sch_freeze_card(zone, "Invalid MSC_REQ %d in alt-set", (int)rq->uflags);
    // The first alternate wins when both flags are set.
    const bool alt2 = !(rq->uflags & IOU_FLAG_ALT1);
    const u32 block = rq->pa.blk;

    const u16 base = (u16)(rq->mtags[0] << rd_tag_shift(dev));
    // Counted in advance because the first op of the batch carries the total.
    u32 count = 0;
    for (u32 i = 0; i < rq->ncols; i++)
        count += rq->skip_mask[rq->cols[i]] != SKIP_COL;

    struct ctl_op *ops = ic->ops;
    u32 nops = 0;
    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        if (rq->skip_mask[c] == SKIP_COL)
            continue;
        const struct mdb_col *col = &md->cols[c];
        struct mscb_col_state *cs = &ic->cols[c];
        const u16 tag = (u16)(base + c);
        ops[nops].w0 = col_place(col) | (u64)(col->schan & 3) << 56 | ALTSET_W0 | (u64)cs->chain_tag << 16 | tag |
                       altset_chan_bits(col, alt2) | (nops ? 0 : (u64)count << CTLOP_COUNT_SHIFT);
        ops[nops].w1 = altset_word1(dev, col, block);
        nops++;
        if (cs->chain_tag == tag) {
            cs->dep_kind = 0;
            ic->last_op_kind = MSC_OP_ALT_SET;
        }
    }
    issue_op_to_hw(ic->mscb->ctrl, ic->sds, ops, nops * (u32)sizeof(struct ctl_op));
}

int prep_and_issue_alt_scan(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q)
{
    struct ndm_zone *zone = rq->zone;
    struct ndm_dev *dev = ic->dev;
    struct mdb_sch *md = rq->du->sch;
    const u32 n = zone_cols(zone);

    for (u32 c = 0; c < n; c++) {
        if (md->dw_info[c].st != MSCB_DW_NOT_READY) {
            set_status_and_fail_op_noissue(ic->sds, rq, q, BS_INVALID, (u8)c);
            return 0;
        }
    }

    // As in Alt-Set, tags are taken before the pop so that -ENOMEM leaves the queue untouched.
    if (sch_take_mtags(ic, &ic->rd_dtp[0].tp, rq, kind_mtags(zone, MSC_OP_ALT_SCAN), MTAG_OWN_LAST))
        return -ENOMEM;

    if (q && msc_req_queue_pop(q) != rq)
        sch_freeze_card(zone, "rq != currq");

    if (!ic->scan_inited)
        init_scan_blocks(ic);

    const u32 s = rd_tag_shift(dev);
    const u32 cmd = ctlop_cmd_word(dev, UCODE_INSTR_ALT_SCAN);
    struct ctl_op *ops = ic->ops;
    u32 nops = 0;

    for (u32 i = 0; i < rq->ncols; i++) {
        const u32 c = rq->cols[i];
        if (rq->skip_mask[c] == SKIP_COL)
            continue;
        const struct mdb_col *col = &md->cols[c];
        struct mscb_col_state *cs = &ic->cols[c];
        const u16 tag = (u16)((rq->mtags[0] << s) + c);
        ops[nops].w0 = col_place(col) | (u64)(col->schan & 3) << 56 | CTLOP_BE_READ | tag |
                       ctlop_chain(zone, tag, cs->chain_tag, cs->dep_kind) | skip_bits(rq->skip_mask[c]) |
                       ctlop_chan_code(col->chan);
        // scan_sel is not flipped until the second loop, so this read and its transfer use the
        // same SRAM block.
        ops[nops].w1 = ctlop_page_word1(dev, col, rq->pa.blk, scan_block(ic, c), cmd, 0, 0);
        nops++;
        // Moving the chain here makes the transfer below wait for this read through ctlop_chain.
        cs->chain_tag = tag;
        cs->dep_kind = 1;
        ic->last_op_kind = MSC_OP_ALT_SCAN;
    }
    // Both loops skip the same columns, so the number of reads is also the number of transfers. It
    // serves as the count and marks where the first transfer op sits.
    const u32 nrd = nops;

    u64 host = rq->iou && rq->iou->iodesc ? rq->iou->iodesc->addr : 0;
    // The host address advances for skipped columns too: column 2 lands at byte 512 even when
    // column 1 is skipped.
    for (u32 i = 0; i < rq->ncols; i++, host += SCAN_BYTES) {
        const u32 c = rq->cols[i];
        if (rq->skip_mask[c] == SKIP_COL)
            continue;
        const struct mdb_col *col = &md->cols[c];
        struct mscb_col_state *cs = &ic->cols[c];
        // Transfers use the last mtag, the owning one. If the request has a single mtag, the tag
        // equals the read's and ctlop_chain adds no link.
        const u16 tag = (u16)((rq->mtags[rq->nmtags - 1] << s) + c);
        const u32 blk = scan_block(ic, c);
        if (ic->scan_dbuf)
            ic->scan_sel[c] ^= 1;
        ops[nops].w0 = col_place(col) | (u64)tag | ctlop_chain(zone, tag, cs->chain_tag, cs->dep_kind) |
                       skip_bits(rq->skip_mask[c]) | CTLOP_EOC | (nops == nrd ? (u64)nrd << CTLOP_COUNT_SHIFT : 0) |
                       scan_xfer_field(dev, blk, col->chan);
        // The length is in units of 64 bytes: 4 stands for the 256 bytes of SCAN_BYTES.
        ops[nops].w1 = (4ull << 48) | (host & 0xFFFFFFFFFFFFull);
        nops++;
        cs->chain_tag = tag;
        cs->dep_kind = ic->scan_dbuf ? 2 : 1;
        ic->last_op_kind = MSC_OP_ALT_SCAN;
    }

    issue_op_to_hw(ic->mscb->ctrl, ic->sds, ops, nops * (u32)sizeof(struct ctl_op));
    return 0;
}

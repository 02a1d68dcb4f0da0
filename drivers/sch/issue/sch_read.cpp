/* Read issue: column layout and DMA target of a read, its tags, credits,
 * overlap with writes still in SRAM, path choice and the single-column and
 * stripe op batches. */
#include "sch/issue/sch_read.h"

#include "diagnostic/pxmdebug.h"
#include "kplat/dma.h"
#include "ndm/lbn2pbn.h"
#include "port/src/module/port_api.h"
#include "sch/core/sch_freeze.h"
#include "ndm/wlc.h"

// Turns a queued read into card ops: a back-end op that reads a column's page into a read SRAM
// slot and a front-end op that moves it from there to host memory. prep_nolock_for_rd first
// settles the target and the columns; prep_and_issue_rd then takes tags and credits, takes the
// request off its queue, looks for pages held in write SRAM or memory and picks a path. Plain
// one-column and whole-stripe reads are built here, the rest go to issue_rd_slow. The builders
// share each column's chain tag and slot selector in mscb_sch, so ops must be built in the order
// they are issued.
#define SLICES_PER_COL_SHIFT 1
#define HW_CAP_RD_DIRECT 0x100

/* ---- shared with the slow path ---- */

struct mtag_rec *rd_first_mtag(struct mscb_sch *ic, struct msc_req *rq)
{
    /* The list's last entry is the tag taken first. */
    return &ic->sds->ctrls[ic->ctrl_idx].mtags[rq->mtags[rq->nmtags - 1]];
}

u64 rd_target_dma(struct mscb_sch *ic, struct msc_req *rq)
{
    // A scattered read carries RQF_DIRECT_DMA as well, but rd_choose_target leaves its dmadesc
    // unfilled. Both flags are therefore tested, and such a read resolves to the first tag's
    // buffer.
    if ((rq->rflags & (RQF_DIRECT_DMA | RQF_SCATTERED)) == RQF_DIRECT_DMA)
        return rq->dmadesc.dmaaddr;
    return rd_first_mtag(ic, rq)->dma_addr;
}

u8 *rd_target_cpu(struct mscb_sch *ic, struct msc_req *rq)
{
    if ((rq->rflags & (RQF_DIRECT_DMA | RQF_SCATTERED)) == RQF_DIRECT_DMA)
        return static_cast<u8 *>(rq->dmadesc.cpuaddr);
    return static_cast<u8 *>(rd_first_mtag(ic, rq)->buf);
}

u16 rd_fe_tag(struct mscb_sch *ic, struct msc_req *rq, u32 c)
{
    // With one mtag the front-end tags follow the back-end ones in the same block: shift 3, mtag 5
    // and 4 columns give back-end tags 40 to 43 and front-end tags 44 to 47. With mtags {5, 9} the
    // back end uses 40 + c and the front end 72 + c.
    u32 s = rd_tag_shift(ic->dev);
    if (rq->nmtags == 1)
        return (u16)((rq->mtags[0] << s) + rq->zone->ncols + c);
    return (u16)((rq->mtags[rq->nmtags - 1] << s) + c);
}

static u64 chain_bits(struct mscb_sch *ic, struct msc_req *rq, u32 c, u16 tag)
{
    // Reads the tag and dependency kind left by the column's previous op, so it must run before
    // the builder stores its own.
    struct mscb_col_state *col = &ic->cols[c];
    return ctlop_chain(rq->zone, tag, col->chain_tag, col->dep_kind);
}

struct ctl_op rd_be_op(struct mscb_sch *ic, struct msc_req *rq, u32 c, u16 tag, u64 extra)
{
    const struct mdb_col *mc = &rq->du->sch->cols[c];
    struct mscb_col_state *col = &ic->cols[c];
    // The selector is only read here. The front-end op has to name the same slot, so the issuing
    // path flips rd_sel after both ops are built.
    u32 sel = col->two_slots ? col->rd_sel & 1 : 0;
    struct ctl_op op;

    op.w0 = CTLOP_BE_READ | tag | chain_bits(ic, rq, c, tag) | ctlop_chan_code(mc->chan) |
            ((u64)(mc->schan & 3) << 56) | ((u64)(mc->chan & 3) << 58) | ((u64)(mc->lmslice & 7) << 60) | extra;
    op.w1 = ctlop_page_word1(ic->dev, mc, rd_col_wb(rq, c), col->rd_sram_blk[sel],
                             ctlop_cmd_word(ic->dev, UCODE_INSTR_READ), 0, 0);
    // Stored only now because w0 above needed the former tag; the next op built for this column
    // chains to this one.
    col->chain_tag = tag;
    col->dep_kind = 1;
    ic->last_op_kind = rq->op;
    ic->rd_be_per_col[c]++;
    return op;
}

struct ctl_op rd_fe_op(struct mscb_sch *ic, struct msc_req *rq, u32 c, u16 tag, u32 sram, u32 len, u64 dma,
                       u64 extra)
{
    const struct mdb_col *mc = &rq->du->sch->cols[c];
    struct mscb_col_state *col = &ic->cols[c];
    struct ctl_op op;

    op.w0 = CTLOP_EOC | tag | chain_bits(ic, rq, c, tag) | ctlop_sram_field(ic->dev, sram, mc->chan) |
            ((u64)(mc->lmslice & 7) << 60) | extra;
    // The length goes in as units of 64 bytes, so 4096 becomes 64 and a remainder below 64 is
    // dropped. The address keeps its low 48 bits, leaving the upper 16 to the length.
    op.w1 = ((u64)(len >> 6) << 48) | (dma & 0xFFFFFFFFFFFFull);
    col->chain_tag = tag;
    // The kind tells the column's next op how to depend on this one, and it differs when the
    // column has a second slot to read into.
    col->dep_kind = col->two_slots ? 2 : 1;
    ic->last_op_kind = 0;
    return op;
}

int rd_page_type(u32 page)
{
    // Pages 2 and 3 have no type and must be refused before the residue tests, which would
    // otherwise see page 3 as 3 modulo 4.
    if (page >= 512 || page == 2 || page == 3)
        return -1;
    // The residues listed here cover the pages that are 0 or 1 modulo 4. The tests below sort the
    // others: page 14 is 6 modulo 8 and gives 6, page 18 is 2 modulo 8 and gives 7, page 11 is 3
    // modulo 4 and gives 8.
    switch (page % 12) {
    case 0: return 0;               /* EL0 */
    case 4: return 1;               /* EL1 */
    case 8: return 2;               /* EL2 */
    case 1: return 3;               /* OL0 */
    case 5: return 4;               /* OL1 */
    case 9: return 5;               /* OL2 */
    default: break;
    }
    if (page % 8 == 6)
        return 6;                   /* EU0 */
    if (page % 8 == 2 && page >= 10)
        return 7;                   /* EU1 */
    if (page % 4 == 3 && page >= 7)
        return 8;                   /* OU */
    return -1;
}

/* ---- preparation outside the lock ---- */

static struct dmadesc *premapped_desc(struct nio *io, struct iounit *iou)
{
    // The unit's own descriptor wins, then the one its first iodesc names by id, then the I/O
    // request's first. The result may be null, which the caller checks.
    if (io->flags & NIO_FLAG_IOU_DMABUF)
        return iou->dmadesc;
    if ((io->flags & NIO_FLAG_IODESC_DMADESC) && iou->iodesc)
        return io->dmadesc[iou->iodesc[0].dmadesc_id];
    return io->dmadesc[0];
}

void sch_own_desc_premapped(struct msc_req *rq, struct iounit *iou)
{
    struct dmadesc *d = premapped_desc(&rq->zio->nio, iou);
    u64 addr = iou->iodesc[0].addr;
    if (!d || addr < d->dmaaddr || addr >= d->dmaaddr + d->len) {
        printk("FREEZE:  dma addr 0x%llx dma_desc cpu_addr %p len %lu\n", (unsigned long long)addr,
               d ? d->cpuaddr : nullptr, d ? (unsigned long)d->len : 0ul);
        PXM_ASSERT(0);
    }
    // The request's view starts at addr and runs to the end of the descriptor: with dmaaddr
    // 0x10000, len 0x4000 and addr 0x11000, the CPU address moves on by 0x1000 and 0x3000 bytes
    // remain.
    u64 delta = addr - d->dmaaddr;
    rq->dmadesc.dmaaddr = addr;
    rq->dmadesc.cpuaddr = static_cast<char *>(d->cpuaddr) + delta;
    rq->dmadesc.len = d->len - delta;
    rq->dmadesc.extra = d->extra;
    rq->dmadesc.align_off = d->align_off;
}

static void rd_choose_target(struct msc_req *rq)
{
    struct nio *io = &rq->zio->nio;
    struct iounit *iou = rq->iou;

    if (iou->flags & IOU_FLAG_PCI_MAPPED) {
        rq->rflags |= RQF_DIRECT_DMA;
        // Both flags are set and dmadesc stays untouched, which is the state rd_target_dma and
        // rd_target_cpu test for.
        if (io->flags & NIO_FLAG_PCI_SCATTERED) {
            rq->rflags |= RQF_SCATTERED;
            return;
        }
        sch_own_desc_premapped(rq, iou);
        return;
    }

    sch_map_caller_buf(rq, DMA_FROM_DEVICE);
}

void sch_map_caller_buf(struct msc_req *rq, enum dma_data_direction dir)
{
    struct ndm_dev *dev = rq->zone->dev;
    struct nio *io = &rq->zio->nio;
    struct iounit *iou = rq->iou;
    struct sch_dev_state *sds = dev->sds;
    // Each refusal returns with the flags still clear, so the read simply lands in its tag's
    // buffer. The buffer must hold the whole request in its first descriptor.
    if (!iou || !sds || !(sds->dma_copy & 1) || (io->flags & NIO_FLAG_NO_DIRECT_DMA) || !iou->iodesc ||
        iou->iodesc[0].len < (s32)rq->len || !iou->iodesc[0].addr)
        return;
    void *buf = reinterpret_cast<void *>(iou->iodesc[0].addr);
    struct device *dd = &dev->pdev->dev;
    dma_addr_t da = dma_map_single(dd, buf, rq->len, dir);
    if (dma_mapping_error(dd, da)) {
        dev->dma_map_fails++;
        return;
    }
    // A mapping the card cannot address at its required alignment is undone at once, since without
    // RQF_MAPPED nothing records that it exists.
    if (da & dev->dma_align_mask) {
        dev->dma_map_align_fails++;
        dma_unmap_single(dd, da, rq->len, dir);
        return;
    }
    // RQF_MAPPED sets a mapping made here apart from one the caller brought, which gets
    // RQF_DIRECT_DMA alone.
    rq->rflags |= RQF_DIRECT_DMA | RQF_MAPPED;
    rq->dmadesc.cpuaddr = buf;
    rq->dmadesc.dmaaddr = da;
    rq->dmadesc.len = rq->len;
    rq->dmadesc.extra = 0;
    rq->dmadesc.align_off = 0;
}

u32 sch_row_layout(struct msc_req *rq, u32 off, u32 len)
{
    // Column size and column count must both be powers of two, for the shift and the masks. With 4
    // columns of 4096 bytes, off 13312 and len 8192 touch chunks 3 to 5: columns 3, 0, 1, with 0
    // and 1 wrapped (mask 0b0011), a first offset of 1024 and a last length of 1024.
    const u32 n = rq->zone->ncols;
    const u32 bpc = rd_col_bytes(rq->zone);
    const u32 shift = (u32)__builtin_ctz(bpc);
    const u32 mask = bpc - 1;
    const u32 first = off >> shift;
    // A zero length counts as one chunk; off + len - 1 would wrap below zero at offset 0.
    const u32 chunks = len ? ((off + len - 1) >> shift) - first + 1 : 1;
    const u32 count = chunks < n ? chunks : n;

    rq->wrap_mask = 0;
    rq->ncols = (u8)count;
    for (u32 i = 0; i < count; i++) {
        u32 c = (first + i) & (n - 1);
        rq->cols[i] = (u8)c;
        if (first + i >= n)
            rq->wrap_mask |= (u8)(1u << c);
    }
    rq->first_col_off[0] = off & mask;
    // Half the byte offset, the scale of the SRAM addresses it is added to in rd_issue_single.
    rq->first_col_off_ps = (u16)((off & mask) >> SLICES_PER_COL_SHIFT);
    // A single chunk takes the length itself, because the end position would also count the bytes
    // before off: off 1024 and len 512 would give 1536.
    rq->last_col_len = chunks == 1 ? len : ((off + len - 1) & mask) + 1;
    return chunks;
}

static void rd_layout(struct msc_req *rq)
{
    struct ndm_zone *zone = rq->zone;
    u32 n = zone->ncols;
    u32 bpc = rd_col_bytes(zone);

    // A whole block needs no arithmetic; the values are those sch_row_layout would give for offset
    // 0.
    if (rq->len == zone->rd_blk_sz && rq->pa.off == 0) {
        rq->wrap_mask = 0;
        rq->ncols = (u8)n;
        for (u32 i = 0; i < n; i++)
            rq->cols[i] = (u8)i;
        rq->first_col_off[0] = 0;
        rq->first_col_off_ps = 0;
        rq->last_col_len = bpc;
        return;
    }
    u32 chunks = sch_row_layout(rq, rq->pa.off, rq->len);
    PXM_ASSERT(chunks >= 1 && chunks <= NDM_MAX_COLUMNS);
}

int prep_nolock_for_rd(struct msc_req *rq)
{
    // The target comes first, because the capability test below looks at the RQF_DIRECT_DMA flag
    // it may set.
    rd_choose_target(rq);
    rd_layout(rq);
    rq->nmtags = 0;
    if (!(rq->zone->dev->hw_cap_mask & HW_CAP_RD_DIRECT) && (rq->rflags & RQF_DIRECT_DMA))
        rq->rflags |= RQF_NO_HW_CAP;
    return 0;
}

/* ---- issue ---- */

/* Erase block of a WB, as an index into the MSCB's per-EB tables. */
static u32 rd_eb_index(struct msc_req *rq, u32 wb)
{
    struct ndm_zone *zone = rq->zone;
    // Both bases are taken off so that erase blocks count from the DU's start: with eb_shift 10, a
    // WB 5120 past the base lies in erase block 5. A zero eb_per_subchannel yields index 0 instead
    // of a division by zero.
    u64 base = (zone->l2p ? zone->l2p->blk_base : 0) + rq->du->blk_base;
    u32 n = zone->dev->params->eb_per_subchannel;
    u32 eb = (u32)((wb - base) >> zone->eb_shift);
    return n ? eb % n : 0;
}

static u32 rd_mtags_needed(struct msc_req *rq)
{
    // Each mtag covers 1 << s op tags, and the need is rounded up: at shift 3 and two ops per
    // column, 4 columns fit in one mtag and 8 columns take two. rd_fe_tag relies on this split.
    u32 s = rd_tag_shift(rq->zone->dev);
    u32 per = op_static_info[MSC_OP_READ].count ? op_static_info[MSC_OP_READ].count : 2;
    u32 n = (per * rq->zone->ncols + (1u << s) - 1) >> s;
    return n ? n : 1;
}

/* Counted from a length taken before the request was handed on: once it is
 * issued or on the completion queue it may end and be freed at any time. */
static void rd_erase_wait_accounting(struct mscb_sch *ic, u32 len)
{
    ic->rd_bytes_issued += len;
    // An erase held back by reads becomes eligible once enough bytes have been issued; clearing
    // the flag makes the queue get marked once per block.
    if (ic->er_blocked_rd && ic->rd_bytes_issued >= ic->rd_bytes_er_unblock) {
        ic->er_blocked_rd = 0;
        sch_mark_erq_pending(ic);
    }
}

/* Step 7: columns whose WB still sits in the DU's write SRAM. */
static void rd_check_overlap(struct mscb_sch *ic, struct msc_req *rq)
{
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du->sch;
    u32 wpp = rd_wbs_per_page(rq->zone);
    u32 wpe = rd_wbs_per_eb(rq->zone);
    u8 cand = 0, sp = 0;

    // This pass runs without the lock and only collects candidates, so a read that meets no open
    // write never touches du->lock.
    for (u32 i = 0; i < rq->ncols; i++) {
        u32 c = rq->cols[i];
        u32 t = (du->plane_type >> (2 * c)) & 3;
        u32 target = rd_col_wb(rq, c) & ~(wpp - 1);
        u32 held = md->rdb_dw_info[c].dw_open_blk;
        if (!t || held == ~0u)
            continue;
        // A two-plane write also covers the same page one erase block further on. With 4 WBs per
        // page, 1024 per erase block and an open page at 2048, WB 3074 rounds down to 3072, which
        // is 2048 + 1024, and is marked in sp too.
        if (held == target) {
            cand |= (u8)(1u << c);
        } else if (t == 3 && target == held + wpe) {
            cand |= (u8)(1u << c);
            sp |= (u8)(1u << c);
        }
    }
    if (!cand)
        return;

    u32 nslots = 1u << ic->dev->plane_grp_shift;
    spin_lock(&du->lock);
    for (u32 i = 0; i < rq->ncols; i++) {
        u32 c = rq->cols[i];
        u8 bit = (u8)(1u << c);
        if (!(cand & bit))
            continue;
        struct rdb_dw_info *ws = &md->rdb_dw_info[c];
        u32 target = rd_col_wb(rq, c) & ~(wpp - 1);
        // The write may have closed or moved on since the first pass, so the match is repeated
        // under the lock before any reference is taken.
        bool still = ws->dw_open_blk == target || ((sp & bit) && target == ws->dw_open_blk + wpe);
        if (!still) {
            sp &= (u8)~bit;
            continue;
        }
        // The recovery buffer is preferred, then the caller's memory, then SRAM. Bit 0x1 is set
        // under this same lock when the recovery reads complete, so a read sees either the
        // finished buffer or slots it can still hold.
        if (ws->dw_col_flags & 0x1) {
            rq->recov_mask |= bit;
            ic->rd_ovl[1]++;
        } else if (ws->dw_col_flags & 0x4) {
            rq->hcopy_mask |= bit;
            ic->rd_ovl[2]++;
        } else {
            /* The read copies from the write's own slots and holds the first. */
            rq->sram_mask |= bit;
            rq->sram_slot[c] = md->ws_slot[c];
            rq->sram_nslots[c] = md->ws_nslots[c] ? md->ws_nslots[c] : (u8)nslots;
            ws->sram_ref[md->ws_slot[c] & 1]++;
            ic->rd_ovl[0]++;
        }
    }
    rq->sp_mask = sp;
    // One count per request, however many columns copy. chk_rel_user_dram_ref_cnt drops one for a
    // request with a non-zero hcopy_mask, so the two must stay paired.
    if (rq->hcopy_mask)
        WRITE_ONCE(md->rdb_readers, md->rdb_readers + 1);
    spin_unlock(&du->lock);
}

static void rd_issue_single(struct mscb_sch *ic, struct msc_req *rq)
{
    u32 c = rq->cols[0];
    u32 s = rd_tag_shift(ic->dev);
    struct mscb_col_state *col = &ic->cols[c];
    struct ctl_op *ops = ic->ops;

    if (rq->zone->wl_cache)
        validate_rd_on_stable_page(rq, ic, c);
    // The back-end op is built first so that the front-end op chains to it and moves the data only
    // after the page has been read.
    ops[0] = rd_be_op(ic, rq, c, (u16)((rq->mtags[0] << s) + c), 0);
    u32 sel = col->two_slots ? col->rd_sel & 1 : 0;
    ops[1] = rd_fe_op(ic, rq, c, rd_fe_tag(ic, rq, c), col->rd_sram_slot[sel] + rq->first_col_off_ps,
                      rq->last_col_len, rd_target_dma(ic, rq), 1ull << CTLOP_COUNT_SHIFT);
    // Flipped only after both ops have named the slot, so the column's next read uses the other
    // one.
    if (col->two_slots)
        col->rd_sel ^= 1;
    // Counted before the issue, because the request may complete and be freed as soon as the card
    // has the ops.
    mp_ctr_add(&ic->dev->zone_stats[rq->zone->pos % NDM_MAX_ZONES].zone_flash_read_bytes, rq->len);
    ic->stat.rd_issued++;
    issue_op_to_hw(ic->mscb->ctrl, ic->sds, ops, 2 * sizeof(struct ctl_op));
}

static void rd_issue_stripe(struct mscb_sch *ic, struct msc_req *rq)
{
    u32 n = rq->zone->ncols;
    u32 s = rd_tag_shift(ic->dev);
    u32 bpc = rd_col_bytes(rq->zone);
    u64 dma = rd_target_dma(ic, rq);
    struct ctl_op *ops = ic->ops;

    // All back-end ops precede the front-end ones, so every column's flash read is listed before
    // the first transfer.
    for (u32 c = 0; c < n; c++) {
        if (rq->zone->wl_cache)
            validate_rd_on_stable_page(rq, ic, c);
        ops[c] = rd_be_op(ic, rq, c, (u16)((rq->mtags[0] << s) + c), 0);
    }
    for (u32 c = 0; c < n; c++) {
        struct mscb_col_state *col = &ic->cols[c];
        u32 sel = col->two_slots ? col->rd_sel & 1 : 0;
        // Only the first front-end op carries the count, and it covers all n of them.
        u64 cnt = c == 0 ? (u64)n << CTLOP_COUNT_SHIFT : 0;
        // Columns land side by side in the target: with 4096 bytes per column, column 3 goes to
        // dma + 12288.
        ops[n + c] = rd_fe_op(ic, rq, c, rd_fe_tag(ic, rq, c), col->rd_sram_slot[sel], bpc, dma + (u64)c * bpc, cnt);
        if (col->two_slots)
            col->rd_sel ^= 1;
    }
    mp_ctr_add(&ic->dev->zone_stats[rq->zone->pos % NDM_MAX_ZONES].zone_flash_read_bytes, (u64)n * bpc);
    ic->stat.rd_issued++;
    issue_op_to_hw(ic->mscb->ctrl, ic->sds, ops, 2 * n * (u32)sizeof(struct ctl_op));
}

static int rd_take_tags(struct mscb_sch *ic, struct msc_req *rq, u32 borrow)
{
    u32 n = rd_mtags_needed(rq);
    // Zero means the tags were taken. On failure the caller returns before its pop, so a queued
    // read stays where it is.
    if (!sch_take_mtags(ic, &ic->rd_dtp[0].tp, rq, n, MTAG_OWN_LAST))
        return 0;
    /* A write tag's buffer is mapped towards the card: the front end may
     * not land a read there, so only a read into the caller's buffer
     * borrows. */
    bool own_target = (rq->rflags & (RQF_DIRECT_DMA | RQF_SCATTERED)) == RQF_DIRECT_DMA;
    if (borrow == 1 && own_target && ic->wr_dtp && !sch_take_mtags(ic, &ic->wr_dtp->tp, rq, n, MTAG_OWN_LAST))
        return 0;
    return -ENOMEM;
}

int prep_and_issue_rd(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q, u32 borrow)
{
    struct sch_dev_state *sds = ic->sds;
    struct nio *io = &rq->zio->nio;
    /* Once issued or failed, the read may complete and its request be freed
     * before this returns: what is counted after is taken now. */
    const u32 len = rq->len;
    u32 extra = 0;
    int rc;

    /* 1: a page at or past the first filler page the stabilisation wrote
     * reads as erased. With none recorded (nothing stabilised since the
     * erase, or the EB was written before a restart) the card answers:
     * taking that for "nothing written" failed the reverse map's first
     * read after every clean stop of flash type 5. */
    if (io->flags & NIO_FLAG_CHECK_WRITTEN) {
        // Tested before any tag or credit is taken in this call, so failing the request leaves
        // none of them to give back.
        const u16 ffp = ic->eb_last_blk ? ic->eb_last_blk[rd_eb_index(rq, rq->pa.blk)] : WLC_FFP_NONE;
        if (ffp != WLC_FFP_NONE && get_wb_in_eb(rq) >= ffp) {
            set_status_and_fail_op_noissue(sds, rq, q, 3, 0);
            rd_erase_wait_accounting(ic, len);
            return 0;
        }
    }

    /* 2, 3: tags, unless a credit wait already holds them */
    bool held = rq->rflags & RQF_CREDITS;
    if (held) {
        extra = update_cg_and_get_extra_credits_on_rq(rq);
    } else {
        rc = rd_take_tags(ic, rq, borrow);
        if (rc)
            return rc;
    }

    /* 4: credits */
    if (!held && sch_rq_needs_credits(rq)) {
        struct msc_req_queue *cq = !q ? nullptr : q == &ic->hp_rdq ? &ic->hp_rdq : &ic->rdq;
        rc = get_rate_limit_credits_for_rq(rq, cq, q ? 0 : 1);
        // A queued read keeps its tags while it waits for credits; one without a queue has nowhere
        // to wait, so its tags go back.
        if (rc) {
            if (!q)
                sch_put_mtags(ic, rq);
            return rc;
        }
    }

    /* 5: leave the queue */
    if (q) {
        struct msc_req *head = msc_req_queue_pop(q);
        if (head != rq)
            sch_freeze_card(rq->zone, "rq != currq");
    }

    /* 6-9 */
    rq->iou->copied_cols = 0;
    // rd_check_overlap only ORs bits into these masks and may return early, so leftovers of a
    // former try would be taken for hits.
    rq->sram_mask = rq->recov_mask = rq->hcopy_mask = rq->wlc_mask = rq->sp_mask = 0;
    rq->wlc_ctx = nullptr;
    rd_check_overlap(ic, rq);
    /* 8: a page held by the word-line cache is copied from memory; the
     * lookup and the copy stay within this issue context, where alone its
     * slots are released. */
    if (rq->zone->wl_ctx_alloced && !(rq->sram_mask | rq->recov_mask | rq->hcopy_mask) &&
        !(io->flags & NIO_FLAG_NO_WLC_STATE))
        wlc_lookup_cached_rd(rq);
    if ((rq->rflags & RQF_DIRECT_DMA) && (rq->hcopy_mask | rq->recov_mask | rq->wlc_mask))
        rq->rflags |= RQF_COPY_SERVED;
    {
        u32 c0 = rq->cols[0];
        s32 *lw = ic->cols[c0].eb_last_wr;
        // -1 stands for no known last write when the column has no table.
        rq->last_wr_page = lw ? lw[rd_eb_index(rq, rd_col_wb(rq, c0))] : -1;
    }

    /* 10: path */
    bool skipped = false;
    for (u32 i = 0; i < rq->ncols; i++)
        if (rq->skip_mask[rq->cols[i]])
            skipped = true;
    // A count whose low 11 bits are zero takes the slow path, that is one value in 2048, starting
    // with 0.
    bool sampled = (ic->issue_ctr[rq->op] & 0x7FF) == 0;
    if (skipped || sampled || rq->sram_mask || rq->recov_mask || rq->hcopy_mask || rq->wlc_mask) {
        if (rq->wlc_mask)
            ic->rd_wlc_hits++;
        issue_rd_slow(ic, rq);
    } else if (rq->ncols == 1) {
        // Bumped before the issue because rq->op must not be read once the request may have been
        // freed.
        ic->issue_ctr[rq->op]++;
        rd_issue_single(ic, rq);
    } else if (rq->len == rq->zone->rd_blk_sz && rq->pa.off == 0) {
        ic->issue_ctr[rq->op]++;
        rd_issue_stripe(ic, rq);
    } else {
        issue_rd_slow(ic, rq);
    }

    /* 11, 12 */
    if (extra)
        aggr_free_credits_and_wakeup_comp(sds, extra);
    rd_erase_wait_accounting(ic, len);
    return 0;
}

void submit_rdq_no_issue(struct msc_req *rq)
{
    struct mscb_sch *ic = rq->mscb->sch;
    // The sequence number is set before the push, so a request on the queue already has it.
    // Relaxed order is enough for distinct numbers.
    rq->rd_seq = __atomic_fetch_add(&ic->rd_seq_ctr, 1, __ATOMIC_RELAXED);
    msc_req_queue_push(&ic->rdq, rq);
    sch_mark_rdq_pending(ic);
}

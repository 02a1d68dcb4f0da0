/* DMA writes: the write buffers a request's data is copied into, the DMA
 * write packets that move it from host memory into the card's write SRAM,
 * the per-slice chains that order those packets on a controller, and the
 * four forms of a DW-Write's (or Non-DW-WR's) data transfer. */
#include "ndm/sch_issue.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "sch/core/dma_wrbuf.h"
#include "kplat/dma.h"
#include "kplat/sched.h"
#include "kplat/uaccess.h"
#include "port/src/module/port_api.h"
#include "sch/core/sch_freeze.h"
#include "sch/issue/sch_read.h"
#include "sch/issue/sch_rules.h"
#include "ndm/submit.h"

// Gets a write request's bytes into a DMA-capable buffer and builds the packets that carry them to
// the write SRAM slot. try_prepare_dmawr_buf comes first, and check_fill_mtag_dmawr_buf falls back
// to the last mtag's buffer once tags are assigned. One of the four issue routines then fills the
// staging area in ic->wg, walking the request's tags with a cursor and chaining the packets per
// slice. link_and_issue_dmawr_op_to_hw joins these chains to the controller's previous batch under
// a lock. The staging area and link state are reused for each batch, so two issues on one mscb
// must not overlap.
#define RQF_USB_AGGR 0x20000
#define SLICES_PER_COL_SHIFT 1

/* ---- geometry ---- */

/* A DMA chunk is one read block's share of a column; a full write is D of
 * them per column and plane (the reserved read blocks carry no host data). */
static u32 chunk_bytes(const struct ndm_zone *z) { return (u32)(z->rd_blk_sz / z->ncols); }
static u32 chunks_per_col(const struct ndm_zone *z, int dp) { return dp ? z->drbpwb2 : z->drbpwb; }
// Two slices share a column's bytes, so SRAM addresses advance by half the host length: 4096 host
// bytes take 2048 here.
static u32 to_slice_units(u32 bytes) { return bytes >> SLICES_PER_COL_SHIFT; }
static int rq_double_plane(const struct msc_req *rq) { return (rq->uflags & IOU_FLAG_DOUBLE_PLANE) != 0; }
static int rq_has_pair(const struct msc_req *rq)
{
    return rq->iou && (rq->iou->flags & IOU_FLAG_DEPENDENT) && !(rq->rflags & RQF_USB_AGGR) && rq->paired;
}

u64 dmawr_full_len(const struct ndm_zone *zone, int double_plane)
{
    return double_plane ? zone->wr_data_sz2 : zone->wr_data_sz;
}

/* SRAM byte address of the request's slot on column c. */
static u32 slot_sram(const struct msc_req *rq, u32 c)
{
    const struct ndm_du *du = rq->du;
    const struct ndm_col_map *cm = &du->cols[c];
    // The sum wraps at 256 before the range check, so a base of 250 and slot 10 select entry 4.
    const u32 slot = (du->wr_sram_blk[c] + rq->sram_slot[c]) & 0xFF;
    if (cm->mslice >= NDM_WR_SRAM_MSLS || cm->chan >= NDM_WR_SRAM_CHANS || slot >= NDM_WR_SRAM_BLKS)
        sch_freeze_card(rq->zone, "%s(): no write SRAM slot %u on col=%u", __func__, slot, c);
    return rq->zone->dev->wr_sram_tbl[cm->mslice][cm->chan][slot].addr;
}

/* Where block blk's data lies inside the slot, in slice units: its page in
 * the slot, one plane further for the second plane of a column the
 * delayed write in use opened on both planes. */
static u32 page_off(const struct msc_req *rq, u32 c, u32 blk)
{
    const struct ndm_zone *z = rq->zone;
    const struct mdb_sch *md = rq->du->sch;
    const u32 r = z->rbpwb ? z->rbpwb : 1;
    // The plane layout comes from the delayed-write table in use, because a partial write has to
    // land where that write opened its pages; without one the unit's own plane type applies.
    const u32 planes = md ? md->dw_tbl[md->table_b_active ? 1 : 0].plane_bits : rq->du->plane_type;
    // The mask needs a power of two. With r = 4 and block 6 the page is 2; if both planes are open
    // and the block lies on the second, it becomes 6, which with 4096-byte chunks is offset 12288.
    u32 p = blk & (r - 1);
    if (((planes >> (2 * c)) & 3) == 3 && ((blk >> z->eb_shift) & 1))
        p += r;
    return to_slice_units(p * chunk_bytes(z));
}

/* ---- tag cursor ---- */

void dmawr_cursor_init(struct dmawr_cursor *tc, struct mscb_sch *ic, struct msc_req *rq)
{
    tc->mtags = rq->mtags;
    tc->nmtags = rq->nmtags ? rq->nmtags : 1;
    tc->cur = 0;
    tc->shift = rd_tag_shift(ic->dev);
    tc->per_mtag = 1u << tc->shift;
    tc->ncols = rq->zone->ncols;
    tc->base = (u32)rq->mtags[0] << tc->shift;
    tc->off = 0;
}

void dmawr_cursor_advance(struct dmawr_cursor *tc)
{
    // Each step reserves one tag per column. With 8 tags per mtag and 4 columns, the offset goes
    // 0, 4, and then the next mtag starts at 0. Past the last mtag the cursor stays on it and
    // starts its tags over.
    tc->off += tc->ncols;
    if (tc->off < tc->per_mtag)
        return;
    if (tc->cur + 1 < tc->nmtags)
        tc->cur++;
    tc->base = (u32)tc->mtags[tc->cur] << tc->shift;
    tc->off = 0;
}

void dmawr_cursor_to_last(struct dmawr_cursor *tc)
{
    // Closing packets must carry tags of the last mtag, counted from its start, however far the
    // data packets got.
    tc->cur = tc->nmtags - 1;
    tc->base = (u32)tc->mtags[tc->cur] << tc->shift;
    tc->off = 0;
}

/* ---- packets ---- */

static u64 pkt_word0(const struct dmawr_pkt_ctx *pc, u16 tag, u32 col, u32 sram, u64 flags)
{
    const struct ndm_col_map *cm = &pc->du->cols[col];
    return tag | CTLOP_DMA_WR | ctlop_sram_field(pc->ic->dev, sram, cm->chan) | flags |
           ((u64)(cm->slice & 7) << 60);
}

// The length is stored in units of 64 bytes, so 4096 becomes 64, and the address is cut to 48
// bits.
static u64 pkt_word1(u64 dma, u32 len) { return ((u64)(len >> 6) << 48) | (dma & 0xFFFFFFFFFFFFull); }

void prep_dmawr_pkt_for_one_col(const struct dmawr_pkt_ctx *pc, struct ctl_op *pkt, struct wrgrp *link,
                                struct dmawr_cursor *tc, u32 col, u32 sram, u64 dma, u32 len, u64 flags)
{
    const u16 tag = (u16)(tc->base + tc->off + col);
    const u32 s = pc->du->cols[col].slice & (WRGRP_LINK_SLICES - 1);
    u64 chain = 0;

    // A slice already used in this batch chains to its previous packet. When the tag is unchanged,
    // the previous tag is still written but no dependency bit is set.
    if (link->link_slices & (1u << s)) {
        const u16 prev = link->link_last_tag[s];
        chain = (u64)prev << CTLOP_PREV_SHIFT;
        if (prev != tag)
            chain |= CTLOP_D2;
    } else {
        link->link_slices |= 1u << s;
        // The slice's first packet has no predecessor yet, so the address of its word 0 is kept
        // for link_and_issue_dmawr_op_to_hw to patch. The packets must therefore stay where they
        // are until that call.
        link->link_first[s] = &pkt->w0;
        link->link_first_tag[s] = tag;
    }
    pkt->w0 = pkt_word0(pc, tag, col, sram, flags) | chain;
    pkt->w1 = pkt_word1(dma, len);
    link->link_last_tag[s] = tag;
}

void prep_dmawr_pkt_for_one_col_hiprio(const struct dmawr_pkt_ctx *pc, struct ctl_op *pkt, struct dmawr_cursor *tc,
                                       u32 col, u32 sram, u64 dma, u32 len, u64 flags)
{
    const u16 tag = (u16)(tc->base + tc->off + col);
    // Leaves the link state alone: the packet waits for no earlier one on its slice, and later
    // batches do not chain to it.
    pkt->w0 = pkt_word0(pc, tag, col, sram, flags);
    pkt->w1 = pkt_word1(dma, len);
}

void check_prep_dmawr_pkt_for_one_col(const struct dmawr_pkt_ctx *pc, struct ctl_op *pkt, struct dmawr_cursor *tc,
                                      u32 col, u32 sram, u64 dma, u32 len, u64 flags, struct wrgrp *link, int hiprio)
{
    if (hiprio)
        prep_dmawr_pkt_for_one_col_hiprio(pc, pkt, tc, col, sram, dma, len, flags);
    else
        prep_dmawr_pkt_for_one_col(pc, pkt, link, tc, col, sram, dma, len, flags);
}

void dmawr_link_reset(struct wrgrp *link)
{
    // Needed before each batch, since leftover slice bits would chain new packets to old tags and
    // leave stale pointers to be patched.
    link->link_slices = 0;
    for (u32 s = 0; s < WRGRP_LINK_SLICES; s++) {
        link->link_first[s] = nullptr;
        link->link_first_tag[s] = 0;
        link->link_last_tag[s] = 0;
    }
}

void link_and_issue_dmawr_op_to_hw(struct mscb_sch *ic, struct wrgrp *link, struct sch_dev_state *sds,
                                   struct ctl_op *ops, u32 bytes)
{
    struct sch_issue_state *ch = &sds->issue[ic->ctrl_idx % SDS_MAX_CTRLS];

    spin_lock(&ch->lock);
    for (u32 m = link->link_slices; m; m &= m - 1) {
        const u32 s = (u32)__builtin_ctz(m);
        const u16 last = ch->s16[s];
        // If the controller's last batch ended slice 2 on tag 41 and this one starts it on tag 60,
        // the packet's previous-tag field gets 41 plus the bit for the stored dependency kind.
        // Equal tags need no link.
        if (last != link->link_first_tag[s]) {
            u64 bit;
            switch (ch->s8[s]) {
            case 0: bit = 0; break;
            case 1: bit = CTLOP_D1; break;
            case 2: bit = CTLOP_D2; break;
            default:
                spin_unlock(&ch->lock);
                sch_freeze_card(ic->zone, "Invalid dep_type %d\n", (int)ch->s8[s]);
            }
            *link->link_first[s] |= ((u64)last << CTLOP_PREV_SHIFT) | bit;
        }
        // The batch's last tag becomes the predecessor for the next one, with kind 2, which sets
        // CTLOP_D2 there.
        ch->s16[s] = link->link_last_tag[s];
        ch->s8[s] = 2;
    }
    /* Held across the hand-over: batches enter the ring in chain order. */
    issue_op_to_hw(ic->mscb->ctrl, sds, ops, bytes);
    spin_unlock(&ch->lock);
}

/* ---- the four forms ---- */

static struct ctl_op *staging(struct wrgrp *wg) { return reinterpret_cast<struct ctl_op *>(wg->dma_pkts); }

static void check_room(struct msc_req *rq, u32 n)
{
    // n is the index about to be written, so the check has to come before the packet is built.
    if (n >= WRGRP_DMA_PKTS)
        sch_freeze_card(rq->zone, "%s(): more than %d DMA write packets", "dmawr", WRGRP_DMA_PKTS);
}

/* Host data of the full-block form: the request's buffer from its start, or
 * the unit's own descriptors one after the other for a scattered transfer. */
struct dma_src {
    struct msc_req *rq;
    int scattered;
    u32 idx;                        /* current descriptor */
    u64 addr;                       /* next byte */
    u64 left_desc;
    u64 left_total;
};

static void src_init(struct dma_src *d, struct msc_req *rq)
{
    struct iounit *iou = rq->iou;
    d->rq = rq;
    // A transfer that is not scattered is treated as one descriptor as long as the whole unit, so
    // src_take needs no second path.
    d->scattered = rq->zio && (rq->zio->nio.flags & NIO_FLAG_PCI_SCATTERED) && iou && iou->iodesc;
    d->idx = 0;
    d->left_total = iou ? (u64)(iou->len > 0 ? iou->len : 0) : rq->len;
    if (d->scattered) {
        d->addr = iou->iodesc[0].addr;
        d->left_desc = iou->iodesc[0].len > 0 ? (u64)iou->iodesc[0].len : 0;
    } else {
        d->addr = rq->dmadesc.dmaaddr;
        d->left_desc = d->left_total;
    }
}

static u64 src_take(struct dma_src *d, u32 n, u32 col, int final)
{
    // The next descriptor is loaded when bytes are wanted from it, not when the current one runs
    // out, so nothing is read beyond the last one.
    if (d->scattered && !d->left_desc && d->left_total) {
        struct iodesc *io = &d->rq->iou->iodesc[++d->idx];
        d->addr = io->addr;
        d->left_desc = io->len > 0 ? (u64)io->len : 0;
    }
    // A chunk may not straddle two descriptors: with 6144 bytes in one and chunks of 4096, the
    // second take finds 2048 left and freezes the card.
    if (n > d->left_total || n > d->left_desc)
        sch_freeze_card(d->rq->zone,
                        final ? "%s(): invalid dma address request for %d bytes on col=%d. iter:remaining_bytes=%d, "
                                "iter:total_remaining_bytes=%d\n"
                              : "%s():invalid dma address request for %d bytes on col=%d. iter:remaining_bytes=%d, "
                                "iter:total_remaining_bytes=%d\n",
                        "issue_full_block_dmawr", (int)n, (int)col, (int)d->left_desc, (int)d->left_total);
    const u64 a = d->addr;
    d->addr += n;
    d->left_desc -= n;
    d->left_total -= n;
    return a;
}

// Per-column progress of a full write. sram is the next SRAM address, and deferred holds the host
// address of a last chunk whose turn came before the closing loop.
struct fb_entry {
    u64 skip;
    u32 mode;
    u32 sram;
    u32 col;
    u64 deferred;
    u8 has_deferred;
};

void issue_full_block_dmawr(struct mscb_sch *ic, struct msc_req *rq)
{
    struct ndm_zone *z = rq->zone;
    struct wrgrp *wg = ic->wg;
    const struct dmawr_pkt_ctx pc = {ic, rq->du};
    struct ctl_op *ops = staging(wg);
    struct fb_entry ent[NDM_MAX_COLUMNS];
    struct dmawr_cursor tc;
    struct dma_src src;
    const u32 bpc = chunk_bytes(z);
    const u32 sp = chunks_per_col(z, 0);
    // One pass fewer than there are chunks, because each column's last chunk is sent by the
    // closing loop. With 3 chunks per plane this is 2 passes for one plane and 5 for two.
    const u32 passes = chunks_per_col(z, rq_double_plane(rq)) - 1;
    u32 n = 0, ne = 0;

    dmawr_link_reset(wg);
    for (u32 i = 0; i < rq->ncols && ne < NDM_MAX_COLUMNS; i++) {
        const u32 c = rq->cols[i];
        const u8 sk = rq->skip_mask[c];
        if (sk == 3)
            continue;
        struct fb_entry *e = &ent[ne++];
        e->skip = sk == 1 ? CTLOP_SKIP0 : sk == 2 ? CTLOP_SKIP1 : 0;
        e->mode = (rq->plane_modes >> (2 * c)) & 3;
        e->sram = slot_sram(rq, c);
        e->col = c;
        e->has_deferred = 0;
    }
    src_init(&src, rq);
    dmawr_cursor_init(&tc, ic, rq);

    for (u32 r = 0; r < passes; r++) {
        /* A two-plane program takes the second plane from one program page
         * into the slot, where the delayed writes also put it: the data
         * stops short of it by the page's reserved blocks. */
        if (r == sp)
            for (u32 i = 0; i < ne; i++)
                if (ent[i].mode == 3)
                    ent[i].sram = slot_sram(rq, ent[i].col) + to_slice_units(z->rbpwb * bpc);
        for (u32 i = 0; i < ne; i++) {
            struct fb_entry *e = &ent[i];
            bool defer = false;
            switch (e->mode) {
            case 0:
                sch_freeze_card(z, "Function %s(%d) Unexpected state %d for plane_type.\n on device %d, Zone %s\n",
                                "issue_full_block_dmawr", 10101, (int)e->mode, (int)z->dev->card_no, z->name);
            case 1:
                if (r >= sp)
                    continue;
                // In a two-plane write a column with just the first plane reaches its last chunk
                // early. The host address has to be taken now, in stream order, but the packet
                // waits for the closing loop, where it gets the end mark and the owning tag.
                defer = r == sp - 1;
                break;
            case 2:
                // A column with just the second plane takes no host data in the first sp passes,
                // and its data starts at the beginning of the slot.
                if (r < sp)
                    continue;
                break;
            default:
                break;
            }
            // With one slice skipped the host stream supplies half a chunk, 2048 bytes of 4096,
            // while the packet length and the SRAM step remain those of a full chunk.
            const u64 dma = src_take(&src, e->skip ? bpc / 2 : bpc, e->col, 0);
            if (defer) {
                e->deferred = dma;
                e->has_deferred = 1;
                continue;
            }
            check_room(rq, n);
            prep_dmawr_pkt_for_one_col(&pc, &ops[n++], wg, &tc, e->col, e->sram, dma, bpc, e->skip);
            e->sram += to_slice_units(bpc);
        }
        dmawr_cursor_advance(&tc);
    }

    dmawr_cursor_to_last(&tc);
    for (u32 i = 0; i < ne; i++) {
        struct fb_entry *e = &ent[i];
        const u64 dma = e->has_deferred ? e->deferred : src_take(&src, e->skip ? bpc / 2 : bpc, e->col, 1);
        u64 flags = e->skip | CTLOP_EOC;
        // The first closing packet announces how many there are, one per column that takes part.
        if (i == 0)
            flags |= (u64)ne << CTLOP_COUNT_SHIFT;
        check_room(rq, n);
        prep_dmawr_pkt_for_one_col(&pc, &ops[n++], wg, &tc, e->col, e->sram, dma, bpc, flags);
        e->sram += to_slice_units(bpc);
    }
    link_and_issue_dmawr_op_to_hw(ic, wg, ic->sds, ops, n * (u32)sizeof(struct ctl_op));
}

/* SRAM address of a part of column c that starts at byte `off` of block blk. */
static u32 part_sram(const struct msc_req *slot_rq, u32 c, u32 blk, u32 off)
{
    // The mask needs a power-of-two chunk size. An offset of 5120 with 4096-byte chunks is 1024
    // bytes into its chunk, or 512 in SRAM.
    return slot_sram(slot_rq, c) + page_off(slot_rq, c, blk) + to_slice_units(off & (chunk_bytes(slot_rq->zone) - 1));
}

void issue_one_col_dm_dmawr(struct mscb_sch *ic, struct msc_req *rq)
{
    struct wrgrp *wg = ic->wg;
    const struct dmawr_pkt_ctx pc = {ic, rq->du};
    struct ctl_op *ops = staging(wg);
    struct msc_req *pr = rq->paired;
    struct dmawr_cursor tc;
    const u32 c = rq->cols[0];

    if (!pr)
        sch_freeze_card(rq->zone, "%s(): no paired request", __func__);
    dmawr_link_reset(wg);
    dmawr_cursor_init(&tc, ic, rq);
    prep_dmawr_pkt_for_one_col(&pc, &ops[0], wg, &tc, c, part_sram(rq, c, rq->pa.blk, rq->first_col_off[0]),
                               rq->dmadesc.dmaaddr, rq->len, 0);
    dmawr_cursor_advance(&tc);
    dmawr_cursor_to_last(&tc);
    /* Without a DMA-addressable buffer the paired bytes were appended to ours. */
    const u64 pdma = (rq->rflags & RQF_DIRECT_DMA) ? pr->dmadesc.dmaaddr : rq->dmadesc.dmaaddr + rq->len;
    // The paired part goes into this request's own slot, at the page of the pair's block. It alone
    // carries the end mark, with a count of 1 because both parts are on one column.
    prep_dmawr_pkt_for_one_col(&pc, &ops[1], wg, &tc, c, part_sram(rq, c, pr->pa.blk, pr->first_col_off[0]), pdma,
                               pr->len, CTLOP_EOC | (1ull << CTLOP_COUNT_SHIFT));
    link_and_issue_dmawr_op_to_hw(ic, wg, ic->sds, ops, 2 * (u32)sizeof(struct ctl_op));
}

void issue_usb_aggr_dmawr(struct mscb_sch *ic, struct msc_req *rq)
{
    struct ndm_zone *z = rq->zone;
    struct zio *zi = rq->zio;
    struct wrgrp *wg = ic->wg;
    const struct dmawr_pkt_ctx pc = {ic, rq->du};
    struct ctl_op *ops = staging(wg);
    struct msc_req *last[NDM_MAX_COLUMNS] = {};
    struct dmawr_cursor tc;
    const u32 ncols = z->ncols < NDM_MAX_COLUMNS ? z->ncols : NDM_MAX_COLUMNS;
    u32 m = 0, n = 0;

    dmawr_link_reset(wg);
    // m becomes the depth of the fullest column, which sets the number of rows to walk.
    for (u32 c = 0; c < ncols; c++)
        if (zi->aggr_cnt[c] > m)
            m = zi->aggr_cnt[c];
    if (m > 16)
        m = 16;
    dmawr_cursor_init(&tc, ic, rq);
    for (u32 p = 0; p < m; p++) {
        for (u32 c = 0; c < ncols; c++) {
            if (zi->aggr_cnt[c] <= p)
                continue;
            struct msc_req *sub = zio_msc_req(zi, zi->aggr_tbl[p][c]);
            // A column's last entry is held back for the closing loop. With 3 entries on column 0
            // and 1 on column 1, two packets go out here and two close the batch.
            if (p + 1 == zi->aggr_cnt[c]) {
                last[c] = sub;
                continue;
            }
            check_room(rq, n);
            // The slot belongs to the aggregate request, while the block, offset and data come
            // from the member. first_col_off_ps is added as it stands, without to_slice_units.
            prep_dmawr_pkt_for_one_col(&pc, &ops[n++], wg, &tc, c,
                                       slot_sram(rq, c) + page_off(rq, c, sub->pa.blk) + sub->first_col_off_ps,
                                       sub->dmadesc.dmaaddr, sub->len, 0);
        }
        if (p + 1 < m)
            dmawr_cursor_advance(&tc);
    }
    dmawr_cursor_to_last(&tc);
    u32 cnt = 0;
    for (u32 c = 0; c < ncols; c++)
        cnt += last[c] != nullptr;
    bool first = true;
    for (u32 c = 0; c < ncols; c++) {
        struct msc_req *sub = last[c];
        if (!sub)
            continue;
        u64 flags = CTLOP_EOC;
        if (first)
            flags |= (u64)cnt << CTLOP_COUNT_SHIFT;
        first = false;
        check_room(rq, n);
        prep_dmawr_pkt_for_one_col(&pc, &ops[n++], wg, &tc, c,
                                   slot_sram(rq, c) + page_off(rq, c, sub->pa.blk) + sub->first_col_off_ps,
                                   sub->dmadesc.dmaaddr, sub->len, flags);
    }
    if (n)
        link_and_issue_dmawr_op_to_hw(ic, wg, ic->sds, ops, n * (u32)sizeof(struct ctl_op));
}

void issue_sub_block_dmawr(struct mscb_sch *ic, struct msc_req *rq)
{
    struct ndm_zone *z = rq->zone;
    struct wrgrp *wg = ic->wg;
    struct sch_issue_state *ch = &ic->sds->issue[ic->ctrl_idx % SDS_MAX_CTRLS];
    const struct dmawr_pkt_ctx pc = {ic, rq->du};
    struct ctl_op *ops = staging(wg);
    struct dmawr_cursor tc;
    const u32 bpc = chunk_bytes(z);
    int hiprio = 0;

    if (rq->zio && (rq->zio->nio.flags & NIO_FLAG_HIGH_PRIO)) {
        // Counting first and comparing afterwards means that racing submitters cannot both claim
        // the last place; the loser takes its increment back and uses the ordinary chained path.
        // The flag records that this request holds a place.
        if (__atomic_add_fetch(&ch->word, 1u, __ATOMIC_SEQ_CST) <= DMAWR_MAX_HIPRIO) {
            rq->rflags |= RQF_DMAWR_HIPRIO;
            hiprio = 1;
        } else {
            __atomic_sub_fetch(&ch->word, 1u, __ATOMIC_SEQ_CST);
            ic->dmawr_hp_refused[smp_processor_id() % NR_CPUS]++;
        }
    }
    dmawr_link_reset(wg);
    dmawr_cursor_init(&tc, ic, rq);

    /* Chunk by chunk in the read layout, from the request's row on; the
     * last chunk of each column ends it, under the owning tag. */
    const u32 shift = (u32)__builtin_ctz(bpc);
    const u32 nc = rq->ncols;
    // Positions run across the columns of a row and then on to the next row. With 4096-byte
    // chunks, 4 columns, first column 2, offset 1024 and length 24576, start is 9216, end is 33792
    // and kend is 9, so chunks 2 to 8 are touched.
    const u32 start = ((u32)rq->cols[0] << shift) + rq->first_col_off[0];
    const u32 end = start + rq->len;
    const u32 kend = ((end - 1) >> shift) + 1;
    // The shift and the column mask below both need a power-of-two column count.
    const u32 cshift = (u32)__builtin_ctz(z->ncols);
    u64 dma = rq->dmadesc.dmaaddr;
    u32 n = 0, row = 0, finals = 0;
    for (u32 pos = start; pos < end;) {
        const u32 k = pos >> shift;
        const u32 c = k & (z->ncols - 1);
        const u32 in = pos & (bpc - 1);
        const u32 len = (end - pos) < bpc - in ? end - pos : bpc - in;
        // A chunk is final when the next one on its column would lie past the end. In the example
        // above chunks 5 to 8 are final, one for each of the four columns.
        const bool final = k + z->ncols >= kend;
        // Tags move on once per row. Final chunks are left out, as they all take their tags from
        // the last mtag, and each is on a different column.
        if (!final && (k >> cshift) != row) {
            dmawr_cursor_advance(&tc);
            row = k >> cshift;
        }
        u64 flags = 0;
        if (final) {
            if (!finals++) {
                dmawr_cursor_to_last(&tc);
                flags |= (u64)nc << CTLOP_COUNT_SHIFT;
            }
            flags |= CTLOP_EOC;
        }
        // Every full row of chunks is one block further on: chunk 8 of 4 columns belongs to
        // rq->pa.blk + 2.
        const u32 sram = slot_sram(rq, c) + page_off(rq, c, rq->pa.blk + (k >> cshift)) + to_slice_units(in);
        check_room(rq, n);
        check_prep_dmawr_pkt_for_one_col(&pc, &ops[n++], &tc, c, sram, dma, len, flags, wg, hiprio);
        dma += len;
        pos += len;
    }
    const u32 bytes = n * (u32)sizeof(struct ctl_op);
    // High-priority packets recorded no links, so they skip both the patching and the controller's
    // chain lock.
    if (hiprio)
        issue_op_to_hw(ic->mscb->ctrl, ic->sds, ops, bytes);
    else
        link_and_issue_dmawr_op_to_hw(ic, wg, ic->sds, ops, bytes);
}

/* ---- DMA write buffers ---- */

static struct dmadesc *premapped_desc(struct nio *io, struct iounit *iou, const struct iodesc *d)
{
    if (io->flags & NIO_FLAG_IOU_DMABUF)
        return iou->dmadesc;
    if (io->flags & NIO_FLAG_IODESC_DMADESC)
        return io->dmadesc[d->dmadesc_id & 1];
    return io->dmadesc[0];
}

/* Copies len bytes of one request's unit into dst. -EFAULT when a user
 * buffer could not be read. A stretch without an address is zeroed: the
 * buffer is reused, and another request's bytes must never be programmed. */
static int copy_rq_data(struct msc_req *rq, u8 *dst, u32 len)
{
    struct iounit *iou = rq->iou;
    struct nio *io = rq->zio ? &rq->zio->nio : nullptr;
    const bool user = io && (io->flags & NIO_FLAG_USER_BUF);
    // A request without a descriptor limit is bounded by the length checks alone, and a descriptor
    // of zero or negative length ends the copy with -EINVAL.
    const u32 maxd = rq->zio && rq->zio->max_iodescs ? rq->zio->max_iodescs : ~0u;
    u32 done = 0;

    if (!iou || !iou->iodesc)
        return len ? -EINVAL : 0;
    for (u32 i = 0; done < len; i++) {
        if (i >= maxd)
            return -EINVAL;
        const struct iodesc *d = &iou->iodesc[i];
        if (d->len <= 0)
            return -EINVAL;
        const u32 n = (u32)d->len < len - done ? (u32)d->len : len - done;
        if (!d->addr) {
            memset(dst + done, 0, n);
            done += n;
            continue;
        }
        const void *from = reinterpret_cast<const void *>(d->addr);
        if (iou->flags & IOU_FLAG_PCI_MAPPED) {
            struct dmadesc *dd = premapped_desc(io, iou, d);
            // The descriptor holds a DMA address, which is turned into a CPU address through its
            // mapping. Address 0x10200 in a mapping that starts at 0x10000 is read at cpuaddr +
            // 0x200, and the whole stretch must lie within the mapping.
            if (!dd || d->addr < dd->dmaaddr || d->addr + n > dd->dmaaddr + dd->len) {
                printk("FREEZE:  dma addr 0x%llx dma_desc cpu_addr %p len %lu\n", (unsigned long long)d->addr,
                       dd ? dd->cpuaddr : nullptr, dd ? (unsigned long)dd->len : 0ul);
                PXM_ASSERT(0);
            }
            from = static_cast<const char *>(dd->cpuaddr) + (d->addr - dd->dmaaddr);
        }
        if (user) {
            // This reads through the current task's address space, so a request with a user buffer
            // has to be filled in the context of the task that owns it.
            if (copy_from_user(dst + done, (const void __user *)from, n))
                return -EFAULT;
        } else {
            memcpy(dst + done, from, n);
        }
        done += n;
    }
    return 0;
}

static int fill_into(struct msc_req *rq, u8 *dst, u64 cap)
{
    const bool pair = rq_has_pair(rq);
    // The pair's bytes directly follow the request's own, which is where issue_one_col_dm_dmawr
    // looks for them, so both must fit. The sum is 64-bit so that it cannot wrap.
    const u64 need = (u64)rq->len + (pair ? rq->paired->len : 0);
    if (need > cap)
        return -EINVAL;
    int rc = copy_rq_data(rq, dst, rq->len);
    if (!rc && pair)
        rc = copy_rq_data(rq->paired, dst + rq->len, rq->paired->len);
    return rc;
}

int fill_dmawr_buf(struct msc_req *rq, struct dma_wrbuf_buf *buf)
{
    return fill_into(rq, static_cast<u8 *>(buf->vaddr), buf->pool ? buf->pool->buf_size : ~0ull);
}

static struct device *rq_dev(struct msc_req *rq) { return &rq->zone->dev->pdev->dev; }

static void point_at(struct msc_req *rq, void *cpu, dma_addr_t dma, u64 len, u32 extra, u32 off)
{
    rq->dmadesc.cpuaddr = cpu;
    rq->dmadesc.dmaaddr = dma;
    rq->dmadesc.len = len;
    rq->dmadesc.extra = extra;
    rq->dmadesc.align_off = off;
}

static void put_buf(struct dma_wrbuf_buf *b)
{
    struct dma_wrbuf *pool = b->pool;
    u8 *map = reinterpret_cast<u8 *>(pool->free_map);
    mp_ctr_add(&pool->frees, 1);
    // A map byte of 1 means free. The release store pairs with the acquiring exchange in the
    // allocator; after it another request may own the buffer, so nothing may touch it any more.
    __atomic_store_n(&map[b->index], (u8)1, __ATOMIC_RELEASE);
}

void dmawr_put_buf(struct msc_req *rq)
{
    struct dma_wrbuf_buf *b = static_cast<struct dma_wrbuf_buf *>(rq->wrbufs[0]);
    if (!b)
        return;
    // The request forgets the buffer before it is returned, and a second call finds a null pointer
    // and does nothing.
    rq->wrbufs[0] = nullptr;
    point_at(rq, nullptr, 0, 0, 0, 0);
    put_buf(b);
}

static void copy_failed(struct msc_req *rq)
{
    // The flag makes check_fill_mtag_dmawr_buf report -EIO instead of trying the copy again.
    rq->rflags |= RQF_DMAWR_COPY_FAILED;
    point_at(rq, nullptr, 0, 0, 0, 0);
}

static int try_alloc_and_fill_dmawr_buf(struct msc_req *rq)
{
    struct mscb_sch *ic = rq->mscb->sch;
    struct dma_wrbuf *pool = get_dmawr_pool(ic, rq);
    rq->wrbufs[0] = nullptr;
    if (!pool || !pool->count) {
        if (pool)
            mp_ctr_add(&pool->alloc_fails, 1);
        // Running out of buffers sets no failure flag, so the data can still go into the mtag's
        // buffer later; a failed copy, -EIO, is final.
        return -ENOMEM;
    }
    u8 *map = reinterpret_cast<u8 *>(pool->free_map);
    struct dma_wrbuf_buf *b = nullptr;
    for (u32 i = 0; i < pool->count && !b; i++) {
        /* Eight at a time: a word without a free byte is passed over. */
        if (!(i & 7) && !pool->free_map[i >> 3]) {
            // Together with the loop's own increment this skips eight entries: from 8 the scan
            // continues at 16.
            i += 7;
            continue;
        }
        u8 one = 1;
        // The plain load filters out taken entries, so that the costlier exchange is tried just on
        // those that look free.
        if (__atomic_load_n(&map[i], __ATOMIC_RELAXED) == 1 &&
            __atomic_compare_exchange_n(&map[i], &one, (u8)0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            b = &pool->bufs[i];
    }
    if (!b) {
        mp_ctr_add(&pool->alloc_fails, 1);
        return -ENOMEM;
    }
    mp_ctr_add(&pool->allocs, 1);
    rq->wrbufs[0] = b;
    point_at(rq, b->vaddr, b->dma_addr, pool->buf_size, b->extra, b->offset);
    int rc = fill_dmawr_buf(rq, b);
    if (rc) {
        rq->wrbufs[0] = nullptr;
        put_buf(b);
        copy_failed(rq);
        return -EIO;
    }
    // Done after the fill, so that the device sees the copied bytes. The mapping begins b->offset
    // below the aligned address, and the range covers all of it.
    dma_sync_single_for_device(rq_dev(rq), b->dma_addr - b->offset, (size_t)pool->buf_size + b->extra,
                               DMA_TO_DEVICE);
    return 0;
}

static void sync_own(struct msc_req *rq, struct msc_req *of)
{
    dma_sync_single_for_device(rq_dev(rq), of->dmadesc.dmaaddr - of->dmadesc.align_off,
                               (size_t)of->len + of->dmadesc.extra, DMA_TO_DEVICE);
}

int try_prepare_dmawr_buf(struct msc_req *rq)
{
    if (!(rq->rflags & RQF_DIRECT_DMA))
        return try_alloc_and_fill_dmawr_buf(rq);
    // A scattered transfer has no single mapping in rq->dmadesc to sync, so nothing is done for it
    // here.
    if (rq->rflags & RQF_SCATTERED)
        return 0;
    sync_own(rq, rq);
    if (rq_has_pair(rq))
        sync_own(rq, rq->paired);
    return 0;
}

int check_fill_mtag_dmawr_buf(struct msc_req *rq)
{
    if (rq->rflags & RQF_DMAWR_COPY_FAILED)
        return -EIO;
    // Data that is already in place, whether mapped directly, copied into a pool buffer or filled
    // by an earlier call, needs no mtag buffer, so repeated calls do no harm.
    if ((rq->rflags & (RQF_DIRECT_DMA | RQF_DMAWR_MTAG_BUF | RQF_SCATTERED)) || rq->wrbufs[0])
        return 0;
    struct mscb_sch *ic = rq->mscb->sch;
    if (!rq->nmtags)
        sch_freeze_card(rq->zone, "%s(): request without mtags", __func__);
    struct mtag_rec *m = &ic->sds->ctrls[ic->ctrl_idx].mtags[rq->mtags[rq->nmtags - 1]];
    if (!m->buf)
        sch_freeze_card(rq->zone, "%s(): mtag %u without a buffer", __func__, rq->mtags[rq->nmtags - 1]);
    // The aligned start uses up adj bytes of the allocation. If nothing remains the capacity is 0,
    // and fill_into rejects any request that has data.
    const u64 cap = m->alloc_len > m->adj ? m->alloc_len - m->adj : 0;
    if (fill_into(rq, static_cast<u8 *>(m->buf), cap)) {
        copy_failed(rq);
        return -EIO;
    }
    // Set after the copy has succeeded, since it tells later calls that the buffer holds the
    // request's data.
    rq->rflags |= RQF_DMAWR_MTAG_BUF;
    point_at(rq, m->buf, m->dma_addr, cap, 0, m->adj);
    /* The whole mapping: at least the full write and its alignment. */
    dma_sync_single_for_device(rq_dev(rq), m->dma_addr - m->adj, m->alloc_len, DMA_TO_DEVICE);
    return 0;
}

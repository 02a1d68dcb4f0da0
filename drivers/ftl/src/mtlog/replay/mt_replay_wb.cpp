/* One log write block at mount: read at home, and where the alternate scan
 * found an early-terminated write of its erase block also through a
 * Sub-Bi-Read of the same units; damaged pieces blanked so that their copy
 * fails its CRC; the copies split; each slot proved by CRC, the first copy
 * that checks taken, and its sequence held against the last one read. */
#define BTU_SRC "drivers/ftl/btu_mtseg"
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mtlog/replay/mt_replay.h"
#include "ftl/src/seg/btu_segh.h"
#include "ndm/early_io.h"
#include "ndm/submit.h"

#define MT_RD_FLAGS 0x2u
#define MT_RD_REBUILD 0x4u
#define MT_RD_DIRTY 0x8u
#define MT_RD_DIRTY_WLC 0x8008u
#define MT_RD_WLC_TYPE 3
#define MT_SUBBI_UFLAG 0x8u                 /* a read of the original location */
#define MT_ST_UE 6

static u32 data_bytes(const struct btu_mtlog_ctx *c) { return c->wb_size - c->ecc_bytes; }

void unscramble_metalog(struct btu_mtlog_ctx *ctx, u8 *buf)
{
    const u32 chunk = 2 * ctx->unit, len = data_bytes(ctx);
    BTU_ASSERT(len % chunk == 0 && ctx->unit % MT_PIECE_SZ == 0);
    for (u32 c = 0; c < len; c += chunk) {
        mt_unscramble(buf + c, ctx->unit, ctx->split_buf, ctx->split_buf + ctx->unit);
        memcpy(buf + c, ctx->split_buf, chunk);
    }
}

void mt_rd_blank_piece(const struct btu_mtlog_ctx *ctx, u8 *row, u8 status)
{
    const u32 copy = (status >> 4) & 1, stripe = (status >> 5) & 3;
    u8 *s = row + (u64)stripe * 2 * ctx->unit;
    for (u32 o = MT_PIECE_SZ * copy; o < 2 * ctx->unit; o += 2 * MT_PIECE_SZ)
        memset(s + o, 0, MT_PIECE_SZ);
}

bool mt_rd_ewt_match(struct btu_device *dev, u64 off)
{
    struct btu_alt *A = dev->alt;
    if (!(dev->cap_alt & 1) || !A)
        return false;
    const u32 pool = (u32)(off / dev->du_size);
    if (pool >= A->npools)
        return false;
    /* A record holds the home erase block's first write block, whichever
     * write block of it was open; an odd erase block lies on plane 1. */
    const u32 first = (u32)(off / dev->eb_size * dev->wbs_per_eb);
    bool hit = false;
    for (u32 c = 0; c < BTU_ALT_SLICES; c++)
        for (u32 pl = 0; pl < 2; pl++) {
            u32 *v = &A->orig_pwbn[c][pool * 2 + pl];
            if (*v == first) {
                *v = BTU_ALT_NONE;
                hit = true;
            }
        }
    return hit;
}

/* The request's units over the write block at off, into buf. */
static void rd_fill(const struct btu_mtlog_ctx *ctx, struct nio *rq, u64 off, u8 *buf, u32 uflags)
{
    memset(buf, 0, data_bytes(ctx));
    for (u32 k = 0; k < ctx->rows; k++) {
        struct iounit *u = &rq->iou[k];
        u->offset = off + (u64)k * ctx->rb_size;
        u->len = (s32)ctx->rb_size;
        u->flags = uflags;
        u->p0_status = u->p1_status = 0;
        u->p0_det_status = u->p1_det_status = 0;
        u->skip_slice_mask[0] = u->skip_slice_mask[1] = 0;
        u->iodesc = &rq->iodesc[k];
        rq->iodesc[k].addr = (u64)(uintptr_t)(buf + (u64)k * ctx->rb_size);
        rq->iodesc[k].len = (s32)ctx->rb_size;
        rq->iodesc[k].dmadesc_id = 0;
    }
    rq->cnt = (s32)ctx->rows;
    rq->bytes = data_bytes(ctx);
    rq->status = 0;
    rq->end_io = nullptr;
}

/* Step 9 over one finished request: blanking, the log line, multiple UEs,
 * status-6 erase blocks (node null: the block is flagged anyway). */
static void rd_units(struct btu_device *dev, struct nio *rq, u8 *buf, int r, struct mt_chain_node *node,
                     bool *multi)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    for (u32 k = 0; k < ctx->rows; k++) {
        struct iounit *u = &rq->iou[k];
        const u32 st = u->p0_status & 0xF;
        if (st <= 1)
            continue;
        /* With several slices failed (bit 7) the byte names only the worst
         * one; the CRCs of both copies decide for the rest. */
        mt_rd_blank_piece(ctx, buf + (u64)k * ctx->rb_size, u->p0_status);
        if (st != 3) {
            const u64 d = u->p0_det_status;
            PXM_INFO(dev->ctrl, "mtlog riou #%d, loff: %llu, ret %d, err-status %d (%d %d  %d %d  %d %d  %d %d)\n",
                     (int)k, (unsigned long long)u->offset, r, (int)st, (int)(d & 0xFF), (int)(d >> 8 & 0xFF),
                     (int)(d >> 16 & 0xFF), (int)(d >> 24 & 0xFF), (int)(d >> 32 & 0xFF), (int)(d >> 40 & 0xFF),
                     (int)(d >> 48 & 0xFF), (int)(d >> 56 & 0xFF));
        }
    }
    const u64 seg_start = node && node->seg ? (u64)node->seg->wb_start * dev->wb_size : 0;
    for (u32 k = 0; k < ctx->rows; k++) {
        struct iounit *u = &rq->iou[k];
        if (ue_is_multi_ue(dev, u))
            *multi = true;
        if (node && node->seg && (u->p0_status & 0xF) == MT_ST_UE)
            node->bad_eb.fetch_or(1ull << ((u->offset - seg_start) / dev->eb_size));
    }
    btu_scan_nio_and_update_err_stats(dev, rq, 1);
}

static void rd_flags(const struct btu_device *dev, u32 *flags, s32 *wlc)
{
    u32 f = MT_RD_FLAGS;
    if (dev->btu_state_flags & BTU_ST_REBUILD)
        f |= MT_RD_REBUILD;
    if (dev->btu_state_flags & BTU_ST_DIRTY)
        f |= MT_RD_DIRTY;
    *wlc = -1;
    if (qftl_wl_caching_enabled(dev)) {
        *wlc = MT_RD_WLC_TYPE;
        if (dev->btu_state_flags & BTU_ST_DIRTY)
            f |= MT_RD_DIRTY_WLC;
    }
    *flags = f;
}

/* The same units, each column read where the scan found it (home, ALT1 or
 * ALT2 + the write block's place in its erase block); -61 when nothing of
 * the write block was found written. A request of its own, taken only for
 * a flagged erase block. */
static int rd_subbi(struct btu_device *dev, u64 off, u8 *buf, bool *multi)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    struct early_iorp rp = {NIO_OP_SUB_BI_READ, (s32)ctx->rows, (s32)ctx->rows, 0, 0};
    struct nio *io = nullptr;
    int rc = ndm_get_early_io(dev->zone, &rp, &io);
    if (rc) {
        PXM_ERR(dev->ctrl, "mtlog: no request for the sub-block read at %llu, ret %d\n", (unsigned long long)off,
                rc);
        return rc;
    }
    io->op = NIO_OP_SUB_BI_READ;
    io->flags = 0;
    io->wlc_type = -1;
    if (qftl_wl_caching_enabled(dev)) {
        io->flags = NIO_FLAG_WLC_FIXUP;
        io->wlc_type = MT_RD_WLC_TYPE;
    }
    rd_fill(ctx, io, off, buf, MT_SUBBI_UFLAG);
    const int r = ndm_submit_io(io, 1);
    if (r && r != -ENODATA)
        rd_units(dev, io, buf, r, nullptr, multi);
    ndm_put_early_io(io);
    return r;
}

static bool entry_crc_ok(struct btu_mtlog_ctx *ctx, u8 *e)
{
    switch (ctx->layout) {
    case MT_LAYOUT_BASE_PLAIN: mt_byteorder_base(e, 2, ctx->entry_size); break;
    case MT_LAYOUT_BASE_ATTR: mt_byteorder_base_crc(e, 2, ctx->entry_size); break;
    case MT_LAYOUT_SPARSE_PLAIN: mt_byteorder_sparse(e, 2, ctx->entry_size); break;
    case MT_LAYOUT_SPARSE_ATTR: mt_byteorder_sparse_crc(e, 2, ctx->entry_size); break;
    }
    return ((const struct mtlog_entry_hdr *)e)->crc == mt_entry_crc(ctx, e);
}

/* The sequence rules: 1 when the entry is accepted, 0 when it is refused,
 * -1 for an entry older than the last one accepted (a commit repair
 * rewrites the uncommitted images whole, so a segment may begin with
 * entries already read): skipped and counted, not damage. */
static int seq_ok(struct btu_device *dev, u64 q)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    const u64 L = ctx->last_seq;
    const unsigned long long l = L, f = ctx->end_first, e = ctx->end_last, s = q;
    if (L == MT_SEQ_NONE) {
        PXM_INFO(dev->ctrl, "First seq num %llu %llu %llu %llu\n", l, f, e, s);
        if (ctx->end_first != MT_SEQ_NONE && q != ctx->end_first) {
            PXM_INFO(dev->ctrl, "Bad seq number %llu %llu %llu %llu\n", l, f, e, s);
            return 0;
        }
        return 1;
    }
    if (q == L + 1)
        return 1;
    if (q > L + 1) {
        PXM_ERR(dev->ctrl, "Expected mtlog seq %llu + 1 found %llu\n", l, s);
        if (!qftl_is_ro(dev))
            btu_set_ro(dev, "Found sequence numbers greater than the next expected\n");
    }
    PXM_INFO(dev->ctrl, "Inval seq num: cur %llu first %llu last %llu scanned %llu\n", l, f, e, s);
    ctx->skipped_entries++;
    return q > L + 1 ? 0 : -1;
}

enum { SLOT_BAD, SLOT_OK, SLOT_TEMPLATE, SLOT_EMPTY };

static bool all_bytes(const u8 *p, u32 n, u8 v)
{
    for (u32 i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

/* Both copies all zero (the fill of a stripe committed before it was full,
 * or pieces blanked as erased) or all ones (never written): nothing was put
 * there, and the stream of the stripe ends. */
static bool slot_empty(const struct btu_mtlog_ctx *ctx, const u8 *src, u32 o)
{
    for (u8 v : {(u8)0, (u8)0xFF})
        if (all_bytes(src + o, ctx->entry_size, v) && all_bytes(src + o + ctx->unit, ctx->entry_size, v))
            return true;
    return false;
}

/* The first of the slot's copies that checks: home A, home B, then the
 * Sub-Bi-Read's A and B. A template met first in copy A ends the write
 * block; one that only copy B shows is a bad slot. A template at home does
 * not hide an entry at the alternate: the home read's word-line fixup
 * writes templates into the slices a termination left erased, which is
 * where the write block's entries would have gone. */
static int slot_copy(struct btu_device *dev, const u8 *alt, u32 o, const u8 **got, bool *from_alt)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    const u8 *src[2] = {ctx->dram_wb[0], alt};
    if (slot_empty(ctx, src[0], o) && (!alt || slot_empty(ctx, alt, o)))
        return SLOT_EMPTY;
    int home_tmpl = -1;
    for (u32 s = 0; s < 2; s++) {
        if (!src[s])
            continue;
        for (u32 c = 0; c < MT_COPIES; c++) {
            u8 *e = ctx->desc->rd_buf[c];
            memcpy(e, src[s] + o + (u64)c * ctx->unit, ctx->entry_size);
            if (!entry_crc_ok(ctx, e))
                continue;
            if (is_wl_template_record_mtlog(dev, e)) {
                if (s == 0 && alt) {
                    home_tmpl = (int)c;
                    break;
                }
                if (home_tmpl >= 0)
                    break;
                *got = e;
                *from_alt = s == 1;
                return c == 0 ? SLOT_TEMPLATE : SLOT_BAD;
            }
            *got = e;
            *from_alt = s == 1;
            return SLOT_OK;
        }
    }
    if (home_tmpl >= 0)
        return home_tmpl == 0 ? SLOT_TEMPLATE : SLOT_BAD;
    return SLOT_BAD;
}

/* Slots stripe by stripe, within a stripe row by row, within a row in
 * copy-A order: the order the stripes were written in. An empty slot ends
 * its stripe only: a stripe committed early is zero-filled and the log goes
 * on in the next stripe of the same write block, so in dirty mode it must
 * not end the write block as damage does. */
static void rd_parse(struct btu_device *dev, struct mt_chain_node *node, const u8 *alt, struct mt_map_buf_entry *out,
                     u32 max, struct mt_rd_res *res)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    const bool dirty = dev->btu_state_flags & BTU_ST_DIRTY;
    const u32 U = ctx->unit, esz = ctx->entry_size;
    const u32 span = U * (data_bytes(ctx) / U - ctx->ncols + 1), per = mt_maps_per_entry(ctx->layout);
    u32 o = 0, base = 0;
    while (base < ctx->ncols * U) {
        const u8 *e = nullptr;
        bool from_alt = false;
        const int k = slot_copy(dev, alt, o, &e, &from_alt);
        if (k == SLOT_TEMPLATE) {
            res->tmpl = true;
            return;
        }
        if (k == SLOT_EMPTY) {
            base += 2 * U;
            o = base;
            continue;
        }
        bool bad = k == SLOT_BAD;
        if (!bad) {
            const u32 cnt = mt_entry_count(ctx, e);
            const u64 q = ((const struct mtlog_entry_hdr *)e)->seq;
            /* A count no entry of the layout holds is damage the CRC let
             * through; the caller's buffer is one erase block, so it never
             * runs out. */
            const int sq = !cnt || cnt > per || res->count + cnt > max ? 0 : seq_ok(dev, q);
            if (!sq) {
                bad = true;
            } else if (sq > 0) {
                ctx->last_seq = q;
                /* The shutdown's first end marker is the oldest first
                 * sequence still held: a replayed segment keeps its own. */
                if (node && node->first_seq == MT_SEQ_NONE)
                    node->first_seq = q;
                for (u32 r = 0; r < cnt; r++)
                    mt_entry_record(ctx, e, r, &out[res->count + r]);
                res->count += cnt;
                if (from_alt)
                    ctx->rd_alt_slots++;
            }
        }
        if (bad && dirty) {
            res->bad_end = true;
            return;
        }
        o += esz;
        if (o % U == 0)
            o += (ctx->ncols - 1) * U;
        if (o >= base + span) {
            base += 2 * U;
            o = base;
        }
    }
}

int mt_rd_one_wb(struct btu_device *dev, struct mt_chain_node *node, u64 off, struct mt_map_buf_entry *out, u32 max,
                 struct mt_rd_res *res)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    memset(res, 0, sizeof(*res));
    BTU_ASSERT(off % ctx->wb_size == 0);

    const u64 eb = off / dev->eb_size * dev->eb_size;
    if (mt_rd_ewt_match(dev, off))
        ctx->rd_alt_eb = eb;
    const bool flagged = eb && ctx->rd_alt_eb == eb;

    struct nio *rq = ctx->rd_req;
    rq->op = NIO_OP_READ;
    rd_flags(dev, &rq->flags, &rq->wlc_type);
    rd_fill(ctx, rq, off, ctx->dram_wb[0], 0);
    if (qftl_wl_caching_enabled(dev) && (dev->btu_state_flags & BTU_ST_DIRTY))
        for (u32 k = 0; k < ctx->rows; k++)
            rq->iou[k].skip_slice_mask[0] = 0;
    const int r = ndm_submit_io(rq, 1);
    res->rc = r;
    if (r && r != -ENODATA)
        rd_units(dev, rq, ctx->dram_wb[0], r, node, &res->multi_ue);

    const u8 *alt = nullptr;
    if (flagged) {
        if (node && node->seg)
            node->bad_eb.fetch_or(1ull << ((off - (u64)node->seg->wb_start * dev->wb_size) / dev->eb_size));
        const int ar = rd_subbi(dev, off, ctx->dram_wb[1], &res->multi_ue);
        ctx->rd_alt_reads++;
        res->have_alt = ar != -ENODATA;
        if (r == -ENODATA && !res->have_alt)
            return MT_RD_SKIP_EB;
        if (res->have_alt) {
            PXM_INFO(dev->ctrl, "Metalog write block at %llu read where the alternate scan found it (ret %d)\n",
                     (unsigned long long)off, ar);
            unscramble_metalog(ctx, ctx->dram_wb[1]);
            alt = ctx->dram_wb[1];
        }
    } else if (r == -ENODATA) {
        return MT_RD_SKIP_EB;
    }
    unscramble_metalog(ctx, ctx->dram_wb[0]);
    rd_parse(dev, node, alt, out, max, res);
    if (r && res->bad_end && res->multi_ue && (dev->btu_state_flags & BTU_ST_DIRTY)) {
        PXM_ERR(dev->ctrl, "Encountered multiple UE in dirty mode off %llu (read_err %d)\n",
                (unsigned long long)(off + ctx->wb_size), r);
        return -EBADMSG;
    }
    return MT_RD_PARSED;
}

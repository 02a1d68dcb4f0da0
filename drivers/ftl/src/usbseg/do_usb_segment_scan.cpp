/* One batch of sector segments, write buffer by write buffer: one request
 * per pass reads the metadata rows of every segment of the batch, never
 * their data; bad erase blocks are passed over unread and a template
 * record ends the reading of its erase block. */
#define BTU_SRC "drivers/ftl/btu_usbseg"
#include <cstring>

#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/usbseg/btu_usbseg.h"
#include "diagnostic/pxmdebug.h"
#include "ndm/early_io.h"
#include "ndm/ndm_alt.h"
#include "ndm/ndm_api.h"
#include "ndm/ndm_bb.h"
#include "ndm/wlc.h"

#define USB_ST_ERASED 3u
#define USB_ST_PERASED 5u
#define USB_DET_COLS 8u
#define USB_SUBBI_UFLAG 0x8u        /* a read of the original location */

static u8 det(const struct iounit *u, u32 c) { return (u8)(u->p0_det_status >> (8 * c)); }

/* Base mode: namespace 0, the lbn from the logical sector. */
static int scan_sector_base(struct usb_scan_ctx *x, struct btu_segh *seg, const u8 *buf, u32 i, u32 wbn,
                            u16 bad_mask)
{
    struct btu_device *dev = x->dev;
    struct usb_scan_stats *st = &dev->usb->st;
    struct usb_meta r;
    if (usb_pick_record(x, buf, i, bad_mask, &r))
        return 0;
    if (is_wl_template_record_usb(dev, &r)) {
        __atomic_or_fetch(&seg->state, SEG_ST_USB_TMPL, __ATOMIC_RELAXED);
        return 0;
    }
    const u64 lsec = btu_extract_usb_sector(dev, r.lsec_lo, r.lsec_hi);
    const u64 psec = btu_extract_usb_sector(dev, r.psec_lo, r.psec_hi);
    const u32 spb = dev->blk_size / dev->sec_size;
    const u64 lbn = lsec / spb;
    if (lbn >= dev->dense_cap / dev->blk_size) {
        PXM_INFO(dev->ctrl,
                 "usb_scan: The lsec %llu (psec %llu sq %u pbn %u ec %u WB stored/read %u/%u is beyond the device "
                 "size\n",
                 (unsigned long long)lsec, (unsigned long long)psec, r.sq, r.pbn, r.ec, 0u, wbn);
        return 0;
    }
    if ((u32)(psec * dev->sec_size / dev->wb_size) != wbn) {
        PXM_INFO(dev->ctrl, "usb WB stored %u read %u lhi %u llo %u phi %u plo %u %u %u %u\n",
                 (u32)(psec * dev->sec_size / dev->wb_size), wbn, r.lsec_hi, r.lsec_lo, r.psec_hi, r.psec_lo, r.sq,
                 r.pbn, r.ec);
        st->wb_failed++;
        return 0;
    }
    return usb_apply_record(x, 0, lbn, (u32)(lsec % spb), psec, r.sq, r.pbn, r.ec, 0, r.dattr);
}

/* Bad erase blocks from the current one on are passed over; a new erase
 * block has seen no template yet. */
static void skip_bad_ebs(struct btu_device *dev, struct usb_batch_ent *e)
{
    if (e->wb % dev->wbs_per_eb || (dev->btu_state_flags & BTU_ST_REBUILD))
        return;
    u32 eb = e->wb / dev->wbs_per_eb;
    for (; eb < dev->ebs_per_seg; eb++) {
        struct ndm_bb_result res = {};
        const int r = ndm_block_is_bad(dev->zone, (s64)((u64)e->seg->sf_no * dev->seg_size + (u64)eb * dev->eb_size),
                                       dev->eb_size, &res);
        BTU_ASSERT(r == 0 || r == 1);
        if (!r)
            break;
    }
    e->wb = eb * dev->wbs_per_eb;
    __atomic_and_fetch(&e->seg->state, ~SEG_ST_USB_TMPL, __ATOMIC_RELAXED);
}

/* The bad-column mask of a unit; 1 when it reads as erased, -5 when both
 * copies of some slot are lost. */
static int unit_mask(struct usb_scan_ctx *x, const struct iounit *u, u16 *mask)
{
    struct btu_device *dev = x->dev;
    *mask = 0;
    u32 erased = 0;
    for (u32 c = 0; c < USB_DET_COLS; c++)
        erased += det(u, c) == USB_ST_ERASED;
    if (erased == USB_DET_COLS - 1) {
        PXM_INFO(dev->ctrl,
                 "usb scan: Considering the block at off=%lld as Erased. Number of erased columns=%d, ignored error "
                 "status=%u\n",
                 (long long)u->offset, (int)erased, (u32)(u->p0_status & 0xF));
        return 1;
    }
    for (u32 c = 0; c < USB_DET_COLS; c++)
        if (det(u, c) > 1)
            *mask |= (u16)(1u << c);
    if (!*mask)
        return 0;
    /* Pairs whose two columns both failed: both copies of their slots. */
    u16 failed = 0;
    for (u32 c = 0; c < USB_DET_COLS; c += 2)
        if (((*mask >> c) & 3) == 3)
            failed |= (u16)(3u << c);
    bool lost = x->g.cols != USB_DET_COLS;
    if (!x->g.mirrored)
        lost = lost || failed;
    for (u32 c = 0; x->g.mirrored && c < 4; c++)
        lost = lost || (((failed >> c) & 1) && ((failed >> (c + 4)) & 1));
    if (!lost)
        return 0;
    PXM_ERR(dev->ctrl,
            "SN %s: CRITICAL. Got a multiple UE/PE at offset %llu failing load, bad-colmask 0x%08x skip-colmask "
            "0x%08x, %d %d %d %d %d %d %d %d\n",
            dev->serial, (unsigned long long)u->offset, *mask, 0u, det(u, 0), det(u, 1), det(u, 2), det(u, 3),
            det(u, 4), det(u, 5), det(u, 6), det(u, 7));
    return -EIO;
}

/* Every sector of one write buffer read into buf; a row's mask governs the
 * slots of that row. */
static int scan_wb(struct usb_scan_ctx *x, struct usb_batch_ent *e, const u8 *buf, u32 wbn, const u16 *masks)
{
    struct btu_device *dev = x->dev;
    const u32 *tab = dev->usb->offsets;
    for (u32 i = 0; i < x->g.usbs; i++) {
        const u16 m = masks[(tab[i] - x->g.meta_start) / x->g.row_size];
        const int rc = btu_trans_sparse(dev) ? btu_usb_scan_sector_sparse(x, e->seg, buf, i, wbn, m)
                                             : scan_sector_base(x, e->seg, buf, i, wbn, m);
        if (rc == -EBADMSG) {
            PXM_ERR(dev->ctrl, "usb buf scan failed off %llu ret %d \n", (unsigned long long)wbn * dev->wb_size, rc);
            return rc;
        }
        if (rc)
            return rc;
    }
    return 0;
}

/* An erase block whose open write the card terminated at the alternate:
 * the write buffer's metadata rows erased at home are read where the
 * alternate scan found them, lane by lane, and count as read when that
 * read holds them whole. */
static void merge_alternate(struct btu_device *dev, struct usb_scan_ctx *x, struct usb_batch_ent *e, u8 *buf)
{
    const u32 rows = x->g.meta_rows;
    struct iounit *h = &x->nio->iou[e->first_unit];
    bool erased = false;
    for (u32 r = 0; r < rows && !erased; r++)
        erased = (h[r].p0_status & 0xF) > 1;
    /* The fix-up of the home read writes templates into the columns the
     * termination left erased: those columns are the alternate's. */
    const u32 wbn = (u32)(h[0].offset / dev->wb_size);
    const bool terminated = btu_alt_eb_terminated(dev, wbn);
    if ((!erased && !terminated) || !x->subbi || !btu_alt_scan_for(dev, wbn))
        return;
    struct nio *io = x->subbi;
    io->op = NIO_OP_SUB_BI_READ;
    io->flags = 0;
    io->wlc_type = -1;
    io->end_io = nullptr;
    io->status = 0;
    io->bytes = 0;
    memset(x->abuf, 0, x->abuf_size);
    for (u32 r = 0; r < rows; r++) {
        struct iounit *u = &io->iou[r];
        struct iodesc *d = &io->iodesc[r];
        memset(u, 0, sizeof(*u));
        u->offset = h[r].offset;
        u->len = (s32)x->g.row_size;
        u->flags = USB_SUBBI_UFLAG;
        d->addr = (u64)(uintptr_t)(x->abuf + (u64)r * x->g.row_size);
        d->len = (s32)x->g.row_size;
        d->dmadesc_id = 0;
        u->iodesc = d;
        io->bytes += x->g.row_size;
    }
    io->cnt = (s32)rows;
    const int rc = ndm_submit_io(io, 1);
    if (rc && rc != -EIO && rc != -ENODATA)
        return;
    const u32 real = ndm_sub_bi_read_lanes(dev->zone, (s64)h[0].offset);
    if (!real ||
        btu_alt_take_lanes(buf, x->abuf, h, io->iou, rows, dev->slices, dev->slice_row_size, real, terminated) < 0)
        return;
    PXM_INFO(dev->ctrl, "usb scan: write buffer at %llu read where the alternate scan found it\n",
             (unsigned long long)(h[0].offset / dev->wb_size * dev->wb_size));
}

int do_usb_segment_scan(struct btu_device *dev, struct usb_scan_ctx *x, u32 n)
{
    const struct usb_geom *g = &x->g;
    const u32 rows = g->meta_rows;
    const u64 ent_bytes = (u64)rows * g->row_size;
    u16 masks[64];
    BTU_ASSERT(rows <= 64);
    for (u32 w = 0; w < dev->wbs_per_seg; w++) {
        u32 units = 0;
        for (u32 k = 0; k < n; k++) {
            struct usb_batch_ent *e = &x->ents[k];
            BTU_ASSERT(!e->flag || (qftl_wl_caching_enabled(dev) && (dev->btu_state_flags & BTU_ST_DIRTY)));
            skip_bad_ebs(dev, e);
            e->read_wb = -1;
            if (e->wb >= dev->wbs_per_seg)
                continue;
            /* After a template the erase block is passed over, not stopped
             * in: the next one is read again. */
            if (__atomic_load_n(&e->seg->state, __ATOMIC_RELAXED) & SEG_ST_USB_TMPL) {
                e->wb++;
                continue;
            }
            e->read_wb = (s32)e->wb;
            e->first_unit = units;
            e->nunits = rows;
            for (u32 r = 0; r < rows; r++, units++) {
                struct iounit *u = &x->nio->iou[units];
                memset(u, 0, sizeof(*u));
                u->offset = (u64)e->seg->sf_no * dev->seg_size + g->meta_start + (u64)e->wb * dev->wb_size +
                            (u64)r * g->row_size;
                u->len = (s32)g->row_size;
                struct iodesc *d = &x->nio->iodesc[units];
                d->addr = (u64)(uintptr_t)(x->rbuf + k * ent_bytes + (u64)r * g->row_size);
                d->len = (s32)g->row_size;
                u->iodesc = d;
            }
            e->wb++;
        }
        if (!units)
            continue;
        struct nio *io = x->nio;
        io->op = NIO_OP_READ;
        io->cnt = (s32)units;
        io->flags = x->nio_flags;
        /* A read that asks for the word-line fix-up names the context
         * whose template completes the word lines. */
        io->wlc_type = (x->nio_flags & NIO_FLAG_WLC_FIXUP) ? WLC_CTX_USB_DATA : -1;
        io->bytes = units * g->row_size;
        io->end_io = nullptr;
        io->status = 0;
        const int rc = ndm_submit_io(io, 1);
        if (rc) {
            if (rc != -ENODATA)
                PXM_ERR(dev->ctrl, "usb read err off %llu %d\n", (unsigned long long)io->iou[0].offset, rc);
            for (u32 j = 0; j < units; j++)
                if (io->iou[j].p0_status)
                    btu_update_err_stats(dev, io->iou[j].p0_status & 0xF, 3);
        }
        for (u32 k = 0; k < n; k++) {
            struct usb_batch_ent *e = &x->ents[k];
            if (e->read_wb < 0)
                continue;
            merge_alternate(dev, x, e, x->rbuf + k * ent_bytes);
            bool skip = false;
            for (u32 r = 0; r < rows; r++) {
                const struct iounit *u = &io->iou[e->first_unit + r];
                const u32 st = u->p0_status & 0xF;
                masks[r] = 0;
                if (st == USB_ST_PERASED || st == USB_ST_ERASED) {
                    (st == USB_ST_PERASED ? dev->usb->st.wb_perased : dev->usb->st.wb_erased)++;
                    skip |= r == 0;
                    continue;
                }
                const int m = unit_mask(x, u, &masks[r]);
                if (m < 0)
                    return m;
                if (m) {
                    dev->usb->st.wb_erased++;
                    skip |= r == 0;
                }
            }
            if (skip)
                continue;
            const u32 wbn = (u32)(io->iou[e->first_unit].offset / dev->wb_size);
            const int sr = scan_wb(x, e, x->rbuf + k * ent_bytes, wbn, masks);
            if (sr)
                return sr;
        }
    }
    return 0;
}

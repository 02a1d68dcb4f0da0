/* What a sector segment's write buffers still hold for the maps: their
 * per-sector metadata records are read back, a record taken from whichever
 * of its two interleaved copies passes its CRC, and a sector kept only
 * while its block's map sector still names exactly that physical sector. */
#define BTU_SRC "btu_reloc_usb.cpp"
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/reloc/btu_reloc.h"
#include "ftl/src/reloc/btu_reloc_int.h"
#include "ftl/src/seg/btu_segh.h"
#include "ftl/src/usbseg/btu_usbseg.h"
#include "ndm/submit.h"

// Finds which logical blocks still own sectors in a run of a sector segment's write buffers. The
// metadata rows of each write buffer are read into c->image, each slot is decoded and tested by
// CRC, and a record counts only if the forward map agrees with it under the lbn's lock. A block
// with several live sectors is entered once, and the number of entries is returned. The locks are
// gone by then, so the caller has to look the blocks up again before moving them.
int usb_lbn_addp(struct btu_device *dev, u32 ns, u64 lsec, u64 psec, u64 *lbns, u32 *pbns, u32 n, u32 orig_pbn,
                 u32 ec)
{
    BTU_ASSERT(ns != ~0u);
    // With 512-byte sectors and 4096-byte blocks, lsec 1003 is sector 3 of lbn 125.
    const u64 lbn = lsec * dev->sec_size / dev->blk_size;
    const u32 idx = (u32)(lsec % dev->d.secs_per_blk);
    u32 p = 0, seq = 0, ref = 0, l4 = 0, cls = 0, dattr = 0, in = 0;
    u64 psn = 0;
    // Held over both lookups, so that the pbn and the sector's place belong to the same state of
    // the map.
    btu_trans_lock_lbn(dev, ns, lbn, nullptr);
    btu_trans_read_map_pbn(dev, ns, lbn, &p, &seq, &ref, &l4, &cls, &dattr, 0, QTREE_LOOKUP_LOCKED);
    if (l4)
        btu_trans_read_map_sector(dev, ns, lbn, idx, &psn, &cls, &dattr, &in);
    btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
    // psn stays 0 when there is no map sector. The erase count tells a block erased and written
    // anew from the one the record meant; pbn 0 stands for no whole block and has none.
    if (!l4 || psn != psec || p != orig_pbn || (orig_pbn && qftl_btu_get_ec(dev, orig_pbn) != ec))
        return 0;
    for (u32 i = 0; i < n; i++) {
        if (lbns[i] != lbn)
            continue;
        BTU_ASSERT(pbns[i] == orig_pbn);
        return 0;
    }
    return 1;
}

/* A record of slot at byte off of the write buffer image: 1 with rec
 * filled, 0 when neither copy passes, -1 for the template that ends the
 * write buffer's records. */
static int pick_record(struct btu_device *dev, const u8 *slot, u32 len, u8 *rec)
{
    u8 a[64], b[64];
    usb_deinterleave(slot, len, a, b);
    // On a sparse map a template in either copy ends the scan before a CRC is tested; on a dense
    // map the test below needs a copy that passed.
    if (btu_trans_sparse(dev) && (is_wl_template_record_usb(dev, a) || is_wl_template_record_usb(dev, b)))
        return -1;
    const u8 *ok = !usb_meta_crc(dev, a, len) ? a : !usb_meta_crc(dev, b, len) ? b : nullptr;
    if (!ok)
        return 0;
    if (!btu_trans_sparse(dev) && is_wl_template_record_usb(dev, ok))
        return -1;
    memcpy(rec, ok, len);
    return 1;
}

/* Reads the metadata rows of write buffer w into the image at their
 * places; 0, or the read's error (-5 and -61 leave what was read). */
static int read_meta_rows(struct btu_device *dev, struct bbh_reloc_ctx *c, const struct usb_geom *g, u32 w)
{
    /* A terminated write buffer's records are where its data went. */
    if (btu_alt_eb_terminated(dev, w) && g->payload <= reloc_plane_bytes(dev) &&
        !read_wb_merged(dev, c, w * dev->d.fb_per_wb)) {
        memset(c->image, 0xFF, dev->wb_size);
        memcpy(c->image + g->meta_start, c->wimage + g->meta_start, g->payload - g->meta_start);
        return 0;
    }
    struct nio *nio = reloc_read_nio(dev, c);
    nio->bytes = 0;
    // The image is reused from one write buffer to the next: without the fill, a row the read
    // leaves out would show the previous one's records.
    memset(c->image, 0xFF, dev->wb_size);
    for (u32 at = g->meta_start; at + g->row_size <= g->payload; at += g->row_size) {
        BTU_ASSERT((u32)nio->cnt < c->rd_units);
        struct iounit *u = &nio->iou[nio->cnt];
        struct iodesc *d = &nio->iodesc[nio->cnt];
        btu_layout_reset_iou(u, d);
        u->offset = (u64)w * dev->wb_size + at;
        u->len = (s32)g->row_size;
        u->p0_status = u->p1_status = 0;
        d->addr = (u64)(uintptr_t)(c->image + at);
        d->len = (s32)g->row_size;
        d->dmadesc_id = 0;
        nio->cnt++;
        nio->bytes += g->row_size;
    }
    const int rc = ndm_submit_io(nio, 1);
    if (rc) {
        for (s32 i = 0; i < nio->cnt; i++)
            if (nio->iou[i].p0_status & 0xF)
                btu_update_err_stats(dev, nio->iou[i].p0_status & 0xF, 3);
    }
    return rc;
}

static int meta_read_parse(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 first, u32 nwb, u32 *ns, u64 *lbns,
                           u32 *pbns)
{
    if (!(dev->segh.segs[first / dev->wbs_per_seg].sf_seg_type & SEG_TYPE_USB))
        return 0;
    struct usb_geom g;
    usb_geom_of(dev, &g);
    const bool sparse = btu_trans_sparse(dev);
    const u32 len = g.rec_size;
    u32 k = 0;
    for (u32 w = first; w < first + nwb; w++) {
        const int rc = read_meta_rows(dev, c, &g, w);
        // -EIO and -ENODATA may leave good rows in the image, and the CRC sorts them out; another
        // error gives up the whole run.
        if (rc && rc != -EIO && rc != -ENODATA)
            return rc;
        for (u32 i = 0; i < g.usbs; i++) {
            u8 rec[64];
            int got = pick_record(dev, c->image + qftl_usb_metadata_offset(dev, i), len, rec);
            // The mirror slots follow the first set: with 100 records, the second chance of record
            // 3 is slot 103.
            if (!got && g.mirrored)
                got = pick_record(dev, c->image + qftl_usb_metadata_offset(dev, g.usbs + i), len, rec);
            if (got < 0)
                break;
            if (!got)
                continue;
            u32 rns = 0, opbn = 0, ec = 0;
            u64 lsec = 0, psec = 0;
            if (sparse) {
                const struct usb_vcmeta *v = (const struct usb_vcmeta *)rec;
                rns = v->ns;
                lsec = v->lsec;
                psec = v->psec;
                opbn = v->pbn;
                ec = v->ec;
            } else {
                const struct usb_meta *m = (const struct usb_meta *)rec;
                lsec = btu_extract_usb_sector(dev, m->lsec_lo, m->lsec_hi);
                psec = btu_extract_usb_sector(dev, m->psec_lo, m->psec_hi);
                opbn = m->pbn;
                ec = m->ec;
            }
            // A record must name a sector of the write buffer it was read from: with 512-byte
            // sectors and 256 KiB write buffers, psec 5130 belongs to write buffer 10.
            if (psec * dev->sec_size / dev->wb_size != w)
                continue;
            // The capacity test comes first, which keeps k inside the caller's arrays and skips
            // the map lookup once they are full.
            if (k >= c->cand_cap || !usb_lbn_addp(dev, rns, lsec, psec, lbns, pbns, k, opbn, ec))
                continue;
            ns[k] = rns;
            lbns[k] = lsec * dev->sec_size / dev->blk_size;
            pbns[k] = opbn;
            k++;
        }
    }
    return (int)k;
}

// Reports namespace 0 throughout, since the dense records carry none.
int btu_usb_meta_read_parse(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 first, u32 nwb, u32 *ns, u64 *lbns,
                            u32 *pbns)
{
    BTU_ASSERT(!btu_trans_sparse(dev));
    return meta_read_parse(dev, c, first, nwb, ns, lbns, pbns);
}

// The record format is chosen from the map kind and not by the entry called, hence the assert.
int btu_usb_vcmeta_read_parse(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 first, u32 nwb, u32 *ns,
                              u64 *lbns, u32 *pbns)
{
    BTU_ASSERT(btu_trans_sparse(dev));
    return meta_read_parse(dev, c, first, nwb, ns, lbns, pbns);
}

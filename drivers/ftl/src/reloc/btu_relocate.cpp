/* The relocation engine: the listed blocks are read group by group (the
 * blocks of one write buffer at a time), sectors that live in sector
 * segments laid over their blocks, staged in list order, written to new
 * write buffers with their parity, and the forward map pointed at the new
 * copies only where it still names the old ones. The old copies stay
 * mapped until then, so a failure anywhere loses nothing. */
#define BTU_SRC "btu_relocate.cpp"
#include <algorithm>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/attr/data_attr.h"
#include "ftl/bdev/attr/raid_parity.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/bbh/btu_ue.h"
#include "ftl/src/core/btu_bad_query.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/reloc/btu_reloc.h"
#include "ftl/src/reloc/btu_reloc_int.h"
#include "ndm/iocheck.h"
#include "ndm/ndm_alt.h"
#include "ndm/wlc.h"
#include "ndm/ndm_dmaaddr.h"
#include "ndm/submit.h"

struct gp_precomputes *qftl_get_gp_precomputes(struct btu_device *dev);

/* A sub-block read's unit: the original location, as the scan found it. */
#define RELOC_SUBBI_UFLAG 0x8u

static u32 attr_type(const struct btu_device *dev)
{
    if (dev->feature_word & BTU_FEAT_DATTR16)
        return DATTR_TYPE_16_16;
    if (dev->feature_word & BTU_FEAT_DATTR8)
        return DATTR_TYPE_8_8;
    return DATTR_TYPE_NONE;
}

static struct iounit *rd_unit(struct bbh_reloc_ctx *c, u64 off, void *buf, u32 len)
{
    struct nio *nio = c->rd;
    BTU_ASSERT((u32)nio->cnt < c->rd_units);
    struct iounit *u = &nio->iou[nio->cnt];
    struct iodesc *d = &nio->iodesc[nio->cnt];
    btu_layout_reset_iou(u, d);
    u->offset = off;
    u->len = (s32)len;
    u->p0_status = u->p1_status = 0;
    d->addr = (u64)(uintptr_t)buf;
    d->len = (s32)len;
    d->dmadesc_id = 0;
    nio->cnt++;
    return u;
}

/* Sectors of block k's lbn that a map sector keeps in sector segments:
 * a unit each, read over the block's image. The lbn is locked. */
static void add_sector_units(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 i, u8 *img)
{
    for (u32 s = 0; s < dev->d.secs_per_blk; s++) {
        u64 psn = 0;
        u32 cls = 0, dattr = 0, in = 0;
        btu_trans_read_map_sector(dev, c->l_ns[i], c->l_lbn[i], s, &psn, &cls, &dattr, &in);
        const u64 off = psn * dev->sec_size;
        if (!psn || !qftl_btu_offset_is_usb(dev, off))
            continue;
        rd_unit(c, off, img + (u64)s * dev->sec_size, dev->sec_size);
    }
}

/* One group, all in the write buffer of its first block, into the image
 * at the blocks' list positions. 0, -11 when a mapping moved or an erased
 * page was read, or the read's error. */
/* The rows of the write buffer at wb_pbn into buf: op READ (home) or
 * SUB_BI_READ (where the alternate scan found each column). */
static int read_wb_rows(struct btu_device *dev, struct nio *nio, u32 op, u32 uflags, u32 wb_pbn, u8 *buf, u32 rows)
{
    nio->cnt = 0;
    nio->op = op;
    nio->flags = op == NIO_OP_READ ? NIO_FLAG_NO_DIRECT_DMA : 0;
    nio->wlc_type = -1;
    nio->end_io = nullptr;
    nio->status = 0;
    nio->bytes = 0;
    for (u32 k = 0; k < rows; k++) {
        struct iounit *u = &nio->iou[k];
        struct iodesc *d = &nio->iodesc[k];
        btu_layout_reset_iou(u, d);
        u->offset = (u64)wb_pbn * dev->blk_size + (u64)k * dev->rb_size;
        u->len = (s32)dev->rb_size;
        u->flags = uflags;
        u->p0_status = u->p1_status = 0;
        u->p0_det_status = u->p1_det_status = 0;
        d->addr = (u64)(uintptr_t)(buf + (u64)k * dev->rb_size);
        d->len = (s32)dev->rb_size;
        d->dmadesc_id = 0;
        nio->bytes += dev->rb_size;
    }
    nio->cnt = (s32)rows;
    const int rc = ndm_submit_io(nio, 1);
    btu_scan_nio_and_update_err_stats(dev, nio, 0);
    return rc == -EIO || rc == -ENODATA ? 0 : rc;
}

/* A unit's detailed status holds a byte per lane (slice). */
static u32 lane_status(const struct iounit *u, u32 l) { return (u32)(u->p0_det_status >> (8 * l)) & 0xF; }

int reloc_merge_alt_lanes(u8 *home, const u8 *alt, const struct iounit *h, const struct iounit *a, u32 rows,
                          u32 lanes, u32 lane_bytes)
{
    if (lanes > sizeof(u64) || lanes % 2 || lane_bytes % RELOC_LANE_PIECE)
        return -EINVAL;
    const u64 row = (u64)lanes * lane_bytes, col = 2ull * lane_bytes;
    for (u32 k = 0; k < rows; k++) {
        if ((h[k].p0_status & 0xF) <= 1)
            continue;
        for (u32 l = 0; l < lanes; l++) {
            const u32 hs = lane_status(&h[k], l);
            if (hs <= 1)
                continue;
            if (hs != 3 && hs != 5)
                return -EIO;
            if (lane_status(&a[k], l) > 1 || (a[k].p0_status & 0xF) > 1)
                return -EIO;
            /* A column's two lanes alternate in pieces of its bytes. */
            const u64 base = k * row + (u64)(l / 2) * col + (u64)(l % 2) * RELOC_LANE_PIECE;
            for (u64 o = 0; o < col; o += 2 * RELOC_LANE_PIECE)
                memcpy(home + base + o, alt + base + o, RELOC_LANE_PIECE);
        }
    }
    return 0;
}

/* What each row of a merged image read as, kept in the sub-block read's
 * units, which the next reads do not touch. */
static void keep_merged_status(struct bbh_reloc_ctx *c, u32 rows)
{
    for (u32 k = 0; k < rows; k++) {
        c->subbi->iou[k].p0_status = c->rd->iou[k].p0_status;
        c->subbi->iou[k].p0_det_status = c->rd->iou[k].p0_det_status;
    }
}

/* A write buffer an early-terminated write left partly at its alternate:
 * the card terminated the columns that were still open there and left
 * their home pages erased. Each row is read at home and, where it is not
 * whole, where the scan found its columns (a sub-block read, while the
 * pool's columns take no writes), merged into the context's image. */
int read_wb_merged(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 wb_pbn)
{
    const u32 L = reloc_plane_bytes(dev), rows = L / dev->rb_size;
    BTU_ASSERT(rows <= c->subbi_units && rows <= c->rd_units && dev->slice_row_size * dev->slices == dev->rb_size);
    u8 *home = c->wimage, *alt = c->wimage + L;
    memset(home, 0, 2 * (size_t)L);
    int rc = read_wb_rows(dev, c->rd, NIO_OP_READ, 0, wb_pbn, home, rows);
    if (rc)
        return rc;
    bool whole = true;
    for (u32 k = 0; k < rows && whole; k++)
        whole = (c->rd->iou[k].p0_status & 0xF) <= 1;
    /* A home the scan names reads whole once the start's fix-ups wrote
     * templates into the columns the termination left erased: those
     * columns are the alternate's. */
    const u32 wbn = wb_pbn / dev->d.fb_per_wb;
    const bool terminated = btu_alt_eb_terminated(dev, wbn);
    /* The card answers a sub-block read from its last scan, which each
     * pool's scan replaces: without the scan of this erase block's pool
     * the lanes it skips would read as stale bytes. */
    if ((!whole || terminated) && btu_alt_scan_for(dev, wbn)) {
        rc = read_wb_rows(dev, c->subbi, NIO_OP_SUB_BI_READ, RELOC_SUBBI_UFLAG, wb_pbn, alt, rows);
        if (rc)
            return rc;
        const u32 real = ndm_sub_bi_read_lanes(dev->zone, (s64)((u64)wb_pbn * dev->blk_size));
        rc = btu_alt_take_lanes(home, alt, c->rd->iou, c->subbi->iou, rows, dev->slices, dev->slice_row_size,
                                  real, terminated);
        if (rc < 0)
            return rc;
    }
    keep_merged_status(c, rows);
    return 0;
}

bool reloc_merged_bytes_read(struct btu_device *dev, struct bbh_reloc_ctx *c, u64 at, u64 len)
{
    const u32 rb = dev->rb_size, lb = dev->slice_row_size;
    for (u64 o = at / RELOC_LANE_PIECE * RELOC_LANE_PIECE; o < at + len; o += RELOC_LANE_PIECE) {
        const struct iounit *u = &c->subbi->iou[o / rb];
        if ((u->p0_status & 0xF) <= 1)
            continue;
        const u32 l = (u32)((o % rb) / (2 * lb) * 2 + (o % (2 * RELOC_LANE_PIECE)) / RELOC_LANE_PIECE);
        if (lane_status(u, l) > 1)
            return false;
    }
    return true;
}

/* The group's blocks from their write buffers' merged images. An erase
 * block's relocation groups may span several write buffers. */
static int read_wb_at_alternate(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 first, u32 g)
{
    const u32 per_wb = dev->d.fb_per_wb, blk = dev->blk_size;
    u32 loaded = ~0u;
    for (u32 k = 0; k < g; k++) {
        const u32 pbn = c->l_pbn[first + k], wb_pbn = pbn / per_wb * per_wb;
        if (wb_pbn != loaded) {
            const int rc = read_wb_merged(dev, c, wb_pbn);
            if (rc)
                return rc;
            loaded = wb_pbn;
        }
        if (!reloc_merged_bytes_read(dev, c, (u64)(pbn % per_wb) * blk, blk))
            return -EIO;
        memcpy(c->image + (u64)k * blk, c->wimage + (u64)(pbn % per_wb) * blk, blk);
    }
    return 0;
}

/* The UE summary of the rows just read by c->rd in pbn's pool (its slice
 * under rebuild counted as failed): the slice to rebuild in *ue; -11 when a
 * page read erased, -5 (logged at at) when more than one slice failed. */
static int rows_ue(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 pbn, u64 at, struct ue_info *ue)
{
    const u32 f = btu_rebuild_get_failing_slice(dev, qftl_btu_pbn_to_pool(dev, pbn));
    ue_get_errors(dev, c->rd->iou, (u32)c->rd->cnt, 1, ue, f, nullptr, nullptr);
    BTU_ASSERT(ue_validate(ue));
    if (ue->erased_count)
        return -EAGAIN;
    if (ue_recoverable(ue) == 0) {
        PXM_WARN(dev->ctrl, "Raid recover at offset %llx: unrecoverable UEs %u in %u slices\n",
                 (unsigned long long)at, (u32)ue->ue_count, (u32)ue->slice_count);
        return -EIO;
    }
    return 0;
}

/* A group whose read failed uncorrectable on one slice: the whole write
 * buffer, parity and all, is read into the alternate image, the failing
 * slice rebuilt from parity there, and the group's blocks taken from it.
 * 0 when repaired; -5 when more than one slice failed or the rows cannot
 * be read; the RAID-type lookup's error. */
static int fixup_errors(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 first, u32 g)
{
    const u32 per_wb = dev->d.fb_per_wb, blk = dev->blk_size;
    const u32 wb_pbn = c->l_pbn[first] / per_wb * per_wb, rows = (dev->wb_size - dev->meta_size) / dev->rb_size;
    if (rows > c->rd_units || (u64)rows * dev->rb_size > 2ull * reloc_plane_bytes(dev) || dev->rb_size != blk)
        return -EIO;
    u8 *img = c->wimage;
    memset(img, 0, (size_t)rows * dev->rb_size);
    /* The group's read is over: its request reads the rows now. */
    int rc = read_wb_rows(dev, c->rd, NIO_OP_READ, 0, wb_pbn, img, rows);
    if (rc)
        return rc;
    struct ue_info info;
    rc = rows_ue(dev, c, wb_pbn, (u64)wb_pbn * blk, &info);
    if (rc)
        return rc;
    if (ue_recoverable(&info) == 1) {
        u32 type = 0;
        const int tr = qftl_btu_wb_raid_type(dev, wb_pbn, &type);
        if (tr) {
            PXM_ERR(dev->ctrl, "Raid recover off %llx ue %u slice %u raid %u, rmap read error\n",
                    (unsigned long long)wb_pbn * blk, (u32)info.ue_count, (u32)info.failing_slice, type);
            return tr;
        }
        const struct raid_geom geo = btu_layout_raid_geom(dev);
        raid_5_reconstruct(&geo, dev->zone, img, info.failing_slice, type);
    }
    for (u32 k = 0; k < g; k++)
        memcpy(c->image + (u64)k * blk, img + (u64)(c->l_pbn[first + k] % per_wb) * blk, blk);
    return 0;
}

/* Block pbn of a replacement write buffer as its rebuild wants it, into
 * buf: its data pieces back to back, then the copy of its tail and its
 * parity pair. Its units stay in the request; the submission's error. */
static int read_bbr_row(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 pbn, u8 *buf)
{
    struct layout_offsets d = {}, par = {};
    u32 pf = 0;
    btu_layout_get_object(dev, pbn)->get_offsets(dev, pbn, &d, &par, &pf);
    BTU_ASSERT(d.count == 2 && par.count == 2);
    struct nio *nio = reloc_read_nio(dev, c);
    nio->bytes = 0;
    u8 *at = buf;
    for (const struct layout_offsets *o : {&d, &par})
        for (u32 k = 0; k < o->count; k++) {
            struct iounit *u = rd_unit(c, o->offset[k], at, o->len[k]);
            u->p0_det_status = u->p1_det_status = 0;
            at += o->len[k];
            nio->bytes += o->len[k];
        }
    BTU_ASSERT((u64)(at - buf) - (par.len[0] + par.len[1]) == dev->blk_size);
    const int rc = ndm_submit_io(nio, 1);
    btu_scan_nio_and_update_err_stats(dev, nio, 0);
    return rc == -EIO || rc == -ENODATA ? 0 : rc;
}

/* As fixup_errors, for a group of replacement write buffers' blocks: each
 * block is read again with its parity pair and its failing slice rebuilt
 * from them. */
static int fixup_bbr_errors(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 first, u32 g)
{
    const u32 blk = dev->blk_size;
    const struct raid_geom geo = btu_layout_raid_geom(dev);
    u8 *row = c->wimage;
    for (u32 k = 0; k < g; k++) {
        const u32 pbn = c->l_pbn[first + k];
        if (btu_layout_get_object(dev, pbn)->type != BTU_LAYOUT_BBR)
            return -EIO;
        int rc = read_bbr_row(dev, c, pbn, row);
        if (rc)
            return rc;
        struct ue_info info;
        rc = rows_ue(dev, c, pbn, c->rd->iou[0].offset, &info);
        if (rc)
            return rc;
        if (ue_recoverable(&info) == 1)
            raid_bbr_reconstruct(&geo, &c->rd->iou[0], info.failing_slice);
        memcpy(c->image + (u64)k * blk, row, blk);
    }
    return 0;
}

/* A read whose only failed units are sectors in write buffers whose erase
 * block an early-terminated write left partly at its alternate (this
 * pool's, or another's whose recovery comes later): each such sector,
 * failed or not, is taken from its write buffer's merged image. 1 when
 * every one was; 0 when there was none or the read failed otherwise (the
 * request untouched); -11 when one is not whole at the alternate either. */
static int read_sectors_at_alternate(struct btu_device *dev, struct bbh_reloc_ctx *c)
{
    struct nio *nio = c->rd;
    struct reloc_alt_sector *want = c->alt_sectors;
    BTU_ASSERT(nio->cnt <= (s32)c->rd_units);
    u32 n = 0;
    for (s32 u = 0; u < nio->cnt; u++) {
        const u32 st = nio->iou[u].p0_status & 0xF;
        const u64 off = nio->iou[u].offset;
        /* A sector of such a write buffer that read whole at home may be a
         * fix-up's template: its lanes are the alternate's. */
        const bool terminated = nio->iou[u].len == (s32)dev->sec_size && qftl_btu_offset_is_usb(dev, off) &&
                                btu_alt_eb_terminated(dev, (u32)(off / dev->wb_size));
        if (st <= 1 && !terminated)
            continue;
        if (!terminated)
            return 0;
        want[n++] = {off, (u8 *)(uintptr_t)nio->iodesc[u].addr, false};
    }
    if (!n)
        return 0;
    /* The merged reads take the request over. */
    const u32 per_wb = dev->d.fb_per_wb;
    for (u32 i = 0; i < n; i++) {
        if (want[i].done)
            continue;
        const u32 wb_pbn = (u32)(want[i].off / dev->blk_size) / per_wb * per_wb;
        const u64 at = (u64)wb_pbn * dev->blk_size;
        if (read_wb_merged(dev, c, wb_pbn))
            return -EAGAIN;
        for (u32 j = i; j < n; j++) {
            if (want[j].done || want[j].off < at || want[j].off + dev->sec_size > at + reloc_plane_bytes(dev))
                continue;
            if (!reloc_merged_bytes_read(dev, c, want[j].off - at, dev->sec_size))
                return -EAGAIN;
            memcpy(want[j].dst, c->wimage + (want[j].off - at), dev->sec_size);
            want[j].done = true;
        }
        if (!want[i].done)
            return -EAGAIN;
    }
    PXM_INFO(dev->ctrl, "Reloc: %u sectors read where the alternate scan found them\n", n);
    return 1;
}

/* Relocation's counters of "dpp_stats": unrecoverable by attribute
 * collision, by no matching slice (regular layout), and recovered. */
enum { DPP_RELOC_ATTR_COLL = 0, DPP_RELOC_REG = 1, DPP_RELOC_BBR = 2, DPP_RELOC_RECOV = 6 };

/* dpp_repair_block for a block of a replacement write buffer: every slice
 * is a candidate, rebuilt from the block's own parity pair. */
static int dpp_repair_bbr_block(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 i, u8 *b, u32 t)
{
    const u32 blk = dev->blk_size, pbn = c->l_pbn[i];
    u8 *img = c->wimage, *trial = c->wimage + reloc_plane_bytes(dev);
    int rc = read_bbr_row(dev, c, pbn, img);
    if (rc)
        return rc;
    struct nio *nio = c->rd;
    size_t bytes = 0;
    for (s32 k = 0; k < nio->cnt; k++) {
        if ((nio->iou[k].p0_status & 0xF) > 1)
            return -EIO;
        bytes += (size_t)nio->iou[k].len;
    }
    const struct raid_geom geo = btu_layout_raid_geom(dev);
    struct iounit *first = &nio->iou[0];
    /* The row copied to trial with slice s rebuilt there. */
    auto rebuild_into_trial = [&](u32 s) {
        const u64 at_img = first->iodesc->addr;
        memcpy(trial, img, bytes);
        first->iodesc->addr = (u64)(uintptr_t)trial;
        raid_bbr_reconstruct(&geo, first, s);
        first->iodesc->addr = at_img;
    };
    u32 matches = 0, good = 0;
    for (u32 s = 0; s < geo.num_slices; s++) {
        rebuild_into_trial(s);
        if (caculate_data_attr_for_block(trial, blk, t) == c->l_attr[i]) {
            matches++;
            good = s;
        }
    }
    if (matches != 1) {
        dev->dpp_stats[matches ? DPP_RELOC_ATTR_COLL : DPP_RELOC_BBR].fetch_add(1);
        PXM_WARN(dev->ctrl, "Reloc: Unrecoverable DPP Error L(x%llx) P(x%x) A(x%x) O(x%llx) nc(%d)\n",
                 (unsigned long long)c->l_lbn[i], pbn, c->l_attr[i], (unsigned long long)first->offset,
                 (int)matches);
        return -EIO;
    }
    rebuild_into_trial(good);
    memcpy(b, trial, blk);
    dev->dpp_stats[DPP_RELOC_RECOV].fetch_add(1);
    return 0;
}

/* Block i, whose image at b disagrees with the attribute the map holds
 * for it though the card reported no error: the slice whose rebuild from
 * the write buffer's parity makes it match, when exactly one does. Its
 * data then replace the image; otherwise -5, so that the block is not
 * moved and no attribute recomputed over damaged data can hide the damage. */
static int dpp_repair_block(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 i, u8 *b, u32 t)
{
    const u32 per_wb = dev->d.fb_per_wb, blk = dev->blk_size, pbn = c->l_pbn[i];
    const u32 wb_pbn = pbn / per_wb * per_wb, rows = (dev->wb_size - dev->meta_size) / dev->rb_size;
    const u32 L = reloc_plane_bytes(dev);
    if (dev->raid5 && btu_layout_get_object(dev, pbn)->type == BTU_LAYOUT_BBR)
        return dpp_repair_bbr_block(dev, c, i, b, t);
    const u32 have = caculate_data_attr_for_block(b, blk, t);
    if (!dev->raid5 || btu_layout_get_object(dev, pbn)->type != BTU_LAYOUT_DEFAULT || dev->rb_size != blk ||
        rows > c->rd_units || (u64)rows * dev->rb_size > L)
        return -EIO;
    u8 *img = c->wimage, *trial = c->wimage + L;
    memset(img, 0, (size_t)rows * dev->rb_size);
    int rc = read_wb_rows(dev, c->rd, NIO_OP_READ, 0, wb_pbn, img, rows);
    if (rc)
        return rc;
    for (u32 k = 0; k < rows; k++)
        if ((c->rd->iou[k].p0_status & 0xF) > 1)
            return -EIO;
    u32 type = 0;
    rc = qftl_btu_wb_raid_type(dev, wb_pbn, &type);
    if (rc)
        return rc;
    const struct raid_geom geo = btu_layout_raid_geom(dev);
    bool found = false, more = false;
    const u32 col = get_failed_meta_col(c->l_attr[i], have, &found, &more, t);
    u32 cand[64], nc = 0;
    if (found && col + 1 < geo.num_slices) {
        cand[nc++] = col;
        cand[nc++] = col + 1;
    } else if (!more) {
        for (u32 s = 0; s < geo.num_slices && s < 64; s++)
            cand[nc++] = s;
    }
    const size_t bytes = (size_t)rows * dev->rb_size, at = (size_t)(pbn % per_wb) * blk;
    u32 matches = 0, good = 0;
    for (u32 k = 0; k < nc; k++) {
        memcpy(trial, img, bytes);
        raid_5_reconstruct(&geo, dev->zone, trial, cand[k], type);
        if (caculate_data_attr_for_block(trial + at, blk, t) == c->l_attr[i]) {
            matches++;
            good = cand[k];
        }
    }
    if (matches != 1) {
        dev->dpp_stats[matches ? DPP_RELOC_ATTR_COLL : DPP_RELOC_REG].fetch_add(1);
        PXM_WARN(dev->ctrl, "Reloc: Unrecoverable DPP Error L(x%llx) P(x%x) A(x%x) O(x%llx) nc(%d)\n",
                 (unsigned long long)c->l_lbn[i], pbn, c->l_attr[i], (unsigned long long)pbn * blk, (int)matches);
        return -EIO;
    }
    memcpy(trial, img, bytes);
    raid_5_reconstruct(&geo, dev->zone, trial, good, type);
    memcpy(b, trial + at, blk);
    dev->dpp_stats[DPP_RELOC_RECOV].fetch_add(1);
    return 0;
}

/* Every whole block of the group must match its attribute before it is
 * staged, since staging computes the attribute anew from the data. */
static int check_group_attrs(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 first, u32 g, u64 overlaid)
{
    const u32 t = attr_type(dev), blk = dev->blk_size;
    if (!t)
        return 0;
    for (u32 k = 0; k < g; k++) {
        const u32 i = first + k;
        if (!c->l_pbn[i] || (overlaid >> k & 1) || c->l_attr[i] == DATTR_NONE)
            continue;
        u8 *b = c->image + (u64)k * blk;
        if (caculate_data_attr_for_block(b, blk, t) == c->l_attr[i])
            continue;
        const int rc = dpp_repair_block(dev, c, i, b, t);
        if (rc)
            return rc;
    }
    return 0;
}

static int read_data_out(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 first, u32 g, u32 mode)
{
    /* Only whole blocks of the default layout lie where the sub-block read
     * puts them. */
    bool alt = mode == RELOC_MODE_ALT && c->l_pbn[first];
    for (u32 k = 0; alt && k < g; k++)
        alt = btu_layout_get_object(dev, c->l_pbn[first + k])->type == BTU_LAYOUT_DEFAULT;
    if (alt) {
        const int rc = read_wb_at_alternate(dev, c, first, g);
        if (rc)
            return rc;
    }
    struct nio *nio = reloc_read_nio(dev, c);
    const u32 blk = dev->blk_size;
    if (!alt)
        memset(c->image, 0, (size_t)g * blk);
    BTU_ASSERT(g <= 64);
    u64 overlaid = 0;
    bool moved = false;
    for (u32 k = 0; k < g; k++) {
        const u32 i = first + k, pbn = c->l_pbn[i];
        /* A group is all whole blocks or all sector-only lbns. */
        BTU_ASSERT(!pbn == !c->l_pbn[first]);
        u8 *img = c->image + (u64)k * blk;
        if (pbn && !alt) {
            struct btu_layout_object *lo = btu_layout_get_object(dev, pbn);
            struct layout_offsets d = {};
            u32 pf = 0;
            lo->get_offsets(dev, pbn, &d, nullptr, &pf);
            u32 at = 0;
            for (u32 j = 0; j < d.count; j++) {
                rd_unit(c, d.offset[j], img + at, d.len[j]);
                at += d.len[j];
            }
            BTU_ASSERT(at == blk);
        }
        u32 p = 0, seq = 0, ref = 0, l4 = 0, cls = 0, dattr = 0;
        btu_trans_lock_lbn(dev, c->l_ns[i], c->l_lbn[i], nullptr);
        btu_trans_read_map_pbn(dev, c->l_ns[i], c->l_lbn[i], &p, &seq, &ref, &l4, &cls, &dattr, 0,
                               QTREE_LOOKUP_LOCKED);
        if (p != pbn || ref || (!pbn && !l4)) {
            moved = true;
        } else {
            c->l_seq[i] = seq;
            c->l_attr[i] = dattr;
            if (l4) {
                add_sector_units(dev, c, i, img);
                overlaid |= 1ull << k;
            }
        }
        btu_trans_unlock_lbn(dev, c->l_ns[i], c->l_lbn[i], nullptr);
        if (moved)
            return -EAGAIN;
    }
    if (!nio->cnt)
        return alt ? 0 : -EAGAIN;
    nio->bytes = 0;
    for (s32 u = 0; u < nio->cnt; u++)
        nio->bytes += (u32)nio->iou[u].len;
    const int rc = ndm_submit_io(nio, 1);
    btu_scan_nio_and_update_err_stats(dev, nio, 0);
    if (!rc || rc == -ENODATA || rc == -EIO) {
        const int fr = read_sectors_at_alternate(dev, c);
        if (fr)
            return fr < 0 ? fr : 0;
    }
    if (rc == -ENODATA)
        return -EAGAIN;
    /* A failed unit fails the read as a whole: the units tell what. */
    if (rc && rc != -EIO)
        return rc;
    bool failed = rc != 0;
    for (s32 u = 0; u < nio->cnt; u++) {
        const u32 st = nio->iou[u].p0_status & 0xF;
        if (st == 3 || st == 5)
            return -EAGAIN;
        failed |= st > 1;
    }
    if (failed) {
        /* Whole blocks of a regular write buffer can be rebuilt from its
         * parity; sector units lie over the images and are read apart. */
        const u32 type = c->l_pbn[first] ? btu_layout_get_object(dev, c->l_pbn[first])->type : BTU_LAYOUT_NONE;
        bool whole = dev->raid5 && !alt && (type == BTU_LAYOUT_DEFAULT || type == BTU_LAYOUT_BBR);
        for (s32 u = 0; whole && u < nio->cnt; u++)
            whole = !qftl_btu_offset_is_usb(dev, nio->iou[u].offset);
        const int rc2 = !whole ? -EIO
                        : type == BTU_LAYOUT_BBR ? fixup_bbr_errors(dev, c, first, g)
                                                 : fixup_errors(dev, c, first, g);
        if (rc2)
            return rc2;
    }
    return alt ? 0 : check_group_attrs(dev, c, first, g, overlaid);
}

/* The group's references on the segments it reads from; -11 (nothing held)
 * when a block is no longer where its entry says. */
static int group_refs(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 first, u32 g, bool take)
{
    const u32 n = dev->d.secs_per_blk;
    for (u32 k = 0; k < g; k++) {
        const u32 i = first + k;
        if (!c->l_pbn[i])
            continue;
        if (!take) {
            btu_put_seg_reference(dev, c->l_pbn[i], n);
            continue;
        }
        int rc = btu_get_seg_reference(dev, c->l_pbn[i], n);
        if (!rc) {
            u32 p = 0, seq = 0, ref = 0, l4 = 0, cls = 0, dattr = 0;
            btu_get_map(dev, c->l_ns[i], c->l_lbn[i], &p, &seq, &ref, &l4, &cls, &dattr);
            if (p != c->l_pbn[i]) {
                btu_put_seg_reference(dev, c->l_pbn[i], n);
                rc = -EAGAIN;
            }
        }
        if (rc) {
            group_refs(dev, c, first, k, false);
            return rc == -EAGAIN ? -EAGAIN : rc;
        }
    }
    return 0;
}

/* Copies block i of the list into the stage and gives it the attribute of
 * what will be written. */
static void stage_block(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 slot, u32 i, const u8 *src)
{
    u8 *dst = c->stage + (u64)slot * dev->blk_size;
    memcpy(dst, src, dev->blk_size);
    const u32 t = attr_type(dev);
    if (t)
        c->l_attr[i] = caculate_data_attr_for_block(dst, dev->blk_size, t);
}

/* Lays one plane's write buffer out: up to the data blocks of a write
 * buffer from the stage, zeros for what is left, parity behind the data. */
static u32 fill_plane(struct btu_device *dev, struct bbh_reloc_ctx *c, u8 *buf, u32 wb_pbn, u32 from, u32 left,
                      u32 list_first)
{
    const u32 blk = dev->blk_size, D = reloc_data_blocks(dev), L = reloc_plane_bytes(dev);
    memset(buf, 0, L);
    const u32 n = left < D ? left : D;
    for (u32 j = 0; j < n; j++) {
        memcpy(buf + (u64)j * blk, c->stage + (u64)(from + j) * blk, blk);
        c->l_newpbn[list_first + from + j] = wb_pbn + j;
    }
    if (dev->raid_rows) {
        struct iodesc d = {};
        d.addr = (u64)(uintptr_t)buf;
        d.len = (s32)(D * blk);
        struct iounit one = {};
        one.iodesc = &d;
        one.len = (s32)(D * blk);
        raid_55_iodesc_gen_parity(qftl_get_gp_precomputes(dev), &one, qftl_get_raid_stacks(dev), buf + (u64)D * blk);
    }
    return n;
}

/* The write failed on some plane: the new blocks are reported and queued
 * for relocation themselves; the old copies stay mapped. */
static void reloc_write_failed(struct btu_device *dev, struct nio *nio, u32 segno)
{
    for (s32 u = 0; u < nio->cnt; u++) {
        const struct iounit *iou = &nio->iou[u];
        const u32 planes = (iou->flags & IOU_FLAG_DOUBLE_PLANE) ? 2 : 1;
        for (u32 q = 0; q < planes; q++) {
            const u32 st = (q ? iou->p1_status : iou->p0_status) & 0xF;
            if (!st)
                continue;
            const u64 off = iou->offset + (u64)q * dev->eb_size;
            const u32 pbn = (u32)(off / dev->blk_size);
            PXM_WARN(dev->ctrl, "%s WRITE ERROR: Offset %llu, Segment %d, Erase Count %d, ret %d\n", "RELOC",
                     (unsigned long long)off, (int)segno, (int)qftl_btu_get_ec(dev, pbn), (int)st);
            qftl_notify_bad_blocks(dev, pbn);
            qftl_add_badblock_work_relocate(dev, pbn, NIO_OP_WRITE, 9, 0, 0);
        }
    }
}

/* The planes are written from the relocation pool's DMA buffers: the
 * word-line cache keeps a page's buffer until the page is stable, which a
 * private image could not give it. Every plane handed out is written,
 * padded when the blocks ran out: the card programs an erase block's pages
 * only in order, so a plane left unwritten would refuse its next write
 * buffer. One unit per plane; the blocks placed. */
static u32 lay_default_planes(struct btu_device *dev, struct bbh_reloc_ctx *c, struct dppbuf_desc **bufs, u32 pbn,
                              u32 planes, u32 from, u32 n, u32 list_first)
{
    struct nio *nio = c->wr;
    nio->flags = NIO_FLAG_IOU_DMABUF;
    const u32 L = reloc_plane_bytes(dev);
    u32 placed = 0;
    for (u32 p = 0; p < planes; p++) {
        const u32 wb_pbn = pbn + p * dev->d.blks_per_eb;
        u8 *buf = (u8 *)bufs[p]->d.cpuaddr;
        placed += fill_plane(dev, c, buf, wb_pbn, from + placed, n - placed, list_first);
        struct iounit *u = &nio->iou[nio->cnt];
        struct iodesc *d = &nio->iodesc[nio->cnt];
        btu_layout_reset_iou(u, d);
        u->offset = (u64)wb_pbn * dev->blk_size;
        u->len = (s32)L;
        u->flags |= IOU_FLAG_PCI_MAPPED;
        u->dmadesc = &bufs[p]->d;
        u->p0_status = u->p1_status = 0;
        d->addr = ndm_cpu_to_dmaaddr(&bufs[p]->d, buf);
        d->len = (s32)L;
        d->dmadesc_id = 0;
        nio->cnt++;
        nio->bytes += L;
    }
    return placed;
}

/* A write whose planes include a replacement write buffer: one unit over
 * the planes, its descriptors scattered, the blocks of a replacement
 * plane around its bad column with their parity, the card skipping the
 * column. The blocks placed; *raid_planes the regular planes. */
static u32 lay_bbr_planes(struct btu_device *dev, struct bbh_reloc_ctx *c, struct dppbuf_desc **bufs, u32 pbn,
                          u32 planes, u32 from, u32 n, u32 list_first, u32 *raid_planes)
{
    struct nio *nio = c->wr;
    nio->cnt = 1;
    nio->flags = NIO_FLAG_PCI_SCATTERED | NIO_FLAG_IODESC_DMADESC;
    struct iounit *u = &nio->iou[0];
    btu_layout_reset_iou(u, &nio->iodesc[0]);
    u->offset = (u64)pbn * dev->blk_size;
    u->len = 0;
    u->flags = IOU_FLAG_PCI_MAPPED | (planes == 2 ? IOU_FLAG_DOUBLE_PLANE : 0);
    u->p0_status = u->p1_status = 0;
    u->skip_slice_mask[0] = u->skip_slice_mask[1] = 0;
    const u32 blk = dev->blk_size, L = reloc_plane_bytes(dev), per_wb = dev->d.fb_per_wb;
    u8 ones[64];
    s64 keys[64];
    BTU_ASSERT(dev->d.data_fb_per_wb_mult <= 64);
    memset(ones, 1, sizeof(ones));
    for (s64 &k : keys)
        k = -2;
    u32 iod = 0, placed = 0;
    *raid_planes = 0;
    for (u32 p = 0; p < planes; p++) {
        const u32 wb_pbn = pbn + p * dev->d.blks_per_eb;
        u8 *buf = (u8 *)bufs[p]->d.cpuaddr;
        nio->dmadesc[p] = &bufs[p]->d;
        if (btu_layout_get_object(dev, wb_pbn)->type != BTU_LAYOUT_BBR) {
            placed += fill_plane(dev, c, buf, wb_pbn, from + placed, n - placed, list_first);
            struct iodesc *d = &nio->iodesc[iod++];
            d->addr = ndm_cpu_to_dmaaddr(&bufs[p]->d, buf);
            d->len = (s32)L;
            d->dmadesc_id = (u8)p;
            u->len += (s32)L;
            *raid_planes |= 1u << p;
            continue;
        }
        const u32 usable = per_wb - qftl_get_unusable_fb_in_wb(dev, wb_pbn, 0);
        const u32 k = std::min(usable, n - placed);
        memset(buf, 0, dev->wb_size - dev->meta_size);
        u32 src = 0;
        const u32 bytes = btu_fill_dma_desc_per_iou(dev, buf, (u8)p, k, wb_pbn, c->stage + (u64)(from + placed) * blk,
                                                    c->l_newpbn + list_first + from + placed, ones, keys, nio, &src,
                                                    &iod, iod);
        BTU_ASSERT(bytes <= btu_get_bbr_data_size(dev));
        u->flags |= IOU_FLAG_SKIP_SLICE;
        u->skip_slice_mask[p] = (u8)qftl_get_bad_metaslice_mask(dev, wb_pbn);
        u->len += (s32)btu_get_bbr_data_size(dev);
        placed += k;
    }
    nio->bytes = (u32)u->len;
    return placed;
}

/* Lays the allocated planes out (a replacement write buffer among them or
 * not) and writes them: the blocks placed, the write's result in *rc. */
static u32 write_planes(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 pbn, u32 planes, u32 from, u32 n,
                        u32 list_first, u32 *raid_planes, int *rc)
{
    bool bbr = false;
    for (u32 p = 0; p < planes; p++)
        bbr = bbr || btu_layout_get_object(dev, pbn + p * dev->d.blks_per_eb)->type != BTU_LAYOUT_DEFAULT;
    struct dppbuf_desc *bufs[2] = {nullptr, nullptr};
    if (ndm_get_multiple_dma_buffer(dev->zone, bufs, BBH_DPP_POOL_ID, (s32)planes)) {
        PXM_ERR(dev->ctrl, "Could not allocate DMABUF for pool id 0x%x\n", BBH_DPP_POOL_ID);
        BTU_ASSERT(0);
    }
    struct nio *nio = c->wr;
    nio->cnt = 0;
    nio->op = NIO_OP_WRITE;
    /* Moved data go to GC write blocks, in GC's word-line context. */
    nio->wlc_type = qftl_wl_caching_enabled(dev) ? WLC_CTX_GC_FTL : -1;
    nio->end_io = nullptr;
    nio->status = 0;
    nio->bytes = 0;
    u32 placed;
    if (bbr) {
        placed = lay_bbr_planes(dev, c, bufs, pbn, planes, from, n, list_first, raid_planes);
    } else {
        placed = lay_default_planes(dev, c, bufs, pbn, planes, from, n, list_first);
        *raid_planes = (1u << planes) - 1;
    }
    *rc = ndm_submit_io(nio, 1);
    btu_scan_nio_and_update_err_stats(dev, nio, 0);
    ndm_free_multiple_dma_buffer(dev->zone, bufs, BBH_DPP_POOL_ID, (s32)planes);
    nio->dmadesc[0] = nio->dmadesc[1] = nullptr;
    for (s32 u = 0; u < nio->cnt; u++)
        nio->iou[u].dmadesc = nullptr;
    return placed;
}

/* An allocation that changed write groups leaves the open delayed writes
 * to be committed; one that deactivated a segment owes GC its credits. */
static void reloc_after_alloc(struct btu_device *dev, u32 forced, u32 credits)
{
    if (forced && dev->force_commit) {
        down(&dev->force_commit_sem);
        dev->force_commit(dev->force_commit_arg, 0, 3, 0);
        up(&dev->force_commit_sem);
    }
    if (credits)
        qftl_btu_get_gc_credits_for_deactivated_seg(dev, credits);
}

/* Writes staged blocks [done, n) once: 0 with *placed set, -11 when a map
 * update found its entry changed, or the failure (*wr_status set). */
static int write_once(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 mode, u32 list_first, u32 done, u32 n,
                      u32 *placed, int *wr_status)
{
    const u32 left = n - done, per_wb = dev->d.fb_per_wb;
    const bool segmaps = dev->feature_word & 0x802;
    const u32 entries = (dev->raid_rows ? dev->planes : 0) + left + (segmaps ? 1 : 0);
    int rc = btu_mtlog_reserve_entries(dev, entries, MT_KIND_RELOC);
    if (rc)
        return rc;
    struct btu_used_dus used = {};
    u32 pbn = 0, forced = 0, aflags = 0, credits = 0, nrec = 0;
    const u32 wtype = mode == RELOC_MODE_WRWL ? ALLOC_WTYPE_WRWL : ALLOC_WTYPE_GC;
    const u32 want = per_wb * dev->planes;
    rc = qftl_btu_alloc_blocks(dev, want, &pbn, &used, ASEG_KIND_GC, wtype, 0, &forced, &aflags, &credits,
                               segmaps ? &nrec : nullptr, MT_KIND_RELOC);
    if (rc) {
        PXM_ERR(dev->ctrl,
                "SN %s: CRITICAL. Relocation failed beacuse of block allocation failure. wr_type(%d) err(%d)\n",
                dev->serial, (int)wtype, rc);
        btu_mtlog_return_entries(dev, entries);
        return rc;
    }
    BTU_ASSERT(nrec <= (segmaps ? 1u : 0u));
    const u32 planes = (aflags & ALLOC_SINGLE_PLANE) ? 1 : dev->planes;
    const u32 got = (aflags & ALLOC_SINGLE_PLANE) ? per_wb : want;
    struct nio *nio = c->wr;
    u32 raid_planes = 0;
    const u32 n_placed = write_planes(dev, c, pbn, planes, done, n - done, list_first, &raid_planes, &rc);
    qftl_btu_commit_alloc(dev, &used);
    if (rc) {
        reloc_write_failed(dev, nio, pbn >> dev->d.blks_per_seg_log2);
        qftl_btu_put_blocks(dev, got, pbn);
        btu_mtlog_return_entries(dev, entries - nrec);
        reloc_after_alloc(dev, forced, credits);
        *wr_status = rc;
        return rc;
    }
    /* Parity, reserved and unfilled blocks are never mapped. */
    qftl_btu_put_blocks(dev, got - n_placed, pbn);
    /* Replacement write buffers carry their parity per block: no mark. */
    u32 marks = 0;
    if (dev->raid_rows)
        for (u32 p = 0; p < planes; p++)
            if (raid_planes & (1u << p)) {
                qftl_btu_mark_raid55_map(dev, pbn + p * dev->d.blks_per_eb + per_wb - dev->d.rsvd_fb_per_wb - 1,
                                         MT_KIND_RELOC);
                marks++;
            }
    bool retry = false;
    for (u32 j = 0; j < n_placed; j++) {
        const u32 i = list_first + done + j;
        BTU_ASSERT(!(c->l_ns[i] == 0 && c->l_lbn[i] == RELOC_LBN_RSVD_HI));
        struct qftl_map_rec rec = {c->l_ns[i], c->l_lbn[i], c->l_newpbn[i], c->l_attr[i], MTLOG_ATTR_BB_RELOC};
        u32 voided = 0;
        const int ur = qftl_btu_update_map(dev, &rec, c->l_pbn[i], c->l_ec[i], c->l_seq[i], &voided, MT_KIND_RELOC);
        BTU_ASSERT(!ur || qftl_is_ro(dev));
        if (voided)
            retry = true;
    }
    btu_mtlog_return_entries(dev, entries - n_placed - marks - nrec);
    reloc_after_alloc(dev, forced, credits);
    *placed = n_placed;
    if (retry)
        *wr_status = -EAGAIN;
    return retry ? -EAGAIN : 0;
}

int relocate(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 first, u32 count, u32 mode, int *rd_status,
             int *wr_status, u32 *out_index, u32 *out_count)
{
    *rd_status = *wr_status = 0;
    BTU_ASSERT(count <= reloc_group_size(dev));
    const u32 per_wb = dev->d.fb_per_wb;
    for (u32 i = 0; i < count;) {
        u32 g = 1;
        while (i + g < count && g < reloc_data_blocks(dev) && !c->l_pbn[first + i + g] == !c->l_pbn[first + i] &&
               c->l_pbn[first + i + g] / per_wb == c->l_pbn[first + i] / per_wb)
            g++;
        int rc = group_refs(dev, c, first + i, g, true);
        if (!rc) {
            rc = read_data_out(dev, c, first + i, g, mode);
            group_refs(dev, c, first + i, g, false);
        }
        if (rc) {
            *rd_status = rc;
            *out_index = first + i;
            *out_count = g;
            return rc;
        }
        for (u32 k = 0; k < g; k++)
            stage_block(dev, c, i + k, first + i + k, c->image + (u64)k * dev->blk_size);
        i += g;
    }
    for (u32 done = 0; done < count;) {
        u32 placed = 0;
        const int rc = write_once(dev, c, mode, first, done, count, &placed, wr_status);
        if (rc) {
            if (!*wr_status)
                *wr_status = rc;
            *out_index = done;
            *out_count = count - done - placed;
            return rc;
        }
        done += placed;
    }
    return 0;
}

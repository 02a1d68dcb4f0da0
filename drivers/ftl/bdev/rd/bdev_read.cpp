/* The read path of the block device. */
#include "ftl/bdev/rd/bdev_read.h"

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/attr/data_attr.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/bdev/io/bdev_io.h"
#include "ftl/bdev/wr/bdev_wr.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/bbh/btu_dpp.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ndm/sch_helper.h"

#define UNIT 512u
#define ST_GOOD(s) (((s) & 0xF) <= 1)

/* The walk's cursor over the nio being filled. */
struct rd_walk {
    struct pxm_bdev *bd;
    struct ioctx *ctx;
    struct nio *nio;
    u32 iod;                        /* next descriptor */
    u32 max;                        /* units and descriptors the nio has */
    u32 blk;                        /* current block record */
    struct bd_rd_blk *blks;
    u16 *unit_map;
    u32 skipped;                    /* holes passed over without data */
};

static struct iounit *begin_unit(struct rd_walk *w, u64 offset)
{
    struct nio *nio = w->nio;
    BUG_ON((u32)nio->cnt >= w->max);
    struct iounit *u = &nio->iou[nio->cnt];
    btu_layout_reset_iou(u, &nio->iodesc[w->iod]);
    u->offset = offset;
    return u;
}

/* Descriptors for the next units of host data, straight at the host's
 * buffers; the unit's length grows by what was attached. */
static int attach_data(struct rd_walk *w, struct iounit *u, u32 units)
{
    while (units) {
        void *addr = nullptr;
        u32 got = 0;
        if (int rc = ioctx_get_current_data(w->ctx, units, &addr, &got))
            return rc;
        BUG_ON(!got || w->iod >= w->max);
        struct iodesc *d = &w->nio->iodesc[w->iod++];
        d->addr = (u64)(uintptr_t)addr;
        d->len = (s32)(got * UNIT);
        d->dmadesc_id = 0;
        u->len += (s32)(got * UNIT);
        units -= got;
    }
    return 0;
}

/* A placed unit: its expected attribute and record, and one more unit. */
static void end_unit(struct rd_walk *w, struct iounit *u, u32 off_in_blk, bool last_piece, bool whole, u32 dattr)
{
    struct pxm_bdev *bd = w->bd;
    struct bd_nio_area *a = BD_NIO(w->nio);
    const u32 i = (u32)w->nio->cnt;
    if (bd->data_attr_type)
        a->req.exp_attr[i] =
            (u16)tag_iounit_for_dpp_verification(u, off_in_blk, last_piece, whole, bd->data_attr_type, dattr);
    if (w->unit_map)
        w->unit_map[i] = (u16)w->blk;
    w->nio->cnt++;
}

/* The context's data ended or could not be mapped under an unplaced unit:
 * the unit is dropped and the references of the step it does not cover go
 * back now, since completion gives back only what placed units hold. */
static void drop_unit(struct rd_walk *w, u32 pbn, u32 units)
{
    const u32 refs = units >> w->bd->sector_shift;
    if (refs)
        qftl_btu_put_map(w->bd->ftl, pbn, refs);
}

static int hole(struct rd_walk *w, u32 ns, u32 units)
{
    if (qftl_vsan_skip_holes(w->bd->ftl, ns)) {
        w->skipped++;
        ioctx_skip(w->ctx, (s32)units);
        return 0;
    }
    return ioctx_zero_and_skip(w->ctx, (s32)units);
}

static u64 read_cookie(struct pxm_bdev *bd, u32 pbn)
{
    return pbn ? ((u64)qftl_btu_get_ec(bd->ftl, pbn) << 32) | pbn : 0;
}

/* One sector of a sector-mapped block: a unit of its own when the map
 * sector (or the block under it) holds it, else a hole. */
static int read_one_sector(struct rd_walk *w, u32 ns, u64 lbn, u32 sidx, u32 attr, u32 *found)
{
    struct pxm_bdev *bd = w->bd;
    struct btu_device *btu = bd->ftl;
    const u32 su = 1u << bd->sector_shift;
    u64 psec = 0;
    u32 mattr = 0, dattr = DATTR_NONE;
    *found = 0;
    qftl_lock_lbn(btu, ns, lbn, nullptr);
    qftl_read_map_sector(btu, ns, lbn, sidx, &psec, attr, &mattr, bd->data_attr_type ? &dattr : nullptr, found);
    qftl_unlock_lbn(btu, ns, lbn, nullptr);
    if (!psec)
        return hole(w, ns, su);
    const u64 off = psec * bd->ftl_sector;
    struct iounit *u = begin_unit(w, off);
    if (int rc = attach_data(w, u, su)) {
        drop_unit(w, (u32)(off >> bd->block_shift), su);
        return rc;
    }
    end_unit(w, u, sidx * (u32)bd->ftl_sector, true, *found != 0, dattr);
    ioctx_mark_ksects_present(w->ctx, (u32)((lbn << bd->block_sector_shift) + ((u64)sidx << bd->sector_shift)), su);
    return 0;
}

/* n units of a whole-block mapping from unit off of the block on, through
 * the block's layout: a unit per piece touched. */
static int read_block(struct rd_walk *w, u32 pbn, u32 off, u32 n, u32 dattr)
{
    struct pxm_bdev *bd = w->bd;
    struct btu_device *btu = bd->ftl;
    struct btu_layout_object *lo = btu_layout_get_object(btu, pbn);
    struct layout_offsets d = {};
    u32 pf = 0;
    lo->get_offsets(btu, pbn, &d, nullptr, &pf);
    if (lo->type == BTU_LAYOUT_BBR)
        bdev_stat_add(&bd->stats, BST_BBR_READS, 1);
    const bool whole = n == (1u << bd->block_sector_shift);
    u32 b = off * UNIT, at = 0, want = n;
    for (u32 k = 0; k < d.count && want; at += d.len[k], k++) {
        if (d.len[k] <= b) {
            b -= d.len[k];
            continue;
        }
        const u32 units = (d.len[k] - b) / UNIT < want ? (d.len[k] - b) / UNIT : want;
        struct iounit *u = begin_unit(w, d.offset[k] + b);
        if (int rc = attach_data(w, u, units)) {
            drop_unit(w, pbn, want);
            return rc;
        }
        end_unit(w, u, at + b, k == d.count - 1, whole, dattr);
        want -= units;
        b = 0;
    }
    /* A layout that does not hold the whole block is broken. */
    BUG_ON(want);
    return 0;
}

int bio_to_nio_for_read_usb(struct pxm_bdev *bd, struct ioctx *ctx, u32 attr, struct nio *nio, u64 start, u32 count,
                            u64 arrival, struct bd_rd_blk *blks, u16 *unit_map)
{
    struct bd_nio_area *a = BD_NIO(nio);
    struct btu_device *btu = bd->ftl;
    const u32 ns = a->ns, dpp = bd->data_attr_type;
    BUG_ON((blks || unit_map) && !dpp);
    BUG_ON(a->ioc.kind != 0);
    struct rd_walk w = {bd, ctx, nio, 0, count, 0, blks, unit_map, 0};
    btu_layout_reset_iou(&nio->iou[0], &nio->iodesc[0]);
    nio->cnt = 0;
    if (blks)
        blks[0].attr = DATTR_NONE;

    const u32 upb = 1u << bd->block_sector_shift, spb = upb >> bd->sector_shift, su = 1u << bd->sector_shift;
    u64 lbn = start >> bd->block_sector_shift;
    u32 sidx = (u32)(start >> bd->sector_shift) & (spb - 1), left = count, wlc_found = 0;
    int last = 0, err = 0;
    while (left && !err) {
        const u32 off = (u32)(start & (upb - 1));
        const u32 n = upb - off < left ? upb - off : left;
        u32 mattr = 0, pbn = 0, smap = 0, dattr = DATTR_NONE;
        last = qftl_btu_get_map(btu, ns, lbn, attr, &mattr, &pbn, &smap, nullptr, n >> bd->sector_shift,
                                dpp ? &dattr : nullptr);
        if (last) {
            /* Outside the key ranges, or an unreadable entry: a hole. */
            pbn = 0;
            smap = 0;
        }
        if (blks) {
            struct bd_rd_blk *r = &blks[w.blk];
            BUG_ON(r->attr != DATTR_NONE && r->attr != dattr);
            *r = {ns, lbn, pbn, dattr};
        }
        if (smap) {
            err = read_one_sector(&w, ns, lbn, sidx, attr, &wlc_found);
            if (!sidx)
                ioctx_set_cookie(ctx, read_cookie(bd, pbn));
            sidx++;
            left -= su;
            start += su;
        } else {
            if (!pbn) {
                err = hole(&w, ns, n);
                ioctx_set_cookie(ctx, 0);
            } else {
                err = read_block(&w, pbn, off, n, dattr);
                if (!err) {
                    ioctx_mark_ksects_present(ctx, (u32)start, n);
                    ioctx_set_cookie(ctx, read_cookie(bd, pbn));
                }
            }
            start += n;
            left -= n;
            sidx += n >> bd->sector_shift;
        }
        if (sidx == spb) {
            lbn++;
            sidx = 0;
            if (blks && left) {
                BUG_ON(++w.blk >= BD_RD_BLKS);
                blks[w.blk].attr = DATTR_NONE;
            }
        }
    }
    BUG_ON(left && !err);
    a->req.arrival = arrival;
    a->req.start = ioctx_get_start_sector(ctx);
    a->req.count = count;
    a->ioc = *ctx;
    nio->op = NIO_OP_READ;
    nio->end_io = read_done;
    if (qftl_wl_caching_enabled(btu))
        nio->wlc_type = (s32)(wlc_found ? 1 : 0);
    if (dpp && !last && !err)
        nio->flags |= BD_RD_FLAG_DPP;
    if (err)
        return err;
    return !w.skipped ? 0 : last ? last : -ENOENT;
}

void put_map_for_read_nio(struct pxm_bdev *bd, struct nio *nio)
{
    const u32 sec = (u32)bd->ftl_sector;
    for (s32 i = 0; i < nio->cnt;) {
        const u32 pbn = (u32)(nio->iou[i].offset >> bd->block_shift);
        u32 bytes = 0;
        for (; i < nio->cnt && (u32)(nio->iou[i].offset >> bd->block_shift) == pbn; i++)
            bytes += (u32)nio->iou[i].len;
        qftl_btu_put_map(bd->ftl, pbn, bytes / sec);
    }
}

void count_read(struct pxm_bdev *bd, const struct bd_nio_area *a, int status)
{
    const u64 bytes = (u64)a->req.count * UNIT;
    if (!status) {
        bdev_stat_add(&bd->stats, BST_RD_PROCESSED, 1);
        bdev_stat_add(&bd->stats, BST_BYTES_READ, bytes);
    } else {
        bdev_stat_add(&bd->stats, BST_RD_FAILED, 1);
        bdev_stat_add(&bd->stats, BST_BYTES_RD_FAILED, bytes);
    }
}

/* The nio and its credit go back before the request ends, so that once the
 * device has no request in flight it holds no read nio either. */
static void read_finish(struct nio *nio, int status, bool credit)
{
    struct bd_nio_area *a = BD_NIO(nio);
    struct pxm_bdev *bd = a->bdev;
    struct ioctx ctx = a->ioc;
    count_read(bd, a, status);
    if (credit)
        qftl_put_badblock_credit(bd->ftl, 1);
    ndm_put_io(nio);
    bdev_stat_add(&bd->stats, BST_NIO_FREED, 1);
    ioctx_endio(bd, &ctx, status);
}

static u32 failed_units(const struct nio *nio)
{
    u32 n = 0;
    if (!(nio->status & NIO_STATUS_NEED_ESTATUS_SCAN))
        return 0;
    for (s32 i = 0; i < nio->cnt; i++)
        n += !ST_GOOD(nio->iou[i].p0_status);
    return n;
}

void read_done(struct nio *nio, int status)
{
    struct bd_nio_area *a = BD_NIO(nio);
    struct pxm_bdev *bd = a->bdev;
    struct btu_device *btu = bd->ftl;
    const bool internal = nio_contains_ftl_internal_ios(nio), host = !internal;
    if (host)
        put_map_for_read_nio(bd, nio);

    const u32 failed = failed_units(nio);
    u32 e = bd->raid ? failed : 0;
    if (!bd->raid && failed)
        ndm_inc_rd_error_stats(bd->zone, NDM_RD_ERR_UNRECOV_RAID);
    e += a->rebuild;

    /* A zone without parity checks its attributes too: nothing can repair
     * a mismatch there, so the read fails. Data of a read that failed as a
     * whole have no checksums to compare. */
    bool dpp_bad = false;
    if (!e && !status && nio->cnt && (nio->flags & BD_RD_FLAG_DPP)) {
        u32 handed = 0;
        const u32 flags = bd->raid && host ? DPP_CHK_RESUBMIT | DPP_CHK_RELOCATE : 0;
        if (check_nio_for_dpp_errors(btu, nio, &a->ioc, bd->data_attr_type, a->req.exp_attr, nullptr, nullptr,
                                     flags, &handed)) {
            if (handed)
                return;
            dpp_bad = true;
            if (!bd->raid)
                ndm_inc_rd_error_stats(bd->zone, NDM_RD_ERR_UNRECOV_DPP);
        }
    }
    bool queued = false;
    if (e && host) {
        const int rc = qftl_add_badblock_work_read_resubmit(btu, nio, &a->ioc, nio->op, 1, 0);
        if (rc) {
            PXM_ERR(bd->dbg, "Raid resubmission failed ret %d\n", rc);
            e = 0;
        }
        queued = !rc;
    }
    if (host && (nio->status & NIO_STATUS_NEED_ESTATUS_SCAN) && !a->rebuild) {
        for (s32 i = 0; i < nio->cnt; i++) {
            const u32 st = nio->iou[i].p0_status & 0xF;
            if (!st)
                continue;
            const u32 pbn = (u32)(nio->iou[i].offset >> bd->block_shift);
            qftl_btu_update_err_stats(btu, st, 0);
            qftl_notify_bad_blocks(btu, pbn);
            qftl_add_badblock_work_relocate(btu, pbn, nio->op, st, 0, 0);
        }
    }
    /* The nio now belongs to the recovery work. */
    if (queued)
        return;
    if (e) {
        /* The FTL's own read has no recovery of its own yet. */
        read_finish(nio, -EIO, false);
        return;
    }
    /* A unit that failed, or data that do not match their attribute, must
     * never reach the host as a good read. */
    if (!status && (failed || dpp_bad))
        status = -EIO;
    read_finish(nio, status, bd->raid && host);
}

void do_read(struct pxm_bdev *bd, u32 ns, struct bdev_stats *stats, struct ioctx *ctx, u64 start, int count,
             u64 arrival, u32 attr)
{
    const bool credit_held = ioctx_got_bb_credit_for_read(ctx), internal = is_ftl_internal_io(ctx);
    const u64 rps = bd->params.rps ? bd->params.rps : UNIT;
    const u64 sec = bd->ftl_sector / UNIT, rp2 = 2 * rps / UNIT;
    const u64 per = sec < rp2 ? sec : rp2;
    struct iorp rp = {};
    rp.op = NIO_OP_READ;
    rp.io_sz = (u64)count * UNIT;
    rp.num_iounits = rp.num_bufs = (s32)((u64)count / (per ? per : 1));
    struct nio *nio = nullptr;
    int rc = ndm_get_io(bd->zone, &rp, &nio, internal);
    if (rc) {
        PXM_ERR(bd->dbg, "error getting nio op %d iorp.num_iounits %d iorp.io_sz %d iorp.num_bufs %u\n", 0,
                rp.num_iounits, (int)rp.io_sz, (u32)rp.num_bufs);
        bdev_stat_add(stats, BST_RD_FAILED, 1);
        bdev_stat_add(stats, BST_BYTES_RD_FAILED, (u64)count * UNIT);
        ioctx_endio(bd, ctx, rc);
        return;
    }
    struct bd_nio_area *a = BD_NIO(nio);
    a->bdev = bd;
    a->ns = ns;
    a->rebuild = 0;
    bdev_stat_add(stats, BST_NIO_ALLOC, 1);
    if (bd->raid && !credit_held && !internal) {
        rc = qftl_get_badblock_credit(bd->ftl, 1);
        if (rc) {
            bdev_stat_add(stats, BST_RD_FAILED, 1);
            bdev_stat_add(stats, BST_BYTES_RD_FAILED, (u64)count * UNIT);
            ndm_put_io(nio);
            bdev_stat_add(stats, BST_NIO_FREED, 1);
            ioctx_endio(bd, ctx, rc);
            return;
        }
    }
    /* No request on the nio yet. */
    a->ioc.kind = 0;
    ioctx_begin_parse(ctx);
    rc = bio_to_nio_for_read_usb(bd, ctx, attr, nio, start, (u32)count, arrival, nullptr, nullptr);
    ioctx_end_parse(ctx);
    if (rc || !nio->cnt) {
        read_done(nio, rc);
        return;
    }
    if (qftl_rebuild_enabled(bd->ftl)) {
        for (s32 i = 0; i < nio->cnt; i++) {
            if (qftl_btu_pbn_needs_rebuild(bd->ftl, (u32)(nio->iou[i].offset >> bd->block_shift))) {
                nio->flags |= BD_RD_FLAG_REBUILD;
                a->rebuild = 1;
                break;
            }
        }
    }
    nio->flags |= BD_RD_FLAG_HOST;
    nio->bytes = (u32)count * UNIT;
    rc = ndm_submit_io(nio, 0);
    if (rc)
        read_done(nio, rc);
}

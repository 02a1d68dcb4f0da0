/* Completions of sector writes: the map-sector update once a request's
 * data are in the controller, the final completion after the commit with
 * its failure handling, and the completions of the DW-Start and DW-Commit
 * service nios. */
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/bdev/io/bd_nio.h"
#include "ftl/bdev/usb/usb_write.h"
#include "ftl/bdev/wr/bdev_wr.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/usbseg/btu_usbseg.h"
#include "ndm/iocheck.h"

// A sector takes a data unit and a metadata unit, and on RAID a second such pair for its mirrored
// copy, in the order build_sector_units lays them out. So k / stride is the sector's index in the
// request and in req.md: on RAID unit 8 begins sector 2. Changing the unit order there breaks the
// loops here.
static u32 group_stride(const struct pxm_bdev *bd) { return bd->raid ? 4 : 2; }

// Reads the fields back from the record build_metadata left in the nio, not from the map or the
// staging buffer, so it works on success and on failure alike. The sector's record must have been
// built: for a request that stopped part way, callers pass just the sectors before the stop.
void get_metadata_fields(struct pxm_bdev *bd, struct nio *nio, u32 sector, u32 *orig_pbn, u32 *ec, u32 *attr,
                         u32 *seq)
{
    struct bd_nio_area *a = BD_NIO(nio);
    BUG_ON(sector >= BD_NIO_USB_SECTORS);
    const u32 mds = qftl_btu_usb_metadata_size(bd->ftl);
    u8 rec[BD_NIO_USB_MD / 2], twin[BD_NIO_USB_MD / 2];
    // The slot is twice the record's size. twin merely receives the second half, and the fields
    // below come from rec alone.
    usb_deinterleave(a->req.md[sector], mds / 2, rec, twin);
    u32 o, e, d, q;
    // The same test picks the layout in build_metadata; the two must agree, or the fields are read
    // from the wrong places.
    if (qftl_vsan_sparse_enabled(bd->ftl)) {
        const struct usb_vcmeta *v = (const struct usb_vcmeta *)rec;
        o = v->pbn, e = v->ec, d = v->dattr, q = v->sq;
    } else {
        const struct usb_meta *m = (const struct usb_meta *)rec;
        o = m->pbn, e = m->ec, d = m->dattr, q = m->sq;
    }
    *orig_pbn = o;
    *ec = e;
    // Null is allowed for these two: dropping map references needs just the block and ec.
    if (attr)
        *attr = d;
    if (seq)
        *seq = q;
}

u32 get_parity_num_ious(struct pxm_bdev *, const struct layout_offsets *record)
{
    BUG_ON(record->count == ~0u);
    return record->count;
}

/* ---- Early completion: the map sectors --------------------------------------- */

static void header_map_done_cb(void *arg, int status, u32, struct mt_update_map_desc *)
{
    usb_header_map_update_done((struct nio *)arg, status);
}

// Runs when the segment map update started by usb_dwwrite_early_done ends. Marking the header
// block makes later requests to the same write buffer skip that update. Looking at one unit per
// sector is enough, since the mirrored copy lies in the same write buffer and gives the same
// header block.
void usb_header_map_update_done(struct nio *nio, int status)
{
    struct pxm_bdev *bd = BD_NIO(nio)->bdev;
    const u32 stride = group_stride(bd);
    for (s32 k = 0; k < nio->cnt; k += (s32)stride)
        qftl_btu_set_usb_header(bd->ftl, usb_header_pbn(bd, nio->iou[k].offset));
    usb_write_done(nio, status);
}

void usb_dwwrite_early_done(struct nio *nio)
{
    struct bd_nio_area *a = BD_NIO(nio);
    struct pxm_bdev *bd = a->bdev;
    struct btu_device *btu = bd->ftl;
    const u32 stride = group_stride(bd), mds = qftl_btu_usb_metadata_size(btu);
    const bool qc = qftl_btu_ns_qcache_enabled(btu, a->ns);
    const u32 cls = ioctx_get_io_attr(&a->ioc);
    // Set before the first map change, because final_done reads it to tell whether the request may
    // still be resubmitted or failed.
    a->req.usb_flags |= USB_REQ_EARLY;

    int err = 0;
    bool collision = false;
    u32 hdr = 0, visited = 0, written = 0, dropped = 0, failed = 0, noseq = 0;
    for (s32 k = 0; k < nio->cnt; k += (s32)stride) {
        const struct iounit *u = &nio->iou[k];
        // A group skipped here is missing from visited, so the check after the loop stops the
        // kernel rather than let a sector go unmapped.
        if ((u32)u->len == mds || !u->offset)
            continue;
        BUG_ON(u->len != (s32)bd->ftl_sector);
        const u32 i = (u32)k / stride;
        // With a block_sector_shift of 3 and a mask of 7, start 21 and i 4 give sector 25: block
        // 3, sector 1 within it.
        const u64 lsec = a->req.start + i;
        const u64 lbn = lsec >> bd->block_sector_shift;
        const u32 sib = (u32)(lsec & bd->block_sector_mask);
        u32 orig = 0, ec = 0, dattr = 0, seq = 0;
        get_metadata_fields(bd, nio, i, &orig, &ec, &dattr, &seq);
        visited++;
        bool group_err = false;
        // bio_usb_write found the block mapped but let its lock go, so the original block may
        // still be 0 by the time the record was built. The loop carries on after the error, so the
        // remaining sectors' map references are settled too.
        if (qc && !orig) {
            err = -EAGAIN;
            group_err = true;
        }
        /* Only a caching namespace hands out a map sector without a sequence. */
        const bool has_seq = !(qc && !orig && seq == 0xFFFF);
        if (has_seq) {
            qftl_lock_lbn(btu, a->ns, lbn, nullptr);
            if (ioctx_should_update_map(&a->ioc)) {
                u8 coll = 0;
                const int rc = qftl_write_map_sector(btu, a->ns, lbn, cls, dattr, orig, ec, sib,
                                                     u->offset / bd->ftl_sector, &coll);
                if (!rc) {
                    ioctx_mark_ksects_inserted(&a->ioc, i, 1);
                    written++;
                } else {
                    failed++;
                }
                if (coll) {
                    PXM_INFO(bd->dbg_usb, "usb collison lbn %u:%llu sector %llu\n", a->ns,
                             (unsigned long long)lbn, (unsigned long long)(u->offset / bd->ftl_sector));
                    collision = true;
                }
                bd->usbw->sectors_written.fetch_add(1);
            } else {
                // The map is not to be changed for this request, so the reference
                // qftl_init_map_sector took is given back instead of being turned into a map
                // entry.
                qftl_map_sector_drop_ref(btu, a->ns, lbn, orig, ec);
                dropped++;
            }
            qftl_unlock_lbn(btu, a->ns, lbn, nullptr);
        } else {
            BUG_ON(!qc);
            noseq++;
        }
        if (!group_err) {
            const u32 h = usb_header_pbn(bd, u->offset);
            // hdr stays 0 when the header blocks met are already marked, and the request then ends
            // below without a segment map update.
            if (!qftl_btu_check_for_usb_header(btu, h) && !collision)
                hdr = h;
        }
    }
    const u32 nsec = a->req.count * 512 / (u32)bd->ftl_sector;
    // Each sector must have ended in exactly one of the four counts. A mismatch means a reference
    // was leaked or settled twice.
    BUG_ON(visited != nsec || written + failed + dropped + noseq != nsec);

    if (hdr && !err) {
        // On 0 the request is ended later by usb_header_map_update_done, so this path neither
        // returns the log entry nor calls usb_write_done.
        const int rc = qftl_btu_update_usb_segment_map(btu, hdr, header_map_done_cb, nio, BD_MT_KIND_USB);
        if (!rc)
            return;
        err = rc;
    }
    // No segment map update will use the entry allocate_usb_and_write reserved, so it goes back
    // before the request ends.
    btu_mtlog_return_entries(btu, 1);
    usb_write_done(nio, err);
}

/* ---- Final completion ---------------------------------------------------------- */

void usb_drop_map_refs(struct pxm_bdev *bd, struct nio *nio, u32 n)
{
    struct bd_nio_area *a = BD_NIO(nio);
    // n counts the leading sectors that hold a reference. If qftl_init_map_sector fails on sector
    // 3, n is 3 and sectors 0 to 2 are dropped; sector 3 has neither a reference nor a record to
    // read.
    for (u32 i = 0; i < n; i++) {
        u32 orig = 0, ec = 0;
        get_metadata_fields(bd, nio, i, &orig, &ec, nullptr, nullptr);
        const u64 lbn = (a->req.start + i) >> bd->block_sector_shift;
        qftl_lock_lbn(bd->ftl, a->ns, lbn, nullptr);
        qftl_map_sector_drop_ref(bd->ftl, a->ns, lbn, orig, ec);
        qftl_unlock_lbn(bd->ftl, a->ns, lbn, nullptr);
    }
}

/* Every sector of the request, counted by its unit groups. */
static void drop_request_map_refs(struct pxm_bdev *bd, struct nio *nio)
{
    const u32 stride = group_stride(bd);
    BUG_ON(nio->cnt % (s32)stride);
    usb_drop_map_refs(bd, nio, (u32)nio->cnt / stride);
}

/* The first failed unit's status and offset; 0 when none reported one. */
static u32 first_failed_unit(const struct nio *nio, u64 *off)
{
    for (s32 k = 0; k < nio->cnt; k++) {
        const struct iounit *u = &nio->iou[k];
        // Just the low four bits count, and plane 0 goes first: p0_status 0x10 with p1_status 0x0B
        // gives 11.
        const u32 st = (u->p0_status & 0xF) ? (u->p0_status & 0xF) : (u->p1_status & 0xF);
        if (st) {
            *off = u->offset;
            return st;
        }
    }
    *off = 0;
    return 0;
}

static void put_credit(struct pxm_bdev *bd, struct nio *nio)
{
    struct bd_nio_area *a = BD_NIO(nio);
    // The flag is cleared with the credit, so a second call gives nothing back. A resubmitted
    // write took no credit and has no flag.
    if (a->req.usb_flags & USB_REQ_CREDIT) {
        a->req.usb_flags &= ~USB_REQ_CREDIT;
        qftl_put_badblock_credit(bd->ftl, 1);
    }
}

static void queue_realign(struct pxm_bdev *bd, struct nio *nio)
{
    // A failure to queue is logged and no more; the completion must still give up the nio.
    const int rc = bdev_add_blocks_for_realign(bd, nio, 2);
    if (rc)
        PXM_ERR(bd->dbg, "add work to realign failed, ret %d\n", rc);
}

// Sorts the outcome into success, resubmission, alternate location and failure. The early flag
// decides who still owns the map references and the log entry: before the early completion they
// are given back here, after it they are already settled.
static void final_done(struct nio *nio, int status)
{
    struct bd_nio_area *a = BD_NIO(nio);
    struct pxm_bdev *bd = a->bdev;
    u64 off = 0;
    const u32 st = first_failed_unit(nio, &off);
    // Both are tested, since a unit can carry a failure while the nio's own status is 0.
    if (!status && !st) {
        put_credit(bd, nio);
        put_nio_user_ref(nio);
        return;
    }
    const bool invalid = nio_mark_pools_blocked_and_update_stats(nio) != 0;
    const bool ended = a->req.usb_flags & USB_REQ_EARLY;
    /* Once the early completion has run, the map holds the sectors and the
     * request is (or is about to be) the host's: it cannot be written
     * again, whatever the status. */
    if (!invalid && !ended && nio_check_for_resubmission(nio)) {
        // The new write reserves its own log entry and map references, so the old ones go back
        // first, while the nio and its records still exist.
        btu_mtlog_return_entries(bd->ftl, 1);
        drop_request_map_refs(bd, nio);
        bdev_send_bios_for_resubmission_and_free_nio(nio, 2);
        return;
    }
    if (!invalid && st >= 10 && st <= 12) {
        /* Programmed at an alternate location: the map update ends the
         * request, and the realign moves the data home. */
        if (!ended)
            usb_dwwrite_early_done(nio);
        queue_realign(bd, nio);
        put_credit(bd, nio);
        // Dropped last, because the early completion and the realign above still read the nio.
        put_nio_user_ref(nio);
        return;
    }
    queue_realign(bd, nio);
    put_credit(bd, nio);
    // The host's request can no longer be failed, so the error is logged and the realign queued
    // above deals with the data.
    if (ended) {
        PXM_ERR(bd->dbg, "Got error %d from NDM for off %llu\n", (int)(st ? st : (u32)status),
                (unsigned long long)off);
        put_nio_user_ref(nio);
        return;
    }
    drop_request_map_refs(bd, nio);
    btu_mtlog_return_entries(bd->ftl, 1);
    usb_write_done(nio, -EIO);
    put_nio_user_ref(nio);
}

void usb_dwwrite_final_done(struct nio *nio, int status)
{
    // Fetched before final_done, which may free the nio. The in-flight count drops after it, so
    // usb_force_commit_and_drain does not return while a completion is still at work. fetch_sub
    // gives the old value, so 1 means this was the last write.
    struct usb_dev *uw = BD_NIO(nio)->bdev->usbw;
    final_done(nio, status);
    if (uw->inflight.fetch_sub(1) == 1)
        wake_up(&uw->inflight_wq);
}

/* ---- Service nios --------------------------------------------------------------- */

static struct dppbuf_desc *dpp_of(struct dmadesc *d)
{
    // Steps back from the embedded descriptor to the buffer holding it. Null stays null, as for
    // the second plane of a single-plane write buffer.
    return d ? (struct dppbuf_desc *)((u8 *)d - offsetof(struct dppbuf_desc, d)) : nullptr;
}

void usb_post_commit_cleanup(struct nio *nio)
{
    struct pxm_bdev *bd = BD_NIO(nio)->bdev;
    for (s32 k = 0; k < nio->cnt; k++) {
        const struct iounit *u = &nio->iou[k];
        if (!(u->flags & USB_IOU_COMMIT))
            continue;
        const u32 planes = (u->flags & USB_IOU_TWO_PLANES) ? 2 : 1;
        // Covers the blocks of all planes from the unit's offset: two planes with an fb_per_wb of
        // 32 put 64 blocks. DW-Start units are skipped above, so the blocks stay held until the
        // commit ends.
        qftl_btu_put_blocks(bd->ftl, planes * bd->ftl->d.fb_per_wb, (u32)(u->offset >> bd->block_shift));
    }
}

void usb_start_commit_final_done(struct nio *nio, int status)
{
    struct pxm_bdev *bd = BD_NIO(nio)->bdev;
    const struct iounit *u = &nio->iou[0];
    const bool commit = u->flags & USB_IOU_COMMIT;
    const u32 planes = (u->flags & USB_IOU_TWO_PLANES) ? 2 : 1;
    // A DW-Start leaves the staging buffers alone, as sectors are still copied into them. The
    // commit finds them through the nio, because usb_commit_ctx has cleared the context's pointers
    // and the context may already be filling another write buffer.
    if (commit) {
        struct dppbuf_desc *bufs[USB_MAX_PLANES] = {dpp_of(nio->dmadesc[0]), dpp_of(nio->dmadesc[1])};
        ndm_free_multiple_dma_buffer(bd->zone, bufs, bd->usbw->dma_pool, (s32)planes);
    }
    nio->dmadesc[0] = nio->dmadesc[1] = nullptr;
    u64 off = 0;
    if (status || first_failed_unit(nio, &off)) {
        nio_mark_pools_blocked_and_update_stats(nio);
        queue_realign(bd, nio);
    } else if (commit) {
        for (s32 k = 0; k < nio->cnt; k++)
            if (nio->iou[k].flags & USB_IOU_COMMIT)
                qftl_btu_set_usb_alloc_data(bd->ftl, (u32)(nio->iou[k].offset >> bd->block_shift));
    }
    if (commit)
        usb_post_commit_cleanup(nio);
    // Comes last: once back in the pool, the nio can be taken and rewritten by another context.
    usb_put_service_nio(bd, nio);
}

/* A sector write from the request entry until its units are submitted:
 * the caching namespace's refusals, and the nio, waits, credits and
 * metadata-log entry a request takes, given back in reverse on failure. */
#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/bdev/io/bd_nio.h"
#include "ftl/bdev/io/bdev_io.h"
#include "ftl/bdev/usb/usb_write.h"
#include "ftl/bdev/wr/bdev_wr.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/sched.h"
#include "ndm/sch_helper.h"

/* ---- Entry --------------------------------------------------------------------- */

static void fill_area(struct pxm_bdev *bd, struct nio *nio, u32 ns, struct ioctx *ctx, u64 start, u32 count,
                      u64 arrival, struct usb_ctx *uc)
{
    struct bd_nio_area *a = BD_NIO(nio);
    a->bdev = bd;
    a->user_ref.store(0);
    a->map_ref.store(0);
    a->dma_ref.store(0);
    a->ended.store(0);
    a->rebuild = 0;
    a->nblocks = 0;
    a->ns = ns;
    a->req.start = start;
    a->req.count = count;
    a->req.arrival = arrival;
    a->req.usb = uc;
    a->req.usb_flags = 0;
    // A copy taken before the data are walked. The submission gets a copy of its own, so the
    // completions start from an unmoved context.
    a->ioc = *ctx;
}

// Each step runs only while rc is 0, and credit and entry record what must be given back. On 0 the
// nio belongs to the completions and may already be gone; on an error it has been put and the
// caller ends the request.
int allocate_usb_and_write(struct pxm_bdev *bd, u32 ns, struct ioctx *ctx, u64 start, u32 attr, u32 count,
                           u64 arrival, u32 resubmit)
{
    struct btu_device *btu = bd->ftl;
    struct usb_dev *uw = bd->usbw;
    const u32 copies = bd->raid ? 2 : 1;
    const u32 nsec = count * 512 / (u32)bd->ftl_sector;

    // Spreads writers over the contexts in turn. fetch_add returns the old value, so with 4
    // contexts and next at 0 the first writer gets context 1 and the fourth context 0.
    struct usb_ctx *uc = &uw->ctx[(uw->next.fetch_add(1) + 1) % uw->nctx];

    struct iorp rp = {};
    rp.op = NIO_OP_DW;
    // With 512-byte sectors, a count of 8 on RAID gives 8 * 2 * 2 = 32 units and an io_sz of 8192
    // bytes; metadata units are not part of io_sz.
    rp.num_iounits = (s32)(nsec * 2 * copies);
    rp.num_bufs = rp.num_iounits;
    rp.io_sz = (u64)count * 512 * copies;
    struct nio *nio = nullptr;
    int rc = ndm_get_io(bd->zone, &rp, &nio, is_ftl_internal_io(ctx) ? 1 : 0);
    if (rc) {
        PXM_ERR(bd->dbg, "error getting nio op %d iorp.num_iounits %d iorp.io_sz %d iorp.num_bufs %u\n", 1,
                rp.num_iounits, (int)rp.io_sz, (u32)rp.num_bufs);
        return rc;
    }
    fill_area(bd, nio, ns, ctx, start, count, arrival, uc);
    bdev_stat_add(&bd->stats, BST_NIO_ALLOC, 1);
    // build_sector_units checks its unit total against this count. It also clears each unit it
    // fills, so clearing the first is enough here.
    nio->cnt = rp.num_iounits;
    memset(&nio->iou[0], 0, sizeof(nio->iou[0]));

    bool credit = false, entry = false;
    rc = qftl_btu_wait_for_erase(btu);
    // A resubmitted write skips the blocked-DU wait and the bad-block credit; its flags then stay
    // 0 and put_credit has nothing to return.
    if (!rc && !resubmit) {
        rc = qftl_btu_wait_for_blocked_du(btu);
        if (!rc) {
            rc = qftl_get_badblock_credit(btu, 1);
            credit = rc == 0;
        }
    }
    if (!rc)
        rc = rate_limit_get_credit(btu->usb_rl_id, nsec);
    if (!rc) {
        const u64 B = 1ull << bd->block_sector_shift;
        // Charged in whole blocks. With 8 sectors a block, start 5 and count 8 give 21 / 8 - 0 = 2
        // blocks, hence 16 sectors, or 32 on RAID.
        const u64 blocks = ((start + B + count) >> bd->block_sector_shift) - (start >> bd->block_sector_shift);
        rc = rate_limit_get_credit(btu->reg_rl_id, blocks * B * copies);
    }
    if (!rc) {
        rc = btu_mtlog_reserve_entries(btu, 1, BD_MT_KIND_USB);
        entry = rc == 0;
    }
    u32 force = 0, deactivated = 0;
    if (!rc) {
        struct bd_nio_area *a = BD_NIO(nio);
        // Must be in place before the submission, as the completions can run before it returns.
        // final_done drops one of the two references.
        a->user_ref.store(2);
        a->req.usb_flags = credit ? USB_REQ_CREDIT : 0;
        nio->op = NIO_OP_DW;
        nio->status = 0;
        nio->early_end_io = usb_dwwrite_early_done;
        nio->end_io = usb_dwwrite_final_done;
        nio->end_io_data = 0;
        nio->flags = NIO_FLAG_USB_IOUS | NIO_FLAG_IOU_DMABUF;
        if (!resubmit) {
            nio->flags |= NIO_FLAG_USER_IO;
            nio->bytes = count * 512;
        }
        if (qftl_get_usb_seq_hit_state(btu))
            for (u32 i = 0; i < nsec; i++)
                qftl_wait_for_l4_seq_rollover(btu, ns, (start + i) >> bd->block_sector_shift);
        struct ioctx cur = *ctx;
        // Raised before the submission because the final completion lowers it. When the submission
        // fails that completion does not run, so the count is lowered here with the same wake-up.
        uw->inflight.fetch_add(1);
        rc = alloc_usb_sectors_and_submit_dwwrites(bd, uc, &force, &deactivated, ns, start, attr, count, &cur, nio);
        if (rc && uw->inflight.fetch_sub(1) == 1)
            wake_up(&uw->inflight_wq);
    }
    // Still set just when the submission ended without acting on the request itself. It is acted
    // on here, after the context's semaphore has been let go.
    if (force)
        dw_aggr_force_commit(bd, 0, 1, 1, 0);
    // Credits add up over all the attempts to start a write buffer, so they are settled once,
    // whether or not the write went through.
    if (deactivated)
        qftl_btu_get_gc_credits_for_deactivated_seg(btu, deactivated);
    if (bd->params.dfc_fn)
        bd->params.dfc_fn(bd->zone, (int)count);
    // The map references were already dropped by the submission, so what remains is the log entry,
    // the credit and the nio, which goes last.
    if (rc) {
        if (entry)
            btu_mtlog_return_entries(btu, 1);
        if (credit)
            qftl_put_badblock_credit(btu, 1);
        ndm_put_io(nio);
        bdev_stat_add(&bd->stats, BST_NIO_FREED, 1);
    }
    return rc;
}

// On 0 the completions end the request. On an error nothing has been ended yet, and do_usb_write
// does it.
int bio_usb_write(struct pxm_bdev *bd, u32 ns, struct ioctx *ctx, u64 start, u32 attr, u32 count, u64 arrival,
                  u32 resubmit)
{
    struct btu_device *btu = bd->ftl;
    /* No sector-write set-up (no FTL started under the device): nothing
     * could take the write. */
    if (!btu || !bd->usbw)
        return -EIO;
    if (qftl_btu_ns_qcache_enabled(btu, ns)) {
        const u32 cond = ioctx_get_io_cond(ctx);
        if (cond != 1) {
            PXM_ERR(bd->dbg, "%s:%d start %d:%ld->+%d cond %d\n", __func__, __LINE__, (int)ns, (long)start,
                    (int)count, (int)cond);
            dump_stack();
            return -EINVAL;
        }
        // With 8 sectors a block, start 6 and count 4 check blocks 0 and 1. A single unmapped
        // block refuses the whole request before anything is taken.
        const u64 first = start >> bd->block_sector_shift, last = (start + count - 1) >> bd->block_sector_shift;
        for (u64 lbn = first; lbn <= last; lbn++) {
            u32 pbn = 0, a = 0;
            qftl_lock_lbn(btu, ns, lbn, nullptr);
            qftl_btu_read_map_pbn(btu, ns, lbn, &pbn, &a);
            // The lock is held for one lookup at a time, so a mapping can change afterwards;
            // usb_dwwrite_early_done therefore tests the original block again.
            qftl_unlock_lbn(btu, ns, lbn, nullptr);
            if (!pbn)
                return -EAGAIN;
        }
    }
    return allocate_usb_and_write(bd, ns, ctx, start, attr, count, arrival, resubmit);
}

void do_usb_write(struct pxm_bdev *bd, u32 ns, struct bdev_stats *stats, struct ioctx *ctx, u64 start, int count,
                  u64 arrival, u32 resubmit, u32 attr)
{
    bdev_stat_add(stats, BST_RR_RECEIVED, 1);
    const int rc = bio_usb_write(bd, ns, ctx, start, attr, (u32)count, arrival, resubmit);
    // Past this point the request has been ended by nobody else, so ending it below cannot
    // complete it twice.
    if (!rc)
        return;
    bdev_stat_add(stats, BST_BYTES_WR_FAILED, (u64)count * 512);
    bdev_stat_add(stats, BST_WR_FAILED, 1);
    ioctx_endio(bd, ctx, rc);
}

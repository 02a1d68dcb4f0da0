/* The completions every write path of the block device ends through: the
 * map update of a written nio, the end of its request, giving back what a
 * failed write held, and the failure bookkeeping that blocks a pool and
 * asks the bad-block handler to realign or relocate. */
#include "ftl/bdev/wr/bdev_wr.h"

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/bdev/io/bdev_io.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/core/ftl_ndm.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ndm/sch_helper.h"
#include "kplat/sched.h"

// Same bit values as USB_IOU_TWO_PLANES and USB_IOU_COMMIT in usb_write.h; both sets test the
// flags word of an I/O unit, so they have to stay equal.
#define IOU_TWO_PLANES 0x2000u
#define IOU_COMMIT 0x20u
#define LAYOUT_BBR 2u
#define LAYOUT_DEFAULT 1u

// The plane loops below are bounded by this, so the plane 1 status of a unit without the two-plane
// flag is never looked at.
static u32 unit_planes(const struct pxm_bdev *bd, const struct iounit *u)
{
    return (u->flags & IOU_TWO_PLANES) ? bd->num_planes : 1;
}

// Returns the whole status byte; callers mask it with 0xf before comparing, and the realign work
// is handed the unmasked value.
static u8 plane_status(const struct iounit *u, u32 p) { return p ? u->p1_status : u->p0_status; }

/* Blocks between a block of plane 0 and its twin on plane 1. */
static u32 plane_stride(const struct pxm_bdev *bd) { return (u32)(bd->params.erase_block_size / bd->ftl_block); }

// fetch_sub returns the count before the drop, so 1 means this was the last holder. The nio must
// not be touched after the call unless the caller holds another reference.
void put_nio_user_ref(struct nio *nio)
{
    struct bd_nio_area *a = BD_NIO(nio);
    struct pxm_bdev *bd = a->bdev;
    if (a->user_ref.fetch_sub(1) != 1)
        return;
    // Counted as freed only after the nio has gone back, because wait_for_pending takes equal
    // counters to mean that nothing is outstanding. bd was read beforehand, since the area belongs
    // to the nio.
    ndm_put_io(nio);
    bdev_stat_add(&bd->stats, BST_NIO_FREED, 1);
}

// Ends the request but keeps the nio: the caller still owes its put_nio_user_ref. The ended flag
// set here also tells the resubmission path that the host has its answer already.
void free_bio(struct pxm_bdev *bd, struct bdev_stats *stats, struct nio *nio, int status)
{
    struct bd_nio_area *a = BD_NIO(nio);
    /* Two ends of one request would hand the host its buffer twice. */
    BUG_ON(a->ended.exchange(1));
    const u64 bytes = (u64)a->req.count * 512;
    if (!status) {
        bdev_stat_add(stats, BST_BYTES_WRITTEN, bytes);
        bdev_stat_add(stats, BST_WR_PROCESSED, 1);
    } else {
        bdev_stat_add(stats, BST_BYTES_WR_FAILED, bytes);
        bdev_stat_add(stats, BST_WR_FAILED, 1);
    }
    ioctx_endio(bd, &a->ioc, status);
}

void usb_write_done(struct nio *nio, int status)
{
    struct pxm_bdev *bd = BD_NIO(nio)->bdev;
    free_bio(bd, &bd->stats, nio, status);
    put_nio_user_ref(nio);
}

// Drops the reference kept for the map update. A submitted write-through nio starts with three:
// the submitter's, the final completion's and this one.
void map_update_done(struct nio *nio, int status)
{
    struct pxm_bdev *bd = BD_NIO(nio)->bdev;
    free_bio(bd, &bd->stats, nio, status);
    put_nio_user_ref(nio);
}

static void map_update_durable(void *arg, int status, u32, struct mt_update_map_desc *)
{
    map_update_done((struct nio *)arg, status);
}

// Asked per block before its map entry changes. A yes also marks the block's sectors as inserted
// in the request context: with a block_sector_shift of 3, lbn 5 marks the 8 sectors from 40.
int mapit_should_update(void *state, u32, u64 lbn)
{
    struct mapit_state *st = (struct mapit_state *)state;
    struct bd_nio_area *a = BD_NIO(st->nio);
    if (!ioctx_should_update_map(&a->ioc))
        return 0;
    const u32 units = 1u << st->bd->block_sector_shift;
    ioctx_mark_ksects_inserted(&a->ioc, (u32)(lbn << st->bd->block_sector_shift), units);
    return 1;
}

/* Enters the next request record, or ends at the nio's last block. */
static int mapit_enter_request(struct mapit_state *st, const struct bd_nio_area *a)
{
    const u32 units = 1u << st->bd->block_sector_shift;
    // A nio carries one request, so the second entry is the end of the iteration. By then the
    // blocks handed out must equal nblocks, or the layout and the request range disagree.
    if (st->req >= 0) {
        BUG_ON(st->blk != a->nblocks);
        return -1;
    }
    st->req++;
    // The range is widened to whole blocks. With 8 sectors to a block, start 6 and count 4 give
    // first 0 and end 16, hence two blocks from lbn 0.
    const u64 first = a->req.start & ~(u64)(units - 1);
    const u64 end = (a->req.start + a->req.count + units - 1) & ~(u64)(units - 1);
    st->left = (u32)((end - first) / units);
    st->lbn = first >> st->bd->block_sector_shift;
    return 0;
}

// Call it only after lbn and left have moved past the block being described; that is why the
// first-block test uses lbn - 1 and the last-block test expects left to be 0.
static u16 mapit_position(const struct mapit_state *st, const struct bd_nio_area *a)
{
    const u32 units = 1u << st->bd->block_sector_shift;
    const u64 first = (a->req.start & ~(u64)(units - 1)) >> st->bd->block_sector_shift;
    const bool is_first = st->lbn - 1 == first, is_last = st->left == 0;
    return is_first && is_last ? MTLOG_ATTR_BIO_ONE
           : is_first          ? MTLOG_ATTR_BIO_START
           : is_last           ? MTLOG_ATTR_BIO_END
                               : MTLOG_ATTR_DEFAULT;
}

int mapit_next(void *state, u32 *ns, u64 *lbn, u32 *pbn, u32 *attr, u32 *cond, u16 *pos)
{
    struct mapit_state *st = (struct mapit_state *)state;
    struct pxm_bdev *bd = st->bd;
    const struct bd_nio_area *a = BD_NIO(st->nio);
    *ns = a->ns;
    // left is 0 both before the first block and after the last; mapit_enter_request tells the two
    // apart by the request index.
    if (!st->left && mapit_enter_request(st, a))
        return -1;
    BUG_ON(st->blk >= a->nblocks);
    *lbn = st->lbn++;
    const u32 k = st->blk++;
    /* Blocks rotate over the row's units; a unit holds plane 0's D blocks,
     * then plane 1's. */
    const u32 P = bd->num_planes, D = (u32)bd->wb_data_blocks, W = bd->dw_planes ? bd->dw_planes : 1;
    // Example with P 2, D 3 and W 1: block 4 gives row 0, r 4, unit 0 and j 4. As j is not below
    // D, it becomes 4 % 3 = 1 plus the plane stride, the second data block on plane 1. With W 2,
    // block 3 gives unit 1 and j 1.
    const u32 row = k / (P * D * W), r = k % (P * D * W);
    u32 j = r / W;
    const u32 u = row * W + r % W;
    BUG_ON(j >= P * D || u >= (u32)st->nio->cnt);
    if (j >= D)
        j = j % D + plane_stride(bd);
    *pbn = (u32)(st->nio->iou[u].offset >> bd->block_shift) + j;
    *attr = ioctx_get_io_attr(&a->ioc);
    *cond = ioctx_get_io_cond(&a->ioc);
    // Has to precede mapit_position, which recognises the last block by left being 0.
    st->left--;
    *pos = mapit_position(st, a);
    return 0;
}

// Consumes one user reference, through map_update_done, whether the update succeeds or fails.
// Apart from the FTL's own data, success is reported later by map_update_durable, so the nio is
// left alone after a zero return.
void do_map_update(struct pxm_bdev *bd, struct bdev_stats *, struct nio *nio, u32 delayed, u32 kind)
{
    struct bd_nio_area *a = BD_NIO(nio);
    struct mapit_state st = {};
    st.req = -1;
    st.lbn = ~0ull;
    st.bd = bd;
    st.nio = nio;
    const qftl_map_next_fn next = delayed ? mapit_next_dw : mapit_next;
    // Per plane, marks the block just ahead of the ecc blocks at the write buffer's tail. With 8
    // blocks per buffer, 1 ecc block and pbn 64, that is 64 + 8 - 1 - 1 = 70, plus the stride for
    // plane 1. This relies on the unit starting on a buffer boundary.
    if (!delayed && bd->raid) {
        const u32 per_wb = 1u << bd->blocks_per_wb_shift;
        for (s32 i = 0; i < nio->cnt; i++) {
            const struct iounit *u = &nio->iou[i];
            const u32 pbn = (u32)(u->offset >> bd->block_shift);
            if (btu_layout_get_object(bd->ftl, pbn)->type != LAYOUT_DEFAULT)
                continue;
            BUG_ON(pbn % per_wb);
            for (u32 p = 0; p < unit_planes(bd, u); p++)
                qftl_btu_mark_raid55_map(bd->ftl, pbn + per_wb - bd->ecc_blocks_per_wp - 1 + p * plane_stride(bd),
                                         kind);
        }
    }
    if (nio_contains_ftl_internal_ios(nio)) {
        /* The FTL's own data go straight into its map, unjournalled. */
        const int rc = qftl_btu_update_map_iter(bd->ftl, next, mapit_should_update, &st, nullptr, nullptr,
                                                a->nblocks, a->req.attr, a->req.start, 1, kind);
        // -EROFS is the one error tolerated here, and it is passed on to the request.
        BUG_ON(rc && rc != -EROFS);
        btu_mtlog_wake_mtw_thread_unconditional(bd->ftl);
        /* A read-only map took nothing: the caller must not think it did. */
        map_update_done(nio, rc);
        return;
    }
    const int rc = qftl_btu_update_map_iter(bd->ftl, next, mapit_should_update, &st, map_update_durable, nio,
                                            a->nblocks, a->req.attr, a->req.start, 0, kind);
    // Only a refused update is ended here. Ending an accepted one too would trip the double-end
    // check in free_bio once the callback ran.
    if (rc)
        map_update_done(nio, rc);
}

// Undoes the block references of a write whose map update will not run. Units never placed on
// flash hold none and are skipped.
void put_blocks_for_data_rows(struct nio *nio, u32 delayed)
{
    struct pxm_bdev *bd = BD_NIO(nio)->bdev;
    const u64 bs = bd->ftl_block;
    const u32 per_wb = 1u << bd->blocks_per_wb_shift;
    for (s32 i = 0; i < nio->cnt; i++) {
        const struct iounit *u = &nio->iou[i];
        if (u->offset == IOU_UNPLACED)
            continue;
        const u32 pbn = (u32)(u->offset >> bd->block_shift);
        if (btu_layout_get_object(bd->ftl, pbn)->type != LAYOUT_BBR) {
            const u32 planes = unit_planes(bd, u);
            u64 bytes = (u64)u->len;
            if (bd->raid) {
                if (delayed) {
                    // Units in the last dw_unused_fb blocks of a write buffer give nothing back.
                    // With 8 blocks per buffer and dw_unused_fb 1, that is block index 7.
                    if ((u->offset % bd->wb_bytes) / bs >= per_wb - bd->dw_unused_fb)
                        bytes = 0;
                } else {
                    BUG_ON((u64)u->len != (u64)planes * (bd->wb_bytes - bd->ecc_reserved_bytes));
                    // do_write has already put every block beyond the data ones right after
                    // allocating, so the parity share comes off the length here; counting it again
                    // would drop those references twice.
                    bytes = (u64)u->len - (u64)bd->raid * planes * bd->params.read_block_size;
                }
            }
            if (bytes / bs)
                qftl_btu_put_blocks(bd->ftl, (u32)(bytes / bs), pbn);
            continue;
        }
        /* A replaced block is spread over consecutive units. */
        const u64 want = bs + (bd->raid ? 4 * bd->params.rps : 0);
        u64 sum = 0;
        // Gathers units until their lengths make up exactly one block. With 4096-byte blocks, no
        // RAID and 1024-byte units starting at i = 2, j stops at 6; i is set to 5 so that the
        // loop's increment resumes at 6.
        s32 j = i;
        for (; j < nio->cnt && sum < want; j++)
            sum += (u64)nio->iou[j].len;
        BUG_ON(sum != want);
        qftl_btu_put_blocks(bd->ftl, 1, pbn);
        i = j - 1;
    }
}

// Runs through every placed plane even after an invalid command, so the statistics and blocked
// pools are complete whatever is returned.
int nio_mark_pools_blocked_and_update_stats(struct nio *nio)
{
    struct pxm_bdev *bd = BD_NIO(nio)->bdev;
    int invalid = 0;
    for (s32 i = 0; i < nio->cnt; i++) {
        const struct iounit *u = &nio->iou[i];
        if (u->offset == IOU_UNPLACED)
            continue;
        const u32 pbn = (u32)(u->offset >> bd->block_shift);
        for (u32 p = 0; p < unit_planes(bd, u); p++) {
            const u32 s = plane_status(u, p) & 0xf;
            if (!s)
                continue;
            qftl_btu_update_err_stats(bd->ftl, s, 0);
            if (s == 14) {
                /* The card refused what we sent it: nothing written can be
                 * trusted to be where the map would say. */
                PXM_ERR(bd->dbg, "Got Invalid command status form NDM for offset %llu\n",
                        (unsigned long long)u->offset);
                btu_set_ro(bd->ftl, "Got Invalid command status form NDM for offset %llu\n",
                           (unsigned long long)u->offset);
                invalid = 1;
                continue;
            }
            // These statuses block the pool of the plane's own block, yet wthru_programmed still
            // counts the data as written, and bdev_add_blocks_for_realign queues the move.
            if (s >= 10 && s <= 12) {
                const u32 blk = pbn + p * plane_stride(bd);
                qftl_btu_pool_mark_blocked(bd->ftl, qftl_btu_pbn_to_pool(bd->ftl, blk), blk);
                qftl_notify_bad_blocks(bd->ftl, blk);
            }
        }
    }
    return invalid;
}

int bdev_add_blocks_for_realign(struct pxm_bdev *bd, struct nio *nio, u32 arg)
{
    int rc = 0;
    for (s32 i = 0; i < nio->cnt; i++) {
        const struct iounit *u = &nio->iou[i];
        // Only units carrying the commit stage are considered.
        if (!(u->flags & IOU_COMMIT) || u->offset == IOU_UNPLACED)
            continue;
        const u32 pbn = (u32)(u->offset >> bd->block_shift);
        u8 st[2] = {0, 0};
        u32 mask = 0;
        for (u32 p = 0; p < unit_planes(bd, u); p++) {
            st[p] = plane_status(u, p);
            const u32 s = st[p] & 0xf;
            // One bit per plane: status 0 on plane 0 and 11 on plane 1 give mask 2. Both planes
            // then go out in a single realign request.
            if (s >= 10 && s <= 12)
                mask |= 1u << p;
            // Status 9 queues a relocation of that plane's block and also makes
            // nio_check_for_resubmission ask for a rewrite. -EEXIST is not treated as a failure.
            if (s == 9) {
                const int r = qftl_add_badblock_work_relocate(bd->ftl, pbn + p * plane_stride(bd), 2, st[p], 0, 0);
                if (r && r != -EEXIST)
                    PXM_ERR(bd->dbg, "add work to relocate failed, ret %d\n", r);
            }
        }
        if (mask)
            rc = qftl_add_badblock_work_realign(bd->ftl, bd, pbn, mask, nio->op, st, arg, 1);
    }
    return rc;
}

// One such plane is enough to send the whole request again. final_write_done asks this only when
// no invalid command was reported, as that case fails the request instead.
int nio_check_for_resubmission(struct nio *nio)
{
    struct pxm_bdev *bd = BD_NIO(nio)->bdev;
    for (s32 i = 0; i < nio->cnt; i++) {
        const struct iounit *u = &nio->iou[i];
        if (u->offset == IOU_UNPLACED)
            continue;
        for (u32 p = 0; p < unit_planes(bd, u); p++) {
            const u32 s = plane_status(u, p) & 0xf;
            if (s == 8 || s == 9)
                return 1;
        }
    }
    return 0;
}

int nio_contains_ftl_internal_ios(struct nio *nio) { return is_ftl_internal_io(&BD_NIO(nio)->ioc) ? 1 : 0; }

int nio_contains_ftl_internal_bios(struct nio *nio) { return nio_contains_ftl_internal_ios(nio); }

// The write-through caller returns its metalog entries and blocks before coming here; this
// function deals with the request, its bad-block credit on refusal, and the remaining references.
void bdev_send_bios_for_resubmission_and_free_nio(struct nio *nio, u32 arg)
{
    struct bd_nio_area *a = BD_NIO(nio);
    struct pxm_bdev *bd = a->bdev;
    bdev_stat_add(&bd->stats, BST_WR_RESUBMITTED, 1);
    // Queued while this function still holds a reference, because the nio's units and statuses are
    // read for it.
    const int rr = bdev_add_blocks_for_realign(bd, nio, arg);
    if (rr)
        PXM_ERR(bd->dbg, "add work to realign failed, ret %d\n", rr);
    /* A sector write acknowledged at its early completion is the host's
     * already: nothing is left to end, and the early path has dropped its
     * reference. */
    const bool ended = a->ended.load();
    if (!ended) {
        const int rc = qftl_add_badblock_work_write_resubmit(bd->ftl, bd, ioctx_get_cbdata(&a->ioc), a->req.start,
                                                             nio->op, ioctx_get_cbtype(&a->ioc), 1, a->ns,
                                                             ioctx_get_extent_start(&a->ioc), a->req.count);
        // The work was refused, so nobody will rewrite the request: it ends here with that error
        // and its credit goes back.
        if (rc) {
            PXM_ERR(bd->dbg, "add work to resubmit failed, ret %d\n", rc);
            qftl_put_badblock_credit(bd->ftl, 1);
            free_bio(bd, &bd->stats, nio, rc);
        }
    }
    // Tests the value read earlier, not the flag itself: free_bio above may have set the flag
    // since, and rereading it would leave this reference undropped and wait_for_pending waiting
    // forever.
    if (!ended)
        put_nio_user_ref(nio);
    put_nio_user_ref(nio);
}

// Sleeps, so it needs a context that may. New writes should have stopped first, since the loop
// ends only when it sees the allocated and freed counts equal.
void wait_for_pending(struct pxm_bdev *bd)
{
    const char *sn = bd->params.serial_number ? bd->params.serial_number : "";
    int slept = 0;
    /* No time limit: every nio the device took comes back through its own
     * completion, and the teardown may not go on before. */
    while (bd->stats.w[BST_NIO_ALLOC].load() != bd->stats.w[BST_NIO_FREED].load()) {
        if (!slept)
            PXM_INFO(bd->dbg, "SN %s: WARNING. Waiting for Pending IO to get cleared\n", sn);
        msleep(1);
        slept++;
    }
    // slept counts one-millisecond sleeps, so the time logged is approximate.
    if (slept)
        PXM_INFO(bd->dbg, "SN %s: WARNING. Pending IO cleared (%d ms)\n", sn, slept);
}

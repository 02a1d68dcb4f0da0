/* The management character device's ioctls: whole command words, type
 * 0xA6. Version, information, statistics, offline and online are served;
 * other words are refused. */
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/blk/bdev_blk.h"
#include "ftl/bdev/scsi/bdev_scsi.h"
#include "ftl/bdev/mgmt/bdev_prepare.h"
#include "ftl/bdev/mgmt/bdev_rawop.h"
#include "ftl/bdev/mgmt/bdev_serase.h"
#include "ftl/src/core/btu_files.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/rebuild/btu_rebuild.h"
#include "kplat/mem.h"
#include "kplat/uaccess.h"
#include "ndm/ndm_alt.h"
#include "ndm/ndm_bb.h"
#include "ndm/zone_svc.h"

// Routes each management command word to its handler in three stages. Version, information and
// statistics are answered in any device state; the next group runs once the device is known not to
// be down; prepare, init-done, clear and purge run under the exclusive hold, which is turned back
// into the opener's read reference before returning. The handlers copy a fixed-layout record from
// the caller, call the zone scheduler or the FTL and copy the answer back. Access to the
// application reserve instead builds block requests of its own and waits for them.
#define BDEV_IOC_VERSION 0xC038A601u
#define BDEV_IOC_INFO 0x8080A602u
#define BDEV_IOC_STATS 0x800CA60Fu
#define BDEV_IOC_OFFLINE 0x0000A609u
#define BDEV_IOC_ONLINE 0x0000A60Au
#define BDEV_IOC_PREPARE 0x4038A603u
#define BDEV_IOC_TRIM_ALL 0x0000A604u
#define BDEV_IOC_INIT_DONE 0x0000A60Eu
#define BDEV_IOC_CLEAR 0xC02CA60Cu
#define BDEV_IOC_PURGE 0xC02CA60Du
// The words follow the Linux ioctl layout: number in the low byte, type above it, record size from
// bit 16. Here 0x20 is the 32 bytes of bdev_zone_info, so resizing a record changes its command
// word too.
#define BDEV_IOC_ZONE_INFO 0x8020A605u
#define BDEV_IOC_ZONE_PARAMS 0x8A88A619u
#define BDEV_IOC_BB_QUERY 0xC018A61Cu
#define BDEV_IOC_REBUILD 0x8020A607u
#define BDEV_IOC_FTL_OPS 0xC018A60Bu
#define BDEV_IOC_APP_DATA 0xC020A608u
#define BDEV_IOC_NS_CLEANUP 0x5068A618u
#define BDEV_IOC_RAWOP 0xC038A606u
#define BDEV_IOC_POLL 0x0000A620u
#define BDEV_IOC_USER_NIO 0xC022A61Au
#define BDEV_IOC_USER_NIO_BATCH 0xC00CA61Du
#define BDEV_IOC_MARK_BAD 0x801CA61Bu
#define BDEV_IOC_SET_ALT 0xC011A621u
#define BDEV_IOC_CLEAR_ALT 0x0000A622u
#define BDEV_IOC_SCAN_ALT 0xC05DA61Fu
#define BDEV_DRIVER_VERSION 115

// Matched before the exclusive hold is tried, so none of these words can end in -EBUSY. The
// cleanup word has to be listed as well, or it would fall through to the final refusal.
static const u32 ns_cmds[] = {0x5050A611u, 0x8030A610u, 0x9068A613u, 0x5000A612u, BDEV_IOC_NS_CLEANUP, 0x5050A617u};

// Packed because zone_size sits at byte 12: natural alignment would move it to 16 and grow the
// record from 32 to 40 bytes.
struct __attribute__((packed)) bdev_zone_info {
    u32 read_block_size;
    u32 write_block_size;
    u32 erase_block_size;
    u64 zone_size;
    u32 num_dus;
    u32 reserved_read_bytes;
    u32 capability_mask;
};
static_assert(sizeof(struct bdev_zone_info) == 32);

// result_addr is a user address of its own: the answer goes there, and this record is not written
// back.
struct bdev_bb_query {
    u64 result_addr;
    s64 offset;
    s64 length;
};
static_assert(sizeof(struct bdev_bb_query) == 24);

struct bdev_ftl_op {
    u32 op;
    u32 nsid;
    u64 lbn;
    u32 pbn;
    u32 pad;
};
static_assert(sizeof(struct bdev_ftl_op) == 24);

// offset counts from the start of the reserve, not of the device; buf is a user address.
struct bdev_app_data {
    u32 op;
    u32 pad;
    s64 offset;
    u64 buf;
    u64 length;
};
static_assert(sizeof(struct bdev_app_data) == 32);

#define APP_DATA_READ 0x11
#define APP_DATA_WRITE 0x17

void pxm_bdev_get_info(struct pxm_bdev *bd, struct qftl_device_info *info);
int pxm_bdev_get_stats(struct pxm_bdev *bd, struct qftl_zone_diags *d);
int pxm_bdev_rebuild_status(struct pxm_bdev *bd, struct qftl_rebuild_status *st);
int pxm_bdev_set_offline_mode(struct pxm_bdev *bd);

static int pxm_bdev_set_online(struct pxm_bdev *bd)
{
    s32 st = QFTL_STATE_ADMIN_OFFLINE;
    // Only an administratively offline device may come online. On a mismatch the exchange loads
    // the actual state into st, which is what the refusal below logs. Without an FTL only the
    // state changes.
    if (bd->state.compare_exchange_strong(st, QFTL_STATE_READY)) {
        if (bd->ftl)
            qftl_unset_admin_offline(bd->ftl);
        PXM_INFO(bd->dbg, "Admin online of device ztc%s\n", bd->params.name);
        return 0;
    }
    PXM_INFO(bd->dbg, "SN %s: INFO. Admin online of device ztc%s ignored due to bad state:%d\n",
             bd->params.serial_number ? bd->params.serial_number : "", bd->params.name, st);
    return -EINVAL;
}

static int zone_info(struct pxm_bdev *bd, void __user *uarg)
{
    const struct ndm_zone_params *zp = &bd->params;
    struct bdev_zone_info zi = {(u32)zp->read_block_size, (u32)zp->write_block_size, (u32)zp->erase_block_size,
                                zp->size, zp->num_dus, (u32)zp->read_block_size * zp->reserved_read_blocks,
                                (u32)zp->capability_mask};
    return copy_to_user(uarg, &zi, sizeof(zi)) ? -EFAULT : 0;
}

static int zone_params(struct pxm_bdev *bd, void __user *uarg)
{
    // Asks the scheduler for current values, where zone_info reads the copy cached in bd->params.
    // The record is 0xA88 bytes by its command word, so it lives on the heap, and zeroing keeps
    // stale heap bytes from reaching the caller.
    struct ndm_zone_params *zp = (struct ndm_zone_params *)kzalloc(sizeof(*zp), GFP_KERNEL);
    if (!zp)
        return -ENOMEM;
    int rc = ndm_get_zone_params(bd->zone, zp);
    if (!rc && copy_to_user(uarg, zp, sizeof(*zp)))
        rc = -EFAULT;
    kfree(zp);
    return rc;
}

static int bb_query(struct pxm_bdev *bd, void __user *uarg)
{
    struct bdev_bb_query q;
    if (copy_from_user(&q, uarg, sizeof(q)))
        return -EFAULT;
    struct ndm_bb_result res = {};
    const int rc = ndm_block_is_bad(bd->zone, q.offset, q.length, &res);
    // A non-negative answer delivers the result record, and rc itself becomes the ioctl's return
    // value, so a bad block is reported as a positive number.
    if (rc >= 0 && copy_to_user((void __user *)q.result_addr, &res, sizeof(res)))
        return -EFAULT;
    return rc;
}

static int ftl_ops(struct pxm_bdev *bd, void __user *uarg)
{
    struct bdev_ftl_op r;
    if (copy_from_user(&r, uarg, sizeof(r)))
        return -EFAULT;
    if (r.op != 1 || !bd->ftl)
        return -EINVAL;
    u32 pbn = 0, attr = 0;
    // The map entry is read under its block's lock, so a holder of that lock cannot change it
    // midway. The lock is dropped before the copy to the user, which may fault and sleep.
    qftl_lock_lbn(bd->ftl, r.nsid, r.lbn, nullptr);
    const int rc = qftl_btu_read_map_pbn(bd->ftl, r.nsid, r.lbn, &pbn, &attr);
    qftl_unlock_lbn(bd->ftl, r.nsid, r.lbn, nullptr);
    if (rc)
        return rc;
    // Byte 16 is pbn (4 + 4 + 8 before it); the rest of the caller's record stays as it was.
    return copy_to_user((u8 __user *)uarg + 16, &pbn, sizeof(pbn)) ? -EFAULT : 0;
}

struct app_data_wait {
    struct completion done;
    int status;
};

static void app_data_end_io(struct bio *bio, u32, int err)
{
    struct app_data_wait *w = (struct app_data_wait *)bio->bi_private;
    // The status goes in before the completion: once woken, app_data_block_io may return, and w,
    // which is on its stack, is gone.
    w->status = err;
    complete(&w->done);
}

/* One FTL block of the reserve behind the visible capacity, read or
 * written whole through the request entry. */
static int app_data_block_io(struct pxm_bdev *bd, void *buf, u64 sector, bool write)
{
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    if (!bio)
        return -ENOMEM;
    // The segment and the waiter can live on the stack only because this function does not return
    // before the request has ended.
    struct bio_vec vec = {(u64)(uintptr_t)buf, (u32)bd->ftl_block, 0};
    struct app_data_wait w;
    init_completion(&w.done);
    w.status = 0;
    bio->bi_sector = sector;
    bio->bi_bdev = bd->bdev_handle;
    bio->bi_rw = write ? BIO_RW_WRITE : 0;
    bio->bi_size = (u32)bd->ftl_block;
    bio->bi_io_vec = bio->bi_cur_vec = &vec;
    bio->bi_end_io = app_data_end_io;
    bio->bi_private = &w;
    bio->bi_flags |= BIO_VMAPPED;
    pxm_bdev_make_request(bd->queue, bio);
    wait_for_completion(&w.done);
    bio_put(bio);
    kfree(bio);
    return w.status;
}

static int access_app_data(struct pxm_bdev *bd, void __user *uarg)
{
    struct bdev_app_data r;
    if (copy_from_user(&r, uarg, sizeof(r)))
        return -EFAULT;
    // Testing the length against the reserve first keeps res - r.length from going below zero, and
    // a reserve of 0 refuses everything. The range must also stay in one FTL block: with 4096-byte
    // blocks, offset 4000 and length 200 touch blocks 0 and 1 and are refused.
    const u64 res = bd->app_reserved_bytes, fb = bd->ftl_block;
    /* Each bound on its own: offset + length could wrap past the reserve. */
    if ((r.op != APP_DATA_READ && r.op != APP_DATA_WRITE) || r.offset < 0 || !r.length || !fb || r.length > res ||
        (u64)r.offset > res - r.length || (u64)r.offset / fb != ((u64)r.offset + r.length - 1) / fb)
        return -EINVAL;
    // A write reads the block, changes part of it and writes it back. Two of them interleaved on
    // one block would lose an update, so the semaphore spans the whole sequence.
    down(&bd->app_data_sem);
    int rc = 0;
    u8 *blk = (u8 *)kzalloc(fb, GFP_KERNEL);
    if (!blk)
        rc = -ENOMEM;
    // The reserve is the tail of the logical space. With 4096-byte blocks, offset 5000 rounds down
    // to 4096, which is sector 8 of the reserve, and the data starts at byte 904 of that block.
    // The mask needs a power-of-two block size.
    const u64 sector = ((u64)r.offset & ~(fb - 1)) / 512 + (bd->logical_size - res) / 512;
    if (!rc)
        rc = app_data_block_io(bd, blk, sector, false);
    const u64 at = (u64)r.offset % fb;
    if (!rc && r.op == APP_DATA_READ && copy_to_user((void __user *)r.buf, blk + at, r.length))
        rc = -EFAULT;
    // Only the caller's bytes are laid over the block just read. If that copy fails, nothing is
    // written and the stored block keeps its contents.
    if (!rc && r.op == APP_DATA_WRITE) {
        rc = copy_from_user(blk + at, (const void __user *)r.buf, r.length) ? -EFAULT : 0;
        if (!rc)
            rc = app_data_block_io(bd, blk, sector, true);
    }
    kfree(blk);
    up(&bd->app_data_sem);
    return rc;
}

struct __attribute__((packed)) bdev_mark_bad {
    s64 offset;
    s64 length;
    u32 lane_mask;
    u32 pending;
    u32 reason;
};
static_assert(sizeof(struct bdev_mark_bad) == 28);

// The first 17 bytes (two locations and the skip mask) are the whole input of the set command;
// only a scan uses the rest. Packing puts offsets at byte 17, so the scan fills aligned locals
// that are copied in afterwards.
struct __attribute__((packed)) bdev_alt_scan {
    s64 alt1;
    s64 alt2;
    u8 skip_mask;
    u64 offsets[ALT_SCAN_MAX_OFFSETS];
    u32 count;
    u8 status[8];
};
static_assert(sizeof(struct bdev_alt_scan) == 93);

static int mark_bad(struct pxm_bdev *bd, void __user *uarg)
{
    struct bdev_mark_bad r;
    if (copy_from_user(&r, uarg, sizeof(r)))
        return -EFAULT;
    return ndm_block_mark_bad_common(bd->zone, r.offset, r.length, r.lane_mask, r.pending, r.reason);
}

static int alt_set(struct pxm_bdev *bd, void __user *uarg, bool scan)
{
    struct bdev_alt_scan r;
    const size_t in = scan ? sizeof(r) : 17;
    if (copy_from_user(&r, uarg, in))
        return -EFAULT;
    if (!scan)
        return ndm_set_alternate_write_locations(bd->zone, r.alt1, r.alt2, r.skip_mask);
    /* A scan refused before it looked reports no offsets, not stack bytes. */
    u64 offsets[ALT_SCAN_MAX_OFFSETS];
    memset(offsets, 0xFF, sizeof(offsets));
    u32 count = 0;
    u8 status = 0;
    const int rc = ndm_scan_alternate_write_locations(bd->zone, r.alt1, r.alt2, r.skip_mask, offsets, &count, &status);
    memcpy(r.offsets, offsets, sizeof(offsets));
    r.count = count;
    // The scan yields one status byte; the other seven are cleared rather than echoing the
    // caller's input.
    memset(r.status, 0, sizeof(r.status));
    r.status[0] = status;
    // Copied out whether or not the scan succeeded; its own result is returned after that.
    if (copy_to_user(uarg, &r, sizeof(r)))
        return -EFAULT;
    return rc;
}

static bool is_ns_cmd(unsigned int cmd)
{
    for (u32 c : ns_cmds)
        if (c == cmd)
            return true;
    return false;
}

long pxm_cdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct pxm_bdev *bd = (struct pxm_bdev *)file->private_data;
    void __user *uarg = (void __user *)arg;
    if (((cmd >> 8) & 0xff) != 0xA6)
        return -EINVAL;
    switch (cmd) {
    case BDEV_IOC_VERSION: {
        const u32 v = BDEV_DRIVER_VERSION;
        return copy_to_user(uarg, &v, sizeof(v)) ? -EFAULT : 0;
    }
    case BDEV_IOC_INFO: {
        struct qftl_device_info info;
        pxm_bdev_get_info(bd, &info);
        return copy_to_user(uarg, &info, sizeof(info)) ? -EFAULT : 0;
    }
    case BDEV_IOC_STATS: {
        struct qftl_zone_diags d;
        const int rc = pxm_bdev_get_stats(bd, &d);
        if (rc)
            return rc;
        return copy_to_user(uarg, &d, sizeof(d)) ? -EFAULT : 0;
    }
    default:
        break;
    }
    // Everything below needs a device that is not down; the three queries above do not.
    if (bd->state.load() == QFTL_STATE_DOWN)
        return -ENODEV;
    switch (cmd) {
    case BDEV_IOC_OFFLINE:
        return pxm_bdev_set_offline_mode(bd);
    case BDEV_IOC_ONLINE:
        return pxm_bdev_set_online(bd);
    case BDEV_IOC_ZONE_INFO:
        return zone_info(bd, uarg);
    case BDEV_IOC_ZONE_PARAMS:
        return zone_params(bd, uarg);
    case BDEV_IOC_BB_QUERY:
        return bb_query(bd, uarg);
    case BDEV_IOC_REBUILD: {
        struct qftl_rebuild_status st;
        const int rc = pxm_bdev_rebuild_status(bd, &st);
        if (rc)
            return rc;
        return copy_to_user(uarg, &st, sizeof(st)) ? -EFAULT : 0;
    }
    case BDEV_IOC_FTL_OPS:
        return ftl_ops(bd, uarg);
    case BDEV_IOC_APP_DATA:
        return access_app_data(bd, uarg);
    case BDEV_IOC_RAWOP:
        return pxm_bdev_rawop(bd, uarg);
    case BDEV_IOC_USER_NIO:
        return bdev_execute_user_nio(bd, uarg);
    case BDEV_IOC_USER_NIO_BATCH:
        return bdev_execute_user_nio_batch(bd, uarg);
    case BDEV_IOC_MARK_BAD:
        return mark_bad(bd, uarg);
    case BDEV_IOC_SET_ALT:
        return alt_set(bd, uarg, false);
    case BDEV_IOC_SCAN_ALT:
        return alt_set(bd, uarg, true);
    case BDEV_IOC_CLEAR_ALT:
        ndm_clear_alternate_write_locations(bd->zone);
        return 0;
    case BDEV_IOC_POLL:
        ndm_poll_for_pending_ios(bd->zone);
        return 0;
    default:
        break;
    }
    if (is_ns_cmd(cmd)) {
        /* No device runs in sparse mode: only the cleanup passes. */
        return cmd == BDEV_IOC_NS_CLEANUP ? 0 : -EINVAL;
    }
    // Unknown words are turned away here, before they could disturb the hold.
    if (cmd != BDEV_IOC_PREPARE && cmd != BDEV_IOC_TRIM_ALL && cmd != BDEV_IOC_INIT_DONE && cmd != BDEV_IOC_CLEAR &&
        cmd != BDEV_IOC_PURGE)
        return -EINVAL;
    /* The opener's read reference becomes the exclusive hold: any other
     * user of the partition refuses the command. */
    if (try_upgrade_to_dev_write_lock(bd))
        return -EBUSY;
    // From here on results go through rc: a direct return would skip the downgrade and leave the
    // device held exclusively.
    long rc;
    switch (cmd) {
    case BDEV_IOC_PREPARE:
        rc = pxm_bdev_do_prepare(bd, uarg);
        break;
    case BDEV_IOC_INIT_DONE:
        PXM_ASSERT(!bd->blk_major || bd->disk->major == (u32)bd->blk_major);
        // Without a registered block major there is nothing to announce, and the command is
        // refused.
        rc = bd->blk_major ? 0 : -EINVAL;
        if (!rc)
            vmklnx_block_init_done(bd->blk_major);
        break;
    case BDEV_IOC_CLEAR:
        rc = pxm_admin_clear(bd, uarg);
        break;
    case BDEV_IOC_PURGE:
        rc = pxm_admin_purge(bd, uarg);
        break;
    default:
        /* Trim-all is never served. */
        rc = -EOPNOTSUPP;
        break;
    }
    downgrade_to_dev_read_lock(bd);
    return rc;
}

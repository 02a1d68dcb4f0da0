/* Raw operations on a zone's flash, below the FTL: read, write and erase
 * of whole blocks through one early request, and the bad-block, mark-bad,
 * offset and meta-area queries of the scheduler. Ranges are bounded by the
 * zone, and by the meta area for its reads. */
#include "ftl/bdev/mgmt/bdev_rawop.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/ftl_ndm.h"
#include "kplat/mem.h"
#include "kplat/uaccess.h"
#include "ndm/ndm_lifecycle.h"

// Carries out one raw operation per call, chosen by a single bit in the caller's record. Reads,
// writes and erases are checked against the zone geometry, then pass through raw_submit, which
// obtains an early request, lets a fill callback describe the units, submits it and gives it back.
// The remaining operations query or mark the scheduler's state directly and return their answer in
// the record, the user buffer or the return value.
#define RAW_READ 0x01
#define RAW_WRITE 0x02
#define RAW_ERASE 0x04
#define RAW_BB_QUERY 0x08
#define RAW_MARK_BAD 0x10
#define RAW_OFFSET_INFO 0x20
#define RAW_META_READ 0x40
#define RAW_NIO_FLAGS_ADD 0x20000
#define RAW_WLFIX_FLAGS (0x8000 | 0x10000)
#define RAW_WRITE_IOU_FLAG 0x1000000

// Serves as input and output: the bad-block query overwrites length, and the offset query
// overwrites op, plane_mask, length and out.
struct raw_op {
    u32 op;
    u32 plane_mask;
    u64 offset;
    u64 buf;
    u32 length;
    u32 nio_flags;
    u32 iou_flags;
    u32 reserved;
    u32 out[4];
};
static_assert(sizeof(struct raw_op) == 56);

static int raw_submit(struct pxm_bdev *bd, u32 nio_op, const struct raw_op *r, u32 units, u32 descs,
                      void (*fill)(struct nio *io, const struct raw_op *r, const struct ndm_zone_params *zp,
                                   u8 *buf),
                      u8 *buf)
{
    struct early_iorp rp = {};
    rp.op = nio_op;
    rp.num_iounits = (s32)units;
    rp.num_bufs = (s32)descs;
    struct nio *io = nullptr;
    int rc = ndm_get_early_io(bd->zone, &rp, &io);
    if (rc)
        return rc;
    io->op = nio_op;
    io->flags = r->nio_flags | RAW_NIO_FLAGS_ADD;
    // Set before the callback runs, since fill_read loops over io->cnt.
    io->cnt = (s32)units;
    fill(io, r, &bd->params, buf);
    // Only reads with one of these flags are bracketed by the fix-up calls; the end call follows
    // the submit whatever its result, so the pair stays balanced.
    const bool wlfix = nio_op == NIO_OP_READ && (r->nio_flags & RAW_WLFIX_FLAGS);
    if (wlfix)
        ndm_wlfixup_start(bd->zone);
    rc = ndm_submit_io(io, 0);
    if (wlfix)
        ndm_wlfixup_end(bd->zone);
    ndm_put_early_io(io);
    return rc;
}

// The part of a write block that carries no caller data; reads and writes both leave it out.
static u64 reserved_bytes(const struct ndm_zone_params *zp)
{
    return zp->read_block_size * zp->reserved_read_blocks;
}

static void fill_read(struct nio *io, const struct raw_op *r, const struct ndm_zone_params *zp, u8 *buf)
{
    // One unit per read block, each with its own descriptor into consecutive parts of the buffer:
    // with 8192-byte read blocks, unit 3 covers byte 24576 onwards on flash and in memory.
    for (s32 i = 0; i < io->cnt; i++) {
        struct iounit *u = &io->iou[i];
        u->offset = r->offset + (u64)i * zp->read_block_size;
        u->len = (s32)zp->read_block_size;
        u->flags = r->iou_flags;
        u->comp_word = 0xFFFF;
        io->iodesc[i].addr = (u64)(uintptr_t)(buf + (u64)i * zp->read_block_size);
        io->iodesc[i].len = (s32)zp->read_block_size;
        u->iodesc = &io->iodesc[i];
    }
    io->bytes = (u32)(io->cnt * zp->read_block_size);
}

static void fill_write(struct nio *io, const struct raw_op *r, const struct ndm_zone_params *zp, u8 *buf)
{
    const u64 res = reserved_bytes(zp);
    struct iounit *u = &io->iou[0];
    u->offset = r->offset;
    u->flags = r->iou_flags | RAW_WRITE_IOU_FLAG;
    u->comp_word = 0xFFFF;
    // The buffer holds one full write block per plane, and each block's reserved tail is skipped.
    // With 1 MiB blocks and 8192 reserved bytes, each descriptor covers 1040384 bytes, the second
    // starting at 1 MiB, and the single unit covers 2080768.
    if (r->iou_flags & IOU_FLAG_DOUBLE_PLANE) {
        const u64 half = r->length / 2;
        io->iodesc[0].addr = (u64)(uintptr_t)buf;
        io->iodesc[0].len = (s32)(half - res);
        io->iodesc[1].addr = (u64)(uintptr_t)(buf + zp->write_block_size);
        io->iodesc[1].len = (s32)(half - res);
        u->len = (s32)(r->length - 2 * res);
    } else {
        io->iodesc[0].addr = (u64)(uintptr_t)buf;
        io->iodesc[0].len = (s32)(r->length - res);
        u->len = (s32)(r->length - res);
    }
    u->iodesc = &io->iodesc[0];
    io->bytes = (u32)u->len;
}

static void fill_erase(struct nio *io, const struct raw_op *r, const struct ndm_zone_params *, u8 *)
{
    io->iou[0].offset = r->offset;
    io->iou[0].len = (s32)r->length;
    io->iou[0].flags = r->iou_flags;
}

int pxm_bdev_rawop(struct pxm_bdev *bd, void __user *arg)
{
    struct raw_op r;
    if (copy_from_user(&r, arg, sizeof(r)))
        return -EFAULT;
    const struct ndm_zone_params *zp = &bd->params;
    const u64 wb = zp->write_block_size, eb = zp->erase_block_size, rb = zp->read_block_size;
    // Exactly one operation bit may be set: 0x03 fails because 0x03 & 0x02 is not zero. This is
    // also why the default case below can only be the meta-area read.
    if (!r.op || (r.op & (r.op - 1)) || r.op > RAW_META_READ)
        return -EINVAL;
    /* Every range lies inside the zone. */
    const bool in_zone = r.offset < zp->size && r.length <= zp->size - r.offset;
    void __user *ubuf = (void __user *)r.buf;
    int rc = 0;
    switch (r.op) {
    case RAW_READ: {
        if (!wb || r.offset % wb || r.length != wb || !in_zone)
            return -EINVAL;
        u8 *buf = (u8 *)kmalloc(wb, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
        // No read unit covers the reserved tail, so the caller sees 0xFF there.
        memset(buf, 0xFF, wb);
        // Data read blocks in one write block: 1 MiB with one reserved block of 8192 bytes gives
        // 127.
        const u32 n = (u32)((wb - reserved_bytes(zp)) / rb);
        rc = raw_submit(bd, NIO_OP_READ, &r, n, n, fill_read, buf);
        // The buffer goes out even after a failed read, and the read's error is still returned
        // unless the copy fails too.
        if (copy_to_user(ubuf, buf, wb))
            rc = -EFAULT;
        kfree(buf);
        return rc;
    }
    case RAW_WRITE: {
        if (!wb || r.offset % wb || r.length % wb || r.length < wb || r.length > 2 * wb || !in_zone)
            return -EINVAL;
        // Double-plane writes need the zone's capability bit and exactly one write block per
        // plane, which is the layout fill_write assumes.
        if (r.iou_flags & IOU_FLAG_DOUBLE_PLANE) {
            if (!(zp->capability_mask & 0x20))
                return -EOPNOTSUPP;
            if (r.length != 2 * wb)
                return -EINVAL;
        }
        u8 *buf = (u8 *)kmalloc(r.length, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
        rc = copy_from_user(buf, ubuf, r.length) ? -EFAULT : 0;
        if (!rc)
            rc = raw_submit(bd, NIO_OP_WRITE, &r, 1, (r.iou_flags & IOU_FLAG_DOUBLE_PLANE) ? 2 : 1, fill_write,
                            buf);
        kfree(buf);
        return rc;
    }
    case RAW_ERASE:
        if (!eb || r.offset % eb || r.length % eb || !r.length || !in_zone)
            return -EINVAL;
        return raw_submit(bd, NIO_OP_ERASE, &r, 1, 0, fill_erase, nullptr);
    case RAW_BB_QUERY: {
        // The length in the record is ignored: the query covers one erase block.
        if (!eb || r.offset % eb || r.offset >= zp->size)
            return -EINVAL;
        struct ndm_bb_result res = {};
        rc = ndm_block_is_bad(bd->zone, (s64)r.offset, (s64)eb, &res);
        if (rc <= 0)
            return rc;
        // Packs both masks into the return value, the low eight lane bits from bit 16 up: lane
        // mask 0x03 with slice mask 0x01 gives 0x30001.
        const int v = (int)((u32)res.slice_mask | ((u32)(res.lane_mask & 0xff) << 16));
        if (v > 0) {
            r.length = (u32)(2 * zp->mbi);
            if (copy_to_user(arg, &r, sizeof(r)))
                return -EFAULT;
        }
        return v;
    }
    case RAW_MARK_BAD:
        PXM_INFO(bd->dbg, "ztc_debug markbad off %llu mask %x\n", (unsigned long long)r.offset, r.plane_mask);
        if (!eb || r.offset % eb || r.offset >= zp->size)
            return -EINVAL;
        // A plane mask of 0 stands for all eight planes.
        return ndm_block_mark_bad(bd->zone, (s64)r.offset, (s64)eb, r.plane_mask ? r.plane_mask : 0xFF, 1);
    case RAW_OFFSET_INFO: {
        if (r.offset >= zp->size || !zp->num_dus)
            return -EINVAL;
        // The zone is split evenly among its dus: in a 64 GiB zone with four, offset 40 GiB falls
        // in du 2.
        const u32 du = (u32)(r.offset / (zp->size / zp->num_dus));
        u32 slice[2] = {}, chan[2] = {}, slot = 0, a = 0, b = 0;
        ndm_get_offset_info(bd->zone, r.offset, du, slice, chan, &slot, &a, &b);
        /* The outputs in their places: col_b at 0 and 48, the slot at 4
         * and 52, col_a at 24 and 44, the first plane's channel at 40. */
        r.op = r.out[2] = b;
        r.plane_mask = r.out[3] = slot;
        r.length = r.out[1] = a;
        r.out[0] = chan[0];
        return copy_to_user(arg, &r, sizeof(r)) ? -EFAULT : 0;
    }
    default: {
        // The length is bounded first, so the subtraction cannot wrap and the range fits the stack
        // buffer.
        if (!r.length || r.length > NDM_META_AREA_SIZE || r.offset > NDM_META_AREA_SIZE - r.length)
            return -EINVAL;
        u8 buf[NDM_META_AREA_SIZE] = {};
        rc = ndm_read_meta_area(bd->zone, buf, (int)r.offset, (int)r.length);
        if (!rc && copy_to_user(ubuf, buf, r.length))
            rc = -EFAULT;
        return rc;
    }
    }
}

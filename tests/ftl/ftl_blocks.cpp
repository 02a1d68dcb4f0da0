/*
 * Moves 4096-byte blocks between memory and flash through synchronous requests to the zone under
 * an FTL instance. A write run allocates one write buffer, or one per plane, lays each block's
 * pieces into an image of the buffer, writes the image, then commits the allocation and gives back
 * the blocks it did not fill. A read asks the layout for the same piece offsets and gathers them
 * through a scratch buffer. No state is kept here between calls.
 */
#include "ftl_blocks.h"

#include <cstring>

#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/pool/btu_fseg.h"
#include "kplat/mem.h"
#include "kplat/sched.h"
#include "ndm/ndm_api.h"

int ftl_blocks_sync_io(struct btu_device *dev, u32 op, u64 off, void *buf, u32 len)
{
    struct early_iorp rp = {};
    rp.op = op;
    rp.num_iounits = 1;
    rp.num_bufs = 1;
    struct nio *io = nullptr;
    int rc = ndm_get_early_io(dev->zone, &rp, &io);
    if (rc)
        return rc;
    io->op = op;
    io->cnt = 1;
    /* The scheduler copies the data: the buffer is ours again on return. */
    io->flags = op == NIO_OP_WRITE ? NIO_FLAG_NO_DIRECT_DMA : 0;
    io->wlc_type = -1;
    io->bytes = len;
    io->iou[0].offset = off;
    io->iou[0].len = (s32)len;
    io->iodesc[0].addr = (u64)(uintptr_t)buf;
    io->iodesc[0].len = (s32)len;
    io->iou[0].iodesc = &io->iodesc[0];
    io->end_io = nullptr;
    rc = ndm_submit_io(io, 1);
    ndm_put_early_io(io);
    return rc;
}

static u32 wb_data_bytes(struct btu_device *dev) { return dev->wb_size - dev->meta_size; }

/* Block pbn's 4096 bytes into (or out of) the write buffer image at wb,
 * piece by piece where the layout puts them. */
static bool place_block(struct btu_device *dev, u32 pbn, u8 *wb, u8 *blk, bool out)
{
    struct layout_offsets d;
    u32 pf = 0;
    btu_layout_get_object(dev, pbn)->get_offsets(dev, pbn, &d, nullptr, &pf);
    // Layout offsets count from the zone's start, so the write buffer's own start is taken off.
    // With 16 blocks and 65536 bytes per write buffer, pbn 35 lies in buffer 2, which starts at
    // 131072.
    const u64 start = (u64)(pbn / dev->d.fb_per_wb) * dev->wb_size;
    u32 done = 0;
    for (u32 k = 0; k < d.count && done < dev->blk_size; k++) {
        // The first test keeps the subtraction in the second from wrapping; together they keep a
        // piece inside the image's data part.
        if (d.offset[k] < start || d.offset[k] + d.len[k] - start > wb_data_bytes(dev))
            return false;
        u8 *at = wb + (d.offset[k] - start);
        out ? memcpy(at, blk + done, d.len[k]) : memcpy(blk + done, at, d.len[k]);
        done += d.len[k];
    }
    return done == dev->blk_size;
}

int ftl_blocks_write_run(struct btu_device *dev, u32 want, ftl_blocks_fill_fn fill, void *arg, u32 *pbn, u32 *got,
                         u32 *nrec)
{
    const u32 per_wb = dev->d.fb_per_wb, n = dev->planes * per_wb;
    *got = 0;
    *nrec = 0;
    if (n > FTL_BLOCKS_MAX_RUN || dev->blk_size != 4096)
        return -EINVAL;
    u8 *wb = (u8 *)vmalloc(dev->wb_size);
    u8 *blk = (u8 *)vmalloc(dev->blk_size);
    int rc = wb && blk ? 0 : -ENOMEM;
    if (want > n)
        want = n;
    struct btu_used_dus used = {};
    u32 first = 0, flags = 0;
    if (!rc) {
        u32 forced = 0, cr = 0;
        u32 *nrecp = (dev->feature_word & 0x802) ? nrec : nullptr;
        for (u32 tries = 0;; tries++) {
            rc = qftl_btu_alloc_blocks(dev, n, &first, &used, ASEG_KIND_DATA, ALLOC_WTYPE_WRITE, 0, &forced, &flags,
                                       &cr, nrecp, 5);
            if (!rc)
                break;
            /* The DU the selection took is held even when no slot came of it. */
            qftl_btu_commit_alloc(dev, &used);
            // Cleared so that the next attempt does not start from a record already committed.
            used = {};
            // Only -EBUSY and -EAGAIN are worth repeating, with a 1 ms sleep between at most 5001
            // attempts; other errors end the loop.
            if ((rc != -EBUSY && rc != -EAGAIN) || tries == 5000)
                break;
            msleep(1);
        }
    }
    u32 taken = 0, count = 0;
    if (!rc) {
        /* A single-plane run is one write buffer; a full one has a write
         * buffer on each plane, an erase block apart. */
        const u32 wbs = (flags & ALLOC_SINGLE_PLANE) ? 1 : dev->planes;
        taken = wbs * per_wb;
        if (first % per_wb)
            rc = -EIO;
        for (u32 p = 0; p < wbs && !rc; p++) {
            const u32 wpbn = first + p * dev->d.blks_per_eb;
            const u32 usable = per_wb - qftl_get_unusable_fb_in_wb(dev, wpbn, 0);
            // The image is reused for each plane, so the last one's pieces must go.
            memset(wb, 0, dev->wb_size);
            for (u32 i = 0; i < usable && !rc; i++) {
                if (count < want) {
                    fill(arg, count, blk);
                    pbn[count++] = wpbn + i;
                } else {
                    memset(blk, 0, dev->blk_size);
                }
                if (!place_block(dev, wpbn + i, wb, blk, true))
                    rc = -EIO;
            }
            if (!rc)
                rc = ftl_blocks_sync_io(dev, NIO_OP_WRITE, (u64)wpbn * dev->blk_size, wb, wb_data_bytes(dev));
        }
        // Runs after the writes, whether they failed or not; allocations that failed were already
        // committed in the loop.
        qftl_btu_commit_alloc(dev, &used);
    }
    // With two planes of 16 usable blocks and want 20, taken is 32 and count 20, so 12 go back;
    // after a failed write all 32 do.
    if (!rc && taken > count)
        qftl_btu_put_blocks(dev, taken - count, first);
    else if (rc && taken)
        qftl_btu_put_blocks(dev, taken, first);
    // pbn[] may already hold entries of a failed run; *got stays 0 then.
    if (!rc)
        *got = count;
    vfree(wb);
    vfree(blk);
    return rc;
}

int ftl_blocks_read(struct btu_device *dev, u32 pbn, u8 *blk, u8 *rb)
{
    struct layout_offsets d;
    u32 pf = 0;
    btu_layout_get_object(dev, pbn)->get_offsets(dev, pbn, &d, nullptr, &pf);
    u32 done = 0;
    for (u32 k = 0; k < d.count && done < dev->blk_size; k++)
        for (u64 off = d.offset[k]; off < d.offset[k] + d.len[k];) {
            // Reads cover whole read blocks. With rb_size 4096, a 4096-byte piece at 6000 is read
            // at 4096 for 2192 bytes, then at 8192 for the other 1904.
            const u64 at = off - off % dev->rb_size;
            const int rc = ftl_blocks_sync_io(dev, NIO_OP_READ, at, rb, dev->rb_size);
            if (rc)
                return rc;
            u64 len = at + dev->rb_size - off;
            if (len > d.offset[k] + d.len[k] - off)
                len = d.offset[k] + d.len[k] - off;
            memcpy(blk + done, rb + (off - at), len);
            done += (u32)len;
            off += len;
        }
    return done == dev->blk_size ? 0 : -EIO;
}

/* After a failed commit: the uncommitted write-block images rewritten in
 * place of the log's delayed writes, and the failed pool's alternates. */
#include "ftl/src/mtlog/stripe/mt_stripe.h"

#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/btu_params.h"
#include "ndm/submit.h"

/* One image onto the write block at the write offset. */
static int write_image(struct btu_device *dev, const u8 *img)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    struct nio *io = mc->sync_req;
    io->op = NIO_OP_WRITE;
    io->flags = MT_NIO_FLAGS_RW;
    io->cnt = 1;
    io->bytes = mt_data_bytes(mc);
    io->status = 0;
    io->end_io = nullptr;
    struct iounit *u = &io->iou[0];
    u->flags = 0;
    u->offset = mc->mt_rw_offset;
    u->len = (s32)mt_data_bytes(mc);
    u->p0_status = u->p1_status = 0;
    u->iodesc = &io->iodesc[0];
    io->iodesc[0].addr = (u64)(uintptr_t)img;
    io->iodesc[0].len = (s32)mt_data_bytes(mc);
    return ndm_submit_io(io, 1);
}

int mt_sync_write(struct btu_device *dev)
{
    struct btu_mtlog_ctx *mc = dev->mtlog;
    if (mc->mt_rw_offset % dev->eb_size) {
        PXM_ERR(dev->ctrl, "mt_rw_offset %llu is not aligned to EB-size %u\n", (unsigned long long)mc->mt_rw_offset,
                dev->eb_size);
        PXM_ASSERT(0);
    }
    const int k = (int)mc->dram_sel, other = 1 - k;
    const u8 *imgs[2];
    u32 n = 0;
    if (mc->pending_commit[other].load())
        imgs[n++] = mc->dram_wb[other];
    imgs[n++] = mc->dram_wb[k];
    for (u32 i = 0; i < n; i++) {
        int rc = write_image(dev, imgs[i]);
        if (rc) {
            const u64 eb = mc->mt_rw_offset - mc->mt_rw_offset % dev->eb_size;
            const u32 all = dev->slices >= 32 ? ~0u : (1u << dev->slices) - 1;
            if (ftl_mark_bad(dev, eb, all, 0))
                rc = -EROFS;
            btu_scan_nio_and_update_err_stats(dev, mc->sync_req, 1);
            mc->mt_rw_offset = eb + dev->eb_size;
            return rc;
        }
        mc->mt_rw_offset += mc->wb_size - mc->mt_rw_offset % mc->wb_size;
    }
    mc->wbs_started += n;
    return 0;
}

/* The card takes a termination only into a wholly erased erase block, so a
 * location moved on inside the block that just took one would refuse the
 * next: the pool then gets fresh alternates instead. */
static bool move_stays_in_block(struct btu_device *dev, u32 pool, u32 which)
{
    u32 cur = BTU_ALT_NONE, next = BTU_ALT_NONE;
    if (btu_get_current_alt_wb(dev, pool, which, &cur) || cur == BTU_ALT_NONE)
        return false;
    if (btu_get_next_fast_pwbn(dev, cur + 1, &next))
        return false;
    return next / dev->wbs_per_eb == cur / dev->wbs_per_eb;
}

int set_pool_alt_loc(struct btu_device *dev, u32 pool, u8 status)
{
    btu_alt_mark_bad(dev, pool, status);
    int rc;
    const int last = status == 10 ? 0 : 1;
    if ((status == 10 || status == 11 || status == 12) && move_stays_in_block(dev, pool, 0))
        rc = btu_allocate_alt_wb(dev, pool, last, 1);
    else
        rc = qftl_pool_change_alternates(dev, pool, (u8)status);
    if (rc)
        PXM_WARN(dev->ctrl, "Allocation of alternate blocks failed for the pool %u with ret %d\n", pool, rc);
    return rc;
}

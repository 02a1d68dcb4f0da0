/* Records that change no lbn: the barrier, and the marks of which segments
 * take data, GC, sector and RAID writes, which the replay needs to tell the
 * segments apart. The marks that precede a write's own update are left for
 * that update's publication to carry to the writer. */
#include "ftl/src/alloc/btu_segmap.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/mapupd/mapupd_int.h"

static void barrier_map_update_done(void *arg, int status, u32, struct mt_update_map_desc *)
{
    mapupd_waiter_done((struct mapupd_waiter *)arg, status);
}

/* With no writer running (before the write side starts, as at the mount's
 * recovery of early-terminated writes) and nothing queued, every record is
 * already durable: queuing one would wait for a writer that is not there. */
static bool nothing_to_wait_for(struct btu_device *dev)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    if (!ctx || !ctx->desc)
        return true;
    if (ctx->wr_thread.task)
        return false;
    btu_hold_mtdesc(dev);
    const bool empty = !ctx->desc->valid;
    btu_release_mtdesc(dev);
    return empty;
}

int qftl_btu_mtlog_barrier(struct btu_device *dev)
{
    if (nothing_to_wait_for(dev))
        return 0;
    struct mapupd_waiter w = {1, 0};
    PXM_ASSERT(!btu_mtlog_reserve_entries(dev, 1, MT_KIND_BARRIER));
    u32 idx = 0;
    get_map_buffer(dev, &idx, 1);
    mapupd_fill(dev, idx, 0, MT_LBN_BARRIER, 0, 0, MTLOG_ATTR_SPECIAL, 0, MT_KIND_BARRIER);
    mapupd_done(dev, idx, barrier_map_update_done, &w, 0);
    put_map_buffer(dev);
    return mapupd_waiter_wait(&w);
}

static u32 seg_first(struct btu_device *dev, u32 block)
{
    return (block >> dev->d.blks_per_seg_log2) * dev->d.blks_per_seg;
}

static void special(struct btu_device *dev, u64 lbn, u32 pbn, u32 kind, bool wake, qftl_map_done_fn fn, void *arg)
{
    u32 idx = 0;
    get_map_buffer(dev, &idx, 1);
    mapupd_fill(dev, idx, 0, lbn, pbn, 0, MTLOG_ATTR_SPECIAL, 0, kind);
    if (fn)
        mapupd_done(dev, idx, fn, arg, 0);
    if (wake)
        put_map_buffer(dev);
    else
        put_map_buffer_nowakeup(dev);
}

int qftl_btu_update_usb_segment_map(struct btu_device *dev, u32 block, qftl_map_done_fn done_cb, void *done_arg,
                                    u32 kind)
{
    special(dev, MT_LBN_USB_SEGMAP, seg_first(dev, block), kind, true, done_cb, done_arg);
    return 0;
}

int qftl_btu_update_raid15_map(struct btu_device *dev, u32 block, u32 kind)
{
    special(dev, MT_LBN_RAID15_MAP, block, kind, false, nullptr, nullptr);
    return 0;
}

int qftl_btu_mark_raid55_map(struct btu_device *dev, u32 block, u32 kind)
{
    special(dev, MT_LBN_RAID55_MARK, block, kind, false, nullptr, nullptr);
    return 0;
}

void qftl_btu_set_data_segment_map(struct btu_device *dev, u32 block, u32 kind)
{
    special(dev, MT_LBN_DATA_SEGMAP, seg_first(dev, block), kind, false, nullptr, nullptr);
}

void qftl_btu_set_gc_segment_map(struct btu_device *dev, u32 block, u32 kind)
{
    special(dev, MT_LBN_GC_SEGMAP, seg_first(dev, block), kind, false, nullptr, nullptr);
}

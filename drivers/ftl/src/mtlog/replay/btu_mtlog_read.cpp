/* The metadata log read back at mount, one write block per call, in chain
 * order: segments as the chain hands them over, write blocks in order,
 * skipping bad erase blocks, the rest of an erase block an unwritten write
 * block or a template entry ends. */
#define BTU_SRC "drivers/ftl/btu_mtseg"
#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/mtlog/replay/mt_replay.h"
#include "ftl/src/seg/btu_segh.h"

static void rd_next_eb(struct btu_device *dev)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    ctx->mt_rw_offset = (ctx->mt_rw_offset + dev->eb_size - 1) / dev->eb_size * dev->eb_size;
    mt_set_next_good_eb(dev);
}

static bool template_seen(struct btu_segh *seg, bool clear)
{
    spin_lock(&seg->lock);
    const bool was = seg->aflag & MT_SEG_TEMPLATE_SEEN;
    if (clear)
        seg->aflag &= ~MT_SEG_TEMPLATE_SEEN;
    spin_unlock(&seg->lock);
    return was;
}

int btu_mtlog_read(struct btu_device *dev, struct mt_map_buf_entry *recs, u64 capacity, u32 *count)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    *count = 0;
    if (capacity < dev->eb_size)
        return -EINVAL;
    if (ctx->replay_state == MT_REPLAY_EMPTY) {
        ctx->replay_state = MT_REPLAY_DONE;
        return -ENOENT;
    }
    if (ctx->replay_state == MT_REPLAY_DONE)
        return -ENOENT;
    const u32 max = (u32)(capacity / sizeof(*recs));
    for (;;) {
        struct mt_chain_node *node = ctx->cur_node;
        if (node && node->seg && ctx->mt_rw_offset < ctx->seg_end) {
            if (template_seen(node->seg, true)) {
                PXM_INFO(dev->ctrl, "Metalog template buffer seen at offset %llu\n",
                         (unsigned long long)ctx->mt_rw_offset);
                rd_next_eb(dev);
            }
        } else {
            if (node && node->seg)
                template_seen(node->seg, true);
            if (mt_get_next_rd_seg(dev)) {
                BTU_ASSERT(ctx->replay_state == MT_REPLAY_DONE);
                return -ENOENT;
            }
            node = ctx->cur_node;
        }
        if (ctx->mt_rw_offset % dev->eb_size == 0 && !(dev->btu_state_flags & BTU_ST_REBUILD))
            mt_set_next_good_eb(dev);
        if (ctx->mt_rw_offset >= ctx->seg_end) {
            rd_next_eb(dev);
            continue;
        }
        const u64 off = ctx->mt_rw_offset;
        struct mt_rd_res res;
        const int r = mt_rd_one_wb(dev, node, off, recs, max, &res);
        ctx->mt_rw_offset = off + ctx->wb_size;
        if (r == MT_RD_SKIP_EB) {
            rd_next_eb(dev);
            continue;
        }
        if (res.tmpl) {
            spin_lock(&node->seg->lock);
            node->seg->aflag |= MT_SEG_TEMPLATE_SEEN;
            spin_unlock(&node->seg->lock);
        }
        *count = res.count;
        if (r == -EBADMSG)
            ctx->replay_state = MT_REPLAY_DAMAGED;
        return r;
    }
}

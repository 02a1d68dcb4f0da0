/* What the write and read paths ask about bad blocks, pools and the RAID
 * type of a write block. */
#include "ftl/src/core/btu_bad_query.h"

#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/seg/btu_segh.h"

int qftl_block_mark_bad(struct btu_device *dev, u64 offset) { return ftl_mark_bad(dev, offset, 0xff, 0); }

static u32 last_data_blk(struct btu_device *dev, u32 pbn)
{
    /* The writers mark the block before the reserved ones (ECC and the
     * metadata read blocks alike). */
    const u32 bpw = dev->d.fb_per_wb;
    return pbn - pbn % bpw + bpw - 1 - dev->d.rsvd_fb_per_wb;
}

int qftl_btu_wb_raid_type(struct btu_device *dev, u32 pbn, u32 *type)
{
    const u32 blk = last_data_blk(dev, pbn);
    u32 ns = 0, attr = 0;
    u64 lbn = 0;
    const int rc = btu_rmap_read(dev, blk, 1, &ns, &lbn, &attr, nullptr);
    if (rc) {
        btu_set_ro(dev, "RMAP read failed with ret = %d", rc);
        PXM_ERR(dev->ctrl, "Error reading reverse map. PBN %u RET %d\n", pbn - pbn % dev->d.fb_per_wb, rc);
        return rc;
    }
    const s32 r = qftl_btu_lbn_raid_type(dev, ns, lbn, type);
    if (r)
        PXM_ERR(dev->ctrl, "invalid raid pbn %u ns %u lbn %llu\n", blk, ns, (unsigned long long)lbn);
    return r;
}

int qftl_btu_async_rmap_read(struct btu_device *dev, struct qftl_rmap_read_ctx *ctx)
{
    ctx->pbn = last_data_blk(dev, ctx->pbn);
    return btu_rmap_read(dev, ctx->pbn, 1, &ctx->ns, &ctx->lbn, &ctx->attr, ctx->lctx);
}

u32 qftl_btu_dus_busy(struct btu_device *dev)
{
    spin_lock(&dev->aseg_lock);
    const u32 u = (u32)(__builtin_popcountll(dev->du_mask[BTU_DUM_INUSE][0]) +
                        __builtin_popcountll(dev->du_mask[BTU_DUM_INUSE][1]));
    spin_unlock(&dev->aseg_lock);
    const s64 x = (dev->feature_word & 0x1002) ? 1 : 0, P = dev->num_dus, W = dev->max_wr_pools;
    PXM_ASSERT(W != 0);
    if (!dev->du_grp_flag[0])
        return W < ((s64)u - x + 6) * W / P ? 1 : 0;
    return (s64)u - x + 6 >= P ? 1 : 0;
}

static u32 in_mask(struct btu_device *dev, u32 which, u32 pool)
{
    spin_lock(&dev->aseg_lock);
    const bool r = btu_m128_test(dev->du_mask[which], pool);
    spin_unlock(&dev->aseg_lock);
    return r ? 1 : 0;
}

u32 qftl_btu_is_pool_meta(struct btu_device *dev, u32 pool) { return in_mask(dev, BTU_DUM_META, pool); }
u32 qftl_btu_pool_is_blocked(struct btu_device *dev, u32 pool) { return in_mask(dev, BTU_DUM_BLOCKED, pool); }

u32 qftl_is_pool_inuse(struct btu_device *dev, u32 pool)
{
    static const u32 masks[] = {BTU_DUM_SB, BTU_DUM_SEGH, BTU_DUM_NS, BTU_DUM_META,
                                BTU_DUM_RMAPL0, BTU_DUM_RMAPL1, BTU_DUM_WRWL};
    for (u32 w : masks)
        if (in_mask(dev, w, pool))
            return 1;
    return 0;
}

/* The DPP check of a completed read. */
#include "ftl/src/bbh/btu_dpp.h"

#include "diagnostic/pxmdebug.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/core/btu_files.h"
#include "ftl/src/core/btu_raid_ops.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"

#define DPP_NOT_ALONE 0x40000u      /* a unit compared only with the rest of its block */
#define DPP_BLOCK_END 0x80000u      /* the unit ends its block */
#define DPP_ACC_START 0xFFFFFFFFu
#define DPP_RELOC_STATUS 2u

/* The next attribute word that is not a hole, from i on; without words the
 * cursor counts blocks. The caller's array holds a word for every block of
 * the read, holes between them. */
static u32 next_attr(const u32 *attrs, u32 i)
{
    while (attrs && attrs[i] == DPP_ATTR_HOLE)
        i++;
    return i;
}

/* The lower part of an attribute word takes the block's folded checksum
 * as acc + cs + 1, the upper part kept. */
static u32 fold_attr(u32 word, u32 acc, u32 type)
{
    const u32 mask = type == 1 ? 0xFFu : 0xFFFFu;
    return (word & ~mask) | (((word & mask) + acc + 1) & mask);
}

int check_nio_for_dpp_errors(struct btu_device *dev, struct nio *nio, void *rctx, u32 type, const u16 *expected,
                             u32 *attrs, struct dpp_skip_table *skip, u32 flags, u32 *handed_over)
{
    PXM_ASSERT(btu_data_attr_type(dev) != 0);
    PXM_ASSERT(!(flags & DPP_CHK_INVALID));
    const bool use_skip = skip && (flags & DPP_CHK_SKIP);
    /* from: the first word not yet used; it moves past a block's word when
     * the block ends, so no word beyond the last block is read. */
    u32 handed = 0, acc = DPP_ACC_START, from = 0;
    int bad = 0;
    for (s32 i = 0; i < nio->cnt; i++) {
        struct iounit *u = &nio->iou[i];
        const bool ends = u->flags & DPP_BLOCK_END;
        if (use_skip) {
            const u32 cur = next_attr(attrs, from);
            PXM_ASSERT(skip->unit_lbn[i] == cur);
            if (skip->skip[skip->unit_lbn[i]]) {
                if (ends)
                    from = cur + 1;
                continue;
            }
        }
        /* One unit gives acc = its checksum; several give the inverted sum
         * of all their sectors' CRCs, as the attribute's lower part is. */
        acc = acc + u->comp_word + 1;
        if (u->flags & DPP_NOT_ALONE)
            continue;
        const u32 got = acc;
        acc = DPP_ACC_START;
        const int mismatch = check_iounit_for_dpp_errors(u, type, expected[i], got & 0xFFFF);
        const u32 cur = next_attr(attrs, from);
        if (attrs)
            attrs[cur] = fold_attr(attrs[cur], got, type);
        if (ends)
            from = cur + 1;
        if (!mismatch)
            continue;
        bad++;
        PXM_INFO(dev->ctrl, "DPP error E x%x F x%x O x%llx L x%x CS x%x IF x%x SSCM x%x cnt %d F x%x\n",
                 (u32)expected[i], got, (unsigned long long)u->offset, (u32)u->len, (u32)u->comp_word, u->flags,
                 (u32)(u->skip_slice_mask[0] | (u->skip_slice_mask[1] << 8)), (int)i, flags);
        if ((flags & DPP_CHK_RESUBMIT) && !handed) {
            const int rc = qftl_add_badblock_work_read_resubmit(dev, nio, rctx, nio->op, 1, 1);
            if (rc)
                PXM_ERR(dev->ctrl, "DPP_ERR: Raid resubmission failed ret %d\n", rc);
            else
                handed = 1;
        }
        if (use_skip) {
            u8 *m = &skip->skip[skip->unit_lbn[i]];
            PXM_ASSERT(!*m);
            *m = 1;
        }
        if (flags & DPP_CHK_RELOCATE) {
            qftl_btu_update_err_stats(dev, DPP_RELOC_STATUS, 0);
            qftl_add_badblock_work_relocate(dev, (u32)(u->offset / dev->blk_size), nio->op, DPP_RELOC_STATUS, 0, 0);
        }
    }
    if (handed_over)
        *handed_over = handed;
    return bad;
}

/* The DPP check of a completed read. */
#include "ftl/src/bg/btu_dpp.h"

#include "diagnostic/pxmdebug.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/core/btu_files.h"
#include "ftl/src/core/btu_raid_ops.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"

#define DPP_NOT_ALONE 0x40000u      /* a unit compared only with the rest of its block */
#define DPP_ACC_START 0xFFFFFFFFu
#define DPP_RELOC_STATUS 2u

int check_nio_for_dpp_errors(struct btu_device *dev, struct nio *nio, void *rctx, u32 type, const u16 *expected,
                             u32 *attrs, void *skip, u32 flags, u32 *handed_over)
{
    PXM_ASSERT(btu_data_attr_type(dev) != 0);
    PXM_ASSERT(!(flags & DPP_CHK_INVALID));
    PXM_ASSERT(!attrs && !skip && !(flags & DPP_CHK_SKIP));
    u32 handed = 0, acc = DPP_ACC_START;
    int bad = 0;
    for (s32 i = 0; i < nio->cnt; i++) {
        struct iounit *u = &nio->iou[i];
        /* One unit gives acc = its checksum; several give the inverted sum
         * of all their sectors' CRCs, as the attribute's lower part is. */
        acc = acc + u->comp_word + 1;
        if (u->flags & DPP_NOT_ALONE)
            continue;
        const u32 got = acc;
        acc = DPP_ACC_START;
        if (!check_iounit_for_dpp_errors(u, type, expected[i], got & 0xFFFF))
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
        if (flags & DPP_CHK_RELOCATE) {
            qftl_btu_update_err_stats(dev, DPP_RELOC_STATUS, 0);
            qftl_add_badblock_work_relocate(dev, (u32)(u->offset / dev->blk_size), nio->op, DPP_RELOC_STATUS, 0, 0);
        }
    }
    if (handed_over)
        *handed_over = handed;
    return bad;
}

/* Moving one segment off a bad column: the second generation's form, kept
 * apart so that another can take its place. */
#include "ftl/src/badsch/btu_badsch.h"

#include "diagnostic/pxmdebug.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/pool/btu_fseg.h"

/* Bad columns the handler can still read around: one, or one whole pair
 * on an eight-column row. */
static bool relocatable(const struct btu_device *dev, u16 m)
{
    const int n = __builtin_popcount(m);
    return n <= 1 || (n == 2 && dev->slices == 8 && btu_pair_mask(m) == m);
}

int btu_relocate_seg(struct btu_device *dev, struct btu_segh *seg)
{
    const u32 ebs = dev->seg_size / dev->eb_size, pool = seg->sf_no / fseg_acct(dev)->segs_per_pool;
    for (u32 e = 0; e < ebs; e++) {
        const u64 off = (u64)seg->sf_no * dev->seg_size + (u64)e * dev->eb_size;
        const u16 m = btu_badsch_eb_mask(dev, off);
        if (relocatable(dev, m)) {
            const u32 pbn = (u32)(off / dev->blk_size);
            btu_get_seg_bb_reference(dev, pbn, 1);
            const int rc = add_badblock_work_relocate(dev->bbh_ctx, pbn, BBH_KIND_RELOC_EB, 2, 9, 0, 0);
            if (rc)
                btu_put_seg_bb_reference(dev, pbn, 1);
            if (rc && rc != -EEXIST)
                return rc;
            continue;
        }
        const int rc = ftl_mark_bad(dev, off, dev->du[pool].missing_mask, 1);
        if (rc)
            PXM_ERR(dev->ctrl, "Mark bad failed for %llu, seg %u ret %d\n", (unsigned long long)off, seg->sf_no, rc);
    }
    return 0;
}

/* Relocations a segment header recorded as pending before a restart: each
 * flagged erase block's code becomes a relocate item again at mount. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/bbh/btu_ue.h"
#include "ftl/src/mapupd/btu_mapupd.h"

/* The unit status each 2-bit code stands for: DPP, CE, UE. */
static const u32 code_status[4] = {0, 2, 1, 6};

void btu_bb_do_pending_reloc(struct btu_device *dev, struct btu_segh *seg)
{
    const u32 ebs = dev->d.ebs_per_seg < SEG_EB_ERR_MAX ? dev->d.ebs_per_seg : SEG_EB_ERR_MAX;
    const u32 first = seg->sf_no * dev->d.blks_per_seg;
    for (u32 i = 0; i < ebs; i++) {
        if (!(seg->sf_seg_type & SEG_TYPE_PASSIVE)) {
            PXM_ERR(dev->ctrl, "Error in get eb err invalid seg_type=0x%x eb_index=%d\n", seg->sf_seg_type, (int)i);
            continue;
        }
        spin_lock(&seg->lock);
        const u32 code = seg_get_eb_err(seg, i);
        spin_unlock(&seg->lock);
        if (!code)
            continue;
        PXM_ASSERT(seg->sf_seg_type & SEG_TYPE_UE);
        const u32 pbn = first + i * dev->d.blks_per_eb, status = code_status[code];
        qftl_btu_update_err_stats(dev, status, 0);
        qftl_notify_bad_blocks(dev, pbn);
        const int rc = qftl_add_badblock_work_relocate(dev, pbn, 0, status, 0, 0);
        if (rc)
            PXM_ERR(dev->ctrl, "add work to relocate failed, ret %d\n", rc);
        if (!(seg->sf_seg_type & (SEG_TYPE_PASSIVE | SEG_TYPE_ACTIVE)))
            PXM_ERR(dev->ctrl, "Error in reset eb err invalid seg_type=0x%x\n", seg->sf_seg_type);
        spin_lock(&seg->lock);
        seg_set_eb_err(seg, i, 0);
        spin_unlock(&seg->lock);
    }
    spin_lock(&seg->lock);
    seg->sf_seg_type &= ~SEG_TYPE_UE;
    spin_unlock(&seg->lock);
}

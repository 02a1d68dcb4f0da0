/* Retiring one segment of a DU whose sub-channel went bad: the second
 * generation's form, kept apart so that another can take its place. */
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/core/btu_params.h"
#include "diagnostic/pxmdebug.h"

int process_bad_du_seg(struct btu_device *dev, struct btu_segh *seg)
{
    const u32 e = dev->seg_size / dev->eb_size, pool = seg->sf_no / fseg_acct(dev)->segs_per_pool;
    const u32 mask = dev->du[pool].missing_mask;
    for (u32 i = 0; i < e; i++) {
        const u64 off = (u64)seg->sf_no * dev->seg_size + (u64)i * dev->eb_size;
        const int rc = ftl_mark_bad(dev, off, mask, 1);
        if (rc) {
            PXM_ERR(dev->ctrl, "Mark bad failed for %llu, seg %u ret %d", (unsigned long long)off, seg->sf_no, rc);
            return rc;
        }
    }
    spin_lock(&seg->lock);
    seg->sf_seg_type = SEG_TYPE_DIRTY;
    spin_unlock(&seg->lock);
    struct btu_pool *p = fseg_pool(dev, pool);
    int rc = btu_wl_mark_isolated_seg_dirty(dev, p, seg);
    if (!rc)
        rc = btu_fseg_write_header(dev, seg, SEGH_W_QUEUE);
    if (rc)
        return rc;
    fseg_count_dirty(dev, p);
    return 0;
}

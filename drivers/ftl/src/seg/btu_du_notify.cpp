#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/core/btu_wg.h"
#include "kplat/lock.h"


/* What DU d adds to an activity mask: its whole work group when asked, else
 * by the DU-group flags. */
static void du_bits(struct btu_device *dev, u32 d, bool whole_wg, u64 *m)
{
    m[0] = m[1] = 0;
    if (whole_wg || !dev->du_grp_flag[0]) {
        m[0] = dev->wg_mask[d][0];
        m[1] = dev->wg_mask[d][1];
    } else if (!dev->du_grp_flag[1]) {
        btu_m128_set(m, d);
    } else {
        m[0] = dev->alt_mask[d][0];
        m[1] = dev->alt_mask[d][1];
    }
}

void btu_du_notify(struct btu_device *dev, u32 which, u32 first, u32 last, bool whole_wg)
{
    for (u32 d = first; d <= last && d < BTU_MAX_POOLS; d++) {
        u64 add[2];
        spin_lock(&dev->aseg_lock);
        du_bits(dev, d, whole_wg, add);
        dev->du_mask[which][0] |= add[0];
        dev->du_mask[which][1] |= add[1];
        spin_unlock(&dev->aseg_lock);
        btu_wg_force_commit(dev, d, dev->wg_mask[d]);
    }
}

/* Each DU's work-group bits out again, and what the group flags added
 * beside them, so no bit outlives its write. */
void btu_du_notify_clear(struct btu_device *dev, u32 which, u32 first, u32 last, bool whole_wg)
{
    spin_lock(&dev->aseg_lock);
    for (u32 d = first; d <= last && d < BTU_MAX_POOLS; d++) {
        u64 add[2];
        du_bits(dev, d, whole_wg, add);
        dev->du_mask[which][0] &= ~(dev->wg_mask[d][0] | add[0]);
        dev->du_mask[which][1] &= ~(dev->wg_mask[d][1] | add[1]);
    }
    spin_unlock(&dev->aseg_lock);
}

#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/core/btu_wg.h"
#include "kplat/lock.h"


void btu_du_notify(struct btu_device *dev, u32 which, u32 first, u32 last, bool whole_wg)
{
    for (u32 d = first; d <= last && d < BTU_MAX_POOLS; d++) {
        u64 add[2];
        spin_lock(&dev->aseg_lock);
        btu_du_bits(dev, d, whole_wg, add);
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
        btu_du_bits(dev, d, whole_wg, add);
        dev->du_mask[which][0] &= ~(dev->wg_mask[d][0] | add[0]);
        dev->du_mask[which][1] &= ~(dev->wg_mask[d][1] | add[1]);
    }
    spin_unlock(&dev->aseg_lock);
}

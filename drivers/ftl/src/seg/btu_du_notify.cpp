#include "ftl/src/seg/btu_segh_io.h"
#include "kplat/lock.h"

#define MAX_PEERS 8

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
        u32 peers[MAX_PEERS], np = 0;
        bool p_inuse[MAX_PEERS];
        bool too_many = false;
        spin_lock(&dev->aseg_lock);
        du_bits(dev, d, whole_wg, add);
        dev->du_mask[which][0] |= add[0];
        dev->du_mask[which][1] |= add[1];
        for (u32 u = 0; u < dev->num_dus && u < BTU_MAX_POOLS; u++) {
            if (u == d || !btu_m128_test(dev->wg_mask[d], u))
                continue;
            if (np == MAX_PEERS) {
                too_many = true;
                continue;
            }
            if (dev->du_grp_flag[2]) {
                const u32 st = dev->du_grp_state[dev->du[u].user_wrg_idx % BTU_MAX_POOLS];
                if (st <= 1) {
                    const bool meta = (dev->wg_mask[u][0] & dev->du_mask[BTU_DUM_META][0]) ||
                                      (dev->wg_mask[u][1] & dev->du_mask[BTU_DUM_META][1]);
                    if (!((meta && st == 1) || btu_m128_test(dev->alt_mask[d], u)))
                        continue;
                }
            }
            p_inuse[np] = btu_m128_test(dev->du_mask[BTU_DUM_INUSE], u);
            peers[np++] = u;
        }
        const bool d_inuse = btu_m128_test(dev->du_mask[BTU_DUM_INUSE], d);
        spin_unlock(&dev->aseg_lock);
        if (too_many && !qftl_is_ro(dev))
            btu_set_ro(dev, "can not handle a work group which serves more than MAX DUs");
        bool any = d_inuse;
        for (u32 i = 0; i < np; i++)
            any = any || p_inuse[i];
        if (!any)
            continue;
        down(&dev->force_commit_sem);
        if (dev->force_commit) {
            int r = 0;
            if (d_inuse)
                r = dev->force_commit(dev->force_commit_arg, d, 3, 1);
            for (u32 i = 0; i < np && !r; i++)
                if (p_inuse[i])
                    r = dev->force_commit(dev->force_commit_arg, peers[i], 3, 1);
        }
        up(&dev->force_commit_sem);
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

/* The members of a pool's work group, and the force commits every
 * metadata writer runs before it writes into a pool: one procedure for the
 * segment-header writer, the erase thread and the map segments. */
#include "ftl/src/core/btu_wg.h"

#include "diagnostic/pxmdebug.h"

// Works out which DUs share writes and commits the open delayed writes of a pool and its group
// peers. btu_wg_members turns a 128-bit group mask into a list under aseg_lock.
// btu_wg_force_commit_kinds then notes which of these DUs are in use and runs the registered
// callback on those alone, the pool itself first. btu_du_bits stands apart: it builds a mask from
// the grouping settings, with flag 0 decided before flag 1.
void btu_du_bits(struct btu_device *dev, u32 d, bool whole_wg, u64 *m)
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

u32 btu_wg_members(struct btu_device *dev, u32 pool, const u64 group[2], u32 out[BTU_WG_MAX])
{
    u32 n = 0;
    bool too_many = false;
    spin_lock(&dev->aseg_lock);
    for (u32 u = 0; u < dev->num_dus && u < BTU_MAX_POOLS; u++) {
        if (u == pool || !btu_m128_test(group, u))
            continue;
        if (n == BTU_WG_MAX) {
            too_many = true;
            continue;
        }
        if (dev->du_grp_flag[2]) {
            const u32 st = dev->du_grp_state[dev->du[u].user_wrg_idx % BTU_MAX_POOLS];
            // In states 0 and 1 a DU counts only if its group touches the metadata mask in state
            // 1, or if it is in pool's alternate group. The range test keeps a pool number past
            // the table from indexing alt_mask.
            if (st <= 1) {
                const bool meta = (dev->wg_mask[u][0] & dev->du_mask[BTU_DUM_META][0]) ||
                                  (dev->wg_mask[u][1] & dev->du_mask[BTU_DUM_META][1]);
                if (!((meta && st == 1) || (pool < BTU_MAX_POOLS && btu_m128_test(dev->alt_mask[pool], u))))
                    continue;
            }
        }
        out[n++] = u;
    }
    spin_unlock(&dev->aseg_lock);
    if (too_many && !qftl_is_ro(dev))
        btu_set_ro(dev, "can not handle a work group which serves more than MAX DUs");
    return n;
}

int btu_wg_force_commit_kinds(struct btu_device *dev, u32 pool, const u64 group[2], u32 what)
{
    u32 mem[BTU_WG_MAX];
    const u32 n = btu_wg_members(dev, pool, group, mem);
    bool inuse[BTU_WG_MAX];
    // The in-use bits are copied first because down() may sleep, which a spinlock forbids. A DU
    // that comes into use after the copy is not committed by this call.
    spin_lock(&dev->aseg_lock);
    const bool self = btu_m128_test(dev->du_mask[BTU_DUM_INUSE], pool);
    bool any = self;
    for (u32 i = 0; i < n; i++) {
        inuse[i] = btu_m128_test(dev->du_mask[BTU_DUM_INUSE], mem[i]);
        any = any || inuse[i];
    }
    spin_unlock(&dev->aseg_lock);
    if (!any)
        return 0;
    int rc = 0;
    down(&dev->force_commit_sem);
    if (dev->force_commit) {
        if (self)
            rc = dev->force_commit(dev->force_commit_arg, pool, what, 1);
        for (u32 i = 0; i < n && !rc; i++)
            if (inuse[i])
                rc = dev->force_commit(dev->force_commit_arg, mem[i], what, 1);
    }
    up(&dev->force_commit_sem);
    return rc;
}

int btu_wg_force_commit(struct btu_device *dev, u32 pool, const u64 group[2])
{
    // 3 is 1 | 2, so both sector writes and delayed writes are committed.
    return btu_wg_force_commit_kinds(dev, pool, group, 3);
}

/* Commit: the DUs a writer used become selectable again. */
#include "ftl/src/alloc/btu_aseg.h"

void btu_release_du(struct btu_device *dev, u32 d)
{
    struct btu_aseg *a = dev->aseg;
    u64 m[2] = {0, 0};
    if (btu_m128_test(dev->du_mask[BTU_DUM_RELDU_INUSE], d)) {
        m[0] = dev->wg_mask[d][0];
        m[1] = dev->wg_mask[d][1];
    }
    btu_m128_set(m, d);
    for (u32 w = 0; w < 2; w++) {
        dev->du_mask[BTU_DUM_INUSE][w] &= ~m[w];
        dev->du_mask[BTU_DUM_SAMPLED][w] &= ~m[w];
    }
    for (u32 u = 0; u < a->nslots; u++)
        if (btu_m128_test(m, u))
            a->st[u].commit_gen = a->alloc_gen;
    dev->du_mask[BTU_DUM_RELDU_INUSE][d >> 6] &= ~(1ull << (d & 63));
    if (a->wrg_option) {
        const u32 g = dev->du[d].user_wrg_idx;
        if (g < 3)
            a->wrg_active[g]--;
    }
}

void btu_commit_alloc(struct btu_device *dev, struct btu_used_dus *u)
{
    u64 *used = u->m;
    if (!used[0] && !used[1])
        return;
    struct btu_aseg *a = dev->aseg;
    spin_lock(&dev->aseg_lock);
    for (u32 d = 0; d < a->nslots; d++) {
        if (!btu_m128_test(used, d))
            continue;
        used[d >> 6] &= ~(1ull << (d & 63));
        btu_release_du(dev, d);
    }
    spin_unlock(&dev->aseg_lock);
}

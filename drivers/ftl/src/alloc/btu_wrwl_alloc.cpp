/* Write wear-levelling takes its runs from one segment at a time, from the
 * well-worn end of each DU's pool in turn; the DU's write group is held
 * out of ordinary writes while it fills, and its writers commit first. */
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "diagnostic/pxmdebug.h"
#include "ndm/ndm_bb.h"

#define WRWL_MAX_PEERS 8

namespace {

void clear_marks(struct btu_device *dev, struct btu_wrwl_state *w)
{
    spin_lock(&dev->aseg_lock);
    for (u32 i = 0; i < 2; i++) {
        dev->du_mask[BTU_DUM_WRWL][i] &= ~w->marked[i];
        w->marked[i] = 0;
    }
    spin_unlock(&dev->aseg_lock);
}

/* The DU's marks in WRWL; false when it carries metadata. */
bool mark_du(struct btu_device *dev, struct btu_wrwl_state *w, u32 du)
{
    u64 m[2] = {0, 0};
    bool ok = du < BTU_MAX_POOLS;
    spin_lock(&dev->aseg_lock);
    if (ok && !dev->cap6) {
        if (btu_m128_test(dev->du_mask[BTU_DUM_META], du)) {
            ok = false;
        } else {
            m[0] = dev->wg_mask[du][0];
            m[1] = dev->wg_mask[du][1];
        }
    }
    if (ok) {
        btu_m128_set(m, du);
        for (u32 i = 0; i < 2; i++) {
            dev->du_mask[BTU_DUM_WRWL][i] |= m[i];
            w->marked[i] = m[i];
        }
    }
    spin_unlock(&dev->aseg_lock);
    return ok;
}

bool group_has_meta(struct btu_device *dev, u32 d)
{
    return (dev->wg_mask[d][0] & dev->du_mask[BTU_DUM_META][0]) || (dev->wg_mask[d][1] & dev->du_mask[BTU_DUM_META][1]);
}

/* The writers holding the DU or its peers commit what they have: 0, or
 * -11 when one of them cannot now. */
int set_pool_wrwl(struct btu_device *dev, u32 du)
{
    struct btu_aseg *a = dev->aseg;
    u32 peers[WRWL_MAX_PEERS + 1];
    u32 np = 0;
    bool busy = false;
    spin_lock(&dev->aseg_lock);
    for (u32 u = 0; u < a->nslots; u++) {
        if (u == du || !btu_m128_test(dev->wg_mask[du], u))
            continue;
        if (a->wrg_option) {
            const u32 g = dev->du[u].user_wrg_idx;
            const s32 act = g < 3 ? a->wrg_active[g] : 0;
            if (act < 2 && !(act == 1 && group_has_meta(dev, u)))
                continue;
        }
        if (np == WRWL_MAX_PEERS) {
            np++;
            break;
        }
        peers[np++] = u;
    }
    const bool du_inuse = btu_m128_test(dev->du_mask[BTU_DUM_INUSE], du);
    busy = du_inuse;
    for (u32 i = 0; i < np && i < WRWL_MAX_PEERS; i++)
        busy = busy || btu_m128_test(dev->du_mask[BTU_DUM_INUSE], peers[i]);
    spin_unlock(&dev->aseg_lock);
    if (np > WRWL_MAX_PEERS) {
        if (!qftl_is_ro(dev))
            btu_set_ro(dev, "can not handle a work group which serves more than MAX DUs\n");
        np = WRWL_MAX_PEERS;
    }
    if (!busy)
        return 0;
    /* Without a block device to ask, a DU in use stays in use. */
    if (!dev->force_commit)
        return -11;
    int rc = 0;
    down(&dev->force_commit_sem);
    if (du_inuse)
        rc = dev->force_commit(dev->force_commit_arg, du, 3, 0);
    for (u32 i = 0; i < np && !rc; i++) {
        spin_lock(&dev->aseg_lock);
        const bool inuse = btu_m128_test(dev->du_mask[BTU_DUM_INUSE], peers[i]);
        spin_unlock(&dev->aseg_lock);
        if (inuse)
            rc = dev->force_commit(dev->force_commit_arg, peers[i], 3, 0);
    }
    up(&dev->force_commit_sem);
    PXM_ASSERT(rc == 0 || rc == -11);
    return rc;
}

}  // namespace

int alloc_wrwl_blocks(struct btu_device *dev, u32 count, u32 *first_pbn)
{
    struct btu_aseg *a = dev->aseg;
    struct btu_wrwl_state *w = &a->wrwl;
    const u32 bps = dev->d.blks_per_seg, eb = dev->d.blks_per_eb;
    PXM_ASSERT(count && !(count % dev->d.fb_per_wb));
    /* Every DU once without a segment: there is none to be had now. */
    u32 misses = 0;
    for (;;) {
        if (w->seg && (w->off >= bps || seg_check_deactivated(w->seg))) {
            clear_marks(dev, w);
            btu_set_passive(dev, w->seg);
            w->seg = nullptr;
        }
        if (w->seg) {
            if (!(w->off % eb)) {
                struct ndm_bb_result res = {};
                const s64 at = (s64)((u64)w->seg->wb_start * dev->wb_size + (u64)w->off * dev->blk_size);
                const int bad = ndm_block_is_bad(dev->zone, at, dev->eb_size, &res);
                PXM_ASSERT(bad >= 0);
                if (bad) {
                    w->off += eb;
                    continue;
                }
            }
            *first_pbn = w->seg->wb_start * dev->d.fb_per_wb + w->off;
            w->off += count;
            __atomic_add_fetch(&w->seg->alloc_ref, (s32)count, __ATOMIC_ACQ_REL);
            return 0;
        }
        if (misses++ >= a->nslots || qftl_is_ro(dev)) {
            PXM_IMP(dev->ctrl, "Unable to get active segment for write\n");
            return -30;
        }
        w->du = (w->du + 1) % a->nslots;
        if (!mark_du(dev, w, w->du))
            continue;
        if (set_pool_wrwl(dev, w->du)) {
            clear_marks(dev, w);
            continue;
        }
        struct btu_segh *seg = btu_get_free_seg(dev, SEG_TYPE_ACTIVE, w->du, 1, 0);
        if (!seg) {
            clear_marks(dev, w);
            continue;
        }
        spin_lock(&seg->lock);
        seg->alloc_ref = 0;
        seg->aflag = 0;
        spin_unlock(&seg->lock);
        w->off = 0;
        w->seg = seg;
    }
}

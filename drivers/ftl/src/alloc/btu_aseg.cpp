/* Giving blocks back, deactivating segments, the USB allocation marks and
 * closing a DU's slots after a write error. */
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "diagnostic/pxmdebug.h"

void btu_put_blocks(struct btu_device *dev, u32 count, u32 pbn)
{
    struct btu_segh *seg = btu_seg_of_pbn(dev, pbn);
    const s32 left = __atomic_sub_fetch(&seg->alloc_ref, (s32)count, __ATOMIC_ACQ_REL);
    PXM_ASSERT(left >= 0);
}

u32 btu_set_usb_alloc_data(struct btu_device *dev, u32 pbn)
{
    struct btu_segh *seg = btu_seg_of_pbn(dev, pbn);
    struct du_lock_rec *r = &dev->aseg->du_lock[seg->pool];
    const u32 aseq = seg->aseq;
    spin_lock(&r->lock);
    if (aseq > r->aseq || (aseq == r->aseq && pbn > r->pbn)) {
        r->aseq = aseq;
        r->pbn = pbn;
    }
    spin_unlock(&r->lock);
    return aseq;
}

void seg_set_deactivated(struct btu_segh *seg)
{
    spin_lock(&seg->lock);
    if (seg->sf_seg_type & SEG_TYPE_ACTIVE)
        __atomic_or_fetch(&seg->aflag, SEG_AFLAG_DEACTIVATED, __ATOMIC_RELEASE);
    spin_unlock(&seg->lock);
}

bool seg_check_deactivated(const struct btu_segh *seg)
{
    return __atomic_load_n(&seg->aflag, __ATOMIC_ACQUIRE) & SEG_AFLAG_DEACTIVATED;
}

void btu_notify_bad_blocks(struct btu_device *dev, u32 pbn) { seg_set_deactivated(btu_seg_of_pbn(dev, pbn)); }

static void close_slot(struct btu_device *dev, struct btu_aseg_slot *sl)
{
    if (!sl->seg)
        return;
    btu_clear_active_set_passive(dev, sl->seg);
    sl->seg = nullptr;
}

void pool_deactivate_and_mark_passive(struct btu_device *dev, u32 du, u32 which)
{
    struct btu_aseg *a = dev->aseg;
    spin_lock(&dev->aseg_lock);
    if (!btu_m128_test(dev->du_mask[BTU_DUM_MB], du) && !btu_m128_test(dev->du_mask[BTU_DUM_BLOCKED], du)) {
        PXM_IMP(dev->ctrl, "Deact wrong pool slot %u id %d mask1 %lx mask2 %lx", du, (int)which,
                (unsigned long)dev->du_mask[BTU_DUM_MB][0], (unsigned long)dev->du_mask[BTU_DUM_BLOCKED][0]);
        PXM_ASSERT(0);
    }
    if (which == 0 || which == 2 || which == 3) {
        close_slot(dev, &a->slots[ASEG_KIND_USB][du]);
        close_slot(dev, &a->slots[ASEG_KIND_DATA][du]);
    }
    if (which == 1 || which == 3)
        close_slot(dev, &a->slots[ASEG_KIND_GC][du]);
    spin_unlock(&dev->aseg_lock);
}

/* A deactivated segment's unwritten blocks still owe the GC limiter their
 * share, one write buffer at a time. Without a GC limiter there is none to
 * owe, as with one that is off. */
void btu_get_gc_credits_for_deactivated_seg(struct btu_device *dev, u32 credits)
{
    const u32 p = dev->d.fb_per_wb;
    const int id = dev->reg_rl_id;
    while (credits && id) {
        const int rc = rate_limit_get_credit(id, (u64)p * dev->d.secs_per_blk);
        if (rc) {
            PXM_ERR(dev->ctrl, "Error getting GC credit for deactivated segment, ret %d rem count %u", rc, credits);
            return;
        }
        credits = credits > p ? credits - p : 0;
    }
}

u32 qftl_btu_num_du_inuse(struct btu_device *dev)
{
    return (u32)(__builtin_popcountll(dev->du_mask[BTU_DUM_INUSE][0]) +
                 __builtin_popcountll(dev->du_mask[BTU_DUM_INUSE][1]));
}

void qftl_btu_commit_alloc(struct btu_device *dev, struct btu_used_dus *used) { btu_commit_alloc(dev, used); }
void qftl_btu_put_blocks(struct btu_device *dev, u32 count, u32 pbn) { btu_put_blocks(dev, count, pbn); }
void qftl_btu_get_gc_credits_for_deactivated_seg(struct btu_device *dev, u32 credits)
{
    btu_get_gc_credits_for_deactivated_seg(dev, credits);
}
void qftl_notify_bad_blocks(struct btu_device *dev, u32 pbn) { btu_notify_bad_blocks(dev, pbn); }
u32 qftl_btu_set_usb_alloc_data(struct btu_device *dev, u32 pbn) { return btu_set_usb_alloc_data(dev, pbn); }

/*
 * Decides when garbage collection is queued. One check compares a weighted count of used-up
 * segments with a threshold that depends on mapped blocks and rebuild state; the other reacts to a
 * single pool running short of free and dirty segments. Both end in gc_enque_rq and differ in the
 * kind they pass.
 */
#include "ftl/src/pool/btu_fseg.h"

#define GC_KIND_REGULAR 1u
#define GC_KIND_USB 2u
#define GC_KIND_SOS 9u

u32 btu_gc_passive_threshold(struct btu_device *dev)
{
    const u32 n = dev->num_dus;
    if ((dev->feature_word & 1) && fseg_acct(dev)->mapped_blks.load() > dev->d.lblks_110)
        return dev->low_passive_thr;
    if (__atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED) & BTU_ST_REBUILD_INIT)
        return dev->passive_thr + 2 * n;
    return dev->passive_thr;
}

u32 btu_gc_effective_used(struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    const u32 e = dev->seg_size / dev->eb_size;
    // Erase blocks are turned into whole segments, rounding down, and bbr ones weigh half: with e
    // = 8, 17 free_bad_ebs add 2 and 40 free_bbr_ebs add 5 / 2 = 2.
    return a->usb_passive.load() + a->passive.load() + a->free_bad_ebs.load() / e + a->bad.load() +
           (a->free_bbr_ebs.load() / e) / 2;
}

void check_gc_triggers(struct btu_device *dev)
{
    const bool passive_due = btu_gc_passive_threshold(dev) <= btu_gc_effective_used(dev);
    if ((s32)fseg_acct(dev)->usb_passive.load() < (s32)dev->dirty_trigger) {
        if (passive_due)
            gc_enque_rq(dev, 1, 0, 0, GC_KIND_REGULAR);
        return;
    }
    gc_enque_rq(dev, 1, 0, 0, passive_due ? GC_KIND_REGULAR | GC_KIND_USB : GC_KIND_USB);
}

void check_gc_sos_triggers(struct btu_device *dev, u32 pool, int force)
{
    struct btu_pool *p = fseg_pool(dev, pool);
    const u32 fr = __atomic_load_n(&p->free, __ATOMIC_RELAXED), di = __atomic_load_n(&p->dirty, __ATOMIC_RELAXED),
              us = __atomic_load_n(&p->used, __ATOMIC_RELAXED);
    // The three loads are separate, so this is an estimate. When it holds, force makes no
    // difference and only the pool's own counter moves.
    if (fr + di <= 4 && us > 100) {
        p->sos.fetch_add(1);
        gc_enque_rq(dev, 1, 0, 0, GC_KIND_SOS);
    } else if (force) {
        fseg_acct(dev)->forced_sos.fetch_add(1);
        gc_enque_rq(dev, 1, 0, 0, GC_KIND_SOS);
    }
}

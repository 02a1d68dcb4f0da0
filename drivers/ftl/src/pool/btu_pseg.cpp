/*
 * Keeps the passive and usb_passive totals in step with segment types. Init rebuilds both by
 * scanning the segments; after that each setter adds one and leaves the type change to a shared
 * helper that runs under the segment lock. The GC trigger code adds both totals into its estimate
 * of used segments.
 */
#include "ftl/src/pool/btu_fseg.h"
#include "diagnostic/pxmdebug.h"

#define AFLAG_KINDS 0x6u
#define AFLAG_USER 0x2u
#define AFLAG_GC 0x4u

int btu_pseg_init(struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    a->passive = 0;
    a->usb_passive = 0;
    for (u32 s = 0; s < a->nsegs; s++) {
        const u32 t = fseg_seg(dev, s)->sf_seg_type;
        if (t == SEG_TYPE_PASSIVE)
            a->passive++;
        else if (t == SEG_TYPE_USB_PASSIVE)
            a->usb_passive++;
    }
    return 0;
}

void btu_pseg_deinit(struct btu_device *dev) { (void)dev; }

/* Under the segment lock. A data segment keeps the map kind of what it
 * holds when the maps are kept apart; every other case drops aflag. */
static void __btu_set_passive_flag_unlocked(struct btu_device *dev, struct btu_segh *seg, u32 type)
{
    // The test needs the type the segment still has, so it must come before sf_seg_type is
    // overwritten.
    if ((dev->feature_word & 0x802) && seg_type_kind(seg->sf_seg_type) == SEG_TYPE_ACTIVE) {
        PXM_ASSERT((seg->aflag & AFLAG_KINDS) != AFLAG_KINDS);
        seg->sf_seg_type = type;
        // GC is tested first and bits outside the two kinds are dropped: aflag 0x5 becomes 0x4.
        seg->aflag = (seg->aflag & AFLAG_GC) ? AFLAG_GC : (seg->aflag & AFLAG_USER) ? AFLAG_USER : 0;
        return;
    }
    seg->sf_seg_type = type;
    seg->aflag = 0;
}

static void set_passive(struct btu_device *dev, struct btu_segh *seg, u32 type)
{
    spin_lock(&seg->lock);
    __btu_set_passive_flag_unlocked(dev, seg, type);
    spin_unlock(&seg->lock);
}

void btu_set_passive(struct btu_device *dev, struct btu_segh *seg)
{
    // The total rises before the type changes and outside the segment lock, so for a moment the
    // two can differ.
    fseg_acct(dev)->passive.fetch_add(1);
    set_passive(dev, seg, SEG_TYPE_PASSIVE);
}

void btu_set_usb_passive(struct btu_device *dev, struct btu_segh *seg)
{
    fseg_acct(dev)->usb_passive.fetch_add(1);
    set_passive(dev, seg, SEG_TYPE_USB_PASSIVE);
}

void btu_clear_active_set_passive(struct btu_device *dev, struct btu_segh *seg)
{
    spin_lock(&seg->lock);
    // The old type decides which total rises, so it is read and replaced within one hold of the
    // lock.
    const u32 old = seg->sf_seg_type;
    PXM_ASSERT(old & SEG_TYPE_ACTIVE);
    if (seg_type_kind(old) == SEG_TYPE_ACTIVE)
        fseg_acct(dev)->passive.fetch_add(1);
    else if (old & SEG_TYPE_USB)
        fseg_acct(dev)->usb_passive.fetch_add(1);
    __btu_set_passive_flag_unlocked(dev, seg, (old & ~SEG_TYPE_DATA_MASK) | SEG_TYPE_PASSIVE);
    spin_unlock(&seg->lock);
}

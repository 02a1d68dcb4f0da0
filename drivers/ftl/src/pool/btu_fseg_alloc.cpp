/*
 * Takes free segments out of the wear-levelling trees for writers and gives them back as dirty,
 * zombie or retired ones, keeping the device and pool counters in step. A segment taken here gets
 * its type and invalid count; btu_mark_dirty later replaces that type, brings the header up to
 * date where needed and puts the segment among the pool's dirty ones. fseg_count_dirty closes that
 * path by waking the erase thread when a pool becomes ready. Segment fields change under the
 * segment's lock, the dirty counts under the accounting lock.
 */
#include <cstring>

#include "ftl/src/pool/btu_fseg.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/sched.h"

// The ready count ee_pools holds pools with dirty segments and no erase in flight, so only the
// step from 0 to 1 dirty adds one, and not while an erase runs: finishing that erase adds the pool
// itself. A second dirty segment makes 2 and wakes nobody.
void fseg_count_dirty(struct btu_device *dev, struct btu_pool *p)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    spin_lock(&a->lock);
    const bool ready = ++p->dirty == 1 && !p->erasing;
    if (ready)
        a->ee_pools++;
    a->total_dirty++;
    spin_unlock(&a->lock);
    if (ready)
        btu_fseg_wake_eth(dev);
}

struct btu_segh *btu_get_free_seg(struct btu_device *dev, u32 kind, u32 pool, u32 end, u32 trees)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    // Dirty segments still count as a reserve, since an erase can free them; only with both totals
    // at zero does the device go read-only.
    if (!get_total_free_segs(dev) && !get_total_dirty_segs(dev)) {
        if (!qftl_is_ro(dev))
            btu_set_ro(dev, "Get free Seg: no free segments left\n");
        wake_up_all(&a->free_wq);
    }
    struct btu_pool *p = fseg_pool(dev, pool);
    struct btu_segh *seg = nullptr;
    if (btu_wl_alloc_seg(dev, p, end, trees, &seg))
        return nullptr;
    a->free.fetch_sub(1);
    if (kind == SEG_TYPE_META)
        __atomic_add_fetch(&p->meta_alloc, 1, __ATOMIC_RELAXED);
    else if (kind == SEG_TYPE_RMAPL0)
        __atomic_add_fetch(&p->map, 1, __ATOMIC_RELAXED);
    spin_lock(&seg->lock);
    seg->sf_seg_type = kind;
    seg->sf_erase_time = btu_instance_time(dev);
    seg->inval_cnt = (s32)((kind & SEG_TYPE_USB) ? btu_seg_usb_cap(dev) : btu_seg_data_cap(dev));
    memset(seg->qc, 0, sizeof(seg->qc));
    spin_unlock(&seg->lock);
    if (a->gc_started.load()) {
        check_gc_triggers(dev);
        check_gc_sos_triggers(dev, pool, 0);
    }
    PXM_DBG(dev->ctrl, "Allocated free segment, pool %d, type %u, seg no %u", (int)pool, kind, seg->sf_no);
    return seg;
}

int btu_mark_dirty(struct btu_device *dev, struct btu_segh *seg)
{
    PXM_ASSERT(seg);
    struct btu_seg_acct *a = fseg_acct(dev);
    const u32 raw = seg->sf_seg_type, t = raw;
    PXM_ASSERT(t != SEG_TYPE_DIRTY && !(t & (SEG_TYPE_BAD | SEG_TYPE_RESERVED | SEG_TYPE_UE)));
    PXM_ASSERT(t != SEG_TYPE_ACTIVE && t != SEG_TYPE_USB_ACTIVE && t != SEG_TYPE_META_ACTIVE);
    struct btu_pool *p = fseg_pool(dev, seg->sf_no / a->segs_per_pool);
    // Remembers a formerly passive segment, which keeps its uf_data words and gets no header write
    // below.
    bool passive = false;
    if (t == SEG_TYPE_PASSIVE) {
        // With either feature bit set, one of the flags 0x2 and 0x4 may remain but not both: 0x2
        // passes, 0x6 and 0x1 fail.
        if (dev->feature_word & 0x802)
            PXM_ASSERT((seg->aflag & 0x6) != 0x6 && !(seg->aflag & ~0x6u));
        else
            PXM_ASSERT(!seg->aflag);
        a->passive.fetch_sub(1);
        passive = true;
    } else if (t == SEG_TYPE_USB_PASSIVE) {
        a->usb_passive.fetch_sub(1);
        passive = true;
    } else if (t & SEG_TYPE_META) {
        __atomic_add_fetch(&p->meta_freed, 1, __ATOMIC_RELAXED);
    } else if (t & SEG_TYPE_RMAPL0) {
        /* Checked before the count is lowered, so that a refused free
         * leaves the pool's map count as it was. */
        const u32 want = btu_trans_l0_nodes_per_seg(dev);
        if (seg->inval_cnt != (s32)want) {
            PXM_ERR(dev->ctrl, "L0 segment %d being marked as dirty inval %d expected %d", (int)seg->sf_no,
                    seg->inval_cnt, (int)want);
            return -EINVAL;
        }
        __atomic_sub_fetch(&p->map, 1, __ATOMIC_RELAXED);
    }
    spin_lock(&seg->lock);
    seg->sf_seg_type = SEG_TYPE_DIRTY;
    seg->aflag = 0;
    if (!passive)
        seg->uf_data0 = seg->uf_data1 = seg->uf_data2 = seg->uf_data3 = 0;
    spin_unlock(&seg->lock);
    if (!passive) {
        // Written before the segment joins the dirty tree, so a failed write returns with no dirty
        // counter raised.
        const int rc = btu_fseg_write_header(dev, seg, SEGH_W_SYNC);
        if (rc)
            return rc;
    }
    PXM_DBG(dev->ctrl, "Freeing segment %d (pool %d)", (int)seg->sf_no, (int)p->number);
    const int rc = btu_wl_mark_dirty(dev, p, seg);
    if (rc) {
        PXM_ERR(dev->ctrl, "Free segment submit to Wear Leveling Unit failed seg %d ec %d ret %d", (int)seg->sf_no,
                (int)seg->sf_erase_count, rc);
        PXM_ASSERT(0);
    }
    fseg_count_dirty(dev, p);
    return 0;
}

// Changes only the type and the header; no counter moves and no tree is touched.
int btu_mark_zombie(struct btu_device *dev, struct btu_segh *seg)
{
    PXM_ASSERT(seg);
    const u32 t = seg_type_kind(seg->sf_seg_type);
    PXM_ASSERT(t != SEG_TYPE_DIRTY && t != SEG_TYPE_BAD);
    spin_lock(&seg->lock);
    seg->sf_seg_type = SEG_TYPE_ZOMBIE;
    spin_unlock(&seg->lock);
    return btu_fseg_write_header(dev, seg, SEGH_W_SYNC);
}

int btu_mark_dirty_free_segs_from_pool(struct btu_device *dev, u32 pool)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    struct btu_pool *p = fseg_pool(dev, pool);
    int last = 0;
    for (u32 round = 1;; round++) {
        if (round % 100 == 0)
            yield();
        struct btu_segh *seg = nullptr;
        last = btu_wl_get_free_seg(dev, p, &seg);
        if (last || !seg)
            break;
        a->free.fetch_sub(1);
        a->bad_du_free++;
        const int rc = process_bad_du_seg(dev, seg);
        if (rc)
            return rc;
    }
    if (last && last != -ENOENT)
        return last;
    // process_bad_du_seg only queues its headers, so one synchronous write ends the whole drain.
    return btu_fseg_write_header(dev, fseg_seg(dev, 0), SEGH_W_SYNC);
}

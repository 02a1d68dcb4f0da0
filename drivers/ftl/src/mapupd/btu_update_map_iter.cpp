/* The batch update of one completed write: all its slots under one ring
 * lock and one wake-up, the completion on the last slot only. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/mapupd_int.h"
#include "kplat/printk.h"

// Publishes a completed write's blocks by pulling entries from the caller's iterator and writing
// each into the map and its log slot. The ring lock is taken first and held over the whole batch,
// with each lbn lock nested inside it. An entry that no longer belongs to the write, or that the
// map refuses, gives its block back and voids its slot. Refusals and the dirty limit don't stop
// the loop; they are gathered into the status given to the completion.
#define BTU_SRC "drivers/ftl/btu_update_map_iter"
#include "ftl/src/core/btu_assert.h"

#define FMAP_CLS_DIRTY 1u
#define FMAP_CLS_OVER_DIRTY 3u
#define BTU_FEAT_QCACHE 0x1ull

/* FTL-internal writes lie above the user capacity: the map only, no record;
 * the caller wakes the writer and completes its write itself. */
static void update_map_internal(struct btu_device *dev, qftl_map_next_fn next, void *iter, const u32 *attrs,
                                u64 position)
{
    // With 512-byte sectors and a dense_cap of 4096, position 8 is the first one accepted.
    BTU_ASSERT(position * dev->sec_size >= dev->dense_cap);
    u32 ns, pbn, cls, cond;
    u64 lbn;
    u16 mattr;
    for (u32 i = 0; !next(iter, &ns, &lbn, &pbn, &cls, &cond, &mattr); i++) {
        btu_trans_lock_lbn(dev, ns, lbn, nullptr);
        // attrs is indexed by the iterator's order and no count bounds it, so it needs a value for
        // every entry the iterator yields.
        btu_trans_write_map_pbn(dev, ns, lbn, pbn, 0, cls, attrs[i], 0);
        btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
    }
}

static bool over_dirty_limit(struct btu_device *dev, u32 ns, u32 old_cls, u32 cls)
{
    // Replacing an entry that is already dirty is exempt. The comparison includes equality: at a
    // capacity of 100, a count of 99 passes and 100 is over.
    return (dev->feature_word & BTU_FEAT_QCACHE) && cls == FMAP_CLS_DIRTY && old_cls != FMAP_CLS_DIRTY &&
           btu_ns_strict_dirty_limit(dev, ns) &&
           btu_ns_attr_fb_get(dev, ns, FMAP_CLS_DIRTY) >= btu_ns_get_dirty_capacity(dev, ns);
}

int qftl_btu_update_map_iter(struct btu_device *dev, qftl_map_next_fn next, qftl_map_should_fn should_update,
                             void *iter, qftl_map_done_fn done_cb, void *done_arg, u32 count, const u32 *attrs,
                             u64 position, u32 internal, u32 kind)
{
    if (qftl_is_ro(dev))
        return -EROFS;
    PXM_DBG(dev->ctrl, "%s: Entering Update Map\n", __func__);
    if (internal) {
        update_map_internal(dev, next, iter, attrs, position);
        return 0;
    }
    if (!count)
        return 0;
    u32 first = 0;
    get_map_buffer(dev, &first, count);
    bool over = false;
    int failed = 0;
    u32 ns, pbn, cls, cond;
    u64 lbn;
    u16 mattr;
    for (u32 i = 0; next && i < count && !next(iter, &ns, &lbn, &pbn, &cls, &cond, &mattr); i++) {
        const u32 idx = first + i;
        struct mt_map_buf_entry *e = get_map_buf_from_index(dev, idx);
        e->mattr = mattr;
        btu_trans_lock_lbn(dev, ns, lbn, nullptr);
        // Asked under the lbn lock, so the answer still holds when the map is written below.
        if (should_update && !should_update(iter, ns, lbn)) {
            btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
            qftl_btu_put_blocks(dev, 1, pbn);
            mapupd_void(dev, idx, kind);
            e->mattr = mattr;
            continue;
        }
        u32 old = 0, old_cls = 0, l4 = 0;
        btu_trans_read_map_pbn(dev, ns, lbn, &old, nullptr, nullptr, &l4, &old_cls, nullptr, 0, QTREE_LOOKUP_LOCKED);
        // Only reported: the update still goes ahead with the new class.
        if (old_cls == FMAP_CLS_DIRTY && cls != FMAP_CLS_DIRTY) {
            PXM_ERR(dev->ctrl, "%s:%d Invalid insert on %d:%ld->%x old attr %d; cond %d attr %d\n", __func__,
                    __LINE__, (int)ns, (long)lbn, old, 1, (int)cond, (int)cls);
            dump_stack();
        }
        // The entry is still mapped and logged, just under the other class; the caller learns of
        // it through -ENOSPC.
        if (over_dirty_limit(dev, ns, old_cls, cls)) {
            cls = FMAP_CLS_OVER_DIRTY;
            over = true;
        }
        const int rc = btu_trans_write_map_pbn(dev, ns, lbn, pbn, FMAP_UPD_ACCOUNT, cls, attrs[i], 1);
        btu_trans_unlock_lbn(dev, ns, lbn, nullptr);
        if (rc) {
            /* Refused (the map went read-only): the block holds nothing the
             * map points to, and the write must not be told it landed. */
            qftl_btu_put_blocks(dev, 1, pbn);
            mapupd_void(dev, idx, kind);
            e->mattr = mattr;
            if (!failed)
                failed = rc;
            continue;
        }
        // The record's old block is l4 when the lookup set it, otherwise the entry's own pbn.
        mapupd_fill(dev, idx, ns, lbn, pbn, attrs[i], mattr, l4 ? l4 : old, kind);
        e->cls = (u8)cls;
    }
    // A refusal outranks the dirty limit: with both in one batch, the status is the first
    // refusal's code.
    if (done_cb)
        mapupd_done(dev, first + count - 1, done_cb, done_arg, failed ? failed : over ? -ENOSPC : 0);
    put_map_buffer(dev);
    return 0;
}

/* Which free tree a segment enters and which free segment leaves: the
 * second generation's policy, kept apart so that another can take its
 * place. */
#include "ftl/src/pool/btu_fseg.h"
#include "diagnostic/pxmdebug.h"

// Moves a pool's segments between its free, used and dirty trees and keeps the free and used
// counts in step. Mount and erase put segments in, by type and by whether an erase block is bad,
// and the two take paths remove one from F0 or F1. Traffic through F1 is also reported to the
// free-layout counters. The public functions hold the pool lock around the whole move, which the
// _locked helpers rely on.
static int free_insert_locked(struct btu_device *dev, struct btu_pool *p, struct btu_segh *seg)
{
    const bool bad = btu_wl_is_seg_bad(dev, seg);
    const int rc = insert_seg(&p->t[bad ? BTU_TREE_F1 : BTU_TREE_F0], seg);
    // A refused insert returns before any counter moves, so free and the F1 accounting still match
    // the trees.
    if (rc)
        return rc;
    if (bad)
        btu_wl_f1_account(dev, seg, 1);
    p->free++;
    return 0;
}

int btu_wl_populate_tree(struct btu_device *dev, struct btu_pool *p, struct btu_segh *seg)
{
    btu_wl_lock_pool(p);
    const u32 type = seg_type_kind(seg->sf_seg_type);
    int rc;
    if (type == SEG_TYPE_FREE) {
        rc = free_insert_locked(dev, p, seg);
    } else if (type == SEG_TYPE_DIRTY) {
        // Dirty segments count as neither free nor used.
        rc = insert_seg(&p->t[btu_wl_is_seg_bad(dev, seg) ? BTU_TREE_D1 : BTU_TREE_D0], seg);
    } else {
        rc = insert_seg(&p->t[BTU_TREE_U], seg);
        if (!rc)
            p->used++;
    }
    btu_wl_unlock_pool(p);
    return rc;
}

int btu_wl_mark_free(struct btu_device *dev, struct btu_pool *p, struct btu_segh *seg)
{
    btu_wl_lock_pool(p);
    const int rc = free_insert_locked(dev, p, seg);
    btu_wl_unlock_pool(p);
    return rc;
}

/* Takes seg out of its free tree; the caller holds the pool lock. */
static void free_take_locked(struct btu_device *dev, struct btu_pool *p, struct btu_segh *seg, u32 tree)
{
    seg_tree_remove(&p->t[tree], seg);
    p->free--;
    if (tree == BTU_TREE_F1)
        btu_wl_f1_account(dev, seg, -1);
}

int btu_wl_alloc_seg(struct btu_device *dev, struct btu_pool *p, u32 end, u32 trees, struct btu_segh **out)
{
    PXM_ASSERT(trees <= 2);
    *out = nullptr;
    btu_wl_lock_pool(p);
    const bool low = end == 2;
    struct btu_segh *c[2] = {};
    for (u32 k = 0; k < 2; k++)
        if (trees == 0 || trees == k + 1)
            c[k] = low ? seg_tree_first(&p->t[BTU_TREE_F0 + k]) : seg_tree_last(&p->t[BTU_TREE_F0 + k]);
    u32 k = c[0] ? 0 : 1;
    if (c[0] && c[1]) {
        // With end 2, keys 7 in F0 and 5 in F1 give cmp below 0, so k becomes 1 and F1's segment
        // leaves.
        const int cmp = seg_compare(c[1], c[0], &p->t[BTU_TREE_F0]);
        k = (low ? cmp < 0 : cmp > 0) ? 1 : 0;
    }
    struct btu_segh *seg = c[k];
    int rc = -ENOENT;
    if (seg) {
        free_take_locked(dev, p, seg, BTU_TREE_F0 + k);
        if (!insert_seg(&p->t[BTU_TREE_U], seg)) {
            p->used++;
            *out = seg;
            rc = 0;
        }
    }
    btu_wl_unlock_pool(p);
    return rc;
}

int btu_wl_get_free_seg(struct btu_device *dev, struct btu_pool *p, struct btu_segh **out)
{
    btu_wl_lock_pool(p);
    u32 tree = BTU_TREE_F0;
    struct btu_segh *seg = seg_tree_first(&p->t[tree]);
    // F1 is tried only when F0 is empty, whatever the keys. The segment enters no tree here and
    // used stays unchanged.
    if (!seg)
        seg = seg_tree_first(&p->t[tree = BTU_TREE_F1]);
    if (seg)
        free_take_locked(dev, p, seg, tree);
    btu_wl_unlock_pool(p);
    *out = seg;
    return seg ? 0 : -ENOENT;
}

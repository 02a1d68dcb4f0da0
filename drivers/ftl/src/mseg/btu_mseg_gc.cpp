/* Map-segment collection: a new segment when the active one is full or
 * failing, L0 victims emptied by moving their live nodes, the L1 log
 * rewritten whole as a new generation, and retention's early rewrites. */
#define BTU_SRC "drivers/ftl/btu_mseg"
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/btu_wg.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/seg/btu_segh.h"
#include "ftl/src/seg/btu_segh_io.h"

// Gives each map level a new active segment and takes old ones back. check_map_gc or a retention
// request raises a set's gc_due; btu_rmap_gc acts on it, first rewriting the L1 log through
// l1rec_seg_gc, then emptying L0 victims one by one. Both obtain space through replace_map_seg,
// which closes the active segment and gets the next from alloc_map_seg, and both hand emptied
// segments to btu_mark_dirty before release_node recycles the list node. List links and segment
// counts change under the set's lock, header fields of a live segment under the segment's own
// lock.
static bool is_l0(const struct mseg_set *set) { return set->type == SEG_TYPE_RMAPL0; }
static u32 dum_of(const struct mseg_set *set) { return is_l0(set) ? BTU_DUM_RMAPL0 : BTU_DUM_RMAPL1; }

u32 mseg_full_count(struct btu_device *dev, const struct mseg_set *set)
{
    return is_l0(set) ? mseg_nodes_per_seg(dev) : dev->mseg->l1_entries_per_seg;
}

// Only raises gc_due; the collectors clear it. The return value is the tree's non-zero answer on a
// sparse device, otherwise the segment count. The limit itself is allowed: with gc_thres 10, the
// eleventh segment makes collection due.
u32 check_map_gc(struct btu_device *dev, struct mseg_set *set)
{
    if ((dev->feature_word & BTU_FEAT_SPARSE) && is_l0(set) && dev->mseg->tree) {
        const int u = qtf_check_virt_key_gc_thres(dev->mseg->tree);
        if (u) {
            set->gc_due = 1;
            return (u32)u;
        }
    }
    if (set->nsegs > set->gc_thres)
        set->gc_due = 1;
    return set->nsegs;
}

/* The pools a new segment in p occupies: p's group by the grouping
 * settings, p itself when that is empty. */
static void occupied_by(struct btu_device *dev, u32 p, u64 m[2])
{
    btu_du_bits(dev, p, false, m);
    if (!(m[0] | m[1]))
        btu_m128_set(m, p);
}

static void mask_clear(struct btu_device *dev, u32 which, const u64 m[2])
{
    spin_lock(&dev->aseg_lock);
    dev->du_mask[which][0] &= ~m[0];
    dev->du_mask[which][1] &= ~m[1];
    spin_unlock(&dev->aseg_lock);
}

// Tries the pools round robin, ten rounds at most, starting after the last one used: with 4 pools
// and last_pool 3 the first try is pool 0. The first five rounds (i 0 to 19) pass 1 as the last
// argument of btu_get_free_seg, the other five pass 0. On success the pool bits stay set in this
// level's mask until replace_map_seg closes the segment.
static int alloc_map_seg(struct btu_device *dev, struct mseg_set *set, struct btu_segh **out)
{
    const u32 pools = dev->num_dus ? dev->num_dus : 1, which = dum_of(set);
    int rc = qftl_btu_wait_for_erase(dev);
    if (rc)
        return rc;
    for (u32 i = 0; i < 10 * pools; i++) {
        const u32 p = (set->last_pool + 1 + i) % pools;
        u64 occ[2];
        occupied_by(dev, p, occ);
        const bool unusable = dev->acct && fseg_pool(dev, p)->unusable;
        // Test and set share one hold of the lock, so another holder of aseg_lock cannot claim the
        // pool between them. Each later exit without a segment has to clear the bits again.
        spin_lock(&dev->aseg_lock);
        const bool skip = btu_m128_test(dev->du_mask[BTU_DUM_META], p) || unusable;
        if (!skip) {
            dev->du_mask[which][0] |= occ[0];
            dev->du_mask[which][1] |= occ[1];
        }
        spin_unlock(&dev->aseg_lock);
        if (skip)
            continue;
        btu_wg_force_commit(dev, p, dev->wg_mask[p]);
        struct btu_segh *s = btu_get_free_seg(dev, set->type, p, 2, i < 5 * pools ? 1 : 0);
        if (s && (dev->feature_word & BTU_FEAT_SPARSE))
            BTU_ASSERT(btu_write_del_seg_log(dev, dev->d.blks_per_seg * s->sf_no, 1) == 0);
        // With no good erase block there is nowhere to write, so the segment is counted fully
        // invalid, passed to btu_mark_dirty, and the search goes on with the next pool.
        if (s && s->bad_eb_count >= dev->ebs_per_seg) {
            set->skipped++;
            s->inval_cnt = (s32)mseg_full_count(dev, set);
            PXM_INFO(dev->ctrl, "Skipping MAP segment %u: every erase block is bad\n", s->sf_no);
            rc = btu_mark_dirty(dev, s);
            if (rc) {
                mask_clear(dev, which, occ);
                return rc;
            }
            s = nullptr;
        }
        if (!s) {
            mask_clear(dev, which, occ);
            continue;
        }
        *out = s;
        return 0;
    }
    PXM_ERR(dev->ctrl, "No free MAP segments available type %x\n", set->type);
    return -ENOENT;
}

// Closes the active segment, if there is one, and installs a fresh one. If no node or segment can
// be had, the set is left without an active segment, and the next call skips the closing step.
int replace_map_seg(struct btu_device *dev, struct mseg_set *set)
{
    const char *lvl = is_l0(set) ? "L0" : "L1";
    struct mseg_node *a = set->active;
    if (a) {
        struct btu_segh *s = a->seg;
        spin_lock(&s->lock);
        const u32 t = s->sf_seg_type & ~SEG_TYPE_PASSIVE;
        s->sf_seg_type |= SEG_TYPE_PASSIVE;
        spin_unlock(&s->lock);
        if (t != SEG_TYPE_RMAPL0 && t != SEG_TYPE_RMAPL1)
            btu_set_ro(dev, "Found Invalid segment in L0 map segment list. Found type %x\n", t);
        // The bits are worked out again from the segment's pool, since alloc_map_seg does not
        // store what it set.
        u64 occ[2];
        occupied_by(dev, s->pool, occ);
        mask_clear(dev, dum_of(set), occ);
        btu_seg_write(dev, s, SEGH_W_SYNC);
        set->active = nullptr;
    }
    // The node is reserved before a segment is allocated, so running out of nodes costs no
    // segment. Appending at the tail keeps the L0 list ascending, because next_seq is above every
    // sequence already used.
    spin_lock(&set->lock);
    struct mseg_node *n = list_empty(&set->free) ? nullptr : container_of(set->free.next, struct mseg_node, link);
    if (n) {
        list_del(&n->link);
        list_add_tail(&n->link, &set->segs);
    }
    const u32 cnt = set->nsegs;
    spin_unlock(&set->lock);
    int rc;
    if (!n) {
        PXM_ERR(dev->ctrl, "Too many %x segment %u\n", set->type, cnt);
        btu_set_ro(dev, "Too many L%d segments in use %d\n", is_l0(set) ? 0 : 1, (int)cnt);
        rc = -ENOMEM;
        PXM_INFO(dev->ctrl, "%s failed for %s map (ret = %d)\n", "replace_map_seg", lvl, rc);
        return rc;
    }
    struct btu_segh *s = nullptr;
    rc = alloc_map_seg(dev, set, &s);
    if (rc) {
        spin_lock(&set->lock);
        list_del(&n->link);
        list_add(&n->link, &set->free);
        spin_unlock(&set->lock);
        PXM_INFO(dev->ctrl, "%s failed for %s map (ret = %d)\n", "replace_map_seg", lvl, rc);
        return rc;
    }
    set->last_pool = s->pool;
    n->seg = s;
    n->pending_bad = 0;
    PXM_INFO(dev->ctrl, "Allocated MAP segment %u, type %x\n", s->sf_no, set->type);
    spin_lock(&s->lock);
    mseg_set_seq(s, set->next_seq);
    mseg_set_l1_hdr(s, 0, 0);
    s->aflag = 0;
    // Nothing in the new segment is live yet, so it starts fully invalid. An L1 header also gets
    // the current generation, with its end marker still 0.
    s->inval_cnt = (s32)mseg_full_count(dev, set);
    if (!is_l0(set))
        mseg_set_l1_hdr(s, dev->mseg->l1_hdr_gen, 0);
    spin_unlock(&s->lock);
    spin_lock(&set->lock);
    set->nsegs++;
    set->next_seq++;
    spin_unlock(&set->lock);
    rc = btu_seg_write(dev, s, SEGH_W_SYNC);
    check_map_gc(dev, set);
    set->active = n;
    set->wpos = s->wb_start;
    if (rc)
        PXM_INFO(dev->ctrl, "%s failed for %s map (ret = %d)\n", "replace_map_seg", lvl, rc);
    return rc;
}

/* Slots of a segment that bad erase blocks took. */
static u32 lost_slots(struct btu_device *dev, const struct btu_segh *s)
{
    // With 64 KiB WBs, 32 KiB write units and 4 WBs per erase block, each bad block costs 8 slots.
    // With 128 KiB units two WBs make one slot, so it costs 2.
    const u32 wu = dev->mseg->write_unit;
    const u32 per_eb = dev->wb_size >= wu ? (dev->wb_size / wu) * dev->wbs_per_eb : dev->wbs_per_eb / (wu / dev->wb_size);
    return per_eb * s->bad_eb_count;
}

// Works for a node on the set's list or on l1rec_seg_gc's private one. It wipes pending_bad, so
// mseg_mark_bad must have run before. For L0 the lowest live sequence is taken anew: releasing 12
// from 12, 15, 19 makes it 15, and an empty list gives next_seq.
static void release_node(struct btu_device *dev, struct mseg_set *set, struct mseg_node *n)
{
    spin_lock(&set->lock);
    list_del(&n->link);
    n->seg = nullptr;
    n->pending_bad = 0;
    list_add(&n->link, &set->free);
    set->nsegs--;
    set->gc_ok++;
    if (is_l0(set)) {
        dev->mseg->l0_low_seq = list_empty(&set->segs)
                                    ? set->next_seq
                                    : mseg_seq(container_of(set->segs.next, struct mseg_node, link)->seg);
    }
    spin_unlock(&set->lock);
}

// The old segments are parked on a private list while qtf_gc_hdr works, and are given up only
// after the new generation's end marker has been written. An error before that point keeps them
// all.
int l1rec_seg_gc(struct btu_device *dev)
{
    struct btu_mseg_ctx *m = dev->mseg;
    struct mseg_set *set = &m->l1;
    LIST_HEAD(old);
    spin_lock(&set->lock);
    while (!list_empty(&set->segs)) {
        struct list_head *e = set->segs.next;
        list_del(e);
        list_add_tail(e, &old);
    }
    spin_unlock(&set->lock);
    /* The old active segment is closed by the replace, so it must not be
     * found on the set's list any more: it stays on the private one. */
    m->l1_hdr_gen++;
    int rc = replace_map_seg(dev, set);
    if (!rc)
        rc = qtf_gc_hdr(dev->mseg->tree);
    if (!rc) {
        // The marker goes to whichever segment is active now, as replace_map_seg may have run
        // again during the rewrite.
        struct btu_segh *s = set->active->seg;
        spin_lock(&s->lock);
        mseg_set_l1_hdr(s, m->l1_hdr_gen, 1);
        spin_unlock(&s->lock);
        rc = btu_seg_write(dev, s, SEGH_W_SYNC);
    }
    while (!rc && !list_empty(&old)) {
        struct mseg_node *n = container_of(old.next, struct mseg_node, link);
        rc = mseg_mark_bad(dev, n);
        if (!rc) {
            n->seg->inval_cnt = (s32)dev->d.blks_per_seg;
            rc = btu_mark_dirty(dev, n->seg);
        }
        if (rc) {
            set->gc_fail++;
            break;
        }
        release_node(dev, set, n);
    }
    if (rc && list_empty(&old))
        set->gc_fail++;
    // Old segments left by an error go back in front, taken from the tail so that A, B, C come out
    // as A, B, C ahead of the new ones. gc_due is cleared last, since counting the new segment on
    // top of the old may have raised it again, and btu_rmap_gc would then loop.
    spin_lock(&set->lock);
    while (!list_empty(&old)) {
        struct list_head *e = old.prev;
        list_del(e);
        list_add(e, &set->segs);
    }
    set->gc_due = 0;
    spin_unlock(&set->lock);
    return rc;
}

// Takes L0 victims until the segment count is below gc_thres, then goes on only for flagged
// segments or while the tree answers 17. Returns 0 when no victim is left, -ESHUTDOWN when told to
// stop, and -EAGAIN under node pressure.
int btu_rmap_gc(struct btu_device *dev)
{
    struct btu_mseg_ctx *m = dev->mseg;
    struct mseg_set *set = &m->l0;
    while (m->l1.gc_due.load()) {
        const int rc = l1rec_seg_gc(dev);
        if (rc)
            return rc;
    }
    if (!set->gc_due.load())
        return 0;
    const u32 at_start = qtf_get_cur_l0_nodes(dev->mseg->tree);
    const u32 full = mseg_nodes_per_seg(dev);
    int rc = 0;
    u32 victims = 0;
    for (;;) {
        const int u = (dev->feature_word & BTU_FEAT_SPARSE) ? qtf_check_virt_key_gc_thres(dev->mseg->tree) : 0;
        const bool below = set->nsegs < set->gc_thres;
        const bool only_flagged = below && u != 17;
        struct mseg_node *flagged = nullptr, *closed = nullptr;
        s64 fv = 0, cv = 0;
        spin_lock(&set->lock);
        for (struct list_head *e = set->segs.next; e != &set->segs; e = e->next) {
            struct mseg_node *n = container_of(e, struct mseg_node, link);
            // Slots in bad blocks give no space back, so they are not credited: 90 invalid with 16
            // lost scores 74 and loses to 80 with none lost. On a tie the later list entry wins.
            // When u is set, the closed segment with the lowest sequence is chosen instead of the
            // highest score.
            const s64 v = (s64)n->seg->inval_cnt - lost_slots(dev, n->seg);
            if ((n->seg->aflag & MSEG_MF_MOVE) && (!flagged || v >= fv)) {
                flagged = n;
                fv = v;
            }
            if (n->seg->sf_seg_type & SEG_TYPE_PASSIVE) {
                const bool take = !closed || (u ? mseg_seq(n->seg) < mseg_seq(closed->seg) : v >= cv);
                if (take) {
                    closed = n;
                    cv = v;
                }
            }
        }
        spin_unlock(&set->lock);
        // Flagged segments come first only below the threshold; above it, regaining space decides.
        struct mseg_node *v = below && flagged ? flagged : closed;
        if (!v || (only_flagged && !(v->seg->aflag & MSEG_MF_MOVE)))
            break;
        if (dev->mseg->stop_gc) {
            rc = -ESHUTDOWN;
            break;
        }
        // Pressure is looked at only after one victim is done, so a call that finds a victim makes
        // progress before it yields.
        if (victims && below && qtf_is_l0_node_pressure(dev->mseg->tree)) {
            PXM_INFO(dev->ctrl, "L0 GC found L0 node pressure (used L0 nodes %u) while GC'ing L0 seg %u\n",
                     qtf_get_cur_l0_nodes(dev->mseg->tree), v->seg->sf_no);
            rc = -EAGAIN;
            break;
        }
        struct btu_segh *s = v->seg;
        PXM_INFO(dev->ctrl, "Victim L0 seg %u mflag %x invalcount %u total_l0_seg %u\n", s->sf_no, s->aflag,
                 (u32)(s->inval_cnt - (s32)lost_slots(dev, s)), set->nsegs);
        // Only a flagged victim can still be active. It is closed first, so that its nodes move
        // into a different segment.
        if (!(s->sf_seg_type & SEG_TYPE_PASSIVE)) {
            BTU_ASSERT(v == set->active);
            rc = replace_map_seg(dev, set);
        }
        if (!rc) {
            if ((u32)s->inval_cnt == full) {
                set->gc_inval++;
            } else {
                // The second conversion yields a length: with 64 WBs per segment and two units per
                // WB, a victim starting at WB 192 covers 128 locations from 384. Moving nodes can
                // make the L1 log due, so it is collected before the next victim.
                rc = qtf_relocate_wnode_range(dev->mseg->tree, mseg_wb_to_loc(dev, s->wb_start),
                                              mseg_wb_to_loc(dev, dev->wbs_per_seg), 1);
                while (!rc && m->l1.gc_due.load())
                    rc = l1rec_seg_gc(dev);
            }
        }
        if (!rc)
            rc = mseg_mark_bad(dev, v);
        if (!rc)
            rc = btu_mark_dirty(dev, s);
        if (rc) {
            set->gc_fail++;
            break;
        }
        release_node(dev, set, v);
        victims++;
    }
    // Only growth is reported: 500 nodes at the start and 520 now give 20, while a drop gives 0
    // instead of wrapping.
    const u32 now = qtf_get_cur_l0_nodes(dev->mseg->tree);
    qtf_update_max_nodes_l0_gc(dev->mseg->tree, now > at_start ? now - at_start : 0);
    // After -EAGAIN the flag stays up, so the next call resumes the collection.
    if (rc != -EAGAIN)
        set->gc_due = 0;
    return rc;
}

// Only flags the segment; btu_rmap_gc does the moving later. Returns 0 if this call set the flag,
// 1 if the type does not match or the flag was already set.
static int retention_reloc(struct btu_segh *seg, u32 type, struct mseg_set *set)
{
    int r = 1;
    spin_lock(&seg->lock);
    if ((seg->sf_seg_type & type) && !(seg->aflag & MSEG_MF_MOVE)) {
        seg->aflag |= MSEG_MF_MOVE;
        set->gc_due = 1;
        r = 0;
    }
    spin_unlock(&seg->lock);
    return r;
}

int btu_rmap_l0_retention_reloc(struct btu_device *dev, struct btu_segh *seg)
{
    return retention_reloc(seg, SEG_TYPE_RMAPL0, &dev->mseg->l0);
}

// One flagged L1 segment causes the whole log to be rewritten, because l1rec_seg_gc does not look
// at the flag.
int btu_rmap_l1_retention_reloc(struct btu_device *dev, struct btu_segh *seg)
{
    return retention_reloc(seg, SEG_TYPE_RMAPL1, &dev->mseg->l1);
}

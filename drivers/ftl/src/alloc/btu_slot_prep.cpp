/* The slow path of an allocation: retry the choice, reuse DUs the caller
 * already holds, retire a full or deactivated segment, install a fresh one
 * and step the slot over its erase-block rows, bad erase blocks included;
 * read-only when no space can be had. */
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/alloc/btu_segmap.h"
#include "ftl/src/pool/btu_fseg.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/sched.h"

namespace {

// Finds a slot that can serve a request and readies its segment. get_slot_slow_path loops over
// choosing a DU and calling prepare_slot, which keeps the current row, moves on through step_row
// or swaps the segment through replace_aseg; the last two call each other. PREP_READY leaves
// rq->count references on the slot's segment for the request, while PREP_RELEASE leaves none and
// sends the loop to another DU. DUs given up in this call are remembered in slow_ctx::tried, and
// aseg_lock guards the release of a DU.
enum prep_rc { PREP_READY, PREP_RELEASE };

struct slow_ctx {
    struct btu_device *dev;
    struct btu_alloc_req *rq;
    u32 *single_plane;
    u64 tried[2];
};

void ref_add(struct btu_segh *seg, s32 n) { __atomic_add_fetch(&seg->alloc_ref, n, __ATOMIC_ACQ_REL); }

u32 seg_first_pbn(const struct btu_device *dev, const struct btu_segh *g) { return g->wb_start * dev->d.fb_per_wb; }

/* Blocks of the segment the deactivation leaves unwritten, from the
 * current erase block to the last. */
u32 deactivated_credits(struct btu_device *dev, const struct btu_aseg_slot *sl)
{
    const u32 eb = dev->d.blks_per_eb, nebs = dev->d.ebs_per_seg, first = seg_first_pbn(dev, sl->seg);
    u32 c = 0;
    // With 256-block erase blocks, two planes and four erase blocks from PBN 0, plane 0 at 100
    // with 156 left and plane 1 untouched at 256, the sum is 156 + 3 * 256 = 924. The upper bound
    // below is inclusive so that an erase block used to its end adds its remaining 0 and not a
    // full 256.
    for (u32 e = (sl->plane[0].next_pbn / eb) % nebs; e < nebs; e++) {
        const struct btu_aseg_plane *p = &sl->plane[e % dev->planes];
        const u32 start = first + e * eb;
        c += start < p->next_pbn && p->next_pbn <= start + eb ? p->row_avail : eb;
    }
    return c;
}

void set_ro_cause(struct btu_device *dev, const char *cause)
{
    // Once the device is read-only the earlier cause stands.
    if (!qftl_is_ro(dev))
        btu_set_ro(dev, "%s\n", cause);
}

prep_rc replace_aseg(slow_ctx *c, u32 d, bool release);

/* The next erase-block row of every plane; false when the segment ran out
 * and its replacement asked for a release. */
prep_rc step_row(slow_ctx *c, u32 d, bool first_row)
{
    struct btu_device *dev = c->dev;
    struct btu_alloc_req *rq = c->rq;
    struct btu_aseg_slot *sl = &dev->aseg->slots[rq->kind][d];
    const u32 eb = dev->d.blks_per_eb;
    u32 blocked = 0;
    do {
        sl->bad_planes = 0;
        sl->part_bad_planes = 0;
        for (u32 p = 0; p < dev->planes; p++) {
            struct btu_aseg_plane *pl = &sl->plane[p];
            // A plane's erase blocks lie planes * eb apart. With two planes of 256, a plane at 200
            // with 56 left goes to 200 + 56 + 256 = 512. On the first row next_pbn already points
            // at the right erase block, so nothing is skipped. Blocks left behind are also taken
            // off both remaining counts.
            pl->next_pbn += pl->row_avail + (first_row ? 0 : (dev->planes - 1) * eb);
            pl->plane_left -= pl->row_avail;
            sl->blocks_left -= pl->row_avail;
            if (pl->plane_left < eb) {
                pl->row_avail = 0;
                continue;
            }
            // Set even if the erase block proves bad: the next step then passes over it and
            // deducts its blocks.
            pl->row_avail = eb;
            const u32 layout = btu_segh_get_layout(dev, pl->next_pbn);
            if (layout == 3) {
                PXM_IMP(dev->ctrl, "Ftl block %u bad layout %d\n", pl->next_pbn, 3);
                sl->bad_planes |= 1u << p;
            } else if (layout == 2) {
                sl->part_bad_planes |= 1u << p;
                if (__builtin_popcount(qftl_get_bad_metaslice_mask(dev, pl->next_pbn)) > 2 && !qftl_is_ro(dev))
                    btu_set_ro(dev, "NDM layout and segment header layout is not matching on pbn %d seg no %d\n",
                               (int)pl->next_pbn, (int)sl->seg->sf_no);
            }
        }
        first_row = false;
        if (sl->blocks_left < rq->count) {
            // The request's references leave this segment before replace_aseg puts them on the new
            // one.
            ref_add(sl->seg, -(s32)rq->count);
            sl->row_left = 0;
            return replace_aseg(c, d, false);
        }
        // A row with every plane blocked is passed over. The loop ends at the latest when the
        // deductions leave too few blocks for the request.
        blocked = (u32)__builtin_popcount(btu_slot_blocked_planes(rq, sl));
    } while (blocked == dev->planes);
    sl->row_left = (dev->planes - blocked) * eb;
    const u32 skip = btu_slot_blocked_planes(rq, sl);
    sl->cur_plane = 0;
    // Starts at the first unblocked plane: a skip mask of binary 01 gives plane 1.
    while (sl->cur_plane + 1 < dev->planes && (skip >> sl->cur_plane) & 1)
        sl->cur_plane++;
    return PREP_READY;
}

prep_rc replace_aseg(slow_ctx *c, u32 d, bool release)
{
    struct btu_device *dev = c->dev;
    struct btu_alloc_req *rq = c->rq;
    struct btu_aseg *a = dev->aseg;
    struct btu_aseg_slot *sl = &a->slots[rq->kind][d];
    PXM_DBG(dev->ctrl, "No ACTIVE segment at slot %d", (int)d);
    const bool usb = rq->kind == ASEG_KIND_USB;
    struct btu_segh *old = sl->seg;
    // Saved before the counters are cleared, as retiring the old segment below depends on it.
    const u32 old_left = sl->blocks_left;
    sl->blocks_left = sl->row_left = 0;
    struct btu_segh *ns = btu_get_free_seg(dev, usb ? SEG_TYPE_USB_ACTIVE : SEG_TYPE_ACTIVE, d, 2, 0);
    if (!ns) {
        PXM_IMP(dev->ctrl, "Not able to allocate ACTIVE segment slot %d\n", (int)d);
        release = true;
        sl->seg = nullptr;
    } else {
        const u32 first = seg_first_pbn(dev, ns);
        // Each plane starts at its own erase block with no row open: for first 1024 and 256-block
        // erase blocks, at 1024 and 1280. step_row opens the row.
        for (u32 p = 0; p < dev->planes; p++)
            sl->plane[p] = {0, dev->d.blks_per_seg / dev->planes, first + p * dev->d.blks_per_eb};
        sl->part_bad_planes = 0;
        sl->bad_planes = 0;
        sl->cur_plane = 0;
        sl->blocks_left = dev->d.blks_per_seg;
        spin_lock(&ns->lock);
        ns->alloc_ref = 0;
        ns->aflag = 0;
        /* The header writer's own mark stays: it clears it when the header is out. */
        ns->state &= SEG_ST_QUEUED;
        spin_unlock(&ns->lock);
        const bool maps = dev->feature_word & 0x802;
        if (maps && !usb) {
            // With segment maps on, data and GC callers must pass a record counter; with maps off
            // they must pass null. A USB request with maps on is not checked and queues no record.
            PXM_ASSERT(rq->nrec);
            const bool gc = rq->kind == ASEG_KIND_GC;
            (gc ? qftl_btu_set_gc_segment_map : qftl_btu_set_data_segment_map)(dev, first, rq->caller);
            spin_lock(&ns->lock);
            ns->aflag = gc ? 4 : 2;
            spin_unlock(&ns->lock);
            (*rq->nrec)++;
        } else if (!maps) {
            PXM_ASSERT(!rq->nrec);
        }
        sl->seg = ns;
    }
    if (old) {
        /* A USB segment nothing came out of holds no sectors to track. */
        if (usb && old_left != dev->d.blks_per_seg)
            btu_set_usb_passive(dev, old);
        else
            btu_set_passive(dev, old);
    }
    if (release) {
        // Marking the DU as tried keeps the loop from picking it again at once. It is handed back
        // only if the caller does not already hold it. A new segment, if one was found, stays in
        // the slot with no row open, and prepare_slot later recognises that state as fresh.
        btu_m128_set(c->tried, d);
        if (!btu_m128_test(rq->used->m, d)) {
            spin_lock(&dev->aseg_lock);
            btu_release_du(dev, d);
            spin_unlock(&dev->aseg_lock);
        }
        return PREP_RELEASE;
    }
    ref_add(ns, (s32)rq->count);
    return step_row(c, d, true);
}

prep_rc prepare_slot(slow_ctx *c, u32 d)
{
    struct btu_device *dev = c->dev;
    struct btu_alloc_req *rq = c->rq;
    struct btu_aseg_slot *sl = &dev->aseg->slots[rq->kind][d];
    if (!sl->seg)
        return replace_aseg(c, d, false);
    // The references go on before the deactivation test, and each path that abandons the segment
    // takes them off again.
    ref_add(sl->seg, (s32)rq->count);
    if (seg_check_deactivated(sl->seg)) {
        *rq->credits += deactivated_credits(dev, sl);
        ref_add(sl->seg, -(s32)rq->count);
        return replace_aseg(c, d, true);
    }
    const u32 eb = dev->d.blks_per_eb;
    /* A segment that replaced a deactivated one and has no row yet starts
     * at its first row, in the first plane. */
    bool fresh = sl->blocks_left == dev->d.blks_per_seg;
    for (u32 p = 0; p < dev->planes; p++)
        fresh = fresh && !sl->plane[p].row_avail;
    // Stepping with first_row false would skip the segment's first row: plane 0 would move from 0
    // to 256, into plane 1's erase block.
    if (fresh)
        return step_row(c, d, true);
    // The first two planes both standing on an erase-block boundary is taken as the end of the
    // row.
    if (!(sl->plane[0].next_pbn % eb) && (dev->planes < 2 || !(sl->plane[1].next_pbn % eb)))
        return step_row(c, d, false);
    /* A row too short for this request is left behind: handing the run out
     * anyway would run into the next erase block, another plane's. */
    const u32 per_plane = rq->count / dev->planes, needed = rq->sp_req ? rq->count : per_plane;
    // The trial runs on a copy, so the slot itself does not advance. For 30 blocks on two planes,
    // 15 must fit per plane, or all 30 in one plane when sp_req is set.
    struct btu_aseg_slot probe = *sl;
    u32 flag = 0;
    if (!btu_slot_place(dev, rq, &probe, per_plane, needed, *c->single_plane, true, &flag))
        return step_row(c, d, false);
    return PREP_READY;
}

/* The caller's own DUs, in turn from where the last reuse stopped. */
int reuse_du(struct btu_device *dev, struct btu_used_dus *u, const u64 *tried)
{
    const u32 n = dev->aseg->nslots;
    // Running i up to n tests the cursor's own DU last: with n 4 and cursor 1 the order is 2, 3,
    // 0, 1.
    for (u32 i = 1; i <= n; i++) {
        const u32 d = (u->cursor + i) % n;
        if (btu_m128_test(u->m, d) && !btu_m128_test(tried, d)) {
            u->cursor = (u16)d;
            return (int)d;
        }
    }
    return -1;
}

}  // namespace

int get_slot_slow_path(struct btu_device *dev, struct btu_alloc_req *rq, int *slot, u32 *single_plane)
{
    struct btu_aseg *a = dev->aseg;
    slow_ctx c = {dev, rq, single_plane, {0, 0}};
    u64 excl[2] = {0, 0};
    const u32 n = a->nslots;
    u32 retries = 0, accept_blocked = 0;
    // After a release *slot becomes -1, so the next round chooses a new DU and does not return to
    // the one given up.
    auto ready = [&](int d) {
        if (prepare_slot(&c, (u32)d) == PREP_READY)
            return true;
        *slot = -1;
        return false;
    };
    for (;;) {
        /* Read-only: nothing is prepared, and an unprepared slot is no answer. */
        if (qftl_is_ro(dev))
            return -1;
        if (*slot >= 0) {
            if (ready(*slot))
                return *slot;
            continue;
        }
        int d = grab_empty_slot(dev, c.tried, rq->kind, rq->wtype, accept_blocked, rq->forced, single_plane, excl);
        if (d < 0) {
            d = reuse_du(dev, rq->used, c.tried);
            if (d >= 0)
                a->slots[rq->kind][d].reused++;
        }
        if (d >= 0) {
            *slot = d;
            if (ready(d))
                return d;
            continue;
        }
        // Only every n-th failure goes on to the costlier checks and the sleep; with 8 slots,
        // retries 1 to 7 loop straight back. The inner test avoids a modulo by zero.
        if (++retries % (n ? n : 1)) {
            a->alloc_retry++;
            continue;
        }
        u64 blocked[2] = {0, 0};
        if (!get_total_free_segs(dev) && !get_total_dirty_segs(dev)) {
            set_ro_cause(dev, "Alloc block: no free segments left");
        } else if (rq->wtype <= ALLOC_WTYPE_DW) {
            // Write types up to ALLOC_WTYPE_DW do not wait for space; the others keep retrying.
            return -1;
        } else if (retries >= n * 1000) {
            spin_lock(&dev->aseg_lock);
            // Counts only DUs that are blocked and not in use.
            for (u32 w = 0; w < 2; w++)
                blocked[w] = dev->du_mask[BTU_DUM_BLOCKED][w] & ~dev->du_mask[BTU_DUM_INUSE][w];
            spin_unlock(&dev->aseg_lock);
            if (blocked[0] || blocked[1]) {
                set_ro_cause(dev, "Alloc block: Cannot allocate blocks");
                accept_blocked = 1;
            }
        }
        u64 all[2] = {0, 0};
        for (u32 u = 0; u < n; u++)
            btu_m128_set(all, u);
        // When every DU has been tried or excluded, the tried set is emptied so that they can be
        // chosen again; excl is kept. For 70 slots, all holds 64 bits in the first word and 6 in
        // the second.
        if (((c.tried[0] | excl[0]) & all[0]) == all[0] && ((c.tried[1] | excl[1]) & all[1]) == all[1]) {
            c.tried[0] = c.tried[1] = 0;
            __atomic_add_fetch(&a->badtag_resets, 1, __ATOMIC_RELAXED);
        }
        msleep(1);
        yield();
        a->alloc_retry++;
    }
}

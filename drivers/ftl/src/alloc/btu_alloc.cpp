/* Handing out the pbns of one write-buffer write from a DU's active slot. */
#include "ftl/src/alloc/btu_aseg.h"
#include "diagnostic/pxmdebug.h"

namespace {

struct alloc_run {
    int du = -1;
    struct btu_aseg_slot *sl = nullptr;
    u32 flag = 0;
    u32 per_plane = 0;
};

void ref_add(struct btu_segh *seg, s32 n) { __atomic_add_fetch(&seg->alloc_ref, n, __ATOMIC_ACQ_REL); }

u32 bbr_flag(struct btu_device *dev, u64 part_bad)
{
    switch (part_bad) {
    case 0:
        return ALLOC_FULL;
    case 1:
        return ALLOC_BBR_PLANE0;
    case 2:
        return ALLOC_BBR_PLANE1;
    case 3:
        return ALLOC_BBR_BOTH;
    }
    PXM_ERR(dev->ctrl, "Invalid part_bad_planes %llX\n", (unsigned long long)part_bad);
    return ALLOC_FULL;
}

}  // namespace

/* Which plane goes and with which flag; false when the row has no room. */
bool btu_slot_place(struct btu_device *dev, const struct btu_alloc_req *rq, struct btu_aseg_slot *sl, u32 per_plane,
           u32 needed, bool sp, bool check, u32 *flag)
{
    const u32 blocked = btu_slot_blocked_planes(rq, sl);
    if (dev->planes == 2 && !blocked) {
        /* The lagging plane catches up first, so the two planes' rows stay level. */
        const u32 level = sl->plane[0].next_pbn + dev->d.blks_per_eb;
        sl->cur_plane = sl->plane[1].next_pbn < level ? 1 : 0;
        /* A two-plane run takes the same offset of both erase blocks; with
         * plane 1 ahead that offset of plane 1 is already handed out. */
        sp = sp || sl->plane[1].next_pbn != level;
    } else if ((blocked >> sl->cur_plane) & 1) {
        /* The plane the last request used may be one this request must avoid. */
        u32 p = 0;
        while (p < dev->planes && (blocked >> p) & 1)
            p++;
        if (p == dev->planes)
            return false;
        sl->cur_plane = p;
    }
    sp = sp || sl->cur_plane == 1;
    if (!sp && !blocked) {
        if (check && sl->plane[0].row_avail < per_plane)
            return false;
        *flag = bbr_flag(dev, sl->part_bad_planes);
        return true;
    }
    if (check && (sl->row_left < needed || sl->plane[sl->cur_plane].row_avail < needed))
        return false;
    *flag = ALLOC_SINGLE_PLANE;
    return true;
}

namespace {

/* Counts the slot hands out for this flag. */
u32 taken(const struct btu_alloc_req *rq, const alloc_run &r)
{
    return (r.flag & ALLOC_SINGLE_PLANE) && !rq->sp_req ? r.per_plane : rq->count;
}

int alloc_common(struct btu_device *dev, struct btu_alloc_req *rq, alloc_run *r)
{
    struct btu_aseg *a = dev->aseg;
    const u32 want = dev->planes * dev->d.fb_per_wb;
    if (rq->count != want) {
        PXM_ERR(dev->ctrl, "Incorrect alloc count %u should be %u", rq->count, want);
        return -22;
    }
    r->per_plane = rq->count / dev->planes;
    const u32 needed = rq->sp_req ? rq->count : r->per_plane;
    u32 sp = 0;
    bool ok = false;
    int du = a->src.grab ? a->src.grab(dev, rq, &sp, a->src.arg)
                         : grab_empty_slot(dev, nullptr, rq->kind, rq->wtype, 0, rq->forced, &sp, nullptr);
    if (du >= 0) {
        struct btu_aseg_slot *sl = &a->slots[rq->kind][du];
        if (sl->seg && !seg_check_deactivated(sl->seg)) {
            /* The count goes on before the bit is read again: a deactivation
             * racing with us either sees our reference or we see its bit. */
            ref_add(sl->seg, (s32)rq->count);
            ok = !seg_check_deactivated(sl->seg) &&
                 btu_slot_place(dev, rq, sl, r->per_plane, needed, sp, true, &r->flag);
            if (!ok)
                ref_add(sl->seg, -(s32)rq->count);
        }
    }
    if (!ok) {
        const int got = a->src.slow ? a->src.slow(dev, rq, &du, &sp, a->src.arg)
                                    : get_slot_slow_path(dev, rq, &du, &sp);
        if (got >= 0) {
            du = got;
            btu_slot_place(dev, rq, &a->slots[rq->kind][du], r->per_plane, needed, sp, false, &r->flag);
            ok = true;
        }
    }
    r->du = du;
    if (ok) {
        r->sl = &a->slots[rq->kind][du];
        if ((r->flag & ALLOC_SINGLE_PLANE) && needed < rq->count)
            ref_add(r->sl->seg, -(s32)(rq->count - needed));
    }
    /* The selection marked this DU in use; only the caller's commit gives it
     * back, so the caller must hold its bit even when no slot came of it. */
    if (du >= 0)
        btu_m128_set(rq->used->m, (u32)du);
    if (!ok) {
        if (rq->wtype > ALLOC_WTYPE_DW || qftl_is_ro(dev)) {
            PXM_IMP(dev->ctrl, "Unable to get active segment for write\n");
            return -30;
        }
        return -16;
    }
    return 0;
}

/* Write type 3 takes no slot: runs come from the wear-levelling segment,
 * one plane at a time unless the caller asked single-plane itself. */
int alloc_wrwl(struct btu_device *dev, const struct btu_alloc_req *rq, u32 *first_pbn, u32 *flags)
{
    const u32 count = rq->sp_req ? rq->count : rq->count / dev->planes;
    const int rc = alloc_wrwl_blocks(dev, count, first_pbn);
    if (rc == 0)
        *flags = dev->planes == 1 ? ALLOC_FULL : ALLOC_SINGLE_PLANE;
    return rc;
}

void hand_out(struct btu_device *dev, const struct btu_alloc_req *rq, const alloc_run &r, u32 *first_pbn)
{
    struct btu_aseg_slot *sl = r.sl;
    const u32 n = taken(rq, r);
    sl->blocks_left -= n;
    sl->row_left -= n;
    sl->last_count = n;
    sl->allocs += n;
    sl->last_flags = r.flag;
    if (r.flag & ALLOC_SINGLE_PLANE) {
        struct btu_aseg_plane *p = &sl->plane[sl->cur_plane];
        *first_pbn = p->next_pbn;
        p->next_pbn += n;
        p->row_avail -= n;
        p->plane_left -= n;
    } else {
        *first_pbn = sl->plane[0].next_pbn;
        for (u32 i = 0; i < dev->planes; i++) {
            sl->plane[i].next_pbn += r.per_plane;
            sl->plane[i].row_avail -= r.per_plane;
            sl->plane[i].plane_left -= r.per_plane;
        }
    }
    if (r.flag & (ALLOC_BBR_PLANE0 | ALLOC_BBR_PLANE1 | ALLOC_BBR_BOTH))
        __atomic_add_fetch(&dev->aseg->bad_layout_allocs, 1, __ATOMIC_RELAXED);
}

}  // namespace

int btu_alloc_blocks(struct btu_device *dev, u32 count, u32 *first_pbn, struct btu_used_dus *used, u32 kind, u32 wtype, u32 sp_req,
                     u32 *forced, u32 *flags, u32 *credits, u32 *nrec, u32 caller)
{
    struct btu_alloc_req rq = {used, count, kind, wtype, sp_req, caller, forced, credits, nrec};
    if (wtype == ALLOC_WTYPE_WRWL) {
        PXM_ASSERT(!(dev->feature_word & 0x1002));
        return alloc_wrwl(dev, &rq, first_pbn, flags);
    }
    alloc_run r;
    const int rc = alloc_common(dev, &rq, &r);
    if (rc)
        return rc;
    hand_out(dev, &rq, r, first_pbn);
    *flags = r.flag;
    return 0;
}

int btu_try_alloc_blocks(struct btu_device *dev, u32 count, u32 *first_pbn, struct btu_used_dus *used, u32 kind, u32 wtype,
                         u32 sp_req, u32 *forced, u32 *credits, u32 *nrec, u32 caller)
{
    struct btu_alloc_req rq = {used, count, kind, wtype, sp_req, caller, forced, credits, nrec};
    if (wtype == ALLOC_WTYPE_WRWL) {
        PXM_ASSERT(!(dev->feature_word & 0x1002));
        u32 flags = 0;
        return alloc_wrwl(dev, &rq, first_pbn, &flags);
    }
    alloc_run r;
    const int rc = alloc_common(dev, &rq, &r);
    if (rc)
        return rc;
    if (r.flag == ALLOC_FULL) {
        hand_out(dev, &rq, r, first_pbn);
        return 0;
    }
    /* A partial run is no use to this caller: undo all of it and let the
     * next selection try this DU first. */
    struct btu_aseg *a = dev->aseg;
    btu_put_blocks(dev, taken(&rq, r), r.sl->plane[r.sl->cur_plane].next_pbn);
    used->m[r.du >> 6] &= ~(1ull << (r.du & 63));
    spin_lock(&dev->aseg_lock);
    a->try_fails++;
    r.sl->selected--;
    a->total_allocs--;
    btu_release_du(dev, (u32)r.du);
    btu_m128_set(dev->du_mask[BTU_DUM_SKIPPED], (u32)r.du);
    spin_unlock(&dev->aseg_lock);
    return -11;
}

int qftl_btu_alloc_blocks(struct btu_device *dev, u32 count, u32 *first_pbn, struct btu_used_dus *used, u32 kind, u32 wtype,
                          u32 sp_req, u32 *forced, u32 *flags, u32 *credits, u32 *nrec, u32 caller)
{
    if (qftl_is_ro(dev))
        return -30;
    return btu_alloc_blocks(dev, count, first_pbn, used, kind, wtype, sp_req, forced, flags, credits, nrec, caller);
}

int qftl_btu_try_alloc_blocks(struct btu_device *dev, u32 count, u32 *first_pbn, struct btu_used_dus *used, u32 kind, u32 wtype,
                              u32 sp_req, u32 *forced, u32 *credits, u32 *nrec, u32 caller)
{
    if (qftl_is_ro(dev))
        return -30;
    return btu_try_alloc_blocks(dev, count, first_pbn, used, kind, wtype, sp_req, forced, credits, nrec, caller);
}

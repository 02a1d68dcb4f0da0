/* Recovery of early-terminated writes at mount: what the scan found at a
 * pool's alternate locations is relocated, the failed locations and the
 * original erase blocks are retired, and every pool's locations are
 * programmed (anew where needed). */
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/core/btu_params.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/time.h"

/* A relocation the handler keeps refusing would hang the start-up. */
#define ALT_RELOC_TRIES 5
#define ALT_RELOC_SLEEP_MS 10
#define ALT_RELOC_REASON 7

void btu_set_need_ewt_recovery(struct btu_device *dev, u32 pool, u32 slice, u32 plane, u32 pwbn, u32 status)
{
    struct btu_alt *A = dev->alt;
    if (!A || pool >= A->npools || slice >= BTU_ALT_SLICES || plane > 1) {
        PXM_ERR(dev->ctrl, "EWT recovery: no slot for pool %u slice %u plane %u", pool, slice, plane);
        return;
    }
    const bool alt2 = (status & 15) == BTU_ALT_ST_ALT2;
    A->need_recovery[pool] = 1;
    A->orig_pwbn[slice][pool * 2 + plane] = pwbn;
    A->alt1_bad[pool * 2 + plane] = alt2 ? 1 : 0;
    (alt2 ? A->recovered_alt2 : A->recovered_alt1).fetch_add(1);
}

u32 btu_get_numplanes_before(struct btu_device *dev, u32 pool)
{
    u32 a2 = BTU_ALT_NONE;
    if (btu_get_current_alt_wb(dev, pool, 1, &a2))
        return 0;
    const u32 e = (a2 / dev->wbs_per_eb) % dev->ebs_per_seg;
    return (e & 1) ? 1 : 2;
}

bool btu_alt_eb_terminated(struct btu_device *dev, u32 pwbn)
{
    struct btu_alt *A = dev->alt;
    if (!A || !dev->wbs_per_eb)
        return false;
    const u32 pool = (u32)((u64)pwbn * dev->wb_size / dev->du_size), first = pwbn / dev->wbs_per_eb * dev->wbs_per_eb;
    if (pool >= A->npools)
        return false;
    for (u32 s = 0; s < BTU_ALT_SLICES; s++)
        for (u32 pl = 0; pl < 2; pl++)
            if (A->orig_pwbn[s][pool * 2 + pl] == first)
                return true;
    return false;
}

int btu_compare_alt_orig_seg(struct btu_device *dev, u32 pool, u32 plane, const struct btu_segh *seg)
{
    struct btu_alt *A = dev->alt;
    if (!A || pool >= A->npools || plane > 1)
        return 0;
    for (u32 s = 0; s < BTU_ALT_SLICES; s++) {
        const u32 v = A->orig_pwbn[s][pool * 2 + plane];
        if (v != BTU_ALT_NONE && v / dev->wbs_per_seg == seg->sf_no)
            return 1;
    }
    return 0;
}

static bool du_has_alts(struct btu_device *dev, u32 pool)
{
    return __builtin_popcount(btu_pair_mask(dev->du[pool].missing_mask)) <= 2;
}

/* Step 5i: the pool takes no ordinary writes until the erase path renews it. */
static void alt_fail_block(struct btu_device *dev, u32 pool, int rc)
{
    if (!du_has_alts(dev, pool))
        return;
    PXM_INFO(dev->ctrl, "alt alloc failed pool %d ret %d\n", (int)pool, rc);
    btu_alt_block_pool(dev, pool);
    btu_alt_set_alloc_failed(dev, pool);
}

/* Step 4: the stored locations where the planes did not change, new ones
 * elsewhere; a pool to recover keeps its locations for the recovery. */
static int alt_program_pass(struct btu_device *dev)
{
    struct btu_alt *A = dev->alt;
    for (u32 p = 0; p < A->npools; p++) {
        if (!du_has_alts(dev, p))
            continue;
        if (!A->alt_seg[p]) {
            if (A->need_recovery[p]) {
                btu_set_ro(dev, "EWT recovery: pool %u needs recovery but has no alternate segment\n", p);
                continue;
            }
            btu_allocate_alt_wb(dev, p, 1, 1);
            continue;
        }
        const u32 np = btu_get_numplanes_before(dev, p);
        if (np == dev->planes) {
            if (A->need_recovery[p])
                continue;
            u32 a1 = BTU_ALT_NONE, a2 = BTU_ALT_NONE;
            btu_get_current_alt_wb(dev, p, 0, &a1);
            btu_get_current_alt_wb(dev, p, 1, &a2);
            const int rc = btu_alt_program(dev, p, a1, a2);
            if (rc)
                return rc;
            continue;
        }
        PXM_INFO(dev->ctrl, "Num of planes switched from %u to %u. Changing ALT locn for pool %d\n", np, dev->planes,
                 (int)p);
        if (!A->need_recovery[p])
            btu_allocate_alt_wb(dev, p, 1, 1);
    }
    return 0;
}

/* Step 5b: the distinct original write buffers of the pool; -1 when more
 * were recorded than the pool's lanes can hold. */
static int alt_collect(struct btu_device *dev, u32 pool, u32 np, u32 *list)
{
    struct btu_alt *A = dev->alt;
    const u32 sl = dev->slices < BTU_ALT_SLICES ? dev->slices : BTU_ALT_SLICES, cap = dev->slices / 2 * np;
    int n = 0;
    for (u32 pl = 0; pl < np; pl++)
        for (u32 s = 0; s < sl; s++) {
            const u32 v = A->orig_pwbn[s][pool * 2 + pl];
            bool seen = v == BTU_ALT_NONE;
            for (int i = 0; i < n && !seen; i++)
                seen = list[i] == v;
            if (seen)
                continue;
            if ((u32)n >= cap || n >= BTU_ALT_RECOVER_MAX)
                return -1;
            list[n++] = v;
            PXM_INFO(dev->ctrl, "found an original PWBN %u (pool %u, index %d)\n", v, pool, (int)s);
        }
    return n;
}

static int alt_relocate_wb(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 fb)
{
    int rc = 0;
    for (u32 t = 0; t < ALT_RELOC_TRIES; t++) {
        rc = btu_relocate_wb(dev, ctx, fb, ALT_RELOC_REASON);
        if (!rc || qftl_is_ro(dev))
            return rc;
        msleep(ALT_RELOC_SLEEP_MS);
    }
    btu_set_ro(dev, "EWT recovery: relocation of fb %u failed %u times, ret %d\n", fb, ALT_RELOC_TRIES, rc);
    return rc;
}

static u32 alt_blks_per_wb(const struct btu_device *dev)
{
    const u32 b = dev->blk_size ? dev->wb_size / dev->blk_size : 1;
    return b ? b : 1;
}

/* Step 5 for one pool; 0 to go on with the next pool, else the error that
 * ends the pass. */
static int alt_recover_pool(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 p)
{
    struct btu_alt *A = dev->alt;
    if (dev->btu_state_flags & BTU_ST_REBUILD) {
        PXM_ERR(dev->ctrl, "recovery cannot be done along with raid rebuild");
        return -EIO;
    }
    if (!A->alt_seg[p])
        return 0;                       /* made the zone read-only in the programming pass */
    const u32 np = btu_get_numplanes_before(dev, p);
    u32 list[BTU_ALT_RECOVER_MAX];
    const int n = alt_collect(dev, p, np, list);
    if (n < 0) {
        btu_set_ro(dev, "EWT recovery: pool %u recorded more original write buffers than it has lanes\n", p);
        return 0;
    }
    for (int i = 0; i < n; i++)
        PXM_INFO(dev->ctrl, "pool: %d needs recovery orig_pwbn(s) %d \n", (int)p, (int)list[i]);
    for (int i = 0; i < n; i++) {
        const u32 fb = list[i] * alt_blks_per_wb(dev);
        const struct btu_segh *seg = &dev->segh.segs[list[i] / dev->wbs_per_seg];
        if (seg->sf_seg_type & SEG_TYPE_META)
            PXM_INFO(dev->ctrl, "skip META for relocate, fb %u \n", fb);
        if (!(dev->btu_state_flags & BTU_ST_DIRTY) && (seg->sf_seg_type & SEG_TYPE_FREE))
            PXM_IMP(dev->ctrl, "Segment %d with type 0x%08x is unexpectedly marked free\n", (int)seg->sf_no,
                    seg->sf_seg_type);
        /* The record names the erase block, not the write buffer that was
         * open: the card copied the pages before it to the alternate too,
         * so each write buffer is moved with its alternate's lanes. */
        for (u32 w = 0; w < dev->wbs_per_eb; w++) {
            const int rc = alt_relocate_wb(dev, ctx, fb + w * alt_blks_per_wb(dev));
            if (rc)
                return rc;
        }
    }
    const int br = qftl_btu_mtlog_barrier(dev);
    if (br)
        PXM_ERR(dev->ctrl, "EWT recovery: metadata-log barrier of pool %u failed %d", p, br);
    u32 a1 = BTU_ALT_NONE;
    btu_get_current_alt_wb(dev, p, 0, &a1);
    const u64 a1_eb = (u64)a1 * dev->wb_size / dev->eb_size * dev->eb_size;
    int rc = 0;
    for (u32 pl = 0; pl < 2 && !rc; pl++) {
        if (!A->alt1_bad[p * 2 + pl])
            continue;
        const u64 off = a1_eb + (u64)pl * dev->eb_size;
        rc = ftl_mark_bad(dev, off, 0xFF, 1);
        if (rc)
            PXM_ERR(dev->ctrl, "Markbad on the alt1 offset = %llu failed  ret = %d\n", (unsigned long long)off, rc);
    }
    A->need_recovery[p] = 0;
    for (auto *o : A->orig_pwbn)
        o[p * 2] = o[p * 2 + 1] = BTU_ALT_NONE;
    A->alt1_bad[p * 2] = A->alt1_bad[p * 2 + 1] = 0;
    if (rc) {
        alt_fail_block(dev, p, rc);
        return 0;
    }
    /* A pool without a free segment now (a dirty start hands them all to
     * the erase thread) is blocked until the erase path renews it; the
     * erase blocks that ended writes early are retired all the same, or
     * they would go back into service. */
    if (du_has_alts(dev, p)) {
        const int ar = btu_allocate_alt_wb(dev, p, 1, 1);
        if (ar)
            alt_fail_block(dev, p, ar);
    }
    /* Once per erase block, wherever its write buffers stand in the list. */
    u32 done[BTU_ALT_RECOVER_MAX], nd = 0;
    for (int i = 0; i < n; i++) {
        const u32 eb = (u32)((u64)list[i] * dev->wb_size / dev->eb_size);
        bool seen = false;
        for (u32 k = 0; k < nd && !seen; k++)
            seen = done[k] == eb;
        if (seen)
            continue;
        done[nd++] = eb;
        if (btu_relocate_eb_and_markbad(dev, ctx, eb, 1, 0)) {
            PXM_ERR(dev->ctrl, "EB relocation failed for the eb = %u during recovery\n", eb);
            continue;
        }
        const u64 off = (u64)eb * dev->eb_size;
        rc = ftl_mark_bad(dev, off, 0xFF, 1);
        if (rc) {
            PXM_ERR(dev->ctrl, "Markbad on the original eb offset = %llu failed with ret = %d\n",
                    (unsigned long long)off, rc);
            alt_fail_block(dev, p, rc);
            return rc;
        }
    }
    return 0;
}

/* Step 3: a pool whose DU the rebuilder is restoring gives up its segment. */
static void alt_drop_rebuilding(struct btu_device *dev)
{
    struct btu_alt *A = dev->alt;
    if (!(dev->btu_state_flags & BTU_ST_REBUILD))
        return;
    for (u32 p = 0; p < A->npools; p++)
        if (A->alt_seg[p] && btu_rebuild_get_failing_slice(dev, p) != 255)
            btu_alt_release(dev, p);
}

int btu_alt_seg_init2(struct btu_device *dev)
{
    struct btu_alt *A = dev->alt;
    if (!A || qftl_is_ro(dev))
        return 0;
    struct bbh_reloc_ctx *ctx = (struct bbh_reloc_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
    if (!ctx) {
        PXM_ERR(dev->ctrl, "Memory allocation failed for reloc ctx. Requested memory=%zu, err(%d)\n", sizeof(*ctx),
                -ENOMEM);
        return -ENOMEM;
    }
    int rc = btu_bbh_reloc_alloc(dev, ctx);
    if (rc) {
        kfree(ctx);
        return rc;
    }
    alt_drop_rebuilding(dev);
    rc = alt_program_pass(dev);
    for (u32 p = 0; p < A->npools && !rc; p++)
        if (A->need_recovery[p])
            rc = alt_recover_pool(dev, ctx, p);
    btu_bbh_reloc_dealloc(dev, ctx);
    kfree(ctx);
    return rc;
}

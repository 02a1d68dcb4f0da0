/* Alternate write locations: the per-pool state, adoption of the alternate
 * segments found at mount, moving the locations on or renewing the
 * segment, programming the card, and "alt_info". */
#include <cstring>
#include <new>

#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/pool/btu_fseg.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/printk.h"
#include "kplat/seq.h"
#include "ndm/ndm_alt.h"

/* Types 0-4 have every write buffer fast; on type 5 the lower pages of
 * each group of four, and pages 2 and 3 as well. */
struct page_info_table {
    u8 v[BTU_FLASH_TYPES][64];
};

static constexpr page_info_table make_page_info()
{
    page_info_table t{};
    for (u32 wb = 0; wb < 64 * 8; wb++)
        if (wb % 4 >= 2 && wb != 2 && wb != 3)
            t.v[BTU_FLASH_TYPE_WLC][wb / 8] |= (u8)(1u << (wb % 8));
    return t;
}

static constexpr page_info_table page_info = make_page_info();
const u8 (&ftl_eb_page_info)[BTU_FLASH_TYPES][64] = page_info.v;

bool btu_wb_is_fast(const struct btu_device *dev, u32 wb_in_eb)
{
    if (dev->flash_type >= BTU_FLASH_TYPES || wb_in_eb >= 64 * 8)
        return false;
    return !((ftl_eb_page_info[dev->flash_type][wb_in_eb / 8] >> (wb_in_eb % 8)) & 1);
}

int btu_get_next_fast_pwbn(struct btu_device *dev, u32 pwbn, u32 *out)
{
    const u32 w = dev->wbs_per_eb, base = pwbn - pwbn % w;
    for (u32 i = pwbn % w; i < w; i++)
        if (btu_wb_is_fast(dev, i)) {
            *out = base + i;
            return 0;
        }
    *out = BTU_ALT_NONE;
    return -ENOSPC;
}

static u16 du_pair(struct btu_device *dev, u32 pool) { return btu_pair_mask(dev->du[pool].missing_mask); }

/* ---- State -------------------------------------------------------------- */

static void alt_free(struct btu_device *dev)
{
    struct btu_alt *A = dev->alt;
    if (!A)
        return;
    kfree(A->alt_seg);
    kfree(A->need_recovery);
    kfree(A->alt_seq);
    kfree(A->alt1_bad);
    kfree(A->alt_alloc_failed);
    kfree(A->alloc_lock);
    for (auto *o : A->orig_pwbn)
        kfree(o);
    delete A;
    dev->alt = nullptr;
}

/* Released: no longer an alternate segment, passive in memory only (its
 * header on flash keeps type 4 until it is written for another reason). */
static void alt_release(struct btu_device *dev, struct btu_segh *seg)
{
    spin_lock(&seg->lock);
    seg->sf_seg_type &= ~SEG_TYPE_ALT;
    spin_unlock(&seg->lock);
    if (dev->acct) {
        btu_set_passive(dev, seg);
        return;
    }
    /* Before the pools exist their start-up counts it. */
    spin_lock(&seg->lock);
    seg->sf_seg_type = SEG_TYPE_PASSIVE;
    seg->aflag = 0;
    spin_unlock(&seg->lock);
}

void btu_alt_release(struct btu_device *dev, u32 pool)
{
    struct btu_alt *A = dev->alt;
    if (!A->alt_seg[pool])
        return;
    alt_release(dev, A->alt_seg[pool]);
    A->alt_seg[pool] = nullptr;
}

/* A pair taken from flash is used only when both are fast write buffers of
 * that segment placed as a renewal or a move puts them for the plane count
 * they were set up with (ALT2's erase block tells it): ALT1 in the first
 * erase block of an even group of `planes`, ALT2 of an odd one. Anything
 * else would send terminated writes elsewhere. */
static bool alt_pair_valid(struct btu_device *dev, const struct btu_segh *seg)
{
    const u64 first = (u64)seg->sf_no * dev->wbs_per_seg;
    const u32 loc[2] = {seg->uf_data0, seg->uf_data1};
    for (u32 w = 0; w < 2; w++)
        if (loc[w] < first || loc[w] >= first + dev->wbs_per_seg || !btu_wb_is_fast(dev, loc[w] % dev->wbs_per_eb))
            return false;
    const u32 e2 = (u32)((loc[1] - first) / dev->wbs_per_eb), np = (e2 & 1) ? 1 : 2;
    const u32 e1 = (u32)((loc[0] - first) / dev->wbs_per_eb);
    return e1 % (2 * np) == 0 && e2 % (2 * np) == np;
}

int btu_alt_seg_init1(struct btu_device *dev)
{
    if (!dev->cap_alt)
        return 0;
    const u32 n = dev->num_dus;
    struct btu_alt *A = new (std::nothrow) btu_alt();
    if (!A)
        return -ENOMEM;
    dev->alt = A;
    A->npools = n;
    const u32 c = n ? n : 1;
    A->alt_alloc_failed = (u32 *)kzalloc(sizeof(u32) * c, GFP_KERNEL);
    A->alt_seg = (struct btu_segh **)kzalloc(sizeof(void *) * c, GFP_KERNEL);
    A->need_recovery = (u32 *)kzalloc(sizeof(u32) * c, GFP_KERNEL);
    A->alt1_bad = (u32 *)kzalloc(sizeof(u32) * 2 * c, GFP_KERNEL);
    A->alt_seq = (u32 *)kzalloc(sizeof(u32) * c, GFP_KERNEL);
    A->alloc_lock = (struct mutex *)kzalloc(sizeof(struct mutex) * c, GFP_KERNEL);
    bool ok = A->alt_alloc_failed && A->alt_seg && A->need_recovery && A->alt1_bad && A->alt_seq && A->alloc_lock;
    for (u32 p = 0; p < c && ok; p++)
        mutex_init(&A->alloc_lock[p]);
    for (u32 s = 0; s < BTU_ALT_SLICES && ok; s++) {
        A->orig_pwbn[s] = (u32 *)kmalloc(sizeof(u32) * 2 * c, GFP_KERNEL);
        ok = A->orig_pwbn[s] != nullptr;
        if (ok)
            memset(A->orig_pwbn[s], 0xFF, sizeof(u32) * 2 * c);
    }
    if (!ok) {
        alt_free(dev);
        return -ENOMEM;
    }
    u32 adopted_seq[BTU_MAX_POOLS] = {};
    for (u32 s = 0; s < dev->total_segs; s++) {
        struct btu_segh *g = &dev->segh.segs[s];
        if (!(seg_type_kind(g->sf_seg_type) & SEG_TYPE_ALT) || g->pool >= n)
            continue;
        if (!alt_pair_valid(dev, g)) {
            PXM_ERR(dev->ctrl, "Alternate segment %u of pool %u holds an invalid pair %u %u; released", g->sf_no,
                    g->pool, g->uf_data0, g->uf_data1);
            alt_release(dev, g);
            continue;
        }
        struct btu_segh *cur = A->alt_seg[g->pool];
        if (!cur || cur->uf_data2 < g->uf_data2) {
            if (cur)
                alt_release(dev, cur);
            A->alt_seg[g->pool] = g;
            adopted_seq[g->pool] = g->uf_data2;
        } else {
            alt_release(dev, g);
        }
    }
    /* A renewal must outrank the released segment, whose header still says
     * type 4 with the adopted sequence. */
    for (u32 p = 0; p < n; p++)
        A->alt_seq[p] = A->alt_seg[p] ? adopted_seq[p] + 1 : 0;
    int rc = init_reg_single2(0, &A->reg_info, "alt_info", 0, VREG_READABLE | VREG_MULTIPART, dev->ctrl, dev);
    if (rc) {
        alt_free(dev);
        return rc;
    }
    A->reg_info.item_count = n;
    A->reg_info.seq_show = show_alt_info;
    return 0;
}

void btu_alt_seg_deinit1(struct btu_device *dev)
{
    if (!dev->alt)
        return;
    ndm_clear_alternate_write_locations(dev->zone);
    cleanup_some_registers2(&dev->alt->reg_info, 1);
    alt_free(dev);
}

void btu_alt_seg_deinit2(struct btu_device *dev) { (void)dev; }

/* ---- Locations ---------------------------------------------------------- */

u32 btu_alt_alloc_failed(struct btu_device *dev, u32 pool)
{
    return dev->alt && pool < dev->alt->npools ? __atomic_load_n(&dev->alt->alt_alloc_failed[pool], __ATOMIC_RELAXED)
                                               : 0;
}

int btu_get_current_alt_wb(struct btu_device *dev, u32 pool, u32 which, u32 *pwbn)
{
    struct btu_segh *seg = dev->alt && pool < dev->alt->npools ? dev->alt->alt_seg[pool] : nullptr;
    if (!seg) {
        *pwbn = BTU_ALT_NONE;
        return -EINVAL;
    }
    spin_lock(&seg->lock);
    *pwbn = which ? seg->uf_data1 : seg->uf_data0;
    spin_unlock(&seg->lock);
    return 0;
}

static u32 active_segno(struct btu_device *dev, u32 kind, u32 pool)
{
    if (!dev->aseg || pool >= dev->aseg->nslots)
        return 0;
    const struct btu_segh *g = dev->aseg->slots[kind][pool].seg;
    return g ? g->sf_no : 0;
}

void btu_alt_block_pool(struct btu_device *dev, u32 pool)
{
    spin_lock(&dev->aseg_lock);
    if (dev->acct) {
        struct btu_pool *p = fseg_pool(dev, pool);
        p->blk_d = active_segno(dev, ASEG_KIND_DATA, pool);
        p->blk_u = active_segno(dev, ASEG_KIND_USB, pool);
    }
    btu_m128_set(dev->du_mask[BTU_DUM_BLOCKED], pool);
    spin_unlock(&dev->aseg_lock);
}

void qftl_btu_pool_mark_blocked(struct btu_device *dev, u32 pool, u32 pbn)
{
    if (dev->acct)
        fseg_pool(dev, pool)->blk_v = btu_seg_of_pbn(dev, pbn)->sf_no;
    btu_alt_block_pool(dev, pool);
}

void btu_alt_set_alloc_failed(struct btu_device *dev, u32 pool)
{
    __atomic_store_n(&dev->alt->alt_alloc_failed[pool], 1, __ATOMIC_RELAXED);
}

/* Step 3a/3b for one location; false when it cannot move (also when the
 * search would give the same write buffer back). */
static bool alt_move(struct btu_device *dev, u32 pool, const struct btu_segh *seg, u32 *cur)
{
    const u32 w = dev->wbs_per_eb, eb_first = *cur - *cur % w;
    u32 n = BTU_ALT_NONE;
    if (!btu_get_next_fast_pwbn(dev, *cur + 1, &n) && n < eb_first + w && !is_wb_bad(dev, pool, n)) {
        *cur = n;
        return true;
    }
    const u64 last_wb = ((u64)seg->sf_no + 1) * dev->wbs_per_seg - 1;
    const u32 step = 2 * dev->planes * w;
    u64 cand = eb_first;
    while (cand < *cur)
        cand += step;
    for (; cand <= last_wb; cand += step) {
        if (is_wb_bad(dev, pool, (u32)cand))
            continue;
        if (btu_get_next_fast_pwbn(dev, (u32)cand, &n) || n == *cur)
            return false;
        *cur = n;
        return true;
    }
    return false;
}

/* Step 5b: no erase block bad, or every one bad in exactly the DU's
 * missing columns. */
static bool alt_seg_acceptable(struct btu_device *dev, const struct btu_segh *seg, u16 m)
{
    const u32 e = dev->seg_size / dev->eb_size;
    u32 bad = 0;
    for (u32 i = 0; i < e; i++) {
        const u64 off = (u64)seg->sf_no * dev->seg_size + (u64)i * dev->eb_size;
        struct ndm_bb_result res = {};
        const int r = ndm_block_is_bad(dev->zone, (s64)off, dev->eb_size, &res);
        PXM_ASSERT(r >= 0);
        if (r > 0 && res.lane_mask) {
            if (btu_pair_mask(res.lane_mask) != m)
                return false;
            bad++;
        }
    }
    return bad == 0 || bad == e;
}

/* Step 5: a new alternate segment with its first fast write buffers of
 * erase blocks 0 and `planes`; null when the pool has no free segment. */
static struct btu_segh *alt_take_new(struct btu_device *dev, u32 pool, u16 m)
{
    struct btu_alt *A = dev->alt;
    for (;;) {
        struct btu_segh *seg = btu_get_free_seg(dev, SEG_TYPE_ALT, pool, 2, m ? 0 : 1);
        if (!seg)
            return nullptr;
        const u32 first = seg->sf_no * dev->wbs_per_seg;
        u32 a1 = BTU_ALT_NONE, a2 = BTU_ALT_NONE;
        const bool fast = !btu_get_next_fast_pwbn(dev, first, &a1) &&
                          !btu_get_next_fast_pwbn(dev, first + dev->planes * dev->wbs_per_eb, &a2);
        if (!fast || !alt_seg_acceptable(dev, seg, m)) {
            btu_set_passive(dev, seg);
            continue;
        }
        spin_lock(&seg->lock);
        seg->uf_data0 = seg->uf_data1 = seg->uf_data2 = seg->uf_data3 = 0;
        seg->sf_seg_type |= SEG_TYPE_ALT;
        A->alt_seg[pool] = seg;
        seg->uf_data0 = a1;
        seg->uf_data1 = a2;
        seg->uf_data2 = A->alt_seq[pool]++;
        spin_unlock(&seg->lock);
        return seg;
    }
}

/* A DU whose delayed-write commit just ended at an alternate is busy until
 * the scheduler's recovery of that column is done (or another Set-Alt of
 * the DU runs): the request is tried again for a while instead of taking
 * the busy answer as a failure of the card. */
int btu_alt_program(struct btu_device *dev, u32 pool, u32 a1, u32 a2)
{
    const u16 m = du_pair(dev, pool);
    int rc;
    for (int tries = 0;; tries++) {
        rc = ndm_set_alternate_write_locations(dev->zone, (s64)a1 * dev->wb_size, (s64)a2 * dev->wb_size, m & 0xFF);
        if (rc != -EBUSY || tries >= 5000)
            return rc;
        msleep(1);
    }
}

static int alt_allocate(struct btu_device *dev, u32 pool, int last, int renew)
{
    struct btu_alt *A = dev->alt;
    const u16 m = du_pair(dev, pool);
    if (__builtin_popcount(m) > 2)
        return 0;
    struct btu_segh *seg = A->alt_seg[pool];
    u32 loc[2] = {BTU_ALT_NONE, BTU_ALT_NONE};
    btu_get_current_alt_wb(dev, pool, 0, &loc[0]);
    btu_get_current_alt_wb(dev, pool, 1, &loc[1]);
    if (seg && !renew && last >= 0) {
        bool ok = true;
        for (int w = 0; w <= last && w < 2 && ok; w++)
            ok = alt_move(dev, pool, seg, &loc[w]);
        if (ok) {
            spin_lock(&seg->lock);
            seg->uf_data0 = loc[0];
            seg->uf_data1 = loc[1];
            spin_unlock(&seg->lock);
        } else {
            btu_alt_release(dev, pool);
            seg = nullptr;
        }
    } else if (seg && renew && last >= 0) {
        btu_alt_release(dev, pool);
        seg = nullptr;
    }
    if (!seg) {
        seg = alt_take_new(dev, pool, m);
        if (!seg) {
            /* The erase path renews it once the pool has a free segment. */
            btu_alt_block_pool(dev, pool);
            btu_alt_set_alloc_failed(dev, pool);
            return -ENOSPC;
        }
        loc[0] = seg->uf_data0;
        loc[1] = seg->uf_data1;
    }
    int rc = btu_fseg_write_header(dev, seg, SEGH_W_SYNC);
    if (rc) {
        PXM_ERR(dev->ctrl, "Alt Seg Write failed, pool:%d ret:%d\n", (int)pool, rc);
        return rc;
    }
    rc = btu_alt_program(dev, pool, loc[0], loc[1]);
    if (rc) {
        if (!qftl_is_ro(dev)) {
            const unsigned long long o1 = (u64)loc[0] * dev->wb_size, o2 = (u64)loc[1] * dev->wb_size;
            btu_set_ro(dev, "ndm_set_alternate_write_locations(%llu, %llu) failed, returning %d\n", o1, o2, rc);
        }
        return 0;
    }
    __atomic_store_n(&A->alt_alloc_failed[pool], 0, __ATOMIC_RELAXED);
    if (dev->acct) {
        struct btu_pool *p = fseg_pool(dev, pool);
        p->unblk_d = active_segno(dev, ASEG_KIND_DATA, pool);
        p->unblk_u = active_segno(dev, ASEG_KIND_USB, pool);
    }
    __atomic_and_fetch(&dev->du_mask[BTU_DUM_BLOCKED][pool >> 6], ~(1ull << (pool & 63)), __ATOMIC_RELAXED);
    return 0;
}

int btu_allocate_alt_wb(struct btu_device *dev, u32 pool, int last, int renew)
{
    struct btu_alt *A = dev->alt;
    if (!A || pool >= A->npools)
        return -EINVAL;
    /* The erase thread, a log repair and the write path may renew one pool
     * at once: each would release the other's segment and program its own
     * pair, leaving the card's locations and the pool's record apart. */
    mutex_lock(&A->alloc_lock[pool]);
    const int rc = alt_allocate(dev, pool, last, renew);
    mutex_unlock(&A->alloc_lock[pool]);
    return rc;
}

/* ---- Marking ------------------------------------------------------------ */

u64 btu_alt_eb_offset(const struct btu_device *dev, u32 pwbn, u32 index)
{
    const u64 addr = (u64)pwbn * dev->wb_size;
    return addr - addr % dev->eb_size + (u64)index * dev->eb_size;
}

int btu_alt_mark_bad(struct btu_device *dev, u32 pool, u32 kind)
{
    if (kind != BTU_ALT_KIND_ALT1 && kind != BTU_ALT_KIND_BOTH)
        return 0;
    const u32 nw = kind == BTU_ALT_KIND_BOTH ? 2 : 1;
    for (u32 which = 0; which < nw; which++) {
        u32 loc = BTU_ALT_NONE;
        int rc = btu_get_current_alt_wb(dev, pool, which, &loc);
        if (rc) {
            if (!qftl_is_ro(dev))
                btu_set_ro(dev, "Get current alternates for pool=%u failed with ret=%d\n", pool, rc);
            return rc;
        }
        for (u32 p = 0; p < 2; p++) {
            if (!dev->alt->alt1_bad[pool * 2 + p])
                continue;
            const u64 off = btu_alt_eb_offset(dev, loc, p);
            const bool was_ro = qftl_is_ro(dev);
            rc = ftl_mark_bad(dev, off, 0xFF, 1);
            if (!rc)
                continue;
            if (!was_ro)
                printk("mark_bad failed on the alternate location at offset=%llu with ret=%d\n",
                       (unsigned long long)off, rc);
            return rc;
        }
    }
    return 0;
}

/* ---- "alt_info" --------------------------------------------------------- */

int show_alt_info(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = (struct btu_device *)r->priv;
    struct btu_alt *A = dev->alt;
    const u32 p = (u32)*pos;
    if (p >= A->npools)
        return 0;
    if (!p)
        seq_puts(s, "Pool\tSeg   \tALT1    \tALT2    \tREC\tA1Bad\tALF\tSEQ      OPWBNs\n");
    const struct btu_segh *g = A->alt_seg[p];
    u32 a1 = BTU_ALT_NONE, a2 = BTU_ALT_NONE;
    btu_get_current_alt_wb(dev, p, 0, &a1);
    btu_get_current_alt_wb(dev, p, 1, &a2);
    seq_printf(s, "%3d\t%6d\t%8d\t%8d\t%d\t%d\t%d\t%8d\t", (int)p, g ? (int)g->sf_no : -1, (int)a1, (int)a2,
               (int)A->need_recovery[p], (int)A->alt1_bad[p * 2], (int)btu_alt_alloc_failed(dev, p),
               (int)A->alt_seq[p]);
    const u32 sl = dev->slices < BTU_ALT_SLICES ? dev->slices : BTU_ALT_SLICES;
    for (u32 i = 0; i < sl; i++)
        seq_printf(s, " %d", (int)A->orig_pwbn[i][p * 2]);
    seq_puts(s, "\n");
    return 0;
}

/* ---- The FTL interface -------------------------------------------------- */

int qftl_btu_alloc_alt_wb(struct btu_device *dev, u32 pool, int last, int renew)
{
    return btu_allocate_alt_wb(dev, pool, last, renew);
}

int qftl_btu_get_cur_alt_wb(struct btu_device *dev, u32 pool, u32 which, u32 *pwbn)
{
    return btu_get_current_alt_wb(dev, pool, which, pwbn);
}

/* After a write ended at an alternate: ALT1 moves on for status 10, both
 * for 11 and 12. */
int qftl_pool_change_alternates(struct btu_device *dev, u32 pool, u8 status)
{
    if (status == 10)
        return qftl_btu_alloc_alt_wb(dev, pool, 0, 0);
    if (status == 11 || status == 12)
        return qftl_btu_alloc_alt_wb(dev, pool, 1, 0);
    PXM_ERR(dev->ctrl, "Unexpected write error status encountered %d\n", (int)status);
    return 0;
}

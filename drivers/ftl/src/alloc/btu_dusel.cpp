/* Which DU serves an allocation: least recently chosen first, keeping out
 * DUs that carry metadata, erases or uncommitted writes, preferring DUs
 * with their share of free segments that the scheduler says are ready. */
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/pool/btu_fseg.h"
#include "diagnostic/pxmdebug.h"
#include "ndm/sch_issue.h"

btu_du_dyn_state_fn btu_du_dyn_state_hook;

namespace {

int lowest(const u64 *m)
{
    if (m[0])
        return __builtin_ctzll(m[0]);
    if (m[1])
        return 64 + __builtin_ctzll(m[1]);
    return -1;
}

void m_or(u64 *d, const u64 *s)
{
    d[0] |= s[0];
    d[1] |= s[1];
}

bool m_any(const u64 *a, const u64 *b) { return (a[0] & b[0]) || (a[1] & b[1]); }

u32 wr_group(const struct btu_device *dev, u32 d) { return dev->du[d].user_wrg_idx; }

/* Ready when the byte for the write's plane count is set; a failed query
 * does not hold the DU back. */
bool du_ready(struct btu_device *dev, u32 d, bool single)
{
    u8 res[2] = {0, 0};
    const int rc = btu_du_dyn_state_hook ? btu_du_dyn_state_hook(dev, d, res)
                                         : ndm_get_du_dyn_state(dev->zone, (int)d, res);
    if (rc) {
        PXM_ERR(dev->ctrl, "Failure to get dynamic pool state for pool %d(err=%d).", (int)d, rc);
        return true;
    }
    return res[single ? 1 : 0] != 0;
}

void lru_move(struct btu_aseg *a, u32 d, bool to_front)
{
    u32 i = 0;
    while (i < a->nslots && a->du_lru[i] != d)
        i++;
    if (i == a->nslots)
        return;
    if (to_front) {
        for (; i > 0; i--)
            a->du_lru[i] = a->du_lru[i - 1];
        a->du_lru[0] = d;
    } else {
        for (; i + 1 < a->nslots; i++)
            a->du_lru[i] = a->du_lru[i + 1];
        a->du_lru[a->nslots - 1] = d;
    }
}

void keep(int *fb, u32 d)
{
    if (*fb < 0)
        *fb = (int)d;
}

}  // namespace

int grab_empty_slot(struct btu_device *dev, const u64 *tried, u32 kind, u32 wtype, u32 accept_blocked, u32 *forced,
                    u32 *single_plane, u64 *excl_out)
{
    struct btu_aseg *a = dev->aseg;
    u64(*M)[2] = dev->du_mask;
    const u32 n = a->nslots;
    *single_plane = 0;
    spin_lock(&dev->aseg_lock);

    u32 limit[3] = {2, 2, 2};
    auto limit_one = [&](const u64 *m) {
        const int low = lowest(m);
        if (a->wrg_option && low >= 0 && wr_group(dev, (u32)low) < 3)
            limit[wr_group(dev, (u32)low)] = 1;
    };
    u64 busy[2] = {0, 0};
    for (u32 m : {BTU_DUM_SEGH, BTU_DUM_SB, BTU_DUM_NS}) {
        m_or(busy, M[m]);
        limit_one(M[m]);
    }
    if (a->rsv_rmapl0) {
        m_or(busy, M[BTU_DUM_RMAPL0]);
        limit_one(M[BTU_DUM_RMAPL0]);
    }
    if (a->rsv_rmapl1) {
        m_or(busy, M[BTU_DUM_RMAPL1]);
        limit_one(M[BTU_DUM_RMAPL1]);
    }
    if (wtype <= ALLOC_WTYPE_DW && a->rsv_wrwl)
        m_or(busy, M[BTU_DUM_WRWL]);

    u64 excl[2] = {busy[0], busy[1]};
    m_or(excl, M[BTU_DUM_META]);
    const int meta = lowest(M[BTU_DUM_META]);
    if (meta >= 0 && (!dev->cap7 || btu_m128_test(busy, (u32)meta)))
        m_or(excl, dev->wg_mask[meta]);
    if (meta >= 0 && kind == ASEG_KIND_GC)
        limit_one(M[BTU_DUM_META]);
    m_or(excl, M[BTU_DUM_INUSE]);
    if (a->wrg_option)
        for (u32 g = 0; g < 3 && g < n; g++)
            if (a->wrg_active[g] >= (s32)limit[g])
                m_or(excl, dev->wg_mask[g]);
    m_or(excl, M[BTU_DUM_ERASE]);
    if (tried)
        m_or(excl, tried);
    m_or(excl, a->badsc_du);
    if (wtype <= ALLOC_WTYPE_DW && !accept_blocked)
        m_or(excl, M[BTU_DUM_BLOCKED]);

    const bool prefer_skipped = wtype == ALLOC_WTYPE_DW && kind != ASEG_KIND_USB;
    if (prefer_skipped && lowest(M[BTU_DUM_SKIPPED]) >= 0)
        lru_move(a, (u32)lowest(M[BTU_DUM_SKIPPED]), true);

    /* A DU in the first META DU's write group may share it with metadata. */
    auto in_meta_group = [&](u32 d) { return meta >= 0 && btu_m128_test(dev->wg_mask[meta], d); };
    const u32 avg = n ? get_total_free_segs(dev) / n : 0;
    const u32 margin = avg * 20 / 100 < 10 ? avg * 20 / 100 : 10;
    int chosen = -1, fb[4] = {-1, -1, -1, -1};
    for (u32 i = 0; i < n && chosen < 0; i++) {
        const u32 d = a->du_lru[i];
        if (btu_m128_test(excl, d))
            continue;
        if (!a->wrg_option && !in_meta_group(d) && m_any(dev->wg_mask[d], M[BTU_DUM_INUSE]))
            continue;
        struct psel_stats *ps = &a->ps[d];
        if (prefer_skipped && btu_m128_test(M[BTU_DUM_SKIPPED], d)) {
            chosen = (int)d;
            ps->skip++;
            break;
        }
        struct du_alloc_state *st = &a->st[d];
        /* It held its last run longer than one selection of every DU takes. */
        if (st->atype == kind && st->wtype == wtype && st->commit_gen > st->inuse_gen + n) {
            ps->slowdu++;
            st->commit_gen = st->inuse_gen = 0;
            keep(&fb[3], d);
            continue;
        }
        const bool single = dev->planes == 1 || (!a->wrg_option && m_any(dev->wg_mask[d], excl));
        const u32 free = fseg_pool(dev, d)->free;
        if (free > avg - margin) {
            if (du_ready(dev, d, single)) {
                chosen = (int)d;
                ps->sel_f++;
            } else {
                keep(&fb[0], d);
            }
            continue;
        }
        if (!free)
            continue;
        if (!st->wait_gen)
            st->wait_gen = a->alloc_gen;
        if (a->alloc_gen - st->wait_gen < n && st->wait_gen <= a->alloc_gen) {
            keep(&fb[2], d);
            continue;
        }
        if (du_ready(dev, d, single)) {
            chosen = (int)d;
            ps->sel_nf++;
        } else {
            keep(&fb[1], d);
        }
    }
    if (excl_out) {
        excl_out[0] = excl[0];
        excl_out[1] = excl[1];
    }
    for (u32 k = 0; k < 4 && chosen < 0; k++)
        if (fb[k] >= 0) {
            chosen = fb[k];
            a->ps[chosen].msel[k]++;
        }

    if (chosen >= 0 && (u32)chosen < BTU_MAX_POOLS) {
        const u32 d = (u32)chosen;
        struct du_alloc_state *st = &a->st[d];
        if (!a->wrg_option && m_any(dev->wg_mask[d], excl)) {
            *single_plane = 1;
            a->forced_sp++;
        }
        st->wait_gen = 0;
        a->alloc_gen++;
        M[BTU_DUM_SKIPPED][d >> 6] &= ~(1ull << (d & 63));
        st->atype = kind;
        st->wtype = wtype;
        if (*single_plane && dev->cap7 && in_meta_group(d)) {
            btu_m128_set(M[BTU_DUM_INUSE], d);
            st->inuse_gen = a->alloc_gen;
        } else {
            u64 g[2] = {dev->wg_mask[d][0], dev->wg_mask[d][1]};
            btu_m128_set(g, d);
            m_or(M[BTU_DUM_INUSE], g);
            btu_m128_set(M[BTU_DUM_RELDU_INUSE], d);
            for (u32 u = 0; u < n; u++)
                if (btu_m128_test(g, u))
                    a->st[u].inuse_gen = a->alloc_gen;
        }
        a->slots[kind][d].selected++;
        if (a->wrg_option && wr_group(dev, d) < 3)
            a->wrg_active[wr_group(dev, d)]++;
        if (btu_m128_test(M[BTU_DUM_BLOCKED], d))
            a->blocked_allocs++;
        lru_move(a, d, false);
        struct psel_stats *ps = &a->ps[d];
        if (ps->last_gen)
            ps->avg = ps->avg - ps->avg / 4096 + ((a->alloc_gen - ps->last_gen) * 1000) / 4096;
        ps->last_gen = a->alloc_gen;
        ps->sel[kind][wtype & 3]++;
    }
    a->total_allocs++;

    /* Every 2^k calls: a DU still in use since the last sample is one a
     * writer sits on, so that writer is asked to commit. */
    const u32 shift = n ? (32 / n) % 32 : 0;
    if (!(a->total_allocs & (0xFFu >> shift))) {
        const bool held = M[BTU_DUM_SAMPLED][0] || M[BTU_DUM_SAMPLED][1];
        *forced = held ? 1 : 0;
        if (held)
            a->forced_commits++;
        M[BTU_DUM_SAMPLED][0] = M[BTU_DUM_INUSE][0];
        M[BTU_DUM_SAMPLED][1] = M[BTU_DUM_INUSE][1];
    }
    spin_unlock(&dev->aseg_lock);
    return chosen;
}

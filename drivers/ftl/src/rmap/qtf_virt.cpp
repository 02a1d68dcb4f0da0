/* Virtual keys (a deletion in sparse mode stays recorded above the real
 * nodes), segment markers in a node's private flags, and the checks of the
 * cached nodes that the diagnostics use. */
#include <cstring>

#include "ftl/src/rmap/qtf_internal.h"
#include "ftl/src/core/qftl_btu.h"

#define BTU_SRC "drivers/ftl/qtree-flash"
#include "ftl/src/core/btu_assert.h"

static u32 map_words(u32 bits) { return bits / BITS_PER_LONG + 1; }

int qtf_virt_init(struct qtf_tree *t)
{
    struct qtf_virt *v = &t->v;
    spin_lock_init(&v->lock);
    v->total = t->max_nodes - t->real_nodes;
    v->free_cnt.store(v->total);
    v->free_map = (unsigned long *)kcalloc(map_words(v->total), sizeof(unsigned long), GFP_KERNEL);
    if (!v->free_map)
        return -ENOMEM;
    for (u32 i = 0; i < v->total; i++)
        set_bit(i, v->free_map);
    v->gap_thres = t->p.gap_period - t->p.rsvd_entries;
    v->cur = -1;
    v->reloc_last = -1;
    for (int i = 0; i < 2; i++) {
        v->buf[i] = (u8 *)nemi_alloc_vmkp(t->p.node_size);
        if (!v->buf[i])
            return -ENOMEM;
        qtf_init_entries(t, v->buf[i], t->E);
    }
    return 0;
}

void qtf_virt_deinit(struct qtf_tree *t)
{
    struct qtf_virt *v = &t->v;
    kfree(v->free_map);
    v->free_map = nullptr;
    for (int i = 0; i < 2; i++) {
        if (v->buf[i])
            nemi_free_vmkp(v->buf[i], t->p.node_size);
        v->buf[i] = nullptr;
    }
}

s64 virt_l1_entry_bit_select(struct qtf_virt *v, s64 prev)
{
    const u32 start = prev < 0 ? 0 : (u32)(prev + 1);
    for (u32 k = 0; k < v->total; k++) {
        const u32 i = (start + k) % v->total;
        if (test_bit(i, v->free_map))
            return i;
    }
    return -1;
}

/* Node n (virtual) is free again; the caller may hold n's record lock. */
void qtf_virt_return(struct qtf_tree *t, u32 n)
{
    struct qtf_virt *v = &t->v;
    spin_lock(&v->lock);
    if (!test_and_set_bit(n - t->real_nodes, v->free_map)) {
        v->free_cnt.fetch_add(1);
        v->frees++;
    }
    spin_unlock(&v->lock);
}

int qtf_add_virt_key(struct qtf_tree *t, u32 key, u32 ns, u64 value)
{
    if (!t->p.sparse || key < t->p.first_key || key > t->p.last_real_key || value > t->p.max_val)
        return -EINVAL;
    struct qtf_virt *v = &t->v;
    spin_lock(&v->lock);
    if (v->cur < 0 || v->next >= t->E - t->p.rsvd_entries) {
        const s64 n = virt_l1_entry_bit_select(v, v->cur);
        if (n < 0) {
            /* Nothing free: the deletion waits for a collection instead of
             * taking a node that still holds entries. */
            spin_unlock(&v->lock);
            return -EAGAIN;
        }
        clear_bit((u32)n, v->free_map);
        v->cur = n;
        v->free_cnt.fetch_sub(1);
        v->allocs++;
        v->next = 0;
    }
    if (t->p.vk_gaps && t->p.gap_period && (v->next & (t->p.gap_period - 1)) == v->gap_thres)
        v->next += t->p.rsvd_entries;
    const u32 node = t->real_nodes + (u32)v->cur;
    const u32 vkey = node * t->E + v->next;
    if (v->next == 0) {
        struct qtf_node_rec *r = qtf_rec(t, node);
        if (qtf_loc_real(r->loc)) {
            PXM_ERR(t->p.ctrl, "*** Not a good init value %x, l1_num %u, l0_num %u ***\n", r->loc, r->l1_idx, r->node);
            BTU_ASSERT(!qtf_loc_real(r->loc));
        }
        r->entries = 0;
        r->flags = 0;
    }
    v->next++;
    spin_unlock(&v->lock);
    return __qtf_add(t, vkey, key, ns, value, 0, key, 0);
}

int qtf_check_virt_key_gc_thres(struct qtf_tree *t)
{
    if (!t->v.total)
        return 0;
    const u32 used = 100 - (u32)((u64)t->v.free_cnt.load() * 100 / t->v.total);
    if (used > 79)
        return 17;
    return used >= 50 ? 13 : 0;
}

/* ---- Segment markers ----------------------------------------------------- */

static s64 special_of(u16 priv)
{
    switch (priv) {
    case 1: return QTF_MARK_GC;
    case 2: return QTF_MARK_DATA;
    case 4: return QTF_MARK_USB;
    default: return 0;
    }
}

s64 get_segment_special_lbn(struct qtf_tree *t, u32 blks_per_seg, u32 seg)
{
    const u32 n = (u32)((u64)seg * blks_per_seg / t->E);
    if (n >= t->max_nodes)
        return 0;
    struct qtf_node_rec *r = qtf_rec(t, n);
    spin_lock(&r->lock);
    const u16 priv = r->priv;
    spin_unlock(&r->lock);
    return special_of(priv);
}

int qtf_get_dataseg_flags(struct qtf_tree *t, u32 key)
{
    if (key / t->E >= t->max_nodes)
        return 0;
    struct qtf_node_rec *r = qtf_rec(t, key / t->E);
    BTU_ASSERT(r->node == key / t->E);
    spin_lock(&r->lock);
    const u16 priv = r->priv;
    spin_unlock(&r->lock);
    if (!priv)
        return 0;
    if (!qftl_data_gc_map_enabled(qtf_dev(t)) || (priv != 1 && priv != 2 && priv != 4)) {
        /* Only flash could have given this combination: it counts as none. */
        PXM_ERR(t->p.ctrl, "Invalid L1 PRIV Flag for seg_no(%d) l1_l0_off(0x%x) l1_priv_flag(0x%x)\n",
                (int)(key / t->E), r->node % QTF_RECS_PER_L1, priv);
        return 0;
    }
    return priv == 1 ? 4 : priv == 2 ? 2 : 8;
}

/* ---- Cache checks -------------------------------------------------------- */

int qtf_validate_cache(struct qtf_tree *t)
{
    for (u32 l1 = 0; l1 < t->l1_count; l1++) {
        if (l1 % 10 == 9)
            cond_resched();
        for (u32 ri = 0; ri < QTF_RECS_PER_L1; ri++) {
            const u32 n = l1 * QTF_RECS_PER_L1 + ri;
            if (n >= t->max_nodes)
                break;
            struct qtf_node_rec *r = qtf_rec(t, n);
            if (!qtf_cbuf(r))
                continue;
            u32 cleared = 0;
            for (u32 i = 0; i < t->E; i++) {
                spin_lock(&r->lock);
                u8 *node = qtf_cbuf(r);
                if (!node || qtf_ent_empty(t, node, i)) {
                    spin_unlock(&r->lock);
                    if (!node)
                        break;
                    continue;
                }
                struct qtf_ent e;
                qtf_get_ent(t, node, i, &e);
                spin_unlock(&r->lock);
                const u32 key = n * t->E + i;
                bool stale;
                u32 seq = 0;
                if (key > t->p.last_real_key) {
                    const u32 ploc = get_nodenum_from_key(t, e.attr);
                    if (ploc == QTF_LOC_DELETED) {
                        stale = true;
                    } else {
                        int rc = t->p.cb.get_sgseq_from_ndnum(t->p.ctx, ploc, &seq);
                        BTU_ASSERT(!rc);
                        u32 out;
                        stale = t->p.cb.l0_seg_check(t->p.ctx, key, e.ns, e.value, &out, seq, 0) != 0;
                    }
                } else {
                    u32 out;
                    stale = t->p.cb.l0_seg_check(t->p.ctx, key, e.ns, e.value, &out, 0, 0) != 0;
                }
                if (!stale)
                    continue;
                spin_lock(&r->lock);
                node = qtf_cbuf(r);
                if (node && !qtf_ent_empty(t, node, i)) {
                    qtf_set_empty(t, node, i);
                    r->entries--;
                    cleared++;
                }
                spin_unlock(&r->lock);
            }
            if (cleared) {
                t->verify_fail += cleared;
                PXM_INFO(t->p.ctrl, "stale rmap cache key %u count %u \n", n * t->E, cleared);
            }
        }
    }
    return 0;
}

int qtf_next_cache_val(struct qtf_tree *t, u32 *key, u32 *ns, u64 *val, u32 *dattr)
{
    if (!key || !ns || !val || !dattr || *key > t->p.last_key)
        return -EINVAL;
    while (*key < t->p.last_key) {
        const u32 n = *key / t->E;
        struct qtf_node_rec *r = qtf_rec(t, n);
        spin_lock(&r->lock);
        const u8 *node = qtf_cbuf(r);
        if (!node) {
            spin_unlock(&r->lock);
            *key = (n + 1) * t->E;
            cond_resched();
            continue;
        }
        for (u32 i = *key % t->E; i < t->E && *key < t->p.last_key; i++, (*key)++) {
            if (qtf_ent_empty(t, node, i))
                continue;
            struct qtf_ent e;
            qtf_get_ent(t, node, i, &e);
            spin_unlock(&r->lock);
            *ns = t->esz == 16 ? e.ns : 0;
            *val = (u64)e.value;
            *dattr = e.dattr;
            return 0;
        }
        spin_unlock(&r->lock);
    }
    return -ENOENT;
}

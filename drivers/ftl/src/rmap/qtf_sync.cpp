/* Writing the tree out: the sync of dirty nodes, the relocation of live
 * nodes out of a map segment being collected, and the compaction of the L1
 * log. All of it runs on one thread (the metadata log's collapse), so the
 * aggregation and L1 record buffers have a single writer. */
#include <cstring>

#include "ftl/src/rmap/qtf_internal.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/rmap/qtree_flash.h"
#include "port/src/module/nemi_util.h"

#define BTU_SRC "drivers/ftl/qtree-flash"
#include "ftl/src/core/btu_assert.h"

u32 qtf_node_crc(struct qtf_tree *t, const void *node) { return nemi_crc32_le(t->p.seed, node, t->p.node_size); }

static u32 rec_crc(struct qtf_tree *t, const void *rec)
{
    return nemi_crc32_le(t->p.seed, (const u8 *)rec + 4, t->p.l1rec_size - 4);
}

static u8 *aggr_img(struct qtf_tree *t, struct qtf_aggr_buf *ab, u32 i) { return ab->data + (size_t)i * t->p.node_size; }

static void aggr_clear(struct qtf_aggr_buf *ab)
{
    memset(ab->data, 0, ab->data_size);
    ab->cnt = 0;
}

static void copy_rec(struct qtf_node_rec *dst, const struct qtf_node_rec *r)
{
    dst->crc = r->crc;
    dst->l1_idx = r->l1_idx;
    dst->node = r->node;
    dst->loc = r->loc;
    dst->seq = r->seq;
    dst->entries = r->entries;
    dst->flags = r->flags;
    dst->priv = r->priv;
    dst->aux = r->aux;
    dst->hdr = r->hdr;
}

static int write_l1(struct qtf_tree *t, struct rmap_l1_record *rec, u32 mode)
{
    t->p.cb.begin_mseg_write_hdr(t->p.ctx);
    int rc = sync_l0h(t, rec, mode);
    t->p.cb.end_mseg_write_hdr(t->p.ctx);
    return rc;
}

int sync_l0h(struct qtf_tree *t, struct rmap_l1_record *rec, u32 mode)
{
    if (!rec->count)
        return 0;
    rec->crc = rec_crc(t, rec);
    u32 slot = 0;
    int rc = t->p.cb.mseg_write_hdr(t->p.ctx, rec, &slot, rec->tag);
    if (rc)
        return rc;
    for (u32 k = 0; k < rec->count; k++) {
        const struct rmap_l1_entry *e = &rec->e[k];
        struct qtf_node_rec *r = qtf_rec(t, e->node);
        void *drop = nullptr;
        spin_lock(&r->lock);
        const u32 old_hdr = r->hdr, old_loc = r->loc;
        if (!(mode & 4)) {
            if (e->loc == QTF_LOC_DELETED) {
                if (qtf_is_virt_node(t, e->node))
                    qtf_virt_return(t, e->node);
                else
                    t->del_done++;
            } else if (!(r->flags & QTF_NF_QUEUED) && qtf_cbuf(r) && (r->flags & QTF_NF_DONE)) {
                drop = qtf_cbuf(r);
                qtf_set_cbuf(r, nullptr);
            }
            r->flags &= (u16)~QTF_NF_DONE;
            r->loc = e->loc;
            r->crc = e->crc;
            list_move_tail(&r->link, &t->written);
        }
        r->hdr = slot;
        r->seq = e->seq;
        spin_unlock(&r->lock);
        if (drop)
            qtf_free_l0_node(t, drop);
        if (old_hdr != QTF_HDR_NONE)
            t->p.cb.seg_invalidate(t->p.ctx, old_hdr);
        t->p.cb.seg_validate(t->p.ctx, slot);
        if (mode & 4)
            continue;
        if (qtf_loc_real(old_loc))
            t->p.cb.seg_invalidate(t->p.ctx, old_loc / t->nodes_per_wunit);
        if (e->loc == QTF_LOC_NEVER) {
            PXM_ERR(t->p.ctrl, "Writing L0 header with INVALID_NODE_NUM. l1_num %u, l0_num %u\n", e->l1_idx, e->node);
            BTU_ASSERT(e->loc != QTF_LOC_NEVER);
        }
        if (e->loc != QTF_LOC_DELETED)
            t->p.cb.seg_validate(t->p.ctx, e->loc / t->nodes_per_wunit);
    }
    rec->count = 0;
    memset((u8 *)rec + 12, 0, t->p.l1rec_size - 12);
    return 0;
}

static int add_entry(struct qtf_tree *t, struct rmap_l1_record *rec, const struct qtf_node_rec *c, u32 loc, u32 mode)
{
    /* A record left full by a failed write goes out before it takes more. */
    if (rec->count >= t->entries_per_rec) {
        int rc = write_l1(t, rec, mode);
        if (rc)
            return rc;
    }
    struct rmap_l1_entry *e = &rec->e[rec->count++];
    e->crc = c->crc;
    e->l1_idx = c->l1_idx;
    e->node = c->node;
    e->loc = loc;
    e->seq = t->next_seq++;
    e->entries = c->entries;
    e->flags = c->flags;
    e->priv_flags = c->priv;
    e->aux = 0;
    if (rec->count == t->entries_per_rec)
        return write_l1(t, rec, mode);
    return 0;
}

int add_l0h_to_aggr_buf(struct qtf_tree *t, struct qtf_node_rec *copy, u32 loc)
{
    return add_entry(t, t->l1rec[0], copy, loc, 0);
}

/* The nodes of a write that failed are still only in memory: they go back
 * on the dirty list, changed, so that the next sync writes them. */
static void requeue_unwritten(struct qtf_tree *t, struct qtf_aggr_buf *ab)
{
    for (u32 i = 0; i < ab->cnt; i++) {
        struct qtf_node_rec *r = qtf_rec(t, ab->recs[i].node);
        spin_lock(&r->lock);
        const bool queue = qtf_cbuf(r) && !(r->flags & (QTF_NF_QUEUED | QTF_NF_DEL));
        if (qtf_cbuf(r))
            r->flags = (u16)((r->flags | QTF_NF_CHANGED) & ~QTF_NF_DONE);
        if (queue)
            r->flags |= QTF_NF_QUEUED;
        spin_unlock(&r->lock);
        if (queue) {
            struct qtf_dirty_item *it = qtf_item_get(t);
            if (!it) {
                spin_lock(&r->lock);
                r->flags &= (u16)~QTF_NF_QUEUED;
                spin_unlock(&r->lock);
                continue;
            }
            it->node = r->node;
            spin_lock(&t->dlock);
            list_add(&it->link, &t->dirty);
            spin_unlock(&t->dlock);
        }
    }
}

int sync_aggr_buf(struct qtf_tree *t, struct qtf_aggr_buf *ab, int flush, u32 tag)
{
    int rc = 0;
    t->l1rec[0]->tag = tag;
    if (ab->cnt) {
        rc = t->p.cb.mseg_write(t->p.ctx, ab->data, ab->wunits, ab->tag);
        if (rc) {
            requeue_unwritten(t, ab);
            aggr_clear(ab);
            return rc;
        }
        for (u32 i = 0; i < ab->cnt && !rc; i++) {
            const u32 loc = ab->wunits[i / t->nodes_per_wunit] * t->nodes_per_wunit + i % t->nodes_per_wunit;
            rc = add_l0h_to_aggr_buf(t, &ab->recs[i], loc);
        }
        aggr_clear(ab);
        if (rc)
            return rc;
    }
    return flush ? write_l1(t, t->l1rec[0], 0) : 0;
}

int process_node_wr(struct qtf_tree *t, struct qtf_aggr_buf *ab, struct qtf_node_rec *copy, u32 tag)
{
    const u32 i = (u32)(copy - ab->recs);
    copy->crc = qtf_node_crc(t, aggr_img(t, ab, i));
    ab->cnt = i + 1;
    if (ab->cnt < ab->per_unit)
        return 0;
    return sync_aggr_buf(t, ab, 0, tag);
}

static bool node_complete(struct qtf_tree *t, u32 n, u16 entries)
{
    if (!qtf_is_virt_node(t, n))
        return t->p.cb.mseg_node_done(t->p.ctx, n) != 0;
    u32 full = t->E;
    if (t->p.vk_gaps && t->p.gap_period)
        full = t->E - (t->E / t->p.gap_period) * t->p.rsvd_entries;
    return entries == full;
}

/* Virtual entries of a node image: the ones whose lbn is mapped again leave
 * the image; the others carry the sequence of the map segment that holds
 * their physical node, which is what the mount compares. */
static void filter_image(struct qtf_tree *t, u8 *img, const struct qtf_node_rec *c)
{
    u32 met = 0;
    for (u32 i = 0; i < t->E; i++) {
        if (qtf_ent_empty(t, img, i))
            continue;
        met++;
        if (!qtf_is_virt_node(t, c->node))
            continue;
        struct qtf_ent e;
        qtf_get_ent(t, img, i, &e);
        const u32 ploc = get_nodenum_from_key(t, e.attr);
        if (ploc == QTF_LOC_DELETED) {
            qtf_set_empty(t, img, i);
            continue;
        }
        if (t->p.cb.check_rmap_entry_validity(t->p.ctx, 0, e.ns, (u64)e.value)) {
            qtf_set_empty(t, img, i);
            t->virt_sync_inval++;
            continue;
        }
        u32 seq = 0;
        int rc = t->p.cb.get_sgseq_from_ndnum(t->p.ctx, ploc, &seq);
        BTU_ASSERT(!rc);
        qtf_set_ent_attr(t, img, i, seq);
    }
    if (met != c->entries)
        PXM_INFO(t->p.ctrl, "Node %u (%u) valid %u %u\n", c->node, c->loc, met, (u32)c->entries);
}

static void rearm(struct qtf_tree *t) { t->arm.store(1); }

int qtf_sync(struct qtf_tree *t)
{
    struct qtf_aggr_buf *ab = t->aggr[0];
    const u64 start = get_cycles();
    t->syncs++;
    aggr_clear(ab);

    LIST_HEAD(work);
    spin_lock(&t->dlock);
    list_splice_init(&t->dirty, &work);
    spin_unlock(&t->dlock);
    if (list_empty(&work)) {
        t->empty_syncs++;
        PXM_INFO(t->p.ctrl, "Found Empty clist druing rmap sync\n");
    }

    int rc = 0;
    while (!list_empty(&work)) {
        struct qtf_dirty_item *it = list_first_entry(&work, struct qtf_dirty_item, link);
        list_del_init(&it->link);
        const u32 n = it->node;
        struct qtf_node_rec *r = qtf_rec(t, n);
        const bool real_done = !qtf_is_virt_node(t, n) && t->p.cb.mseg_node_done(t->p.ctx, n) != 0;
        struct qtf_node_rec del_copy;

        spin_lock(&r->lock);
        BTU_ASSERT(ab->cnt < ab->per_unit);
        struct qtf_node_rec *copy = &ab->recs[ab->cnt];
        const bool deleted = r->flags & QTF_NF_DEL;
        bool complete = false;
        if (deleted) {
            copy = &del_copy;
            copy_rec(copy, r);
            copy->crc = 0;
            r->flags &= (u16)~QTF_NF_DEL;
        } else {
            copy_rec(copy, r);
            BTU_ASSERT((r->flags & QTF_NF_CHANGED) && qtf_cbuf(r));
            memcpy(aggr_img(t, ab, ab->cnt), qtf_cbuf(r), t->p.node_size);
            complete = qtf_is_virt_node(t, n) ? node_complete(t, n, r->entries) : real_done;
            if (complete)
                r->flags = (u16)((r->flags & ~QTF_NF_CHANGED) | QTF_NF_DONE);
        }
        r->flags &= (u16)~QTF_NF_QUEUED;
        bool requeue = false;
        if (!deleted && !complete) {
            requeue = !(r->flags & QTF_NF_QUEUED);
            if (requeue)
                r->flags = (u16)((r->flags | QTF_NF_QUEUED) & ~QTF_NF_DEL);
        }
        spin_unlock(&r->lock);
        if (requeue) {
            spin_lock(&t->dlock);
            list_add_tail(&it->link, &t->dirty);
            spin_unlock(&t->dlock);
        } else {
            qtf_item_put(t, it);
        }

        if (deleted) {
            t->del_sync++;
            rc = add_l0h_to_aggr_buf(t, copy, QTF_LOC_DELETED);
        } else {
            filter_image(t, aggr_img(t, ab, ab->cnt), copy);
            rc = process_node_wr(t, ab, copy, QTF_TAG_SYNC);
        }
        if (rc)
            break;
    }
    if (rc) {
        spin_lock(&t->dlock);
        list_splice_init(&work, &t->dirty);
        spin_unlock(&t->dlock);
        rearm(t);
        return rc;
    }
    rc = sync_aggr_buf(t, ab, 1, QTF_TAG_SYNC);
    rearm(t);
    const u64 took = get_cycles() - start;
    t->sync_cycles = took;
    t->max_sync_cycles = max_t(u64, t->max_sync_cycles, took);
    t->max_cur_l0 = max_t(u32, t->max_cur_l0, t->cur_l0.load());
    return rc;
}

/* ---- Relocation ---------------------------------------------------------- */

static int relocate_gathered(struct qtf_tree *t, struct qtf_aggr_buf *ab)
{
    struct qtf_virt *v = &t->v;
    if (!v->gather_cnt)
        return 0;
    spin_lock(&v->lock);
    const s64 vn = virt_l1_entry_bit_select(v, v->reloc_last);
    if (vn >= 0) {
        clear_bit((u32)vn, v->free_map);
        v->free_cnt.fetch_sub(1);
        v->allocs++;
        v->reloc_last = vn;
    }
    spin_unlock(&v->lock);
    if (vn < 0)
        return -EAGAIN;
    const u32 n = t->real_nodes + (u32)vn;
    struct qtf_node_rec *r = qtf_rec(t, n);
    spin_lock(&r->lock);
    if (qtf_loc_real(r->loc)) {
        spin_unlock(&r->lock);
        PXM_ERR(t->p.ctrl, "*** Not a good init value %x, l1_num %u, l0_num %u ***\n", r->loc, r->l1_idx, r->node);
        BTU_ASSERT(!qtf_loc_real(r->loc));
    }
    r->entries = (u16)v->gather_cnt;
    r->flags = 0;
    BTU_ASSERT(ab->cnt < ab->per_unit);
    struct qtf_node_rec *copy = &ab->recs[ab->cnt];
    copy_rec(copy, r);
    spin_unlock(&r->lock);
    memcpy(aggr_img(t, ab, ab->cnt), v->buf[1], t->p.node_size);
    qtf_init_entries(t, v->buf[1], t->E);
    v->gather_cnt = 0;
    v->full_nodes++;
    return process_node_wr(t, ab, copy, QTF_TAG_RELOC);
}

static int relocate_node(struct qtf_tree *t, struct qtf_aggr_buf *ab, struct qtf_node_rec *r, u8 *buf)
{
    spin_lock(&r->lock);
    const u32 loc = r->loc, crc = r->crc;
    const bool cached_virt = qtf_is_virt_node(t, r->node) && (qtf_cbuf(r) || (s64)(r->node - t->real_nodes) == t->v.cur);
    spin_unlock(&r->lock);
    int rc = t->p.cb.mseg_read(t->p.ctx, buf, loc, crc, 0, t->E, nullptr);
    if (rc)
        return rc;
    u32 live = 0;
    for (u32 i = 0; i < t->E; i++) {
        if (qtf_ent_empty(t, buf, i))
            continue;
        struct qtf_ent e;
        qtf_get_ent(t, buf, i, &e);
        u32 out;
        if (t->p.cb.l0_seg_check(t->p.ctx, r->node * t->E + i, e.ns, e.value, &out, 0, 1))
            qtf_set_empty(t, buf, i);
        else
            live++;
    }
    if (!qtf_is_virt_node(t, r->node) || cached_virt) {
        struct btu_device *dev = qtf_dev(t);
        if (btu_mt_dw_skipped(dev)) {
            BTU_ASSERT(dev->btu_state_flags & (BTU_ST_RO | BTU_ST_ADMIN_OFFLINE));
            return -EROFS;
        }
        BTU_ASSERT(ab->cnt < ab->per_unit);
        struct qtf_node_rec *copy = &ab->recs[ab->cnt];
        spin_lock(&r->lock);
        copy_rec(copy, r);
        spin_unlock(&r->lock);
        memcpy(aggr_img(t, ab, ab->cnt), buf, t->p.node_size);
        return process_node_wr(t, ab, copy, QTF_TAG_RELOC);
    }
    struct qtf_virt *v = &t->v;
    for (u32 i = 0; i < t->E && live; i++) {
        if (qtf_ent_empty(t, buf, i))
            continue;
        live--;
        memcpy(v->buf[1] + (size_t)v->gather_cnt * t->esz, buf + (size_t)i * t->esz, t->esz);
        if (++v->gather_cnt == t->E) {
            rc = relocate_gathered(t, ab);
            if (rc)
                return rc;
        }
    }
    spin_lock(&r->lock);
    r->flags |= QTF_NF_VRELOC;
    spin_unlock(&r->lock);
    v->reloc_nodes++;
    return 0;
}

/* A relocation that failed leaves the victim's copies authoritative: the
 * emptied virtual nodes are not to be logged deleted, the gathered entries
 * are dropped and the virtual nodes taken for them are free again. */
static bool pending_entry(struct qtf_tree *t, u32 n)
{
    const struct rmap_l1_record *rec = t->l1rec[0];
    for (u32 k = 0; k < rec->count; k++)
        if (rec->e[k].node == n)
            return true;
    return false;
}

static void reloc_undo(struct qtf_tree *t)
{
    struct qtf_virt *v = &t->v;
    qtf_init_entries(t, v->buf[1], t->E);
    v->gather_cnt = 0;
    for (u32 n = t->real_nodes; n < t->max_nodes; n++) {
        struct qtf_node_rec *r = qtf_rec(t, n);
        spin_lock(&r->lock);
        r->flags &= (u16)~QTF_NF_VRELOC;
        const bool orphan = !qtf_loc_real(r->loc) && !qtf_cbuf(r) && (s64)(n - t->real_nodes) != v->cur &&
                            !test_bit(n - t->real_nodes, v->free_map) && !pending_entry(t, n);
        if (orphan) {
            r->entries = 0;
            qtf_virt_return(t, n);
        }
        spin_unlock(&r->lock);
    }
}

int qtf_relocate_wnode_range(struct qtf_tree *t, u32 first_unit, u32 count, int use_a)
{
    struct qtf_aggr_buf *ab = t->aggr[use_a ? 0 : 1];
    aggr_clear(ab);
    t->reloc_cnt++;
    const u64 lo = (u64)first_unit * t->nodes_per_wunit, hi = (u64)(first_unit + count) * t->nodes_per_wunit;
    int rc = write_l1(t, t->l1rec[0], 0);
    if (rc)
        return rc;
    void *buf;
    rc = qtf_alloc_l0_node(t, &buf, 0);
    if (rc)
        return rc;
    u32 moved = 0;
    for (u32 n = 0; n < t->max_nodes && !rc; n++) {
        struct qtf_node_rec *r = qtf_rec(t, n);
        spin_lock(&r->lock);
        const u32 loc = r->loc;
        spin_unlock(&r->lock);
        if (!qtf_loc_real(loc) || loc < lo || loc >= hi)
            continue;
        moved++;
        t->reloc_nodes++;
        rc = relocate_node(t, ab, r, (u8 *)buf);
    }
    qtf_free_l0_node(t, buf);
    /* Live entries gathered from emptied virtual nodes are written before
     * those nodes are logged as deleted. */
    if (!rc && t->p.sparse)
        rc = relocate_gathered(t, ab);
    if (!rc)
        rc = sync_aggr_buf(t, ab, 1, QTF_TAG_RELOC);
    else
        aggr_clear(ab);
    if (rc) {
        if (t->p.sparse)
            reloc_undo(t);
        return rc;
    }
    for (u32 n = t->real_nodes; n < t->max_nodes && !rc; n++) {
        struct qtf_node_rec *r = qtf_rec(t, n);
        struct qtf_node_rec c;
        spin_lock(&r->lock);
        const bool del = r->flags & QTF_NF_VRELOC;
        if (del) {
            r->flags &= (u16)~QTF_NF_VRELOC;
            copy_rec(&c, r);
            c.crc = 0;
            c.entries = 0;
        }
        spin_unlock(&r->lock);
        if (del)
            rc = add_l0h_to_aggr_buf(t, &c, QTF_LOC_DELETED);
    }
    if (!rc)
        rc = write_l1(t, t->l1rec[0], 0);
    qtf_update_max_nodes_l0_gc(t, moved);
    return rc;
}

/* Re-logs the nodes picked by in_range with fresh sequences; node locations
 * stay valid. Pending sync entries go out first so that the log's
 * sequences stay in order. */
template <typename F> static int relog(struct qtf_tree *t, u32 tag, F in_range, bool written_only)
{
    int rc = write_l1(t, t->l1rec[0], 0);
    if (rc)
        return rc;
    struct rmap_l1_record *rec = t->l1rec[1];
    memset(rec, 0, t->p.l1rec_size);
    rec->tag = tag;
    t->p.cb.begin_mseg_write_hdr(t->p.ctx);
    auto one = [&](struct qtf_node_rec *r) -> int {
        struct qtf_node_rec c;
        spin_lock(&r->lock);
        const bool pick = r->hdr != QTF_HDR_NONE && in_range(r->hdr);
        if (pick)
            copy_rec(&c, r);
        spin_unlock(&r->lock);
        return pick ? add_entry(t, rec, &c, c.loc, 4) : 0;
    };
    if (written_only) {
        struct qtf_node_rec *r;
        list_for_each_entry(r, &t->written, link) {
            if ((rc = one(r)))
                break;
        }
    } else {
        for (u32 n = 0; n < t->max_nodes && !rc; n++)
            rc = one(qtf_rec(t, n));
    }
    if (!rc)
        rc = sync_l0h(t, rec, 4);
    t->p.cb.end_mseg_write_hdr(t->p.ctx);
    return rc;
}

int qtf_gc_hdr(struct qtf_tree *t)
{
    t->gc_hdr_cnt++;
    return relog(t, QTF_TAG_COMPACT, [](u32) { return true; }, true);
}

int qtf_relocate_hdr_wnode_range(struct qtf_tree *t, u32 first_slot, u32 count)
{
    t->hdr_reloc_cnt++;
    return relog(t, QTF_TAG_RELOC, [=](u32 h) { return h >= first_slot && h - first_slot < count; }, false);
}

int qtf_check_crc32(struct qtf_tree *t, const void *buf, u32 expected, int is_hdr, u32 *calc)
{
    if (is_hdr) {
        const u32 c = rec_crc(t, buf);
        if (calc)
            *calc = c;
        const u32 stored = *(const u32 *)buf;
        if (c != stored) {
            PXM_INFO(t->p.ctrl, "rmap hdr crc error %X %X\n", stored, c);
            return -EIO;
        }
        return 0;
    }
    const u32 c = qtf_node_crc(t, buf);
    if (calc)
        *calc = c;
    if (c != expected) {
        PXM_INFO(t->p.ctrl, "rmap node crc error %X %X\n", expected, c);
        return -EIO;
    }
    for (u32 i = 0; i < t->E; i++) {
        struct qtf_ent e;
        qtf_get_ent(t, (const u8 *)buf, i, &e);
        if ((u64)e.value <= t->p.max_val && e.value >= 0)
            continue;
        if (e.ns == 0 && (e.value == QTF_EMPTY_VAL || (e.value >= -9 && e.value <= -3)))
            continue;
        PXM_ERR(t->p.ctrl, "Invalid lbn %llu ns %u %i\n", (unsigned long long)e.value, e.ns, (int)i);
        return -EINVAL;
    }
    return 0;
}

u32 get_max_qtf_sync(struct qtf_tree *t)
{
    const u32 v = t->slots / t->p.cache_high;
    return v > 3 ? v - 2 : 1;
}

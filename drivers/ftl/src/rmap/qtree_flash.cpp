/* The reverse-map tree: entries, node records, lookups and the one update
 * path. Node records exist for the whole key space from init on, so a
 * lookup never allocates metadata. */
#include <cstring>

#include "ftl/src/rmap/qtf_internal.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mseg/btu_mseg.h"

// Keeps the reverse map's entries in node buffers, edits them in memory and marks their nodes for
// a later write. qtf_modify checks its arguments and passes to __qtf_add, which clears the old
// key's entry, changes the cached node and puts the node on the dirty list. Lookups decode entries
// from a cached buffer or from an image fetched through the mseg_read callback. A node record's
// spin lock guards its location, flags, entry count and buffer pointer; it is released around
// flash reads, so code that retakes it must look at the record again.
#define BTU_SRC "drivers/ftl/qtree-flash"
#include "ftl/src/core/btu_assert.h"

/* ---- Entries ----------------------------------------------------------- */

u32 qtf_l0_entry_size(u32 sparse, u32 wide)
{
    // The sparse form wins over wide: it has room for the namespace and a 64-bit value. The 8- and
    // 4-byte forms store a 32-bit value and no namespace.
    if (sparse)
        return 16;
    return (wide & 0xC0) ? 8 : 4;
}

// As a signed 32-bit number this is -10, one below the lowest marker (-9, 0xFFFFFFF7), so lbns and
// markers cannot overlap in a 32-bit entry.
#define QTF_MAX_VAL32 0xFFFFFFF6ull

/* A 32-bit value above the largest valid value is a negative marker. */
static s64 widen(struct qtf_tree *t, u32 v)
{
    // With max_val 0xFFFFFFF6, a stored 0xFFFFFFFE is above the limit and becomes -2, the empty
    // value, while 0xFFFFFFF6 itself stays a positive lbn.
    return (u64)v > t->p.max_val ? (s64)(s32)v : (s64)v;
}

void qtf_get_ent(struct qtf_tree *t, const u8 *node, u32 i, struct qtf_ent *e)
{
    // The narrow forms fill in only what they store, so ns, cls and attr read as 0 for them.
    // Callers may therefore compare ns without asking for the entry size first.
    memset(e, 0, sizeof(*e));
    if (t->esz == 16) {
        const struct qtf_entry_sparse *s = (const struct qtf_entry_sparse *)node + i;
        e->value = (s64)s->value;
        e->ns = s->ns;
        e->cls = s->cls;
        e->attr = s->attr;
        // A sparse entry has one attribute word for several uses; it is handed out as the data
        // attribute only in a wide tree.
        e->dattr = t->p.wide ? s->attr : 0;
    } else if (t->esz == 8) {
        const struct qtf_entry_wide *w = (const struct qtf_entry_wide *)node + i;
        e->value = widen(t, w->value);
        e->dattr = w->dattr;
    } else {
        e->value = widen(t, ((const u32 *)node)[i]);
    }
}

bool qtf_ent_empty(struct qtf_tree *t, const u8 *node, u32 i)
{
    struct qtf_ent e;
    qtf_get_ent(t, node, i, &e);
    // Both conditions count: a sparse entry with the empty value but a nonzero namespace is not
    // empty.
    return e.value == QTF_EMPTY_VAL && e.ns == 0;
}

void qtf_set_empty(struct qtf_tree *t, u8 *node, u32 i)
{
    if (t->esz == 16) {
        struct qtf_entry_sparse *s = (struct qtf_entry_sparse *)node + i;
        memset(s, 0, sizeof(*s));
        s->value = (u64)QTF_EMPTY_VAL;
    } else if (t->esz == 8) {
        struct qtf_entry_wide *w = (struct qtf_entry_wide *)node + i;
        w->dattr = 0;
        // The location constant serves here for its bits: 0xFFFFFFFE is -2 in 32 bits, which widen
        // turns back into QTF_EMPTY_VAL.
        w->value = QTF_LOC_NEVER;
    } else {
        ((u32 *)node)[i] = 0xFFFFFFFEu;
    }
}

u32 qtf_ent_attr(struct qtf_tree *t, const u8 *node, u32 i)
{
    return t->esz == 16 ? ((const struct qtf_entry_sparse *)node)[i].attr : 0;
}

void qtf_set_ent_attr(struct qtf_tree *t, u8 *node, u32 i, u32 attr)
{
    // Narrow entries have no such word, so the call does nothing for them and qtf_ent_attr reads
    // 0.
    if (t->esz == 16)
        ((struct qtf_entry_sparse *)node)[i].attr = attr;
}

static void set_ent(struct qtf_tree *t, u8 *node, u32 i, u32 key, u32 old_key, u32 ns, s64 value, u8 cls,
                    u32 dattr)
{
    if (t->esz == 16) {
        struct qtf_entry_sparse *s = (struct qtf_entry_sparse *)node + i;
        s->value = (u64)value;
        // This marker replaces the value alone: the namespace, class and attribute of the entry it
        // overwrites stay in place.
        if (value == QTF_MARK_USB && ns == 0)
            return;
        s->ns = (u16)ns;
        s->cls = cls;
        // Keys past last_real_key are virtual, and their attribute word holds the physical key,
        // passed in as old_key. This test comes before the wide one, so a virtual key's dattr is
        // not stored.
        if (key > t->p.last_real_key)
            s->attr = old_key;
        else if (t->p.wide)
            s->attr = dattr;
    } else if (t->esz == 8) {
        struct qtf_entry_wide *w = (struct qtf_entry_wide *)node + i;
        w->value = (u32)value;
        w->dattr = dattr;
    } else {
        ((u32 *)node)[i] = (u32)value;
    }
}

void qtf_init_entries(struct qtf_tree *t, void *entries, u32 count)
{
    for (u32 i = 0; i < count; i++)
        qtf_set_empty(t, (u8 *)entries, i);
}

int qtf_check_init_entries(struct qtf_tree *t, const void *entries, u32 count)
{
    // Stops at the first entry that is not empty, logs it in the layout of the entry size and
    // returns 1; 0 means all count entries are empty.
    for (u32 i = 0; i < count; i++) {
        if (qtf_ent_empty(t, (const u8 *)entries, i))
            continue;
        struct qtf_ent e;
        qtf_get_ent(t, (const u8 *)entries, i, &e);
        if (t->esz == 4)
            PXM_ERR(t->p.ctrl, "Found non init values %d\n", (int)e.value);
        else if (t->esz == 8)
            PXM_ERR(t->p.ctrl, "Found non init values %d %d\n", (int)e.dattr, (int)e.value);
        else
            PXM_ERR(t->p.ctrl, "Found non init values %d %lld %d %d\n", (int)e.ns, (long long)e.value, (int)e.cls,
                    (int)e.attr);
        return 1;
    }
    return 0;
}

/* ---- Life ---------------------------------------------------------------- */

static bool params_ok(const struct qtf_params *p)
{
    /* Node buffers carry the load state in their low three bits. */
    return p->node_size && p->node_size <= p->wunit_size && !(p->node_size & 7) &&
           p->l1rec_size > QTF_L1_HDR_BYTES && p->first_key < p->last_key && p->max_val && p->loc_limit &&
           p->cache_low < p->cache_high && p->cache_high < p->cache_size && p->node_cache_name[0] && p->ctx;
}

// Returns cached buffers to the node cache, so it has to run before qtf_cache_deinit. Null groups
// are skipped because alloc_l1 may have stopped halfway.
static void free_l1(struct qtf_tree *t)
{
    for (u32 i = 0; i < t->l1_count; i++) {
        if (!t->l1[i])
            continue;
        for (u32 r = 0; r < QTF_RECS_PER_L1; r++) {
            struct qtf_node_rec *rec = &t->l1[i][r];
            if (qtf_cbuf(rec))
                qtf_free_l0_node(t, qtf_cbuf(rec));
            rec->~qtf_node_rec();
        }
        nemi_free_vmkp(t->l1[i], QTF_RECS_PER_L1 * sizeof(struct qtf_node_rec));
        t->l1[i] = nullptr;
    }
}

// On failure the groups already built stay in t->l1, and qtf_init frees them through qtf_deinit.
static int alloc_l1(struct qtf_tree *t)
{
    for (u32 i = 0; i < t->l1_count; i++) {
        void *mem = nemi_alloc_vmkp(QTF_RECS_PER_L1 * sizeof(struct qtf_node_rec));
        if (!mem)
            return -ENOMEM;
        t->l1[i] = (struct qtf_node_rec *)mem;
        for (u32 r = 0; r < QTF_RECS_PER_L1; r++) {
            struct qtf_node_rec *rec = new (&t->l1[i][r]) qtf_node_rec();
            rec->cnode.store(0);
            rec->crc = 0;
            rec->l1_idx = i;
            // Records are numbered through all groups: record 5 of group 2 is node 2 * 1024 + 5 =
            // 2053.
            rec->node = QTF_RECS_PER_L1 * i + r;
            // A node with this location reads as all empty without any flash access, see
            // flash_lookup.
            rec->loc = QTF_LOC_NEVER;
            rec->seq = 0;
            rec->entries = rec->flags = rec->priv = rec->aux = 0;
            INIT_LIST_HEAD(&rec->link);
            rec->hdr = QTF_HDR_NONE;
            spin_lock_init(&rec->lock);
        }
    }
    return 0;
}

// Builds the tree in one allocation with the array of group pointers at its end. *out is set only
// on success; after a failure the partly built tree is torn down and the caller's pointer is left
// as it was.
int qtf_init(struct qtf_tree **out, const struct qtf_params *p)
{
    if (!out || !p)
        return -EINVAL;
    if (!params_ok(p)) {
        PXM_ERR(p->ctrl, "Invalid tree parameters \n");
        return -EINVAL;
    }
    const u32 esz = qtf_l0_entry_size(p->sparse, p->wide);
    const u32 E = p->node_size / esz;
    // With 4096-byte nodes and 4-byte entries E is 1024, so last_key 3000000 gives 3000000 /
    // 1048576 + 1 = 3 groups. Their 3072 records cover the 2930 nodes of max_nodes.
    const u32 l1_count = p->last_key / (E * QTF_RECS_PER_L1) + 1;
    const size_t bytes = sizeof(struct qtf_tree) + l1_count * sizeof(struct qtf_node_rec *);
    void *mem = nemi_alloc_vmkp(bytes);
    if (!mem)
        return -ENOMEM;
    // The group pointers behind the struct must start out null, since free_l1 uses null to tell
    // which groups were never allocated.
    memset(mem, 0, bytes);
    struct qtf_tree *t = new (mem) qtf_tree();
    t->p = *p;
    /* A 32-bit entry holds no lbn among its markers (-9 to -2): a larger
     * limit would read them back as lbns. */
    if (esz < 16 && t->p.max_val > QTF_MAX_VAL32)
        t->p.max_val = QTF_MAX_VAL32;
    t->esz = esz;
    t->E = E;
    t->max_nodes = p->last_key / E + 1;
    // Without sparse entries there are no virtual nodes. With them, the node that holds
    // last_real_key still counts as real, even if virtual keys share it.
    t->real_nodes = p->sparse ? p->last_real_key / E + 1 : t->max_nodes;
    t->l1_count = l1_count;
    t->real_l1_count = p->sparse ? p->last_real_key / (E * QTF_RECS_PER_L1) + 1 : l1_count;
    t->nodes_per_wunit = p->wunit_size / p->node_size;
    // Cannot wrap below zero: params_ok demands a record larger than its header.
    t->entries_per_rec = (p->l1rec_size - QTF_L1_HDR_BYTES) / QTF_L1_ENTRY_BYTES;
    t->next_seq = 1;
    t->log_start = p->log_start;
    t->log_end = p->log_end;
    t->arm.store(1);
    spin_lock_init(&t->dlock);
    INIT_LIST_HEAD(&t->dirty);
    INIT_LIST_HEAD(&t->written);

    // The steps run in order and each is skipped once one has failed. l1_count is already set by
    // now, which qtf_deinit needs to walk and free what exists.
    int rc = qtf_cache_init(t);
    if (!rc)
        rc = alloc_l1(t);
    if (!rc && p->sparse)
        rc = qtf_virt_init(t);
    if (rc) {
        qtf_deinit(t);
        return rc;
    }
    *out = t;
    return 0;
}

void qtf_deinit(struct qtf_tree *t)
{
    if (!t)
        return;
    qtf_virt_deinit(t);
    free_l1(t);
    qtf_cache_deinit(t);
    // The size depends on l1_count inside the tree, so it is taken before the tree is destroyed.
    const size_t bytes = sizeof(struct qtf_tree) + t->l1_count * sizeof(struct qtf_node_rec *);
    t->~qtf_tree();
    nemi_free_vmkp(t, bytes);
}

/* ---- Keys and records ---------------------------------------------------- */

u32 get_nodenum_from_key(struct qtf_tree *t, u32 key)
{
    // Despite the name, the result is the node's location on flash and not its number. Key 0 and
    // keys past the last node give QTF_LOC_NEVER; a deleted node gives its QTF_LOC_DELETED marker
    // unchanged.
    if (!key || key / t->E >= t->max_nodes)
        return QTF_LOC_NEVER;
    struct qtf_node_rec *r = qtf_rec(t, key / t->E);
    spin_lock(&r->lock);
    u32 loc = r->loc;
    spin_unlock(&r->lock);
    return loc;
}

// For a tree without sparse entries real_nodes equals max_nodes, so no node inside the tree is
// virtual.
bool qtf_is_virt_node(struct qtf_tree *t, u32 n) { return n >= t->real_nodes; }

/* Appends node n to the dirty list; false when no item could be had. */
bool qtf_queue_node(struct qtf_tree *t, u32 n)
{
    struct qtf_dirty_item *it = qtf_item_get(t);
    if (!it)
        return false;
    it->node = n;
    spin_lock(&t->dlock);
    list_add_tail(&it->link, &t->dirty);
    spin_unlock(&t->dlock);
    return true;
}

/* A queued change that found no dirty-list item is undone as a queueing
 * only: the next change of the node queues it. */
static int queue_or_unmark(struct qtf_tree *t, struct qtf_node_rec *r)
{
    if (qtf_queue_node(t, r->node))
        return 0;
    spin_lock(&r->lock);
    r->flags &= ~QTF_NF_QUEUED;
    spin_unlock(&r->lock);
    return -ENOMEM;
}

// Reads the whole node of key into buf, which must hold node_size bytes. A node with no place on
// flash yields an all-empty image and 0, so callers need no special case for it.
int flash_lookup(struct qtf_tree *t, u32 key, void *buf)
{
    struct qtf_node_rec *r = qtf_rec(t, key / t->E);
    for (;;) {
        spin_lock(&r->lock);
        const u32 loc = r->loc, crc = r->crc;
        spin_unlock(&r->lock);
        if (!qtf_loc_real(loc)) {
            qtf_init_entries(t, buf, t->E);
            return 0;
        }
        int rc = t->p.cb.mseg_read(t->p.ctx, buf, loc, crc, 0, t->E, nullptr);
        spin_lock(&r->lock);
        // The read ran without the lock. If the node was given a new location meanwhile, the
        // result, even an error, belongs to the old place and is thrown away for another round.
        const bool moved = r->loc != loc;
        spin_unlock(&r->lock);
        if (!moved)
            return rc;
    }
}

void qtf_complete_rmap_read(struct qtf_tree *t, u32 first, u32 count, u32 *ns, u64 *vals, u32 *dattr, void *buf,
                            int status)
{
    /* A mount read keeps its image for the workers. */
    if (!ns && !vals)
        return;
    if (!status && count && first < t->E) {
        // Keeps the decode inside the node: with E 1024, first 1020 and count 8, four entries are
        // written.
        const u32 n = min_t(u32, count, t->E - first);
        for (u32 i = 0; i < n; i++) {
            struct qtf_ent e;
            qtf_get_ent(t, (const u8 *)buf, first + i, &e);
            ns[i] = e.ns;
            vals[i] = (u64)e.value;
            if (dattr)
                dattr[i] = e.dattr;
        }
    }
    // The buffer is freed on a failed read too; the outputs are then left untouched.
    qtf_free_l0_node(t, buf);
}

int qtf_lookup(struct qtf_tree *t, u32 key, u32 count, u32 *ns, u64 *vals, u32 *dattr, u32 flags,
               struct rmap_lookup_ctx *lctx)
{
    // A lookup may not cross a node boundary: with E 1024, key 1020 allows a count of at most 4.
    // Testing count against E first keeps the sum from wrapping.
    if (count > t->E || (key % t->E) + count > t->E || key < t->p.first_key || key > t->p.last_key || !ns || !vals) {
        PXM_ERR(t->p.ctrl, "Lookup: Invalid param %u %u %p %p %p %x\n", key, count, (void *)ns, (void *)vals,
                (void *)dattr, flags);
        return -EINVAL;
    }
    void *buf;
    int rc = qtf_alloc_l0_node(t, &buf, 0);
    if (rc)
        return rc;
    struct qtf_node_rec *r = qtf_rec(t, key / t->E);
    const u32 first = key % t->E;

    if (flags & QTF_LOOKUP_ASYNC) {
        BTU_ASSERT(lctx && lctx->done);
        // The outputs go into the context before the read starts, because the completion may need
        // them before mseg_read returns.
        lctx->ns = ns;
        lctx->values = vals;
        lctx->attrs = dattr;
        spin_lock(&r->lock);
        const u32 loc = r->loc, crc = r->crc;
        spin_unlock(&r->lock);
        if (!qtf_loc_real(loc)) {
            qtf_free_l0_node(t, buf);
            return -ENOENT;
        }
        rc = t->p.cb.mseg_read(t->p.ctx, buf, loc, crc, first, count, lctx);
        // Once the read has been accepted, the buffer belongs to the completion path; only a
        // refused read frees it here.
        if (rc)
            qtf_free_l0_node(t, buf);
        return rc;
    }

    // The answer of a lookup without the flash flag: it stays -ENOENT unless the node is found in
    // the cache.
    int res = -ENOENT;
    if (flags & QTF_LOOKUP_CACHE) {
        // Decoding happens under the lock because qtf_del_node detaches the buffer under the same
        // lock before freeing it.
        spin_lock(&r->lock);
        const u8 *node = qtf_cbuf(r);
        if (node) {
            for (u32 i = 0; i < count; i++) {
                struct qtf_ent e;
                qtf_get_ent(t, node, first + i, &e);
                ns[i] = e.ns;
                vals[i] = (u64)e.value;
                if (dattr)
                    dattr[i] = e.dattr;
            }
            res = 0;
        }
        spin_unlock(&r->lock);
    }
    if (flags & QTF_LOOKUP_FLASH) {
        rc = flash_lookup(t, key, buf);
        qtf_complete_rmap_read(t, first, count, ns, vals, dattr, buf, rc);
        return rc;
    }
    qtf_free_l0_node(t, buf);
    return res;
}

/* ---- Updates ------------------------------------------------------------- */

static bool marker(s64 v) { return v >= -9 && v <= -3; }

static bool holds(struct qtf_tree *t, const u8 *node, u32 i, u32 ns, u64 value)
{
    if (qtf_ent_empty(t, node, i))
        return false;
    struct qtf_ent e;
    qtf_get_ent(t, node, i, &e);
    // Only sparse entries store a namespace, so for the narrow forms the value alone decides.
    return (u64)e.value == value && (t->esz != 16 || e.ns == ns);
}

/* Returns with key's node record locked and its node cached: a node that
 * left the cache after its last sync is read back whole, so that it can be
 * written again, but only when it holds (ns, value) at key. 1 (unlocked)
 * when there is nothing of (ns, value) to change. */
static int hold_node(struct qtf_tree *t, u32 key, u32 ns, u64 value, int outside)
{
    struct qtf_node_rec *r = qtf_rec(t, key / t->E);
    for (;;) {
        spin_lock(&r->lock);
        // A cached node is returned without a look at its entry, so callers must check the entry
        // themselves; a node read from flash has passed holds first.
        if (qtf_cbuf(r))
            return 0;
        // A node waiting for deletion may still have a real location, but its old image no longer
        // counts.
        const bool on_flash = !(r->flags & QTF_NF_DEL) && qtf_loc_real(r->loc);
        spin_unlock(&r->lock);
        if (!on_flash)
            return 1;
        void *buf;
        int rc = qtf_alloc_l0_node(t, &buf, outside);
        if (rc)
            return rc;
        rc = flash_lookup(t, key, buf);
        if (rc || !holds(t, (const u8 *)buf, key % t->E, ns, value)) {
            qtf_free_l0_node(t, buf);
            return rc ? rc : 1;
        }
        u16 cnt = 0;
        for (u32 k = 0; k < t->E; k++)
            cnt += !qtf_ent_empty(t, (const u8 *)buf, k);
        spin_lock(&r->lock);
        // Another thread may have cached the node during the read. Its buffer may hold newer
        // changes, so it is kept, this one is freed and the loop starts over.
        if (!qtf_cbuf(r)) {
            qtf_set_cbuf(r, buf);
            r->entries = cnt;
            return 0;
        }
        spin_unlock(&r->lock);
        qtf_free_l0_node(t, buf);
    }
}

/* Empties the entry at i of the locked record r and unlocks it; the node is
 * queued, since its copy on flash still names the lbn and a mount would
 * map the lbn to that block again once nothing newer does. */
static int empty_queued(struct qtf_tree *t, struct qtf_node_rec *r, u32 i)
{
    qtf_set_empty(t, qtf_cbuf(r), i);
    // Callers have made sure the entry was in use; emptying an empty one would make the count
    // wrong.
    r->entries--;
    // The flag is tested and set under one hold of the lock, so of several threads changing the
    // node only the one that turned it on appends a list item.
    const bool was_queued = r->flags & QTF_NF_QUEUED;
    r->flags = (u16)(r->flags | QTF_NF_QUEUED | QTF_NF_CHANGED);
    spin_unlock(&r->lock);
    return was_queued ? 0 : queue_or_unmark(t, r);
}

/* Clears old_key's entry, from the cache or from flash. */
static int clear_old(struct qtf_tree *t, u32 key, u32 old_key, u64 value, u32 ns)
{
    // old_key must lie in the tree. Nothing to clear counts as success, and a cached entry with
    // another value gives -EIO. The namespace is not compared here.
    BTU_ASSERT(old_key >= t->p.first_key && old_key / t->E < t->max_nodes);
    int rc = hold_node(t, old_key, ns, value, 0);
    if (rc)
        return rc > 0 ? 0 : rc;
    struct qtf_node_rec *r = qtf_rec(t, old_key / t->E);
    const u32 i = old_key % t->E;
    u8 *node = qtf_cbuf(r);
    if (qtf_ent_empty(t, node, i)) {
        spin_unlock(&r->lock);
        return 0;
    }
    struct qtf_ent e;
    qtf_get_ent(t, node, i, &e);
    if ((u64)e.value == value)
        return empty_queued(t, r, i);
    /* What flash gave us disagrees with the caller: refuse the change
     * instead of stopping the host. */
    spin_unlock(&r->lock);
    PXM_ERR(t->p.ctrl, "invalid rmap lbn old %u new %u lbn %llu oldlbn %llu ns %u\n", old_key, key,
            (unsigned long long)value, (unsigned long long)e.value, ns);
    return -EIO;
}

int __qtf_add(struct qtf_tree *t, u32 key, u32 old_key, u32 ns, u64 value, u8 cls, u32 dattr, int rebuild)
{
    struct btu_device *dev = qtf_dev(t);
    const s64 sv = (s64)value;
    // old_key 0 means there was no earlier place. A refusal by clear_old returns before key's node
    // is touched.
    if (!rebuild && old_key) {
        int rc = clear_old(t, key, old_key, value, ns);
        if (rc)
            return rc;
    }
    const u32 n = key / t->E;
    BTU_ASSERT(key >= t->p.first_key && n < t->max_nodes);
    struct qtf_node_rec *r = qtf_rec(t, n);
    bool write_entry = true;
    // 0xFFFF means leave priv alone. Markers describe the whole node and go into its record as 1
    // (GC), 2 (DATA) or 4 (USB); without the data/GC map the USB marker is written as an ordinary
    // entry instead.
    u16 new_priv = 0xFFFF;
    if (ns == 0 && (sv == QTF_MARK_GC || sv == QTF_MARK_DATA)) {
        BTU_ASSERT(qftl_data_gc_map_enabled(dev));
        new_priv = sv == QTF_MARK_GC ? 1 : 2;
        write_entry = false;
    } else if (ns == 0 && sv == QTF_MARK_USB && qftl_data_gc_map_enabled(dev)) {
        new_priv = 4;
        write_entry = false;
    }

    spin_lock(&r->lock);
    if (!qtf_cbuf(r)) {
        // Only a rebuild merges with the image on flash; otherwise an uncached node starts out
        // empty.
        const bool read_old = rebuild && !(r->flags & QTF_NF_DEL) && sv != QTF_MARK_USB;
        // The lock must be dropped here: flash_lookup takes the same one.
        spin_unlock(&r->lock);
        void *buf;
        int rc = qtf_alloc_l0_node(t, &buf, rebuild);
        if (rc)
            return rc;
        u16 cnt = 0;
        if (read_old) {
            rc = flash_lookup(t, key, buf);
            if (rc) {
                qtf_free_l0_node(t, buf);
                return rc;
            }
            for (u32 i = 0; i < t->E; i++)
                cnt += !qtf_ent_empty(t, (const u8 *)buf, i);
            t->upd_reads.fetch_add(1);
        } else {
            qtf_init_entries(t, buf, t->E);
        }
        spin_lock(&r->lock);
        // If another thread cached the node in the meantime, its image wins and the one prepared
        // here is freed.
        if (qtf_cbuf(r)) {
            spin_unlock(&r->lock);
            qtf_free_l0_node(t, buf);
            spin_lock(&r->lock);
        } else {
            qtf_set_cbuf(r, buf);
            r->entries = cnt;
        }
    }
    if (new_priv != 0xFFFF) {
        /* A flag combination that no marker makes came from flash: it
         * counts as none. */
        if (r->priv != 0 && r->priv != 1 && r->priv != 2 && r->priv != 4)
            r->priv = 0;
        r->priv = new_priv;
    }
    const bool was_queued = r->flags & QTF_NF_QUEUED;
    // A change to a node waiting for deletion cancels the deletion.
    r->flags = (u16)((r->flags | QTF_NF_QUEUED | QTF_NF_CHANGED) & ~QTF_NF_DEL);
    if (write_entry) {
        u8 *node = qtf_cbuf(r);
        const u32 i = key % t->E;
        // Overwriting a used entry leaves the count as it is.
        if (qtf_ent_empty(t, node, i))
            r->entries++;
        set_ent(t, node, i, key, old_key, ns, sv, cls, dattr);
    }
    spin_unlock(&r->lock);
    return was_queued ? 0 : queue_or_unmark(t, r);
}

int qtf_drop_key(struct qtf_tree *t, u32 key, u32 ns, u64 value)
{
    return qtf_drop_key_at(t, key, ns, value, 0);
}

int qtf_drop_key_at(struct qtf_tree *t, u32 key, u32 ns, u64 value, int outside)
{
    /* Only physical blocks have entries to drop: any other key (a value
     * the forward map keeps for sectors) leaves nothing behind here. */
    if (key < t->p.first_key || key > t->p.last_real_key)
        return 0;
    int rc = hold_node(t, key, ns, value, outside);
    if (rc)
        return rc > 0 ? 0 : rc;
    struct qtf_node_rec *r = qtf_rec(t, key / t->E);
    const u32 i = key % t->E;
    // Checked again because hold_node hands over a cached node unchecked; an entry since given to
    // another lbn is kept and the call still succeeds.
    if (!holds(t, qtf_cbuf(r), i, ns, value)) {
        spin_unlock(&r->lock);
        return 0;
    }
    return empty_queued(t, r, i);
}

int qtf_modify(struct qtf_tree *t, u32 key, u32 old_key, u32 ns, u64 value, u8 cls, u32 dattr, int rebuild)
{
    const s64 sv = (s64)value;
    // Markers need their own branch: in a tree with 32-bit entries, -3 taken as u64 would exceed
    // max_val and be refused. With a nonzero namespace the same number is no marker.
    const bool mark = ns == 0 && marker(sv);
    if (mark) {
        if (key / t->E < t->p.first_key / t->E || key / t->E >= t->max_nodes)
            return -EINVAL;
    } else if (key < t->p.first_key || key > t->p.last_key || value > t->p.max_val) {
        return -EINVAL;
    }
    return __qtf_add(t, key, old_key, ns, value, cls, dattr, rebuild);
}

// Drops the whole node, so all E keys that share it with key go at once. The record keeps its
// flash location here and only gets the delete flag.
int qtf_del_node(struct qtf_tree *t, u32 key)
{
    if (key < t->p.first_key || key > t->p.last_key)
        return -EINVAL;
    struct qtf_node_rec *r = qtf_rec(t, key / t->E);
    spin_lock(&r->lock);
    void *buf = qtf_cbuf(r);
    qtf_set_cbuf(r, nullptr);
    r->entries = 0;
    const bool was_queued = r->flags & QTF_NF_QUEUED;
    r->flags = (u16)((r->flags | QTF_NF_QUEUED | QTF_NF_DEL) & ~QTF_NF_CHANGED);
    spin_unlock(&r->lock);
    // Freed after unlocking; the pointer was already cleared under the lock, so no other thread
    // can pick the buffer up from the record.
    if (buf)
        qtf_free_l0_node(t, buf);
    if (was_queued)
        return 0;
    // If no list item can be had, only the queued flag is taken back; the delete flag stays.
    int rc = queue_or_unmark(t, r);
    if (!rc)
        t->del_req++;
    return rc;
}

// Returns 0 for a node in use, 1 for one waiting for deletion, 2 for one deleted and 3 for one
// never written. The location is tested first, so a never-written node gives 3 even with its
// delete flag set.
int qtf_is_node_deleted(struct qtf_tree *t, u32 key)
{
    if (key < t->p.first_key || key > t->p.last_key)
        return -EINVAL;
    struct qtf_node_rec *r = qtf_rec(t, key / t->E);
    spin_lock(&r->lock);
    const u32 loc = r->loc, fl = r->flags;
    spin_unlock(&r->lock);
    if (loc == QTF_LOC_DELETED)
        return 2;
    if (loc == QTF_LOC_NEVER)
        return 3;
    return (fl & QTF_NF_DEL) ? 1 : 0;
}

/* ---- Accessors ----------------------------------------------------------- */

int qtf_get_node_info(struct qtf_tree *t, u32 slot, u32 *crc, u32 *loc, u64 *seq, u32 *hdr, u16 *entries, u16 *flags,
                      u16 *priv)
{
    if (slot >= t->max_nodes)
        return -ENOENT;
    struct qtf_node_rec *r = qtf_rec(t, slot);
    spin_lock(&r->lock);
    // All fields are copied under one hold of the lock, so the outputs describe the same moment.
    const u32 c_crc = r->crc, c_loc = r->loc, c_hdr = r->hdr;
    const u64 c_seq = r->seq;
    const u16 c_ent = r->entries, c_fl = r->flags, c_priv = r->priv;
    spin_unlock(&r->lock);
    if (!qtf_loc_real(c_loc))
        return -ENOENT;
    if (crc)
        *crc = c_crc;
    if (loc)
        *loc = c_loc;
    if (seq)
        *seq = c_seq;
    if (hdr)
        *hdr = c_hdr;
    if (entries)
        *entries = c_ent;
    if (flags)
        *flags = c_fl;
    if (priv)
        *priv = c_priv;
    return 0;
}

u32 qtf_max_nodes(struct qtf_tree *t) { return t->max_nodes; }
u32 qtf_entries_per_node(struct qtf_tree *t) { return t->E; }
u32 qtf_get_max_key(struct qtf_tree *t) { return t->p.last_key; }
u32 qtf_last_real_key(struct qtf_tree *t) { return t->p.last_real_key; }
u32 qtf_get_cur_l0_nodes(struct qtf_tree *t) { return t->cur_l0.load(); }

void qtf_get_seqs(struct qtf_tree *t, u64 *log_start, u64 *last_seq)
{
    if (log_start)
        *log_start = t->log_start;
    // next_seq is the number to be given out next, so a fresh tree, where it is 1, reports 0.
    if (last_seq)
        *last_seq = t->next_seq - 1;
}

void qtf_update_max_nodes_l0_gc(struct qtf_tree *t, u32 n) { t->max_nodes_l0gc = max_t(u32, t->max_nodes_l0gc, n); }

u32 get_l0_du_index(struct qtf_tree *t, u32 loc)
{
    // loc counts in units of node_size. With 4096-byte nodes and du_bytes 0x4000000, each unit
    // holds 16384 nodes and loc 40000 gives 2. The u64 cast matters: from loc 1048576 on, the
    // product no longer fits 32 bits.
    return t->p.du_bytes ? (u32)((u64)loc * t->p.node_size / t->p.du_bytes) : 0;
}

u64 qtf_mem_usage(struct qtf_tree *t)
{
    // A computed figure, not a measured one; it moves with cur_l0, the number of L0 buffers now
    // allocated.
    return (u64)t->p.node_size + t->p.wunit_size + 48 + (u64)t->p.node_size * t->cur_l0.load() +
           2ull * t->p.wunit_size + 8ull * t->l1_count + 1040;
}

bool qtf_is_l0_node_pressure(struct qtf_tree *t)
{
    spin_lock(&t->pool_lock);
    const u32 used = t->used_slots;
    spin_unlock(&t->pool_lock);
    // With cache_size 1000 and cache_high 800 this is true from 200 used slots on. params_ok keeps
    // cache_high below cache_size, so the threshold is at least 1 and an unused pool gives false.
    return used >= t->p.cache_size - t->p.cache_high;
}

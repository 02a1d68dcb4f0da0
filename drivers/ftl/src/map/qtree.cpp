/* The dense map tree. L1 tables are made at init; L0 leaves are made in
 * bulk, added from a map dump, or loaded on demand through the loader. */
#include "ftl/src/map/qtree.h"

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"

#define BTU_SRC "drivers/ftl/qtree"
#include "ftl/src/core/btu_assert.h"

static u32 l0_bytes(const struct qtree *t)
{
    return t->attr ? 2 * QTREE_L0_NDSZ : QTREE_L0_NDSZ;
}

static u32 header_bytes(u32 l1_count)
{
    return QTREE_L2_NODE_SIZE + 8 * l1_count;
}

/* L0 nodes that hold keys 0 to the maximum key. When the maximum key is a
 * multiple of 1024 this is one more than the "Maximum L0 Nodes" the info
 * shows: the node that holds the maximum key alone is still a map node. */
static u32 key_nodes(const struct qtree *t)
{
    return (t->max_key >> QTREE_L0_SHIFT) + 1;
}

static struct qtree_l1_slot *slot_of_node(struct qtree *t, u32 n)
{
    return &t->l1[n >> 8]->slots[n & (QTREE_L1_SLOTS - 1)];
}

static void mem_sub(struct qtree *t, u64 bytes)
{
    BTU_ASSERT(t->mem_used.fetch_sub(bytes) >= bytes);
}

/* A zeroed L0 node, counted; none when memory is out. The page pool hands
 * its runs out zeroed, so making every node of a zone writes none of them. */
static u32 *l0_make(struct qtree *t)
{
    u32 *n = (u32 *)nemi_alloc_vmkp(l0_bytes(t));
    if (!n)
        return nullptr;
    atomic_inc(&t->active_l0);
    t->mem_used += l0_bytes(t);
    return n;
}

static void l0_free(struct qtree *t, u32 *n)
{
    nemi_free_vmkp(n, l0_bytes(t));
    atomic_dec(&t->active_l0);
    mem_sub(t, l0_bytes(t));
}

static void l1_free(struct qtree *t, u32 i)
{
    struct qtree_l1_node *l1 = t->l1[i];
    for (u32 s = 0; s < QTREE_L1_SLOTS; s++) {
        u32 *n = l1->slots[s].node.load();
        if (n)
            l0_free(t, n);
    }
    nemi_free_vmkp(l1, QTREE_L1_NODE_SIZE);
    t->l1[i] = nullptr;
    atomic_dec(&t->active_l1);
    mem_sub(t, QTREE_L1_NODE_SIZE);
}

static void qtree_free(struct qtree *t)
{
    for (u32 i = 0; i < t->l1_count; i++) {
        if (t->l1[i])
            l1_free(t, i);
        yield();
    }
    kfree(t);
}

int qtree_init(struct qtree **out, u32 max_key, u32 max_val, u32 min_val, u32 attr, u32 map_start,
               qtree_load_fn loader, void *loader_ctx)
{
    u32 l1_count = (max_key >> QTREE_L1_SHIFT) + 1;
    struct qtree *t;

    *out = nullptr;
    t = (struct qtree *)kzalloc(sizeof(*t) + l1_count * sizeof(t->l1[0]), GFP_KERNEL);
    if (!t)
        return -ENOMEM;
    t->mem_used = header_bytes(l1_count);
    t->max_key = max_key;
    t->max_l0_nodes = ((max_key - 1) >> QTREE_L0_SHIFT) + 1;
    t->l1_count = l1_count;
    t->max_val = max_val;
    t->min_val = min_val;
    t->map_start = map_start;
    t->loader = loader;
    t->loader_ctx = loader_ctx;
    atomic_set(&t->active_l1, 0);
    atomic_set(&t->active_l0, 0);
    for (u32 i = 0; i < l1_count; i++) {
        struct qtree_l1_node *l1 = (struct qtree_l1_node *)nemi_alloc_vmkp(QTREE_L1_NODE_SIZE);
        if (!l1) {
            qtree_free(t);
            return -ENOMEM;
        }
        for (struct qtree_l1_slot &s : l1->slots) {
            spin_lock_init(&s.lock);
            s.node.store(nullptr);
        }
        t->l1[i] = l1;
        atomic_inc(&t->active_l1);
        t->mem_used += QTREE_L1_NODE_SIZE;
    }
    t->attr = attr;
    *out = t;
    return 0;
}

void qtree_deinit(struct qtree *t)
{
    qtree_free(t);
}

/* Also the slots above the maximum key: every slot of every L1 node. */
int qtree_alloc_all_nodes(struct qtree *t)
{
    for (u32 i = 0; i < t->l1_count; i++) {
        for (struct qtree_l1_slot &s : t->l1[i]->slots) {
            if (s.node.load())
                continue;
            u32 *n = l0_make(t);
            if (!n)
                return -ENOMEM;
            s.node.store(n);
        }
        yield();
    }
    return 0;
}

void qtree_lock(struct qtree *t, u32 key)
{
    if (key <= t->max_key)
        spin_lock(&slot_of_node(t, key >> QTREE_L0_SHIFT)->lock);
}

void qtree_unlock(struct qtree *t, u32 key)
{
    if (key <= t->max_key)
        spin_unlock(&slot_of_node(t, key >> QTREE_L0_SHIFT)->lock);
}

/* Loads the key's node; the slot lock of a mode-1 caller is dropped while
 * the loader does its I/O and held again on every return. */
static u32 *l0_load(struct qtree *t, struct qtree_l1_slot *s, u32 key, u32 mode)
{
    if (mode == QTREE_LOOKUP_LOCKED)
        spin_unlock(&s->lock);
    /* The loader fills the new node itself: a buffer of its own could be
     * reused by a concurrent load before it was copied. */
    u32 *n = t->loader ? l0_make(t) : nullptr;
    u32 *values = n, *attrs = n && t->attr ? n + QTREE_L0_KEYS : nullptr;
    if (n) {
        t->loader(t->loader_ctx, &values, &attrs, key >> QTREE_L0_SHIFT, QTREE_L0_NDSZ);
        if (!values) {
            l0_free(t, n);
            n = nullptr;
        } else {
            if (values != n)
                memcpy(n, values, QTREE_L0_NDSZ);
            if (attrs && t->attr && attrs != n + QTREE_L0_KEYS)
                memcpy(n + QTREE_L0_KEYS, attrs, QTREE_L0_NDSZ);
        }
    }
    if (mode == QTREE_LOOKUP_LOCKED)
        spin_lock(&s->lock);
    if (!n)
        return nullptr;
    u32 *installed = nullptr;
    if (!s->node.compare_exchange_strong(installed, n)) {
        l0_free(t, n);
        PXM_ERR(nullptr, "prevented race key %d\n", (int)key);
        return installed;
    }
    return n;
}

void qtree_lookup_unlocked(struct qtree *t, u32 key, u32 *value, u32 *attr, u32 mode)
{
    BTU_ASSERT(key <= t->max_key);
    *value = 0;
    struct qtree_l1_slot *s = slot_of_node(t, key >> QTREE_L0_SHIFT);
    u32 *n = s->node.load();
    if (!n) {
        if (mode == QTREE_LOOKUP_NOLOAD)
            return;
        n = l0_load(t, s, key, mode);
        if (!n) {
            *value = QTREE_LOAD_FAILED_VAL;
            if (attr)
                *attr = QTREE_LOAD_FAILED_ATTR;
            return;
        }
    }
    u32 pos = key & (QTREE_L0_KEYS - 1);
    *value = n[pos];
    if (attr && t->attr)
        *attr = n[QTREE_L0_KEYS + pos];
}

void qtree_modify(struct qtree *t, u32 key, u32 value, u32 attr)
{
    BTU_ASSERT(key <= t->max_key);
    u32 *n = slot_of_node(t, key >> QTREE_L0_SHIFT)->node.load();
    BTU_ASSERT(n != nullptr);
    u32 pos = key & (QTREE_L0_KEYS - 1);
    n[pos] = value;
    if (t->attr)
        n[QTREE_L0_KEYS + pos] = attr;
}

void qtree_get_data_node(struct qtree *t, u32 index, u32 **values, u32 **attrs)
{
    BTU_ASSERT(index < key_nodes(t));
    u32 *n = slot_of_node(t, index)->node.load();
    *values = n;
    if (attrs)
        *attrs = n && t->attr ? n + QTREE_L0_KEYS : nullptr;
}

void qtree_get_map_node(struct qtree *t, u32 index, u32 **values, u32 **attrs)
{
    qtree_get_data_node(t, (t->map_start >> QTREE_L0_SHIFT) + index, values, attrs);
}

/* Callers in the map dump get no error from it in the design; a node that
 * cannot be made is reported here and nothing is copied. */
int qtree_add_node(struct qtree *t, u32 index, const u32 *values, const u32 *attrs)
{
    BTU_ASSERT(index < key_nodes(t));
    struct qtree_l1_slot *s = slot_of_node(t, index);
    u32 *n = s->node.load();
    if (!n) {
        n = l0_make(t);
        if (!n)
            return -ENOMEM;
        u32 *installed = nullptr;
        if (!s->node.compare_exchange_strong(installed, n)) {
            l0_free(t, n);
            n = installed;
        }
    }
    memcpy(n, values, QTREE_L0_NDSZ);
    if (attrs && t->attr)
        memcpy(n + QTREE_L0_KEYS, attrs, QTREE_L0_NDSZ);
    return 0;
}

int qtree_add_data_node(struct qtree *t, u32 index, const u32 *values, const u32 *attrs)
{
    BTU_ASSERT(index <= t->map_start >> QTREE_L0_SHIFT);
    return qtree_add_node(t, index, values, attrs);
}

int qtree_add_map_node(struct qtree *t, u32 index, const u32 *values, const u32 *attrs)
{
    return qtree_add_node(t, (t->map_start >> QTREE_L0_SHIFT) + index, values, attrs);
}

void qtree_show_map_info(struct qtree *t, struct seq_file *m)
{
    seq_printf(m, "    L0 node size : %u \n", QTREE_L0_NDSZ);
    seq_printf(m, "    L1 node size : %u \n", QTREE_L1_NODE_SIZE);
    seq_printf(m, "    L2 node size : %u \n", QTREE_L2_NODE_SIZE);
    seq_printf(m, " Active L0 Nodes : %u \n", (u32)atomic_read(&t->active_l0));
    seq_printf(m, " Active L1 Nodes : %u \n", (u32)atomic_read(&t->active_l1));
    seq_printf(m, "Maximum L0 Nodes : %u \n", t->max_l0_nodes);
    seq_printf(m, "Maximum L1 Nodes : %u \n", t->l1_count);
    seq_printf(m, "     Maximum Key : %u \n", t->max_key);
    seq_printf(m, "     Maximum Val : %u \n", t->max_val);
    seq_printf(m, "     Minimum Val : %u \n", t->min_val);
}

u32 qtree_max(struct qtree *t)
{
    return t->max_key;
}

u32 qtree_map_end(struct qtree *t)
{
    return t->max_key;
}

u32 qtree_map_start(struct qtree *t)
{
    return t->map_start;
}

u32 qtree_get_l2_map_key_start_allign(struct qtree *t)
{
    return t->map_start & (QTREE_L0_KEYS - 1);
}

u32 qtree_l0_ndsz(struct qtree *)
{
    return QTREE_L0_NDSZ;
}

u32 qtree_max_nodes(struct qtree *t, u32 *data_nodes, u32 *map_nodes)
{
    u32 data = t->map_start >> QTREE_L0_SHIFT;
    if (data_nodes)
        *data_nodes = data;
    if (map_nodes)
        *map_nodes = key_nodes(t) - data;
    return data;
}

u64 qtree_mem_usage(struct qtree *t)
{
    return t->mem_used.load();
}

u32 qtree_next_mapped(struct qtree *t, u32 key, u32 end, bool past_absent)
{
    if (end > t->max_key + 1)
        end = t->max_key + 1;
    u32 k = key + 1;
    while (k < end) {
        const u32 *n = slot_of_node(t, k >> QTREE_L0_SHIFT)->node.load();
        const u32 node_end = std::min(end, (k | (QTREE_L0_KEYS - 1)) + 1);
        if (!n) {
            if (!past_absent)
                return k;
            k = node_end;
            continue;
        }
        for (; k < node_end; k++)
            if (n[k & (QTREE_L0_KEYS - 1)])
                return k;
    }
    return end;
}

/* The sparse map tree: buckets of sparse and dense nodes, bucket
 * compaction, conversion of a namespace's dense nodes, and the walks that
 * visit or change the entries matching a filter. */
#include "ftl/src/map/qtree_sparse.h"

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"

#define BTU_SRC "drivers/ftl/qtree_sparse"
#include "ftl/src/core/btu_assert.h"

// Read once by qtree_sparse_init, which keeps its own copy in node_size; a later change affects
// only trees created afterwards. With 512 bytes and the 20-byte node header, a sparse node holds
// 24 entries and a dense one 58.
u32 hash_node_size = 512;
// Target load used by qtree_sparse_init to turn a node count into a bucket count. A larger value
// means fewer buckets, longer node lists to walk and more keys sharing one lock.
u32 nodes_per_bucket = 4;

// Conversion and compaction take nodes while a bucket's spin lock is held, where sleeping is not
// allowed, so callers have to cope with a null result.
#define QTS_SLAB_NOWAIT 0x200u

/* ---- Node layout ----------------------------------------------------------- */

static inline u8 *nbytes(struct qts_node *n)
{
    return (u8 *)n;
}

// A sparse node is laid out as header, bitmap, the array of key1 words, then the array of
// qts_key2. For a 512-byte node these parts start at bytes 20, 24 and 120 and end at byte 504.
static inline u8 *sp_bitmap(struct qts_node *n)
{
    return nbytes(n) + QTS_NODE_HDR;
}

// Holds the low 32 bits of each key, packed apart from the rest of the entry, so a scan can reject
// most slots by comparing one word.
static inline u32 *sp_key1(const struct qtree_sparse *t, struct qts_node *n)
{
    return (u32 *)(nbytes(n) + QTS_NODE_HDR + t->off_key1);
}

static inline struct qts_key2 *sp_key2(const struct qtree_sparse *t, struct qts_node *n)
{
    return (struct qts_key2 *)(nbytes(n) + QTS_NODE_HDR + t->off_key2);
}

/* The base key sits at byte 20: not aligned for a u64. */
static inline u64 dn_base(struct qts_node *n)
{
    u64 b;
    memcpy(&b, nbytes(n) + QTS_NODE_HDR, sizeof(b));
    return b;
}

static inline void dn_set_base(struct qts_node *n, u64 b)
{
    memcpy(nbytes(n) + QTS_NODE_HDR, &b, sizeof(b));
}

// Namespace and class are stored once per dense node, not per slot. All slots therefore share
// them, and a node can only serve keys of one namespace.
static inline u16 *dn_ns(struct qts_node *n)
{
    return (u16 *)(nbytes(n) + QTS_NODE_HDR + 8);
}

static inline u8 *dn_cls(struct qts_node *n)
{
    return nbytes(n) + QTS_NODE_HDR + 10;
}

static inline u8 *dn_bitmap(const struct qtree_sparse *t, struct qts_node *n)
{
    return nbytes(n) + QTS_NODE_HDR + t->off_dbitmap;
}

// A slot stores no key: slot i belongs to key base + i. Moving a value to another index would
// silently change the key it answers for.
static inline struct qts_dslot *dn_slots(const struct qtree_sparse *t, struct qts_node *n)
{
    return (struct qts_dslot *)(nbytes(n) + QTS_NODE_HDR + t->off_ddata);
}

// Bit i lives in byte i / 8 at position i % 8; for i = 10 that is byte 1, mask 0x04.
static inline bool bit_test(const u8 *bm, u32 i)
{
    return bm[i >> 3] & (1u << (i & 7));
}

static inline void bit_set(u8 *bm, u32 i)
{
    bm[i >> 3] |= (u8)(1u << (i & 7));
}

static inline void bit_clear(u8 *bm, u32 i)
{
    bm[i >> 3] &= (u8)~(1u << (i & 7));
}

// Callers get the bit as 0xff or 0, not as 1 or 0, so compare the result against zero.
static inline u8 bit_out(const u8 *bm, u32 i)
{
    return bit_test(bm, i) ? 0xff : 0;
}

// Both conditions mark a slot as empty. Key 0 is legal in a real namespace, so key1 == 0 alone
// would mistake it for a hole. Whoever empties a slot has to reset both fields.
static inline bool sp_empty(const struct qtree_sparse *t, struct qts_node *n, u32 i)
{
    return sp_key1(t, n)[i] == 0 && sp_key2(t, n)[i].ns == QTS_NO_NS;
}

// An entry whose value is 0 still matches here. That is how a dropped key stays known, with its
// bitmap bit, until its slot is emptied.
static inline bool sp_match(const struct qtree_sparse *t, struct qts_node *n, u32 i, u32 ns, u64 key)
{
    const struct qts_key2 *k2 = &sp_key2(t, n)[i];
    return sp_key1(t, n)[i] == (u32)key && k2->ns == ns && k2->key_high == (u32)(key >> 32);
}

// Rounds the key down to a multiple of k_d and compares that with the node's base. With k_d = 58,
// key 130 gives base 116 and ends up in slot 14; the slot index is thus always below k_d.
static inline bool dn_match(const struct qtree_sparse *t, struct qts_node *n, u32 ns, u64 key)
{
    return *dn_ns(n) == ns && dn_base(n) == key - key % t->k_d;
}

/* Largest k of at most limit entries of entry_bytes whose node with a
 * header of hdr + k bits (rounded up to 4 bytes) fits in s bytes. */
static u32 entries_per_node(u32 s, u32 hdr, u32 entry_bytes, u32 *data_off)
{
    // Also keeps the unsigned subtraction below from wrapping when s is smaller than the header.
    if (s < hdr + entry_bytes)
        return 0;
    // The division ignores the bitmap, so its result may be slightly too large and is lowered
    // until everything fits. Dense example with s = 512, hdr = 36 and 8-byte entries: k starts at
    // 59, needs 472 + 44 = 516 bytes and fails; k = 58 needs 464 + 44 = 508 and is taken.
    for (u32 k = (s - hdr) / entry_bytes; k > 0; k--) {
        u32 h = hdr + (((k + 7) / 8 + 3) & ~3u);
        if (entry_bytes * k + h <= s) {
            *data_off = h;
            return k;
        }
    }
    return 0;
}

/* ---- Buckets and nodes ----------------------------------------------------- */

static u32 get_bucket_id(struct qtree_sparse *t, u32 ns, u64 key, u32 hash)
{
    // The hash number selects how keys are grouped and is not stored anywhere, so each call for a
    // key has to pass the same one or it looks in another bucket. Hashes 0 and 1 keep 8
    // neighbouring keys together. Hash 2 keeps a whole dense node's range together: with k_d = 58,
    // keys 116 to 173 all give 2, and for namespace 5 that becomes (2 ^ 5) % bucket_count, or 7
    // with 250 buckets.
    u64 h = 0;
    switch (hash) {
    case 0:
    case 1:
        h = key >> 3;
        break;
    case 2:
        h = key / t->k_d;
        break;
    default:
        PXM_ERR(nullptr, "Unexpected value for hash func, ns %d, val %d\n", (int)ns, (int)hash);
        BTU_ASSERT(hash <= 2);
    }
    return (u32)((h ^ ns) % t->bucket_count);
}

static struct qts_bucket *bucket_of(struct qtree_sparse *t, u32 ns, u64 key, u32 hash)
{
    return &t->buckets[get_bucket_id(t, ns, key, hash)];
}

static bool should_search_node(u32 search, u32 type)
{
    // 0 and 3 accept both kinds of node, 1 only sparse and 2 only dense. Nodes of the other kind
    // are skipped, so a key stored there counts as not found.
    switch (search) {
    case 0:
    case 3:
        return true;
    case 1:
        return type == QTS_TYPE_SPARSE;
    case 2:
        return type == QTS_TYPE_DENSE;
    default:
        PXM_ERR(nullptr, "Unexpected value for search func\n");
        BTU_ASSERT(search <= 3);
        return false;
    }
}

/* Objects taken from the slab ahead of a change that must not fail half
 * way (a conversion); node_alloc uses them first. */
struct qts_spare {
    void *objs[8];
    u32 n;
};

// Returns a zeroed node that is counted but not yet linked into a bucket; the caller adds it and,
// for a sparse node, accounts for its free slots. Objects waiting in a spare are not part of the
// statistics until they pass through here.
static struct qts_node *node_alloc(struct qtree_sparse *t, u32 type, struct qts_spare *spare)
{
    void *o = spare && spare->n ? spare->objs[--spare->n] : nemi_cache_alloc_vmkslab(t->slab, QTS_SLAB_NOWAIT);
    if (!o)
        return nullptr;
    struct qts_node *n = (struct qts_node *)o;
    memset(o, 0, t->node_size);
    n->type = type;
    t->allocs++;
    t->mem_total += t->node_size;
    atomic_inc(&t->nodes_used);
    // Zeroing has already cleared key1 and value; setting ns completes the empty mark that
    // sp_empty tests. As the values are 0, modify_find_sparse_entry may hand out these slots at
    // once.
    if (type == QTS_TYPE_SPARSE) {
        for (u32 i = 0; i < t->k_s; i++)
            sp_key2(t, n)[i].ns = QTS_NO_NS;
        t->mem_sparse += t->node_size;
        atomic_inc(&t->sparse_used);
    } else {
        t->mem_dense += t->node_size;
        atomic_inc(&t->dense_used);
    }
    return n;
}

// Reverses the counters of node_alloc. The type decides which ones, so it must still be intact,
// and the node has to be off its list already or the list would keep a dangling pointer.
static void node_free(struct qtree_sparse *t, struct qts_node *n)
{
    if (n->type == QTS_TYPE_SPARSE) {
        t->mem_sparse -= t->node_size;
        atomic_dec(&t->sparse_used);
    } else {
        t->mem_dense -= t->node_size;
        atomic_dec(&t->dense_used);
    }
    t->mem_total -= t->node_size;
    atomic_dec(&t->nodes_used);
    t->frees++;
    nemi_cache_free_vmkslab(t->slab, n);
}

// back holds the address of whichever pointer leads to this node: the bucket's head or the
// previous node's next. That lets unlink_node work without knowing the bucket or treating the
// first node specially.
static void push_head(struct qts_bucket *b, struct qts_node *n)
{
    n->next = b->head;
    if (b->head)
        b->head->back = &n->next;
    b->head = n;
    n->back = &b->head;
}

static void unlink_node(struct qts_node *n)
{
    *n->back = n->next;
    if (n->next)
        n->next->back = n->back;
}

/* A list in the order nodes are put on it, as compaction builds it. */
struct qts_chain {
    struct qts_node *head;
    struct qts_node **tail;
};

// Overwrites the node's next, so a caller walking the old list has to read next beforehand, as
// compact_bucket does.
static void chain_add(struct qts_chain *c, struct qts_node *n)
{
    n->next = nullptr;
    n->back = c->tail;
    *c->tail = n;
    c->tail = &n->next;
}

static u32 sp_empty_slots(const struct qtree_sparse *t, struct qts_node *n)
{
    u32 e = 0;
    for (u32 i = 0; i < t->k_s; i++)
        e += sp_empty(t, n, i);
    return e;
}

// Only ever sets the bit in the target and never clears it. This relies on the target slot's bit
// being 0, which holds for nodes fresh from node_alloc.
static void sp_copy(const struct qtree_sparse *t, struct qts_node *to, u32 ti, struct qts_node *from, u32 fi)
{
    sp_key1(t, to)[ti] = sp_key1(t, from)[fi];
    sp_key2(t, to)[ti] = sp_key2(t, from)[fi];
    if (bit_test(sp_bitmap(from), fi))
        bit_set(sp_bitmap(to), ti);
}

/* Squeezes the holes out of the bucket's sparse nodes. When no target node
 * is to be had the walk stops there: entries of the node being emptied that
 * were already copied become holes in it, and it and every node after it
 * stay as they are, so no entry is lost or found twice. */
static void compact_bucket(struct qtree_sparse *t, struct qts_bucket *b)
{
    // Builds a new list beside the old one: dense nodes move over unchanged, live sparse entries
    // are copied into fresh nodes and each emptied source is freed. free_slots is recomputed on
    // the way. With 24 slots per node, three nodes holding 10, 20 and 15 entries become one full
    // node and one with 21, leaving free_slots at 3. Callers run it under the bucket's lock with
    // no active walk, and raise b->compactions afterwards.
    struct qts_chain side = {nullptr, &side.head};
    struct qts_node *target = nullptr, *n = b->head;
    u32 used = 0;

    t->compactions++;
    b->free_slots = 0;
    while (n) {
        // Saved first because chain_add clears n->next and node_free gives the node back.
        struct qts_node *next = n->next;
        if (n->type != QTS_TYPE_SPARSE) {
            chain_add(&side, n);
            n = next;
            continue;
        }
        for (u32 i = 0; i < t->k_s; i++) {
            if (sp_empty(t, n, i))
                continue;
            // A target is taken only when a live entry needs it, so a bucket whose sparse nodes
            // are all holes ends up with none, and no allocation is needed for that.
            if (!target || used == t->k_s) {
                struct qts_node *nt = node_alloc(t, QTS_TYPE_SPARSE, nullptr);
                if (!nt) {
                    // Slots before i were copied into targets already linked in the new list, so
                    // they are emptied here completely: key, namespace and bitmap bit. A leftover
                    // bit would trip the assertion in modify_find_sparse_entry.
                    for (u32 j = 0; j < i; j++) {
                        if (sp_empty(t, n, j))
                            continue;
                        sp_key1(t, n)[j] = 0;
                        sp_key2(t, n)[j].ns = QTS_NO_NS;
                        bit_clear(sp_bitmap(n), j);
                    }
                    // The remaining nodes are reused as they are, so their holes must be counted
                    // by scanning; free_slots so far covers only the new targets.
                    for (; n; n = next) {
                        next = n->next;
                        if (n->type == QTS_TYPE_SPARSE)
                            b->free_slots += sp_empty_slots(t, n);
                        chain_add(&side, n);
                    }
                    goto relink;
                }
                chain_add(&side, nt);
                target = nt;
                used = 0;
                // One slot is deducted right away for the entry copied just below; later copies
                // into this target subtract one each.
                b->free_slots += t->k_s - 1;
            } else {
                b->free_slots--;
            }
            sp_copy(t, target, used++, n, i);
        }
        node_free(t, n);
        n = next;
    }
relink:
    // The first node's back still points at the local side.head. It must be redirected to the
    // bucket, or a later unlink_node would write to a dead stack frame.
    b->head = side.head;
    if (b->head)
        b->head->back = &b->head;
}

/* ---- Lookup and change ----------------------------------------------------- */

void qtree_sparse_lookup_unlocked(struct qtree_sparse *t, u32 ns, u64 key, u32 *value, u32 *cls, u32 *attr,
                                  u32 *hit, u32 hit_flag, u32 hash, u32 search, u8 *lbn_bit)
{
    // Takes no lock itself; qtree_sparse_lock with the same ns, key and hash covers the bucket
    // walked here. Value, class and bit are preset to 0 for a miss, while attr and hit keep
    // whatever the caller had in them.
    struct qts_bucket *b = bucket_of(t, ns, key, hash);

    if (lbn_bit)
        *lbn_bit = 0;
    if (value)
        *value = 0;
    if (cls)
        *cls = 0;
    BTU_ASSERT(ns <= QTS_MAX_NS);
    for (struct qts_node *n = b->head; n; n = n->next) {
        __builtin_prefetch(n->next);
        if (!should_search_node(search, n->type))
            continue;
        if (n->type == QTS_TYPE_DENSE) {
            if (!dn_match(t, n, ns, key))
                continue;
            // dn_match has just proved that the key lies in this node's range, so the difference
            // is a valid slot index.
            u32 i = (u32)(key - dn_base(n));
            const struct qts_dslot *s = &dn_slots(t, n)[i];
            if (value)
                *value = s->value;
            if (attr)
                *attr = s->attr;
            // An entry with value 0 ends the search but reports neither class nor hit; only attr
            // and the bitmap bit come from it. Dense slots have no hit counter, so hit is reported
            // as 0.
            if (s->value) {
                if (cls)
                    *cls = *dn_cls(n);
                if (hit)
                    *hit = 0;
            }
            if (lbn_bit)
                *lbn_bit = bit_out(dn_bitmap(t, n), i);
            return;
        }
        for (u32 i = 0; i < t->k_s; i++) {
            if (!sp_match(t, n, i, ns, key))
                continue;
            struct qts_key2 *k2 = &sp_key2(t, n)[i];
            if (value)
                *value = k2->value;
            if (attr)
                *attr = k2->attr;
            if (k2->value) {
                if (cls)
                    *cls = k2->cls;
                // The counter stops at 255 instead of wrapping to 0. This makes a lookup with
                // hit_flag a write to the node, which needs the bucket's lock as much as a modify
                // does.
                if (hit_flag && k2->hit < 255)
                    k2->hit++;
                if (hit)
                    *hit = k2->hit;
            }
            if (lbn_bit)
                *lbn_bit = bit_out(sp_bitmap(n), i);
            return;
        }
    }
}

/* The key's slot in a sparse node, or -1; remembers the first empty slot
 * whose stale value is also 0 as the place for a new entry. */
static int modify_find_sparse_entry(struct qtree_sparse *t, struct qts_node *n, u32 ns, u64 key,
                                    struct qts_node **free_node, u32 *free_slot)
{
    for (u32 i = 0; i < t->k_s; i++) {
        if (sp_match(t, n, i, ns, key))
            return (int)i;
        if (!sp_empty(t, n, i))
            continue;
        // Emptying a slot clears its bit as well, and sp_fill depends on that: it sets the bit
        // when asked but does not clear an old one.
        BTU_ASSERT(!bit_test(sp_bitmap(n), i));
        // The first candidate over all nodes is kept, because free_node survives between calls.
        // Holes with a stale value stay counted in free_slots but are only reclaimed by
        // compaction.
        if (!*free_node && sp_key2(t, n)[i].value == 0) {
            *free_node = n;
            *free_slot = i;
        }
    }
    return -1;
}

static void modify_update_dense_entry(struct qtree_sparse *t, struct qts_node *n, u64 key, u32 value, u32 cls,
                                      u32 attr, u8 set_bit)
{
    BTU_ASSERT(n->type == QTS_TYPE_DENSE);
    // The class is written for the whole node, so changing one key also changes the class that its
    // neighbours report.
    u32 i = (u32)(key - dn_base(n));
    *dn_cls(n) = (u8)cls;
    dn_slots(t, n)[i] = {value, attr};
    if (set_bit)
        bit_set(dn_bitmap(t, n), i);
}

static void sp_fill(struct qtree_sparse *t, struct qts_node *n, u32 i, u32 ns, u64 key, u32 value, u32 cls, u32 attr,
                    u32 init_hit, u8 set_bit)
{
    sp_key1(t, n)[i] = (u32)key;
    struct qts_key2 *k2 = &sp_key2(t, n)[i];
    k2->key_high = (u32)(key >> 32);
    k2->ns = (u16)ns;
    k2->cls = (u8)cls;
    // Class 1 entries start with a hit count of 0 whatever init_hit says; the update path in
    // sparse_modify applies the same rule.
    k2->hit = cls == 1 ? 0 : (u8)init_hit;
    k2->value = value;
    k2->attr = attr;
    if (set_bit)
        bit_set(sp_bitmap(n), i);
}

// Counts only operations made with hash 0: a nonzero value as an insert, a zero value as a drop.
static void count_inval(atomic_t *insert, atomic_t *drop, u32 hash, u32 value)
{
    if (hash == 0)
        atomic_inc(value ? insert : drop);
}

// Updates the key where it is found and otherwise adds it as storage says: below 2 as a sparse
// entry, else in a new dense node. The whole bucket is searched before anything is added, because
// the key may sit behind the first free slot. The caller holds the bucket's lock; spare may be
// null.
static int sparse_modify(struct qtree_sparse *t, u32 ns, u64 key, u32 value, u32 cls, u32 attr, u32 init_hit,
                         u32 hash, u32 search, u32 storage, u8 set_bit, struct qts_spare *spare)
{
    struct qts_bucket *b = bucket_of(t, ns, key, hash);
    struct qts_node *n, *free_node = nullptr;
    u32 free_slot = 0;
    int slot = -1;

    BTU_ASSERT(ns <= QTS_MAX_NS);
    BTU_ASSERT(cls <= QTS_MAX_CLASS);
    for (n = b->head; n; n = n->next) {
        if (!should_search_node(search, n->type))
            continue;
        if (n->type == QTS_TYPE_SPARSE) {
            slot = modify_find_sparse_entry(t, n, ns, key, &free_node, &free_slot);
            if (slot >= 0)
                break;
        } else if (dn_match(t, n, ns, key)) {
            break;
        }
    }

    if (n && n->type == QTS_TYPE_DENSE) {
        count_inval(&t->inval_dense_insert, &t->inval_dense_drop, hash, value);
        modify_update_dense_entry(t, n, key, value, cls, attr, set_bit);
    } else if (n) {
        count_inval(&t->inval_sparse_insert, &t->inval_sparse_drop, hash, value);
        struct qts_key2 *k2 = &sp_key2(t, n)[slot];
        // Writing the same value again keeps the hit count that lookups have built up; a different
        // value starts over.
        if (k2->value != value)
            k2->hit = cls == 1 ? 0 : (u8)init_hit;
        k2->value = value;
        k2->attr = attr;
        k2->cls = (u8)cls;
        if (set_bit)
            bit_set(sp_bitmap(n), (u32)slot);
    } else if (storage < 2) {
        // Reusing an empty slot needs no allocation, so it is done even for value 0. Without such
        // a slot, a zero value for an unknown key stores nothing and still returns 0.
        if (free_node) {
            sp_fill(t, free_node, free_slot, ns, key, value, cls, attr, init_hit, set_bit);
            b->free_slots--;
        } else if (value) {
            n = node_alloc(t, QTS_TYPE_SPARSE, spare);
            if (!n) {
                PXM_ERR(nullptr, "qtree_sparse_modify: mem alloc failure.\n");
                return -ENOMEM;
            }
            sp_fill(t, n, 0, ns, key, value, cls, attr, init_hit, set_bit);
            push_head(b, n);
            // The new node's other slots are now free; for k_s = 24 that adds 23.
            b->free_slots += t->k_s - 1;
        }
        count_inval(&t->inval_sparse_insert, &t->inval_sparse_drop, hash, value);
    } else {
        BTU_ASSERT(cls == 0 || cls == QTS_MAX_CLASS);
        n = node_alloc(t, QTS_TYPE_DENSE, spare);
        if (!n) {
            PXM_ERR(nullptr, "qtree_sparse_modify: mem alloc failure.\n");
            return -ENOMEM;
        }
        // The remaining slots are zero from node_alloc and read as value 0. free_slots is left
        // alone, since it counts holes in sparse nodes only.
        dn_set_base(n, key - key % t->k_d);
        *dn_ns(n) = (u16)ns;
        modify_update_dense_entry(t, n, key, value, cls, attr, set_bit);
        push_head(b, n);
        count_inval(&t->inval_dense_insert, &t->inval_dense_drop, hash, value);
    }

    // More holes than one node has slots means that repacking gives back at least one node: with
    // 24 slots, three nodes with 25 holes hold 47 entries, which fit in two. An active walk
    // postpones this because it holds a pointer into the list. Raising compactions tells walks
    // paused between calls that their saved node may be gone.
    if (!b->active_iters && b->free_slots > t->k_s) {
        compact_bucket(t, b);
        b->compactions++;
    }
    return 0;
}

// Expects the caller to hold the lock of the key's bucket, as qtree_sparse_lock takes it for the
// same ns, key and hash.
int qtree_sparse_modify_unlocked(struct qtree_sparse *t, u32 ns, u64 key, u32 value, u32 cls, u32 attr,
                                 u32 init_hit, u32 hash, u32 search, u32 storage, u8 set_bit)
{
    return sparse_modify(t, ns, key, value, cls, attr, init_hit, hash, search, storage, set_bit, nullptr);
}

int qtree_sparse_unset_lbn_bit(struct qtree_sparse *t, u32 ns, u64 key, u32 expected, u32 *value, u32 hash,
                               u32 search, u8 *lbn_bit, u8 force)
{
    struct qts_bucket *b = bucket_of(t, ns, key, hash);

    // Clears the key's bit, either unconditionally with force or only if the bit is set and the
    // value equals expected. Returns 0 once cleared, else -ENOENT. An entry that fails the
    // condition has still filled value and lbn_bit, so a caller can tell what stood in the way;
    // for a key not found at all they stay untouched.
    BTU_ASSERT(force || lbn_bit);
    for (struct qts_node *n = b->head; n; n = n->next) {
        if (!should_search_node(search, n->type))
            continue;
        u8 *bm;
        u32 i, v;
        if (n->type == QTS_TYPE_DENSE) {
            if (!dn_match(t, n, ns, key))
                continue;
            i = (u32)(key - dn_base(n));
            bm = dn_bitmap(t, n);
            v = dn_slots(t, n)[i].value;
        } else {
            for (i = 0; i < t->k_s && !sp_match(t, n, i, ns, key); i++)
                ;
            if (i == t->k_s)
                continue;
            bm = sp_bitmap(n);
            v = sp_key2(t, n)[i].value;
        }
        if (value)
            *value = v;
        if (lbn_bit)
            *lbn_bit = bit_out(bm, i);
        // A walk with QTS_OP_DROP leaves value 0 and the bit set, which is just the state that
        // expected = 0 accepts here.
        if (!force && !(bit_test(bm, i) && v == expected))
            continue;
        bit_clear(bm, i);
        if (lbn_bit)
            *lbn_bit = 0;
        if (n->type == QTS_TYPE_SPARSE && expected == 0) {
            /* Deleted: a hole keeping its value, until compaction. */
            sp_key1(t, n)[i] = 0;
            sp_key2(t, n)[i].ns = QTS_NO_NS;
            // No compaction is started here; the next change to the bucket, or a walk finishing
            // it, checks the new count.
            b->free_slots++;
        }
        return 0;
    }
    return -ENOENT;
}

/* The namespace's first dense node in the bucket, or null. */
static struct qts_node *first_dense_of(struct qts_bucket *b, u32 ns)
{
    for (struct qts_node *n = b->head; n; n = n->next)
        if (n->type == QTS_TYPE_DENSE && *dn_ns(n) == ns)
            return n;
    return nullptr;
}

/* Every entry of a dense node goes, or none does: the nodes the entries may
 * need are taken before the first moves. */
static int convert_dense_node(struct qtree_sparse *t, struct qts_bucket *b, struct qts_node *d, u32 ns)
{
    // Moves the nonzero slots of d into sparse nodes of the same bucket, then removes d. On
    // -ENOMEM the objects taken so far are returned and d is unchanged.
    struct qts_spare spare = {};
    u32 live = 0;

    for (u32 i = 0; i < t->k_d; i++)
        live += dn_slots(t, d)[i].value != 0;
    // Rounded up for the worst case in which no existing slot can be reused: 58 live entries at 24
    // per node need (58 + 23) / 24 = 3 nodes.
    u32 need = (live + t->k_s - 1) / t->k_s;
    BTU_ASSERT(need <= ARRAY_SIZE(spare.objs));
    while (spare.n < need) {
        void *o = nemi_cache_alloc_vmkslab(t->slab, QTS_SLAB_NOWAIT);
        if (!o) {
            while (spare.n)
                nemi_cache_free_vmkslab(t->slab, spare.objs[--spare.n]);
            PXM_ERR(nullptr, "qtree_sparse_modify: mem alloc failure.\n");
            return -ENOMEM;
        }
        spare.objs[spare.n++] = o;
    }
    u64 base = dn_base(d);
    for (u32 i = 0; i < t->k_d; i++) {
        const struct qts_dslot *s = &dn_slots(t, d)[i];
        if (!s->value)
            continue;
        // Hash 2 leads back to this same bucket, whose lock is already held; another hash could
        // touch a bucket that is not locked. Search 1 skips dense nodes, without which the key
        // would be found in d itself and never move. The call may compact the bucket, but that
        // only relinks dense nodes, so d stays valid.
        int rc = sparse_modify(t, ns, base + i, s->value, *dn_cls(d), s->attr, 0, 2, 1, 1,
                               bit_test(dn_bitmap(t, d), i), &spare);
        BTU_ASSERT(rc == 0);
    }
    unlink_node(d);
    node_free(t, d);
    /* A node is gone: an unlocked walk must not resume in it. */
    b->compactions++;
    // Leftover objects never went through node_alloc, so they go straight back to the slab;
    // node_free would lower counters that were never raised.
    while (spare.n)
        nemi_cache_free_vmkslab(t->slab, spare.objs[--spare.n]);
    return 0;
}

int qtree_sparse_convert_dense_to_sparse(struct qtree_sparse *t, u32 ns)
{
    for (u32 bi = 0; bi < t->bucket_count; bi++) {
        struct qts_bucket *b = &t->buckets[bi];
        spin_lock(&b->lock);
        struct qts_node *d;
        // The lock is dropped after each node, so the list may have changed and the search begins
        // at the head again. On failure the nodes converted so far stay sparse and the rest stay
        // dense; calling again continues with those.
        while ((d = first_dense_of(b, ns))) {
            int rc = convert_dense_node(t, b, d, ns);
            spin_unlock(&b->lock);
            if (rc)
                return rc;
            yield();
            spin_lock(&b->lock);
        }
        spin_unlock(&b->lock);
        yield();
    }
    return 0;
}

/* ---- Creation and teardown ------------------------------------------------ */

int qtree_sparse_init(struct qtree_sparse **out, u64 max_key, u32 max_val, u32 min_val, const char *name)
{
    struct qtree_sparse *t;
    u32 h_s = 0, h_d = 0;

    *out = nullptr;
    t = (struct qtree_sparse *)kzalloc(sizeof(*t), GFP_KERNEL);
    if (!t)
        return -ENOMEM;
    // Memory figures start with the fixed cost of the tree; buckets are added below and nodes as
    // they come and go.
    t->mem_total = QTS_HEADER_BYTES;
    t->max_key = max_key;
    t->max_val = max_val;
    t->min_val = min_val;
    t->node_size = hash_node_size;
    t->k_s = entries_per_node(t->node_size, QTS_NODE_HDR, 20, &h_s);
    t->k_d = entries_per_node(t->node_size, 36, 8, &h_d);
    if (!t->k_s || !t->k_d) {
        kfree(t);
        return -EINVAL;
    }
    // Offsets are stored relative to the end of the node header, which the accessors add back. For
    // 512-byte nodes off_key1 is 4, off_key2 is 4 + 4 * 24 = 100 and off_ddata is 24.
    t->off_key1 = h_s - QTS_NODE_HDR;
    t->off_key2 = h_s - QTS_NODE_HDR + 4 * t->k_s;
    t->off_dbitmap = 16;
    t->off_ddata = h_d - QTS_NODE_HDR;

    // Sized for one sparse entry per value in the range. A range of 24000 values at 24 per node
    // gives 1000 nodes and, with 4 nodes per bucket, 250 buckets.
    u32 nodes = (max_val - min_val) / t->k_s;
    /* A range too small for one bucket still gets one: the hash divides
     * by the count. */
    t->bucket_count = nodes / nodes_per_bucket ? nodes / nodes_per_bucket : 1;
    // The extra node per bucket leaves room for partly filled ones, as the count above assumes
    // full nodes; the example comes to 1250.
    t->total_nodes = nodes + t->bucket_count;
    t->slab = nemi_cache_create_vmkslab(name, t->node_size, 8, nullptr, nullptr, (int)t->total_nodes,
                                        (int)t->total_nodes, 0);
    if (!t->slab) {
        kfree(t);
        return -ENOMEM;
    }
    t->buckets = (struct qts_bucket *)nemi_alloc_vmkp((size_t)t->bucket_count * sizeof(struct qts_bucket));
    if (!t->buckets) {
        nemi_cache_destroy_vmkslab(t->slab, 0);
        kfree(t);
        return -ENOMEM;
    }
    t->mem_total += (u64)t->bucket_count * QTS_BUCKET_BYTES;
    for (u32 i = 0; i < t->bucket_count; i++) {
        struct qts_bucket *b = &t->buckets[i];
        b->head = nullptr;
        spin_lock_init(&b->lock);
        b->active_iters = 0;
        b->compactions = 0;
        b->free_slots = 0;
    }
    *out = t;
    return 0;
}

void qtree_sparse_deinit(struct qtree_sparse *t)
{
    // Takes no locks, so nobody else may be using the tree any more. Nodes go first, since the
    // slab they came from is destroyed below.
    for (u32 i = 0; i < t->bucket_count; i++) {
        struct qts_bucket *b = &t->buckets[i];
        BTU_ASSERT(b->active_iters == 0);
        while (b->head) {
            struct qts_node *n = b->head;
            unlink_node(n);
            node_free(t, n);
        }
        yield();
    }
    BTU_ASSERT(atomic_read(&t->nodes_used) == 0);
    nemi_free_vmkp(t->buckets, (size_t)t->bucket_count * sizeof(struct qts_bucket));
    nemi_cache_destroy_vmkslab(t->slab, 0);
    kfree(t);
}

u32 qtree_sparse_get_bucket_id(struct qtree_sparse *t, u32 ns, u64 key, u32 hash)
{
    return get_bucket_id(t, ns, key, hash);
}

void qtree_sparse_lock(struct qtree_sparse *t, u32 ns, u64 key, u32 hash)
{
    // Locks a whole bucket, not one key. Two different keys can share a bucket, so holding one
    // key's lock while taking another's can deadlock.
    spin_lock(&bucket_of(t, ns, key, hash)->lock);
}

void qtree_sparse_unlock(struct qtree_sparse *t, u32 ns, u64 key, u32 hash)
{
    spin_unlock(&bucket_of(t, ns, key, hash)->lock);
}

u64 qtree_sparse_max(struct qtree_sparse *t)
{
    return t->max_key;
}

u64 qtree_sparse_mem_usage(struct qtree_sparse *t)
{
    return t->mem_total.load();
}

/* Buckets by their node count: not classed when 0, else below 5, 5 to 9,
 * 10 or more. */
struct qts_census {
    u32 classes[3];
    u32 max;
};

static void census_add(struct qts_census *c, u32 count)
{
    if (!count)
        return;
    // Four nodes fall in class 0, five in class 1 and twelve in class 2; from 15 on the division
    // would run past the array, hence the cap.
    c->classes[count < 15 ? count / 5 : 2]++;
    if (count > c->max)
        c->max = count;
}

void qtree_sparse_show_map_info(struct qtree_sparse *t, struct seq_file *m)
{
    // Each bucket is locked only while its nodes are counted, so on a busy tree the totals mix
    // different moments and need not add up exactly.
    struct qts_census all = {}, sparse = {}, dense = {};

    for (u32 i = 0; i < t->bucket_count; i++) {
        struct qts_bucket *b = &t->buckets[i];
        u32 na = 0, ns = 0, nd = 0;
        spin_lock(&b->lock);
        for (struct qts_node *n = b->head; n; n = n->next) {
            na++;
            if (n->type == QTS_TYPE_SPARSE)
                ns++;
            else
                nd++;
        }
        spin_unlock(&b->lock);
        census_add(&all, na);
        census_add(&sparse, ns);
        census_add(&dense, nd);
    }
    seq_printf(m, "Total memory used by map                 : %llu\n", (unsigned long long)t->mem_total.load());
    seq_printf(m, "Total memory used by sparse map          : %llu\n", (unsigned long long)t->mem_sparse.load());
    seq_printf(m, "Total memory used by dense map           : %llu\n", (unsigned long long)t->mem_dense.load());
    seq_printf(m, "Max LBN value                            : %llu\n", (unsigned long long)t->max_key);
    seq_printf(m, "Max PBN value                            : %u\n", t->max_val);
    seq_printf(m, "Min PBN value                            : %u\n", t->min_val);
    seq_printf(m, "Node size                                : %u\n", t->node_size);
    seq_printf(m, "Num entries per sparse node              : %u\n", t->k_s);
    seq_printf(m, "Num entries per dense node               : %u\n", t->k_d);
    seq_printf(m, "Size of node header                      : %u\n", QTS_NODE_HDR);
    seq_printf(m, "Sparse lbn bitmap offset(bytes) in node  : %u\n", QTS_NODE_HDR);
    // The header size is added back so that the printed offsets count from the start of the node.
    seq_printf(m, "Sparse data key1 offset (bytes) in node  : %u\n", t->off_key1 + QTS_NODE_HDR);
    seq_printf(m, "Sparse data key2 offset (bytes)in node   : %u\n", t->off_key2 + QTS_NODE_HDR);
    seq_printf(m, "Dense lbn bitmap offset(bytes) in node   : %u\n", t->off_dbitmap + QTS_NODE_HDR);
    seq_printf(m, "Dense data offset (bytes) in node        : %u\n", t->off_ddata + QTS_NODE_HDR);
    seq_printf(m, "Total number of nodes                    : %u\n", t->total_nodes);
    seq_printf(m, "Total number of buckets                  : %u\n", t->bucket_count);
    seq_printf(m, "Total number of nodes used               : %u\n", (u32)atomic_read(&t->nodes_used));
    seq_printf(m, "Total number of sparse nodes used        : %u\n", (u32)atomic_read(&t->sparse_used));
    seq_printf(m, "Total number of dense nodes used         : %u\n", (u32)atomic_read(&t->dense_used));
    seq_printf(m, "Total node allocs                        : %u\n", t->allocs.load());
    seq_printf(m, "Total node frees                         : %u\n", t->frees.load());
    seq_printf(m, "Total node compactions                   : %u\n", t->compactions.load());
    seq_printf(m, "Buckets with node x < 5                  : %u\n", all.classes[0]);
    seq_printf(m, "Buckets with node 5 <= x < 10            : %u\n", all.classes[1]);
    seq_printf(m, "Buckets with node 10 <= x                : %u\n", all.classes[2]);
    seq_printf(m, "Buckets with sparse node x < 5           : %u\n", sparse.classes[0]);
    seq_printf(m, "Buckets with sparse node 5 <= x < 10     : %u\n", sparse.classes[1]);
    seq_printf(m, "Buckets with sparse node 10 <= x         : %u\n", sparse.classes[2]);
    seq_printf(m, "Buckets with dense node x < 5            : %u\n", dense.classes[0]);
    seq_printf(m, "Buckets with dense node 5 <= x < 10      : %u\n", dense.classes[1]);
    seq_printf(m, "Buckets with dense node 10 <= x          : %u\n", dense.classes[2]);
    seq_printf(m, "Max node in a bucket                     : %u\n", all.max);
    seq_printf(m, "Max sparse node in a bucket              : %u\n", sparse.max);
    seq_printf(m, "Max dense node in a bucket               : %u\n", dense.max);
    seq_printf(m, "Total number of inval ns sparse insert   : %u\n", (u32)atomic_read(&t->inval_sparse_insert));
    seq_printf(m, "Total number of inval ns sparse drop     : %u\n", (u32)atomic_read(&t->inval_sparse_drop));
    seq_printf(m, "Total number of inval ns dense insert    : %u\n", (u32)atomic_read(&t->inval_dense_insert));
    seq_printf(m, "Total number of inval ns dense drop      : %u\n", (u32)atomic_read(&t->inval_dense_drop));
}

/* ---- Walks ----------------------------------------------------------------- */

static bool filter_match(const struct qtree_sparse_filter *f, u32 ns, u64 key, const char *func)
{
    switch (f->mode) {
    case QTS_MATCH_ALL:
        return true;
    case QTS_MATCH_NS:
        return ns == f->ns;
    case QTS_MATCH_NS_BITMAP:
        return test_bit(ns, f->ns_bitmap);
    case QTS_MATCH_NS_RANGE:
        // Both ends of the range are included, so equal first and last keys select a single key.
        return ns == f->ns && key >= f->first_key && key <= f->last_key;
    default:
        plat_bug_named(BTU_SRC, __LINE__, func, "unknown match mode");
    }
}

/* Hands one entry to the callback: an unlocked walk lets it run without the
 * bucket's lock; the bucket's active walk keeps its nodes in place. */
static void hand_out(struct qts_bucket *b, const struct qtree_sparse_iter *it, qtree_sparse_range_fn fn, void *ctx,
                     u16 ns, u64 key, u32 value, u8 cls, u32 attr, u8 hit, u8 bit)
{
    // Without a callback the walk just applies its operation. In a locked walk the callback runs
    // under the bucket's lock and must not try to take it again.
    if (!fn)
        return;
    if (it->locked) {
        fn(ns, key, value, cls, attr, hit, bit, ctx);
        return;
    }
    spin_unlock(&b->lock);
    fn(ns, key, value, cls, attr, hit, bit, ctx);
    spin_lock(&b->lock);
}

/* The slot after the last one handled, or 0 when none was. */
static u32 operate_on_next_sparse_matching_range(struct qtree_sparse *t, struct qts_bucket *b,
                                                 const struct qtree_sparse_iter *it, struct qts_node *n, u32 slot,
                                                 u32 limit, const struct qtree_sparse_filter *f,
                                                 qtree_sparse_range_fn fn, void *ctx, const struct qtree_sparse_op *op)
{
    u32 after = 0;
    for (u32 i = slot; i < t->k_s && limit; i++) {
        struct qts_key2 *k2 = &sp_key2(t, n)[i];
        /* A hole keeps its old value but is no entry. */
        if (!k2->value || sp_empty(t, n, i))
            continue;
        u64 key = (u64)k2->key_high << 32 | sp_key1(t, n)[i];
        if (!filter_match(f, k2->ns, key, __func__))
            continue;
        u32 value = k2->value;
        u8 bit = bit_out(sp_bitmap(n), i);
        // The old value and bit were read above, so the callback still sees what was dropped. The
        // key stays in the slot with value 0 and its bit set: it is not a hole, and free_slots
        // does not change.
        if (op->op == QTS_OP_DROP) {
            k2->value = 0;
            bit_set(sp_bitmap(n), i);
        }
        hand_out(b, it, fn, ctx, k2->ns, key, value, k2->cls, k2->attr, k2->hit, bit);
        if (op->op == QTS_OP_SET_CLASS)
            k2->cls = (u8)op->cls;
        // Only handled entries use up the limit; skipped slots do not.
        limit--;
        after = i + 1;
    }
    return after;
}

static u32 operate_on_next_dense_matching_range(struct qtree_sparse *t, struct qts_bucket *b,
                                                const struct qtree_sparse_iter *it, struct qts_node *n, u32 slot,
                                                u32 limit, const struct qtree_sparse_filter *f,
                                                qtree_sparse_range_fn fn, void *ctx, const struct qtree_sparse_op *op)
{
    u32 after = 0;
    u64 base = dn_base(n);
    // The key is computed from the slot index, so a range filter can select part of a node.
    for (u32 i = slot; i < t->k_d && limit; i++) {
        struct qts_dslot *s = &dn_slots(t, n)[i];
        if (!s->value || !filter_match(f, *dn_ns(n), base + i, __func__))
            continue;
        u32 value = s->value;
        u8 bit = bit_out(dn_bitmap(t, n), i);
        if (op->op == QTS_OP_DROP) {
            s->value = 0;
            bit_set(dn_bitmap(t, n), i);
        }
        hand_out(b, it, fn, ctx, *dn_ns(n), base + i, value, *dn_cls(n), s->attr, 0, bit);
        limit--;
        after = i + 1;
    }
    // The class belongs to the node, so it is written once after the loop, and the callbacks of
    // this call are given the old one.
    if (after && op->op == QTS_OP_SET_CLASS)
        *dn_cls(n) = (u8)op->cls;
    return after;
}

void qtree_sparse_iterator_init(struct qtree_sparse *t, struct qtree_sparse_iter *it)
{
    // A start bucket past the end leaves the iterator as it is, and the first step then reports
    // -ENODATA.
    if (it->bucket >= t->bucket_count)
        return;
    if (it->locked) {
        BTU_ASSERT(it->held == QTS_NO_BUCKET);
        spin_lock(&t->buckets[it->bucket].lock);
        it->held = it->bucket;
    } else {
        // The first step compares this with the bucket's counter to decide whether a saved node
        // and slot can still be used.
        it->snapshot = t->buckets[it->bucket].compactions;
    }
}

void qtree_sparse_iterator_fini(struct qtree_sparse *t, struct qtree_sparse_iter *it)
{
    // An unlocked walk holds no lock between calls, so there is nothing to release. For a locked
    // walk, held names the bucket actually locked.
    if (!it->locked)
        return;
    BTU_ASSERT(it->held < t->bucket_count);
    spin_unlock(&t->buckets[it->held].lock);
    it->held = QTS_NO_BUCKET;
}

/* An unlocked walk leaves the bucket between calls. */
static void leave_bucket(struct qts_bucket *b, struct qtree_sparse_iter *it)
{
    if (it->locked)
        return;
    b->active_iters--;
    spin_unlock(&b->lock);
    it->held = QTS_NO_BUCKET;
}

int qtree_sparse_next_range_operation(struct qtree_sparse *t, struct qtree_sparse_iter *it,
                                      const struct qtree_sparse_filter *filter, qtree_sparse_range_fn fn,
                                      void *ctx, const struct qtree_sparse_op *op)
{
    // Each call handles matching entries of at most one node, saves the position after them and
    // returns 0. The caller repeats until -ENODATA, which means that all buckets are done. A
    // locked walk keeps its bucket locked between calls; an unlocked one takes the lock anew each
    // time.
    if (!filter || !op)
        return -EINVAL;
    for (; it->bucket < t->bucket_count; it->bucket++, it->node = nullptr, it->slot = 0) {
        struct qts_bucket *b = &t->buckets[it->bucket];
        struct qts_node *n = it->node;
        u32 slot = it->slot;

        if (it->locked) {
            if (it->held != it->bucket) {
                // The old lock is released before the next is taken, so a walk never holds two
                // bucket locks at once.
                if (it->held != QTS_NO_BUCKET)
                    spin_unlock(&t->buckets[it->held].lock);
                it->held = it->bucket;
                yield();
                spin_lock(&b->lock);
            }
        } else {
            spin_lock(&b->lock);
            it->held = it->bucket;
            // Holds off compaction while hand_out drops the lock around the callback, so that n is
            // not repacked under the walk.
            b->active_iters++;
            if (b->compactions != it->snapshot) {
                /* Compacted since the position was saved: the bucket again. */
                it->snapshot = b->compactions;
                it->node = nullptr;
                it->slot = 0;
                n = nullptr;
            }
        }
        if (!n) {
            n = b->head;
            slot = 0;
        }
        for (; n; n = n->next, slot = 0) {
            bool dense = n->type == QTS_TYPE_DENSE;
            u32 limit = dense ? t->k_d : t->k_s;
            // max_entries can only lower the node's own slot count; 0 means no extra cap.
            if (filter->max_entries && filter->max_entries < limit)
                limit = filter->max_entries;
            // A dense node has one class for all its keys, so setting it for a key range could
            // change keys outside that range. The walk refuses as soon as it meets a dense node,
            // whichever namespace that node holds.
            if ((op->op == QTS_OP_SET_CLASS && filter->mode == QTS_MATCH_NS_RANGE && dense) || !limit) {
                leave_bucket(b, it);
                return -EINVAL;
            }
            u32 after = dense ? operate_on_next_dense_matching_range(t, b, it, n, slot, limit, filter, fn, ctx, op)
                              : operate_on_next_sparse_matching_range(t, b, it, n, slot, limit, filter, fn, ctx, op);
            if (after) {
                // If the last slot was handled, after equals the slot count; the next call then
                // finds nothing more in this node and moves on to the following one.
                it->node = n;
                it->slot = after;
                leave_bucket(b, it);
                return 0;
            }
        }
        // The walk's own count has to go first, or the check below would never see 0 in an
        // unlocked walk. Other walks still active in the bucket keep it from being compacted.
        if (!it->locked)
            b->active_iters--;
        if (!b->active_iters && b->free_slots > t->k_s) {
            compact_bucket(t, b);
            b->compactions++;
        }
        if (!it->locked) {
            spin_unlock(&b->lock);
            it->held = QTS_NO_BUCKET;
        }
    }
    return -ENODATA;
}

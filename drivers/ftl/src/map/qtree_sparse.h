/* The sparse map tree: (namespace, 64-bit key) to a value with a data
 * attribute, an attribute class, a hit count and an lbn bit. A hash table of
 * buckets, each a list of fixed-size nodes: sparse nodes of unrelated
 * entries, and dense nodes holding one run of keys of one namespace. */
#pragma once

#include "kplat/kernel.h"

struct nemi_cache;

#define QTS_NODE_HDR 20u
#define QTS_TYPE_SPARSE 1u
#define QTS_TYPE_DENSE 2u
#define QTS_NO_NS 0xffffu            /* namespace of an empty sparse slot */
#define QTS_MAX_NS 65534u
#define QTS_MAX_CLASS 4u
#define QTS_HEADER_BYTES 136u
#define QTS_BUCKET_BYTES 41u
#define QTS_NO_BUCKET 0xffffffffu

/* Tuning: the node size and the nodes a bucket is sized for. */
extern u32 hash_node_size;
extern u32 nodes_per_bucket;

/* Only the first QTS_NODE_HDR bytes: the rest of a node is laid out by the
 * tree's offsets. */
struct qts_node {
    struct qts_node *next;
    struct qts_node **back;         /* the previous node's next, or the bucket's head */
    u32 type;
};

/* One entry of a sparse node beside its key1. */
struct qts_key2 {
    u32 key_high;
    u16 ns;
    u8 cls;
    u8 hit;
    u32 value;
    u32 attr;
};
static_assert(sizeof(struct qts_key2) == 16);

struct qts_dslot {
    u32 value;
    u32 attr;
};

struct qts_bucket {
    struct qts_node *head;
    spinlock_t lock;
    u8 active_iters;
    u32 compactions;
    u32 free_slots;                 /* empty slots of its sparse nodes, holes included */
};

struct qtree_sparse {
    u32 bucket_count;
    u32 total_nodes;
    u32 node_size;
    u32 k_s;
    u32 k_d;
    u32 off_key1;                   /* offsets from the end of the node header */
    u32 off_key2;
    u32 off_dbitmap;
    u32 off_ddata;
    std::atomic<u64> mem_total;
    std::atomic<u64> mem_sparse;
    std::atomic<u64> mem_dense;
    atomic_t nodes_used;
    atomic_t sparse_used;
    atomic_t dense_used;
    atomic_t inval_sparse_drop;
    atomic_t inval_sparse_insert;
    atomic_t inval_dense_drop;
    atomic_t inval_dense_insert;
    std::atomic<u32> allocs;
    std::atomic<u32> frees;
    std::atomic<u32> compactions;
    u64 max_key;
    u32 max_val;
    u32 min_val;
    struct nemi_cache *slab;
    struct qts_bucket *buckets;
};

/* A walk's position, kept by the caller. */
struct qtree_sparse_iter {
    u32 bucket;
    u32 held;                       /* bucket whose lock the walk holds, or QTS_NO_BUCKET */
    struct qts_node *node;          /* resume here; null: the bucket's head */
    u32 slot;
    u32 snapshot;                   /* the bucket's compactions when the position was saved */
    u32 locked;
};

#define QTS_MATCH_ALL 0u
#define QTS_MATCH_NS 1u
#define QTS_MATCH_NS_BITMAP 2u
#define QTS_MATCH_NS_RANGE 3u

struct qtree_sparse_filter {
    u16 max_entries;                /* per call; 0: one node's worth */
    u32 mode;
    union {
        u32 ns;
        const unsigned long *ns_bitmap;
    };
    u64 first_key;                  /* inclusive */
    u64 last_key;
};

#define QTS_OP_VISIT 0u
#define QTS_OP_SET_CLASS 1u
#define QTS_OP_DROP 2u

struct qtree_sparse_op {
    u32 op;
    u32 cls;
};

typedef void (*qtree_sparse_range_fn)(u16 ns, u64 key, u32 value, u8 cls, u32 attr, u8 hit, u8 lbn_bit,
                                      void *ctx);

int qtree_sparse_init(struct qtree_sparse **out, u64 max_key, u32 max_val, u32 min_val, const char *name);
void qtree_sparse_deinit(struct qtree_sparse *t);
u32 qtree_sparse_get_bucket_id(struct qtree_sparse *t, u32 ns, u64 key, u32 hash);
void qtree_sparse_lock(struct qtree_sparse *t, u32 ns, u64 key, u32 hash);
void qtree_sparse_unlock(struct qtree_sparse *t, u32 ns, u64 key, u32 hash);
void qtree_sparse_lookup_unlocked(struct qtree_sparse *t, u32 ns, u64 key, u32 *value, u32 *cls, u32 *attr,
                                  u32 *hit, u32 hit_flag, u32 hash, u32 search, u8 *lbn_bit);
/* 0, or -ENOMEM with nothing changed when a node was needed and none was
 * left ("qtree_sparse_modify: mem alloc failure." logged). */
int qtree_sparse_modify_unlocked(struct qtree_sparse *t, u32 ns, u64 key, u32 value, u32 cls, u32 attr,
                                 u32 init_hit, u32 hash, u32 search, u32 storage, u8 set_bit);
int qtree_sparse_unset_lbn_bit(struct qtree_sparse *t, u32 ns, u64 key, u32 expected, u32 *value, u32 hash,
                               u32 search, u8 *lbn_bit, u8 force);
/* 0, or -ENOMEM when the entries of a dense node could not all get sparse
 * slots: that node and the ones after it stay dense and whole. */
int qtree_sparse_convert_dense_to_sparse(struct qtree_sparse *t, u32 ns);
void qtree_sparse_show_map_info(struct qtree_sparse *t, struct seq_file *m);
u64 qtree_sparse_max(struct qtree_sparse *t);
u64 qtree_sparse_mem_usage(struct qtree_sparse *t);

void qtree_sparse_iterator_init(struct qtree_sparse *t, struct qtree_sparse_iter *it);
int qtree_sparse_next_range_operation(struct qtree_sparse *t, struct qtree_sparse_iter *it,
                                      const struct qtree_sparse_filter *filter, qtree_sparse_range_fn fn,
                                      void *ctx, const struct qtree_sparse_op *op);
void qtree_sparse_iterator_fini(struct qtree_sparse *t, struct qtree_sparse_iter *it);

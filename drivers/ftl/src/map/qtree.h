/* The dense map tree: 32-bit keys to 32-bit values (and attribute words),
 * a fixed radix of L1 tables of 256 slots over L0 leaves of 1024 keys.
 * Keys from the map start key on are map keys; an L0 node starting at or
 * above it is a map node, the others are data nodes. */
#pragma once

#include "kplat/kernel.h"

#define QTREE_L0_KEYS 1024u
#define QTREE_L0_SHIFT 10
#define QTREE_L1_SLOTS 256u
#define QTREE_L1_SHIFT 18
#define QTREE_L0_NDSZ 4096u          /* bytes of one L0 value array */
#define QTREE_L1_NODE_SIZE 9216u
#define QTREE_L2_NODE_SIZE 80u

/* Loads L0 node l0_index into the node the tree made for it: *values (and,
 * with attribute words, *attrs) point there on entry. A loader may instead
 * point them at 1024 words of its own, which the tree copies; on failure it
 * sets *values null. */
typedef void (*qtree_load_fn)(void *ctx, u32 **values, u32 **attrs, u32 l0_index, u32 size);


struct qtree_l1_slot {
    spinlock_t lock;
    std::atomic<u32 *> node;        /* the L0 node's values, attributes after them */
};

struct qtree_l1_node {
    struct qtree_l1_slot slots[QTREE_L1_SLOTS];
};
static_assert(sizeof(struct qtree_l1_node) <= QTREE_L1_NODE_SIZE);

struct qtree {
    atomic_t active_l1;
    atomic_t active_l0;
    u32 max_l0_nodes;
    u32 l1_count;
    u32 max_key;
    u32 max_val;
    u32 min_val;
    u32 map_start;
    std::atomic<u64> mem_used;     /* a statistic; loads of different slots race */
    u32 attr;
    qtree_load_fn loader;
    void *loader_ctx;
    struct qtree_l1_node *l1[];
};

/* Lookup modes: the caller holds no lock, holds the key's slot lock, or an
 * absent node is not to be loaded. */
#define QTREE_LOOKUP_UNLOCKED 0u
#define QTREE_LOOKUP_LOCKED 1u
#define QTREE_LOOKUP_NOLOAD 2u

/* What a lookup of an unloadable node yields. */
#define QTREE_LOAD_FAILED_VAL 0xffffffffu
#define QTREE_LOAD_FAILED_ATTR 0xff00ff00u

int qtree_init(struct qtree **out, u32 max_key, u32 max_val, u32 min_val, u32 attr, u32 map_start,
               qtree_load_fn loader, void *loader_ctx);
void qtree_deinit(struct qtree *t);
int qtree_alloc_all_nodes(struct qtree *t);
void qtree_lock(struct qtree *t, u32 key);
void qtree_unlock(struct qtree *t, u32 key);
void qtree_lookup_unlocked(struct qtree *t, u32 key, u32 *value, u32 *attr, u32 mode);
void qtree_modify(struct qtree *t, u32 key, u32 value, u32 attr);
void qtree_get_data_node(struct qtree *t, u32 index, u32 **values, u32 **attrs);
void qtree_get_map_node(struct qtree *t, u32 index, u32 **values, u32 **attrs);
int qtree_add_node(struct qtree *t, u32 index, const u32 *values, const u32 *attrs);
int qtree_add_data_node(struct qtree *t, u32 index, const u32 *values, const u32 *attrs);
int qtree_add_map_node(struct qtree *t, u32 index, const u32 *values, const u32 *attrs);
void qtree_show_map_info(struct qtree *t, struct seq_file *m);
u32 qtree_max(struct qtree *t);
u32 qtree_map_end(struct qtree *t);
u32 qtree_map_start(struct qtree *t);
u32 qtree_get_l2_map_key_start_allign(struct qtree *t);
u32 qtree_l0_ndsz(struct qtree *t);
u32 qtree_max_nodes(struct qtree *t, u32 *data_nodes, u32 *map_nodes);
u64 qtree_mem_usage(struct qtree *t);
/* The first key after key and below end with a value in a node in memory,
 * else end. An absent node is stepped over when past_absent, else its
 * first key is the answer (the caller may load it). Unlocked snapshot. */
u32 qtree_next_mapped(struct qtree *t, u32 key, u32 end, bool past_absent);

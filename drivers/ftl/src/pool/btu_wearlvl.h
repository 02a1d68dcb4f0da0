/* The five ordered segment sets of a pool: free (F0 clean, F1 with a bad
 * erase block), used, dirty (D0 clean, D1 with a bad erase block). Each is
 * an intrusive red-black tree over the segment records' links, ordered by
 * the tree's key and then the segment number, both unsigned. */
#pragma once

#include "ftl/src/seg/btu_segh.h"
#include "kplat/types.h"

struct btu_device;
struct btu_pool;
struct seq_file;

typedef u32 (*seg_key_fn)(const struct btu_segh *seg);

struct seg_tree {
    struct seg_tree_link *root;
    struct seg_tree *context;
    seg_key_fn key;
};

enum { BTU_TREE_F0, BTU_TREE_F1, BTU_TREE_U, BTU_TREE_D0, BTU_TREE_D1, BTU_TREES };

u32 get_key_as_erase_cnt(const struct btu_segh *seg);
u32 get_key_as_seq_no(const struct btu_segh *seg);

void btu_wl_init_tree(struct seg_tree *t, seg_key_fn key);
int seg_compare(const struct btu_segh *a, const struct btu_segh *b, const struct seg_tree *t);
/* 0, or -74 when the segment is in the tree already. */
int insert_seg(struct seg_tree *t, struct btu_segh *seg);
/* The segment itself when it is in the tree, else null. */
struct btu_segh *seg_tree_find(const struct seg_tree *t, const struct btu_segh *seg);
void seg_tree_remove(struct seg_tree *t, struct btu_segh *seg);
struct btu_segh *seg_tree_first(const struct seg_tree *t);
struct btu_segh *seg_tree_last(const struct seg_tree *t);
struct btu_segh *seg_tree_next(const struct btu_segh *seg);
static inline bool seg_tree_empty(const struct seg_tree *t) { return !t->root; }

void btu_wl_lock_pool(struct btu_pool *p);
void btu_wl_unlock_pool(struct btu_pool *p);
/* The caller holds the pool lock. */
struct btu_segh *btu_wl_next_used_seg(struct btu_pool *p, struct btu_segh *seg);

/* True when an erase block of the segment has a bad slice (asks the
 * bad-block manager, which does not sleep). */
bool btu_wl_is_seg_bad(struct btu_device *dev, const struct btu_segh *seg);
/* The free-layout counters follow a segment entering (sign 1) or leaving
 * (sign -1) F1. */
void btu_wl_f1_account(struct btu_device *dev, struct btu_segh *seg, int sign);

/* Placement by type at mount and after an erase: 0 or -74. */
int btu_wl_populate_tree(struct btu_device *dev, struct btu_pool *p, struct btu_segh *seg);
int btu_wl_mark_free(struct btu_device *dev, struct btu_pool *p, struct btu_segh *seg);
/* end 2: lowest key first; else highest. trees 0 both, 1 F0, 2 F1. 0 or -2. */
int btu_wl_alloc_seg(struct btu_device *dev, struct btu_pool *p, u32 end, u32 trees, struct btu_segh **out);
/* F0's first, else F1's first, out of every tree: 0 or -2. */
int btu_wl_get_free_seg(struct btu_device *dev, struct btu_pool *p, struct btu_segh **out);
/* U to D0/D1: 0, -2 when not in U, -74. */
int btu_wl_mark_dirty(struct btu_device *dev, struct btu_pool *p, struct btu_segh *seg);
int btu_wl_mark_isolated_seg_dirty(struct btu_device *dev, struct btu_pool *p, struct btu_segh *seg);
/* mode 0 both dirty trees, 1 D0, 2 D1: 0 or -2. */
int btu_wl_get_dirty_seg(struct btu_device *dev, struct btu_pool *p, u32 mode, struct btu_segh **out);
u32 btu_wl_seg_get_seq_no(struct btu_device *dev, u32 pool);
void btu_wl_dump_tree(struct seg_tree *t, struct seq_file *s, u32 pool, char tag);

/* The reverse-map tree's own records, shared by its source files only. */
#pragma once

#include <atomic>
#include "ftl/src/rmap/qtree_flash.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"

/* Load states of a node during the mount, in the low bits of cnode. */
#define QTF_LS_MASK 0x7u
#define QTF_LS_NONE 0u
#define QTF_LS_READING 1u
#define QTF_LS_LOADED 2u
#define QTF_LS_FAILED 3u
#define QTF_LS_DONE 4u

struct qtf_node_rec {
    std::atomic<uintptr_t> cnode;   /* node buffer | load state */
    u32 crc;
    u32 l1_idx;
    u32 node;
    u32 loc;
    u64 seq;
    u16 entries;
    u16 flags;
    u16 priv;
    u16 aux;                        /* L1 entry bytes 30-31, passed through */
    struct list_head link;          /* the written list */
    u32 hdr;
    spinlock_t lock;
};

struct qtf_dirty_item {
    struct list_head link;
    u32 node;
};

/* One write unit of node images and, beside each, a copy of its record. */
struct qtf_aggr_buf {
    u32 per_unit;
    u32 tag;
    u32 cnt;
    u32 data_size;
    u8 *data;
    struct qtf_node_rec *recs;
    u32 wunits[1];                  /* units per aggregation is 1 */
};

struct qtf_virt {
    spinlock_t lock;
    u32 total;
    std::atomic<u32> free_cnt;
    unsigned long *free_map;        /* a set bit is a free virtual node */
    u32 gap_thres;
    s64 cur;                        /* -1: none */
    u32 next;
    s64 reloc_last;
    u32 allocs, frees, reloc_nodes, full_nodes, inval;
    u8 *buf[2];                     /* [1] gathers live entries in relocation */
    u32 gather_cnt;
};

struct qtf_tree {
    struct qtf_params p;
    u32 esz;
    u32 E;
    u32 max_nodes, real_nodes;
    u32 l1_count, real_l1_count;
    u32 nodes_per_wunit;
    u32 entries_per_rec;
    u64 next_seq;
    u64 log_start, log_end;
    std::atomic<u32> cur_l0;        /* node buffers in use */
    std::atomic<u32> arm;
    std::atomic<u32> cache_full_cnt;
    std::atomic<u32> upd_reads;
    u32 max_nodes_l0gc;

    /* The node cache. */
    spinlock_t pool_lock;
    wait_queue_head_t pool_wq;
    u32 slots, slots_per_chunk, nchunks, chunk_size;
    u8 **chunks;
    unsigned long *slot_map;
    u32 used_slots, peak_slots, waits;
    std::atomic<u32> outside_alloc, outside_free;

    struct qtf_aggr_buf *aggr[2];
    struct rmap_l1_record *l1rec[2];

    /* The dirty list. */
    struct nemi_cache *dslab;
    struct nemi_mempool *dpool;
    spinlock_t dlock;
    struct list_head dirty;

    struct list_head written;

    struct qtf_virt v;

    /* Statistics. */
    u32 syncs, empty_syncs, reloc_cnt, reloc_nodes, hdr_reloc_cnt, gc_hdr_cnt;
    u64 sync_cycles, max_sync_cycles;
    u32 max_cur_l0;
    u32 del_req, del_sync, del_done, del_ovwr;
    u32 virt_sync_inval;
    u32 verify_fail;
    u64 init_processed_seq, init_fired_seq;
    u32 init_processed, init_limit_hits, init_none_fired, init_inorder;

    struct qtf_node_rec *l1[];
};

static inline struct btu_device *qtf_dev(struct qtf_tree *t) { return (struct btu_device *)t->p.ctx; }

/* The record of node n (n < max nodes). */
static inline struct qtf_node_rec *qtf_rec(struct qtf_tree *t, u32 n)
{
    return &t->l1[n / QTF_RECS_PER_L1][n % QTF_RECS_PER_L1];
}

static inline u8 *qtf_cbuf(const struct qtf_node_rec *r)
{
    return (u8 *)(r->cnode.load(std::memory_order_relaxed) & ~(uintptr_t)QTF_LS_MASK);
}
static inline u32 qtf_lstate(const struct qtf_node_rec *r)
{
    return (u32)(r->cnode.load(std::memory_order_acquire) & QTF_LS_MASK);
}
/* Sets the buffer, keeping the load bits. */
static inline void qtf_set_cbuf(struct qtf_node_rec *r, void *buf)
{
    uintptr_t w = r->cnode.load(std::memory_order_relaxed);
    r->cnode.store((uintptr_t)buf | (w & QTF_LS_MASK), std::memory_order_release);
}
static inline void qtf_set_lstate(struct qtf_node_rec *r, u32 s)
{
    uintptr_t w = r->cnode.load(std::memory_order_relaxed);
    r->cnode.store((w & ~(uintptr_t)QTF_LS_MASK) | s, std::memory_order_release);
}

static inline bool qtf_loc_real(u32 loc) { return loc != QTF_LOC_NEVER && loc != QTF_LOC_DELETED; }

/* One decoded entry. */
struct qtf_ent {
    s64 value;
    u32 ns;
    u32 attr;       /* sparse attribute word */
    u32 dattr;      /* data attribute (wide field, or the sparse word when wide) */
    u8 cls;
};

void qtf_get_ent(struct qtf_tree *t, const u8 *node, u32 i, struct qtf_ent *e);
bool qtf_ent_empty(struct qtf_tree *t, const u8 *node, u32 i);
void qtf_set_empty(struct qtf_tree *t, u8 *node, u32 i);
/* The sparse attribute word of entry i (0 in the other forms). */
u32 qtf_ent_attr(struct qtf_tree *t, const u8 *node, u32 i);
void qtf_set_ent_attr(struct qtf_tree *t, u8 *node, u32 i, u32 attr);

bool qtf_is_virt_node(struct qtf_tree *t, u32 n);
bool qtf_queue_node(struct qtf_tree *t, u32 n);
int flash_lookup(struct qtf_tree *t, u32 key, void *buf);
int __qtf_add(struct qtf_tree *t, u32 key, u32 old_key, u32 ns, u64 value, u8 cls, u32 dattr, int rebuild);
u32 get_nodenum_from_key(struct qtf_tree *t, u32 key);

/* Cache and list set-up (qtf_cache.cpp). */
int qtf_cache_init(struct qtf_tree *t);
void qtf_cache_deinit(struct qtf_tree *t);
struct qtf_dirty_item *qtf_item_get(struct qtf_tree *t);
void qtf_item_put(struct qtf_tree *t, struct qtf_dirty_item *it);

/* Virtual keys (qtf_virt.cpp). */
int qtf_virt_init(struct qtf_tree *t);
void qtf_virt_deinit(struct qtf_tree *t);
void qtf_virt_return(struct qtf_tree *t, u32 n);
/* The first free virtual node after prev (or -1), wrapping; -1 when none. */
s64 virt_l1_entry_bit_select(struct qtf_virt *v, s64 prev);

/* Sync helpers used by relocation (qtf_sync.cpp). */
int process_node_wr(struct qtf_tree *t, struct qtf_aggr_buf *ab, struct qtf_node_rec *copy, u32 tag);
int sync_aggr_buf(struct qtf_tree *t, struct qtf_aggr_buf *ab, int flush, u32 tag);
int add_l0h_to_aggr_buf(struct qtf_tree *t, struct qtf_node_rec *copy, u32 loc);
int sync_l0h(struct qtf_tree *t, struct rmap_l1_record *rec, u32 mode);
u32 qtf_node_crc(struct qtf_tree *t, const void *node);

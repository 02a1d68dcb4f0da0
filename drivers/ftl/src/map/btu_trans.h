/* The forward map of one instance: for every (namespace, lbn) the pbn that
 * holds the block, or the map sector of a block rewritten sector by sector.
 * It sits on the dense or the sparse map tree (feature bit 2) and does the
 * accounting of every change on segments, the instance, namespaces and key
 * ranges. */
#pragma once

#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/btu_ns.h"
#include "diagnostic/vreg.h"
#include "kplat/lock.h"
#include "kplat/types.h"
#include "ftl/src/map/qtree.h"
#include "ftl/src/map/qtree_sparse.h"

#define FMAP_L4_FLAG 0x80000000u
#define FMAP_UNLOADABLE 0xFFFFFFFFu
static inline bool fmap_is_l4(u32 t) { return t >= FMAP_L4_FLAG && t != FMAP_UNLOADABLE; }
static inline u32 fmap_l4_index(u32 t) { return t & ~FMAP_L4_FLAG; }

/* update flags */
#define FMAP_UPD_ACCOUNT 0x20u
#define FMAP_UPD_NEW 0x40u

#define FMAP_CLASSES 5u
#define FMAP_NS_MODES 1025u
#define FMAP_DUMP_STATE_DATA_DONE 2u
#define FMAP_L4_POOL 0x80000u
#define FMAP_L4_HDR 40u
#define FMAP_BITMAP_CHUNK (1ull << 26)
#define FMAP_BITMAP_CHUNKS 4u

extern u32 usb_l4_max_seq;
extern int num_init_thrs;

struct ns_map_mode {
    u32 hash;
    u32 search;
    u32 storage;
};

struct map_sector {
    struct map_sector *next, *prev;
    u64 lbn;
    u32 ns;
    u32 orig_pbn;
    u32 seq;
    u32 ref;
    /* location slots, then data-attribute slots */
};
static_assert(sizeof(struct map_sector) == FMAP_L4_HDR);

struct l4_list {
    struct map_sector *head, *tail;
};

struct map_sector_stats {
    u64 alloc, free, gc, gc_fail_ref, gc_fail_seq, abu, abu_seq;
};

/* The handler that reads a dense L0 node from the map dump. */
typedef void (*btu_map_read_fn)(void *ctx, u32 **values, u32 **attrs, u32 l0_index, u32 size);

struct btu_trans_ctx {
    void *tree;
    struct vreg reg_info, reg_map, reg_imap, reg_bin, reg_l4;
    char name[32];

    /* map sectors */
    u32 l4_total;
    std::atomic<u32> l4_inuse;
    u32 l4_gc_start, l4_gc_stop;
    struct map_sector_stats l4_stats;
    struct l4_list l4_free, l4_used, l4_gc;     /* free: returned records */
    u32 l4_fresh;                           /* records never taken: the free list's head part */
    u8 *l4_where;                           /* per record: 0 free, 1 in use, 2 with GC */
    u8 *l4_array;
    u64 l4_array_size;
    u32 l4_size;
    u32 l4_loc_width;
    u32 l4_dattr_width;
    u32 l4_dattr_type;
    u32 l4_secs;
    spinlock_t l4_lock;

    u8 dump_state;
    btu_map_read_fn map_read;
    void *map_read_ctx;
    struct qtree_sparse_iter iter;
    u32 iter_bucket, iter_compactions;
    /* The entry the walk gave at iter_pos, for a request that could not
     * hold it and asks for that position again. */
    s64 iter_pos;
    struct fmap_walk_entry {
        u16 ns;
        u64 lbn;
        u32 pbn, dattr;
        u8 cls, hit, bit, valid;
    } iter_last;
    struct ns_map_mode *ns_mode;
    u64 trlist, flist, ulist, gclist;

    /* creation figures */
    u64 lbns;                               /* N */
    u32 max_key;                            /* K */
    u32 max_pbn;                            /* P */
    u32 dattr_type;
};

static inline bool btu_trans_sparse(const struct btu_device *dev) { return dev->feature_word & BTU_FEAT_SPARSE; }
static inline struct qtree *trans_dense(struct btu_device *dev) { return (struct qtree *)dev->trans->tree; }
static inline struct qtree_sparse *trans_sparse(struct btu_device *dev)
{
    return (struct qtree_sparse *)dev->trans->tree;
}
static inline struct map_sector *trans_l4(struct btu_device *dev, u32 target)
{
    struct btu_trans_ctx *c = dev->trans;
    return (struct map_sector *)(c->l4_array + (u64)fmap_l4_index(target) * c->l4_size);
}
static inline struct btu_segh *btu_seg_of_pbn(struct btu_device *dev, u32 pbn)
{
    return &dev->segh.segs[pbn >> dev->d.blks_per_seg_log2];
}
static inline u32 btu_l4_value(struct btu_device *dev, const struct map_sector *m)
{
    return FMAP_L4_FLAG | (u32)(((const u8 *)m - dev->trans->l4_array) / dev->trans->l4_size);
}

/* lbn bitmap chunks; shared with the recount's pbn bitmap. 0 or -12. */
int alloc_map(struct btu_device *dev, u8 **chunks, u64 bytes);
void free_map(u8 **chunks, u64 bytes);

void btu_trans_lock_lbn(struct btu_device *dev, u32 ns, u64 lbn, void *cookie);
void btu_trans_unlock_lbn(struct btu_device *dev, u32 ns, u64 lbn, void *cookie);
void btu_trans_get_entry(struct btu_device *dev, u32 ns, u64 lbn, u32 *target, u32 *cls, u32 *dattr);
void btu_trans_read_map_pbn(struct btu_device *dev, u32 ns, u64 lbn, u32 *target, u32 *seq, u32 *ref, u32 *l4,
                            u32 *cls, u32 *dattr, u32 hit_flag, u32 load_mode);
void btu_trans_read_map_pbn_lbn_bit(struct btu_device *dev, u32 ns, u64 lbn, u32 *target, u32 *seq, u32 *ref,
                                    u32 *l4, u32 *cls, u32 *dattr, u32 hit_flag, u32 load_mode, u8 *lbn_bit);
void btu_get_map(struct btu_device *dev, u32 ns, u64 lbn, u32 *target, u32 *seq, u32 *ref, u32 *l4, u32 *cls,
                 u32 *dattr);
void btu_get_map_stats(struct btu_device *dev, u32 ns, u64 lbn, u32 *pbn, u32 *seq, u32 *ref, u32 *l4, u32 *cls,
                       u32 *dattr, u32 *hit);
/* Caller holds the lbn lock. 0; -5 when the old target is unloadable; -12
 * when the sparse tree has no node for it: both leave the map and every
 * counter as they were and make the instance read-only. */
int btu_trans_write_map_pbn(struct btu_device *dev, u32 ns, u64 lbn, u32 target, u32 flags, u32 cls, u32 dattr,
                            u8 set_bit);
void btu_trans_update_map_attr(struct btu_device *dev, u32 ns, u64 lbn, u32 cls);
void btu_trans_update_attr_stats(struct btu_device *dev, u32 ns, u64 lbn, u32 target, u32 old_cls, u32 new_cls);
void btu_trans_update_pbn_stats(struct btu_device *dev, u32 ns, u32 o, u32 b, u32 n, u32 oc, u32 nc);
void trans_update_pbn_stats(struct btu_device *dev, u32 ns, u32 o, u32 b, u32 n, u32 oc, u32 nc);
void trans_update_kr_stats(struct btu_device *dev, u32 ns, u64 lbn, u32 old_was_0, u32 oc, u32 nc);
void trans_count_kr_write(struct btu_device *dev, u32 ns, u64 lbn, u32 cls);
void btu_trans_invalidate_entry(struct btu_device *dev, u32 target, u32 flags);
void btu_trans_delete_one_lbn(struct btu_device *dev, u32 ns, u64 lbn, u32 pbn, u32 flags);
void btu_trans_set_lbn_bit(struct btu_device *dev, u32 ns, u64 lbn);
u32 btu_trans_is_lbn_bit_set(struct btu_device *dev, u32 ns, u64 lbn);
void btu_trans_test_and_unset_lbn_bit(struct btu_device *dev, u32 ns, u64 lbn, u32 pbn);
void btu_trans_set_ns_attr(struct btu_device *dev, u32 ns);
void btu_trans_set_ns_in_delete(struct btu_device *dev, u32 ns);
u32 btu_trans_get_bucket_id(struct btu_device *dev, u32 ns, u64 lbn);
int btu_get_seg_reference(struct btu_device *dev, u32 pbn, u32 n);
int btu_put_seg_reference(struct btu_device *dev, u32 pbn, u32 n);
u32 btu_read_seg_reference(struct btu_device *dev, u32 pbn);
void btu_get_seg_bb_reference(struct btu_device *dev, u32 pbn, u32 n);
void btu_put_seg_bb_reference(struct btu_device *dev, u32 pbn, u32 n);
u32 btu_read_seg_bb_reference(struct btu_device *dev, u32 pbn);
void btu_trans_lbn_iterator_init(struct btu_device *dev, struct qtree_sparse_iter *it, u32 locked, void *arg);
int btu_trans_lbn_next_range_operation(struct btu_device *dev, struct qtree_sparse_iter *it,
                                       const struct qtree_sparse_filter *filter, qtree_sparse_range_fn fn,
                                       void *ctx, const struct qtree_sparse_op *op);
void btu_trans_lbn_iterator_fini(struct btu_device *dev, struct qtree_sparse_iter *it);
void btu_trans_map_dump_set_state(struct btu_device *dev, u8 state);
u8 btu_trans_map_dump_read_state(struct btu_device *dev);
u64 btu_fmap_mem_usage(struct btu_device *dev);

u32 btu_trans_map_start(struct btu_device *dev);
u32 btu_trans_map_end(struct btu_device *dev);
int btu_trans_add_data_node(struct btu_device *dev, u32 index, const u32 *values, const u32 *attrs);
int btu_trans_add_map_node(struct btu_device *dev, u32 index, const u32 *values, const u32 *attrs);
void btu_trans_get_data_node(struct btu_device *dev, u32 index, u32 **values, u32 **attrs);
void btu_trans_get_map_node(struct btu_device *dev, u32 index, u32 **values, u32 **attrs);
u32 btu_trans_get_l2_map_key_start_allign(struct btu_device *dev);

/* Map sectors. */
void trans_l4_list_add_tail(struct l4_list *l, struct map_sector *m);
void trans_l4_list_del(struct l4_list *l, struct map_sector *m);
void trans_l4_release(struct btu_device *dev, struct map_sector *m);
/* Under the map-sector lock: the free list's head, or null. */
struct map_sector *trans_l4_take_free(struct btu_trans_ctx *c);
int btu_trans_init_map_sector(struct btu_device *dev, u32 ns, u64 lbn, u32 cls, u32 *orig_pbn, u32 *seq, u32 *ec,
                              u32 *is_new, u8 skip_rollover);
int btu_trans_write_map_sector(struct btu_device *dev, u32 ns, u64 lbn, u32 orig_pbn, u32 cls, u32 dattr, u32 ec,
                               u32 sector, u64 psn, u8 *lbn_bit);
void btu_trans_map_sector_drop_ref(struct btu_device *dev, u32 ns, u64 lbn, u32 orig_pbn, u32 ec);
int btu_trans_read_map_sector(struct btu_device *dev, u32 ns, u64 lbn, u32 sector, u64 *psn, u32 *cls, u32 *dattr,
                              u32 *in_l4);
int btu_trans_get_l4nodes(struct btu_device *dev, u32 *values, u32 *nss, u64 *lbns, int count, u32 force);
void btu_trans_add_back_to_ulist(struct btu_device *dev, u32 value);
u32 btu_trans_inuse_l4_count(struct btu_device *dev);
void btu_trans_wait_for_l4_seq_rollover(struct btu_device *dev, u32 ns, u64 lbn);
void btu_trans_get_orig_pbn(struct btu_device *dev, u32 target, u32 *pbn);
u32 btu_trans_is_sector_from_orig_pbn(struct btu_device *dev, u32 ns, u64 lbn, u32 sector);
int btu_trans_get_valid_psn(struct btu_device *dev, u32 target, u64 *psn, u32 sector);
u32 *alloc_seq_arr(struct btu_device *dev, u64 *size);
void btu_trans_read_sect_seq(struct btu_device *dev, u64 lbn, u32 *arr, u32 sector, u32 *seq);
void btu_init_update_sect_seq(struct btu_device *dev, u64 lbn, u32 *arr, u32 seq, u32 sector);
void btu_init_map_seq(struct btu_device *dev, u32 ns, u64 lbn, u32 seq);
static inline u64 *l4_loc64(struct btu_device *dev, struct map_sector *m) { (void)dev; return (u64 *)(m + 1); }
u64 trans_l4_slot(struct btu_device *dev, struct map_sector *m, u32 i);
void trans_l4_set_slot(struct btu_device *dev, struct map_sector *m, u32 i, u64 psn, u32 dattr);
u32 trans_l4_dattr(struct btu_device *dev, struct map_sector *m, u32 i);

/* The mount-time recount of segment, instance and namespace counters over
 * the rebuilt map, then the sweep of segment types. 0, -12 or -22. */
struct ndm_zone_params;
int update_inval_counts(struct btu_device *dev, const struct ndm_zone_params *zp);

/* The rebuild at the full start-up: reverse-map log, alternate locations,
 * the metadata log replayed over them, the recount and the segments' data
 * and GC kinds. 0 or the first error. */
struct mt_map_buf_entry;
int btu_trans_build_fmap(struct btu_device *dev, const struct ndm_zone_params *zp);
/* One write block of replayed records into both maps, without accounting.
 * 0 or the first error (-5 for a record out of range in dirty mode). */
int consume_next_set_of_mtlog_maps(struct btu_device *dev, const struct mt_map_buf_entry *recs, u32 count);

/* Creation and teardown. */
int btu_trans_init(struct btu_device *dev);
void btu_trans_deinit(struct btu_device *dev);
void trans_register_map_read(struct btu_device *dev, btu_map_read_fn fn, void *ctx);
void trans_get_l0(void *ctx, u32 **values, u32 **attrs, u32 l0_index, u32 size);
int btu_trans_proc_init(struct btu_device *dev);
void btu_trans_proc_deinit(struct btu_device *dev);

/* Minimal forms of the neighbouring layers. */
void force_usb_gc(struct btu_device *dev);
/* The map dump. */
int btu_paging_init(struct btu_device *dev);
int btu_paging_read_map_nodes(struct btu_device *dev);
void btu_paging_deinit(struct btu_device *dev);
/* A deletion in sparse mode recorded at a virtual key of the reverse map:
 * 0, or -11 while no virtual node is free (collection is asked for). */
int btu_virt_rmap_add(struct btu_device *dev, u32 pbn, u32 ns, u64 lbn);

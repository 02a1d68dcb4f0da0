/* The reverse-map tree: pbn (key) -> (namespace, lbn, data attribute).
 * Its leaves, the L0 nodes, live on flash; a bounded node cache holds some
 * of them and a node record per node says where it lies and with which
 * CRC. The tree never touches flash itself: every read, write and segment
 * question goes through the callback table of its parameters, which the
 * map-segment layer fills. All on-flash integers are little-endian. */
#pragma once

#include <atomic>
#include "kplat/kernel.h"
#include "kplat/lock.h"
#include "kplat/list.h"

struct btu_device;
struct pxmdebug_ctrl;
struct qtf_tree;

/* Node values. */
#define QTF_EMPTY_VAL ((s64)-2)
#define QTF_MARK_USB ((s64)-3)
#define QTF_MARK_GC ((s64)-8)
#define QTF_MARK_DATA ((s64)-9)

/* Node locations. */
#define QTF_LOC_NEVER 0xFFFFFFFEu
#define QTF_LOC_DELETED 0xFFFFFFFCu
#define QTF_HDR_NONE 0xFFFFFFFDu

/* Node record flags. */
#define QTF_NF_QUEUED 0x01u
#define QTF_NF_CHANGED 0x02u
#define QTF_NF_DEL 0x04u
#define QTF_NF_VRELOC 0x08u
#define QTF_NF_DONE 0x10u

/* Writer tags of aggregation buffers and L1 records. */
#define QTF_TAG_SYNC 16u
#define QTF_TAG_RELOC 32u
#define QTF_TAG_COMPACT 64u

/* Lookup flags. */
#define QTF_LOOKUP_CACHE 0x01u
#define QTF_LOOKUP_FLASH 0x10u
#define QTF_LOOKUP_ASYNC 0x20u

#define QTF_RECS_PER_L1 1024u
#define QTF_NUM_CALLBACKS 19
#define QTF_L1_HDR_BYTES 32u
#define QTF_L1_ENTRY_BYTES 32u
#define QTF_CHUNK_BYTES 0x4000000u

/* Entry forms, as stored in a node. */
struct qtf_entry_wide {
    u32 dattr;
    u32 value;
};
static_assert(sizeof(struct qtf_entry_wide) == 8);

struct qtf_entry_sparse {
    u64 value;
    u32 attr;           /* data attribute; a virtual key's physical key (memory) or map-segment sequence (flash) */
    u8 rsvd;
    u8 cls;             /* entry attribute byte */
    u16 ns;
};
static_assert(sizeof(struct qtf_entry_sparse) == 16);

/* One L1 entry: the state of one L0 node as of this entry. */
struct rmap_l1_entry {
    u32 crc;
    u32 l1_idx;
    u32 node;
    u32 loc;
    u64 seq;
    u16 entries;
    u16 flags;
    u16 priv_flags;
    u16 aux;
};
static_assert(sizeof(struct rmap_l1_entry) == QTF_L1_ENTRY_BYTES);

/* The head of one L1 record (record size bytes in all); entries follow. */
struct rmap_l1_record {
    u32 crc;            /* over bytes 4 to the record's end */
    u32 count;
    u32 tag;
    u32 rsvd[5];
    struct rmap_l1_entry e[];
};
static_assert(sizeof(struct rmap_l1_record) == QTF_L1_HDR_BYTES);

/* The asynchronous lookup context is the map-segment layer's (btu_mseg.h):
 * the caller's completion and argument, then the three outputs. */
struct rmap_lookup_ctx;

/* The callback table, in its fixed slot order. ctx is qtf_params.ctx. */
struct qtf_callbacks {
    int (*mseg_read)(void *ctx, void *buf, u32 loc, u32 crc, u32 first, u32 count, struct rmap_lookup_ctx *lctx);
    int (*mseg_write)(void *ctx, void *data, u32 *wunits, u32 tag);
    int (*mseg_write_hdr)(void *ctx, void *rec, u32 *slot, u32 tag);
    int (*begin_mseg_write_hdr)(void *ctx);
    int (*end_mseg_write_hdr)(void *ctx);
    int (*l1rec_read_node_log)(void *ctx, void *rec, u32 *slot);
    int (*seg_validate)(void *ctx, u32 unit);
    int (*seg_invalidate)(void *ctx, u32 unit);
    int (*l0_seg_check)(void *ctx, u32 key, u32 ns, s64 lbn, u32 *out, u64 seq, int quiet);
    void (*l0_seg_cache_full)(void *ctx);
    int (*process_lbn)(void *ctx, u32 key, u32 ns, u64 lbn, u8 cls, u32 attr_word, u32 dattr, u16 aux);
    int (*mseg_node_done)(void *ctx, u32 node);
    u32 (*mseg_get_dataseg_from_key)(void *ctx, u32 key);
    int (*get_sgseq_from_ndnum)(void *ctx, u32 loc, u32 *seq);
    u32 (*mseg_get_bucket_id)(void *ctx, u32 ns, u64 lbn);
    int (*mseg_seg_type_data_update)(void *ctx, u32 seg, u16 aux);
    int (*mseg_seg_type_gc_update)(void *ctx, u32 seg, u16 aux);
    int (*mseg_seg_type_usb_update)(void *ctx, u32 seg, u16 aux);
    int (*check_rmap_entry_validity)(void *ctx, u32 pbn, u32 ns, u64 lbn);
};
static_assert(sizeof(struct qtf_callbacks) == QTF_NUM_CALLBACKS * sizeof(void *));

#define QTF_NAME_LEN 32

/* Filled by the map-segment layer, copied whole into the tree. */
struct qtf_params {
    u32 node_size;
    u32 wunit_size;
    u32 l1rec_size;
    u32 wunits_per_aggr;
    u32 first_key;
    u32 last_key;
    u32 last_real_key;
    u64 max_val;
    u32 loc_limit;
    u32 cache_low;
    u32 cache_high;
    u32 cache_size;
    u64 log_start;
    u64 log_end;
    char node_cache_name[QTF_NAME_LEN];
    char list_cache_name[QTF_NAME_LEN];
    char ioctx_cache_name[QTF_NAME_LEN];
    u32 seed;
    void *ctx;
    u32 num_dus;
    u64 du_bytes;
    u32 reads_in_flight;
    u32 sparse;
    u32 wide;
    struct pxmdebug_ctrl *ctrl;
    u32 vk_gaps;
    u32 gap_period;
    u32 rsvd_entries;
    struct qtf_callbacks cb;
};

/* Life. */
int qtf_init(struct qtf_tree **out, const struct qtf_params *p);
void qtf_deinit(struct qtf_tree *t);

/* Lookups, updates, deletes. */
int qtf_lookup(struct qtf_tree *t, u32 key, u32 count, u32 *ns, u64 *vals, u32 *dattr, u32 flags,
               struct rmap_lookup_ctx *lctx);
/* Decodes and frees the node buffer; with both ns and vals null (the
 * mount's reads, whose context carries no outputs) the buffer stays with
 * the caller. */
void qtf_complete_rmap_read(struct qtf_tree *t, u32 first, u32 count, u32 *ns, u64 *vals, u32 *dattr,
                            void *buf, int status);
int qtf_modify(struct qtf_tree *t, u32 key, u32 old_key, u32 ns, u64 value, u8 cls, u32 dattr, int rebuild);
/* Empties key's entry when it still holds (ns, value), reading its node
 * in when it is not cached; the node is queued for the next sync. */
int qtf_drop_key(struct qtf_tree *t, u32 key, u32 ns, u64 value);
/* The same, with the node read in outside the cache's slots when outside
 * is set (as the rebuild's own changes are). */
int qtf_drop_key_at(struct qtf_tree *t, u32 key, u32 ns, u64 value, int outside);
int qtf_del_node(struct qtf_tree *t, u32 key);
int qtf_is_node_deleted(struct qtf_tree *t, u32 key);

/* Node buffers. */
int qtf_alloc_l0_node(struct qtf_tree *t, void **buf, int outside);
void qtf_free_l0_node(struct qtf_tree *t, void *buf);
void qtf_init_entries(struct qtf_tree *t, void *entries, u32 count);
int qtf_check_init_entries(struct qtf_tree *t, const void *entries, u32 count);

/* Accessors. Any output of qtf_get_node_info may be null; -2 when the slot
 * is past the tree or its node has no place on flash. */
int qtf_get_node_info(struct qtf_tree *t, u32 slot, u32 *crc, u32 *loc, u64 *seq, u32 *hdr, u16 *entries,
                      u16 *flags, u16 *priv);
u32 qtf_max_nodes(struct qtf_tree *t);
u32 qtf_entries_per_node(struct qtf_tree *t);
u32 qtf_get_max_key(struct qtf_tree *t);
u32 qtf_last_real_key(struct qtf_tree *t);
u32 qtf_get_cur_l0_nodes(struct qtf_tree *t);
void qtf_get_seqs(struct qtf_tree *t, u64 *log_start, u64 *last_seq);
void qtf_update_max_nodes_l0_gc(struct qtf_tree *t, u32 n);
u32 qtf_l0_entry_size(u32 sparse, u32 wide);
u32 get_l0_du_index(struct qtf_tree *t, u32 loc);
u64 qtf_mem_usage(struct qtf_tree *t);
bool qtf_is_l0_node_pressure(struct qtf_tree *t);

/* Sync, relocation, compaction (one writer: the collapse thread). */
int qtf_sync(struct qtf_tree *t);
int qtf_relocate_wnode_range(struct qtf_tree *t, u32 first_unit, u32 count, int use_a);
int qtf_relocate_hdr_wnode_range(struct qtf_tree *t, u32 first_slot, u32 count);
int qtf_gc_hdr(struct qtf_tree *t);
/* Checks a node (is_hdr 0, against expected) or an L1 record (is_hdr 1,
 * against its own bytes 0-3); 0, -5 on a CRC mismatch, -22 for a node
 * with an impossible value. */
int qtf_check_crc32(struct qtf_tree *t, const void *buf, u32 expected, int is_hdr, u32 *calc);
u32 get_max_qtf_sync(struct qtf_tree *t);

/* Mount. Its asynchronous node reads hand mseg_read a lookup context with
 * null outputs; the context's completion runs after qtf_complete_rmap_read.
 * The workers are the forward map's num_init_thrs. */
int qtf_read_log(struct qtf_tree *t, int load_nodes);
int qtf_dump(struct qtf_tree *t, char *buf, int size);
void wl_ctx_fill_template_rmap_l0(struct btu_device *dev, void *tmpl, u32 len);
void wl_ctx_fill_template_rmap_l1(struct btu_device *dev, void *tmpl, u32 len);
int is_wl_template_record_rmap_l1(struct btu_device *dev, const void *buf);

/* Virtual keys, segment markers, cache checks. */
int qtf_add_virt_key(struct qtf_tree *t, u32 key, u32 ns, u64 value);
int qtf_check_virt_key_gc_thres(struct qtf_tree *t);
int qtf_get_dataseg_flags(struct qtf_tree *t, u32 key);
/* The marker a data segment's node carries (-8, -9, -3 or 0). */
s64 get_segment_special_lbn(struct qtf_tree *t, u32 blks_per_seg, u32 seg);
int qtf_validate_cache(struct qtf_tree *t);
int qtf_next_cache_val(struct qtf_tree *t, u32 *key, u32 *ns, u64 *val, u32 *dattr);

/* The bookkeeping callbacks (slots 6-18 except the data movers), with the
 * btu_device as ctx; the map-segment layer puts them in the table. */
int seg_validate(void *ctx, u32 unit);
int seg_invalidate(void *ctx, u32 unit);
int l0_seg_check(void *ctx, u32 key, u32 ns, s64 lbn, u32 *out, u64 seq, int quiet);
void l0_seg_cache_full(void *ctx);
int process_lbn(void *ctx, u32 key, u32 ns, u64 lbn, u8 cls, u32 attr_word, u32 dattr, u16 aux);
int mseg_node_done(void *ctx, u32 node);
u32 mseg_get_dataseg_from_key(void *ctx, u32 key);
int get_sgseq_from_ndnum(void *ctx, u32 loc, u32 *seq);
u32 mseg_get_bucket_id(void *ctx, u32 ns, u64 lbn);
int mseg_seg_type_data_update(void *ctx, u32 seg, u16 aux);
int mseg_seg_type_gc_update(void *ctx, u32 seg, u16 aux);
int mseg_seg_type_usb_update(void *ctx, u32 seg, u16 aux);
int check_rmap_entry_validity(void *ctx, u32 pbn, u32 ns, u64 lbn);

/* The metadata log's answers until it exists: nothing pending in its
 * buffer, no skipped delayed writes, collapse requests counted. */
int lookup_lbn_in_mtbuf(struct btu_device *dev, u32 ns, u64 lbn, u32 old_pbn);
int btu_mt_dw_skipped(struct btu_device *dev);
void btu_meta_collapse(struct btu_device *dev);
u32 btu_meta_collapse_requests(struct btu_device *dev);
/* Queues the deletion record of the segment whose first block is
 * seg_first_pbn; uncredited: the caller holds no credit for it. */
int btu_write_del_seg_log(struct btu_device *dev, u32 seg_first_pbn, u32 uncredited);

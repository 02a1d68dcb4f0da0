/* Map segments: where the reverse map's L0 nodes and L1 records live on
 * flash. Every unit is written in `map_copies` copies side by side through
 * the mirrored metadata I/O; a node is proved by the CRC its record keeps,
 * an L1 record by its own first word. The tree never touches flash: these
 * are the callbacks it is given and the entry points the FTL calls. */
#pragma once

#include <atomic>

#include "ftl/src/core/btu_dev.h"
#include "kplat/list.h"
#include "kplat/lock.h"
#include "ftl/src/rmap/qtree_flash.h"
#include "ftl/src/seg/btu_segh.h"

struct nio;
struct raid1_cfg;
struct btu_segh;
struct qtf_tree;
struct seq_file;

#define MSEG_SYNC_CTXS 128u
#define MSEG_DPP_POOL_ID 5u
#define MSEG_NAME_LEN 32u
#define MSEG_STATS_SLICES 64u
#define MSEG_STATS_SLICE 256u
#define MSEG_STATS_LEN (MSEG_STATS_SLICES * MSEG_STATS_SLICE)
#define MSEG_CACHE_MAX 8192u


/* mflag: the segment record's aflag word */
#define MSEG_MF_MOVE 0x1u
#define MSEG_MF_DATA 0x2u
#define MSEG_MF_GC 0x4u

/* Node locations the tree keeps for nodes not on flash. */
#define MSEG_LOC_NONE 0xFFFFFFFEu
#define MSEG_LOC_DELETED 0xFFFFFFFCu

/* Per level: CE, UE, WE, PErased, IO. */
enum { MSEG_E_CE, MSEG_E_UE, MSEG_E_WE, MSEG_E_PERASED, MSEG_E_IO, MSEG_E_COUNT };

/* One segment of a level on its list. */
struct mseg_node {
    struct btu_segh *seg;
    struct list_head link;
    std::atomic<u64> pending_bad;           /* bit i: erase block i failed a write */
};
static_assert(sizeof(struct mseg_node) == 32);

/* One level of map segments (L0 nodes or L1 records). */
struct mseg_set {
    u32 next_seq;
    u32 nsegs;
    u32 gc_thres;
    u32 type;                               /* SEG_TYPE_RMAPL0 or SEG_TYPE_RMAPL1 */
    u32 last_pool;
    wait_queue_head_t wq;
    std::atomic<u32> pending;
    struct mseg_node *active;
    struct nio *wnio;
    const void *wsrc;
    int wstatus;                            /* of the copy set last written */
    u32 wpos;                               /* next WB to write */
    struct mseg_node *rd_node;              /* L1 at mount */
    u32 rd_pos;
    struct list_head segs;
    struct list_head free;
    struct mseg_node *nodes;                /* the preallocated nodes */
    u32 limit;
    struct raid1_cfg *rcfg;
    std::atomic<u32> gc_due;
    u32 rderr, gc_ok, gc_fail, gc_inval, skipped;
    spinlock_t lock;
    u32 fixup_rd;
    u32 dpp_pool;
    u32 dpp_made;
    std::atomic<u32> errs[MSEG_E_COUNT];
};

/* What an asynchronous reverse-map read hands back: the caller's
 * completion and argument first; the tree stores its outputs after them. */
typedef void (*rmap_read_done_fn)(struct btu_device *dev, int status, void *arg);
struct rmap_lookup_ctx {
    rmap_read_done_fn done;
    void *arg;
    u32 *ns;
    u64 *values;
    u32 *attrs;
};

/* Tracking record of one rmap I/O context. */
#define RMAP_IOT_INUSE 0x1u
#define RMAP_IOT_ASYNC 0x2u
struct rmap_read_track {
    u32 flags;
    u32 node;
    u32 first;
    u32 crc;
    u32 count;
    u32 pad;
    u32 *ns;
    u64 *values;
    u32 *attrs;
    void *node_buf;
    struct btu_device *dev;
    rmap_read_done_fn done;
    void *arg;
};
static_assert(sizeof(struct rmap_read_track) == 80);

/* The reverse-map state area of an instance. */
struct btu_mseg_ctx {
    struct mseg_set l0, l1;
    u32 l1_hdr_gen;
    u32 l0_low_seq;
    u32 entry_size;
    u32 node_size;
    u32 cnode_size;                         /* without the ECC blocks' entries */
    u32 ecc_fb_per_wb;
    u32 write_unit;
    u32 l1rec_size;
    u32 l1_entries_per_seg;
    u32 cache_size;
    u64 log_start, log_end;
    struct qtf_tree *tree;
    char names[3][MSEG_NAME_LEN];

    /* Reads. */
    u32 iot_cnt;
    struct nio **async_iot;
    struct nio *sync_iot[MSEG_SYNC_CTXS];
    struct nio *l1_iot;
    spinlock_t iot_lock;
    u32 async_inflight;
    u64 async_total;
    u32 log_read;
    u8 strict;                              /* strict check: no column repair */

    /* The last node that failed its CRC (debug flag bit 0). */
    spinlock_t cap_lock;
    u32 cap_node;
    u8 *cap_buf;

    /* Staging of the register files, one reader at a time each. */
    u8 *dump;                               /* ns ids, values, attributes of one node */
    u32 dump_node, dump_valid;
    u32 cache_cursor;
    char *stats_text;
    u32 stats_len;
    struct mutex dump_lock, stats_lock;
    struct vreg regs[6];
    u32 regs_made;

    /* Statistics. */
    std::atomic<u64> del_lbn_resolved;
    std::atomic<u64> ns_check_failed;
    std::atomic<u64> virt_inval_seq;
    std::atomic<u64> virt_inval_fmap;
    u32 max_nsid;

    /* Between begin_mseg_write_hdr and end_mseg_write_hdr. */
    u32 l1_wip;

    /* The word-line fix-up's picks at a dirty mount: the last written
     * segment of each level (0 none), and whether the fix-up runs. */
    u32 wlfix_seg[2];
    u32 wlfix_running;

    /* Set when the collapse thread is to stop: collection ends early. */
    u32 stop_gc;
};

/* The generation module's debug flags: bit 0 keeps a failed node's read
 * buffer, bit 1 freezes the card on a strict node mismatch. */
extern u64 dflags;

/* GC reads kept in flight per pool, added to the rmap I/O contexts. */
u32 num_gc_rmap_async_read(struct btu_device *dev);

/* Map entries per metadata-log segment. */
u32 btu_mtseg_segmaps(struct btu_device *dev);

/* Geometry of the map segments (all integer arithmetic); the sizes are
 * filled into ctx from the device by mseg_geometry. */
void mseg_geometry(const struct btu_device *dev, struct btu_mseg_ctx *m);
/* Bytes at a WB's end that hold no data: ECC read blocks and metadata rows. */
u32 mseg_wb_reserve(const struct btu_device *dev);
u32 mseg_node_to_wb(const struct btu_device *dev, u32 node);
u32 mseg_node_pos(const struct btu_device *dev, u32 node);
u32 mseg_loc_to_wb(const struct btu_device *dev, u32 loc);
u32 mseg_wb_to_loc(const struct btu_device *dev, u32 wb);
static inline u32 mseg_seg_of_wb(const struct btu_device *dev, u32 wb) { return wb / dev->wbs_per_seg; }
/* WBs one copy set takes. */
u32 mseg_wbs_per_set(const struct btu_device *dev);
u32 mseg_nodes_per_seg(const struct btu_device *dev);
/* The segment record holding WB wb, or null beyond the table. */
struct btu_segh *mseg_seg_rec(struct btu_device *dev, u32 wb);
/* The empty entry of the instance's form, tested and written. */
bool mseg_entry_is_empty(const struct btu_mseg_ctx *m, const u8 *e);
void mseg_entry_fill_empty(const struct btu_mseg_ctx *m, u8 *e, u32 count);
/* A map segment's sequence (its header's own sf_seq_no counts header
 * writes), and an L1 segment's header generation and end marker: the
 * header's last three user words, which the erase-block state nibbles
 * leave free while a segment has at most 8 erase blocks (checked at
 * start-up). */
static inline u32 mseg_seq(const struct btu_segh *s) { return s->uf_data1; }
static inline void mseg_set_seq(struct btu_segh *s, u32 q) { s->uf_data1 = q; }
static inline u32 mseg_l1_gen(const struct btu_segh *s) { return s->uf_data2; }
static inline u32 mseg_l1_end(const struct btu_segh *s) { return s->uf_data3; }
static inline void mseg_set_l1_hdr(struct btu_segh *s, u32 gen, u32 end)
{
    s->uf_data2 = gen;
    s->uf_data3 = end;
}
/* Units of a level's segment: nodes for L0, L1 entries for L1. */
u32 mseg_full_count(struct btu_device *dev, const struct mseg_set *set);
/* Read and write completions of the L0 mirror. */
void node_read_done(struct nio *nio, void *buf, u32 status, void *priv);
void node_write_done(struct nio *nio, int error, void *priv);

/* Callbacks of the tree; ctx is the btu_device. */
int mseg_read(void *ctx, void *node, u32 loc, u32 crc, u32 first, u32 count, struct rmap_lookup_ctx *lctx);
int mseg_write(void *ctx, void *data, u32 *out, u32 tag);
int mseg_write_hdr(void *ctx, void *rec, u32 *out, u32 tag);
int begin_mseg_write_hdr(void *ctx);
int end_mseg_write_hdr(void *ctx);
int l1rec_read_node_log(void *ctx, void *rec, u32 *out);

/* One copy set of either level: retried at the next erase block, segment
 * after segment, until it lands; sleeps, so never from atomic context. */
int m_write1(struct btu_device *dev, const void *data, u32 *out, struct mseg_set *set);

/* Start-up and shutdown. */
int btu_rmap_init(struct btu_device *dev);
int btu_rmap_deinit(struct btu_device *dev);
int btu_map_init(struct btu_device *dev, struct mseg_set *set, u32 limit, u32 type);
void btu_map_deinit(struct btu_device *dev, struct mseg_set *set);
int map_fix_l1rec(struct btu_device *dev);
/* The six register files of the reverse map. */
int btu_rmap_proc_init(struct btu_device *dev);
void btu_rmap_proc_deinit(struct btu_device *dev);

/* Entry points of the FTL into the reverse map. */
int btu_rmap_read(struct btu_device *dev, u32 pbn, u32 count, u32 *ns, u64 *values, u32 *attrs,
                  struct rmap_lookup_ctx *lctx);
int btu_rmap_read_log(struct btu_device *dev, void *arg);
int btu_rmap_sync(struct btu_device *dev);
int btu_rmap_add(struct btu_device *dev, u32 key, u32 ns, u64 lbn, u8 attr, u32 dattr, u32 rebuild, u32 old);
/* The rebuild's replay moving (ns, lbn) off the physical block old: old's
 * entry goes while it still names the lbn. */
int btu_rmap_drop_old(struct btu_device *dev, u32 old, u32 ns, u64 lbn);
int btu_rmap_del_node(struct btu_device *dev, u32 key);
int btu_rmap_is_node_deleted(struct btu_device *dev, u32 key);
u32 btu_get_dataseg_target(struct btu_device *dev, u32 key);
int btu_rmap_cache_verify(struct btu_device *dev);
u64 btu_rmap_mem_usage(struct btu_device *dev);

/* Collection, retention and bad marking. */
u32 check_map_gc(struct btu_device *dev, struct mseg_set *set);
int replace_map_seg(struct btu_device *dev, struct mseg_set *set);
int btu_rmap_gc(struct btu_device *dev);
int l1rec_seg_gc(struct btu_device *dev);
int mseg_mark_bad(struct btu_device *dev, struct mseg_node *n);
int btu_rmap_l0_retention_reloc(struct btu_device *dev, struct btu_segh *seg);
int btu_rmap_l1_retention_reloc(struct btu_device *dev, struct btu_segh *seg);


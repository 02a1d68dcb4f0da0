/* Segments and pools: one pool per DU with its five trees, the instance's
 * segment accounting, the erase thread that turns dirty segments free
 * again, allocation and freeing, passive segments and the GC triggers. */
#pragma once

#include <atomic>

#include "ftl/src/core/btu_dev.h"
#include "ftl/src/pool/btu_wearlvl.h"
#include "diagnostic/vreg.h"
#include "kplat/lock.h"
#include "kplat/sched.h"
#include "kplat/types.h"

struct btu_pool {
    u32 number;
    u32 first_seg, last_seg;
    u32 free;
    u32 used;
    u32 dirty;
    std::atomic<u32> total;
    u32 meta_alloc, meta_freed;
    u32 map;
    u32 max_ec;
    struct seg_tree t[BTU_TREES];
    struct nio *erase_rq;
    u32 erasing;
    spinlock_t lock;
    u32 alloc_seq;
    u32 wl_hits, wl_misses, wl_last;
    u32 max_ec_seg;
    u32 all_bad_mask;
    u32 unusable;
    u32 blk_v, blk_d, blk_u, unblk_d, unblk_u;
    std::atomic<u32> sos;
};

/* The private area of a pool's erase request. */
struct fseg_erq {
    struct btu_device *dev;
    struct btu_segh *seg;
    u32 pool;
    u32 unstable;           /* waits for a stabilised word line */
    struct nio *next;       /* completion list, newest first */
};

/* Word-line fix-up entries of a pool: D, G per plane, U on plane 0. */
struct fseg_wlfix {
    u32 d[2], g[2], u;
};

#define FSEG_DELAYED_PER_POOL 16

/* The instance's segment accounting. */
struct btu_seg_acct {
    spinlock_t lock;
    u32 npools, segs_per_pool, nsegs;
    struct btu_pool *pools;
    std::atomic<u32> passive, usb_passive, bad;
    u32 ee_pools;
    u32 total_dirty;
    u64 erase_skip[2];
    std::atomic<u32> free;
    std::atomic<u32> free_bbr_ebs, free_bad_ebs;
    std::atomic<s32> inflight;
    wait_queue_head_t free_wq;
    struct nio *comp_list;
    std::atomic<u32> comp_cnt;
    wait_queue_head_t eth_wq;
    struct task_struct *eth;
    int eth_err;
    u32 free_slots, max_slots;
    u32 erased;
    u32 *delayed;
    u32 delayed_cnt;
    std::atomic<u32> forced_sos;
    u32 rdwl_ready;
    u32 dead_slice_pools;
    u32 bad_du_free, bad_du_erased;
    u32 rr;                 /* pool the round robin starts after */
    u32 shutdown_min;
    u32 ec_window, seq_window;
    u64 erase_pending[2];   /* under the active-segment lock */
    std::atomic<u32> gc_started;
    std::atomic<u32> mapped_blks;
    struct fseg_wlfix *wlfix;
    struct vreg reg_alloc, reg_pools, reg_wrwl;
};

static inline struct btu_seg_acct *fseg_acct(struct btu_device *dev) { return dev->acct; }
static inline struct btu_pool *fseg_pool(struct btu_device *dev, u32 p) { return &dev->acct->pools[p]; }
static inline struct btu_segh *fseg_seg(struct btu_device *dev, u32 s) { return &dev->segh.segs[s]; }
u32 btu_seg_data_cap(const struct btu_device *dev);
u32 btu_seg_usb_cap(const struct btu_device *dev);

/* Pools and their accounting; 0 or -12 (or a registration's error). */
int btu_fseg_init_ds(struct btu_device *dev);
void btu_fseg_deinit_ds(struct btu_device *dev);
u32 get_total_free_segs(struct btu_device *dev);
u32 get_total_dirty_segs(struct btu_device *dev);
bool btu_seg_has_valid_user_data(struct btu_device *dev, struct btu_segh *seg);
void log_invalid_seg_target_info(struct btu_device *dev, struct btu_segh *seg, u32 l1_state, u32 err_pbn,
                                 int status);
void btu_fseg_wake_eth(struct btu_device *dev);

/* Allocation and freeing. */
struct btu_segh *btu_get_free_seg(struct btu_device *dev, u32 kind, u32 pool, u32 end, u32 trees);
int btu_mark_dirty(struct btu_device *dev, struct btu_segh *seg);
int btu_mark_zombie(struct btu_device *dev, struct btu_segh *seg);
int process_bad_du_seg(struct btu_device *dev, struct btu_segh *seg);
int btu_mark_dirty_free_segs_from_pool(struct btu_device *dev, u32 pool);
/* Pool dirty + 1 under the accounting lock, the erase thread woken when
 * that made the pool ready. */
void fseg_count_dirty(struct btu_device *dev, struct btu_pool *p);

/* Passive segments. */
int btu_pseg_init(struct btu_device *dev);
void btu_pseg_deinit(struct btu_device *dev);
void btu_set_passive(struct btu_device *dev, struct btu_segh *seg);
void btu_set_usb_passive(struct btu_device *dev, struct btu_segh *seg);
void btu_clear_active_set_passive(struct btu_device *dev, struct btu_segh *seg);

/* GC triggers. */
void check_gc_triggers(struct btu_device *dev);
void check_gc_sos_triggers(struct btu_device *dev, u32 pool, int force);
u32 btu_gc_passive_threshold(struct btu_device *dev);
u32 btu_gc_effective_used(struct btu_device *dev);

/* The erase thread. */
int btu_fseg_init_thread(struct btu_device *dev);
void btu_fseg_deinit_thread(struct btu_device *dev);
int erase_thread_fn(void *arg);
int btu_erase_pools(struct btu_device *dev);
void seg_erase_callback(struct nio *rq, int status);
int seg_erase_complete_one(struct nio *rq);
void delayed_seg_flush(struct btu_device *dev);
void btu_fseg_rdwl_update_thr(struct btu_device *dev);
u32 btu_fseg_shutdown_min(struct btu_device *dev);
/* The per-EB scan shared by the erase build and its completion: nibble of
 * one EB from its bad slices (1, 2 or 3). */
u32 fseg_eb_nibble(struct btu_device *dev, u16 bad);
bool fseg_eb_erasable(struct btu_device *dev, u16 bad);
bool fseg_mb_seg_to_bad_du(struct btu_device *dev, struct btu_pool *p, struct btu_segh *seg);
void fseg_set_nibble(struct btu_segh *seg, u32 eb, u32 v);
u32 fseg_get_nibble(const struct btu_segh *seg, u32 eb);
void fseg_delayed_add(struct btu_device *dev, u32 segno);
/* Answers the word-line question in place of the scheduler when set
 * (tests of the erase path on cards without word-line contexts). */
typedef int (*btu_fseg_unstable_fn)(struct btu_device *dev, struct nio *rq);
extern btu_fseg_unstable_fn btu_fseg_unstable_hook;

/* The header writer of the segment-header layer, reached through one call
 * (mode 1 synchronous, 2 queued). */
int btu_fseg_write_header(struct btu_device *dev, struct btu_segh *seg, u32 mode);
typedef int (*btu_fseg_hdr_writer_fn)(struct btu_device *dev, struct btu_segh *seg, u32 mode);
extern btu_fseg_hdr_writer_fn btu_fseg_hdr_writer;

/* The register files. */
int show_alloc_stats(struct seq_file *s, struct vreg *r, s64 *pos);
int show_pools(struct seq_file *s, struct vreg *r, s64 *pos);
int show_wrwl(struct seq_file *s, struct vreg *r, s64 *pos);
int write_wrwl_stats(struct vreg *r, u64 val, const char *buf, size_t len);

/* The later layers this one calls: the map layer, the GC queue, the
 * bad-block handler's work queue and the metadata log. */
int get_segment_special_lbn(struct btu_device *dev, u32 segno);
void btu_trans_max_nodes(struct btu_device *dev, u32 *a, u32 *b);
u32 btu_trans_node_size(struct btu_device *dev);
u64 btu_trans_get_l4size(struct btu_device *dev);
/* Fixed answers of the three above, for an instance run without its
 * forward map (the erase thread's tests); null answers from the map. */
struct btu_trans_sizes {
    u32 nodes_a, nodes_b, node_size;
    u64 l4size;
};
extern const struct btu_trans_sizes *btu_trans_sizes_fixed;
u32 btu_trans_l0_nodes_per_seg(struct btu_device *dev);
void gc_enque_rq(struct btu_device *dev, u32 a, u32 b, u32 c, u32 kind);
int add_wl_work(void *ctx, u32 eb, u32 mode);
/* Asks the log's writer for a commit (sync 0) or a commit and sync; kind 2
 * returns at once, kinds 3 to 5 (1 waits as 5) when the writer served it;
 * -22 for any other kind. */
int btu_initiate_metalog_collapse(struct btu_device *dev, u32 sync, u32 kind);
void btu_rebuild_seg_done(struct btu_device *dev, u32 segno);

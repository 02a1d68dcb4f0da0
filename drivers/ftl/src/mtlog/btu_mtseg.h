/* The metadata log of one FTL instance: the on-flash entry formats, the
 * map-update ring the producers fill, the writer's staging and stripes, the
 * segment chain, the replay and the collapse. Every map change is queued in
 * the ring, written as a CRC'd, sequence-numbered entry (each 16-byte piece
 * twice) and only then applied to the reverse map and completed.
 *
 * This header is shared by the log's roles (records, writer, stripes, chain,
 * replay, collapse, start-up); each role keeps its private helpers in its own
 * folder below this one. */
#pragma once

#include <atomic>

#include "ftl/src/core/btu_dev.h"
#include "kplat/list.h"
#include "kplat/lock.h"
#include "kplat/sched.h"
#include "kplat/types.h"

struct nio;
struct btu_segh;
struct seq_file;
struct vreg;

/* ---- Entries on flash ----------------------------------------------------- */

#define MT_ENTRY_HDR_SZ 16u
#define MT_BASE_ENTRY_SZ 32u
#define MT_SPARSE_ENTRY_SZ 64u
#define MT_PIECE_SZ 16u                 /* unit of the duplication */
#define MT_COPIES 2u

#define MT_FLAG_ATTR 0x8000u            /* attribute layouts with atomic support */
#define MT_FLAG_FILLER 0x8008u
#define MT_SEQ_NONE (~0ull)
#define MT_TEMPLATE_PBN 0xFFFFFFFFu
#define MT_TEMPLATE_DATTR 0xF0F0F0F0u

/* Record pbns with a meaning of their own. */
#define MT_PBN_VOID 0u
#define MT_PBN_DELETE 1u

/* Special records of namespace 0 carry these lbns. */
#define MT_LBN_SPECIAL_MIN (-9ll)
#define MT_LBN_SPECIAL_MAX (-3ll)
#define MT_LBN_SEG_DELETE (-6ll)

/* Metalog attributes: the grouping word of a map-update record. */
#define MTLOG_ATTR_DEFAULT 1u
#define MTLOG_ATTR_BIO_START 2u
#define MTLOG_ATTR_BIO_END 4u
#define MTLOG_ATTR_BIO_ONE 6u
#define MTLOG_ATTR_EMPTY 8u
#define MTLOG_ATTR_GC 16u
#define MTLOG_ATTR_BB_RELOC 32u
#define MTLOG_ATTR_SPECIAL 64u

/* Atomic groups that do not fit wait for a fresh buffer up to this size. */
#define MT_MAX_ATOMIC_MAPS 8u

enum mt_layout {
    MT_LAYOUT_BASE_PLAIN = 0,           /* 2 records of 8 bytes */
    MT_LAYOUT_BASE_ATTR = 1,            /* 1 record of 16 bytes */
    MT_LAYOUT_SPARSE_PLAIN = 2,         /* 3 records of 16 bytes */
    MT_LAYOUT_SPARSE_ATTR = 3,          /* 2 records of 24 bytes */
};

struct __attribute__((packed)) mtlog_entry_hdr {
    u32 crc;                            /* over bytes 4..end */
    u16 count;                          /* plain layouts: count is the u32 at 4 */
    u16 flags;
    u64 seq;
};
static_assert(sizeof(struct mtlog_entry_hdr) == MT_ENTRY_HDR_SZ);

struct __attribute__((packed)) mtlog_base_rec {
    u32 lbn;
    u32 pbn;
};
struct __attribute__((packed)) mtlog_base_attr_rec {
    u32 lbn;
    u32 pbn;
    u32 dattr;
    u32 zero;
};
struct __attribute__((packed)) mtlog_sparse_rec {
    u64 lbn;
    u16 ns;
    u8 cls;
    u8 zero;
    u32 pbn;
};
struct __attribute__((packed)) mtlog_sparse_attr_rec {
    u64 lbn;
    u16 ns;
    u8 cls;
    u8 zero;
    u32 pbn;
    u32 zero2;
    u32 dattr;
};

struct __attribute__((packed)) mtlog_base_entry {
    struct mtlog_entry_hdr h;
    union {
        struct mtlog_base_rec r[2];
        struct mtlog_base_attr_rec a[1];
    };
};
struct __attribute__((packed)) mtlog_sparse_entry {
    struct mtlog_entry_hdr h;
    union {
        struct mtlog_sparse_rec r[3];
        struct mtlog_sparse_attr_rec a[2];
    };
};
static_assert(sizeof(struct mtlog_base_entry) == MT_BASE_ENTRY_SZ);
static_assert(sizeof(struct mtlog_sparse_entry) == MT_SPARSE_ENTRY_SZ);

/* ---- The map-update ring ---------------------------------------------------- */

/* Caller kinds; credits are reserved per kind. */
enum {
    MT_KIND_RELOC = 1,
    MT_KIND_GC = 2,
    MT_KIND_BARRIER = 3,
    MT_KIND_SECTOR = 4,
    MT_KIND_HOST = 5,
    MT_KIND_DW_AGGR = 6,
    MT_KIND_DELETE = 7,
};

struct __attribute__((packed)) mt_map_buf_entry {
    u64 lbn;                            /* negative: special record */
    u32 pbn;
    u32 dattr;
    u16 ns;
    u8 cls;
    u8 zero;
    u16 mattr;                          /* metalog attribute */
    u16 zero2;
};
static_assert(sizeof(struct mt_map_buf_entry) == 24);

struct mt_update_map_desc;
typedef void (*mt_cb_fn)(void *arg, int status, u32 slot, struct mt_update_map_desc *desc);

struct mt_cb_buf_entry {
    mt_cb_fn fn;
    void *arg;
    u32 done;
    s32 status;
    u32 uncredited;
    u32 zero;
};
static_assert(sizeof(struct mt_cb_buf_entry) == 32);

struct mt_update_map_desc {
    struct mt_map_buf_entry *maps;
    u64 maps_sz;
    struct mt_cb_buf_entry *cbs;
    u64 cbs_sz;
    u32 *old_pbn;
    u64 old_pbn_sz;
    u32 *caller;
    u64 caller_sz;
    u32 half_payload;                   /* (W - E) / 2 */
    u32 rear;
    u32 front;
    u32 valid;
    u32 total;
    u64 reserved_ever;
    u64 rmap_added;
    u64 rmap_skipped;
    u64 last_synced;                    /* shown only */
    u64 sunk_total;
    u64 sunk_cnt;
    u32 ring_size;                      /* 16 x half payload / 24 */
    spinlock_t lock;
    u8 *rd_buf[2];                      /* the replay's two copies */
};

/* ---- Threads ---------------------------------------------------------------- */

struct mt_thread_rec {
    struct list_head link;
    struct task_struct *task;
    int err;                            /* of the creation */
    struct btu_device *dev;
    wait_queue_head_t wq;
    std::atomic<u32> req;               /* collapse thread: the collapse request */
    u32 flag2;
    spinlock_t lock;
    std::atomic<u32> published;         /* writer: valid count as last published */
    u32 stop;                           /* told to stop (kthread_stop or the caller's own loop) */
};

/* ---- Stripes ---------------------------------------------------------------- */

#define MT_STRIPE_OPEN 0x1u
#define MT_STRIPE_COMMITTED 0x10u
#define MT_STRIPE_ISSUED 0x100u
#define MT_STRIPE_FAILED 0x1000u
#define MT_MAX_STRIPES 8u               /* n / 2 for up to 16 read units a row */

struct mt_metastripe {
    std::atomic<u32> state;
    u64 start;                          /* all ones when none */
    u8 *dram;                           /* the write block's host image */
    struct nio *req;
    u32 status;                         /* nibble of the last commit */
};

/* ---- The segment chain ------------------------------------------------------- */

#define MT_CHAIN_NODES 16u
#define MT_MAX_EBS_PER_SEG 64u

struct mt_chain_node {
    struct btu_segh *seg;
    u32 collapse_mark;
    u64 first_seq;                      /* all ones until the first entry */
    std::atomic<u64> bad_eb;            /* bit i: erase block i to mark bad at release */
    struct list_head link;
};

/* Replay states. */
#define MT_REPLAY_READING 1u
#define MT_REPLAY_DONE 2u
#define MT_REPLAY_DAMAGED 4u
#define MT_REPLAY_EMPTY 8u

/* Request and acknowledge bits. */
#define MT_REQ_COMMIT 0x1u
#define MT_REQ_COMMIT_SYNC 0x2u
#define MT_REQ_KIND(k) (1u << (k))      /* kinds 3..5 */
#define MT_REQ_MASK 0x3Fu

/* ---- The log context ---------------------------------------------------------- */

struct btu_mtlog_ctx {
    struct btu_device *dev;
    struct pxmdebug_ctrl *ctrl;

    /* Geometry, fixed at start-up. */
    u32 wb_size;                        /* W */
    u32 ecc_bytes;                      /* E */
    u32 rb_size;                        /* R */
    u32 unit;                           /* U, the column width */
    u32 ncols;                          /* n = R / U */
    u32 rows;                           /* (W - E) / R */
    u32 nstripes;                       /* n / 2 */
    u32 stripe_bytes;                   /* (W - E) / (n / 2) */
    u32 entry_size;                     /* 32 or 64 */
    enum mt_layout layout;
    u32 atomic_support;                 /* feature bit 10 */
    u64 lblks;                          /* logical blocks: lbns above lblks - 1 sign-extend */
    u32 seed;
    u32 meta_copies;

    /* ---- writer (ring, staging, force wake, requests) ---- */
    struct mt_thread_rec wr_thread;
    int rl_id;                          /* the "MTL" limiter */
    struct mt_update_map_desc *desc;
    u8 *stg_base;                       /* rows x U bytes */
    u8 *stg_unissued;
    u8 *stg_wpos;
    u8 *stg_end;
    u32 stg_first;                      /* ring index of the first unissued record; -1 */
    u32 grp_remainder;
    u64 last_seq;                       /* last sequence written (or read at replay) */
    u32 hist[4];
    u64 hist_cnt;
    std::atomic<u32> pending_upcalls;
    u64 upcall_idx;
    spinlock_t upcall_lock;
    std::atomic<u32> cb_done;
    u64 recycle_idx;
    std::atomic<u32> req_bits;
    std::atomic<u32> ack_bits;
    wait_queue_head_t ack_wq;
    std::atomic<s32> fw_pending;
    u64 fw_time;                        /* microseconds */
    u64 fw_cleared, fw_yield;           /* the spin counters are the stripes' */
    u32 collapse_commit_busy;
    u32 deferred_update;
    int timer_id;                       /* the delayed wake-up's scheduler timer */
    u64 maps_applied;
    u64 segdel_applied;
    u64 tmpl_seen;                      /* template records met */

    /* ---- stripes ---- */
    struct mt_metastripe stripe[MT_MAX_STRIPES];
    struct nio *sync_req;               /* opcode 2, n units */
    u64 seg_end;
    s32 cur_stripe;
    u8 *dram_wb[2];
    u32 dram_sel;
    std::atomic<u32> pending_commit[2];
    u8 *fill_buf;                       /* 2U zero bytes */
    std::atomic<u32> data_in_flight;
    s32 data_status;
    s32 last_failed_pool;
    u32 fail_status;
    std::atomic<u32> commit_failures;
    u64 wbs_started;
    u32 dws_skipped;
    spinlock_t dws_skipped_lock;
    u64 spin_path, nospin_path, spin_yields;
    /* stripes (i34b): the writer's exit repairs without waiting for a segment */
    u32 final_commits;

    /* ---- chain ---- */
    struct mt_chain_node nodes[MT_CHAIN_NODES];
    struct list_head spare_list;
    spinlock_t spare_lock;
    struct list_head seg_list;
    spinlock_t seg_lock;
    u32 seg_cnt, seg_hwm;
    struct list_head free_list;
    spinlock_t free_lock;
    u32 free_cnt, free_lwm;
    struct mt_chain_node *cur_node;
    u64 mt_rw_offset;                   /* next byte to write or read */
    u64 seg_seq;                        /* newest segment's chain sequence */
    u32 last_pool, last_seg;
    u32 free_waits[2];                  /* writer, collapse thread */
    u32 segs_skipped;
    u32 collapse_trigger;               /* meta_cmpct_tgr */

    /* ---- replay ---- */
    u8 replay_state;
    u64 end_first, end_last;            /* the end markers */
    u64 scan_first, scan_last;          /* sequences the replay found */
    u64 skipped_entries;
    struct nio *rd_req;
    u8 *split_buf;                      /* 2U bytes */
    /* Offset of the erase block an early-terminated write left at an
     * alternate location (0 for none: erase block 0 is the superblock's):
     * each of its write blocks is also read through a Sub-Bi-Read. */
    u64 rd_alt_eb;
    u32 rd_alt_reads;                   /* write blocks read that way */
    u32 rd_alt_slots;                   /* entries only that read gave */

    /* ---- collapse ---- */
    struct mt_thread_rec gc_thread;     /* req and wq: the collapse request and queue */
    u32 collapse_enabled;
    std::atomic<u32> collapse_running;
    std::atomic<u32> collapse_in_progress;
    u32 sync_limit;                     /* get_max_qtf_sync */
    u32 sync_cnt;
    u32 force_passive_cnt;
    u64 synced_mark;                    /* added + skipped at the last collapse */
    u64 l0_pressure;
    u64 collapses;

    /* ---- start-up ---- */
    struct vreg *stats_reg;             /* "meta_stats"; the context is its private data */
    u32 resources;                      /* steps done, undone in reverse */

    /* ---- chain and start-up: the segment choice and the shutdown ---- */
    u32 fast_pool_mode;                 /* the instance's fast-pool mode */
    u32 write_markers;                  /* the shutdown computes the end markers */
};

/* ---- Records (entries, templates, attributes) ---------------------------------- */

u32 mt_entry_size(const struct btu_device *dev);
enum mt_layout mt_layout_of(const struct btu_device *dev);
u32 mt_maps_per_entry(enum mt_layout l);
/* Fills the context's geometry and layout from the instance. */
void mt_ctx_geometry(struct btu_mtlog_ctx *ctx, struct btu_device *dev, u32 unit);
/* Number of records in an entry as its layout stores it (1 for a filler). */
u32 mt_entry_count(const struct btu_mtlog_ctx *ctx, const void *entry);
/* Ring slots an entry stands for: its count, 0 for a filler, which has no
 * slot of its own. */
u32 mt_entry_slots(const struct btu_mtlog_ctx *ctx, const void *entry);
bool mt_entry_is_filler(const void *entry);
/* Record i of an entry, decoded (base lbns above the last logical block
 * sign-extended; plain layouts give data attribute 0). */
void mt_entry_record(const struct btu_mtlog_ctx *ctx, const void *entry, u32 i, struct mt_map_buf_entry *out);
/* CRC over bytes 4..end with the instance seed. */
u32 mt_entry_crc(const struct btu_mtlog_ctx *ctx, const void *entry);
/* Appends one prepared entry at the staging write position. */
void mt_mtlog_write_base_crc(struct btu_device *dev, struct mtlog_base_entry *e);
void mt_mtlog_write_sparse_crc(struct btu_device *dev, struct mtlog_sparse_entry *e);
void mt_byteorder_base(void *buf, int dir, u32 len);
void mt_byteorder_base_crc(void *buf, int dir, u32 len);
void mt_byteorder_sparse(void *buf, int dir, u32 len);
void mt_byteorder_sparse_crc(void *buf, int dir, u32 len);
/* The template entry of the instance's layout, CRC set. */
void mt_template_entry(const struct btu_mtlog_ctx *ctx, void *entry);
void wl_ctx_fill_template_mtlog(struct btu_device *dev, void *buf, u32 len);
int is_wl_template_record_mtlog(struct btu_device *dev, const void *entry);
const char *debug_print_metalog_attributes(u32 value);
/* Duplication: len source bytes from p in the write-block image, each 16-byte
 * piece twice; returns the stripe position after the last byte. */
u64 mt_scramble(struct btu_mtlog_ctx *ctx, u8 *wb_image, u64 p, const u8 *src, u32 len);
/* Splits 2 x len stripe bytes into the two copies of len bytes each. */
void mt_unscramble(const u8 *src, u32 len, u8 *copy_a, u8 *copy_b);

/* ---- Writer (ring producers, thread, requests) --------------------------------- */

int btu_mtlog_reserve_entries(struct btu_device *dev, u32 n, u32 kind);
void btu_mtlog_return_entries(struct btu_device *dev, u32 n);
u32 get_map_buffer(struct btu_device *dev, u32 *first, u32 n);
struct mt_map_buf_entry *get_map_buf_from_index(struct btu_device *dev, u32 index);
struct mt_cb_buf_entry *get_cb_buf_from_index(struct btu_device *dev, u32 index);
u32 *get_old_parr_buf_from_index(struct btu_device *dev, u32 index);
u32 *get_caller_buf_from_index(struct btu_device *dev, u32 index);
void put_map_buffer(struct btu_device *dev);
void put_map_buffer_nowakeup(struct btu_device *dev);
void btu_hold_mtdesc(struct btu_device *dev);
void btu_release_mtdesc(struct btu_device *dev);
void btu_wakeup_metalog_thread(struct btu_device *dev);
void btu_mtlog_wake_mtw_thread_unconditional(struct btu_device *dev);
void btu_mtlog_force_wake_mtw_thread(struct btu_device *dev, u64 delay_us, u32 n);
int btu_do_metalog_update(struct btu_device *dev);
int qftl_do_metalog_update(struct btu_device *dev);
int mt_update_map_thread_fn(void *rec);
int mtlog_count_history_prediction_small(struct btu_device *dev);
/* The writer's stop test: kthread_stop or its own stop flag. */
bool mt_writer_should_stop(struct btu_mtlog_ctx *ctx);

/* ---- Application and completions ------------------------------------------------ */

int get_write_buffer(struct btu_device *dev, u32 *first, u32 *count);
void put_write_buffer(struct btu_device *dev, u32 first, u32 count, int result);
int mt_post_write_update(struct btu_device *dev, const void *entry, u32 first, u32 count);
/* The reverse map's add as the application reaches it (tests put refusals
 * in its place). */
extern int (*mt_rmap_add_fn)(struct btu_device *dev, u32 key, u32 ns, u64 lbn, u8 attr, u32 dattr, u32 rebuild,
                             u32 old);
void btu_do_upcalls_if_needed(struct btu_device *dev, int max, int nowake);
void qftl_do_upcalls_if_needed(struct btu_device *dev, int max);
void mt_do_cb_write_buffer(struct btu_device *dev, u64 first, u32 count, int status, int nowake);
/* Recycles done slots in ring order and returns their credits. */
void mt_recycle_done(struct btu_device *dev);
int mt_update_map_desc_init(struct btu_mtlog_ctx *ctx);
void mt_update_map_desc_deinit(struct mt_update_map_desc *desc);
int btu_meta_seg_retention_reloc(struct btu_segh *seg);
bool mt_collapse_thread_should_stop(struct btu_device *dev);
int btu_meta_stats(struct seq_file *s, struct vreg *r, s64 *pos);
/* lookup_lbn_in_mtbuf, btu_meta_collapse: declared in rmap/qtree_flash.h. */

/* ---- Stripes and commit ----------------------------------------------------------- */

int mt_issue_dw_request(struct btu_device *dev, u8 *buf, u32 len, u32 first);
int mt_commit_pending_and_handle_failure(struct btu_device *dev, int force);
int mt_flush_current_stripe(struct btu_device *dev);
int mt_force_commit_partial_stripes(struct btu_device *dev, int index);
void btu_finish_mt_update(struct btu_device *dev);
void mt_set_next_good_eb(struct btu_device *dev);
void setup_nio_for_start(struct btu_device *dev, u64 offset, int j);
void setup_nio_for_commit(struct btu_device *dev, int j);
void mt_commit_callback(struct nio *nio, int status);
void mt_dw_write_callback(struct nio *nio, int status);
void mt_spin_wait_handler(struct nio *nio, int status);
/* btu_mt_dw_skipped: declared in rmap/qtree_flash.h. */

/* ---- Segment chain ------------------------------------------------------------------ */

struct btu_segh *allocate_metalog_segment(struct btu_device *dev);
void populate_mtlog_dirty_list(struct btu_device *dev, u32 n);
int mt_mark_passive(struct btu_device *dev, struct btu_segh *seg);
int mt_set_next_wr_seg(struct btu_device *dev);
int mt_get_next_rd_seg(struct btu_device *dev);
int mt_sync_write(struct btu_device *dev);
int set_pool_alt_loc(struct btu_device *dev, u32 pool, u8 status);

/* ---- Replay ----------------------------------------------------------------------------- */

int btu_mtlog_read(struct btu_device *dev, struct mt_map_buf_entry *recs, u64 capacity, u32 *count);

/* ---- Collapse ---------------------------------------------------------------------------- */

/* btu_initiate_metalog_collapse: declared in pool/btu_fseg.h. */
int btu_mtlog_gc_init_thread(struct btu_device *dev);
int mt_collapse_thread_fn(void *rec);
int mt_commit_collapsed_data(struct btu_device *dev);
void mt_do_sync_collapse(struct btu_device *dev);

/* ---- Start-up and shutdown ---------------------------------------------------------------- */

int btu_mtlog_init_ds(struct btu_device *dev, u32 unit);
void btu_mtlog_deinit_ds(struct btu_mtlog_ctx *ctx, int write_markers);
int btu_mtlog_init_thread(struct btu_device *dev);
void btu_mtlog_deinit_thread(struct btu_mtlog_ctx *ctx);
void btu_mtlog_gc_deinit_thread(struct btu_mtlog_ctx *ctx);
int mt_create_worker_thread(struct btu_device *dev, struct mt_thread_rec *rec, int (*fn)(void *), const char *pattern);
void cleanup_mtlog_lists(struct btu_mtlog_ctx *ctx);
void mtlog_cleanup_rate_limit(struct btu_mtlog_ctx *ctx);
/* A log commit repair renews the failed pool's alternates itself once its
 * images are rewritten: a second renewal meanwhile would take the one Set-Alt
 * the scheduler accepts after the failure and leave the repair's refused. */
bool mt_repair_owns_pool(struct btu_device *dev, u32 pool);

/* Global settings. */
extern u32 meta_cmpct_tgr;              /* default 8 */
extern u32 use_fast_du_for_mlog;        /* default 0 */

static inline struct btu_mtlog_ctx *mt_ctx(struct btu_device *dev) { return dev->mtlog; }

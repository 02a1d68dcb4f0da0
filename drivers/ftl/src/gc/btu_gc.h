/* Garbage collection of an FTL instance: its state record, the GC and
 * retention threads, the request word that posters set, and the "gc"
 * register file. Everything GC needs while it runs is taken at set-up. */
#pragma once

#include <atomic>

#include "diagnostic/vreg.h"
#include "ftl/src/core/btu_dev.h"
#include "kplat/lock.h"
#include "kplat/types.h"

struct nio;
struct dmadesc;
struct ndm_zone_params;
struct pxm_bdev;
struct seq_file;
struct rmap_lookup_ctx;
struct btu_segh;

/* gc_request bits. */
#define GC_RQ_REGULAR 0x1u
#define GC_RQ_USB 0x2u
#define GC_RQ_USB_FORCED 0x4u
#define GC_RQ_SOS 0x8u
#define GC_RQ_VALID (GC_RQ_REGULAR | GC_RQ_USB | GC_RQ_SOS)

/* gc_mode */
#define GC_MODE_NONE 0u
#define GC_MODE_REGULAR 1u
#define GC_MODE_IDLE 2u

/* Movement kinds; each has P slots. */
#define GC_KIND_REG 0
#define GC_KIND_USB 1
#define GC_KIND_RET 2
#define GC_KINDS 3
#define GC_SETS 3

#define GC_PRODUCER_WAIT 0x8000
#define GC_DMA_POOL_ID 3
#define GC_SOS_CYCLE_LIMIT 4
#define GC_UNIT_EMPTY_LBN ((u64)-2)
#define GC_IOU_FLAG_BOUND 0x80
#define GC_WNIO_FLAGS 0x240
#define GC_WNIO_UNFILLED_OFFSET 0x3417BEEFull
/* Segment state bits GC keeps: the two-selection cool-down and a deletion
 * logged whose erase waits for the log's barrier. */
#define GC_SEG_COOL 0x30u
#define GC_SEG_DEL_PENDING 0x2000u

/* Counters of the "gc" file that are plain u32 counts. */
enum gc_ctr {
    GCC_SUCCESS, GCC_FAILED, GCC_REPEAT, GCC_COLLISION, GCC_LBN_SKIPPED, GCC_HUNT_DOWN, GCC_DU_SKIPPED, GCC_SOS,
    GCC_RET_FORCED, GCC_USB_SKIP_REF, GCC_USB_SKIP_SEQ, GCC_USB_SKIP_SECT, GCC_NO_VALID, GCC_SEGS, GCC_TIMES,
    GCC_REG_ERASE, GCC_USB_ERASE, GCC_BBR_WBS, GCC_BLOCKS_MOVED, GCC_RBLOCKS_MOVED, GCC_USB_SECTS_MOVED,
    GCC_USB_SECTS_MERGE, GCC_REC_M_HOT, GCC_REC_M_COLD, GCC_REC_CAP_DROP, GCC_DELETE_SEGS, GCC_BBR_PBN_READ,
    GCC_L4_GOT, GCC_L4_DROP, GCC_RATE_HALF, GCC_RATE_ZERO, GCC_RATE_INC, GCC_RMAP_OUTLIERS, GCC_RMAP_SYNC,
    GCC_METALOG_CREDITS, GCC_ZERO_IOU, GCC_VICTIM_DATA, GCC_VICTIM_GC, GCC_IGC_FORCED_STOP, GCC_COUNT
};

/* The slots of one kind. The counters change in completion context. */
struct gc_iostate {
    std::atomic<u32> free_slots;    /* "wdone pend" */
    std::atomic<u32> rdone;         /* "rdone pend" */
    std::atomic<u32> read_fired;
    std::atomic<u32> write_fired;
    unsigned long *busy;            /* set from read submission to release */
    unsigned long *wwait;           /* clear while read data waits for its write */
};

/* gc_victim_set.drop_flags: the cache classes whose blocks may be dropped
 * instead of moved. */
#define GC_DROP_REC_L 0x1u
#define GC_DROP_REC_M 0x2u
#define GC_DROP_REC_H 0x4u

/* One set of victims, one per pool, and their reverse-map entries. */
struct gc_victim_set {
    wait_queue_head_t wq;
    std::atomic<u32> victim_count;
    std::atomic<u32> rmap_done;
    unsigned long *pools;           /* pools with a victim still to move */
    u32 (*rem_weight)[2];           /* per pool: units left, read weight */
    s32 *rmap_status;
    struct btu_segh **victim;
    u32 *rmap_ns;
    u64 *rmap_lbn;
    u32 *victim_ec;
    u32 *rmap_attr;
    u32 *pos;
    struct rmap_lookup_ctx *lctx;   /* per pool: the asynchronous read */
    u32 cursor;
    u32 drop_flags;
    size_t rmap_ns_sz, rmap_lbn_sz, rmap_attr_sz;
};

/* The units of every slot, as parallel arrays of 3 x N entries. */
struct gc_units {
    u64 *lbn;
    u32 *ns;
    u8 *failed;
    u8 *carried;                    /* read, not placed by the last write: the next one places it first */
    u32 *attr;
    u16 *iou_unit;                  /* per I/O unit: the unit it serves */
    u16 *iou_tag;                   /* per I/O unit: the expected attribute tag */
    u32 *src_pbn, *l4ref;
    u32 *seq, *src_ec;
    u32 *dst_pbn;
};

/* The private area of a slot's read nio, copied into its write nio. */
struct gc_io_ctx {
    u64 dma[2];
    u64 cpu[2];
    struct btu_device *dev;
    u32 slot, first_unit, kind;
    u32 count;
    u8 bbr;
    u32 first_dst_pbn;
    u32 nwbs;
};

struct gc_state {
    s32 reg_rl_id, usb_rl_id;
    std::atomic<u32> gc_user_io;
    struct task_struct *gc_thread, *ret_thread;
    struct btu_device *dev;
    wait_queue_head_t gc_wq, ret_wq;
    std::atomic<u32> gc_wakeup;
    std::atomic<u32> gc_request;
    u32 gc_rate_clamped;
    u32 flash_idx;
    u32 pools;                      /* P */
    u32 units;                      /* N */
    u32 max_units;                  /* units one slot carries */
    u32 secs_per_blk;
    struct gc_victim_set set[GC_SETS];
    struct gc_units u;
    struct gc_iostate io[GC_KINDS];
    wait_queue_head_t io_wq;
    size_t bitmap_bytes;

    std::atomic<u32> ctr[GCC_COUNT];
    std::atomic<u64> rec_dropped[5], rec_drop_coll[5];
    std::atomic<u64> rmap_wait;
    std::atomic<u32> gc_read_error;
    std::atomic<u32> gc_repeat;
    std::atomic<u32> ret_repeat;
    u32 sos_limit;

    u32 *carry;                     /* 3 x P */
    struct dmadesc *rbuf;           /* 3 x P read buffers */
    struct nio **rnio, **wnio;      /* 3 x P each */
    u32 nslots_built;               /* read buffers and nios taken so far */
    u8 dma_pool_up;

    struct vreg reg_gc, reg_ret;

    /* Idle GC. */
    void *igc_timer;
    struct pxm_bdev *bdev;
    std::atomic<u32> gc_mode;
    u32 monitor_frequency_sec;
    u32 num_io_slots_idle_gc, num_io_slots_regular_gc;
    s64 max_read_allowed_bytes, max_write_allowed_bytes;
    s64 max_rd_alwed_bytes_idle_gc, max_wr_alwed_bytes_idle_gc;
    u32 igc_thresh, lspace_thresh, burst_segs;
    s64 max_vi_ratio_threshold;
    s64 cur_vi_ratio, avg_vi_ratio;
    s64 sample_last_read_bytes, sample_last_write_bytes;
    s64 gc_last_usr_read_bytes, gc_last_usr_write_bytes;
    s64 total_user_reads_bytes, total_user_write_bytes;
    u64 stop_vi_ratio, igc_blocks_moved;
    u32 successful_runs, completed_runs, user_interrupted_runs, idle_gc_total_samples;

    struct semaphore victim_sem;
    u32 ret_totals[7];
};

/* The type the instance points to. */
struct btu_gc : gc_state {};

static inline struct gc_state *gc_of(struct btu_device *dev) { return dev->gc; }

/* Settings. The module parameters can be given at load; the others are
 * globals with their built-in defaults. */
extern int idle_gc_burst_capture;
extern int idle_gc_max_read;
extern int idle_gc_max_write;
extern int max_retention_dus;
extern u32 idle_gc_sample_freq_sec;
extern u32 idle_gc_rate;
extern u32 idle_gc_max_vi_ratio;
extern u32 idle_gc_max_read_igc;
extern u32 idle_gc_max_write_igc;
extern u32 retention_age;
extern u32 retention_sample_time;
extern u32 enable_weighted_gc_rd;
/* Kept with the start-up, which also reads it. */
extern u32 do_usb_gc_on_rmmod;

/* The idle thresholds of a spare reserve of spare segments over segs
 * segments; a burst-capture percentage outside 0 .. 100 or one whose share
 * reaches the logical-space threshold becomes 90 (module-wide), with the
 * warning. */
void gc_idle_thresholds(struct gc_state *g, u32 spare, u64 segs, u32 spare_pct, u32 ds_rsrvd);

/* Set-up and teardown (the write side's start-up and shutdown). */
int btu_gc_init_ds(struct btu_device *dev, u32 *reg_id, u32 *usb_id, const struct ndm_zone_params *zp);
void btu_gc_deinit_ds(struct btu_device *dev);
void free_io_desc(struct btu_device *dev);
int btu_gc_init_thread(struct btu_device *dev);
void btu_gc_deinit_thread(struct btu_device *dev);
void btu_wakeup_gc_and_retention_threads(struct btu_device *dev);
u32 ftl_get_reg_rl_wait_count(struct btu_device *dev);
int ftl_gc_stats_show(struct seq_file *s, struct vreg *r, s64 *pos);

/* Requests. a, b and c are only printed for an invalid request. */
void gc_enque_rq(struct btu_device *dev, u32 a, u32 b, u32 c, u32 kind);
void force_usb_gc(struct btu_device *dev);
int gc_thread_fun(struct gc_state *g);

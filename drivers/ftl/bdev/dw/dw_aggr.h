/* Delayed-write aggregation: whole-block writes of many requests gathered
 * into open write buffers (contexts) that the controller fills piece by
 * piece and commits once every block is handed out and written. A
 * context group holds 128 contexts, of which a few are active; writers
 * reserve blocks from an active context with one atomic operation, and
 * replace exhausted contexts under the group's semaphore. */
#pragma once

#include <atomic>

#include "diagnostic/vreg.h"
#include "ftl/bdev/io/bd_nio.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/alloc/btu_layout.h"
#include "kplat/lock.h"
#include "kplat/sched.h"
#include "ndm/iocheck.h"

struct pxm_bdev;
struct bdev_stats;
struct ioctx;
struct nio;

#define DW_CTXS_PER_GRP 128
#define DW_MAX_GRPS BD_DW_GRPS
#define DW_MAX_PLANES 2
#define DW_SLOW_SLOTS 4
#define DW_DRAIN_THREAD 10
#define DW_DRAIN_WRITER 5

/* DMA pools of the write-buffer images and of the write-through parity. */
#define DW_DPPBUF_POOL 0
#define WTHRU_DPPBUF_POOL 2

enum dw_ctx_state {
    DW_CTX_FREE = 0,
    DW_CTX_ACTIVE = 1,
    DW_CTX_NEEDS_COMMIT = 2,
    DW_CTX_COMMIT_PENDING = 3,
};

/* One plane's write buffer of a context. */
struct dw_ctx_plane {
    u32 base;                       /* first pbn */
    u32 last;                       /* last usable pbn */
    u32 first_pos;                  /* context positions that map here */
    u32 last_pos;
    struct dppbuf_desc *dbuf;       /* the write buffer's image */
    u64 end_addr;
    struct btu_layout_object *layout;
    u64 bad_mask;
};

struct dw_aggr_ctx {
    u32 nplanes;
    u32 zero;
    u32 idx;
    u32 total;
    struct btu_used_dus alloc;
    struct nio *open_nio;
    struct nio *commit_nio;
    struct dw_ctx_plane pl[DW_MAX_PLANES];
    u32 flags;                      /* bit 0: a map-dump write used it */
    u32 fresh;
    std::atomic<u32> state;
    std::atomic<u32> free_refs;
    std::atomic<s32> inflight;
    std::atomic<u32> submitted;
    std::atomic<s32> avail;
};

struct dw_aggr_ctx_grp {
    struct semaphore sem;
    u32 rr;
    u32 num_active;
    struct dw_aggr_ctx **active;
    struct dw_aggr_ctx *ctxs;
    std::atomic<u64> *in_use;       /* two words */
    std::atomic<u32> free_count;
    wait_queue_head_t free_waitq;
    std::atomic<u64> sp, fp, nc, cp, fr;
    std::atomic<u32> slow_slots;
    spinlock_t slowq_lock;
    std::atomic<struct bd_dw_nio *> slowq_head;
    struct bd_dw_nio *slowq_tail;
    struct bd_dw_nio slowq_stub;
    std::atomic<u64> pbn_submit;
    std::atomic<u64> commit_submit;
    std::atomic<u64> fc_passes;
    std::atomic<u64> bbr_writes;
};

/* The device's delayed-write record (pxm_bdev.dwa). */
struct dw_aggr_dev {
    u32 dw_pbns_per_grp;
    u32 dw_pbns_per_grp_shift;
    u32 dw_num_grps;
    u32 dw_locus;
    struct dw_aggr_ctx_grp *dw_grps;
    u32 dw_parity_bytes;
    u32 dw_parity_shift;
    void *raid_ctx;
    struct task_struct *dw_thread;
    wait_queue_head_t dw_waitq;
    std::atomic<u32> dw_thread_busy;
    struct vreg dw_info_reg;
    u32 dw_pool_up;
    u32 wthru_pool_up;
};

/* The build state of a delayed-write nio's DW-Write units: the layouts'
 * parity and attribute generators work on the same record. */
typedef struct layout_wr_ctx dw_writer;

extern u32 num_pbns_per_ctx_grp_raid55;
extern u32 enable_wthru;

/* ---- Aggregation ----------------------------------------------------------- */
int dw_aggr_init(struct pxm_bdev *bd, u32 groups);
void dw_aggr_shutdown(struct pxm_bdev *bd);
void dw_aggr_ctx_grp_deinit(struct pxm_bdev *bd, u32 group);
void dw_aggr_ctx_deinit(struct dw_aggr_ctx *ctx);
void dw_aggr_write(struct pxm_bdev *bd, u32 ns, struct bdev_stats *stats, struct ioctx *ctx, u64 arrival,
                   u32 credit_held, u32 attr);
int do_dw_aggr_write(struct pxm_bdev *bd, struct nio *nio, struct ioctx *ctx, u32 *parity_used, u32 *queued,
                     u32 *gc_used, u32 group);
int do_dw_aggr_write_slow(struct pxm_bdev *bd, struct nio *nio, struct ioctx *ctx, u32 group, u32 *parity_used,
                          u32 *queued, u32 *gc_used);
int replace_active_ctx(struct pxm_bdev *bd, u32 group, u32 slot, u32 *force_commit, u32 *parity_used,
                       u32 *deactivated, u32 *gc_used);
void drain_dw_aggr_ctx_slowq(struct pxm_bdev *bd, u32 group, u32 from_thread);
int dw_thread_function(void *arg);
int bdev_dw_info_show(struct seq_file *s, struct vreg *r, s64 *pos);
/* The context at a group's position, and a position's pbn. */
struct dw_aggr_ctx *dw_ctx_of(struct pxm_bdev *bd, u32 group, u32 idx);

/* ---- Submission and commit ------------------------------------------------- */
void setup_iounits_for_fb_write(struct pxm_bdev *bd, struct ioctx *ctx, struct dppbuf_desc *buf, dw_writer *w,
                                const struct layout_offsets *pieces);
int dw_submit_partial_nio_noraid(struct pxm_bdev *bd, dw_writer *w, struct ioctx *ctx, u32 nblocks);
int dw_submit_partial_nio_raid(struct pxm_bdev *bd, dw_writer *w, struct ioctx *ctx, u32 nblocks);
void dw_drop_ctx_refs(struct pxm_bdev *bd, struct bd_dw_nio *dn);
/* DW-Start of a context whose write buffer is allocated: 0 or the
 * scheduler's refusal. */
int ctx_submit_open(struct pxm_bdev *bd, struct dw_aggr_ctx *ctx);
void ctx_submit_commit_common(struct pxm_bdev *bd, struct dw_aggr_ctx *ctx);
int dw_chk_compute_dpp_and_free_ref(struct pxm_bdev *bd, struct nio *nio, dw_writer *w, u32 nblocks);
void dw_release_ctx_free_ref(struct pxm_bdev *bd, struct bd_dw_nio *dn);
void dw_early_write_done(struct nio *nio);
void dw_final_write_done(struct nio *nio, int status);
void dw_open_done(struct nio *nio);
void dw_commit_done(struct nio *nio);
/* Their end_io forms: the scheduler's status goes into the nio first. */
void dw_open_end_io(struct nio *nio, int status);
void dw_commit_end_io(struct nio *nio, int status);
void dw_free_ctx(struct pxm_bdev *bd, u32 group, u32 idx);
void free_ndm_dbuf(struct pxm_bdev *bd, u32 group, u32 idx);
/* pool, all pools, force, wait; 0 or -EAGAIN. */
int dw_aggr_force_commit(struct pxm_bdev *bd, u32 pool, u32 all, u32 force, u32 wait);
void wait_for_pending_fc(struct pxm_bdev *bd);
/* Until every nio the device took is back (wr/bdev_wcommon.cpp). */
void wait_for_pending(struct pxm_bdev *bd);
int validate_dw_state_for_dump(struct pxm_bdev *bd);
void raid5_merge_buf(struct iounit *iou, const void *buf, u32 len);

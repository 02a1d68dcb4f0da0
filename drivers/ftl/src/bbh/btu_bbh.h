/* The bad-block handler: one thread per FTL instance with three queues
 * (urgent, normal, wear level) of work that completions and background
 * paths must not do in place: resubmitting failed host reads and writes
 * through the block device's callbacks, relocating a failing erase block
 * and marking it bad, realigning a delayed-write stripe and wear-level
 * relocation. Items of kinds 3 to 7 hold bad-block references on their
 * segment from the producer on; finishing the item gives them back. */
#pragma once

#include <atomic>

#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/reloc/btu_reloc.h"
#include "kplat/lock.h"
#include "kplat/sched.h"

enum {
    BBH_KIND_RD_RESUBMIT = 1,
    BBH_KIND_WR_RESUBMIT = 2,
    BBH_KIND_RELOC = 3,
    BBH_KIND_REALIGN = 4,
    BBH_KIND_RDWL = 5,
    BBH_KIND_WRWL = 6,
    BBH_KIND_RELOC_EB = 7,      /* a bad DU's erase block: no dedup, forced mark */
};

enum { BBH_Q_URGENT, BBH_Q_NORMAL, BBH_Q_WL, BBH_QUEUES };

#define BBH_URGENT_SLOTS 4096u
#define BBH_NORMAL_SLOTS 131072u
#define BBH_WL_SLOTS 4u
#define BBH_LIST_POSITIONS (BBH_WL_SLOTS + BBH_URGENT_SLOTS + BBH_NORMAL_SLOTS)
#define BBH_WL_OPCODE 0xFFFFFFFFu
#define BBH_MAX_PLANES 4u
#define BBH_DPP_POOL_ID 4
#define BBH_RING_BYTES 131072
#define BBH_RING_LINE 128

struct bbh_reloc_args {
    u32 reserved;
    u32 pbn;
    u8 status;                  /* low 4 bits the unit's code; 4-6 and 7 the scheduler's bits */
    u8 pad[3];
    u32 try_mark_bad;           /* the segment was relocation-pending at queue time */
};

struct bbh_realign_args {
    u64 dw_ctx;
    u32 pbn;                    /* plane 0's write block */
    u32 mask;                   /* bit p: plane p failed */
    u32 atype;                  /* 0 or 2 */
    u8 status[BBH_MAX_PLANES];
};

struct bbh_rd_resubmit_args {
    u64 nio;
    u64 ioc;                    /* the block device's I/O-context copy */
    u32 dpp;
    u32 pad;
};

struct bbh_wr_resubmit_args {
    u64 bdev;
    u64 cbdata;
    u64 start;
    u32 cbtype;
    u32 ext_start;
    u32 count;
    u32 ctx_word;
};

struct bbh_wl_args {
    u32 eb;
};

struct bbh_work_item {
    u32 kind;
    u32 opcode;                 /* the failed request's op; BBH_WL_OPCODE for wear level */
    union {
        u8 raw[64];
        struct bbh_reloc_args rl;
        struct bbh_realign_args ra;
        struct bbh_rd_resubmit_args rr;
        struct bbh_wr_resubmit_args wr;
        struct bbh_wl_args wl;
    } u;
};
static_assert(sizeof(struct bbh_reloc_args) == 16);
static_assert(sizeof(struct bbh_realign_args) == 24);
static_assert(sizeof(struct bbh_rd_resubmit_args) == 24);
static_assert(sizeof(struct bbh_wr_resubmit_args) == 40);

/* Slots are never cleared: a slot keeps the last item written into it. */
struct bbh_work_queue {
    u64 bytes;
    struct bbh_work_item *slots;
    spinlock_t lock;
    u32 head, tail, num_slots;
    u32 add_fail, done, fail, readd;
    std::atomic<u32> pending;
};

typedef int (*bbh_read_resubmit_fn)(void *nio, void *ioc, u32 dpp);
typedef void (*bbh_write_resubmit_fn)(void *bdev, u32 ctx_word, void *cbdata, u32 cbtype, u32 ext_start, u64 start,
                                      u32 count);
typedef void (*bbh_realign_fn)(void *dw_ctx, u32 mask, u32 pbn, const u8 *status);
/* A resubmission the thread drops at stop: the block device ends its host
 * request with -19 and takes back the nio and the credit. */
typedef void (*bbh_drop_fn)(const struct bbh_work_item *w);
/* A server the block device's stand-in may put in place of the handler's
 * own work; the item is finished (bbh_work_done) after it returns. */
typedef void (*bbh_serve_fn)(struct btu_device *dev, const struct bbh_work_item *w);

struct bbh_state {
    int limiter;
    std::atomic<u32> outstanding;
    wait_queue_head_t wq;
    struct task_struct *thread;
    struct bbh_work_queue q[BBH_QUEUES];
    struct pxmdebug_ctrl *ctrl;
    int ring;                           /* "dbuf_bbh" in ctrl; -1 none */
    struct btu_device *dev;
    struct vreg reg_credits, reg_stats;
    struct semaphore cb_sem;
    bbh_read_resubmit_fn read_resubmit_cb;
    bbh_write_resubmit_fn write_resubmit_cb;
    bbh_realign_fn realign_cb;
    bbh_drop_fn drop_cb;
    u64 *reloc_queued_map;
    u32 map_words;
    struct bbh_reloc_ctx reloc_ctx;
    std::atomic<u32> active;
    bool dpp_pool;
    std::atomic<bbh_serve_fn> serve;
};

/* Set-up in the basic start-up, tear-down in its undo. */
int badblock_handler_init_ds(struct btu_device *dev);
void badblock_handler_deinit_ds(struct btu_device *dev);
int badblock_handler_init_thread(struct btu_device *dev);
/* Blocks until the thread has drained its queues and returned. */
void badblock_handler_deinit_thread(struct btu_device *dev);
void badblock_cleanup_rate_limit(struct bbh_state *bbh);
void bbh_wakeup_thread(struct bbh_state *bbh);

/* Producers: 0 or negative errno; -19 without a handler, -28 on a full
 * normal or wear-level queue. A full urgent queue stops the host. */
int add_badblock_work_relocate(void *bbh, u32 pbn, u32 kind, u32 opcode, u32 status, u32 urgent, u32 reserved);
int add_badblock_work_realign(void *bbh, void *dw_ctx, u32 pbn, u32 mask, u32 opcode, const u8 *status, u32 atype,
                              u32 urgent);
int add_badblock_work_read_resubmit(void *bbh, u32 opcode, void *nio, void *ioc, u32 urgent, u32 dpp);
int add_badblock_work_write_resubmit(void *bbh, u32 opcode, void *bdev, void *cbdata, u32 cbtype, u32 urgent,
                                     u32 ctx_word, u32 ext_start, u64 start, u32 count);
/* mode 2: write wear level (kind 6) of a segment's first erase block; else
 * read disturb (kind 5) of one erase block. The segment code calls it as
 * add_wl_work (btu_fseg.h), which the module binds to this. */
int bbh_add_wl_work(void *bbh, u32 eb, u32 mode);
int add_work_to_queue(struct bbh_state *bbh, u32 q, u32 kind, u32 opcode, const void *payload);

int get_badblock_credit(void *bbh, u32 n);
void put_badblock_credit(void *bbh, u32 n);

void badblock_register_resubmit_callback(struct bbh_state *bbh, bbh_read_resubmit_fn rd, bbh_write_resubmit_fn wr);
void badblock_unregister_resubmit_callback(struct bbh_state *bbh);
void badblock_register_realign_callback(struct bbh_state *bbh, bbh_realign_fn fn);
void badblock_register_drop_callback(struct bbh_state *bbh, bbh_drop_fn fn);
void badblock_unregister_realign_callback(struct bbh_state *bbh);
/* The FTL's forms of the registry, by instance (no handler: nothing). */
void qftl_register_resubmit_callback(struct btu_device *dev, bbh_read_resubmit_fn rd, bbh_write_resubmit_fn wr);
void qftl_unregister_resubmit_callback(struct btu_device *dev);
void qftl_register_realign_callback(struct btu_device *dev, bbh_realign_fn fn);
void qftl_unregister_realign_callback(struct btu_device *dev);
void qftl_register_resubmit_drop_callback(struct btu_device *dev, bbh_drop_fn fn);

/* The next item, queue 0 before 1 before 2, first in first out: 0, or -2
 * with *q = 3 when none is queued. */
int get_work(struct bbh_state *bbh, u32 *q, struct bbh_work_item *out);
/* The same without the queue; false when none. */
bool bbh_next_work(void *bbh, struct bbh_work_item *out);
/* An item taken and not run: its references go back, its erase block may
 * be queued again. */
void bbh_work_done(void *bbh, const struct bbh_work_item *w);
u32 bbh_get_pending_relocate_count(struct btu_device *dev);
struct btu_segh;
/* Mount: the erase blocks a relocation-pending segment recorded are queued
 * for relocation, their codes and the flag cleared. */
void btu_bb_do_pending_reloc(struct btu_device *dev, struct btu_segh *seg);
void badblock_handler_set_server(struct btu_device *dev, bbh_serve_fn fn);

/* One item on the handler's thread (the error work items). */
int do_work(struct bbh_state *bbh, u32 q, struct bbh_work_item *w);
/* Items of a failed write (opcode 1 or 2). */
int handle_we(struct btu_device *dev, struct bbh_state *bbh, const struct bbh_work_item *w);
int bbh_handle_re(struct btu_device *dev, u32 pbn, u32 reason, u32 flag);
int bbh_handle_we(struct btu_device *dev, u32 pbn, u32 forced);
int bbh_handle_wl(struct btu_device *dev, u32 eb, u32 mode);
int mark_ro_if_fatal(struct btu_device *dev, u32 pbn, int rd_err, int wr_err, int result);
/* The registered force commit of pool and its work-group companions (at
 * most 8; a ninth makes the instance read-only). */
int bbh_wg_force_commit(struct btu_device *dev, u32 pool, u32 wait);

/* Helpers shared by the handler's files. */
u32 bbh_item_refs(const struct bbh_work_item *w);
u32 bbh_item_ref_pbn(const struct btu_device *dev, const struct bbh_work_item *w);
u32 bbh_eb_of(const struct btu_device *dev, u32 pbn);
void bbh_clear_queued(struct bbh_state *bbh, u32 pbn);
bool bbh_test_and_set_queued(struct bbh_state *bbh, u32 pbn);
int bbh_credits_show(struct seq_file *s, struct vreg *r, s64 *pos);
int bb_stats_rhook(struct seq_file *s, struct vreg *r, s64 *pos);
/* Counts relocations of a reason, on the sector-granular row when usb. */
void update_reloc_stats(struct btu_device *dev, u32 reason, u32 usb, u32 count);

/* The request handoff: bios move from the submitting CPU to a few worker
 * threads of the zone without a lock on the submitting side. Each CPU
 * keeps a private list of free items; an item goes onto a worker's queue
 * with one atomic exchange. Items travel between CPUs and workers in whole
 * lists of hot_qd. */
#pragma once

#include <atomic>

#include "diagnostic/vreg.h"
#include "kplat/lock.h"
#include "kplat/sched.h"

struct bio;
struct request_queue;
struct pxmdebug_ctrl;

#define HANDOFF_MAX_WORKERS 8
#define HANDOFF_ITEM_HOT 1u
#define HANDOFF_ITEM_BLOCKING 2u
/* Workers give the CPU up after this long busy. */
#define HANDOFF_BURST_US 150

extern int hot_qd;
extern int hot_blocking_qd;

typedef int (*handoff_run_fn)(struct request_queue *q, struct bio *bio);

struct handoff_item {
    std::atomic<struct handoff_item *> next;
    struct bio *bio;
    u64 arg;
    u32 kind;
};
static_assert(sizeof(struct handoff_item) == 32);

struct handoff_list {
    struct handoff_item *head;
    struct handoff_item *tail;
    struct handoff_list *link;
};

struct handoff_fifo {
    struct handoff_list *head;
    struct handoff_list *tail;
};

struct handoff;
struct handoff_worker;
typedef void (*handoff_wakeup_fn)(std::atomic<struct handoff_item *> *queue, struct handoff_worker *w);

struct alignas(64) handoff_worker {
    std::atomic<struct handoff_item *> tail;    /* producers exchange here */
    struct handoff_item *head;                  /* the consumer's cursor */
    struct handoff_item stub;
    handoff_wakeup_fn wakeup;
    struct handoff_worker *wakeup_arg;
    struct handoff *h;
    s32 q;
    s32 ret_count;
    struct handoff_item *ret_head;
    struct handoff_item *ret_tail;
    wait_queue_head_t wq;
    struct task_struct *thread;
    std::atomic<u64> rqs;
    std::atomic<u64> blocking;
};
static_assert(sizeof(struct handoff_worker) <= 384);
#define HANDOFF_WORKER_BYTES 384

struct alignas(64) handoff_cpu {
    struct handoff_item *head;
    struct handoff_item *tail;
    u32 rr;
    u64 blocking_rqs;
};
static_assert(sizeof(struct handoff_cpu) == 64);

struct handoff {
    s32 W;
    s32 Q;
    s32 L;
    s32 C;
    handoff_run_fn run;
    struct request_queue *queue;
    struct pxmdebug_ctrl *dbg;
    void *block;                        /* list records, item arrays, workers */
    u32 block_bytes;
    struct handoff_list *lists;
    struct handoff_item **items;
    struct handoff_worker *workers;
    s32 items_made;                     /* item arrays allocated */
    s32 started;                        /* worker threads running */
    spinlock_t lock;
    struct handoff_fifo full;
    struct handoff_fifo empty;
    spinlock_t blk_lock;
    struct handoff_item *blk_items;
    struct handoff_item *blk_head;
    struct handoff_item *blk_tail;
    s32 blk_depth;
    std::atomic<u32> blk_avail;
    wait_queue_head_t blk_wq;
    struct handoff_cpu *cpus;           /* C + 1 records */
    void *cpus_raw;
    struct vreg stats_reg;
    u32 reg_up;
    std::atomic<u64> stack_overflow;
    std::atomic<u64> force_handoff;
    u32 up;
};

/* W > 8 gives -EINVAL; W <= 0 leaves it stopped and returns 0. */
int handoff_init(struct handoff *h, const char *name, int W, int Q, int blocking, handoff_run_fn run,
                 struct request_queue *q, struct pxmdebug_ctrl *dbg);
void handoff_cleanup(struct handoff *h);
/* The queue depth the path reports: W + 2Q - 2 + C. */
u32 handoff_max_outstanding(const struct handoff *h);
/* 0 when a worker took the bio; -EBUSY: the caller runs it. Runs on the
 * caller's CPU, between get_cpu and put_cpu. */
int do_handoff_enqueue(struct handoff *h, struct bio *bio, u64 arg);
void worker_wakeup_handler(std::atomic<struct handoff_item *> *queue, struct handoff_worker *w);
int thr_fun(void *arg);
int hm_stats_show(struct seq_file *s, struct vreg *r, s64 *pos);
int hm_stats_write(struct vreg *r, u64 val, const char *buf, size_t len);

/* The bad-block handler's work queue: relocation and realign work that the
 * FTL posts and the handler's thread takes in order, urgent work first.
 * Each item holds the bad-block references its poster took on the segment;
 * finishing the item gives them back. */
#pragma once

#include <deque>
#include <unordered_set>

#include "ftl/src/core/btu_dev.h"
#include "kplat/lock.h"
#include "kplat/sched.h"

#define BBH_KIND_RELOC 3
#define BBH_KIND_REALIGN 4
#define BBH_KIND_RELOC_EB 7
#define BBH_ATTR_UNITS 32
#define BBH_URGENT_SLOTS 4096u

struct bbh_work {
    u32 kind;
    u32 pbn;
    u32 a, b, c;
    u32 urgent;
    void *dw_ctx;                   /* realign: the delayed-write context */
    u32 mask;                       /* realign: the failed units */
    u8 attrs[BBH_ATTR_UNITS];       /* realign: attribute byte of each failed unit */
};

/* What the handler's thread does with one item it took. */
typedef void (*bbh_serve_fn)(struct btu_device *dev, const struct bbh_work *w);

struct btu_bbh {
    struct btu_device *dev;
    spinlock_t lock;
    wait_queue_head_t wq;                   /* the thread's: work posted, a server set */
    std::atomic<bbh_serve_fn> serve;
    std::deque<bbh_work> q[2];              /* normal, urgent */
    std::unordered_set<u32> queued_ebs;     /* erase blocks with relocation queued (kinds other than 7) */
    std::atomic<u32> pending_reloc;
    int limiter;                            /* credits that bound the urgent queue */
};

/* The handler's structures, from the basic start-up on (before the pools). */
int badblock_handler_init_ds(struct btu_device *dev);
void badblock_handler_deinit_ds(struct btu_device *dev);
/* A host request's room on the urgent queue: sleeps for n credits; -19
 * without a handler. */
int get_badblock_credit(void *handler, u32 n);
void put_badblock_credit(void *handler, u32 n);

/* 0, -19 without a handler, -17 when the erase block's relocation is
 * already queued (kind 7 is never refused so). */
int add_badblock_work_relocate(void *handler, u32 pbn, u32 kind, u32 a, u32 b, u32 urgent, u32 c);
/* attrs holds one byte per unit up to mask's highest bit. 0 or -19. */
int add_badblock_work_realign(void *handler, void *dw_ctx, u32 pbn, u32 mask, u32 a, const u8 *attrs, u32 b,
                              u32 urgent);
/* The next item, urgent ones first; false when none is queued. */
bool bbh_next_work(void *handler, struct bbh_work *out);
/* The item is dealt with: its references go back, its erase block may be
 * queued again. */
void bbh_work_done(void *handler, const struct bbh_work *w);
u32 bbh_get_pending_relocate_count(struct btu_device *dev);
/* Who serves the queue on the handler's thread; none leaves the work
 * queued. Each item taken is finished (bbh_work_done) after fn returns. */
void badblock_handler_set_server(struct btu_device *dev, bbh_serve_fn fn);
/* The thread's round: waits up to timeout for work while a server is set,
 * then serves one item. 1 when one was served. */
int bbh_serve_one(struct btu_device *dev, long timeout);

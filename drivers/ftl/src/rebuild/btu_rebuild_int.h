/* The rebuild's state inside an FTL instance, shared by its set-up and its
 * threads. */
#pragma once

#include <atomic>

#include "diagnostic/vreg.h"
#include "ftl/src/rebuild/btu_rebuild.h"
#include "ftl/src/reloc/btu_reloc.h"
#include "kplat/lock.h"
#include "kplat/sched.h"

/* Relocation attempts of an erase block before the rebuild gives up on it. */
#define REBUILD_EB_ATTEMPTS 3
/* Segments rebuilt per pool of the device before the start-up goes on. */
#define REBUILD_INIT_SEGS_PER_POOL 5

struct rb_worker {
    struct btu_device *dev;
    struct btu_rebuild *rb;
    struct bbh_reloc_ctx ctx;
    bool ctx_up;
    struct task_struct *thread;     /* kept until stopped, so its record is freed */
    s32 pool;                       /* -1 when the pool needs no rebuild */
    u32 total;
    std::atomic<u32> rebuilt;
    std::atomic<u32> eb_failures;
    std::atomic<u32> repeats;
    std::atomic<u32> unexpected;
    /* Pool-local segments of a type no rebuild can move, passed over for
     * the rest of the thread's life. */
    u8 *skipped;
};

struct btu_rebuild {
    u32 npools;
    u32 count;
    u32 failing[BTU_MAX_POOLS];
    struct rb_worker *w;            /* npools of them */
    std::atomic<u32> rebuilt_segs;
    std::atomic<u32> init_count;
    std::atomic<u32> workers;
    std::atomic<u32> stopped_workers;
    std::atomic<bool> stopping;
    u32 metadata_rebuild_failed;
    wait_queue_head_t wq;
    struct ndm_zone *zone;
    struct vreg reg;
    bool reg_up;
};

static inline struct btu_rebuild *rebuild_of(const struct btu_device *dev) { return dev->rebuild; }

int rebuilder(void *arg);
/* The segment to rebuild next among segment records first .. first + n - 1
 * (null when none); skipped_left counts the flagged ones passed over. */
struct btu_segh *rebuild_select_seg(struct btu_device *dev, struct rb_worker *w, u32 first, u32 n,
                                    u32 *skipped_left);
/* 0 when the erase block was moved, -30 when it failed for good, another
 * error when the thread was asked to stop between attempts. */
int relocate_eb_retry(struct btu_device *dev, struct bbh_reloc_ctx *ctx, struct btu_segh *seg, u32 eb,
                      struct rb_worker *w);
void rebuild_done(struct btu_device *dev);
int rb_stats_show(struct seq_file *s, struct vreg *r, s64 *pos);

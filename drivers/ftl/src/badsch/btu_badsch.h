/* A DU column (one lane of the scheduler's DU) that went bad: the pool
 * stops taking writes, its data in that column is queued for relocation
 * erase block by erase block, and a later report finds the recovery done. */
#pragma once

#include <atomic>

#include "ftl/src/core/btu_dev.h"
#include "kplat/lock.h"

/* btu_segh.aflag */
#define SEG_AFLAG_RELOC_QUEUED 0x400u
#define SEG_AFLAG_UNRECOVERABLE 0x800u  /* the handler could not move its data */

struct btu_badsch_pool {
    u32 lmask;                  /* bad columns */
    u32 done_mask;              /* columns whose recovery completed */
    std::atomic<u64> wait_cnt;  /* 1 ms sleeps of the last in-use wait */
};

struct btu_badsch {
    struct semaphore sem;       /* one report at a time */
    std::atomic<u32> num_bad_pools;
    std::atomic<u32> reloc_segs;
    struct btu_badsch_pool pool[BTU_MAX_POOLS];
};

/* Set up by the write side before anything may report. */
int btu_badsch_init(struct btu_device *dev);
void btu_badsch_deinit(struct btu_device *dev);
/* The start-up pass: every column the zone parameters give as degraded,
 * run with process 0. A column here is a lane, two to each of the
 * scheduler's columns, so the row's lanes bound the walk. */
int btu_badsch_startup(struct btu_device *dev, const struct ndm_zone_params *zp);

/* The scheduler's report: serialised, process 1. */
int qftl_btu_mark_subchannel_bad(struct btu_device *dev, u32 du, u32 mask);
/* mask: one column bit. process 1 at run time, 0 at start-up. */
int btu_process_bad_sch(struct btu_device *dev, u32 du, u32 mask, u32 process);
/* Queues (or marks bad) each erase block of one segment. */
int btu_relocate_seg(struct btu_device *dev, struct btu_segh *seg);
/* 1 when every counted segment of the pool is marked bad in mask's columns
 * or holds no valid user data; the counts so far go out when asked for. */
u32 all_segs_marked_bad(struct btu_device *dev, u32 pool, u32 mask, u32 *recovered, u32 *unrecovered);
u32 qftl_btu_num_bad_pools(struct btu_device *dev);

/* Both take the segment's bad-block references the work holds; -30 while
 * read-only. */
int qftl_add_badblock_work_relocate(struct btu_device *dev, u32 pbn, u32 a, u32 b, u32 c, u32 d);
int qftl_add_badblock_work_realign(struct btu_device *dev, void *ctx, u32 pbn, u32 mask, u32 a, const u8 *attrs,
                                   u32 b, u32 c);

/* Columns of an erase block the bad-block manager reports bad (0: none). */
u16 btu_badsch_eb_mask(struct btu_device *dev, u64 offset);

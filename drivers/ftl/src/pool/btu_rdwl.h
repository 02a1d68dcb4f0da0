/* Read-disturb counters: one read count per erase block of the zone and a
 * threshold per pool from a table by erase count and flash type; past it
 * the erase block's data is queued for relocation. */
#pragma once

#include <atomic>

#include "ftl/src/core/btu_dev.h"
#include "diagnostic/vreg.h"

#define RDWL_ROWS 8

struct rdwl_thr_row {
    u32 low_ec, high_ec, thr;
};

struct btu_rdwl {
    std::atomic<u32> *counts;
    u64 counts_size;
    u32 *thresholds;
    u32 units;
    u32 pools;
    u32 units_per_pool;
    u32 pool_shift;
    u32 table_set;
    struct vreg reg;
};

/* Non-zero: reads are not counted. */
extern int rdwl_disable;

int btu_rdwl_init(struct btu_device *dev, const struct ndm_zone_params *zp);
void btu_rdwl_deinit(struct btu_device *dev);
void btu_rdwl_handle_read(struct btu_device *dev, u32 unit, int dbl);
void btu_rdwl_update_thr(struct btu_device *dev, u32 pool, u32 ec);
u32 btu_rdwl_get_thr(struct btu_device *dev, const struct ndm_zone_params *zp, u32 ec);
u32 btu_rdwl_get_cnt(struct btu_device *dev, u32 first, u32 n);
void btu_rdwl_set_cnt(struct btu_device *dev, u32 first, u32 n, u32 v);
int show_rdwl_stats(struct seq_file *s, struct vreg *r, s64 *pos);
int write_rdwl_stats(struct vreg *r, u64 val, const char *buf, size_t len);
/* Seeds each segment's erase blocks with the read count of its header. */
void btu_segh_rdwl_update_cnt(struct btu_device *dev);
/* A header about to be built carries the highest count of its erase
 * blocks, once the counts were seeded. */
void btu_segh_rdwl_refresh(struct btu_device *dev, struct btu_segh *seg);

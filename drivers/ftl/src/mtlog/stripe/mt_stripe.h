/* The stripe side's own pieces beside the shared log header: the unit
 * operation words and request flags of the log's delayed writes, the
 * stripe resources, and the steps the writer's paths share. */
#pragma once

#include "ftl/src/mtlog/btu_mtseg.h"

/* Unit operation words and request flags of the log's requests. */
#define MT_OPW_DW_START (IOU_FLAG_NO_NONEWT | IOU_FLAG_DW_START | IOU_FLAG_ONESCH)     /* 0x800009 */
#define MT_OPW_DW_WRITE IOU_FLAG_DW_WRITE                                              /* 16 */
#define MT_OPW_DW_COMMIT (IOU_FLAG_DW_COMMIT | IOU_FLAG_ONESCH)                        /* 33 */
#define MT_NIO_FLAGS_DW (NIO_FLAG_HIGH_PRIO | NIO_FLAG_NO_DIRECT_DMA)                  /* 0x410 */
#define MT_NIO_FLAGS_RW NIO_FLAG_NO_DIRECT_DMA                                         /* 0x10 */
#define MT_NIO_FLAG_SPIN NIO_FLAG_FORCE_COMP_WAKE                                      /* 0x2000 */
#define MT_WLC_TYPE_MTLOG 3

static inline u32 mt_data_bytes(const struct btu_mtlog_ctx *mc) { return mc->wb_size - mc->ecc_bytes; }
static inline u32 mt_piece(const struct btu_mtlog_ctx *mc) { return 2 * mc->unit; }

/* The commits at the writer's exit; a failed one is repaired before the
 * ring is drained, or the instance goes read-only. */
void btu_mtlog_end_delayed_writes(struct btu_device *dev);

/* A busy-waited request's done flag and status. */
struct mt_spin_pair {
    u32 done;
    s32 status;
};
int do_spin_wait(struct btu_mtlog_ctx *mc, struct mt_spin_pair *p);
/* Submits io busy-waited (request flag 0x2000 meanwhile); its status. */
int mt_submit_spin(struct btu_device *dev, struct nio *io);
/* Data unit n of a stripe request: len bytes at off from src. */
void mt_data_unit(struct nio *io, u32 n, u64 off, u32 len, const void *src);

/* Steps shared by the writer's paths. */
int mt_commit_open_async(struct btu_device *dev, int j);
void mt_advance_stripe(struct btu_mtlog_ctx *mc, int s);
int mt_open_stripe(struct btu_device *dev, int j, bool spin);
int mt_next_seg_for_repair(struct btu_device *dev);
void mt_count_dw_skipped(struct btu_mtlog_ctx *mc);

/* A test's hook on the asynchronous commit submission: its non-zero answer
 * stands for the submission's failure. */
extern int (*mt_commit_submit_hook)(struct btu_device *dev, int stripe);

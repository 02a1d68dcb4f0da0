/* The header area's context: the pending list and write buffer of the
 * writer, where the next WB goes, both halves' state, the delayed erase and
 * the counters the register files show. One per instance. */
#pragma once

#include "ftl/src/seg/btu_segh.h"
#include "diagnostic/vreg.h"
#include "kplat/lock.h"
#include "kplat/types.h"

struct raid1_cfg;
struct nio;
struct btu_segh;

/* block flags */
#define SEGH_BLK_UNUSABLE 0x1u
#define SEGH_BLK_ERASED 0x2u
#define SEGH_BLK_ERASING 0x4u
#define SEGH_BLK_ERASED_WHOLE 0x8u

/* btu_seg_write modes */
#define SEGH_W_SYNC 0x1u
#define SEGH_W_QUEUE 0x2u
#define SEGH_W_REFRESH 0x4u
#define SEGH_W_UE 0x8u

#define SEGH_PENDING_WBS 64
#define SEGH_ERASE_FIRST 4

struct segh_ctx {
    u32 min_ebs_per_blk;
    u32 pending_cnt;
    u32 units_per_copy;
    u32 copies;
    u32 bytes_per_copy;
    u32 *pending;
    u8 *wbuf;
    u64 wbuf_size;
    u8 *one_wb;
    u64 woff;
    u32 active_blk;
    u32 ebs_per_blk;
    u64 *bad_ebs[2];
    u32 bad_eb_cnt[2];
    struct btu_ebh ebh;
    struct seg_end_marker sem;
    struct raid1_cfg *rcfg;
    struct nio *wnio;
    u16 cur_eb_mask;
    struct semaphore wsem;
    spinlock_t plock;
    u64 ebh_seq;
    u32 rd_refresh;
    u32 last_du;
    u64 next_erase_eb;
    u32 erase_blk;
    u32 erase_countdown;
    u32 erase_pending;
    u32 erase_idle;
    u32 wb_writes;
    u32 sync_reqs, queued_reqs;
    u32 paddings;
    u32 switch_copies;
    u32 waits;
    u32 cache_hits;
    u32 inval_pads_init, inval_pads_run;
    u32 blk_flags[2];
    struct nio *erase_nio;
    struct btu_segh *segs;
    u64 segs_size;
    struct vreg reg_headers, reg_qcache, reg_stats;
    u16 *eb_masks[2];

    /* The end positions that a mount read from a marker (0 until then). */
    u32 sem_valid;
    u64 rd_rmap[2], rd_meta[2];
};

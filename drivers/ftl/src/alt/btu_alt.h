/* Alternate write locations: each pool keeps one alternate segment whose
 * two write buffers (ALT1, ALT2) the card uses for a write that ended
 * early, and the mount-time recovery of what such writes left there. */
#pragma once

#include <atomic>

#include "ftl/src/core/btu_dev.h"
#include "ftl/src/seg/btu_segh.h"
#include "diagnostic/vreg.h"
#include "ftl/src/reloc/btu_reloc.h"

#define BTU_ALT_SLICES 8
#define BTU_ALT_NONE 0xFFFFFFFFu
#define BTU_ALT_ST_ALT2 11          /* scan status: ALT1 was bad, the data is at ALT2 */
#define BTU_ALT_KIND_ALT1 11
#define BTU_ALT_KIND_BOTH 12
#define BTU_ALT_RECOVER_MAX 16
#define BTU_FLASH_TYPES 6
/* The bytes of a column's two lanes alternate in a row, this many each. */
#define BTU_ALT_LANE_PIECE 16u

struct btu_alt {
    u32 npools;
    struct btu_segh **alt_seg;
    u32 *need_recovery;
    u32 *orig_pwbn[BTU_ALT_SLICES];     /* per slice: [pool * 2 + plane] */
    u32 *alt_seq;
    u32 *alt1_bad;                      /* [pool * 2 + plane] */
    u32 *alt_alloc_failed;
    struct mutex *alloc_lock;           /* per pool: one renewal at a time */
    std::atomic<u32> recovered_alt1, recovered_alt2;
    struct vreg reg_info;
};

/* Per flash type, bit i set when write buffer i of an erase block is not
 * fast (512 write buffers per erase block at most). */
extern const u8 (&ftl_eb_page_info)[BTU_FLASH_TYPES][64];
bool btu_wb_is_fast(const struct btu_device *dev, u32 wb_in_eb);

int btu_alt_seg_init1(struct btu_device *dev);
void btu_alt_seg_deinit1(struct btu_device *dev);
int btu_alt_seg_init2(struct btu_device *dev);
void btu_alt_seg_deinit2(struct btu_device *dev);

/* Set-Alt of the pool's pair with its paired missing columns as skip mask. */
int btu_alt_program(struct btu_device *dev, u32 pool, u32 a1, u32 a2);
int btu_allocate_alt_wb(struct btu_device *dev, u32 pool, int last, int renew);
int btu_alt_mark_bad(struct btu_device *dev, u32 pool, u32 kind);
/* The erase block index erase blocks past the one holding write buffer
 * pwbn: where a plane behind an alternate write buffer lies. */
u64 btu_alt_eb_offset(const struct btu_device *dev, u32 pwbn, u32 index);
int btu_get_current_alt_wb(struct btu_device *dev, u32 pool, u32 which, u32 *pwbn);
u32 btu_alt_alloc_failed(struct btu_device *dev, u32 pool);
int btu_get_next_fast_pwbn(struct btu_device *dev, u32 pwbn, u32 *out);
int is_wb_bad(struct btu_device *dev, u32 pool, u32 pwbn);

void btu_set_need_ewt_recovery(struct btu_device *dev, u32 pool, u32 slice, u32 plane, u32 pwbn, u32 status);
/* 1 or 2; 0 for a pool without an alternate segment. */
u32 btu_get_numplanes_before(struct btu_device *dev, u32 pool);
/* True while the scan's record of an early-terminated write names the
 * erase block of write buffer pwbn: some of its pages are at the
 * alternate until the recovery moved them. */
bool btu_alt_eb_terminated(struct btu_device *dev, u32 pwbn);
/* The card's scan state made that of the pool and plane whose scan finds
 * pwbn's erase block, so that a sub-block read of it reads its alternate;
 * false when no scan finds it there. */
bool btu_alt_scan_for(struct btu_device *dev, u32 pwbn);
/* Rows read at home (h) and by a sub-block read (a) of the same write
 * buffer: each lane erased at home that the sub-block read really read
 * (bit l of real) and holds whole is taken from there, and h then says
 * what each lane read as. Lanes whole in neither place stay as they were.
 * With over_home, a lane the sub-block read really read and holds whole is
 * taken whatever home read: the scan named its erase block, so the home
 * holds at most what a fix-up wrote since. The count of rows still failed,
 * or -22. */
int btu_alt_take_lanes(u8 *home, const u8 *alt, struct iounit *h, const struct iounit *a, u32 rows, u32 lanes,
                       u32 lane_bytes, u32 real, bool over_home = false);
int btu_compare_alt_orig_seg(struct btu_device *dev, u32 pool, u32 plane, const struct btu_segh *seg);

/* The pool's alternate segment released (passive in memory) and forgotten. */
void btu_alt_release(struct btu_device *dev, u32 pool);
/* Under the active-segment lock the pool's Blkd-Seg columns and BLOCKED
 * bit. */
void btu_alt_block_pool(struct btu_device *dev, u32 pool);
/* As btu_alt_block_pool, pbn's segment recorded as where the pool stopped:
 * a write there failed on its block. */
void qftl_btu_pool_mark_blocked(struct btu_device *dev, u32 pool, u32 pbn);
/* The pool's allocation-failed flag: the erase path renews its alternates
 * when it next frees one of its segments. */
void btu_alt_set_alloc_failed(struct btu_device *dev, u32 pool);

int show_alt_info(struct seq_file *s, struct vreg *r, s64 *pos);

int qftl_btu_alloc_alt_wb(struct btu_device *dev, u32 pool, int last, int renew);
int qftl_btu_get_cur_alt_wb(struct btu_device *dev, u32 pool, u32 which, u32 *pwbn);
int qftl_pool_change_alternates(struct btu_device *dev, u32 pool, u8 status);

/* The relocation machinery and the metadata log's barrier, which the
 * recovery calls. */
int qftl_btu_mtlog_barrier(struct btu_device *dev);

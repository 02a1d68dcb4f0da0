/* The header area's writer, switch copy, erases, mount scan and shutdown. */
#pragma once

#include "ftl/src/core/btu_dev.h"

struct seq_file;
struct vreg;

/* Word-line context types of the header area's writes and erases. */
#define BTU_WLC_SEGH 6
#define BTU_WLC_SEGH_ERASE 11

/* Superblock versions from which a bad column is worked around. */
#define SEGH_TOLERANT_VERSION 138

/* Debug switches: plain variables, 0 unless set by hand. */
extern int segh_power_down_sim;
extern int seg_init_delayed_erase;
extern int log_seg_blk_erase;
/* Module parameter: 2 mounts read-only and writes nothing. */
extern int init_drive;

int btu_seg_write(struct btu_device *dev, struct btu_segh *seg, u32 mode);
int btu_segh_refresh(struct btu_device *dev);
int write_segh_unit(struct btu_device *dev);
int write_ebh(struct btu_device *dev);
/* At an erase-block boundary the erase-block header and the step past it:
 * 1, 0 elsewhere, or the error. */
int segh_enter_eb(struct btu_device *dev);
int handle_segh_werr(struct btu_device *dev, int is_ebh);

int switch_copy(struct btu_device *dev, int sync_erase);
int write_all_segh(struct btu_device *dev);
int bs_blk_erase(struct btu_device *dev, u32 half);
void segh_erase_step(struct btu_device *dev);
void segh_erase_one_callback(struct nio *nio, int error);

int init_seg_header_ctx(struct btu_device *dev);
void segh_ctx_free(struct btu_device *dev);
int bs_ebh_read(struct btu_device *dev, u32 half, struct btu_ebh *arr, u32 n, u32 *found);
int bs_read_segh_wb(struct btu_device *dev, struct btu_ebh *arr, u32 half, u8 *out, u32 i, u32 *wb, u32 *more);
int bs_flash_read(struct btu_device *dev);
int btu_seg_init(struct btu_device *dev);
int btu_seg_prepare(struct btu_device *dev);
void btu_seg_deinit(struct btu_device *dev, int force);
/* Removes the register files and frees the context, writing nothing. */
void btu_seg_release(struct btu_device *dev);
/* Per segment: its bad erase blocks, added to the instance's counts. */
void btu_seg_count_bad_ebs(struct btu_device *dev, struct btu_segh *s);

int show_headers(struct seq_file *s, struct vreg *r, s64 *pos);
int show_qcache_headers(struct seq_file *s, struct vreg *r, s64 *pos);
int show_header_stats(struct seq_file *s, struct vreg *r, s64 *pos);

/* Before a metadata write into DUs first..last: their bits in an activity
 * mask, and force commits for them and their work-group peers with open
 * delayed writes; the clear takes the bits out again. */
void btu_du_notify(struct btu_device *dev, u32 which, u32 first, u32 last, bool whole_wg);
void btu_du_notify_clear(struct btu_device *dev, u32 which, u32 first, u32 last, bool whole_wg);

/* The erased-and-stamped header of segment 0 after a superblock rewrite. */
int btu_super_rewrite(struct btu_device *dev);

/* Half bounds. */
static inline u64 segh_half_start(const struct btu_device *dev, u32 h) { return h ? dev->segh1_start : dev->segh0_start; }
static inline u64 segh_half_end(const struct btu_device *dev, u32 h) { return h ? dev->segh1_end : dev->segh0_end; }
static inline u32 segh_half_ebs(const struct btu_device *dev, u32 h)
{
    return (u32)((segh_half_end(dev, h) - segh_half_start(dev, h)) / dev->eb_size + 1);
}
/* Appends an erase block to a half's bad-EB list once. */
void segh_list_bad(struct btu_device *dev, u32 half, u64 eb);
/* Marks every listed erase block of a half bad and empties the list; the
 * first failure's result. */
int segh_mark_listed(struct btu_device *dev, u32 half);
/* The slices (0..7) whose detailed status says the request failed there. */
u16 segh_failed_slices(const struct nio *nio);
/* A read whose status codes (1 or 6) put its erase block on the bad list. */
bool segh_nio_lists_bad(const struct nio *nio);
/* The current EB mask into the active half's entry for the write offset. */
void segh_keep_eb_mask(struct btu_device *dev);

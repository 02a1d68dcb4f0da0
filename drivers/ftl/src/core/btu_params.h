/* FTL parameters: the superblock's reserves and logical size at format,
 * the values the object takes from a superblock and derives from the
 * geometry, the static bad-block scan and the reserve getters. */
#pragma once

#include "ftl/src/core/btu_dev.h"
#include "ftl/src/super/ftl_sb.h"

int init_super_dynamic(struct btu_device *dev, struct ftl_sb *sb);
void init_ftl_params_from_sb(struct btu_device *dev, const struct ftl_sb *sb);
void init_ftl_params_derived(struct btu_device *dev);
void set_bb_limit(struct btu_device *dev);
void gen_parity_precomputes_init(struct btu_device *dev);
/* Whether the parity tables hold the data blocks of a WB cut in blocks of
 * blk bytes, and the slices. */
bool btu_parity_tables_fit(const struct btu_device *dev, u32 blk);
u32 btu_log2(u64 v);

/* Static bad erase blocks of the zone; the bytes they cost in the format's
 * and in the manufacturer's counting. */
u32 get_static_bad_eb(struct btu_device *dev, u64 *fmt_bytes, u64 *mfg_bytes);

/* Data bytes of a segment and of an erase block, and the share of x lost
 * when an erase block takes the bad-block replacement layout. */
u64 btu_useg(struct btu_device *dev);
u64 btu_ueb(struct btu_device *dev);
u64 btu_repl(struct btu_device *dev, u64 x);

u64 btu_super_get_total_segs(struct btu_device *dev);
u64 btu_super_get_total_spare_segs(struct btu_device *dev, const struct ftl_sb *sb);
u64 btu_super_get_total_ds_rsrvd_segs(struct btu_device *dev, const struct ftl_sb *sb);
u64 btu_super_get_total_ds_rsrvd_segs_idlegc(struct btu_device *dev, const struct ftl_sb *sb);
u64 btu_super_get_total_mfg_bb_rsrvd_segs(struct btu_device *dev, const struct ftl_sb *sb);
u64 btu_super_get_total_gbb_rsrvd_segs(struct btu_device *dev, const struct ftl_sb *sb);
u64 btu_super_get_total_format_time_bb_rsrvd_segs(struct btu_device *dev, const struct ftl_sb *sb);
u64 btu_get_spare_ratio_reserve(struct btu_device *dev, s64 *left, s64 *before_grown);
void btu_get_spare_ratio_raw(struct btu_device *dev, s64 *spare_bytes, u64 *dev_size);

/* Marks an erase block bad (force: no error check), keeps the partly bad
 * and unusable counts and checks the spare reserve. */
/* Spare lost to erase blocks with one bad slice pair (BB-reclaimed) and to
 * unusable ones, as the mark-bad accounting weighs them. */
u64 btu_bb_space_consumed(struct btu_device *dev);
int ftl_mark_bad(struct btu_device *dev, u64 offset, u32 slice_mask, int force);
/* The same, but a failed mark leaves the read-only switch to the caller,
 * whose reason says more than the generic one. */
int ftl_mark_bad_caller_ro(struct btu_device *dev, u64 offset, u32 slice_mask, int force);
int btu_is_unusable_eb(u16 mask);

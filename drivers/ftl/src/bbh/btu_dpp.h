/* The data-path-protection check of a completed read: every unit's
 * returned checksum against the value its tag set, the units of one block
 * folded together first. */
#pragma once

#include "ftl/src/core/btu_dev.h"

/* What the check does about a mismatch, beside counting and logging it. */
#define DPP_CHK_RESUBMIT 0x1    /* hand the whole read to the bad-block handler once */
#define DPP_CHK_RELOCATE 0x2    /* count a DPP read error and queue the block's relocation */
#define DPP_CHK_SKIP 0x4        /* GC: mark the unit's lbn skipped (with a skip table) */
#define DPP_CHK_INVALID 0x8

#define DPP_ATTR_HOLE 0xFF00FF00u

/* GC's table of the lbns a read carries: the lbn index of each unit and a
 * skip mark per lbn. */
struct dpp_skip_table {
    const u32 *unit_lbn;
    u8 *skip;
};

/* The units of nio whose checksum disagrees with expected[i] (the value
 * tag_iounit_for_dpp_verification gave unit i). rctx is the read's context
 * for a resubmission; *handed_over (may be null) becomes 1 when the handler
 * took the read, which then is no longer the caller's to end. attrs, one
 * word per block (holes 0xFF00FF00 skipped), gets each block's folded
 * checksum in its lower part. */
int check_nio_for_dpp_errors(struct btu_device *dev, struct nio *nio, void *rctx, u32 type, const u16 *expected,
                             u32 *attrs, struct dpp_skip_table *skip, u32 flags, u32 *handed_over);

/* The caller's getters for the reports: the 16-bit expected value of unit
 * i, and the saved attribute of the block that starts at unit first, with
 * that unit's first sector inside the block, the block's namespace, LBN and
 * PBN (each output may be null). */
typedef u32 (*dpp_expected_fn)(void *ctx, u32 unit);
typedef u32 (*dpp_block_info_fn)(struct nio *nio, u32 first, u32 *first_sector, u32 *ns, u64 *lbn, u32 *pbn);

/* Reports every block of nio whose units fail their DPP check. */
void dpp_dump_unrecoverable_nio(struct btu_device *dev, struct nio *nio, const char *tag, u32 type,
                                dpp_expected_fn expected, void *ctx, dpp_block_info_fn info);
/* Reports the block made of units first .. last: 401 per sector whose saved
 * per-sector field differs from the data's, 414 per unit without a saved
 * attribute, 432 per unit when neither found anything. */
void dpp_err_log_iou_info(struct btu_device *dev, struct nio *nio, u32 last, u32 first, dpp_block_info_fn info,
                          dpp_expected_fn expected, void *ctx, u32 type, const char *tag);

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

/* Alternate write locations of a DU: the FTL sets where the card may park
 * an early-terminated write, scans them after an unclean stop to find the
 * write blocks that were in flight, and clears the zone's delayed-write
 * state. The scan's per-lane results live in the MSCB. */
#pragma once

#include "kplat/types.h"
#include "ndm/ndm_api.h"

/* Hardware capability bits (ndm_dev::hw_cap_mask) read here. */
#define HW_CAP_DOUBLE_PLANE 0x20        /* alternates must lie in the first plane */
#define HW_CAP_ALT_SCAN_STATUS 0x400    /* the scan reports a status per unit */
#define HW_CAP_ALT1 0x1000
#define HW_CAP_ALT2 0x2000

/* Per-lane scan states (mscb_sch_state::alt_scan[].alt_state). */
#define ALT_ST_NONE 0
#define ALT_ST_ALT1 1
#define ALT_ST_ALT2 2
#define ALT_ST_SKIPPED 3
#define ALT_ST_UNSCANNED 4

#define ALT_SCAN_MAX_OFFSETS 8
#define ALT_SCAN_BYTES_PER_COL 256
#define ALT_SCAN_REC_BYTES 16           /* one slice's record in a column's 256 bytes */

/* Reason of a pending bad mark from a scan. */
#define ALT_BB_REASON 9

/* 0 or a negative errno; *pa2's blk is all ones when the card does not use
 * the second alternate. Validation failures change nothing. */
int validate_alt_locations(struct ndm_zone *zone, s64 alt1, s64 alt2, struct ndm_pbn *pa1,
                           struct ndm_pbn *pa2);
/* -EINVAL when the card writes two planes as one and offset lies in the
 * second plane. */
int if_double_plane_validate_alts(struct ndm_zone *zone, u64 offset);
/* Whether a non-zero skip mask skips whole columns and leaves a lane. */
bool ndm_alt_skip_mask_valid(struct ndm_zone *zone, u32 skip_mask);

/* 0 or a negative errno: -ENOSYS without EWT, -EBUSY while another set of
 * the same MSCB runs. */
int ndm_set_alternate_write_locations(struct ndm_zone *zone, s64 alt1, s64 alt2, u32 skip_mask);
/* offsets: ALT_SCAN_MAX_OFFSETS entries, all ones where unused; status:
 * bits 0-3 reason of the worst lane, 4-6 that lane, 7 more than one lane
 * reported. 0 or a negative errno; -EBUSY while another scan of the same
 * MSCB runs. */
int ndm_scan_alternate_write_locations(struct ndm_zone *zone, s64 alt1, s64 alt2, u32 skip_mask,
                                       u64 *offsets, u32 *count, u8 *status);
void ndm_clear_alternate_write_locations(struct ndm_zone *zone);
/* The lanes a sub-block read of the write block at offset reads as the
 * last scan of its MSCB found them (at an alternate or in place); the
 * others it leaves unread. */
u32 ndm_sub_bi_read_lanes(struct ndm_zone *zone, s64 offset);

/* Forgets the delayed-write state of every column of every DU of the zone. */
void sch_clear_dw_state(struct ndm_zone *zone);
/* Zone offset of the block pa names (its du, blk and off); 0 or -EINVAL. */
int pbn2lbn(struct ndm_zone *zone, const struct ndm_pbn *pa, u64 *lbn);
/* Decodes an Alt-Scan answer into the per-lane results of alt1's MSCB and
 * records the alternates there. 0 or lbn2pbn's error. */
int sch_process_alt_scan_info(struct ndm_zone *zone, s64 alt1, s64 alt2, u32 skip_mask, const u8 *buf1,
                              const u8 *buf2, struct nio *io);
void sch_get_alt_scan_pbns(struct mscb_sch_state *mscb, u32 skip_mask, const u8 *buf, u32 tag);
/* Plain copy of both records into the MSCB's current alternates. */
void sch_update_alt_locations(struct mscb_sch_state *mscb, const struct ndm_pbn *alt1,
                              const struct ndm_pbn *alt2);

/* Bad-block queries and marks on zone offsets: the bridge from the FTL's
 * byte ranges to the bad-block manager's per-lane marks, with the P/E
 * count manager told which blocks stopped counting. */
#pragma once

#include <cstddef>

#include "kplat/kernel.h"
#include "kplat/types.h"
#include "ndm/ndm_api.h"

/* Reason codes of the FTL's marks. */
#define NDM_BB_REASON_FTL 0
#define NDM_BB_REASON_FORCED 6

/* What ndm_block_is_bad reports for the first bad erase block it meets. */
struct ndm_bb_result {
    u16 slice_mask;                 /* physical slices 0-15 holding a bad lane */
    u16 lane_mask;
    u8 codes[8];                    /* per lane; 15 is good */
};
static_assert(sizeof(struct ndm_bb_result) == 12);

/* The DU's lanes in lane order (2c: column c's first slice, 2c+1: its
 * second); with lane_mask other than 0xffff only the lanes of the mask. */
void ndm_build_lane_list(const struct ndm_du *du, u32 lane_mask, struct eb_col_list *list);

/* 1 when some erase block of the range has a bad lane (res describes it),
 * 0 when none has, or a negative errno. */
ZTC_EXPORT int ndm_block_is_bad(struct ndm_zone *zone, s64 offset, s64 length, struct ndm_bb_result *res);
ZTC_EXPORT int ndm_block_mark_bad(struct ndm_zone *zone, s64 offset, s64 length, u32 lane_mask, u32 pending);
ZTC_EXPORT int ndm_block_mark_bad_noerr_check(struct ndm_zone *zone, s64 offset, s64 length, u32 lane_mask);
int ndm_block_mark_bad_common(struct ndm_zone *zone, s64 offset, s64 length, u32 lane_mask, u32 pending,
                              u32 reason);
int ndm_phys_mark_bad(struct ndm_dev *dev, struct ndm_zone *zone, u32 lane_mask, u32 pending, u32 reason,
                      const struct ndm_pbn *pa);

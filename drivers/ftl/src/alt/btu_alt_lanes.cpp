/* The lanes of a terminated write buffer's rows taken from where the
 * alternate scan found them. */
#include <cstring>

#include "ftl/src/alt/btu_alt.h"

/* A unit's detailed status holds a byte per lane (slice). */
static u32 lane_status(const struct iounit *u, u32 l) { return (u32)(u->p0_det_status >> (8 * l)) & 0xF; }

int btu_alt_take_lanes(u8 *home, const u8 *alt, struct iounit *h, const struct iounit *a, u32 rows, u32 lanes,
                       u32 lane_bytes, u32 real, bool over_home)
{
    // The detailed status is a u64 with one byte per lane, so eight lanes is the limit; lanes pair
    // into columns, and the copy moves whole pieces only.
    if (lanes > sizeof(u64) || lanes % 2 || lane_bytes % BTU_ALT_LANE_PIECE)
        return -EINVAL;
    const u64 row = (u64)lanes * lane_bytes, col = 2ull * lane_bytes;
    int left = 0;
    for (u32 k = 0; k < rows; k++) {
        const bool row_ok = (h[k].p0_status & 0xF) <= 1;
        if (row_ok && !over_home)
            continue;
        u32 failed = 0, worst = 0, taken = 0;
        for (u32 l = 0; l < lanes; l++) {
            const u32 hs = lane_status(&h[k], l), as = lane_status(&a[k], l);
            // Without over_home, a home code other than 3 or 5 leaves the lane alone, even if the
            // alternate holds it whole.
            const bool take = (real >> l & 1) && as <= 1 && (over_home || hs == 3 || hs == 5);
            if (hs <= 1 && !take)
                continue;
            if (take) {
                // With lane_bytes 4096, lane 3 of row 0 starts at 8192 + 16 = 8208 and continues
                // at 8240, 8272 and so on, stepping over lane 2's pieces.
                const u64 base = k * row + (u64)(l / 2) * col + (u64)(l % 2) * BTU_ALT_LANE_PIECE;
                for (u64 o = 0; o < col; o += 2 * BTU_ALT_LANE_PIECE)
                    memcpy(home + base + o, alt + base + o, BTU_ALT_LANE_PIECE);
                h[k].p0_det_status = (h[k].p0_det_status & ~(0xFFull << (8 * l))) | ((u64)as << (8 * l));
                taken++;
                continue;
            }
            failed++;
            worst = hs > worst ? hs : worst;
        }
        if (failed) {
            // Lanes already copied stay copied, but the row keeps the highest code among its
            // unrecovered lanes.
            h[k].p0_status = (h[k].p0_status & ~0xFu) | worst;
            left++;
        } else if (taken) {
            u32 st = 0;
            // No lane is above 1 here, so the row ends as 0 or 1.
            for (u32 l = 0; l < lanes; l++)
                st = lane_status(&h[k], l) > st ? lane_status(&h[k], l) : st;
            h[k].p0_status = (h[k].p0_status & ~0xFu) | st;
        } else if (!row_ok) {
            left++;                     /* failed with no lane to blame */
        }
    }
    return left;
}

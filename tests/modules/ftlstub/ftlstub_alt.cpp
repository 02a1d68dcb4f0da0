/* The alternate-location scan of the full start-up, until the forward-map
 * rebuild takes it over: each pool's programmed ALT1/ALT2 are scanned on
 * the planes they were set up with, and what the card finds there is
 * recorded for the recovery the write side runs. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftlstub.h"
#include "ndm/ndm_alt.h"

/* Bad columns of the erase block at off, both slices of a column set. */
static u32 ftlstub_alt_badcols(struct btu_device *dev, u64 off)
{
    struct ndm_bb_result res = {};
    const int r = ndm_block_is_bad(dev->zone, (s64)(off / dev->eb_size * dev->eb_size), dev->eb_size, &res);
    PXM_ASSERT(r >= 0);
    const u32 m = r ? res.lane_mask & 0xFF : 0;
    return ((m >> 1) & 0x55) | ((m << 1) & 0xAA) | m;
}

int ftlstub_alt_scan(struct btu_device *dev)
{
    if (!dev->alt)
        return 0;
    for (u32 p = 0; p < dev->alt->npools; p++) {
        u32 a1 = 0, a2 = 0;
        if (btu_get_current_alt_wb(dev, p, 0, &a1) || btu_get_current_alt_wb(dev, p, 1, &a2))
            continue;
        const u32 np = btu_get_numplanes_before(dev, p);
        for (u32 k = 0; k < np; k++) {
            const u64 o1 = (u64)k * dev->eb_size + (u64)a1 * dev->wb_size;
            const u64 o2 = (u64)k * dev->eb_size + (u64)a2 * dev->wb_size;
            u32 mask = 0;
            if (dev->du[p].flags & 1)
                mask = ftlstub_alt_badcols(dev, o1) & ftlstub_alt_badcols(dev, o2);
            u64 offs[ALT_SCAN_MAX_OFFSETS];
            u32 count = 0;
            u8 status = 0;
            const int rc = ndm_scan_alternate_write_locations(dev->zone, (s64)o1, (s64)o2, mask, offs, &count, &status);
            if (rc) {
                PXM_ERR(dev->ctrl, "Error: scan alternate failed: pool %d ret %d", (int)p, rc);
                return rc;
            }
            /* The scan answers the distinct home offsets it found, in column
             * order: offset i is recorded at index i. */
            for (u32 i = 0; i < count && i < ALT_SCAN_MAX_OFFSETS; i++) {
                const u32 pwbn = (u32)(offs[i] / dev->wb_size);
                PXM_INFO(dev->ctrl, "scan_alt %u %llu (%u, %d,  0x%x)", pwbn, (unsigned long long)offs[i], p, (int)i,
                         status & 0xF);
                btu_set_need_ewt_recovery(dev, p, i, k, pwbn, status);
            }
        }
    }
    return 0;
}

/* The alternate-location scan of the full start-up, until the forward-map
 * rebuild takes it over: each pool's programmed ALT1/ALT2 are scanned on
 * the planes they were set up with, and what the card finds there is
 * recorded for the recovery the write side runs. */
#include <cstdlib>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/ftl_alt_doubles.h"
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

/* "alt POS [OFFSET] [relocate_wb=RC]": the instance's counts of writes
 * recovered from ALT1 and from ALT2, with OFFSET the bad lanes of the
 * erase block there; relocate_wb=RC makes every later relocation of a
 * write buffer answer RC (0: succeed). */
int ftlstub_alt_cmd(char *text, struct ndm_zone *(*find)(long long))
{
    char *w[6];
    int n = 0;
    for (char *s = strtok(text, " \t\n"); s && n < 6; s = strtok(nullptr, " \t\n"))
        w[n++] = s;
    if (n < 2)
        return -EINVAL;
    char *end = nullptr;
    const long long pos = strtoll(w[1], &end, 0);
    if (!end || *end || pos < 0 || pos >= 64)
        return -EINVAL;
    struct btu_device *dev = ftlstub_ftl_dev(find(pos), pos);
    if (!dev || !dev->alt)
        return -ENOENT;
    long long off = -1;
    for (int i = 2; i < n; i++) {
        if (!strncmp(w[i], "relocate_wb=", 12)) {
            const long rc = strtol(w[i] + 12, &end, 0);
            if (*end || rc > 0 || rc < -4095)
                return -EINVAL;
            ftl_alt_dbl.relocate_wb_rc = (int)rc;
            ftl_alt_dbl.relocate_wb_fails = rc ? ~0u : 0;
            continue;
        }
        off = strtoll(w[i], &end, 0);
        if (*end || off < 0 || (u64)off >= dev->zone_size)
            return -EINVAL;
    }
    ftlstub_result_add(" alt1 %u alt2 %u", dev->alt->recovered_alt1.load(), dev->alt->recovered_alt2.load());
    if (off >= 0) {
        struct ndm_bb_result res = {};
        const int r = ndm_block_is_bad(dev->zone, off / dev->eb_size * dev->eb_size, dev->eb_size, &res);
        if (r < 0)
            return r;
        ftlstub_result_add(" lanes 0x%x", r ? res.lane_mask : 0);
    }
    return 0;
}

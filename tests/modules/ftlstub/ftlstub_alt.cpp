/* The stand-in's view of an instance's alternate write locations. */
#include <cstdlib>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/doubles/ftl_alt_doubles.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftlstub.h"
#include "ndm/ndm_alt.h"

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

/* The erase blocks a map write failed in, marked bad before their segment
 * goes back to the pools. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/core/btu_params.h"

int mseg_mark_bad(struct btu_device *dev, struct mseg_node *n)
{
    const u32 ebs = dev->ebs_per_seg;
    if (!ebs || !n->pending_bad.load())
        return 0;
    for (u32 i = 0; i < ebs && i < 64; i++) {
        if (!(n->pending_bad.load() >> i & 1))
            continue;
        const u64 off = (u64)n->seg->sf_no * dev->seg_size + (u64)i * dev->eb_size;
        const int rc = ftl_mark_bad(dev, off, 0xff, 0);
        if (rc) {
            btu_set_ro(dev, "Pending markbad MAP segment=%u failed with err=%d at offset=%llu\n", n->seg->sf_no, rc,
                       (unsigned long long)off);
            return rc;
        }
        n->pending_bad.fetch_and(~(1ull << i));
    }
    return 0;
}

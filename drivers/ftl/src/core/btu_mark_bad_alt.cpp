/* The erase blocks behind a pool's alternate write buffers marked bad,
 * after a realigned write came back from an early write termination. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/core/btu_bad_query.h"
#include "ftl/src/core/btu_params.h"

int qftl_btu_mark_bad_on_alternates(struct btu_device *dev, u32 pool, u32 index, u32 status)
{
    const u32 kind = status & 0xF;
    if (kind != 11 && kind != 12)
        return 0;
    const u32 planes = kind == 12 ? 2 : 1;
    for (u32 k = 0; k < planes; k++) {
        u32 wb = 0;
        PXM_ASSERT(qftl_btu_get_cur_alt_wb(dev, pool, k, &wb) == 0);
        const u64 addr = (u64)wb * dev->wb_size;
        /* The mark itself leaves read-only to this reason, which names the
         * alternate that failed. */
        const int rc = ftl_mark_bad_caller_ro(dev, btu_alt_eb_offset(dev, wb, index), 0xff, 0);
        if (rc) {
            PXM_ERR(dev->ctrl, "Markbad failed on offset %llu ret %d", (unsigned long long)addr, rc);
            btu_set_ro(dev, k ? "alt2 mark-bad failed at %llu with ret=%d" : "alt1 mark-bad failed at %llu with ret=%d",
                       (unsigned long long)addr, rc);
            return rc;
        }
    }
    return 0;
}

/* The later layers the space layer calls, as the tests need them: the
 * rebuilder's failing slice, settable per DU, and the read-error counting,
 * which only counts its calls. */
#include "ftl/src/btu_dev.h"

u32 ftl_failing_slice[BTU_MAX_POOLS];
int ftl_err_scans;

/* No rebuild runs until one is set. */
static const int failing_none = [] {
    for (auto &s : ftl_failing_slice)
        s = 255;
    return 0;
}();

u32 btu_rebuild_get_failing_slice(struct btu_device *, u32 du)
{
    return du < BTU_MAX_POOLS ? ftl_failing_slice[du] : 255;
}

void btu_scan_nio_and_update_err_stats(struct btu_device *, struct nio *, u32) { ftl_err_scans++; }

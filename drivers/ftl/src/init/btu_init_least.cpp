/* The rebuild state in the form the start-up needs before the rebuilder
 * exists: the rebuild need is read from the zone, and the rebuilder takes
 * no pool. */
#include "ftl/src/init/btu_init.h"

#include "ftl/src/init/btu_init_knobs.h"
#include "ndm/zone_svc.h"

struct btu_rebuild_least btu_rebuild_least;

int btu_rebuild_needed(struct btu_device *dev, const struct ndm_zone_params *zp)
{
    int n = 0;
    for (u32 p = 0; p < dev->num_dus && p < NDM_ZP_MAX_DUS; p++)
        if (zp->du[p].recon_mask)
            n++;
    return n;
}

int btu_rebuild_init(struct btu_device *dev, const struct ndm_zone_params *)
{
    dev->rebuild_multi = 0;
    const int rc = btu_rebuild_least.init_rc;
    if (rc > 0)
        dev->rebuild_multi = btu_rebuild_least.multi;
    return rc;
}

void btu_rebuild_deinit(struct btu_device *dev)
{
    dev->rebuild_multi = 0;
    dev->rebuild_pools = 0;
}

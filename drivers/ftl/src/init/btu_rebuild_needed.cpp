/* Whether the zone asks for a rebuild, which the format asks too before
 * any rebuild state exists. */
#include "ftl/src/init/btu_init.h"

#include "ndm/zone_svc.h"

int btu_rebuild_needed(struct btu_device *dev, const struct ndm_zone_params *zp)
{
    int n = 0;
    for (u32 p = 0; p < dev->num_dus && p < NDM_ZP_MAX_DUS; p++)
        if (zp->du[p].recon_mask)
            n++;
    return n;
}

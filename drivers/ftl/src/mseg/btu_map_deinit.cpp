/* One level's set of map segments freed: its DMA pool, its write request,
 * its mirrored I/O and the list nodes of both lists. */
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/super/btu_raid1.h"
#include "kplat/mem.h"
#include "ndm/iocheck.h"

void btu_map_deinit(struct btu_device *dev, struct mseg_set *set)
{
    if (set->dpp_made)
        ndm_free_dppbuf_pool(dev->zone, (s32)set->dpp_pool);
    set->dpp_made = 0;
    if (set->wnio)
        raid1_put_write_nio(set->wnio);
    set->wnio = nullptr;
    if (set->rcfg)
        raid1_free_config(set->rcfg);
    set->rcfg = nullptr;
    INIT_LIST_HEAD(&set->segs);
    INIT_LIST_HEAD(&set->free);
    set->active = nullptr;
    set->rd_node = nullptr;
    if (set->nodes)
        vfree(set->nodes);
    set->nodes = nullptr;
    set->nsegs = 0;
}

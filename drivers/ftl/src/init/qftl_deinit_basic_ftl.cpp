/* The end of an instance: the basic stage undone in its shutdown order,
 * the end markers reaching flash with the header area's last write, the
 * open word lines made stable before their contexts go, the object freed. */
#include "ftl/src/init/btu_init.h"

#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/core/btu_files.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/pool/btu_rdwl.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_super.h"
#include "ndm/wlc.h"
#include "ndm/zone_svc.h"

void qftl_deinit_basic_ftl(struct btu_device *dev, const struct ndm_zone_params *, u32 write)
{
    if (!dev)
        return;
    const bool wlc = qftl_wl_caching_enabled(dev);
    if (wlc)
        btu_wlc_info_deinit(dev);
    badblock_handler_deinit_ds(dev);
    btu_trans_deinit(dev);
    btu_ns_deinit(dev);
    /* The log's markers are computed here and kept for the header area's
     * end record; the reverse map's likewise. */
    btu_mtlog_deinit_ds(dev->mtlog, 1);
    btu_rmap_deinit(dev);
    if (dev->cap_alt)
        btu_alt_seg_deinit1(dev);
    btu_seg_deinit(dev, (int)write);
    if (dev->rdwl)
        btu_rdwl_deinit(dev);
    btu_aseg_deinit1(dev);
    if (dev->raid5)
        ndm_set_zone_capability_mask(dev->zone, 0);
    btu_super_deinit(dev);
    btu_rebuild_deinit(dev);
    btu_layout_deinit(dev);
    raid_5_fini(dev->raid_ctx);
    dev->raid_ctx = nullptr;
    if (wlc) {
        ndm_stabilize_wl_ctx(dev->zone);
        wl_context_fixup_targets_deinit(dev);
        ndm_free_wl_ctx(dev->zone);
        wl_context_types_deinit(dev);
    }
    btu_device_free(dev);
}

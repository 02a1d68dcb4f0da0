/*
 * Runs format, mount and unmount as fixed sequences of layer calls, with one btu_device carried
 * from step to step. Mount threads a single rc through its steps: each runs only while rc is zero,
 * so the first failure skips the rest and ends in one shared cleanup block. Unmount takes the
 * device that mount handed out and releases it, so the pointer is dead afterwards.
 */
#include "ftl_steps.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/init/btu_init.h"
#include "ftl/src/init/btu_prepare.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/pool/btu_rdwl.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_super.h"
#include "kplat/mem.h"

#define META_BOUNDS_LEN 16

int ftl_steps_prepare(struct pxmdebug_ctrl *ctrl, struct ndm_zone *zone, struct qftl_format_param *fp)
{
    struct ndm_zone_params *zp = (struct ndm_zone_params *)kzalloc(sizeof(*zp), GFP_KERNEL);
    if (!zp)
        return -ENOMEM;
    int rc = ndm_get_zone_params(zone, zp);
    if (!rc)
        rc = qftl_btu_prepare(nullptr, ctrl, ctrl, zone, zp, fp);
    kfree(zp);
    return rc;
}

int ftl_steps_mount(struct pxmdebug_ctrl *ctrl, struct ndm_zone *zone, struct btu_device **out)
{
    *out = nullptr;
    // Kept local until every step has passed, so a failed mount leaves the caller's pointer null.
    struct btu_device *dev = nullptr;
    int rc = btu_device_create(ctrl, ctrl, zone, &dev);
    if (rc)
        return rc;
    u8 b[META_BOUNDS_LEN];
    rc = ndm_read_meta_area(zone, b, 0, META_BOUNDS_LEN);
    if (!rc) {
        u64 first, last;
        memcpy(&first, b, 8);
        memcpy(&last, b + 8, 8);
        // Both bounds are offsets with last inclusive: in a zone of 1000, the pair 0 and 999
        // passes, while 0 and 1000, or two equal values, give -EIO.
        if (first < last && last < dev->zone_size) {
            dev->sb_first = first;
            dev->sb_last = last;
        } else {
            rc = -EIO;
        }
    }
    if (!rc)
        rc = ndm_set_zone_capability_mask(zone, 1);
    if (!rc) {
        rc = btu_super_init(dev);
        if (rc)
            PXM_ERR(ctrl,
                    "SN %s: CRITICAL. Initialization failed (error %d). Please run ztc-config on ztc%s to "
                    "re-configure the device.\n",
                    dev->serial, rc, dev->name);
    }
    if (!rc)
        rc = btu_layout_init(dev);
    if (!rc) {
        rc = btu_aseg_init1(dev);
        if (rc)
            PXM_ERR(ctrl, "Unable to init the active segments %d \n", rc);
    }
    if (!rc) {
        rc = btu_seg_init(dev);
        if (rc) {
            // A dirty state is reported but leaves rc at zero, so the mount carries on.
            PXM_ERR(ctrl, "Unable to init segment headers %d \n", rc);
        } else if (dev->btu_state_flags & BTU_ST_DIRTY) {
            PXM_IMP(ctrl, "SN %s: INFO. System validation in progress. This may take a little while.\n", dev->serial);
            if (dev->btu_state_flags & BTU_ST_REBUILD)
                PXM_ERR(ctrl, "Trying to do a rebuild post unclean shutdown. This is not recommended.\n");
        }
    }
    if (!rc)
        rc = btu_alt_seg_init1(dev);
    if (rc) {
        btu_layout_deinit(dev);
        btu_super_deinit(dev);
        btu_device_free(dev);
        return rc;
    }
    *out = dev;
    return 0;
}

void ftl_steps_unmount(struct btu_device *dev, const struct ftl_unmount_opts *o)
{
    if (!dev)
        return;
    // The positions have to be stored before btu_seg_deinit, which writes the headers and the
    // marker that carries them.
    if (o && o->positions) {
        rmap_write_end_marker(dev, o->rmap[0], o->rmap[1]);
        meta_write_end_marker(dev, o->meta[0], o->meta[1]);
    }
    btu_alt_seg_deinit1(dev);
    btu_seg_deinit(dev, o ? o->force : 0);
    btu_rdwl_deinit(dev);
    btu_aseg_deinit1(dev);
    btu_super_deinit(dev);
    btu_layout_deinit(dev);
    btu_device_free(dev);
}

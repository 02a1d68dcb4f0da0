/*
 * Brings the pools, passive counts and read-disturb counters up on a mounted device, starts the
 * erase thread as a separate second stage, and takes both down again.
 */
#include "ftl_steps_full.h"

#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/pool/btu_rdwl.h"

int ftl_steps_full(struct btu_device *dev, const struct ndm_zone_params *zp)
{
    int rc = btu_fseg_init_ds(dev);
    if (rc)
        return rc;
    rc = btu_pseg_init(dev);
    if (!rc)
        rc = btu_rdwl_init(dev, zp);
    if (!rc)
        rc = btu_aseg_init2(dev, zp);
    if (rc) {
        btu_pseg_deinit(dev);
        btu_fseg_deinit_ds(dev);
        return rc;
    }
    btu_fseg_rdwl_update_thr(dev);
    btu_segh_rdwl_update_cnt(dev);
    return 0;
}

int ftl_steps_write_side(struct btu_device *dev)
{
    // GC triggers are checked only once the thread's init has succeeded.
    int rc = btu_fseg_init_thread(dev);
    if (!rc && fseg_acct(dev)->gc_started.load())
        check_gc_triggers(dev);
    if (!rc)
        rc = btu_alt_seg_init2(dev);
    return rc;
}

void ftl_steps_full_down(struct btu_device *dev)
{
    // No accounting means there is no full stage to undo.
    if (!dev->acct)
        return;
    btu_alt_seg_deinit2(dev);
    // The thread is stopped only if it exists, so a device without its write side can come down
    // too.
    if (dev->acct->eth)
        btu_fseg_deinit_thread(dev);
    btu_aseg_deinit2(dev);
    btu_pseg_deinit(dev);
    btu_fseg_deinit_ds(dev);
}

/* The second start-up stage: the forward map rebuilt from flash, the pools
 * and segment states, the sector segments, the word lines a cut left open,
 * the write side and the register files; and its teardown. */
#include "ftl/src/init/btu_init.h"

#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/core/btu_files.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/init/btu_init_full_knobs.h"
#include "ftl/src/init/btu_wlfixup.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/pool/btu_rdwl.h"
#include "ftl/src/usbseg/btu_usbseg.h"
#include "kplat/sched.h"
#include "ndm/ndm_lifecycle.h"
#include "ndm/wlc.h"
#include "ndm/zone_svc.h"

// Called with the step number ahead of that step's work; a nonzero return becomes the step's rc
// and takes the failure path. Steps 9 and 13 don't consult it, and null means no hook.
btu_init_full_hook_fn btu_init_full_hook;

// Scaled by the pool count: with 4 pools the wait below wants 20 free segments in total, however
// they are spread.
#define FREE_SEGS_PER_POOL 5
#define BLOCKED_POOLS_MAX 3
#define FREE_SEGS_POLL_MS 5

/* What the stage completed, for its undo. */
enum {
    FULL_FSEG = 1u << 0,
    FULL_ASEG2 = 1u << 1,
    FULL_PSEG = 1u << 2,
    FULL_USB = 1u << 3,
    FULL_WRITE = 1u << 4,
    FULL_FILES = 1u << 5,
};

static u32 blocked_pools(struct btu_device *dev)
{
    spin_lock(&dev->aseg_lock);
    const u32 n = (u32)(__builtin_popcountll(dev->du_mask[BTU_DUM_BLOCKED][0]) +
                        __builtin_popcountll(dev->du_mask[BTU_DUM_BLOCKED][1]));
    spin_unlock(&dev->aseg_lock);
    return n;
}

// Polls without a timeout and reports nothing, so callers go on either way. With 4 pools, 20 free
// segments and 2 blocked pools end the wait, while 3 blocked pools prolong it. It also gives up
// once the instance is read-only or no dirty segment is left to turn into a free one.
void btu_init_wait_for_free_segments(struct btu_device *dev)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    while (!qftl_is_ro(dev)) {
        if (get_total_free_segs(dev) >= FREE_SEGS_PER_POOL * a->npools && blocked_pools(dev) < BLOCKED_POOLS_MAX)
            return;
        if (!get_total_dirty_segs(dev))
            return;
        msleep(FREE_SEGS_POLL_MS);
    }
}

/* A pending rebuild never fails the start-up: the instance comes up and the
 * rebuild's state says what is left. */
static void start_rebuild(struct btu_device *dev)
{
    PXM_ASSERT(!dev->rebuild_multi);
    int err = 0;
    // Without raid5 no rebuild is triggered; the -EIO serves just the message below and never
    // reaches the caller.
    if (!dev->raid5)
        err = -EIO;
    else
        err = btu_rebuild_data_trigger(dev);
    if (!err)
        btu_rebuild_wait_for_init(dev);
    if (err)
        PXM_ERR(dev->ctrl,
                "Rebuild: failed (%d). Segments that need rebuilding %d; raid-enabled %d; multi slice failure %d; "
                "metadata rebuild failed %d\n",
                err, (int)dev->rebuild_pending_segs.load(), (int)dev->raid5, (int)dev->rebuild_multi, 0);
}

// Runs in the reverse of the start order and touches only what has its bit in done. The read
// counters of step 5 have no bit here.
static void full_undo(struct btu_device *dev, u32 done)
{
    if (done & FULL_FILES)
        btu_ftl_files_deinit_full(dev);
    if (done & FULL_WRITE)
        qftl_deinit_ftl_write(dev);
    if (done & FULL_USB)
        btu_usb_deinit_scan(dev);
    if (done & FULL_PSEG)
        btu_pseg_deinit(dev);
    if (done & FULL_ASEG2)
        btu_aseg_deinit2(dev);
    if (done & FULL_FSEG)
        btu_fseg_deinit_ds(dev);
    // Cleared whatever done holds, because the map's build has no bit of its own.
    dev->fmap_read_state = 0;
}

static int hook(struct btu_device *dev, u32 step) { return btu_init_full_hook ? btu_init_full_hook(dev, step) : 0; }

int qftl_init_full_ftl(struct btu_device *dev, const struct ndm_zone_params *zp, u32 *rl_id0, u32 *rl_id1)
{
    // Read once, so that step 7 and the failure path agree on whether the fixup phase has to be
    // ended.
    const bool wlc = qftl_wl_caching_enabled(dev);
    u32 done = 0, step = 1;
    int rc = hook(dev, step);
    if (!rc)
        rc = btu_trans_build_fmap(dev, zp);
    if (rc)
        goto fail;
    dev->fmap_read_state = 1;

    step = 2;
    rc = hook(dev, step);
    // The assignment inside the condition keeps the message for a real init failure; an error from
    // the hook skips it.
    if (!rc && (rc = btu_fseg_init_ds(dev)))
        PXM_ERR(dev->ctrl, "Unable to init free segment %d \n", rc);
    if (rc)
        goto fail;
    done |= FULL_FSEG;

    step = 3;
    rc = hook(dev, step);
    if (!rc && (rc = btu_aseg_init2(dev, zp)))
        PXM_ERR(dev->ctrl, "Unable to init the active segments %d \n", rc);
    if (rc)
        goto fail;
    done |= FULL_ASEG2;

    step = 4;
    rc = hook(dev, step);
    if (!rc && (rc = btu_pseg_init(dev)))
        PXM_ERR(dev->ctrl, "Unable to init the PASSIVE segments %d \n", rc);
    if (rc)
        goto fail;
    done |= FULL_PSEG;

    /* The counters stay on a failure: the basic teardown frees them. */
    step = 5;
    rc = hook(dev, step);
    if (!rc)
        rc = btu_rdwl_init(dev, zp);
    if (rc)
        goto fail;
    btu_fseg_rdwl_update_thr(dev);
    btu_segh_rdwl_update_cnt(dev);

    step = 6;
    rc = hook(dev, step);
    if (!rc)
        rc = btu_usb_init_scan(dev);
    if (rc)
        goto fail;
    done |= FULL_USB;

    step = 7;
    rc = hook(dev, step);
    if (!rc && wlc && (dev->btu_state_flags & BTU_ST_DIRTY)) {
        rc = btu_wl_fixup(dev);
        if (rc) {
            PXM_ERR(dev->ctrl, "WL-fixup failed, ret %d\n", rc);
            // Callers get a negative errno: -5 passes through, while a positive 3 becomes -EINVAL.
            rc = rc < 0 ? rc : -EINVAL;
        }
    }
    if (rc)
        goto fail;
    // Ends the phase even when the instance was not dirty and no fixup ran. The failure path does
    // the same for steps up to 7, so with caching on it is ended exactly once per start.
    if (wlc)
        ndm_wlfixup_end(dev->zone);

    step = 8;
    rc = hook(dev, step);
    if (!rc)
        rc = qftl_init_ftl_write(dev, zp, rl_id0, rl_id1, 0);
    if (rc)
        goto fail;
    // Set only on success: a failed qftl_init_ftl_write has already undone its own part, and
    // undoing it again would stop threads twice.
    done |= FULL_WRITE;

    // Placed after step 8 because the GC and erase threads run only from then on.
    step = 9;
    btu_init_wait_for_free_segments(dev);

    step = 10;
    rc = hook(dev, step);
    if (!rc)
        rc = btu_ns_late_init(dev);
    if (rc)
        goto fail;

    /* Step 11 belongs to high availability, which no format sets (feature
     * bit 1). */
    step = 12;
    rc = hook(dev, step);
    if (!rc)
        rc = btu_ftl_files_init_full(dev);
    if (rc)
        goto fail;
    done |= FULL_FILES;

    step = 13;
    if (dev->btu_state_flags & BTU_ST_REBUILD)
        start_rebuild(dev);

    btu_gen_uuid(dev);
    btu_init_wait_for_free_segments(dev);
    // Raised once every step that can fail is behind, so the failure path never has to lower it;
    // qftl_deinit_write does that at shutdown.
    dev->ftl_up = 1;
    check_gc_triggers(dev);
    return 0;

fail:
    if (wlc && step <= 7)
        ndm_wlfixup_end(dev->zone);
    full_undo(dev, done);
    return rc;
}

// Expects qftl_deinit_write to have run, since nothing here stops the rebuilders, the bad block
// handler or the GC thread. The scheduler and the GC structures are released here because
// qftl_deinit_full_ftl_write leaves them in place.
void qftl_deinit_full_ftl(struct btu_device *dev, const struct ndm_zone_params *)
{
    btu_ftl_files_deinit_full(dev);
    ndm_wait_for_early_io(dev->zone);
    qftl_deinit_full_ftl_write(dev);
    if (qftl_wl_caching_enabled(dev))
        ndm_freeall_wlc_cache(dev->zone);
    btu_badsch_deinit(dev);
    btu_gc_deinit_ds(dev);
    btu_usb_deinit_scan(dev);
    // Without the segment accounting the three pool teardowns are skipped; otherwise they go in
    // the reverse of steps 2 to 4.
    if (dev->acct) {
        btu_pseg_deinit(dev);
        btu_aseg_deinit2(dev);
        btu_fseg_deinit_ds(dev);
    }
    dev->fmap_read_state = 0;
}

/* A device's departure: the disk off the host, host requests drained, the
 * FTL torn down stage by stage, then the OS block device, register files,
 * rings and controls, and the object. */
#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/blk/bdev_blk.h"
#include "ftl/bdev/dump/bd_dump.h"
#include "ftl/bdev/dw/dw_aggr.h"
#include "ftl/bdev/wr/bdev_wr.h"
#include "ftl/bdev/ns/qns.h"
#include "ftl/bdev/usb/usb_write.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/init/btu_init.h"
#include "kplat/mem.h"
#include "kplat/sched.h"

void bdev_deinit_full_ftl(struct pxm_bdev *bd)
{
    const u8 dump_state = qftl_get_dump_state(bd->ftl);
    const bool dense = !qftl_vsan_sparse_enabled(bd->ftl);
    qftl_deinit_write(bd->ftl);
    bdev_unregister_ftl_callbacks(bd);
    if (!(dump_state & 0x10)) {
        if (dense)
            bdev_dump_data_nodes(bd);
        usb_force_commit(bd, 0, 1, 1);
        qftl_trigger_metalog_commit_and_sync(bd->ftl, 1, 3);
        if (dense)
            qftl_map_dump(bd->ftl);
        wait_for_pending(bd);
    }
    qftl_deinit_full_ftl(bd->ftl, &bd->params);
}

int downgrade_to_limited_ftl(struct pxm_bdev *bd, int target)
{
    /* -- delayed writes: nios still in flight come back first -- */
    wait_for_pending(bd);
    /* -- end of delayed writes -- */
    const s32 st = bd->state.load();
    if (st != QFTL_STATE_READY && st != QFTL_STATE_ADMIN_OFFLINE)
        return 0;
    int rc = esx_del_gendisk(bd->disk);
    if (rc)
        return rc;
    os_set_media_changed(bd);
    bd->state.store(target);
    bool told = false;
    while (bd->outstanding_io.load()) {
        if (!wait_event_timeout(bd->drain_wq, !bd->outstanding_io.load(), BDEV_WAIT_TICKS) && !told) {
            PXM_ERR(bd->dbg, "Dev(ztc%s : %p) has num_outstanding_io(%d). Waiting to drain them\n\n",
                    bd->params.name, (void *)bd, bd->outstanding_io.load());
            told = true;
        }
    }
    if (bd->ftl && qftl_vsan_sparse_enabled(bd->ftl)) {
        rc = qns_remove_one_ns0(bd->ns_mgr);
        if (rc)
            PXM_ERR(bd->dbg, "Remove one ns0 for device %s failed with ret %d\n", bd->params.name, rc);
        bd->ns_mgr = nullptr;
    }
    cleanup_some_registers2(&bd->diags_reg, 1);
    /* -- delayed writes: open contexts committed -- */
    dw_aggr_force_commit(bd, 0, 1, 1, 1);
    /* -- end of delayed writes -- */
    /* ---- sector writes: every open write buffer out before the FTL goes ---- */
    usb_force_commit_and_drain(bd);
    /* ---- end of sector writes ---- */
    bdev_deinit_full_ftl(bd);
    post_attach_deinitializations(bd);
    bdev_dump_deinit(bd);
    qftl_deinit_basic_ftl(bd->ftl, &bd->params, 1);
    bd->ftl = nullptr;
    return 0;
}

void shutdown_limited_ftl(struct pxm_bdev *bd)
{
    os_block_device_deinit(bd);
    bdev_remove_files(bd);
    bdev_remove_controls(bd);
}

int remove_one_device(struct ndm_zone *, u32 card, u32 zone_id)
{
    const int slot = bdev_slot(card, zone_id);
    if (slot < 0)
        return -ENODEV;
    spin_lock(&ftl_gs.lock);
    struct pxm_bdev *bd = ftl_gs.devices[slot];
    if (!bd) {
        spin_unlock(&ftl_gs.lock);
        return -ENODEV;
    }
    if (try_dev_write_lock(bd)) {
        spin_unlock(&ftl_gs.lock);
        return -EBUSY;
    }
    ftl_gs.devices[slot] = nullptr;
    spin_unlock(&ftl_gs.lock);
    const int rc = downgrade_to_limited_ftl(bd, QFTL_STATE_DOWN);
    if (rc) {
        spin_lock(&ftl_gs.lock);
        ftl_gs.devices[slot] = bd;
        spin_unlock(&ftl_gs.lock);
        dev_write_unlock(bd);
        return rc;
    }
    shutdown_limited_ftl(bd);
    vfree(bd);
    return 0;
}

/* A device the teardown could not lock goes back into its slot, so that
 * the module's exit finds it again instead of freeing the state under a
 * running FTL. */
static void put_back(struct pxm_bdev *bd)
{
    const int slot = bdev_slot(bd->params.gateway_id, bd->params.zone_position);
    spin_lock(&ftl_gs.lock);
    PXM_ASSERT(!ftl_gs.devices[slot]);
    ftl_gs.devices[slot] = bd;
    spin_unlock(&ftl_gs.lock);
}

int cleanup_one_device_thread_fn(void *arg)
{
    struct pxm_bdev *bd = (struct pxm_bdev *)arg;
    int rc = try_dev_write_lock(bd);
    for (int t = 1; rc && t < BDEV_TEARDOWN_TRIES; t++) {
        msleep(BDEV_TEARDOWN_SLEEP_MS);
        rc = try_dev_write_lock(bd);
    }
    if (rc) {
        PXM_ERR(bd->dbg, "Couldn't acquire device %s exclusive write lock, skipping module deinit\n",
                bd->params.name);
        put_back(bd);
    } else {
        rc = downgrade_to_limited_ftl(bd, QFTL_STATE_DOWN);
        if (!rc) {
            shutdown_limited_ftl(bd);
            vfree(bd);
        } else {
            dev_write_unlock(bd);
            put_back(bd);
        }
    }
    if (bd_thread_sync.fetch_sub(1) == 1)
        wake_up(&bd_thread_sync_wq);
    return rc;
}

void remove_all_devices(struct ftl_global_state *gs)
{
    struct task_struct *threads[BDEV_MAX_SLOTS] = {};
    for (int slot = 0; slot < BDEV_MAX_SLOTS; slot++) {
        spin_lock(&gs->lock);
        struct pxm_bdev *bd = gs->devices[slot];
        gs->devices[slot] = nullptr;
        spin_unlock(&gs->lock);
        if (!bd)
            continue;
        bd_thread_sync.fetch_add(1);
        struct task_struct *t = kthread_run(cleanup_one_device_thread_fn, bd, "ztcdrive_s_%.5s", bd->params.name);
        if (IS_ERR(t))
            cleanup_one_device_thread_fn(bd);
        else
            threads[slot] = t;
    }
    while (bd_thread_sync.load())
        wait_event_timeout(bd_thread_sync_wq, !bd_thread_sync.load(), BDEV_WAIT_TICKS);
    /* Each has counted itself out; reap them before the module may go. */
    for (struct task_struct *t : threads)
        if (t)
            kthread_stop(t);
}

u32 bdev_devices_left(void)
{
    u32 n = 0;
    spin_lock(&ftl_gs.lock);
    for (struct pxm_bdev *bd : ftl_gs.devices)
        n += bd != nullptr;
    spin_unlock(&ftl_gs.lock);
    return n;
}

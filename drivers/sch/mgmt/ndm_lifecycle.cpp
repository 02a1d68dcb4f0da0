/*
 * Brings the scheduler module up and down and attaches and detaches its cards. Module init sets up
 * the shared services and then registers the attach, detach and management callbacks; module exit
 * unregisters them and shuts down the cards that are still initialised, in parallel where threads
 * can be had. Attach and detach run under the card's sch_config_sem, which also guards
 * active_nand_st_list and initialised_dev_instances against management requests. Shutdown stops
 * the FTL zones first, then takes the device out of the instance table, and tears down its state
 * last.
 */
#include "ndm/ndm_lifecycle.h"

#include <cstring>

#include "diagnostic/pxm_mgmt.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/module.h"
#include "kplat/sched.h"
#include "port/src/io/gw_list.h"
#include "port/src/module/port_api.h"
#include "port/src/module/port_mod.h"
#include "sch/svc/b2mu_main.h"
#include "sch/svc/device_monitor.h"
#include "sch/svc/diags.h"
#include "sch/card/ndm_dev.h"
#include "ndm/ndm_init.h"
#include "sch/mgmt/ndm_mgmt.h"
#include "sch/card/ndm_stats.h"
#include "sch/svc/pemu.h"
#include "ndm/sch_svc.h"
#include "ndm/sch_tables.h"
#include "ndm/submit.h"
#include "sch/card/zone_state.h"

// Cards the port has attached, indexed by gwid and changed under sch_config_sem. An entry says
// only that the card is present: it is set even when init() fails, so a configuration request can
// still reach such a card.
struct nand_st *active_nand_st_list[NDM_MAX_DEVS];
u8 ndm_detailed_status_init_val[16];

/* Module-wide settings only logged here (or read by the submission path). */
u32 ignore_err_mask = 0;
u32 num_comp_thrs = 1;
u32 enable_mdb_oplog = 0;
u32 num_mdb_oplog_entries = 0x200000;

module_param(start_eb, ulong, 0444);
MODULE_PARM_DESC(start_eb, "Internal use only");
module_param(eb_per_schan, ulong, 0444);
MODULE_PARM_DESC(eb_per_schan, "Internal use only");

namespace {

#define NDM_MGMT_MOD_ID 1

void *init_cb_data;
// One slot per card, shared between ndm_module_exit and the shutdown threads. Static storage keeps
// a slot valid for as long as its thread may touch it.
struct ndm_exit_slot my_gw[NDM_MAX_DEVS];

// Logs only settings that differ from their default: num_comp_thrs = 1 prints nothing, 4 prints
// 0x4.
void log_param(const char *name, u64 value, u64 def)
{
    if (value != def)
        PXM_INFO(nullptr, "Module param %s set to 0x%llx\n", name, (unsigned long long)value);
}

} // namespace

int ndm_module_init(void)
{
    // Checked before anything is set up, so a mismatch can return with nothing to undo.
    if (!nemi_nand_is_build_match(0)) {
        PXM_ERR(nullptr, "ZTCSCH %s build is not compatible with ZTCPORT %s build.\n", "NON-STATS", "STATS");
        return -EINVAL;
    }
    ndm_init_module_state();
    dpp_utils_init();
    sch_svc_globals_init();

    log_param("no_vformat", no_vformat, 0);
    log_param("burnin", burnin, 0);
    log_param("ignore_err_mask", ignore_err_mask, 0);
    log_param("num_comp_thrs", num_comp_thrs, 1);
    log_param("enable_mdb_oplog", enable_mdb_oplog, 0);
    log_param("num_mdb_oplog_entries", num_mdb_oplog_entries, 0x200000);
    log_param("start_eb", start_eb, 0);
    log_param("eb_per_schan", eb_per_schan, 0);

    sch_module_init();
    b2mu_module_init();
    pemu_module_init();
    diags_module_init();
    int rc = device_monitor_module_init();
    if (rc) {
        PXM_ERR(nullptr, "Device monitor module init failed with error %d\n", rc);
        return rc;
    }

    // The callbacks are registered after the module inits above, so a card arriving through
    // ndm_init_lock finds those services ready. If a later registration fails, the earlier ones
    // are withdrawn in reverse order.
    rc = nemi_nand_chip_register_init_callback(ndm_init_lock, init_cb_data);
    if (!rc) {
        rc = nemi_nand_chip_register_cleanup_callback(ndm_shutdown_lock);
        if (rc) {
            nemi_nand_chip_unregister_init_callback();
        } else {
            rc = pxmdebug_register_mgmt_callback(NDM_MGMT_MOD_ID, ndm_mgmt_fn);
            if (rc) {
                nemi_nand_chip_unregister_cleanup_callback();
                nemi_nand_chip_unregister_init_callback();
            }
        }
    }
    if (rc) {
        PXM_ERR(nullptr, "Device notify callback registration failed with error %d\n", rc);
        return rc;
    }
    memset(ndm_detailed_status_init_val, 0, sizeof(ndm_detailed_status_init_val));
    return 0;
}

int ndm_init_lock(u32 gwid, struct nand_st *card, void *data)
{
    // gwid indexes both the semaphore array and the card list, so it is checked before either is
    // touched.
    if (gwid >= NDM_MAX_DEVS)
        return -EINVAL;
    down(&sch_config_sem[gwid]);
    // Recorded before init() and kept if init() fails; only a successful ndm_shutdown_lock clears
    // it.
    active_nand_st_list[gwid] = card;
    struct ndm_fmt_req fmt = {};
    int rc = init(gwid, card, data, &fmt, nullptr);
    up(&sch_config_sem[gwid]);
    return rc;
}

int ndm_shutdown_lock(u32 gwid)
{
    if (gwid >= NDM_MAX_DEVS)
        return -EINVAL;
    down(&sch_config_sem[gwid]);
    // On failure the card stays in active_nand_st_list, so it still counts as attached.
    int rc = ndm_shutdown(gwid);
    if (!rc)
        active_nand_st_list[gwid] = nullptr;
    up(&sch_config_sem[gwid]);
    return rc;
}

// Takes no lock itself: ndm_shutdown_lock calls it with the card's semaphore held. A card without
// an instance counts as already shut down and gives 0.
int ndm_shutdown(u32 gwid)
{
    if (gwid >= NDM_MAX_DEVS)
        return -EINVAL;
    struct ndm_dev *dev = initialised_dev_instances[gwid];
    if (!dev)
        return 0;
    // The only step that can abort the shutdown. It comes first, so on error the device is still
    // in the instance table with its notifier and callbacks registered.
    int rc = ndm_shutdown_ftl_zones(dev);
    if (rc)
        return rc;

    // init_done records which init steps took effect. Only those are undone, and clearing the bit
    // marks the step as no longer in place.
    if (dev->init_done & NDM_INIT_REBOOT_NB) {
        unregister_reboot_notifier(&dev->reboot_nb);
        dev->init_done &= ~NDM_INIT_REBOOT_NB;
    }
    if (dev->init_done & NDM_INIT_PERSIST_CB) {
        pemu_persist_unregister(dev->pemu);
        dev->init_done &= ~NDM_INIT_PERSIST_CB;
    }
    if (dev->persist_pending && ndm_process_persist_request(dev) == 0)
        dev->persist_pending = 0;
    // Taken out of the table before the teardown, so a later lookup finds no instance instead of a
    // half-dismantled device.
    initialised_dev_instances[gwid] = nullptr;

    /* The parked threads of a frozen card never empty its queues: their
     * checks could only freeze this shutdown too and keep the module. */
    if (ndm_dev_frozen(dev)) {
        PXM_ERR(dev->ctrl, "Card %d is frozen: shutting down without serving its queued requests\n",
                (int)dev->card_no);
        __atomic_store_n(&dev->pool_frozen, 1, __ATOMIC_RELEASE);
    }

    /* Interrupts off, then the monitors, then the per-device state their
     * callbacks reach: the undo's order. */
    ndm_init_undo(dev);
    return 0;
}

int ndm_shutdown_thread(void *arg)
{
    struct ndm_exit_slot *slot = (struct ndm_exit_slot *)arg;
    int rc = ndm_shutdown_lock(slot->gwid);
    // The release store pairs with the acquire load in ndm_module_exit: whoever sees done = 1 also
    // sees the effects of the shutdown.
    __atomic_store_n(&slot->done, 1, __ATOMIC_RELEASE);
    // The thread stays alive until kthread_stop, so the task pointer held by ndm_module_exit
    // remains valid. The state is set before the stop check; a wake-up between the check and
    // schedule() then makes the task runnable again and is not lost.
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop() || signal_pending(current))
            break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
    return rc;
}

// Returns the running thread, or null when the shutdown has already finished inline. The first
// failed creation clears *use_threads, so the remaining cards go inline without another try.
struct task_struct *ndm_module_exit_threaded(struct ndm_exit_slot *slot, bool *use_threads)
{
    if (*use_threads) {
        struct task_struct *t = kthread_create(ndm_shutdown_thread, slot, "ndm_shutdown_thread");
        if (!IS_ERR(t)) {
            wake_up_process(t);
            return t;
        }
        char name[32];
        snprintf(name, sizeof(name), "ztcsch_s_%d", (int)slot->gwid);
        PXM_ERR(nullptr, "Failed creating kthread '%s' (rc=%ld)\n", name, PTR_ERR(t));
        *use_threads = false;
    }
    /* Inline, still under the card's semaphore: a management request may
     * be on the card. */
    ndm_shutdown_lock(slot->gwid);
    __atomic_store_n(&slot->done, 1, __ATOMIC_RELEASE);
    return nullptr;
}

void ndm_module_exit(void)
{
    sch_entry = {};
    memset(my_gw, 0, sizeof(my_gw));
    // Entry points are closed before the cards are shut down, so no new management request or
    // attach starts meanwhile.
    pxmdebug_unregister_mgmt_callback(NDM_MGMT_MOD_ID, ndm_mgmt_fn);
    nemi_nand_chip_unregister_cleanup_callback();
    nemi_nand_chip_unregister_init_callback();

    bool use_threads = true;
    // Starts the shutdowns without waiting, so several slow cards overlap; the second loop
    // collects them.
    for (u32 g = 0; g < NDM_MAX_DEVS; g++) {
        my_gw[g].gwid = g;
        my_gw[g].done = 0;
        my_gw[g].thread = nullptr;
        if (initialised_dev_instances[g])
            my_gw[g].thread = ndm_module_exit_threaded(&my_gw[g], &use_threads);
    }
    for (u32 g = 0; g < NDM_MAX_DEVS; g++) {
        if (!my_gw[g].thread)
            continue;
        // Waiting for done matters: kthread_stop on a thread that has not run yet would end it
        // without calling its function, and the card would never be shut down.
        while (!__atomic_load_n(&my_gw[g].done, __ATOMIC_ACQUIRE))
            msleep(1000);
        kthread_stop(my_gw[g].thread);
        my_gw[g].thread = nullptr;
    }
}

// ndm_wlfixup_start and ndm_wlfixup_end bracket a fixup during which ESR is disabled. A zone with
// esr_off set is left alone by both. They go by the esr_enabled flag and keep no nesting count.
void ndm_wlfixup_start(struct ndm_zone *zone)
{
    if (!zone->esr_off && zone->esr_enabled)
        do_esr_disable(zone);
}

void ndm_wlfixup_end(struct ndm_zone *zone)
{
    if (!zone->esr_off && !zone->esr_enabled)
        do_esr_enable(zone);
}

#include "ndm/ndm_registry.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/printk.h"
#include "kplat/sched.h"
#include "ndm/ndm_alt.h"
#include "ndm/ndm_bb.h"
#include "sch/card/ndm_stats.h"
#include "port/src/module/port_api.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_svc.h"
#include "sch/card/vformat_cfg.h"

DEFINE_SEMAPHORE(callback_mutex);

namespace ndm_cb {
ndm_init_cb_t init_callback;
void *init_callback_data;
ndm_init_comp_cb_t init_comp_callback;
ndm_cleanup_cb_t cleanup_callback;
ndm_zone_status_cb_t ftl_zone_status_callback;
ndm_offline_cb_t ndm_offline_callback;
ndm_mark_schan_bad_cb_t ndm_mark_schan_bad_callback;
}  // namespace ndm_cb

using namespace ndm_cb;

#define NDM_NOTIFY_POLL_MS 1000
#define NDM_NOTIFY_THREAD "ndm_notify_zone_presence_unlocked_threaded"

void ndm_registry_reset(void)
{
    init_callback = nullptr;
    init_callback_data = nullptr;
    init_comp_callback = nullptr;
    cleanup_callback = nullptr;
    ftl_zone_status_callback = nullptr;
    ndm_offline_callback = nullptr;
    ndm_mark_schan_bad_callback = nullptr;
    sema_init(&callback_mutex, 1);
}

/* One slot's registration: the slot unchanged on failure. */
template <typename T>
static int take_slot(T *slot, T fn, ndm_init_cb_t *also_taken_by = nullptr)
{
    if (!fn)
        return -EINVAL;
    down(&callback_mutex);
    int rc = -EEXIST;
    if (!*slot && !(also_taken_by && *also_taken_by)) {
        *slot = fn;
        rc = 0;
    }
    up(&callback_mutex);
    return rc;
}

/* Literal texts: each message keeps its own number. */
#define REPORT_SLOT(rc, null_msg, taken_msg)    \
    do {                                        \
        if ((rc) == -EINVAL)                    \
            PXM_ERR(nullptr, null_msg);         \
        else if ((rc) == -EEXIST)               \
            PXM_ERR(nullptr, taken_msg);        \
    } while (0)

#define NOTIFY_NULL "Device notify callback registration failed due to invalid callback."
#define NOTIFY_TAKEN "Device notify callback registration failed due to an existing callback."

int ndm_register_cleanup_callback(ndm_cleanup_cb_t fn)
{
    int rc = take_slot(&cleanup_callback, fn);
    REPORT_SLOT(rc, NOTIFY_NULL, NOTIFY_TAKEN);
    return rc;
}

int ndm_register_ftl_zone_status_callback(ndm_zone_status_cb_t fn)
{
    int rc = take_slot(&ftl_zone_status_callback, fn);
    REPORT_SLOT(rc, NOTIFY_NULL, NOTIFY_TAKEN);
    return rc;
}

int ndm_register_init_comp_callback(ndm_init_comp_cb_t fn)
{
    /* With init registered first, cards already announced would never see
     * their init complete. */
    int rc = take_slot(&init_comp_callback, fn, &init_callback);
    REPORT_SLOT(rc, "Device initialization complete callback registration failed due to invalid callback.",
                "Device initialization complete callback registration failed due to an existing callback.");
    return rc;
}

int ndm_register_offline_callback(ndm_offline_cb_t fn)
{
    int rc = take_slot(&ndm_offline_callback, fn);
    REPORT_SLOT(rc, "Offline callback registration failed due to invalid callback.",
                "Offline callback registration failed due to an existing callback.");
    return rc;
}

int ndm_register_mark_schan_bad_callback(ndm_mark_schan_bad_cb_t fn)
{
    int rc = take_slot(&ndm_mark_schan_bad_callback, fn);
    REPORT_SLOT(rc, "Mark subchannel bad in a partition callback registration failed because of invalid callback.",
                "Mark subchannel bad in a partition callback registration failed due to an existing callback.");
    return rc;
}

int ndm_register_init_callback(ndm_init_cb_t fn, void *data)
{
    struct ndm_notify_ent *tbl =
        (struct ndm_notify_ent *)kzalloc(sizeof(*tbl) * NDM_MAX_DEVS * NDM_MAX_ZONES, GFP_KERNEL);
    if (!tbl) {
        PXM_ERR(nullptr, "Memory Allocation failure during initialization.");
        return -ENOMEM;
    }
    if (!fn) {
        kfree(tbl);
        PXM_ERR(nullptr, NOTIFY_NULL);
        return -EINVAL;
    }
    down(&callback_mutex);
    if (init_callback) {
        PXM_ERR(nullptr, NOTIFY_TAKEN);
        up(&callback_mutex);
        kfree(tbl);
        return -EEXIST;
    }
    init_callback = fn;
    init_callback_data = data;

    bool use_threads = true;
    for (u32 gw = 0; gw < NDM_MAX_DEVS; gw++) {
        if (initialised_dev_instances[gw])
            ndm_notify_dev_presence_unlocked(initialised_dev_instances[gw], &tbl[gw * NDM_MAX_ZONES], &use_threads);
    }
    for (u32 gw = 0; gw < NDM_MAX_DEVS; gw++) {
        struct ndm_dev *dev = initialised_dev_instances[gw];
        if (!dev)
            continue;
        u32 pos = ndm_notify_wait_threads(&tbl[gw * NDM_MAX_ZONES]);
        if (init_comp_callback)
            init_comp_callback(gw, pos, dev);
    }
    up(&callback_mutex);
    kfree(tbl);
    return 0;
}

/* A different function than the registered one is a broken invariant. */
template <typename T>
static void unregister_slot(T *slot, T fn)
{
    down(&callback_mutex);
    PXM_ASSERT(*slot == fn);
    *slot = nullptr;
    up(&callback_mutex);
}

void ndm_unregister_init_callback(ndm_init_cb_t fn)
{
    down(&callback_mutex);
    PXM_ASSERT(init_callback == fn);
    init_callback = nullptr;
    init_callback_data = nullptr;
    up(&callback_mutex);
}

void ndm_unregister_init_comp_callback(ndm_init_comp_cb_t fn)
{
    unregister_slot(&init_comp_callback, fn);
}

void ndm_unregister_cleanup_callback(ndm_cleanup_cb_t fn)
{
    unregister_slot(&cleanup_callback, fn);
}

void ndm_unregister_ftl_zone_status_callback(ndm_zone_status_cb_t fn)
{
    unregister_slot(&ftl_zone_status_callback, fn);
}

void ndm_unregister_offline_callback(ndm_offline_cb_t fn)
{
    down(&callback_mutex);
    if (ndm_offline_callback != fn) {
        /* The freeze parks this thread for good: leave the mutex to the rest. */
        up(&callback_mutex);
        sch_freeze_card(nullptr, "invalid offline callback");
    }
    ndm_offline_callback = nullptr;
    up(&callback_mutex);
}

void ndm_unregister_mark_schan_bad_callback(ndm_mark_schan_bad_cb_t fn)
{
    down(&callback_mutex);
    if (ndm_mark_schan_bad_callback != fn) {
        up(&callback_mutex);
        sch_freeze_card(nullptr, "Invalid mark_schan_bad callback");
    }
    ndm_mark_schan_bad_callback = nullptr;
    up(&callback_mutex);
}

void ndm_register_poll_completion_callback(struct ndm_zone *zone, void (*fn)(void *), void *data)
{
    zone->poll_cb = fn;
    zone->poll_arg = data;
}

void ndm_unregister_poll_completion_callback(struct ndm_zone *zone)
{
    zone->poll_cb = nullptr;
    zone->poll_arg = nullptr;
}

/* ---- Announcements ---- */

int ndm_notify_zone_presence_unlocked(struct ndm_zone *zone)
{
    if (!init_callback)
        return 0;
    u32 changed = zone->cfg_changed;
    sch_clear_dw_state(zone);
    zone->cfg_changed = 0;
    return init_callback(zone, zone->dev->card_no, (u32)zone->phys_idx, init_callback_data, changed);
}

int ndm_notify_zone_presence_unlocked_threaded(void *arg)
{
    struct ndm_notify_ent *ent = (struct ndm_notify_ent *)arg;
    struct ndm_dev *dev = initialised_dev_instances[ent->gwid];
    int rc = ndm_notify_zone_presence_unlocked(dev->zones[ent->pos]);
    __atomic_store_n(&ent->done, 1, __ATOMIC_RELEASE);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop() || signal_pending(current))
            break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
    return rc;
}

void ndm_notify_dev_presence_unlocked(struct ndm_dev *dev, struct ndm_notify_ent ents[NDM_MAX_ZONES],
                                      bool *use_threads)
{
    if (!dev->fmt_check_pass || !dev->num_zones)
        return;
    for (u32 p = 0; p < dev->num_zones && p < NDM_MAX_ZONES; p++) {
        struct ndm_zone *zone = dev->zones[p];
        if (!zone || !zone->fmt_check || !zone->phys_cfg_check)
            continue;
        struct ndm_notify_ent *ent = &ents[p];
        ent->gwid = dev->card_no;
        ent->pos = p;
        ent->done = 0;
        ent->thread = nullptr;
        if (*use_threads) {
            struct task_struct *t = kthread_create(ndm_notify_zone_presence_unlocked_threaded, ent, NDM_NOTIFY_THREAD);
            if (!IS_ERR(t)) {
                ent->thread = t;
                wake_up_process(t);
                continue;
            }
            char name[32];
            snprintf(name, sizeof(name), "ztcsch_i_%s", zone->name);
            PXM_ERR(dev->ctrl, "Failed creating kthread '%s' (rc=%ld)", name, PTR_ERR(t));
            *use_threads = false;
        }
        ndm_notify_zone_presence_unlocked(zone);
        ent->done = 1;
    }
}

u32 ndm_notify_wait_threads(struct ndm_notify_ent ents[NDM_MAX_ZONES])
{
    u32 last = 0;
    for (u32 p = 0; p < NDM_MAX_ZONES; p++) {
        struct ndm_notify_ent *ent = &ents[p];
        if (!ent->thread)
            continue;
        while (!__atomic_load_n(&ent->done, __ATOMIC_ACQUIRE))
            msleep(NDM_NOTIFY_POLL_MS);
        kthread_stop(ent->thread);
        ent->thread = nullptr;
        last = ent->pos;
    }
    return last;
}

void ndm_announce_card_unlocked(struct ndm_dev *dev)
{
    struct ndm_notify_ent ents[NDM_MAX_ZONES] = {};
    u32 pos = 0;
    if (init_callback) {
        bool use_threads = true;
        ndm_notify_dev_presence_unlocked(dev, ents, &use_threads);
        pos = ndm_notify_wait_threads(ents);
    }
    if (init_comp_callback)
        init_comp_callback(dev->card_no, pos, dev);
}

void ndm_notify_zone_format_unlocked(struct ndm_dev *dev, u32 pos)
{
    if (pos >= dev->num_zones || pos >= NDM_MAX_ZONES || !dev->zones[pos])
        return;
    struct ndm_zone *zone = dev->zones[pos];
    if (zone->fmt_check)
        return;
    zone->fmt_check = 1;
    if (!zone->phys_cfg_check)
        ndm_validate_zone_phys_config(zone, &zone->phys_cfg_check);
    if (zone->phys_cfg_check)
        ndm_notify_zone_presence_unlocked(zone);
}

/* ---- Calls into the FTL ---- */

int ndm_call_offline_callback(struct ndm_dev *dev)
{
    int first = 0;
    down(&callback_mutex);
    if (ndm_offline_callback) {
        for (u32 p = 0; p < dev->num_zones && p < NDM_MAX_ZONES; p++) {
            int rc = ndm_offline_callback(dev->card_no, p);
            if (rc == 0 || rc == -ENODEV)
                continue;
            PXM_ERR(dev->ctrl, "Offline Mode for partition %s due to high temperature failed with err %d",
                    dev->zones[p] ? dev->zones[p]->name : "", rc);
            if (!first)
                first = rc;
        }
    }
    up(&callback_mutex);
    return first;
}

int ndm_schan_to_zone_map(struct ndm_dev *dev, u32 slice, u32 chan, u32 schan, u32 loc[2], u32 *pos)
{
    for (u32 p = 0; p < dev->num_zones && p < NDM_MAX_ZONES; p++) {
        struct ndm_zone *zone = dev->zones[p];
        if (!zone)
            continue;
        u32 ncols = zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS;
        u32 all_lanes = (1u << (2 * ncols)) - 1;
        for (u32 d = 0; d < zone->num_dus; d++) {
            struct eb_col_list list;
            ndm_build_lane_list(&zone->dus[d], all_lanes, &list);
            for (s32 l = 0; l < list.count; l++) {
                const struct eb_col_ent *e = &list.ent[l];
                if (e->slice == slice && e->channel == chan && e->subchannel == schan) {
                    loc[0] = d;
                    loc[1] = (u32)l;    /* every lane listed: the index is the lane */
                    *pos = p;
                    return 0;
                }
            }
        }
    }
    return -ENOENT;
}

int ndm_call_mark_schan_bad_callback(struct ndm_dev *dev, u32 slice, u32 chan, u32 schan)
{
    u32 loc[2];
    u32 pos;
    if (ndm_schan_to_zone_map(dev, slice, chan, schan, loc, &pos))
        return -ENOENT;
    int rc = 0;
    down(&callback_mutex);
    if (ndm_mark_schan_bad_callback) {
        rc = ndm_mark_schan_bad_callback(dev->card_no, pos, loc);
        if (rc && rc != -ENODEV)
            PXM_ERR(dev->ctrl, "Mark subchannel bad callback failed (err=%d)", rc);
    }
    up(&callback_mutex);
    return rc;
}

/* ---- Notifications from the FTL ---- */

static void clear_zone_error_counts(struct ndm_dev::ndm_zone_stats *st)
{
    st->zone_num_unrecoverable_errors_raid = 0;
    st->zone_num_recovered_errors_raid = 0;
    st->zone_num_unrecoverable_errors_dpp = 0;
    st->zone_num_recovered_errors_dpp = 0;
}

/* A zone restarting its statistics also restarts the card's persisting:
 * the suppressed and temperature-offline states end with it. */
static int persist_restarted(struct ndm_dev *dev)
{
    dev->persist_skip = 0;
    dev->offline_for_temp.store(0);
    return ndm_process_persist_request(dev);
}

int ndm_notify_zone_secure_erase(struct ndm_zone *zone)
{
    struct ndm_dev *dev = zone->dev;
    clear_zone_error_counts(&dev->zone_stats[zone->pos]);
    dev->num_secure_erases.fetch_add(1);
    int rc = persist_restarted(dev);
    if (rc) {
        PXM_ERR(dev->ctrl, "Zone secure erase stat update fail(error: %d).", rc);
        return rc;
    }
    return 0;
}

int ndm_notify_zone_reconfig(struct ndm_zone *zone)
{
    struct ndm_dev *dev = zone->dev;
    struct ndm_dev::ndm_zone_stats *st = &dev->zone_stats[zone->pos];
    mp_ctr_reset_ctrs(&st->zone_flash_read_bytes);
    mp_ctr_reset_ctrs(&st->zone_flash_write_bytes);
    mp_ctr_reset_ctrs(&st->zone_flash_erase_bytes);
    mp_ctr_reset_ctrs(&st->zone_user_read_bytes);
    mp_ctr_reset_ctrs(&st->zone_user_write_bytes);
    clear_zone_error_counts(st);
    dev->num_configs.fetch_add(1);
    int rc = persist_restarted(dev);
    if (rc) {
        PXM_ERR(dev->ctrl, "Zone reconfig stat update fail(error: %d).", rc);
        return rc;
    }
    return 0;
}

int ndm_notify_du_bad(struct ndm_zone *zone, u32 du_idx, u32 lane_mask)
{
    /* Unsigned: a negative index from the FTL is out of range too. */
    if (du_idx >= zone->num_dus) {
        PXM_ERR(zone->dev->ctrl, "DU-bad notification on invalid DU %d(max=%d).", (s32)du_idx, (s32)zone->num_dus);
        return -EINVAL;
    }
    /* Two lanes per column: a bit beyond them names no lane of the DU. */
    const u32 lanes = 2 * (zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS);
    if (lanes < 32 && (lane_mask >> lanes)) {
        PXM_ERR(zone->dev->ctrl, "DU-bad notification with invalid lane mask 0x%x on DU %d(lanes=%d).", lane_mask,
                (s32)du_idx, (s32)lanes);
        return -EINVAL;
    }
    struct mscb_sch_state *mscb = zone->dus[du_idx].mscb;
    mscb->user_missing_lmask.fetch_or(lane_mask);
    return 0;
}

int ndm_notify_reconstruct_done(struct ndm_zone *zone)
{
    struct ndm_dev *dev = zone->dev;
    u32 expected = 1;
    if (!zone->need_recon.compare_exchange_strong(expected, 0)) {
        PXM_ERR(dev->ctrl, "Reconstruct done notification received on zone %d which does not have pending reconstruct.",
                (s32)zone->pos);
        return -EINVAL;
    }
    down(&dev->cfg_area_sem);
    int rc = ndm_vformat_update_sliceids(dev, __atomic_load_n(&dev->recon_pending_smask, __ATOMIC_ACQUIRE) &
                                                  zone->slice_mask);
    up(&dev->cfg_area_sem);
    if (rc) {
        /* Left pending, so the FTL may report completion again. */
        zone->need_recon.store(1);
        return rc;
    }
    for (u32 b = 0; b < 64; b++) {
        if (zone->slice_mask & (1ull << b))
            __atomic_fetch_and(&dev->recon_pending_smask, ~(1ull << b), __ATOMIC_ACQ_REL);
    }
    return 0;
}

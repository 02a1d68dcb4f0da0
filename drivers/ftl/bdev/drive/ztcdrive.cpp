/* The drive submodule 'D': its start binds the FTL's callbacks into the
 * scheduler, the management handler of module 2 and a reboot notifier;
 * from then on the scheduler's calls attach and detach the devices. */
#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxm_mgmt.h"
#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/blk/bdev_blk.h"
#include "ftl/bdev/ns/qns.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/core/btu_files.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/init/btu_init.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/mem.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "kplat/uaccess.h"
#include "ndm/ndm_registry.h"
#include "port/src/io/gw_list.h"

#define FTL_MGMT_MOD_ID 2
#define FTL_MGMT_LEN 144
#define FTL_MGMT_VERSION 2
#define EXIT_LOG_EVERY 10

/* The management request of module 2; the union starts at offset 8. */
struct __attribute__((packed)) ftl_mgmt_options_t {
    u32 version;
    u32 op;
    union {
        u64 uptime;
        // The two ids take offsets 8 and 12, so the inner union starts at 16. That is where
        // mgmt_dev_op copies its results in the user's buffer.
        struct __attribute__((packed)) {
            u32 dev_id;
            u32 zone_id;
            union {
                struct qftl_device_info dev_info;
                struct qftl_zone_diags zone_diags;
                u32 state;
            };
        } dev;
        u8 raw[136];
    };
};
// The handler accepts exactly this length: 4 bytes of version, 4 of op and the 136 of raw make
// 144. A larger member in the union would break the layout shared with user space.
static_assert(sizeof(struct ftl_mgmt_options_t) == FTL_MGMT_LEN);

static s64 module_load_time;

// ktime_get_ts64 reads the monotonic clock, so setting the wall clock does not disturb the uptime
// computed from it.
static s64 now_seconds(void)
{
    struct timespec64 ts;
    ktime_get_ts64(&ts);
    return ts.tv_sec;
}

// Works in any device state, unlike pxm_bdev_get_stats: without a running FTL the record is zeroed
// apart from the state, its error code, the block size and the injection flag.
void pxm_bdev_get_info(struct pxm_bdev *bd, struct qftl_device_info *info)
{
    memset(info, 0, sizeof(*info));
    // The state is loaded once, so the error code, the FTL query and the reported state all rest
    // on the same value even if it changes meanwhile.
    const s32 st = bd->state.load();
    info->dev_state = (u32)st;
    info->state_err_code = st == QFTL_STATE_DOWN ? 7 : (u32)bd->state_err_code;
    if ((st == QFTL_STATE_READY || st == QFTL_STATE_ADMIN_OFFLINE) && bd->ftl) {
        qftl_btu_get_info(bd->ftl, info);
        // qftl_btu_get_info is handed the whole record, so the front end's state is stored again
        // to be the one that is reported.
        info->dev_state = (u32)st;
    }
    info->app_block_size = bd->app_block_size;
    info->is_io_error_injected = bd->force_io_error.load() ? 1 : 0;
}

int pxm_bdev_get_stats(struct pxm_bdev *bd, struct qftl_zone_diags *d)
{
    const s32 st = bd->state.load();
    if ((st != QFTL_STATE_READY && st != QFTL_STATE_ADMIN_OFFLINE) || !bd->ftl) {
        PXM_ERR(bd->dbg, "get stats ioctl failed because card is not in READY state, state=%d(ret=%d)\n", st,
                -ENODEV);
        return -ENODEV;
    }
    memset(d, 0, sizeof(*d));
    qftl_btu_get_stats(bd->ftl, d);
    return 0;
}

int pxm_bdev_rebuild_status(struct pxm_bdev *bd, struct qftl_rebuild_status *st)
{
    memset(st, 0, sizeof(*st));
    if (!bd->ftl || !qftl_rebuild_enabled(bd->ftl))
        return -EINVAL;
    return btu_rebuild_get_status(bd->ftl, st);
}

// Runs ops 1 to 4 under a read reference, which keeps a teardown from getting the exclusive lock
// until the copy to the user is done. Every path past the lookup must reach the unlock at the end.
static int mgmt_dev_op(struct ftl_mgmt_options_t *k, u8 __user *ubuf)
{
    struct pxm_bdev *bd = nullptr;
    int rc = get_pxm_bdev(k->dev.dev_id, k->dev.zone_id, &bd);
    if (rc)
        return rc;
    switch (k->op) {
    case 1: {
        struct qftl_device_info info;
        pxm_bdev_get_info(bd, &info);
        rc = copy_to_user(ubuf + 16, &info, sizeof(info)) ? -EFAULT : 0;
        break;
    }
    case 2: {
        struct qftl_zone_diags d;
        rc = pxm_bdev_get_stats(bd, &d);
        if (!rc && copy_to_user(ubuf + 16, &d, sizeof(d)))
            rc = -EFAULT;
        break;
    }
    case 3: {
        struct qftl_rebuild_status st;
        rc = pxm_bdev_rebuild_status(bd, &st);
        if (!rc && copy_to_user(ubuf + 16, &st, sizeof(st)))
            rc = -EFAULT;
        break;
    }
    // The caller has already handled op 0 and refused those above 4, so this is op 4: state 0
    // turns forced I/O errors off, 1 turns them on, and other values give -EINVAL.
    default:
        if (k->dev.state == 0)
            rc = pxm_bdev_set_force_io_error_off(bd);
        else if (k->dev.state == 1)
            rc = pxm_bdev_set_force_io_error_on(bd);
        else
            rc = -EINVAL;
        break;
    }
    dev_read_unlock(bd);
    return rc;
}

int ftl_mgmt_fn(void __user *buf, unsigned long len, int)
{
    u8 __user *ubuf = (u8 __user *)buf;
    if (len != FTL_MGMT_LEN) {
        PXM_ERR(nullptr, "ztcdrive ioctl: Invalid buffer length, min required is %zd, supplied %zd\n",
                (ssize_t)FTL_MGMT_LEN, (ssize_t)len);
        return -EINVAL;
    }
    u32 op;
    if (copy_from_user(&op, ubuf + 4, sizeof(op)))
        return -EFAULT;
    // Answered before the version check, so that a caller with a different version can still learn
    // which one is expected. The reply goes to offset 0, the version field.
    if (op == 6) {
        const u32 v = FTL_MGMT_VERSION;
        return copy_to_user(ubuf, &v, sizeof(v)) ? -EFAULT : 0;
    }
    struct ftl_mgmt_options_t *k = (struct ftl_mgmt_options_t *)nemi_alloc_vmkp(sizeof(*k));
    if (!k)
        return -ENOMEM;
    int rc = 0;
    if (copy_from_user(k, ubuf, sizeof(*k))) {
        PXM_ERR(nullptr, "Invalid user buffer provided for ztcftl mgmt request\n");
        rc = -EFAULT;
    } else if (k->version != FTL_MGMT_VERSION) {
        PXM_ERR(nullptr, "ztcdrive ioctl: version mismatch, expected %d, found %d\n", FTL_MGMT_VERSION, k->version);
        rc = -EINVAL;
    } else if (k->op > 4) {
        PXM_ERR(nullptr, "Invalid op %d provided as part of MGMT request.\n", k->op);
        rc = -EINVAL;
    } else if (k->op == 0) {
        // Loaded at second 100 and asked at second 160, this reports 60, written to the start of
        // the union.
        const u64 up = (u64)(now_seconds() - module_load_time);
        rc = copy_to_user(ubuf + 8, &up, sizeof(up)) ? -EFAULT : 0;
    } else {
        rc = mgmt_dev_op(k, ubuf);
    }
    nemi_free_vmkp(k, sizeof(*k));
    return rc;
}

// Cleans up the namespace managers of the ready and admin-offline devices first, then tears all
// devices down. A failed cleanup is only logged, so that it does not hold up the reboot.
int ftl_notify_reboot(struct notifier_block *, unsigned long event, void *)
{
    if (event != SYS_RESTART && event != SYS_POWER_OFF)
        return NOTIFY_OK;
    for (int slot = 0; slot < BDEV_MAX_SLOTS; slot++) {
        spin_lock(&ftl_gs.lock);
        struct pxm_bdev *bd = ftl_gs.devices[slot];
        const s32 st = bd ? bd->state.load() : 0;
        void *ns = bd && (st == QFTL_STATE_READY || st == QFTL_STATE_ADMIN_OFFLINE) ? bd->ns_mgr : nullptr;
        // The spinlock is dropped before qns_do_cleanup, since nothing may sleep under the table
        // lock.
        spin_unlock(&ftl_gs.lock);
        if (ns) {
            const int rc = qns_do_cleanup(ns, 0);
            if (rc)
                PXM_ERR(bd->dbg, "qns cleanup failed for device %s with ret %d\n", bd->params.name, rc);
        }
    }
    remove_all_devices(&ftl_gs);
    return NOTIFY_OK;
}

/* What init has bound, for the unwinding. */
enum drive_bound {
    DB_RL = 1 << 0, DB_QNS = 1 << 1, DB_INIT_COMP = 1 << 2, DB_INIT = 1 << 3, DB_CLEANUP = 1 << 4,
    DB_MGMT = 1 << 5, DB_STATUS = 1 << 6, DB_REBOOT = 1 << 7, DB_OFFLINE = 1 << 8, DB_MARK = 1 << 9,
};

// Undoes only the bindings whose bits are set, so it serves both a half-done init and the full
// exit. DB_RL and DB_QNS are not handled here: their modules must outlast the devices, and the
// callers end them after the devices are gone.
static void drive_unbind(u32 b)
{
    if (b & DB_MARK)
        ndm_unregister_mark_schan_bad_callback(mark_schan_bad_in_zone);
    if (b & DB_OFFLINE)
        ndm_unregister_offline_callback(pxm_bdev_offline_callback);
    if (b & DB_REBOOT)
        unregister_reboot_notifier(&ftl_gs.reboot_nb);
    if (b & DB_MGMT)
        pxmdebug_unregister_mgmt_callback(FTL_MGMT_MOD_ID, ftl_mgmt_fn);
    if (b & DB_STATUS)
        ndm_unregister_ftl_zone_status_callback(get_zone_status);
    if (b & DB_CLEANUP)
        ndm_unregister_cleanup_callback(remove_one_device);
    if (b & DB_INIT)
        ndm_unregister_init_callback(add_one_device);
    if (b & DB_INIT_COMP)
        ndm_unregister_init_comp_callback(dev_init_complete);
}

// A pass may leave devices it could not lock, so passes repeat until none is left. There is no
// upper limit: a reference that is never dropped keeps the caller here, with an error logged at
// passes 10, 20 and so on.
static void remove_until_empty(void)
{
    remove_all_devices(&ftl_gs);
    for (u32 tries = 1; bdev_devices_left(); tries++) {
        if (!(tries % EXIT_LOG_EVERY))
            PXM_ERR(nullptr, "ztcdrive: %u devices still held after %u teardown passes\n", bdev_devices_left(),
                    tries);
        remove_all_devices(&ftl_gs);
    }
}

int pxm_module_init(void)
{
    for (auto &d : ftl_gs.devices)
        d = nullptr;
    ftl_gs.reboot_nb = {};
    btu_init_dump_module_params();
    bdev_blk_init();
    // Must come before the steps below, as the bound callbacks take this lock.
    spin_lock_init(&ftl_gs.lock);
    module_load_time = now_seconds();
    dpp_utils_init();
    u32 b = 0;
    int rc = rate_limit_module_init();
    if (!rc) {
        b |= DB_RL;
        rc = qns_module_init();
    }
    if (!rc) {
        b |= DB_QNS;
        struct step {
            u32 bit;
            int (*fn)(void);
        };
        // Order matters: the completion callback is bound before add_one_device, whose binding can
        // already attach zones. A step added here also needs its bit in drive_unbind and in the
        // mask of pxm_module_exit.
        static const step steps[] = {
            {DB_INIT_COMP, [] { return ndm_register_init_comp_callback(dev_init_complete); }},
            {DB_INIT, [] { return ndm_register_init_callback(add_one_device, &ftl_gs); }},
            {DB_CLEANUP, [] { return ndm_register_cleanup_callback(remove_one_device); }},
            {DB_MGMT, [] { return pxmdebug_register_mgmt_callback(FTL_MGMT_MOD_ID, ftl_mgmt_fn); }},
            {DB_STATUS, [] { return ndm_register_ftl_zone_status_callback(get_zone_status); }},
            {DB_REBOOT, [] {
                 ftl_gs.reboot_nb = {ftl_notify_reboot, nullptr, 0};
                 const int r = register_reboot_notifier(&ftl_gs.reboot_nb);
                 if (r)
                     PXM_ERR(nullptr, "Failed to register reboot notifier. Err %d\n", r);
                 return r;
             }},
            {DB_OFFLINE, [] { return ndm_register_offline_callback(pxm_bdev_offline_callback); }},
            {DB_MARK, [] { return ndm_register_mark_schan_bad_callback(mark_schan_bad_in_zone); }},
        };
        for (const step &s : steps) {
            rc = s.fn();
            if (rc) {
                // The reboot step has already logged its own message.
                if (s.bit != DB_REBOOT)
                    PXM_ERR(nullptr, "CRITICAL. bdev: Init callback registration failed with error %d\n", rc);
                break;
            }
            // Set only after success, so a failed step is not unbound. If the cleanup callback
            // fails, b holds the first four bits, 0xf, and the unwinding drops the init and
            // completion callbacks, then the devices, then both modules.
            b |= s.bit;
        }
    }
    if (!rc)
        rc = init_bd();
    if (!rc)
        return 0;
    drive_unbind(b);
    /* Zones the init binding attached go too: nothing may stay behind. */
    if (b & DB_INIT)
        remove_until_empty();
    if (b & DB_QNS)
        qns_module_exit();
    if (b & DB_RL)
        rate_limit_module_exit();
    // The caller gets -EINVAL whatever the cause; the real code shows only in the log of a failed
    // step.
    return -EINVAL;
}

// The full mask is right because init returns 0 only with every step bound. The callbacks go
// before the devices, so that no new zone is attached while the table is emptied.
void pxm_module_exit(void)
{
    deinit_bd();
    drive_unbind(DB_MARK | DB_OFFLINE | DB_REBOOT | DB_MGMT | DB_STATUS | DB_CLEANUP | DB_INIT | DB_INIT_COMP);
    remove_until_empty();
    qns_module_exit();
    rate_limit_module_exit();
}

/* ---- Scheduler calls on a device ------------------------------------------ */

int pxm_bdev_set_offline_mode(struct pxm_bdev *bd)
{
    const char *sn = bd->params.serial_number ? bd->params.serial_number : "";
    s32 st = QFTL_STATE_READY;
    // Only READY may move to ADMIN_OFFLINE, and the exchange lets just one of several concurrent
    // callers do it. On failure st holds the state that was found, which the tests below use.
    if (bd->state.compare_exchange_strong(st, QFTL_STATE_ADMIN_OFFLINE)) {
        PXM_ALERT(bd->dbg, "SN %s: WARNING. Partition ztc%s is in ADMIN OFFLINE state. Reboot the host to bring it "
                           "back online.\n", sn, bd->params.name);
        if (bd->ns_mgr)
            qns_do_io_not_ready_callbacks(bd->ns_mgr);
        return 0;
    }
    if (st == QFTL_STATE_ADMIN_OFFLINE)
        return -EEXIST;
    PXM_INFO(bd->dbg, "SN %s: INFO. Admin offline of device ztc%s ignored due to bad state:%d\n", sn,
             bd->params.name, st);
    return -EINVAL;
}

// Looks the device up as get_pxm_bdev does, but a pair outside the table gives -ENODEV rather than
// -EINVAL.
int pxm_bdev_offline_callback(u32 card, u32 zone_id)
{
    const int slot = bdev_slot(card, zone_id);
    if (slot < 0)
        return -ENODEV;
    spin_lock(&ftl_gs.lock);
    struct pxm_bdev *bd = ftl_gs.devices[slot];
    int rc = bd ? try_dev_read_lock(bd) : -ENODEV;
    spin_unlock(&ftl_gs.lock);
    if (rc)
        return rc;
    rc = pxm_bdev_set_offline_mode(bd);
    // Runs once per device, for the call that changed the state: open writes are committed and the
    // metalog synced while the reference is still held.
    if (!rc && bd->ftl) {
        qftl_set_admin_offline(bd->ftl);
        bdev_force_commit(bd, 0, 1, 0);
        qftl_trigger_metalog_commit_and_sync(bd->ftl, 1, 2);
        bd->stats.w[BST_ADMIN_OFFLINE_FC].fetch_add(1);
        // With the flags at 0, bdev_dump_data_nodes finds bit 0x2 clear and returns without saving
        // the map.
        qftl_set_dump_flags(bd->ftl, 0);
    }
    dev_read_unlock(bd);
    // A repeated offline request counts as success.
    return rc == -EEXIST ? 0 : rc;
}

int mark_schan_bad_in_zone(u32 card, u32 zone_id, u32 *loc)
{
    struct pxm_bdev *bd = nullptr;
    int rc = get_pxm_bdev(card, zone_id, &bd);
    if (rc)
        return rc;
    if (bd->state.load() != QFTL_STATE_READY || !bd->ftl)
        rc = -ENODEV;
    else
        rc = loc[1] < 32 ? qftl_btu_mark_subchannel_bad(bd->ftl, loc[0], 1u << loc[1]) : -EINVAL;
    dev_read_unlock(bd);
    return rc;
}

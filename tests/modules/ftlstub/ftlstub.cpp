/* The FTL stand-in: it registers the scheduler's FTL callbacks, logs every
 * call, answers with results a test sets, and sends the FTL's zone
 * notifications on request through its register file "ctl" (control
 * "ftlstub"). */
#include "ftlstub.h"

#include <atomic>

#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "kplat/lock.h"
#include "sch/src/ndm_api.h"
#include "sch/src/ndm_registry.h"

#define FTLSTUB_FEATURE_ID 30

static struct pxmdebug_ctrl *ftlstub_ctrl;
static struct vreg ftlstub_ctl_reg;

/* What the callbacks answer; set through "ret". */
static std::atomic<int> ret_status, ret_cleanup, ret_offline, ret_mark;

/* Zones announced to the stand-in and not yet cleaned up, by gateway id and
 * position. */
static DEFINE_MUTEX(ftlstub_zone_mutex);
static struct ndm_zone *ftlstub_zones[NDM_MAX_DEVS][NDM_MAX_ZONES];

static int ftlstub_zone_pos(struct ndm_zone *zone)
{
    struct ndm_dev *dev = zone->dev;
    for (u32 i = 0; dev && i < NDM_MAX_ZONES; i++)
        if (dev->zones[i] == zone)
            return (int)i;
    return -1;
}

static int ftlstub_init(struct ndm_zone *zone, u32 gwid, u32 phys_idx, void *data, u32 cfg_changed)
{
    (void)data;
    PXM_IMP(ftlstub_ctrl, "ftlstub init gw %u pidx %u changed %u", gwid, phys_idx, cfg_changed);
    int pos = ftlstub_zone_pos(zone);
    if (gwid < NDM_MAX_DEVS && pos >= 0) {
        mutex_lock(&ftlstub_zone_mutex);
        ftlstub_zones[gwid][pos] = zone;
        mutex_unlock(&ftlstub_zone_mutex);
    }
    return 0;
}

static int ftlstub_init_comp(u32 gwid, u32 pos, struct ndm_dev *dev)
{
    (void)dev;
    PXM_IMP(ftlstub_ctrl, "ftlstub init_comp gw %u pos %u", gwid, pos);
    return 0;
}

static int ftlstub_cleanup(struct ndm_zone *zone, u32 gwid, u32 pos)
{
    (void)zone;
    PXM_IMP(ftlstub_ctrl, "ftlstub cleanup gw %u pos %u", gwid, pos);
    int rc = ret_cleanup.load();
    /* The scheduler goes on with the shutdown on these two. */
    if ((rc == 0 || rc == -ENODEV) && gwid < NDM_MAX_DEVS && pos < NDM_MAX_ZONES) {
        mutex_lock(&ftlstub_zone_mutex);
        ftlstub_zones[gwid][pos] = nullptr;
        mutex_unlock(&ftlstub_zone_mutex);
    }
    return rc;
}

static int ftlstub_status(u32 gwid, u32 pos)
{
    PXM_IMP(ftlstub_ctrl, "ftlstub status gw %u pos %u", gwid, pos);
    return ret_status.load();
}

static int ftlstub_offline(u32 gwid, u32 pos)
{
    PXM_IMP(ftlstub_ctrl, "ftlstub offline gw %u pos %u", gwid, pos);
    return ret_offline.load();
}

static int ftlstub_mark(u32 gwid, u32 pos, u32 *loc)
{
    PXM_IMP(ftlstub_ctrl, "ftlstub mark gw %u pos %u du %u lane %u", gwid, pos, loc[0], loc[1]);
    return ret_mark.load();
}

/* The announced zone at position pos of gateway 0, or null. */
static struct ndm_zone *ftlstub_find_zone(long long pos)
{
    if (pos < 0 || pos >= NDM_MAX_ZONES)
        return nullptr;
    mutex_lock(&ftlstub_zone_mutex);
    struct ndm_zone *zone = ftlstub_zones[0][pos];
    mutex_unlock(&ftlstub_zone_mutex);
    return zone;
}

static int ftlstub_run(const char *text, char *cmd)
{
    char what[16];
    long long a = 0, b = 0, c = 0;
    int n = sscanf(text, "%31s", cmd);
    if (n != 1)
        return -EINVAL;

    if (!strcmp(cmd, "ret")) {
        if (sscanf(text, "%*s %15s %lli", what, &a) != 2 || a < -4095 || a > 0)
            return -EINVAL;
        std::atomic<int> *slot = !strcmp(what, "status")    ? &ret_status
                                 : !strcmp(what, "cleanup") ? &ret_cleanup
                                 : !strcmp(what, "offline") ? &ret_offline
                                 : !strcmp(what, "mark")    ? &ret_mark
                                                            : nullptr;
        if (!slot)
            return -EINVAL;
        slot->store((int)a);
        return 0;
    }

    int (*notify)(struct ndm_zone *) = !strcmp(cmd, "secure_erase")       ? ndm_notify_zone_secure_erase
                                       : !strcmp(cmd, "reconfig")         ? ndm_notify_zone_reconfig
                                       : !strcmp(cmd, "reconstruct_done") ? ndm_notify_reconstruct_done
                                                                          : nullptr;
    if (notify) {
        if (sscanf(text, "%*s %lli", &a) != 1)
            return -EINVAL;
        struct ndm_zone *zone = ftlstub_find_zone(a);
        return zone ? notify(zone) : -ENOENT;
    }
    if (!strcmp(cmd, "du_bad")) {
        if (sscanf(text, "%*s %lli %lli %lli", &a, &b, &c) != 3)
            return -EINVAL;
        struct ndm_zone *zone = ftlstub_find_zone(a);
        /* A negative DU index reaches the scheduler as the FTL would pass it. */
        return zone ? ndm_notify_du_bad(zone, (u32)b, (u32)c) : -ENOENT;
    }
    return -EINVAL;
}

static int ftlstub_ctl_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)r;
    (void)val;
    char cmd[32] = "";
    int rc = ftlstub_run(buf, cmd);
    PXM_IMP(ftlstub_ctrl, "ftlstub %s rc %d", cmd, rc);
    return rc ? rc : (int)len;
}

static void ftlstub_unregister(int taken)
{
    /* Reverse order of pxm_module_init's registrations. */
    if (taken > 5)
        ndm_unregister_init_callback(ftlstub_init);
    if (taken > 4)
        ndm_unregister_mark_schan_bad_callback(ftlstub_mark);
    if (taken > 3)
        ndm_unregister_offline_callback(ftlstub_offline);
    if (taken > 2)
        ndm_unregister_ftl_zone_status_callback(ftlstub_status);
    if (taken > 1)
        ndm_unregister_cleanup_callback(ftlstub_cleanup);
    if (taken > 0)
        ndm_unregister_init_comp_callback(ftlstub_init_comp);
}

static void ftlstub_remove_ctrl(void)
{
    cleanup_some_registers2(&ftlstub_ctl_reg, 1);
    pxmdebug_unregister(ftlstub_ctrl);
    ftlstub_ctrl = nullptr;
}

int pxm_module_init(void)
{
    ret_status = ret_cleanup = ret_offline = ret_mark = 0;
    memset(ftlstub_zones, 0, sizeof(ftlstub_zones));

    int rc = pxmdebug_register("ftlstub", FTLSTUB_FEATURE_ID, (u32)-1, 0, &ftlstub_ctrl, "");
    if (rc)
        return rc;
    rc = init_reg_single2(0, &ftlstub_ctl_reg, "ctl", 0, VREG_OWNER | VREG_WRITABLE, ftlstub_ctrl, nullptr);
    if (rc) {
        pxmdebug_unregister(ftlstub_ctrl);
        ftlstub_ctrl = nullptr;
        return rc;
    }
    ftlstub_ctl_reg.write = ftlstub_ctl_write;

    /* Init complete must be in place before init announces the cards. */
    int taken = 0;
    rc = ndm_register_init_comp_callback(ftlstub_init_comp);
    if (!rc && ++taken)
        rc = ndm_register_cleanup_callback(ftlstub_cleanup);
    if (!rc && ++taken)
        rc = ndm_register_ftl_zone_status_callback(ftlstub_status);
    if (!rc && ++taken)
        rc = ndm_register_offline_callback(ftlstub_offline);
    if (!rc && ++taken)
        rc = ndm_register_mark_schan_bad_callback(ftlstub_mark);
    if (!rc && ++taken)
        rc = ndm_register_init_callback(ftlstub_init, nullptr);
    if (rc) {
        PXM_ERR(ftlstub_ctrl, "ftlstub registration %d failed with error %d", taken, rc);
        ftlstub_unregister(taken);
        ftlstub_remove_ctrl();
        return rc;
    }
    return 0;
}

void pxm_module_exit(void)
{
    ftlstub_unregister(6);
    ftlstub_remove_ctrl();
    memset(ftlstub_zones, 0, sizeof(ftlstub_zones));
}

/* The management character device's ioctls: whole command words, type
 * 0xA6. Version, information, statistics, offline and online are served;
 * other words are refused. */
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/blk/bdev_blk.h"
#include "ftl/bdev/mgmt/bdev_prepare.h"
#include "ftl/src/core/btu_files.h"
#include "ftl/src/core/qftl_btu.h"
#include "kplat/uaccess.h"

#define BDEV_IOC_VERSION 0xC038A601u
#define BDEV_IOC_INFO 0x8080A602u
#define BDEV_IOC_STATS 0x800CA60Fu
#define BDEV_IOC_OFFLINE 0x0000A609u
#define BDEV_IOC_ONLINE 0x0000A60Au
#define BDEV_IOC_PREPARE 0x4038A603u
#define BDEV_IOC_TRIM_ALL 0x0000A604u
#define BDEV_IOC_INIT_DONE 0x0000A60Eu
#define BDEV_IOC_CLEAR 0xC02CA60Cu
#define BDEV_IOC_PURGE 0xC02CA60Du
#define BDEV_DRIVER_VERSION 115

void pxm_bdev_get_info(struct pxm_bdev *bd, struct qftl_device_info *info);
int pxm_bdev_get_stats(struct pxm_bdev *bd, struct qftl_zone_diags *d);
int pxm_bdev_set_offline_mode(struct pxm_bdev *bd);

static int pxm_bdev_set_online(struct pxm_bdev *bd)
{
    s32 st = QFTL_STATE_ADMIN_OFFLINE;
    if (bd->state.compare_exchange_strong(st, QFTL_STATE_READY)) {
        if (bd->ftl)
            qftl_unset_admin_offline(bd->ftl);
        PXM_INFO(bd->dbg, "Admin online of device ztc%s\n", bd->params.name);
        return 0;
    }
    PXM_INFO(bd->dbg, "SN %s: INFO. Admin online of device ztc%s ignored due to bad state:%d\n",
             bd->params.serial_number ? bd->params.serial_number : "", bd->params.name, st);
    return -EINVAL;
}

long pxm_cdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct pxm_bdev *bd = (struct pxm_bdev *)file->private_data;
    void __user *uarg = (void __user *)arg;
    if (((cmd >> 8) & 0xff) != 0xA6)
        return -EINVAL;
    switch (cmd) {
    case BDEV_IOC_VERSION: {
        const u32 v = BDEV_DRIVER_VERSION;
        return copy_to_user(uarg, &v, sizeof(v)) ? -EFAULT : 0;
    }
    case BDEV_IOC_INFO: {
        struct qftl_device_info info;
        pxm_bdev_get_info(bd, &info);
        return copy_to_user(uarg, &info, sizeof(info)) ? -EFAULT : 0;
    }
    case BDEV_IOC_STATS: {
        struct qftl_zone_diags d;
        const int rc = pxm_bdev_get_stats(bd, &d);
        if (rc)
            return rc;
        return copy_to_user(uarg, &d, sizeof(d)) ? -EFAULT : 0;
    }
    default:
        break;
    }
    if (bd->state.load() == QFTL_STATE_DOWN)
        return -ENODEV;
    switch (cmd) {
    case BDEV_IOC_OFFLINE:
        return pxm_bdev_set_offline_mode(bd);
    case BDEV_IOC_ONLINE:
        return pxm_bdev_set_online(bd);
    default:
        break;
    }
    if (cmd != BDEV_IOC_PREPARE && cmd != BDEV_IOC_TRIM_ALL && cmd != BDEV_IOC_INIT_DONE && cmd != BDEV_IOC_CLEAR &&
        cmd != BDEV_IOC_PURGE)
        return -EINVAL;
    /* The opener's read reference becomes the exclusive hold: any other
     * user of the partition refuses the command. */
    if (try_upgrade_to_dev_write_lock(bd))
        return -EBUSY;
    long rc;
    switch (cmd) {
    case BDEV_IOC_PREPARE:
        rc = pxm_bdev_do_prepare(bd, uarg);
        break;
    case BDEV_IOC_INIT_DONE:
        rc = 0;
        break;
    default:
        /* Trim-all is never served; clear and purge need the secure erase. */
        rc = -EOPNOTSUPP;
        break;
    }
    downgrade_to_dev_read_lock(bd);
    return rc;
}

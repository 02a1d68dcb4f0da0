/* The character-device registry behind the NOR devices: entries indexed by
 * minor, each with a major of its own, data moved through a kernel bounce
 * buffer of at most NN_CHUNK bytes per record call. */
#include "qsim/nn.h"

#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "kplat/uaccess.h"
#include "ztcmgmt_ioctl.h"

#define NN_FEATURE_ID 23
#define NN_SEVERITY 3
#define NN_CLEANUP_WAIT 2000    /* ticks */

int ztcmgmt_serialize_ioctl = 1;
struct pxmdebug_ctrl *nn_debugctrl;

static struct nn_dev_entry *p_nn_devs;
static struct mutex nn_minors_mutex;
static struct vreg nn_info_reg;

static int nn_first_minor(u32 gwid) { return (int)(gwid * NN_MINORS_PER_GW + 1); }

static bool nn_gw_valid(u32 gwid)
{
    return (u64)gwid * NN_MINORS_PER_GW + NN_MINORS_PER_GW < NN_MAX_DEVS;
}

/* ---- Registration ------------------------------------------------------ */

static int nn_open(struct inode *inode, struct file *file);
static int nn_release(struct inode *inode, struct file *file);
static loff_t nn_llseek(struct file *file, loff_t offset, int whence);
static ssize_t nn_read(struct file *file, char __user *ubuf, size_t count, loff_t *ppos);
static ssize_t nn_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos);
static long nn_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

static const struct file_operations nn_fops = {
    .owner = THIS_MODULE,
    .llseek = nn_llseek,
    .read = nn_read,
    .write = nn_write,
    .unlocked_ioctl = nn_ioctl,
    .compat_ioctl = nullptr,
    .open = nn_open,
    .release = nn_release,
};


int nn_register(struct nn_dev_record *rec, int *minor)
{
    u32 g = rec->gwid;
    if (!nn_gw_valid(g))
        return -EINVAL;
    int first = nn_first_minor(g), last = first + NN_MINORS_PER_GW - 1;
    if (*minor != -1 && (*minor < 0 || *minor >= NN_MINORS_PER_GW))
        return -EINVAL;

    mutex_lock(&nn_minors_mutex);
    int idx = -1;
    for (int i = first; i <= last; i++) {
        struct nn_dev_entry *e = &p_nn_devs[i];
        if (!e->free && !strncmp(e->rec.name, rec->name, NN_NAME_LEN)) {
            mutex_unlock(&nn_minors_mutex);
            return -EEXIST;
        }
        if (*minor == -1 && idx < 0 && e->free)
            idx = i;
    }
    if (*minor != -1) {
        idx = first + *minor;
        if (!p_nn_devs[idx].free) {
            mutex_unlock(&nn_minors_mutex);
            return -EBUSY;
        }
    } else if (idx < 0) {
        mutex_unlock(&nn_minors_mutex);
        return -ENOENT;
    }

    struct nn_dev_entry *e = &p_nn_devs[idx];
    e->rec = *rec;
    e->rec.name[NN_NAME_LEN - 1] = 0;
    int major = register_chrdev(0, e->rec.name, &nn_fops);
    if (major < 0) {
        printk(KERN_ERR "%s: can't get major %d\n", nn_ctrl_name, major);
        memset(&e->rec, 0, sizeof(e->rec));
        mutex_unlock(&nn_minors_mutex);
        return major;
    }
    e->major = major;
    e->use_count = 0;
    e->state = NN_STATE_REGISTERED;
    e->free = 0;
    mutex_unlock(&nn_minors_mutex);
    *minor = idx;
    return 0;
}

int __nn_unregister(int minor)
{
    if (minor < 0 || minor >= NN_MAX_DEVS)
        return -EINVAL;
    struct nn_dev_entry *e = &p_nn_devs[minor];
    if (e->free)
        return -ENOENT;
    int first = nn_first_minor(e->rec.gwid);
    PXM_ASSERT(nn_gw_valid(e->rec.gwid) && minor >= first && minor < first + NN_MINORS_PER_GW);
    if (e->use_count > 0)
        return -EBUSY;
    /* Waits for calls in progress on the node; none of them takes the
     * registry mutex uninterruptibly, so holding it here is safe. */
    unregister_chrdev((unsigned int)e->major, e->rec.name);
    memset(&e->rec, 0, sizeof(e->rec));
    e->major = 0;
    e->state = NN_STATE_FREE;
    e->free = 1;
    return 0;
}

int nn_unregister(int minor)
{
    mutex_lock(&nn_minors_mutex);
    int rc = __nn_unregister(minor);
    mutex_unlock(&nn_minors_mutex);
    return rc;
}

/* Sets every closing entry of the gateway to state; true when one of its
 * in-use entries is referenced. Under the registry mutex. */
static bool nn_gw_mark(u32 gwid, u32 from, u32 to)
{
    bool used = false;
    int first = nn_first_minor(gwid);
    for (int i = first; i < first + NN_MINORS_PER_GW; i++) {
        struct nn_dev_entry *e = &p_nn_devs[i];
        if (e->free)
            continue;
        if (e->state == from)
            e->state = to;
        used |= e->use_count > 0;
    }
    return used;
}

int nn_cleanup(u32 gwid)
{
    if (!nn_gw_valid(gwid))
        return -EINVAL;
    mutex_lock(&nn_minors_mutex);
    if (!nn_gw_mark(gwid, NN_STATE_REGISTERED, NN_STATE_CLOSING)) {
        mutex_unlock(&nn_minors_mutex);
        return 0;
    }
    mutex_unlock(&nn_minors_mutex);

    schedule_timeout_interruptible(NN_CLEANUP_WAIT);
    int rc = signal_pending(current) ? -EINTR : 0;

    mutex_lock(&nn_minors_mutex);
    bool used = nn_gw_mark(gwid, NN_STATE_CLOSING, NN_STATE_CLOSING);
    if (rc || used) {
        nn_gw_mark(gwid, NN_STATE_CLOSING, NN_STATE_REGISTERED);
        rc = rc ? rc : -EBUSY;
    }
    mutex_unlock(&nn_minors_mutex);
    return rc;
}

int nn_get(int minor)
{
    if (minor < 0 || minor >= NN_MAX_DEVS)
        return -EINVAL;
    mutex_lock(&nn_minors_mutex);
    struct nn_dev_entry *e = &p_nn_devs[minor];
    int rc = 0;
    if (e->free)
        rc = -ENOENT;
    else if (e->state == NN_STATE_CLOSING)
        rc = -ENOLINK;
    else if (e->rec.owner && !try_module_get(e->rec.owner))
        rc = -EINVAL;
    else
        e->use_count++;
    mutex_unlock(&nn_minors_mutex);
    return rc;
}

void nn_put(int minor)
{
    PXM_ASSERT(minor >= 0 && minor < NN_MAX_DEVS);
    mutex_lock(&nn_minors_mutex);
    struct nn_dev_entry *e = &p_nn_devs[minor];
    PXM_ASSERT(!e->free && e->use_count > 0);
    e->use_count--;
    if (e->rec.owner)
        module_put(e->rec.owner);
    mutex_unlock(&nn_minors_mutex);
}

/* ---- File operations --------------------------------------------------- */

static int nn_open(struct inode *inode, struct file *file)
{
    /* Interruptible: a removal holding the mutex waits for this call. */
    if (mutex_lock_interruptible(&nn_minors_mutex))
        return -EINTR;
    int rc = -ENODEV;
    for (int i = 0; i < NN_MAX_DEVS; i++) {
        struct nn_dev_entry *e = &p_nn_devs[i];
        if (!e->free && (unsigned int)e->major == imajor(inode)) {
            file->private_data = e;
            rc = 0;
            break;
        }
    }
    mutex_unlock(&nn_minors_mutex);
    return rc;
}

static int nn_release(struct inode *, struct file *)
{
    return 0;
}

static loff_t nn_llseek(struct file *file, loff_t offset, int whence)
{
    struct nn_dev_entry *e = (struct nn_dev_entry *)file->private_data;
    loff_t base;
    switch (whence) {
    case 0: base = 0; break;
    case 1: base = file->f_pos; break;
    case 2: base = (loff_t)e->rec.size; break;
    default: return -EINVAL;
    }
    loff_t pos;
    if (__builtin_add_overflow(base, offset, &pos) || pos < 0 || (u64)pos > e->rec.size)
        return -EINVAL;
    file->f_pos = pos;
    return pos;
}

/* Bytes left from pos, 0 at or beyond the end. */
static u64 nn_room(const struct nn_dev_entry *e, loff_t pos)
{
    return pos < 0 || (u64)pos >= e->rec.size ? 0 : e->rec.size - (u64)pos;
}

/* A failure after some bytes moved reports those bytes, as a short
 * transfer; the position already points past them. */
static ssize_t nn_result(ssize_t moved, int rc)
{
    return moved ? moved : rc;
}

static ssize_t nn_read(struct file *file, char __user *ubuf, size_t count, loff_t *ppos)
{
    struct nn_dev_entry *e = (struct nn_dev_entry *)file->private_data;
    struct nn_dev_record *r = &e->rec;
    u64 left = min_t(u64, count, nn_room(e, *ppos));
    if (!left)
        return 0;
    void *buf = kmalloc(min_t(u64, left, NN_CHUNK), GFP_KERNEL);
    if (!buf)
        return -ENOMEM;

    ssize_t moved = 0;
    int rc = 0;
    while (left) {
        u64 len = min_t(u64, left, NN_CHUNK), done = 0;
        rc = r->ops.read(r, (u64)*ppos, len, &done, buf);
        /* Corrected and uncorrectable data still go to the caller. */
        if (rc && rc != -EUCLEAN && rc != -EBADMSG)
            break;
        rc = 0;
        done = min_t(u64, done, len);
        if (copy_to_user(ubuf + moved, buf, done)) {
            rc = -EFAULT;
            break;
        }
        *ppos += (loff_t)done;
        moved += (ssize_t)done;
        left -= done;
        if (!done)
            break;
    }
    kfree(buf);
    return nn_result(moved, rc);
}

static ssize_t nn_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
    struct nn_dev_entry *e = (struct nn_dev_entry *)file->private_data;
    struct nn_dev_record *r = &e->rec;
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    u64 room = nn_room(e, *ppos);
    if (!room)
        return -ENOSPC;
    u64 left = min_t(u64, count, room);
    if (!left)
        return 0;
    void *buf = kmalloc(min_t(u64, left, NN_CHUNK), GFP_KERNEL);
    if (!buf)
        return -ENOMEM;

    ssize_t moved = 0;
    int rc = 0;
    while (left) {
        u64 len = min_t(u64, left, NN_CHUNK), done = 0;
        if (copy_from_user(buf, ubuf + moved, len)) {
            rc = -EFAULT;
            break;
        }
        rc = r->ops.write(r, (u64)*ppos, len, &done, buf);
        if (rc)
            break;
        done = min_t(u64, done, len);
        *ppos += (loff_t)done;
        moved += (ssize_t)done;
        left -= done;
        if (!done)
            break;
    }
    kfree(buf);
    return nn_result(moved, rc);
}

/* Commands that change the device: only for files opened for writing. */
static bool nn_ioctl_writes(unsigned int cmd)
{
    return cmd == NN_IOC_ERASE || cmd == NN_IOC_WRALLOW;
}

static long nn_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct nn_dev_entry *e = (struct nn_dev_entry *)file->private_data;
    if (!e->rec.ops.ioctl)
        return -ENOTTY;
    if (nn_ioctl_writes(cmd) && !(file->f_mode & FMODE_WRITE))
        return -EBADF;
    bool serialize = ztcmgmt_serialize_ioctl;
    if (serialize && down_interruptible(&e->sem))
        return -EINTR;
    long rc = e->rec.ops.ioctl(&e->rec, cmd, (void __user *)arg);
    if (serialize)
        up(&e->sem);
    return rc;
}

/* ---- The register file "info" ----------------------------------------- */

static int nn_proc_read_info(struct vreg *, char *buf, size_t len)
{
    mutex_lock(&nn_minors_mutex);
    int n = pxm_scnprintf(buf, len, "GWID  MINOR  NAME\n");
    for (int i = 0; i < NN_MAX_DEVS; i++) {
        struct nn_dev_entry *e = &p_nn_devs[i];
        if (!e->free)
            n += pxm_scnprintf(buf + n, len - n, "%4d  %5d  %s\n", (int)e->rec.gwid, (int)e->minor, e->rec.name);
    }
    mutex_unlock(&nn_minors_mutex);
    return n;
}

/* ---- Start and stop ---------------------------------------------------- */

int nn_init_module(void)
{
    p_nn_devs = (struct nn_dev_entry *)vzalloc(sizeof(*p_nn_devs) * NN_MAX_DEVS);
    if (!p_nn_devs)
        return -ENOMEM;
    for (int i = 0; i < NN_MAX_DEVS; i++) {
        struct nn_dev_entry *e = &p_nn_devs[i];
        e->free = 1;
        e->minor = (u32)i;
        e->state = NN_STATE_FREE;
        sema_init(&e->sem, 1);
    }
    mutex_init(&nn_minors_mutex);

    int rc = pxmdebug_register(nn_ctrl_name, NN_FEATURE_ID, NN_SEVERITY, 0, &nn_debugctrl, nullptr);
    if (rc) {
        printk(KERN_ERR "pxmdebug_register() failed for %s. rc = %d\n", nn_ctrl_name, rc);
        goto free_devs;
    }
    if (init_reg_single2(0, &nn_info_reg, "info", 0, VREG_OWNER, nn_debugctrl, nullptr)) {
        rc = -ENOENT;
        goto unregister_ctrl;
    }
    nn_info_reg.show = nn_proc_read_info;
    return 0;

unregister_ctrl:
    pxmdebug_unregister(nn_debugctrl);
    nn_debugctrl = nullptr;
free_devs:
    vfree(p_nn_devs);
    p_nn_devs = nullptr;
    return rc;
}

void nn_exit_module(void)
{
    cleanup_some_registers2(&nn_info_reg, 1);
    pxmdebug_unregister(nn_debugctrl);
    nn_debugctrl = nullptr;
    vfree(p_nn_devs);
    p_nn_devs = nullptr;
}

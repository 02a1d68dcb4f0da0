/* The management device: ioctl entries for 64-bit and 32-bit callers and the
 * table of module callbacks. */
#include "diagnostic/pxm_mgmt.h"

#include <cstddef>

#include "diagnostic/async_event.h"
#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "pxm_ioctl.h"

static pxm_mgmt_fn_t mgmt_callbacks[PXM_MGMT_MAX_MODULES][PXM_MGMT_SLOTS];
static vmk_RWSemaphore mgmt_rwsem;
static int major;

static const struct file_operations pxm_fops = {
    .owner = THIS_MODULE,
    .llseek = nullptr,
    .read = nullptr,
    .write = nullptr,
    .unlocked_ioctl = pxm_ioctl,
    .compat_ioctl = pxm_compat_ioctl,
    .open = nullptr,
    .release = pxm_release,
};

int pxm_create_mgmt_device(void)
{
    VMK_ReturnStatus st = vmk_RWSemaCreate(&mgmt_rwsem, PXM_DEVICE_NAME);
    if (st != VMK_OK)
        return -ENOMEM;     /* the host's status is no errno */

    int rc = register_chrdev(0, PXM_DEVICE_NAME, &pxm_fops);
    if (rc < 0) {
        PXM_ERR(pxm_st.debug, "Failed to allocate device region for pxm management with err : %d\n", rc);
        vmk_RWSemaDestroy(mgmt_rwsem);
        mgmt_rwsem = nullptr;
        return rc;
    }
    major = rc;
    return 0;
}

void pxm_cleanup_mgmt_device(void)
{
    unregister_chrdev((unsigned int)major, PXM_DEVICE_NAME);
    major = 0;
    vmk_RWSemaDestroy(mgmt_rwsem);
    mgmt_rwsem = nullptr;
}

/* ---- Callbacks ----------------------------------------------------------- */

static void pxm_bad_module(void)
{
    PXM_ERR(pxm_st.debug, "Invalid module given for pxm configuration.\n");
}

int pxmdebug_register_mgmt_callback(u32 mod_id, pxm_mgmt_fn_t fn)
{
    if (mod_id >= PXM_MGMT_MAX_MODULES) {
        pxm_bad_module();
        return -EINVAL;
    }
    int rc = -EEXIST;
    vmk_RWSemaBeginWrite(mgmt_rwsem);
    for (int s = 0; s < PXM_MGMT_SLOTS && rc; s++) {
        if (!mgmt_callbacks[mod_id][s]) {
            mgmt_callbacks[mod_id][s] = fn;
            rc = 0;
        }
    }
    vmk_RWSemaEndWrite(mgmt_rwsem);
    if (rc)
        pxm_bad_module();
    return rc;
}

int pxmdebug_unregister_mgmt_callback(u32 mod_id, pxm_mgmt_fn_t fn)
{
    if (mod_id >= PXM_MGMT_MAX_MODULES) {
        pxm_bad_module();
        return -EINVAL;
    }
    int rc = -ENOENT;
    vmk_RWSemaBeginWrite(mgmt_rwsem);
    for (int s = 0; s < PXM_MGMT_SLOTS && rc; s++) {
        if (mgmt_callbacks[mod_id][s] == fn) {
            mgmt_callbacks[mod_id][s] = nullptr;
            rc = 0;
        }
    }
    vmk_RWSemaEndWrite(mgmt_rwsem);
    return rc;
}

int pxm_process_mgmt_request(struct pxm_mgmt_s *req, int compat)
{
    if (req->version != PXM_MGMT_VERSION) {
        PXM_ERR(pxm_st.debug, "Version mismatch in pxm configuration, expected: %d, found: %d.\n", PXM_MGMT_VERSION,
                (int)req->version);
        return -EINVAL;
    }
    if (req->mod_id >= PXM_MGMT_MAX_MODULES) {
        pxm_bad_module();
        return -EINVAL;
    }
    int rc = -ENOSYS;
    vmk_RWSemaBeginRead(mgmt_rwsem);
    for (int s = 0; s < PXM_MGMT_SLOTS && rc; s++) {
        pxm_mgmt_fn_t fn = mgmt_callbacks[req->mod_id][s];
        if (fn)
            rc = fn(req->buf, req->len, compat);
    }
    vmk_RWSemaEndRead(mgmt_rwsem);
    return rc;
}

/* ---- ioctl entries --------------------------------------------------------- */

static long pxm_ioctl_mgmt(unsigned long arg)
{
    struct pxm_mgmt_s req;

    if (copy_from_user(&req, (const void __user *)arg, sizeof(req))) {
        PXM_ERR(pxm_st.debug, "Invalid user buffer provided for pxm configuration.\n");
        return -EFAULT;
    }
    return pxm_process_mgmt_request(&req, 0);
}

static long pxm_ioctl_proc(unsigned long arg)
{
    struct pxm_proc_s req;

    if (copy_from_user(&req, (const void __user *)arg, sizeof(req))) {
        PXM_ERR(pxm_st.debug, "Invalid user buffer provided for pxm configuration.\n");
        return -EFAULT;
    }
    int rc = pxm_process_proc_request(&req);
    if (rc < 0)
        return rc;
    if (copy_to_user((void __user *)arg, &req, sizeof(req))) {
        PXM_ERR(pxm_st.debug, "Error: Copy to user failed, trying to copy %zu bytes.\n", sizeof(req));
        return -EFAULT;
    }
    return rc;
}

long pxm_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case PXM_IOC_ASYNC_REGISTER:
        return async_event_register(file);
    case PXM_IOC_ASYNC_UNREGISTER:
        async_event_unregister(file);
        return 0;
    case PXM_IOC_ASYNC_PUT:
        if (!(file->f_mode & FMODE_WRITE))
            return -EPERM;
        return async_event_put_user((const struct async_event __user *)arg);
    case PXM_IOC_ASYNC_GET:
        return async_event_get(file, (struct async_event __user *)arg);
    case PXM_IOC_MGMT:
        return pxm_ioctl_mgmt(arg);
    case PXM_IOC_PROC:
        return pxm_ioctl_proc(arg);
    default:
        return -ENOTTY;
    }
}

/* A 32-bit caller's record is read and written field by field. */
static int compat_get(void *to, unsigned long arg, size_t off, size_t n)
{
    return copy_from_user(to, (const char __user *)compat_ptr((u32)arg) + off, n) ? -EFAULT : 0;
}

static int compat_put(unsigned long arg, size_t off, const void *from, size_t n)
{
    return copy_to_user((char __user *)compat_ptr((u32)arg) + off, from, n) ? -EFAULT : 0;
}

static long pxm_compat_mgmt(unsigned long arg)
{
    u32 version, mod_id, buf, len;

    if (compat_get(&version, arg, offsetof(struct pxm_mgmt_s32, version), 4) ||
        compat_get(&mod_id, arg, offsetof(struct pxm_mgmt_s32, mod_id), 4) ||
        compat_get(&buf, arg, offsetof(struct pxm_mgmt_s32, buf), 4) ||
        compat_get(&len, arg, offsetof(struct pxm_mgmt_s32, len), 4)) {
        PXM_ERR(pxm_st.debug, "Invalid user buffer provided for pxm configuration.\n");
        return -EFAULT;
    }
    struct pxm_mgmt_s req = {version, mod_id, compat_ptr(buf), len};
    return pxm_process_mgmt_request(&req, 1);
}

static long pxm_compat_proc(unsigned long arg)
{
    struct pxm_proc_s req = {};
    u32 version, flag, buf, len;
    s64 iterator;
    u8 blocking;

    if (compat_get(&version, arg, offsetof(struct pxm_proc_s32, version), 4) ||
        compat_get(&iterator, arg, offsetof(struct pxm_proc_s32, iterator), 8) ||
        compat_get(&flag, arg, offsetof(struct pxm_proc_s32, flag), 4) ||
        compat_get(req.filename, arg, offsetof(struct pxm_proc_s32, filename), sizeof(req.filename)) ||
        compat_get(req.modname, arg, offsetof(struct pxm_proc_s32, modname), sizeof(req.modname)) ||
        compat_get(&buf, arg, offsetof(struct pxm_proc_s32, buf), 4) ||
        compat_get(&len, arg, offsetof(struct pxm_proc_s32, len), 4) ||
        compat_get(&blocking, arg, offsetof(struct pxm_proc_s32, blocking), 1)) {
        PXM_ERR(pxm_st.debug, "Error: Copy from user failed for pxm proc configuration.\n");
        return -EFAULT;
    }
    req.version = version;
    req.iterator = iterator;
    req.flag = flag;
    req.buf = (char __user *)compat_ptr(buf);
    req.len = len;
    req.blocking = blocking;

    int rc = pxm_process_proc_request(&req);
    if (rc < 0)
        return rc;

    version = req.version;
    iterator = req.iterator;
    flag = req.flag;
    len = (u32)req.len;
    if (compat_put(arg, offsetof(struct pxm_proc_s32, version), &version, 4) ||
        compat_put(arg, offsetof(struct pxm_proc_s32, iterator), &iterator, 8) ||
        compat_put(arg, offsetof(struct pxm_proc_s32, flag), &flag, 4) ||
        compat_put(arg, offsetof(struct pxm_proc_s32, len), &len, 4)) {
        PXM_ERR(pxm_st.debug, "Copy to user failed, error %d while trying to copy %zu bytes.\n", -EFAULT,
                sizeof(struct pxm_proc_s));
        return -EFAULT;
    }
    return 0;
}

long pxm_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    (void)file;
    switch (cmd) {
    case PXM_IOC_MGMT32:
        return pxm_compat_mgmt(arg);
    case PXM_IOC_PROC32:
        return pxm_compat_proc(arg);
    default:
        return -ENOTTY;
    }
}

int pxm_release(struct inode *inode, struct file *file)
{
    (void)inode;
    async_event_unregister(file);
    return 0;
}

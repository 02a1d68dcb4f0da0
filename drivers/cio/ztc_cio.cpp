/* The command-I/O registry: devices the FTL offers, the namespaces present
 * on them per consumer, the consumers' callbacks, the control device and the
 * register "cio_info". */
#include "cio/ztc_cio.h"

#include "diagnostic/pxmdebug.h"
#include "kplat/fs.h"
#include "kplat/uaccess.h"

static LIST_HEAD(dev_list);
static LIST_HEAD(cb_list);
static struct semaphore dev_sem;
static struct semaphore cb_sem;
static ztc_cio_notify_fn add_cb[ZTC_CIO_CONSUMERS];
static ztc_cio_notify_fn cleanup_cb[ZTC_CIO_CONSUMERS];
static ztc_cio_notify_fn io_ready_cb[ZTC_CIO_CONSUMERS];
static ztc_cio_notify_fn io_not_ready_cb[ZTC_CIO_CONSUMERS];
static struct pxmdebug_ctrl *debugctrl;
static int cio_dbuf_id = -1;
static struct vreg cio_info_reg;
static int cio_major;

static const char *const consumer_name[ZTC_CIO_CONSUMERS] = {"UNKNOWN", "QCACHE", "QHA", "QSHARE", "QLVM"};

static void lock_if(struct semaphore *sem, int lock)
{
    if (lock)
        down(sem);
}

static void unlock_if(struct semaphore *sem, int lock)
{
    if (lock)
        up(sem);
}

static bool same_name(const char *a, const char *b)
{
    return !strncmp(a, b, ZTC_CIO_NAME_LEN - 1);
}

static void copy_name(char *to, const char *from)
{
    strncpy(to, from, ZTC_CIO_NAME_LEN - 1);
    to[ZTC_CIO_NAME_LEN - 1] = 0;
}

/* Under dev_sem. */
static struct ztc_cio_entry *find_dev(const char *name)
{
    struct ztc_cio_entry *e;
    list_for_each_entry(e, &dev_list, link)
        if (same_name(e->name, name))
            return e;
    return nullptr;
}

/* Under cb_sem. */
static void remove_presences(const char *name, bool by_qsid, u32 qsid)
{
    struct ztc_cio_presence *p, *n;
    list_for_each_entry_safe(p, n, &cb_list, link) {
        if (!same_name(p->name, name) || (by_qsid && p->qsid != qsid))
            continue;
        list_del(&p->link);
        kfree(p);
    }
}

/* ---- Registrant side ------------------------------------------------------ */

int ztc_cio_register_block_device(const char *name, const struct ztc_cio_dev_info *info,
                                  const struct ztc_cio_ops *ops, const struct ztc_cio_owner *owner, int lock)
{
    int rc = 0;

    lock_if(&dev_sem, lock);
    if (find_dev(name)) {
        rc = -EEXIST;
    } else {
        struct ztc_cio_entry *e = (struct ztc_cio_entry *)kzalloc(sizeof(*e), GFP_KERNEL);
        if (!e) {
            rc = -ENOMEM;
        } else {
            copy_name(e->name, name);
            e->info = *info;
            e->ops = *ops;
            e->owner = *owner;
            e->refcount = 0;
            list_add(&e->link, &dev_list);
        }
    }
    unlock_if(&dev_sem, lock);
    if (rc)
        PXM_ERR(debugctrl, "Registration with cio failed for device %s (reason=%d)\n", name, rc);
    return rc;
}

int ztc_cio_unregister_block_device(const char *name, int lock)
{
    int rc = -ENODEV;

    lock_if(&dev_sem, lock);
    struct ztc_cio_entry *e = find_dev(name);
    if (e) {
        list_del(&e->link);
        kfree(e);
        rc = 0;
    }
    down(&cb_sem);
    remove_presences(name, false, 0);
    up(&cb_sem);
    unlock_if(&dev_sem, lock);
    return rc;
}

int ztc_do_notify_add(const char *name, u32 qsid, u32 type, int lock, int announce)
{
    if (type >= ZTC_CIO_CONSUMERS)
        return -EINVAL;

    int rc = 0;
    lock_if(&cb_sem, lock);
    struct ztc_cio_presence *p = (struct ztc_cio_presence *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (p) {
        copy_name(p->name, name);
        p->type = type;
        p->qsid = qsid;
        list_add(&p->link, &cb_list);
    } else {
        rc = -ENOMEM;
    }
    /* The consumer hears of the namespace even when it could not be
     * recorded. */
    if (announce && add_cb[type])
        add_cb[type](name, qsid);
    unlock_if(&cb_sem, lock);
    return rc;
}

int ztc_do_notify_rem(const char *name, u32 qsid)
{
    down(&cb_sem);
    remove_presences(name, true, qsid);
    up(&cb_sem);
    return 0;
}

static int call_consumer(ztc_cio_notify_fn *table, const char *name, u32 qsid, u32 type, int lock)
{
    if (type >= ZTC_CIO_CONSUMERS)
        return -EINVAL;
    lock_if(&cb_sem, lock);
    int rc = table[type] ? table[type](name, qsid) : -ENODEV;
    unlock_if(&cb_sem, lock);
    return rc;
}

int ztc_cio_call_cleanup(const char *name, u32 qsid, u32 type, int lock)
{
    return call_consumer(cleanup_cb, name, qsid, type, lock);
}

int ztc_cio_call_io_ready(const char *name, u32 qsid, u32 type, int lock)
{
    return call_consumer(io_ready_cb, name, qsid, type, lock);
}

int ztc_cio_call_io_not_ready(const char *name, u32 qsid, u32 type, int lock)
{
    return call_consumer(io_not_ready_cb, name, qsid, type, lock);
}

/* ---- Consumer side ----------------------------------------------------------- */

static int set_callback(ztc_cio_notify_fn *table, ztc_cio_notify_fn fn, u32 type)
{
    if (type >= ZTC_CIO_CONSUMERS)
        return -EINVAL;
    int rc = 0;
    down(&cb_sem);
    if (table[type]) {
        rc = -EEXIST;
    } else {
        table[type] = fn;
        /* A consumer loaded late learns of what is already present. */
        if (table == add_cb) {
            struct ztc_cio_presence *p;
            list_for_each_entry(p, &cb_list, link)
                if (p->type == type)
                    fn(p->name, p->qsid);
        }
    }
    up(&cb_sem);
    return rc;
}

static int clear_callback(ztc_cio_notify_fn *table, u32 type)
{
    if (type >= ZTC_CIO_CONSUMERS)
        return -EINVAL;
    down(&cb_sem);
    table[type] = nullptr;
    up(&cb_sem);
    return 0;
}

int ztc_register_notify_add_callback(ztc_cio_notify_fn fn, u32 type)
{
    return set_callback(add_cb, fn, type);
}

int ztc_unregister_notify_add_callback(u32 type)
{
    return clear_callback(add_cb, type);
}

int ztc_register_notify_cleanup_callback(ztc_cio_notify_fn fn, u32 type)
{
    return set_callback(cleanup_cb, fn, type);
}

int ztc_unregister_notify_cleanup_callback(u32 type)
{
    return clear_callback(cleanup_cb, type);
}

int ztc_register_notify_io_ready_callback(ztc_cio_notify_fn fn, u32 type)
{
    return set_callback(io_ready_cb, fn, type);
}

int ztc_unregister_notify_io_ready_callback(u32 type)
{
    return clear_callback(io_ready_cb, type);
}

int ztc_register_notify_io_not_ready_callback(ztc_cio_notify_fn fn, u32 type)
{
    return set_callback(io_not_ready_cb, fn, type);
}

int ztc_unregister_notify_io_not_ready_callback(u32 type)
{
    return clear_callback(io_not_ready_cb, type);
}

int ztc_cio_get_dev_info(const char *name, struct ztc_cio_dev_desc *out)
{
    down(&dev_sem);
    struct ztc_cio_entry *e = find_dev(name);
    if (!e) {
        up(&dev_sem);
        return -ENODEV;
    }
    int rc = e->owner.get_ref(e->info.priv);
    /* Counted only when handed out: a refused reference is never returned. */
    if (!rc) {
        e->refcount++;
        out->ops = e->ops;
        out->info = e->info;
    }
    up(&dev_sem);
    return rc;
}

int ztc_cio_put_dev_info(const char *name, int lock)
{
    lock_if(&dev_sem, lock);
    struct ztc_cio_entry *e = find_dev(name);
    int rc = -ENODEV;
    if (e) {
        e->refcount--;
        rc = e->owner.put_ref(e->info.priv);
    }
    unlock_if(&dev_sem, lock);
    return rc;
}

/* ---- Control device -------------------------------------------------------------- */

static const struct file_operations cio_fops = {
    .owner = THIS_MODULE,
    .llseek = nullptr,
    .read = nullptr,
    .write = nullptr,
    .unlocked_ioctl = cio_ioctl,
    .compat_ioctl = nullptr,
    .open = nullptr,
    .release = nullptr,
};

int ztc_cio_register_chrdev(void)
{
    int rc = register_chrdev(0, ZTC_CIO_CTRL_NAME, &cio_fops);
    if (rc < 0)
        return rc;
    cio_major = rc;
    return 0;
}

void ztc_cio_unregister_chrdev(void)
{
    unregister_chrdev((unsigned int)cio_major, ZTC_CIO_CTRL_NAME);
    cio_major = 0;
}

long cio_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    (void)file;
    return ztc_cio_handle_ioctl(cmd, arg);
}

static void refresh_features(const char *name, u32 features)
{
    down(&dev_sem);
    struct ztc_cio_entry *e = find_dev(name);
    if (e)
        e->info.features = features;
    up(&dev_sem);
}

long ztc_cio_handle_ioctl(unsigned int cmd, unsigned long arg)
{
    if (cmd != ZTC_CIO_IOC_GET_INFO)
        return -ENOTTY;

    struct ztc_cio_dev_desc *desc = (struct ztc_cio_dev_desc *)kzalloc(sizeof(*desc), GFP_KERNEL);
    struct ztc_cio_info_req *req = (struct ztc_cio_info_req *)kzalloc(sizeof(*req), GFP_KERNEL);
    long rc;
    if (!desc || !req) {
        PXM_ERR(debugctrl, "Error allocating memory\n");
        rc = -ENOMEM;
        goto out;
    }
    if (copy_from_user(req, (const void __user *)arg, sizeof(*req))) {
        rc = -EFAULT;
        goto out;
    }
    ((char *)req)[sizeof(*req) - 1] = 0;

    rc = ztc_cio_get_dev_info(req->name, desc);
    if (rc)
        goto out;
    if (desc->ops.get_dev_features) {
        desc->info.features = desc->ops.get_dev_features(desc->info.priv);
        refresh_features(req->name, desc->info.features);
    }
    req->features = desc->info.features;
    req->capability = desc->info.capability;
    req->max_io_sect = desc->info.max_io_sect;
    req->capacity = desc->info.capacity;
    req->ra_pages = desc->info.ra_pages;
    req->qsid = desc->info.qsid;
    {
        bool fault = copy_to_user((void __user *)arg, req, sizeof(*req)) != 0;
        rc = ztc_cio_put_dev_info(req->name, 1);
        if (fault)
            rc = -EFAULT;
    }
out:
    kfree(req);
    kfree(desc);
    return rc;
}

/* ---- Register "cio_info" ------------------------------------------------------------ */

int cio_info_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    (void)r;
    (void)pos;
    seq_printf(s, "\n==DEVICE INFORMATION==");
    seq_printf(s, "\n%16s\tQSID\tREFCNT\tFEATURES\tCAPABILITY\tMAXIOSEC\tRAPAGES\tCAPACITY\n", "DEVICE");
    down(&dev_sem);
    struct ztc_cio_entry *e;
    list_for_each_entry(e, &dev_list, link)
        seq_printf(s, "%16s\t%d\t%d\t0x%X\t0x%X\t%u\t%u\t%llu(sects)\n", e->name, (int)e->info.qsid,
                   (int)e->refcount, e->info.features, e->info.capability, e->info.max_io_sect, e->info.ra_pages,
                   (unsigned long long)e->info.capacity);
    up(&dev_sem);

    seq_printf(s, "\n==CB INFORMATION==");
    seq_printf(s, "\n%16s\tQSID\tOWNER\n", "DEVICE");
    down(&cb_sem);
    struct ztc_cio_presence *p;
    list_for_each_entry(p, &cb_list, link)
        seq_printf(s, "%16s\t%d\t%s\n", p->name, (int)p->qsid, consumer_name[p->type]);
    up(&cb_sem);
    return 0;
}

/* ---- Submodule "cio" ------------------------------------------------------------------ */

static int cio_clear_state(void)
{
    INIT_LIST_HEAD(&dev_list);
    INIT_LIST_HEAD(&cb_list);
    sema_init(&dev_sem, 1);
    sema_init(&cb_sem, 1);
    for (int t = 0; t < ZTC_CIO_CONSUMERS; t++)
        add_cb[t] = cleanup_cb[t] = io_ready_cb[t] = io_not_ready_cb[t] = nullptr;
    return 0;
}

static void cio_free_left_over(void)
{
    bool left = false;

    down(&dev_sem);
    down(&cb_sem);
    struct ztc_cio_presence *p, *pn;
    list_for_each_entry_safe(p, pn, &cb_list, link) {
        PXM_ERR(debugctrl, "Left over entry for %s found in ztccio\n", p->name);
        list_del(&p->link);
        kfree(p);
        left = true;
    }
    struct ztc_cio_entry *e, *en;
    list_for_each_entry_safe(e, en, &dev_list, link) {
        PXM_ERR(debugctrl, "Left over entry for %s found in ztccio\n", e->name);
        list_del(&e->link);
        kfree(e);
        left = true;
    }
    up(&cb_sem);
    up(&dev_sem);
    PXM_ASSERT(!left);
}

static int cio_register_debug(void)
{
    return pxmdebug_register("ztccio", ZTC_CIO_FEATURE_ID, (u32)-1, 0, &debugctrl, nullptr);
}

static void cio_unregister_debug(void)
{
    pxmdebug_unregister(debugctrl);
    debugctrl = nullptr;
}

static int cio_create_dbuf(void)
{
    return pxmdebug_init_dbuf(debugctrl, ZTC_CIO_DBUF_SIZE, "dbuf", &cio_dbuf_id);
}

static void cio_remove_dbuf(void)
{
    pxmdebug_deinit_dbuf(debugctrl, cio_dbuf_id);
    cio_dbuf_id = -1;
}

static int cio_create_info_reg(void)
{
    int rc = init_reg_single2(0, &cio_info_reg, "cio_info", 0, VREG_MULTIPART | VREG_READABLE, debugctrl, nullptr);
    if (rc)
        return rc;
    cio_info_reg.seq_show = cio_info_show;
    cio_info_reg.item_count = 1;
    return 0;
}

static void cio_remove_info_reg(void)
{
    cleanup_some_registers2(&cio_info_reg, 1);
}

struct cio_step {
    const char *name;
    int (*init)(void);
    void (*undo)(void);
};

/* The control device comes last, so that teardown takes it away first:
 * no request then reaches a registry whose control is gone. */
static const struct cio_step cio_steps[] = {
    {"state", cio_clear_state, nullptr},
    {"control ztccio", cio_register_debug, cio_unregister_debug},
    {"ring dbuf", cio_create_dbuf, cio_remove_dbuf},
    {"register cio_info", cio_create_info_reg, cio_remove_info_reg},
    {"control device", ztc_cio_register_chrdev, ztc_cio_unregister_chrdev},
};

static void cio_undo_steps(int done)
{
    while (done-- > 0)
        if (cio_steps[done].undo)
            cio_steps[done].undo();
}

int ztc_cio_module_init(void)
{
    for (int done = 0; done < (int)ARRAY_SIZE(cio_steps); done++) {
        int rc = cio_steps[done].init();
        if (rc) {
            cio_undo_steps(done);
            return rc;
        }
    }
    return 0;
}

void ztc_cio_module_deinit(void)
{
    cio_free_left_over();
    cio_undo_steps(ARRAY_SIZE(cio_steps));
}

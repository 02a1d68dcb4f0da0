/* Character devices: the registry of nodes, open files and the dispatch of
 * calls to a device's file operations.
 *
 * One lock guards the registry and the bookkeeping of every file; no device
 * code runs under it. A device counts its active work (calls in progress and
 * releases running) so that removal can wait for it on the kernel clock; a
 * file counts its holds (calls and a removal's release) so that the handle
 * outlives the last of them even when its caller closed it first. */
#include "dev_internal.h"
#include "internal.h"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "kplat/lock.h"
#include "kplat/uaccess.h"

namespace {

/* Wide enough for a character device per NOR partition of every card
 * (360) beside the few other nodes. */
constexpr unsigned CHRDEV_DYN_FIRST = 64;
constexpr unsigned CHRDEV_MAJOR_MAX = 511;
/* What one read or write moves at most, as in a kernel. */
constexpr size_t CHRDEV_RW_MAX = 0x7ffff000;
static_assert(FMODE_READ == 1 && FMODE_WRITE == 2 && O_RDONLY == 0 && O_WRONLY == 1 && O_RDWR == 2);

struct plat_cdev {
    std::string name;
    unsigned major;
    const struct file_operations *fops;
    struct inode inode;
    bool removing;
    int active;                             /* calls in progress and releases running */
    std::vector<struct plat_dev_file *> files;  /* open, not yet released */
};

/* A call in progress: its task is interrupted on request. */
struct call_rec {
    struct task_struct *task;
    bool interrupted;
};

} // namespace

struct plat_file_impl {
    struct plat_dev_file *handle;
};

struct plat_dev_file {
    struct file file;
    struct plat_file_impl impl;
    plat_cdev *dev;             /* null once released */
    bool compat32;
    bool closed;                /* the caller let go of the handle */
    int holds;
    std::vector<call_rec *> calls;
};

namespace {

std::mutex dev_mu;
std::map<std::string, plat_cdev *> devices;         /* by name */
/* Serialises changes of the registry with their notices, so a listener sees
 * them in order. Never held while device code runs. */
std::mutex notice_mu;
const struct plat_dev_listener *listener;
/* Woken whenever a device's active count drops. */
DECLARE_WAIT_QUEUE_HEAD(dev_idle_wq);

plat_cdev *find_major_locked(unsigned major)
{
    for (auto &kv : devices)
        if (kv.second->major == major)
            return kv.second;
    return nullptr;
}

bool dev_idle(plat_cdev *d)
{
    std::lock_guard<std::mutex> g(dev_mu);
    return d->active == 0;
}

void unlink_file_locked(struct plat_dev_file *f)
{
    auto &v = f->dev->files;
    v.erase(std::remove(v.begin(), v.end(), f), v.end());
}

/* Runs the device's release and drops the module reference. dev_mu not held. */
void release_file(const struct file_operations *fops, struct plat_dev_file *f, struct inode *inode)
{
    if (fops->release)
        fops->release(inode, &f->file);
    module_put(fops->owner);
}

/* Drops a hold; the last one on a closed file releases it (if no removal did)
 * and frees the handle. Called with g holding dev_mu; returns with it
 * released. */
void put_hold(struct plat_dev_file *f, std::unique_lock<std::mutex> &g)
{
    if (--f->holds > 0 || !f->closed) {
        g.unlock();
        return;
    }
    plat_cdev *d = f->dev;
    if (!d) {
        g.unlock();
        delete f;
        return;
    }
    unlink_file_locked(f);
    f->dev = nullptr;
    d->active++;
    g.unlock();
    release_file(d->fops, f, &d->inode);
    delete f;
    g.lock();
    d->active--;
    g.unlock();
    wake_up_all(&dev_idle_wq);
}

/* Starts a call on the file; -ENODEV once its device is gone or going. */
int call_begin(struct plat_dev_file *f, call_rec *c)
{
    c->task = current;
    c->interrupted = false;
    std::lock_guard<std::mutex> g(dev_mu);
    if (!f->dev || f->dev->removing)
        return -ENODEV;
    f->calls.push_back(c);
    f->holds++;
    f->dev->active++;
    return 0;
}

void call_end(struct plat_dev_file *f, call_rec *c)
{
    std::unique_lock<std::mutex> g(dev_mu);
    f->calls.erase(std::remove(f->calls.begin(), f->calls.end(), c), f->calls.end());
    /* The interruption was for this call alone: it is delivered now. */
    if (c->interrupted)
        plat_task_set_signal(c->task, false);
    f->dev->active--;
    bool wake = f->dev->active == 0;
    put_hold(f, g);
    if (wake)
        wake_up_all(&dev_idle_wq);
}

/* A restart is not ours to offer: the caller sees the interruption. */
long user_result(long rc)
{
    return rc == -ERESTARTSYS ? -EINTR : rc;
}

void notify(bool added, const std::string &name)
{
    if (!listener)
        return;
    if (added && listener->added)
        listener->added(name);
    if (!added && listener->removed)
        listener->removed(name);
}

} // namespace

/* ---- Driver side -------------------------------------------------------- */

int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
    if (!name || !*name || !fops || major > CHRDEV_MAJOR_MAX)
        return -EINVAL;
    std::lock_guard<std::mutex> n(notice_mu);
    {
        std::lock_guard<std::mutex> g(dev_mu);
        if (devices.count(name))
            return -EBUSY;
        unsigned m = major;
        if (m == 0) {
            for (m = CHRDEV_DYN_FIRST; m <= CHRDEV_MAJOR_MAX && find_major_locked(m); m++)
                ;
            if (m > CHRDEV_MAJOR_MAX)
                return -EBUSY;
        } else if (find_major_locked(m)) {
            return -EBUSY;
        }
        auto *d = new plat_cdev{name, m, fops, {MKDEV(m, 0), nullptr}, false, 0, {}};
        devices[d->name] = d;
        major = major ? 0 : m;
    }
    notify(true, name);
    return (int)major;
}

void unregister_chrdev(unsigned int major, const char *name)
{
    plat_cdev *d;
    {
        std::lock_guard<std::mutex> g(dev_mu);
        /* By major alone, as a kernel does: the name is the caller's note. */
        (void)name;
        d = find_major_locked(major);
        if (d && d->removing) {
            d = nullptr;
        } else if (d) {
            /* No new calls or opens from here on; the ones running end soon. */
            d->removing = true;
            for (struct plat_dev_file *f : d->files)
                for (call_rec *c : f->calls) {
                    c->interrupted = true;
                    plat_task_set_signal(c->task, true);
                }
        }
    }
    if (!d)
        return;

    /* A close may start a release while we wait: take the files only once
     * nothing runs on the device. */
    std::vector<struct plat_dev_file *> files;
    for (;;) {
        wait_event(dev_idle_wq, dev_idle(d));
        std::lock_guard<std::mutex> g(dev_mu);
        if (d->active)
            continue;
        files.swap(d->files);
        for (struct plat_dev_file *f : files) {
            f->dev = nullptr;
            f->holds++;
        }
        break;
    }
    for (struct plat_dev_file *f : files) {
        release_file(d->fops, f, &d->inode);
        std::unique_lock<std::mutex> g(dev_mu);
        put_hold(f, g);
    }

    {
        std::lock_guard<std::mutex> n(notice_mu);
        {
            std::lock_guard<std::mutex> g(dev_mu);
            devices.erase(d->name);
        }
        notify(false, d->name);
    }
    delete d;
}

/* ---- Open files --------------------------------------------------------- */

int plat_dev_file_open(const std::string &name, int flags, bool compat32, struct plat_dev_file **out)
{
    *out = nullptr;
    plat_cdev *d;
    auto *f = new plat_dev_file{};
    call_rec c{current, false};
    {
        std::lock_guard<std::mutex> g(dev_mu);
        auto it = devices.find(name);
        if (it == devices.end()) {
            delete f;
            return -ENOENT;
        }
        d = it->second;
        if (d->removing || !try_module_get(d->fops->owner)) {
            delete f;
            return -ENXIO;
        }
        /* Listed (and counted as a call) before open runs, so a removal that
         * comes meanwhile waits for it and then releases the file. */
        f->dev = d;
        f->compat32 = compat32;
        f->impl.handle = f;
        /* The access mode plus one is the mode bits; 3 gives neither. */
        f->file.f_mode = (unsigned)(flags + 1) & O_ACCMODE;
        f->file.f_flags = (unsigned)flags;
        f->file.f_op = d->fops;
        f->file.f_inode = &d->inode;
        f->file.impl = &f->impl;
        f->calls.push_back(&c);
        f->holds = 1;
        d->files.push_back(f);
        d->active++;
    }
    int rc = d->fops->open ? d->fops->open(&d->inode, &f->file) : 0;
    if (rc) {
        std::unique_lock<std::mutex> g(dev_mu);
        f->calls.clear();
        if (c.interrupted)
            plat_task_set_signal(c.task, false);
        unlink_file_locked(f);
        d->active--;
        g.unlock();
        module_put(d->fops->owner);
        delete f;
        wake_up_all(&dev_idle_wq);
        return (int)user_result(rc);
    }
    call_end(f, &c);
    *out = f;
    return 0;
}

long plat_dev_file_ioctl(struct plat_dev_file *f, unsigned int cmd, unsigned long arg, plat_user_ctx *ctx)
{
    call_rec c;
    int rc = call_begin(f, &c);
    if (rc)
        return rc;
    const struct file_operations *fops = f->file.f_op;
    long (*fn)(struct file *, unsigned int, unsigned long) = fops->unlocked_ioctl;
    if (f->compat32 && fops->compat_ioctl)
        fn = fops->compat_ioctl;
    long r = -ENOTTY;
    if (fn) {
        plat_user_scope scope(ctx);
        r = fn(&f->file, cmd, arg);
    }
    call_end(f, &c);
    return user_result(r);
}

namespace {

ssize_t file_rw(struct plat_dev_file *f, bool write, u64 ubuf, size_t count, plat_user_ctx *ctx)
{
    call_rec c;
    int rc = call_begin(f, &c);
    if (rc)
        return rc;
    const struct file_operations *fops = f->file.f_op;
    ssize_t r;
    if (!(f->file.f_mode & (write ? FMODE_WRITE : FMODE_READ))) {
        r = -EBADF;
    } else if (write ? !fops->write : !fops->read) {
        r = -EINVAL;
    } else {
        loff_t pos;
        {
            std::lock_guard<std::mutex> g(dev_mu);
            pos = f->file.f_pos;
        }
        {
            plat_user_scope scope(ctx);
            char __user *p = (char __user *)(uintptr_t)ubuf;
            count = std::min(count, CHRDEV_RW_MAX);
            r = write ? fops->write(&f->file, p, count, &pos) : fops->read(&f->file, p, count, &pos);
        }
        std::lock_guard<std::mutex> g(dev_mu);
        f->file.f_pos = pos;
    }
    call_end(f, &c);
    return (ssize_t)user_result(r);
}

} // namespace

ssize_t plat_dev_file_read(struct plat_dev_file *f, u64 ubuf, size_t count, plat_user_ctx *ctx)
{
    return file_rw(f, false, ubuf, count, ctx);
}

ssize_t plat_dev_file_write(struct plat_dev_file *f, u64 ubuf, size_t count, plat_user_ctx *ctx)
{
    return file_rw(f, true, ubuf, count, ctx);
}

loff_t plat_dev_file_lseek(struct plat_dev_file *f, loff_t offset, int whence)
{
    call_rec c;
    int rc = call_begin(f, &c);
    if (rc)
        return rc;
    loff_t r = -ESPIPE;
    if (f->file.f_op->llseek)
        r = f->file.f_op->llseek(&f->file, offset, whence);
    call_end(f, &c);
    return (loff_t)user_result((long)r);
}

int plat_dev_file_close(struct plat_dev_file *f)
{
    if (!f)
        return -EBADF;
    std::unique_lock<std::mutex> g(dev_mu);
    f->closed = true;
    f->holds++;
    put_hold(f, g);
    return 0;
}

void plat_dev_file_interrupt(struct plat_dev_file *f)
{
    std::lock_guard<std::mutex> g(dev_mu);
    for (call_rec *c : f->calls) {
        c->interrupted = true;
        plat_task_set_signal(c->task, true);
    }
}

void plat_dev_set_listener(const struct plat_dev_listener *l)
{
    std::lock_guard<std::mutex> n(notice_mu);
    listener = l;
    /* Nodes registered before the listener came are news to it too. */
    std::vector<std::string> names = plat_dev_names();
    for (const std::string &name : names)
        notify(true, name);
}

/* ---- In-process callers ------------------------------------------------- */

int plat_dev_open(const std::string &name, int flags, bool compat32, struct plat_dev_file **out)
{
    plat_user_scope scope(plat_user_ctx_self(compat32));
    return plat_dev_file_open(name, flags, compat32, out);
}

long plat_dev_ioctl(struct plat_dev_file *f, unsigned int cmd, unsigned long arg)
{
    return plat_dev_file_ioctl(f, cmd, arg, plat_user_ctx_self(f->compat32));
}

ssize_t plat_dev_read(struct plat_dev_file *f, void *buf, size_t count)
{
    return plat_dev_file_read(f, (u64)(uintptr_t)buf, count, plat_user_ctx_self(f->compat32));
}

ssize_t plat_dev_write(struct plat_dev_file *f, const void *buf, size_t count)
{
    return plat_dev_file_write(f, (u64)(uintptr_t)buf, count, plat_user_ctx_self(f->compat32));
}

loff_t plat_dev_lseek(struct plat_dev_file *f, loff_t offset, int whence)
{
    plat_user_scope scope(plat_user_ctx_self(f->compat32));
    return plat_dev_file_lseek(f, offset, whence);
}

int plat_dev_close(struct plat_dev_file *f)
{
    return plat_dev_file_close(f);
}

std::vector<std::string> plat_dev_names(void)
{
    std::lock_guard<std::mutex> g(dev_mu);
    std::vector<std::string> names;
    for (auto &kv : devices)
        names.push_back(kv.first);
    return names;
}

/* A module for the character devices' and the transport's tests: it
 * registers "ztctest" (see ztctestdev.h) and nothing else. Opens and
 * releases are logged so that tests can count them. */
#include "kplat/fs.h"
#include "kplat/kernel.h"
#include "kplat/uaccess.h"

#include "ztctestdev.h"

extern "C" {
__attribute__((visibility("default"))) int init_module(void);
__attribute__((visibility("default"))) void cleanup_module(void);
}

static char *ztctest_buf;
static int ztctest_major;
static DEFINE_MUTEX(ztctest_mutex);     /* guards ztctest_buf */
static DECLARE_WAIT_QUEUE_HEAD(ztctest_wq);

static int ztctest_open(struct inode *inode, struct file *file)
{
    printk("<6>ztctest: open %u:%u mode 0x%x\n", imajor(inode), iminor(inode), file->f_mode);
    return 0;
}

static int ztctest_release(struct inode *inode, struct file *file)
{
    (void)inode;
    (void)file;
    printk("<6>ztctest: release\n");
    return 0;
}

// Copies from the device buffer at *ppos and advances it by what arrived. At or past the end it
// returns 0, the end of file; near the end the count is cut, so 4096 bytes asked for at offset
// 262000 give 262144 - 262000 = 144.
static ssize_t ztctest_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    (void)file;
    if (*ppos < 0)
        return -EINVAL;
    if (*ppos >= ZTCTEST_SIZE || !count)
        return 0;
    size_t n = min_t(size_t, count, ZTCTEST_SIZE - *ppos);
    // A mutex and not a spinlock, since the copy may sleep on a page fault. Held over the whole
    // copy, it keeps another caller's write from landing in the middle.
    mutex_lock(&ztctest_mutex);
    // copy_to_user returns the bytes it could not copy, so done is the part that arrived. A
    // partial copy counts as a short read; only none at all is -EFAULT.
    size_t done = n - copy_to_user(buf, ztctest_buf + *ppos, n);
    mutex_unlock(&ztctest_mutex);
    if (!done)
        return -EFAULT;
    *ppos += done;
    return (ssize_t)done;
}

static ssize_t ztctest_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    (void)file;
    if (*ppos < 0)
        return -EINVAL;
    // Tested before the end of the device, so that an empty write there returns 0 and not -ENOSPC.
    if (!count)
        return 0;
    if (*ppos >= ZTCTEST_SIZE)
        return -ENOSPC;
    size_t n = min_t(size_t, count, ZTCTEST_SIZE - *ppos);
    mutex_lock(&ztctest_mutex);
    size_t done = n - copy_from_user(ztctest_buf + *ppos, buf, n);
    mutex_unlock(&ztctest_mutex);
    if (!done)
        return -EFAULT;
    *ppos += done;
    return (ssize_t)done;
}

static loff_t ztctest_llseek(struct file *file, loff_t off, int whence)
{
    loff_t base;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = file->f_pos; break;
    case SEEK_END: base = ZTCTEST_SIZE; break;
    default: return -EINVAL;
    }
    // Checked before adding, so that a huge off cannot overflow base + off. The end itself is a
    // valid position: from SEEK_END, 0 gives 262144 and -262144 gives 0, while 1 is refused and
    // f_pos stays.
    if (off < -base || off > (loff_t)ZTCTEST_SIZE - base)
        return -EINVAL;
    file->f_pos = base + off;
    return file->f_pos;
}

/* Moves up to len bytes between the device buffer and the caller's buffer at
 * uaddr; returns the bytes moved. */
static long ztctest_copy(void __user *uaddr, u32 *len, u32 op)
{
    u32 n = min_t(u32, *len, ZTCTEST_SIZE);
    unsigned long left;
    if (op != ZTCTEST_OP_GET && op != ZTCTEST_OP_PUT)
        return -EINVAL;
    mutex_lock(&ztctest_mutex);
    if (op == ZTCTEST_OP_GET)
        left = copy_to_user(uaddr, ztctest_buf, n);
    else
        left = copy_from_user(ztctest_buf, uaddr, n);
    mutex_unlock(&ztctest_mutex);
    // Unlike in read and write, a partial copy fails the whole request, though some bytes may have
    // moved; *len is then left as it was.
    if (left)
        return -EFAULT;
    *len = n;
    return n;
}

static long ztctest_wait(void)
{
    // The condition is constantly false, so a wake-up of the queue would not end the sleep; a
    // signal does, and rc is then negative.
    int rc = wait_event_interruptible(ztctest_wq, false);
    printk("<6>ztctest: wait ended %d\n", rc);
    return rc;
}

static long ztctest_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    (void)file;
    if (cmd == ZTCTEST_IOC_WAIT)
        return ztctest_wait();
    if (cmd != ZTCTEST_IOC_COPY)
        return -ENOTTY;
    struct ztctest_rec __user *urec = (struct ztctest_rec __user *)arg;
    struct ztctest_rec rec;
    if (copy_from_user(&rec, urec, sizeof(rec)))
        return -EFAULT;
    long rc = ztctest_copy((void __user *)(uintptr_t)rec.addr, &rec.len, rec.op);
    if (rc < 0)
        return rc;
    if (put_user(rec.len, &urec->len))
        return -EFAULT;
    return rc;
}

// An _IOWR number includes the record's size, 12 bytes here against 16, so the two copy commands
// differ and every other command can go on to ztctest_ioctl.
static long ztctest_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    if (cmd != ZTCTEST_IOC_COPY32)
        return ztctest_ioctl(file, cmd, arg);
    struct ztctest_rec32 __user *urec = (struct ztctest_rec32 __user *)compat_ptr((u32)arg);
    struct ztctest_rec32 rec;
    if (copy_from_user(&rec, urec, sizeof(rec)))
        return -EFAULT;
    long rc = ztctest_copy(compat_ptr(rec.addr), &rec.len, rec.op);
    if (rc < 0)
        return rc;
    if (put_user(rec.len, &urec->len))
        return -EFAULT;
    return rc;
}

static const struct file_operations ztctest_fops = {
    .owner = THIS_MODULE,
    .llseek = ztctest_llseek,
    .read = ztctest_read,
    .write = ztctest_write,
    .unlocked_ioctl = ztctest_ioctl,
    .compat_ioctl = ztctest_compat_ioctl,
    .open = ztctest_open,
    .release = ztctest_release,
};

int init_module(void)
{
    // Allocated before the device is registered, as an open and a read may follow at once. Zeroed,
    // so that bytes nobody has written read as 0.
    ztctest_buf = (char *)vzalloc(ZTCTEST_SIZE);
    if (!ztctest_buf)
        return -ENOMEM;
    int major = register_chrdev(0, ZTCTEST_NODE, &ztctest_fops);
    if (major < 0) {
        vfree(ztctest_buf);
        ztctest_buf = nullptr;
        return major;
    }
    ztctest_major = major;
    return 0;
}

void cleanup_module(void)
{
    // Unregistered first, so that no new open can reach the buffer once it is freed.
    unregister_chrdev(ztctest_major, ZTCTEST_NODE);
    vfree(ztctest_buf);
    ztctest_buf = nullptr;
}

/* The NOR glue: told by the partition layer of each partition of a ready
 * card and before a card goes, it registers one registry device per
 * partition and maps the devices' record calls onto the partition. */
#include "qsim/qsim_nor.h"

#include "diagnostic/pxmdebug.h"
#include "kplat/uaccess.h"
#include "ztcmgmt_ioctl.h"

// Ties registry records to open partition handles through a table of slots, where a minor of -1
// marks a slot as free. A callback for a new partition opens it, fills the slot's record and
// stores the minor last; teardown unregisters the node, closes the partition and puts -1 back.
// callback_sem serialises those changes, while the record operations find their slot through the
// record's priv pointer and do not take it. Start therefore readies the table and the registry
// before it subscribes to callbacks, and stop unsubscribes first.
static struct semaphore callback_sem;
static struct qsim_nor_slot *devices;
// Bit n makes partition n read-only on whichever card it sits. 0x49c has bits 2, 3, 4, 7 and 10
// set, so partition 3 refuses writes and partition 5 takes them.
static u32 qsim_nor_ro_mask;

/* ---- Record operations -------------------------------------------------- */

int qsim_nor_read(struct nn_dev_record *r, u64 off, u64 len, u64 *done, void *buf)
{
    struct qsim_nor_slot *s = (struct qsim_nor_slot *)r->priv;
    if (off % r->read_size || len % r->read_size)
        return -EINVAL;
    int rc = enor_read(s->part, buf, off, len);
    *done = len;
    return rc;
}

int qsim_nor_write(struct nn_dev_record *r, u64 off, u64 len, u64 *done, const void *buf)
{
    struct qsim_nor_slot *s = (struct qsim_nor_slot *)r->priv;
    // Tested before alignment, so a read-only partition answers -ENOSYS even to a misaligned
    // request.
    if (s->read_only)
        return -ENOSYS;
    if (len % r->write_size || off % r->write_size)
        return -EINVAL;
    int rc = enor_write(s->part, buf, off, len);
    *done = len;
    return rc;
}

int qsim_nor_ioctl(struct nn_dev_record *r, unsigned int cmd, void __user *arg)
{
    struct qsim_nor_slot *s = (struct qsim_nor_slot *)r->priv;
    switch (cmd) {
    case NN_IOC_INFO: {
        struct nn_info_ioctl info;
        // The whole struct goes to user space, so padding and unused name bytes must not carry old
        // stack contents.
        memset(&info, 0, sizeof(info));
        info.type = r->type;
        info.size = r->size;
        info.erasesize = r->erase_size;
        info.writesize = r->write_size;
        info.readsize = r->read_size;
        info.oobsize = r->oob_size;
        info.gwid = r->gwid;
        info.part_id = r->part_id;
        snprintf(info.name, sizeof(info.name), "%s", r->name);
        return copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
    }
    case NN_IOC_ERASE: {
        struct nn_erase_ioctl er;
        if (copy_from_user(&er, arg, sizeof(er)))
            return -EFAULT;
        if (s->read_only)
            return -ENOSYS;
        if (er.length % r->erase_size || er.start % r->erase_size)
            return -EINVAL;
        return enor_erase(s->part, er.start, er.length);
    }
    case NN_IOC_WRALLOW: {
        struct nn_wrallow_ioctl wa;
        if (copy_from_user(&wa, arg, sizeof(wa)))
            return -EFAULT;
        // The cast through s64 sign-extends a signed wr: -1 would arrive as 64 one bits.
        struct enor_ioctl_req req = {ENOR_IOCTL_SET_WRITE_ALLOWED, ENOR_IOCTL_FORMAT, (u64)(s64)wa.wr};
        return enor_ioctl(s->part, &req);
    }
    case NN_IOC_GETBADBLOCK:
    case NN_IOC_4:
        /* The loader then erases every block itself. */
        return -ENOSYS;
    default:
        return -ENOTTY;
    }
}

/* ---- The partition layer's callbacks ------------------------------------- */

int qsim_nor_init_one(u32 gwid, s32 part_id, void *)
{
    if (down_interruptible(&callback_sem))
        return -EINTR;
    struct qsim_nor_slot *s = nullptr;
    for (int i = 0; i < QSIM_NOR_SLOTS && !s; i++)
        if (devices[i].minor == -1)
            s = &devices[i];
    if (!s) {
        PXM_ERR(nn_debugctrl,
                "Device ID %d Partition ID %d could not be initialised due to insufficient MTD devices.  Max device supported: %d.\n",
                (int)gwid, (int)part_id, QSIM_NOR_SLOTS);
        up(&callback_sem);
        return -ENOMEM;
    }

    int rc = enor_open(gwid, (u32)part_id, &s->part);
    if (!rc)
        rc = enor_getparams(s->part, &s->params);
    if (rc) {
        // The open may have succeeded and only the parameter query failed, so the handle decides
        // whether a close is due. The minor is still -1, which leaves the slot free.
        if (s->part)
            enor_close(s->part);
        s->part = nullptr;
        up(&callback_sem);
        return rc;
    }

    struct nn_dev_record *r = &s->rec;
    memset(r, 0, sizeof(*r));
    // The precision stops the copy at the size of params.name, so that field need not end in a
    // NUL.
    snprintf(s->name, sizeof(s->name), "ztcmgmt%.*s", (int)sizeof(s->params.name), s->params.name);
    r->type = 0;
    r->gwid = gwid;
    r->part_id = (u32)part_id;
    r->read_size = (u32)s->params.read_size;
    r->write_size = (u32)s->params.write_size;
    r->erase_size = (u32)s->params.erase_size;
    r->size = s->params.size;
    r->ops.read = qsim_nor_read;
    r->ops.write = qsim_nor_write;
    r->ops.ioctl = qsim_nor_ioctl;
    r->priv = s;
    r->owner = THIS_MODULE;
    memcpy(r->name, s->name, sizeof(r->name));
    /* Set before the node exists: a write may come the moment it does. */
    s->read_only = (qsim_nor_ro_mask >> part_id) & 1 ? ~0u : 0;

    // Passed by pointer with the partition number in it; the slot keeps whatever value it holds
    // after the call.
    int minor = part_id;
    rc = nn_register(r, &minor);
    if (rc) {
        PXM_ERR(nn_debugctrl, "nn_register failed for device. name = %s, gwid = %d, part-id = %d. rc = %d\n",
                s->name, (int)gwid, (int)part_id, rc);
        enor_close(s->part);
        s->part = nullptr;
        s->read_only = 0;
    } else {
        // This claims the slot. The failure paths above skip it, so the next callback can use the
        // slot again.
        s->minor = minor;
    }
    up(&callback_sem);
    return rc;
}

// Call with callback_sem held. The node goes before the partition it reads from is closed; if
// unregistering fails, the slot stays claimed with its handle open.
static void qsim_nor_cleanup_one(struct qsim_nor_slot *s)
{
    int rc = nn_unregister(s->minor);
    if (rc) {
        PXM_ERR(nn_debugctrl, "nn_unregister failed for device. name = %s, minor = %d. rc = %d\n", s->name,
                (int)s->minor, rc);
        return;
    }
    enor_close(s->part);
    s->part = nullptr;
    s->minor = -1;
}

int qsim_nor_cleanup(u32 gwid, s32 part_id, void *)
{
    if (down_interruptible(&callback_sem))
        return -EINTR;
    // Runs for the whole card, even when part_id names one partition, and an error here leaves the
    // slots untouched.
    int rc = nn_cleanup(gwid);
    if (rc) {
        PXM_ERR(nn_debugctrl, "nn_cleanup failed for device ztc%c. rc = %d\n", 'a' + (int)gwid, rc);
        up(&callback_sem);
        return rc;
    }
    for (int i = 0; i < QSIM_NOR_SLOTS; i++) {
        struct qsim_nor_slot *s = &devices[i];
        // A part_id of -1 matches each partition of the card.
        if (s->minor != -1 && s->rec.gwid == gwid && (part_id == -1 || s->rec.part_id == (u32)part_id))
            qsim_nor_cleanup_one(s);
    }
    up(&callback_sem);
    return 0;
}

/* ---- Submodule start and stop -------------------------------------------- */

int qsim_nor_init(void)
{
    sema_init(&callback_sem, 1);
    devices = (struct qsim_nor_slot *)vzalloc(sizeof(*devices) * QSIM_NOR_SLOTS);
    if (!devices)
        return -ENOMEM;
    // Zeroed memory would read as minor 0, a claimed slot, so the free mark has to be written
    // explicitly.
    for (int i = 0; i < QSIM_NOR_SLOTS; i++)
        devices[i].minor = -1;
    int rc = nn_init_module();
    if (rc)
        goto free_slots;
    qsim_nor_ro_mask = QSIM_NOR_RO_MASK;
    // Comes last because a callback needs the semaphore, the slots, the registry and the mask in
    // place.
    rc = enor_register_cb(qsim_nor_init_one, qsim_nor_cleanup, nullptr);
    if (rc)
        goto stop_registry;
    return 0;

stop_registry:
    nn_exit_module();
free_slots:
    vfree(devices);
    devices = nullptr;
    return rc;
}

void qsim_nor_exit(void)
{
    enor_unregister_cb(qsim_nor_init_one, qsim_nor_cleanup);
    // Uninterruptible, since this function has no way to report an early return.
    down(&callback_sem);
    for (int i = 0; i < QSIM_NOR_SLOTS; i++)
        if (devices[i].minor != -1)
            qsim_nor_cleanup_one(&devices[i]);
    up(&callback_sem);
    vfree(devices);
    devices = nullptr;
    nn_exit_module();
}

/* Module 6 of the management device: which cards sit where on the bus, how
 * their links trained, and start or stop of one card by drive name. */
#include "busif/htgw.h"

#include "diagnostic/pxmdebug.h"
#include "kplat/uaccess.h"
#include "ztcinit_mgmt.h"

// Fills in the part that comes from the kernel's device structure and the probed parameters. It
// reads no config space, so it holds good even when the link query fails.
static void fill_user_struct(struct nemi_pci_info_s *d, const struct gw_params *p)
{
    struct pci_dev *pdev = p->pci_dev;
    d->pci_addr.domain = (u16)pci_domain_nr(pdev->bus);
    d->pci_addr.bus = pdev->bus->number;
    d->pci_addr.slot = (u8)PCI_SLOT(pdev->devfn);
    d->pci_addr.func = (u8)PCI_FUNC(pdev->devfn);
    d->pci_id.vendor = pdev->vendor;
    d->pci_id.device = pdev->device;
    d->pci_id.subsystem_vendor = pdev->subsystem_vendor;
    d->pci_id.subsystem_device = pdev->subsystem_device;
    d->revision = p->revision;
    d->pcie_status.irq = (u8)pdev->irq;
}

// Splits the two raw PCI Express status words from busif_get_pci_props into fields. An lnksta of
// 0x1083, for example, gives width 8 and speed code 3.
static void fill_link_info(struct nemi_pci_info_s *d, struct pci_dev *pdev, u16 devsta, u16 lnksta)
{
    (void)pdev;
    d->pcie_status.link_width = (u8)((lnksta & PCI_EXP_LNKSTA_NLW) >> 4);
    d->pcie_status.link_speed = (u8)(lnksta & PCI_EXP_LNKSTA_CLS);
    // The double negation turns a mask bit such as 4 into a plain 1.
    d->pcie_status.ce = !!(devsta & PCI_EXP_DEVSTA_CED);
    d->pcie_status.nfe = !!(devsta & PCI_EXP_DEVSTA_NFED);
    d->pcie_status.fe = !!(devsta & PCI_EXP_DEVSTA_FED);
    d->pcie_status.unsup = !!(devsta & PCI_EXP_DEVSTA_URD);
}

/* Returns the link query's result. */
static int fill_entry(struct nemi_pci_info_s *d, struct gw_entry *e)
{
    u16 devsta, lnksta;
    // The whole entry is cleared first, so the link fields read 0 when the query below fails.
    memset(d, 0, sizeof(*d));
    fill_user_struct(d, &e->params);
    int rc = busif_get_pci_props(e->params.pci_dev, &devsta, &lnksta);
    // Stored in the entry as well as returned, because op_list drops the return value and a caller
    // could not otherwise tell which card's query failed.
    d->error_number = rc;
    d->id = (u32)e->params.gwid;
    if (!rc)
        fill_link_info(d, e->params.pci_dev, devsta, lnksta);
    return rc;
}

// Packs the occupied slots together: with slots 0 and 2 in use, entries 0 and 1 carry ids 0 and 2,
// so the id and not the position names the slot. A failed link query doesn't fail the list.
static int op_list(struct ztcinit_mgmt_options_t *o)
{
    int n = 0;
    for (int i = 0; i < GW_MAX_ENTRIES; i++)
        if (gwtable[i])
            fill_entry(&o->u.devlist.devices[n++], gwtable[i]);
    o->u.devlist.num_entries = n;
    return 0;
}

// Finds a card by its full bus address; all four parts must match. The result is that of the link
// query, so an error can come with an output whose identity fields are filled in.
static int op_devinfo(struct ztcinit_mgmt_options_t *o)
{
    const struct nemi_pci_addr_s *w = &o->u.devinfo.wanted;
    for (int i = 0; i < GW_MAX_ENTRIES; i++) {
        struct gw_entry *e = gwtable[i];
        if (!e)
            continue;
        struct pci_dev *pdev = e->params.pci_dev;
        if (w->domain == pci_domain_nr(pdev->bus) && w->bus == pdev->bus->number &&
            w->slot == PCI_SLOT(pdev->devfn) && w->func == PCI_FUNC(pdev->devfn))
            return fill_entry(&o->u.devinfo.output, e);
    }
    return -ENODEV;
}

/* -1 for a name that is no drive. */
static int gwname_to_id(const char *name)
{
    size_t n = strnlen(name, ZTCINIT_GWNAME_LEN);
    auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
    if (n == 1 && letter(name[0]))
        return name[0] - 'a';
    // The inverse of htgw_drive_name: "ab" gives 26 * 1 + 1 = 27. Two letters reach up to 701, so
    // callers must still check the id against GW_MAX_ENTRIES.
    if (n == 2 && letter(name[0]) && letter(name[1]))
        return 26 * (name[0] - 'a' + 1) + (name[1] - 'a');
    return -1;
}

// The caller's name may fill its field without a terminator, so one is added here; to must have
// room for ZTCINIT_GWNAME_LEN + 1 bytes.
static void copy_gwname(char *to, const char *from)
{
    memcpy(to, from, ZTCINIT_GWNAME_LEN);
    to[ZTCINIT_GWNAME_LEN] = 0;
}

static int op_start_one(struct ztcinit_mgmt_options_t *o)
{
    char name[ZTCINIT_GWNAME_LEN + 1];
    copy_gwname(name, o->u.start_one.gwname);
    int id = gwname_to_id(name);
    if (id < 0 || id >= GW_MAX_ENTRIES)
        return -EINVAL;
    struct gw_entry *e = gwtable[id];
    // A slot is taken before its probe steps have run, so an entry alone is not enough:
    // GW_FLAG_PRESENT is set once they have all passed.
    if (!e || !(e->flags & GW_FLAG_PRESENT))
        return -ENOENT;
    if (e->flags & GW_FLAG_INITIALISED)
        return -EEXIST;
    // Read before the start changes the flags, so the caller learns the state the card was in.
    o->u.start_one.old_status = (s32)e->flags;
    struct gw_cb_rec *cb = htgw_find_cb(e->params.pci_dev->device);
    if (!cb) {
        PXM_ERR(global_debugctrl, "ztcinit ioctl: could not find callbacks for drive '%s' (PCIe device 0x%04x)\n",
                name, (unsigned)e->params.pci_dev->device);
        return -ENOENT;
    }
    int rc = htgw_init_part2_unlocked(e, cb);
    if (rc)
        PXM_ERR(global_debugctrl, "ztcinit ioctl: start of drive '%s' failed. rc=%d\n", name, rc);
    // Matches the htgw_find_cb above and is reached whether or not the start worked.
    htgw_put_cb(cb);
    return rc;
}

// Stopping a card that isn't initialised does nothing and returns 0; old_status tells the caller
// which case it was.
static int op_stop_one(struct ztcinit_mgmt_options_t *o)
{
    char name[ZTCINIT_GWNAME_LEN + 1];
    copy_gwname(name, o->u.stop_one.gwname);
    int id = gwname_to_id(name);
    if (id < 0 || id >= GW_MAX_ENTRIES)
        return -EINVAL;
    struct gw_entry *e = gwtable[id];
    if (!e)
        return -ENOENT;
    o->u.stop_one.old_status = (s32)e->flags;
    struct gw_cb_rec *cb = htgw_find_cb(e->params.pci_dev->device);
    if (!cb) {
        PXM_ERR(global_debugctrl, "ztcinit ioctl: could not find callbacks for drive '%s' (PCIe device 0x%04x)\n",
                name, (unsigned)e->params.pci_dev->device);
        return -EINVAL;
    }
    int rc = 0;
    if (e->flags & GW_FLAG_INITIALISED) {
        rc = htgw_cleanup_part2_unlocked(e);
        if (rc)
            PXM_ERR(global_debugctrl, "CRITICAL. ztcinit ioctl: stop of drive '%s' failed. rc=%d\n", name, rc);
    }
    htgw_put_cb(cb);
    return rc;
}

// Copies the request in, runs one operation on that copy under global_lock, and copies the whole
// structure back. The handlers don't take the lock themselves and rely on it being held here.
int busif_mgmt_fn(void __user *buf, unsigned long len, int compat)
{
    /* One layout for both widths. */
    (void)compat;
    struct ztcinit_mgmt_options_t o;

    if (len < sizeof(o)) {
        PXM_ERR(global_debugctrl, "Ztcinit ioctl: Invalid buffer length. Required: %zd, Allocated: %zd\n",
                (ssize_t)sizeof(o), (ssize_t)len);
        return -EINVAL;
    }
    if (copy_from_user(&o, buf, sizeof(o)))
        return -EFAULT;
    // Answered ahead of the version check, so that a caller built for another version can still
    // ask which one is spoken here. Only the version is written back, at the start of buf.
    if (o.op == ZTCINIT_OP_VERSION) {
        o.version = ZTCINIT_MGMT_VERSION;
        return copy_to_user(buf, &o.version, sizeof(o.version)) ? -EFAULT : 0;
    }
    if (o.version != ZTCINIT_MGMT_VERSION) {
        PXM_ERR(global_debugctrl, "Ztcinit ioctl: Version mismatch. Expected:%d, Found:%d\n", ZTCINIT_MGMT_VERSION,
                (int)o.version);
        return -EINVAL;
    }

    int rc;
    // Probe and removal change gwtable under the same semaphore, so an entry found by a handler
    // can't be freed while it is in use.
    down(&global_lock);
    switch (o.op) {
    case ZTCINIT_OP_LIST:
        rc = op_list(&o);
        break;
    case ZTCINIT_OP_DEVINFO:
        rc = op_devinfo(&o);
        break;
    case ZTCINIT_OP_START_ONE:
        rc = op_start_one(&o);
        break;
    case ZTCINIT_OP_STOP_ONE:
        rc = op_stop_one(&o);
        break;
    default:
        // This case returns directly and so must release the semaphore itself; nothing is copied
        // back.
        up(&global_lock);
        PXM_ERR(global_debugctrl, "Ztcinit ioctl: No such ioctl (op %d)\n", (int)o.op);
        return -EINVAL;
    }
    up(&global_lock);
    // Done even when rc is an error, so old_status and error_number reach the caller along with
    // it. A failed copy hides rc behind -EFAULT.
    if (copy_to_user(buf, &o, sizeof(o)))
        return -EFAULT;
    return rc;
}

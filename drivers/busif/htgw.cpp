/* The PCI driver "ztcinit": probe and removal of the cards, their gateway
 * slots, the link query and the register "info". */
#include "busif/htgw.h"

#include <new>

#include "diagnostic/pxm_mgmt.h"
#include "diagnostic/pxmdebug.h"
#include "ztc_pci_ids.h"

// Indexed by gwid, with null for a free slot. Slots are claimed and cleared under global_lock, and
// a claimed entry lives until free_slot.
struct gw_entry *gwtable[GW_MAX_ENTRIES];
// Used as a mutex with a count of 1. It doesn't nest: a holder that calls down again blocks for
// ever.
struct semaphore global_lock;
wait_queue_head_t thread_sync_wq;
struct pxmdebug_ctrl *global_debugctrl;
static struct vreg global_vreg;

// The empty last entry ends the table; report_no_drives stops at its zero vendor. The flag in
// driver_data makes probe_region2 round the region's start down.
static const struct pci_device_id htgw_tbl[] = {
    {PCI_DEVICE(ZTC_PCI_VENDOR_ID, 0x11), .driver_data = HTGW_ALIGN_REGION2},
    {PCI_DEVICE(ZTC_PCI_VENDOR_ID, 0x31), .driver_data = HTGW_ALIGN_REGION2},
    {PCI_DEVICE(ZTC_PCI_VENDOR_ID, 0x32)},
    {PCI_DEVICE(ZTC_PCI_VENDOR_ID, 0x40)},
    {PCI_DEVICE(ZTC_PCI_VENDOR_ID, 0x41)},
    {PCI_DEVICE(ZTC_PCI_VENDOR_ID, 0x50)},
    {PCI_DEVICE(ZTC_PCI_VENDOR_ID, 0x42)},
    {PCI_DEVICE(ZTC_PCI_VENDOR_ID, 0x43)},
    {},
};

static struct pci_driver htgw_driver = {HTGW_DRIVER_NAME, htgw_tbl, htgw_init_one, htgw_remove_one};

// Gives 0 as "a", 25 as "z", 26 as "aa" and 27 as "ab". The buffer needs three bytes for two
// letters and the terminator.
void htgw_drive_name(int gwid, char *out)
{
    if (gwid < 26) {
        out[0] = (char)('a' + gwid);
        out[1] = 0;
    } else {
        out[0] = (char)('a' - 1 + gwid / 26);
        out[1] = (char)('a' + gwid % 26);
        out[2] = 0;
    }
}

static bool has_region2(u32 device)
{
    return device == 0x11 || device == 0x31;
}

// Address bits to ask for at first: 48 for 0x40 to 0x43 and 0x50, 40 for the rest. probe_dma may
// settle for 32.
static u32 dma_width(u32 device)
{
    return (device >= 0x40 && device <= 0x43) || device == 0x50 ? 48 : 40;
}

/* ---- Link query ------------------------------------------------------------ */

int busif_get_pci_props(struct pci_dev *pdev, u16 *devsta, u16 *lnksta)
{
    // The PCI Express registers have no fixed place in config space, so the capability list is
    // walked until their block turns up. Both outputs are zeroed beforehand and stay 0 when it
    // isn't found.
    u16 status;
    *devsta = 0;
    *lnksta = 0;
    int rc = pci_read_config_word(pdev, PCI_STATUS, &status);
    if (rc)
        return rc;
    if (!(status & PCI_STATUS_CAP_LIST))
        return -ENOENT;

    u8 pos;
    rc = pci_read_config_byte(pdev, PCI_CAPABILITY_LIST, &pos);
    if (rc)
        return rc;
    /* A broken chain could loop for ever; 48 is more than 256 bytes can hold. */
    for (int n = 0; n < 48; n++) {
        // The two low bits of a capability pointer are reserved and have to be masked off before
        // use.
        pos &= ~3;
        // The first 64 bytes are the standard header, so a smaller pointer, 0 included, ends the
        // list. This counts as success: a device without the PCI Express capability reports width
        // 0 and speed 0, not an error.
        if (pos < 64)
            return 0;
        u8 id;
        rc = pci_read_config_byte(pdev, pos + PCI_CAP_LIST_ID, &id);
        if (rc)
            return rc;
        if (id == PCI_CAP_ID_EXP) {
            rc = pci_read_config_word(pdev, pos + PCI_EXP_DEVSTA, devsta);
            if (!rc)
                rc = pci_read_config_word(pdev, pos + PCI_EXP_LNKSTA, lnksta);
            return rc;
        }
        rc = pci_read_config_byte(pdev, pos + PCI_CAP_LIST_NEXT, &pos);
        if (rc)
            return rc;
    }
    return 0;
}

/* ---- Parameters --------------------------------------------------------------- */

int gw_get_params(u32 gwid, struct gw_params *out, int lock)
{
    // Hands out a copy of the parameters for a card that has passed its probe; otherwise out is
    // left untouched. A caller already holding global_lock must pass lock as 0, or it would block
    // on itself.
    int rc = -EINVAL;
    if (gwid >= GW_MAX_ENTRIES)
        return -EINVAL;
    if (lock)
        down(&global_lock);
    struct gw_entry *e = gwtable[gwid];
    if (e && (e->flags & GW_FLAG_PRESENT)) {
        *out = e->params;
        rc = 0;
    }
    if (lock)
        up(&global_lock);
    return rc;
}

/* ---- Probe -------------------------------------------------------------------- */

struct probe_ctx {
    struct pci_dev *pdev;
    const struct pci_device_id *id;
    struct gw_entry *e;
};

// An init that fails must leave nothing behind, since its own undo isn't run, only those of the
// steps before it. A step with nothing to take back has a null undo.
struct probe_step {
    int (*init)(struct probe_ctx *c);
    void (*undo)(struct probe_ctx *c);
};

static int probe_enable(struct probe_ctx *c)
{
    int rc = pci_enable_device(c->pdev);
    if (rc) {
        PXM_ERR(global_debugctrl, "Error enabling the device..\n");
        return rc;
    }
    PXM_INFO(global_debugctrl, "Handling pci enable done\n");
    return 0;
}

static void probe_disable(struct probe_ctx *c)
{
    pci_disable_device(c->pdev);
}

// Devices without this region pass with its fields left at zero.
static int probe_region2(struct probe_ctx *c)
{
    struct gw_params *p = &c->e->params;
    if (!has_region2(c->pdev->device))
        return 0;
    p->region2_index = 2;
    u64 start = pci_resource_start(c->pdev, 2);
    // Rounding down clears the bits below the alignment, which must be a power of two. The length
    // is worked out later from the rounded start, so the region's end doesn't move.
    if (c->id->driver_data & HTGW_ALIGN_REGION2) {
        u64 aligned = start & ~(HTGW_REGION2_ALIGN - 1);
        PXM_WARN(global_debugctrl, "Ztcinit: Region 1 clamped: old 0x%llx new 0x%llx\n", (unsigned long long)start,
                 (unsigned long long)aligned);
        start = aligned;
    }
    if (!start) {
        PXM_ERR(global_debugctrl, "Unable to determine pci resource 1\n");
        return -ENODEV;
    }
    unsigned long fl = pci_resource_flags(c->pdev, 2);
    if (!(fl & IORESOURCE_MEM) || !(fl & IORESOURCE_PREFETCH)) {
        PXM_ERR(global_debugctrl, "IO Resource : Flag mismatch for BAR1\n");
        return -ENODEV;
    }
    p->region2_start = start;
    // The resource end is the last byte, not one past it: 0xE0000000 to 0xE0FFFFFF gives
    // 0x1000000.
    p->region2_len = pci_resource_end(c->pdev, 2) - start + 1;
    return 0;
}

static int probe_bar0(struct probe_ctx *c)
{
    struct gw_params *p = &c->e->params;
    u64 start = pci_resource_start(c->pdev, 0);
    if (!start) {
        PXM_ERR(global_debugctrl, "Ztcinit: Resources not assigned. Device %s bar %d.\n", pci_name(c->pdev), 0);
        return -ENODEV;
    }
    if (!(pci_resource_flags(c->pdev, 0) & IORESOURCE_MEM)) {
        PXM_ERR(global_debugctrl, "BAR0 Resource: Flag mismatch\n");
        return -ENODEV;
    }
    p->bar0_start = start;
    p->bar0_len = pci_resource_end(c->pdev, 0) - start + 1;
    PXM_INFO(global_debugctrl, "BAR0 start 0x%llx len 0x%llx %s\n", (unsigned long long)p->bar0_start,
             (unsigned long long)p->bar0_len, pci_name(c->pdev));
    // Claimed as the last act of the step, so the failures above have nothing to release.
    if (pci_request_region(c->pdev, 0, HTGW_DRIVER_NAME)) {
        PXM_ERR(global_debugctrl, "Failed to allocate BAR0 resource\n");
        return -ENODEV;
    }
    return 0;
}

static void probe_release_bar0(struct probe_ctx *c)
{
    pci_release_region(c->pdev, 0);
}

static int probe_drvdata(struct probe_ctx *c)
{
    // This pointer is how htgw_remove_one finds the entry again from the device.
    pci_set_drvdata(c->pdev, c->e);
    pci_set_master(c->pdev);
    return 0;
}

static void probe_clear_drvdata(struct probe_ctx *c)
{
    pci_set_drvdata(c->pdev, nullptr);
}

static int probe_dma(struct probe_ctx *c)
{
    u32 bits = dma_width(c->pdev->device);
    c->e->params.dma_bits = bits;
    // The 32-bit mask is tried only if the wide one is refused, and the step fails only if both
    // are.
    if (pci_set_dma_mask(c->pdev, DMA_BIT_MASK(bits)) && pci_set_dma_mask(c->pdev, DMA_BIT_MASK(32))) {
        PXM_ERR(global_debugctrl, "Both 64 and 32 bit DMA mask not supported\n");
        return -ENODEV;
    }
    if (pci_set_consistent_dma_mask(c->pdev, DMA_BIT_MASK(bits))) {
        if (pci_set_consistent_dma_mask(c->pdev, DMA_BIT_MASK(32))) {
            PXM_ERR(global_debugctrl, "Both 64 and 32 bit consistent DMA mask not supported\n");
            return -ENODEV;
        }
        // Records the narrower width, so that readers of the parameters don't count on addresses
        // the platform won't give.
        c->e->params.dma_bits = 32;
    }
    return 0;
}

// There is no fallback to a legacy interrupt: a card without MSI fails its probe. The msi flag
// tells htgw_cleanup_part1_unlocked that there is something to disable.
static int probe_msi(struct probe_ctx *c)
{
    int rc = pci_enable_msi(c->pdev);
    if (rc) {
        PXM_ERR(global_debugctrl, "ztcinit: enable msi failed with ret %d (System doesnt support MSI ?)\n", rc);
        return -ENODEV;
    }
    c->e->msi = 1;
    return 0;
}

static void probe_disable_msi(struct probe_ctx *c)
{
    pci_disable_msi(c->pdev);
    c->e->msi = 0;
}

// Run from the top and undone from the bottom. Once a card is present, htgw_cleanup_part1_unlocked
// takes the same things back by hand, so a step added here needs its counterpart there too.
static const probe_step probe_steps[] = {
    {probe_enable, probe_disable},
    {probe_region2, nullptr},
    {probe_bar0, probe_release_bar0},
    {probe_drvdata, probe_clear_drvdata},
    {probe_dma, nullptr},
    {probe_msi, probe_disable_msi},
};

// The caller holds global_lock. The entry was built with placement new in kzalloc memory, so its
// destructor is called by hand before kfree; e is gone on return.
static void free_slot(struct gw_entry *e)
{
    gwtable[e->params.gwid] = nullptr;
    e->~gw_entry();
    kfree(e);
}

// Takes a slot, runs the probe steps, marks the card present and, if callbacks for its device id
// are registered, goes on to the second part of the init. A failure at any stage gives the slot
// back, while a lack of callbacks is no failure.
int htgw_init_one(struct pci_dev *pdev, const struct pci_device_id *id)
{
    // This device only gets bus mastering. It has no slot and no drvdata, which is why
    // htgw_remove_one returns early for it.
    if (pdev->device == 0x32) {
        pci_set_master(pdev);
        return 0;
    }
    PXM_ASSERT(id && pdev->bus);
    if (pdev->vendor != ZTC_PCI_VENDOR_ID)
        return -ESRCH;

    void *mem = kzalloc(sizeof(struct gw_entry), GFP_KERNEL);
    if (!mem) {
        PXM_ERR(global_debugctrl, "Failed to allocate memory\n");
        return -ENOMEM;
    }
    struct gw_entry *e = new (mem) gw_entry();
    // Bus in the high byte, device and function in the low one: bus 3 with devfn 8 gives 0x0308.
    u16 busdevfn = (u16)(pdev->bus->number << 8 | pdev->devfn);
    down(&global_lock);
    // The lowest free slot wins, so a card probed after a removal may take over the removed card's
    // drive name.
    int gwid = 0;
    while (gwid < GW_MAX_ENTRIES && gwtable[gwid])
        gwid++;
    if (gwid == GW_MAX_ENTRIES) {
        up(&global_lock);
        PXM_ERR(global_debugctrl, "Drive (%hx): No more slots in the table\n", busdevfn);
        e->~gw_entry();
        kfree(e);
        return -ENODEV;
    }
    // Filled under the same hold of the lock as the search, or two probes could pick the same
    // slot.
    gwtable[gwid] = e;
    up(&global_lock);

    e->id = id;
    e->params.gwid = gwid;
    pci_read_config_byte(pdev, PCI_REVISION_ID, &e->params.revision);
    e->params.pci_dev = pdev;
    e->params.busdevfn = busdevfn;

    struct probe_ctx c = {pdev, id, e};
    int n = 0, rc = 0;
    for (; n < (int)ARRAY_SIZE(probe_steps); n++) {
        rc = probe_steps[n].init(&c);
        if (rc)
            break;
    }
    if (rc) {
        // n is the index of the step that failed, so undoing starts one below it. If probe_dma
        // fails, n is 4 and drvdata, BAR0 and the device enable are taken back, with region 2
        // skipped for want of an undo.
        while (n-- > 0)
            if (probe_steps[n].undo)
                probe_steps[n].undo(&c);
        down(&global_lock);
        free_slot(e);
        up(&global_lock);
        // A step's positive result still means failure, and the probe has to report a negative
        // code.
        return rc < 0 ? rc : -ENODEV;
    }

    down(&global_lock);
    // From here on gw_get_params and op_start_one accept the card.
    e->flags |= GW_FLAG_PRESENT;
    struct gw_cb_rec *cb = htgw_find_cb(pdev->device);
    up(&global_lock);
    // The card stays present but not initialised; op_start_one can start it once callbacks can be
    // found.
    if (!cb)
        return 0;
    rc = htgw_init_part2_unlocked(e, cb);
    htgw_put_cb(cb);
    if (rc) {
        down(&global_lock);
        // Frees e, so only rc may be used after this.
        htgw_cleanup_part1_unlocked(e);
        up(&global_lock);
    }
    return rc;
}

// The flag records whether a handler is installed, so a second call frees nothing twice. isr_priv
// is cleared only after the line is freed, as an installed handler could otherwise meet a null
// there.
void htgw_release_line(struct gw_entry *e)
{
    if (e->flags & GW_FLAG_IRQ) {
        free_irq(e->params.pci_dev->irq, e);
        e->flags &= ~GW_FLAG_IRQ;
    }
    e->isr_priv = nullptr;
}

// Takes back what the probe steps set up. "Unlocked" means that it doesn't take global_lock
// itself; its callers hold it.
void htgw_cleanup_part1_unlocked(struct gw_entry *e)
{
    struct pci_dev *pdev = e->params.pci_dev;
    char name[3];

    /* The line goes before MSI: the platform refuses to disable MSI under a
     * handler, and a card whose complete init failed may still hold it. */
    htgw_release_line(e);
    if (e->msi) {
        pci_disable_msi(pdev);
        e->msi = 0;
        // The disable call returns nothing, so the device's own flag is the only sign that it was
        // refused.
        if (pdev->msi_enabled) {
            htgw_drive_name(e->params.gwid, name);
            PXM_ERR(global_debugctrl,
                    "failed to disable msi interrupt. 1) This may cause improper operation of the drive '%c'.\n2) "
                    "Power cycle the machine to use the drive again\n",
                    name[0]);
            PXM_ASSERT(0);
        }
    }
    pci_set_drvdata(pdev, nullptr);
    pci_release_region(pdev, 0);
    pci_disable_device(pdev);
    // Must come last, because pdev and the drive name are reached through e.
    free_slot(e);
}

/* A card whose cleanup refused while its record or slot goes away: nothing
 * may reach the generation module through it any more. */
void htgw_drop_refused(struct gw_entry *e, int rc)
{
    char name[3];
    htgw_drive_name(e->params.gwid, name);
    gw_card_down((u32)e->params.gwid, 0);
    PXM_ERR(global_debugctrl, "Cleanup of drive '%s' refused (rc=%d); its callbacks are detached.\n", name, rc);
}

// Undoes the init in reverse: the second part first, then the probe's. The device is going away
// whatever happens, so a refused cleanup only detaches the callbacks and the removal goes on.
void htgw_remove_one(struct pci_dev *pdev)
{
    if (pdev->device == 0x32)
        return;
    struct gw_entry *e = (struct gw_entry *)pci_get_drvdata(pdev);
    PXM_ASSERT(e);
    down(&global_lock);
    if (e->flags & GW_FLAG_INITIALISED) {
        int rc = htgw_cleanup_part2_unlocked(e);
        if (rc)
            htgw_drop_refused(e, rc);
    }
    if (e->flags & GW_FLAG_PRESENT) {
        e->flags &= ~GW_FLAG_PRESENT;
        // Frees the entry, so e must not be touched after this line.
        htgw_cleanup_part1_unlocked(e);
    }
    up(&global_lock);
}

/* ---- Register "info" ----------------------------------------------------------- */

int rhook_gw_info(struct vreg *r, char *buf, size_t len)
{
    // init_info_reg passes gwtable as the register's private pointer.
    struct gw_entry **table = (struct gw_entry **)r->priv;
    int n = 0;
    // Held over the whole walk, config reads included, so that a removal can't free an entry while
    // its line is being printed.
    down(&global_lock);
    for (int i = 0; i < GW_MAX_ENTRIES; i++) {
        struct gw_entry *e = table[i];
        if (!e)
            continue;
        struct pci_dev *pdev = e->params.pci_dev;
        char name[3], link[32];
        u16 devsta, lnksta;
        htgw_drive_name(i, name);
        // A failed query spoils only the link text; the card keeps its line. A device without the
        // PCI Express capability shows as "Gen 0 x0", since that query succeeds.
        if (busif_get_pci_props(pdev, &devsta, &lnksta))
            snprintf(link, sizeof(link), "Gen-Unknown x?");
        else
            snprintf(link, sizeof(link), "Gen %d x%d", lnksta & PCI_EXP_LNKSTA_CLS,
                     (lnksta & PCI_EXP_LNKSTA_NLW) >> 4);
        n += pxm_scnprintf(buf + n, len - n, "%s %04x:%02x:%02x.%x %s, init-state 0x%x\n", name,
                           pci_domain_nr(pdev->bus), pdev->bus->number, PCI_SLOT(pdev->devfn),
                           PCI_FUNC(pdev->devfn), link, e->flags);
    }
    up(&global_lock);
    return n;
}

/* ---- Submodule "ztcinit" ----------------------------------------------------- */

static int init_debug(void)
{
    // Has to come before the driver is registered, because probe takes this semaphore.
    sema_init(&global_lock, 1);
    init_waitqueue_head(&thread_sync_wq);
    int rc = pxmdebug_register("bus", HTGW_FEATURE_ID, (u32)default_severity, 0, &global_debugctrl, nullptr);
    if (!rc)
        PXM_IMP(global_debugctrl, "INFO. Loading %s driver version %s (Build %s)\n", HTGW_DRIVER_NAME, HTGW_RELEASE,
                HTGW_BUILD);
    return rc;
}

static void exit_debug(void)
{
    pxmdebug_unregister(global_debugctrl);
    global_debugctrl = nullptr;
}

// The show hook is set only once the register has been created, and it replaces the register's way
// of printing with the walk over gwtable.
static int init_info_reg(void)
{
    int rc = init_reg_single2(0, &global_vreg, "info", 0, VREG_OWNER, global_debugctrl, gwtable);
    if (!rc)
        global_vreg.show = rhook_gw_info;
    return rc;
}

static void exit_info_reg(void)
{
    cleanup_some_registers2(&global_vreg, 1);
}

static int init_driver(void)
{
    // Registration probes the matching cards already on the bus, so htgw_init_one can run before
    // this call returns and needs the lock and the debug control ready.
    int rc = pci_register_driver(&htgw_driver);
    if (rc)
        PXM_ERR(global_debugctrl, "Failed to register the %s driver\n", HTGW_DRIVER_NAME);
    return rc;
}

// Unregistering removes every bound card through htgw_remove_one, which empties gwtable.
static void exit_driver(void)
{
    pci_unregister_driver(&htgw_driver);
}

static int init_mgmt(void)
{
    return pxmdebug_register_mgmt_callback(6, busif_mgmt_fn);
}

static void exit_mgmt(void)
{
    pxmdebug_unregister_mgmt_callback(6, busif_mgmt_fn);
}

// Unlike in probe_step, undo is called without a null check, so each entry must have one.
struct htgw_step {
    int (*init)(void);
    void (*undo)(void);
};

// Each step leans on those above it: the later ones log through the debug control, and management
// requests come last because they act on the cards the driver has found. htgw_exit repeats this
// order backwards by hand and must be kept in step.
static const htgw_step htgw_steps[] = {
    {init_debug, exit_debug},
    {init_info_reg, exit_info_reg},
    {init_driver, exit_driver},
    {init_mgmt, exit_mgmt},
};

// Asks the bus, not gwtable, so a card that is there but failed its probe also keeps the message
// away.
static void report_no_drives(void)
{
    for (const struct pci_device_id *id = htgw_tbl; id->vendor; id++) {
        struct pci_dev *p = pci_get_device(id->vendor, id->device, nullptr);
        if (p) {
            // pci_get_device returns the device with a reference held, which has to be dropped
            // even though only its existence matters.
            pci_dev_put(p);
            return;
        }
    }
    PXM_IMP(global_debugctrl, "INFO. No drives detected.\n");
}

int htgw_init(void)
{
    int n = 0;
    for (; n < (int)ARRAY_SIZE(htgw_steps); n++) {
        int rc = htgw_steps[n].init();
        if (rc) {
            // The failed step isn't undone, only those before it: if init_driver fails, the
            // register and then the debug control go.
            while (n-- > 0)
                htgw_steps[n].undo();
            return rc;
        }
    }
    report_no_drives();
    return 0;
}

void htgw_exit(void)
{
    // Requests are cut off first, so none can arrive while the cards are being removed.
    exit_mgmt();
    exit_driver();
    exit_info_reg();
    // Must be printed before exit_debug, which clears the control it logs through.
    PXM_IMP(global_debugctrl, "INFO. Unloading %s driver.\n", HTGW_DRIVER_NAME);
    exit_debug();
    // Removing the driver should have freed each slot; an entry left here would be a card that was
    // not cleaned up.
    for (int i = 0; i < GW_MAX_ENTRIES; i++)
        PXM_ASSERT(!gwtable[i]);
}

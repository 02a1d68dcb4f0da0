/* The generation modules' callbacks per PCI device id: registration brings
 * every present card of the id up on a thread of its own, unregistration
 * tears them down the same way; the cards' interrupts go to the isr. */
#include "busif/htgw.h"

#include "diagnostic/pxmdebug.h"

struct gw_cb_rec cbtable[GW_MAX_CALLBACKS];

struct gw_thread_ctx {
    u32 gwid;
    int done;
    int rc;
    struct task_struct *thread;
};

struct gw_cb_rec *htgw_find_cb(u32 device)
{
    for (int i = 0; i < GW_MAX_CALLBACKS; i++)
        if (cbtable[i].device && cbtable[i].device == device) {
            atomic_inc(&cbtable[i].refcount);
            return &cbtable[i];
        }
    return nullptr;
}

void htgw_put_cb(struct gw_cb_rec *cb)
{
    atomic_dec(&cb->refcount);
    wake_up(&thread_sync_wq);
}

int htgw_init_part2_unlocked(struct gw_entry *e, struct gw_cb_rec *cb)
{
    u32 gwid = (u32)e->params.gwid;
    struct pci_dev *pdev = e->params.pci_dev;

    PXM_INFO(global_debugctrl, "Starting device init\n");
    e->cb = cb;
    int rc = cb->fn.init(gwid);
    if (rc)
        return rc;
    rc = cb->fn.complete_init(gwid);
    if (rc) {
        cb->fn.cleanup(gwid);
        e->isr_priv = nullptr;
        return rc;
    }
    char name[3];
    htgw_drive_name(e->params.gwid, name);
    PXM_IMP(global_debugctrl, "INFO. %04x:%02x:%02x.%x Drive '%s' detected successfully. IRQ %d (%s).\n",
            pci_domain_nr(pdev->bus), pdev->bus->number, PCI_SLOT(pdev->devfn), PCI_FUNC(pdev->devfn), name,
            (int)pdev->irq, e->msi ? "MSI" : "LEGACY");
    e->flags |= GW_FLAG_INITIALISED;
    return 0;
}

int htgw_cleanup_part2_unlocked(struct gw_entry *e)
{
    struct gw_cb_rec *cb = e->cb;
    int rc = cb->fn.cleanup((u32)e->params.gwid);
    if (rc)
        return rc;
    htgw_release_line(e);
    PXM_IMP(global_debugctrl, "INFO. Freeing up real->irq %d\n", (int)e->params.pci_dev->irq);
    e->flags &= ~GW_FLAG_INITIALISED;
    return 0;
}

/* Parks a finished per-card thread until the registrant collects it. */
static void wait_for_stop(void)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
}

static void mark_done(struct gw_thread_ctx *t)
{
    WRITE_ONCE(t->done, 1);
    wake_up(&thread_sync_wq);
}

static void log_failed(struct gw_entry *e)
{
    struct pci_dev *pdev = e->params.pci_dev;
    PXM_ERR(global_debugctrl, "%04x:%02x:%02x.%x Callback: FAILED, gw %d (devfn %hx) type %x\n",
            pci_domain_nr(pdev->bus), pdev->bus->number, PCI_SLOT(pdev->devfn), PCI_FUNC(pdev->devfn),
            e->params.gwid, e->params.busdevfn, (unsigned)pdev->device);
}

static int htgw_init_part2_unlocked_thread(void *data)
{
    struct gw_thread_ctx *t = (struct gw_thread_ctx *)data;
    struct gw_entry *e = gwtable[t->gwid];
    int rc = htgw_init_part2_unlocked(e, e->cb);
    mark_done(t);
    if (rc)
        log_failed(e);
    wait_for_stop();
    return rc;
}

static int htgw_cleanup_part2_unlocked_thread(void *data)
{
    struct gw_thread_ctx *t = (struct gw_thread_ctx *)data;
    int rc = htgw_cleanup_part2_unlocked(gwtable[t->gwid]);
    t->rc = rc;
    mark_done(t);
    wait_for_stop();
    return rc;
}

/* Under global_lock: the threads' results are in the cards' flags. */
/* Runs fn for card i on a thread of its own. False (logged under the name
 * the card's thread would have had) when none can be made: the caller then
 * serves this card and the rest inline. */
static bool spawn_card_thread(struct gw_thread_ctx *ctx, int i, int (*fn)(void *), const char *thread_name,
                              const char *fallback_fmt)
{
    ctx[i].gwid = (u32)i;
    struct task_struct *k = kthread_run(fn, &ctx[i], "%s", thread_name);
    if (!IS_ERR(k)) {
        ctx[i].thread = k;
        return true;
    }
    char name[32];
    snprintf(name, sizeof(name), fallback_fmt, i);
    PXM_INFO(global_debugctrl, "Failed creating kthread '%s'. rc=%ld\n", name, PTR_ERR(k));
    return false;
}

static void collect_threads(struct gw_thread_ctx *ctx)
{
    for (int i = 0; i < GW_MAX_ENTRIES; i++) {
        if (!ctx[i].thread)
            continue;
        while (!wait_event_timeout(thread_sync_wq, READ_ONCE(ctx[i].done), msecs_to_jiffies(1000)))
            ;
        kthread_stop(ctx[i].thread);
    }
}

int gw_register_cb(u32 device, const struct gw_callbacks *cbs, void *arg)
{
    PXM_INFO(global_debugctrl, "Register CB: start, type %x\n", device);
    /* Checked first: a refusal must not leave the contexts behind. */
    if (!cbs)
        return -EINVAL;
    struct gw_thread_ctx *ctx = (struct gw_thread_ctx *)kcalloc(GW_MAX_ENTRIES, sizeof(*ctx), GFP_KERNEL);
    if (!ctx) {
        PXM_ERR(global_debugctrl, "Failed to allocate memory\n");
        return -ENOMEM;
    }

    down(&global_lock);
    struct gw_cb_rec *cb = htgw_find_cb(device);
    if (cb) {
        htgw_put_cb(cb);
        up(&global_lock);
        PXM_ERR(global_debugctrl, "Register CB: Already registered for type %x\n", device);
        kfree(ctx);
        return -EINVAL;
    }
    for (int i = 0; i < GW_MAX_CALLBACKS && !cb; i++)
        if (!cbtable[i].device)
            cb = &cbtable[i];
    if (!cb) {
        up(&global_lock);
        kfree(ctx);
        return -ESRCH;
    }
    cb->device = device;
    cb->fn = *cbs;
    cb->arg = arg;
    atomic_inc(&cb->refcount);

    bool inline_rest = false;
    for (int i = 0; i < GW_MAX_ENTRIES; i++) {
        struct gw_entry *e = gwtable[i];
        if (!e || e->params.pci_dev->device != device || !(e->flags & GW_FLAG_PRESENT))
            continue;
        PXM_INFO(global_debugctrl, "Callback: Starting callback gw %d (devfn %hx) type %x\n", i, e->params.busdevfn,
                 device);
        e->cb = cb;
        if (!inline_rest) {
            if (spawn_card_thread(ctx, i, htgw_init_part2_unlocked_thread, "htgw_init_part2_unlocked_thread",
                                  "ztcinit_i %d"))
                continue;
            inline_rest = true;
        }
        if (htgw_init_part2_unlocked(e, cb))
            log_failed(e);
    }
    collect_threads(ctx);

    htgw_put_cb(cb);
    up(&global_lock);
    kfree(ctx);
    return 0;
}

int gw_unregister_cb(u32 device, void *arg)
{
    struct gw_thread_ctx *ctx = (struct gw_thread_ctx *)kcalloc(GW_MAX_ENTRIES, sizeof(*ctx), GFP_KERNEL);
    if (!ctx) {
        PXM_ERR(global_debugctrl, "Failed to allocate memory\n");
        return -ENOMEM;
    }
    down(&global_lock);
    struct gw_cb_rec *cb = htgw_find_cb(device);
    if (!cb) {
        up(&global_lock);
        kfree(ctx);
        return -ESRCH;
    }
    PXM_INFO(global_debugctrl, "Unegister CB: start, type %x\n", device);
    if (cb->arg != arg) {
        htgw_put_cb(cb);
        up(&global_lock);
        kfree(ctx);
        return -EINVAL;
    }
    while (atomic_read(&cb->refcount) != 1)
        wait_event_timeout(thread_sync_wq, atomic_read(&cb->refcount) == 1, 500);

    bool inline_rest = false;
    for (int i = 0; i < GW_MAX_ENTRIES; i++) {
        struct gw_entry *e = gwtable[i];
        if (!e || e->params.pci_dev->device != device || !(e->flags & GW_FLAG_INITIALISED))
            continue;
        if (!inline_rest) {
            if (spawn_card_thread(ctx, i, htgw_cleanup_part2_unlocked_thread, "htgw_cleanup_part2_unlocked_thread",
                                  "ztcinit_s_%d"))
                continue;
            inline_rest = true;
        }
        ctx[i].rc = htgw_cleanup_part2_unlocked(e);
    }
    collect_threads(ctx);

    /* The record goes whatever the cleanups said; a card that refused must
     * not call into it afterwards. */
    for (int i = 0; i < GW_MAX_ENTRIES; i++) {
        struct gw_entry *e = gwtable[i];
        if (!e || e->cb != cb)
            continue;
        if (e->flags & GW_FLAG_INITIALISED)
            htgw_drop_refused(e, ctx[i].rc);
        e->cb = nullptr;
    }
    atomic_dec(&cb->refcount);
    cb->device = 0;
    cb->arg = nullptr;
    cb->fn = {};
    up(&global_lock);
    kfree(ctx);
    return 0;
}

/* Runs fn on the slot of gwid, under global_lock when lock is set; -EINVAL
 * for an id above 23 or an empty slot. */
template <class F> static int on_slot(u32 gwid, int lock, F fn)
{
    if (gwid >= GW_MAX_ENTRIES)
        return -EINVAL;
    if (lock)
        down(&global_lock);
    struct gw_entry *e = gwtable[gwid];
    int rc = e ? fn(e) : -EINVAL;
    if (lock)
        up(&global_lock);
    return rc;
}

int gw_set_isr_priv(u32 gwid, void *isr_priv, int lock)
{
    return on_slot(gwid, lock, [isr_priv](struct gw_entry *e) {
        if (!isr_priv) {
            htgw_release_line(e);
            return 0;
        }
        e->isr_priv = isr_priv;
        int rc = request_irq(e->params.pci_dev->irq, gateway_intr_handler, e->msi ? 0 : IRQF_SHARED,
                             HTGW_DRIVER_NAME, e);
        if (rc) {
            PXM_ERR(global_debugctrl, "Failed to allocate IRQ\n");
            e->isr_priv = nullptr;
            return rc;
        }
        e->flags |= GW_FLAG_IRQ;
        return 0;
    });
}

int gw_card_down(u32 gwid, int lock)
{
    return on_slot(gwid, lock, [](struct gw_entry *e) {
        htgw_release_line(e);
        e->flags &= ~GW_FLAG_INITIALISED;
        return 0;
    });
}

int gw_lock_interruptible(void)
{
    return down_interruptible(&global_lock) ? -EINTR : 0;
}

void gw_unlock(void)
{
    up(&global_lock);
}

irqreturn_t gateway_intr_handler(int irq, void *dev_id)
{
    struct gw_entry *e = (struct gw_entry *)dev_id;
    struct gw_cb_rec *cb = e ? e->cb.load() : nullptr;
    gw_isr_t isr = cb ? cb->fn.isr : nullptr;
    /* A card being torn down has no private value left: nothing to call. */
    void *priv = e ? e->isr_priv.load() : nullptr;
    if (!isr || !priv) {
        PXM_LOG(global_debugctrl, 3, 'E', 8, "", "Interrupt dropped -- no downstream handler.\n");
        return IRQ_NONE;
    }
    return isr(priv, irq, dev_id);
}

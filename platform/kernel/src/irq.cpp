/* Interrupt lines. A message runs its line's handlers at once on the thread
 * that delivers it, as on the CPU a message interrupts, when that thread
 * asked for it and no pass is running; otherwise it sets the line pending
 * and the line's own thread runs them. Either way, messages that arrive
 * while handlers run fold into one more pass after them, as an edge does,
 * and one pass runs at a time. Handlers run in atomic context: sleeping
 * there is a BUG. */

#include <pthread.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "internal.h"
#include "pci_internal.h"
#include "kplat/irq.h"
#include "kplat/printk.h"

namespace {

constexpr unsigned msi_base = 0x40;
constexpr u32 msi_address = 0xfee00000U;

struct irq_action {
    irq_handler_t handler;
    unsigned long flags;
    const char *name;
    void *dev_id;
};

struct irq_line {
    std::mutex ctl;                 /* request, free, enable, disable: they may join the thread */
    std::mutex mu;                  /* the fields below */
    std::condition_variable cv;     /* the line's thread alone: pending or stop */
    std::condition_variable pass_cv;    /* those who wait for a pass to end */
    bool msi_on = false;
    std::vector<irq_action> actions;
    bool pending = false, running = false, stop = false;
    u64 passes = 0;                 /* passes finished */
    std::thread thread;
    u64 dropped = 0;
};

/* Never destroyed: a host that ends without freeing its lines (a power cut)
 * must not meet a joinable thread in a static destructor. */
irq_line *const lines = new irq_line[PLAT_PCI_SLOTS];
thread_local bool in_hardirq;
thread_local irq_line *own_line;
thread_local bool deliver_here;

irq_line *line_of(unsigned irq)
{
    if (irq < msi_base || irq >= msi_base + PLAT_PCI_SLOTS)
        return nullptr;
    return &lines[irq - msi_base];
}

/* l->mu held, l->running set by the caller: runs passes until no message
 * came in during the last one. */
void run_passes(irq_line *l, unsigned irq, std::unique_lock<std::mutex> &lk, std::vector<irq_action> &acts)
{
    irq_line *const outer = own_line;
    own_line = l;
    while (l->pending && !l->stop) {
        l->pending = false;
        acts.assign(l->actions.begin(), l->actions.end());
        lk.unlock();
        in_hardirq = true;
        plat_spin_depth++;
        for (const irq_action &a : acts)
            a.handler((int)irq, a.dev_id);
        plat_spin_depth--;
        in_hardirq = false;
        lk.lock();
        l->passes++;
        l->pass_cv.notify_all();
    }
    l->running = false;
    own_line = outer;
}

void line_thread(irq_line *l, unsigned irq)
{
    char name[16];
    snprintf(name, sizeof(name), "irq/%u", irq);
    pthread_setname_np(pthread_self(), name);
    std::vector<irq_action> acts;   /* a pass's copy: no allocation per message */
    std::unique_lock<std::mutex> lk(l->mu);
    for (;;) {
        /* A pass running on a delivering thread takes what comes meanwhile. */
        l->cv.wait(lk, [l] { return (l->pending && !l->running) || l->stop; });
        if (l->stop)
            break;
        l->running = true;
        run_passes(l, irq, lk, acts);
    }
}

/* l->mu held: until the pass running now (if any) has ended. A flood keeps
 * starting new passes, so waiting for a moment with none running could
 * starve; later passes no longer see what the caller removed. */
void wait_current_pass(irq_line *l, std::unique_lock<std::mutex> &lk)
{
    if (!l->running)
        return;
    u64 p = l->passes;
    l->pass_cv.wait(lk, [l, p] { return l->passes != p; });
}

/* l->ctl held. */
void stop_thread(irq_line *l)
{
    {
        std::lock_guard<std::mutex> lk(l->mu);
        l->stop = true;
        l->cv.notify_one();
    }
    if (l->thread.joinable())
        l->thread.join();
    std::lock_guard<std::mutex> lk(l->mu);
    l->stop = false;
    l->pending = false;
}

/* Config offset of the card's MSI capability, or 0. */
u32 find_msi_cap(plat_pci_impl *d)
{
    if (!(plat_pci_cfg_read(d, PCI_STATUS, 2) & PCI_STATUS_CAP_LIST))
        return 0;
    u32 pos = plat_pci_cfg_read(d, PCI_CAPABILITY_LIST, 1) & ~3U;
    /* A looping chain ends as the config space would run out. */
    for (int ttl = 48; pos >= 0x40 && ttl > 0; ttl--) {
        u32 id = plat_pci_cfg_read(d, pos + PCI_CAP_LIST_ID, 1);
        if (id == 0xff)
            return 0;
        if (id == PCI_CAP_ID_MSI)
            return pos;
        pos = plat_pci_cfg_read(d, pos + PCI_CAP_LIST_NEXT, 1) & ~3U;
    }
    return 0;
}

[[noreturn]] __printf(1, 2) void irq_bug(const char *fmt, ...)
{
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    plat_dmesg_end_line();
    printk(KERN_ERR "%s\n", buf);
    BUG();
}

} // namespace

unsigned plat_irq_msi_line(int slot)
{
    return msi_base + slot;
}

int pci_enable_msi(struct pci_dev *pdev)
{
    plat_pci_impl *d = pdev->impl;
    irq_line *l = &lines[d->slot];
    std::lock_guard<std::mutex> cl(l->ctl);
    if (pdev->msi_enabled)
        return -EBUSY;
    u32 cap = find_msi_cap(d);
    if (!cap)
        return -EINVAL;
    u16 ctrl = (u16)plat_pci_cfg_read(d, cap + 2, 2);
    unsigned irq = plat_irq_msi_line(d->slot);
    plat_pci_cfg_write(d, cap + 4, 4, msi_address);
    if (ctrl & (1U << 7)) {
        plat_pci_cfg_write(d, cap + 8, 4, 0);
        plat_pci_cfg_write(d, cap + 12, 2, irq);
    } else {
        plat_pci_cfg_write(d, cap + 8, 2, irq);
    }
    plat_pci_cfg_write(d, cap + 2, 2, ctrl | 1U);
    {
        std::lock_guard<std::mutex> lk(l->mu);
        l->msi_on = true;
    }
    pdev->msi_enabled = 1;
    pdev->irq = irq;
    return 0;
}

void pci_disable_msi(struct pci_dev *pdev)
{
    plat_pci_impl *d = pdev->impl;
    irq_line *l = &lines[d->slot];
    std::lock_guard<std::mutex> cl(l->ctl);
    if (!pdev->msi_enabled)
        return;
    {
        std::lock_guard<std::mutex> lk(l->mu);
        if (!l->actions.empty())
            irq_bug("pci_disable_msi: irq %u still has a handler", pdev->irq);
        l->msi_on = false;
    }
    u32 cap = find_msi_cap(d);
    if (cap)
        plat_pci_cfg_write(d, cap + 2, 2, plat_pci_cfg_read(d, cap + 2, 2) & ~1U);
    pdev->msi_enabled = 0;
    pdev->irq = 16 + d->slot;
}

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev_id)
{
    irq_line *l = line_of(irq);
    if (!l || !handler)
        return -EINVAL;
    std::lock_guard<std::mutex> cl(l->ctl);
    std::lock_guard<std::mutex> lk(l->mu);
    if (!l->msi_on)
        return -EINVAL;
    if (!l->actions.empty()) {
        if (!(flags & IRQF_SHARED) || !(l->actions.front().flags & IRQF_SHARED))
            return -EBUSY;
        if (!dev_id)
            return -EINVAL;
    }
    l->actions.push_back(irq_action{handler, flags, name, dev_id});
    if (!l->thread.joinable())
        l->thread = std::thread(line_thread, l, irq);
    return 0;
}

const void *free_irq(unsigned int irq, void *dev_id)
{
    irq_line *l = line_of(irq);
    if (!l)
        irq_bug("free_irq: no such irq %u", irq);
    if (own_line == l)
        irq_bug("free_irq: irq %u freed from its own handler", irq);
    std::lock_guard<std::mutex> cl(l->ctl);
    bool last;
    {
        std::unique_lock<std::mutex> lk(l->mu);
        auto it = l->actions.begin();
        while (it != l->actions.end() && it->dev_id != dev_id)
            ++it;
        if (it == l->actions.end())
            irq_bug("free_irq: irq %u has no handler for this dev_id", irq);
        l->actions.erase(it);
        wait_current_pass(l, lk);
        last = l->actions.empty();
    }
    if (last)
        stop_thread(l);
    return dev_id;
}

void synchronize_irq(unsigned int irq)
{
    irq_line *l = line_of(irq);
    if (!l || own_line == l)
        return;
    std::unique_lock<std::mutex> lk(l->mu);
    wait_current_pass(l, lk);
}

bool in_interrupt(void)
{
    return in_hardirq;
}

bool in_irq(void)
{
    return in_hardirq;
}

void plat_irq_deliver_here(bool on)
{
    deliver_here = on;
}

void plat_pci_msi_deliver(int slot)
{
    if (slot < 0 || slot >= PLAT_PCI_SLOTS)
        return;
    irq_line *l = &lines[slot];
    std::unique_lock<std::mutex> lk(l->mu);
    if (!l->msi_on || l->actions.empty()) {
        l->dropped++;
        return;
    }
    l->pending = true;
    if (l->running)
        return;                     /* the running pass's thread takes it */
    /* Never inside a handler: a nested message folds into the pass. */
    if (!deliver_here || in_hardirq) {
        l->cv.notify_one();
        return;
    }
    static thread_local std::vector<irq_action> acts;
    l->running = true;
    run_passes(l, plat_irq_msi_line(slot), lk, acts);
}

u64 plat_pci_irqs_dropped(int slot)
{
    if (slot < 0 || slot >= PLAT_PCI_SLOTS)
        return 0;
    std::lock_guard<std::mutex> lk(lines[slot].mu);
    return lines[slot].dropped;
}

void plat_irq_slot_reset(int slot)
{
    irq_line *l = &lines[slot];
    std::lock_guard<std::mutex> cl(l->ctl);
    {
        std::unique_lock<std::mutex> lk(l->mu);
        for (const irq_action &a : l->actions)
            printk(KERN_WARNING "irq %u: handler %s still requested when its card went away\n",
                   plat_irq_msi_line(slot), a.name ? a.name : "?");
        l->actions.clear();
        l->msi_on = false;
        l->dropped = 0;
        /* A pass on a delivering thread may still use them. */
        if (own_line != l)
            wait_current_pass(l, lk);
    }
    stop_thread(l);
}

/* The PCI core: the slots of the bus, the drivers and their binding, config
 * space and BAR resources. Binding (probe, remove, plug, unplug) is
 * serialised by one bus lock held across the driver's callbacks, so a probe
 * may call everything here but a registration. */

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "internal.h"
#include "pci_internal.h"
#include "kplat/dma.h"
#include "kplat/irq.h"
#include "kplat/printk.h"

std::mutex plat_pci_list_mu;
std::shared_mutex plat_pci_card_mu;

namespace {

std::mutex bus_mu;                                  /* binding; outside plat_pci_list_mu */
plat_pci_impl *slots[PLAT_PCI_SLOTS];
std::vector<pci_driver *> drivers;

/* Where BARs the card does not fix are put: 32-bit memory below the
 * local APIC's window, I/O above the legacy ports. */
constexpr u64 mem_window_lo = 0xc0000000ULL, mem_window_hi = 0xfec00000ULL;
constexpr u64 io_window_lo = 0x2000, io_window_hi = 0x10000;

bool id_is_end(const pci_device_id *id)
{
    return !id->vendor && !id->subvendor && !id->class_mask;
}

bool id_field_ok(u32 want, u32 have)
{
    return want == PCI_ANY_ID || want == have;
}

const pci_device_id *match_id(const pci_driver *drv, const pci_dev *p)
{
    if (!drv->id_table)
        return nullptr;
    for (const pci_device_id *id = drv->id_table; !id_is_end(id); id++) {
        if (id_field_ok(id->vendor, p->vendor) && id_field_ok(id->device, p->device) &&
            id_field_ok(id->subvendor, p->subsystem_vendor) && id_field_ok(id->subdevice, p->subsystem_device) &&
            !((id->class_id ^ p->class_code) & id->class_mask))
            return id;
    }
    return nullptr;
}

/* bus_mu held. */
void try_probe(pci_driver *drv, plat_pci_impl *d)
{
    pci_dev *p = &d->pdev;
    if (p->driver)
        return;
    const pci_device_id *id = match_id(drv, p);
    if (!id || !drv->probe)
        return;
    int rc = drv->probe(p, id);
    if (rc == 0) {
        p->driver = drv;
        return;
    }
    p->dev.driver_data = nullptr;
}

/* bus_mu held. */
void unbind(plat_pci_impl *d)
{
    pci_dev *p = &d->pdev;
    if (!p->driver)
        return;
    if (p->driver->remove)
        p->driver->remove(p);
    p->driver = nullptr;
    p->dev.driver_data = nullptr;
}

/* The lowest aligned range of the window no card's BAR of that kind holds
 * (fixed ones included, and the new card's own), or 0. Slots are stable
 * while bus_mu is held. */
u64 assign(plat_pci_impl *nd, bool io, u64 size)
{
    u64 lo = io ? io_window_lo : mem_window_lo, hi = io ? io_window_hi : mem_window_hi;
    unsigned long kind = io ? IORESOURCE_IO : IORESOURCE_MEM;
    std::vector<std::pair<u64, u64>> used;
    {
        std::lock_guard<std::mutex> lk(plat_pci_list_mu);
        for (plat_pci_impl *d : slots)
            if (d)
                for (const resource &r : d->pdev.resource)
                    if ((r.flags & kind) && r.start)
                        used.push_back({r.start, r.end});
    }
    for (const resource &r : nd->pdev.resource)
        if ((r.flags & kind) && r.start)
            used.push_back({r.start, r.end});
    std::sort(used.begin(), used.end());
    u64 at = lo;
    for (;;) {
        at = (at + size - 1) & ~(size - 1);
        if (at + size > hi)
            return 0;
        bool clash = false;
        for (const auto &u : used)
            if (u.first <= at + size - 1 && at <= u.second) {
                at = u.second + 1;
                clash = true;
                break;
            }
        if (!clash)
            return at;
    }
}

/* Sizes each BAR as firmware does, then gives the unfixed ones an address
 * clear of the fixed ones. */
void setup_bars(plat_pci_impl *d)
{
    u32 orig[PCI_NUM_RESOURCES], mask[PCI_NUM_RESOURCES] = {};
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        u32 off = PCI_BASE_ADDRESS_0 + 4 * i;
        orig[i] = plat_pci_cfg_read(d, off, 4);
        plat_pci_cfg_write(d, off, 4, 0xffffffffU);
        u32 probe = plat_pci_cfg_read(d, off, 4);
        plat_pci_cfg_write(d, off, 4, orig[i]);
        if (probe == 0xffffffffU)
            continue;
        bool io = probe & 1;
        mask[i] = probe & (io ? ~3U : ~15U);
        if (!mask[i])
            continue;
        resource *r = &d->pdev.resource[i];
        r->flags = io ? IORESOURCE_IO : (IORESOURCE_MEM | ((probe & 8) ? IORESOURCE_PREFETCH : 0));
        r->name = d->name;
        if (d->card.fixed_bars & (1U << i)) {
            r->start = orig[i] & mask[i];
            r->end = r->start + ~mask[i];
        }
    }
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        resource *r = &d->pdev.resource[i];
        if (!mask[i] || (d->card.fixed_bars & (1U << i)))
            continue;
        u64 size = (u64)~mask[i] + 1;
        u64 start = assign(d, r->flags & IORESOURCE_IO, size);
        if (!start)
            printk(KERN_WARNING "pci %s: no room for BAR %d (%llu bytes)\n", d->name, i, (unsigned long long)size);
        plat_pci_cfg_write(d, PCI_BASE_ADDRESS_0 + 4 * i, 4, (u32)start | (orig[i] & ~mask[i]));
        r->start = start;
        r->end = start + size - 1;
    }
}

} // namespace

/* ---- Card access ---- */

u32 plat_pci_cfg_read(plat_pci_impl *d, u32 off, unsigned width)
{
    std::shared_lock<std::shared_mutex> lk(plat_pci_card_mu);
    if (!d->present)
        return width == 4 ? 0xffffffffU : (1U << (8 * width)) - 1;
    return d->card.ops->cfg_read(d->card.card, off, width);
}

void plat_pci_cfg_write(plat_pci_impl *d, u32 off, unsigned width, u32 val)
{
    std::shared_lock<std::shared_mutex> lk(plat_pci_card_mu);
    if (d->present)
        d->card.ops->cfg_write(d->card.card, off, width, val);
}

void plat_pci_hard_error(plat_pci_impl *d, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    {
        std::shared_lock<std::shared_mutex> lk(plat_pci_card_mu);
        if (d->present && d->card.ops->hard_error) {
            d->card.ops->hard_error(d->card.card, buf);
            return;
        }
    }
    /* The card is gone: nobody else can catch it. */
    plat_dmesg_end_line();
    printk(KERN_ERR "pci %s: %s\n", d->name, buf);
    BUG();
}

void plat_pci_get_impl(plat_pci_impl *d)
{
    d->refs.fetch_add(1);
}

void plat_pci_put_impl(plat_pci_impl *d)
{
    if (d->refs.fetch_sub(1) == 1) {
        plat_dma_release_all(d);
        delete d;
    }
}

plat_pci_impl *plat_pci_slot_get(int slot)
{
    if (slot < 0 || slot >= PLAT_PCI_SLOTS)
        return nullptr;
    std::lock_guard<std::mutex> lk(plat_pci_list_mu);
    plat_pci_impl *d = slots[slot];
    if (d)
        plat_pci_get_impl(d);
    return d;
}

plat_pci_impl *plat_pci_find_bar(u64 addr, u64 len, int *bar)
{
    std::lock_guard<std::mutex> lk(plat_pci_list_mu);
    for (plat_pci_impl *d : slots) {
        if (!d)
            continue;
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            const resource *r = &d->pdev.resource[i];
            if (!r->flags || !r->start || addr < r->start || addr > r->end || len > r->end - addr + 1)
                continue;
            *bar = i;
            plat_pci_get_impl(d);
            return d;
        }
    }
    return nullptr;
}

/* ---- Host side ---- */

int plat_pci_plug(int slot, const plat_pci_card &card)
{
    if (slot < 0 || slot >= PLAT_PCI_SLOTS || !card.ops)
        return -EINVAL;
    std::lock_guard<std::mutex> bl(bus_mu);
    {
        std::lock_guard<std::mutex> lk(plat_pci_list_mu);
        if (slots[slot])
            return -EBUSY;
    }
    plat_pci_impl *d = new plat_pci_impl;
    d->slot = slot;
    d->card = card;
    d->present = true;
    d->dma_bits = card.dma_bits;
    d->coherent_bits = card.coherent_bits;
    d->bus.domain_nr = 0;
    d->bus.number = (unsigned char)(0x03 + slot);
    snprintf(d->name, sizeof(d->name), "%04x:%02x:%02x.%x", 0, 0x03 + slot, 0, 0);
    pci_dev *p = &d->pdev;
    p->impl = d;
    p->bus = &d->bus;
    p->devfn = PCI_DEVFN(0, 0);
    p->vendor = (u16)plat_pci_cfg_read(d, PCI_VENDOR_ID, 2);
    p->device = (u16)plat_pci_cfg_read(d, PCI_DEVICE_ID, 2);
    p->subsystem_vendor = (u16)plat_pci_cfg_read(d, PCI_SUBSYSTEM_VENDOR_ID, 2);
    p->subsystem_device = (u16)plat_pci_cfg_read(d, PCI_SUBSYSTEM_ID, 2);
    p->revision = (u8)plat_pci_cfg_read(d, PCI_REVISION_ID, 1);
    p->class_code = plat_pci_cfg_read(d, PCI_REVISION_ID, 4) >> 8;
    p->irq = 16 + slot;
    p->dev.plat = d;
    p->dev.dma_mask = DMA_BIT_MASK(32);
    p->dev.coherent_dma_mask = DMA_BIT_MASK(32);
    setup_bars(d);
    std::vector<pci_driver *> drvs;
    {
        std::lock_guard<std::mutex> lk(plat_pci_list_mu);
        slots[slot] = d;
        drvs = drivers;
    }
    for (pci_driver *drv : drvs)
        try_probe(drv, d);
    return 0;
}

int plat_pci_free_slot(void)
{
    std::lock_guard<std::mutex> lk(plat_pci_list_mu);
    for (int s = 0; s < PLAT_PCI_SLOTS; s++)
        if (!slots[s])
            return s;
    return -ENOSPC;
}

int plat_pci_unplug(int slot)
{
    if (slot < 0 || slot >= PLAT_PCI_SLOTS)
        return -EINVAL;
    std::lock_guard<std::mutex> bl(bus_mu);
    plat_pci_impl *d;
    {
        std::lock_guard<std::mutex> lk(plat_pci_list_mu);
        d = slots[slot];
    }
    if (!d)
        return -ENOENT;
    unbind(d);
    plat_irq_slot_reset(slot);
    {
        std::lock_guard<std::mutex> lk(plat_pci_list_mu);
        slots[slot] = nullptr;
    }
    {
        std::unique_lock<std::shared_mutex> lk(plat_pci_card_mu);
        d->present = false;
    }
    plat_pci_put_impl(d);
    return 0;
}

struct pci_dev *plat_pci_slot_dev(int slot)
{
    if (slot < 0 || slot >= PLAT_PCI_SLOTS)
        return nullptr;
    std::lock_guard<std::mutex> lk(plat_pci_list_mu);
    return slots[slot] ? &slots[slot]->pdev : nullptr;
}

/* ---- Drivers ---- */

int pci_register_driver(struct pci_driver *drv)
{
    std::lock_guard<std::mutex> bl(bus_mu);
    std::vector<plat_pci_impl *> cards;
    {
        std::lock_guard<std::mutex> lk(plat_pci_list_mu);
        if (std::find(drivers.begin(), drivers.end(), drv) != drivers.end())
            return -EBUSY;
        drivers.push_back(drv);
        for (plat_pci_impl *d : slots)
            if (d)
                cards.push_back(d);
    }
    /* Cards stay in their slots while bus_mu is held. */
    for (plat_pci_impl *d : cards)
        try_probe(drv, d);
    return 0;
}

void pci_unregister_driver(struct pci_driver *drv)
{
    std::lock_guard<std::mutex> bl(bus_mu);
    std::vector<plat_pci_impl *> cards;
    {
        std::lock_guard<std::mutex> lk(plat_pci_list_mu);
        auto it = std::find(drivers.begin(), drivers.end(), drv);
        if (it == drivers.end())
            return;
        drivers.erase(it);
        for (plat_pci_impl *d : slots)
            if (d && d->pdev.driver == drv)
                cards.push_back(d);
    }
    for (plat_pci_impl *d : cards)
        unbind(d);
}

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
    pci_dev *found = nullptr;
    {
        std::lock_guard<std::mutex> lk(plat_pci_list_mu);
        int s = 0;
        if (from) {
            /* A card unplugged since still has its slot number. */
            s = from->impl->slot + 1;
        }
        for (; s < PLAT_PCI_SLOTS && !found; s++) {
            plat_pci_impl *d = slots[s];
            if (d && id_field_ok(vendor, d->pdev.vendor) && id_field_ok(device, d->pdev.device)) {
                plat_pci_get_impl(d);
                found = &d->pdev;
            }
        }
    }
    if (from)
        pci_dev_put(from);
    return found;
}

struct pci_dev *pci_dev_get(struct pci_dev *pdev)
{
    if (pdev)
        plat_pci_get_impl(pdev->impl);
    return pdev;
}

void pci_dev_put(struct pci_dev *pdev)
{
    if (pdev)
        plat_pci_put_impl(pdev->impl);
}

/* ---- Enable, bus mastering ---- */

static void command_update(struct pci_dev *pdev, u16 set, u16 clear)
{
    u16 cmd = (u16)plat_pci_cfg_read(pdev->impl, PCI_COMMAND, 2);
    u16 next = (u16)((cmd | set) & ~clear);
    if (next != cmd)
        plat_pci_cfg_write(pdev->impl, PCI_COMMAND, 2, next);
}

int pci_enable_device(struct pci_dev *pdev)
{
    std::lock_guard<std::mutex> lk(plat_pci_list_mu);
    if (pdev->impl->enable_cnt++ > 0)
        return 0;
    u16 set = PCI_COMMAND_MEMORY;
    for (const resource &r : pdev->resource)
        if (r.flags & IORESOURCE_IO)
            set |= PCI_COMMAND_IO;
    command_update(pdev, set, 0);
    return 0;
}

void pci_disable_device(struct pci_dev *pdev)
{
    std::lock_guard<std::mutex> lk(plat_pci_list_mu);
    plat_pci_impl *d = pdev->impl;
    if (d->enable_cnt <= 0) {
        printk(KERN_WARNING "pci %s: disabling an already disabled device\n", d->name);
        return;
    }
    if (--d->enable_cnt == 0)
        command_update(pdev, 0, PCI_COMMAND_MEMORY | PCI_COMMAND_IO | PCI_COMMAND_MASTER);
}

void pci_set_master(struct pci_dev *pdev)
{
    command_update(pdev, PCI_COMMAND_MASTER, 0);
}

void pci_clear_master(struct pci_dev *pdev)
{
    command_update(pdev, 0, PCI_COMMAND_MASTER);
}

/* ---- Regions ---- */

int pci_request_region(struct pci_dev *pdev, int bar, const char *name)
{
    (void)name;
    if (bar < 0 || bar >= PCI_NUM_RESOURCES || !pdev->resource[bar].flags || !pdev->resource[bar].start)
        return -EINVAL;
    std::lock_guard<std::mutex> lk(plat_pci_list_mu);
    if (pdev->impl->regions & (1U << bar))
        return -EBUSY;
    pdev->impl->regions |= 1U << bar;
    return 0;
}

void pci_release_region(struct pci_dev *pdev, int bar)
{
    if (bar < 0 || bar >= PCI_NUM_RESOURCES)
        return;
    std::lock_guard<std::mutex> lk(plat_pci_list_mu);
    if (!(pdev->impl->regions & (1U << bar)))
        printk(KERN_WARNING "pci %s: releasing BAR %d, which is not claimed\n", pdev->impl->name, bar);
    pdev->impl->regions &= ~(1U << bar);
}

int pci_request_regions(struct pci_dev *pdev, const char *name)
{
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        if (!pdev->resource[i].flags)
            continue;
        int rc = pci_request_region(pdev, i, name);
        if (rc) {
            while (--i >= 0)
                if (pdev->resource[i].flags)
                    pci_release_region(pdev, i);
            return rc;
        }
    }
    return 0;
}

void pci_release_regions(struct pci_dev *pdev)
{
    for (int i = 0; i < PCI_NUM_RESOURCES; i++)
        if (pdev->resource[i].flags && (pdev->impl->regions & (1U << i)))
            pci_release_region(pdev, i);
}

/* ---- Config space ---- */

static bool cfg_ok(int where, unsigned width)
{
    return where >= 0 && (unsigned)where + width <= 4096 && where % width == 0;
}

int pci_read_config_byte(struct pci_dev *pdev, int where, u8 *val)
{
    if (!cfg_ok(where, 1))
        return -EINVAL;
    *val = (u8)plat_pci_cfg_read(pdev->impl, where, 1);
    return 0;
}

int pci_read_config_word(struct pci_dev *pdev, int where, u16 *val)
{
    if (!cfg_ok(where, 2))
        return -EINVAL;
    *val = (u16)plat_pci_cfg_read(pdev->impl, where, 2);
    return 0;
}

int pci_read_config_dword(struct pci_dev *pdev, int where, u32 *val)
{
    if (!cfg_ok(where, 4))
        return -EINVAL;
    *val = plat_pci_cfg_read(pdev->impl, where, 4);
    return 0;
}

int pci_write_config_byte(struct pci_dev *pdev, int where, u8 val)
{
    if (!cfg_ok(where, 1))
        return -EINVAL;
    plat_pci_cfg_write(pdev->impl, where, 1, val);
    return 0;
}

int pci_write_config_word(struct pci_dev *pdev, int where, u16 val)
{
    if (!cfg_ok(where, 2))
        return -EINVAL;
    plat_pci_cfg_write(pdev->impl, where, 2, val);
    return 0;
}

int pci_write_config_dword(struct pci_dev *pdev, int where, u32 val)
{
    if (!cfg_ok(where, 4))
        return -EINVAL;
    plat_pci_cfg_write(pdev->impl, where, 4, val);
    return 0;
}

const char *pci_name(const struct pci_dev *pdev)
{
    return pdev->impl->name;
}

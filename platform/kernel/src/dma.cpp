/* DMA mappings. Each card has a bus address space of its own: streaming and
 * coherent mappings take page-granular ranges from it with a guard page
 * between them, keep the CPU address's page offset, and are handed out
 * round the space before a freed range is used again, so a stale or
 * overrunning device access finds no mapping instead of another buffer.
 * Under a 64-bit capable mask the space lies above 4 GiB, which catches a
 * bus address truncated to 32 bits. */

#include <atomic>
#include <cstdlib>

#include "internal.h"
#include "pci_internal.h"
#include "kplat/dma.h"
#include "kplat/host.h"
#include "kplat/pci.h"
#include "kplat/printk.h"

namespace {

constexpr u64 page = 4096;
constexpr u64 high_lo = 1ULL << 32, high_hi = 1ULL << 44;

std::atomic<bool> misalign_next{false};
/* Offset knob: bytes to add and mappings left (~0: until cleared). */
std::mutex offset_mu;
u64 offset_bytes = 0;
unsigned offset_left = 0;

u64 take_offset(void)
{
    std::lock_guard<std::mutex> lk(offset_mu);
    if (!offset_left || !offset_bytes)
        return 0;
    if (offset_left != ~0u)
        offset_left--;
    return offset_bytes;
}

u64 round_up(u64 v)
{
    return (v + page - 1) & ~(page - 1);
}

plat_pci_impl *impl_of(struct device *dev)
{
    if (!dev || !dev->plat) {
        printk(KERN_ERR "dma: mapping for a device without a bus\n");
        BUG();
    }
    return dev->plat;
}

/* The window a mask allows: [lo, hi). */
void window(u64 mask, u64 *lo, u64 *hi, u64 **cursor, plat_pci_impl *d)
{
    if (mask >= DMA_BIT_MASK(33)) {
        *lo = high_lo;
        *hi = mask >= high_hi - 1 ? high_hi : mask + 1;
        *cursor = &d->dma_cursor_high;
    } else {
        u64 top = (mask + 1) & ~(page - 1);
        *lo = top / 16 > page ? top / 16 : page;
        *hi = top;
        *cursor = &d->dma_cursor_low;
    }
}

/* A free range of span bytes in [lo, hi) at or after the cursor, wrapping
 * once; d->dma_mu held. 0 when full. */
u64 find_space(plat_pci_impl *d, u64 lo, u64 hi, u64 *cursor, u64 span, uintptr_t cpu)
{
    if (*cursor < lo || *cursor >= hi)
        *cursor = lo;
    for (int pass = 0; pass < 2; pass++) {
        u64 at = pass ? lo : *cursor;
        u64 end = pass ? *cursor + span : hi;
        if (end > hi)
            end = hi;
        auto it = d->dma.lower_bound(at);
        if (it != d->dma.begin()) {
            auto prev = std::prev(it);
            if (prev->first + prev->second.span > at)
                at = prev->first + prev->second.span;
        }
        while (at + span <= end) {
            /* A bus address equal to the CPU's would let a pointer pass for one. */
            bool hits_cpu = cpu >= at && cpu < at + span;
            if (it == d->dma.end() || at + span <= it->first) {
                if (!hits_cpu) {
                    *cursor = at + span;
                    return at;
                }
                at = round_up(cpu + 1);
                continue;
            }
            at = it->first + it->second.span;
            ++it;
        }
    }
    return 0;
}

dma_addr_t map(plat_pci_impl *d, u64 mask, void *cpu, size_t size, int dir, bool coherent, void *alloc)
{
    if (!size)
        return DMA_MAPPING_ERROR;
    uintptr_t va = (uintptr_t)cpu;
    u64 off = va & (page - 1);
    /* Stays inside the page, so the entry is still found by its page. */
    if (!coherent && misalign_next.exchange(false))
        off = (off & ~63ULL) + 32;
    /* May leave the first page: entries are found by their start, not by page. */
    if (!coherent)
        off += take_offset();
    u64 span = round_up(off + size) + page;     /* guard page after it */
    u64 lo, hi, *cursor;
    std::lock_guard<std::mutex> lk(d->dma_mu);
    window(mask, &lo, &hi, &cursor, d);
    u64 base = find_space(d, lo, hi, cursor, span, va & ~(page - 1));
    if (!base)
        return DMA_MAPPING_ERROR;
    d->dma[base] = plat_dma_entry{off, size, span, dir, cpu, coherent, alloc};
    return base + off;
}

/* The mapping whose bus range starts at addr; d->dma_mu held. */
std::map<u64, plat_dma_entry>::iterator entry_at(plat_pci_impl *d, dma_addr_t addr)
{
    auto it = d->dma.upper_bound(addr);
    if (it == d->dma.begin())
        return d->dma.end();
    --it;
    return it->first + it->second.off == addr ? it : d->dma.end();
}

int set_mask(struct device *dev, u64 mask, unsigned host_bits, u64 *field)
{
    (void)dev;
    if (mask < DMA_BIT_MASK(24) || (host_bits < 64 && mask > DMA_BIT_MASK(host_bits)))
        return -EIO;
    *field = mask;
    return 0;
}

const char *dir_name(int dir)
{
    switch (dir) {
    case DMA_TO_DEVICE: return "to-device";
    case DMA_FROM_DEVICE: return "from-device";
    case DMA_BIDIRECTIONAL: return "bidirectional";
    default: return "none";
    }
}

} // namespace

int dma_set_mask(struct device *dev, u64 mask)
{
    return set_mask(dev, mask, impl_of(dev)->dma_bits, &dev->dma_mask);
}

int dma_set_coherent_mask(struct device *dev, u64 mask)
{
    return set_mask(dev, mask, impl_of(dev)->coherent_bits, &dev->coherent_dma_mask);
}

int pci_set_dma_mask(struct pci_dev *pdev, u64 mask)
{
    return dma_set_mask(&pdev->dev, mask);
}

int pci_set_consistent_dma_mask(struct pci_dev *pdev, u64 mask)
{
    return dma_set_coherent_mask(&pdev->dev, mask);
}

void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp)
{
    (void)gfp;
    plat_pci_impl *d = impl_of(dev);
    if (!size || plat_fail_check(PLAT_FAIL_DMA_COHERENT, size, d->name))
        return nullptr;
    void *mem = aligned_alloc(page, round_up(size));
    if (!mem)
        return nullptr;
    memset(mem, 0, round_up(size));
    dma_addr_t bus = map(d, dev->coherent_dma_mask, mem, size, DMA_BIDIRECTIONAL, true, mem);
    if (bus == DMA_MAPPING_ERROR) {
        free(mem);
        return nullptr;
    }
    *handle = bus;
    return mem;
}

void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t handle)
{
    plat_pci_impl *d = impl_of(dev);
    void *mem = nullptr;
    {
        std::lock_guard<std::mutex> lk(d->dma_mu);
        auto it = entry_at(d, handle);
        if (it != d->dma.end() && it->second.coherent && it->second.alloc == vaddr &&
            it->second.off == 0 && it->second.len == size) {
            mem = it->second.alloc;
            d->dma.erase(it);
        }
    }
    if (!mem) {
        plat_pci_hard_error(d, "dma_free_coherent of bus 0x%llx length %zu: no such coherent allocation",
                            (unsigned long long)handle, size);
        return;
    }
    free(mem);
}

dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir)
{
    plat_pci_impl *d = impl_of(dev);
    if (dir != DMA_TO_DEVICE && dir != DMA_FROM_DEVICE && dir != DMA_BIDIRECTIONAL) {
        printk(KERN_ERR "dma_map_single on %s with direction %d\n", d->name, (int)dir);
        BUG();
    }
    if (plat_fail_check(PLAT_FAIL_DMA_MAP, size, d->name))
        return DMA_MAPPING_ERROR;
    return map(d, dev->dma_mask, ptr, size, dir, false, nullptr);
}

void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    plat_pci_impl *d = impl_of(dev);
    const char *why = nullptr;
    {
        std::lock_guard<std::mutex> lk(d->dma_mu);
        auto it = entry_at(d, addr);
        if (it == d->dma.end() || it->second.coherent)
            why = "not mapped";
        else if (it->second.len != size)
            why = "length differs from the mapping's";
        else if (it->second.dir != dir)
            why = "direction differs from the mapping's";
        else
            d->dma.erase(it);
    }
    if (why)
        plat_pci_hard_error(d, "dma_unmap_single %s of bus 0x%llx length %zu: %s", dir_name(dir),
                            (unsigned long long)addr, size, why);
}

/* A sync names a range of one streaming mapping in a direction the mapping
 * allows; anything else is a hard error of the caller. */
static void sync_check(struct device *dev, const char *what, dma_addr_t addr, size_t size,
                       enum dma_data_direction dir)
{
    plat_pci_impl *d = impl_of(dev);
    const char *why = nullptr;
    {
        std::lock_guard<std::mutex> lk(d->dma_mu);
        auto it = d->dma.upper_bound(addr);
        if (it == d->dma.begin()) {
            why = "not mapped";
        } else {
            --it;
            u64 start = it->first + it->second.off;
            if (it->second.coherent || addr < start || addr + size > start + it->second.len)
                why = "not inside one streaming mapping";
            else if (it->second.dir != DMA_BIDIRECTIONAL && it->second.dir != dir)
                why = "direction differs from the mapping's";
        }
    }
    if (why)
        plat_pci_hard_error(d, "%s %s of bus 0x%llx length %zu: %s", what, dir_name(dir),
                            (unsigned long long)addr, size, why);
}

/* The card reads and writes host memory in place: nothing to copy either way. */
void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    sync_check(dev, "dma_sync_single_for_device", addr, size, dir);
}

void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    sync_check(dev, "dma_sync_single_for_cpu", addr, size, dir);
}

int dma_mapping_error(struct device *dev, dma_addr_t addr)
{
    (void)dev;
    return addr == DMA_MAPPING_ERROR;
}

void plat_dma_misalign_next(void)
{
    misalign_next = true;
}

void plat_dma_offset_next(u64 bytes, unsigned count)
{
    std::lock_guard<std::mutex> lk(offset_mu);
    offset_bytes = bytes;
    offset_left = count ? count : ~0u;
}

bool plat_pci_dma_find(int slot, u64 bus, plat_dma_mapping *m)
{
    plat_pci_impl *d = plat_pci_slot_get(slot);
    if (!d)
        return false;
    bool found = false;
    {
        std::lock_guard<std::mutex> lk(d->dma_mu);
        auto it = d->dma.upper_bound(bus);
        if (it != d->dma.begin()) {
            --it;
            const plat_dma_entry &e = it->second;
            u64 start = it->first + e.off;
            if (bus >= start && bus < start + e.len) {
                m->bus = start;
                m->len = e.len;
                m->dir = e.dir;
                m->host = e.host;
                found = true;
            }
        }
    }
    plat_pci_put_impl(d);
    return found;
}

unsigned plat_pci_dma_streaming(int slot)
{
    plat_pci_impl *d = plat_pci_slot_get(slot);
    if (!d)
        return 0;
    unsigned n = 0;
    {
        std::lock_guard<std::mutex> lk(d->dma_mu);
        for (const auto &e : d->dma)
            n += !e.second.coherent;
    }
    plat_pci_put_impl(d);
    return n;
}

void plat_dma_release_all(plat_pci_impl *d)
{
    std::lock_guard<std::mutex> lk(d->dma_mu);
    for (auto &e : d->dma)
        if (e.second.coherent)
            free(e.second.alloc);
    d->dma.clear();
}

/* MMIO mappings. A cookie is an address in a range reserved without access,
 * so driver code that dereferences one faults at once; the accessors look
 * the cookie up and hand the access to the card. Ranges are handed out
 * round the reservation with a guard page each, so a stale cookie finds no
 * mapping for a long while. */

#include <sys/mman.h>

#include <map>

#include "internal.h"
#include "pci_internal.h"
#include "kplat/host.h"
#include "kplat/io.h"
#include "kplat/printk.h"

namespace {

// Ranges are handed out in units of this, and the masks built from page - 1 need it to be a power
// of two.
constexpr u64 page = 4096;
constexpr u64 reserve_size = 16ULL << 30;

// One live mapping. It owns a reference on d, taken in ioremap_nocache and dropped in iounmap.
struct iomap {
    // Bytes the caller asked for, counted from the cookie; the accessors check against this and
    // not against span.
    u64 len;
    // Whole pages plus the guard page, counted from the start of the cookie's page rather than
    // from the cookie.
    u64 span;
    plat_pci_impl *d;
    int bar;
    u64 bar_off;                    /* of the cookie */
};

// Guards maps, reserve_base and reserve_cursor.
std::mutex io_mu;
std::map<uintptr_t, iomap> maps;    /* by cookie */
uintptr_t reserve_base, reserve_cursor;

// Called with io_mu held. A failed mmap leaves reserve_base at 0, so the next ioremap tries again.
bool reserve(void)
{
    if (reserve_base)
        return true;
    void *p = mmap(nullptr, reserve_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return false;
    reserve_base = reserve_cursor = (uintptr_t)p;
    return true;
}

/* io_mu held. 0 when the reservation is full. */
uintptr_t find_space(u64 span)
{
    uintptr_t end = reserve_base + reserve_size;
    // The first pass searches from the cursor to the end, the second from the start, so freed
    // ranges are reused only after the cursor has gone past the rest.
    for (int pass = 0; pass < 2; pass++) {
        uintptr_t at = pass ? reserve_base : reserve_cursor;
        auto it = maps.lower_bound(at);
        // The mapping before this point may reach over it, so the search starts at that mapping's
        // end, guard page included.
        if (it != maps.begin()) {
            auto prev = std::prev(it);
            uintptr_t pend = (prev->first & ~(page - 1)) + prev->second.span;
            if (pend > at)
                at = pend;
        }
        while (at + span <= end) {
            // First fit: the span goes in if it ends at or before the page where the next mapping
            // starts, or if no mapping follows.
            if (it == maps.end() || at + span <= (it->first & ~(page - 1))) {
                reserve_cursor = at + span;
                return at;
            }
            at = (it->first & ~(page - 1)) + it->second.span;
            ++it;
        }
    }
    return 0;
}

[[noreturn]] void io_bug(const char *what, const volatile void *addr)
{
    plat_dmesg_end_line();
    printk(KERN_ERR "%s: %p is not an MMIO mapping\n", what, (const void *)addr);
    BUG();
}

/* The mapping holding [addr, addr+width), with a reference on its card. */
iomap lookup(const char *what, const volatile void *addr, unsigned width)
{
    uintptr_t a = (uintptr_t)addr;
    std::lock_guard<std::mutex> lk(io_mu);
    // The first cookie above the address; the one just before it is the only mapping that can hold
    // the address.
    auto it = maps.upper_bound(a);
    if (it == maps.begin())
        io_bug(what, addr);
    --it;
    // The whole access must fit: with len 0x20, a 4-byte access at offset 0x1c passes and one at
    // 0x1d is a BUG.
    if (a + width > it->first + it->second.len)
        io_bug(what, addr);
    iomap m = it->second;
    m.bar_off += a - it->first;
    // Taken while io_mu still keeps the entry in the map; an iounmap right afterwards drops only
    // the mapping's own reference, so the caller's copy stays usable.
    plat_pci_get_impl(m.d);
    return m;
}

u64 io_read(const char *what, const volatile void *addr, unsigned width)
{
    iomap m = lookup(what, addr, width);
    // A card that is gone reads as all ones in the access width, as a PCI read that nobody answers
    // does.
    u64 v = width == 8 ? ~0ULL : 0xffffffffULL;
    {
        // Shared, so accesses from several threads can run side by side; present is tested and the
        // card called under one hold.
        std::shared_lock<std::shared_mutex> lk(plat_pci_card_mu);
        if (m.d->present)
            v = m.d->card.ops->mmio_read(m.d->card.card, m.bar, m.bar_off, width);
    }
    plat_pci_put_impl(m.d);
    return v;
}

void io_write(const char *what, volatile void *addr, unsigned width, u64 val)
{
    iomap m = lookup(what, addr, width);
    {
        std::shared_lock<std::shared_mutex> lk(plat_pci_card_mu);
        // A write to a card that is gone is dropped without a word.
        if (m.d->present)
            m.d->card.ops->mmio_write(m.d->card.card, m.bar, m.bar_off, width, val);
    }
    plat_pci_put_impl(m.d);
}

} // namespace

void __iomem *ioremap_nocache(u64 offset, unsigned long size)
{
    if (!size || plat_fail_check(PLAT_FAIL_IOREMAP, size, "ioremap_nocache"))
        return nullptr;
    int bar;
    // The reference on d ends up in the map entry, for iounmap to drop; each failure path below
    // has to drop it itself.
    plat_pci_impl *d = plat_pci_find_bar(offset, size, &bar);
    if (!d)
        return nullptr;
    const resource *r = &d->pdev.resource[bar];
    if (!(r->flags & IORESOURCE_MEM)) {
        plat_pci_put_impl(d);
        return nullptr;
    }
    // The cookie keeps the offset within the page. For offset 0x1010 and size 0x20, off is 0x10
    // and span is one page for the data plus one guard page, 0x2000.
    u64 off = offset & (page - 1);
    u64 span = ((off + size + page - 1) & ~(page - 1)) + page;
    std::lock_guard<std::mutex> lk(io_mu);
    uintptr_t base = reserve() ? find_space(span) : 0;
    if (!base) {
        plat_pci_put_impl(d);
        return nullptr;
    }
    maps[base + off] = iomap{size, span, d, bar, offset - r->start};
    return (void *)(base + off);
}

void __iomem *ioremap(u64 offset, unsigned long size)
{
    return ioremap_nocache(offset, size);
}

// Takes the exact cookie ioremap returned; an address further inside the mapping, or null, is a
// BUG.
void iounmap(volatile void __iomem *addr)
{
    plat_pci_impl *d;
    {
        std::lock_guard<std::mutex> lk(io_mu);
        auto it = maps.find((uintptr_t)addr);
        if (it == maps.end())
            io_bug("iounmap", addr);
        d = it->second.d;
        maps.erase(it);
    }
    // Dropped after io_mu is released, so whatever the last put does runs without that lock.
    plat_pci_put_impl(d);
}

u32 readl(const volatile void __iomem *addr)
{
    return (u32)io_read("readl", addr, 4);
}

void writel(u32 val, volatile void __iomem *addr)
{
    io_write("writel", addr, 4, val);
}

u64 readq(const volatile void __iomem *addr)
{
    return io_read("readq", addr, 8);
}

void writeq(u64 val, volatile void __iomem *addr)
{
    io_write("writeq", addr, 8, val);
}

// Tests the single byte at addr and takes no reference, so the answer can be stale once io_mu is
// released.
bool plat_is_iomem(const volatile void *addr)
{
    uintptr_t a = (uintptr_t)addr;
    std::lock_guard<std::mutex> lk(io_mu);
    auto it = maps.upper_bound(a);
    if (it == maps.begin())
        return false;
    --it;
    return a < it->first + it->second.len;
}

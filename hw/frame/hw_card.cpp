/* The card frame: config space, MMIO dispatch, MSI, DMA checks, knobs and
 * retained registers. */
#include "frame/hw_card.h"

#include "frame/hw_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// Points at the descriptor the caller registered and doesn't copy it, so the array given to
// hw_mmio_register must live as long as the card.
struct mmio_block {
    uint32_t start, end;            /* [start, end) */
    const hw_reg_desc *desc;
    void *ctx;
};

struct knob_entry {
    const hw_knob_desc *desc;
    void *ctx;
};

struct part_entry {
    const hw_part_desc *desc;
    void *ctx;
};

struct retained_entry {
    uint64_t *reg;
};

/* Config space offsets of the capabilities' registers. */
constexpr uint32_t msi_ctrl = hw_cap_msi + 2, msi_addr = hw_cap_msi + 4, msi_addr_hi = hw_cap_msi + 8,
                   msi_data = hw_cap_msi + 12;
// Works out to 0x6A for device status and 0x72 for link status, with the capability at 0x60.
constexpr uint32_t pcie_devsta = hw_cap_pcie + 0x0A, pcie_lnksta = hw_cap_pcie + 0x12;

} // namespace

// One lock guards config space, power, link, MSI, DMA map, knob and retained state. It isn't
// recursive, so handlers, sinks and hooks are called after it is released; they can then call back
// into the card. desc is set once at creation and read without the lock.
struct hw_card {
    hw_card_desc desc;
    mutable std::mutex lock;
    uint8_t cfg[hw_cfg_size];
    // A bit in neither wmask nor w1c is read-only to the host. put() sets both masks together with
    // the value.
    uint8_t wmask[hw_cfg_size];     /* bits a write sets */
    uint8_t w1c[hw_cfg_size];       /* bits a written 1 clears */
    hw_folder *folder = nullptr;
    bool powered = true;
    // Separate from powered, and not touched by a power cycle: a link taken down by the knob stays
    // down until the knob brings it up.
    bool link_up = true;
    // Blocks of one BAR never overlap. The lookup in mmio_route_of depends on both that and the
    // sort order.
    std::vector<mmio_block> blocks[hw_bars];    /* sorted by start */
    hw_msi_sink msi_sink{};
    hw_msi_stats msi_stats{};
    // How many further sendable messages hw_msi_raise swallows before it delivers again.
    uint64_t drop_irqs = 0;
    bool memory_stuck_off = false;      /* knob: the command memory bit does not take */
    hw_dma_map dma_map{};
    std::map<std::string, knob_entry> knobs;
    std::map<std::string, retained_entry> retained;
    std::vector<part_entry> parts;      /* in the order added */
};

/* ---- Config space ----------------------------------------------------------- */

static void put(hw_card *c, uint32_t off, unsigned width, uint32_t val, uint32_t wm = 0, uint32_t w1c = 0)
{
    // Lays the value out little-endian. It replaces the masks too, so a later put() on a live
    // register has to pass that register's masks again or the host loses write access to it.
    for (unsigned i = 0; i < width; i++) {
        c->cfg[off + i] = (uint8_t)(val >> (8 * i));
        c->wmask[off + i] = (uint8_t)(wm >> (8 * i));
        c->w1c[off + i] = (uint8_t)(w1c >> (8 * i));
    }
}

// Rebuilds the whole of config space from desc, dropping whatever the host had programmed: BAR
// addresses, the command register, MSI setup. The caller must hold the lock once the card is
// shared.
static void cfg_power_on(hw_card *c)
{
    const hw_card_desc &d = c->desc;
    memset(c->cfg, 0, sizeof(c->cfg));
    memset(c->wmask, 0, sizeof(c->wmask));
    memset(c->w1c, 0, sizeof(c->w1c));
    bool any_io = false;
    for (const hw_bar_desc &b : d.bar)
        any_io |= b.size && b.io;
    put(c, 0x00, 2, d.vendor);
    put(c, 0x02, 2, d.device);
    // Command starts at 0, so memory decoding and bus mastering are off until the host enables
    // them. The I/O enable bit is writable only if some BAR is an I/O BAR.
    put(c, 0x04, 2, 0, hw_cmd_memory | hw_cmd_master | (any_io ? 1 : 0));
    // Status bit 4 announces a capability list, without which a host would not follow the pointer
    // at 0x34.
    put(c, 0x06, 2, 1u << 4);
    put(c, 0x08, 1, d.revision);
    put(c, 0x09, 3, d.class_code);
    for (int i = 0; i < hw_bars; i++) {
        const hw_bar_desc &b = d.bar[i];
        if (!b.size)
            continue;
        uint32_t flags = b.io ? 1u : (b.prefetch ? 8u : 0u);
        // Address bits below the BAR size are read-only, which is how a host sizes it. For a 64 KB
        // memory BAR the mask is 0xFFFF0000, so writing all ones reads back 0xFFFF0000 plus the
        // flag bits. The low 4 bits (2 for I/O) are kept for flags even on a tiny BAR.
        uint32_t addr_mask = ~(b.size - 1) & (b.io ? ~3u : ~15u);
        put(c, 0x10 + 4 * i, 4, (b.start.value_or(0) & addr_mask) | flags, addr_mask);
    }
    put(c, 0x2C, 2, d.subsystem_vendor);
    put(c, 0x2E, 2, d.subsystem_device);
    put(c, 0x34, 1, hw_cap_pm);
    put(c, 0x3C, 1, 0, 0xFF);
    put(c, 0x3D, 1, 1);

    put(c, hw_cap_pm, 1, 0x01);
    // Capabilities chain 0x40, 0x50, 0x60. Without MSI the list goes straight from 0x40 to 0x60,
    // and 0x50 stays zero.
    put(c, hw_cap_pm + 1, 1, d.msi ? hw_cap_msi : hw_cap_pcie);
    put(c, hw_cap_pm + 2, 2, 0x0003);
    put(c, hw_cap_pm + 4, 2, 0, 0x0003);
    if (d.msi) {
        put(c, hw_cap_msi, 1, 0x05);
        put(c, hw_cap_msi + 1, 1, hw_cap_pcie);
        put(c, msi_ctrl, 2, 1u << 7, 0x0001);       /* 64-bit, one message */
        put(c, msi_addr, 4, 0, 0xFFFFFFFC);
        put(c, msi_addr_hi, 4, 0, 0xFFFFFFFF);
        put(c, msi_data, 2, 0, 0xFFFF);
    }
    // Speed goes in bits 0-3 and width in bits 4-9, a layout link capabilities and link status
    // share. Speed 3 with width 4 gives 0x43.
    uint32_t link = (d.link_speed & 0xFu) | ((d.link_width & 0x3Fu) << 4);
    put(c, hw_cap_pcie, 1, 0x10);
    put(c, hw_cap_pcie + 1, 1, 0);
    put(c, hw_cap_pcie + 2, 2, 0x0002);             /* version 2, endpoint */
    put(c, hw_cap_pcie + 8, 2, 0, 0x7FFF);
    // No bit is plainly writable here: the four error bits can only be cleared by the host, by
    // writing 1.
    put(c, pcie_devsta, 2, 0, 0, 0x000F);
    put(c, hw_cap_pcie + 0x0C, 4, link);
    put(c, hw_cap_pcie + 0x10, 2, 0, 0x0FFF);
    put(c, pcie_lnksta, 2, link);
}

static uint32_t get(const hw_card *c, uint32_t off, unsigned width)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < width; i++)
        v |= (uint32_t)c->cfg[off + i] << (8 * i);
    return v;
}

// Width is tested before the modulo, so a width of 0 can't divide by zero. Alignment with off <
// 4096 also proves that the access ends inside the array. Call it without the lock, as it may
// raise a hard error.
static bool cfg_access_ok(hw_card *c, const char *what, uint32_t off, unsigned width)
{
    if ((width == 1 || width == 2 || width == 4) && off < hw_cfg_size && off % width == 0)
        return true;
    hw_hard_error(c, "config %s of %u bytes at 0x%x", what, width, off);
    return false;
}

uint32_t hw_cfg_read(hw_card *c, uint32_t off, unsigned width)
{
    // Width 4 is split off because shifting a 32-bit value by 32 is undefined. Width 2 gives
    // 0xFFFF.
    uint32_t ones = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    if (!cfg_access_ok(c, "read", off, width))
        return ones;
    std::lock_guard<std::mutex> g(c->lock);
    if (!c->powered || !c->link_up)
        return ones;
    return get(c, off, width);
}

void hw_cfg_write(hw_card *c, uint32_t off, unsigned width, uint32_t val)
{
    if (!cfg_access_ok(c, "write", off, width))
        return;
    std::lock_guard<std::mutex> g(c->lock);
    if (!c->powered || !c->link_up)
        return;
    for (unsigned i = 0; i < width; i++) {
        uint8_t b = (uint8_t)(val >> (8 * i));
        uint8_t &cur = c->cfg[off + i];
        // Merges byte by byte: writable bits come from the host, the others keep their value.
        cur = (uint8_t)((cur & ~c->wmask[off + i]) | (b & c->wmask[off + i]));
        // A written 1 clears, a written 0 leaves alone. Device status 0x05 written with 0x01
        // becomes 0x04.
        cur = (uint8_t)(cur & ~(b & c->w1c[off + i]));
    }
    // True only for writes that cover byte 0x04, the low command byte. The bit is taken out again
    // after the merge, so the host's other command bits still take effect.
    if (c->memory_stuck_off && off <= 0x04 && off + width > 0x04)
        c->cfg[0x04] &= (uint8_t)~hw_cmd_memory;
}

void hw_cfg_report_error(hw_card *c, uint16_t bits)
{
    std::lock_guard<std::mutex> g(c->lock);
    // ORs into what is pending, so earlier errors stay until the host clears them. The 0x000F
    // keeps the bits write-1-to-clear.
    put(c, pcie_devsta, 2, get(c, pcie_devsta, 2) | (bits & 0xF), 0, 0x000F);
}

// Takes no lock itself; callers hold it.
static uint16_t command(const hw_card *c)
{
    return (uint16_t)get(c, 0x04, 2);
}

/* ---- Construction ------------------------------------------------------------ */

static void register_frame_knobs(hw_card *c);

hw_card *hw_card_create(const hw_card_desc &desc)
{
    hw_card *c = new hw_card;
    c->desc = desc;
    // Needs desc in place, since every power-on value comes from it.
    cfg_power_on(c);
    register_frame_knobs(c);
    return c;
}

void hw_card_destroy(hw_card *c)
{
    // Parts go in reverse order of adding, so a part is destroyed before the ones added ahead of
    // it. The card itself is still whole while they run.
    for (auto it = c->parts.rbegin(); it != c->parts.rend(); ++it)
        it->desc->destroy(it->ctx);
    delete c;
}

std::string hw_card_name(const hw_card *c)
{
    return c->desc.name;
}

hw_start hw_card_start(const hw_card *c)
{
    return c->desc.start;
}

// Null for an index out of range and for a BAR of size 0. The pointer leads into the card and is
// good until the card is destroyed.
const hw_bar_desc *hw_card_bar(const hw_card *c, int bar)
{
    if (bar < 0 || bar >= hw_bars || !c->desc.bar[bar].size)
        return nullptr;
    return &c->desc.bar[bar];
}

void hw_card_set_folder(hw_card *c, hw_folder *folder)
{
    c->folder = folder;
}

hw_folder *hw_card_folder(const hw_card *c)
{
    return c->folder;
}

void hw_card_set_power(hw_card *c, bool on)
{
    bool changed;
    {
        std::lock_guard<std::mutex> g(c->lock);
        // Setting the state it already has is a no-op: config space is kept and the parts aren't
        // told.
        changed = on != c->powered;
        if (on && !c->powered)
            cfg_power_on(c);
        c->powered = on;
    }
    // Parts are told after the new state is in place and with the lock released, in the order they
    // were added.
    if (changed)
        for (const part_entry &p : c->parts)
            if (p.desc->power)
                p.desc->power(c, p.ctx, on);
}

int hw_part_add(hw_card *c, const hw_part_desc *part, void *ctx)
{
    std::lock_guard<std::mutex> g(c->lock);
    for (const part_entry &p : c->parts)
        if (strcmp(p.desc->name, part->name) == 0)
            return -EEXIST;
    // Only a part that got this far is owned by the card. After -EEXIST the ctx is still the
    // caller's to free.
    c->parts.push_back({part, ctx});
    return 0;
}

void *hw_part_find(const hw_card *c, const char *name)
{
    std::lock_guard<std::mutex> g(c->lock);
    /* A part looks itself up by the literal it registered under: the
     * pointer matches without comparing every part's name on a hot path. */
    for (const part_entry &p : c->parts)
        if (p.desc->name == name)
            return p.ctx;
    for (const part_entry &p : c->parts)
        if (strcmp(p.desc->name, name) == 0)
            return p.ctx;
    return nullptr;
}

// The hook is shared by all cards in the process, hence a lock of its own and not the card's.
static std::mutex power_cut_lock;
static std::function<void(const hw_card *)> power_cut_hook;

void hw_set_power_cut_hook(std::function<void(const hw_card *card)> hook)
{
    std::lock_guard<std::mutex> g(power_cut_lock);
    power_cut_hook = std::move(hook);
}

void hw_power_cut(const hw_card *c)
{
    std::function<void(const hw_card *)> hook;
    {
        std::lock_guard<std::mutex> g(power_cut_lock);
        // Runs a copy outside the lock, so the hook may itself install another hook without
        // deadlocking.
        hook = power_cut_hook;
    }
    if (hook)
        hook(c);
    else
        hw_hard_error(c, "power cut with no host to cut it");
}

bool hw_card_powered(const hw_card *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->powered;
}

bool hw_card_link_up(const hw_card *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->link_up;
}

/* ---- MMIO ------------------------------------------------------------------------ */

int hw_mmio_register(hw_card *c, int bar, const hw_reg_desc *regs, size_t n, void *ctx)
{
    /* Blocks may hang on an I/O BAR0 (card.conf's bar0_io); no access reaches them. */
    const hw_bar_desc *b = hw_card_bar(c, bar);
    if (!b)
        return -EINVAL;
    std::lock_guard<std::mutex> g(c->lock);
    // Works on a copy and swaps it in at the end, so a bad entry anywhere in the array leaves the
    // BAR as it was. The copy also holds this call's earlier entries, so overlaps within the array
    // are caught.
    std::vector<mmio_block> next = c->blocks[bar];
    for (size_t i = 0; i < n; i++) {
        const hw_reg_desc &r = regs[i];
        // Compares by subtraction so that offset + len can't wrap. In a 0x1000-byte BAR, offset
        // 0xFF0 with length 0x20 fails because only 0x10 bytes are left.
        if (!r.len || r.offset >= b->size || r.len > b->size - r.offset)
            return -EINVAL;
        mmio_block nb{r.offset, r.offset + r.len, &r, ctx};
        // Ranges are half open: a block ending at 0x14 and one starting at 0x14 can coexist.
        for (const mmio_block &o : next)
            if (nb.start < o.end && o.start < nb.end)
                return -EEXIST;
        next.push_back(nb);
    }
    std::sort(next.begin(), next.end(), [](const mmio_block &a, const mmio_block &b2) { return a.start < b2.start; });
    c->blocks[bar] = std::move(next);
    return 0;
}

// BAD is a hard error with *why filled in, OFF reads all ones or drops the write, BLOCK means *out
// holds the block to call.
enum mmio_route { MMIO_BAD, MMIO_OFF, MMIO_BLOCK };

/* Decides under the lock what an access does; hard errors are raised by the
 * caller once the lock is dropped. */
static mmio_route mmio_route_of(hw_card *c, int bar, uint64_t off, unsigned width, mmio_block *out,
                                std::string *why)
{
    const hw_bar_desc *b = hw_card_bar(c, bar);
    if (!b || b->io) {
        *why = "no memory BAR";
        return MMIO_BAD;
    }
    if (width != 4 && width != 8) {
        *why = "width not 4 or 8";
        return MMIO_BAD;
    }
    if (off % width) {
        *why = "misaligned";
        return MMIO_BAD;
    }
    // Past this check off is below a 32-bit size, so the handlers' 32-bit offset argument loses
    // nothing.
    if (off >= b->size || width > b->size - off) {
        *why = "outside the BAR";
        return MMIO_BAD;
    }
    std::lock_guard<std::mutex> g(c->lock);
    // Comes after the shape checks, so a misaligned or out-of-range access is a hard error even on
    // a card that is off.
    if (!c->powered || !c->link_up || !(command(c) & hw_cmd_memory))
        return MMIO_OFF;
    const std::vector<mmio_block> &bl = c->blocks[bar];
    // Finds the first block starting above off. With blocks [0x00,0x10) and [0x20,0x24), offset
    // 0x08 gives below = 0x00 and above = 0x20, and an 8-byte access fits the first. At 0x20, 8
    // bytes would end at 0x28, past 0x24, and are refused as straddling.
    auto it = std::upper_bound(bl.begin(), bl.end(), off,
                               [](uint64_t o, const mmio_block &m) { return o < m.start; });
    /* The block starting at or below off, and the next one. */
    const mmio_block *below = it == bl.begin() ? nullptr : &*(it - 1);
    const mmio_block *above = it == bl.end() ? nullptr : &*it;
    if (below && off < below->end) {
        if (off + width > below->end) {
            *why = "straddles the end of a register block";
            return MMIO_BAD;
        }
        *out = *below;
        return MMIO_BLOCK;
    }
    // Catches an access that begins in a gap and runs into a block: 8 bytes at 0x18 reach 0x20, so
    // a block at 0x1C is hit halfway.
    if (above && off + width > above->start) {
        *why = "straddles the start of a register block";
        return MMIO_BAD;
    }
    /* Reserved space a real card decodes is a register block of its own
     * (reading 0); anywhere else nothing answers. */
    *why = "no register there";
    return MMIO_BAD;
}

uint64_t hw_mmio_read(hw_card *c, int bar, uint64_t off, unsigned width)
{
    uint64_t ones = width == 4 ? 0xFFFFFFFFull : ~0ull;
    mmio_block blk;
    std::string why;
    switch (mmio_route_of(c, bar, off, width, &blk, &why)) {
    case MMIO_BAD:
        hw_hard_error(c, "MMIO read of %u bytes at BAR%d offset 0x%llx: %s", width, bar, (unsigned long long)off,
                      why.c_str());
        return ones;
    case MMIO_OFF:
        return ones;
    case MMIO_BLOCK:
        break;
    }
    if (!blk.desc->read) {
        hw_hard_error(c, "MMIO read of %u bytes at BAR%d offset 0x%llx: write-only register", width, bar,
                      (unsigned long long)off);
        return ones;
    }
    // The handler gets the offset from the BAR's start, not from the block's, and runs without the
    // card lock, so it may raise an MSI or start a DMA.
    uint64_t v = blk.desc->read(c, blk.ctx, (uint32_t)off, width);
    return width == 4 ? (v & 0xFFFFFFFFull) : v;
}

void hw_mmio_write(hw_card *c, int bar, uint64_t off, unsigned width, uint64_t val)
{
    mmio_block blk;
    std::string why;
    switch (mmio_route_of(c, bar, off, width, &blk, &why)) {
    case MMIO_BAD:
        hw_hard_error(c, "MMIO write of %u bytes at BAR%d offset 0x%llx: %s", width, bar, (unsigned long long)off,
                      why.c_str());
        return;
    case MMIO_OFF:
        return;
    case MMIO_BLOCK:
        break;
    }
    if (!blk.desc->write) {
        hw_hard_error(c, "MMIO write of %u bytes at BAR%d offset 0x%llx: read-only register", width, bar,
                      (unsigned long long)off);
        return;
    }
    // For a 4-byte write the upper half of val is cut off, so handlers never see stray high bits.
    blk.desc->write(c, blk.ctx, (uint32_t)off, width, width == 4 ? (val & 0xFFFFFFFFull) : val);
}

/* ---- MSI --------------------------------------------------------------------------- */

void hw_card_set_msi_sink(hw_card *c, const hw_msi_sink &sink)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->msi_sink = sink;
}

bool hw_msi_raise(hw_card *c)
{
    hw_msi_sink sink;
    uint64_t addr;
    uint32_t data;
    {
        std::lock_guard<std::mutex> g(c->lock);
        bool enabled = c->desc.msi && (get(c, msi_ctrl, 2) & 1);
        // Tested before the drop count, so an interrupt that could not have been sent doesn't use
        // up a drop.
        if (!c->powered || !c->link_up || !enabled || !(command(c) & hw_cmd_master) || !c->msi_sink.deliver) {
            c->msi_stats.suppressed++;
            return false;
        }
        if (c->drop_irqs) {
            c->drop_irqs--;
            c->msi_stats.dropped++;
            return false;
        }
        c->msi_stats.sent++;
        // Sink, address and data are taken in one locked step, so a host reprogramming MSI
        // meanwhile can't mix old and new halves.
        sink = c->msi_sink;
        addr = get(c, msi_addr, 4) | ((uint64_t)get(c, msi_addr_hi, 4) << 32);
        data = get(c, msi_data, 2);
    }
    // Delivered outside the lock, since the sink may call back into the card. The message already
    // counts as sent.
    sink.deliver(sink.ctx, c, addr, data);
    return true;
}

hw_msi_stats hw_msi_get_stats(hw_card *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->msi_stats;
}

/* ---- DMA ------------------------------------------------------------------------------- */

void hw_card_set_dma_map(hw_card *c, const hw_dma_map &map)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->dma_map = map;
}

/* The host memory of [bus, bus+len) for a transfer needing `need`; null after
 * a hard error or with the link down (*rc says which). */
static void *dma_check(hw_card *c, const char *what, uint64_t bus, size_t len, hw_dma_dir need, int *rc)
{
    hw_dma_map map;
    const char *why = nullptr;
    {
        std::lock_guard<std::mutex> g(c->lock);
        map = c->dma_map;
        // Power is checked first, so a dead card is a hard error even when its link is down too.
        // Link down alone is an expected condition: -EIO with no hard error.
        if (!c->powered)
            why = "card not powered";
        else if (!c->link_up) {
            *rc = -EIO;
            return nullptr;
        } else if (!(command(c) & hw_cmd_master))
            why = "bus mastering off";
    }
    hw_dma_mapping m{};
    // The platform's lookup runs without the card lock. A map with no find function counts as
    // holding no address.
    if (!why && !(map.find && map.find(map.ctx, c, bus, &m)))
        why = "no mapping holds the address";
    // Written with subtractions so that large addresses or lengths can't wrap. For a mapping at
    // 0x1000 of 0x200 bytes, a transfer at 0x11F0 of 0x20 bytes has offset 0x1F0 and only 0x10
    // bytes left, so it is refused.
    if (!why && (bus < m.bus || bus - m.bus > m.len || len > m.len - (bus - m.bus)))
        why = "crosses the end of its mapping";
    // Directions are bit flags: a bidirectional mapping (3) passes for both 1 and 2.
    if (!why && !(m.dir & need))
        why = "mapping's direction does not allow it";
    if (why) {
        hw_hard_error(c, "DMA %s bus 0x%llx length %zu: %s", what, (unsigned long long)bus, len, why);
        *rc = -EFAULT;
        return nullptr;
    }
    return static_cast<char *>(m.host) + (bus - m.bus);
}

int hw_dma_read(hw_card *c, uint64_t bus, void *dst, size_t len)
{
    int rc = 0;
    void *host = dma_check(c, "read", bus, len, HW_DMA_TO_DEVICE, &rc);
    if (!host)
        return rc;
    // Reached only once the whole range has passed, so a refused read leaves dst untouched.
    memcpy(dst, host, len);
    return 0;
}

namespace {

/* One naturally aligned word of a DMA write, stored as the bus would: whole. */
template <typename T> bool dma_store_word(char *&dst, const char *&src, size_t &len)
{
    // Declines without moving anything when too few bytes are left or dst isn't aligned for T; the
    // caller then tries a smaller word.
    if (len < sizeof(T) || reinterpret_cast<uintptr_t>(dst) % sizeof(T))
        return false;
    T v;
    // Only dst is checked for alignment; src may sit anywhere, so it is loaded through memcpy.
    memcpy(&v, src, sizeof(T));
    /* The builtin, not atomic_ref: the same store, without the calls an
     * unoptimised build makes per word. */
    __atomic_store_n(reinterpret_cast<T *>(dst), v, __ATOMIC_RELEASE);
    dst += sizeof(T);
    src += sizeof(T);
    len -= sizeof(T);
    return true;
}

} // namespace

int hw_dma_write(hw_card *c, uint64_t bus, const void *src, size_t len)
{
    int rc = 0;
    void *host = dma_check(c, "write", bus, len, HW_DMA_FROM_DEVICE, &rc);
    if (!host)
        return rc;
    /* The host polls words the card writes (completion entries, responses):
     * each lands whole and after what the card wrote before it. */
    char *d = static_cast<char *>(host);
    const char *s = static_cast<const char *>(src);
    // Takes the widest word that fits at each step, in rising address order. With dst ending in 6
    // and 13 bytes to go, it stores 2, 8, 2 and 1 bytes. The byte case always succeeds, so the
    // loop ends.
    while (len)
        if (!dma_store_word<uint64_t>(d, s, len) && !dma_store_word<uint32_t>(d, s, len) &&
            !dma_store_word<uint16_t>(d, s, len))
            dma_store_word<uint8_t>(d, s, len);
    return 0;
}

/* ---- Knobs ------------------------------------------------------------------------------ */

int hw_knob_register(hw_card *c, const hw_knob_desc *knob, void *ctx)
{
    std::lock_guard<std::mutex> g(c->lock);
    // emplace leaves an existing entry alone, so the first knob of a name wins. The descriptor is
    // kept by pointer and must outlive the card.
    return c->knobs.emplace(knob->name, knob_entry{knob, ctx}).second ? 0 : -EEXIST;
}

int hw_knob_set(hw_card *c, const std::string &name, const std::vector<std::string> &args, std::string *err)
{
    knob_entry k;
    {
        std::lock_guard<std::mutex> g(c->lock);
        auto it = c->knobs.find(name);
        if (it == c->knobs.end()) {
            *err = "unknown fault knob '" + name + "'";
            return -ENOENT;
        }
        // Copied out so that set and clear run unlocked; the frame's own knob handlers take the
        // lock themselves.
        k = it->second;
    }
    /* A one-shot knob has nothing to clear: its own parser answers "off". */
    if (args.size() == 1 && args[0] == "off" && k.desc->clear) {
        k.desc->clear(c, k.ctx);
        return 0;
    }
    std::string why;
    int rc = k.desc->set(c, k.ctx, args, &why);
    // Wraps the knob's bare reason. "drop-irq x" yields "drop-irq x: takes a count of 1 or more
    // (usage: drop-irq N)".
    if (rc) {
        std::string given;
        for (const std::string &a : args)
            given += " " + a;
        *err = name + given + ": " + why + " (usage: " + name + " " + k.desc->usage + ")";
    }
    return rc;
}

std::vector<std::string> hw_knob_list(hw_card *c)
{
    std::vector<knob_entry> ks;
    {
        std::lock_guard<std::mutex> g(c->lock);
        // The map iterates by name, which gives the list its order. show is called later,
        // unlocked, because it may take the lock.
        for (const auto &kv : c->knobs)
            ks.push_back(kv.second);
    }
    std::vector<std::string> out;
    for (const knob_entry &k : ks)
        out.push_back(std::string(k.desc->name) + " " + k.desc->usage + ": " + k.desc->show(c, k.ctx));
    return out;
}

/* Frame knobs: the link, interrupts and PCI Express errors. */

static bool parse_count(const std::string &s, uint64_t *n)
{
    // At most 9 digits, so the value can't overflow. Signs, spaces and an empty string are refused
    // here, and zero by the return below.
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *n = strtoull(s.c_str(), nullptr, 10);
    return *n > 0;
}

static int link_down_set(hw_card *c, void *, const std::vector<std::string> &args, std::string *err)
{
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
        *err = "takes on or off";
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(c->lock);
    // Only the flag changes: config space keeps its contents and is visible again when the link
    // returns, unlike after a power cycle.
    c->link_up = args[0] == "off";
    return 0;
}

static void link_down_clear(hw_card *c, void *)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->link_up = true;
}

static std::string link_down_show(hw_card *c, void *)
{
    return hw_card_link_up(c) ? "off" : "on";
}

static int raise_irq_set(hw_card *c, void *, const std::vector<std::string> &args, std::string *err)
{
    uint64_t n = 1;
    if (args.size() > 1 || (args.size() == 1 && !parse_count(args[0], &n))) {
        *err = "takes an optional count of 1 or more";
        return -EINVAL;
    }
    // Each one takes the normal path, so it may be suppressed or eaten by drop-irq; the knob
    // reports success either way, and the statistics show what happened.
    while (n--)
        hw_msi_raise(c);
    return 0;
}

/* A one-shot: nothing stays set. */
static void raise_irq_clear(hw_card *, void *) {}

static std::string raise_irq_show(hw_card *c, void *)
{
    hw_msi_stats s = hw_msi_get_stats(c);
    return std::to_string(s.sent) + " sent, " + std::to_string(s.suppressed) + " suppressed";
}

static int drop_irq_set(hw_card *c, void *, const std::vector<std::string> &args, std::string *err)
{
    uint64_t n;
    if (args.size() != 1 || !parse_count(args[0], &n)) {
        *err = "takes a count of 1 or more";
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(c->lock);
    // Replaces the remaining count and doesn't add to it: setting 3 with 5 left gives 3.
    c->drop_irqs = n;
    return 0;
}

static void drop_irq_clear(hw_card *c, void *)
{
    std::lock_guard<std::mutex> g(c->lock);
    // The total of messages already dropped is kept.
    c->drop_irqs = 0;
}

static std::string drop_irq_show(hw_card *c, void *)
{
    std::lock_guard<std::mutex> g(c->lock);
    return std::to_string(c->drop_irqs) + " to drop, " + std::to_string(c->msi_stats.dropped) + " dropped";
}

// Shared by the setter and the display, so a name accepted as input is the name shown.
static const struct { const char *name; uint16_t bit; } pcie_errors[] = {
    {"ce", hw_devsta_ce}, {"nfe", hw_devsta_nfe}, {"fe", hw_devsta_fe}, {"ur", hw_devsta_ur},
};

static void pcie_error_clear(hw_card *c, void *)
{
    std::lock_guard<std::mutex> g(c->lock);
    // Clears the four error bits directly, as a host write of 0xF would, but also while the link
    // is down.
    put(c, pcie_devsta, 2, get(c, pcie_devsta, 2) & ~0xFu, 0, 0x000F);
}

static int pcie_error_set(hw_card *c, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    if (args.size() == 1) {
        if (args[0] == "clear") {
            pcie_error_clear(c, ctx);
            return 0;
        }
        for (const auto &e : pcie_errors)
            if (args[0] == e.name) {
                hw_cfg_report_error(c, e.bit);
                return 0;
            }
    }
    *err = "takes one of ce, nfe, fe, ur, clear";
    return -EINVAL;
}

static std::string pcie_error_show(hw_card *c, void *)
{
    std::lock_guard<std::mutex> g(c->lock);
    uint32_t bits = get(c, pcie_devsta, 2);
    std::string s;
    // Lists pending bits in table order: after ce and ur the register holds 0x09 and this prints
    // "ce,ur".
    for (const auto &e : pcie_errors)
        if (bits & e.bit)
            s += (s.empty() ? "" : ",") + std::string(e.name);
    return s.empty() ? "none" : s;
}

static int memory_off_set(hw_card *c, void *, const std::vector<std::string> &args, std::string *err)
{
    // "off" doesn't arrive here: hw_knob_set sends it to memory_off_clear.
    if (args.size() != 1 || args[0] != "on") {
        *err = "takes on or off";
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(c->lock);
    c->memory_stuck_off = true;
    // The flag only acts on later config writes, so a memory bit already on has to be taken off
    // here. MMIO then reads all ones at once.
    c->cfg[0x04] &= (uint8_t)~hw_cmd_memory;
    return 0;
}

static void memory_off_clear(hw_card *c, void *)
{
    std::lock_guard<std::mutex> g(c->lock);
    // Doesn't switch memory decoding back on; the host has to write the command register again.
    c->memory_stuck_off = false;
}

static std::string memory_off_show(hw_card *c, void *)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->memory_stuck_off ? "on" : "off";
}

// Every entry has a clear function, so "off" works on each of them, pcie-error included. Static,
// because the cards keep pointers to the entries.
static const hw_knob_desc frame_knobs[] = {
    {"pci-memory-off", "on|off", memory_off_set, memory_off_clear, memory_off_show},
    {"link-down", "on|off", link_down_set, link_down_clear, link_down_show},
    {"raise-irq", "[N]", raise_irq_set, raise_irq_clear, raise_irq_show},
    {"drop-irq", "N", drop_irq_set, drop_irq_clear, drop_irq_show},
    {"pcie-error", "ce|nfe|fe|ur|clear", pcie_error_set, pcie_error_clear, pcie_error_show},
};

static void register_frame_knobs(hw_card *c)
{
    for (const hw_knob_desc &k : frame_knobs)
        hw_knob_register(c, &k, nullptr);
}

/* ---- Retained registers ----------------------------------------------------------------- */

void hw_retain(hw_card *c, const char *name, bool reboot_proof, uint64_t *reg, uint64_t power_on)
{
    std::lock_guard<std::mutex> g(c->lock);
    // A reload restores every register, a reboot only the reboot-proof ones, and a power cycle
    // none.
    bool restore = c->desc.start == HW_START_RELOAD || (c->desc.start == HW_START_REBOOT && reboot_proof);
    *reg = power_on;
    // A register with no saved value under its name keeps power_on.
    if (restore)
        for (const auto &s : c->desc.saved)
            if (s.first == name)
                *reg = s.second;
    // Stores the address and not the value, so reg must stay valid for as long as values may be
    // collected. Registering a name again redirects it to the new register.
    c->retained[name] = retained_entry{reg};
}

std::vector<std::pair<std::string, uint64_t>> hw_retained_values(hw_card *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    std::vector<std::pair<std::string, uint64_t>> out;
    // Reads through the stored pointers now, so the result holds the current values, sorted by
    // name.
    for (const auto &kv : c->retained)
        out.emplace_back(kv.first, *kv.second.reg);
    return out;
}

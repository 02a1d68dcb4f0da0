/* Wires a modelled card to the PCI bus: the bus calls into the card's config
 * space and registers, and the card's messages and DMA come back through
 * the slot. */

#include <cstdint>
#include <mutex>

#include "bus/plat_bus.h"
#include "frame/hw_card.h"
#include "frame/hw_log.h"
#include "kplat/dma.h"
#include "kplat/host.h"

namespace {

// Guards the slot table only. It is released before the bus is called, because plugging and
// unplugging run driver code, which can take long and call back into the card.
std::mutex bus_cards_mu;
hw_card *cards[PLAT_PCI_SLOTS];

u32 cfg_read(void *card, u32 off, unsigned width)
{
    return hw_cfg_read((hw_card *)card, off, width);
}

void cfg_write(void *card, u32 off, unsigned width, u32 val)
{
    hw_cfg_write((hw_card *)card, off, width, val);
}

u64 mmio_read(void *card, int bar, u64 off, unsigned width)
{
    return hw_mmio_read((hw_card *)card, bar, off, width);
}

void mmio_write(void *card, int bar, u64 off, unsigned width, u64 val)
{
    hw_mmio_write((hw_card *)card, bar, off, width, val);
}

void hard_error(void *card, const char *what)
{
    // The text goes in as an argument, so a percent sign in it is not taken for a format.
    hw_hard_error((hw_card *)card, "%s", what);
}

const plat_pci_card_ops card_ops = {cfg_read, cfg_write, mmio_read, mmio_write, hard_error};

int slot_of(void *ctx)
{
    // ctx is the slot number itself, not an address. Slot 0 therefore arrives as a null pointer
    // and is valid.
    return (int)(intptr_t)ctx;
}

void deliver(void *ctx, hw_card *card, uint64_t addr, uint32_t data)
{
    (void)card;
    (void)addr;
    (void)data;
    // The slot alone selects the receiver; the message's address and data play no part.
    plat_pci_msi_deliver(slot_of(ctx));
}

hw_dma_dir hw_dir(int dir)
{
    switch (dir) {
    case DMA_TO_DEVICE: return HW_DMA_TO_DEVICE;
    case DMA_FROM_DEVICE: return HW_DMA_FROM_DEVICE;
    // Any direction other than the two above is treated as bidirectional.
    default: return HW_DMA_BIDIRECTIONAL;
    }
}

bool dma_find(void *ctx, hw_card *card, uint64_t bus, hw_dma_mapping *m)
{
    (void)card;
    plat_dma_mapping pm;
    // On a miss *m stays unwritten, so the caller may read it only after true.
    if (!plat_pci_dma_find(slot_of(ctx), bus, &pm))
        return false;
    *m = hw_dma_mapping{pm.bus, pm.len, hw_dir(pm.dir), pm.host};
    return true;
}

} // namespace

int plat_bus_plug(hw_card *card, int slot, unsigned dma_bits, unsigned coherent_bits)
{
    if (slot < 0 || slot >= PLAT_PCI_SLOTS || !card)
        return -EINVAL;
    {
        std::lock_guard<std::mutex> lk(bus_cards_mu);
        if (cards[slot])
            return -EBUSY;
        // The slot is claimed before the bus is involved, so a second plug into it gets -EBUSY
        // even while the first is still probing.
        cards[slot] = card;
    }
    void *ctx = (void *)(intptr_t)slot;
    // Both hooks are in place before plat_pci_plug, since a driver's probe may already start DMA
    // or wait for an interrupt.
    hw_card_set_msi_sink(card, hw_msi_sink{deliver, ctx});
    hw_card_set_dma_map(card, hw_dma_map{dma_find, ctx});
    plat_pci_card pc{&card_ops, card, 0, dma_bits, coherent_bits};
    for (int i = 0; i < hw_bars; i++) {
        const hw_bar_desc *b = hw_card_bar(card, i);
        // One bit for each BAR with a preset address: BARs 0 and 2 give 0b101 = 5.
        if (b && b->start)
            pc.fixed_bars |= 1U << i;
    }
    int rc = plat_pci_plug(slot, pc);
    if (rc) {
        // Undoes the steps in reverse, freeing the slot last, so no new card can enter while this
        // one is still wired to it.
        hw_card_set_msi_sink(card, hw_msi_sink{});
        hw_card_set_dma_map(card, hw_dma_map{});
        std::lock_guard<std::mutex> lk(bus_cards_mu);
        cards[slot] = nullptr;
    }
    return rc;
}

int plat_bus_unplug(int slot)
{
    // A slot number out of range also yields null, so it ends in -ENOENT here, not in -EINVAL as
    // when plugging.
    hw_card *card = plat_bus_card(slot);
    if (!card)
        return -ENOENT;
    /* The driver's remove may still talk to the card. */
    int rc = plat_pci_unplug(slot);
    hw_card_set_msi_sink(card, hw_msi_sink{});
    hw_card_set_dma_map(card, hw_dma_map{});
    std::lock_guard<std::mutex> lk(bus_cards_mu);
    // The slot is emptied whatever the bus answered; rc only reports that answer.
    cards[slot] = nullptr;
    return rc;
}

hw_card *plat_bus_card(int slot)
{
    if (slot < 0 || slot >= PLAT_PCI_SLOTS)
        return nullptr;
    std::lock_guard<std::mutex> lk(bus_cards_mu);
    return cards[slot];
}

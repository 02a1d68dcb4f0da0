/* The bridge between the kernel services' PCI bus and the hardware model:
 * a modelled card goes into a bus slot with its config space, BARs, MSI and
 * DMA wired to the platform. vmhost and in-process tests use it; driver
 * code never does. */
#pragma once

struct hw_card;

/* Plugs the card into slot s (0000:(0x03+s):00.0) and probes the registered
 * drivers; the host can address dma_bits of streaming and coherent_bits of
 * coherent memory for it. The card must outlive its time in the slot.
 * -EINVAL for a bad slot, -EBUSY for a taken one. */
int plat_bus_plug(hw_card *card, int slot, unsigned dma_bits, unsigned coherent_bits);
/* Removes the card through its driver and lets go of it; -ENOENT for an
 * empty slot. */
int plat_bus_unplug(int slot);
/* The card in the slot, or null. */
hw_card *plat_bus_card(int slot);

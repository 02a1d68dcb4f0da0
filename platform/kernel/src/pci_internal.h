/* State the PCI core shares between its files (pci, dma, irq, io). */
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "kplat/host.h"
#include "kplat/pci.h"

struct plat_dma_entry {
    u64 off;                        /* of the mapping in its first page */
    u64 len;                        /* bytes the driver mapped */
    u64 span;                       /* bus bytes reserved, with the guard page */
    int dir;
    void *host;                     /* CPU address of bus address key + off */
    bool coherent;
    void *alloc;                    /* coherent: the memory to free */
};

struct plat_pci_impl {
    std::atomic<int> refs{1};
    int slot = -1;
    struct pci_dev pdev{};
    struct pci_bus bus{};
    char name[16] = {};
    unsigned dma_bits = 32, coherent_bits = 32;
    unsigned regions = 0;           /* claimed BARs; guarded by plat_pci_list_mu */
    int enable_cnt = 0;

    /* The card; cleared under plat_pci_card_mu (exclusive) at unplug. */
    plat_pci_card card{};
    bool present = false;

    std::mutex dma_mu;
    std::map<u64, plat_dma_entry> dma;      /* by bus address of the mapping's page */
    u64 dma_cursor_low = 0, dma_cursor_high = 0;
};

/* Guards the slot table, the driver list and region claims. */
extern std::mutex plat_pci_list_mu;
/* Readers call into the card; unplug takes it exclusively to let go. */
extern std::shared_mutex plat_pci_card_mu;

/* A card access under plat_pci_card_mu; all ones once the card is gone. */
u32 plat_pci_cfg_read(struct plat_pci_impl *d, u32 off, unsigned width);
void plat_pci_cfg_write(struct plat_pci_impl *d, u32 off, unsigned width, u32 val);
void plat_pci_hard_error(struct plat_pci_impl *d, const char *fmt, ...) __printf(2, 3);

/* The card in the slot with a reference, or null. */
struct plat_pci_impl *plat_pci_slot_get(int slot);
void plat_pci_get_impl(struct plat_pci_impl *d);
void plat_pci_put_impl(struct plat_pci_impl *d);
/* The card whose memory or I/O BAR holds [addr, addr+len), with a
 * reference, and the BAR; null when none does. */
struct plat_pci_impl *plat_pci_find_bar(u64 addr, u64 len, int *bar);

/* ---- dma.cpp ---- */
/* Drops every mapping a removed card left behind. */
void plat_dma_release_all(struct plat_pci_impl *d);

/* ---- irq.cpp ---- */
/* The MSI line number of a slot. */
unsigned plat_irq_msi_line(int slot);
/* At unplug: frees what the driver left on the card's line. */
void plat_irq_slot_reset(int slot);

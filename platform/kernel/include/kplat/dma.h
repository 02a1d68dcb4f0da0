/* DMA mappings: the bus addresses a card may reach. Each device has its own
 * bus address space below its masks; a bus address is never the CPU's
 * address of the memory, so a driver that hands the card a pointer is
 * caught by the card. */
#pragma once

#include "kplat/types.h"
#include "kplat/device.h"

struct pci_dev;

#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))
#define DMA_MAPPING_ERROR (~(dma_addr_t)0)

enum dma_data_direction {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3,
};

/* 0, or -EIO when the host cannot address that much for this card. Both
 * masks start at 32 bits. */
int dma_set_mask(struct device *dev, u64 mask);
int dma_set_coherent_mask(struct device *dev, u64 mask);
int pci_set_dma_mask(struct pci_dev *pdev, u64 mask);
int pci_set_consistent_dma_mask(struct pci_dev *pdev, u64 mask);

/* Zeroed memory mapped both ways below the coherent mask; null when the
 * space or memory is exhausted. */
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp);
/* Freeing what was not allocated so is a hard error. */
void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t handle);

/* A streaming mapping below the DMA mask; DMA_MAPPING_ERROR when it cannot
 * be made. */
dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir);
/* Unmapping an address that is not mapped (or with another size or
 * direction) is a hard error. */
void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
int dma_mapping_error(struct device *dev, dma_addr_t addr);
/* Hands a range of a streaming mapping back to the device; a range outside
 * one mapping, or a direction the mapping does not allow, is a hard error. */
void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
/* Hands a range back to the CPU after the device wrote it; checked alike. */
void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);

/* The generic device a bus device embeds: driver data and the DMA masks the
 * mapping calls check. */
#pragma once

#include "kplat/types.h"

struct plat_pci_impl;

struct device {
    void *driver_data;
    u64 dma_mask;                   /* streaming mappings */
    u64 coherent_dma_mask;          /* coherent allocations */
    struct plat_pci_impl *plat;     /* the bus's own state; null: no DMA */
};

static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }

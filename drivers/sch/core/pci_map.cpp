/*
 * Allocates a buffer, maps it for DMA in both directions and makes its bus address a multiple of
 * the card's alignment. The descriptor records how far the addresses were moved and how much was
 * added, and the free path needs both to get back to the original allocation.
 */
#include "ndm/pci_map.h"

#include "diagnostic/nemi_malloc.h"
#include "kplat/dma.h"
#include "kplat/pci.h"

static u32 pci_map_align(const struct ndm_dev *dev)
{
    return dev->pcie_pkt_size > NDM_CARD_DMA_ALIGN ? dev->pcie_pkt_size : NDM_CARD_DMA_ALIGN;
}

static int pci_map_one(struct device *dev, u64 len, void **va, dma_addr_t *da)
{
    *va = nemi_alloc_vmkp(len);
    if (!*va)
        return -ENOMEM;
    *da = dma_map_single(dev, *va, len, DMA_BIDIRECTIONAL);
    if (dma_mapping_error(dev, *da)) {
        nemi_free_vmkp(*va, len);
        return -ENOMEM;
    }
    return 0;
}

int ndm_alloc_pci_map(struct ndm_zone *zone, u64 size, struct dmadesc *map)
{
    struct device *dev = &zone->dev->pdev->dev;
    u32 align = pci_map_align(zone->dev);
    void *va;
    dma_addr_t da;

    map->extra = 0;
    map->align_off = 0;
    map->len = size;
    if (pci_map_one(dev, size, &va, &da))
        return -ENOMEM;
    if (da % align) {
        /* The page allocator's room rule (order x 4096 bytes) never counts
         * enough spare bytes in the first run, so it is always replaced. */
        dma_unmap_single(dev, da, size, DMA_BIDIRECTIONAL);
        nemi_free_vmkp(va, size);
        map->extra = align;
        if (pci_map_one(dev, size + align, &va, &da)) {
            map->extra = 0;
            return -ENOMEM;
        }
        // With align 4096 and an address 512 past a boundary the offset is 3584. It is always
        // below align, so the size + align buffer still holds size bytes after it.
        map->align_off = (u32)((align - da % align) % align);
    }
    map->cpuaddr = (char *)va + map->align_off;
    map->dmaaddr = da + map->align_off;
    return 0;
}

void ndm_free_pci_unmap(struct ndm_zone *zone, u64 size, struct dmadesc *map)
{
    u64 len = size + map->extra;
    // Unmap and free must get the base address and full length used at allocation, so the offset
    // is taken off and the extra added back.
    dma_unmap_single(&zone->dev->pdev->dev, map->dmaaddr - map->align_off, len, DMA_BIDIRECTIONAL);
    nemi_free_vmkp((char *)map->cpuaddr - map->align_off, len);
}

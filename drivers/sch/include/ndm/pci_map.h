/* Host buffers mapped both ways for a zone's card, aligned for its DMA. */
#pragma once

#include "ndm/ndm_api.h"

/* The card's own DMA alignment; the PCIe packet size may raise it. */
#define NDM_CARD_DMA_ALIGN 64

/* 0 or -ENOMEM. map gets the aligned addresses, len = size, and the padding
 * and offset that ndm_free_pci_unmap needs to undo a realignment. */
int ndm_alloc_pci_map(struct ndm_zone *zone, u64 size, struct dmadesc *map);
void ndm_free_pci_unmap(struct ndm_zone *zone, u64 size, struct dmadesc *map);

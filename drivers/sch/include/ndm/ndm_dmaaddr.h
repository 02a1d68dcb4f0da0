/* Addresses inside a mapped DMA buffer, both ways. An address outside its
 * buffer is a broken invariant of the caller: it freezes with the line the
 * management tools look for. */
#pragma once

#include "ndm/ndm_api.h"

ZTC_EXPORT u64 ndm_cpu_to_dmaaddr(const struct dmadesc *d, const void *cpu);
ZTC_EXPORT void *ndm_dma_to_cpuaddr(const struct dmadesc *d, u64 dma);

#include "ndm/ndm_dmaaddr.h"

#include "diagnostic/pxmdebug.h"
#include "kplat/kernel.h"

u64 ndm_cpu_to_dmaaddr(const struct dmadesc *d, const void *cpu)
{
    const char *c = static_cast<const char *>(cpu), *base = d ? static_cast<const char *>(d->cpuaddr) : nullptr;
    if (!d || c < base || c >= base + d->len) {
        printk("FREEZE:  cpu addr %p dma_desc cpu_addr %p len %lu\n", cpu, d ? d->cpuaddr : nullptr,
               d ? (unsigned long)d->len : 0ul);
        PXM_ASSERT(0);
    }
    return d->dmaaddr + (u64)(c - base);
}

void *ndm_dma_to_cpuaddr(const struct dmadesc *d, u64 dma)
{
    if (!d || dma < d->dmaaddr || dma >= d->dmaaddr + d->len) {
        printk("FREEZE:  dma addr 0x%llx dma_desc cpu_addr %p len %lu\n", (unsigned long long)dma,
               d ? d->cpuaddr : nullptr, d ? (unsigned long)d->len : 0ul);
        PXM_ASSERT(0);
    }
    return static_cast<char *>(d->cpuaddr) + (dma - d->dmaaddr);
}

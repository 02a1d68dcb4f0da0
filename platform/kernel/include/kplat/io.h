/* MMIO: a mapping of a card's memory BAR gives a cookie, not memory. The
 * cookies lie in a reserved range that faults on any direct access; the
 * accessors find the mapping and ask the card. */
#pragma once

#include "kplat/types.h"

#define __iomem

/* null for an address no memory BAR holds, or a range past its end. */
void __iomem *ioremap_nocache(u64 offset, unsigned long size);
void __iomem *ioremap(u64 offset, unsigned long size);
/* Unmapping a cookie that is not mapped is a BUG. */
void iounmap(volatile void __iomem *addr);

/* 4- and 8-byte accesses; a cookie outside every mapping is a BUG. Once the
 * card is gone reads are all ones and writes dropped. */
u32 readl(const volatile void __iomem *addr);
void writel(u32 val, volatile void __iomem *addr);
u64 readq(const volatile void __iomem *addr);
void writeq(u64 val, volatile void __iomem *addr);

/* Whether addr lies inside a live MMIO mapping, so code holding a plain
 * address that may be a cookie knows to use the accessors. */
bool plat_is_iomem(const volatile void *addr);

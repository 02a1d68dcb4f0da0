/* Fatal assertions of the third-generation scheduler core: the host stops
 * with the source unit named, so a dump tells which unit's rule broke. */
#pragma once

#include "kplat/printk.h"

[[noreturn]] static inline void sch3_bug(const char *file, int line, const char *func, const char *unit)
{
    printk("BUG: failure at %s:%d/%s()! (%s)\n", file, line, func, unit);
    panic("BUG: failure at %s:%d/%s()! (%s)", file, line, func, unit);
}

#define SCH3_ASSERT(cond, unit) \
    do { if (unlikely(!(cond))) sch3_bug(__FILE__, __LINE__, __func__, unit); } while (0)

/* Broken invariants of the FTL's maps: the host stops with the line naming
 * the source unit (each file defines BTU_SRC before including this), so a
 * report reads the same whatever tree the module was built in. */
#pragma once

#include "kplat/printk.h"

#define BTU_ASSERT(cond)                                                   \
    do {                                                                   \
        if (unlikely(!(cond)))                                             \
            plat_bug_named(BTU_SRC, __LINE__, __func__, #cond);            \
    } while (0)

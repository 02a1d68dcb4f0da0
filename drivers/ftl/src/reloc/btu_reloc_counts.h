/* The relocation counters every FTL instance keeps: relocated blocks by
 * kind (0 regular, 1 sector segments) and by what made the move, marks and
 * failed erase-block relocations. */
#pragma once

#include <atomic>

#include "kplat/types.h"

enum { RELOC_ST_CE, RELOC_ST_UE, RELOC_ST_DPP, RELOC_ST_WE, RELOC_ST_RDWL, RELOC_ST_WRWL, RELOC_STATS };
struct btu_reloc_counts {
    std::atomic<u32> moved[2][RELOC_STATS];
    std::atomic<u32> eb_markbads;
    std::atomic<u32> eb_reloc_failures;
    std::atomic<u32> eb_reloc_failed_du;
};

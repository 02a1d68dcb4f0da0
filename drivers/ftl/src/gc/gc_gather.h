/* Filling a GC slot with the still-valid blocks of a victim set, spread
 * over the pools, and the drop rules of cache namespaces. */
#pragma once

#include "ftl/src/gc/btu_gc.h"

void update_pool_info_for_each_pool(struct gc_state *g, u32 set);
/* A set's gathering from the start of each victim again: for new victims
 * of a cycle, and for a set that is moved again. */
void gc_gather_restart(struct gc_state *g, u32 set);
/* Units gathered (> 0), or -2 when the set has nothing more to give. */
int select_regular_src_blocks(struct btu_device *dev, u32 set, u32 slot, u32 first_unit, u32 carry_kind,
                              u32 drop_flags);
/* Whether a cache-namespace unit of class cls with hit count hit, in a
 * segment read rd times, is dropped under drop_flags. */
bool gc_drop_unit(struct gc_state *g, u32 ns, u32 cls, u32 hit, u32 rd, u32 drop_flags);

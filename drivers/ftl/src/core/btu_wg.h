/* Work groups of pools: who shares a pool's writes, and the force commits
 * of their open delayed writes. */
#pragma once

#include "ftl/src/core/btu_dev.h"

#define BTU_WG_MAX 8u

/* What DU d adds to an activity mask: its whole work group when asked, else
 * by the grouping settings (d alone, or its alternate group). */
void btu_du_bits(struct btu_device *dev, u32 d, bool whole_wg, u64 *m);

/* The members of pool's group mask (pool itself left out), ascending, at
 * most 8; a ninth makes the instance read-only once. Returns the count. */
u32 btu_wg_members(struct btu_device *dev, u32 pool, const u64 group[2], u32 out[BTU_WG_MAX]);
/* The registered force-commit callback for pool and then each member with
 * open delayed writes, until one answers non-zero: that answer, or 0. */
int btu_wg_force_commit(struct btu_device *dev, u32 pool, const u64 group[2]);
/* The same for the writers' kinds in what (1 sector writes, 2 delayed writes). */
int btu_wg_force_commit_kinds(struct btu_device *dev, u32 pool, const u64 group[2], u32 what);

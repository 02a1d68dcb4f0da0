/* The full stage as the block device drives it, for the start-up tests: up
 * with both limiter ids, and down in the shutdown's order (the threads that
 * change data, the log committed and synced, then the full stage). */
#pragma once

#include "ftl/src/init/btu_init.h"
#include "ftl/src/pool/btu_fseg.h"

inline int init_full_up(struct btu_device *dev, const struct ndm_zone_params *zp, u32 *rl)
{
    return qftl_init_full_ftl(dev, zp, &rl[0], &rl[1]);
}

inline void init_full_down(struct btu_device *dev, const struct ndm_zone_params *zp)
{
    qftl_deinit_write(dev);
    btu_initiate_metalog_collapse(dev, 1, 3);
    qftl_deinit_full_ftl(dev, zp);
}

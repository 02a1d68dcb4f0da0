/* The full stage as the block device drives it, for the start-up tests: up
 * with both limiter ids, and down in the shutdown's order (the threads that
 * change data, the log committed and synced, then the full stage). */
#pragma once

#include "ftl/src/init/btu_init.h"
#include "ftl/src/pool/btu_fseg.h"

struct init_full_stage {
    bool up = false;
    u32 rl[2] = {};

    int start(struct btu_device *dev, const struct ndm_zone_params *zp)
    {
        const int rc = qftl_init_full_ftl(dev, zp, &rl[0], &rl[1]);
        up = !rc;
        return rc;
    }
    void stop(struct btu_device *dev, const struct ndm_zone_params *zp)
    {
        qftl_deinit_write(dev);
        btu_initiate_metalog_collapse(dev, 1, 3);
        qftl_deinit_full_ftl(dev, zp);
        up = false;
    }
};

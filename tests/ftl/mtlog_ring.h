/* The metadata log's ring alone, without its writer, for the tests of what
 * producers queue: they read its slots and retire them as the writer would.
 * Its credit limiter is off: every reservation is granted at once. */
#pragma once

#include <gtest/gtest.h>

#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/rl/rate_limit.h"

inline struct btu_mtlog_ctx *mtlog_ring_up(struct btu_device *dev, u32 wb_size = 16384)
{
    auto *ctx = new btu_mtlog_ctx();
    ctx->dev = dev;
    ctx->ctrl = dev->ctrl;
    ctx->wb_size = wb_size;
    init_waitqueue_head(&ctx->wr_thread.wq);
    spin_lock_init(&ctx->upcall_lock);
    EXPECT_EQ(rate_limit_module_init(), 0);
    ctx->rl_id = init_rate_limit(1);
    EXPECT_GT(ctx->rl_id, 0);
    EXPECT_EQ(mt_update_map_desc_init(ctx), 0);
    dev->mtlog = ctx;
    return ctx;
}

inline void mtlog_ring_down(struct btu_device *dev)
{
    if (!dev->mtlog)
        return;
    mt_update_map_desc_deinit(dev->mtlog->desc);
    deinit_rate_limit(dev->mtlog->rl_id);
    rate_limit_module_exit();
    delete dev->mtlog;
    dev->mtlog = nullptr;
}

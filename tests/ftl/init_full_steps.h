/* The full stage as the block device drives it, for the start-up tests: up
 * with both limiter ids, and down in the shutdown's order (the threads that
 * change data, the log committed and synced, then the full stage). */
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "ftl/src/init/btu_init.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ndm/zone_svc.h"

/* The scheduler's completions, as the block device's thread delivers
 * them. */
struct init_pump {
    std::atomic<bool> run{false};
    std::thread t;

    void start(struct ndm_zone *z, ndm_dfc_fn_t dfc)
    {
        run = true;
        t = std::thread([this, dfc, z] {
            while (run.load())
                if (!dfc(z, 16))
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
        });
    }
    void stop()
    {
        run = false;
        if (t.joinable())
            t.join();
    }
};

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

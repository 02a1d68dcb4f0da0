/* Recording versions of the parity and data-attribute routines: each call
 * is kept with its arguments, and a parity routine fills its destination
 * with a mark so that a test sees where the parity went. The per-CPU work
 * buffers are a token allocation. */
#pragma once

#include <mutex>
#include <vector>

#include "ftl/src/core/btu_raid_ops.h"

struct raid_call {
    const char *fn;
    struct raid_geom g;
    struct iounit *iou;
    u32 count;              /* units, or buffers of an attribute call */
    void *stacks;
    void *dest;
    int dma;
    std::vector<void *> bufs;
    std::vector<u32> lens;
    u32 nattr, secs;
};

struct raid_doubles {
    std::mutex mu;
    std::vector<raid_call> calls;
    void *stacks = reinterpret_cast<void *>(0x5a5a0000);
    u8 mark = 0xA5;
};
extern struct raid_doubles raid_dbl;
void raid_doubles_reset();

/* The block device's layout of an nio's private area. Service nios use
 * only the owner; the request record and the I/O-context copy join it
 * with the host data paths. */
#pragma once

#include <atomic>

#include "kplat/types.h"

struct pxm_bdev;

struct bd_nio_area {
    struct pxm_bdev *bdev;
    std::atomic<u32> user_refs;
    u32 rebuild;
    u32 nsid;
};

/* The model's time is the kernel services' clock, so its delays follow a
 * fast or hand-driven clock just as the driver's waits do. */
#pragma once

#include "kplat/host.h"

#include <cstdint>

static inline uint64_t hw_now_ns(void)
{
    return plat_clock_now_ns();
}

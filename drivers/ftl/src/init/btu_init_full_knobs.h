/* A hook of the full start-up for in-process tests: it sees every step
 * and may fail it. */
#pragma once

#include "kplat/types.h"

struct btu_device;

/* Called with the step number (1-17) before each step of the full
 * start-up; a non-zero answer fails that step with it. */
typedef int (*btu_init_full_hook_fn)(struct btu_device *dev, u32 step);
extern btu_init_full_hook_fn btu_init_full_hook;

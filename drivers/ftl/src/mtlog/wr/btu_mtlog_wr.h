/* The writer's own helpers, shared by its files only. */
#pragma once

#include "kplat/types.h"

/* Monotonic microseconds, for the force-wake window. */
u64 mt_now_us(void);

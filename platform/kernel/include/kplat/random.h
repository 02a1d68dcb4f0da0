/* Random bytes for the kernel code, from the host's generator; a test may
 * fix the bytes handed out. */
#pragma once

#include <cstddef>

#include "kplat/types.h"

void get_random_bytes(void *buf, size_t len);
/* Tests: while fixed, every call fills buf with the bytes of value (little
 * endian, repeated). */
void plat_random_fix(bool fixed, u32 value);

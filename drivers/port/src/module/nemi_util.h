/* The one CRC of the system and the port's scratch buffers. */
#pragma once

#include "kplat/kernel.h"

/* Reflected CRC-32 (0xEDB88320) without pre- or post-inversion: callers pass
 * the seed their record format prescribes and keep the result as it is. */
u32 nemi_crc32_le(u32 seed, const void *buf, u64 len);

/* From this module's heap, with no header of their own; the first zero-fills. */
void *nemi_kzalloc_aligned(u64 size, gfp_t flags);
void *nemi_kmalloc_aligned(u64 size, gfp_t flags);
void nemi_kfree_aligned(void *buf);

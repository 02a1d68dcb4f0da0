/* What the identity-record routines of both generations share. */
#pragma once

#include "kplat/kernel.h"

/* Info-level lines of the identity records carry category bit 2. */
#define OTP_INFO(dbg, fmt, ...) PXM_LOG(dbg, 6, 'I', 4, "", fmt __VA_OPT__(, ) __VA_ARGS__)

static inline u16 get16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
static inline u32 get32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static inline void put16(u8 *p, u16 v) { p[0] = (u8)v; p[1] = (u8)(v >> 8); }
static inline void put32(u8 *p, u32 v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (u8)(v >> (8 * i));
}

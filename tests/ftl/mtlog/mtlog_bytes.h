/* Little-endian fields of log entries read from a byte buffer. */
#pragma once

#include <cstring>

#include "kplat/types.h"

inline u16 mt_rd16(const u8 *p)
{
    u16 v;
    memcpy(&v, p, 2);
    return v;
}
inline u32 mt_rd32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
inline u64 mt_rd64(const u8 *p)
{
    u64 v;
    memcpy(&v, p, 8);
    return v;
}

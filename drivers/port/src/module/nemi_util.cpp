#include "port/src/module/nemi_util.h"

#include <array>

namespace {

using crc_table = std::array<std::array<u32, 256>, 8>;

consteval crc_table make_crc32_le_table()
{
    crc_table t{};
    for (u32 n = 0; n < 256; n++) {
        u32 v = n;
        for (int b = 0; b < 8; b++)
            v = (v >> 1) ^ ((v & 1) ? 0xEDB88320u : 0);
        t[0][n] = v;
    }
    for (int k = 1; k < 8; k++)
        for (u32 n = 0; n < 256; n++)
            t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

/* Read-only data of the module: nothing builds it at run time. */
constexpr crc_table crc32_le_table = make_crc32_le_table();
static_assert(crc32_le_table[0][1] == 0x77073096u && crc32_le_table[1][1] == 0x191B3141u);

inline u32 fold_byte(u32 v, u8 b)
{
    return (v >> 8) ^ crc32_le_table[0][(v ^ b) & 0xFF];
}

inline u32 load_le32(const u8 *p)
{
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

} // namespace

u32 nemi_crc32_le(u32 seed, const void *buf, u64 len)
{
    const u8 *p = static_cast<const u8 *>(buf);
    u32 v = seed;
    if (!len)
        return v;
    /* Eight bytes a step once aligned: the FTL runs this over every record. */
    while ((uintptr_t)p % 64) {
        v = fold_byte(v, *p++);
        if (!--len)
            return v;
    }
    const auto &t = crc32_le_table;
    for (; len >= 8; len -= 8, p += 8) {
        u32 x = load_le32(p) ^ v;
        u32 w1 = load_le32(p + 4);
        v = t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF] ^ t[5][(x >> 16) & 0xFF] ^ t[4][x >> 24] ^
            t[3][w1 & 0xFF] ^ t[2][(w1 >> 8) & 0xFF] ^ t[1][(w1 >> 16) & 0xFF] ^ t[0][w1 >> 24];
    }
    while (len--)
        v = fold_byte(v, *p++);
    return v;
}

void *nemi_kzalloc_aligned(u64 size, gfp_t flags)
{
    return kzalloc(size, flags);
}

void *nemi_kmalloc_aligned(u64 size, gfp_t flags)
{
    return kmalloc(size, flags);
}

void nemi_kfree_aligned(void *buf)
{
    kfree(buf);
}

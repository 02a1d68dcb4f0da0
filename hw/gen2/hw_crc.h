/* Reflected CRCs of the model, eight bytes a step (slice-by-8). A page's
 * check words are counted on every move of its data, so the byte-at-a-time
 * form would cost more than the move itself. */
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

template <typename T, T poly> struct hw_crc_reflected {
    using table = std::array<std::array<T, 256>, 8>;

    static constexpr table make()
    {
        table t{};
        for (unsigned i = 0; i < 256; i++) {
            T c = (T)i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? (T)((c >> 1) ^ poly) : (T)(c >> 1);
            t[0][i] = c;
        }
        for (unsigned k = 1; k < 8; k++)
            for (unsigned i = 0; i < 256; i++)
                t[k][i] = (T)((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
        return t;
    }
    static constexpr table t = make();

    /* The register as given in, as it stands after the bytes out (no
     * inversion either way). */
    static T run(T crc, const void *data, size_t n)
    {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        /* Plain pointers into the table: an unoptimised (sanitizer) build
         * would otherwise make two calls per table look-up. */
        const T *k[8];
        for (unsigned i = 0; i < 8; i++)
            k[i] = t[i].data();
        for (; n >= 8; n -= 8, p += 8) {
            uint64_t w;
            memcpy(&w, p, 8);
            if constexpr (std::endian::native == std::endian::big)
                w = __builtin_bswap64(w);
            w ^= crc;
            crc = (T)(k[7][w & 0xFF] ^ k[6][(w >> 8) & 0xFF] ^ k[5][(w >> 16) & 0xFF] ^ k[4][(w >> 24) & 0xFF] ^
                      k[3][(w >> 32) & 0xFF] ^ k[2][(w >> 40) & 0xFF] ^ k[1][(w >> 48) & 0xFF] ^ k[0][w >> 56]);
        }
        while (n--)
            crc = (T)((crc >> 8) ^ k[0][(crc ^ *p++) & 0xFF]);
        return crc;
    }
};

/* The flash parts a card may carry. Erase blocks are 256 pages wherever the
 * part's identification can express it; the small SLC parts top out at 128.
 * The 16 KiB parts of flash type 5 have 512, the word-line order their
 * driver's cache follows: their pages become stable only as later pages of
 * the block are programmed. */
#include "nand/hw_nand.h"

#include <cstring>
#include <initializer_list>

static constexpr uint64_t GiB = 1ULL << 30;

/* name, gen, page, pages/block, subchannel bytes, die-ID length, copies,
 * DBID, maker, device, page base, block exponent, word-line order */
static const hw_nand_part nand_parts[] = {
    {"numonyx-gw3f2",           HW_GEN_V1, 4096,  128, 1 * GiB, 16, 1, 0xFF000000, 0x20, 0xD3, 1024, 16, false},
    {"samsungk-k9f8g",          HW_GEN_V1, 4096,  128, 2 * GiB, 32, 8, 0x40000000, 0xEC, 0xD5, 1024, 16, false},
    {"micron-slc-64",           HW_GEN_V1, 4096,  256, 4 * GiB, 32, 8, 0x81000000, 0x2C, 0x68, 1024, 17, false},
    {"micron-slc-32",           HW_GEN_V1, 4096,  256, 2 * GiB, 32, 8, 0x80000000, 0x2C, 0x68, 1024, 17, false},
    {"intel",                   HW_GEN_V1, 4096,  256, 2 * GiB, 32, 8, 0x20000000, 0x89, 0x48, 1024, 17, false},
    {"micron-mlc-2tb",          HW_GEN_V1, 8192,  256, 8 * GiB, 32, 8, 0x89000000, 0x2C, 0xA8, 1024, 21, false},
    {"intel-mlc-2tb",           HW_GEN_V1, 8192,  256, 8 * GiB, 32, 8, 0x21000000, 0x89, 0x88, 1024, 21, false},
    {"intel-mlc-v2",            HW_GEN_V2, 8192,  256, 8 * GiB, 32, 8, 0x01000000, 0x89, 0x88, 1024, 21, false},
    {"intel-mlc-odp-v2",        HW_GEN_V2, 8192,  256, 16 * GiB, 32, 8, 0x02000000, 0x89, 0xA8, 1024, 21, false},
    {"micron-emlc-odp-v2",      HW_GEN_V2, 8192,  256, 16 * GiB, 32, 8, 0x0A000000, 0x2C, 0xA8, 1024, 21, false},
    {"micron-emlc-qdp-v2",      HW_GEN_V2, 8192,  256, 8 * GiB, 32, 8, 0x09000000, 0x2C, 0xA8, 1024, 21, false},
    {"micron-mlc-plus-odp-v2",  HW_GEN_V2, 8192,  256, 16 * GiB, 32, 8, 0x08000000, 0x2C, 0xA8, 1024, 21, false},
    {"micron-mlc-plus-qdp-v2",  HW_GEN_V2, 8192,  256, 8 * GiB, 32, 8, 0x0B000000, 0x2C, 0x88, 1024, 21, false},
    {"intel-mlc-20nm",          HW_GEN_V2, 16384, 512, 32 * GiB, 32, 8, 0x04000000, 0x89, 0xA4, 16384, 20, true},
    {"samsung_21nm_v2_mlc_odp", HW_GEN_V2, 8192,  128, 16 * GiB, 32, 8, 0x06000000, 0xEC, 0x1A, 2048, 17, false},
    {"toshiba_21nm_v2_mlc_odp", HW_GEN_V2, 8192,  256, 16 * GiB, 32, 8, 0x07000000, 0x98, 0x3A, 2048, 21, false},
    {"intel-mlc-20nm-qdp",      HW_GEN_V2, 16384, 512, 16 * GiB, 32, 8, 0x05000000, 0x89, 0x84, 16384, 20, true},
    {"micron-mlc-20nm-odp",     HW_GEN_V2, 16384, 512, 32 * GiB, 32, 8, 0x0C000000, 0x2C, 0xA4, 16384, 20, true},
    /* Third-generation parts, the model's own (maker code 0x5A). */
    {"ztc-mlc-g3",              HW_GEN_V3, 16384, 256, 32 * GiB, 32, 8, 0x11000000, 0x5A, 0xB1, 16384, 20, false},
    {"ztc-mlc-g3b",             HW_GEN_V3, 16384, 256, 32 * GiB, 32, 8, 0x10000000, 0x5A, 0xB2, 16384, 20, false},
};

const hw_nand_part *hw_nand_find_part(const char *name)
{
    for (const hw_nand_part &p : nand_parts)
        if (strcmp(p.name, name) == 0)
            return &p;
    return nullptr;
}

/* FNV-1a over the serial and the place, then a splitmix64 stream. */
void hw_nand_die_id(const char *serial, unsigned ctrl, unsigned slice, unsigned chan, unsigned schan, uint8_t *out,
                    size_t n)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&h](uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ULL;
    };
    for (const char *p = serial; *p; p++)
        mix((uint8_t)*p);
    for (unsigned v : {ctrl, slice, chan, schan}) {
        mix(0xFF);
        mix((uint8_t)v);
    }
    for (size_t i = 0; i < n && i < 16; i++) {
        if (i % 8 == 0) {
            h += 0x9e3779b97f4a7c15ULL;
            uint64_t z = h;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            z ^= z >> 31;
            for (size_t j = 0; j < 8 && i + j < n && i + j < 16; j++)
                out[i + j] = (uint8_t)(z >> (8 * j));
        }
    }
}

static unsigned log2u(uint64_t v)
{
    unsigned n = 0;
    while (v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}

void hw_nand_id_bytes(const hw_nand_part *p, uint8_t out[6])
{
    unsigned page_code = log2u(p->page_size / p->page_base);
    unsigned block_code = log2u((uint64_t)p->page_size * p->pages_per_block) - p->block_exp;
    out[0] = p->maker;
    out[1] = p->device;
    out[2] = 0x14;
    out[3] = (uint8_t)(page_code | block_code << 4);
    out[4] = 0x44;
    out[5] = 0;
}

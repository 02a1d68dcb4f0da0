/* The flash parts a card may carry. Erase blocks are 256 pages wherever the
 * part's identification can express it; the small SLC parts top out at 128. */
#include "nand/hw_nand.h"

#include <cstring>

static constexpr uint64_t GiB = 1ULL << 30;

static const hw_nand_part nand_parts[] = {
    {"numonyx-gw3f2",           HW_GEN_V1, 4096,  128, 1 * GiB},
    {"samsungk-k9f8g",          HW_GEN_V1, 4096,  128, 2 * GiB},
    {"micron-slc-64",           HW_GEN_V1, 4096,  256, 4 * GiB},
    {"micron-slc-32",           HW_GEN_V1, 4096,  256, 2 * GiB},
    {"intel",                   HW_GEN_V1, 4096,  256, 2 * GiB},
    {"micron-mlc-2tb",          HW_GEN_V1, 8192,  256, 8 * GiB},
    {"intel-mlc-2tb",           HW_GEN_V1, 8192,  256, 8 * GiB},
    {"intel-mlc-v2",            HW_GEN_V2, 8192,  256, 8 * GiB},
    {"intel-mlc-odp-v2",        HW_GEN_V2, 8192,  256, 16 * GiB},
    {"micron-emlc-odp-v2",      HW_GEN_V2, 8192,  256, 16 * GiB},
    {"micron-emlc-qdp-v2",      HW_GEN_V2, 8192,  256, 8 * GiB},
    {"micron-mlc-plus-odp-v2",  HW_GEN_V2, 8192,  256, 16 * GiB},
    {"micron-mlc-plus-qdp-v2",  HW_GEN_V2, 8192,  256, 8 * GiB},
    {"intel-mlc-20nm",          HW_GEN_V2, 16384, 256, 32 * GiB},
    {"samsung_21nm_v2_mlc_odp", HW_GEN_V2, 8192,  128, 16 * GiB},
    {"toshiba_21nm_v2_mlc_odp", HW_GEN_V2, 8192,  256, 16 * GiB},
    {"intel-mlc-20nm-qdp",      HW_GEN_V2, 16384, 256, 16 * GiB},
    {"micron-mlc-20nm-odp",     HW_GEN_V2, 16384, 256, 32 * GiB},
};

const hw_nand_part *hw_nand_find_part(const char *name)
{
    for (const hw_nand_part &p : nand_parts)
        if (strcmp(p.name, name) == 0)
            return &p;
    return nullptr;
}

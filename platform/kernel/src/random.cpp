/*
 * Fills buffers from a per-thread Mersenne Twister or, in fixed mode, repeats one value's bytes
 * lowest first: 0x11223344 gives 44 33 22 11 44.
 */
#include "kplat/random.h"

#include <atomic>
#include <cstring>
#include <random>

static std::atomic<bool> fixed_on{false};
static std::atomic<u32> fixed_value{0};

void plat_random_fix(bool fixed, u32 value)
{
    // Stored before the flag, so a reader that sees fixed mode switched on does not pick up the
    // previous value.
    fixed_value.store(value);
    fixed_on.store(fixed);
}

void get_random_bytes(void *buf, size_t len)
{
    u8 *p = static_cast<u8 *>(buf);
    if (fixed_on.load()) {
        const u32 v = fixed_value.load();
        for (size_t i = 0; i < len; i++)
            p[i] = (u8)(v >> (8 * (i % 4)));
        return;
    }
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (size_t i = 0; i < len; i += 8) {
        u64 r = gen();
        memcpy(p + i, &r, len - i < 8 ? len - i : 8);
    }
}

/* The CRC against known values and a bytewise reference, and the zeroing
 * allocator's failure. */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kplat/host.h"
#include "kplat/mem.h"
#include "kplat/module.h"
#include "port/src/module/nemi_util.h"

namespace {

// Reference CRC that works bit by bit with the reflected polynomial. It inverts neither the seed
// nor the result, so the value returned for one run can seed the next.
u32 bytewise(u32 v, const u8 *p, size_t n)
{
    while (n--) {
        v ^= *p++;
        for (int b = 0; b < 8; b++)
            v = (v >> 1) ^ ((v & 1) ? 0xEDB88320u : 0);
    }
    return v;
}

TEST(Crc32, KnownValues)
{
    struct {
        const char *text;
        // With an all-ones seed, "123456789" gives 340BC6D9, the complement of the usual CRC-32
        // check value CBF43926, because the function leaves the final inversion to its caller.
        u32 seed, want;
    } cases[] = {
        {"123456789", 0xFFFFFFFFu, 0x340BC6D9u},
        {"123456789", 0, 0x2DFD2D88u},
        {"abc", 0, 0xCA6598D0u},
        {"abc", 0xFFFFFFFFu, 0xCADBBE3Du},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nemi_crc32_le(c.seed, c.text, strlen(c.text)), c.want) << c.text << " seed " << c.seed;
    /* Nothing is read for an empty run. */
    EXPECT_EQ(nemi_crc32_le(0x1234u, nullptr, 0), 0x1234u);
}

TEST(Crc32, EveryAlignmentAndSplitAgrees)
{
    // The furthest read starts at 63 and takes 300 bytes, ending at 363 of the 364.
    alignas(64) static u8 buf[64 + 300];
    for (size_t i = 0; i < sizeof(buf); i++)
        buf[i] = (u8)(i * 131 + 7);
    for (size_t start = 0; start < 64; start++) {
        // Lengths just below, at and above 8 and 64 exercise the edges of any wider steps.
        for (size_t len : {1ul, 7ul, 8ul, 63ul, 64ul, 65ul, 200ul, 300ul}) {
            const u8 *p = buf + start;
            u32 want = bytewise(0xFFFFFFFFu, p, len);
            ASSERT_EQ(nemi_crc32_le(0xFFFFFFFFu, p, len), want) << "start " << start << " len " << len;
            for (size_t cut : {(size_t)1, len / 3, len / 2, len - 1}) {
                // Short lengths make some cuts empty or whole; length 1 has no valid cut at all.
                if (cut == 0 || cut >= len)
                    continue;
                u32 first = nemi_crc32_le(0xFFFFFFFFu, p, cut);
                ASSERT_EQ(nemi_crc32_le(first, p + cut, len - cut), want)
                    << "start " << start << " len " << len << " cut " << cut;
            }
        }
    }
}

TEST(AlignedAlloc, ZeroedAndFailureLeavesNothing)
{
    /* A heap of its own, so what the failure leaves behind can be counted. */
    struct plat_heap *saved = THIS_MODULE->heap;
    THIS_MODULE->heap = plat_heap_create("nemi_util_test", 1 << 20, 1 << 24);
    size_t before = plat_heap_in_use(THIS_MODULE->heap);
    u8 *p = static_cast<u8 *>(nemi_kzalloc_aligned(4096, GFP_KERNEL));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(p[i], 0) << i;
    nemi_kfree_aligned(p);

    plat_fail_add({PLAT_FAIL_KMALLOC, 1, 0, "", 1});
    EXPECT_EQ(nemi_kzalloc_aligned(4096, GFP_KERNEL), nullptr);
    plat_fail_clear();
    EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), before);
    EXPECT_EQ(plat_heap_destroy(THIS_MODULE->heap), 0u);
    // The module's own heap has to be put back, as later allocations would otherwise use the
    // destroyed one.
    THIS_MODULE->heap = saved;
}

} // namespace

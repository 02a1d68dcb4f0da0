/* GC under a verified random write load over the whole logical space of a
 * small disk whose GC threshold is lowered to one segment: GC moves data,
 * paces the host, and every block reads its last acknowledged data. */
#include <chrono>

#include "gc_load.h"

namespace {

class GcProof : public GcLoadDisk {};

/* Under the sanitizers the load runs several times slower: a few cycles
 * take the same paths, the full count is the plain build's. */
#if defined(__SANITIZE_ADDRESS__)
constexpr u64 cycles = 3;
#else
constexpr u64 cycles = 10;
#endif

TEST_F(GcProof, RandomLoadRunsTenCyclesAndEveryBlockReadsBack)
{
    /* The largest spare: the smallest logical space to overwrite. */
    ASSERT_NO_FATAL_FAILURE(up(99));
    load_setup();
    lower_thresholds(1);
    const auto t0 = std::chrono::steady_clock::now();
    const u64 acked = write_load(4, [&] {
        return g->ctr[GCC_SUCCESS].load() >= cycles || qftl_is_ro(dev) ||
               std::chrono::steady_clock::now() - t0 > std::chrono::minutes(8);
    });
    printf("%llu writes over %llu blocks in %.0f s\n", (unsigned long long)acked, (unsigned long long)nblk,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_FALSE(qftl_is_ro(dev));
    EXPECT_EQ(verify_all(), 0u);
    const std::string t = gc_text();
    EXPECT_GE(gc_value(t, "GC Success"), cycles) << t;
    EXPECT_GT(gc_value(t, "GC segs"), 0u);
    EXPECT_GT(gc_value(t, "GC blocks moved"), 0u);
    EXPECT_EQ(gc_value(t, "GC failed"), 0u);
    /* The writers overwrote blocks GC was moving, and read back above. */
    EXPECT_GT(gc_value(t, "GC collision"), 0u);
    EXPECT_GT(gc_value(t, "REG RL wait count"), 0u) << "user writes were paced";
    EXPECT_EQ(dmesg_count("Not enough free segments for too long"), 0);
    printf("GC Success %llu, blocks moved %llu, collisions %llu, REG RL waits %llu\n",
           (unsigned long long)gc_value(t, "GC Success"), (unsigned long long)gc_value(t, "GC blocks moved"),
           (unsigned long long)gc_value(t, "GC collision"), (unsigned long long)gc_value(t, "REG RL wait count"));
}

} // namespace

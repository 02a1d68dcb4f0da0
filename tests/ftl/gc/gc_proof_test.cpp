/* GC under a verified random write load over the whole logical space of a
 * small disk whose GC threshold is lowered to one segment: GC moves data,
 * frees its victims, paces the host, and every block reads its last
 * acknowledged data. */
#include <chrono>

#include "gc_load.h"

namespace {

class GcProof : public GcLoadDisk {};

/* Rounds of the load, each closed, so that every cycle has a set of
 * victims; then GC is due and asked for in SOS, whose cycles do not wait
 * for the host's credits: a paced cycle lets the host write about what its
 * victims will free, a segment's worth per victim. */
constexpr u32 rounds = 3;
constexpr u64 round_writes = 32768;
constexpr u64 cycles = 3;

TEST_F(GcProof, RandomLoadMovesAndFreesVictimsAndEveryBlockReadsBack)
{
    /* The largest spare: the smallest logical space to overwrite. */
    ASSERT_NO_FATAL_FAILURE(up(99));
    load_setup();
    const auto t0 = std::chrono::steady_clock::now();
    const auto written = [&] {
        u64 rd = 0, wr = 0;
        bdev_get_usr_stats(bd, &rd, &wr);
        return wr / BLK;
    };
    u64 acked = 0;
    for (u32 r = 1; r <= rounds; r++) {
        acked += write_load(4, [&] { return written() >= r * round_writes; });
        close_open_segments();
    }
    lower_thresholds(1);
    gc_enque_rq(dev, 1, 0, 0, GC_RQ_SOS | GC_RQ_REGULAR);
    /* The cycles seen to end and those that moved no block. Four writers
     * over a small logical space may rewrite a victim's few valid blocks
     * before a loaded GC gathers them: a cycle may find nothing left to
     * move, but not every cycle. */
    u32 seen = 0, first_segs = 0, idle_cycles = 0, ends = 0;
    u64 moved = 0;
    acked += write_load(4, [&] {
        const u32 n = g->ctr[GCC_SUCCESS].load();
        if (n != seen) {
            const u64 m = g->ctr[GCC_BLOCKS_MOVED].load();
            idle_cycles += m == moved;
            ends++;
            moved = m;
            if (!seen)
                first_segs = g->ctr[GCC_SEGS].load();
            seen = n;
        }
        /* A pass that ended before the last round's segments turned
         * passive (the load's next writes to their pools retire them). */
        if (n < cycles && g->gc_mode.load() == GC_MODE_NONE)
            gc_enque_rq(dev, 1, 0, 0, GC_RQ_SOS | GC_RQ_REGULAR);
        return n >= cycles || qftl_is_ro(dev) || std::chrono::steady_clock::now() - t0 > std::chrono::minutes(3);
    });
    printf("%llu writes over %llu blocks in %.1f s\n", (unsigned long long)acked, (unsigned long long)nblk,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_FALSE(qftl_is_ro(dev));
    EXPECT_EQ(verify_all(), 0u);
    const std::string t = gc_text();
    EXPECT_GE(gc_value(t, "GC Success"), cycles) << t;
    EXPECT_LT(idle_cycles, ends) << "cycles that moved nothing\n" << t;
    EXPECT_GT(gc_value(t, "GC blocks moved"), 0u) << t;
    EXPECT_GT(first_segs, 0u);
    /* A moved victim is freed when a later cycle's selection finds it
     * without valid blocks. */
    EXPECT_GE(gc_value(t, "GC REG Erase"), first_segs) << t;
    EXPECT_EQ(gc_value(t, "GC failed"), 0u);
    EXPECT_GT(gc_value(t, "REG RL wait count"), 0u) << "user writes were paced";
    EXPECT_EQ(dmesg_count("Not enough free segments for too long"), 0);
    /* Whether the writers met a move in flight is timing (under load or
     * the sanitizers they may not): the move case makes one collision on
     * purpose, and the read-back above checks what such meetings leave. */
    printf("GC Success %llu, segs %llu, blocks moved %llu, REG erase %llu, collisions %llu, REG RL waits %llu\n",
           (unsigned long long)gc_value(t, "GC Success"), (unsigned long long)gc_value(t, "GC segs"),
           (unsigned long long)gc_value(t, "GC blocks moved"), (unsigned long long)gc_value(t, "GC REG Erase"),
           (unsigned long long)gc_value(t, "GC collision"), (unsigned long long)gc_value(t, "REG RL wait count"));
}

} // namespace

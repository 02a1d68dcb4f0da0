/* Moving a victim's units through one slot: the copies land in new blocks
 * and the map follows, except where the host rewrote a block meanwhile. */
#include <map>
#include <set>

#include "gc_fixture.h"
#include "ftl/src/gc/gc_gather.h"
#include "ftl/src/gc/gc_move.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/seg/btu_segh.h"

namespace {

constexpr u32 K = GC_KIND_RET;      /* the kind and set no GC pass uses */

class GcMove : public GcDisk {
protected:
    void SetUp() override
    {
        GcDisk::SetUp();
        ASSERT_NO_FATAL_FAILURE(up());
        btu_gc_deinit_thread(dev);
    }
};

TEST_F(GcMove, CopiesAreMappedRewrittenBlocksCollide)
{
    const u32 N = 96;
    std::map<u64, u32> ver;
    for (u32 l = 0; l < N; l++)
        ver[l] = 1;
    const u32 seg = written_victim(N);
    stage(seg, K);
    ASSERT_FALSE(HasFailure());

    struct gc_iostate *io = &g->io[K];
    setup_iostate_for_start(dev, K);
    const u32 first = K * g->pools * g->max_units;
    io->free_slots--;
    ASSERT_EQ(gc_take_bit(io->busy, g->pools), 0u);
    const int n = select_regular_src_blocks(dev, K, 0, first, K, 0);
    ASSERT_GT(n, 1);
    std::map<u64, u32> src;
    for (u32 x = first; x < first + g->max_units; x++)
        if (g->u.lbn[x] != GC_UNIT_EMPTY_LBN)
            src[g->u.lbn[x]] = g->u.src_pbn[x];
    ASSERT_EQ(src.size(), (size_t)n);
    io->read_fired++;
    ASSERT_EQ(gc_submit_read(dev, first, 0, (u32)n, K), 0);
    ASSERT_TRUE(ztc_wait_for([&] { return io->rdone.load() == 1 || io->write_fired.load() == 1; }, 30000));
    ASSERT_EQ(io->rdone.load(), 1u) << "the read failed";

    /* The host rewrites one of them between the read and the write. */
    const u64 rewritten = src.begin()->first;
    ASSERT_EQ(write_block(rewritten, 2), 0);
    ver[rewritten] = 2;
    const u32 host_pbn = pbn_of(rewritten);

    io->rdone--;
    io->wwait[0] |= 1;
    io->write_fired++;
    const u32 coll = g->ctr[GCC_COLLISION].load(), moved = g->ctr[GCC_RBLOCKS_MOVED].load();
    ASSERT_EQ(gc_submit_write(dev, 0, first, K), 0);
    ASSERT_TRUE(ztc_wait_for([&] { return io->write_fired.load() == 0; }, 30000));
    EXPECT_EQ(g->ctr[GCC_COLLISION].load() - coll, 1u);
    EXPECT_EQ(g->ctr[GCC_RBLOCKS_MOVED].load() - moved, (u32)n);
    EXPECT_EQ(io->free_slots.load(), g->pools);

    for (const auto &[l, from] : src) {
        if (l == rewritten)
            EXPECT_EQ(pbn_of(l), host_pbn) << "the host's block stays mapped";
        else
            EXPECT_NE(pbn_of(l), from) << "lbn " << l << " moved";
    }
    for (const auto &[l, v] : ver)
        EXPECT_TRUE(reads_back(l, v)) << "lbn " << l;
}

} // namespace

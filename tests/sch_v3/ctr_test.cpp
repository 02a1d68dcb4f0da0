/* The counter families of a card and a zone: their sizes, the subchannel
 * block index, resets of one member, failed builds and the command-context
 * count. */
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kplat/host.h"
#include "lib/mp_ctr3.h"
#include "sch3_fixture.h"

namespace {

// Exercises the counter families per DU, per subchannel, per zone and per card through the same
// steps: build, add, read back, reset and clean up. The fixture supplies a built zone and a mask
// of twelve slices, and each test builds the families it needs, since the accessors work on arrays
// that the init calls allocate. Failed builds are checked against the resource mark taken just
// before them. The command-context count is tested apart, with threads.
class Ctr : public Sch3Test {
protected:
    void SetUp() override
    {
        Sch3Test::SetUp();
        build_zone();
        dev.slice_mask = 0xFFF;
    }
};

TEST_F(Ctr, FamiliesCountPerMemberAndResetOneMemberOnly)
{
    mark_resources();
    ASSERT_EQ(init_du_ctrs(&dev), 0);
    ASSERT_EQ(init_subchannel_ctrs(&dev), 0);
    ASSERT_EQ(init_pc_ctrs(&zone), 0);
    ASSERT_EQ(init_card_ctrs(&dev), 0);
    // 192 DUs with 60 counters each. The subchannel family has 12 * 32 = 384 blocks of 161
    // counters: 12 slices, 4 channels, 4 subchannels and 2 dies.
    EXPECT_EQ(dev.du_ctrs.count, 192u * 60);
    EXPECT_EQ(dev.card_ctrs.count, 40u);
    EXPECT_EQ(dev.sch_ctrs.count, 12u * 32 * 161);

    const struct {
        const char *what;
        u32 slice, channel, subchannel, die, block;
    } blocks[] = {
        {"first", 0, 0, 0, 0, 0},
        {"slice 1 channel 2 subchannel 3", 1, 2, 3, 0, 27},
        {"last of die 0", 11, 3, 3, 0, 191},
        {"first of die 1", 0, 0, 0, 1, 192},
        {"last", 11, 3, 3, 1, 383},
    };
    for (const auto &b : blocks) {
        SCOPED_TRACE(b.what);
        // The block is die * 192 + slice * 16 + channel * 4 + subchannel. Slice 1, channel 2,
        // subchannel 3 gives 16 + 8 + 3 = 27, and the last block is 192 + 176 + 12 + 3 = 383.
        EXPECT_EQ(sch_ctr_block(&dev, b.slice, b.channel, b.subchannel, b.die), b.block);
    }
    // Blocks 27 and 26, like DUs 191 and 190, are neighbours with different values, so a reset
    // that reaches too far shows up in the one that should survive.
    mp_ctr_add(subchannel_ctr(&dev, 27, SCH_CTR_HOST_BYTES + 2), 4096);
    mp_ctr_add(subchannel_ctr(&dev, 383, 2065), 1);
    mp_ctr_add(subchannel_ctr(&dev, 26, SCH_CTR_HOST_BYTES + 2), 7);
    mp_ctr_add(du_ctr(&dev, 191, 59), 3);
    mp_ctr_add(du_ctr(&dev, 190, 59), 5);
    mp_ctr_add(&zone.pc_ctrs.ctr[9], 9);
    mp_ctr_add(card_ctr(&dev, CARD_CTR_EUL_ERR + 2), 11);
    // Read back by plain number to pin the ids: CARD_CTR_EUL_ERR + 2 is 38 and SCH_CTR_HOST_BYTES
    // + 2 is 1938.
    EXPECT_EQ(mp_ctr_get_val(card_ctr(&dev, 38)), 11u);
    EXPECT_EQ(mp_ctr_get_val(subchannel_ctr(&dev, 27, 1938)), 4096u);
    EXPECT_EQ(mp_ctr_get_val(subchannel_ctr(&dev, 383, 2065)), 1u);
    EXPECT_EQ(mp_ctr_get_val(du_ctr(&dev, 191, 59)), 3u);

    reset_one_subchannel_ctr(&dev, 27);
    reset_one_du_ctr(&dev, 191);
    reset_one_pc_ctr(&zone, 9);
    EXPECT_EQ(mp_ctr_get_val(subchannel_ctr(&dev, 27, 1938)), 0u);
    EXPECT_EQ(mp_ctr_get_val(subchannel_ctr(&dev, 26, 1938)), 7u);
    EXPECT_EQ(mp_ctr_get_val(du_ctr(&dev, 191, 59)), 0u);
    EXPECT_EQ(mp_ctr_get_val(du_ctr(&dev, 190, 59)), 5u);
    EXPECT_EQ(mp_ctr_get_val(&zone.pc_ctrs.ctr[9]), 0u);
    reset_subchannel_ctrs(&dev);
    reset_du_ctrs(&dev);
    reset_card_ctrs(&dev);
    EXPECT_EQ(mp_ctr_get_val(card_ctr(&dev, 38)), 0u);
    EXPECT_EQ(mp_ctr_get_val(subchannel_ctr(&dev, 26, 1938)), 0u);
    EXPECT_EQ(mp_ctr_get_val(du_ctr(&dev, 190, 59)), 0u);

    // Each bad index is one past a limit: counter id, block, slice, DU and card counter. A death
    // test runs its statement in a child process, so the arrays here survive for the cleanup
    // below.
    EXPECT_DEATH(subchannel_ctr(&dev, 0, 2066), "BUG: failure at .*\\(sch_v3/src/mp_ctr\\)");
    EXPECT_DEATH(subchannel_ctr(&dev, 384, 1906), "BUG: failure at .*\\(sch_v3/src/mp_ctr\\)");
    EXPECT_DEATH(sch_ctr_block(&dev, 12, 0, 0, 0), "BUG: failure at .*sch_ctr_block");
    EXPECT_DEATH(du_ctr(&dev, 192, 0), "BUG: failure at .*du_ctr");
    EXPECT_DEATH(card_ctr(&dev, CARD_CTRS), "BUG: failure at .*\\(sch_v3/src/mp_ctr\\)");

    // Every family must be released before the check against the mark taken at the top of the
    // test.
    cleanup_card_ctrs(&dev);
    cleanup_pc_ctrs(&zone);
    cleanup_subchannel_ctrs(&dev);
    cleanup_du_ctrs(&dev);
    expect_nothing_left();
}

TEST_F(Ctr, AFailedAllocationFailsTheBuildWithNothingLeft)
{
    const struct {
        const char *what;
        std::function<int()> init;
    } families[] = {
        {"per DU", [this] { return init_du_ctrs(&dev); }},
        {"per subchannel", [this] { return init_subchannel_ctrs(&dev); }},
        {"per zone", [this] { return init_pc_ctrs(&zone); }},
        {"per card", [this] { return init_card_ctrs(&dev); }},
    };
    for (const auto &f : families) {
        // Failing the second allocation is the harder case, because the build must then give back
        // the first one.
        for (unsigned nth = 1; nth <= 2; nth++) {
            SCOPED_TRACE(std::string(f.what) + " allocation " + std::to_string(nth));
            mark_resources();
            plat_fail_add({PLAT_FAIL_KMALLOC, nth, 0, "", 1});
            EXPECT_EQ(f.init(), -ENOMEM);
            plat_fail_clear();
            // The pointer of the failed family must be null again, not left on freed memory; the
            // other three are null because no build here succeeds.
            EXPECT_EQ(dev.du_ctrs.ctr, nullptr);
            EXPECT_EQ(dev.sch_ctrs.ctr, nullptr);
            EXPECT_EQ(zone.pc_ctrs.ctr, nullptr);
            EXPECT_EQ(dev.card_ctrs.ctr, nullptr);
            expect_nothing_left();
        }
    }
}

TEST_F(Ctr, CommandContextCountIsExactUnderContention)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this] {
            for (int i = 0; i < 1000; i++)
                inc_cmd_ctx_count(&zone);
        });
    for (std::thread &th : threads)
        th.join();
    // 4 threads of 1000 increments each; a single lost update would make this fall short. It is
    // read after the joins, when no thread is still counting.
    EXPECT_EQ(zone.cmd_ctx_count, 4000);
    // The joined threads have to leave the vector, as joining them a second time in the loop below
    // would throw.
    threads.clear();
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this] {
            for (int i = 0; i < 1000; i++)
                dec_cmd_ctx_count(&zone);
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(zone.cmd_ctx_count, 0);
}

} // namespace

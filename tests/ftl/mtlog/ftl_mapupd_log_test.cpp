/* The journalled map changes with the metadata log's writer running on a
 * modelled card: every acknowledged change is in the reverse map the card
 * gives back after a sync and a remount. */
#include <map>
#include <set>

#include "ftl/fixture/mtlog_fixture.h"
#include "ftl/fixture/mapupd_blocks.h"
#include "ftl/src/mapupd/btu_mapupd.h"

namespace {

struct run_batch {
    u32 ns = 0;
    u64 lbn = 0;
    std::vector<u32> pbns;
    u32 next = 0;
};

int run_next(void *it, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *cond, u16 *mattr)
{
    auto *b = static_cast<run_batch *>(it);
    if (b->next == b->pbns.size())
        return 1;
    *ns = b->ns;
    *lbn = b->lbn + b->next;
    *pbn = b->pbns[b->next];
    *cls = 0;
    *cond = 0;
    *mattr = MTLOG_ATTR_DEFAULT;
    b->next++;
    return 0;
}

class MapupdLog : public MtlogTest {
protected:
    u32 data_block()
    {
        if (blocks.empty()) {
            EXPECT_EQ(mapupd_data_blocks(dev, &used, &blocks), 0);
        }
        const u32 b = blocks.empty() ? 0 : blocks.back();
        if (!blocks.empty())
            blocks.pop_back();
        return b;
    }
    struct btu_used_dus used = {};
    std::vector<u32> blocks;
};

/* Batches of many sizes at many offsets, some over lbns mapped before: each
 * completes once with 0, in queueing order, and what the card keeps maps
 * every lbn to the block its last acknowledged change gave it. */
TEST_F(MapupdLog, AcknowledgedChangesReadBackThroughTheCard)
{
    ASSERT_NO_FATAL_FAILURE(log_up());
    preallocate();
    ASSERT_NO_FATAL_FAILURE(writer_start());
    const u64 lbns = dev->dense_cap / dev->blk_size;
    const struct {
        u32 count;
        u64 lbn;
    } cases[] = {
        {1, 0}, {2, 1}, {3, 4095}, {16, 7}, {17, 100000}, {40, lbns - 40}, {5, 3}, {1, 4096}, {16, 100008},
    };
    std::vector<run_batch> batches(std::size(cases));
    std::map<u64, u32> want;
    std::set<u32> held;
    for (size_t i = 0; i < std::size(cases); i++) {
        run_batch &b = batches[i];
        b.lbn = cases[i].lbn;
        for (u32 k = 0; k < cases[i].count; k++) {
            b.pbns.push_back(data_block());
            ASSERT_EQ(held.insert(b.pbns.back()).second, true) << "a block handed out twice";
        }
        std::vector<u32> attrs(cases[i].count);
        ASSERT_EQ(btu_mtlog_reserve_entries(dev, cases[i].count, MT_KIND_HOST), 0);
        ASSERT_EQ(qftl_btu_update_map_iter(dev, run_next, nullptr, &b, mt_fixture_ack, (void *)(uintptr_t)i,
                                           cases[i].count, attrs.data(), 0, 0, MT_KIND_HOST),
                  0);
        for (u32 k = 0; k < cases[i].count; k++)
            want[b.lbn + k] = b.pbns[k];
    }
    ASSERT_TRUE(acks_reach(std::size(cases)));
    ASSERT_TRUE(ring_idle());
    {
        std::lock_guard<std::mutex> lk(acks.mu);
        ASSERT_EQ(acks.acks.size(), std::size(cases)) << "each batch completes once";
        for (size_t i = 0; i < acks.acks.size(); i++) {
            EXPECT_EQ(acks.acks[i].arg, (void *)(uintptr_t)i) << "in queueing order";
            EXPECT_EQ(acks.acks[i].status, 0);
        }
    }
    /* Applied: the bit that marked the change in flight is clear again. */
    for (const auto &[lbn, pbn] : want)
        ASSERT_EQ(btu_trans_is_lbn_bit_set(dev, 0, lbn), 0u) << lbn;
    ASSERT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
    const int src = btu_rmap_sync(dev);
    ASSERT_EQ(src, 0) << dev->btu_state_flags << " " << dev->ro_reason;
    log_down();
    remount_maps();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(btu_rmap_read_log(dev, (void *)1), 0);
    for (const auto &[lbn, pbn] : want) {
        u32 t = 0;
        btu_trans_read_map_pbn(dev, 0, lbn, &t, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
        ASSERT_EQ(t, pbn) << "lbn " << lbn;
    }
}

/* Deletions after the blocks they free reached the reverse map: once that
 * map is synced and mounted back, the deleted lbns stay unmapped while
 * their neighbours keep their blocks. */
TEST_F(MapupdLog, DeletedLbnsStayUnmappedAfterARemount)
{
    ASSERT_NO_FATAL_FAILURE(log_up());
    preallocate();
    ASSERT_NO_FATAL_FAILURE(writer_start());
    run_batch b;
    b.lbn = 0;
    for (u32 k = 0; k < 40; k++)
        b.pbns.push_back(data_block());
    std::vector<u32> attrs(b.pbns.size());
    ASSERT_EQ(btu_mtlog_reserve_entries(dev, (u32)b.pbns.size(), MT_KIND_HOST), 0);
    ASSERT_EQ(qftl_btu_update_map_iter(dev, run_next, nullptr, &b, mt_fixture_ack, nullptr, (u32)b.pbns.size(),
                                       attrs.data(), 0, 0, MT_KIND_HOST),
              0);
    ASSERT_TRUE(acks_reach(1));
    ASSERT_TRUE(ring_idle());
    /* The writes' entries reach flash before the deletions come. */
    ASSERT_EQ(btu_rmap_sync(dev), 0);
    const struct {
        u64 lbn;
        u32 count;
    } dels[] = {{0, 1}, {5, 3}, {39, 1}};
    std::set<u64> gone;
    for (const auto &d : dels) {
        ASSERT_EQ(qftl_btu_delete_map_sync(dev, 0, d.lbn, d.count), 0);
        for (u32 k = 0; k < d.count; k++)
            gone.insert(d.lbn + k);
    }
    ASSERT_TRUE(ring_idle());
    ASSERT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
    ASSERT_EQ(btu_rmap_sync(dev), 0);
    log_down();
    remount_maps();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(btu_rmap_read_log(dev, (void *)1), 0);
    for (u32 k = 0; k < b.pbns.size(); k++) {
        u32 t = 0;
        btu_trans_read_map_pbn(dev, 0, k, &t, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
        ASSERT_EQ(t, gone.count(k) ? 0u : b.pbns[k]) << "lbn " << k;
    }
}

} // namespace

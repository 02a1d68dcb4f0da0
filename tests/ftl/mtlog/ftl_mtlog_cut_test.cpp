/* Power cuts of the metadata log in process: the moment is fixed by a hook
 * in the code that runs at it; from there the instance writes nothing more
 * (read-only, as a card without power takes nothing), the driver stops and
 * the card loses power; a new start mounts dirty and replays. Every record
 * a producer saw completed with status 0 is then in the replayed log or in
 * the reverse map on flash. */
#define BTU_SRC "tests/ftl/mtlog_cut"
#include "ftl/fixture/mtlog_fixture.h"

#include <map>
#include <string>
#include <vector>

#include "ftl/src/mtlog/chain/btu_mtseg_chain.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/seg/btu_seg.h"

namespace {

std::atomic<u32> releases{0};
std::atomic<bool> cut_done{false};
u32 cut_at_release = 0;

/* The power goes just before the cut_at_release-th segment turns zombie. */
int cut_at_release_hook(struct btu_device *dev, struct btu_segh *)
{
    if (releases.fetch_add(1) + 1 < cut_at_release)
        return 0;
    if (!cut_done.exchange(true))
        btu_set_ro(dev, "power cut\n");
    return -EIO;
}

class MtlogCut : public MtlogTest {
protected:
    void TearDown() override
    {
        mt_release_hook = nullptr;
        releases = 0;
        cut_done = false;
        MtlogTest::TearDown();
    }

    /* Batches of count fresh lbns from next_lbn on, until stop() or a
     * refusal; each batch's blocks kept by its first lbn. */
    u64 next_lbn = 0;
    std::map<u64, std::vector<u32>> batches;
    int stream_batch(u32 count)
    {
        std::vector<u32> got(count);
        for (u32 i = 0; i < count; i++)
            if (const int rc = take_block(&got[i]))
                return rc;
        const std::vector<u32> dattrs(count, 0);
        batch_iter it = {0, next_lbn, &got, nullptr, 0};
        int rc = btu_mtlog_reserve_entries(dev, count, MT_KIND_HOST);
        if (!rc)
            rc = qftl_btu_update_map_iter(dev, batch_next, nullptr, &it, mt_fixture_ack,
                                          (void *)(uintptr_t)next_lbn, count, dattrs.data(), 0, 0, MT_KIND_HOST);
        if (rc)
            return rc;
        batches[next_lbn] = got;
        next_lbn += count;
        return 0;
    }
    /* (lbn, pbn) of every batch whose completion came with status 0. */
    std::map<u64, u32> acknowledged()
    {
        std::map<u64, u32> want;
        std::lock_guard<std::mutex> lk(acks.mu);
        for (const auto &a : acks.acks) {
            if (a.status)
                continue;
            const u64 l = (u64)(uintptr_t)a.arg;
            const auto &p = batches.at(l);
            for (u32 i = 0; i < p.size(); i++)
                want[l + i] = p[i];
        }
        return want;
    }

    /* The driver goes first (its stop writes the card's NOR), then the
     * power; a new start over what the card kept mounts in dirty mode and
     * reads the reverse map's log, the alternates not set again before the
     * replay. */
    void power_cycle_and_mount_dirty()
    {
        log_down();
        maps_down();
        unmount();
        drop_dev();
        down();
        hw_card_set_power(card(), false);
        ASSERT_EQ(reload(), 0);
        start(false, nopts);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(ftl_steps_mount(zn->ctrl, zn, &dev), 0);
        full();
        ASSERT_FALSE(HasFatalFailure());
        maps_up();
        ASSERT_FALSE(HasFatalFailure());
        dev->btu_state_flags |= BTU_ST_DIRTY;
        ds_up();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(btu_rmap_read_log(dev, (void *)1), 0);
    }
    /* The passive segments of the chain, oldest first. */
    std::vector<u32> chain()
    {
        std::vector<u32> v;
        spin_lock(&ctx->seg_lock);
        struct mt_chain_node *n;
        list_for_each_entry(n, &ctx->seg_list, link) v.push_back(n->seg->sf_no);
        spin_unlock(&ctx->seg_lock);
        return v;
    }
    /* The dirty replay to its end, the later record of an lbn winning. */
    std::map<u64, u32> replay_all(int *last_rc)
    {
        std::vector<struct mt_map_buf_entry> recs(dev->eb_size / sizeof(struct mt_map_buf_entry));
        std::map<u64, u32> got;
        u32 n = 0;
        int r = 0;
        while ((r = btu_mtlog_read(dev, recs.data(), dev->eb_size, &n)) == 0)
            for (u32 i = 0; i < n; i++)
                if (recs[i].pbn)
                    got[recs[i].lbn] = recs[i].pbn;
        *last_rc = r;
        return got;
    }
};

} // namespace

/* A collapse synced the reverse map and released the oldest passive
 * segment; the power goes as the second turns zombie. The first segment's
 * records live on in the reverse map alone, the others in the log, whose
 * chain now starts one segment later and still reads to its end. */
TEST_F(MtlogCut, APowerCutWhileACollapseReleasesSegmentsLosesNoAcknowledgedRecord)
{
    ASSERT_NO_FATAL_FAILURE(log_up());
    /* The format's erase pass over first: a pool being erased is no place
     * for the log, and a segment it installs exhausted would be the one
     * released first, with no records in it. */
    ASSERT_NO_FATAL_FAILURE(wait_erase_pass());
    ctx->collapse_trigger = 1000;           /* the test asks for the collapse */
    cut_at_release = 2;
    mt_release_hook = cut_at_release_hook;
    ASSERT_NO_FATAL_FAILURE(collapse_start());
    ASSERT_NO_FATAL_FAILURE(writer_start());

    /* Three segments of batches of many sizes, each closed by a
     * commit-and-sync request: three passive segments. */
    const u32 sizes[] = {1, 16, 7, 64, 3, 128, 40, 255};
    u32 b = 0;
    for (u32 s = 0; s < 3; s++) {
        for (u32 k = 0; k < 4; k++, b++)
            ASSERT_EQ(stream_batch(sizes[b % 8]), 0);
        ASSERT_TRUE(acks_reach(b)) << "written before the request closes their segment";
        ASSERT_EQ(btu_initiate_metalog_collapse(dev, 1, 4), 0);
    }
    /* A segment installed exhausted (its pool busy) makes one more. */
    const std::vector<u32> passive = chain();
    ASSERT_GE(passive.size(), 3u);

    /* Batches go on while the collapse syncs the reverse map and releases
     * the oldest segment; the power goes as the second turns zombie. */
    std::atomic<int> rc{0};
    std::thread producer([&] {
        for (u32 q = b; !cut_done.load() && q < b + 4000 && !rc.load(); q++)
            rc = stream_batch(sizes[q % 8]);
    });
    ASSERT_TRUE(acks_reach(12 + 2));
    mt_request_collapse(ctx);
    const bool cut = wcomp::until([&] { return cut_done.load(); });
    producer.join();
    ASSERT_TRUE(cut) << "no collapse reached its second release; last answer " << rc.load() << " " << dev->ro_reason;
    EXPECT_TRUE(rc.load() == 0 || rc.load() == -EROFS) << rc.load();
    ASSERT_TRUE(wcomp::until([&] { return !ctx->collapse_in_progress.load(); }));
    EXPECT_EQ(releases.load(), 2u) << "nothing released after the cut";
    EXPECT_EQ(chain(), std::vector<u32>(passive.begin() + 2, passive.end()))
        << "the second taken off the chain, its header never written";

    /* What the producers saw acknowledged before the stop. */
    ASSERT_TRUE(ring_idle());
    const std::map<u64, u32> want = acknowledged();
    ASSERT_FALSE(want.empty());

    ASSERT_NO_FATAL_FAILURE(power_cycle_and_mount_dirty());
    int last = 0;
    const std::map<u64, u32> replayed = replay_all(&last);
    const std::vector<u32> kept = chain();
    ASSERT_GE(kept.size(), passive.size() - 1);
    EXPECT_EQ(std::vector<u32>(kept.begin(), kept.begin() + (long)passive.size() - 1),
              std::vector<u32>(passive.begin() + 1, passive.end()))
        << "the chain read back starts at the second segment";
    EXPECT_EQ(last, -ENOENT);
    EXPECT_EQ(ctx->replay_state, MT_REPLAY_DONE);
    EXPECT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
    u32 in_rmap_only = 0;
    for (const auto &[l, p] : want) {
        const auto it = replayed.find(l);
        if (it != replayed.end()) {
            EXPECT_EQ(it->second, p) << "lbn " << l;
            continue;
        }
        u32 ns = ~0u;
        u64 v = ~0ull;
        ASSERT_EQ(btu_rmap_read(dev, p, 1, &ns, &v, nullptr, nullptr), 0) << "lbn " << l;
        EXPECT_EQ(v, l) << "lbn " << l << " pbn " << p << " neither replayed nor in the reverse map";
        EXPECT_EQ(ns, 0u);
        in_rmap_only++;
    }
    EXPECT_GT(in_rmap_only, 0u) << "the released segment's records live in the reverse map alone";
    EXPECT_LE(in_rmap_only, 1u + 16 + 7 + 64) << "at most the first four batches";
}

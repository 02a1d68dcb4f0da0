/* The erase thread over the mounted zone of 24 pools (one erase slot):
 * dirty segments come back free with their new headers, in the order the
 * pool choice gives, through the card model's erases. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "ftl/fixture/ftl_fseg_fixture.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ndm/ndm_alt.h"

namespace {

/* The log writer's side of a commit request, as far as the erase thread
 * meets it: a log context with the request and acknowledgement words and a
 * thread that takes the requests and acknowledges each waiting kind. */
struct log_writer {
    struct btu_device *dev = nullptr;
    struct btu_mtlog_ctx *ctx = nullptr;
    std::thread t;
    std::atomic<bool> quit{false};
    std::mutex mu;
    std::vector<u32> taken;         /* request bits, as taken together */
    void start(struct btu_device *d)
    {
        dev = d;
        ctx = (struct btu_mtlog_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
        init_waitqueue_head(&ctx->ack_wq);
        init_waitqueue_head(&ctx->wr_thread.wq);
        dev->mtlog = ctx;
        std::thread([this] {
            __atomic_store_n(&ctx->wr_thread.task, current, __ATOMIC_RELEASE);
            while (!quit.load()) {
                const u32 b = ctx->req_bits.exchange(0);
                if (!b) {
                    usleep(100);
                    continue;
                }
                std::lock_guard<std::mutex> lk(mu);
                taken.push_back(b);
                ctx->ack_bits.fetch_or(b & (MT_REQ_KIND(3) | MT_REQ_KIND(4) | MT_REQ_KIND(5)));
                wake_up_all(&ctx->ack_wq);
            }
        }).swap(t);
        while (!__atomic_load_n(&ctx->wr_thread.task, __ATOMIC_ACQUIRE))
            usleep(100);
    }
    void stop()
    {
        if (!ctx)
            return;
        quit.store(true);
        t.join();
        ctx->wr_thread.task = nullptr;
        dev->mtlog = nullptr;
        kfree(ctx);
        ctx = nullptr;
    }
    /* Requests of kind k served, and whether each came with a sync. */
    u32 served(u32 k, bool *synced)
    {
        std::lock_guard<std::mutex> lk(mu);
        u32 n = 0, bits = 0;
        for (u32 b : taken) {
            n += (b & MT_REQ_KIND(k)) ? 1 : 0;
            bits |= b;
        }
        *synced = (bits & MT_REQ_COMMIT_SYNC) && !(bits & MT_REQ_COMMIT);
        return n;
    }
    ~log_writer() { stop(); }
};

class Eth : public FsegTest {
protected:
    /* Every pool segment free except those listed, which are dirty; the
     * pools of an earlier case and their thread are gone first. */
    void dirty_only(const std::vector<u32> &dirty, u32 others = SEG_TYPE_FREE)
    {
        if (!dev)
            mounted();
        ASSERT_FALSE(HasFatalFailure());
        stop();
        hdr.calls.clear();
        for (u32 s = first_pool_seg; s < nsegs; s++)
            seg(s)->sf_seg_type = std::find(dirty.begin(), dirty.end(), s) != dirty.end() ? SEG_TYPE_DIRTY : others;
    }
    void start()
    {
        full();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(ftl_steps_write_side(dev), 0);
    }
    void stop()
    {
        ftl_steps_full_down(dev);
        btu_rdwl_deinit(dev);
        /* The next start programs the alternates again, as after a mount. */
        ndm_clear_alternate_write_locations(zn);
    }
    /* Until the thread has nothing left to do; a pass of thousands of
     * erases takes as long as the machine's load makes it, so the wait
     * gives up only when a drain period passed without a segment erased. */
    bool idle()
    {
        struct btu_seg_acct *a = acct();
        for (u32 before = ~0u; before != __atomic_load_n(&a->erased, __ATOMIC_RELAXED);) {
            before = __atomic_load_n(&a->erased, __ATOMIC_RELAXED);
            if (drain_until([a] {
                    return !__atomic_load_n(&a->total_dirty, __ATOMIC_RELAXED) && !a->inflight.load() &&
                           !a->comp_cnt.load() && !__atomic_load_n(&a->delayed_cnt, __ATOMIC_RELAXED) &&
                           !__atomic_load_n(&a->ee_pools, __ATOMIC_RELAXED);
                }))
                return true;
        }
        return false;
    }
    /* Segments in the order their post-erase headers were written. */
    std::vector<u32> erased_order()
    {
        std::lock_guard<std::mutex> lk(hdr.mu);
        std::vector<u32> v;
        for (auto &c : hdr.calls)
            if (c.second == SEGH_W_QUEUE)
                v.push_back(c.first);
        return v;
    }
    u32 ec_at(u32 s, u32 e) { return (u32)ndm_get_ec_count(zn, (s64)((u64)s * dev->seg_size + (u64)e * dev->eb_size)); }
};

/* A fresh zone: every pool segment erased once, back in a free tree with
 * erase count + 1 and the pool's next allocation sequence, its header
 * written; the counters say so. */
TEST_F(Eth, AFreshZoneIsErasedOnceAndEverySegmentComesBackFree)
{
    mounted();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<u32> ec0(nsegs);
    for (u32 s = 0; s < nsegs; s++)
        ec0[s] = seg(s)->sf_erase_count;
    const u32 sample[] = {12, 13, 255, 256, 3000, nsegs - 1};
    std::vector<u32> pe0;
    for (u32 s : sample)
        pe0.push_back(ec_at(s, 3));
    full();
    ASSERT_FALSE(HasFatalFailure());
    /* Before the thread: every pool segment in a dirty tree. */
    std::istringstream before(reg("pools"));
    std::string line;
    u32 n = 0;
    while (std::getline(before, line))
        n += line.find(",D,") != std::string::npos;
    EXPECT_EQ(n, 6132u);
    ASSERT_EQ(btu_fseg_init_thread(dev), 0);
    ASSERT_TRUE(idle());
    EXPECT_EQ(ring_count("Starting erase thread "), 1);
    EXPECT_EQ(acct()->free.load(), 6132u);
    EXPECT_EQ(acct()->erased, 6132u);
    for (u32 s = first_pool_seg; s < nsegs; s++) {
        ASSERT_EQ(seg(s)->sf_seg_type, SEG_TYPE_FREE) << s;
        ASSERT_EQ(seg(s)->sf_erase_count, ec0[s] + 1) << s;
        ASSERT_EQ(seg(s)->state & (SEG_ST_QUEUED | SEG_ST_ERASING), 0u) << s;
        ASSERT_EQ(hdr.count(s, SEGH_W_QUEUE), 1u) << s;
        ASSERT_EQ(seg(s)->uf_data0, 0x1111u) << s;
    }
    for (u32 p = 0; p < 24; p++) {
        EXPECT_EQ(pool(p)->alloc_seq, p ? 256u : 244u);
        EXPECT_EQ(pool(p)->free, p ? 256u : 244u);
        EXPECT_EQ(tree(p, BTU_TREE_F0).size(), pool(p)->free);
    }
    for (size_t i = 0; i < sizeof(sample) / sizeof(sample[0]); i++)
        EXPECT_EQ(ec_at(sample[i], 3), pe0[i] + 1) << sample[i];
    /* The pools list every segment free, in key order, with its count. */
    std::istringstream after(reg("pools"));
    std::getline(after, line);
    EXPECT_EQ(line, "0:12,F," + std::to_string(ec0[12] + 1));
    n = 1;
    while (std::getline(after, line))
        n += line.find(",F,") != std::string::npos;
    EXPECT_EQ(n, 6132u);
    const std::string stats = reg("alloc_stats");
    EXPECT_NE(stats.find("Total: 6132 Total used: 0 Free: 6132 Passive count: 0 USB passive: 0 Bad: 0 Passive "
                         "threshold: " +
                         std::to_string(dev->passive_thr) + "\n"),
              std::string::npos)
        << stats.substr(0, 400);
    EXPECT_NE(stats.find("Total Dirty: 0 Outstanding: 0 (Max: 1) Completed: 0 In-flight: 0 EE Pools: 0 Erased: 6132\n"),
              std::string::npos);
    /* Queued headers waited on the delayed list, 48 at a time. */
    EXPECT_EQ(dev->delayed_ec[0], 6132u);
    EXPECT_GE(dev->delayed_ec[3], 6132u / 48);
    EXPECT_EQ(dev->delayed_ec[4], 6132u);
}

/* A pool the writers use is erased only when no other pool has dirty
 * segments. */
TEST_F(Eth, PoolsInUseAreErasedLast)
{
    const u32 masks[] = {BTU_DUM_INUSE, BTU_DUM_META, BTU_DUM_SEGH, BTU_DUM_SB};
    for (u32 m : masks) {
        SCOPED_TRACE(m);
        dirty_only({3 * 256 + 10, 3 * 256 + 11, 4 * 256 + 10, 9 * 256 + 1});
        ASSERT_FALSE(HasFatalFailure());
        btu_m128_set(dev->du_mask[m], 3);
        start();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(idle());
        const std::vector<u32> order = erased_order();
        ASSERT_EQ(order.size(), 4u);
        EXPECT_EQ(order[2] / 256, 3u);
        EXPECT_EQ(order[3] / 256, 3u);
        dev->du_mask[m][0] = 0;
    }
}

/* A segment the bad-sub-channel handling holds is passed over and put back
 * uncounted; alone in its pool, the slot is released and the pool is not
 * offered again. */
TEST_F(Eth, AHeldSegmentIsPassedOverAndPutBack)
{
    struct hcase {
        const char *what;
        std::vector<u32> dirty;
        u32 erased;
    } cases[] = {
        {"held with a second dirty segment", {3 * 256 + 10, 3 * 256 + 11}, 1},
        {"held alone", {3 * 256 + 10}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dirty_only(c.dirty);
        ASSERT_FALSE(HasFatalFailure());
        seg(3 * 256 + 10)->sf_erase_count = 0;
        seg(3 * 256 + 11)->sf_erase_count = 5;
        seg(3 * 256 + 10)->state = SEG_ST_SUBCH_HELD;
        start();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(drain_until([&] {
            return acct()->erased == c.erased && acct()->free_slots == 1 && !acct()->delayed_cnt &&
                   !__atomic_load_n(&acct()->ee_pools, __ATOMIC_RELAXED);
        }));
        EXPECT_EQ(seg(3 * 256 + 10)->sf_seg_type, SEG_TYPE_DIRTY);
        EXPECT_EQ(tree(3, BTU_TREE_D0), std::vector<u32>{3 * 256 + 10});
        EXPECT_EQ(pool(3)->dirty, 0u);
        EXPECT_EQ(pool(3)->erasing, 0u);
        EXPECT_EQ(erased_order().size(), c.erased);
        seg(3 * 256 + 10)->state = 0;
    }
}

/* After a segment returns to a free tree, a passive data segment far below
 * the pool's erase count and not written for a while is moved, unless
 * feature bit 1 says otherwise. */
TEST_F(Eth, WriteWearLevellingMovesAColdPassiveSegment)
{
    struct wcase {
        const char *what;
        u64 feature;
        u32 cold_aseq;
        u32 works, hits, misses;
    } cases[] = {
        {"cold and old", 0, 0, 1, 1, 0},
        {"written within the sequence window", 0, 1, 0, 0, 1},
        {"feature bit 1", 0x2, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const u32 base = 7 * 256;
        dirty_only({base + 100});
        ASSERT_FALSE(HasFatalFailure());
        dev->feature_word = (dev->feature_word & ~0x2ull) | c.feature;
        const u32 works0 = ftl_dbl.wl_works;
        seg(base + 20)->sf_seg_type = SEG_TYPE_PASSIVE;
        seg(base + 20)->sf_erase_count = 100;
        seg(base + 20)->aseq = c.cold_aseq;
        seg(base + 21)->sf_seg_type = SEG_TYPE_PASSIVE;
        seg(base + 21)->sf_erase_count = 3000;
        seg(base + 22)->sf_seg_type = SEG_TYPE_PASSIVE;
        seg(base + 22)->sf_erase_count = 5000;
        start();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(idle());
        EXPECT_EQ(ftl_dbl.wl_works - works0, c.works);
        if (c.works) {
            EXPECT_EQ(ftl_dbl.wl_last_eb, (base + 20) * ebs);
            EXPECT_EQ(ftl_dbl.wl_last_mode, 2u);
            EXPECT_EQ(pool(7)->wl_last, base + 20);
        }
        EXPECT_EQ(pool(7)->wl_hits, c.hits);
        EXPECT_EQ(pool(7)->wl_misses, c.misses);
        for (u32 s = base + 20; s <= base + 22; s++) {
            seg(s)->sf_erase_count = 0;
            seg(s)->aseq = 0;
        }
    }
}

/* An erase block whose erase fails has its failed slices marked bad (the
 * checking mark commits the slices the erase left pending): one slice
 * leaves it partly bad (nibble 2), slices of two columns unusable (3).
 * Every odd erase block unusable is half of the segment: it leaves
 * service. */
TEST_F(Eth, EraseFailuresMarkBlocksBadAndRetireAWhollyBadSegment)
{
    const u32 s1 = 9 * 256 + 40, s2 = 9 * 256 + 41;
    dirty_only({s1, s2});
    ASSERT_FALSE(HasFatalFailure());
    const u64 off1 = (u64)s1 * dev->seg_size + dev->eb_size;
    hw_exec_set_erase_fault(card(), page_of(off1, 1, 1));
    for (u32 e = 1; e < ebs; e += 2) {
        hw_exec_set_erase_fault(card(), page_of((u64)s2 * dev->seg_size + (u64)e * dev->eb_size, 1, 1));
        hw_exec_set_erase_fault(card(), page_of((u64)s2 * dev->seg_size + (u64)e * dev->eb_size, 2, 1));
    }
    const u32 ec1 = seg(s1)->sf_erase_count;
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(idle());
    EXPECT_EQ(ring_count("ERASE ERROR: Offset " + std::to_string(off1) + ", Segment " + std::to_string(s1) +
                         ", Erase Count " + std::to_string(ec1) + ", ret 9"),
              1);
    EXPECT_EQ(dev->erase_fails, 3u);
    EXPECT_EQ(ring_count("ERASE ERROR: "), 3);
    EXPECT_EQ(seg(s1)->sf_seg_type, SEG_TYPE_FREE);
    EXPECT_EQ(fseg_get_nibble(seg(s1), 0), 1u);
    EXPECT_EQ(fseg_get_nibble(seg(s1), 1), 2u);
    EXPECT_EQ(fseg_get_nibble(seg(s1), 2), 1u);
    EXPECT_EQ(fseg_get_nibble(seg(s1), 3), 1u);
    EXPECT_EQ(seg(s1)->bad_eb_count, 1u);
    struct ndm_bb_result res = {};
    EXPECT_EQ(ndm_block_is_bad(zn, (s64)off1, dev->eb_size, &res), 1);
    EXPECT_EQ(res.lane_mask, 0x8);
    EXPECT_EQ(tree(9, BTU_TREE_F1), std::vector<u32>{s1});
    EXPECT_EQ(seg(s2)->sf_seg_type, SEG_TYPE_BAD);
    EXPECT_EQ(ring_count("Segment " + std::to_string(s2) + " is completely bad, count 2"), 1);
    EXPECT_EQ(acct()->bad.load(), 1u);
    EXPECT_EQ(pool(9)->total.load(), 255u);
    /* Each of the 24 pools took one free segment for its alternates. */
    EXPECT_NE(reg("alloc_stats").find("Total: 6131 Total used: 24 Free: 6107 Passive count: 0 USB passive: 0 Bad: 1 "),
              std::string::npos)
        << reg("alloc_stats");
    EXPECT_EQ(seg_tree_find(&pool(9)->t[BTU_TREE_F0], seg(s2)), nullptr);
    EXPECT_EQ(seg_tree_find(&pool(9)->t[BTU_TREE_F1], seg(s2)), nullptr);
}

/* Asked to stop with fewer free segments than the shutdown dump needs,
 * the thread erases on until it has them, and no further. */
TEST_F(Eth, StoppingErasesUpToTheShutdownMinimum)
{
    mounted();
    ASSERT_FALSE(HasFatalFailure());
    full();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(btu_fseg_shutdown_min(dev), 768u);
    ftl_dbl.sizes = {3000, 1000, 4096 * 16, 0};
    ftl_doubles_fix_sizes();
    const u32 min = btu_fseg_shutdown_min(dev);
    const u64 s = 4000ull * 65536 * ((dev->feature_word & 0xc0) ? 2 : 1) * (dev->sb->version >= 139 ? 2 : 1);
    EXPECT_EQ(min, std::max<u32>(768, (u32)(dev->map_rsrvd + dev->l1_rsrvd + s / dev->seg_size)));
    ASSERT_EQ(btu_fseg_init_thread(dev), 0);
    btu_fseg_deinit_thread(dev);
    EXPECT_GE(acct()->free.load() + acct()->delayed_cnt, min);
    EXPECT_LT(acct()->erased, 6132u);
    EXPECT_GT(acct()->total_dirty, 0u);
    EXPECT_EQ(acct()->inflight.load(), 0);
}

struct commit_rec {
    std::mutex mu;
    std::vector<u32> dus;
    std::vector<int> answers;       /* one per call; 0 after they run out */
};

int record_commit(void *arg, u32 du, u32 flags, u32 wait)
{
    auto *r = (commit_rec *)arg;
    std::lock_guard<std::mutex> lk(r->mu);
    EXPECT_EQ(flags, 3u);
    EXPECT_EQ(wait, 1u);
    const size_t i = r->dus.size();
    r->dus.push_back(du);
    return i < r->answers.size() ? r->answers[i] : 0;
}

int always_unstable(struct btu_device *, struct nio *) { return 1; }

/* An erase that waits for a stabilised word line first has the open write
 * buffers of its write group committed: the pool's own when in use, then up
 * to eight other pools of the group in use; a ninth makes the instance
 * read-only and the erase still goes out. A busy answer puts the segment
 * back for a later pass; any other error abandons the erase. */
TEST_F(Eth, AnUnstableEraseCommitsItsWriteGroupFirst)
{
    const u32 target = 2 * 256 + 30;
    struct ucase {
        const char *what;
        std::vector<u32> group, inuse;
        std::vector<int> answers;
        std::vector<u32> calls;
        bool ro, erased, abandoned_line;
    } cases[] = {
        {"nine other pools in the group", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 4, 9}, {}, {2, 1, 4}, true, true, false},
        {"busy, then done", {2, 3}, {2, 3}, {-11}, {2, 2, 3}, false, true, false},
        {"an error abandons the erase", {2, 3}, {3}, {-5}, {3}, false, false, true},
        {"already present abandons it quietly", {2, 3}, {3}, {-74}, {3}, false, false, false},
        {"no pool in use: nothing to commit", {2, 3}, {}, {}, {}, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dirty_only({target});
        ASSERT_FALSE(HasFatalFailure());
        dev->btu_state_flags &= ~BTU_ST_RO;
        commit_rec rec;
        rec.answers = c.answers;
        qftl_register_force_commit_callback(dev, record_commit, &rec);
        btu_fseg_unstable_hook = always_unstable;
        memset(dev->wrg_mask, 0, sizeof(dev->wrg_mask));
        memset(dev->du_mask, 0, sizeof(dev->du_mask));
        for (u32 p : c.group)
            btu_m128_set(dev->wrg_mask[2][0], p);
        for (u32 p : c.inuse)
            btu_m128_set(dev->du_mask[BTU_DUM_INUSE], p);
        btu_m128_set(dev->du_mask[BTU_DUM_META], 3);
        dev->cap6 = 0;
        const u32 pe0 = ec_at(target, 0);
        log_writer lw;
        lw.start(dev);
        const int ab0 = ring_count("fseg: erase of segment " + std::to_string(target) + " abandoned");
        const int ro_lines0 = ring_count("can not handle a work group which serves more than MAX DUs");
        start();
        ASSERT_FALSE(HasFatalFailure());
        /* Read-only, the thread leaves before it takes the completion. */
        ASSERT_TRUE(drain_until([&] {
            if (acct()->inflight.load())
                return false;
            if (c.ro)
                return acct()->comp_cnt.load() == 1;
            if (c.erased)
                return acct()->erased == 1;
            return acct()->free_slots == 1 && !acct()->total_dirty;
        }));
        if (c.erased && !c.ro) {
            ASSERT_TRUE(idle());
        }
        {
            std::lock_guard<std::mutex> lk(rec.mu);
            EXPECT_EQ(rec.dus, c.calls);
        }
        EXPECT_EQ(qftl_is_ro(dev), c.ro);
        EXPECT_EQ(ring_count("can not handle a work group which serves more than MAX DUs") - ro_lines0, c.ro ? 1 : 0);
        bool synced = false;
        EXPECT_EQ(lw.served(4, &synced), c.answers.size() && c.answers[0] == -11 ? 2u : 1u)
            << "the log's work group commits and syncs before each unstable erase";
        EXPECT_TRUE(synced);
        lw.stop();
        EXPECT_EQ(ec_at(target, 0), pe0 + (c.erased ? 1 : 0));
        EXPECT_EQ(acct()->erase_pending[0], 0u);
        EXPECT_EQ(ring_count("fseg: erase of segment " + std::to_string(target) + " abandoned") - ab0,
                  c.abandoned_line ? 1 : 0);
        if (!c.erased) {
            EXPECT_EQ(seg(target)->sf_seg_type, SEG_TYPE_DIRTY);
            EXPECT_EQ(tree(2, BTU_TREE_D0).size(), 0u);
            EXPECT_EQ(acct()->total_dirty, 0u);
            EXPECT_EQ(pool(2)->erasing, 0u);
            EXPECT_FALSE(btu_m128_test(dev->du_mask[BTU_DUM_ERASE], 2));
            EXPECT_EQ(ring_count("fseg: Force Commit for Pool 2 failed with ret " + std::to_string(c.answers[0])),
                      1);
        } else if (!c.ro) {
            EXPECT_EQ(seg(target)->sf_seg_type, SEG_TYPE_FREE);
            EXPECT_EQ(pool(2)->free, 256u);
        }
        qftl_unregister_force_commit_callback(dev);
        btu_fseg_unstable_hook = nullptr;
    }
}

/* What the erase pass wrote reads back after a clean shutdown and a new
 * mount: each header as it was acknowledged, with its type, erase count,
 * per-erase-block nibbles and read count, across pools and erase-block
 * positions. */
TEST_F(Eth, HeadersOfErasedSegmentsReadBackAfterARemount)
{
    mounted();
    ASSERT_FALSE(HasFatalFailure());
    real_writer();
    u32 plain = 12;
    const u32 faulty = 5 * 256 + 3, dead = 17 * 256 + 200, cold = 23 * 256 + 255;
    hw_exec_set_erase_fault(card(), page_of((u64)faulty * dev->seg_size + 2 * (u64)dev->eb_size, 0, 0));
    for (u32 e = 1; e < ebs; e += 2)
        for (u32 col : {0u, 3u})
            hw_exec_set_erase_fault(card(), page_of((u64)dead * dev->seg_size + (u64)e * dev->eb_size, col, 0));
    seg(cold)->sf_seg_type = SEG_TYPE_PASSIVE;
    seg(cold)->sf_erase_count = 9;
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(idle());
    btu_fseg_deinit_thread(dev);
    /* Pool 0 may have taken segment 12 for its alternates. */
    while (seg(plain)->sf_seg_type != SEG_TYPE_FREE)
        plain++;
    u32 alts = 0;
    for (u32 s = 0; s < nsegs; s++)
        alts += seg(s)->sf_seg_type == SEG_TYPE_ALT;
    EXPECT_EQ(alts, 24u);
    /* Read counts of a segment's erase blocks: its header keeps the highest. */
    const u32 counts[4] = {5, 0, 9, 0};
    for (u32 e = 0; e < ebs; e++)
        btu_rdwl_set_cnt(dev, plain * ebs + e, 1, counts[e]);
    struct rec {
        u32 type, ec, uf[4];
    };
    std::vector<rec> want(nsegs);
    for (u32 s = 0; s < nsegs; s++)
        want[s] = {seg(s)->sf_seg_type, seg(s)->sf_erase_count,
                   {seg(s)->uf_data0, seg(s)->uf_data1, seg(s)->uf_data2, seg(s)->uf_data3}};
    struct expect {
        u32 s, type;
        std::vector<u32> nibbles;
    } table[] = {
        {plain, SEG_TYPE_FREE, {1, 1, 1, 1}},
        {faulty, SEG_TYPE_FREE, {1, 1, 2, 1}},
        {dead, SEG_TYPE_BAD, {1, 3, 1, 3}},
        {cold, SEG_TYPE_PASSIVE, {0, 0, 0, 0}},
    };
    for (const auto &t : table) {
        EXPECT_EQ(want[t.s].type, t.type) << t.s;
        for (u32 e = 0; e < ebs; e++)
            EXPECT_EQ(fseg_get_nibble(seg(t.s), e), t.nibbles[e]) << t.s << " " << e;
    }
    remount();
    ASSERT_FALSE(HasFatalFailure());
    for (u32 s = first_pool_seg; s < nsegs; s++) {
        ASSERT_EQ(seg(s)->sf_seg_type, want[s].type) << s;
        ASSERT_EQ(seg(s)->sf_erase_count, want[s].ec) << s;
        ASSERT_EQ(seg(s)->uf_data0, want[s].uf[0]) << s;
        ASSERT_EQ(seg(s)->uf_data1, want[s].uf[1]) << s;
    }
    EXPECT_EQ(seg(plain)->sf_rd_cnt, 9u);
    full();
    ASSERT_FALSE(HasFatalFailure());
    for (u32 e = 0; e < ebs; e++)
        EXPECT_EQ(btu_rdwl_get_cnt(dev, plain * ebs + e, 1), 9u);
    EXPECT_EQ(acct()->free.load(), 6130u - 24);
    EXPECT_EQ(acct()->bad.load(), 1u);
    EXPECT_EQ(acct()->passive.load(), 1u);
    EXPECT_EQ(acct()->total_dirty, 0u);
}

} // namespace

/* The metadata log's segment chain, its collapse and its start-up over the
 * mounted zone of 24 pools with both maps up: segments taken and numbered,
 * passive ones released by a collapse, the commit requests, and the
 * start-up's refusals. */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "ftl/fixture/mtlog_fixture.h"
#include "ftl/src/init/btu_init.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/mtlog/chain/btu_mtseg_chain.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ndm/ndm_bb.h"
#include "ndm/zone_svc.h"
#include "ndm_wcomp.h"

namespace {

/* Header writes as the collapse makes them: segment, type, and whether its
 * erase blocks 0 and 5 were bad at that moment; then the real write. */
struct hdr_seen {
    u32 seg, type;
    bool bad0, bad5;
};
std::mutex seen_mu;
std::vector<hdr_seen> seen;
struct ndm_zone *seen_zone;

int record_hdr(struct btu_device *dev, struct btu_segh *s, u32 mode)
{
    auto bad = [&](u32 e) {
        struct ndm_bb_result r = {};
        return ndm_block_is_bad(seen_zone, (s64)((u64)s->sf_no * dev->seg_size + (u64)e * dev->eb_size), dev->eb_size,
                                &r) == 1;
    };
    {
        std::lock_guard<std::mutex> lk(seen_mu);
        seen.push_back({s->sf_no, s->sf_seg_type, bad(0), bad(5)});
    }
    return btu_seg_write(dev, s, mode);
}

class MtlogChain : public MtlogTest {
protected:
    void TearDown() override
    {
        mt_collapse_rmap = {btu_rmap_sync, btu_rmap_gc};
        if (ctx)
            btu_mtlog_gc_deinit_thread(ctx);
        MtlogTest::TearDown();
    }
    /* The zone, its maps, and the log as its start-up builds it. */
    void log_up()
    {
        MtlogTest::log_up();
        c = ctx;
        /* Segments to take: the fresh zone's first erase pass is over. */
        ASSERT_TRUE(erase_pass_done());
    }
    /* The log's threads stopped, collapse first, then the log down. */
    void log_down(int markers)
    {
        btu_mtlog_gc_deinit_thread(ctx);
        btu_mtlog_deinit_thread(ctx);
        pump_stop();
        ds_down(markers);
        c = nullptr;
    }
    /* Until the fresh zone's first erase pass is over, however long the
     * machine's load makes it: the wait gives up only after a drain period
     * without a segment erased. */
    bool erase_pass_done()
    {
        struct btu_seg_acct *a = acct();
        for (u32 before = ~0u; before != __atomic_load_n(&a->erased, __ATOMIC_RELAXED);) {
            before = __atomic_load_n(&a->erased, __ATOMIC_RELAXED);
            if (wcomp::until([&] { return !get_total_dirty_segs(dev) && !a->inflight.load(); }))
                return true;
        }
        return false;
    }
    /* Headers from here on are recorded as they go out. */
    void record_headers()
    {
        std::lock_guard<std::mutex> lk(seen_mu);
        seen.clear();
        seen_zone = zn;
        btu_fseg_hdr_writer = record_hdr;
    }
    std::vector<hdr_seen> headers(u32 type)
    {
        std::lock_guard<std::mutex> lk(seen_mu);
        std::vector<hdr_seen> v;
        for (auto &h : seen)
            if (h.type == type)
                v.push_back(h);
        return v;
    }
    std::vector<struct btu_segh *> list_segs(struct list_head *l)
    {
        std::vector<struct btu_segh *> v;
        struct mt_chain_node *n;
        list_for_each_entry(n, l, link)
            v.push_back(n->seg);
        return v;
    }
    bool eb_bad(u32 s, u32 e)
    {
        struct ndm_bb_result r = {};
        return ndm_block_is_bad(zn, (s64)((u64)s * dev->seg_size + (u64)e * dev->eb_size), dev->eb_size, &r) == 1;
    }

    struct btu_mtlog_ctx *c = nullptr;
};

} // namespace

/* A fresh zone has no log segment: the replay has nothing to read, and the
 * collapse thread's start takes 16 segments numbered 0 to 15, each header
 * naming the one taken before it (the first all ones). */
TEST_F(MtlogChain, AFreshZoneStartsAnEmptyChainOfSixteenPreallocatedSegments)
{
    ASSERT_NO_FATAL_FAILURE(log_up());
    EXPECT_EQ(c->replay_state, MT_REPLAY_EMPTY);
    EXPECT_EQ(c->seg_seq, MT_SEQ_NONE);
    EXPECT_EQ(mt_get_next_rd_seg(dev), -ENOENT);
    EXPECT_EQ(c->replay_state, MT_REPLAY_DONE);
    EXPECT_FALSE(qftl_is_ro(dev));

    ASSERT_EQ(btu_mtlog_gc_init_thread(dev), 0);
    EXPECT_EQ(ring_count("Starting thread ztc_mtc" + std::string(dev->name)), 1);
    const std::vector<struct btu_segh *> pre = list_segs(&c->free_list);
    ASSERT_EQ(pre.size(), MT_CHAIN_NODES);
    EXPECT_EQ(c->free_cnt, MT_CHAIN_NODES);
    EXPECT_EQ(c->seg_seq, 15u);
    u32 before = ~0u;
    std::set<u32> pools;
    for (u64 i = 0; i < pre.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pre[i]->sf_seg_type, SEG_TYPE_META);
        EXPECT_EQ(mt_seg_seq(pre[i]), i);
        EXPECT_EQ(pre[i]->uf_data2, 0u);
        EXPECT_EQ(pre[i]->uf_data3, before) << "the segment taken before";
        before = pre[i]->sf_no;
        const u32 p = pre[i]->sf_no / spp;
        if (!dev->du_grp_flag[0]) {
            EXPECT_FALSE(btu_pool_is_segh_area(dev, p)) << "the header area keeps its pools";
        }
        pools.insert(p);
    }
    EXPECT_EQ(pools.size(), pre.size()) << "one pool after the other";
    EXPECT_EQ(c->last_seg, pre.back()->sf_no);
}

/* The start-up rebuilds the chain from the segment records, by sequence
 * position, and refuses what it cannot hold; a refusal leaves nothing. */
TEST_F(MtlogChain, TheStartUpAttachesSegmentsBySequenceAndRefusesWhatItCannotHold)
{
    ASSERT_NO_FATAL_FAILURE(rmap_up());
    /* The cases change the geometry for a moment: no erase may be running. */
    btu_fseg_deinit_thread(dev);
    ASSERT_TRUE(wcomp::until([&] { return !acct()->inflight.load(); }));
    struct scase {
        const char *what;
        std::vector<u64> seqs;          /* sequences of consecutive pool segments */
        u32 ebs_per_seg;                /* 0: the zone's */
        bool no_timer, small_ring;
        int rc;
        std::string log;
    } cases[] = {
        {"64 erase blocks a segment", {}, 64, false, false, 0, ""},
        {"65 erase blocks a segment", {}, 65, false, false, -EINVAL,
         "Metalog can't operate in a configuration where EB per segment is greater than 64"},
        {"found as 7, 5, 6", {7, 5, 6}, 0, false, false, 0, "Adding metalog segment"},
        {"17 log segments", std::vector<u64>(17, 0), 0, false, false, -EINVAL, "Metalog segment count(17) out of range"},
        {"5, 6, 8", {5, 6, 8}, 0, false, false, -EINVAL,
         "Metalog segment sequence not contiguous, last_sequnce 6 current 8"},
        {"5 and 21", {5, 21}, 0, false, false, -EINVAL, "into the dirtylist sequence 21 min_sequence 5"},
        {"6 twice", {5, 6, 6}, 0, false, false, -EINVAL, "into the dirtylist sequence 6 min_sequence 5"},
        {"no timer left", {}, 0, true, false, -ENOENT, ""},
        {"the ring's half not above the reserve", {}, 0, false, true, -EPERM, ""},
    };
    for (u32 i = 0; i < 17; i++)
        cases[3].seqs[i] = 40 + i;
    const u32 base = first_pool_seg + 3 * spp;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<u32> saved;
        for (u32 i = 0; i < k.seqs.size(); i++) {
            struct btu_segh *s = seg(base + i * spp);
            saved.push_back(s->sf_seg_type);
            s->sf_seg_type = SEG_TYPE_META_PASSIVE;
            s->uf_data0 = (u32)k.seqs[i];
            s->uf_data1 = (u32)(k.seqs[i] >> 32);
        }
        const u32 seg_size = dev->seg_size, nd = dev->num_dus;
        const u64 feat = dev->feature_word;
        if (k.ebs_per_seg)
            dev->seg_size = k.ebs_per_seg * dev->eb_size;
        if (k.small_ring) {
            /* Two credits kept per pool make the reserve larger than half
             * the ring. */
            dev->feature_word |= 0x2;
            dev->num_dus = 1u << 20;
        }
        std::vector<int> timers;
        if (k.no_timer)
            for (int t; (t = ndm_alloc_timer(zn)) >= 0;)
                timers.push_back(t);
        const int lines = k.log.empty() ? 0 : ring_count(k.log);
        const int rc = btu_mtlog_init_ds(dev, dev->slice_row_size);
        dev->seg_size = seg_size;
        dev->num_dus = nd;
        dev->feature_word = feat;
        for (int t : timers)
            ndm_free_timer(zn, t);
        EXPECT_EQ(rc, k.rc);
        if (!k.log.empty()) {
            EXPECT_GE(ring_count(k.log) - lines, 1);
        }
        if (!rc) {
            c = dev->mtlog;
            ASSERT_NE(c, nullptr);
            if (!k.seqs.empty()) {
                /* Positions by sequence; the newest is the last taken. */
                std::vector<struct btu_segh *> chain = list_segs(&c->spare_list);
                ASSERT_GE(chain.size(), 3u);
                EXPECT_EQ(chain[0], seg(base + spp));
                EXPECT_EQ(chain[1], seg(base + 2 * spp));
                EXPECT_EQ(chain[2], seg(base));
                EXPECT_EQ(chain.size(), MT_CHAIN_NODES);
                EXPECT_EQ(c->seg_seq, 7u);
                EXPECT_EQ(c->last_seg, base) << "the highest sequence, not the last by number";
                EXPECT_EQ(c->replay_state, MT_REPLAY_READING);
            } else {
                EXPECT_EQ(c->replay_state, MT_REPLAY_EMPTY);
            }
            btu_mtlog_deinit_ds(c, 0);
            c = nullptr;
        }
        EXPECT_EQ(dev->mtlog, nullptr);
        for (u32 i = 0; i < k.seqs.size(); i++)
            seg(base + i * spp)->sf_seg_type = saved[i];
    }
    /* Nothing held back: every timer and the log once more. */
    std::vector<int> timers;
    for (int t; (t = ndm_alloc_timer(zn)) >= 0;)
        timers.push_back(t);
    EXPECT_EQ(timers.size(), 4u);
    for (int t : timers)
        ndm_free_timer(zn, t);
    ASSERT_NO_FATAL_FAILURE(ds_up());
}

namespace {

/* The writer's side of the requests: it takes the request bits only while
 * the gate is open, records them and acknowledges the waiting kinds. */
struct gated_writer {
    std::atomic<bool> open{false};
    std::mutex mu;
    std::vector<u32> taken;
};
gated_writer *the_writer;

int gated_writer_fn(void *arg)
{
    struct mt_thread_rec *r = (struct mt_thread_rec *)arg;
    struct btu_mtlog_ctx *c = r->dev->mtlog;
    while (!kthread_should_stop()) {
        wait_event_interruptible(r->wq, kthread_should_stop() || (the_writer->open.load() && c->req_bits.load()));
        if (!the_writer->open.load())
            continue;
        const u32 b = c->req_bits.exchange(0);
        if (!b)
            continue;
        {
            std::lock_guard<std::mutex> lk(the_writer->mu);
            the_writer->taken.push_back(b);
        }
        c->ack_bits.fetch_or(b & (MT_REQ_KIND(3) | MT_REQ_KIND(4) | MT_REQ_KIND(5)));
        wake_up_all(&c->ack_wq);
    }
    return 0;
}

} // namespace

/* A waiting kind returns only once the writer acknowledged its bit; kind 2
 * returns at once; the namespace code's kind 1 waits on kind 5's bit, and
 * no other kind is taken. */
TEST_F(MtlogChain, CommitRequestsWaitForTheirAcknowledgementByKind)
{
    ASSERT_NO_FATAL_FAILURE(log_up());
    gated_writer w;
    the_writer = &w;
    ASSERT_EQ(mt_create_worker_thread(dev, &c->wr_thread, gated_writer_fn, "ztc_mtw%s"), 0);
    struct rcase {
        u32 sync, kind;
        int rc;
        u32 bits;                       /* request bits the writer takes */
        bool waits;
    } cases[] = {
        {1, 4, 0, MT_REQ_COMMIT_SYNC | MT_REQ_KIND(4), true},
        {1, 3, 0, MT_REQ_COMMIT_SYNC | MT_REQ_KIND(3), true},
        {0, 5, 0, MT_REQ_COMMIT | MT_REQ_KIND(5), true},
        {1, 1, 0, MT_REQ_COMMIT_SYNC | MT_REQ_KIND(5), true},
        {0, 2, 0, MT_REQ_COMMIT, false},
        {1, 2, 0, MT_REQ_COMMIT_SYNC, false},
        {1, 0, -EINVAL, 0, false},
        {1, 6, -EINVAL, 0, false},
        {0, 7, -EINVAL, 0, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE("sync " + std::to_string(k.sync) + " kind " + std::to_string(k.kind));
        w.open = false;
        {
            std::lock_guard<std::mutex> lk(w.mu);
            w.taken.clear();
        }
        std::atomic<int> rc{1};
        /* The shutdown's entry forwards its kinds 2 and 3 here. */
        auto ask = k.kind == 2 || k.kind == 3 ? qftl_trigger_metalog_commit_and_sync : btu_initiate_metalog_collapse;
        std::thread t([&] { rc = ask(dev, k.sync, k.kind); });
        if (k.waits) {
            /* The request is up and the writer has not served it. */
            ASSERT_TRUE(wcomp::until([&] { return c->req_bits.load() == k.bits; }));
            EXPECT_EQ(rc.load(), 1) << "returned before its acknowledgement";
        } else {
            t.join();
            EXPECT_EQ(rc.load(), k.rc);
            EXPECT_EQ(c->req_bits.load(), k.bits);
        }
        w.open = true;
        wake_up(&c->wr_thread.wq);
        if (k.waits)
            t.join();
        EXPECT_EQ(rc.load(), k.rc);
        if (k.bits) {
            ASSERT_TRUE(wcomp::until([&] { return !c->req_bits.load(); }));
            std::lock_guard<std::mutex> lk(w.mu);
            u32 all = 0;
            for (u32 b : w.taken)
                all |= b;
            EXPECT_EQ(all, k.bits);
        }
        EXPECT_EQ(c->ack_bits.load(), 0u) << "the caller takes its acknowledgement back";
    }
    btu_mtlog_deinit_thread(c);
    /* With the writer gone nothing would acknowledge: a waiting kind
     * returns at once. */
    EXPECT_EQ(btu_initiate_metalog_collapse(dev, 1, 3), 0);
    the_writer = nullptr;
}

/* One collapse: the passive segments that existed before its reverse-map
 * sync are released oldest first (their failing erase blocks marked bad
 * before they go dirty) and as many new ones pre-allocated; nothing is
 * released without a successful sync; a map-segment GC that asks for it
 * repeats the collapse. */
TEST_F(MtlogChain, ACollapseReleasesThePassiveSegmentsItSynced)
{
    ASSERT_NO_FATAL_FAILURE(log_up());
    EXPECT_EQ(mt_get_next_rd_seg(dev), -ENOENT);
    populate_mtlog_dirty_list(dev, MT_CHAIN_NODES);
    ASSERT_EQ(c->free_cnt, MT_CHAIN_NODES);
    /* The writer's switches: five segments passive, the sixth current. */
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(mt_set_next_wr_seg(dev), 0);
    std::vector<struct btu_segh *> passive = list_segs(&c->seg_list);
    ASSERT_EQ(passive.size(), 5u);
    for (u32 i = 0; i < 5; i++) {
        EXPECT_EQ(passive[i]->sf_seg_type, SEG_TYPE_META_PASSIVE);
        EXPECT_EQ(mt_seg_seq(passive[i]), i);
    }
    struct btu_segh *cur = c->cur_node->seg;
    EXPECT_EQ(cur->sf_seg_type, SEG_TYPE_META_ACTIVE);
    EXPECT_EQ(c->mt_rw_offset, (u64)cur->wb_start * dev->wb_size);
    EXPECT_EQ(c->seg_end, c->mt_rw_offset + dev->seg_size);

    /* A failed sync: nothing released, the collapse thread makes the
     * instance read-only. */
    record_headers();
    static int syncs, gcs;
    static std::vector<int> gc_answers;
    syncs = gcs = 0;
    mt_collapse_rmap.sync = [](struct btu_device *) { return ++syncs, -EIO; };
    ASSERT_EQ(mt_commit_collapsed_data(dev), -EIO);
    EXPECT_EQ(list_segs(&c->seg_list), passive);
    EXPECT_TRUE(headers(SEG_TYPE_ZOMBIE).empty());
    EXPECT_EQ(ring_count("RMAP Sync failed with ret = -5"), 1);
    EXPECT_FALSE(qftl_is_ro(dev)) << "the thread decides";

    /* The sync works; the GC asks once for another pass. Erase blocks 0
     * and 5 of the oldest segment failed while it was written: the card
     * reported them to-be-bad, the commit callback set their bits. */
    mt_collapse_rmap.sync = [](struct btu_device *d) { return ++syncs, btu_rmap_sync(d); };
    gc_answers = {-EAGAIN, 0};
    mt_collapse_rmap.gc = [](struct btu_device *) {
        const int r = gcs < (int)gc_answers.size() ? gc_answers[gcs] : 0;
        return ++gcs, r;
    };
    struct mt_chain_node *oldest = list_first_entry(&c->seg_list, struct mt_chain_node, link);
    oldest->bad_eb.store((1ull << 0) | (1ull << 5));
    for (u32 e : {0u, 5u})
        ASSERT_EQ(ndm_test_mark_eb_tobe_bad(zn, (u64)oldest->seg->sf_no * dev->seg_size + (u64)e * dev->eb_size,
                                            NDM_BB_REASON_FTL),
                  0)
            << "the scheduler's part of the failure the writer saw";
    syncs = 0;
    ASSERT_EQ(mt_commit_collapsed_data(dev), 0) << dev->ro_reason;
    EXPECT_EQ(syncs, 2) << "the GC's -11 ran the collapse again";
    EXPECT_EQ(gcs, 2);
    const std::vector<hdr_seen> z = headers(SEG_TYPE_ZOMBIE);
    ASSERT_EQ(z.size(), 5u);
    /* Dirty for the erase thread, which may have them back free already. */
    const std::vector<hdr_seen> d = headers(SEG_TYPE_DIRTY);
    ASSERT_EQ(d.size(), 5u);
    for (u32 i = 0; i < 5; i++) {
        EXPECT_EQ(z[i].seg, passive[i]->sf_no) << "oldest first";
        EXPECT_EQ(d[i].seg, passive[i]->sf_no);
    }
    EXPECT_TRUE(d[0].bad0 && d[0].bad5) << "marked bad before the segment went dirty";
    EXPECT_FALSE(eb_bad(passive[0]->sf_no, 1));
    EXPECT_FALSE(d[1].bad0);
    EXPECT_EQ(oldest->bad_eb.load(), 0u);
    EXPECT_TRUE(list_segs(&c->seg_list).empty());
    EXPECT_EQ(c->cur_node->seg, cur) << "the current segment stays";
    EXPECT_EQ(c->free_cnt, 10u + 5u) << "five released, five taken";
    EXPECT_EQ(c->seg_seq, 15u + 5u);
    EXPECT_FALSE(qftl_is_ro(dev));

    /* A writer that keeps one segment current through sync_limit synced
     * collapses is asked, once, to close it. */
    c->sync_limit = 3;
    c->sync_cnt = c->force_passive_cnt = 0;
    c->req_bits.store(0);
    for (u32 k = 1; k <= 4; k++) {
        SCOPED_TRACE(k);
        ASSERT_EQ(mt_commit_collapsed_data(dev), 0);
        EXPECT_EQ(c->force_passive_cnt, k >= 3 ? 1u : 0u);
        EXPECT_EQ(c->req_bits.load(), k >= 3 ? MT_REQ_COMMIT_SYNC : 0u) << "asked, not woken";
    }

    /* The thread: the failed sync is fatal. */
    ASSERT_EQ(mt_set_next_wr_seg(dev), 0);
    ASSERT_EQ(list_segs(&c->seg_list).size(), 1u);
    mt_collapse_rmap.sync = [](struct btu_device *) { return -EIO; };
    ASSERT_EQ(btu_mtlog_gc_init_thread(dev), 0);
    ASSERT_TRUE(wcomp::until([&] { return qftl_is_ro(dev); }));
    EXPECT_EQ(ring_count("Collapse thread exiting: fatal error -5"), 1);
    EXPECT_EQ(list_segs(&c->seg_list).size(), 1u) << "nothing released";
    btu_mtlog_gc_deinit_thread(c);
}

namespace {

/* The front end's force commit: it commits the pool's open delayed writes,
 * so the pool leaves the INUSE mask. */
std::vector<u32> fc_calls;
int fc_commit(void *arg, u32 du, u32, u32)
{
    struct btu_device *dev = (struct btu_device *)arg;
    fc_calls.push_back(du);
    spin_lock(&dev->aseg_lock);
    dev->du_mask[BTU_DUM_INUSE][du >> 6] &= ~(1ull << (du & 63));
    spin_unlock(&dev->aseg_lock);
    return 0;
}

} // namespace

/* The writer's next segment comes from the pre-allocated list. A pool that
 * cannot take the log now gets its segment installed exhausted (counted,
 * retired at the next switch); one with open delayed writes has them
 * committed first; the log's work group is in the META mask while the
 * segment is current. With the list empty the writer waits, asking for a
 * collapse at every step. */
TEST_F(MtlogChain, TheWriterSwitchesToPreallocatedSegmentsPoolByPool)
{
    ASSERT_NO_FATAL_FAILURE(log_up());
    EXPECT_EQ(mt_get_next_rd_seg(dev), -ENOENT);
    populate_mtlog_dirty_list(dev, 4);
    ASSERT_EQ(c->free_cnt, 4u);
    qftl_register_force_commit_callback(dev, fc_commit, dev);
    struct wcase {
        const char *what;
        u32 mask;                       /* BTU_DUM_COUNT: none */
        bool exhausted;
    } cases[] = {
        {"a free pool", BTU_DUM_COUNT, false},
        {"a blocked pool", BTU_DUM_BLOCKED, true},
        {"a pool with L0 map segments", BTU_DUM_RMAPL0, true},
        {"a pool with open delayed writes", BTU_DUM_INUSE, false},
    };
    u32 skipped = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        struct btu_segh *next = list_first_entry(&c->free_list, struct mt_chain_node, link)->seg;
        const u32 p = next->sf_no / spp;
        fc_calls.clear();
        if (k.mask != BTU_DUM_COUNT)
            btu_m128_set(dev->du_mask[k.mask], p);
        ASSERT_EQ(mt_set_next_wr_seg(dev), 0);
        if (k.mask != BTU_DUM_COUNT && k.mask != BTU_DUM_INUSE)
            dev->du_mask[k.mask][p >> 6] &= ~(1ull << (p & 63));
        ASSERT_EQ(c->cur_node->seg, next);
        EXPECT_EQ(next->sf_seg_type, SEG_TYPE_META_ACTIVE);
        const u64 start = (u64)next->wb_start * dev->wb_size;
        EXPECT_EQ(c->seg_end, start + dev->seg_size);
        EXPECT_EQ(c->mt_rw_offset, k.exhausted ? c->seg_end : start);
        skipped += k.exhausted;
        EXPECT_EQ(c->segs_skipped, skipped);
        EXPECT_EQ(btu_m128_test(dev->du_mask[BTU_DUM_META], p), !k.exhausted);
        EXPECT_EQ(fc_calls, k.mask == BTU_DUM_INUSE ? std::vector<u32>{p} : std::vector<u32>{});
        EXPECT_FALSE(btu_m128_test(dev->du_mask[BTU_DUM_INUSE], p));
    }
    EXPECT_EQ(list_segs(&c->seg_list).size(), 3u) << "each switch retired the segment before";
    struct btu_segh *last = c->cur_node->seg;

    /* The list is empty: the writer waits and asks for collapses until a
     * segment comes. */
    c->collapse_running.store(1);
    c->gc_thread.req.store(0);
    std::atomic<int> rc{1};
    std::thread w([&] { rc = mt_set_next_wr_seg(dev); });
    ASSERT_TRUE(wcomp::until([&] { return c->free_waits[0] >= 2 && c->gc_thread.req.load(); }));
    EXPECT_EQ(rc.load(), 1);
    EXPECT_EQ(c->free_lwm, 0u);
    populate_mtlog_dirty_list(dev, 1);
    w.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(mt_seg_seq(c->cur_node->seg), mt_seg_seq(last) + 1);
    EXPECT_FALSE(btu_m128_test(dev->du_mask[BTU_DUM_META], last->sf_no / spp)) << "passive: the group is free again";
    c->collapse_running.store(0);
    qftl_unregister_force_commit_callback(dev);
}

/* The segment-deletion record: a kind-7 credit unless the caller holds
 * none for it, then its slot names the segment's first block. */
TEST_F(MtlogChain, ASegmentDeletionRecordTakesACreditUnlessUncredited)
{
    ASSERT_NO_FATAL_FAILURE(log_up());
    for (u32 unc : {1u, 0u}) {
        SCOPED_TRACE(unc);
        const u64 got = rate_limit_stats(c->rl_id, 1);
        const u32 rear = c->desc->rear;
        ASSERT_EQ(btu_write_del_seg_log(dev, 7 * dev->d.blks_per_seg, unc), 0);
        EXPECT_EQ(rate_limit_stats(c->rl_id, 1) - got, unc ? 0u : 1u);
        const struct mt_map_buf_entry *m = get_map_buf_from_index(dev, rear);
        EXPECT_EQ((s64)m->lbn, -6);
        EXPECT_EQ(m->pbn, 7 * dev->d.blks_per_seg);
        EXPECT_EQ(m->ns, 0u);
        EXPECT_EQ(m->mattr, MTLOG_ATTR_SPECIAL);
        EXPECT_EQ(get_cb_buf_from_index(dev, rear)->uncredited, unc);
        EXPECT_EQ(*get_caller_buf_from_index(dev, rear), (u32)MT_KIND_DELETE);
    }
    EXPECT_EQ(c->desc->valid, 2u);
}

/* The end markers of a stop: the oldest entry still held by an unreleased
 * segment and the last entry written; once every segment was released, an
 * empty window just past the last entry. A read-only instance, or one
 * whose chain was never replayed, keeps the markers it read. */
TEST_F(MtlogChain, TheStopsEndMarkersSpanWhatNoCollapseReleased)
{
    ASSERT_NO_FATAL_FAILURE(log_up());
    EXPECT_EQ(mt_get_next_rd_seg(dev), -ENOENT);
    populate_mtlog_dirty_list(dev, 4);
    ASSERT_EQ(mt_set_next_wr_seg(dev), 0);
    ASSERT_EQ(mt_set_next_wr_seg(dev), 0);
    struct mt_chain_node *passive = list_first_entry(&c->seg_list, struct mt_chain_node, link);
    struct mkcase {
        const char *what;
        u64 passive_first, cur_first, last;
        bool ro, replayed;
        u64 first_out, last_out;
    } cases[] = {
        {"a passive and the current segment", 4, 9, 12, false, true, 4, 12},
        {"the current segment alone", ~0ull, 9, 12, false, true, 9, 12},
        {"everything released", ~0ull, ~0ull, 12, false, true, 13, 12},
        {"nothing ever written", ~0ull, ~0ull, ~0ull, false, true, ~0ull, ~0ull},
        {"read-only", 4, 9, 12, true, true, 7, 7},
        {"never replayed", 4, 9, 12, false, false, 7, 7},
    };
    c->end_first = c->end_last = 7;             /* as read at the start */
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        passive->first_seq = k.passive_first;
        c->cur_node->first_seq = k.cur_first;
        c->last_seq = k.last;
        c->replay_state = k.replayed ? MT_REPLAY_DONE : MT_REPLAY_READING;
        if (k.ro)
            dev->btu_state_flags |= BTU_ST_RO;
        const std::string line =
            "Writing metalog end markers " + std::to_string(k.first_out) + " and " + std::to_string(k.last_out);
        const int lines = ring_count(line), all = ring_count("Writing metalog end markers ");
        mt_persist_end_markers(c, 1);
        dev->btu_state_flags &= ~BTU_ST_RO;
        EXPECT_EQ(dev->segh.sem.meta_start, k.first_out);
        EXPECT_EQ(dev->segh.sem.meta_end, k.last_out);
        const bool computed = k.replayed && !k.ro;
        EXPECT_EQ(ring_count(line) - lines, computed ? 1 : 0);
        EXPECT_EQ(ring_count("Writing metalog end markers ") - all, computed ? 1 : 0);
    }
    c->replay_state = MT_REPLAY_DONE;
}

/* A clean restart in process: the stop after a collapse released every
 * written segment stores the empty window (L + 1, L); the next start reads
 * it, replays nothing, is not read-only, numbers its next segment after the
 * newest one found and appends its next entry with sequence L + 1. */
TEST_F(MtlogChain, ACleanRestartContinuesJustPastTheLastEntry)
{
    ASSERT_NO_FATAL_FAILURE(log_up());
    EXPECT_EQ(mt_get_next_rd_seg(dev), -ENOENT);
    populate_mtlog_dirty_list(dev, 4);
    /* Entries 0 to 41 were written into two segments, both closed and
     * released; the third segment became current and got nothing. */
    ASSERT_EQ(mt_set_next_wr_seg(dev), 0);
    c->cur_node->first_seq = 0;
    ASSERT_EQ(mt_set_next_wr_seg(dev), 0);
    c->cur_node->first_seq = 20;
    ASSERT_EQ(mt_set_next_wr_seg(dev), 0);
    c->last_seq = 41;
    ASSERT_EQ(mt_commit_collapsed_data(dev), 0);
    ASSERT_TRUE(list_segs(&c->seg_list).empty());
    const u64 newest = c->seg_seq;
    log_down(1);
    EXPECT_EQ(ring_count("Writing metalog end markers 42 and 41"), 1);

    /* The whole instance down, cleanly, and up again over what flash kept. */
    maps_down();
    ftl_steps_full_down(dev);
    struct ftl_unmount_opts o = {};
    o.force = 1;
    ftl_steps_unmount(dev, &o);
    dev = nullptr;
    ASSERT_EQ(ftl_steps_mount(zn->ctrl, zn, &dev), 0);
    ASSERT_FALSE(dev->btu_state_flags & BTU_ST_DIRTY);
    ASSERT_NO_FATAL_FAILURE(full());
    ASSERT_EQ(ftl_steps_write_side(dev), 0);
    ASSERT_NO_FATAL_FAILURE(maps_up());
    ASSERT_NO_FATAL_FAILURE(ds_up());
    c = ctx;
    EXPECT_EQ(ring_count("Reading metalog end markers 42 and 41"), 1);
    EXPECT_EQ(c->last_seq, 41u);
    EXPECT_EQ(c->seg_seq, newest) << "the pre-allocated segments are found again";
    EXPECT_EQ(mt_get_next_rd_seg(dev), -ENOENT);
    EXPECT_EQ(c->replay_state, MT_REPLAY_DONE);
    EXPECT_FALSE(qftl_is_ro(dev)) << dev->ro_reason;
    EXPECT_EQ(list_segs(&c->seg_list).size(), newest - 1) << "sequences 2 to the newest, unread, for the first collapse";

    const u32 last_taken = c->last_seg;
    EXPECT_EQ(mt_seg_seq(seg(last_taken)), newest);
    populate_mtlog_dirty_list(dev, 1);
    struct btu_segh *next = list_first_entry(&c->free_list, struct mt_chain_node, link)->seg;
    EXPECT_EQ(mt_seg_seq(next), newest + 1);
    EXPECT_EQ(next->uf_data3, last_taken);

    struct mtlog_base_entry e = {};
    e.h.count = 1;
    mt_mtlog_write_base_crc(dev, &e);
    EXPECT_EQ(((const struct mtlog_entry_hdr *)c->stg_base)->seq, 42u) << "the next entry";
}

namespace {

/* A reverse-map sync that holds the first collapse until the test lets it
 * go, and counts the calls of both. */
std::atomic<int> st_syncs, st_gcs;
std::atomic<bool> st_in_sync, st_gate;
int held_sync(struct btu_device *dev)
{
    if (++st_syncs == 1) {
        st_in_sync = true;
        while (!st_gate.load())
            usleep(100);
    }
    return btu_rmap_sync(dev);
}
int counted_gc(struct btu_device *) { return ++st_gcs, 0; }

} // namespace

/* The collapse thread starts with a map-segment GC and a collapse. A stop
 * during a collapse brings exactly one more pass, which releases what
 * turned passive meanwhile but neither refills nor collects. */
TEST_F(MtlogChain, AStopDuringACollapseBringsOneLastPassWithoutRefillOrGc)
{
    ASSERT_NO_FATAL_FAILURE(log_up());
    EXPECT_EQ(mt_get_next_rd_seg(dev), -ENOENT);
    populate_mtlog_dirty_list(dev, 4);
    ASSERT_EQ(mt_set_next_wr_seg(dev), 0);
    ASSERT_EQ(mt_set_next_wr_seg(dev), 0);
    struct btu_segh *a = list_first_entry(&c->seg_list, struct mt_chain_node, link)->seg;
    struct btu_segh *b = c->cur_node->seg;
    record_headers();
    st_syncs = st_gcs = 0;
    st_in_sync = st_gate = false;
    mt_collapse_rmap = {held_sync, counted_gc};
    ASSERT_EQ(btu_mtlog_gc_init_thread(dev), 0);
    ASSERT_TRUE(wcomp::until([&] { return st_in_sync.load(); }));
    EXPECT_EQ(st_gcs.load(), 1) << "the thread's first GC";
    /* Passive after this collapse marked its segments. */
    ASSERT_EQ(mt_set_next_wr_seg(dev), 0);
    const u32 free_before = c->free_cnt;
    std::thread stopper([&] { btu_mtlog_gc_deinit_thread(c); });
    ASSERT_TRUE(wcomp::until([&] { return __atomic_load_n(&c->gc_thread.stop, __ATOMIC_ACQUIRE) != 0; }));
    st_gate = true;
    stopper.join();
    EXPECT_EQ(st_syncs.load(), 2) << "one last pass";
    EXPECT_EQ(st_gcs.load(), 2) << "the first pass's GC only";
    const std::vector<hdr_seen> z = headers(SEG_TYPE_ZOMBIE);
    ASSERT_EQ(z.size(), 2u);
    EXPECT_EQ(z[0].seg, a->sf_no);
    EXPECT_EQ(z[1].seg, b->sf_no) << "released by the last pass";
    EXPECT_TRUE(list_segs(&c->seg_list).empty());
    EXPECT_EQ(c->free_cnt, free_before + 1) << "the first pass refilled one, the last none";
    EXPECT_FALSE(qftl_is_ro(dev));
}

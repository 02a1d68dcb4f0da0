/* The metadata log's records, writer and application: entries as they lie
 * on flash in every layout, the packing of atomic groups, and what follows
 * a written entry (reverse map, lbn bits, completions in ring order,
 * credits back in ring order). */
#include <cstring>
#include <map>
#include <regex>

#include "ftl/fixture/mtlog_fixture.h"
#include "mtlog_bytes.h"
#include "port/src/module/nemi_util.h"

namespace {

/* ---- The writer over the model card --------------------------------------- */

class MtlogWr : public MtlogTest {
protected:
    /* The log up with its pre-allocated segments. */
    void up(u64 feat_or = 0)
    {
        log_up(feat_or);
        if (!HasFatalFailure())
            preallocate();
    }
    /* Entries per staging buffer. */
    u32 stg_entries() const { return (u32)((ctx->stg_end - ctx->stg_base) / ctx->entry_size); }
    /* One raw record in its own slot, no forward-map change: what a
     * producer queues for a special record or a void slot. */
    void raw_record(const struct mt_map_buf_entry &m, u32 old, u32 uncredited = 0)
    {
        if (!uncredited) {
            ASSERT_EQ(btu_mtlog_reserve_entries(dev, 1, MT_KIND_HOST), 0);
        }
        u32 first = 0;
        get_map_buffer(dev, &first, 1);
        *get_map_buf_from_index(dev, first) = m;
        *get_old_parr_buf_from_index(dev, first) = old;
        struct mt_cb_buf_entry *cb = get_cb_buf_from_index(dev, first);
        cb->fn = mt_fixture_ack;
        cb->arg = (void *)(uintptr_t)m.lbn;
        cb->uncredited = uncredited;
        put_map_buffer(dev);
    }
    /* The log's entries in order as the card holds them, once the writer's
     * segment is committed and closed (the writer must be stopped). */
    std::vector<std::vector<u8>> log_stream()
    {
        EXPECT_EQ(mt_commit_pending_and_handle_failure(dev, 1), 0);
        flash_log f = read_log_from_flash();
        EXPECT_EQ(f.copy_mismatches, 0u) << "each piece twice";
        return f.entries;
    }
    u16 flags_of(const u8 *e) { return mt_rd16(e + 6); }
    s64 balance() { return (s64)rate_limit_stats(ctx->rl_id, 6); }
};

/* Atomic groups with atomic-write support on (attribute layout: one record
 * per entry, the flags carry each record's attribute): the log holds every
 * record in ring order, fillers where a small group did not fit. */
TEST_F(MtlogWr, AtomicGroupsPacking)
{
    up(BTU_FEAT_DATTR8 | BTU_FEAT_TORNPAGE);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ctx->layout, MT_LAYOUT_BASE_ATTR);
    const u32 S = stg_entries();
    ASSERT_GT(S, 16u);
    const u16 D = MTLOG_ATTR_DEFAULT, B = MTLOG_ATTR_BIO_START, E = MTLOG_ATTR_BIO_END, O = MTLOG_ATTR_BIO_ONE;
    struct tcase {
        const char *name;
        u32 before;                     /* free entries left in the staging buffer... */
        std::vector<u16> group;         /* ...when these records come */
        u32 fillers;                    /* filler entries the log then holds before them */
        std::vector<u16> flags;         /* the records' flags as logged */
    };
    const tcase cases[] = {
        {"3-record group meets 2 free entries", 2, {B, D, E}, 2, {0x8002, 0x8001, 0x8004}},
        {"9-record group split", 2, {B, D, D, D, D, D, D, D, E}, 0, std::vector<u16>(9, 0x8001)},
        {"attribute 6 alone is a group", 1, {D, O, D}, 0, {0x8001, 0x8006, 0x8001}},
        {"8-record group fits exactly", 8, {B, D, D, D, D, D, D, E}, 0,
         {0x8002, 0x8001, 0x8001, 0x8001, 0x8001, 0x8001, 0x8001, 0x8004}},
    };
    /* What the log must hold: (flags, lbn) per entry, lbn ~0 for a filler. */
    std::vector<std::pair<u16, u64>> want;
    u64 lbn = 0;
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        const u32 used = (u32)((ctx->stg_wpos - ctx->stg_base) / ctx->entry_size);
        for (u32 left = (S - used + S - t.before) % S; left;) {
            const u32 n = std::min(left, 512u);
            map_batch(0, lbn, n);
            for (u32 i = 0; i < n; i++)
                want.push_back({0x8001, lbn + i});
            lbn += n;
            left -= n;
            ASSERT_EQ(btu_do_metalog_update(dev), 0);
        }
        ASSERT_EQ((S - (u32)((ctx->stg_wpos - ctx->stg_base) / ctx->entry_size)) % S, t.before % S);
        map_batch(0, lbn, (u32)t.group.size(), nullptr, &t.group);
        ASSERT_EQ(btu_do_metalog_update(dev), 0);
        for (u32 i = 0; i < t.fillers; i++)
            want.push_back({MT_FLAG_FILLER, ~0ull});
        for (u32 i = 0; i < t.group.size(); i++)
            want.push_back({t.flags[i], lbn + i});
        lbn += t.group.size();
    }
    const auto log = log_stream();
    ASSERT_EQ(log.size(), want.size());
    for (size_t i = 0; i < log.size(); i++) {
        const u8 *e = log[i].data();
        EXPECT_EQ(mt_rd32(e), mt_entry_crc(ctx, e)) << i;
        EXPECT_EQ(mt_rd64(e + 8), i) << "numbered without a gap, fillers included";
        EXPECT_EQ(flags_of(e), want[i].first) << i;
        EXPECT_EQ(mt_rd16(e + 4), 1u) << i;
        struct mt_map_buf_entry m;
        mt_entry_record(ctx, e, 0, &m);
        if (want[i].first == MT_FLAG_FILLER)
            EXPECT_TRUE(m.lbn == 0 && m.pbn == 0 && m.dattr == 0) << i << ": a filler's record is void";
        else
            EXPECT_EQ(m.lbn, want[i].second) << i;
    }
    EXPECT_EQ(ctx->last_seq, log.size() - 1);
}

/* 1000 records in kind-5 batches of 1 to 16 with the writer thread, a
 * second thread running completions too, and commits that close segments
 * in between: every completion runs once, in ring order, with status 0;
 * the card holds every entry twice, CRCs checking, numbered without a gap
 * across stripes, write blocks and segments; the reverse map and the lbn
 * bits follow; all credits come back. */
TEST_F(MtlogWr, ThousandRecordsAppliedAndCompletedInRingOrder)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    const s64 full = balance();
    writer_start();
    ASSERT_FALSE(HasFatalFailure());
    ack_delay_us = 200;
    std::atomic<bool> run{true};
    std::thread other([&] {
        while (run.load())
            qftl_do_upcalls_if_needed(dev, 3);
    });
    std::vector<u32> pbns;
    std::vector<u64> batch_lbn;
    std::vector<u32> batch_last_slot;
    const u64 lbn0 = 100;
    u32 total = 0;
    for (u32 b = 0; total < 1000; b++) {
        const u32 n = std::min(1 + (b * 7) % 16, 1000 - total);
        map_batch(0, lbn0 + total, n, &pbns);
        ASSERT_FALSE(HasFatalFailure());
        batch_lbn.push_back(lbn0 + total);
        const u32 before = total;
        total += n;
        batch_last_slot.push_back((total - 1) % ctx->desc->ring_size);
        /* A commit and sync now and then closes the segment: the log goes
         * on in the next one. */
        if (before / 300 != total / 300) {
            ASSERT_EQ(btu_initiate_metalog_collapse(dev, 1, 3), 0);
        }
    }
    const bool all = acks_reach(batch_lbn.size());
    run = false;
    other.join();
    ASSERT_TRUE(all);
    ASSERT_TRUE(ring_idle());
    {
        std::lock_guard<std::mutex> lk(acks.mu);
        ASSERT_EQ(acks.acks.size(), batch_lbn.size()) << "each completion once";
        for (size_t i = 0; i < batch_lbn.size(); i++) {
            EXPECT_EQ((u64)(uintptr_t)acks.acks[i].arg, batch_lbn[i]) << i;
            EXPECT_EQ(acks.acks[i].slot, batch_last_slot[i]) << i;
            EXPECT_EQ(acks.acks[i].status, 0) << i;
        }
    }
    /* The entries as written, in order, across stripes, write blocks and
     * segments. */
    writer_stop();
    u64 seq = 0;
    u32 rec = 0;
    const auto stream = log_stream();
    EXPECT_GE(ctx->seg_cnt, 3u) << "segments closed by the commits";
    for (const auto &ev : stream) {
        const u8 *e = ev.data();
        EXPECT_EQ(mt_rd32(e), mt_entry_crc(ctx, e));
        EXPECT_EQ(mt_rd64(e + 8), seq++);
        for (u32 i = 0; i < mt_entry_slots(ctx, e); i++, rec++) {
            struct mt_map_buf_entry m;
            mt_entry_record(ctx, e, i, &m);
            ASSERT_LT(rec, 1000u);
            EXPECT_EQ(m.lbn, lbn0 + rec);
            EXPECT_EQ(m.pbn, pbns[rec]);
        }
    }
    EXPECT_EQ(rec, 1000u);
    EXPECT_EQ(ctx->last_seq, seq - 1);
    for (u32 i = 0; i < 1000; i++) {
        u32 ns = 9, t = 0, cls = 0, da = 0;
        u64 v = 0;
        ASSERT_EQ(btu_rmap_read(dev, pbns[i], 1, &ns, &v, nullptr, nullptr), 0) << i;
        EXPECT_EQ(v, lbn0 + i) << i;
        EXPECT_EQ(ns, 0u);
        btu_trans_get_entry(dev, 0, lbn0 + i, &t, &cls, &da);
        EXPECT_EQ(t, pbns[i]);
        EXPECT_EQ(btu_trans_is_lbn_bit_set(dev, 0, lbn0 + i), 0u) << i;
    }
    EXPECT_EQ(ctx->maps_applied, 1000u);
    EXPECT_EQ(ctx->desc->rmap_added, 1000u);
    EXPECT_EQ(balance(), full) << "every credit back";
    const std::string st = reg("meta_stats");
    EXPECT_NE(st.find("     total maps written, total wb written, rate : 1000 "), std::string::npos) << st;
    EXPECT_NE(st.find("MTLOG COPIES, COLLAPSE TRIGGER CNT, CUR SEG SEQ : 2 8 "), std::string::npos) << st;
    EXPECT_NE(st.find("       Max supported maps count for atomic bios : 8\n"), std::string::npos) << st;
    EXPECT_NE(st.find("RATE LIMITER STATS :\n"), std::string::npos) << st;
}

/* What the application does per kind of record, and its failures: the
 * record that failed is completed with its error and the instance goes
 * read-only, so that no later collapse releases the entry the reverse map
 * never took. */
TEST_F(MtlogWr, ApplicationByRecordKind)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    const s64 full = balance();
    /* An lbn mapped through the log first. */
    std::vector<u32> pb;
    map_batch(0, 40, 2, &pb);
    ASSERT_EQ(btu_do_metalog_update(dev), 0);
    ASSERT_TRUE(acks_reach(1));
    const u32 ns_valid = btu_ns_valid_fb_count(dev, 0);
    const u32 seg_del = pb[1] & ~(dev->d.blks_per_seg - 1);
    auto rmap_of = [&](u32 pbn) {
        u32 ns = 0;
        u64 v = 0;
        EXPECT_EQ(btu_rmap_read(dev, pbn, 1, &ns, &v, nullptr, nullptr), 0);
        return v;
    };
    ASSERT_EQ(rmap_of(pb[1]), 41u);

    struct tcase {
        const char *name;
        struct mt_map_buf_entry m;
        u32 old;
        u32 uncredited;
        int status;
    };
    auto rec = [](u64 lbn, u32 pbn) {
        struct mt_map_buf_entry m = {};
        m.lbn = lbn;
        m.pbn = pbn;
        m.mattr = MTLOG_ATTR_DEFAULT;
        return m;
    };
    const tcase cases[] = {
        {"void slot", {}, 0, 0, 0},
        {"delete of an unmapped lbn", rec(70, MT_PBN_DELETE), 0, 0, 0},
        {"delete of a mapped lbn", rec(40, MT_PBN_DELETE), pb[0], 0, 0},
        {"segment deletion", rec((u64)MT_LBN_SEG_DELETE, seg_del), 0, 1, 0},
        {"a block the reverse map refuses", rec(80, 0xFFFFFF00u), 0, 0, -22},
        {"the rest of its entry", rec(81, MT_PBN_VOID), 0, 0, -22},
        {"the next entry", rec(82, MT_PBN_VOID), 0, 0, 0},
    };
    ASSERT_EQ(mt_maps_per_entry(ctx->layout), 2u) << "the rows pair up into entries";
    btu_trans_lock_lbn(dev, 0, 70, nullptr);
    btu_trans_set_lbn_bit(dev, 0, 70);
    btu_trans_unlock_lbn(dev, 0, 70, nullptr);
    /* The delete's producer unmaps at once and sets the bit. */
    btu_trans_lock_lbn(dev, 0, 40, nullptr);
    ASSERT_EQ(btu_trans_write_map_pbn(dev, 0, 40, 0, FMAP_UPD_NEW, 0, 0, 1), 0);
    btu_trans_unlock_lbn(dev, 0, 40, nullptr);
    const u64 applied = ctx->maps_applied, skipped = ctx->desc->rmap_skipped;
    for (const auto &t : cases) {
        raw_record(t.m, t.old, t.uncredited);
        ASSERT_FALSE(HasFatalFailure()) << t.name;
    }
    ASSERT_EQ(btu_do_metalog_update(dev), 0);
    ASSERT_TRUE(acks_reach(1 + std::size(cases)));
    ASSERT_TRUE(ring_idle());
    {
        std::lock_guard<std::mutex> lk(acks.mu);
        for (size_t i = 0; i < std::size(cases); i++)
            EXPECT_EQ(acks.acks[1 + i].status, cases[i].status) << cases[i].name;
    }
    EXPECT_EQ(ctx->desc->rmap_skipped, skipped + 1) << "the void slot";
    EXPECT_EQ(ctx->maps_applied, applied + 5) << "all but the void slot and the rest of the failed entry";
    EXPECT_EQ(btu_trans_is_lbn_bit_set(dev, 0, 70), 0u);
    EXPECT_EQ(btu_trans_is_lbn_bit_set(dev, 0, 40), 0u);
    EXPECT_EQ(btu_ns_valid_fb_count(dev, 0), ns_valid - 1) << "only the mapped lbn's delete counts";
    EXPECT_NE(rmap_of(pb[1]), 41u) << "the segment's node went with it";
    EXPECT_EQ(ctx->segdel_applied, 1u);
    EXPECT_TRUE(qftl_is_ro(dev));
    EXPECT_NE(std::string(dev->ro_reason).find("Mtlog fatal error -22"), std::string::npos) << dev->ro_reason;
    EXPECT_EQ(balance(), full) << "no credit for the uncredited slot";
}

namespace {

/* The reverse map's answers for one lbn's change, in turn, before the real
 * add. */
u64 refused_lbn;
std::vector<int> refusals;
size_t refusals_used;
u32 refused_calls;
int refusing_rmap_add(struct btu_device *dev, u32 key, u32 ns, u64 lbn, u8 attr, u32 dattr, u32 rebuild, u32 old)
{
    refused_calls += lbn == refused_lbn;
    if (lbn == refused_lbn && refusals_used < refusals.size())
        return refusals[refusals_used++];
    return btu_rmap_add(dev, key, ns, lbn, attr, dattr, rebuild, old);
}

} // namespace

/* One refusal case of a written record's change: the batch of three it
 * is in, where it is refused and with what, and what follows. */
struct refusal_case {
    const char *name;
    u32 at;                     /* the refused record of the batch of three */
    std::vector<int> answers;
    int status;                 /* the batch's completion, on its last slot */
    bool applied, ro;
};

class MtlogWrRefusal : public MtlogWr {
protected:
    void SetUp() override
    {
        MtlogWr::SetUp();
        mt_rmap_add_fn = refusing_rmap_add;
    }
    void TearDown() override
    {
        mt_rmap_add_fn = btu_rmap_add;
        MtlogWr::TearDown();
    }
    u64 lbn = 100;
    size_t acked = 0;
    /* caller: the pass runs in the caller's context, not the writer's loop. */
    void run(const refusal_case &t, bool caller)
    {
        SCOPED_TRACE(t.name);
        dev->btu_state_flags &= ~BTU_ST_RO;
        std::vector<u32> pbns;
        refusals = t.answers;
        refusals_used = 0;
        const u32 collections = btu_meta_collapse_requests(dev);
        refused_lbn = lbn + t.at;
        map_batch(0, lbn, 3, &pbns);
        ASSERT_FALSE(HasFatalFailure());
        if (caller) {
            ASSERT_EQ(btu_do_metalog_update(dev), 0);
        }
        ASSERT_TRUE(acks_reach(++acked));
        EXPECT_EQ(refusals_used, t.answers.size());
        EXPECT_EQ(btu_meta_collapse_requests(dev) - collections, t.answers[0] == -EAGAIN ? t.answers.size() : 0u);
        {
            std::lock_guard<std::mutex> lk(acks.mu);
            EXPECT_EQ(acks.acks[acked - 1].arg, (void *)(uintptr_t)lbn);
            EXPECT_EQ(acks.acks[acked - 1].status, t.status);
        }
        u32 ns = 0;
        u64 v = 0;
        ASSERT_EQ(btu_rmap_read(dev, pbns[t.at], 1, &ns, &v, nullptr, nullptr), 0);
        EXPECT_EQ(v == lbn + t.at, t.applied);
        EXPECT_EQ(qftl_is_ro(dev), t.ro) << dev->ro_reason;
        lbn += 3;
    }
};

/* The reverse map's refusals of a written record's change: -11 (no free
 * virtual node) waits, asks for collection and tries again until the change
 * is in; -108 (shutting down) retires the batch with that status, the rest
 * of it unapplied, and ends the writer's loop, not read-only. In the
 * caller's context the next pass issues only what is new; the thread's loop
 * stays ended, so a later batch waits for the stop, which completes it with
 * -19. */
TEST_F(MtlogWrRefusal, ReverseMapRefusalsOfAWrittenRecord)
{
    const refusal_case shutdown = {"shutting down", 1, {-ESHUTDOWN}, -ESHUTDOWN, false, false};
    const refusal_case cases[] = {
        {"no free virtual node, twice", 1, {-EAGAIN, -EAGAIN}, 0, true, false},
        shutdown,
    };
    up();
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_NO_FATAL_FAILURE(run(shutdown, true));
    const u32 calls = refused_calls;
    map_batch(0, lbn++, 1);
    ASSERT_EQ(btu_do_metalog_update(dev), 0);
    ASSERT_TRUE(acks_reach(++acked));
    EXPECT_EQ(refused_calls, calls) << "the refused entry was not written and applied again";
    {
        std::lock_guard<std::mutex> lk(acks.mu);
        EXPECT_EQ(acks.acks[acked - 1].status, 0);
    }

    ASSERT_NO_FATAL_FAILURE(writer_start());
    for (const auto &t : cases)
        ASSERT_NO_FATAL_FAILURE(run(t, false));
    /* A running loop would write this batch before its stop (which drains
     * the ring first) and complete it with 0. */
    map_batch(0, lbn, 1);
    ASSERT_FALSE(HasFatalFailure());
    writer_stop();
    ASSERT_TRUE(acks_reach(acked + 1));
    std::lock_guard<std::mutex> lk(acks.mu);
    EXPECT_EQ(acks.acks[acked].status, -ENODEV);
}

/* Any other refusal but -108 goes read-only. On an instance of its own: the
 * read-only state is for good, and the erase thread, which runs beside the
 * cases, must not meet it before a later case clears it. */
TEST_F(MtlogWrRefusal, AnyOtherRefusalGoesReadOnly)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(writer_start());
    ASSERT_NO_FATAL_FAILURE(run({"an I/O error", 2, {-EIO}, -EIO, false, true}, false));
}

/* A stop that finds records published is honoured once they are written,
 * applied and completed: none is completed with the shutdown status. */
TEST_F(MtlogWr, StopDrainsTheRingFirst)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    for (u32 b = 0; b < 20; b++)
        map_batch(0, 1000 + 16 * b, 16);
    writer_start();
    writer_stop();
    std::lock_guard<std::mutex> lk(acks.mu);
    ASSERT_EQ(acks.acks.size(), 20u);
    for (const auto &a : acks.acks)
        EXPECT_EQ(a.status, 0);
    EXPECT_EQ(ctx->desc->valid, 0u);
}

/* The reverse map's entry checks see a change while it waits in the ring
 * (namespace, lbn and the old block must all match), and no longer once it
 * is retired. */
TEST_F(MtlogWr, QueuedChangesAreVisibleToTheReverseMap)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<u32> first;
    map_batch(0, 500, 1, &first);
    ASSERT_EQ(btu_do_metalog_update(dev), 0);
    map_batch(0, 500, 1);
    EXPECT_EQ(lookup_lbn_in_mtbuf(dev, 0, 500, first[0]), 1);
    EXPECT_EQ(lookup_lbn_in_mtbuf(dev, 0, 501, first[0]), 0);
    EXPECT_EQ(lookup_lbn_in_mtbuf(dev, 0, 500, first[0] + 1), 0);
    EXPECT_EQ(lookup_lbn_in_mtbuf(dev, 1, 500, first[0]), 0);
    ASSERT_EQ(btu_do_metalog_update(dev), 0);
    EXPECT_EQ(lookup_lbn_in_mtbuf(dev, 0, 500, first[0]), 0);
}

/* Force-wake requests are used up by the records issued; what is left
 * keeps the writer polling until the window has passed, then is cleared. */
TEST_F(MtlogWr, ForceWakeIsConsumedByIssuedRecords)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    btu_mtlog_force_wake_mtw_thread(dev, 0, 3);
    map_batch(0, 0, 5);
    ASSERT_EQ(btu_do_metalog_update(dev), 0);
    EXPECT_EQ(ctx->fw_pending.load(), 0) << "5 records issued consume 3";
    btu_mtlog_force_wake_mtw_thread(dev, 0, 10);
    map_batch(0, 5, 5);
    ASSERT_EQ(btu_do_metalog_update(dev), 0);
    EXPECT_LE(ctx->fw_pending.load(), 5) << "5 records issued consume 5 of 10";
    writer_start();
    EXPECT_TRUE(wcomp::until([&] { return ctx->fw_pending.load() == 0; }));
    EXPECT_EQ(ctx->fw_cleared, 1u);
}

/* A commit request of bit 0 alone closes the writer's segment only once it
 * is older than its age limit; commit and sync closes it at once. Every
 * waiting requester is acknowledged either way. */
TEST_F(MtlogWr, CommitRequestsServed)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    writer_start();
    ASSERT_FALSE(HasFatalFailure());
    map_batch(0, 10, 4);
    ASSERT_TRUE(acks_reach(1));
    ASSERT_TRUE(ctx->cur_node && ctx->cur_node->seg);
    struct btu_segh *s0 = ctx->cur_node->seg;
    struct tcase {
        const char *name;
        u32 sync;
        u32 age_limit;          /* seconds */
        u32 aged;               /* seconds the segment is made older */
        bool closes;
    };
    const tcase cases[] = {
        {"young segment, commit only", 0, 1000, 0, false},
        {"old segment, commit only", 0, 10, 100, true},
        {"commit and sync", 1, 1000, 0, true},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        map_batch(0, 20, 2);
        dev->age_threshold = t.age_limit;
        struct btu_segh *cur = ctx->cur_node->seg;
        cur->sf_erase_time -= t.aged;
        ASSERT_EQ(btu_initiate_metalog_collapse(dev, t.sync, 3), 0) << "returns once acknowledged";
        EXPECT_EQ(ctx->ack_bits.load() & MT_REQ_KIND(3), 0u);
        EXPECT_EQ(ctx->cur_node && ctx->cur_node->seg != cur, t.closes);
    }
    EXPECT_NE(ctx->cur_node->seg, s0);
}

/* Read-only: writes are skipped and counted, producers get -30 and the
 * writer goes on draining. */
TEST_F(MtlogWr, ReadOnlySkipsWritesAndCompletesWithMinus30)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    writer_start();
    ASSERT_FALSE(HasFatalFailure());
    map_batch(0, 10, 3);
    ASSERT_TRUE(acks_reach(1));
    const u64 seq = ctx->last_seq;
    btu_set_ro(dev, "test\n");
    for (u32 b = 0; b < 3; b++) {
        /* The entry point refuses while read-only: queue as a producer
         * that reserved earlier would. */
        struct mt_map_buf_entry m = {};
        m.lbn = 100 + b;
        m.pbn = MT_PBN_VOID;
        raw_record(m, 0);
    }
    ASSERT_TRUE(acks_reach(4));
    ASSERT_TRUE(ring_idle());
    std::lock_guard<std::mutex> lk(acks.mu);
    for (size_t i = 1; i < 4; i++)
        EXPECT_EQ(acks.acks[i].status, -30) << i;
    EXPECT_GE(btu_mt_dw_skipped(dev), 1) << "each skipped write counted";
    EXPECT_EQ(ctx->last_seq, seq) << "nothing written";
}

/* "meta_stats" line by line, in its order, with the values a short run
 * leaves: ten records written, the ring empty again, no entry skipped,
 * the writer never short of a free segment. */
TEST_F(MtlogWr, MetaStatsLines)
{
    up();
    ASSERT_FALSE(HasFatalFailure());
    writer_start();
    ASSERT_FALSE(HasFatalFailure());
    map_batch(0, 300, 10);
    ASSERT_TRUE(acks_reach(1));
    ASSERT_TRUE(ring_idle());
    const std::string text = reg("meta_stats");
    const char *const want[] = {
        "RATE LIMITER STATS :",
        "MTL RL added units     : -?[0-9]+",
        "MTL RL got units       : [0-9]+",
        "MTL RL got count       : [0-9]+",
        "MTL RL wait count      : [0-9]+",
        "MTL RL rwait count     : [0-9]+",
        "MTL RL cur waiters     : 0",
        "MTL RL Cur credits     : -?[0-9]+",
        "MTL RL Cur ratio       : [0-9]+",
        "MTL RL wt credits      : [0-9]+",
        "MTL RL rel wt credits  : [0-9]+",
        "MTL RL nowait exit     : [0-9]+",
        "MTL RL dispatch exit   : 0",
        "METALOG SEGMENT LIST : ([AP] \\[[0-9]+\\] )*",
        "METALOG FREE SEGMENT LIST : (A \\[[0-9]+\\] )+",
        "segments total, passive\\(cur,max\\), free\\(cur,max\\) : [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+",
        "                                CURRENT SEGMENT : [0-9]+ ",
        "         METALOG sync \\(max,cur, force_passives\\) : [0-9]+ [0-9]+ 0",
        "MTLOG COPIES, COLLAPSE TRIGGER CNT, CUR SEG SEQ : 2 8 15",
        "     total maps written, total wb written, rate : 10 [0-9]+ [0-9]+",
        /* The collapse thread refills the free list as fast as the pool's
         * erases let it: under load it waits. */
        " free seg waits \\(mtlog thread, collapse thread\\) : 0 [0-9]+",
        "               METALOG RINGBUFFER \\(front, rear\\) : 10 10",
        "        RINGBUFFER logs \\(valid, buf MAX, total\\) : 0 20480 10",
        " metalog thread flag, cb done, cb start, cb off : 0x0 0 10 10",
        "               Current delayed open offset/flag : ([0-9]+ \\(0x[0-9a-f]+\\), ){4}",
        "Current delayed write off, col off, block usage : [0-9]+ [0-9]+ [0-9]+",
        "       Last failed pool/status, commit failures : 4294967295 / 0x0 0",
        "       map log seq \\(scan first, scan last, cur\\) : [0-9]+ [0-9]+ [0-9]+",
        "                 Number of logs skipped in scan : 0",
        "metalog rmap \\(total added, skipped, last synced\\): 10 0 [0-9]+",
        "                               Avg metaseg sunk : 0",
        "",
        "             metalog segments skipped for write : [0-9]+",
        "                            metalog DWs skipped : 0",
        "       Max supported maps count for atomic bios : 8",
        "                    Force wake count            : 0",
        "                    Force wake ts               : [0-9]+",
        "                    Force wake cleared          : [0-9]+",
        "                    Force wake yield            : [0-9]+",
        "                    Force wake spin yield       : [0-9]+",
        "                    spin path/no spin           : [0-9]+/[0-9]+",
        "",
        "\t\t\t\t\tL0 node pressure count\t\t: 0",
    };
    std::vector<std::string> lines;
    for (size_t a = 0, b; a < text.size(); a = b + 1) {
        b = text.find('\n', a);
        if (b == std::string::npos)
            b = text.size();
        lines.push_back(text.substr(a, b - a));
    }
    ASSERT_GE(lines.size(), std::size(want)) << text;
    for (size_t i = 0; i < std::size(want); i++)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << i << ": '" << lines[i] << "' vs " << want[i];
}
/* Producers that would break the ring stop the host: a caller kind outside
 * 1..7, more slots than the ring has, or more than are free. */
TEST_F(MtlogWr, RefusedReservationsStopTheHost)
{
    log_up();
    ASSERT_FALSE(HasFatalFailure());
    const u32 n = ctx->desc->ring_size;
    ASSERT_EQ(n, 20480u) << "16 x (W - E) / 2 / 24 on the model card";
    EXPECT_DEATH(btu_mtlog_reserve_entries(dev, 1, 0), "BUG: failure at .*btu_mtlog_ring.cpp");
    EXPECT_DEATH(btu_mtlog_reserve_entries(dev, 1, 8), "BUG: failure at .*btu_mtlog_ring.cpp");
    u32 first = 0;
    EXPECT_DEATH(get_map_buffer(dev, &first, n + 1), "BUG: failure at .*btu_mtlog_ring.cpp");
    EXPECT_EQ(get_map_buffer(dev, &first, n - 10), 0u);
    btu_release_mtdesc(dev);
    EXPECT_DEATH(get_map_buffer(dev, &first, 11), "BUG: failure at btu_mtlog_ring.cpp:[0-9]+/get_map_buffer");
    /* What fits still fits, and wraps. */
    u32 got = 0;
    EXPECT_EQ(get_map_buffer(dev, &got, 10), 0u);
    btu_release_mtdesc(dev);
    EXPECT_EQ(got, n - 10);
    /* Nothing of it was published: the test's slots go back unwritten. */
    spin_lock(&ctx->desc->lock);
    ctx->desc->valid = ctx->desc->total = 0;
    ctx->desc->front = ctx->desc->rear;
    spin_unlock(&ctx->desc->lock);
}

} // namespace

/* The rings of a controller, the operation queue, the ring dumps, the misc
 * interrupt classifier and the error-queue decoder, on a modelled card. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "fc_fixture.h"
#include "gen2/hw_rings.h"
#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/card/flashcfg.h"
#include "port/src/regs/chipregs.h"
#include "port/src/io/misc_intr.h"
#include "port/src/io/queues.h"
#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "kplat/host.h"
#include "kplat/seq.h"

namespace {

/* True once more timed waits than `before` sit on the clock: a frozen
 * thread has reached its park, a sleep it never leaves. */
bool parked(int before)
{
    // The poll runs up to 10000 times with a 1 ms sleep between looks, so a thread that never
    // parks costs about ten seconds and then gives false. The caller has to read `before` ahead of
    // starting its thread, or that thread's own wait is already in the count.
    for (int i = 0; i < 10000; i++) {
        if (plat_clock_timed_waiters() > before)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

::testing::AssertionResult no_hard_errors()
{
    // Each recorded hard error becomes one line of the failure message, so a failing test shows
    // what the engine objected to and not just that it did.
    std::vector<std::string> e = port_hard_errors();
    if (e.empty())
        return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure();
    for (const auto &l : e)
        r << l << "\n";
    return r;
}

// The ASSERT inside leaves only this helper: a refused knob marks the test as failed, but the
// caller carries on with its next line.
void knob(fc_fixture *f, const std::string &name, const std::vector<std::string> &args)
{
    std::string err;
    ASSERT_EQ(hw_knob_set(f->pc.card, name, args, &err), 0) << name << ": " << err;
}

/* A request entry the engine takes without moving data: a group of one,
 * swallowed. */
void swallow_entry(u8 *slot, u32 tag)
{
    // One slot is 16 bytes: the first word holds a group size of 1 at bit 13 and the tag in the
    // low 12 bits, the second is zero. Slot number 4101 gives tag 5 and a first word of 0x2005.
    u64 w[2] = {1ull << 13 | (tag & 0xFFF), 0};
    memcpy(slot, w, sizeof(w));
}

// Controllers made by ready_fc are listed in fcs and released in TearDown. Tests that take a bare
// card from mcard set up and release its rings themselves, in the order pool, config, cleanup,
// free.
class Queues : public FcTest {
protected:
    /* A card whose controllers may master the bus, as bring-up leaves it. */
    fc_fixture *mcard(const fc_fixture_opts &o = {})
    {
        fc_fixture *f = card(o);
        if (f)
            pci_set_master(f->st->pdev);
        return f;
    }
    /* A card whose controller 0 has its area and rings configured; the
     * engine swallows every request entry. */
    struct nand_fc *ready_fc(u16 device = 0x40, int slot = 0)
    {
        fc_fixture *f = mcard({.device = device, .slot = slot});
        if (!f)
            return nullptr;
        // The pool comes first because the configuration programs the ring addresses that the pool
        // sets. The checks are EXPECTs, as a gtest ASSERT cannot be used in a function that
        // returns a value.
        struct nand_fc *fc = &f->st->fc[0];
        EXPECT_EQ(init_queue_alloc_pool(fc), 0);
        EXPECT_EQ(init_queue_config(fc), 0);
        std::string err;
        EXPECT_EQ(hw_knob_set(f->pc.card, "dma-swallow", {"0", "1000000"}, &err), 0) << err;
        // The controller is listed even when a check above failed, so TearDown still gives back
        // its area.
        fcs.push_back(fc);
        return fc;
    }
    void SetUp() override
    {
        // The hard-error list is emptied before each test, so no_hard_errors speaks for that test
        // alone.
        FcTest::SetUp();
        port_hard_errors_clear();
    }
    void TearDown() override
    {
        /* The engines may still be reading the rings the pools hold. */
        for (fc_fixture *f : made)
            EXPECT_TRUE(hw_rings_wait_idle(f->pc.card, 5000));
        // A queue with records still pending is not cleaned up here: opq_cleanup would freeze the
        // card and park the calling thread, and the test run would hang. The area is given back in
        // both cases.
        for (struct nand_fc *fc : fcs) {
            if (fc->opq && fc->opq->pending_head.load() == fc->opq->pending_tail.load())
                cleanup_queue_config(fc);
            init_queue_free_pool(fc);
        }
        fcs.clear();
        FcTest::TearDown();
    }
    std::vector<struct nand_fc *> fcs;
};

/* ---- Area and ring set-up ------------------------------------------------ */

TEST_F(Queues, RingsSitAtTheFirst64KBoundary)
{
    fc_fixture *f = mcard({.device = 0x43});
    ASSERT_NE(f, nullptr);
    // Each controller of the card goes through the whole cycle by itself, since each has its own
    // area and its own ring registers.
    for (int c = 0; c < f->st->num_fc; c++) {
        SCOPED_TRACE(c);
        struct nand_fc *fc = &f->st->fc[c];
        ASSERT_EQ(init_queue_alloc_pool(fc), 0);
        // 0x40000 bytes hold three rings of 0x10000 plus up to 0x10000 of slack for alignment. An
        // area at bus address 0x12345000 would put the first ring at 0x12350000, 0xB000 bytes in.
        EXPECT_EQ(fc->q_area_size, 0x40000u);
        EXPECT_EQ(fc->req_ring_bus % 0x10000, 0u);
        EXPECT_GE(fc->req_ring_bus, fc->q_area_bus);
        EXPECT_LT(fc->req_ring_bus - fc->q_area_bus, 0x10000u);
        // The CPU pointer must skip the same number of bytes as the bus address, or the driver and
        // the engine would work on different parts of the area.
        EXPECT_EQ(fc->req_ring - fc->q_area, (ptrdiff_t)(fc->req_ring_bus - fc->q_area_bus));
        EXPECT_EQ(fc->resp_ring_bus, fc->req_ring_bus + 0x10000);
        EXPECT_EQ(fc->err_ring_bus, fc->req_ring_bus + 0x20000);
        EXPECT_EQ(fc->resp_ring, fc->req_ring + 0x10000);
        EXPECT_EQ(fc->err_ring, fc->req_ring + 0x20000);
        // With the largest skip below 64K, 0xFFFF, the error ring ends at 0xFFFF + 0x30000 =
        // 0x3FFFF, still within the area.
        EXPECT_LE(fc->err_ring_bus + 0x10000, fc->q_area_bus + 0x40000);
        ASSERT_EQ(init_queue_config(fc), 0);
        hw_rings_regs r = hw_rings_get(f->pc.card, c);
        EXPECT_EQ(r.op_base, fc->req_ring_bus);
        EXPECT_EQ(r.resp_base, fc->resp_ring_bus);
        EXPECT_EQ(r.err_base, fc->err_ring_bus);
        // The configuration is undone while the area still exists; freeing then has to zero the
        // size and the bus address as well as the pointer.
        cleanup_queue_config(fc);
        EXPECT_EQ(fc->opq, nullptr);
        init_queue_free_pool(fc);
        EXPECT_EQ(fc->q_area, nullptr);
        EXPECT_EQ(fc->q_area_size, 0u);
        EXPECT_EQ(fc->req_ring_bus, 0u);
    }
    EXPECT_TRUE(no_hard_errors());
}

// Each ring's base is written only once its own two pointers agree, and the first mismatch ends
// the set-up. The three base flags of a case therefore show how far it got: an unequal response
// ring leaves the error and op bases written and its own not.
TEST_F(Queues, ConfigChecksErrOpRespInOrderAndStartsAtTheInsertionPointers)
{
    struct config_case {
        const char *what;
        std::vector<std::vector<std::string>> knobs;
        int rc;
        const char *line;       /* null: none expected */
        bool err_base, op_base, resp_base;
        u32 op_slot;            /* on success */
    };
    // Offsets are in bytes and an op slot takes 16 of them, so 0x40 means slot 4. In the last case
    // both rings are unequal and the log must name the error ring, which proves that it is checked
    // first.
    const config_case cases[] = {
        {"fresh", {}, 0, nullptr, true, true, true, 0},
        {"op pointers at 0x40", {{"ring-op-offset", "0", "0x40"}}, 0, nullptr, true, true, true, 4},
        {"leftover error entry", {{"ring-unequal", "0", "err"}}, -EINVAL,
         "err q. Controller ins offset = 0x20, controller rem offset = 0x0 are not equal. Returning from init", false,
         false, false, 0},
        {"op ring unequal", {{"ring-unequal", "0", "op"}}, -EINVAL,
         "op q. Controller ins offset = 0x0, controller rem offset = 0x20 are not equal. Returning from init", true,
         false, false, 0},
        {"resp ring unequal", {{"ring-unequal", "0", "resp"}}, -EINVAL,
         "resp q. Controller ins offset = 0x20, controller rem offset = 0x0 are not equal. Returning from init", true,
         true, false, 0},
        {"err and op unequal: err named", {{"ring-unequal", "0", "op"}, {"ring-unequal", "0", "err"}}, -EINVAL,
         "err q. Controller ins offset = 0x20", false, false, false, 0},
    };
    // Each case takes a new card slot, so pointers left unequal by one case cannot reach the next.
    int slot = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Emptying the log keeps a mismatch line of an earlier case from satisfying, or spoiling,
        // the checks of this one.
        plat_dmesg_clear();
        fc_fixture *f = mcard({.device = 0x40, .slot = slot++});
        ASSERT_NE(f, nullptr);
        struct nand_fc *fc = &f->st->fc[0];
        // The first string of an entry is the knob's name, the rest are its arguments.
        for (const auto &k : c.knobs)
            knob(f, k[0], {k.begin() + 1, k.end()});
        ASSERT_EQ(init_queue_alloc_pool(fc), 0);
        EXPECT_EQ(init_queue_config(fc), c.rc);
        if (c.line)
            EXPECT_TRUE(fc_log_has(c.line));
        else
            EXPECT_EQ(port_dmesg_count("are not equal"), 0);
        hw_rings_regs r = hw_rings_get(f->pc.card, 0);
        // Each side is a truth value: the register must equal the ring's address exactly when the
        // case says that this base was written.
        EXPECT_EQ(r.err_base == fc->err_ring_bus, c.err_base);
        EXPECT_EQ(r.op_base == fc->req_ring_bus, c.op_base);
        EXPECT_EQ(r.resp_base == fc->resp_ring_bus, c.resp_base);
        if (!c.rc) {
            ASSERT_NE(fc->opq, nullptr);
            // Starting at slot 4 puts the queue in group 4 / 8 = 0 with a count of 4 % 8 = 4. The
            // slots before the start count as filled; otherwise group 0 could reach only 4 of its
            // 8 and would never be complete.
            EXPECT_EQ(fc->opq->sw_tail.load(), c.op_slot);
            EXPECT_EQ(fc->opq->hw_tail, c.op_slot);
            EXPECT_EQ(fc->opq->cur_group, c.op_slot / 8);
            EXPECT_EQ(fc->opq->counts[c.op_slot / 8].load(), c.op_slot % 8);
            // The software offsets start at the controller's insertion pointers and not at zero,
            // so the first entry looked at is the next one the controller will write.
            EXPECT_EQ(fc->err_off, (u16)r.err_ins);
            EXPECT_EQ(fc->cur_err, fc->err_ring + r.err_ins);
            EXPECT_EQ(fc->resp_off, (u16)r.resp_ins);
            EXPECT_EQ(fc->cur_resp, fc->resp_ring + r.resp_ins);
        }
        // This also runs after set-ups that failed, so the clean-up has to accept a controller
        // that was only partly configured.
        cleanup_queue_config(fc);
        init_queue_free_pool(fc);
        /* The engine chases an unequal request pair on its own, into a ring
         * that has no base yet. */
        if (!c.knobs.empty() && c.knobs[0][2] == "op") {
            // Setting the offset to 0 makes the request pointers equal again, which lets the
            // engine go idle. Only then are the errors from its chase cleared; clearing earlier
            // would let late ones fail the check at the end of the test.
            knob(f, "ring-op-offset", {"0", "0"});
            ASSERT_TRUE(hw_rings_wait_idle(f->pc.card, 5000));
            port_hard_errors_clear();
        }
    }
    EXPECT_TRUE(no_hard_errors());
}

/* ---- Operation queue ----------------------------------------------------- */

TEST_F(Queues, FillSplitsAtTheRingEnd)
{
    struct nand_fc *fc = ready_fc();
    ASSERT_NE(fc, nullptr);
    // This is a queue of the test's own over the controller's ring, starting at slot 0, and the
    // test releases it at the end.
    struct opq *q = opq_init(fc, 0);
    ASSERT_NE(q, nullptr);
    u8 ops[3 * 16];
    // The 48 bytes run from 1 to 48, all different and none zero, so a misplaced or missing copy
    // cannot compare equal.
    for (size_t i = 0; i < sizeof(ops); i++)
        ops[i] = (u8)(i + 1);
    u64 before = fc->loop_around;
    // Three entries from slot 4094 fill 4094 and 4095 and then slot 0: 32 bytes go to the end of
    // the ring, the last 16 to its start, and loop_around goes up by one.
    fill_opq_slots(q, ops, 4094, 3);
    EXPECT_EQ(memcmp(fc->req_ring + 4094 * 16, ops, 32), 0);
    EXPECT_EQ(memcmp(fc->req_ring, ops + 32, 16), 0);
    EXPECT_EQ(fc->loop_around, before + 1);
    /* Slot 4096 + 5 is ring slot 5; ending exactly at the end also wraps. */
    fill_opq_slots(q, ops, 4096 + 5, 1);
    EXPECT_EQ(memcmp(fc->req_ring + 5 * 16, ops, 16), 0);
    EXPECT_EQ(fc->loop_around, before + 1);
    // 4095 + 1 = 4096 reaches the ring's end without copying anything to its start, and it still
    // counts as a pass round the ring.
    fill_opq_slots(q, ops, 4095, 1);
    EXPECT_EQ(fc->loop_around, before + 2);
    opq_cleanup(q);
}

/* Reserve batches in order, then commit them in the given order: after
 * each commit the insertion register shows only complete groups, unless
 * every reserved slot is filled. */
TEST_F(Queues, InsertionPointerStopsAtTheLastCompleteGroup)
{
    struct step {
        int batch;          /* index into sizes */
        u64 ins;            /* insertion register after the commit */
    };
    struct commit_case {
        const char *what;
        u32 start;          /* insertion byte offset at set-up */
        std::vector<u32> sizes;
        std::vector<step> steps;
    };
    // In the first case slots 0 to 4 are reserved. After 0-2 are filled the group is short and 3-4
    // are open, so the pointer stays at 0; after 3-4 nothing reserved is open and it goes to 5 *
    // 16 = 0x50. In "later groups wait" the second batch completes group 1, but group 0 has only 4
    // slots until the first batch arrives, and then the pointer jumps to 16 * 16 = 0x100. Across
    // the end, 4092 + 6 = 4098 is ring slot 2, or 0x20.
    const commit_case cases[] = {
        {"in order, both reserved first", 0, {3, 2}, {{0, 0}, {1, 0x50}}},
        {"one batch filling its reservation", 0x20, {3}, {{0, 0x50}}},
        {"tail at 8, 8-10 before 11-12", 0x80, {3, 2}, {{0, 0x80}, {1, 0xD0}}},
        {"11-12 before 8-10", 0x80, {3, 2}, {{1, 0x80}, {0, 0xD0}}},
        {"full group with unfilled slots after it", 0, {8, 3}, {{0, 0x80}, {1, 0xB0}}},
        {"later groups wait for the first", 0, {4, 12}, {{1, 0}, {0, 0x100}}},
        {"spanning three groups out of order", 0x10, {2, 20, 3}, {{1, 0x10}, {2, 0x10}, {0, 0x1A0}}},
        {"across the ring end", 4092 * 16, {6}, {{0, 0x20}}},
    };
    int slot = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fc_fixture *f = mcard({.device = 0x40, .slot = slot++});
        ASSERT_NE(f, nullptr);
        struct nand_fc *fc = &f->st->fc[0];
        // The start offset must be set before the configuration, which reads the insertion pointer
        // once to place the queue's tail.
        if (c.start)
            knob(f, "ring-op-offset", {"0", std::to_string(c.start)});
        knob(f, "dma-swallow", {"0", "1000000"});
        ASSERT_EQ(init_queue_alloc_pool(fc), 0);
        ASSERT_EQ(init_queue_config(fc), 0);
        struct opq *q = fc->opq;
        // All batches are reserved before any is filled, so a commit can meet slots that belong to
        // a later batch and are still empty.
        std::vector<u64> first;
        for (u32 n : c.sizes)
            first.push_back(get_opq_slot(q, n));
        u64 commits = 0;
        u64 last = c.start;
        for (const auto &s : c.steps) {
            u32 n = c.sizes[s.batch];
            std::vector<u8> ops(n * 16);
            // The tag follows the slot number, so each entry's content tells which slot it was
            // made for.
            for (u32 k = 0; k < n; k++)
                swallow_entry(&ops[k * 16], (u32)(first[s.batch] + k));
            fill_opq_slots(q, ops.data(), first[s.batch], n);
            EXPECT_EQ(commit_opq_slots(q, first[s.batch], n, 0), 0);
            // A commit that cannot move the pointer must not write the register, so the expected
            // number of writes rises only when the expected offset changes.
            if (s.ins != last)
                commits++;
            last = s.ins;
            EXPECT_EQ(hw_rings_get(f->pc.card, 0).op_ins, s.ins) << "after batch " << s.batch;
            EXPECT_EQ(q->commits.load(), commits);
        }
        // Once idle, the engine's removal pointer must equal the last offset shown to it: it took
        // each committed entry and went no further.
        EXPECT_TRUE(hw_rings_wait_idle(f->pc.card, 5000));
        EXPECT_EQ(hw_rings_get(f->pc.card, 0).op_rem, last);
        cleanup_queue_config(fc);
        init_queue_free_pool(fc);
    }
    EXPECT_TRUE(no_hard_errors());
}

/* Fills and commits one full group (8 slots) per call. */
int commit_group(struct opq *q, int nofail)
{
    // Eight slots are 0x80 bytes of ring. They form one full group only while the tail is a
    // multiple of 8, which holds when this is the only way slots are reserved on a queue that
    // starts at 0.
    u64 first = get_opq_slot(q, 8);
    u8 ops[8 * 16];
    for (u32 k = 0; k < 8; k++)
        swallow_entry(&ops[k * 16], (u32)(first + k));
    fill_opq_slots(q, ops, first, 8);
    return commit_opq_slots(q, first, 8, nofail);
}

// A commit first leaves a record of its batch and then tries the lock. If the lock is taken it
// returns -EAGAIN with the record still queued, and whoever next commits or forces a commit deals
// with it.
TEST_F(Queues, CommitMissingTheLockIsLeftForTheHolder)
{
    struct nand_fc *fc = ready_fc();
    ASSERT_NE(fc, nullptr);
    struct opq *q = fc->opq;
    hw_card *hc = made[0]->pc.card;

    /* Another committer holds the lock. */
    spin_lock(&q->lock);
    EXPECT_EQ(commit_group(q, 0), -EAGAIN);
    EXPECT_EQ(q->pending_tail.load() - q->pending_head.load(), 1u);
    // The batch covers slots 0 to 7 and ends at slot 8, so the record holds 8 slots for group 0
    // and a last count of 0 in group 1. Zero is thus a real count, which is why a used record is
    // marked with -1.
    EXPECT_EQ(q->pending[0].first_group.load(), 0u);
    EXPECT_EQ(q->pending[0].last_group.load(), 1u);
    EXPECT_EQ(q->pending[0].first_count.load(), 8u);
    EXPECT_EQ(q->pending[0].last_count.load(), 0);
    spin_unlock(&q->lock);
    EXPECT_EQ(hw_rings_get(hc, 0).op_ins, 0u);

    /* The next pass commits the pending batch before its own. */
    EXPECT_EQ(commit_group(q, 0), 0);
    // Two groups of 0x80 are now visible, and the count of 2 shows one register write for each
    // batch, not a single write for both.
    EXPECT_EQ(hw_rings_get(hc, 0).op_ins, 0x100u);
    EXPECT_EQ(q->commits.load(), 2u);
    EXPECT_EQ(q->pending_head.load(), q->pending_tail.load());
    EXPECT_EQ(q->pending[0].last_count.load(), -1);

    /* Force commit alone also picks it up. */
    spin_lock(&q->lock);
    EXPECT_EQ(commit_group(q, 0), -EAGAIN);
    spin_unlock(&q->lock);
    EXPECT_EQ(force_commit_opq_slots(q), 0);
    EXPECT_EQ(hw_rings_get(hc, 0).op_ins, 0x180u);
    // With nothing pending a forced commit returns 0 and writes no register, so the count stays at
    // 3.
    EXPECT_EQ(force_commit_opq_slots(q), 0);
    EXPECT_EQ(q->commits.load(), 3u);
    EXPECT_TRUE(no_hard_errors());
}

// An ordinary commit makes at most four register writes, then returns -EAGAIN if records remain.
// This limits how long one caller works for others, at the price that its own batch may still be
// waiting when it returns.
TEST_F(Queues, FourRegisterWritesPerCallWithoutNoFail)
{
    struct nand_fc *fc = ready_fc();
    ASSERT_NE(fc, nullptr);
    struct opq *q = fc->opq;
    hw_card *hc = made[0]->pc.card;

    // Holding the lock from the test's own thread makes seven commits queue their records, so the
    // backlog has a known length.
    spin_lock(&q->lock);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(commit_group(q, 0), -EAGAIN);
    spin_unlock(&q->lock);

    /* Four records move the pointer four times; the rest, this batch
     * included, wait. */
    EXPECT_EQ(commit_group(q, 0), -EAGAIN);
    EXPECT_EQ(q->commits.load(), 4u);
    EXPECT_EQ(hw_rings_get(hc, 0).op_ins, 4u * 0x80);
    // Seven waiting records plus this call's own make eight; four were used, so four remain.
    EXPECT_EQ(q->pending_tail.load() - q->pending_head.load(), 4u);

    /* Force commit stops after the first record that moved the pointer. */
    EXPECT_EQ(force_commit_opq_slots(q), -EAGAIN);
    // A forced commit makes one write, which leaves three records and gives -EAGAIN again. A
    // caller that wants the queue empty has to repeat it.
    EXPECT_EQ(q->commits.load(), 5u);
    EXPECT_EQ(hw_rings_get(hc, 0).op_ins, 5u * 0x80);

    /* No-fail takes everything, its own batch last. */
    EXPECT_EQ(commit_group(q, 1), 0);
    // The three left over and the new batch are four more writes, 5 + 4 = 9, and the pointer ends
    // at 9 * 0x80 = 0x480.
    EXPECT_EQ(q->commits.load(), 9u);
    EXPECT_EQ(hw_rings_get(hc, 0).op_ins, 9u * 0x80);
    EXPECT_EQ(q->pending_head.load(), q->pending_tail.load());
    EXPECT_EQ(force_commit_opq_slots(q), 0);
    EXPECT_TRUE(hw_rings_wait_idle(hc, 5000));
    EXPECT_EQ(hw_rings_get(hc, 0).op_rem, 9u * 0x80);
    EXPECT_TRUE(no_hard_errors());
}

/* Many threads reserve, fill and commit at once. The engine treats an
 * entry it reaches unfilled (a zero word: a group of 0) as a hard error,
 * so an insertion pointer ahead of the copies shows up there. */
TEST_F(Queues, ConcurrentCommittersLoseNothing)
{
    struct nand_fc *fc = ready_fc();
    ASSERT_NE(fc, nullptr);
    struct opq *q = fc->opq;
    hw_card *hc = made[0]->pc.card;
    // A batch has at most 7 slots, so 8 * 60 * 7 = 3360 slots are the most this run can use, below
    // the ring's 4096. Larger numbers here could wrap the ring and fail the check on the total
    // below.
    constexpr int threads = 8, batches = 60;
    std::atomic<int> eagain{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            // A fixed seed for each thread repeats the batch sizes from run to run; only the
            // interleaving of the threads differs.
            std::mt19937 rng(t);
            for (int b = 0; b < batches; b++) {
                u32 n = 1 + rng() % 7;
                u64 first = get_opq_slot(q, n);
                u8 ops[8 * 16];
                for (u32 k = 0; k < n; k++)
                    swallow_entry(&ops[k * 16], (u32)(first + k));
                // Giving up the processor between reserving and filling widens the time in which
                // other threads commit past slots that are still empty.
                if (rng() % 3 == 0)
                    std::this_thread::yield();
                fill_opq_slots(q, ops, first, n);
                // Every tenth batch is committed with no-fail, which mixes callers that must
                // finish with callers that may leave their record behind.
                if (commit_opq_slots(q, first, n, b % 10 == 9) == -EAGAIN)
                    eagain++;
            }
        });
    for (auto &t : ts)
        t.join();
    int rc;
    int rounds = 0;
    // Each forced commit stops after one register write, so it takes several to empty the queue.
    // The cap of 1000, above the 480 batches made, turns a queue that never drains into a failed
    // check instead of a hang.
    while ((rc = force_commit_opq_slots(q)) == -EAGAIN && rounds++ < 1000)
        ;
    EXPECT_EQ(rc, 0);
    u64 total = q->sw_tail.load();
    ASSERT_LT(total, 4096u);        /* no wrap: old entries would hide an early pointer */
    EXPECT_EQ(q->pending_head.load(), q->pending_tail.load());
    // hw_tail counts slots and the register counts bytes, so the same position is `total` in one
    // and total * 16 in the other.
    EXPECT_EQ(q->hw_tail, total);
    EXPECT_EQ(hw_rings_get(hc, 0).op_ins, total * 16);
    EXPECT_TRUE(hw_rings_wait_idle(hc, 5000));
    EXPECT_EQ(hw_rings_get(hc, 0).op_rem, total * 16);
    EXPECT_TRUE(no_hard_errors());
    printf("EAGAIN returns: %d of %d commits, %llu register writes\n", eagain.load(), threads * batches,
           (unsigned long long)q->commits.load());
}

// Cleaning up a queue that still has a record would lose entries that were never shown to the
// engine, so opq_cleanup freezes the card and never returns. It runs on a detached thread because
// a join would wait for good.
TEST_F(Queues, CleanupWithPendingCommitsFreezes)
{
    struct nand_fc *fc = ready_fc();
    ASSERT_NE(fc, nullptr);
    struct opq *q = fc->opq;
    spin_lock(&q->lock);
    EXPECT_EQ(commit_group(q, 0), -EAGAIN);
    spin_unlock(&q->lock);
    std::atomic<bool> returned{false};
    // The number of sleepers is read before the thread starts, so its park is what raises it.
    int sleeping = plat_clock_timed_waiters();
    std::thread([q, &returned] {
        opq_cleanup(q);
        returned = true;
    }).detach();
    EXPECT_TRUE(fc_log_wait("The card is in frozen state"));
    EXPECT_TRUE(fc_log_has("Then, replace this card.pending_commitq_not_empty"));
    EXPECT_EQ(fc->freeze, 1u);
    // The log line can come before the sleep, so the test waits for the park and only then checks
    // that the call did not return.
    ASSERT_TRUE(parked(sleeping));
    EXPECT_FALSE(returned.load());
    /* The parked thread keeps the record. */
    fc->opq = nullptr;
}

/* ---- Ring dumps ---------------------------------------------------------- */

TEST_F(Queues, DumpLines)
{
    struct nand_fc *fc = ready_fc();
    ASSERT_NE(fc, nullptr);
    // The dump prints the highest word first, so the last element, 0xAABBCCDD, comes right after
    // the H.
    const u32 req[4] = {0x00000001, 0x22222222, 0x33333333, 0xAABBCCDD};
    memcpy(fc->req_ring + 5 * 16, req, 16);
    const u16 resp[2] = {0x4005, 0x1234};
    // Byte 8 is entry 4 with 2-byte entries and entry 2 with 4-byte entries, so the same data
    // serves both formats below.
    memcpy(fc->resp_ring + 8, resp, 4);
    u32 err[8];
    for (int i = 0; i < 8; i++)
        err[i] = 0x10101010u * i;
    err[7] = 0xFF000007;
    memcpy(fc->err_ring + 2047 * 32, err, 32);

    char line[160];
    format_req_entry(line, sizeof(line), fc->req_ring, 5);
    EXPECT_STREQ(line, " Offset    80 : H aabbccdd 33333333 22222222 00000001  L");
    // Entry numbers wrap at 4096, so 4101 prints the same line as 5, with offset 5 * 16 = 80.
    format_req_entry(line, sizeof(line), fc->req_ring, 4096 + 5);
    EXPECT_STREQ(line, " Offset    80 : H aabbccdd 33333333 22222222 00000001  L");
    format_resp_entry(line, sizeof(line), fc->resp_ring, 4, 2);
    EXPECT_STREQ(line, " Offset     8 : H 4005L ");
    format_resp_entry(line, sizeof(line), fc->resp_ring, 2, 4);
    EXPECT_STREQ(line, " Offset     8 : H 4005 Checksum 1234 L ");
    format_err_entry(line, sizeof(line), fc->err_ring, 2047);
    EXPECT_STREQ(line, "Offset 65504 : H ff000007 60606060 50505050 40404040 30303030 20202020 10101010 00000000 L");

    /* The file's shows: item 0 snapshots, later items print the snapshot. */
    struct fc_chip_regs ctx = {};
    ctx.owner = fc;
    struct vreg r = {};
    r.priv = &ctx;
    r.flags = VREG_READABLE | VREG_MULTIPART | VREG_PRIVBUF;
    // The snapshot buffer must hold a whole ring, as showing item 0 copies the ring into it.
    std::vector<u8> snap(QUEUE_RING_BYTES);
    r.value = (u64)(uintptr_t)snap.data();
    char buf[4096];
    struct seq_file s;
    plat_seq_init(&s, buf, sizeof(buf));
    // The ring is changed right after item 0, and item 5 must still print the old low byte 01.
    // This shows that later items read the copy.
    for (s64 pos = 0; pos < 6; pos++) {
        s64 p = pos;
        ASSERT_EQ(init_req_queue_dump(&s, &r, &p), 0);
        if (pos == 0)
            fc->req_ring[5 * 16] = 0x77;        /* after the snapshot */
    }
    std::string out(buf, s.count);
    EXPECT_EQ(out.substr(out.rfind(" Offset")), " Offset    80 : H aabbccdd 33333333 22222222 00000001  L\n");
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), " Offset     0 : H 00000000 00000000 00000000 00000000  L\n");

    plat_seq_init(&s, buf, sizeof(buf));
    // The response dump takes the entry width from the controller, and 4 bytes selects the form
    // with a checksum.
    fc->resp_entry_size = 4;
    s64 p = 2;
    // Without the private-buffer flag an item is read from the ring itself, so it can be shown
    // without item 0 having run. The old snapshot holds request data and would give other lines.
    r.flags &= ~(u64)VREG_PRIVBUF;
    ASSERT_EQ(init_resp_queue_dump(&s, &r, &p), 0);
    p = 2047;
    ASSERT_EQ(init_err_queue_dump(&s, &r, &p), 0);
    EXPECT_EQ(std::string(buf, s.count),
              " Offset     8 : H 4005 Checksum 1234 L \n"
              "Offset 65504 : H ff000007 60606060 50505050 40404040 30303030 20202020 10101010 00000000 L\n");
    // The ring is 65536 bytes, which makes 16384 entries of 4 bytes or 32768 of 2.
    EXPECT_EQ(resp_queue_items(fc), 16384);
    fc->resp_entry_size = 2;
    EXPECT_EQ(resp_queue_items(fc), 32768);
}

/* ---- Misc interrupts ----------------------------------------------------- */

TEST_F(Queues, ClassifierTimerAlertAndIgnoredCram)
{
    struct nand_fc *fc = ready_fc();
    ASSERT_NE(fc, nullptr);
    fc_fixture *f = made[0];

    // The 99 must be overwritten with 0 even when no interrupt is found.
    u64 ts = 99;
    EXPECT_EQ(nemi_nand_get_misc_intr_type(fc, &ts, 1, nullptr), 0u);
    EXPECT_EQ(ts, 0u);

    /* Timers 0 and 2 run out: status 5. */
    fc_reg_write(fc, fc_reg_idx(FCR_gwtimerval, 0), 1);
    fc_reg_write(fc, fc_reg_idx(FCR_gwtimerval, 2), 1);
    // Both timers were loaded with 1, and the sleep gives them time to run out. Bits 0 and 2 make
    // the status 1 + 4 = 5, while the type shows a single timer bit, 0x20.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(nemi_nand_get_misc_intr_type(fc, &ts, 0, nullptr), 0x20u);
    EXPECT_EQ(ts, 5u);
    knob(f, "alert", {"on"});
    // The alert is raised but the third argument is 0, so only the timer bit is returned. With 1
    // the alert adds 0x40, giving 0x60.
    EXPECT_EQ(nemi_nand_get_misc_intr_type(fc, &ts, 0, nullptr), 0x20u);
    EXPECT_EQ(nemi_nand_get_misc_intr_type(fc, &ts, 1, nullptr), 0x60u);

    /* CRAM while enable_cram is off: no bit, no freeze. */
    knob(f, "misc-status", {"0", "0"});
    // enable_cram is a global that other tests see as well, so its value is put back as soon as
    // the call is over.
    s32 saved = enable_cram;
    enable_cram = 0;
    u32 frozen = 0;
    EXPECT_EQ(nemi_nand_get_misc_intr_type(fc, &ts, 1, &frozen), 0x60u);
    enable_cram = saved;
    EXPECT_EQ(frozen, 0u);
    EXPECT_EQ(fc->freeze, 0u);

    /* A first-generation card stops before AlertStatus and MiscIntrStatus. */
    knob(f, "misc-status", {"0", "12"});
    // With is_v2 at 0 neither the raised alert nor bit 12, which would freeze a v2 card, shows up:
    // only the timer's 0x20 is left.
    f->st->is_v2 = 0;
    EXPECT_EQ(nemi_nand_get_misc_intr_type(fc, &ts, 1, &frozen), 0x20u);
    f->st->is_v2 = 1;
    EXPECT_EQ(frozen, 0u);
    EXPECT_EQ(port_dmesg_count("HW Error("), 0);
}

// Each fatal bit logs its own line, then the status is stored and the controller freezes. The call
// never returns, so it runs on a detached thread and the test follows it through the log.
TEST_F(Queues, FatalMiscBitsLogStoreAndFreeze)
{
    struct fatal_case {
        const char *what;
        std::vector<int> bits;
        std::vector<const char *> names;    /* logged, in order */
        u64 status;
    };
    const fatal_case cases[] = {
        {"CRAM", {0}, {"CRAM"}, 0x1},
        {"DPARITY", {4}, {"DPARITY"}, 0x10},
        {"SPARITY", {12}, {"SPARITY"}, 0x1000},
        {"all three", {0, 4, 12}, {"CRAM", "DPARITY", "SPARITY"}, 0x1011},
    };
    int slot = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        struct nand_fc *fc = ready_fc(0x40, slot++);
        ASSERT_NE(fc, nullptr);
        fc_fixture *f = made.back();
        for (int b : c.bits)
            knob(f, "misc-status", {"0", std::to_string(b)});
        // The flag is shared with the thread because the thread outlives this pass of the loop,
        // and a plain local would be gone under it.
        auto returned = std::make_shared<std::atomic<bool>>(false);
        std::thread([fc, returned] {
            u32 fl = 0;
            u64 ts;
            nemi_nand_get_misc_intr_type(fc, &ts, 0, &fl);
            returned->store(true);
        }).detach();
        const std::string drive = f->st->name;
        // The wait is for the closing line about the stopped drive, so the lines and the stored
        // state checked below are already there.
        ASSERT_TRUE(fc_log_wait("Then, power cycle the machine.Drive " + drive +
                                " stopped (HW Error : Power Cycle Needed)"));
        EXPECT_TRUE(fc_log_has("CRITICAL. The card is in frozen state (detail:"));
        char want[256];
        // Each line carries the whole status and not just its own bit: in the combined case all
        // three end in 0x1011.
        for (const char *n : c.names) {
            snprintf(want, sizeof(want),
                     "SN PORTTEST01: CRITICAL. Drive '%s' HW Error(%s): All I/O operations would be stopped (Power "
                     "Cycle Needed) (val 0x%llx)",
                     drive.c_str(), n, (unsigned long long)c.status);
            EXPECT_TRUE(fc_log_has(want)) << want;
        }
        EXPECT_EQ(port_dmesg_count("HW Error("), (int)c.names.size());
        // The upper half of the stored state is 0xBEEF0000 with the status bits added, so the
        // combined case gives 0xBEEF1011.
        EXPECT_EQ(retrieve_misc_intr_state(fc) >> 32, 0xBEEF0000u | c.status);
        EXPECT_EQ(retrieve_misc_intr_state(fc) & 0xFFFF, 0x8100u);
        EXPECT_EQ(fc->freeze, 1u);
        EXPECT_FALSE(returned->load());
    }
}

/* ---- Error-queue decoder ------------------------------------------------- */

void put_err(struct nand_fc *fc, u32 off, std::vector<u32> w)
{
    // A case lists only the words it needs and the rest become zero. The top byte of word 7 is
    // byte 31 of the entry, the mark that it is filled; it becomes 0xFF unless the case brings its
    // own.
    w.resize(8, 0);
    if (!(w[7] >> 24))
        w[7] |= 0xFF000000u;
    memcpy(fc->err_ring + off, w.data(), 32);
}

// The cases run one after another on the same controller, each in the next 32-byte slot, so the
// advance of the ring is tested along with the decoding. Word 1 holds the status of slice 0 and
// word 4 that of slice 1.
TEST_F(Queues, DecoderByResponseType)
{
    struct nand_fc *fc = ready_fc();
    ASSERT_NE(fc, nullptr);
    fc->part_row = get_card_info_table_entry(0x05000000, 0);     /* a web part: plane and code */
    ASSERT_NE(fc->part_row, nullptr);
    // A slice's ESR word counts only if its source matches the value set here. 0x80000265 reads as
    // source 2, plane 3, code 5 and 0x80000947 as source 9, plane 2, code 7; 0x80000365 on slice 1
    // has source 3 instead of 9, so its plane and code are -1.
    fc->esr_src[0] = 2;
    fc->esr_src[1] = 9;
    fc->dbg->severity = 7;     /* the info lines */

    struct dec_case {
        const char *what;
        std::vector<u32> words;
        int rc;
        bool consumed;
        u32 status0, status1;
        s32 plane0, code0, plane1, code1;
        u8 no_esr;
        // The position is 0x7FFFFF less eight times word 2 or word 5: 0x10 takes off 0x80 and 3
        // takes off 24. A zero word leaves 0x7FFFFF.
        u64 pos0, pos1;
    };
    const u32 K = 0xDEAD;  /* status left as it was */
    const dec_case cases[] = {
        {"type 0: both ESR words, source 2 and 9", {0x0000007B, 0x80000265, 0, 0, 0x80000947}, 0, true, K, K, 3, 5, 2,
         7, 0, 0, 0},
        {"type 0: bit 24 hides the code, source 3 hides all", {0x00000001, 0x81000265, 0, 0, 0x80000365}, 0, true, K,
         K, 3, -1, -1, -1, 0, 0, 0},
        {"type 1", {0x00200005}, -EINVAL, false, 0x8000, K, 0, 0, 0, 0, 0, 0, 0},
        {"type 2", {0x00400005}, 0, true, 0x100, 4, 0, 0, 0, 0, 0, 0, 0},
        {"type 4", {0x00800005}, 0, true, 4, 0x100, 0, 0, 0, 0, 0, 0, 0},
        {"type 6", {0x00C00005}, 0, true, 0x100, 0x100, 0, 0, 0, 0, 0, 0, 0},
        {"type 3: top byte 0x80 and an EWT alternate", {0x20600011, 0x80000200, 0x10, 0, 0x04014200, 0x7FFFF}, 0,
         true, 2, 0x800, 0, 0, 0, -1, 0, 0x7FFFFF - 0x80, 0x7FFFFF - 8 * 0x7FFFF},
        {"type 3: first slice sent none", {0x00600011, 0x00002000, 0, 0, 0x40000000, 3}, 0, true, K, 4, 0, 0, -1, -1,
         1, 0, 0x7FFFFF - 24},
        {"type 3: neither sent one", {0x00600011, 0x00002000, 0, 0, 0x00002000}, 0, true, K, K, 0, 0, 0, 0, 3, 0, 0},
        {"type 3: ESR error and timeout source 2", {0x00600011, 0xC0000213, 0, 0, 0x20028000}, 0, true, 0x20, 0x80, 0,
         19, -1, -1, 0, 0x7FFFFF, 0x7FFFFF},
        {"type 3: bit 31 with WOW alone", {0x00600011, 0x90000000, 0, 0, 0x81000000}, 0, true, 0x8002, 0x400, -1,
         -1, -1, -1, 0, 0x7FFFFF, 0x7FFFFF},
    };
    u32 off = fc->err_off;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        put_err(fc, off, c.words);
        struct err_queue_info info;
        memset(&info, 0, sizeof(info));
        // Both statuses start at K, so a case that expects K proves that the decoder did not touch
        // that slice.
        info.status[0] = info.status[1] = K;
        u32 frozen = 0;
        EXPECT_EQ(nemi_nand_err_queue_get_info(fc, &info, &frozen), c.rc);
        EXPECT_EQ(frozen, 0u);
        EXPECT_EQ(info.tag, c.words[0] & 0xFFF);
        // The type stays in place at bits 21 to 23: 0x00600011 gives 0x600000, which is type 3,
        // with tag 0x011.
        EXPECT_EQ(info.resp_type, c.words[0] & 0xE00000);
        EXPECT_EQ(info.status[0], c.status0);
        EXPECT_EQ(info.status[1], c.status1);
        EXPECT_EQ(info.no_esr, c.no_esr);
        // Types 2, 4 and 6 and the failing type 1 are left out, as their planes and codes are not
        // part of what these cases check.
        if (c.rc == 0 && (c.words[0] & 0xE00000) != 0x400000 && (c.words[0] & 0xE00000) != 0x800000 &&
            (c.words[0] & 0xE00000) != 0xC00000) {
            EXPECT_EQ(info.plane[0], c.plane0);
            EXPECT_EQ(info.code[0], c.code0);
            EXPECT_EQ(info.plane[1], c.plane1);
            EXPECT_EQ(info.code[1], c.code1);
        }
        if ((c.words[0] & 0xE00000) == 0x600000) {
            // A slice that sent no ESR has its bit set in no_esr, and its position is not
            // compared.
            if (!(c.no_esr & 1)) {
                EXPECT_EQ(info.position[0], c.pos0);
            }
            if (!(c.no_esr & 2)) {
                EXPECT_EQ(info.position[1], c.pos1);
            }
        }
        // Only the first 28 bytes are compared, since consuming an entry clears its last byte in
        // the ring.
        EXPECT_EQ(memcmp(info.raw, fc->err_ring + off, 28), 0);
        // The warning and the dump of the entry are expected when the first slice alone sent none.
        // With both silent (3) there is no such line.
        EXPECT_EQ(port_dmesg_count("Unexpected ESR on one slice of meta-slice(esr_info=0x1)"), c.no_esr == 1 ? 1 : 0);
        EXPECT_EQ(port_dmesg_count("ERRP : Offset"), c.no_esr == 1 ? 1 : 0);
        if (c.consumed) {
            // Consuming clears the filled mark before the slot can come round again; otherwise the
            // old entry would be read a second time.
            EXPECT_EQ(fc->err_ring[off + 31], 0);
            EXPECT_EQ(fc->err_off, (u16)(off + 32));
            EXPECT_EQ(fc->cur_err, fc->err_ring + fc->err_off);
            off = fc->err_off;
        } else {
            // An entry refused with -EINVAL keeps its mark and the offset stays on it, so the next
            // call would meet it again.
            EXPECT_EQ(fc->err_ring[off + 31], 0xFF);
            EXPECT_EQ(fc->err_off, (u16)off);
            memset(fc->err_ring + off, 0, 32);
            fc->err_off = (u16)(off + 32);       /* step past it for the next case */
            fc->cur_err = fc->err_ring + fc->err_off;
            off = fc->err_off;
        }
    }
}

// An entry counts as filled only when its last byte is exactly 0xFF. The offset is 16 bits wide,
// so 0xFFE0 + 32 comes back to 0 with no separate check for the ring's end.
TEST_F(Queues, DecoderEmptySlotAndWrap)
{
    struct nand_fc *fc = ready_fc();
    ASSERT_NE(fc, nullptr);
    struct err_queue_info info;
    fc->err_off = 0xFFE0;
    fc->cur_err = fc->err_ring + fc->err_off;
    put_err(fc, 0xFFE0, {0x00400001, 2, 3, 4, 5, 6, 7, 0x8});
    // With 0xFE the slot is neither clear nor filled: the call returns -ENOENT and does not move,
    // but it logs the entry.
    fc->err_ring[0xFFE0 + 31] = 0xFE;
    EXPECT_EQ(nemi_nand_err_queue_get_info(fc, &info, nullptr), -ENOENT);
    EXPECT_TRUE(fc_log_has("ERRP : Offset 65504 H fe000008 00000007 00000006 00000005 00000004 00000003 00000002 "
                           "00400001 L"));
    EXPECT_EQ(fc->err_off, 0xFFE0);
    fc->err_ring[0xFFE0 + 31] = 0xFF;
    EXPECT_EQ(nemi_nand_err_queue_get_info(fc, &info, nullptr), 0);
    EXPECT_EQ(fc->err_off, 0);
    EXPECT_EQ(fc->cur_err, fc->err_ring);
}

/* The entry as the model's controller writes it. */
TEST_F(Queues, DecoderReadsTheModelsEntry)
{
    struct nand_fc *fc = ready_fc();
    ASSERT_NE(fc, nullptr);
    knob(made[0], "ring-error", {"0", "0x8000", "0x00400123", "0", "0", "0", "0", "0", "0"});
    ASSERT_TRUE(hw_rings_wait_idle(made[0]->pc.card, 5000));
    hw_rings_regs r = hw_rings_get(made[0]->pc.card, 0);
    // One entry moves the controller's insertion pointer by 32 bytes, which the driver's offset
    // must match once it has read the entry.
    ASSERT_EQ(r.err_ins, 32u);
    struct err_queue_info info;
    EXPECT_EQ(nemi_nand_err_queue_get_info(fc, &info, nullptr), 0);
    EXPECT_EQ(info.tag, 0x123);
    EXPECT_EQ(info.resp_type, 0x400000u);
    EXPECT_EQ(fc->err_off, r.err_ins);
    EXPECT_EQ(nemi_nand_err_queue_get_info(fc, &info, nullptr), -ENOENT);
}

/* The freezes of the decoder, through the form that does not park. */
TEST_F(Queues, DecoderFreezeCausesWithoutParking)
{
    struct freeze_case {
        const char *what;
        std::vector<u32> words;
        const char *tail;       /* the line's end from "Then, " */
        const char *extra;      /* another line, or null */
    };
    // The log prints some values in decimal: 0xA00000 is 10485760, 0xE00000 is 14680064 and
    // 0x04000000 is 67108864. In the collision case the op is the top six bits of word 6,
    // 0x34012345 >> 26 = 0xD.
    const freeze_case cases[] = {
        {"type 5", {0x00A00001}, "Then, replace this card.Unknown resp-type 10485760 in error packet", nullptr},
        {"type 7", {0x00E00001}, "Then, replace this card.Unknown resp-type 14680064 in error packet", nullptr},
        {"W: ESR error with WOW", {0x00600011, 0xD0000000, 0, 0, 0x00002000},
         "Then, replace this card.INTR_STATUS_WOW_COMBINED && (INTR_STATUS_FFCHECK || INTR_STATUS_ECC_FLASH_ERR"
         "\t\t\t\t\t\t\t\tset together xd0000000",
         nullptr},
        {"T: timeout source 3", {0x00600011, 0x2000C000, 0, 0, 0x00002000},
         "Then, power cycle the machine.INTR_STATUS_TIMEOUT received; schannel_status \t\t\t\t\t\t\t0x2000c000",
         nullptr},
        {"C: collision", {0x04600011, 0x00002000, 0, 0, 0x08000000, 0, 0x34012345},
         "Then, power cycle the machine.INTR_STATUS_COLLISION received; schannel_status \t\t\t\t0x8000000",
         "Discarded OP Register for slice 1, channel 1, subch 0 is 0x34012345(count 4294967295, op 0xd, LBA 0x"},
        {"EWT without an alternate", {0x00600011, 0x04000000, 0, 0, 0x00002000},
         "Then, replace this card.Conflicting schannel status 67108864 and alternate used 0",
         "EWT Interrupt with ALT LOC NOT USED. intr_status 0x4000000, alt used [22..21] 0x0"},
    };
    int slot = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        struct nand_fc *fc = ready_fc(0x40, slot++);
        ASSERT_NE(fc, nullptr);
        put_err(fc, fc->err_off, c.words);
        // The offset is noted before the call because a freeze must leave the entry where it is,
        // with its mark still set, unlike a normal read.
        u16 off = fc->err_off;
        struct err_queue_info info = {};
        u32 frozen = 0;
        // This form reports the freeze through its return value and the flag, so it can run on the
        // test's own thread.
        EXPECT_EQ(nemi_nand_err_queue_get_info_nopark(fc, &info, &frozen), ERRQ_FROZEN);
        EXPECT_EQ(frozen, 1u);
        EXPECT_EQ(fc->freeze, 1u);
        EXPECT_EQ(fc->err_off, off);
        EXPECT_EQ(fc->err_ring[off + 31], 0xFF);
        EXPECT_TRUE(fc_log_has("CRITICAL. The card is in frozen state (detail:"));
        EXPECT_TRUE(fc_log_has(c.tail)) << c.tail;
        if (c.extra) {
            EXPECT_TRUE(fc_log_has(c.extra)) << c.extra;
        }
    }
}

/* The ordinary form parks the thread for good. */
TEST_F(Queues, DecoderFreezeParks)
{
    struct nand_fc *fc = ready_fc();
    ASSERT_NE(fc, nullptr);
    put_err(fc, fc->err_off, {0x00A00001});
    // The parked thread outlives the test body, so it shares ownership of the flag and keeps its
    // info structure on its own stack.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    int sleeping = plat_clock_timed_waiters();
    std::thread([fc, returned] {
        struct err_queue_info info;
        u32 frozen = 0;
        nemi_nand_err_queue_get_info(fc, &info, &frozen);
        returned->store(true);
    }).detach();
    EXPECT_TRUE(fc_log_wait("Unknown resp-type 10485760 in error packet"));
    ASSERT_TRUE(parked(sleeping));
    EXPECT_FALSE(returned->load());
    EXPECT_EQ(fc->freeze, 1u);
}

// Each bit of the result is the value found in at least two of the three copies, within the usable
// width. A result with all usable bits set stands for no block number and comes back as
// 0xFFFFFFFF.
TEST(OrigPbn, MajorityOfThreeCopies)
{
    struct nand_fc fc;
    memset((void *)&fc, 0, sizeof(fc));
    /* rps 4096 over 2^16 bytes: 6 address bits, 4 usable. */
    fc.scsz = 1ull << 16;
    struct pbn_case {
        u32 a, b, c, want;
    };
    // In the first case each of the four bits is set in at least two copies, so the vote is 0xF
    // and the answer 0xFFFFFFFF, though the copies differ. In the second, bit 0 comes from 1 and 3
    // and bit 1 from 3 and 2, giving 3, a value that need not equal a majority of whole copies.
    const pbn_case cases[] = {
        {0x0F, 0x0B, 0x07, 0xFFFFFFFF},
        {0x01, 0x03, 0x02, 0x03},
        {0xF1, 0x03, 0x02, 0x03},       /* bits above the width are dropped */
        {0x05, 0x05, 0x0A, 0x05},
        {0x00, 0x0F, 0x0F, 0xFFFFFFFF},
    };
    // The expected values depend on this width, so it is checked first: another width would change
    // the mask and the all-ones value.
    ASSERT_EQ(compute_lba_bits(4096, fc.scsz), 6u);
    for (const auto &c : cases) {
        u32 copies[3] = {c.a, c.b, c.c};
        EXPECT_EQ(nemi_nand_get_orig_pbn(&fc, 4096, copies), c.want) << c.a << " " << c.b << " " << c.c;
    }
}

} // namespace

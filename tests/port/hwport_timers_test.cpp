/* Gateway timers against the model's countdown, and the pseudo-register
 * files through the management device. */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "fc_fixture.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_rings.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "port/src/io/gwtimers.h"
#include "port/src/regs/pseudo_regs.h"
#include "pxm_ioctl.h"

namespace {


bool listed(struct pxmdebug_ctrl *ctrl, const std::string &name)
{
    auto l = fc_listing(ctrl);
    return std::find(l.begin(), l.end(), name) != l.end();
}


// Takes the text by value because fc_proc needs the address of a modifiable string. The result is
// fc_proc's own: the number of characters taken, such as 5 for "70900", or a negative errno.
long write_file(const char *mod, const char *file, std::string text)
{
    return fc_proc(PXM_PROC_WRITES, mod, file, &text);
}

// A failed read comes back as text, "error -22" for instance, so a comparison with the expected
// contents fails and shows the errno in the same message.
std::string read_file(const char *mod, const char *file)
{
    std::string out;
    long rc = fc_proc(PXM_PROC_READS, mod, file, &out);
    return rc < 0 ? "error " + std::to_string(rc) : out;
}

u64 timer_val(struct nand_fc *fc, int t)
{
    return fc_reg_read(fc, fc_reg_idx(FCR_gwtimerval, t));
}

class TimerTest : public FcTest {
protected:
    // A test may stop early with the clock under manual control or an allocation failure still
    // armed, so both are undone before the base class tears the cards down.
    void TearDown() override
    {
        plat_clock_set_speed(1);
        plat_fail_clear();
        FcTest::TearDown();
    }
    /* Controller 0 with its timers started, on a clock the test moves. */
    struct nand_st *timer_card()
    {
        fc_fixture *f = card();
        if (!f)
            return nullptr;
        // The clock is taken over before the timers are set up, so no time passes for them except
        // through advance_ns.
        plat_clock_set_manual();
        EXPECT_EQ(gwtimers_init(&f->st->fc[0]), 0);
        timed = f;
        return f->st;
    }
    /* The card's timers count on its own engine, which a timer start only
     * kicks: after moving the clock, let the card serve what fell due, as
     * the interrupt would tell a driver, before the test reads the status. */
    void advance_ns(u64 ns)
    {
        plat_clock_advance_ns(ns);
        // InitAcknowledgesStopsAndMasks plugs its card without timer_card, so timed is null there
        // and only the clock moves.
        if (timed) {
            EXPECT_TRUE(hw_rings_wait_idle(timed->pc.card, 10000));
        }
    }
    fc_fixture *timed = nullptr;    /* the card timer_card started */
    void advance_ms(u64 ms) { advance_ns(ms * 1000000ull); }
    /* Unplugs the last card, so a table's next case can plug its own. */
    void unplug_last()
    {
        // Forgotten before the teardown, or a later advance_ns would wait on a card that no longer
        // exists.
        if (timed == made.back())
            timed = nullptr;
        fc_fixture_teardown(made.back());
        plat_clock_set_speed(1);
    }
    /* Lets running timers fire, handles them and hands every timer back. */
    void release(struct nand_st *st)
    {
        struct nand_fc *fc = &st->fc[0];
        // Long enough for the longest timeout these tests start: 1000000 at 250 clocks per
        // microsecond is one second.
        advance_ms(2000);
        // Handling has to come before freeing, because nemi_nand_free_timer asserts on a timer
        // that is still running.
        nemi_timer_process_response(fc, fc_reg_read(fc, FCR_gwtimerstatus));
        for (int t = 0; t < GW_NUM_TIMERS; t++)
            if (test_bit((unsigned)t, &fc->gwtimers->allocated))
                nemi_nand_free_timer(st, t);
        // Comes last: the shutdown asserts if a timer is still lent.
        gwtimers_shutdown(fc, fc->gwtimers);
    }
};

// Shared by the tests that pass record_fire, and release can add to it as well, so a test that
// checks the order clears it first.
std::vector<int> fired_order;
// The callback argument is a small number carried in the pointer, so (void *)7 is recorded as 7.
void record_fire(void *arg)
{
    fired_order.push_back((int)(uintptr_t)arg);
}

} // namespace

TEST_F(TimerTest, AllocationAndStartFollowTheContract)
{
    struct timer_case {
        const char *what;
        std::function<void(struct nand_st *)> run;
    };
    // Each case runs on a newly plugged card, because the indexes lent and the mask depend on what
    // was allocated before.
    const timer_case cases[] = {
        {"five allocations: 0-3, then busy; the mask follows",
         [](struct nand_st *st) {
             for (int want : {0, 1, 2, 3})
                 EXPECT_EQ(nemi_nand_alloc_timer(st), want);
             EXPECT_EQ(nemi_nand_alloc_timer(st), -EBUSY);
             // Allocation sets the timer's own mask bit, so timers 0 to 3 together give binary
             // 1111.
             EXPECT_EQ(fc_reg_read(&st->fc[0], FCR_gwtimermask), 0xFu);
         }},
        {"a freed timer is the next one lent",
         [](struct nand_st *st) {
             for (int i = 0; i < 4; i++)
                 nemi_nand_alloc_timer(st);
             nemi_nand_free_timer(st, 1);
             // Freeing timer 1 clears bit 1 alone: 1111 becomes 1101, which is 0xD.
             EXPECT_EQ(fc_reg_read(&st->fc[0], FCR_gwtimermask), 0xDu);
             EXPECT_EQ(nemi_nand_alloc_timer(st), 1);
             EXPECT_EQ(fc_reg_read(&st->fc[0], FCR_gwtimermask), 0xFu);
         }},
        {"timeout 100 at 250 MHz writes 25000",
         [](struct nand_st *st) {
             int t = nemi_nand_alloc_timer(st);
             EXPECT_EQ(st->fc[0].gw_frequency, 250u);
             nemi_nand_start_timer(st, t, 100, record_fire, nullptr);
             // The timeout is in microseconds and the register counts controller clocks: 100 times
             // 250 is 25000. The clock stands still, so no count has run off by the time of the
             // read.
             EXPECT_EQ(timer_val(&st->fc[0], t), 25000u);
             EXPECT_EQ(st->fc[0].gwtimers->stats[t].last_value, 25000u);
         }},
        {"a second start of a running timer is ignored",
         [](struct nand_st *st) {
             int t = nemi_nand_alloc_timer(st);
             // All ones marks a timer that has not been started since gwtimers_init.
             EXPECT_EQ(st->fc[0].gwtimers->stats[t].last_value, (u64)-1);
             nemi_nand_start_timer(st, t, 100, record_fire, (void *)1);
             // Had this start been taken, the register would hold 7 times 250, or 1750, and the
             // argument would be 2. The value, the request count and the argument all have to stay
             // those of the first start.
             nemi_nand_start_timer(st, t, 7, record_fire, (void *)2);
             EXPECT_EQ(timer_val(&st->fc[0], t), 25000u);
             EXPECT_EQ(st->fc[0].gwtimers->stats[t].requests, 1u);
             EXPECT_EQ(st->fc[0].gwtimers->argument[t], (void *)1);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct nand_st *st = timer_card();
        ASSERT_NE(st, nullptr);
        c.run(st);
        // Needed even though the card is about to go: some cases leave a timer running and each
        // leaves timers lent. The mask read afterwards shows that every lent timer's bit was
        // cleared.
        release(st);
        EXPECT_EQ(fc_reg_read(&st->fc[0], FCR_gwtimermask), 0u);
        EXPECT_TRUE(port_hard_errors().empty());
        unplug_last();
    }
}

/* Init leaves the hardware quiet even after a timer was left firing. */
TEST_F(TimerTest, InitAcknowledgesStopsAndMasks)
{
    fc_fixture *f = card();
    ASSERT_NE(f, nullptr);
    struct nand_fc *fc = &f->st->fc[0];
    plat_clock_set_manual();
    // The registers are written directly, since the timer service is not set up yet; this stands
    // for what an earlier user of the card left behind.
    fc_reg_write(fc, FCR_gwtimermask, 0x3);
    fc_reg_write(fc, fc_reg_idx(FCR_gwtimerval, 0), 10);
    // At 4 ns a clock, timer 0's value of 10 runs out after 40 ns and this one after 4 ms, so the
    // 1000 ns step below fires timer 0 and leaves timer 1 counting.
    fc_reg_write(fc, fc_reg_idx(FCR_gwtimerval, 1), 1000000);
    advance_ns(1000);
    ASSERT_EQ(fc_reg_read(fc, FCR_gwtimerstatus), 0x1u);

    ASSERT_EQ(gwtimers_init(fc), 0);
    ASSERT_NE(fc->gwtimers, nullptr);
    EXPECT_EQ(fc_reg_read(fc, FCR_gwtimerstatus), 0u);
    EXPECT_EQ(fc_reg_read(fc, FCR_gwtimermask), 0u);
    for (int t = 0; t < GW_NUM_TIMERS; t++) {
        EXPECT_EQ(timer_val(fc, t), 0u);
        EXPECT_EQ(fc->gwtimers->stats[t].last_value, (u64)-1);
    }
    /* Timer 1 no longer counts. */
    advance_ns(10000000);
    // The 10 ms just passed exceed timer 1's 4 ms, so bit 1 would be set here if init had only
    // masked the timer instead of stopping it.
    EXPECT_EQ(fc_reg_read(fc, FCR_gwtimerstatus), 0u);
    gwtimers_shutdown(fc, fc->gwtimers);
    EXPECT_EQ(fc->gwtimers, nullptr);

    // Arms an allocation failure for the size of the service's own state. Init has to report it
    // and leave the pointer null, as it was after the shutdown.
    plat_fail_add({PLAT_FAIL_KMALLOC, 1, sizeof(struct gwtimers), "", 1});
    EXPECT_EQ(gwtimers_init(fc), -ENOMEM);
    EXPECT_EQ(fc->gwtimers, nullptr);
}

/* The model counts the written value in controller clocks on the host
 * clock; handling acknowledges, and a waiter sees the timer stop. */
TEST_F(TimerTest, FiresAfterItsTimeoutAndIsHandled)
{
    struct nand_st *st = timer_card();
    ASSERT_NE(st, nullptr);
    struct nand_fc *fc = &st->fc[0];
    int t = nemi_nand_alloc_timer(st);
    ASSERT_EQ(t, 0);
    fired_order.clear();
    nemi_nand_start_timer(st, t, 100, record_fire, (void *)7);
    // 99000 ns is 24750 of the 25000 clocks, so the timer is one microsecond short of firing.
    advance_ns(99000);
    EXPECT_EQ(fc_reg_read(fc, FCR_gwtimerstatus), 0u);

    // Atomic because the waiter thread sets it while the test thread polls it.
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        nemi_nand_wait_for_timer(st, t);
        waited = true;
    });
    // Holds the test until a thread sleeps on the platform clock, so the waiter is known to have
    // begun waiting while the timer was still running.
    while (plat_clock_timed_waiters() == 0)
        std::this_thread::yield();
    advance_ns(1000);
    u64 status = fc_reg_read(fc, FCR_gwtimerstatus);
    EXPECT_EQ(status, 0x1u);

    // Handling runs the callback with its argument, acknowledges the status bit, counts the
    // response and clears the stored callback. The timer stays allocated, which is why it can be
    // started again below.
    nemi_timer_process_response(fc, status);
    EXPECT_EQ(fired_order, std::vector<int>{7});
    EXPECT_EQ(fc_reg_read(fc, FCR_gwtimerstatus), 0u);
    EXPECT_EQ(fc->gwtimers->stats[t].responses, 1u);
    EXPECT_EQ(fc->gwtimers->callback[t], nullptr);
    /* The waiter may only now be starting a sleep of its own: move the clock
     * until it has seen the timer handed back, giving it the CPU between
     * steps, since a starved thread may not run for a long while. */
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !waited && std::chrono::steady_clock::now() < end;) {
        advance_ns(1000000);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(waited.load());
    // The join also makes sure the thread has left the timer service before the timer is started
    // again.
    waiter.join();

    /* Handled, still lent: it starts again. */
    nemi_nand_start_timer(st, t, 3, record_fire, (void *)8);
    EXPECT_EQ(fc->gwtimers->stats[t].requests, 2u);
    EXPECT_EQ(timer_val(fc, t), 750u);
    // 3000 ns at 4 ns a clock is exactly the 750 clocks written, so the timer is due at the end of
    // this step and no later.
    advance_ns(3000);
    nemi_timer_process_response(fc, fc_reg_read(fc, FCR_gwtimerstatus));
    EXPECT_EQ(fired_order, (std::vector<int>{7, 8}));
    release(st);
}

TEST_F(TimerTest, FiredBitsAreHandledLowestFirstEachWithItsOwnAck)
{
    struct nand_st *st = timer_card();
    ASSERT_NE(st, nullptr);
    struct nand_fc *fc = &st->fc[0];
    // Static because the callback is a lambda without captures, passed as a plain function with
    // one pointer argument. That argument carries the timer index, so the controller and the log
    // have to be reached another way.
    static struct nand_fc *seen_fc;
    static std::vector<std::pair<int, u64>> calls;   /* timer, status at its callback */
    seen_fc = fc;
    // The statics outlive a run of the test, so entries of an earlier run in the same process are
    // dropped.
    calls.clear();
    auto cb = [](void *arg) { calls.push_back({(int)(uintptr_t)arg, fc_reg_read(seen_fc, FCR_gwtimerstatus)}); };
    // Odd timers get 10 microseconds and even ones a full second, so the 10000 ns step below fires
    // 1 and 3 and leaves 0 and 2 running.
    for (int t = 0; t < 4; t++) {
        ASSERT_EQ(nemi_nand_alloc_timer(st), t);
        nemi_nand_start_timer(st, t, t % 2 ? 10 : 1000000, cb, (void *)(uintptr_t)t);
    }
    advance_ns(10000);
    ASSERT_EQ(fc_reg_read(fc, FCR_gwtimerstatus), 0b1010u);

    // Reading the status inside each callback shows when the acknowledgement happens: timer 1
    // still sees 1010, its own bit included, and timer 3 sees 1000. A timer's bit is therefore
    // cleared after its callback and before the next timer's.
    nemi_timer_process_response(fc, 0b1010);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::pair<int, u64>{1, 0b1010}));
    EXPECT_EQ(calls[1], (std::pair<int, u64>{3, 0b1000}));  /* timer 1 already acknowledged */
    EXPECT_EQ(fc_reg_read(fc, FCR_gwtimerstatus), 0u);
    // Only the handled timers leave the active mask; bits 0 and 2 remain for the timers still
    // counting.
    EXPECT_EQ(fc->gwtimers->active, 0b0101ul);
    EXPECT_EQ(fc->gwtimers->stats[1].responses, 1u);
    EXPECT_EQ(fc->gwtimers->stats[3].responses, 1u);
    EXPECT_EQ(fc->gwtimers->stats[0].responses, 0u);
    release(st);
}

/* Each misuse stops at the timer service's own assertion. */
TEST_F(TimerTest, MisuseHitsTheAssertion)
{
    // In this style GoogleTest runs the dying statement in a freshly started process instead of a
    // bare fork, which matters because a fork would carry over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct misuse_case {
        const char *what;
        const char *func;
        std::function<void(struct nand_st *)> run;
    };
    const misuse_case cases[] = {
        {"freeing a running timer", "nemi_nand_free_timer",
         [](struct nand_st *st) {
             int t = nemi_nand_alloc_timer(st);
             // The manual clock keeps this timer from running out, so it is certainly active when
             // it is freed on the next line.
             nemi_nand_start_timer(st, t, 100, nullptr, nullptr);
             nemi_nand_free_timer(st, t);
         }},
        {"freeing index 4", "nemi_nand_free_timer", [](struct nand_st *st) { nemi_nand_free_timer(st, 4); }},
        {"freeing a free timer", "nemi_nand_free_timer", [](struct nand_st *st) { nemi_nand_free_timer(st, 2); }},
        {"starting a free timer", "nemi_nand_start_timer",
         [](struct nand_st *st) { nemi_nand_start_timer(st, 0, 100, nullptr, nullptr); }},
        {"handling a free timer", "nemi_timer_process_response",
         [](struct nand_st *st) { nemi_timer_process_response(&st->fc[0], 0x4); }},
        {"shutting down with a timer lent", "gwtimers_shutdown",
         [](struct nand_st *st) {
             nemi_nand_alloc_timer(st);
             gwtimers_shutdown(&st->fc[0], st->fc[0].gwtimers);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct nand_st *st = timer_card();
        ASSERT_NE(st, nullptr);
        // The pattern ties the failure to the function named in the case but accepts any line
        // number, so edits to the timer source do not break it.
        EXPECT_DEATH(c.run(st), std::string("BUG: failure at nemi_timer:[0-9]+/") + c.func + "\\(\\)");
        // The misuse happened in the child process. Here the card is as timer_card left it, with
        // no timer lent, and it shuts down normally.
        release(st);
        unplug_last();
    }
}

// Fixture for the pseudo-register files of one card. It owns the storage the files are built in,
// and that storage has to outlive their registration, so TearDown removes the files while both the
// arrays and the cards still exist.
class PseudoRegs : public FcTest {
protected:
    void TearDown() override
    {
        plat_fail_clear();
        for (fc_fixture *f : made) {
            cleanup_gw_pseudo_regs(f->st);
            // Goes through every possible controller, including those the card lacks and those a
            // test has already cleaned up, so the cleanup has to accept a controller whose set is
            // null.
            for (int i = 0; i < NAND_MAX_FC; i++)
                cleanup_fc_pseudo_regs(&f->st->fc[i]);
        }
        FcTest::TearDown();
    }
    // Plugs a card and registers the gateway's set and one set for each controller present. The
    // arrays hold a single card's files, so a test calls this once.
    fc_fixture *with_sets(u16 device, unsigned controllers = 0)
    {
        fc_fixture *f = card({.device = device, .controllers = controllers});
        if (!f)
            return nullptr;
        struct nand_st *st = f->st;
        st->gw_pseudo_regs = init_gw_pseudo_regs(st, st->dbg, gw_files, st->is_v2);
        EXPECT_NE(st->gw_pseudo_regs, nullptr);
        for (int i = 0; i < st->num_fc; i++) {
            struct nand_fc *fc = &st->fc[i];
            // Each controller gets its own csr, directory and row of fc_files; that separation is
            // what lets ztcporta0 and ztcporta1 reach different windows.
            fc->pseudo_regs = init_fc_pseudo_regs(fc, fc->csr, fc->dbg, fc_files[i], st->is_v2);
            EXPECT_NE(fc->pseudo_regs, nullptr);
        }
        return f;
    }
    struct vreg gw_files[GW_PSEUDO_REGS];
    struct vreg fc_files[NAND_MAX_FC][FC_PSEUDO_REGS];
};

TEST_F(PseudoRegs, RawAccessReachesTheWindowWithinBounds)
{
    fc_fixture *f = with_sets(0x43, 2);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(listed(f->st->fc[0].dbg, "genericread"));
    EXPECT_TRUE(listed(f->st->fc[0].dbg, "genericwrite"));

    // Writing genericread selects an offset, and the value appears when the file is read. A bad
    // offset is therefore accepted by the write and reported by the read, while genericwrite acts
    // at once and refuses it with -EINVAL.
    struct raw_case {
        const char *file;
        const char *text;
        long rc;                /* of the write */
        const char *reads;      /* "genericread" afterwards, or null */
    };
    // The rows run in order on one card. Numbers are hexadecimal with or without 0x, and a good
    // write returns the length of its text. Offset 100000 is the first beyond the window, 70901
    // and fffff are misaligned, and ffff8 is the last one accepted. Reading 400 after the refused
    // writes still gives abc123.
    const raw_case cases[] = {
        {"genericread", "70900", 5, "10775"},                 /* the gateway revision 67445 */
        {"genericread", "0x70900", 7, "10775"},
        {"genericread", "100000", 6, "Invalid register offset: 0x100000\n"},
        {"genericread", "70901", 5, "Invalid register offset: 0x70901\n"},
        {"genericread", "fffff", 5, "Invalid register offset: 0xfffff\n"},
        {"genericwrite", "400 abc123", 10, nullptr},
        {"genericwrite", "100000 1", -EINVAL, nullptr},
        {"genericwrite", "70901 1", -EINVAL, nullptr},
        {"genericwrite", "fffff 1", -EINVAL, nullptr},
        {"genericwrite", "400", -EINVAL, nullptr},
        {"genericwrite", "junk", -EINVAL, nullptr},
        {"genericread", "400", 3, "abc123"},
        /* In bounds, so the access reaches the card, which has no register there. */
        {"genericread", "ffff8", 5, "ffffffffffffffff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " <- " + c.text);
        EXPECT_EQ(write_file("ztcporta0", c.file, c.text), c.rc);
        if (c.reads) {
            EXPECT_EQ(read_file("ztcporta0", "genericread"), c.reads);
        }
    }
    // Exactly one access reached a place without a register. The out-of-range and misaligned
    // offsets were stopped before the card, or they would be in this list too.
    std::vector<std::string> refused = port_hard_errors();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("offset 0xffff8: no register there"), std::string::npos) << refused[0];
    // Cleared so that the check after controller 1's write sees only errors of that write.
    port_hard_errors_clear();
    EXPECT_EQ(hw_ctrl_gw_reg(f->pc.card, 0, 0x400), 0xabc123u);
    /* Controller 1's set addresses its own window, once the secondary
     * endpoint answers. */
    u32 bar0 = 0;
    pci_read_config_dword(f->st->pdev, 0x10, &bar0);
    fc_reg_write(&f->st->fc[0], FCR_EndpointBar0, bar0);
    fc_reg_write(&f->st->fc[0], FCR_SecondaryPCIeCtrl, 1);
    // Both windows have a register at 0x400. The value 55 has to land in controller 1's and leave
    // abc123 in controller 0's, which shows that the file name selects the window.
    EXPECT_EQ(write_file("ztcporta1", "genericwrite", "400 55"), 6);
    EXPECT_EQ(hw_ctrl_gw_reg(f->pc.card, 1, 0x400), 0x55u);
    EXPECT_EQ(hw_ctrl_gw_reg(f->pc.card, 0, 0x400), 0xabc123u);
    EXPECT_TRUE(port_hard_errors().empty());

    for (int i = 0; i < 2; i++) {
        cleanup_fc_pseudo_regs(&f->st->fc[i]);
        EXPECT_EQ(f->st->fc[i].pseudo_regs, nullptr);
        EXPECT_TRUE(fc_listing(f->st->fc[i].dbg).empty());
        // Each file holds a reference on its directory, so a count of zero shows that none was
        // left behind.
        EXPECT_EQ(atomic_read(&f->st->fc[i].dbg->refcount), 0);
    }
}

TEST_F(PseudoRegs, SamplingFactorFileIsTheSensorsValue)
{
    fc_fixture *f = with_sets(0x40);
    ASSERT_NE(f, nullptr);
    struct nand_st *st = f->st;
    EXPECT_EQ(read_file("ztcporta", "i2c_sampling_factor"), "0000000000000010");

    struct factor_case {
        const char *text;
        long rc;
        u64 after;
    };
    // The text is hexadecimal: "20" is 32 and "ffff" is 65535, the largest accepted value. Zero,
    // 10000 and junk are refused and leave the factor alone, so `after` is the value carried on
    // from the row before.
    const factor_case cases[] = {
        {"0", -EINVAL, 16},
        {"10000", -EINVAL, 16},         /* 65536 */
        {"junk", -EINVAL, 16},
        {"20", 2, 32},
        {"ffff", 4, 65535},
        {"1", 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Confirms that the three refused rows did not change the factor, just before the first
        // accepted one does.
        if (c.after == 32) {
            ASSERT_EQ(st->i2c_sampling_factor, 16u);
        }
        EXPECT_EQ(write_file("ztcporta", "i2c_sampling_factor", c.text), c.rc);
        EXPECT_EQ(st->i2c_sampling_factor, c.after);
        if (c.after == 32) {
            EXPECT_EQ(read_file("ztcporta", "i2c_sampling_factor"), "0000000000000020");
        }
    }

    cleanup_gw_pseudo_regs(st);
    EXPECT_EQ(st->gw_pseudo_regs, nullptr);
    EXPECT_FALSE(listed(st->dbg, "i2c_sampling_factor"));
}

// Device 0x31 still gets a gateway set, only without this file, so a non-null set does not mean
// that the file exists. The controller's raw access files are there on both generations.
TEST_F(PseudoRegs, FirstGenerationCardHasNoSamplingFactor)
{
    fc_fixture *f = with_sets(0x31);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->st->gw_pseudo_regs, nullptr);
    EXPECT_FALSE(listed(f->st->dbg, "i2c_sampling_factor"));
    EXPECT_TRUE(listed(f->st->fc[0].dbg, "genericread"));
}

// When the context cannot be allocated, each init returns null and must not have registered any
// file, since nobody would hold a set to clean up.
TEST_F(PseudoRegs, NoContextNoFiles)
{
    fc_fixture *f = card({.device = 0x40});
    ASSERT_NE(f, nullptr);
    struct nand_fc *fc = &f->st->fc[0];
    plat_fail_add({PLAT_FAIL_KMALLOC, 1, sizeof(struct fc_chip_regs), "", 1});
    EXPECT_EQ(init_fc_pseudo_regs(fc, fc->csr, fc->dbg, fc_files[0], 1), nullptr);
    // The gateway's init allocates a context of the same type, so the failure is armed a second
    // time for it.
    plat_fail_add({PLAT_FAIL_KMALLOC, 1, sizeof(struct fc_chip_regs), "", 1});
    EXPECT_EQ(init_gw_pseudo_regs(f->st, f->st->dbg, gw_files, 1), nullptr);
    EXPECT_FALSE(listed(fc->dbg, "genericread"));
    EXPECT_FALSE(listed(f->st->dbg, "i2c_sampling_factor"));
}

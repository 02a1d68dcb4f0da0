/* The completion worker's pass over the response rings: interrupt and
 * forced wakes, the budgets, the stuck-interrupt check, the power alert,
 * the overloaded-queue help and the entries that freeze the card. */
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "ndm_fixture.h"
#include "gen2/hw_rings.h"
#include "kplat/host.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "diagnostic/pxmdebug.h"
#include "port/src/regs/chipregs.h"
#include "port/src/module/port_api.h"
#include "sch/comp/comp.h"
#include "sch/comp/comp_int.h"
#include "sch/card/ndm_dev.h"
#include "ndm/ndm_proc.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_tables.h"


namespace {

/* True when fn, run while a thread sleeps on wq, woke it. */
template <typename F> bool wakes(wait_queue_head_t *wq, F fn)
{
    // left starts at -1 and then takes the result of schedule_timeout(): the ticks that remained.
    // Above zero means the sleep was cut short by a wake, zero that all 20 ticks ran out.
    std::atomic<int> queued{0};
    std::atomic<long> left{-1};
    std::thread t([&] {
        DEFINE_WAIT(w);
        // The thread is on the queue before queued is set. A wake that lands before
        // schedule_timeout() is therefore not lost: the thread is runnable again and the sleep
        // returns with ticks left.
        prepare_to_wait(wq, &w, TASK_INTERRUPTIBLE);
        queued = 1;
        left = schedule_timeout(20);
        finish_wait(wq, &w);
    });
    // fn must not run before the waiter is queued, or its wake would find nobody and the result
    // would be false.
    while (!queued.load())
        std::this_thread::yield();
    fn();
    t.join();
    return left.load() > 0;
}

/* The completion state alone: the interrupt and the forced wakes. */
struct CompWake : ::testing::Test {
    // No card is plugged in: the three objects are zeroed and tied together by raw pointers, and
    // only the counters and the wait queue are initialised. cs points into sds and is valid only
    // as long as sds is.
    void SetUp() override
    {
        dev = std::make_unique<ndm_dev>();
        sds = std::make_unique<sch_dev_state>();
        zone = std::make_unique<ndm_zone>();
        dev->sds = sds.get();
        sds->dev = dev.get();
        zone->dev = dev.get();
        cs = &sds->comp;
        cs->sds = sds.get();
        ASSERT_EQ(mp_ctr_grp_init_ctrs(&cs->ctrs, COMP_NUM_CTRS), 0);
        init_waitqueue_head(&cs->worker.wq);
        // No worker thread exists in this fixture. The flag is set by hand, and the thread inside
        // wakes() is the sleeper.
        cs->worker_started = 1;
    }
    void TearDown() override
    {
        mp_ctr_grp_cleanup_ctrs(&cs->ctrs);
        // The polled flag is a global, so the value the last case set must not reach later tests.
        sch_in_uefi_mode = 0;
    }
    std::unique_ptr<ndm_dev> dev;
    std::unique_ptr<sch_dev_state> sds;
    std::unique_ptr<ndm_zone> zone;
    struct comp_state *cs = nullptr;
};

TEST_F(CompWake, InterruptWakesOnlyASleepingWorkerAndNotWhenPolled)
{
    // polled, pending and running are the state before the interrupt; woken and while_pending are
    // what it must lead to. An interrupt that finds the flag still set with the worker running is
    // counted in both counters and wakes nobody.
    const struct {
        int polled;
        u32 pending, running;
        bool woken;
        u64 while_pending;
        const char *what;
    } cases[] = {
        {0, 0, 0, true, 0, "sleeping worker"},
        {0, 1, 1, false, 1, "still pending, worker running"},
        {1, 0, 0, false, 0, "polled: only counted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sch_in_uefi_mode = c.polled;
        cs->intr_got = 0;
        cs->intr_got_while_pending = 0;
        cs->intr_pending.store(c.pending);
        cs->worker.running.store(c.running);
        EXPECT_EQ(wakes(&cs->worker.wq, [&] { comp_intr_handler(dev.get()); }), c.woken);
        EXPECT_EQ(cs->intr_got.load(), 1u);
        EXPECT_EQ(cs->intr_got_while_pending.load(), c.while_pending);
        // A polled card keeps the flag it had, here 0. Otherwise the handler leaves it at 1,
        // whether or not it was set before.
        EXPECT_EQ(cs->intr_pending.load(), c.polled ? c.pending : 1u);
    }
}

TEST_F(CompWake, ForcedWakeOfNoneOnlyStampsAndWakes)
{
    // A count of 0 adds nothing to the pending wakes, so the wait condition stays false. The wake
    // that follows still stamps the time and wakes the sleeper.
    sch_setup_force_wake_comp_thread(zone.get(), 0);
    EXPECT_EQ(cs->force_wake_pending.load(), 0);
    EXPECT_EQ(comp_wait_cond_fn(cs), 0);
    EXPECT_TRUE(wakes(&cs->worker.wq, [&] { sch_force_wake_comp_thread(zone.get()); }));
    EXPECT_NE(cs->force_wake_ts.load(), 0u);

    // The request counter goes up by the count given, not by one per call: 0 and then 3 make 3.
    // Pending wakes alone are enough to make the wait condition true.
    sch_setup_force_wake_comp_thread(zone.get(), 3);
    EXPECT_EQ(cs->force_wake_pending.load(), 3);
    EXPECT_EQ(mp_ctr_grp_get_val(&cs->ctrs, COMP_CTR_FORCE_WAKE_REQS), 3u);
    EXPECT_EQ(comp_wait_cond_fn(cs), 1);
}

/* A polled card: no worker runs passes but the test. */
class CompPass : public NdmTest {
protected:
    void SetUp() override
    {
        sch_module_init();
        // dma_mode is a global, saved before it is changed so that TearDown() can put it back.
        saved_dma_mode = dma_mode;
        dma_mode = 1;
        NdmTest::SetUp();
        ASSERT_EQ(plug(), 0);
        ASSERT_EQ(prepare(), 0);
        ASSERT_EQ(zones(), 0);
        // The flag must be set before dev_state() brings up the scheduler state; sds and cs can be
        // taken only after that call.
        sch_in_uefi_mode = 1;
        ASSERT_EQ(dev_state(), 0);
        sds = dev->sds;
        cs = &sds->comp;
        fc = dev->params->controllers[0].ctrl;
        // The step of fc->resp_off for one entry. An entry size of 0 falls back to 2, the size of
        // the 16-bit words that post() sends.
        size = fc->resp_entry_size ? fc->resp_entry_size : 2;
        /* Interrupts are lost: only the pass reads the rings. */
        nemi_nand_register_interrupt_handlers(st, &lost);
    }
    void TearDown() override
    {
        // A test that stopped the clock gets it running again before the base teardown.
        if (plat_clock_is_manual())
            plat_clock_set_speed(1);
        // st is null when SetUp() gave up early. The handler is a member of this fixture, so it is
        // unregistered before the fixture goes away.
        if (st)
            nemi_nand_unregister_interrupt_handlers(st);
        NdmTest::TearDown();
        sch_in_uefi_mode = 0;
        dma_mode = saved_dma_mode;
    }
    /* Raw words the controller posts, landed in the ring. */
    void post(u16 w, int times = 1)
    {
        char buf[16];
        snprintf(buf, sizeof(buf), "0x%x", (unsigned)w);
        for (int i = 0; i < times; i++)
            ASSERT_EQ(knob({"ring-post", "0", buf}), 0);
        // Waits until the ring is idle, so that the insertion pointer covers the posted entries
        // when a test reads it.
        ASSERT_TRUE(hw_rings_wait_idle(card(), 5000));
    }
    // Removal and insertion pointer as the registers show them; equal values mean an empty ring.
    // The register can lag behind fc->resp_off, because a pass without an interrupt takes entries
    // and leaves the register alone.
    u64 removal() { return fc_reg_read(fc, FCR_responsequeueremovalpointer); }
    u64 insertion() { return fc_reg_read(fc, FCR_responsequeueinsertionptr); }
    void intr_pass()
    {
        // Sets by hand the flag that the interrupt handler would set. The argument 1 alone does
        // not make an interrupt pass: without the flag the pass works under the 256-entry budget.
        cs->intr_pending.store(1);
        comp_work_fn(cs, 1);
    }
    /* The pass on its own thread, which a freeze parks for good. */
    bool freezes(const std::string &text)
    {
        // Clearing the log first makes sure that the matched line comes from this pass.
        plat_dmesg_clear();
        // Detached because a frozen pass does not return, and a join would wait for ever.
        std::thread([this] { intr_pass(); }).detach();
        return plat_dmesg_wait("frozen state.*" + text, 5000);
    }
    u64 stat(u32 idx) { return mp_ctr_grp_get_val(&dev->stats_rec->ctrs, idx); }

    static void drop(void *) {}
    struct nemi_nand_intr_handler lost = {drop, nullptr};
    int saved_dma_mode = 2;
    struct sch_dev_state *sds = nullptr;
    struct comp_state *cs = nullptr;
    struct nand_fc *fc = nullptr;
    u32 size = 2;
};

TEST_F(CompPass, TimeoutWithNothingPendingOnlyCounts)
{
    // An argument of 0 is a wait that timed out. With an empty ring only no_pending_resp moves,
    // and no re-arm is stamped.
    comp_work_fn(cs, 0);
    EXPECT_EQ(cs->no_pending_resp, 1u);
    EXPECT_EQ(cs->pending_resp + cs->thr_stuck + cs->thr_reached + cs->event_pending_on_timeouts, 0u);
    EXPECT_EQ(cs->rearm_ts.load(), 0u);
}

TEST_F(CompPass, StuckInterruptIsRearmedThreeTimesThenLeft)
{
    post(RESP_MISC_INTR);
    ASSERT_NE(insertion(), removal());
    // The re-arm lines are printed only with this severity and category bit 0x08 set.
    dev->ctrl->severity = 7;
    dev->ctrl->catmask |= 0x08;
    plat_dmesg_clear();
    // The counters expected after each of five timeout passes. The first only notes the waiting
    // entry, the second to fourth re-arm, and the fifth finds three kicks used up and counts
    // thr_reached instead.
    const struct {
        u64 pending, stuck, reached;
        u32 kicks;
    } after[] = {{1, 0, 0, 0}, {1, 1, 0, 1}, {1, 2, 0, 2}, {1, 3, 0, 3}, {1, 3, 1, 3}};
    for (unsigned i = 0; i < 5; i++) {
        SCOPED_TRACE(i + 1);
        // Cleared before each pass, so a value other than zero afterwards was written by that
        // pass.
        cs->rearm_ts = 0;
        comp_work_fn(cs, 0);
        EXPECT_EQ(cs->pending_resp, after[i].pending);
        EXPECT_EQ(cs->thr_stuck, after[i].stuck);
        EXPECT_EQ(cs->timeout_kicks, after[i].stuck);
        EXPECT_EQ(cs->thr_intr_rearm, after[i].stuck);
        EXPECT_EQ(cs->thr_reached, after[i].reached);
        EXPECT_EQ(cs->num_consec_kicks, after[i].kicks);
        /* The stamp the interrupt measures from: only on a re-arm. */
        EXPECT_EQ(cs->rearm_ts.load() != 0, i >= 1 && i <= 3);
    }
    // The entry is still waiting, so the re-armed interrupt may already have been raised; either
    // state is accepted.
    EXPECT_TRUE(hw_rings_get(card(), 0).armed || hw_rings_get(card(), 0).raised);
    const std::string name = dev->ident.drive_name;
    EXPECT_EQ(log_count("Rearm info for drive '" + name + "' controller 0. 0x"), 3);
    EXPECT_EQ(log_count("Rearming the interrupt for drive '" + name + "'. 0, 0, 0"), 3);
    EXPECT_NE(insertion(), removal()) << "a timeout pass reads nothing";

    /* The interrupt pass takes the entry, writes the register and starts
     * the count again. */
    intr_pass();
    EXPECT_EQ(insertion(), removal());
    EXPECT_EQ(cs->num_consec_kicks, 0u);
    EXPECT_EQ(cs->old_resp_rmptr[0], ~0ull);
    EXPECT_EQ(dev->frozen, 0u);
}

/* Past the three re-arms a timeout pass still takes what waits on the
 * rings, and re-arms once every 20 such passes, until an interrupt comes. */
TEST_F(CompPass, PastTheThresholdTimeoutsReadTheRingsAndRearmSlowly)
{
    post(RESP_MISC_INTR);
    // One pass to note the entry and three to re-arm, which brings the card exactly to the
    // threshold.
    for (int i = 0; i < 4; i++)
        comp_work_fn(cs, 0);
    ASSERT_EQ(cs->num_consec_kicks, 3u);
    ASSERT_EQ(cs->thr_intr_rearm, 3u);
    const u16 off = fc->resp_off;

    // The first pass beyond the threshold. The entry is taken, but it stays counted in
    // resp_pending_hw.
    comp_work_fn(cs, 0);
    EXPECT_EQ(cs->thr_reached, 1u);
    EXPECT_EQ(fc->resp_off, (u16)(off + size)) << "the waiting entry is taken";
    EXPECT_EQ(cs->resp_pending_hw[0], 1u);
    post(RESP_MISC_INTR, 2);
    // Starts at 2 because the call above was the first such pass. With 20 passes per re-arm the
    // loop ends at 40: passes 20 and 40 re-arm, and thr_intr_rearm goes from 3 to 4 to 5.
    for (unsigned pass = 2; pass <= 2 * COMP_SLOW_REARM_PASSES; pass++) {
        SCOPED_TRACE(pass);
        cs->rearm_ts = 0;
        comp_work_fn(cs, 0);
        const bool rearm = pass % COMP_SLOW_REARM_PASSES == 0;
        EXPECT_EQ(cs->rearm_ts.load() != 0, rearm);
        EXPECT_EQ(cs->thr_intr_rearm, 3u + pass / COMP_SLOW_REARM_PASSES);
    }
    EXPECT_EQ(cs->thr_reached, 2u * COMP_SLOW_REARM_PASSES);
    // One entry before the loop and two inside it. The sum is cut to 16 bits, the width of off.
    EXPECT_EQ(fc->resp_off, (u16)(off + 3 * size));
    EXPECT_EQ(cs->num_consec_kicks, 3u) << "the counters stay as they were";
    EXPECT_EQ(cs->timeout_kicks, 3u);

    /* The interrupt that gets through starts everything again. */
    intr_pass();
    EXPECT_EQ(insertion(), removal());
    EXPECT_EQ(cs->num_consec_kicks, 0u);
    EXPECT_EQ(cs->passes_past_kicks, 0u);
    EXPECT_EQ(dev->frozen, 0u);
}

TEST_F(CompPass, RearmLinesNeedInfoAndCategory)
{
    post(RESP_MISC_INTR);
    dev->ctrl->severity = 7;
    // The severity is high enough, so the missing category bit alone keeps the lines out of the
    // log.
    dev->ctrl->catmask &= ~0x08u;
    plat_dmesg_clear();
    comp_work_fn(cs, 0);
    // The second pass does re-arm, as thr_intr_rearm shows; only the log lines are suppressed.
    comp_work_fn(cs, 0);
    EXPECT_EQ(cs->thr_intr_rearm, 1u);
    EXPECT_EQ(log_count("Rearm"), 0);
    intr_pass();
}

TEST_F(CompPass, WithoutInterruptAtMost256EntriesAndNoRegisterWrite)
{
    const u64 rem = removal();
    const u16 off = fc->resp_off;
    post(RESP_MISC_INTR, 300);
    // Woken without the pending flag: 256 of the 300 entries are taken, 44 stay on the ring, and
    // the register update is only marked as due.
    comp_work_fn(cs, 1);
    EXPECT_EQ(cs->resp_pending_hw[0], 256u);
    EXPECT_EQ(cs->resp_no_pending_intr, 256u);
    EXPECT_EQ(cs->resp_rmptr_update_pending[0], 1u);
    EXPECT_EQ(fc->resp_off, (u16)(off + 256 * size));
    EXPECT_EQ(removal(), rem);
    // The budget is not per pass. 256 entries are already taken but not reported to the card, so
    // this pass takes none.
    comp_work_fn(cs, 1);
    EXPECT_EQ(cs->resp_pending_hw[0], 256u) << "left alone until an interrupt";

    // The interrupt pass takes the remaining 44 and writes the register once for all 300. Those 44
    // do not count as taken without an interrupt, so resp_no_pending_intr stays at 256.
    intr_pass();
    EXPECT_EQ(fc->resp_off, (u16)(off + 300 * size));
    EXPECT_EQ(removal(), fc->resp_off);
    EXPECT_EQ(cs->resp_pending_hw[0], 0u);
    EXPECT_EQ(cs->resp_rmptr_update_pending[0], 0u);
    EXPECT_EQ(cs->resp_no_pending_intr, 256u);
    EXPECT_EQ(dev->frozen, 0u);
}

TEST_F(CompPass, OverloadedQueuesWakeTheSchedulerFromTwo)
{
    // The number of set bits decides, not the value of the map: 0x10 has one bit and is left
    // alone, 0x11 has two and raises the event.
    const struct {
        u64 map;
        u8 ev;
    } cases[] = {{0x0, 0}, {0x10, 0}, {0x11, 1}};
    for (const auto &c : cases) {
        sds->ev.b[SCH_EV_COMP_WORK] = 0;
        cs->overloaded_map.store(c.map);
        intr_pass();
        EXPECT_EQ(sds->ev.b[SCH_EV_COMP_WORK], c.ev) << std::hex << c.map;
    }
    cs->overloaded_map.store(0);
    sds->ev.b[SCH_EV_COMP_WORK] = 0;
}

TEST_F(CompPass, ForcedWakeExpiresAfter200us)
{
    // A clock moved by hand makes the limit exact: at 199 us both wakes are still pending, at 200
    // us they are gone.
    plat_clock_set_manual();
    sch_setup_force_wake_comp_thread(zone(0), 2);
    sch_force_wake_comp_thread(zone(0));
    plat_clock_advance_ns(199000);
    intr_pass();
    EXPECT_EQ(cs->force_wake_pending.load(), 2);
    EXPECT_EQ(cs->force_wake_cleared, 0u);
    plat_clock_advance_ns(1000);
    intr_pass();
    EXPECT_EQ(cs->force_wake_pending.load(), 0);
    // Both pending wakes are dropped together, and the expiry is counted once.
    EXPECT_EQ(cs->force_wake_cleared, 1u);
}

TEST_F(CompPass, PowerAlertProcessedUnderControlAndClearedAfterTheWait)
{
    plat_clock_set_manual();
    ASSERT_EQ(knob({"alert", "on"}), 0);
    ASSERT_TRUE(hw_rings_wait_idle(card(), 5000));
    // The pass needs an entry to read, so one is posted if the alert left the ring empty.
    if (insertion() == removal())
        post(RESP_MISC_INTR);
    dev->ctrl->severity = 7;
    plat_dmesg_clear();

    /* Over the rate limit the alert is taken but not processed. */
    const u64 saved = sds->credit_words[0];
    // One credit above the threshold. The alert is recorded as state 1, and the wait condition
    // stays false until the credits are back, so a worker would not spin on it.
    sds->credit_words[0] = sds->threshold + 1;
    intr_pass();
    EXPECT_EQ(cs->pwr_throttle_state.load(), 1u);
    EXPECT_EQ(stat(NDM_STAT_PWR_ALERT_INTRS), 1u);
    EXPECT_EQ(log_count("Power alert interrupt received at "), 1);
    EXPECT_EQ(comp_wait_cond_fn(cs), 0);
    sds->credit_words[0] = saved;
    EXPECT_EQ(comp_wait_cond_fn(cs), 1);

    // Times add up from the receipt of the alert: processed at 10 us, still held at 49999, cleared
    // at 50000, and nothing more after that. The log counts are running totals.
    const struct {
        u64 advance_us;
        u32 state;
        int processed, cleared;
    } steps[] = {{10, 2, 1, 0}, {49989, 2, 1, 0}, {1, 0, 1, 1}, {50000, 0, 1, 1}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.advance_us);
        plat_clock_advance_ns(s.advance_us * 1000);
        intr_pass();
        EXPECT_EQ(cs->pwr_throttle_state.load(), s.state);
        EXPECT_EQ(log_count("Power alert processed in 10 usecs after alert received."), s.processed);
        EXPECT_EQ(log_count("Power alert cleared in 50000 usecs after alert received."), s.cleared);
    }
    EXPECT_EQ(stat(NDM_STAT_PWR_ALERTS_DONE), 1u);
    // The statistic holds the time until the alert was processed, not the 50000 us until it was
    // cleared.
    EXPECT_EQ(stat(NDM_STAT_PWR_ALERT_USECS), 10u);
    EXPECT_EQ(fc_reg_read(fc, FCR_AlertStatus), 0u);
}

TEST_F(CompPass, MiscEntryWithoutResponseIsConsumed)
{
    post(RESP_MISC_INTR);
    intr_pass();
    EXPECT_EQ(insertion(), removal());
    EXPECT_EQ(cs->intr_processed, 1u);
    EXPECT_EQ(dev->frozen, 0u);
}

TEST_F(CompPass, UndefinedCodesFreeze)
{
    // The code is the top three bits, printed in place: 0x7005 and 0x6005 both give 0x6000, which
    // is 24576, with tag 0x5. The texts are patterns, hence the escaped brackets.
    const struct {
        u16 w;
        const char *text;
    } cases[] = {
        {0x6005, "Invalid ecode 24576 recieved on tag 0x5\\(ctrlr=0\\)$"},
        {0x7005, "Invalid ecode 24576 recieved on tag 0x5\\(ctrlr=0\\)$"},    /* bit 12 does not excuse code 3 */
        {0x0005, "Invalid ecode 0 recieved on tag 0x5\\(ctrlr=0\\)$"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.w);
        post(c.w);
        EXPECT_TRUE(freezes(c.text));
        EXPECT_EQ(dev->frozen, 1u);
        // A pass on a card still marked frozen would freeze with another message, so the mark is
        // taken off before the next case.
        __atomic_store_n(&dev->frozen, 0u, __ATOMIC_RELEASE);
        /* The parked pass never wrote the register. */
        fc_reg_write(fc, FCR_responsequeueremovalpointer, fc->resp_off);
    }
    cs->intr_pending.store(0);
}

TEST_F(CompPass, FrozenCardFreezesThePass)
{
    __atomic_store_n(&dev->frozen, 1u, __ATOMIC_RELEASE);
    // The closing $ pins the whole card number, so card 1 does not match a line about card 10.
    EXPECT_TRUE(freezes("Unexpected error on device " + std::to_string(dev->card_no) + "$"));
    __atomic_store_n(&dev->frozen, 0u, __ATOMIC_RELEASE);
    cs->intr_pending.store(0);
}

} // namespace

/* Complete init, the interrupt service without a scheduler and shutdown, on
 * modelled cards brought up through the bus interface's per-card thread. */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "busif/htgw.h"
#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "fc_fixture.h"
#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "gen2/hw_rings.h"
#include "kplat/host.h"
#include "kplat/seq.h"
#include "port/enor/enor.h"
#include "port/src/bringup/chip_init.h"
#include "port/src/bringup/complete_init.h"
#include "port/src/io/gw_list.h"
#include "port/src/module/port_mod.h"
#include "port/src/regs/pseudo_regs.h"
#include "port_test_util.h"

namespace {

// The callbacks write these from the bus interface's thread while the test thread polls them,
// hence the atomics. The return codes start at 1, so a callback that never ran cannot pass for one
// that returned 0.
std::atomic<int> init_rc{1}, complete_rc{1}, complete_calls{0}, isr_calls{0}, higher_calls{0};

int t_init(u32 gwid) { return init_rc = chip_init(gwid, 0); }
// The result is stored before the counter goes up: start() waits on the counter, so complete_rc is
// final by the time a test reads it.
int t_complete(u32 gwid)
{
    int rc = chip_complete_init(gwid, 0);
    complete_rc = rc;
    complete_calls++;
    return rc;
}
// A gateway without a card record counts as already cleaned up and gives 0, so unregistering also
// succeeds after an init that left no record.
int t_cleanup(u32 gwid)
{
    struct nand_st *st = find_gateway_by_priv(gwid);
    return st ? chip_shutdown(st, 0) : 0;
}
irqreturn_t t_isr(void *card, int, void *)
{
    // Counted before the handler runs, so a test that has seen the handler's log lines also sees
    // the count.
    isr_calls++;
    struct nemi_nand_intr_handler *h = ((struct nand_st *)card)->intr_handler.load();
    h->handler(h->arg);
    return IRQ_HANDLED;
}
int t_higher(u32, struct nand_st *, void *)
{
    higher_calls++;
    return 0;
}

// Looks a debug control up by name without keeping hold of it: after a hit the refcount is lowered
// again, so that the probe itself does not keep the control referenced.
bool ctrl_exists(const std::string &name)
{
    struct pxmdebug_ctrl *c = pxmdebug_name_to_ctrl(name.c_str());
    if (!c)
        return false;
    atomic_dec(&c->refcount);
    return true;
}

// Polls about once per millisecond; ms is the number of polls, so the real time can be longer. The
// condition is tried once more after the last sleep, and once even when ms is 0.
template <class F> bool wait_for(F cond, int ms = 10000)
{
    for (int i = 0; i < ms; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// Counts lines, not occurrences: a line that holds the text twice adds 1.
int count_lines(const std::string &text)
{
    int n = 0;
    for (const std::string &l : fc_log_lines())
        n += l.find(text) != std::string::npos;
    return n;
}

class Complete : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fc_debug_init(), 0);
        enor_module_global_init();
        // These are globals that outlive each test, so they go back to their "not run yet" values
        // here.
        init_rc = complete_rc = 1;
        complete_calls = isr_calls = higher_calls = 0;
        init_callback = t_higher;
        init_callback_data = nullptr;
    }
    void TearDown() override
    {
        // Unregistering runs the cleanup callback, so it has to precede the checks for leftovers
        // below. After stop() the flag is already false and the step is skipped.
        if (registered) {
            EXPECT_EQ(gw_unregister_cb(device, nullptr), 0);
        }
        /* Nothing of the card is left once the cleanup callback ran. */
        EXPECT_EQ(name_to_fc[0], nullptr);
        EXPECT_EQ(find_gateway_by_id(0), nullptr);
        EXPECT_FALSE(ctrl_exists("ztcporta"));
        EXPECT_FALSE(ctrl_exists("ztcporta0"));
        EXPECT_FALSE(ctrl_exists("ztcporta1"));
        if (bus_started)
            htgw_exit();
        port_card_unplug(&pc);
        EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
        // Cleared after the check so that errors from one card are not reported again for the
        // next.
        port_hard_errors_clear();
        init_callback = nullptr;
        plat_clock_set_speed(1);
        fc_debug_exit();
    }
    // Gives a test a second card: the full teardown with its leftover checks, then a new setup.
    // The flags are reset because TearDown() leaves them set, and a bring_up() that failed early
    // would otherwise be torn down as if it had registered.
    void restart()
    {
        TearDown();
        registered = bus_started = false;
        pc = port_card{};
        SetUp();
    }
    /* Registers the callbacks and waits for complete init. */
    void start()
    {
        static const struct gw_callbacks cbs = {t_init, t_complete, t_cleanup, t_isr};
        // A second start() in the same test would otherwise see the earlier count and return
        // before complete init had run.
        complete_calls = 0;
        ASSERT_EQ(gw_register_cb(device, &cbs, nullptr), 0);
        // Set before the wait, so that a timeout still gets the callbacks unregistered in
        // TearDown().
        registered = true;
        ASSERT_TRUE(wait_for([] { return complete_calls > 0; }, 20000)) << "init rc " << init_rc;
        // Fetched on every start, because shutdown empties this slot and an earlier pointer must
        // not be reused.
        st = name_to_fc[0];
        ASSERT_NE(st, nullptr);
    }
    void stop()
    {
        ASSERT_EQ(gw_unregister_cb(device, nullptr), 0);
        registered = false;
    }
    /* Plugs, sets the knobs, and runs the card through the base module. */
    void bring_up(u16 dev, const std::vector<std::vector<std::string>> &knobs = {})
    {
        std::string err;
        device = dev;
        ASSERT_EQ(hw_conf_defaults(dev, &pc.conf, &err), 0) << err;
        pc.conf.serial = serial;
        pc.conf.controllers = 2;
        ASSERT_EQ(port_card_plug_conf(&pc, 0), 0);
        // Each knob is its name followed by its arguments. Knobs need the plugged card and have to
        // be set before htgw_init() and start(), so that the altered state is there when init
        // first touches the hardware.
        for (const auto &k : knobs) {
            std::vector<std::string> args(k.begin() + 1, k.end());
            ASSERT_EQ(hw_knob_set(pc.card, k[0], args, &err), 0) << k[0] << ": " << err;
        }
        ASSERT_EQ(htgw_init(), 0);
        bus_started = true;
        start();
    }
    std::string show(struct vreg *r)
    {
        // The string is built from the returned length, so the text needs no terminator; a zero or
        // negative return gives an empty string.
        std::vector<char> buf(65536);
        int n = r->show(r, buf.data(), buf.size());
        return n > 0 ? std::string(buf.data(), n) : std::string();
    }
    bool has_file(struct vreg *table, int n, const char *name)
    {
        // Slots without a control are skipped, so a name alone does not count as a file.
        for (int i = 0; i < n; i++)
            if (table[i].ctrl && std::string(table[i].name) == name)
                return true;
        return false;
    }

    const char *serial = "COMPLETE0001";
    port_card pc;
    u16 device = 0;
    bool bus_started = false, registered = false;
    struct nand_st *st = nullptr;
};

TEST_F(Complete, FreshCardComesUpReadyAndShutsDownClean)
{
    bring_up(0x43);
    // A failed assertion inside bring_up() ends only that helper. complete_rc is still 1 if the
    // callback never ran, which stops the test before st is used.
    ASSERT_EQ(complete_rc, 0);
    EXPECT_EQ(st->fc_mask, 3u);
    EXPECT_EQ(st->ready, 1u);
    EXPECT_EQ(st->complete_init_done, 1u);
    EXPECT_EQ(higher_calls, 1);
    EXPECT_EQ(st->primary_fc, &st->fc[0]);
    // Card-wide masks: six slices from each controller make twelve bits, and two slices per meta
    // slice make six.
    EXPECT_EQ(st->working_slice_mask, 0xFFFull);
    EXPECT_EQ(st->working_meta_mask, 0x3Full);
    EXPECT_EQ(st->total_bytes, st->fc[0].capacity + st->fc[1].capacity);
    /* Die ids of controller 1 begin at its first card-wide slice. */
    EXPECT_EQ(memcmp(st->dieid_current + 6 * NAND_DIEID_PER_SLICE, st->fc[1].dieid_current,
                     6 * NAND_DIEID_PER_SLICE),
              0);

    for (int c = 0; c < 2; c++) {
        hw_rings_regs r = hw_rings_get(pc.card, c);
        EXPECT_EQ(st->fc[c].dpp_enabled, 1u) << c;
        EXPECT_EQ(st->fc[c].resp_entry_size, 4u) << c;
        EXPECT_EQ(r.intr_enable, 1u) << c;
        /* Calibration and SRAM clearing went through the rings and left
         * every pair equal. */
        EXPECT_EQ(r.op_ins, 2016u) << c;
        EXPECT_EQ(r.op_rem, 2016u) << c;
        EXPECT_EQ(r.resp_ins, 168u) << c;
        EXPECT_EQ(r.resp_rem, 168u) << c;
        EXPECT_EQ(r.err_ins, r.err_rem) << c;
        struct vreg *t = st->fc[c].pseudo_regs_mem;
        for (const char *f : {"info", "gwqueue_req", "gwqueue_resp", "gwqueue_err", "genericread", "genericwrite"})
            EXPECT_TRUE(has_file(t, FC_PSEUDO_REGS, f)) << c << " " << f;
        // Follows from the 4-byte response entry checked above: 65536 / 4 = 16384 items.
        EXPECT_EQ(t[FCP_gwqueue_resp].item_count, 65536 / 4);
    }
    for (const char *f : {"info", "dieid_persist", "diags", "ms2slinfo", "i2c_sampling_factor"})
        EXPECT_TRUE(has_file(st->gw_pseudoregs, GW_PSEUDO_REGS, f)) << f;
    EXPECT_EQ(st->gw_pseudoregs[GWP_diags].item_count, 16);
    std::string info = show(&st->fc[0].pseudo_regs_mem[FCP_info]);
    EXPECT_NE(info.find("DPP Enabled                       = 1"), std::string::npos) << info;

    /* Any write rewrites the die-id record and is taken whole. */
    struct vreg *w = &st->gw_pseudoregs[GWP_dieid_persist];
    EXPECT_EQ(w->write(w, 1, "1\n", 2), 2);

    // Stopped by hand rather than in TearDown(), so that the shutdown can be checked and the same
    // card, with its ring positions, started again.
    stop();
    EXPECT_TRUE(fc_log_has(std::string("SN ") + serial + ": INFO. Device ztca has been shutdown."));
    EXPECT_EQ(name_to_fc[0], nullptr);
    EXPECT_FALSE(ctrl_exists("ztcporta0"));

    /* A reload finds DPP on and the rings where they were: no refusal, and
     * the pointers carry on. */
    higher_calls = 0;
    start();
    ASSERT_EQ(complete_rc, 0);
    EXPECT_EQ(st->fc_mask, 3u);
    EXPECT_EQ(st->ready, 1u);
    EXPECT_EQ(higher_calls, 1);
    for (int c = 0; c < 2; c++) {
        hw_rings_regs r = hw_rings_get(pc.card, c);
        // The second init adds the same traffic as the first: 2016 + 2016 = 4032 operations and
        // 168 + 168 = 336 responses.
        EXPECT_EQ(r.op_ins, 4032u) << c;
        EXPECT_EQ(r.resp_ins, 336u) << c;
        EXPECT_EQ(r.resp_rem, 336u) << c;
    }
}

TEST_F(Complete, DefaultIsrDumpsConsumesAndIsInterruptedAgain)
{
    bring_up(0x43);
    ASSERT_EQ(complete_rc, 0);
    // Bring-up may have raised interrupts of its own, so later counts are relative to this one.
    int before = isr_calls;
    std::string err;
    // The posted word comes back split in the log: 0x4005 gives tag 5 and error code 0x4000,
    // printed as 16384. Further down, 0x1006 gives tag 6 and misc 0x1000, printed as 4096.
    ASSERT_EQ(hw_knob_set(pc.card, "ring-post", {"0", "0x4005"}, &err), 0) << err;
    ASSERT_TRUE(fc_log_wait("ctrlr 0, tag 5, misc 0, error-code 16384, check-sum "));
    ASSERT_TRUE(fc_log_wait(": ctrlr 2 : Not enabling interrupt !!"));
    EXPECT_EQ(isr_calls, before + 1);

    std::string pfx = std::string("SN ") + serial + ": CRITICAL. Drive 'a' : ctrlr ";
    const char *names[] = {"0x00900", "0x00F00", "0x10010", "0x10020", "0x10050", "0x10060", "0x10090",
                           "0x100A0", "0x10110", "0x40000", "0x40010", "0x40020", "0x70200", "0x70900"};
    for (int c = 0; c < 2; c++) {
        // The prefix goes into the pattern unescaped, so a serial with regex characters in it
        // would change what matches. The registers must stand on one line in this order, each with
        // 16 hex digits, and the closing $ allows nothing after the last.
        std::string re = pfx + std::to_string(c) + ", ";
        for (size_t i = 0; i < 14; i++)
            re += std::string(i ? ", " : "") + names[i] + " = 0x[0-9a-f]{16}";
        re += "$";
        bool found = false;
        for (const std::string &l : fc_log_lines())
            found |= std::regex_search(l, std::regex(re));
        EXPECT_TRUE(found) << c;
        // One line per working slice, so a controller with six bits set in its mask must have
        // logged exactly six.
        EXPECT_EQ(count_lines(pfx + std::to_string(c) + ", slice "), std::popcount(st->fc[c].working_mask)) << c;
    }
    EXPECT_EQ(hw_rings_get(pc.card, 0).resp_rem, hw_rings_get(pc.card, 0).resp_ins);

    /* The handler's acknowledgement re-armed the card. */
    ASSERT_EQ(hw_knob_set(pc.card, "ring-post", {"1", "0x1006"}, &err), 0) << err;
    ASSERT_TRUE(fc_log_wait("ctrlr 1, tag 6, misc 4096, error-code 0, check-sum "));
    EXPECT_TRUE(wait_for([&] { return isr_calls == before + 2; }));
}

TEST_F(Complete, FreezingErrorEntryInInterruptReturnsInsteadOfParking)
{
    bring_up(0x43);
    ASSERT_EQ(complete_rc, 0);
    std::string err;
    /* Response type 5 in word 0. */
    ASSERT_EQ(hw_knob_set(pc.card, "ring-error", {"0", "0x8000", "0xA00000"}, &err), 0) << err;
    // The flag is a plain field set on the interrupt path, so it is read with an explicit atomic
    // load instead of a plain one that the compiler could hoist out of the loop.
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&st->fc[0].freeze, __ATOMIC_ACQUIRE) != 0; }));
    /* Teardown frees the line: it would hang behind a parked handler. */
}

TEST_F(Complete, FailingSecondControllerLeavesCardWorkingButNotReady)
{
    // Each case spoils controller 1 alone and names the log line that has to explain it. In the
    // last one the offset 0x40 reappears in decimal as REQP 64; -62 in the first is Linux's
    // -ETIME.
    struct knob_case {
        const char *what;
        std::vector<std::vector<std::string>> knobs;
        std::string line;
    } cases[] = {
        {"silent controller 1", {{"dma-swallow", "1", "100000"}}, "PCIe Calibration failed. Return val -62"},
        {"leftover error entry",
         {{"ring-unequal", "1", "err"}},
         "err q. Controller ins offset = 0x20, controller rem offset = 0x0 are not equal. Returning from init"},
        {"op pointers without DPP",
         {{"ring-op-offset", "1", "0x40"}},
         "DPP cant be enabled in this HW state(Some IOs have happened without DPP) REQP 64, RESPQ 0, DPP 0x0. Please "
         "Reboot the system to enable dpp"},
    };
    bool first = true;
    for (const knob_case &k : cases) {
        SCOPED_TRACE(k.what);
        if (!first)
            restart();
        first = false;
        // Has to come after restart(), whose TearDown() puts the speed back to 1.
        plat_clock_set_speed(100);
        bring_up(0x43, k.knobs);
        // Losing one controller is not an error for the card: complete init still returns 0, and
        // the loss shows only in fc_mask, ready and the callback that is not called.
        EXPECT_EQ(complete_rc, 0);
        EXPECT_TRUE(fc_log_has(k.line));
        EXPECT_EQ(st->fc_mask, 1u);
        EXPECT_EQ(st->ready, 0u);
        EXPECT_EQ(higher_calls, 0);
        EXPECT_EQ(st->fc[1].pseudo_regs_mem, nullptr);
        EXPECT_EQ(st->fc[1].opq, nullptr);
        EXPECT_FALSE(ctrl_exists("ztcporta1"));
        // Controller 0's slices start at bit 0 of the card-wide mask, so the two masks compare
        // without a shift.
        EXPECT_EQ(st->working_slice_mask, st->fc[0].working_mask);
        EXPECT_TRUE(ctrl_exists("ztcporta0"));
    }
}

} // namespace

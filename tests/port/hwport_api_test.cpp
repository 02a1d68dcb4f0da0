/* The port's bus callbacks, the higher layer's init and cleanup callbacks
 * and the scheduler's API, on listed stand-in cards and on modelled cards
 * filled by hand. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "busif/htgw.h"
#include "diagnostic/pxmdebug.h"
#include "fc_fixture.h"
#include "frame/hw_card.h"
#include "kplat/host.h"
#include "kplat/sched.h"
#include "port/enor/enor.h"
#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/regs/chipregs.h"
#include "port/src/io/gw_list.h"
#include "port/src/module/port_api.h"
#include "port/src/module/port_mod.h"
#include "test_util.h"

namespace {

/* Cards in the gateway list with nothing behind them: enough for the
 * callbacks, which only look them up. */
struct listed_cards {
    // Owned here, in the order they were added: each record is created by add and deleted by the
    // destructor.
    std::vector<nand_st *> cards;
    // One number fills three roles: list id, bus_priv and drive letter. Gateway 2, for example,
    // becomes drive 'c', the name the failure line in the first test carries.
    nand_st *add(u32 gw, bool ready)
    {
        nand_st *st = new nand_st();
        st->gw_id = gw;
        st->bus_priv = gw;
        st->ready = ready;
        snprintf(st->name, sizeof(st->name), "%c", 'a' + gw);
        EXPECT_EQ(fc_add_gateway(gw, st), 0);
        cards.push_back(st);
        return st;
    }
    ~listed_cards()
    {
        // Each card leaves the list before it is freed, so a lookup can't return a dead record. A
        // test's listed_cards is a local, so this runs before the fixture's TearDown.
        for (nand_st *st : cards) {
            fc_remove_gateway(st);
            delete st;
        }
    }
};

/* What the init callback saw, per gateway id. */
struct init_record {
    // Guards the three maps, which parallel callbacks fill. Tests read them without the lock once
    // the registration has returned, because it waits for its callbacks.
    std::mutex lock;
    std::map<u32, int> calls;
    std::map<u32, std::string> thread;
    std::map<u32, void *> data;
    u32 sleep_ms = 0;
    // The default matches no id the tests use, so callbacks succeed unless a test names a card to
    // fail.
    u32 fail_gw = ~0u;
    /* When set, each call waits (in real time) until this many calls have
     * begun: only calls that run side by side all get there. */
    int meet = 0;
    // begun counts arrivals at the meeting point, met those that saw the full number arrive in
    // time. Both are atomic since they change outside the lock.
    std::atomic<int> begun{0}, met{0};
};
// Lets the callback find the running test's record. The data argument can't carry it, because what
// arrives there is itself checked. Set in SetUp and null again after TearDown.
init_record *rec_now;

// Records the call, then optionally meets the other calls, then optionally sleeps on the host
// clock. A return of -EIO for fail_gw shows up as rc=-5 in the log.
int record_init(u32 gwid, struct nand_st *card, void *data)
{
    EXPECT_EQ(card->gw_id, gwid);
    {
        // Held for the recording alone. If it were kept during the meeting below, the first caller
        // would block the others and no meeting could take place.
        std::lock_guard<std::mutex> g(rec_now->lock);
        rec_now->calls[gwid]++;
        rec_now->thread[gwid] = current->comm;
        rec_now->data[gwid] = data;
    }
    if (rec_now->meet) {
        rec_now->begun++;
        // If the calls run one after the other, the wait times out and met stays short, so the
        // test fails on a count instead of hanging.
        if (ztc_wait_for([] { return rec_now->begun.load() >= rec_now->meet; }, 60000))
            rec_now->met++;
    }
    if (rec_now->sleep_ms)
        msleep(rec_now->sleep_ms);
    return gwid == rec_now->fail_gw ? -EIO : 0;
}

int other_init(u32, struct nand_st *, void *) { return 0; }
// The two cleanups do nothing but answer. Their distinct addresses also let a test tell which
// registration is in force.
int refuse_cleanup(u32) { return -EBUSY; }
int accept_cleanup(u32) { return 0; }

class PortCallbacks : public FcTest {
protected:
    void SetUp() override
    {
        FcTest::SetUp();
        default_severity = 6;
        // Both kinds of mutex are global, so each test starts them again at a count of 1, whatever
        // an earlier test left.
        sema_init(&port_callback_mutex, 1);
        for (auto &m : port_config_mutex)
            sema_init(&m, 1);
        rec_now = &rec;
    }
    void TearDown() override
    {
        // The callbacks are globals and would otherwise still be registered for the next test. The
        // base TearDown comes last, as it ends the debug services.
        init_callback = nullptr;
        cleanup_callback = nullptr;
        plat_fail_clear();
        plat_clock_set_speed(1);
        rec_now = nullptr;
        FcTest::TearDown();
    }
    init_record rec;
};

u64 now_ns() { return plat_clock_now_ns(); }

/* Thread names are cut as the kernel cuts them. */
const std::string init_thread_name = std::string("init_callback_thread").substr(0, TASK_COMM_LEN - 1);

// Three ready cards and one that isn't go through one registration. The callbacks must overlap,
// run once per ready card, and all be finished when the call returns; one failing callback must
// not fail the registration.
TEST_F(PortCallbacks, InitServesReadyCardsInParallelOnce)
{
    listed_cards lc;
    for (u32 g : {0u, 1u, 2u})
        lc.add(g, true);
    // Not ready, so gateway 5 must be missing from the recorded calls.
    lc.add(5, false);
    // 5000 ms on the host clock, which runs at speed 50 below, so the real wait is about a tenth
    // of a second.
    rec.sleep_ms = 5000;
    rec.fail_gw = 2;
    rec.meet = 3;
    // Its address alone matters; the value is never read.
    int data;
    plat_clock_set_speed(50);
    u64 t0 = now_ns();
    EXPECT_EQ(nemi_nand_chip_register_init_callback(record_init, &data), 0);
    u64 took = now_ns() - t0;
    plat_clock_set_speed(1);

    EXPECT_GE(took, 5000000000ull) << "the registration waits for the callbacks";
    // Elapsed time can't prove overlap by itself, as three sleeps in a row would also pass the
    // lower bound. Three met calls can.
    EXPECT_EQ(rec.met.load(), 3) << "callbacks ran one after the other";
    EXPECT_EQ(rec.calls, (std::map<u32, int>{{0, 1}, {1, 1}, {2, 1}}));
    for (u32 g : {0u, 1u, 2u}) {
        EXPECT_EQ(rec.thread[g], init_thread_name) << g;
        EXPECT_EQ(rec.data[g], &data);
    }
    // Gateway 2 is drive 'c'. Its error is logged, while the registration above still returned 0.
    EXPECT_TRUE(fc_log_has("Initialization of higher layers of ztcport for drive 'c' failed. rc=-5"));
    EXPECT_FALSE(fc_log_has("drive 'a' failed"));
    EXPECT_TRUE(fc_log_has("Chip Init Callback Registered"));

    /* A second registration leaves the first in force; unregistering
     * clears it and allows a new one. */
    EXPECT_EQ(nemi_nand_chip_register_init_callback(other_init, nullptr), -EEXIST);
    EXPECT_EQ(init_callback, &record_init);
    EXPECT_EQ(init_callback_data, &data);
    nemi_nand_chip_unregister_init_callback();
    EXPECT_EQ(init_callback, nullptr);
    EXPECT_TRUE(fc_log_has("Chip Init Callback UnRegistered"));
    rec.sleep_ms = 0;
    EXPECT_EQ(nemi_nand_chip_register_init_callback(other_init, nullptr), 0);
    EXPECT_EQ(init_callback, &other_init);
}

TEST_F(PortCallbacks, FailedThreadServesThatCardAndLaterOnesInline)
{
    listed_cards lc;
    for (u32 g : {0u, 3u, 7u})
        lc.add(g, true);
    // Makes the second thread creation fail: gateway 0 gets its thread, the one for gateway 3
    // fails, and 3 and 7 are then served by the caller.
    plat_fail_add({PLAT_FAIL_KTHREAD, 2, 0, "", 1});
    // The callback records the name of the thread it runs on, so finding this name there shows
    // that it ran inline.
    std::string self = current->comm;
    EXPECT_EQ(nemi_nand_chip_register_init_callback(record_init, nullptr), 0);
    EXPECT_EQ(rec.calls, (std::map<u32, int>{{0, 1}, {3, 1}, {7, 1}}));
    EXPECT_EQ(rec.thread[0], init_thread_name);
    EXPECT_EQ(rec.thread[3], self);
    EXPECT_EQ(rec.thread[7], self);
    EXPECT_TRUE(fc_log_has("Failed creating kthread 'ztcport_i_3'. rc=-12"));
}

TEST_F(PortCallbacks, NoReadyCardReturnsAtOnce)
{
    listed_cards lc;
    lc.add(4, false);
    /* On a manual clock only busy waits move time: a registration that
     * slept on the clock would not come back. */
    plat_clock_set_manual();
    u64 t0 = now_ns();
    // 1 stands for "not back yet": the expected result is 0 and errors are negative.
    std::atomic<int> rc{1};
    // Runs on its own thread so that a registration stuck on the stopped clock can be noticed and
    // released from here.
    std::thread reg([&] { rc = nemi_nand_chip_register_init_callback(record_init, nullptr); });
    const bool back = ztc_wait_for([&] { return rc.load() != 1; }, 60000);
    if (!back)
        plat_clock_set_speed(1000000);  /* lets a wrongly timed wait end */
    // The thread writes rc through a reference, so it has to end before rc goes out of scope, even
    // when the wait above timed out.
    reg.join();
    // With a manual clock that nobody advances, a difference other than zero could come only from
    // a busy wait.
    const u64 moved = now_ns() - t0;
    plat_clock_set_speed(1);
    EXPECT_TRUE(back) << "no wait on the clock";
    EXPECT_EQ(moved, 0u) << "no busy wait either";
    EXPECT_EQ(rc.load(), 0);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(init_callback, &record_init);
}

TEST_F(PortCallbacks, RefusedRegistrationsChangeNothing)
{
    EXPECT_EQ(nemi_nand_chip_register_init_callback(nullptr, nullptr), -EINVAL);
    EXPECT_EQ(nemi_nand_chip_register_cleanup_callback(nullptr), -EINVAL);
    EXPECT_EQ(init_callback, nullptr);
    EXPECT_EQ(cleanup_callback, nullptr);

    /* Interrupted while another registration holds the mutex. */
    down(&port_callback_mutex);
    plat_task_set_signal(current, true);
    EXPECT_EQ(nemi_nand_chip_register_init_callback(record_init, nullptr), -EINTR);
    EXPECT_EQ(nemi_nand_chip_register_cleanup_callback(accept_cleanup), -EINTR);
    plat_task_set_signal(current, false);
    up(&port_callback_mutex);
    EXPECT_EQ(init_callback, nullptr);
    EXPECT_EQ(cleanup_callback, nullptr);

    // Success here also shows that the interrupted attempts left neither a callback nor a held
    // mutex behind.
    EXPECT_EQ(nemi_nand_chip_register_cleanup_callback(accept_cleanup), 0);
    EXPECT_TRUE(fc_log_has("Chip Cleanup Callback Registered"));
    EXPECT_EQ(nemi_nand_chip_register_cleanup_callback(refuse_cleanup), -EEXIST);
    EXPECT_EQ(cleanup_callback, &accept_cleanup);
    nemi_nand_chip_unregister_cleanup_callback();
    EXPECT_EQ(cleanup_callback, nullptr);

    /* The allocation failure comes first, before any argument check. */
    plat_fail_add({PLAT_FAIL_KMALLOC, 1, 0, "", 1});
    EXPECT_EQ(nemi_nand_chip_register_init_callback(record_init, nullptr), -ENOMEM);
    EXPECT_TRUE(fc_log_has("Memory allocation failed while registering init callback"));
    EXPECT_EQ(init_callback, nullptr);
}

TEST_F(PortCallbacks, WrappersRefuseBadIdsAndKeepRefusedCards)
{
    // Id 24 is out of range for all three wrappers and gives -EINVAL. Id 5 is in range but has no
    // card yet, hence the different code, -ENOENT, below.
    for (auto fn : {chip_init_lock, chip_complete_init_lock, chip_shutdown_lock})
        EXPECT_EQ(fn(24), -EINVAL);
    EXPECT_EQ(chip_shutdown_lock(5), -ENOENT);

    listed_cards lc;
    nand_st *st = lc.add(5, true);
    // Set by hand, because this card was only listed and never brought up. A refused shutdown must
    // leave the mark as it is.
    active_busif_priv[5] = 5;
    ASSERT_EQ(nemi_nand_chip_register_cleanup_callback(refuse_cleanup), 0);
    EXPECT_EQ(chip_shutdown_lock(5), -EBUSY);
    EXPECT_EQ(active_busif_priv[5], 5u);
    EXPECT_EQ(find_gateway_by_id(5), st);
    /* The mutex was given back. */
    EXPECT_EQ(down_trylock(&port_config_mutex[5]), 0);
    up(&port_config_mutex[5]);
    // The array is global and outlives the test, so the mark is cleared by hand.
    active_busif_priv[5] = 0;
}

/* ---- The interrupt entry and the handler record --------------------------- */

struct handler_hits {
    std::atomic<int> n{0};
    std::atomic<void *> arg{nullptr};
};
handler_hits hits_a, hits_b;
void handler_a(void *arg)
{
    // The argument is stored before the count, so whoever sees the new count also sees the
    // argument that belongs to it.
    hits_a.arg = arg;
    hits_a.n++;
}
void handler_b(void *arg)
{
    hits_b.arg = arg;
    hits_b.n++;
}

// Works on a bare record that is in no list, since the interrupt entry gets the card pointer
// directly. Each interrupt copies every controller's response position and then calls whichever
// handler is current.
TEST_F(PortCallbacks, InterruptLatchesPositionsAndCallsCurrentHandler)
{
    nand_st *st = new nand_st();
    st->num_fc = 2;
    // Different positions for the two controllers, so a copy taken from the wrong one would show.
    st->fc[0].resp_off = 0x40;
    st->fc[1].resp_off = 0x86;
    st->default_intr = {handler_a, st};
    st->intr_handler = &st->default_intr;

    EXPECT_EQ(chip_handle_interrupt_pelorn20(st, 0, nullptr), IRQ_HANDLED);
    EXPECT_EQ(st->fc[0].last_intr_resp_off, 0x40);
    EXPECT_EQ(st->fc[1].last_intr_resp_off, 0x86);
    EXPECT_EQ(hits_a.n, 1);
    EXPECT_EQ(hits_a.arg, st);

    int token;
    // This handler has its own argument, which shows that the argument comes from the handler
    // record and not from the card.
    struct nemi_nand_intr_handler other = {handler_b, &token};
    nemi_nand_register_interrupt_handlers(st, &other);
    // The card stores the address of the caller's record, not a copy, so the record must stay
    // alive as long as it is registered.
    EXPECT_EQ(st->intr_handler.load(), &other);
    chip_handle_interrupt_pelorn20(st, 0, nullptr);
    EXPECT_EQ(hits_b.n, 1);
    EXPECT_EQ(hits_b.arg, &token);
    EXPECT_EQ(hits_a.n, 1);
    delete st;
}

/* ---- Loading the submodule ------------------------------------------------ */

bool device_registered(u32 device)
{
    // The lookup is done under global_lock and the reference it yields is dropped before
    // unlocking. After that the pointer is only compared with null, never followed.
    down(&global_lock);
    struct gw_cb_rec *cb = htgw_find_cb(device);
    if (cb)
        htgw_put_cb(cb);
    up(&global_lock);
    return cb != nullptr;
}

TEST_F(PortCallbacks, LoadRefusedForOneDeviceUndoesTheOthers)
{
    ASSERT_EQ(htgw_init(), 0);
    const struct gw_callbacks theirs = {chip_init_lock, chip_complete_init_lock, chip_shutdown_lock,
                                        chip_handle_interrupt_pelorn20};
    // Occupies device 0x40 first, so that the module's own registration for it is refused with
    // -EINVAL, the -22 in the log line.
    ASSERT_EQ(gw_register_cb(0x40, &theirs, nullptr), 0);
    EXPECT_EQ(flash_module_init(), -EINVAL);
    for (u32 d : {0x42u, 0x43u, 0x41u, 0x31u})
        EXPECT_FALSE(device_registered(d)) << std::hex << d;
    EXPECT_TRUE(fc_log_has("Failed to register callback with bus driver. rc=-22"));
    // A result of 0 shows that the failed load took back its own registrations and left this one
    // alone.
    EXPECT_EQ(gw_unregister_cb(0x40, nullptr), 0);
    htgw_exit();
}

/* A card that stays NOR only never reaches cleanup: unload lets go of it. */
TEST_F(PortCallbacks, LoadAndUnloadWithANorOnlyCard)
{
    port_card pc;
    ASSERT_EQ(port_card_plug(&pc, 0x40, 0), 0);
    std::string err;
    // A clock of 0 MHz makes bring-up fail after the NOR part is up. The knob has to be set before
    // flash_module_init registers the callbacks that bring the card up.
    ASSERT_EQ(hw_knob_set(pc.card, "gw-frequency", {"0"}, &err), 0) << err;
    ASSERT_EQ(htgw_init(), 0);
    ASSERT_EQ(flash_module_init(), 0);
    for (u32 d : {0x42u, 0x43u, 0x41u, 0x40u, 0x31u})
        EXPECT_TRUE(device_registered(d)) << std::hex << d;
    // A NOR-only card has a record under its name but is missing from the gateway list, and its
    // bus mark stays 0.
    ASSERT_NE(name_to_fc[0], nullptr);
    EXPECT_EQ(find_gateway_by_id(0), nullptr);
    EXPECT_EQ(active_busif_priv[0], 0u);
    EXPECT_EQ(enor_devices[0].ready, 1u);

    flash_module_shutdown();
    for (u32 d : {0x42u, 0x43u, 0x41u, 0x40u, 0x31u})
        EXPECT_FALSE(device_registered(d)) << std::hex << d;
    EXPECT_EQ(name_to_fc[0], nullptr);
    EXPECT_EQ(enor_devices[0].ready, 0u);
    htgw_exit();
    port_card_unplug(&pc);
    EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
}

/* ---- The API on modelled cards -------------------------------------------- */

class PortApi : public FcTest {
protected:
    void SetUp() override
    {
        FcTest::SetUp();
        default_severity = 6;           /* info lines need the debug */
        advanced = debug_lock_value;    /* lock open too */
    }
    /* The fixture leaves the sizes CFI would find at 0. */
    fc_fixture *sized(const fc_fixture_opts &o = {})
    {
        fc_fixture *f = card(o);
        if (f)
            for (u32 i = 0; i < f->st->num_fc; i++) {
                f->st->fc[i].ebs = 1u << 21;
                f->st->fc[i].wps = 8192;
            }
        return f;
    }
    void TearDown() override
    {
        // These settings are globals that the tests change, so they are put back for whichever
        // test runs next.
        dieid_check = 1;
        sim_3ch_per_slice = 0;
        sram_per_ch = 0;
        port_enable_wow = 0;
        plat_clock_set_speed(1);
        FcTest::TearDown();
    }
};

TEST_F(PortApi, ParamsFollowTheCard)
{
    struct nemi_nand_params p;
    {
        fc_fixture *f = sized({.device = 0x43, .controllers = 2});
        ASSERT_NE(f, nullptr);
        nand_st *st = f->st;
        st->total_bytes = 3ull << 40;
        st->working_slice_mask = 0xFFF;
        st->working_meta_mask = 0x3F;
        ASSERT_EQ(nemi_nand_get_params(st, &p), 0);
        const u32 dbid = st->fc[0].part_row->dbid;
        EXPECT_EQ(p.total_bytes, 3ull << 40);
        EXPECT_EQ(p.working_slice_mask, 0xFFFu);
        EXPECT_EQ(p.num_controllers, 2u);
        EXPECT_EQ(p.max_meta_slices, 6u);
        EXPECT_EQ(p.sram_blocks_per_channel, 80u);
        EXPECT_EQ(p.sram_blocks_second, 48u);
        // The 12 slices split evenly: controller 1 has slices 6 to 11, mask 0xFC0, and meta slices
        // 3 to 5, mask 0x38.
        EXPECT_EQ(p.controllers[1].abs_slice_mask, 0xFC0u);
        EXPECT_EQ(p.controllers[1].abs_meta_mask, 0x38u);
        EXPECT_EQ(p.controllers[1].working_meta_slices, 3u);
        EXPECT_EQ(p.gw_params_set, 1u);
        EXPECT_EQ(p.mode, 1u);
        EXPECT_STREQ(p.serial_number, st->serial);
        /* Two controllers keep 0x20; bit 8 of 0x2300 gives 0x100. */
        u64 want = 0x4 | 0x800 | 0x80 | 0x20 | 0x100;
        if (st->fc[0].part_row->dieid_len)
            want |= 0x3;
        if (st->fc[0].dw_supported)
            want |= 0x8;
        // Bit 0x1000 is set unless the firmware is newer than the limit for its DBID family.
        // Version 0 therefore sets it for any part, and 70000, above both limits, clears it.
        if (!((is_v2web_dbid(dbid) && st->fc[0].fpga_version > 59192) ||
              (is_v2_dbid(dbid) && st->fc[0].fpga_version > 60173)))
            want |= 0x1000;
        EXPECT_EQ(p.flags, want);

        EXPECT_EQ(nemi_nand_abs_slice_to_controller(&p, 0), 0);
        // Slice 7 lies in 6 to 11 and so belongs to controller 1. Slice 12 is one past the end and
        // belongs to none.
        EXPECT_EQ(nemi_nand_abs_slice_to_controller(&p, 7), 1);
        EXPECT_EQ(nemi_nand_abs_slice_to_controller(&p, 12), -ENOENT);

        /* Settings and state that move single fields. */
        dieid_check = 0;
        sim_3ch_per_slice = 1;
        sram_per_ch = 20;
        st->fc[0].dpp_enabled = 1;
        st->fc[0].fpga_version = 0;
        ASSERT_EQ(nemi_nand_get_params(st, &p), 0);
        EXPECT_EQ(p.flags & 0x3, 0u);
        EXPECT_TRUE(p.flags & 0x40);
        EXPECT_TRUE(p.flags & 0x1000);
        // The simulated count replaces only the reported value; the _hw field keeps the real one.
        EXPECT_EQ(p.channels_per_slice, 3u);
        EXPECT_EQ(p.channels_per_slice_hw, st->fc[0].channels);
        EXPECT_TRUE(fc_log_has("Simulating 3 channels per slice"));
        EXPECT_EQ(p.sram_blocks_per_channel, 40u);
        if (is_v2web_dbid(dbid) || is_v2_dbid(dbid)) {
            st->fc[0].fpga_version = 70000;
            ASSERT_EQ(nemi_nand_get_params(st, &p), 0);
            EXPECT_FALSE(p.flags & 0x1000);
        }
    }
    {
        // Slot 1, because the first card stays plugged until TearDown even though its block has
        // ended.
        fc_fixture *f = sized({.device = 0x31, .slot = 1});
        ASSERT_NE(f, nullptr);
        sim_3ch_per_slice = 1;
        ASSERT_EQ(nemi_nand_get_params(f->st, &p), 0);
        EXPECT_EQ(p.flags & ~0x3ull, 0x4u | 0x800 | 0x1000 | (f->st->fc[0].dw_supported ? 0x8 : 0));
        EXPECT_EQ(p.max_meta_slices, 8u);
        EXPECT_EQ(p.sram_blocks_second, 16u);
        // The simulation setting is on but leaves this card's channel count alone.
        EXPECT_EQ(p.channels_per_slice, f->st->fc[0].channels);
        EXPECT_FALSE(nemi_nand_is_v2(&p));
    }
}

TEST_F(PortApi, ParamsRefusals)
{
    struct nemi_nand_params p;
    fc_fixture *f = sized();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(nemi_nand_get_params(nullptr, &p), -ENODEV);
    EXPECT_EQ(nemi_nand_get_params(f->st, nullptr), -EINVAL);

    f->st->fc_mask = 0;
    EXPECT_EQ(nemi_nand_get_params(f->st, &p), -EINVAL);
    EXPECT_TRUE(fc_log_has("Failed to load SCH because none of the controllers are present"));
    // Put back so that the next call gets past the controller check and reaches the one for erase
    // blocks.
    f->st->fc_mask = 1;

    f->st->fc[0].ebs = 0;
    EXPECT_EQ(nemi_nand_get_params(f->st, &p), -EINVAL);
    EXPECT_TRUE(fc_log_has("Erase blocks per subchannel reported as 0"));
}

TEST_F(PortApi, UnregisterDrainsRingsThenRestoresDefault)
{
    fc_fixture *f = card();
    ASSERT_NE(f, nullptr);
    nand_st *st = f->st;
    struct nand_fc *fc = &st->fc[0];
    st->default_intr = {handler_a, st};
    int token;
    struct nemi_nand_intr_handler other = {handler_b, &token};
    nemi_nand_register_interrupt_handlers(st, &other);

    /* A response ring that drains a little later. */
    fc_reg_write(fc, FCR_responsequeueinsertionptr, 0x20);
    std::atomic<bool> unregistered{false};
    std::thread drainer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(unregistered) << "returned before the ring drained";
        fc_reg_write(fc, FCR_responsequeueremovalpointer, 0x20);
    });
    nemi_nand_unregister_interrupt_handlers(st);
    unregistered = true;
    drainer.join();
    EXPECT_EQ(st->intr_handler.load(), &st->default_intr);
    EXPECT_FALSE(fc_log_has("did not drain"));

    /* An error ring that never drains gives up after 10 s with a line. */
    nemi_nand_register_interrupt_handlers(st, &other);
    std::string err;
    ASSERT_EQ(hw_knob_set(f->pc.card, "ring-unequal", {"0", "err"}, &err), 0) << err;
    // At speed 100 the 10 s limit passes in about a tenth of a second of real time.
    plat_clock_set_speed(100);
    u64 t0 = plat_clock_now_ns();
    nemi_nand_unregister_interrupt_handlers(st);
    u64 took = plat_clock_now_ns() - t0;
    plat_clock_set_speed(1);
    EXPECT_GE(took, 10000000000ull);
    EXPECT_TRUE(fc_log_has("err q of controller 0 did not drain"));
    // The default handler comes back even when the wait gave up.
    EXPECT_EQ(st->intr_handler.load(), &st->default_intr);
}

TEST_F(PortApi, SmallFunctions)
{
    fc_fixture *f = card();
    ASSERT_NE(f, nullptr);
    struct nand_fc *fc = &f->st->fc[0];

    fc->clock_mhz = 250;
    // At 250 MHz a cycle lasts 4 ns, so 1000 cycles give 4000. A clock of 0 gives 0 instead of a
    // division by zero.
    EXPECT_EQ(nemi_nand_conv_corvel_cycles_to_ns(fc, 1000), 4000u);
    fc->clock_mhz = 0;
    EXPECT_EQ(nemi_nand_conv_corvel_cycles_to_ns(fc, 1000), 0u);

    // Mask 0x2 picks entry 1 alone, the one for meta slice 1. Its 2048 is refused before anything
    // is stored; 1024 is then written to both slices of that meta slice and to no other.
    u32 rps[8] = {512, 2048, 512, 512, 512, 512, 512, 512};
    u16 before = fc->rps[fc->ms2sl[1].first];
    EXPECT_EQ(nemi_nand_config_rps(fc, rps, 0x2), -EINVAL);
    EXPECT_TRUE(fc_log_has("Invalid read page size: 2048"));
    EXPECT_EQ(fc->rps[fc->ms2sl[1].first], before);
    rps[1] = 1024;
    EXPECT_EQ(nemi_nand_config_rps(fc, rps, 0x2), 0);
    EXPECT_EQ(fc->rps[fc->ms2sl[1].first], 1024);
    EXPECT_EQ(fc->rps[fc->ms2sl[1].second], 1024);
    EXPECT_EQ(fc->rps[fc->ms2sl[0].first], 512);

    u32 t[7];
    EXPECT_EQ(nemi_nand_get_temperature_thresholds(f->st, &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6]), 0);
    EXPECT_EQ(std::vector<u32>(t, t + 7), (std::vector<u32>{356, 358, 223, 213, 60, 10, 1800}));
    EXPECT_TRUE(nemi_nand_is_bus_voltage_alert(0x2000));
    // 0xDFFF has all the low 16 bits except 0x2000, so none of the others counts as the alert.
    EXPECT_FALSE(nemi_nand_is_bus_voltage_alert(0xDFFF));

    // Starts at neither 0 nor 1, so either answer proves that the call wrote it.
    u32 eq = 7;
    const u32 len = fc->part_row->dieid_len;
    f->st->fc_mask = 1;
    if (len) {
        EXPECT_EQ(nemi_nand_cmp_id_for_schan(f->st, 1, 0, 0, &eq), 0);
        EXPECT_EQ(eq, 1u);
        // One flipped bit makes the ids differ. The mismatch is reported through eq, while the
        // return code stays 0.
        f->st->dieid_current[dieid_offset(1, 0, 0)] ^= 1;
        EXPECT_EQ(nemi_nand_cmp_id_for_schan(f->st, 1, 0, 0, &eq), 0);
        EXPECT_EQ(eq, 0u);
    }

    u32 reboot = 9, pwr = 9;
    f->st->reboot_pending = 1;
    f->st->pwrcycle_pending = 0;
    nemi_nand_get_clear_reboot_pwrcycle_state(f->st, &reboot, &pwr);
    EXPECT_EQ(reboot, 1u);
    EXPECT_EQ(pwr, 0u);
    // The first call cleared the pending mark as it read it, so the second finds 0.
    nemi_nand_get_clear_reboot_pwrcycle_state(f->st, &reboot, &pwr);
    EXPECT_EQ(reboot, 0u);
}

} // namespace

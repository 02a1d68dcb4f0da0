/* Second bring-up stage, interrupt hook, shutdown and the higher layer's
 * callbacks over modelled 0x50 cards. */
#include "bringup_v3.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

#include "gen3/hw_gen3.h"
#include "kplat/sched.h"
#include "nor/hw_nor.h"
#include "nor/hw_nor_chip.h"
#include "port/src/regs/chipregs.h"
#include "port/src/module/nemi_util.h"
#include "port/src/module/port_api.h"
#include "port/src/module/port_mod.h"
#include "port/src/io/queues.h"
#include "diagnostic/pxm_mgmt.h"
#include "port_v3/src/port_mgmt_v3.h"

namespace {

// Filled by record_init in whichever thread the port runs it. The counter is atomic and raised
// last, so a test that sees the new count also sees the plain thread name and in_caller fields.
struct call_record {
    std::atomic<int> calls{0};
    // The tests expect card 0, so 99 shows that the callback did not run.
    std::atomic<u32> gwid{99};
    std::string thread;
    bool in_caller = false;
    int rc = 0;
};
call_record rec;
struct task_struct *caller;

int record_init(u32 gwid, struct nand_st *, void *data)
{
    call_record *r = (call_record *)data;
    r->gwid = gwid;
    r->thread = current->comm;
    r->in_caller = current == caller;
    r->calls++;
    return r->rc;
}

class CompleteV3 : public BringupV3 {
protected:
    void SetUp() override
    {
        BringupV3::SetUp();
        // A count of 1 means free; setting it anew keeps a test from inheriting a semaphore an
        // earlier one left taken.
        sema_init(&port_callback_mutex, 1);
        rec.calls = 0;
        rec.gwid = 99;
        rec.thread.clear();
        rec.in_caller = false;
        rec.rc = 0;
        // record_init compares its own task with this one to tell a direct call from one made in a
        // separate thread.
        caller = current;
    }
    void TearDown() override
    {
        // LateRegistrationRunsInItsOwnThread ends with its callback still registered, so it is
        // dropped here before the base fixture cleans up. Tests that registered nothing also come
        // through here.
        nemi_nand_chip_unregister_init_callback();
        BringupV3::TearDown();
    }
    /* Both stages; the card, or null. */
    struct nand_st *up(unsigned controllers, int want = 0)
    {
        // The checks in this helper are non-fatal, so it goes on after a failed stage and may
        // return null; callers assert on the result before using it.
        plug(controllers);
        EXPECT_EQ(chip_init(0, 1), 0);
        EXPECT_EQ(chip_complete_init(0, 1), want);
        return name_to_fc[0];
    }
};

TEST_F(CompleteV3, ReadyCardGetsTheCallbackAndShutsDownClean)
{
    for (unsigned n : {1u, 2u}) {
        SCOPED_TRACE(n);
        if (n == 2)
            restart();
        ASSERT_EQ(nemi_nand_chip_register_init_callback(record_init, &rec), 0);
        struct nand_st *st = up(n);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->ready, 1u);
        EXPECT_EQ(st->complete_init_done, 1u);
        // One bit per controller: 1 for a single controller, 3 for two. The slice mask below is
        // 0xFFF either way, as one controller owns 12 slices and two own 6 each.
        EXPECT_EQ(st->fc_mask, (1u << n) - 1);
        EXPECT_EQ(st->working_slice_mask, 0xFFFu);
        EXPECT_EQ(st->working_meta_mask, 0x3Fu);
        u64 sum = 0;
        for (unsigned c = 0; c < n; c++) {
            sum += st->fc[c].capacity;
            EXPECT_EQ(fc_reg_read(&st->fc[c], FCR_respqueueintrenable), 1u);
            EXPECT_NE(st->fc[c].pseudo_regs, nullptr);
            EXPECT_EQ(st->fc[c].resp_entry_size, 2u);
        }
        EXPECT_EQ(st->total_bytes, sum);
        EXPECT_NE(st->gw_pseudo_regs, nullptr);
        EXPECT_EQ(st->intr_handler.load(), &st->default_intr);
        EXPECT_EQ(rec.calls, 1);
        EXPECT_EQ(rec.gwid, 0u);
        // The callback was registered before bring-up, so chip_complete_init runs it in the
        // calling thread.
        EXPECT_TRUE(rec.in_caller);

        EXPECT_EQ(chip_shutdown(st, 1), 0);
        EXPECT_EQ(port_dmesg_count("SN BRINGUP01: INFO. Device ztca has been shutdown."), 1);
        EXPECT_EQ(hw_gen3_reg(pc.card, hw_gen3_eoi), 0u);
        // A register reading 0 could also be one that was left alone; the count shows it was
        // written.
        EXPECT_GT(hw_gen3_eoi_writes(pc.card), 0u);
        EXPECT_EQ(plat_pci_dma_streaming(pc.slot), 0u);
        expect_nothing_left();
        nemi_nand_chip_unregister_init_callback();
    }
}

TEST_F(CompleteV3, AFailingControllerIsDroppedAlone)
{
    // The failure rules pick allocations by size, so this has to match the size of a controller's
    // register-file allocation: the larger of the pseudo table and 13 vregs.
    const size_t files = std::max((size_t)V3_PSEUDO_TABLE_BYTES, (size_t)13 * sizeof(struct vreg));
    // The second field of a rule says which matching allocation fails: 2 hits controller 1's
    // files, 1 hits controller 0's. In the last case controller 0 already stops at its queue area,
    // so the first files allocation is controller 1's.
    const struct {
        const char *what;
        std::vector<plat_fail_rule> fail;
        int rc;
        u32 mask;
        int primary;
        u32 ready;
    } cases[] = {
        {"controller 1's register files", {{PLAT_FAIL_KMALLOC, 2, files, "", 1}}, 0, 1, 0, 0},
        {"controller 0's register files", {{PLAT_FAIL_KMALLOC, 1, files, "", 1}}, 0, 2, 1, 0},
        {"controller 0's queue area, controller 1's files",
         {{PLAT_FAIL_DMA_COHERENT, 1, QUEUE_AREA_BYTES, "", 1}, {PLAT_FAIL_KMALLOC, 1, files, "", 1}}, -ENOMEM, 0,
         -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(nemi_nand_chip_register_init_callback(record_init, &rec), 0);
        plug(2);
        ASSERT_EQ(chip_init(0, 1), 0);
        // Armed between the two stages, so allocations made by chip_init do not use up the count.
        for (const auto &f : c.fail)
            plat_fail_add(f);
        EXPECT_EQ(chip_complete_init(0, 1), c.rc);
        plat_fail_clear();
        struct nand_st *st = name_to_fc[0];
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->fc_mask, c.mask);
        // Losing one controller still returns 0 when the other comes up, but the card is not ready
        // and the higher layer is not called.
        EXPECT_EQ(st->ready, c.ready);
        EXPECT_EQ(rec.calls, 0);
        if (c.primary >= 0) {
            EXPECT_EQ(st->primary_fc, &st->fc[c.primary]);
            // Six slices per controller: primary 0 gives 0x3F, primary 1 gives 0xFC0.
            EXPECT_EQ(st->working_slice_mask, 0x3Fu << (6 * c.primary));
            EXPECT_EQ(st->total_bytes, st->fc[c.primary].capacity);
            EXPECT_EQ(port_dmesg_count("Memory allocation of 2496 failed for fc->pseudo_regs"), 1);
        } else {
            EXPECT_EQ(port_dmesg_count("FC: Controller queue data allocation failed. rc=-12"), 1);
        }
        for (unsigned i = 0; i < 2; i++)
            if (!(c.mask & (1u << i))) {
                EXPECT_EQ(st->fc[i].dbg, nullptr) << i;
                EXPECT_EQ(st->fc[i].q_area, nullptr) << i;
            }
        nemi_nand_chip_unregister_init_callback();
        restart();
    }
}

TEST_F(CompleteV3, NoCallbackRegisteredStillReady)
{
    struct nand_st *st = up(1);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->ready, 1u);
}

TEST_F(CompleteV3, DieIdsAtEachControllersFirstSlice)
{
    plug(2);
    rewrite_otp(pc, [](std::vector<u8> &otp) { otp[207] = 18; });
    ASSERT_EQ(chip_init(0, 1), 0);
    ASSERT_EQ(chip_complete_init(0, 1), 0);
    struct nand_st *st = name_to_fc[0];
    ASSERT_EQ(st->fc[1].channels, 3u);
    // The card's arrays are cut into fixed shares of 6 slices. Controller 1 starts at slice 6
    // although it has 3 channels here, so the offset must not be worked out from the channel
    // count.
    const size_t share = 6 * NAND_DIEID_PER_SLICE;
    static const u8 zero[6 * NAND_DIEID_PER_SLICE] = {};
    for (unsigned c = 0; c < 2; c++) {
        SCOPED_TRACE(c);
        // Without this check, two areas that were never filled would compare equal below.
        EXPECT_NE(memcmp(st->fc[c].dieid_current, zero, share), 0);
        EXPECT_EQ(memcmp(st->dieid_current + c * share, st->fc[c].dieid_current, share), 0);
        EXPECT_EQ(memcmp(st->dieid_persist + c * share, st->fc[c].dieid_persist, share), 0);
    }
}

TEST_F(CompleteV3, HookLatchesAndCallsTheRecord)
{
    EXPECT_EQ(chip_handle_interrupt_pelorn20(nullptr, 0, nullptr), 0);
    EXPECT_EQ(port_dmesg_count("ISR : NULL priv recieved"), 1);

    plug(2);
    ASSERT_EQ(chip_init(0, 1), 0);
    struct nand_st *st = name_to_fc[0];
    // Different values, so latching one controller's offset into the other would show.
    st->fc[0].resp_off = 0x40;
    st->fc[1].resp_off = 0x80;
    /* Before complete init nothing is registered: only the latch. */
    EXPECT_EQ(chip_handle_interrupt_pelorn20(st, 0, nullptr), 1);
    EXPECT_EQ(st->fc[0].last_intr_resp_off, 0x40u);
    EXPECT_EQ(st->fc[1].last_intr_resp_off, 0x80u);
    st->fc[0].resp_off = st->fc[1].resp_off = 0;

    ASSERT_EQ(chip_complete_init(0, 1), 0);
    // Drops the bring-up messages, so the counts below belong to the next hook call, which goes to
    // the default record. Controllers are numbered from 1 in these messages.
    plat_dmesg_clear();
    EXPECT_EQ(chip_handle_interrupt_pelorn20(st, 0, nullptr), 1);
    EXPECT_EQ(port_dmesg_count("SN BRINGUP01: CRITICAL. Drive 'a' : ctrlr 2 : Not enabling interrupt !!"), 1);
    EXPECT_EQ(port_dmesg_count("CRITICAL. Drive 'a' : ctrlr 1, 0x00900 = "), 1);

    // Static, because a lambda used as a plain function pointer cannot capture a local.
    static std::atomic<int> seen;
    seen = 0;
    // The comparison adds 1 for the registered argument and 0 for a wrong one, so three interrupts
    // give 3 only if the argument arrives intact.
    struct nemi_nand_intr_handler h = {[](void *arg) { seen += arg == (void *)&seen; }, (void *)&seen};
    nemi_nand_register_interrupt_handlers(st, &h);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(chip_handle_interrupt_pelorn20(st, 0, nullptr), 1);
    EXPECT_EQ(seen, 3);
    // The record h lives on this stack frame, so it must be unregistered before the test returns.
    // The card falls back to its default record, not to null.
    nemi_nand_unregister_interrupt_handlers(st);
    EXPECT_EQ(st->intr_handler.load(), &st->default_intr);
}

TEST_F(CompleteV3, LateRegistrationRunsInItsOwnThread)
{
    struct nand_st *st = up(1);
    ASSERT_NE(st, nullptr);
    rec.rc = -5;
    ASSERT_EQ(nemi_nand_chip_register_init_callback(record_init, &rec), 0);
    // Checked with no wait, so registration must return after the thread has run the callback. The
    // callback's -5 goes to the log, while registration itself still returns 0.
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.thread, "ztcport_i_0");
    EXPECT_FALSE(rec.in_caller);
    EXPECT_EQ(port_dmesg_count("SN BRINGUP01: CRITICAL. Initialization of higher layers of ztcport for drive 'a' "
                               "failed. rc=-5"),
              1);
}

int keep_nor(u32, s32, void *) { return 0; }
// Used as the cleanup half of a NOR client: its -EBUSY makes the card's NOR cleanup fail.
int refuse_nor(u32, s32, void *) { return -EBUSY; }

TEST_F(CompleteV3, RefusedNorCleanupKeepsTheCardForALaterShutdown)
{
    struct nand_st *st = up(2);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(enor_register_cb(keep_nor, refuse_nor, nullptr), 0);
    EXPECT_EQ(chip_shutdown(st, 1), -EBUSY);
    EXPECT_EQ(find_gateway_by_id(0), st);
    EXPECT_EQ(name_to_fc[0], st);
    // The refusal comes late in the shutdown: controllers, control directory and streaming
    // mappings are already gone, and just the card record stays reachable by id and name. The
    // second call finishes from that state.
    EXPECT_EQ(st->fc_mask, 0u);
    EXPECT_FALSE(ctrl_exists("ztcporta"));
    EXPECT_EQ(plat_pci_dma_streaming(pc.slot), 0u);
    ASSERT_EQ(enor_unregister_cb(keep_nor, refuse_nor), 0);
    EXPECT_EQ(chip_shutdown(st, 1), 0);
    expect_nothing_left();
}

/* The bus brings each card up through the module's callbacks; its end
 * leaves nothing, whatever state the card reached. */
TEST_F(CompleteV3, ModuleEndReleasesEveryCard)
{
    const struct {
        const char *what;
        unsigned controllers;
        int dbid_slices;            /* controller 0's slices without a DBID */
        // listed tells whether find_gateway_by_id finds the card; name_to_fc[0] holds it in each
        // of the three cases.
        bool listed, ready;
    } cases[] = {
        {"ready", 1, 0, true, true},
        {"partly up", 2, 6, true, false},
        {"kept for NOR access", 1, 12, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plug(c.controllers);
        // Clearing 6 slices takes out controller 0 of a two-controller card, leaving the other.
        // Clearing 12 takes out the whole of a one-controller card.
        for (int s = 0; s < c.dbid_slices; s++)
            knob({"ctrl-dbid", "0", std::to_string(s), "0"});
        ASSERT_EQ(flash_module_init(), 0);
        struct nand_st *st = name_to_fc[0];
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(find_gateway_by_id(0) == st, c.listed);
        EXPECT_EQ(st->ready == 1, c.ready);
        flash_module_shutdown();
        expect_nothing_left();
        EXPECT_EQ(plat_pci_dma_streaming(pc.slot), 0u);
        EXPECT_EQ(port_dmesg_count("SN BRINGUP01: INFO. Device ztca has been shutdown."), c.listed ? 1 : 0);
        restart();
    }
}

// Declines a card the bus offers, so the competing registration below claims the id without
// attaching to the card.
int no_init(u32) { return -ENODEV; }
int no_op(u32) { return 0; }
irqreturn_t no_irq(void *, int, void *) { return IRQ_NONE; }

TEST_F(CompleteV3, ModuleStartRefusedByTheBus)
{
    plug(1);
    const struct gw_callbacks other = {no_init, no_op, no_op, no_irq};
    // Takes the 0x50 id first, so the module's own bus registration is refused with -EINVAL.
    ASSERT_EQ(gw_register_cb(0x50, &other, nullptr), 0);
    EXPECT_EQ(flash_module_init(), -EINVAL);
    EXPECT_EQ(port_dmesg_count("Failed to register callback with bus driver. rc=-22"), 1);
    EXPECT_EQ(name_to_fc[0], nullptr);
    ASSERT_EQ(gw_unregister_cb(0x50, nullptr), 0);
    ASSERT_EQ(flash_module_init(), 0);
    EXPECT_EQ(name_to_fc[0]->ready, 1u);
    flash_module_shutdown();
    expect_nothing_left();
}

int other_mgmt(void __user *, unsigned long, int) { return -ENODEV; }

/* A refused module-0 registration takes back the bus's and leaves no card,
 * whatever state the bus brought it to. */
TEST_F(CompleteV3, ModuleStartRefusedForModuleZero)
{
    const struct {
        const char *what;
        unsigned controllers;
        int dbid_slices;
    } cases[] = {{"ready", 1, 0}, {"partly up", 2, 6}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plug(c.controllers);
        for (int s = 0; s < c.dbid_slices; s++)
            knob({"ctrl-dbid", "0", std::to_string(s), "0"});
        // Fills the slots of module 0, leaving no room for the module's own callback; that
        // registration comes after the bus's, so the bus's has to be undone.
        for (int s = 0; s < PXM_MGMT_SLOTS; s++)
            ASSERT_EQ(pxmdebug_register_mgmt_callback(0, other_mgmt), 0);
        EXPECT_EQ(flash_module_init(), -EEXIST);
        EXPECT_EQ(port_dmesg_count("Failed to register callback with bus driver. rc=-17"), 1);
        expect_nothing_left();
        EXPECT_EQ(plat_pci_dma_streaming(pc.slot), 0u);
        // Claiming 0x50 succeeds only if the module gave its bus registration back; with it still
        // held the call returns -EINVAL, as in ModuleEndRefusedKeepsEverything.
        const struct gw_callbacks other = {no_init, no_op, no_op, no_irq};
        EXPECT_EQ(gw_register_cb(0x50, &other, nullptr), 0);
        EXPECT_EQ(gw_unregister_cb(0x50, nullptr), 0);
        for (int s = 0; s < PXM_MGMT_SLOTS; s++)
            EXPECT_EQ(pxmdebug_unregister_mgmt_callback(0, other_mgmt), 0);
        restart();
    }
}

/* A refused unregistration stops the module end before the bus lets go. */
TEST_F(CompleteV3, ModuleEndRefusedKeepsEverything)
{
    plug(1);
    ASSERT_EQ(flash_module_init(), 0);
    // Removes the module's callback behind its back, so its own unregistration finds nothing and
    // fails with -2.
    ASSERT_EQ(pxmdebug_unregister_mgmt_callback(0, corvel_mgmt_fn), 0);
    flash_module_shutdown();
    EXPECT_EQ(port_dmesg_count("Failed to unregister callback with bus driver. rc=-2"), 1);
    ASSERT_NE(name_to_fc[0], nullptr);
    EXPECT_EQ(name_to_fc[0]->ready, 1u);
    const struct gw_callbacks other = {no_init, no_op, no_op, no_irq};
    EXPECT_EQ(gw_register_cb(0x50, &other, nullptr), -EINVAL);

    // Puts the callback back so that the second module end can complete and release the card.
    ASSERT_EQ(pxmdebug_register_mgmt_callback(0, corvel_mgmt_fn), 0);
    flash_module_shutdown();
    expect_nothing_left();
}

} // namespace

/* Card bring-up on modelled cards known to the bus interface: the profiles
 * coming up, what the controllers hold afterwards, the NOR-only end and the
 * failures that leave nothing behind. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "bus/plat_bus.h"
#include "busif/htgw.h"
#include "diagnostic/pxmdebug.h"
#include "fc_fixture.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_gen2.h"
#include "nor/hw_nor_chip.h"
#include "kplat/host.h"
#include "port/enor/enor.h"
#include "port/src/card/card_types.h"
#include "port/src/bringup/chip_init.h"
#include "port/src/regs/chipregs.h"
#include "port/src/io/gw_list.h"
#include "port/src/regs/pseudo_regs.h"
#include "port/src/io/gwtimers.h"
#include "port/src/bringup/complete_init.h"
#include "port/src/regs/nand_regs.h"
#include "port_test_util.h"

namespace {

// Holds the module settings that the tests here change, so that each test or table row hands them
// back as it found them. The members have the globals' names, hence the :: in both methods.
struct settings_copy {
    s32 turbo, pcie_pkt_size, enable_V1, check_pg_cc, temp_enable, dieid_check;
    void save()
    {
        turbo = ::turbo;
        pcie_pkt_size = ::pcie_pkt_size;
        enable_V1 = ::enable_V1;
        check_pg_cc = ::check_pg_cc;
        temp_enable = ::temp_enable;
        dieid_check = ::dieid_check;
    }
    void restore() const
    {
        ::turbo = turbo;
        ::pcie_pkt_size = pcie_pkt_size;
        ::enable_V1 = enable_V1;
        ::check_pg_cc = check_pg_cc;
        ::temp_enable = temp_enable;
        ::dieid_check = dieid_check;
    }
};

/* Some line ends with text (the line's own prefix aside). */
bool log_has_line(const std::string &text)
{
    // Compares the end of each line. The size check comes first because the unsigned subtraction
    // would wrap for a line shorter than the text.
    for (const std::string &l : fc_log_lines())
        if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
            return true;
    return false;
}

// Looks a debug control up by name. A successful lookup takes a reference, which is dropped again
// at once; otherwise the check itself would keep the control in use.
bool ctrl_exists(const std::string &name)
{
    struct pxmdebug_ctrl *c = pxmdebug_name_to_ctrl(name.c_str());
    if (!c)
        return false;
    atomic_dec(&c->refcount);
    return true;
}

// Runs bring-up against a modelled card in slot 0. The usual order is settings, then plug or
// plug_started, then chip_init, then checks on the driver's records, the log and the model's
// registers. Tests that need several cards call restart between them, which also runs the leak
// checks of TearDown.
class Bringup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fc_debug_init(), 0);
        default_severity = 6;           /* the info lines too, which need */
        advanced = debug_lock_value;    /* the debug lock open */
        enor_module_global_init();
        // Taken before the test changes a setting, so TearDown can restore the state from before
        // the test.
        saved.save();
    }
    void TearDown() override
    {
        // Goes through all gateway places rather than just 0, so a record left under another id is
        // found and released too.
        for (u32 g = 0; g < NAND_MAX_GWS; g++) {
            struct nand_st *st = name_to_fc[g];
            struct nand_st *listed = find_gateway_by_id(g);
            // A listed card must also be the named one. The reverse doesn't hold: a NOR-only card
            // is named but not listed.
            EXPECT_TRUE(!listed || listed == st) << "gateway " << g << " listed but not named";
            if (!st)
                continue;
            // The two end states need different releases: a listed card is fully up, while an
            // unlisted one has only its NOR part left.
            if (listed == st)
                chip_release_card(st);
            else
                chip_release_nor_only(st);
        }
        // The bus interface stops after the cards are released and before the model is unplugged.
        // It is skipped when a test failed before starting it.
        if (bus_started)
            htgw_exit();
        port_card_unplug(&pc);
        EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
        // Cleared after the check, so that errors of one card aren't counted against the next one.
        port_hard_errors_clear();
        saved.restore();
        fc_debug_exit();
    }

    /* A card as mkcard makes it, in slot 0 and known to the bus as gateway 0. */
    void plug(u16 device, unsigned controllers = 0, const std::vector<std::vector<std::string>> &knobs = {})
    {
        std::string err;
        ASSERT_EQ(hw_conf_defaults(device, &pc.conf, &err), 0) << err;
        pc.conf.serial = serial;
        // 0 keeps the count the device's defaults gave.
        if (controllers)
            pc.conf.controllers = controllers;
        ASSERT_EQ(port_card_plug_conf(&pc, 0), 0);
        // The first word of a knob is its name, the rest are its arguments. They are set before
        // htgw_init, so the card already misbehaves when the bus interface first meets it.
        for (const auto &k : knobs) {
            std::vector<std::string> args(k.begin() + 1, k.end());
            ASSERT_EQ(hw_knob_set(pc.card, k[0], args, &err), 0) << k[0] << ": " << err;
        }
        ASSERT_EQ(htgw_init(), 0);
        bus_started = true;
    }
    /* A 0x40 card started as `start` with the registers the last host kept. */
    void plug_started(hw_start start, const std::vector<std::pair<std::string, uint64_t>> &kept,
                      const std::vector<std::vector<std::string>> &knobs = {})
    {
        std::string err;
        port_hard_errors_capture();
        ASSERT_EQ(hw_conf_defaults(0x40, &pc.conf, &err), 0) << err;
        pc.conf.serial = serial;
        // The card is created by hand here, because the cause of the start and the kept registers
        // have to be given at creation. The steps after it seed the NOR image and plug the card,
        // in that order.
        pc.card = hw_gen2_card_create(pc.conf, start, kept);
        pc.chip = hw_nor_chip_of(pc.card);
        ASSERT_NE(pc.chip, nullptr);
        ASSERT_EQ(hw_gen2_nor_seed(pc.conf, hw_nor_chip_img(pc.chip)), 0);
        ASSERT_EQ(plat_bus_plug(pc.card, 0, 64, 64), 0);
        pc.slot = 0;
        for (const auto &k : knobs) {
            std::vector<std::string> args(k.begin() + 1, k.end());
            ASSERT_EQ(hw_knob_set(pc.card, k[0], args, &err), 0) << k[0] << ": " << err;
        }
        ASSERT_EQ(htgw_init(), 0);
        bus_started = true;
    }
    /* Lets go of the card as a stopping host would and keeps what it saves. */
    std::vector<std::pair<std::string, uint64_t>> stop_host()
    {
        struct nand_st *st = name_to_fc[0];
        if (st && find_gateway_by_id(0) == st)
            chip_release_card(st);
        else if (st)
            chip_release_nor_only(st);
        // Read after the driver has let go, so the values include what its release wrote, and
        // before restart unplugs the card they come from.
        auto kept = hw_retained_values(pc.card);
        restart();
        return kept;
    }
    /* The next case of a table on a fresh card and fresh services. */
    void restart()
    {
        // A full TearDown also restores the settings and checks for leaks. Anything a test set
        // before this call is gone afterwards and must be set again.
        TearDown();
        bus_started = false;
        // A fresh port_card, so that nothing of the unplugged one, such as its configuration,
        // reaches the next case.
        pc = port_card{};
        SetUp();
    }
    /* Nothing of the card is left: no record, no control, no list entry. */
    void expect_nothing_left()
    {
        // Stricter than what a NOR-only end leaves: there the record stays in name_to_fc and the
        // NOR device stays ready.
        EXPECT_EQ(name_to_fc[0], nullptr);
        EXPECT_EQ(find_gateway_by_id(0), nullptr);
        EXPECT_FALSE(ctrl_exists("ztcporta"));
        EXPECT_FALSE(ctrl_exists("ztcporta0"));
        EXPECT_FALSE(ctrl_exists("ztcporta1"));
        EXPECT_EQ(enor_devices[0].ready, 0u);
    }
    /* chip_init on a manual clock that moves only while bring-up sleeps, so
     * took counts exactly the waits. */
    int chip_init_timed(u64 *took_ns)
    {
        plat_clock_set_manual();
        // Threads that were already waiting on the clock are the baseline. The clock moves only
        // while there are more waiters than that, which means bring-up itself is asleep.
        int others = plat_clock_timed_waiters();
        u64 t0 = plat_clock_now_ns();
        std::atomic<bool> done{false};
        int rc = 0;
        // On its own thread, because with a manual clock this thread has to do the advancing while
        // chip_init sleeps.
        std::thread t([&] {
            rc = chip_init(0, 1);
            done = true;
        });
        while (!done) {
            if (plat_clock_timed_waiters() > others) {
                // Small steps keep the overshoot low: a wait ends at most one 10 ms step late,
                // which is why the tests can set upper bounds only a second above the minimum.
                plat_clock_advance_ms(10);
                /* A woken waiter still counts until it runs: let it, or a
                 * loaded machine would race the clock past its deadlines. */
                for (int i = 0; i < 10 && plat_clock_timed_waiters() > others && !done; i++)
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        // After the join rc can be read without a race, since the thread that writes it has ended.
        t.join();
        *took_ns = plat_clock_now_ns() - t0;
        plat_clock_set_speed(1);
        return rc;
    }
    // Both helpers read the model directly, so a check sees what reached the card and not what the
    // driver remembers. mc takes a controller and a slice, gw only a controller.
    u32 mc(unsigned ctrl, unsigned slice, u32 off) { return hw_ctrl_reg(pc.card, ctrl, slice, off); }
    u64 gw(unsigned ctrl, enum fc_reg_id r) { return hw_ctrl_gw_reg(pc.card, ctrl, (u32)fc_reg_offset(r)); }

    const char *serial = "BRINGUP0001";
    port_card pc;
    bool bus_started = false;
    settings_copy saved;
};

struct profile_case {
    u16 device;
    unsigned controllers;
    // Expected line endings, since log_has_line compares from the end and ignores the prefix.
    std::vector<std::string> lines;
};

TEST_F(Bringup, EveryProfileComesUp)
{
    // The masks follow from the slice counts: one controller with 12 slices gives 0xfff, while the
    // two-controller 0x43 has 6 on each and gives 0x3f.
    const profile_case cases[] = {
        {0x40, 0, {"DBID slicemask is 0x00000fff", "globalflashconfig reg val is 0x13da", "Size is 1536 GB",
                   "SN BRINGUP0001: INFO. Card Type ztc v2"}},
        {0x43, 2, {"First load of drive 'a' after power cycle", "DBID slicemask is 0x0000003f",
                   "Module Controller RTL Rev/DBID is 67445/0x04000000", "globalflashconfig reg val is 0x1253",
                   "RESET all success slicemask is 0x3f", "Mask of found slices is 0x3f",
                   "Total working slices are 6", "Size is 3072 GB",
                   "SN BRINGUP0001: INFO. Card Type ztc v2 web nodecc",
                   "SN BRINGUP0001: INFO. Negotiated Link Speed x8 Gen2 ",
                   "SN BRINGUP0001: INFO. Detected drive ztca, firmware revision 67445, 67445, Option ROM rev not "
                   "present."}},
        {0x41, 0, {"Total working slices are 12", "SN BRINGUP0001: INFO. Card Type ztc v2 web"}},
        {0x42, 0, {"Total working slices are 12", "SN BRINGUP0001: INFO. Card Type ztc v2 18pkg"}},
        {0x31, 0, {"SN BRINGUP0001: INFO. Card Type Tessaryn Pelorn Turbo"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "device 0x" << std::hex << c.device);
        plug(c.device, c.controllers);
        ASSERT_EQ(chip_init(0, 1), 0);
        struct nand_st *st = name_to_fc[0];
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(find_gateway_by_id(0), st);
        // All controllers must be present: one gives mask 0x1, two give 0x3.
        EXPECT_EQ(st->fc_mask, (1u << st->num_fc) - 1);
        EXPECT_EQ(st->num_fc, c.controllers ? c.controllers : 1u);
        EXPECT_EQ(st->primary_fc, &st->fc[0]);
        EXPECT_TRUE(ctrl_exists("ztcporta"));
        for (const auto &l : c.lines)
            EXPECT_TRUE(log_has_line(l)) << l;
        restart();
    }
}

TEST_F(Bringup, TwoControllerCardIsProgrammed)
{
    plug(0x43, 2);
    ASSERT_EQ(chip_init(0, 1), 0);
    struct nand_st *st = name_to_fc[0];
    ASSERT_NE(st, nullptr);

    /* Controller 1's window and absolute maps: its meta slice 2 is 5. */
    EXPECT_EQ((u8 *)st->fc[1].csr - (u8 *)st->csr, (long)(st->gw_params.bar0_len / 2));
    EXPECT_EQ(st->fc[1].slices, 6u);
    EXPECT_EQ(st->fc[1].meta_slices, 3u);
    // Controller 1's meta slice 2 covers its own slices 4 and 5. With controller 0's six slices in
    // front, those are 10 and 11 card-wide, and sl_map leads from 11 back to 5.
    EXPECT_EQ(st->ms_map[5].first, 10u);
    EXPECT_EQ(st->ms_map[5].second, 11u);
    EXPECT_EQ(st->sl_map[11], 5u);

    for (unsigned c = 0; c < 2; c++) {
        SCOPED_TRACE(c);
        struct nand_fc *fc = &st->fc[c];
        EXPECT_EQ(gw(c, FCR_pciepktsize), 0x101u);
        EXPECT_TRUE(gw(c, FCR_gatewayhtdmawrite) & 0x40000000u);
        EXPECT_EQ(gw(c, FCR_gwtimermask), 0u);
        EXPECT_NE(fc->gwtimers, nullptr);
        for (unsigned s = 0; s < fc->slices; s++) {
            // The registers of a slice that isn't working are skipped, as only working slices are
            // expected to hold these values.
            if (!(fc->working_mask & (1ull << s)))
                continue;
            SCOPED_TRACE(s);
            // One lower in the last digit than on the single-controller 0x40 card, which gets
            // 0x80000014.
            EXPECT_EQ(mc(c, s, MC_POWER_THRESHOLD), 0x80000013u);
            EXPECT_TRUE(mc(c, s, MC_SYNC_BITS) & 2u);
            for (u32 ch = 0; ch < fc->channels; ch++)
                for (u32 sc = 0; sc < 4; sc++)
                    EXPECT_EQ(mc(c, s, corvel_chan_reg(ch, MC_SUBCHAN_STATUS + sc * 0x400)), 0u);
        }
    }
    EXPECT_EQ(gw(1, FCR_SrcTagAlloc), 0x2020u);
    /* The WOW word goes to meta slices 0 and 1 (slices 0-3), not to 2. */
    for (unsigned c = 0; c < 2; c++)
        for (unsigned s = 0; s < 6; s++)
            EXPECT_EQ(mc(c, s, MC_WOW_CFG) & 1u, s < 4 ? 1u : 0u) << "controller " << c << " slice " << s;
    // The value checked above belongs to the second controller; the first must not get it.
    EXPECT_NE(gw(0, FCR_SrcTagAlloc), 0x2020u);
}

TEST_F(Bringup, OneControllerCardThresholdAndDelayedWrites)
{
    plug(0x40);
    ASSERT_EQ(chip_init(0, 1), 0);
    struct nand_fc *fc = &name_to_fc[0]->fc[0];
    EXPECT_EQ(fc->slices, 12u);
    EXPECT_EQ(fc->meta_slices, 6u);
    EXPECT_EQ(mc(0, 0, MC_POWER_THRESHOLD), 0x80000014u);
    EXPECT_EQ(fc->dw_supported, 1);
}

TEST_F(Bringup, SettingsShapeTheRegisters)
{
    struct setting_case {
        const char *what;
        s32 pkt, turbo;
        u64 pktsize;
        u32 threshold;
    } cases[] = {
        {"pcie_pkt_size 512 becomes 128", 512, 0, 0x101, 0x80000014},
        {"pcie_pkt_size 256", 256, 0, 0x102, 0x80000014},
        {"turbo 4", 64, 4, 0x100, 0x80000014},
        {"turbo 1", 128, 1, 0x101, 0x80000011},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Set inside the loop and before chip_init, which reads them. The restart at the end of
        // the previous row put both back.
        pcie_pkt_size = c.pkt;
        turbo = c.turbo;
        plug(0x40);
        ASSERT_EQ(chip_init(0, 1), 0);
        EXPECT_EQ(gw(0, FCR_pciepktsize), c.pktsize);
        EXPECT_EQ(mc(0, 0, MC_POWER_THRESHOLD), c.threshold);
        // A refused size is replaced in the setting itself: 512 reads back as 128, while accepted
        // values stay as given.
        EXPECT_EQ(pcie_pkt_size, c.pkt == 512 ? 128 : c.pkt);
        restart();
    }
}

TEST_F(Bringup, V1CardSliceMaps)
{
    plug(0x31);
    ASSERT_EQ(chip_init(0, 1), 0);
    struct nand_st *st = name_to_fc[0];
    ASSERT_NE(st, nullptr);
    // On this card a meta slice joins slices two apart, not neighbours: meta slice 3 is slices 5
    // and 7, and slice 6 belongs to meta slice 2. The two-controller card above pairs 10 with 11
    // instead.
    EXPECT_EQ(st->sl_map[6], 2u);
    EXPECT_EQ(st->sl_map[9], 5u);
    EXPECT_EQ(st->ms_map[3].first, 5u);
    EXPECT_EQ(st->ms_map[3].second, 7u);
    EXPECT_EQ(st->sensors_ok, 1);
}

TEST_F(Bringup, ReleaseLeavesNothingAndASecondBringUpWorks)
{
    plug(0x43, 2);
    ASSERT_EQ(chip_init(0, 1), 0);
    chip_release_card(name_to_fc[0]);
    expect_nothing_left();
    // The first bring-up may have logged its own "First load" line, so the log is emptied before
    // the second one is judged.
    plat_dmesg_clear();
    ASSERT_EQ(chip_init(0, 0), 0);
    EXPECT_FALSE(fc_log_has("First load"));
}

struct nor_only_case {
    const char *what;
    std::vector<std::vector<std::string>> knobs;
    // 0 here doesn't mean success: it accepts any negative result, for rows whose exact code isn't
    // pinned down.
    int rc;
    std::vector<std::string> lines;
};

TEST_F(Bringup, GeometryFailureLeavesTheCardNorOnly)
{
    const nor_only_case cases[] = {
        {"bad watermarks", {{"ctrl-watermark", "0", "*", "0", "0"}}, 0, {}},
        {"DBID zero everywhere", {{"ctrl-dbid", "0", "*", "0"}}, 0, {}},
        {"RTL mismatch", {{"ctrl-rtl", "0", "3", "0x12345"}}, -3, {}},
        {"gateway revision without microcode",
         {{"gw-rtlrev", "37642"}},
         -2,
         {"Failed to load firmware for RTL revision gorlenf-37642. rc=-2", "Load of gorlen Microcode failed. rc=-2"}},
        {"SRAM bit stuck", {{"ctrl-sram-stuck", "0", "0", "0", "1"}}, -22, {"SRAM VERIFY Failed. rc=-22 "}},
        {"reset detection error", {{"reset-detect", "0"}}, 0, {}},
        {"clock of 0 MHz", {{"gw-frequency", "0"}}, -EINVAL, {"Controller 0 clock frequency is 0 MHz"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        /* "*" stands for every slice. */
        std::vector<std::vector<std::string>> knobs;
        for (const auto &k : c.knobs) {
            // Only a "*" in the third word, the slice, is expanded, here into twelve copies with
            // slices 0 to 11. The size test comes first because some knobs have only two words.
            if (k.size() < 3 || k[2] != "*") {
                knobs.push_back(k);
                continue;
            }
            for (int sl = 0; sl < 12; sl++) {
                knobs.push_back(k);
                knobs.back()[2] = std::to_string(sl);
            }
        }
        plug(0x40, 0, knobs);
        int rc = chip_init(0, 1);
        if (c.rc)
            EXPECT_EQ(rc, c.rc);
        else
            EXPECT_LT(rc, 0);
        for (const auto &l : c.lines)
            EXPECT_TRUE(fc_log_has(l)) << l;

        struct nand_st *st = name_to_fc[0];
        // The record survives under its name, but it isn't in the gateway list and its debug
        // controls, buffers and register tables are gone.
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(find_gateway_by_id(0), nullptr);
        EXPECT_EQ(st->dbg, nullptr);
        EXPECT_EQ(st->vformat_buf, nullptr);
        EXPECT_EQ(st->fc[0].dbg, nullptr);
        EXPECT_EQ(st->fc[0].chipregs, nullptr);
        EXPECT_FALSE(ctrl_exists("ztcporta"));
        EXPECT_FALSE(ctrl_exists("ztcporta0"));
        EXPECT_EQ(enor_devices[0].stats_ready, 0u);
        u8 buf[16];
        // The point of this end state is that the NOR partitions stay open and can still be read.
        for (struct enor_part *p : {st->nor_dieid, st->nor_serial, st->nor_vformat}) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(enor_read(p, buf, 0, sizeof(buf)), 0);
        }

        /* Asked again, it lets go of the first state before it starts. */
        int again = chip_init(0, 1);
        // The fault is still there, so the second attempt must end the same way and leave the NOR
        // part ready again.
        EXPECT_EQ(again, rc);
        EXPECT_NE(name_to_fc[0], nullptr);
        EXPECT_EQ(enor_devices[0].ready, 1u);
        restart();
    }
}

TEST_F(Bringup, NorOnlyCardComesUpOnceTheFaultIsGone)
{
    plug(0x40, 0, {{"gw-frequency", "0"}});
    ASSERT_EQ(chip_init(0, 1), -EINVAL);
    std::string err;
    // "off" takes the override away, so the card reports its real clock again.
    ASSERT_EQ(hw_knob_set(pc.card, "gw-frequency", {"off"}, &err), 0) << err;
    // Starts from the NOR-only state the failed attempt left, with no release in between.
    ASSERT_EQ(chip_init(0, 1), 0);
    EXPECT_EQ(find_gateway_by_id(0), name_to_fc[0]);
}

struct fail_case {
    const char *what;
    u16 device;
    unsigned controllers;
    std::vector<std::vector<std::string>> knobs;
    // Runs once the card is plugged and the bus interface is up, just before chip_init. That is
    // why a row can reach into gwtable[0], and why a failure armed here can't hit the plugging.
    std::function<void()> before;
    u32 gwid;
    int rc;
    std::vector<std::string> lines;
};

TEST_F(Bringup, FailuresLeaveNothingBehind)
{
    // Filled by the "no PCI device" row through its capture by reference, so that the loop can
    // undo the change afterwards. Null for the other rows.
    struct gw_params *saved_params = nullptr;
    struct pci_dev *saved_pdev = nullptr;
    // The rows run roughly in the order bring-up meets the faults. User mask 0x7F gives controller
    // 0 its six slices and controller 1 just slice 6, which that controller's line reports as its
    // own mask 0x1.
    const fail_case cases[] = {
        {"gateway id 24", 0x40, 0, {}, nullptr, 24, -22, {}},
        {"no PCI device",
         0x40, 0, {},
         [&] {
             saved_params = &gwtable[0]->params;
             saved_pdev = saved_params->pci_dev;
             saved_params->pci_dev = nullptr;
         },
         0, -22, {"Could not find device for drive 'a'"}},
        {"card record allocation", 0x40, 0, {},
         [] { plat_fail_add({PLAT_FAIL_KMALLOC, 1, sizeof(struct nand_st), "", 1}); }, 0, -12,
         {"Memory allocation failed for drive 'a'"}},
        {"register mapping", 0x40, 0, {}, [] { plat_fail_add({PLAT_FAIL_IOREMAP, 1, 0, "", 1}); }, 0, -19,
         {"ioremap_nocache() failed for CSR space."}},
        {"memory space off", 0x40, 0, {{"pci-memory-off", "on"}}, nullptr, 0, -22,
         {"PCIe Command MEMORY bit is not set. command=0x"}},
        {"V1 card with V1 support off", 0x31, 0, {}, [] { enable_V1 = 0; }, 0, -38,
         {"is a V1 card. V1 cards are not supported with this driver version"}},
        {"PG bit clear", 0x40, 0, {{"board-pg", "0"}}, nullptr, 0, -22, {"PG bit not set. r 0x"}},
        {"daughter board never succeeds", 0x43, 2, {{"cpld-version", "3"}, {"db-fault", "nosuccess"}}, nullptr, 0,
         -22, {"DB Configure failed(Success bit not set). CMD:0x"}},
        {"secondary does not latch", 0x43, 2, {{"secondary-nolatch", "on"}}, nullptr, 0, -22,
         {"Could not init the secondary controller bar0_endpoint=0x"}},
        {"turbo 5", 0x40, 0, {}, [] { turbo = 5; }, 0, -22, {"Max value of turbo is 4, specified 5"}},
        {"one working slice", 0x40, 0, {}, [] { user_slice_mask = 0x1; }, 0, -ENODEV,
         {"Insufficient slices to bring up the card, available slicemask 0x1"}},
        {"misc mark left by a freeze", 0x40, 0, {{"misc-mark", "0"}}, nullptr, 0, -38,
         {"HW(drive 'a', ctrlr 0) has not recovered successfully from the previous error state. Please do a "
          "powercycle to recover from it.(Status 0x4)"}},
        /* Controller 0 is up by then: its timers, ring and files go too. */
        {"one working slice on controller 1", 0x43, 2, {}, [] { user_slice_mask = 0x7F; }, 0, -ENODEV,
         {"Insufficient slices to bring up the card, available slicemask 0x1"}},
        {"misc mark on controller 1", 0x43, 2, {{"misc-mark", "1"}}, nullptr, 0, -38,
         {"HW(drive 'a', ctrlr 1) has not recovered successfully"}},
    };
    // This setting isn't part of settings_copy, so restart wouldn't restore it and the loop does.
    u64 saved_user_mask = user_slice_mask;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plug(c.device, c.controllers, c.knobs);
        if (c.before)
            c.before();
        EXPECT_EQ(chip_init(c.gwid, 1), c.rc);
        // Drops an injected failure before the checks and the teardown allocate memory of their
        // own.
        plat_fail_clear();
        for (const auto &l : c.lines)
            EXPECT_TRUE(fc_log_has(l)) << l;
        if (saved_params) {
            // The bus record has to be whole again before restart stops the bus interface and
            // unplugs the card.
            saved_params->pci_dev = saved_pdev;
            saved_params = nullptr;
        }
        user_slice_mask = saved_user_mask;
        // Unlike the NOR-only cases, these failures must not leave even the record under its name.
        expect_nothing_left();
        restart();
    }
}

/* Bring-up faults that end in their own line, at the stage that meets
 * them. Each row's line and code are the fault's: without its knob, value
 * or injection the card comes up and the row fails. */
enum fault_stage { AT_INIT, AT_COMPLETE_INIT, AT_SHUTDOWN };

struct bringup_fault {
    const char *what;
    u16 device;
    unsigned controllers;
    std::vector<std::vector<std::string>> knobs;    /* "*" as the slice: every slice */
    // Changes the configuration before the card is made from it, while knobs act on the finished
    // card.
    std::function<void(hw_conf &)> firmware;        /* the card folder's revisions */
    std::function<void()> arm;                      /* just before the stage */
    fault_stage at;
    int rc;
    const char *line;                               /* the whole line, or null */
};

/* A higher layer that will not let the card's NOR go, once cleanly and
 * once after it lost hold of the DIEID partition half way. */
int keep_nor(u32, s32, void *) { return 0; }
int refuse_nor(u32, s32, void *) { return -EBUSY; }
int refuse_nor_losing_dieid(u32 gwid, s32, void *)
{
    // With the partition marked invalid, the driver can't reopen it after the refusal, which turns
    // -EBUSY into the -ENODEV that the last row expects.
    enor_devices[gwid].parts[4].valid = 0;
    return -EBUSY;
}

/* Complete init as the bus interface calls it, with the row's fault armed
 * first; its result and the card's interrupt pass to the card's handler. */
std::function<void()> arm_complete;
// complete_rc starts at 1, which isn't a result a row expects. completes tells the waiting test
// that the callback has run.
std::atomic<int> complete_rc{1}, completes{0};
int bu_init(u32 gwid) { return chip_init(gwid, 0); }
int bu_complete(u32 gwid)
{
    if (arm_complete)
        arm_complete();
    int rc = chip_complete_init(gwid, 0);
    // Ends the injection right after the stage it is meant for, before other code allocates.
    plat_fail_clear();
    // Stored before completes is raised, so a waiter that sees the count also reads the right
    // result.
    complete_rc = rc;
    completes++;
    return rc;
}
int bu_cleanup(u32 gwid)
{
    struct nand_st *st = find_gateway_by_priv(gwid);
    // With no card under this priv there is nothing to shut down, and that counts as success.
    return st ? chip_shutdown(st, 0) : 0;
}
irqreturn_t bu_isr(void *card, int, void *)
{
    // Loads the record once, so that the handler and its argument come from the same registration
    // even if another one replaces it meanwhile.
    struct nemi_nand_intr_handler *h = ((struct nand_st *)card)->intr_handler.load();
    h->handler(h->arg);
    return IRQ_HANDLED;
}

// Computes the size of a pseudo-register table allocation, with 2304 bytes as the minimum. The
// injected failures pick allocations by size, so this has to give exactly what the driver asks
// for.
size_t pseudo_table(int entries)
{
    return std::max((size_t)2304, (size_t)entries * sizeof(struct vreg));
}

TEST_F(Bringup, FailuresAndWarningsNameTheirCause)
{
    /* Zeroed: gateway 0, as a record a teardown forgot would be. */
    static struct nand_st squatter;
    auto fpga = [](u32 v) { return [v](hw_conf &c) { c.fpga_version = v; }; };
    auto rtl = [](u32 v) { return [v](hw_conf &c) { c.rtl_revision = v; }; };
    // Builds an injection for the nth allocation of one size. The controller's and the card's
    // pseudo-register tables are both 2304 bytes, so the card's table is number 2.
    auto fail_alloc = [](unsigned long nth, size_t size) {
        return [=] { plat_fail_add({PLAT_FAIL_KMALLOC, nth, size, "", 1}); };
    };
    // Registers a higher layer that accepts the NOR device but answers its cleanup with the given
    // function.
    auto nor_user = [](enor_cb_t cleanup) {
        return [=] { ASSERT_EQ(enor_register_cb(keep_nor, cleanup, nullptr), 0); };
    };
    // A row with rc 0 is a warning: its line must appear and the card must still come up. Where a
    // line prints the DBID in decimal, 67108864 is the 0x04000000 set by the knob.
    const bringup_fault cases[] = {
        {"a DBID the compatibility table lacks for the card type", 0x40, 0, {{"ctrl-dbid", "0", "*", "0x04000000"}},
         nullptr, nullptr, AT_INIT, -38,
         "SN BRINGUP0001: drive a. Could not get the FPGA and ucode version for dbid 67108864, gwtype 4, PCIe rev 1"},
        {"unknown DBID", 0x40, 0, {{"ctrl-dbid", "0", "*", "0x77000000"}}, nullptr, nullptr, AT_INIT, -19,
         "Card type information could not be detected for drive id 0, DBID 0x77000000"},
        {"no ECC level for a second-generation part on a V1 card", 0x31, 0, {{"ctrl-dbid", "0", "*", "0x01000000"}},
         nullptr, nullptr, AT_INIT, -22, "Set per ECC level entry failed with rc=-22"},
        {"FPGA below the table's minimum", 0x40, 0, {}, fpga(60000), nullptr, AT_INIT, 0,
         "SN BRINGUP0001: INFO. Drive 'a' (PCI 0000:03:00.0 rev 01) controller 0. Installed firmware is compatible "
         "but recommended firmware version is: 61033."},
        {"RTL below the table's minimum", 0x40, 0, {}, rtl(0x61000), nullptr, AT_INIT, 0,
         "SN BRINGUP0001: INFO. Drive 'a' (PCI 0000:03:00.0 rev 01) controller 0. Installed firmware is compatible "
         "but recommended firmware version is: 61033."},
        {"secondary link at x8", 0x43, 2, {{"secondary-width", "8"}}, nullptr, nullptr, AT_INIT, 0,
         "Drive 'a'(PCI 0000:03:00.0) secondary pcie link width is not X4. Expected Value: 0x40 Returned "
         "Value:0x82"},
        {"gateway timers", 0x40, 0, {}, nullptr, fail_alloc(1, sizeof(struct gwtimers)), AT_INIT, -19,
         "Failed to initialise GW timers(err: -12)."},
        {"another record holds the gateway's place", 0x40, 0, {}, nullptr,
         [] { ASSERT_EQ(fc_add_gateway(0, &squatter), 0); },
         AT_INIT, -22, "fc_add_gateway() failed for drive id 0"},
        {"controller pseudo-register table", 0x40, 0, {}, nullptr, fail_alloc(1, pseudo_table(FC_PSEUDO_REGS)),
         AT_COMPLETE_INIT, -12, "Memory allocation of 2304 failed for fc->pseudo_regs"},
        {"card pseudo-register table", 0x40, 0, {}, nullptr, fail_alloc(2, pseudo_table(GW_PSEUDO_REGS)),
         AT_COMPLETE_INIT, -12, "Memory allocation of 2304 failed for gw_pseudoregs"},
        {"card pseudo registers", 0x40, 0, {}, nullptr, fail_alloc(2, sizeof(struct fc_chip_regs)), AT_COMPLETE_INIT,
         -22, "Initilization of drive Pseudo Regs failed"},
        {"SRAM zeroing cannot map its buffer", 0x40, 0, {}, nullptr,
         [] { plat_fail_add({PLAT_FAIL_DMA_MAP, 1, 65600, "", 1}); }, AT_COMPLETE_INIT, -12,
         "Zeroing of SRAM failed. rc=-12"},
        {"NOR clean-up refused", 0x40, 0, {}, nullptr, nor_user(refuse_nor), AT_SHUTDOWN, -EBUSY, nullptr},
        {"NOR clean-up refused after losing a partition", 0x40, 0, {}, nullptr, nor_user(refuse_nor_losing_dieid),
         AT_SHUTDOWN, -ENODEV,
         "enor_open failed as part of enor_cleanup, for drive 'a', partition dieid. rc=-19"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<std::string>> knobs;
        for (const auto &k : c.knobs) {
            // The V1 card has 16 slices. The others share 12 among their controllers, so two get 6
            // each; the max turns the default count 0 into 1 and avoids a division by zero.
            unsigned slices = c.device == 0x31 ? 16 : 12 / std::max(1u, c.controllers);
            // Knobs without "*" go through once and are taken over unchanged.
            for (unsigned sl = 0; sl < (k.size() > 2 && k[2] == "*" ? slices : 1); sl++) {
                knobs.push_back(k);
                if (k.size() > 2 && k[2] == "*")
                    knobs.back()[2] = std::to_string(sl);
            }
        }
        std::string err;
        ASSERT_EQ(hw_conf_defaults(c.device, &pc.conf, &err), 0) << err;
        pc.conf.serial = serial;
        if (c.controllers)
            pc.conf.controllers = c.controllers;
        if (c.firmware)
            c.firmware(pc.conf);
        ASSERT_EQ(port_card_plug_conf(&pc, 0), 0);
        for (const auto &k : knobs)
            ASSERT_EQ(hw_knob_set(pc.card, k[0], std::vector<std::string>(k.begin() + 1, k.end()), &err), 0) << err;
        ASSERT_EQ(htgw_init(), 0);
        bus_started = true;

        // Plugging may already have logged something; from here on the log belongs to the stage
        // under test.
        plat_dmesg_clear();
        int rc;
        struct nand_st *st = nullptr;
        static const struct gw_callbacks cbs = {bu_init, bu_complete, bu_cleanup, bu_isr};
        // Init faults call chip_init directly. For the later stages the callbacks are registered
        // instead, so that the bus interface runs init and complete init itself.
        if (c.at == AT_INIT) {
            if (c.arm)
                c.arm();
            rc = chip_init(0, 1);
            plat_fail_clear();
        } else {
            // A shutdown fault isn't armed here, as the card first has to come up undisturbed.
            arm_complete = c.at == AT_COMPLETE_INIT ? c.arm : nullptr;
            complete_rc = 1;
            completes = 0;
            ASSERT_EQ(gw_register_cb(c.device, &cbs, nullptr), 0);
            // Complete init isn't finished when the registration returns, so the test polls in
            // steps of 1 ms, at most 20000 times.
            for (int i = 0; i < 20000 && !completes; i++)
                usleep(1000);
            arm_complete = nullptr;
            ASSERT_EQ(completes.load(), 1);
            rc = complete_rc;
            st = name_to_fc[0];
            if (c.at == AT_SHUTDOWN) {
                ASSERT_EQ(rc, 0);
                ASSERT_NE(st, nullptr);
                // Only now is there a card that is up, so the NOR user registers here and refuses
                // the shutdown that follows.
                c.arm();
                rc = chip_shutdown(st, 1);
            }
        }
        EXPECT_EQ(rc, c.rc);
        if (c.line) {
            EXPECT_TRUE(fc_log_has(c.line)) << c.line;
        }
        if (c.at == AT_INIT && c.rc == 0) {
            EXPECT_EQ(find_gateway_by_id(0), name_to_fc[0]) << "a warning only: the card is up";
        }
        // The planted record has to leave the list before restart, because TearDown would report
        // it as listed but not named.
        if (find_gateway_by_id(0) == &squatter)
            fc_remove_gateway(&squatter);
        if (c.at == AT_SHUTDOWN) {
            /* The card keeps its NOR partitions open again, as far as they
             * still open, and a later shutdown, once its user lets go, ends it. */
            EXPECT_EQ(st, name_to_fc[0]);
            EXPECT_NE(st->nor_serial, nullptr);
            // DIEID is open again after a plain refusal, and null in the row that lost the
            // partition.
            EXPECT_EQ(st->nor_dieid != nullptr, c.rc == -EBUSY);
            u8 buf[16];
            EXPECT_EQ(enor_read(st->nor_serial, buf, 0, sizeof(buf)), 0);
            // Makes the partition usable again, so that the final shutdown isn't disturbed by the
            // earlier fault.
            enor_devices[0].parts[4].valid = 1;
            // Unregistering takes the same pair of functions that was registered, hence the choice
            // by row.
            ASSERT_EQ(enor_unregister_cb(keep_nor, c.rc == -EBUSY ? refuse_nor : refuse_nor_losing_dieid), 0);
            EXPECT_EQ(chip_shutdown(st, 1), 0);
            EXPECT_EQ(name_to_fc[0], nullptr);
        }
        if (c.at != AT_INIT) {
            EXPECT_EQ(gw_unregister_cb(c.device, nullptr), 0);
        }
        restart();
    }
}

TEST_F(Bringup, LongWaitsRunOnTheHostClock)
{
    struct wait_case {
        const char *what;
        std::vector<std::vector<std::string>> knobs;
        s32 check;
        int rc;
        u64 min_s, max_s;           /* max 0: bring-up goes on, so no bound */
        const char *line;
        // How many "DB Configure Retry Count" lines the log must hold.
        int retries;
    } cases[] = {
        {"CC never set", {{"board-cc", "never"}}, 1, -22, 60, 61, "CC bit not set. r 0x", 0},
        {"CC never set, not checked", {{"board-cc", "never"}}, 0, 0, 0, 0, "CC bit not set. r 0x", 0},
        {"daughter board error three times", {{"cpld-version", "3"}, {"db-fault", "3"}}, 1, -22, 9, 10,
         "DB Configure failed (Error bit is set). CMD:0x", 3},
        {"daughter board error once", {{"cpld-version", "3"}, {"db-fault", "1"}}, 1, 0, 6, 0,
         "DB configured successfully", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        check_pg_cc = c.check;
        plug(0x43, 2, c.knobs);
        u64 took = 0;
        // Uses the timed variant, so a minute of waiting passes as fast as the clock can be
        // advanced and the result doesn't depend on machine load.
        EXPECT_EQ(chip_init_timed(&took), c.rc);
        EXPECT_GE(took, c.min_s * 1000000000ull);
        if (c.max_s) {
            EXPECT_LT(took, c.max_s * 1000000000ull);
        }
        EXPECT_TRUE(fc_log_has(c.line)) << c.line;
        EXPECT_EQ(port_dmesg_count("DB Configure Retry Count "), c.retries);
        // The retry number in the line counts from 0, so a single retry is logged as number 0.
        if (c.retries == 1) {
            EXPECT_TRUE(fc_log_has("DB Configure Retry Count 0 ST:0x"));
        }
        if (c.rc)
            expect_nothing_left();
        restart();
    }
}

TEST_F(Bringup, StartCausesAndTheMiscMark)
{
    const std::string power = "First load of drive 'a' after power cycle";
    const std::string reboot = "First load of drive 'a' after reboot";
    const std::string mark = "HW(drive 'a', ctrlr 0) has not recovered successfully from the previous error state. "
                             "Please do a powercycle to recover from it.(Status 0x4)";

    plug_started(HW_START_POWER_CYCLE, {});
    ASSERT_EQ(chip_init(0, 1), 0);
    EXPECT_TRUE(log_has_line(power));
    // The kept registers are the only thing passed on to the next card, so they and the start
    // cause decide which line it logs.
    auto kept = stop_host();
    plug_started(HW_START_REBOOT, kept);
    ASSERT_EQ(chip_init(0, 1), 0);
    EXPECT_TRUE(log_has_line(reboot));
    kept = stop_host();
    plug_started(HW_START_RELOAD, kept);
    ASSERT_EQ(chip_init(0, 1), 0);
    // A reload is neither a power cycle nor a reboot, so there is no "First load" line at all.
    EXPECT_FALSE(fc_log_has("First load"));
    kept = stop_host();

    /* A freeze's mark outlives reloads and reboots, not a power cycle. */
    plug_started(HW_START_POWER_CYCLE, {}, {{"misc-mark", "0"}});
    EXPECT_EQ(chip_init(0, 1), -38);
    EXPECT_TRUE(log_has_line(mark));
    expect_nothing_left();
    for (hw_start again : {HW_START_RELOAD, HW_START_REBOOT}) {
        SCOPED_TRACE(again);
        // After a failed bring-up there is no record to release, but the registers are still
        // saved, and the mark travels with them.
        kept = stop_host();
        plug_started(again, kept);
        EXPECT_EQ(chip_init(0, 1), -38);
        EXPECT_TRUE(log_has_line(mark));
        expect_nothing_left();
    }
    kept = stop_host();
    // The kept values are handed over here too, mark included, so it is the power cycle that
    // clears it and not an empty start.
    plug_started(HW_START_POWER_CYCLE, kept);
    EXPECT_EQ(chip_init(0, 1), 0);
    EXPECT_FALSE(fc_log_has("has not recovered successfully"));
}

TEST_F(Bringup, TemperatureHookReadsTheHottestController)
{
    plug(0x43, 2);
    ASSERT_EQ(chip_init(0, 1), 0);
    struct nand_st *st = name_to_fc[0];
    ASSERT_EQ(st->temp_hook.card, st);
    ASSERT_EQ(st->temp_hook.fn, nemi_nand_get_temperature);
    s32 k = 0;
    // Called through the hook with the hook's own card pointer, the way its user would. With two
    // controllers the result must be the higher of their readings.
    EXPECT_EQ(st->temp_hook.fn(st->temp_hook.card, &k), 0);
    EXPECT_EQ(k, std::max(fc_temperature_read(&st->fc[0]), fc_temperature_read(&st->fc[1])));

    /* The V1 sensor follows the model's reading. */
    restart();
    // A new card after restart, so the record and hook have to be fetched again; the old pointer
    // is no longer valid.
    plug(0x31);
    ASSERT_EQ(chip_init(0, 1), 0);
    st = name_to_fc[0];
    s32 cool = 0, hot = 0;
    std::string err;
    ASSERT_EQ(hw_knob_set(pc.card, "temp-read", {"320"}, &err), 0) << err;
    EXPECT_EQ(st->temp_hook.fn(st->temp_hook.card, &cool), 0);
    ASSERT_EQ(hw_knob_set(pc.card, "temp-read", {"340"}, &err), 0) << err;
    EXPECT_EQ(st->temp_hook.fn(st->temp_hook.card, &hot), 0);
    // Checks the change and not the absolute value: raising the model from 320 to 340 must raise
    // the reading by 20.
    EXPECT_EQ(hot - cool, 20);
}

}  // namespace

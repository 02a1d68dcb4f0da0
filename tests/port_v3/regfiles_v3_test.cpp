/* A modelled 0x50 card's register files: the files of each level, a failed
 * creation, and what the displays and the sampling factor do through their
 * files. */
#include <gtest/gtest.h>

#include <string>

#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "kplat/atomic.h"
#include "kplat/host.h"
#include "kplat/seq.h"
#include "port/src/regs/pseudo_regs.h"
#include "port/src/io/queues.h"
#include "port_v3/src/geometry_v3.h"
#include "port_v3/src/i2c_v3.h"
#include "port_v3/src/regfiles_v3.h"
#include "v3_card.h"

namespace {

// Each test gets a debug control and a file array for the card's set and another pair for a
// controller's set. The tests choose which sets to create, and TearDown() copes with whichever
// exist.
class RegFilesV3 : public V3CardTest {
protected:
    // Files go first, then the controls they hang on, and last the card and the debug layer, which
    // the base class takes down. The order matters because cleanup still needs st and the
    // controls.
    void TearDown() override
    {
        // The base TearDown() sets st to null, so without a card there are no sets to look for. A
        // set that a test has already removed passes through the cleanup again here.
        if (st) {
            cleanup_gw_pseudo_regs(st);
            for (struct nand_fc &c : st->fc)
                cleanup_fc_pseudo_regs(&c);
        }
        // Null marks a control that up() never registered, for instance when an assertion stopped
        // it early.
        for (struct pxmdebug_ctrl *c : {gw_ctrl, fc_ctrl})
            if (c)
                pxmdebug_unregister(c);
        V3CardTest::TearDown();
    }
    /* A card after geometry discovery and the sensor setup, with debug
     * controls of its own for the two sets. */
    void up(unsigned controllers = 1)
    {
        // plug() supplies the mapped registers that geometry discovery works on, so it has to come
        // first. Discovery runs for every controller, the sensor setup only once, through
        // controller 0.
        plug(controllers);
        for (unsigned i = 0; i < controllers; i++)
            ASSERT_EQ(init_find_gw_geometry(&st->fc[i]), 0);
        ASSERT_EQ(nemi_i2c_setup(fc), 0);
        st->sensors_ok = 1;
        // One bit per controller: 1 gives 0x1 and 2 gives 0x3.
        st->fc_mask = (1u << controllers) - 1;
        st->primary_fc = fc;
        fc->working_meta_mask = 0x3F;
        // These names and the numbers 10 and 11 stay apart from the controls plug() registers,
        // which are ztcporta0 and ztcporta1 with numbers 1 and 2.
        ASSERT_EQ(pxmdebug_register("ztcporta", 0, 3, 10, &gw_ctrl, nullptr), 0);
        ASSERT_EQ(pxmdebug_register("ztcporta0x", 0, 3, 11, &fc_ctrl, nullptr), 0);
    }
    // len goes in as the room in buf and comes back as the length of the listing, so a control
    // without files yields an empty string.
    std::string listing(struct pxmdebug_ctrl *c)
    {
        char buf[1024];
        size_t len = sizeof(buf);
        ztcproc_ls(c, "", buf, &len);
        return std::string(buf, len);
    }
    // The return value of the show callback is the text length. The 64 KiB buffer is static to
    // keep it off the stack, and the string is a copy, so a later call does not disturb an earlier
    // result.
    std::string show(struct vreg *r)
    {
        static char buf[65536];
        return std::string(buf, (size_t)r->show(r, buf, sizeof(buf)));
    }
    // Runs the sequence callback once over a buffer of its own. pos is a by-value parameter, so
    // whatever the callback does to it stays in here.
    std::string seq(struct vreg *r, s64 pos)
    {
        static char buf[65536];
        struct seq_file s;
        plat_seq_init(&s, buf, sizeof(buf));
        r->seq_show(&s, r, &pos);
        return std::string(buf, s.count);
    }

    // Both stay null until up() registers them, which is how TearDown() knows what to unregister.
    struct pxmdebug_ctrl *gw_ctrl = nullptr, *fc_ctrl = nullptr;
    // The registered files live in these arrays, so the arrays belong to the fixture and outlast
    // the test body until TearDown() has removed the files.
    struct vreg gw_files[V3_PSEUDO_REGS] = {}, fc_files[V3_PSEUDO_REGS] = {};
};

TEST_F(RegFilesV3, EachLevelHoldsItsFilesInTableOrder)
{
    up();
    st->gw_pseudo_regs = init_gw_pseudo_regs(st, gw_ctrl, gw_files);
    ASSERT_NE(st->gw_pseudo_regs, nullptr);
    EXPECT_EQ(listing(gw_ctrl), "info\ndieid_persist\ndbghwregs\nms2slinfo\ni2c_sampling_factor\ndiags\n");
    EXPECT_EQ(gw_files[V3G_diags].item_count, 16);
    cleanup_gw_pseudo_regs(st);
    EXPECT_EQ(listing(gw_ctrl), "");

    /* Without the sensor interface there is no sampling factor. */
    struct fc_chip_regs set = {};
    // Filling the set by hand allows the sensor argument of setup_pseudo_registers() to be 0
    // although up() has set sensors_ok.
    set.owner = st;
    set.ctrl = gw_ctrl;
    EXPECT_EQ(setup_pseudo_registers(gw_files, &set, 0, 0), 0);
    EXPECT_EQ(listing(gw_ctrl), "info\ndieid_persist\ndbghwregs\nms2slinfo\ndiags\n");
    // This set is a local that init_gw_pseudo_regs() never saw, so its files are removed through
    // the array while the local still exists.
    cleanup_some_registers2(gw_files, V3_PSEUDO_REGS);

    fc->pseudo_regs = init_fc_pseudo_regs(fc, fc->csr, fc_ctrl, fc_files);
    ASSERT_NE(fc->pseudo_regs, nullptr);
    EXPECT_EQ(listing(fc_ctrl), "info\ngwqueue_req\ngwqueue_resp\ngwqueue_err\ngenericread\ngenericwrite\n");
    EXPECT_EQ(fc_files[FCP_gwqueue_req].item_count, 4096);
    EXPECT_EQ(fc_files[FCP_gwqueue_resp].item_count, 65536 / 2);
    EXPECT_EQ(fc_files[FCP_gwqueue_err].item_count, 2048);
}

TEST_F(RegFilesV3, AFailedCreationRemovesTheWholeSet)
{
    up();
    /* The response ring's snapshot buffer, the set's second one. */
    plat_fail_add({PLAT_FAIL_KMALLOC, 2, QUEUE_RING_BYTES, "", 1});
    // Going through setup_pseudo_registers() directly exposes the error code;
    // init_fc_pseudo_regs() returns only a pointer.
    struct fc_chip_regs set = {};
    set.owner = fc;
    set.ctrl = fc_ctrl;
    set.base = fc->csr;
    // -12 is -ENOMEM. The last argument is 1 for a controller's set and 0 for the card's.
    EXPECT_EQ(setup_pseudo_registers(fc_files, &set, 0, 1), -12);
    EXPECT_EQ(listing(fc_ctrl), "");
    EXPECT_TRUE(v3_logged("Call to setup_pseudo_registers() failed"));
    for (const struct vreg &f : fc_files)
        EXPECT_EQ(f.ctrl, nullptr) << f.name;
}

TEST_F(RegFilesV3, DebugRegistersWithTheirPendingCounts)
{
    up();
    // Pending is the low half minus the high half. 0x00050007 gives 7 - 5 = 2, and 0x00090004
    // gives 4 - 9 = -5, so the difference has to be signed. The 64-bit value at 0x600f0 is split
    // instead: 3 in the upper word, 9 in the lower.
    knob("dbg-reg", {"0x60030", "0x00050007"});
    knob("dbg-reg", {"0x60070", "0x00090004"});
    knob("dbg-reg", {"0x600f0", "0x0000000300000009"});
    /* The HAL's mapping counts, as its map and unmap calls leave them. */
    atomic64_set(&st->hal.maps, 3);
    atomic64_set(&st->hal.unmaps, 2);
    st->gw_pseudo_regs = init_gw_pseudo_regs(st, gw_ctrl, gw_files);
    ASSERT_NE(st->gw_pseudo_regs, nullptr);
    // Compared as a whole, so column padding and the blanks before some line ends count too.
    // Registers no knob has set still get their line, with zeros.
    const std::string want = "Debug mode reg 0x60000                   = 0x00000000\n"
                             "Timeout mode reg 0x60010                 = 0x00000000\n"
                             "Pending SBUF reg 0x60020                 = 0x00000000 (0 / 0) - 0 Pending\n"
                             "Pending CMDS reg 0x60030                 = 0x00050007 (5 / 7) - 2 Pending\n"
                             "Op Stage Count reg 0x60040               = 0x00000000 (0 / 0) - 0 Pending\n"
                             "Depend Count reg 0x60050                 = 0x00000000 (0 / 0) - 0 Pending\n"
                             "Sema Count reg 0x60060                   = 0x00000000 (0 / 0) - 0 Pending\n"
                             "Completion Count reg 0x60070             = 0x00090004 (9 / 4) - -5 Pending\n"
                             "WOW write Count reg 0x600f0              = 0x300000009\n"
                             "WOW write issued                         = 3 \n"
                             "Normal write issued                      = 9 \n"
                             "dbh_pci_maps/unmaps                      = 3/2 \n";
    EXPECT_EQ(show(&gw_files[V3G_dbghwregs]), want);
}

TEST_F(RegFilesV3, DiagsShowTheDaughterCardOnlyWithTwoControllers)
{
    // Every pass builds a complete card and takes it down again, so nothing of the first is left
    // for the second.
    for (unsigned n : {1u, 2u}) {
        SCOPED_TRACE(n);
        up(n);
        st->gw_pseudo_regs = init_gw_pseudo_regs(st, gw_ctrl, gw_files);
        ASSERT_NE(st->gw_pseudo_regs, nullptr);
        std::string text = seq(&gw_files[V3G_diags], 0);
        EXPECT_NE(text.find("Temperature of card = 50 C\n"), std::string::npos) << text;
        EXPECT_NE(text.find("v3 Fpga Temperature of base card = 50 C\n"), std::string::npos);
        EXPECT_NE(text.find("v3 Power of card = 27.000 W\n"), std::string::npos);
        EXPECT_NE(text.find("PE = "), std::string::npos);
        EXPECT_NE(text.find("Dieids of DB0 = "), std::string::npos);
        EXPECT_EQ(text.find("daughter card") != std::string::npos, n == 2);
        /* Past position 0 only the die ids of that daughter board. */
        EXPECT_EQ(seq(&gw_files[V3G_diags], 1).rfind("Dieids of DB1 = ", 0), 0u);
        TearDown();
        // TearDown() has unregistered both controls but keeps the pointers; stale ones would be
        // unregistered a second time.
        gw_ctrl = fc_ctrl = nullptr;
    }
    // The framework calls TearDown() once more after the body, and this gives it a card to take
    // down.
    plug();
}

TEST_F(RegFilesV3, SamplingFactorTakesOneTo65535)
{
    up();
    st->gw_pseudo_regs = init_gw_pseudo_regs(st, gw_ctrl, gw_files);
    ASSERT_NE(st->gw_pseudo_regs, nullptr);
    struct vreg *f = &gw_files[V3G_i2c_sampling_factor];
    EXPECT_EQ(st->i2c_sampling_factor, 16u);
    struct write_case {
        u64 val;
        int rc;
        u64 kept;
    };
    // The rows depend on their order: the refused values 0 and 65536 come first, while the factor
    // is still the 16 that plug() set, and must leave it alone. Both ends of the range follow.
    for (const write_case &c : {write_case{0, -EINVAL, 16}, write_case{65536, -EINVAL, 16},
                                write_case{1, 1, 1}, write_case{65535, 1, 65535}}) {
        SCOPED_TRACE(c.val);
        // The number arrives in val, so the text "x" has no bearing on the result. An accepted
        // write returns the length passed in, here 1.
        EXPECT_EQ(f->write(f, c.val, "x", 1), c.rc);
        EXPECT_EQ(st->i2c_sampling_factor, c.kept);
    }
}

TEST_F(RegFilesV3, ControllerInfoEndsWithCalibrationAndTimers)
{
    up();
    fc->pseudo_regs = init_fc_pseudo_regs(fc, fc->csr, fc_ctrl, fc_files);
    ASSERT_NE(fc->pseudo_regs, nullptr);
    // Each line is searched for on its own, so their order in the text is not checked.
    std::string text = show(&fc_files[FCP_info]);
    for (const char *line : {"HW info:\n", "Geometry:\n", "Calibration Info:\n",
                             "        PCIe Calibration (48K reads)      = 0 ns, 0 cpu cycles\n",
                             "        PCIe Calibration (48K writes)     = 0 ns, 0 cpu cycles\n", "Timer state:\n",
                             "        Timer3(rqs,resp,lastval)          = 0,0,0x0 \n",
                             "        ECC level                         = ecc32 \n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("HW state:"), std::string::npos);
}

} // namespace

/* The debug-register display of a modelled 0x50 card. */
#include <gtest/gtest.h>

#include <string>

#include "diagnostic/vreg.h"
#include "kplat/atomic.h"
#include "port/src/chipregs.h"
#include "port_v3/src/regfiles_v3.h"
#include "v3_card.h"

namespace {

class RegFilesV3 : public V3CardTest {};

TEST_F(RegFilesV3, DebugRegistersWithTheirPendingCounts)
{
    plug();
    knob("dbg-reg", {"0x60030", "0x00050007"});
    knob("dbg-reg", {"0x60070", "0x00090004"});
    knob("dbg-reg", {"0x600f0", "0x0000000300000009"});
    /* The HAL's mapping counts, as its map and unmap calls leave them. */
    atomic64_set(&st->hal.maps, 3);
    atomic64_set(&st->hal.unmaps, 2);
    struct fc_chip_regs set = {};
    set.owner = st;
    struct vreg file = {};
    file.priv = &set;
    char buf[4096];
    int n = hw_regs_show(&file, buf, sizeof(buf));
    ASSERT_GT(n, 0);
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
    EXPECT_EQ(std::string(buf, (size_t)n), want);
}

} // namespace

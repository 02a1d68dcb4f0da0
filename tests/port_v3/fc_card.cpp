/*
 * Plugs a modelled card into slot 0 and gives its first controller a debug control; teardown
 * undoes this in reverse order and copes with a setup that stopped before the control was
 * registered.
 */
#include "fc_card.h"

#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "port/src/regs/chipregs.h"

void FcCardTest::SetUp()
{
    plat_fail_clear();
    plat_dmesg_clear();
    ASSERT_EQ(pxmdebug_init(), 0);
    ASSERT_EQ(hal_card_plug(&card, 0), 0);
    st = card.st;
    fc = &st->fc[0];
    fc->card = st;
    fc->csr = st->csr;
    ASSERT_EQ(pxmdebug_register("a-fc0", 0, 3, 1, &fc->dbg, nullptr), 0);
}

void FcCardTest::TearDown()
{
    plat_fail_clear();
    if (fc && fc->dbg) {
        // Goes before the unregister, because a test's register table is built with this debug
        // control.
        cleanup_fc_chip_regs(fc);
        pxmdebug_unregister(fc->dbg);
    }
    EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
    port_hard_errors_clear();
    hal_card_unplug(&card);
    pxmdebug_exit();
}

#include "v3_up_card.h"

#include "card_msi.h"

#include "busif/htgw.h"
#include "diagnostic/pxmdebug.h"
#include "gen2/hw_ctrl.h"
#include "kplat/host.h"
#include "kplat/irq.h"
#include "kplat/lock.h"
#include "port/enor/enor.h"
#include "port/src/regs/chipregs.h"
#include "port/src/io/gw_list.h"
#include "port/src/module/port_mod.h"
#include "port/src/io/queues.h"
#include "port_v3/src/chip_init_v3.h"

/* The port submodule owns these; this binary has none. */
struct semaphore port_config_mutex[NAND_MAX_GWS];

std::atomic<int> V3Up::default_calls{0};

namespace {

void count_default(void *) { V3Up::default_calls++; }

} // namespace

void V3Up::SetUp()
{
    plat_dmesg_clear();
    plat_fail_clear();
    ASSERT_EQ(pxmdebug_init(), 0);
    default_severity = 6;
    advanced = debug_lock_value;
    enor_module_global_init();
    for (auto &m : port_config_mutex)
        sema_init(&m, 1);
    default_calls = 0;
}

void V3Up::TearDown()
{
    if (HasFailure())
        for (const std::string &l : plat_dmesg_lines())
            printf("  log: %s\n", l.c_str());
    plat_clock_set_speed(1);
    if (st) {
        if (irq_on)
            free_irq(st->pdev->irq, st);
        for (int i = 0; i < st->num_fc; i++) {
            if (st->fc[i].opq)
                cleanup_queue_config(&st->fc[i]);
            init_queue_free_pool(&st->fc[i]);
        }
        chip_release_card(st);
    }
    if (bus_started)
        htgw_exit();
    port_card_unplug(&pc);
    EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
    port_hard_errors_clear();
    pxmdebug_exit();
    default_severity = 3;
    advanced = 0;
    plat_fail_clear();
}

void V3Up::fresh()
{
    TearDown();
    pc = port_card{};
    st = nullptr;
    bus_started = irq_on = false;
    SetUp();
}

struct nand_st *V3Up::up(unsigned controllers)
{
    std::string err;
    EXPECT_EQ(hw_conf_defaults(0x50, &pc.conf, &err), 0) << err;
    pc.conf.serial = "PORTIF01";
    pc.conf.controllers = controllers;
    if (port_card_plug_conf(&pc, 0) || htgw_init()) {
        ADD_FAILURE() << "no card";
        return nullptr;
    }
    bus_started = true;
    int rc = chip_init(0, 1);
    st = name_to_fc[0];
    if (rc || !st) {
        ADD_FAILURE() << "chip_init " << rc;
        return nullptr;
    }
    pci_set_master(st->pdev);
    for (int i = 0; i < st->num_fc; i++) {
        struct nand_fc *fc = &st->fc[i];
        EXPECT_EQ(init_queue_alloc_pool(fc), 0);
        fc_reg_write(fc, FCR_respqueueintrenable, 1);
        st->total_bytes += fc->capacity;
        st->working_slice_mask |= fc->working_mask << (6 * i);
        st->working_meta_mask |= fc->working_meta_mask << (3 * i);
    }
    st->default_intr = {count_default, st};
    st->intr_handler.store(&st->default_intr);
    /* The bus enabled MSI at probe; its hook is the port's to request. */
    EXPECT_EQ(request_irq(st->pdev->irq, card_msi_to_intr_record, 0, "portif", st), 0);
    irq_on = true;
    writeq(1, (u8 __iomem *)st->csr + 0x10110);
    return st;
}

void V3Up::knob(const std::string &name, const std::vector<std::string> &args)
{
    std::string err;
    ASSERT_EQ(hw_knob_set(pc.card, name, args, &err), 0) << name << ": " << err;
}

u32 V3Up::mc_sram(unsigned ctrl, unsigned slice, unsigned chan, unsigned word) const
{
    return hw_ctrl_sram(pc.card, ctrl, slice, chan, word);
}

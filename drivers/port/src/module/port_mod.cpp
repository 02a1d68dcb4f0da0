/* The port submodule's load and unload, its interrupt hook and the higher
 * layer's init callback as the port runs it. */
#include "port/src/module/port_mod.h"

#include "kplat/lock.h"
#include "kplat/mem.h"
#include "kplat/sched.h"

#include "diagnostic/pxm_mgmt.h"
#include "diagnostic/pxmdebug.h"
#include "port/enor/enor.h"
#include "port/src/card/card_types.h"
#include "port/src/bringup/chip_init.h"
#include "port/src/bringup/complete_init.h"
#include "port/src/io/gw_list.h"
#include "port/src/regs/imem.h"
#include "port/src/module/port_api.h"
#include "port/src/module/port_mgmt.h"

const char init_thread_name[] = "init_callback_thread";

/* Registration order; unregistration walks it backwards. */
static const u32 port_devices[] = {0x42, 0x43, 0x41, 0x40, 0x31};

int flash_module_init(void)
{
    port_module_start();
    init_dump_module_params();
    nemi_dump_module_params();

    const struct gw_callbacks cb = {chip_init_lock, chip_complete_init_lock, chip_shutdown_lock,
                                    chip_handle_interrupt_pelorn20};
    int done = 0, rc = 0;
    for (; done < (int)ARRAY_SIZE(port_devices); done++) {
        rc = gw_register_cb(port_devices[done], &cb, nullptr);
        if (rc)
            break;
    }
    if (!rc)
        rc = pxmdebug_register_mgmt_callback(0, corvel_mgmt_fn);
    if (!rc)
        return 0;
    while (done-- > 0)
        gw_unregister_cb(port_devices[done], nullptr);
    enor_module_global_cleanup();
    PXM_ERR(nullptr, "Failed to register callback with bus driver. rc=%d\n", rc);
    return rc;
}

void flash_module_shutdown(void)
{
    int rc = pxmdebug_unregister_mgmt_callback(0, corvel_mgmt_fn);
    for (int i = (int)ARRAY_SIZE(port_devices) - 1; !rc && i >= 0; i--)
        rc = gw_unregister_cb(port_devices[i], nullptr);
    if (rc) {
        PXM_ERR(nullptr, "Failed to unregister callback with bus driver. rc=%d\n", rc);
        return;
    }
    /* NOR-only cards never reach cleanup; nothing else lets go of them. */
    for (u32 g = 0; g < NAND_MAX_GWS; g++) {
        struct nand_st *st = name_to_fc[g];
        if (st && find_gateway_by_id(g) != st)
            chip_release_nor_only(st);
    }
    enor_module_global_cleanup();
}

irqreturn_t chip_handle_interrupt_pelorn20(void *card, int irq, void *dev_id)
{
    (void)irq;
    (void)dev_id;
    struct nand_st *st = (struct nand_st *)card;
    for (u32 i = 0; i < st->num_fc; i++)
        st->fc[i].last_intr_resp_off = st->fc[i].resp_off;
    struct nemi_nand_intr_handler *h = st->intr_handler.load();
    h->handler(h->arg);
    return IRQ_HANDLED;
}

/* ---- Higher-layer callbacks ---------------------------------------------- */

int init_callback_core(u32 gwid, struct nand_st *card)
{
    int rc = init_callback(gwid, card, init_callback_data);
    if (rc)
        PXM_ERR(card->dbg, "Initialization of higher layers of ztcport for drive '%c' failed. rc=%d\n",
                (char)('a' + gwid), rc);
    return rc;
}

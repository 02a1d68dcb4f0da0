/* The third generation's port submodule: its start and end with the bus
 * driver, the card's interrupt hook, and the higher layer's init callback
 * as this port runs it. */
#include "busif/htgw.h"
#include "chip_init_v3.h"
#include "complete_init_v3.h"
#include "diagnostic/pxm_mgmt.h"
#include "diagnostic/pxmdebug.h"
#include "port/enor/enor.h"
#include "port/src/card/card_types.h"
#include "port/src/io/gw_list.h"
#include "port/src/module/port_mod.h"
#include "port_if_v3.h"
#include "port_mgmt_v3.h"

namespace {

constexpr u32 PORT_DEVICE = 0x50;
constexpr u32 MSG_REGISTER_FAILED = 0x4002A;
constexpr u32 MSG_UNREGISTER_FAILED = 0x4002B;
constexpr u32 MSG_NULL_PRIV = 0x40037;

/* The fixed settings this module reads, against their defaults. */
void init_dump_module_params_v3()
{
    const struct {
        const char *name;
        s64 value, deflt;
    } params[] = {
        {"turbo", turbo, 0},
        {"pcie_pkt_size", pcie_pkt_size, 128},
        {"temp_enable", temp_enable, 1},
        {"dieid_check", dieid_check, 1},
    };
    for (const auto &p : params)
        if (p.value != p.deflt)
            PXM_INFO(nullptr, "Module param %s set to 0x%llx\n", p.name, (unsigned long long)p.value);
}

/* Cards the bus will not clean up: listed but never active (partly up),
 * or kept for NOR access. Runs once the bus has let go of the device, so
 * nothing else reaches these cards; port_config_mutex is not taken, since
 * the shutdown takes the bus's global_lock, which comes first. */
void release_orphans()
{
    for (u32 g = 0; g < NAND_MAX_GWS; g++) {
        struct nand_st *st = name_to_fc[g];
        if (st && find_gateway_by_id(g) == st)
            chip_shutdown(st, 1);
        else if (st)
            chip_release_kept(g);
    }
}

} // namespace

const char init_thread_name[] = "ztcport_i_%d";

int flash_module_init(void)
{
    port_module_start();
    init_dump_module_params_v3();
    nemi_dump_module_params();

    const struct gw_callbacks cb = {chip_init_lock, chip_complete_init_lock, chip_shutdown_lock,
                                    chip_handle_interrupt_pelorn20};
    int rc = gw_register_cb(PORT_DEVICE, &cb, nullptr);
    if (!rc) {
        rc = pxmdebug_register_mgmt_callback(0, corvel_mgmt_fn);
        if (rc) {
            /* The bus has brought the cards up by now; what it does not
             * shut down itself goes with it. */
            gw_unregister_cb(PORT_DEVICE, nullptr);
            release_orphans();
        }
    }
    if (rc) {
        enor_module_global_cleanup();
        PXMDEBUG_LOG(nullptr, 3, 'E', 0, MSG_REGISTER_FAILED, "", "Failed to register callback with bus driver. rc=%d\n",
                     rc);
        return rc;
    }
    return 0;
}

void flash_module_shutdown(void)
{
    int rc = pxmdebug_unregister_mgmt_callback(0, corvel_mgmt_fn);
    if (!rc)
        rc = gw_unregister_cb(PORT_DEVICE, nullptr);
    if (rc) {
        PXMDEBUG_LOG(nullptr, 3, 'E', 0, MSG_UNREGISTER_FAILED, "",
                     "Failed to unregister callback with bus driver. rc=%d\n", rc);
        return;
    }
    release_orphans();
    enor_module_global_cleanup();
}

irqreturn_t chip_handle_interrupt_pelorn20(void *card, int irq, void *dev_id)
{
    (void)irq;
    (void)dev_id;
    struct nand_st *st = (struct nand_st *)card;
    if (!st) {
        PXMDEBUG_LOG(nullptr, 3, 'E', 0, MSG_NULL_PRIV, "", "ISR : NULL priv recieved\n");
        return IRQ_NONE;
    }
    /* One latched word per controller: the port's slice count is the
     * card's controller count. */
    for (u32 i = 0; i < st->num_fc; i++)
        st->fc[i].last_intr_resp_off = st->fc[i].resp_off;
    struct nemi_nand_intr_handler *h = st->intr_handler.load();
    if (h && h->handler)
        h->handler(h->arg);
    return IRQ_HANDLED;
}

int init_callback_core(u32 gwid, struct nand_st *card)
{
    int rc = init_callback(gwid, card, init_callback_data);
    if (rc)
        PXM_ERR(card->dbg, "SN %s: CRITICAL. Initialization of higher layers of ztcport for drive '%s' failed. rc=%d\n",
                card->serial, card->name, rc);
    return rc;
}

/* The port submodule's load and unload, the bus callbacks and the higher
 * layer's init and cleanup callbacks. */
#include "port_mod.h"

#include "kplat/lock.h"
#include "kplat/mem.h"
#include "kplat/sched.h"

#include "diagnostic/pxm_mgmt.h"
#include "diagnostic/pxmdebug.h"
#include "port/enor/enor.h"
#include "card_types.h"
#include "chip_init.h"
#include "complete_init.h"
#include "gw_list.h"
#include "imem.h"
#include "port_api.h"
#include "port_mgmt.h"

struct semaphore port_config_mutex[NAND_MAX_GWS];
struct semaphore port_callback_mutex;
u64 active_busif_priv[NAND_MAX_GWS];

nemi_nand_init_cb_t init_callback;
void *init_callback_data;
nemi_nand_cleanup_cb_t cleanup_callback;

/* Registration order; unregistration walks it backwards. */
static const u32 port_devices[] = {0x42, 0x43, 0x41, 0x40, 0x31};

int flash_module_init(void)
{
    sema_init(&port_callback_mutex, 1);
    for (auto &m : port_config_mutex)
        sema_init(&m, 1);
    ztc_gwucode_init();
    ztcfw_init();
    enor_module_global_init();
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

int chip_init_lock(u32 gwid)
{
    if (gwid >= NAND_MAX_GWS)
        return -EINVAL;
    down(&port_config_mutex[gwid]);
    int rc = chip_init(gwid, 0);
    if (!rc) {
        if (!find_gateway_by_priv(gwid)) {
            PXM_ERR(nullptr, "Could not find drive %p in the list of drives\n", (void *)(uintptr_t)gwid);
            rc = -ENOENT;
        } else {
            active_busif_priv[gwid] = gwid;
        }
    }
    up(&port_config_mutex[gwid]);
    return rc;
}

int chip_complete_init_lock(u32 gwid)
{
    if (gwid >= NAND_MAX_GWS)
        return -EINVAL;
    down(&port_config_mutex[gwid]);
    int rc = chip_complete_init(gwid, 0);
    up(&port_config_mutex[gwid]);
    return rc;
}

int chip_shutdown_lock(u32 gwid)
{
    if (gwid >= NAND_MAX_GWS)
        return -EINVAL;
    down(&port_config_mutex[gwid]);
    /* Looked up under the mutex: a restart that held it may have replaced
     * or freed the card. */
    struct nand_st *st = find_gateway_by_priv(gwid);
    if (!st) {
        up(&port_config_mutex[gwid]);
        return -ENOENT;
    }
    nemi_nand_cleanup_cb_t cb = READ_ONCE(cleanup_callback);
    if (cb) {
        int rc = cb(gwid);
        if (rc) {
            up(&port_config_mutex[gwid]);
            return rc;
        }
    }
    active_busif_priv[st->gw_id] = 0;
    chip_shutdown(st, 0);
    up(&port_config_mutex[gwid]);
    return 0;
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

int init_callback_thread(void *arg)
{
    struct init_thread_slot *slot = (struct init_thread_slot *)arg;
    int rc = init_callback_core(slot->gwid, slot->card2);
    slot->done = 1;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop() || signal_pending(current))
            break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
    return rc;
}

int nemi_nand_chip_register_init_callback(nemi_nand_init_cb_t cb, void *data)
{
    struct init_thread_slot *slots =
        (struct init_thread_slot *)kzalloc(sizeof(*slots) * NAND_MAX_GWS, GFP_KERNEL);
    if (!slots) {
        PXM_ERR(nullptr, "Memory allocation failed while registering init callback\n");
        return -ENOMEM;
    }
    if (!cb) {
        kfree(slots);
        return -EINVAL;
    }
    if (down_interruptible(&port_callback_mutex)) {
        kfree(slots);
        return -EINTR;
    }
    if (init_callback) {
        up(&port_callback_mutex);
        kfree(slots);
        return -EEXIST;
    }
    init_callback = cb;
    init_callback_data = data;
    PXM_INFO(nullptr, "Chip Init Callback Registered\n");

    bool threads = true;
    for (u32 g = 0; g < NAND_MAX_GWS; g++) {
        if (!fc_gateway_is_ready(g))
            continue;
        struct nand_st *st = find_gateway_by_id(g);
        if (!st) {
            PXM_ERR(nullptr, "Invalid drive pointer....failed to hook\n");
            continue;
        }
        PXM_INFO(nullptr, "Found drive %p\n", (void *)st);
        struct init_thread_slot *s = &slots[g];
        s->gwid = g;
        s->card = st;
        s->card2 = st;
        s->done = 0;
        s->thread = nullptr;
        if (!threads) {
            init_callback_core(g, st);
            continue;
        }
        struct task_struct *t = kthread_create(init_callback_thread, s, "init_callback_thread");
        if (IS_ERR(t)) {
            char name[TASK_COMM_LEN];
            snprintf(name, sizeof(name), "ztcport_i_%d", g);
            PXM_INFO(nullptr, "Failed creating kthread '%s'. rc=%ld\n", name, PTR_ERR(t));
            threads = false;
            init_callback_core(g, st);
            continue;
        }
        wake_up_process(t);
        s->thread = t;
    }
    for (u32 g = 0; g < NAND_MAX_GWS; g++) {
        if (!slots[g].thread)
            continue;
        while (!slots[g].done)
            msleep(1000);
        kthread_stop(slots[g].thread);
    }
    up(&port_callback_mutex);
    kfree(slots);
    return 0;
}

void nemi_nand_chip_unregister_init_callback(void)
{
    down(&port_callback_mutex);
    init_callback = nullptr;
    up(&port_callback_mutex);
    PXM_INFO(nullptr, "Chip Init Callback UnRegistered\n");
}

int nemi_nand_chip_register_cleanup_callback(nemi_nand_cleanup_cb_t cb)
{
    if (!cb)
        return -EINVAL;
    if (down_interruptible(&port_callback_mutex))
        return -EINTR;
    if (cleanup_callback) {
        up(&port_callback_mutex);
        return -EEXIST;
    }
    cleanup_callback = cb;
    up(&port_callback_mutex);
    PXM_INFO(nullptr, "Chip Cleanup Callback Registered\n");
    return 0;
}

void nemi_nand_chip_unregister_cleanup_callback(void)
{
    down(&port_callback_mutex);
    cleanup_callback = nullptr;
    up(&port_callback_mutex);
}

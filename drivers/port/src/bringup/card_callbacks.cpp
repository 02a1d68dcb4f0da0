/* Every generation's card callbacks under the card's port_config_mutex,
 * and the registry of the higher layer's init and cleanup callbacks with
 * the threads that serve cards already up at registration. */
#include "port/src/module/port_mod.h"

#include "kplat/lock.h"
#include "kplat/mem.h"
#include "kplat/sched.h"

#include "port/src/bringup/chip_init.h"
#include "port/src/bringup/complete_init.h"
#include "diagnostic/pxmdebug.h"
#include "port/src/io/gw_list.h"
#include "port/src/regs/imem.h"
#include "port/enor/enor.h"

// One binary semaphore per gateway. Bring-up, complete init and shutdown of one card exclude each
// other, while different cards can proceed in parallel.
struct semaphore port_config_mutex[NAND_MAX_GWS];
struct semaphore port_callback_mutex;
u64 active_busif_priv[NAND_MAX_GWS];

// Non-null means registered. Changed under port_callback_mutex.
nemi_nand_init_cb_t init_callback;
void *init_callback_data;
nemi_nand_cleanup_cb_t cleanup_callback;

// Has to run before any other function here, since they all take semaphores that are set up in
// this one.
void port_module_start(void)
{
    sema_init(&port_callback_mutex, 1);
    for (auto &m : port_config_mutex)
        sema_init(&m, 1);
    ztc_gwucode_init();
    ztcfw_init();
    enor_module_global_init();
}

int chip_init_lock(u32 gwid)
{
    if (gwid >= NAND_MAX_GWS)
        return -EINVAL;
    down(&port_config_mutex[gwid]);
    int rc = chip_init(gwid, 0);
    if (!rc) {
        // A successful chip_init must also have put the card on the gateway list; if the lookup
        // fails, the caller gets -ENOENT and no active entry is recorded.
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
    // Loaded once, so the test and the call use the same pointer even if the callback is
    // unregistered in between; port_callback_mutex is not held here.
    nemi_nand_cleanup_cb_t cb = READ_ONCE(cleanup_callback);
    if (cb) {
        // Runs with the card's port_config_mutex held, so the callback must not call the _lock
        // functions for this gateway. A nonzero result vetoes the shutdown and the card stays up.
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

/* ---- Higher-layer callbacks ---------------------------------------------- */

int init_callback_thread(void *arg)
{
    struct init_thread_slot *slot = (struct init_thread_slot *)arg;
    int rc = init_callback_core(slot->gwid, slot->card2);
    // Tells the registering thread that the callback has returned. The thread then stays alive
    // until kthread_stop, which needs a task that still exists.
    slot->done = 1;
    for (;;) {
        // The state is set before the stop test, so a wake-up arriving between the test and
        // schedule() is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop() || signal_pending(current))
            break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
    return rc;
}

// Returns after the callback has run for each ready card that was found. The callbacks' own
// results are not passed on: 0 means registered.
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
    // init_callback_core is handed just the gateway and the card, so the callback and its data go
    // into the globals before any card is served.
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
        // After the first failed thread creation the remaining cards are served one after another
        // in this thread.
        if (!threads) {
            init_callback_core(g, st);
            continue;
        }
        struct task_struct *t = kthread_create(init_callback_thread, s, init_thread_name, g);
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
    // The threads run side by side, so the wait is set by the slowest callback, checked once a
    // second. Slots of skipped gateways have a null thread from kzalloc.
    for (u32 g = 0; g < NAND_MAX_GWS; g++) {
        if (!slots[g].thread)
            continue;
        while (!slots[g].done)
            msleep(1000);
        kthread_stop(slots[g].thread);
    }
    up(&port_callback_mutex);
    // The threads work on pointers into slots, so the array may go only after every one of them
    // has been stopped.
    kfree(slots);
    return 0;
}

// Waits for a registration in progress, including the callbacks it runs. The data pointer stays
// until the next registration overwrites it.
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

// Does not wait for a cleanup call already under way, as chip_shutdown_lock does not take this
// mutex.
void nemi_nand_chip_unregister_cleanup_callback(void)
{
    down(&port_callback_mutex);
    cleanup_callback = nullptr;
    up(&port_callback_mutex);
}

/* The port submodule: load and unload, the bus callbacks of each card
 * (init, complete init, cleanup, interrupt) and the higher layer's per-card
 * init and cleanup callbacks. */
#pragma once

#include "port/src/io/nand.h"

/* Per gateway id: serialises a card's init, complete init, cleanup and
 * management requests. Lock order: the bus interface's global_lock first,
 * then this one, then the higher layer's per-card locks. The bus holds
 * global_lock around the card callbacks that take this mutex; a module-0
 * request takes global_lock (gw_lock_interruptible) before this mutex and
 * calls the bus with lock flag 0, so no path waits for global_lock while
 * holding it. */
extern struct semaphore port_config_mutex[NAND_MAX_GWS];
/* Serialises (un)registration of the higher layer's callbacks. */
extern struct semaphore port_callback_mutex;
/* Bus private value of each card whose init succeeded; 0 otherwise. */
extern u64 active_busif_priv[NAND_MAX_GWS];

typedef int (*nemi_nand_init_cb_t)(u32 gwid, struct nand_st *card, void *data);
typedef int (*nemi_nand_cleanup_cb_t)(u32 gwid);

/* The higher layer's callbacks; complete init calls init_callback for a
 * card that becomes ready after registration. */
extern nemi_nand_init_cb_t init_callback;
extern void *init_callback_data;
extern nemi_nand_cleanup_cb_t cleanup_callback;

/* One slot of a registration's work table. */
struct init_thread_slot {
    u32 gwid;
    struct nand_st *card;
    struct nand_st *card2;
    std::atomic<u32> done;
    struct task_struct *thread;
};

/* The start both generations' ports make first: the callback and per-card
 * mutexes, the microcode and firmware tables, the NOR layer's globals. */
void port_module_start(void);

int flash_module_init(void);
void flash_module_shutdown(void);

int chip_init_lock(u32 gwid);
int chip_complete_init_lock(u32 gwid);
int chip_shutdown_lock(u32 gwid);
/* isr_priv is the card's nand_st; always handled. */
irqreturn_t chip_handle_interrupt_pelorn20(void *card, int irq, void *dev_id);

extern "C" {
ZTC_EXPORT int nemi_nand_chip_register_init_callback(nemi_nand_init_cb_t cb, void *data);
ZTC_EXPORT void nemi_nand_chip_unregister_init_callback(void);
ZTC_EXPORT int nemi_nand_chip_register_cleanup_callback(nemi_nand_cleanup_cb_t cb);
ZTC_EXPORT void nemi_nand_chip_unregister_cleanup_callback(void);
}

/* Each generation's own: the callback's run for one card, with its failure
 * line, and the name of the threads a registration starts (a format that
 * may take the gateway id). */
int init_callback_core(u32 gwid, struct nand_st *card);
extern const char init_thread_name[];
int init_callback_thread(void *slot);

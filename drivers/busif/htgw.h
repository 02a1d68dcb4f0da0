/* The bus interface: the one PCI driver of the cards, the 24 gateway slots,
 * the generation modules' callbacks per PCI device id with their per-card
 * threads, interrupt forwarding and the module-6 management requests. */
#pragma once

#include "kplat/kernel.h"
#include "kplat/uaccess.h"

#define GW_MAX_ENTRIES 24
#define GW_MAX_CALLBACKS 6

/* gw_entry flags */
#define GW_FLAG_PRESENT 0x1
#define GW_FLAG_INITIALISED 0x2
#define GW_FLAG_IRQ 0x4

#define HTGW_DRIVER_NAME "ztcinit"
#define HTGW_RELEASE "1.0.0"
#define HTGW_BUILD "1"
#define HTGW_FEATURE_ID 8
/* Driver data of the table entries whose second region is aligned down. */
#define HTGW_ALIGN_REGION2 0x20
#define HTGW_REGION2_ALIGN (32ULL << 20)

/* A card's parameters as gw_get_params hands them out. */
struct gw_params {
    s32 gwid;
    u8 revision;
    u16 busdevfn;
    u16 region2_index;
    u64 bar0_start, bar0_len;
    u64 region2_start, region2_len;
    struct pci_dev *pci_dev;
    u32 dma_bits;
};

typedef irqreturn_t (*gw_isr_t)(void *isr_priv, int irq, void *dev_id);

/* What a generation module registers for a PCI device id. */
struct gw_callbacks {
    int (*init)(u32 gwid);
    int (*complete_init)(u32 gwid);
    int (*cleanup)(u32 gwid);
    gw_isr_t isr;
};

struct gw_cb_rec {
    u32 device;                     /* 0: free */
    void *arg;
    struct gw_callbacks fn;
    atomic_t refcount;
};

struct gw_entry {
    std::atomic<void *> isr_priv;   /* read by the interrupt handler */
    u32 flags;
    u32 msi;
    std::atomic<struct gw_cb_rec *> cb;
    const struct pci_device_id *id;
    struct gw_params params;
};

extern "C" {
ZTC_EXPORT int gw_get_params(u32 gwid, struct gw_params *out, int lock);
ZTC_EXPORT int gw_register_cb(u32 device, const struct gw_callbacks *cb, void *arg);
ZTC_EXPORT int gw_unregister_cb(u32 device, void *arg);
ZTC_EXPORT int gw_set_isr_priv(u32 gwid, void *isr_priv, int lock);
/* A generation module whose card went down on its own (a restart that did
 * not come back): the slot follows, line freed, isr_priv and bits 2 and 1
 * cleared, so stop, removal and unregistration see a card that is not up.
 * -EINVAL for an empty slot. */
ZTC_EXPORT int gw_card_down(u32 gwid, int lock);
/* global_lock for a generation module's own request that reaches the slot
 * while it holds its card lock (the lock order below). -EINTR when
 * interrupted. */
ZTC_EXPORT int gw_lock_interruptible(void);
ZTC_EXPORT void gw_unlock(void);
ZTC_EXPORT int busif_get_pci_props(struct pci_dev *pdev, u16 *devsta, u16 *lnksta);
}

int htgw_init(void);
void htgw_exit(void);
int htgw_init_one(struct pci_dev *pdev, const struct pci_device_id *id);
void htgw_remove_one(struct pci_dev *pdev);
void htgw_cleanup_part1_unlocked(struct gw_entry *e);
int htgw_init_part2_unlocked(struct gw_entry *e, struct gw_cb_rec *cb);
int htgw_cleanup_part2_unlocked(struct gw_entry *e);
irqreturn_t gateway_intr_handler(int irq, void *dev_id);
int rhook_gw_info(struct vreg *r, char *buf, size_t len);
int busif_mgmt_fn(void __user *buf, unsigned long len, int compat);
/* "a".."z", then two letters; out holds at least 3 bytes. */
void htgw_drive_name(int gwid, char *out);

/* Inside the base module only. */
extern struct gw_entry *gwtable[GW_MAX_ENTRIES];
extern struct gw_cb_rec cbtable[GW_MAX_CALLBACKS];
/* Lock order: global_lock first, then any lock of a generation module
 * (the port's port_config_mutex). Registration, unregistration, probe
 * clean-up, removal and module-6 requests hold it while the callbacks take
 * the card locks; a generation module's own request that needs both takes
 * it first with gw_lock_interruptible and passes lock flag 0 inside. */
extern struct semaphore global_lock;
extern wait_queue_head_t thread_sync_wq;
extern struct pxmdebug_ctrl *global_debugctrl;
/* Finds the record of a device id with a use taken, or null; under global_lock. */
struct gw_cb_rec *htgw_find_cb(u32 device);
void htgw_put_cb(struct gw_cb_rec *cb);
/* Detaches a card whose cleanup refused from the record or slot going away:
 * line freed, isr_priv and bits 2 and 1 cleared; under global_lock. */
void htgw_drop_refused(struct gw_entry *e, int rc);
/* Frees the line, then clears isr_priv: free_irq waits for a handler in
 * flight, which must still see its card. Under global_lock. */
void htgw_release_line(struct gw_entry *e);

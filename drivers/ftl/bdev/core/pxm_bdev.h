/* The block front end's device object, the module-wide table of devices,
 * the reference lock that guards each object, and the statistics record of
 * its "bdev" register file. */
#pragma once

#include <atomic>

#include "diagnostic/vreg.h"
#include "ftl/bdev/bd_path.h"
#include "ftl/bdev/io/bdev_handoff.h"
#include "ftl/src/core/btu_files.h"
#include "kplat/kernel.h"
#include "kplat/lock.h"
#include "kplat/reboot.h"
#include "ndm/zone_svc.h"

struct btu_device;
struct pxmdebug_ctrl;
struct gendisk;
struct request_queue;
struct block_device;
struct bio;
struct ioctx;
struct nio;
struct split_pool;
struct dw_aggr_dev;
struct bdev_stats;
struct usb_dev;
struct raid_state;

#define BDEV_MAX_CARDS 24
#define BDEV_MAX_ZONES 2
#define BDEV_MAX_SLOTS (BDEV_MAX_CARDS * BDEV_MAX_ZONES)
#define BDEV_STATS_WORDS 49
#define BDEV_DBUF_SIZE 0x400000
#define BDEV_FEATURE_ID 16
#define BDEV_SERVICE_NIOS 64
#define BDEV_MAX_USB_CTX 4

/* Readers and one writer, never waited for: count 0 free, n > 0 readers,
 * -1 exclusive. */
struct nemi_ref_lock {
    spinlock_t lock;
};

/* Words of the statistics record other code names. */
enum bdev_stat_word {
    BST_RD_RECEIVED = 0, BST_RD_PROCESSED = 1, BST_RD_FAILED = 2, BST_BYTES_READ = 3, BST_BYTES_RD_FAILED = 4,
    BST_RR_RECEIVED = 5, BST_RR_PROCESSED = 6, BST_RR_FAILED = 7, BST_BYTES_READ_RMW = 8,
    BST_WR_RECEIVED = 10, BST_WR_PROCESSED = 11, BST_WR_FAILED = 12, BST_WR_RESUBMITTED = 13,
    BST_BYTES_WRITTEN = 14, BST_BYTES_WR_FAILED = 15, BST_BYTES_PADDED = 16, BST_NIO_ALLOC = 17,
    BST_NIO_FREED = 18, BST_RAID_BIO_RECOVERED = 19, BST_RAID15_BLOCKS = 20, BST_RAID_RECOVERED = 21,
    BST_USB_FIRST_COPY = 22, BST_USB_SECOND_COPY = 23, BST_USB_NO_COPY = 24,
    BST_COND_REF = 25, BST_COND_SUCCESS = 26, BST_COND_MISMATCH = 27, BST_UPD_FAIL_BASE = 28,
    BST_DPP_RECOVERED = 36, BST_DPP_BIO_RECOVERED = 37, BST_BBR_READS = 39, BST_TRY_ALLOC_FAILED = 41,
    BST_BIO_SPLIT = 42,
    BST_LARGE_IO_FC = 43, BST_WTHRU_NIO_FREE = 44, BST_DW_NIO_FREE = 45, BST_ADMIN_OFFLINE_FC = 46,
    BST_CACHE_DPP_DELETE = 47, BST_CACHE_RAID_DELETE = 48,
};

struct bdev_stats {
    std::atomic<u64> w[BDEV_STATS_WORDS];
};

/* Counters are read without a lock; relaxed adds keep them whole. */
static inline void bdev_stat_add(struct bdev_stats *s, u32 w, u64 v)
{
    s->w[w].fetch_add(v, std::memory_order_relaxed);
}

struct pxm_bdev {
    struct gendisk *disk;
    struct request_queue *queue;
    struct block_device *bdev_handle;
    s32 blk_major;
    s32 cdev_major;
    int (*make_request_no_inc)(struct request_queue *q, struct bio *bio);
    wait_queue_head_t drain_wq;
    std::atomic<s32> outstanding_io;
    struct ndm_zone *zone;
    struct btu_device *ftl;
    void *ns_mgr;
    struct ndm_zone_params params;
    u32 num_planes;
    s32 max_io_bytes;
    u32 dus_x_wb_4k;
    u64 ftl_block;
    u64 app_block_size;
    u64 ftl_sector;
    u64 logical_size;
    u32 app_reserved_bytes;
    u32 data_attr_type;
    struct nemi_ref_lock ref_lock;
    std::atomic<s32> realign_busy;
    s32 ref_count;
    u32 ecc_reserved;
    u32 dw_spare_blocks;
    u32 ecc_blocks_per_wp;
    u32 ecc_reserved_bytes;
    u32 dw_unused_fb;
    u32 raid;
    u32 raid55_dw;
    u32 api_mode;
    s32 sector_shift;
    s32 block_sector_shift;
    u64 block_sector_mask;
    s32 block_shift;
    u64 block_mask;
    u32 wb_bytes;
    s32 blocks_per_wb_shift;
    u32 wb_data_bytes;
    s32 wb_data_blocks;
    s32 read_blocks_per_block;
    u32 dw_planes;
    s32 dw_planes_shift;
    u32 dw_groups;
    /* Delayed-write aggregation (its own record, made by dw_aggr_init),
     * and the whole-block write entry it installs; none before. */
    struct dw_aggr_dev *dwa;
    void (*write_entry)(struct pxm_bdev *bd, u32 ns, struct bdev_stats *stats, struct ioctx *ctx, u64 arrival,
                        u32 credit_held, u32 attr);
    u32 max_io_sectors;
    u8 dw_dppbuf_pool;
    u8 wthru_dppbuf_pool;
    u32 usb_ctx_count;
    /* DW-Start and DW-Commit nios of the sector writes; a set bit is free. */
    struct nio *service_nios[BDEV_SERVICE_NIOS];
    spinlock_t service_nio_lock;
    wait_queue_head_t service_nio_wq;
    std::atomic<u64> service_nio_free;
    u32 usbs_per_wb;
    /* Sector-write contexts and counters (made by bdev_usb_init). */
    struct usb_dev *usbw;
    struct semaphore app_data_sem;
    struct semaphore wthru_sem;
    std::atomic<s32> state;
    s32 state_err_code;
    std::atomic<s32> force_io_error;
    u32 full_out[2];
    u32 media_changed;
    u32 io_structs_up;
    struct pxmdebug_ctrl *dbg;
    s32 dbuf;
    struct pxmdebug_ctrl *dbg_usb;
    s32 dbuf_usb;
    struct vreg bdev_reg;
    struct vreg diags_reg;
    struct vreg configs_reg;
    struct bdev_stats stats;
    u64 dram_reqd;
    struct handoff handoff;
    struct split_pool *split;
    /* Read recovery's nios and buffers, with RAID on. */
    struct raid_state *rrs;
    /* What the map dump's block side reads of the device. */
    struct pxm_bdev_ftl dump;
};

struct ftl_global_state {
    spinlock_t lock;
    struct notifier_block reboot_nb;
    struct pxm_bdev *devices[BDEV_MAX_SLOTS];
};

extern struct ftl_global_state ftl_gs;
extern int init_drive;
extern char *drive_name;
extern int dbglvl;

/* ---- Reference lock (each a try: -EBUSY at once) ------------------------- */
void nemi_ref_lock_init(struct pxm_bdev *bd);
int try_dev_read_lock(struct pxm_bdev *bd);
void dev_read_unlock(struct pxm_bdev *bd);
int try_upgrade_to_dev_write_lock(struct pxm_bdev *bd);
void downgrade_to_dev_read_lock(struct pxm_bdev *bd);
/* Read reference then upgrade; a failed upgrade drops the reference. */
int try_dev_write_lock(struct pxm_bdev *bd);
void dev_write_unlock(struct pxm_bdev *bd);

int get_zone_status(u32 card, u32 zone);
struct pxm_bdev *os_major_to_locked_dev(int major);
int get_pxm_bdev(u32 card, u32 zone, struct pxm_bdev **out);
struct pxm_bdev *get_bdev_instance(u32 card, u32 zone);
/* Slot of (card, zone), or -1 outside the table. */
int bdev_slot(u32 card, u32 zone);

/* ---- Accounting ------------------------------------------------------------ */
/* internal: the FTL's own request, let through a forced shutdown. */
int bd_inc_io_count(struct pxm_bdev *bd, bool internal);
void bd_dec_io_count(struct pxm_bdev *bd);
int pxm_bdev_set_force_io_error_on(struct pxm_bdev *bd);
int pxm_bdev_set_force_io_error_off(struct pxm_bdev *bd);
int bdev_stats_write(struct vreg *r, u64 val, const char *buf, size_t len);
int bdev_stats_show(struct seq_file *s, struct vreg *r, s64 *pos);
void bdev_get_usr_stats(struct pxm_bdev *bd, u64 *rd, u64 *wr);
int init_bd(void);
void deinit_bd(void);
extern std::atomic<u32> num_put_blocks;
extern std::atomic<s32> bd_thread_sync;
extern wait_queue_head_t bd_thread_sync_wq;

/* ---- Attach and detach ----------------------------------------------------- */
int add_one_device(struct ndm_zone *zone, u32 card, u32 zone_id, void *ctx, u32 changed);
int upgrade_to_full_ftl(struct pxm_bdev *bd);
int post_attach_initializations(struct pxm_bdev *bd);

void post_attach_deinitializations(struct pxm_bdev *bd);
/* Delayed-write groups and sector-write contexts that the pools left
 * after the reserve allow (g: most DUs sharing a write group). */
void bdev_sector_write_budget(u32 num_dus, u32 erase_dus, u32 g, bool spl_dw, u32 dw_planes, u32 *groups,
                              u32 *ctxs);
int bdev_usb_init(struct pxm_bdev *bd);
void bdev_usb_deinit(struct pxm_bdev *bd);
int dev_init_complete(u32 card, u32 zone_id, struct ndm_dev *dev);
int remove_one_device(struct ndm_zone *zone, u32 card, u32 zone_id);
void remove_all_devices(struct ftl_global_state *gs);
int cleanup_one_device_thread_fn(void *arg);
int downgrade_to_limited_ftl(struct pxm_bdev *bd, int target);
void shutdown_limited_ftl(struct pxm_bdev *bd);
/* "supported_configs" and "bdev", then the rings and the two controls. */
void bdev_remove_files(struct pxm_bdev *bd);
void bdev_remove_controls(struct pxm_bdev *bd);
void bdev_deinit_full_ftl(struct pxm_bdev *bd);
/* The FTL's force-commit callback: what bit 1 delayed writes, bit 0
 * sector writes. */
int bdev_force_commit(void *arg, u32 pool, u32 what, u32 force);
/* The bad-block handler's callbacks, registered when the full stage is up
 * and cleared only after the handler's thread has stopped. */
void bdev_register_ftl_callbacks(struct pxm_bdev *bd);
void bdev_unregister_ftl_callbacks(struct pxm_bdev *bd);
void realign_write_completion_callback(void *bd, u32 mask, u32 pbn, const u8 *status);
/* Slots a teardown could not lock and gave back; exit retries them. */
u32 bdev_devices_left(void);

/* Tries of the teardown thread's exclusive lock, and the sleep between. */
#define BDEV_TEARDOWN_TRIES 11
#define BDEV_TEARDOWN_SLEEP_MS 1000
#define BDEV_WAIT_TICKS 500

/* ---- Drive submodule ------------------------------------------------------- */
int pxm_module_init(void);
void pxm_module_exit(void);
int ftl_mgmt_fn(void __user *buf, unsigned long len, int compat);
int ftl_notify_reboot(struct notifier_block *nb, unsigned long event, void *data);
/* The scheduler's offline and mark-sub-channel-bad callbacks; loc is
 * {sub-channel, bit index}. */
int pxm_bdev_offline_callback(u32 card, u32 zone_id);
int mark_schan_bad_in_zone(u32 card, u32 zone_id, u32 *loc);

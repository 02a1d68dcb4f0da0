/* The front end's own block layer: queues and their limits, handles,
 * bios, disks and the block majors of the cards, one emulated adapter per
 * major with a target per disk. */
#pragma once

#include <atomic>

#include "ftl/bdev/blk/bio.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "kplat/fs.h"
#include "kplat/list.h"

/* Declares the objects that stand for a zone's block device and the calls that manage them. A
   handle points to its disk, and the disk to its queue, operations and owning device. Each major
   has a record in blockDevices whose targets are indexed by first_minor / minors, while
   major_table counts the zones that share a card's major. */
#define BDEV_MAX_MAJOR 254
#define BDEV_TARGETS 256
/* Also the distance between the first minors of a card's zones, so zone z becomes target z. */
#define BDEV_MINORS 256
#define DISK_NAME_LEN 32

typedef int (*make_request_fn)(struct request_queue *q, struct bio *bio);

struct request_queue {
    spinlock_t lock;
    struct list_head work;
    make_request_fn make_request;
    void *queuedata;
    /* In 512-byte sectors. blk_queue_max_sectors holds this one to 1024 at most, while
       max_hw_sectors keeps a larger value. */
    u32 max_sectors;
    u32 max_hw_sectors;
    u32 max_phys_segments;
    u32 max_hw_segments;
    u64 bounce_pfn;
    u32 hardsect_size;
    u32 ra_pages;
};

/* One handle per device number, found by bd_dev on a single list and not reference counted. */
struct block_device {
    dev_t bd_dev;
    struct gendisk *bd_disk;
    /* Set by check_disk_change after a media change on a disk with more than one minor. */
    u32 bd_invalidated;
    struct inode *bd_inode;
    struct list_head link;
};

struct block_device_operations;

struct gendisk {
    u32 major;
    u32 first_minor;
    u32 minors;
    char disk_name[DISK_NAME_LEN];
    const struct block_device_operations *fops;
    struct request_queue *queue;
    void *private_data;
    /* In 512-byte sectors, whatever the queue's hardsect_size is. */
    std::atomic<u64> capacity;
    u32 policy;
};

struct block_device_operations {
    int (*open)(struct block_device *bdev, struct file *file);
    int (*release)(struct block_device *bdev);
    int (*ioctl)(struct block_device *bdev, unsigned int cmd, unsigned long arg);
    /* Takes up a place in positional initialisers, so removing it would shift the handlers after
       it. */
    void *spare[3];
    int (*media_changed)(struct gendisk *disk);
    int (*revalidate_disk)(struct gendisk *disk);
    int (*getgeo)(struct block_device *bdev, struct hd_geometry *geo);
    struct module *owner;
};

struct hd_geometry {
    u8 heads;
    u8 sectors;
    u16 cylinders;
    unsigned long start;
};

/* A target of a major's adapter: one per disk. */
struct bdev_target {
    /* Decides whether the entry counts: esx_del_gendisk clears this but leaves the disk pointer as
       it was. */
    u8 in_use;
    u32 id;
    u32 qdepth;
    struct gendisk *disk;
    u64 sas_address;
};

/* What ztclnx_register_blkdev made for a major. */
struct bdev_major_rec {
    void *adapter;
    const struct block_device_operations *ops;
    struct pxm_bdev *owner;
    /* Highest target index used so far plus one, so it can exceed the number of disks. */
    u32 num_targets;
    struct bdev_target *targets;
    u32 major;
    /* -1 until the first add_disk sets it; later disks must have the same shift. */
    s32 minor_shift;
    u32 qdepth_sum;
    u32 comp_objs;
    std::atomic<u32> reg_state;     /* 0 not registered, 1 changing, 2 registered */
    wait_queue_head_t reg_wq;       /* woken when reg_state leaves 1 */
    u64 sas_address;
    char name[DISK_NAME_LEN];
};

/* One entry per card, indexed by gateway_id and changed under major_sem. major is valid only while
   users is above 0, and goes back to 0 with the last user. */
struct bdev_major_ent {
    s32 major;
    s32 users;
};

extern struct semaphore major_sem;
extern struct bdev_major_ent major_table[BDEV_MAX_CARDS];
/* Indexed by major number. Slot 0 stays empty because major 0 means "pick one" when registering. */
extern struct bdev_major_rec *blockDevices[BDEV_MAX_MAJOR + 1];

struct request_queue *blk_alloc_queue(gfp_t flags);
void blk_put_queue(struct request_queue *q);
void blk_cleanup_queue(struct request_queue *q);
void blk_queue_max_sectors(struct request_queue *q, u32 n);
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr);
void blk_queue_hardsect_size(struct request_queue *q, u32 size);
void os_queue_ops(struct pxm_bdev *bd);

struct block_device *bdget(dev_t dev);
void bdput(struct block_device *h);
void bdev_blk_init(void);


struct gendisk *alloc_disk(u32 minors);
void put_disk(struct gendisk *disk);
int ztclnx_register_blkdev(int major, const char *name, struct pxm_bdev *owner);
int unregister_blkdev(int major, const char *name);
/* Both calls return 0 or a negative error, and 0 does not prove that a path was added or removed:
   with the adapter not registered they leave the paths alone. */
int add_disk(struct gendisk *disk);
int esx_del_gendisk(struct gendisk *disk);
void put_major(const struct ndm_zone_params *zp, int major);
void set_capacity(struct gendisk *disk, u64 sectors);

/* On failure nothing stays allocated and the disk, queue and handle pointers are null, so calling
   the deinit afterwards does nothing. */
int os_block_device_init(struct pxm_bdev *bd);
void os_block_device_deinit(struct pxm_bdev *bd);
void os_set_ro(struct pxm_bdev *bd, int flag);
void set_disk_ro(struct gendisk *disk, int flag);
void os_set_media_changed(struct pxm_bdev *bd);
int check_disk_change(struct block_device *h);
void os_trigger_disk_change(struct pxm_bdev *bd);
bool check_disk_ready(const struct pxm_bdev *bd);
/* Sectors the disk shows: 0 unless READY (or offline) outside sparse mode. */
u64 bdev_disk_sectors(const struct pxm_bdev *bd);

extern const struct block_device_operations pxm_bdev_ops;
extern const struct file_operations pxm_cdev_fops;
long pxm_cdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

int pxm_bdev_make_request_wrapper(struct request_queue *q, struct bio *bio);
int pxm_bdev_make_request_no_inc(struct request_queue *q, struct bio *bio);

/* Queues, handles, bios, disks and block majors of the front end. Both
 * zones of a card share the card's major; zone z owns minors z * 256 on. */
#include "ftl/bdev/blk/bdev_blk.h"
#include "ftl/bdev/scsi/bdev_scsi.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/module.h"
#include "ftl/src/core/qftl_btu.h"

// Builds and tears down the block-device face of each zone. os_block_device_init takes a share in
// the card's major, creates the disk, queue and handle, and registers a management character
// device; os_block_device_deinit undoes this. add_disk and esx_del_gendisk tie a disk to a target
// of the major's emulated adapter, and the open, revalidate and geometry handlers serve its users.
// The per-card user counts are kept under major_sem and the handle list under bdev_sem, so
// bdev_blk_init has to run before everything else here.
struct semaphore major_sem;
struct bdev_major_ent major_table[BDEV_MAX_CARDS];
struct bdev_major_rec *blockDevices[BDEV_MAX_MAJOR + 1];

static struct semaphore bdev_sem;
static struct list_head all_bdevs;

#define BLK_DBG(bd) ((bd) ? (bd)->dbg : nullptr)

// Runs once, before the first zone. A second run would empty the tables and the handle list
// without freeing what they point to.
void bdev_blk_init(void)
{
    sema_init(&major_sem, 1);
    sema_init(&bdev_sem, 1);
    INIT_LIST_HEAD(&all_bdevs);
    memset(major_table, 0, sizeof(major_table));
    memset(blockDevices, 0, sizeof(blockDevices));
    bdev_scsi_init();
}

/* ---- Queues --------------------------------------------------------------- */

struct request_queue *blk_alloc_queue(gfp_t flags)
{
    struct request_queue *q = (struct request_queue *)kzalloc(sizeof(*q), flags);
    if (!q)
        return nullptr;
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->work);
    return q;
}

// Queues carry no reference count: either of these two calls frees the memory at once, so a queue
// gets one of them, once.
void blk_put_queue(struct request_queue *q) { kfree(q); }
void blk_cleanup_queue(struct request_queue *q) { blk_put_queue(q); }

// Keeps the limit at one 4096-byte page or more, and the soft limit at 1024 sectors or less. n = 4
// gives 8 and 8, n = 512 gives 512 and 512, n = 2048 gives 1024 soft and 2048 hardware. The u64
// cast stops a huge n from wrapping and being taken for a small one.
void blk_queue_max_sectors(struct request_queue *q, u32 n)
{
    if ((u64)n * 512 < 4096) {
        q->max_sectors = q->max_hw_sectors = 8;
    } else if (n > 1023) {
        q->max_sectors = 1024;
        q->max_hw_sectors = n;
    } else {
        q->max_sectors = q->max_hw_sectors = n;
    }
}

// Stored as a page frame number of 4096-byte pages, hence the shift by 12.
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr) { q->bounce_pfn = max_addr >> 12; }
void blk_queue_hardsect_size(struct request_queue *q, u32 size) { q->hardsect_size = size; }

void os_queue_ops(struct pxm_bdev *bd)
{
    // Needs the queue that os_block_device_init made. The I/O limit goes from bytes to 512-byte
    // sectors, whatever the FTL's own sector size is.
    struct request_queue *q = bd->queue;
    blk_queue_max_sectors(q, (u32)bd->max_io_bytes / 512);
    q->max_phys_segments = 128;
    q->max_hw_segments = 128;
    blk_queue_bounce_limit(q, vmk_MachMemMaxAddr());
    blk_queue_hardsect_size(q, (u16)bd->ftl_sector);
}

/* ---- Handles -------------------------------------------------------------- */

struct block_device *bdget(dev_t dev)
{
    // One handle exists per device number: a second call for the same number returns the same
    // pointer and counts nothing. The semaphore is held across lookup, allocation and insertion,
    // so two callers cannot both add a handle for one number. Returns null when memory runs out.
    down(&bdev_sem);
    struct block_device *h;
    list_for_each_entry(h, &all_bdevs, link) if (h->bd_dev == dev)
    {
        up(&bdev_sem);
        return h;
    }
    h = (struct block_device *)kzalloc(sizeof(*h), GFP_KERNEL);
    if (h) {
        h->bd_dev = dev;
        list_add(&h->link, &all_bdevs);
    }
    up(&bdev_sem);
    return h;
}

// Frees the handle at once, even if bdget gave it to several callers, so it is for the last user.
// h must not be null.
void bdput(struct block_device *h)
{
    h->bd_dev = 0;
    down(&bdev_sem);
    list_del(&h->link);
    up(&bdev_sem);
    kfree(h);
}

/* ---- bios ------------------------------------------------------------------ */

struct bio *bio_alloc(gfp_t flags, u32 nvecs)
{
    struct bio *bio = (struct bio *)kzalloc(sizeof(*bio), flags);
    if (!bio)
        return nullptr;
    bio_init(bio);
    // The vector count starts at the full nvecs, not at 0 as in the Linux block layer, and both
    // counts are 16 bits wide. With nvecs 0 they stay as bio_init left them.
    if (nvecs)
        bio->bi_vcnt = bio->bi_max_vecs = (u16)nvecs;
    return bio;
}

void bio_put(struct bio *bio)
{
    // fetch_sub returns the count before the drop, so 1 means this was the last reference. The
    // memory is the destructor's business; nothing is freed here without one.
    if (bio->bi_cnt.fetch_sub(1) != 1)
        return;
    bio->bi_next = nullptr;
    if (bio->bi_destructor)
        bio->bi_destructor(bio);
}


/* ---- Disks and majors -------------------------------------------------------- */

struct gendisk *alloc_disk(u32 minors)
{
    struct gendisk *d = (struct gendisk *)kzalloc(sizeof(*d), GFP_KERNEL);
    if (d)
        d->minors = minors;
    return d;
}

void put_disk(struct gendisk *disk) { kfree(disk); }

void set_capacity(struct gendisk *disk, u64 sectors) { disk->capacity.store(sectors); }

// Also takes half-built records from a failed registration, where targets may be null.
// unregister_blkdev has released the adapter once already when it gets here, so the release must
// accept a record whose adapter is gone.
static void free_major_rec(struct bdev_major_rec *m)
{
    nemi_scsi_adapter_release(m);
    kfree(m->targets);
    kfree(m);
}

// Returns the major, or a negative error. Major 0 asks for a free number, any other value for
// exactly that one. It takes no lock on blockDevices itself; os_block_device_init calls it with
// major_sem held.
int ztclnx_register_blkdev(int major, const char *name, struct pxm_bdev *owner)
{
    struct pxmdebug_ctrl *dbg = BLK_DBG(owner);
    if (major > BDEV_MAX_MAJOR || major < 0) {
        PXM_INFO(dbg, " Major number %d out of range (1..%d)\n", major, BDEV_MAX_MAJOR + 1);
        return -EINVAL;
    }
    if (!owner) {
        PXM_ERR(dbg, "Error: Null BDEV pointer passed.\n");
        return -EINVAL;
    }
    if (major) {
        if (blockDevices[major]) {
            PXM_ERR(dbg, "Major number %d is occupied\n", major);
            return -EBUSY;
        }
    } else {
        // Searches downwards, so with 254 and 253 taken the result is 252. Ending at 0 means that
        // every number is in use, as slot 0 is not handed out.
        for (major = BDEV_MAX_MAJOR; major > 0 && blockDevices[major]; major--)
            ;
        if (!major) {
            PXM_ERR(dbg, "no major number avaialble for %s\n", name);
            return -EBUSY;
        }
    }
    struct bdev_major_rec *m = (struct bdev_major_rec *)kzalloc(sizeof(*m), GFP_KERNEL);
    if (m)
        m->targets = (struct bdev_target *)kzalloc(sizeof(*m->targets) * BDEV_TARGETS, GFP_KERNEL);
    if (!m || !m->targets) {
        PXM_ERR(dbg, "No Memory\n");
        if (m)
            free_major_rec(m);
        return -ENOMEM;
    }
    m->owner = owner;
    m->major = (u32)major;
    // -1 means that no disk has set the shift yet; the first add_disk does.
    m->minor_shift = -1;
    m->reg_state.store(0);
    init_waitqueue_head(&m->reg_wq);
    snprintf(m->name, sizeof(m->name), "%s", name);
    if (nemi_scsi_adapter_alloc(m, owner->params.serial_number)) {
        PXM_ERR(dbg, "No Memory\n");
        free_major_rec(m);
        return -ENOMEM;
    }
    // Published last, so a lookup by major cannot find a record without its targets or adapter.
    blockDevices[major] = m;
    PXM_INFO(dbg, "Device %s allocated major[%d]\n", name, major);
    return major;
}

int unregister_blkdev(int major, const char *name)
{
    // The range test comes before the array access, and 0 is refused because it is no real major.
    struct bdev_major_rec *m = major > 0 && major <= BDEV_MAX_MAJOR ? blockDevices[major] : nullptr;
    if (!m) {
        PXM_INFO(nullptr, "No device for major %d, minor %d\n", major, 0);
        return -ENODEV;
    }
    // Fetched now because the last log line comes after the record is freed.
    struct pxmdebug_ctrl *dbg = BLK_DBG(m->owner);
    /* The adapter's paths go with it. */
    nemi_scsi_adapter_release(m);
    // The slot is emptied before the free, so no later lookup returns a dead record.
    blockDevices[major] = nullptr;
    free_major_rec(m);
    PXM_INFO(dbg, "Device %s unregistered.\n", name);
    return 0;
}

// Finds the smallest s with 2^s >= v: 256 gives 8, and 200 would give 8 too. disk_target has
// already limited v to 1 up to 2^31 - 1, which keeps the shift below 32.
static int log2_exact(u32 v)
{
    int s = 0;
    while ((1u << s) < v)
        s++;
    return s;
}

/* The major's record and the disk's target index, or the refusal (logged
 * at severity I on add, E on delete). */
static int disk_target(struct gendisk *disk, bool add, struct bdev_major_rec **mp, int *idxp)
{
    struct bdev_major_rec *m = disk->major <= BDEV_MAX_MAJOR ? blockDevices[disk->major] : nullptr;
    if (!m) {
        PXM_INFO(nullptr, "No device for major %d, minor %d\n", disk->major, disk->first_minor);
        return -ENODEV;
    }
    struct pxmdebug_ctrl *dbg = BLK_DBG(m->owner);
    // A disk's place on the adapter is its first minor divided by its minors: first minor 256 with
    // 256 minors is target 1. The test for 0 avoids a division by zero, and -1 then only appears
    // in the log.
    const int idx = disk->minors > 0 ? (int)(disk->first_minor / disk->minors) : -1;
    // The casts to int also refuse unsigned values of 2^31 and above.
    if ((int)disk->first_minor < 0 || (int)disk->minors <= 0 || idx >= BDEV_TARGETS) {
        if (add)
            PXM_INFO(dbg, "Drive #%d (max %d), incorrect values: first_minor (%d), minors (%d)\n", idx,
                     BDEV_TARGETS, disk->first_minor, disk->minors);
        else
            PXM_ERR(dbg, "Drive #%d (max %d), incorrect values: first_minor (%d), minors (%d)\n", idx,
                    BDEV_TARGETS, disk->first_minor, disk->minors);
        return -EINVAL;
    }
    *mp = m;
    *idxp = idx;
    return 0;
}

// Claims the target for the disk and, if the adapter is registered and the device is READY, adds
// its path. If adding the path fails, the error is returned but the target stays claimed by this
// disk.
int add_disk(struct gendisk *disk)
{
    struct bdev_major_rec *m;
    int idx;
    const int rc = disk_target(disk, true, &m, &idx);
    if (rc)
        return rc;
    struct pxmdebug_ctrl *dbg = BLK_DBG(m->owner);
    const int shift = log2_exact(disk->minors);
    // The first disk fixes the shift and the operations for the whole major. Target indexes are
    // computed from the minors, so disks of different sizes could land on the same index.
    if (m->minor_shift < 0) {
        m->minor_shift = shift;
        m->ops = disk->fops;
    } else if (m->minor_shift != shift) {
        PXM_INFO(dbg, "Unequal minor shift, current %d prev %d\n", shift, m->minor_shift);
        return -EINVAL;
    }
    struct bdev_target *t = &m->targets[idx];
    /* A disk its target still holds comes back (prepare, a re-arrival):
     * its target was kept while the adapter was not registered. */
    if (t->in_use && t->disk != disk) {
        PXM_ERR(dbg, "Major number %d is occupied\n", disk->major);
        return -EBUSY;
    }
    t->in_use = 1;
    t->id = (u32)idx;
    t->disk = disk;
    t->sas_address = bdev_sas_target_address(m->sas_address, (u32)idx);
    // This is the highest index used plus one, not a count of disks: adding only target 1 gives 2.
    if (m->num_targets < (u32)idx + 1)
        m->num_targets = (u32)idx + 1;
    PXM_INFO(dbg, "add_disk major %d first_minor %d minors %d\n", disk->major, disk->first_minor, disk->minors);
    /* A registered adapter shows a ready disk at once. A registration
     * under way may already have passed this target: wait for it to end,
     * then add the path holding the changing state as it did. */
    if (!bdev_reg_hold(m))
        return 0;
    int err = 0;
    if (!bdev_target_has_path(t) && disk->private_data && check_disk_ready((struct pxm_bdev *)disk->private_data))
        err = nemi_add_scsi_path((int)disk->major, (u32)idx);
    // State 2 is "registered". It is restored whether or not the path could be added, since the
    // adapter itself is still registered.
    bdev_reg_release(m, 2);
    return err;
}

int esx_del_gendisk(struct gendisk *disk)
{
    struct bdev_major_rec *m;
    int idx;
    const int rc = disk_target(disk, false, &m, &idx);
    if (rc)
        return rc;
    /* Not while a registration under way could still add its path. */
    if (!bdev_reg_hold(m))
        return 0;
    // A target leaves use only after its path is gone. If the removal fails it stays claimed, and
    // a target not in use gives -EBADF. When the adapter is not registered the function has
    // already returned 0 with the target untouched, which is the case add_disk accepts for the
    // same disk.
    struct bdev_target *t = &m->targets[idx];
    int err = t->in_use ? 0 : -EBADF;
    if (!err && bdev_target_has_path(t))
        err = nemi_remove_scsi_path((int)disk->major, (u32)idx);
    if (!err)
        t->in_use = 0;
    bdev_reg_release(m, 2);
    return err;
}

// Drops one zone's share of the card's major. The last one unregisters it with major_sem still
// held, so a zone starting at that moment sees either the live major or an entry with no users.
void put_major(const struct ndm_zone_params *zp, int major)
{
    const u32 card = zp->gateway_id;
    PXM_ASSERT(card < BDEV_MAX_CARDS);
    down(&major_sem);
    struct bdev_major_ent *e = &major_table[card];
    PXM_ASSERT(e->users > 0 && e->major == major);
    if (!--e->users) {
        char name[DISK_NAME_LEN];
        // Leaves out the last character of the zone name, exactly as os_block_device_init does
        // when it registers the major.
        snprintf(name, sizeof(name), "ztc%.*s", (int)strnlen(zp->name, NDM_ZP_NAME_LEN) - 1, zp->name);
        unregister_blkdev(major, name);
        e->major = 0;
    }
    up(&major_sem);
}

/* ---- Per-zone device --------------------------------------------------------- */

u64 bdev_disk_sectors(const struct pxm_bdev *bd)
{
    const s32 st = bd->state.load();
    if ((st != QFTL_STATE_READY && st != QFTL_STATE_ADMIN_OFFLINE) || !bd->ftl ||
        qftl_vsan_sparse_enabled(bd->ftl))
        return 0;
    // Always in 512-byte sectors, even if ftl_sector is larger: 1048576 bytes with 4096 reserved
    // give 2040.
    return (bd->logical_size - bd->app_reserved_bytes) / 512;
}

void os_set_ro(struct pxm_bdev *bd, int flag) { set_disk_ro(bd->disk, flag); }
void set_disk_ro(struct gendisk *disk, int flag) { disk->policy = (u32)flag; }
// Only raises the flag. The new size and sector size reach the disk at the next check_disk_change,
// from an open or from os_trigger_disk_change.
void os_set_media_changed(struct pxm_bdev *bd) { bd->media_changed = 1; }
bool check_disk_ready(const struct pxm_bdev *bd) { return bd->state.load() == QFTL_STATE_READY; }

static int pxm_bdev_media_changed(struct gendisk *disk)
{
    return (int)((struct pxm_bdev *)disk->private_data)->media_changed;
}

static int pxm_bdev_revalidate_disk(struct gendisk *disk)
{
    struct pxm_bdev *bd = (struct pxm_bdev *)disk->private_data;
    if (!bd->media_changed)
        return 0;
    // Cleared before the sizes are read, so a change flagged during the update stays pending for
    // the next check.
    bd->media_changed = 0;
    blk_queue_hardsect_size(bd->queue, (u32)bd->ftl_sector);
    set_capacity(disk, bdev_disk_sectors(bd));
    return 0;
}

// Returns 1 if a change was pending and has been handed to the revalidate handler, otherwise 0. A
// handle without a disk counts as unchanged.
int check_disk_change(struct block_device *h)
{
    struct gendisk *disk = h->bd_disk;
    if (!disk || !disk->fops->media_changed || !disk->fops->media_changed(disk))
        return 0;
    if (disk->fops->revalidate_disk)
        disk->fops->revalidate_disk(disk);
    if (disk->minors > 1)
        h->bd_invalidated = 1;
    return 1;
}

// Has no effect unless os_set_media_changed came first, and needs the handle that exists between
// init and deinit.
void os_trigger_disk_change(struct pxm_bdev *bd) { check_disk_change(bd->bdev_handle); }

static int pxm_bdev_open(struct block_device *h, struct file *file)
{
    PXM_INFO(nullptr, "bdev: inside open\n");
    struct pxm_bdev *found = nullptr;
    int rc = -ENODEV;
    // The device's read lock is taken while the list lock is still held, so there is no gap
    // between finding the device and holding it. Only the disk's first minor matches; other minors
    // get -ENODEV.
    spin_lock(&ftl_gs.lock);
    for (struct pxm_bdev *bd : ftl_gs.devices)
        if (bd && bd->disk && MAJOR(h->bd_dev) == bd->disk->major && MINOR(h->bd_dev) == bd->disk->first_minor) {
            rc = try_dev_read_lock(bd);
            found = bd;
            break;
        }
    spin_unlock(&ftl_gs.lock);
    if (rc)
        return rc;
    if (file)
        file->private_data = found;
    check_disk_change(h);
    return 0;
}

// Drops the read lock taken by pxm_bdev_open, so each successful open needs exactly one release.
static int pxm_bdev_release(struct block_device *h)
{
    PXM_INFO(nullptr, "bdev: inside release\n");
    dev_read_unlock((struct pxm_bdev *)h->bd_disk->private_data);
    return 0;
}

static int pxm_bdev_ioctl(struct block_device *, unsigned int, unsigned long) { return -ENOTTY; }

static int pxm_bdev_getgeo(struct block_device *h, struct hd_geometry *geo)
{
    struct pxm_bdev *bd = (struct pxm_bdev *)h->bd_disk->private_data;
    const s32 st = bd->state.load();
    if (st != QFTL_STATE_READY && st != QFTL_STATE_ADMIN_OFFLINE)
        return -1;
    geo->heads = 255;
    geo->sectors = 128;
    const u64 usable = bdev_disk_sectors(bd) * 512;
    // 255 heads times 128 sectors is 32640 sectors per cylinder. With 512-byte sectors, 10^12
    // usable bytes give 59838 cylinders. A sector size of 0 gives 0 instead of a division by zero,
    // and the cap at 65535 keeps the 16-bit field from wrapping.
    const u64 cyl = bd->ftl_sector ? usable / (bd->ftl_sector * 32640) : 0;
    geo->cylinders = (u16)(cyl > 65535 ? 65535 : cyl);
    return 0;
}

// The entries are positional and must follow the order of the struct; the empty braces fill its
// spare slots.
const struct block_device_operations pxm_bdev_ops = {
    pxm_bdev_open, pxm_bdev_release, pxm_bdev_ioctl, {}, pxm_bdev_media_changed, pxm_bdev_revalidate_disk,
    pxm_bdev_getgeo, THIS_MODULE,
};

static int pxm_cdev_open(struct inode *inode, struct file *file)
{
    // The device comes back locked and stays so while the file is open; pxm_cdev_release unlocks
    // it.
    struct pxm_bdev *bd = os_major_to_locked_dev((int)imajor(inode));
    if (!bd) {
        PXM_ERR(nullptr, "Could not create management cdev\n");
        return -ENODEV;
    }
    file->private_data = bd;
    return 0;
}

static int pxm_cdev_release(struct inode *, struct file *file)
{
    dev_read_unlock((struct pxm_bdev *)file->private_data);
    return 0;
}

const struct file_operations pxm_cdev_fops = {
    THIS_MODULE, nullptr, nullptr, nullptr, pxm_cdev_ioctl, nullptr, pxm_cdev_open, pxm_cdev_release,
};

// Names the disk "ztc" plus the zone name, unless drive_name gives a boot name of up to three
// characters. If the letter lookup returns non-zero, that name is used as it is. Otherwise the
// returned letter replaces the last character: "hda" with letter "b" becomes "hdb". A result
// outside hda to hdz gives the letter back and keeps the "ztc" name.
static void name_disk(struct pxm_bdev *bd)
{
    char *out = bd->disk->disk_name;
    snprintf(out, DISK_NAME_LEN, "ztc%s", bd->params.name);
    if (!drive_name || !*drive_name)
        return;
    char copy[4] = {};
    snprintf(copy, sizeof(copy), "%s", drive_name);
    const size_t n = strlen(copy);
    char letter[2] = {};
    if (pxmdebug_get_boot_drive_name(&copy[n - 1], letter)) {
        snprintf(out, DISK_NAME_LEN, "%s", copy);
        return;
    }
    copy[n - 1] = letter[0];
    if (n == 3 && copy[0] == 'h' && copy[1] == 'd' && copy[2] >= 'a' && copy[2] <= 'z')
        snprintf(out, DISK_NAME_LEN, "%s", copy);
    else
        pxmdebug_put_boot_drive_name(letter);
}

// Tells from the finished name whether a boot letter has to be given back on failure or teardown.
static bool boot_letter_name(const char *n)
{
    return strlen(n) == 3 && n[0] == 'h' && n[1] == 'd' && n[2] >= 'a' && n[2] <= 'z';
}

int os_block_device_init(struct pxm_bdev *bd)
{
    const u32 card = bd->params.gateway_id;
    PXM_ASSERT(card < BDEV_MAX_CARDS);
    down(&major_sem);
    struct bdev_major_ent *e = &major_table[card];
    // The first zone of a card registers the major, and later zones only add a user. On failure
    // the entry is left with no users, so the next zone tries again.
    if (!e->users) {
        char name[DISK_NAME_LEN];
        snprintf(name, sizeof(name), "ztc%.*s", (int)strnlen(bd->params.name, NDM_ZP_NAME_LEN) - 1,
                 bd->params.name);
        const int major = ztclnx_register_blkdev(0, name, bd);
        if (major > 0) {
            e->major = major;
            e->users = 1;
        } else {
            up(&major_sem);
            return major ? major : -EINVAL;
        }
    } else {
        e->users++;
    }
    bd->blk_major = e->major;
    up(&major_sem);

    int rc = 0;
    // Each allocation is tried only if the one before it worked, which lets the single cleanup
    // below handle any partial result.
    struct gendisk *disk = alloc_disk(BDEV_MINORS);
    struct request_queue *q = disk ? blk_alloc_queue(GFP_KERNEL) : nullptr;
    struct block_device *h =
        q ? bdget(MKDEV((u32)bd->blk_major, bd->params.zone_position * BDEV_MINORS)) : nullptr;
    if (!disk)
        rc = -EIO;
    else if (!q || !h)
        rc = -ENXIO;
    if (!rc) {
        h->bd_disk = disk;
        disk->queue = q;
        q->make_request = pxm_bdev_make_request_wrapper;
        bd->make_request_no_inc = pxm_bdev_make_request_no_inc;
        q->queuedata = bd;
        disk->major = (u32)bd->blk_major;
        // Zone 0 starts at minor 0, zone 1 at 256.
        disk->first_minor = bd->params.zone_position * BDEV_MINORS;
        disk->fops = &pxm_bdev_ops;
        disk->private_data = bd;
        bd->disk = disk;
        bd->queue = q;
        bd->bdev_handle = h;
        name_disk(bd);
        // Comes after the disk is named, because it registers under that name. With 0 as the
        // request, a positive result is the major that was chosen.
        const int cm = register_chrdev(0, disk->disk_name, &pxm_cdev_fops);
        if (cm <= 0) {
            rc = cm ? cm : -EINVAL;
            if (drive_name && boot_letter_name(disk->disk_name))
                pxmdebug_put_boot_drive_name(&disk->disk_name[2]);
        } else {
            bd->cdev_major = cm;
        }
    }
    // Undoes everything, including the share in the major. The pointers are cleared because
    // os_block_device_deinit takes a null disk to mean there is nothing to do.
    if (rc) {
        if (h)
            bdput(h);
        if (q)
            blk_cleanup_queue(q);
        if (disk)
            put_disk(disk);
        bd->disk = nullptr;
        bd->queue = nullptr;
        bd->bdev_handle = nullptr;
        put_major(&bd->params, bd->blk_major);
        return rc;
    }
    // Read-ahead covers write_block_size bytes for each of num_dus, in 4096-byte pages: 24 times
    // 16384 bytes gives 96. The disk is not yet on a target; that takes a separate add_disk.
    q->ra_pages = bd->params.num_dus * (u32)bd->params.write_block_size / 4096;
    PXM_INFO(bd->dbg, "bdev: setup device completed\n");
    return 0;
}

void os_block_device_deinit(struct pxm_bdev *bd)
{
    if (!bd->disk)
        return;
    // Goes first, while the disk and the major's record still exist, as the target is found
    // through both.
    esx_del_gendisk(bd->disk);
    unregister_chrdev((u32)bd->cdev_major, bd->disk->disk_name);
    bdput(bd->bdev_handle);
    blk_cleanup_queue(bd->queue);
    // The letter is read from the disk's name, so it is returned before put_disk frees the disk.
    if (drive_name && *drive_name && boot_letter_name(bd->disk->disk_name))
        pxmdebug_put_boot_drive_name(&bd->disk->disk_name[2]);
    put_disk(bd->disk);
    put_major(&bd->params, bd->blk_major);
    bd->disk = nullptr;
    bd->queue = nullptr;
    bd->bdev_handle = nullptr;
}

/* Reference locks of the device objects and the lookups of the table.
 * Table lock first, then the object's; neither is held across a sleep. */
#include "ftl/bdev/core/pxm_bdev.h"
#include "diagnostic/pxmdebug.h"

// Indexed by bdev_slot. pxm_module_init clears the table and sets up its lock before it binds the
// scheduler callbacks that use both.
struct ftl_global_state ftl_gs;

void nemi_ref_lock_init(struct pxm_bdev *bd)
{
    spin_lock_init(&bd->ref_lock.lock);
    bd->ref_count = 0;
}

// A count of 0 or more goes up by one, while -1 returns -EBUSY at once. As it never sleeps, the
// lookups can call it with the table lock held.
int try_dev_read_lock(struct pxm_bdev *bd)
{
    spin_lock(&bd->ref_lock.lock);
    PXM_ASSERT(bd->ref_count >= -1);
    const int rc = bd->ref_count < 0 ? -EBUSY : 0;
    if (!rc)
        bd->ref_count++;
    spin_unlock(&bd->ref_lock.lock);
    return rc;
}

void dev_read_unlock(struct pxm_bdev *bd)
{
    spin_lock(&bd->ref_lock.lock);
    PXM_ASSERT(bd->ref_count >= 1);
    bd->ref_count--;
    spin_unlock(&bd->ref_lock.lock);
}

// Works only for the sole reader: a count of 1 becomes -1, while 2 returns -EBUSY and leaves the
// caller's own read reference in place.
int try_upgrade_to_dev_write_lock(struct pxm_bdev *bd)
{
    spin_lock(&bd->ref_lock.lock);
    const int rc = bd->ref_count == 1 ? 0 : -EBUSY;
    if (!rc)
        bd->ref_count = -1;
    spin_unlock(&bd->ref_lock.lock);
    return rc;
}

void downgrade_to_dev_read_lock(struct pxm_bdev *bd)
{
    spin_lock(&bd->ref_lock.lock);
    PXM_ASSERT(bd->ref_count == -1);
    bd->ref_count = 1;
    spin_unlock(&bd->ref_lock.lock);
}

int try_dev_write_lock(struct pxm_bdev *bd)
{
    int rc = try_dev_read_lock(bd);
    if (rc)
        return rc;
    // Another reader may enter between the two steps and raise the count to 2. The upgrade then
    // fails, and the reference taken above must be dropped or the object would stay busy.
    rc = try_upgrade_to_dev_write_lock(bd);
    if (rc)
        dev_read_unlock(bd);
    return rc;
}

// The count goes from -1 through 1 to 0, so other readers may enter before the last step.
void dev_write_unlock(struct pxm_bdev *bd)
{
    downgrade_to_dev_read_lock(bd);
    dev_read_unlock(bd);
}

/* Cards beyond the table and zones beyond two are refused, not folded
 * into another card's slot. */
int bdev_slot(u32 card, u32 zone)
{
    if (card >= BDEV_MAX_CARDS || zone >= BDEV_MAX_ZONES)
        return -1;
    // Card 3, zone 1 gives 3 * 2 + 1 = 7; the highest pair, card 23 and zone 1, gives 47, the last
    // of 48 slots.
    return (int)(card * BDEV_MAX_ZONES + zone);
}

// An empty slot and a pair outside the table both report 0; a reader or a writer on the device
// gives -EBUSY.
int get_zone_status(u32 card, u32 zone)
{
    const int slot = bdev_slot(card, zone);
    if (slot < 0)
        return 0;
    int rc = 0;
    spin_lock(&ftl_gs.lock);
    struct pxm_bdev *bd = ftl_gs.devices[slot];
    if (bd) {
        spin_lock(&bd->ref_lock.lock);
        rc = bd->ref_count ? -EBUSY : 0;
        spin_unlock(&bd->ref_lock.lock);
    }
    spin_unlock(&ftl_gs.lock);
    return rc;
}

struct pxm_bdev *os_major_to_locked_dev(int major)
{
    struct pxm_bdev *found = nullptr;
    spin_lock(&ftl_gs.lock);
    for (struct pxm_bdev *bd : ftl_gs.devices)
        if (bd && bd->cdev_major == major) {
            // The reference is taken while the table lock still pins the entry. A matching device
            // held exclusively ends the search and returns null, just as no match does.
            if (!try_dev_read_lock(bd))
                found = bd;
            break;
        }
    spin_unlock(&ftl_gs.lock);
    return found;
}

// On success the caller owes a dev_read_unlock; on failure *out is left untouched.
int get_pxm_bdev(u32 card, u32 zone, struct pxm_bdev **out)
{
    const int slot = bdev_slot(card, zone);
    if (slot < 0)
        return -EINVAL;
    spin_lock(&ftl_gs.lock);
    struct pxm_bdev *bd = ftl_gs.devices[slot];
    int rc = bd ? try_dev_read_lock(bd) : -ENODEV;
    spin_unlock(&ftl_gs.lock);
    if (!rc)
        *out = bd;
    return rc;
}

// Takes no reference, unlike get_pxm_bdev, so ref_count does not show this caller and there is
// nothing to unlock.
struct pxm_bdev *get_bdev_instance(u32 card, u32 zone)
{
    const int slot = bdev_slot(card, zone);
    if (slot < 0)
        return nullptr;
    spin_lock(&ftl_gs.lock);
    struct pxm_bdev *bd = ftl_gs.devices[slot];
    spin_unlock(&ftl_gs.lock);
    return bd;
}

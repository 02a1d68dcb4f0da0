/* The namespace table in the form the forward map needs until the
 * namespace layer loads it from flash: slots, flags, counters and the key
 * ranges a caller installs. */
#include <cstring>
#include <new>

#define BTU_SRC "drivers/ftl/btu_ns"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/btu_ns.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/kernel.h"

// The accessors reach their slot through here. Ids run from 0 to 1024, and a call before
// btu_ns_early_init or after btu_ns_deinit trips the assertion.
static struct btu_ns_slot *slot_of(struct btu_device *dev, u32 ns)
{
    BTU_ASSERT(dev->ns && ns < BTU_NS_SLOTS);
    return &dev->ns->slot[ns];
}

int btu_ns_early_init(struct btu_device *dev)
{
    void *p = kzalloc(sizeof(struct btu_ns_table), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    // The table holds std::atomic members, so it is constructed in place on the allocated memory.
    // The other slots start with no flags, zero counters and a null kr.
    dev->ns = new (p) btu_ns_table();
    dev->ns->slot[0].flags = BTU_NS_VALID;
    return 0;
}

int btu_ns_late_init(struct btu_device *) { return 0; }

void btu_ns_deinit(struct btu_device *dev)
{
    if (!dev->ns)
        return;
    // Placement new has no matching delete, so the destructor is called by hand before kfree.
    // Clearing the pointer makes a second call do nothing. The key range tables in the slots are
    // not freed here.
    dev->ns->~btu_ns_table();
    kfree(dev->ns);
    dev->ns = nullptr;
}

void wl_ctx_fill_template_ns(struct btu_device *, void *buf, u32 len, u32) { memset(buf, 0, len); }

// Unlike the slot accessors, this may be called without a table and then gives 0.
u32 btu_ns_init_data_found(struct btu_device *dev) { return dev->ns ? dev->ns->init_data_found : 0; }

static u32 flag_of(struct btu_device *dev, u32 ns, u32 f) { return (slot_of(dev, ns)->flags & f) ? 1 : 0; }
u32 btu_ns_valid(struct btu_device *dev, u32 ns) { return flag_of(dev, ns, BTU_NS_VALID); }
u32 btu_ns_sparse_enabled(struct btu_device *dev, u32 ns) { return flag_of(dev, ns, BTU_NS_SPARSE); }
u32 btu_ns_in_delete(struct btu_device *dev, u32 ns) { return flag_of(dev, ns, BTU_NS_IN_DELETE); }
u32 btu_ns_qcache_enabled(struct btu_device *dev, u32 ns) { return flag_of(dev, ns, BTU_NS_QCACHE); }
u32 btu_ns_strict_dirty_limit(struct btu_device *dev, u32 ns) { return flag_of(dev, ns, BTU_NS_STRICT_DIRTY); }
u32 btu_ns_is_dirty_cache(struct btu_device *dev, u32 ns) { return flag_of(dev, ns, BTU_NS_DIRTY_CACHE); }
u64 btu_ns_get_dirty_capacity(struct btu_device *dev, u32 ns) { return slot_of(dev, ns)->dirty_capacity; }
u64 btu_ns_get_total_capacity(struct btu_device *dev, u32 ns) { return slot_of(dev, ns)->total_capacity; }
void btu_ns_cap_drop_inc(struct btu_device *dev, u32 ns) { slot_of(dev, ns)->cap_drops.fetch_add(1); }

void btu_ns_valid_fb_inc(struct btu_device *dev, u32 ns) { slot_of(dev, ns)->valid_fb.fetch_add(1); }

void btu_ns_valid_fb_dec(struct btu_device *dev, u32 ns)
{
    struct btu_ns_slot *s = slot_of(dev, ns);
    // fetch_sub returns the old value, so 1 means the count has just reached zero, and one caller
    // alone sees that. Two decrements from 2 return 2 and 1, and the second counts the finished
    // delete. The in-delete flag must be set before the last block goes, or the delete is not
    // counted here.
    if (s->valid_fb.fetch_sub(1) == 1 && (s->flags & BTU_NS_IN_DELETE))
        dev->ns->deletes_done.fetch_add(1);
}

u32 btu_ns_valid_fb_count(struct btu_device *dev, u32 ns) { return slot_of(dev, ns)->valid_fb.load(); }

void btu_ns_attr_fb_inc(struct btu_device *dev, u32 ns, u32 cls)
{
    BTU_ASSERT(cls < BTU_NS_CLASSES);
    slot_of(dev, ns)->attr_fb[cls].fetch_add(1);
}

// The counter is unsigned and has no check for going below zero, so each decrement needs an
// earlier increment of the same class.
void btu_ns_attr_fb_dec(struct btu_device *dev, u32 ns, u32 cls)
{
    BTU_ASSERT(cls < BTU_NS_CLASSES);
    slot_of(dev, ns)->attr_fb[cls].fetch_sub(1);
}

u32 btu_ns_attr_fb_get(struct btu_device *dev, u32 ns, u32 cls)
{
    BTU_ASSERT(cls < BTU_NS_CLASSES);
    return slot_of(dev, ns)->attr_fb[cls].load();
}

struct kr_table *btu_get_kr_handle_from_nsid(struct btu_device *dev, u32 ns) { return slot_of(dev, ns)->kr; }

// Linear search in which the first match wins should ranges overlap. Both ends belong to the
// range: 100 to 199 holds 199 but not 200. A null table is treated as empty, and *out is untouched
// on failure.
int key_range_lookup(struct kr_table *t, u64 lbn, struct key_range **out)
{
    for (u32 i = 0; t && i < t->count; i++) {
        if (lbn >= t->ranges[i].first && lbn <= t->ranges[i].last) {
            *out = &t->ranges[i];
            return 0;
        }
    }
    return -ENOENT;
}

void key_range_attr_inc(struct btu_device *, u32, std::atomic<s32> *attr, u32 cls)
{
    BTU_ASSERT(cls < BTU_NS_CLASSES);
    attr[cls].fetch_add(1);
}

void key_range_attr_dec(struct btu_device *dev, u32 ns, std::atomic<s32> *attr, u32 cls)
{
    BTU_ASSERT(cls < BTU_NS_CLASSES);
    // The old value is tested: 1 drops to 0 and is fine, while 0 has just become -1. The count is
    // not put back; the device goes read-only instead.
    if (attr[cls].fetch_sub(1) <= 0) {
        PXM_ERR(dev->ctrl, "Attribute Counter has become negative");
        btu_set_ro(dev, "Attribute Counter has become negative ns %u class %u\n", ns, cls);
    }
}

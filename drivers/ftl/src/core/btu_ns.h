/* The namespace table as the forward map sees it: one slot per namespace id
 * with its flags, valid and per-class flash-block counters, and the key
 * ranges a namespace may have. The namespace layer proper builds on it. */
#pragma once

#include <atomic>

#include "kplat/types.h"

struct btu_device;

#define BTU_NS_SLOTS 1025u
#define BTU_NS_CLASSES 5u

/* slot flags */
#define BTU_NS_VALID 0x1u
#define BTU_NS_IN_DELETE 0x2u
#define BTU_NS_SPARSE 0x4u
#define BTU_NS_QCACHE 0x8u
#define BTU_NS_DIRTY_CACHE 0x10u
#define BTU_NS_STRICT_DIRTY 0x20u

struct key_range {
    u64 first, last;                        /* lbns, inclusive */
    std::atomic<s32> attr[BTU_NS_CLASSES];
    std::atomic<u64> writes[BTU_NS_CLASSES];
};

struct kr_table {
    u32 count;
    struct key_range *ranges;
};

struct btu_ns_slot {
    u32 flags;
    u64 dirty_capacity;                     /* blocks */
    u64 total_capacity;                     /* blocks */
    std::atomic<u32> cap_drops;             /* GC drops of an over-full cache */
    std::atomic<u32> valid_fb;
    std::atomic<u32> attr_fb[BTU_NS_CLASSES];
    struct kr_table *kr;
};

struct btu_ns_table {
    u32 init_data_found;
    std::atomic<u32> deletes_done;
    struct btu_ns_slot slot[BTU_NS_SLOTS];
};

/* Namespace 0 valid and dense, the others empty. 0 or -12. */
int btu_ns_early_init(struct btu_device *dev);
/* The full start-up's part: nothing is left to finish while namespace 0 is
 * the only one. 0. */
int btu_ns_late_init(struct btu_device *dev);
void btu_ns_deinit(struct btu_device *dev);
/* Word-line filler of namespace segments: zeros, which their reader skips. */
void wl_ctx_fill_template_ns(struct btu_device *dev, void *buf, u32 len, u32 whole);
u32 btu_ns_init_data_found(struct btu_device *dev);

u32 btu_ns_valid(struct btu_device *dev, u32 ns);
u32 btu_ns_sparse_enabled(struct btu_device *dev, u32 ns);
u32 btu_ns_in_delete(struct btu_device *dev, u32 ns);
u32 btu_ns_qcache_enabled(struct btu_device *dev, u32 ns);
u32 btu_ns_strict_dirty_limit(struct btu_device *dev, u32 ns);
u32 btu_ns_is_dirty_cache(struct btu_device *dev, u32 ns);
u64 btu_ns_get_dirty_capacity(struct btu_device *dev, u32 ns);
u64 btu_ns_get_total_capacity(struct btu_device *dev, u32 ns);
void btu_ns_cap_drop_inc(struct btu_device *dev, u32 ns);

void btu_ns_valid_fb_inc(struct btu_device *dev, u32 ns);
void btu_ns_valid_fb_dec(struct btu_device *dev, u32 ns);
u32 btu_ns_valid_fb_count(struct btu_device *dev, u32 ns);
void btu_ns_attr_fb_inc(struct btu_device *dev, u32 ns, u32 cls);
void btu_ns_attr_fb_dec(struct btu_device *dev, u32 ns, u32 cls);
u32 btu_ns_attr_fb_get(struct btu_device *dev, u32 ns, u32 cls);

struct kr_table *btu_get_kr_handle_from_nsid(struct btu_device *dev, u32 ns);
/* 0 and the range holding lbn, or -2. */
int key_range_lookup(struct kr_table *t, u64 lbn, struct key_range **out);
void key_range_attr_inc(struct btu_device *dev, u32 ns, std::atomic<s32> *attr, u32 cls);
void key_range_attr_dec(struct btu_device *dev, u32 ns, std::atomic<s32> *attr, u32 cls);

/* The device-information record of the management path, as far as the
 * FTL fills it. */
#include "ftl/src/core/btu_files.h"
#include "ftl/src/core/btu_params.h"

// Fills the management record from the instance's fields, then adds the sub-channel state and the
// spare ratios. bad_schan counts the pools whose flag bit 0 is set and asks for attention when
// there is no RAID 5, when more than one pool is affected, or when one pool misses two or more
// slices. With no such pool it returns without touching the record.
static void bad_schan(struct btu_device *dev, struct qftl_device_info *info)
{
    u32 bad_pools = 0;
    bool wide = false;
    for (u32 p = 0; p < dev->num_dus; p++) {
        if (!(dev->du[p].flags & 1))
            continue;
        bad_pools++;
        wide = wide || __builtin_popcount(dev->du[p].missing_mask) >= 2;
    }
    if (!bad_pools)
        return;
    info->bad_schan_needs_attention = !dev->raid5 || bad_pools > 1 || wide;
    /* No pool runs in degraded mode until bad sub-channel processing puts
     * one there. */
    info->bad_schan_degraded = 2;
}

void qftl_btu_get_info(struct btu_device *dev, struct qftl_device_info *info)
{
    const u64 f = dev->feature_word;
    info->phys_size = dev->zone_size;
    info->logical_size = dev->lsize;
    info->seg_size = dev->seg_size;
    info->ftl_block = dev->blk_size;
    info->ftl_sector = dev->sec_size;
    info->gc_spare_pct = dev->gc_spare_pct;
    info->seg_count = dev->total_segs;
    info->is_ro_mode = qftl_is_ro(dev) ? 1 : 0;
    info->raid = dev->raid5;
    info->raid55_dw = (f & BTU_FEAT_RAID55_DW) ? 1 : 0;
    info->fmc = (f & 0x103) ? 1 : 0;
    info->ecc_reserved = dev->ecc_rbs;
    info->is_rebuilding = __atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED) & BTU_ST_REBUILD;
    info->app_reserved_bytes = dev->app_rsvd;
    info->api_mode = dev->api_mode;
    // Both fields are cleared before the call because bad_schan leaves them alone when no pool is
    // affected.
    info->bad_schan_needs_attention = 0;
    info->bad_schan_degraded = 0;
    bad_schan(dev, info);
    info->data_attr_type = btu_data_attr_type(dev);
    s64 spare = 0, left = 0, before = 0;
    u64 size = 0;
    btu_get_spare_ratio_raw(dev, &spare, &size);
    // The ratio is in hundredths of a percent, to match fixed_pt_scale: 7 spare bytes in 100 give
    // 700, read as 7.00. A zero size gives 0 instead of a division by zero.
    info->spare_pct_raw = size ? (u32)((s64)spare * 10000 / (s64)size) : 0;
    btu_get_spare_ratio_reserve(dev, &left, &before);
    info->spare_pct_reserve = before > 0 ? (u32)(left * 10000 / before) : 0;
    info->fixed_pt_scale = 100;
    info->enable_igc = (dev->idle_gc & 1) ? 1 : (idle_gc_enable ? 1 : 0);
}

/* The format of a zone: the request checked and turned into a temporary
 * object, then the superblock copies, the meta area bounds, the header
 * areas, a fresh superblock and fresh headers written through it. */
#include "ftl/src/init/btu_prepare.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/init/btu_init.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_super.h"
#include "kplat/mem.h"
#include "ndm/ndm_registry.h"
#include "ndm/wlc.h"

#define META_BOUNDS_LEN 16

static bool is_pow2(u64 v) { return v && !(v & (v - 1)); }

u64 btu_prepare_features(u32 flash_type, const struct qftl_format_param *fp)
{
    u64 w = fp->fmc ? 0x1907 : 0;
    if (fp->raid) {
        if (fp->data_attr_type == 1)
            w |= BTU_FEAT_DATTR8;
        else if (fp->data_attr_type == 0 || fp->data_attr_type == 2)
            w |= BTU_FEAT_DATTR16;
        if (fp->raid55_dw)
            w |= BTU_FEAT_RAID55_DW;
        if ((w & (BTU_FEAT_DATTR8 | BTU_FEAT_DATTR16)) && !(w & BTU_FEAT_SPARSE))
            w |= BTU_FEAT_TORNPAGE;
        w |= BTU_FEAT_NEWMAGIC_ONLY;
    }
    if (flash_type == BTU_FLASH_TYPE_WLC)
        w |= (1ull << 14) | (1ull << 11) | (1ull << 12);
    if (w & 0x2)
        w |= (1ull << 11) | (1ull << 12);
    w |= BTU_FEAT_ALWAYS;
    if (!(w & BTU_FEAT_SPARSE) && !fp->uefi)
        w |= BTU_FEAT_NOT_SPARSE;
    return w;
}

u32 btu_prepare_default_spare(struct pxmdebug_ctrl *ctrl, u32 flash_type, u32 ecc_rbs)
{
    switch (flash_type) {
    case 1:
    case 2:
        return 27;
    case 3:
    case 4:
        return 23;
    case 5:
        return ecc_rbs ? 23 : 16;
    default:
        PXM_ERR(ctrl, "Got bad Flash Type %d", (int)flash_type);
        return 27;
    }
}

/* The sizes of the request that the layers after the format rely on; each
 * refused one would only show at the next attach, after the superblock and
 * every header were rewritten. */
static bool request_sizes_fit(const struct btu_device *dev, const struct qftl_format_param *fp)
{
    const u64 blk = fp->ftl_block, sec = fp->ftl_sector;
    if (!is_pow2(blk) || blk < BTU_MIN_BLOCK || blk > dev->wb_size)
        return false;
    if (!is_pow2(sec) || sec < BTU_MIN_BLOCK || sec > blk || sec > BTU_FRONT_SECTOR_MAX)
        return false;
    return fp->gc_spare_pct < 100;
}

/* The logical size the format will store, from the regions placed as the
 * format places them: the application's reserve must fit below it. A
 * placement that fails is left to the format's own step to report. */
static int request_reserve_fits(struct btu_device *dev, bool *fits)
{
    *fits = true;
    if (btu_super_init_sb_locations(dev, 0, dev->zone_size - 1) || btu_seg_init_segh_locations(dev))
        return 0;
    u64 lsize = 0;
    const int rc = btu_super_logical_size(dev, &lsize);
    if (!rc)
        *fits = dev->app_rsvd < lsize;
    return rc;
}

int btu_prepare_device(struct pxmdebug_ctrl *ctrl, struct pxmdebug_ctrl *dctrl, const struct ndm_zone_params *zp,
                       struct qftl_format_param *fp, struct btu_device **out)
{
    *out = nullptr;
    if (!fp)
        return -EINVAL;
    struct btu_device *dev;
    int rc = btu_device_from_params(ctrl, dctrl, zp, &dev);
    if (rc)
        return rc;

    if (fp->raid && dev->flash_type == BTU_FLASH_TYPE_WLC && !dev->ecc_rbs)
        fp->raid55_dw = 1;
    dev->raid5 = fp->raid;
    dev->raid_rows = fp->raid;
    dev->feature_word = btu_prepare_features(dev->flash_type, fp);
    if (fp->enable_igc)
        dev->idle_gc |= 1;
    const u32 def_pct = btu_prepare_default_spare(ctrl, dev->flash_type, dev->ecc_rbs);

    dev->blk_size = (u32)fp->ftl_block;
    if (fp->raid && !(dev->cap_mask & 0x4)) {
        PXM_ERR(ctrl, "Error: Raid specified (%d), but device capabiltiy not present (%llx)\n", (int)fp->raid,
                (unsigned long long)(dev->cap_mask & 0x4));
        goto bad_param;
    }
    if (!request_sizes_fit(dev, fp))
        goto bad_param;
    {
        u64 s = (u64)dev->blk_size * (dev->rb_size / btu_l0_entry_size(dev->feature_word));
        if (s < 4ull * dev->eb_size)
            s = 4ull * dev->eb_size;
        s -= s % dev->eb_size;
        dev->seg_size = (u32)s;
    }
    dev->ebs_per_seg = dev->seg_size / dev->eb_size;
    dev->wbs_per_seg = dev->seg_size / dev->wb_size;
    dev->total_segs = (u32)(dev->zone_size / dev->seg_size);
    if (dev->du_size % dev->seg_size) {
        PXM_ERR(ctrl, "Pool size(%llu) is not an integral multiple of segment size(%u)\n",
                (unsigned long long)dev->du_size, dev->seg_size);
        goto bad_param;
    }
    dev->gc_spare_pct = fp->gc_spare_pct ? fp->gc_spare_pct : def_pct;
    dev->sec_size = (u32)fp->ftl_sector;
    dev->app_rsvd = fp->app_reserved_bytes;
    dev->api_mode = fp->api_mode;
    if (fp->data_attr_type > 3)
        goto bad_param;
    if (!btu_parity_tables_fit(dev, dev->blk_size))
        goto bad_param;
    {
        bool fits;
        rc = request_reserve_fits(dev, &fits);
        if (rc) {
            btu_device_free(dev);
            return rc;
        }
        if (!fits)
            goto bad_param;
    }
    *out = dev;
    return 0;

bad_param:
    PXM_ERR(ctrl, "FTL prepare on device %s failed due to incorrect parameter\n", dev->name);
    btu_device_free(dev);
    return -EINVAL;
}

int btu_device_create_format(struct pxmdebug_ctrl *ctrl, struct pxmdebug_ctrl *dctrl, struct ndm_zone *zone,
                             struct qftl_format_param *fp, struct btu_device **out)
{
    *out = nullptr;
    struct ndm_zone_params *zp = (struct ndm_zone_params *)kzalloc(sizeof(*zp), GFP_KERNEL);
    if (!zp)
        return -ENOMEM;
    int rc = ndm_get_zone_params(zone, zp);
    if (!rc)
        rc = btu_prepare_device(ctrl, dctrl, zp, fp, out);
    kfree(zp);
    return rc;
}

/* Steps of the format that write; what the word-line step made is left
 * for the caller to free. */
static int prepare_write(struct btu_device *dev, struct ndm_zone *zone, bool *ctx)
{
    struct pxmdebug_ctrl *ctrl = dev->ctrl;
    int rc = btu_super_init_sb_locations(dev, 0, dev->zone_size - 1);
    if (rc) {
        PXM_ERR(ctrl, "SN %s: CRITICAL. FTL prepare failed on device %s due unavailable META area\n", dev->serial,
                dev->name);
        return rc;
    }
    u8 b[META_BOUNDS_LEN];
    memcpy(b, &dev->sb_first, 8);
    memcpy(b + 8, &dev->sb_last, 8);
    rc = ndm_write_meta_area(zone, b, 0, META_BOUNDS_LEN);
    if (rc)
        return rc;
    rc = btu_seg_init_segh_locations(dev);
    if (rc) {
        PXM_ERR(ctrl, "SN %s: CRITICAL. FTL prepare failed on device %s due unavailable META area\n", dev->serial,
                dev->name);
        return rc;
    }
    if (qftl_wl_caching_enabled(dev) && (rc = wl_context_types_up(dev, ctx)))
        return rc;
    rc = btu_super_prepare(dev);
    if (rc) {
        PXM_ERR(ctrl, "SN %s: CRITICAL. FTL failed to write SB META on device %s error %d\n", dev->serial, dev->name,
                rc);
        return rc;
    }
    rc = btu_seg_prepare(dev);
    if (rc)
        PXM_ERR(ctrl, "FTL failed to write SEG META on device %s error %d\n", dev->name, rc);
    return rc;
}

int qftl_btu_prepare(void *bdev, struct pxmdebug_ctrl *ctrl, struct pxmdebug_ctrl *dctrl, struct ndm_zone *zone,
                     const struct ndm_zone_params *zp, struct qftl_format_param *fp)
{
    if (!fp || !zp)
        return -EINVAL;
    struct btu_device *dev = nullptr;
    int rc = btu_prepare_device(ctrl, dctrl, zp, fp, &dev);
    if (rc)
        return rc;
    dev->owner = bdev;
    /* The new format starts without the rebuild the old one waited for. */
    rc = btu_rebuild_needed(dev, zp);
    if (rc > 0)
        rc = ndm_notify_reconstruct_done(zone);
    bool ctx = false;
    if (rc >= 0)
        rc = prepare_write(dev, zone, &ctx);
    /* The superblock's last word line is still open: made stable here, or
     * nothing completes it and the next start reads it unstable. */
    if (ctx) {
        ndm_stabilize_wl_ctx(zone);
        ndm_free_wl_ctx(zone);
    }
    wl_context_types_deinit(dev);
    btu_device_free(dev);
    return rc;
}

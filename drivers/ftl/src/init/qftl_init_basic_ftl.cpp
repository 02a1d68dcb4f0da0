/* The first start-up stage of an instance: everything flash gives without
 * scanning data, in a fixed order, ending with the metadata log (and its
 * end markers) and the bad-block handler's structures. No thread starts.
 * A failure undoes exactly the steps done, by their progress bits. */
#include "ftl/src/init/btu_init.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/core/btu_files.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/init/btu_init_knobs.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/paging/btu_paging.h"
#include "ftl/src/rmap/qtree_flash.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "ftl/src/super/btu_super.h"
#include "ndm/ndm_lifecycle.h"
#include "ndm/wlc.h"
#include "ndm/zone_svc.h"

/* Map dumps at shutdown stay on while this is set (a built-in switch). */
u32 do_usb_gc_on_rmmod = 1;

// Called with a step number ahead of the start-up steps and with BTU_INIT_UNDO | row ahead of each
// undo row. A nonzero return at a step ends the start with that value as its error; during the
// undo the result is ignored. Steps 2 and 3 pass a null device, because the object does not exist
// yet.
btu_init_hook_fn btu_init_basic_hook;

// Two u64 values back to back: the first byte of the area at offset 0, the last at offset 8, as
// prepare_write stores them at format.
#define META_BOUNDS_LEN 16

/* The progress record: one bit per undo row. */
#define PB(row) (1u << ((row) - 1))

static int hook(struct btu_device *dev, u32 what) { return btu_init_basic_hook ? btu_init_basic_hook(dev, what) : 0; }

/* Undo in the rows' order: the forward map goes before the log and the
 * reverse map, the object last. */
static void basic_undo(struct btu_device *dev, const struct ndm_zone_params *zp, u32 done)
{
    (void)zp;
    // The undo order comes from the row numbers alone, neither from the order of the cases nor
    // from the order in which the bits were set. Renumbering a row therefore moves its undo.
    for (u32 row = 1; row <= BTU_UNDO_ROWS; row++) {
        if (!(done & PB(row)))
            continue;
        hook(dev, BTU_INIT_UNDO | row);
        switch (row) {
        case BTU_UNDO_WLC_INFO:
            btu_wlc_info_deinit(dev);
            break;
        case BTU_UNDO_BBH:
            badblock_handler_deinit_ds(dev);
            break;
        case BTU_UNDO_TRANS:
            btu_trans_deinit(dev);
            break;
        case BTU_UNDO_NS:
            btu_ns_deinit(dev);
            break;
        case BTU_UNDO_MTLOG:
            // The regular shutdown passes 1 here and later calls btu_seg_deinit; a failed start
            // passes 0 and lets the headers go through btu_seg_release.
            btu_mtlog_deinit_ds(dev->mtlog, 0);
            break;
        case BTU_UNDO_RMAP:
            btu_rmap_deinit(dev);
            break;
        case BTU_UNDO_ALT:
            btu_alt_seg_deinit1(dev);
            break;
        case BTU_UNDO_SEGH:
            btu_seg_release(dev);
            break;
        case BTU_UNDO_ASEG:
            btu_aseg_deinit1(dev);
            break;
        case BTU_UNDO_CAP:
            ndm_set_zone_capability_mask(dev->zone, 0);
            break;
        case BTU_UNDO_SUPER:
            btu_super_deinit(dev);
            break;
        case BTU_UNDO_REBUILD:
            btu_rebuild_deinit(dev);
            break;
        case BTU_UNDO_LAYOUT:
            btu_layout_deinit(dev);
            break;
        case BTU_UNDO_RAID:
            raid_5_fini(dev->raid_ctx);
            dev->raid_ctx = nullptr;
            break;
        case BTU_UNDO_WLFIX_START:
            ndm_wlfixup_end(dev->zone);
            break;
        case BTU_UNDO_WLFIX:
            wl_context_fixup_targets_deinit(dev);
            break;
        case BTU_UNDO_WLC_CTX:
            ndm_free_wl_ctx(dev->zone);
            break;
        case BTU_UNDO_WLC_TYPES:
            wl_context_types_deinit(dev);
            break;
        case BTU_UNDO_OBJECT:
            // The other rows work through dev, so this row's number has to stay the highest.
            btu_device_free(dev);
            break;
        }
    }
}

static void rebuild_error(struct btu_device *dev, int rc)
{
    PXM_ERR(dev->ctrl,
            "Rebuild: error initing; retval %d. Please run ztc-config on ztc%s to re-configure the device\n", rc,
            dev->name);
}

/* Step 6: how many pools wait for a rebuild, and whether the rebuild can
 * start. 0 or the error. */
static int basic_rebuild(struct btu_device *dev, const struct ndm_zone_params *zp)
{
    // Counts the zone's data units with a nonzero recon_mask; two such units give rebuild_pools =
    // 2.
    int n = btu_rebuild_needed(dev, zp);
    if (n < 0) {
        rebuild_error(dev, n);
        return n;
    }
    if (n == 0) {
        dev->rebuild_pools = 0;
        return 0;
    }
    dev->rebuild_pools = (u32)n;
    // Three outcomes: a negative value fails the start, 0 lets it go on without the rebuild flags,
    // and a positive value sets them below.
    int r = btu_rebuild_init(dev, zp);
    if (r < 0) {
        rebuild_error(dev, r);
        return r;
    }
    if (r == 0)
        return 0;
    // The |= reads and rewrites a shared flag word, so it is done under state_lock to keep updates
    // made under the same lock from being lost. Later steps test BTU_ST_REBUILD to demand RAID and
    // to warn about a rebuild after an unclean stop.
    spin_lock(&dev->state_lock);
    dev->btu_state_flags |= BTU_ST_REBUILD | BTU_ST_REBUILD_INIT;
    spin_unlock(&dev->state_lock);
    if (dev->rebuild_multi) {
        PXM_ERR(dev->ctrl,
                "Data rebuild: multiple DBs replaced/bad. Unable to rebuild. Please run ztc-config on ztc%s to "
                "re-configure the device\n",
                dev->name);
        rebuild_error(dev, -EIO);
        /* The step failed, so its undo row will not run: the state goes here. */
        btu_rebuild_deinit(dev);
        return -EIO;
    }
    return 0;
}

/* Step 7: the meta area's bounds, which must lie inside the flash. */
static int basic_meta_area(struct btu_device *dev)
{
    u8 b[META_BOUNDS_LEN];
    int rc = ndm_read_meta_area(dev->zone, b, 0, META_BOUNDS_LEN);
    if (rc)
        return rc;
    u64 start, end;
    memcpy(&start, b, 8);
    memcpy(&end, b + 8, 8);
    // The end is the last byte of the area, not one past it, so it must be strictly below
    // zone_size. With start < end, that also puts the start inside the zone. Bounds of 0 and 0 are
    // refused, since 0 < 0 is false. The device fields are set only after this check passes.
    if (!(start < end && end < dev->zone_size))
        return -EIO;
    dev->sb_first = start;
    dev->sb_last = end;
    return 0;
}

/* Step 13: bit 0 RAID, bit 1 attribute type 1, bit 2 attribute type 2. */
static u32 basic_cap_mask(struct btu_device *dev)
{
    if (!dev->raid5)
        return 0;
    // Bit 0 is present in each result: type 2 gives 4 + 1 = 5, type 1 gives 2 + 1 = 3, and other
    // types give plain RAID. Without RAID the attribute type is not consulted.
    switch (btu_data_attr_type(dev)) {
    case 2:
        return 5;
    case 1:
        return 3;
    default:
        return 1;
    }
}

// FTL blocks taken by the ECC bytes of one write block, rounded up because a partly used block is
// lost to data as well. With 3 ECC read blocks of 4096 bytes and an 8192-byte FTL block, (12288 +
// 8191) / 8192 gives 2. A block size of 0 gives 0 instead of a division by zero.
static u32 ecc_blocks_per_wb(const struct btu_device *dev)
{
    const u32 bytes = dev->ecc_rbs * dev->rb_size;
    return dev->blk_size ? (bytes + dev->blk_size - 1) / dev->blk_size : 0;
}

/* Step 14: the reverse map's entry bytes per segment, all of them and
 * those less the ECC blocks' of every write block. */
static void basic_rmap_sizes(struct btu_device *dev)
{
    const u32 esz = qtf_l0_entry_size(qftl_vsan_sparse_enabled(dev), (u32)(dev->feature_word & 0xC0));
    // One entry per FTL block of the segment. For example, a 1 MiB segment of 4096-byte blocks has
    // 256 entries; at 8 bytes each that is 2048 bytes. With 4 write blocks of 2 ECC blocks each,
    // the data part is 2048 - 4 * 2 * 8 = 1984.
    dev->rmap_seg_bytes = (dev->seg_size / dev->blk_size) * esz;
    dev->rmap_seg_data_bytes = dev->rmap_seg_bytes - dev->wbs_per_seg * ecc_blocks_per_wb(dev) * esz;
}

/* Steps 8 and 10 of flash type 5: the types and the contexts before the
 * superblock, with its template; the other templates once it is known. */
static int basic_wlc_types(struct btu_device *dev, u32 *done)
{
    bool ctx = false;
    // This call can fail halfway, so the progress bits follow what exists rather than rc. If the
    // types were made but the contexts could not be allocated, wlc_types is set and ctx stays
    // false, and only the types' row is undone.
    const int rc = wl_context_types_up(dev, &ctx);
    if (dev->wlc_types)
        *done |= PB(BTU_UNDO_WLC_TYPES);
    if (ctx)
        *done |= PB(BTU_UNDO_WLC_CTX);
    return rc;
}

static int basic_wlc_templates(struct btu_device *dev, u32 *done)
{
    // The superblock's template is left out because wl_context_types_up filled it before the
    // superblock was read.
    for (u32 id = 0; id < BTU_WLC_TYPES; id++)
        /* The log's fillers need its context: they follow its start. */
        if (id != WLC_CTX_SB && id != WLC_CTX_MTLOG && id != WLC_CTX_MTLOG_USB)
            wlc_ctx_template_init(dev, id);
    // Allocates the target table that btu_wl_fixup works on. On failure it frees its own memory,
    // so no bit is needed.
    int rc = wl_context_fixup_targets_init(dev);
    if (rc)
        return rc;
    *done |= PB(BTU_UNDO_WLFIX);
    // Paired with ndm_wlfixup_end in basic_undo. A successful start returns with the fix-up still
    // started.
    ndm_wlfixup_start(dev->zone);
    *done |= PB(BTU_UNDO_WLFIX_START);
    return 0;
}

// Copies the geometry out for the caller. dw_blocks is dw_unused_fb less the difference between
// fb_per_wb and data_fb_per_wb: with 2, 8 and 7 it is 2 + 7 - 8 = 1.
static void basic_outputs(struct btu_device *dev, u64 *ftl_block, u64 *ftl_sector, u64 *lsize, u64 *app_block,
                          u32 *raid5, u32 *raid55_dw, u32 *ecc_rbs, u32 *dw_blocks, u32 *app_reserved, u32 *api_mode,
                          u32 *data_attr_type, u32 *ecc_blocks, u32 *dw_unused)
{
    *ftl_block = dev->blk_size;
    *ftl_sector = dev->sec_size;
    *lsize = dev->lsize;
    *app_block = dev->app_blk_size;
    *raid5 = dev->raid5;
    *raid55_dw = (dev->feature_word & BTU_FEAT_RAID55_DW) ? 1 : 0;
    *ecc_rbs = dev->ecc_rbs;
    *dw_blocks = dev->d.dw_unused_fb + dev->d.data_fb_per_wb - dev->d.fb_per_wb;
    *app_reserved = dev->app_rsvd;
    *api_mode = dev->api_mode;
    *data_attr_type = btu_data_attr_type(dev);
    *ecc_blocks = ecc_blocks_per_wb(dev);
    *dw_unused = dev->d.dw_unused_fb;
}

// Runs the steps in order and returns the instance with *err = 0, or null with the error in *err.
// A step's bit enters done only after the step succeeded, so a step that fails must clean up after
// itself. The other outputs are written at the very end and stay untouched on failure. zp must not
// be null, as it is read before any check.
struct btu_device *qftl_init_basic_ftl(struct pxmdebug_ctrl *ctrl, struct pxmdebug_ctrl *dctrl,
                                       struct ndm_zone *zone, const struct ndm_zone_params *zp, u64 *ftl_block,
                                       u64 *ftl_sector, u64 *lsize, u64 *app_block, u32 *raid5, u32 *raid55_dw,
                                       u32 *ecc_rbs, u32 *dw_blocks, s32 *err, u32 *app_reserved, u32 *api_mode,
                                       u32 rmap_ioctx, u32 *data_attr_type, u32 *ecc_blocks, u32 *dw_unused)
{
    (void)zone;             /* the zone parameters carry the handle */
    u32 done = 0;
    struct btu_device *dev = nullptr;
    const bool wlc = zp->flash_type == BTU_FLASH_TYPE_WLC;
    int rc;
    *err = -ENOMEM;

    if ((rc = hook(nullptr, 2)))
        goto fail;
    // Zero needs its own test because it would pass the mask test. 4096 & 4095 is 0 and is
    // accepted; 12288 & 12287 is 8192 and is refused. Nothing has been built yet, so there is
    // nothing to undo.
    if (!zp->write_block_size || (zp->write_block_size & (zp->write_block_size - 1))) {
        PXM_ERR(ctrl, "unsupported write block size %u\n", (u32)zp->write_block_size);
        rc = -EINVAL;
        goto fail;
    }
    // The || runs the step only when the hook returned 0, and rc keeps the value of whichever of
    // the two failed. The steps below follow the same pattern.
    if ((rc = hook(nullptr, 3)) || (rc = btu_device_from_params(ctrl, dctrl, zp, &dev)))
        goto fail;
    done |= PB(BTU_UNDO_OBJECT);
    dev->rmap_ioctx = rmap_ioctx;
    if ((rc = hook(dev, 4)))
        goto fail;

    if ((rc = hook(dev, 5)))
        goto fail;
    dev->raid_ctx = raid_5_init(dev);
    if (!dev->raid_ctx) {
        // rc is still 0 from the hook; without this line the caller would get a null device
        // together with *err = 0.
        rc = -ENOMEM;
        goto fail;
    }
    done |= PB(BTU_UNDO_RAID);

    if ((rc = hook(dev, 6)) || (rc = basic_rebuild(dev, zp)))
        goto fail;
    // Set even when no pool waits for a rebuild, so btu_rebuild_deinit also runs on a device for
    // which btu_rebuild_init was never called.
    done |= PB(BTU_UNDO_REBUILD);

    if ((rc = hook(dev, 7)) || (rc = basic_meta_area(dev)))
        goto fail;

    if (wlc && ((rc = hook(dev, 8)) || (rc = basic_wlc_types(dev, &done))))
        goto fail;

    // A first mask of 1, replaced at step 13 by the one basic_cap_mask works out.
    if ((rc = hook(dev, 9)) || (rc = ndm_set_zone_capability_mask(dev->zone, 1)))
        goto fail;
    if ((rc = btu_super_init(dev))) {
        PXM_ERR(ctrl,
                "SN %s: CRITICAL. Initialization failed (error %d). Please run ztc-config on ztc%s to re-configure "
                "the device.\n",
                dev->serial, rc, dev->name);
        goto fail;
    }
    done |= PB(BTU_UNDO_SUPER);
    /* The dense map covers the logical size and a map may point anywhere
     * in the zone; the sector segments' filler already takes the size. */
    dev->dense_cap = dev->lsize;
    dev->raw_cap = dev->zone_size;

    if (wlc && ((rc = hook(dev, 10)) || (rc = basic_wlc_templates(dev, &done))))
        goto fail;

    if ((rc = hook(dev, 11)) || (rc = btu_layout_init(dev)))
        goto fail;
    done |= PB(BTU_UNDO_LAYOUT);

    if ((rc = hook(dev, 12)))
        goto fail;
    // The condition groups as (not sparse && do_usb_gc_on_rmmod) ? dump_flags : 0, so a sparse
    // device gets no dump flags whatever the switch says.
    qftl_set_dump_flags(dev, !(dev->feature_word & BTU_FEAT_SPARSE) && do_usb_gc_on_rmmod ? dump_flags : 0);

    if ((rc = hook(dev, 13)) || (rc = ndm_set_zone_capability_mask(dev->zone, basic_cap_mask(dev))))
        goto fail;
    // Without RAID the mask just set is already 0, the value the undo would write, so no bit is
    // needed.
    if (dev->raid5)
        done |= PB(BTU_UNDO_CAP);

    if ((rc = hook(dev, 14)))
        goto fail;
    basic_rmap_sizes(dev);

    if ((rc = hook(dev, 15)))
        goto fail;
    if (dev->btu_state_flags & BTU_ST_REBUILD) {
        if (!dev->raid5) {
            PXM_ERR(ctrl,
                    "Rebuild: Cannot recover data post DB replacement: device not raided. Please run ztc-config on "
                    "ztc%s to re-configure the device.\n",
                    dev->name);
            rc = -EIO;
            goto fail;
        }
        // Holds because basic_rebuild has already failed the start with -EIO when rebuild_multi
        // was set.
        PXM_ASSERT(!dev->rebuild_multi);
        PXM_WARN(ctrl, "Data Rebuild: single-DB replaced. Trying rebuild.\n");
    }

    if ((rc = hook(dev, 16)) || (rc = btu_aseg_init1(dev))) {
        PXM_ERR(ctrl, "Unable to init the active segments %d \n", rc);
        goto fail;
    }
    done |= PB(BTU_UNDO_ASEG);

    if ((rc = hook(dev, 17)) || (rc = btu_seg_init(dev))) {
        PXM_ERR(ctrl, "Unable to init segment headers %d \n", rc);
        goto fail;
    }
    done |= PB(BTU_UNDO_SEGH);
    // Only messages depend on the dirty flag here; a rebuild after an unclean stop is warned about
    // but not refused.
    if (dev->btu_state_flags & BTU_ST_DIRTY) {
        PXM_IMP(ctrl, "SN %s: INFO. System validation in progress. This may take a little while.\n", dev->serial);
        if (dev->btu_state_flags & BTU_ST_REBUILD)
            PXM_ERR(ctrl, "Trying to do a rebuild post unclean shutdown. This is not recommended.\n");
    }

    if ((rc = hook(dev, 18)))
        goto fail;
    // The alternate segments are optional. The regular shutdown tests the same cap_alt, so it must
    // not change while the instance lives.
    if (dev->cap_alt) {
        if ((rc = btu_alt_seg_init1(dev))) {
            PXM_ERR(ctrl, "Unable to init the spare segments %d %d \n", 1, rc);
            goto fail;
        }
        done |= PB(BTU_UNDO_ALT);
    }

    if ((rc = hook(dev, 19)) || (rc = btu_ns_early_init(dev)))
        goto fail;
    done |= PB(BTU_UNDO_NS);

    if ((rc = hook(dev, 20)) || (rc = btu_trans_init(dev))) {
        PXM_ERR(ctrl, "SN %s: CRITICAL. Unable to init the translation table %d \n", dev->serial, rc);
        goto fail;
    }
    done |= PB(BTU_UNDO_TRANS);

    if ((rc = hook(dev, 21)) || (rc = btu_rmap_init(dev))) {
        PXM_ERR(ctrl, "Unable to init the passive tree %d \n", rc);
        goto fail;
    }
    done |= PB(BTU_UNDO_RMAP);

    /* The log's columns are the card's slices: copy A and copy B of a
     * stripe lie on one column's two slices. */
    if ((rc = hook(dev, 22)) || (rc = btu_mtlog_init_ds(dev, dev->slice_row_size))) {
        PXM_ERR(ctrl, "Unable to init the META log %d \n", rc);
        goto fail;
    }
    done |= PB(BTU_UNDO_MTLOG);
    // With these two, each word-line type has had its template filled: the superblock's first,
    // then the loop in basic_wlc_templates, and the log's now.
    if (wlc) {
        wlc_ctx_template_init(dev, WLC_CTX_MTLOG);
        wlc_ctx_template_init(dev, WLC_CTX_MTLOG_USB);
    }

    if ((rc = hook(dev, 23)) || (rc = badblock_handler_init_ds(dev))) {
        PXM_ERR(ctrl, "Unable to init badblock handler %d\n", rc);
        goto fail;
    }
    done |= PB(BTU_UNDO_BBH);

    if (wlc) {
        if ((rc = hook(dev, 24)) || (rc = btu_wlc_info_init(dev)))
            goto fail;
        done |= PB(BTU_UNDO_WLC_INFO);
    }

    if ((rc = hook(dev, 25)))
        goto fail;
    basic_outputs(dev, ftl_block, ftl_sector, lsize, app_block, raid5, raid55_dw, ecc_rbs, dw_blocks, app_reserved,
                  api_mode, data_attr_type, ecc_blocks, dw_unused);
    *err = 0;
    // The progress record ends here. From now on qftl_deinit_basic_ftl takes the instance down and
    // decides from the device's own fields which parts exist, so a new step needs both an undo row
    // and a matching call there.
    return dev;

fail:
    *err = rc;
    // A null dev means the start failed before the object was made, and then no progress bit is
    // set either.
    if (dev)
        basic_undo(dev, zp, done);
    return nullptr;
}

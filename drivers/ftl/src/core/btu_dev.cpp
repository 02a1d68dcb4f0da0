#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/seg/btu_segh_io.h"

#include "ftl/src/core/btu_params.h"

#include <cstdarg>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/super/ftl_sb.h"
#include "kplat/mem.h"
#include "kplat/module.h"
#include "kplat/time.h"

int idle_gc_enable = 0;
module_param(idle_gc_enable, int, 0444);
MODULE_PARM_DESC(idle_gc_enable, "Set to 1 to enable Idle GC.\n");

/* A debug switch, not a parameter: forces torn-page protection on. */
int force_enable_tornpage = 0;

static bool is_pow2(u64 v) { return v && !(v & (v - 1)); }

/* The format and the start-up must agree: the reverse map's reserves and
 * its copies on flash follow from it. */
u32 btu_map_copies(u32 ncols) { return ncols < 5 ? ncols / 2 : 2; }

/* Identity, geometry and the fields derived from them, the same for a mount
 * and a format. */
static void btu_fill_from_zone(struct btu_device *dev, struct pxmdebug_ctrl *ctrl, struct pxmdebug_ctrl *dctrl,
                               const struct ndm_zone_params *zp)
{
    strncpy(dev->name, zp->name, BTU_NAME_LEN - 1);
    strncpy(dev->serial, zp->serial_number ? zp->serial_number : "", BTU_SERIAL_LEN - 1);
    dev->card_instance = zp->gateway_id;
    dev->zone_idx = zp->zone_position;
    dev->zone = zp->zone;
    dev->ctrl = ctrl;
    dev->dctrl = dctrl;

    dev->wb_size = (u32)zp->write_block_size;
    dev->rb_size = (u32)zp->read_block_size;
    dev->eb_size = (u32)zp->erase_block_size;
    dev->zone_size = zp->size;
    dev->flash_type = zp->flash_type;
    dev->num_dus = zp->num_dus;
    PXM_ASSERT(dev->num_dus != 0 && dev->num_dus <= BTU_MAX_POOLS);
    memcpy(dev->du, zp->du, sizeof(dev->du[0]) * dev->num_dus);
    dev->slice_row_size = (u32)zp->rps;
    dev->slices = dev->rb_size / dev->slice_row_size;
    PXM_ASSERT(dev->slices >= 2 && dev->slices <= 32);
    dev->read_unit_size = 2 * dev->slice_row_size;
    dev->ncols = dev->rb_size / dev->read_unit_size;
    dev->meta_rows = zp->reserved_read_blocks;
    dev->meta_size = dev->meta_rows * dev->rb_size;
    /* The landed zone parameters carry no ECC read blocks. */
    dev->ecc_rbs = 0;

    dev->wbs_per_eb = dev->eb_size / dev->wb_size;
    dev->rbs_per_eb = dev->eb_size / dev->rb_size;
    dev->wbs_in_zone = dev->zone_size / dev->wb_size;
    dev->du_size = dev->zone_size / dev->num_dus;

    dev->segh_locs = dev->slices > 8 ? 4 : dev->slices / 2;
    dev->segh_loc_bytes = (dev->wb_size - dev->ecc_rbs * dev->rb_size - dev->meta_size) / dev->segh_locs;
    dev->segh_units_per_loc = dev->segh_loc_bytes / 64;
    dev->meta_copies = BTU_DEF_META_COPIES;
    dev->map_copies = btu_map_copies(dev->ncols);

    dev->cap_mask = zp->capability_mask;
    dev->planes = (zp->capability_mask & ZONE_CAP_DOUBLE_PLANE) ? 2 : 1;
    dev->wb_mult = dev->planes;
    dev->cap_alt = zp->capability_mask & 0x1 ? 1 : 0;
    dev->cap5 = zp->capability_mask & 0x20 ? 1 : 0;
    dev->cap6 = zp->capability_mask & 0x40 ? 1 : 0;
    dev->cap7 = zp->capability_mask & 0x80 ? 1 : 0;
    dev->cap9 = zp->capability_mask & 0x200 ? 1 : 0;
    dev->du_grp_flag[0] = dev->cap6;

    spin_lock_init(&dev->state_lock);
    sema_init(&dev->force_commit_sem, 1);
    spin_lock(&dev->state_lock);
    dev->btu_state_flags |= BTU_ST_DIRTY;
    spin_unlock(&dev->state_lock);

    struct plat_timeval tv;
    do_gettimeofday(&tv);
    dev->wall_start = tv.tv_sec;
    dev->up_start = (s64)(jiffies / HZ);
    dev->low_rsv_warn_thr.store(300);
    dev->sb_first = dev->sb_last = ~0ull;
    dev->segh0_start = dev->segh0_end = dev->segh1_start = dev->segh1_end = ~0ull;
}

int btu_device_from_params(struct pxmdebug_ctrl *ctrl, struct pxmdebug_ctrl *dctrl, const struct ndm_zone_params *zp,
                           struct btu_device **out)
{
    *out = nullptr;
    if (!is_pow2(zp->write_block_size)) {
        PXM_ERR(ctrl, "unsupported write block size %u\n", (u32)zp->write_block_size);
        return -EINVAL;
    }
    struct btu_device *dev = (struct btu_device *)vzalloc(sizeof(*dev));
    if (!dev)
        return -ENOMEM;
    new (dev) btu_device();
    btu_fill_from_zone(dev, ctrl, dctrl, zp);
    *out = dev;
    return 0;
}

/* The zone parameters and a zeroed object, or the error. */
static int btu_alloc_from_zone(struct pxmdebug_ctrl *ctrl, struct pxmdebug_ctrl *dctrl, struct ndm_zone *zone,
                               struct btu_device **out)
{
    *out = nullptr;
    struct ndm_zone_params *zp = (struct ndm_zone_params *)kzalloc(sizeof(*zp), GFP_KERNEL);
    if (!zp)
        return -ENOMEM;
    int rc = ndm_get_zone_params(zone, zp);
    if (!rc)
        rc = btu_device_from_params(ctrl, dctrl, zp, out);
    kfree(zp);
    return rc;
}

int btu_device_create(struct pxmdebug_ctrl *ctrl, struct pxmdebug_ctrl *dctrl, struct ndm_zone *zone,
                      struct btu_device **out)
{
    return btu_alloc_from_zone(ctrl, dctrl, zone, out);
}

u32 btu_l0_entry_size(u64 feat)
{
    if (feat & BTU_FEAT_SPARSE)
        return 16;
    return (feat & (BTU_FEAT_DATTR8 | BTU_FEAT_DATTR16)) ? 8 : 4;
}

void btu_device_free(struct btu_device *dev)
{
    if (!dev)
        return;
    btu_alt_seg_deinit1(dev);
    btu_seg_release(dev);
    btu_layout_deinit(dev);
    dev->~btu_device();
    vfree(dev);
}

void qftl_set_dump_flags(struct btu_device *dev, u32 v) { __atomic_store_n(&dev->dump_flags, v, __ATOMIC_RELAXED); }

void btu_set_ro(struct btu_device *dev, const char *fmt, ...)
{
    char reason[BTU_RO_REASON_LEN];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, sizeof(reason), fmt, ap);
    va_end(ap);

    /* The state lock picks one winner, so the message comes once. */
    bool won = false;
    spin_lock(&dev->state_lock);
    if (!(dev->btu_state_flags & BTU_ST_RO)) {
        memcpy(dev->ro_reason, reason, sizeof(reason));
        __atomic_or_fetch(&dev->btu_state_flags, BTU_ST_RO, __ATOMIC_RELEASE);
        won = true;
    }
    spin_unlock(&dev->state_lock);
    if (!won)
        return;
    PXM_ERR(dev->ctrl,
            "SN %s: CRITICAL. Partition ztc%s is in READ-ONLY state. Run ztc-diags and send the diagnostics archive "
            "to technical support. Extra information follows:\n",
            dev->serial, dev->name);
    PXM_ERR(dev->ctrl, "%s", reason);
    qftl_set_dump_flags(dev, 0);
}

u32 qftl_get_unusable_fb_in_wb_layout(struct btu_device *dev, u8 kind, u32 flag)
{
    if (kind == 2)
        return dev->d.fb_per_wb - dev->d.bbr_fb_per_wb;
    if (flag)
        return dev->d.dw_unused_fb;
    return dev->d.fb_per_wb - dev->d.data_fb_per_wb;
}

bool btu_eb_slice_masks(struct btu_device *dev, u64 offset, u16 *d, u16 *b)
{
    *d = dev->du[offset / dev->du_size].missing_mask;
    *b = 0;
    if (__builtin_popcount(btu_pair_mask(*d)) > 2)
        return false;
    struct ndm_bb_result res = {};
    int r = ndm_block_is_bad(dev->zone, (s64)offset, dev->eb_size, &res);
    PXM_ASSERT(r >= 0);
    if (r > 0)
        *b = res.lane_mask;
    return true;
}

/* ---- Reserve sizes -------------------------------------------------------- */

static u32 btu_reserve_of(u32 copies, u64 per_copy, bool sparse)
{
    u64 r = (u64)copies * 2 * (per_copy ? per_copy : 1);
    if (sparse)
        r *= 2;
    return (u32)(r + copies);
}

u32 btu_rmap_reserved_sz(struct btu_device *dev)
{
    u64 pbns = dev->zone_size / dev->blk_size;
    u64 per_copy = (u64)btu_l0_entry_size(dev->feature_word) * pbns / dev->seg_size;
    return btu_reserve_of(dev->map_copies, per_copy, dev->feature_word & BTU_FEAT_SPARSE);
}

u64 btu_l1rec_reserved_sz(struct btu_device *dev)
{
    /* One L0 node covers one data segment: as many entries as blocks. */
    u64 pbns = dev->zone_size / dev->blk_size;
    u64 entries = dev->seg_size / dev->blk_size;
    u64 per_copy = (pbns / entries) * 32 / dev->seg_size;
    return btu_reserve_of(dev->map_copies, per_copy, dev->feature_word & BTU_FEAT_SPARSE);
}

u32 btu_gc_reserved_sz(struct btu_device *dev) { return (dev->du_grp_flag[0] ? 15 : 10) * dev->num_dus; }

s32 btu_min_spare_reserved_sz(struct btu_device *dev)
{
    s32 v = (s32)(dev->total_segs / 100);
    return v > 1 ? v : 1;
}

s32 btu_warning_spare_reserved_sz(struct btu_device *dev)
{
    s32 v = (s32)((u64)dev->total_segs * 3 / 100);
    return v > 1 ? v : 1;
}

s32 btu_spare_reserved_sz(struct btu_device *dev, u32 other_reserved)
{
    s32 spare = (s32)((u64)dev->total_segs * dev->gc_spare_pct / 100) - (s32)other_reserved;
    s32 min = btu_min_spare_reserved_sz(dev);
    if (spare > min)
        return spare;
    PXM_ERR(dev->ctrl, "SN %s: CRITICAL. Not enough space %d %d\n", dev->serial, spare, min);
    return -ENOSPC;
}

u32 btu_mtlog_reserved_sz(struct btu_device *dev) { return 16 * dev->meta_copies; }

u32 btu_alt_reserved_sz(struct btu_device *dev) { return dev->num_dus; }

u32 btu_active_reserved_sz(struct btu_device *dev) { return 3 * dev->num_dus; }

int btu_reg_file(struct btu_device *dev, struct vreg *r, const char *name, u64 flags, s64 items,
                 vreg_seq_show_t show, void *priv)
{
    const int rc = init_reg_single2(0, r, name, 0, flags, dev->ctrl, priv);
    if (rc) {
        r->ctrl = nullptr;
        return rc;
    }
    if (show)
        r->seq_show = show;
    r->item_count = items;
    return 0;
}

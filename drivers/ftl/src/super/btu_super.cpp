/*
 * Places, formats, writes and prints the superblock. btu_super_init_sb_locations fixes the region
 * in dev->sb_first and dev->sb_last; btu_super_prepare then builds a fresh record from the
 * device's sizes, erases the region and hands the record to write_super, which puts copies into
 * each usable block and also serves later rewrites. The mounted record hangs on dev->sb, which
 * btu_super_deinit frees; the version query and the register file read it and cope with null.
 */
#include "ftl/src/super/btu_super.h"

#include <cstring>

#include "ftl/src/core/btu_params.h"
#include "ftl/src/super/btu_raid1.h"
#include "ftl/src/seg/btu_seg.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/random.h"
#include "kplat/seq.h"
#include "kplat/time.h"

/* Copies of every superblock unit, one per stripe of a row. */
static u32 sb_copies(const struct btu_device *dev) { return dev->slices <= 8 ? dev->slices / 2 : 4; }

// The crc word lies outside the bytes it covers, so sealing again gives the same value. A field
// changed after this call needs a new seal, or the mount rejects the record.
void btu_super_seal(struct ftl_sb *rec) { rec->crc = ftl_sb_crc(rec); }

int super_eb_usable(struct btu_device *dev, u64 offset, int mark, u16 *out_mask)
{
    u16 d = 0, b = 0;
    const bool asked = btu_eb_slice_masks(dev, offset, &d, &b);
    const u16 m = (u16)(btu_pair_mask(d) | btu_pair_mask(b));
    if (out_mask)
        *out_mask = m;
    if (!asked)
        return 0;
    // A new mark is made only if d has bits and shares none with b: d = 0x4 with b = 0x1 is
    // marked, d = 0x5 with b = 0x1 is not.
    if (mark && d && !(d & b)) {
        int mr = ndm_block_mark_bad(dev->zone, (s64)offset, dev->eb_size, d, 1);
        PXM_INFO(dev->ctrl, "SB mark bad off %llu %x %x %d", (unsigned long long)offset, d, b, mr);
        PXM_ASSERT(mr == 0);
    }
    // The count is taken on the pair masks, not on d and b themselves: m = 0x03 has two bits and
    // passes, m = 0x0F has four and fails.
    return __builtin_popcount(m) <= 2;
}

// Walks up from first and stops at the sixteenth usable block; unusable ones in between stay
// inside the region, so with one of them it spans 17 erase blocks. Both ends are set to ~0 first,
// and sb_last keeps that value on failure, which the mount asserts against. last comes by value,
// so a caller may pass dev->sb_last itself.
int btu_super_init_sb_locations(struct btu_device *dev, u64 first, u64 last)
{
    dev->sb_first = dev->sb_last = ~0ull;
    if (first > last)
        return -ENOSPC;
    u32 found = 0;
    for (u64 off = first; off <= last && off < dev->zone_size; off += dev->eb_size) {
        if (!super_eb_usable(dev, off, 0, nullptr))
            continue;
        if (++found == 1)
            dev->sb_first = off;
        if (found == FTL_SB_REGION_EBS) {
            dev->sb_last = off;
            return 0;
        }
    }
    return -ENOSPC;
}

void btu_super_get_cur_version(struct btu_device *dev, u32 *sparse, u32 *version)
{
    // With no record loaded, the version is the one btu_super_prepare would write now.
    if (dev->sb) {
        *sparse = (u32)(dev->sb->feature_flag & BTU_FEAT_SPARSE);
        *version = dev->sb->version;
    } else {
        *sparse = 0;
        *version = FTL_SB_VERSION;
    }
}

int super_eb_erase(struct btu_device *dev, u64 offset)
{
    struct early_iorp rp = {};
    rp.op = NIO_OP_ERASE;
    rp.num_iounits = 1;
    struct nio *nio = nullptr;
    int rc = ndm_get_early_io(dev->zone, &rp, &nio);
    if (rc) {
        PXM_ERR(dev->ctrl, "Sb write: Erase Unable to get ndm iot, error %d", rc);
        return -ENOMEM;
    }
    nio->op = NIO_OP_ERASE;
    nio->cnt = 1;
    nio->end_io = nullptr;
    nio->iou[0].offset = offset;
    nio->iou[0].len = (s32)dev->eb_size;
    nio->iou[0].flags = 0;
    if (qftl_wl_caching_enabled(dev)) {
        nio->wlc_type = BTU_WLC_SB_ERASE;
        ndm_is_eb_stable(dev->zone, nio, 1);
    }
    int r = ndm_submit_io(nio, 1);
    /* One failed slice leaves a column the copies survive; only a failure
     * of more than one slice makes the erase block unfit. */
    int ret = 0;
    // A non-zero r alone does not fail the erase: without bit 0x80 in p0_status the function
    // returns 0 and the block is still written.
    if (r && (nio->iou[0].p0_status & 0x80)) {
        dev->sb_erase_errs++;
        PXM_WARN(dev->ctrl, "SB ERASE ERROR: Offset %llu, ret %d", (unsigned long long)offset, r);
        ret = r;
    }
    ndm_put_early_io(nio);
    return ret;
}

/* One copy of rec into the erase block at offset, as a one-unit mirrored
 * area of the metadata unit size. */
static int super_write_copy(struct btu_device *dev, const struct ftl_sb *rec, u64 offset, u16 skip)
{
    // The unit has to hold at least the 1024-byte record; the zeroed buffer supplies the reserved
    // bytes and the rest of the unit.
    const u32 unit = dev->segh_loc_bytes;
    u8 *buf = (u8 *)kzalloc(unit, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    ftl_sb_byteorder(rec, (struct ftl_sb *)buf, FTL_SB_TO_FLASH);
    struct raid1_cfg *cfg = nullptr;
    struct nio *nio = nullptr;
    int rc = raid1_config(dev, &cfg, unit, 1, sb_copies(dev), nullptr, nullptr, RAID1_NO_DMA_POOL);
    if (!rc)
        rc = raid1_get_write_nio(&nio, cfg, dev, 0);
    if (!rc) {
        if (qftl_wl_caching_enabled(dev))
            nio->wlc_type = BTU_WLC_SB;
        u32 st = 0;
        rc = raid1_write(cfg, dev, nio, offset, buf, unit, 1, &st, skip);
        if (rc) {
            dev->sb_write_errs++;
            PXM_WARN(dev->ctrl, "SB WR ERR: Offset %llu, ret %d, mask %x", (unsigned long long)offset, rc, skip);
        }
    }
    if (nio)
        raid1_put_write_nio(nio);
    raid1_free_config(cfg);
    kfree(buf);
    return rc;
}

// Erases and rewrites the usable blocks one after another, so blocks not yet reached keep their
// old record meanwhile. The result is 0 while more than 7 blocks remain good, -EIO for 1 to 7 and
// -ENOSPC for none. rec is written as it stands, so it must be sealed.
int write_super(struct btu_device *dev, struct ftl_sb *rec, u64 first, u64 last)
{
    const s32 total = (s32)((last - first) / dev->eb_size);
    s32 bad = 0;
    for (u64 off = first; off <= last; off += dev->eb_size)
        if (!super_eb_usable(dev, off, 0, nullptr))
            bad++;
    s32 good = total - bad;
    dev->sb_skip_writes = 0;

    // The loop ends as soon as failures bring good down to 7, and later blocks keep what they
    // held. A call that starts at 7 or fewer touches no block.
    for (u64 off = first; off <= last && good > 7; off += dev->eb_size) {
        u16 mask = 0;
        if (!super_eb_usable(dev, off, 0, &mask))
            continue;
        if (mask)
            dev->sb_skip_writes++;
        int err = super_eb_erase(dev, off);
        if (!err)
            err = super_write_copy(dev, rec, off, mask);
        if (!err)
            continue;
        // Only a timeout or an I/O error condemns the block, on the slices of mask 0xFF; a
        // shortage of memory just counts it as lost. If the mark itself fails, the whole write
        // ends with that error.
        if (err == -ETIMEDOUT || err == -EIO) {
            int m = ndm_block_mark_bad(dev->zone, (s64)off, dev->eb_size, 0xFF, 0);
            if (m)
                return m;
        }
        bad++;
        good--;
    }
    if (good <= 0) {
        PXM_ERR(dev->ctrl, "Unable to write SB; bad %d, total %d", bad, total);
        return -ENOSPC;
    }
    if (good > 7)
        return 0;
    PXM_ERR(dev->ctrl, "SN %s: WARNING. some Bad EBs in SB region. %d SB copies written, %d recommended. Bad %d. Total %d",
            dev->serial, good, FTL_SB_REGION_EBS, bad, total);
    return -EIO;
}

/* The reserves and the sizes that follow from them; the object's derived
 * fields are set as a mount sets them. */
static int super_fill_reserves(struct btu_device *dev, struct ftl_sb *rec)
{
    // The reserves go into the record before init_super_dynamic is handed it; that last call is
    // the step that fills lsize.
    dev->total_segs = (u32)(dev->zone_size / dev->seg_size);
    rec->raid = dev->raid_rows;
    rec->gc_rsrvd = btu_gc_reserved_sz(dev);
    rec->segh_rsrvd = btu_segh_reserved_sz(dev);
    rec->max_map_seg = btu_rmap_reserved_sz(dev);
    rec->max_l1_seg = (u32)btu_l1rec_reserved_sz(dev);
    rec->max_meta_seg = btu_mtlog_reserved_sz(dev);
    return init_super_dynamic(dev, rec);
}

// Runs the reserve calculation on a scratch record and keeps lsize, but dev->total_segs is set as
// well. *lsize is left untouched if the record cannot be allocated.
int btu_super_logical_size(struct btu_device *dev, u64 *lsize)
{
    struct ftl_sb *rec = (struct ftl_sb *)kzalloc(sizeof(*rec), GFP_KERNEL);
    if (!rec)
        return -ENOMEM;
    const int rc = super_fill_reserves(dev, rec);
    *lsize = rc ? 0 : rec->lsize;
    kfree(rec);
    return rc;
}

int btu_super_prepare(struct btu_device *dev)
{
    struct ftl_sb *rec = (struct ftl_sb *)kzalloc(sizeof(*rec), GFP_KERNEL);
    if (!rec)
        return -ENOMEM;
    rec->magic = FTL_SB_MAGIC;
    rec->version = FTL_SB_VERSION;
    rec->seg_size = dev->seg_size;
    rec->wb_size = dev->wb_size;
    rec->eb_size = dev->eb_size;
    rec->rb_size = dev->rb_size;
    rec->blk_size = dev->blk_size;
    rec->sec_size = dev->sec_size;
    rec->dev_size = dev->zone_size;
    rec->app_blk_size = dev->app_blk_size;
    rec->gc_spare_pct = dev->gc_spare_pct;
    rec->raid = dev->raid_rows;
    rec->feature_flag = dev->feature_word;
    rec->dyn_feature_flag = dev->dyn_feature_word;
    rec->reloc_count = 0;
    get_random_bytes(&rec->gen_num, sizeof(rec->gen_num));

    // Nothing above sets rec->create_time, so the record must go through this call before the time
    // is copied to the device.
    int rc = super_fill_reserves(dev, rec);
    if (rc) {
        kfree(rec);
        return rc;
    }
    /* The header format stamps erase times on the record's time base. */
    dev->create_time = rec->create_time;
    s32 good = 0;
    for (u64 off = dev->sb_first; off <= dev->sb_last; off += dev->eb_size) {
        u16 mask = 0;
        int usable = super_eb_usable(dev, off, 1, &mask);
        if (mask)
            PXM_INFO(dev->ctrl, "Sb eb bad off %llu mask %x isgood %d", (unsigned long long)off, mask, usable);
        // The erase stands first in the condition so that unusable blocks are erased too; only
        // blocks that are usable and erased without error count.
        if (!super_eb_erase(dev, off) && usable)
            good++;
    }
    // Stricter than write_super: a region placed with 16 usable blocks fails the format when one
    // of them cannot be erased, since 15 is below the limit.
    if (good < FTL_SB_REGION_EBS)
        rc = -ENOSPC;
    else
        rc = write_super(dev, rec, dev->sb_first, dev->sb_last);
    kfree(rec);
    return rc;
}

// The register file goes first because btu_super_show reads dev->sb. A null ctrl means that no
// file is registered, so a second call skips that step.
void btu_super_deinit(struct btu_device *dev)
{
    if (dev->sb_reg.ctrl)
        cleanup_some_registers2(&dev->sb_reg, 1);
    dev->sb_reg.ctrl = nullptr;
    kfree(dev->sb);
    dev->sb = nullptr;
}

void wl_ctx_fill_template_super(struct btu_device *dev, void *buf)
{
    struct ftl_sb t = {};
    struct plat_timeval tv;
    do_gettimeofday(&tv);
    t.magic = FTL_SB_MAGIC_TEMPLATE;
    t.create_time = (u64)tv.tv_sec;
    // Sealed like a real record, so it passes the checksum; the mount tells it apart by its magic
    // alone.
    btu_super_seal(&t);
    const u32 copies = sb_copies(dev), stripe = dev->rb_size / copies;
    // A stripe shorter than the record cuts it, so no copy runs into the next stripe. With 4
    // copies and rb_size 8192 the records start at 0, 2048, 4096 and 6144.
    const u32 n = stripe < sizeof(t) ? stripe : (u32)sizeof(t);
    for (u32 i = 0; i < copies; i++)
        memcpy((u8 *)buf + (size_t)i * stripe, &t, n);
}

/* ---- "sb" ------------------------------------------------------------------- */

#define SB_LINE "               %-21s: "

int btu_super_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    (void)pos;
    struct btu_device *dev = (struct btu_device *)r->priv;
    const struct ftl_sb *sb = dev->sb;
    if (!sb)
        return 0;
    seq_printf(s, SB_LINE "%s\n", "Device Name", dev->name);
    seq_printf(s, SB_LINE "0x%08x (o 0x%08x)\n", "Magic", sb->magic, FTL_SB_MAGIC_OLD);
    const struct {
        const char *label;
        u32 v;
    } u32s[] = {{"Version", sb->version}, {"Seg Size", sb->seg_size}, {"WB Size", sb->wb_size},
                {"EB Size", sb->eb_size}, {"RB Size", sb->rb_size},   {"BLK Size", sb->blk_size},
                {"SEC Size", sb->sec_size}};
    for (const auto &e : u32s)
        seq_printf(s, SB_LINE "%u\n", e.label, e.v);
    seq_printf(s, SB_LINE "%llu\n", "Device Size", (unsigned long long)sb->dev_size);
    seq_printf(s, SB_LINE "%llu\n", "Seg Hdr Size", (unsigned long long)sb->segh_size);
    const struct {
        const char *label;
        u32 v;
    } rsv[] = {{"Total Bad EB", sb->total_bad_eb}, {"GC Rsrvd", sb->gc_rsrvd},       {"Spare Rsrvd", sb->spare_rsrvd},
               {"Segh Rsrvd", sb->segh_rsrvd},     {"Max Map Seg", sb->max_map_seg}, {"Max L1 Seg", sb->max_l1_seg},
               {"Max Meta Seg", sb->max_meta_seg}};
    for (const auto &e : rsv)
        seq_printf(s, SB_LINE "%u\n", e.label, e.v);
    seq_printf(s, SB_LINE "%llu\n", "Lsize", (unsigned long long)sb->lsize);
    seq_printf(s, SB_LINE "%llu\n", "App Blk Size", (unsigned long long)sb->app_blk_size);
    seq_printf(s, SB_LINE "%u\n", "GC spare pct", sb->gc_spare_pct);
    seq_printf(s, SB_LINE "%u\n", "RAID", sb->raid);
    seq_printf(s, SB_LINE "%u\n", "Gen Num", sb->gen_num);
    seq_printf(s, SB_LINE "%u\n", "Reloc Count", sb->reloc_count);
    // These two come from the device, not from the record, so they show the region as it is placed
    // now.
    seq_printf(s, SB_LINE "%llu %llu\n", "SB", (unsigned long long)dev->sb_first, (unsigned long long)dev->sb_last);
    seq_printf(s, SB_LINE "%llu %llu\n", "Segh 0", (unsigned long long)sb->segh0_first,
               (unsigned long long)sb->segh0_second);
    seq_printf(s, SB_LINE "%llu %llu\n", "Segh 1", (unsigned long long)sb->segh1_first,
               (unsigned long long)sb->segh1_second);
    seq_printf(s, SB_LINE "%llu\n", "Create Time", (unsigned long long)sb->create_time);
    seq_printf(s, SB_LINE "%u\n", "App Rsrvd", sb->app_rsrvd);
    seq_printf(s, SB_LINE "%u\n", "API mode", sb->api_mode);
    seq_printf(s, SB_LINE "0x%016llx\n", "Feature Flag", (unsigned long long)sb->feature_flag);
    seq_printf(s, SB_LINE "0x%016llx\n", "Dynamic Feature Flag", (unsigned long long)sb->dyn_feature_flag);
    seq_printf(s, SB_LINE "0x%08x\n", "CRC", sb->crc);
    return 0;
}

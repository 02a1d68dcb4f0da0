/*
 * Mounts the superblock: reads the copies in each erase block of the region, loads the valid one
 * with the newest create_time into dev->sb, checks it against the device and copies its sizes and
 * features over. The region must have been placed before. dev->sb is set ahead of the reads
 * because sb_read_eb compares with it and writes into it; from then on each failure leaves through
 * sb_fail.
 */
#include <cstring>

#include "ftl/src/core/btu_params.h"
#include "ftl/src/super/btu_raid1.h"
#include "ftl/src/super/btu_super.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"

/* Outcome of one copy: 0 valid, -11 not a superblock, 2 version, 3
 * geometry. */
static int sb_check_copy(struct btu_device *dev, const struct ftl_sb *c, u64 offset)
{
    const u32 crc = ftl_sb_crc(c);
    if (crc != c->crc) {
        PXM_INFO(dev->ctrl, "SN %s: CRITICAL. SB CRC mismatch, offset %llu cal 0x%x read 0x%x", dev->serial,
                 (unsigned long long)offset, crc, c->crc);
        return -EAGAIN;
    }
    if (c->magic == FTL_SB_MAGIC_TEMPLATE) {
        PXM_INFO(dev->ctrl, "Template buffer(magic %x) seen in SB at offset %llu, move to next good EB", c->magic,
                 (unsigned long long)offset);
        return -EAGAIN;
    }
    if (c->magic != FTL_SB_MAGIC && c->magic != FTL_SB_MAGIC_OLD) {
        PXM_ERR(dev->ctrl, "SB Magic did not match. Found 0x%x Expected 0x%x or 0x%x", c->magic, FTL_SB_MAGIC,
                FTL_SB_MAGIC_OLD);
        return -EAGAIN;
    }
    const bool sparse = c->feature_flag & BTU_FEAT_SPARSE;
    const u32 min = sparse ? FTL_SB_MIN_VERSION_SPARSE : FTL_SB_MIN_VERSION;
    // The minimum is 137, or 142 with the sparse flag: version 140 passes without the flag and
    // gives 2 with it. There is no upper bound; a newer record goes on to the later checks.
    if (c->version < min) {
        PXM_WARN(dev->ctrl, "SB Version did not match. Expected 0x%x found 0x%x", min, c->version);
        return 2;
    }
    // These sizes must equal the device's own; seg_size, blk_size and sec_size are taken from the
    // record and are judged later in sb_bad_geometry.
    if (c->eb_size != dev->eb_size || c->wb_size != dev->wb_size || c->rb_size != dev->rb_size ||
        c->dev_size != dev->zone_size) {
        PXM_WARN(dev->ctrl,
                 "SB Phys prop changed. EB sz expected 0x%x fnd 0x%x WB sz expected 0x%x fnd 0x%x RB sz expected 0x%x "
                 "fnd 0x%x Dev size expected 0x%llx fnd 0x%llx",
                 dev->eb_size, c->eb_size, dev->wb_size, c->wb_size, dev->rb_size, c->rb_size,
                 (unsigned long long)dev->zone_size, (unsigned long long)c->dev_size);
        return 3;
    }
    return 0;
}

/* Reads the copies of one erase block; the valid ones compete for the
 * loaded record. 0 or the last copy's outcome, a read error, or a set-up
 * failure (-12, -22) that ends the mount. */
static int sb_read_eb(struct btu_device *dev, u64 offset, bool *found, bool *fatal)
{
    const u32 unit = dev->segh_loc_bytes, copies = dev->segh_locs;
    struct raid1_cfg *cfg = nullptr;
    struct nio *nio = nullptr;
    int rc = raid1_config(dev, &cfg, unit, 1, copies, nullptr, nullptr, RAID1_NO_DMA_POOL);
    if (!rc)
        rc = raid1_get_read_nio(&nio, cfg, dev, 0);
    // Only -ENOMEM and -EINVAL end the mount; another set-up error costs this erase block and the
    // mount goes on to the next.
    if (rc) {
        raid1_free_config(cfg);
        *fatal = rc == -ENOMEM || rc == -EINVAL;
        if (*fatal)
            PXM_ERR(dev->ctrl, "Failed to verify superblock, offset %llu ret %d", (unsigned long long)offset, rc);
        return rc;
    }
    if (qftl_wl_caching_enabled(dev))
        nio->wlc_type = BTU_WLC_SB;
    u8 *buf = nullptr;
    u32 status = 0;
    rc = raid1_read(cfg, dev, nio, offset, 0, 1, &buf, &status, 1, 1, qftl_wl_caching_enabled(dev) ? 1 : 0);
    btu_scan_nio_and_update_err_stats(dev, nio, 4);
    int outcome = rc;
    if (!rc) {
        for (u32 i = 0; i < copies; i++) {
            const struct ftl_sb *c = (const struct ftl_sb *)(buf + (size_t)i * unit);
            outcome = sb_check_copy(dev, c, offset);
            if (outcome)
                continue;
            // dev->sb starts zeroed, so the first valid copy is loaded; after that equal times go
            // to the later copy. With times 100, 100 and 90 the second 100 stays.
            if (dev->sb->create_time <= c->create_time) {
                memcpy(dev->sb, c, sizeof(*dev->sb));
                *found = true;
            }
        }
    } else if (rc == -ENOMEM || rc == -EINVAL) {
        *fatal = true;
        PXM_ERR(dev->ctrl, "Failed to verify superblock, offset %llu ret %d", (unsigned long long)offset, rc);
    }
    raid1_put_read_nio(nio);
    raid1_free_config(cfg);
    return outcome;
}

// Drops the record that btu_super_init hung on the device and passes rc through. The null pointer
// tells the version query and the register file that nothing is mounted.
static int sb_fail(struct btu_device *dev, int rc)
{
    kfree(dev->sb);
    dev->sb = nullptr;
    return rc;
}

// Zero is refused, which also keeps the divisions by blk_size in sb_bad_geometry from dividing by
// zero.
static bool pow2(u64 v) { return v && !(v & (v - 1)); }

/* A record can be sealed and still not describe this zone: the first of
 * its sizes and places the mount would divide by or address with that
 * does not hold, or nullptr. */
static const char *sb_bad_geometry(const struct btu_device *dev, const struct ftl_sb *sb, u64 *val)
{
    *val = sb->seg_size;
    // The zero test must come ahead of the modulo. A segment is a whole number of erase blocks and
    // divides du_size evenly: with 16 MiB blocks and a du_size of 64 MiB, 32 MiB passes and 48 MiB
    // fails.
    if (!sb->seg_size || sb->seg_size % dev->eb_size || dev->du_size % sb->seg_size)
        return "Seg Size";
    *val = sb->sec_size;
    if (!pow2(sb->sec_size) || sb->sec_size < 512)
        return "Sector Size";
    *val = sb->blk_size;
    if (!pow2(sb->blk_size) || sb->blk_size < sb->sec_size || sb->blk_size > dev->wb_size)
        return "Block Size";
    // wb_size must hold more blocks than the metadata takes when rounded up: 32 KiB with 4 KiB
    // blocks and 512 bytes of metadata gives 8 against 1 and passes; a single 32 KiB block gives 1
    // against 1 and fails.
    if (dev->wb_size / sb->blk_size <= (dev->meta_size + sb->blk_size - 1) / sb->blk_size)
        return "Block Size";
    const u64 segh[] = {sb->segh0_first, sb->segh0_second, sb->segh1_first, sb->segh1_second};
    const char *names[] = {"Segh0 First", "Segh0 Second", "Segh1 First", "Segh1 Second"};
    for (u32 i = 0; i < 4; i++) {
        *val = segh[i];
        // The header places must lie past the last superblock block and inside the zone. *val is
        // set beforehand, so the caller can log the offending value.
        if (segh[i] < dev->sb_last + dev->eb_size || segh[i] >= dev->zone_size)
            return names[i];
    }
    return nullptr;
}

static int sb_unsupported(struct btu_device *dev, u64 unknown)
{
    PXM_ERR(dev->ctrl,
            "Card found to be formatted with unsupported features. Features detected %llx, acceptable %llx, "
            "unknown %llx",
            (unsigned long long)dev->feature_word, (unsigned long long)BTU_FEAT_ACCEPTABLE,
            (unsigned long long)unknown);
    return sb_fail(dev, -EOPNOTSUPP);
}

int btu_super_init(struct btu_device *dev)
{
    struct ftl_sb *sb = (struct ftl_sb *)kzalloc(sizeof(*sb), GFP_KERNEL);
    if (!sb)
        return -ENOMEM;
    PXM_ASSERT(dev->sb_first != ~0ull && dev->sb_last != ~0ull);
    dev->sb = sb;

    bool found = false, fatal = false;
    int last = -ENODATA;
    for (u64 off = dev->sb_first; off <= dev->sb_last; off += dev->eb_size) {
        last = sb_read_eb(dev, off, &found, &fatal);
        if (fatal)
            return sb_fail(dev, last);
    }
    // found decides, as a bad last copy says nothing about earlier ones. With no valid copy the
    // last outcome is returned as it is, so the caller can see a positive 2 or 3 as well as a
    // negative error.
    if (!found) {
        if (last == 2)
            PXM_WARN(dev->ctrl, "SB version mismatch, on ztc%s", dev->name);
        return sb_fail(dev, last);
    }

    u64 val = 0;
    // Runs before any size is copied over, so a refused record leaves the device's sizes as they
    // were.
    if (const char *field = sb_bad_geometry(dev, sb, &val)) {
        PXM_ERR(dev->ctrl, "SN %s: CRITICAL. SB %s %llu does not fit this device", dev->serial, field,
                (unsigned long long)val);
        return sb_fail(dev, -EIO);
    }
    dev->seg_size = sb->seg_size;
    dev->blk_size = sb->blk_size;
    dev->sec_size = sb->sec_size;
    dev->gc_spare_pct = sb->gc_spare_pct;
    dev->app_blk_size = sb->app_blk_size;
    dev->raid_rows = sb->raid;
    dev->raid5 = sb->raid;
    dev->feature_word = sb->feature_flag;
    dev->dyn_feature_word = sb->dyn_feature_flag;
    if (idle_gc_enable)
        dev->dyn_feature_word |= 1;
    dev->ebs_per_seg = dev->seg_size / dev->eb_size;
    dev->wbs_per_seg = dev->seg_size / dev->wb_size;

    // Tests the word as read, before the code below adds bits of its own.
    if (dev->feature_word & ~BTU_FEAT_ACCEPTABLE)
        return sb_unsupported(dev, dev->feature_word & ~BTU_FEAT_ACCEPTABLE);
    /* The old magic predates these features: a record carrying both is
     * not one this driver wrote. */
    if (sb->magic == FTL_SB_MAGIC_OLD && (dev->feature_word & (BTU_FEAT_TORNPAGE | BTU_FEAT_NEWMAGIC_ONLY)))
        return sb_unsupported(dev, dev->feature_word & (BTU_FEAT_TORNPAGE | BTU_FEAT_NEWMAGIC_ONLY));
    if (dev->feature_word & BTU_FEAT_SPARSE)
        dev->feature_word |= BTU_FEAT_NOT_SPARSE;
    if (!force_enable_tornpage) {
        if (!(dev->feature_word & BTU_FEAT_TORNPAGE))
            PXM_INFO(dev->ctrl, "Card was formatted with older driver. NOT enabling Torn-Page Protection");
    } else {
        if (!(dev->feature_word & BTU_FEAT_TORNPAGE))
            PXM_INFO(dev->ctrl, "Torn-Page Protection turned ON explicitly via module parameter");
        // The forced bit goes into feature_word, which btu_super_rewrite copies into the record,
        // so the next rewrite carries it to flash.
        dev->feature_word |= BTU_FEAT_TORNPAGE;
    }
    const u32 rows = dev->wb_size / dev->rb_size;
    // With raid_rows set, the row count must be a multiple of the slices: 16 rows on 8 slices
    // pass, 12 leave 4 over and are refused.
    if (dev->raid_rows && rows % dev->slices) {
        PXM_ERR(dev->ctrl, "RAID5 not supported with BI %d", (int)rows);
        return sb_fail(dev, -EOPNOTSUPP);
    }

    if (!btu_parity_tables_fit(dev, dev->blk_size)) {
        PXM_ERR(dev->ctrl, "Parity tables do not hold %u blocks per WB of %d slices", dev->wb_size / dev->blk_size,
                (int)dev->slices);
        return sb_fail(dev, -EOPNOTSUPP);
    }

    init_ftl_params_from_sb(dev, sb);
    init_ftl_params_derived(dev);
    dev->segh0_start = sb->segh0_first;
    dev->segh1_start = sb->segh1_first;
    dev->segh0_end = sb->segh0_second;
    dev->segh1_end = sb->segh1_second;

    if (__atomic_load_n(&dev->btu_state_flags, __ATOMIC_RELAXED) & BTU_ST_REBUILD) {
        // A rebuild places the region again, between 0 and its old end, and renews the record's
        // reserves instead of comparing bad block counts. Fewer than 16 usable blocks there end
        // the mount.
        int rc = btu_super_init_sb_locations(dev, 0, dev->sb_last);
        if (!rc) {
            sb->reloc_count++;
            rc = init_super_dynamic(dev, sb);
        }
        if (rc) {
            PXM_ERR(dev->ctrl, "DB Replacement (Warning): Unable to fix Super Block, error %d", rc);
            return sb_fail(dev, rc);
        }
    } else {
        const u32 cur = get_static_bad_eb(dev, nullptr, &dev->mfg_bb_bytes);
        // The count may grow after a format but not shrink: with 12 on record, 14 now passes and
        // 11 gives -EIO.
        if (cur < sb->total_bad_eb) {
            PXM_ERR(dev->ctrl,
                    "Badblock information is inconsistent (Current Bad EB count=%d, Persisted (Minimum expected) Bad "
                    "EB count=%d). Please run ztc-config on ztc%s to re-configure the device.",
                    (int)cur, (int)sb->total_bad_eb, dev->name);
            return sb_fail(dev, -EIO);
        }
        dev->factory_bb_bytes = btu_super_get_total_format_time_bb_rsrvd_segs(dev, sb) * btu_useg(dev);
        set_bb_limit(dev);
    }

    int rc = init_reg_single2(0, &dev->sb_reg, "sb", 0, VREG_READABLE | VREG_MULTIPART, dev->ctrl, dev);
    if (rc) {
        // btu_super_deinit takes a set ctrl as a registered file, so it is cleared here.
        dev->sb_reg.ctrl = nullptr;
        return sb_fail(dev, rc);
    }
    dev->sb_reg.seq_show = btu_super_show;
    return 0;
}

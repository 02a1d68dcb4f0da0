/*
 * Turns an instance's raw geometry and its superblock into the sizes, thresholds and reserves kept
 * in the device structure. Formatting goes through init_super_dynamic, which derives the geometry,
 * adds up the reserves, gives the remaining segments to the logical size and copies the result
 * back into the device. The derived fields must exist before the usable-size helpers are called,
 * because these divide by the flash blocks per write buffer. The reserve getters at the end split
 * the spare segments into their uses.
 */
#include "ftl/src/core/btu_params.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "kplat/time.h"

// Counts trailing zero bits, so it is a logarithm for powers of two alone: 4096 gives 12, but so
// does 12288. Zero gives all ones.
u32 btu_log2(u64 v) { return v ? (u32)__builtin_ctzll(v) : 0xFFFFFFFFu; }

static u64 div_up64(u64 a, u64 b) { return b ? (a + b - 1) / b : 0; }

// Bytes of a segment left after the reserved flash blocks. With 16 blocks per write buffer and 1
// reserved, a segment keeps 15/16 of its size. Multiplying before dividing keeps the precision.
// Gives 0 while the derived fields are unset, which div_up64 accepts as a divisor.
u64 btu_useg(struct btu_device *dev)
{
    const u32 p = dev->d.fb_per_wb;
    return p ? (u64)(p - dev->d.rsvd_fb_per_wb) * dev->seg_size / p : 0;
}

u64 btu_ueb(struct btu_device *dev)
{
    const u32 p = dev->d.fb_per_wb;
    return p ? (u64)(p - dev->d.rsvd_fb_per_wb) * dev->eb_size / p : 0;
}

// The part of x that corresponds to the usable blocks lost between the two layouts. With 16
// blocks, 3 and 5 of them unusable, 13 and 11 remain, so x = 1300 gives 200. The second layout
// must not leave more blocks than the first, as the difference is unsigned.
u64 btu_repl(struct btu_device *dev, u64 x)
{
    const u32 p = dev->d.fb_per_wb;
    const u32 a = p - qftl_get_unusable_fb_in_wb_layout(dev, 1, 0);
    const u32 b = p - qftl_get_unusable_fb_in_wb_layout(dev, 2, 0);
    return a ? (u64)(u32)(a - b) * x / a : 0;
}

// Works from the raw geometry, so it can be asked before init_ftl_params_derived. A 131072-byte
// write buffer with 4096-byte blocks and 4096 bytes of metadata has 32 - 1 = 31 blocks and fits.
bool btu_parity_tables_fit(const struct btu_device *dev, u32 blk)
{
    if (!blk || dev->slices > 32)
        return false;
    const u32 p = dev->wb_size / blk, r = (dev->meta_size + blk - 1) / blk;
    return p > r && p - r <= 32;
}

void gen_parity_precomputes_init(struct btu_device *dev)
{
    struct gp_precomputes *g = &dev->gp;
    const u32 s = dev->slices, srs = dev->slice_row_size, rb = dev->rb_size;
    const u32 n = dev->d.fb_per_wb - dev->d.rsvd_fb_per_wb;
    /* Format and mount refuse what the tables cannot hold. */
    PXM_ASSERT(n <= 32 && s <= 32);
    // Needed on repeated calls too, since group_fill is counted up from zero below.
    memset(g, 0, sizeof(*g));
    // One parity block per group of s blocks, rounded up; the mask needs s to be a power of two. n
    // = 8 and s = 4 give q = 2, hence 6 data blocks in groups of 3.
    const u32 q = ((n + s - 1) & ~(s - 1)) / s;
    g->slices = (u8)s;
    g->half_slices = (u8)(s / 2);
    g->blocks = (u8)n;
    g->groups = (u8)q;
    g->row_size = rb;
    g->sector_shift = 9;
    g->row_shift = btu_log2(rb / 512);
    g->col_shift = btu_log2(2 * srs / 512);
    g->col_size = 2 * srs;
    g->col_log2 = btu_log2(2 * srs);
    g->slice_log2 = btu_log2(s);
    if (q > n)
        return;
    const u32 nd = n - q, d = s - 1;
    for (u32 j = 0; j < nd; j++) {
        const u32 grp = j / d, r = j % d;
        // Blocks of a group go in pairs: each pair moves on by 2 * srs and its second member sits
        // 16 bytes further. With n = 8 and s = 4, block 4 is group 1, position 1, so its offset is
        // 16 in row 6 + 1.
        const u32 in_row = 2 * srs * (r / 2) + 16 * (r % 2);
        g->blk[j].row_base = j * rb;
        g->blk[j].parity_pos = (nd + grp) * rb + in_row;
        g->parity_off[j] = grp * rb + in_row;
        if (grp < 4)
            g->group_fill[grp]++;
    }
    for (u32 k = nd; k < n; k++) {
        // A parity block takes the position after its group's data blocks, which may be fewer in
        // the last group. With n = 7 and s = 4, group 1 holds two data blocks, so its parity block
        // gets position 2.
        const u32 grp = k - nd, c = grp < 4 ? g->group_fill[grp] : 0;
        const u32 in_row = 2 * srs * (c / 2) + 16 * (c % 2);
        g->blk[k].row_base = k * rb;
        g->blk[k].parity_pos = k * rb + in_row;
        g->parity_off[k] = grp * rb + in_row;
    }
}

// The order matters: later fields use earlier ones, and the parity tables at the end need
// fb_per_wb and rsvd_fb_per_wb.
void init_ftl_params_derived(struct btu_device *dev)
{
    struct btu_derived *d = &dev->d;
    const u32 blk = dev->blk_size, sec = dev->sec_size, srs = dev->slice_row_size;
    d->data_bytes_per_wb = dev->wb_size - dev->meta_size - dev->rb_size * dev->raid_rows;
    d->blks_per_seg = dev->seg_size / blk;
    d->blks_per_seg_log2 = btu_log2(d->blks_per_seg);
    d->secs_per_seg = dev->seg_size / sec;
    d->secs_per_blk = blk / sec;
    d->blks_per_eb = dev->eb_size / blk;
    d->blks_per_eb_log2 = btu_log2(d->blks_per_eb);
    d->wbs_per_seg = dev->seg_size / dev->wb_size;
    d->rows_per_seg = dev->seg_size / dev->rb_size;
    d->fb_per_wb = dev->wb_size / blk;
    d->fb_per_wb_mult = d->fb_per_wb * dev->wb_mult;
    d->data_fb_per_wb = d->data_bytes_per_wb / blk;
    d->data_fb_per_wb_mult = d->data_fb_per_wb * dev->wb_mult;
    d->wb_size_mult = dev->wb_size * dev->wb_mult;
    const u32 usbs = qftl_btu_usbs_per_wb(dev), per_sec = d->data_bytes_per_wb / sec;
    d->usbs_per_wb = usbs > per_sec ? usbs : per_sec;
    d->ebs_per_seg = dev->seg_size / dev->eb_size;
    d->rsvd_fb_per_wb = ((dev->meta_size + blk - 1) & ~(blk - 1)) / blk;
    // With raid rows, every block also costs 4 * srs bytes, so that cost belongs in the divisor.
    // For wb 131072, meta 4096, 16 slices, srs 64 and 4096-byte blocks this is 110720 / 4352 = 25.
    d->bbr_fb_per_wb = (dev->wb_size - dev->meta_size - 2 * (dev->wb_size / dev->slices) + d->rsvd_fb_per_wb * 2 * srs) /
                       (blk + (dev->raid_rows ? 4 * srs : 0));
    if (!dev->raid_rows) {
        d->dw_unused_fb = d->rsvd_fb_per_wb;
    } else {
        const u32 m = (dev->feature_word & BTU_FEAT_RAID55_DW) ? 1 : 2;
        // The larger of two needs wins: reserved blocks plus the row bytes rounded up to blocks,
        // or the raid rows themselves. With 32 blocks, 1 reserved, 1 raid row, m = 2 and srs 64,
        // 3840 bytes take one 4096-byte block, so both are 2.
        const u32 a = d->rsvd_fb_per_wb + (u32)div_up64((u64)(d->fb_per_wb - dev->raid_rows * m) * srs * m, blk);
        const u32 b = dev->raid_rows * m;
        d->dw_unused_fb = a > b ? a : b;
    }
    d->blk_log2 = btu_log2(blk);
    d->sec_log2 = btu_log2(sec);
    d->blk_mask = (u64)blk - 1;
    d->sec_mask = (u64)sec - 1;
    d->lblks = (u32)(dev->lsize / blk);
    d->lblks_110 = (u32)(dev->lsize * 110 / ((u64)blk * 100));
    /* REC_M data may be dropped once it and the data kept longer fill the
     * logical capacity; REC_L waits for lblks_110. */
    d->rec_thr_lo = d->lblks;
    gen_parity_precomputes_init(dev);
}

// Zone size, segment size, raid rows and a nonzero num_dus must already be set in the device.
void init_ftl_params_from_sb(struct btu_device *dev, const struct ftl_sb *sb)
{
    dev->create_time = sb->create_time;
    dev->gc_rsrvd = sb->gc_rsrvd;
    dev->spare_rsrvd = sb->spare_rsrvd;
    dev->segh_rsrvd = sb->segh_rsrvd;
    dev->map_rsrvd = sb->max_map_seg;
    dev->l1_rsrvd = sb->max_l1_seg;
    dev->mtlog_rsrvd = sb->max_meta_seg;
    dev->static_bad_eb = sb->total_bad_eb;
    dev->lsize = sb->lsize;
    dev->app_rsvd = sb->app_rsrvd;
    dev->api_mode = sb->api_mode;
    dev->logical_segs = sb->seg_size ? (u32)(sb->lsize / sb->seg_size) : 0;
    dev->lsize_segs = dev->logical_segs;
    dev->gen_num = sb->gen_num;
    const u32 t = (u32)(dev->zone_size / dev->seg_size);
    dev->total_segs = t;
    const u32 five = sb->max_meta_seg + sb->max_l1_seg + sb->max_map_seg + sb->segh_rsrvd + sb->gc_rsrvd;
    // With 1000 segments, 200 reserved, 16 DUs and raid rows, passive_thr is 1000 - 200 - 96 = 704
    // and low_passive_thr is 656.
    dev->passive_thr = t - five - (dev->raid_rows ? 6 : 4) * dev->num_dus;
    dev->low_passive_thr = t - five - 9 * dev->num_dus;
    // A tenth of the segments per DU, capped at 8 times the DUs: 2000 segments on 16 DUs give 12.
    const u32 a = t / dev->num_dus / 10, b = 8 * dev->num_dus;
    dev->dirty_trigger = a < b ? a : b;
}

// Needs spare_rsrvd and the derived fields. The sum is signed, so a spare below the reserve lowers
// the limit: one segment short at 1000 usable bytes, with 5000 factory bytes, gives 4000.
void set_bb_limit(struct btu_device *dev)
{
    const s64 useg = (s64)btu_useg(dev);
    dev->bb_min_limit =
        (u64)(((s64)(s32)dev->spare_rsrvd - btu_min_spare_reserved_sz(dev)) * useg + (s64)dev->factory_bb_bytes);
    dev->bb_warn_limit =
        (u64)(((s64)(s32)dev->spare_rsrvd - btu_warning_spare_reserved_sz(dev)) * useg + (s64)dev->factory_bb_bytes);
}

// Sizes a new superblock. run collects the segments already spoken for. On -ENOSPC sb has been
// partly changed and its crc not renewed.
int init_super_dynamic(struct btu_device *dev, struct ftl_sb *sb)
{
    init_ftl_params_derived(dev);
    const u32 t = dev->total_segs;
    u64 fmt_bytes = 0;
    sb->total_bad_eb = get_static_bad_eb(dev, &fmt_bytes, nullptr);
    u32 run = 0;
    if (sb->total_bad_eb) {
        dev->factory_bb_bytes = fmt_bytes;
        run = (u32)div_up64(fmt_bytes, btu_useg(dev));
    }
    run += (u32)btu_super_get_total_ds_rsrvd_segs(dev, sb);
    s32 spare = btu_spare_reserved_sz(dev, run);
    if (spare < 0) {
        PXM_ERR(dev->ctrl, "SN %s: CRITICAL. Not enough space %u %u %u %u %u %u", dev->serial, t, run, sb->gc_rsrvd,
                sb->segh_rsrvd, sb->max_map_seg, sb->max_meta_seg);
        return -ENOSPC;
    }
    run += (u32)spare;
    sb->spare_rsrvd = (u32)spare;
    // Keeps t - run from wrapping and refuses a logical size of zero.
    if (run >= t) {
        PXM_ERR(dev->ctrl, "SN %s: CRITICAL. Not enough space %u %u %u %u %u %u", dev->serial, t, run, sb->gc_rsrvd,
                sb->segh_rsrvd, sb->max_map_seg, sb->max_meta_seg);
        return -ENOSPC;
    }
    u64 lsize = (u64)(t - run) * dev->seg_size;
    // Takes out the raid share: with rb 8192, raid 1 and wb 131072 it is 1/16, so 800 segments
    // become 750.
    lsize -= (u64)dev->rb_size * sb->raid * lsize / dev->wb_size;
    sb->lsize = lsize;
    sb->app_rsrvd = dev->app_rsvd;
    sb->api_mode = dev->api_mode;
    // Copies sb back into the device, so the size, spare, app_rsrvd and api_mode must be in sb by
    // now. set_bb_limit then relies on the spare_rsrvd copied here.
    init_ftl_params_from_sb(dev, sb);
    set_bb_limit(dev);

    sb->sb_first = dev->sb_first;
    sb->sb_second = dev->sb_last;
    sb->segh0_first = dev->segh0_start;
    sb->segh1_first = dev->segh1_start;
    sb->segh0_second = dev->segh0_end;
    sb->segh1_second = dev->segh1_end;
    struct plat_timeval tv;
    do_gettimeofday(&tv);
    sb->create_time = (u64)tv.tv_sec;
    // Taken last, once the fields above have their final values.
    sb->crc = ftl_sb_crc(sb);
    return 0;
}

/* ---- Reserve getters --------------------------------------------------------- */

u64 btu_super_get_total_segs(struct btu_device *dev) { return dev->zone_size / dev->seg_size; }

u64 btu_super_get_total_spare_segs(struct btu_device *dev, const struct ftl_sb *sb)
{
    (void)sb;
    return btu_super_get_total_segs(dev) * dev->gc_spare_pct / 100;
}

u64 btu_super_get_total_ds_rsrvd_segs(struct btu_device *dev, const struct ftl_sb *sb)
{
    const u64 t = btu_super_get_total_segs(dev);
    u32 sum = sb->gc_rsrvd + sb->segh_rsrvd + sb->max_map_seg + sb->max_l1_seg + sb->max_meta_seg;
    sum += (u32)((u64)dev->rb_size * t * dev->meta_rows / dev->wb_size);
    sum += btu_alt_reserved_sz(dev) + btu_active_reserved_sz(dev);
    // An instance with cap_alt reserves the alternate segments a second time.
    if (dev->cap_alt)
        sum += btu_alt_reserved_sz(dev);
    return sum;
}

u64 btu_super_get_total_ds_rsrvd_segs_idlegc(struct btu_device *dev, const struct ftl_sb *sb)
{
    // Both amounts were added in the sum, so taking them off cannot wrap.
    return btu_super_get_total_ds_rsrvd_segs(dev, sb) - sb->gc_rsrvd - btu_active_reserved_sz(dev);
}

u64 btu_super_get_total_mfg_bb_rsrvd_segs(struct btu_device *dev, const struct ftl_sb *sb)
{
    if (!sb->total_bad_eb)
        return 0;
    return div_up64(dev->mfg_bb_bytes, btu_useg(dev));
}

u64 btu_super_get_total_format_time_bb_rsrvd_segs(struct btu_device *dev, const struct ftl_sb *sb)
{
    if (!sb->total_bad_eb)
        return 0;
    return btu_super_get_total_spare_segs(dev, sb) - btu_super_get_total_ds_rsrvd_segs(dev, sb) - sb->spare_rsrvd;
}

// Returns the grown bad-block reserve. With 250 spare segments, 100 for ds, 20 for mfg and 10
// grown, *before_grown is 130 and *left 120. Both are signed, so an overdrawn reserve shows as
// negative.
u64 btu_get_spare_ratio_reserve(struct btu_device *dev, s64 *left, s64 *before_grown)
{
    const struct ftl_sb *sb = dev->sb;
    const s64 spare = (s64)btu_super_get_total_spare_segs(dev, sb);
    const s64 ds = (s64)btu_super_get_total_ds_rsrvd_segs(dev, sb);
    const s64 mfg = (s64)btu_super_get_total_mfg_bb_rsrvd_segs(dev, sb);
    const s64 gbb = (s64)btu_super_get_total_gbb_rsrvd_segs(dev, sb);
    *left = spare - ds - mfg - gbb;
    *before_grown = spare - ds - mfg;
    return (u64)gbb;
}

#include "ftl/src/core/btu_params.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/printk.h"
#include "kplat/sched.h"

static u64 div_up64(u64 a, u64 b) { return b ? (a + b - 1) / b : 0; }

/* Reason codes the manufacturer's marks carry. */
static bool mfg_reason(u8 c) { return c == 1 || c == 2 || c == 5 || c == 11 || c == 13; }

u32 get_static_bad_eb(struct btu_device *dev, u64 *fmt_bytes, u64 *mfg_bytes)
{
    if (fmt_bytes)
        *fmt_bytes = 0;
    if (mfg_bytes)
        *mfg_bytes = 0;
    if (dev->zone_size == 1)
        return 0;
    const u32 e = dev->seg_size / dev->eb_size, h = e / 2;
    u32 bad = 0, lost = 0, pairs = 0, mfg_pair = 0, mfg_whole = 0;
    u32 even = 0, odd = 0, whole_even = 0, whole_odd = 0, pair_bad = 0;
    u64 iter = 0;
    for (u64 off = 0; off < dev->zone_size - 1; off += dev->eb_size, iter++) {
        if (iter % 10000 == 0)
            cond_resched();
        if (off % dev->seg_size == 0) {
            if (even >= h || odd >= h)
                bad += e - even - odd;
            if (whole_even >= h || whole_odd >= h) {
                lost += e;
            } else {
                lost += whole_even + whole_odd;
                pairs += pair_bad;
            }
            even = odd = whole_even = whole_odd = pair_bad = 0;
        }
        struct ndm_bb_result res = {};
        int r = ndm_block_is_bad(dev->zone, (s64)off, dev->eb_size, &res);
        PXM_ASSERT(r >= 0);
        if (!r)
            continue;
        const bool is_odd = (off / dev->eb_size) & 1;
        bad++;
        (is_odd ? odd : even)++;
        if (__builtin_popcount(btu_pair_mask(res.lane_mask)) == 2)
            pair_bad++;
        else
            (is_odd ? whole_odd : whole_even)++;
        u32 rm = 0;
        for (u32 i = 0; i < 8; i++)
            if (mfg_reason(res.codes[i]))
                rm |= 1u << i;
        if (rm) {
            if (__builtin_popcount(btu_pair_mask(rm)) == 2)
                mfg_pair++;
            else
                mfg_whole++;
        }
    }
    const u64 ueb = btu_ueb(dev), repl = btu_repl(dev, ueb);
    if (fmt_bytes)
        *fmt_bytes = repl * pairs + (u64)lost * ueb;
    if (mfg_bytes)
        *mfg_bytes = repl * mfg_pair + (u64)mfg_whole * ueb;
    return bad;
}

u64 btu_super_get_total_gbb_rsrvd_segs(struct btu_device *dev, const struct ftl_sb *sb)
{
    if (!sb->total_bad_eb)
        return 0;
    const u64 ueb = btu_ueb(dev);
    const u64 lost = (u64)dev->grown_bad_ebs.load() * ueb + btu_repl(dev, ueb) * dev->grown_pbad_ebs.load();
    return div_up64(lost, btu_useg(dev)) - btu_super_get_total_mfg_bb_rsrvd_segs(dev, sb);
}

void btu_get_spare_ratio_raw(struct btu_device *dev, s64 *spare_bytes, u64 *dev_size)
{
    const u64 ueb = btu_ueb(dev);
    *spare_bytes = (s64)dev->bb_min_limit - (s64)((u64)dev->grown_bad_ebs.load() * ueb) +
                   (s64)btu_min_spare_reserved_sz(dev) * (s64)btu_useg(dev) -
                   (s64)(btu_repl(dev, ueb) * dev->grown_pbad_ebs.load());
    *dev_size = dev->zone_size;
}

int btu_is_unusable_eb(u16 mask)
{
    const u32 m = mask, rest = m & (m - 1), low = m ^ rest;
    PXM_ASSERT(__builtin_popcount(m) == 2);
    return (31 - __builtin_clz(rest)) / 2 != (31 - __builtin_clz(low)) / 2;
}

/* Pairs of slices with at least one bad slice. */
static u32 bad_pairs(u16 m) { return (u32)__builtin_popcount(btu_pair_mask(m)) / 2; }

static u16 query_mask(struct btu_device *dev, u64 offset)
{
    struct ndm_bb_result res = {};
    int r = ndm_block_is_bad(dev->zone, (s64)offset, dev->eb_size, &res);
    PXM_ASSERT(r >= 0 && !(r == 0 && res.lane_mask));
    return r ? res.lane_mask : 0;
}

u64 btu_bb_space_consumed(struct btu_device *dev)
{
    const u64 p = dev->d.fb_per_wb, r = dev->d.rsvd_fb_per_wb;
    const u64 per = p ? (p - r) * dev->eb_size / p : 0;
    const u64 u1 = qftl_get_unusable_fb_in_wb_layout(dev, 1, 0), u2 = qftl_get_unusable_fb_in_wb_layout(dev, 2, 0);
    const u64 y = p - u1;
    return dev->unusable_ebs.load() * per + (y ? dev->partly_bad_ebs.load() * ((y - (p - u2)) * per / y) : 0);
}

int ftl_mark_bad(struct btu_device *dev, u64 offset, u32 slice_mask, int force)
{
    const int rc = ftl_mark_bad_caller_ro(dev, offset, slice_mask, force);
    if (rc)
        btu_set_ro(dev, "Failed to mark a block bad with error %d\n", rc);
    return rc;
}

int ftl_mark_bad_caller_ro(struct btu_device *dev, u64 offset, u32 slice_mask, int force)
{
    const u32 old = bad_pairs(query_mask(dev, offset));
    int rc = force ? ndm_block_mark_bad_noerr_check(dev->zone, (s64)offset, dev->eb_size, slice_mask)
                   : ndm_block_mark_bad(dev->zone, (s64)offset, dev->eb_size, slice_mask, 0);
    if (rc)
        return rc;
    const u32 now = bad_pairs(query_mask(dev, offset));
    if (!now)
        printk("%s():off=%lld, force=%d, num_bad_2=%d, result=%d", "ftl_mark_bad", (long long)offset, force, 0, 0);
    if (old == now)
        return 0;
    PXM_ASSERT(old < now);
    if (old == 0 && now == 1) {
        dev->partly_bad_ebs.fetch_add(1);
    } else if (old == 0) {
        dev->unusable_ebs.fetch_add(1);
    } else if (old == 1) {
        dev->partly_bad_ebs.fetch_sub(1);
        dev->unusable_ebs.fetch_add(1);
    }

    const u64 consumed = btu_bb_space_consumed(dev);
    if (consumed > dev->bb_min_limit) {
        if (!qftl_is_ro(dev))
            PXM_ERR(dev->ctrl,
                    "SN %s: CRITICAL. Low flash reserves. Run ztc-diags and send the diags archive to technical "
                    "support. Then, replace this card.\n",
                    dev->serial);
        btu_set_ro(dev, "Spare reserve exhausted (current:%llu limit:%llu).\n", (unsigned long long)consumed,
                   (unsigned long long)dev->bb_min_limit);
    } else if (consumed > dev->bb_warn_limit) {
        s64 num = 0, den = 1;
        btu_get_spare_ratio_reserve(dev, &num, &den);
        const s64 pct = den ? num * 10000 / den : 0;
        u32 thr = dev->low_rsv_warn_thr.load();
        if (pct < (s64)thr && dev->low_rsv_warn_thr.compare_exchange_strong(thr, thr - 20)) {
            const u32 v = pct > 0 ? (u32)pct : 0;
            PXM_INFO(dev->ctrl, "SN %s: WARNING. Low flash reserves (%u.%02u%%). Prepare to replace this card soon.\n",
                     dev->serial, v / 100, v % 100);
        }
    }
    return 0;
}

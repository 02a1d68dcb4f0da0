/*
 * Turns the per-DU operation counters into the record that the management library's statistics
 * request reads. A kind-to-category map decides which operations count as read, write or erase.
 * Collation walks the DUs by card-wide index and adds each one into the shared live area, which a
 * semaphore guards. The request adds the area loaded from NOR to those sums, then fills in block,
 * erase, throttle, power-on and zone figures from the other managers. Each zone's counters need
 * allocating before its DUs can contribute; a zone without them is skipped in collation.
 */
#include "sch/svc/diags.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "sch/svc/device_monitor.h"
#include "kplat/mem.h"
#include "kplat/time.h"
#include "ndm/ndm_api.h"
#include "sch/card/ndm_dev.h"
#include "sch/card/ndm_stats.h"
#include "sch/svc/pemu.h"
#include "port/src/module/port_api.h"
#include "sch/svc/b2mu_main.h"
#include "sch/card/vformat_cfg.h"
#include "sch/card/zone_state.h"

/* The module init fills it again; a lookup before that still finds the categories. */
s32 diags_stats_index_map[DIAGS_NUM_OP_KINDS] = {0, -1, -1, 1, 1, 2, -1, -1, -1, -1, -1, -1, 1, 1};

void diags_module_init(void)
{
    // Clearing everything first means a kind not assigned below stays without a category, and
    // collation passes over it.
    for (auto &c : diags_stats_index_map)
        c = DIAGS_CAT_NONE;
    diags_stats_index_map[MSC_OP_READ] = 0;
    diags_stats_index_map[MSC_OP_DW_COMMIT] = 1;
    diags_stats_index_map[MSC_OP_NONDW_WR] = 1;
    // These two share the write category with the kinds above, so their sums merge there.
    // Collation still tells them apart by kind, because it weights them differently.
    diags_stats_index_map[MSC_STAT_DP_DW_COMMIT] = 1;
    diags_stats_index_map[MSC_STAT_DP_NONDW_WR] = 1;
    diags_stats_index_map[MSC_OP_ERASE] = 2;
}

// A zone without DUs succeeds with no allocation, so a return of 0 does not imply that du_stats is
// set.
int diags_zone_stats_alloc(struct ndm_zone *zone)
{
    if (!zone->num_dus)
        return 0;
    zone->du_stats = (struct diags_du_stats *)vzalloc(sizeof(struct diags_du_stats) * zone->num_dus);
    return zone->du_stats ? 0 : -ENOMEM;
}

void diags_zone_stats_free(struct ndm_zone *zone)
{
    vfree(zone->du_stats);
    // Collation tests this pointer, so clearing it makes a later pass skip the zone instead of
    // reading freed memory. It also makes a repeated free harmless, as vfree accepts null.
    zone->du_stats = nullptr;
}

static u64 secs_now(void)
{
    struct plat_timeval tv;
    do_gettimeofday(&tv);
    return (u64)tv.tv_sec;
}

// Adds the whole minutes since load to the total held in the card record: loaded at second 1000
// and asked at 1190, it adds 190 / 60 = 3. The time is wall clock and can be set back, so a now
// that is not past the load time adds 0 rather than wrapping the unsigned difference.
u32 diags_get_power_on_mins(struct ndm_dev *dev)
{
    u64 now = secs_now();
    u64 up = now > dev->power_on_load_secs ? (now - dev->power_on_load_secs) / 60 : 0;
    return dev->power_on_mins + (u32)up;
}

// Gives the range of card-wide indexes that diags_one_du_collate accepts. Both skip null zones and
// stop at the same bounds; if they differed, some DUs would be missed.
static u32 total_dus(struct ndm_dev *dev)
{
    u32 n = 0;
    for (u32 z = 0; z < dev->num_zones && z < NDM_MAX_ZONES; z++)
        if (dev->zones[z])
            n += dev->zones[z]->num_dus;
    return n;
}

// Finds the zone by subtracting the DU count of each one passed: with zones of 10 and 6 DUs, index
// 12 becomes DU 2 of the second. An index past the last DU finds no zone and adds nothing.
void diags_one_du_collate(struct ndm_dev *dev, u32 du_idx, struct diags_corv_area *area)
{
    struct ndm_zone *zone = nullptr;
    for (u32 z = 0; z < dev->num_zones && z < NDM_MAX_ZONES; z++) {
        struct ndm_zone *zn = dev->zones[z];
        if (!zn)
            continue;
        if (du_idx < zn->num_dus) {
            zone = zn;
            break;
        }
        du_idx -= zn->num_dus;
    }
    if (!zone || !zone->du_stats || !dev->params)
        return;
    const struct ndm_du *du = &zone->dus[du_idx];
    const struct diags_du_stats *ds = &zone->du_stats[du_idx];
    // Bytes moved by one request, in category order: read page, write page, erase block. The order
    // must match the category numbers in diags_stats_index_map.
    const u64 unit[DIAGS_NUM_CATS] = {zone->rd_page_sz, dev->params->write_page_size, dev->params->erase_block_size};
    u32 ncols = zone->ncols < DIAGS_MAX_COLS ? zone->ncols : DIAGS_MAX_COLS;
    for (u32 k = 0; k < DIAGS_NUM_OP_KINDS; k++) {
        s32 c = diags_stats_index_map[k];
        if (c == DIAGS_CAT_NONE)
            continue;
        // A request of the kinds in this range counts as two, and its bytes and scaled cycles
        // double with it: 3 requests are added as 6.
        u64 mult = (k >= MSC_STAT_DP_DW_START && k <= MSC_STAT_DP_NONDW_WR) ? 2 : 1;
        for (u32 i = 0; i < ncols; i++) {
            const struct ndm_col_map &col = du->cols[i];
            // These three values index meta_slices and the area's record array, so a column with
            // one out of range is left out.
            if (col.mslice >= NAND_MAX_META_SLICES || col.chan >= DIAGS_CHANS || col.schan >= DIAGS_SCHANS)
                continue;
            const struct diags_col_stats &cs = ds->k[k][i];
            const u32 slices[2] = {dev->params->meta_slices[col.mslice].first,
                                   dev->params->meta_slices[col.mslice].second};
            for (u32 l = 0; l < 2; l++) {
                u32 sl = slices[l];
                // The range test comes first, which keeps both the shift and the record index
                // within bounds. Slices the zone marks as missing get no share of the column's
                // requests.
                if (sl >= DIAGS_SLICES || (zone->missing_smask & (1ull << sl)))
                    continue;
                const struct diags_lane_stats &ls = cs.lane[l];
                struct diags_corv_rec &r = area->rec[sl][col.chan][col.schan][c];
                // Each present slice of the pair gets the column's full request count, not half of
                // it.
                u64 n = cs.requests * mult;
                r.requests += n;
                r.total_bytes += n * unit[c];
                // Scales the sampled cycles up to all requests: 5000 cycles over 10 samples with n
                // = 1000 gives 500000. Multiplying before dividing keeps the fraction that an
                // integer average would lose, and no samples gives 0 instead of a division by
                // zero.
                r.corvel_cycles += cs.samples ? ls.cycles * n / cs.samples : 0;
                r.cycle_samples += cs.samples;
                r.raw_cycles += ls.cycles;
                r.num_normal_timeout += ls.num_normal_timeout;
                r.num_busy_timeout += ls.num_busy_timeout;
                r.num_bch_ue += ls.num_bch_ue;
                r.num_bch_ce += ls.num_bch_ce;
                r.num_ffcheck += ls.num_ffcheck;
                r.num_sram_ecc += ls.num_sram_ecc;
                r.num_init_ue += ls.num_init_ue;
                r.num_ue_template += ls.num_ue_template;
                r.num_sram_fe_ue += ls.num_sram_fe_ue;
            }
        }
    }
}

/* The live area is one per card and both the management request and the
 * persist collate in it: one at a time, or each reads (and the persist
 * stores) the other's half-done sums. */
static DEFINE_SEMAPHORE(diags_collate_sem);

// A counter whose storage was not allocated reads as 0.
static u64 ctr_val(struct mp_ctr *c)
{
    return c->ctrs ? mp_ctr_get_val(c) : 0;
}

int diags_get_stats(struct ndm_dev *dev, struct ndm_diags_req_s *out)
{
    if (!dev->diags_stats[0] || !dev->diags_stats[1])
        return -EINVAL;
    struct diags_corv_area *live = diags_live_area(dev);
    struct diags_corv_area *ld = diags_loaded_area(dev);
    memset(out, 0, sizeof(*out));
    // Held from the clearing until the sums are copied out; nothing after that reads the live
    // area. No path returns in between, so the semaphore is always released.
    down(&diags_collate_sem);
    // Collation only adds, so without this a second request would count every operation again.
    memset(live, 0, sizeof(*live));
    u32 ndus = total_dus(dev);
    for (u32 i = 0; i < ndus; i++)
        diags_one_du_collate(dev, i, live);

    // A card record with 0 slices per board is treated as having 1, since the next line divides by
    // it.
    u32 spd = dev->slices_per_db ? dev->slices_per_db : 1;
    u32 nb = DIAGS_NUM_DBS / spd;
    for (u32 c = 0; c < DIAGS_NUM_CATS; c++)
        for (u32 b = 0; b < nb; b++)
            for (u32 s = 0; s < spd; s++) {
                u32 sl = b * spd + s;
                // Each slice takes 16 positions and a board has 32, so only a board's first two
                // slices have room in the record.
                if (sl >= DIAGS_SLICES || s * 16 >= DIAGS_POS_PER_DB)
                    continue;
                for (u32 ch = 0; ch < DIAGS_CHANS; ch++)
                    for (u32 sc = 0; sc < DIAGS_SCHANS; sc++) {
                        const struct diags_corv_rec &a = ld->rec[sl][ch][sc][c];
                        const struct diags_corv_rec &v = live->rec[sl][ch][sc][c];
                        // With 2 slices per board, slice 5 is board 2, s = 1; channel 2,
                        // subchannel 3 then lands at 16 + 8 + 3 = 27.
                        struct ndm_diags_stats_s &o = out->stats[c][b][s * 16 + ch * 4 + sc];
                        o.requests = a.requests + v.requests;
                        o.corvel_cycles = a.corvel_cycles + v.corvel_cycles;
                        o.total_bytes = a.total_bytes + v.total_bytes;
                        // The error sums are 64 bits wide but the record's fields are 32, so only
                        // the low 32 bits are reported.
                        o.num_normal_timeout = (u32)(a.num_normal_timeout + v.num_normal_timeout);
                        o.num_busy_timeout = (u32)(a.num_busy_timeout + v.num_busy_timeout);
                        o.num_bch_ue = (u32)(a.num_bch_ue + v.num_bch_ue);
                        o.num_bch_ce = (u32)(a.num_bch_ce + v.num_bch_ce);
                        o.num_ffcheck = (u32)(a.num_ffcheck + v.num_ffcheck);
                        o.num_sram_ecc = (u32)(a.num_sram_ecc + v.num_sram_ecc);
                    }
            }
    up(&diags_collate_sem);

    out->num_raid_groups = ndus;
    u64 zone_slices = 0;
    bool some_zone_checked = false;
    for (u32 z = 0; z < dev->num_zones && z < NDM_MAX_ZONES; z++) {
        struct ndm_zone *zone = dev->zones[z];
        if (!zone)
            continue;
        zone_slices |= zone->slice_mask;
        if (zone->fmt_check && zone->phys_cfg_check)
            some_zone_checked = true;
        // The group masks have rows for two zones only. The slice mask and check flag above are
        // gathered first, so that later zones still count toward db_active.
        if (z >= 2)
            continue;
        for (u32 m = 0; m < zone->num_mscbs; m++) {
            struct mscb_sch_state *ms = &zone->mscbs[m];
            u32 lanes = ms->missing_lmask | ms->user_missing_lmask.load();
            if (!lanes)
                continue;
            // Exactly one missing lane puts the DUs in the read-only mask; two or more put them in
            // the multi-failure mask.
            bool one = __builtin_popcount(lanes) == 1;
            for (u32 d = 0; d < ms->ndus; d++) {
                u32 idx = ms->dus[d]->du_no;
                // Four 64-bit words hold 256 groups, and a higher number has no bit. Group 70, for
                // example, is bit 6 of word 1.
                if (idx >= 256)
                    continue;
                if (one)
                    out->rd_only_raid_group_mask[z][idx / 64] |= 1ull << (idx % 64);
                else
                    out->multi_failure_raid_group_mask[z][idx / 64] |= 1ull << (idx % 64);
            }
        }
    }

    u32 bad[DIAGS_SLICES] = {}, grown[DIAGS_SLICES] = {}, good[DIAGS_SLICES] = {};
    // Without this manager the arrays stay zero, and so do the block counts.
    if (dev->b2mu)
        b2mu_rollup_by_slice(dev->b2mu, bad, grown, good);
    for (u32 b = 0; b < nb; b++) {
        u64 board = 0;
        for (u32 s = 0; s < spd && b * spd + s < DIAGS_SLICES; s++) {
            u32 sl = b * spd + s;
            board |= 1ull << sl;
            out->num_bad_blocks[b] += bad[sl];
            out->num_grown_bad_blocks[b] += grown[sl];
            out->num_good_blocks[b] += good[sl];
        }
        // Needs a slice of the board to be used by some zone, and at least one zone on the card
        // with both checks set.
        out->db_active[b] = (board & zone_slices) && some_zone_checked;
    }
    out->fixed_pt_scale = 100;

    int rc = ndm_chk_update_min_erase_count(dev);
    // The collated sums, group masks and block counts are already in the record at this point, so
    // an error return leaves it partly filled.
    if (rc) {
        PXM_ERR(dev->ctrl, "min_erase_count scan fails(error: %d).", rc);
        return rc;
    }
    if (dev->pemu) {
        struct pemu_stats ps;
        memset(&ps, 0, sizeof(ps));
        pemu_get_stats(dev->pemu, &ps);
        out->total_erase_count = ps.total_ec;
        out->max_erase_count = ps.max_ec;
        out->min_erase_count = ps.min_ec;
        for (u32 b = 0; b < DIAGS_NUM_DBS; b++) {
            out->pe_avg_counts[b] = ps.avg_ec[b];
            out->pe_life_pct[b] = ps.life[b];
        }
    }

    out->user_read_bytes = ctr_val(&dev->user_rd_bytes);
    out->user_write_bytes = ctr_val(&dev->user_wr_bytes);
    out->power_on_mins = diags_get_power_on_mins(dev);
    out->power_cycle_count = dev->power_cycle_count;
    out->reboot_count = dev->reboot_count;
    out->num_temp_shutdowns = dev->num_temp_shutdowns;
    out->num_unrecoverable_errors_raid = dev->num_unrecoverable_errors_raid;
    out->num_recovered_errors_raid = dev->num_recovered_errors_raid;
    out->num_unrecoverable_errors_dpp = dev->num_unrecoverable_errors_dpp;
    out->num_recovered_errors_dpp = dev->num_recovered_errors_dpp;
    out->num_configs = dev->num_configs;
    out->num_secure_erases = dev->num_secure_erases;
    out->num_fw_update = dev->num_fw_update;

    // A second-generation card without a monitor leaves the throttle fields and perf_ratio at 0.
    // Other cards, and one without params, report a fixed ratio of 100.
    if (dev->params && nemi_nand_is_v2(dev->params)) {
        if (dev->dm) {
            u32 v[6] = {};
            device_monitor_get_diags(dev->dm, v);
            // The monitor's own count is added to the starting value kept in the card record.
            out->num_temp_throttle = v[0] + dev->num_temp_throttle_init;
            out->num_pwr_throttle = v[1] + dev->num_pwr_throttle_init;
            // Only states 0 to 2 are passed on; another value leaves the field at 0.
            if (v[2] <= 2)
                out->temp_throttle_status = v[2];
            if (v[3] <= 2)
                out->pwr_throttle_status = v[3];
            out->perf_ratio = v[4];
            out->warning_threshold_in_k = (s32)v[5];
        }
    } else {
        out->perf_ratio = 100;
        if (dev->port)
            out->warning_threshold_in_k = (s32)nemi_nand_get_temperature_threshold(dev->port);
    }

    for (u32 z = 0; z < 2; z++) {
        struct ndm_dev::ndm_zone_stats *zs = &dev->zone_stats[z];
        struct ndm_diags_zone_stats &o = out->zone_stats[z];
        o.zone_flash_read_bytes = ctr_val(&zs->zone_flash_read_bytes);
        o.zone_flash_write_bytes = ctr_val(&zs->zone_flash_write_bytes);
        o.zone_flash_erase_bytes = ctr_val(&zs->zone_flash_erase_bytes);
        o.zone_user_read_bytes = ctr_val(&zs->zone_user_read_bytes);
        o.zone_user_write_bytes = ctr_val(&zs->zone_user_write_bytes);
        o.zone_num_unrecoverable_errors_raid = zs->zone_num_unrecoverable_errors_raid;
        o.zone_num_recovered_errors_raid = zs->zone_num_recovered_errors_raid;
        o.zone_num_unrecoverable_errors_dpp = zs->zone_num_unrecoverable_errors_dpp;
        o.zone_num_recovered_errors_dpp = zs->zone_num_recovered_errors_dpp;
    }

    if (dev->params)
        for (u32 ch = 0; ch < 4; ch++)
            for (u32 sc = 0; sc < 4; sc++)
                out->working_subchan_2_slicemap[ch][sc] = dev->params->die_slice_masks[ch][sc];

    if (dev->cfg_valid) {
        struct ndm_vf_summary *sum = (struct ndm_vf_summary *)kzalloc(sizeof(*sum), GFP_KERNEL);
        // The zone layout is optional: if the allocation or the query fails, num_zones stays 0 and
        // the request still succeeds.
        if (sum && ndm_get_diags_info(dev, sum) == 0) {
            // Limited to the 8 entries the record has room for, so further zones are dropped.
            u32 nz = sum->nzones < DIAGS_MAX_PHY_ZONES ? (u32)sum->nzones : DIAGS_MAX_PHY_ZONES;
            out->num_zones = nz;
            for (u32 z = 0; z < nz; z++) {
                out->zone_phy_info[z].start = sum->zone[z].start;
                out->zone_phy_info[z].len = sum->zone[z].length;
                out->zone_phy_info[z].slicemask = sum->zone[z].slice_mask;
                out->zone_phy_info[z].bi = (s32)sum->zone[z].bi;
            }
        }
        kfree(sum);
    }
    return 0;
}

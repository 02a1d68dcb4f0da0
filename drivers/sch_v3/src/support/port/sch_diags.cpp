/* The scheduler's diagnostics reply: live counters plus the totals the
 * settings store kept, the managers' figures and the zone's place. */
#include <bit>
#include <cstring>

#include "lib/mp_ctr3.h"
#include "ndm/ndm_api3.h"
#include "ndm/ndm_svc3.h"
#include "support/sch_support.h"
#include "ztcsch_mgmt.h"

// Fills the reply mostly by adding each live counter to the matching total in d->persisted, then
// takes bad-block, wear, zone and throttle figures from their managers. No lock spans the reads,
// so the figures are not one snapshot. Only out->stats is cleared here; a field that a branch
// skips keeps what the caller put there. Asking for the zone's place also refreshes the zone entry
// in the format record, so the call is not purely a read. It returns 0 even when that step fails.
int diags_get_stats(struct ndm_dev *d, struct ndm_diags_req_s *out)
{
    const struct ndm_persisted_totals &p = d->persisted;
    memset(out->stats, 0, sizeof(out->stats));
    out->stats[0][0][0].total_bytes = mp_ctr_get_val(card_ctr(d, CARD_CTR_RD_BYTES)) + p.rd_bytes;
    out->stats[1][0][0].total_bytes =
        mp_ctr_get_val(card_ctr(d, CARD_CTR_WR_BYTES)) + mp_ctr_get_val(card_ctr(d, CARD_CTR_WR_BYTES2)) + p.wr_bytes;

    /* One die's blocks: the host-side bytes of reads and of writes. */
    u64 urd = 0, uwr = 0;
    // Sixteen blocks for each slice bit set: a mask with three bits gives 48, so blocks 0 to 47
    // are summed.
    const u32 blocks = 16 * (u32)std::popcount(d->slice_mask);
    for (u32 b = 0; b < blocks; b++) {
        urd += mp_ctr_get_val(subchannel_ctr(d, b, SCH_CTR_HOST_BYTES));
        uwr += mp_ctr_get_val(subchannel_ctr(d, b, SCH_CTR_HOST_BYTES + 2));
    }
    out->user_read_bytes = p.user_rd_bytes + urd;
    out->user_write_bytes = p.user_wr_bytes + uwr;

    out->power_on_mins = diags_get_power_on_mins(d) + p.power_on_mins;
    out->power_cycle_count = p.power_cycle_count;
    out->reboot_count = p.reboot_count;
    out->num_fw_update = p.num_fw_update;
    /* Shutdowns for heat are the device monitor's to count: none here. */
    out->num_temp_shutdowns = p.num_temp_shutdowns;
    out->num_unrecoverable_errors_raid = d->rd_errs[1].load() + p.num_unrec_raid;
    out->num_recovered_errors_raid = d->rd_errs[0].load() + p.num_rec_raid;
    out->num_configs = d->reconfigs.load() + p.num_configs;
    out->num_secure_erases = d->secure_erases.load() + p.num_secure_erases;
    out->num_unrecoverable_errors_dpp = 0;
    out->num_recovered_errors_dpp = 0;
    out->num_raid_groups = 0;

    u32 bad[16] = {}, grown[16] = {};
    b2mu_rollup_by_slice(d->bbm, bad, grown);
    const u32 per_db = d->params.slices_per_db;
    // Folds the 16 slices into groups of per_db. With per_db 4 there are four groups, and group 1
    // sums slices 4 to 7. A per_db of zero skips the loop before the division is reached.
    for (u32 db = 0; per_db && db < 16 / per_db; db++) {
        u32 nb = 0, ng = 0;
        for (u32 s = db * per_db; s < (db + 1) * per_db; s++) {
            nb += bad[s];
            ng += grown[s];
        }
        out->num_bad_blocks[db] = nb;
        out->num_grown_bad_blocks[db] = ng;
    }

    struct ndm_pe_stats pe {};
    pemu_get_stats(d->pemu, &pe);
    out->fixed_pt_scale = 100;
    out->total_erase_count = pe.total_ec;
    out->max_erase_count = pe.max_ec;
    out->min_erase_count = pe.min_ec;
    // The sizes come from the reply's arrays, so those in ndm_pe_stats must be at least as large.
    memcpy(out->pe_avg_counts, pe.avg_ec, sizeof(out->pe_avg_counts));
    memcpy(out->pe_life_pct, pe.life, sizeof(out->pe_life_pct));

    struct ndm_diags_info info {};
    // On failure, as when the format lock is refused, the zone fields stay as the caller passed
    // them.
    if (ndm_get_diags_info(d, &info) == 0) {
        out->num_zones = (u32)info.nzones;
        for (u32 i = 0; i < info.nzones && i < 8; i++) {
            out->zone_phy_info[i].start = info.zone[i].start;
            out->zone_phy_info[i].len = info.zone[i].size;
            out->zone_phy_info[i].slicemask = info.zone[i].slice_mask;
            out->zone_phy_info[i].bi = (s32)info.zone[i].cols;
        }
    }

    u32 dm[6] = {};
    device_monitor_get_diags(d->dm, dm);
    out->num_temp_throttle = dm[0] + p.num_temp_throttle;
    out->num_pwr_throttle = dm[1] + p.num_pwr_throttle;
    // A state above 2 is not copied, which leaves the field's earlier value in place.
    if (dm[2] <= 2)
        out->temp_throttle_status = dm[2];
    if (dm[3] <= 2)
        out->pwr_throttle_status = dm[3];
    out->perf_ratio = dm[4];
    out->warning_threshold_in_k = (s32)dm[5];
    return 0;
}

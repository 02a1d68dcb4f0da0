/* Statistics gathering of a card: the operation counters of every DU
 * collated per physical slice, channel and subchannel, added to what the
 * NOR statistics record held at load, and the card-wide figures of the bad
 * block and P/E count managers, the device monitor and the zones, as the
 * management library's statistics request reads them. */
#pragma once

#include <cstddef>

#include "kplat/kernel.h"
#include "kplat/types.h"
#include "ndm/ndm_api.h"

struct ndm_dev;
struct ndm_zone;

#define DIAGS_NUM_OP_KINDS 14
#define DIAGS_NUM_CATS 3            /* 0 read, 1 write, 2 erase */
#define DIAGS_CAT_NONE (-1)
#define DIAGS_NUM_DBS 16
#define DIAGS_POS_PER_DB 32
#define DIAGS_SLICES 16
#define DIAGS_CHANS 4
#define DIAGS_SCHANS 4
#define DIAGS_MAX_COLS 4
#define DIAGS_MAX_PHY_ZONES 8

/* Operation kind -> statistics category, or DIAGS_CAT_NONE. */
extern s32 diags_stats_index_map[DIAGS_NUM_OP_KINDS];

/* ---- What completion counts per DU ------------------------------------- */

/* One slice of a column: its sampled controller cycles and error counts. */
struct diags_lane_stats {
    u64 cycles;
    u64 num_normal_timeout;
    u64 num_busy_timeout;
    u64 num_bch_ue;
    u64 num_bch_ce;
    u64 num_ffcheck;
    u64 num_sram_ecc;
    u64 num_init_ue;
    u64 num_ue_template;
    u64 num_sram_fe_ue;
};

/* One statistics kind on one column of a DU. lane[0] is the first slice of
 * the column's meta slice, lane[1] the second. */
struct diags_col_stats {
    u64 requests;
    u64 samples;                    /* requests whose cycles were sampled */
    struct diags_lane_stats lane[2];
};

/* A DU's operation statistics; a zone keeps num_dus of them (du_stats). */
struct diags_du_stats {
    struct diags_col_stats k[DIAGS_NUM_OP_KINDS][DIAGS_MAX_COLS];
};

/* Allocates (zeroed) and frees the zone's du_stats; 0 or -ENOMEM. */
int diags_zone_stats_alloc(struct ndm_zone *zone);
void diags_zone_stats_free(struct ndm_zone *zone);

/* ---- Collation areas of the NOR statistics buffer ------------------------ */

/* Sums of one (slice, channel, subchannel, category). */
struct diags_corv_rec {
    u64 requests;
    u64 corvel_cycles;              /* weighted by the sample rate */
    u64 total_bytes;
    u64 cycle_samples;
    u64 raw_cycles;
    u64 num_normal_timeout;
    u64 num_busy_timeout;
    u64 num_bch_ue;
    u64 num_bch_ce;
    u64 num_ffcheck;
    u64 num_sram_ecc;
    u64 num_init_ue;
    u64 num_ue_template;
    u64 num_sram_fe_ue;
    u64 reserved[2];
};
static_assert(sizeof(struct diags_corv_rec) == 128);

/* First area of the buffer: what the record in NOR held; second: the live
 * collation. */
struct diags_corv_area {
    struct diags_corv_rec rec[DIAGS_SLICES][DIAGS_CHANS][DIAGS_SCHANS][DIAGS_NUM_CATS];
};
static_assert(sizeof(struct diags_corv_area) == 0x18000);

/* The card record cuts the NOR statistics buffer into these two areas and
 * the image (dev->diags_stats[0], [1] and dev->nor_stats). */
static inline struct diags_corv_area *diags_loaded_area(struct ndm_dev *dev)
{
    return reinterpret_cast<struct diags_corv_area *>(dev->diags_stats[0]);
}
static inline struct diags_corv_area *diags_live_area(struct ndm_dev *dev)
{
    return reinterpret_cast<struct diags_corv_area *>(dev->diags_stats[1]);
}

/* ---- The statistics request's record (little-endian, packed) -------------- */

struct __attribute__((packed)) ndm_diags_stats_s {
    u64 requests;
    u64 corvel_cycles;
    u64 num_forced_err;
    u64 forced_err_corvel_cycles;
    u64 total_bytes;
    u32 num_normal_timeout;
    u32 num_busy_timeout;
    u32 num_bch_ue;
    u32 num_bch_ce;
    u32 num_ffcheck;
    u32 num_sram_ecc;
};
static_assert(sizeof(struct ndm_diags_stats_s) == 64);

/* A zone's counters as the library reads them. */
struct __attribute__((packed)) ndm_diags_zone_stats {
    u64 zone_flash_read_bytes;
    u64 zone_flash_write_bytes;
    u64 zone_flash_erase_bytes;
    u64 zone_user_read_bytes;
    u64 zone_user_write_bytes;
    u32 zone_num_unrecoverable_errors_raid;
    u32 zone_num_recovered_errors_raid;
    u32 zone_num_unrecoverable_errors_dpp;
    u32 zone_num_recovered_errors_dpp;
};
static_assert(sizeof(struct ndm_diags_zone_stats) == 56);

struct __attribute__((packed)) ndm_diags_zone_info {
    u64 start;
    u64 len;
    u64 slicemask;
    s32 bi;
};
static_assert(sizeof(struct ndm_diags_zone_info) == 28);

struct __attribute__((packed)) ndm_diags_req_s {
    struct ndm_diags_stats_s stats[DIAGS_NUM_CATS][DIAGS_NUM_DBS][DIAGS_POS_PER_DB];
    u32 per_slice_wps;
    u32 per_slice_ebs;
    u32 corvel_mhz;
    u32 slices_per_db;
    u64 ndm_uuid;
    u32 freeze;
    u32 per_db_num_missing_schan[DIAGS_NUM_DBS];
    u32 db_active[DIAGS_NUM_DBS];
    u32 num_good_blocks[DIAGS_NUM_DBS];
    u32 num_bad_blocks[DIAGS_NUM_DBS];
    u32 num_grown_bad_blocks[DIAGS_NUM_DBS];
    u32 pe_avg_counts[DIAGS_NUM_DBS];
    u32 pe_life_pct[DIAGS_NUM_DBS];
    u64 total_erase_count;
    u32 max_erase_count;
    u32 min_erase_count;
    u32 fixed_pt_scale;
    u64 user_read_bytes;
    u64 user_write_bytes;
    u32 power_on_mins;
    u32 power_cycle_count;
    u32 reboot_count;
    u32 num_temp_shutdowns;
    u32 num_unrecoverable_errors_raid;
    u32 num_recovered_errors_raid;
    u32 num_unrecoverable_errors_dpp;
    u32 num_recovered_errors_dpp;
    u32 num_configs;
    u32 num_secure_erases;
    u32 num_fw_update;
    u32 num_temp_throttle;
    u32 num_pwr_throttle;
    u32 temp_throttle_status;
    u32 pwr_throttle_status;
    u32 perf_ratio;
    s32 warning_threshold_in_k;
    u32 num_raid_groups;
    u64 rd_only_raid_group_mask[2][4];
    u64 multi_failure_raid_group_mask[2][4];
    struct ndm_diags_zone_stats zone_stats[2];
    u32 num_zones;
    struct ndm_diags_zone_info zone_phy_info[DIAGS_MAX_PHY_ZONES];
    u32 working_subchan_2_slicemap[4][4];
};
/* Offsets within the management record are these plus 21. */
static_assert(sizeof(struct ndm_diags_req_s) == 99420);
static_assert(offsetof(struct ndm_diags_req_s, per_slice_wps) == 98325 - 21);
static_assert(offsetof(struct ndm_diags_req_s, total_erase_count) == 98801 - 21);
static_assert(offsetof(struct ndm_diags_req_s, user_read_bytes) == 98821 - 21);
static_assert(offsetof(struct ndm_diags_req_s, num_raid_groups) == 98905 - 21);
static_assert(offsetof(struct ndm_diags_req_s, zone_stats) == 99037 - 21);
static_assert(offsetof(struct ndm_diags_req_s, num_zones) == 99149 - 21);
static_assert(offsetof(struct ndm_diags_req_s, working_subchan_2_slicemap) == 99377 - 21);

/* ---- Interfaces ----------------------------------------------------------- */

void diags_module_init(void);
/* Fills out (all of it is cleared first); 0, -EINVAL without a statistics
 * buffer, or the minimum erase count scan's error with the fields from the
 * P/E count manager on left 0. */
int diags_get_stats(struct ndm_dev *dev, struct ndm_diags_req_s *out);
/* Adds the DU of card-wide index du_idx (zones in order) to area. */
void diags_one_du_collate(struct ndm_dev *dev, u32 du_idx, struct diags_corv_area *area);
u32 diags_get_power_on_mins(struct ndm_dev *dev);

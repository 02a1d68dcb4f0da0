/* Module 1 requests of the management device: the scheduler's configure,
 * statistics, power and temperature operations. One packed little-endian
 * layout for 32- and 64-bit callers. */
#ifndef ZTCSCH_MGMT_H
#define ZTCSCH_MGMT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZTCSCH_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ZTCSCH_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define ZTCSCH_MGMT_MOD_ID 1
#define ZTCSCH_MGMT_VERSION 121
#define ZTCSCH_GWNAME_LEN 9
#define ZTCSCH_MAX_CFG_ZONES 16
/* Either power field: the value is not given. */
#define ZTCSCH_PWR_NOT_GIVEN 0xFFFEu
/* Any temperature field: the value is not given. */
#define ZTCSCH_TEMP_NOT_GIVEN (-1)

/* ZTCSCH_OP_MAX equals the last operation, not one past it: a range check has to accept 12 itself,
   and a new operation has to raise the maximum too. */
enum ztcsch_mgmt_op {
    ZTCSCH_OP_CONFIG = 0,
    ZTCSCH_OP_ERRSIM = 1,
    ZTCSCH_OP_GET_CONFIG = 2,
    ZTCSCH_OP_GET_STATS = 3,
    ZTCSCH_OP_PERSIST_STATS_EC = 4,
    ZTCSCH_OP_GET_POWER = 5,
    ZTCSCH_OP_SET_POWER = 6,
    ZTCSCH_OP_GET_TEMP = 7,
    ZTCSCH_OP_SET_TEMP = 8,
    ZTCSCH_OP_ERASE_DPT = 9,
    ZTCSCH_OP_VERSION = 10,
    ZTCSCH_OP_DOWNGRADE_NOR = 11,
    ZTCSCH_OP_RESET_DPP_CTRS = 12,
    ZTCSCH_OP_MAX = 12,
};

typedef enum {
    NDM_POWER_MODE_TURBO = 0,
    NDM_POWER_MODE_COMPLIANT = 1,
} ndm_power_mode_t;

typedef enum {
    NDM_TEMP_STATUS_NORMAL = 0,
    NDM_TEMP_STATUS_THROTTLED = 1,
    NDM_TEMP_STATUS_OFFLINE = 2,
} temp_throttle_status_t;

typedef enum {
    NDM_PWR_STATUS_NORMAL = 0,
    NDM_PWR_STATUS_THROTTLED = 1,
    NDM_PWR_STATUS_OFFLINE = 2,
} pwr_throttle_status_t;

/* Holds only while the compiler gives enumerations the size of an int; an option such as
   -fshort-enums would stop the build here. The records themselves store these values in uint32_t
   fields. */
ZTCSCH_STATIC_ASSERT(sizeof(ndm_power_mode_t) == 4, "32-bit enumerations");

struct __attribute__((packed)) ndm_config_zone_s {
    int32_t bi;
    int32_t num_slices;
    int32_t rps;
};

/* zones is present in full whatever num_zones says, so init_config stays at 21 + 4 + 16 * 12 = 217
   of the request. A num_zones above 16 has no room in the record. */
struct __attribute__((packed)) ndm_config_req_s {
    uint32_t num_zones;
    struct ndm_config_zone_s zones[ZTCSCH_MAX_CFG_ZONES];
    int32_t init_config;
};
ZTCSCH_STATIC_ASSERT(sizeof(struct ndm_config_req_s) == 200, "config_opts size");

/* The kernel takes these four from its statistics code (same layout, the
 * offsets below check it). */
#ifndef ZTCSCH_DIAGS_TYPES_DEFINED
struct __attribute__((packed)) ndm_diags_stats_s {
    uint64_t requests;
    uint64_t corvel_cycles;
    uint64_t num_forced_err;
    uint64_t forced_err_corvel_cycles;
    uint64_t total_bytes;
    uint32_t num_normal_timeout;
    uint32_t num_busy_timeout;
    uint32_t num_bch_ue;
    uint32_t num_bch_ce;
    uint32_t num_ffcheck;
    uint32_t num_sram_ecc;
};

/* 5 * 8 + 4 * 4 = 56 bytes; the two in the statistics record span 99037 to 99149, where num_zones
   begins. */
struct __attribute__((packed)) ndm_zone_stats {
    uint64_t zone_flash_read_bytes;
    uint64_t zone_flash_write_bytes;
    uint64_t zone_flash_erase_bytes;
    uint64_t zone_user_read_bytes;
    uint64_t zone_user_write_bytes;
    uint32_t zone_num_unrecoverable_errors_raid;
    uint32_t zone_num_recovered_errors_raid;
    uint32_t zone_num_unrecoverable_errors_dpp;
    uint32_t zone_num_recovered_errors_dpp;
};

struct __attribute__((packed)) ndm_diags_zone_info {
    uint64_t start;
    uint64_t len;
    uint64_t slicemask;
    int32_t bi;
};

/* The stats table makes up nearly all of the request: 3 * 16 * 32 = 1536 entries of 64 bytes are
   98304 bytes, so per_slice_wps follows at 21 + 98304 = 98325. A single field added to
   ndm_diags_stats_s would move everything after the table by 1536 times its size. */
struct __attribute__((packed)) ndm_diags_req_s {
    struct ndm_diags_stats_s stats[3][16][32];
    uint32_t per_slice_wps;
    uint32_t per_slice_ebs;
    uint32_t corvel_mhz;
    uint32_t slices_per_db;
    uint64_t ndm_uuid;
    uint32_t freeze;
    uint32_t per_db_num_missing_schan[16];
    uint32_t db_active[16];
    uint32_t num_good_blocks[16];
    uint32_t num_bad_blocks[16];
    uint32_t num_grown_bad_blocks[16];
    uint32_t pe_avg_counts[16];
    uint32_t pe_life_pct[16];
    uint64_t total_erase_count;
    uint32_t max_erase_count;
    uint32_t min_erase_count;
    uint32_t fixed_pt_scale;
    uint64_t user_read_bytes;
    uint64_t user_write_bytes;
    uint32_t power_on_mins;
    uint32_t power_cycle_count;
    uint32_t reboot_count;
    uint32_t num_temp_shutdowns;
    uint32_t num_unrecoverable_errors_raid;
    uint32_t num_recovered_errors_raid;
    uint32_t num_unrecoverable_errors_dpp;
    uint32_t num_recovered_errors_dpp;
    uint32_t num_configs;
    uint32_t num_secure_erases;
    uint32_t num_fw_update;
    uint32_t num_temp_throttle;
    uint32_t num_pwr_throttle;
    /* Stored as uint32_t rather than as the enumeration, so the record does not depend on how a
       compiler sizes enumerations. */
    uint32_t temp_throttle_status;      /* temp_throttle_status_t */
    uint32_t pwr_throttle_status;       /* pwr_throttle_status_t */
    uint32_t perf_ratio;
    /* Kelvin, as the suffix says, while the temperature operations use Celsius, so a value cannot
       be copied between the two unconverted. */
    int32_t warning_threshold_in_k;
    uint32_t num_raid_groups;
    /* Each of the two rows has 4 * 64 = 256 bits. */
    uint64_t rd_only_raid_group_mask[2][4];
    uint64_t multi_failure_raid_group_mask[2][4];
    /* Room for two zones only, whereas zone_phy_info below has room for eight. An index that is
       valid there can lie past the end here, so a loop over num_zones needs a separate bound for
       each array. */
    struct ndm_zone_stats zone_stats[2];
    uint32_t num_zones;
    struct ndm_diags_zone_info zone_phy_info[8];
    /* Ends the record: 99377 + 4 * 4 * 4 = 99441, which is ZTCSCH_MGMT_LEN. */
    uint32_t working_subchan_2_slicemap[4][4];
};
#endif

struct __attribute__((packed)) ndm_errsim_req_s {
    uint32_t req_num;
    uint32_t op;
    uint64_t start;
    uint64_t end;
    uint64_t mask;
    uint64_t mask2;
    uint32_t prob;
    uint32_t prob2;
    uint64_t reserved;
};
ZTCSCH_STATIC_ASSERT(sizeof(struct ndm_errsim_req_s) == 56, "sim_opts size");

/* The filler gives the record the same 4 bytes in C and C++, which treat an empty struct
   differently. */
struct __attribute__((packed)) ndm_persist_stats_ec_s {
    int32_t dummy;
};

/* A field to be left alone must hold ZTCSCH_PWR_NOT_GIVEN. Zero does not mean that: in power_mode
   it is NDM_POWER_MODE_TURBO. The marker also takes 65534 milliwatts out of the thresholds that
   can be asked for. */
struct __attribute__((packed)) ndm_power_s {
    uint32_t power_mode;                    /* ndm_power_mode_t */
    uint32_t power_threshold_in_milli_watts;
};

/* Here the marker for a value not given is -1, so zero-filling the record does not leave the
   fields out: 0 stands for 0 degrees. For the same reason -1 degree cannot be expressed. */
struct __attribute__((packed)) ndm_temperature_s {
    int32_t shutdown_temperature_in_c;
    int32_t warning_temperature_in_c;
    int32_t throttle_temperature_in_c;
};

/* Unlike the port's request this one has no pad after the 9-byte name, so zone_id lies at 13,
   mgmt_op at 17 and the union at 21, all unaligned. Adding a pad to tidy this up would break
   existing callers. */
struct __attribute__((packed)) ndm_mgmt_options_s {
    uint32_t version;
    char gwname[ZTCSCH_GWNAME_LEN];
    uint32_t zone_id;
    uint32_t mgmt_op;
    union __attribute__((packed)) {
        struct ndm_config_req_s config_opts;
        struct ndm_diags_req_s diags;
        struct ndm_errsim_req_s sim_opts;
        struct ndm_persist_stats_ec_s persist_stats_ec;
        struct ndm_power_s power;
        struct ndm_temperature_s temperature;
    } u;
};

/* Written as a number so that a layout change stops the build at the check below instead of
   silently changing the length. At about 97 KiB the record is too large for a kernel stack, and
   for the 14-bit size field of an ioctl number. */
#define ZTCSCH_MGMT_LEN 99441

/* These checks also cover statistics types defined elsewhere under ZTCSCH_DIAGS_TYPES_DEFINED: a
   difference in their size moves the offsets that follow them. */
ZTCSCH_STATIC_ASSERT(sizeof(struct ndm_mgmt_options_s) == ZTCSCH_MGMT_LEN, "record size");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, gwname) == 4, "gwname");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, zone_id) == 13, "zone_id");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, mgmt_op) == 17, "mgmt_op");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, u) == 21, "u");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, u.config_opts.zones) == 25, "zones");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, u.config_opts.init_config) == 217, "init_config");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, u.diags.per_slice_wps) == 98325, "per_slice_wps");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, u.diags.freeze) == 98349, "freeze");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, u.diags.fixed_pt_scale) == 98817, "fixed_pt_scale");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, u.diags.num_temp_shutdowns) == 98849, "num_temp_shutdowns");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, u.diags.warning_threshold_in_k) == 98901, "warning_threshold_in_k");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, u.diags.zone_stats) == 99037, "zone_stats");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, u.diags.num_zones) == 99149, "num_zones");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, u.diags.zone_phy_info) == 99153, "zone_phy_info");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, u.diags.working_subchan_2_slicemap) == 99377,
                     "working_subchan_2_slicemap");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, u.power.power_threshold_in_milli_watts) == 25, "power");
ZTCSCH_STATIC_ASSERT(offsetof(struct ndm_mgmt_options_s, u.temperature.throttle_temperature_in_c) == 29,
                     "temperature");

#endif

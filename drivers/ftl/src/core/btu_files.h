/* The FTL instance's own register files and the management records the
 * block device hands out: device information and zone diagnostics. */
#pragma once

#include <cstddef>

#include "ftl/src/core/btu_dev.h"
#include "diagnostic/vreg.h"
#include "kplat/types.h"

struct seq_file;

enum device_state_e {
    QFTL_STATE_READY = 1,
    QFTL_STATE_NOT_READY = 2,
    QFTL_STATE_DOWN = 3,
    QFTL_STATE_ADMIN_OFFLINE = 4,
    QFTL_STATE_FORCE_SHUTDOWN = 5,
};

enum state_err_code_e {
    QFTL_SUCCESS = 0,
    SB_NOT_FOUND = 1,
    OLD_VERSION = 2,
    DEV_GEO_CHANGED = 3,
    SB_NOT_ENF_GOOD_BLOCK = 4,
    DEV_NOT_ENF_GOOD_BLOCK = 5,
    RO_MODE = 6,
    ERR_NO_ZONE = 7,
};

struct __attribute__((packed)) qftl_device_info {
    u32 dev_state;
    u32 state_err_code;
    u64 phys_size;
    u64 logical_size;
    u64 seg_size;
    u64 ftl_block;
    u64 ftl_sector;
    u32 gc_spare_pct;
    u64 app_block_size;
    u32 seg_count;
    u32 is_ro_mode;
    u32 is_io_error_injected;
    u32 raid;
    u32 raid55_dw;
    u32 fmc;
    u32 ecc_reserved;
    u32 is_rebuilding;
    u32 app_reserved_bytes;
    u32 api_mode;
    u32 bad_schan_needs_attention;
    u32 bad_schan_degraded;
    u32 data_attr_type;
    u32 spare_pct_raw;
    u32 spare_pct_reserve;
    u32 fixed_pt_scale;
    u32 enable_igc;
};
static_assert(sizeof(struct qftl_device_info) == 128);
static_assert(offsetof(struct qftl_device_info, phys_size) == 8);
static_assert(offsetof(struct qftl_device_info, gc_spare_pct) == 48);
static_assert(offsetof(struct qftl_device_info, app_block_size) == 52);
static_assert(offsetof(struct qftl_device_info, seg_count) == 60);
static_assert(offsetof(struct qftl_device_info, raid) == 72);
static_assert(offsetof(struct qftl_device_info, is_rebuilding) == 88);
static_assert(offsetof(struct qftl_device_info, bad_schan_needs_attention) == 100);
static_assert(offsetof(struct qftl_device_info, spare_pct_raw) == 112);
static_assert(offsetof(struct qftl_device_info, enable_igc) == 124);

struct __attribute__((packed)) qftl_zone_diags {
    u32 total_spare_blocks;
    u32 remaining_spare_blocks;
    u32 pending_relocate_count;
};
static_assert(sizeof(struct qftl_zone_diags) == 12);

struct btu_ftl_files {
    struct vreg stats, bb_list, info, du_params, dpp_stats;
};

/* The full start-up's five, "stats" to "dpp_stats"; removed in reverse.
 * 0 or the first registration error, with none of the five left. */
int btu_ftl_files_init_full(struct btu_device *dev);
void btu_ftl_files_deinit_full(struct btu_device *dev);
/* "wlc_info" alone, as the basic start-up registers it on flash type 5. */
int btu_wlc_info_init(struct btu_device *dev);
void btu_wlc_info_deinit(struct btu_device *dev);
/* A fresh random instance UUID, version 4. */
void btu_gen_uuid(struct btu_device *dev);

void qftl_btu_get_info(struct btu_device *dev, struct qftl_device_info *info);
u32 qftl_btu_get_stats(struct btu_device *dev, struct qftl_zone_diags *d);
void btu_init_dump_module_params(void);

u32 btu_data_attr_type(const struct btu_device *dev);
/* Bytes lost to bad erase blocks: whole ones and those kept in the
 * bad-block replacement layout. */
u64 btu_bad_space_lost(struct btu_device *dev);

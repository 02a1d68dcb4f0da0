/* The card's stored software configuration: the record after the port's
 * own at the start of NOR partition 7 (zone count, per-zone bi, rps and
 * slices, the identity of each slice, the FTL's meta areas), its checks at
 * start-up, the per-zone layout decision and slice allocation, the rebuild
 * after a format or configuration change and the refresh of slice ids. */
#pragma once

#include <cstddef>

#include "kplat/types.h"

struct ndm_dev;
struct ndm_zone;
struct ndm_fmt_req;

/* Offsets into the configuration (dev->vformat_buf), little-endian. */
#define VF_MAGIC_OFF 0
#define VF_VERSION_OFF 2
#define VF_TIME_OFF 4
#define VF_HDR_CRC_OFF 40
#define VF_HDR_LEN 44
#define VF_NZONES_OFF 44
#define VF_DEV_BI_OFF 46
#define VF_TEXT_OFF 48
#define VF_SLICEID_OFF 53
#define VF_SLICEID_LEN 32
#define VF_MAX_SLICES 16
#define VF_ZONE_OFF 565
#define VF_ZONE_LEN 12
#define VF_MAX_ZONES 8
#define VF_META_OFF 661
#define VF_META_LEN 128
#define VF_DATA_CRC_OFF 1685
#define VF_DATA_LEN (VF_DATA_CRC_OFF - VF_NZONES_OFF)   /* 1641 */
#define VF_SETTINGS_OFF 1689
#define VF_MAGIC 1
#define VF_VERSION 9

/* Offset of the configuration in the port's image of partition 7. */
#define VF_IMAGE_OFF 53

/* The management library's configuration request (ndm_config_req_s). */
struct __attribute__((packed)) ndm_cfg_req_zone {
    s32 bi;
    s32 num_slices;
    s32 rps;
};
struct __attribute__((packed)) ndm_cfg_req {
    u32 num_zones;
    struct ndm_cfg_req_zone zones[16];
    s32 init_config;
};
static_assert(sizeof(struct ndm_cfg_req) == 200);

/* One zone's layout as decided by validate_get_zone_format. */
struct ndm_zone_format {
    u32 bi;
    u32 rps;
    u64 slice_mask;
    u64 missing_smask;              /* stored slices the card lacks now */
};

/* One stored zone in ndm_get_diags_info's summary (40 bytes). */
struct ndm_vf_zone_summary {
    u64 start;
    u64 length;
    u64 slice_mask;
    u64 unused;
    u64 bi;
};
struct ndm_vf_summary {
    u64 nzones;
    struct ndm_vf_zone_summary zone[VF_MAX_ZONES];
};
static_assert(sizeof(struct ndm_vf_zone_summary) == 40);

/* Device check at start-up; fills opts in place. 0, or a slice-id read's
 * error. */
int validate_get_dev_format(struct ndm_dev *dev, struct ndm_fmt_req *opts, u32 *fmt_check_pass,
                            u32 *cfg_info_avail, u32 *pe_conv_pending);
/* One zone's layout (req may be null); 0 or -ENOMEM. */
int validate_get_zone_format(struct ndm_dev *dev, u32 phys_idx, struct ndm_zone_format *fmt, u32 *zone_fmt_check,
                             const struct ndm_cfg_req *req);
/* Takes n physical slices for the zone out of the free meta-slice masks;
 * the slice mask or 0. */
u64 ndm_gen_default_slicemask(struct ndm_dev *dev, u32 phys_idx, u32 n);
/* *result 1 when the zone's flash is the flash it was configured on. */
void ndm_validate_zone_phys_config(struct ndm_zone *zone, u32 *result);

/* In-memory rebuild; callers hold cfg_area_sem and the port's vformat
 * lock. */
int ndm_make_dev_vformat(struct ndm_dev *dev);
void ndm_update_dev_vformat_hdr(struct ndm_dev *dev);
int ndm_make_zone_vformat(struct ndm_dev *dev, u32 pos);
/* Rebuild and persist under cfg_area_sem; errors are logged. */
void update_dev_vformat(struct ndm_dev *dev);
/* Stores the current ids of the masked slices and persists; the caller
 * holds cfg_area_sem. */
int ndm_vformat_update_sliceids(struct ndm_dev *dev, u64 slice_mask);

/* The zone's 128-byte meta area; 0 or a negative errno. The caller holds
 * cfg_area_sem; a write also persists the image. */
int ndm_vformat_read_meta_area(struct ndm_zone *zone, void *buf, s32 offset, s32 len);
int ndm_vformat_write_meta_area(struct ndm_zone *zone, const void *buf, s32 offset, s32 len);

/* The stored zone layout for statistics and conversions; 0, or -EINVAL
 * without a configuration area. */
int ndm_get_diags_info(struct ndm_dev *dev, struct ndm_vf_summary *out);

/* The superblock record as it lies on flash: 1024 bytes, little-endian. */
#pragma once

#include <cstddef>

#include "kplat/types.h"

#define FTL_SB_SIZE 1024
#define FTL_SB_CRC_LEN 1020
#define FTL_SB_CRC_SEED 0x1FFC
#define FTL_SB_MAGIC 0x4E54D6D6u
#define FTL_SB_MAGIC_OLD 0x06FB9876u
#define FTL_SB_MAGIC_TEMPLATE 0xD4D547D7u
#define FTL_SB_VERSION 142
#define FTL_SB_MIN_VERSION 137
#define FTL_SB_MIN_VERSION_SPARSE 142
#define FTL_SB_REGION_EBS 16

struct __attribute__((packed)) ftl_sb {
    u32 magic;
    u32 version;
    u32 seg_size;
    u32 wb_size;
    u32 eb_size;
    u32 rb_size;
    u32 blk_size;
    u32 sec_size;
    u64 dev_size;
    u64 segh_size;
    u32 total_bad_eb;
    u32 gc_rsrvd;
    u32 spare_rsrvd;
    u32 segh_rsrvd;
    u32 max_map_seg;
    u32 max_l1_seg;
    u32 max_meta_seg;
    u64 lsize;
    u64 app_blk_size;
    u32 gc_spare_pct;
    u32 raid;
    u32 gen_num;
    u32 reloc_count;
    u64 sb_first;
    u64 sb_second;
    /* Both starts come before both ends. */
    u64 segh0_first;
    u64 segh1_first;
    u64 segh0_second;
    u64 segh1_second;
    u64 create_time;
    u32 app_rsrvd;
    u32 api_mode;
    u64 feature_flag;
    u64 dyn_feature_flag;
    u8 reserved[832];           /* zero at format */
    u32 crc;
};
static_assert(sizeof(struct ftl_sb) == FTL_SB_SIZE);
static_assert(offsetof(struct ftl_sb, dev_size) == 32);
static_assert(offsetof(struct ftl_sb, total_bad_eb) == 48);
static_assert(offsetof(struct ftl_sb, lsize) == 76);
static_assert(offsetof(struct ftl_sb, gc_spare_pct) == 92);
static_assert(offsetof(struct ftl_sb, sb_first) == 108);
static_assert(offsetof(struct ftl_sb, segh0_first) == 124);
static_assert(offsetof(struct ftl_sb, segh1_first) == 132);
static_assert(offsetof(struct ftl_sb, segh0_second) == 140);
static_assert(offsetof(struct ftl_sb, segh1_second) == 148);
static_assert(offsetof(struct ftl_sb, create_time) == 156);
static_assert(offsetof(struct ftl_sb, feature_flag) == 172);
static_assert(offsetof(struct ftl_sb, dyn_feature_flag) == 180);
static_assert(offsetof(struct ftl_sb, reserved) == 188);
static_assert(offsetof(struct ftl_sb, crc) == FTL_SB_CRC_LEN);

#define FTL_SB_TO_FLASH 1
#define FTL_SB_FROM_FLASH 2

/* Direction 1 copies the fields one by one into dst, which the caller has
 * zeroed, so reserved bytes reach flash as zero; direction 2 leaves the
 * record as it is. */
void ftl_sb_byteorder(const struct ftl_sb *src, struct ftl_sb *dst, int direction);
u32 ftl_sb_crc(const void *rec);

/* The card's NOR statistics record: the persist request that writes the
 * gathered counters to partition 8, the load of a record into the live
 * counters, the version 4 -> 5 conversion, and the routines of the card's
 * initialisation and statistics that sit beside them (populated meta
 * slices, the package mapping's setting records, the minimum erase count
 * scan and the bad-block report to the P/E count manager). */
#pragma once

#include <cstddef>

#include "kplat/kernel.h"
#include "kplat/reboot.h"
#include "kplat/types.h"
#include "sch/svc/nor_layout.h"

struct ndm_dev;
struct enor_part;
struct ndm_cfg_req;

/* Offsets in the record (nor_layout.h's nor_stats_rec). */
#define NOR_STATS_BLK_OFF 0x20
#define NOR_STATS_BLK_LEN 0x3400
#define NOR_STATS_ZONE_OFF 0x34020
#define NOR_STATS_CARD_OFF 0x34180

/* Arrays of a flash-module block (index = byte offset / 256). */
#define NSA_RD_REQS 0x00
#define NSA_RD_TIME 0x01
#define NSA_RD_NORMAL_TO 0x02
#define NSA_RD_BUSY_TO 0x03
#define NSA_RD_BCH_UE 0x04
#define NSA_RD_BCH_CE 0x05
#define NSA_WR_REQS 0x10
#define NSA_WR_TIME 0x11
#define NSA_WR_NORMAL_TO 0x12
#define NSA_WR_BUSY_TO 0x13
#define NSA_WR_SRAM_ECC 0x14
#define NSA_ER_REQS 0x1D
#define NSA_ER_TIME 0x1E
#define NSA_ER_NORMAL_TO 0x1F
#define NSA_ER_BUSY_TO 0x20
#define NSA_RD_BYTES 0x29
#define NSA_WR_BYTES 0x2A
#define NSA_ER_BYTES 0x2B

/* A zone's block at NOR_STATS_ZONE_OFF + z * 176; the rest is kept as read. */
struct __attribute__((packed)) nor_stats_zone {
    u64 zone_flash_read_bytes;
    u64 zone_flash_write_bytes;
    u64 zone_flash_erase_bytes;
    u64 zone_user_read_bytes;
    u64 zone_user_write_bytes;
    u32 zone_num_unrecoverable_errors_raid;
    u32 zone_num_recovered_errors_raid;
    u32 zone_num_unrecoverable_errors_dpp;
    u32 zone_num_recovered_errors_dpp;
    u8 kept[0xB0 - 0x38];
};
static_assert(sizeof(struct nor_stats_zone) == NOR_STATS_ZONE_ENT);

/* The card counters at NOR_STATS_CARD_OFF; the rest is kept as read. */
struct __attribute__((packed)) nor_stats_card {
    u64 user_read_bytes;
    u64 user_write_bytes;
    u32 power_on_mins;
    u32 power_cycle_count;
    u32 reboot_count;
    u32 num_temp_shutdowns;
    u32 num_unrecoverable_errors_raid;
    u32 num_recovered_errors_raid;
    u32 num_configs;
    u32 num_secure_erases;
    u32 num_fw_update;
    u32 num_temp_throttle;
    u32 num_pwr_throttle;
    u32 num_unrecoverable_errors_dpp;
    u32 num_recovered_errors_dpp;
    u8 kept[NOR_STATS_LEN - NOR_STATS_CARD_OFF - 0x44];
};
static_assert(sizeof(struct nor_stats_card) == 316);

static inline struct nor_stats_zone *nor_stats_zone_of(struct nor_stats_rec *r, u32 z)
{
    return reinterpret_cast<struct nor_stats_zone *>(reinterpret_cast<u8 *>(r) + NOR_STATS_ZONE_OFF +
                                                     z * NOR_STATS_ZONE_ENT);
}
static inline struct nor_stats_card *nor_stats_card_of(struct nor_stats_rec *r)
{
    return reinterpret_cast<struct nor_stats_card *>(reinterpret_cast<u8 *>(r) + NOR_STATS_CARD_OFF);
}

/* Version 4 (read only). */
#define NOR_STATS_V4_LEN 0x33020u
#define NOR_STATS_V4_BLK_LEN 0x3300
#define NOR_STATS_V4_ARRAYS 51
#define NOR_STATS_TYPE_V4 4000ull
#define NOR_STATS_VERSION_V4 4ull
struct __attribute__((packed)) nor_stats_rec_v4 {
    u64 type;
    u64 length;
    u64 version;
    u8 magic[8];
    u64 blk[NOR_STATS_BLOCKS][NOR_STATS_V4_ARRAYS][NOR_STATS_POS];
};
static_assert(sizeof(struct nor_stats_rec_v4) == NOR_STATS_V4_LEN);

#define NDM_PERSIST_INTERVAL_SECS 14400
#define NDM_MIN_EC_SCAN_SECS 29

/* Writes the record to partition 8: 0 or a negative errno. The statistics
 * semaphore makes concurrent requests write one after the other. */
int ndm_process_persist_request(struct ndm_dev *dev);
/* The same, in the P/E count manager's callback form (arg: the ndm_dev). */
int ndm_persist_cb(void *arg);
/* The reboot notifier (dev->reboot_nb); returns 1. */
int persist_reboot_notify(struct notifier_block *nb, unsigned long event, void *data);
/* Loads rec (a current-layout record) into the live counters. cfg_req is the
 * configuration request the initialisation runs for, or null; with one the
 * zones' counters are not loaded. The byte counters take the record's
 * bytes on the card record's first load only: a reload (the layout
 * downgrade) would count them twice. */
void convert_nor_ndm(struct ndm_dev *dev, const struct nor_stats_rec *rec, const struct ndm_cfg_req *cfg_req);
/* Builds the version-5 record in dst from old and writes it to the open
 * partition (length bytes); 0, -ENOMEM or the write's error. */
int convert_norv4_to_norv5(struct ndm_dev *dev, struct nor_stats_rec *dst, const struct nor_stats_rec_v4 *old,
                           struct enor_part *partition, u64 length);
/* Meta slices of meta_mask whose two slices (pairs: two u32 per meta slice)
 * are both present. */
u64 get_populated_meta_slicemask(const u32 *pairs, u64 present_mask, u64 meta_mask);
/* Setting records 7 and 8 of the card's package mapping, committed. */
int persist_dev_du_wrg_sdf_info(struct ndm_dev *dev);
/* At most every 30 s unless a block went bad: 0 or -EINVAL. */
int ndm_chk_update_min_erase_count(struct ndm_dev *dev);
/* 0 or -EINVAL. */
int notify_pemu_about_bb(struct ndm_dev *dev);

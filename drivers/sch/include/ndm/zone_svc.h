/* Services the FTL calls on a zone: its parameters record, intra-page
 * parity reconstruction, meta area, hardware timers, erase counts,
 * read-error statistics and the early-I/O drain. */
#pragma once

#include <cstddef>

#include "kplat/kernel.h"
#include "kplat/types.h"
#include "kplat/lock.h"
#include "port/src/card/card_ident.h"

struct ndm_zone;

#define NDM_ZP_MAX_DUS 256
#define NDM_ZP_NAME_LEN 11
#define NDM_META_AREA_SIZE 128
#define NDM_RECON_MAX_UNITS 256

/* Zone capability: the DU entries say which controller a DU lies on. */
#define ZONE_CAP_FIRST_CTRL 0x200

/* DU entry flags. */
#define NDM_DU_DEGRADED 0x1

typedef int (*ndm_dfc_fn_t)(struct ndm_zone *zone, int budget);

struct ndm_du_params {
    u16 flags;
    u16 user_wrg_idx;
    u16 recon_mask;
    u16 missing_mask;
    u16 first_ctrl;
};
static_assert(sizeof(struct ndm_du_params) == 10);

/* User space receives this record byte for byte: the layout is fixed. */
struct ndm_zone_params {
    struct ndm_zone *zone;
    char name[NDM_ZP_NAME_LEN];
    u32 gateway_id;
    u32 zone_position;
    u64 capability_mask;
    u64 reserved;
    u64 size;
    u64 erase_block_size;
    u64 write_block_size;
    u64 read_block_size;
    s64 mbi;
    u64 max_pe_count;
    u32 flash_type;
    u32 num_dus;
    u64 rps;
    u32 reserved_read_blocks;
    ndm_dfc_fn_t dfc_fn;
    struct ndm_du_params du[NDM_ZP_MAX_DUS];
    const char *serial_number;      /* first member of a struct card_ident */
};
static_assert(sizeof(struct ndm_zone_params) == 2696);
static_assert(offsetof(struct ndm_zone_params, name) == 8);
static_assert(offsetof(struct ndm_zone_params, gateway_id) == 20);
static_assert(offsetof(struct ndm_zone_params, capability_mask) == 32);
static_assert(offsetof(struct ndm_zone_params, size) == 48);
static_assert(offsetof(struct ndm_zone_params, flash_type) == 96);
static_assert(offsetof(struct ndm_zone_params, num_dus) == 100);
static_assert(offsetof(struct ndm_zone_params, rps) == 104);
static_assert(offsetof(struct ndm_zone_params, reserved_read_blocks) == 112);
static_assert(offsetof(struct ndm_zone_params, dfc_fn) == 120);
static_assert(offsetof(struct ndm_zone_params, du) == 128);
static_assert(offsetof(struct ndm_zone_params, serial_number) == 2688);

static inline const struct card_ident *zp_card_ident(const struct ndm_zone_params *zp)
{
    return reinterpret_cast<const struct card_ident *>(zp->serial_number);
}

/* How a DU's write block is cut into read-block units, which units carry
 * parity, and where each unit's parity lies (a byte offset in the write
 * block: the parity unit's start plus the lane slot). Built once per zone
 * at zone init. */
struct ndm_recon_unit {
    u32 off;
    u32 parity_loc;
};

struct ndm_recon_layout {
    u8 n_units;                     /* N */
    u8 n_parity;                    /* P; data units are the first N - P */
    u8 parity_cnt[NDM_RECON_MAX_UNITS];   /* per parity unit */
    u32 lanes;                      /* L = 2 x mbi */
    u32 rps;
    u64 rd_blk_sz;
    struct ndm_recon_unit unit[NDM_RECON_MAX_UNITS];
};

/* Fills lo for a zone of mbi columns; rd_blk_sz is normally 2 x rps x mbi.
 * 0, or -EINVAL when the geometry gives no unit, more units than the
 * layout holds (255), a read page not a multiple of 64 bytes, or a write
 * block beyond 4 GiB. */
int ndm_build_recon_layout(struct ndm_recon_layout *lo, u32 mbi, u32 rps, u32 write_page_size,
                           u32 reserved_read_blocks, u64 rd_blk_sz);

/* One column's counters of one operation kind, as ndm_get_hw_status copies
 * them out. */
struct ndm_hw_status {
    u32 channel;
    u32 subchannel;
    u32 slice0;
    u32 slice0_cnt;
    u32 slice1;
    u32 slice1_cnt;
    u64 cnt[3];
    u32 cnt32[2];
};
static_assert(sizeof(struct ndm_hw_status) == 56);

/* A DU's per-operation counters of one column, which the completion path
 * adds to atomically and ndm_get_hw_status hands out and clears. */
struct ndm_du_op_stats {
    u32 slice0_cnt;
    u32 slice1_cnt;
    u64 cnt[3];
    u32 cnt32[2];
};

#define NDM_ZONE_MAX_DUS 128

#define NDM_HW_STATUS_READ 0
#define NDM_HW_STATUS_WRITE 1
#define NDM_HW_STATUS_ERASE 2
#define NDM_HW_STATUS_KINDS 3

/* Read-error kinds the FTL reports. */
#define NDM_RD_ERR_RECOV_RAID 0
#define NDM_RD_ERR_RECOV_DPP 1
#define NDM_RD_ERR_UNRECOV_RAID 2
#define NDM_RD_ERR_UNRECOV_DPP 3
#define NDM_RD_ERR_KINDS 4

ZTC_EXPORT int ndm_get_zone_params(struct ndm_zone *zone, struct ndm_zone_params *zp);
ZTC_EXPORT int ndm_set_zone_capability_mask(struct ndm_zone *zone, u32 mask);
/* recs: one record per column of the DU. */
ZTC_EXPORT int ndm_get_hw_status(struct ndm_zone *zone, int kind, u32 du_idx, struct ndm_hw_status *recs);
ZTC_EXPORT void ndm_inc_rd_error_stats(struct ndm_zone *zone, int kind);
ZTC_EXPORT void ndm_wait_for_early_io(struct ndm_zone *zone);

ZTC_EXPORT int ndm_alloc_timer(struct ndm_zone *zone);
ZTC_EXPORT void ndm_free_timer(struct ndm_zone *zone, int id);
/* duration in the port timer's units (controller-clock microseconds). */
ZTC_EXPORT void ndm_wake_after(struct ndm_zone *zone, int id, u64 duration, wait_queue_head_t *wq);
ZTC_EXPORT void ndm_timer_handler(void *wq);
ZTC_EXPORT void ndm_wait_for_wake_after(struct ndm_zone *zone, int id);

ZTC_EXPORT int ndm_get_ec_count(struct ndm_zone *zone, s64 offset);

ZTC_EXPORT int ndm_read_meta_area(struct ndm_zone *zone, void *buf, int offset, int length);
ZTC_EXPORT int ndm_write_meta_area(struct ndm_zone *zone, const void *buf, int offset, int length);

ZTC_EXPORT int ndm_do_reconstruct(void *buf, int lane, struct ndm_zone *zone);

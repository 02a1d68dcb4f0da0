/* The scheduler's static tables: what each kind of msc request runs before
 * queueing and on completion, how controller status bits become block
 * status codes and errno values, the names the statistics print, and the
 * scheduler settings. Filled once by sch_module_init, read without locks. */
#pragma once

#include "kplat/types.h"

struct msc_req;

/* Op kinds 0-9 are operations; 10-14 exist only as statistics kinds. */
#define SCH_NUM_OP_KINDS 10
#define SCH_NUM_STATS_KINDS 15
#define SCH_NUM_BLK_STATUS 16
#define SCH_BLK_STATUS_UNEXPECTED 15
#define SCH_BE_STATUS_BITS 32
#define SCH_FE_STATUS_BITS 9
#define SCH_NAME_LEN 15
#define SCH_NUM_CACHE_TYPES 14
#define SCH_NUM_PG_TYPES 9
#define SCH_PG_TYPE_NAME_LEN 4

struct msc_op_static_info {
    int (*prep_nolock)(struct msc_req *rq);     /* result unused */
    int (*dcq)(struct msc_req *rq);             /* end-of-I/O code SCH_ENDIO_* */
    u32 count;                                  /* tag slots per column */
};

extern const struct msc_op_static_info rd_op_static_info;
extern const struct msc_op_static_info dw_start_op_static_info;
extern const struct msc_op_static_info dw_wr_op_static_info;
extern const struct msc_op_static_info dw_commit_op_static_info;
extern const struct msc_op_static_info nonewt_wr_op_static_info;
extern const struct msc_op_static_info er_op_static_info;
extern const struct msc_op_static_info alt_set_op_static_info;
extern const struct msc_op_static_info alt_scan_op_static_info;
extern const struct msc_op_static_info sub_bi_rd_op_static_info;

extern struct msc_op_static_info op_static_info[SCH_NUM_OP_KINDS];
extern u8 be_status[SCH_NUM_OP_KINDS][SCH_BE_STATUS_BITS];
extern u8 fe_status[SCH_NUM_OP_KINDS][SCH_FE_STATUS_BITS];
extern s32 blk_status_to_zio_status[SCH_NUM_BLK_STATUS];

extern char msc_req_stats_opstr[SCH_NUM_STATS_KINDS][SCH_NAME_LEN];
extern char cache_type_str[SCH_NUM_CACHE_TYPES][SCH_NAME_LEN];
extern char pg_type_name[SCH_NUM_PG_TYPES][SCH_PG_TYPE_NAME_LEN];
extern char errstr[SCH_NUM_BLK_STATUS][SCH_NAME_LEN];

/* Block status of a controller status word of an op kind (0-9): the entry
 * of its lowest set bit, bit 0 for a status of 0. A front-end row covers
 * only bits 0-8; a lowest bit above them is unexpected. */
static inline u8 sch_be_status(u32 kind, u32 status)
{
    return be_status[kind][status ? __builtin_ctz(status) : 0];
}

static inline u8 sch_fe_status(u32 kind, u32 status)
{
    u32 bit = status ? (u32)__builtin_ctz(status) : 0;
    return bit < SCH_FE_STATUS_BITS ? fe_status[kind][bit] : (u8)SCH_BLK_STATUS_UNEXPECTED;
}

/* Scheduler settings: built-in defaults that no code changes; dma_mode is
 * also a module parameter. */
extern int enable_esr;
extern int parallel_sp_wr;
extern int dma_mode;
extern int enable_rate_limit;
extern int enable_noewt_dw;
extern int sim_hw_noewt_dw_err;
extern int init_dmawr_buf;
extern int enable_wr_qos;
extern int enable_rd_qos;
extern int sch_in_uefi_mode;
extern int wl_cache;
extern int enable_wow;
extern u32 pwr_alert_clear_wait_us;

void sch_module_init(void);

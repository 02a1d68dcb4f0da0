/* The zone's request pools: size-classed families for reads, delayed
 * writes and writes, a normal pool for the rest, and the mempool of MSC
 * request groups behind the largest requests. */
#pragma once

#include "ndm/ndm_api.h"
#include "ndm/submit.h"

/* Sizes in bytes. */
struct io_struct_params {
    u64 nrm_rd_sz;
    u64 max_rd_sz;
    u64 rd_iou_sz;
    u64 nrm_wr_sz;
    u64 max_wr_sz;
    u64 wr_iou_sz;
    u64 nrm_er_sz;
    u64 other_sz;                   /* the FTL's own */
    u64 er_iou_sz;
    u64 dw_dual_sz;
    u64 dw_dual_unit;
    u64 max_dw_sz;
    u64 dw_iou_sz;
    u64 buf_sz;
    u64 priv_sz;
    s32 dflt_max_objs;              /* -1: no maximum */
};

/* Largest pooled object. */
#define NDM_IOPOOL_MAX_OBJ 131072
/* MSC requests up to this many bytes are kept inside the object. */
#define NDM_IOPOOL_MAX_INLINE_MSC 65536
#define NDM_RD_POOLS 7
#define NDM_WR_POOLS 6
#define NDM_DW_POOLS 8

ZTC_EXPORT int ndm_init_io_structures(struct ndm_zone *zone, const struct io_struct_params *p);
ZTC_EXPORT void ndm_cleanup_io_structures(struct ndm_zone *zone);
/* nowait non-zero: never sleeps. */
ZTC_EXPORT int ndm_get_io(struct ndm_zone *zone, const struct iorp *rp, struct nio **out, int nowait);
/* count 1 or 2; all or none. */
ZTC_EXPORT int ndm_get_multiple_io(struct ndm_zone *zone, const struct iorp *rp, int count, struct nio **out,
                                   int nowait);
/* Pooled requests only: one without a pool is logged and left alone
 * (-EINVAL). */
ZTC_EXPORT int ndm_put_io(struct nio *nio);
ZTC_EXPORT int ndm_put_multiple_io(int count, struct nio **nios);

int create_io_normal_pool(struct ndm_zone *zone, const struct io_struct_params *p);
struct iopool *get_iopool_slow(struct ndm_zone *zone, const struct iorp *rp);
/* kind: NIO_OP_READ, NIO_OP_DW or NIO_OP_WRITE. */
void cleanup_pools(struct ndm_zone *zone, u32 kind);


/* What the fast and slow read paths share: geometry of a read, its DMA
 * target and the builders of its back-end and front-end ops. */
#pragma once

#include "ndm/sch_issue.h"

/* Read-side request flags beside the RQF_* ones. */
#define RQF_NO_HW_CAP 0x4000        /* caller's buffer without the 0x100 capability */
#define RQF_SCATTERED 0x8000
#define RQF_COPY_SERVED 0x80000     /* caller's buffer, some column served by a copy */

static inline u32 rd_tag_shift(const struct ndm_dev *dev) { return dev->slot_shift ? dev->slot_shift : 3; }
static inline u32 rd_col_bytes(const struct ndm_zone *z) { return (u32)(z->rd_blk_sz / z->ncols); }
/* Read blocks (WBs) per flash page and per erase block. */
static inline u32 rd_wbs_per_page(const struct ndm_zone *z) { return z->rbpwb ? z->rbpwb : 1; }
static inline u32 rd_wbs_per_eb(const struct ndm_zone *z) { return 1u << z->eb_shift; }

/* WB of column c of the request: one further for a wrapped column. */
static inline u32 rd_col_wb(const struct msc_req *rq, u32 c) { return rq->pa.blk + ((rq->wrap_mask >> c) & 1); }

/* The layout reads and delayed writes share: byte X of read-block row R
 * lies in column (X / chunk) mod ncols at X mod chunk of R's chunk of that
 * column's page. Lays the range (off, len) of the request's row out over
 * the first min(chunks, ncols) columns it touches, a column wrapped when
 * its first chunk lies in the next row; returns the chunks touched. */
u32 sch_row_layout(struct msc_req *rq, u32 off, u32 len);

/* The request's own descriptor from unit iou's first, already mapped
 * descriptor, converted through the I/O request's DMA descriptor. */
void sch_own_desc_premapped(struct msc_req *rq, struct iounit *iou);

/* Host address the front end writes to, and its CPU view. */
u64 rd_target_dma(struct mscb_sch *ic, struct msc_req *rq);
u8 *rd_target_cpu(struct mscb_sch *ic, struct msc_req *rq);
struct mtag_rec *rd_first_mtag(struct mscb_sch *ic, struct msc_req *rq);

/* Ops of column c; both update the column's chain. */
struct ctl_op rd_be_op(struct mscb_sch *ic, struct msc_req *rq, u32 c, u16 tag, u64 extra);
struct ctl_op rd_fe_op(struct mscb_sch *ic, struct msc_req *rq, u32 c, u16 tag, u32 sram, u32 len, u64 dma,
                       u64 extra);
/* Front-end tag of column c in the fast paths' numbering. */
u16 rd_fe_tag(struct mscb_sch *ic, struct msc_req *rq, u32 c);

/* Page type of a page inside its erase block; -1 none. */
int rd_page_type(u32 page);

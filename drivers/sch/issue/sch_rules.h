/* Shared scheduler rules beside those sch_issue.h declares: delayed-write
 * and write-SRAM state of a request's columns, last-write geometry, erase
 * stability, write order and DMA write-buffer pools. */
#pragma once

#include "ndm/sch_issue.h"

/* Skip counters of a DU by statistics kind (mdb_sch.kind_skip). */
#define SCH_SKIP_BB 0
#define SCH_SKIP_FACTORY_BB 1
#define SCH_SKIP_DEGRADED 2

/* Bad-block reason of a factory-marked block. */
#define SCH_BB_REASON_FACTORY 5

struct wrgrp *get_wrgp_from_mscb_st(struct mscb_sch *ic);

struct err_queue_info;
struct dma_wrbuf;

int is_wow_combined_status(const struct err_queue_info *ei);
void set_mscb_dw_state_on_all_cols(struct msc_req *rq, u32 state);
void set_busy_wr_sram_state_on_all_cols(struct msc_req *rq, u8 n);
void set_idle_wr_sram_state_on_all_cols(struct msc_req *rq, u8 n, u32 state);
u32 get_col_from_last_wr_offset(struct ndm_zone *zone, u64 offset);
/* Page index of block `blk` (in read blocks) inside its erase block. */
u32 sch_page_in_eb(const struct ndm_zone *zone, u32 blk);
/* Pool index for a write of len bytes: pool i holds 1024 << i. */
u32 sch_dmawr_pool_idx(u32 len);
/* The MSCB's pool for the request, or null past its pools. */
struct dma_wrbuf *get_dmawr_pool(struct mscb_sch *ic, struct msc_req *rq);
int has_last_written_wb_and_unstable(struct mscb_sch *ic, struct ndm_zone *zone, u32 eb);
int is_eb_unstable_for_erase(struct mscb_sch *ic, struct msc_req *rq, u32 eb);
int validate_update_wr_order_on_col(struct mscb_sch *ic, struct msc_req *rq, u32 blk, u32 mode, u32 col);
void validate_update_wr_order(struct mscb_sch *ic, struct msc_req *rq);
/* A program that failed on every slice of the column wrote nothing there:
 * the write-order record forgets it, so the next program of that page is
 * in order again (and one past it is not), as the card sees it. */
void undo_wr_order_on_failed_col(struct msc_req *rq, u32 col);
/* A program that one slice of the column took and the other failed: the
 * card takes the page again on the failed slice, and the next page on the
 * other, so the check lets either come next. */
void split_wr_order_on_failed_col(struct msc_req *rq, u32 col);
/* The FTL writes a failed write block again whole: every column that took
 * it (whole, or on one slice) lets it come again, or the next page. */
void split_wr_order_on_written_cols(struct msc_req *rq);

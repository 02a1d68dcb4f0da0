/* Error packets of the completion side: decoding into slice statuses, the
 * per-operation consequences, error statistics and the flash error reports.
 * process_err_resp itself is in comp_int.h. */
#pragma once

#include "sch/comp/comp_int.h"
#include "port/src/io/misc_intr.h"

/* Block status code of a back-end status word of rq's operation. */
u8 get_be_status(struct msc_req *rq, u32 bits);
/* One packet applied to its request: slice statuses, statistics, reports. */
void process_einfo(struct sch_dev_state *sds, const struct err_queue_info *ei, struct msc_req *rq);
/* plane: 0 the column's first slice, 1 its second. */
void do_op_specific_fe_err_processing(struct msc_req *rq, u32 plane, u32 chan, u8 code, u32 col);
void do_op_specific_be_err_processing(struct msc_req *rq, u32 plane, u32 chan, u32 subch, u8 code, u32 col,
                                      u8 fail_mask);
void record_be_err_stats(struct msc_req *rq, u32 slice, u32 chan, u32 subch, u8 code, u32 bits, u32 col, u32 plane,
                         const struct err_queue_info *ei, u8 fail_mask);
void log_blk_err_report(struct msc_req *rq, u32 slice, u32 chan, u32 subch, u8 code, u32 bits, u32 col, u32 plane,
                        const struct err_queue_info *ei);
/* Non-zero: the slice's report is downgraded ("s " at I). */
int need_err_log_suppress(struct msc_req *rq, u32 slice, u32 chan, u32 subch, u32 col, u32 plane);

/* Retention: data older than its erase count allows is moved, metadata is
 * handed to its owners. One thread per instance, one pass per period. */
#pragma once

#include "ftl/src/gc/btu_gc.h"

#define RET_ROWS 8
#define RET_GROUPS 3

/* The per-call counts of the selection and the instance's totals, in the
 * order the "retention" file prints them. */
enum ret_stat { RET_DATA, RET_USB, RET_META, RET_L0, RET_L1, RET_SEGH, RET_SB, RET_STATS };

struct ret_row {
    u32 ec_lo, ec_hi, threshold;
};
/* Rows per flash-type group; set-up may give one group a single threshold. */
extern struct ret_row retention_thr_map[RET_GROUPS][RET_ROWS];

/* retention_age, raised to two sample periods, in every row of the
 * instance's group; registers "retention". */
int gc_retention_setup(struct gc_state *g);
void gc_retention_teardown(struct gc_state *g);

/* Threshold of the first row of the group holding ec; 0 when none does. */
u32 gc_ret_threshold(u32 group, u32 ec);
int btu_usb_seg_retention_reloc(struct btu_segh *seg);
int select_retention_victims(struct gc_state *g, u32 stats[RET_STATS], u32 *count_out);
int do_retention_work(struct gc_state *g);
int retention_thread_fun(struct gc_state *g);
int ftl_retention_info_show(struct seq_file *s, struct vreg *r, s64 *pos);

/* A card's register files under its scheduler control: "info" (the card's
 * and its zones' configuration), "format" (saving the card's current
 * configuration as the stored one, "ztcsave") and "stats" (the scheduler's
 * counters, reset by a write). */
#pragma once

#include <cstddef>

#include "kplat/types.h"
#include "diagnostic/vreg.h"

struct ndm_dev;
struct seq_file;

/* Entries in dev->proc_regs, in creation order. */
enum { NDM_PROC_INFO = 0, NDM_PROC_FORMAT, NDM_PROC_STATS, NDM_PROC_N };

/* The card's statistics counters (ndm_stats_rec) by index. The I/O
 * structure, usage and mark-bad counts are read where the I/O path counts
 * them (ndm_dev's io_ctrs, usage_ctrs, bb_tobe_*). */
enum {
    NDM_STAT_BYTES_READ = 0,
    NDM_STAT_BYTES_DW = 2,
    NDM_STAT_BYTES_WRITE = 4,
    NDM_STAT_BYTES_ERASE = 6,
    NDM_STAT_IO_ALLOC = 7,
    NDM_STAT_IO_FREE = 8,
    NDM_STAT_IO_FAIL = 9,
    NDM_STAT_IO_SUBMITTED = 10,
    NDM_STAT_IO_CALLEDBACK = 11,
    NDM_STAT_EARLY_ALLOC = 12,
    NDM_STAT_EARLY_FREE = 13,
    NDM_STAT_EARLY_FAIL = 14,
    NDM_STAT_MSC_SUBMITTED = 15,
    NDM_STAT_MSC_COMPLETED = 16,
    NDM_STAT_EARLY_MSC_SUBMITTED = 17,
    NDM_STAT_EARLY_MSC_COMPLETED = 18,
    NDM_STAT_WOW_ESR_SUPPRESSED = 33,
    NDM_STAT_MARK_BAD_REQ = 34,
    NDM_STAT_MARK_BAD_FAIL = 35,
    NDM_STAT_PWR_ALERT_INTRS = 36,
    NDM_STAT_PWR_ALERTS_DONE = 37,
    NDM_STAT_PWR_ALERT_USECS = 38,
};

/* Creates "info", "format" and "stats" under dev->ctrl and resets the
 * counters. 0, or the error with the entries made so far removed. */
int proc_setup_proc_entries(struct ndm_dev *dev);
/* Removes "stats", "format" and "info"; safe when none or some exist. */
void proc_cleanup_proc_entries(struct ndm_dev *dev);
/* Clears the card's counters and the zones' DPP pool allocation counters
 * and renews the instance uuid (time of day in microseconds). */
void proc_reset_stat_counters(struct ndm_dev *dev);

/* Saves the stored configuration: "*" the whole card, a number one
 * partition (physical index). 0 or a negative errno (logged). The caller
 * holds the card's sch_config_sem. */
int flash_format(struct ndm_dev *dev, const char *text);

/* Hooks of the entries. ndm_format_write try-locks sch_config_sem and gives
 * -EBUSY while it is held; it returns len on success. stats_write returns
 * len whatever the text. */
int info_show(struct seq_file *s, struct vreg *r, s64 *pos);
int ndm_format_show(struct seq_file *s, struct vreg *r, s64 *pos);
int ndm_format_write(struct vreg *r, u64 val, const char *buf, size_t len);
int stats_show(struct seq_file *s, struct vreg *r, s64 *pos);
int stats_write(struct vreg *r, u64 val, const char *buf, size_t len);

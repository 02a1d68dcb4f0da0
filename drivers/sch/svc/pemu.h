/* Program/erase count manager: per-EB erase counts of a second-generation
 * card, a coarse copy of them in NOR partition 2 (one u16 per 2 MiB-or-more
 * segment), wear statistics per DB, and the card's periodic persist thread
 * that also drives the scheduler's statistics persist callback. */
#pragma once

#include "kplat/atomic.h"
#include "kplat/kernel.h"
#include "kplat/lock.h"
#include "kplat/reboot.h"
#include "kplat/sched.h"
#include "kplat/types.h"
#include "diagnostic/vreg.h"
#include "port/enor/enor.h"
#include "ndm/ndm_api.h"

struct pxmdebug_ctrl;
struct seq_file;

#define PEMU_MAX_DBS 16
#define PEMU_SLICES 16
#define PEMU_MAX_CHANS 4
#define PEMU_MAX_SCHANS 4
#define PEMU_NOR_PART 2
#define PEMU_MIN_SEG_SIZE (2u << 20)
#define PEMU_IGNORE_LIMIT 100
#define PEMU_MIN_PERSIST_INTERVAL 600
#define PEMU_SLEEPS_PER_PASS 20
#define PEMU_SLEEP_TICKS 100
#define PEMU_LOW_LIFE 500               /* hundredths of a percent */
#define PEMU_FEATURE_ID 22

/* What the scheduler's per-card start-up hands pemu_init. */
struct pemu_params {
    struct ndm_dev *dev;
    u32 card_no;
    char drive_name[9];                 /* up to 8 characters */
    u32 eb_size;                        /* bytes */
    u32 num_slices;                     /* 16 */
    u32 num_dbs;                        /* 16 / slices per DB */
    u32 num_ebs;                        /* chans x schans x 16 x EBs per schan */
    u32 rated_pe;
    u32 schan_shift;                    /* log2(EBs per subchannel) */
    u32 chan_shift;                     /* that + log2(subchannels) */
    u32 ebs_per_slice;                  /* chans x schans x EBs per schan */
    struct ndm_ident *ident;
};

typedef int (*pemu_persist_cb_t)(void *arg);

struct pemu_state {
    u32 card_no;
    char drive_name[9];
    struct pemu_params params;
    u32 version;                        /* layout version in force */

    struct enor_part *nor;
    struct enor_params nor_params;

    /* derived geometry */
    u32 rated_pe;
    u32 num_slices;
    u32 num_dbs;
    u64 eb_size;
    u64 seg_size;
    u32 num_segs;
    u32 ignored_bits;
    u32 num_ebs;
    u32 ebs_per_db;
    u32 num_nor_blks;
    u32 segs_per_nor_blk;
    u32 eb_size_shift;
    u32 seg_size_shift;
    u32 schan_shift;
    u32 chan_shift;
    u32 ebs_per_slice;
    u32 ignore_limit;

    atomic_t max_ec;                    /* raised by CAS, never lowered */
    u32 min_ec;                         /* 0: not yet set */

    /* one page-pool buffer: counts, latest, persisted, image */
    void *buf;
    size_t buf_size;
    atomic_t *counts;                   /* per EB index */
    u32 *latest;                        /* per segment */
    u32 *persisted;                     /* per segment, full scale */
    u16 *image;                         /* per segment, as in NOR */

    atomic64_t db_sum[PEMU_MAX_DBS];
    atomic64_t bb_ec_sum[PEMU_MAX_DBS];
    atomic64_t bb_counted[PEMU_MAX_DBS];
    atomic64_t bb_per_loc[PEMU_SLICES][PEMU_MAX_CHANS][PEMU_MAX_SCHANS];
    atomic64_t bb_ignored[PEMU_MAX_DBS];

    struct task_struct *thread;
    struct vreg pe_counts_reg;          /* these three lie end to end */
    struct vreg info_reg;
    struct vreg pe_dump_reg;
    u32 regs_made;
    struct notifier_block reboot_nb;
    struct semaphore persist_sem;

    struct pxmdebug_ctrl *ctrl;         /* "pemu" + drive name */
    struct ndm_ident *ident;
    u32 low_life_warned;

    pemu_persist_cb_t cb;
    void *cb_arg;
    u32 cb_interval;                    /* seconds */
    u32 passes_per_cb;
    u32 pass_ctr;
    u64 cb_calls;
    u64 cb_failures;
    struct semaphore reg_sem;

    u32 force_busy;
    spinlock_t force_lock;
    std::atomic<u32> force;
    wait_queue_head_t force_wq;

    /* After a downgrade the record in NOR is in v0 order while the counts
     * are still in wiring order: no more NOR writes until the next load. */
    std::atomic<u32> nor_frozen;
};

struct pemu_stats {
    u64 total_ec;
    u32 max_ec;
    u32 avg_ec[PEMU_MAX_DBS];
    u32 life[PEMU_MAX_DBS];             /* 10000 = 100.00 % */
    u32 min_ec;
};

int pemu_module_init(void);
int pemu_init(const struct pemu_params *p, struct pemu_state **out);
int pemu_persist_register(struct pemu_state *pm, pemu_persist_cb_t cb, void *arg, u32 interval_secs);
void pemu_persist_unregister(struct pemu_state *pm);
void pemu_shutdown(struct pemu_state *pm);

void pemu_update_pe_count(struct pemu_state *pm, const struct eb_col_list *cols, const struct ndm_pbn *pbn,
                          u32 shift);
u32 pemu_get_pe_count(struct pemu_state *pm, const struct eb_col_list *cols, const struct ndm_pbn *pbn,
                      u32 shift);
void pemu_clear_min_erase_count(struct pemu_state *pm);
void pemu_update_min_erase_count(struct pemu_state *pm, const struct eb_col_list *cols,
                                 const struct ndm_pbn *pbn, u32 shift);
void pemu_reset_bb_pe_count(struct pemu_state *pm);
void pemu_update_bb_pe_count(struct pemu_state *pm, const struct eb_col_list *cols, const struct ndm_pbn *pbn,
                             u32 shift);
void pemu_get_stats(struct pemu_state *pm, struct pemu_stats *st);

int pemu_force_persist_stats_ec(struct pemu_state *pm);
int pemu_conv_and_persist_ec_counts(struct pemu_state *pm);
int check_and_migrate_pemu(struct ndm_dev *dev, struct pemu_state *pm);
int downgrade_pemu_v1_v0(struct pemu_state *pm);

int pemu_notify_reboot(struct notifier_block *nb, unsigned long event, void *data);
int pe_counts_thr_fn(void *data);
void derive_latest_from_pers(struct pemu_state *pm);
void scan_and_persist_ec_counts(struct pemu_state *pm, int force);

int pemu_pe_count_show(struct seq_file *s, struct vreg *r, s64 *pos);
int pemu_info_show(struct seq_file *s, struct vreg *r, s64 *pos);
int pemu_pe_dump_show(struct seq_file *s, struct vreg *r, s64 *pos);

/* The card's and zones' per-CPU counter families. Each family is one
 * allocation: counter i's per-CPU slots are row i of it. */
#pragma once

#include "lib/mp_ctr.h"

struct ndm_dev;
struct ndm_zone;

#define NDM3_DUS 192
#define DU_CTRS 60                  /* kind k at k, k + 10, ..., k + 50 */
#define SCH_CTR_BASE 1906
#define SCH_CTR_SLOTS 161           /* 1906 .. 2066; the last is never counted */
#define SCH_BLOCKS_PER_SLICE 32     /* 16 subchannels, two dies */
#define PC_CTRS 10
#define PC_CTR_READ 0               /* the zone's read bytes */
#define DU_CTR_RD_DONE 0            /* a DU's completed reads */

/* The card's counters. 0-2 are the byte totals the diagnostics read
 * (reads; the two write totals); 36-38 the erase-unit-log errors. */
#define CARD_CTRS 40
#define CARD_CTR_RD_BYTES 0
#define CARD_CTR_WR_BYTES 1
#define CARD_CTR_WR_BYTES2 2
#define CARD_CTR_GETS 3             /* the I/O requests' */
#define CARD_CTR_PUTS 4
#define CARD_CTR_GET_FAILS 5
#define CARD_CTR_SUBMITS 6
#define CARD_CTR_EARLY_GETS 7
#define CARD_CTR_EARLY_PUTS 8
#define CARD_CTR_EARLY_FAILS 9
#define CARD_CTR_COMPS 10           /* + drainer kind 0-2 */
#define CARD_CTR_OVERLOADS 13
#define CARD_CTR_SCH_WAKES 14
/* Submission and completion. */
#define CARD_CTR_WG_BUSY 15         /* a write group's drain found it taken */
#define CARD_CTR_WG_BUSY_COMPQ 16   /* the same, by the completion thread */
#define CARD_CTR_WG_BUSY_SCH 17
#define CARD_CTR_SUBMITTED 18       /* plans submitted by drains */
#define CARD_CTR_SUBMITTED_SCH 19
#define CARD_CTR_SPLITS 20
#define CARD_CTR_IMM_SUBMITS 21
#define CARD_CTR_INTR 22
#define CARD_CTR_MULTI_INTR 23
#define CARD_CTR_COMP_TIMEOUTS 24   /* the completion thread woke by its time limit */
#define CARD_CTR_IMM_GIVEUPS 25
#define CARD_CTR_IMM_COMPS 26       /* callbacks run in the completion thread */
#define CARD_CTR_ERR_COMPS 27
#define CARD_CTR_POLL_COMPS 28
#define CARD_CTR_COMP_SCH_WAKES 29  /* the completion thread woke the scheduler thread */
#define CARD_CTR_EUL_ERR 36         /* 36-38 */

/* Subchannel counters of the Part's numbering. */
#define SCH_CTR_CMDS 1906           /* + kind */
#define SCH_CTR_FLASH_BYTES 1916
#define SCH_CTR_HOST_BYTES 1936

struct ndm_ctr_family {
    struct mp_ctr *ctr;
    std::atomic<u64> *mem;
    u32 count;
};

int init_du_ctrs(struct ndm_dev *d);
void reset_one_du_ctr(struct ndm_dev *d, u32 du);
void reset_du_ctrs(struct ndm_dev *d);
void cleanup_du_ctrs(struct ndm_dev *d);
struct mp_ctr *du_ctr(struct ndm_dev *d, u32 du, u32 idx);

int init_subchannel_ctrs(struct ndm_dev *d);
void reset_one_subchannel_ctr(struct ndm_dev *d, u32 block);
void reset_subchannel_ctrs(struct ndm_dev *d);
void cleanup_subchannel_ctrs(struct ndm_dev *d);
/* The counter ctr (SCH_CTR_BASE + slot) of a subchannel. The blocks of die 0
 * come first, 16 per slice, then those of die 1: so the sums over the first
 * 16 x slices blocks that the diagnostics and the error counters make are
 * over one die's blocks. */
u32 sch_ctr_block(const struct ndm_dev *d, u32 slice, u32 channel, u32 subchannel, u32 die);
struct mp_ctr *subchannel_ctr(struct ndm_dev *d, u32 block, u32 ctr);

int init_card_ctrs(struct ndm_dev *d);
void reset_card_ctrs(struct ndm_dev *d);
void cleanup_card_ctrs(struct ndm_dev *d);
struct mp_ctr *card_ctr(struct ndm_dev *d, u32 idx);

int init_pc_ctrs(struct ndm_zone *z);
void reset_one_pc_ctr(struct ndm_zone *z, u32 kind);
struct mp_ctr *pc_ctr(struct ndm_zone *z, u32 kind);
void cleanup_pc_ctrs(struct ndm_zone *z);

void inc_cmd_ctx_count(struct ndm_zone *z);
void dec_cmd_ctx_count(struct ndm_zone *z);

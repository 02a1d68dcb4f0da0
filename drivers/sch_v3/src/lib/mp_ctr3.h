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

int init_pc_ctrs(struct ndm_zone *z);
void reset_one_pc_ctr(struct ndm_zone *z, u32 kind);
void cleanup_pc_ctrs(struct ndm_zone *z);

void inc_cmd_ctx_count(struct ndm_zone *z);
void dec_cmd_ctx_count(struct ndm_zone *z);

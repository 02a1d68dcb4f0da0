/* Completion: the card reports each finished superbuffer on the attention
 * ring; the completion thread (or a poller) consumes it, completes the
 * superbuffer by its kind and delivers the chain's callback at once or
 * through a completion queue. */
#pragma once

#include "ndm/ndm_api3.h"
#include "sb/superbuf.h"

#define SB_ATTN_ENTRIES 2048
#define SB_ATTN_EARLY (1u << 17)
#define SB_ATTN_ERRORS 0x0F000000u

/* Completion modes. */
#define SB_COMP_FINAL 0
#define SB_COMP_EARLY 1
#define SB_COMP_EARLY_FINAL 2

/* Module-wide: submitting threads do completion work. */
extern u32 hijack_submitter_for_comp;

/* Interrupt context: counts, sets the pending flag and wakes. */
void sb_intr_handler(struct ndm_dev *d);
/* The port's interrupt record calls it with the card. */
void sb_intr_entry(void *arg);

int start_compq_thread(struct ndm_dev *d, void *rec);
void stop_compq_thread(struct ndm_dev *d);
int start_sch_thread(struct ndm_dev *d, void *rec);
void stop_sch_thread(struct ndm_dev *d);
int compq_thread(void *arg);

void ndm_free_sb_resource(struct ndm_dev *d, struct superbuf *sb, u32 mode);
/* 0 once the zone's command contexts are done, -EIO on a frozen card. */
int ndm_poll_for_pending_ios(struct ndm_zone *z);
void sch_dfc_fn(struct ndm_zone *z, int budget);
int do_mopup_comp_work(struct ndm_dev *d, int budget);

/* The zone as the FTL sees it. */
#define NDM_ZP_NAME 11
struct ndm_zone_du {
    u16 flags;                      /* bit 0: present */
    u16 wrgrp;
    u16 rdq;
    u16 slice_mask;
    u8 rsvd;
    u8 one;
} __attribute__((packed));
static_assert(sizeof(struct ndm_zone_du) == 10);

struct ndm_zone_params {
    struct ndm_zone *zone;
    char name[NDM_ZP_NAME];
    u32 device;
    u32 index;
    u32 wb_row;                     /* the zone's write-buffer row */
    u64 size;                       /* DUs x DU size */
    u64 eb_row, sector_row, du_size;
    u8 cols;
    u32 wb_bytes_col, eb_bytes_col;
    u32 caps;
    u32 num_du;
    u32 rows_per_eb;
    void (*dfc)(struct ndm_zone *z, int budget);
    struct ndm_zone_du du[SB_SCBS];
    char serial[NDM3_SN_LEN];
};
int sp_ndm_get_zone_params(struct ndm_zone *z, struct ndm_zone_params *p);

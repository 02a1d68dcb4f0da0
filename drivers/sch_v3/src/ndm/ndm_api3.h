/* The third-generation scheduler records the core touches: the card
 * (`ndm_dev`), the zone (`ndm_zone`) and the DU (`ndm_scb`). The scheduler
 * services build them and add their own fields after the core's groups;
 * a field that means what a second-generation field means has its name,
 * so one FTL source compiles against either generation. */
#pragma once

#include <atomic>

#include "kplat/kernel.h"
#include "kplat/list.h"
#include "kplat/lock.h"
#include "comp/sch_state.h"
#include "comp/sb_compq.h"
#include "lib/mp_ctr3.h"
#include "port_v3/src/port_if_v3.h"

struct nand_st;
struct superbuf_ctl;
struct ndm_zone;
struct ndm_wl_ctx_type;
struct ztc_dma_pool;

#define NDM3_MAX_COLS 8
#define NDM3_SN_LEN 32

struct ndm_ident3 {
    char serial[NDM3_SN_LEN];       /* printed by every "SN %s" line */
};

/* The last error-queue entry of a subchannel. */
struct ndm_last_err {
    u32 flag;                       /* 1: an entry came */
    u64 off;                        /* zone offset of the failing command */
    u32 flash_blk;
    u32 w[8];
};
/* Indexed subchannel + 4 x (channel + 4 x slice): the entry's abs_sch. */
#define NDM3_LAST_ERRS 256

/* The card's totals as the settings store last kept them: the
 * diagnostics add them to what was counted since. */
struct ndm_persisted_totals {
    u64 rd_bytes, wr_bytes;
    u64 user_rd_bytes, user_wr_bytes;
    u32 power_on_mins, power_cycle_count, reboot_count, num_fw_update;
    u32 num_temp_shutdowns, num_unrec_raid, num_rec_raid;
    u32 num_configs, num_secure_erases;
    u32 num_temp_throttle, num_pwr_throttle;
};

struct ndm_dev {
    /* ---- Card: identity and port ---- */
    u32 card_no;
    u32 device;                     /* PCI device id */
    struct ndm_ident3 ident;
    struct nand_st *port;           /* port record; its HAL block drives the controller */
    u32 frozen;                     /* set by the completion and scheduler paths */

    /* ---- Port flash parameters ---- */
    u32 row_bits;                   /* W: row-address width */
    u32 nand_rd, nand_er, nand_scan;
    u32 flash_cmd[8];               /* entries 6 and 7: program one, two planes */
    u32 wb_bytes_col;               /* write-buffer bytes per column */
    u32 eb_bytes_col;               /* erase-block bytes per column */
    u32 sect_grp;                   /* low two bits of a geometry count */
    u32 pairing;                    /* non-zero: slot pairs (2, 3) and (4, 5) */

    /* ---- Power credits of the operations now ---- */
    u32 rd_credit, wr_credit, er_credit;

    /* ---- Services ---- */
    void *bbm;                      /* bad-block manager */
    struct ndm_wrsram *wrsram;      /* slot + (slice x 4 + channel) x 12 */
    u32 wrsram_entries;

    /* ---- Superbuffers ---- */
    struct superbuf_ctl *sb_ctl;

    /* ---- Counters ---- */
    u32 slice_mask;                 /* slices of the card */
    struct ndm_ctr_family du_ctrs, sch_ctrs, card_ctrs;

    /* ---- Error queue ---- */
    struct ndm_last_err last_err[NDM3_LAST_ERRS];

    /* ---- Completion and scheduler state ---- */
    struct ndm_comp comp;
    struct sch_state *sch;

    /* ---- Zones ---- */
    struct ndm_zone *zone;          /* the first zone */
    struct ndm_zone **zones;
    u32 nzones;

    /* ---- The port's parameter record; its sched_config is the stored
     * scheduler record, 53 bytes into the port's format buffer ---- */
    struct nemi_nand_params params;

    /* ---- Managers and the card's event counts ---- */
    void *pemu;                     /* P/E-count manager */
    void *dm;                       /* device monitor */
    std::atomic<u32> secure_erases, reconfigs;
    std::atomic<u32> rd_errs[2];    /* read-error kinds 0-1, 2-3 */
    struct ndm_persisted_totals persisted;

    /* ---- Power: the configured operation credits the throttle restores,
     * and the card's power credit ---- */
    u32 rd_credits, wr_credits, er_credits;
    u32 max_power_credit, power_credit;
};

#define NDM3_WRSRAM_SLOTS 12

struct ndm_wrsram {
    u32 state;
    u32 fe_word;                    /* where host data for the slot is written */
    u32 be_blk;                     /* the block the program step uses */
};

/* One sector of a write-buffer row: its physical column and row. */
struct ndm_layout {
    u8 col;
    u8 row;
};

struct ndm_scb;
struct sb_plan;

#define NDM_LOCK_FREE 0xbadc0dedu

/* A write group: the DUs whose plans are submitted in order, one drainer
 * at a time. Its plan queue is the second generation's multi-producer
 * queue form, linked through the plans' first word; producers meet at the
 * tail, the drainer owns the head. */
struct ndm_wrgrp {
    std::atomic<struct list_head *> tail;
    char pad0[64 - sizeof(void *)];
    struct list_head *head;
    char pad1[64 - sizeof(void *)];
    struct list_head stub;          /* keeps the queue non-empty */
    std::atomic<u32> count;         /* plans queued */
    std::atomic<u32> trylock;       /* 1 free: taken by exchange with 0 */
    int owner_cpu;
    std::atomic<uintptr_t> owner_ra; /* NDM_LOCK_FREE when free */
    spinlock_t lock;                /* column states and write-SRAM slots */
    int lock_cpu;
    const void *lock_caller;
    std::atomic<u32> free;          /* 1: no DW-Commit or non-EWT back end holds it */
    u32 rdq;                        /* its read-queue entry */
    u32 index;
};

/* The delayed write of a DU column as submission sees it. */
#define SCB_COL_IDLE 1u
#define SCB_COL_STARTING 2u
#define SCB_COL_STARTED 3u
#define SCB_COL_COMMITTING 4u
#define SCB_COL_NONE 0xFFFFFFFFu

struct ndm_scb_colst {
    u8 slot;                        /* first write-SRAM slot held */
    u8 nslots;                      /* 0, 1 or 2 */
    std::atomic<u32> state;
    std::atomic<u32> dw_issued, dw_done;
    u32 wb_idx, eb_idx;             /* of the open program; SCB_COL_NONE none */
    std::atomic<u32> commit_busy;   /* readers wait while a DW-Commit is prepared */
};

struct ndm_zone {
    struct ndm_dev *dev;
    u32 instance;
    char name[11];
    u32 caps;                       /* bit 0: alternate write locations */
    u32 slice_mask;                 /* the card's slices the zone spans */
    u32 num_du;
    struct ndm_scb *du;
    u32 cols;                       /* columns per DU, at most NDM3_MAX_COLS */
    u32 sector_size;                /* S: the bytes of one column command */
    u32 sector_shift;
    u64 sector_row;                 /* cols x S */
    u64 du_size;
    u64 wb_row;                     /* cols x write-buffer bytes per column */
    u64 eb_row;                     /* cols x erase-block bytes per column */
    u32 du_shift, sector_row_shift, wb_row_shift, eb_row_shift;
    u32 rows_per_eb;                /* eb_row / sector_row */
    u32 held_rows;                  /* sector rows of a write buffer no pass carries */
    u32 inst_shift;                 /* the managers' erase-block shift */
    struct ndm_layout *layout;      /* wb_row / S entries, row-major */
    u32 layout_entries;
    u32 meta_slot_en, meta_slot;    /* the write-SRAM switch and its fixed slot */
    u32 wr_slots;                   /* write-SRAM slots of a DU column from its base */
    /* ---- Counters, under the zone's lock where they say so ---- */
    spinlock_t lock;
    s32 cmd_ctx_count;              /* changed atomically, under lock */
    struct ndm_ctr_family pc_ctrs;
    /* ---- Reads in flight per DU ---- */
    struct ndm_rdq rdq[NDM_RDQ_ENTRIES];
    /* ---- Write groups ---- */
    struct ndm_wrgrp *wg;
    u32 num_wg;
    /* Two accumulators its read-queue dump shows. */
    u64 rdq_acc[2];
    struct ztc_dma_pool *dma_pool;  /* the command-context trackers' */
};

struct ndm_scb_col {
    u8 slice, channel, subchannel, abs_sch;
    u8 id2;                         /* the second column id */
    u8 die;
    u32 rd_sram;                    /* read-SRAM block word address */
    u32 cmd_word;                   /* ORed into read and scan codes */
    u32 wr_slot;                    /* base write-SRAM slot */
    /* The delayed write open on the column, under the DU's lock. */
    struct {
        std::atomic<u32> pend_rd;   /* SRAM reads built, not yet submitted */
        u32 valid;
        u8 slot;
        u8 nplanes;                 /* 0: none open */
        u32 wb_idx;
        u32 first_eb;
    } wr_rd;
};

struct ndm_scb {
    u32 du_no;                      /* bit and per-SCB record index in a host context */
    struct ndm_zone *zone;
    u32 base_row;
    u32 first_eb;
    spinlock_t lock;
    int lock_cpu;
    const void *lock_caller;        /* 0xbadc0ded when released */
    struct ndm_scb_col col[NDM3_MAX_COLS];
    u32 scb_no;                     /* its meta bundle: related DUs differ in it */
    u32 wg_idx;
    struct ndm_wrgrp *wg;
    struct ndm_scb_colst colst[NDM3_MAX_COLS];
    /* The FTL's word-line context of each type: two planes for types 0-2. */
    struct ndm_wl_ctx_type *wl_slot[13][2];
};

/* "SN %s" text of a card. */
static inline const char *ndm_sn(const struct ndm_dev *d)
{
    return d->ident.serial;
}

/* Both bytes 1: every DU is usable. */
struct ndm_du_dyn_state {
    u8 usable;
    u8 writable;
};

/* What the scheduler offers the FTL beside nio requests: superbuffer chains
 * the FTL fills itself, DMA mappings recorded in a chain, error details, bad
 * blocks and alternates, word-line contexts, the stored record's meta area,
 * notifications, power credit and diagnostics. Calls take the zone first
 * unless they say otherwise. */
#pragma once

#include "kplat/dma.h"
#include "kplat/kernel.h"

struct ndm_dev;
struct ndm_zone;
struct superbuf;
struct nio;

/* ---- Chains ---- */
#define NDM_SB_F_X4 (1u << 11)      /* write kind: four commands a sector */
#define NDM_SB_F_X3 (1u << 14)      /* read: three a sector; write: two */
#define NDM_SB_F_READ (1u << 17)
#define NDM_SB_F_WRITE (1u << 18)
#define NDM_SB_F_OTHER (1u << 19)   /* erases, alternates: the column count */
#define NDM_SB_F_USER (1u << 20)    /* one superbuffer of the user pool */
#define NDM_SB_CMDS 384             /* group 1's commands: one superbuffer's worth */
#define NDM_SB_MAX_MEMBERS 16

/* Superbuffers a request of len bytes and at least min_cmds commands needs. */
u32 ndm_get_num_sb(struct ndm_zone *z, u32 flags, u64 len, u32 min_cmds);
/* A chain from the pool, each member's state word ORed with extra: 0, or
 * -ENOMEM with *out NULL. Waits for superbuffers unless nowait. */
int ndm_get_sb(struct ndm_zone *z, u32 flags, u64 len, u32 min_cmds, int nowait, struct superbuf **out, u32 extra);
/* Every member reset for reuse as the pool resets one (mode 1: fully
 * cleared), still linked to the head. Its recorded mappings stay. */
void ndm_sb_init(struct ndm_zone *z, struct superbuf *head, u32 mode);
/* Returns every member, last first, after unmapping what it recorded; the
 * number returned. */
int ndm_put_sb(struct ndm_zone *z, struct superbuf *head);
/* Member n of a chain and the error numbers before it: null past the end. */
struct superbuf *ndm_chain_member_of_error(struct superbuf *head, u32 n, u32 *before);
/* Error n of the chain parsed: 0 or sb_eqe_parse's error. */
int ndm_get_einfo(struct ndm_zone *z, struct superbuf *head, u32 n, s64 *off, u32 *abs_sch, u32 *plane_mask,
                  u32 *blk_status, u32 *col_mask);

struct ndm_failed_off {
    u64 off;                        /* zone offset of the failed unit */
    u32 unit_len;
    u64 dma;                        /* of the failed unit */
    u64 host;
    u32 len;                        /* of the failing transfer */
    u32 rsvd[4];
};
/* 0, or the parse's error with the record as far as it got. */
int ndm_get_failed_off_addr(struct ndm_zone *z, struct superbuf *head, u32 n, struct ndm_failed_off *out);

void ndm_dump_sb(struct superbuf *head);
/* One line per host transfer from SRAM: slot, recorded host address and length. */
void ndm_sb_addr_len_dump(struct superbuf *sb);
void ndm_sb_type(struct superbuf *sb, u32 *type);
void ndm_set_sb_euctx_type(struct ndm_zone *z, struct superbuf *sb, u8 type);
void ndm_get_sb_euctx_type(struct ndm_zone *z, struct superbuf *sb, u8 *type);

/* The column of the first zone's DUs that sits on an absolute subchannel;
 * ~0u when none does. */
u32 get_col_index_from_dumap(u32 abs_sch, struct ndm_dev *d);

/* ---- DMA mappings ---- */
/* The mapping's address, recorded in sb when given (240 at most); 0 when
 * the mapping failed, with nothing recorded. */
dma_addr_t ndm_map_dma_addr(struct ndm_zone *z, struct superbuf *sb, void *host, u32 len, int write);
dma_addr_t ndm_get_wr_dma_addr(struct ndm_zone *z, struct superbuf *sb, void *host, u32 ignored, u32 len);
dma_addr_t ndm_get_rd_dma_addr(struct ndm_zone *z, struct superbuf *sb, void *host, u32 len);
/* Unmaps; a mapping sb recorded leaves its records. */
void ndm_unmap_dma_addr(struct ndm_zone *z, struct superbuf *sb, dma_addr_t dma, u32 len, int write);

struct ndm_pci_map {
    u64 host, dma, size;
    struct {
        u32 pad, shift;             /* the HAL's alignment record */
    } align;
};
/* A buffer mapped both ways at the larger of the card's DMA alignments:
 * 0 or -ENOMEM. */
int ndm_alloc_pci_map(struct ndm_zone *z, u32 size, struct ndm_pci_map *m);
void ndm_free_pci_unmap(struct ndm_zone *z, u32 ignored, struct ndm_pci_map *m);
struct ztc_dma_pool *sch_get_dma_pool_handle(struct ndm_zone *z);
struct ndm_zone_params;
int ndm_get_zone_params(struct ndm_zone *z, struct ndm_zone_params *p);

/* ---- Bad blocks, alternates, geometry ---- */
struct ndm_blk_state {
    u16 slice_mask;                 /* slices holding a bad column */
    u16 col_mask;                   /* the bad DU columns */
    u8 reason[8];                   /* per column */
};
/* 1 when a column of a block of the range is bad, else 0; -EINVAL for a
 * range not in whole erase-block rows of the zone (*st untouched). */
int ndm_block_is_bad(struct ndm_zone *z, s64 off, s64 len, struct ndm_blk_state *st);
/* Marks the columns of col_mask bad on every block of the range, to-be-bad
 * with reason first when tobe: 0, or the first error after every column
 * was tried; -EINVAL for a range as above. */
int ndm_block_mark_bad_common(struct ndm_zone *z, s64 off, s64 len, u32 col_mask, int tobe, u32 reason);
/* The FTL's two ways in: its retirement with a pending mark, and a mark
 * taken as it stands. */
int ndm_block_mark_bad(struct ndm_zone *z, s64 off, s64 len, u32 col_mask, u32 tobe);
int ndm_block_mark_bad_noerr_check(struct ndm_zone *z, s64 off, s64 len, u32 col_mask);
/* Both alternates of every column of the DU through an Alt-Set nio, run
 * synchronously: its result; -ENOSYS on a zone without capability bit 0,
 * -EINVAL for locations the builders refuse, -ENOMEM without an nio. */
int ndm_set_alternate_write_locations(struct ndm_zone *z, s64 alt1, s64 alt2, u32 ignored);
/* This card reports no alternates: all ones, one per DU column. 0. */
int ndm_scan_alternate_write_locations(struct ndm_zone *z, s64 off, u64 *out);
/* The highest program/erase count over the block's columns. */
u32 ndm_get_ec_count(struct ndm_zone *z, s64 off);
void ndm_get_offset_info(struct ndm_zone *z, u64 off, u32 du, u32 *slice, u32 *channel, u32 *subchannel,
                         u64 *col_addr);

struct ndm_hw_status {
    u32 channel, subchannel, slice;
    u32 be_status;                  /* of the subchannel's last error entry */
    u32 flash_blk;
    u64 rsvd;                       /* not written */
    u64 off;                        /* zone offset of the last error */
    u32 valid;
};
/* One entry per column of the DU; 0, or -EINVAL for a kind above 2 or a
 * DU outside the zone. */
int ndm_get_hw_status(struct ndm_zone *z, int kind, s32 du, struct ndm_hw_status *out);

/* ---- Word-line contexts ---- */
#define NDM_WL_TYPES 13
struct ndm_wl_ctx_type {
    u32 ftl_word;
    u64 host;                       /* a coherent DMA buffer */
    u64 dma;
    u64 size;
    u64 ftl[4];                     /* the FTL's */
};
/* What the calls use of an FTL instance: its zone, its buffer size and the
 * type records it holds. */
struct ndm_wl_inst {
    struct ndm_zone *zone;
    u32 buf_size;
    struct ndm_wl_ctx_type *types;
    u32 ntypes;
};
/* n records with a buffer each, allocated without sleeping: 0, -EINVAL for
 * n = 0, -ENOMEM with nothing left made. */
int ndm_alloc_wl_ctx_types(struct ndm_wl_inst *inst, struct ndm_wl_ctx_type **out, u32 n);
void ndm_free_wl_ctx_types(struct ndm_wl_inst *inst, struct ndm_wl_ctx_type *types, u32 n);
/* Links every DU's word-line slots to the instance's 13 types; 0. */
int ndm_alloc_wl_ctx(struct ndm_wl_inst *inst);

/* ---- Notifications, statistics, power ---- */
int ndm_notify_zone_secure_erase(struct ndm_zone *z);
int ndm_notify_zone_reconfig(struct ndm_zone *z);
void ndm_inc_rd_error_stats(struct ndm_zone *z, u32 kind);
void ndm_power_credit_set_perf_threshold(struct ndm_dev *d, u32 pct);
/* 0: the run-time operation credits to 0; 1: back to the configured ones. */
void dpt_op_credit_set_reset(struct ndm_dev *d, u32 mode);

/* Not on this card: calling either stops the host. */
void *ndm_get_dma_buffer(struct ndm_zone *z, u32 len);
void ndm_free_dma_buffer(struct ndm_zone *z, void *buf);

/* Nothing to do on this card. */
int ndm_init_io_structures(struct ndm_zone *z);
int ndm_notify_du_bad(struct ndm_zone *z, u32 du);
int ndm_notify_reconstruct_done(struct ndm_zone *z);
int ndm_submit_partial_io(struct nio *nio);
int xor_buf_init(struct ndm_zone *z);
int ndm_wake_after(struct ndm_zone *z);
void ndm_cleanup_io_structures(struct ndm_zone *z);
void ndm_wait_for_early_io(struct ndm_zone *z);
void ndm_wait_for_wake_after(struct ndm_zone *z);
void ndm_clear_eu_cache_ctx(struct ndm_zone *z);
void ndm_clear_alternate_write_locations(struct ndm_zone *z);
void ndm_free_wl_ctx(struct ndm_wl_inst *inst);
void ndm_wlfixup_start(struct ndm_zone *z);
void ndm_wlfixup_end(struct ndm_zone *z);

/* ---- The stored record (the port's format buffer from byte 53) ---- */
#define NDM_VF_NZONES_OFF 44
#define NDM_VF_ZONE_OFF 565
#define NDM_VF_META_OFF 577
#define NDM_VF_META_LEN 128
#define NDM_VF_CRC_OFF 705
#define NDM_VF_CRC_FROM 44
#define NDM_VF_CRC_LEN 661

struct ndm_diags_zone {
    u64 start, size, slice_mask;
    u64 rsvd;                       /* left as it was */
    u64 cols;
};
struct ndm_diags_info {
    u64 nzones;
    struct ndm_diags_zone zone[8];
};
/* These reach the port's services and link where the port does. */
int ndm_vformat_read_meta_area(struct ndm_zone *z, void *buf, s32 off, s32 len);
/* Rewrites the area and the record's CRC and persists: 0 or the error. */
int ndm_vformat_write_meta_area(struct ndm_zone *z, const void *buf, s32 off, s32 len);
int ndm_persist_vformat(struct ndm_dev *d);
int ndm_get_diags_info(struct ndm_dev *d, struct ndm_diags_info *out);
struct ndm_diags_req_s;
int diags_get_stats(struct ndm_dev *d, struct ndm_diags_req_s *out);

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

/* ---- Chains ---- */
#define NDM_SB_F_X4 (1u << 11)      /* write kind: four commands a sector */
#define NDM_SB_F_X3 (1u << 14)      /* read: three a sector; write: two */
#define NDM_SB_F_READ (1u << 17)
#define NDM_SB_F_WRITE (1u << 18)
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

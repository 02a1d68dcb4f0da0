/* What every command builder shares: the split of a zone offset, the choice
 * of the chain member that takes the commands, and slot filling. */
#pragma once

#include "ndm/ndm_api3.h"
#include "sb/sb_cmd.h"

#define SB_CG1_FIRST 32
#define SB_CG1_MAX 384

/* Request flags the builders test. */
#define NDM_RQ_PBN1_DATA 0x2
#define NDM_RQ_PBN1_META 0x4
#define NDM_RQ_EST_4K 0x8           /* and a physical-block sector is a non-EWT write */
#define NDM_RQ_ONE_COL 0x20
#define NDM_RQ_SKIP_BB 0x100
#define NDM_RQ_SKIP_MARK5 0x200
#define NDM_RQ_PLANE_MASKS 0x400     /* per-plane masks of columns to leave out */
#define NDM_RQ_MIRROR 0x800         /* metadata mirror */
#define NDM_RQ_TWO_PLANE 0x1000
#define NDM_RQ_SKIP_PAIR 0x2000
#define NDM_RQ_PI 0x4000
#define NDM_RQ_META_SLOT 0x8000000
#define NDM_RQ_PBN2_BIT7 0x20000000
#define NDM_RQ_FLASH_ONLY 0x40000000

struct gen_split {
    u32 du;
    u32 eb;                         /* erase block in the DU */
    u32 wb;                         /* write buffer in the erase block */
    u32 li;                         /* layout index of the first sector */
    u32 byte;                       /* in the sector */
    u32 wb_row_idx;                 /* row of the write buffer in the DU */
};

struct gen_split gen_split_off(const struct ndm_zone *z, u64 off);

/* The sectors of len bytes from byte of a sector; at least one. */
static inline u32 gen_sectors(const struct ndm_zone *z, u32 byte, u32 len)
{
    u32 n = (byte + len + z->sector_size - 1) >> z->sector_shift;
    return n ? n : 1;
}

enum gen_estimate { GEN_EST_DATA, GEN_EST_MDATA, GEN_EST_WRITE };

/* The chain member that takes the commands of a request (the host stops
 * when none has room). */
struct superbuf *gen_choose_sb(struct ndm_zone *z, struct superbuf *sb, u64 off, u32 len, u32 flags,
                               enum gen_estimate kind);

/* Zeroes, then fills, slot *slot of group g and its companion record. */
void gen_put_in(struct superbuf *sb, u32 g, u32 *slot, struct superbuf_cmd c, u64 host);
static inline void gen_put(struct superbuf *sb, u32 *slot, struct superbuf_cmd c, u64 host)
{
    gen_put_in(sb, SB_CG1, slot, c, host);
}

/* The flash read of one sector of a column, at row. */
struct superbuf_cmd gen_flash_read(const struct ndm_zone *z, const struct ndm_scb_col *k, u32 row, u32 lo, int bit7);

/* The write-SRAM table entry of a column's slot (slot rule). */
struct ndm_wrsram *gen_wrsram(const struct ndm_zone *z, const struct ndm_scb *du, u32 col, u32 slot);
/* The slot a request names: the zone's metadata slot when it asks for it
 * and the zone has one, else 0. */
static inline u32 gen_req_slot(const struct ndm_zone *z, u64 flags)
{
    return (flags & NDM_RQ_META_SLOT) && z->meta_slot_en ? z->meta_slot : 0;
}
void set_scb_col_wrsram_state(struct ndm_scb *du, u32 col, u32 slot, u32 state);
u32 get_scb_col_fe_wrsram_offset(const struct ndm_scb *du, u32 col, u32 slot);
u32 get_scb_col_be_wrsram_blk(const struct ndm_scb *du, u32 col, u32 slot);

static inline void gen_set_bit64(u64 *words, u32 bit)
{
    __atomic_fetch_or(&words[bit / 64], 1ull << (bit % 64), __ATOMIC_RELAXED);
}

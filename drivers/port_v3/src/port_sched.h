/* What the third generation's scheduler core takes from the port: the
 * error-queue entry and the subchannel status decoders. */
#pragma once

#include "port/src/io/misc_intr.h"

/* An error-queue entry as the controller writes it: eight little-endian
 * words; word 1 is the subchannel status. */
struct __attribute__((packed)) sb_eqe {
    u32 w[8];
};
static_assert(sizeof(struct sb_eqe) == 32);

/* Word i of the entry in host order. */
static inline u32 sb_eqe_word(const struct sb_eqe *e, unsigned i)
{
    const u8 *b = (const u8 *)&e->w[i];
    return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}

static inline void sb_eqe_set_word(struct sb_eqe *e, unsigned i, u32 v)
{
    u8 *b = (u8 *)&e->w[i];
    b[0] = (u8)v, b[1] = (u8)(v >> 8), b[2] = (u8)(v >> 16), b[3] = (u8)(v >> 24);
}

/* Word 0: the kind and the failing command's address byte (slice in bits
 * 4-7 of it); word 5 bits 29-31: the host-side data check's flags. */
static inline u32 sb_eqe_kind(const struct sb_eqe *e) { return (sb_eqe_word(e, 0) >> 21) & 7; }
static inline u32 sb_eqe_abs_sch(const struct sb_eqe *e) { return sb_eqe_word(e, 0) >> 24; }
static inline u32 sb_eqe_slice(const struct sb_eqe *e) { return sb_eqe_word(e, 0) >> 28; }
static inline u32 sb_eqe_status(const struct sb_eqe *e) { return sb_eqe_word(e, 1); }
static inline u32 sb_eqe_dif(const struct sb_eqe *e) { return sb_eqe_word(e, 5) >> 29; }
/* Word 7: the command's index in its group, the superbuffer (chunk in the
 * upper six bits), the group and the valid byte. */
static inline u32 sb_eqe_cmd_idx(const struct sb_eqe *e) { return sb_eqe_word(e, 7) & 0xFFF; }
static inline u32 sb_eqe_sb_no(const struct sb_eqe *e) { return (sb_eqe_word(e, 7) >> 12) & 0x3FF; }
static inline u32 sb_eqe_group(const struct sb_eqe *e) { return (sb_eqe_word(e, 7) >> 22) & 3; }
static inline u32 sb_eqe_valid(const struct sb_eqe *e) { return sb_eqe_word(e, 7) >> 24; }
/* The host takes an entry by clearing its valid byte. */
static inline void sb_eqe_clear_valid(struct sb_eqe *e)
{
    sb_eqe_set_word(e, 7, sb_eqe_word(e, 7) & 0x00FFFFFFu);
}

#define SB_EQE_KIND_DIF0 0u
#define SB_EQE_KIND_DIF 2u
#define SB_EQE_KIND_SUBCHN 3u
#define SB_EQE_KIND_ERS_RD 5u
#define SB_EQE_VALID 0xFFu

/* Back-end status bits of a status word. */
#define BRELAN_ST_TIMEOUT_IMPOSSIBLE 256u
#define BRELAN_ST_PLANE 8192u

/* The back-end status bit of the entry's status word; for a plane error
 * (8192) *plane_mask gets bit 0 for plane 0 and bit 1 for plane 1 when
 * plane_mask is given. A timeout from source 3 gives 256. */
u32 nemi_nand_parse_subchn_status(const struct sb_eqe *e, u32 *plane_mask);

/* The back-end status bit of a slice's status word in an error-response
 * packet (order: the slice's place in its meta-slice, 0 or 1), recording
 * the details in info. A combination the controller cannot report freezes
 * the card without parking (*frozen set) and returns 256 (timeout source
 * 3), 16 (collision) or 0 (alternate location without its index). */
u32 intr_resp_parse_subchannel_status_slow(struct nand_fc *fc, u32 order, u32 slice, u32 channel, u32 subch,
                                           u32 status, struct err_queue_info *info, u32 *frozen);

/* One superbuffer command: two little-endian words. The accessors read the
 * fields; one encoder per command form builds them, for every builder. */
#pragma once

#include <cstddef>

#include "sb/superbuf.h"

struct ndm_dev;
struct ndm_zone;
struct superbuf_host_ctx;

enum superbuf_cmd_op {
    SB_OP_NOP,
    SB_OP_DMA_S_BB,
    SB_OP_DMA_H_S,
    SB_OP_DMA_S_H,
    SB_OP_DMA_E_S,
    SB_OP_DMA_S_E,
    SB_OP_DMA_H_WPI,
    SB_OP_DMA_S_S,
    SB_OP_MVI_S,
    SB_OP_WRT_GLCRC,
    SB_OP_MVI_WPI,
    SB_OP_MVI_RPI,
};

#define SB_FLAG_PI 0x20             /* protection information */
#define SB_FLAG_PI_TAG 0x28         /* and a reference-tag command emitted */
#define SB_NO_HOST 0xDEADBEEFDEADBEEFull
#define SB_SRAM_BAD_CHAN 0x3FF

/* ---- Q1 fields ---- */
static inline u32 sbc_count(const struct superbuf_cmd *c) { return (u32)(c->q1 & 0xFFFF); }
static inline u32 sbc_credit(const struct superbuf_cmd *c) { return (u32)(c->q1 >> 8) & 0xFF; }
static inline u32 sbc_abs_sch(const struct superbuf_cmd *c) { return (u32)(c->q1 >> 16) & 0xFF; }
static inline u32 sbc_sram(const struct superbuf_cmd *c) { return (u32)(c->q1 >> 24) & 0xFFFFFF; }
static inline u32 sbc_flags(const struct superbuf_cmd *c) { return (u32)(c->q1 >> 48) & 0xFF; }
static inline u32 sbc_nibble(const struct superbuf_cmd *c) { return (u32)(c->q1 >> 56) & 0xF; }
static inline u32 sbc_op(const struct superbuf_cmd *c) { return (u32)(c->q1 >> 60); }
static inline u32 sbc_top16(const struct superbuf_cmd *c) { return (u32)(c->q1 >> 48); }
/* ---- Q2 fields ---- */
static inline u32 sbc_row_word(const struct superbuf_cmd *c) { return (u32)(c->q2 >> 32); }
static inline u32 sbc_lo_word(const struct superbuf_cmd *c) { return (u32)c->q2; }
static inline u32 sbc_dst_abs_sch(const struct superbuf_cmd *c) { return (u32)(c->q2 >> 16) & 0xFF; }
static inline u32 sbc_dst_sram(const struct superbuf_cmd *c) { return (u32)(c->q2 >> 24) & 0xFFFFFF; }
static inline u32 sbc_ref_tag(const struct superbuf_cmd *c) { return __builtin_bswap32((u32)(c->q2 >> 32)); }
static inline bool sbc_empty(const struct superbuf_cmd *c) { return !c->q1 && !c->q2; }
/* A flash-operation MVI-S, with or without bit 59. */
static inline bool sbc_is_flash_op(const struct superbuf_cmd *c)
{
    return sbc_top16(c) == 0x8400 || sbc_top16(c) == 0x8C00;
}

/* ---- Addresses ---- */
/* slice x 16 + channel x 4 + subchannel: the slice takes bits 4-7. */
static inline u32 sb_abs_sch(u32 slice, u32 channel, u32 subchannel)
{
    return (slice << 4) | ((channel & 3) << 2) | (subchannel & 3);
}
static inline u32 sb_sram_data(u32 word, u32 channel)
{
    return ((word | (channel << 15)) & ~(0x7Fu << 17)) | (1u << 17);
}
/* A read, erase or scan has the channel's register; a program commit the
 * subchannel's. */
static inline u32 sb_sram_chan_reg(u32 channel, int program, u32 subchannel)
{
    if (channel > 3)
        return SB_SRAM_BAD_CHAN;
    return channel * 0x80 + (program ? 2 + subchannel : 0);
}
static inline u32 sb_alt_reg(u32 channel, u32 subchannel, u32 which)
{
    if (channel > 3 || subchannel > 3)
        return SB_SRAM_BAD_CHAN;
    return channel * 0x80 + (which == 1 ? 0x20 : 0x24) + subchannel;
}
static inline u32 sb_row_word(u32 row_bits, u32 subchannel, u32 row)
{
    return 0x80000000u | (subchannel << (row_bits - 2)) | (row & ((1u << (row_bits - 2)) - 1));
}

/* ---- Encoders, one per form ---- */
struct superbuf_cmd sbe_flash_read(u32 abs_sch, u32 channel, u32 credit, u32 row_word, u32 lo, int bit7);
struct superbuf_cmd sbe_flash_erase(u32 abs_sch, u32 channel, u32 credit, u32 row_word, u32 code);
struct superbuf_cmd sbe_flash_scan(u32 abs_sch, u32 channel, u32 credit, u32 row_word, u32 lo);
struct superbuf_cmd sbe_prog_commit(u32 abs_sch, u32 channel, u32 subchannel, u32 credit, u32 row_word, u32 lo);
struct superbuf_cmd sbe_rd_data(u32 abs_sch, u32 sram, u32 flags, u32 bytes, u64 host);
struct superbuf_cmd sbe_wr_data(u32 abs_sch, u32 sram, u32 flags, u32 bytes, u64 host);
struct superbuf_cmd sbe_ref_tag(int read, u32 abs_sch, u32 tag);
struct superbuf_cmd sbe_meta_imm(u32 abs_sch, u32 sram, u64 value);
/* The register write that sets alternate location 1 or 2 of a column; it is
 * ORed into a slot that a full clear left zero. */
struct superbuf_cmd sbe_alt_set(u32 abs_sch, u32 channel, u32 subchannel, u32 which, u32 row_word);
/* Opens a column's program: the row word, and the back-end block with the
 * program code and bit 30. */
struct superbuf_cmd sbe_dw_start(u32 abs_sch, u32 channel, u32 row_word, u32 lo);
/* A non-EWT back end: programs the block at once. */
struct superbuf_cmd sbe_noewt_prog(u32 abs_sch, u32 channel, u32 credit, u32 row_word, u32 lo);
struct superbuf_cmd sbe_sector_copy(u32 abs_sch, u32 sram, u32 bytes, u32 dst_abs_sch, u32 dst_sram);

/* The companion record of a slot: host address (or SB_NO_HOST) and, for
 * write data, the plane of the write buffer. */
void sb_set_slot_host(struct superbuf_host_ctx *h, u32 slot, u64 host, u32 eu_ctx_type, u32 eb);

/* ---- Decoders and printers ---- */
u32 ds_entry(const struct superbuf_cmd *c, u32 selector);
const char *ds_opcode(const struct superbuf_cmd *c);
u32 get_flash_block_from_pelorn_cmd(u64 q2, const struct ndm_dev *dev);
u64 pelorn_cmd_to_off(struct superbuf *sb, u32 index, u32 *col_mask, struct ndm_zone *z);

typedef int (*sb_printer_t)(int n, char *buf, size_t size, size_t pos, const struct superbuf_cmd *c, u64 loff,
                            u64 comp_time);
int dump_cmd(int n, char *buf, size_t size, size_t pos, const struct superbuf_cmd *c, u64 loff, u64 comp_time);
int dump_s2p(int n, char *buf, size_t size, size_t pos, const struct superbuf_cmd *c, u64 loff, u64 comp_time);
int dump_s2s(int n, char *buf, size_t size, size_t pos, const struct superbuf_cmd *c, u64 loff, u64 comp_time);
int dump_imm2s(int n, char *buf, size_t size, size_t pos, const struct superbuf_cmd *c, u64 loff, u64 comp_time);
int dump_imm2pi(int n, char *buf, size_t size, size_t pos, const struct superbuf_cmd *c, u64 loff, u64 comp_time);
/* The superbuffer log's printer hook: prints nothing. */
int dump_sbuf(struct superbuf *sb, char *buf, size_t size);

/* Test hook: the slot overwrites 8 bytes of the column's write SRAM at word
 * with 0xDEADBEEFDEADBEEF. */
void corrupt_sram(struct superbuf *sb, struct ndm_zone *z, u64 split, u32 slot, u32 word, u32 col);

static inline struct superbuf *qentry_to_sb(struct list_head *link)
{
    return container_of(link, struct superbuf, dq_link);
}
static inline struct sb_plan *qentry_to_sbobj(struct list_head *link)
{
    return container_of(link, struct sb_plan, link);
}

/* Indirect access to the module controllers behind a controller's meta
 * slices, and the routines that program them. None of these lock: callers
 * serialise (bring-up, management under the card's configuration mutex). */
#pragma once

#include "port/src/io/nand.h"

/* Module-controller register offsets (address word bits 0-15). */
#define MC_DMA_CONTROL 0x000
#define MC_DMA_DESCRIPTOR 0x040
#define MC_CHAN_MISC_SETUP_V1 0x700
#define MC_POWER_THRESHOLD_V1 0x780
#define MC_COLUMN_OFFSET 0xB00
#define MC_MAP_ADDR_OFFSET 0xB40
#define MC_READRETRY_TABLE_A 0xB80
#define MC_READRETRY_TABLE_B 0xBC0
#define MC_SUBCHAN_STATUS 0xC00         /* + subchannel x 0x400 */
#define MC_SETUP 0x8000
#define MC_GLOBAL_STATUS 0x8040
#define MC_MISC_INTR_STATE 0x8100
#define MC_MISC_CFG 0x8140
#define MC_FLASHCONFIG 0x8180
#define MC_SYNC_BITS 0x81C0
#define MC_FLASH_DEFAULT0 0x8200
#define MC_FLASH_DEFAULT1 0x8240
#define MC_WOW_CFG 0x8480
#define MC_CHAN_MISC_SETUP 0x88C0
#define MC_POWER_THRESHOLD 0x8900

#define MC_SLICEMASK_SHIFT 24

/* Register offset of channel c's block; 0xFFC0 for a channel outside 0-3. */
u32 corvel_chan_reg(u32 channel, u32 off);

/* Module-wide read-retry level; 0 takes the part row's default. */
extern s32 read_retry_level;

/* The three status masks of check_subchan_status2; rsvd stays 0. */
struct subchan_status {
    u16 succeeded;
    u16 failed;
    u16 pending;
    u16 rsvd[3];
};
static_assert(sizeof(struct subchan_status) == 12);

/* {meta slice, slot} entries of corvel_enable_staggering, then the count. */
struct stagger_req {
    struct {
        u32 ms;
        u32 slot;
    } e[8];
    u32 n;
};

/* ---- Access primitives (per-slice arrays hold NAND_MAX_SLICES words) ---- */
void physmask_to_metamask(struct nand_fc *fc, u64 slice_mask, u64 *meta_mask);
void direct_read_all(struct nand_fc *fc, u32 addr, u64 slice_mask, u32 *vals);
void direct_write_all(struct nand_fc *fc, u32 addr, u64 slice_mask, const u32 *vals);
void directwrite_common(struct nand_fc *fc, void *ignored, u32 addr, u32 data, u64 slice_mask);
void directwrite_all_slices(struct nand_fc *fc, void *ignored, u32 regnum, u32 data);
u32 corvel_read_reg(struct nand_fc *fc, u32 slice, u32 regnum);
/* Slices 0-15 holding both watermarks; also kept in watermark_mask. */
u64 init_check_watermark(struct nand_fc *fc);
/* vals: one 64-bit word per register set. */
void direct_read_all_nostrict(struct nand_fc *fc, u32 addr, u64 set_mask, u64 *vals);
/* Freezes the card (does not return) when the meta slice's halves differ. */
u32 get_subchan_regval_per_slice(struct nand_fc *fc, u32 ms, u32 regnum);

/* ---- DMA control and descriptors ---------------------------------------- */
void write_dma_control(struct nand_fc *fc, u32 channel, u64 slice_mask, u32 routine, u32 b, u32 c,
                       const u32 *blocks, const u32 *words);
/* On V1 the block addresses are cut to 25 bits in place. */
void write_dma_descriptor(struct nand_fc *fc, const u32 *words, u32 channel, u64 slice_mask, u32 *blocks);
void get_channel_lba_values(struct nand_fc *fc, u32 channel, const u32 *subch, const u32 *blocks, u32 *out);
/* kind 1 freezes the card and does not return. */
int updateBSDma(struct nand_fc *fc, const u32 *words, const u32 *blocks, u64 slice_mask, u32 channel,
                const u32 *subch, int kind, u32 b);
int do_corvel_op(struct nand_fc *fc, const u32 *words, const u32 *blocks, u64 slice_mask, u32 channel, u32 subch,
                 u32 c, u32 routine);
int nand_reset(struct nand_fc *fc, u64 slice_mask, u32 channel, const u32 *subch);

/* ---- Configuration writes ------------------------------------------------ */
void corvel_write_flashconfig(struct nand_fc *fc, void *ignored, const u32 *words);
/* -EINVAL at ECC level 0. */
int write_flash_column_offset_register(struct nand_fc *fc);
void write_map_address_offset_register(struct nand_fc *fc);
void write_readretry_value_table_register(struct nand_fc *fc);
/* On 0x40/0x42 with a web DBID it freezes the card and does not return. */
void corvel_write_chan_misc_setup(struct nand_fc *fc, u32 value);
/* Module-controller register 0x8140: routine 5 and 6 starts. */
u32 corvel_misc_cfg_value(struct nand_fc *fc);
void corvel_write_misc_cfg(struct nand_fc *fc);
void corvel_write_flash_defaults(struct nand_fc *fc, void *ignored);
void corvel_write_power_threshold(struct nand_fc *fc, u32 value);
void init_global_wow_config(struct nand_fc *fc);
void set_sync_bit(struct nand_fc *fc);
void corvel_init(struct nand_fc *fc);
void nand_init_ic(struct nand_fc *fc);
u32 corvel_get_stagger_val(struct nand_fc *fc, u32 i, u32 slot, u32 n);
void corvel_enable_staggering(struct nand_fc *fc, const struct stagger_req *req);

/* ---- Checks, status and persistence -------------------------------------- */
int corvel_check_delayed_write_support(struct nand_fc *fc);
void reset_subchan_status(struct nand_fc *fc, u32 subch, u32 channel, u64 slice_mask);
void check_subchan_status2(struct nand_fc *fc, u32 subch, u32 channel, struct subchan_status *out, u64 slice_mask,
                           u32 max_polls, u32 delay_us);
int erase_write_dieid(struct nand_st *st);
/* The caller holds st->vformat_mutex. */
int write_vformat(struct nand_st *st);

/* The slice record's block-address width for a channel. */
u8 nemi_nand_get_lba_bits(struct nand_fc *fc, u32 slice, u32 channel);

/* The port's procedural API for the scheduler: card parameters, interrupt
 * handlers, operation submission, controller features, sensors, die ids
 * and the configuration write-back. */
#pragma once

#include "port/src/io/nand.h"
#include "port/src/module/port_services.h"

struct stagger_req;

#define NEMI_FLAG_DIEID 0x1
#define NEMI_FLAG_DIEID2 0x2
#define NEMI_FLAG_ALWAYS4 0x4
#define NEMI_FLAG_FC8 0x8
#define NEMI_FLAG_V2X 0x20
#define NEMI_FLAG_DPP 0x40
#define NEMI_FLAG_V2 0x80
#define NEMI_FLAG_CAP8 0x100
#define NEMI_FLAG_WOW 0x200
#define NEMI_FLAG_ALWAYS800 0x800
#define NEMI_FLAG_1000 0x1000

/* Microcode instructions that may have an entry word. */
#define NEMI_CMD_WORDS 20

struct nemi_nand_ctrl_params {
    struct nand_fc *ctrl;
    u64 slice_mask;
    u64 abs_slice_mask;
    u64 abs_meta_mask;
    u32 num_meta_slices;
    u32 working_meta_slices;
    u32 block_size;
};

struct nemi_nand_params {
    u64 flags;
    u64 total_bytes;
    u64 watermark_slice_mask;
    u32 write_page_size;
    u32 erase_block_size;
    u32 sector_size;
    u32 eb_per_subchannel;
    u32 subchannels_per_channel;
    u32 channels_per_slice;
    u32 channels_per_slice_hw;
    u32 slices_per_db;
    u32 slices_per_meta_slice;
    u64 working_slice_mask;
    u32 sram_blocks_per_channel;
    u32 sram_blocks_second;
    u32 sram_block_size;
    u32 pow2_count_8;
    u8 *sched_config;
    u32 sched_config_len;
    u32 die_slice_masks[NAND_MAX_CHANNELS][NAND_MAX_SUBCHANNELS];
    u32 gateway_index;
    u32 flash_type;
    u64 max_pe_count;
    u64 working_meta_mask;
    u32 clock_mhz;
    u32 dma_rd_align;
    u32 dma_wr_align;
    u32 num_controllers;
    u32 max_meta_slices;
    u32 power_read;
    u32 power_write;
    u32 power_erase;
    struct { u32 first, second; } meta_slices[NAND_MAX_META_SLICES];
    const char *serial_number;
    struct nemi_nand_ctrl_params controllers[NAND_MAX_FC];
    u8 ecc_rows;
    u32 dma_addr_bits;
    u32 mode;
    u32 gw_params_set;
    /* What the scheduler builds controller operations from. */
    u32 ctrl_4x;                    /* 0x4x operation forms; clear on 0x31 controllers */
    u8 ms_row_bits[NAND_MAX_FC * NAND_MAX_META_SLICES];    /* row-address bits by the card's meta slice */
    u32 cmd_words[NEMI_CMD_WORDS];  /* microcode entry word by instruction; 0 not prepared */
};

/* Port settings of this API (module-wide, built-in defaults). */
extern u32 sram_per_ch;             /* KB; 0: the card's own */
extern u64 sliceid_change_mask;
extern s32 port_enable_wow;

extern "C" {
ZTC_EXPORT int nemi_nand_get_params(struct nand_st *card, struct nemi_nand_params *params);
ZTC_EXPORT int nemi_nand_abs_slice_to_controller(const struct nemi_nand_params *params, u32 abs_slice);
ZTC_EXPORT bool nemi_nand_is_v2(const struct nemi_nand_params *params);
ZTC_EXPORT int nemi_nand_get_id_for_slice(struct nand_st *card, u32 slice, u8 *buf);
ZTC_EXPORT int nemi_nand_cmp_id_for_schan(struct nand_st *card, u32 slice, u32 channel, u32 subchannel,
                                          u32 *equal);

ZTC_EXPORT void nemi_nand_enable_staggering(struct nand_fc *fc, const struct stagger_req *req);
ZTC_EXPORT int nemi_nand_config_rps(struct nand_fc *fc, const u32 *rps, u32 meta_mask);
ZTC_EXPORT u64 nemi_nand_conv_corvel_cycles_to_ns(struct nand_fc *fc, u64 cycles);

/* The highest controller temperature is chip_init.h's nemi_nand_get_temperature. */
ZTC_EXPORT s32 nemi_nand_get_power(struct nand_st *card);
ZTC_EXPORT s32 nemi_nand_get_bus_voltage(struct nand_st *card);
ZTC_EXPORT int nemi_nand_get_alerts(struct nand_st *card, u16 *status);
ZTC_EXPORT bool nemi_nand_is_bus_voltage_alert(u16 status);
ZTC_EXPORT bool nemi_nand_is_bus_under_voltage_alert(void);
ZTC_EXPORT u32 nemi_nand_get_temperature_threshold(struct nand_st *card);
ZTC_EXPORT u32 nemi_nand_get_low_temperature_threshold(void);
ZTC_EXPORT u32 nemi_nand_get_bus_voltage_threshold(void);
ZTC_EXPORT u32 nemi_nand_get_bus_under_voltage_threshold(void);
ZTC_EXPORT int nemi_nand_get_temperature_thresholds(struct nand_st *card, u32 *high, u32 *higher, u32 *low,
                                                    u32 *lower, u32 *t60, u32 *t10, u32 *t1800);
ZTC_EXPORT int nemi_nand_set_power_limit(struct nand_st *card, u32 limit);
}

void nemi_dump_module_params(void);

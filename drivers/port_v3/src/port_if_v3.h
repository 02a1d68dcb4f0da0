/* What the third generation's port hands its scheduler: the card's
 * parameter record, the port settings, the board power limit and staggered
 * start, and the services both generations share (port/src/module/port_services.h). */
#pragma once

#include "port/src/io/nand.h"
#include "port/src/module/port_services.h"

struct stagger_req;

#define NEMI3_FLAG_DIEID 0x3        /* die-id checks (two bits) */
#define NEMI3_FLAG_DW 0x8           /* delayed writes */
#define NEMI3_FLAG_DUAL_PLANE 0x20
#define NEMI3_FLAG_DPP 0x40
#define NEMI3_FLAG_ALWAYS 0x80
#define NEMI3_FLAG_CAP8 0x100
#define NEMI3_FLAG_WOW 0x200

#define NEMI3_SRAM_SECTOR 528u

struct nemi3_ctrl_params {
    struct nand_fc *ctrl;
    u64 slice_mask;
    u64 abs_slice_mask;         /* shifted by the slices of the controllers before */
    u64 abs_meta_mask;          /* shifted by their meta-slices */
    u32 meta_slices;
    u32 working_meta_slices;
    u32 block_size;
};

/* Field by field in the order the scheduler reads them. */
struct nemi_nand_params {
    u64 flags;                              /* NEMI3_FLAG_* */
    const u64 *total_bytes;
    u64 slice_mask;
    u32 wb_bytes_per_column;                /* the part's write-page size */
    u32 eb_bytes_per_column;                /* the part's erase-block size */
    u32 sector_size;
    u32 eb_per_subchannel;
    u32 subchannels_per_channel;
    u32 channels_per_slice;
    u32 slices_per_db;
    u32 planes;
    const u64 *working_slice_mask;
    u32 sram_sectors_per_channel;
    u32 sram_sectors_reserved;
    u32 sram_sector_size;
    u32 columns;
    u8 *sched_config;
    u32 sched_config_len;
    u32 ms_slice_bits[4][4];
    u32 flash_type;                         /* the part row's flash type */
    const u64 *working_meta_mask;
    u32 gateway_index;
    u32 max_pe_count;                       /* the part row's, at the card's ECC level */
    u32 clock_mhz;                          /* the card's clock byte */
    u32 dma_rd_align;                       /* pcie_pkt_size */
    u32 dma_wr_align;
    u32 num_controllers;
    u32 max_meta_slices;
    u32 power_read;                         /* the part row's operation credits */
    u32 power_write;
    u32 power_erase;
    struct { u32 first, second; } meta_slices[NAND_MAX_META_SLICES];
    struct nand_fc *controller_array;
    struct nemi3_ctrl_params controllers[NAND_MAX_FC];
    u64 ecc_rows;                           /* the primary controller's ECC rows */
    u32 dma_addr_bits;                      /* the bus's DMA address width */
    u32 mode;                               /* write-on-write mode: 1, or 2 */
};

/* Port settings (module-wide; built-in defaults, no load parameters). */
extern s32 sram_per_ch;     /* caps the SRAM sectors at sram_per_ch x 1024 / 528 */
extern u64 dp_mask;         /* cards by index that may have dual-plane operations */
extern u64 sliceid_change_mask;

/* A drive name's index: 'a'-'z' give 0-25, two letters x y give
 * (x - 'a' + 1) x 26 + (y - 'a'); -1 for anything else. */
int card_index_of(const char *name);

extern "C" {
/* 0; -ENODEV without a card; -EINVAL without a record, without a present
 * controller or with no erase blocks per subchannel (the record is then
 * partly filled). */
ZTC_EXPORT int nemi_nand_get_params(struct nand_st *card, struct nemi_nand_params *params, u32 unused);
/* Power and temperature settings and the power-alert interrupt: cards
 * whose flash is of a second-generation type. */
ZTC_EXPORT bool nemi_nand_is_v2(const struct nemi_nand_params *params);
/* 0 without the board power sensor; else the sensor write's result. */
ZTC_EXPORT int nemi_nand_set_power_limit(struct nand_st *card, u32 limit_mw);
/* Nothing while the card's stagger value is 0. */
ZTC_EXPORT void nemi_nand_enable_staggering(struct nand_fc *fc, const struct stagger_req *req);
ZTC_EXPORT s32 nemi_nand_get_power(struct nand_st *card);
}

/* Logs each setting that differs from its default, in table order. */
void nemi_dump_module_params(void);

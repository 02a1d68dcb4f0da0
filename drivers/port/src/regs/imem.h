/* Built-in microcode: the gateway register-programming records and the
 * controllers' IMEM images with their remap tables, their selection and
 * their loading into a controller. */
#pragma once

#include "port/src/io/nand.h"

#define IMEM_MAX_INSTRUCTIONS 20
#define IMEM_IMAGES 72
#define IMEM_WORDS 256
#define IMEM_SLOT_WORDS 16
#define GW_UCODES 6

/* Header shared by every image and record (little-endian). */
struct __attribute__((packed)) ucode_hdr {
    u32 format;                 /* 1 IMEM, 9 gateway; not read */
    u32 version;
    u32 count;
    char name[48];
};
static_assert(sizeof(struct ucode_hdr) == 60);

/* Remap entry: where routine `index` starts (a 16-word slot of IMEM). */
struct __attribute__((packed)) imem_remap_entry {
    u32 index;
    u32 offset;
};
static_assert(sizeof(struct imem_remap_entry) == 8);

/* Gateway record entry (from byte 64): a 64-bit register write. */
struct __attribute__((packed)) gw_ucode_entry {
    u32 reg;
    u32 rsvd;
    u64 value;
};
static_assert(sizeof(struct gw_ucode_entry) == 16);

/* IMEM header word of slot s: which routine the slot holds and for which
 * load (kind 1 init, 2 runtime). */
#define IMEM_HDR_MAGIC 0xC0DE0000u
#define IMEM_KIND_INIT 1
#define IMEM_KIND_RT 2
#define IMEM_HDR_WORD(kind, routine) (IMEM_HDR_MAGIC | ((u32)(kind) << 8) | (u32)(routine))

/* A requested image: IMEM requests set size to all ones. */
struct ztcfw_image {
    u64 size;
    const u8 *data;
};

enum gw_ucode_id {
    UCODE_CORVF_16134,
    UCODE_CORVF_21537,
    UCODE_MIRTALF_19155,
    UCODE_MIRTALF_21011,
    UCODE_MIRTALF_21328,
    UCODE_GORLENF_37923,
};

struct gw_ucode {
    const u8 *data;
    u32 version;
    u32 size;
    const char *family;
};

struct gw_ucode_range {
    const char *family;
    u32 lo, hi;                 /* hardware versions */
    u32 version;                /* record version; 0 none */
};

extern struct gw_ucode gw_ucodes[GW_UCODES];
extern const struct gw_ucode_range gw_ucode_ranges[2];
extern const u8 *imem_ucodes[IMEM_IMAGES];

int ztc_gwucode_init(void);
/* 0 with out filled, -2 when no record fits. */
int ztc_gwucode_request(struct ztcfw_image *out, const char *family, u64 hw_version);
/* 0 or -22 (short or empty record; nothing written then). */
int load_ucode_from_buf(struct nand_fc *fc, const u8 *image, u64 len);
/* The driver interface's loader for a named file; -19 without a card. */
int chip_request_firmware(struct nand_st *st, struct ztcfw_image *out, const char *name, ...);

int ztcfw_init(void);
/* 0 with out set to image `index`, -22 above 71. */
int ztcfw_request_imem_firmware(struct ztcfw_image *out, u32 index);
/* idx: runtime, runtime remap, init, init remap. 0 or -22. */
int imem_set_indices(struct nand_fc *fc, u32 *idx, int init);
/* type "init" or "rt"; 0 or a negative errno. */
int imem_init(struct nand_fc *fc, const char *type);
/* Routine start (slot 0-15), 0xFFFFFFFF when not loaded. An index of 20 or
 * more freezes the card and does not return. */
u32 imem_get_instr_offset(struct nand_fc *fc, u32 index);

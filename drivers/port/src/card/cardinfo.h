/* The flash parts a second-generation card may carry, and the two passes
 * that identify a controller's dies: NAND identification (CFI) and die IDs. */
#pragma once

#include "port/src/io/nand.h"

struct pxmdebug_ctrl;
struct subchan_status;

#define CARDINFO_ROWS 20
#define ECCLVL_ROWS 5
#define CARDINFO_ECC_LEVELS 5
#define CARDINFO_NO_IMEM 0xFFFFFFFFu

/* IMEM image index columns of a row's ECC level. */
enum {
    IMEM_IDX_RT = 0,
    IMEM_IDX_RT_REMAP = 1,
    IMEM_IDX_INIT = 2,
    IMEM_IDX_INIT_REMAP = 3,
};

/* Flash type codes (`flash_type`). */
enum {
    FLASH_TYPE_UNKNOWN = 0,
    FLASH_TYPE_SLC = 1,
    FLASH_TYPE_MLC = 2,
    FLASH_TYPE_SLC_V2 = 3,
    FLASH_TYPE_MLC_V2 = 4,
    FLASH_TYPE_MLC_V2_WEB = 5,
};

/* One supported flash part, keyed by DBID. */
struct cardinfo {
    u32 dbid;
    u32 rsvd0;
    u8 maker_code;              /* expected identification byte 1 */
    u8 device_code;             /* expected identification byte 2 */
    char flash_type_name[64];
    char family_name[64];
    u16 channels;               /* per slice */
    u16 subchannels;            /* per channel */
    u32 page_size;
    u64 sc_capacity;            /* bytes behind one subchannel */
    u32 flash_default1, flash_default2;
    u32 rsvd1;
    u32 plane_size_exp;         /* decoding bases of nand_cfi */
    u32 page_base_size;
    u32 block_size_exp;
    u8 config_count;
    u32 dieid_len;              /* bytes per copy (ID + complement); 0 none */
    u32 slices_per_db;
    u32 decker_type;
    u32 max_pe[CARDINFO_ECC_LEVELS];
    u32 imem_idx[CARDINFO_ECC_LEVELS][4];  /* IMEM_IDX_*; all ones: no level */
    u32 flash_type;
    u32 imem_base;
    u32 flash_misc_setup;
    u32 dieid_copies;
    u32 rsvd2[2];
    u8 chan_setup[2];
    u32 sched_vals[3];
    u32 web_reg_val;
    u32 readretry_a[16];
    u32 readretry_b[16];

    /* Read by the third generation. */
    u16 ecc_level;              /* correctable bits per sector; 0 none */
    u8 planes;
    u32 bch_threshold;
    u32 max_pe_count;
    u8 flash_info[4];           /* maker, device, flash type, decker type */
    u32 imem_default[4];        /* RT, RT remap, init, init remap */
    u8 cfg_flags;               /* CARDINFO_F_* */
};

/* Card configuration flags of a part. */
enum {
    CARDINFO_F_CAP8 = 1 << 0,       /* offers the scheduler capability bit 8 */
    CARDINFO_F_WOW = 1 << 1,        /* write-on-write may be offered */
    CARDINFO_F_IMEM_ALT = 1 << 2,   /* a non-web part loads the alternative images */
};

/* One ECC level. */
struct per_ecclvl_cardinfo {
    u32 level;
    u32 parity_bytes;
    u32 extra_rows_per_8k;
    u32 col_parity_bytes;
    u32 bch_threshold;
    u32 sixth;                  /* not read */
    const char *name;           /* "ecc8" ... "ecc32" */
};

/* Decoded identification of one (channel, subchannel). Compared with
 * memcmp, so every record starts zeroed and the padding is explicit. */
struct nand_cfi {
    u8 maker;
    u8 device;
    u8 chip_num;
    u8 cell_type;
    u8 pgm_pages;
    u8 interleave;
    u8 cache_pgm;
    u8 red_size;
    u8 chip_org;
    u8 serial;
    u8 plane_num;
    u8 rsvd[5];
    u64 plane_size;
    u32 eb_size;
    u16 wb_size;
    u16 rsvd2;
};
static_assert(sizeof(struct nand_cfi) == 32);

/* Null for an unknown DBID; the second argument is ignored. */
const struct cardinfo *get_card_info_table_entry(u32 dbid, u32 ignored);
/* Null for a level outside 0-4. */
const struct per_ecclvl_cardinfo *get_per_ecclvl_cardinfo(s32 level);

int is_slc_dbid_with_ecc16(u32 dbid);
int is_v2_mlc_scram_disable_dbid(u32 dbid);
int is_v2web_dbid(u32 dbid);
int is_v2_dbid(u32 dbid);
/* The second-generation types outside the web class: the same in both
 * generations, whose is_v2_dbid adds its own web class. */
static inline int is_v2_nonweb_dbid(u32 dbid)
{
    return dbid == 0x01000000 || dbid == 0x02000000 || dbid == 0x08000000 || dbid == 0x09000000 ||
           dbid == 0x0A000000 || dbid == 0x0B000000;
}
int is_v2web_odp(u32 dbid);
int is_v2toggle_dbid(u32 dbid);

/* Identification bytes from 12 bytes of map data: V2 every second byte
 * (bytes 1-6), V1 the first five. */
void copy_mapdata_to_cfi(const u8 *src, u8 *dst, int is_v2);
void cfi_print(struct pxmdebug_ctrl *dbg, const struct nand_cfi *cfi, u32 channel, u32 subch, const char *prefix);

/* buf holds cfi_regs x slices words (192 bytes do). Returns 0. */
int nemi_nand_cfi_read(struct nand_fc *fc, u32 channel, u32 subch, u32 *buf, u64 slice_mask);
/* raw: 8 bytes. match_mask gets the slices that answered as the part. */
void nemi_nand_cfi_process_data(const struct cardinfo *row, const u32 *buf, struct nand_cfi *cfi, u64 slice_mask,
                                u64 *match_mask, u8 *raw, u32 channel, u32 subch, struct nand_fc *fc);
/* 0 or -12. sch_slice_masks indexed channel x subchannels + subchannel. */
int cfi_read_all_chans_subchans(struct nand_fc *fc, struct nand_cfi *master, u64 probe_mask, u64 *working_mask,
                                u32 channels, u32 subchannels, u32 *sch_slice_masks);

/* bytes: copies x die-ID length. Returns 0. */
int nemi_nand_dieid_read(struct nand_fc *fc, u32 channel, u32 subch, u32 *buf, u32 bytes, u64 slice_mask,
                         struct subchan_status *status);
/* 0 or -12. */
int dieid_read_all_chans_subchans(struct nand_fc *fc, u64 slice_mask, u32 channels, u32 subchannels,
                                  u32 *sch_slice_masks);
/* 0 when the stored die ID at the place passes, 1 when not. */
int dieid_check_dieid_and_complement_one(struct nand_fc *fc, u32 slice, u32 channel, u32 subch, u32 copy);

/* Where a die ID lives in fc->dieid_current and dieid_persist. */
static inline u32 dieid_offset(u32 slice, u32 channel, u32 subch)
{
    return slice * NAND_DIEID_PER_SLICE + (channel * NAND_MAX_SUBCHANNELS + subch) * NAND_DIEID_BYTES;
}

/* The card's identity records in NOR partition 6 ("serial_info"): the
 * factory OTP record at 0 and the OEM identity at 0x7000. */
#pragma once

#include "port/src/io/nand.h"

struct pxmdebug_ctrl;

#define OTP_PART_ID 6
#define OEM_NOR_OFFSET 0x7000
#define OEM_MAX_VERSION 3
#define OTP_MAX_VERSION 5
#define OTP_V1_LEN 124
#define OTP_V2_LEN 376
#define OTP_V5_LEN 1228

/* What the management record takes from the OTP record. */
struct __attribute__((packed)) otp_mfg_info {
    u16 version;
    char serial_num[17];
    char board_type[17];
    char manufacturer[33];
    u8 spare;
};
static_assert(sizeof(struct otp_mfg_info) == 70);

/* A row of the board table; NULL base-board columns match any key. */
struct oem_board_row {
    const char *tapn;           /* top assembly part number */
    const char *rev;            /* board revision, letter and digit */
    const char *bbpn1, *bbpn2;  /* base-board part numbers */
    const char *oem_pn;
    const char *model_pn;
};

/* The maker's copyright text used where no record gives one. */
extern const char oem_default_copyright[];

/* buf holds NAND_OTP_MAX bytes. 0, -ENODATA, or the open error. */
int otp_get(u32 gwid, u8 *buf);
/* 0, -EINVAL (mismatch) or -ENODATA; leaves the CRC field zeroed. */
int check_otp_crc(struct pxmdebug_ctrl *dbg, u32 gwid, u8 *otp);
void dump_otp_info(struct pxmdebug_ctrl *dbg, u32 gwid, const u8 *otp);
void get_serial_number(const u8 *otp, char *buf, size_t size);
u16 get_temp_calib(const u8 *otp);
int otp_get_mfg_info(struct otp_mfg_info *info, const u8 *otp);
int otp_set(u8 *buf, u32 size, const char *part_number, u32 date, u16 lot, const char *serial, u16 mfg_id);
u32 otp_export(u8 *otp);
u32 otp_import(const u8 *otp);

/* buf holds NAND_OEM_NOR_BYTES bytes. 0, -EINVAL or the NOR error. */
int oem_read_from_nor(u32 gwid, u8 *buf);
int oem_conv_nor_to_oem(struct oem_info *oem, const u8 *nor);
/* Fills dst to width characters: src up to width or its NUL, then spaces;
 * dst[width] is the NUL. */
void oem_strcpy(char *dst, const char *src, size_t width);
void oem_set_default(struct oem_info *oem);
void oem_set_default_v1(struct oem_info *oem, const char *flash_type, u64 slice_mask);
/* The first board row matching every given key (NULL keys match), or NULL. */
const struct oem_board_row *get_oem_part_number(const char *tapn, const char *bbpn1, const char *bbpn2);

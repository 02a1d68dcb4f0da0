/* What the identity-record routines of both generations share. */
#pragma once

#include "kplat/kernel.h"

/* Info-level lines of the identity records carry category bit 2. */
#define OTP_INFO(dbg, fmt, ...) PXM_LOG(dbg, 6, 'I', 4, "", fmt __VA_OPT__(, ) __VA_ARGS__)

static inline u16 get16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
static inline u32 get32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static inline void put16(u8 *p, u16 v) { p[0] = (u8)v; p[1] = (u8)(v >> 8); }
static inline void put32(u8 *p, u32 v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (u8)(v >> (8 * i));
}

struct pxmdebug_ctrl;
struct oem_info;

/* The OTP record of partition 6 into buf: its version word, then the rest
 * of len_of(version) bytes (0: a version the generation does not know,
 * -ENODATA). With clear, the first `clear` bytes of buf are zeroed first. */
int otp_read_record(u32 gwid, u8 *buf, u32 (*len_of)(u16 version), size_t clear);
/* The CRC check over len bytes with the CRC word at crc_off zeroed (it
 * stays zero): 0, or the mismatch line, the dump and -EINVAL. */
int otp_check_record_crc(struct pxmdebug_ctrl *dbg, u32 gwid, u8 *otp, u32 len, u32 crc_off);
/* The OEM record at off of partition 6: -EINVAL for a version outside
 * 1..max_version before anything more is read, else `bytes` bytes. */
int oem_read_record(u32 gwid, u8 *buf, u32 off, u16 max_version, u32 bytes);
/* The NOR record's six text fields, blank-padded, into the identity. */
void oem_copy_texts(struct oem_info *oem, const u8 *nor);

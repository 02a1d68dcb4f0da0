/* The third generation's identity records in NOR partition 6: the OTP
 * record at 0 (versions 1-6) and the OEM record at 0x7F000 (versions 1
 * and 2). The shared readers and the in-memory OEM identity are those of
 * port/src/card/oem_otp.h. */
#pragma once

#include "port/src/card/oem_otp.h"

#define OTP_V3_MAX_VERSION 6
#define OTP_V3_BUF 1240             /* the caller's record buffer */
#define OTP_V56_LEN 1240
#define OEM_V3_NOR_OFFSET 0x7F000
#define OEM_V3_NOR_BYTES 170
#define OEM_V3_MAX_VERSION 2

/* Text fields of the port's monitor record that every generation fills
 * alike. */
#include "port/src/board/moni_fields.h"

#include <string.h>

#include "port/src/card/oem_otp.h"

/* Copies at most width characters and ends the field at width, as the
 * library reads each field only that far. */
void moni_copy_str(char *dst, size_t dst_size, const char *src, size_t width)
{
    if (width >= dst_size)
        width = dst_size - 1;
    size_t n = src ? strnlen(src, width) : 0;
    if (n)
        memcpy(dst, src, n);
    memset(dst + n, 0, width + 1 - n);
}

/* The manufacturing fields come from the OTP record; unknown versions
 * leave what the caller sent. */
void moni_fill_mfg_info(struct corvel_monitor_s *m, struct nand_st *st)
{
    struct otp_mfg_info info;

    otp_get_mfg_info(&info, st->otp);
    m->version = info.version;
    if (info.version >= 1 && info.version <= 4) {
        moni_copy_str(m->mfg_serial_num, sizeof(m->mfg_serial_num), info.serial_num, 16);
        moni_copy_str(m->manufacturer, sizeof(m->manufacturer), info.manufacturer, 32);
        moni_copy_str(m->board_type, sizeof(m->board_type), info.board_type, 16);
    } else if (info.version == 5) {
        moni_copy_str(m->mfg_serial_num, sizeof(m->mfg_serial_num), info.serial_num, 16);
    }
}

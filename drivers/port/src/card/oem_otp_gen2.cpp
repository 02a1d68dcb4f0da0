/* The second generation's own identity-record routines: record lengths
 * and CRC places by version, the OTP read and check, the calibration
 * word, and the OEM record at 0x7000 of partition 6 (versions 1-3). */
#include "port/src/card/oem_otp.h"
#include "port/src/card/oem_otp_int.h"

#include "diagnostic/pxmdebug.h"
#include "port/enor/enor.h"
#include "port/src/module/nemi_util.h"

namespace {

u32 otp_len(u16 version)
{
    switch (version) {
    case 1:
        return OTP_V1_LEN;
    case 2:
    case 3:
    case 4:
        return OTP_V2_LEN;
    case 5:
        return OTP_V5_LEN;
    }
    return 0;
}

u32 otp_crc_off(u16 version)
{
    return version == 1 ? 120 : version == 5 ? 1223 : 164;
}

} // namespace

int otp_get(u32 gwid, u8 *buf)
{
    return otp_read_record(gwid, buf, otp_len, 0);
}

int check_otp_crc(struct pxmdebug_ctrl *dbg, u32 gwid, u8 *otp)
{
    u16 version = get16(otp);
    u32 len = otp_len(version);
    return len ? otp_check_record_crc(dbg, gwid, otp, len, otp_crc_off(version)) : -ENODATA;
}

u16 get_temp_calib(const u8 *otp)
{
    u16 version = get16(otp);
    if (version >= 1 && version <= 4)
        return get16(otp + 344);
    return version == 5 ? get16(otp + 196) : 0;
}

int oem_read_from_nor(u32 gwid, u8 *buf)
{
    return oem_read_record(gwid, buf, OEM_NOR_OFFSET, OEM_MAX_VERSION, NAND_OEM_NOR_BYTES);
}

int oem_conv_nor_to_oem(struct oem_info *oem, const u8 *nor)
{
    memset(oem, 0, sizeof(*oem));
    oem->version = get16(nor);
    oem_copy_texts(oem, nor);
    switch (oem->version) {
    case 1:
        oem->crc = get32(nor + 150);
        return 0;
    case 2:
        oem_strcpy(oem->oem_serial_num, (const char *)nor + 150, 16);
        oem->crc = get32(nor + 166);
        return 0;
    case 3:
        oem_strcpy(oem->oem_serial_num, (const char *)nor + 150, 16);
        oem->oui24 = get32(nor + 166);
        oem->crc = get32(nor + 170);
        return 0;
    }
    PXM_ERR(nullptr, "Invalid OEM version %d, Max OEM version %d\n", oem->version, OEM_MAX_VERSION);
    return -EINVAL;
}

/* The second generation's own identity-record routines: record lengths
 * and CRC places by version, the OTP read and check, the calibration
 * word, and the OEM record at 0x7000 of partition 6 (versions 1-3). */
#include "oem_otp.h"
#include "oem_otp_int.h"

#include "diagnostic/pxmdebug.h"
#include "port/enor/enor.h"
#include "nemi_util.h"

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
    struct enor_part *p = nullptr;
    int rc = enor_open(gwid, OTP_PART_ID, &p);
    if (rc)
        return rc;
    u8 v[2];
    rc = enor_read(p, v, 0, 2);
    u32 len = rc ? 0 : otp_len(get16(v));
    if (!len) {
        enor_close(p);
        return -ENODATA;
    }
    memcpy(buf, v, 2);
    rc = enor_read(p, buf + 2, 2, len - 2);
    enor_close(p);
    return rc;
}

int check_otp_crc(struct pxmdebug_ctrl *dbg, u32 gwid, u8 *otp)
{
    u16 version = get16(otp);
    u32 len = otp_len(version);
    if (!len)
        return -ENODATA;
    u8 *crcp = otp + otp_crc_off(version);
    u32 stored = get32(crcp);
    put32(crcp, 0);
    if (nemi_crc32_le(0, otp, len) == stored)
        return 0;
    OTP_INFO(dbg, "Serial info CRC mismatch.\n");
    dump_otp_info(dbg, gwid, otp);
    return -EINVAL;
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
    struct enor_part *p = nullptr;
    int rc = enor_open(gwid, OTP_PART_ID, &p);
    if (rc)
        return rc;
    u8 v[2];
    rc = enor_read(p, v, OEM_NOR_OFFSET, 2);
    if (!rc) {
        u16 version = get16(v);
        if (version < 1 || version > OEM_MAX_VERSION)
            rc = -EINVAL;
        else
            rc = enor_read(p, buf, OEM_NOR_OFFSET, NAND_OEM_NOR_BYTES);
    }
    enor_close(p);
    return rc;
}

int oem_conv_nor_to_oem(struct oem_info *oem, const u8 *nor)
{
    memset(oem, 0, sizeof(*oem));
    oem->version = get16(nor);
    oem_strcpy(oem->t10_vendor_iden, (const char *)nor + 2, 8);
    oem_strcpy(oem->product_iden, (const char *)nor + 10, 16);
    oem_strcpy(oem->product_rev, (const char *)nor + 26, 8);
    oem_strcpy(oem->vendor_spec, (const char *)nor + 34, 20);
    oem_strcpy(oem->copyright, (const char *)nor + 54, 64);
    oem_strcpy(oem->marketing_name, (const char *)nor + 118, 32);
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

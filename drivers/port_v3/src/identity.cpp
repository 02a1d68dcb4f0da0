/* The third generation's OTP and OEM records: lengths, CRC and calibration
 * places by version, the reads from partition 6 and the OEM conversion. */
#include "port_v3/src/identity.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "port/enor/enor.h"
#include "port/src/nemi_util.h"
#include "port/src/oem_otp_int.h"

namespace {

struct otp_layout {
    u32 len, crc_off, calib_off;
};

/* Null for a version outside 1-6. */
const otp_layout *layout_of(u16 version)
{
    static const otp_layout v1 = {124, 120, 344}, v2 = {376, 164, 344}, v5 = {OTP_V56_LEN, 1236, 196};
    switch (version) {
    case 1: return &v1;
    case 2:
    case 3:
    case 4: return &v2;
    case 5:
    case 6: return &v5;
    }
    return nullptr;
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
    const otp_layout *l = rc ? nullptr : layout_of(get16(v));
    if (!l) {
        enor_close(p);
        return -ENODATA;
    }
    /* The rest of the buffer reads 0: version 1's calibration word lies past its record. */
    memset(buf, 0, OTP_V3_BUF);
    memcpy(buf, v, 2);
    rc = enor_read(p, buf + 2, 2, l->len - 2);
    enor_close(p);
    return rc;
}

int check_otp_crc(struct pxmdebug_ctrl *dbg, u32 gwid, u8 *otp)
{
    const otp_layout *l = layout_of(get16(otp));
    if (!l)
        return -ENODATA;
    u32 stored = get32(otp + l->crc_off);
    put32(otp + l->crc_off, 0);
    if (nemi_crc32_le(0, otp, l->len) == stored)
        return 0;
    OTP_INFO(dbg, "Serial info CRC mismatch.\n");
    dump_otp_info(dbg, gwid, otp);
    return -EINVAL;
}

u16 get_temp_calib(const u8 *otp)
{
    const otp_layout *l = layout_of(get16(otp));
    return l ? get16(otp + l->calib_off) : 0;
}

int oem_read_from_nor(u32 gwid, u8 *buf)
{
    struct enor_part *p = nullptr;
    int rc = enor_open(gwid, OTP_PART_ID, &p);
    if (rc)
        return rc;
    u8 v[2];
    rc = enor_read(p, v, OEM_V3_NOR_OFFSET, 2);
    if (!rc) {
        u16 version = get16(v);
        rc = version < 1 || version > OEM_V3_MAX_VERSION ? -EINVAL
                                                         : enor_read(p, buf, OEM_V3_NOR_OFFSET, OEM_V3_NOR_BYTES);
    }
    enor_close(p);
    return rc;
}

int oem_conv_nor_to_oem(struct oem_info *oem, const u8 *nor)
{
    memset(oem, 0, sizeof(*oem));
    oem->version = get16(nor);
    if (oem->version != 1 && oem->version != 2) {
        PXM_ERR(nullptr, "Invalid OEM version %d, Max OEM version %d\n", oem->version, OEM_V3_MAX_VERSION);
        return -EINVAL;
    }
    oem_strcpy(oem->t10_vendor_iden, (const char *)nor + 2, 8);
    oem_strcpy(oem->product_iden, (const char *)nor + 10, 16);
    oem_strcpy(oem->product_rev, (const char *)nor + 26, 8);
    oem_strcpy(oem->vendor_spec, (const char *)nor + 34, 20);
    oem_strcpy(oem->copyright, (const char *)nor + 54, 64);
    oem_strcpy(oem->marketing_name, (const char *)nor + 118, 32);
    if (oem->version == 1) {
        oem->crc = get32(nor + 150);
    } else {
        oem_strcpy(oem->oem_serial_num, (const char *)nor + 150, 16);
        oem->crc = get32(nor + 166);
    }
    return 0;
}

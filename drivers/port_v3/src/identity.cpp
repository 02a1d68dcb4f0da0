/* The third generation's OTP and OEM records: lengths, CRC and calibration
 * places by version, the reads from partition 6 and the OEM conversion. */
#include "port_v3/src/identity.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "port/enor/enor.h"
#include "port/src/module/nemi_util.h"
#include "port/src/card/oem_otp_int.h"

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

u32 record_len(u16 version)
{
    const otp_layout *l = layout_of(version);
    return l ? l->len : 0;
}

static_assert(OTP_V3_BUF <= NAND_OTP_MAX, "the card record holds the whole OTP record");

} // namespace

/* The rest of the buffer reads 0: version 1's calibration word lies past its record. */
int otp_get(u32 gwid, u8 *buf)
{
    return otp_read_record(gwid, buf, record_len, OTP_V3_BUF);
}

int check_otp_crc(struct pxmdebug_ctrl *dbg, u32 gwid, u8 *otp)
{
    const otp_layout *l = layout_of(get16(otp));
    return l ? otp_check_record_crc(dbg, gwid, otp, l->len, l->crc_off) : -ENODATA;
}

u16 get_temp_calib(const u8 *otp)
{
    const otp_layout *l = layout_of(get16(otp));
    return l ? get16(otp + l->calib_off) : 0;
}

int oem_read_from_nor(u32 gwid, u8 *buf)
{
    return oem_read_record(gwid, buf, OEM_V3_NOR_OFFSET, OEM_V3_MAX_VERSION, OEM_V3_NOR_BYTES);
}

int oem_conv_nor_to_oem(struct oem_info *oem, const u8 *nor)
{
    memset(oem, 0, sizeof(*oem));
    oem->version = get16(nor);
    if (oem->version != 1 && oem->version != 2) {
        PXM_ERR(nullptr, "Invalid OEM version %d, Max OEM version %d\n", oem->version, OEM_V3_MAX_VERSION);
        return -EINVAL;
    }
    oem_copy_texts(oem, nor);
    if (oem->version == 1) {
        oem->crc = get32(nor + 150);
    } else {
        oem_strcpy(oem->oem_serial_num, (const char *)nor + 150, 16);
        oem->crc = get32(nor + 166);
    }
    return 0;
}

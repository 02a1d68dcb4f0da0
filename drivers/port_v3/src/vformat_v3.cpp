/* The stored format record of the third generation. */
#include "port_v3/src/vformat_v3.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "port/enor/enor.h"
#include "port/src/module/nemi_util.h"
#include "port/src/card/oem_otp_int.h"

int port_ignore_vformat_err;

#define VF_HDR_CRC 40
#define VF_DATA 44
#define VF_DATA_LEN 5
#define VF_DATA_CRC 49

#define MSG_NO_DEVICE 0x40011
#define MSG_BAD_VERSION 0x40039
#define MSG_BAD_RECORD 0x4003A

namespace {

void inmem_update_locked(struct nand_st *st, u8 boot_flag, u32 rom_svn_rev)
{
    u8 *r = st->vformat_buf;
    memset(r, 0, VF3_REC_LEN);
    put16(r + 2, VF3_VERSION);
    struct plat_timeval tv;
    do_gettimeofday(&tv);
    put32(r + 4, (u32)tv.tv_sec);
    put32(r + VF_HDR_CRC, nemi_crc32_le(0, r, VF_HDR_CRC));
    r[VF_DATA] = boot_flag;
    put32(r + VF_DATA + 1, rom_svn_rev);
    put32(r + VF_DATA_CRC, nemi_crc32_le(0, r + VF_DATA, VF_DATA_LEN));
}

int update_vf_locked(struct nand_st *st, u8 boot_flag, u32 rom_svn_rev)
{
    inmem_update_locked(st, boot_flag, rom_svn_rev);
    int rc = enor_write(st->nor_vformat, st->vformat_buf, 0, st->vformat_len);
    if (rc)
        PXM_ERR(st->dbg, "Configure: Write failed. rc=%d\n", rc);
    return rc;
}

void byte_dump(const char *what, const u8 *p, long len)
{
    printk("Byte Dump for %s(len: %ld).\n", what, len);
    for (long i = 0; i < len; i++)
        printk("0x%x ", p[i]);
    printk("\n");
}

bool known_device(u16 device)
{
    return device == 0x31 || (device >= 0x40 && device <= 0x43) || device == 0x50;
}

int format_check_locked(struct nand_st *st)
{
    int rc = enor_read(st->nor_vformat, st->vformat_buf, 0, st->vformat_len);
    if (rc)
        return rc;
    const u8 *b = st->vformat_buf;
    bool zero = true;
    for (int i = 0; i < VF3_REC_LEN && zero; i++)
        zero = !b[i];
    if (zero) {
        PXM_INFO(st->dbg, "SN %s: INFO. Drive '%s' Zero vformat buffer\n", st->serial, st->name);
        st->boot_flag = 0;
        st->rom_svn_rev = 0;
        inmem_update_locked(st, 0, 0);
        return 0;
    }
    u16 id = get16(b), version = get16(b + 2);
    u32 hdr_crc = get32(b + VF_HDR_CRC), data_crc = get32(b + VF_DATA_CRC);
    if (id == 0 && version == 0) {
        PXMDEBUG_LOG(st->dbg, 3, 'E', 0, MSG_BAD_VERSION, "", "SN %s: CRITICAL. Drive '%s' Invalid vformat version %d\n",
                     st->serial, st->name, version);
        return -22;
    }
    bool good_v2 = version == 2 && nemi_crc32_le(0, b, VF_HDR_CRC) == hdr_crc &&
                   nemi_crc32_le(0, b + VF_DATA, VF_DATA_LEN) == data_crc;
    if (id == 0 && (version == 1 || good_v2)) {
        st->boot_flag = version == 2 ? b[VF_DATA] : 0;
        st->rom_svn_rev = version == 2 ? get32(b + VF_DATA + 1) : 0;
        return 0;
    }
    byte_dump("PORT VFORMAT-HDR", b, VF_DATA);
    byte_dump("PORT VFORMAT-DATA", b + VF_DATA, 9);
    PXMDEBUG_LOG(st->dbg, 3, 'E', 0, MSG_BAD_RECORD, "",
                 "SN %s: CRITICAL. Drive '%s' Invalid vformat record id %d, CRC 0x%x, version %d, data CRC 0x%x\n",
                 st->serial, st->name, id, hdr_crc, version, data_crc);
    if (!port_ignore_vformat_err || !known_device(st->device))
        return -22;
    PXM_INFO(st->dbg, "SN %s: INFO. Drive '%s' Ignoring vformat error, and resetting it to default\n", st->serial,
             st->name);
    st->boot_flag = 0;
    st->rom_svn_rev = 0;
    return update_vf_locked(st, 0, 0);
}

} // namespace

int format_check(struct nand_st *st, u32 gwid)
{
    if (!st) {
        PXMDEBUG_LOG(nullptr, 3, 'E', 0, MSG_NO_DEVICE, "", "Internal Error: No such device %d\n", gwid);
        return -19;
    }
    mutex_lock(&st->vformat_mutex);
    int rc = format_check_locked(st);
    mutex_unlock(&st->vformat_mutex);
    return rc;
}

void port_inmem_update_vf(struct nand_st *st, u8 boot_flag, u32 rom_svn_rev)
{
    mutex_lock(&st->vformat_mutex);
    inmem_update_locked(st, boot_flag, rom_svn_rev);
    mutex_unlock(&st->vformat_mutex);
}

int port_update_vf(struct nand_st *st, u8 boot_flag, u32 rom_svn_rev)
{
    mutex_lock(&st->vformat_mutex);
    int rc = update_vf_locked(st, boot_flag, rom_svn_rev);
    mutex_unlock(&st->vformat_mutex);
    return rc;
}

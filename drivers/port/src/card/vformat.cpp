/* The port configuration record. Every edit of vformat_buf and every write
 * of it runs under the card's vformat_mutex: the scheduler keeps its stored
 * configuration in the same buffer, and a write must never take a record
 * half built with a stale CRC. */
#include "port/src/card/vformat.h"

#include "port/src/card/card_types.h"
#include "diagnostic/pxmdebug.h"
#include "port/src/card/flashcfg.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/module/nemi_util.h"
#include "port/enor/enor.h"

namespace {

u32 get32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

void inmem_update_locked(struct nand_st *st, u8 boot_flag, u32 rom_svn_rev, u8 decc_flag)
{
    auto *r = (struct vformat_rec *)st->vformat_buf;
    memset(r, 0, VFORMAT_REC_LEN);
    r->rec_id = 0;
    r->version = VFORMAT_VERSION;
    struct plat_timeval tv;
    do_gettimeofday(&tv);
    r->time = (u32)tv.tv_sec;
    r->hdr_crc = nemi_crc32_le(0, r, offsetof(struct vformat_rec, hdr_crc));
    for (int i = 0; i < 4; i++)
        r->data[i] = (u8)(rom_svn_rev >> (8 * i));
    r->data[4] = (decc_flag ? 1 : 0) | (boot_flag ? 2 : 0);
    r->data_crc = nemi_crc32_le(0, r->data, sizeof(r->data));
}

int update_vf_locked(struct nand_st *st, u8 boot_flag, u32 rom_svn_rev, u8 decc_flag)
{
    inmem_update_locked(st, boot_flag, rom_svn_rev, decc_flag);
    return write_vformat(st);   /* logs its own failure */
}

void byte_dump(const char *what, const u8 *p, long len)
{
    printk("Byte Dump for %s(len: %ld).\n", what, len);
    for (long i = 0; i < len; i++)
        printk("0x%x ", p[i]);
    printk("\n");
}

bool all_zero(const u8 *p, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (p[i])
            return false;
    return true;
}

int format_check_locked(struct nand_st *st)
{
    int rc = enor_read(st->nor_vformat, st->vformat_buf, 0, st->vformat_len);
    if (rc)
        return rc;
    const u8 *b = st->vformat_buf;
    const auto *r = (const struct vformat_rec *)b;
    u8 decc = 0;

    if (all_zero(b, VFORMAT_REC_LEN)) {
        rc = get_default_decc_flag(st, &decc);
        if (rc)
            return rc;
        PXM_IMP(st->dbg, "SN %s: INFO. Drive '%s' Zero vformat buffer\n", st->serial, st->name);
        st->boot_flag = 0;
        st->rom_svn_rev = 0;
        st->decc_flag = decc;
        inmem_update_locked(st, 0, 0, decc);
        return 0;
    }

    /* Versions below 2 carry no CRCs; the CRC shown is the last one worked out. */
    u32 crc = 0;
    bool valid = false;
    if (r->rec_id == 0) {
        if (r->version < 2) {
            valid = true;
        } else {
            crc = nemi_crc32_le(0, b, offsetof(struct vformat_rec, hdr_crc));
            if (crc == r->hdr_crc && r->version <= 4) {
                crc = nemi_crc32_le(0, r->data, sizeof(r->data));
                valid = crc == r->data_crc;
            }
        }
    }

    if (valid) {
        rc = get_default_decc_flag(st, &decc);
        if (rc)
            return rc;
        u8 boot = 0;
        u32 rev = 0;
        switch (r->version) {
        case 0:
            PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' Invalid vformat version %d\n", st->serial, st->name,
                    r->version);
            return -22;
        case 4:
            decc = r->data[4] & 1;
            boot = (r->data[4] >> 1) & 1;
            rev = get32(r->data);
            break;
        case 3:
            boot = r->data[0];
            rev = get32(r->data + 1);
            break;
        case 2:
            decc = r->data[4];
            break;
        }
        st->boot_flag = boot;
        st->rom_svn_rev = rev;
        st->decc_flag = decc;
        return 0;
    }

    byte_dump("PORT VFORMAT-HDR", b, 44);
    byte_dump("PORT VFORMAT-DATA", b + 44, 9);
    PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' Invalid vformat record id %d, CRC 0x%x, version %d, data CRC 0x%x\n",
            st->serial, st->name, r->rec_id, r->hdr_crc, r->version, crc);

    if (port_ignore_vformat_err && (st->device == 0x31 || st->device == 0x40 || st->device == 0x42)) {
        rc = get_default_decc_flag(st, &decc);
        if (rc)
            return rc;
        PXM_IMP(st->dbg, "SN %s: INFO. Drive '%s' Ignoring vformat error, and resetting it to default\n",
                st->serial, st->name);
        rc = update_vf_locked(st, 0, 0, decc);
        if (!rc) {
            st->boot_flag = 0;
            st->rom_svn_rev = 0;
            st->decc_flag = decc;
        }
        return rc;
    }
    return -22;
}


} // namespace

int format_check(struct nand_st *st, u32 gwid)
{
    if (!st) {
        PXM_ERR(nullptr, "Internal Error: No such device %d\n", gwid);
        return -19;
    }
    mutex_lock(&st->vformat_mutex);
    int rc = format_check_locked(st);
    mutex_unlock(&st->vformat_mutex);
    return rc;
}

void port_inmem_update_vf(struct nand_st *st, u8 boot_flag, u32 rom_svn_rev, u8 decc_flag)
{
    mutex_lock(&st->vformat_mutex);
    inmem_update_locked(st, boot_flag, rom_svn_rev, decc_flag);
    mutex_unlock(&st->vformat_mutex);
}

int port_update_vf_locked(struct nand_st *st, u8 boot_flag, u32 rom_svn_rev, u8 decc_flag)
{
    return update_vf_locked(st, boot_flag, rom_svn_rev, decc_flag);
}

int port_update_vf(struct nand_st *st, u8 boot_flag, u32 rom_svn_rev, u8 decc_flag)
{
    mutex_lock(&st->vformat_mutex);
    int rc = update_vf_locked(st, boot_flag, rom_svn_rev, decc_flag);
    mutex_unlock(&st->vformat_mutex);
    return rc;
}

int port_update_boot_flag(struct nand_st *st, u8 boot_flag)
{
    if (st->boot_flag == boot_flag)
        return 0;
    int rc = port_update_vf(st, boot_flag, st->rom_svn_rev, st->decc_flag);
    if (!rc)
        st->boot_flag = boot_flag;
    return rc;
}


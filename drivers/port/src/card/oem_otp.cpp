/* The identity records: the factory OTP record and the OEM identity. The
 * strings in both are fixed-width and need not end in a NUL, so every read
 * of one goes through a copy bounded by its field. */
#include "port/src/card/oem_otp.h"
#include "port/src/card/oem_otp_int.h"

#include <bit>

#include "port/src/card/card_types.h"
#include "diagnostic/pxmdebug.h"
#include "port/enor/enor.h"
#include "port/src/module/nemi_util.h"

const char oem_default_copyright[] = "Copyright (c) ZTC Systems. All rights reserved.";

namespace {

/* A NOR text field as a C string of at most width characters. */
template <size_t N> struct field {
    char s[N + 1];
    explicit field(const u8 *src)
    {
        size_t n = strnlen((const char *)src, N);
        memcpy(s, src, n);
        s[n] = '\0';
    }
};

/* Bounded copy into a NUL-ended destination of dst_size bytes. */
void copy_field(char *dst, size_t dst_size, const u8 *src, size_t width)
{
    size_t n = strnlen((const char *)src, width < dst_size - 1 ? width : dst_size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

const char *card_name(u32 gwid)
{
    struct nand_st *st = gwid < NAND_MAX_GWS ? name_to_fc[gwid] : nullptr;
    return st ? st->name : "";
}

/* Our boards. Revision E boards carry the newer base board. */
const struct oem_board_row board_table[] = {
    {"ZT2-1200-E", "E2", "ZB2-3100-A", "ZB2-3110-A", "ZO-71200", "ZM-1200E"},
    {"ZT2-1200-E", "E1", "ZB2-3100", nullptr, "ZO-71201", "ZM-1200E"},
    {"ZT2-1200", "D3", "ZB2-3000", "ZB2-3010", "ZO-71100", "ZM-1200"},
    {"ZT2-2400", "C1", nullptr, nullptr, "ZO-72400", "ZM-2400"},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

struct mktg_row {
    const char *name;
    const char *flash;
    u32 max_slices;
};

/* V1 marketing names by flash part; the smaller build of a part first. */
const struct mktg_row mktg_table[11] = {
    {"Tessaryn Pelorn 160GB", "numonyx-gw3f2", 12},
    {"Tessaryn Pelorn 240GB", "numonyx-gw3f2", 16},
    {"Tessaryn Pelorn 320GB", "samsungk-k9f8g", 12},
    {"Tessaryn Pelorn 480GB", "samsungk-k9f8g", 16},
    {"Tessaryn Pelorn 400GB SLC", "micron-slc-32", 16},
    {"Tessaryn Pelorn 800GB SLC", "micron-slc-64", 16},
    {"Tessaryn Pelorn 1.2TB", "micron-mlc-2tb", 12},
    {"Tessaryn Pelorn 1.6TB", "micron-mlc-2tb", 16},
    {"Tessaryn Pelorn Turbo 1.2TB", "intel-mlc-2tb", 12},
    {"Tessaryn Pelorn Turbo 1.6TB", "intel-mlc-2tb", 16},
    {"Tessaryn Pelorn 640GB", "micron-mlc", 16},
};

bool starts_with(const char *key, const char *val)
{
    return !key || !val || strncmp(key, val, strlen(val)) == 0;
}

} // namespace

int otp_read_record(u32 gwid, u8 *buf, u32 (*len_of)(u16 version), size_t clear)
{
    struct enor_part *p = nullptr;
    int rc = enor_open(gwid, OTP_PART_ID, &p);
    if (rc)
        return rc;
    u8 v[2];
    rc = enor_read(p, v, 0, 2);
    u32 len = rc ? 0 : len_of(get16(v));
    if (!len) {
        enor_close(p);
        return -ENODATA;
    }
    if (clear)
        memset(buf, 0, clear);
    memcpy(buf, v, 2);
    rc = enor_read(p, buf + 2, 2, len - 2);
    enor_close(p);
    return rc;
}

int otp_check_record_crc(struct pxmdebug_ctrl *dbg, u32 gwid, u8 *otp, u32 len, u32 crc_off)
{
    u32 stored = get32(otp + crc_off);
    put32(otp + crc_off, 0);
    if (nemi_crc32_le(0, otp, len) == stored)
        return 0;
    OTP_INFO(dbg, "Serial info CRC mismatch.\n");
    dump_otp_info(dbg, gwid, otp);
    return -EINVAL;
}

int oem_read_record(u32 gwid, u8 *buf, u32 off, u16 max_version, u32 bytes)
{
    struct enor_part *p = nullptr;
    int rc = enor_open(gwid, OTP_PART_ID, &p);
    if (rc)
        return rc;
    u8 v[2];
    rc = enor_read(p, v, off, 2);
    if (!rc) {
        u16 version = get16(v);
        rc = version < 1 || version > max_version ? -EINVAL : enor_read(p, buf, off, bytes);
    }
    enor_close(p);
    return rc;
}

void oem_copy_texts(struct oem_info *oem, const u8 *nor)
{
    oem_strcpy(oem->t10_vendor_iden, (const char *)nor + 2, 8);
    oem_strcpy(oem->product_iden, (const char *)nor + 10, 16);
    oem_strcpy(oem->product_rev, (const char *)nor + 26, 8);
    oem_strcpy(oem->vendor_spec, (const char *)nor + 34, 20);
    oem_strcpy(oem->copyright, (const char *)nor + 54, 64);
    oem_strcpy(oem->marketing_name, (const char *)nor + 118, 32);
}

void dump_otp_info(struct pxmdebug_ctrl *dbg, u32 gwid, const u8 *otp)
{
    u16 version = get16(otp);
    const char *name = card_name(gwid);
    switch (version) {
    case 1: {
        u32 date = get32(otp + 32);
        OTP_INFO(dbg,
                 "Drive '%s', Found version: %d, Date (Week:Year) = %d:%d, Serial Number = %s, Manufacturer Id = "
                 "%hu, Part Number = %s, Lot = %hu, Copyright = %s\n",
                 name, version, (date >> 8) & 0xFF, date & 0xFF, field<16>(otp + 38).s, get16(otp + 54),
                 field<30>(otp + 2).s, get16(otp + 36), field<64>(otp + 56).s);
        break;
    }
    case 2:
    case 3: {
        u16 date = get16(otp + 98);
        OTP_INFO(dbg,
                 "Drive '%s', Found version: %d, Date (Week:Year) = %d:%d, Serial Number = %s, Manufacturer Id = "
                 "%s, Board Type = %s, Copyright = %s\n",
                 name, version, date >> 8, date & 0xFF, field<16>(otp + 82).s, field<64>(otp + 18).s,
                 field<16>(otp + 2).s, field<64>(otp + 100).s);
        break;
    }
    case 4: {
        u16 date = get16(otp + 98);
        OTP_INFO(dbg,
                 "Drive '%s', Found version: %d, Date (YYYY-MM-DD) = %4d-%02d-%02d, Serial Number = %s, "
                 "Manufacturer Id = %s, Board Type = %s, Copyright = %s\n",
                 name, version, (date & 0xF) + 2010, (date >> 4) & 0xF, date >> 8, field<16>(otp + 82).s,
                 field<64>(otp + 18).s, field<16>(otp + 2).s, field<64>(otp + 100).s);
        break;
    }
    case 5:
    case 6:
        OTP_INFO(dbg,
                 "Drive '%s', Found version: %d, Top Assembly Part Number = %s, Top Assembly Serial Number = %s, "
                 "Top Assembly Date = %s, Base Board Part Number = %s,  Base Board Serial Number = %s, Base Board "
                 "Date = %s, Copyright = %s\n",
                 name, version, field<17>(otp + 67).s, field<17>(otp + 84).s, field<9>(otp + 101).s,
                 field<17>(otp + 110).s, field<17>(otp + 127).s, field<9>(otp + 144).s, field<65>(otp + 2).s);
        break;
    }
}

void get_serial_number(const u8 *otp, char *buf, size_t size)
{
    switch (get16(otp)) {
    case 1:
        snprintf(buf, size, "%s", field<16>(otp + 38).s);
        break;
    case 2:
    case 3:
    case 4:
        snprintf(buf, size, "%s", field<16>(otp + 82).s);
        break;
    case 5:
    case 6:
        snprintf(buf, size, "%s", field<17>(otp + 84).s);
        break;
    }
}

int otp_get_mfg_info(struct otp_mfg_info *info, const u8 *otp)
{
    memset(info, 0, sizeof(*info));
    info->version = get16(otp);
    switch (info->version) {
    case 1:
        copy_field(info->serial_num, sizeof(info->serial_num), otp + 38, 16);
        break;
    case 2:
    case 3:
    case 4:
        copy_field(info->serial_num, sizeof(info->serial_num), otp + 82, 16);
        copy_field(info->board_type, sizeof(info->board_type), otp + 2, 16);
        copy_field(info->manufacturer, sizeof(info->manufacturer), otp + 18, 32);
        break;
    case 5:
    case 6:
        copy_field(info->serial_num, sizeof(info->serial_num), otp + 127, 17);
        copy_field(info->board_type, sizeof(info->board_type), otp + 84, 17);
        break;
    }
    return 0;
}

int otp_set(u8 *buf, u32 size, const char *part_number, u32 date, u16 lot, const char *serial, u16 mfg_id)
{
    if (size <= 123)
        return -EINVAL;
    memset(buf, 0, OTP_V1_LEN);
    put16(buf, 2);
    memcpy(buf + 2, part_number, strnlen(part_number, 27));
    put32(buf + 32, date);
    put16(buf + 36, lot);
    memcpy(buf + 38, serial, strnlen(serial, 16));
    put16(buf + 54, mfg_id);
    memcpy(buf + 56, oem_default_copyright, min_t(size_t, strlen(oem_default_copyright), 63));
    return 0;
}

u32 otp_export(u8 *otp)
{
    u32 crc = nemi_crc32_le(0, otp, 120);
    put32(otp + 120, crc);
    return crc;
}

u32 otp_import(const u8 *otp)
{
    return nemi_crc32_le(0, otp, 122);
}

void oem_strcpy(char *dst, const char *src, size_t width)
{
    size_t n = strnlen(src, width);
    memcpy(dst, src, n);
    memset(dst + n, ' ', width - n);
    dst[width] = '\0';
}

void oem_set_default(struct oem_info *oem)
{
    oem->version = 1;
    oem_strcpy(oem->t10_vendor_iden, "VendDef", 8);
    oem_strcpy(oem->product_iden, "ProductDef", 16);
    oem_strcpy(oem->product_rev, "RevDef", 8);
    oem_strcpy(oem->vendor_spec, "VendSpecDef", 20);
    oem_strcpy(oem->copyright, oem_default_copyright, 64);
    oem_strcpy(oem->marketing_name, "MktngNameDef", 32);
    oem_strcpy(oem->oem_serial_num, "OEMSerialNum", 16);
    oem->crc = 0;
}

void oem_set_default_v1(struct oem_info *oem, const char *flash_type, u64 slice_mask)
{
    snprintf(oem->t10_vendor_iden, sizeof(oem->t10_vendor_iden), "%s", "Dorq");
    snprintf(oem->product_iden, sizeof(oem->product_iden), "%s", "Tessaryn        ");
    snprintf(oem->product_rev, sizeof(oem->product_rev), "%s", "1       ");
    snprintf(oem->vendor_spec, sizeof(oem->vendor_spec), "%s", "ZZZZZZZZZZZZZZZZZZZZ");
    snprintf(oem->copyright, sizeof(oem->copyright), "%s", oem_default_copyright);
    const char *mktg = "unknown";
    u32 slices = (u32)std::popcount(slice_mask);
    for (const auto &r : mktg_table) {
        if (flash_type && strstr(flash_type, r.flash) && r.max_slices >= slices) {
            mktg = r.name;
            break;
        }
    }
    snprintf(oem->marketing_name, sizeof(oem->marketing_name), "%s", mktg);
}

const struct oem_board_row *get_oem_part_number(const char *tapn, const char *bbpn1, const char *bbpn2)
{
    for (const struct oem_board_row *r = board_table; r->tapn; r++)
        if (starts_with(tapn, r->tapn) && starts_with(bbpn1, r->bbpn1) && starts_with(bbpn2, r->bbpn2))
            return r;
    return nullptr;
}

bool is_revE_board(struct nand_st *st, const char *tapn)
{
    /* Board variants 1 to 3 never had a revision E. */
    if (st->board_id & 0x3)
        return false;
    const struct oem_board_row *row = get_oem_part_number(tapn, nullptr, nullptr);
    if (!row) {
        PXM_ERR(st->dbg, "Could not determine if it is a RevE board for drive with top-assembly-part-number %s.",
                tapn);
        return false;
    }
    return row->rev && row->rev[0] == 'E';
}
